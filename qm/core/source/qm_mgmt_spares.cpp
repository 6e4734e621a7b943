// Spare disks and the automatic rebuild: an array's element and dedicated-spare lists, the
// assignment of dedicated and global spares, the replacement of an array's record by a larger
// one, and the checks that start a rebuild of a critical redundant array through the task engine.
#include <cstring>
#include <initializer_list>

#include "qm_arrayops.h"
#include "qm_configerror.h"
#include "qm_drivertable.h"
#include "qm_heap.h"
#include "qm_ioc.h"
#include "qm_map.h"
#include "qm_ondisk.h"
#include "qm_packet.h"
#include "qm_simpleio.h"
#include "qms_shared.h"

namespace {

// The result can be null when the slot holds no array, so callers test it before they read the
// array.
QM_CoreLogicalDevice* Slot(uint32_t handle) { return QM_SlotArray(handle); }
uint32_t SlotOf(const QM_CoreIoc* block) { return QM_BlockSlot(block); }
// For spare operations the command data is the caller's list of disks. For a record switch the
// same pointer carries the replacement array, so this cast is not valid there.
QM_CoreManageLogicalDevice* RecordOf(const QM_CoreIoc* block) {
    return static_cast<QM_CoreManageLogicalDevice*>(block->pCommandData.get());
}

// Both parts must be zero: an identifier that still has an id or a handle counts as filled.
bool Empty(const QM_CoreDeviceIdentifier& id) { return id.DeviceID == 0 && QM_HandleWord(id.DeviceHandle) == 0; }

void Resume(QM_CoreIoc* block, uint32_t status) { QM_ResumeWithStatus(block, status); }
void EndWithStatus(QM_CoreIoc* block, uint32_t status) { QM_EndChildList(block, status); }

// Calls fn(element) for every element until fn returns true; true when one did.
template <typename Fn>
bool AnyElement(const QM_CoreLogicalDevice* a, Fn fn) {
    // An array without an element table has no elements, so every search over it ends with false
    // and no element is read.
    if (!a->pRaidSetTable) return false;
    for (uint32_t s = 0; s < a->FirstCount; s++)
        for (uint32_t e = 0; e < a->SecondCount; e++)
            if (fn(a->Element(s, e))) return true;
    return false;
}

// The size of that extent of the first element (sets and elements in order) where it is not 0.
template <QM_Space QM_CoreLogicalElement::*Extent>
uint64_t FirstSize(const QM_CoreLogicalDevice* a) {
    uint64_t size = 0;
    AnyElement(a, [&](const QM_CoreLogicalElement* e) {
        // The size is stored before it is tested, so after a search without a hit it holds the
        // last element's 0 and the caller gets 0.
        size = (e->*Extent).Size;
        return size != 0;
    });
    return size;
}

// This is the capacity of the list, not the number of spares in use, which is SpareCount. Loops
// over it must expect empty entries.
uint32_t SpareEntries(const QM_CoreLogicalDevice* a) { return a->pSpareIdList ? a->SpareListSize : 0; }

// Drops entry i of the record's list; the rest move up.
void DropListed(QM_CoreManageLogicalDevice* r, uint32_t i) {
    for (uint32_t j = i + 1; j < r->DeviceCount; j++) r->DeviceList[j - 1] = r->DeviceList[j];
    r->DeviceCount--;
}

// Keeps the listed disks for which keep(i) holds, in order.
template <typename Fn>
void FilterListed(QM_CoreManageLogicalDevice* r, Fn keep) {
    // The index stays where it is after a drop, because the next disk has moved into that place.
    // While keep(i) runs, entries 0 to i-1 are disks already kept, which the duplicate filter in
    // AssignGotChild relies on.
    for (uint32_t i = 0; i < r->DeviceCount;)
        if (keep(i))
            i++;
        else
            DropListed(r, i);
}

// The element of `a` that is this very disk (id and handle), or none.
QM_CoreLogicalElement* ElementOfDisk(const QM_CoreLogicalDevice* a, const QM_CoreDeviceIdentifier& disk) {
    QM_CoreLogicalElement* found = nullptr;
    AnyElement(a, [&](QM_CoreLogicalElement* e) {
        // Empty elements are passed over first, so an empty identifier in the list can never match
        // an empty place in the array.
        if (Empty(e->ID) || !QM_SameIdentity(e->ID, disk)) return false;
        found = e;
        return true;
    });
    return found;
}

// Appends the record's disks to the array's spare list.
void AppendSpares(QM_CoreLogicalDevice* a, const QM_CoreManageLogicalDevice* r) {
    // Writing starts right after the spares in use, so SpareCount must be correct and the list
    // must have room for DeviceCount more before this is called. Nothing is checked here.
    for (uint32_t i = 0; i < r->DeviceCount; i++) a->pSpareIdList[a->SpareCount + i] = r->DeviceList[i];
    a->SpareCount += r->DeviceCount;
}

// ---- dedicated spares ------------------------------------------------------------------------------

void AssignSwitched(QM_Ioc* c) {
    auto* child = static_cast<QM_CoreIoc*>(c);
    QM_CoreIoc* block = QM_ParentOf(child);
    if (child->ReturnStatus != QM_STS_SUCCESS) {
        // Until the switch succeeds the larger record belongs to the assignment, so a failed
        // switch has to give it back here. The array still runs on its old record.
        QM_InternalFree(child->pCommandData.get());  // the larger record was not taken
        child->pCommandData = nullptr;
        EndWithStatus(block, child->ReturnStatus);
        return;
    }
    // After a successful switch the record belongs to the array table. Only the pointer is
    // cleared; freeing the record would destroy the live array.
    child->pCommandData = nullptr;
    EndWithStatus(block, block->ReturnStatus);  // the assignment's own status
}

// Filters the request's disk list in steps, then adds what is left as dedicated spares. With room
// in the list the live array is changed directly; otherwise a larger copy is prepared and put in
// its place by a record switch, which ends in AssignSwitched.
void AssignGotChild(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    QM_CoreManageLogicalDevice* r = RecordOf(block);
    QM_CoreLogicalDevice* a = Slot(SlotOf(block));
    if (a == nullptr) {
        EndWithStatus(block, QM_STS_DEVICE_NOT_FOUND);
        return;
    }
    // Every listed disk that is not online or not a member disk is dropped.
    FilterListed(r, [&](uint32_t i) {
        return QM_PhysicalDeviceOnLine(r->DeviceList[i]) && QM_FindPhysicalType(r->DeviceList[i]) == QM_DEV_QUILLMAR_DISK;
    });
    // Disks that are spares already are dropped but remembered, so that repeating an assignment is
    // not reported as a failure.
    bool alreadySpare = false;
    FilterListed(r, [&](uint32_t i) {
        for (uint32_t k = 0; k < SpareEntries(a); k++)
            if (!Empty(a->pSpareIdList[k]) && QM_SameIdentity(a->pSpareIdList[k], r->DeviceList[i])) {
                alreadySpare = true;
                return false;
            }
        return true;
    });
    FilterListed(r, [&](uint32_t i) {
        // Only earlier entries are compared, so the first mention of a disk stays and later ones
        // go: disks 4, 7, 4 become 4, 7.
        for (uint32_t k = 0; k < i; k++)
            if (QM_SameIdentity(r->DeviceList[k], r->DeviceList[i])) return false;
        return true;
    });
    // A failed member of an idle array may come back as its spare; a working member may not.
    FilterListed(r, [&](uint32_t i) {
        const QM_CoreLogicalElement* e = ElementOfDisk(a, r->DeviceList[i]);
        if (e == nullptr) return true;
        return (e->Flags & 0xFFFF & (QM_CORE_LOG_ELEMENT_DEVICE_FAILED | QM_CORE_LOG_ELEMENT_DEVICE_OFFLINE |
                                     QM_CORE_LOG_ELEMENT_COMMIT_DEVICE_FAILED)) != 0 &&
               a->TransformType == 0;
    });
    const uint32_t n = r->DeviceCount;
    // With no disk left to add, the request still succeeds if at least one was already a spare. It
    // fails when the other filters removed everything.
    const uint32_t status = n > 0 || alreadySpare ? QM_STS_SUCCESS : QM_STS_FAILURE;
    if (n == 0) {
        EndWithStatus(block, status);
        return;
    }
    // Every spare is one more identifier in the stored record.
    if (!QM_ConfigChangeFits(QM_LogicalDeviceSize(a->FirstCount, a->SecondCount, a->ParentCount, a->SpareCount + n),
                             QM_LogicalDeviceSize(*a), "QM_AssignSpare")) {
        EndWithStatus(block, QM_STS_IO_SIZE_TOO_LARGE);
        return;
    }
    // One entry must remain free after the append. With 8 entries and 5 in use, 2 more give 7 < 8
    // and fit in place, while 3 more give 8 and call for a larger record.
    const bool inPlace = a->SpareCount < SpareEntries(a) && a->SpareCount + n < SpareEntries(a);
    QM_CoreLogicalDevice* larger = nullptr;
    if (!inPlace) {
        // Taken before anything changes: without it the array stays as it was.
        larger = QM_AllocLogicalDevice(a->FirstCount, a->SecondCount, a->ParentCount, a->SpareCount + n);
        if (larger == nullptr) {
            EndWithStatus(block, QM_STS_NO_MEMORY_AVAILABLE);
            return;
        }
    }
    // The failed members listed leave their places (in the record that will be kept).
    QM_CoreLogicalDevice* kept = inPlace ? a : larger;
    if (!inPlace) {
        const uint32_t before = a->SpareCount;
        *larger = *a;
        // AppendSpares writes from SpareCount on, so the count must be that of the spares already
        // in use and not yet include the new ones.
        larger->SpareCount = before;
    }
    // A listed disk that is no member is simply not found. For a failed member this empties its
    // element, so the disk is not both member and spare.
    for (uint32_t i = 0; i < n; i++) QM_RemoveElementFromRaidSet(kept, r->DeviceList[i]);
    AppendSpares(kept, r);
    if (inPlace) {
        EndWithStatus(block, status);
        return;
    }
    // The status is parked in the block while the switch runs on the child; AssignSwitched reports
    // it when the switch succeeds.
    block->ReturnStatus = status;
    QM_CoreIoc* child = QM_ListChild(block, 0);
    // The switch finds the slot to replace through the child's own handle, so the child must name
    // the same array as the block.
    child->LogicalDevHandle = block->LogicalDevHandle;
    child->pCommandData = larger;
    child->pCallback = AssignSwitched;
    QM_SwitchLogicalDevice(child);
}

// ---- record switch -------------------------------------------------------------------------------------

void SwitchDrained(QM_Ioc* c) {
    auto* child = static_cast<QM_CoreIoc*>(c);
    QM_CoreIoc* block = QM_ParentOf(child);
    const uint32_t slot = SlotOf(block);
    QM_CoreLogicalDevice* old = Slot(slot);
    auto* replacement = static_cast<QM_CoreLogicalDevice*>(block->pCommandData.get());
    // On a failed drain the table is left alone and the replacement stays with the caller, which
    // has to free it.
    if (child->ReturnStatus != QM_STS_SUCCESS || old == nullptr) {
        QM_TakeShutdownTimeout(old);
        EndWithStatus(block, old == nullptr ? QM_STS_DEVICE_NOT_FOUND : child->ReturnStatus);
        return;
    }
    old->pDrainIoc = nullptr;
    replacement->pDrainIoc = nullptr;
    // Requests that queued up during the drain hang on the old record. They move to the
    // replacement before the old one is freed, or they would be lost with it.
    replacement->pDrainQueueHead = old->pDrainQueueHead;
    replacement->pDrainQueueTail = old->pDrainQueueTail;
    replacement->DrainQueueCount = old->DrainQueueCount;
    // From here on the slot leads to the replacement. The driver update and the release of the
    // queue come after this, so both work with the new record, and the old one is freed only once
    // the table no longer points to it.
    QM_CoreLogicalDeviceArray[slot] = replacement;
    QM_ConfigUpdateDriver(slot);
    QM_FreeLogicalDevice(old, 1);
    QM_ReleaseDrainQueue(slot);
    EndWithStatus(block, QM_STS_SUCCESS);
}

// The drain runs on a child so that the block keeps the replacement pointer and the caller's saved
// state until SwitchDrained.
void SwitchGotChild(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    QM_CoreIoc* child = QM_ListChild(block, 0);
    child->LogicalDevHandle = block->LogicalDevHandle;
    child->pCallback = SwitchDrained;
    QM_DrainLogicalDevice(child);
}

// ---- global spares --------------------------------------------------------------------------------------

void GlobalWritten(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    // The counter is refreshed only after the metadata updates of all listed disks have come back.
    QM_UpdateGlobalSpareCounter();
    EndWithStatus(block, block->ReturnStatus);
}

void GlobalGotChildren(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    const QM_CoreManageLogicalDevice* r = RecordOf(block);
    const uint32_t n = QM_ChildListCount(block);
    // The counts, status and callback are set before the first update is issued, so a child that
    // completes during the loop finds the block ready.
    block->ChildCount = static_cast<uint16_t>(n);
    block->ChildDoneCount = 0;
    block->ReturnStatus = QM_STS_SUCCESS;
    block->pCallback = GlobalWritten;
    for (uint32_t i = 0; i < n; i++) {
        QM_CoreIoc* child = QM_ListChild(block, i);
        const QM_CorePhysicalDevice* disk = QM_FindPhysicalDevice(r->DeviceList[i].DeviceID);
        // The handle the driver holds now is preferred over the one in the request; the listed
        // handle serves only when the id is not found.
        child->DevHandle = disk != nullptr ? disk->DeviceID.DeviceHandle : r->DeviceList[i].DeviceHandle;
        child->pCallback = QM_ChildCompletedIoCallback;
        QM_UpdateMetaData(child);
    }
}

// Marks or unmarks every listed disk; the status of the first that fails, else 1.
uint32_t MarkGlobal(const QM_CoreManageLogicalDevice* r, bool assign, uint32_t* marked) {
    uint32_t first = QM_STS_SUCCESS;
    *marked = 0;
    for (uint32_t i = 0; i < r->DeviceCount; i++) {
        const uint32_t s = assign ? QM_AssignPhysicalDeviceGlobalSpare(r->DeviceList[i])
                                  : QM_DeassignPhysicalDeviceGlobalSpare(r->DeviceList[i]);
        // A failure does not stop the loop, so the remaining disks are still tried. With the
        // second of three disks refused, marked ends at 2 and the result is that disk's status.
        if (s == QM_STS_SUCCESS)
            (*marked)++;
        else if (first == QM_STS_SUCCESS)
            first = s;
    }
    return first;
}

void MarkGlobalOnly(QM_CoreIoc* block, bool assign) {
    uint32_t marked = 0;
    MarkGlobal(RecordOf(block), assign, &marked);
    // One changed disk is enough for success; an empty list or a refusal of every disk gives
    // failure. No metadata update is started here, unlike in QM_ManageGlobalSpare.
    block->ReturnStatus = marked > 0 ? QM_STS_SUCCESS : QM_STS_FAILURE;
    QM_ScheduleCallback(block);
}

// ---- rebuild check ----------------------------------------------------------------------------------------

void RebuildStarted(QM_Ioc* c) {
    auto* child = static_cast<QM_CoreIoc*>(c);
    QM_CoreIoc* block = QM_ParentOf(child);
    // The lock is held in the child's name, so it is released before the child list is freed.
    QM_ReleaseConfigWriteLock(child);
    QM_FreeChildList(block);
    QM_ResumeCaller(block);  // with its own status
}

void RebuildLocked(QM_Ioc* c) {
    auto* child = static_cast<QM_CoreIoc*>(c);
    // The check runs with the configuration lock held, so its answer still stands when the
    // transform is set up. A refusal goes straight to RebuildStarted, which must run on both paths
    // to release the lock.
    if (QM_TransformCheck(child) != QM_STS_SUCCESS) {
        RebuildStarted(child);
        return;
    }
    child->TaskRequestCode = 265;
    child->pCallback = RebuildStarted;
    QM_SetupTransform(child);
}

void RebuildGotChild(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    QM_CoreIoc* child = QM_ListChild(block, 0);
    child->LogicalDevHandle = block->LogicalDevHandle;
    child->DevHandle = block->LogicalDevHandle;
    child->CoreFlags = 0;  // a rebuild never makes anyone wait for it
    child->pCallback = RebuildLocked;
    QM_GetConfigWriteLock(child, 1);
}

// A dedicated, a global or a distributed spare will each do: with SpareCount 0 and one global
// spare a critical redundant array is due. An array that already has a transform device is left
// alone.
bool RebuildDue(const QM_CoreLogicalDevice* a) {
    return a != nullptr && a->IsArrayCritical() && a->IsArrayRedundant() &&
           (a->SpareCount > 0 || QM_GlobalSpareCount > 0 || a->DistributedSpare > 0) && !a->TransformLogicalDevice;
}

}  // namespace

