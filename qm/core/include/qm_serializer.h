// The small mechanisms that keep the generic path orderly and the engine tuned: the
// serializer that lets one request at a time cut its children, the accounted-size list behind
// host admission, per-array activity counters, and the three periodic blocks of the core (the
// data-rate pass every second, the throttle pass every 100 ms and the touched-map loop).
#ifndef QM_SERIALIZER_H
#define QM_SERIALIZER_H

#include <cstdint>

#include "qm_types.h"

// ---- serializer --------------------------------------------------------------------------------
extern QM_Ioc* QM_SerializerListHead;
extern QM_Ioc* QM_SerializerListTail;
// 1: the request may generate children now (it is the head); 0: appended, it is scheduled
// again once the requests before it have generated their last child.
uint32_t QM_InsertSerializerList(QM_Ioc* request);
// Removes the head and schedules the next request, if any.
void QM_StartNextSerialized();

// ---- accounted-size list -----------------------------------------------------------------------
extern QM_CoreIoc* QM_AccountedSizeHead;
extern QM_CoreIoc* QM_AccountedSizeTail;
void QM_InsertAccountedList(QM_CoreIoc* block);
// The outstanding total drops only when the oldest block leaves, by everything that finished
// behind it.
void QM_RemoveAccountedList(QM_CoreIoc* block);
void QM_UpdateActivityCounters();

// ---- data-rate and throttle passes ---------------------------------------------------------------
extern uint32_t QM_ReadRate;
extern uint32_t QM_ForceReadCache;
extern uint32_t QM_ForceWriteCache;
extern uint32_t QM_PrintTrackQueue;
constexpr uint32_t QM_DATA_RATE_MS = 1000;
constexpr uint32_t QM_THROTTLE_MS = 100;
constexpr uint32_t QM_TRM_QUIET_TICKS = 600;  // data-rate passes between quiet-period checks
constexpr uint32_t QM_BATTERY_POLL_TICKS = 10;
void QM_FlushAllBitmapsDone(QM_Ioc* block);
// Data check hook of the parity rebuild path: nothing.
void QM_CheckData(QM_Ioc* request);

// ---- touched-map loop ----------------------------------------------------------------------------
extern uint32_t QM_TouchedMapDelay;           // ms per wait
extern uint32_t QM_StartTouchedMapDelayLoop;  // waits between clearings
extern uint32_t QM_TouchedMapDelayLoop;
extern uint32_t QM_NoMapClear;
void QM_ClearTouchedMapsDelayLoop(QM_Ioc* block);
void QM_ClearTouchedMapsDone(QM_Ioc* block);

// ---- services of array management used here --------------------------------------------------------
// Clears the write-intent bitmap of the next array due; resumes the block with its State and
// pCallback restored.
void QM_ClearTouchedMaps(QM_CoreIoc* block);
// 1 when it just resumed a timed-out drain or shut-down.
uint32_t QM_CheckTaskTimeout();

#endif
