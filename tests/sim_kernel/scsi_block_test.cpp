// The sd disk driver and block nodes as user processes see them: data through high-memory
// pages within the host's limits, 16-byte commands past 2^32 sectors, medium locking, devices
// added and removed through /proc/scsi/scsi, removal under an open node, upper drivers
// arriving and leaving.
#include <algorithm>
#include <cstring>

#include "scsi_fixture.h"

#include <linux/genhd.h>
#include <linux/hdreg.h>
#include <linux/kmod.h>
#include <linux/sched.h>
#include <scsi/scsi.h>
#include <scsi/scsi_device.h>
#include <scsi/scsi_ioctl.h>
#include <scsi/scsicam.h>

namespace simtest {
namespace {

// Drives a simulated SCSI host end to end: a test describes the targets in a ramscsi::Config, Load
// brings the driver up with them, and the sim::blockdev calls act as the user process. Results are
// checked from two sides, the return values the caller sees and the commands and sectors recorded
// in ramscsi::state(). That state is shared and mutable: tests clear its log to leave attach
// traffic out, or edit its config after Load to make a target appear or grow. Tests that load the
// host normally end with Unload and then ExpectNoLeaks, with nodes closed first because an open
// node keeps the module busy.
class ScsiBlock : public ScsiTest {};

// Copies sector i of a flat buffer into an array, so that it compares directly with what
// ramscsi::Sector returns. There is no bounds check: v must hold at least (i + 1) * 512 bytes.
std::array<uint8_t, 512> SectorOf(const std::vector<uint8_t>& v, size_t i) {
    std::array<uint8_t, 512> a;
    std::memcpy(a.data(), v.data() + i * 512, 512);
    return a;
}

// Writes and reads back 1 MiB under several host limits, then checks each logged command against
// those limits. The data comparison alone would not notice an oversized command or segment, and
// the log alone would not notice misplaced data, so both are needed.
TEST_F(ScsiBlock, MegabyteThroughHighMemoryPagesInCommandsWithinTheHostsLimits) {
    // Either limit can be the tighter one. With 64 sectors, 4 segments and no clustering, four
    // segments of at most 4096 bytes carry 32 sectors, so the segment count ends a command before
    // max_sectors does. With 16 sectors and a single segment, at most 8 sectors fit.
    struct Case {
        unsigned short max_sectors, sg_tablesize;
        bool clustering, highmem;
    } cases[] = {
        {64, 4, true, true},
        {64, 4, false, true},
        {128, 3, true, true},
        {256, 32, true, false},
        {16, 1, false, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << k.max_sectors << "/" << k.sg_tablesize << "/" << k.clustering << "/"
                                          << k.highmem);
        ramscsi::Config c;
        c.targets[0] = DiskTarget(1 << 20);
        c.max_sectors = k.max_sectors;
        c.sg_tablesize = k.sg_tablesize;
        c.clustering = k.clustering;
        c.can_queue = 4;
        c.targets[0].tagged = true;
        Load(c);
        sim::scsi::SetDataPagesHighmem(k.highmem);
        int fd = sim::blockdev::Open("/dev/sda", O_RDWR);
        ASSERT_GE(fd, 0);
        // Attach sends INQUIRY, READ CAPACITY and others; they must be gone from the log, because
        // the loop below accepts nothing but READ_10 and WRITE_10.
        ramscsi::state().log.clear();
        const size_t kBytes = 1 << 20;
        const uint64_t kOffset = 3 * 4096 + 1024;  // not page aligned: segments start mid-page
        std::vector<uint8_t> out = Pattern(kBytes, k.max_sectors);
        ASSERT_EQ(sim::blockdev::Write(fd, out.data(), kBytes, kOffset), static_cast<long>(kBytes));
        std::vector<uint8_t> in(kBytes);
        ASSERT_EQ(sim::blockdev::Read(fd, in.data(), kBytes, kOffset), static_cast<long>(kBytes));
        EXPECT_TRUE(in == out);
        // Samples the medium itself, so a write and a read that are wrong in the same way cannot
        // cancel out. The offset 13312 is sector 26, and a step of 97 over the 2048 sectors falls
        // on changing positions within a page.
        for (size_t i = 0; i < kBytes / 512; i += 97) EXPECT_EQ(ramscsi::Sector(0, 0, kOffset / 512 + i), SectorOf(out, i));
        uint64_t written = 0;
        bool merged = false;
        for (const ramscsi::Record& r : ramscsi::state().log) {
            ASSERT_TRUE(r.cdb[0] == READ_10 || r.cdb[0] == WRITE_10);
            EXPECT_LE(r.count, k.max_sectors);
            EXPECT_GE(r.use_sg, 1u);
            EXPECT_LE(r.use_sg, k.sg_tablesize);
            EXPECT_EQ(r.all_highmem, k.highmem);
            unsigned sum = 0;
            for (unsigned len : r.sg_lengths) {
                EXPECT_LE(len, 65536u);
                if (!k.clustering) {
                    EXPECT_LE(len, 4096u);
                }
                // A segment longer than one page can only come from joining adjacent pages, so one
                // such segment in the whole log is proof that clustering took place.
                merged |= len > 4096;
                sum += len;
            }
            // The segment lengths must add up to exactly the sector count in the command; a
            // difference would mean the scatter list and the CDB describe different transfers.
            EXPECT_EQ(sum, r.count * 512u);
            if (r.cdb[0] == WRITE_10) written += r.count;
        }
        // The sectors of all write commands must total 2048. A request split with a gap, or a part
        // sent twice, changes the sum.
        EXPECT_EQ(written, kBytes / 512);
        EXPECT_EQ(merged, k.clustering);  // data pages are mostly adjacent
        EXPECT_EQ(sim::blockdev::Close(fd), 0);
        Unload();
        ExpectNoLeaks();
    }
}

// Uses a disk 4096 sectors larger than a 32-bit block address can reach. The command size is
// chosen for each request and not for the disk: the write at 2^32 + 8 goes out as WRITE_16, the
// one at sector 100 on the same node as WRITE_10.
TEST_F(ScsiBlock, DisksBeyondTwoToTheThirtyTwoSectorsUseSixteenByteCommands) {
    ramscsi::Config c;
    const uint64_t kSectors = (1ULL << 32) + 4096;
    c.targets[0] = DiskTarget(kSectors);
    Load(c);
    // The 10-byte command is tried first and has only 32 bits for the last block address, so the
    // true size needs the second query, sent as SERVICE_ACTION_IN.
    EXPECT_EQ(ramscsi::Count(READ_CAPACITY), 1);
    EXPECT_EQ(ramscsi::Count(SERVICE_ACTION_IN), 1);
    EXPECT_TRUE(sim::LogContains("sda : very big device. try to use READ CAPACITY(16)."));
    ASSERT_EQ(sim::blockdev::Disks().size(), 1u);
    EXPECT_EQ(sim::blockdev::Disks()[0].capacity_sectors, kSectors);
    int fd = sim::blockdev::Open("sda", O_RDWR);
    ASSERT_GE(fd, 0);
    ramscsi::state().log.clear();
    std::vector<uint8_t> high = Pattern(8192, 1), low = Pattern(4096, 2);
    const uint64_t kHighLba = (1ULL << 32) + 8;
    ASSERT_EQ(sim::blockdev::Write(fd, high.data(), high.size(), kHighLba * 512), 8192);
    ASSERT_EQ(sim::blockdev::Write(fd, low.data(), low.size(), 100 * 512), 4096);
    const auto& log = ramscsi::state().log;
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].cdb[0], WRITE_16);
    EXPECT_EQ(log[0].cmd_len, 16);
    EXPECT_EQ(log[0].lba, kHighLba);
    EXPECT_EQ(log[0].count, 16u);
    EXPECT_EQ(log[1].cdb[0], WRITE_10);
    EXPECT_EQ(log[1].cmd_len, 10);
    EXPECT_EQ(log[1].lba, 100u);
    // Checks the last of the 16 sectors written. An address cut to 32 bits would have turned 2^32
    // + 8 into 8 and left this sector without the pattern.
    EXPECT_EQ(ramscsi::Sector(0, 0, kHighLba + 15), SectorOf(high, 15));
    std::vector<uint8_t> in(8192);
    ASSERT_EQ(sim::blockdev::Read(fd, in.data(), in.size(), kHighLba * 512), 8192);
    EXPECT_TRUE(in == high);
    EXPECT_EQ(ramscsi::state().log.back().cdb[0], READ_16);
    // The last sector is reachable, one past it is the end.
    ASSERT_EQ(sim::blockdev::Read(fd, in.data(), 1024, (kSectors - 2) * 512), 1024);
    // Two sectors are asked for and one exists, so the read is cut to 512 bytes. Starting exactly
    // at the end, a read returns 0 as at end of file, while a write gets -ENOSPC.
    EXPECT_EQ(sim::blockdev::Read(fd, in.data(), 1024, (kSectors - 1) * 512), 512);
    EXPECT_EQ(sim::blockdev::Read(fd, in.data(), 512, kSectors * 512), 0);
    EXPECT_EQ(sim::blockdev::Write(fd, in.data(), 512, kSectors * 512), -ENOSPC);
    EXPECT_EQ(sim::blockdev::Close(fd), 0);
    Unload();
    ExpectNoLeaks();
}

