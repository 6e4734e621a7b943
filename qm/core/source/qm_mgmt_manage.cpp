// The manage command: one array changed in one of fourteen ways (consistency checks, redundancy,
// spares, recovery, cache policy, preferred read element, task priority, attribute bits, the
// client's private data), with the admission checks it shares with the task engine.
#include <cstring>
#include <initializer_list>

#include "qm_arrayops.h"
#include "qm_cache.h"
#include "qm_configcommit.h"
#include "qm_configbuild.h"
#include "qm_configio.h"
#include "qm_heap.h"
#include "qm_hw_config.h"
#include "qm_init.h"
#include "qm_mgmt.h"
#include "qm_ondisk.h"
#include "qm_performio.h"
#include "qm_usermsg.h"

namespace {

// Carries out one manage command as a chain of callbacks. QM_ManageDevice turns the client's
// payload into a heap record and takes one child request, which waits for the configuration write
// lock, passes the checks in Locked and enters RunSubCommand. Changes that must not race with I/O
// run on a further child that drains the array, writes its cache back, alters one field and
// undrains. Commit stores the configuration before Finish; task starts, stopped checks and early
// refusals reach Finish directly. Finish gives back the lock, the record and the child, so a path
// that skips it would leave them held.
constexpr uint16_t kMessagePriority = 1030;  // "Array %1 task priority changed."
constexpr uint16_t kMessageCacheRead = 1034;
constexpr uint16_t kMessageCacheWrite = 1035;
constexpr uint16_t kMessageCacheNone = 1036;
constexpr uint16_t kMessageConfigChanged = 1037;
constexpr uint16_t kMessageCacheReadWrite = 1067;
constexpr uint32_t kManageRequest = 258;  // task request code of a manage command

uint32_t CoreState() { return QM_pInitStruct != nullptr ? QM_pInitStruct->CoreState : 0; }
// The manage block and its child share one record pointer from GotChild until Finish. The further
// child taken by Quiesced gets no record here, so its callbacks read the record through their
// parent.
QM_CoreManageLogicalDevice* RecordOf(const QM_CoreIoc* block) {
    return static_cast<QM_CoreManageLogicalDevice*>(block->pCommandData.get());
}
// Yields null for a slot without an array. The callbacks look the array up again after a wait
// instead of carrying a pointer across it.
QM_CoreLogicalDevice* ArrayOf(const QM_CoreIoc* block) { return QM_SlotArray(QM_BlockSlot(block)); }

bool IsCheck(uint32_t command) { return command == QM_CHECK_REDUNDANCY || command == QM_CHECK_BITMAP_REDUNDANCY; }
// Global spares belong to no single array, so Locked lets these two commands through even when the
// handle names none.
bool IsGlobal(uint32_t command) { return command == QM_ASSIGN_GLOBAL_SPARE || command == QM_DEASSIGN_GLOBAL_SPARE; }

// ---- sub-operations that quiesce the array: drain, write back, change, undrain ------------------

enum ChangeKind : uint32_t { kCache, kPrefer, kAttribute };

// The change itself, on the drained and written-back array; the operation's status.
template <uint32_t Kind>
uint32_t Apply(QM_CoreLogicalDevice* a, uint32_t flags) {
    // The policy word is replaced as a whole, not merged with the old one.
    if (Kind == kCache) {
        a->Cache = flags;
        return QM_STS_SUCCESS;
    }
    if (Kind == kPrefer) {
        // The bound is inclusive: with SecondCount 2 the values 0, 1 and 2 pass and 3 is refused.
        // A refusal leaves the old element in place, and the caller still undrains.
        if (flags > a->SecondCount) {
            QM_CorePrintf("QM_SetPreferElement: invalid element %d\n", flags);
            return QMTL_STS_INVALID_PARAMETER;
        }
        a->PreferReadElement = flags;
        return QM_STS_SUCCESS;
    }
    // Low half: bits to set; high half: bits to clear (set wins) and kept in the high half.
    a->Attribute = flags | (a->Attribute & ~(flags >> 16));
    // For example, flags 0x00020001 on an Attribute of 0x2 give 0x00020001: bit 1 is cleared, bit
    // 0 is set and the clear mask stays in the high half.
    return QM_STS_SUCCESS;
}

// Makes the change while requests are still held and the cache is written back. The undrain
// follows whether Apply accepted the value or not, because a refused value must not leave the
// array drained.
template <uint32_t Kind>
void QuiescedWritten(QM_Ioc* c) {
    auto* child = static_cast<QM_CoreIoc*>(c);
    QM_CoreIoc* block = QM_ParentOf(child);
    const uint32_t slot = QM_BlockSlot(block);
    QM_CoreLogicalDevice* a = QM_SlotArray(slot);
    const uint32_t status = a != nullptr ? Apply<Kind>(a, RecordOf(block)->Flags) : QM_STS_DEVICE_NOT_FOUND;
    QM_UndrainLogicalDevice(slot);
    // Cache and preferred-element changes skip this step; the cache message is posted later, in
    // CacheSet, where the old policy can be taken into account.
    if (Kind == kAttribute && status == QM_STS_SUCCESS) {
        QM_UpdateLogicalDeviceIdList();
        QM_AddUserMessageCC(CoreState(), kMessageConfigChanged);
    }
    QM_EndChildList(block, status);
}

// Second step of a quiesced change. When the drain failed there is nothing to undrain, so the
// operation ends here with the drain's status and the array unchanged.
template <uint32_t Kind>
void QuiescedDrained(QM_Ioc* c) {
    auto* child = static_cast<QM_CoreIoc*>(c);
    if (child->ReturnStatus != QM_STS_SUCCESS) {  // 40: the drain gave up and lifted itself
        QM_TakeShutdownTimeout(ArrayOf(child));
        QM_EndChildList(QM_ParentOf(child), child->ReturnStatus);
        return;
    }
    // The drain is over and the same child now serves as the flush request, so the array must stop
    // naming it as its drain request.
    ArrayOf(child)->pDrainIoc = nullptr;
    QM_PointWholeArray(child);
    child->pCallback = QuiescedWritten<Kind>;
    // The write-back comes before the change, so data cached under the old policy is on disk when
    // Apply alters the array.
    QM_CacheFlushNextRegion(child);
}

// The child needs the array's handle before the drain starts, because QuiescedDrained finds the
// array through the child and not through the parent.
template <uint32_t Kind>
void QuiescedGotChild(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    QM_CoreIoc* child = QM_ListChild(block, 0);
    child->LogicalDevHandle = block->LogicalDevHandle;
    child->DevHandle = block->LogicalDevHandle;
    child->pCallback = QuiescedDrained<Kind>;
    QM_DrainLogicalDevice(child);
}

// Entry of the three quiesced changes. The caller's state is saved first, since taking the child
// puts another callback on the block. The refusals come before a child is taken or the array
// drained, so they have nothing to undo.
template <uint32_t Kind>
void Quiesced(QM_CoreIoc* block) {
    QM_SaveCallerState(block);
    const QM_CoreLogicalDevice* a = ArrayOf(block);
    if (a == nullptr) {
        QM_ResumeWithStatus(block, QM_STS_DEVICE_NOT_FOUND);
        return;
    }
    // A recorded task type is enough to refuse, even when the task is not running at the moment.
    if (a->TransformType != 0) {
        QM_ResumeWithStatus(block, QM_STS_DEVICE_IS_BUSY);
        return;
    }
    // Only the bits a client owns may be named; the others steer the I/O path.
    if (Kind == kAttribute && (RecordOf(block)->Flags & ~(QM_ATTRIBUTE_CLIENT_BITS | QM_ATTRIBUTE_CLIENT_BITS << 16)) != 0) {
        QM_ResumeWithStatus(block, QMTL_STS_INVALID_PARAMETER);
        return;
    }
    // On false the callback will not run, so the caller has to be resumed from here.
    if (!QM_GetChildList(block, 1, QuiescedGotChild<Kind>)) QM_ResumeWithStatus(block, QM_STS_NO_MEMORY_AVAILABLE);
}

// ---- recover --------------------------------------------------------------------------------------

bool Offline(const QM_CoreLogicalDevice* a) { return a != nullptr && a->State == QM_LOGICAL_STATE_OFFLINE; }

void RecoverScanned(QM_Ioc* c) {
    auto* child = static_cast<QM_CoreIoc*>(c);
    QM_CoreIoc* block = QM_ParentOf(child);
    const uint32_t slot = QM_BlockSlot(block);
    QM_CoreLogicalDevice* a = QM_SlotArray(slot);
    QM_CoreLogicalDevice* t = a->TransformLogicalDevice;
    a->pDrainIoc = nullptr;
    // With a task partner RecoverGotChild did not drain, so the undrain sits in the other branch
    // alone. Here just the half that is offline is validated, and the one in service is left as it
    // is.
    if (t != nullptr) {
        for (QM_CoreLogicalDevice* x : {a, t})
            if (Offline(x)) QM_ValidateLogicalDevice(x, 1, 0, 1);
    } else {
        QM_ValidateLogicalDevice(a, 1, 0, 1);
        QM_UndrainLogicalDevice(slot);
    }
    // Success is judged by the states after validation: one half still offline makes the recovery
    // a failure. A missing partner counts as not offline.
    QM_EndChildList(block, Offline(a) || Offline(t) ? QM_STS_FAILURE : QM_STS_SUCCESS);
}

// Reached after a drain, or straight from the scheduler when RecoverGotChild found that no drain
// was needed. A failed drain ends the recovery before the disks are scanned.
void RecoverDrained(QM_Ioc* c) {
    auto* child = static_cast<QM_CoreIoc*>(c);
    if (child->ReturnStatus != QM_STS_SUCCESS) {
        QM_CoreIoc* block = QM_ParentOf(child);
        QM_TakeShutdownTimeout(ArrayOf(block));
        QM_EndChildList(block, child->ReturnStatus);
        return;
    }
    // Only a disk that answers a read now takes its elements back: the list still names a
    // disk pulled since the last rescan.
    child->pCallback = RecoverScanned;
    QM_ScanDisk(child);
}

void RecoverGotChild(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    QM_CoreIoc* child = QM_ListChild(block, 0);
    child->LogicalDevHandle = block->LogicalDevHandle;
    child->pCallback = RecoverDrained;
    const QM_CoreLogicalDevice* a = ArrayOf(block);
    // Only an array without a task that is still in service needs its requests held.
    if (a->TransformLogicalDevice || Offline(a)) {
        // Scheduling the callback instead of draining makes both cases continue in RecoverDrained.
        QM_ScheduleCallback(child);
        return;
    }
    QM_DrainLogicalDevice(child);
}

// ---- the manage command ----------------------------------------------------------------------------

void Finish(QM_CoreIoc* child, uint32_t status);

// Commit parked the sub-command's status in ReturnStatus before the configuration write; from
// there it goes on to Finish.
void Committed(QM_Ioc* c) {
    auto* child = static_cast<QM_CoreIoc*>(c);
    Finish(child, child->ReturnStatus);
}

void CommitLocked(QM_Ioc* c) {
    auto* child = static_cast<QM_CoreIoc*>(c);
    // Clearing the flag keeps the configuration write from being asked for message 1037. An
    // attribute change has already posted that message in QuiescedWritten.
    child->CoreFlags &= ~QM_COREFLAG_POST_MSG_1037;
    child->pCallback = Committed;
    QM_UpdateConfig(child);
}

// The commit step: the sub-command's status stays the command's.
void Commit(QM_CoreIoc* child, uint32_t status) {
    // The status is stored first because it must survive a possible wait for the lock.
    child->ReturnStatus = status;
    // The lock is normally still held from GotChild. After a global spare assignment GlobalManaged
    // has given it up, and then it must be taken again before the configuration is written.
    if (QM_CheckConfigWriteLock(child)) {
        CommitLocked(child);
        return;
    }
    child->pCallback = CommitLocked;
    QM_GetConfigWriteLock(child, 1);
}

// Commits whatever the status is: a failed sub-command still passes through the configuration
// write, and its error is reported afterwards.
void CommitWithStatus(QM_Ioc* c) { Commit(static_cast<QM_CoreIoc*>(c), c->ReturnStatus); }
// Ends a command whose work was starting or stopping a task, without a commit of its own.
void FinishWithStatus(QM_Ioc* c) { Finish(static_cast<QM_CoreIoc*>(c), c->ReturnStatus); }

void CacheSet(QM_Ioc* c) {
    auto* child = static_cast<QM_CoreIoc*>(c);
    // The policy message tells of a change: none when the policy stayed as it was.
    if (child->SavedSectorCount != 0 && child->ReturnStatus == QM_STS_SUCCESS) {
        // The two bits choose the message: read alone gives 1034, write alone 1035, both 1067 and
        // neither 1036.
        const uint32_t flags = RecordOf(child)->Flags;
        const bool read = (flags & QM_LD_CACHE_READ) != 0, write = (flags & QM_LD_CACHE_WRITE) != 0;
        const uint16_t id = read ? (write ? kMessageCacheReadWrite : kMessageCacheRead)
                                 : (write ? kMessageCacheWrite : kMessageCacheNone);
        QM_AddUserMessage(CoreState(), id, child->LogicalDevHandle.Internal);
    }
    Commit(child, child->ReturnStatus);
}

// Decides whether the new spare is needed at once. A critical array with no task in the way goes
// straight into a rebuild; a failed assignment, a healthy array or a refused check goes to Commit.
void SpareAssigned(QM_Ioc* c) {
    auto* child = static_cast<QM_CoreIoc*>(c);
    const QM_CoreLogicalDevice* a = ArrayOf(child);
    if (child->ReturnStatus == QM_STS_SUCCESS && a != nullptr && a->IsArrayCritical() &&
        QM_TransformCheck(child) == QM_STS_SUCCESS) {
        // The rebuild onto the new spare starts; the command does not wait for it.
        child->CoreFlags = 0;
        // From here the command's status is the one the task start reports, no longer that of the
        // assignment.
        child->pCallback = FinishWithStatus;
        QM_SetupTransform(child);
        return;
    }
    Commit(child, child->ReturnStatus);
}

void GlobalRebuildChecked(QM_Ioc* c) {
    auto* child = static_cast<QM_CoreIoc*>(c);
    Commit(child, child->ReturnStatus);
}

// A successful global assignment can serve a critical array, so a rebuild check follows it.
// Removing a global spare or failing to assign one skips the check and commits.
void GlobalManaged(QM_Ioc* c) {
    auto* child = static_cast<QM_CoreIoc*>(c);
    if (RecordOf(child)->ManageCommand == QM_ASSIGN_GLOBAL_SPARE && child->ReturnStatus == QM_STS_SUCCESS) {
        // The rebuild check runs without this command's lock; Commit takes the lock again
        // afterwards.
        if (QM_CheckConfigWriteLock(child)) QM_ReleaseConfigWriteLock(child);
        child->pCallback = GlobalRebuildChecked;
        QM_CheckRebuildAll(child);
        return;
    }
    Commit(child, child->ReturnStatus);
}

uint32_t SetPriority(QM_CoreIoc* child) {
    const uint32_t priority = RecordOf(child)->Flags;
    // Valid priorities are 1 to 99, so 0 and 100 are refused. A negative number from a client
    // arrives as a large unsigned one and fails the upper bound.
    if (priority < 1 || priority > 99) {
        QM_CorePrintf("QM_ManageDevice: invalid priority %d\n", priority);
        return QMTL_STS_INVALID_PARAMETER;
    }
    // No null test is needed here, because Locked has already refused this command for a slot
    // without an array.
    QM_CoreLogicalDevice* a = ArrayOf(child);
    a->TaskPriority = priority;
    // A task partner must carry the same priority as its array. The message is posted only when
    // there is such a partner.
    if (QM_CoreLogicalDevice* t = a->TransformLogicalDevice) {
        t->TaskPriority = priority;
        QM_AddUserMessage(CoreState(), kMessagePriority, a->ID.DeviceHandle.Internal);
    }
    // The arrays at the other end of a copy follow too, so both ends agree. An ID of 0 means no
    // partner, the array's own ID is skipped, and a partner that cannot be found is passed over.
    for (uint64_t partner : {a->CopyToID, a->CopyFromID}) {
        if (partner == 0 || partner == a->ID.DeviceID) continue;
        QM_CoreLogicalDevice* p = QM_SlotArray(QM_FindLogicalHandle(partner).Internal);
        if (p != nullptr && p != a) p->TaskPriority = priority;
    }
    return QM_STS_SUCCESS;
}

void SetPrivate(QM_CoreIoc* child) {
    QM_CoreLogicalDevice* a = ArrayOf(child);
    std::memcpy(a->DevicePrivate, RecordOf(child)->DevicePrivate, sizeof a->DevicePrivate);
    // Both halves of an array under a task hold the same client bytes.
    if (QM_CoreLogicalDevice* t = a->TransformLogicalDevice)
        std::memcpy(t->DevicePrivate, RecordOf(child)->DevicePrivate, sizeof t->DevicePrivate);
}

// Starts a task of the array (check or redundancy) once the admission check allows it.
void StartTask(QM_CoreIoc* child) {
    // A refusal has changed nothing, so it finishes without a configuration write.
    const uint32_t status = QM_CheckManageCheck(child);
    if (status != QM_STS_SUCCESS) {
        Finish(child, status);
        return;
    }
    child->pCallback = FinishWithStatus;
    QM_SetupTransform(child);
}

// Runs with the write lock held and, except for global spares, with an array known to exist. The
// callback must be set before an operation starts, because operations such as QM_SetCache save it
// as the caller's state and return through it.
void RunSubCommand(QM_CoreIoc* child) {
    QM_CoreManageLogicalDevice* r = RecordOf(child);
    QM_CoreIoc* block = QM_ParentOf(child);
    switch (r->ManageCommand) {
        case QM_CHECK_REDUNDANCY:
        case QM_CHECK_BITMAP_REDUNDANCY:
            // The same two commands both start and stop a check. Without the stop bit control
            // falls through and starts one.
            if (r->Flags & QM_MANAGE_CHECK_STOP) {
                // The running check goes; the lock is free for it to reach its region boundary.
                child->CoreFlags = QM_COREFLAG_SYNC_COMMAND;
                child->pCallback = FinishWithStatus;
                QM_ReleaseConfigWriteLock(child);
                QM_DeleteLogicalDeviceTask(child);
                return;
            }
            [[fallthrough]];
        case QM_CREATE_REDUNDANCY:
            // GotChild cleared the child's flags, so a task start has to get the caller's flags
            // back from the block.
            child->CoreFlags = block->CoreFlags;
            StartTask(child);
            return;
        case QM_ASSIGN_SPARE:
            child->pCallback = SpareAssigned;
            QM_AssignSpare(child);
            return;
        case QM_DEASSIGN_SPARE:
            child->pCallback = CommitWithStatus;
            QM_DeassignSpare(child);
            return;
        case QM_ASSIGN_GLOBAL_SPARE:
        case QM_DEASSIGN_GLOBAL_SPARE:
            child->pCallback = GlobalManaged;
            QM_ManageGlobalSpare(child);
            return;
        case QM_RECOVER:
            child->pCallback = CommitWithStatus;
            QM_Recover(child);
            return;
        case QM_SET_CACHE:
            // The comparison must come before QM_SetCache overwrites the old policy.
            // SavedSectorCount serves here as a yes-or-no note that CacheSet reads to decide about
            // the message.
            child->SavedSectorCount = ArrayOf(child)->Cache != r->Flags ? 1 : 0;
            child->pCallback = CacheSet;
            QM_SetCache(child);
            return;
        case QM_SET_PREFER_ELEMENT:
            child->pCallback = CommitWithStatus;
            QM_SetPreferElement(child);
            return;
        case QM_SET_TASK_PRIORITY:
            // Priority, private data and the removal of all spares are done inline without a
            // drain, so the commit follows at once.
            Commit(child, SetPriority(child));
            return;
        case QM_SET_ATTRIBUTE:
            child->pCallback = CommitWithStatus;
            QM_SetAttribute(child);
            return;
        case QM_SET_DEVICE_PRIVATE:
            SetPrivate(child);
            Commit(child, QM_STS_SUCCESS);
            return;
        // ReadRecord has refused command codes outside the known range, so no unknown code ends up
        // removing spares.
        default:  // QM_DEASSIGN_ALL_SPARES
            QM_RemoveAllSpare(ArrayOf(child));
            Commit(child, QM_STS_SUCCESS);
            return;
    }
}

// After the disk scan of a spare assignment, the command is picked again from the shared record.
void Scanned(QM_Ioc* c) { RunSubCommand(static_cast<QM_CoreIoc*>(c)); }

// These checks run under the lock and not at submission, since the array may have changed or gone
// while the child waited.
void Locked(QM_Ioc* c) {
    auto* child = static_cast<QM_CoreIoc*>(c);
    const uint32_t command = RecordOf(child)->ManageCommand;
    const QM_CoreLogicalDevice* a = ArrayOf(child);
    if (!IsGlobal(command) && a == nullptr) {
        Finish(child, QM_STS_DEVICE_NOT_FOUND);
        return;
    }
    // Recovery is exempt because a dead array is just what it is meant to bring back.
    if (command != QM_RECOVER && a != nullptr && a->IsArrayDead()) {
        Finish(child, QM_STS_DEVICE_OFFLINE);
        return;
    }
    // Assigning a spare depends on which disks are present, so the disks are scanned before the
    // choice is made. The other commands go on directly.
    if (command == QM_ASSIGN_SPARE || command == QM_ASSIGN_GLOBAL_SPARE) {
        child->pCallback = Scanned;
        QM_ScanDisk(child);
        return;
    }
    RunSubCommand(child);
}

void GotChild(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    QM_CoreManageLogicalDevice* r = RecordOf(block);
    QM_CoreIoc* child = QM_ListChild(block, 0);
    child->LogicalDevHandle = r->LogicalDevice.DeviceHandle;
    child->DevHandle = r->LogicalDevice.DeviceHandle;
    child->TaskRequestCode = kManageRequest;
    // This is the same record, not a copy. Finish therefore clears both pointers and frees it
    // once.
    child->pCommandData = r;
    child->CoreFlags = 0;
    child->pCallback = Locked;
    QM_GetConfigWriteLock(child, 1);
}

// Single way out once the child exists. The record is needed to find the array and the command, so
// it is freed after the stop request is cleared, and ending the child list comes last because it
// hands the block back to its caller.
void Finish(QM_CoreIoc* child, uint32_t status) {
    QM_CoreIoc* block = QM_ParentOf(child);
    QM_CoreManageLogicalDevice* r = RecordOf(block);
    // A stopped check leaves no stop request behind on its array.
    QM_CoreLogicalDevice* a = QM_SlotArray(r->LogicalDevice.DeviceHandle.Internal);
    if (IsCheck(r->ManageCommand) && (r->Flags & QM_MANAGE_CHECK_STOP) && a != nullptr && a->pTaskShutdownIoc) {
        a->Flags &= ~QM_CORE_TRANSFORM_REMOVE;
        a->pTaskShutdownIoc = nullptr;
    }
    // The stop path has already given the lock up, so it is released only if the child still holds
    // it.
    if (QM_CheckConfigWriteLock(child)) QM_ReleaseConfigWriteLock(child);
    child->pCommandData = nullptr;
    block->pCommandData = nullptr;
    QM_InternalFree(r);
    QM_EndChildList(block, status);
}

// The manage payload in core form; 7 for a command or list the block does not hold.
uint32_t ReadRecord(QM_CoreIoc* block, QM_CoreManageLogicalDevice** out) {
    // A block must hold at least the command head and the fields in front of DeviceList; a list of
    // zero devices is allowed.
    constexpr uint32_t kFixed = QM_CFG_WRITE_HEAD_SIZE + offsetof(QM_CW_ManageLogicalDevice, DeviceList);
    const uint32_t bytes = QM_CommandBlockBytes(block);
    if (bytes < kFixed) return QMTL_STS_INVALID_PARAMETER;
    // The checks and the later conversion read this one copy, so the values tested are the values
    // used.
    auto* raw = static_cast<uint8_t*>(QM_InternalMalloc(bytes));
    if (raw == nullptr) return QM_STS_NO_MEMORY_AVAILABLE;
    uint32_t status = QM_STS_SUCCESS;
    if (QM_GetIocBufferData(block, raw, bytes) != bytes) status = QMTL_STS_INVALID_PARAMETER;
    const auto& p = reinterpret_cast<const QM_CfgWrite*>(raw)->ManageLogicalDevice;
    const uint32_t count = status == QM_STS_SUCCESS ? p.DeviceCount : 0;
    // The list length is computed in 64 bits, so a huge DeviceCount cannot wrap around and pass
    // the size test.
    if (status == QM_STS_SUCCESS &&
        (p.ManageCommand < QM_CHECK_REDUNDANCY || p.ManageCommand > QM_DEASSIGN_ALL_SPARES ||
         kFixed + uint64_t{count} * sizeof(QM_DeviceIdentifier_LE) > bytes))
        status = QMTL_STS_INVALID_PARAMETER;
    QM_CoreManageLogicalDevice* r = nullptr;
    if (status == QM_STS_SUCCESS) {
        r = static_cast<QM_CoreManageLogicalDevice*>(QM_InternalMalloc(QM_ManageRecordBytes(count)));
        if (r == nullptr) status = QM_STS_NO_MEMORY_AVAILABLE;
    }
    if (r != nullptr) {
        std::memset(static_cast<void*>(r), 0, QM_ManageRecordBytes(count));
        r->ManageCommand = p.ManageCommand;
        r->LogicalDevice.Load(p.LogicalDevice);
        r->DeviceCount = count;
        r->Flags = p.Flags;
        std::memcpy(r->DevicePrivate, p.DevicePrivate, sizeof r->DevicePrivate);
        for (uint32_t i = 0; i < count; i++) r->DeviceList[i].Load(p.DeviceList[i]);
    }
    // The record now holds its own values, so the raw copy goes on success and failure alike. The
    // reference p points into it and must not be used after this.
    QM_InternalFree(raw);
    *out = r;
    return status;
}

}  // namespace

