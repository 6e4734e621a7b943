// The request splitter: stripe-aligned children, the in-flight limit, one completion of the
// parent with the last failing child's status, the wait for split blocks, and scatter positions.
#include <algorithm>

#include "engine_fixture.h"

namespace zd::test::engine {
namespace {

// The tests build an array in slot kSlot, send a request through QM_PerformIo and read what was
// started from g_started and g_startedAs. Except where the driver finishes a child inside its
// start, they act as the bus and finish children by hand, which lets them choose the order and
// status of completions.
class SplitTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        CarvePool();
    }

    QM_CoreLogicalDevice* Array(uint32_t type, uint32_t firstCount, uint32_t secondCount) {
        QM_CoreLogicalDevice* a = MakeArray(kSlot, type, firstCount, secondCount, 1u << 24);
        HoldRow(kSlot);
        return a;
    }

    // Children started so far, as (start, count).
    static std::vector<std::pair<uint64_t, uint32_t>> Children() {
        // Built from g_startedAs, which holds values noted at start time, because a split block
        // returned to the pool can serve a later child and then no longer describes the earlier
        // one.
        std::vector<std::pair<uint64_t, uint32_t>> c;
        for (const Started& b : g_startedAs) c.emplace_back(b.start, b.count);
        return c;
    }

    // Finishes started children in start order (from outside the core, as a bus
    // completion would) until none is left in flight.
    void FinishAll(uint32_t status = QM_STS_SUCCESS) {
        // Finishing a child can start more and grow g_started, so the size is read again on each
        // pass and the child is reached by index rather than by iterator. finished_ moves on
        // before the child finishes, so the cursor is already right when new children appear.
        for (size_t i = finished_; i < g_started.size(); i = finished_) {
            finished_ = i + 1;
            FinishOutside(g_started[i], status);
        }
    }
    static void FinishOutside(QM_Ioc* child, uint32_t status) {
        // The raise and the lower must balance, since the count outlives this call. The queue is
        // drained only after the count is back down, and follow-up children have been started by
        // the time this returns; the loops in the tests rely on that.
        QM_CoreActive += 1;
        Finish(child, status);
        QM_CoreActive -= 1;
        QM_DrainCallbackQueue();
    }

    static constexpr uint32_t kSlot = 4;
    // Index in g_started of the first child not yet finished. It is shared by FinishAll and the
    // tests that finish children by hand, and must go back to 0 whenever g_started is cleared.
    size_t finished_ = 0;
};

