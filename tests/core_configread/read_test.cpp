// The configuration read at start-up over image-backed disks, boot after boot: disks from
// another machine, disks left behind, cloned disks, held-back changes, bad records and
// packets, and the drive errors committed in between.
#include <algorithm>

#include "read_fixture.h"

#include "qm_log.h"
#include "qm_map.h"
#include "qm_simpleio.h"

namespace zd::test::read {
namespace {

// Prepares disks with one or more boots, starts a later boot on a chosen set of them, and checks
// the arrays built in memory as well as the records and packets left on the media. Disks hold
// their contents between boots in the shared bus fixture, so the order of the Configure and
// BootAndRead calls is the history being tested. Drive errors are injected through SignalError,
// which also lets the queued callbacks run before it returns. Several tests snapshot sectors
// before a step and compare them after it, to show that the step wrote nothing or where the new
// packet links to.
constexpr uint64_t kMirrorX = 0x0000A11CE0000001ull;  // the other machine's mirror
constexpr uint64_t kVolumeY = 0x0000B0B000000002ull;  // our volume
constexpr uint64_t kRaid5 = 0x0000C0DE00000003ull;

// ---- disks from another machine --------------------------------------------------------------

class ForeignTest : public ReadTest {
protected:
    // Mirror X of serial SA at generation 7 on D1, D2; our volume Y at 12 on D3.
    void SetUp() override {
        ReadTest::SetUp();
        // Both arrays are stored in slot 1 of their own configuration, so one of them has to move
        // when they meet. The generations differ as well, which shows whose numbering goes on.
        Configure(kOtherSerial, {{1}, {2}}, [] { ArrayOn(1, kMirrorX, QM_RAID10N, 1, 2, {1, 2}); }, 7);
        Configure(kOwnSerial, {{3}}, [] { ArrayOn(1, kVolumeY, QM_VOLUME, 1, 1, {3}); }, 12);
    }
};

TEST_F(ForeignTest, AnotherMachinesMirrorIsImportedBesideOurVolume) {
    // Taken before the boot, which replaces the record; the packet's old position is needed for
    // the link check at the end.
    const StoredCommit before = ReadCommit(*bus_, 1);
    ASSERT_EQ(before.Owner, kOtherSerial);
    BootAndRead({{1}, {2}, {3}}, [&](CoreBench& bench) {
        EXPECT_TRUE(bench.Printed("QM_ReadConfig: QM_CONFIG_LOCAL\n"));
        EXPECT_TRUE(bench.Printed("QM_ReadConfig: QM_CONFIG_FOREIGN - 1\n"));
        EXPECT_EQ(CountPrinted(bench, "Logical Devices:\n"), 1u) << "the array table once, at the end";
        const QM_CoreLogicalDevice* y = Array(kVolumeY);
        const QM_CoreLogicalDevice* x = Array(kMirrorX);
        ASSERT_NE(y, nullptr);
        ASSERT_NE(x, nullptr);
        // Our volume keeps slot 1 and the imported mirror is moved to slot 2.
        EXPECT_EQ(y->ID.DeviceHandle.Internal, 1u);
        EXPECT_EQ(x->ID.DeviceHandle.Internal, 2u);
        // Due for a check as another machine's array, its bitmap was read: the other machine
        // left no region marked, so there is nothing to check.
        EXPECT_EQ(x->Attribute & (QM_CORE_LOGICAL_ATTRIBUTE_USE_BITMAP | QM_CORE_LOGICAL_ATTRIBUTE_CHECK_BITMAP_REDUNDANCY_PENDING),
                  QM_CORE_LOGICAL_ATTRIBUTE_USE_BITMAP);
        EXPECT_EQ(x->State, QM_LOGICAL_STATE_NORMAL);
        for (uint16_t h : {1, 2}) {
            // The mask sets the top bit aside, so that what remains must be exactly the foreign
            // class. The update selection is checked on its own in the next line.
            EXPECT_EQ(DiskAt(h)->UpdateSelectFlags & 0x7FFF, QM_CORE_PHYSICAL_DEVICE_FOREIGN) << h;
            EXPECT_TRUE(DiskAt(h)->UpdateSelectFlags & QM_CORE_PHYSICAL_DEVICE_UPDATE_SELECT) << "written again";
        }
        EXPECT_EQ(QM_BootConfigChangeSeverityLevel, QM_CONFIG_CHANGE_DISKS);
    });
    // Our numbering goes on, 12 + 1 = 13, on the imported disks too; the other machine's 7 is
    // dropped and its disks now carry our serial.
    for (uint16_t h = 1; h <= 3; h++) {
        const StoredCommit c = ReadCommit(*bus_, h);
        EXPECT_EQ(c.Generation, 13u) << h;
        EXPECT_EQ(c.Owner, kOwnSerial) << h;
    }
    const StoredCommit after = ReadCommit(*bus_, 1);
    EXPECT_EQ(Load32(bus_->ReadMedia(1, after.PacketLba), 8), before.PacketLba)
        << "the new packet names the other machine's as the one before";
    // Disk 3 holds no part of the mirror, so finding it there shows that each member disk stores
    // the whole configuration.
    const auto x = FindStoredArray(CommittedPacket(*bus_, 3), kMirrorX);
    ASSERT_TRUE(x.has_value()) << "the imported mirror is stored on our disk too";
}

// Another machine's mirror and our own, both with a region marked in their bitmaps; the write-back
// cache and the I/O log survived here, so only what another machine wrote is taken as possibly
// half-written: the imported mirror stays due for a check, ours is not examined.
TEST_F(ReadTest, OnlyAnotherMachinesArrayIsDueForABitmapCheck) {
    constexpr uint64_t kOurMirror = 0x0000B0B000000004ull;
    Configure(kOtherSerial, {{1}, {2}}, [] { ArrayOn(1, kMirrorX, QM_RAID10N, 1, 2, {1, 2}); }, 7);
    Configure(kOwnSerial, {{3}, {4}}, [] { ArrayOn(1, kOurMirror, QM_RAID10N, 1, 2, {3, 4}); }, 12);
    std::vector<uint8_t> marked(512, 0);
    marked[0] = 1;  // the first region of each mirror (the extents start at 40960)
    // Marked on the first member of each mirror alone. Both mirrors are given the same mark, so
    // the different outcome below comes from who wrote them.
    for (uint16_t h : {1, 3}) bus_->Write(h, 40960 + QM_ELEMENT_BITMAP_OFFSET, marked);
    BootAndRead({{1}, {2}, {3}, {4}}, [&](CoreBench&) {
        // These two conditions have to hold for the rest to mean anything: a lost log or cache
        // would be another reason to examine our own mirror.
        ASSERT_EQ(QM_IoLogLost, 0u);
        ASSERT_EQ(QM_CacheLost, 0u);
        const QM_CoreLogicalDevice* x = Array(kMirrorX);
        const QM_CoreLogicalDevice* ours = Array(kOurMirror);
        ASSERT_NE(x, nullptr);
        ASSERT_NE(ours, nullptr);
        EXPECT_EQ(x->Attribute & QM_CORE_LOGICAL_ATTRIBUTE_CHECK_BITMAP_REDUNDANCY_PENDING,
                  QM_CORE_LOGICAL_ATTRIBUTE_CHECK_BITMAP_REDUNDANCY_PENDING);
        // Our mirror still uses its bitmap even though no check is due, so the missing flag does
        // not come from the bitmap being off.
        EXPECT_EQ(ours->Attribute & QM_CORE_LOGICAL_ATTRIBUTE_CHECK_BITMAP_REDUNDANCY_PENDING, 0u);
        EXPECT_EQ(ours->Attribute & QM_CORE_LOGICAL_ATTRIBUTE_USE_BITMAP, QM_CORE_LOGICAL_ATTRIBUTE_USE_BITMAP);
    });
}

TEST_F(ForeignTest, MemberLeftBehindComesBackAndMerges) {
    BootAndRead({{1}, {3}}, [&](CoreBench& bench) {
        // The mirror is array 2 because our volume holds slot 1.
        EXPECT_EQ(CountPrinted(bench, "Array 2 has gone critical."), 1u) << "told once" << bench.PrintedText();
        const QM_CoreLogicalDevice* x = Array(kMirrorX);
        ASSERT_NE(x, nullptr);
        // An absent member's element gets the handle 0x9000 and the offline flag alone. Nothing
        // marks it as failed, and that is what lets the disk rejoin in the boot further down.
        EXPECT_EQ(x->Element(0, 1)->ID.DeviceHandle.Internal, 0x9000u);
        EXPECT_EQ(x->Element(0, 1)->Flags, QM_CORE_LOG_ELEMENT_DEVICE_OFFLINE);
    });
    // The absence is committed as well, so the next boot finds disk 1 describing a mirror without
    // its second member while disk 2 still describes a whole one.
    const auto stored = FindStoredArray(CommittedPacket(*bus_, 1), kMirrorX);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->elementHandles[1], 0x9000u);
    EXPECT_EQ(stored->elementFlags[1], QM_CORE_LOG_ELEMENT_DEVICE_OFFLINE);
    BootAndRead({{1}, {2}, {3}}, [&](CoreBench& bench) {
        // A merge status is printed when a returning member is refused, as the next test shows, so
        // its absence means the two descriptions were joined.
        EXPECT_FALSE(bench.Printed("merge_status")) << bench.PrintedText();
        const QM_CoreLogicalDevice* x = Array(kMirrorX);
        ASSERT_NE(x, nullptr);
        EXPECT_EQ(x->State, QM_LOGICAL_STATE_NORMAL);
        EXPECT_EQ(x->Element(0, 1)->ID.DeviceHandle.Internal, 2u);
        EXPECT_EQ(x->Element(0, 1)->Flags, 0u);
    });
}

TEST_F(ForeignTest, CommittedDriveErrorKeepsTheReturningMemberOut) {
    BootAndRead({{1}, {3}}, [&](CoreBench&) {
        const uint64_t generation = QM_LastCommittedGenerationNumber;
        // Array 2, copy 1. This turns a member that was merely absent into one recorded as failed,
        // which is the one difference from the test before.
        SignalError(2, 1, QM_STS_IO_ERROR);  // the missing member's element
        EXPECT_EQ(QM_LastCommittedGenerationNumber, generation + 1) << "the failure was committed";
        // Both bits of the mask have to be set; other flags are left out of the comparison.
        EXPECT_EQ(Array(kMirrorX)->Element(0, 1)->Flags & 0x8030u, 0x8030u);
    });
    BootAndRead({{1}, {2}, {3}}, [&](CoreBench& bench) {
        char line[96];
        // The failure was stored while disk 2 was away. Its own copy knows nothing of it, so the
        // merge is refused and the mirror stays critical although both disks are present.
        std::snprintf(line, sizeof(line), "QM_BuildConfigArrays: Device 0x%llx merge_status = 0x8807f6\n",
                      static_cast<unsigned long long>(kMirrorX));
        EXPECT_TRUE(bench.Printed(line)) << bench.PrintedText();
        ASSERT_NE(Array(kMirrorX), nullptr);
        EXPECT_EQ(Array(kMirrorX)->State, QM_LOGICAL_STATE_CRITICAL);
    });
}

// ---- a cloned disk -------------------------------------------------------------------------------

TEST_F(ReadTest, ClonedMemberGetsANewIdAndTheMirrorStaysOnTheOriginal) {
    Configure(kOwnSerial, {{1}, {2}}, [] { ArrayOn(1, kMirrorX, QM_RAID10N, 1, 2, {1, 2}); }, 3);
    // Cloned after the commit, so disk 4 carries the same id, commit record and packets as disk 2.
    // Nothing on the media tells the two apart.
    bus_->CloneImage(2, 4);
    // The disk's id stands at byte 16 of its metadata sector.
    const uint64_t originalId = Load64(bus_->ReadMedia(2, QM_METADATA_LBA), 16);
    BootAndRead({{1}, {2}, {4}}, [&](CoreBench& bench) {
        EXPECT_TRUE(bench.Printed("QM_ReadConfig: QM_CONFIG_LOCAL_CONFLICT - 1\n")) << bench.PrintedText();
        EXPECT_TRUE(bench.Printed("compare_status = 0x8807f3\n"));
        const QM_CoreLogicalDevice* x = Array(kMirrorX);
        ASSERT_NE(x, nullptr);
        // The id alone would fit either disk, so the handle is checked too: the mirror has to stay
        // on disk 2.
        EXPECT_EQ(static_cast<uint64_t>(x->Element(0, 1)->ID.DeviceID), originalId);
        EXPECT_EQ(x->Element(0, 1)->ID.DeviceHandle.Internal, 2u);
        EXPECT_EQ(static_cast<uint64_t>(DiskAt(4)->PreviousID.DeviceID), originalId);
        EXPECT_EQ(DiskAt(4)->UpdateSelectFlags, QM_CORE_PHYSICAL_DEVICE_UPDATE_SELECT)
            << "selected for writing, and still of this core's class";
        EXPECT_NE(static_cast<uint64_t>(DiskAt(4)->DeviceID.DeviceID), originalId);
    });
    const uint64_t cloneId = Load64(bus_->ReadMedia(4, QM_METADATA_LBA), 16);
    EXPECT_NE(cloneId, originalId) << "the new id is stored";
    // The sector has to be sealed again after the id changes. Its checksum at byte 0 covers the
    // 504 bytes from byte 8 on.
    EXPECT_EQ(Load64(bus_->ReadMedia(4, QM_METADATA_LBA), 0), RefChecksum(bus_->ReadMedia(4, QM_METADATA_LBA).data() + 8, 504));
    // The clone is listed first this time. With its own id already stored, the order of the disks
    // no longer matters and no conflict is reported.
    BootAndRead({{4}, {1}, {2}}, [&](CoreBench& bench) {
        EXPECT_FALSE(bench.Printed("CONFLICT"));
        const QM_CoreLogicalDevice* x = Array(kMirrorX);
        ASSERT_NE(x, nullptr);
        EXPECT_EQ(static_cast<uint64_t>(x->Element(0, 1)->ID.DeviceID), originalId);
        EXPECT_EQ(x->Element(0, 1)->ID.DeviceHandle.Internal, 2u);
        EXPECT_EQ(x->State, QM_LOGICAL_STATE_NORMAL);
    });
}

// ---- held-back changes ---------------------------------------------------------------------------

TEST_F(ReadTest, ChangeAboveTheSeverityLimitIsHeldBackUntilAccepted) {
    Configure(kOwnSerial, {{1}, {2}}, [] { ArrayOn(1, kMirrorX, QM_RAID10N, 1, 2, {1, 2}); }, 4);
    // Covers the metadata, records and ring of all four disks, so a write to any of them in that
    // range would show.
    const auto before = ConfigAreas();
    BootAndRead(
        {{1}},
        [&](CoreBench&) {
            // The level of the change equals the limit given to this boot, so reaching the limit
            // is enough to hold the change back.
            EXPECT_EQ(QM_BootConfigChangeSeverityLevel, QM_CONFIG_CHANGE_CRITICAL);
            EXPECT_EQ(QM_BlockUpdateConfig, 1u);
            // Disk 2 is not listed, so this fails the missing member. A drive error would normally
            // be committed at once; here the block has to stop it too.
            SignalError(1, 1, QM_STS_IO_ERROR);
            EXPECT_EQ(ConfigAreas(), before) << "neither start-up nor the drive error wrote";

            QM_HeapScratch answer(64 * 1024);
            ASSERT_TRUE(RunOperation(QM_GetConfigInfo, [&](QM_CoreIoc* b) { PointAt(b, answer.As<void>(), 64 * 1024); }));
            EXPECT_EQ(answer.As<uint8_t>()[60], 1u) << "WaitForAcceptConfigChange";

            const uint64_t l = QM_LastCommittedGenerationNumber;
            // Accepting lifts the block and writes the held-back state in one commit, hence
            // exactly one generation more.
            ASSERT_TRUE(RunOperation(QM_AcceptConfigChange));
            EXPECT_EQ(QM_BlockUpdateConfig, 0u);
            EXPECT_EQ(ReadCommit(*bus_, 1).Generation, l + 1);
        },
        QM_CONFIG_CHANGE_CRITICAL);
}

// ---- drive errors -------------------------------------------------------------------------------

TEST_F(ReadTest, DriveErrorsOfARaid5AreCommittedOrKeptInMemory) {
    // Disk 2 is given controller 0 and channel 1, the numbers expected in the drive-failed message
    // further down.
    Configure(
        kOwnSerial, {{1}, {2, 0, 1}, {3}}, [] { ArrayOn(1, kRaid5, QM_RAID50, 1, 3, {1, 2, 3}, 40960, kWholeChunkExtent); },
        2);
    BootAndRead({{1}, {2, 0, 1}, {3}}, [&](CoreBench& bench) {
        QM_CoreLogicalDevice* r = Array(kRaid5);
        ASSERT_NE(r, nullptr);
        const uint64_t n = QM_LastCommittedGenerationNumber;
        // Row 0 keeps its parity on element 0: sectors 0-127 lie on element 1 (disk 2),
        // 128-255 on element 2 (disk 3).  A medium error is only recorded.
        SignalError(1, 0, QM_STS_MEDIA_ERROR, 5);
        EXPECT_EQ(CountPrinted(bench, "Non recoverable medium error on Array 1, Data may be lost."), 1u);
        EXPECT_EQ(static_cast<uint64_t>(r->LastMediaErrorSector), 5u);
        for (uint32_t e = 0; e < 3; e++) EXPECT_EQ(r->Element(0, e)->Flags, 0u);
        EXPECT_EQ(QM_LastCommittedGenerationNumber, n);

        // Disk 2 is pulled; a request on it fails.
        const std::vector<uint8_t> record2 = bus_->ReadMedia(2, QM_CONFIG_COMMIT_LBA);
        bus_->Fail(2);
        SignalError(1, 0, QM_STS_IO_ERROR, 0);
        EXPECT_EQ(CountPrinted(bench, "Drive failed on controller 0 channel 1."), 1u) << bench.PrintedText();
        EXPECT_EQ(CountPrinted(bench, "Array 1 has gone critical."), 1u);
        EXPECT_EQ(DiskAt(2)->DeviceState, QM_DEV_STATE_OFFLINE);
        EXPECT_EQ(bus_->ReadMedia(2, QM_CONFIG_COMMIT_LBA), record2);
        // The two remaining members get the new generation while disk 2 stays at the old one. That
        // gap is what marks it as outdated in the next boot.
        for (uint16_t h : {1, 3}) {
            EXPECT_EQ(ReadCommit(*bus_, h).Generation, n + 1) << h;
            const auto stored = FindStoredArray(CommittedPacket(*bus_, h), kRaid5);
            ASSERT_TRUE(stored.has_value());
            // On the medium the element is marked failed and nothing else. The further bit checked
            // next, which notes that the failure was committed, exists in memory.
            EXPECT_EQ(stored->elementFlags[1], QM_CORE_LOG_ELEMENT_DEVICE_FAILED);
        }
        EXPECT_EQ(r->Element(0, 1)->Flags & 0x8010u, 0x8010u) << "marked committed";
        // The element is already marked, so the same error again neither prints nor commits.
        SignalError(1, 0, QM_STS_IO_ERROR, 0);
        EXPECT_EQ(CountPrinted(bench, "Drive failed on controller 0 channel 1."), 1u) << "no second report";

        // Losing a second member would kill the array: memory only, nothing written.
        const auto before = ConfigAreas();
        // Sector 128 is the first one on element 2, so this error hits disk 3.
        SignalError(1, 0, QM_STS_IO_ERROR, 128);
        EXPECT_EQ(r->Element(0, 2)->Flags, QM_CORE_LOG_ELEMENT_DEVICE_FAILED_IN_MEM_ONLY);
        EXPECT_EQ(CountPrinted(bench, "Array 1 has gone offline."), 1u);
        EXPECT_EQ(ConfigAreas(), before);
        EXPECT_EQ(QM_LastCommittedGenerationNumber, n + 1);
    });
    bus_->Heal(2);
    // The second loss was kept in memory and is gone after the reboot, so disk 3 serves again. The
    // array comes up critical because of disk 2, and not offline.
    BootAndRead({{1}, {2, 0, 1}, {3}}, [&](CoreBench& bench) {
        EXPECT_EQ(DiskAt(2)->ConfigReadFlags & QM_CONFIG_READ_OUTDATED, QM_CONFIG_READ_OUTDATED);
        EXPECT_TRUE(bench.Printed("QM_CONFIG_LOCAL_OUTDATE - 1"));
        ASSERT_NE(Array(kRaid5), nullptr);
        EXPECT_EQ(Array(kRaid5)->State, QM_LOGICAL_STATE_CRITICAL);
    });
}

TEST_F(ReadTest, ErrorsDuringACommitAreCommittedInHandleOrder) {
    Configure(kOwnSerial, {{1}, {2}}, [] {
        // Four mirrors share the two disks, each with an extent of 80000 sectors: they start at
        // 40960, 120960, 200960 and 280960.
        for (uint32_t slot = 1; slot <= 4; slot++)
            ArrayOn(slot, 0xE000 + slot, QM_RAID10N, 1, 2, {1, 2}, 40960 + (slot - 1) * 80000, 80000);
    }, 1);
    BootAndRead({{1}, {2}}, [&](CoreBench&) {
        std::vector<uint32_t> order;
        // Adds a slot the first time its element shows the committed flag. The order is therefore
        // the order in which the commits took effect, provided this runs after each completed
        // request.
        auto note = [&] {
            for (uint32_t slot = 1; slot <= 4; slot++) {
                const bool committed = QM_CoreLogicalDeviceArray[slot]->Element(0, 1)->Flags &
                                       QM_CORE_LOG_ELEMENT_COMMIT_DEVICE_FAILED;
                if (committed && std::find(order.begin(), order.end(), slot) == order.end()) order.push_back(slot);
            }
        };
        // Completions are held back from here on, which keeps array 4's commit open while the
        // other errors arrive.
        bus_->SetDeferred(true);
        SignalError(4, 1, QM_STS_IO_ERROR);
        ASSERT_NE(bus_->Pending(), 0u) << "array 4's commit is under way";
        // Reported as 3, 1, 2 on purpose, so that handle order cannot be confused with the order
        // of arrival.
        for (uint16_t slot : {3, 1, 2}) SignalError(slot, 1, QM_STS_IO_ERROR);
        // One request is completed at a time and the flags are looked at after each. The bound
        // ends the loop if the commits keep producing requests.
        for (uint32_t steps = 0; bus_->CompleteOldest() && steps < 10000; steps++) {
            QM_DrainCallbackQueue();
            note();
        }
        // Array 4 comes first because its commit was already running; the waiting ones follow by
        // handle.
        const std::vector<uint32_t> expected = {4, 1, 2, 3};
        EXPECT_EQ(order, expected);
        bus_->SetDeferred(false);
    });
}

TEST_F(ReadTest, DriveErrorOfADiskWithoutRecordReportsNoController) {
    Configure(kOwnSerial, {{1}, {2, 0, 1}}, [] { ArrayOn(1, kMirrorX, QM_RAID10N, 1, 2, {1, 2}); }, 1);
    BootAndRead({{1}, {2, 0, 1}}, [&](CoreBench& bench) {
        // The record of disk 2 is gone from the list (the element still names it).
        QM_RemovePhysicalDevice(DiskAt(2)->DeviceID);
        // The controller and channel come from the disk's record, so without it no such line can
        // be printed. The member still has to be marked as failed.
        SignalError(1, 1, QM_STS_IO_ERROR);
        EXPECT_FALSE(bench.Printed("Drive failed on controller")) << bench.PrintedText();
        EXPECT_EQ(Array(kMirrorX)->Element(0, 1)->Flags & QM_CORE_LOG_ELEMENT_DEVICE_FAILED,
                  QM_CORE_LOG_ELEMENT_DEVICE_FAILED);
    });
}

// ---- bad records and packets --------------------------------------------------------------------

TEST_F(ReadTest, BadCommitRecordsLeaveTheDiskUnreadAndUnwritten) {
    // An unset offset or size keeps the good record's value, so a case changes just the field it
    // names.
    struct Case {
        const char* name;
        std::optional<uint32_t> offset, size;
        bool breakChecksum;
        const char* print;
    };
    // The two size limits are caught at different places: 0x100000 passes the commit check and is
    // refused afterwards, while 0x100001 already fails the commit check. The expected texts tell
    // the two apart.
    const Case cases[] = {
        {"checksum", {}, {}, true, "QM_CheckConfigCommit: Invalid checksum or packetsize!"},
        {"size 0", {}, 0u, false, "QM_CheckConfigCommit: Invalid checksum or packetsize!"},
        {"size 0x100000", {}, 0x100000u, false, "QM_UpdateCorePhysicalDevice: *** INVALID *** Config packet size = 0x100000"},
        {"size 0x100001", {}, 0x100001u, false, "QM_CheckConfigCommit: Invalid checksum or packetsize!"},
        {"offset 0", 0u, {}, false, "QM_UpdateCorePhysicalDevice: *** INVALID *** Config packet offset = 0x0"},
        {"offset 0x6001", 0x6001u, {}, false, "QM_UpdateCorePhysicalDevice: *** INVALID *** Config packet offset = 0x6001"},
    };
    Configure(kOwnSerial, {{1}, {2}, {3}}, [] { ArrayOn(1, kMirrorX, QM_RAID10N, 1, 2, {1, 2}); }, 2);
    // Disk 3 is a member without an array on it, so the mirror has to come up whatever happens to
    // this disk.
    const std::vector<uint8_t> good = bus_->ReadMedia(3, QM_CONFIG_COMMIT_LBA);
    for (const Case& c : cases) {
        std::vector<uint8_t> record = good;
        if (c.size) Store32(record, 12, *c.size);
        if (c.offset) Store32(record, 8, *c.offset);
        // Sealed again after the edit, so that the size or the offset is the one thing wrong. The
        // checksum case is broken after this step, since sealing would repair it.
        record = SealedCommit(record);
        if (c.breakChecksum) record[0] ^= 1;
        bus_->Write(3, QM_CONFIG_COMMIT_LBA, record);
        const auto before = bus_->ReadMedia(3, QM_METADATA_LBA, QM_CONFIG_RING_END - QM_METADATA_LBA);
        BootAndRead({{1}, {2}, {3}}, [&](CoreBench& bench) {
            EXPECT_TRUE(bench.Printed(c.print)) << c.name << "\n" << bench.PrintedText();
            EXPECT_EQ(DiskAt(3)->DeviceType, QM_DEV_NOT_INITIALIZE) << c.name;
            EXPECT_EQ(DiskAt(3)->ConfigReadFlags & QM_CONFIG_READ_COMMIT_BAD, QM_CONFIG_READ_COMMIT_BAD);
            // The log shows how far the core went: the metadata, boot record and commit sectors
            // may be read, but the ring must not be, and no write is allowed.
            for (const auto& r : bus_->Log()) {
                if (r.handle != 3) continue;
                EXPECT_FALSE(r.flags & QM_IOC_WRITE) << c.name << " wrote sector " << r.sector;
                EXPECT_TRUE(r.sector == QM_METADATA_LBA || r.sector == QM_BOOT_RECORD_LBA || r.sector == QM_CONFIG_COMMIT_LBA)
                    << c.name << " read sector " << r.sector;
            }
            ASSERT_NE(Array(kMirrorX), nullptr) << c.name;
        });
        // Checked once more after the boot has ended, against the bytes including the bad record
        // itself.
        EXPECT_EQ(bus_->ReadMedia(3, QM_METADATA_LBA, QM_CONFIG_RING_END - QM_METADATA_LBA), before) << c.name;
    }
}

class BadPacketTest : public ReadTest {
protected:
    // Another machine's volume on disk 4; our mirror on disks 1 and 2, disk 3 a member too.
    void SetUp() override {
        ReadTest::SetUp();
        // Two separate configurations, so that damage to ours can be shown to leave the other
        // machine's volume alone.
        Configure(kOtherSerial, {{4}}, [] { ArrayOn(1, kVolumeY, QM_VOLUME, 1, 1, {4}); }, 3);
        Configure(kOwnSerial, {{1}, {2}, {3}}, [] { ArrayOn(1, kMirrorX, QM_RAID10N, 1, 2, {1, 2}); }, 2);
    }
    // One byte of the disk's committed packet changed on the medium.
    void Corrupt(uint16_t disk) {
        const StoredCommit c = ReadCommit(*bus_, disk);
        // Byte 100 of the packet's second sector is byte 612 of the packet, well inside the
        // checksummed part. The commit record stays valid, so the damage shows when the packet
        // itself is read. A second call on the same packet would undo the change.
        std::vector<uint8_t> sector = bus_->ReadMedia(disk, c.PacketLba + 1);
        sector[100] ^= 0x40;
        bus_->Write(disk, c.PacketLba + 1, sector);
    }
};

TEST_F(BadPacketTest, IsReadFromTheNextDiskOfTheConfiguration) {
    // Disk 1 is the first one listed, and its copy is the one found damaged; the mirror is then
    // built from another disk holding the same configuration.
    Corrupt(1);
    BootAndRead({{1}, {2}, {3}, {4}}, [&](CoreBench& bench) {
        EXPECT_TRUE(bench.Printed("QM_CheckConfigPacket: Checksum not match!"));
        EXPECT_TRUE(bench.Printed("QM_ReadConfig: unusable configuration packet on device"));
        ASSERT_NE(Array(kMirrorX), nullptr);
        EXPECT_EQ(Array(kMirrorX)->State, QM_LOGICAL_STATE_NORMAL);
        ASSERT_NE(Array(kVolumeY), nullptr);
    });
    // Disk 1's latest packet contains the mirror again, so the copy it could not supply was
    // replaced with a good one.
    const auto stored = FindStoredArray(CommittedPacket(*bus_, 1), kMirrorX);
    EXPECT_TRUE(stored.has_value()) << "the next commit spreads the configuration, not its loss";
}

TEST_F(BadPacketTest, OnEveryDiskBuildsNothingOfThatConfiguration) {
    // Disk 3 has to be damaged too: it holds no part of the mirror, but its copy of the packet
    // would be enough to build it.
    for (uint16_t disk : {1, 2, 3}) Corrupt(disk);
    BootAndRead({{1}, {2}, {3}, {4}}, [&](CoreBench&) {
        EXPECT_EQ(Array(kMirrorX), nullptr);
        ASSERT_NE(Array(kVolumeY), nullptr) << "another configuration is not affected";
        EXPECT_EQ(Array(kVolumeY)->State, QM_LOGICAL_STATE_NORMAL);
    });
}

}  // namespace
}  // namespace zd::test::read
