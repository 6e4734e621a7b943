// The configuration state machines: start-up, rescan, shut-down, the toss of unflushed logs and
// the restart of every port.  Each runs its steps in a fixed order on one child block that holds
// the configuration write lock for the main part; every step is an operation of another part
// that continues the child when it is done.
#include <utility>

#include "qm_cache.h"
#include "qm_configbuild.h"
#include "qm_configcommit.h"
#include "qm_configread.h"
#include "qm_drivertable.h"
#include "qm_heap.h"
#include "qm_identity.h"
#include "qm_init.h"
#include "qm_ioc.h"
#include "qm_mgmt.h"
#include "qm_ondisk.h"
#include "qm_performio.h"
#include "qm_scan.h"
#include "qm_simpleio.h"

// Count of shut-downs under way (nonzero: one is).
uint32_t QM_ShutdownInProgress;

namespace {

using Machine = void (*)(QM_Ioc*);

QM_CoreIoc* Child(QM_Ioc* c) { return static_cast<QM_CoreIoc*>(c); }
QM_CoreIoc* CallerOf(QM_CoreIoc* child) { return QM_ParentOf(child); }
bool ArraysSupported() { return QM_pInitStruct->LogicalDeviceSupport == 1; }

void ReleaseLockIfHeld(QM_CoreIoc* child) {
    if (QM_CheckIocConfigWriteLock(child)) QM_ReleaseConfigWriteLock(child);
}

// Frees the child and continues the caller with its own state and status.
void End(QM_CoreIoc* child) {
    QM_CoreIoc* caller = CallerOf(child);
    ReleaseLockIfHeld(child);
    QM_FreeIoc(child);
    QM_ResumeCaller(caller);
}

void StartChild(QM_CoreIoc* caller, Machine steps) {
    QM_CoreIoc* child = caller->pGetReturnedIoc;
    child->pParentIoc = caller;
    child->Flags = caller->Flags;
    child->State = 0;
    child->pCallback = steps;
    QM_GetConfigWriteLock(child, 1);
}

// Steps that only run with array support continue at once without it.
void IfArrays(QM_CoreIoc* child, void (*op)(QM_CoreIoc*)) {
    if (ArraysSupported())
        op(child);
    else
        QM_ScheduleCallback(child);
}

// When the hardware layer moves data by programmed I/O the core must run in external mode.
void ApplyTransferMode(bool rescan) {
    if (QM_HW_OS_UsePio == 1) {
        QM_pInitStruct->UseInternalMode = 0;
        QM_ForcedExternalMode = 1;
    } else if (rescan && QM_ForcedExternalMode == 1) {
        QM_pInitStruct->UseInternalMode = 1;
        QM_ForcedExternalMode = 0;
    }
}

// Spares counted, drives set as stored; then drivers bound, copy links made and the
// configuration committed (with message 1037 on a rescan).
void CommitStep(QM_CoreIoc* child, uint32_t coreFlags) {
    QM_ConfigUpdateAllDriver();
    QM_ConfigCopyLogicalDevice();
    if (!ArraysSupported()) {
        QM_ScheduleCallback(child);
        return;
    }
    QM_ConfigChange = 0;
    child->CoreFlags |= coreFlags;
    QM_UpdateConfig(child);
}

void RebuildCheckStep(QM_CoreIoc* child) {
    if (!ArraysSupported()) {
        QM_ScheduleCallback(child);
        return;
    }
    QM_ReleaseConfigWriteLock(child);
    QM_CheckRebuildAll(child);
}

// Steps 0 to 3 of the machines that quiesce the arrays before their own work: every task
// stopped (unless `stopTasks`; the lock is released meanwhile, as tasks commit their state
// under it), every array drained and its cache written back.  The machine goes on at step 4,
// holding the lock.
void QuiesceStep(QM_CoreIoc* child, uint32_t step, bool stopTasks, void (*machine)(QM_Ioc*)) {
    switch (step) {
        case 0:
            if (!stopTasks) {
                child->State = 2;
                machine(child);
                return;
            }
            QM_ReleaseConfigWriteLock(child);
            QM_ShutdownTaskAllLogicalDevice(child);
            return;
        case 1:
            QM_GetConfigWriteLock(child, 1);
            return;
        case 2:
            QM_DrainAllLogicalDevice(child);
            return;
        default:
            QM_FlushCacheAllLogicalDevice(child);
            return;
    }
}
constexpr uint32_t kQuiesceSteps = 4;

// ---- start-up ----------------------------------------------------------------------------------------

void FinishStartup(QM_CoreIoc* child) {
    QM_InitConfigFlushDone = 1;
    QM_CacheLost = 0;
    QM_IoLogLost = 0;
    if (QM_ReferenceCoreDeviceListHead == nullptr) QM_PrepareReferenceDeviceList(QM_CoreDeviceCount + 1);
    QM_LogicalDevicesInitialize = 1;
    QM_CoreIoc* caller = CallerOf(child);
    ReleaseLockIfHeld(child);
    QM_FreeIoc(child);
    // The caller runs next from the ready queue; the core opens for host I/O meanwhile, and the
    // requests held since start-up go first.
    QM_RestoreCallerState(caller);
    QM_ScheduleCallback(caller);
    QM_FlushDirtyDataDelayed();
    QM_InitFinished = 1;
    QM_FlushInitQueue();
    if (QM_FreeIocCount > 0) QM_ClearTouchedMapsStart(QM_GetIocNonBlocking(nullptr));
}

void InitStep(QM_Ioc* c) {
    QM_CoreIoc* child = Child(c);
    switch (child->State++) {
        case 0:
            for (uint32_t& channel : QM_pInitStruct->LowerConfigChannel) channel = 0;
            QM_ScanBus(child);
            return;
        case 1:
            QM_ReadMetaData(child);
            return;
        case 2:
            QM_ReadMBR(child);
            return;
        case 3:
            QM_ReadConfig(child);
            return;
        case 4:
            QM_UpdateGlobalSpareCounter();
            QM_UpdateAllPhysicalDeviceFeatures(child);
            return;
        case 5:
            CommitStep(child, 0);
            return;
        case 6:
            IfArrays(child, QM_FlushLogs);
            return;
        case 7:
            QM_InitConfigDone = 1;
            RebuildCheckStep(child);
            return;
        default:
            FinishStartup(child);
            return;
    }
}

// ---- rescan ---------------------------------------------------------------------------------------------

// Whether the configuration is read again, and the lists swapped when the disks changed.
bool SettleRescanLists() {
    const uint32_t change = QM_CheckRescanPhysicalDevice();
    const bool odd = QM_FindPhysicalDevicesInType(QM_DEV_UNKNOWN, 1) != 0 ||
                     QM_FindPhysicalDevicesInType(QM_DEV_NOT_INITIALIZE, 1) != 0 ||
                     QM_FindPhysicalDevicesInType(QM_DEV_LEGACY, 1) != 0;
    if (change != QM_RESCAN_NO_CHANGE) {
        QM_ConfigUpdatePhysicalDeviceChange();
        std::swap(QM_CoreDeviceListHead, QM_RescanCoreDeviceListHead);
        QM_CoreCoreDeviceCount = QM_RescanCoreCoreDeviceCount;
        QM_CoreDeviceCount = QM_RescanCoreDeviceCount;
        QM_CoreDiskDeviceCount = QM_RescanCoreDiskDeviceCount;
        QM_QuillmarDevicePhysicalCount = QM_RescanQuillmarDevicePhysicalCount;
    }
    return change != QM_RESCAN_NO_CHANGE || QM_CheckLogicalDeviceOffline() || odd;
}

void RescanStep(QM_Ioc* c) {
    QM_CoreIoc* child = Child(c);
    const uint32_t step = child->State++;
    // A running core quiesces its arrays first; a restart has already done so.
    if (step == 0 && QM_RestartFinished != 1) {
        child->State = kQuiesceSteps;
        RescanStep(child);
        return;
    }
    if (step < kQuiesceSteps) {
        QuiesceStep(child, step, true, RescanStep);
        return;
    }
    switch (step) {
        case 4:
            ApplyTransferMode(true);
            QM_ConfigRescanOn = 1;
            QM_RescanCoreDeviceCount = QM_RescanCoreCoreDeviceCount = QM_RescanCoreDiskDeviceCount = 0;
            QM_ScanBus(child);
            return;
        case 5:
            QM_ReadMetaData(child);
            return;
        case 6:
            QM_ReadMBR(child);
            return;
        case 7:
            if (SettleRescanLists())
                QM_ReadConfig(child);
            else
                QM_ScheduleCallback(child);
            return;
        case 8:
            QM_UpdateGlobalSpareCounter();
            QM_UpdateAllPhysicalDeviceFeatures(child);
            return;
        case 9:
            CommitStep(child, QM_COREFLAG_POST_MSG_1037);
            return;
        case 10:
            child->CoreFlags &= ~QM_COREFLAG_POST_MSG_1037;
            IfArrays(child, QM_FlushLogs);
            return;
        case 11:
            RebuildCheckStep(child);
            return;
        default:
            QM_ConfigRescanOn = 0;
            QM_FreeRescanPhysicalDeviceList();
            QM_RescanCoreDeviceCount = QM_RescanCoreCoreDeviceCount = QM_RescanCoreDiskDeviceCount = 0;
            QM_ConfigUpdateAllDriver();
            ReleaseLockIfHeld(child);
            {
                QM_CoreIoc* caller = CallerOf(child);
                QM_FreeIoc(child);
                QM_ReleaseAllDrainQueue();
                QM_ResumeCaller(caller);
            }
            return;
    }
}

// ---- shut-down -----------------------------------------------------------------------------------------

// The status of a shut-down's write-back of every array, kept across its later steps (which
// report on their own): lines it left unwritten make the shut-down fail.
uint32_t g_shutdownWriteBack = QM_STS_SUCCESS;

void EndWithDrainsReleased(QM_CoreIoc* child, uint32_t failure = QM_STS_SUCCESS) {
    QM_ConfigUpdateAllDriver();
    // After a stop's last disk flush nothing may reach the disks: what the drains held (a
    // task waiting in its delay for the restart holds its region's) waits for the restart,
    // as every host request does that comes while the core is stopped.
    const bool stop = QM_CoreStopStart == 1 && !(child->Flags & QM_IOC_FLUSH_CACHE);
    QM_CoreIoc* caller = CallerOf(child);
    ReleaseLockIfHeld(child);
    QM_FreeIoc(child);
    if (stop)
        QM_DeferAllDrainQueue();
    else
        QM_ReleaseAllDrainQueue();
    if (failure != QM_STS_SUCCESS) caller->ReturnStatus = failure;
    QM_ResumeCaller(caller);
}

void ShutdownStep(QM_Ioc* c) {
    QM_CoreIoc* child = Child(c);
    const uint32_t step = child->State++;
    if (step < kQuiesceSteps) {
        // A cache flush alone leaves the tasks running.
        QuiesceStep(child, step, !(child->Flags & QM_IOC_FLUSH_CACHE), ShutdownStep);
        return;
    }
    switch (step) {
        case 4:
            g_shutdownWriteBack = child->ReturnStatus;
            if (g_shutdownWriteBack != QM_STS_SUCCESS)
                QM_CorePrintf(QM_KERN_WARNING "QM_ConfigShutdown: write-back of the arrays failed, status %d\n",
                              static_cast<int>(g_shutdownWriteBack));
            // Draining and writing back change no array's redundancy.
            child->TaskRequestCode = QM_GetTotalRedundantLogicalDevice();
            [[fallthrough]];
        case 5:
            if (child->TaskRequestCode > 0) {  // one bitmap clear per redundant array
                child->TaskRequestCode--;
                child->State = 5;
                QM_FastClearTouchedMaps(child);
                return;
            }
            ReleaseLockIfHeld(child);
            QM_FlushCacheAllPhysicalDevice(child);
            return;
        default:
            if (!(child->Flags & QM_IOC_FLUSH_CACHE)) QM_ShutdownInProgress--;
            EndWithDrainsReleased(child, g_shutdownWriteBack);
            return;
    }
}

// ---- log toss ------------------------------------------------------------------------------------------

void TossStep(QM_Ioc* c) {
    QM_CoreIoc* child = Child(c);
    const uint32_t step = child->State++;
    if (step < kQuiesceSteps) {
        QuiesceStep(child, step, false, TossStep);
        return;
    }
    QM_TossUnflushIoLogStack();
    QM_TossUnflushTaskLogStack();
    QM_TossUnflushEventLogStack();
    EndWithDrainsReleased(child);
}

// ---- restart of all ports ---------------------------------------------------------------------------

void RestartStep(QM_Ioc* c) {
    QM_CoreIoc* child = Child(c);
    switch (child->State++) {
        case 0:
            QM_RestartBus(child);
            return;
        case 1:
            ReleaseLockIfHeld(child);
            QM_ConfigRescan(child);
            return;
        default:
            End(child);
            return;
    }
}

// Takes the machine's child; gotChild starts it at step 0 once it holds the write lock.
void Begin(QM_CoreIoc* caller, QM_IocCallback gotChild) {
    QM_SaveCallerState(caller);
    caller->pCallback = gotChild;
    QM_GetIocBlocking(caller, &caller->pGetReturnedIoc, 1);
}

}  // namespace

void QM_ConfigInit(QM_CoreIoc* block) {
    ApplyTransferMode(false);
    Begin(block, [](QM_Ioc* b) { StartChild(Child(b), InitStep); });
}

void QM_ConfigRescan(QM_CoreIoc* block) {
    Begin(block, [](QM_Ioc* b) { StartChild(Child(b), RescanStep); });
}

void QM_ConfigShutdown(QM_CoreIoc* block) {
    // Writes that arrive while the arrays are being closed go straight to the disks: the final
    // write-back may already have passed their lines.  A write-back alone is no shut-down.
    if (!(block->Flags & QM_IOC_FLUSH_CACHE)) QM_ShutdownInProgress++;
    Begin(block, [](QM_Ioc* b) { StartChild(Child(b), ShutdownStep); });
}

void QM_TossUnflushLogs(QM_CoreIoc* block) {
    Begin(block, [](QM_Ioc* b) { StartChild(Child(b), TossStep); });
}

void QM_ConfigRestart(QM_CoreIoc* block) {
    Begin(block, [](QM_Ioc* b) { StartChild(Child(b), RestartStep); });
}
