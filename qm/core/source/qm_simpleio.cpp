// Internal single and multiple I/O towards the lower buses, and the array-table helpers.
//
// A lower request always transfers to and from whole 16 KB data buffers; the caller's own
// buffer is used only when it already is one (direct mode), else the data is moved between
// the caller's list and the child's buffers around the transfer.
#include "qm_simpleio.h"

#include "qm_heap.h"
#include "qm_identity.h"
#include "qm_init.h"
#include "qm_ioc.h"
#include "qm_movers.h"

// Slot chosen last by QM_GetNextBitMapClearDevice; 0 makes the next search begin at slot 1.
uint32_t QM_LastBitMapClearDeviceIndex;
uint32_t QM_LastCheckLogicalDeviceIndex;

namespace {

constexpr uint32_t kSectorBytes = 512;

// Distance in ticks, without sign: a stamp of 10 at tick 13 gives 3, and a stamp ahead of the
// counter gives a small distance, not a huge unsigned number.
uint32_t Elapsed(int32_t since) {
    const int32_t d = static_cast<int32_t>(QM_Ticks) - since;
    return static_cast<uint32_t>(d < 0 ? -d : d);
}

// Uses the child's stamp, set in QM_StartLowerIo, so it covers the time spent below this layer.
void NoteFileLatency(const QM_CoreIoc* child) {
    const uint32_t t = Elapsed(child->TimeStamp);
    if (t > QM_Stats.WorstFileIoLatency) QM_Stats.WorstFileIoLatency = t;
}

// Uses the caller's stamp, set on entry to QM_SimpleIO or QM_MultipleIO, so waits for blocks and
// buffers and the copying count too.
void NoteSimpleLatency(const QM_CoreIoc* caller) {
    const uint32_t t = Elapsed(caller->TimeStamp);
    if (t > QM_Stats.WorstSimpleIoLatency) QM_Stats.WorstSimpleIoLatency = t;
}

// Direct when flagged, or when the caller's list carries the memory id of the cache buffers; an id
// of zero matches nothing. The answer must not change while a request runs, because it decides
// both whether buffers are obtained and whether they are freed at the end.
bool IsDirect(const QM_CoreIoc* caller) {
    if (caller->CoreFlags & QM_COREFLAG_DIRECT_BUFFER) return true;
    const QM_AddrList* list = caller->pAddrList;
    return list != nullptr && QM_CacheBufMemoryId != 0 && list->MemoryId == QM_CacheBufMemoryId;
}

// The piece of the caller's request a child carries.
void FillChild(QM_CoreIoc* child, const QM_CoreIoc* caller, uint64_t sector, uint32_t count) {
    child->pParentIoc = const_cast<QM_CoreIoc*>(caller);
    child->DevHandle = caller->DevHandle;
    child->SectorStart = sector;
    child->SectorCount = count;
    child->Flags = caller->Flags;
    // Clears any status left from the copy phase, so that the lower layer's answer is judged
    // alone.
    child->ReturnStatus = QM_STS_SUCCESS;
}

// In direct mode the child's list is a mere copy describing the caller's memory. It is blanked,
// not freed; freeing it would release buffers the caller still owns.
void ReleaseChild(QM_CoreIoc* child, bool direct) {
    if (direct) {
        child->AddrList.MemAddrCount = 0;
        child->AddrList.pMoreAddr = nullptr;
        child->AddrList.pAddr[0] = QM_AddrElement{};
    } else {
        QM_FreeDataMemory(&child->AddrList);
    }
    QM_FreeIoc(child);
    // Counterpart of the increment in QM_StartLowerIo; the test keeps the unsigned counter from
    // wrapping below zero.
    if (QM_Stats.SimpleIoActive > 0) QM_Stats.SimpleIoActive -= 1;
}

// ---- single request ------------------------------------------------------------------------


void SimpleEnd(QM_CoreIoc* child) {
    // The common exit of a single request. The caller is read and the child released first, since
    // the caller may go its own way once it is resumed.
    QM_CoreIoc* caller = QM_ParentOf(child);
    NoteSimpleLatency(caller);
    ReleaseChild(child, IsDirect(caller));
    QM_ResumeCaller(caller);
}

void SimpleMovedOut(QM_Ioc* child) { SimpleEnd(static_cast<QM_CoreIoc*>(child)); }

void SimpleDone(QM_Ioc* c) {
    auto* child = static_cast<QM_CoreIoc*>(c);
    QM_CoreIoc* caller = QM_ParentOf(child);
    if (child->ReturnStatus == QM_STS_SUCCESS) {
        NoteFileLatency(child);
        caller->ReturnStatus = QM_STS_SUCCESS;
        // A buffered read is not finished when the bus is: the data still sits in the child's
        // buffers. The caller therefore resumes from SimpleMovedOut, after the copy.
        if ((caller->Flags & QM_IOC_READ) && !IsDirect(caller)) {
            child->pCallback = SimpleMovedOut;
            QM_MemMoveList(child, caller->pAddrList, caller->AddrElement, caller->AddrOffset, &child->AddrList, 0, 0,
                           caller->SectorCount);
            return;
        }
    } else {
        // A configuration device's own answer matters to its caller; a disk simply failed.
        caller->ReturnStatus = caller->DevHandle.Internal == QM_CONFIG_DEVICE_HANDLE ? child->ReturnStatus
                                                                                     : static_cast<uint32_t>(QM_STS_IO_ERROR);
    }
    SimpleEnd(child);
}

void SimpleStart(QM_CoreIoc* child) {
    // The single child carries the caller's whole range as its one piece.
    const QM_CoreIoc* caller = QM_ParentOf(child);
    FillChild(child, caller, caller->SectorStart, caller->SectorCount);
    if (!IsDirect(caller)) child->AddrList.MemoryId = QM_CacheBufMemoryId;
    child->pCallback = SimpleDone;
    QM_StartLowerIo(child);
}

void SimpleMovedIn(QM_Ioc* c) {
    auto* child = static_cast<QM_CoreIoc*>(c);
    if (child->ReturnStatus != QM_STS_SUCCESS) {  // never write what did not arrive
        QM_ParentOf(child)->ReturnStatus = QM_STS_IO_ERROR;
        SimpleEnd(child);
        return;
    }
    SimpleStart(child);
}

void SimpleGotBuffers(QM_Ioc* c) {
    auto* child = static_cast<QM_CoreIoc*>(c);
    const QM_CoreIoc* caller = QM_ParentOf(child);
    // A write needs its data in the child's buffers before the transfer starts. A read has nothing
    // to bring in and starts at once.
    if (caller->Flags & QM_IOC_WRITE) {
        child->pCallback = SimpleMovedIn;
        QM_MemMoveList(child, &child->AddrList, 0, 0, caller->pAddrList, caller->AddrElement, caller->AddrOffset,
                       caller->SectorCount);
        return;
    }
    SimpleStart(child);
}

void SimpleGotChild(QM_Ioc* c) {
    auto* caller = static_cast<QM_CoreIoc*>(c);
    QM_CoreIoc* child = caller->pGetReturnedIoc;
    // Set already here because SimpleGotBuffers looks up the caller before FillChild has run.
    child->pParentIoc = caller;
    if (IsDirect(caller)) {
        // Copies the list header only, along with the position inside it, so the transfer works on
        // the caller's memory without a move.
        child->AddrList = *caller->pAddrList.get();
        child->AddrElement = caller->AddrElement;
        child->AddrOffset = caller->AddrOffset;
        SimpleStart(child);
        return;
    }
    child->CoreFlags |= QM_COREFLAG_FREE_BUFFERS;
    child->Flags = caller->Flags;
    child->pCallback = SimpleGotBuffers;
    // One buffer holds 32 sectors of 512 bytes, rounded up: 32 sectors take 1 buffer, 33 take 2.
    QM_GetDataMemoryBlocking(child, &child->AddrList, (caller->SectorCount + 31) / 32, 0, nullptr);
}

// ---- long request --------------------------------------------------------------------------

// Working record of a long request, hung on the caller's pChildList.
struct MultipleIoRecord {
    uint32_t Count;
    ptr32<ptr32<QM_CoreIoc>> pChildren;
    uint32_t Status;  // the outcome, kept while the data moves
};
// Three 4-byte members; the pointer is kept in its 32-bit form.
static_assert(sizeof(MultipleIoRecord) == 12);

// Valid from QM_MultipleIO, which hangs the record on the caller, until MultipleEnd or the failure
// path of MultipleGotChildren takes it off.
MultipleIoRecord* RecordOf(QM_CoreIoc* caller) { return static_cast<MultipleIoRecord*>(caller->pChildList.get()); }

// Every child in turn, with the byte position of its piece in the caller's list.
template <typename Fn>
void ForEachPiece(QM_CoreIoc* caller, Fn fn) {
    MultipleIoRecord* r = RecordOf(caller);
    for (uint32_t i = 0; i < r->Count; i++) fn(i, r->pChildren[i].get());
}

// Waits for `count` children through the fan-in, then continues at `next`.
void AwaitChildren(QM_CoreIoc* caller, uint32_t count, QM_IocCallback next) {
    // Must be called before the first child is started, because a child may complete inside its
    // start call, as QM_StartLowerIo does for an unknown route. The counter has 16 bits, so at
    // most 65535 children can be awaited.
    caller->ChildCount = static_cast<uint16_t>(count);
    caller->ChildDoneCount = 0;
    caller->pCallback = next;
}

void MultipleEnd(QM_Ioc* c) {
    auto* caller = static_cast<QM_CoreIoc*>(c);
    MultipleIoRecord* r = RecordOf(caller);
    NoteSimpleLatency(caller);
    // Worked out once, while the caller still holds the request's flags and list, and then applied
    // to each child.
    const bool direct = IsDirect(caller);
    ForEachPiece(caller, [&](uint32_t, QM_CoreIoc* child) { ReleaseChild(child, direct); });
    // The fan-in kept the first failure of the last phase; the request fails as a whole when
    // any piece failed in any phase.
    caller->ReturnStatus = caller->ReturnStatus == QM_STS_SUCCESS ? r->Status : static_cast<uint32_t>(QM_STS_IO_ERROR);
    caller->pChildList = nullptr;
    // The array goes before the record, as its pointer is stored in the record.
    QM_InternalFree(r->pChildren);
    QM_InternalFree(r);
    QM_ResumeCaller(caller);
}

// Moves piece i between the child's buffers and its position in the caller's list; false when
// the caller's list does not reach that far.
bool MovePiece(QM_CoreIoc* caller, uint32_t i, QM_CoreIoc* child, bool intoChild) {
    // Piece i begins i times QM_SIMPLE_IO_MAX_SECTORS times 512 bytes after the caller's starting
    // element and offset. When this returns false no move was started, and whoever called must
    // complete the child itself or the fan-in never reaches its count.
    QM_AddrListInfo at{};
    if (!QM_FindOffsetInAddressList(caller->pAddrList, i * QM_SIMPLE_IO_MAX_SECTORS * kSectorBytes, caller->AddrElement,
                                    caller->AddrOffset, &at))
        return false;
    child->pCallback = QM_ChildCompletedIoCallback;
    if (intoChild)
        QM_MemMoveList(child, &child->AddrList, 0, 0, at.pList, at.Element, at.Offset, child->SectorCount);
    else
        QM_MemMoveList(child, at.pList, at.Element, at.Offset, &child->AddrList, 0, 0, child->SectorCount);
    return true;
}

void MultipleDone(QM_Ioc* c) {
    auto* caller = static_cast<QM_CoreIoc*>(c);
    uint32_t status = QM_STS_SUCCESS, good = 0;
    ForEachPiece(caller, [&](uint32_t, QM_CoreIoc* child) {
        if (child->ReturnStatus == QM_STS_SUCCESS) {
            NoteFileLatency(child);
            good++;
        } else {
            status = QM_STS_IO_ERROR;
        }
    });
    // Saved in the record because the caller's own status is reset next and then collects the
    // results of the copy phase.
    RecordOf(caller)->Status = status;
    caller->ReturnStatus = QM_STS_SUCCESS;
    // Nothing to copy out for a write, for direct mode, or when no piece arrived. The last case
    // also avoids waiting for zero children, which would never continue.
    if (!(caller->Flags & QM_IOC_READ) || IsDirect(caller) || good == 0) {
        MultipleEnd(caller);
        return;
    }
    // Just the pieces that arrived are awaited. With 4 pieces and 1 failure, 3 are copied out, and
    // the status in the record still makes the whole request fail.
    AwaitChildren(caller, good, MultipleEnd);
    ForEachPiece(caller, [&](uint32_t i, QM_CoreIoc* child) {
        // A failed piece is not part of the awaited count, so it must neither be moved nor
        // completed here.
        if (child->ReturnStatus != QM_STS_SUCCESS) return;
        if (!MovePiece(caller, i, child, false)) {
            // The list ended too early for this piece. It was counted as good, so it reports its
            // failure itself to bring the count to its end.
            child->ReturnStatus = QM_STS_IO_ERROR;
            QM_ChildCompletedIoCallback(child);
        }
    });
}

void MultipleStartAll(QM_Ioc* c) {
    auto* caller = static_cast<QM_CoreIoc*>(c);
    MultipleIoRecord* r = RecordOf(caller);
    const bool direct = IsDirect(caller);
    bool movedIn = true;
    ForEachPiece(caller, [&](uint32_t, QM_CoreIoc* child) {
        // Checks the results of the copy into the children. One failed piece stops the whole
        // request before any piece reaches a disk.
        if (child->ReturnStatus != QM_STS_SUCCESS) movedIn = false;
    });
    if (!movedIn) {  // never write what did not arrive
        caller->ReturnStatus = QM_STS_IO_ERROR;
        MultipleEnd(caller);
        return;
    }
    caller->ReturnStatus = QM_STS_SUCCESS;
    AwaitChildren(caller, r->Count, MultipleDone);
    ForEachPiece(caller, [&](uint32_t i, QM_CoreIoc* child) {
        // Widened to 64 bits before the multiplication, to match the width of the sector numbers.
        const uint64_t start = caller->SectorStart + uint64_t{i} * QM_SIMPLE_IO_MAX_SECTORS;
        // The last piece takes the remainder: a request of two full pieces plus 5 sectors gives
        // piece 2 a count of 5.
        const uint32_t left = caller->SectorCount - i * QM_SIMPLE_IO_MAX_SECTORS;
        FillChild(child, caller, start, left < QM_SIMPLE_IO_MAX_SECTORS ? left : QM_SIMPLE_IO_MAX_SECTORS);
        if (!direct) child->AddrList.MemoryId = QM_CacheBufMemoryId;
        child->pCallback = QM_ChildCompletedIoCallback;
        QM_StartLowerIo(child);
    });
}

void MultipleGotBuffers(QM_Ioc* c) {
    auto* caller = static_cast<QM_CoreIoc*>(c);
    MultipleIoRecord* r = RecordOf(caller);
    // Reads and direct requests have nothing to copy in and go straight to the start.
    if (!(caller->Flags & QM_IOC_WRITE) || IsDirect(caller)) {
        MultipleStartAll(caller);
        return;
    }
    caller->ReturnStatus = QM_STS_SUCCESS;
    AwaitChildren(caller, r->Count, MultipleStartAll);
    ForEachPiece(caller, [&](uint32_t i, QM_CoreIoc* child) {
        const uint32_t left = caller->SectorCount - i * QM_SIMPLE_IO_MAX_SECTORS;
        // Needed already here, since MovePiece takes its length from the child; FillChild sets the
        // same value again when the transfer starts.
        child->SectorCount = left < QM_SIMPLE_IO_MAX_SECTORS ? left : QM_SIMPLE_IO_MAX_SECTORS;
        if (!MovePiece(caller, i, child, true)) {
            child->ReturnStatus = QM_STS_IO_ERROR;
            QM_ChildCompletedIoCallback(child);
        }
    });
}

void MultipleGotChildren(QM_Ioc* c) {
    auto* caller = static_cast<QM_CoreIoc*>(c);
    MultipleIoRecord* r = RecordOf(caller);
    if (IsDirect(caller)) {
        // The children address the caller's own list at their piece's position.
        bool reached = true;
        ForEachPiece(caller, [&](uint32_t i, QM_CoreIoc* child) {
            child->pParentIoc = caller;
            QM_AddrListInfo at{};
            if (!QM_FindOffsetInAddressList(caller->pAddrList, i * QM_SIMPLE_IO_MAX_SECTORS * kSectorBytes,
                                            caller->AddrElement, caller->AddrOffset, &at)) {
                reached = false;
                return;
            }
            // Each child gets a copy of the list header in which its piece begins, which need not
            // be the first one of a chained list, together with the element and offset there.
            child->AddrList = *at.pList;
            child->AddrElement = at.Element;
            child->AddrOffset = at.Offset;
        });
        // No child was started, so SimpleIoActive was not raised for them, and the blocks go back
        // through QM_FreeIoc alone. The record is taken apart here for the same reason, without
        // MultipleEnd.
        if (!reached) {
            NoteSimpleLatency(caller);
            ForEachPiece(caller, [&](uint32_t, QM_CoreIoc* child) {
                QM_FreeIoc(child);
            });
            caller->ReturnStatus = QM_STS_IO_ERROR;
            caller->pChildList = nullptr;
            QM_InternalFree(r->pChildren);
            QM_InternalFree(r);
            QM_ResumeCaller(caller);
            return;
        }
        MultipleStartAll(caller);
        return;
    }
    caller->ReturnStatus = QM_STS_SUCCESS;
    AwaitChildren(caller, r->Count, MultipleGotBuffers);
    ForEachPiece(caller, [&](uint32_t, QM_CoreIoc* child) {
        child->pParentIoc = caller;
        child->CoreFlags |= QM_COREFLAG_FREE_BUFFERS;
        child->Flags = caller->Flags;
        child->pCallback = QM_ChildCompletedIoCallback;
        // Each child gets the full set of buffers, even the last one when its piece is shorter.
        QM_GetDataMemoryBlocking(child, &child->AddrList, QM_SIMPLE_IO_MAX_BUFFERS, 0, nullptr);
    });
}

}  // namespace

