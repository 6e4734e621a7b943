// Array management's working operations: the table changes (offline, swap, delete, split),
// drains and cache write-backs of one array or of all arrays, the write-intent bitmap clears,
// the disks' stored settings, the manage command with its sub-commands, dedicated and global
// spares with the automatic rebuild check, and the task look-ups the other parts share.
//
// The state machines take a core control block, keep its caller's State and pCallback in
// SavedState and pSaveCallback while they run and continue the caller with ReturnStatus set.
// They run on the core's single thread of control; the command handlers hold the
// configuration write lock around them.
#ifndef QM_ARRAYOPS_H
#define QM_ARRAYOPS_H

#include <cstdint>

#include "qm_coremodel.h"
#include "qm_mgmt_create.h"
#include "qm_mgmt_space.h"  // QM_FindElement  // the offline list is the delete list
#include "qm_identity.h"
#include "qm_ioc.h"
#include "qm_types.h"

#pragma pack(push, 4)
// The manage command's payload in core form.
struct QM_CoreManageLogicalDevice {
    uint32_t ManageCommand;  // QM_ManageArrayCommand
    QM_CoreDeviceIdentifier LogicalDevice;
    uint32_t DeviceCount;
    uint32_t Flags;  // the sub-command's argument
    uint8_t DevicePrivate[32];
    QM_CoreDeviceIdentifier DeviceList[1];  // DeviceCount entries
};
#pragma pack(pop)

// Bytes of a manage record with room for `devices` listed disks.
constexpr uint32_t QM_ManageRecordBytes(uint32_t devices) {
    return static_cast<uint32_t>(sizeof(QM_CoreManageLogicalDevice)) +
           (devices > 0 ? devices - 1 : 0) * static_cast<uint32_t>(sizeof(QM_CoreDeviceIdentifier));
}

// The time-out after which a drain or a task stop no longer waits (QM_Ticks).
constexpr uint32_t QM_CORE_TASK_SHUTDOWN_TIMEOUT = 60000;

// ---- shared steps ------------------------------------------------------------------------------
// The array in the slot of a logical handle (low byte), and the slot a block addresses.
inline QM_CoreLogicalDevice* QM_SlotArray(uint32_t handle) { return QM_CoreLogicalDeviceArray[handle & 0xFF]; }
inline uint32_t QM_BlockSlot(const QM_CoreIoc* block) { return block->LogicalDevHandle.Internal & 0xFFu; }
// The caller of an operation continues with `status`.
inline void QM_ResumeWithStatus(QM_CoreIoc* block, uint32_t status) {
    block->ReturnStatus = status;
    QM_ResumeCaller(block);
}
// Points a block at the whole of its array (a whole-array write-back or bitmap clear).
void QM_PointWholeArray(QM_CoreIoc* block);
// Lifts a drain: the row's own drivers back, the held requests replayed in arrival order.
void QM_UndrainLogicalDevice(uint32_t slot);
// The block's children go and its caller continues with `status`.
void QM_EndChildList(QM_CoreIoc* block, uint32_t status);

// ---- child lists -----------------------------------------------------------------------------
// Asks for `count` (at least 1) children of the block, kept in its ChildTable (ChildTableCount
// of them; a longer list in a heap table hung on pChildList); the block continues at `next`
// once they are granted, its ReturnStatus untouched.  False: no memory (nothing asked).
bool QM_GetChildList(QM_CoreIoc* block, uint32_t count, QM_IocCallback next);
// Child i of the block's list, made a fresh worker of the block: parent set, status 1.
QM_CoreIoc* QM_ListChild(QM_CoreIoc* block, uint32_t i);
// The number of children in the block's list.
inline uint32_t QM_ChildListCount(const QM_CoreIoc* block) { return block->ChildTableCount; }
// Frees every child (with the buffers it owns) and the list.
void QM_FreeChildList(QM_CoreIoc* block);
// Bytes of the client's command block that the block may read: what the client wrote (its
// request's sector count) within the block's own command buffer.
uint32_t QM_CommandBlockBytes(const QM_CoreIoc* block);

// ---- table changes: 1, or 0 when refused and nothing changed ---------------------------------
uint32_t QM_OfflineLogicalDevice(uint32_t number);
uint32_t QM_SwapLogicalDevices(uint32_t first, uint32_t second);
uint32_t QM_DeleteLogicalDevice(uint32_t number);
uint32_t QM_SplitLogicalDevice(QM_CoreSplitLogicalDevice* request);

// ---- task look-ups and checks ------------------------------------------------------------------
// The array that runs the task of the slot: a copy's source for its destination, else the slot's.
QM_CoreLogicalDevice* QM_FindTaskLogicalDevice(uint32_t handle);
// 1 when a listed array shares a member disk with an array that is not listed, else 0.
uint32_t QM_CheckOfflineDeviceElement(QM_CoreOfflineLogicalDevice* list);
// Releases at most one waiter whose drain or task stop has waited too long; 1 when it did.
uint32_t QM_CheckTaskTimeout();
// True (and the mark cleared) when the array's last drain or task stop ended by the time-out.
bool QM_TakeShutdownTimeout(QM_CoreLogicalDevice* array);

