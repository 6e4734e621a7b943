// The configuration as it is stored and exchanged: the enumerations shared by the core and
// the management tools, the configuration packet with its disk, array and controller
// records, and the fixed records of a member disk (boot record, metadata sector, commit
// record).  Every record here is little-endian with fixed-width fields and no pointers; the
// core, the hardware layer and the tools read and write the same bytes.
//
// 64-bit fields sit on 4-byte boundaries (pack 4): never take the address of one.
#ifndef QM_CONFIG_H
#define QM_CONFIG_H

#include <cstddef>
#include <cstdint>

#include "qm_deviceid.h"

// ---- enumerations shared by core and tools -------------------------------------------

enum QM_LogicalDeviceTypes : uint32_t {
    QM_RAID50 = 7157,        // parity sets
    QM_RAID10N = 7158,       // mirror sets
    QM_VOLUME = 7159,        // concatenation
    QM_RAW_DEVICE = 7160,
    QM_LEGACY_DEVICE = 7161,
};

enum QM_LogicalDeviceBaseTypes : uint32_t {
    QM_SIMPLE_RAID5 = 11248,
    QM_SIMPLE_RAID1N = 11249,
    QM_SIMPLE_VOLUME = 11250,
};

enum QM_LogicalDeviceState : uint32_t {
    QM_LOGICAL_STATE_NORMAL = 512,
    QM_LOGICAL_STATE_CRITICAL = 513,
    QM_LOGICAL_STATE_OFFLINE = 514,
    QM_LOGICAL_STATE_OUTDATE = 515,
};

enum QM_DeviceType : uint32_t {
    QM_DEV_UNKNOWN = 0,
    QM_DEV_QUILLMAR_DISK = 4608,   // disk with valid metadata
    QM_DEV_QUILLMAR_CORE = 4609,   // the core itself
    QM_DEV_NOT_INITIALIZE = 4610,  // disk without metadata
    QM_DEV_LEGACY = 4611,          // disk with a foreign layout
};

enum QM_BusType : uint32_t {
    QM_BUS_UNKNOWN = 0,
    QM_BUS_LOCAL = 8192,
    QM_BUS_CLUSTER = 8193,
};

enum QM_DeviceState : uint32_t {
    QM_DEV_STATE_UNKNOWN = 0,
    QM_DEV_STATE_ONLINE = 12288,
    QM_DEV_STATE_OFFLINE = 12289,
    QM_DEV_STATE_SMARTERR = 12290,  // online, SMART threshold exceeded
};

enum QM_TransformTypes : uint32_t {
    QM_TRANSFORM_NOT_ACTIVE = 0,
    QM_TRANSFORM_RESERVED = 1,
    QM_TRANSFORM_NORMAL = 21332,
    QM_TRANSFORM_CREATE_REDUNDANCY = 21333,
    QM_TRANSFORM_CHECK_REDUNDANCY = 21334,
    QM_TRANSFORM_COPY_SEGMENTS = 21335,
    QM_TRANSFORM_RESTORE_SEGMENTS = 21336,
    QM_TRANSFORM_CHECK_BITMAP_REDUNDANCY = 21337,
    QM_TRANSFORM_FLUSH_BITMAP = 21338,
    QM_TRANSFORM_CREATE_ZERO = 21339,
};

enum QM_TransformState : uint32_t {
    QM_TRANSFORM_NOT_INITIALIZE = 0,
    QM_TRANSFORM_STARTED = 41377,
    QM_TRANSFORM_PAUSED = 41378,
    QM_TRANSFORM_SHUTDOWN = 41379,
    QM_TRANSFORM_FAILED = 41380,
    QM_TRANSFORM_STOPPED = 41381,
    QM_TRANSFORM_COMPLETED = 41382,
    QM_TRANSFORM_NOT_COMPLETED = 41383,
    QM_TRANSFORM_REMOVED = 41384,
};

// First u32 of every packet record.
enum QM_DeviceStructType : uint32_t {
    QM_DST_NO_MORE_DEVICES = 0,
    QM_DST_PHYSICAL_DEVICE = 9660,
    QM_DST_LOGICAL_DEVICE = 9661,
    QM_DST_CONTROLLER_DEVICE = 9662,
};