void QM_StartLowerIo(QM_CoreIoc* block) {
    QM_PrepareForExternalCall(block);
    // The low three bits name the next hop, counted from 1. A path of binary 1010 gives route 2,
    // which is slot 1 of pLowerStartIo, and leaves 1 for the level below.
    const uint32_t route = block->DevHandle.RoutingPath & 7u;
    // Drops the hop just used. This changes the block's own handle, so a block sent again needs
    // its path filled in anew; the children here get a fresh copy from FillChild.
    block->DevHandle.RoutingPath = static_cast<uint16_t>(block->DevHandle.RoutingPath >> 3);
    QM_Stats.SimpleIoActive += 1;
    // Stamped before the call, because the block may be completed before the call returns.
    block->TimeStamp = static_cast<int32_t>(QM_Ticks);
    QM_Init* init = QM_pInitStruct;
    // A route naming no lower bus cannot be served: answer it here rather than call through
    // an empty or out-of-range slot.
    if (route == 0 || init == nullptr || !init->pLowerStartIo[route - 1]) {
        block->ReturnStatus = QM_STS_DEVICE_NOT_FOUND;
        block->pCallback(block);
        return;
    }
    init->pLowerStartIo[route - 1](block);
}

void QM_SimpleIO(QM_CoreIoc* caller) {
    caller->TimeStamp = static_cast<int32_t>(QM_Ticks);
    // Kept because pCallback is needed for the internal steps until the request ends.
    caller->pSaveCallback = caller->pCallback;
    caller->pCallback = SimpleGotChild;
    QM_GetIocBlocking(caller, &caller->pGetReturnedIoc, 1);
}

