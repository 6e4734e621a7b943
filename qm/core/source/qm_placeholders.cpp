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
#include "qm_configcommit.h"
#include "qm_configbuild.h"
#include "qm_kv.h"
#include "qm_kvsb1.h"
#include "qm_cache.h"
#include "qm_genio.h"

// Stands in for the bypass I/O step that follows admission.
void QM_BypassIoSplit(QM_Ioc* /*request*/) {}

// Stands in for the engine's statistics record.
QM_Stat QM_Stats;



// Stands in for the platform's millisecond tick (timer list).
__attribute__((weak)) uint32_t QM_CurrentTickCount;
// Stands in for the release of an array's write-intent bitmap (write-intent bitmaps).
void QM_FreeLogicalBitmap(QM_CoreLogicalDevice* device, uint32_t /*all*/) {
    if (device->pBitMap) QM_InternalFree(device->pBitMap);
    device->pBitMap = nullptr;
    device->BitmapSize = 0;
    device->BitMapSectorCoverRange = 0;
    device->Attribute &= ~QM_CORE_LOGICAL_ATTRIBUTE_USE_BITMAP;
}
// Stands in for the release of a task's working record and its buffers (task engine).
void QM_FreeTransformStruct(QM_CoreLogicalDevice* device) { device->pTransformStruct = nullptr; }
// Stands in for the management dispatcher's flag of a client having talked to the core.
uint32_t QM_ConfigChangeStarted;