// ---- array element flags (QM_CoreLogicalElement.Flags, QM_LogicalElement_LE.Flags) ----
constexpr uint32_t QM_CORE_LOG_ELEMENT_DEVICE_FAILED = 0x10;
constexpr uint32_t QM_CORE_LOG_ELEMENT_DEVICE_OFFLINE = 0x20;
constexpr uint32_t QM_CORE_LOG_ELEMENT_DEVICE_FAILED_IN_MEM_ONLY = 0x4000;
constexpr uint32_t QM_CORE_LOG_ELEMENT_COMMIT_DEVICE_FAILED = 0x8000;
constexpr uint32_t QM_CORE_LOG_ELEMENT_TRANSFORM_PROTECTED = 0x10000;
constexpr uint32_t QM_CORE_LOG_ELEMENT_USE_OLD_SPACE = 0x20000;
constexpr uint32_t QM_CORE_LOG_ELEMENT_USE_NEW_SPACE = 0x40000;
constexpr uint32_t QM_CORE_LOG_ELEMENT_APPEND_OLD_SPACE = 0x80000;
constexpr uint32_t QM_CORE_LOG_ELEMENT_SPACE_DATA_IDENTICAL = 0x100000;
constexpr uint32_t QM_CORE_LOG_ELEMENT_SPACE_LOGICAL_IDENTICAL = 0x200000;
constexpr uint32_t QM_CORE_LOG_ELEMENT_SPACE_PHYSICAL_IDENTICAL = 0x400000;
constexpr uint32_t QM_CORE_LOG_ELEMENT_SPACE_SRC_IDENTICAL = 0x800000;
constexpr uint32_t QM_CORE_LOG_ELEMENT_IN_DISK_ONLY_MASK = 0x00000fff;
constexpr uint32_t QM_CORE_LOG_ELEMENT_IN_MEMORY_ONLY_MASK = 0xfffff000;
constexpr uint32_t QM_CORE_LOG_ELEMENT_STATE_MASK = 0x0000ffff;
// Failed for the health predicates of an array.
constexpr uint32_t QM_CORE_LOG_ELEMENT_FAILED = 0xc030;
// Unusable for I/O (a committed failure alone does not stop I/O to the element).
constexpr uint32_t QM_CORE_LOG_ELEMENT_IO_FAILED = 0x4030;

// ---- array flag word (Flags) ----------------------------------------------------------
constexpr uint32_t QM_CORE_LOGICAL_DRAIN_START = 0x1;
constexpr uint32_t QM_CORE_LOGICAL_DRAIN_COMPLETED = 0x2;
constexpr uint32_t QM_CORE_LOGICAL_DRAIN_REGION_COMPLETED = 0x4;
constexpr uint32_t QM_CORE_LOGICAL_DRAIN_SHUTDOWN_TIMEOUT = 0x8;
constexpr uint32_t QM_CORE_TRANSFORM_READY = 0x10;
constexpr uint32_t QM_CORE_TRANSFORM_STARTED = 0x20;
constexpr uint32_t QM_CORE_TRANSFORM_COMPLETED = 0x80;
constexpr uint32_t QM_CORE_TRANSFORM_SHUTDOWN = 0x400;
constexpr uint32_t QM_CORE_TRANSFORM_RESTART = 0x800;
constexpr uint32_t QM_CORE_TRANSFORM_REMOVE = 0x1000;
constexpr uint32_t QM_CORE_TRANSFORM_MOVE_DATA_START = 0x2000;
constexpr uint32_t QM_CORE_TRANSFORM_SHUTDOWN_KEEP_TASKLOG = 0x10000;
constexpr uint32_t QM_CORE_TRANSFORM_IN_DELAY_SKIP_SHUTDOWN = 0x20000;
constexpr uint32_t QM_CORE_TRANSFORM_PAUSE = 0x40000;
constexpr uint32_t QM_CORE_TRANSFORM_PAUSE_KEEP_TASKLOG = 0x80000;
constexpr uint32_t QM_CORE_LOGICAL_TRANSFER_TO_HOST = 0x10000000;  // record built for the tools

// TransformFlags: the copy link is removed when the copy ends.
constexpr uint32_t QM_CORE_TRANSFORM_REMOVE_LINK_COPY = 0x80000000;