void QM_ManageDevice(QM_CoreIoc* block) {
    QM_SaveCallerState(block);
    QM_CoreManageLogicalDevice* r = nullptr;
    const uint32_t status = ReadRecord(block, &r);
    if (status != QM_STS_SUCCESS) {
        QM_ResumeWithStatus(block, status);
        return;
    }
    block->pCommandData = r;
    // Without a child neither GotChild nor Finish will run, so the record has to be freed here.
    if (!QM_GetChildList(block, 1, GotChild)) {
        block->pCommandData = nullptr;
        QM_InternalFree(r);
        QM_ResumeWithStatus(block, QM_STS_NO_MEMORY_AVAILABLE);
    }
}

// The new value is taken from the Flags of the manage record, so a caller must have that record in
// pCommandData. The same holds for the two functions below.
void QM_SetCache(QM_CoreIoc* block) { Quiesced<kCache>(block); }
void QM_SetPreferElement(QM_CoreIoc* block) { Quiesced<kPrefer>(block); }
void QM_SetAttribute(QM_CoreIoc* block) { Quiesced<kAttribute>(block); }

void QM_Recover(QM_CoreIoc* block) {
    QM_SaveCallerState(block);
    const QM_CoreLogicalDevice* a = ArrayOf(block);
    if (a == nullptr) {
        QM_ResumeWithStatus(block, QM_STS_DEVICE_NOT_FOUND);
        return;
    }
    const QM_CoreLogicalDevice* t = a->TransformLogicalDevice;
    // With a task partner, recovery is needed only when one half is offline. Without one, any
    // state but normal qualifies, so an array need not be offline to be looked at. An unneeded
    // recovery succeeds at once without a drain or a scan.
    const bool needed = t != nullptr ? Offline(a) || Offline(t) : a->State != QM_LOGICAL_STATE_NORMAL;
    if (!needed) {
        QM_ResumeWithStatus(block, QM_STS_SUCCESS);
        return;
    }
    if (!QM_GetChildList(block, 1, RecoverGotChild)) QM_ResumeWithStatus(block, QM_STS_NO_MEMORY_AVAILABLE);
}

