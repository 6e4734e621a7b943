// Hosts, the scan, /proc/scsi and the dispatch rules of the midlayer.
#include <algorithm>
#include <cstring>

#include "scsi_fixture.h"

#include <linux/interrupt.h>
#include <scsi/scsi.h>
#include <scsi/scsi_cmnd.h>
#include <scsi/scsi_device.h>
#include <scsi/scsi_host.h>

namespace simtest {
namespace {

// These tests load the ramscsi host driver in various configurations and check how the midlayer
// scans it, lists it under /proc/scsi and hands it commands. The scan runs while the module loads,
// so a Config has to be complete before Load, whereas the knobs in ramscsi::state() are set after
// it. I/O then goes through the disk nodes or SG_IO, and the checks compare the driver's log of
// commands, with their times and locking, against the rules. Each test ends by unloading and
// checking for leaks, which also covers the teardown of hosts and devices.
class ScsiHost : public ScsiTest {};

// Ids 0, 1, 5 and 16 should turn into devices and id 7 should not. Of these only id 1 is tagged,
// so it alone should get the depth of 16.
ramscsi::Config ScanConfig() {
    ramscsi::Config c;
    c.targets[0] = DiskTarget();
    c.targets[1] = DiskTarget();
    c.targets[1].tagged = true;
    // INQUIRY has fixed fields of 8, 16 and 4 bytes for vendor, model and revision, so the model
    // is padded with blanks to its full width.
    c.targets[1].vendor = "VENDOR01";
    c.targets[1].model = "TAGGED DISK     ";
    c.targets[1].rev = "2.10";
    c.targets[5] = DiskTarget();
    c.targets[7] = DiskTarget();
    c.targets[7].inquiry_fails = true;  // answers, but not to INQUIRY: absent
    c.targets[16] = ProcessorTarget();
    c.tagged_depth = 16;
    return c;
}

TEST_F(ScsiHost, ScanListsAnsweringTargetsWithTheDepthSlaveConfigureSet) {
    Load(ScanConfig());
    EXPECT_TRUE(sim::LogContains("scsi0 : ramscsi test host"));
    // One INQUIRY per id 0..16 at lun 0 (max_lun 1), none elsewhere.
    EXPECT_EQ(ramscsi::Count(INQUIRY), 17);
    for (const ramscsi::Record& r : ramscsi::state().log)
        if (r.cdb[0] == INQUIRY) {
            EXPECT_EQ(r.lun, 0);
            // Byte 4 of an INQUIRY is its allocation length; 36 bytes cover the header and the
            // vendor, model and revision fields.
            EXPECT_EQ(r.cdb[4], 36);
            EXPECT_EQ(r.use_sg, 0u);  // the midlayer's own command: one kernel buffer
            EXPECT_TRUE(r.low32);
        }
    std::string listing = ProcScsi();
    EXPECT_EQ(listing,
              "Attached devices:\n"
              "Host: scsi0 Channel: 00 Id: 00 Lun: 00\n"
              "  Vendor: RAMSCSI  Model: RAM DISK         Rev: 0001\n"
              "  Type:   Direct-Access                    ANSI SCSI revision: 05\n"
              "Host: scsi0 Channel: 00 Id: 01 Lun: 00\n"
              "  Vendor: VENDOR01 Model: TAGGED DISK      Rev: 2.10\n"
              "  Type:   Direct-Access                    ANSI SCSI revision: 05\n"
              "Host: scsi0 Channel: 00 Id: 05 Lun: 00\n"
              "  Vendor: RAMSCSI  Model: RAM DISK         Rev: 0001\n"
              "  Type:   Direct-Access                    ANSI SCSI revision: 05\n"
              "Host: scsi0 Channel: 00 Id: 16 Lun: 00\n"
              "  Vendor: RAMPROC  Model: CONFIG DEVICE    Rev: 0001\n"
              "  Type:   Processor                        ANSI SCSI revision: 05\n");
    std::vector<sim::blockdev::ScsiDevice> devs = sim::blockdev::ScsiDevices();
    ASSERT_EQ(devs.size(), 4u);
    // Rows are in scan order, and disk names follow that order rather than the id, so id 5 is sdc.
    // The processor has no driver or disk because tupper is not loaded in this test.
    struct Want {
        int id, type, depth;
        const char* driver;
        const char* disk;
    } want[] = {{0, 0, 1, "sd", "sda"}, {1, 0, 16, "sd", "sdb"}, {5, 0, 1, "sd", "sdc"}, {16, 3, 1, "", ""}};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(devs[i].id, want[i].id);
        EXPECT_EQ(devs[i].type, want[i].type);
        EXPECT_EQ(devs[i].queue_depth, want[i].depth);
        EXPECT_EQ(devs[i].driver, want[i].driver);
        EXPECT_EQ(devs[i].disk, want[i].disk);
        EXPECT_TRUE(devs[i].online);
    }
    EXPECT_EQ(devs[1].vendor, "VENDOR01");
    EXPECT_EQ(devs[1].rev, "2.10");
    scsi_device* tagged = sim::scsi::Device(0, 0, 1, 0);
    ASSERT_NE(tagged, nullptr);
    EXPECT_TRUE(tagged->tagged_supported);
    EXPECT_TRUE(tagged->ordered_tags);
    // Both a target that fails INQUIRY and one that is absent must leave no device behind.
    EXPECT_EQ(sim::scsi::Device(0, 0, 7, 0), nullptr);
    EXPECT_EQ(sim::scsi::Device(0, 0, 2, 0), nullptr);

