// The model of one core's configuration: one object per record of a configuration image
// (controllers, disks including the core's pseudo-disk, arrays with their elements, parents
// and dedicated spares), the user-facing array kinds, and the host-order statistics record.
// Objects are snapshots, built once by their core handle and never updated; each prints its
// own lines of the core configuration string.
#ifndef QM_COBJECTS_H
#define QM_COBJECTS_H

#include <cstdint>

#include "qm_config.h"
#include "qm_configio.h"
#include "qm_deviceid.h"

constexpr uint32_t QM_DEVICE_NAME_SIZE = 80;

// A device identifier as the library keeps it; Padding of the handle is always 0.
struct QM_DeviceIdentifier {
    uint64_t DeviceID;
    QM_Handle DeviceHandle;
    uint32_t Reserved;

    void Load(const QM_DeviceIdentifier_LE& stored) {
        DeviceID = stored.DeviceID;
        DeviceHandle = {stored.DeviceHandle.Internal, stored.DeviceHandle.RoutingPath, 0};
        Reserved = stored.Reserved;
    }
};

enum QM_C_ArrayType : uint32_t {
    QM_C_ARRAY_VOLUME = 0,
    QM_C_ARRAY_RAID0 = 1,
    QM_C_ARRAY_RAID1 = 2,
    QM_C_ARRAY_RAID1N = 3,
    QM_C_ARRAY_RAID10 = 4,
    QM_C_ARRAY_RAID10N = 5,
    QM_C_ARRAY_RAID5 = 6,
    QM_C_ARRAY_RAID50 = 7,
    QM_C_ARRAY_RAW = 8,
    QM_C_ARRAY_LEGACY = 9,
    QM_C_ARRAY_UNKNOWN = 10,
};

// The kind of an array of the given type and geometry, and its text ("RAID1", ...).
QM_C_ArrayType QM_ArrayTypeOf(uint32_t deviceType, uint32_t firstCount, uint32_t secondCount);
const char* QM_ArrayTypeText(QM_C_ArrayType type);

// One disk.  Packet-form records (earlier configurations, packets held in memory) carry no
// controller position, free space, model, serial number or firmware revision.
class QM_C_PhysicalDevice {
public:
    QM_C_PhysicalDevice();
    // pPhysicalDevice holds 128 bytes (OnDiskFormat) or 256 bytes (live form).
    QM_C_PhysicalDevice(const QM_PhysicalDevice* pPhysicalDevice, const char* pDeviceHeader, bool OnDiskFormat);
    virtual ~QM_C_PhysicalDevice() = default;

    // Appends the disk's line; returns the new write position.
    uint32_t QM_BufferPrintPhysicalDevice(uint32_t Index, uint32_t PrintBufferIndex, char* PrintBufferPtr,
                                          uint32_t BufSize, bool NoLineBreak);

    QM_DeviceIdentifier DeviceID;
    uint32_t Controller;
    uint32_t Channel;
    uint32_t Devices;
    uint64_t Capacity;
    uint64_t LargestFreeSpaceInSectors;
    uint64_t TotalFreeSpaceInSectors;
    uint32_t Features;
    uint32_t DeviceType;   // QM_DeviceType
    uint32_t DeviceState;  // QM_DeviceState
    uint32_t SpareInfo;
    uint32_t PortType;
    uint8_t DevicePrivate[128];
    char Name[QM_DEVICE_NAME_SIZE];
    char FirmwareRevision[12];
    char ModelName[44];
    char SerialNumber[24];
};

class QM_C_ControllerDevice {
public:
    QM_C_ControllerDevice();
    QM_C_ControllerDevice(const QM_ControllerDevice* pControllerDevice, const char* pDeviceHeader);
    virtual ~QM_C_ControllerDevice() = default;

    uint32_t QM_BufferPrintControllerDevice(uint32_t Index, uint32_t PrintBufferIndex, char* PrintBufferPtr,
                                            uint32_t BufSize, bool NoLineBreak);

