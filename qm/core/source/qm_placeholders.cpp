// Least bodies for functions and globals that later parts of the core provide.
// Each entry names what it stands in for; the part that implements it removes it.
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
#include "qm_kv.h"
#include "qm_kvsb1.h"

// Stands in for the generic array I/O step that follows admission.
void QM_GenericIoSplit(QM_Ioc* /*request*/) {}
// Stands in for the bypass I/O step that follows admission.
void QM_BypassIoSplit(QM_Ioc* /*request*/) {}
// Stands in for the region-flush walk step that follows admission.
void QM_CacheFlushNextRegionStart(QM_Ioc* /*block*/) {}
// Stands in for the region-toss walk step that follows admission.
void QM_TossNextRegionStart(QM_Ioc* /*block*/) {}
// Stands in for the region flush's count of 16 KB buffers a block spans.
uint32_t QM_GetIoSize(QM_Ioc* block) {
    return block->SectorCount == 0xFFFFFFFFu ? 1 : (block->SectorCount + 31) / 32;
}

// Stands in for the engine's statistics record.
QM_Stat QM_Stats;

// Stands in for the clean LRU list of the cache tags.
QM_Lru QM_CleanLru;
// Stands in for the dirty LRU list of the cache tags.
QM_Lru QM_DirtyLru;
// Stands in for the cache set-up's admission limit on active buffers.
uint32_t QM_ActiveBuffersLimitUpper;
// Stands in for the write-back flush's reserve of free plus clean buffers.
uint32_t QM_ActiveDataBufferLimit;
// Stands in for the cache set-up's memory id of the data buffers.
uint16_t QM_CacheBufMemoryId;
// Stands in for the cache's reclaim of the least recently used clean tag.
void QM_FreeCleanLruSpace() {}
// Stands in for the cache's return of one tag's buffers.
void QM_FreeTagBuffers(QM_CacheTag* /*tag*/) {}
// Stands in for the cache's release of a write's tag and buffers.
void QM_FinishFreeWriteSpace(QM_CoreIoc* /*block*/) {}
// Stands in for the cache set-up: carves only the free data-buffer stack and the limits.
uint32_t QM_InitDataAndCacheMemory(QM_MemoryConsumer* dataBuffers, QM_MemoryConsumer* cacheTags) {
    constexpr uint32_t kTagBytes = 116, kMiniTagBytes = 48, kHeaderBytes = 32;
    if (cacheTags->Size / kTagBytes < 3) return 0;
    const uint32_t n = cacheTags->Size / kTagBytes - 2;
    QM_ppFreeDataBufferStack = static_cast<uint32_t*>(cacheTags->pAddress.get()) + n;
    QM_CacheBufMemoryId = dataBuffers->MemoryId;
    const uint32_t base = dataBuffers->pAddress.raw();
    const uint32_t first = (base + kHeaderBytes + n * kMiniTagBytes + QM_DATA_BUFFER_SIZE - 1) &
                           ~(QM_DATA_BUFFER_SIZE - 1);
    QM_FreeDataBufferCount = 0;
    for (uint32_t i = 0; i < n; i++) QM_ppFreeDataBufferStack[QM_FreeDataBufferCount++] = first + i * QM_DATA_BUFFER_SIZE;
    QM_ActiveBuffersLimitUpper = n >> 1;
    QM_BuffersInProgressLimit = (n >> 1) > 400 ? 400 : (n >> 1);
    return 0;
}

// Stands in for the retire scheduler's decision to write dirty data back.
uint32_t QM_ShouldRetire() { return 0; }
// Stands in for the retire scheduler's start of write-backs.
void QM_RetireDirtyData() {}
// Stands in for the write-back of one locked tag.
void QM_FlushDirtyData(QM_CoreIoc* /*requester*/) {}
// Stands in for the head of the flush resource queue.
QM_CoreIoc* pNewFlushResourceQueueHead;
// Stands in for the flag of the write-back's reserved set in use.
uint32_t QM_NewFlushResourceActive;
// Stands in for the removal of the flush resource queue's head.
QM_CoreIoc* QM_RemoveFlushResourceQueueHead() {
    QM_CoreIoc* head = pNewFlushResourceQueueHead;
    if (head != nullptr) pNewFlushResourceQueueHead = head->pWaitNext;
    return head;
}

