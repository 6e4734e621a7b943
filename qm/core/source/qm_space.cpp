// Extents of a member disk: the used extents of every array element on one disk, the free
// extents between them, and carving new element extents out of the free ones.
#include "qm_space.h"

#include "qm_config.h"
#include "qm_coremodel.h"
#include "qm_heap.h"
#include "qm_identity.h"
#include "qm_init.h"

namespace {

// BuildFreeList offers nothing below this sector, and a free extent starting exactly here is
// charged the smaller reserve in ReserveFor.
constexpr uint64_t kFirstFreeSector = QM_METADATA_ZONE_SECTORS;  // 40960
constexpr uint64_t kElementArea = QM_TRANSFORM_SECTORS;          // 20480
constexpr uint64_t kRounding = 2048;                             // 1 MB

// Rounds down to a whole multiple of 2048 sectors: 5000 becomes 4096, and anything under 2048
// becomes 0.
uint64_t RoundDown(uint64_t v) { return v - v % kRounding; }

// An extent carved from a free extent that begins at the first free sector needs only the
// element area in front of the data; any other needs room behind the previous element too.
uint64_t ReserveFor(const QM_Space& free) { return free.SectorOffset == kFirstFreeSector ? kElementArea : 2 * kElementArea; }

QM_Space* AllocList(uint32_t entries) {
    return static_cast<QM_Space*>(QM_InternalMalloc(entries * static_cast<uint32_t>(sizeof(QM_Space))));
}

// Grows a list by QM_DEVICE_SPACE_LIST_STEP entries; the old array is kept when the heap has
// no room.
uint32_t Grow(ptr32<QM_Space>& list, uint32_t& size, uint32_t count) {
    // A failed allocation returns before list or size is touched, so the caller's entries stay
    // usable.
    QM_Space* bigger = AllocList(size + QM_DEVICE_SPACE_LIST_STEP);
    if (bigger == nullptr) return 0;
    for (uint32_t i = 0; i < count; i++) bigger[i] = list[i];
    // The old array may go only after its count entries are copied; size then has to match the new
    // array, because Add compares count with it.
    QM_InternalFree(list);
    list = bigger;
    size += QM_DEVICE_SPACE_LIST_STEP;
    return 1;
}

// Returns 0 only when the list is full and cannot grow. An extent sharing a sector with an entry
// widens that entry instead of taking a new one; extents that merely touch stay separate.
uint32_t Add(ptr32<QM_Space>& list, uint32_t& size, uint32_t& count, const QM_Space& space) {
    if (space.Size == 0) return 1;  // occupies nothing
    // Room is secured before the search, so a full list grows even when the extent then merges
    // into an existing entry.
    if (count >= size && Grow(list, size, count) == 0) return 0;
    for (uint32_t i = 0; i < count; i++) {
        if (list[i].Overlap(space)) {
            list[i] = list[i].Merge(space);
            return 1;
        }
    }
    list[count++] = space;
    return 1;
}

// Exchange sort of neighbours by start sector.
void Sort(QM_Space* list, uint32_t count) {
    bool swapped = true;
    while (swapped) {
        swapped = false;
        // Written as i + 1 < count because count - 1 would wrap for an empty list.
        for (uint32_t i = 0; i + 1 < count; i++) {
            // The strict comparison leaves equal starts in place; swapping them too would keep the
            // outer loop running forever.
            if (list[i].SectorOffset > list[i + 1].SectorOffset) {
                const QM_Space t = list[i];
                list[i] = list[i + 1];
                list[i + 1] = t;
                swapped = true;
            }
        }
    }
}

void PrintList(const char* format, uint16_t handle, const QM_Space* list, uint32_t count) {
    if (QM_pInitStruct == nullptr || !QM_pInitStruct->pPrintf) return;
    for (uint32_t i = 0; i < count; i++)
        QM_pInitStruct->pPrintf(format, static_cast<int>(handle), static_cast<uint32_t>(list[i].SectorOffset),
                                static_cast<uint32_t>(list[i].Size));
}

}  // namespace

