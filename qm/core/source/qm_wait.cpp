// Resource gets and their FIFO waits, host admission, the core lock, the
// configuration write lock and the shutdown chain.
//
// Every queue is strict FIFO: a head that cannot be served holds back everyone
// behind it, so large requests are not starved by small ones.
#include "qm_ioc.h"

// Two queues of requests waiting for control blocks, both chained through pBlockedDownLink, so a
// request can wait in only one at a time. QM_GetIocBlocking fills the first and
// QM_GetIocBlockingReserved the reserved one. RunIocWakeups empties the first before it looks at
// the reserved one.
QM_Ioc* pIocWaitingQueueHead;
QM_Ioc* pIocWaitingQueueTail;
QM_Ioc* pIocWaitingQueueHeadReserved;
QM_Ioc* pIocWaitingQueueTailReserved;
// Admit raises this count by one for each host request it lets in and QM_FreeIocReserved takes it
// back. A new request needs the count to be strictly below QM_ReservedIocLimit.
uint32_t QM_ReservedIocCount;
uint32_t QM_ReservedIocLimit;

uint32_t QM_AccountedSizeOutstanding;
uint32_t QM_BuffersInProgress;
uint32_t QM_BuffersInProgressLimit;
// Any nonzero value holds back host requests, both on their first try and in the reserved queue.
uint32_t QM_HonestQueue;
uint32_t QM_IosThisUnit;
// Admission needs QM_IosThisUnit to be below this value, so a count of 49999 still passes and
// 50000 does not.
uint32_t QM_IosPerUnitLimit = 50000;
uint32_t QM_InitConfigFlushDone;

// A stack of 32-bit buffer addresses. QM_FreeDataBufferCount is both its depth and the index of
// the next free slot, so a pop decrements first, a push increments afterwards, and the buffer
// freed last is handed out first.
uint32_t* QM_ppFreeDataBufferStack;
uint32_t QM_FreeDataBufferCount;
QM_CoreIoc* pDataMemoryWaitingQueueHead;
QM_CoreIoc* pDataMemoryWaitingQueueTail;

// For both locks a non-null head means the lock is held. The tail equals the head while nobody
// waits.
QM_Ioc* pCoreLockWaitingQueueHead;
QM_Ioc* pCoreLockWaitingQueueTail;
QM_CoreIoc* pLockWaitingQueueHead;
QM_CoreIoc* pLockWaitingQueueTail;

namespace {

// The holder of each lock stays at the head of its queue while it runs, and while it
// runs it is on other queues too (the ready queue, the data-memory queue) through
// the same link words.  So the holder's own link is never used for the lock: the
// waiters form their own chain, starting here.
QM_Ioc* pCoreLockFirstWaiter;
// While this is null the tail of the lock queue is the holder itself, so nothing may be linked
// behind the tail through its pWaitNext.
QM_CoreIoc* pLockFirstWaiter;

// FIFO of QM_Ioc linked through pBlockedDownLink.
void AppendBlocked(QM_Ioc*& head, QM_Ioc*& tail, QM_Ioc* block) {
    // The link may still hold a value from another queue. The new tail must end the chain, or a
    // later pop would carry on into foreign blocks.
    block->pBlockedDownLink = nullptr;
    if (head == nullptr)
        head = block;
    else
        tail->pBlockedDownLink = block;
    tail = block;
}

// The head is read without a test, so the caller must know the queue is not empty.
QM_Ioc* PopBlocked(QM_Ioc*& head, QM_Ioc*& tail) {
    QM_Ioc* block = head;
    head = block->pBlockedDownLink;
    if (head == nullptr) tail = nullptr;
    // The popped block is usually scheduled next, and the ready queue uses the same link word, so
    // it must leave here unlinked.
    block->pBlockedDownLink = nullptr;
    return block;
}

// FIFO of QM_CoreIoc linked through pWaitNext.
void AppendWait(QM_CoreIoc*& head, QM_CoreIoc*& tail, QM_CoreIoc* block) {
    block->pWaitNext = nullptr;
    if (head == nullptr)
        head = block;
    else
        tail->pWaitNext = block;
    tail = block;
}

// Works like PopBlocked on the other link word, with the same rule that the queue must hold at
// least one block.
QM_CoreIoc* PopWait(QM_CoreIoc*& head, QM_CoreIoc*& tail) {
    QM_CoreIoc* block = head;
    head = block->pWaitNext;
    if (head == nullptr) tail = nullptr;
    block->pWaitNext = nullptr;
    return block;
}

}  // namespace