// UpdateSelectFlags of arrays and disks.
constexpr uint32_t QM_CORE_LOGICAL_UPDATE_SELECT = 0x8000;
constexpr uint32_t QM_CORE_LOGICAL_CONFLICT_LINKED = 0x4000;
constexpr uint32_t QM_CORE_LOGICAL_UPDATE_SELECT_MASK = 0xffff8000;  // any of these: written
constexpr uint32_t QM_CORE_PHYSICAL_DEVICE_UPDATE_SELECT = 0x8000;
constexpr uint32_t QM_CORE_PHYSICAL_DEVICE_FOREIGN = 0x1002;       // written by another core
constexpr uint32_t QM_CORE_PHYSICAL_DEVICE_FOREIGN_BIT = 0x2;

// Cache word of an array.
constexpr uint32_t QM_LD_CACHE_READ = 0x80000000;
constexpr uint32_t QM_LD_CACHE_WRITE = 0x40000000;

// Attribute word of an array.
constexpr uint32_t QM_CORE_LOGICAL_ATTRIBUTE_USE_BITMAP = 0x1;
constexpr uint32_t QM_CORE_LOGICAL_ATTRIBUTE_ENABLE_BITMAP = 0x2;
constexpr uint32_t QM_CORE_LOGICAL_ATTRIBUTE_CHECK_BITMAP_REDUNDANCY_PENDING = 0x4;
constexpr uint32_t QM_CORE_LOGICAL_ATTRIBUTE_UPDATE_LEGACY_TO_DISK = 0x8;
constexpr uint32_t QM_CORE_LOGICAL_ATTRIBUTE_CREATED_INSTANTLY = 0x10;
constexpr uint32_t QM_CORE_LOGICAL_ATTRIBUTE_SAFE_WRITE_ON = 0x100;
constexpr uint32_t QM_CORE_LOGICAL_ATTRIBUTE_HIDDEN = 0x200;

constexpr uint32_t QM_MILLI_PERCENT = 100000;  // TransformPercentDone of a finished task

// ---- disk record words ----------------------------------------------------------------
constexpr uint32_t QM_PD_GLOBAL_SPARE = 0x100;  // SpareInfo

constexpr uint32_t QM_PDF_ENABLE_WRITE_CACHE = 0x1;  // Features, low 16 bits: core features
constexpr uint32_t QM_PDF_ENABLE_READ_LOOK_AHEAD = 0x2;
constexpr uint32_t QM_PDF_ENABLE_SMART = 0x4;
constexpr uint32_t QM_CORE_PHYSICAL_DEVICE_FEATURE_MASK = 0xFFFF;

constexpr uint32_t QM_PDPT_SPEED_1G_5 = 0x1;  // PortType
constexpr uint32_t QM_PDPT_SPEED_3G = 0x2;
constexpr uint32_t QM_PDPT_SATA = 0x100;
constexpr uint32_t QM_PDPT_SATA_NCQ = 0x200;
constexpr uint32_t QM_PDPT_SAS = 0x10000;
constexpr uint32_t QM_PDPT_MASK = 0x10303;

// ConfigReadFlags of a disk (result of the configuration read).
constexpr uint32_t QM_CONFIG_READ_COMMIT_BAD = 0x1;
constexpr uint32_t QM_CONFIG_READ_COMMIT_GOOD = 0x2;
constexpr uint32_t QM_CONFIG_READ_OUTDATED = 0x4;
constexpr uint32_t QM_CONFIG_READ_NEWEST = 0x8;
constexpr uint32_t QM_CONFIG_READ_CHECKSUM_DIFFERS = 0x10;
constexpr uint32_t QM_CONFIG_READ_CHECKSUM_SAME = 0x20;
constexpr uint32_t QM_CONFIG_READ_DUPLICATE_ID = 0x80;

// ---- layout of a member disk (sectors) -------------------------------------------------
constexpr uint64_t QM_BOOT_RECORD_LBA = 0;
constexpr uint64_t QM_METADATA_LBA = 20480;
constexpr uint64_t QM_CONFIG_COMMIT_LBA = 20481;
constexpr uint64_t QM_SCAN_TEST_LBA = 20608;
constexpr uint32_t QM_CONFIG_RING_START = 22528;  // 0x5800
constexpr uint32_t QM_CONFIG_RING_SECTORS = 2048;
constexpr uint32_t QM_CONFIG_RING_END = QM_CONFIG_RING_START + QM_CONFIG_RING_SECTORS;  // first LBA past
constexpr uint64_t QM_METADATA_ZONE_SECTORS = 40960;  // never part of an element
constexpr uint64_t QM_METADATA_WIPE_SECTORS = 40960;  // wiped from QM_METADATA_LBA on
constexpr uint32_t QM_METADATA_VERSION = 0x20002;
constexpr uint32_t QM_MAX_COMMITTED_PACKET_SIZE = 0x100000;
// The packet checksum counts its words in 16 bits: bytes 12 .. PacketSize - 1 are covered whole only
// up to this size, so no larger packet is written or accepted.
constexpr uint32_t QM_MAX_CHECKED_PACKET_SIZE = 0x80000;

