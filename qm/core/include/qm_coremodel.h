// The core's in-memory picture of its configuration: disks, arrays and their elements,
// the tables that hold them, the health predicates of an array and the conversions
// between these records and the stored records of the configuration packet.
//
// Kernel-side layout: pointers are 32-bit words, 64-bit fields on 4-byte boundaries
// (pack 4); never take the address of a 64-bit member.  Every record lives in the core heap.
#ifndef QM_COREMODEL_H
#define QM_COREMODEL_H

#include <cstddef>
#include <cstdint>

#include "qm_config.h"
#include "qm_deviceid.h"
#include "qm_ptr32.h"
#include "qm_space.h"
#include "qm_types.h"

struct QM_TransformStruct;  // the running task's working record (array management)
struct QM_TaskLog;          // an array's task-log entry (log memory)

// Map function of an array: rewrites a block's handle and start sector to a member disk;
// 0 = mapped to a usable member.  Also the raid-set functions (result: set index).
using QM_MapFunc = uint32_t(QM_CoreIoc* block);
using QM_MapFuncPtr = fptr32<QM_MapFunc>;
// Start or exit function of an array driver.
using QM_StartDriverPtr = fptr32<void(QM_Ioc*)>;

constexpr uint32_t QM_MAX_LOGICAL_DEVICES = 256;  // slots by logical handle, slot 0 unused
constexpr uint32_t QM_ELEMENT_SNAP_DOWN_SECTORS = 20480;
constexpr uint32_t QM_ELEMENT_SNAP_UP_SECTORS = 2048;

inline void QM_LoadHandle(QM_Handle& h, const QM_Handle_LE& s) {
    h.Internal = s.Internal;
    h.RoutingPath = s.RoutingPath;
    h.Padding = 0;
}
inline void QM_StoreHandle(QM_Handle_LE& s, const QM_Handle& h) {
    s.Internal = h.Internal;
    s.RoutingPath = h.RoutingPath;
}

#pragma pack(push, 4)

// One member of an array.
struct QM_CoreLogicalElement {
    QM_CoreDeviceIdentifier ID;  // member disk: id and current handle
    QM_Space AllocatedSpace;     // the extent reserved on the disk (logs, bitmap, data)
    QM_Space UserDataSpace;      // the part holding array data
    uint32_t Flags;              // QM_CORE_LOG_ELEMENT_*
    uint32_t Reserved[3];

    bool IsFailed() const { return (Flags & QM_CORE_LOG_ELEMENT_FAILED) != 0; }
    bool IsIoFailed() const { return (Flags & QM_CORE_LOG_ELEMENT_IO_FAILED) != 0; }
    bool IsElementSnapDown() const;
    bool IsElementSnapUp() const;
    void SetUserDataSpaceDown();
    void SetUserDataSpaceUp();
};
static_assert(sizeof(QM_CoreLogicalElement) == 68);
static_assert(offsetof(QM_CoreLogicalElement, AllocatedSpace) == 20);
static_assert(offsetof(QM_CoreLogicalElement, UserDataSpace) == 36);
static_assert(offsetof(QM_CoreLogicalElement, Flags) == 52);

