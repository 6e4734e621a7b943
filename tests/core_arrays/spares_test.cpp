// Dedicated and global spares through the manage command, the element and spare lists, and the
// rebuild checks.
#include "arrays_fixture.h"
#include "qm_configio.h"
#include "qm_ondisk.h"

namespace zd::test::arrays {
namespace {

using SparesTest = ArraysTest;

// A manage command naming disks, run as the dispatcher would run it.
uint32_t ManageDisks(uint32_t command, uint16_t slot, const std::vector<uint16_t>& disks) {
    auto* buffer = static_cast<uint8_t*>(QM_InternalMalloc(QM_DATA_BUFFER_SIZE));
    // The array's ID stays 0 in this block, so the command has to find the array by its handle.
    std::memset(buffer, 0, QM_DATA_BUFFER_SIZE);
    auto* w = reinterpret_cast<QM_CfgWrite*>(buffer);
    w->Command = QM_CMD_MANAGE;
    QM_CW_ManageLogicalDevice& p = w->ManageLogicalDevice;
    p.ManageCommand = command;
    p.LogicalDevice.DeviceHandle.Internal = slot;
    p.DeviceCount = static_cast<uint32_t>(disks.size());
    for (size_t i = 0; i < disks.size(); i++) {
        // Each disk listed must exist, since its record is read without a test for null.
        p.DeviceList[i].DeviceID = DiskAt(disks[i])->DeviceID.DeviceID;
        p.DeviceList[i].DeviceHandle.Internal = disks[i];
        p.DeviceList[i].DeviceHandle.RoutingPath = 1;
    }
    uint32_t status = 0;
    // The buffer is attached in the setup step, before the operation starts and reads its command
    // from it.
    RunOperation(QM_ManageDevice, [&](QM_CoreIoc* b) { QM_PointIocBuffer(b, buffer, QM_DATA_BUFFER_SIZE, true); },
                 &status);
    return status;
}

// Gives the handles in list order, so comparisons also check the order in which spares will be
// used.
std::vector<uint16_t> Spares(const QM_CoreLogicalDevice* a) {
    std::vector<uint16_t> s;
    for (uint32_t i = 0; i < a->SpareCount; i++) s.push_back(a->pSpareIdList[i].DeviceHandle.Internal);
    return s;
}

// Disks of this scenario beyond the array's two: eight in all.
TEST_F(SparesTest, FiveSparesFitTheRecordASixthReplacesItAndHeldRequestsGoOnInOrder) {
    Boot([&](CoreBench&) {
        QM_CoreLogicalDevice* a = Place(1, QM_RAID10N, 1, 2, {1, 2});
        ASSERT_NE(a, nullptr);
        // A list size of 6 takes five spares in place; assigning the sixth already calls for a
        // larger record.
        ASSERT_EQ(a->SpareListSize, 6u);
        EXPECT_EQ(ManageDisks(QM_ASSIGN_SPARE, 1, {3, 4, 5, 6, 7}), QM_STS_SUCCESS);
        EXPECT_EQ(Slot(1), a) << "appended in place";
        EXPECT_EQ(Spares(a), (std::vector<uint16_t>{3, 4, 5, 6, 7}));

        // Drains the array first, so that the three requests submitted next are held instead of
        // completing.
        ASSERT_EQ(RunOn(QM_DrainLogicalDevice, 1), QM_STS_SUCCESS);
        std::vector<QM_CoreIoc*> held;
        for (uint32_t i = 0; i < 3; i++) {
            held.push_back(HostRequest(1, i * 8, 8));
            Submit(held.back());
        }
        ASSERT_TRUE(log_.done.empty());
        // Has to come before the next assignment, which replaces the record and lets the held
        // requests go.
        ReplayThroughNullRow(a);
        EXPECT_EQ(ManageDisks(QM_ASSIGN_SPARE, 1, {8}), QM_STS_SUCCESS);
        // The slot is read again because the old pointer no longer names the array; the checks
        // below show that ID, elements and spares were carried over.
        QM_CoreLogicalDevice* larger = Slot(1);
        ASSERT_NE(larger, a) << "a larger record took the slot";
        ASSERT_NE(larger, nullptr);
        EXPECT_EQ(Spares(larger), (std::vector<uint16_t>{3, 4, 5, 6, 7, 8}));
        EXPECT_EQ(uint64_t{larger->ID.DeviceID}, 0xA001u);
        EXPECT_EQ(larger->Element(0, 1)->ID.DeviceHandle.Internal, 2u);
        ASSERT_EQ(log_.done.size(), 3u);
        for (uint32_t i = 0; i < 3; i++) EXPECT_EQ(log_.done[i].first, static_cast<QM_Ioc*>(held[i])) << "in order";
        EXPECT_EQ(QM_CoreLogicalDeviceDriverArray[1].pStartIo, QM_NullDriver) << "rebound for the new record";
    });
    Reboot([&](CoreBench&) {
        ASSERT_NE(Slot(1), nullptr);
        EXPECT_EQ(Spares(Slot(1)), (std::vector<uint16_t>{3, 4, 5, 6, 7, 8})) << "committed";
    });
}

TEST_F(SparesTest, WhichListedDisksBecomeSpares) {
    Boot([&](CoreBench&) {
        QM_CoreLogicalDevice* a = Place(1, QM_RAID10N, 1, 3, {1, 2, 3});
        ASSERT_NE(a, nullptr);
        // With no listed disk usable, the command as a whole fails and the list stays empty.
        EXPECT_EQ(ManageDisks(QM_ASSIGN_SPARE, 1, {2}), QM_STS_FAILURE) << "a working member";
        EXPECT_TRUE(Spares(a).empty());
        // Every disk that is offline or has no metadata is dropped, not only the first.
        bus_->Fail(4);  // the rescan before the assignment finds them offline
        bus_->Fail(5);
        DiskAt(6)->DeviceType = QM_DEV_NOT_INITIALIZE;
        // Of the five entries, 4 and 5 are offline, 6 has no metadata and the second 7 is a
        // duplicate. One disk is left to add, and that is enough for success.
        EXPECT_EQ(ManageDisks(QM_ASSIGN_SPARE, 1, {4, 5, 6, 7, 7}), QM_STS_SUCCESS);
        EXPECT_EQ(Spares(a), (std::vector<uint16_t>{7})) << "listed twice, added once";
        EXPECT_EQ(ManageDisks(QM_ASSIGN_SPARE, 1, {7}), QM_STS_SUCCESS) << "already its spare";
        EXPECT_EQ(Spares(a), (std::vector<uint16_t>{7}));
        // A failed member of an idle array comes back as its spare; the array, critical now, is
        // rebuilt onto its first spare (7), which leaves the list; the rebuilt record takes the slot.
        a->Element(0, 2)->Flags = QM_CORE_LOG_ELEMENT_DEVICE_FAILED;
        EXPECT_EQ(ManageDisks(QM_ASSIGN_SPARE, 1, {3}), QM_STS_SUCCESS);
        // The rebuild put another record in the slot, so the pointer must be fetched again before
        // it is used.
        a = Slot(1);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->Element(0, 2)->ID.DeviceHandle.Internal, 7u);
        EXPECT_EQ(a->Element(0, 2)->Flags, 0u);
        EXPECT_EQ(a->State, +QM_LOGICAL_STATE_NORMAL);
        EXPECT_EQ(Spares(a), (std::vector<uint16_t>{3}));
        // Not while a task runs on the array.
        a->Element(0, 1)->Flags = QM_CORE_LOG_ELEMENT_DEVICE_FAILED;
        // The task type alone blocks the return of the failed member: disk 2 must keep its element
        // and the command fails. The type is cleared afterwards so that the removals below meet an
        // idle array.
        a->TransformType = QM_TRANSFORM_CHECK_REDUNDANCY;
        EXPECT_EQ(ManageDisks(QM_ASSIGN_SPARE, 1, {2}), QM_STS_FAILURE);
        EXPECT_EQ(a->Element(0, 1)->ID.DeviceHandle.Internal, 2u);
        a->TransformType = 0;

        // Removing one listed disk is enough for success, although 8 was never a spare. The next
        // call names 8 alone and fails, whereas removing all spares from an empty list succeeds.
        EXPECT_EQ(ManageDisks(QM_DEASSIGN_SPARE, 1, {3, 8}), QM_STS_SUCCESS);
        EXPECT_TRUE(Spares(a).empty());
        EXPECT_EQ(ManageDisks(QM_DEASSIGN_SPARE, 1, {8}), QM_STS_FAILURE) << "nothing to remove";
        EXPECT_EQ(ManageDisks(QM_DEASSIGN_ALL_SPARES, 1, {}), QM_STS_SUCCESS);
        EXPECT_EQ(a->SpareCount, 0u);
    });
}

uint32_t StoredSpareInfo(const LowerBusFixture& bus, uint16_t disk) {
    // Reads the mark from the disk's metadata sector rather than from the record in memory, so it
    // shows whether the change was really written.
    return Word32(bus.ReadMedia(disk, QM_METADATA_LBA), offsetof(QM_MetaData, SpareInfo));
}

TEST_F(SparesTest, GlobalSparesAreMarkedOnTheirDisksOrNotAtAll) {
    Boot([&](CoreBench&) {
        ASSERT_NE(Place(1, QM_RAID10N, 1, 2, {1, 2}), nullptr);
        // Global spares belong to no array, hence slot 0.
        EXPECT_EQ(ManageDisks(QM_ASSIGN_GLOBAL_SPARE, 0, {3, 4}), QM_STS_SUCCESS);
        for (uint16_t h : {3, 4}) {
            EXPECT_EQ(DiskAt(h)->SpareInfo, QM_PD_GLOBAL_SPARE) << h;
            EXPECT_EQ(StoredSpareInfo(*bus_, h), QM_PD_GLOBAL_SPARE) << h;
        }
        EXPECT_EQ(QM_GlobalSpareCount, 2u);
        // Disks 5 and 6 are listed ahead of the bad disk 7, so code that marked disks while still
        // checking the list would have changed them by the time it refused. Both memory and medium
        // are looked at.
        auto unmarked = [&](const char* what) {
            for (uint16_t h : {5, 6}) {
                EXPECT_EQ(DiskAt(h)->SpareInfo, 0u) << what << ": no mark changes before the refusal";
                EXPECT_EQ(StoredSpareInfo(*bus_, h), 0u) << what;
            }
        };
        bus_->Fail(7);  // found offline by the rescan
        EXPECT_EQ(ManageDisks(QM_ASSIGN_GLOBAL_SPARE, 0, {5, 6, 7}), QM_STS_DEVICE_OFFLINE);
        unmarked("offline");
        // Disk 7 is put right before it gets its next defect, so each refusal has a single cause.
        bus_->Heal(7);
        DiskAt(7)->DeviceType = QM_DEV_NOT_INITIALIZE;
        EXPECT_EQ(ManageDisks(QM_ASSIGN_GLOBAL_SPARE, 0, {5, 6, 7}), QM_STS_DEVICE_NOT_INITIALIZE);
        unmarked("no metadata");
        DiskAt(7)->DeviceType = QM_DEV_QUILLMAR_DISK;
        DiskAt(7)->DeviceState = QM_DEV_STATE_UNKNOWN;
        // The same rule for removal: disk 3 comes first in the list and must keep its mark because
        // 7 is refused.
        EXPECT_EQ(ManageDisks(QM_DEASSIGN_GLOBAL_SPARE, 0, {3, 7}), QM_STS_UNKNOWN_DEVICE);
        EXPECT_EQ(DiskAt(3)->SpareInfo, QM_PD_GLOBAL_SPARE) << "kept: the command was refused";
        DiskAt(7)->DeviceState = QM_DEV_STATE_ONLINE;
        // An empty list is an invalid parameter here, unlike for the command that removes all
        // spares.
        EXPECT_EQ(ManageDisks(QM_ASSIGN_GLOBAL_SPARE, 0, {}), QMTL_STS_INVALID_PARAMETER);
        EXPECT_EQ(ManageDisks(QM_DEASSIGN_GLOBAL_SPARE, 0, {4}), QM_STS_SUCCESS);
        EXPECT_EQ(StoredSpareInfo(*bus_, 4), 0u);
        // The refused commands above must not have touched the count: two spares were assigned and
        // one was removed.
        EXPECT_EQ(QM_GlobalSpareCount, 1u);
    });
    Reboot([&](CoreBench&) {
        EXPECT_EQ(DiskAt(3)->SpareInfo, QM_PD_GLOBAL_SPARE);
        EXPECT_EQ(DiskAt(4)->SpareInfo, 0u);
    });
}

TEST_F(SparesTest, ElementAndSpareListOperations) {
    Boot([&](CoreBench&) {
        QM_CoreLogicalDevice* a = Place(1, QM_RAID10N, 2, 2, {1, 2, 3, 4});
        ASSERT_NE(a, nullptr);
        const QM_CoreDeviceIdentifier d3 = DiskAt(3)->DeviceID, d5 = DiskAt(5)->DeviceID, d6 = DiskAt(6)->DeviceID;
        EXPECT_TRUE(QM_DeviceAlreadyInRaidSet(a, d3));
        EXPECT_FALSE(QM_DeviceAlreadyInRaidSet(a, d5));
        EXPECT_FALSE(QM_DeviceAlreadyInRaidSet(a, QM_Empty_ID));
        // This identifier has ID 0 and a handle, so the match must come from the handle alone.
        EXPECT_TRUE(QM_HandleAlreadyInRaidSet(a, Ident(0, 3)));
        EXPECT_FALSE(QM_HandleAlreadyInRaidSet(a, Ident(0, 5)));
        EXPECT_EQ(QM_GetSegmentSize(a), kExtent);
        EXPECT_EQ(QM_GetDataSegmentSize(a), kExtent - QM_TRANSFORM_SECTORS);
        // The list is filled by hand with disk 5 at both ends, to show that one removal takes out
        // all copies.
        a->pSpareIdList[0] = d5;
        a->pSpareIdList[1] = d6;
        a->pSpareIdList[2] = d5;
        a->SpareCount = 3;
        EXPECT_TRUE(QM_HandleAlreadyInSpareList(a, d6));
        EXPECT_EQ(uint64_t{QM_GetNextSpare(1).DeviceID}, uint64_t{d5.DeviceID});
        // Returns the number of entries removed, 2 here. Disk 6 moves from the second place to the
        // first, and the place it left is emptied.
        EXPECT_EQ(QM_RemoveSpare(a, d5), 2u);
        EXPECT_EQ(uint64_t{a->pSpareIdList[0].DeviceID}, uint64_t{d6.DeviceID}) << "the rest moves up";
        EXPECT_EQ(uint64_t{a->pSpareIdList[1].DeviceID}, 0u);
        // Sets the count by hand to match the one entry left, so the next step doesn't depend on
        // whether the removal adjusted it.
        a->SpareCount = 1;
        QM_RemoveAllSpare(a);
        EXPECT_EQ(a->SpareCount, 0u);
        // With no spares left, the answer is an empty identifier, which callers have to test for.
        EXPECT_EQ(uint64_t{QM_GetNextSpare(1).DeviceID}, 0u);

        // Returns how many elements were emptied: 1 for disk 3, which sits in the second group,
        // then 0 when asked again because the element no longer carries its ID.
        EXPECT_EQ(QM_RemoveElementFromRaidSet(a, d3), 1u);
        EXPECT_EQ(uint64_t{a->Element(1, 0)->ID.DeviceID}, 0u);
        EXPECT_EQ(QM_RemoveElementFromRaidSet(a, d3), 0u);
        EXPECT_EQ(QM_GetSegmentSize(a), kExtent) << "the first element with a size";
        QM_CoreIoc* b = QM_GetIocNonBlocking(nullptr);
        b->LogicalDevHandle = QM_Handle{};
        b->LogicalDevHandle.Internal = 1;
        EXPECT_EQ(QM_IsLogicalDeviceFailed(b), 1u) << "an emptied element";
        QM_FreeIoc(b);
    });
}

// The rebuild check starts nothing for an array that is not due, and leaves its caller's status.
TEST_F(SparesTest, RebuildCheckOfOneArray) {
    Boot([&](CoreBench&) {
        QM_CoreLogicalDevice* a = Place(1, QM_RAID10N, 1, 2, {1, 2});
        ASSERT_NE(a, nullptr);
        // 55, 56 and 57 are arbitrary marks put into the block before each run. Getting the same
        // number back shows that the check did not overwrite its caller's status.
        EXPECT_EQ(RunOn(QM_CheckRebuild, 1, [](QM_CoreIoc* b) { b->ReturnStatus = 55; }), 55u) << "not critical";
        // The array is critical from here on, so the check gets past its first condition and stops
        // for lack of a spare.
        a->Element(0, 1)->Flags = QM_CORE_LOG_ELEMENT_DEVICE_FAILED;
        EXPECT_EQ(RunOn(QM_CheckRebuild, 1, [](QM_CoreIoc* b) { b->ReturnStatus = 56; }), 56u) << "no spare capacity";
        a->DistributedSpare = 1;
        EXPECT_EQ(RunOn(QM_CheckRebuild, 1, [](QM_CoreIoc* b) { b->ReturnStatus = 57; }), 57u);
        EXPECT_EQ(pLockWaitingQueueHead, nullptr) << "its lock is given back";
    });
}

}  // namespace
}  // namespace zd::test::arrays
