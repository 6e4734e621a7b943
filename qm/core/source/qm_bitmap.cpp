// Write-intent bitmaps: geometry, the in-memory set, clear and tests, the write and read of
// the on-disk copy, and the sharing of one bitmap between an array and its linked arrays.
#include "qm_bitmap.h"

#include <cstring>

#include "qm_genio.h"
#include "qm_heap.h"
#include "qm_identity.h"
#include "qm_init.h"
#include "qm_ioc.h"
#include "qm_movers.h"

namespace {

constexpr uint64_t kMinRange = 1ull << 21;
constexpr uint64_t kMaxRange = 1ull << 55;
constexpr uint32_t kSmallBitmap = 512;
constexpr uint32_t kLargestBitmapArea = 0xE0000;
constexpr uint32_t kLargestBitmap = 0x100000;
constexpr uint64_t kMinCover = 204800;
constexpr uint32_t kSectorBytes = 512;

// States of the update and read machines (on the caller's block and the I/O child).
constexpr uint32_t kStateGranted = 2;      // caller: the two children were granted
constexpr uint32_t kStateBuffers = 4;      // child: its buffers were granted
constexpr uint32_t kStateWrite = 18;       // child: the bitmap was copied into its buffers
constexpr uint32_t kStateWritten = 238;    // child: the write ended
constexpr uint32_t kStateReadDone = 241;   // child: the read ended
constexpr uint32_t kStateCopiedIn = 240;   // child: its buffers were copied into the bitmap

// The two children of an update, held by the caller's pChildList.
struct ChildRecord {
    uint32_t Count;
    ptr32<ptr32<QM_CoreIoc>> pArray;
};

// The smallest power-of-two multiple of 2^21 sectors reaching the capacity; 0 past 2^55.
uint64_t RangeFor(uint64_t capacity) {
    uint64_t r = kMinRange;
    while (r < capacity) {
        r <<= 1;
        if (r > kMaxRange) return 0;
    }
    return r;
}

QM_CoreLogicalDevice* ArrayOf(QM_CoreIoc* block) {
    if (block->pLogicalDevice) return block->pLogicalDevice.get();
    return QM_CoreLogicalDeviceArray[block->LogicalDevHandle.Internal & 0xFF];
}

bool HasBitmap(const QM_CoreLogicalDevice* a) {
    return a != nullptr && a->pBitMap && a->BitmapSize != 0 && a->BitMapSectorCoverRange != 0;
}

// Bits [first, last] of the bitmap, clipped to the bits it holds.
struct BitSpan {
    uint64_t first, last;
    bool empty;
};
BitSpan Touched(const QM_CoreLogicalDevice* a, uint64_t start, uint64_t end) {
    const uint64_t cover = a->BitMapSectorCoverRange;
    const uint64_t bits = uint64_t{a->BitmapSize} * 8;
    BitSpan s{start / cover, (end - 1) / cover, false};
    if (s.last >= bits) s.last = bits - 1;
    s.empty = s.first > s.last;
    return s;
}

void PutBit(QM_CoreLogicalDevice* a, uint64_t bit, bool on) {
    if (bit >= uint64_t{a->BitmapSize} * 8) return;
    uint8_t& byte = a->pBitMap[static_cast<uint32_t>(bit / 8)];
    const uint8_t mask = static_cast<uint8_t>(1u << (bit % 8));
    byte = on ? static_cast<uint8_t>(byte | mask) : static_cast<uint8_t>(byte & ~mask);
}

bool GetBit(const QM_CoreLogicalDevice* a, uint64_t bit) {
    return (a->pBitMap[static_cast<uint32_t>(bit / 8)] >> (bit % 8)) & 1u;
}

// End of [start, start + count) clipped to the capacity (count may overflow).
uint64_t ClippedEnd(const QM_CoreLogicalDevice* a, uint64_t start, uint64_t count) {
    const uint64_t room = a->Capacity - start;
    return count >= room ? a->Capacity : start + count;
}

// The block's range: a count of all ones stands for the capacity.
uint64_t BlockCount(const QM_CoreLogicalDevice* a, const QM_CoreIoc* block) {
    return block->SectorCount == QM_BITMAP_WHOLE_ARRAY ? a->Capacity : uint64_t{block->SectorCount};
}

// Visits the bits the block's range touches; 0 when it touches none.
template <typename Fn>
uint32_t ForTouchedBits(QM_CoreIoc* block, Fn fn) {
    QM_CoreLogicalDevice* a = ArrayOf(block);
    if (!HasBitmap(a)) return 0;
    const uint64_t start = block->LogicalSector;
    const uint64_t count = BlockCount(a, block);
    if (start >= a->Capacity || count == 0) return 0;
    const BitSpan s = Touched(a, start, ClippedEnd(a, start, count));
    if (s.empty) return 0;
    for (uint64_t b = s.first; b <= s.last; b++)
        if (!fn(a, b)) return 0;
    return 1;
}

void DetachBitmap(QM_CoreLogicalDevice* a) {
    a->Attribute &= ~QM_CORE_LOGICAL_ATTRIBUTE_USE_BITMAP;
    a->pBitMap = nullptr;
    a->BitMapSectorCoverRange = 0;
    a->BitmapSize = 0;
}

// Calls fn for every array using the bitmap: arrays in slots 1 to 255 that hold it, and their
// transformation, copy and conflict partners that hold it (each array once).
template <typename Fn>
void ForEachUser(const uint8_t* bitmap, Fn fn) {
    QM_CoreLogicalDevice* seen[4 * 255];
    uint32_t n = 0;
    auto visit = [&](QM_CoreLogicalDevice* a) {
        if (a == nullptr || a->pBitMap.get() != bitmap) return;
        for (uint32_t i = 0; i < n; i++)
            if (seen[i] == a) return;
        seen[n++] = a;
    };
    for (uint32_t slot = 1; slot < QM_MAX_LOGICAL_DEVICES; slot++) {
        QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[slot];
        if (a == nullptr) continue;
        visit(a);
        visit(a->TransformLogicalDevice.get());
        visit(a->CopyLogicalDevice.get());
        visit(a->ConflictLogicalDevice.get());
    }
    for (uint32_t i = 0; i < n; i++) fn(seen[i]);
}

// ---- the I/O frame shared by the update and the read ------------------------------------------

QM_CoreIoc* Child(QM_CoreIoc* caller, uint32_t i) {
    auto* record = static_cast<ChildRecord*>(caller->pChildList.get());
    return record->pArray[i];
}

// Allocates the child record and its array and asks for the two children; false (status 48,
// the caller's range restored, its callback called) without heap memory.
bool StartFrame(QM_CoreIoc* caller, QM_IocCallback self) {
    auto* record = static_cast<ChildRecord*>(QM_InternalMalloc(sizeof(ChildRecord)));
    auto* array = record != nullptr ? static_cast<ptr32<QM_CoreIoc>*>(QM_InternalMalloc(2 * sizeof(ptr32<QM_CoreIoc>)))
                                    : nullptr;
    if (array == nullptr) {
        QM_InternalFree(record);
        caller->ReturnStatus = QM_STS_NO_MEMORY_AVAILABLE;
        caller->LogicalSector = caller->SavedLogicalSector;
        caller->SectorCount = caller->SavedSectorCount;
        caller->pCallback(caller);
        return false;
    }
    array[0] = nullptr;
    array[1] = nullptr;
    record->Count = 2;
    record->pArray = array;
    caller->pChildList = record;
    QM_SaveCallerState(caller);
    caller->State = kStateGranted;
    caller->pCallback = self;
    QM_GetIocBlocking(caller, array, 2);
    return true;
}

// The I/O child W: the caller's position with the bitmap-area flags; asks for its buffers.
// A bitmap larger than one list of buffers cannot be carried: false.
bool PrepareIoChild(QM_CoreIoc* caller, QM_IocCallback self) {
    QM_CoreIoc* w = Child(caller, 0);
    QM_CoreLogicalDevice* a = ArrayOf(caller);
    const uint32_t buffers = (a->BitmapSize / kSectorBytes + 31) / 32;
    if (buffers == 0 || buffers > QM_ADDR_LIST_ELEMENTS) return false;
    w->pParentIoc = caller;
    w->DevHandle = caller->DevHandle;
    w->LogicalDevHandle = caller->LogicalDevHandle;
    w->SectorStart = caller->SectorStart;
    w->SectorCount = caller->SectorCount;
    w->LogicalSector = caller->LogicalSector;
    w->CoreFlags = caller->CoreFlags | QM_CORE_IOC_BITMAP_CHILD;
    w->pLogicalDevice = a;
    w->pCallback = self;
    w->State = kStateBuffers;
    w->pAddrList = &w->AddrList;
    w->AddrElement = 0;
    w->AddrOffset = 0;
    QM_GetDataMemoryBlocking(w, &w->AddrList, buffers, 0, nullptr);
    return true;
}

// The second child's embedded list describes the bitmap itself.
QM_AddrList* DescribeBitmap(QM_CoreIoc* caller) {
    QM_CoreIoc* s = Child(caller, 1);
    const QM_CoreLogicalDevice* a = ArrayOf(caller);
    QM_AddrList& list = s->AddrList;
    list = QM_AddrList{};
    list.MemAddrCount = 1;
    list.MemoryId = QM_CpuMemoryId;
    list.pAddr[0].PhysicalAddr = QM_PtrToU32(a->pBitMap.get());
    list.pAddr[0].Size = a->BitmapSize;
    s->pAddrList = &list;
    return &list;
}

// Starts the transfer of the bitmap area through W.
void Transfer(QM_CoreIoc* w, uint32_t flags, uint32_t nextState) {
    const QM_CoreLogicalDevice* a = ArrayOf(w);
    w->Flags = flags;
    w->ReturnStatus = QM_STS_SUCCESS;
    w->AddrList.PoolId = QM_ADDR_LIST_POOL_DATA;
    w->pAddrList = &w->AddrList;
    w->AddrElement = 0;
    w->AddrOffset = 0;
    w->SectorCount = a->BitmapSize / kSectorBytes;
    w->State = nextState;
    QM_StartDirectIo(w);
}

// Gives everything back and schedules the caller with its state, callback and range restored.
void EndFrame(QM_CoreIoc* caller) {
    auto* record = static_cast<ChildRecord*>(caller->pChildList.get());
    for (uint32_t i = 0; i < 2; i++) {
        QM_CoreIoc* c = record->pArray[i];
        if (c == nullptr) continue;
        if (i == 0 && (c->CoreFlags & QM_COREFLAG_FREE_BUFFERS)) QM_FreeMemory(c);
        c->AddrList.pAddr[0] = QM_AddrElement{};
        QM_FreeIoc(c);
    }
    QM_InternalFree(record->pArray.get());
    QM_InternalFree(record);
    caller->pChildList = nullptr;
    QM_RestoreCallerState(caller);
    caller->LogicalSector = caller->SavedLogicalSector;
    caller->SectorCount = caller->SavedSectorCount;
    QM_ScheduleCallback(caller);
}

void UpdateBits(QM_CoreIoc* b) {
    const bool clear = (b->CoreFlags & QM_CORE_IOC_BITMAP_CLEAR) != 0;
    if (b->CoreFlags & QM_CORE_IOC_BITMAP_LARGE_COUNT) {
        QM_CoreLogicalDevice* a = ArrayOf(b);
        const uint64_t count = uint64_t{b->SectorCount} << 31;
        if (clear)
            QM_ClearMemLogicalBitmap64(a, b->LogicalSector, count);
        else
            QM_SetMemLogicalBitmap64(a, b->LogicalSector, count);
    } else if (clear) {
        QM_ClearMemLogicalBitmap(b);
    } else {
        QM_SetMemLogicalBitmap(b);
    }
}

// An array without a bitmap, or one too large for the frame, has nothing to write or read.
void NothingToTransfer(QM_CoreIoc* caller) { EndFrame(caller); }

}  // namespace