// ---- drains, write-backs, bitmaps -----------------------------------------------------------------
// The array of LogicalDevHandle (for a copy both arrays): new requests held, started ones
// finished.  1; 48 no memory; 40 when the time-out ended the wait: the drain is then lifted, the
// held requests go on and the array keeps QM_CORE_LOGICAL_DRAIN_SHUTDOWN_TIMEOUT for the caller.
void QM_DrainLogicalDevice(QM_CoreIoc* block);
void QM_ClearTouchedMaps(QM_CoreIoc* block);
void QM_DeleteNotRunningLogicalDeviceTask(QM_CoreIoc* block);
// Every listed disk's stored feature bit, and the metadata of member disks.
void QM_UpdateDeviceFeature(QM_CoreIoc* block);
// A management write in the block's data to the lower bus of the block's route.
void QM_SetupConfigLower(QM_CoreIoc* block);
void QM_BuildConfigWrite(QM_CoreIoc* block);

// ---- spares and the element lists -------------------------------------------------------------------
bool QM_DeviceAlreadyInRaidSet(const QM_CoreLogicalDevice* array, const QM_CoreDeviceIdentifier& disk);
bool QM_HandleAlreadyInRaidSet(const QM_CoreLogicalDevice* array, const QM_CoreDeviceIdentifier& disk);
bool QM_HandleAlreadyInSpareList(const QM_CoreLogicalDevice* array, const QM_CoreDeviceIdentifier& disk);
uint32_t QM_RemoveElementFromRaidSet(QM_CoreLogicalDevice* array, const QM_CoreDeviceIdentifier& disk);
uint32_t QM_RemoveSpare(QM_CoreLogicalDevice* array, const QM_CoreDeviceIdentifier& disk);
void QM_RemoveAllSpare(QM_CoreLogicalDevice* array);
QM_CoreDeviceIdentifier QM_GetNextSpare(uint32_t slot);
uint64_t QM_GetSegmentSize(const QM_CoreLogicalDevice* array);
uint64_t QM_GetDataSegmentSize(const QM_CoreLogicalDevice* array);
uint32_t QM_IsLogicalDeviceFailed(const QM_CoreIoc* block);
void QM_AssignSpare(QM_CoreIoc* block);
void QM_DeassignSpare(QM_CoreIoc* block);
void QM_ManageGlobalSpare(QM_CoreIoc* block);
void QM_AssignGlobalSpare(QM_CoreIoc* block);
void QM_DeassignGlobalSpare(QM_CoreIoc* block);
void QM_SwitchLogicalDevice(QM_CoreIoc* block);

// ---- manage sub-commands and admission checks ----------------------------------------------------
void QM_SetCache(QM_CoreIoc* block);
void QM_SetPreferElement(QM_CoreIoc* block);
void QM_SetAttribute(QM_CoreIoc* block);
void QM_Recover(QM_CoreIoc* block);
uint32_t QM_CheckManageCheck(const QM_CoreIoc* block);
uint32_t QM_TransformCheck(uint32_t slot, uint32_t restart);
uint32_t QM_TransformCheck(QM_CoreIoc* block);
uint32_t QM_RestartCheck(QM_CoreIoc* block);
// Attribute bits a client may set or clear (hidden, bitmap enable), in either half of Flags.
constexpr uint32_t QM_ATTRIBUTE_CLIENT_BITS = QM_CORE_LOGICAL_ATTRIBUTE_HIDDEN | QM_CORE_LOGICAL_ATTRIBUTE_ENABLE_BITMAP;

// ---- services of other parts used here -------------------------------------------------------------
// Task engine: task start, stop, pause and removal on the block's array.
void QM_SetupTransform(QM_CoreIoc* block);
void QM_ShutdownLogicalDeviceTask(QM_CoreIoc* block, uint32_t keepTaskLog);
void QM_PauseLogicalDeviceTask(QM_CoreIoc* block);
void QM_DeleteLogicalDeviceTask(QM_CoreIoc* block);
uint32_t QM_CreateTransformDevice(QM_CoreLogicalDevice* array, uint32_t useGlobalSpares);
void QM_RemoveTransformUpdateDriver(QM_CoreIoc* block);
void QM_CopyUpdateDriver(QM_CoreIoc* block);
void QM_CopyTaskUpdateDriver(uint32_t handle);
// Task logs.
void QM_ClearTaskLog(uint32_t handle, uint32_t free);
void QM_TaskLogClearUnflushEntry(uint32_t handle);
// Write-intent bitmaps.
void QM_SetupLogicalBitmap(QM_CoreLogicalDevice* array, uint64_t capacity);
uint32_t QM_IsAnyBitInBitmapSet(QM_CoreIoc* block);
void QM_SetLogicalBitmap(QM_Ioc* block);

#endif