uint32_t QM_CheckManageCheck(const QM_CoreIoc* block) {
    const QM_CoreLogicalDevice* a = ArrayOf(block);
    if (a == nullptr) return QM_STS_DEVICE_NOT_FOUND;
    if (a->TransformLogicalDevice) return QM_STS_DEVICE_IS_BUSY;
    if (a->DeviceType == QM_VOLUME || a->IsSimpleStripe()) return QM_STS_NOT_SUPPORT;
    // From here later tests override earlier ones: offline replaces busy, and critical replaces
    // both for a consistency check. The order of the tests therefore decides which error the
    // client sees.
    uint32_t status = QM_STS_SUCCESS;
    // The range test relies on the states between started and shutdown lying next to each other in
    // the enumeration.
    if (a->TransformState >= QM_TRANSFORM_STARTED && a->TransformState <= QM_TRANSFORM_SHUTDOWN)
        status = QM_STS_DEVICE_IS_BUSY;
    if (a->IsArrayDead()) status = QM_STS_DEVICE_OFFLINE;
    const QM_CoreManageLogicalDevice* r = RecordOf(block);
    // The record may be absent, and then the critical test is skipped. Creating redundancy is not
    // refused on a critical array.
    if (r != nullptr && IsCheck(r->ManageCommand) && a->IsArrayCritical()) status = QM_STS_DEVICE_IS_CRITICAL;
    return status;
}

