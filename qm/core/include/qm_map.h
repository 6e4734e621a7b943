// Logical-to-physical mapping: the map function of each array type, the raid-set
// functions, the reverse maps used by transformations, the array look-ups that place a
// sector of an array under transformation in its old or new layout, and the stripe helpers.
//
// A map function reads the block's logical position (LogicalDevHandle, LogicalSector,
// copy index in the low byte of CoreFlags, area bits) and writes DevHandle and SectorStart
// of the member disk.  Result 0: mapped to a usable member; non-zero: the member is missing
// or failed (DevHandle and SectorStart still name it), or no array was found (1).
#ifndef QM_MAP_H
#define QM_MAP_H

#include <cstddef>
#include <cstdint>

#include "qm_coremodel.h"
#include "qm_types.h"

// Every array type stripes in chunks of 128 sectors (64 KB).
constexpr uint32_t QM_CHUNK_SECTORS = 128;

// Areas inside an element's allocated extent.
constexpr uint32_t QM_ELEMENT_TRANSFORM_LOG_OFFSET = 0;
constexpr uint32_t QM_ELEMENT_BITMAP_OFFSET = 128;
constexpr uint32_t QM_ELEMENT_DATA_LOG_OFFSET = 1920;

// CoreFlags bits the look-ups and the transformation map honour (beside the area bits of
// qm_types.h).
constexpr uint32_t QM_CORE_IOC_TARGET_LAYOUT = 0x8000;        // a task's write into its moving region
constexpr uint32_t QM_CORE_IOC_REGION_DRAIN_EXEMPT = 0x40000;  // = QM_COREFLAG_NOT_DRAIN_COUNTED
constexpr uint32_t QM_CORE_IOC_OWN_DEVICE = 0x4000000;         // with the bitmap bit: the slot's array
constexpr uint32_t QM_CORE_IOC_TASK_CHILD = 0x20000000;
// Any of these keeps a request out of the protect-zone alert.
constexpr uint32_t QM_CORE_IOC_NO_PROTECT_ALERT = 0x20640000;
// Any of these places a request in the transformation target.
constexpr uint32_t QM_CORE_IOC_IN_TARGET = 0x98000;

// TransformFlags of an array and its task target: direction, data shift, protected-region
// kind, space kind, log and identity groups (the snap group is in qm_configbuild.h).
constexpr uint32_t QM_CORE_TRANSFORM_FROM_BEGINNING = 0x1;
constexpr uint32_t QM_CORE_TRANSFORM_FROM_END = 0x2;
constexpr uint32_t QM_CORE_TRANSFORM_DIRECTIN_MASK = 0xf;
constexpr uint32_t QM_CORE_TRANSFORM_DATA_SHIFT_UP = 0x10;
constexpr uint32_t QM_CORE_TRANSFORM_DATA_SHIFT_DOWN = 0x20;
constexpr uint32_t QM_CORE_TRANSFORM_DATA_NOT_SHIFT = 0x40;
constexpr uint32_t QM_CORE_TRANSFORM_SHIFT_MASK = 0xf0;
constexpr uint32_t QM_CORE_TRANSFORM_DYNAMIC_PROTECT_REGION = 0x100;
constexpr uint32_t QM_CORE_TRANSFORM_FIXED_PROTECT_REGION = 0x200;
constexpr uint32_t QM_CORE_TRANSFORM_MAX_FIXED_PROTECT_REGION = 0x400;
constexpr uint32_t QM_CORE_TRANSFORM_PROTECT_REGION_MASK = 0xf00;
constexpr uint32_t QM_CORE_TRANSFORM_GET_NEW_SPACE = 0x1000;
constexpr uint32_t QM_CORE_TRANSFORM_GET_OLD_SPACE = 0x2000;
constexpr uint32_t QM_CORE_TRANSFORM_GET_APPEND_SPACE = 0x4000;
constexpr uint32_t QM_CORE_TRANSFORM_SPACE_MASK = 0xf000;
constexpr uint32_t QM_CORE_TRANSFORM_ELEMENT_SNAP_MASK = 0xf0000;
constexpr uint32_t QM_CORE_TRANSFORM_ELEMENT_LOG_DATA = 0x100000;
constexpr uint32_t QM_CORE_TRANSFORM_ELEMENT_WRITE_LOG = 0x200000;
constexpr uint32_t QM_CORE_TRANSFORM_ELEMENT_WRITE_DATA = 0x400000;
constexpr uint32_t QM_CORE_TRANSFORM_ELEMENT_READ_DATA_FROM_LOG = 0x800000;
constexpr uint32_t QM_CORE_TRANSFORM_ELEMENT_LOG_MASK = 0xf00000;
constexpr uint32_t QM_CORE_TRANSFORM_ELEMENT_DATA_IDENTICAL = 0x1000000;
constexpr uint32_t QM_CORE_TRANSFORM_ELEMENT_SRC_IDENTICAL = 0x2000000;
constexpr uint32_t QM_CORE_TRANSFORM_ELEMENT_DST_IDENTICAL = 0x4000000;
constexpr uint32_t QM_CORE_TRANSFORM_ELEMENT_IDENTICAL_MASK = 0xf000000;
constexpr uint32_t QM_CORE_TRANSFORM_INSTANTLY = 0x10000000;

