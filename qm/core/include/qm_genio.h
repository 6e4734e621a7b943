// The generic array I/O path: every array read and write is cut into children of at most one
// cache line (or one RAID5 stripe), each child takes its line's lock and is then served from
// the cache, through cache buffers or straight to the members; read errors are repaired from
// another mirror copy.  Beside it: direct I/O (mapped once, no cache) and the copy-source start
// that keeps a copy target in step.
#ifndef QM_GENIO_H
#define QM_GENIO_H

#include <cstdint>

#include "qm_types.h"

struct QM_CoreLogicalDevice;

// CoreFlags of internal requests: they take no stream, no I/O log and no write-intent bit.
constexpr uint32_t QM_GENIO_INTERNAL_CORE_FLAGS = 0x1D8A00;
// CoreFlags of internal requests whose bypass line is dropped rather than kept as a ghost.
constexpr uint32_t QM_GENIO_DROP_LINE_CORE_FLAGS = 0xD8A00;
// CacheStrategy bits.
constexpr uint32_t QM_CACHE_STRATEGY_HIT = 0x4;          // every wanted sector was valid
constexpr uint32_t QM_CACHE_STRATEGY_TAG_DIRTY = 0x8;    // the line held dirty data
constexpr uint32_t QM_CACHE_STRATEGY_WRITE_BACK = 0x40000000;
constexpr uint32_t QM_CACHE_STRATEGY_READ_CACHE = 0x80000000;
constexpr uint32_t QM_CACHE_STRATEGY_CACHED = 0xC0000001;  // the child's list holds cache buffers
// Write-intent regions of the generic write: 2^21 sectors (1 GiB).
constexpr uint64_t QM_TOUCHED_REGION_SECTORS = 0x200000;
// Slots of the nearest-head table.
constexpr uint32_t QM_LAST_ACCESSED_SLOTS = 64;
// Direct-I/O states of a caller and of its sub-request.
constexpr uint32_t QM_DIRECT_STATE_GRANTED = 2;
constexpr uint32_t QM_DIRECT_STATE_FINISHED = 6;
constexpr uint32_t QM_DIRECT_STATE_SEND = 21;

// ---- globals ------------------------------------------------------------------------------
extern uint32_t QM_LastMirrorReadDevice;
extern uint32_t QM_LastMirrorDriveAccessCount;
extern uint32_t QM_SameCounter;
extern uint64_t QM_LastAccessedSector[QM_LAST_ACCESSED_SLOTS];
extern uint32_t QM_HonestQueueCounter;
extern uint32_t QM_DoTRM;
extern uint32_t QM_CachedStartsAt;
extern uint32_t QM_DoParityToss;
extern uint32_t QM_DoHighPriority;
extern uint32_t QM_TrueWriteBack;
extern uint32_t QM_FirstOfflineSeen;
extern uint32_t QM_SavedActiveBuffersLimitUpper;

// A gauge and its high-water mark; a gauge that never goes below 0.
inline void QM_GaugeUp(uint32_t& value, uint32_t& max) {
    value += 1;
    if (value > max) max = value;
}
inline void QM_GaugeDown(uint32_t& value) {
    if (value > 0) value -= 1;
}

// ---- the generic path ---------------------------------------------------------------------
void QM_StartGenericIo(QM_Ioc* request);
void QM_GenericIoSplit(QM_Ioc* request);
void QM_GenericIoSetLogicalBitmapDone(QM_Ioc* parent);
void QM_GenericIoGenChild(QM_Ioc* parent);
void QM_GenericIoGetLockDoneRead(QM_Ioc* leader);
void QM_GenericIoGetLockDoneWrite(QM_Ioc* leader);
void QM_GenericIoParentDone(QM_Ioc* parent);
// Marks a block with its 128-sector unit in the host request and whether it is the last.
void QM_SetPartial(QM_CoreIoc* block);
// Maps a child to copy (or element) `copy` of its array; the map function's result.
uint32_t QM_GenericIoMapCopy(QM_CoreIoc* block, QM_CoreLogicalDevice* array, uint32_t copy);
// The copy the next read of a mirror child goes to (the first try).
uint32_t QM_ChooseMirrorCopy(QM_CoreIoc* parent, QM_CoreLogicalDevice* array, uint64_t sector, uint32_t size);

