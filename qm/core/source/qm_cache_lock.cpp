// Range locks on cache lines, and which array a cached line belongs to.
//
// Every access to a line takes its tag's lock first; the lock creates the tag when the line is
// not cached.  Requests that go around the cache may hold one line together while their
// sector ranges do not overlap.  A grant always goes through the ready queue.
#include "qm_cache.h"
#include "qm_coremodel.h"
#include "qm_ioc.h"

namespace {

QM_CoreLogicalDevice* SlotArray(const QM_Handle& h) { return QM_CoreLogicalDeviceArray[QM_CacheHandleSlot(h)]; }

// The null test matters because QM_ArrayIdFold gives 0 for no array: without it, a tag with fold 0
// would match an empty slot.
bool CarriesFold(const QM_CoreLogicalDevice* a, uint32_t fold) { return a != nullptr && QM_ArrayIdFold(a) == fold; }

// Moves a line (and its mini tag) to the handle of the array in `slot`.
void Repoint(QM_CacheTag* tag, uint32_t slot) {
    QM_Handle& h = tag->MiniTag.Handle;
    // Only the parity bit survives from the old value. The bucket depends on the line's sector
    // alone, so the tag can stay in its hash chain.
    h.Internal = static_cast<uint16_t>((h.Internal & QM_HANDLE_RAID5_PARITY) | slot);
    QM_SyncNvTag(tag);
}

// A line cached for an array that has since moved to another slot is taken over by the request
// that now addresses that array, rather than caching the line a second time.
QM_CacheTag* AdoptMovedLine(QM_CoreIoc* r, uint64_t line) {
    const QM_CoreLogicalDevice* mine = SlotArray(r->LogicalDevHandle);
    if (mine == nullptr) return nullptr;
    const uint32_t fold = QM_ArrayIdFold(mine);
    for (QM_CacheTag* t = QM_CacheHashTable[QM_CacheBucket(line)]; t != nullptr; t = t->pHashNext) {
        const QM_Handle& h = t->MiniTag.Handle;
        if (t->MiniTag.Sector != line || h.Padding != fold || h.RoutingPath != r->LogicalDevHandle.RoutingPath) continue;
        // A data line and a parity line can have the same sector number, so one must not be
        // adopted as the other.
        if ((h.Internal & QM_HANDLE_RAID5_PARITY) != (r->LogicalDevHandle.Internal & QM_HANDLE_RAID5_PARITY)) continue;
        if (CarriesFold(SlotArray(h), fold)) continue;  // its own array is still where it says
        // For example, a tag naming slot 3 whose array now sits in slot 5 gets slot 5 here, once
        // slot 3 is empty or holds an array with another fold.
        Repoint(t, QM_CacheHandleSlot(r->LogicalDevHandle));
        return t;
    }
    return nullptr;
}

// Lines of different arrays with the same sector share a bucket, so both the handle key and the
// sector have to match.
QM_CacheTag* FindTag(const QM_Handle& handle, uint64_t line) {
    const uint32_t key = QM_CacheHandleKey(handle);
    for (QM_CacheTag* t = QM_CacheHashTable[QM_CacheBucket(line)]; t != nullptr; t = t->pHashNext)
        if (QM_CacheHandleKey(t->MiniTag.Handle) == key && t->MiniTag.Sector == line) return t;
    return nullptr;
}

// Sets pCacheTag before scheduling, so the callback finds its tag there.
void Grant(QM_CoreIoc* r, QM_CacheTag* tag) {
    r->pCacheTag = tag;
    QM_ScheduleCallback(r);
}

// A request going around the cache must not overtake data the cache holds for the line.
void MarkBypassBlocked(QM_CoreIoc* r, const QM_CacheTag* tag) {
    if (!(r->CacheStrategy & QM_CACHE_STRATEGY_BYPASS)) return;
    // One valid sector anywhere in the line is enough, even outside the request's own range.
    for (uint32_t b = 0; b < QM_CACHE_BUFFERS_PER_LINE; b++)
        if (tag->ValidMask[b] != 0) {
            r->Flags |= QM_IOC_BYPASS_BLOCKED;
            return;
        }
}

// Overwrites the active list, so it must be empty. It also clears pCacheNext, so a waiter must
// already be off the wait list.
void MakeSoleHolder(QM_CoreIoc* r, QM_CacheTag* tag) {
    r->pCacheNext = nullptr;
    r->pCachePrev = nullptr;
    tag->pActiveHead = r;
    tag->pActiveTail = r;
}

// Ranges are half open: sectors 0-7 and 8-15 do not overlap, because 8 < 8 is false.
bool Overlaps(const QM_CoreIoc* a, const QM_CoreIoc* b) {
    return a->LogicalSector < b->LogicalSector + b->SectorCount && b->LogicalSector < a->LogicalSector + a->SectorCount;
}

// Requests that go around the cache share a line while their ranges stay apart.
bool MayShare(const QM_CoreIoc* r, const QM_CacheTag* tag) {
    // Needs at least one holder. Flags and strategy are compared with the first holder only, the
    // ranges with all of them.
    const QM_CoreIoc* h = tag->pActiveHead;
    constexpr uint32_t kClassFlags = QM_IOC_READ | QM_IOC_WRITE | QM_IOC_BYPASS_BLOCKED;
    constexpr uint32_t kCachedBits = 0xC0000001u;
    // A request without the blocked flag cannot join a flagged holder; it waits and gets its own
    // check when it is granted.
    if ((r->Flags & kClassFlags) != (h->Flags & kClassFlags)) return false;
    if (r->CacheStrategy != h->CacheStrategy || (r->CacheStrategy & kCachedBits) != 0) return false;
    if (tag->ReadAheadMark & 1) return false;
    if (tag->MiniTag.Handle.Internal & QM_HANDLE_RAID5_PARITY) return false;
    // The request's own array pointer takes precedence over the slot table; with neither, the
    // critical test is skipped.
    const QM_CoreLogicalDevice* a = r->pLogicalDevice ? r->pLogicalDevice.get() : SlotArray(r->LogicalDevHandle);
    if (a != nullptr && a->IsArrayCritical()) return false;
    for (const QM_CoreIoc* x = tag->pActiveHead; x != nullptr; x = x->pCacheNext)
        if (Overlaps(r, x)) return false;
    return true;
}

void RecordMiss(const QM_CoreIoc* r, bool bucketEmpty) {
    if (!(r->Flags & QM_IOC_READ)) {
        uint32_t hit = 0;
        // A write miss still counts as a hit when the bucket was empty and the parent request is
        // sequential.
        if (bucketEmpty && r->pParentIoc) hit = (r->pParentIoc->Flags & QM_IOC_SEQUENTIAL) ? 1 : 0;
        QM_RecoredGhostCacheStatsWrite(hit);
    } else if (!(r->Flags & QM_IOC_STREAM_READ)) {
        QM_RecoredGhostCacheStatsRead(0);
    }
}

// A hit here means that the line has a tag, not that the requested sectors are valid. A stream
// read marks the tag, which also stops later requests from sharing the line.
void RecordHit(const QM_CoreIoc* r, QM_CacheTag* tag) {
    if (!(r->Flags & QM_IOC_READ)) {
        QM_RecoredGhostCacheStatsWrite(1);
    } else if (r->Flags & QM_IOC_STREAM_READ) {
        tag->ReadAheadMark |= 1;
    } else if (!(tag->ReadAheadMark & 1)) {
        QM_RecoredGhostCacheStatsRead(1);
    }
    if ((r->Flags & QM_IOC_READ) && !(r->Flags & QM_IOC_STREAM_READ))
        QM_Stats.ReadGhostCacheHit += 1;
    else if (r->Flags & QM_IOC_WRITE)
        QM_Stats.WriteGhostCacheHit += 1;
}

}  // namespace