// ---- list operations ----------------------------------------------------------------------------------------

bool QM_DeviceAlreadyInRaidSet(const QM_CoreLogicalDevice* array, const QM_CoreDeviceIdentifier& disk) {
    // Compares the id alone, so a disk whose handle has changed is still recognised. Id 0 never
    // matches.
    return disk.DeviceID != 0 && AnyElement(array, [&](const QM_CoreLogicalElement* e) { return e->ID.DeviceID == disk.DeviceID; });
}

// Compares the handle alone, whatever the id. Empty elements are skipped so that a zero handle
// does not match them.
bool QM_HandleAlreadyInRaidSet(const QM_CoreLogicalDevice* array, const QM_CoreDeviceIdentifier& disk) {
    return AnyElement(array, [&](const QM_CoreLogicalElement* e) {
        return !Empty(e->ID) && QM_SameHandle(e->ID.DeviceHandle, disk.DeviceHandle);
    });
}

bool QM_HandleAlreadyInSpareList(const QM_CoreLogicalDevice* array, const QM_CoreDeviceIdentifier& disk) {
    for (uint32_t k = 0; k < SpareEntries(array); k++)
        if (!Empty(array->pSpareIdList[k]) && QM_SameHandle(array->pSpareIdList[k].DeviceHandle, disk.DeviceHandle))
            return true;
    return false;
}