TEST_F(SplitTest, ChildrenEndOnStripeBoundaries) {
    struct Case {
        const char* what;
        uint32_t type, firstCount, secondCount;
        uint64_t start;
        std::vector<uint32_t> sizes;
    };
    // A child takes at most 8192 sectors and is cut back to the last stripe edge. With a
    // 384-sector stripe and start 100, 100 + 8192 = 8292 lies 228 past an edge, so the first child
    // gets 7964 and ends at 8064. The second gets 8064, and the remaining 3972 go to the last. In
    // the two-set rows 8192 is already aligned, so nothing is cut.
    const Case cases[] = {
        {"raid5x4 at 100", QM_RAID50, 1, 4, 100, {7964, 8064, 3972}},
        {"raid5x4 at 0", QM_RAID50, 1, 4, 0, {8064, 8064, 3872}},
        {"two-set stripe", QM_RAID50, 2, 1, 0, {8192, 8192, 3616}},
        {"two-set mirror pair", QM_RAID10N, 2, 2, 0, {8192, 8192, 3616}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All rows run in one test body, so the records of the previous row must go or its
        // children would be counted again.
        g_started.clear();
        g_startedAs.clear();
        g_completed.clear();
        finished_ = 0;
        Array(c.type, c.firstCount, c.secondCount);
        QM_Ioc* r = Request(kSlot, QM_IOC_WRITE, c.start, 20000);
        QM_PerformIo(r);
        auto children = Children();
        ASSERT_EQ(children.size(), c.sizes.size());
        uint64_t next = c.start;
        for (size_t i = 0; i < children.size(); i++) {
            EXPECT_EQ(children[i].first, next);
            EXPECT_EQ(children[i].second, c.sizes[i]);
            next += children[i].second;
        }
        EXPECT_EQ(CompletionsOf(r), 0u);
        FinishAll();
        EXPECT_EQ(CompletionsOf(r), 1u);
        EXPECT_EQ(g_completed.back().status, QM_STS_SUCCESS);
        // Each block taken for a child has to be back in the pool once the parent is done.
        EXPECT_EQ(QM_SplitIocStackPointer, QM_SPLIT_IOC_COUNT);
    }
}

TEST_F(SplitTest, AtMostEightChildrenInFlightAndTheParentCompletesOnce) {
    Array(QM_RAID50, 1, 4);
    // Twelve children of 8064 sectors cover 96768, and the thirteenth takes the last 3232.
    QM_Ioc* r = Request(kSlot, QM_IOC_READ, 0, 100000);  // 13 children
    QM_PerformIo(r);
    EXPECT_EQ(g_started.size(), 8u);
    uint32_t maxInFlight = 0;
    while (finished_ < g_started.size()) {
        // Measured before each finish, when the slot freed by the previous one has already been
        // refilled. A ninth child in flight would show up here.
        maxInFlight = std::max<uint32_t>(maxInFlight, static_cast<uint32_t>(g_started.size() - finished_));
        FinishOutside(g_started[finished_++], QM_STS_SUCCESS);
    }
    EXPECT_EQ(maxInFlight, 8u);
    EXPECT_EQ(g_started.size(), 13u);
    uint64_t covered = 0;
    for (auto [start, count] : Children()) {
        EXPECT_EQ(start, covered);
        covered += count;
        if (covered < 100000) {
            EXPECT_EQ(covered % 384, 0u);  // every child but the last ends on a stripe
        }
    }
    EXPECT_EQ(covered, 100000u);
    EXPECT_EQ(CompletionsOf(r), 1u);
    // The request counts once in the statistics however many children it has, while the array's
    // activity count goes up per child.
    EXPECT_EQ(QM_Stats.CoreIocTotalRequests, 1u);
    EXPECT_EQ(QM_CoreLogicalDeviceArray[kSlot]->ActivityCount, 13u);
}

TEST_F(SplitTest, TheLastFailingChildsStatusIsTheParents) {
    Array(QM_RAID50, 2, 1);
    QM_Ioc* r = Request(kSlot, QM_IOC_READ, 0, 5 * 8192);
    QM_PerformIo(r);
    ASSERT_EQ(g_started.size(), 5u);
    // Indexed by child, not by finishing order. Child 3 fails first with the I/O error, child 1
    // then replaces it, and the later success of child 4 must not wipe out the failure.
    const uint32_t statuses[] = {QM_STS_SUCCESS, QM_STS_MEDIA_ERROR, QM_STS_SUCCESS, QM_STS_IO_ERROR, QM_STS_SUCCESS};
    // Finish in the order 0, 3, 2, 1, 4: the last failure to finish is child 1 (37).
    for (const size_t i : {0u, 3u, 2u, 1u, 4u}) FinishOutside(g_started[i], statuses[i]);
    ASSERT_EQ(CompletionsOf(r), 1u);
    EXPECT_EQ(g_completed.back().status, QM_STS_MEDIA_ERROR);
}

TEST_F(SplitTest, SmallRequestCrossingATransformationEdgeIsSplitThere) {
    QM_CoreLogicalDevice* a = Array(QM_RAID50, 1, 3);
    QM_CoreLogicalDevice* t = MakeArray(kSlot + 1, QM_RAID50, 1, 3, 1u << 24, 1u << 24, false);
    a->TransformLogicalDevice = t;
    a->TransformFlags = QM_CORE_TRANSFORM_FROM_BEGINNING;
    a->TransformProtectStart = 5000;
    a->TransformProtectSize = 256;
    // Sectors 4950 to 5049 straddle the protected range's start at 5000. At 100 sectors the
    // request is far below the size limit, so only that edge can cause the cut into 50 and 50.
    QM_Ioc* r = Request(kSlot, QM_IOC_WRITE, 4950, 100);
    QM_PerformIo(r);
    const std::vector<std::pair<uint64_t, uint32_t>> expected = {{4950, 50}, {5000, 50}};
    EXPECT_EQ(Children(), expected);
    FinishAll();
    EXPECT_EQ(CompletionsOf(r), 1u);
}

TEST_F(SplitTest, ForcedSplitOrExternalMode) {
    Array(QM_RAID50, 1, 3);
    QM_ForceSplit = 1;
    QM_Ioc* r = Request(kSlot, QM_IOC_READ, 10, 8);
    QM_PerformIo(r);
    ASSERT_EQ(g_started.size(), 1u);
    EXPECT_NE(g_started[0], r);  // a child
    FinishAll();
    EXPECT_EQ(CompletionsOf(r), 1u);

    // QM_ForceSplit is still 1 here, so this also shows that external mode wins over a forced
    // split, even for a request well above 8192 sectors.
    init_->UseInternalMode = 0;
    QM_Ioc* big = Request(kSlot, QM_IOC_READ, 0, 50000);
    QM_PerformIo(big);
    ASSERT_EQ(g_started.size(), 2u);
    EXPECT_EQ(g_started[1], big);  // sent whole
}

TEST_F(SplitTest, ParentsWaitInOrderForSplitBlocks) {
    Array(QM_RAID50, 2, 1);
    // Only three split blocks left.
    QM_SplitIocStackPointer = 3;
    QM_Ioc* first = Request(kSlot, QM_IOC_READ, 0, 4 * 8192);
    QM_Ioc* second = Request(kSlot, QM_IOC_READ, 1u << 20, 2 * 8192);
    // One sector more than a full child, so this parent needs two blocks. The three parents need 4
    // + 2 + 2 = 8 children from three blocks.
    QM_Ioc* third = Request(kSlot, QM_IOC_READ, 2u << 20, 8192 + 1);
    QM_PerformIo(first);
    QM_PerformIo(second);
    QM_PerformIo(third);
    EXPECT_EQ(g_started.size(), 3u);
    // The first parent took all three blocks and still lacks its fourth, so it waits at the head,
    // before the two that got none.
    EXPECT_EQ(QM_SplitIocQueueHead, first);
    // Each finished child frees a block; waiting parents get their first child in arrival order.
    while (finished_ < g_started.size() && finished_ < 64) FinishOutside(g_started[finished_++], QM_STS_SUCCESS);
    std::vector<QM_Ioc*> parents;
    for (const Started& c : g_startedAs) parents.push_back(c.parent);
    ASSERT_EQ(parents.size(), 8u);
    const auto firstChildOf = [&](QM_Ioc* p) { return std::find(parents.begin(), parents.end(), p) - parents.begin(); };
    EXPECT_EQ(std::count(parents.begin(), parents.end(), first), 4);
    EXPECT_EQ(std::count(parents.begin(), parents.end(), second), 2);
    EXPECT_EQ(std::count(parents.begin(), parents.end(), third), 2);
    EXPECT_LT(firstChildOf(second), firstChildOf(third));
    EXPECT_GT(firstChildOf(second), 2);  // only after a block came back
    for (QM_Ioc* p : {first, second, third}) EXPECT_EQ(CompletionsOf(p), 1u);
    EXPECT_EQ(QM_SplitIocStackPointer, 3u);
    EXPECT_EQ(QM_SplitIocQueueHead, nullptr);
    EXPECT_EQ(QM_SplitIocQueueTail, nullptr);
}

TEST_F(SplitTest, ChildrenFinishingInsideTheirStartDoNotNest) {
    Array(QM_RAID50, 1, 4);
    // With this start routine the whole chain of 25 children runs within QM_PerformIo, so the
    // parent must be complete when that call returns, with no help from FinishAll.
    QM_CoreLogicalDeviceDriverArray[kSlot].pStartIo = FinishAtOnceStart;
    QM_Ioc* r = Request(kSlot, QM_IOC_WRITE, 0, 200000);
    QM_PerformIo(r);
    EXPECT_EQ(CompletionsOf(r), 1u);
    EXPECT_EQ(g_completed.back().status, QM_STS_SUCCESS);
    uint64_t covered = 0;
    for (auto [start, count] : Children()) covered += count;
    EXPECT_EQ(covered, 200000u);
    EXPECT_EQ(QM_SplitIocStackPointer, QM_SPLIT_IOC_COUNT);
    EXPECT_EQ(QM_CoreActive, 0u);
}

TEST_F(SplitTest, ArrayVanishingMidSplitFailsTheRestOnce) {
    Array(QM_RAID50, 2, 1);
    QM_Ioc* r = Request(kSlot, QM_IOC_READ, 0, 20 * 8192);
    QM_PerformIo(r);
    ASSERT_EQ(g_started.size(), 8u);
    QM_CoreLogicalDevice* saved = QM_CoreLogicalDeviceArray[kSlot];
    // Only 8 of the 20 children have started, so the next completion makes the splitter look up
    // the array again and find nothing.
    QM_CoreLogicalDeviceArray[kSlot] = nullptr;
    // The next child cannot find its array: it fails, and no further child is made.
    FinishOutside(g_started[finished_++], QM_STS_SUCCESS);
    EXPECT_EQ(CompletionsOf(r), 0u);  // seven children still in flight
    FinishAll();
    QM_CoreLogicalDeviceArray[kSlot] = saved;
    EXPECT_EQ(g_started.size(), 8u);
    ASSERT_EQ(CompletionsOf(r), 1u);
    // All eight started children succeeded, so the failure can come only from the child that could
    // not be started.
    EXPECT_EQ(g_completed.back().status, QM_STS_FAILURE);
    EXPECT_EQ(QM_SplitIocStackPointer, QM_SPLIT_IOC_COUNT);
}

TEST_F(SplitTest, ChildrenCarryTheirScatterPosition) {
    Array(QM_RAID50, 2, 1);
    QM_SplitAtSize = 256;
    // Two chained lists: 17 elements of 24 KB (48 sectors), then elements of 1 MB.
    auto* more = New<QM_AddrList>();
    QM_Ioc* r = Request(kSlot, QM_IOC_READ, 0, 17 * 48 + 1000);
    for (uint32_t i = 0; i < QM_ADDR_LIST_ELEMENTS; i++) {
        r->AddrList.pAddr[i] = {0x100000ull * (i + 1), 48 * 512};
        more->pAddr[i] = {0x80000000ull + 0x100000ull * i, 2048 * 512};
    }
    r->AddrList.MemAddrCount = QM_ADDR_LIST_ELEMENTS;
    r->AddrList.pMoreAddr = more;
    // Only the first element of the second list counts, though the loop filled them all. Its 2048
    // sectors are enough for the part of the request that passes the first list.
    more->MemAddrCount = 1;
    r->AddrElement = 1;
    r->AddrOffset = 512;  // the data starts one sector into element 1
    // High enough for all children to start without a completion, so their blocks are all still in
    // use and can be read directly from g_started below.
    QM_MaxSplitOutstandingLimit = 100;
    QM_PerformIo(r);
    ASSERT_GE(g_started.size(), 5u);
    // Expected: each child starts where the bytes before it end.
    uint64_t sectorsBefore = 0;
    for (QM_Ioc* c : g_started) {
        // Position of byte sectorsBefore * 512 counted from (element 1, offset 512).
        uint64_t bytes = sectorsBefore * 512 + 48 * 512 + 512;  // from the start of element 0
        const QM_AddrList* list = &r->AddrList;
        uint32_t element = static_cast<uint32_t>(bytes / (48 * 512));
        uint32_t offset = static_cast<uint32_t>(bytes % (48 * 512));
        if (element >= QM_ADDR_LIST_ELEMENTS) {
            bytes -= QM_ADDR_LIST_ELEMENTS * 48 * 512ull;
            list = more;
            element = static_cast<uint32_t>(bytes / (2048 * 512));
            offset = static_cast<uint32_t>(bytes % (2048 * 512));
        }
        EXPECT_EQ(c->pAddrList.get(), list) << sectorsBefore;
        EXPECT_EQ(c->AddrElement, element) << sectorsBefore;
        EXPECT_EQ(c->AddrOffset, offset) << sectorsBefore;
        sectorsBefore += c->SectorCount;
    }
    EXPECT_EQ(sectorsBefore, r->SectorCount);
    FinishAll();
    EXPECT_EQ(CompletionsOf(r), 1u);
}

}  // namespace
}  // namespace zd::test::engine
