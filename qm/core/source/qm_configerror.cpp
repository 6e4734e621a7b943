// Drive errors and the commits of failed elements.
#include "qm_configerror.h"

#include <initializer_list>

#include "qm_configbuild.h"
#include "qm_configcommit.h"
#include "qm_identity.h"
#include "qm_init.h"
#include "qm_ioc.h"
#include "qm_map.h"
#include "qm_usermsg.h"

// Turns a failed drive request into element flags and, where the failure has to be stored, into a
// configuration commit. ElementError sets the flags and QM_ScheduleCommitDriveError starts the
// commit with the single block kept in QM_pCommitErrorIoc. While that pointer is null a commit is
// running, and further arrays are marked with 1 in this table; QM_CommitDriveErrorDone returns the
// block and starts the next marked array. The commit itself takes the write lock, refreshes the
// array state, writes the configuration, releases the lock and checks for a rebuild.
uint16_t QM_CommitDriveErrorArray[QM_MAX_LOGICAL_DEVICES];

namespace {

constexpr uint16_t kMessageDriveFailed = 1013;
constexpr uint16_t kMessageMediaError = 1056;
// Masked with both bits, an element waits for its commit when only the failed bit remains. Once
// the commit bit is set as well, the comparison no longer matches.
constexpr uint32_t kWaitsForCommit = QM_CORE_LOG_ELEMENT_COMMIT_DEVICE_FAILED | QM_CORE_LOG_ELEMENT_DEVICE_FAILED;

QM_CoreLogicalDevice* ArrayOf(const QM_CoreIoc* block) {
    return QM_CoreLogicalDeviceArray[block->LogicalDevHandle.Internal & 0xFF];
}

uint32_t CoreState() { return QM_pInitStruct != nullptr ? QM_pInitStruct->CoreState : 0; }

template <typename Fn>
void ForEachElementWithTarget(QM_CoreLogicalDevice* a, Fn fn) {
    // The array itself must exist, since its target is read here; only the target may be missing.
    for (QM_CoreLogicalDevice* d : {a, a->TransformLogicalDevice.get()}) {
        if (d == nullptr) continue;
        for (uint32_t s = 0; s < d->FirstCount; s++)
            for (uint32_t e = 0; e < d->SecondCount; e++) fn(d->Element(s, e));
    }
}

// The element of `d` on the disk with that handle, or none.
QM_CoreLogicalElement* ElementOnDisk(QM_CoreLogicalDevice* d, const QM_Handle& disk) {
    // Accepting null lets callers pass a missing target or log keeper without a test of their own.
    if (d == nullptr) return nullptr;
    for (uint32_t s = 0; s < d->FirstCount; s++)
        for (uint32_t e = 0; e < d->SecondCount; e++)
            if (QM_SameHandle(d->Element(s, e)->ID.DeviceHandle, disk)) return d->Element(s, e);
    return nullptr;
}

// The array of an element found by QM_GetLogicalElement (the array or its target).
QM_CoreLogicalDevice* OwnerOf(QM_CoreLogicalDevice* a, const QM_CoreLogicalElement* element) {
    for (QM_CoreLogicalDevice* d : {a, a->TransformLogicalDevice.get()}) {
        if (d == nullptr || d->FirstCount == 0 || d->SecondCount == 0) continue;
        const QM_CoreLogicalElement* first = d->Element(0, 0);
        // The elements of an array lie in one table, so the address shows the owner: with 2 rows
        // of 4, it must be one of the 8 entries from the first.
        if (element >= first && element < first + d->FirstCount * d->SecondCount) return d;
    }
    return a;
}

void Rebuilt(QM_Ioc* ci) {
    auto* c = static_cast<QM_CoreIoc*>(ci);
    QM_CoreIoc* b = QM_ParentOf(c);
    QM_FreeIoc(c);
    // Undoes by hand what QM_SaveCallerState did in QM_CommitDriveError, then continues the
    // caller.
    b->State = b->SavedState;
    b->pCallback = b->pSaveCallback;
    b->pCallback(b);
}

// The packet's writing marked the failures it carries as committed (not those met meanwhile).
void Committed(QM_Ioc* ci) {
    auto* c = static_cast<QM_CoreIoc*>(ci);
    // The lock covers only the state update and the write. The child lives on for the rebuild
    // check and is freed in Rebuilt.
    QM_ReleaseConfigWriteLock(c);
    c->pCallback = Rebuilt;
    QM_CheckRebuild(c);
}

void Locked(QM_Ioc* ci) {
    auto* c = static_cast<QM_CoreIoc*>(ci);
    // Done under the lock and before the write, so that the packet is built from the refreshed
    // state.
    QM_UpdateErrorState(c);
    c->pCallback = Committed;
    QM_UpdateConfig(c);
}

void GotChild(QM_Ioc* bi) {
    auto* b = static_cast<QM_CoreIoc*>(bi);
    QM_CoreIoc* c = b->pGetReturnedIoc;
    c->pParentIoc = b;
    // The later steps find the array through the handle of the block they are given, so the child
    // needs it too.
    c->LogicalDevHandle = b->LogicalDevHandle;
    c->pCallback = Locked;
    QM_GetConfigWriteLock(c, 1);
}

}  // namespace

