// Interrupt demultiplexing: the one interrupt entry of all controllers, lock-up
// detection, the single-runner processing loop that services every started controller with
// all of them masked, and the hardware callback FIFO whose completions run only after every
// controller has been serviced.
#include "qm_hw_deviceio.h"
#include "qm_hw_os.h"

// Set while the processing loop holds the controllers masked; QM_HW_CMN_ISR returns 0 at once when
// it sees it.
uint32_t QM_AllControllersIntDisabled;
// Work handed to the processing loop: set by the interrupt entry after masking, cleared by the
// loop before it services the controllers.
uint32_t QM_OtherInterruptPending;
// Guards the single runner; tested and changed only under the all-CPU interrupt lock.
uint32_t QM_MultiEntryScsiEnableInt_Running;
uint32_t QM_DeadlockDetected;
uint32_t IsrReturnTrue;
uint32_t IsrReturnFalse;
// The latest enable request and its call site, recorded before the chips are touched. The disable
// words below mirror it.
uint32_t QM_ChangeIntLastEnableType;
ptr32<QM_HW_CommonCtrlInfo> QM_ChangeIntLastEnableController;
ptr32<const char> QM_ChangeIntLastEnableFile;
uint32_t QM_ChangeIntLastEnableLine;
uint32_t QM_ChangeIntLastDisableType;
ptr32<QM_HW_CommonCtrlInfo> QM_ChangeIntLastDisableController;
ptr32<const char> QM_ChangeIntLastDisableFile;
uint32_t QM_ChangeIntLastDisableLine;
// An empty queue is told by the head alone; the tail keeps its old value after the last block
// leaves.
ptr32<QM_Ioc> pHWCallbackReadyQueueHead;
ptr32<QM_Ioc> pHWCallbackReadyQueueTail;

namespace {

// The counter must exceed this, so the eleventh counted entry with no claimed interrupt in between
// trips the detection.
constexpr uint32_t kDeadlockLimit = 10;
constexpr uint32_t kDeadlockReportEvery = 50000;
constexpr uint32_t kFalseReportEvery = 100000;

uint32_t deadlock_counter;

// The last registered controller acts as master, so registering another one moves the role.
QM_HW_CommonCtrlInfo* Master() {
    return QM_CommonCtrlInfoCount == 0 ? nullptr : QM_AllControllerInfo[QM_CommonCtrlInfoCount - 1].get();
}

void* Area(QM_HW_CommonCtrlInfo* k) { return k->AdapterArea; }

// Started is tested first, so a controller that is not running is not asked. Any non-zero answer
// counts here, whereas the processing loop and the lock-up check look for exactly 1.
bool Claims(QM_HW_CommonCtrlInfo* k) { return k->Started == 1 && k->RegInfo.CheckInterrupt(Area(k)) != 0; }

// Applies the chip's enable or disable of all ports to the controllers the type names.
void ForControllers(uint32_t type, QM_HW_CommonCtrlInfo* controller, bool enable) {
    auto apply = [enable](QM_HW_CommonCtrlInfo* k) {
        const auto op = enable ? k->RegInfo.EnableInterrupts : k->RegInfo.DisableInterrupts;
        if (op) op(Area(k), QM_HW_ALL_PORTS);
    };
    if (type == QM_HW_INT_ONE) {
        if (controller != nullptr) apply(controller);
        return;
    }
    uint32_t count = QM_CommonCtrlInfoCount;
    // With three controllers this covers 0 and 1 and leaves master 2 alone. The zero test keeps
    // the unsigned count from wrapping.
    if (type == QM_HW_INT_ALL_BUT_LAST) count = count == 0 ? 0 : count - 1;
    else if (type != QM_HW_INT_ALL) return;
    for (uint32_t c = 0; c < count; c++) apply(QM_AllControllerInfo[c]);
}

void CountResult(uint32_t result) {
    if (result) {
        IsrReturnTrue++;
    } else if (++IsrReturnFalse % kFalseReportEvery == 0) {
        QM_HWNullPrintf("100000 - IsrReturnFalse\n");
    }
}

}  // namespace

