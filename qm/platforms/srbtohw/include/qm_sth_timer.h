// The core's millisecond tick and its list of delayed control blocks.
//
// The host's timer message advances the tick by QM_STH_Timer_Interval; a block that
// asked for a delay waits on a list ordered by expiry and is continued from the first
// timer message whose tick (before advancing) has passed its expiry.
#ifndef QM_STH_TIMER_H
#define QM_STH_TIMER_H

#include <cstdint>

#include "qm_types.h"

extern uint32_t QM_CurrentTickCount;  // milliseconds since start or the last rebase
extern uint32_t QM_TimerON;           // 1: timer messages are served

// A tick at or above this rebases pending expiries so that they never wrap.
constexpr uint32_t QM_TIMER_REBASE_TICK = 0xFFFFF000;
// Elapsed microseconds handed to the hardware layer's periodic routine per tick.
constexpr uint32_t QM_HW_TIMER_ELAPSED_US = 10000;

// A waiting block's entry, kept in its lower-layer private area (a block on the timer
// list is not at the hardware).
struct QM_STH_TimerEntry {
    ptr32<QM_STH_TimerEntry> next;
    ptr32<QM_Ioc> block;
    uint32_t expiry;
};
static_assert(sizeof(QM_STH_TimerEntry) == 12);

extern QM_STH_TimerEntry* qm_timer_head;

// Delays the block by its pMiddleCommand->milliseconds; its pCallback continues it.
uint32_t QM_STH_MidDelay(QM_Ioc* block);
// Message 5.
void QM_STH_ServiceTimer();
// One pass over the list (and the hardware layer's periodic routine).
void QM_STH_TimerService();

// The hardware layer's periodic routine (set once a controller has a periodic task).
extern uint32_t QM_HW_CMN_TimerNeeded;
void QM_HW_CMN_TimerRoutine(uint32_t elapsedMicroseconds);

#endif
