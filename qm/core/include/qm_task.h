// The background task engine: every task of an array (creation of redundancy, zeroing, checks,
// rebuilds, copies, transformations) runs region by region between the array and a companion
// target record; here are its flags, the engine, the region walk and drains, the region
// drivers, the task logs' writes, the completion drivers and the task control.  The working
// record QM_TransformStruct is in qm_transform.h.
#ifndef QM_TASK_H
#define QM_TASK_H

#include <cstdint>

#include "qm_coremodel.h"
#include "qm_map.h"  // the task flags of requests and walks the map functions read
#include "qm_transform.h"
#include "qm_types.h"

// ---- TransformFlags layout bits of an array and of its target (the groups: qm_map.h) -------------------
constexpr uint32_t QM_CORE_TRANSFORM_IDENTICAL_MASK = 0x7000000;
// The walk of create, check, zero and rebuild tasks: from the beginning, data in place, fixed regions.
constexpr uint32_t QM_CORE_TRANSFORM_IN_PLACE_WALK = 0x241;

// ---- CoreFlags of the engine's own blocks ------------------------------------------------------------
constexpr uint32_t QM_CORE_IOC_CONFIG_LOCK_HELD = QM_COREFLAG_SYNC_COMMAND;  // the requester waits
constexpr uint32_t QM_CORE_IOC_POST_CONFIG_MESSAGE = QM_COREFLAG_POST_MSG_1037;
constexpr uint32_t QM_CORE_IOC_REGION_NO_MOVE = 0x800000;
constexpr uint32_t QM_CORE_IOC_CLEAR_TASK_LOG = 0x20000;
// The task's failure message is posted; the end posts no other.  A bit no I/O reads: the task
// block's flags reach its children (bitmap writes), where an area bit would move the write.
constexpr uint32_t QM_CORE_IOC_FAILURE_TOLD = 0x10000000;
static_assert((QM_CORE_IOC_FAILURE_TOLD &
               (QM_COREFLAG_INDEX_MASK | QM_COREFLAG_FREE_BUFFERS | QM_COREFLAG_TRANSFORM_LOG_AREA |
                QM_COREFLAG_NOT_DRAIN_COUNTED | QM_COREFLAG_DATA_LOG_AREA | QM_COREFLAG_BITMAP_AREA |
                QM_COREFLAG_FREE_EXTRA_LISTS | QM_COREFLAG_SYNC_COMMAND | QM_COREFLAG_POST_MSG_1037 |
                QM_CORE_IOC_NO_PROTECT_ALERT | QM_CORE_IOC_IN_TARGET | QM_CORE_IOC_OWN_DEVICE |
                QM_CORE_IOC_REGION_NO_MOVE | QM_CORE_IOC_CLEAR_TASK_LOG)) == 0);

// ---- health of a task after a region ------------------------------------------------------------------
constexpr uint32_t QM_TASK_STATUS_CONTINUE = 9029;
constexpr uint32_t QM_TASK_STATUS_STOP = 9030;
constexpr uint32_t QM_TASK_STATUS_REMOVE = 9031;

// Why a task is set up (QM_CoreIoc.TaskRequestCode) beyond qm_log.h's.
constexpr uint32_t QM_TASK_REQUEST_TRANSFORM = 259;
constexpr uint32_t QM_TASK_REQUEST_AUTO_REBUILD = 265;
constexpr uint32_t QM_TASK_REQUEST_COPY = 266;

// Ticks after which a drain or a stop request no longer waits.
constexpr uint32_t QM_TASK_TIMEOUT_TICKS = 60000;

// ---- engine --------------------------------------------------------------------------------------------
void QM_SetupTransform(QM_CoreIoc* block);
void QM_StartTransform(QM_CoreIoc* block);
void QM_TransformLogicalDevice(QM_CoreIoc* block);
uint32_t QM_InitTransformInfo(QM_CoreLogicalDevice* array);
void QM_SetTransformSize(QM_CoreLogicalDevice* array);
void QM_InitTransformStruct(QM_CoreLogicalDevice* array);
void QM_MaxDynamicTransformIoSize(QM_TransformStruct* s, uint32_t targetType);
uint32_t QM_GenDelay(uint32_t priority);
uint32_t QM_GetTransformType(QM_CoreIoc* block);

// ---- targets and drivers ---------------------------------------------------------------------------
uint32_t QM_CreateTransformDevice(QM_CoreLogicalDevice* array, uint32_t useGlobalSpares);
uint32_t QM_CreateTransformProtectDevice(QM_CoreLogicalDevice* array);
void QM_SetupTransformDriver(QM_CoreLogicalDevice* array);
// The array's companion target goes (its own bitmap with it).
void QM_DropTransformTarget(QM_CoreLogicalDevice* array);
// No task and no target: the task fields of the array cleared.
void QM_ClearTransformFields(QM_CoreLogicalDevice* array);

