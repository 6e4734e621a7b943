// Handlers of the management write commands that change arrays and disks: create, delete,
// initialise, split, offline, task control, swap and the stored disk settings.
//
// Every handler runs on the command block the dispatcher hands over: it keeps the dispatcher's
// State and pCallback in SavedState and pSaveCallback, copies its payload into an in-core record,
// works through child blocks (every operation of another part runs on a child, never on the
// command block), and ends by freeing children and record and continuing the dispatcher with the
// command's status.
#include <cstring>

#include "qm_bitmap.h"
#include "qm_cache.h"
#include "qm_configbuild.h"
#include "qm_configcommit.h"
#include "qm_configio.h"
#include "qm_coremodel.h"
#include "qm_drivertable.h"
#include "qm_globalstatuscodes.h"
#include "qm_heap.h"
#include "qm_identity.h"
#include "qm_init.h"
#include "qm_ioc.h"
#include "qm_mgmt.h"
#include "qm_mgmt_create.h"
#include "qm_mgmt_frame.h"
#include "qm_mgmt_ops.h"
#include "qm_ondisk.h"
#include "qm_performio.h"
#include "qm_simpleio.h"
#include "qm_usermsg.h"

namespace {

// Upper limit that PayloadBytes puts on the buffer size, so a larger buffer does not widen what a
// list may cover.
constexpr uint32_t kCommandBlockBytes = 16384;
constexpr uint32_t kPayload = 32;  // payload offset in the command block
// Sector count that stands for the whole array. WholeArray and ClearWholeBitmap pair it with start
// sector 0.
constexpr uint32_t kWholeArray = 0xFFFFFFFFu;
// Posted once per listed disk by InitializeGotChildren, as that disk's work is started.
constexpr uint16_t kMsgDiskInitialized = 1029;

// Handler states (distinct from the dispatcher's): the command block's State while it runs.
enum : uint32_t { kHandlerRunning = 0x22A0 };

}  // namespace

// ---- the frame (shared by the array-management handlers) ----------------------------------------
namespace qm_mgmt {

// The command's payload and the bytes of it the client wrote (from the payload on).
const uint8_t* Payload(QM_CoreIoc* block) {
    // The buffer's address is narrowed to 32 bits before it becomes a pointer, so the command
    // block has to lie in memory a ptr32 can reach.
    return QM_U32ToPtr<const uint8_t>(static_cast<uint32_t>(block->AddrList.pAddr[0].PhysicalAddr)) + kPayload;
}
// A write carries only the sectors the client sent (the rest of the block is cleared); the
// information read hands over the whole block.
uint32_t PayloadBytes(QM_CoreIoc* block, bool wholeBlock) {
    uint32_t bytes = block->AddrList.pAddr[0].Size;
    if (bytes > kCommandBlockBytes) bytes = kCommandBlockBytes;
    const QM_Ioc* request = block->pParentIoc.get();
    // With SectorCount 2 and a full 16384-byte buffer the limit becomes 1024, and 992 bytes remain
    // after the header. With wholeBlock set, or with no parent request to ask, the buffer size
    // stands and the result can reach 16352.
    if (!wholeBlock && request != nullptr && request->SectorCount * 512u < bytes) bytes = request->SectorCount * 512u;
    // The comparison comes before the subtraction because both are unsigned: a block of 32 bytes
    // or fewer gives 0 instead of wrapping to a huge size.
    return bytes > kPayload ? bytes - kPayload : 0;
}
// True when a list of `count` entries of `entry` bytes after `fixed` bytes lies in the payload.
bool ListFits(QM_CoreIoc* block, uint32_t fixed, uint32_t count, uint32_t entry, bool wholeBlock) {
    // The sum is done in 64 bits because count comes straight from the client. In 32 bits a large
    // count times the entry size could wrap to a small number and pass.
    return uint64_t(fixed) + uint64_t(count) * entry <= PayloadBytes(block, wholeBlock);
}

// No range check is made, so i must be below the frame's childCount. A frame whose children have
// not been obtained yet gives null here.
QM_CoreIoc* Child(QM_CoreIoc* block, uint32_t i) { return FrameOf(block)->children[i].get(); }

// Completes the command at once, nothing taken (no frame, no lock).
void Complete(QM_CoreIoc* block, uint32_t status) {
    // Relies on pCallback still being the dispatcher's. Once Begin or QM_SaveCallerState has run
    // and a step has set its own callback, a command has to finish through End instead.
    block->ReturnStatus = status;
    block->pCallback(block);
}

// Step 1 of every handler: the record of `bytes` (filled by the caller afterwards) and room for
// `children` child blocks.  Null (the command completed with 48) when the heap has no room.
void* Begin(QM_CoreIoc* block, uint32_t bytes, uint32_t children) {
    // Each allocation is tried only if the one before it succeeded, so a non-null table implies
    // that frame and record exist too. That is why the failure branch below has no table to free.
    auto* frame = static_cast<Frame*>(QM_InternalMalloc(sizeof(Frame)));
    void* record = frame != nullptr ? QM_InternalMalloc(bytes) : nullptr;
    auto* table = record != nullptr && children != 0
                      ? static_cast<ptr32<QM_CoreIoc>*>(QM_InternalMalloc(children * sizeof(ptr32<QM_CoreIoc>)))
                      : nullptr;
    // A null table counts as a failure only when children were asked for. BeginList asks for none
    // and adds its table later.
    if (frame == nullptr || record == nullptr || (children != 0 && table == nullptr)) {
        if (record != nullptr) QM_InternalFree(record);
        if (frame != nullptr) QM_InternalFree(frame);
        Complete(block, QM_STS_NO_MEMORY_AVAILABLE);
        return nullptr;
    }
    // Callers depend on the zeroed record: fields they do not fill, such as the slot table or the
    // swap slots, start as 0.
    std::memset(record, 0, bytes);
    frame->record = record;
    frame->children = table;
    frame->childCount = children;
    // Null marks a child that was not obtained, so End can run at any time after this and skip the
    // empty entries.
    for (uint32_t i = 0; i < children; i++) table[i] = nullptr;
    // The caller's State and pCallback have to be saved before the next line overwrites State and
    // before GetChildren or Lock replaces the callback. Saved any later, the dispatcher could not
    // be resumed.
    QM_SaveCallerState(block);
    block->State = kHandlerRunning;
    block->pChildList = frame;
    return record;
}

// Gets the children in one request and continues at `next`.
void GetChildren(QM_CoreIoc* block, QM_IocCallback next) {
    block->pCallback = next;
    Frame* f = FrameOf(block);
    // With nothing to obtain, the continuation is scheduled, so a handler without children follows
    // the same path as one with them.
    if (f->childCount == 0) {
        QM_ScheduleCallback(block);
        return;
    }
    QM_GetIocBlocking(block, f->children, f->childCount);
}

// Takes the configuration write lock; `forced` always queues behind the holder.
void Lock(QM_CoreIoc* block, QM_IocCallback next, bool forced) {
    // The continuation is stored before the request, since it is where the block goes on once it
    // holds the lock. Whatever the caller looked up before this call has to be looked up again
    // there.
    block->pCallback = next;
    block->ConfigLockLine = __LINE__;
    QM_GetConfigWriteLock(block, forced ? 1 : 0);
}

void Unlock(QM_CoreIoc* block) {
    // Tests ownership first, so it may be called from steps that hold the lock and from steps that
    // gave it up. End relies on this.
    if (QM_CheckIocConfigWriteLock(block) == 1) QM_ReleaseConfigWriteLock(block, __LINE__);
}

// A child made ready for one operation: parent, handles, callback and status.
QM_CoreIoc* Prepare(QM_CoreIoc* block, uint32_t i, uint32_t slot, QM_IocCallback callback) {
    // Resets the fields an operation reads, but not CoreFlags: a flag set on the child in an
    // earlier step is still there unless a step clears or assigns it, as CreateBitmapCleared and
    // Commit do.
    QM_CoreIoc* c = Child(block, i);
    c->pParentIoc = block;
    c->pCallback = callback;
    c->ReturnStatus = QM_STS_SUCCESS;
    c->LogicalDevHandle = QM_Handle{static_cast<uint16_t>(slot), 0, 0};
    c->DevHandle = c->LogicalDevHandle;
    // Slot 0 means no array and leaves the device pointer null. RescanOnChild and
    // QM_ManagePhysicalDevice use it that way for work that is not tied to one array. The range
    // check keeps the table index valid.
    c->pLogicalDevice = slot != 0 && slot < QM_MAX_LOGICAL_DEVICES ? QM_CoreLogicalDeviceArray[slot] : nullptr;
    return c;
}

void ClearWholeBitmap(QM_CoreIoc* c, QM_CoreLogicalDevice* device, QM_IocCallback next) {
    // An array without redundancy has no bitmap step, so the continuation is called directly on
    // the caller's stack. It must therefore not count on running later than the code that called
    // this.
    if (device == nullptr || !device->IsArrayRedundant()) {
        next(c);
        return;
    }
    c->pLogicalDevice = device;
    // The flag turns the set operation into a clear. It stays on the child afterwards, and
    // CreateBitmapCleared takes it off before the child is used again.
    c->CoreFlags |= QM_CORE_IOC_BITMAP_CLEAR;
    c->LogicalSector = 0;
    c->SectorStart = 0;
    c->SectorCount = kWholeArray;
    c->pCallback = next;
    QM_SetLogicalBitmap(c);
}

void RescanOnChild(QM_CoreIoc* block, uint32_t requestCode, QM_IocCallback next) {
    // The continuation runs on the child here, not on the command block as it does after FanOut,
    // so CreateScanned has to climb to the parent itself. The record is lent to the child and
    // still belongs to the frame.
    QM_CoreIoc* c = Prepare(block, 0, 0, next);
    c->TaskRequestCode = requestCode;
    c->pCommandData = FrameOf(block)->record;
    c->CoreFlags = block->CoreFlags;
    QM_ScanDisk(c);
}

// Step 4: children freed (their buffers first), table and record released, lock released when
// this block holds it, the dispatcher continued with `status`.
void End(QM_CoreIoc* block, uint32_t status) {
    // A null frame is allowed: split takes the lock before it has built one, and its early
    // failures end here with just the lock to release.
    Frame* f = FrameOf(block);
    if (f != nullptr) {
        for (uint32_t i = 0; i < f->childCount; i++) {
            QM_CoreIoc* c = f->children[i].get();
            if (c == nullptr) continue;
            // The buffers go first because they are reached through the child, which the next call
            // gives back.
            if (c->CoreFlags & QM_COREFLAG_FREE_BUFFERS) QM_FreeMemory(c);
            QM_FreeIoc(c);
        }
        if (f->children != nullptr) QM_InternalFree(f->children);
        QM_InternalFree(f->record);
        QM_InternalFree(f);
        block->pChildList = nullptr;
    }
    // The lock is given up before the dispatcher continues. After the resume the block belongs to
    // the dispatcher again, so a caller must do nothing more with the block or its former record
    // once End returns.
    Unlock(block);
    block->ReturnStatus = status;
    QM_ResumeCaller(block);
}

}  // namespace qm_mgmt