// Fields a block gets fresh each time it is handed out; everything else keeps what
// its last user left.
void QM_ClearIocForHandOut(QM_CoreIoc* b) {
    b->DevHandle = QM_Handle{};
    b->Flags = 0;
    b->SectorStart = 0;
    b->SectorCount = 0;
    b->pCallback = nullptr;
    b->AddrElement = 0;
    b->AddrOffset = 0;
    b->AddrList.pExternalPrivate1 = nullptr;
    b->AddrList.pExternalPrivate2 = nullptr;
    b->AddrList.MemAddrCount = 0;
    b->AddrList.PoolId = 0;
    b->AddrList.MemoryId = 0;
    b->AddrList.pMoreAddr = nullptr;
    // Only the first inline element is wiped. Later ones keep their old contents, and the
    // MemAddrCount of 0 set above hides them from code that goes by the count.
    b->AddrList.pAddr[0] = QM_AddrElement{};
    b->pExternalIoc = nullptr;
    b->PartialRequestNumber = 0;
    b->RetryCount = 0;
    b->pChildIoc = nullptr;
    b->pGetReturnedIoc = nullptr;
    b->pGetReturnArray = nullptr;
    b->State = 0;
    b->SavedFlags = 0;
    b->pSaveCallback = nullptr;
    b->pNextOrderedIoc = nullptr;
    b->pSerializerDownLink = nullptr;
    b->TimeStamp = 0;
    b->NextRegionStart = 0;

    b->pParentIoc = nullptr;
    b->ChildCount = 0;
    b->ChildDoneCount = 0;
    b->SavedSectorCount = 0;
    b->pExternalCallback = nullptr;
    b->SavedState = 0;
    b->CoreFlags = 0;
    b->LogicalDevHandle = QM_Handle{};
    b->LogicalSector = 0;
    b->SavedAddrElement = 0;
    b->SavedAddrOffset = 0;
    b->SavedLogicalSector = 0;
    b->CacheStrategy = 0;
    // Tokens are copied from block to block, so a reused block could still carry the current
    // holder's token and pass QM_CheckIocConfigWriteLock. Zeroing it here removes that stale
    // claim.
    b->LockToken = 0;
    b->MemoryErrorSeen = 0;
    b->RegionRetryCount = 0;
    b->AccountedSize = 0;
    b->pAccountedPrev = nullptr;
    b->pAccountedNext = nullptr;
    b->pHostAddrList = nullptr;
    b->pCacheNext = nullptr;
    b->pCachePrev = nullptr;
    b->pCacheTag = nullptr;
    b->pStream = nullptr;
    b->pWaitNext = nullptr;
    b->pLogicalDevice = nullptr;
    b->pIoLog = nullptr;
    b->pBbrSaveCallback = nullptr;
    b->pChildList = nullptr;
    b->pCommandData = nullptr;
    b->ChildTableCount = 0;
}