QM_CoreLogicalElement* QM_GetLogicalElement(QM_CoreIoc* block) {
    QM_CoreLogicalDevice* a = QM_LogHandleGetCoreLogicalDevicePtr(block);
    if (a == nullptr) return nullptr;
    if (a->pLogicalToPhysical) {
        const uint32_t flags = block->Flags;
        // The mapping runs as a read even for a failed write. The flags are put back afterwards,
        // so the request keeps its own direction.
        block->Flags = (flags & ~(QM_IOC_READ | QM_IOC_WRITE)) | QM_IOC_READ;
        a->pLogicalToPhysical(block);
        block->Flags = flags;
    }
    return ElementOnDisk(a, block->DevHandle);
}

void QM_RecordMediaError(QM_CoreLogicalDevice* a, uint64_t sector) {
    a->LastMediaErrorSector = sector;
    QM_AddUserMessage(CoreState(), kMessageMediaError, a->ID.DeviceHandle.Internal & 0x7FFF);
}

namespace {

// The failed request reached element e of the block's array a (or of its target).
void ElementError(QM_CoreIoc* block, QM_CoreLogicalDevice* a, QM_CoreLogicalElement* e) {
    // A media error does not fail the disk: the sector is noted and no element flag changes.
    if (block->ReturnStatus == QM_STS_MEDIA_ERROR) {
        QM_RecordMediaError(a, block->LogicalSector);
        return;
    }
    const bool named = e->ID.DeviceHandle.Internal != 0 && e->ID.DeviceID != 0;
    // Taken before any flag is set, so that repeated errors on the same element send no second
    // message.
    const bool failedBefore = e->IsIoFailed();
    if (named && !failedBefore) {
        // Only a disk the core knows has a controller and channel to report.
        if (const QM_CorePhysicalDevice* d = QM_FindPhysicalDevice(e->ID.DeviceID))
            QM_AddUserMessage(CoreState(), kMessageDriveFailed, static_cast<uint32_t>(d->DevicePrivate[60] - '0'),
                              static_cast<uint32_t>(d->DevicePrivate[61] - '0'));
    }
    QM_CoreLogicalDevice* owner = OwnerOf(a, e);
    // The disk is gone for the other layout of a running task as well, in the same commit: a
    // start-up after one layout's failure was stored and not the other's would take the disk's
    // old contents as current there.
    QM_CoreLogicalDevice* other = owner == a ? a->TransformLogicalDevice.get() : a;
    QM_CoreLogicalElement* sibling = other != owner && named ? ElementOnDisk(other, e->ID.DeviceHandle) : nullptr;
    // The other layout decides by its own LicenseToKill, so the same disk can be failed for good
    // in one layout and only in memory in the other.
    if (sibling != nullptr && !sibling->IsIoFailed())
        sibling->Flags |= other->LicenseToKill(sibling->ID) ? QM_CORE_LOG_ELEMENT_DEVICE_FAILED
                                                            : QM_CORE_LOG_ELEMENT_DEVICE_FAILED_IN_MEM_ONLY;
    // The flag goes first, because the commit ends at once when QM_CheckCommitErrors finds no
    // element waiting. The state is not refreshed here, as Locked does that within the commit.
    if (owner->LicenseToKill(e->ID)) {
        if (named) e->Flags |= QM_CORE_LOG_ELEMENT_DEVICE_FAILED;
        QM_ScheduleCommitDriveError(block->LogicalDevHandle.Internal & 0xFF);
        return;
    }
    if (named && !failedBefore) e->Flags |= QM_CORE_LOG_ELEMENT_DEVICE_FAILED_IN_MEM_ONLY;
    // The own element needs no commit here, but the same disk in the other layout may still wait
    // for one.
    if (sibling != nullptr && (sibling->Flags & kWaitsForCommit) == QM_CORE_LOG_ELEMENT_DEVICE_FAILED)
        QM_ScheduleCommitDriveError(block->LogicalDevHandle.Internal & 0xFF);
    QM_UpdateErrorState(block);
}

}  // namespace

// Finds the element by mapping the request's address to a disk, whereas QM_SignalMemberDriveError
// takes the disk already named in DevHandle.
void QM_SignalDriveError(QM_CoreIoc* block) {
    QM_CoreLogicalDevice* a = ArrayOf(block);
    if (a == nullptr) return;
    QM_CoreLogicalElement* e = QM_GetLogicalElement(block);
    if (e != nullptr) ElementError(block, a, e);
}

