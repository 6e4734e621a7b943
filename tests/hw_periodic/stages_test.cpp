// The periodic port stages on a running controller: a port whose PHY was powered down
// comes back through the device timer, an empty one is given up; a failed command takes
// its port through the reconnect and is retried; fault LEDs go out after two seconds.
#include <gtest/gtest.h>

#include <vector>

#include "periodic_rig.h"
#include "qm_globalstatuscodes.h"
#include "qm_hw_common.h"
#include "qm_kv_periodic.h"

namespace hwp {
namespace {

using sim::hw::ControllerConfig;
using zd::test::RunBoot;

void ExpectClean(const zd::test::BootResult& r) { EXPECT_TRUE(r.Clean()) << r.exit_code << " " << r.signal; }

ControllerConfig FourPorts() {
    ControllerConfig cfg;
    cfg.ports = 4;
    return cfg;
}

// The states a port passes through, sampled every millisecond (after the interrupts of
// that millisecond) until it reaches `last` after a change, or the limit.
std::vector<uint32_t> StatesUntil(PeriodicRig& rig, uint32_t port, uint32_t last, BenchNanos limit) {
    QM_KV_AdapterHandle* h = rig.Adapter(0);
    // The state at the call is the first entry, so a change made just before the call is seen
    // although the clock has not moved since.
    std::vector<uint32_t> seen{h->PortState[port]};
    // The predicate does the sampling as a side effect. At the limit the states seen so far are
    // returned, and the caller's comparison shows how far the port got.
    rig.RunUntil(
        [&] {
            if (h->PortState[port] != seen.back()) seen.push_back(h->PortState[port]);
            // A port that is already in `last` has to leave it first: the failed command below
            // starts and ends in QM_DEVICE_READY, and without the size test the run would stop at
            // once.
            return seen.size() > 1 && h->PortState[port] == last;
        },
        limit, kMs);
    return seen;
}

TEST(PortStages, PoweredDownPhyComesBackThroughTheDeviceTimer) {
    ScratchDir dir;
    ExpectClean(RunBoot([&](CoreBench& bench) {
        PeriodicRig rig(bench, dir.path());
        sim::hw::Controller& c = rig.AddController(FourPorts());
        rig.Plug(c, 1);
        rig.Start();
        QM_KV_AdapterHandle* h = rig.Adapter(0);
        // Taken before the power-down so that the bounds below cover the whole outage.
        const BenchNanos off = bench.Now();
        QM_KV_PowerDownPHY(h, 1);
        EXPECT_EQ(StatesUntil(rig, 1, QM_DEVICE_READY, 10 * kSec),
                  (std::vector<uint32_t>{QM_DEVICE_PHY_OFF, QM_DEVICE_PHY_ON, QM_DEVICE_SETUP_PENDING,
                                         QM_DEVICE_READY}));
        // 16 ticks off, 16 ticks on, then set-up on a ninth tick.
        EXPECT_GT(bench.Now() - off, 3200 * kMs);
        // Both bounds fit a tick of 100 ms: 16 + 16 ticks make the 3200 ms above, nine more make
        // 4100 ms, which leaves 200 ms to spare.
        EXPECT_LT(bench.Now() - off, 4300 * kMs);
        EXPECT_TRUE(rig.Posted().empty()) << "the same drive came back";
        IoRequest* r = rig.Request(1, QM_IOC_READ, 0, 8);
        ASSERT_TRUE(rig.RunUntilDone(r, kSec));
        EXPECT_EQ(r->status, static_cast<uint32_t>(QM_STS_SUCCESS));
    }));
}

TEST(PortStages, EmptyPortIsGivenUpWhenThePhyComesBackWithoutADevice) {
    ScratchDir dir;
    ExpectClean(RunBoot([&](CoreBench& bench) {
        PeriodicRig rig(bench, dir.path());
        sim::hw::Controller& c = rig.AddController(FourPorts());
        rig.Plug(c, 0);
        rig.Start();
        QM_KV_AdapterHandle* h = rig.Adapter(0);
        // Port 3 has no drive; the only one sits on port 0.
        QM_KV_PowerDownPHY(h, 3);
        EXPECT_EQ(StatesUntil(rig, 3, QM_DEVICE_DISABLE, 10 * kSec),
                  (std::vector<uint32_t>{QM_DEVICE_PHY_OFF, QM_DEVICE_PHY_ON, QM_DEVICE_DISABLE}));
        // Giving the port up also leaves no device timer running for it.
        EXPECT_EQ(h->DeviceTimer[3], 0u);
        EXPECT_TRUE(rig.Posted().empty());
    }));
}

TEST(PortStages, FailedCommandReconnectsThePortAndIsRetried) {
    ScratchDir dir;
    ExpectClean(RunBoot([&](CoreBench& bench) {
        PeriodicRig rig(bench, dir.path());
        sim::hw::Controller& c = rig.AddController(FourPorts());
        sim::hw::Drive* drive = rig.Plug(c, 2);
        rig.Start();
        // One sector inside the read of 4990 to 5005, not sticky, so the first issue fails and the
        // second goes through.
        drive->InjectMediaError(5000, 1, sim::hw::MediaFault::kRead, false);
        IoRequest* r = rig.Request(1, QM_IOC_READ, 4990, 16);
        EXPECT_EQ(StatesUntil(rig, 2, QM_DEVICE_READY, 5 * kSec),
                  (std::vector<uint32_t>{QM_DEVICE_READY, QM_DEVICE_RESET_PENDING, QM_DEVICE_SETUP_PENDING,
                                         QM_DEVICE_READY}));
        ASSERT_TRUE(rig.RunUntilDone(r, 3 * kSec));
        EXPECT_EQ(r->status, static_cast<uint32_t>(QM_STS_SUCCESS));
        // The count includes the first issue: one failure and one retry give 2, matching the two
        // read commands in the ring.
        EXPECT_EQ(r->block.RetryCount, 2u);
        EXPECT_EQ(RingCommands(c, 2, 0x25).size(), 2u);
        EXPECT_TRUE(rig.Posted().empty());
    }));
}

TEST(PortStages, FaultLedGoesOutAfterTwoSeconds) {
    ScratchDir dir;
    ExpectClean(RunBoot([&](CoreBench& bench) {
        PeriodicRig rig(bench, dir.path());
        sim::hw::Controller& c = rig.AddController(FourPorts());
        rig.Plug(c, 2);
        rig.Start();
        QM_HW_CommonCtrlInfo& k = *QM_AllControllerInfo[0];
        QM_KV_AdapterHandle* h = rig.Adapter(0);
        k.RegInfo.SetLED(k.AdapterArea, &h->Ports[2], 1);
        // Bit 2 stands for port 2: 1 << 2 is 0x04.
        EXPECT_EQ(c.led_mask(), 0x04);
        rig.RunFor(900 * kMs);
        EXPECT_EQ(c.led_mask(), 0x04);
        EXPECT_EQ(h->LedRefresh, 1u);
        // This brings the total to 2100 ms, just past the two seconds; at 900 ms one refresh was
        // still to go.
        rig.RunFor(1200 * kMs);
        EXPECT_EQ(h->LedRefresh, 0u);
        EXPECT_EQ(h->LedMask, 0u);
        EXPECT_EQ(c.led_mask(), 0x00);
        EXPECT_TRUE(c.led_activity());
        EXPECT_EQ(h->LedActivity, 1u);
    }));
}

}  // namespace
}  // namespace hwp