namespace {

// The type must be tested before a cast to QM_CoreIoc, because fields such as InUse and LockToken
// are reached only through that larger type.
bool IsPoolBlock(const QM_Ioc* block) { return block->IocType == QM_CORE_IOC_TYPE; }

// The caller must already have checked that this is a pool block and in use. Clearing InUse is
// what makes a second free of the same block a no-op in QM_FreeIoc and QM_FreeIocReserved.
void PushFreeIoc(QM_Ioc* block) {
    auto* core = static_cast<QM_CoreIoc*>(block);
    core->InUse = 0;
    QM_ppFreeIocStack[QM_FreeIocCount++] = core;
}

// Admission accounting by the step the host request continues in.
void AccountAdmission(QM_Ioc* request) {
    // The next callback is what tells the kinds of request apart, so this must run while pCallback
    // still names the step to come. Admit therefore does its accounting before it schedules the
    // request.
    const QM_IocCallback next = request->pCallback.get();
    if (next == QM_GenericIoSplit || next == QM_BypassIoSplit) {
        QM_BuffersInProgress += QM_GetIoSize(request);
        QM_AccountedSizeOutstanding += request->SectorCount;
    } else if (next == QM_CacheFlushNextRegionStart || next == QM_TossNextRegionStart) {
        // These steps count toward the buffers in progress but not toward the outstanding sectors.
        // A request with any other callback adds to neither figure.
        QM_BuffersInProgress += QM_GetIoSize(request);
    }
}

// The caller must have made sure that a control block is free, since an empty pool would store
// null in *out and the request would still be counted and scheduled.
void Admit(QM_Ioc* request, ptr32<QM_CoreIoc>* out) {
    *out = QM_GetIocNonBlocking(request);
    QM_ReservedIocCount += 1;
    AccountAdmission(request);
    QM_ScheduleCallback(request);
}

// Limits a queued host request must meet, whatever else is asked of it.
bool ReservedWaiterFits(const QM_Ioc* head) {
    // A queued request must fit under the buffer ceiling even before QM_InitConfigFlushDone is
    // set, while the first try in QM_GetIocBlockingReserved waives the ceiling until then. All
    // limits are strict: a count equal to its limit keeps the request waiting.
    return QM_AccountedSizeOutstanding < QM_AccountedSizeOutstandingLimit && QM_HonestQueue == 0 &&
           QM_ReservedIocCount < QM_ReservedIocLimit && pDataMemoryWaitingQueueHead == nullptr &&
           QM_BuffersInProgress < QM_BuffersInProgressLimit &&
           QM_BuffersInProgress + QM_DirtyLru.Buffers < QM_ActiveBuffersLimitUpper &&
           QM_IosThisUnit < QM_IosPerUnitLimit && QM_FreeIocCount >= head->GetCount;
}

// Serves the control-block waiting queue, then the reserved (admission) queue, each
// strictly from its head.  A host request freeing its own block need not leave
// buffer headroom behind.
void RunIocWakeups(bool needBufferHeadroom) {
    // Clean cache buffers count as available because ReclaimCleanBuffersFor can turn them into
    // free ones. The sum is taken once, so every admission in this run is judged by the same
    // figure.
    const uint32_t freePlusClean = QM_FreeDataBufferCount + QM_CleanLru.Buffers;
    for (;;) {
        if (pIocWaitingQueueHead != nullptr) {
            QM_Ioc* head = pIocWaitingQueueHead;
            // A head that is short of blocks ends the whole run, reserved queue included. With 5
            // blocks free and waiters wanting 3 and 4, the first is served, 2 blocks remain, and
            // the second stays at the head.
            if (QM_FreeIocCount < head->GetCount) return;
            PopBlocked(pIocWaitingQueueHead, pIocWaitingQueueTail);
            for (uint32_t i = 0; i < head->GetCount; i++)
                head->pGetReturnArray[i] = QM_GetIocNonBlocking(head);
            QM_ScheduleCallback(head);
            // Start over so that the plain queue is drained before any new host request is
            // admitted.
            continue;
        }
        if (pIocWaitingQueueHeadReserved == nullptr) return;
        QM_Ioc* head = pIocWaitingQueueHeadReserved;
        if (!ReservedWaiterFits(head)) return;
        // Free plus clean buffers must exceed the limit, not just reach it. With a limit of 100,
        // 60 free and 40 clean are too few, and 60 and 41 are enough.
        if (needBufferHeadroom && !(freePlusClean > QM_ActiveDataBufferLimit)) return;
        PopBlocked(pIocWaitingQueueHeadReserved, pIocWaitingQueueTailReserved);
        Admit(head, head->pGetReturnArray.get());
    }
}

void ReclaimCleanBuffersFor(uint32_t wanted) {
    while (QM_FreeDataBufferCount < wanted && QM_CleanLru.Entries != 0) QM_FreeCleanLruSpace();
}

}  // namespace