// Stands in for the platform's millisecond tick (timer list).
__attribute__((weak)) uint32_t QM_CurrentTickCount;
// Stands in for the comparison of two arrays (building arrays from packets): the first
// difference in the order id, type, capacity, geometry, element ids, extents, handles.
uint32_t QM_CompareLogicalDevice(const QM_CoreLogicalDevice* a, const QM_CoreLogicalDevice* b) {
    if (a->ID.DeviceID != b->ID.DeviceID) return QM_LD_COMPARE_ID_DIFFERS;
    if (a->DeviceType != b->DeviceType) return QM_LD_COMPARE_TYPE_DIFFERS;
    if (a->Capacity != b->Capacity) return QM_LD_COMPARE_CAPACITY_DIFFERS;
    if (a->Devices != b->Devices || a->FirstCount != b->FirstCount || a->SecondCount != b->SecondCount)
        return QM_LD_COMPARE_GEOMETRY_DIFFERS;
    for (uint32_t s = 0; s < a->FirstCount; s++)
        for (uint32_t e = 0; e < a->SecondCount; e++)
            if (a->Element(s, e)->ID.DeviceID != b->Element(s, e)->ID.DeviceID) return QM_LD_COMPARE_ELEMENT_ID_DIFFERS;
    for (uint32_t s = 0; s < a->FirstCount; s++)
        for (uint32_t e = 0; e < a->SecondCount; e++) {
            const QM_CoreLogicalElement *x = a->Element(s, e), *y = b->Element(s, e);
            if (x->AllocatedSpace.SectorOffset != y->AllocatedSpace.SectorOffset ||
                x->AllocatedSpace.Size != y->AllocatedSpace.Size ||
                x->UserDataSpace.SectorOffset != y->UserDataSpace.SectorOffset || x->UserDataSpace.Size != y->UserDataSpace.Size)
                return QM_LD_COMPARE_ELEMENT_SPACE_DIFFERS;
        }
    for (uint32_t s = 0; s < a->FirstCount; s++)
        for (uint32_t e = 0; e < a->SecondCount; e++)
            if (!QM_SameHandle(a->Element(s, e)->ID.DeviceHandle, b->Element(s, e)->ID.DeviceHandle))
                return QM_LD_COMPARE_ELEMENT_HANDLE_DIFFERS;
    return QM_LD_COMPARE_IDENTICAL;
}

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

