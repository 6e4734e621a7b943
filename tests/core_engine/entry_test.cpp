// The request entry: routing, bounds, statuses, counting, the initialisation queue and the
// stop, shut-down and restart requests.
#include "engine_fixture.h"
#include "qm_bypassio.h"

namespace zd::test::engine {
namespace {

class EntryTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        CarvePool();
        array_ = MakeArray(kSlot, QM_RAID10N, 1, 2, kCapacity);
        HoldRow(kSlot);
    }
    // Submits from outside the core and returns the status the callback saw, or 0 when the
    // request has not completed.
    uint32_t Submit(QM_Ioc* r) {
        const size_t before = g_completed.size();
        QM_PerformIo(r);
        for (size_t i = before; i < g_completed.size(); i++)
            if (g_completed[i].block == r) return g_completed[i].status;
        return 0;
    }

    static constexpr uint32_t kSlot = 7;
    static constexpr uint64_t kCapacity = 10000;
    QM_CoreLogicalDevice* array_ = nullptr;
};

TEST_F(EntryTest, RequestEndingAtCapacityIsAcceptedOneSectorMoreIsOutOfBounds) {
    QM_Ioc* last = Request(kSlot, QM_IOC_READ, kCapacity - 8, 8);
    EXPECT_EQ(Submit(last), 0u);
    ASSERT_EQ(g_started.size(), 1u);
    EXPECT_EQ(g_started[0], last);
    EXPECT_EQ(Submit(Request(kSlot, QM_IOC_READ, kCapacity - 8, 9)), QM_STS_OUT_OF_BOUNDS);
    EXPECT_EQ(Submit(Request(kSlot, QM_IOC_WRITE, kCapacity, 1)), QM_STS_OUT_OF_BOUNDS);
    EXPECT_EQ(Submit(Request(kSlot, QM_IOC_READ, ~0ull - 2, 8)), QM_STS_OUT_OF_BOUNDS);  // 64-bit wrap
    EXPECT_EQ(Submit(Request(kSlot + 1, QM_IOC_READ, 0, 8)), QM_STS_OUT_OF_BOUNDS);      // empty slot
    EXPECT_EQ(g_started.size(), 1u);
}

TEST_F(EntryTest, HandleZeroAndHandlesAboveTheArraysAreNotFound) {
    for (const uint16_t handle : {uint16_t{0}, uint16_t{256}, uint16_t{256 + kSlot}, uint16_t{0x1234}, uint16_t{0xFFFE}})
        EXPECT_EQ(Submit(Request(handle, QM_IOC_READ, 0, 8)), QM_STS_DEVICE_NOT_FOUND) << handle;
    EXPECT_TRUE(g_started.empty());
}

TEST_F(EntryTest, RoutingPathWithoutABusIsRefusedAtOnceEvenInsideTheCore) {
    // From inside core work the refusal still reaches the callback before the entry returns,
    // while an ordinary failure only queues.
    QM_CoreActive = 1;
    QM_Ioc* badRoute = Request(kSlot, QM_IOC_READ, 0, 8);
    badRoute->DevHandle.RoutingPath = 8;
    EXPECT_EQ(Submit(badRoute), QM_STS_INVALID_ROUTING_PATH);
    QM_Ioc* zero = Request(0, QM_IOC_READ, 0, 8);
    EXPECT_EQ(Submit(zero), 0u);
    QM_CoreActive = 0;
    QM_DrainCallbackQueue();
    EXPECT_EQ(CompletionsOf(zero), 1u);
    EXPECT_EQ(g_completed.back().status, QM_STS_DEVICE_NOT_FOUND);
}

TEST_F(EntryTest, DiskAndLowerConfigurationRequestsBypassTheArrays) {
    // Both go the bypass way (admitted through the reserved pool, on the track queue): no array
    // row sees them and the array counters stay untouched.
    QM_ReservedIocLimit = 8;
    QM_Ioc* disk = Request(kSlot, QM_IOC_READ, 0, 8);
    disk->DevHandle.RoutingPath = 0x9;
    disk->AddrList.MemAddrCount = 1;
    disk->AddrList.pAddr[0].PhysicalAddr = QM_PtrToU32(Alloc(8 * 512));
    disk->AddrList.pAddr[0].Size = 8 * 512;
    EXPECT_EQ(Submit(disk), 0u);
    QM_Ioc* lower = Request(QM_CONFIG_DEVICE_HANDLE, QM_IOC_WRITE, 0, 2);
    lower->DevHandle.RoutingPath = 0x1;
    Submit(lower);
    EXPECT_EQ(disk->TrackType, 1u);  // its piece waits for buffers (the bench has none)
    // Admission holds the second behind the buffer wait.
    EXPECT_EQ(lower->pCallback.get(), QM_BypassConfigIoGetIocDone);
    EXPECT_EQ(lower->TrackType, 1u);
    EXPECT_TRUE(g_started.empty());
    EXPECT_EQ(QM_Stats.CoreIocTotalRequests, 0u);
}

