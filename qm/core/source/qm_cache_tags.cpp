// Cache tags: the hash, the three LRU lists, the free stack with its waiting queue, the ghost
// hit windows, and the cache's side of the data-buffer pool (buffer reclaim).
#include "qm_cache.h"
#include "qm_ioc.h"
#include "qm_performio.h"

// The bucket comes from the sector alone, so lines of different arrays with the same sector share
// a chain. A tag on the dirty, clean or ghost list stays hashed, and has to be unhashed before it
// is freed.
QM_CacheTag* QM_CacheHashTable[QM_CACHE_HASH_BUCKETS];
// The count is also the index of the next empty slot: a pop reads at count - 1, a push writes at
// count.
ptr32<QM_CacheTag>* QM_ppFreeCacheTagStack;
uint32_t QM_FreeCacheTagCount;
// Requests waiting for a tag, oldest first, chained through pCacheNext.
QM_CoreIoc* QM_pTagWaitingQueueHead;
QM_CoreIoc* QM_pTagWaitingQueueTail;
QM_Lru QM_DirtyLru;
QM_Lru QM_CleanLru;
QM_Lru QM_GhostLru;
// Compared with the entries of all three lists together, but only when a tag is about to become a
// ghost.
uint32_t QM_LruEntriesLimit;
uint32_t QM_ReadCacheStatArray[128];
uint32_t QM_WriteCacheStatArray[128];
uint32_t QM_ReadCacheStatOffset;
uint32_t QM_WriteCacheStatOffset;
// The number of nonzero slots in the 128-entry window, so it runs from 0 to 128; 64 means half.
uint32_t QM_ReadCacheStatHitRate;
uint32_t QM_WriteCacheStatHitRate;

namespace {

// Counts buffers, not valid sectors: a mask of 0x01 and a mask of 0xFF each add one.
uint32_t CountValidBuffers(const QM_CacheTag* tag) {
    uint32_t n = 0;
    for (uint32_t b = 0; b < QM_CACHE_BUFFERS_PER_LINE; b++) n += tag->ValidMask[b] != 0;
    return n;
}

// Ghosts own no buffers, so only the dirty and clean lists keep a buffer count.
bool CountsBuffers(const QM_Lru* list) { return list != &QM_GhostLru; }

void Counted(QM_Lru* list, QM_CacheTag* tag) {
    tag->pLru = list;
    list->Entries += 1;
    if (CountsBuffers(list)) {
        // The count is a snapshot taken on linking, and Unlink subtracts the same snapshot. Later
        // changes to ValidMask therefore do not upset the list's total.
        tag->BufferCount = CountValidBuffers(tag);
        list->Buffers += tag->BufferCount;
    } else {
        tag->BufferCount = 0;
    }
}

void LinkHead(QM_Lru* list, QM_CacheTag* tag) {
    // The tag must be off its old list first: its links are overwritten here, and former
    // neighbours would go on pointing at it.
    tag->pLruUp = nullptr;
    tag->pLruDown = list->pHead;
    if (list->pHead)
        list->pHead->pLruUp = tag;
    else
        list->pTail = tag;
    list->pHead = tag;
    Counted(list, tag);
}

void LinkTail(QM_Lru* list, QM_CacheTag* tag) {
    tag->pLruDown = nullptr;
    tag->pLruUp = list->pTail;
    if (list->pTail)
        list->pTail->pLruDown = tag;
    else
        list->pHead = tag;
    list->pTail = tag;
    Counted(list, tag);
}

// Takes the tag off its list, fixing only head, tail and the counters.
void Unlink(QM_Lru* list, QM_CacheTag* tag) {
    // pLastInserted and pNextVictim are left alone, so in sorted mode the caller has to move them
    // off the tag.
    QM_CacheTag* up = tag->pLruUp;
    QM_CacheTag* down = tag->pLruDown;
    if (up)
        up->pLruDown = down;
    else
        list->pHead = down;
    if (down)
        down->pLruUp = up;
    else
        list->pTail = up;
    tag->pLruUp = nullptr;
    tag->pLruDown = nullptr;
    tag->pLru = nullptr;
    if (list->Entries > 0) list->Entries -= 1;
    // Clamped so that the unsigned total stops at zero: with a BufferCount of 3 and 2 left in the
    // list, it subtracts 2.
    if (CountsBuffers(list)) list->Buffers -= tag->BufferCount <= list->Buffers ? tag->BufferCount : list->Buffers;
}

// A sorted list of one entry becomes empty, all six words.
bool EmptiedSorted(QM_CacheTag* tag) {
    if (QM_DirtyLru.Entries != 1) return false;
    QM_DirtyLru = QM_Lru{};
    tag->pLruUp = nullptr;
    tag->pLruDown = nullptr;
    tag->pLru = nullptr;
    return true;
}

// Keeps sectors falling from head to tail. With 300, 200, 100 in the list, a line at 250 passes
// 300, stops at 200 and is linked on its head side.
void InsertDirtySorted(QM_CacheTag* tag) {
    QM_Lru& l = QM_DirtyLru;
    if (l.Entries == 0) {
        l = QM_Lru{};
        LinkHead(&l, tag);
        l.pLastInserted = tag;
        l.pNextVictim = tag;
        return;
    }
    const uint64_t sector = tag->MiniTag.Sector;
    QM_CacheTag* last = l.pLastInserted;
    // A sequential write lands directly above the line inserted before it, which saves the walk
    // from the head.
    if (last != nullptr && sector == last->MiniTag.Sector + QM_CACHE_LINE_SECTORS) {
        QM_InsertAfter(tag, last);
    } else {
        QM_CacheTag* at = l.pHead;
        while (at != nullptr && at->MiniTag.Sector > sector) at = at->pLruDown;
        // Null means that every listed sector is higher, so the line becomes the new tail.
        if (at != nullptr)
            QM_InsertAfter(tag, at);
        else
            LinkTail(&l, tag);
    }
    l.pLastInserted = tag;
}

void RecordGhostStat(uint32_t* window, uint32_t* offset, uint32_t* rate, uint32_t hit) {
    // The offset runs freely. 128 divides 2^32, so the ring keeps its order even when the counter
    // wraps.
    uint32_t& slot = window[*offset % 128];
    // Only a change of the slot moves the rate: replacing a hit with a miss takes 40 to 39, a miss
    // with a hit takes 40 to 41, and like for like leaves it.
    if (slot != 0 && hit == 0 && *rate > 0) *rate -= 1;
    if (slot == 0 && hit != 0) *rate += 1;
    slot = hit;
    *offset += 1;
}

bool HoldsBuffer(const QM_Lru& list, uint32_t buffer, bool dirty) {
    for (const QM_CacheTag* t = list.pHead; t != nullptr; t = t->pLruDown)
        for (uint32_t b = 0; b < QM_CACHE_BUFFERS_PER_LINE; b++)
            if (t->MiniTag.pBuffer[b] == buffer && (dirty ? t->MiniTag.DirtyMask[b] : t->ValidMask[b]) != 0)
                return true;
    return false;
}

// The caller must clear its pBuffer slot after the push, or the same buffer could be handed out
// twice.
void PushDataBuffer(uint32_t buffer) { QM_ppFreeDataBufferStack[QM_FreeDataBufferCount++] = buffer; }

}  // namespace