// ---- QM_Space --------------------------------------------------------------------------------

bool QM_Space::Overlap(const QM_Space& o) const {
    // An empty extent overlaps nothing, and the test keeps Size - 1 below from wrapping. The
    // comparison uses last sectors: {100,100} ends at 199 and misses {200,100}, while {100,101}
    // reaches 200 and hits it.
    if (Size == 0 || o.Size == 0) return false;
    return SectorOffset <= o.SectorOffset + (o.Size - 1) && o.SectorOffset <= SectorOffset + (Size - 1);
}

// Gives the smallest extent covering both, including any gap between them, so Add calls it only
// after Overlap: {100,101} with {200,100} runs from 100 to 300 and gives {100,200}.
QM_Space QM_Space::Merge(const QM_Space& o) const {
    const uint64_t start = SectorOffset < o.SectorOffset ? SectorOffset : o.SectorOffset;
    const uint64_t end = End() > o.End() ? End() : o.End();
    return {start, end - start};
}

// The expected output is overlap 0, overlap 1, merge sector 64, size c8; the last two are
// hexadecimal for 100 and 200.
void TestSpace() {
    if (QM_pInitStruct == nullptr || !QM_pInitStruct->pPrintf) return;
    const QM_Space a{100, 100}, b{200, 100}, c{100, 101};
    const QM_Space m = c.Merge(b);
    QM_pInitStruct->pPrintf("TestSpace: overlap %d, overlap %d, merge sector %x, size %x\n",
                            static_cast<int>(a.Overlap(b)), static_cast<int>(c.Overlap(b)),
                            static_cast<uint32_t>(m.SectorOffset), static_cast<uint32_t>(m.Size));
}

// ---- QM_Device_Space ---------------------------------------------------------------------------

QM_Device_Space::QM_Device_Space(const QM_CoreDeviceIdentifier* id)
    : Capacity(0), TotalFreeSpace(0), LargestFreeSpace(0), UsedListSize(0), FreeListSize(0), UsedCount(0),
      FreeCount(0), Built(0), ID(*id), pUsedList(nullptr), pFreeList(nullptr) {
    // A list that cannot be allocated has size 0, so the first Add to it tries Grow again.
    InitUsedList();
    InitFreeList();
}

QM_Device_Space::~QM_Device_Space() {
    if (pUsedList) QM_InternalFree(pUsedList);
    if (pFreeList) QM_InternalFree(pFreeList);
}

// The pointer is overwritten without freeing what it held, so this belongs on an object that has
// no used list yet.
uint32_t QM_Device_Space::InitUsedList() {
    pUsedList = AllocList(QM_DEVICE_SPACE_LIST_STEP);
    UsedListSize = pUsedList ? QM_DEVICE_SPACE_LIST_STEP : 0;
    UsedCount = 0;
    return pUsedList ? 1 : 0;
}

uint32_t QM_Device_Space::InitFreeList() {
    pFreeList = AllocList(QM_DEVICE_SPACE_LIST_STEP);
    FreeListSize = pFreeList ? QM_DEVICE_SPACE_LIST_STEP : 0;
    FreeCount = 0;
    return pFreeList ? 1 : 0;
}

uint32_t QM_Device_Space::AppendUsedList() { return Grow(pUsedList, UsedListSize, UsedCount); }
uint32_t QM_Device_Space::AppendFreeList() { return Grow(pFreeList, FreeListSize, FreeCount); }

uint32_t QM_Device_Space::AddUsedSpace(QM_Space space) { return Add(pUsedList, UsedListSize, UsedCount, space); }
uint32_t QM_Device_Space::AddFreeSpace(QM_Space space) { return Add(pFreeList, FreeListSize, FreeCount, space); }

void QM_Device_Space::SortUsedList() { Sort(pUsedList, UsedCount); }