// XORs the two halves of the ID: 0x0000000500000003 gives 3 ^ 5 = 6. Different IDs can give the
// same fold.
uint32_t QM_ArrayIdFold(const QM_CoreLogicalDevice* array) {
    if (array == nullptr) return 0;
    const uint64_t id = array->ID.DeviceID;
    return static_cast<uint32_t>(id ^ (id >> 32));
}

// Tries the recorded slot first, then searches from slot 1 up and repoints the tag to the first
// match. With no match it returns null and leaves the tag unchanged.
QM_CoreLogicalDevice* QM_CacheLineArray(QM_CacheTag* tag) {
    const uint32_t fold = tag->MiniTag.Handle.Padding;
    QM_CoreLogicalDevice* own = SlotArray(tag->MiniTag.Handle);
    if (CarriesFold(own, fold)) return own;
    for (uint32_t slot = 1; slot < QM_MAX_LOGICAL_DEVICES; slot++) {
        QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[slot];
        if (!CarriesFold(a, fold)) continue;
        Repoint(tag, slot);
        return a;
    }
    return nullptr;
}

void QM_GetCacheLock(QM_CoreIoc* r) {
    if (r->Flags & QM_IOC_WRITE) QM_Stats.WriteCacheAccess += 1;
    const uint64_t line = QM_CacheLineStart(r->LogicalSector);
    const bool bucketEmpty = QM_CacheHashTable[QM_CacheBucket(line)] == nullptr;
    QM_CacheTag* tag = FindTag(r->LogicalDevHandle, line);
    if (tag == nullptr) tag = AdoptMovedLine(r, line);

    if (tag == nullptr) {
        RecordMiss(r, bucketEmpty);
        tag = QM_GetCacheTag(r);
        if (tag == nullptr) return;  // restarted by the next tag freed
        // The tag's identity and empty wait list must be in place before it enters the hash, where
        // other requests can find it.
        tag->ReadAheadMark = (r->Flags & QM_IOC_STREAM_READ) ? 1 : 0;
        tag->MiniTag.Sector = line;
        tag->MiniTag.Handle.Internal = r->LogicalDevHandle.Internal;
        tag->MiniTag.Handle.RoutingPath = r->LogicalDevHandle.RoutingPath;
        tag->MiniTag.Handle.Padding = QM_ArrayIdFold(SlotArray(r->LogicalDevHandle));
        tag->pWaitHead = nullptr;
        tag->pWaitTail = nullptr;
        QM_InsertCacheHash(tag);
        MakeSoleHolder(r, tag);
        Grant(r, tag);
        return;
    }

    RecordHit(r, tag);
    // A line in use comes off its LRU list, whether this request is granted at once or has to
    // wait.
    if (tag->pLru) QM_RemoveLru(tag);
    if (tag->pActiveHead == nullptr && tag->pWaitHead == nullptr) {
        MakeSoleHolder(r, tag);
        MarkBypassBlocked(r, tag);
        Grant(r, tag);
        return;
    }
    if (tag->pActiveHead != nullptr && MayShare(r, tag)) {
        QM_CoreIoc* tail = tag->pActiveTail;
        r->pCachePrev = tail;
        r->pCacheNext = nullptr;
        tail->pCacheNext = r;
        tag->pActiveTail = r;
        Grant(r, tag);
        return;
    }
    // A waiter points at the tag before it holds the lock, so a non-null pCacheTag does not prove
    // ownership.
    r->pCacheTag = tag;
    r->pCacheNext = nullptr;
    if (tag->pWaitHead == nullptr)
        tag->pWaitHead = r;
    else
        tag->pWaitTail->pCacheNext = r;
    tag->pWaitTail = r;
}