TEST_F(EntryTest, OfflineOrUnknownArrayAnswersIoError) {
    array_->State = QM_LOGICAL_STATE_OFFLINE;
    QM_ConfigUpdateDriver(kSlot);
    EXPECT_EQ(Submit(Request(kSlot, QM_IOC_READ, 0, 8)), QM_STS_IO_ERROR);
    array_->State = QM_LOGICAL_STATE_NORMAL;
    array_->DeviceType = 4242;
    QM_ConfigUpdateDriver(kSlot);
    EXPECT_EQ(Submit(Request(kSlot, QM_IOC_WRITE, 0, 8)), QM_STS_IO_ERROR);
    EXPECT_EQ(CountPrinted("QM_ExitDriver"), 0u);  // the null driver reports nothing
}

// The request goes to the generic start (served end to end in the generic-path tests).
TEST_F(EntryTest, BoundArrayRequestEntersTheGenericPath) {
    QM_ConfigUpdateDriver(kSlot);
    EXPECT_EQ(QM_CoreLogicalDeviceDriverArray[kSlot].pStartIo.get(), QM_StartGenericIo);
    QM_Ioc* r = Request(kSlot, QM_IOC_READ, 0, 8);
    r->AddrList.MemAddrCount = 1;
    r->AddrList.pAddr[0] = {QM_PtrToU32(Alloc(8 * 512)), 8 * 512};
    QM_PerformIo(r);
    EXPECT_EQ(QM_Stats.CoreIocActive, 1u);  // it waits for a line of the cache this bench lacks
    EXPECT_EQ(QM_ReadIoActive, 1u);
    EXPECT_EQ(r->pSaveCallback.get(), Completed);
}

TEST_F(EntryTest, DelayedMemoryErrorIsPaidByExactlyOneRequest) {
    array_->MemoryErrorPending = 1;
    EXPECT_EQ(Submit(Request(kSlot, QM_IOC_READ, 0, 8)), QM_STS_MEMORY_ERROR_DELAYED);
    EXPECT_EQ(array_->MemoryErrorPending, 0u);
    EXPECT_EQ(Submit(Request(kSlot, QM_IOC_READ, 0, 8)), 0u);
    EXPECT_EQ(g_started.size(), 1u);
}

TEST_F(EntryTest, WriteContinuingThePreviousOneIsMarkedSequential) {
    struct Step {
        uint32_t flags;
        uint64_t start;
        bool sequential;
    };
    const Step steps[] = {
        {QM_IOC_WRITE, 100, false}, {QM_IOC_WRITE, 108, true}, {QM_IOC_READ, 500, false},
        {QM_IOC_WRITE, 116, true},  {QM_IOC_WRITE, 900, false}, {QM_IOC_WRITE, 124, false},
    };
    for (const Step& s : steps) {
        QM_Ioc* r = Request(kSlot, s.flags, s.start, 8);
        Submit(r);
        EXPECT_EQ((r->Flags & QM_IOC_SEQUENTIAL) != 0, s.sequential) << s.start;
        if (s.flags == QM_IOC_WRITE) {
            EXPECT_EQ(QM_SequentialWriteFlag, s.sequential ? 1u : 0u) << s.start;
        }
    }
    EXPECT_EQ(static_cast<uint64_t>(array_->NextSequentialSector), 132u);
}