// The capacity is blocks * size / 512, so 1000 blocks of 2048 bytes give 4000 and 1000 of 256
// bytes give 500. A reported size of 0 is taken as 512. A size of 520 leaves the disk in place
// with capacity 0.
TEST_F(ScsiBlock, CapacityAnswersAreScaledToFiveHundredTwelveByteSectors) {
    struct Case {
        uint64_t blocks;
        uint32_t size;
        uint64_t capacity;
    } cases[] = {{1000, 512, 1000}, {1000, 2048, 4000}, {1000, 4096, 8000}, {1000, 256, 500}, {1000, 0, 1000},
                 {1000, 520, 0}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.size);
        ramscsi::Config c;
        c.targets[0] = DiskTarget(k.blocks);
        c.targets[0].sector_size = k.size;
        Load(c);
        ASSERT_EQ(sim::blockdev::Disks().size(), 1u);
        EXPECT_EQ(sim::blockdev::Disks()[0].capacity_sectors, k.capacity);
        if (k.size == 2048) {
            // Whole device blocks go through; a request not on a block boundary fails.
            int fd = sim::blockdev::Open("sda", O_RDWR);
            std::vector<uint8_t> b = Pattern(4096, 5);
            EXPECT_EQ(sim::blockdev::Write(fd, b.data(), 4096, 8192), 4096);
            EXPECT_EQ(ramscsi::state().log.back().lba, 4u);  // 8192 bytes = 4 blocks of 2048
            EXPECT_EQ(ramscsi::state().log.back().count, 2u);
            // One 512-byte sector at offset 512 is well formed for the block layer but is only a
            // quarter of a 2048-byte device block, so no command can express it and the request
            // ends in -EIO.
            EXPECT_EQ(sim::blockdev::Write(fd, b.data(), 512, 512), -EIO);
            sim::blockdev::Close(fd);
        }
        Unload();
        ExpectNoLeaks();
    }
}

