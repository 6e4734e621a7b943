// The write-back cache of the RAID I/O engine.
//
// Array data is kept in host memory in lines of 64 KB (128 sectors), each made of four 16 KB
// data buffers and described by a cache tag.  A tag is found by array and line through a
// 1024-bucket hash; unlocked tags sit on one of three LRU lists (dirty, clean, ghost).  Every
// access to a line takes the tag's range lock first.  Dirty lines are written back by the
// retire scheduler, by the delayed write-back timer, by region flushes and when buffers must
// be reclaimed.  The persistent part of every tag (the mini tag) is mirrored into the data
// region, so that a data region that survives a power loss gives its dirty lines back at the
// next start.
#ifndef QM_CACHE_H
#define QM_CACHE_H

#include <cstddef>
#include <cstdint>

#include "qm_init.h"
#include "qm_types.h"

struct QM_CoreLogicalDevice;
struct QM_IoLog;

// ---- geometry ------------------------------------------------------------------------------
constexpr uint32_t QM_CACHE_LINE_SECTORS = 128;
constexpr uint32_t QM_CACHE_BUFFERS_PER_LINE = 4;
constexpr uint32_t QM_CACHE_HASH_BUCKETS = 1024;
constexpr uint32_t QM_IMAGE_COOKIE = 0x09012000;
constexpr uint32_t QM_CACHE_TAG_CONSUMER_BYTES = 116;  // per planned buffer: two stack words + a tag
constexpr uint32_t QM_FLUSH_RESERVED_IOCS = 32;
constexpr uint32_t QM_MERGE_LISTS = 8;

// CacheStrategy bits of a control block.
constexpr uint32_t QM_CACHE_STRATEGY_BUFFERED = 0x1;
constexpr uint32_t QM_CACHE_STRATEGY_BYPASS = 0x2;
constexpr uint32_t QM_CACHE_STRATEGY_EXTERNAL = 0x200;
// CoreFlags that always send a request around the cache (internal I/O).
constexpr uint32_t QM_CACHE_BYPASS_CORE_FLAGS = 0x58A00;

// WriteStepFlags of a write-back set's leader.
constexpr uint32_t QM_FLUSH_POOL_SET = 0x1;
constexpr uint32_t QM_FLUSH_RESERVED_SET = 0x2;
constexpr uint32_t QM_FLUSH_NO_READ = 0x4;
// The read for merge could not be used: only the dirty runs are written, from the tag's buffers.
constexpr uint32_t QM_FLUSH_DIRTY_RUNS = 0x8;

// "Array %1!d! offline, delayed write data lost.": a dirty line was dropped unwritten.
constexpr uint16_t QM_MSG_DELAYED_WRITE_LOST = 1048;

// Track kinds (QM_Ioc.TrackType); the debug dump prints any kind above the last as "NOT VALID".
enum QM_TrackId : uint32_t {
    QM_TRACK_UNKNOWN = 0,
    QM_TRACK_EXTERNAL = 1,
    QM_TRACK_PARENT = 2,
    QM_TRACK_CHILD = 3,
    QM_TRACK_NOT_VALID = 4,
};

#pragma pack(push, 4)

// The persistent part of a tag, mirrored slot by slot into the data region.  Handle.Padding
// holds a 32-bit fold of the owning array's DeviceID, so that a line can be matched to its
// array again after the array changed handle or the core restarted.
struct QM_MiniTag {
    QM_Handle Handle;  // Internal bit 0x8000: a parity line
    uint64_t Sector;   // first logical sector of the line, a multiple of 128
    uint32_t DirtyMask[QM_CACHE_BUFFERS_PER_LINE];
    uint32_t pBuffer[QM_CACHE_BUFFERS_PER_LINE];  // 16 KB buffer addresses, 0 = none
};
static_assert(sizeof(QM_MiniTag) == 48);
static_assert(offsetof(QM_MiniTag, Sector) == 8);
static_assert(offsetof(QM_MiniTag, DirtyMask) == 16);
static_assert(offsetof(QM_MiniTag, pBuffer) == 32);