// An array: the fixed part, followed in the same heap block by its raid-set table,
// elements, parent list and spare list (laid out by InitRaidList).
struct QM_CoreLogicalDevice {
    uint32_t State;                 // QM_LogicalDeviceState
    uint32_t DeviceType;            // QM_LogicalDeviceTypes
    uint32_t TransformType;         // QM_TransformTypes of the running task, 0 none
    uint32_t LastOperation;         // QM_TransformTypes of the last task
    uint32_t TransformState;        // QM_TransformState
    uint32_t ActiveTransformState;  // QM_TRANSFORM_STARTED while the region loop runs
    QM_CoreDeviceIdentifier ClusterID;
    QM_CoreDeviceIdentifier ID;              // DeviceHandle.Internal is the logical handle
    QM_CoreDeviceIdentifier InvalidateID;    // array this one supersedes
    QM_CoreDeviceIdentifier ConfigSourceID;  // disk whose packet this record came from
    QM_Handle PreviousHandle;
    uint64_t Capacity;
    uint64_t TransformProtectStart;
    uint64_t RestartSectorStart;
    uint64_t GenerationNumber;
    uint64_t CopySectorStart;
    uint64_t CopySizeInSectors;
    uint64_t CopyFromID;
    uint64_t CopyToID;
    uint32_t Devices;
    uint32_t FirstCount;   // raid sets
    uint32_t SecondCount;  // elements per raid set
    uint32_t ParentCount;
    uint32_t TransformFlags;
    uint32_t TransformProtectSize;
    uint32_t Cache;  // QM_LD_CACHE_*
    uint32_t Flags;  // drain bits, task-progress bits, QM_CORE_LOGICAL_TRANSFER_TO_HOST
    uint32_t UpdateSelectFlags;
    uint32_t StartedIo;
    uint32_t RegionStartedIo;
    uint32_t DrainQueueCount;
    uint32_t DrainReleaseCount;
    uint32_t SpareCount;
    uint32_t ParentListSize;  // capacities of the two lists
    uint32_t SpareListSize;
    uint32_t TransformPercentDone;  // thousandths of a percent
    uint64_t BitMapSectorCoverRange;
    uint32_t Attribute;  // QM_CORE_LOGICAL_ATTRIBUTE_*
    uint32_t BitmapSize;
    uint32_t LastRepairCount;
    uint32_t DistributedSpare;
    uint32_t PreferReadElement;
    uint32_t TaskPriority;
    uint32_t ChunkSize;
    uint32_t ActivityCount;
    uint32_t LastActivityCount;
    uint32_t CopyPartnerHandle;
    uint32_t CopyFlags;
    uint32_t FlushStartTicks;
    uint32_t BaseType;  // QM_LogicalDeviceBaseTypes, from SetBaseType
    ptr32<uint8_t> pBitMap;
    QM_StartDriverPtr pBaseStartDriver;
    QM_StartDriverPtr pStartDriver;
    QM_MapFuncPtr pLogicalToPhysical;
    QM_MapFuncPtr pOwnLogicalToPhysical;
    QM_MapFuncPtr pLogicalToRaidSet;
    ptr32<QM_Ioc> pDrainQueueHead;
    ptr32<QM_Ioc> pDrainQueueTail;
    ptr32<QM_Ioc> pDrainReleaseHead;
    ptr32<QM_CoreIoc> pFlushLockHead;
    ptr32<QM_CoreIoc> pFlushLockTail;
    ptr32<QM_TransformStruct> pTransformStruct;
    ptr32<QM_CoreIoc> pDrainIoc;
    ptr32<QM_CoreIoc> pTaskShutdownIoc;
    ptr32<QM_TaskLog> pTaskLog;
    ptr32<QM_CoreLogicalDevice> TransformLogicalDevice;  // target of a task
    ptr32<QM_CoreLogicalDevice> CopyLogicalDevice;       // target of a copy
    ptr32<QM_CoreLogicalDevice> ConflictLogicalDevice;   // conflicting copy found at read
    ptr32<ptr32<QM_CoreLogicalElement>> pRaidSetTable;
    ptr32<QM_CoreDeviceIdentifier> pParentIdList;
    ptr32<QM_CoreDeviceIdentifier> pSpareIdList;
    uint8_t DevicePrivate[32];
    uint64_t NextSequentialSector;
    uint64_t LastMediaErrorSector;
    uint32_t MemoryErrorPending;
    // The whole-array flush running now (its child block); flushes arriving meanwhile wait
    // behind it, chained through pSerializerDownLink.
    ptr32<QM_CoreIoc> pWholeFlushHolder;
    uint32_t Reserved;

    // Element e of raid set s (no bounds check).
    QM_CoreLogicalElement* Element(uint32_t s, uint32_t e) const { return pRaidSetTable[s] + e; }

    bool IsArrayValid() const;
    uint32_t SetBaseType();
    bool IsSimpleStripe() const;
    bool IsSimpleMirror() const;
    bool IsSimpleRaid5() const;
    bool IsArrayRedundant() const;
    bool IsArrayDead() const;
    bool IsArrayCritical() const;
    bool IsRaidSetCritical(uint32_t set) const;
    bool IsRaidSetOffline(uint32_t set) const;
    bool TwoGoodElements() const;
    // Whether the disk may be failed without killing the array.
    bool LicenseToKill(const QM_CoreDeviceIdentifier& disk) const;
    // Drops the in-memory-only element bits (16..31).
    void UpdateElementState();
    static uint32_t ParentMinListSize(uint32_t parentCount);
    static uint32_t SpareMinListSize(uint32_t spareCount);
    // Stores the counts and lays out the lists in the storage behind the fixed part.
    void InitRaidList(void* storage, uint32_t firstCount, uint32_t secondCount, uint32_t parentCount,
                      uint32_t spareCount);