    // The host's /proc file is served by proc_info.
    std::string text;
    EXPECT_GT(sim::ProcRead("/proc/scsi/ramscsi/0", &text), 0);
    EXPECT_EQ(text, "ramscsi host 0\n");
    EXPECT_EQ(ramscsi::state().proc_info_reads, 1);

    Unload();
    EXPECT_FALSE(sim::ProcExists("/proc/scsi/ramscsi"));
    EXPECT_EQ(ProcScsi(), "Attached devices:\n");
    EXPECT_TRUE(sim::blockdev::Disks().empty());
    ExpectNoLeaks();
}

TEST_F(ScsiHost, HostNumbersCountUpAndProcDirectoryFollowsTheTemplatesHosts) {
    ramscsi::Config c;
    c.targets[0] = DiskTarget();
    Load(c);
    EXPECT_TRUE(sim::ProcExists("/proc/scsi/ramscsi/0"));
    Unload();
    EXPECT_FALSE(sim::ProcExists("/proc/scsi/ramscsi"));
    // The second load differs from the first only in this setting, so the missing directory is due
    // to it.
    c.proc_info = false;
    Load(c);
    EXPECT_EQ(ramscsi::state().host_no, 1);  // never reused
    EXPECT_TRUE(sim::LogContains("scsi1 : ramscsi test host"));
    EXPECT_FALSE(sim::ProcExists("/proc/scsi/ramscsi"));  // no proc_info: no directory
    EXPECT_EQ(sim::blockdev::Disks().at(0).name, "sda");  // the freed index is taken again
    Unload();
    ExpectNoLeaks();
}

TEST_F(ScsiHost, LunsBeyondZeroAreScannedOnlyWhereLunZeroAnswered) {
    ramscsi::Config c;
    // Allows luns 0 to 3, so target 2, which has two luns, would be asked four times if the scan
    // did not stop at the first silent one.
    c.max_lun = 4;
    c.targets[2] = DiskTarget();
    c.targets[2].luns = 2;
    c.targets[4] = DiskTarget();
    Load(c);
    std::vector<std::pair<int, int>> asked;
    for (const ramscsi::Record& r : ramscsi::state().log)
        if (r.cdb[0] == INQUIRY) asked.emplace_back(r.id, r.lun);
    // Target 2: luns 0 and 1 answer, lun 2 does not, the scan stops there; target 4: lun 1
    // does not answer; absent targets get one INQUIRY.
    for (int id = 0; id < 17; ++id) {
        int n = static_cast<int>(std::count_if(asked.begin(), asked.end(), [id](auto& p) { return p.first == id; }));
        // Target 2 is asked for luns 0, 1 and 2, and target 4 for luns 0 and 1. With one INQUIRY
        // for each of the other 15 ids that makes 20 in all.
        EXPECT_EQ(n, id == 2 ? 3 : id == 4 ? 2 : 1) << "id " << id;
    }
    std::vector<sim::blockdev::ScsiDevice> devs = sim::blockdev::ScsiDevices();
    ASSERT_EQ(devs.size(), 3u);
    EXPECT_EQ(devs[0].id, 2);
    EXPECT_EQ(devs[0].lun, 0);
    EXPECT_EQ(devs[1].lun, 1);
    EXPECT_EQ(devs[2].id, 4);
    Unload();
    ExpectNoLeaks();
}

// Writes `bytes` to the node at offset 0 and reads them back.
void RoundTrip(const std::string& node, size_t bytes, uint32_t seed) {
    int fd = sim::blockdev::Open(node, O_RDWR);
    // On failure this returns from RoundTrip only, so a caller in a user call still counts itself
    // as done and the wait for it can end.
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> out(bytes);
    // The sum is cut to a byte; with seed 3 the data runs 3, 10, 17 and so on.
    for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(i * 7 + seed);
    EXPECT_EQ(sim::blockdev::Write(fd, out.data(), bytes, 0), static_cast<long>(bytes));
    std::vector<uint8_t> in(bytes);
    EXPECT_EQ(sim::blockdev::Read(fd, in.data(), bytes, 0), static_cast<long>(bytes));
    EXPECT_TRUE(in == out);
    EXPECT_EQ(sim::blockdev::Close(fd), 0);
}

TEST_F(ScsiHost, CanQueueAndQueueDepthBoundCommandsInTheDriverWhichGetsThemLockedWithInterruptsOff) {
    // The cases let a different limit win each time: the host's can_queue, the depth of the two
    // disks together, the depth of 1 for untagged disks, or completion inside the queueing call
    // itself.
    struct Case {
        int can_queue, depth;
        bool tagged;
        ramscsi::Completion completion;
    } cases[] = {
        {4, 16, true, ramscsi::Completion::kTasklet},
        {4, 16, true, ramscsi::Completion::kTimer},
        {8, 3, true, ramscsi::Completion::kTasklet},
        {8, 16, false, ramscsi::Completion::kTimer},  // untagged: depth 1
        {2, 16, true, ramscsi::Completion::kInline},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.can_queue);
        ramscsi::Config c;
        c.targets[0] = DiskTarget();
        c.targets[0].tagged = k.tagged;
        c.targets[3] = DiskTarget();
        c.targets[3].tagged = k.tagged;
        c.can_queue = k.can_queue;
        c.tagged_depth = k.depth;
        // Caps a request at 16 sectors, or 8 KB, which is what splits 256 KB into 32 requests and
        // gives the queues enough to fill up.
        c.max_sectors = 16;
        Load(c);
        ramscsi::state().completion = k.completion;
        ramscsi::state().delay_jiffies = 2;
        // The scan has already sent commands, and the peak measured here should come from the
        // writers alone.
        ramscsi::state().max_in_driver = 0;
        // Two user processes, one per disk, each writing 256 KB in 32 requests at once.
        int done = 0;
        for (const char* node : {"sda", "sdb"}) {
            // Each user call needs its own copy of the name, since it runs after the loop variable
            // has moved on; done is shared by both.
            std::string n = node;
            sim::PostUserCall("writer", [n, &done] {
                RoundTrip(n, 256 << 10, 3);
                ++done;
            });
        }
        ASSERT_EQ(sim::RunUntil([&] { return done == 2; }), sim::RunResult::kDone);
        int per_device = k.completion == ramscsi::Completion::kInline ? 1 : k.tagged ? k.depth : 1;
        // With can_queue 8 and depth 3 the two disks reach min(8, 6) = 6; untagged they reach
        // min(8, 2) = 2; with can_queue 4 and depth 16 the host limit of 4 wins. Inline completion
        // never leaves more than one command in the driver.
        int expected = k.completion == ramscsi::Completion::kInline ? 1 : std::min(k.can_queue, 2 * per_device);
        EXPECT_EQ(ramscsi::state().max_in_driver, expected);
        // One disk may take all the slots of the host: with can_queue 4 and depth 16 this is 4.
        EXPECT_EQ(ramscsi::state().max_in_driver_per_target[0], std::min(per_device, k.can_queue));
        // The log was not cleared after loading, so the INQUIRY commands of the scan are held to
        // the same rules as the writes.
        for (const ramscsi::Record& r : ramscsi::state().log) {
            EXPECT_TRUE(r.lock_held);
            EXPECT_TRUE(r.irqs_off);
            EXPECT_TRUE(r.sense_zero);
            EXPECT_TRUE(r.low32);
            EXPECT_LE(r.in_driver, k.can_queue);
        }
        Unload();
        ExpectNoLeaks();
    }
}

