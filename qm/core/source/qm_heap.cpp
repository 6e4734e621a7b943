/*
 * Carves one caller-supplied memory range into blocks kept on a doubly linked list in address
 * order, each with its header directly in front of its data. QM_MemInit must run first;
 * QM_InternalMalloc then splits the first block that is large enough, and QM_InternalFree merges a
 * returned block with free neighbours. The debug allocator adds a record and an end guard around
 * the data and lists its blocks in a table, from which QM_MemClose reports those still allocated.
 * No lock is taken here, so callers must serialise access to the list and table.
 */
#include "qm_heap.h"

#include <cstring>

#include "qm_init.h"

ptr32<QM_MemHeader> QM_pPoolStart;
uint32_t QM_PoolSize;
ptr32<QM_MemHeader> QM_pFirstFree;

namespace {

ptr32<QM_DebugMemRecord> QM_DebugMemTable[QM_DEBUG_MEM_TABLE_SIZE];
uint32_t QM_DebugMemUsed;

uint8_t* DataOf(QM_MemHeader* h) { return reinterpret_cast<uint8_t*>(h) + QM_MEM_HEADER_SIZE; }

// True when `next` begins right where the data of `h` ends.
bool Adjacent(QM_MemHeader* h, QM_MemHeader* next) {
    return DataOf(h) + h->Size == reinterpret_cast<uint8_t*>(next);
}

// Folds `next` (free, adjacent) into `h`.
void Absorb(QM_MemHeader* h, QM_MemHeader* next) {
    h->Size += next->Size + QM_MEM_HEADER_SIZE;
    h->pNext = next->pNext;
    if (h->pNext) h->pNext->pPrev = h;
}

}  // namespace

void QM_MemInit(void* pStart, uint32_t Length) {
    const uintptr_t start = reinterpret_cast<uintptr_t>(pStart);
    // The start moves up to a multiple of 8 and the length down to one: start 0x1003 with length
    // 100 gives 0x1008 and (100 - 5) rounded down to 88.
    const uintptr_t aligned = (start + 7) & ~uintptr_t{7};
    const uintptr_t rounding = aligned - start;
    QM_pPoolStart = reinterpret_cast<QM_MemHeader*>(aligned);
    QM_PoolSize = Length > rounding ? static_cast<uint32_t>((Length - rounding) & ~uint32_t{7}) : 0;
    QM_DebugMemUsed = 0;
    if (pStart == nullptr || QM_PoolSize < QM_MEM_HEADER_SIZE) {
        // No room for even one header: every allocation fails.
        QM_PoolSize = 0;
        QM_pFirstFree = nullptr;
        return;
    }
    QM_MemHeader* h = QM_pPoolStart;
    h->IsFree = 1;
    h->pNext = nullptr;
    h->pPrev = nullptr;
    h->Size = QM_PoolSize - QM_MEM_HEADER_SIZE;
    QM_pFirstFree = h;
}

void* QM_InternalMalloc(uint32_t Bytes) {
    // 64-bit arithmetic: a request near 4 GB must fail, not wrap into a tiny block.
    const uint64_t c = (uint64_t{Bytes} + QM_MEM_GRANULARITY - 1) & ~uint64_t{QM_MEM_GRANULARITY - 1};
    for (QM_MemHeader* h = QM_pFirstFree; h; h = h->pNext) {
        // Strictly larger than the data plus a header: the block always splits.
        if (!h->IsFree || h->Size <= c + QM_MEM_HEADER_SIZE) continue;
        // Because the size test is strict, the remainder has at least one data byte; an exact fit
        // is skipped even though it would hold the request.
        auto* rest = reinterpret_cast<QM_MemHeader*>(DataOf(h) + c);
        rest->IsFree = 1;
        rest->Size = h->Size - static_cast<uint32_t>(c) - QM_MEM_HEADER_SIZE;
        rest->pPrev = h;
        rest->pNext = h->pNext;
        if (rest->pNext) rest->pNext->pPrev = rest;
        h->pNext = rest;
        h->IsFree = 0;
        h->Size = static_cast<uint32_t>(c);
        // No block in front of QM_pFirstFree is free. Searches start there, so it must move on
        // when its block is taken.
        if (h == QM_pFirstFree) QM_pFirstFree = rest;
        return DataOf(h);
    }
    return nullptr;
}