TEST_F(EntryTest, RequestsAreCountedByDirection) {
    QM_ReadIoActive = 3;
    Submit(Request(kSlot, QM_IOC_READ, 0, 16));
    Submit(Request(kSlot, QM_IOC_READ, 0, 8));
    QM_WriteIoActive = 5;
    Submit(Request(kSlot, QM_IOC_WRITE, 0, 40));
    EXPECT_EQ(QM_ReadQueueData.RequestCount, 2u);
    EXPECT_EQ(QM_ReadQueueData.MaxActive, 3u);
    EXPECT_EQ(QM_ReadQueueData.MaxSectorCount, 16u);
    EXPECT_EQ(QM_WriteQueueData.RequestCount, 1u);
    EXPECT_EQ(QM_WriteQueueData.MaxActive, 5u);
    EXPECT_EQ(QM_WriteQueueData.MaxSectorCount, 40u);
    EXPECT_EQ(QM_Stats.CoreIocTotalRequests, 3u);
    EXPECT_EQ(QM_Stats.CoreTotalSectorsRead, 24u);
    EXPECT_EQ(QM_Stats.CoreTotalSectorsWrite, 40u);
    EXPECT_EQ(static_cast<uint64_t>(QM_Stats.HostSectorsTransfered), 64u);
    EXPECT_EQ(QM_IosThisUnit, 3u);
    EXPECT_EQ(QM_WritesWereActive, 1u);
}

TEST_F(EntryTest, FlushRequestGoesToTheArrayFlushChain) {
    GiveHeap();  // the chain ends with the members' own flush, whose record comes from the heap
    QM_Ioc* flush = Request(kSlot, QM_IOC_FLUSH_CACHE, 0, 0);
    EXPECT_EQ(Submit(flush), QM_STS_SUCCESS);
    EXPECT_TRUE(g_started.empty());
    EXPECT_EQ(QM_IosThisUnit, 0u);
}

TEST_F(EntryTest, RequestsBeforeStartUpEndsWaitAndRunInOrder) {
    QM_InitFinished = 0;
    std::vector<QM_Ioc*> early;
    for (uint32_t i = 0; i < 3; i++) {
        early.push_back(Request(kSlot, QM_IOC_READ, i * 8, 8));
        EXPECT_EQ(Submit(early.back()), 0u);
    }
    EXPECT_EQ(Submit(Request(QM_CONFIG_DEVICE_HANDLE, QM_IOC_READ, 0, 1)), 0u);  // even the configuration device
    EXPECT_TRUE(g_started.empty());
    EXPECT_EQ(CountPrinted("QM_PerformIo: Init not done - queue IO 0x"), 4u);

    QM_InitFinished = 1;
    QM_FlushInitQueue();
    ASSERT_EQ(g_started.size(), 3u);
    for (uint32_t i = 0; i < 3; i++) EXPECT_EQ(g_started[i], early[i]);
    EXPECT_EQ(CountPrinted("QM_FlushInitQueue: Flush IO 0x"), 4u);
    EXPECT_EQ(QM_pInitQueueHead, nullptr);
    EXPECT_EQ(QM_pInitQueueTail, nullptr);
}

TEST_F(EntryTest, StopHoldsArrayRequestsUntilTheRestart) {
    QM_Ioc* stop = Request(QM_CONFIG_DEVICE_HANDLE, QM_IOC_STOP, 0, 0);
    stop->pCallback = Completed;
    EXPECT_EQ(Submit(stop), QM_STS_SUCCESS);
    EXPECT_EQ(QM_RestartFinished, 0u);
    EXPECT_EQ(QM_StopDelay, 0u);
    EXPECT_EQ(stop->Flags, QM_IOC_STOP);
    EXPECT_EQ(pCoreLockWaitingQueueHead, nullptr);  // the core lock was given back

    QM_Ioc* held = Request(kSlot, QM_IOC_READ, 0, 8);
    EXPECT_EQ(Submit(held), 0u);
    EXPECT_EQ(CountPrinted("QM_PerformIo: Restart not done - queue IO 0x"), 1u);
    // Configuration-device requests pass during a stop (a read of a channel that staged
    // nothing is answered at once).
    EXPECT_EQ(Submit(Request(QM_CONFIG_DEVICE_HANDLE, QM_IOC_READ, 16, 1)), QM_STS_NO_CFG_READ_CMD_FOUND);
    EXPECT_TRUE(g_started.empty());

    // Periodic blocks that ended with 59 at the stop are started again: each waits for its
    // next pass.
    static std::vector<std::pair<QM_Ioc*, uint32_t>> armed;
    armed.clear();
    init_->pMidDelay = [](QM_Ioc* b) -> uint32_t {
        armed.emplace_back(b, static_cast<QM_CoreIoc*>(b)->MiddleCommand.milliseconds);
        return 1;
    };
    for (QM_CoreIoc** slot : {&pDataRateIoc, &pThrottleIoc, &pTouchedMapIoc}) {
        *slot = New<QM_CoreIoc>();
        (*slot)->ReturnStatus = QM_STS_CORE_STOPPED;
    }
    QM_Ioc* restart = Request(QM_CONFIG_DEVICE_HANDLE, QM_IOC_RESTART, 0, 0);
    restart->ReturnStatus = 77;
    EXPECT_EQ(CompletionsOf(held), 0u);
    // Without a heap the restart's rescan reads no bus and goes through at once.
    EXPECT_EQ(Submit(restart), QM_STS_SUCCESS);
    EXPECT_EQ(QM_RestartFinished, 1u);
    EXPECT_EQ(QM_StopDelay, 0u);
    // The held request is replayed when the restart ends; the rescan bound the array's driver
    // again, so it went to that driver (the generic path, which ends it on its own time)
    // rather than to the row the test held.
    EXPECT_EQ(CompletionsOf(restart), 1u);
    EXPECT_EQ(CompletionsOf(held), 1u);
    EXPECT_TRUE(g_started.empty());
    EXPECT_EQ(CountPrinted("QM_RestartCompleted - Enter"), 1u);
    EXPECT_EQ(CountPrinted("QM_RestartCompleted - Exit"), 1u);
    ASSERT_NE(pShutdownIoc, nullptr);
    EXPECT_EQ(pShutdownIoc->pParentIoc.get(), restart);
    const std::vector<std::pair<QM_Ioc*, uint32_t>> expected = {
        {pDataRateIoc, 1000}, {pThrottleIoc, 100}, {pTouchedMapIoc, 500}};
    EXPECT_EQ(armed, expected);
}