// Besides sorting, this sets the two totals that the Available methods return. Carving an extent
// later does not update them; they change when the list is sorted again.
void QM_Device_Space::SortFreeList() {
    Sort(pFreeList, FreeCount);
    uint64_t total = 0;
    const QM_Space* largest = nullptr;
    for (uint32_t i = 0; i < FreeCount; i++) {
        const QM_Space& f = pFreeList[i];
        if (largest == nullptr || f.Size > largest->Size) largest = &f;
        // An extent no larger than the element area could not hold any data behind its reserve, so
        // it adds nothing to the total.
        if (f.Size > kElementArea) total += f.Size;
    }
    uint64_t biggest = largest != nullptr ? largest->Size : 0;
    const uint64_t reserve = largest != nullptr ? ReserveFor(*largest) : kElementArea;
    // One reserve, that of the largest extent, is taken off the whole total. A single free extent
    // {40960,1000000} leaves 979520, which rounds down to 978944 for both figures.
    total = total > reserve ? total - reserve : 0;
    biggest = biggest > reserve ? biggest - reserve : 0;
    TotalFreeSpace = RoundDown(total);
    LargestFreeSpace = RoundDown(biggest);
}

// Walks the gaps between used extents, which works only on a list sorted by start. With capacity
// 1000000 and one used extent {61440,200000}, the free extents are {40960,20480} and
// {261440,738560}.
void QM_Device_Space::BuildFreeList() {
    SortUsedList();
    if (UsedCount == 0) {
        if (Capacity > kFirstFreeSector) AddFreeSpace({kFirstFreeSector, Capacity - kFirstFreeSector});
    } else {
        if (pUsedList[0].SectorOffset > kFirstFreeSector)
            AddFreeSpace({kFirstFreeSector, pUsedList[0].SectorOffset - kFirstFreeSector});
        for (uint32_t i = 0; i + 1 < UsedCount; i++) {
            const uint64_t gap = pUsedList[i].End();
            const uint64_t next = pUsedList[i + 1].SectorOffset;
            // Touching neighbours leave no gap, and a gap that would begin inside the metadata
            // zone is not offered.
            if (next > gap && gap >= kFirstFreeSector) AddFreeSpace({gap, next - gap});
        }
        const uint64_t tail = pUsedList[UsedCount - 1].End();
        if (tail < Capacity && tail >= kFirstFreeSector) AddFreeSpace({tail, Capacity - tail});
    }
    SortFreeList();
}

void QM_Device_Space::BuildUsedList() {
    // The capacity is asked for once and kept; a result of 0 is asked for again at the next build.
    if (Capacity == 0) Capacity = QM_GetCorePhysicalDeviceCapacity(ID.DeviceHandle);
    auto addElements = [this](const QM_CoreLogicalDevice* a) {
        for (uint32_t s = 0; s < a->FirstCount; s++)
            for (uint32_t e = 0; e < a->SecondCount; e++) {
                // An array spans several disks, so each element is matched by DeviceID and only
                // those on this disk count as used.
                const QM_CoreLogicalElement* el = a->Element(s, e);
                if (el->ID.DeviceID == ID.DeviceID) AddUsedSpace(el->AllocatedSpace);
            }
    };
    for (uint32_t i = 1; i < QM_MAX_LOGICAL_DEVICES; i++) {
        const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[i];
        if (a == nullptr) continue;
        addElements(a);
        // Elements of an attached transform device occupy sectors as well and have to be kept out
        // of the free list.
        if (a->TransformLogicalDevice) addElements(a->TransformLogicalDevice.get());
    }
    BuildFreeList();
    Built = 1;
}

bool QM_Device_Space::IsSpaceFree(QM_Space space) {
    // Rebuilds whatever Built says, so elements created since the last build are seen. The range
    // is compared with used extents only, not with the capacity or the metadata zone.
    BuildUsedList();
    for (uint32_t i = 0; i < UsedCount; i++)
        if (pUsedList[i].Overlap(space)) return false;
    return true;
}