using namespace qm_mgmt;

namespace {

// Runs `op` for every slot of `slots` (0 = none) on its child in parallel, then continues at
// `next`; with no slot the block goes on at once.
using SlotOp = void (*)(QM_CoreIoc* child);
// Child i serves slots[i], so n must not exceed the frame's child count. For slots {3, 0, 7} the
// count is 2 and children 0 and 2 run, while child 1 stays idle. The continuation runs on the
// command block after both have reported.
void FanOut(QM_CoreIoc* block, const uint32_t* slots, uint32_t n, SlotOp op, QM_IocCallback next) {
    uint32_t count = 0;
    for (uint32_t i = 0; i < n; i++) count += slots[i] != 0 ? 1 : 0;
    block->pCallback = next;
    if (count == 0) {
        QM_ScheduleCallback(block);
        return;
    }
    // The full count is in place before the first operation starts. If it grew inside the loop, a
    // child that finished at once could make the group look complete while others were still to be
    // started.
    block->ChildCount = static_cast<uint16_t>(count);
    block->ChildDoneCount = 0;
    for (uint32_t i = 0; i < n; i++) {
        if (slots[i] == 0) continue;
        QM_CoreIoc* c = Prepare(block, i, slots[i], QM_ChildCompletedIoCallback);
        op(c);
    }
}

// Identifier of the 16-byte stored form.
QM_CoreDeviceIdentifier Identifier(const QM_DeviceIdentifier_LE& stored) {
    QM_CoreDeviceIdentifier id{};
    id.Load(stored);
    return id;
}

// Slot of the array with that id and handle (scanned 1..255), or 0.
uint32_t SlotOf(const QM_CoreDeviceIdentifier& id) {
    // Slot 0 is left out of the scan, which keeps 0 free as the answer for no match. The result
    // holds only as long as the array table does not change, so steps repeat the lookup after
    // regaining the lock.
    for (uint32_t i = 1; i < QM_MAX_LOGICAL_DEVICES; i++) {
        const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[i];
        if (a != nullptr && QM_SameIdentity(a->ID, id)) return i;
    }
    return 0;
}

// Drops later entries equal to an earlier one (by `same`); the new count.
template <typename Same>
uint32_t DropDuplicates(QM_CoreDeviceIdentifier* list, uint32_t count, Same same) {
    // Compacts in place: n never runs ahead of i, so an entry is read before its place can be
    // overwritten. A, B, A, C becomes A, B, C with 3 returned, and what lies behind the new count
    // is leftover data.
    uint32_t n = 0;
    for (uint32_t i = 0; i < count; i++) {
        bool seen = false;
        for (uint32_t j = 0; j < n && !seen; j++) seen = same(list[j], list[i]);
        if (!seen) list[n++] = list[i];
    }
    return n;
}

// The slots the listed identifiers match, one per entry (0 for none).
void MatchSlots(const QM_CoreDeviceIdentifier* list, uint32_t count, uint32_t* slots) {
    for (uint32_t i = 0; i < count; i++) slots[i] = SlotOf(list[i]);
}

// The command status a drained array's dirty data may still need written back: everything
// after a time-out must leave the array as it was.
bool TimedOut(uint32_t slot) {
    // An empty slot counts as not timed out. The slot indexes the table directly, so callers
    // filter out slot 0 first or, like swap, have already made sure of a real one.
    const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[slot];
    return a != nullptr && (a->Flags & QM_CORE_LOGICAL_DRAIN_SHUTDOWN_TIMEOUT) != 0;
}

// A time-out mark left from an earlier wait must not end this command.
void ClearTimedOut(const uint32_t* slots, uint32_t n) {
    for (uint32_t i = 0; i < n; i++)
        if (QM_CoreLogicalDevice* a = slots[i] != 0 ? QM_CoreLogicalDeviceArray[slots[i]] : nullptr)
            a->Flags &= ~QM_CORE_LOGICAL_DRAIN_SHUTDOWN_TIMEOUT;
}

// Back in service after a step that timed out: drivers rebound, held requests replayed, the
// time-out mark dropped.
void Rebind(uint32_t slot) {
    // Both drain marks are dropped before the held requests are released, so the replayed requests
    // meet an array that is no longer marked as draining. The driver update and the release run
    // even if the slot is empty.
    QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[slot];
    if (a != nullptr) a->Flags &= ~(QM_CORE_LOGICAL_DRAIN_SHUTDOWN_TIMEOUT | QM_CORE_LOGICAL_DRAIN_START);
    QM_ConfigUpdateDriver(slot);
    QM_ReleaseDrainQueue(slot);
}

// ---- per-array child operations -------------------------------------------------------------------

void StopTask(QM_CoreIoc* c) { QM_ShutdownLogicalDeviceTask(c, 0); }
// Offline uses this form, while delete, swap and initialise pass 0. Delete clears the logs in a
// step of its own afterwards, and offline has no such step.
void StopTaskKeepLog(QM_CoreIoc* c) { QM_ShutdownLogicalDeviceTask(c, 1); }
void Drain(QM_CoreIoc* c) {
    QM_CoreLogicalDevice* a = c->pLogicalDevice.get();
    // Whatever block was recorded here for the task stop is dropped before the drain starts, so it
    // does not carry over into the new wait.
    if (a != nullptr) a->pTaskShutdownIoc = nullptr;
    QM_DrainLogicalDevice(c);
}
// Both start fields are set because the child is reused from step to step and may still hold the
// range of an earlier operation.
void WholeArray(QM_CoreIoc* c) {
    c->SectorStart = 0;
    c->LogicalSector = 0;
    c->SectorCount = kWholeArray;
}
// Belongs after Drain, when no new requests add dirty data, and before TossCache when both are
// used. Offline, swap, split and initialise write back this way. Delete leaves it out, since the
// array's contents are being given up.
void FlushCache(QM_CoreIoc* c) {
    WholeArray(c);
    QM_CacheFlushNextRegion(c);
}
void TossCache(QM_CoreIoc* c) {
    WholeArray(c);
    QM_TossDeviceTags(c);
}
void ClearTaskLogs(QM_CoreIoc* c) {
    const QM_CoreLogicalDevice* a = c->pLogicalDevice.get();
    // This call is not given the child, so it does not end the step. The transform log call after
    // it receives the child and is made whether or not a task log exists.
    if (a != nullptr && a->pTaskLog) QM_ClearTaskLog(c->LogicalDevHandle.Internal, 1);
    QM_ClearLogicalDeviceTransformLog(c);
}

// Commits on the first child; `message`: post 1037 after the update.
void Commit(QM_CoreIoc* block, uint32_t childIndex, bool message, QM_IocCallback next) {
    // CoreFlags is assigned, not added to, so flags left from an earlier operation cannot leak
    // into the update. ReturnStatus is reset as well, so a caller that still needs the child's old
    // status must save it first, as TaskDoneLocked does.
    QM_CoreIoc* c = Child(block, childIndex);
    c->pParentIoc = block;
    c->ReturnStatus = QM_STS_SUCCESS;
    c->CoreFlags = message ? QM_COREFLAG_POST_MSG_1037 : 0;
    // The update is counted as a group of one, so the command block continues through the same
    // completion path as after FanOut.
    block->ChildCount = 1;
    block->ChildDoneCount = 0;
    block->pCallback = next;
    c->pCallback = QM_ChildCompletedIoCallback;
    QM_UpdateConfig(c);
}

// ---- create ---------------------------------------------------------------------------------------

// The command's status is the child's.  A synchronous create whose task ran in line may have
// handed the lock on already: End releases it only while this block still holds it.
void CreateEnd(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    // The status is read as the argument, before End frees the child that holds it. The create
    // steps that fail store their status in child 0 for this reason.
    End(block, Child(block, 0)->ReturnStatus);
}

// Runs on the child and switches to the command block. It is the common end of the instant path
// and the task path.
void CreateStarted(QM_Ioc* ci) {
    auto* c = static_cast<QM_CoreIoc*>(ci);
    CreateEnd(QM_ParentOf(c));
}

void CreateBitmapCleared(QM_Ioc* ci);

// Reached when the old data is cleared, or directly when the request skips that step. The status
// is set back to success, so the outcome of the clearing does not become the status of the create.
void CreateDataCleared(QM_Ioc* ci) {
    auto* c = static_cast<QM_CoreIoc*>(ci);
    QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[c->LogicalDevHandle.Internal & 0xFF];
    c->ReturnStatus = QM_STS_SUCCESS;
    ClearWholeBitmap(c, a, CreateBitmapCleared);
}

void CreateBitmapCleared(QM_Ioc* ci) {
    auto* c = static_cast<QM_CoreIoc*>(ci);
    QM_CoreIoc* block = QM_ParentOf(c);
    const auto* r = Record<QM_CoreCreateLogicalDevice>(block);
    c->CoreFlags &= ~QM_CORE_IOC_BITMAP_CLEAR;
    c->ReturnStatus = QM_STS_SUCCESS;
    // With SecondCount 1 each group has a single element, so there is no partner whose contents
    // would have to be brought into line.
    const bool plainStripe = (r->RaidType == QM_RAID10N || r->RaidType == QM_RAID50) && r->SecondCount == 1;
    // A zeroing request overrules the rest. A RAID50 with SecondCount 1 and no flags is ready and
    // is committed at once, while the same array with QM_CREATE_ZERO goes through
    // QM_SetupTransform.
    const bool ready = (r->Flags & QM_CREATE_ZERO) == 0 &&
                       ((r->Flags & QM_CREATE_INSTANTLY) || r->RaidType == QM_VOLUME || plainStripe);
    // Set ahead of the branch because both the commit and the task start continue at
    // CreateStarted.
    c->pCallback = CreateStarted;
    if (ready) {
        c->CoreFlags |= QM_COREFLAG_POST_MSG_1037;
        QM_UpdateConfig(c);
        return;
    }
    // The command block holds the configuration lock, not the child. Passing on its token lets the
    // task setup work under that same lock.
    c->LockToken = block->LockToken;
    c->TaskRequestCode = QM_TASK_REQUEST_CREATE;
    QM_SetupTransform(c);
}

void CreateScanned(QM_Ioc* ci) {
    auto* c = static_cast<QM_CoreIoc*>(ci);
    QM_CoreIoc* block = QM_ParentOf(c);
    auto* r = Record<QM_CoreCreateLogicalDevice>(block);
    if (r->Flags & QM_CREATE_GET_INFO) {
        // The reply is written from the start of the command block, over the request itself. This
        // works because the request was copied into the record earlier and is read from there.
        auto* reply = QM_U32ToPtr<QM_WpGetCreateInfo>(static_cast<uint32_t>(block->AddrList.pAddr[0].PhysicalAddr));
        c->ReturnStatus = QM_CreateRaidArray(r, nullptr, reply);
        CreateEnd(block);
        return;
    }
    uint16_t number = 0;
    const uint32_t status = QM_CreateRaidArray(r, &number, nullptr);
    if (status != QM_STS_SUCCESS) {
        QM_CorePrintf("QM_CreateDevice: Failed\n");
        // CreateEnd takes the command's status from the child, so the error is stored there and
        // not on the command block.
        c->ReturnStatus = status;
        CreateEnd(block);
        return;
    }
    c->ReturnStatus = QM_STS_SUCCESS;
    // The child was prepared for the scan with slot 0. It is pointed at the new array here, since
    // the following steps find the array through its handle.
    c->LogicalDevHandle = QM_Handle{number, 0, 0};
    c->DevHandle = c->LogicalDevHandle;
    c->pLogicalDevice = QM_CoreLogicalDeviceArray[number];
    if (r->Flags & QM_CREATE_SKIP_CLEAR_OLD_PARTITION) {
        CreateDataCleared(c);
        return;
    }
    c->SectorStart = 0;
    c->LogicalSector = 0;
    // Clears the first 32 sectors of the new array, so that what an earlier use left at its start
    // does not show up in it.
    c->SectorCount = 32;
    c->pCallback = CreateDataCleared;
    QM_ClearOldData(c);
}

// The rescan runs under the lock, so the array is created from the disks as they are now and not
// as they were when the command arrived.
void CreateLocked(QM_Ioc* b) { RescanOnChild(static_cast<QM_CoreIoc*>(b), QM_TASK_REQUEST_CREATE, CreateScanned); }

void CreateGotChild(QM_Ioc* b) { Lock(static_cast<QM_CoreIoc*>(b), CreateLocked); }

// ---- delete ---------------------------------------------------------------------------------------

uint32_t* SlotsOf(QM_CoreIoc* block) {
    // The slot table follows the record's list in the same allocation.
    auto* r = Record<QM_CoreDeleteLogicalDevice>(block);
    // The position depends on DeviceCount: with 3 entries the table starts at DeviceList + 3.
    // DeviceCount must have its final value before the first use, because a later change would
    // move the table. Offline and task control share this layout, so their records must keep count
    // and list in the same places.
    return reinterpret_cast<uint32_t*>(r->DeviceList + (r->DeviceCount != 0 ? r->DeviceCount : 1));
}

// Called each time a list command gains the lock. An array that went away in the meantime gets
// slot 0 and is passed over by the steps that follow.
void RematchSlots(QM_CoreIoc* block) {
    auto* r = Record<QM_CoreDeleteLogicalDevice>(block);
    MatchSlots(r->DeviceList, r->DeviceCount, SlotsOf(block));
}

bool AnyTimedOut(QM_CoreIoc* block) {
    const auto* r = Record<QM_CoreDeleteLogicalDevice>(block);
    const uint32_t* slots = SlotsOf(block);
    for (uint32_t i = 0; i < r->DeviceCount; i++)
        if (slots[i] != 0 && TimedOut(slots[i])) return true;
    return false;
}

// A stop or drain ended by the time-out: every listed array is put back as it was, 40.
void EndTimedOut(QM_CoreIoc* block) {
    // Every matched slot is rebound, not just the one that timed out, because the others may have
    // been stopped or drained as well. This happens before End, which frees the slot table and
    // releases the lock.
    const auto* r = Record<QM_CoreDeleteLogicalDevice>(block);
    const uint32_t* slots = SlotsOf(block);
    for (uint32_t i = 0; i < r->DeviceCount; i++)
        if (slots[i] != 0) Rebind(slots[i]);
    End(block, QM_STS_DEVICE_IS_BUSY);
}

void DeleteCommitted(QM_Ioc* b) { End(static_cast<QM_CoreIoc*>(b), QM_STS_SUCCESS); }

void DeleteTossed(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    auto* r = Record<QM_CoreDeleteLogicalDevice>(block);
    bool deleted = false;
    for (uint32_t i = 0; i < r->DeviceCount; i++) {
        // The slot is searched again by identity instead of being taken from the table, so an
        // entry whose array is already gone is skipped.
        const uint32_t slot = SlotOf(r->DeviceList[i]);
        if (slot == 0) continue;
        if (QM_DeleteLogicalDevice(slot) == 1) deleted = true;
        QM_ConfigUpdateDriver(slot);
    }
    // If no array was removed, the configuration has not changed and the commit is left out. The
    // command still succeeds, so deleting an array that no longer exists is not an error.
    if (!deleted || r->DeviceCount == 0) {
        End(block, QM_STS_SUCCESS);
        return;
    }
    Commit(block, 0, true, DeleteCommitted);
}

void DeleteDrained(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    // Last point at which delete can turn back: the step after this discards cached data, so a
    // drain that timed out has to be caught here.
    if (AnyTimedOut(block)) {
        EndTimedOut(block);
        return;
    }
    auto* r = Record<QM_CoreDeleteLogicalDevice>(block);
    FanOut(block, SlotsOf(block), r->DeviceCount, TossCache, DeleteTossed);
}

void DeleteLogsCleared(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    auto* r = Record<QM_CoreDeleteLogicalDevice>(block);
    FanOut(block, SlotsOf(block), r->DeviceCount, Drain, DeleteDrained);
}

void DeleteRelocked(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    // The lock was free while the tasks stopped, so other commands may have changed the arrays.
    // The old slot numbers are replaced before anything is done with them.
    RematchSlots(block);
    if (AnyTimedOut(block)) {
        EndTimedOut(block);
        return;
    }
    auto* r = Record<QM_CoreDeleteLogicalDevice>(block);
    FanOut(block, SlotsOf(block), r->DeviceCount, ClearTaskLogs, DeleteLogsCleared);
}

void DeleteStopped(QM_Ioc* b) { Lock(static_cast<QM_CoreIoc*>(b), DeleteRelocked); }

void DeleteLocked(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    auto* r = Record<QM_CoreDeleteLogicalDevice>(block);
    RematchSlots(block);
    // Has to come before the stop, because later steps read the mark as the result of this
    // command's own waits.
    ClearTimedOut(SlotsOf(block), r->DeviceCount);
    // The lock is released while the tasks stop: their end sequences need it.
    Unlock(block);
    FanOut(block, SlotsOf(block), r->DeviceCount, StopTask, DeleteStopped);
}

// The children are obtained before the lock is requested, so the command does not hold up other
// configuration work while it waits for free blocks. Offline, swap and task control keep the same
// order.
void DeleteGotChildren(QM_Ioc* b) { Lock(static_cast<QM_CoreIoc*>(b), DeleteLocked); }

// Copies a list of arrays into a delete-shaped record with a slot table behind it; false (the
// command completed) on bad input or no memory.
bool BeginList(QM_CoreIoc* block, uint32_t count, const QM_DeviceIdentifier_LE* list, uint32_t fixed, bool byTask) {
    // Nothing has been saved at this point, so a bad list ends through Complete. The check also
    // bounds count, which keeps the size calculation below far from overflowing.
    if (!ListFits(block, fixed, count, sizeof(QM_DeviceIdentifier_LE))) {
        Complete(block, QMTL_STS_INVALID_PARAMETER);
        return false;
    }
    const uint32_t n = count != 0 ? count : 1;
    // Room is reserved for the list as sent, with 4 bytes per entry for the slots. Five entries
    // with two duplicates leave DeviceCount at 3: the slots then start after the third identifier,
    // well inside the space for five.
    const uint32_t bytes = static_cast<uint32_t>(offsetof(QM_CoreDeleteLogicalDevice, DeviceList)) +
                           n * static_cast<uint32_t>(sizeof(QM_CoreDeviceIdentifier)) + n * 4;
    // No children are requested yet, because their number is known only after the duplicates are
    // gone.
    auto* r = static_cast<QM_CoreDeleteLogicalDevice*>(Begin(block, bytes, 0));
    if (r == nullptr) return false;
    for (uint32_t i = 0; i < count; i++) r->DeviceList[i] = Identifier(list[i]);
    if (byTask) {
        // Two arrays also count as the same entry when both lead to one task, so that a task is
        // not given the command twice. The first of them stays in the list. Arrays without a task
        // are compared by identity alone.
        r->DeviceCount = DropDuplicates(r->DeviceList, count, [](const auto& x, const auto& y) {
            if (QM_SameIdentity(x, y)) return true;
            const QM_CoreLogicalDevice* tx = QM_FindTaskLogicalDevice(QM_FindLogicalHandle(x.DeviceID).Internal);
            const QM_CoreLogicalDevice* ty = QM_FindTaskLogicalDevice(QM_FindLogicalHandle(y.DeviceID).Internal);
            return tx != nullptr && tx == ty;
        });
    } else {
        r->DeviceCount = DropDuplicates(r->DeviceList, count,
                                        [](const auto& x, const auto& y) { return QM_SameIdentity(x, y); });
    }
    // The slot table moves behind the shortened list.
    Frame* f = FrameOf(block);
    const uint32_t children = r->DeviceCount;
    if (children != 0) {
        f->children = static_cast<ptr32<QM_CoreIoc>*>(QM_InternalMalloc(children * sizeof(ptr32<QM_CoreIoc>)));
        if (f->children == nullptr) {
            // The caller's state is already saved, so the failure goes through End. It copes with
            // the frame as it is now, with no table and a child count of 0.
            End(block, QM_STS_NO_MEMORY_AVAILABLE);
            return false;
        }
        for (uint32_t i = 0; i < children; i++) f->children[i] = nullptr;
        f->childCount = children;
    }
    // The record just refers to the table. The frame owns it, and End frees it once.
    r->pChildTable = f->children;
    for (uint32_t i = 0; i < r->DeviceCount; i++) SlotsOf(block)[i] = 0;
    return true;
}

// Delete, offline and task control: an empty list completes at once; otherwise the list is
// copied (duplicates dropped) and one child per remaining entry is obtained.
void RunListCommand(QM_CoreIoc* block, uint32_t count, const QM_DeviceIdentifier_LE* list, uint32_t fixed, bool byTask,
                    QM_IocCallback next) {
    if (count == 0) {
        Complete(block, QM_STS_SUCCESS);
        return;
    }
    if (!BeginList(block, count, list, fixed, byTask)) return;
    GetChildren(block, next);
}

// ---- offline --------------------------------------------------------------------------------------

void OfflineCommitted(QM_Ioc* b) { End(static_cast<QM_CoreIoc*>(b), QM_STS_SUCCESS); }

void OfflineGroupWritten(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    auto* r = Record<QM_CoreOfflineLogicalDevice>(block);
    // Second of two commits. The first wrote the listed arrays as the offline group, and now the
    // mode is switched off and the selection turned round: first the full set is selected, then
    // the listed arrays are taken out of it and out of service.
    QM_ConfigOfflineDevice = 0;
    QM_SetUpdateSelectLogicalDevice(0, 1);
    for (uint32_t i = 0; i < r->DeviceCount; i++) {
        const uint32_t slot = SlotOf(r->DeviceList[i]);
        if (slot == 0) continue;
        QM_ClearUpdateSelectLogicalDevice(slot, 0);
        QM_OfflineLogicalDevice(slot);
        QM_ConfigUpdateDriver(slot);
    }
    Commit(block, 0, false, OfflineCommitted);
}

void OfflineFlushed(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    auto* r = Record<QM_CoreOfflineLogicalDevice>(block);
    // Checked once more after the flush, while the arrays are still in service. Past this point
    // the offline group is written to the disks.
    if (AnyTimedOut(block)) {
        EndTimedOut(block);
        return;
    }
    // The selection starts empty and then gains the listed slots, so the first commit covers just
    // the arrays that are leaving.
    QM_ClearUpdateSelectLogicalDevice(0, 1);
    for (uint32_t i = 0; i < r->DeviceCount; i++)
        if (SlotsOf(block)[i] != 0) QM_SetUpdateSelectLogicalDevice(SlotsOf(block)[i], 0);
    // These globals steer the commit that follows. They are set with the configuration lock held,
    // and OfflineGroupWritten must reset the flag before the second commit. Each offline command
    // gets a new group serial number.
    QM_ConfigOfflineDevice = 1;
    QM_OfflineGroupSerialNumber = QM_GenerateUid(QM_UID_LOGICAL);
    Commit(block, 0, false, OfflineGroupWritten);
}

void OfflineDrained(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    if (AnyTimedOut(block)) {
        EndTimedOut(block);
        return;
    }
    FanOut(block, SlotsOf(block), Record<QM_CoreOfflineLogicalDevice>(block)->DeviceCount, FlushCache,
           OfflineFlushed);
}

void OfflineRelocked(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    RematchSlots(block);
    if (AnyTimedOut(block)) {
        EndTimedOut(block);
        return;
    }
    FanOut(block, SlotsOf(block), Record<QM_CoreOfflineLogicalDevice>(block)->DeviceCount, Drain, OfflineDrained);
}

void OfflineStopped(QM_Ioc* b) { Lock(static_cast<QM_CoreIoc*>(b), OfflineRelocked); }

// True when the task target of an array that is not listed has an element on a disk of a
// listed array: taking those disks away would pull them from under the task.
bool UnlistedTargetShares(const QM_CoreDeviceIdentifier* list, uint32_t count, const uint32_t* slots) {
    // Example: array 2 is listed and uses disks A and B, while unlisted array 5 has a task whose
    // target uses B and C. The shared disk B makes the result true and OfflineLocked answers busy.
    for (uint32_t i = 1; i < QM_MAX_LOGICAL_DEVICES; i++) {
        const QM_CoreLogicalDevice* u = QM_CoreLogicalDeviceArray[i];
        bool listed = false;
        for (uint32_t k = 0; k < count && !listed; k++) listed = slots[k] == i;
        if (u == nullptr || listed || !u->TransformLogicalDevice) continue;
        const QM_CoreLogicalDevice* target = u->TransformLogicalDevice.get();
        for (uint32_t k = 0; k < count; k++) {
            const QM_CoreLogicalDevice* a = slots[k] != 0 ? QM_CoreLogicalDeviceArray[slots[k]] : nullptr;
            if (a == nullptr) continue;
            for (uint32_t s = 0; s < a->FirstCount; s++)
                for (uint32_t e = 0; e < a->SecondCount; e++) {
                    const QM_CoreLogicalElement* el = a->Element(s, e);
                    // Positions with DeviceID 0 hold no disk and are skipped, as two empty places
                    // must not count as a shared disk.
                    if (el->ID.DeviceID != 0 && QM_DeviceAlreadyInRaidSet(target, el->ID)) return true;
                }
        }
    }
    (void)list;
    return false;
}

void OfflineLocked(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    auto* r = Record<QM_CoreOfflineLogicalDevice>(block);
    // Both refusals come before any task is stopped, so a refused command leaves the arrays
    // running and has nothing to undo. End releases the lock.
    if (QM_CheckOfflineDeviceElement(r) != 0) {
        End(block, QM_STS_FAILURE);
        return;
    }
    RematchSlots(block);
    if (UnlistedTargetShares(r->DeviceList, r->DeviceCount, SlotsOf(block))) {
        End(block, QM_STS_DEVICE_IS_BUSY);
        return;
    }
    ClearTimedOut(SlotsOf(block), r->DeviceCount);
    Unlock(block);
    FanOut(block, SlotsOf(block), r->DeviceCount, StopTaskKeepLog, OfflineStopped);
}

void OfflineGotChildren(QM_Ioc* b) { Lock(static_cast<QM_CoreIoc*>(b), OfflineLocked); }

// ---- task control ---------------------------------------------------------------------------------

void TaskChildOp(QM_CoreIoc* c) {
    // The command was checked and stored in the parent by QM_TaskControlDevice. Since just three
    // codes get through, the default branch stands for resume.
    switch (QM_ParentOf(c)->TaskRequestCode) {
        case QM_TASK_CMD_PAUSE:
            QM_PauseLogicalDeviceTask(c);
            return;
        case QM_TASK_CMD_DELETE:
            // Assigns the flags instead of adding to them, so the delete runs with the synchronous
            // flag alone.
            c->CoreFlags = QM_COREFLAG_SYNC_COMMAND;
            QM_DeleteLogicalDeviceTask(c);
            return;
        default: {
            const QM_CoreLogicalDevice* a = c->pLogicalDevice.get();
            if (a != nullptr && a->TransformState == QM_TRANSFORM_STARTED) {
                c->ReturnStatus = QM_STS_FAILURE;
                // No task operation is started on this path, so the child has to report itself.
                // Without this call the group's count would not be reached and the command would
                // hang.
                QM_ChildCompletedIoCallback(c);
                return;
            }
            QM_RestartTask(c);
            return;
        }
    }
}

// The last child status other than 1, in list order.
uint32_t TaskStatus(QM_CoreIoc* block) {
    const auto* r = Record<QM_CoreDeleteLogicalDevice>(block);
    uint32_t status = QM_STS_SUCCESS;
    for (uint32_t i = 0; i < r->DeviceCount; i++) {
        QM_CoreIoc* c = Child(block, i);
        // A child without a slot was not started, so its status says nothing about this command
        // and is ignored. Statuses 1, 40, 1 give 40, and with two failures the later one wins.
        if (SlotsOf(block)[i] != 0 && c->ReturnStatus != QM_STS_SUCCESS) status = c->ReturnStatus;
    }
    return status;
}

// The children's statuses are taken before the commit reuses the first child.
void TaskCommitted(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    End(block, Record<QM_CoreDeleteLogicalDevice>(block)->Reserved);
}

void TaskDoneLocked(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    // The record carries the result across the commit, which resets child 0 and its status.
    Record<QM_CoreDeleteLogicalDevice>(block)->Reserved = TaskStatus(block);
    Commit(block, 0, false, TaskCommitted);
}

void TaskDone(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    // Resume kept the lock from TaskLocked, so it goes straight on. Pause and delete gave it up
    // and have to take it again, because the commit needs it.
    if (block->TaskRequestCode == QM_TASK_CMD_RESUME) {
        TaskDoneLocked(block);
        return;
    }
    Lock(block, TaskDoneLocked);
}

void TaskLocked(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    auto* r = Record<QM_CoreDeleteLogicalDevice>(block);
    RematchSlots(block);
    // Pause and delete wait for the task with the lock released.
    if (block->TaskRequestCode != QM_TASK_CMD_RESUME) Unlock(block);
    FanOut(block, SlotsOf(block), r->DeviceCount, TaskChildOp, TaskDone);
}

void TaskGotChildren(QM_Ioc* b) { Lock(static_cast<QM_CoreIoc*>(b), TaskLocked); }

// ---- swap -----------------------------------------------------------------------------------------

uint32_t* SwapSlots(QM_CoreIoc* block) {
    // The two slot numbers lie directly behind the record, in the 8 extra bytes that
    // QM_SwapDevices allocates.
    return reinterpret_cast<uint32_t*>(Record<QM_CoreSwapLogicalDevices>(block) + 1);
}

// Both slots index the array table unchecked. That holds because SwapRelocked ends the command
// when either of them is 0.
bool SwapTimedOut(QM_CoreIoc* block) { return TimedOut(SwapSlots(block)[0]) || TimedOut(SwapSlots(block)[1]); }

void SwapEndTimedOut(QM_CoreIoc* block) {
    Rebind(SwapSlots(block)[0]);
    Rebind(SwapSlots(block)[1]);
    End(block, QM_STS_DEVICE_IS_BUSY);
}

void SwapCommitted(QM_Ioc* b) { End(static_cast<QM_CoreIoc*>(b), QM_STS_SUCCESS); }

void SwapTossed(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    const uint32_t* s = SwapSlots(block);
    // A result other than 1 means the exchange did not take place, so nothing is committed. The
    // cached entries were dropped beforehand, so none of them remain under the old numbers.
    if (QM_SwapLogicalDevices(s[0], s[1]) != 1) {
        End(block, QM_STS_DEVICE_NOT_FOUND);
        return;
    }
    Commit(block, 0, true, SwapCommitted);
}

void SwapFlushed(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    // The tags are dropped only after the flush: both arrays live on under new numbers, so their
    // dirty data must reach the disks first.
    FanOut(block, SwapSlots(block), 2, TossCache, SwapTossed);
}

void SwapDrained(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    if (SwapTimedOut(block)) {
        SwapEndTimedOut(block);
        return;
    }
    FanOut(block, SwapSlots(block), 2, FlushCache, SwapFlushed);
}

void SwapRelocked(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    auto* r = Record<QM_CoreSwapLogicalDevices>(block);
    uint32_t* s = SwapSlots(block);
    // The slots are looked up again because the lock was free while the tasks stopped. From here
    // until the commit it stays held, so the numbers remain valid.
    s[0] = SlotOf(r->DevicesToSwap[0]);
    s[1] = SlotOf(r->DevicesToSwap[1]);
    if (s[0] == 0 || s[1] == 0) {  // an array went while the tasks stopped
        End(block, QM_STS_SUCCESS);
        return;
    }
    if (SwapTimedOut(block)) {
        SwapEndTimedOut(block);
        return;
    }
    FanOut(block, s, 2, Drain, SwapDrained);
}

void SwapStopped(QM_Ioc* b) { Lock(static_cast<QM_CoreIoc*>(b), SwapRelocked); }

void SwapLocked(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    auto* r = Record<QM_CoreSwapLogicalDevices>(block);
    uint32_t* s = SwapSlots(block);
    // The handler found both arrays before it had the lock, so one may be gone by now. A slot of 0
    // is harmless here, because ClearTimedOut and FanOut skip it.
    s[0] = SlotOf(r->DevicesToSwap[0]);
    s[1] = SlotOf(r->DevicesToSwap[1]);
    ClearTimedOut(s, 2);
    Unlock(block);
    FanOut(block, s, 2, StopTask, SwapStopped);
}

void SwapGotChildren(QM_Ioc* b) { Lock(static_cast<QM_CoreIoc*>(b), SwapLocked); }

// ---- split ----------------------------------------------------------------------------------------

uint32_t SplitSlot(QM_CoreIoc* block) {
    return SlotOf(Record<QM_CoreSplitLogicalDevice>(block)->LogicalDevice);
}

void SplitCommitted(QM_Ioc* b) { End(static_cast<QM_CoreIoc*>(b), QM_STS_SUCCESS); }

void SplitFlushed(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    auto* r = Record<QM_CoreSplitLogicalDevice>(block);
    // The old slot number is kept before the handle is refreshed on the next line. The driver
    // update and the release below must reach the array that was drained.
    const uint32_t slot = r->LogicalDevice.DeviceHandle.Internal & 0xFF;
    r->LogicalDevice.DeviceHandle = QM_FindLogicalHandle(r->LogicalDevice.DeviceID);
    r->NewLogicalDevice = QM_Empty_ID;
    r->SplitStatus = QM_SplitLogicalDevice(r);
    // Done before the result is examined, so the requests held since the drain continue whether
    // the split succeeded or was refused.
    QM_ConfigUpdateDriver(slot);
    QM_ReleaseDrainQueue(slot);
    if (r->SplitStatus != 1) {
        // Refused: the array stays as it was, nothing is committed.
        End(block, QM_STS_FAILURE);
        return;
    }
    Commit(block, 0, true, SplitCommitted);
}

void SplitDrained(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    // The slot is the low byte of the handle that SplitGotChild stored. No new search is needed,
    // because split holds the lock from SplitLockedStep until End.
    uint32_t slot = Record<QM_CoreSplitLogicalDevice>(block)->LogicalDevice.DeviceHandle.Internal & 0xFF;
    if (TimedOut(slot)) {
        Rebind(slot);
        End(block, QM_STS_DEVICE_IS_BUSY);
        return;
    }
    FanOut(block, &slot, 1, FlushCache, SplitFlushed);
}

void SplitLogsCleared(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    uint32_t slot = Record<QM_CoreSplitLogicalDevice>(block)->LogicalDevice.DeviceHandle.Internal & 0xFF;
    FanOut(block, &slot, 1, Drain, SplitDrained);
}

void SplitGotChild(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    auto* r = Record<QM_CoreSplitLogicalDevice>(block);
    uint32_t slot = SplitSlot(block);
    // The array may be missing from the table, and then there is nothing to split: the command
    // ends with success and without a commit.
    if (slot == 0) {
        End(block, QM_STS_SUCCESS);
        return;
    }
    // The array's own handle replaces the one the client sent, since the later steps derive the
    // slot from it.
    r->LogicalDevice.DeviceHandle = QM_CoreLogicalDeviceArray[slot]->ID.DeviceHandle;
    ClearTimedOut(&slot, 1);
    FanOut(block, &slot, 1, ClearTaskLogs, SplitLogsCleared);
}

void SplitLockedStep(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    const auto* p = reinterpret_cast<const QM_CW_SplitLogicalDevice*>(Payload(block));
    const uint32_t count = p->DeviceCount;
    // Failures here go through End, not Complete: QM_SplitDevice has already saved the caller's
    // state and the lock is held.
    if (!ListFits(block, offsetof(QM_CW_SplitLogicalDevice, DeviceList), count, sizeof(QM_DeviceIdentifier_LE))) {
        End(block, QMTL_STS_INVALID_PARAMETER);
        return;
    }
    const uint32_t bytes = static_cast<uint32_t>(offsetof(QM_CoreSplitLogicalDevice, DeviceList)) +
                           (count != 0 ? count : 1) * static_cast<uint32_t>(sizeof(QM_CoreDeviceIdentifier));
    // Begin is not used because it would save the caller's state a second time and so store this
    // handler's own callback in place of the dispatcher's.
    auto* frame = static_cast<Frame*>(QM_InternalMalloc(sizeof(Frame)));
    auto* r = frame != nullptr ? static_cast<QM_CoreSplitLogicalDevice*>(QM_InternalMalloc(bytes)) : nullptr;
    auto* table = r != nullptr ? static_cast<ptr32<QM_CoreIoc>*>(QM_InternalMalloc(sizeof(ptr32<QM_CoreIoc>))) : nullptr;
    // The table is allocated last, so this one test covers a failure of any of the three.
    if (table == nullptr) {
        if (r != nullptr) QM_InternalFree(r);
        if (frame != nullptr) QM_InternalFree(frame);
        End(block, QM_STS_NO_MEMORY_AVAILABLE);
        return;
    }
    std::memset(r, 0, bytes);
    r->RaidType = p->RaidType;
    r->LogicalDevice = Identifier(p->LogicalDevice);
    r->DeviceCount = count;
    r->FirstCount = p->FirstCount;
    r->SecondCount = p->SecondCount;
    r->HideFlag = p->HideFlag;
    for (uint32_t i = 0; i < count; i++) r->DeviceList[i] = Identifier(p->DeviceList[i]);
    table[0] = nullptr;
    r->pChildTable = table;
    *frame = Frame{r, table, 1};
    // Frame and record are attached before QM_CheckSplit, which gets them through the block. A
    // refusal can then leave the clean-up to End.
    block->pChildList = frame;
    block->pCommandData = r;
    if (!QM_CheckSplit(block)) {
        End(block, QMTL_STS_INVALID_PARAMETER);
        return;
    }
    GetChildren(block, SplitGotChild);
}

// ---- initialise -----------------------------------------------------------------------------------

// Arrays that use the disk: a raw or legacy array on it, or one with it as a member.
bool UsesDisk(const QM_CoreLogicalDevice* a, const QM_CoreDeviceIdentifier& disk) {
    // Raw and legacy arrays are matched by the handle of their first element. The counts are
    // tested before that element is touched, so an array without elements is simply not a match.
    // Other types are searched for the disk as a member.
    if (a->DeviceType == QM_RAW_DEVICE || a->DeviceType == QM_LEGACY_DEVICE)
        return a->FirstCount != 0 && a->SecondCount != 0 &&
               QM_SameHandle(a->Element(0, 0)->ID.DeviceHandle, disk.DeviceHandle);
    return QM_DeviceAlreadyInRaidSet(a, disk);
}

// True when a running task's target has an element on the disk.
bool TaskTargetUses(const QM_CoreDeviceIdentifier& disk) {
    for (uint32_t i = 1; i < QM_MAX_LOGICAL_DEVICES; i++) {
        const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[i];
        if (a != nullptr && a->TransformLogicalDevice && QM_DeviceAlreadyInRaidSet(a->TransformLogicalDevice.get(), disk))
            return true;
    }
    return false;
}

// One disk's work runs on the command's child i (the "disk block"), whose own children are the
// per-array blocks; the disk block's record is its QM_CoreInitializePhysicalDevice.
struct DiskWork {
    QM_CoreInitializePhysicalDevice rec;
    // Indexed by array number and sparse: slots[i] is either i or 0.
    uint32_t slots[QM_MAX_LOGICAL_DEVICES];
    // Packed, unlike slots: with arrays 3 and 9 in use, children 0 and 1 serve them in that order.
    // rec.Count tells how many entries to free.
    ptr32<QM_CoreIoc> children[QM_MAX_LOGICAL_DEVICES];
    uint32_t commandDisk;  // index in the command's list
};

DiskWork* WorkOf(QM_CoreIoc* disk) { return static_cast<DiskWork*>(disk->pCommandData.get()); }

// Counterpart of End for one disk. The lock is released before the disk reports to the command,
// and pCommandData becomes null so that another disk's DiskFlushed no longer finds a record here.
void DiskEnd(QM_CoreIoc* disk, uint32_t status) {
    DiskWork* w = WorkOf(disk);
    for (uint32_t i = 0; i < w->rec.Count && i < QM_MAX_LOGICAL_DEVICES; i++)
        if (w->children[i]) {
            QM_FreeIoc(w->children[i].get());
            w->children[i] = nullptr;
        }
    if (QM_CheckIocConfigWriteLock(disk) == 1) QM_ReleaseConfigWriteLock(disk, __LINE__);
    QM_InternalFree(w);
    disk->pCommandData = nullptr;
    disk->ReturnStatus = status;
    QM_ChildCompletedIoCallback(disk);
}

// Fan-out over the disk block's per-array children.
void DiskFanOut(QM_CoreIoc* disk, SlotOp op, QM_IocCallback next) {
    DiskWork* w = WorkOf(disk);
    uint32_t count = 0;
    for (uint32_t i = 0; i < QM_MAX_LOGICAL_DEVICES; i++) count += w->slots[i] != 0 ? 1 : 0;
    disk->pCallback = next;
    if (count == 0) {
        QM_ScheduleCallback(disk);
        return;
    }
    disk->ChildCount = static_cast<uint16_t>(count);
    disk->ChildDoneCount = 0;
    uint32_t n = 0;
    for (uint32_t i = 0; i < QM_MAX_LOGICAL_DEVICES; i++) {
        if (w->slots[i] == 0) continue;
        // Children are handed out in the order of the occupied slots, not by slot number.
        // DiskLocked obtained as many as it found slots, so n stays within the table.
        QM_CoreIoc* c = w->children[n++].get();
        c->pParentIoc = disk;
        c->pCallback = QM_ChildCompletedIoCallback;
        c->ReturnStatus = QM_STS_SUCCESS;
        c->LogicalDevHandle = QM_Handle{static_cast<uint16_t>(w->slots[i]), 0, 0};
        c->DevHandle = c->LogicalDevHandle;
        c->pLogicalDevice = QM_CoreLogicalDeviceArray[w->slots[i]];
        op(c);
    }
}

void DiskCommitted(QM_Ioc* d) {
    auto* disk = static_cast<QM_CoreIoc*>(d);
    DiskEnd(disk, disk->SavedSectorCount);
}

void DiskPrepared(QM_Ioc* d) {
    auto* disk = static_cast<QM_CoreIoc*>(d);
    // The commit reuses the same block and its ReturnStatus, so the result so far is parked in
    // SavedSectorCount. DiskCommitted hands it to DiskEnd.
    disk->SavedSectorCount = disk->ReturnStatus;
    disk->ReturnStatus = QM_STS_SUCCESS;
    disk->pCallback = DiskCommitted;
    QM_UpdateConfig(disk);
}

void DiskMetadataCleared(QM_Ioc* d) {
    auto* disk = static_cast<QM_CoreIoc*>(d);
    DiskWork* w = WorkOf(disk);
    QM_CorePhysicalDevice* p = QM_SearchCorePhysicalDevice(w->rec.DeviceID.DeviceHandle);
    // In these cases the disk is not made a member disk. A failed clear still passes through the
    // commit, because the arrays on the disk have already changed, and its status is what the
    // command reports.
    if (w->rec.ClearMetadataOnly != 0 || disk->ReturnStatus != QM_STS_SUCCESS || p == nullptr) {
        DiskPrepared(disk);
        return;
    }
    disk->pCallback = DiskPrepared;
    QM_MakeMemberDisk(disk);
}

void DiskFlushed(QM_Ioc* d) {
    auto* disk = static_cast<QM_CoreIoc*>(d);
    DiskWork* w = WorkOf(disk);
    const QM_CoreDeviceIdentifier id = w->rec.DeviceID;
    for (uint32_t i = 0; i < QM_MAX_LOGICAL_DEVICES; i++) {
        const uint32_t slot = w->slots[i];
        QM_CoreLogicalDevice* a = slot != 0 ? QM_CoreLogicalDeviceArray[slot] : nullptr;
        if (a == nullptr) continue;
        // An array of this kind consists of the disk itself, so it goes as a whole instead of
        // losing a member.
        if (a->DeviceType == QM_RAW_DEVICE || a->DeviceType == QM_LEGACY_DEVICE) {
            QM_DeleteLogicalDevice(slot);
            QM_ConfigUpdateDriver(slot);
            continue;
        }
        QM_RemoveElementFromRaidSet(a, id);
        // Every other disk of the command leaves the array too.
        const QM_CoreIoc* command = QM_ParentOf(disk);
        const Frame* f = FrameOf(const_cast<QM_CoreIoc*>(command));
        // Takes the command's remaining disks out in the same pass, so the array's state is judged
        // once, after the full loss. If disks A and B are both listed, an array on both is not
        // kept for a moment as if B were staying. Disks already finished have a null record and
        // are passed over.
        for (uint32_t k = 0; k < f->childCount; k++) {
            const QM_CoreIoc* other = f->children[k].get();
            const DiskWork* ow = other != nullptr && other != disk ? static_cast<const DiskWork*>(other->pCommandData.get())
                                                                   : nullptr;
            if (ow != nullptr && QM_DeviceAlreadyInRaidSet(a, ow->rec.DeviceID))
                QM_RemoveElementFromRaidSet(a, ow->rec.DeviceID);
        }
        if (a->IsArrayDead()) {
            QM_DeleteLogicalDevice(slot);
            QM_ConfigUpdateDriver(slot);
            continue;
        }
        // The array survives without the disk: its state is worked out anew before the drivers are
        // updated and the held requests are let through to it.
        QM_ValidateLogicalDevice(a, 0, 0, 0);
        QM_ConfigUpdateDriver(slot);
        QM_ReleaseDrainQueue(slot);
    }
    disk->DevHandle = id.DeviceHandle;
    disk->Flags = QM_IOC_WRITE;
    disk->SectorStart = 0;
    disk->SectorCount = 0;
    disk->ReturnStatus = QM_STS_SUCCESS;
    // When just the metadata is cleared, no member disk is made afterwards, so the in-core disk is
    // marked uninitialised and loses its spare role here.
    if (QM_CorePhysicalDevice* p = QM_SearchCorePhysicalDevice(id.DeviceHandle); p != nullptr && w->rec.ClearMetadataOnly) {
        p->DeviceType = QM_DEV_NOT_INITIALIZE;
        p->SpareInfo = 0;
    }
    disk->pCallback = DiskMetadataCleared;
    QM_ClearMetaData(disk);
}

bool DiskAnyTimedOut(QM_CoreIoc* disk) {
    DiskWork* w = WorkOf(disk);
    for (uint32_t i = 0; i < QM_MAX_LOGICAL_DEVICES; i++)
        if (w->slots[i] != 0 && TimedOut(w->slots[i])) return true;
    return false;
}

void DiskEndTimedOut(QM_CoreIoc* disk) {
    DiskWork* w = WorkOf(disk);
    // The rebind comes first, since DiskEnd frees the record that holds the slots and gives up the
    // lock.
    for (uint32_t i = 0; i < QM_MAX_LOGICAL_DEVICES; i++)
        if (w->slots[i] != 0) Rebind(w->slots[i]);
    DiskEnd(disk, QM_STS_DEVICE_IS_BUSY);
}

void DiskDrained(QM_Ioc* d) {
    auto* disk = static_cast<QM_CoreIoc*>(d);
    if (DiskAnyTimedOut(disk)) {
        DiskEndTimedOut(disk);
        return;
    }
    DiskFanOut(disk, FlushCache, DiskFlushed);
}

void DiskRelocked(QM_Ioc* d) {
    auto* disk = static_cast<QM_CoreIoc*>(d);
    if (DiskAnyTimedOut(disk)) {
        DiskEndTimedOut(disk);
        return;
    }
    DiskFanOut(disk, Drain, DiskDrained);
}

void DiskStopped(QM_Ioc* d) {
    auto* disk = static_cast<QM_CoreIoc*>(d);
    disk->pCallback = DiskRelocked;
    disk->ConfigLockLine = __LINE__;
    QM_GetConfigWriteLock(disk, 0);
}

void DiskGotChildren(QM_Ioc* d) {
    auto* disk = static_cast<QM_CoreIoc*>(d);
    // Released once the children are there, because stopping a task needs the lock to be free.
    // DiskStopped asks for it again.
    if (QM_CheckIocConfigWriteLock(disk) == 1) QM_ReleaseConfigWriteLock(disk, __LINE__);
    DiskFanOut(disk, StopTask, DiskStopped);
}

void DiskLocked(QM_Ioc* d) {
    auto* disk = static_cast<QM_CoreIoc*>(d);
    DiskWork* w = WorkOf(disk);
    const QM_CoreDeviceIdentifier id = w->rec.DeviceID;
    // A disk a task is writing to cannot be taken away under it.
    if (TaskTargetUses(id)) {
        DiskEnd(disk, QM_STS_DEVICE_IS_BUSY);
        return;
    }
    uint32_t n = 0;
    for (uint32_t i = 1; i < QM_MAX_LOGICAL_DEVICES; i++) {
        const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[i];
        w->slots[i] = a != nullptr && UsesDisk(a, id) ? i : 0;
        n += w->slots[i] != 0 ? 1 : 0;
    }
    // DiskEnd frees this many children. With no array the value is 1 and children[0] is null,
    // which it skips.
    w->rec.Count = n != 0 ? n : 1;
    ClearTimedOut(w->slots, QM_MAX_LOGICAL_DEVICES);
    if (n == 0) {
        // No array uses the disk, so stop, drain and flush have nothing to do. DiskFlushed runs
        // directly, its array loop finds no slot, and it goes on to the metadata.
        DiskFlushed(disk);
        return;
    }
    // The grandchildren are taken before the tasks stop.
    disk->pCallback = DiskGotChildren;
    QM_GetIocBlocking(disk, w->children, n);
}

void InitializeDevice(QM_CoreIoc* disk) {
    // Each disk block takes the lock for itself, queued behind the present holder. The command
    // block holds none during initialise, so its disks wait for one another and not for their
    // parent.
    disk->pCallback = DiskLocked;
    disk->ConfigLockLine = __LINE__;
    QM_GetConfigWriteLock(disk, 1);
}

// A refused disk is the command's answer: the last refusal in list order.
void InitializeDone(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    const Frame* f = FrameOf(block);
    uint32_t status = QM_STS_SUCCESS;
    for (uint32_t i = 0; i < f->childCount; i++)
        if (f->children[i]->ReturnStatus != QM_STS_SUCCESS) status = f->children[i]->ReturnStatus;
    End(block, status);
}

void InitializeGotChildren(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    const auto* p = reinterpret_cast<const QM_CW_InitializePhysicalDevice*>(Payload(block));
    Frame* f = FrameOf(block);
    // Every disk block takes its own work record first: without one the command changes nothing.
    for (uint32_t i = 0; i < f->childCount; i++) {
        auto* w = static_cast<DiskWork*>(QM_InternalMalloc(sizeof(DiskWork)));
        if (w == nullptr) {
            // Disks before i already have a record. These are freed here because End frees the
            // blocks but not what their pCommandData points to.
            for (uint32_t k = 0; k < i; k++) QM_InternalFree(f->children[k]->pCommandData.get());
            for (uint32_t k = 0; k < f->childCount; k++) f->children[k]->pCommandData = nullptr;
            End(block, QM_STS_NO_MEMORY_AVAILABLE);
            return;
        }
        std::memset(static_cast<void*>(w), 0, sizeof(DiskWork));
        w->rec.Count = 1;
        w->rec.ClearMetadataOnly = p->ClearMetadataOnly;
        w->rec.DeviceID = Identifier(p->DeviceList[i]);
        w->commandDisk = i;
        QM_CoreIoc* c = f->children[i].get();
        c->pCommandData = w;
    }
    block->ChildCount = static_cast<uint16_t>(f->childCount);
    block->ChildDoneCount = 0;
    block->pCallback = InitializeDone;
    // A separate loop, so no disk starts before all of them have their record: DiskFlushed looks
    // into the records of the other disks.
    for (uint32_t i = 0; i < f->childCount; i++) {
        QM_CoreIoc* c = f->children[i].get();
        DiskWork* w = WorkOf(c);
        c->pParentIoc = block;
        c->DevHandle = w->rec.DeviceID.DeviceHandle;
        c->Flags = QM_IOC_WRITE;
        c->SectorStart = 0;
        c->SectorCount = 0;
        c->ReturnStatus = QM_STS_SUCCESS;
        QM_AddUserMessage(QM_pInitStruct->CoreState, kMsgDiskInitialized);
        InitializeDevice(c);
    }
}

}  // namespace

