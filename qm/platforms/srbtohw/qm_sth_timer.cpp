// Timer list and delays.
#include "qm_sth_timer.h"

#include "qm_sth_mailbox.h"

uint32_t QM_CurrentTickCount;
uint32_t QM_TimerON = 1;
QM_STH_TimerEntry* qm_timer_head;

namespace {
// Expiries are compared by their distance, so a delay that crosses the top of the
// counter is still in the future (pending delays are far shorter than 2^31 ms).
bool Before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
}  // namespace

uint32_t QM_STH_MidDelay(QM_Ioc* block) {
    auto* entry = static_cast<QM_STH_TimerEntry*>(block->pDevicePrivate.get());
    entry->block = block;
    entry->expiry = QM_CurrentTickCount + block->pMiddleCommand->milliseconds;

    // Ahead of the first entry that expires at the same time or later.
    QM_STH_TimerEntry* prev = nullptr;
    QM_STH_TimerEntry* next = qm_timer_head;
    while (next != nullptr && Before(next->expiry, entry->expiry)) {
        prev = next;
        next = next->next;
    }
    entry->next = next;
    if (prev == nullptr)
        qm_timer_head = entry;
    else
        prev->next = entry;
    return 1;
}

void QM_STH_ServiceTimer() {
    if (!QM_TimerON) return;
    QM_STH_TimerService();
    QM_CurrentTickCount += QM_STH_Timer_Interval;
}

void QM_STH_TimerService() {
    if (QM_HW_CMN_TimerNeeded) QM_HW_CMN_TimerRoutine(QM_HW_TIMER_ELAPSED_US);

    while (qm_timer_head != nullptr && Before(qm_timer_head->expiry, QM_CurrentTickCount)) {
        QM_STH_TimerEntry* entry = qm_timer_head;
        qm_timer_head = entry->next;
        QM_Ioc* block = entry->block;
        block->ReturnStatus = QM_STS_SUCCESS;
        block->pCallback(block);  // an outermost entry: the ready queue is drained here
    }

    if (qm_timer_head != nullptr && QM_CurrentTickCount >= QM_TIMER_REBASE_TICK) {
        for (QM_STH_TimerEntry* e = qm_timer_head; e != nullptr; e = e->next) e->expiry -= QM_CurrentTickCount;
        QM_CurrentTickCount = 0;
    }
}
