// Puts the core runtime's globals (pool, ready queue, waits, admission, locks, data-buffer
// stack) back to their load-time values, so unit tests can share one process.  Whole boots
// get fresh globals from a new process instead.
#ifndef ZD_TEST_CORE_RESET_H
#define ZD_TEST_CORE_RESET_H

#include "qm_init.h"
#include "qm_ioc.h"
#include "qm_performio.h"

namespace zd::test {

inline void ResetRuntimeGlobals() {
    pCallbackReadyQueueHead = pCallbackReadyQueueTail = nullptr;
    QM_CoreActive = 0;
    QM_ppFreeIocStack = nullptr;
    QM_FreeIocCount = QM_MaxFreeIocCount = QM_ReservedSizeofEachIoc = QM_BusIocActiveLimit = 0;
    QM_pCommitErrorIoc = nullptr;
    pIocWaitingQueueHead = pIocWaitingQueueTail = nullptr;
    pIocWaitingQueueHeadReserved = pIocWaitingQueueTailReserved = nullptr;
    QM_ReservedIocCount = QM_ReservedIocLimit = 0;
    QM_AccountedSizeOutstanding = QM_BuffersInProgress = 0;
    QM_BuffersInProgressLimit = 400;
    QM_HonestQueue = QM_IosThisUnit = 0;
    QM_IosPerUnitLimit = 50000;
    QM_InitConfigFlushDone = 1;
    QM_ppFreeDataBufferStack = nullptr;
    QM_FreeDataBufferCount = 0;
    pDataMemoryWaitingQueueHead = pDataMemoryWaitingQueueTail = nullptr;
    pCoreLockWaitingQueueHead = pCoreLockWaitingQueueTail = nullptr;
    pLockWaitingQueueHead = pLockWaitingQueueTail = nullptr;
    QM_Stats = QM_Stat{};
    QM_CleanLru = QM_Lru{};
    QM_DirtyLru = QM_Lru{};
    QM_ActiveBuffersLimitUpper = 1u << 20;
    QM_ActiveDataBufferLimit = 0;
    QM_AccountedSizeOutstandingLimit = 4096;
    QM_SplitIocStackPointer = 0;
    pNewFlushResourceQueueHead = nullptr;
    QM_NewFlushResourceActive = 0;
}

}  // namespace zd::test

#endif