// ---- free stack and allocation ----------------------------------------------------------------

QM_CacheTag* QM_GetCacheTag(QM_CoreIoc* requester) {
    // Tries the cheapest source first: a free tag, then the oldest ghost, then the oldest clean
    // line, which costs cached data. A null return means the requester has been queued, and
    // QM_FreeTag will call QM_GetCacheLock for it again.
    QM_CacheTag* tag = nullptr;
    if (QM_FreeCacheTagCount != 0) {
        tag = QM_ppFreeCacheTagStack[--QM_FreeCacheTagCount];
    } else if (QM_GhostLru.Entries != 0) {
        tag = QM_RemoveLruTail(&QM_GhostLru);
        QM_RemoveHashEntry(tag);
    } else if (QM_CleanLru.Entries != 0) {
        tag = QM_RemoveLruTail(&QM_CleanLru);
        QM_RemoveHashEntry(tag);
        QM_FreeTagBuffers(tag);
    } else {
        // Dirty tags are never taken: wait for the next tag freed.
        requester->pCacheNext = nullptr;
        if (QM_pTagWaitingQueueHead == nullptr)
            QM_pTagWaitingQueueHead = requester;
        else
            QM_pTagWaitingQueueTail->pCacheNext = requester;
        QM_pTagWaitingQueueTail = requester;
        return nullptr;
    }
    tag->ReadAheadMark = 0;
    return tag;
}

void QM_FreeTag(QM_CacheTag* tag) {
    tag->Failed = 0;
    // Pushed before the waiter is restarted, so that its retry can find this tag.
    QM_ppFreeCacheTagStack[QM_FreeCacheTagCount++] = tag;
    QM_CoreIoc* waiter = QM_pTagWaitingQueueHead;
    if (waiter == nullptr) return;
    QM_pTagWaitingQueueHead = waiter->pCacheNext;
    if (QM_pTagWaitingQueueHead == nullptr) QM_pTagWaitingQueueTail = nullptr;
    waiter->pCacheNext = nullptr;
    // The waiter is fully off the queue by now, since the retry may queue it again through the
    // same pCacheNext. One freed tag restarts one waiter.
    QM_GetCacheLock(waiter);
}

// ---- hash ----------------------------------------------------------------------------------------

