// Time-outs and error recovery: the handlers in order and context, retries, offlining, late
// completions, and dispatch held back while the host recovers.
#include <algorithm>
#include <cstring>

#include "scsi_fixture.h"

#include <linux/blkdev.h>
#include <scsi/scsi.h>
#include <scsi/scsi_cmnd.h>

namespace simtest {
namespace {

// These tests make the ramscsi driver swallow commands and then follow each one through its
// time-out, the recovery handlers, and either a retry or a final failure. A test loads both
// modules, sets the knobs in ramscsi::state(), does I/O through a disk node or SG_IO, and reads
// back what the driver logged. The knobs go in after LoadBoth, because loading calls
// ramscsi::Reset. Where a test has to act while a command hangs, the I/O runs in a posted user
// call and RunUntil advances the simulation to the wanted moment.
constexpr sim::Nanos kJiffy = sim::kSecond / HZ;

class ScsiEh : public ScsiTest {
protected:
    // Targets 0 and 1 become sda and sdb, and target 16 becomes tud0 once tupper is loaded. A
    // failed ASSERT in here returns from this helper only, so the calling test still goes on.
    void LoadBoth(bool handlers = true) {
        ramscsi::Config c;
        c.targets[0] = DiskTarget();
        c.targets[1] = DiskTarget();
        c.targets[16] = ProcessorTarget();
        c.eh_handlers = handlers;
        Load(c);
        ASSERT_EQ(sim::LoadModule("tupper"), 0);
    }
    // Unloads in the reverse order of loading. A command that no handler got the driver to let go
    // of must be released by the test first, or the check on held fails.
    void UnloadBoth() {
        ASSERT_EQ(sim::UnloadModule("tupper"), 0);
        Unload();
        EXPECT_TRUE(ramscsi::state().held.empty());
        ExpectNoLeaks();
    }
    // Lists the handlers in the order they were called: 0 is abort, 1 device reset, 2 bus reset
    // and 3 host reset.
    static std::vector<int> Steps() {
        std::vector<int> v;
        for (auto& c : ramscsi::state().eh_calls) v.push_back(c.step);
        return v;
    }
    // Counts tries the driver accepted, on all targets together, so a retry appears as a further
    // entry. The pointers lead into the live log and must not be used after it is cleared or the
    // driver reset.
    static std::vector<const ramscsi::Record*> Sent(int opcode) {
        std::vector<const ramscsi::Record*> v;
        for (auto& r : ramscsi::state().log)
            if (r.cdb[0] == opcode && !r.busy_answer) v.push_back(&r);
        return v;
    }
};

TEST_F(ScsiEh, NeverCompletingCommandIsAbortedAtItsTimeOutAndTheRetrySucceeds) {
    LoadBoth();
    int fd = sim::blockdev::Open("sda", O_RDWR);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> out = Pattern(4096, 4);
    ASSERT_EQ(sim::blockdev::Write(fd, out.data(), out.size(), 0), 4096);
    // Only one READ_10 is swallowed, so the retry of the same read can complete. The write above
    // is already done and is not affected.
    ramscsi::state().hang_left = 1;
    ramscsi::state().hang_opcode = READ_10;
    std::vector<uint8_t> in(4096);
    EXPECT_EQ(sim::blockdev::Read(fd, in.data(), in.size(), 0), 4096);
    EXPECT_TRUE(in == out);
    auto reads = Sent(READ_10);
    ASSERT_EQ(reads.size(), 2u);
    // The retry sends the same scsi_cmnd again rather than a new one.
    EXPECT_EQ(reads[0]->cmd, reads[1]->cmd);
    EXPECT_EQ(reads[0]->timeout, 30 * HZ);
    EXPECT_EQ(reads[0]->allowed, 5);
    ASSERT_EQ(Steps(), std::vector<int>{0});
    const ramscsi::EhCall& abort = ramscsi::state().eh_calls[0];
    // The timer fires at the start of the jiffy 30 s after the one the command left in.
    EXPECT_GT(abort.time, reads[0]->time + 30 * sim::kSecond - kJiffy);
    // A command that left 0.4 of a jiffy into its jiffy is aborted 30 s less 0.4 jiffy later, and
    // one that left right on the tick gets the full 30 s. Hence the lower bound is strict and the
    // upper one is not.
    EXPECT_LE(abort.time, reads[0]->time + 30 * sim::kSecond);
    EXPECT_TRUE(abort.process_context);
    EXPECT_FALSE(abort.lock_held);
    EXPECT_FALSE(abort.irqs_off);
    EXPECT_EQ(abort.cmd, reads[0]->cmd);
    EXPECT_GE(reads[1]->time, abort.time + sim::kMilli);  // after the handler (which slept 1 ms)
    EXPECT_TRUE(sim::LogContains("scsi0 (0:0:0): command 0x28 timed out"));
    EXPECT_TRUE(sim::blockdev::ScsiDevices()[0].online);
    EXPECT_EQ(sim::blockdev::Close(fd), 0);
    UnloadBoth();
}

TEST_F(ScsiEh, RecoveryEscalatesToTheFirstStepThatLetsGo) {
    struct Case {
        // Indexed by handler step. In the second case abort and device reset fail and bus reset
        // succeeds, so steps 0, 1 and 2 run and host reset is never called.
        std::array<int, 4> results;
        std::vector<int> steps;
    } cases[] = {
        {{FAILED, SUCCESS, SUCCESS, SUCCESS}, {0, 1}},
        {{FAILED, FAILED, SUCCESS, SUCCESS}, {0, 1, 2}},
        {{FAILED, FAILED, FAILED, SUCCESS}, {0, 1, 2, 3}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.steps.size());
        LoadBoth();
        ramscsi::state().eh_result = k.results;
        ramscsi::state().hang_left = 1;
        int fd = sim::blockdev::Open("tud0", O_RDWR);
        ASSERT_GE(fd, 0);
        SgRequest req;
        req.cdb = {TEST_UNIT_READY, 0, 0, 0, 0, 0};
        req.timeout_ms = 1000;
        SgAnswer a = SendSg(fd, req);
        ASSERT_EQ(a.ret, 0);
        EXPECT_EQ(a.hdr.host_status, 0);
        EXPECT_EQ(a.hdr.status, 0);
        EXPECT_EQ(Steps(), k.steps);
        for (auto& c : ramscsi::state().eh_calls) {
            EXPECT_TRUE(c.process_context);
            EXPECT_FALSE(c.lock_held);
        }
        // The upper driver sees one result, that of the successful retry; the timed-out try is not
        // reported to it.
        EXPECT_EQ(tupper::state().results, std::vector<int>{0});
        EXPECT_EQ(sim::blockdev::Close(fd), 0);
        UnloadBoth();
        // SetUp resets tupper once per test, so each round does it again to keep its results out
        // of the next round's comparison.
        tupper::Reset();
    }
}

TEST_F(ScsiEh, WhenNothingLetsGoTheDeviceGoesOfflineAndItsCommandEndsOnceWithNoConnect) {
    for (bool handlers : {true, false}) {
        SCOPED_TRACE(handlers);
        // The log checks below must match messages of this round, not of the one before.
        sim::ClearLog();
        LoadBoth(handlers);
        ramscsi::state().eh_result = {FAILED, FAILED, FAILED, FAILED};
        // The long sleep keeps the abort handler running while the test completes the command
        // underneath it.
        ramscsi::state().eh_sleep_ms = 500;
        ramscsi::state().hang_left = 1;
        int fd = sim::blockdev::Open("tud0", O_RDWR);
        ASSERT_GE(fd, 0);
        SgAnswer a{};
        bool done = false;
        // Sent from a user call so that the test body stays free to act while the ioctl waits. The
        // lambda writes to a and done by reference, so the round must not end before done is set.
        sim::PostUserCall("sg", [&] {
            SgRequest req;
            req.cdb = {TEST_UNIT_READY, 0, 0, 0, 0, 0};
            req.timeout_ms = 2000;
            a = SendSg(fd, req);
            done = true;
        });
        if (handlers) {
            // The driver completes the command while the abort handler runs: too late.
            ASSERT_EQ(sim::RunUntil([] { return !ramscsi::state().eh_calls.empty(); }), sim::RunResult::kDone);
            ramscsi::ReleaseHeld();
            EXPECT_TRUE(tupper::state().results.empty());
        }
        ASSERT_EQ(sim::RunUntil([&] { return done; }), sim::RunResult::kDone);
        // Without handlers there is nothing to try, and recovery goes straight to taking the
        // device offline.
        EXPECT_EQ(Steps(), handlers ? (std::vector<int>{0, 1, 2, 3}) : std::vector<int>{});
        ASSERT_EQ(a.ret, 0);
        EXPECT_EQ(a.hdr.host_status, DID_NO_CONNECT);
        // The host status sits in bits 16 to 23 of the result; DID_NO_CONNECT is 1, which gives
        // 0x10000.
        EXPECT_EQ(tupper::state().results, std::vector<int>{DID_NO_CONNECT << 16});
        EXPECT_TRUE(sim::LogContains("scsi: Device offlined - not ready after error recovery: host " +
                                     std::to_string(ramscsi::state().host_no) + " channel 0 id 16 lun 0"));
        // Devices are listed in scan order, so back() is the processor at id 16 and front() the
        // disk at id 0.
        auto devs = sim::blockdev::ScsiDevices();
        EXPECT_FALSE(devs.back().online);
        EXPECT_TRUE(devs.front().online);  // the disks on the same host are not touched
        // Only this round still has the command held; the other released it during the abort.
        if (!handlers) {
            // A completion after recovery ended (the command is gone) changes nothing either.
            ramscsi::ReleaseHeldBlind();
            EXPECT_TRUE(sim::LogContains("is not with the driver; ignored"));
        }
        // Neither late completion may add a second result for the same command.
        EXPECT_EQ(tupper::state().results.size(), 1u);
        // The driver refuses further commands and opens of the offline device; the open node
        // still closes.
        SgRequest req;
        req.cdb = {TEST_UNIT_READY, 0, 0, 0, 0, 0};
        // An unchanged log size shows that the request was refused before it reached the driver.
        size_t sent = ramscsi::state().log.size();
        EXPECT_EQ(SendSg(fd, req).ret, -ENODEV);
        EXPECT_EQ(ramscsi::state().log.size(), sent);
        EXPECT_EQ(sim::blockdev::Open("tud0", O_RDWR), -ENXIO);
        EXPECT_EQ(sim::blockdev::Close(fd), 0);
        // The disks still work.
        int sda = sim::blockdev::Open("sda", O_RDWR);
        std::vector<uint8_t> b(512);
        EXPECT_EQ(sim::blockdev::Read(sda, b.data(), 512, 0), 512);
        sim::blockdev::Close(sda);
        UnloadBoth();
        tupper::Reset();
    }
}

TEST_F(ScsiEh, AnOfflineDiskFailsItsIoWithoutSendingIt) {
    LoadBoth();
    ramscsi::state().eh_result = {FAILED, FAILED, FAILED, FAILED};
    ramscsi::state().hang_left = 1;
    int fd = sim::blockdev::Open("sda", O_RDWR);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> b(4096);
    EXPECT_EQ(sim::blockdev::Read(fd, b.data(), b.size(), 0), -EIO);
    EXPECT_FALSE(sim::blockdev::ScsiDevices()[0].online);
    // Taken after recovery has ended, so any record added from here on would be I/O sent to the
    // offline disk.
    size_t sent = ramscsi::state().log.size();
    EXPECT_EQ(sim::blockdev::Read(fd, b.data(), b.size(), 0), -EIO);
    EXPECT_EQ(sim::blockdev::Write(fd, b.data(), b.size(), 0), -EIO);
    EXPECT_EQ(ramscsi::state().log.size(), sent);
    EXPECT_TRUE(sim::LogContains("rejecting I/O to offline device"));
    EXPECT_EQ(sim::blockdev::Open("sda", O_RDWR), -ENXIO);
    EXPECT_EQ(sim::blockdev::Close(fd), 0);
    // All four handlers failed, so the driver still holds the hung read, and UnloadBoth expects it
    // to hold nothing.
    ramscsi::ReleaseHeldBlind();
    UnloadBoth();
}

TEST_F(ScsiEh, RetriesRunOutWithDidTimeOut) {
    LoadBoth();
    // Far more than the ten tries made below, five for each of the two commands, so each try
    // hangs.
    ramscsi::state().hang_left = 100;  // the driver never answers; aborts succeed
    int fd = sim::blockdev::Open("tud0", O_RDWR);
    ASSERT_GE(fd, 0);
    SgRequest req;
    req.cdb = {TEST_UNIT_READY, 0, 0, 0, 0, 0};
    req.timeout_ms = 1000;
    size_t before = Sent(TEST_UNIT_READY).size();
    SgAnswer a = SendSg(fd, req);
    ASSERT_EQ(a.ret, 0);
    // Each abort succeeds, so the device stays online and the command ends with its time-out
    // status instead of DID_NO_CONNECT.
    EXPECT_EQ(a.hdr.host_status, DID_TIME_OUT);
    EXPECT_EQ(Sent(TEST_UNIT_READY).size() - before, 5u);  // five tries
    // Parentheses matter here: this is five zeros, one abort per try, while braces would make the
    // two elements 5 and 0.
    EXPECT_EQ(Steps(), std::vector<int>(5, 0));
    EXPECT_EQ(sim::blockdev::Close(fd), 0);
    // The same through the disk driver: the read fails.
    fd = sim::blockdev::Open("sdb", O_RDWR);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> b(512);
    EXPECT_EQ(sim::blockdev::Read(fd, b.data(), 512, 0), -EIO);
    EXPECT_EQ(Sent(READ_10).size(), 5u);
    EXPECT_TRUE(sim::LogContains("end_request: I/O error, dev sdb, sector 0"));
    EXPECT_EQ(sim::blockdev::Close(fd), 0);
    // Hangs are left over at this point, and a command sent during unloading would be swallowed
    // too.
    ramscsi::state().hang_left = 0;
    UnloadBoth();
}

TEST_F(ScsiEh, TheHostDispatchesNothingWhileItRecovers) {
    LoadBoth();
    ramscsi::state().hang_left = 1;
    // Limits the hang to the reader's command, so the writer's write is held back by the recovery
    // alone.
    ramscsi::state().hang_opcode = READ_10;
    ramscsi::state().eh_sleep_ms = 2000;
    int done = 0;
    sim::PostUserCall("reader", [&] {
        int fd = sim::blockdev::Open("sda", O_RDONLY);
        std::vector<uint8_t> b(512);
        EXPECT_EQ(sim::blockdev::Read(fd, b.data(), 512, 0), 512);
        sim::blockdev::Close(fd);
        ++done;
    });
    ASSERT_EQ(sim::RunUntil([] { return !ramscsi::state().eh_calls.empty(); }), sim::RunResult::kDone);
    // The abort handler has just begun and sleeps 2 s, so nothing may reach the driver before this
    // time plus 2 s.
    sim::Nanos recovery = sim::Now();
    // A write to the other disk of the host waits for the recovery; so does an open.
    sim::PostUserCall("writer", [&] {
        int fd = sim::blockdev::Open("sdb", O_RDWR);
        EXPECT_GE(sim::Now(), recovery + 2 * sim::kSecond);
        std::vector<uint8_t> b(512, 9);
        EXPECT_EQ(sim::blockdev::Write(fd, b.data(), 512, 0), 512);
        sim::blockdev::Close(fd);
        ++done;
    });
    ASSERT_EQ(sim::RunUntil([&] { return done == 2; }), sim::RunResult::kDone);
    auto writes = Sent(WRITE_10);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_GE(writes[0]->time, recovery + 2 * sim::kSecond);
    UnloadBoth();
}

TEST_F(ScsiEh, TestHookCallsEachHandlerAsTheErrorHandlerWould) {
    LoadBoth();
    ramscsi::state().hang_left = 1;
    ramscsi::state().hang_opcode = READ_10;
    // With each handler failing, the driver keeps the command, and the same one can be passed to
    // all four in turn.
    ramscsi::state().eh_result = {FAILED, FAILED, FAILED, FAILED};
    bool done = false;
    sim::PostUserCall("reader", [&] {
        int fd = sim::blockdev::Open("sda", O_RDONLY);
        std::vector<uint8_t> b(512);
        EXPECT_EQ(sim::blockdev::Read(fd, b.data(), 512, 0), 512);
        sim::blockdev::Close(fd);
        done = true;
    });
    // Stops as soon as the driver holds the read, long before its time-out, so the midlayer has
    // not begun a recovery of its own.
    ASSERT_EQ(sim::RunUntil([] { return !ramscsi::state().held.empty(); }), sim::RunResult::kDone);
    scsi_cmnd* cmd = ramscsi::state().held[0];
    std::vector<scsi_cmnd*> in_driver = sim::scsi::CommandsInDriver(ramscsi::state().host_no);
    ASSERT_EQ(in_driver.size(), 1u);
    EXPECT_EQ(in_driver[0], cmd);
    using sim::scsi::EhStep;
    int step = 0;
    for (EhStep s : {EhStep::kAbort, EhStep::kDeviceReset, EhStep::kBusReset, EhStep::kHostReset}) {
        EXPECT_EQ(sim::scsi::CallEhHandler(s, cmd), FAILED);
        ASSERT_EQ(ramscsi::state().eh_calls.size(), static_cast<size_t>(step + 1));
        const ramscsi::EhCall& c = ramscsi::state().eh_calls.back();
        EXPECT_EQ(c.step, step);
        EXPECT_EQ(c.cmd, cmd);
        EXPECT_TRUE(c.process_context);
        EXPECT_FALSE(c.lock_held);
        ++step;
    }
    // The entry stays SUCCESS, so an abort at the real time-out succeeds as well and the read gets
    // its retry, where four failures would take the disk offline.
    ramscsi::state().eh_result[0] = SUCCESS;
    EXPECT_EQ(sim::scsi::CallEhHandler(EhStep::kAbort, cmd), SUCCESS);
    // The driver let go, but the midlayer still waits for the time-out, then retries.
    ASSERT_EQ(sim::RunUntil([&] { return done; }), sim::RunResult::kDone);
    EXPECT_EQ(Sent(READ_10).size(), 2u);
    EXPECT_TRUE(sim::scsi::CommandsInDriver(ramscsi::state().host_no).empty());
    UnloadBoth();
}

}  // namespace
}  // namespace simtest