// The prevent list records the lock commands in order, 1 for lock and 0 for unlock. Two
// descriptors on one disk must yield a single 1, and the 0 may come only when the second one
// closes. A fixed disk gets neither.
TEST_F(ScsiBlock, RemovableDiskIsLockedFromFirstOpenToLastClose) {
    for (bool removable : {true, false}) {
        SCOPED_TRACE(removable);
        // The second pass expects the removable attach message to be absent, which fails if the
        // first pass's message is still in the log.
        sim::ClearLog();
        ramscsi::Config c;
        c.targets[0] = DiskTarget();
        c.targets[0].removable = removable;
        Load(c);
        EXPECT_EQ(sim::LogContains("Attached scsi removable disk sda at scsi"), removable);
        int a = sim::blockdev::Open("sda", O_RDONLY);
        int b = sim::blockdev::Open("sda", O_RDWR);
        ASSERT_GE(a, 0);
        ASSERT_GE(b, 0);
        EXPECT_NE(a, b);
        EXPECT_EQ(ramscsi::state().prevent, removable ? std::vector<int>{1} : std::vector<int>{});
        EXPECT_EQ(sim::blockdev::Close(a), 0);
        EXPECT_EQ(ramscsi::state().prevent, removable ? std::vector<int>{1} : std::vector<int>{});
        EXPECT_EQ(sim::blockdev::Close(b), 0);
        EXPECT_EQ(ramscsi::state().prevent, removable ? (std::vector<int>{1, 0}) : std::vector<int>{});
        EXPECT_EQ(sim::blockdev::Close(b), -EBADF);
        Unload();
        ExpectNoLeaks();
    }
}

TEST_F(ScsiBlock, AttachReadsCapacityAndModePagesAndToleratesTheirFailure) {
    ramscsi::Config c;
    c.targets[0] = DiskTarget(2048);
    c.targets[0].write_cache = true;
    c.targets[1] = DiskTarget(4096);
    Load(c);
    std::vector<int> ops;
    // Both targets are scanned into one log; keeping only id 0 makes the exact order of the attach
    // commands comparable.
    for (const ramscsi::Record& r : ramscsi::state().log)
        if (r.id == 0) ops.push_back(r.cdb[0]);
    EXPECT_EQ(ops, (std::vector<int>{INQUIRY, TEST_UNIT_READY, READ_CAPACITY, MODE_SENSE, MODE_SENSE}));
    EXPECT_TRUE(sim::LogContains("SCSI device sda: 2048 512-byte hdwr sectors (1 MB)"));
    EXPECT_TRUE(sim::LogContains("sda: Write Protect is off"));
    EXPECT_TRUE(sim::LogContains("SCSI device sda: drive cache: write back"));
    EXPECT_TRUE(sim::LogContains("Attached scsi disk sda at scsi0, channel 0, id 0, lun 0"));
    EXPECT_TRUE(sim::LogContains("SCSI device sdb: drive cache: write through"));
    Unload();
    // Removing a disk with its write cache on flushes it.
    EXPECT_TRUE(sim::LogContains("Synchronizing SCSI cache for disk sda"));
    // Both disks were removed but just one flush was sent: sdb was set up without a write cache
    // and has nothing to flush.
    EXPECT_EQ(ramscsi::Count(SYNCHRONIZE_CACHE), 1);
    ExpectNoLeaks();

    // A device answering nothing but INQUIRY and TEST UNIT READY still becomes a disk.
    c = ramscsi::Config();
    c.targets[0] = DiskTarget();
    // Reset and LoadModule are called separately here because the failing opcode has to be set
    // between them. The capacity is read while the module loads, so setting it afterwards would be
    // too late.
    ramscsi::Reset(c);
    ramscsi::state().bad_target_opcode = READ_CAPACITY;
    ASSERT_EQ(sim::LoadModule("ramscsi"), 0);
    EXPECT_TRUE(sim::LogContains("sda : READ CAPACITY failed."));
    EXPECT_TRUE(sim::LogContains("sda : sense not available."));
    ASSERT_EQ(sim::blockdev::Disks().size(), 1u);
    // With no capacity to go by, the disk is given 0x200000 sectors, which is 2097152 * 512 bytes
    // or 1 GiB, instead of being dropped.
    EXPECT_EQ(sim::blockdev::Disks()[0].capacity_sectors, 0x200000u);
    Unload();
    ExpectNoLeaks();
}