// ---- geometry ------------------------------------------------------------------------------------

uint32_t QM_BitMapSize(uint64_t capacity) {
    const uint64_t r = RangeFor(capacity);
    if (r == 0) return kSmallBitmap;
    if (r / 4096 <= (1ull << 31)) return kSmallBitmap;
    for (uint32_t size = kSmallBitmap; size <= kLargestBitmapArea; size *= 2)
        if (r / (8ull * size) <= (1ull << 31)) return size;
    for (uint32_t size = kSmallBitmap; size <= kLargestBitmapArea; size *= 2)
        if (r / (8ull * size) <= (1ull << 33)) return size;
    return kLargestBitmap;
}

uint64_t QM_BitCoverSize(QM_CoreLogicalDevice* array) {
    const uint64_t bits = 8ull * QM_BitMapSize(array->Capacity);
    const uint32_t data = QM_SecondElementCount(array->DeviceType, array->SecondCount);
    const uint64_t stripe = uint64_t{array->FirstCount != 0 ? array->FirstCount : 1} * data * 128;
    const uint64_t p = static_cast<uint32_t>(QM_TransformProtectSize(array, array));
    const uint64_t floor = p > kMinCover ? p : kMinCover;
    uint64_t v = RangeFor(array->Capacity) / bits;
    if (v < floor) v = floor;
    if (p != 0) {
        if (v > p) {
            v = (v + p - 1) / p * p;
        } else if (p % v != 0) {
            const uint64_t q = p / v;
            v = q > 1 ? p / (q - 1) : 2 * p;
        }
    }
    if (stripe != 0) v = (v + stripe - 1) / stripe * stripe;
    if (v > array->Capacity) v = array->Capacity;
    return v;
}

