// Control-block and data-buffer gets with their FIFO waits, and host admission.
#include <functional>
#include <set>

#include "runtime_fixture.h"

namespace zd::test::runtime {
namespace {

// Exercises the first-come waits for control blocks and data buffers, and the limits a host
// request must pass before it is given a block. Each test fixes how much of a resource is free,
// queues requesters, then returns the resource step by step and looks at who was served. A grant
// normally puts the requester on the ready queue; Drain runs that queue and g_ran collects the
// blocks that ran, so its order is the order of service. Counters, limits and queue heads are
// globals of the core, which is why tests set them directly and build on the pools carved in
// set-up.
class IocWaitTest : public RuntimeTest {
protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        // Tests that need scarcity start from this pool and call TakeUntilFree to leave just the
        // number they want.
        CarvePool(200);
    }
};

TEST_F(IocWaitTest, GrantsAtOnceWhenBlocksAreFreeAndNobodyWaits) {
    RunOnLowStack([&] {
        QM_CoreIoc* requester = Block();
        // The requester points at itself so that the inheritance checked below shows: each granted
        // block must carry this same pointer.
        requester->pExternalIoc = requester;
        ptr32<QM_CoreIoc> got[3] = {};
        // Block() draws from the same pool, so the count is read after it and the difference
        // covers the three granted blocks alone.
        const uint32_t before = QM_FreeIocCount;
        QM_GetIocBlocking(requester, got, 3);
        EXPECT_EQ(QM_FreeIocCount, before - 3);
        EXPECT_TRUE(g_ran.empty());  // granted through the ready queue, not called
        Drain();
        EXPECT_EQ(g_ran, std::vector<QM_Ioc*>{requester});
        // A set, so that one block handed out for two of the three slots would leave fewer than
        // three entries.
        std::set<QM_CoreIoc*> distinct;
        for (auto& b : got) {
            ASSERT_NE(b.get(), nullptr);
            EXPECT_EQ(b->InUse, 1u);
            EXPECT_EQ(b->pExternalIoc.get(), requester);  // inherited from the requester
            distinct.insert(b);
        }
        EXPECT_EQ(distinct.size(), 3u);
    });
}

TEST_F(IocWaitTest, ThreeAndOneWithTwoFreeWaitUntilReturnsServeThemInOrder) {
    RunOnLowStack([&] {
        // Four are left here because a and b each take one themselves, which leaves the two free
        // blocks the test needs.
        std::vector<QM_CoreIoc*> held = TakeUntilFree(4);
        QM_CoreIoc* a = Block();
        QM_CoreIoc* b = Block();
        ASSERT_EQ(QM_FreeIocCount, 2u);
        ptr32<QM_CoreIoc> forA[3] = {};
        ptr32<QM_CoreIoc> forB[1] = {};
        // Three are wanted and two are free. The request takes nothing yet: there is no partial
        // grant, so the free count stays at 2 while it waits.
        QM_GetIocBlocking(a, forA, 3);
        QM_GetIocBlocking(b, forB, 1);  // one is free, but a waits ahead of it
        Drain();
        EXPECT_TRUE(g_ran.empty());
        EXPECT_EQ(QM_FreeIocCount, 2u);

        // The third free block completes the whole count of a, which takes all three. Nothing is
        // left for b, although b wants only one.
        QM_FreeIoc(held.back());
        held.pop_back();
        Drain();
        EXPECT_EQ(g_ran, std::vector<QM_Ioc*>{a});
        EXPECT_EQ(QM_FreeIocCount, 0u);
        for (auto& p : forA) EXPECT_NE(p.get(), nullptr);
        EXPECT_EQ(forB[0].get(), nullptr);

        QM_FreeIoc(held.back());
        Drain();
        // g_ran is not cleared between the two returns, so it shows the full order of service, a
        // before b.
        EXPECT_EQ(g_ran, (std::vector<QM_Ioc*>{a, b}));
        EXPECT_NE(forB[0].get(), nullptr);
    });
}

TEST_F(IocWaitTest, WaitersAreServedInArrivalOrder) {
    RunOnLowStack([&] {
        // The six waiters created next use up these six blocks, so every request below has to
        // wait.
        std::vector<QM_CoreIoc*> held = TakeUntilFree(6);
        std::vector<QM_CoreIoc*> waiters;
        for (int i = 0; i < 6; i++) waiters.push_back(Block());
        ptr32<QM_CoreIoc> slots[6][2] = {};
        // Nine blocks in all. With one block coming back at a time the waiters are served after
        // returns 2, 3, 5, 6, 7 and 9.
        const uint32_t counts[6] = {2, 1, 2, 1, 1, 2};
        for (int i = 0; i < 6; i++) QM_GetIocBlocking(waiters[i], slots[i], counts[i]);
        EXPECT_EQ(QM_FreeIocCount, 0u);
        // Return blocks one at a time: each waiter is served only when its whole count is
        // there, and never before one that came earlier.
        std::vector<QM_Ioc*> expected;
        size_t next = 0;
        uint32_t free = 0;
        while (!held.empty()) {
            QM_FreeIoc(held.back());
            held.pop_back();
            free += 1;
            // A small model of the queue: the waiter at next is served once its whole count has
            // gathered, and those behind it are not looked at before that. After return 2 the
            // first waiter takes both and free is 0 again; return 3 then serves the second, which
            // wants one.
            while (next < 6 && free >= counts[next]) {
                free -= counts[next];
                expected.push_back(waiters[next]);
                next++;
            }
            Drain();
            // Compared after each return, so a grant that comes too early or too late fails at the
            // very step where it happens.
            ASSERT_EQ(g_ran, expected);
            if (next == 6) break;
        }
        // Catches the case where the held blocks run out before all six waiters were served.
        EXPECT_EQ(next, 6u);
    });
}

TEST_F(IocWaitTest, OrdinaryQueueIsServedBeforeTheReservedQueue) {
    RunOnLowStack([&] {
        CarveDataBuffers(8);  // headroom for admissions on ordinary returns
        std::vector<QM_CoreIoc*> held = TakeUntilFree(0);
        // HostBlock works although the pool is now empty, while Block() would need a free block.
        // That is why the core requester below is one of the held blocks.
        QM_Ioc* host = HostBlock();
        ptr32<QM_CoreIoc> hostChild = nullptr;
        QM_GetIocBlockingReserved(host, &hostChild);  // no free block: waits
        QM_CoreIoc* core = held.back();
        held.pop_back();
        // Gives the reused block the recording callback, so that Drain adds it to g_ran when it is
        // granted.
        core->pCallback = Record;
        ptr32<QM_CoreIoc> coreChild[1] = {};
        QM_GetIocBlocking(core, coreChild, 1);

        // The host has waited longer, but it sits on the reserved queue. The one returned block
        // goes to the core request on the ordinary queue.
        QM_FreeIoc(held.back());
        held.pop_back();
        Drain();
        EXPECT_EQ(g_ran, std::vector<QM_Ioc*>{core});
        EXPECT_EQ(hostChild.get(), nullptr);

        QM_FreeIoc(held.back());
        held.pop_back();
        Drain();
        EXPECT_EQ(g_ran, (std::vector<QM_Ioc*>{core, host}));
        EXPECT_NE(hostChild.get(), nullptr);
        // Only the host's grant counts as reserved; the block given to the core request leaves
        // this counter alone.
        EXPECT_EQ(QM_ReservedIocCount, 1u);
    });
}

// ---- admission ---------------------------------------------------------------------------

struct AccountingCase {
    const char* name;
    QM_IocCallback next;
    // Size of the host request, from which the expected buffer count follows.
    uint32_t sectors;
    uint32_t buffers;   // added to QM_BuffersInProgress
    uint32_t accounted; // added to QM_AccountedSizeOutstanding
};

class AdmissionAccountingTest : public IocWaitTest,
                                public ::testing::WithParamInterface<AccountingCase> {};

TEST_P(AdmissionAccountingTest, GrantAccountsByTheNextStep) {
    const AccountingCase& c = GetParam();
    RunOnLowStack([&] {
        QM_Ioc* host = HostBlock(c.next, c.sectors);
        host->pExternalIoc = host;
        auto* out = New<ptr32<QM_CoreIoc>>();
        QM_GetIocBlockingReserved(host, out);
        ASSERT_NE(out->get(), nullptr);
        EXPECT_EQ((*out)->pExternalIoc.get(), host);
        EXPECT_EQ(QM_ReservedIocCount, 1u);
        EXPECT_EQ(QM_BuffersInProgress, c.buffers);
        EXPECT_EQ(QM_AccountedSizeOutstanding, c.accounted);
        // The queue is not drained on purpose: the host block must be ready to run, but its real
        // next step would start array work.
        EXPECT_EQ(pCallbackReadyQueueHead, host);
    });
}

// The buffer count is the sector count divided by 32 and rounded up: 32 gives 1, 33 gives 2, 100
// gives 4 and 640 gives 20. The walks add buffers but no accounted size, and a toss of the whole
// array, given as 0xFFFFFFFF, counts one buffer instead of a share of that number. Any callback
// outside these steps, here Record, adds to neither total.
INSTANTIATE_TEST_SUITE_P(
    NextSteps, AdmissionAccountingTest,
    ::testing::Values(AccountingCase{"generic", QM_GenericIoSplit, 100, 4, 100},
                      AccountingCase{"generic_one_buffer", QM_GenericIoSplit, 32, 1, 32},
                      AccountingCase{"bypass", QM_BypassIoSplit, 33, 2, 33},
                      AccountingCase{"flush_walk", QM_CacheFlushNextRegionStart, 640, 20, 0},
                      AccountingCase{"toss_walk_whole_array", QM_TossNextRegionStart, 0xFFFFFFFF, 1, 0},
                      AccountingCase{"other", Record, 100, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// One row for each admission limit: arrange brings the core's globals to the wanted state, and
// granted says whether the request should still get its block.
struct LimitCase {
    const char* name;
    std::function<void()> arrange;
    bool granted;
};

class AdmissionLimitTest : public IocWaitTest, public ::testing::WithParamInterface<LimitCase> {};

QM_CoreIoc g_dataWaiterStandIn;  // only its address sits on the data-memory queue

TEST_P(AdmissionLimitTest, EachLimitHoldsTheRequestBack) {
    const LimitCase& c = GetParam();
    RunOnLowStack([&] {
        // These two values are the base for the rows below: 50 buffers in progress is exactly at
        // the limit, and 40 in progress with 60 dirty reaches the upper limit of 100 before the
        // request adds its own.
        QM_ActiveBuffersLimitUpper = 100;
        QM_BuffersInProgressLimit = 50;
        // Runs after the base limits are set and before the request is made, so a row may override
        // anything set above.
        c.arrange();
        QM_Ioc* host = HostBlock(QM_GenericIoSplit, 64);
        auto* out = New<ptr32<QM_CoreIoc>>();
        QM_GetIocBlockingReserved(host, out);
        EXPECT_EQ(out->get() != nullptr, c.granted);
        // A refused request must be at the head of the reserved queue, and a granted one must not
        // be there; the single comparison covers both.
        EXPECT_EQ(pIocWaitingQueueHeadReserved == host, !c.granted);
        if (!c.granted) {
            // The number of blocks wanted is kept in the waiting block itself, to be read when its
            // turn comes.
            EXPECT_EQ(host->GetCount, 1u);
        }
        // The data waiter was just an address with no request behind it, so both ends of the queue
        // are cleared before anything could try to serve it.
        pDataMemoryWaitingQueueHead = pDataMemoryWaitingQueueTail = nullptr;
    });
}

// The accounted size is compared without the new request: at 4095 a request of 64 sectors is still
// admitted, although the sum of 4159 passes 4096, while at exactly 4096 it is held. The last two
// rows differ only in QM_InitConfigFlushDone: until that flag is set the dirty limit does not hold
// requests back.
INSTANTIATE_TEST_SUITE_P(
    Limits, AdmissionLimitTest,
    ::testing::Values(
        LimitCase{"all_clear", [] {}, true},
        LimitCase{"no_free_block", [] { while (QM_FreeIocCount) QM_GetIocNonBlocking(nullptr); }, false},
        LimitCase{"accounted_at_limit", [] { QM_AccountedSizeOutstanding = 4096; }, false},
        LimitCase{"accounted_below_limit", [] { QM_AccountedSizeOutstanding = 4095; }, true},
        LimitCase{"honest_queue", [] { QM_HonestQueue = 1; }, false},
        LimitCase{"data_memory_waiters",
                  [] { pDataMemoryWaitingQueueHead = pDataMemoryWaitingQueueTail = &g_dataWaiterStandIn; },
                  false},
        LimitCase{"reserved_at_limit", [] { QM_ReservedIocCount = 256; }, false},
        LimitCase{"buffers_at_limit", [] { QM_BuffersInProgress = 50; }, false},
        LimitCase{"ios_per_unit", [] { QM_IosThisUnit = 50000; }, false},
        LimitCase{"dirty_over_upper", [] { QM_BuffersInProgress = 40; QM_DirtyLru.Buffers = 60; }, false},
        LimitCase{"dirty_over_upper_during_start_up",
                  [] { QM_BuffersInProgress = 40; QM_DirtyLru.Buffers = 60; QM_InitConfigFlushDone = 0; },
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IocWaitTest, NewHostRequestQueuesBehindAReservedWaiterEvenWhenLimitsAdmit) {
    RunOnLowStack([&] {
        CarveDataBuffers(8);
        // Used here as a switch that holds the first request back; clearing it later serves nobody
        // by itself.
        QM_HonestQueue = 1;
        QM_Ioc* first = HostBlock(QM_GenericIoSplit);
        ptr32<QM_CoreIoc> firstOut = nullptr;
        QM_GetIocBlockingReserved(first, &firstOut);
        QM_HonestQueue = 0;  // every limit would admit now
        QM_Ioc* second = HostBlock(QM_GenericIoSplit);
        ptr32<QM_CoreIoc> secondOut = nullptr;
        QM_GetIocBlockingReserved(second, &secondOut);
        // With every limit open the second request would be admitted on its own merits. It must
        // still wait, or it would overtake the first.
        EXPECT_EQ(secondOut.get(), nullptr);
        EXPECT_EQ(QM_ReservedIocCount, 0u);

        // The next return admits both, in order.
        QM_FreeIoc(nullptr);
        // A null block adds nothing to the pool, yet the call still serves the waiting queues, and
        // one call goes on until both have been admitted.
        EXPECT_EQ(ReadyQueue(), (std::vector<QM_Ioc*>{first, second}));
        EXPECT_NE(firstOut.get(), nullptr);
        EXPECT_NE(secondOut.get(), nullptr);
        EXPECT_EQ(QM_ReservedIocCount, 2u);
        // Two requests of the default size, 8 sectors each.
        EXPECT_EQ(QM_AccountedSizeOutstanding, 16u);
    });
}

TEST_F(IocWaitTest, ReturnOfAnOrdinaryBlockAdmitsOnlyWithBufferHeadroom) {
    RunOnLowStack([&] {
        CarveDataBuffers(8);
        // With 8 buffers free, the sum of free and clean buffers starts out below this limit.
        QM_ActiveDataBufferLimit = 10;
        QM_HonestQueue = 1;
        QM_Ioc* host = HostBlock(QM_GenericIoSplit);
        ptr32<QM_CoreIoc> out = nullptr;
        QM_GetIocBlockingReserved(host, &out);
        QM_HonestQueue = 0;

        QM_CoreIoc* b = QM_GetIocNonBlocking(nullptr);
        QM_FreeIoc(b);  // 8 free + 0 clean buffers is not above 10
        EXPECT_EQ(out.get(), nullptr);

        QM_CleanLru.Buffers = 3;  // 8 + 3 > 10
        QM_FreeIoc(nullptr);
        // The null return freed no block. What changed is the sum of 11 buffers, which now lets
        // the waiter through.
        EXPECT_NE(out.get(), nullptr);
        EXPECT_EQ(ReadyQueue(), std::vector<QM_Ioc*>{host});
    });
}

TEST_F(IocWaitTest, ReturnOfAnAdmittedBlockAdmitsTheNextWithoutBufferHeadroom) {
    RunOnLowStack([&] {
        CarveDataBuffers(8);
        QM_ActiveDataBufferLimit = 10;
        // With a limit of one, the first grant fills the quota and the second request has to wait
        // for that very block.
        QM_ReservedIocLimit = 1;
        QM_Ioc* first = HostBlock(QM_GenericIoSplit);
        ptr32<QM_CoreIoc> firstOut = nullptr;
        QM_GetIocBlockingReserved(first, &firstOut);
        ASSERT_NE(firstOut.get(), nullptr);
        first->pCallback = Record;  // admitted and accounted; the test runs no array I/O
        // Empties the ready queue, so that the check at the end sees the second request alone.
        Drain();
        QM_Ioc* second = HostBlock(QM_GenericIoSplit);
        ptr32<QM_CoreIoc> secondOut = nullptr;
        QM_GetIocBlockingReserved(second, &secondOut);  // reserved limit reached
        EXPECT_EQ(secondOut.get(), nullptr);

        // Free buffers are still 8 against a limit of 10, so an ordinary return would admit
        // nobody. Returning a reserved block lowers the reserved count from 1 to 0 and admits the
        // next host, which brings it back to 1.
        QM_FreeIocReserved(firstOut);
        EXPECT_NE(secondOut.get(), nullptr);
        EXPECT_EQ(QM_ReservedIocCount, 1u);
        EXPECT_EQ(ReadyQueue(), std::vector<QM_Ioc*>{second});
    });
}

// ---- data buffers ------------------------------------------------------------------------

class DataMemoryTest : public IocWaitTest {
protected:
    void SetUp() override {
        IocWaitTest::SetUp();
        CarveDataBuffers(kBuffers);
    }

    // A core block with `lists` chained lists (its own plus extra ones).
    QM_CoreIoc* BlockWithLists(uint32_t lists) {
        QM_CoreIoc* b = Block();
        QM_AddrList* prev = &b->AddrList;
        // Counting starts at 1 because the block's own list is the first; with lists at 1 nothing
        // is chained.
        for (uint32_t i = 1; i < lists; i++) {
            auto* extra = New<QM_AddrList>();
            prev->pMoreAddr = extra;
            prev = extra;
        }
        return b;
    }

    // A filled element must describe one whole buffer that lies inside the carved memory and
    // starts on a buffer boundary.
    void ExpectBuffer(const QM_AddrElement& e) {
        EXPECT_EQ(e.Size, QM_DATA_BUFFER_SIZE);
        EXPECT_GE(uint64_t{e.PhysicalAddr}, dataStart_);
        EXPECT_LE(uint64_t{e.PhysicalAddr} + QM_DATA_BUFFER_SIZE, dataEnd_);
        EXPECT_EQ(uint64_t{e.PhysicalAddr} % QM_DATA_BUFFER_SIZE, 0u);
    }

    // More than two lists can hold (2 x 17 = 34), so handing out the whole pool takes a chain of
    // three.
    static constexpr uint32_t kBuffers = 40;
};

TEST_F(DataMemoryTest, GrantFillsTheChainAndFreeReturnsEveryBuffer) {
    QM_CoreIoc* b = BlockWithLists(2);
    // One list has room for 17 elements, so 20 buffers fill the first list and put 3 in the
    // second.
    QM_GetDataMemoryBlocking(b, &b->AddrList, 20, 0, nullptr);
    EXPECT_EQ(QM_FreeDataBufferCount, kBuffers - 20);
    Drain();
    EXPECT_EQ(g_ran, std::vector<QM_Ioc*>{b});

    QM_AddrList* second = b->AddrList.pMoreAddr;
    EXPECT_EQ(b->AddrList.PoolId, QM_ADDR_LIST_POOL_DATA);
    EXPECT_EQ(b->AddrList.MemoryId, kDataMemoryId);
    EXPECT_EQ(b->AddrList.MemAddrCount, 17u);
    EXPECT_EQ(second->MemoryId, kDataMemoryId);
    EXPECT_EQ(second->MemAddrCount, 3u);
    std::set<uint64_t> distinct;
    for (int i = 0; i < 17; i++) {
        ExpectBuffer(b->AddrList.pAddr[i]);
        distinct.insert(uint64_t{b->AddrList.pAddr[i].PhysicalAddr});
    }
    for (int i = 0; i < 3; i++) {
        ExpectBuffer(second->pAddr[i]);
        distinct.insert(uint64_t{second->pAddr[i].PhysicalAddr});
    }
    EXPECT_EQ(distinct.size(), 20u);

    // Given the head of the chain, the free also empties the lists behind it: the addresses are
    // zeroed in both, which is what makes the repeated free below harmless to the count.
    QM_FreeDataMemory(&b->AddrList);
    EXPECT_EQ(QM_FreeDataBufferCount, kBuffers);
    EXPECT_EQ(b->AddrList.MemoryId, 0u);
    EXPECT_EQ(uint64_t{b->AddrList.pAddr[0].PhysicalAddr}, 0u);
    EXPECT_EQ(uint64_t{second->pAddr[2].PhysicalAddr}, 0u);
    // Freeing the emptied chain again returns nothing.
    QM_FreeDataMemory(&b->AddrList);
    EXPECT_EQ(QM_FreeDataBufferCount, kBuffers);
    // Every buffer can be handed out again, each once.
    QM_CoreIoc* all = BlockWithLists(3);
    QM_GetDataMemoryBlocking(all, &all->AddrList, kBuffers, 0, nullptr);
    std::set<uint64_t> again;
    // The 40 buffers lie as 17, 17 and 6. Forty distinct addresses mean that the earlier free lost
    // none and put none back twice.
    for (QM_AddrList* l = &all->AddrList; l != nullptr; l = l->pMoreAddr)
        for (int i = 0; i < l->MemAddrCount; i++) again.insert(uint64_t{l->pAddr[i].PhysicalAddr});
    EXPECT_EQ(again.size(), kBuffers);
    EXPECT_EQ(QM_FreeDataBufferCount, 0u);
}

TEST_F(DataMemoryTest, KeepLeavesElementsThatAlreadyHoldABuffer) {
    QM_CoreIoc* b = Block();
    QM_GetDataMemoryBlocking(b, &b->AddrList, 1, 0, nullptr);
    const uint64_t kept = b->AddrList.pAddr[0].PhysicalAddr;
    // The count of 3 is the total wanted, and the 1 after it is how many leading elements to keep.
    // Only two more buffers are taken, and the free count ends at 37.
    QM_GetDataMemoryBlocking(b, &b->AddrList, 3, 1, nullptr);
    EXPECT_EQ(uint64_t{b->AddrList.pAddr[0].PhysicalAddr}, kept);
    EXPECT_EQ(b->AddrList.MemAddrCount, 3u);
    EXPECT_EQ(QM_FreeDataBufferCount, kBuffers - 3);
    EXPECT_NE(uint64_t{b->AddrList.pAddr[1].PhysicalAddr}, kept);
    EXPECT_NE(uint64_t{b->AddrList.pAddr[2].PhysicalAddr}, uint64_t{b->AddrList.pAddr[1].PhysicalAddr});
}

TEST_F(DataMemoryTest, WaitersAreServedInOrderAndAHeadThatCannotBeServedHoldsBackTheRest) {
    QM_CoreIoc* a = BlockWithLists(2);
    QM_CoreIoc* d = BlockWithLists(2);
    // Two grants of 19 leave 2 of the 40 free; 19 is more than one list holds, hence the chains.
    QM_GetDataMemoryBlocking(a, &a->AddrList, 19, 0, nullptr);
    QM_GetDataMemoryBlocking(d, &d->AddrList, 19, 0, nullptr);
    Drain();
    // Drops the two set-up grants, so that g_ran shows the waiters alone from here on.
    g_ran.clear();
    ASSERT_EQ(QM_FreeDataBufferCount, 2u);

    QM_CoreIoc* b = Block();
    // The direction flag selects which of the two blocked counters a wait adds to.
    b->Flags = QM_IOC_READ;
    QM_GetDataMemoryBlocking(b, &b->AddrList, 4, 0, nullptr);
    QM_CoreIoc* c = Block();
    c->Flags = QM_IOC_WRITE;
    QM_GetDataMemoryBlocking(c, &c->AddrList, 1, 0, nullptr);  // free, but b waits ahead
    Drain();
    EXPECT_TRUE(g_ran.empty());
    EXPECT_EQ(QM_FreeDataBufferCount, 2u);
    EXPECT_EQ(QM_Stats.ReadDataBlocked, 1u);
    EXPECT_EQ(QM_Stats.WriteDataBlocked, 1u);

    QM_FreeDataMemory(&d->AddrList);  // 21 free: b takes 4, then c takes 1
    Drain();
    EXPECT_EQ(g_ran, (std::vector<QM_Ioc*>{b, c}));
    EXPECT_EQ(QM_FreeDataBufferCount, 16u);
    EXPECT_NE(uint64_t{c->AddrList.pAddr[0].PhysicalAddr}, 0u);

    // A head wanting more than is there holds back a small request behind it.
    QM_CoreIoc* big = BlockWithLists(2);
    QM_GetDataMemoryBlocking(big, &big->AddrList, 20, 0, nullptr);
    QM_CoreIoc* small = Block();
    QM_GetDataMemoryBlocking(small, &small->AddrList, 1, 0, nullptr);
    QM_FreeDataMemory(&c->AddrList);  // 17 free: still not 20
    Drain();
    EXPECT_EQ(g_ran, (std::vector<QM_Ioc*>{b, c}));
    // The small request would fit in the 17 free buffers, but nothing is served past the head.
    EXPECT_EQ(pDataMemoryWaitingQueueHead, big);
    QM_FreeDataMemory(&b->AddrList);  // 21 free
    Drain();
    EXPECT_EQ(g_ran, (std::vector<QM_Ioc*>{b, c, big, small}));
    // The 21 buffers went as 20 to big and 1 to small.
    EXPECT_EQ(QM_FreeDataBufferCount, 0u);
    EXPECT_EQ(pDataMemoryWaitingQueueHead, nullptr);
}

// The block most recently passed to the grant callback. Tests set it to null first, so that a
// missing call can be told from an earlier one.
QM_CoreIoc* g_grantedBlock;
// A grant callback that does its own taking. A request that had to wait left its list and count in
// the block and these are used; where they are empty it falls back to the block's own list and one
// buffer.
void TakeBuffersItself(QM_Ioc* block) {
    auto* b = static_cast<QM_CoreIoc*>(block);
    g_grantedBlock = b;
    QM_GetDataMemoryNonBlocking(b->pDataMemoryList ? b->pDataMemoryList.get() : &b->AddrList,
                                b->DataMemoryCount ? b->DataMemoryCount : 1, 0);
}

TEST_F(DataMemoryTest, GrantCallbackIsCalledInsteadOfFillingTheList) {
    g_grantedBlock = nullptr;
    QM_CoreIoc* now = Block();
    QM_GetDataMemoryBlocking(now, &now->AddrList, 1, 0, TakeBuffersItself);
    EXPECT_EQ(g_grantedBlock, now);  // called at once, not scheduled
    EXPECT_EQ(pCallbackReadyQueueHead, nullptr);
    EXPECT_EQ(QM_FreeDataBufferCount, kBuffers - 1);

    QM_CoreIoc* hog = BlockWithLists(3);
    // Takes the remaining 39 buffers, so the next request cannot be met at once.
    QM_GetDataMemoryBlocking(hog, &hog->AddrList, kBuffers - 1, 0, nullptr);
    Drain();
    g_grantedBlock = nullptr;
    QM_CoreIoc* later = Block();
    QM_GetDataMemoryBlocking(later, &later->AddrList, 2, 0, TakeBuffersItself);
    EXPECT_EQ(g_grantedBlock, nullptr);
    // While the request waits, its callback and count are kept in the block, where
    // TakeBuffersItself finds the count when its turn comes.
    EXPECT_TRUE(later->pDataMemoryCallback == TakeBuffersItself);
    EXPECT_EQ(later->DataMemoryCount, 2u);
    // The callback runs inside this free, without a Drain: 39 buffers come back and it takes 2 of
    // them at once.
    QM_FreeDataMemory(&hog->AddrList);
    EXPECT_EQ(g_grantedBlock, later);
    EXPECT_EQ(QM_FreeDataBufferCount, kBuffers - 1 - 2);
}

TEST_F(DataMemoryTest, BufferReturnAdmitsAHostRequestHeldBackByDataWaiters) {
    RunOnLowStack([&] {
        QM_CoreIoc* hog = BlockWithLists(3);
        QM_GetDataMemoryBlocking(hog, &hog->AddrList, kBuffers, 0, nullptr);
        QM_CoreIoc* waiter = Block();
        QM_GetDataMemoryBlocking(waiter, &waiter->AddrList, 2, 0, nullptr);
        QM_Ioc* host = HostBlock(QM_GenericIoSplit);
        ptr32<QM_CoreIoc> out = nullptr;
        QM_GetIocBlockingReserved(host, &out);  // data waiters ahead: queued
        EXPECT_EQ(out.get(), nullptr);
        Drain();
        // Forgets the run of hog, whose grant was drained just above.
        g_ran.clear();

        QM_FreeDataMemory(&hog->AddrList);
        // One return does both: the waiter gets its 2 buffers and leaves the data queue, and with
        // that queue empty the host request is admitted behind it.
        EXPECT_EQ(ReadyQueue(), (std::vector<QM_Ioc*>{waiter, host}));
        EXPECT_NE(out.get(), nullptr);
    });
}

}  // namespace
}  // namespace zd::test::runtime
