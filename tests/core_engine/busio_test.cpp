// Bus I/O dispatch: routing by the low 3 bits of the path, counting, the continuation swap
// and completions inside and outside core work.
#include "engine_fixture.h"

namespace zd::test::engine {
namespace {

// Sends hand-built member blocks through QM_DoBusIo and checks where they land, what is counted
// and when they complete. Dispatch puts its own callback in the block and keeps the caller's in
// pExternalCallback. BusComplete then enters through that inner callback, which lowers the active
// count, restores the caller's callback and either runs it or leaves it queued, depending on
// QM_CoreActive.
class BusIoTest : public EngineTest {
protected:
    QM_CoreIoc* Member(uint16_t handle, uint16_t route, uint32_t flags, uint64_t sector, uint32_t count) {
        QM_CoreIoc* b = MapBlock(0, 0, flags);
        b->DevHandle.Internal = handle;
        b->DevHandle.RoutingPath = route;
        b->SectorStart = sector;
        b->SectorCount = count;
        b->pCallback = Completed;
        // Starts nonzero so that the routing test can see dispatch set it back to 0.
        b->RetryCount = 5;
        return b;
    }
};

TEST_F(BusIoTest, LowestLevelPicksTheBusAndIsStripped) {
    struct Case {
        uint16_t route;
        uint32_t bus;
        uint16_t remaining;
    };
    // Route 0x00d2 is binary 11010 010: the low bits 2 pick g_bus[1], and the shift by 3 leaves
    // 0x1a.
    for (const Case c : {Case{0x0009, 0, 1}, Case{0x0001, 0, 0}, Case{0x0002, 1, 0}, Case{0x00d2, 1, 0x1a}}) {
        g_bus[0].clear();
        g_bus[1].clear();
        QM_CoreIoc* b = Member(0x33, c.route, QM_IOC_READ, 100, 8);
        QM_DoBusIo(b);
        ASSERT_EQ(g_bus[c.bus].size(), 1u) << c.route;
        EXPECT_TRUE(g_bus[1 - c.bus].empty());
        EXPECT_EQ(g_bus[c.bus][0].route, c.remaining);
        EXPECT_EQ(g_bus[c.bus][0].handle, 0x33);
        EXPECT_EQ(b->RetryCount, 0u);
        EXPECT_TRUE(b->pCallback == QM_DoBusIoDoCallback);
        EXPECT_TRUE(b->pExternalCallback == Completed);
    }
}

TEST_F(BusIoTest, RequestsAreCountedByDirection) {
    QM_Ticks = 40;
    QM_CoreIoc* r = Member(1, 1, QM_IOC_READ, 0, 16);
    QM_CoreIoc* w = Member(1, 1, QM_IOC_WRITE, 0, 24);
    QM_DoBusIo(r);
    QM_DoBusIo(w);
    EXPECT_EQ(QM_Stats.BusIocActive, 2u);
    EXPECT_EQ(QM_Stats.BusIocActiveMax, 2u);
    EXPECT_EQ(QM_Stats.BusIocTotalRequests, 2u);
    EXPECT_EQ(QM_Stats.BusIocTotalSectorsRead, 16u);
    EXPECT_EQ(QM_Stats.BusIocTotalSectorsWrite, 24u);
    EXPECT_EQ(static_cast<uint64_t>(QM_Stats.DiskSectorsTransfered), 40u);
    EXPECT_EQ(r->TimeStamp, 40);
    // The block was stamped at tick 40, so completing at 47 gives a latency of 7.
    QM_Ticks = 47;
    QM_HonestQueue = 1;
    BusComplete(r, QM_STS_SUCCESS);
    EXPECT_EQ(QM_Stats.BusIocActive, 1u);
    EXPECT_EQ(QM_Stats.WorstLatencyLower, 7u);
    EXPECT_EQ(QM_HonestQueue, 0u);
    EXPECT_TRUE(r->pCallback == Completed);
    BusComplete(w, QM_STS_MEDIA_ERROR);
    EXPECT_EQ(QM_Stats.BusIocActive, 0u);
    EXPECT_EQ(QM_Stats.BusIocActiveMax, 2u);
    ASSERT_EQ(g_completed.size(), 2u);
    EXPECT_EQ(g_completed[1].status, QM_STS_MEDIA_ERROR);
}

TEST_F(BusIoTest, CompletionInsideCoreWorkWaitsForTheOutermostEntry) {
    // A bus that completes inside the call.
    init_->pLowerStartIo[0] = [](QM_Ioc* b) -> uint32_t {
        BusComplete(b, QM_STS_SUCCESS);
        return 0;
    };
    QM_CoreIoc* b = Member(1, 1, QM_IOC_READ, 0, 8);
    // Stands for core work in progress, so the completion made inside QM_DoBusIo must be queued.
    QM_CoreActive = 1;
    QM_DoBusIo(b);
    EXPECT_TRUE(g_completed.empty());
    QM_CoreActive = 0;
    // Setting the counter to 0 by hand runs nothing, so the queue has to be drained explicitly.
    QM_DrainCallbackQueue();
    EXPECT_EQ(CompletionsOf(b), 1u);
}

TEST_F(BusIoTest, InterruptTimeCompletionRunsAtOnce) {
    QM_CoreIoc* b = Member(1, 1, QM_IOC_READ, 0, 8);
    QM_DoBusIo(b);
    EXPECT_TRUE(g_completed.empty());
    BusComplete(b, QM_STS_SUCCESS);  // outside any core work
    EXPECT_EQ(CompletionsOf(b), 1u);
    EXPECT_EQ(pCallbackReadyQueueHead, nullptr);
}

TEST_F(BusIoTest, RouteWithoutABusFailsThroughTheCompletion) {
    init_->pLowerStartIo[1] = nullptr;
    // Routes 0 and 0x10 have low bits 0, which name no bus; route 2 names the one whose start
    // function was just removed.
    for (const uint16_t route : {uint16_t{0}, uint16_t{2}, uint16_t{0x10}}) {
        QM_CoreIoc* b = Member(1, route, QM_IOC_WRITE, 0, 8);
        QM_DoBusIo(b);
        EXPECT_EQ(CompletionsOf(b), 1u) << route;
        EXPECT_EQ(b->ReturnStatus, QM_STS_INVALID_ROUTING_PATH);
    }
    EXPECT_EQ(QM_Stats.BusIocActive, 0u);
}

}  // namespace
}  // namespace zd::test::engine
