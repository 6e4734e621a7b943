// Array creation: the create request in core form, the check for a disk named twice, and the
// creation itself (also run in information mode, which only works out how large an array on
// the named disks can be).  Also the in-core records of the other array commands.
#ifndef QM_MGMT_CREATE_H
#define QM_MGMT_CREATE_H

#include <cstddef>
#include <cstdint>

#include "qm_configio.h"
#include "qm_coremodel.h"
#include "qm_ptr32.h"

// Bytes of a request record whose device list starts at `listOffset`, with room for `devices`.
inline uint32_t QM_RequestBytes(size_t listOffset, uint32_t devices) {
    return static_cast<uint32_t>(listOffset) +
           (devices != 0 ? devices : 1) * static_cast<uint32_t>(sizeof(QM_CoreDeviceIdentifier));
}
// A request's task priority: 1..99 as asked, anything else 1.
inline uint32_t QM_RequestTaskPriority(uint32_t asked) { return asked >= 1 && asked <= 99 ? asked : 1; }
// The first min(spareCount, 4) spares (the rest cleared) and `deviceCount` members of a payload.
void QM_LoadRequestLists(QM_CoreDeviceIdentifier* spares, const QM_DeviceIdentifier_LE* storedSpares,
                         uint32_t spareCount, QM_CoreDeviceIdentifier* devices, const QM_DeviceIdentifier_LE* stored,
                         uint32_t deviceCount);

#pragma pack(push, 4)

// The create request in core form (QM_WpGetCreateInfo with 20-byte identifiers).
struct QM_CoreCreateLogicalDevice {
    uint32_t RaidType;
    uint32_t DeviceCount;  // entries of DeviceList; a volume's member count after placement
    uint32_t SpareDeviceCount;
    uint32_t CacheFlags;
    uint32_t Flags;
    uint64_t SizeInMegabytes;
    uint64_t PreferDeviceID;
    uint32_t FirstCount;
    uint32_t SecondCount;
    uint32_t DistributedSpare;
    uint32_t PreferReadElement;
    uint32_t TaskPriority;
    uint8_t DevicePrivate[32];
    QM_CoreDeviceIdentifier SpareDeviceList[QM_CW_MAX_SPARE_DEVICES];
    QM_CoreDeviceIdentifier DeviceList[1];  // DeviceCount entries

    // Bytes of a record with room for `devices` members.
    static uint32_t Bytes(uint32_t devices) {
        return QM_RequestBytes(offsetof(QM_CoreCreateLogicalDevice, DeviceList), devices);
    }
    // The payload's fields, its first min(SpareDeviceCount, 4) spares and DeviceCount members;
    // the record must have room for them.
    QM_CoreCreateLogicalDevice& operator=(const QM_WpGetCreateInfo& payload);
};
static_assert(offsetof(QM_CoreCreateLogicalDevice, SizeInMegabytes) == 20);
static_assert(offsetof(QM_CoreCreateLogicalDevice, DevicePrivate) == 56);
static_assert(offsetof(QM_CoreCreateLogicalDevice, SpareDeviceList) == 88);
static_assert(offsetof(QM_CoreCreateLogicalDevice, DeviceList) == 168);

// Delete and offline requests: the listed arrays, duplicates dropped.
struct QM_CoreDeleteLogicalDevice {
    uint32_t Reserved;
    uint32_t DeviceCount;
    ptr32<ptr32<QM_CoreIoc>> pChildTable;
    QM_CoreDeviceIdentifier DeviceList[1];
};
using QM_CoreOfflineLogicalDevice = QM_CoreDeleteLogicalDevice;

struct QM_CoreTaskControlLogicalDevice {
    uint32_t Reserved;
    uint32_t TaskCommand;  // QM_TaskControlDeviceCommand
    uint32_t DeviceCount;
    ptr32<ptr32<QM_CoreIoc>> pChildTable;
    QM_CoreDeviceIdentifier DeviceList[1];
};

struct QM_CoreSwapLogicalDevices {
    ptr32<QM_CoreIoc> pChild[2];
    QM_CoreDeviceIdentifier DevicesToSwap[2];
};

// One disk of an initialise command.
struct QM_CoreInitializePhysicalDevice {
    uint32_t Count;  // 1, then the number of arrays that use the disk
    uint32_t ClearMetadataOnly;
    ptr32<ptr32<QM_CoreIoc>> pChildTable;
    QM_CoreDeviceIdentifier DeviceID;
};

#pragma pack(pop)

// Request checks made before any disk is looked at: a layout creation makes (RAID5 sets, mirror
// sets, volumes), at most 256 sets of 64 elements, and a member for every position.  1 or 7.
uint32_t QM_CheckCreateRequest(const QM_WpGetCreateInfo& request);
// True when two positions of DeviceList name the same disk (same non-zero 64-bit id).
bool QM_CheckDuplicateDevice(const QM_CoreCreateLogicalDevice* request);
bool QM_CheckDuplicateDevice(const QM_CoreDeviceIdentifier* list, uint32_t count);

// Per-element data size (u megabytes) and, where a built-in spare applies, its protect level and
// the element size with the spare's share (v megabytes), from a requested array size.
struct QM_ElementPlan {
    uint32_t status = 1;  // 7 for a geometry the type cannot have (printed)
    uint64_t u = 0;
    uint64_t v = 0;
    uint32_t level = 0;
};
// The refusal texts of one caller.
struct QM_ElementPlanMessages {
    const char* raid5TooLarge;
    const char* raid5TooSmall;
    const char* raid0Single;
    const char* raid1TooLarge;
};
extern const QM_ElementPlanMessages QM_CreatePlanMessages;
QM_ElementPlan QM_PlanElementSize(uint32_t type, uint32_t firstCount, uint32_t secondCount, uint32_t flags,
                                  uint32_t requestedSpare, uint64_t size, const QM_ElementPlanMessages& messages);
// Creates the array (its logical number in *number), or in information mode (QM_CREATE_GET_INFO)
// fills `reply` with the largest size and the layout in use; a QM_GlobalStatusCodes value.
uint32_t QM_CreateRaidArray(QM_CoreCreateLogicalDevice* request, uint16_t* number, QM_WpGetCreateInfo* reply);

// ---- services of other parts used by creation ---------------------------------------------------
// True when an element (a dedicated spare) of the array has the identifier's handle word.
bool QM_HandleAlreadyInRaidSet(const QM_CoreLogicalDevice* array, const QM_CoreDeviceIdentifier& disk);
bool QM_HandleAlreadyInSpareList(const QM_CoreLogicalDevice* array, const QM_CoreDeviceIdentifier& disk);
// Makes the companion target record of a task; 1 when a valid one was made (task targets).
uint32_t QM_CreateTransformDevice(QM_CoreLogicalDevice* array, uint32_t useGlobalSpares);

#endif