// Stands in for the flag of a rescan building its own disk list (bus scan).
uint32_t QM_ConfigRescanOn;
// Stands in for the disk commands of array management: a flush of a known disk's write
// cache goes down to its lower bus as one management write (command 29, code 16388, the
// disk first in the device list) on the bus's configuration device; any other request
// sends nothing.  The block's callback runs with the write's status.
namespace {
constexpr uint32_t kLowerCommandBytes = 32 * 512;
void FlushWriteDone(QM_Ioc* c) {
    auto* child = static_cast<QM_CoreIoc*>(c);
    auto* block = static_cast<QM_CoreIoc*>(child->pParentIoc.get());
    block->ReturnStatus = child->ReturnStatus;
    QM_FreeMemory(child);
    QM_FreeIoc(child);
    block->pCallback = block->pSaveCallback;
    block->pCallback(block);
}
void FlushGotChild(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    QM_CoreIoc* child = block->pGetReturnedIoc;
    child->pParentIoc = block;
    const QM_CorePhysicalDevice* disk = QM_SearchCorePhysicalDevice(block->DevHandle);
    auto* command = static_cast<uint32_t*>(QM_InternalMalloc(kLowerCommandBytes));
    if (disk == nullptr || command == nullptr) {
        child->ReturnStatus = disk == nullptr ? QM_STS_SUCCESS : QM_STS_NO_MEMORY_AVAILABLE;
        QM_InternalFree(command);
        FlushWriteDone(child);
        return;
    }
    std::memset(command, 0, kLowerCommandBytes);
    const uint32_t route = block->DevHandle.RoutingPath & 7u;
    command[0] = 29;  // QM_CMD_MANAGE_PHYSICAL_DEVICE
    command[1] = route != 0 ? QM_pInitStruct->LowerConfigChannel[route - 1] : 0;
    command[6] = 2;  // API version 2.1
    command[7] = 1;
    command[8] = 16388;  // QM_FLUSH_CACHE
    command[9] = 1;
    command[10] = static_cast<uint32_t>(disk->DeviceID.DeviceID);
    command[11] = static_cast<uint32_t>(disk->DeviceID.DeviceID >> 32);
    command[12] = QM_HandleWord(disk->DeviceID.DeviceHandle);
    QM_PointIocBuffer(child, command, kLowerCommandBytes, true);
    child->DevHandle = QM_Handle{};
    child->DevHandle.Internal = QM_CONFIG_DEVICE_HANDLE;
    child->DevHandle.RoutingPath = static_cast<uint16_t>(route);
    child->SectorStart = 0;
    child->SectorCount = kLowerCommandBytes / 512;
    child->Flags = QM_IOC_WRITE;
    child->pCallback = FlushWriteDone;
    QM_StartSimpleIO(child);
}
}  // namespace
void QM_SendCommandsPhysicalDevice(QM_CoreIoc* block) {
    if (!(block->Flags & QM_IOC_FLUSH_CACHE)) {
        block->ReturnStatus = QM_STS_SUCCESS;
        QM_ScheduleCallback(block);
        return;
    }
    block->pSaveCallback = block->pCallback;
    block->pCallback = FlushGotChild;
    QM_GetIocBlocking(block, &block->pGetReturnedIoc, 1);
}
// Stands in for the feature reset of array management: completes at once.
void QM_ResetFeaturesPhysicalDevice(QM_CoreIoc* block) {
    block->ReturnStatus = QM_STS_SUCCESS;
    QM_ScheduleCallback(block);
}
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
// Stands in for the core's coarse clock (periodic engine timers).
uint32_t QM_Ticks;
// Stands in for the generic path's count of reads in flight (generic array I/O).
uint32_t QM_ReadIoActive;
// Stands in for the generic path's count of writes in flight (generic array I/O).
uint32_t QM_WriteIoActive;
// Stands in for the flag of writes seen since the last bitmap check (periodic engine timers).
uint32_t QM_WritesWereActive;
// Stands in for the data-rate block (periodic engine timers).
QM_CoreIoc* pDataRateIoc;
// Stands in for the throttle block (periodic engine timers).
QM_CoreIoc* pThrottleIoc;
// Stands in for the touched-map block (periodic engine timers).
QM_CoreIoc* pTouchedMapIoc;
// Stands in for the data-rate pass (periodic engine timers).
void QM_DoDataRates(QM_Ioc* /*block*/) {}
// Stands in for the throttle pass (periodic engine timers).
void QM_DoThrottle(QM_Ioc* /*block*/) {}
// Stands in for the start of the touched-map loop (periodic engine timers).
void QM_ClearTouchedMapsStart(QM_Ioc* /*block*/) {}
// Stands in for the management command dispatcher: completes the request unserved.
void QM_CoreConfigIo(QM_Ioc* request) { QM_ScheduleCallback(request); }
// Stands in for the rescan state machine: resumes the block at once.
void QM_ConfigRescan(QM_CoreIoc* block) { QM_ScheduleCallback(block); }
// Stands in for the shut-down state machine: resumes the block at once.
void QM_ConfigShutdown(QM_CoreIoc* block) { QM_ScheduleCallback(block); }
// Stands in for bypass I/O to a disk: completes the request at once.
void QM_StartBypassIo(QM_Ioc* request) { QM_ScheduleCallback(request); }
// Stands in for bypass configuration I/O to a lower route: completes the request at once.
void QM_StartBypassConfigIo(QM_Ioc* request) { QM_ScheduleCallback(request); }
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
// Stands in for the completion step hosting the QM_ReadRebuildDoneRead fault point.
void QM_ReadRebuildDoneRead(QM_Ioc* /*block*/) {}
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
// Stands in for the completion step hosting the QM_ReadRebuildDoneXor fault point.
void QM_ReadRebuildDoneXor(QM_Ioc* /*block*/) {}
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
// Stands in for the start-up configuration: the bring-up ends at once, then host I/O queued
// meanwhile is replayed.
void QM_ConfigInit(QM_CoreIoc* block) {
    QM_ScheduleCallback(block);
    QM_InitFinished = 1;
    QM_FlushInitQueue();
}
// Stands in for the management command channels' set-up.
void QM_CommandInit() {}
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
// Stands in for the transform and copy handler (array management): nothing is transformed;
// the block resumes with status 30.
void QM_TransformDevice(QM_CoreIoc* block) {
    block->ReturnStatus = QM_STS_NOT_IMPLEMENTED;
    QM_ScheduleCallback(block);
}
// Stands in for the create handler (array management): nothing is created; the block resumes
// with status 30.
void QM_CreateDevice(QM_CoreIoc* block) {
    block->ReturnStatus = QM_STS_NOT_IMPLEMENTED;
    QM_ScheduleCallback(block);
}

