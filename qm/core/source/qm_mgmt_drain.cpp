// Quiescing arrays before they change: the drain of one array (or of both arrays of a copy),
// the whole-array write-back, the operations over every array that shut-down, rescan and log
// toss run, the write-intent bitmap clears, the removal of a stopped task, the task time-out
// check, the disks' stored settings and management writes passed to a lower bus.
#include <cstring>
#include <initializer_list>

#include "qm_arrayops.h"
#include "qm_cache.h"
#include "qm_configio.h"
#include "qm_configerror.h"
#include "qm_drivertable.h"
#include "qm_heap.h"
#include "qm_hw_config.h"
#include "qm_ioc.h"
#include "qm_map.h"
#include "qm_mgmt.h"
#include "qm_movers.h"
#include "qm_ondisk.h"
#include "qm_performio.h"
#include "qm_scan.h"
#include "qm_simpleio.h"

namespace {

constexpr uint32_t kBitmapClear = 0x400000;     // the bitmap update clears its range
constexpr uint32_t kWholeArray = 0xFFFFFFFFu;  // a SectorCount standing for the whole array
// The most sectors one data buffer can hold; QM_SetupConfigLower refuses longer writes.
constexpr uint32_t kLowerMaxSectors = QM_DATA_BUFFER_SIZE / QM_SECTOR_SIZE;

QM_CoreLogicalDevice* Slot(uint32_t handle) { return QM_SlotArray(handle); }
uint32_t SlotOf(const QM_CoreIoc* block) { return QM_BlockSlot(block); }
void EndWithStatus(QM_CoreIoc* block, uint32_t status) { QM_EndChildList(block, status); }

void Resume(QM_CoreIoc* block, uint32_t status) { QM_ResumeWithStatus(block, status); }

// The children go; the block continues with the status it came with.
void EndKeepingStatus(QM_CoreIoc* block) {
    // The children go first because a resumed caller may start a new child list on the same block,
    // which has only one child table.
    QM_FreeChildList(block);
    QM_ResumeCaller(block);
}

// Child i of the block's list, addressed to array `slot`.
QM_CoreIoc* ChildFor(QM_CoreIoc* block, uint32_t i, uint32_t slot) {
    QM_CoreIoc* child = QM_ListChild(block, i);
    // The whole handle is emptied before the slot is written, so no other part of an earlier
    // address remains. DevHandle gets the same value for steps that read that field.
    child->LogicalDevHandle = QM_Handle{};
    child->LogicalDevHandle.Internal = static_cast<uint16_t>(slot);
    child->DevHandle = child->LogicalDevHandle;
    return child;
}

void WholeArray(QM_CoreIoc* block) { QM_PointWholeArray(block); }
void Undrain(uint32_t slot) { QM_UndrainLogicalDevice(slot); }

// Starts `op` on a child that reports to its parent's fan-in.
void StartCounted(QM_CoreIoc* child, void (*op)(QM_CoreIoc*)) {
    // Set before op runs, because the operation saves the callback it finds and returns to it at
    // its end.
    child->pCallback = QM_ChildCompletedIoCallback;
    op(child);
}

// ---- drain of one array ----------------------------------------------------------------------------

// Host requests of the array in `slot` already under way.
uint32_t Outstanding(uint32_t slot) {
    QM_Handle h{};
    h.Internal = static_cast<uint16_t>(slot);
    return QM_GetExternalTrackQueueActive(h, 0, Slot(slot)->Capacity);
}

// Installs the drain of the array in `slot` on `child` (counted by its parent), `started`
// requests being under way.
void DrainOne(QM_CoreIoc* child, uint32_t slot, uint32_t started) {
    QM_CoreLogicalDevice* a = Slot(slot);
    QM_CoreLogicalDeviceDriver& row = QM_CoreLogicalDeviceDriverArray[slot];
    child->pCallback = QM_ChildCompletedIoCallback;
    // The child completes at once without waiting for the requests of the drain that is already
    // running. Its own pointer is not stored, so it cannot displace the block waiting there.
    if (a->pDrainIoc || (a->Flags & QM_CORE_LOGICAL_DRAIN_START) || row.pStartIo == QM_DrainDriver) {
        QM_ScheduleCallback(child);  // already in force
        return;
    }
    // An old time-out mark is removed here, since DrainDone would otherwise take it for a failure
    // of this drain.
    a->Flags = (a->Flags & ~QM_CORE_LOGICAL_DRAIN_SHUTDOWN_TIMEOUT) | QM_CORE_LOGICAL_DRAIN_START;
    // From here on new requests reach QM_DrainDriver instead of the array's normal driver, while
    // completions pass QM_DrainExitDriver, which counts down to the end of the drain.
    row = {QM_DrainDriver, QM_DrainExitDriver};
    a->pDrainIoc = child;
    // QM_CheckTaskTimeout measures the wait from this stamp.
    child->TimeStamp = static_cast<int32_t>(QM_Ticks);
    a->StartedIo = started;
    if (started != 0 && a->State != QM_LOGICAL_STATE_OFFLINE) return;  // the exit driver resumes it
    // With no request under way, or with an offline array, no completion is waited for, so the
    // drain is marked complete here and the child continues through the ready queue.
    a->pDrainIoc = nullptr;
    a->StartedIo = 0;
    a->Flags = (a->Flags & ~QM_CORE_LOGICAL_DRAIN_START) | QM_CORE_LOGICAL_DRAIN_COMPLETED;
    QM_ScheduleCallback(child);
}

// The slots a drain of `slot` covers: the slot itself, or a copy's source and target.
uint32_t DrainTargets(uint32_t slot, uint32_t* slots) {
    const QM_CoreLogicalDevice* a = Slot(slot);
    if (a == nullptr) return 0;
    if (a->TransformType != QM_TRANSFORM_COPY_SEGMENTS) {
        slots[0] = slot;
        return 1;
    }
    // Slot 0 stands for no array. A source in slot 3 and a target in slot 5 give {3, 5}; if both
    // ids lead to slot 3 it is entered once, so it is not drained twice. `slots` needs room for
    // two.
    uint32_t n = 0;
    for (uint64_t id : {a->CopyFromID, a->CopyToID}) {
        const uint32_t s = id != 0 ? QM_FindLogicalHandle(id).Internal & QM_LOGICAL_SLOT_MASK : 0;
        if (s != 0 && Slot(s) != nullptr && (n == 0 || slots[0] != s)) slots[n++] = s;
    }
    return n;
}

void DrainDone(QM_Ioc* b) {
    // Runs when all children have reported. On success the arrays stay drained and the caller must
    // lift the drain with QM_UndrainLogicalDevice; on a time-out both are lifted here, even if
    // only one was late. The time-out mark stays set for the caller to collect.
    auto* block = static_cast<QM_CoreIoc*>(b);
    uint32_t slots[2];
    const uint32_t n = DrainTargets(SlotOf(block), slots);
    uint32_t status = QM_STS_SUCCESS;
    for (uint32_t i = 0; i < n; i++)
        if (Slot(slots[i])->Flags & QM_CORE_LOGICAL_DRAIN_SHUTDOWN_TIMEOUT) status = QM_STS_DEVICE_IS_BUSY;
    // Requests may still be running when the wait was given up: nothing may change under them,
    // so the drain is lifted and the caller is told the arrays are busy.
    if (status != QM_STS_SUCCESS)
        for (uint32_t i = 0; i < n; i++) {
            Slot(slots[i])->StartedIo = 0;
            Undrain(slots[i]);
        }
    EndWithStatus(block, status);
}

void DrainGotChildren(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    uint32_t slots[2];
    const uint32_t n = DrainTargets(SlotOf(block), slots);
    // An array that went away while the block waited for children counts as drained.
    if (n == 0) {
        EndWithStatus(block, QM_STS_SUCCESS);
        return;
    }
    // Each array's requests in flight are counted before either array is changed.
    uint32_t started[2];
    for (uint32_t i = 0; i < n; i++) started[i] = Outstanding(slots[i]);
    // Only n children are counted although two were requested. The unused one is still released,
    // because QM_FreeChildList goes by the table size and not by ChildCount.
    block->ChildCount = static_cast<uint16_t>(n);
    block->ChildDoneCount = 0;
    block->ReturnStatus = QM_STS_SUCCESS;
    block->pCallback = DrainDone;
    for (uint32_t i = 0; i < n; i++) DrainOne(ChildFor(block, i, slots[i]), slots[i], started[i]);
}

// ---- whole-array write-back -------------------------------------------------------------------------
// Whole-array flushes of one array run one at a time, from the drain to the driver's return: a
// second one started meanwhile would take over the first's drain (which then never resumes) or
// release the array while the first still writes, and its caller could hear of an end before
// the data it wrote was on the members.

void FlushTurn(QM_Ioc* c);

// The next flush waiting for the array gets its turn (also when the array went meanwhile: each
// waiter then ends in turn, finding it gone).
void PassFlushTurn(QM_CoreIoc* child) {
    // The link is read and cut before the child ends, since the child is released together with
    // its parent's list. With A holding and B and C waiting, B becomes the holder and keeps its
    // own link to C.
    QM_Ioc* next = child->pSerializerDownLink;
    child->pSerializerDownLink = nullptr;
    QM_CoreLogicalDevice* a = Slot(SlotOf(child));
    // A child that is not the recorded holder leaves the record alone. Without a waiter the holder
    // becomes null and the next flush can start directly.
    if (a != nullptr && a->pWholeFlushHolder.get() == child) a->pWholeFlushHolder = static_cast<QM_CoreIoc*>(next);
    if (next == nullptr) return;
    next->pCallback = FlushTurn;
    QM_ScheduleCallback(next);
}

void FlushWritten(QM_Ioc* c) {
    auto* child = static_cast<QM_CoreIoc*>(c);
    QM_CoreIoc* block = QM_ParentOf(child);
    // TaskRequestCode is set only if this flush drained the array itself, so a drain that someone
    // else needs is not lifted. The turn is passed on before EndWithStatus, which releases the
    // child.
    if (child->TaskRequestCode != 0) Undrain(SlotOf(block));
    PassFlushTurn(child);
    EndWithStatus(block, child->ReturnStatus);
}

void FlushWriteBack(QM_CoreIoc* child) {
    QM_CoreLogicalDevice* a = Slot(SlotOf(child));
    child->pCallback = FlushWritten;
    // Ends through FlushWritten rather than directly, so that the next waiter still gets its turn.
    if (a == nullptr) {  // gone while it drained
        child->ReturnStatus = QM_STS_DEVICE_NOT_FOUND;
        FlushWritten(child);
        return;
    }
    // FlushTurn set this to 0, so it receives a tick only when the write-back itself begins, not
    // while the array drains.
    a->FlushStartTicks = QM_Ticks;
    WholeArray(child);
    QM_CacheFlushNextRegion(child);
}

void FlushDrained(QM_Ioc* c) {
    auto* child = static_cast<QM_CoreIoc*>(c);
    if (child->ReturnStatus != QM_STS_SUCCESS) {
        // Cleared so that FlushWritten does not lift the drain a second time. The time-out mark is
        // taken off as well, so no later operation reports it as its own.
        child->TaskRequestCode = 0;  // the drain lifted itself
        QM_TakeShutdownTimeout(Slot(SlotOf(child)));
        FlushWritten(child);
        return;
    }
    // The drain is over but its block is still recorded. Left in place, QM_CheckTaskTimeout could
    // later treat the flush as a drain that never finished.
    if (QM_CoreLogicalDevice* a = Slot(SlotOf(child))) a->pDrainIoc = nullptr;
    FlushWriteBack(child);
}

// The child's turn has come: the array is drained when idle, then written back.
void FlushTurn(QM_Ioc* c) {
    auto* child = static_cast<QM_CoreIoc*>(c);
    QM_CoreLogicalDevice* a = Slot(SlotOf(child));
    child->TaskRequestCode = 0;
    if (a == nullptr) {
        child->ReturnStatus = QM_STS_DEVICE_NOT_FOUND;
        child->pCallback = FlushWritten;
        FlushWritten(child);
        return;
    }
    a->FlushStartTicks = 0;
    // An array running a task goes on with it; only an idle array is drained first.
    child->TaskRequestCode = a->TransformType == 0 ? 1 : 0;
    if (child->TaskRequestCode == 0) {
        FlushWriteBack(child);
        return;
    }
    child->pCallback = FlushDrained;
    QM_DrainLogicalDevice(child);
}

// Looks the array up again, since it may have gone while the block waited for its child. The first
// flush becomes the holder and starts; later ones are appended at the tail of the link chain, so
// they run in order of arrival.
void FlushGotChild(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    QM_CoreIoc* child = ChildFor(block, 0, SlotOf(block));
    QM_CoreLogicalDevice* a = Slot(SlotOf(block));
    if (a == nullptr) {
        EndWithStatus(block, QM_STS_DEVICE_NOT_FOUND);
        return;
    }
    child->pSerializerDownLink = nullptr;
    QM_CoreIoc* last = a->pWholeFlushHolder;
    if (last == nullptr) {
        a->pWholeFlushHolder = child;
        FlushTurn(child);
        return;
    }
    while (last->pSerializerDownLink) last = static_cast<QM_CoreIoc*>(last->pSerializerDownLink.get());
    last->pSerializerDownLink = child;
}

// ---- operations over every array ------------------------------------------------------------------------

enum AllArraysKind : uint32_t { kDrainAll, kFlushAll, kStopAll, kRebuildAll };

// A rebuild check concerns redundant arrays that have lost redundancy; the other three operations
// take every array that is not dead.
bool Qualifies(uint32_t kind, const QM_CoreLogicalDevice* a) {
    if (a == nullptr) return false;
    if (kind == kRebuildAll) return a->IsArrayCritical() && a->IsArrayRedundant();
    return !a->IsArrayDead();
}

void FlushWholeArray(QM_CoreIoc* child) {
    WholeArray(child);
    QM_CacheFlushNextRegion(child);
}
void StopTask(QM_CoreIoc* child) { QM_ShutdownLogicalDeviceTask(child, 0); }

void StartAllArraysStep(uint32_t kind, QM_CoreIoc* child) {
    switch (kind) {
        case kDrainAll: StartCounted(child, QM_DrainLogicalDevice); return;
        case kFlushAll: StartCounted(child, FlushWholeArray); return;
        case kStopAll: StartCounted(child, StopTask); return;
        default: StartCounted(child, QM_CheckRebuild); return;
    }
}

// The kind is a template argument, so each operation has its own callback and nothing about the
// kind has to be stored in the block.
template <uint32_t Kind>
void AllArraysDone(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    if (Kind == kRebuildAll) {  // the caller goes on with its own status
        EndKeepingStatus(block);
        return;
    }
    uint32_t status = block->ReturnStatus;
    // Covers every slot, as the list of started arrays is not kept. The time-out mark is taken
    // before status is compared, so it is cleared on each array even when an earlier error already
    // decides the result.
    for (uint32_t i = 1; i < QM_MAX_LOGICAL_DEVICES; i++) {
        QM_CoreLogicalDevice* a = Slot(i);
        if (a == nullptr) continue;
        if (Kind == kDrainAll) a->pDrainIoc = nullptr;
        // A task that would not stop in time is still running: its array is busy.
        if ((Kind == kStopAll || Kind == kDrainAll) && QM_TakeShutdownTimeout(a) && status == QM_STS_SUCCESS)
            status = QM_STS_DEVICE_IS_BUSY;
    }
    EndWithStatus(block, status);
}

template <uint32_t Kind>
void AllArraysGotChildren(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    // The table was sized before the wait for children, and arrays may have changed since then.
    // They are tested again, and `started < room` keeps newly qualified ones from running past the
    // list.
    const uint32_t room = QM_ChildListCount(block);
    uint32_t started = 0;
    // Slot numbers are held in bytes, so QM_MAX_LOGICAL_DEVICES must not exceed 256.
    uint8_t slots[QM_MAX_LOGICAL_DEVICES];
    for (uint32_t i = 1; i < QM_MAX_LOGICAL_DEVICES && started < room; i++)
        if (Qualifies(Kind, Slot(i))) slots[started++] = static_cast<uint8_t>(i);
    if (Kind != kRebuildAll) block->ReturnStatus = QM_STS_SUCCESS;
    block->ChildCount = static_cast<uint16_t>(started);
    block->ChildDoneCount = 0;
    block->pCallback = AllArraysDone<Kind>;
    // Without children no completion would ever call AllArraysDone, so the block is queued for it
    // directly.
    if (started == 0) {
        QM_ScheduleCallback(block);
        return;
    }
    // Every child is started before any completion is counted: all are on the ready queue or
    // waiting, since each operation continues its block through a later step.
    for (uint32_t i = 0; i < started; i++) StartAllArraysStep(Kind, ChildFor(block, i, slots[i]));
}

template <uint32_t Kind>
void AllArrays(QM_CoreIoc* block) {
    // Comes first because QM_GetChildList replaces the block's callback with its own next step.
    QM_SaveCallerState(block);
    uint32_t count = 0;
    for (uint32_t i = 1; i < QM_MAX_LOGICAL_DEVICES; i++)
        if (Qualifies(Kind, Slot(i))) count++;
    if (count == 0) {  // nothing to do: the caller goes on through the ready queue
        if (Kind != kRebuildAll) block->ReturnStatus = QM_STS_SUCCESS;
        QM_ScheduleCallback(block);
        return;
    }
    if (!QM_GetChildList(block, count, AllArraysGotChildren<Kind>)) Resume(block, QM_STS_NO_MEMORY_AVAILABLE);
}

// ---- bitmap clears ----------------------------------------------------------------------------------------

void FastClearDone(QM_Ioc* c) { EndKeepingStatus(QM_ParentOf(c)); }

// The short form: it takes no lock and neither drains nor writes back. It leaves an array with a
// started task alone, and the result of the clear does not reach the caller.
void FastClearGotChild(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    QM_CoreLogicalDevice* a = QM_GetNextBitMapClearDevice();
    if (a == nullptr || a->TransformState == QM_TRANSFORM_STARTED) {
        EndKeepingStatus(block);
        return;
    }
    QM_CoreIoc* child = ChildFor(block, 0, a->ID.DeviceHandle.Internal & QM_LOGICAL_SLOT_MASK);
    child->pLogicalDevice = a;
    child->CoreFlags |= kBitmapClear;
    WholeArray(child);
    child->pCallback = FastClearDone;
    QM_SetLogicalBitmap(child);
}

// QM_ClearTouchedMaps on its child: lock, choose, drain, write back, clear, undrain, unlock.
void TouchedEnd(QM_CoreIoc* child) {
    // The lock belongs to the child, so it must be given back before the child is released with
    // its parent's list.
    QM_ReleaseConfigWriteLock(child);
    EndKeepingStatus(QM_ParentOf(child));
}

void TouchedCleared(QM_Ioc* c) {
    auto* child = static_cast<QM_CoreIoc*>(c);
    child->CoreFlags &= ~kBitmapClear;
    // Requests are let in again only after the marks are gone; otherwise the clear could erase the
    // mark of a write that has just started.
    Undrain(SlotOf(child));
    TouchedEnd(child);
}

void TouchedWritten(QM_Ioc* c) {
    auto* child = static_cast<QM_CoreIoc*>(c);
    child->pLogicalDevice = Slot(SlotOf(child));
    // Tells QM_SetLogicalBitmap to clear the range set below instead of marking it. TouchedCleared
    // removes the bit again.
    child->CoreFlags |= kBitmapClear;
    WholeArray(child);
    child->pCallback = TouchedCleared;
    QM_SetLogicalBitmap(child);
}

void TouchedDrained(QM_Ioc* c) {
    auto* child = static_cast<QM_CoreIoc*>(c);
    // A failed drain has already been lifted by DrainDone, so only the time-out mark and the lock
    // remain to be cleared up. The bitmap keeps its marks.
    if (child->ReturnStatus != QM_STS_SUCCESS) {
        QM_TakeShutdownTimeout(Slot(SlotOf(child)));
        TouchedEnd(child);
        return;
    }
    Slot(SlotOf(child))->pDrainIoc = nullptr;
    // The cached data has to be written to the members before the marks go, since a mark is what
    // shows that a region may still differ between them.
    WholeArray(child);
    child->pCallback = TouchedWritten;
    QM_CacheFlushNextRegion(child);
}

void TouchedLocked(QM_Ioc* c) {
    auto* child = static_cast<QM_CoreIoc*>(c);
    // The array is chosen while the configuration lock is held. One with a started task, or with a
    // bitmap check running or pending, is skipped because such work still depends on the marks.
    QM_CoreLogicalDevice* a = QM_GetNextBitMapClearDevice();
    if (a == nullptr || a->TransformState == QM_TRANSFORM_STARTED ||
        a->TransformType == QM_TRANSFORM_CHECK_BITMAP_REDUNDANCY ||
        (a->Attribute & QM_CORE_LOGICAL_ATTRIBUTE_CHECK_BITMAP_REDUNDANCY_PENDING)) {
        TouchedEnd(child);
        return;
    }
    child->LogicalDevHandle = QM_Handle{};
    child->LogicalDevHandle.Internal = a->ID.DeviceHandle.Internal & QM_LOGICAL_SLOT_MASK;
    child->DevHandle = child->LogicalDevHandle;
    child->pLogicalDevice = a;
    // The range must be in place before the test for set bits. With no bit set there is nothing to
    // clear, and host requests are spared a needless drain.
    WholeArray(child);
    if (QM_IsAnyBitInBitmapSet(child) == 0) {
        TouchedEnd(child);
        return;
    }
    child->pCallback = TouchedDrained;
    QM_DrainLogicalDevice(child);
}

void TouchedGotChild(QM_Ioc* b) {
    QM_CoreIoc* child = QM_ListChild(static_cast<QM_CoreIoc*>(b), 0);
    child->pCallback = TouchedLocked;
    QM_GetConfigWriteLock(child, 1);
}

// ---- removal of a task that is not running ----------------------------------------------------------------

void RemovedEnd(QM_CoreIoc* child, uint32_t status) {
    // The lock is released only if the child took it itself; one held by the parent stays with the
    // parent.
    if (QM_CheckIocConfigWriteLock(child)) QM_ReleaseConfigWriteLock(child);
    EndWithStatus(QM_ParentOf(child), status);
}

void RemovedDrivers(QM_Ioc* c) {
    auto* child = static_cast<QM_CoreIoc*>(c);
    // The drain is lifted only after the task has been taken out of the driver setup, so held
    // requests go to the array in its new form.
    Undrain(SlotOf(child));
    RemovedEnd(child, QM_STS_SUCCESS);
}

void RemovedDrained(QM_Ioc* c) {
    auto* child = static_cast<QM_CoreIoc*>(c);
    // On a time-out the task is left as it is and the caller receives the drain's status. The
    // drain itself has already been lifted.
    if (child->ReturnStatus != QM_STS_SUCCESS) {
        QM_TakeShutdownTimeout(Slot(SlotOf(child)));
        RemovedEnd(child, child->ReturnStatus);
        return;
    }
    const uint32_t slot = SlotOf(child);
    QM_CoreLogicalDevice* t = Slot(slot);
    t->pDrainIoc = nullptr;
    // Runs while the array is still drained and before the task is removed. A copy involves two
    // arrays and therefore has its own update routine.
    QM_ClearTaskLog(slot, 1);
    child->pCallback = RemovedDrivers;
    if (t->TransformType == QM_TRANSFORM_COPY_SEGMENTS)
        QM_CopyUpdateDriver(child);
    else
        QM_RemoveTransformUpdateDriver(child);
}

void RemovedLocked(QM_Ioc* c) {
    auto* child = static_cast<QM_CoreIoc*>(c);
    const QM_CoreLogicalDevice* t = QM_FindTaskLogicalDevice(SlotOf(child));
    if (t == nullptr) {
        RemovedEnd(child, QM_STS_DEVICE_NOT_FOUND);
        return;
    }
    // The record that carries the task may sit in another slot than the array the caller named, so
    // the child is readdressed and the drain and the removal both work on that record.
    child->LogicalDevHandle.Internal = t->ID.DeviceHandle.Internal & QM_LOGICAL_SLOT_MASK;
    child->DevHandle = child->LogicalDevHandle;
    child->pCallback = RemovedDrained;
    QM_DrainLogicalDevice(child);
}

void RemovedGotChild(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    QM_CoreIoc* child = ChildFor(block, 0, SlotOf(block));
    child->pCallback = RemovedLocked;
    // If the parent already owns the lock, the child goes straight on instead of queueing for it,
    // and RemovedEnd then leaves the lock alone.
    if (QM_CheckParentOwnConfigWriteLock(child)) {
        RemovedLocked(child);
        return;
    }
    QM_GetConfigWriteLock(child, 0);
}

// ---- stored disk settings ------------------------------------------------------------------------------------

// The feature bit a disk command sets (set) or clears, 0 for a command that changes none.
uint32_t FeatureOf(uint32_t code, bool* set) {
    *set = code == QM_ENABLE_WRITE_CACHE || code == QM_ENABLE_READ_LOOK_AHEAD || code == QM_SMART_ON;
    // The on and off commands of a pair share one bit; the `set` output tells them apart.
    switch (code) {
        case QM_ENABLE_WRITE_CACHE:
        case QM_DISABLE_WRITE_CACHE: return QM_PDF_ENABLE_WRITE_CACHE;
        case QM_ENABLE_READ_LOOK_AHEAD:
        case QM_DISABLE_READ_LOOK_AHEAD: return QM_PDF_ENABLE_READ_LOOK_AHEAD;
        case QM_SMART_ON:
        case QM_SMART_OFF: return QM_PDF_ENABLE_SMART;
        default: return 0;
    }
}

// How many disk entries fit into one command block after the write header and the fixed part of
// the structure. It bounds PhysicalDeviceCount before the list is read.
constexpr uint32_t kMaxFeatureDisks =
    (QM_LOWER_COMMAND_BYTES - QM_CFG_WRITE_HEAD_SIZE - offsetof(QM_CW_ManagePhysicalDevice, DeviceList)) /
    sizeof(QM_DeviceIdentifier_LE);

void FeatureGotChildren(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    const auto* w = static_cast<const QM_CfgWrite*>(block->pCommandData.get());
    const QM_CW_ManagePhysicalDevice& p = w->ManagePhysicalDevice;
    // Equals the disk count of the command, since QM_UpdateDeviceFeature asked for one child per
    // listed disk. The counters and the callback are set before the first child can complete.
    const uint32_t n = QM_ChildListCount(block);
    block->ChildCount = static_cast<uint16_t>(n);
    block->ChildDoneCount = 0;
    block->ReturnStatus = QM_STS_SUCCESS;
    block->pCallback = [](QM_Ioc* x) {
        auto* y = static_cast<QM_CoreIoc*>(x);
        EndWithStatus(y, y->ReturnStatus);
    };
    bool set = false;
    const uint32_t bit = FeatureOf(p.ManageCommand, &set);
    for (uint32_t i = 0; i < n; i++) {
        QM_CoreIoc* child = QM_ListChild(block, i);
        QM_LoadHandle(child->DevHandle, p.DeviceList[i].DeviceHandle);
        child->Flags = QM_IOC_WRITE;
        child->SectorStart = 0;
        child->SectorCount = 0;
        child->pCallback = QM_ChildCompletedIoCallback;
        QM_CorePhysicalDevice* disk = QM_SearchCorePhysicalDevice(child->DevHandle);
        // A disk that is not found does not fail the command: its child still has the success
        // status from QM_ListChild and is simply counted as done.
        if (disk == nullptr) {
            QM_ScheduleCallback(child);
            continue;
        }
        // An unrecognized command gives bit 0, and both forms then leave Features unchanged.
        disk->Features = set ? disk->Features | bit : disk->Features & ~bit;
        // Other device types keep the setting only in memory; no metadata is written for them.
        if (disk->DeviceType != QM_DEV_QUILLMAR_DISK) {
            QM_ScheduleCallback(child);
            continue;
        }
        QM_UpdateMetaData(child);
    }
}

// ---- management writes passed to a lower bus -------------------------------------------------------------------

void BuildWritten(QM_Ioc* c) {
    auto* child = static_cast<QM_CoreIoc*>(c);
    // The command copy has to go here, because ending the parent's list releases the child that
    // holds the pointer.
    QM_InternalFree(child->pCommandData.get());
    child->pCommandData = nullptr;
    EndWithStatus(QM_ParentOf(child), child->ReturnStatus);
}

void BuildGotChild(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    QM_CoreIoc* child = QM_ListChild(block, 0);
    auto* command = static_cast<uint8_t*>(QM_InternalMalloc(QM_LOWER_COMMAND_BYTES));
    if (command == nullptr) {
        EndWithStatus(block, QM_STS_NO_MEMORY_AVAILABLE);
        return;
    }
    // Zeroed first, so a request shorter than the block leaves zeros behind its data and not old
    // heap contents. The copy must live until BuildWritten, as the lower write reads it.
    std::memset(command, 0, QM_LOWER_COMMAND_BYTES);
    QM_GetIocBufferData(block, command, QM_LOWER_COMMAND_BYTES);
    child->DevHandle = block->DevHandle;
    child->pCommandData = command;
    child->pCallback = BuildWritten;
    QM_ConfigWriteLower(child);
}

void LowerWritten(QM_Ioc* c) {
    auto* child = static_cast<QM_CoreIoc*>(c);
    EndWithStatus(QM_ParentOf(child), child->ReturnStatus);
}

void LowerMoved(QM_Ioc* c) {
    auto* child = static_cast<QM_CoreIoc*>(c);
    // If the copy failed, nothing is sent to the lower bus; the status goes up through the same
    // end as a finished write.
    if (child->ReturnStatus != QM_STS_SUCCESS) {
        LowerWritten(child);
        return;
    }
    child->pCallback = LowerWritten;
    // The child now acts as a block with a child list of its own, and BuildGotChild reads the
    // command out of the buffer that LowerGotBuffer filled.
    QM_BuildConfigWrite(child);
}

void LowerGotBuffer(QM_Ioc* c) {
    auto* child = static_cast<QM_CoreIoc*>(c);
    QM_CoreIoc* block = QM_ParentOf(child);
    // A data buffer holds earlier data: what the host did not send is zero.
    QM_pInitStruct->pMidMemClear(child->AddrList.pAddr[0].PhysicalAddr, child->AddrList.MemoryId,
                                 QM_DATA_BUFFER_SIZE);
    // Points the child at its own buffer from the beginning, which is where the next step reads
    // the command from.
    child->pAddrList = &child->AddrList;
    child->AddrElement = 0;
    child->AddrOffset = 0;
    child->ReturnStatus = QM_STS_SUCCESS;
    child->pCallback = LowerMoved;
    QM_MemMoveList(child, &child->AddrList, 0, 0, block->pAddrList, block->AddrElement, block->AddrOffset,
                   block->SectorCount);
}

void LowerGotChild(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    QM_CoreIoc* child = QM_ListChild(block, 0);
    child->DevHandle = block->DevHandle;
    child->Flags = QM_IOC_WRITE;
    // Continues once the data buffer has been granted. The buffer stays with the child and is
    // released with it by QM_FreeChildList.
    child->pCallback = LowerGotBuffer;
    QM_GetDataMemoryBlocking(child, &child->AddrList, 1, 0, nullptr);
}

}  // namespace