// Runs text through /bin/sh from kernel context and returns the helper's result, or -1 if the call
// was never made. The last argument of 1 waits for the shell to finish, which is what allows the
// device and disk lists to be compared straight after it. That comparison is fixed to 0:0:5:0 and
// asks only that both agree, so callers must check for themselves whether the device should be
// present.
int RunShellInKernel(const std::string& text) {
    int r = -1;
    EXPECT_EQ(sim::CallInKernel([&] {
                  // argv needs writable characters, and this local copy stays alive until the
                  // waiting call has returned.
                  std::string cmd = text;
                  char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), cmd.data(), nullptr};
                  char* envp[] = {const_cast<char*>("HOME=/"), const_cast<char*>("PATH=/sbin:/bin:/usr/sbin:/usr/bin"),
                                  nullptr};
                  r = call_usermodehelper_keys(const_cast<char*>("/bin/sh"), argv, envp, nullptr, 1);
                  // Applied before the caller woke: the device and its disk are there (or gone).
                  bool present = sim::scsi::Device(0, 0, 5, 0) != nullptr;
                  bool disk = false;
                  for (auto& d : sim::blockdev::Disks()) disk |= d.scsi_device == "0:0:5:0";
                  EXPECT_EQ(present, disk);
              }),
              sim::RunResult::kDone);
    return r;
}

TEST_F(ScsiBlock, UserModeHelperAddsAndRemovesDevicesAndTheirDisks) {
    ramscsi::Config c;
    c.targets[0] = DiskTarget();
    Load(c);
    // Target 5 is added to the configuration only after Load, so the host scan has not seen it and
    // the shell command is what makes it appear.
    ramscsi::state().config.targets[5] = DiskTarget(8192);
    uint64_t gen = sim::blockdev::Generation();
    std::vector<uint64_t> seen;
    // The handler writes to the local vector seen, so it has to be cleared before this test
    // returns; later changes would otherwise reach a vector that no longer exists.
    sim::blockdev::SetChangeHandler([&](uint64_t g) { seen.push_back(g); });
    EXPECT_EQ(RunShellInKernel("echo scsi add-single-device 0 0 5 0 > /proc/scsi/scsi"), 0);
    ASSERT_NE(sim::scsi::Device(0, 0, 5, 0), nullptr);
    auto disks = sim::blockdev::Disks();
    ASSERT_EQ(disks.size(), 2u);
    EXPECT_EQ(disks[1].name, "sdb");
    EXPECT_EQ(disks[1].capacity_sectors, 8192u);
    EXPECT_GT(sim::blockdev::Generation(), gen);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), sim::blockdev::Generation());
    // Adding it again changes nothing.
    uint64_t after_add = sim::blockdev::Generation();
    // A successful write returns the full length of the text, here 30 characters and the newline.
    // Adding a device that already exists counts as success, but the generation must not move.
    EXPECT_EQ(WriteProcScsi("scsi add-single-device 0 0 5 0\n"), 31);
    EXPECT_EQ(sim::blockdev::Generation(), after_add);
    EXPECT_EQ(RunShellInKernel("echo scsi remove-single-device 0 0 5 0 > /proc/scsi/scsi"), 0);
    EXPECT_EQ(sim::scsi::Device(0, 0, 5, 0), nullptr);
    EXPECT_EQ(sim::blockdev::Disks().size(), 1u);
    EXPECT_EQ(ProcScsi().find("Id: 05"), std::string::npos);
    // The index is free again.
    EXPECT_EQ(RunShellInKernel("echo scsi add-single-device 0 0 5 0 > /proc/scsi/scsi"), 0);
    EXPECT_EQ(sim::blockdev::Disks().at(1).name, "sdb");
    sim::blockdev::SetChangeHandler(nullptr);
    Unload();
    ExpectNoLeaks();
}

