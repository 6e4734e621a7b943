// Task control beside the engine: pause, shut-down and delete requests, the completion of a
// task whose end was logged before a reboot, the health checks after each region and the
// bookkeeping of the shared working record.
#include "qm_arrayops.h"
#include "qm_configbuild.h"
#include "qm_heap.h"
#include "qm_identity.h"
#include "qm_ioc.h"
#include "qm_log.h"
#include "qm_performio.h"
#include "qm_task.h"

namespace {

// Answers requests to pause, shut down, delete or complete an array's background task, judges
// whether a task may go on, and frees the working record that arrays share. A request finds its
// array by the slot in the low byte of the block's logical handle. The handlers do not stop a
// running task themselves: they set flags on the array and may park the block on the
// pTaskShutdownIoc chain until the task stops. QM_CheckTaskStatus chooses a health check by
// TransformType, which answers continue, stop or remove. The record functions count the references
// reachable from the slots before they free anything.
uint32_t SlotOf(const QM_CoreIoc* b) { return b->LogicalDevHandle.Internal & 0xFF; }

void Complete(QM_CoreIoc* block, uint32_t status) {
    block->ReturnStatus = status;
    QM_ScheduleCallback(block);
}

// The block waits for the task of `a` to stop.
void AddStopWaiter(QM_CoreLogicalDevice* a, QM_CoreIoc* block) {
    block->TimeStamp = static_cast<int32_t>(QM_Ticks);
    block->pWaitNext = nullptr;
    // The first waiter becomes the head and later ones join its chain, so several requests can
    // wait for the same stop.
    if (!a->pTaskShutdownIoc)
        a->pTaskShutdownIoc = block;
    else
        QM_LinkShutdownIoc(a->pTaskShutdownIoc, block);
}

bool ElementFailed(const QM_CoreLogicalElement* e) { return (e->Flags & 0xc030u) != 0; }

// Compares the total number of members, not the shape: 2 x 4 equals 4 x 2. The products are
// widened to 64 bits so that they cannot wrap.
bool SameCount(const QM_CoreLogicalDevice* a, const QM_CoreLogicalDevice* d) {
    return static_cast<uint64_t>(a->FirstCount) * a->SecondCount == static_cast<uint64_t>(d->FirstCount) * d->SecondCount;
}

bool ComparesAsSame(const QM_CoreLogicalDevice* a, const QM_CoreLogicalDevice* d) {
    const uint32_t c = QM_CompareLogicalDevice(a, d);
    return c == QM_LD_COMPARE_IDENTICAL || c == QM_LD_COMPARE_ELEMENT_HANDLE_DIFFERS;
}

}  // namespace

// Only a started task that has a target layout can be paused; anything else fails at once.
void QM_PauseLogicalDeviceTask(QM_CoreIoc* block) {
    QM_CoreLogicalDevice* a = QM_FindTaskLogicalDevice(SlotOf(block));
    if (a == nullptr) {
        Complete(block, QM_STS_DEVICE_NOT_FOUND);
        return;
    }
    if (!a->TransformLogicalDevice || a->TransformState != QM_TRANSFORM_STARTED) {
        Complete(block, QM_STS_FAILURE);
        return;
    }
    a->Flags |= QM_CORE_TRANSFORM_PAUSE;
    // The answer is stored before the block is parked, because AddStopWaiter itself sets no
    // status.
    block->ReturnStatus = QM_STS_SUCCESS;
    AddStopWaiter(a, block);
}