// Empties the first element with this disk id but keeps the element's place in its set, marked
// offline. Other flags remain set. Returns 1 when an element was emptied, else 0.
uint32_t QM_RemoveElementFromRaidSet(QM_CoreLogicalDevice* array, const QM_CoreDeviceIdentifier& disk) {
    if (disk.DeviceID == 0) return 0;
    return AnyElement(array, [&](QM_CoreLogicalElement* e) {
        if (e->ID.DeviceID != disk.DeviceID) return false;
        e->ID = QM_Empty_ID;
        e->AllocatedSpace = QM_Space{};
        e->UserDataSpace = QM_Space{};
        e->Flags |= QM_CORE_LOG_ELEMENT_DEVICE_OFFLINE;
        return true;
    }) ? 1u : 0u;
}

// Closes the gaps while it removes: ids 5, 7, 9, 0 without 7 become 5, 9, 0, 0 and the result is
// 1. SpareCount is not changed here; QM_DeassignSpare subtracts the result itself.
uint32_t QM_RemoveSpare(QM_CoreLogicalDevice* array, const QM_CoreDeviceIdentifier& disk) {
    const uint32_t size = SpareEntries(array);
    uint32_t kept = 0, removed = 0;
    for (uint32_t k = 0; k < size; k++) {
        const QM_CoreDeviceIdentifier id = array->pSpareIdList[k];
        if (!Empty(id) && disk.DeviceID != 0 && id.DeviceID == disk.DeviceID) {
            removed++;
            continue;
        }
        array->pSpareIdList[kept++] = id;
    }
    for (uint32_t k = kept; k < size; k++) array->pSpareIdList[k] = QM_Empty_ID;
    return removed;
}

