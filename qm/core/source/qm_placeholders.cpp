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




// Stands in for the platform's millisecond tick (timer list).
__attribute__((weak)) uint32_t QM_CurrentTickCount;
// Stands in for the release of a task's working record and its buffers (task engine).
void QM_FreeTransformStruct(QM_CoreLogicalDevice* device) { device->pTransformStruct = nullptr; }

// Stands in for array management's count of elements with a handle and an id.
uint32_t QM_ValidElements(const QM_CoreLogicalDevice* device) {
    uint32_t n = 0;
    for (uint32_t s = 0; s < device->FirstCount; s++)
        for (uint32_t e = 0; e < device->SecondCount; e++) {
            const QM_CoreLogicalElement* el = device->Element(s, e);
            if (el->ID.DeviceID != 0 && QM_HandleWord(el->ID.DeviceHandle) != 0) n++;
        }
    return n;
}

// ---- stand-ins used by the I/O entry, the driver table, the mapping and the fault points ----
// Stands in for the task-log array look-up (array management): the slot's array.
QM_CoreLogicalDevice* QM_FindTasklogLogicalDevice(uint32_t logicalHandle) {
    return QM_CoreLogicalDeviceArray[logicalHandle & 0xFF];
}
// Stands in for the copy-source look-up (array management).
uint16_t QM_FindCopySrcIndex(QM_CoreLogicalDevice* device) {
    return device == nullptr || device->CopyFromID == 0 ? 0 : QM_FindLogicalHandle(device->CopyFromID).Internal;
}
// Stands in for the copy-target look-up (array management).
uint16_t QM_FindCopyDstIndex(QM_CoreLogicalDevice* device) {
    return device == nullptr || device->CopyToID == 0 ? 0 : QM_FindLogicalHandle(device->CopyToID).Internal;
}
// Stands in for the set-up of a copy link (array management).
uint32_t QM_CreateCopyRaidArray(QM_CoreCopyLogicalDevice* /*request*/) { return 1; }
// Stands in for the completion step hosting the QM_UncachedNonStripeWriteDoneWrites fault point.
void QM_UncachedNonStripeWriteDoneWrites(QM_Ioc* /*block*/) {}
// Stands in for the completion step hosting the QM_UncachedNonStripeWriteDataRebuildDoneReadData fault point.
void QM_UncachedNonStripeWriteDataRebuildDoneReadData(QM_Ioc* /*block*/) {}
// Stands in for the completion step hosting the QM_UncachedNonStripeWriteDoneOldDataReads fault point.
void QM_UncachedNonStripeWriteDoneOldDataReads(QM_Ioc* /*block*/) {}
// Stands in for the completion step hosting the QM_CachedStripeWriteWritesDone fault point.
void QM_CachedStripeWriteWritesDone(QM_Ioc* /*block*/) {}
// Stands in for the completion step hosting the QM_FlushDirtyDataRAID5NonStripeWriteDoneReads fault point.
void QM_FlushDirtyDataRAID5NonStripeWriteDoneReads(QM_Ioc* /*block*/) {}
// Stands in for the completion step hosting the QM_FlushDirtyDataRAID5NonStripeWriteDataRebuildReadDone fault point.
void QM_FlushDirtyDataRAID5NonStripeWriteDataRebuildReadDone(QM_Ioc* /*block*/) {}
// Stands in for the completion step hosting the QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoneReads fault point.
void QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoneReads(QM_Ioc* /*block*/) {}
// Stands in for the completion step hosting the QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoneWrite fault point.
void QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoneWrite(QM_Ioc* /*block*/) {}
// Stands in for the completion step hosting the QM_UncachedRMWStripeDoneRead fault point.
void QM_UncachedRMWStripeDoneRead(QM_Ioc* /*block*/) {}
// Stands in for the completion step hosting the QM_UncachedRMWStripeDoneWrites fault point.
void QM_UncachedRMWStripeDoneWrites(QM_Ioc* /*block*/) {}
// Stands in for the completion step hosting the QM_UncachedRMWStripeDoneRebuildRead fault point.
void QM_UncachedRMWStripeDoneRebuildRead(QM_Ioc* /*block*/) {}
// Stands in for the completion step hosting the QM_StripeReadDoneRead fault point.
void QM_StripeReadDoneRead(QM_Ioc* /*block*/) {}
// Stands in for the completion step hosting the QM_StripeReadRebuildDoneRead fault point.
void QM_StripeReadRebuildDoneRead(QM_Ioc* /*block*/) {}
// Stands in for the completion step hosting the QM_UncachedRMWStripeDoneMemoryMove fault point.
void QM_UncachedRMWStripeDoneMemoryMove(QM_Ioc* /*block*/) {}
// Stands in for the completion step hosting the QM_UncachedRMWStripeDoneXor fault point.
void QM_UncachedRMWStripeDoneXor(QM_Ioc* /*block*/) {}
// Stands in for the completion step hosting the QM_UncachedNonStripeWriteDoneOldDataXor fault point.
void QM_UncachedNonStripeWriteDoneOldDataXor(QM_Ioc* /*block*/) {}
// Stands in for the completion step hosting the QM_UncachedNonStripeWriteDoneNewDataTransfer fault point.
void QM_UncachedNonStripeWriteDoneNewDataTransfer(QM_Ioc* /*block*/) {}
// Stands in for the completion step hosting the QM_UncachedNonStripeWriteDoneGenXorData fault point.
void QM_UncachedNonStripeWriteDoneGenXorData(QM_Ioc* /*block*/) {}
// Stands in for the completion step hosting the QM_UncachedNonStripeWriteDataRebuildDoneParityMove fault point.
void QM_UncachedNonStripeWriteDataRebuildDoneParityMove(QM_Ioc* /*block*/) {}
// Stands in for the completion step hosting the QM_UncachedNonStripeWriteDataRebuildDoneXors fault point.
void QM_UncachedNonStripeWriteDataRebuildDoneXors(QM_Ioc* /*block*/) {}
// Stands in for the completion step hosting the QM_StripeReadDoneMemoryMove fault point.
void QM_StripeReadDoneMemoryMove(QM_Ioc* /*block*/) {}
// Stands in for the completion step hosting the QM_StripeReadRebuildDoneXor fault point.
void QM_StripeReadRebuildDoneXor(QM_Ioc* /*block*/) {}
// Stands in for the completion step hosting the QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoXors fault point.
void QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoXors(QM_Ioc* /*block*/) {}
// Stands in for the completion step hosting the QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoFinalXors fault point.
void QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoFinalXors(QM_Ioc* /*block*/) {}
// Stands in for the completion step hosting the QM_FlushDirtyDataRAID5NonStripeWriteDoneXor fault point.
void QM_FlushDirtyDataRAID5NonStripeWriteDoneXor(QM_Ioc* /*block*/) {}
// Stands in for the completion step hosting the QM_CachedStripeWriteDoneXor fault point.
void QM_CachedStripeWriteDoneXor(QM_Ioc* /*block*/) {}