// A running task is flagged and the block parked until it stops; with no task running the block is
// called back at once. Apart from the case of a missing array, ReturnStatus stays as the caller
// left it.
void QM_ShutdownLogicalDeviceTask(QM_CoreIoc* block, uint32_t keep) {
    const uint32_t slot = SlotOf(block);
    QM_CoreLogicalDevice* a = QM_FindTaskLogicalDevice(slot);
    const uint32_t number = block->LogicalDevHandle.Internal & ~QM_HANDLE_RAID5_PARITY;
    if (a == nullptr) {
        Complete(block, QM_STS_DEVICE_NOT_FOUND);
        return;
    }
    if (a->TransformLogicalDevice && a->pTransformStruct && a->TransformState == QM_TRANSFORM_STARTED) {
        // A task in its delay is not waited for: the block goes back at once, and the skip flag is
        // set instead of the shutdown flag.
        if (QM_StopDelay == 1 && a->pTransformStruct->DelayState == 2) {
            QM_CorePrintf("QM_ShutdownLogicalDeviceTask: Logical Device %d - Task in delay, call back now\n", number);
            a->Flags |= QM_CORE_TRANSFORM_IN_DELAY_SKIP_SHUTDOWN;
            QM_ScheduleCallback(block);
            return;
        }
        // A shutdown is already under way with a waiter, so this block joins the chain and comes
        // back when the task stops. Its keep argument is not looked at; the earlier request has
        // decided that.
        if ((a->Flags & QM_CORE_TRANSFORM_SHUTDOWN) && a->pTaskShutdownIoc) {
            QM_CorePrintf("QM_ShutdownLogicalDeviceTask: Logical Device %d - Task is shutting down, call back now\n",
                          number);
            AddStopWaiter(a, block);
            return;
        }
        QM_CorePrintf("QM_ShutdownLogicalDeviceTask: Logical Device %d - Schedule shutting down\n", number);
        a->Flags |= QM_CORE_TRANSFORM_SHUTDOWN;
        // Set together with the shutdown flag and before the block is parked, so the task finds
        // both when it stops.
        if (keep != 0) a->Flags |= QM_CORE_TRANSFORM_SHUTDOWN_KEEP_TASKLOG;
        AddStopWaiter(a, block);
        return;
    }
    QM_CorePrintf("QM_ShutdownLogicalDeviceTask: Logical Device %d - No Task running, call back now\n", number);
    QM_ScheduleCallback(block);
}

// Weak (as the next one): the replay tests record them in their place.
__attribute__((weak)) void QM_DeleteLogicalDeviceTask(QM_CoreIoc* block) {
    QM_CoreLogicalDevice* a = QM_FindTaskLogicalDevice(SlotOf(block));
    if (a == nullptr) {
        Complete(block, QM_STS_DEVICE_NOT_FOUND);
        return;
    }
    QM_CoreLogicalDevice* d = a->TransformLogicalDevice;
    // Neither a task type nor a target layout means there is nothing to delete. A type without a
    // target still goes on to the delete for tasks that are not running.
    if (a->TransformType == 0 && d == nullptr) {
        Complete(block, QM_STS_FAILURE);
        return;
    }
    block->ReturnStatus = QM_STS_SUCCESS;
    if (d == nullptr) {
        QM_DeleteNotRunningLogicalDeviceTask(block);
        return;
    }
    if (a->ActiveTransformState == QM_TRANSFORM_STARTED) {
        // A running task may be dropped if it copies segments, if it is not a normal transform and
        // both layouts have as many members, or if the layouts compare as the same. A create from
        // 2 x 4 to 2 x 4 qualifies; a normal transform from 4 to 5 members does not.
        const bool removable = a->TransformType == QM_TRANSFORM_COPY_SEGMENTS ||
                               (a->TransformType != QM_TRANSFORM_NORMAL && SameCount(a, d)) || ComparesAsSame(a, d);
        uint32_t answer = QM_STS_SUCCESS;
        if (removable) {
            a->Flags |= QM_CORE_TRANSFORM_REMOVE;
        } else {
            // A layout already changed cannot be dropped: the task pauses and the delete is refused.
            a->Flags |= QM_CORE_TRANSFORM_PAUSE;
            answer = QM_STS_DEVICE_IS_BUSY;
        }
        // Only a block marked as holding the configuration lock waits for the stop. Others get the
        // same answer at once, while the task may still be running.
        if (block->CoreFlags & QM_CORE_IOC_CONFIG_LOCK_HELD) {
            block->ReturnStatus = answer;
            AddStopWaiter(a, block);
            return;
        }
        Complete(block, answer);
        return;
    }
    // Without its position the task cannot be dropped either: either layout alone serves other
    // sectors' contents.
    if ((a->TransformType == QM_TRANSFORM_NORMAL && a->ActiveTransformState == 0 && a->TransformState == QM_TRANSFORM_STARTED) ||
        QM_TaskPositionLost(a)) {
        Complete(block, QM_STS_FAILURE);
        return;
    }
    QM_DeleteNotRunningLogicalDeviceTask(block);
}

