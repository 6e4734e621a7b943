// Device identity and disk bookkeeping: the random generator and unique ids, identity
// replacement, the change check against the configuration stored before this start, global
// spares, look-ups by id or handle, and the release of the disk lists.
#ifndef QM_IDENTITY_H
#define QM_IDENTITY_H

#include <cstdint>

#include "qm_config.h"
#include "qm_coremodel.h"
#include "qm_types.h"

// Generator state; this value means "not seeded yet".
constexpr uint32_t QM_RAND_SEED_UNSEEDED = 12345678;
extern uint32_t QM_RandSeed;

// Severity of the configuration change found at start-up.
constexpr uint32_t QM_CONFIG_CHANGE_DISKS = 1;     // disks added or removed
constexpr uint32_t QM_CONFIG_CHANGE_MOVED = 2;     // disks on other ports, elements on other disks
constexpr uint32_t QM_CONFIG_CHANGE_CRITICAL = 3;  // an array became critical
constexpr uint32_t QM_CONFIG_CHANGE_DEAD = 4;      // an array became offline or disappeared
constexpr uint32_t QM_CONFIG_CHANGE_NONE = 5;
extern uint32_t QM_BootConfigChangeSeverityLevel;
extern uint32_t QM_BlockUpdateConfig;  // 1: configuration writes held back until accepted
extern uint32_t QM_InitConfigDone;     // 1 once start-up has finished

// Kinds of unique ids.
constexpr uint32_t QM_UID_LOGICAL = 0;   // unique among the arrays in the table
constexpr uint32_t QM_UID_PHYSICAL = 1;  // unique among the disk records

// PoolId of a scatter list whose buffers came from the core heap (QM_FreeMemory returns them).
constexpr uint8_t QM_ADDR_LIST_POOL_HEAP = 1;

// Next 32-bit value of the minimal standard generator, never 0.
uint32_t QM_RandomGenerator();
// True when the id is in use by a disk record (kind non-zero) or by an array (kind 0).
bool QM_CheckConflictUid(uint64_t id, uint32_t kind);
uint64_t QM_GenerateUid(uint32_t kind);
// Every element of every array (and transformation target) on the old identity takes the new.
void QM_ReplaceDeviceID(const QM_CoreDeviceIdentifier& oldId, const QM_CoreDeviceIdentifier& newId);

// Member disks added, removed or moved since the reference configuration.
uint32_t QM_FindConfigChangePhysicalDevice();
// Fills the change list into an answer buffer of bufferBytes (records that do not fit are
// counted but not written); returns its PacketSize.
uint32_t QM_BuildChangePhysicalDeviceList(QM_GetConfigChanges* answer, uint32_t bufferBytes);
// Grades the change found at start-up, drops the reference arrays, may block config writes.
void QM_ConfigChangeDetectionCheck();

bool QM_PhysicalDeviceOnLine(const QM_CoreDeviceIdentifier& disk);
bool QM_PhysicalDeviceInitialize(const QM_CoreDeviceIdentifier& disk);

#pragma pack(push, 4)
// The split command's request in core form.
struct QM_CoreSplitLogicalDevice {
    uint32_t Reserved;
    ptr32<ptr32<QM_CoreIoc>> pChildTable;
    uint32_t RaidType;
    uint32_t SplitStatus;
    QM_CoreDeviceIdentifier LogicalDevice;
    QM_CoreDeviceIdentifier NewLogicalDevice;
    uint32_t DeviceCount;
    uint32_t FirstCount;
    uint32_t SecondCount;
    uint32_t HideFlag;
    QM_CoreDeviceIdentifier DeviceList[1];  // DeviceCount entries
};
#pragma pack(pop)
static_assert(offsetof(QM_CoreSplitLogicalDevice, LogicalDevice) == 16);
static_assert(offsetof(QM_CoreSplitLogicalDevice, DeviceCount) == 56);
static_assert(offsetof(QM_CoreSplitLogicalDevice, DeviceList) == 72);

// True when the split request in the block's pCommandData may go ahead.
bool QM_CheckSplit(QM_CoreIoc* block);