struct QM_CacheTag {
    uint16_t ReadAheadMark;  // bit 0: made for or locked by a stream read-ahead
    uint16_t Failed;         // 1: the dirty data can no longer be written back
    uint32_t BufferCount;    // buffers with valid data, counted when put on the dirty or clean list
    ptr32<QM_Lru> pLru;
    ptr32<QM_CacheTag> pLruUp;    // toward the list head
    ptr32<QM_CacheTag> pLruDown;  // toward the list tail
    ptr32<QM_CacheTag> pHashPrev;
    ptr32<QM_CacheTag> pHashNext;
    ptr32<QM_CoreIoc> pActiveHead;  // lock holders, through pCacheNext / pCachePrev
    ptr32<QM_CoreIoc> pActiveTail;
    ptr32<QM_CoreIoc> pWaitHead;  // lock waiters, through pCacheNext
    ptr32<QM_CoreIoc> pWaitTail;
    uint32_t ValidMask[QM_CACHE_BUFFERS_PER_LINE];  // bit i of word b: sector 32b + i
    QM_MiniTag MiniTag;
};
static_assert(sizeof(QM_CacheTag) == 108);
static_assert(offsetof(QM_CacheTag, pLru) == 8);
static_assert(offsetof(QM_CacheTag, pActiveHead) == 28);
static_assert(offsetof(QM_CacheTag, ValidMask) == 44);
static_assert(offsetof(QM_CacheTag, MiniTag) == 60);

// Head of the data region; little-endian.
struct QM_CacheImageHeader {
    uint32_t Cookie;  // QM_IMAGE_COOKIE when the image is valid
    uint32_t Reserved1;
    uint32_t Reserved2;
    uint64_t BaseAddress;  // address of the data region when written (high word 0)
    uint32_t SizeInBytes;  // size of the data region when written
    uint32_t Reserved3;
};
static_assert(sizeof(QM_CacheImageHeader) == 28);
static_assert(offsetof(QM_CacheImageHeader, BaseAddress) == 12);
static_assert(offsetof(QM_CacheImageHeader, SizeInBytes) == 20);

#pragma pack(pop)

// ---- tags, hash and lists ------------------------------------------------------------------
extern QM_CacheTag* QM_CacheHashTable[QM_CACHE_HASH_BUCKETS];
extern ptr32<QM_CacheTag>* QM_ppFreeCacheTagStack;
extern uint32_t QM_FreeCacheTagCount;
extern QM_CoreIoc* QM_pTagWaitingQueueHead;  // through pCacheNext
extern QM_CoreIoc* QM_pTagWaitingQueueTail;
extern QM_Lru QM_GhostLru;
extern uint32_t QM_LruEntriesLimit;
extern uint32_t QM_ReadCacheStatArray[128];
extern uint32_t QM_WriteCacheStatArray[128];
extern uint32_t QM_ReadCacheStatOffset;
extern uint32_t QM_WriteCacheStatOffset;
extern uint32_t QM_ReadCacheStatHitRate;
extern uint32_t QM_WriteCacheStatHitRate;
// (QM_CleanLru and QM_DirtyLru are declared with the waits in qm_ioc.h.)

// Bucket of a line: line number modulo 1024, whatever the array.
inline uint32_t QM_CacheBucket(uint64_t sector) { return (static_cast<uint32_t>(sector) >> 7) & 0x3FF; }
inline uint64_t QM_CacheLineStart(uint64_t sector) { return sector & ~uint64_t{QM_CACHE_LINE_SECTORS - 1}; }
// The first 32 bits of a handle (Internal and RoutingPath): what the lookups compare.
inline uint32_t QM_CacheHandleKey(const QM_Handle& h) { return h.Internal | (uint32_t{h.RoutingPath} << 16); }
// The array slot of a line's handle (parity bit dropped).
inline uint32_t QM_CacheHandleSlot(const QM_Handle& h) { return h.Internal & 0xFF; }

QM_CacheTag* QM_GetCacheTag(QM_CoreIoc* requester);
void QM_FreeTag(QM_CacheTag* tag);
void QM_InsertCacheHash(QM_CacheTag* tag);
void QM_RemoveHashEntry(QM_CacheTag* tag);
void QM_InsertDirtyLruHead(QM_CacheTag* tag);
void QM_InsertCleanLruHead(QM_CacheTag* tag);
void QM_InsertGhostLruHead(QM_CacheTag* tag);
void QM_InsertDirtyGhostLruHead(QM_CacheTag* tag);
QM_CacheTag* QM_RemoveLruTail(QM_Lru* list);
void QM_RemoveLru(QM_CacheTag* tag);
void QM_RemoveDirtyLruEntry(QM_CacheTag* tag);
QM_CacheTag* QM_GetNextDirtyLruEntry();
// Links `tag` in front of (toward the head of) `at` on the dirty list.
void QM_InsertAfter(QM_CacheTag* tag, QM_CacheTag* at);
void QM_RecoredGhostCacheStatsRead(uint32_t hit);
void QM_RecoredGhostCacheStatsWrite(uint32_t hit);
uint32_t QM_IsBufferDirty(uint32_t buffer);
uint32_t QM_IsBufferClean(uint32_t buffer);
void DumpDirtyLru(const char* label);