// ---- stand-ins used by the write-back cache ----
// Stands in for the parity-set write-back (RAID5 write-back): the line stays dirty, nothing
// is written, the requester ends with 25.
void QM_FlushDirtyDataRAID5(QM_Ioc* requester) {
    requester->ReturnStatus = QM_STS_IO_ERROR;
    QM_ScheduleCallback(requester);
}
// Stands in for the stream table's set-up (sequential streams).
void QM_InitStream() {}
// Stand in for the data-rate pass's bypass switches (periodic engine timers): off.
uint32_t QM_DoReadBypass;
uint32_t QM_DoWriteBypass;
// Stands in for the data-rate pass's battery state (periodic engine timers): the battery is
// taken to be good until it is polled.
uint32_t QM_BatteryIsOk = 1;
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
// Stands in for the serializer (serializer and accounting): every request may generate its
// children at once.
uint32_t QM_InsertSerializerList(QM_Ioc* /*request*/) { return 1; }
void QM_StartNextSerialized() {}
// Stands in for the accounted-size list (serializer and accounting): a block's sectors are
// released when it finishes, whatever the order.
void QM_InsertAccountedList(QM_CoreIoc* block) { block->AccountedSize = block->SectorCount; }
void QM_RemoveAccountedList(QM_CoreIoc* block) {
    QM_AccountedSizeOutstanding =
        QM_AccountedSizeOutstanding > block->AccountedSize ? QM_AccountedSizeOutstanding - block->AccountedSize : 0;
    block->AccountedSize = 0;
}
// Stands in for the read rate of the data-rate pass (periodic engine timers): none measured.
uint32_t QM_ReadRate;
// Stands in for the stream detector (sequential streams): no stream is followed.
QM_Stream* QM_DoStreamCheck(QM_CoreIoc* /*request*/) { return nullptr; }
void QM_DoStreamActivate(QM_CoreIoc* /*request*/) {}
// Stands in for the write-intent bitmap test (write-intent bitmaps): an array without a
// bitmap has nothing to mark.
uint32_t QM_IsMemLogicalBitmapSet(QM_CoreIoc* block) {
    const QM_CoreLogicalDevice* a = block->pLogicalDevice;
    return a == nullptr || !a->pBitMap ? 1 : 0;
}
// Stands in for the write-intent bitmap update (write-intent bitmaps): nothing is written; the
// block gets its range back and continues.
void QM_SetLogicalBitmap(QM_Ioc* block) {
    auto* b = static_cast<QM_CoreIoc*>(block);
    b->LogicalSector = b->SavedLogicalSector;
    b->SectorCount = b->SavedSectorCount;
    QM_ScheduleCallback(b);
}
// Stand in for the RAID5 chains' entries (RAID5 read-modify-write, partial-stripe write, stripe
// read): the child ends with 25.
void QM_StartUncachedRMWStripe(QM_CoreIoc* leader) { QM_GenericIoEndChild(leader, QM_STS_IO_ERROR); }
void QM_StartUncachedNonStripeWrite(QM_CoreIoc* leader) { QM_GenericIoEndChild(leader, QM_STS_IO_ERROR); }
void QM_StartStripeRead(QM_CoreIoc* leader) { QM_GenericIoEndChild(leader, QM_STS_IO_ERROR); }
// Stands in for the RAID5 data rebuild of a read (RAID5 degraded read): the child continues
// with 25.
void QM_StartReadRebuild(QM_CoreIoc* leader) {
    leader->ReturnStatus = QM_STS_IO_ERROR;
    QM_ScheduleCallback(leader);
}
// Stands in for ending an array's copy task (array management): the block continues at once.
void QM_DeleteLogicalDeviceTask(QM_CoreIoc* block) { QM_ScheduleCallback(block); }