// Element bits that make a member unusable for I/O.
constexpr uint32_t QM_ELEMENT_UNUSABLE = QM_CORE_LOG_ELEMENT_IO_FAILED;

// Bit of LogicalDevHandle.Internal asking a parity-set map for the row's parity element.
constexpr uint16_t QM_LOGICAL_HANDLE_PARITY = 0x8000;
constexpr uint32_t QM_LOGICAL_SLOT_MASK = 0xFF;

#pragma pack(push, 4)

// Argument of the reverse maps.
struct QM_CorePhyToLogStruct {
    ptr32<QM_CoreLogicalDevice> pLogicalDevice;
    uint64_t PhysicalSector;  // in
    uint64_t LogicalSector;   // out
    uint32_t FirstCount;
    uint32_t SecondCount;
    uint32_t SetIndex;
    uint32_t ElementIndex;
    uint64_t UserDataOffset;  // SectorOffset of the element's UserDataSpace
};
static_assert(sizeof(QM_CorePhyToLogStruct) == 44);
static_assert(offsetof(QM_CorePhyToLogStruct, UserDataOffset) == 36);

#pragma pack(pop)

// ---- map functions (QM_MapFunc) ---------------------------------------------------------
uint32_t QM_Raid50LogicalToPhysical(QM_CoreIoc* block);
uint32_t QM_Raid10NLogicalToPhysical(QM_CoreIoc* block);
uint32_t QM_VolumeLogicalToPhysical(QM_CoreIoc* block);
uint32_t QM_RawDevLogicalToPhysical(QM_CoreIoc* block);
uint32_t QM_LegacyDevLogicalToPhysical(QM_CoreIoc* block);
uint32_t QM_TransformLogicalToPhysical(QM_CoreIoc* block);

// ---- raid-set functions: set (or element) index of LogicalSector; 0 without an array ---
uint32_t QM_Raid50LogicalToRaidSet(QM_CoreIoc* block);
uint32_t QM_Raid10NLogicalToRaidSet(QM_CoreIoc* block);
uint32_t QM_VolumeLogicalToRaidSet(QM_CoreIoc* block);
uint32_t QM_RawDevLogicalToRaidSet(QM_CoreIoc* block);
uint32_t QM_LegacyDevLogicalToRaidSet(QM_CoreIoc* block);

// ---- reverse maps: 1 done, 0 when the sector lies below the user data ------------------
uint32_t QM_Raid50PhysicalToLogical(QM_CorePhyToLogStruct* p);
uint32_t QM_Raid10NPhysicalToLogical(QM_CorePhyToLogStruct* p);
uint32_t QM_VolumePhysicalToLogical(QM_CorePhyToLogStruct* p);

