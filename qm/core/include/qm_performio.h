// The core's single request entry and the request splitter.
//
// QM_PerformIo holds requests back until start-up (or a restart) has finished, routes
// them by handle and routing path, checks them against the array's bounds, counts them,
// cuts large ones into stripe-aligned children and hands each to the start function of its
// row in the driver table; as the outermost entry it then drains the ready queue.  Every
// outcome reaches the caller through the request's pCallback.
#ifndef QM_PERFORMIO_H
#define QM_PERFORMIO_H

#include <cstdint>

#include "qm_init.h"
#include "qm_types.h"

// Kernel log levels a core print may begin with, as printk takes them: the lines an
// administrator must read (an array kept from service, a record refused, data not written
// where it belongs) go out at these, shown at the driver's default level; the rest stay at
// the core's debug level.
#define QM_KERN_WARNING "<4>"
#define QM_KERN_NOTICE "<5>"

// The core's general print (level 9), through the platform's print service.
template <typename... A>
inline void QM_CorePrintf(const char* format, A... args) {
    if (QM_pInitStruct != nullptr && QM_pInitStruct->pPrintf) QM_pInitStruct->pPrintf(format, args...);
}

// Request-rate record of one direction, filled at the entry and cleared by each data-rate pass.
struct QM_QueueData {
    uint32_t MaxActive;       // highest QM_ReadIoActive / QM_WriteIoActive seen at entry
    uint32_t MaxSectorCount;  // largest request
    uint32_t RequestCount;
};

// ---- globals of the entry ------------------------------------------------------------------
extern uint32_t QM_InitFinished;     // 1 once start-up has finished
extern uint32_t QM_RestartFinished;  // 0 from a stop until the restart completes
extern uint32_t QM_StopDelay;        // 1 while a stop or restart is under way
extern uint32_t QM_CoreStopStart;    // 1 stop request, 0 restart
extern QM_Ioc* QM_pInitQueueHead;
extern QM_Ioc* QM_pInitQueueTail;
extern QM_CoreIoc* QM_SplitIocStack[];
extern uint32_t QM_SplitIocStackPointer;
extern QM_Ioc* QM_SplitIocQueueHead;
extern QM_Ioc* QM_SplitIocQueueTail;
extern uint32_t QM_SplitAtSize;               // 8192: largest request sent unsplit
extern uint32_t QM_ForceSplit;                // non-zero: every array request is split
extern uint32_t QM_MaxSplitOutstandingLimit;  // 8: children of one parent in flight
extern QM_QueueData QM_ReadQueueData;
extern QM_QueueData QM_WriteQueueData;
extern uint32_t QM_SequentialWriteFlag;
// The core's block for stop, shut-down and restart work.
extern QM_CoreIoc* pShutdownIoc;

// Highest array handle; handles above it (but for the configuration device) name nothing.
constexpr uint16_t QM_MAX_LOGICAL_HANDLE = 255;

// ---- interfaces ------------------------------------------------------------------------------
void QM_PerformIo(QM_Ioc* request);
void QM_FlushInitQueue();
void QM_InsertInitQueue(QM_Ioc* request);
void QM_SplitCallback(QM_Ioc* block);
void QM_FreeIocSplit(QM_CoreIoc* block);
// Stop and shut-down chain.
void QM_StartShutdownGetLock(QM_Ioc* request);
void QM_StartShutdownGetLockDone(QM_Ioc* request);
void QM_StartShutdownGetIocDone(QM_Ioc* request);
void QM_ShutdownDone(QM_Ioc* child);
void QM_RestartCompleted(QM_Ioc* shutdownBlock);

// ---- services of other parts used here -------------------------------------------------------
// The core's coarse clock, one tick per data-rate pass.
extern uint32_t QM_Ticks;
// Ticks between a stamp and now, either way round.
inline uint32_t QM_TicksSince(int32_t stamp) {
    const int32_t d = static_cast<int32_t>(QM_Ticks) - stamp;
    return static_cast<uint32_t>(d < 0 ? -static_cast<int64_t>(d) : d);
}
// Requests of each direction in flight in the generic path.
extern uint32_t QM_ReadIoActive;
extern uint32_t QM_WriteIoActive;
extern uint32_t QM_WritesWereActive;
// The periodic blocks and their passes.
extern QM_CoreIoc* pDataRateIoc;
extern QM_CoreIoc* pThrottleIoc;
extern QM_CoreIoc* pTouchedMapIoc;
void QM_DoDataRates(QM_Ioc* block);
void QM_DoThrottle(QM_Ioc* block);
void QM_ClearTouchedMapsStart(QM_Ioc* block);
// Management command dispatcher of the configuration device.
void QM_CoreConfigIo(QM_Ioc* request);
// Rescan and shut-down state machines.
void QM_ConfigRescan(QM_CoreIoc* block);
void QM_ConfigShutdown(QM_CoreIoc* block);
// Whole-array cache flush of a host flush request.
void QM_StartLogicalFlushCache(QM_Ioc* request);
// Requests addressed straight to a disk or to a lower configuration device.
void QM_StartBypassIo(QM_Ioc* request);
void QM_StartBypassConfigIo(QM_Ioc* request);

#endif