TEST_F(ScsiHost, BusyAnswersRequeueUntilTheNextCompletionOrThreeJiffies) {
    for (int code : {SCSI_MLQUEUE_HOST_BUSY, SCSI_MLQUEUE_DEVICE_BUSY}) {
        SCOPED_TRACE(code);
        ramscsi::Config c;
        c.targets[0] = DiskTarget();
        Load(c);
        int fd = sim::blockdev::Open("sda", O_RDWR);
        ASSERT_GE(fd, 0);
        // Drops the records of the scan and the open, so that entry 0 is the first try of the
        // write.
        ramscsi::state().log.clear();
        ramscsi::state().busy_left = 3;
        ramscsi::state().busy_code = code;
        std::vector<uint8_t> out = Pattern(4096, 9);
        // Byte offset 8192 is sector 16, the one looked up in the target's storage below.
        EXPECT_EQ(sim::blockdev::Write(fd, out.data(), out.size(), 8192), 4096);
        const auto& log = ramscsi::state().log;
        ASSERT_EQ(log.size(), 4u);  // three busy answers, then taken
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(log[i].cdb[0], WRITE_10);
            EXPECT_EQ(log[i].cmd, log[0].cmd);  // the same command each time
            EXPECT_EQ(log[i].busy_answer, i < 3);
            if (i) {
                // Nothing else completes on the host: the retry comes with the 3-jiffy timer.
                EXPECT_GT(log[i].time - log[i - 1].time, 2 * sim::kSecond / HZ);
                // The timer counts whole jiffies: an answer given 0.4 into a jiffy is followed by
                // the retry 2.6 jiffies later, so the gap is above 2 and at most 3.
                EXPECT_LE(log[i].time - log[i - 1].time, 3 * sim::kSecond / HZ);
            }
        }
        std::array<uint8_t, 512> first;
        std::memcpy(first.data(), out.data(), 512);
        // The data must arrive intact after three refusals; the first of the eight sectors written
        // is compared.
        EXPECT_EQ(ramscsi::Sector(0, 0, 16), first);
        EXPECT_EQ(sim::blockdev::Close(fd), 0);
        Unload();
        ExpectNoLeaks();
    }
}