// Element areas, sector offsets inside an element's allocated extent.
constexpr uint32_t QM_LOGICAL_DEVICE_TRANSFORM_LOG_OFFSET = 0;
constexpr uint32_t QM_LOGICAL_DEVICE_CONSISTENCY_LOG_OFFSET = 1;
constexpr uint32_t QM_LOGICAL_DEVICE_BITMAP_OFFSET = 128;
constexpr uint32_t QM_LOGICAL_DEVICE_DATA_LOG_OFFSET = 2048 - 128;
constexpr uint32_t QM_TRANSFORM_SECTORS = 20480;     // user data of the long form
constexpr uint32_t QM_TRANSFORM_LOG_SECTORS = 2048;  // user data of the short form

// "Quillmar", lowest address first.
constexpr uint64_t QM_QUILLMAR_IDENTIFICATION = 0x72616d6c6c697551ull;

// ---- configuration packet --------------------------------------------------------------
constexpr uint64_t QM_CONFIG_PACKET_HEADER_KEY = 0xE1E10000ull;
constexpr uint32_t QM_VERSION = 1;
constexpr uint32_t QM_CONFIG_PACKET_HEADER_SIZE = 512;
constexpr uint32_t QM_CONFIG_PACKET_CHECKSUM_START = 12;  // bytes 0..11 are outside the checksum
constexpr uint32_t QM_MAX_CONTROLLERS = 8;
constexpr uint32_t QM_MAX_PACKET_LOGICAL_RECORDS = 255;

// Builder flags.
constexpr uint32_t QM_BUILD_CONFIG_HEADER = 0x10;
constexpr uint32_t QM_BUILD_CONFIG_RAW_DEVICE = 0x20;
constexpr uint32_t QM_BUILD_CONFIG_LEGACY_DEVICE = 0x40;
constexpr uint32_t QM_BUILD_ON_DISK_PACKET = 0x80;

// Build string of the core's own host-form record.
#define QM_CORE_BUILD_STRING "QM-200-2005348.3"

#pragma pack(push, 4)

struct QM_ConfigPacketHeader {
    uint64_t Checksum;                     // bytes 12 .. PacketSize - 1
    uint32_t PreviousConfigPacketOffset;   // outside the checksum
    uint64_t HeaderKey;
    uint32_t Version;
    uint32_t PacketSize;
    uint64_t ModifierSerialNumber;
    uint32_t PhysicalDeviceOffset;
    uint32_t PhysicalDeviceSize;
    uint32_t LogicalDeviceOffset;
    uint32_t LogicalDeviceSize;
    uint64_t GenerationNumber;
    uint32_t WaitForAcceptConfigChange;
    uint32_t ControllerDeviceOffset;
    uint32_t ControllerDeviceSize;
    uint32_t Reserved[110];
};
static_assert(sizeof(QM_ConfigPacketHeader) == 512);
static_assert(offsetof(QM_ConfigPacketHeader, PreviousConfigPacketOffset) == 8);
static_assert(offsetof(QM_ConfigPacketHeader, HeaderKey) == 12);
static_assert(offsetof(QM_ConfigPacketHeader, Version) == 20);
static_assert(offsetof(QM_ConfigPacketHeader, PacketSize) == 24);
static_assert(offsetof(QM_ConfigPacketHeader, ModifierSerialNumber) == 28);
static_assert(offsetof(QM_ConfigPacketHeader, PhysicalDeviceOffset) == 36);
static_assert(offsetof(QM_ConfigPacketHeader, PhysicalDeviceSize) == 40);
static_assert(offsetof(QM_ConfigPacketHeader, LogicalDeviceOffset) == 44);
static_assert(offsetof(QM_ConfigPacketHeader, LogicalDeviceSize) == 48);
static_assert(offsetof(QM_ConfigPacketHeader, GenerationNumber) == 52);
static_assert(offsetof(QM_ConfigPacketHeader, WaitForAcceptConfigChange) == 60);
static_assert(offsetof(QM_ConfigPacketHeader, ControllerDeviceOffset) == 64);
static_assert(offsetof(QM_ConfigPacketHeader, ControllerDeviceSize) == 68);
static_assert(offsetof(QM_ConfigPacketHeader, Reserved) == 72);