// ---- interrupt enables ---------------------------------------------------------------------------------

void QM_HW_CMN_EnableInterrupts(uint32_t type, QM_HW_CommonCtrlInfo* controller, const char* file, uint32_t line) {
    QM_ChangeIntLastEnableType = type;
    QM_ChangeIntLastEnableController = controller;
    QM_ChangeIntLastEnableFile = file;
    QM_ChangeIntLastEnableLine = line;
    ForControllers(type, controller, true);
}

void QM_HW_CMN_DisableInterrupts(uint32_t type, QM_HW_CommonCtrlInfo* controller, const char* file, uint32_t line) {
    QM_ChangeIntLastDisableType = type;
    QM_ChangeIntLastDisableController = controller;
    QM_ChangeIntLastDisableFile = file;
    QM_ChangeIntLastDisableLine = line;
    ForControllers(type, controller, false);
}

void QM_HW_EnableAllInterrupts() { QM_HW_CMN_EnableInterrupts(QM_HW_INT_ALL, nullptr, __FILE__, __LINE__); }
void QM_HW_DisableAllInterrupts() { QM_HW_CMN_DisableInterrupts(QM_HW_INT_ALL, nullptr, __FILE__, __LINE__); }

// ---- hardware callback FIFO --------------------------------------------------------------------------------

void QM_HWScheduleCallback(QM_Ioc* block, QM_IocCallback function) {
    // The function is kept in the block itself and the queue is linked through the block's one
    // link, so queueing needs no allocation. A block must not be queued again before it has been
    // taken off.
    QM_HW_CommonWords(block)->pHwCallback = function;
    if (!pHWCallbackReadyQueueHead)
        pHWCallbackReadyQueueHead = block;
    else
        pHWCallbackReadyQueueTail->pBlockedDownLink = block;
    pHWCallbackReadyQueueTail = block;
}

void QM_HWActivateCallback() {
    QM_Ioc* head = pHWCallbackReadyQueueHead;
    if (head == nullptr) return;
    // The block's own link is stale once it was the tail: the tail check ends the queue.
    pHWCallbackReadyQueueHead = head == pHWCallbackReadyQueueTail.get() ? nullptr : head->pBlockedDownLink.get();
    // Called after the head has moved on, so the callback may queue further blocks, even this one.
    QM_HW_CommonWords(head)->pHwCallback(head);
}

// ---- demultiplexer and processing loop -------------------------------------------------------------------

uint32_t QM_HW_CMN_DeadlockCounter() { return deadlock_counter; }

// Stays with one controller until its check no longer answers 1, then goes to the next. Callbacks
// that queue more callbacks are drained by the same final loop.
void QM_ProcessInterrupts() {
    for (uint32_t c = 0; c < QM_CommonCtrlInfoCount; c++) {
        QM_HW_CommonCtrlInfo* k = QM_AllControllerInfo[c];
        if (k->Started != 1 || !k->RegInfo.ProcessInterrupt) continue;
        do {
            k->RegInfo.ProcessInterrupt(Area(k));
        } while (k->RegInfo.CheckInterrupt(Area(k)) == 1);
    }
    while (pHWCallbackReadyQueueHead) QM_HWActivateCallback();
}

// Runs passes of mask, service and unmask until no new work was flagged during a pass. The lock
// covers the flags and the masking but is released while controllers are serviced.
void QM_MultiEntryScsiEnableInt() {
    uint32_t token = QM_HW_OS_LockAllCpuInterrupts();
    if (QM_MultiEntryScsiEnableInt_Running) {
        // A second entry leaves without waiting; the active runner makes another pass if
        // QM_OtherInterruptPending is set by then.
        QM_HW_OS_UnLockAllCpuInterrupts(token);
        return;
    }
    QM_MultiEntryScsiEnableInt_Running = 1;
    do {
        QM_AllControllersIntDisabled = 1;
        QM_HW_CMN_DisableInterrupts(QM_HW_INT_ALL, nullptr, __FILE__, __LINE__);
        // Cleared before servicing, so a request flagged during the pass survives to the loop
        // condition. Cleared afterwards, it would be lost.
        QM_OtherInterruptPending = 0;
        QM_HW_OS_UnLockAllCpuInterrupts(token);

        QM_ProcessInterrupts();

        // Held from here through the loop test and the clearing of the running flag, so no request
        // can slip in between the last test and the runner's exit under this lock.
        token = QM_HW_OS_LockAllCpuInterrupts();
        QM_HW_CMN_EnableInterrupts(QM_HW_INT_ALL, nullptr, __FILE__, __LINE__);
        QM_AllControllersIntDisabled = 0;
    } while (QM_OtherInterruptPending);
    QM_MultiEntryScsiEnableInt_Running = 0;
    QM_HW_OS_UnLockAllCpuInterrupts(token);
    QM_HW_OS_ReadyForNextRequest(Master());
}

