// The core's execution runtime: the control-block pool, the callback-ready queue,
// the fan-in of children, resource gets with their FIFO waits, host admission, the
// core lock, the configuration write lock and the shutdown chain.
//
// The core has no threads: nothing here waits in place.  A request that cannot be
// served joins a FIFO queue and returns; the grant schedules the block on the ready
// queue, and the outermost entry into the core runs the queue dry.
#ifndef QM_IOC_H
#define QM_IOC_H

#include <cstdint>

#include "qm_init.h"
#include "qm_types.h"

// ---- control-block pool ---------------------------------------------------------------
extern ptr32<QM_CoreIoc>* QM_ppFreeIocStack;  // free blocks, QM_FreeIocCount of them
extern uint32_t QM_FreeIocCount;
extern uint32_t QM_MaxFreeIocCount;
extern uint32_t QM_ReservedSizeofEachIoc;  // bytes per pool entry
extern uint32_t QM_ReservedIocCount;       // blocks held by admitted host requests
extern uint32_t QM_ReservedIocLimit;
extern uint32_t QM_BusIocActiveLimit;
extern QM_CoreIoc* QM_pCommitErrorIoc;     // kept for committing drive-error states

constexpr uint32_t QM_SPLIT_IOC_COUNT = 100;  // blocks handed to the split-child stack

// Carves the pool in the consumer's region; eachIoc = IocPrivateSize + 776.  Result 0.
uint32_t QM_InitIOCPoolMemory(QM_MemoryConsumer* consumer, uint32_t eachIoc);

// ---- callback-ready queue -------------------------------------------------------------
extern QM_Ioc* pCallbackReadyQueueHead;
extern QM_Ioc* pCallbackReadyQueueTail;
extern uint32_t QM_CoreActive;  // nesting of callbacks being run

void QM_ScheduleCallback(QM_Ioc* block);
// Runs the head's pCallback; the queue must not be empty.
void QM_ActivateCallback();
// Runs the queue dry when called from an outermost entry (QM_CoreActive = 0);
// a nested entry leaves the work to the outer one.
void QM_DrainCallbackQueue();
void QM_PrepareForExternalCall(QM_CoreIoc* block);
void QM_DoCallback(QM_Ioc* block);
// Fan-in: counts the child into its parent (first error wins) and continues the
// parent after its last child.
void QM_ChildCompletedIoCallback(QM_Ioc* child);

// ---- control-block gets and frees ------------------------------------------------------
extern QM_Ioc* pIocWaitingQueueHead;
extern QM_Ioc* pIocWaitingQueueTail;
extern QM_Ioc* pIocWaitingQueueHeadReserved;
extern QM_Ioc* pIocWaitingQueueTailReserved;

// Gives a block the fresh fields of a hand-out (a block kept aside and used again).
void QM_ClearIocForHandOut(QM_CoreIoc* block);
// Caller must know that QM_FreeIocCount > 0.
QM_CoreIoc* QM_GetIocNonBlocking(QM_Ioc* requester, uint32_t unused = 0);
void QM_GetIocBlocking(QM_Ioc* requester, ptr32<QM_CoreIoc>* array, uint32_t count,
                       uint32_t unused = 0);
void QM_GetIocBlockingReserved(QM_Ioc* request, ptr32<QM_CoreIoc>* out, uint32_t unused = 0);
void QM_FreeIoc(QM_Ioc* block);  // 0: only run the wake-ups
void QM_FreeIocReserved(QM_Ioc* block);

// ---- host admission counters -----------------------------------------------------------
extern uint32_t QM_AccountedSizeOutstanding;
extern uint32_t QM_BuffersInProgress;
extern uint32_t QM_BuffersInProgressLimit;
extern uint32_t QM_HonestQueue;
extern uint32_t QM_IosThisUnit;
extern uint32_t QM_IosPerUnitLimit;
extern uint32_t QM_InitConfigFlushDone;

// ---- data buffers ----------------------------------------------------------------------
extern uint32_t* QM_ppFreeDataBufferStack;  // free 16 KB buffer addresses
extern uint32_t QM_FreeDataBufferCount;
extern QM_CoreIoc* pDataMemoryWaitingQueueHead;
extern QM_CoreIoc* pDataMemoryWaitingQueueTail;

void QM_GetDataMemoryBlocking(QM_CoreIoc* block, QM_AddrList* list, uint32_t count,
                              uint32_t keep, QM_IocCallback callback);