// ---- set-up and the persistent image ---------------------------------------------------------
extern uint32_t QM_BLOCK_VALID_MASK;
extern uint32_t QM_MaxFreeDataBufferCount;
extern uint32_t QM_CacheLost;
extern QM_CacheTag* QM_CacheTagStart;
extern uint32_t QM_MiniTagStart;
extern uint32_t QM_CacheAddrStart;
extern uint32_t QM_CacheAddrEnd;
extern uint32_t QM_CacheBufferStart;  // address of buffer 0
extern uint32_t QM_ActiveBuffersLimitLower;
extern QM_CoreIoc* pBusScanIoc;  // the core's block for bus scans, taken at set-up

void QM_SyncNvTag(QM_CacheTag* tag);
uint32_t QM_ValidTag(QM_CacheTag* tag);
uint32_t QM_IsMiniTagDirty(QM_CacheTag* tag);
// The 32-bit fold of an array's DeviceID that a line keeps in its handle's Padding.
uint32_t QM_ArrayIdFold(const QM_CoreLogicalDevice* array);
// The array a line belongs to: the one at its handle when that array carries the line's fold;
// else the array that does (the line's handle and mini tag follow it); null when none does.
QM_CoreLogicalDevice* QM_CacheLineArray(QM_CacheTag* tag);

// ---- range locks ---------------------------------------------------------------------------
void QM_GetCacheLock(QM_CoreIoc* block);
void QM_FreeCacheLock(QM_CoreIoc* block);
// The last-holder protocol of the finishing paths: when the block is the tag's only holder and
// nobody waits, the lock is cleared and the tag returned for the caller to file; otherwise the
// block's hold is released (QM_FreeCacheLock) and null returned.
QM_CacheTag* QM_ReleaseCacheLockLast(QM_CoreIoc* block);

// ---- masks and look-ups ------------------------------------------------------------------------
void QM_SetCleanValidBitsRead(QM_CoreIoc* block);
void QM_SetCleanValidBitsReadSkipCheck(QM_CoreIoc* block);
void QM_SetCleanValidBitsExact(QM_CoreIoc* block);
void QM_SetCleanValidBitsExactSkipCheck(QM_CoreIoc* block);
void QM_SetDirtyValidBitsExact(QM_CoreIoc* block);
void QM_ClearDirtyValidBitsExact(QM_CoreIoc* block);
void QM_ClearDirty(QM_CacheTag* tag);
void QM_ClearValid(QM_CacheTag* tag);
uint32_t QM_IsTagDirty(const QM_CacheTag* tag);
uint32_t QM_CheckReadHit(QM_CoreIoc* block);
// 1 when every sector from sector mod 128 up to (sector + count) mod 128 (128 when 0) is
// valid (dirty); that end is stored in *end when given.
uint32_t QM_IsTagCovered(const QM_CacheTag* tag, uint64_t sector, uint32_t count, uint32_t* end = nullptr);
uint32_t QM_IsTagCoveredDirty(const QM_CacheTag* tag, uint64_t sector, uint32_t count, uint32_t* end = nullptr);
QM_CacheTag* QM_IsTagValid(QM_CoreIoc* block);
QM_CoreIoc* QM_GetBlockedTag(QM_CoreIoc* block);
QM_CacheTag* QM_LookupDirtyLogicalBlock(uint64_t sector, uint16_t handle);
// The line's tag, wherever it is filed (no list changes).
QM_CacheTag* QM_LookupLogicalBlock(uint64_t sector, uint16_t handle);
QM_CacheTag* QM_LookupParityBlock(uint64_t sector, uint16_t handle);
void QM_SwitchLogicalNumber(QM_Handle oldHandle, QM_Handle newHandle);
// The name of a continuation for the debug dumps; "unknown" for one not listed.
const char* QM_GetTranslation(QM_IocCallback continuation);
void QM_CheckBuffers();
void QM_CheckIocs();

// ---- strategy and retire scheduler -----------------------------------------------------------
extern uint32_t QM_ActiveFlushes;
extern uint32_t QM_ActiveRaid5Flushes;
extern uint32_t QM_FlushResourceQueueEntries;
extern uint32_t QM_StripeWriteCounter;
extern uint64_t QM_LastLogicalBlockRetired;
extern uint16_t QM_LastLogicalDev;
extern uint32_t QM_IoWriteActivity;
extern uint32_t QM_ForcedExternalMode;

uint32_t QM_SetCacheStrategy(QM_CoreIoc* block);
void QM_NewRetireDirtyDataFinish(QM_Ioc* block);
// Drops a line whose write-back can never happen (an unlocked tag off every list): its data is
// lost, "Freeing failed tag ..." is printed and user message 1048 posted.
void QM_DropFailedTag(QM_CacheTag* tag);
// (QM_ShouldRetire and QM_RetireDirtyData are declared with the waits in qm_ioc.h.)