void QM_MultipleIO(QM_CoreIoc* caller) {
    caller->TimeStamp = static_cast<int32_t>(QM_Ticks);
    caller->pSaveCallback = caller->pCallback;
    // Rounds up, so one sector more than a full piece adds a child. QM_StartSimpleIO sends only
    // longer requests here, which means at least two children.
    const uint32_t count = (caller->SectorCount + QM_SIMPLE_IO_MAX_SECTORS - 1) / QM_SIMPLE_IO_MAX_SECTORS;
    auto* r = static_cast<MultipleIoRecord*>(QM_InternalMalloc(sizeof(MultipleIoRecord)));
    auto* children = static_cast<ptr32<QM_CoreIoc>*>(QM_InternalMalloc(count * sizeof(ptr32<QM_CoreIoc>)));
    // One allocation may have succeeded, so both pointers are given back before the caller is
    // told. No child exists yet at this point.
    if (r == nullptr || children == nullptr) {
        QM_InternalFree(r);
        QM_InternalFree(children);
        caller->ReturnStatus = QM_STS_NO_MEMORY_AVAILABLE;
        QM_ResumeCaller(caller);
        return;
    }
    r->Count = count;
    r->pChildren = children;
    r->Status = QM_STS_SUCCESS;
    caller->pChildList = r;
    caller->pCallback = MultipleGotChildren;
    // Fills the array with all children before MultipleGotChildren runs; the record must be
    // complete by then, as that step reads it first.
    QM_GetIocBlocking(caller, children, count);
}