void QM_SignalMemberDriveError(QM_CoreIoc* block) {
    QM_CoreLogicalDevice* a = ArrayOf(block);
    if (a == nullptr) return;
    QM_CoreLogicalElement* e = nullptr;
    if (block->CoreFlags & QM_COREFLAG_TRANSFORM_LOG_AREA) {
        // The task-log row lies on the array keeping the log: the array's target, or the other
        // array of a copy pair, whose own failure this is.
        QM_CoreLogicalDevice* keeper = QM_FindTasklogLogicalDevice(block->LogicalDevHandle.Internal & 0xFF);
        e = ElementOnDisk(keeper, block->DevHandle);
        if (e != nullptr && keeper != a && keeper != a->TransformLogicalDevice.get()) {
            a = keeper;
            // ElementError takes the slot to commit from the block, so the handle must follow the
            // change of array.
            block->LogicalDevHandle = keeper->ID.DeviceHandle;
        }
    } else {
        e = ElementOnDisk(a, block->DevHandle);
        if (e == nullptr) e = ElementOnDisk(a->TransformLogicalDevice, block->DevHandle);
    }
    if (e != nullptr) ElementError(block, a, e);
}

void QM_ScheduleCommitDriveError(uint32_t logicalHandle) {
    const uint32_t h = logicalHandle & 0xFF;
    QM_CoreIoc* b = QM_pCommitErrorIoc;
    // A commit is running. If array 3 fails while array 5 is being stored, entry 3 becomes 1 and
    // is picked up when that commit ends.
    if (b == nullptr) {
        QM_CommitDriveErrorArray[h] = 1;
        return;
    }
    // Cleared before the commit starts, so a failure arriving during it can set the mark again and
    // is not lost.
    QM_CommitDriveErrorArray[h] = 0;
    QM_pCommitErrorIoc = nullptr;
    b->LogicalDevHandle = QM_Handle{};
    b->LogicalDevHandle.Internal = static_cast<uint16_t>(h);
    b->pCallback = QM_CommitDriveErrorDone;
    b->State = 0;
    QM_CommitDriveError(b);
}

void QM_CommitDriveError(QM_CoreIoc* block) {
    // With nothing to store, the callback runs directly, without taking a lock or writing.
    if (QM_CheckCommitErrors(block) == 1) {
        block->pCallback(block);
        return;
    }
    QM_SaveCallerState(block);
    block->pCallback = GotChild;
    QM_GetIocBlocking(block, &block->pGetReturnedIoc, 1);
}

void QM_CommitDriveErrorDone(QM_Ioc* block) {
    // The block must be back in place before the loop, because QM_ScheduleCommitDriveError would
    // otherwise only mark the array again.
    QM_pCommitErrorIoc = static_cast<QM_CoreIoc*>(block);
    for (uint32_t h = 0; h < QM_MAX_LOGICAL_DEVICES; h++) {
        if (QM_CommitDriveErrorArray[h] == 0) continue;
        if (QM_CoreLogicalDeviceArray[h] == nullptr) {
            QM_CommitDriveErrorArray[h] = 0;
            continue;
        }
        QM_ScheduleCommitDriveError(h);
        // The only block is in use again; the remaining marks wait for the next call.
        return;
    }
}

// Returns 1 when there is nothing to commit, which includes a missing array, and 0 when at least
// one element waits.
uint32_t QM_CheckCommitErrors(QM_CoreIoc* block) {
    QM_CoreLogicalDevice* a = ArrayOf(block);
    if (a == nullptr) return 1;
    bool waiting = false;
    ForEachElementWithTarget(a, [&](QM_CoreLogicalElement* e) {
        if ((e->Flags & kWaitsForCommit) == QM_CORE_LOG_ELEMENT_DEVICE_FAILED) waiting = true;
    });
    return waiting ? 0 : 1;
}

void QM_UpdateErrorState(QM_CoreIoc* block) {
    QM_CoreLogicalDevice* a = ArrayOf(block);
    if (a == nullptr) return;
    QM_ValidateLogicalDevice(a, 0, 0, 0);
    if (a->TransformLogicalDevice) QM_ValidateLogicalDevice(a->TransformLogicalDevice, 0, 0, 0);
}

void QM_UpdateDriveErrors(QM_CoreIoc* block) {
    QM_CoreLogicalDevice* a = ArrayOf(block);
    if (a == nullptr) return;
    ForEachElementWithTarget(a, [](QM_CoreLogicalElement* e) {
        if ((e->Flags & (QM_CORE_LOG_ELEMENT_DEVICE_FAILED | QM_CORE_LOG_ELEMENT_DEVICE_OFFLINE)) ==
            QM_CORE_LOG_ELEMENT_DEVICE_OFFLINE)
            e->Flags |= QM_CORE_LOG_ELEMENT_DEVICE_FAILED;
    });
}

// Sets the commit bit on the elements that wait, so QM_CheckCommitErrors stops counting them. An
// element that fails afterwards lacks the bit and still waits.
void QM_UpdateCommitDriveErrors(QM_CoreIoc* block) {
    QM_CoreLogicalDevice* a = ArrayOf(block);
    if (a == nullptr) return;
    ForEachElementWithTarget(a, [](QM_CoreLogicalElement* e) {
        if ((e->Flags & kWaitsForCommit) == QM_CORE_LOG_ELEMENT_DEVICE_FAILED)
            e->Flags |= QM_CORE_LOG_ELEMENT_COMMIT_DEVICE_FAILED;
    });
}