// ---- control blocks ---------------------------------------------------------------------

QM_CoreIoc* QM_GetIocNonBlocking(QM_Ioc* requester, uint32_t /*unused*/) {
    if (QM_FreeIocCount == 0) return nullptr;  // the caller was to check; do not underflow
    QM_CoreIoc* block = QM_ppFreeIocStack[--QM_FreeIocCount];
    QM_ClearIocForHandOut(block);
    // ReturnStatus, InUse and pAddrList are not among the fields QM_ClearIocForHandOut resets, so
    // they are set here on every hand-out.
    block->ReturnStatus = QM_STS_SUCCESS;
    block->InUse = 1;
    block->pAddrList = &block->AddrList;
    // The new block inherits the requester's host request, so work done on it can still be traced
    // to that request. Without a requester there is none to inherit.
    block->pExternalIoc = requester != nullptr ? requester->pExternalIoc.get() : nullptr;
    return block;
}

// The requester goes on in its own pCallback, whether the blocks are there at once or only after a
// wait. The array must stay valid until then, because a delayed grant writes to it from
// RunIocWakeups.
void QM_GetIocBlocking(QM_Ioc* requester, ptr32<QM_CoreIoc>* array, uint32_t count,
                       uint32_t /*unused*/) {
    // Having enough free blocks is not sufficient while others wait. If 10 are free and the head
    // wants 12, a newcomer that wants 1 queues behind it.
    if (QM_FreeIocCount < count || pIocWaitingQueueHead != nullptr) {
        requester->pGetReturnArray = array;
        // GetCount has 16 bits, so count must not exceed 65535.
        requester->GetCount = static_cast<uint16_t>(count);
        AppendBlocked(pIocWaitingQueueHead, pIocWaitingQueueTail, requester);
        return;
    }
    for (uint32_t i = 0; i < count; i++) array[i] = QM_GetIocNonBlocking(requester);
    QM_ScheduleCallback(requester);
}

void QM_GetIocBlockingReserved(QM_Ioc* request, ptr32<QM_CoreIoc>* out, uint32_t /*unused*/) {
    // An earlier waiter in the reserved queue also refuses the direct path, which keeps newcomers
    // from overtaking it. Until QM_InitConfigFlushDone is set, the ceiling on buffers in progress
    // plus dirty buffers does not apply.
    const bool admit =
        QM_FreeIocCount > 0 && QM_AccountedSizeOutstanding < QM_AccountedSizeOutstandingLimit &&
        QM_HonestQueue == 0 && pDataMemoryWaitingQueueHead == nullptr &&
        pIocWaitingQueueHeadReserved == nullptr && QM_ReservedIocCount < QM_ReservedIocLimit &&
        QM_BuffersInProgress < QM_BuffersInProgressLimit && QM_IosThisUnit < QM_IosPerUnitLimit &&
        (QM_BuffersInProgress + QM_DirtyLru.Buffers < QM_ActiveBuffersLimitUpper ||
         QM_InitConfigFlushDone == 0);
    if (admit) {
        Admit(request, out);
        return;
    }
    // RunIocWakeups has only the request to go by, so the place for the answer and the block count
    // travel in it.
    request->pGetReturnArray = out;
    request->GetCount = 1;
    AppendBlocked(pIocWaitingQueueHeadReserved, pIocWaitingQueueTailReserved, request);
}

// A null block frees nothing but still runs the wakeups. QM_ReallocateBuffers relies on this to
// restart waiters.
void QM_FreeIoc(QM_Ioc* block) {
    // A host block, or a block already free, never enters the pool: pushing it would
    // hand the same memory out twice.
    if (block != nullptr && IsPoolBlock(block) && static_cast<QM_CoreIoc*>(block)->InUse != 0)
        PushFreeIoc(block);
    RunIocWakeups(true);
}

