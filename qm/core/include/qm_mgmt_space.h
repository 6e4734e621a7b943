// Room for array elements on the disks and the size arithmetic of arrays: where a new element
// goes on a disk, how large the elements of a layout must be for an array size, what a set of
// disks can hold, what a built-in spare costs.  Nothing here keeps state: every answer is
// worked out afresh from the array table and the disk records.
#ifndef QM_MGMT_SPACE_H
#define QM_MGMT_SPACE_H

#include <cstdint>

#include "qm_config.h"
#include "qm_coremodel.h"
#include "qm_space.h"

constexpr uint32_t QM_MAX_BUILDIN_SPARE = 8;         // largest protect level a request may name
constexpr uint32_t QM_MIN_BUILDIN_SPARE_FACTOR = 2;  // smallest factor that carries a spare
constexpr uint32_t QM_UNKNOWN_BASE_TYPE = 0;
extern uint32_t QM_AutoProtectSpareFactor;  // members per automatically chosen protect level

#pragma pack(push, 4)
// What a set of disks offers, in sectors.
struct QM_MinMaxSpace {
    uint64_t MaxFreeSpace;
    uint64_t MinFreeSpace;
    uint64_t VolumeFreeSpace;
    uint64_t VolumeAppendSpace;
    uint64_t MaxAppendSpace;
    uint64_t MinAppendSpace;
    uint64_t MaxElementSpace;
    uint64_t MinElementSpace;
};
#pragma pack(pop)
static_assert(sizeof(QM_MinMaxSpace) == 64);

// ---- one disk ----------------------------------------------------------------------------------
// The largest extent an element may take on the disk; empty when none.
QM_Space QM_AllocateMaxSpace(const QM_CoreDeviceIdentifier& disk);
// The whole free extent beginning at `start`, rounded down to whole megabytes; empty when none.
QM_Space QM_AllocateMaxAppendSpace(const QM_CoreDeviceIdentifier& disk, uint64_t start);
// Exactly `size` sectors from the first free extent that holds them with the element reserve.
QM_Space QM_AllocateSpace(const QM_CoreDeviceIdentifier& disk, uint64_t size);
// [start, size] from the free extent that begins at `start`, no reserve.
QM_Space QM_AllocateSpace(const QM_CoreDeviceIdentifier& disk, uint64_t start, uint64_t size);
// The first form; a volume member that does not get `size` takes the disk's largest extent.
QM_Space QM_AllocateSpace(const QM_CoreDeviceIdentifier& disk, uint64_t size, QM_LogicalDeviceTypes type);
// Allocates and fills `element` (id, extents, USE_NEW_SPACE); empty and untouched when the
// extent would hold no more than its header.
QM_Space QM_AllocateLogicalElementSpace(const QM_CoreDeviceIdentifier& disk, QM_CoreLogicalElement* element,
                                        uint64_t allocation, uint64_t dataSize, uint32_t snapMode,
                                        QM_LogicalDeviceTypes type);

// ---- a set of disks ---------------------------------------------------------------------------
// Disks from `target`'s elements, else from `list` (set by set); `source` marks protected ones.
void QM_GetMinMaxSpace(const QM_CoreLogicalDevice* source, const QM_CoreLogicalDevice* target,
                       const QM_CoreDeviceIdentifier* list, QM_MinMaxSpace* result, uint32_t firstCount,
                       uint32_t secondCount, uint32_t deviceCount, uint32_t type);
// The array's element on that disk (same handle word and id), or none.
QM_CoreLogicalElement* QM_FindElement(const QM_CoreLogicalDevice* array, QM_CoreDeviceIdentifier disk);

// ---- geometry ----------------------------------------------------------------------------------
uint32_t QM_SecondElementCount(uint32_t type, uint32_t secondCount);  // data elements per set
uint32_t QM_GetBaseType(uint32_t type, uint32_t secondCount);        // QM_LogicalDeviceBaseTypes or 0

// ---- built-in spares ---------------------------------------------------------------------------
uint32_t QM_CalculateBuildinFactor(uint32_t type, uint32_t firstCount, uint32_t secondCount);
uint32_t QM_CalculateProtectLevel(uint32_t type, uint32_t automatic, uint32_t firstCount, uint32_t secondCount,
                                  uint32_t factor, uint32_t requested);
uint64_t QM_CalculateBuildinSpaceSize(uint32_t level, uint32_t factor, uint64_t size);
uint64_t QM_ReverseCalculateBuildinSpaceSize(uint32_t level, uint32_t factor, uint64_t size);

// ---- sizes -------------------------------------------------------------------------------------
uint64_t QM_CalculateStartSegmentMegabyteSize(uint32_t type, uint32_t firstCount, uint32_t secondCount,
                                              uint32_t automatic, uint32_t requested, uint64_t elementSize);
uint64_t QM_AlignArraySize(uint32_t type, uint32_t firstCount, uint32_t secondCount, uint64_t size);
uint64_t QM_MaxArraySize(uint32_t type, uint32_t firstCount, uint32_t secondCount, uint32_t automatic,
                         uint32_t requested, uint64_t elementSize);

#endif