// ---- shared steps and child lists ------------------------------------------------------------------------------

void QM_PointWholeArray(QM_CoreIoc* block) {
    // Both the current and the saved range are set, so a step that restores or reads the saved
    // pair still covers the whole array.
    block->SectorStart = 0;
    block->LogicalSector = 0;
    block->SectorCount = kWholeArray;
    block->SavedLogicalSector = 0;
    block->SavedSectorCount = kWholeArray;
}

void QM_UndrainLogicalDevice(uint32_t slot) {
    // The normal driver must be back in the row before the held requests are released; in the
    // other order they would meet QM_DrainDriver again.
    QM_ConfigUpdateDriver(slot);
    QM_ReleaseDrainQueue(slot);
}

void QM_EndChildList(QM_CoreIoc* block, uint32_t status) {
    QM_FreeChildList(block);
    Resume(block, status);
}

namespace {
// ChildTableCount decides where the table lies, so this must be called before that count is
// cleared.
ptr32<QM_CoreIoc>* ChildTableOf(QM_CoreIoc* block) {
    return block->ChildTableCount > QM_CHILD_TABLE_SIZE ? static_cast<ptr32<QM_CoreIoc>*>(block->pChildList.get())
                                                        : block->ChildTable;
}
}  // namespace

// Collects the children and continues at `next`, possibly after a wait. The caller's callback is
// overwritten and must have been saved before. False means that no memory was available for a long
// table; the callback is then untouched and the caller has to resume the block itself.
bool QM_GetChildList(QM_CoreIoc* block, uint32_t count, QM_IocCallback next) {
    if (count == 0) count = 1;
    ptr32<QM_CoreIoc>* table = block->ChildTable;
    // Small lists stay in the block; only a long one takes heap memory.
    if (count > QM_CHILD_TABLE_SIZE) {
        table = static_cast<ptr32<QM_CoreIoc>*>(QM_InternalMalloc(count * sizeof(ptr32<QM_CoreIoc>)));
        if (table == nullptr) return false;
        block->pChildList = table;
    }
    // Cleared so that QM_FreeChildList can skip any entry that holds no child.
    for (uint32_t i = 0; i < count; i++) table[i] = nullptr;
    block->ChildTableCount = count;
    block->pCallback = next;
    QM_GetIocBlocking(block, table, count);
    return true;
}

