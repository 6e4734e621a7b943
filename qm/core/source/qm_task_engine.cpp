// The task engine: set-up of a task request, the start with its first logs and commit, the
// region loop (lock, region choice, logs, drain, write-back, delay, region driver, health check,
// bitmap clearing) and the end sequence, then the follow-up task of the same array.
#include <cstring>

#include "qm_arrayops.h"
#include "qm_bitmap.h"
#include "qm_cache.h"
#include "qm_configbuild.h"
#include "qm_configcommit.h"
#include "qm_configerror.h"
#include "qm_drivertable.h"
#include "qm_heap.h"
#include "qm_identity.h"
#include "qm_ioc.h"
#include "qm_log.h"
#include "qm_movers.h"
#include "qm_ondisk.h"
#include "qm_performio.h"
#include "qm_task.h"
#include "qm_usermsg.h"

namespace {

QM_CoreIoc* Core(QM_Ioc* b) { return static_cast<QM_CoreIoc*>(b); }
uint32_t CoreState() { return QM_pInitStruct != nullptr ? QM_pInitStruct->CoreState : 0; }

// Manage sub-commands that start tasks.
constexpr uint32_t kManageCheck = 31904;
constexpr uint32_t kManageCreate = 31905;
constexpr uint32_t kManageAssignSpare = 31906;
constexpr uint32_t kManageAssignGlobal = 31908;
constexpr uint32_t kManageBitmapCheck = 31911;
constexpr uint32_t kWholeCount = 0xFFFFFFFFu;

// Messages of a task type: started, completed, failed (0: none).
struct TypeInfo {
    uint32_t type;
    const char* word;
    uint16_t started, completed, failed;
};
constexpr TypeInfo kTypes[] = {
    {QM_TRANSFORM_NOT_ACTIVE, " Not Active \n", 0, 0, 0},
    {QM_TRANSFORM_NORMAL, " Transform \n", 1020, 1021, 1022},
    {QM_TRANSFORM_CREATE_REDUNDANCY, " Create \n", 1026, 1027, 1028},
    {QM_TRANSFORM_CHECK_REDUNDANCY, " Check \n", 1023, 1024, 1025},
    {QM_TRANSFORM_COPY_SEGMENTS, " Copy \n", 1053, 1054, 1055},
    {QM_TRANSFORM_RESTORE_SEGMENTS, " Restore \n", 1017, 1018, 1019},
    {QM_TRANSFORM_CHECK_BITMAP_REDUNDANCY, " Check Bitmap \n", 0, 0, 0},
    {QM_TRANSFORM_FLUSH_BITMAP, " Flush Bitmap \n", 0, 0, 0},
    {QM_TRANSFORM_CREATE_ZERO, " Zero \n", 1026, 1027, 1028},
};
constexpr TypeInfo kUnknown = {0xFFFFFFFFu, " unknown \n", 0, 0, 0};

const TypeInfo& InfoOf(uint32_t type) {
    for (const TypeInfo& t : kTypes)
        if (t.type == type) return t;
    return kUnknown;
}

void Post(uint16_t id, uint32_t handle) {
    if (id != 0 && QM_pInitStruct != nullptr) QM_AddUserMessage(CoreState(), id, handle & 0xFF);
}

bool IsCreate(uint32_t type) { return type == QM_TRANSFORM_CREATE_REDUNDANCY || type == QM_TRANSFORM_CREATE_ZERO; }

bool HasSpare(const QM_CoreLogicalDevice* a) {
    return a->SpareCount != 0 || QM_GlobalSpareCount != 0 || a->DistributedSpare != 0;
}

// The task type a request asks for.
uint32_t ChooseType(QM_CoreIoc* block, QM_CoreLogicalDevice* a) {
    switch (block->TaskRequestCode) {
        case QM_TASK_REQUEST_START:
        case QM_TASK_REQUEST_RESTART:
        case QM_TASK_REQUEST_COPY:
            return a->TransformType;
        case QM_TASK_REQUEST_TRANSFORM:
            return QM_TRANSFORM_NORMAL;
        case QM_TASK_REQUEST_AUTO_REBUILD:
            return a->IsArrayRedundant() && HasSpare(a) ? static_cast<uint32_t>(QM_TRANSFORM_RESTORE_SEGMENTS) : 0u;
        case QM_TASK_REQUEST_MANAGE: {
            const auto* word = static_cast<const uint32_t*>(block->pCommandData.get());
            if (word == nullptr) return 0;
            switch (*word) {
                case kManageCheck:
                    return QM_TRANSFORM_CHECK_REDUNDANCY;
                case kManageCreate:
                    return QM_TRANSFORM_CREATE_REDUNDANCY;
                case kManageAssignSpare:
                case kManageAssignGlobal:
                    return a->IsArrayRedundant() ? static_cast<uint32_t>(QM_TRANSFORM_RESTORE_SEGMENTS) : 0u;
                case kManageBitmapCheck:
                    return QM_TRANSFORM_CHECK_BITMAP_REDUNDANCY;
                default:
                    return 0;
            }
        }
        default:
            return 0;
    }
}

// ---- blocks of a task ----------------------------------------------------------------------------------
// The start block (child of the requester) runs set-up, start and follow-up; the task block
// (child of the start block) runs the region loop.  States of the start block:
enum : uint32_t {
    kStartLogged = 1,
    kStartCommitted,
    kStartLocked,
    kStartTaskGranted,
    kStartTaskEnded,
    kStartFollowLocked,
};
// States of the task block:
enum : uint32_t {
    kLoopLock = 1,
    kLoopChoose,
    kLoopLogged,
    kLoopLogFlushed,
    kLoopDrained,
    kLoopCacheFlushed,
    kLoopDelayed,
    kLoopWorked,
    kLoopBitmapCleared,
    kLoopWritesFlushed,
    kLoopLegacyDiskJoined,
    kEndLock,
    kEndCommitted,
    kEndDrained,
    kEndCacheFlushed,
    kEndLogCleared,
    kEndCompleted,
    kEndFinalCommit,
    kLoopRedrained,
    kStopLock,
    kStopChoose,
    kStopLogged,
    kStopLogFlushed,
};

void StartStep(QM_Ioc* x);
void Loop(QM_Ioc* x);

uint32_t SlotOf(const QM_CoreIoc* b) { return b->LogicalDevHandle.Internal & 0xFF; }
QM_CoreLogicalDevice* TaskArray(const QM_CoreIoc* b) { return QM_FindTaskLogicalDevice(SlotOf(b)); }

// The start block's requester continues with `status` (the start block is then no one's child).
void AnswerRequester(QM_CoreIoc* start, uint32_t status) {
    QM_CoreIoc* requester = QM_ParentOf(start);
    if (requester == nullptr) return;
    start->pParentIoc = nullptr;
    start->LockToken = 0;
    requester->ReturnStatus = status;
    QM_RestoreCallerState(requester);
    QM_ScheduleCallback(requester);
}

void FreeStart(QM_CoreIoc* start) {
    if (start->AddrList.PoolId == QM_ADDR_LIST_POOL_DATA) QM_FreeDataMemory(&start->AddrList);
    std::memset(&start->AddrList, 0, sizeof(start->AddrList));
    QM_FreeIoc(start);
}

// The set-up ends without a task: the requester gets `status`.
void EndSetup(QM_CoreIoc* start, uint32_t status) {
    AnswerRequester(start, status);
    FreeStart(start);
}

// Releases the configuration write lock when the block or one of its ancestors holds it.
void ReleaseChainLock(QM_CoreIoc* b) {
    if (pLockWaitingQueueHead == nullptr) return;
    const uint32_t token = pLockWaitingQueueHead->LockToken;
    for (QM_Ioc* p = b; p != nullptr; p = Core(p)->pParentIoc.get()) {
        if (Core(p)->LockToken == token) {
            QM_ReleaseConfigWriteLock(Core(p), __LINE__);
            return;
        }
    }
}

bool Synchronous(const QM_CoreIoc* start) { return (start->CoreFlags & QM_CORE_IOC_CONFIG_LOCK_HELD) != 0; }

// ---- set-up ---------------------------------------------------------------------------------------------

// 1 to start, else the status that ends the set-up.
uint32_t Setup(QM_CoreIoc* start) {
    QM_CoreLogicalDevice* a = QM_SlotArray(SlotOf(start));
    if (a == nullptr) return QM_STS_DEVICE_NOT_FOUND;
    const uint32_t type = ChooseType(start, a);
    a->TransformType = type;
    switch (type) {
        case 0:
            return QM_STS_SUCCESS + 1000;  // no task: the requester gets 1
        case QM_TRANSFORM_NORMAL:
        case QM_TRANSFORM_COPY_SEGMENTS:
            return QM_STS_SUCCESS;
        case QM_TRANSFORM_CREATE_REDUNDANCY:
        case QM_TRANSFORM_CHECK_REDUNDANCY:
        case QM_TRANSFORM_CHECK_BITMAP_REDUNDANCY:
        case QM_TRANSFORM_CREATE_ZERO:
            if (!a->TransformLogicalDevice) {
                if (QM_CreateTransformDevice(a, 0) != 1) return QM_STS_FAILURE;
                QM_SetupTransformDriver(a);
            }
            return QM_STS_SUCCESS;
        case QM_TRANSFORM_RESTORE_SEGMENTS: {
            if (!HasSpare(a) && start->TaskRequestCode != QM_TASK_REQUEST_RESTART) {
                QM_ClearTransformFields(a);
                return QM_STS_NO_SPARE_AVAILABLE;
            }
            if (!a->TransformLogicalDevice) {
                const bool made = (a->SpareCount != 0 && QM_CreateTransformDevice(a, 0) == 1) ||
                                  (a->DistributedSpare != 0 && QM_CreateTransformProtectDevice(a) == 1) ||
                                  (QM_GlobalSpareCount != 0 && QM_CreateTransformDevice(a, 1) == 1);
                if (!made) {
                    const uint32_t state = a->State;
                    a->TransformType = 0;
                    QM_SetupTransformDriver(a);
                    a->State = state;
                    return QM_STS_FAILURE;
                }
            }
            QM_SetupTransformDriver(a);
            QM_UpdateDriveErrors(start);
            return QM_STS_SUCCESS;
        }
        default:
            QM_CorePrintf("QM_SetupTransform: Unknown transform type\n");
            a->TransformType = 0;
            return QM_STS_SUCCESS + 1000;
    }
}

void SetupGranted(QM_Ioc* x) {
    QM_CoreIoc* requester = Core(x);
    QM_CoreIoc* start = requester->pGetReturnedIoc;
    requester->pGetReturnedIoc = nullptr;
    start->pParentIoc = requester;
    start->LogicalDevHandle = requester->LogicalDevHandle;
    start->LogicalDevHandle.Internal &= 0xFF;
    start->DevHandle = start->LogicalDevHandle;
    start->CoreFlags = requester->CoreFlags;
    start->LockToken = requester->LockToken;
    start->TaskRequestCode = requester->TaskRequestCode;
    start->pCommandData = requester->pCommandData;
    std::memset(&start->AddrList, 0, sizeof(start->AddrList));
    const uint32_t status = Setup(start);
    start->pCommandData = nullptr;
    if (status != QM_STS_SUCCESS) {
        EndSetup(start, status == QM_STS_SUCCESS + 1000 ? QM_STS_SUCCESS : status);
        return;
    }
    QM_StartTransform(start);
}

// ---- start ------------------------------------------------------------------------------------------------

void StartWithTask(QM_CoreIoc* start);

void StartStep(QM_Ioc* x) {
    QM_CoreIoc* start = Core(x);
    QM_CoreLogicalDevice* a = QM_SlotArray(SlotOf(start));
    switch (start->State) {
        case kStartLogged:
            if (a != nullptr && a->TransformType == QM_TRANSFORM_CREATE_REDUNDANCY)
                start->CoreFlags |= QM_CORE_IOC_POST_CONFIG_MESSAGE;
            start->State = kStartCommitted;
            if (QM_CheckConfigWriteLock(start) != 1) {
                start->State = kStartLocked;
                QM_GetConfigWriteLock(start, 1);
                return;
            }
            QM_UpdateConfig(start);
            return;
        case kStartLocked:
            start->State = kStartCommitted;
            QM_UpdateConfig(start);
            return;
        case kStartCommitted:
            start->CoreFlags &= ~QM_CORE_IOC_POST_CONFIG_MESSAGE;
            if (QM_CheckIocConfigWriteLock(start) == 1 && QM_ParentOf(start) != nullptr &&
                Core(QM_ParentOf(start))->LockToken != start->LockToken)
                QM_ReleaseConfigWriteLock(start, __LINE__);
            StartWithTask(start);
            return;
        case kStartTaskEnded:
            start->State = kStartFollowLocked;
            QM_GetConfigWriteLock(start, 1);
            return;
        case kStartFollowLocked: {
            // The follow-up task of the array, started on a fresh requester of its own.
            uint32_t follow = 0;
            if (a != nullptr && !a->pTaskShutdownIoc) {
                const uint32_t slot = SlotOf(start);
                if ((a->Attribute & QM_CORE_LOGICAL_ATTRIBUTE_CHECK_BITMAP_REDUNDANCY_PENDING) &&
                    QM_TransformCheck(slot, 0) == QM_STS_SUCCESS && !a->IsArrayCritical())
                    follow = kManageBitmapCheck;
                else if (!a->TransformLogicalDevice && a->IsArrayRedundant() && a->IsArrayCritical() && HasSpare(a) &&
                         QM_TransformCheck(slot, 0) == QM_STS_SUCCESS)
                    follow = kManageAssignSpare;
            }
            if (follow != 0) {
                auto* payload = static_cast<uint32_t*>(QM_InternalMalloc(QM_MANAGE_PAYLOAD_BYTES));
                QM_CoreIoc* r = QM_FreeIocCount > 0 ? QM_GetIocNonBlocking(nullptr) : nullptr;
                if (payload != nullptr && r != nullptr) {
                    std::memset(payload, 0, QM_MANAGE_PAYLOAD_BYTES);
                    payload[0] = follow;
                    a->Flags |= QM_CORE_TRANSFORM_READY;
                    r->LogicalDevHandle = start->LogicalDevHandle;
                    r->DevHandle = start->LogicalDevHandle;
                    r->TaskRequestCode = QM_TASK_REQUEST_MANAGE;
                    r->pCommandData = payload;
                    r->CoreFlags = 0;
                    // The requester of a follow-up frees itself and its payload when answered.
                    r->pCallback = [](QM_Ioc* y) {
                        QM_CoreIoc* b = Core(y);
                        QM_InternalFree(b->pCommandData.get());
                        b->pCommandData = nullptr;
                        QM_FreeIoc(b);
                    };
                    QM_SetupTransform(r);
                } else {
                    if (payload != nullptr) QM_InternalFree(payload);
                    if (r != nullptr) QM_FreeIoc(r);
                }
            }
            QM_ReleaseConfigWriteLock(start, __LINE__);
            if (a != nullptr && a->pTaskShutdownIoc) {
                const bool keep = follow == 0 && (a->Flags & (QM_CORE_TRANSFORM_SHUTDOWN_KEEP_TASKLOG | QM_CORE_TRANSFORM_PAUSE));
                if (!keep) QM_ClearTaskLog(SlotOf(start), 1);
                QM_CoreIoc* waiters = a->pTaskShutdownIoc;
                a->pTaskShutdownIoc = nullptr;
                QM_ScheduleCallbackShutdownIoc(waiters);
            }
            if (a != nullptr) a->Flags &= ~(QM_CORE_TRANSFORM_PAUSE | QM_CORE_TRANSFORM_SHUTDOWN_KEEP_TASKLOG);
            const uint32_t status = start->ReturnStatus;
            AnswerRequester(start, status);
            FreeStart(start);
            return;
        }
        default:
            return;
    }
}

// Start of the region loop: the task information, the started message, the task block.
void StartWithTask(QM_CoreIoc* start) {
    const uint32_t slot = SlotOf(start);
    QM_CoreLogicalDevice* a = QM_SlotArray(slot);
    const uint32_t status = QM_InitTransformInfo(a);
    if (status != QM_STS_SUCCESS) {
        QM_CorePrintf("QM_TransformLogicalDevice: logical device %d started FAILED, ", slot);
        EndSetup(start, status);
        return;
    }
    QM_CoreLogicalDevice* t = a->TransformLogicalDevice;
    a->ActiveTransformState = QM_TRANSFORM_STARTED;
    if (t != nullptr) t->ActiveTransformState = QM_TRANSFORM_STARTED;
    if (a->TransformType == QM_TRANSFORM_RESTORE_SEGMENTS) QM_UpdateCommitDriveErrors(start);
    QM_CorePrintf("QM_TransformLogicalDevice: logical device %d started, ", slot);
    QM_CorePrintf("type =");
    QM_CorePrintf(InfoOf(a->TransformType).word);
    if (a->TransformType == QM_TRANSFORM_COPY_SEGMENTS && (a->CopyFlags & 1))
        QM_CorePrintf("QM_TransformLogicalDevice: remove copy link when completed\n");
    Post(InfoOf(a->TransformType).started, slot);
    if (!Synchronous(start)) {
        // The requester is answered now; the task runs on its own.
        AnswerRequester(start, QM_STS_SUCCESS);
    }
    start->State = kStartTaskGranted;
    start->pCallback = [](QM_Ioc* y) { QM_TransformLogicalDevice(Core(y)); };
    QM_GetIocBlocking(start, &start->pGetReturnedIoc, 1);
}

void WriteStartLogs(QM_Ioc* x) {
    QM_CoreIoc* start = Core(x);
    QM_SetTaskLog(start);
    start->State = kStartLogged;
    start->pCallback = StartStep;
    QM_TransformDiskLogNextRegion(start);
}

}  // namespace