TEST_F(ScsiHost, ABusyAnswerEndsAtTheNextCompletionOnTheHost) {
    ramscsi::Config c;
    c.targets[0] = DiskTarget();
    c.targets[1] = DiskTarget();
    Load(c);
    ramscsi::state().completion = ramscsi::Completion::kTimer;
    ramscsi::state().delay_jiffies = 2;  // the first write completes within 2 jiffies
    int done = 0;
    sim::PostUserCall("first", [&] {
        RoundTrip("sda", 4096, 1);
        ++done;
    });
    // The first write has to be in the driver before busy_left is set, or it would take the busy
    // answer itself and no completion would be pending to end the wait.
    ASSERT_EQ(sim::RunUntil([] { return ramscsi::state().in_driver == 1; }), sim::RunResult::kDone);
    ramscsi::state().busy_left = 1;
    sim::PostUserCall("second", [&] {
        int fd = sim::blockdev::Open("sdb", O_RDWR);
        std::vector<uint8_t> b(512, 1);
        EXPECT_EQ(sim::blockdev::Write(fd, b.data(), 512, 0), 512);
        sim::blockdev::Close(fd);
        ++done;
    });
    ASSERT_EQ(sim::RunUntil([&] { return done == 2; }), sim::RunResult::kDone);
    // The busy write went again when the first write completed, before the 3-jiffy timer.
    const auto& log = ramscsi::state().log;
    auto busy = std::find_if(log.begin(), log.end(), [](const ramscsi::Record& r) { return r.busy_answer; });
    ASSERT_NE(busy, log.end());
    // The retry is found by its command pointer, since a requeued command keeps its scsi_cmnd. The
    // search starts after the busy record so as not to find that one again.
    auto again = std::find_if(busy + 1, log.end(), [&](const ramscsi::Record& r) { return r.cmd == busy->cmd; });
    ASSERT_NE(again, log.end());
    // A retry by the timer comes more than 2 jiffies after the busy answer, so a gap of at most 2
    // shows that the completion triggered it.
    EXPECT_LE(again->time - busy->time, 2 * sim::kSecond / HZ);
    // The count includes the command just sent; it would be 2 if the first write were still in the
    // driver.
    EXPECT_EQ(again->in_driver, 1);  // the first write had completed
    Unload();
    ExpectNoLeaks();
}

