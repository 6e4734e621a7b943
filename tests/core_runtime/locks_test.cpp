// The core lock, the configuration write lock and the shutdown chain.
#include "runtime_fixture.h"

namespace zd::test::runtime {
namespace {

// Gives each lock test a pool of 200 entries, which leaves 99 blocks to take. Blocks come with a
// callback that logs them in g_ran, so after a drain that log is the order in which locks were
// granted; a block missing from it is still waiting.
class LockTest : public RuntimeTest {
protected:
    void SetUp() override {
        // The base set-up must run first: it resets the runtime globals and installs the clear
        // service that carving calls.
        RuntimeTest::SetUp();
        CarvePool(200);
    }

    // Takes the general block type as parent so that a host block can stand in the chain as well
    // as a core block.
    QM_CoreIoc* ChildOf(QM_Ioc* parent) {
        QM_CoreIoc* c = Block();
        c->pParentIoc = parent;
        return c;
    }
};

// ---- core lock -----------------------------------------------------------------------------

TEST_F(LockTest, CoreLockIsAPlainFifoEvenForTheHoldersChild) {
    QM_CoreIoc* holder = Block();
    QM_CoreIoc* child = ChildOf(holder);
    QM_CoreIoc* other = Block();
    QM_GetCoreLock(holder);
    Drain();
    EXPECT_EQ(g_ran, std::vector<QM_Ioc*>{holder});
    // The holder stays at the head of the queue for as long as it owns the lock; waiters line up
    // behind it.
    EXPECT_EQ(pCoreLockWaitingQueueHead, holder);

    QM_GetCoreLock(child);
    QM_GetCoreLock(other);
    Drain();
    EXPECT_EQ(g_ran, std::vector<QM_Ioc*>{holder});  // the child waits like anyone
    EXPECT_EQ(pCoreLockWaitingQueueTail, other);

    // Release removes the head and schedules the next block, whose callback runs only in the drain
    // that follows.
    QM_ReleaseCoreLock(holder);
    Drain();
    EXPECT_EQ(g_ran, (std::vector<QM_Ioc*>{holder, child}));
    EXPECT_EQ(pCoreLockWaitingQueueHead, child);
    QM_ReleaseCoreLock(child);
    Drain();
    EXPECT_EQ(g_ran, (std::vector<QM_Ioc*>{holder, child, other}));
    // With nobody waiting, both ends must become null, or the next request would queue behind a
    // lock that no one holds.
    QM_ReleaseCoreLock(other);
    EXPECT_EQ(pCoreLockWaitingQueueHead, nullptr);
    EXPECT_EQ(pCoreLockWaitingQueueTail, nullptr);
}

// A release on an idle lock must leave it idle, so that the next request is granted without any
// further release.
TEST_F(LockTest, CoreLockReleasedWithoutWaitersIsGrantedAtOnceNextTime) {
    QM_CoreIoc* a = Block();
    QM_CoreIoc* b = Block();
    QM_GetCoreLock(a);
    Drain();
    QM_ReleaseCoreLock(a);
    EXPECT_EQ(pCoreLockWaitingQueueHead, nullptr);
    QM_ReleaseCoreLock(a);  // nothing to release: no effect
    QM_GetCoreLock(b);
    Drain();
    EXPECT_EQ(g_ran, (std::vector<QM_Ioc*>{a, b}));
    EXPECT_EQ(pCoreLockWaitingQueueHead, b);
}

TEST_F(LockTest, CoreLockWaiterArrivingBeforeTheHolderRunsLeavesTheReadyQueueIntact) {
    QM_CoreIoc* earlier = Block();
    QM_CoreIoc* holder = Block();
    QM_CoreIoc* later = Block();
    QM_CoreIoc* waiter = Block();
    // Puts a block in front of the holder, so the holder sits in the middle of the ready queue
    // when the waiter arrives.
    QM_ScheduleCallback(earlier);
    QM_GetCoreLock(holder);  // granted: queued behind `earlier`, not yet run
    QM_ScheduleCallback(later);
    QM_GetCoreLock(waiter);  // must not disturb the holder's place on the ready queue
    Drain();
    // The waiter is absent although the ready queue has been emptied: it is on the lock queue
    // only, and enters the ready queue when the holder releases.
    EXPECT_EQ(g_ran, (std::vector<QM_Ioc*>{earlier, holder, later}));
    QM_ReleaseCoreLock(holder);
    Drain();
    EXPECT_EQ(g_ran, (std::vector<QM_Ioc*>{earlier, holder, later, waiter}));
}

// Here the holder is the only ready block, so it is the tail of both queues at once. The waiter
// and the later block are each linked behind it, and neither link may overwrite the other.
TEST_F(LockTest, CoreLockWaitersSurviveTheHolderBeingTheReadyQueuesTail) {
    QM_CoreIoc* holder = Block();
    QM_CoreIoc* waiter = Block();
    QM_CoreIoc* scheduledAfter = Block();
    QM_GetCoreLock(holder);
    QM_GetCoreLock(waiter);
    QM_ScheduleCallback(scheduledAfter);  // links behind the holder on the ready queue
    Drain();
    EXPECT_EQ(g_ran, (std::vector<QM_Ioc*>{holder, scheduledAfter}));
    QM_ReleaseCoreLock(holder);
    Drain();
    EXPECT_EQ(g_ran, (std::vector<QM_Ioc*>{holder, scheduledAfter, waiter}));
    EXPECT_EQ(pCoreLockWaitingQueueHead, waiter);
}

// ---- configuration write lock ----------------------------------------------------------------

TEST_F(LockTest, ConfigLockGrantsInFifoOrderAndReleaseWakesTheNext) {
    QM_CoreIoc* a = Block();
    QM_CoreIoc* b = Block();
    QM_CoreIoc* c = Block();
    QM_GetConfigWriteLock(a, 0);
    QM_GetConfigWriteLock(b, 0);
    // The exclusive flag makes no difference to an unrelated block; it takes its turn behind b.
    QM_GetConfigWriteLock(c, 1);
    Drain();
    EXPECT_EQ(g_ran, std::vector<QM_Ioc*>{a});
    EXPECT_EQ(pLockWaitingQueueHead, a);
    // The first waiter is the block behind the head, since the head is the holder itself.
    EXPECT_EQ(QM_ConfigWriteLockFirstWaiter(), b);
    EXPECT_NE(a->LockToken, 0u);
    EXPECT_NE(a->LockToken, b->LockToken);
    // Tokens are given out at request time, not at grant: b and c are both still waiting, and
    // without tokens both would hold the 0 left by hand-out.
    EXPECT_NE(b->LockToken, c->LockToken);

    QM_ReleaseConfigWriteLock(a, __LINE__);
    Drain();
    EXPECT_EQ(g_ran, (std::vector<QM_Ioc*>{a, b}));
    EXPECT_EQ(pLockWaitingQueueHead, b);
    QM_ReleaseConfigWriteLock(b, __LINE__);
    Drain();
    EXPECT_EQ(g_ran, (std::vector<QM_Ioc*>{a, b, c}));
    QM_ReleaseConfigWriteLock(c, __LINE__);
    EXPECT_EQ(pLockWaitingQueueHead, nullptr);
    EXPECT_EQ(pLockWaitingQueueTail, nullptr);
    EXPECT_EQ(QM_ConfigWriteLockFirstWaiter(), nullptr);
}

// A descendant of the holder that waited for the lock would deadlock, as the holder usually cannot
// finish before its children. A non-exclusive request from one therefore runs at once, ahead of
// the waiter and without entering the lock queue.
TEST_F(LockTest, NestedRequestOfTheHoldersChildRunsAtOnceAndItsReleaseChangesNothing) {
    QM_CoreIoc* holder = Block();
    QM_CoreIoc* waiter = Block();
    QM_GetConfigWriteLock(holder, 0);
    QM_GetConfigWriteLock(waiter, 0);
    Drain();
    const uint32_t token = holder->LockToken;

    QM_CoreIoc* child = ChildOf(holder);
    // Two levels down, so the owner must be found by walking the parent links and not just by
    // looking at the direct parent.
    QM_CoreIoc* grandchild = ChildOf(child);
    QM_GetConfigWriteLock(grandchild, 0);
    Drain();
    EXPECT_EQ(g_ran, (std::vector<QM_Ioc*>{holder, grandchild}));
    EXPECT_EQ(pLockWaitingQueueHead, holder);
    EXPECT_EQ(holder->LockToken, token);
    // The lock still belongs to the holder, so this release must not wake the waiter; g_ran stays
    // at two entries.
    QM_ReleaseConfigWriteLock(grandchild, __LINE__);
    Drain();
    EXPECT_EQ(pLockWaitingQueueHead, holder);
    EXPECT_EQ(g_ran.size(), 2u);

    QM_ReleaseConfigWriteLock(holder, __LINE__);
    Drain();
    EXPECT_EQ(g_ran, (std::vector<QM_Ioc*>{holder, grandchild, waiter}));
    EXPECT_EQ(pLockWaitingQueueHead, waiter);
}

// With the exclusive flag set, kinship to the holder gives no shortcut: the child queues and runs
// only after the holder's release.
TEST_F(LockTest, ExclusiveRequestOfTheHoldersChildWaits) {
    QM_CoreIoc* holder = Block();
    QM_GetConfigWriteLock(holder, 0);
    Drain();
    QM_CoreIoc* child = ChildOf(holder);
    QM_GetConfigWriteLock(child, 1);
    Drain();
    EXPECT_EQ(g_ran, std::vector<QM_Ioc*>{holder});
    QM_ReleaseConfigWriteLock(holder, __LINE__);
    Drain();
    EXPECT_EQ(g_ran, (std::vector<QM_Ioc*>{holder, child}));
}

// Only the head of the queue can release. Were the waiter's call honoured, it could drop out of
// the queue or be granted the lock while the holder still has it.
TEST_F(LockTest, ReleaseByAWaiterOrAStrangerIsIgnored) {
    QM_CoreIoc* holder = Block();
    QM_CoreIoc* waiter = Block();
    QM_CoreIoc* stranger = Block();
    QM_GetConfigWriteLock(holder, 0);
    QM_GetConfigWriteLock(waiter, 0);
    Drain();
    QM_ReleaseConfigWriteLock(waiter, __LINE__);
    QM_ReleaseConfigWriteLock(stranger, __LINE__);
    Drain();
    EXPECT_EQ(pLockWaitingQueueHead, holder);
    EXPECT_EQ(QM_ConfigWriteLockFirstWaiter(), waiter);
    EXPECT_EQ(g_ran, std::vector<QM_Ioc*>{holder});
}

TEST_F(LockTest, OwnershipChecksFollowTheCoreParentChainOnly) {
    QM_CoreIoc* holder = Block();
    QM_GetConfigWriteLock(holder, 0);
    Drain();
    QM_CoreIoc* child = ChildOf(holder);
    QM_CoreIoc* grandchild = ChildOf(child);
    QM_Ioc* host = HostBlock();
    QM_CoreIoc* underHost = ChildOf(host);
    // A host block in the chain ends the walk, even with a holder above it.
    auto* hostAsCore = reinterpret_cast<QM_CoreIoc*>(Alloc(sizeof(QM_CoreIoc)));
    // This block has the core layout but never went through carving, so its link to the holder
    // must not be followed.
    hostAsCore->pParentIoc = holder;
    QM_CoreIoc* belowHostLike = ChildOf(hostAsCore);
    QM_CoreIoc* stranger = Block();

    // The expected answers for one block: it holds the lock itself, one of its parents does, or
    // either of the two.
    struct Row {
        QM_CoreIoc* block;
        uint32_t self, parents, any;
    } rows[] = {
        {holder, 1, 0, 1},     {child, 0, 1, 1},        {grandchild, 0, 1, 1},
        {underHost, 0, 0, 0},  {belowHostLike, 0, 0, 0}, {stranger, 0, 0, 0},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(QM_CheckIocConfigWriteLock(r.block), r.self);
        EXPECT_EQ(QM_CheckParentOwnConfigWriteLock(r.block), r.parents);
        EXPECT_EQ(QM_CheckConfigWriteLock(r.block), r.any);
    }
    QM_ReleaseConfigWriteLock(holder, __LINE__);
    // Once the lock is free, ancestry no longer counts and every block answers 0, the former
    // holder included.
    for (const Row& r : rows) EXPECT_EQ(QM_CheckConfigWriteLock(r.block), 0u);
}

TEST_F(LockTest, ConfigLockHolderMayWaitForDataBuffersWithoutLosingItsWaiters) {
    CarveDataBuffers(4);
    QM_CoreIoc* hog = Block();
    // Takes all four buffers, so that the holder's later request for one has to wait.
    QM_GetDataMemoryBlocking(hog, &hog->AddrList, 4, 0, nullptr);
    QM_CoreIoc* holder = Block();
    QM_CoreIoc* waiter = Block();
    QM_GetConfigWriteLock(holder, 0);
    QM_GetConfigWriteLock(waiter, 0);
    Drain();
    // Drops the entries of the hog and the holder's grant, leaving only what happens from here on.
    g_ran.clear();

    // The holder now needs buffers and waits for them (same link word as the lock queue).
    QM_GetDataMemoryBlocking(holder, &holder->AddrList, 1, 0, nullptr);
    // Returning the buffers wakes the holder. The lock waiter must not run here, since the holder
    // still owns the lock.
    QM_FreeDataMemory(&hog->AddrList);
    Drain();
    EXPECT_EQ(g_ran, std::vector<QM_Ioc*>{holder});
    QM_ReleaseConfigWriteLock(holder, __LINE__);
    Drain();
    // The waiter is reached only if waiting for buffers left the lock queue's link from holder to
    // waiter usable.
    EXPECT_EQ(g_ran, (std::vector<QM_Ioc*>{holder, waiter}));
    EXPECT_EQ(pLockWaitingQueueHead, waiter);
}

// ---- shutdown chain --------------------------------------------------------------------------

TEST_F(LockTest, ShutdownChainSchedulesEveryBlockInOrderHeadIncluded) {
    QM_CoreIoc* head = Block();
    QM_CoreIoc* a = Block();
    QM_CoreIoc* b = Block();
    QM_CoreIoc* c = Block();
    a->pWaitNext = c;  // stale link from an earlier queue
    QM_LinkShutdownIoc(head, a);
    QM_LinkShutdownIoc(head, b);
    QM_LinkShutdownIoc(head, c);
    // A null head or a null block must leave the chain as it is; b in particular must not be
    // linked a second time.
    QM_LinkShutdownIoc(nullptr, b);
    QM_LinkShutdownIoc(head, nullptr);
    QM_ScheduleCallbackShutdownIoc(head);
    Drain();
    EXPECT_EQ(g_ran, (std::vector<QM_Ioc*>{head, a, b, c}));
    // Cleared links let each block join another queue without dragging its old neighbours along.
    for (QM_CoreIoc* x : {head, a, b, c}) EXPECT_EQ(x->pWaitNext.get(), nullptr);
    QM_ScheduleCallbackShutdownIoc(nullptr);
    Drain();
    EXPECT_EQ(g_ran.size(), 4u);
}

}  // namespace
}  // namespace zd::test::runtime
