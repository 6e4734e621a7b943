// Extents of sectors on a member disk and the used and free extents of one disk.
#ifndef QM_SPACE_H
#define QM_SPACE_H

#include <cstddef>
#include <cstdint>

#include "qm_deviceid.h"
#include "qm_ptr32.h"
#include "qm_types.h"

#pragma pack(push, 4)

// One extent: SectorOffset .. SectorOffset + Size - 1 (the in-memory twin of QM_Space_LE).
struct QM_Space {
    uint64_t SectorOffset;
    uint64_t Size;

    // True when the two extents share at least one sector.
    bool Overlap(const QM_Space& other) const;
    // Smallest extent covering both (no overlap test).
    QM_Space Merge(const QM_Space& other) const;
    bool IsEmpty() const { return SectorOffset == 0 && Size == 0; }
    uint64_t End() const { return SectorOffset + Size; }  // first sector past the extent

    void Load(const QM_Space_LE& s) {
        SectorOffset = s.SectorOffset;
        Size = s.Size;
    }
    void Store(QM_Space_LE& s) const {
        s.SectorOffset = SectorOffset;
        s.Size = Size;
    }
};
static_assert(sizeof(QM_Space) == 16);

// In-memory device identifier: 64-bit id, handle (with padding word), reserved word.
struct QM_CoreDeviceIdentifier {
    uint64_t DeviceID;
    QM_Handle DeviceHandle;
    uint32_t Reserved;

    // Loading keeps Reserved and clears Padding; storing writes Reserved as 0.
    void Load(const QM_DeviceIdentifier_LE& id) {
        DeviceID = id.DeviceID;
        DeviceHandle.Internal = id.DeviceHandle.Internal;
        DeviceHandle.RoutingPath = id.DeviceHandle.RoutingPath;
        DeviceHandle.Padding = 0;
        Reserved = id.Reserved;
    }
    void Store(QM_DeviceIdentifier_LE& id) const {
        id.DeviceID = DeviceID;
        id.DeviceHandle.Internal = DeviceHandle.Internal;
        id.DeviceHandle.RoutingPath = DeviceHandle.RoutingPath;
        id.Reserved = 0;
    }
};
static_assert(sizeof(QM_CoreDeviceIdentifier) == 20);
static_assert(offsetof(QM_CoreDeviceIdentifier, DeviceHandle) == 8);
static_assert(offsetof(QM_CoreDeviceIdentifier, Reserved) == 16);

// Handle word: Internal and RoutingPath together, as disks are matched by handle.
inline uint32_t QM_HandleWord(const QM_Handle& h) { return h.Internal | (uint32_t(h.RoutingPath) << 16); }
inline bool QM_SameHandle(const QM_Handle& a, const QM_Handle& b) {
    return a.Internal == b.Internal && a.RoutingPath == b.RoutingPath;
}
// Same id and same handle word.
inline bool QM_SameIdentity(const QM_CoreDeviceIdentifier& a, const QM_CoreDeviceIdentifier& b) {
    return a.DeviceID == b.DeviceID && QM_SameHandle(a.DeviceHandle, b.DeviceHandle);
}

constexpr uint32_t QM_DEVICE_SPACE_LIST_STEP = 16;

// Used and free extents of one disk, built for one query from the arrays in memory.
class QM_Device_Space {
public:
    explicit QM_Device_Space(const QM_CoreDeviceIdentifier* id);
    ~QM_Device_Space();
    QM_Device_Space(const QM_Device_Space&) = delete;
    QM_Device_Space& operator=(const QM_Device_Space&) = delete;

    void BuildUsedList();
    void BuildFreeList();
    // 1 when added, 0 when the list could not grow (the extent is then dropped).
    uint32_t AddUsedSpace(QM_Space space);
    uint32_t AddFreeSpace(QM_Space space);
    bool IsSpaceFree(QM_Space space);
    QM_Space GetFreeSpace(uint64_t size);
    QM_Space GetFreeSpace(uint64_t start, uint64_t size);
    QM_Space GetMaxFreeSpace(uint64_t start);
    QM_Space GetMaxFreeSpace();
    uint64_t TotalFreeSpaceAvailable();
    uint64_t LargestFreeSpaceAvailable();

    uint32_t InitUsedList();
    uint32_t InitFreeList();
    uint32_t AppendUsedList();
    uint32_t AppendFreeList();
    void SortUsedList();
    void SortFreeList();
    void PrintUsedList();
    void PrintFreeList();

    uint64_t Capacity;
    uint64_t TotalFreeSpace;
    uint64_t LargestFreeSpace;
    uint32_t UsedListSize;
    uint32_t FreeListSize;
    uint32_t UsedCount;
    uint32_t FreeCount;
    uint32_t Built;
    QM_CoreDeviceIdentifier ID;
    ptr32<QM_Space> pUsedList;
    ptr32<QM_Space> pFreeList;
};

#pragma pack(pop)

// Prints the results of Overlap and Merge on fixed extents (a self-test nothing calls).
void TestSpace();

#endif