// Each call resets the parent link and the status, so fetching a child again after it has
// completed loses its result. The index must be below the count of the list.
QM_CoreIoc* QM_ListChild(QM_CoreIoc* block, uint32_t i) {
    QM_CoreIoc* child = ChildTableOf(block)[i];
    child->pParentIoc = block;
    child->ReturnStatus = QM_STS_SUCCESS;
    return child;
}

void QM_FreeChildList(QM_CoreIoc* block) {
    // Taken before the count is zeroed, since the count selects the table. With the count at 0 a
    // second call finds nothing to release.
    ptr32<QM_CoreIoc>* table = ChildTableOf(block);
    const uint32_t count = block->ChildTableCount;
    block->ChildTableCount = 0;
    for (uint32_t i = 0; i < count; i++) {
        QM_CoreIoc* child = table[i];
        table[i] = nullptr;
        if (child == nullptr) continue;
        // The memory attached to the child goes before the child itself, because the child holds
        // the references to it.
        QM_FreeMemory(child);
        QM_FreeIoc(child);
    }
    if (count > QM_CHILD_TABLE_SIZE) {
        QM_InternalFree(table);
        block->pChildList = nullptr;
    }
}

uint32_t QM_CommandBlockBytes(const QM_CoreIoc* block) {
    // The smaller of the buffer and what the parent request sent: with 512-byte sectors, 8 sectors
    // limit a 65536-byte buffer to 4096 bytes. Without a parent the whole buffer counts. The
    // product is taken in 64 bits so that a large sector count cannot wrap.
    uint64_t bytes = block->AddrList.pAddr[0].Size;
    const QM_Ioc* request = block->pParentIoc.get();
    if (request != nullptr && uint64_t{request->SectorCount} * QM_SECTOR_SIZE < bytes)
        bytes = uint64_t{request->SectorCount} * QM_SECTOR_SIZE;
    return static_cast<uint32_t>(bytes);
}

