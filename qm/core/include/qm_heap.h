// The core heap: one region handed over at start-up, carved first-fit into blocks of
// 64-byte granularity, each behind a 16-byte header on one address-ordered list.  It holds
// the records whose size is only known at run time; it never asks the platform for memory.
#ifndef QM_HEAP_H
#define QM_HEAP_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qm_ptr32.h"

#pragma pack(push, 4)

// Header in front of every block, used or free.
struct QM_MemHeader {
    uint32_t IsFree;              // 1 free, 0 in use
    ptr32<QM_MemHeader> pNext;    // next block in address order, 0 at the end
    ptr32<QM_MemHeader> pPrev;    // previous block in address order, 0 at the start
    uint32_t Size;                // bytes of data after the header
};
static_assert(sizeof(QM_MemHeader) == 16);
static_assert(offsetof(QM_MemHeader, pNext) == 4);
static_assert(offsetof(QM_MemHeader, pPrev) == 8);
static_assert(offsetof(QM_MemHeader, Size) == 12);

// Record the debug allocator writes in front of each of its allocations.
struct QM_DebugMemRecord {
    ptr32<const char> pFile;
    uint32_t Line;
    uint32_t Size;                     // bytes asked for
    ptr32<QM_DebugMemRecord> pSelf;
    ptr32<uint8_t> pEndGuard;          // guard word right after the data (any alignment)
    uint32_t Index;                    // slot in the allocation table
    uint32_t Reserved;
    uint32_t Guard;                    // guard word right before the data
};
static_assert(sizeof(QM_DebugMemRecord) == 32);

#pragma pack(pop)

constexpr uint32_t QM_MEM_HEADER_SIZE = 16;
constexpr uint32_t QM_MEM_GRANULARITY = 64;
constexpr uint32_t QM_DEBUG_MEM_TABLE_SIZE = 2000;
constexpr uint32_t QM_DEBUG_MEM_GUARD = 0x5AFE600D;
constexpr uint8_t QM_DEBUG_MEM_ALLOC_FILL = 0xAC;
constexpr uint8_t QM_DEBUG_MEM_FREE_FILL = 0xED;

// Heap state.
extern ptr32<QM_MemHeader> QM_pPoolStart;   // first header: the region start rounded up to 8
extern uint32_t QM_PoolSize;                // usable bytes, a multiple of 8
extern ptr32<QM_MemHeader> QM_pFirstFree;   // no free block lies below it

// Builds one free block over the whole region.  A region too small for one header leaves
// an empty heap on which every allocation fails.
void QM_MemInit(void* pStart, uint32_t Length);
// Data address of a block of at least Bytes (rounded up to 64), or 0 when no free block is
// larger than that plus a header: every allocation splits its block.
void* QM_InternalMalloc(uint32_t Bytes);
// Returns the block and merges it with free neighbours.  0 is ignored.
void QM_InternalFree(void* pData);
// Sum of the sizes of the free blocks.
uint32_t QM_CheckAvailableMemory();

// Debug allocator: a guarded, recorded allocation for hunting leaks and overruns.
void* QM_DebugMalloc(const char* pFile, uint32_t Line, uint32_t Bytes);
void QM_DebugFree(void* pData);
// Number of allocations the debug allocator still records.
uint32_t QM_DebugMemCount();

// Reports each recorded debug allocation: (index, file, line, bytes).
using QM_LeakCallbackFn = void (*)(uint32_t Index, const char* pFile, uint32_t Line, uint32_t Size);
void QM_MemClose(QM_LeakCallbackFn pCallback);
// The leak report printed through the platform's print service.
void QM_LeakCallback(uint32_t Index, const char* pFile, uint32_t Line, uint32_t Size);

// A cleared heap block owned by a scope.  Records that pass through the platform's copy
// service live here rather than on the stack: the copy names them by 32-bit address.
class QM_HeapScratch {
public:
    explicit QM_HeapScratch(uint32_t bytes) : p_(QM_InternalMalloc(bytes)) {
        if (p_ != nullptr) std::memset(p_, 0, bytes);
    }
    ~QM_HeapScratch() { QM_InternalFree(p_); }
    QM_HeapScratch(const QM_HeapScratch&) = delete;
    QM_HeapScratch& operator=(const QM_HeapScratch&) = delete;
    template <typename T>
    T* As() const {
        return static_cast<T*>(p_);
    }
    explicit operator bool() const { return p_ != nullptr; }

private:
    void* p_;
};

#endif