// ---- the handlers -----------------------------------------------------------------------------------

void QM_CreateDevice(QM_CoreIoc* block) {
    const auto* p = reinterpret_cast<const QM_WpGetCreateInfo*>(Payload(block));
    const uint32_t count = p->DeviceCount;
    const bool info = (p->Flags & QM_CREATE_GET_INFO) != 0;
    // The list length is tested before QM_CheckCreateRequest looks at the request. For an
    // information read the whole block counts as payload, since no client sectors limit it.
    if (!ListFits(block, offsetof(QM_WpGetCreateInfo, DeviceList), count, sizeof(QM_DeviceIdentifier_LE), info) ||
        QM_CheckCreateRequest(*p) != QM_STS_SUCCESS) {
        Complete(block, QMTL_STS_INVALID_PARAMETER);
        return;
    }
    auto* r = static_cast<QM_CoreCreateLogicalDevice*>(Begin(block, QM_CoreCreateLogicalDevice::Bytes(count), 1));
    if (r == nullptr) return;
    *r = *p;
    GetChildren(block, CreateGotChild);
}

void QM_DeleteDevice(QM_CoreIoc* block) {
    const auto* p = reinterpret_cast<const QM_CW_DeleteLogicalDevice*>(Payload(block));
    RunListCommand(block, p->DeviceCount, p->DeviceList, offsetof(QM_CW_DeleteLogicalDevice, DeviceList), false,
                   DeleteGotChildren);
}