// ---- drains and write-backs -----------------------------------------------------------------------------------------

void QM_DrainLogicalDevice(QM_CoreIoc* block) {
    QM_SaveCallerState(block);
    // Two children are requested in advance because a copy drains both its source and its target;
    // which arrays are concerned is settled in DrainGotChildren.
    if (!QM_GetChildList(block, 2, DrainGotChildren)) Resume(block, QM_STS_NO_MEMORY_AVAILABLE);
}

void QM_FlushCacheLogicalDevice(QM_CoreIoc* block) {
    QM_SaveCallerState(block);
    QM_CoreLogicalDevice* a = Slot(SlotOf(block));
    if (a == nullptr) {
        Resume(block, QM_STS_DEVICE_NOT_FOUND);
        return;
    }
    if (!QM_GetChildList(block, 1, FlushGotChild)) Resume(block, QM_STS_NO_MEMORY_AVAILABLE);
}

// Leaves the arrays drained: nothing in this path puts the normal drivers back, so that is up to
// the caller.
void QM_DrainAllLogicalDevice(QM_CoreIoc* block) { AllArrays<kDrainAll>(block); }
// Writes every array back without draining it and without waiting for a turn, unlike
// QM_FlushCacheLogicalDevice.
void QM_FlushCacheAllLogicalDevice(QM_CoreIoc* block) { AllArrays<kFlushAll>(block); }
void QM_ShutdownTaskAllLogicalDevice(QM_CoreIoc* block) { AllArrays<kStopAll>(block); }
void QM_CheckRebuildAll(QM_CoreIoc* block) { AllArrays<kRebuildAll>(block); }