// Disk record, on-disk form.
struct QM_PhysicalDeviceOnDisk {
    uint32_t StructureType;  // QM_DST_PHYSICAL_DEVICE
    QM_DeviceIdentifier_LE DeviceID;
    QM_Handle_LE PreviousHandle;
    uint32_t Devices;
    uint64_t Capacity;
    uint32_t DeviceType;   // QM_DeviceType
    uint32_t BusType;      // QM_BusType
    uint32_t DeviceState;  // QM_DeviceState
    uint32_t SpareInfo;
    QM_Space_LE StartMetaDataSpace;
    QM_Space_LE EndMetaDataSpace;
    uint32_t Features;
    uint32_t PortType;
    uint32_t Reserved[9];
};
static_assert(sizeof(QM_PhysicalDeviceOnDisk) == 128);
static_assert(offsetof(QM_PhysicalDeviceOnDisk, DeviceID) == 4);
static_assert(offsetof(QM_PhysicalDeviceOnDisk, PreviousHandle) == 20);
static_assert(offsetof(QM_PhysicalDeviceOnDisk, Devices) == 24);
static_assert(offsetof(QM_PhysicalDeviceOnDisk, Capacity) == 28);
static_assert(offsetof(QM_PhysicalDeviceOnDisk, DeviceType) == 36);
static_assert(offsetof(QM_PhysicalDeviceOnDisk, BusType) == 40);
static_assert(offsetof(QM_PhysicalDeviceOnDisk, DeviceState) == 44);
static_assert(offsetof(QM_PhysicalDeviceOnDisk, SpareInfo) == 48);
static_assert(offsetof(QM_PhysicalDeviceOnDisk, StartMetaDataSpace) == 52);
static_assert(offsetof(QM_PhysicalDeviceOnDisk, EndMetaDataSpace) == 68);
static_assert(offsetof(QM_PhysicalDeviceOnDisk, Features) == 84);
static_assert(offsetof(QM_PhysicalDeviceOnDisk, PortType) == 88);
static_assert(offsetof(QM_PhysicalDeviceOnDisk, Reserved) == 92);

// Disk record, host form (towards the tools, and as the hardware layer reports a disk).
struct QM_PhysicalDevice {
    QM_PhysicalDeviceOnDisk OnDisk;
    char FirmwareRevision[8];
    uint8_t DevicePrivate[64];  // model 0..39, serial 40..59, controller and channel digits 60, 61
    uint64_t LargestFreeSpaceInSectors;
    uint64_t TotalFreeSpaceInSectors;
    uint32_t Reserved[10];
};
static_assert(sizeof(QM_PhysicalDevice) == 256);
static_assert(offsetof(QM_PhysicalDevice, FirmwareRevision) == 128);
static_assert(offsetof(QM_PhysicalDevice, DevicePrivate) == 136);
static_assert(offsetof(QM_PhysicalDevice, LargestFreeSpaceInSectors) == 200);
static_assert(offsetof(QM_PhysicalDevice, TotalFreeSpaceInSectors) == 208);
static_assert(offsetof(QM_PhysicalDevice, Reserved) == 216);

// One array element as stored.
struct QM_LogicalElement_LE {
    QM_DeviceIdentifier_LE ID;
    QM_Space_LE AllocatedSpace;
    QM_Space_LE UserDataSpace;
    uint32_t Flags;
    uint32_t Reserved[3];
};
static_assert(sizeof(QM_LogicalElement_LE) == 64);
static_assert(offsetof(QM_LogicalElement_LE, AllocatedSpace) == 16);
static_assert(offsetof(QM_LogicalElement_LE, UserDataSpace) == 32);
static_assert(offsetof(QM_LogicalElement_LE, Flags) == 48);
static_assert(offsetof(QM_LogicalElement_LE, Reserved) == 52);

struct QM_CoreLogicalDevice;

