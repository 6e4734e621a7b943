// Turning one stored configuration packet into arrays of the in-memory model: arrays not yet
// known are added under a free logical handle, arrays known from an earlier packet of the
// same read are compared with the new copy and merged, linked as a conflicting copy, or
// ignored.  Every added or merged array is validated against the disks present and the disk
// extents it claims (repaired where possible).  Also the small array look-ups shared with
// array management.
#ifndef QM_CONFIGBUILD_H
#define QM_CONFIGBUILD_H

#include <cstdint>

#include "qm_config.h"
#include "qm_coremodel.h"
#include "qm_identity.h"
#include "qm_types.h"

// Kind of stored configuration an array is built from.
enum QM_ConfigType : uint32_t {
    QM_CONFIG_NV = 4951,                // the configuration memory's copy
    QM_CONFIG_LOCAL = 4952,             // the newest configuration written by this core
    QM_CONFIG_FOREIGN = 4953,           // the newest of another core (one per writer)
    QM_CONFIG_LOCAL_CONFLICT = 4955,    // this core's, on a disk that lost an id conflict
    QM_CONFIG_FOREIGN_CONFLICT = 4956,  // another core's, on such a disk
    QM_CONFIG_LOCAL_OUTDATE = 4958,     // an older one of this core (one per generation)
};

// Array flag bits kept by the task code while the transformation target is flushed.
constexpr uint32_t QM_CORE_TRANSFORM_NOT_FLUSH = 0x100;
constexpr uint32_t QM_CORE_TRANSFORM_FLUSH = 0x200;
constexpr uint32_t QM_CORE_TRANSFORM_ADD_CLEARED = 0x2300;  // cleared when an array is added

// Element layouts (QM_CheckSnap).
constexpr uint32_t QM_CORE_TRANSFORM_ELEMENT_SNAP_UP = 0x10000;    // user data 2048 sectors in
constexpr uint32_t QM_CORE_TRANSFORM_ELEMENT_SNAP_DOWN = 0x20000;  // user data 20480 sectors in

#pragma pack(push, 4)
// The disks that lost an id collision and carry one stored configuration (copies of their
// records, with the new id and the old one in PreviousID).
struct QM_ConfigConflictGroup {
    uint64_t CommittedChecksum;
    uint64_t GenerationNumber;
    uint64_t ModifierSerialNumber;
    uint32_t DeviceCount;
    ptr32<QM_CorePhysicalDevice> pDevices;
    ptr32<QM_ConfigConflictGroup> pNext;
};
#pragma pack(pop)

// ---- globals ----------------------------------------------------------------------------------------
extern uint32_t QM_LogicalDevicesInitialize;  // 1 once a packet with arrays was built
extern uint32_t QM_GlobalSpareInit;
extern uint32_t QM_OfflineDeviceHandle;       // next placeholder handle of a missing member
constexpr uint32_t QM_OFFLINE_DEVICE_HANDLE_START = 0x9000;
constexpr uint32_t QM_OfflineDeviceHandleEnd = 0x8000;
extern uint32_t QM_ConfigChange;              // 1 when an element's disk handle was updated
extern uint32_t QM_BuildReferenceConfig;      // 1 once a reference copy was built
// 1 once the newest configuration of this core (its disks' or the configuration memory's)
// was built in the current read: older configurations then only merge into it.
extern uint32_t QM_NewestConfigBuilt;
// Writer of the configuration being built (the configuration read).
extern uint64_t QM_ConfigLastOnlineSerialNumber;

// ---- building ------------------------------------------------------------------------------------
// Builds one stored packet (bytes read) of the given type, read from `source`; with
// buildReference the arrays are also kept as the reference configuration; a conflict group's
// new disk ids are applied first.  True when an array already in memory was merged or
// validated from it (the configuration must then be committed).
bool QM_BuildConfigArrays(const QM_ConfigPacketHeader* packet, uint32_t bytes, uint32_t type,
                          QM_CoreDeviceIdentifier source, uint32_t buildReference, QM_ConfigConflictGroup* group);
// Brings the new copy's element handles into the existing array; QM_LD_COMPARE_IDENTICAL on
// success, else the difference.
uint32_t QM_MergeLogicalDevice(QM_CoreLogicalDevice* existing, const QM_CoreLogicalDevice* added);
// 0 not added, 1 added, 2 added with its transformation target.
uint32_t QM_AddLogicalDevice(QM_CoreLogicalDevice* staged, uint32_t type);
// Hangs a copy of the staged array (and its target) on the existing one; 1 or 2, 0 when the
// heap has no room.
uint32_t QM_LinkConflictLogicalDevice(QM_CoreLogicalDevice* existing, const QM_CoreLogicalDevice* staged);

// ---- validation and repair ------------------------------------------------------------------------
bool QM_ValidateLogicalElement(QM_CoreLogicalDevice* device, uint32_t clearOffline, uint32_t ownWriterOnly,
                               uint32_t clearFailed);
bool QM_ValidateLogicalDevice(QM_CoreLogicalDevice* device, uint32_t clearOffline, uint32_t ownWriterOnly,
                              uint32_t clearFailed);
void QM_ValidateAllLogicalDevice();
uint32_t QM_ValidateLogicalElementSpace(QM_CoreLogicalDevice* device);
uint32_t QM_RepairLogicalElementSpace(QM_CoreLogicalDevice* device);

// ---- one-element arrays over a whole disk -----------------------------------------------------------
void QM_AddLegacyLogicalDevice(QM_CorePhysicalDevice* disk);
void QM_AddRawLogicalDevice(QM_CorePhysicalDevice* disk);
void QM_DeleteRawLogicalDevice(QM_CorePhysicalDevice* disk);

// ---- look-ups shared with array management ------------------------------------------------------------
// The reference disk list: `count` cleared records chained in one heap block (none for 0),
// replacing any earlier one.
void QM_PrepareReferenceDeviceList(uint32_t count);
// Lowest (highest) empty slot 1..255, 256 when every slot is taken.
uint32_t QM_NextAvailableLogicalNumber();
uint32_t QM_LastAvailableLogicalNumber();
// Data-bearing elements of the whole array.
uint32_t QM_CountDataDrives(const QM_CoreLogicalDevice* device);
// Layout of the first usable element: QM_CORE_TRANSFORM_ELEMENT_SNAP_DOWN / _UP, or 0.
uint32_t QM_CheckSnap(const QM_CoreLogicalDevice* device);
// Each dedicated spare's handle from the disk carrying its id (zero when absent).
void QM_UpdateSpareHandle(QM_CoreLogicalDevice* device);

// ---- services of other parts used here ------------------------------------------------------
// Relabels the cache lines of an array under a new handle (cache lookups).
void QM_SwitchLogicalNumber(QM_Handle oldHandle, QM_Handle newHandle);
// Installs the task drivers of an array with a transformation target (array management).
void QM_SetupTransformDriver(QM_CoreLogicalDevice* device);
// Applies a conflict group's new disk ids to staged disk records and arrays (conflicts).
void QM_AdjustConflictID(QM_ConfigConflictGroup* group, QM_CorePhysicalDevice* disks, uint32_t count);

#endif