void QM_FreeIocReserved(QM_Ioc* block) {
    if (block != nullptr && IsPoolBlock(block) && static_cast<QM_CoreIoc*>(block)->InUse != 0) {
        PushFreeIoc(block);
        // The count drops only together with a real push, so freeing a block twice does not
        // release two admissions. The test for zero keeps the unsigned count from wrapping to
        // 4294967295, which would stop admission.
        if (QM_ReservedIocCount > 0) QM_ReservedIocCount -= 1;
    }
    RunIocWakeups(false);
}

// ---- data buffers -----------------------------------------------------------------------

void QM_GetDataMemoryBlocking(QM_CoreIoc* block, QM_AddrList* list, uint32_t count, uint32_t keep,
                              QM_IocCallback callback) {
    list->PoolId = QM_ADDR_LIST_POOL_DATA;
    list->MemoryId = 0;
    // This stops early when the clean list runs out, so the free count has to be tested again
    // below.
    ReclaimCleanBuffersFor(count);

    if (QM_FreeDataBufferCount >= count && pDataMemoryWaitingQueueHead == nullptr) {
        if (callback != nullptr) {
            callback(block);  // it takes the buffers itself
        } else {
            QM_GetDataMemoryNonBlocking(list, count, keep);
            QM_ScheduleCallback(block);
        }
        return;
    }

    if (QM_ShouldRetire()) QM_RetireDirtyData();
    // The grant is made later by QM_ReallocateBuffers, so all arguments are kept in the block. The
    // list must therefore live as long as the wait.
    block->pDataMemoryList = list;
    block->DataMemoryCount = count;
    block->pDataMemoryCallback = callback;
    block->DataMemoryKeep = keep;
    if (block->Flags & QM_IOC_READ)
        QM_Stats.ReadDataBlocked += 1;
    else
        QM_Stats.WriteDataBlocked += 1;
    AppendWait(pDataMemoryWaitingQueueHead, pDataMemoryWaitingQueueTail, block);
}

// Spreads count buffers over the chained lists, filling each list before it moves to the next. If
// a list held 8 elements, 20 buffers would go out as 8, 8 and 4.
void QM_GetDataMemoryNonBlocking(QM_AddrList* list, uint32_t count, uint32_t keep) {
    uint32_t remaining = count;
    while (list != nullptr && remaining > 0) {
        const uint32_t here = remaining < QM_ADDR_LIST_ELEMENTS ? remaining : QM_ADDR_LIST_ELEMENTS;
        list->MemoryId = QM_CacheBufMemoryId;
        list->MemAddrCount = static_cast<uint8_t>(here);
        for (uint32_t i = 0; i < here; i++) {
            QM_AddrElement& e = list->pAddr[i];
            // With keep set, an element that already has a buffer is left alone yet still counts
            // toward count. Asking for 4 with 1 already present takes only 3 from the stack.
            if (keep != 0 && e.PhysicalAddr != 0) continue;
            if (QM_FreeDataBufferCount == 0) return;  // the caller was to check; do not underflow
            e.PhysicalAddr = QM_ppFreeDataBufferStack[--QM_FreeDataBufferCount];
            e.Size = QM_DATA_BUFFER_SIZE;
        }
        remaining -= here;
        list = list->pMoreAddr;  // the chain must already hold enough lists
    }
}

void QM_FreeDataMemory(QM_AddrList* list) {
    QM_AddrList* first = list;
    for (; list != nullptr; list = list->pMoreAddr) {
        // The count is capped at the array size, so a value that is too large cannot lead the loop
        // past pAddr.
        const uint32_t used = list->MemAddrCount < QM_ADDR_LIST_ELEMENTS ? list->MemAddrCount
                                                                         : QM_ADDR_LIST_ELEMENTS;
        for (uint32_t i = 0; i < used; i++) {
            QM_AddrElement& e = list->pAddr[i];
            // An empty element has nothing to return; pushing 0 would hand out a null buffer.
            if (e.PhysicalAddr != 0)
                QM_ppFreeDataBufferStack[QM_FreeDataBufferCount++] = static_cast<uint32_t>(e.PhysicalAddr);
            // Wiping the element means that a second free of this list finds no address and cannot
            // push the same buffer twice.
            e = QM_AddrElement{};
        }
    }
    if (first != nullptr) first->MemoryId = 0;
    QM_ReallocateBuffers();
}

