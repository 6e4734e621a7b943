// SMART on the periodic schedule: the status poll walks the ports one at a time, a drive
// past a threshold is reported with 1061 (at start-up twice, at run time at every poll
// from the first report on), and SMART tests started from the management side are followed
// to message 1065 or 1066.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "periodic_rig.h"
#include "qm_config.h"
#include "qm_hw_common.h"
#include "qm_init.h"
#include "qm_kv_chip.h"
#include "qm_kv_periodic.h"

namespace hwp {
namespace {

using sim::hw::ControllerConfig;
using sim::hw::DriveConfig;
using zd::test::RunBoot;

void ExpectClean(const zd::test::BootResult& r) { EXPECT_TRUE(r.Clean()) << r.exit_code << " " << r.signal; }

constexpr uint32_t kTestStarted = 1064;

ControllerConfig FourPorts() {
    ControllerConfig cfg;
    cfg.ports = 4;
    return cfg;
}


QM_HW_CommonCtrlInfo& Controller0() { return *QM_AllControllerInfo[0]; }

// The management side's switch of a port's SMART status polling.
void EnablePolling(QM_KV_AdapterHandle* h, uint32_t port) {
    QM_HW_CommonCtrlInfo& k = Controller0();
    ASSERT_EQ(k.RegInfo.SetFeatures(k.AdapterArea, &h->Ports[port], QM_MANAGE_ENABLE_SMART_POLLING, 0, 0, 0, 0), 1u);
}

// EXECUTE OFFLINE IMMEDIATE of test type `type` as the management side sends it.
uint32_t StartTest(QM_KV_AdapterHandle* h, uint32_t port, uint32_t type) {
    QM_HW_CommonCtrlInfo& k = Controller0();
    return k.RegInfo.NonDMACommand(k.AdapterArea, &h->Ports[port], QM_ATA_CMD_SMART, QM_ATA_SMART_OFFLINE_IMMEDIATE,
                                   0, type, QM_ATA_SMART_KEY_MID, QM_ATA_SMART_KEY_HIGH);
}

bool Near(BenchNanos ms, BenchNanos expected, BenchNanos slack = 2000) {
    return ms + slack >= expected && ms <= expected + slack;
}

TEST(SmartStartup, DriveFailingAtBringUpIsReportedTwice) {
    ScratchDir dir;
    ExpectClean(RunBoot([&](CoreBench& bench) {
        PeriodicRig rig(bench, dir.path());
        sim::hw::Controller& c = rig.AddController(FourPorts());
        rig.Plug(c, 0);
        rig.Plug(c, 1)->SetSmartThresholdExceeded(true);
        rig.Start();
        const BenchNanos start = bench.Now();
        EXPECT_EQ(Controller0().Ports[1].DeviceState, QM_DEV_STATE_SMARTERR);
        EXPECT_EQ(Controller0().Ports[0].DeviceState, QM_DEV_STATE_ONLINE);
        rig.RunFor(150 * kSec);
        ASSERT_EQ(rig.Count(QM_MSG_SMART_THRESHOLD), 2u);
        const PostedMessage& first = *rig.Find(QM_MSG_SMART_THRESHOLD, 0);
        const PostedMessage& second = *rig.Find(QM_MSG_SMART_THRESHOLD, 1);
        EXPECT_EQ(first.p1, 0u);
        EXPECT_EQ(first.p2, 1u);
        EXPECT_EQ(second.p2, 1u);
        EXPECT_LT(first.at - start, 2 * kSec) << "at the first periodic second";
        EXPECT_TRUE(Near((second.at - first.at) / kMs, 60000, 200));
        EXPECT_EQ(QM_KV_SmartCheckFail, 0u);
    }));
}

// With one controller of four ports, polling on for ports 0 and 2 and a poll interval of
// 60 s: the first poll at 300 s takes port 0; port 1 does not qualify, so 30 s later port 2;
// port 3 does not qualify either, and the cursor comes back to port 0.
TEST(SmartPoll, OnePortAtATimeOnTheSchedule) {
    ScratchDir dir;
    ExpectClean(RunBoot([&](CoreBench& bench) {
        PeriodicRig rig(bench, dir.path());
        sim::hw::Controller& c = rig.AddController(FourPorts());
        rig.Plug(c, 0);
        rig.Plug(c, 1);
        sim::hw::Drive* failing = rig.Plug(c, 2);
        rig.Plug(c, 3);
        rig.Start();
        QM_SmartPollInterval = 60;  // the host's tunable
        const BenchNanos start = bench.Now();
        const size_t setupLogReads = SmartCommands(c, 0, QM_ATA_SMART_READ_LOG).size();
        QM_KV_AdapterHandle* h = rig.Adapter(0);
        EnablePolling(h, 0);
        EnablePolling(h, 2);
        rig.RunFor(100 * kSec);
        failing->SetSmartThresholdExceeded(true);
        rig.RunFor(490 * kSec);

        const auto p0 = IssueTimes(SmartCommands(c, 0, QM_ATA_SMART_RETURN_STATUS), start);
        const auto p2 = IssueTimes(SmartCommands(c, 2, QM_ATA_SMART_RETURN_STATUS), start);
        ASSERT_EQ(p0.size(), 2u);
        ASSERT_EQ(p2.size(), 2u);
        EXPECT_TRUE(Near(p0[0], 300000)) << p0[0];
        EXPECT_TRUE(Near(p2[0], 390000)) << p2[0];
        EXPECT_TRUE(Near(p0[1], 480000)) << p0[1];
        EXPECT_TRUE(Near(p2[1], 570000)) << p2[1];
        EXPECT_TRUE(SmartCommands(c, 1, QM_ATA_SMART_RETURN_STATUS).empty());
        EXPECT_TRUE(SmartCommands(c, 3, QM_ATA_SMART_RETURN_STATUS).empty());
        // Each poll reads the SMART log directory again.
        EXPECT_EQ(SmartCommands(c, 0, QM_ATA_SMART_READ_LOG).size(), setupLogReads + p0.size());

        // The failing drive is reported at its poll and, from then on, at every poll.
        ASSERT_EQ(rig.Count(QM_MSG_SMART_THRESHOLD), 2u);
        for (size_t i = 0; i < 2; i++) {
            const PostedMessage& m = *rig.Find(QM_MSG_SMART_THRESHOLD, i);
            EXPECT_EQ(m.p1, 0u);
            EXPECT_EQ(m.p2, 2u);
            EXPECT_TRUE(Near((m.at - start) / kMs, p2[i]));
        }
        EXPECT_NE(QM_AllDriveInfo[rig.DriveHandle(0, 2) - 1].SmartReportCount, 0u);
        EXPECT_EQ(QM_AllDriveInfo[rig.DriveHandle(0, 0) - 1].SmartReportCount, 0u);
    }));
}

TEST(SmartPoll, NothingIsPolledWhileSmartPollingIsOff) {
    ScratchDir dir;
    ExpectClean(RunBoot([&](CoreBench& bench) {
        PeriodicRig rig(bench, dir.path());
        sim::hw::Controller& c = rig.AddController(FourPorts());
        rig.Plug(c, 0);
        rig.Start();
        QM_SmartPollInterval = 60;  // the host's tunables
        QM_DoSmart = 0;
        EnablePolling(rig.Adapter(0), 0);
        rig.RunFor(400 * kSec);
        EXPECT_TRUE(SmartCommands(c, 0, QM_ATA_SMART_RETURN_STATUS).empty());
        EXPECT_EQ(QM_KV_SmartCheckPort, 0u) << "the cursor stays put";
    }));
}

// One call of the poll with the cursor on a port: whether the port is polled, and where
// the cursor goes.
TEST(SmartPoll, SinglePollDecisions) {
    ScratchDir dir;
    ExpectClean(RunBoot([&](CoreBench& bench) {
        PeriodicRig rig(bench, dir.path());
        sim::hw::Controller& c = rig.AddController(FourPorts());
        rig.Plug(c, 1);
        rig.Plug(c, 3);
        rig.Start();
        QM_KV_AdapterHandle* h = rig.Adapter(0);
        EnablePolling(h, 1);
        EnablePolling(h, 3);
        struct Case {
            const char* name;
            uint32_t controller, port;
            uint32_t depth;      // commands the driver counts in the port's ring
            uint32_t testFlag;   // a SMART test marked running
            uint32_t polled;
            bool sent;           // SMART RETURN STATUS sent
            uint32_t nextController, nextPort;
        };
        const Case cases[] = {
            {"idle port", 0, 1, 0, 0, 1, true, 0, 2},
            {"one command in flight", 0, 1, 1, 0, 1, true, 0, 2},
            {"two commands in flight", 0, 1, 2, 0, 0, false, 0, 2},
            {"test running", 0, 1, 0, QM_KV_SMART_TEST_SHORT, 1, false, 0, 2},
            {"no drive", 0, 2, 0, 0, 0, false, 0, 3},
            {"last port wraps", 0, 3, 0, 0, 1, true, 0, 0},
            {"another controller's turn", 1, 1, 0, 0, 0, false, 1, 1},
        };
        for (const Case& k : cases) {
            SCOPED_TRACE(k.name);
            QM_KV_SmartCheckCtlr = k.controller;
            QM_KV_SmartCheckPort = k.port;
            QM_KV_Port& p = h->Ports[k.port];
            const uint32_t savedActual = p.ActualQPI;
            p.ActualQPI = (p.StartedQPI + k.depth) % QM_KV_RING_SLOTS;
            h->PortRecords[k.port].SmartFlags |= k.testFlag;
            const size_t before = SmartCommands(c, int(k.port), QM_ATA_SMART_RETURN_STATUS).size();
            EXPECT_EQ(QM_KV_CheckSmartDevices(h), k.polled);
            p.ActualQPI = savedActual;
            h->PortRecords[k.port].SmartFlags &= ~k.testFlag;
            const size_t after = SmartCommands(c, int(k.port), QM_ATA_SMART_RETURN_STATUS).size();
            EXPECT_EQ(after - before, k.sent ? 1u : 0u);
            EXPECT_EQ(QM_KV_SmartCheckCtlr, k.nextController);
            EXPECT_EQ(QM_KV_SmartCheckPort, k.nextPort);
            EXPECT_EQ(h->PortState[k.port], k.port == 2 ? QM_DEVICE_DISABLE : QM_DEVICE_READY);
        }
        EXPECT_EQ(rig.Count(QM_MSG_SMART_THRESHOLD), 0u);
    }));
}

TEST(SmartPoll, DriveRefusingReturnStatusEndsPolling) {
    ScratchDir dir;
    ExpectClean(RunBoot([&](CoreBench& bench) {
        PeriodicRig rig(bench, dir.path());
        sim::hw::Controller& c = rig.AddController(FourPorts());
        rig.Plug(c, 0);
        rig.Start();
        QM_KV_AdapterHandle* h = rig.Adapter(0);
        EnablePolling(h, 0);
        // SMART switched off on the drive behind the driver's back: it aborts the command.
        QM_HW_CommonCtrlInfo& k = Controller0();
        k.RegInfo.NonDMACommand(k.AdapterArea, &h->Ports[0], QM_ATA_CMD_SMART, 0xD9, 0, 0, QM_ATA_SMART_KEY_MID,
                                QM_ATA_SMART_KEY_HIGH);
        QM_KV_SmartCheckCtlr = 0;
        QM_KV_SmartCheckPort = 0;
        const size_t logReads = SmartCommands(c, 0, QM_ATA_SMART_READ_LOG).size();
        EXPECT_EQ(QM_KV_CheckSmartDevices(h), 1u);
        EXPECT_EQ(h->PortRecords[0].SmartFlags, 0u);
        EXPECT_EQ(SmartCommands(c, 0, QM_ATA_SMART_READ_LOG).size(), logReads) << "no log read after the abort";
        // The failed command reset the port; the periodic stages bring it back.
        ASSERT_TRUE(rig.RunUntil([&] { return h->PortState[0] == QM_DEVICE_READY; }, 3 * kSec));
        QM_KV_SmartCheckPort = 0;
        EXPECT_EQ(QM_KV_CheckSmartDevices(h), 0u);
        EXPECT_EQ(SmartCommands(c, 0, QM_ATA_SMART_RETURN_STATUS).size(), 1u);
    }));
}

struct TestCase {
    const char* name;
    uint32_t type;       // EXECUTE OFFLINE IMMEDIATE subcommand
    uint32_t flag;       // SmartFlags bit of the running test
    uint32_t seconds;    // the test's length, which its first countdown equals
    uint32_t firstLook;  // the first countdown as the test sets it (to take the look at a known time)
    uint32_t powerLossAt;  // the drive loses power this many seconds into the test (0: never)
    uint32_t message, status;
    uint32_t earliest, latest;  // seconds after the start within which the result comes
};

// The first look at the SMART data comes when the countdown ends; a test still running
// then gets a new countdown of its full length.
TEST(SmartSelfTest, TrackedToItsResult) {
    const TestCase cases[] = {
        {"offline collection", 0, QM_KV_SMART_TEST_OFFLINE, 20, 22, 0, QM_MSG_SELF_TEST_PASSED, 0, 21, 23},
        {"offline collection still running at the first look", 0, QM_KV_SMART_TEST_OFFLINE, 20, 5, 0,
         QM_MSG_SELF_TEST_PASSED, 0, 24, 26},
        {"short self-test", 1, QM_KV_SMART_TEST_SHORT, 60, 62, 0, QM_MSG_SELF_TEST_PASSED, 0, 61, 63},
        {"short self-test still running at the first look", 1, QM_KV_SMART_TEST_SHORT, 60, 5, 0,
         QM_MSG_SELF_TEST_PASSED, 0, 64, 66},
        {"conveyance self-test", 3, QM_KV_SMART_TEST_CONVEYANCE, 120, 122, 0, QM_MSG_SELF_TEST_PASSED, 0, 121, 123},
        {"self-test interrupted by a power loss", 1, QM_KV_SMART_TEST_SHORT, 60, 15, 10, QM_MSG_SELF_TEST_FAILED,
         0x20, 14, 16},
    };
    for (const TestCase& t : cases) {
        SCOPED_TRACE(t.name);
        ScratchDir dir;
        ExpectClean(RunBoot([&](CoreBench& bench) {
            PeriodicRig rig(bench, dir.path());
            sim::hw::Controller& c = rig.AddController(FourPorts());
            DriveConfig d;
            d.short_test_minutes = 1;
            d.conveyance_test_minutes = 2;
            d.offline_seconds = 20;
            sim::hw::Drive* drive = rig.Plug(c, 2, d);
            rig.Start();
            QM_KV_AdapterHandle* h = rig.Adapter(0);
            ASSERT_EQ(StartTest(h, 2, t.type), 1u);
            const BenchNanos started = bench.Now();
            ASSERT_EQ(rig.Count(kTestStarted), 1u);
            EXPECT_EQ(h->PortRecords[2].SmartFlags & 0xF000, t.flag);
            EXPECT_EQ(h->PortRecords[2].SelfTestCountdown, t.seconds);
            h->PortRecords[2].SelfTestCountdown = t.firstLook;
            if (t.powerLossAt) {
                rig.RunFor(t.powerLossAt * kSec);
                drive->PowerLoss();
            }
            const auto finished = [&] {
                return rig.Count(QM_MSG_SELF_TEST_PASSED) + rig.Count(QM_MSG_SELF_TEST_FAILED) != 0;
            };
            ASSERT_TRUE(rig.RunUntil(finished, 300 * kSec));
            const PostedMessage& m = rig.Posted().back();
            EXPECT_EQ(m.id, t.message);
            EXPECT_EQ(m.p1, 0u);
            EXPECT_EQ(m.p2, 2u);
            EXPECT_EQ(m.p3, t.status);
            EXPECT_GE(m.at - started, t.earliest * kSec);
            EXPECT_LE(m.at - started, t.latest * kSec);
            EXPECT_EQ(h->PortRecords[2].SmartFlags & 0xF000, 0u);
            rig.RunFor(150 * kSec);
            EXPECT_EQ(rig.Count(QM_MSG_SELF_TEST_PASSED) + rig.Count(QM_MSG_SELF_TEST_FAILED), 1u);
        }));
    }
}

// A drive pulled during its test is not asked while it is gone; back in its port, it tells
// that the test was interrupted.
TEST(SmartSelfTest, PulledDriveIsAskedOnceItIsBack) {
    ScratchDir dir;
    ExpectClean(RunBoot([&](CoreBench& bench) {
        PeriodicRig rig(bench, dir.path());
        sim::hw::Controller& c = rig.AddController(FourPorts());
        DriveConfig d;
        d.short_test_minutes = 1;
        rig.Plug(c, 1, d);
        rig.Start();
        QM_KV_AdapterHandle* h = rig.Adapter(0);
        ASSERT_EQ(StartTest(h, 1, 1), 1u);
        h->PortRecords[1].SelfTestCountdown = 15;
        rig.RunFor(10 * kSec);
        std::unique_ptr<sim::hw::Drive> drive = c.Unplug(1);
        // Asking an empty port would take it through a pause and a reconnect.
        ASSERT_TRUE(rig.RunUntil([&] { return h->PortState[1] == QM_DEVICE_DISABLE; }, kSec));
        EXPECT_FALSE(rig.RunUntil([&] { return h->PortState[1] != QM_DEVICE_DISABLE; }, 15 * kSec, kMs));
        EXPECT_EQ(h->PortRecords[1].SelfTestCountdown, 0u);
        EXPECT_EQ(rig.Count(QM_MSG_SELF_TEST_FAILED), 0u);
        c.ClearCommandLog(1);
        c.Plug(1, std::move(drive), kSec);
        ASSERT_TRUE(rig.RunUntil([&] { return rig.Count(QM_MSG_SELF_TEST_FAILED) != 0; }, 30 * kSec));
        EXPECT_EQ(h->PortState[1], QM_DEVICE_READY);
        const PostedMessage& m = *rig.Find(QM_MSG_SELF_TEST_FAILED);
        EXPECT_EQ(m.p2, 1u);
        EXPECT_EQ(m.p3, 0x20u);
        EXPECT_EQ(rig.MessageIds(), (std::vector<uint32_t>{kTestStarted, QM_MSG_PORT_DISCONNECTED,
                                                           QM_MSG_PORT_CONNECTED, QM_MSG_SELF_TEST_FAILED}));
        EXPECT_EQ(SmartCommands(c, 1, QM_ATA_SMART_READ_DATA).size(), 1u);
    }));
}

}  // namespace
}  // namespace hwp
