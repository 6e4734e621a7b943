// Valid and dirty sector masks of cache tags, buffer installation, and the look-ups by array
// and sector.  Masks change only under the tag's lock, after the transfer they describe; every
// change that must survive a power loss is mirrored into the data region.
#include "qm_cache.h"
#include "qm_ioc.h"

namespace {

constexpr uint32_t kSectorsPerBuffer = QM_SECTORS_PER_DATA_BUFFER;

// Buffers [first, end) of a request on one line; the clean variants take a range that seems to
// end at or before its first buffer to reach the end of the line.
void BufferRange(const QM_CoreIoc* r, bool clean, uint32_t* first, uint32_t* end) {
    const uint32_t l = static_cast<uint32_t>(r->LogicalSector);
    const uint32_t k = r->SectorCount;
    *first = (l >> 5) & 3;
    uint32_t e = ((l + k + 31) >> 5) & 3;
    if (e == 0 || (clean && e <= *first)) e = QM_CACHE_BUFFERS_PER_LINE;
    *end = e;
}

// Sets or clears the bits of sectors L mod 128 .. L mod 128 + K - 1 (within the line).
void ExactBits(uint32_t* words, const QM_CoreIoc* r, bool set) {
    const uint32_t from = static_cast<uint32_t>(r->LogicalSector) % QM_CACHE_LINE_SECTORS;
    uint32_t to = from + r->SectorCount;
    if (to > QM_CACHE_LINE_SECTORS) to = QM_CACHE_LINE_SECTORS;
    for (uint32_t s = from; s < to; s++) {
        const uint32_t bit = 1u << (s % kSectorsPerBuffer);
        if (set)
            words[s / kSectorsPerBuffer] |= bit;
        else
            words[s / kSectorsPerBuffer] &= ~bit;
    }
}

// Installs the request's buffers (element 0 for buffer `first`) into the tag; a replaced buffer
// goes back to the free stack.  True when a replaced buffer belonged to a dirty slot.
bool Install(QM_CacheTag* tag, const QM_CoreIoc* r, uint32_t first, uint32_t end) {
    bool replacedDirty = false;
    for (uint32_t b = first; b < end; b++) {
        const uint32_t address = static_cast<uint32_t>(r->AddrList.pAddr[b - first].PhysicalAddr);
        const uint32_t old = tag->MiniTag.pBuffer[b];
        if (address == 0 || address == old) continue;
        if (old != 0) {
            QM_ppFreeDataBufferStack[QM_FreeDataBufferCount++] = old;
            replacedDirty = replacedDirty || tag->MiniTag.DirtyMask[b] != 0;
        }
        tag->MiniTag.pBuffer[b] = address;
    }
    return replacedDirty;
}

void SetCleanWhole(QM_CoreIoc* r) {
    QM_CacheTag* tag = r->pCacheTag;
    uint32_t first, end;
    BufferRange(r, true, &first, &end);
    const bool mirror = Install(tag, r, first, end);
    for (uint32_t b = first; b < end; b++) tag->ValidMask[b] = QM_BLOCK_VALID_MASK;
    if (mirror) QM_SyncNvTag(tag);
}

void SetCleanExact(QM_CoreIoc* r) {
    QM_CacheTag* tag = r->pCacheTag;
    uint32_t first, end;
    BufferRange(r, true, &first, &end);
    const bool mirror = Install(tag, r, first, end);
    ExactBits(tag->ValidMask, r, true);
    if (mirror) QM_SyncNvTag(tag);
}

uint32_t Covered(const uint32_t* words, uint64_t sector, uint32_t count, uint32_t* end) {
    const uint32_t from = static_cast<uint32_t>(sector % QM_CACHE_LINE_SECTORS);
    uint32_t to = static_cast<uint32_t>((sector + count) % QM_CACHE_LINE_SECTORS);
    if (to == 0) to = QM_CACHE_LINE_SECTORS;
    if (end != nullptr) *end = to;
    for (uint32_t s = from; s < to; s++)
        if (!(words[s / kSectorsPerBuffer] & (1u << (s % kSectorsPerBuffer)))) return 0;
    return 1;
}

QM_CacheTag* Find(uint32_t key, uint64_t sector) {
    const uint64_t line = QM_CacheLineStart(sector);
    for (QM_CacheTag* t = QM_CacheHashTable[QM_CacheBucket(line)]; t != nullptr; t = t->pHashNext)
        if (QM_CacheHandleKey(t->MiniTag.Handle) == key && t->MiniTag.Sector == line) return t;
    return nullptr;
}

QM_CacheTag* FindInternal(uint16_t internal, uint64_t sector) {
    const uint64_t line = QM_CacheLineStart(sector);
    for (QM_CacheTag* t = QM_CacheHashTable[QM_CacheBucket(line)]; t != nullptr; t = t->pHashNext)
        if (t->MiniTag.Handle.Internal == internal && t->MiniTag.Sector == line) return t;
    return nullptr;
}

}  // namespace