void QM_StartSimpleIO(QM_CoreIoc* caller) {
    // The caller's own state is put aside, as State is overwritten for the duration of the
    // request.
    caller->SavedState = caller->State;
    caller->State = 1;
    // A configuration device's block numbers are channels, not sectors: cut into pieces its
    // transfer would address other channels, so it goes whole (straight into the caller's list).
    const bool whole = caller->DevHandle.Internal == QM_CONFIG_DEVICE_HANDLE && IsDirect(caller);
    if (caller->SectorCount > QM_SIMPLE_IO_MAX_SECTORS && !whole)
        QM_MultipleIO(caller);
    else
        QM_SimpleIO(caller);
}

// ---- array selection -----------------------------------------------------------------------------

namespace {

// The null test comes first, so empty table slots can be passed in directly.
bool Usable(const QM_CoreLogicalDevice* a) { return a != nullptr && a->IsArrayValid() && !a->IsArrayDead(); }

void MarkDisk(const QM_CoreDeviceIdentifier& id, bool set) {
    for (QM_CorePhysicalDevice* d = QM_CoreDeviceListHead; d != nullptr; d = d->pNext) {
        if (!QM_SameIdentity(d->DeviceID, id)) continue;
        if (set)
            d->UpdateSelectFlags |= QM_CORE_PHYSICAL_DEVICE_UPDATE_SELECT;
        else
            d->UpdateSelectFlags &= ~QM_CORE_PHYSICAL_DEVICE_UPDATE_SELECT;
        // Stops at the first match; a disk that is not on the list is passed over without notice.
        return;
    }
}

void MarkArrayAndDisks(QM_CoreLogicalDevice* a, bool set) {
    if (set)
        a->UpdateSelectFlags |= QM_CORE_LOGICAL_UPDATE_SELECT;
    else
        a->UpdateSelectFlags &= ~QM_CORE_LOGICAL_UPDATE_SELECT;
    // Visits all members, FirstCount times SecondCount: 2 by 3 marks six disks.
    for (uint32_t s = 0; s < a->FirstCount; s++)
        for (uint32_t e = 0; e < a->SecondCount; e++) MarkDisk(a->Element(s, e)->ID, set);
}

void MarkLogical(uint32_t index, uint32_t all, bool set) {
    if (all == 1) {
        for (uint32_t i = 1; i < QM_MAX_LOGICAL_DEVICES; i++) {
            QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[i];
            if (a == nullptr) continue;
            if (set)
                a->UpdateSelectFlags |= QM_CORE_LOGICAL_UPDATE_SELECT;
            else
                a->UpdateSelectFlags &= ~QM_CORE_LOGICAL_UPDATE_SELECT;
        }
        // With `all` set to 1 the identity is not looked at, so an empty one serves to reach every
        // disk on the list.
        QM_CoreDeviceIdentifier none{};
        if (set)
            QM_SetUpdateSelectPhysicalDevice(none, 1);
        else
            QM_ClearUpdateSelectPhysicalDevice(none, 1);
        return;
    }
    // The remainder keeps the index inside the table: QM_MAX_LOGICAL_DEVICES itself lands on slot
    // 0, and an empty slot marks nothing.
    QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[index % QM_MAX_LOGICAL_DEVICES];
    if (a == nullptr) return;
    MarkArrayAndDisks(a, set);
    // An array under transformation has a second array attached, whose disks must carry the same
    // mark.
    if (a->TransformLogicalDevice) MarkArrayAndDisks(a->TransformLogicalDevice.get(), set);
}

void MarkPhysical(const QM_CoreDeviceIdentifier& disk, uint32_t all, bool set) {
    if (all != 1) {
        MarkDisk(disk, set);
        return;
    }
    for (QM_CorePhysicalDevice* d = QM_CoreDeviceListHead; d != nullptr; d = d->pNext) {
        if (set)
            d->UpdateSelectFlags |= QM_CORE_PHYSICAL_DEVICE_UPDATE_SELECT;
        else
            d->UpdateSelectFlags &= ~QM_CORE_PHYSICAL_DEVICE_UPDATE_SELECT;
    }
}

}  // namespace