// Stands in for the configuration read's flag of taking only the disk records of a packet.
uint32_t QM_ConfigPhysicalDeviceFromRingOnly;

// ---- stand-ins used by core start-up ----
// Stands in for the log memory's set-up.
uint32_t QM_InitLoggingMemory(QM_MemoryConsumer* /*consumer*/) { return 0; }
// Stands in for the log memory's shut step.
uint32_t QM_ShutLoggingMemory() { return 0; }
// Stands in for the log memory's I/O-log stack.
void* QM_IoLogStackPtr;
// Stands in for the log memory's task-log stack.
void* QM_TaskLogStackPtr;
// Stands in for the log memory's event-log stack.
void* QM_EventLogStackPtr;
// Stands in for the log memory's heap copy of its header.
void* QM_pLocalLogMemoryHeader;

// ---- stand-ins used by the configuration commit and read ----
// Stands in for the start-up load of the write-intent bitmaps: the caller resumes, status kept.
void QM_ConfigBitmap(QM_CoreIoc* block) { QM_ScheduleCallback(block); }
// Stands in for installing a task's drivers (task targets and drivers): the map functions
// of the array and its target follow their layouts.
void QM_SetupTransformDriver(QM_CoreLogicalDevice* device) {
    QM_ConfigUpdateMapDriver(device);
    if (device->TransformLogicalDevice) QM_ConfigUpdateMapDriver(device->TransformLogicalDevice.get());
}
// Stands in for the automatic rebuild check of one array (spares and rebuild): no rebuild is
// started; the block resumes through the ready queue.
void QM_CheckRebuild(QM_CoreIoc* block) { QM_ScheduleCallback(block); }