// Removal takes effect at once for lookups and new opens, while the old descriptor stays valid but
// useless until it is closed. I/O through it must fail above the host driver, which the unchanged
// log length shows.
TEST_F(ScsiBlock, RemovedDiskStillOpenFailsItsIoAndClosesAndItsIndexWaits) {
    ramscsi::Config c;
    c.targets[0] = DiskTarget();
    c.targets[1] = DiskTarget();
    Load(c);
    int fd = sim::blockdev::Open("sda", O_RDWR);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> b = Pattern(4096, 3);
    ASSERT_EQ(sim::blockdev::Write(fd, b.data(), b.size(), 0), 4096);
    ASSERT_EQ(WriteProcScsi("scsi remove-single-device 0 0 0 0"), 33);
    EXPECT_EQ(sim::scsi::Device(0, 0, 0, 0), nullptr);
    EXPECT_EQ(sim::blockdev::Disks().size(), 1u);
    EXPECT_EQ(sim::blockdev::Open("sda", O_RDWR), -ENOENT);
    size_t sent = ramscsi::state().log.size();
    EXPECT_EQ(sim::blockdev::Read(fd, b.data(), b.size(), 0), -EIO);
    EXPECT_EQ(sim::blockdev::Write(fd, b.data(), b.size(), 0), -EIO);
    EXPECT_EQ(ramscsi::state().log.size(), sent);  // nothing reached the driver
    SgRequest req;
    req.cdb = {TEST_UNIT_READY, 0, 0, 0, 0, 0};
    EXPECT_EQ(SendSg(fd, req).ret, -EIO);
    EXPECT_TRUE(sim::LogContains("rejecting I/O to dead device"));
    // A device added while the old one is held takes the next free index.
    ASSERT_EQ(WriteProcScsi("scsi add-single-device 0 0 0 0"), 30);
    // The open descriptor still holds the index of sda and target 1 has sdb, so the same target
    // comes back as sdc.
    EXPECT_EQ(sim::blockdev::Disks().back().name, "sdc");
    EXPECT_EQ(sim::blockdev::Close(fd), 0);
    Unload();
    ExpectNoLeaks();
}

// An open node must pin the host driver whichever upper driver owns the node. For tud0 the upper
// driver is pinned as well. After the close both can be unloaded, which shows that the refused
// attempts left no reference behind.
TEST_F(ScsiBlock, UnloadingTheHostDriverWhileANodeIsOpenIsRefused) {
    ramscsi::Config c;
    c.targets[0] = DiskTarget();
    c.targets[16] = ProcessorTarget();
    Load(c);
    ASSERT_EQ(sim::LoadModule("tupper"), 0);
    for (const char* node : {"sda", "tud0"}) {
        SCOPED_TRACE(node);
        int fd = sim::blockdev::Open(node, O_RDWR);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(sim::UnloadModule("ramscsi"), -EBUSY);
        EXPECT_TRUE(sim::ModuleLoaded("ramscsi"));
        if (std::string(node) == "tud0") {
            EXPECT_EQ(sim::UnloadModule("tupper"), -EBUSY);
        }
        EXPECT_EQ(sim::blockdev::Close(fd), 0);
    }
    ASSERT_EQ(sim::UnloadModule("tupper"), 0);
    Unload();
    ExpectNoLeaks();
}

