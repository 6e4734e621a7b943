// The dirty-tag merge (a locked tag's dirty sectors laid over a request's fresh buffers, one
// merge at a time over fixed scatter lists) and the track queue of requests in flight.
#include "qm_cache.h"
#include "qm_forceerror.h"
#include "qm_ioc.h"
#include "qm_movers.h"

// Copies a locked tag's dirty sectors into a request's buffers, and separately tracks requests in
// flight. The source and destination lists are global, so QM_MergeListActive admits one merge at a
// time and later requests queue up. QM_MergeDirtyTag builds the lists, borrows the request's
// callback and starts the move; QM_FinishMergeList restores the callback, schedules it and starts
// the next queued merge. QM_MergeListInit must run before the first merge. The track queue is a
// doubly linked list that can be searched for external requests overlapping a sector range.
QM_AddrList QM_MergeListSrc[QM_MERGE_LISTS];
QM_AddrList QM_MergeListDst[QM_MERGE_LISTS];
uint32_t QM_MergeListActive;
QM_CoreIoc* pMergeQueueHead;
QM_CoreIoc* pMergeQueueTail;
QM_Ioc* QM_TrackQueueHead;
uint32_t QM_TrackQueueEntries;

namespace {

constexpr uint32_t kSectorBytes = 512;

// Sets the fields that stay fixed, such as the memory ID, and links all lists. MoveWriter later
// cuts the chain down to the lists it fills.
void InitSet(QM_AddrList* lists) {
    for (uint32_t k = 0; k < QM_MERGE_LISTS; k++) {
        lists[k] = QM_AddrList{};
        lists[k].MemAddrCount = QM_ADDR_LIST_ELEMENTS;
        lists[k].MemoryId = QM_CacheBufMemoryId;
        lists[k].pMoreAddr = k + 1 < QM_MERGE_LISTS ? &lists[k + 1] : nullptr;
    }
}

// Fills the merge lists pairwise, 17 moves per list, chaining lists as they fill.
class MoveWriter {
public:
    // Resetting list 0 is enough, since Add ends each further list as it enters it.
    MoveWriter() {
        QM_MergeListSrc[0].pMoreAddr = nullptr;
        QM_MergeListDst[0].pMoreAddr = nullptr;
        QM_MergeListSrc[0].MemAddrCount = 0;
        QM_MergeListDst[0].MemAddrCount = 0;
    }
    // Source and destination advance together, so entry n of one always pairs with entry n of the
    // other. The 18th move links list 1 and becomes its entry 0.
    bool Add(uint64_t source, uint64_t destination, uint32_t bytes) {
        if (used_ == QM_ADDR_LIST_ELEMENTS) {
            if (list_ + 1 == QM_MERGE_LISTS) return false;  // cannot happen: 64 runs at most per line
            QM_MergeListSrc[list_].pMoreAddr = &QM_MergeListSrc[list_ + 1];
            QM_MergeListDst[list_].pMoreAddr = &QM_MergeListDst[list_ + 1];
            list_++;
            used_ = 0;
            QM_MergeListSrc[list_].pMoreAddr = nullptr;
            QM_MergeListDst[list_].pMoreAddr = nullptr;
        }
        QM_MergeListSrc[list_].pAddr[used_] = {source, bytes};
        QM_MergeListDst[list_].pAddr[used_] = {destination, bytes};
        used_++;
        QM_MergeListSrc[list_].MemAddrCount = static_cast<uint8_t>(used_);
        QM_MergeListDst[list_].MemAddrCount = static_cast<uint8_t>(used_);
        bytes_ += bytes;
        return true;
    }
    uint32_t Bytes() const { return bytes_; }

private:
    uint32_t list_ = 0;
    uint32_t used_ = 0;
    uint32_t bytes_ = 0;
};

}  // namespace

void QM_MergeListInit() {
    InitSet(QM_MergeListSrc);
    InitSet(QM_MergeListDst);
    QM_MergeListActive = 0;
    pMergeQueueHead = pMergeQueueTail = nullptr;
}

// Links through pWaitNext, so the block must not be on another list that uses that field.
void QM_InsertMergeQueueTail(QM_CoreIoc* block) {
    block->pWaitNext = nullptr;
    if (pMergeQueueHead == nullptr)
        pMergeQueueHead = block;
    else
        pMergeQueueTail->pWaitNext = block;
    pMergeQueueTail = block;
}

QM_CoreIoc* QM_RemoveMergeQueueHead() {
    QM_CoreIoc* block = pMergeQueueHead;
    if (block == nullptr) return nullptr;
    pMergeQueueHead = block->pWaitNext;
    if (pMergeQueueHead == nullptr) pMergeQueueTail = nullptr;
    block->pWaitNext = nullptr;
    return block;
}

