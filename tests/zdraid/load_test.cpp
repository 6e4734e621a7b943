// zdraid loaded on a machine with simulated controllers and the real core: the load banner
// and parameters, the core's start-up through the mailbox, the SCSI host and its targets,
// /proc and SysRq, unload and system shut-down.
#include <gtest/gtest.h>

#include <sim/blockdev.h>
#include <sim/machine_control.h>

#include <string>
#include <vector>

#include "driver_view.h"
#include "message_spy.h"
#include "qm_init.h"
#include "qm_sth_mailbox.h"
#include "zd/scratch_dir.h"
#include "zd_rig.h"

namespace zd::test {
namespace {

// The log has a line at `level` that is exactly `text`.
bool LogHas(int level, const std::string& text) {
    for (const sim::LogLine& l : sim::Log())
        if (l.level == level && l.text == text) return true;
    return false;
}

// One ZA0241 with two drives, zdraid loaded with `params`.
class LoadTest : public ::testing::Test {
protected:
    // The controller, its two drives and the spy are in place before the body runs, so a body
    // starts with loading the module. Each call makes a new machine on the same scratch directory,
    // which lets a table of cases boot once per row.
    void Boot(const std::function<void(ZdMachine&)>& body) {
        ExpectCleanBoot(ZdBoot([&] {
            ZdMachine m(dir_.path());
            sim::hw::Controller& c = m.AddController();
            m.Plug(c, 0);
            m.Plug(c, 1);
            InstallMessageSpy();
            body(m);
        }));
    }

