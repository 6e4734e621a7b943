// The drive queue on its own: the order in which parked requests come back out.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qm_globalstatuscodes.h"
#include "qm_hw_deviceio.h"
#include "qm_kv.h"
#include "unit_world.h"
#include "zd/lowstack.h"

namespace {

using hwunit::Boot;
using hwunit::NewBlock;

// A queue as a port's StartIo uses it: every request offered counts, every request issued
// becomes the last started one.
struct Queue {
    // Each Queue allocates its own list structure and does not release it. The constructor zeroes
    // it, so both list indexes start at 0 and no request counts as last started.
    QM_QueueIOListStruct* q = zd::test::LowNew<QM_QueueIOListStruct>();
    Queue() { std::memset(static_cast<void*>(q), 0, sizeof(*q)); }

    QM_Ioc* Park(uint64_t sector, uint32_t flags = QM_IOC_READ) {
        QM_Ioc* b = NewBlock(flags, sector, 8);
        // Counted before the request is queued, because the offer that reaches the latency limit
        // is the one that asks for a list switch.
        q->StartCount++;
        QM_QueueIo(q, b);
        return b;
    }
    // Places the sweep at a sector without parking anything: the block only serves as the last
    // started request.
    void Started(uint64_t sector, uint32_t flags = QM_IOC_READ) { q->pLastStarted = NewBlock(flags, sector, 8); }
    // Takes n requests (all when n is 0) and returns their sectors.
    std::vector<uint64_t> Take(size_t n = 0) {
        std::vector<uint64_t> out;
        while (n == 0 || out.size() < n) {
            QM_Ioc* b = QM_NextIo(q);
            if (b == nullptr) break;
            // The sweep position is taken from the last started request, so it has to move on
            // before the next request is chosen or parked.
            q->pLastStarted = b;
            out.push_back(b->SectorStart);
        }
        return out;
    }
    uint32_t Total() const { return q->Count[0] + q->Count[1] + q->Count[2]; }
};

using Sectors = std::vector<uint64_t>;

TEST(Elevator, AnEmptyQueueGivesNothing) {
    Boot([] {
        Queue q;
        EXPECT_EQ(QM_NextIo(q.q), nullptr);
        // The empty case is checked in both modes, sorted by default and then in arrival order.
        QM_SortQueueEnable = 0;
        EXPECT_EQ(QM_NextIo(q.q), nullptr);
    });
}

TEST(Elevator, WithSortingOffRequestsComeBackInArrivalOrder) {
    Boot([] {
        QM_SortQueueEnable = 0;
        Queue q;
        for (uint64_t s : {50, 10, 90, 10, 30}) q.Park(s);
        q.Park(5, QM_IOC_READ | QM_IOC_HIGH_PRIORITY);
        // With sorting off the high-priority flag has no effect: the sixth request joins list 0
        // like the others and comes out last.
        EXPECT_EQ(q.q->Count[0], 6u);
        EXPECT_EQ(q.Take(), (Sectors{50, 10, 90, 10, 30, 5}));
        EXPECT_EQ(q.Total(), 0u);
    });
}

TEST(Elevator, TheSweepGoesUpFromTheLastIssuedSectorThenDownFromTheTop) {
    Boot([] {
        Queue q;
        q.Started(50);
        for (uint64_t s : {60, 55, 10, 70, 30}) q.Park(s);
        // From 50 the way up meets 55, 60 and 70; the requests below the start follow from the top
        // down, 30 and then 10.
        EXPECT_EQ(q.Take(), (Sectors{55, 60, 70, 30, 10}));
        EXPECT_EQ(q.Total(), 0u);
        // The highest number of requests parked at one time, which stays at 5 after the queue has
        // been emptied.
        EXPECT_EQ(QM_MaxQueueIo, 5u);
    });
}

TEST(Elevator, ArrivalsAheadOfTheSweepAreMetOnTheWayUp) {
    Boot([] {
        Queue q;
        q.Started(0);
        for (uint64_t s : {10, 40, 80}) q.Park(s);
        EXPECT_EQ(q.Take(1), (Sectors{10}));
        q.Park(20);  // between the last issued (10) and the next (40): served next
        q.Park(5);   // behind the sweep: waits for the way down
        q.Park(60);
        EXPECT_EQ(q.Take(), (Sectors{20, 40, 60, 80, 5}));
    });
}

TEST(Elevator, EqualSectorsKeepTheirArrivalOrder) {
    Boot([] {
        Queue q;
        std::vector<QM_Ioc*> same;
        q.Park(10);
        for (int i = 0; i < 3; i++) same.push_back(q.Park(20));
        q.Park(30);
        same.push_back(q.Park(20));  // lands in the middle, after the earlier ones
        // Blocks are compared instead of sectors, since four requests share sector 20 and their
        // sectors could not show a swapped order.
        std::vector<QM_Ioc*> order;
        while (QM_Ioc* b = QM_NextIo(q.q)) order.push_back(b);
        ASSERT_EQ(order.size(), 6u);
        // Sector 10 is at position 0 and sector 30 at position 5, which leaves positions 1 to 4
        // for the four equal ones.
        EXPECT_EQ(std::vector<QM_Ioc*>(order.begin() + 1, order.begin() + 5), same);
    });
}

TEST(Elevator, HighPriorityRequestsGoFirst) {
    Boot([] {
        Queue q;
        for (uint64_t s : {10, 20, 30}) q.Park(s);
        q.Park(99, QM_IOC_WRITE | QM_IOC_HIGH_PRIORITY);
        q.Park(1, QM_IOC_WRITE | QM_IOC_HIGH_PRIORITY);
        EXPECT_EQ(q.q->Count[QM_QUEUE_HIGH_PRIORITY], 2u);
        EXPECT_EQ(q.Take(2), (Sectors{99, 1})) << "the high-priority list keeps its own cursor";
        EXPECT_EQ(q.Take(), (Sectors{10, 20, 30}));
    });
}

TEST(Elevator, AFullListTurnsNewArrivalsToTheOtherList) {
    Boot([] {
        Queue q;
        q.Started(0);
        for (uint64_t s = 100; s < 113; s++) q.Park(s);  // 13 > QM_MaxIoQueueDepth
        q.Park(5);
        // All 13 requests, sectors 100 to 112, went into the served list. The next arrival finds
        // it over the depth limit and opens the other list, which counts as one switch.
        EXPECT_EQ(q.q->Count[q.q->ActiveList], 13u);
        EXPECT_EQ(q.q->Count[q.q->InsertList], 1u);
        EXPECT_NE(q.q->ActiveList, q.q->InsertList);
        EXPECT_EQ(QM_SwitchList, 1u);
        // The lower sector waits until the served list has drained: no starvation by a
        // stream of requests in front of it.
        Sectors expected;
        for (uint64_t s = 100; s < 113; s++) expected.push_back(s);
        expected.push_back(5);
        EXPECT_EQ(q.Take(), expected);
        EXPECT_EQ(q.Total(), 0u);
    });
}

TEST(Elevator, ASwitchRequestSwapsTheListsOnceTheServedOneIsEmpty) {
    Boot([] {
        Queue q;
        q.Started(0);
        for (uint64_t s = 200; s < 214; s++) q.Park(s);   // list 0, then one into list 1
        EXPECT_EQ(q.Take(13).size(), 13u);                 // list 0 drained
        // Park raises the count by one before queueing, so the next offer arrives with exactly
        // QM_MaxIoQueueLatency.
        q.q->StartCount = QM_MaxIoQueueLatency - 1;        // the next offer asks for a switch
        q.Park(50);
        EXPECT_EQ(q.q->ActiveList, 1u) << "the waiting list became the served one";
        EXPECT_EQ(q.q->InsertList, 0u);
        EXPECT_EQ(q.q->SwitchPending, 0u);
        EXPECT_EQ(q.Take(), (Sectors{213, 50}));
    });
}

// ---- flush and restart ----------------------------------------------------------------------------

TEST(Elevator, AFlushEndsEveryParkedRequestWith25ThroughTheFifo) {
    Boot([] {
        Queue q;
        // Sixteen requests overflow the first list as in the test above, so together with the
        // high-priority one all three lists hold something when the flush comes.
        for (uint64_t s = 0; s < 16; s++) q.Park(1000 - s);
        q.Park(7, QM_IOC_READ | QM_IOC_HIGH_PRIORITY);
        QM_FlushQueueList(q.q);
        EXPECT_EQ(q.Total(), 0u);
        EXPECT_EQ(QM_NextIo(q.q), nullptr);
        EXPECT_TRUE(hwunit::Completed().empty()) << "only through the FIFO";
        const std::vector<QM_IocCallback> called = hwunit::DrainFifo();
        EXPECT_EQ(called.size(), 17u);
        ASSERT_EQ(hwunit::Completed().size(), 17u);
        for (const hwunit::Done& d : hwunit::Completed()) EXPECT_EQ(d.status, QM_STS_IO_ERROR);
        q.Park(3);
        EXPECT_EQ(q.Take(), (Sectors{3})) << "the queue works after a flush";
    });
}

TEST(Elevator, ARestartSendsOneRequestBackToTheEntry) {
    Boot([] {
        Queue q;
        q.Park(10);
        q.Park(20);
        QM_RestartQueueList(q.q);
        EXPECT_EQ(q.Total(), 1u);
        ASSERT_TRUE(pHWCallbackReadyQueueHead);
        // Of the two parked requests the one at sector 10 leaves the queue. It waits in the FIFO
        // with the device I/O callback, so the next drain sends it through the entry again.
        EXPECT_EQ(pHWCallbackReadyQueueHead->SectorStart, 10u);
        EXPECT_EQ(QM_HW_CommonWords(pHWCallbackReadyQueueHead)->pHwCallback.get(), QM_HW_CMN_DeviceIOCallback);
    });
}

TEST(Elevator, AnIdleAdapterRestartsOneRequestPerNonEmptyList) {
    Boot([] {
        QM_KV_AdapterHandle* h = hwunit::InstallAdapter(0);
        // Does what Queue::Park does, but on the queues inside the adapter handle, because
        // QM_CheckQueueList walks those.
        auto park = [&](uint32_t port, uint64_t sector, uint32_t flags) {
            h->Queues[port].StartCount++;
            QM_QueueIo(&h->Queues[port], NewBlock(flags, sector, 8));
        };
        for (uint64_t s = 0; s < 14; s++) park(1, 100 + s, QM_IOC_READ);  // lists 0 and 1
        park(1, 5, QM_IOC_READ | QM_IOC_HIGH_PRIORITY);                   // list 2
        park(4, 9, QM_IOC_WRITE);
        h->InFlight = 1;
        QM_CheckQueueList(h);
        EXPECT_TRUE(hwunit::DrainFifo().empty()) << "commands in flight: nothing restarts";
        h->InFlight = 0;
        QM_CheckQueueList(h);
        // Port 1 held 13 + 1 + 1 = 15 requests and gave one from each of its three lists, leaving
        // 12. Port 4 gave its single one, so the FIFO receives 3 + 1 = 4.
        EXPECT_EQ(h->Queues[1].Count[0] + h->Queues[1].Count[1] + h->Queues[1].Count[2], 12u);
        EXPECT_EQ(h->Queues[4].Count[0], 0u);
        EXPECT_EQ(hwunit::DrainFifo().size(), 4u);
    });
}

}  // namespace