QM_CoreLogicalDevice* QM_GetNextBitMapClearDevice() {
    uint32_t index = QM_LastBitMapClearDeviceIndex + 1;
    if (index >= QM_MAX_LOGICAL_DEVICES) index = 1;
    // Goes round the table once, starting behind the last choice, so arrays take turns. The last
    // choice is looked at again at the end: a single suitable array is returned on each call.
    for (uint32_t tries = 0; tries < QM_MAX_LOGICAL_DEVICES; tries++, index = (index + 1) % QM_MAX_LOGICAL_DEVICES) {
        if (index == 0) continue;
        QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[index];
        // Critical arrays are passed over here, though QM_GetTotalRedundantLogicalDevice counts
        // them.
        if (Usable(a) && !a->IsArrayCritical() && a->IsArrayRedundant()) {
            QM_LastBitMapClearDeviceIndex = index;
            return a;
        }
    }
    QM_LastBitMapClearDeviceIndex = 0;
    return nullptr;
}

// The shut-down machine uses this count as its number of bitmap clears.
uint32_t QM_GetTotalRedundantLogicalDevice() {
    uint32_t count = 0;
    for (uint32_t i = 1; i < QM_MAX_LOGICAL_DEVICES; i++) {
        const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[i];
        if (Usable(a) && a->IsArrayRedundant()) count++;
    }
    return count;
}