void QM_SetupLogicalBitmap(QM_CoreLogicalDevice* array, uint64_t capacity) {
    QM_FreeLogicalBitmap(array, 1);
    const uint32_t size = QM_BitMapSize(capacity);
    auto* bitmap = static_cast<uint8_t*>(QM_InternalMalloc(size));
    array->pBitMap = bitmap;
    array->BitMapSectorCoverRange = QM_BitCoverSize(array);
    array->BitmapSize = size;
    if (bitmap == nullptr) return;
    QM_pInitStruct->pMidMemClear(QM_PtrToU32(bitmap), QM_CpuMemoryId, size);
    array->Attribute |= QM_CORE_LOGICAL_ATTRIBUTE_USE_BITMAP;
}

uint32_t QM_FindLogicalDeviceBitmapInstance(const uint8_t* bitmap) {
    uint32_t n = 0;
    if (bitmap != nullptr) ForEachUser(bitmap, [&](QM_CoreLogicalDevice*) { n++; });
    return n;
}

void QM_FreeLogicalDeviceBitmapInstance(uint8_t* bitmap) {
    if (bitmap == nullptr) return;
    ForEachUser(bitmap, DetachBitmap);
    QM_InternalFree(bitmap);
}

void QM_FreeLogicalBitmap(QM_CoreLogicalDevice* device, uint32_t all) {
    if (device == nullptr || !device->pBitMap) return;
    uint8_t* bitmap = device->pBitMap.get();
    const uint32_t users = QM_FindLogicalDeviceBitmapInstance(bitmap);
    if (users <= 1) {
        // An array outside the table (being built or torn down) owns its bitmap alone.
        DetachBitmap(device);
        QM_InternalFree(bitmap);
    } else if (all == 1) {
        QM_FreeLogicalDeviceBitmapInstance(bitmap);
        DetachBitmap(device);
    } else {
        DetachBitmap(device);
    }
}