// ---- stand-ins used by the management dispatcher and the configuration state machines ----
namespace {
// The least body of a management handler: nothing is done; the block resumes with status 30.
void NotImplemented(QM_CoreIoc* block) {
    block->ReturnStatus = QM_STS_NOT_IMPLEMENTED;
    QM_ScheduleCallback(block);
}
}  // namespace
// Stand in for the handlers of array management's manage, transform and copy commands: status 30.
void QM_ManageDevice(QM_CoreIoc* block) { NotImplemented(block); }
void QM_TransformDevice(QM_CoreIoc* block) { NotImplemented(block); }
// Stand in for array management's operations over all arrays (rebuild check, task stop, drain,
// cache flush, bitmap clear): the block resumes at once, its status kept.
void QM_CheckRebuildAll(QM_CoreIoc* block) { QM_ScheduleCallback(block); }
void QM_ShutdownTaskAllLogicalDevice(QM_CoreIoc* block) { QM_ScheduleCallback(block); }
void QM_DrainAllLogicalDevice(QM_CoreIoc* block) { QM_ScheduleCallback(block); }
void QM_FlushCacheAllLogicalDevice(QM_CoreIoc* block) { QM_ScheduleCallback(block); }
void QM_FastClearTouchedMaps(QM_CoreIoc* block) { QM_ScheduleCallback(block); }
// Stands in for the start-up log replay: nothing to replay; the block resumes at once.
void QM_FlushLogs(QM_CoreIoc* block) { QM_ScheduleCallback(block); }
// Stand in for dropping the unflushed entries of the log stacks (log memory): none are kept.
void QM_TossUnflushIoLogStack() {}
void QM_TossUnflushTaskLogStack() {}
void QM_TossUnflushEventLogStack() {}
// Stands in for the flag of lost I/O-log contents (log memory).
uint32_t QM_IoLogLost;
// Stand in for the variables the variable table and the statistics name whose parts are not
// built yet (log memory, tasks): their load-time values.
uint32_t QM_Microseconds;
uint32_t QM_TaskDelayConstant;
uint32_t QM_LogMemoryIsNV;

// ---- stand-ins used by the write-back cache ----
// Stands in for the parity-set write-back (RAID5 write-back): the line stays dirty, nothing
// is written, the requester ends with 25.
void QM_FlushDirtyDataRAID5(QM_Ioc* requester) {
    requester->ReturnStatus = QM_STS_IO_ERROR;
    QM_ScheduleCallback(requester);
}
// Stands in for the shut-down flag the cache strategy reads: no shut-down.
uint32_t QM_ShutdownInProgress;
// Stands in for the I/O log switch (log memory): off, so the I/O log is never taken.
uint32_t QM_DoLogIos;
// Stands in for taking an I/O-log entry (log memory): none.
QM_IoLog* QM_GetIoLog() { return nullptr; }
// Stands in for giving an I/O-log entry back (log memory): nothing.
void QM_FreeIoLog(QM_IoLog* /*entry*/) {}
// Stands in for writing a block's I/O-log record (log memory): nothing.
void QM_SetIoLog(QM_CoreIoc* /*block*/) {}
// Stands in for the whole-array flush of array management: a region flush of the whole
// array, 29 for an empty slot.
void QM_FlushCacheLogicalDevice(QM_CoreIoc* block) {
    if (QM_CoreLogicalDeviceArray[block->LogicalDevHandle.Internal & 0xFF] == nullptr) {
        block->ReturnStatus = QM_STS_DEVICE_NOT_FOUND;
        QM_ScheduleCallback(block);
        return;
    }
    block->SectorStart = 0;
    block->SectorCount = 0xFFFFFFFFu;
    QM_CacheFlushNextRegion(block);
}