    // Loads a stored record; this array must be allocated with the record's geometry.
    QM_CoreLogicalDevice& operator=(const QM_LogicalDevice& record);
    // Takes a newer or rebuilt record: keeps its own geometry, lists and activity counters.
    QM_CoreLogicalDevice& operator=(const QM_CoreLogicalDevice& other);
};
static_assert(sizeof(QM_CoreLogicalDevice) == 448);
static_assert(offsetof(QM_CoreLogicalDevice, ClusterID) == 24);
static_assert(offsetof(QM_CoreLogicalDevice, ID) == 44);
static_assert(offsetof(QM_CoreLogicalDevice, ConfigSourceID) == 84);
static_assert(offsetof(QM_CoreLogicalDevice, PreviousHandle) == 104);
static_assert(offsetof(QM_CoreLogicalDevice, Capacity) == 112);
static_assert(offsetof(QM_CoreLogicalDevice, Devices) == 176);
static_assert(offsetof(QM_CoreLogicalDevice, SpareCount) == 228);
static_assert(offsetof(QM_CoreLogicalDevice, BitMapSectorCoverRange) == 244);
static_assert(offsetof(QM_CoreLogicalDevice, BaseType) == 300);
static_assert(offsetof(QM_CoreLogicalDevice, pBitMap) == 304);
static_assert(offsetof(QM_CoreLogicalDevice, pRaidSetTable) == 376);
static_assert(offsetof(QM_CoreLogicalDevice, DevicePrivate) == 388);
static_assert(offsetof(QM_CoreLogicalDevice, MemoryErrorPending) == 436);

// A disk (or the core itself) as the core knows it.
struct QM_CorePhysicalDevice {
    ptr32<QM_CorePhysicalDevice> pNext;
    QM_CoreDeviceIdentifier DeviceID;
    QM_CoreDeviceIdentifier PreviousID;
    uint32_t DeviceType;   // QM_DeviceType
    uint32_t BusType;      // QM_BusType
    uint32_t DeviceState;  // QM_DeviceState
    uint32_t SpareInfo;    // QM_PD_GLOBAL_SPARE
    uint32_t ConfigPacketOffset;  // ring sector of the last committed packet
    uint32_t PacketSize;          // bytes of that packet
    uint32_t ConfigReadFlags;     // QM_CONFIG_READ_*
    uint32_t UpdateSelectFlags;
    uint64_t Capacity;
    uint64_t CommitSequenceNumber;
    uint64_t GenerationNumber;
    uint64_t ModifierSerialNumber;
    uint64_t CommittedChecksum;
    uint64_t BootRecordChecksum;
    QM_Space StartMetaDataSpace;
    QM_Space EndMetaDataSpace;
    uint32_t Features;  // low 16 core features, high 16 hardware features
    uint32_t PortType;
    char DevicePrivate[64];  // model 0..39, serial 40..59, controller and channel digits 60, 61
    char FirmwareRevision[8];
    uint32_t Reserved;

    // A disk as the hardware layer reports it.
    QM_CorePhysicalDevice& operator=(const QM_PhysicalDevice& record);
    // Every field but BootRecordChecksum, which this record keeps.
    QM_CorePhysicalDevice& operator=(const QM_CorePhysicalDevice& other);
};
static_assert(sizeof(QM_CorePhysicalDevice) == 240);
static_assert(offsetof(QM_CorePhysicalDevice, DeviceID) == 4);
static_assert(offsetof(QM_CorePhysicalDevice, PreviousID) == 24);
static_assert(offsetof(QM_CorePhysicalDevice, DeviceType) == 44);
static_assert(offsetof(QM_CorePhysicalDevice, Capacity) == 76);
static_assert(offsetof(QM_CorePhysicalDevice, BootRecordChecksum) == 116);
static_assert(offsetof(QM_CorePhysicalDevice, StartMetaDataSpace) == 124);
static_assert(offsetof(QM_CorePhysicalDevice, Features) == 156);
static_assert(offsetof(QM_CorePhysicalDevice, DevicePrivate) == 164);
static_assert(offsetof(QM_CorePhysicalDevice, FirmwareRevision) == 228);