// ---- in memory ---------------------------------------------------------------------------------------

uint32_t QM_SetMemLogicalBitmap64(QM_CoreLogicalDevice* array, uint64_t start, uint64_t count) {
    if (!HasBitmap(array) || start >= array->Capacity || count == 0) return 0;
    const BitSpan s = Touched(array, start, ClippedEnd(array, start, count));
    if (s.empty) return 0;
    for (uint64_t b = s.first; b <= s.last; b++) PutBit(array, b, true);
    return 1;
}

uint32_t QM_ClearMemLogicalBitmap64(QM_CoreLogicalDevice* array, uint64_t start, uint64_t count) {
    if (!HasBitmap(array) || start >= array->Capacity || count == 0) return 0;
    const uint64_t cover = array->BitMapSectorCoverRange;
    const uint64_t capacity = array->Capacity;
    const uint64_t end = ClippedEnd(array, start, count);
    // Only bits whose whole region lies in the range are cleared.
    if (start % cover != 0) {
        start = (start / cover + 1) * cover;
        if (start >= capacity || start >= end) return 0;
    }
    if (end < capacity && end - start < cover) return 0;
    uint64_t bit = start / cover;
    for (; (bit + 1) * cover <= end; bit++) PutBit(array, bit, false);
    // The last bit of the array covers a shorter tail.
    if (end == capacity && bit * cover < capacity) PutBit(array, bit, false);
    return 1;
}

uint32_t QM_SetMemLogicalBitmap(QM_CoreIoc* block) {
    QM_CoreLogicalDevice* a = ArrayOf(block);
    if (!HasBitmap(a)) return 0;
    return QM_SetMemLogicalBitmap64(a, block->LogicalSector, BlockCount(a, block));
}