    // Belongs to the fixture, not to a boot: it outlives every machine a test makes, and gtest
    // builds a new fixture for each test, so tests share no drive images.
    ScratchDir dir_{"zdraid_load"};
};

// Walks one load from banner to unload with no parameters given, so each number here is a default;
// the clamping test below changes them one at a time.
TEST_F(LoadTest, DefaultsOnOneZa0241) {
    Boot([](ZdMachine& m) {
        ASSERT_EQ(sim::LoadModule("zdraid"), 0) << LogText();
        EXPECT_TRUE(LogHas(5, "Zendrel zdraid raid driver version 2.0.1 build_number QM-200-2005348.3 built Dec 15 2005"))
            << LogText();
        EXPECT_TRUE(LogHas(5, "zdraid: cmd_q_depth 512 tag_q_depth 16 max_xfer 4096"));
        EXPECT_TRUE(LogHas(5, "zdraid card 0: Zendrel ZD7000"));
        EXPECT_EQ(LogLines("zdraid: set parameter"), 0u) << "defaults print no parameter line";

        // The tunables and the timer interval the core was given.
        const struct {
            // The index selects a pointer in QM_TuneParamAddrs, and the check reads through it
            // what the core holds. The clamping test pairs the same indexes with parameters: 11
            // ActiveRaid5FlushesLimit, 17 TwoTripWriteRate, 23 OneTripWriteRate, 25
            // WriteBypassThreshold, 26 DoSmart and 27 SmartPollInterval.
            uint32_t index, value;
        } tunables[] = {{11, 64}, {17, 32}, {23, 16}, {25, 100}, {26, 1}, {27, 900}};
        for (const auto& t : tunables) EXPECT_EQ(*QM_TuneParamAddrs[t.index], t.value) << "tunable " << t.index;
        EXPECT_EQ(QM_STH_Timer_Interval, 12u);
        EXPECT_EQ(MessagesSent(ZD_MSG_TEST), 1u);
        EXPECT_EQ(MessagesSent(ZD_MSG_REGISTER), 1u);
        EXPECT_EQ(MessagesSent(ZD_MSG_INIT_CONTROLLER), 1u);
        EXPECT_EQ(MessagesSent(ZD_MSG_FINAL_INIT), 1u);
        // The tick: every 3 jiffies (12 ms at 250 Hz).
        const uint64_t ticks = MessagesSent(ZD_MSG_TIMER);
        // 1200 ms divided by the 12 ms tick is 100 messages; the tolerance of one allows for where
        // in a period the window opens. The count taken before the run removes the ticks of the
        // load itself.
        ASSERT_EQ(sim::RunFor(1200 * sim::kMilli), sim::RunResult::kDone);
        EXPECT_NEAR(static_cast<double>(MessagesSent(ZD_MSG_TIMER) - ticks), 100.0, 1.0);

        const driver::HostLimits host = driver::Host(0);
        ASSERT_TRUE(host.present);
        // max_id is one past the highest id, so 17 admits ids 0 to 16: sixteen array targets and
        // the configuration device. max_lun works the same way, while max_channel is the highest
        // channel itself, so 0 still means one channel.
        EXPECT_EQ(host.max_id, 17u);
        EXPECT_EQ(host.max_channel, 0u);
        EXPECT_EQ(host.max_lun, 1u);
        // The queue limit equals the default cmd_q_depth and max_sectors below equals the default
        // max_xfer, the two parameters that reach the host's registration.
        EXPECT_EQ(host.can_queue, 512);
        EXPECT_EQ(host.sg_tablesize, 32u);
        EXPECT_EQ(host.max_sectors, 4096u);
        EXPECT_EQ(host.max_cmd_len, 16u);
        EXPECT_EQ(host.cmd_per_lun, 1);

        // No array yet: the configuration device is the only target that answers.
        const std::vector<sim::blockdev::ScsiDevice> devices = sim::blockdev::ScsiDevices();
        ASSERT_EQ(devices.size(), 1u) << LogText();
        // Id 16 comes right after the array targets 0 to 15 checked below, and type 3 is SCSI's
        // processor device type, not a disk.
        EXPECT_EQ(devices[0].id, 16);
        EXPECT_EQ(devices[0].type, 3);
        EXPECT_EQ(devices[0].vendor, "QUILLMAR");
        EXPECT_EQ(devices[0].model.substr(0, 13), "Configuration");
        for (uint32_t t = 0; t < 16; t++) EXPECT_FALSE(driver::Present(t)) << t;
        EXPECT_EQ(sim::UserModeHelperCalls().size(), 0u) << "the start-up sweep runs no helper";

        ASSERT_EQ(sim::UnloadModule("zdraid"), 0);
        EXPECT_TRUE(LogHas(6, "zd_kthread: cpu 0 thread stopped")) << LogText();
        EXPECT_TRUE(LogHas(6, "zdraid: zd_event_kthread stopped"));
        // The simulated controller outlives the module, so its port registers can still be read
        // after unload and show the state the driver left them in.
        for (int p = 0; p < 8; p++) {
            EXPECT_EQ(PortRegister(m.controller(0), p, 0x48), 1u) << "port " << p << ": PHY off";
            EXPECT_EQ(PortRegister(m.controller(0), p, 0xbc), 0u) << "port " << p << ": interrupts off";
        }
        EXPECT_FALSE(sim::ProcExists("/proc/scsi/zdraid"));
        const sim::LeakCounters leaks = sim::Leaks();
        EXPECT_TRUE(leaks.Zero()) << leaks.Describe() << sim::DescribeLiveAllocations();
    });
}

// Each row loads the module with its own parameters and compares four places that must agree: the
// driver's clamped copy, the SCSI host, the core's tunable and the log.
TEST_F(LoadTest, ParametersAreClampedAtLoadAndAtRegistration) {
    // Three tunables hold twice the printed value: TwoTripWriteRate=2000 is clamped to 1024,
    // prints 1024 and reaches the core as 2048; OneTripWriteRate=1 becomes 4 and then 8;
    // WriteBypassThreshold=500 becomes 128 and then 256. ActiveRaid5FlushesLimit=1 is raised to 8
    // and passed on as it is.
    const struct {
        const char* params;
        // The print level is 6 plus the debug parameter, held within -6 to 6: debug=2 gives 8, and
        // debug=-10 gives 6 - 6 = 0.
        int level;
        // The tag depth is held to the command depth: cmd_q_depth=-5 is raised to 1, and that
        // brings the requested tag depth of 20 down to 1 as well.
        int cmd_q, tag_q, max_xfer;
        uint32_t tunable, value;  // a tunable the core holds afterwards
        const char* line;         // a line the load prints (empty: none of the tunable lines)
    } cases[] = {
        {"debug=-10", 0, 512, 16, 4096, 27, 900, ""},
        {"debug=2", 8, 512, 16, 4096, 11, 64, ""},
        {"max_xfer=3", 6, 512, 16, 8, 25, 100, "zdraid: cmd_q_depth 512 tag_q_depth 16 max_xfer 8"},
        {"cmd_q_depth=-5 tag_q_depth=20", 6, 1, 1, 4096, 17, 32, "zdraid: cmd_q_depth 1 tag_q_depth 1 max_xfer 4096"},
        {"cmd_q_depth=2000 tag_q_depth=2000", 6, 1024, 1024, 4096, 23, 16,
         "zdraid: cmd_q_depth 1024 tag_q_depth 1024 max_xfer 4096"},
        {"SmartPollInterval=30", 6, 512, 16, 4096, 27, 60, "zdraid: set parameter SmartPollInterval = 60 seconds"},
        {"TwoTripWriteRate=2000", 6, 512, 16, 4096, 17, 2048, "zdraid: set parameter TwoTripWriteRate = 1024"},
        {"OneTripWriteRate=1", 6, 512, 16, 4096, 23, 8, "zdraid: set parameter OneTripWriteRate = 4"},
        {"WriteBypassThreshold=500", 6, 512, 16, 4096, 25, 256, "zdraid: set parameter WriteBypassThreshold = 128"},
        {"ActiveRaid5FlushesLimit=1", 6, 512, 16, 4096, 11, 8, "zdraid: set parameter ActiveRaid5FlushesLimit = 8"},
        {"DoSmart=0", 6, 512, 16, 4096, 26, 0, "zdraid: set parameter DoSmart = 0, SMART polling disabled"},
        {"DoSmart=7", 6, 512, 16, 4096, 26, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        // Parameters are read at load, so every row needs a boot and a load of its own.
        Boot([&](ZdMachine&) {
            ASSERT_EQ(sim::LoadModule("zdraid", c.params), 0) << LogText();
            EXPECT_EQ(driver::LogLevel(), c.level);
            const driver::Params p = driver::ClampedParams();
            EXPECT_EQ(p.cmd_q_depth, c.cmd_q);
            EXPECT_EQ(p.tag_q_depth, c.tag_q);
            EXPECT_EQ(p.max_xfer, c.max_xfer);
            // Checks the host as well as the parameters, since the midlayer obeys the limits given
            // at registration: max_xfer=3 must show up as max_sectors 8.
            EXPECT_EQ(driver::Host(0).max_sectors, static_cast<unsigned>(c.max_xfer));
            EXPECT_EQ(driver::Host(0).can_queue, c.cmd_q);
            EXPECT_EQ(*QM_TuneParamAddrs[c.tunable], c.value);
            if (c.line[0] != '\0')
                EXPECT_EQ(LogLines(c.line), 1u) << LogText();
            else
                EXPECT_EQ(LogLines("zdraid: set parameter"), 0u) << LogText();
            // The banner prints before the level is set; the card line after it.
            EXPECT_EQ(LogLines("raid driver version"), 1u);
            // This line prints at level 5, so only the debug=-10 row, at level 0, hides it; the
            // other rows run at 6 or 8.
            EXPECT_EQ(LogLines("zdraid card 0: Zendrel ZD7000"), c.level >= 5 ? 1u : 0u);
            ASSERT_EQ(sim::UnloadModule("zdraid"), 0);
        });
    }
}

TEST_F(LoadTest, ProcFilesShowAndSetTheLevelAndTheStatistics) {
    Boot([](ZdMachine&) {
        ASSERT_EQ(sim::LoadModule("zdraid"), 0);
        const std::string debug = "/proc/scsi/zdraid/debug";
        // The file shows the current debug value, then its lowest and highest; the print level is
        // 6 above the first number.
        EXPECT_EQ(ReadProc(debug), "0 -6 6\n");
        // The rows run in order against one loaded module, so "shows" depends on the rows before.
        // A write returns its length even when the value is ignored: "7" is above 6, returns 1 and
        // leaves 2 in place. Hexadecimal and a trailing newline are taken. Nine characters are
        // accepted, while ten return -EOVERFLOW and change nothing.
        const struct {
            const char* write;
            int result;
            const char* shows;
        } writes[] = {
            {"2", 1, "2 -6 6\n"},
            {"7", 1, "2 -6 6\n"},
            {"-7", 2, "2 -6 6\n"},
            {"verbose", 7, "2 -6 6\n"},
            {"0x1", 3, "1 -6 6\n"},
            {"-6\n", 3, "-6 -6 6\n"},
            {"000000006", 9, "6 -6 6\n"},
            {"0000000002", -EOVERFLOW, "6 -6 6\n"},
            {"", 0, "6 -6 6\n"},
            {"0", 1, "0 -6 6\n"},
        };
        for (const auto& w : writes) {
            SCOPED_TRACE(w.write);
            EXPECT_EQ(sim::ProcWrite(debug, w.write), w.result);
            EXPECT_EQ(ReadProc(debug), w.shows);
        }

        const std::string stats = "/proc/scsi/zdraid/stats";
        EXPECT_EQ(ReadProc(stats),
                  "Zendrel Controller zdraid V2.0.1 build number QM-200-2005348.3 built on Dec 15 2005 proc device 0\n");
        EXPECT_EQ(sim::ProcWrite(stats, "anything"), 8);

        const std::string head = "Zendrel Controller zdraid V2.0.1 build number QM-200-2005348.3 built on Dec 15 2005  0\n\n";
        const std::string first = ReadProc("/proc/scsi/zdraid/0");
        ASSERT_EQ(first.substr(0, head.size()), head) << first;
        EXPECT_NE(first.find("srb total  "), std::string::npos);
        EXPECT_NE(first.find("\ntarget      0     1 "), std::string::npos) << first;
        EXPECT_NE(first.find("External memory opeations"), std::string::npos);
        // The host's scan sent requests: the per-pass figures show them once.
        EXPECT_EQ(first.find("max SRBs sent 0 "), std::string::npos) << first;
        // Reading the file clears the per-pass figures, so a second read straight after the first
        // shows zeros. Sending any command between the two reads would break this.
        const std::string second = ReadProc("/proc/scsi/zdraid/0");
        EXPECT_NE(second.find("max SRBs sent 0 max intr waiting 0 total intr waiting 0 max intr delay 0\n"),
                  std::string::npos)
            << second;
        ASSERT_EQ(sim::UnloadModule("zdraid"), 0);
        EXPECT_FALSE(sim::ProcExists(debug));
    });
}

TEST_F(LoadTest, SysRqKeysForceAnInterruptAndDumpTheState) {
    Boot([](ZdMachine&) {
        // debug=1 starts the level at 7, so the key press below has a level above 6 to raise, to
        // 8.
        ASSERT_EQ(sim::LoadModule("zdraid", "debug=1"), 0);
        // Lets the interrupts of start-up run out before the count is taken; a late one would
        // spoil the exact comparison with interrupts + 1.
        ASSERT_EQ(sim::RunFor(100 * sim::kMilli), sim::RunResult::kDone);
        const uint64_t interrupts = MessagesSent(ZD_MSG_INTERRUPT);
        sim::PressSysRq('f');
        ASSERT_EQ(sim::RunFor(100 * sim::kMilli), sim::RunResult::kDone);
        EXPECT_EQ(MessagesSent(ZD_MSG_INTERRUPT), interrupts + 1);
        EXPECT_TRUE(LogHas(1, "scheduling tasklet interrupt")) << LogText();
        EXPECT_EQ(driver::LogLevel(), 8) << "a level above 6 goes up by one";

        sim::PressSysRq('d');
        ASSERT_EQ(sim::RunFor(10 * sim::kMilli), sim::RunResult::kDone);
        EXPECT_EQ(LogLines("OSIC lock 0 holder "), 1u) << LogText();
        EXPECT_EQ(LogLines("External memory opeations"), 1u);

        ASSERT_EQ(sim::UnloadModule("zdraid"), 0);
        EXPECT_EQ(sim::Leaks().sysrq_keys, 0);
        // The core's shut-down at unload flushes the drives' caches: their interrupts count too.
        const uint64_t unloaded = MessagesSent(ZD_MSG_INTERRUPT);
        sim::PressSysRq('f');
        ASSERT_EQ(sim::RunFor(100 * sim::kMilli), sim::RunResult::kDone);
        EXPECT_EQ(MessagesSent(ZD_MSG_INTERRUPT), unloaded) << "the key is gone";
        // Still the one line from the first key press, so the second press reached no handler.
        EXPECT_EQ(LogLines("scheduling tasklet interrupt"), 1u);
    });
}

TEST_F(LoadTest, AfterSystemShutdownCommandsFindNoConnection) {
    Boot([](ZdMachine& m) {
        ASSERT_EQ(sim::LoadModule("zdraid", "debug=2"), 0);
        // Six zero bytes are the SCSI TEST UNIT READY command, which moves no data, hence the null
        // buffer and zero length.
        const uint8_t tur[6] = {0, 0, 0, 0, 0, 0};
        // SendCommand answers -1 for a missing device, so -2 tells a call that never ran from one
        // that found nothing.
        int result = -2;
        ASSERT_EQ(sim::CallInKernel([&] { result = driver::SendCommand(0, 0, 16, 0, tur, 6, nullptr, 0); }),
                  sim::RunResult::kDone);
        EXPECT_EQ(result, 0) << "the configuration device answers";
        const uint64_t flushes = MessagesSent(ZD_MSG_START_SRB);

        // The rig's first controller sits in slot 1. The hook runs while the module stays loaded,
        // so the SCSI host and its device remain registered and can still be sent commands.
        ASSERT_EQ(sim::CallInKernel([] { driver::ShutdownHook(1); }), sim::RunResult::kDone);
        EXPECT_EQ(MessagesSent(ZD_MSG_START_SRB), flushes + 2) << "a flush and a shut-down request";
        EXPECT_EQ(LogLines("zd_msg_shutdown: flushing cache OSIC"), 1u) << LogText();
        EXPECT_EQ(LogLines("zd_msg_shutdown: shutting down OSIC"), 1u);
        EXPECT_EQ(LogLines("zd_msg_srb_complete: shutdown complete"), 2u);
        EXPECT_EQ(driver::Flags() & 0xE, 0u) << "not linked, no tick, not ready";
        for (int p = 0; p < 8; p++) EXPECT_EQ(PortRegister(m.controller(0), p, 0xbc), 0u);

        // The device is still found, so the answer is a command result and not the -1 of a failed
        // lookup. The host byte is bits 16 to 23 of the result, and 0x00010000 puts 1 there.
        ASSERT_EQ(sim::CallInKernel([&] { result = driver::SendCommand(0, 0, 16, 0, tur, 6, nullptr, 0); }),
                  sim::RunResult::kDone);
        EXPECT_EQ(result, 0x00010000) << "DID_NO_CONNECT";
        EXPECT_EQ(MessagesSent(ZD_MSG_START_SRB), flushes + 2) << "nothing more reaches the core";

        // Unloading afterwards finds the adapter already gone and leaves nothing behind.
        ASSERT_EQ(sim::UnloadModule("zdraid"), 0);
        // Unload shuts the adapter down a second time, and this line shows that it met the null
        // pointer left by the first.
        EXPECT_EQ(LogLines("zd_shutdown_adapter: NULL adapter"), 1u);
        EXPECT_TRUE(sim::Leaks().Zero()) << sim::Leaks().Describe();
    });
}

// The core starts after the last controller: a controller that fails its bring-up, or a fifth
// one, leaves the core unstarted and no SCSI host; unload still leaves nothing behind.
TEST_F(LoadTest, AFailedOrFifthControllerStartsNeitherCoreNorHost) {
    const struct {
        const char* what;
        int controllers;
        int unassigned_slot;  // 0: none
        const char* line;
    } cases[] = {
        {"second controller without address space", 2, 2,
         "zdraid: Zendrel ZD7000 with pci IDs 1166/241/182f/5 has no pci address space assigned"},
        {"fifth controller", 5, 0, "zd_init_adapter: Execceded maximum adapter count of 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectCleanBoot(ZdBoot([&] {
            ZdMachine m(dir_.path());
            // Counts from 1 because i is also the PCI slot that the next controller takes.
            for (int i = 1; i <= c.controllers; i++) {
                // Has to come before AddController, so that the controller is already without
                // addresses when it appears.
                if (i == c.unassigned_slot) sim::PciLeaveBarsUnassigned(i);
                m.AddController();
            }
            InstallMessageSpy();
            // The load itself succeeds although a controller failed; the failure shows in the log
            // and in the missing host.
            ASSERT_EQ(sim::LoadModule("zdraid"), 0) << LogText();
            EXPECT_TRUE(LogHas(3, c.line)) << LogText();
            // One line for each controller that came up: the first of two when the second has no
            // addresses, and four of five when the count is exceeded.
            EXPECT_EQ(LogLines("zdraid card "), c.unassigned_slot != 0 ? 1u : 4u);
            EXPECT_EQ(MessagesSent(ZD_MSG_TEST), 0u) << "the core was never started";
            EXPECT_FALSE(driver::Host(0).present);
            // The same three bits the shut-down test reads; here they were never set, because the
            // core did not start.
            EXPECT_EQ(driver::Flags() & 0xE, 0u);
            EXPECT_TRUE(sim::blockdev::ScsiDevices().empty());
            ASSERT_EQ(sim::UnloadModule("zdraid"), 0);
            for (int p = 0; p < 8; p++) EXPECT_EQ(PortRegister(m.controller(0), p, 0xbc), 0u) << "port " << p;
            const sim::LeakCounters leaks = sim::Leaks();
            EXPECT_TRUE(leaks.Zero()) << leaks.Describe() << sim::DescribeLiveAllocations();
        }));
    }
}

// Calls the scan directly from three starting points, without loading the module with parameters
// or starting the core, to pin down where it may look.
TEST_F(LoadTest, TheMailboxScanStaysInsideTheModuleImage) {
    Boot([](ZdMachine&) {
        // The scan answers 1 or 0, so -1 would show that a call did not take place.
        int fromMarker = -1, nearEnd = -1, outside = -1;
        ASSERT_EQ(sim::CallInKernel([&] {
                      const char* end = static_cast<const char*>(driver::ImageEnd());
                      // Starts 64 bytes before the end of the image with a limit of 0x96000 words,
                      // which is 614400 words or 2457600 bytes. The scan therefore has to stop at
                      // the image's end and not at its word limit.
                      nearEnd = driver::ScanForMailbox(end - 64, 0x96000);
                      // A start already past the end must be turned down before anything is read.
                      outside = driver::ScanForMailbox(end + 4096, 0x96000);
                      fromMarker = driver::ScanForMailbox(driver::ScanMarker(), 0x96000);
                  }),
                  sim::RunResult::kDone);
        EXPECT_EQ(fromMarker, 1);
        EXPECT_EQ(nearEnd, 0) << "2.4 MB past the image would not be mapped";
        EXPECT_EQ(outside, 0);
        EXPECT_EQ(LogLines("found init struct"), 0u) << "found lines print at level 8";
    });
}

// Capacities sit on both sides of each change of geometry. 0x1FFFFF / (64 * 32) gives 1023
// cylinders, and one sector more moves to 128 heads and 512 cylinders; 0x3FFFFF gives 1023 again,
// and 0x400000 moves to 255 heads, 63 sectors and 261 cylinders. The fifth capacity needs 64-bit
// division, and the quotient of the last exceeds 32 bits, so its low 32 bits are expected.
TEST(ZdraidGeometry, HeadsAndSectorsFollowTheCapacity) {
    const struct {
        uint64_t capacity;
        int heads, sectors, cylinders;
    } cases[] = {
        {0x1FFFFF, 64, 32, 0x1FFFFF / (64 * 32)},
        {0x200000, 128, 32, 0x200000 / (128 * 32)},
        {0x3FFFFF, 128, 32, 0x3FFFFF / (128 * 32)},
        {0x400000, 255, 63, 0x400000 / (255 * 63)},
        {0x100000000ull, 255, 63, static_cast<int>(0x100000000ull / (255 * 63))},
        {0x10000000000000ull, 255, 63, static_cast<int>(static_cast<uint32_t>(0x10000000000000ull / (255 * 63)))},
    };
    ExpectCleanBoot(ZdBoot([&] {
        for (const auto& c : cases) {
            // Cleared for each case, so values left by the previous capacity cannot satisfy the
            // checks.
            int geom[3] = {0, 0, 0};
            ASSERT_EQ(sim::CallInKernel([&] { driver::Geometry(c.capacity, geom); }), sim::RunResult::kDone);
            EXPECT_EQ(geom[0], c.heads) << c.capacity;
            EXPECT_EQ(geom[1], c.sectors) << c.capacity;
            EXPECT_EQ(geom[2], c.cylinders) << c.capacity;
        }
    }));
}

// Level 6 is the highest that prints here, so levels 7 and 11 are dropped while 6 and 4 come
// through.
TEST(ZdraidPrint, LevelsAndLineStarts) {
    ExpectCleanBoot(ZdBoot([&] {
        ASSERT_EQ(sim::CallInKernel([] {
                      driver::Print(6, "first ");
                      driver::Print(7, "hidden\n");  // not printed: the line goes on
                      driver::Print(6, "second\n");
                      driver::Print(4, "third\n");
                      driver::Print(11, "debug\n");
                  }),
                  sim::RunResult::kDone);
        // The two level 6 calls form one log line, because the first has no newline and the
        // dropped one between them does not end the line.
        EXPECT_TRUE(LogHas(6, "first second")) << LogText();
        EXPECT_TRUE(LogHas(4, "third"));
        EXPECT_EQ(LogLines("hidden"), 0u);
        EXPECT_EQ(LogLines("debug"), 0u);
        // Level 0 stops the system with the text.
        EXPECT_EQ(sim::CallInKernel([] { driver::Print(0, "fatal text\n"); }), sim::RunResult::kPanicked);
        EXPECT_NE(sim::PanicMessage().find("fatal text"), std::string::npos) << sim::PanicMessage();
    }));
}

}  // namespace
}  // namespace zd::test