// ---- entries -----------------------------------------------------------------------------------------------

// Weak: the replay tests record task starts in its place.
__attribute__((weak)) void QM_SetupTransform(QM_CoreIoc* block) {
    QM_SaveCallerState(block);
    block->pCallback = SetupGranted;
    QM_GetIocBlocking(block, &block->pGetReturnedIoc, 1);
}

void QM_StartTransform(QM_CoreIoc* start) {
    QM_CoreLogicalDevice* a = QM_SlotArray(SlotOf(start));
    if (a == nullptr || a->TransformType == 0) {
        EndSetup(start, QM_STS_NOT_SUPPORT);
        return;
    }
    if (!(a->Flags & QM_CORE_TRANSFORM_STARTED)) {
        a->Flags |= QM_CORE_TRANSFORM_READY;
        // A new task: the end state of the one before must not reach the configuration this
        // start commits, or a restart after a power loss takes the new task for the old one (a
        // rebuild taken as completed, its half-built spare kept as good).
        a->TransformState = QM_TRANSFORM_NOT_INITIALIZE;
    }
    if (!a->pTaskLog || QM_IsTaskLogFree(a->pTaskLog.get()) == 1) a->pTaskLog = QM_GetTaskLog();
    if (a->Flags & QM_CORE_TRANSFORM_READY) {
        start->pCallback = WriteStartLogs;
        QM_GetDataMemoryBlocking(start, &start->AddrList, 1, 0, nullptr);
        return;
    }
    StartWithTask(start);
}