void QM_FastClearTouchedMaps(QM_CoreIoc* block) {
    QM_SaveCallerState(block);
    // A shortage of memory only means that the marks stay set, so the caller continues with its
    // status unchanged.
    if (!QM_GetChildList(block, 1, FastClearGotChild)) QM_ResumeCaller(block);
}

void QM_ClearTouchedMaps(QM_CoreIoc* block) {
    QM_SaveCallerState(block);
    if (!QM_GetChildList(block, 1, TouchedGotChild)) QM_ResumeCaller(block);
}

void QM_DeleteNotRunningLogicalDeviceTask(QM_CoreIoc* block) {
    QM_SaveCallerState(block);
    if (!QM_GetChildList(block, 1, RemovedGotChild)) Resume(block, QM_STS_NO_MEMORY_AVAILABLE);
}

// ---- the task time-out ---------------------------------------------------------------------------------------------

bool QM_TakeShutdownTimeout(QM_CoreLogicalDevice* array) {
    // Tests and clears in one step, so each time-out is reported once. A null array is accepted,
    // since it may have gone meanwhile.
    if (array == nullptr || !(array->Flags & QM_CORE_LOGICAL_DRAIN_SHUTDOWN_TIMEOUT)) return false;
    array->Flags &= ~QM_CORE_LOGICAL_DRAIN_SHUTDOWN_TIMEOUT;
    return true;
}