uint32_t QM_ClearMemLogicalBitmap(QM_CoreIoc* block) {
    QM_CoreLogicalDevice* a = ArrayOf(block);
    if (!HasBitmap(a)) return 0;
    const uint64_t cover = a->BitMapSectorCoverRange;
    if (cover > 0xFFFFFFFFull || block->SectorCount < cover) return 0;
    if (block->SectorCount == QM_BITMAP_WHOLE_ARRAY) {
        std::memset(a->pBitMap.get(), 0, a->BitmapSize);
        return 1;
    }
    return QM_ClearMemLogicalBitmap64(a, block->LogicalSector, block->SectorCount);
}

uint32_t QM_IsMemLogicalBitmapSet(QM_CoreIoc* block) {
    return ForTouchedBits(block, [](QM_CoreLogicalDevice* a, uint64_t b) { return GetBit(a, b); });
}

uint32_t QM_IsAnyBitInBitmapSet(QM_CoreIoc* block) {
    uint32_t any = 0;
    ForTouchedBits(block, [&](QM_CoreLogicalDevice* a, uint64_t b) {
        any |= GetBit(a, b) ? 1u : 0u;
        return any == 0;
    });
    return any;
}

void QM_SetWriteRegionRange(QM_CoreIoc* block) {
    block->SavedLogicalSector = block->LogicalSector;
    block->SavedSectorCount = block->SectorCount;
    const uint64_t start = block->SectorStart;
    const uint64_t first = start & ~(QM_TOUCHED_REGION_SECTORS - 1);
    const uint64_t last = (start + (block->SectorCount != 0 ? block->SectorCount - 1 : 0)) & ~(QM_TOUCHED_REGION_SECTORS - 1);
    block->LogicalSector = first;
    block->SectorCount = static_cast<uint32_t>(last - first + QM_TOUCHED_REGION_SECTORS);
}

// ---- on disk ---------------------------------------------------------------------------------------

void QM_SetLogicalBitmap(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    switch (block->State) {
    case kStateGranted:  // the caller: both children granted
        UpdateBits(block);
        if (!HasBitmap(ArrayOf(block)) || !PrepareIoChild(block, QM_SetLogicalBitmap)) NothingToTransfer(block);
        return;
    case kStateBuffers: {  // W: copy the bitmap into its buffers
        QM_CoreIoc* caller = QM_ParentOf(block);
        QM_AddrList* bitmap = DescribeBitmap(caller);
        block->Flags |= QM_IOC_LAST_PARTIAL;
        block->PartialRequestNumber = 1;
        block->State = kStateWrite;
        QM_MemMoveList(block, &block->AddrList, 0, 0, bitmap, 0, 0, ArrayOf(caller)->BitmapSize / kSectorBytes);
        return;
    }
    case kStateWrite:  // W: write the buffers to the bitmap area
        Transfer(block, QM_IOC_WRITE, kStateWritten);
        return;
    case kStateWritten: {  // W: done; a failed write is the caller's 25, the bits stay set
        QM_CoreIoc* caller = QM_ParentOf(block);
        if (block->ReturnStatus != QM_STS_SUCCESS) caller->ReturnStatus = QM_STS_IO_ERROR;
        EndFrame(caller);
        return;
    }
    default:
        StartFrame(block, QM_SetLogicalBitmap);
        return;
    }
}

void QM_GetLogicalBitmap(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    switch (block->State) {
    case kStateGranted:
        if (!HasBitmap(ArrayOf(block)) || !PrepareIoChild(block, QM_GetLogicalBitmap)) NothingToTransfer(block);
        return;
    case kStateBuffers:  // W: read the bitmap area into its buffers
        Transfer(block, QM_IOC_READ, kStateReadDone);
        return;
    case kStateReadDone: {
        QM_CoreIoc* caller = QM_ParentOf(block);
        QM_CoreLogicalDevice* a = ArrayOf(caller);
        if (block->ReturnStatus != QM_STS_SUCCESS) {
            // What the disk holds is unknown: every region must be taken as written.
            std::memset(a->pBitMap.get(), 0xFF, a->BitmapSize);
            caller->ReturnStatus = QM_STS_IO_ERROR;
            EndFrame(caller);
            return;
        }
        QM_AddrList* bitmap = DescribeBitmap(caller);
        block->State = kStateCopiedIn;
        QM_MemMoveList(block, bitmap, 0, 0, &block->AddrList, 0, 0, a->BitmapSize / kSectorBytes);
        return;
    }
    case kStateCopiedIn:
        EndFrame(QM_ParentOf(block));
        return;
    default:
        StartFrame(block, QM_GetLogicalBitmap);
        return;
    }
}
