// The operations the array-management handlers use from the task engine, the logs, the
// write-intent bitmaps and the array-changing operations.  Block operations keep their caller's
// State and pCallback and continue it with ReturnStatus set.
#ifndef QM_MGMT_OPS_H
#define QM_MGMT_OPS_H

#include <cstdint>

#include "qm_coremodel.h"
#include "qm_genio.h"
#include "qm_identity.h"
#include "qm_log.h"  // the task request codes
#include "qm_mgmt_create.h"
#include "qm_types.h"

// Why a task is set up (QM_CoreIoc.TaskRequestCode).
constexpr uint32_t QM_TASK_REQUEST_CREATE = 256;

// ---- tasks ------------------------------------------------------------------------------------------
// Starts the task of the array in LogicalDevHandle (TaskRequestCode says why).
void QM_SetupTransform(QM_CoreIoc* block);
// The task of the array in LogicalDevHandle: stop (keep = 1 keeps its log), pause (deletion:
// QM_DeleteLogicalDeviceTask, qm_genio.h; the bitmap update QM_SetLogicalBitmap there too).
void QM_ShutdownLogicalDeviceTask(QM_CoreIoc* block, uint32_t keep);
void QM_PauseLogicalDeviceTask(QM_CoreIoc* block);
// Resumes the kept tasks.
void QM_RestartTask(QM_CoreIoc* block);
// The array that runs the task of the slot (a copy's source), or none.
QM_CoreLogicalDevice* QM_FindTaskLogicalDevice(uint32_t handle);
// 1 when a listed array shares a member disk with an array that is not listed.
uint32_t QM_CheckOfflineDeviceElement(QM_CoreOfflineLogicalDevice* request);

// ---- logs and bitmaps ---------------------------------------------------------------------------------
void QM_ClearTaskLog(uint32_t handle, uint32_t release);
void QM_TaskLogClearUnflushEntry(uint32_t handle);
// A zeroed task-log sector on the disks of the array in LogicalDevHandle.
void QM_ClearLogicalDeviceTransformLog(QM_CoreIoc* block);
// Zeros over the block's sector range of its array.
void QM_ClearOldData(QM_CoreIoc* block);

// ---- drain and disk settings -----------------------------------------------------------------------
// Holds new requests of the array in LogicalDevHandle until its driver is rebound.
void QM_DrainLogicalDevice(QM_CoreIoc* block);
// The stored settings of the disks the write in the block's first element lists.
void QM_UpdateDeviceFeature(QM_CoreIoc* block);

// ---- array-changing operations: 1 done, 0 refused ------------------------------------------------
uint32_t QM_DeleteLogicalDevice(uint32_t number);
uint32_t QM_OfflineLogicalDevice(uint32_t number);
uint32_t QM_SwapLogicalDevices(uint32_t first, uint32_t second);
uint32_t QM_SplitLogicalDevice(QM_CoreSplitLogicalDevice* request);

// ---- members --------------------------------------------------------------------------------------------
// True when a non-empty element of the array lies on the disk (same non-zero id).
bool QM_DeviceAlreadyInRaidSet(const QM_CoreLogicalDevice* array, const QM_CoreDeviceIdentifier& disk);
// Empties the first element on the disk (marked offline); 1, or 0 when there is none.
uint32_t QM_RemoveElementFromRaidSet(QM_CoreLogicalDevice* array, const QM_CoreDeviceIdentifier& disk);

#endif