uint32_t QM_CheckTaskTimeout() {
    for (uint32_t i = 1; i < QM_MAX_LOGICAL_DEVICES; i++) {
        QM_CoreLogicalDevice* a = Slot(i);
        if (a == nullptr || !a->pDrainIoc) continue;
        QM_CoreIoc* waiter = a->pDrainIoc;
        // Unsigned subtraction keeps the result right when the tick counter wraps: a stamp of
        // 0xFFFFFFFB and a counter of 5 give 10.
        const uint32_t elapsed = QM_Ticks - static_cast<uint32_t>(waiter->TimeStamp);
        if (elapsed <= QM_CORE_TASK_SHUTDOWN_TIMEOUT) continue;
        QM_CorePrintf("QM_CheckTaskTimeout: Logical Device %d - DrainIO timeout - %d\n", i, elapsed);
        // The mark and the cleared pointer must be in place before the callback runs, since
        // DrainDone reads the mark to report the arrays as busy.
        a->Flags = (a->Flags & ~QM_CORE_LOGICAL_DRAIN_START) | QM_CORE_LOGICAL_DRAIN_SHUTDOWN_TIMEOUT;
        a->pDrainIoc = nullptr;
        waiter->pCallback(waiter);
        // One time-out is handled per call, as the callback may change arrays that the loop has
        // yet to visit. Drains are looked at before task shutdowns; 0 means that nothing was late.
        return 1;
    }
    for (uint32_t i = 1; i < QM_MAX_LOGICAL_DEVICES; i++) {
        QM_CoreLogicalDevice* a = Slot(i);
        if (a == nullptr || !a->pTaskShutdownIoc) continue;
        QM_CoreIoc* first = a->pTaskShutdownIoc;
        const uint32_t elapsed = QM_Ticks - static_cast<uint32_t>(first->TimeStamp);
        if (elapsed <= QM_CORE_TASK_SHUTDOWN_TIMEOUT) continue;
        QM_CorePrintf("QM_CheckTaskTimeout: Logical Device %d - shutdown timeout - %d\n", i, elapsed);
        // The waiting block is resumed although the task still runs; the mark lets the operation
        // that asked for the stop report the array as busy.
        a->Flags |= QM_CORE_LOGICAL_DRAIN_SHUTDOWN_TIMEOUT;
        a->pTaskShutdownIoc = nullptr;
        QM_ScheduleCallbackShutdownIoc(first);
        return 1;
    }
    return 0;
}