// Needs the tag's lock, because the dirty mask and buffer addresses are read from r->pCacheTag. If
// a merge is running, the request is queued and comes back here later.
void QM_MergeDirtyTag(QM_Ioc* block) {
    auto* r = static_cast<QM_CoreIoc*>(block);
    if (QM_MergeListActive) {
        QM_InsertMergeQueueTail(r);
        QM_Stats.MergeBlocked += 1;
        return;
    }
    // An injected memory error stands for a failed copy: no copy is made.
    static uint32_t point;
    if (QM_ForceErrorPoint(QM_FORCE_ERROR_MEM, QM_MergeDirtyTag, &point, r)) r->MemoryErrorSeen = 1;
    QM_Stats.MergeTotal += 1;

    MoveWriter moves;
    const QM_CacheTag* tag = r->pCacheTag;
    const uint32_t start = static_cast<uint32_t>(r->SectorStart);
    const uint32_t first = (start >> 5) & 3;
    // Start 40 with 60 sectors gives first 1 and last 1 + (8 + 60 + 31) / 32 - 1 = 3, which covers
    // sectors 40-99. The clamp below keeps the range inside the line.
    uint32_t last = first + ((start & 31) + r->SectorCount + 31) / 32 - 1;
    if (last > QM_CACHE_BUFFERS_PER_LINE - 1) last = QM_CACHE_BUFFERS_PER_LINE - 1;
    for (uint32_t b = first; tag != nullptr && b <= last; b++) {
        const uint32_t word = tag->MiniTag.DirtyMask[b];
        // AddrElement is the request's element for buffer `first`, so later buffers count on from
        // there. An element without an address is skipped.
        const QM_AddrElement& into = r->AddrList.pAddr[r->AddrElement + (b - first)];
        if (word == 0 || into.PhysicalAddr == 0) continue;
        for (uint32_t x = 0; x < QM_SECTORS_PER_DATA_BUFFER;) {
            if (!(word & (1u << x))) {
                x++;
                continue;
            }
            // Joins neighbouring dirty sectors into one move: a word of 0x0E gives x = 1 and y =
            // 4, so 1536 bytes move at offset 512 in both buffers. Runs are not cut to the
            // request's own sector range.
            uint32_t y = x;
            while (y < QM_SECTORS_PER_DATA_BUFFER && (word & (1u << y))) y++;
            moves.Add(tag->MiniTag.pBuffer[b] + uint64_t{x} * kSectorBytes, into.PhysicalAddr + uint64_t{x} * kSectorBytes,
                      (y - x) * kSectorBytes);
            x = y;
        }
    }

    QM_MergeListActive = 1;
    // The original callback has to be saved before it is replaced, as the move reports its end
    // through pCallback.
    r->pMergeSaveCallback = r->pCallback;
    r->pCallback = QM_FinishMergeList;
    // With nothing to copy, or after a memory error, no move will call back, so the finish step is
    // called directly.
    if (moves.Bytes() == 0 || r->MemoryErrorSeen) {
        QM_FinishMergeList(r);
        return;
    }
    QM_MemMoveList(r, &QM_MergeListDst[0], 0, 0, &QM_MergeListSrc[0], 0, 0, moves.Bytes() / kSectorBytes);
}

void QM_FinishMergeList(QM_Ioc* block) {
    auto* r = static_cast<QM_CoreIoc*>(block);
    // Must be cleared before the next merge starts, or QM_MergeDirtyTag would put that request
    // straight back on the queue.
    QM_MergeListActive = 0;
    // Restored before scheduling; otherwise the scheduled callback would be this function again.
    r->pCallback = r->pMergeSaveCallback;
    if (r->ReturnStatus == QM_STS_MEMORY_ERROR) r->MemoryErrorSeen = 1;
    QM_ScheduleCallback(r);
    QM_CoreIoc* next = QM_RemoveMergeQueueHead();
    if (next == nullptr) return;
    // The counter goes down as requests leave the queue, so it shows those still waiting rather
    // than a running total.
    if (QM_Stats.MergeBlocked > 0) QM_Stats.MergeBlocked -= 1;
    QM_MergeDirtyTag(next);
}

// ---- track queue ------------------------------------------------------------------------------

void QM_TrackInsert(QM_Ioc* block, uint32_t kind) {
    // The kind must not be QM_TRACK_UNKNOWN, because QM_TrackRemove would then ignore the block
    // and leave it linked.
    block->TrackType = kind;
    block->pTrackUpLink = nullptr;
    block->pTrackDownLink = QM_TrackQueueHead;
    if (QM_TrackQueueHead) QM_TrackQueueHead->pTrackUpLink = block;
    QM_TrackQueueHead = block;
    QM_TrackQueueEntries += 1;
}

void QM_TrackRemove(QM_Ioc* block) {
    // A block that was never tracked is not on the queue: removing it would miscount.
    if (block->TrackType == QM_TRACK_UNKNOWN) return;
    // Clearing the type first makes a second removal of the same block do nothing.
    block->TrackType = QM_TRACK_UNKNOWN;
    if (QM_TrackQueueEntries > 0) QM_TrackQueueEntries -= 1;
    QM_Ioc* up = block->pTrackUpLink;
    QM_Ioc* down = block->pTrackDownLink;
    // When the count reaches zero the head is simply cleared, without using the block's links.
    if (QM_TrackQueueEntries == 0) {
        QM_TrackQueueHead = nullptr;
    } else {
        if (up)
            up->pTrackDownLink = down;
        else
            QM_TrackQueueHead = down;
        if (down) down->pTrackUpLink = up;
    }
    block->pTrackUpLink = nullptr;
    block->pTrackDownLink = nullptr;
}

// Counts tracked external requests that share at least one sector with the range. Both ends are
// inclusive: start 100 with count 8 ends at 107, so a request starting at 107 counts and one
// starting at 108 does not. Zero counts are excluded first, since subtracting 1 would give a wrong
// last sector.
uint32_t QM_GetExternalTrackQueueActive(QM_Handle handle, uint64_t start, uint64_t count) {
    if (count == 0) return 0;
    const uint64_t last = start + count - 1;
    uint32_t n = 0;
    for (const QM_Ioc* b = QM_TrackQueueHead; b != nullptr; b = b->pTrackDownLink) {
        if (b->TrackType != QM_TRACK_EXTERNAL || b->SectorCount == 0) continue;
        // The top bit of Internal is ignored, so handles that differ only there count as the same
        // device.
        if ((b->DevHandle.Internal & 0x7FFF) != (handle.Internal & 0x7FFF)) continue;
        const uint64_t s = b->SectorStart;
        if (s <= last && start <= s + b->SectorCount - 1) n++;
    }
    return n;
}