// Serves pending flushes first, then blocks waiting for data buffers, and wakes control-block
// waiters only when no data waiter is left. Each served waiter restarts the loop, because its
// grant has changed the counts.
void QM_ReallocateBuffers() {
    for (;;) {
        // When no flush is active one is started whatever the resources. Further ones need more
        // than 32 free control blocks and at least 4 free data buffers.
        while (pNewFlushResourceQueueHead != nullptr &&
               (QM_NewFlushResourceActive == 0 ||
                (QM_FreeIocCount > 32 && QM_FreeDataBufferCount >= 4)))
            QM_FlushDirtyData(QM_RemoveFlushResourceQueueHead());

        if (pDataMemoryWaitingQueueHead == nullptr) {
            // At or above this ceiling ReservedWaiterFits would refuse every host request, so
            // dirty data is retired instead of waking the queues.
            if (QM_BuffersInProgress + QM_DirtyLru.Buffers < QM_ActiveBuffersLimitUpper)
                QM_FreeIoc(nullptr);
            else
                QM_RetireDirtyData();
            return;
        }

        QM_CoreIoc* head = pDataMemoryWaitingQueueHead;
        const uint32_t wanted = head->DataMemoryCount;
        ReclaimCleanBuffersFor(wanted);
        if (QM_FreeDataBufferCount < wanted) return;  // the head keeps waiting, and all behind it

        // The head leaves the queue before its callback runs, because the callback may queue the
        // block again through the same link.
        PopWait(pDataMemoryWaitingQueueHead, pDataMemoryWaitingQueueTail);
        if (head->pDataMemoryCallback) {
            head->pDataMemoryCallback(head);
        } else {
            QM_GetDataMemoryNonBlocking(head->pDataMemoryList, wanted, head->DataMemoryKeep);
            QM_ScheduleCallback(head);
        }
    }
}

// ---- core lock --------------------------------------------------------------------------

void QM_GetCoreLock(QM_Ioc* block) {
    block->pBlockedDownLink = nullptr;
    if (pCoreLockWaitingQueueHead == nullptr) {
        pCoreLockWaitingQueueHead = block;
        pCoreLockWaitingQueueTail = block;
        pCoreLockFirstWaiter = nullptr;
        QM_ScheduleCallback(block);
        return;
    }
    // The first waiter is not linked from the holder. If A holds the lock and B and C arrive, the
    // head is A, the first waiter B, B links to C, and the tail is C.
    if (pCoreLockFirstWaiter == nullptr)
        pCoreLockFirstWaiter = block;
    else
        pCoreLockWaitingQueueTail->pBlockedDownLink = block;
    pCoreLockWaitingQueueTail = block;
}

void QM_ReleaseCoreLock(QM_Ioc* /*block: the caller is trusted to be the holder*/) {
    if (pCoreLockWaitingQueueHead == nullptr) return;
    QM_Ioc* next = pCoreLockFirstWaiter;
    if (next == nullptr) {
        pCoreLockWaitingQueueHead = nullptr;
        pCoreLockWaitingQueueTail = nullptr;
        return;
    }
    // The successor's link must be read before it is cleared, and cleared before scheduling reuses
    // it. When the successor was the last waiter it is also the tail, so head and tail agree again
    // without further work.
    pCoreLockFirstWaiter = next->pBlockedDownLink;
    next->pBlockedDownLink = nullptr;
    pCoreLockWaitingQueueHead = next;
    QM_ScheduleCallback(next);
}

// ---- configuration write lock ------------------------------------------------------------

uint32_t QM_CheckIocConfigWriteLock(QM_CoreIoc* block) {
    // Ownership goes by token, not by block address, so a child that was given the holder's token
    // counts as holder too. With the lock free the answer is 0 whatever the token.
    return pLockWaitingQueueHead != nullptr && block->LockToken == pLockWaitingQueueHead->LockToken;
}

