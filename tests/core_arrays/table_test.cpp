// The table changes (delete, offline, swap, split) and the task look-ups, on arrays placed over
// image-backed member disks; what they commit is read back from the images and after a reboot.
#include "arrays_fixture.h"
#include "qm_configio.h"
#include "qm_mgmt.h"

namespace zd::test::arrays {
namespace {

// User message ids, compared with what the core posted. The number after the id is the array's
// slot. For a split, the number after that is the slot of the new array, or 0 when nothing was
// split off, as in {1031, 2, 0}.
constexpr uint16_t kDeleted = 1014;
constexpr uint16_t kSplit = 1031;

using TableTest = ArraysTest;

// The driver rows form a table apart from the array slots, and requests start through the row. An
// emptied slot is therefore checked twice: the array pointer must be null and its row must point
// to the null driver.
bool NullRow(uint32_t slot) { return QM_CoreLogicalDeviceDriverArray[slot].pStartIo == QM_NullDriver; }

// Calls the table function directly, without the command around it, so the test itself has to
// drain the array first and commit afterwards.
TEST_F(TableTest, DeleteEndsHeldRequestsReportsOnceAndKeepsTheDisks) {
    Boot([&](CoreBench&) {
        ASSERT_NE(Place(1, QM_RAID10N, 1, 2, {1, 2}), nullptr);
        ASSERT_NE(Place(2, QM_VOLUME, 1, 1, {3}), nullptr);
        ASSERT_TRUE(Commit());
        // The drain has to come before the two submits: it puts the slot's row into holding mode,
        // so both requests are still waiting when the array is deleted.
        ASSERT_EQ(RunOn(QM_DrainLogicalDevice, 1), QM_STS_SUCCESS);
        QM_CoreIoc* r1 = HostRequest(1, 0, 8);
        QM_CoreIoc* r2 = HostRequest(1, 64, 8);
        Submit(r1);
        Submit(r2);
        EXPECT_TRUE(log_.done.empty()) << "held while drained";
        const uint32_t disks = QM_CoreDeviceCount;

        // The result counts what was deleted, 1 here and 0 for an empty slot. The callback queue
        // is run before the log is read, because the held requests may be queued to end rather
        // than ended inside the call.
        EXPECT_EQ(QM_DeleteLogicalDevice(1), 1u);
        QM_DrainCallbackQueue();
        ASSERT_EQ(log_.done.size(), 2u);
        EXPECT_EQ(log_.done[0], std::make_pair(static_cast<QM_Ioc*>(r1), uint32_t{QM_STS_IO_ERROR}));
        EXPECT_EQ(log_.done[1], std::make_pair(static_cast<QM_Ioc*>(r2), uint32_t{QM_STS_IO_ERROR}));
        EXPECT_EQ(Slot(1), nullptr);
        EXPECT_TRUE(NullRow(1));
        EXPECT_EQ(QM_CoreDeviceCount, disks) << "the member disks stay known";
        EXPECT_EQ(PostedMessages(), (std::vector<Posted>{{kDeleted, 1, 0}}));
        EXPECT_EQ(QM_DeleteLogicalDevice(1), 0u) << "named again: nothing left to delete";
        EXPECT_EQ(PostedCount(kDeleted), 1u);
        ASSERT_TRUE(Commit());
    });
    // The first field of Stored is the array's number in the configuration on that disk, 0 when it
    // is absent. Disk 3 was no member of the deleted array, yet its copy names the arrays of the
    // whole group, so it shows that the commit reached the remaining disks too.
    EXPECT_EQ(std::get<0>(Stored(3, 0xA001)), 0u) << "gone from the stored configuration";
    EXPECT_EQ(std::get<0>(Stored(3, 0xA002)), 2u);
    Reboot([&](CoreBench&) {
        EXPECT_EQ(QM_FindLogicalHandle(0xA001).Internal, 0u);
        EXPECT_NE(QM_FindLogicalHandle(0xA002).Internal, 0u);
    });
}

// A command block the library writes naming arrays: their count and list at these offsets of
// the payload.
std::vector<uint8_t> ListBlock(uint32_t command, size_t countAt, size_t listAt,
                               const std::vector<const QM_CoreLogicalDevice*>& arrays) {
    // The block is a zeroed buffer of full size: the write head comes first, then the payload at
    // QM_CFG_WRITE_HEAD_SIZE. Both offsets passed in count from the payload, not from the start of
    // the block. The list has to fit in what is left of the buffer.
    std::vector<uint8_t> block(QM_DATA_BUFFER_SIZE, 0);
    auto* w = reinterpret_cast<QM_CfgWrite*>(block.data());
    w->Command = command;
    w->MajorVersion = QM_API_MAJOR_VERSION;
    w->MinorVersion = QM_API_MINOR_VERSION;
    const size_t payload = QM_CFG_WRITE_HEAD_SIZE;
    const auto count = static_cast<uint32_t>(arrays.size());
    // Copied bytewise, since the offsets are plain numbers and promise no alignment. With two
    // arrays the count becomes 2 and the second identifier lands at payload + listAt + sizeof id.
    std::memcpy(block.data() + payload + countAt, &count, sizeof count);
    for (size_t i = 0; i < arrays.size(); i++) {
        QM_DeviceIdentifier_LE id{};
        arrays[i]->ID.Store(id);
        std::memcpy(block.data() + payload + listAt + i * sizeof id, &id, sizeof id);
    }
    return block;
}
std::vector<uint8_t> DeleteBlock(const std::vector<const QM_CoreLogicalDevice*>& arrays) {
    return ListBlock(QM_CMD_DELETE, offsetof(QM_CW_DeleteLogicalDevice, DeviceCount),
                     offsetof(QM_CW_DeleteLogicalDevice, DeviceList), arrays);
}

// The delete command as the client sends it: requests that reach the array while its drain
// waits for one under way are held, and end with 25 in their order once it is gone; an array
// named twice is deleted once (one 1014); the deletion is committed and the other array stays.
TEST_F(TableTest, DeleteCommandEndsHeldRequestsAndDeletesAnArrayNamedTwiceOnce) {
    Boot([&](CoreBench&) {
        ASSERT_NE(Place(1, QM_RAID10N, 1, 2, {1, 2}), nullptr);
        ASSERT_NE(Place(2, QM_VOLUME, 1, 1, {3}), nullptr);
        ASSERT_TRUE(Commit());
        QM_CoreIoc* under = HostRequest(1, 256, 8);
        // This request must be under way before the command starts. Without it the drain could
        // finish at once, and there would be no moment at which r1 and r2 arrive to be held.
        StartInFlight(under);
        const CommandBlock command(DeleteBlock({Slot(1), Slot(1)}), 2);
        uint32_t status = 0;
        // The status stays 0 until the handler has answered, so 0 means still waiting. The
        // variable is written later through its address, and both it and the command block stay in
        // scope until the request under way has finished.
        QM_CoreIoc* block = StartOn(QM_DeleteDevice, 0, &status, [&](QM_CoreIoc* b) { command.Prepare(b); });
        ASSERT_EQ(status, 0u) << "the drain waits for the request under way";
        QM_CoreIoc* r1 = HostRequest(1, 0, 8);
        QM_CoreIoc* r2 = HostRequest(1, 64, 8);
        Submit(r1);
        Submit(r2);
        ASSERT_TRUE(log_.done.empty()) << "held while drained";
        // Ending this one request lets everything else run inside the call: the drain completes,
        // the array is deleted, the held requests end and the command answers. That is why the
        // status can be checked on the next line.
        FinishInFlight(under);
        EXPECT_EQ(status, QM_STS_SUCCESS);
        ASSERT_EQ(log_.done.size(), 3u);
        // The request under way comes first in the log because its end is what lets the drain
        // complete. The held ones follow in the order they were submitted.
        EXPECT_EQ(log_.done[0].first, static_cast<QM_Ioc*>(under));
        EXPECT_EQ(log_.done[1], std::make_pair(static_cast<QM_Ioc*>(r1), uint32_t{QM_STS_IO_ERROR}));
        EXPECT_EQ(log_.done[2], std::make_pair(static_cast<QM_Ioc*>(r2), uint32_t{QM_STS_IO_ERROR}));
        EXPECT_EQ(Slot(1), nullptr);
        EXPECT_TRUE(NullRow(1));
        ASSERT_NE(Slot(2), nullptr);
        EXPECT_EQ(PostedCount(kDeleted), 1u);
        QM_FreeIoc(block);
    });
    EXPECT_EQ(std::get<0>(Stored(3, 0xA001)), 0u) << "the deletion committed";
    EXPECT_EQ(std::get<0>(Stored(3, 0xA002)), 2u);
}

// A delete or an offline whose drain is ended by the time-out (a request under way never
// finishes): 40, the array stays and serves again, what the drain held goes on, nothing is
// committed.
TEST_F(TableTest, ListCommandsWhoseDrainTimesOutAnswerBusyAndChangeNothing) {
    Boot([&](CoreBench&) {
        QM_CoreLogicalDevice* a = Place(1, QM_VOLUME, 1, 1, {1});
        ASSERT_NE(a, nullptr);
        ASSERT_TRUE(Commit());
        // Both commands go through the same steps, with the handler and its block as the only
        // differences. The blocks are built once before the loop, which works because a refused
        // command leaves the array and its identifier as they were.
        struct Case {
            const char* name;
            void (*handler)(QM_CoreIoc*);
            std::vector<uint8_t> block;
        };
        const Case cases[] = {
            {"delete", QM_DeleteDevice, DeleteBlock({a})},
            {"offline", QM_OfflineDevice,
             ListBlock(QM_CMD_OFFLINE, offsetof(QM_CW_OfflineLogicalDevice, DeviceCount),
                       offsetof(QM_CW_OfflineLogicalDevice, DeviceList), {a})},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            log_.done.clear();
            // The two cases share one array, so each starts by setting the state back to normal
            // and rebuilding the driver row from it. Otherwise the second case would depend on
            // what the first left behind.
            a->State = QM_LOGICAL_STATE_NORMAL;
            QM_ConfigUpdateDriver(1);
            const uint64_t generation = QM_LastCommittedGenerationNumber;
            QM_CoreIoc* stuck = HostRequest(1, 0, 8);
            StartInFlight(stuck);
            // The clock is set before the command starts, so the drain begins at a known tick,
            // 1000.
            QM_Ticks = 1000;
            const CommandBlock command(c.block, 2);
            uint32_t status = 0;
            QM_CoreIoc* block = StartOn(c.handler, 0, &status, [&](QM_CoreIoc* b) { command.Prepare(b); });
            EXPECT_EQ(status, 0u) << "the drain waits for the request under way";
            ASSERT_EQ(QM_CoreLogicalDeviceDriverArray[1].pStartIo, QM_DrainDriver);
            QM_CoreIoc* held = HostRequest(1, 128, 8);
            Submit(held);
            EXPECT_EQ(log_.CountOf(held), 0u);
            ReplayThroughNullRow(a);  // what the drain held ends at once when replayed

            // One tick past the limit: at 1000 + QM_CORE_TASK_SHUTDOWN_TIMEOUT the elapsed time
            // merely equals the time-out, and the extra 1 exceeds it. The check then reports the
            // one task it ended.
            QM_Ticks = 1000 + QM_CORE_TASK_SHUTDOWN_TIMEOUT + 1;
            EXPECT_EQ(QM_CheckTaskTimeout(), 1u);
            QM_DrainCallbackQueue();
            EXPECT_EQ(status, QM_STS_DEVICE_IS_BUSY);
            EXPECT_EQ(Slot(1), a) << "not taken away";
            EXPECT_NE(DiskAt(1), nullptr);
            EXPECT_NE(QM_CoreLogicalDeviceDriverArray[1].pStartIo, QM_DrainDriver) << "rebound";
            EXPECT_EQ(log_.CountOf(held), 1u) << "the held request went on";
            EXPECT_FALSE(QM_TakeShutdownTimeout(a)) << "the mark cleared";
            EXPECT_EQ(PostedCount(kDeleted), 0u);
            EXPECT_EQ(QM_LastCommittedGenerationNumber, generation);
            EXPECT_EQ(pLockWaitingQueueHead, nullptr) << "the lock given back";
            // The stuck request is let go after the command has answered. Its count of 1 shows
            // that the time-out did not end it as well, and the next case starts with nothing
            // under way.
            FinishInFlight(stuck);
            EXPECT_EQ(log_.CountOf(stuck), 1u);
            QM_FreeIoc(block);
        }
    });
    EXPECT_EQ(std::get<0>(Stored(1, 0xA001)), 1u) << "still in the stored configuration";
}

// What leaves the table with an array goes back to the heap: its record, its task target and
// the target's own bitmap, its bitmap (an offline also frees its disks' records).
TEST_F(TableTest, DeleteAndOfflineGiveBackEverythingTheArrayHeld) {
    Boot([&](CoreBench&) {
        // The delete round has to run first. It keeps the records of disks 1 and 2, which the
        // offline round needs and then frees; in the other order the second round would find those
        // disks gone.
        for (bool offline : {false, true}) {
            SCOPED_TRACE(offline);
            // Taken before the array is placed but after the disks are known. A delete must
            // therefore return exactly to this figure, while an offline ends above it by the two
            // disk records that were already counted as used.
            const uint32_t before = QM_CheckAvailableMemory();
            QM_CoreLogicalDevice* a = Place(1, QM_RAID10N, 1, 2, {1, 2});
            ASSERT_NE(a, nullptr);
            // Both bitmaps and the target come from the core's own heap, so a piece left behind by
            // the deletion shows up as missing memory in the comparison at the end.
            a->pBitMap = static_cast<uint8_t*>(QM_InternalMalloc(512));
            QM_CoreLogicalDevice* target = MakeArray(0, QM_RAID10N, 1, 2, {});
            target->ID.DeviceID = 0xFEED;  // a target under an id of its own
            target->pBitMap = static_cast<uint8_t*>(QM_InternalMalloc(512));
            a->TransformLogicalDevice = target;
            EXPECT_EQ(offline ? QM_OfflineLogicalDevice(1) : QM_DeleteLogicalDevice(1), 1u);
            // What one disk record takes of the heap.
            const uint32_t free0 = QM_CheckAvailableMemory();
            // Measured with a trial allocation instead of sizeof, because a heap may round the
            // size up or add a header. The probe is freed again before the final comparison, which
            // would otherwise fall short by one record.
            void* probe = QM_InternalMalloc(sizeof(QM_CorePhysicalDevice));
            const uint32_t diskRecord = free0 - QM_CheckAvailableMemory();
            QM_InternalFree(probe);
            EXPECT_EQ(QM_CheckAvailableMemory(), before + (offline ? 2 * diskRecord : 0));
        }
    });
}

// The direct call, with no command and no commit. It ends held requests with the same error as a
// delete, but also removes the two member disks, so the device count drops by 2 while disk 3
// stays.
TEST_F(TableTest, OfflineTakesTheArrayAndItsDisksOutOfTheCore) {
    Boot([&](CoreBench&) {
        ASSERT_NE(Place(1, QM_RAID10N, 1, 2, {1, 2}), nullptr);
        ASSERT_NE(Place(2, QM_VOLUME, 1, 1, {3}), nullptr);
        ASSERT_EQ(RunOn(QM_DrainLogicalDevice, 1), QM_STS_SUCCESS);
        QM_CoreIoc* r = HostRequest(1, 0, 8);
        Submit(r);
        const uint32_t disks = QM_CoreDeviceCount;
        EXPECT_EQ(QM_OfflineLogicalDevice(1), 1u);
        QM_DrainCallbackQueue();
        EXPECT_EQ(Slot(1), nullptr);
        EXPECT_TRUE(NullRow(1));
        EXPECT_EQ(DiskAt(1), nullptr);
        EXPECT_EQ(DiskAt(2), nullptr);
        EXPECT_NE(DiskAt(3), nullptr);
        EXPECT_EQ(QM_CoreDeviceCount, disks - 2);
        EXPECT_EQ(log_.CountOf(r), 1u);
        EXPECT_EQ(log_.done.back().second, QM_STS_IO_ERROR);
        EXPECT_EQ(PostedCount(kDeleted), 0u) << "no message of its own";
        EXPECT_EQ(QM_OfflineLogicalDevice(1), 0u);
        EXPECT_EQ(QM_OfflineLogicalDevice(9), 0u);
    });
}

// The offline command: the array and its disks leave the core; its disks keep a configuration
// naming only it, under a group serial of its own; the disks that stay no longer name it.
TEST_F(TableTest, OfflineCommandLeavesTheArrayAloneOnItsDisksUnderANewGroup) {
    Boot([&](CoreBench&) {
        const QM_CoreLogicalDevice* a = Place(1, QM_RAID10N, 1, 2, {1, 2});
        ASSERT_NE(a, nullptr);
        ASSERT_NE(Place(2, QM_VOLUME, 1, 1, {3}), nullptr);
        ASSERT_TRUE(Commit());
        // Establishes that all disks start under one owner. Without this check, the different
        // owners found at the end would not prove that the command gave the leaving disks a new
        // one.
        const uint64_t owner = ReadCommit(*bus_, 3).Owner;
        ASSERT_EQ(ReadCommit(*bus_, 1).Owner, owner);
        const std::vector<uint8_t> block = ListBlock(QM_CMD_OFFLINE, offsetof(QM_CW_OfflineLogicalDevice, DeviceCount),
                                                     offsetof(QM_CW_OfflineLogicalDevice, DeviceList), {a});
        EXPECT_EQ(RunCommand(QM_OfflineDevice, block, 2), QM_STS_SUCCESS);
        EXPECT_EQ(Slot(1), nullptr);
        EXPECT_EQ(DiskAt(1), nullptr);
        EXPECT_EQ(DiskAt(2), nullptr);
        ASSERT_NE(Slot(2), nullptr);
        EXPECT_EQ(pLockWaitingQueueHead, nullptr) << "the lock given back";
    });
    // Read from the images, since the array and these disks are no longer in the core. The array's
    // number is only required to be non-zero here, not to be a particular slot.
    for (uint16_t disk : {1, 2}) {
        SCOPED_TRACE(disk);
        EXPECT_NE(std::get<0>(Stored(disk, 0xA001)), 0u) << "the array on its own disks";
        EXPECT_EQ(std::get<0>(Stored(disk, 0xA002)), 0u) << "only it";
        EXPECT_NE(ReadCommit(*bus_, disk).Owner, ReadCommit(*bus_, 3).Owner) << "a group of its own";
    }
    EXPECT_EQ(std::get<0>(Stored(3, 0xA001)), 0u);
    EXPECT_EQ(std::get<0>(Stored(3, 0xA002)), 2u);
}

// Which arrays a listed array's disks are shared with decides the offline command's refusal.
TEST_F(TableTest, SharedDiskCheckOfAnOfflineList) {
    Boot([&](CoreBench&) {
        QM_CoreLogicalDevice* a1 = Place(1, QM_RAID10N, 1, 2, {1, 2});
        // An explicit start places this volume behind the default area, so that it can share disk
        // 2 with the first array. The third array sits alone on disk 4 and serves as the case
        // without sharing.
        QM_CoreLogicalDevice* a2 = Place(2, QM_VOLUME, 1, 1, {2}, 40960 + kExtent);
        QM_CoreLogicalDevice* a3 = Place(3, QM_VOLUME, 1, 1, {4});
        ASSERT_TRUE(a1 && a2 && a3);
        // One buffer with room for at least two identifiers, the longest list used below. It is
        // refilled for each check.
        auto* list = static_cast<QM_CoreOfflineLogicalDevice*>(
            QM_InternalMalloc(sizeof(QM_CoreOfflineLogicalDevice) + 2 * sizeof(QM_CoreDeviceIdentifier)));
        // The result is 1 when a listed array shares a present disk with an array that is not
        // listed, else 0. Listing both a1 and a2 gives 0 although they share disk 2, because
        // nothing outside the list is affected.
        auto check = [&](std::vector<QM_CoreLogicalDevice*> listed) {
            list->DeviceCount = static_cast<uint32_t>(listed.size());
            for (size_t i = 0; i < listed.size(); i++) list->DeviceList[i] = listed[i]->ID;
            return QM_CheckOfflineDeviceElement(list);
        };
        EXPECT_EQ(check({a1}), 1u) << "disk 2 carries the unlisted volume";
        EXPECT_EQ(check({a2}), 1u);
        EXPECT_EQ(check({a1, a2}), 0u);
        EXPECT_EQ(check({a3}), 0u);
        a2->Element(0, 0)->ID.DeviceHandle.Internal = 0;  // no longer present: not compared
        EXPECT_EQ(check({a2}), 0u);
        list->DeviceCount = 1;
        list->DeviceList[0] = Ident(0xDEAD, 7, 0);
        EXPECT_EQ(QM_CheckOfflineDeviceElement(list), 0u) << "naming no array";
        QM_InternalFree(list);
    });
}

TEST_F(TableTest, SwapMovesTheArraysAndTheirNumbersAlsoAfterAReboot) {
    Boot([&](CoreBench&) {
        QM_CoreLogicalDevice* a1 = Place(1, QM_VOLUME, 1, 1, {1});
        QM_CoreLogicalDevice* a2 = Place(2, QM_RAID10N, 1, 2, {2, 3});
        ASSERT_TRUE(a1 && a2);
        QM_CoreLogicalDevice* target = MakeArray(0, QM_RAID10N, 1, 2, {});
        // The companion gets the same identifier as its array, slot number included, so the test
        // can see whether the swap renumbers both.
        target->ID = a2->ID;
        a2->TransformLogicalDevice = target;
        ASSERT_EQ(RunOn(QM_DrainLogicalDevice, 1), QM_STS_SUCCESS);
        ASSERT_EQ(RunOn(QM_DrainLogicalDevice, 2), QM_STS_SUCCESS);
        QM_CoreIoc* r1 = HostRequest(1, 0, 8);
        QM_CoreIoc* r2 = HostRequest(2, 0, 8);
        // Submitted in the reverse of slot order on purpose. If the held requests ended by
        // arrival, r2 would come first; r1 coming first shows that the swap empties the slots in
        // the order of its arguments.
        Submit(r2);
        Submit(r1);

        // A request names its array by slot number, and after the swap that number means another
        // array. The held requests therefore end with an error and are not carried out.
        EXPECT_EQ(QM_SwapLogicalDevices(1, 2), 1u);
        QM_DrainCallbackQueue();
        ASSERT_EQ(log_.done.size(), 2u);
        EXPECT_EQ(log_.done[0].first, static_cast<QM_Ioc*>(r1)) << "the first slot's held requests first";
        EXPECT_EQ(log_.done[0].second, QM_STS_IO_ERROR);
        EXPECT_EQ(log_.done[1].first, static_cast<QM_Ioc*>(r2));
        EXPECT_EQ(Slot(1), a2);
        EXPECT_EQ(Slot(2), a1);
        EXPECT_EQ(a2->ID.DeviceHandle.Internal, 1u);
        EXPECT_EQ(target->ID.DeviceHandle.Internal, 1u) << "the companion follows";
        EXPECT_EQ(a1->ID.DeviceHandle.Internal, 2u);
        EXPECT_EQ(QM_FindLogicalHandle(0xA002).Internal, 1u);
        EXPECT_EQ(QM_FindLogicalHandle(0xA001).Internal, 2u);
        EXPECT_EQ(QM_CoreLogicalDeviceDriverArray[1].pStartIo, QM_StartGenericIo) << "rebound for its new array";
        EXPECT_EQ(QM_CoreLogicalDeviceDriverArray[2].pStartIo, QM_StartGenericIo);
        // Detached before it is freed, and both before the commit, so that nothing can follow the
        // pointer into released memory.
        a2->TransformLogicalDevice = nullptr;
        QM_InternalFree(target);

        EXPECT_EQ(QM_SwapLogicalDevices(1, 5), 0u) << "an empty slot";
        EXPECT_EQ(Slot(1), a2);
        ASSERT_TRUE(Commit());
    });
    // Disk 1 belongs to the first array alone, but its stored configuration lists both with their
    // exchanged numbers.
    EXPECT_EQ(std::get<0>(Stored(1, 0xA002)), 1u);
    EXPECT_EQ(std::get<0>(Stored(1, 0xA001)), 2u);
    Reboot([&](CoreBench&) {
        ASSERT_NE(Slot(1), nullptr);
        EXPECT_EQ(uint64_t{Slot(1)->ID.DeviceID}, 0xA002u);
        EXPECT_EQ(Slot(1)->Element(0, 1)->ID.DeviceHandle.Internal, 3u);
        ASSERT_NE(Slot(2), nullptr);
        EXPECT_EQ(uint64_t{Slot(2)->ID.DeviceID}, 0xA001u);
    });
}

// ---- split ---------------------------------------------------------------------------------------

QM_CoreSplitLogicalDevice* SplitRequest(uint32_t slot, uint32_t sets, uint32_t per, const std::vector<uint16_t>& disks,
                                        uint32_t hide = 0) {
    // Builds a split request on the core's heap; the caller frees it. Zero counts with an empty
    // list ask for the default split. Listed disks must be known to the core, as their records are
    // read for the identifiers.
    auto* r = static_cast<QM_CoreSplitLogicalDevice*>(
        QM_InternalMalloc(sizeof(QM_CoreSplitLogicalDevice) + (disks.size() + 1) * sizeof(QM_CoreDeviceIdentifier)));
    std::memset(static_cast<void*>(r), 0, sizeof(QM_CoreSplitLogicalDevice));
    // An empty slot has no identifier to copy, so one is made from id 0 and the slot number. This
    // lets the refusal of an empty slot be tested with the same helper.
    r->LogicalDevice = Slot(slot) != nullptr ? Slot(slot)->ID : Ident(0, static_cast<uint16_t>(slot), 0);
    r->FirstCount = sets;
    r->SecondCount = per;
    r->DeviceCount = static_cast<uint32_t>(disks.size());
    r->HideFlag = hide;
    for (size_t i = 0; i < disks.size(); i++) r->DeviceList[i] = DiskAt(disks[i])->DeviceID;
    return r;
}

// Lists the members set by set. A 2 by 3 array placed on disks 1 to 6 gives 1, 2, 3 for the first
// set and then 4, 5, 6 for the second.
std::vector<uint16_t> Disks(const QM_CoreLogicalDevice* a) {
    std::vector<uint16_t> d;
    for (uint32_t s = 0; s < a->FirstCount; s++)
        for (uint32_t e = 0; e < a->SecondCount; e++) d.push_back(a->Element(s, e)->ID.DeviceHandle.Internal);
    return d;
}

TEST_F(TableTest, DefaultSplitOfAMirrorKeepsTheFirstGoodElement) {
    Boot([&](CoreBench&) {
        ASSERT_NE(Place(1, QM_RAID10N, 1, 2, {1, 2}), nullptr);
        ASSERT_NE(Place(2, QM_RAID10N, 1, 2, {3, 4}), nullptr);
        // Marks disk 3 as failed, so that the first good element of this mirror is its second one,
        // disk 4.
        Slot(2)->Element(0, 0)->Flags = QM_CORE_LOG_ELEMENT_DEVICE_FAILED;
        // Occupies slot 4 so that the free numbers have a gap: the first split has to take 3, and
        // a further new array would go to 5.
        ASSERT_NE(Place(4, QM_VOLUME, 1, 1, {5}), nullptr);

        QM_CoreSplitLogicalDevice* both = SplitRequest(1, 0, 0, {}, 1);
        ASSERT_EQ(QM_SplitLogicalDevice(both), 1u);
        ASSERT_NE(Slot(1), nullptr);
        ASSERT_NE(Slot(3), nullptr) << "the lowest free number";
        EXPECT_EQ(Slot(1)->DeviceType, QM_VOLUME);
        EXPECT_EQ(uint64_t{Slot(1)->ID.DeviceID}, 0xA001u);
        EXPECT_EQ(Disks(Slot(1)), (std::vector<uint16_t>{1}));
        EXPECT_EQ(Slot(3)->DeviceType, QM_VOLUME);
        EXPECT_EQ(Disks(Slot(3)), (std::vector<uint16_t>{2}));
        EXPECT_EQ(Slot(3)->ID.DeviceHandle.Internal, 3u);
        // The request also carries the answer: the identifier of the new array is written back
        // into it, and it differs from that of the array that was split.
        EXPECT_EQ(uint64_t{both->NewLogicalDevice.DeviceID}, uint64_t{Slot(3)->ID.DeviceID});
        EXPECT_NE(uint64_t{Slot(3)->ID.DeviceID}, 0xA001u);
        EXPECT_TRUE(Slot(3)->Attribute & QM_CORE_LOGICAL_ATTRIBUTE_HIDDEN);
        EXPECT_FALSE(Slot(1)->Attribute & QM_CORE_LOGICAL_ATTRIBUTE_HIDDEN);

        // With disk 3 failed and disk 4 kept, no good element remains for a second array. The
        // split still succeeds, slot 5 stays empty and the message gives 0 as the new number.
        QM_CoreSplitLogicalDevice* degraded = SplitRequest(2, 0, 0, {});
        ASSERT_EQ(QM_SplitLogicalDevice(degraded), 1u);
        EXPECT_EQ(Disks(Slot(2)), (std::vector<uint16_t>{4})) << "the good element stays";
        EXPECT_EQ(Slot(5), nullptr) << "nothing split off";
        EXPECT_EQ(PostedMessages(), (std::vector<Posted>{{kSplit, 1, 3}, {kSplit, 2, 0}}));
        QM_InternalFree(both);
        QM_InternalFree(degraded);
        ASSERT_TRUE(Commit());
    });
    Reboot([&](CoreBench&) {
        ASSERT_NE(Slot(1), nullptr);
        EXPECT_EQ(Slot(1)->DeviceType, QM_VOLUME);
        ASSERT_NE(Slot(3), nullptr);
        EXPECT_EQ(Disks(Slot(3)), (std::vector<uint16_t>{2}));
    });
}

TEST_F(TableTest, ExplicitSplitKeepsTheListedDisks) {
    Boot([&](CoreBench&) {
        ASSERT_NE(Place(1, QM_RAID10N, 2, 3, {1, 2, 3, 4, 5, 6}), nullptr);
        // Keeps two elements in each of the two sets. Set 0 holds 1, 2, 3 and keeps 1, 2; set 1
        // holds 4, 5, 6 and keeps 4, 5. The leftovers 3 and 6 form the new array of two sets with
        // one element each.
        QM_CoreSplitLogicalDevice* r = SplitRequest(1, 2, 2, {1, 2, 4, 5});
        ASSERT_EQ(QM_SplitLogicalDevice(r), 1u);
        const QM_CoreLogicalDevice* kept = Slot(1);
        const QM_CoreLogicalDevice* off = Slot(2);
        ASSERT_TRUE(kept && off);
        EXPECT_EQ(kept->FirstCount, 2u);
        EXPECT_EQ(kept->SecondCount, 2u);
        EXPECT_EQ(kept->DeviceType, QM_RAID10N);
        EXPECT_EQ(Disks(kept), (std::vector<uint16_t>{1, 2, 4, 5}));
        EXPECT_EQ(off->FirstCount, 2u);
        EXPECT_EQ(off->SecondCount, 1u);
        EXPECT_EQ(off->DeviceType, QM_RAID10N) << "a stripe of two sets";
        EXPECT_EQ(Disks(off), (std::vector<uint16_t>{3, 6}));
        EXPECT_EQ(off->pBitMap.get(), nullptr);
        EXPECT_EQ(kept->State, QM_LOGICAL_STATE_NORMAL);
        QM_InternalFree(r);
    });
}

// Refusals change nothing: the array keeps its record, its elements and its number.
TEST_F(TableTest, SplitRefusals) {
    Boot([&](CoreBench&) {
        QM_CoreLogicalDevice* mirror = Place(1, QM_RAID10N, 1, 3, {1, 2, 3});
        QM_CoreLogicalDevice* parity = Place(2, QM_RAID50, 1, 3, {4, 5, 6});
        QM_CoreLogicalDevice* stripe = Place(3, QM_RAID10N, 2, 1, {4, 5}, 40960 + kExtent);
        ASSERT_TRUE(mirror && parity && stripe);
        // Leaves disk 3 as the mirror's one working element. A request to keep disks 1 and 2 would
        // then keep no usable copy, which is the last case below.
        mirror->Element(0, 0)->Flags = QM_CORE_LOG_ELEMENT_DEVICE_FAILED;
        mirror->Element(0, 1)->Flags = QM_CORE_LOG_ELEMENT_DEVICE_OFFLINE;
        struct Case {
            const char* what;
            uint32_t slot, sets, per;
            std::vector<uint16_t> disks;
        };
        // The first three cases use the default request, so the refusal comes from the array or
        // the empty slot. The other four address the mirror of 1 set with 3 elements and vary the
        // counts and the disk list.
        const Case cases[] = {
            {"a parity array", 2, 0, 0, {}},
            {"one element per set", 3, 0, 0, {}},
            {"an empty slot", 9, 0, 0, {}},
            {"sets of the request differ", 1, 2, 1, {1, 2}},
            {"more elements than the array has", 1, 1, 4, {1, 2, 3}},
            {"more disks than the kept sets hold", 1, 1, 1, {1, 2}},
            {"the kept part would be dead", 1, 1, 2, {1, 2}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            QM_CoreLogicalDevice* before = Slot(c.slot);
            const std::vector<uint16_t> disks = before != nullptr ? Disks(before) : std::vector<uint16_t>{};
            QM_CoreSplitLogicalDevice* r = SplitRequest(c.slot, c.sets, c.per, c.disks);
            EXPECT_EQ(QM_SplitLogicalDevice(r), 0u);
            EXPECT_EQ(Slot(c.slot), before);
            if (before != nullptr) {
                EXPECT_EQ(Disks(before), disks);
            }
            // Slots 1 to 3 are taken, so a wrongly created array would show up from slot 4 on.
            // Slot 9 is covered by its own case.
            for (uint32_t s = 4; s < 9; s++) EXPECT_EQ(Slot(s), nullptr);
            QM_InternalFree(r);
        }
        EXPECT_EQ(PostedCount(kSplit), 0u);
    });
}

// ---- look-ups -------------------------------------------------------------------------------------

TEST_F(TableTest, TaskAndCopyLookUps) {
    Boot([&](CoreBench&) {
        QM_CoreLogicalDevice* source = Place(1, QM_VOLUME, 1, 1, {1});
        QM_CoreLogicalDevice* destination = Place(2, QM_VOLUME, 1, 1, {2});
        QM_CoreLogicalDevice* plain = Place(3, QM_RAID10N, 1, 2, {3, 4});
        QM_CoreLogicalDevice* legacy = Place(4, QM_LEGACY_DEVICE, 1, 1, {5});
        ASSERT_TRUE(source && destination && plain && legacy);
        // Source and destination both carry the full pair of ids, so the look-ups can start from
        // either side of the copy.
        for (QM_CoreLogicalDevice* x : {source, destination}) {
            x->CopyFromID = source->ID.DeviceID;
            x->CopyToID = destination->ID.DeviceID;
        }
        EXPECT_EQ(QM_FindTaskLogicalDevice(2), source) << "a copy's destination: its source runs the task";
        EXPECT_EQ(QM_FindTaskLogicalDevice(1), source);
        EXPECT_EQ(QM_FindTaskLogicalDevice(3), plain);
        EXPECT_EQ(QM_FindTaskLogicalDevice(7), nullptr);
        // The copy look-ups return slot numbers, with 0 for none. An array without a copy and a
        // null pointer both give 0.
        EXPECT_EQ(QM_FindCopySrcIndex(destination), 1u);
        EXPECT_EQ(QM_FindCopyDstIndex(source), 2u);
        EXPECT_EQ(QM_FindCopySrcIndex(plain), 0u);
        EXPECT_EQ(QM_FindCopyDstIndex(nullptr), 0u);

        EXPECT_EQ(QM_FindTasklogLogicalDevice(2), source);
        // The log look-up prefers the source of a copy and falls back on the destination when the
        // source is a legacy device. The type is put back afterwards for the checks that follow.
        source->DeviceType = QM_LEGACY_DEVICE;
        EXPECT_EQ(QM_FindTasklogLogicalDevice(2), destination) << "a legacy source carries no log";
        source->DeviceType = QM_VOLUME;
        EXPECT_EQ(QM_FindTasklogLogicalDevice(3), plain);
        QM_CoreLogicalDevice* target = MakeArray(0, QM_RAID10N, 1, 2, {});
        plain->TransformLogicalDevice = target;
        // While a transform target is attached it is chosen over its array, unless the target is a
        // legacy device, in which case the array itself is returned. A legacy array with neither
        // copy nor target gives null.
        EXPECT_EQ(QM_FindTasklogLogicalDevice(3), target);
        target->DeviceType = QM_LEGACY_DEVICE;
        EXPECT_EQ(QM_FindTasklogLogicalDevice(3), plain);
        plain->TransformLogicalDevice = nullptr;
        QM_InternalFree(target);
        EXPECT_EQ(QM_FindTasklogLogicalDevice(4), nullptr);
        EXPECT_EQ(QM_FindTasklogLogicalDevice(8), nullptr);

        // An element counts only if it has both a handle and an id. Clearing the handle of the
        // second leaves 1; clearing the id of the first, whose handle is still set, leaves 0.
        EXPECT_EQ(QM_ValidElements(plain), 2u);
        plain->Element(0, 1)->ID.DeviceHandle = QM_Handle{};
        EXPECT_EQ(QM_ValidElements(plain), 1u) << "no handle";
        plain->Element(0, 0)->ID.DeviceID = 0;
        EXPECT_EQ(QM_ValidElements(plain), 0u) << "no id";
    });
}

}  // namespace
}  // namespace zd::test::arrays