__attribute__((weak)) void QM_CompleteLogicalDeviceTask(QM_CoreIoc* block) {
    // Works synchronously: the result is left in ReturnStatus and no callback is scheduled, unlike
    // in the request handlers above.
    const uint32_t slot = SlotOf(block);
    QM_CoreLogicalDevice* a = QM_SlotArray(slot);
    if (a == nullptr) {
        block->ReturnStatus = QM_STS_DEVICE_NOT_FOUND;
        return;
    }
    if (!a->TransformLogicalDevice) {
        block->ReturnStatus = QM_STS_FAILURE;
        return;
    }
    const uint32_t status = QM_InitTransformInfo(a);
    block->ReturnStatus = status;
    // Leaving here keeps the task log, which is cleared only after the transform information has
    // been set up.
    if (status != QM_STS_SUCCESS) return;
    QM_ClearTaskLog(slot, 1);
    if (a->TransformType == QM_TRANSFORM_COPY_SEGMENTS) {
        QM_CopyTaskUpdateDriver(slot);
        return;
    }
    QM_TransformUpdateDriver(slot, QM_STS_SUCCESS);
}

// ---- health after a region ------------------------------------------------------------------------------

uint32_t QM_CheckTransformStatus(QM_CoreLogicalDevice* a) {
    QM_CoreLogicalDevice* t = a->TransformLogicalDevice;
    if (t == nullptr) return QM_TASK_STATUS_REMOVE;
    // A dead array on either side stops the task; only a missing target removes it.
    if (a->IsArrayDead() || t->IsArrayDead()) return QM_TASK_STATUS_STOP;
    return QM_TASK_STATUS_CONTINUE;
}

// Beyond the dead arrays, this looks for a raid set without a failed element. With two sets of
// two, failures at (0,1) and (1,0) touch both sets and give remove; with (0,1) alone, set 1 is
// whole and the task continues.
uint32_t QM_CheckCreateStatus(QM_CoreLogicalDevice* a) {
    QM_CoreLogicalDevice* t = a->TransformLogicalDevice;
    if (t == nullptr) return QM_TASK_STATUS_REMOVE;
    if (a->IsArrayDead() || t->IsArrayDead()) return QM_TASK_STATUS_STOP;
    const uint32_t snap = QM_CheckSnap(a);
    // Without the test for zero sets the loop would not run and the function would fall through to
    // remove.
    if (snap != QM_CheckSnap(t) || snap == 0 || a->FirstCount == 0) return QM_TASK_STATUS_CONTINUE;
    for (uint32_t s = 0; s < a->FirstCount; s++) {
        bool failed = false;
        for (uint32_t e = 0; e < a->SecondCount; e++) failed = failed || ElementFailed(a->Element(s, e));
        if (!failed) return QM_TASK_STATUS_CONTINUE;
    }
    return QM_TASK_STATUS_REMOVE;
}

uint32_t QM_CheckCheckStatus(QM_CoreLogicalDevice* a) {
    QM_CoreLogicalDevice* t = a->TransformLogicalDevice;
    // Tested before the calls below: an array whose State is already critical gives remove, even
    // if IsArrayCritical would also hold and give stop.
    if (t == nullptr || a->State == QM_LOGICAL_STATE_CRITICAL || t->State == QM_LOGICAL_STATE_CRITICAL)
        return QM_TASK_STATUS_REMOVE;
    if (a->IsArrayCritical() || t->IsArrayCritical() || a->IsArrayDead() || t->IsArrayDead()) return QM_TASK_STATUS_STOP;
    return QM_TASK_STATUS_CONTINUE;
}

// The other side is the copy partner, not the transform target, and a dead array on either side
// removes the task instead of stopping it.
uint32_t QM_CheckCopyStatus(QM_CoreLogicalDevice* a) {
    QM_CoreLogicalDevice* p = a->CopyLogicalDevice;
    if (p == nullptr || a->IsArrayDead() || p->IsArrayDead()) return QM_TASK_STATUS_REMOVE;
    return QM_TASK_STATUS_CONTINUE;
}

uint32_t QM_CheckRestoreStatus(QM_CoreLogicalDevice* a) {
    QM_CoreLogicalDevice* t = a->TransformLogicalDevice;
    if (t == nullptr) return QM_TASK_STATUS_REMOVE;
    if (a->IsArrayDead() || t->IsArrayDead()) return QM_TASK_STATUS_STOP;
    const uint32_t snap = QM_CheckSnap(a);
    // The element by element comparison below needs both layouts to have the same shape; otherwise
    // the task simply continues.
    if (a->FirstCount != t->FirstCount || a->SecondCount != t->SecondCount || snap != QM_CheckSnap(t) || snap == 0)
        return QM_TASK_STATUS_CONTINUE;
    bool any = false;
    for (uint32_t s = 0; s < a->FirstCount; s++) {
        for (uint32_t e = 0; e < a->SecondCount; e++) {
            if (!ElementFailed(a->Element(s, e))) continue;
            any = true;
            // A failed element whose counterpart in the target is good leaves work to do. If (0,1)
            // has failed in both layouts and nothing else has, the result is remove; with no
            // failure at all it is continue.
            if (!ElementFailed(t->Element(s, e))) return QM_TASK_STATUS_CONTINUE;
        }
    }
    return any ? QM_TASK_STATUS_REMOVE : QM_TASK_STATUS_CONTINUE;
}

