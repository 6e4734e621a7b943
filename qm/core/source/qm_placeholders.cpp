// Least bodies for functions and globals that later parts of the core provide.
// Each entry names what it stands in for; the part that implements it removes it.
#include <cstring>

#include "qm_coremodel.h"
#include "qm_heap.h"
#include "qm_identity.h"
#include "qm_ondisk.h"
#include "qm_packet.h"
#include "qm_init.h"
#include "qm_ioc.h"
#include "qm_drivertable.h"
#include "qm_forceerror.h"
#include "qm_map.h"
#include "qm_performio.h"
#include "qm_flash.h"
#include "qm_hw_deviceio.h"
#include "qm_simpleio.h"
#include "qm_stream.h"
#include "qm_configcommit.h"
#include "qm_configbuild.h"
#include "qm_kv.h"
#include "qm_kvsb1.h"
#include "qm_cache.h"
#include "qm_genio.h"
#include "qm_dispatch.h"
#include "qm_mgmt.h"
#include "qm_scan.h"
#include "qm_bitmap.h"
#include "qm_bypassio.h"
#include "qm_serializer.h"
#include "qm_simpleio.h"
#include "qm_stream.h"
#include "qm_mgmt_ops.h"
#include "qm_mgmt_space.h"
#include "qm_usermsg.h"
#include "qm_configcommit.h"
#include "qm_arrayops.h"
#include "qm_log.h"




// Stands in for the platform's millisecond tick (timer list).
__attribute__((weak)) uint32_t QM_CurrentTickCount;
// Stands in for the release of a task's working record and its buffers (task engine).
void QM_FreeTransformStruct(QM_CoreLogicalDevice* device) { device->pTransformStruct = nullptr; }


// ---- stand-ins used by the I/O entry, the driver table, the mapping and the fault points ----
// Stands in for the set-up of a copy link (array management).
uint32_t QM_CreateCopyRaidArray(QM_CoreCopyLogicalDevice* /*request*/) { return 1; }

// Stands in for the configuration read's flag of taking only the disk records of a packet.
uint32_t QM_ConfigPhysicalDeviceFromRingOnly;

// ---- stand-ins used by core start-up ----

// ---- stand-ins used by the configuration commit and read ----
// Stands in for installing a task's drivers (task targets and drivers): the map functions
// of the array and its target follow their layouts.
void QM_SetupTransformDriver(QM_CoreLogicalDevice* device) {
    QM_ConfigUpdateMapDriver(device);
    if (device->TransformLogicalDevice) QM_ConfigUpdateMapDriver(device->TransformLogicalDevice.get());
}

// ---- stand-ins used by the management dispatcher and the configuration state machines ----
namespace {
// The least body of a management handler: nothing is done; the block resumes with status 30.
void NotImplemented(QM_CoreIoc* block) {
    block->ReturnStatus = QM_STS_NOT_IMPLEMENTED;
    QM_ScheduleCallback(block);
}
}  // namespace
// Stand in for the handler of array management's transform and copy command: status 30.
void QM_TransformDevice(QM_CoreIoc* block) { NotImplemented(block); }
// Stand in for the variables the variable table and the statistics name whose parts are not
// built yet (log memory, tasks): their load-time values.
uint32_t QM_Microseconds;
uint32_t QM_TaskDelayConstant;

// ---- stand-ins used by the write-back cache ----
// Stands in for the shut-down flag the cache strategy reads: no shut-down.
uint32_t QM_ShutdownInProgress;
// ---- stand-ins used by array management (weak: the parts that build them replace them) ----
// Stands in for a task stop (task control): no task runs, so the requester goes on at once
// with its status (29 for an empty slot).
__attribute__((weak)) void QM_ShutdownLogicalDeviceTask(QM_CoreIoc* block, uint32_t /*keepTaskLog*/) {
    if (QM_SlotArray(QM_BlockSlot(block)) == nullptr) block->ReturnStatus = QM_STS_DEVICE_NOT_FOUND;
    QM_ScheduleCallback(block);
}
// Stands in for a task pause (task control): no task runs: 3 (29 for an empty slot).
__attribute__((weak)) void QM_PauseLogicalDeviceTask(QM_CoreIoc* block) {
    block->ReturnStatus = QM_SlotArray(QM_BlockSlot(block)) == nullptr ? QM_STS_DEVICE_NOT_FOUND : QM_STS_FAILURE;
    QM_ScheduleCallback(block);
}
// Stands in for the completion of a removed task (task completion): the target goes and the
// array loses its task fields; the block resumes through the ready queue.
__attribute__((weak)) void QM_RemoveTransformUpdateDriver(QM_CoreIoc* block) {
    if (QM_CoreLogicalDevice* a = QM_SlotArray(QM_BlockSlot(block))) {
        if (QM_CoreLogicalDevice* t = a->TransformLogicalDevice) QM_FreeLogicalDevice(t, 1);
        a->TransformLogicalDevice = nullptr;
        a->TransformType = 0;
        a->TransformState = QM_TRANSFORM_COMPLETED;
        a->TransformFlags = 0;
        QM_ConfigUpdateDriver(QM_BlockSlot(block));
    }
    QM_ScheduleCallback(block);
}
// Stands in for the end of a copy link (task completion): both arrays lose their copy fields.
__attribute__((weak)) void QM_CopyTaskUpdateDriver(uint32_t handle) {
    QM_CoreLogicalDevice* a = QM_SlotArray(handle);
    if (a == nullptr) return;
    QM_CoreLogicalDevice* ends[2] = {QM_SlotArray(QM_FindCopySrcIndex(a)), QM_SlotArray(QM_FindCopyDstIndex(a))};
    for (QM_CoreLogicalDevice* x : ends) {
        if (x == nullptr || (x->CopyFromID == 0 && x->CopyToID == 0)) continue;
        x->CopyFromID = x->CopyToID = 0;
        x->CopyLogicalDevice = nullptr;
        x->TransformType = 0;
        QM_ConfigUpdateDriver(x->ID.DeviceHandle.Internal);
    }
}
// Stands in for the copy completion on a block (task completion).
__attribute__((weak)) void QM_CopyUpdateDriver(QM_CoreIoc* block) {
    QM_CopyTaskUpdateDriver(QM_BlockSlot(block));
    QM_ScheduleCallback(block);
}