// Stands in for the last committed generation number (configuration update).
uint64_t QM_LastCommittedGenerationNumber;
// Stands in for the checksum of the last committed packet (configuration update).
uint64_t QM_LastCommittedChecksum;
// Stands in for the flag of a rescan building its own disk list (bus scan).
uint32_t QM_ConfigRescanOn;
// Stands in for the disk commands of array management: a flush completes at once.
void QM_SendCommandsPhysicalDevice(QM_CoreIoc* block) {
    block->ReturnStatus = QM_STS_SUCCESS;
    QM_ScheduleCallback(block);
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
// Stands in for the per-array host flush chain: completes the request at once.
void QM_StartLogicalFlushCache(QM_Ioc* request) { QM_ScheduleCallback(request); }
// Stands in for bypass I/O to a disk: completes the request at once.
void QM_StartBypassIo(QM_Ioc* request) { QM_ScheduleCallback(request); }
// Stands in for bypass configuration I/O to a lower route: completes the request at once.
void QM_StartBypassConfigIo(QM_Ioc* request) { QM_ScheduleCallback(request); }
// Stands in for the generic array I/O start: finishes the request through its row's exit.
void QM_StartGenericIo(QM_Ioc* request) { QM_CallExitDriver(request); }
// Stands in for the copy-source start (direct and mirror-copy I/O): as the generic start.
void QM_StartMirrorIo(QM_Ioc* request) { QM_CallExitDriver(request); }
// Stands in for the drive-error report (drive errors): marks the member failed.
void QM_SignalDriveError(QM_CoreIoc* block) {
    QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[block->LogicalDevHandle.Internal & 0xFF];
    if (a == nullptr || block->ReturnStatus == QM_STS_MEDIA_ERROR) return;
    for (uint32_t s = 0; s < a->FirstCount; s++)
        for (uint32_t e = 0; e < a->SecondCount; e++)
            if (QM_SameHandle(a->Element(s, e)->ID.DeviceHandle, block->DevHandle)) {
                a->Element(s, e)->Flags |= QM_CORE_LOG_ELEMENT_DEVICE_FAILED;
                return;
            }
}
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
// Stands in for the completion step hosting the QM_StartMerge fault point.
void QM_StartMerge(QM_Ioc* /*block*/) {}
// Stands in for the completion step hosting the QM_FinishFlushWrite fault point.
void QM_FinishFlushWrite(QM_Ioc* /*block*/) {}
// Stands in for the completion step hosting the QM_GenericIoFinishIoBufferedWrite fault point.
void QM_GenericIoFinishIoBufferedWrite(QM_Ioc* /*block*/) {}
// Stands in for the completion step hosting the QM_GenericIoFinishIoUnbuffered fault point.
void QM_GenericIoFinishIoUnbuffered(QM_Ioc* /*block*/) {}
// Stands in for the completion step hosting the QM_GenericIoTransferBufferedReadData fault point.
void QM_GenericIoTransferBufferedReadData(QM_Ioc* /*block*/) {}
// Stands in for the completion step hosting the QM_GenericIoMergeDirtyData fault point.
void QM_GenericIoMergeDirtyData(QM_Ioc* /*block*/) {}
// Stands in for the completion step hosting the QM_UncachedStripeWriteWritesDone fault point.
void QM_UncachedStripeWriteWritesDone(QM_Ioc* /*block*/) {}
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
// Stands in for the completion step hosting the QM_GenericIoAttemptBBRFinishRead fault point.
void QM_GenericIoAttemptBBRFinishRead(QM_Ioc* /*block*/) {}
// Stands in for the completion step hosting the QM_GenericIoAttemptBBRFinishWrite fault point.
void QM_GenericIoAttemptBBRFinishWrite(QM_Ioc* /*block*/) {}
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
// Stands in for the completion step hosting the QM_GenericIoFinishIoBufferedRead fault point.
void QM_GenericIoFinishIoBufferedRead(QM_Ioc* /*block*/) {}
// Stands in for the completion step hosting the QM_GenericIoWriteDataBuffered fault point.
void QM_GenericIoWriteDataBuffered(QM_Ioc* /*block*/) {}
// Stands in for the completion step hosting the QM_GenericIoFinishIoCachedWrite fault point.
void QM_GenericIoFinishIoCachedWrite(QM_Ioc* /*block*/) {}
// Stands in for the completion step hosting the QM_UncachedRMWStripeDoneMemoryMove fault point.
void QM_UncachedRMWStripeDoneMemoryMove(QM_Ioc* /*block*/) {}
// Stands in for the completion step hosting the QM_UncachedRMWStripeDoneXor fault point.
void QM_UncachedRMWStripeDoneXor(QM_Ioc* /*block*/) {}
// Stands in for the completion step hosting the QM_UncachedStripeWriteDoneMemoryTransfer fault point.
void QM_UncachedStripeWriteDoneMemoryTransfer(QM_Ioc* /*block*/) {}
// Stands in for the completion step hosting the QM_UncachedStripeWriteDoneXor fault point.
void QM_UncachedStripeWriteDoneXor(QM_Ioc* /*block*/) {}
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
// Stands in for the completion step hosting the QM_MergeDirtyTag fault point.
void QM_MergeDirtyTag(QM_Ioc* /*block*/) {}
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
// Stands in for the configuration memory's set-up.
uint32_t QM_InitConfigurationMemory(QM_MemoryConsumer* /*consumer*/) { return 0; }
// Stands in for the configuration memory's shut step.
uint32_t QM_ShutConfigurationMemory() { return 0; }
// Stands in for the log memory's I/O-log stack.
void* QM_IoLogStackPtr;
// Stands in for the log memory's task-log stack.
void* QM_TaskLogStackPtr;
// Stands in for the log memory's event-log stack.
void* QM_EventLogStackPtr;
// Stands in for the log memory's heap copy of its header.
void* QM_pLocalLogMemoryHeader;

// ---- cache state read by the track-queue dump ----
// Stands in for the track queue of tracked requests (dirty-tag merge and the track queue).
QM_Ioc* QM_TrackQueueHead;
// Stands in for the queue of blocks waiting for a cache tag (cache tags).
QM_CoreIoc* QM_pTagWaitingQueueHead;
// Stands in for the count of free cache tags (cache tags).
uint32_t QM_FreeCacheTagCount;
// Stands in for the ghost LRU list of the cache tags.
QM_Lru QM_GhostLru;
// Stands in for the count of RAID5 write-backs in flight (retire scheduler).
uint32_t QM_ActiveRaid5Flushes;
// Stands in for the continuation-name table (masks and lookups): no continuation is named.
const char* QM_GetTranslation(QM_IocCallback /*function*/) { return "unknown"; }
