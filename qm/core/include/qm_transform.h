// The working record of an array's background task, shared by the array, its companion
// target and, for a copy, the copy partner (each one's pTransformStruct points to it).
// In memory only; the task engine fills it.  The I/O engine reads the protected region
// from it to hold back requests while a region is being moved.
#ifndef QM_TRANSFORM_H
#define QM_TRANSFORM_H

#include <cstdint>

#include "qm_ptr32.h"
#include "qm_types.h"

struct QM_CoreLogicalDevice;

// ProtectRegionSectorCount of a region that holds back every request.
constexpr uint32_t QM_PROTECT_REGION_ALL = 0xFFFFFFFFu;

#pragma pack(push, 4)

struct QM_TransformStruct {
    uint64_t SectorStart;  // next sector to move (counts down for layouts moved from the end)
    uint32_t StripeSectorCount;
    uint32_t NextIoSectorCount;
    uint32_t IoSectorCount;
    uint64_t ProtectRegionStart;        // requests inside the region are held back
    uint32_t ProtectRegionSectorCount;  // 0 none; QM_PROTECT_REGION_ALL holds everything
    uint64_t RegionSectorStart;
    uint32_t RegionSectorCount;
    uint32_t DynamicProtectSize;
    uint32_t ProtectRegionSectorCompleted;
    uint32_t TransformFlags;
    uint32_t RebuildElementIndex;
    uint32_t CurrentStripe;
    uint32_t RegionStripeCount;
    uint32_t StripeLogInterval;
    uint32_t ElementCount;
    uint32_t CopyElementCount;
    uint32_t TotalElementCount;
    uint32_t StepStartTicks;
    uint32_t MaxStepTicks;
    uint32_t SrcStripeSectorCount;
    uint32_t DstStripeSectorCount;
    uint32_t DstSetStripeSectorCount;
    uint32_t CommonStripeSectorCount;
    uint32_t ProtectSize;
    uint32_t CurrentElement;
    uint64_t BitmapUpdateStart;
    uint64_t BitmapUpdateCount;
    uint64_t SrcLastStripe;
    uint64_t DstLastStripe;
    uint64_t DstCapacity;
    uint64_t RegionCount;
    uint64_t ZeroSectorStart;
    uint64_t ZeroVolumeOffset;
    uint64_t CopySectorStart;
    uint64_t CopySizeInSectors;
    uint32_t CopySrcHandle;
    uint32_t CopyDstHandle;
    uint32_t CopyFlags;
    uint32_t ZeroRegionSectorCount;
    uint32_t ZeroRegionsDone;
    uint32_t ZeroRegionOffset;
    uint32_t DataDriveCount;
    uint32_t DstRedundant;
    uint32_t RegionValid;
    uint32_t Restarted;
    uint32_t SourceEndReached;
    uint32_t PadToStripe;
    uint32_t PadBufferCleared;
    uint32_t DelayState;
    uint32_t TransformType;
    ptr32<ptr32<QM_CoreIoc>> pStepIocs;
    ptr32<QM_CoreLogicalDevice> TransformLogicalDevice;
    QM_AddrList RegionAddrLists[16];
    QM_AddrList DataAddrLists[8];
    ptr32<ptr32<QM_AddrList>> ppSourceLists;
    uint32_t SourceListsSize;
};
static_assert(offsetof(QM_TransformStruct, ProtectRegionStart) == 20);
static_assert(offsetof(QM_TransformStruct, ProtectRegionSectorCount) == 28);
static_assert(offsetof(QM_TransformStruct, RegionSectorStart) == 32);
static_assert(offsetof(QM_TransformStruct, BitmapUpdateStart) == 116);
static_assert(offsetof(QM_TransformStruct, RegionAddrLists) == 264);
static_assert(sizeof(QM_TransformStruct) == 264 + 24 * 220 + 8);

#pragma pack(pop)

#endif