// ---- array look-ups ----------------------------------------------------------------------
// Request form (the entry and the splitter): by DevHandle.Internal and SectorStart; sets
// NextRegionStart to the end of the layout region the request starts in.
QM_CoreLogicalDevice* QM_GetCoreLogicalDevicePtr(QM_Ioc* request);
// The layout (the array or its task target) that holds `sector` of array `a` now, as host
// requests are routed, and the end of that layout region.
QM_CoreLogicalDevice* QM_LayoutAt(QM_CoreLogicalDevice* a, uint64_t sector, uint64_t* nextRegionStart);
// Members of the parity set holding `sector` of `a` (a RAID5/50 layout) that cannot be reached
// now; 0 for other layouts.  A row with two of them cannot be kept whole by any write.
uint32_t QM_UnusableMembersAt(const QM_CoreLogicalDevice* a, uint64_t sector);
// Where sector `ls` of array `a` lies: its raid set, the members of that set, the member that
// holds the sector and, in a parity set, the row's parity member (-1 in other layouts).  A
// layout without sets is one set of one member.
struct QM_RowPlace {
    uint32_t Set;
    uint32_t Members;
    uint32_t Holder;
    int32_t Parity;
};
QM_RowPlace QM_RowPlaceOf(const QM_CoreLogicalDevice* a, uint64_t ls);
// Points the block (LogicalSector, copy index, parity bit of LogicalDevHandle) at member
// `element` of the raid set and row of `a` that hold sector `ls`, so that `a`'s map, and every
// later map of the block, reaches that member's part of the row.
void QM_PointRowMember(const QM_CoreLogicalDevice* a, QM_CoreIoc* block, uint64_t ls, uint32_t element);
// The layout a write of [sector, sector + count) of `a` must go through now; null while it
// must wait: it spans two layout regions or touches the region a task is moving.
QM_CoreLogicalDevice* QM_WriteLayout(QM_CoreLogicalDevice* a, uint64_t sector, uint64_t count);
// Core forms: by DevHandle.Internal or by LogicalDevHandle.Internal, at LogicalSector;
// a result in the transformation target sets QM_IOC_IO_IN_DEST.
QM_CoreLogicalDevice* QM_GetCoreLogicalDevicePtr(QM_CoreIoc* block);
QM_CoreLogicalDevice* QM_LogHandleGetCoreLogicalDevicePtr(QM_CoreIoc* block);

// ---- stripe helpers (by the array of DevHandle) ------------------------------------------
// Widens SectorStart/SectorCount to whole stripe units; 1, or 0 without an array.
uint32_t QM_GetStripeStartSector(QM_CoreIoc* block);
uint32_t QM_GetMinStripeSize(QM_CoreIoc* block);

// Maps the block by the layout of the given array (the array's own map function with the
// array fixed instead of looked up).  For a map function that is not one of the layouts
// above, the function itself is called.
uint32_t QM_MapWithDevice(QM_CoreLogicalDevice* device, QM_MapFunc* map, QM_CoreIoc* block);

// User-data sectors element `e` of `a` must hold so that every sector below the array's
// Capacity maps inside it: for a striped layout the same for every element (what the most
// used one takes), for a concatenation what its last member must take; 0 when none lands on it.
uint64_t QM_ElementDataNeeded(const QM_CoreLogicalDevice* a, const QM_CoreLogicalElement* e);

// Maps the block by the own layout of `a` (never by the transformation map), `a` fixed.
uint32_t QM_MapOwnLayout(QM_CoreLogicalDevice* a, QM_CoreIoc* block);

// ---- services of other parts used here ----------------------------------------------------
// Reports a failed member request (drive errors and failed-element commits).
void QM_SignalDriveError(QM_CoreIoc* block);
// The array through whose I/O path the task log of the handle's task is read and written.
QM_CoreLogicalDevice* QM_FindTasklogLogicalDevice(uint32_t logicalHandle);
// The core's fatal alert.
void QM_AssertAlert();

#endif