    QM_DeviceIdentifier DeviceID;
    char DeviceName[16];
    uint8_t BiosBuildNumber[32];
    uint64_t MaxArraySizeInMegabytes;
    uint64_t SerialNumber;
    uint32_t TotalPorts;
    uint16_t PCIVendorID;
    uint16_t PCIDeviceID;
};

class QM_C_LogicalElement {
public:
    QM_C_LogicalElement();
    explicit QM_C_LogicalElement(const QM_LogicalElement_LE* pLogicalElement);
    virtual ~QM_C_LogicalElement() = default;

    uint32_t QM_BufferPrintLogicalElement(uint32_t Index, uint32_t PrintBufferIndex, char* PrintBufferPtr,
                                          uint32_t BufSize, bool NoLineBreak);

    QM_DeviceIdentifier ElementID;
    QM_Space_LE AllocatedSpace;
    QM_Space_LE UserDataSpace;
    uint32_t Flags;  // QM_CORE_LOG_ELEMENT_*
};

class QM_C_LogicalDevice {
public:
    QM_C_LogicalDevice();
    // pLogicalDevice is a whole record: its PacketSize bytes, lists included.
    QM_C_LogicalDevice(const QM_LogicalDevice* pLogicalDevice, const char* pDeviceHeader, uint32_t FromCoreNumber);
    virtual ~QM_C_LogicalDevice();
    QM_C_LogicalDevice(const QM_C_LogicalDevice&) = delete;
    QM_C_LogicalDevice& operator=(const QM_C_LogicalDevice&) = delete;

    // Appends the array's line and the lines of its elements, spares and parents.
    uint32_t QM_BufferPrintLogicalDevice(uint32_t Index, uint32_t PrintBufferIndex, char* PrintBufferPtr,
                                         uint32_t BufSize, bool GetOSName, bool NoLineBreak);
    // Index of the dedicated spare with that id and handle; SpareCount when none (0 without spares).
    uint32_t QM_GetSpareIndex(const QM_DeviceIdentifier* pDeviceID) const;
    QM_C_ArrayType GetArrayType() const;
    const char* GetArrayTypeStr() const;
    // False when one of its lists could not be allocated.
    bool IsComplete() const;

    uint32_t State;           // QM_LogicalDeviceState
    uint32_t DeviceType;      // QM_LogicalDeviceTypes
    uint32_t TransformType;   // QM_TransformTypes
    uint32_t TransformState;  // QM_TransformState
    QM_DeviceIdentifier DeviceID;
    QM_DeviceIdentifier InvalidateID;
    QM_Handle PreviousHandle;
    uint64_t Capacity;
    uint64_t TransformProtectStart;
    uint64_t GenerationNumber;
    uint64_t CopyFromID;
    uint64_t CopyToID;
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
    uint32_t TransformPercentDone;  // thousandths of a percent
    uint32_t Attribute;
    uint32_t LastRepairCount;
    uint32_t DistributedSpare;
    uint32_t PreferReadElement;
    uint32_t TaskPriority;
    uint32_t ReferenceCount;
    uint32_t CoreNumber;  // of the core handle that built the object
    QM_C_LogicalElement** ElementArray;  // FirstCount x SecondCount, set by set
    QM_DeviceIdentifier** ParentIDArray;
    QM_DeviceIdentifier** SpareIDArray;
    char Name[QM_DEVICE_NAME_SIZE];
    char DevicePrivate[32];
    bool PrintOSDeviceName;
};

// Host-order statistics record, filled from the core's little-endian answer.
struct QM_Stat {
#define QM_STAT_HOST_U64(name) uint64_t name;
#define QM_STAT_HOST_U32(name) uint32_t name;
#define QM_STAT_HOST_TEXT(name) uint8_t name[QM_STAT_TEXT_SIZE];
    QM_STAT_FIELDS(QM_STAT_HOST_U64, QM_STAT_HOST_U32, QM_STAT_HOST_TEXT)
#undef QM_STAT_HOST_U64
#undef QM_STAT_HOST_U32
#undef QM_STAT_HOST_TEXT

    QM_Stat& operator=(const QM_Stat_LE& answer);
};

#endif