TEST_F(EntryTest, ShutdownKeepsArraysRunning) {
    const uint32_t freeBefore = QM_FreeIocCount;
    QM_Ioc* shutdown = Request(QM_CONFIG_DEVICE_HANDLE, QM_IOC_SHUTDOWN, 0, 0);
    EXPECT_EQ(Submit(shutdown), QM_STS_SUCCESS);
    EXPECT_EQ(QM_RestartFinished, 1u);
    EXPECT_EQ(QM_FreeIocCount, freeBefore);  // the child went back
    EXPECT_EQ(QM_ReservedIocCount, 0u);
    HoldRow(kSlot);  // the shut-down bound every array's driver again
    EXPECT_EQ(Submit(Request(kSlot, QM_IOC_READ, 0, 8)), 0u);
    EXPECT_EQ(g_started.size(), 1u);
}

TEST_F(EntryTest, ShutdownWaitsForTheCoreLock) {
    QM_Ioc* holder = Request(0, 0, 0, 0);
    holder->pCallback = [](QM_Ioc*) {};
    QM_GetCoreLock(holder);
    QM_DrainCallbackQueue();
    QM_Ioc* shutdown = Request(QM_CONFIG_DEVICE_HANDLE, QM_IOC_SHUTDOWN, 0, 0);
    EXPECT_EQ(Submit(shutdown), 0u);
    QM_ReleaseCoreLock(holder);
    QM_DrainCallbackQueue();
    EXPECT_EQ(CompletionsOf(shutdown), 1u);
}

TEST_F(EntryTest, ConfigurationDeviceRequestsGoToTheDispatcher) {
    QM_Ioc* r = Request(QM_CONFIG_DEVICE_HANDLE, QM_IOC_READ, 0, 1);
    Submit(r);
    EXPECT_EQ(r->State, 101u);
    EXPECT_EQ(r->pExternalIoc.get(), r);
}

TEST_F(EntryTest, CompletionsInsideTheStartRunAfterItFromTheOutermostEntry) {
    // A start function that schedules its request: the entry drains it before returning,
    // and not while the start function runs.
    static bool insideStart;
    static bool ranInside;
    insideStart = ranInside = false;
    QM_CoreLogicalDeviceDriverArray[kSlot].pStartIo = [](QM_Ioc* r) {
        insideStart = true;
        r->pCallback = [](QM_Ioc* b) {
            ranInside = insideStart;
            Completed(b);
        };
        QM_ScheduleCallback(r);
        insideStart = false;
    };
    QM_Ioc* r = Request(kSlot, QM_IOC_READ, 0, 8);
    QM_PerformIo(r);
    EXPECT_EQ(CompletionsOf(r), 1u);
    EXPECT_FALSE(ranInside);
    EXPECT_EQ(QM_CoreActive, 0u);
}

}  // namespace
}  // namespace zd::test::engine