void QM_OfflineDevice(QM_CoreIoc* block) {
    const auto* p = reinterpret_cast<const QM_CW_OfflineLogicalDevice*>(Payload(block));
    RunListCommand(block, p->DeviceCount, p->DeviceList, offsetof(QM_CW_OfflineLogicalDevice, DeviceList), false,
                   OfflineGotChildren);
}

void QM_TaskControlDevice(QM_CoreIoc* block) {
    const auto* p = reinterpret_cast<const QM_CW_TaskControlLogicalDevice*>(Payload(block));
    const uint32_t command = p->TaskCommand;
    // Unknown codes are refused here because TaskChildOp treats anything but pause and delete as
    // resume.
    if (command != QM_TASK_CMD_PAUSE && command != QM_TASK_CMD_RESUME &&
        command != QM_TASK_CMD_DELETE) {
        Complete(block, QMTL_STS_INVALID_PARAMETER);
        return;
    }
    block->TaskRequestCode = command;
    RunListCommand(block, p->DeviceCount, p->DeviceList, offsetof(QM_CW_TaskControlLogicalDevice, DeviceList), true,
                   TaskGotChildren);
}

void QM_SwapDevices(QM_CoreIoc* block) {
    const auto* p = reinterpret_cast<const QM_CW_SwapLogicalDevices*>(Payload(block));
    const QM_CoreDeviceIdentifier a = Identifier(p->DevicesToSwap[0]), b = Identifier(p->DevicesToSwap[1]);
    // Early refusal without taking the lock. Equal or zero identifiers cannot name two arrays.
    // That both exist is checked again under the lock, where a missing array ends the command with
    // success instead.
    if (a.DeviceID == b.DeviceID || a.DeviceID == 0 || b.DeviceID == 0 || SlotOf(a) == 0 || SlotOf(b) == 0) {
        Complete(block, QMTL_STS_INVALID_PARAMETER);
        return;
    }
    // The 8 bytes behind the record are the two slot numbers that SwapSlots returns.
    auto* r = static_cast<QM_CoreSwapLogicalDevices*>(Begin(block, sizeof(QM_CoreSwapLogicalDevices) + 8, 2));
    if (r == nullptr) return;
    r->DevicesToSwap[0] = a;
    r->DevicesToSwap[1] = b;
    r->pChild[0] = nullptr;
    r->pChild[1] = nullptr;
    GetChildren(block, SwapGotChildren);
}