uint32_t QM_CheckTaskStatus(QM_CoreLogicalDevice* a) {
    if (a == nullptr) return QM_TASK_STATUS_REMOVE;
    switch (a->TransformType) {
        case QM_TRANSFORM_NORMAL:
            return QM_CheckTransformStatus(a);
        case QM_TRANSFORM_CREATE_REDUNDANCY:
        case QM_TRANSFORM_CREATE_ZERO:
            return QM_CheckCreateStatus(a);
        case QM_TRANSFORM_CHECK_REDUNDANCY:
        case QM_TRANSFORM_CHECK_BITMAP_REDUNDANCY:
            return QM_CheckCheckStatus(a);
        case QM_TRANSFORM_COPY_SEGMENTS:
            return QM_CheckCopyStatus(a);
        case QM_TRANSFORM_RESTORE_SEGMENTS:
            return QM_CheckRestoreStatus(a);
        default:
            return QM_TASK_STATUS_CONTINUE;
    }
}

// ---- the shared working record --------------------------------------------------------------------------

uint32_t QM_FindLogicalDeviceTransformStructInstance(QM_TransformStruct* s) {
    // Counts references, not arrays: the array in each slot and its transform, copy and conflict
    // partners add one for each pointer to the record. An array and its target sharing a record
    // give 2. Slot 0 is not searched.
    if (s == nullptr) return 0;
    uint32_t n = 0;
    for (uint32_t i = 1; i < QM_MAX_LOGICAL_DEVICES; i++) {
        const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[i];
        if (a == nullptr) continue;
        n += a->pTransformStruct.get() == s;
        if (const QM_CoreLogicalDevice* t = a->TransformLogicalDevice) n += t->pTransformStruct.get() == s;
        if (const QM_CoreLogicalDevice* c = a->CopyLogicalDevice) n += c->pTransformStruct.get() == s;
        if (const QM_CoreLogicalDevice* c = a->ConflictLogicalDevice) n += c->pTransformStruct.get() == s;
    }
    return n;
}

void QM_FreeLogicalDeviceTransformStructInstance(QM_TransformStruct* s) {
    if (s == nullptr) return;
    for (uint32_t i = 1; i < QM_MAX_LOGICAL_DEVICES; i++) {
        QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[i];
        if (a == nullptr) continue;
        QM_CoreLogicalDevice* holders[4] = {a, a->TransformLogicalDevice.get(), a->CopyLogicalDevice.get(),
                                            a->ConflictLogicalDevice.get()};
        // Every pointer reachable from a slot is cleared before the record is freed, so none of
        // them is left dangling.
        for (QM_CoreLogicalDevice* h : holders)
            if (h != nullptr && h->pTransformStruct.get() == s) h->pTransformStruct = nullptr;
    }
    QM_InternalFree(s);
}

// With fewer than two references found, the record is freed whatever the mode. Otherwise mode 1
// takes it from all holders and frees it, while other modes detach only this array. For a pair
// sharing a record in mode 0, the first call detaches and the second frees.
void QM_FreeLogicalTransformStruct(QM_CoreLogicalDevice* a, uint32_t mode) {
    if (a == nullptr || !a->pTransformStruct) return;
    QM_TransformStruct* s = a->pTransformStruct;
    if (QM_FindLogicalDeviceTransformStructInstance(s) < 2) {
        a->pTransformStruct = nullptr;
        // A record no slot reaches (a target being dropped) is still this array's to free.
        QM_InternalFree(s);
        return;
    }
    if (mode == 1) {
        QM_FreeLogicalDeviceTransformStructInstance(s);
        // The array may not be reachable from any slot, in which case the call above has not
        // cleared its pointer.
        a->pTransformStruct = nullptr;
        return;
    }
    a->pTransformStruct = nullptr;
}