// Caller must know that enough buffers are free and that the chain has enough lists.
void QM_GetDataMemoryNonBlocking(QM_AddrList* list, uint32_t count, uint32_t keep);
void QM_FreeDataMemory(QM_AddrList* list);
void QM_ReallocateBuffers();

// ---- core lock --------------------------------------------------------------------------
extern QM_Ioc* pCoreLockWaitingQueueHead;  // the holder
extern QM_Ioc* pCoreLockWaitingQueueTail;

void QM_GetCoreLock(QM_Ioc* block);
void QM_ReleaseCoreLock(QM_Ioc* block);

// ---- configuration write lock ----------------------------------------------------------
extern QM_CoreIoc* pLockWaitingQueueHead;  // the holder
extern QM_CoreIoc* pLockWaitingQueueTail;

void QM_GetConfigWriteLock(QM_CoreIoc* block, uint32_t exclusive);
void QM_ReleaseConfigWriteLock(QM_CoreIoc* block, uint32_t sourceLine = 0);
uint32_t QM_CheckConfigWriteLock(QM_CoreIoc* block);
uint32_t QM_CheckIocConfigWriteLock(QM_CoreIoc* block);
uint32_t QM_CheckParentOwnConfigWriteLock(QM_CoreIoc* block);
// First block waiting for the lock behind its holder, or 0.
QM_CoreIoc* QM_ConfigWriteLockFirstWaiter();

// ---- a caller around an operation ----------------------------------------------------------
// An operation keeps its caller's State and pCallback in SavedState and pSaveCallback while it
// runs, and gives them back at its end.
inline void QM_SaveCallerState(QM_CoreIoc* block) {
    block->SavedState = block->State;
    block->pSaveCallback = block->pCallback;
}
inline void QM_RestoreCallerState(QM_CoreIoc* block) {
    block->State = block->SavedState;
    block->pCallback = block->pSaveCallback;
}
// Gives the caller its state back and continues it.
inline void QM_ResumeCaller(QM_CoreIoc* block) {
    QM_RestoreCallerState(block);
    block->pCallback(block);
}
// The block a child works for.
inline QM_CoreIoc* QM_ParentOf(QM_Ioc* child) {
    return static_cast<QM_CoreIoc*>(static_cast<QM_CoreIoc*>(child)->pParentIoc.get());
}

// ---- shutdown chain ---------------------------------------------------------------------
void QM_LinkShutdownIoc(QM_CoreIoc* head, QM_CoreIoc* block);
void QM_ScheduleCallbackShutdownIoc(QM_CoreIoc* head);

// ---- services of the engine and the cache used here ------------------------------------
// Split children (request splitting).
void QM_FreeIocSplit(QM_CoreIoc* block);
// Continuations whose admission is accounted by size.
void QM_GenericIoSplit(QM_Ioc* request);
void QM_BypassIoSplit(QM_Ioc* request);
void QM_CacheFlushNextRegionStart(QM_Ioc* block);
void QM_TossNextRegionStart(QM_Ioc* block);
// 16 KB buffers a block's range spans.
uint32_t QM_GetIoSize(QM_Ioc* block);
extern QM_Stat QM_Stats;
extern uint32_t QM_AccountedSizeOutstandingLimit;  // tunable 5
// Cache lists and limits.
extern QM_Lru QM_CleanLru;
extern QM_Lru QM_DirtyLru;
extern uint32_t QM_ActiveBuffersLimitUpper;
extern uint32_t QM_ActiveDataBufferLimit;
extern uint16_t QM_CacheBufMemoryId;
void QM_FreeCleanLruSpace();
void QM_FreeTagBuffers(QM_CacheTag* tag);
void QM_FinishFreeWriteSpace(QM_CoreIoc* block);
uint32_t QM_InitDataAndCacheMemory(QM_MemoryConsumer* dataBuffers, QM_MemoryConsumer* cacheTags);
// Write-back scheduling.
uint32_t QM_ShouldRetire();
void QM_RetireDirtyData();
void QM_FlushDirtyData(QM_CoreIoc* requester);
QM_CoreIoc* QM_RemoveFlushResourceQueueHead();
extern QM_CoreIoc* pNewFlushResourceQueueHead;
extern uint32_t QM_NewFlushResourceActive;
// Next 32-bit random value, never 0.
uint32_t QM_RandomGenerator();

#endif