// The master's entry answers for every controller and runs the processing loop directly; another
// controller's entry only checks itself, masks and hands the work on. A result of 0 means the
// interrupt was not taken.
uint32_t QM_HW_CMN_ISR(QM_HW_CommonCtrlInfo* entry) {
    if (QM_AllControllersIntDisabled) return 0;
    QM_HW_CommonCtrlInfo* master = Master();
    const bool isMaster = entry == master;

    // Work handed over earlier counts as the master's interrupt without asking a chip.
    bool claimed = isMaster && QM_OtherInterruptPending != 0;
    if (!claimed) {
        if (isMaster) {
            // Stops at the first claim, because the processing loop visits all started controllers
            // anyway.
            for (uint32_t c = 0; c < QM_CommonCtrlInfoCount && !claimed; c++) claimed = Claims(QM_AllControllerInfo[c]);
        } else {
            claimed = Claims(entry);
        }
    }

    uint32_t result = 0;
    if (!claimed) {
        // Status that no check claimed but that the master reports right afterwards: a
        // controller keeps interrupting without being serviced.
        if (master != nullptr && master->Started == 1 && master->RegInfo.CheckInterrupt(Area(master)) == 1)
            deadlock_counter++;
        if (deadlock_counter > kDeadlockLimit) {
            if (QM_DeadlockDetected % kDeadlockReportEvery == 0)
                QM_HWNullPrintf("%d Deadlock detected, disabling interrupts on master controller.\n",
                                QM_DeadlockDetected);
            QM_DeadlockDetected++;
            const uint32_t token = QM_HW_OS_LockAllCpuInterrupts();
            QM_HW_CMN_DisableInterrupts(QM_HW_INT_ALL, nullptr, __FILE__, __LINE__);
            // With the controllers masked, this flag is what lets
            // QM_HW_CMN_PolledProcessInterrupts start the loop that services and unmasks them
            // again.
            QM_OtherInterruptPending = 1;
            QM_HW_OS_UnLockAllCpuInterrupts(token);
            deadlock_counter = 0;
            result = 1;
        }
    } else {
        deadlock_counter = 0;
        if (isMaster) {
            QM_MultiEntryScsiEnableInt();
            result = 1;
        } else if (!QM_OtherInterruptPending) {
            const uint32_t token = QM_HW_OS_LockAllCpuInterrupts();
            // The master stays enabled, so its own interrupt can still enter and pick up the
            // pending work. If work was already pending, this branch is skipped and the result
            // stays 0.
            QM_HW_CMN_DisableInterrupts(QM_HW_INT_ALL_BUT_LAST, nullptr, __FILE__, __LINE__);
            QM_OtherInterruptPending = 1;
            QM_HW_OS_UnLockAllCpuInterrupts(token);
            result = QM_HW_OS_NonMasterControllerInterrupt(entry);
        }
    }
    QM_HW_OS_ReadyForNextRequest(entry);
    CountResult(result);
    return result;
}

uint32_t QM_HW_CMN_GlobalISR() {
    QM_HW_CommonCtrlInfo* master = Master();
    return master != nullptr ? QM_HW_CMN_ISR(master) : 0;
}

void QM_HW_CMN_PolledProcessInterrupts() {
    // Acts on the flag alone and does not look at chip status.
    if (QM_OtherInterruptPending) QM_MultiEntryScsiEnableInt();
}