void QM_InsertCacheHash(QM_CacheTag* tag) {
    QM_CacheTag*& head = QM_CacheHashTable[QM_CacheBucket(tag->MiniTag.Sector)];
    tag->pHashPrev = nullptr;
    tag->pHashNext = head;
    if (head) head->pHashPrev = tag;
    head = tag;
    // A newly hashed tag has no lock holder; a holder set before this call would be lost.
    tag->pActiveHead = nullptr;
    tag->pActiveTail = nullptr;
}

void QM_RemoveHashEntry(QM_CacheTag* tag) {
    QM_CacheTag* prev = tag->pHashPrev;
    QM_CacheTag* next = tag->pHashNext;
    // Without a predecessor the tag is either the bucket's head or not hashed at all. The check on
    // the head makes removing an unhashed tag a no-op.
    if (prev)
        prev->pHashNext = next;
    else if (QM_CacheHashTable[QM_CacheBucket(tag->MiniTag.Sector)] == tag)
        QM_CacheHashTable[QM_CacheBucket(tag->MiniTag.Sector)] = next;
    if (next) next->pHashPrev = prev;
    tag->pHashPrev = nullptr;
    tag->pHashNext = nullptr;
}

// ---- lists ---------------------------------------------------------------------------------------

void QM_InsertDirtyLruHead(QM_CacheTag* tag) {
    if (QM_DoSorted)
        InsertDirtySorted(tag);
    else
        LinkHead(&QM_DirtyLru, tag);
}

void QM_InsertCleanLruHead(QM_CacheTag* tag) { LinkHead(&QM_CleanLru, tag); }

void QM_InsertGhostLruHead(QM_CacheTag* tag) {
    // Taken before the tag is linked, so the loop ends with the limit kept: at a limit of 100 with
    // 100 listed, linking makes 101 and one ghost goes. If dirty and clean lines alone reach the
    // limit, the new tag is freed as well, so callers must not touch it afterwards.
    uint32_t total = QM_DirtyLru.Entries + QM_CleanLru.Entries + QM_GhostLru.Entries;
    if (QM_GhostLru.Entries != 0) {
        LinkHead(&QM_GhostLru, tag);
        while (total >= QM_LruEntriesLimit && QM_GhostLru.Entries != 0) {
            QM_CacheTag* old = QM_GhostLru.pTail;
            Unlink(&QM_GhostLru, old);
            QM_RemoveHashEntry(old);
            QM_FreeTag(old);
            total -= 1;
        }
    } else if (total < QM_LruEntriesLimit) {
        LinkHead(&QM_GhostLru, tag);
    } else {
        QM_RemoveHashEntry(tag);
        QM_FreeTag(tag);
    }
}

void QM_InsertDirtyGhostLruHead(QM_CacheTag* tag) { QM_InsertGhostLruHead(tag); }

QM_CacheTag* QM_RemoveLruTail(QM_Lru* list) {
    // In sorted mode the next line to write back is the sweep's victim, which need not be the
    // tail.
    if (list == &QM_DirtyLru && QM_DoSorted) return QM_GetNextDirtyLruEntry();
    QM_CacheTag* tag = list->pTail;
    if (tag != nullptr) Unlink(list, tag);
    return tag;
}

void QM_RemoveLru(QM_CacheTag* tag) {
    QM_Lru* list = tag->pLru;
    if (list == nullptr) return;
    if (list == &QM_DirtyLru && QM_DoSorted)
        QM_RemoveDirtyLruEntry(tag);
    else
        Unlink(list, tag);
}

void QM_RemoveDirtyLruEntry(QM_CacheTag* tag) {
    QM_Lru& l = QM_DirtyLru;
    if (EmptiedSorted(tag)) return;
    const bool wasHead = tag == l.pHead;
    QM_CacheTag* up = tag->pLruUp;
    Unlink(&l, tag);
    // The sweep resumes at the upper neighbour of the removed line, whichever line was due next.
    // The neighbour was saved earlier because Unlink clears the tag's links.
    l.pNextVictim = wasHead ? l.pTail.get() : up;
    if (tag == l.pLastInserted) l.pLastInserted = wasHead ? l.pHead.get() : up;
}

QM_CacheTag* QM_GetNextDirtyLruEntry() {
    QM_Lru& l = QM_DirtyLru;
    // With no victim chosen the sweep starts at the tail, the lowest sector.
    QM_CacheTag* victim = l.pNextVictim ? l.pNextVictim.get() : l.pTail.get();
    if (victim == nullptr) return nullptr;
    if (EmptiedSorted(victim)) return victim;
    const bool wasHead = victim == l.pHead;
    const bool wasTail = victim == l.pTail;
    QM_CacheTag* up = victim->pLruUp;
    QM_CacheTag* down = victim->pLruDown;
    Unlink(&l, victim);
    // Write-back sweeps the sectors upward and wraps around.
    l.pNextVictim = wasHead ? l.pTail.get() : up;
    // Left on an unlinked line, pLastInserted would make the next sequential insert link beside a
    // tag that is no longer listed.
    if (victim == l.pLastInserted) l.pLastInserted = wasHead || wasTail ? l.pTail.get() : down;
    return victim;
}