// The device list follows the ids, so devs[0] to devs[3] are ids 2, 3, 4 and 6. Three processors
// are probed and two accepted; the refused one at id 3 uses up no index, which is why id 4 becomes
// tud1.
TEST_F(ScsiBlock, LateUpperDriverProbesExistingDevicesAndTakesThemAwayWhenItLeaves) {
    ramscsi::Config c;
    c.targets[2] = ProcessorTarget();
    c.targets[3] = ProcessorTarget();
    c.targets[3].vendor = "OTHERVEN";  // not this driver's
    c.targets[4] = ProcessorTarget();
    c.targets[6] = DiskTarget();
    Load(c);
    auto devs = sim::blockdev::ScsiDevices();
    ASSERT_EQ(devs.size(), 4u);
    EXPECT_EQ(devs[0].driver, "");
    ASSERT_EQ(sim::LoadModule("tupper"), 0);
    EXPECT_EQ(tupper::state().probes, 3);  // the processors; the disk is sd's already
    EXPECT_EQ(tupper::state().bound, 2);
    EXPECT_EQ(tupper::state().revalidates, 2);
    devs = sim::blockdev::ScsiDevices();
    EXPECT_EQ(devs[0].driver, "tupper");
    EXPECT_EQ(devs[0].disk, "tud0");
    EXPECT_EQ(devs[1].driver, "");
    EXPECT_EQ(devs[2].disk, "tud1");
    EXPECT_EQ(devs[3].driver, "sd");
    // Capacity from READ CAPACITY through scsi_wait_req.
    auto disks = sim::blockdev::Disks();
    // The three disks are sda, attached during Load, followed by tud0 and tud1.
    ASSERT_EQ(disks.size(), 3u);
    EXPECT_EQ(disks[1].name, "tud0");
    EXPECT_EQ(disks[1].capacity_sectors, 4096u);
    EXPECT_EQ(disks[1].scsi_device, "0:0:2:0");
    // A device added later is probed too.
    ramscsi::state().config.targets[9] = ProcessorTarget();
    ASSERT_EQ(WriteProcScsi("scsi add-single-device 0 0 9 0"), 30);
    EXPECT_EQ(tupper::state().bound, 3);
    ASSERT_EQ(sim::UnloadModule("tupper"), 0);
    // Removes match the devices bound, the two found at load and the one added later. The refused
    // device gets no remove call.
    EXPECT_EQ(tupper::state().removes, 3);
    devs = sim::blockdev::ScsiDevices();
    for (auto& d : devs)
        if (d.type == 3) {
            EXPECT_EQ(d.driver, "");
        }
    EXPECT_EQ(sim::blockdev::Disks().size(), 1u);
    // Checked while the host is still loaded, so the major must have been given back by the upper
    // driver's own unload.
    EXPECT_EQ(sim::Leaks().blkdev_majors, 0);
    Unload();
    ExpectNoLeaks();
}

TEST_F(ScsiBlock, UpperDriverLoadFailsWhenNoBlockMajorIsGiven) {
    ramscsi::Config c;
    c.targets[2] = ProcessorTarget();
    Load(c);
    // The injected failure is used up by one registration: the second load succeeds without it
    // being reset. The caller sees -ENODEV, not the injected -EBUSY, and zero probes show that the
    // load stopped before any device was offered.
    sim::scsi::FailRegisterBlkdev(-EBUSY);
    EXPECT_EQ(sim::LoadModule("tupper"), -ENODEV);
    EXPECT_EQ(tupper::state().probes, 0);
    ASSERT_EQ(sim::LoadModule("tupper"), 0);
    EXPECT_EQ(tupper::state().bound, 1);
    ASSERT_EQ(sim::UnloadModule("tupper"), 0);
    Unload();
    ExpectNoLeaks();
}

TEST_F(ScsiBlock, RescanReadsTheCapacityAgainAndShutdownFlushesWriteCaches) {
    ramscsi::Config c;
    c.targets[0] = DiskTarget(2048);
    c.targets[0].write_cache = true;
    c.targets[1] = DiskTarget(4096);
    Load(c);
    uint64_t gen = sim::blockdev::Generation();
    // Changing the target alone is not noticed by the kernel side; the new size shows up only once
    // Rescan has read the capacity again.
    ramscsi::state().config.targets[0].sectors = 8192;  // the device grew
    EXPECT_EQ(sim::scsi::Rescan(0, 0, 0, 0), 0);
    EXPECT_EQ(sim::blockdev::Disks()[0].capacity_sectors, 8192u);
    EXPECT_GT(sim::blockdev::Generation(), gen);
    // One READ CAPACITY for each of the two disks at attach and one for the rescan of sda.
    EXPECT_EQ(ramscsi::Count(READ_CAPACITY), 3);
    EXPECT_EQ(sim::scsi::Rescan(0, 0, 9, 0), -ENXIO);
    // System shut-down: the upper drivers' shutdown hooks run while the host still works.
    EXPECT_EQ(sim::SystemShutdown(), sim::RunResult::kStopped);
    EXPECT_TRUE(sim::LogContains("Synchronizing SCSI cache for disk sda"));
    EXPECT_FALSE(sim::LogContains("Synchronizing SCSI cache for disk sdb"));
    // Only sda has its write cache on, so shutdown sends one flush. There is no Unload after this,
    // since the system has already stopped.
    EXPECT_EQ(ramscsi::Count(SYNCHRONIZE_CACHE), 1);
}