// ---- stand-ins used by the write-intent bitmaps ----
// Stands in for array management's protected region of a task between two arrays (sectors, in
// the low 32 bits).
namespace {
uint32_t RowWidth(const QM_CoreLogicalDevice* a) {
    const uint32_t sets = a->DeviceType == QM_VOLUME ? 1 : a->FirstCount;
    return sets * QM_SecondElementCount(a->DeviceType, a->SecondCount) * 128;
}
}  // namespace
uint64_t QM_TransformProtectSize(QM_CoreLogicalDevice* a, QM_CoreLogicalDevice* b) {
    constexpr uint32_t kZeroFill = 204800;
    constexpr uint32_t kLargest = 32768;
    if (a->TransformType == QM_TRANSFORM_CREATE_ZERO) {
        const uint32_t drives = a->DeviceType == QM_VOLUME ? 1 : a->FirstCount * QM_SecondElementCount(a->DeviceType, a->SecondCount);
        const uint64_t zero = uint64_t{drives} * kZeroFill;
        return zero < a->Capacity ? zero : a->Capacity;
    }
    const uint32_t wa = RowWidth(a);
    const uint32_t wb = RowWidth(b);
    if (wa == 0 || wb == 0) return 0;
    uint32_t w = wa;
    uint32_t region = 16 * wa;
    if (wa != wb) {
        uint32_t ra = wa, rb = wb;
        while (ra % 4 == 0 && rb % 4 == 0) {
            ra /= 2;
            rb /= 2;
        }
        w = ra * wb;
        region = 16 * wb < w ? w : (16 * wb) / w * w;
    }
    if (region > kLargest) {
        if (a->DeviceType != QM_RAID50 && b->DeviceType != QM_RAID50) region = kLargest;
        region = region < w ? w : region / w * w;
    }
    return region;
}
// ---- stand-ins used by the array-management handlers ----
// Stands in for starting a task (task engine): no task runs; the configuration the task start
// would commit is committed and the block resumes with its status.
__attribute__((weak)) void QM_SetupTransform(QM_CoreIoc* block) { QM_UpdateConfig(block); }
// Stands in for making a task's target record (task targets): none is made, the array keeps
// its task type.
__attribute__((weak)) uint32_t QM_CreateTransformDevice(QM_CoreLogicalDevice* /*array*/, uint32_t /*useGlobalSpares*/) { return 1; }
// ---- stand-ins used by the log replay and the task records ----
// Stand in for the task engine (array management); weak, so tests link recording stand-ins.
// A task start or restart is taken as done at once; a check allows any existing array.
namespace {
uint32_t TaskArrayStatus(QM_CoreIoc* block) {
    return QM_CoreLogicalDeviceArray[block->LogicalDevHandle.Internal & 0xFF] != nullptr ? QM_STS_SUCCESS
                                                                                          : QM_STS_DEVICE_NOT_FOUND;
}
}  // namespace
__attribute__((weak)) uint32_t QM_TransformCompleted(QM_CoreIoc* /*block*/) { return 0; }
// The task ends at once: its record is given back.
__attribute__((weak)) void QM_CompleteLogicalDeviceTask(QM_CoreIoc* block) {
    block->ReturnStatus = TaskArrayStatus(block);
    if (block->ReturnStatus == QM_STS_SUCCESS) QM_ClearTaskLog(block->LogicalDevHandle.Internal, 1);
}
// Ending an array's task: the block continues at once.
__attribute__((weak)) void QM_DeleteLogicalDeviceTask(QM_CoreIoc* block) { QM_ScheduleCallback(block); }