void QM_SetUpdateSelectLogicalDevice(uint32_t index, uint32_t all) { MarkLogical(index, all, true); }
void QM_ClearUpdateSelectLogicalDevice(uint32_t index, uint32_t all) { MarkLogical(index, all, false); }
void QM_SetUpdateSelectPhysicalDevice(const QM_CoreDeviceIdentifier& disk, uint32_t all) { MarkPhysical(disk, all, true); }
void QM_ClearUpdateSelectPhysicalDevice(const QM_CoreDeviceIdentifier& disk, uint32_t all) {
    MarkPhysical(disk, all, false);
}

// Unlinks and frees the first entry with this identity. Pointers to that entry held elsewhere are
// invalid afterwards.
void QM_RemovePhysicalDevice(const QM_CoreDeviceIdentifier& disk) {
    QM_CorePhysicalDevice* prev = nullptr;
    for (QM_CorePhysicalDevice* d = QM_CoreDeviceListHead; d != nullptr; prev = d, d = d->pNext) {
        if (!QM_SameIdentity(d->DeviceID, disk)) continue;
        if (prev == nullptr)
            QM_CoreDeviceListHead = d->pNext;
        else
            prev->pNext = d->pNext;
        if (QM_CoreDeviceCount > 0) QM_CoreDeviceCount--;
        if (QM_CoreDiskDeviceCount > 0) QM_CoreDiskDeviceCount--;
        QM_InternalFree(d);
        // Must leave at once, since the loop's own step would read the entry just freed.
        return;
    }
}