// ---- disk settings and lower writes ---------------------------------------------------------------------------------

void QM_UpdateDeviceFeature(QM_CoreIoc* block) {
    QM_SaveCallerState(block);
    const auto* w = static_cast<const QM_CfgWrite*>(block->pCommandData.get());
    // The count comes from the command itself, so it is checked before FeatureGotChildren uses it
    // to index the device list.
    if (w == nullptr || w->ManagePhysicalDevice.PhysicalDeviceCount > kMaxFeatureDisks) {
        Resume(block, QMTL_STS_INVALID_PARAMETER);
        return;
    }
    const uint32_t n = w->ManagePhysicalDevice.PhysicalDeviceCount;
    if (n == 0) {
        Resume(block, QM_STS_SUCCESS);
        return;
    }
    if (!QM_GetChildList(block, n, FeatureGotChildren)) Resume(block, QM_STS_NO_MEMORY_AVAILABLE);
}

void QM_SetupConfigLower(QM_CoreIoc* block) {
    QM_SaveCallerState(block);
    // One command block, within one data buffer.
    if (block->SectorCount == 0 || block->SectorCount > kLowerMaxSectors) {
        Resume(block, QM_STS_INVALID_BUFFER);
        return;
    }
    if (!QM_GetChildList(block, 1, LowerGotChild)) Resume(block, QM_STS_NO_MEMORY_AVAILABLE);
}

// Copies the command out of the block's buffer into zeroed heap memory and passes it to the lower
// bus. The block must already point at its data, since BuildGotChild reads from there.
void QM_BuildConfigWrite(QM_CoreIoc* block) {
    QM_SaveCallerState(block);
    if (!QM_GetChildList(block, 1, BuildGotChild)) Resume(block, QM_STS_NO_MEMORY_AVAILABLE);
}