// One array as the platform layer sees it (chain hung off QM_Init.pLogicalDeviceIdList).
struct QM_LogicalDeviceIdList {
    uint32_t State;
    ptr32<QM_LogicalDeviceIdList> pNextLogicalDeviceId;
    QM_CoreDeviceIdentifier DeviceIdentifier;
    uint64_t Capacity;
    uint32_t Attribute;
    uint32_t ArrayType;
    uint16_t FirstCount;
    uint16_t SecondCount;
};
static_assert(sizeof(QM_LogicalDeviceIdList) == 48);

#pragma pack(pop)

// ---- tables and lists ---------------------------------------------------------------------
// Arrays by logical handle; slot 0 is never used.
extern QM_CoreLogicalDevice* QM_CoreLogicalDeviceArray[QM_MAX_LOGICAL_DEVICES];
// Staging table while a stored configuration is turned into arrays.
extern QM_CoreLogicalDevice* QM_NewCoreLogicalDeviceArray[QM_MAX_LOGICAL_DEVICES];
// Arrays of the configuration stored before this start, until the change check; they all
// live in the one heap block QM_pReferenceLogicalDeviceArea (the packet reader's second pass).
extern QM_CoreLogicalDevice* QM_ReferenceCoreLogicalDeviceArray[QM_MAX_LOGICAL_DEVICES];
extern void* QM_pReferenceLogicalDeviceArea;

extern QM_CorePhysicalDevice* QM_CoreDeviceListHead;  // every disk and the core, new in front
extern uint32_t QM_CoreDeviceCount;
extern uint32_t QM_CoreCoreDeviceCount;   // records of type QM_DEV_QUILLMAR_CORE
extern uint32_t QM_CoreDiskDeviceCount;   // the others
extern uint32_t QM_QuillmarDevicePhysicalCount;  // disks found with valid metadata
extern QM_CorePhysicalDevice* QM_RescanCoreDeviceListHead;
extern uint32_t QM_RescanCoreDeviceCount;
extern uint32_t QM_RescanQuillmarDevicePhysicalCount;
extern QM_CorePhysicalDevice* QM_ReferenceCoreDeviceListHead;

extern QM_ControllerDevice QM_ControllerInfoTable[QM_MAX_CONTROLLERS];
extern uint32_t QM_ControllerIndex;  // controllers in the table
extern uint32_t QM_GlobalSpareCount;

extern const QM_CoreDeviceIdentifier QM_Empty_ID;
// The core's own identifier: master serial number, handle 0xFFFF.
QM_CoreDeviceIdentifier QM_CoreID();

// ---- allocation and release ----------------------------------------------------------------
// A cleared array record with its lists laid out, from the core heap; null for an invalid
// geometry or when the heap is exhausted.
QM_CoreLogicalDevice* QM_AllocLogicalDevice(uint32_t firstCount, uint32_t secondCount,
                                            uint32_t parentCount, uint32_t spareCount);
// References to the device: its slot and every companion field pointing at it.
uint32_t QM_FindLogicalDeviceInstance(const QM_CoreLogicalDevice* device);
// Frees when unreferenced, referenced once, or forced; otherwise returns the references left.
uint32_t QM_FreeLogicalDevice(QM_CoreLogicalDevice* device, uint32_t force);
// Frees once and clears every slot and companion field that points to the device.
void QM_FreeLogicalDeviceInstance(QM_CoreLogicalDevice* device);
// Shut-down: releases every array with its target, bitmap, conflicting copy and task record.
void QM_FreeLogicalDeviceList();
// True when a present array is offline.
bool QM_CheckLogicalDeviceOffline();
// Handle of the array in slots 1..255 with that id; a zero handle when none.
QM_Handle QM_FindLogicalHandle(uint64_t id);

// ---- the platform's chain of array ids -----------------------------------------------------
void QM_UpdateLogicalDeviceIdList();
QM_LogicalDeviceIdList* QM_AddLogicalDeviceIdList(const QM_CoreLogicalDevice* device);
void QM_RemoveLogicalDeviceIdList(QM_LogicalDeviceIdList* record);
void QM_FreeLogicalDeviceIdList();

// ---- services of other parts used by the model ---------------------------------------------
// Open count the host keeps on an array (platform layer).
uint32_t QM_STH_GetExternalReferenceCount(uint32_t logicalHandle);
// Releases an array's write-intent bitmap; all = 1 also for the arrays sharing it.
void QM_FreeLogicalBitmap(QM_CoreLogicalDevice* device, uint32_t all);
// Releases an array's reference to its task's working record (mode 1: every reference), freeing
// the record when no other array holds it.
void QM_FreeLogicalTransformStruct(QM_CoreLogicalDevice* device, uint32_t mode);

#endif