// A request for major 0 gets the highest free number and returns it, while a request for a fixed
// number returns 0 on success. Nothing is loaded through Load here; Start is enough to have sd
// holding major 8.
TEST_F(ScsiBlock, MajorsAreGivenFromTheTopAndTakenBackByName) {
    sim::scsi::Start();
    sim::CallInKernel([] {
        int a = register_blkdev(0, "first");
        int b = register_blkdev(0, "second");
        EXPECT_EQ(a, 254);
        EXPECT_EQ(b, 253);
        EXPECT_EQ(register_blkdev(8, "again"), -EBUSY);  // sd's
        EXPECT_EQ(register_blkdev(200, "fixed"), 0);
        EXPECT_EQ(register_blkdev(200, "fixed"), -EBUSY);
        // The name must match the owner's. This refusal must also leave the entry registered, as
        // the successful call on the next line shows.
        EXPECT_EQ(unregister_blkdev(254, "second"), -EINVAL);
        EXPECT_EQ(unregister_blkdev(254, "first"), 0);
        EXPECT_EQ(unregister_blkdev(254, "first"), -EINVAL);
        // 254 is free again while 253 is still taken, so the search restarts from the top and does
        // not carry on below the last number given.
        EXPECT_EQ(register_blkdev(0, "third"), 254);
        EXPECT_EQ(unregister_blkdev(254, "third"), 0);
        EXPECT_EQ(unregister_blkdev(253, "second"), 0);
        EXPECT_EQ(unregister_blkdev(200, "fixed"), 0);
    });
    ExpectNoLeaks();
}

// Without a host hook the geometry is 64 heads by 32 sectors, so 4194304 sectors make 2048
// cylinders. With the hook it is 16 by 16, or 256 sectors per cylinder, which makes 16384.
TEST_F(ScsiBlock, DiskIoctlsForGeometryAndIds) {
    for (bool bios_param : {false, true}) {
        SCOPED_TRACE(bios_param);
        ramscsi::Config c;
        c.targets[0] = DiskTarget(4u << 20);
        c.bios_param = bios_param;
        Load(c);
        int fd = sim::blockdev::Open("sda", O_RDONLY);
        ASSERT_GE(fd, 0);
        struct hd_geometry geo;
        ASSERT_EQ(sim::blockdev::Ioctl(fd, HDIO_GETGEO, reinterpret_cast<unsigned long>(&geo)), 0);
        EXPECT_EQ(geo.heads, bios_param ? 16 : 64);
        EXPECT_EQ(geo.sectors, bios_param ? 16 : 32);
        EXPECT_EQ(geo.cylinders, bios_param ? (4u << 20) / 256 : (4u << 20) / 2048);
        EXPECT_EQ(geo.start, 0u);
        EXPECT_EQ(sim::blockdev::Ioctl(fd, HDIO_GETGEO, 0), -EINVAL);
        struct scsi_idlun idlun;
        ASSERT_EQ(sim::blockdev::Ioctl(fd, SCSI_IOCTL_GET_IDLUN, reinterpret_cast<unsigned long>(&idlun)), 0);
        int host = ramscsi::state().host_no;
        // The host number sits in the top byte, and id, lun and channel share the lower three. All
        // of those are 0 for this disk, so only the host part remains.
        EXPECT_EQ(idlun.dev_id, static_cast<uint32_t>(host) << 24);
        int bus = -1;
        ASSERT_EQ(sim::blockdev::Ioctl(fd, SCSI_IOCTL_GET_BUS_NUMBER, reinterpret_cast<unsigned long>(&bus)), 0);
        EXPECT_EQ(bus, host);
        // Unknown to the block layer and the midlayer: the host driver's ioctl answers.
        EXPECT_EQ(sim::blockdev::Ioctl(fd, 0x1234, 0), -ENOTTY);
        EXPECT_EQ(sim::blockdev::Close(fd), 0);
        Unload();
        ExpectNoLeaks();
    }
    int ip[3];
    // Called with no block device, so the geometry follows from the capacity alone: 2048 / (64 *
    // 32) is 1 cylinder.
    EXPECT_EQ(scsicam_bios_param(nullptr, 2048, ip), 0);
    EXPECT_EQ(ip[0], 64);
    EXPECT_EQ(ip[1], 32);
    EXPECT_EQ(ip[2], 1);
    // At 64 by 32 this capacity would need 97656 cylinders, more than a 16-bit cylinder count can
    // hold. With 255 by 63 it comes to 12449, the remainder being dropped.
    scsicam_bios_param(nullptr, 200000000, ip);
    EXPECT_EQ(ip[0], 255);
    EXPECT_EQ(ip[1], 63);
    EXPECT_EQ(ip[2], 200000000 / (255 * 63));
}