void QM_InternalFree(void* pData) {
    if (!pData) return;
    auto* h = reinterpret_cast<QM_MemHeader*>(static_cast<uint8_t*>(pData) - QM_MEM_HEADER_SIZE);
    h->IsFree = 1;
    QM_MemHeader* prev = h->pPrev;
    // Merging backwards first moves h to the merged block, so the forward merge and the first-free
    // test below see the whole block.
    if (prev && prev->IsFree && Adjacent(prev, h)) {
        Absorb(prev, h);
        h = prev;
    }
    QM_MemHeader* next = h->pNext;
    if (next && next->IsFree && Adjacent(h, next)) Absorb(h, next);
    if (!QM_pFirstFree || h < QM_pFirstFree.get()) QM_pFirstFree = h;
}

uint32_t QM_CheckAvailableMemory() {
    uint32_t total = 0;
    for (QM_MemHeader* h = QM_pFirstFree; h; h = h->pNext)
        if (h->IsFree) total += h->Size;
    return total;
}

// ---- debug allocator -----------------------------------------------------------------

void* QM_DebugMalloc(const char* pFile, uint32_t Line, uint32_t Bytes) {
    // The record sits in front of the data and the guard word behind it; the test below keeps
    // Bytes plus both from wrapping.
    constexpr uint32_t kExtra = sizeof(QM_DebugMemRecord) + sizeof(uint32_t);
    if (QM_DebugMemUsed >= QM_DEBUG_MEM_TABLE_SIZE || Bytes > UINT32_MAX - kExtra) return nullptr;
    auto* rec = static_cast<QM_DebugMemRecord*>(QM_InternalMalloc(Bytes + kExtra));
    if (!rec) return nullptr;
    uint8_t* data = reinterpret_cast<uint8_t*>(rec + 1);
    rec->pFile = pFile;
    rec->Line = Line;
    rec->Size = Bytes;
    rec->pSelf = rec;
    rec->pEndGuard = data + Bytes;
    rec->Index = QM_DebugMemUsed;
    rec->Reserved = 0;
    rec->Guard = QM_DEBUG_MEM_GUARD;
    std::memset(data, QM_DEBUG_MEM_ALLOC_FILL, Bytes);
    const uint32_t guard = QM_DEBUG_MEM_GUARD;
    std::memcpy(data + Bytes, &guard, sizeof guard);
    QM_DebugMemTable[QM_DebugMemUsed++] = rec;
    return data;
}

void QM_DebugFree(void* pData) {
    if (!pData) return;
    auto* rec = static_cast<QM_DebugMemRecord*>(pData) - 1;
    // Only a block this allocator recorded may touch the table.
    if (rec->pSelf.get() != rec || rec->Index >= QM_DebugMemUsed || QM_DebugMemTable[rec->Index].get() != rec)
        return;
    // The last record fills the freed slot so that the table stays dense, and its Index must
    // follow it or its own free would be refused. When rec is itself the last, both steps change
    // nothing and the slot is then cleared.
    QM_DebugMemRecord* last = QM_DebugMemTable[--QM_DebugMemUsed];
    QM_DebugMemTable[rec->Index] = last;
    last->Index = rec->Index;
    QM_DebugMemTable[QM_DebugMemUsed] = nullptr;
    std::memset(pData, QM_DEBUG_MEM_FREE_FILL, rec->Size);
    QM_InternalFree(rec);
}

uint32_t QM_DebugMemCount() { return QM_DebugMemUsed; }

void QM_MemClose(QM_LeakCallbackFn pCallback) {
    if (!pCallback) return;
    // Blocks are reported but not freed. Indexes start at 0, which QM_LeakCallback uses to print
    // its heading once.
    for (uint32_t i = 0; i < QM_DebugMemUsed; ++i) {
        const QM_DebugMemRecord* rec = QM_DebugMemTable[i];
        pCallback(i, rec->pFile, rec->Line, rec->Size);
    }
}

void QM_LeakCallback(uint32_t Index, const char* pFile, uint32_t Line, uint32_t Size) {
    if (!QM_pInitStruct || !QM_pInitStruct->pPrintf) return;
    if (Index == 0) QM_pInitStruct->pPrintf("********* MEMORY LEAKS DETECTED **********\n");
    QM_pInitStruct->pPrintf("%03d: File %s, Line %d, Allocated %d (0x%x) Space\n", static_cast<int>(Index), pFile,
                            static_cast<int>(Line), static_cast<int>(Size), Size);
}
