// The array driver table: binding by state, type and copy links, the map binding, the null
// and exit drivers, whole-array drains and region drains.
#include "engine_fixture.h"
#include "qm_transform.h"

namespace zd::test::engine {
namespace {

// Checks which start and exit functions each array row is bound to, and what those functions do
// with a request. A row's start receives new requests and its exit receives finished ones, so
// swapping the pair changes how requests already running will end. The drain tests build on this:
// the drain start queues arrivals on the array, the drain exit counts running requests down to
// zero and completes the drain block, and a release replays the queue. Completions go to one
// shared list, which lets the tests check their order.
class DriverTest : public EngineTest {
protected:
    static QM_CoreLogicalDeviceDriver Row(uint32_t h) { return QM_CoreLogicalDeviceDriverArray[h]; }
    // Compares both halves because they vary separately: some types get the null start together
    // with the ordinary exit.
    static bool IsPair(uint32_t h, QM_IocCallback start, QM_IocCallback exit) {
        return Row(h).pStartIo == start && Row(h).pExitIo == exit;
    }
};

TEST_F(DriverTest, NullInitGivesEveryRowTheNullPair) {
    // The loop begins at 1 because row 0 is left unbound, as the check after it shows.
    for (uint32_t h = 1; h < QM_MAX_LOGICAL_DEVICES; h++) ASSERT_TRUE(IsPair(h, QM_NullDriver, QM_NullDriverExit)) << h;
    EXPECT_FALSE(Row(0).pStartIo);
    QM_Ioc* r = Request(9, QM_IOC_READ, 0, 8);
    QM_NullDriver(r);
    EXPECT_EQ(CompletionsOf(r), 1u);
    EXPECT_EQ(r->ReturnStatus, QM_STS_IO_ERROR);
    // The same block is passed again, so its completion count rises to two: the null start and the
    // null exit each complete what they are given.
    QM_NullDriverExit(r);
    EXPECT_EQ(CompletionsOf(r), 2u);
}

TEST_F(DriverTest, BindingFollowsStateAndType) {
    struct Case {
        uint32_t type;
        uint32_t state;
        QM_IocCallback start;
        QM_IocCallback exit;
    };
    // An offline array gets the null pair even though its type is supported, while critical and
    // outdated ones still accept requests. Types 7156 and 7162 refuse new requests but keep the
    // ordinary exit.
    const Case cases[] = {
        {QM_RAID50, QM_LOGICAL_STATE_NORMAL, QM_StartGenericIo, QM_ExitDriver},
        {QM_RAID10N, QM_LOGICAL_STATE_CRITICAL, QM_StartGenericIo, QM_ExitDriver},
        {QM_VOLUME, QM_LOGICAL_STATE_NORMAL, QM_StartGenericIo, QM_ExitDriver},
        {QM_RAW_DEVICE, QM_LOGICAL_STATE_NORMAL, QM_StartGenericIo, QM_ExitDriver},
        {QM_LEGACY_DEVICE, QM_LOGICAL_STATE_OUTDATE, QM_StartGenericIo, QM_ExitDriver},
        {QM_RAID50, QM_LOGICAL_STATE_OFFLINE, QM_NullDriver, QM_NullDriverExit},
        {7156, QM_LOGICAL_STATE_NORMAL, QM_NullDriver, QM_ExitDriver},
        {7162, QM_LOGICAL_STATE_NORMAL, QM_NullDriver, QM_ExitDriver},
    };
    for (const Case& c : cases) {
        QM_CoreLogicalDevice* a = MakeArray(12, QM_RAID50, 1, 3, 1000);
        // The array is built as a RAID50 and then overwritten, so the cases differ in nothing but
        // type and state.
        a->DeviceType = c.type;
        a->State = c.state;
        QM_ConfigUpdateDriver(12);
        EXPECT_TRUE(IsPair(12, c.start, c.exit)) << c.type << " " << c.state;
    }
    // Binding an empty slot by its number resets the row to the null pair, unlike the update of
    // all rows, which skips empty slots.
    QM_CoreLogicalDeviceArray[12] = nullptr;
    QM_ConfigUpdateDriver(12);
    EXPECT_TRUE(IsPair(12, QM_NullDriver, QM_NullDriverExit));
    // The control-block form drops the parity bit.
    QM_CoreLogicalDeviceArray[12] = MakeArray(12, QM_RAID50, 1, 3, 1000, 1u << 24, false);
    QM_CoreIoc* b = MapBlock(12 | QM_LOGICAL_HANDLE_PARITY, 0);
    // The row held the null pair just before this call, so finding the generic pair afterwards
    // proves that row 12 was the one bound.
    QM_ConfigUpdateDriver(b);
    EXPECT_TRUE(IsPair(12, QM_StartGenericIo, QM_ExitDriver));
}

TEST_F(DriverTest, UpdateAllLeavesRowsOfEmptySlotsAlone) {
    QM_CoreLogicalDeviceArray[3] = MakeArray(3, QM_RAID50, 1, 3, 1000, 1u << 24, false);
    // Slot 4 has no array. A start that binding would not choose is put in its row, so any rewrite
    // would show.
    QM_CoreLogicalDeviceDriverArray[4] = {HoldStart, QM_ExitDriver};
    QM_ConfigUpdateAllDriver();
    EXPECT_TRUE(IsPair(3, QM_StartGenericIo, QM_ExitDriver));
    EXPECT_TRUE(IsPair(4, HoldStart, QM_ExitDriver));
}

TEST_F(DriverTest, CopySourceGetsTheMirrorStartAndTheTargetStaysGeneric) {
    QM_CoreLogicalDevice* src = MakeArray(2, QM_RAID10N, 1, 2, 1000);
    QM_CoreLogicalDevice* dst = MakeArray(6, QM_RAID50, 1, 3, 1000);
    // Both arrays carry the same two links; source and target differ in which link names their own
    // DeviceID.
    for (QM_CoreLogicalDevice* a : {src, dst}) {
        a->CopyFromID = src->ID.DeviceID;
        a->CopyToID = dst->ID.DeviceID;
    }
    QM_ConfigUpdateAllDriver();
    EXPECT_TRUE(IsPair(2, QM_StartMirrorIo, QM_ExitDriver));
    EXPECT_TRUE(IsPair(6, QM_StartGenericIo, QM_ExitDriver));
    // Without its target the source stays generic.
    QM_CoreLogicalDeviceArray[6] = nullptr;
    // The source's links still name the target here, so the binding must find the array itself and
    // not go by the ID alone.
    QM_ConfigUpdateDriver(2);
    EXPECT_TRUE(IsPair(2, QM_StartGenericIo, QM_ExitDriver));
}

TEST_F(DriverTest, MapBindingFollowsTheType) {
    struct Case {
        uint32_t type;
        QM_MapFunc* map;
        QM_MapFunc* set;
    };
    // Type 999 matches none of the named types and falls back to the volume functions.
    for (const Case c : {Case{QM_RAID50, QM_Raid50LogicalToPhysical, QM_Raid50LogicalToRaidSet},
                         Case{QM_RAID10N, QM_Raid10NLogicalToPhysical, QM_Raid10NLogicalToRaidSet},
                         Case{QM_VOLUME, QM_VolumeLogicalToPhysical, QM_VolumeLogicalToRaidSet},
                         Case{QM_RAW_DEVICE, QM_RawDevLogicalToPhysical, QM_RawDevLogicalToRaidSet},
                         Case{QM_LEGACY_DEVICE, QM_LegacyDevLogicalToPhysical, QM_LegacyDevLogicalToRaidSet},
                         Case{999, QM_VolumeLogicalToPhysical, QM_VolumeLogicalToRaidSet}}) {
        QM_CoreLogicalDevice* a = MakeArray(8, QM_RAID50, 1, 1, 1000);
        a->DeviceType = c.type;
        // Cleared so that a pointer left from building the array cannot satisfy the check.
        a->pLogicalToPhysical = nullptr;
        QM_ConfigUpdateMapDriver(MapBlock(8, 0));
        EXPECT_TRUE(a->pLogicalToPhysical == c.map) << c.type;
        EXPECT_TRUE(a->pLogicalToRaidSet == c.set) << c.type;
    }
}

TEST_F(DriverTest, ExitDriverReportsErrors) {
    QM_Ioc* r = Request(17, QM_IOC_READ, 0, 8);
    r->ReturnStatus = QM_STS_SUCCESS;
    QM_ExitDriver(r);
    r->ReturnStatus = QM_STS_MEDIA_ERROR;
    QM_ExitDriver(r);
    EXPECT_EQ(CompletionsOf(r), 2u);
    // Both calls complete the block, but only the one with the error status prints.
    EXPECT_EQ(CountPrinted("QM_ExitDriver: IO Error - logical device 17\n"), 1u);
}

// A drain installed the way array management does it.
class DrainTest : public DriverTest {
protected:
    // The base setup has to come first, since it clears the array table and the recorded lists
    // that the rest relies on.
    void SetUp() override {
        DriverTest::SetUp();
        array_ = MakeArray(kSlot, QM_RAID50, 1, 3, 100000);
        HoldRow(kSlot);
        drainIoc_ = New<QM_CoreIoc>();
        // Recording the drain block in the same list as the requests makes their relative order
        // visible.
        drainIoc_->pCallback = Completed;
    }
    // inFlight must equal the number of counted requests that will still leave through the drain
    // exit: each one takes StartedIo down by one, and reaching 0 completes drainIoc_. The row is
    // switched last, once the fields used by the drain functions are in place.
    void InstallDrain(uint32_t inFlight) {
        array_->StartedIo = inFlight;
        array_->Flags |= QM_CORE_LOGICAL_DRAIN_START;
        array_->pDrainIoc = drainIoc_;
        QM_CoreLogicalDeviceDriverArray[kSlot] = {QM_DrainDriver, QM_DrainExitDriver};
    }
    static constexpr uint32_t kSlot = 11;
    QM_CoreLogicalDevice* array_ = nullptr;
    QM_CoreIoc* drainIoc_ = nullptr;
};

TEST_F(DrainTest, DrainWaitsForRunningRequestsAndReplaysHeldOnesInOrder) {
    std::vector<QM_Ioc*> running;
    for (uint32_t i = 0; i < 2; i++) {
        running.push_back(Request(kSlot, QM_IOC_WRITE, i * 100, 8));
        QM_PerformIo(running.back());
    }
    ASSERT_EQ(g_started.size(), 2u);
    InstallDrain(2);
    std::vector<QM_Ioc*> arriving;
    for (uint32_t i = 0; i < 3; i++) {
        arriving.push_back(Request(kSlot, QM_IOC_READ, 1000 + i, 1));
        QM_PerformIo(arriving.back());
    }
    EXPECT_EQ(g_started.size(), 2u);
    EXPECT_EQ(array_->DrainQueueCount, 3u);
    for (QM_Ioc* r : arriving) EXPECT_EQ(CompletionsOf(r), 0u);

    // This request was started under the held row but leaves through the drain exit, because the
    // exit is taken from the row as it is now. StartedIo goes from 2 to 1, so the drain block must
    // still wait.
    Finish(running[0], QM_STS_SUCCESS);
    EXPECT_EQ(CompletionsOf(drainIoc_), 0u);
    Finish(running[1], QM_STS_SUCCESS);
    EXPECT_EQ(CompletionsOf(drainIoc_), 1u);
    EXPECT_EQ(array_->Flags & (QM_CORE_LOGICAL_DRAIN_START | QM_CORE_LOGICAL_DRAIN_COMPLETED),
              QM_CORE_LOGICAL_DRAIN_COMPLETED);
    EXPECT_EQ(array_->pDrainIoc.get(), nullptr);
    // The drain block ran before the request that ended the drain completed.
    EXPECT_EQ(g_completed[g_completed.size() - 2].block, drainIoc_);
    EXPECT_EQ(g_completed.back().block, running[1]);

    QM_ReleaseDrainQueue(kSlot);
    EXPECT_TRUE(IsPair(kSlot, QM_StartGenericIo, QM_ExitDriver));
    EXPECT_EQ(array_->DrainQueueCount, 0u);
    EXPECT_EQ(array_->pDrainQueueHead.get(), nullptr);
    // Into the generic start in arrival order, and not counted again by the entry.
    EXPECT_EQ(WaitingForAdmission(), arriving);
    // Two running plus three held requests make 5; counting the replayed ones again would give 8.
    EXPECT_EQ(QM_Stats.CoreIocTotalRequests, 5u);
}

TEST_F(DrainTest, MiscountedDrainIsReportedAndTheRequestStillCompletes) {
    // With nothing counted as running, the next exit is one too many.
    InstallDrain(0);
    QM_Ioc* r = Request(kSlot, QM_IOC_READ, 5, 1);
    QM_DrainExitDriver(r);
    EXPECT_EQ(CompletionsOf(r), 1u);
    EXPECT_EQ(CountPrinted("QM_DrainExitDriver: ****** ALERT ****** Check StartedIo ******"), 1u);
    // A request beyond the capacity is not counted at all.
    array_->StartedIo = 1;
    // The capacity is 100000, so the last valid sector is 99999 and this request starts just past
    // the end.
    QM_DrainExitDriver(Request(kSlot, QM_IOC_READ, 100000, 1));
    EXPECT_EQ(array_->StartedIo, 1u);
}

TEST_F(DrainTest, ReleaseIntoAnotherDrainKeepsTheRequestsHeld) {
    InstallDrain(1);
    for (uint32_t i = 0; i < 3; i++) QM_PerformIo(Request(kSlot, QM_IOC_READ, i, 1));
    // The row is rebound to a region drain that holds everything: nothing is lost or
    // replayed twice.
    auto* t = New<QM_TransformStruct>();
    t->ProtectRegionSectorCount = QM_PROTECT_REGION_ALL;
    array_->pTransformStruct = t;
    QM_CoreLogicalDeviceDriverArray[kSlot] = {QM_DrainRegionDriver, QM_DrainRegionExitDriver};
    // The region drain puts each replayed request back on the queue being released, so a loop that
    // ran until that queue was empty would not end.
    QM_ReleaseDrainQueue(kSlot);
    EXPECT_EQ(array_->DrainQueueCount, 3u);
    EXPECT_TRUE(g_completed.empty());
}

TEST_F(DrainTest, DrainWithoutAnArrayRefusesTheRequest) {
    InstallDrain(1);
    // The held requests are queued on the array, so without one there is nowhere to keep a request
    // and it must be failed at once.
    QM_CoreLogicalDeviceArray[kSlot] = nullptr;
    QM_Ioc* r = Request(kSlot, QM_IOC_READ, 0, 1);
    QM_DrainDriver(r);
    EXPECT_EQ(CompletionsOf(r), 1u);
    EXPECT_EQ(r->ReturnStatus, QM_STS_IO_ERROR);
    QM_Ioc* zero = Request(0, QM_IOC_READ, 0, 1);
    QM_DrainDriver(zero);
    EXPECT_EQ(zero->ReturnStatus, QM_STS_IO_ERROR);
}

class RegionDrainTest : public DrainTest {
protected:
    void SetUp() override {
        DrainTest::SetUp();
        // Left out of the array table on purpose; the region drain reaches it through
        // TransformLogicalDevice.
        target_ = MakeArray(kSlot + 1, QM_RAID50, 1, 3, 100000, 1u << 24, false);
        array_->TransformLogicalDevice = target_;
        array_->pStartDriver = OwnStart;
        target_->pStartDriver = TargetStart;
        task_ = New<QM_TransformStruct>();
        task_->ProtectRegionStart = 1000;
        // Together with the start this protects sectors 1000 to 1127.
        task_->ProtectRegionSectorCount = 128;
        array_->pTransformStruct = task_;
        array_->pDrainIoc = drainIoc_;
        QM_CoreLogicalDeviceDriverArray[kSlot] = {QM_DrainRegionDriver, QM_DrainRegionExitDriver};
        own_.clear();
        toTarget_.clear();
    }
    static void OwnStart(QM_Ioc* r) { own_.push_back(r); }
    static void TargetStart(QM_Ioc* r) { toTarget_.push_back(r); }
    // Static because the start functions receive nothing but the request. The lists therefore
    // outlive each test, and SetUp has to empty them.
    static inline std::vector<QM_Ioc*> own_, toTarget_;
    QM_CoreLogicalDevice* target_ = nullptr;
    QM_TransformStruct* task_ = nullptr;
};

TEST_F(RegionDrainTest, RequestsBelowAndAbovePassOverlappingOnesAreHeld) {
    QM_Ioc* below = Request(kSlot, QM_IOC_READ, 900, 100);    // 900..999
    QM_Ioc* above = Request(kSlot, QM_IOC_READ, 1128, 73);    // 1128..1200
    QM_Ioc* inside = Request(kSlot, QM_IOC_WRITE, 1100, 31);  // 1100..1130
    // The first two requests touch the region's edges without entering it: 999 is the sector
    // before it and 1128 the one after. Below goes to the array's own start, above to the
    // target's, and 1100 to 1130 overlaps and is queued.
    for (QM_Ioc* r : {below, above, inside}) QM_DrainRegionDriver(r);
    EXPECT_EQ(own_, std::vector<QM_Ioc*>{below});
    EXPECT_EQ(toTarget_, std::vector<QM_Ioc*>{above});
    EXPECT_EQ(array_->pDrainQueueHead.get(), inside);
    EXPECT_EQ(array_->DrainQueueCount, 1u);

    // A copy task always passes to its own start driver.
    array_->TransformType = QM_TRANSFORM_COPY_SEGMENTS;
    // Sector 5000 lies above the region, so under the normal transform this request would have
    // gone to the target.
    QM_Ioc* above2 = Request(kSlot, QM_IOC_READ, 5000, 8);
    QM_DrainRegionDriver(above2);
    EXPECT_EQ(own_.back(), above2);
    // A region size of all ones holds everything; 0 holds nothing.
    array_->TransformType = QM_TRANSFORM_NORMAL;
    task_->ProtectRegionSectorCount = QM_PROTECT_REGION_ALL;
    // Sector 0 is below the region's start and would otherwise pass; here it raises the held count
    // from 1 to 2.
    QM_DrainRegionDriver(Request(kSlot, QM_IOC_READ, 0, 8));
    EXPECT_EQ(array_->DrainQueueCount, 2u);
    task_->ProtectRegionSectorCount = 0;
    // With an empty region, a request at its very start counts as above it and goes to the target.
    QM_Ioc* any = Request(kSlot, QM_IOC_READ, 1000, 8);
    QM_DrainRegionDriver(any);
    EXPECT_EQ(toTarget_.back(), any);
}

TEST_F(RegionDrainTest, OnlyForeignRequestsInTheRegionAreCounted) {
    array_->RegionStartedIo = 2;
    // The request covers 1000 to 1007, inside the region, so it is the flag alone that keeps it
    // from being counted.
    QM_CoreIoc* own = MapBlock(0, 0, QM_IOC_WRITE, QM_COREFLAG_NOT_DRAIN_COUNTED);
    // MapBlock fills in just the logical handle, while the drain functions are given the array
    // through DevHandle.
    own->DevHandle.Internal = kSlot;
    own->SectorStart = 1000;
    own->SectorCount = 8;
    own->pCallback = Completed;
    QM_DrainRegionExitDriver(own);
    QM_DrainRegionExitDriver(Request(kSlot, QM_IOC_READ, 500, 8));  // outside the region
    EXPECT_EQ(array_->RegionStartedIo, 2u);
    // Sectors 1120 to 1139 share the region's last eight sectors, and a partial overlap is enough:
    // the count goes from 2 to 1.
    QM_DrainRegionExitDriver(Request(kSlot, QM_IOC_READ, 1120, 20));
    EXPECT_EQ(array_->RegionStartedIo, 1u);
    EXPECT_EQ(CompletionsOf(drainIoc_), 0u);
    // Sectors 990 to 1009 overlap the region's front, which takes the count to 0 and completes the
    // drain block.
    QM_DrainRegionExitDriver(Request(kSlot, QM_IOC_READ, 990, 20));
    EXPECT_EQ(array_->RegionStartedIo, 0u);
    EXPECT_EQ(CompletionsOf(drainIoc_), 1u);
    EXPECT_NE(array_->Flags & QM_CORE_LOGICAL_DRAIN_REGION_COMPLETED, 0u);
    // Four requests and the drain block make five.
    EXPECT_EQ(g_completed.size(), 5u);  // every request completed too
    // The count is already 0, so this exit is reported; the start 3e8 in the message is 1000 in
    // hexadecimal.
    QM_DrainRegionExitDriver(Request(kSlot, QM_IOC_READ, 1000, 1));
    EXPECT_EQ(CountPrinted("QM_DrainRegionExitDriver: RegionStartedIo = 0 ************* handle 11, route 0, start 3e8, "
                           "size 1"),
              1u);
}

TEST_F(DriverTest, CopyDrainReleaseRebindsAndReplaysBothArrays) {
    QM_CoreLogicalDevice* src = MakeArray(2, QM_RAID10N, 1, 2, 1000);
    QM_CoreLogicalDevice* dst = MakeArray(6, QM_RAID50, 1, 3, 1000);
    for (QM_CoreLogicalDevice* a : {src, dst}) {
        a->CopyFromID = src->ID.DeviceID;
        a->CopyToID = dst->ID.DeviceID;
        a->TransformType = QM_TRANSFORM_COPY_SEGMENTS;
    }
    // No running count or drain block is needed here, because no request leaves through the drain
    // exit in this test.
    QM_CoreLogicalDeviceDriverArray[2] = {QM_DrainDriver, QM_DrainExitDriver};
    QM_CoreLogicalDeviceDriverArray[6] = {QM_DrainDriver, QM_DrainExitDriver};
    QM_Ioc* toSrc = Request(2, QM_IOC_READ, 0, 8);
    QM_Ioc* toDst = Request(6, QM_IOC_READ, 0, 8);
    QM_DrainDriver(toSrc);
    QM_DrainDriver(toDst);
    // Only the target's slot is named, yet the copy source in slot 2 must be rebound and replayed
    // as well, since the two arrays belong to one copy.
    QM_ReleaseDrainQueue(6);
    EXPECT_TRUE(IsPair(2, QM_StartMirrorIo, QM_ExitDriver));
    EXPECT_TRUE(IsPair(6, QM_StartGenericIo, QM_ExitDriver));
    // Both were replayed into their rows' starts (which wait for a block: there is no pool).
    EXPECT_EQ(WaitingForAdmission(), (std::vector<QM_Ioc*>{toSrc, toDst}));
    EXPECT_EQ(src->DrainQueueCount + dst->DrainQueueCount, 0u);
}

TEST_F(DriverTest, ReleaseAllReplaysEveryNonEmptyQueue) {
    QM_CoreLogicalDevice* a = MakeArray(3, QM_RAID50, 1, 3, 1000);
    QM_CoreLogicalDevice* b = MakeArray(9, QM_RAID50, 1, 3, 1000);
    for (uint32_t h : {3u, 9u}) QM_CoreLogicalDeviceDriverArray[h] = {QM_DrainDriver, QM_DrainExitDriver};
    QM_Ioc* ra = Request(3, QM_IOC_READ, 0, 8);
    QM_Ioc* rb = Request(9, QM_IOC_READ, 0, 8);
    QM_DrainDriver(ra);
    QM_DrainDriver(rb);
    QM_ReleaseAllDrainQueue();
    // The expected order also shows that slot 3 is emptied before slot 9.
    EXPECT_EQ(WaitingForAdmission(), (std::vector<QM_Ioc*>{ra, rb}));
    EXPECT_EQ(a->DrainQueueCount + b->DrainQueueCount, 0u);
}

}  // namespace
}  // namespace zd::test::engine