// Array record: a 512-byte head; from ArraysStart (byte 512) FirstCount x SecondCount
// elements, set by set, then ParentCount and SpareCount identifiers.  PacketSize bytes long.
struct QM_LogicalDevice {
    uint32_t StructureType;  // QM_DST_LOGICAL_DEVICE
    uint32_t LogicalElementOffset;
    uint32_t State;           // QM_LogicalDeviceState
    uint32_t DeviceType;      // QM_LogicalDeviceTypes
    uint32_t TransformType;   // QM_TransformTypes
    uint32_t LastOperation;   // QM_TransformTypes
    uint32_t TransformState;  // QM_TransformState
    QM_DeviceIdentifier_LE ClusterID;
    QM_DeviceIdentifier_LE ID;
    QM_DeviceIdentifier_LE InvalidateID;
    QM_Handle_LE PreviousHandle;
    uint64_t Capacity;
    uint64_t TransformProtectStart;
    uint64_t GenerationNumber;
    uint32_t Devices;
    uint32_t FirstCount;
    uint32_t SecondCount;
    uint32_t ParentCount;
    uint32_t TransformFlags;
    uint32_t TransformProtectSize;
    uint32_t Cache;
    uint32_t Flags;
    uint32_t TransformLogicalDeviceLink;
    uint32_t SpareCount;
    uint32_t PacketSize;
    uint32_t TransformPercentDone;
    uint32_t Attribute;
    uint32_t LastRepairCount;
    uint32_t DistributedSpare;
    uint32_t PreferReadElement;
    uint32_t TaskPriority;
    uint32_t ChunkSize;
    uint8_t DevicePrivate[32];
    uint32_t ReferenceCount;
    uint64_t CopyFromID;
    uint64_t CopyToID;
    // The source of a copy pair: the range its copy covers (0 and 0: the whole source), kept so
    // a start-up that takes the pair up again writes nothing of the destination outside it.
    uint64_t CopySectorStart;
    uint64_t CopySizeInSectors;
    uint32_t Reserved[67];
    uint32_t ArraysStart[1];

    // The element array and the identifier lists behind the head.
    QM_LogicalElement_LE* Elements() {
        return reinterpret_cast<QM_LogicalElement_LE*>(reinterpret_cast<uint8_t*>(this) + LogicalElementOffset);
    }
    const QM_LogicalElement_LE* Elements() const {
        return reinterpret_cast<const QM_LogicalElement_LE*>(reinterpret_cast<const uint8_t*>(this) +
                                                             LogicalElementOffset);
    }
    QM_DeviceIdentifier_LE* ParentIds() {
        return reinterpret_cast<QM_DeviceIdentifier_LE*>(Elements() + FirstCount * SecondCount);
    }
    const QM_DeviceIdentifier_LE* ParentIds() const {
        return reinterpret_cast<const QM_DeviceIdentifier_LE*>(Elements() + FirstCount * SecondCount);
    }
    QM_DeviceIdentifier_LE* SpareIds() { return ParentIds() + ParentCount; }
    const QM_DeviceIdentifier_LE* SpareIds() const { return ParentIds() + ParentCount; }