void QM_RemoveAllSpare(QM_CoreLogicalDevice* array) {
    for (uint32_t k = 0; k < SpareEntries(array); k++) array->pSpareIdList[k] = QM_Empty_ID;
    array->SpareCount = 0;
}

// Returns the first filled entry without taking it off the list, so a second call gives the same
// disk until it is removed. An empty identifier means there is no spare or no array.
QM_CoreDeviceIdentifier QM_GetNextSpare(uint32_t slot) {
    const QM_CoreLogicalDevice* a = Slot(slot);
    if (a != nullptr)
        for (uint32_t k = 0; k < SpareEntries(a); k++)
            if (!Empty(a->pSpareIdList[k])) return a->pSpareIdList[k];
    return QM_Empty_ID;
}

uint64_t QM_GetSegmentSize(const QM_CoreLogicalDevice* array) { return FirstSize<&QM_CoreLogicalElement::AllocatedSpace>(array); }

uint64_t QM_GetDataSegmentSize(const QM_CoreLogicalDevice* array) { return FirstSize<&QM_CoreLogicalElement::UserDataSpace>(array); }

// One element without a handle or id, or with a failed I/O, is enough for 1; redundancy plays no
// part. A slot without an array gives 0.
uint32_t QM_IsLogicalDeviceFailed(const QM_CoreIoc* block) {
    const QM_CoreLogicalDevice* a = Slot(SlotOf(block));
    if (a == nullptr) return 0;
    return AnyElement(a, [](const QM_CoreLogicalElement* e) {
        return e->ID.DeviceHandle.Internal == 0 || e->ID.DeviceID == 0 || (e->Flags & QM_CORE_LOG_ELEMENT_IO_FAILED) != 0;
    }) ? 1u : 0u;
}