// ---- stand-ins used by the generic array I/O path ----
// Stand in for the RAID5 chains' entries (RAID5 read-modify-write, partial-stripe write, stripe
// read): the child ends with 25.
void QM_StartUncachedRMWStripe(QM_CoreIoc* leader) { QM_GenericIoEndChild(leader, QM_STS_IO_ERROR); }
void QM_StartUncachedNonStripeWrite(QM_CoreIoc* leader) { QM_GenericIoEndChild(leader, QM_STS_IO_ERROR); }
void QM_StartStripeRead(QM_CoreIoc* leader) { QM_GenericIoEndChild(leader, QM_STS_IO_ERROR); }
// Stands in for ending an array's copy task (array management): the block continues at once.
void QM_DeleteLogicalDeviceTask(QM_CoreIoc* block) { QM_ScheduleCallback(block); }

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
// ---- stand-ins used by bypass I/O and the engine timers ----
// Stands in for array management's lower configuration write: the block's data go down its
// route as they are, through the core's simple I/O.
void QM_SetupConfigLower(QM_CoreIoc* block) { QM_StartSimpleIO(block); }
// Stands in for array management's bitmap clearing: nothing is cleared; the block resumes.
void QM_ClearTouchedMaps(QM_CoreIoc* block) { QM_ScheduleCallback(block); }
// Stands in for array management's task watchdog: nothing timed out.
uint32_t QM_CheckTaskTimeout() { return 0; }
// ---- stand-ins used by the array-management handlers ----
namespace {
// Continues an operation's caller through the ready queue with `status`.
void Resume(QM_CoreIoc* block, uint32_t status) {
    block->ReturnStatus = status;
    QM_ScheduleCallback(block);
}
// Frees a record that left the table, with its task target and bitmap.
void ReleaseArray(QM_CoreLogicalDevice* a) {
    if (a->TransformLogicalDevice) {
        QM_CoreLogicalDevice* t = a->TransformLogicalDevice.get();
        a->TransformLogicalDevice = nullptr;
        if (t->pBitMap && t->pBitMap != a->pBitMap) QM_FreeLogicalBitmap(t, 1);
        QM_FreeLogicalDevice(t, 1);
    }
    QM_FreeLogicalBitmap(a, 1);
    QM_FreeLogicalDevice(a, 1);
}
// Empties a slot: the row becomes the null pair and the held requests end through it.
void EmptySlot(uint32_t n) {
    QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[n];
    QM_Ioc* held = a->pDrainQueueHead.get();
    a->pDrainQueueHead = nullptr;
    a->pDrainQueueTail = nullptr;
    QM_CoreLogicalDeviceArray[n] = nullptr;
    ReleaseArray(a);
    QM_ConfigUpdateDriver(n);
    while (held != nullptr) {
        QM_Ioc* next = held->pBlockedDownLink.get();
        held->pBlockedDownLink = nullptr;
        QM_NullDriver(held);
        held = next;
    }
}
}  // namespace
// Stands in for starting a task (task engine): no task runs; the configuration the task start
// would commit is committed and the block resumes with its status.
void QM_SetupTransform(QM_CoreIoc* block) { QM_UpdateConfig(block); }
// Stand in for the task control operations (task control): no task runs.  A stop and a resume
// answer at once with the status kept, a pause with 3.
void QM_ShutdownLogicalDeviceTask(QM_CoreIoc* block, uint32_t /*keep*/) { QM_ScheduleCallback(block); }
void QM_PauseLogicalDeviceTask(QM_CoreIoc* block) { Resume(block, QM_STS_FAILURE); }
void QM_RestartTask(QM_CoreIoc* block) { QM_ScheduleCallback(block); }
// Stands in for the task owner look-up (task control): the slot's array.
QM_CoreLogicalDevice* QM_FindTaskLogicalDevice(uint32_t handle) { return QM_CoreLogicalDeviceArray[handle & 0xFF]; }
// Stands in for the shared-disk check of the offline command (task control).
uint32_t QM_CheckOfflineDeviceElement(QM_CoreOfflineLogicalDevice* request) {
    for (uint32_t k = 0; k < request->DeviceCount; k++) {
        const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[QM_FindLogicalHandle(request->DeviceList[k].DeviceID).Internal & 0xFF];
        if (a == nullptr || !QM_SameIdentity(a->ID, request->DeviceList[k])) continue;
        for (uint32_t s = 0; s < a->FirstCount; s++)
            for (uint32_t e = 0; e < a->SecondCount; e++) {
                const QM_CoreDeviceIdentifier& disk = a->Element(s, e)->ID;
                if (disk.DeviceID == 0 || disk.DeviceHandle.Internal == 0) continue;
                for (uint32_t i = 1; i < QM_MAX_LOGICAL_DEVICES; i++) {
                    const QM_CoreLogicalDevice* o = QM_CoreLogicalDeviceArray[i];
                    if (o == nullptr || o == a || QM_FindElement(o, disk) == nullptr) continue;
                    bool listed = false;
                    for (uint32_t m = 0; m < request->DeviceCount && !listed; m++)
                        listed = QM_SameIdentity(o->ID, request->DeviceList[m]);
                    if (!listed) return 1;
                }
            }
    }
    return 0;
}
// Stand in for the task-log records (log memory): none are kept.
void QM_ClearTaskLog(uint32_t /*handle*/, uint32_t /*release*/) {}
void QM_TaskLogClearUnflushEntry(uint32_t /*handle*/) {}
// Stands in for clearing an array's task-log sector (task-log sectors): nothing written.
void QM_ClearLogicalDeviceTransformLog(QM_CoreIoc* block) { QM_ScheduleCallback(block); }
// Stands in for zeroing the start of a new array (log replay): nothing written.
void QM_ClearOldData(QM_CoreIoc* block) { QM_ScheduleCallback(block); }
// Stands in for making a task's target record (task targets): none is made, the array keeps
// its task type.
uint32_t QM_CreateTransformDevice(QM_CoreLogicalDevice* /*array*/, uint32_t /*useGlobalSpares*/) { return 1; }
// Stands in for the drain of one array (drains): completes at once.
void QM_DrainLogicalDevice(QM_CoreIoc* block) { QM_ScheduleCallback(block); }
// Stands in for the disk settings update (disk settings): the stored bits of the listed disks
// change; no metadata is written.
void QM_UpdateDeviceFeature(QM_CoreIoc* block) {
    const auto* w = static_cast<const uint8_t*>(block->pCommandData.get());
    const auto* m = reinterpret_cast<const QM_CW_ManagePhysicalDevice*>(w + 32);
    for (uint32_t i = 0; i < m->PhysicalDeviceCount && i < 40; i++) {
        QM_Handle h{};
        QM_LoadHandle(h, m->DeviceList[i].DeviceHandle);
        QM_CorePhysicalDevice* d = QM_SearchCorePhysicalDevice(h);
        if (d == nullptr) continue;
        switch (m->ManageCommand) {
            case QM_ENABLE_WRITE_CACHE: d->Features |= QM_PDF_ENABLE_WRITE_CACHE; break;
            case QM_DISABLE_WRITE_CACHE: d->Features &= ~QM_PDF_ENABLE_WRITE_CACHE; break;
            case QM_ENABLE_READ_LOOK_AHEAD: d->Features |= QM_PDF_ENABLE_READ_LOOK_AHEAD; break;
            case QM_DISABLE_READ_LOOK_AHEAD: d->Features &= ~QM_PDF_ENABLE_READ_LOOK_AHEAD; break;
            case QM_SMART_ON: d->Features |= QM_PDF_ENABLE_SMART; break;
            case QM_SMART_OFF: d->Features &= ~QM_PDF_ENABLE_SMART; break;
            default: break;
        }
    }
    Resume(block, QM_STS_SUCCESS);
}
// Stand in for the array-changing operations (offline, swap, delete, split).
uint32_t QM_DeleteLogicalDevice(uint32_t n) {
    QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[n & 0xFF];
    if (a == nullptr) return 0;
    if (QM_pInitStruct != nullptr) QM_AddUserMessage(QM_pInitStruct->CoreState, 1014, a->ID.DeviceHandle.Internal);
    EmptySlot(n & 0xFF);
    return 1;
}
uint32_t QM_OfflineLogicalDevice(uint32_t n) {
    QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[n & 0xFF];
    if (a == nullptr) return 0;
    for (uint32_t s = 0; s < a->FirstCount; s++)
        for (uint32_t e = 0; e < a->SecondCount; e++) QM_RemovePhysicalDevice(a->Element(s, e)->ID);
    EmptySlot(n & 0xFF);
    return 1;
}
uint32_t QM_SwapLogicalDevices(uint32_t first, uint32_t second) {
    QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[first & 0xFF];
    QM_CoreLogicalDevice* b = QM_CoreLogicalDeviceArray[second & 0xFF];
    if (a == nullptr || b == nullptr) return 0;
    QM_CoreLogicalDeviceArray[first & 0xFF] = b;
    QM_CoreLogicalDeviceArray[second & 0xFF] = a;
    b->ID.DeviceHandle.Internal = static_cast<uint16_t>(first & 0xFF);
    a->ID.DeviceHandle.Internal = static_cast<uint16_t>(second & 0xFF);
    QM_ConfigUpdateDriver(first & 0xFF);
    QM_ConfigUpdateDriver(second & 0xFF);
    return 1;
}
uint32_t QM_SplitLogicalDevice(QM_CoreSplitLogicalDevice* /*request*/) { return 0; }
// Stand in for the member look-ups of spares and rebuild.
bool QM_DeviceAlreadyInRaidSet(const QM_CoreLogicalDevice* array, const QM_CoreDeviceIdentifier& disk) {
    if (disk.DeviceID == 0 || !array->pRaidSetTable) return false;
    for (uint32_t s = 0; s < array->FirstCount; s++)
        for (uint32_t e = 0; e < array->SecondCount; e++)
            if (array->Element(s, e)->ID.DeviceID == disk.DeviceID) return true;
    return false;
}
uint32_t QM_RemoveElementFromRaidSet(QM_CoreLogicalDevice* array, const QM_CoreDeviceIdentifier& disk) {
    if (disk.DeviceID == 0 || !array->pRaidSetTable) return 0;
    for (uint32_t s = 0; s < array->FirstCount; s++)
        for (uint32_t e = 0; e < array->SecondCount; e++) {
            QM_CoreLogicalElement* el = array->Element(s, e);
            if (el->ID.DeviceID != disk.DeviceID) continue;
            el->ID = QM_Empty_ID;
            el->AllocatedSpace = {0, 0};
            el->UserDataSpace = {0, 0};
            el->Flags |= QM_CORE_LOG_ELEMENT_DEVICE_OFFLINE;
            return 1;
        }
    return 0;
}
bool QM_HandleAlreadyInRaidSet(const QM_CoreLogicalDevice* array, const QM_CoreDeviceIdentifier& disk) {
    if (QM_HandleWord(disk.DeviceHandle) == 0 || !array->pRaidSetTable) return false;
    for (uint32_t s = 0; s < array->FirstCount; s++)
        for (uint32_t e = 0; e < array->SecondCount; e++)
            if (QM_SameHandle(array->Element(s, e)->ID.DeviceHandle, disk.DeviceHandle)) return true;
    return false;
}
bool QM_HandleAlreadyInSpareList(const QM_CoreLogicalDevice* array, const QM_CoreDeviceIdentifier& disk) {
    if (QM_HandleWord(disk.DeviceHandle) == 0 || !array->pSpareIdList) return false;
    for (uint32_t i = 0; i < array->SpareCount && i < array->SpareListSize; i++)
        if (QM_SameHandle(array->pSpareIdList[i].DeviceHandle, disk.DeviceHandle)) return true;
    return false;
}