void QM_UpdateGlobalSpareCounter();
bool QM_IsPhysicalDeviceGlobalSpare(const QM_CoreDeviceIdentifier& disk);
// Whether the disk may be marked or unmarked as a global spare: 1, else 29, 42, 74 or 55.
uint32_t QM_CheckPhysicalDeviceGlobalSpare(const QM_CoreDeviceIdentifier& disk);
uint32_t QM_AssignPhysicalDeviceGlobalSpare(const QM_CoreDeviceIdentifier& disk);
uint32_t QM_DeassignPhysicalDeviceGlobalSpare(const QM_CoreDeviceIdentifier& disk);

// Look-ups over QM_CoreDeviceListHead; the first match wins.
QM_CorePhysicalDevice* QM_SearchCorePhysicalDevice(const QM_Handle& handle);  // handle word
uint64_t QM_GetCorePhysicalDeviceCapacity(const QM_Handle& handle);
uint64_t QM_FindPhysicalID(const QM_Handle& handle);  // by Internal only
QM_Handle QM_FindPhysicalHandle(const QM_CoreDeviceIdentifier& disk);
uint32_t QM_FindPhysicalType(const QM_CoreDeviceIdentifier& disk);
uint32_t QM_FindPhysicalConfigOffset(const QM_CoreDeviceIdentifier& disk);

// Any disk of the current (rescan) list with that id, or none.
QM_CorePhysicalDevice* QM_FindPhysicalDevice(uint64_t id);
QM_CorePhysicalDevice* QM_FindRescanPhysicalDevice(uint64_t id);
// Disks of the current list (list 0) or the rescan list (list 1) in that state or of that type.
uint32_t QM_FindPhysicalDevicesInState(uint32_t state, uint32_t list);
uint32_t QM_FindPhysicalDevicesInType(uint32_t type, uint32_t list);
// Handle of the legacy array whose first element is that disk (same id and handle), or zero.
QM_Handle QM_FindLegacyDevice(const QM_CorePhysicalDevice* disk);
// Debug listing of the disk list (the rescan list while a rescan runs).
void QM_PrintPhysicalDeviceList();

void QM_FreePhysicalDeviceList();
void QM_FreeRescanPhysicalDeviceList();
// Returns the buffers of the block's own scatter list (heap or data buffers).
void QM_FreeMemory(QM_CoreIoc* block);
// Points the block's own scatter list (and its position) at one buffer of processor memory;
// a heap-owned buffer goes back to the heap with QM_FreeMemory.
void QM_PointIocBuffer(QM_CoreIoc* block, void* buffer, uint32_t bytes, bool heapOwned);
// Value of a "0x" hexadecimal text; at most 8 digits count.
uint32_t QM_xtob(const char* text);

// ---- services of other parts used here ------------------------------------------------------
// Interrupts claimed and not claimed by the hardware layer (entropy).
extern uint32_t IsrReturnTrue;
extern uint32_t IsrReturnFalse;
// The engine's tick counter and the platform's millisecond tick.
extern uint32_t QM_Ticks;
extern uint32_t QM_CurrentTickCount;

// Comparison of two arrays (building arrays from packets).
enum QM_CompareLogicalDeviceResult : uint32_t {
    QM_LD_COMPARE_IDENTICAL = 0x8807ee,
    QM_LD_COMPARE_ID_DIFFERS = 0x8807ef,
    QM_LD_COMPARE_CAPACITY_DIFFERS = 0x8807f0,
    QM_LD_COMPARE_TYPE_DIFFERS = 0x8807f1,
    QM_LD_COMPARE_GEOMETRY_DIFFERS = 0x8807f2,
    QM_LD_COMPARE_ELEMENT_ID_DIFFERS = 0x8807f3,
    QM_LD_COMPARE_ELEMENT_SPACE_DIFFERS = 0x8807f4,
    QM_LD_COMPARE_ELEMENT_HANDLE_DIFFERS = 0x8807f5,
    QM_LD_COMPARE_ELEMENT_FAILED = 0x8807f6,
};
uint32_t QM_CompareLogicalDevice(const QM_CoreLogicalDevice* a, const QM_CoreLogicalDevice* b);

#endif