uint32_t QM_TransformCheck(uint32_t slot, uint32_t restart) {
    const QM_CoreLogicalDevice* a = QM_SlotArray(slot);
    if (a == nullptr) return QM_STS_DEVICE_NOT_FOUND;
    uint32_t status = QM_STS_SUCCESS;
    // A running or stopping task is busy even for a restart. A nonzero restart only lets through a
    // task that is recorded but not running: a failed one with its type still set passes with 1
    // and is busy with 0.
    if (a->TransformState == QM_TRANSFORM_STARTED || a->TransformState == QM_TRANSFORM_SHUTDOWN)
        status = QM_STS_DEVICE_IS_BUSY;
    else if (a->TransformType != 0 && restart == 0)
        status = QM_STS_DEVICE_IS_BUSY;
    else if (a->TransformState == QM_TRANSFORM_FAILED && a->TransformLogicalDevice)
        status = restart != 0 ? QM_STS_SUCCESS : QM_STS_DEVICE_IS_BUSY;
    // A dead array overrides the result above, so a permitted restart also ends as offline.
    if (a->IsArrayDead()) status = QM_STS_DEVICE_OFFLINE;
    return status;
}

// Weak: the start-up replay's tests put recording checks in their place.
__attribute__((weak)) uint32_t QM_TransformCheck(QM_CoreIoc* block) { return QM_TransformCheck(QM_BlockSlot(block), 0); }
// Passes restart as 1, so the task type still recorded on the array does not itself count as busy.
__attribute__((weak)) uint32_t QM_RestartCheck(QM_CoreIoc* block) { return QM_TransformCheck(QM_BlockSlot(block), 1); }