// Takes the first extent that fits, in list order. It does not build the lists itself: with no
// free entries it returns {0,0}, the same answer as when nothing fits.
QM_Space QM_Device_Space::GetFreeSpace(uint64_t size) {
    for (uint32_t i = 0; i < FreeCount; i++) {
        QM_Space& f = pFreeList[i];
        const uint64_t reserve = ReserveFor(f);
        // The extent must hold the data and its reserve: anything less would leave a
        // remainder that wraps below zero.
        if (f.Size < size || f.Size - size < reserve) continue;
        // From {40960,1000000}, a request for 200000 gets {40960,200000} and leaves
        // {240960,779520}. A further 100000 skips one element area, gets {261440,100000} and
        // leaves {361440,638560}.
        const QM_Space result{f.SectorOffset == kFirstFreeSector ? kFirstFreeSector : f.SectorOffset + kElementArea, size};
        f.SectorOffset = result.SectorOffset + size;
        f.Size -= size + reserve;
        return result;
    }
    return {0, 0};
}

// Carves from the very beginning of a free extent and holds back no reserve; start must equal that
// extent's first sector, since a start inside it is not found.
QM_Space QM_Device_Space::GetFreeSpace(uint64_t start, uint64_t size) {
    for (uint32_t i = 0; i < FreeCount; i++) {
        QM_Space& f = pFreeList[i];
        if (f.SectorOffset != start || f.Size < size) continue;
        f.SectorOffset += size;
        f.Size -= size;
        return {start, size};
    }
    return {0, 0};
}

QM_Space QM_Device_Space::GetMaxFreeSpace(uint64_t start) {
    for (uint32_t i = 0; i < FreeCount; i++) {
        QM_Space& f = pFreeList[i];
        if (f.SectorOffset != start) continue;
        // Only whole 2048-sector units are handed out; an extent of 5000 yields 4096 and keeps
        // 904.
        const uint64_t size = RoundDown(f.Size);
        if (size == 0) return {0, 0};
        f.SectorOffset += size;
        f.Size -= size;
        return {start, size};
    }
    return {0, 0};
}

// Picks the largest extent before subtracting the reserve, and the first one among equals. From
// {40960,1000000} it returns {40960,978944} and leaves {1019904,21056}: the reserve of 20480 plus
// 576 lost to rounding.
QM_Space QM_Device_Space::GetMaxFreeSpace() {
    QM_Space* largest = nullptr;
    for (uint32_t i = 0; i < FreeCount; i++)
        if (largest == nullptr || pFreeList[i].Size > largest->Size) largest = &pFreeList[i];
    if (largest == nullptr) return {0, 0};
    const uint64_t reserve = ReserveFor(*largest);
    if (largest->Size <= reserve) return {0, 0};
    const uint64_t start = largest->SectorOffset == kFirstFreeSector ? kFirstFreeSector : largest->SectorOffset + kElementArea;
    const uint64_t size = RoundDown(largest->Size - reserve);
    if (size == 0) return {0, 0};
    // The end has to be read before SectorOffset moves, because it depends on the old start.
    const uint64_t end = largest->End();
    largest->SectorOffset = start + size;
    largest->Size = end - largest->SectorOffset;
    return {start, size};
}

uint64_t QM_Device_Space::TotalFreeSpaceAvailable() {
    // The first query builds the lists; later ones return the stored figure without looking at the
    // arrays again.
    if (Built == 0) BuildUsedList();
    return TotalFreeSpace;
}

uint64_t QM_Device_Space::LargestFreeSpaceAvailable() {
    if (Built == 0) BuildUsedList();
    return LargestFreeSpace;
}

void QM_Device_Space::PrintUsedList() {
    PrintList("PrintUsedList: dev %d, sector %x, size %x\n", ID.DeviceHandle.Internal, pUsedList, UsedCount);
}

void QM_Device_Space::PrintFreeList() {
    PrintList("PrintFreeList: dev %d, sector %x, size %x\n", ID.DeviceHandle.Internal, pFreeList, FreeCount);
}
