// Puts the core runtime's globals (pool, ready queue, waits, admission, locks, data-buffer
// stack) back to their load-time values, so unit tests can share one process.  Whole boots
// get fresh globals from a new process instead.
#ifndef ZD_TEST_CORE_RESET_H
#define ZD_TEST_CORE_RESET_H

#include <cstring>

#include "qm_cache.h"
#include "qm_genio.h"
#include "qm_identity.h"
#include "qm_init.h"
#include "qm_ioc.h"
#include "qm_performio.h"

namespace zd::test {

// Gives unit tests that share a process a known starting state by plain assignment to the core's
// globals. The work is split in three: this function covers the runtime, the second the array I/O
// path, and the third the cache, ending with a call to the second. The cache reset does not call
// this one, so a test that needs both calls both. The two overlap, and the later call wins:
// QM_ActiveBuffersLimitUpper ends at 1048576 after this function but at 0 after the cache reset.
// Nothing is freed; pointers to blocks, tags and buffers are simply dropped.
inline void ResetRuntimeGlobals() {
    pCallbackReadyQueueHead = pCallbackReadyQueueTail = nullptr;
    QM_CoreActive = 0;
    QM_ppFreeIocStack = nullptr;
    QM_FreeIocCount = QM_MaxFreeIocCount = QM_ReservedSizeofEachIoc = QM_BusIocActiveLimit = 0;
    QM_pCommitErrorIoc = nullptr;
    // Head and tail are cleared as a pair, so neither end still points at an IOC queued by an
    // earlier test.
    pIocWaitingQueueHead = pIocWaitingQueueTail = nullptr;
    pIocWaitingQueueHeadReserved = pIocWaitingQueueTailReserved = nullptr;
    QM_ReservedIocCount = QM_ReservedIocLimit = 0;
    QM_AccountedSizeOutstanding = QM_BuffersInProgress = 0;
    QM_BuffersInProgressLimit = 400;
    QM_HonestQueue = QM_IosThisUnit = 0;
    QM_IosPerUnitLimit = 50000;
    QM_InitConfigFlushDone = 1;
    QM_ppFreeDataBufferStack = nullptr;
    QM_FreeDataBufferCount = 0;
    pDataMemoryWaitingQueueHead = pDataMemoryWaitingQueueTail = nullptr;
    pCoreLockWaitingQueueHead = pCoreLockWaitingQueueTail = nullptr;
    pLockWaitingQueueHead = pLockWaitingQueueTail = nullptr;
    // Assigning a value-initialised object resets the whole structure, so fields added to it later
    // are covered without a change here.
    QM_Stats = QM_Stat{};
    QM_CleanLru = QM_Lru{};
    QM_DirtyLru = QM_Lru{};
    QM_ActiveBuffersLimitUpper = 1u << 20;
    QM_ActiveDataBufferLimit = 0;
    QM_AccountedSizeOutstandingLimit = 4096;
    QM_SplitIocStackPointer = 0;
    pNewFlushResourceQueueHead = nullptr;
    QM_NewFlushResourceActive = 0;
}

// The generic array I/O path's globals (mirror read choice, offline burst, switches).
inline void ResetGenericIoGlobals() {
    QM_LastMirrorReadDevice = QM_LastMirrorDriveAccessCount = QM_SameCounter = 0;
    // sizeof covers the whole table only while this is a true array; if it became a pointer, just
    // the pointer's own size would be cleared.
    std::memset(QM_LastAccessedSector, 0, sizeof(QM_LastAccessedSector));
    QM_HonestQueueCounter = 0;
    QM_DoTRM = 1;
    QM_CachedStartsAt = 0;
    QM_DoParityToss = 1;
    QM_DoHighPriority = 0;
    QM_TrueWriteBack = 1;
    QM_FirstOfflineSeen = 0;
    QM_SavedActiveBuffersLimitUpper = 0;
    QM_ReadRate = 0;
    // Read from the defaults table at call time, so a test that alters the table changes what this
    // reset restores.
    QM_R1SeekMethod = QM_TuneDefaults[QM_TUNE_R1SeekMethod];
}

// The write-back cache's globals (tags, lists, limits, flush and merge state, the switches it
// reads) back to their load-time values.
inline void ResetCacheGlobals() {
    std::memset(QM_CacheHashTable, 0, sizeof(QM_CacheHashTable));
    QM_ppFreeCacheTagStack = nullptr;
    QM_FreeCacheTagCount = 0;
    QM_pTagWaitingQueueHead = QM_pTagWaitingQueueTail = nullptr;
    // The chain runs right to left, and each list receives its own copy of the empty value.
    QM_DirtyLru = QM_CleanLru = QM_GhostLru = QM_Lru{};
    QM_LruEntriesLimit = 0;
    std::memset(QM_ReadCacheStatArray, 0, sizeof(QM_ReadCacheStatArray));
    std::memset(QM_WriteCacheStatArray, 0, sizeof(QM_WriteCacheStatArray));
    QM_ReadCacheStatOffset = QM_WriteCacheStatOffset = 0;
    QM_ReadCacheStatHitRate = QM_WriteCacheStatHitRate = 0;
    QM_BLOCK_VALID_MASK = 0;
    QM_CacheBufMemoryId = 0;
    QM_MaxFreeDataBufferCount = 0;
    QM_CacheLost = 1;
    QM_CacheTagStart = nullptr;
    QM_MiniTagStart = QM_CacheAddrStart = QM_CacheAddrEnd = QM_CacheBufferStart = 0;
    // Replaces the 1048576 that ResetRuntimeGlobals gives the upper limit, so a test needing that
    // value sets it after this call.
    QM_ActiveBuffersLimitUpper = QM_ActiveBuffersLimitLower = 0;
    pBusScanIoc = nullptr;
    QM_ActiveFlushes = QM_ActiveRaid5Flushes = QM_FlushResourceQueueEntries = QM_StripeWriteCounter = 0;
    QM_LastLogicalBlockRetired = 0;
    QM_LastLogicalDev = 0;
    QM_IoWriteActivity = 0;
    QM_ForcedExternalMode = 0;
    // The reference is essential: a by-value loop variable would clear copies and leave the
    // array's old pointers in place.
    for (auto& b : pNewFlushIocArray) b = nullptr;
    std::memset(QM_pFlushBufArray, 0, sizeof(QM_pFlushBufArray));
    pNewFlushResourceQueueHead = pNewFlushResourceQueueTail = nullptr;
    QM_NewFlushResourceActive = 0;
    QM_ActiveDataBufferLimit = 0;
    QM_DelayedFlushActiveTimer = 0;
    QM_DoFlush = 1;
    QM_MergeListActive = 0;
    pMergeQueueHead = pMergeQueueTail = nullptr;
    QM_TrackQueueHead = nullptr;
    QM_TrackQueueEntries = 0;
    QM_DoReadBypass = QM_DoWriteBypass = 0;
    QM_BatteryIsOk = 1;
    QM_ShutdownInProgress = 0;
    QM_DoLogIos = 0;
    QM_DoSorted = QM_TuneDefaults[QM_TUNE_DoSorted];
    QM_FlushBurstLimit = QM_TuneDefaults[QM_TUNE_FlushBurstLimit];
    QM_FlushResourceQueueEntriesLimit = QM_TuneDefaults[QM_TUNE_FlushResourceQueueEntriesLimit];
    QM_ActiveFlushesLimit = QM_TuneDefaults[QM_TUNE_ActiveFlushesLimit];
    QM_ActiveRaid5FlushesLimit = QM_TuneDefaults[QM_TUNE_ActiveRaid5FlushesLimit];
    QM_FlushDirtyDataDelay = QM_TuneDefaults[QM_TUNE_FlushDirtyDataDelay];
    QM_HW_OS_UsePio = 0;
    QM_InitConfigDone = 1;
    QM_InitConfigFlushDone = 1;
    // None of the globals set there are assigned above, so the position of this call does not
    // affect the result.
    ResetGenericIoGlobals();
}

}  // namespace zd::test

#endif