uint32_t QM_CheckParentOwnConfigWriteLock(QM_CoreIoc* block) {
    if (pLockWaitingQueueHead == nullptr) return 0;
    const uint32_t token = pLockWaitingQueueHead->LockToken;
    // The walk ends at the first ancestor that is not a core block, since only core blocks carry a
    // LockToken.
    for (QM_Ioc* a = block->pParentIoc; a != nullptr && a->IocType == QM_CORE_IOC_TYPE;
         a = static_cast<QM_CoreIoc*>(a)->pParentIoc) {
        if (static_cast<QM_CoreIoc*>(a)->LockToken == token) return 1;
    }
    return 0;
}

uint32_t QM_CheckConfigWriteLock(QM_CoreIoc* block) {
    return QM_CheckIocConfigWriteLock(block) || QM_CheckParentOwnConfigWriteLock(block) ? 1 : 0;
}

QM_CoreIoc* QM_ConfigWriteLockFirstWaiter() { return pLockFirstWaiter; }

void QM_GetConfigWriteLock(QM_CoreIoc* block, uint32_t exclusive) {
    const uint32_t token = QM_RandomGenerator();
    if (pLockWaitingQueueHead == nullptr) {
        block->LockToken = token;
        block->pWaitNext = nullptr;
        pLockWaitingQueueHead = block;
        pLockWaitingQueueTail = block;
        pLockFirstWaiter = nullptr;
        QM_ScheduleCallback(block);
        return;
    }
    // A nonzero exclusive makes the block wait even if it or an ancestor already holds the lock.
    if (exclusive != 0 || QM_CheckConfigWriteLock(block) != 1) {
        // The token is set while the block still waits but takes effect only when the block
        // becomes head, because the checks compare against the head's token.
        block->LockToken = token;
        block->pWaitNext = nullptr;
        if (pLockFirstWaiter == nullptr)
            pLockFirstWaiter = block;
        else
            pLockWaitingQueueTail->pWaitNext = block;
        pLockWaitingQueueTail = block;
        return;
    }
    // The block or one of its ancestors holds the lock: go on without touching it.
    QM_ScheduleCallback(block);
}

void QM_ReleaseConfigWriteLock(QM_CoreIoc* block, uint32_t /*sourceLine*/) {
    if (pLockWaitingQueueHead == nullptr) return;
    // A block let through on an ancestor's hold kept its own token. Unless it was given the
    // ancestor's, its release ends here and the ancestor keeps the lock.
    if (block->LockToken != pLockWaitingQueueHead->LockToken) return;  // not the holder
    QM_CoreIoc* next = pLockFirstWaiter;
    if (next == nullptr) {
        pLockWaitingQueueHead = nullptr;
        pLockWaitingQueueTail = nullptr;
        return;
    }
    pLockFirstWaiter = next->pWaitNext;
    next->pWaitNext = nullptr;
    pLockWaitingQueueHead = next;
    QM_ScheduleCallback(next);
}

// ---- shutdown chain ----------------------------------------------------------------------

void QM_LinkShutdownIoc(QM_CoreIoc* head, QM_CoreIoc* block) {
    if (head == nullptr || block == nullptr) return;
    block->pWaitNext = nullptr;
    // The chain keeps no tail, so each append walks from the head to preserve the order of
    // linking.
    QM_CoreIoc* last = head;
    while (last->pWaitNext != nullptr) last = last->pWaitNext;
    last->pWaitNext = block;
}

void QM_ScheduleCallbackShutdownIoc(QM_CoreIoc* head) {
    QM_CoreIoc* block = head;
    while (block != nullptr) {
        // The successor is read first, because the link is cleared and the block may be queued
        // elsewhere as soon as it is scheduled.
        QM_CoreIoc* next = block->pWaitNext;
        block->pWaitNext = nullptr;
        QM_ScheduleCallback(block);
        block = next;
    }
}