// ---- region walk, sizes, drains -----------------------------------------------------------------------
void QM_TransformUpdateNextRegion(QM_CoreIoc* block);
void QM_TransformUpdateNextRegionFromBeginning(QM_CoreIoc* block);
void QM_TransformUpdateNextRegionFromEnd(QM_CoreIoc* block);
void QM_TransformUpdateNextDynamicRegionFromBeginning(QM_CoreIoc* block);
void QM_TransformUpdateNextDynamicRegionFromEnd(QM_CoreIoc* block);
// The place a task stopping at a region boundary records, in its working record: the next
// region once the current one is done, else the part of it not yet moved, untouched, taken from
// the old layout (a step only the data log holds too).  1 when nothing is left to move (the walk
// has ended as its choice of a region ends it); else the region the task held and the array's
// layout boundary stay as they were, for the record to be written first.
uint32_t QM_TransformUpdateStopRegion(QM_CoreIoc* block);
// The array's layout boundary at the place its stopped task records: the record's region and
// what lies ahead of it in the walk are the old layout's, the rest the target's.
void QM_TransformShowStopPlace(QM_CoreLogicalDevice* array);
uint32_t QM_TransformCompleted(QM_CoreIoc* block);
uint64_t QM_TransformProtectSize(QM_CoreLogicalDevice* src, QM_CoreLogicalDevice* dst);
uint32_t QM_TransformDynamicProtectSize(QM_CoreLogicalDevice* src, QM_CoreLogicalDevice* dst);
uint32_t QM_MaxMPVolumeZeroSizeSectors(QM_CoreLogicalDevice* array, uint64_t offset, uint32_t* count);
void QM_DrainLogicalNextRegion(QM_CoreIoc* block);
void QM_DrainFlushLogicalNextDeviceRegion(QM_CoreIoc* block);
void QM_FlushLogicalCurrentRegion(QM_CoreIoc* block);

// ---- task logs, progress and completion ----------------------------------------------------------------
void QM_TransformMemLogNextRegion(QM_CoreIoc* block);
void QM_TransformDiskLogNextRegion(QM_CoreIoc* block);
void QM_TransformUpdateDriver(QM_CoreIoc* block);
void QM_TransformUpdateDriver(uint32_t index, uint32_t status);
void QM_RemoveTransformUpdateDriver(QM_CoreIoc* block);
uint32_t QM_TransformPercentDone(QM_TransformStruct* s, uint32_t forward);
uint32_t QM_ZeroPercentDone(QM_TransformStruct* s);

// ---- region drivers ----------------------------------------------------------------------------------
// Milliseconds the zero fill waits before its next step (0: none): the priority delay on the
// task's first step and every 81920 steps after it, unless delays are stopped.
uint32_t QM_ZeroStepDelay(const QM_TransformStruct* s, uint32_t priority);
void QM_ZeroLogicalDeviceNextRegion(QM_CoreIoc* block);
void QM_ScrubRaid50NextRegion(QM_CoreIoc* block);
void QM_CreateRaid10NextRegion(QM_CoreIoc* block);
void QM_ScrubRaid10NextRegion(QM_CoreIoc* block);
void QM_MoveDataNextRegion(QM_CoreIoc* block);

// ---- control and status -------------------------------------------------------------------------------
void QM_PauseLogicalDeviceTask(QM_CoreIoc* block);
void QM_ShutdownLogicalDeviceTask(QM_CoreIoc* block, uint32_t keepTaskLog);
void QM_DeleteLogicalDeviceTask(QM_CoreIoc* block);
void QM_CompleteLogicalDeviceTask(QM_CoreIoc* block);
uint32_t QM_CheckTaskStatus(QM_CoreLogicalDevice* array);
uint32_t QM_CheckTransformStatus(QM_CoreLogicalDevice* array);
uint32_t QM_CheckCreateStatus(QM_CoreLogicalDevice* array);
uint32_t QM_CheckCheckStatus(QM_CoreLogicalDevice* array);
uint32_t QM_CheckCopyStatus(QM_CoreLogicalDevice* array);
uint32_t QM_CheckRestoreStatus(QM_CoreLogicalDevice* array);
uint32_t QM_FindLogicalDeviceTransformStructInstance(QM_TransformStruct* s);
void QM_FreeLogicalDeviceTransformStructInstance(QM_TransformStruct* s);
void QM_FreeLogicalTransformStruct(QM_CoreLogicalDevice* array, uint32_t mode);

#endif