// ---- spare assignment ------------------------------------------------------------------------------------

void QM_AssignSpare(QM_CoreIoc* block) {
    QM_SaveCallerState(block);
    if (!QM_GetChildList(block, 1, AssignGotChild)) Resume(block, QM_STS_NO_MEMORY_AVAILABLE);
}

void QM_DeassignSpare(QM_CoreIoc* block) {
    QM_CoreLogicalDevice* a = Slot(SlotOf(block));
    const QM_CoreManageLogicalDevice* r = RecordOf(block);
    uint32_t removed = 0;
    if (a != nullptr)
        for (uint32_t i = 0; i < r->DeviceCount; i++) removed += QM_RemoveSpare(a, r->DeviceList[i]);
    // The removals are taken off once for the whole request and the count stops at 0 instead of
    // wrapping.
    if (a != nullptr) a->SpareCount = a->SpareCount > removed ? a->SpareCount - removed : 0;
    block->ReturnStatus = removed > 0 ? QM_STS_SUCCESS : QM_STS_FAILURE;
    QM_ScheduleCallback(block);
}

void QM_ManageGlobalSpare(QM_CoreIoc* block) {
    QM_SaveCallerState(block);
    const QM_CoreManageLogicalDevice* r = RecordOf(block);
    if (r->DeviceCount == 0) {
        Resume(block, QMTL_STS_INVALID_PARAMETER);
        return;
    }
    // Any other command counts as a removal of the mark.
    const bool assign = r->ManageCommand == QM_ASSIGN_GLOBAL_SPARE;
    // Every disk is checked before any mark changes: a refusal leaves every mark as it was.
    for (uint32_t i = 0; i < r->DeviceCount; i++) {
        const uint32_t s = QM_CheckPhysicalDeviceGlobalSpare(r->DeviceList[i]);
        if (s != QM_STS_SUCCESS) {
            Resume(block, s);
            return;
        }
    }
    uint32_t marked = 0;
    MarkGlobal(r, assign, &marked);
    if (!QM_GetChildList(block, r->DeviceCount, GlobalGotChildren)) {
        // The marks have already changed and GlobalWritten will not run, so the counter is brought
        // up to date here.
        QM_UpdateGlobalSpareCounter();
        Resume(block, QM_STS_NO_MEMORY_AVAILABLE);
    }
}

void QM_AssignGlobalSpare(QM_CoreIoc* block) { MarkGlobalOnly(block, true); }
void QM_DeassignGlobalSpare(QM_CoreIoc* block) { MarkGlobalOnly(block, false); }

// The block's command data must be a complete replacement record for the array its handle names.
// On success the array table owns it and the old record is freed; on failure it remains the
// caller's.
void QM_SwitchLogicalDevice(QM_CoreIoc* block) {
    QM_SaveCallerState(block);
    if (!QM_GetChildList(block, 1, SwitchGotChild)) Resume(block, QM_STS_NO_MEMORY_AVAILABLE);
}

// ---- rebuild checks ----------------------------------------------------------------------------------------

void QM_CheckRebuild(QM_CoreIoc* block) {
    if (!RebuildDue(Slot(SlotOf(block)))) {  // the caller goes on through the ready queue
        QM_ScheduleCallback(block);
        return;
    }
    QM_SaveCallerState(block);
    // Without a child block the check is dropped and the caller goes on with its own status, so a
    // shortage of memory here does not fail the caller's work.
    if (!QM_GetChildList(block, 1, RebuildGotChild)) QM_ResumeCaller(block);
}