    // Stores an in-memory array, its elements and its identifier lists (the record must have
    // room for QM_LogicalDeviceSize of the array's counts).
    QM_LogicalDevice& operator=(const QM_CoreLogicalDevice& device);
};
static_assert(sizeof(QM_LogicalDevice) == 516);
static_assert(offsetof(QM_LogicalDevice, LogicalElementOffset) == 4);
static_assert(offsetof(QM_LogicalDevice, State) == 8);
static_assert(offsetof(QM_LogicalDevice, TransformState) == 24);
static_assert(offsetof(QM_LogicalDevice, ClusterID) == 28);
static_assert(offsetof(QM_LogicalDevice, ID) == 44);
static_assert(offsetof(QM_LogicalDevice, InvalidateID) == 60);
static_assert(offsetof(QM_LogicalDevice, PreviousHandle) == 76);
static_assert(offsetof(QM_LogicalDevice, Capacity) == 80);
static_assert(offsetof(QM_LogicalDevice, TransformProtectStart) == 88);
static_assert(offsetof(QM_LogicalDevice, GenerationNumber) == 96);
static_assert(offsetof(QM_LogicalDevice, Devices) == 104);
static_assert(offsetof(QM_LogicalDevice, FirstCount) == 108);
static_assert(offsetof(QM_LogicalDevice, SecondCount) == 112);
static_assert(offsetof(QM_LogicalDevice, ParentCount) == 116);
static_assert(offsetof(QM_LogicalDevice, TransformFlags) == 120);
static_assert(offsetof(QM_LogicalDevice, TransformProtectSize) == 124);
static_assert(offsetof(QM_LogicalDevice, Cache) == 128);
static_assert(offsetof(QM_LogicalDevice, Flags) == 132);
static_assert(offsetof(QM_LogicalDevice, TransformLogicalDeviceLink) == 136);
static_assert(offsetof(QM_LogicalDevice, SpareCount) == 140);
static_assert(offsetof(QM_LogicalDevice, PacketSize) == 144);
static_assert(offsetof(QM_LogicalDevice, TransformPercentDone) == 148);
static_assert(offsetof(QM_LogicalDevice, Attribute) == 152);
static_assert(offsetof(QM_LogicalDevice, LastRepairCount) == 156);
static_assert(offsetof(QM_LogicalDevice, DistributedSpare) == 160);
static_assert(offsetof(QM_LogicalDevice, PreferReadElement) == 164);
static_assert(offsetof(QM_LogicalDevice, TaskPriority) == 168);
static_assert(offsetof(QM_LogicalDevice, ChunkSize) == 172);
static_assert(offsetof(QM_LogicalDevice, DevicePrivate) == 176);
static_assert(offsetof(QM_LogicalDevice, ReferenceCount) == 208);
static_assert(offsetof(QM_LogicalDevice, CopyFromID) == 212);
static_assert(offsetof(QM_LogicalDevice, CopyToID) == 220);
static_assert(offsetof(QM_LogicalDevice, CopySectorStart) == 228);
static_assert(offsetof(QM_LogicalDevice, CopySizeInSectors) == 236);
static_assert(offsetof(QM_LogicalDevice, Reserved) == 244);
static_assert(offsetof(QM_LogicalDevice, ArraysStart) == 512);

// Controller record.
struct QM_ControllerDevice {
    uint32_t StructureType;  // QM_DST_CONTROLLER_DEVICE
    QM_DeviceIdentifier_LE ControllerID;
    uint8_t Reserved1[16];
    char ControllerName[16];
    uint16_t Reserved2;
    uint16_t CablePresent;
    uint8_t BiosBuildNumber[32];
    uint64_t MaxArraySize;  // megabytes
    uint64_t SerialNumber;
    uint32_t TotalPorts;
    uint16_t VendorID;
    uint16_t DeviceID;
    uint32_t Reserved[4];
};
static_assert(sizeof(QM_ControllerDevice) == 128);
static_assert(offsetof(QM_ControllerDevice, ControllerID) == 4);
static_assert(offsetof(QM_ControllerDevice, Reserved1) == 20);
static_assert(offsetof(QM_ControllerDevice, ControllerName) == 36);
static_assert(offsetof(QM_ControllerDevice, Reserved2) == 52);
static_assert(offsetof(QM_ControllerDevice, CablePresent) == 54);
static_assert(offsetof(QM_ControllerDevice, BiosBuildNumber) == 56);
static_assert(offsetof(QM_ControllerDevice, MaxArraySize) == 88);
static_assert(offsetof(QM_ControllerDevice, SerialNumber) == 96);
static_assert(offsetof(QM_ControllerDevice, TotalPorts) == 104);
static_assert(offsetof(QM_ControllerDevice, VendorID) == 108);
static_assert(offsetof(QM_ControllerDevice, DeviceID) == 110);
static_assert(offsetof(QM_ControllerDevice, Reserved) == 112);

// Answer of the change list: removed disks first, then added, then moved.
struct QM_GetConfigChanges {
    uint32_t PacketSize;  // sizeof(QM_GetConfigChanges) + 256 per changed disk
    uint32_t RemovedDeviceCount;
    uint32_t AddedDeviceCount;
    uint32_t MovedDeviceCount;
    QM_PhysicalDevice PhysicalDevice[1];
};
static_assert(sizeof(QM_GetConfigChanges) == 272);
static_assert(offsetof(QM_GetConfigChanges, PhysicalDevice) == 16);

// ---- fixed records of a member disk ----------------------------------------------------