void QM_FreeCacheLock(QM_CoreIoc* r) {
    QM_CacheTag* tag = r->pCacheTag;
    if (tag == nullptr) return;
    QM_CoreIoc* prev = r->pCachePrev;
    QM_CoreIoc* next = r->pCacheNext;
    r->pCacheNext = nullptr;
    r->pCachePrev = nullptr;
    r->pCacheTag = nullptr;
    if (tag->pActiveHead != r) {
        if (prev) prev->pCacheNext = next;
        if (next)
            next->pCachePrev = prev;
        else
            tag->pActiveTail = prev;
        return;
    }
    // The remaining holders keep the line, so waiters stay queued until the last of them leaves.
    if (next != nullptr) {
        next->pCachePrev = nullptr;
        tag->pActiveHead = next;
        return;
    }
    tag->pActiveHead = nullptr;
    tag->pActiveTail = nullptr;
    QM_CoreIoc* w = tag->pWaitHead;
    if (w == nullptr) return;
    // The wait list must move on before MakeSoleHolder clears w->pCacheNext, or the remaining
    // waiters would be lost. One waiter is granted per release.
    tag->pWaitHead = w->pCacheNext;
    if (tag->pWaitHead == nullptr) tag->pWaitTail = nullptr;
    MakeSoleHolder(w, tag);
    MarkBypassBlocked(w, tag);
    if (w->Flags & QM_IOC_STREAM_READ) tag->ReadAheadMark |= 1;
    Grant(w, tag);
}

// Returns the tag only if r was its sole holder and nobody waits. Otherwise it releases normally
// and returns null, so the caller must not treat the line as idle.
QM_CacheTag* QM_ReleaseCacheLockLast(QM_CoreIoc* r) {
    QM_CacheTag* tag = r->pCacheTag;
    if (tag == nullptr) return nullptr;
    if (tag->pWaitHead == nullptr && tag->pActiveHead == r && r->pCacheNext == nullptr) {
        tag->pActiveHead = nullptr;
        tag->pActiveTail = nullptr;
        r->pCacheNext = nullptr;
        r->pCachePrev = nullptr;
        r->pCacheTag = nullptr;
        return tag;
    }
    QM_FreeCacheLock(r);
    return nullptr;
}