void QM_SplitDevice(QM_CoreIoc* block) {
    // The lock comes first; the payload is read under it.
    QM_SaveCallerState(block);
    block->State = kHandlerRunning;
    // No frame exists until SplitLockedStep builds one, and End must not take an old pointer for
    // it.
    block->pChildList = nullptr;
    Lock(block, SplitLockedStep);
}

void QM_InitializeDevices(QM_CoreIoc* block) {
    const auto* p = reinterpret_cast<const QM_CW_InitializePhysicalDevice*>(Payload(block));
    const uint32_t count = p->PhysicalDeviceCount;
    // An empty list is an error here, while delete, offline and task control complete it with
    // success.
    if (count == 0 ||
        !ListFits(block, offsetof(QM_CW_InitializePhysicalDevice, DeviceList), count, sizeof(QM_DeviceIdentifier_LE))) {
        Complete(block, QMTL_STS_INVALID_PARAMETER);
        return;
    }
    // Initialise keeps its data in one DiskWork per disk, so the 4-byte record is a mere
    // placeholder that gives End something to free.
    if (Begin(block, 4, count) == nullptr) return;
    GetChildren(block, InitializeGotChildren);
}

void QM_ManagePhysicalDevice(QM_CoreIoc* block) {
    const auto* p = reinterpret_cast<const QM_CW_ManagePhysicalDevice*>(Payload(block));
    const uint32_t count = p->PhysicalDeviceCount;
    if (!ListFits(block, offsetof(QM_CW_ManagePhysicalDevice, DeviceList), count, sizeof(QM_DeviceIdentifier_LE))) {
        Complete(block, QMTL_STS_INVALID_PARAMETER);
        return;
    }
    auto* buffer = static_cast<uint8_t*>(Begin(block, 1024, 1));
    if (buffer == nullptr) return;
    // Copies from the start of the command block, header included, so the payload sits at the same
    // offset 32 in the copy. The child later works on this copy, not on the client's block.
    std::memcpy(buffer, Payload(block) - kPayload, 1024);
    GetChildren(block, [](QM_Ioc* b) {
        Lock(static_cast<QM_CoreIoc*>(b), [](QM_Ioc* bb) {
            auto* blk = static_cast<QM_CoreIoc*>(bb);
            auto* buf = Record<uint8_t>(blk);
            const auto* w = reinterpret_cast<const QM_CW_ManagePhysicalDevice*>(buf + kPayload);
            QM_CoreIoc* c = Prepare(blk, 0, 0, [](QM_Ioc* ci) {
                auto* cc = static_cast<QM_CoreIoc*>(ci);
                QM_CoreIoc* parent = QM_ParentOf(cc);
                // The child's address list points into the record. It is emptied before End frees
                // both, so the child goes back without a reference to the buffer.
                cc->AddrList.pAddr[0] = {};
                cc->AddrList.MemAddrCount = 0;
                End(parent, cc->ReturnStatus);
            });
            QM_Handle route{};
            // The first listed disk decides where the request goes. With an empty list the handle
            // stays zero.
            if (w->PhysicalDeviceCount != 0) QM_LoadHandle(route, w->DeviceList[0].DeviceHandle);
            c->DevHandle = route;
            c->pCommandData = buf;
            QM_PointIocBuffer(c, buf, 1024, false);
            QM_UpdateDeviceFeature(c);
        });
    });
}