TEST_F(ScsiBlock, BadReadsAndWritesAreRefusedBeforeAnythingIsSent) {
    ramscsi::Config c;
    c.targets[0] = DiskTarget(1000);
    Load(c);
    int ro = sim::blockdev::Open("sda", O_RDONLY);
    int rw = sim::blockdev::Open("sda", O_RDWR);
    ASSERT_GE(ro, 0);
    ASSERT_GE(rw, 0);
    std::vector<uint8_t> b(8192);
    size_t sent = ramscsi::state().log.size();
    // The disk ends at sector 1000. Lengths and offsets that are not multiples of 512 are refused,
    // and so is a write through the read-only descriptor. The two cases that want 0, a read at the
    // end and an empty read, succeed without needing a command.
    struct Case {
        int fd;
        bool write;
        size_t len;
        uint64_t off;
        long want;
    } cases[] = {
        {rw, false, 100, 0, -EINVAL},    {rw, true, 512, 100, -EINVAL},  {rw, false, 1000, 512, -EINVAL},
        {ro, true, 512, 0, -EBADF},      {99, false, 512, 0, -EBADF},    {rw, false, 512, 1000 * 512, 0},
        {rw, true, 512, 1001 * 512, -ENOSPC}, {rw, false, 0, 0, 0},
    };
    for (const Case& k : cases) {
        long r = k.write ? sim::blockdev::Write(k.fd, b.data(), k.len, k.off) : sim::blockdev::Read(k.fd, b.data(), k.len, k.off);
        EXPECT_EQ(r, k.want) << k.write << " " << k.len << "@" << k.off;
    }
    // Makes a single byte in the second page of the buffer inaccessible. The first 4096 bytes are
    // usable, yet no part of the transfer may be sent, so the log length must stay the same for
    // both directions.
    sim::SetUserFaultRange(b.data() + 4096, 1);
    EXPECT_EQ(sim::blockdev::Read(rw, b.data(), 8192, 0), -EFAULT);
    EXPECT_EQ(sim::blockdev::Write(rw, b.data(), 8192, 0), -EFAULT);
    sim::ClearUserFaultRanges();
    EXPECT_EQ(ramscsi::state().log.size(), sent);
    // A read across the end returns what is there.
    EXPECT_EQ(sim::blockdev::Read(rw, b.data(), 8192, 996 * 512), 4 * 512);
    EXPECT_EQ(sim::blockdev::Open("sdz", O_RDONLY), -ENOENT);
    EXPECT_EQ(sim::blockdev::Ioctl(42, 0, 0), -EBADF);
    sim::blockdev::Close(ro);
    sim::blockdev::Close(rw);
    Unload();
    ExpectNoLeaks();
}

// Target 3 is really there but not yet known to the kernel, so a malformed line that was accepted
// by mistake would add a disk and change the listing.
TEST_F(ScsiBlock, MalformedProcScsiWritesChangeNothing) {
    ramscsi::Config c;
    c.targets[0] = DiskTarget();
    Load(c);
    ramscsi::state().config.targets[3] = DiskTarget();
    std::string before = ProcScsi();
    // Add and remove treat an impossible id differently: add answers -EINVAL for a number beyond
    // the host's limits, while remove answers -ENXIO, the same as for a device that is simply not
    // there.
    struct Case {
        const char* text;
        int want;
    } cases[] = {
        {"scsi add-single-device 0 0 3", -EINVAL},
        {"scsi add-single-device 0 0 3 0 0", -EINVAL},
        {"scsi add-single-device 0 0 x 0", -EINVAL},
        {"scsi add-single-device 0 0 -3 0", -EINVAL},
        {"scsi add-single-device0 0 3 0", -EINVAL},
        {"scsi  add-single-device 0 0 3 0", -EINVAL},
        {"scsi add-single-device 0 0 3 0 junk", -EINVAL},
        {"scsi add-single-device 0 0 99999999999 0", -EINVAL},
        {"scsi add-single-device 0 1 3 0", -EINVAL},   // channel beyond max_channel
        {"scsi add-single-device 0 0 17 0", -EINVAL},  // id beyond max_id
        {"scsi add-single-device 0 0 3 1", -EINVAL},   // lun beyond max_lun
        {"scsi add-single-device 7 0 3 0", -ENXIO},    // no such host
        {"scsi remove-single-device 0 0 3 0", -ENXIO},  // no such device
        {"scsi remove-single-device 0 0 99 0", -ENXIO},
        {"scsi remove-single-device 9 0 0 0", -ENXIO},
        {"scsi", -EINVAL},
        {"", -EINVAL},
        {"scsi dump 1", -EINVAL},
        {"add-single-device 0 0 3 0", -EINVAL},
    };
    for (const Case& k : cases) EXPECT_EQ(WriteProcScsi(k.text), k.want) << k.text;
    std::string nul("scsi add-single-device 0 0 3 0", 30);
    // Index 25 is the channel digit. The string keeps its length of 30, so the zero byte falls
    // inside the text and must not be taken as its end or as a number.
    nul[25] = 0;
    EXPECT_EQ(WriteProcScsi(nul), -EINVAL);
    EXPECT_EQ(WriteProcScsi(std::string(5000, 'x')), -EINVAL);
    EXPECT_EQ(ProcScsi(), before);
    EXPECT_EQ(sim::blockdev::Disks().size(), 1u);
    // The same text with hexadecimal numbers and a line end is accepted.
    EXPECT_EQ(WriteProcScsi("scsi add-single-device 0x0 0 0x3 0\n"), 35);
    EXPECT_NE(ProcScsi(), before);
    Unload();
    ExpectNoLeaks();
}

}  // namespace
}  // namespace simtest