TEST_F(ScsiHost, CommandsLongerThanTheHostTakesEndWithDidAbortUnsent) {
    ramscsi::Config c;
    c.targets[16] = ProcessorTarget();
    // Two bytes short of the 12-byte command sent below.
    c.max_cmd_len = 10;
    Load(c);
    ASSERT_EQ(sim::LoadModule("tupper"), 0);
    int fd = sim::blockdev::Open("tud0", O_RDWR);
    ASSERT_GE(fd, 0);
    size_t before = ramscsi::state().log.size();
    SgRequest req;
    req.cdb.assign(12, 0);
    req.cdb[0] = 0xa8;
    SgAnswer a = SendSg(fd, req);
    // The ioctl itself succeeds; the refusal shows only in the host status of the answer.
    EXPECT_EQ(a.ret, 0);
    EXPECT_EQ(a.hdr.host_status, DID_ABORT);
    EXPECT_EQ(ramscsi::state().log.size(), before);
    EXPECT_EQ(sim::blockdev::Close(fd), 0);
    ASSERT_EQ(sim::UnloadModule("tupper"), 0);
    Unload();
    ExpectNoLeaks();
}

TEST_F(ScsiHost, AllocationFailuresOfTheHostAndItsDevicesFailCleanly) {
    ramscsi::Config c;
    c.targets[0] = DiskTarget();
    // Load asserts that the module loads, so this test resets the driver and loads the module by
    // hand to be able to expect an error.
    ramscsi::Reset(c);
    sim::AddAllocFailure({sim::Allocator::kKmalloc, "scsi_host_alloc", "", 0, 0, 1});
    EXPECT_EQ(sim::LoadModule("ramscsi"), -ENOMEM);
    // The failed load has to undo its own work, as there is no module left to unload.
    ExpectNoLeaks();
    // A device that cannot be allocated is skipped; the scan goes on.
    c.targets[1] = DiskTarget();
    ramscsi::Reset(c);
    // The failure hits the first device allocated, the disk at id 0, and is then used up, so the
    // disk at id 1 is the only one to appear.
    sim::AddAllocFailure({sim::Allocator::kKmalloc, "AllocSdev", "", 0, 0, 1});
    ASSERT_EQ(sim::LoadModule("ramscsi"), 0);
    ASSERT_EQ(sim::blockdev::ScsiDevices().size(), 1u);
    EXPECT_EQ(sim::blockdev::ScsiDevices()[0].id, 1);
    Unload();
    ExpectNoLeaks();
}

}  // namespace
}  // namespace simtest