void QM_InsertAfter(QM_CacheTag* tag, QM_CacheTag* at) {
    QM_Lru& l = QM_DirtyLru;
    // "After" is in sector order: the tag goes on the head side of `at`, which must be on the
    // dirty list.
    tag->pLruDown = at;
    tag->pLruUp = at->pLruUp;
    if (at->pLruUp)
        at->pLruUp->pLruDown = tag;
    else
        l.pHead = tag;
    at->pLruUp = tag;
    Counted(&l, tag);
}

// ---- ghost statistics ----------------------------------------------------------------------------

void QM_RecoredGhostCacheStatsRead(uint32_t hit) {
    RecordGhostStat(QM_ReadCacheStatArray, &QM_ReadCacheStatOffset, &QM_ReadCacheStatHitRate, hit);
}

void QM_RecoredGhostCacheStatsWrite(uint32_t hit) {
    RecordGhostStat(QM_WriteCacheStatArray, &QM_WriteCacheStatOffset, &QM_WriteCacheStatHitRate, hit);
}

uint32_t QM_IsBufferDirty(uint32_t buffer) { return HoldsBuffer(QM_DirtyLru, buffer, true) ? 1 : 0; }
uint32_t QM_IsBufferClean(uint32_t buffer) { return HoldsBuffer(QM_CleanLru, buffer, false) ? 1 : 0; }

void DumpDirtyLru(const char* label) {
    const QM_Lru& l = QM_DirtyLru;
    if (l.pHead == nullptr) return;
    QM_CorePrintf("DumpDirtyLru(%s) Entries:%d Buffers:%d\n", label, l.Entries, l.Buffers);
    QM_CorePrintf("\thead:0x%08x tail:0x%08x\n", l.pHead.raw(), l.pTail.raw());
    for (const QM_CacheTag* t = l.pHead; t != nullptr; t = t->pLruDown) {
        QM_CorePrintf("\t[0x%08x] blk:0x%08x up:0x%08x down:0x%08x lru:0x%08x", QM_PtrToU32(t),
                      static_cast<uint32_t>(t->MiniTag.Sector), t->pLruUp.raw(), t->pLruDown.raw(), t->pLru.raw());
        if (t == l.pLastInserted) QM_CorePrintf("LAST INSERTED ");
        if (t == l.pNextVictim) QM_CorePrintf("NEXT VICTIM ");
        QM_CorePrintf("\n");
    }
}

// ---- buffer reclaim --------------------------------------------------------------------------------

void QM_FreeCleanLruSpace() {
    // Reclaims the buffers of one line, the oldest clean one. They are pushed directly, not
    // through QM_FreeTagBuffers, so QM_ReallocateBuffers is not called from here.
    QM_CacheTag* tag = QM_RemoveLruTail(&QM_CleanLru);
    if (tag == nullptr) return;
    for (uint32_t b = 0; b < QM_CACHE_BUFFERS_PER_LINE; b++) {
        if (tag->MiniTag.pBuffer[b] == 0) continue;
        PushDataBuffer(tag->MiniTag.pBuffer[b]);
        tag->MiniTag.pBuffer[b] = 0;
        tag->ValidMask[b] = 0;
    }
    // The tag is still hashed, so as a ghost it remembers the sector without its data.
    QM_InsertGhostLruHead(tag);
}

void QM_FreeTagBuffers(QM_CacheTag* tag) {
    bool dirtyCleared = false, freed = false;
    for (uint32_t b = 0; b < QM_CACHE_BUFFERS_PER_LINE; b++) {
        if (tag->MiniTag.pBuffer[b] == 0) continue;
        PushDataBuffer(tag->MiniTag.pBuffer[b]);
        freed = true;
        // Must be read before the mask is cleared below.
        dirtyCleared = dirtyCleared || tag->MiniTag.DirtyMask[b] != 0;
        tag->MiniTag.pBuffer[b] = 0;
        tag->ValidMask[b] = 0;
        tag->MiniTag.DirtyMask[b] = 0;
    }
    // Unlink subtracts this count, so the tag has to be off the dirty and clean lists already, or
    // their buffer totals would stay too high.
    tag->BufferCount = 0;
    if (dirtyCleared) QM_SyncNvTag(tag);
    // Called once, after the tag is fully cleared, so that work started from here does not meet a
    // half-emptied line.
    if (freed) QM_ReallocateBuffers();
}