// ---- write-back flush --------------------------------------------------------------------------
extern ptr32<QM_CoreIoc> pNewFlushIocArray[QM_FLUSH_RESERVED_IOCS];
extern uint32_t QM_pFlushBufArray[QM_CACHE_BUFFERS_PER_LINE];
extern QM_CoreIoc* pNewFlushResourceQueueTail;
extern uint32_t QM_DelayedFlushActiveTimer;
extern uint32_t QM_DoFlush;

void QM_FlushListInit();
uint32_t QM_WriteIosGreaterThanOne(QM_CoreIoc* requester);
void QM_DoReadForMerge(QM_CoreIoc* leader);
void QM_DoMergeWrite(QM_Ioc* leader);
void QM_InsertFlushResourceQueueTail(QM_CoreIoc* requester);
void QM_FlushDirtyDataDelayed();
void QM_DoFlushData(QM_Ioc* block);
// (QM_FlushDirtyData, QM_RemoveFlushResourceQueueHead, QM_StartMerge and QM_FinishFlushWrite
// are declared in qm_ioc.h and qm_forceerror.h.)

// ---- merge and the track queue -----------------------------------------------------------------
extern QM_AddrList QM_MergeListSrc[QM_MERGE_LISTS];
extern QM_AddrList QM_MergeListDst[QM_MERGE_LISTS];
extern uint32_t QM_MergeListActive;
extern QM_CoreIoc* pMergeQueueHead;  // through pWaitNext
extern QM_CoreIoc* pMergeQueueTail;
extern QM_Ioc* QM_TrackQueueHead;
extern uint32_t QM_TrackQueueEntries;

void QM_MergeListInit();
void QM_FinishMergeList(QM_Ioc* block);
void QM_InsertMergeQueueTail(QM_CoreIoc* block);
QM_CoreIoc* QM_RemoveMergeQueueHead();
void QM_TrackInsert(QM_Ioc* block, uint32_t kind);
void QM_TrackRemove(QM_Ioc* block);
uint32_t QM_GetExternalTrackQueueActive(QM_Handle handle, uint64_t start, uint64_t count);

// ---- region flush, toss, host flush ------------------------------------------------------------
void QM_CacheFlushNextRegion(QM_CoreIoc* block);
void QM_CacheFlushLockDone(QM_Ioc* child);
void QM_CacheFlushIoDone(QM_Ioc* child);
void QM_CacheFlushNextRegionFinish(QM_Ioc* child);
void QM_TossDeviceTags(QM_CoreIoc* block);
void QM_TossLockDone(QM_Ioc* child);
void QM_GetLogicalDeviceFlushLock(QM_Ioc* block);
void QM_ReleaseLogicalDeviceFlushLock(QM_Ioc* block);
void QM_StartLogicalFlushCacheGetQueueLockDone(QM_Ioc* request);
void QM_StartLogicalFlushCacheGetIocDone(QM_Ioc* request);
void QM_StartLogicalFlushCacheWrittenBack(QM_Ioc* child);
void QM_StartLogicalFlushCacheDone(QM_Ioc* child);
// Writes back the line `line` of `handle` for `waiter`, which holds no line lock: a child block
// takes the line's lock and writes the line back if it is dirty.  The waiter then goes on at
// `next` with 1 when the line is clean or gone, 25 when it stayed dirty, and 46 when no block
// was free to start with.
void QM_WriteBackLineFor(QM_CoreIoc* waiter, QM_Handle handle, uint64_t line, QM_IocCallback next);
void QM_WriteBackLineLocked(QM_Ioc* child);
void QM_WriteBackLineDone(QM_Ioc* child);
// (QM_CacheFlushNextRegionStart, QM_TossNextRegionStart and QM_GetIoSize are declared in
// qm_ioc.h, QM_StartLogicalFlushCache in qm_performio.h.)

// ---- services of other parts used here ---------------------------------------------------------
// Parity-set write-back (RAID5 write-back).
void QM_FlushDirtyDataRAID5(QM_Ioc* requester);
// Stream table set-up (sequential streams).
void QM_InitStream();
// Bypass switches and the battery state (periodic engine timers).
extern uint32_t QM_DoReadBypass;
extern uint32_t QM_DoWriteBypass;
extern uint32_t QM_BatteryIsOk;
// 1 while a shut-down is in progress: new requests get no write cache.
extern uint32_t QM_ShutdownInProgress;
// I/O log (log memory): on only with non-volatile log memory.
extern uint32_t QM_DoLogIos;
QM_IoLog* QM_GetIoLog();
void QM_FreeIoLog(QM_IoLog* entry);
// Writes {array id, SectorStart, SectorCount} of the block into its entry pIoLog.
void QM_SetIoLog(QM_CoreIoc* block);
// Whole-array write-back of a host flush (array management): 1, or 29 without an array.
void QM_FlushCacheLogicalDevice(QM_CoreIoc* block);

#endif