// ---- finish paths and bad-block recovery --------------------------------------------------
void QM_GenericIoBufferedReadGetBuffersDone(QM_Ioc* leader);
void QM_GenericIoMergeDirtyData(QM_Ioc* leader);
void QM_GenericIoTransferBufferedReadData(QM_Ioc* leader);
void QM_GenericIoFinishIoBufferedRead(QM_Ioc* leader);
void QM_GenericIoStartBufferedWrite(QM_Ioc* leader);
void QM_GenericIoFinishIoCachedWrite(QM_Ioc* leader);
void QM_GenericIoWriteDataBuffered(QM_Ioc* leader);
void QM_GenericIoFinishIoBufferedWrite(QM_Ioc* block);
void QM_GenericIoFinishIoUnbuffered(QM_Ioc* block);
void QM_GenericIoAttemptBBRFinishRead(QM_Ioc* block);
void QM_GenericIoAttemptBBRFinishWrite(QM_Ioc* block);
// Frees every block of a set, the leader last.
void QM_FreeIocList(QM_CoreIoc* leader);
// Ends a child that never took its line's lock (a path that cannot serve it): its status goes
// to the parent, which counts it; the set is freed.
void QM_GenericIoEndChild(QM_CoreIoc* leader, uint32_t status);
// The status of a read that nothing could recover.  A task's read (QM_CORE_IOC_TASK_CHILD)
// that failed on a medium error keeps 37, so that its driver can tell unreadable sectors from
// a lost disk; every other request gets 25.
uint32_t QM_UnrecoveredReadStatus(const QM_CoreIoc* block, bool media);

// ---- direct and mirror-copy I/O -----------------------------------------------------------
void QM_StartDirectIo(QM_Ioc* block);
void QM_StartDirectPhysicalIo(QM_Ioc* block);
void QM_StartMirrorIo(QM_Ioc* request);
void QM_StartMirrorIoGetFirstIocDone(QM_Ioc* request);
void QM_StartMirrorIoGetNextIocDone(QM_Ioc* request);
void QM_StartMirrorIoStartIODone(QM_Ioc* sub);
void QM_StartMirrorIoRemoveTaskDone(QM_Ioc* sub);

// ---- services of other parts used here -----------------------------------------------------
// Serializer and accounted-size list (serializer and accounting).
uint32_t QM_InsertSerializerList(QM_Ioc* request);
void QM_StartNextSerialized();
void QM_InsertAccountedList(QM_CoreIoc* block);
void QM_RemoveAccountedList(QM_CoreIoc* block);
// Read rate of the last second (periodic engine timers).
extern uint32_t QM_ReadRate;
// Streams (sequential streams and read-ahead).
QM_Stream* QM_DoStreamCheck(QM_CoreIoc* request);
void QM_DoStreamActivate(QM_CoreIoc* request);
// Write-intent bitmaps.
uint32_t QM_IsMemLogicalBitmapSet(QM_CoreIoc* block);
void QM_SetLogicalBitmap(QM_Ioc* block);
// RAID5 chains.
void QM_StartUncachedStripeWrite(QM_CoreIoc* leader);
void QM_StartUncachedRMWStripe(QM_CoreIoc* leader);
void QM_StartUncachedNonStripeWrite(QM_CoreIoc* leader);
void QM_StartStripeRead(QM_CoreIoc* leader);
void QM_StartReadRebuild(QM_CoreIoc* leader);
void QM_ParityTossStart(QM_CoreIoc* leader);
// Array management: ends the copy task of the block's LogicalDevHandle, then the block's
// pCallback.
void QM_DeleteLogicalDeviceTask(QM_CoreIoc* block);

#endif