void QM_SetCleanValidBitsRead(QM_CoreIoc* r) { SetCleanWhole(r); }
void QM_SetCleanValidBitsReadSkipCheck(QM_CoreIoc* r) { SetCleanWhole(r); }
void QM_SetCleanValidBitsExact(QM_CoreIoc* r) { SetCleanExact(r); }
void QM_SetCleanValidBitsExactSkipCheck(QM_CoreIoc* r) { SetCleanExact(r); }

void QM_SetDirtyValidBitsExact(QM_CoreIoc* r) {
    QM_CacheTag* tag = r->pCacheTag;
    uint32_t first, end;
    BufferRange(r, false, &first, &end);
    Install(tag, r, first, end);
    ExactBits(tag->ValidMask, r, true);
    ExactBits(tag->MiniTag.DirtyMask, r, true);
    QM_SyncNvTag(tag);
}

void QM_ClearDirtyValidBitsExact(QM_CoreIoc* r) {
    QM_CacheTag* tag = r->pCacheTag;
    ExactBits(tag->ValidMask, r, true);
    ExactBits(tag->MiniTag.DirtyMask, r, false);
    QM_SyncNvTag(tag);
}

void QM_ClearDirty(QM_CacheTag* tag) {
    bool any = false;
    for (uint32_t& w : tag->MiniTag.DirtyMask) {
        any = any || w != 0;
        w = 0;
    }
    if (any) QM_SyncNvTag(tag);
}

void QM_ClearValid(QM_CacheTag* tag) {
    for (uint32_t& w : tag->ValidMask) w = 0;
}

uint32_t QM_IsTagDirty(const QM_CacheTag* tag) {
    for (uint32_t w : tag->MiniTag.DirtyMask)
        if (w != 0) return 1;
    return 0;
}

uint32_t QM_CheckReadHit(QM_CoreIoc* r) {
    return Covered(r->pCacheTag->ValidMask, r->LogicalSector, r->SectorCount, nullptr);
}

uint32_t QM_IsTagCovered(const QM_CacheTag* tag, uint64_t sector, uint32_t count, uint32_t* end) {
    return Covered(tag->ValidMask, sector, count, end);
}

uint32_t QM_IsTagCoveredDirty(const QM_CacheTag* tag, uint64_t sector, uint32_t count, uint32_t* end) {
    return Covered(tag->MiniTag.DirtyMask, sector, count, end);
}

QM_CacheTag* QM_IsTagValid(QM_CoreIoc* r) { return Find(QM_CacheHandleKey(r->LogicalDevHandle), r->LogicalSector); }

QM_CoreIoc* QM_GetBlockedTag(QM_CoreIoc* r) {
    QM_CacheTag* tag = QM_IsTagValid(r);
    return tag != nullptr ? tag->pActiveHead.get() : nullptr;
}

QM_CacheTag* QM_LookupDirtyLogicalBlock(uint64_t sector, uint16_t handle) {
    QM_CacheTag* tag = FindInternal(handle, sector);
    if (tag == nullptr || tag->pLru != &QM_DirtyLru) return nullptr;
    QM_RemoveLru(tag);
    return tag;
}

QM_CacheTag* QM_LookupLogicalBlock(uint64_t sector, uint16_t handle) { return FindInternal(handle, sector); }

QM_CacheTag* QM_LookupParityBlock(uint64_t sector, uint16_t handle) {
    return FindInternal(static_cast<uint16_t>(handle | QM_HANDLE_RAID5_PARITY), sector);
}

void QM_SwitchLogicalNumber(QM_Handle oldHandle, QM_Handle newHandle) {
    // The array's parity lines move with it, and every moved line is mirrored at once: a line
    // left under the old handle in the data region would come back for another array.
    const uint32_t key = QM_CacheHandleKey(oldHandle);
    QM_Handle oldParity = oldHandle;
    oldParity.Internal |= QM_HANDLE_RAID5_PARITY;
    const uint32_t parityKey = QM_CacheHandleKey(oldParity);
    for (QM_CacheTag* head : QM_CacheHashTable) {
        for (QM_CacheTag* t = head; t != nullptr; t = t->pHashNext) {
            QM_Handle& h = t->MiniTag.Handle;
            const uint32_t k = QM_CacheHandleKey(h);
            if (k != key && k != parityKey) continue;
            h.Internal = static_cast<uint16_t>(newHandle.Internal | (k == parityKey ? QM_HANDLE_RAID5_PARITY : 0));
            h.RoutingPath = newHandle.RoutingPath;
            QM_SyncNvTag(t);
        }
    }
}

void QM_CheckBuffers() {}
void QM_CheckIocs() {}