// The partition table sits at byte 446: its entries are packed to bytes.
#pragma pack(push, 1)
struct QMB_PartitionEntry {
    uint8_t BootIndicator;
    uint8_t StartHead;
    uint8_t StartSector;
    uint8_t StartCylinder;
    uint8_t SystemId;  // partition type
    uint8_t EndHead;
    uint8_t EndSector;
    uint8_t EndCylinder;
    uint32_t RelativeSectors;
    uint32_t TotalSectors;
};
static_assert(sizeof(QMB_PartitionEntry) == 16);

// Boot record, LBA 0.
struct QMB_SectorZero {
    uint8_t BootCode[440];
    uint32_t DiskSignature;
    uint16_t Reserved;
    QMB_PartitionEntry Partition[4];
    uint16_t Signature;  // 0xAA55
};
static_assert(sizeof(QMB_SectorZero) == 512);
static_assert(offsetof(QMB_SectorZero, DiskSignature) == 440);
static_assert(offsetof(QMB_SectorZero, Partition) == 446);
static_assert(offsetof(QMB_SectorZero, Partition) + offsetof(QMB_PartitionEntry, SystemId) == 450);
static_assert(offsetof(QMB_SectorZero, Partition) + offsetof(QMB_PartitionEntry, RelativeSectors) == 454);
static_assert(offsetof(QMB_SectorZero, Partition) + offsetof(QMB_PartitionEntry, TotalSectors) == 458);
static_assert(offsetof(QMB_SectorZero, Signature) == 510);
#pragma pack(pop)

constexpr uint16_t QMB_BOOT_SIGNATURE = 0xAA55;
constexpr uint8_t QMB_QUILLMAR_PARTITION_TYPE = 0x82;
constexpr uint32_t QMB_QUILLMAR_PARTITION_START = 63;

// Metadata sector, LBA 20480.
struct QM_MetaData {
    uint64_t Checksum;  // bytes 8..511
    uint64_t Identification;
    uint64_t DeviceID;
    uint64_t CommitRecordOffset;
    uint64_t ConfigRingOffset;
    uint32_t ConfigRingSectors;
    uint32_t MetaDataVersion;
    uint32_t Features;
    uint32_t SpareInfo;
    uint64_t BootRecordChecksum;
    uint8_t Reserved[448];
};
static_assert(sizeof(QM_MetaData) == 512);
static_assert(offsetof(QM_MetaData, Identification) == 8);
static_assert(offsetof(QM_MetaData, DeviceID) == 16);
static_assert(offsetof(QM_MetaData, CommitRecordOffset) == 24);
static_assert(offsetof(QM_MetaData, ConfigRingOffset) == 32);
static_assert(offsetof(QM_MetaData, ConfigRingSectors) == 40);
static_assert(offsetof(QM_MetaData, MetaDataVersion) == 44);
static_assert(offsetof(QM_MetaData, Features) == 48);
static_assert(offsetof(QM_MetaData, SpareInfo) == 52);
static_assert(offsetof(QM_MetaData, BootRecordChecksum) == 56);
static_assert(offsetof(QM_MetaData, Reserved) == 64);

// Commit record, LBA 20481: names the disk's committed packet in the ring.
struct QM_ConfigCommit {
    uint64_t Checksum;  // bytes 8..511
    uint32_t ConfigPacketOffset;
    uint32_t PacketSize;
    uint64_t CommittedChecksum;
    uint64_t GenerationNumber;
    uint64_t ModifierSerialNumber;
    uint64_t OwnerSerialNumber;
    uint64_t CommitSequenceNumber;
    uint8_t Reserved[456];
};
static_assert(sizeof(QM_ConfigCommit) == 512);
static_assert(offsetof(QM_ConfigCommit, ConfigPacketOffset) == 8);
static_assert(offsetof(QM_ConfigCommit, PacketSize) == 12);
static_assert(offsetof(QM_ConfigCommit, CommittedChecksum) == 16);
static_assert(offsetof(QM_ConfigCommit, GenerationNumber) == 24);
static_assert(offsetof(QM_ConfigCommit, ModifierSerialNumber) == 32);
static_assert(offsetof(QM_ConfigCommit, OwnerSerialNumber) == 40);
static_assert(offsetof(QM_ConfigCommit, CommitSequenceNumber) == 48);
static_assert(offsetof(QM_ConfigCommit, Reserved) == 56);

#pragma pack(pop)

#endif
