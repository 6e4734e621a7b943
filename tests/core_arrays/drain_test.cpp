// Drains of one array and of every array, the write-back of one array, the time-out of a drain
// or task stop, the removal of a stopped task, the disks' stored settings and management writes
// passed to a lower bus; and a seeded soak of held requests through drains, record switches
// and swaps.
#include "arrays_fixture.h"
#include "qm_configio.h"
#include "qm_ondisk.h"
#include "qm_scan.h"
#include "zd/shadow.h"

#include <map>

namespace zd::test::arrays {
namespace {

using DrainTest = ArraysTest;

// Submit calls the same table entry this compares, so a true result means the next request
// submitted to the slot goes to the drain driver instead of the array's own.
bool Drained(uint32_t slot) { return QM_CoreLogicalDeviceDriverArray[slot].pStartIo == QM_DrainDriver; }

TEST_F(DrainTest, IdleArrayIsDrainedAtOnceAndHoldsRequestsUntilReleased) {
    Boot([&](CoreBench&) {
        QM_CoreLogicalDevice* a = Place(1, QM_RAID10N, 1, 2, {1, 2});
        ASSERT_NE(a, nullptr);
        // RunOn returns 0 for an operation that stalls, so this success also shows that a drain
        // with nothing under way ends without outside help.
        ASSERT_EQ(RunOn(QM_DrainLogicalDevice, 1), QM_STS_SUCCESS);
        EXPECT_TRUE(Drained(1));
        EXPECT_EQ(a->Flags & (QM_CORE_LOGICAL_DRAIN_START | QM_CORE_LOGICAL_DRAIN_COMPLETED),
                  QM_CORE_LOGICAL_DRAIN_COMPLETED);
        std::vector<QM_CoreIoc*> held;
        // Three requests of 8 sectors at sectors 0, 128 and 256, kept in the order of submission
        // so that the replay order can be compared below.
        for (uint32_t i = 0; i < 3; i++) {
            held.push_back(HostRequest(1, i * 128, 8));
            Submit(held.back());
        }
        EXPECT_TRUE(log_.done.empty());
        EXPECT_EQ(a->DrainQueueCount, 3u);
        // 5 matches neither the three held requests nor an empty count, so a recount by the second
        // drain would show up as a changed value.
        a->StartedIo = 5;  // a second drain while one is in force must not count again
        EXPECT_EQ(RunOn(QM_DrainLogicalDevice, 1), QM_STS_SUCCESS);
        EXPECT_EQ(a->StartedIo, 5u);
        // The 5 stood for no real requests, so the count goes back to 0 before the array is
        // released.
        a->StartedIo = 0;
        EXPECT_EQ(RunOn(QM_DrainLogicalDevice, 9), QM_STS_SUCCESS) << "no array: nothing to drain";

        // The slot is still drained, so this call just marks the array offline and leaves the
        // drain driver in its row. The release below then replays into the null row, where
        // requests end at once and need no disk I/O.
        ReplayThroughNullRow(a);
        QM_UndrainLogicalDevice(1);
        QM_DrainCallbackQueue();
        ASSERT_EQ(log_.done.size(), 3u);
        // The log is filled in completion order, so equal positions mean first in, first out.
        for (uint32_t i = 0; i < 3; i++) EXPECT_EQ(log_.done[i].first, static_cast<QM_Ioc*>(held[i])) << i;
        EXPECT_FALSE(Drained(1));
    });
}

TEST_F(DrainTest, DrainWaitsForRequestsUnderWayOnBothArraysOfACopy) {
    Boot([&](CoreBench&) {
        QM_CoreLogicalDevice* source = Place(1, QM_VOLUME, 1, 1, {1});
        QM_CoreLogicalDevice* target = Place(2, QM_VOLUME, 1, 1, {2});
        ASSERT_TRUE(source && target);
        // Both records get the same pair of ids (source 0xA001, target 0xA002), and that makes the
        // two slots one copy. The drain below names slot 2 alone, yet has to stop slot 1 as well.
        for (QM_CoreLogicalDevice* x : {source, target}) {
            x->TransformType = QM_TRANSFORM_COPY_SEGMENTS;
            x->CopyFromID = source->ID.DeviceID;
            x->CopyToID = target->ID.DeviceID;
        }
        QM_CoreIoc* onSource = HostRequest(1, 0, 8);
        QM_CoreIoc* onTarget = HostRequest(2, 0, 8);
        // Tracking the requests without giving them to a driver keeps them under way until
        // FinishInFlight, so the test decides when each one ends.
        StartInFlight(onSource);
        StartInFlight(onTarget);
        uint32_t status = 0;
        // StartOn is used because this drain has to stay unfinished while the test looks at it. A
        // status of 0 means its callback has not run yet.
        QM_CoreIoc* b = StartOn(QM_DrainLogicalDevice, 2, &status);
        EXPECT_EQ(status, 0u) << "requests under way";
        EXPECT_TRUE(Drained(1));
        EXPECT_TRUE(Drained(2));
        // Each array counts its own tracked request, and the caller is answered after both counts
        // have run out.
        EXPECT_EQ(source->StartedIo, 1u);
        EXPECT_EQ(target->StartedIo, 1u);
        FinishInFlight(onSource);
        EXPECT_EQ(status, 0u) << "the target's request still runs";
        FinishInFlight(onTarget);
        EXPECT_EQ(status, QM_STS_SUCCESS);
        EXPECT_EQ(log_.done.size(), 2u);
        // The callback of StartOn stores the status and leaves the block alone, so the test frees
        // it.
        QM_FreeIoc(b);
        // One release addressed to slot 1 puts both arrays back into service, although the drain
        // was started on slot 2.
        QM_ReleaseDrainQueue(1);
        EXPECT_FALSE(Drained(1));
        EXPECT_FALSE(Drained(2));
    });
}

// A drain (or task stop) that waits too long is given up: the array goes back into service, the
// requests it held go on, and the caller hears 40 (nothing may change under running requests).
TEST_F(DrainTest, TimeOutLiftsTheDrainAndAnswersBusy) {
    Boot([&](CoreBench& bench) {
        QM_CoreLogicalDevice* a = Place(1, QM_VOLUME, 1, 1, {1});
        QM_CoreLogicalDevice* b = Place(2, QM_VOLUME, 1, 1, {2});
        ASSERT_TRUE(a && b);
        QM_CoreIoc* stuck = HostRequest(1, 0, 8);
        // This request stays tracked during both time-out checks, so the drain cannot end by
        // itself and must run into its limit.
        StartInFlight(stuck);
        // The clock is set before the drain starts, because the waiting time is measured from that
        // tick: 61000 - 1000 = 60000 is still allowed, 61001 - 1000 = 60001 is too long.
        QM_Ticks = 1000;
        uint32_t status = 0;
        QM_CoreIoc* op = StartOn(QM_DrainLogicalDevice, 1, &status);
        QM_CoreIoc* held = HostRequest(1, 128, 8);
        Submit(held);
        // Array 1 is drained, so its row is left as it is. Once the time-out lifts the drain, the
        // held request replays into the null row and ends there.
        ReplayThroughNullRow(a);
        // A stop request of array 2 waiting since the same tick.
        QM_CoreIoc* stopWaiter = QM_GetIocNonBlocking(nullptr);
        // No task runs on array 2. The waiter is built by hand with its start tick and hung on the
        // record, which is all the time-out check needs to find it.
        stopWaiter->TimeStamp = 1000;
        stopWaiter->pCallback = HostLog::Completed;
        b->pTaskShutdownIoc = stopWaiter;

        QM_Ticks = 1000 + QM_CORE_TASK_SHUTDOWN_TIMEOUT;
        // The limit itself passes: the comparison is strictly greater, so one more tick is needed.
        EXPECT_EQ(QM_CheckTaskTimeout(), 0u) << "60000 ticks are not yet too long";
        EXPECT_EQ(status, 0u);
        QM_Ticks++;
        // Both arrays are overdue at this tick, but a check gives up one waiter and returns 1. The
        // drain of array 1 goes first, and array 2 is left for the next call.
        EXPECT_EQ(QM_CheckTaskTimeout(), 1u);
        QM_DrainCallbackQueue();
        EXPECT_TRUE(bench.Printed("QM_CheckTaskTimeout: Logical Device 1 - DrainIO timeout - 60001\n"))
            << bench.PrintedText();
        EXPECT_EQ(status, QM_STS_DEVICE_IS_BUSY);
        EXPECT_FALSE(Drained(1));
        EXPECT_TRUE(QM_TakeShutdownTimeout(a)) << "the mark stays for the drain's caller";
        EXPECT_EQ(log_.CountOf(held), 1u) << "the held request goes on";
        EXPECT_EQ(log_.CountOf(stopWaiter), 0u) << "one waiter per check";

        // The clock has not moved. This second check finds the stop request of array 2, still
        // overdue by the same 60001 ticks.
        EXPECT_EQ(QM_CheckTaskTimeout(), 1u);
        QM_DrainCallbackQueue();
        EXPECT_TRUE(bench.Printed("QM_CheckTaskTimeout: Logical Device 2 - shutdown timeout - 60001\n"));
        EXPECT_EQ(log_.CountOf(stopWaiter), 1u);
        EXPECT_EQ(b->pTaskShutdownIoc.get(), nullptr);
        // Taking the mark also clears it, so the first call answers true and the second false. A
        // caller must therefore keep the answer if it needs it twice.
        EXPECT_TRUE(QM_TakeShutdownTimeout(b));
        EXPECT_FALSE(QM_TakeShutdownTimeout(b));
        // With both waiters gone, a check at the same late tick finds nothing more to give up.
        EXPECT_EQ(QM_CheckTaskTimeout(), 0u);

        // The drain was already answered, so this late ending must complete the request once and
        // has no waiter left to wake.
        FinishInFlight(stuck);  // the late request finishes through the array's own driver
        EXPECT_EQ(log_.CountOf(stuck), 1u);
        QM_FreeIoc(op);
    });
}

TEST_F(DrainTest, WriteBackOfOneArray) {
    Boot([&](CoreBench&) {
        QM_CoreLogicalDevice* a = Place(1, QM_RAID10N, 1, 2, {1, 2});
        QM_CoreLogicalDevice* busy = Place(2, QM_RAID10N, 1, 2, {3, 4});
        ASSERT_TRUE(a && busy);
        // A recognisable tick, so that the start time stored by the write-back can be told from a
        // value left over or never set.
        QM_Ticks = 4242;
        EXPECT_EQ(RunOn(QM_FlushCacheLogicalDevice, 1), QM_STS_SUCCESS);
        EXPECT_EQ(a->FlushStartTicks, 4242u);
        EXPECT_FALSE(Drained(1)) << "released after the write-back";
        // An empty slot is an error here, whereas draining an empty slot succeeds.
        EXPECT_EQ(RunOn(QM_FlushCacheLogicalDevice, 7), QM_STS_DEVICE_NOT_FOUND);
        // An array running a task is written back without a drain: its requests keep flowing.
        busy->TransformType = QM_TRANSFORM_CHECK_REDUNDANCY;
        // The request stays under way during the write-back. If the write-back drained this array,
        // it would wait for the request, and RunOn would return 0 instead of success.
        QM_CoreIoc* r = HostRequest(2, 0, 8);
        StartInFlight(r);
        EXPECT_EQ(RunOn(QM_FlushCacheLogicalDevice, 2), QM_STS_SUCCESS);
        EXPECT_EQ(log_.CountOf(r), 0u);
        FinishInFlight(r);
        EXPECT_EQ(log_.CountOf(r), 1u);
    });
}

TEST_F(DrainTest, OperationsOverEveryArraySkipDeadOnes) {
    Boot([&](CoreBench&) {
        EXPECT_EQ(RunOn(QM_DrainAllLogicalDevice, 0), QM_STS_SUCCESS) << "no array at all";
        EXPECT_EQ(RunOn(QM_FlushCacheAllLogicalDevice, 0), QM_STS_SUCCESS);
        EXPECT_EQ(RunOn(QM_ShutdownTaskAllLogicalDevice, 0), QM_STS_SUCCESS);
        QM_CoreLogicalDevice* live = Place(1, QM_RAID10N, 1, 2, {1, 2});
        QM_CoreLogicalDevice* dead = Place(3, QM_VOLUME, 1, 1, {3});
        QM_CoreLogicalDevice* other = Place(5, QM_VOLUME, 1, 1, {4});
        ASSERT_TRUE(live && dead && other);
        // The volume has a single element, so one failed element leaves it dead. The same flag on
        // one of the two elements of array 1, set further down, leaves that array critical.
        dead->Element(0, 0)->Flags = QM_CORE_LOG_ELEMENT_DEVICE_FAILED;
        EXPECT_EQ(RunOn(QM_DrainAllLogicalDevice, 0), QM_STS_SUCCESS);
        EXPECT_TRUE(Drained(1));
        EXPECT_FALSE(Drained(3)) << "dead arrays are skipped";
        EXPECT_TRUE(Drained(5));
        // The drain must not leave its waiting block on the record once it has answered, or a
        // later time-out check could find it there.
        EXPECT_EQ(live->pDrainIoc.get(), nullptr);
        EXPECT_EQ(RunOn(QM_FlushCacheAllLogicalDevice, 0), QM_STS_SUCCESS);
        // No task is running, so there is nothing to stop. The call is made with arrays 1 and 5
        // still drained, which must not make it stall.
        EXPECT_EQ(RunOn(QM_ShutdownTaskAllLogicalDevice, 0), QM_STS_SUCCESS);
        // Slot 3 is left out because it was skipped and never drained.
        for (uint32_t s : {1, 5}) QM_UndrainLogicalDevice(s);
        EXPECT_FALSE(Drained(1));
        EXPECT_FALSE(Drained(5));
        // The rebuild check of every critical array leaves the caller's own status alone.
        live->Element(0, 1)->Flags = QM_CORE_LOG_ELEMENT_DEVICE_FAILED;
        // RunOn returns whatever the block's ReturnStatus holds at the end. The markers 77, 78 and
        // 79 differ from one another and from success, so an operation that overwrites the status
        // is caught.
        EXPECT_EQ(RunOn(QM_CheckRebuildAll, 0, [](QM_CoreIoc* b) { b->ReturnStatus = 77; }), 77u);
        EXPECT_EQ(RunOn(QM_FastClearTouchedMaps, 0, [](QM_CoreIoc* b) { b->ReturnStatus = 78; }), 78u);
        EXPECT_EQ(RunOn(QM_ClearTouchedMaps, 0, [](QM_CoreIoc* b) { b->ReturnStatus = 79; }), 79u);
        EXPECT_EQ(pLockWaitingQueueHead, nullptr) << "the lock is given back";
    });
}

TEST_F(DrainTest, RemovalOfAStoppedTaskDropsItsTargetAndReleasesTheArray) {
    Boot([&](CoreBench&) {
        QM_CoreLogicalDevice* a = Place(1, QM_RAID10N, 1, 2, {1, 2});
        ASSERT_NE(a, nullptr);
        a->TransformType = QM_TRANSFORM_CREATE_REDUNDANCY;
        // A target record without disks is enough here, since the removal has to drop it from the
        // array and does no I/O to it.
        a->TransformLogicalDevice = MakeArray(0, QM_RAID10N, 1, 2, {});
        // The array is drained first, as it would be after a task stop. The removal below is
        // expected to end this drain itself.
        ASSERT_EQ(RunOn(QM_DrainLogicalDevice, 1), QM_STS_SUCCESS);
        QM_CoreIoc* held = HostRequest(1, 0, 8);
        Submit(held);
        ReplayThroughNullRow(a);
        EXPECT_EQ(RunOn(QM_DeleteNotRunningLogicalDeviceTask, 1), QM_STS_SUCCESS);
        EXPECT_EQ(a->TransformType, 0u);
        EXPECT_EQ(a->TransformLogicalDevice.get(), nullptr);
        // The test makes no release call of its own, so both the lifted drain and the ending of
        // the held request come from the removal.
        EXPECT_FALSE(Drained(1));
        EXPECT_EQ(log_.CountOf(held), 1u);
        EXPECT_EQ(pLockWaitingQueueHead, nullptr);
    });
}

// ---- stored disk settings ------------------------------------------------------------------------

// A disk-settings write in a 1024-byte command block.
QM_CfgWrite* FeatureWrite(uint32_t code, const std::vector<uint16_t>& disks, uint32_t count) {
    // The caller owns the block and frees it with QM_InternalFree after the operation.
    auto* w = static_cast<QM_CfgWrite*>(QM_InternalMalloc(QM_LOWER_COMMAND_BYTES));
    std::memset(static_cast<void*>(w), 0, QM_LOWER_COMMAND_BYTES);
    w->Command = QM_CMD_MANAGE_PHYSICAL_DEVICE;
    w->ManagePhysicalDevice.ManageCommand = code;
    // The count is passed apart from the list, so a case can claim more disks than it names, as
    // the one with 62 does.
    w->ManagePhysicalDevice.PhysicalDeviceCount = count;
    for (size_t i = 0; i < disks.size(); i++) {
        w->ManagePhysicalDevice.DeviceList[i].DeviceHandle.Internal = disks[i];
        w->ManagePhysicalDevice.DeviceList[i].DeviceHandle.RoutingPath = 1;
    }
    return w;
}

// Reads the image and not the disk's record in memory, so a change that was never written out is
// noticed.
uint32_t StoredFeatures(const LowerBusFixture& bus, uint16_t disk) {
    return Word32(bus.ReadMedia(disk, QM_METADATA_LBA), offsetof(QM_MetaData, Features));
}

TEST_F(DrainTest, DiskSettingsChangeTheStoredBitsAndTheMetadataOfMemberDisks) {
    Boot([&](CoreBench&) {
        for (uint16_t h : {1, 2, 3}) DiskAt(h)->Features = QM_PDF_ENABLE_WRITE_CACHE | QM_PDF_ENABLE_SMART;
        // Disk 3 became a member in the boot, but this type makes the update treat it as a disk
        // without metadata. Its sector is saved next, to show that it is not rewritten.
        DiskAt(3)->DeviceType = QM_DEV_NOT_INITIALIZE;
        const std::vector<uint8_t> before3 = bus_->ReadMedia(3, QM_METADATA_LBA);
        struct Case {
            uint32_t code;
            std::vector<uint16_t> disks;
            uint32_t count, status, features1;
        };
        // The cases build on each other. Disk 1 starts with write cache and SMART, loses write
        // cache, gains read look-ahead, then loses SMART, leaving read look-ahead. The last three
        // change nothing: a flush sets no bit, 62 disks are refused, and an empty list succeeds.
        // The first case also names handle 9, beyond the 8 disks, and still succeeds.
        const Case cases[] = {
            {QM_DISABLE_WRITE_CACHE, {1, 2, 3, 9}, 4, QM_STS_SUCCESS, QM_PDF_ENABLE_SMART},
            {QM_ENABLE_READ_LOOK_AHEAD, {1}, 1, QM_STS_SUCCESS, QM_PDF_ENABLE_SMART | QM_PDF_ENABLE_READ_LOOK_AHEAD},
            {QM_SMART_OFF, {1, 3}, 2, QM_STS_SUCCESS, QM_PDF_ENABLE_READ_LOOK_AHEAD},
            {QM_FLUSH_CACHE, {1}, 1, QM_STS_SUCCESS, QM_PDF_ENABLE_READ_LOOK_AHEAD},
            {QM_ENABLE_WRITE_CACHE, {1}, 62, QMTL_STS_INVALID_PARAMETER, QM_PDF_ENABLE_READ_LOOK_AHEAD},
            {QM_ENABLE_WRITE_CACHE, {}, 0, QM_STS_SUCCESS, QM_PDF_ENABLE_READ_LOOK_AHEAD},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.code);
            QM_CfgWrite* w = FeatureWrite(c.code, c.disks, c.count);
            EXPECT_EQ(RunOn(QM_UpdateDeviceFeature, 0, [w](QM_CoreIoc* b) { b->pCommandData = w; }), c.status);
            EXPECT_EQ(DiskAt(1)->Features, c.features1);
            EXPECT_EQ(StoredFeatures(*bus_, 1), c.features1) << "member disk: metadata rewritten";
            QM_InternalFree(w);
        }
        // Disk 2 appears in the first case alone, so it loses write cache and keeps SMART.
        EXPECT_EQ(DiskAt(2)->Features, QM_PDF_ENABLE_SMART);
        EXPECT_EQ(StoredFeatures(*bus_, 2), QM_PDF_ENABLE_SMART);
        // Disk 3 was named in the first and third cases, which cleared both of its starting bits,
        // so the expected value is 0.
        EXPECT_EQ(DiskAt(3)->Features, QM_PDF_ENABLE_WRITE_CACHE & 0) << "its bits change in memory";
        EXPECT_EQ(bus_->ReadMedia(3, QM_METADATA_LBA), before3) << "no metadata of a disk without it";
    });
}

// A management write addressed to a lower route goes down as one 1024-byte command.
TEST_F(DrainTest, ManagementWriteToALowerRoute) {
    Boot([&](CoreBench&) {
        auto* data = static_cast<uint8_t*>(QM_InternalMalloc(QM_DATA_BUFFER_SIZE));
        std::memset(data, 0xEE, QM_DATA_BUFFER_SIZE);
        std::memset(data, 0, 1024);
        auto* w = reinterpret_cast<QM_CfgWrite*>(data);
        w->Command = QM_CMD_MANAGE_PHYSICAL_DEVICE;
        w->ManagePhysicalDevice.ManageCommand = QM_FLUSH_CACHE;
        w->ManagePhysicalDevice.PhysicalDeviceCount = 1;
        w->ManagePhysicalDevice.DeviceList[0].DeviceHandle.Internal = 2;
        const size_t before = bus_->ConfigCommands().size();
        const size_t flushes = bus_->Flushes().size();
        // The buffer is attached without passing ownership to the block, so the same memory serves
        // all four sends and is freed once at the end. The route is set here because RunOn clears
        // the handle before this step.
        auto send = [&](uint32_t sectors) {
            return RunOn(QM_SetupConfigLower, 0, [&](QM_CoreIoc* b) {
                QM_PointIocBuffer(b, data, QM_DATA_BUFFER_SIZE, false);
                b->SectorCount = sectors;
                b->DevHandle.RoutingPath = 1;
            });
        };
        EXPECT_EQ(send(2), QM_STS_SUCCESS);
        ASSERT_EQ(bus_->ConfigCommands().size(), before + 1);
        EXPECT_EQ(bus_->ConfigCommands().back(), QM_CMD_MANAGE_PHYSICAL_DEVICE);
        ASSERT_EQ(bus_->Flushes().size(), flushes + 1);
        EXPECT_EQ(bus_->Flushes().back(), 2u);
        w->Command = QM_CMD_INJECT_ERROR;
        // 32 sectors is the largest size accepted, and the command does reach the lower bus: the
        // refusal comes from there and counts as the second command below.
        EXPECT_EQ(send(32), QM_STS_BAD_CONFIG_FUNCTION) << "the lower device's own answer";
        // Sizes of 0 and 33 are refused before anything is sent, which is why the command count
        // stays at two.
        EXPECT_EQ(send(0), QM_STS_INVALID_BUFFER);
        EXPECT_EQ(send(33), QM_STS_INVALID_BUFFER) << "more than one data buffer";
        EXPECT_EQ(bus_->ConfigCommands().size(), before + 2);
        QM_InternalFree(data);
    });
}

// ---- soak: held requests through drains, record switches and swaps -----------------------------

// Random requests to three arrays while they are drained, released, given larger records and
// swapped: every request ends exactly once, none while its array holds it, and the requests an
// array held end in their arrival order.  The arrays are out of service, so every request that
// reaches a driver ends there at once (25): the order of the endings is the order of the replay.
TEST_F(DrainTest, SoakOfHeldRequests) {
    for (uint64_t seed : SoakSeeds({1, 2, 3})) {
        SCOPED_TRACE(seed);
        // The log belongs to the fixture and outlives the boot of one seed, so endings from the
        // previous seed must be dropped before counting.
        log_.done.clear();
        Boot([&](CoreBench&) {
            for (uint16_t s = 1; s <= 3; s++) {
                QM_CoreLogicalDevice* a = Place(s, QM_VOLUME, 1, 1, {s});
                ASSERT_NE(a, nullptr);
                ReplayThroughNullRow(a);
            }
            Random rng(seed);
            // Indexed by slot number. Entry 0 stays empty because the arrays sit in slots 1 to 3.
            std::vector<std::vector<QM_CoreIoc*>> held(4);
            std::vector<std::vector<QM_CoreIoc*>> releases;  // each in the order it must end
            // The requests that must have ended by now, with their status. A request is either
            // here or in one of the held lists, and moves here when its array lets go of it.
            std::map<QM_Ioc*, uint32_t> expected;
            auto settle = [&] {
                QM_DrainCallbackQueue();
                // A finished disk command can queue callbacks, and those can start new commands,
                // so both are repeated until the bus has nothing pending.
                while (bus_->Pending() != 0) {
                    bus_->CompleteAll();
                    QM_DrainCallbackQueue();
                }
            };
            // Updates the test's own model after the real release. For a slot that held nothing it
            // records an empty order, which the final comparison passes over.
            auto release = [&](uint16_t s, uint32_t status) {
                for (QM_CoreIoc* r : held[s]) expected[r] = status;
                releases.push_back(held[s]);
                held[s].clear();
            };
            for (uint32_t step = 0; step < 300; step++) {
                const uint16_t slot = static_cast<uint16_t>(1 + rng.Below(3));
                // Values 4 and 5 both fall to the default, so about a third of the steps submit a
                // request and the other operations get a sixth each.
                switch (rng.Below(6)) {
                    case 0:
                        // Requests end as soon as they reach a driver here, so nothing is under
                        // way and the drain cannot stall, even on a slot that is already drained.
                        ASSERT_EQ(RunOn(QM_DrainLogicalDevice, slot), QM_STS_SUCCESS);
                        break;
                    case 1:
                        QM_UndrainLogicalDevice(slot);
                        release(slot, QM_STS_IO_ERROR);
                        break;
                    case 2: {  // a larger record takes the array's place and its held requests
                        QM_CoreLogicalDevice* a = Slot(slot);
                        QM_CoreLogicalDevice* larger = QM_AllocLogicalDevice(1, 1, 1, a->SpareCount + 6);
                        ASSERT_NE(larger, nullptr);
                        *larger = *a;
                        larger->SpareCount = a->SpareCount;
                        ASSERT_EQ(RunOn(QM_SwitchLogicalDevice, slot, [larger](QM_CoreIoc* b) { b->pCommandData = larger; }),
                                  QM_STS_SUCCESS);
                        // From here on the slot points to the new record. That is why the loop
                        // fetches records through Slot at each step and keeps no pointer from
                        // Place.
                        ASSERT_EQ(Slot(slot), larger);
                        release(slot, QM_STS_IO_ERROR);
                        break;
                    }
                    case 3: {
                        // Gives the next slot in a ring, 1 to 2, 2 to 3 and 3 to 1, so an array is
                        // never swapped with itself.
                        const uint16_t other = static_cast<uint16_t>(1 + (slot % 3));
                        ASSERT_EQ(QM_SwapLogicalDevices(slot, other), 1u);
                        // A swap lifts the drain of both slots, so both lists end. They are
                        // recorded as two orders, since nothing is promised between requests of
                        // different arrays.
                        release(slot, QM_STS_IO_ERROR);
                        release(other, QM_STS_IO_ERROR);
                        break;
                    }
                    default: {
                        QM_CoreIoc* r = HostRequest(slot, rng.Below(1000) * 8, 8);
                        // The state is read before Submit, because it decides whether this request
                        // is held or ends at once.
                        if (Drained(slot))
                            held[slot].push_back(r);
                        else
                            expected[r] = QM_STS_IO_ERROR;
                        Submit(r);
                        break;
                    }
                }
                settle();
                // Checked after every step, so a lost or doubled ending is reported at the step
                // that caused it. Completed does not free requests, so a pointer keeps naming the
                // same one.
                for (const auto& [r, status] : expected) ASSERT_EQ(log_.CountOf(r), 1u) << "step " << step;
                for (const auto& h : held)
                    for (QM_CoreIoc* r : h) ASSERT_EQ(log_.CountOf(r), 0u) << "held, step " << step;
            }
            // Slots may still be drained after the last step. Releasing all three leaves no
            // request held, so the totals can be compared.
            for (uint16_t s = 1; s <= 3; s++) {
                QM_UndrainLogicalDevice(s);
                release(s, QM_STS_IO_ERROR);
            }
            settle();
            // Equal sizes rule out endings of requests the model does not know about.
            ASSERT_EQ(log_.done.size(), expected.size());
            std::map<QM_Ioc*, size_t> position;
            for (size_t i = 0; i < log_.done.size(); i++) {
                position[log_.done[i].first] = i;
                EXPECT_EQ(log_.done[i].second, expected[log_.done[i].first]) << i;
            }
            // Order is compared within one release. For held requests A, B, C it checks that A
            // ended before B and B before C.
            for (const auto& order : releases)
                for (size_t i = 1; i < order.size(); i++) EXPECT_LT(position[order[i - 1]], position[order[i]]);
        });
    }
}

}  // namespace
}  // namespace zd::test::arrays