// Shown and set through the variable table only: the priority delay keeps its own fixed steps.
uint32_t QM_TaskDelayConstant;

uint32_t QM_GenDelay(uint32_t priority) {
    if (priority < 10 || priority > 100) return 1;
    if (priority >= 90) return 160;
    if (priority < 20) return 10;
    return (priority / 10 - 1) * 20;
}

uint32_t QM_GetTransformType(QM_CoreIoc* block) {
    const QM_CoreLogicalDevice* a = QM_SlotArray(SlotOf(block));
    return a != nullptr ? a->TransformType : 0;
}

// ---- the region loop -------------------------------------------------------------------------------------------

namespace {

void RegionDriver(QM_CoreIoc* task, QM_CoreLogicalDevice* a) {
    switch (a->TransformType) {
        case QM_TRANSFORM_CREATE_ZERO:
            QM_ZeroLogicalDeviceNextRegion(task);
            return;
        case QM_TRANSFORM_CREATE_REDUNDANCY:
            if (a->DeviceType == QM_RAID50 && a->SecondCount >= 3)
                QM_ScrubRaid50NextRegion(task);
            else
                QM_CreateRaid10NextRegion(task);
            return;
        case QM_TRANSFORM_CHECK_REDUNDANCY:
        case QM_TRANSFORM_CHECK_BITMAP_REDUNDANCY:
            if (a->DeviceType == QM_RAID50 && a->SecondCount >= 3)
                QM_ScrubRaid50NextRegion(task);
            else
                QM_ScrubRaid10NextRegion(task);
            return;
        default:
            QM_MoveDataNextRegion(task);
            return;
    }
}

// Whether the chosen region needs no data movement.
bool RegionNoMove(const QM_CoreLogicalDevice* a, const QM_CoreLogicalDevice* t, const QM_TransformStruct* s) {
    if (t == nullptr) return false;
    if (t->TransformFlags & (QM_CORE_TRANSFORM_ELEMENT_DATA_IDENTICAL | QM_CORE_TRANSFORM_ELEMENT_DST_IDENTICAL))
        return true;
    if (t->TransformFlags & QM_CORE_TRANSFORM_ELEMENT_SRC_IDENTICAL) {
        if (a->DeviceType != t->DeviceType || a->Devices != t->Devices)
            return a->IsSimpleMirror() && t->DeviceType == QM_VOLUME;
        if (a->DeviceType == QM_VOLUME || t->IsSimpleStripe()) return true;
        return a->State == QM_LOGICAL_STATE_NORMAL && s->RegionSectorStart + s->RegionSectorCount < a->Capacity;
    }
    return (t->IsSimpleStripe() || t->DeviceType == QM_VOLUME) && s->RegionSectorStart > a->Capacity;
}

// The block's own region stretch (for the write-back and the bitmap).
void PointAtProtectRegion(QM_CoreIoc* task, const QM_TransformStruct* s) {
    task->LogicalSector = s->ProtectRegionStart;
    task->SectorStart = s->ProtectRegionStart;
    task->SectorCount = s->ProtectRegionSectorCount;
}

void GoEnd(QM_CoreIoc* task) {
    task->State = kEndLock;
    Loop(task);
}

// A drain ended by its time-out: the region fails before anything moves.
// The write-back of the protect region's cached lines, before the region moves.
void FlushRegionCache(QM_CoreIoc* task, const QM_CoreLogicalDevice* a, QM_TransformStruct* s) {
    task->DevHandle = a->ID.DeviceHandle;
    PointAtProtectRegion(task, s);
    task->State = kLoopCacheFlushed;
    QM_CacheFlushNextRegion(task);
}

bool DrainTimedOut(QM_CoreIoc* task, QM_CoreLogicalDevice* a, const char* where) {
    if (!(a->Flags & QM_CORE_LOGICAL_DRAIN_SHUTDOWN_TIMEOUT)) return false;
    a->Flags &= ~QM_CORE_LOGICAL_DRAIN_SHUTDOWN_TIMEOUT;
    const QM_TransformStruct* s = a->pTransformStruct.get();
    const uint64_t ls = s != nullptr ? s->ProtectRegionStart : 0;
    const uint64_t ss = s != nullptr ? s->SectorStart : 0;
    QM_CorePrintf("QM_TransformLogicalDevice: %s timeout, logical sector start %Lx, sector start %Lx, sector count %d\n",
                  where, ls, ss, s != nullptr ? s->ProtectRegionSectorCount : 0);
    task->ReturnStatus = QM_STS_DEVICE_IS_BUSY;
    return true;
}

// Step 11: the health of the arrays after a region.  True when the task goes on.
bool AfterRegion(QM_CoreIoc* task, QM_CoreLogicalDevice* a) {
    const uint32_t slot = SlotOf(task);
    const uint32_t health = QM_CheckTaskStatus(a);
    const bool failed = task->ReturnStatus != QM_STS_SUCCESS;
    uint32_t state = 0;
    if (health == QM_TASK_STATUS_REMOVE) {
        QM_CorePrintf("QM_TransformLogicalDevice: Logical device %d - remove task\n", slot);
        state = QM_TRANSFORM_REMOVED;
    } else if (health == QM_TASK_STATUS_STOP) {
        QM_CorePrintf("QM_TransformLogicalDevice: Logical device %d - stop task\n", slot);
        state = QM_TRANSFORM_STOPPED;
    } else if (failed) {
        switch (a->TransformType) {
            case QM_TRANSFORM_CREATE_REDUNDANCY:
            case QM_TRANSFORM_CREATE_ZERO:
                QM_CorePrintf("QM_TransformLogicalDevice: Logical device %d - stop create task\n", slot);
                state = QM_TRANSFORM_STOPPED;
                break;
            case QM_TRANSFORM_COPY_SEGMENTS:
                QM_CorePrintf("QM_TransformLogicalDevice: Logical device %d - stop copy task\n", slot);
                state = QM_TRANSFORM_STOPPED;
                break;
            case QM_TRANSFORM_RESTORE_SEGMENTS:
                QM_CorePrintf("QM_TransformLogicalDevice: Logical device %d - stop restore task\n", slot);
                state = QM_TRANSFORM_STOPPED;
                break;
            case QM_TRANSFORM_CHECK_REDUNDANCY:
            case QM_TRANSFORM_CHECK_BITMAP_REDUNDANCY:
                QM_CorePrintf("QM_TransformLogicalDevice: Logical device %d - remove check task\n", slot);
                state = QM_TRANSFORM_REMOVED;
                break;
            default:
                QM_CorePrintf("QM_TransformLogicalDevice: Logical device %d - stop transform task\n", slot);
                state = QM_TRANSFORM_STOPPED;
                break;
        }
    }
    if (state == 0) return true;
    a->TransformState = state;
    // The failed message is posted here only; the finish does not post it again.
    Post(InfoOf(a->TransformType).failed, slot);
    task->ReturnStatus = QM_STS_FAILURE;
    task->CoreFlags |= QM_CORE_IOC_FAILURE_TOLD;  // the failure is already told
    return false;
}

constexpr uint32_t kFailureTold = QM_CORE_IOC_FAILURE_TOLD;

// Bitmap clearing of a finished region; false when nothing is to be written now.
bool ClearRegionBits(QM_CoreIoc* task, QM_CoreLogicalDevice* a, QM_TransformStruct* s) {
    QM_CoreLogicalDevice* d = a->TransformType == QM_TRANSFORM_COPY_SEGMENTS ? a->CopyLogicalDevice.get()
                                                                              : a->TransformLogicalDevice.get();
    if (d == nullptr || !d->pBitMap) return false;
    if (a->TransformType != QM_TRANSFORM_CHECK_BITMAP_REDUNDANCY &&
        (d->Attribute & QM_CORE_LOGICAL_ATTRIBUTE_CHECK_BITMAP_REDUNDANCY_PENDING))
        return false;
    uint64_t start = s->ProtectRegionStart;
    uint64_t count = s->ProtectRegionSectorCount;
    if (d->BitMapSectorCoverRange > count) {
        if (s->BitmapUpdateCount == 0) s->BitmapUpdateStart = start;
        s->BitmapUpdateCount += count;
        if (s->BitmapUpdateCount < d->BitMapSectorCoverRange) return false;
        start = s->BitmapUpdateStart;
        count = s->BitmapUpdateCount;
        s->BitmapUpdateStart = 0;
        s->BitmapUpdateCount = 0;
    }
    task->pLogicalDevice = d;
    task->CoreFlags |= QM_CORE_IOC_BITMAP_CLEAR;
    task->LogicalSector = start;
    task->SectorStart = start;
    if (count > 0x7FFFFFFFull) {
        task->CoreFlags |= QM_CORE_IOC_BITMAP_LARGE_COUNT;
        task->SectorCount = static_cast<uint32_t>(count >> 31);
    } else {
        task->SectorCount = static_cast<uint32_t>(count);
    }
    task->SavedLogicalSector = task->LogicalSector;
    task->SavedSectorCount = task->SectorCount;
    return true;
}

void FlushMembers(QM_CoreIoc* task, uint32_t next) {
    task->State = next;
    task->pCallback = Loop;
    QM_FlushCacheLogicalPhysicalDevice(task);
}

// Step 21: drivers, structure, lock, held requests, buffer; the start block resumes.
void Finish(QM_CoreIoc* task) {
    const uint32_t slot = SlotOf(task);
    QM_ConfigUpdateDriver(slot);
    QM_CoreLogicalDevice* a = QM_SlotArray(slot);
    if (a != nullptr) QM_FreeLogicalTransformStruct(a, 1);
    if (QM_CheckIocConfigWriteLock(task) == 1) QM_ReleaseConfigWriteLock(task, __LINE__);
    QM_ReleaseDrainQueue(slot);
    const uint32_t status = task->ReturnStatus;
    const bool told = (task->CoreFlags & kFailureTold) != 0;
    QM_CoreIoc* start = QM_ParentOf(task);
    if (task->AddrList.PoolId == QM_ADDR_LIST_POOL_DATA) QM_FreeDataMemory(&task->AddrList);
    std::memset(&task->AddrList, 0, sizeof(task->AddrList));
    QM_FreeIoc(task);
    if (a != nullptr) {
        if (status == QM_STS_SUCCESS) {
            if (a->TransformState == QM_TRANSFORM_COMPLETED) {
                QM_CorePrintf("QM_TransformLogicalDevice: completed\n");
                Post(InfoOf(a->LastOperation).completed, slot);
            } else if (a->TransformState == QM_TRANSFORM_PAUSED) {
                QM_CorePrintf("QM_TransformLogicalDevice: Logical Device %d task paused\n", slot);
            } else if (a->TransformState != QM_TRANSFORM_REMOVED) {
                QM_CorePrintf("QM_TransformLogicalDevice: Logical Device %d not completed\n", slot);
                a->TransformState = QM_TRANSFORM_NOT_COMPLETED;
            }
        } else if (a->TransformState != QM_TRANSFORM_REMOVED) {
            QM_CorePrintf("QM_TransformLogicalDevice: failed\n");
            a->TransformState = QM_TRANSFORM_FAILED;
            if (!told) Post(InfoOf(a->LastOperation).failed, slot);
        }
        a->ActiveTransformState = 0;
        if (QM_CoreLogicalDevice* t = a->TransformLogicalDevice) t->ActiveTransformState = 0;
        // A copy's destination took the task's start: it takes its end too, or it would count
        // as still copying (a stop would leave its bitmap marked, and the next start-up would
        // write its marked regions again).
        if (QM_CoreLogicalDevice* d = a->TransformType == QM_TRANSFORM_COPY_SEGMENTS ? a->CopyLogicalDevice.get() : nullptr;
            d != nullptr && d->TransformState == QM_TRANSFORM_STARTED)
            d->TransformState = a->TransformState;
    }
    start->ReturnStatus = status;
    start->State = kStartTaskEnded;
    start->pCallback = StartStep;
    QM_ScheduleCallback(start);
}

// The disk a finished transformation of a legacy array leaves behind: its data now lives in the
// new array, so it becomes a member disk before the commit, or the next start-up would find
// the old legacy array on it again.
const QM_CorePhysicalDevice* LegacyDiskLeft(const QM_CoreLogicalDevice* a) {
    if (a->TransformType != QM_TRANSFORM_NORMAL || a->DeviceType != QM_LEGACY_DEVICE) return nullptr;
    const QM_CorePhysicalDevice* disk = QM_FindPhysicalDevice(a->Element(0, 0)->ID.DeviceID);
    return disk != nullptr && disk->DeviceType == QM_DEV_LEGACY ? disk : nullptr;
}

bool Kept(uint32_t state) {
    return state == QM_TRANSFORM_PAUSED || state == QM_TRANSFORM_SHUTDOWN || state == QM_TRANSFORM_STOPPED;
}

// The state a stop, pause or remove request gives the task at a region boundary; 0 for none.
uint32_t RequestedStop(const QM_CoreLogicalDevice* a) {
    if (a->Flags & QM_CORE_TRANSFORM_SHUTDOWN) return QM_TRANSFORM_SHUTDOWN;
    if (a->Flags & QM_CORE_TRANSFORM_PAUSE) return QM_TRANSFORM_PAUSED;
    if (!(a->Flags & QM_CORE_TRANSFORM_REMOVE)) return 0;
    if (a->TransformType == QM_TRANSFORM_NORMAL && a->TransformLogicalDevice) {
        const uint32_t c = QM_CompareLogicalDevice(a, a->TransformLogicalDevice.get());
        if (c != QM_LD_COMPARE_IDENTICAL && c != QM_LD_COMPARE_ELEMENT_HANDLE_DIFFERS) return QM_TRANSFORM_PAUSED;
    }
    return QM_TRANSFORM_REMOVED;
}

// A task whose regions move data into the target's layout: where it stops, the sectors on each
// side of its place belong to one layout, and host writes go there.  A rebuild in the array's
// own geometry writes every row where the old layout has it, so its region may be worked again.
bool MovesLayout(const QM_CoreLogicalDevice* a) {
    const QM_CoreLogicalDevice* t = a->TransformLogicalDevice.get();
    if (t == nullptr || !(a->TransformFlags & (QM_CORE_TRANSFORM_FROM_BEGINNING | QM_CORE_TRANSFORM_FROM_END))) return false;
    if (a->TransformType == QM_TRANSFORM_NORMAL) return true;
    return a->TransformType == QM_TRANSFORM_RESTORE_SEGMENTS &&
           (t->DeviceType != a->DeviceType || t->FirstCount != a->FirstCount || t->SecondCount != a->SecondCount);
}

// A layout-moving task that stops keeps a record of the place it stands at before the layouts
// take host writes there: the record logged before the last region names what that region
// started from, which the region's own move may have overwritten, and a restart would move it
// again over the host's writes.  The region's requests stay held until the record is down.
void StopAtRecordedPlace(QM_CoreIoc* task) {
    task->State = kStopChoose;
    QM_GetConfigWriteLock(task, 1);
}

// The record of the place did not go down: the task stops, the array showing the place its log
// memory holds, where each side's data is (its region may be moved, or cut short).  A resume
// goes on from there; a start after a power loss may find the record before it on the members.
void StopUnrecorded(QM_CoreIoc* task, QM_CoreLogicalDevice* a) {
    QM_CorePrintf(QM_KERN_WARNING
                  "QM_TransformLogicalDevice: Logical device %d - place of the stopped task not recorded\n",
                  SlotOf(task));
    QM_TransformShowStopPlace(a);
    a->TransformState = QM_TRANSFORM_STOPPED;
    GoEnd(task);
}

void Loop(QM_Ioc* x) {
    QM_CoreIoc* task = Core(x);
    const uint32_t slot = SlotOf(task);
    QM_CoreLogicalDevice* a = TaskArray(task);
    QM_TransformStruct* s = a != nullptr ? a->pTransformStruct.get() : nullptr;
    task->pCallback = Loop;
    if ((a == nullptr || s == nullptr) && (task->State < kEndLock || task->State > kEndFinalCommit)) {
        task->ReturnStatus = QM_STS_FAILURE;
        task->State = kEndLock;
    }
    switch (task->State) {
        case kLoopLock:
            task->State = kLoopChoose;
            QM_GetConfigWriteLock(task, 1);
            return;
        case kLoopChoose: {
            QM_TransformUpdateNextRegion(task);
            QM_CoreLogicalDevice* t = a->TransformLogicalDevice;
            if (a->TransformType == QM_TRANSFORM_CHECK_BITMAP_REDUNDANCY && t != nullptr && t->pBitMap) {
                // Clean regions count as done without work.
                for (;;) {
                    if ((a->Flags == QM_CORE_TRANSFORM_COMPLETED) && a->TransformProtectSize == 0) {
                        QM_ReleaseConfigWriteLock(task, __LINE__);
                        a->TransformState = QM_TRANSFORM_COMPLETED;
                        GoEnd(task);
                        return;
                    }
                    task->pLogicalDevice = t;
                    task->LogicalSector = s->RegionSectorStart;
                    task->SectorStart = s->RegionSectorStart;
                    task->SectorCount = s->RegionSectorCount;
                    if (QM_IsAnyBitInBitmapSet(task) != 0) break;
                    s->ProtectRegionStart = s->RegionSectorStart;
                    s->ProtectRegionSectorCount = s->RegionSectorCount;
                    a->TransformProtectStart = s->ProtectRegionStart;
                    a->TransformProtectSize = s->ProtectRegionSectorCount;
                    s->SectorStart = s->RegionSectorStart + s->RegionSectorCount;
                    QM_TransformUpdateNextRegion(task);
                }
            }
            if (RegionNoMove(a, t, s)) {
                task->CoreFlags |= QM_CORE_IOC_REGION_NO_MOVE;
            } else {
                task->CoreFlags &= ~QM_CORE_IOC_REGION_NO_MOVE;
            }
            QM_SetTaskLog(task);
            task->State = kLoopLogged;
            task->ReturnStatus = QM_STS_SUCCESS;
            QM_TransformDiskLogNextRegion(task);
            return;
        }
        case kLoopLogged:
            if (task->ReturnStatus != QM_STS_SUCCESS) {
                // The region may not move without its record on disk.
                a->TransformState = QM_TRANSFORM_STOPPED;
                QM_ReleaseConfigWriteLock(task, __LINE__);
                GoEnd(task);
                return;
            }
            FlushMembers(task, kLoopLogFlushed);
            return;
        case kLoopLogFlushed:
            if (task->ReturnStatus != QM_STS_SUCCESS) {
                a->TransformState = QM_TRANSFORM_STOPPED;
                QM_ReleaseConfigWriteLock(task, __LINE__);
                GoEnd(task);
                return;
            }
            if (s->RegionValid == 1) QM_FlushLogicalCurrentRegion(task);
            if (s->RegionValid != 1 && s->Restarted == 0) {
                s->DelayState = 0;
                task->State = kLoopDrained;
                Loop(task);
                return;
            }
            s->Restarted = 0;
            s->DelayState = 1;
            s->ProtectRegionStart = s->RegionSectorStart;
            s->ProtectRegionSectorCount = s->RegionSectorCount;
            a->TransformProtectStart = s->ProtectRegionStart;
            a->TransformProtectSize = s->ProtectRegionSectorCount;
            s->RegionValid = 0;
            task->State = kLoopDrained;
            QM_DrainLogicalNextRegion(task);
            return;
        case kLoopDrained:
            if (DrainTimedOut(task, a, "QM_DrainLogicalNextRegion")) {
                a->TransformState = QM_TRANSFORM_STOPPED;
                QM_ReleaseConfigWriteLock(task, __LINE__);
                GoEnd(task);
                return;
            }
            QM_ReleaseConfigWriteLock(task, __LINE__);
            if (QM_TransformCompleted(task) == 1) {
                if (const QM_CorePhysicalDevice* disk = LegacyDiskLeft(a); disk != nullptr) {
                    task->DevHandle = disk->DeviceID.DeviceHandle;
                    task->State = kLoopLegacyDiskJoined;
                    QM_MakeMemberDisk(task);
                    return;
                }
                a->TransformState = QM_TRANSFORM_COMPLETED;
                GoEnd(task);
                return;
            }
            FlushRegionCache(task, a, s);
            return;
        case kLoopRedrained:
            if (DrainTimedOut(task, a, "QM_DrainLogicalNextRegion")) {
                a->TransformState = QM_TRANSFORM_STOPPED;
                GoEnd(task);
                return;
            }
            FlushRegionCache(task, a, s);
            return;
        case kLoopCacheFlushed:
            task->ReturnStatus = QM_STS_SUCCESS;
            if ((task->CoreFlags & QM_CORE_IOC_REGION_NO_MOVE) && a->TransformLogicalDevice &&
                (a->TransformLogicalDevice->TransformFlags & QM_CORE_TRANSFORM_IDENTICAL_MASK)) {
                s->SectorStart = s->ProtectRegionStart + s->ProtectRegionSectorCount;
                task->State = kLoopWorked;
                Loop(task);
                return;
            }
            if (a->TransformFlags & QM_CORE_TRANSFORM_INSTANTLY) {
                task->CoreFlags |= QM_CORE_IOC_REGION_NO_MOVE;
                s->SectorStart = a->Capacity;
                task->State = kLoopWorked;
                Loop(task);
                return;
            }
            task->State = kLoopDelayed;
            if (s->DelayState == 1 && QM_StopDelay == 0) {
                s->DelayState = 2;
                QM_Delay(task, QM_GenDelay(a->TaskPriority));
                return;
            }
            Loop(task);
            return;
        case kLoopDelayed:
            if (a->Flags & QM_CORE_TRANSFORM_IN_DELAY_SKIP_SHUTDOWN) {
                // The stop answered this task at once: it may not write until the core runs
                // again, since the stop's last write-back and disk flush may be behind it.
                if (QM_StopDelay != 0 || QM_RestartFinished == 0) {
                    QM_CorePrintf("QM_TransformLogicalDevice: Logical Device %d - restart not complete yet, continue delay\n",
                                  slot);
                    s->DelayState = 2;
                    QM_DelayWhileStopped(task, 1000);
                    return;
                }
                QM_CorePrintf("QM_TransformLogicalDevice: Logical Device %d - continue transform\n", slot);
                a->Flags &= ~QM_CORE_TRANSFORM_IN_DELAY_SKIP_SHUTDOWN;
                // The stop bound the array's plain driver again and the restart replayed what
                // the region held: the region is drained (and its lines written back) once more
                // before it moves, so no host request reaches it while it does.
                task->State = kLoopRedrained;
                QM_DrainLogicalNextRegion(task);
                return;
            }
            s->DelayState = 3;
            a->Flags |= QM_CORE_TRANSFORM_MOVE_DATA_START;
            task->State = kLoopWorked;
            task->ReturnStatus = QM_STS_SUCCESS;
            RegionDriver(task, a);
            return;
        case kLoopWorked:
            a->Flags &= ~QM_CORE_TRANSFORM_MOVE_DATA_START;
            if (task->CoreFlags & QM_CORE_IOC_REGION_NO_MOVE) s->ProtectRegionSectorCompleted = s->ProtectRegionSectorCount;
            if (a->TransformState == QM_TRANSFORM_SHUTDOWN) {
                // The region's writes reach the media before the record of the place.
                if (task->ReturnStatus == QM_STS_SUCCESS && MovesLayout(a)) {
                    FlushMembers(task, kStopLock);
                    return;
                }
                GoEnd(task);
                return;
            }
            if (!AfterRegion(task, a)) {
                GoEnd(task);
                return;
            }
            if (ClearRegionBits(task, a, s)) {
                task->State = kLoopBitmapCleared;
                QM_SetLogicalBitmap(task);
                return;
            }
            task->State = kLoopBitmapCleared;
            Loop(task);
            return;
        case kLoopBitmapCleared:
            task->CoreFlags &= ~(QM_CORE_IOC_BITMAP_CLEAR | QM_CORE_IOC_BITMAP_LARGE_COUNT);
            task->pLogicalDevice = nullptr;
            task->ReturnStatus = QM_STS_SUCCESS;
            // The region's writes reach the media before a later record says they were done.
            FlushMembers(task, kLoopWritesFlushed);
            return;
        case kLoopLegacyDiskJoined:
            // The data lives in the new array whatever the disk's write gave; a disk left
            // legacy only shows its old contents again as a legacy array.
            task->ReturnStatus = QM_STS_SUCCESS;
            a->TransformState = QM_TRANSFORM_COMPLETED;
            GoEnd(task);
            return;
        case kLoopWritesFlushed: {
            task->ReturnStatus = QM_STS_SUCCESS;
            uint32_t state = RequestedStop(a);
            if (state == 0 && QM_TransformCompleted(task) == 1) state = QM_TRANSFORM_COMPLETED;
            if ((state == QM_TRANSFORM_PAUSED || state == QM_TRANSFORM_SHUTDOWN) && MovesLayout(a)) {
                StopAtRecordedPlace(task);
                return;
            }
            if (state == 0) {
                task->State = kLoopLock;
                Loop(task);
                return;
            }
            a->TransformState = state;
            GoEnd(task);
            return;
        }
        // ---- a stop's record of the place ----
        case kStopLock:
            if (task->ReturnStatus != QM_STS_SUCCESS) {
                GoEnd(task);
                return;
            }
            StopAtRecordedPlace(task);
            return;
        case kStopChoose:
            // With nothing left to move the task ends as its walk does.
            task->State = QM_TransformUpdateStopRegion(task) == 1 ? kLoopLogged : kStopLogged;
            QM_SetTaskLog(task);
            task->ReturnStatus = QM_STS_SUCCESS;
            QM_TransformDiskLogNextRegion(task);
            return;
        case kStopLogged:
            if (task->ReturnStatus != QM_STS_SUCCESS) {
                StopUnrecorded(task, a);
                return;
            }
            FlushMembers(task, kStopLogFlushed);
            return;
        case kStopLogFlushed: {
            if (task->ReturnStatus != QM_STS_SUCCESS) {
                StopUnrecorded(task, a);
                return;
            }
            QM_TransformShowStopPlace(a);
            const uint32_t state = RequestedStop(a);
            a->TransformState = state != 0 ? state : QM_TRANSFORM_PAUSED;
            GoEnd(task);
            return;
        }
        // ---- the end ----
        case kEndLock:
            task->DevHandle = QM_Handle{static_cast<uint16_t>(slot), 0, 0};
            task->State = kEndCommitted;
            if (a != nullptr && a->TransformState == QM_TRANSFORM_COMPLETED) {
                task->State = kEndLock + 100;  // commit once locked
            }
            if (QM_CheckIocConfigWriteLock(task) == 1) {
                Loop(task);
                return;
            }
            QM_GetConfigWriteLock(task, 1);
            return;
        case kEndLock + 100:
            task->State = kEndCommitted;
            QM_UpdateConfig(task);
            return;
        case kEndCommitted: {
            if (a == nullptr || s == nullptr) {
                Finish(task);
                return;
            }
            const uint32_t state = a->TransformState;
            if (Kept(state) || state == QM_TRANSFORM_REMOVED) {
                s->ProtectRegionSectorCount = 0;
                a->TransformProtectSize = 0;
                QM_FlushLogicalCurrentRegion(task);
                if (Kept(state)) {
                    Finish(task);
                    return;
                }
            }
            // The whole array drained before its record goes, so a time-out keeps the record.
            s->ProtectRegionStart = 0;
            s->ProtectRegionSectorCount = kWholeCount;
            task->State = kEndDrained;
            QM_DrainFlushLogicalNextDeviceRegion(task);
            return;
        }
        case kEndDrained:
            if (DrainTimedOut(task, a, "QM_DrainFlushLogicalNextDeviceRegion")) {
                a->TransformState = QM_TRANSFORM_STOPPED;
                s->ProtectRegionSectorCount = 0;
                a->TransformProtectSize = 0;
                QM_FlushLogicalCurrentRegion(task);
                Finish(task);
                return;
            }
            task->DevHandle = QM_Handle{static_cast<uint16_t>(slot), 0, 0};
            task->LogicalSector = 0;
            task->SectorStart = 0;
            task->SectorCount = kWholeCount;
            task->State = kEndCacheFlushed;
            QM_CacheFlushNextRegion(task);
            return;
        case kEndCacheFlushed:
            QM_ClearTaskLog(slot, 0);
            task->CoreFlags |= QM_CORE_IOC_CLEAR_TASK_LOG;
            task->State = kEndLogCleared;
            task->ReturnStatus = QM_STS_SUCCESS;
            QM_TransformDiskLogNextRegion(task);
            return;
        case kEndLogCleared:
            task->CoreFlags &= ~QM_CORE_IOC_CLEAR_TASK_LOG;
            task->ReturnStatus = QM_STS_SUCCESS;
            if (a->TransformType == QM_TRANSFORM_NORMAL || IsCreate(a->TransformType))
                task->CoreFlags |= QM_CORE_IOC_POST_CONFIG_MESSAGE;
            task->State = kEndCompleted;
            if (a->TransformType == QM_TRANSFORM_COPY_SEGMENTS) {
                // A copy that keeps its link stays linked: host writes go on reaching both arrays.
                if (a->TransformState != QM_TRANSFORM_REMOVED && !(a->CopyFlags & QM_COPY_REMOVE_LINK_ON_COMPLETED)) {
                    a->TransformState = QM_TRANSFORM_COMPLETED;
                    if (QM_CoreLogicalDevice* d = a->CopyLogicalDevice;
                        d != nullptr && d->LastOperation == QM_TRANSFORM_COPY_SEGMENTS) {
                        d->TransformState = QM_TRANSFORM_COMPLETED;
                        d->Attribute &= ~QM_CORE_LOGICAL_ATTRIBUTE_CREATED_INSTANTLY;
                    }
                    Finish(task);
                    return;
                }
                QM_CopyUpdateDriver(task);
            } else if (a->TransformState == QM_TRANSFORM_REMOVED)
                QM_RemoveTransformUpdateDriver(task);
            else
                QM_TransformUpdateDriver(task);
            return;
        case kEndCompleted:
            task->State = kEndFinalCommit;
            QM_UpdateConfig(task);
            return;
        case kEndFinalCommit:
            task->CoreFlags &= ~QM_CORE_IOC_POST_CONFIG_MESSAGE;
            // The task's own status stays the final one (a commit after a failed region).
            if (task->CoreFlags & kFailureTold) task->ReturnStatus = QM_STS_FAILURE;
            Finish(task);
            return;
        default:
            return;
    }
}

void TaskBufferGranted(QM_Ioc* x) {
    QM_CoreIoc* task = Core(x);
    task->State = kLoopLock;
    task->pCallback = Loop;
    task->ReturnStatus = QM_STS_SUCCESS;
    Loop(task);
}

}  // namespace

// Entered with the start block when its task block is granted.
void QM_TransformLogicalDevice(QM_CoreIoc* start) {
    QM_CoreIoc* task = start->pGetReturnedIoc;
    start->pGetReturnedIoc = nullptr;
    task->pParentIoc = start;
    task->LogicalDevHandle = start->LogicalDevHandle;
    task->DevHandle = start->LogicalDevHandle;
    task->CoreFlags = QM_COREFLAG_FREE_BUFFERS;
    task->LockToken = 0;
    task->pCommandData = nullptr;
    task->pLogicalDevice = nullptr;
    std::memset(&task->AddrList, 0, sizeof(task->AddrList));
    // A synchronous requester's lock goes now: the loop takes it region by region.
    if (Synchronous(start)) ReleaseChainLock(start);
    start->State = 0;
    task->pCallback = TaskBufferGranted;
    QM_GetDataMemoryBlocking(task, &task->AddrList, 1, 0, nullptr);
}
