// I/O time-outs of the periodic task: a command the drive never finishes is reissued
// after more than 3 s, again after more than 10 s, and fails after more than 42 s on its
// third issue with message 1040; the ZA0241 times the command the chip works on, the
// VR6600 every command in flight; a controller gone from the bus loses its port.
#include <gtest/gtest.h>

#include <string>

#include "periodic_rig.h"
#include "qm_globalstatuscodes.h"
#include "qm_hw_deviceio.h"
#include "qm_kv_periodic.h"

namespace hwp {
namespace {

using sim::hw::Chip;
using sim::hw::ControllerConfig;
using zd::test::RunBoot;

void ExpectClean(const zd::test::BootResult& r) { EXPECT_TRUE(r.Clean()) << r.exit_code << " " << r.signal; }

ControllerConfig Config(Chip chip) {
    ControllerConfig cfg;
    cfg.chip = chip;
    cfg.ports = 4;
    return cfg;
}

struct ChipCase {
    const char* name;
    Chip chip;
};
const ChipCase kChips[] = {{"ZA0241", Chip::kZa0241}, {"VR6600", Chip::kVr6600}};

constexpr uint8_t kReadDmaExt = 0x25;

TEST(IoTimeout, AllowanceGrowsWithTheIssueCount) {
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 42}, {1, 3}, {2, 10}, {3, 42}, {4, 42}};
    for (auto [issues, seconds] : cases) EXPECT_EQ(QM_KV_IoTimeoutSeconds(issues), seconds) << issues;
}

TEST(IoTimeout, HungReadIsReissuedTwiceThenFailsWithMessage1040) {
    for (const ChipCase& k : kChips) {
        SCOPED_TRACE(k.name);
        ScratchDir dir;
        ExpectClean(RunBoot([&](CoreBench& bench) {
            PeriodicRig rig(bench, dir.path());
            sim::hw::Controller& c = rig.AddController(Config(k.chip));
            rig.Plug(c, 0);
            sim::hw::Drive* drive = rig.Plug(c, 2);
            rig.Start();
            const uint16_t handle = rig.DriveHandle(0, 2);
            ASSERT_NE(handle, 0);
            rig.RunFor(2 * kSec);
            c.ClearCommandLog(2);

            // Three hangs: a fourth issue would succeed.
            drive->InjectHang(3, kReadDmaExt);
            IoRequest* hung = rig.Request(handle, QM_IOC_READ, 0x4000, 8);
            ASSERT_TRUE(rig.RunUntilDone(hung, 120 * kSec));
            EXPECT_EQ(hung->status, static_cast<uint32_t>(QM_STS_IO_ERROR));
            EXPECT_EQ(hung->done, 1u);

            const auto issues = RingCommands(c, 2, kReadDmaExt);
            ASSERT_EQ(issues.size(), 3u) << "a request goes to the drive three times";
            const BenchNanos second = issues[1].issued - issues[0].issued;
            const BenchNanos third = issues[2].issued - issues[1].issued;
            EXPECT_GT(second, 3 * kSec);
            EXPECT_LT(second, 8 * kSec);
            EXPECT_GT(third, 10 * kSec);
            EXPECT_LT(third, 15 * kSec);

            ASSERT_EQ(rig.Count(QM_MSG_IO_TIMEOUT), 1u);
            const PostedMessage& timeout = *rig.Find(QM_MSG_IO_TIMEOUT);
            EXPECT_EQ(timeout.p1, 0u);
            EXPECT_EQ(timeout.p2, 2u);
            EXPECT_GT(timeout.at, issues[2].issued + 42 * kSec);
            EXPECT_LT(timeout.at, issues[2].issued + 46 * kSec);
            EXPECT_GE(hung->completedAt, timeout.at);
            EXPECT_LT(hung->completedAt, timeout.at + 3 * kSec);
            // A time-out is not a device error of the request path.
            EXPECT_EQ(rig.Count(QM_MSG_DEVICE_ERROR), 0u);

            // The port came back and serves the next request.
            IoRequest* next = rig.Request(handle, QM_IOC_READ, 0x4000, 8);
            ASSERT_TRUE(rig.RunUntilDone(next, 5 * kSec));
            EXPECT_EQ(next->status, static_cast<uint32_t>(QM_STS_SUCCESS));
            EXPECT_EQ(rig.Adapter(0)->PortState[2], QM_DEVICE_READY);
        }));
    }
}

TEST(IoTimeout, OtherPortsKeepWorkingWhileOneHangs) {
    ScratchDir dir;
    ExpectClean(RunBoot([&](CoreBench& bench) {
        PeriodicRig rig(bench, dir.path());
        sim::hw::Controller& c = rig.AddController(Config(Chip::kZa0241));
        rig.Plug(c, 0);
        sim::hw::Drive* drive = rig.Plug(c, 1);
        rig.Start();
        drive->InjectHang(1, kReadDmaExt);
        IoRequest* hung = rig.Request(rig.DriveHandle(0, 1), QM_IOC_READ, 64, 8);
        for (int i = 0; i < 5; i++) {
            IoRequest* r = rig.Request(rig.DriveHandle(0, 0), QM_IOC_WRITE, 128 + 8 * i, 8);
            ASSERT_TRUE(rig.RunUntilDone(r, kSec));
            EXPECT_EQ(r->status, static_cast<uint32_t>(QM_STS_SUCCESS));
        }
        // Only one hang was injected: the reissue after the time-out succeeds.
        ASSERT_TRUE(rig.RunUntilDone(hung, 20 * kSec));
        EXPECT_EQ(hung->status, static_cast<uint32_t>(QM_STS_SUCCESS));
        EXPECT_EQ(RingCommands(c, 1, kReadDmaExt).size(), 2u);
        EXPECT_EQ(rig.Count(QM_MSG_IO_TIMEOUT), 0u);
    }));
}

// The ZA0241 times only the command at the chip's consumer index; the VR6600 stamps every
// command between the driver's started and actual indexes.
TEST(IoTimeout, WhichCommandsAreTimed) {
    for (const ChipCase& k : kChips) {
        SCOPED_TRACE(k.name);
        ScratchDir dir;
        ExpectClean(RunBoot([&](CoreBench& bench) {
            PeriodicRig rig(bench, dir.path());
            sim::hw::Controller& c = rig.AddController(Config(k.chip));
            sim::hw::Drive* drive = rig.Plug(c, 3);
            rig.Start();
            drive->InjectHang(10, kReadDmaExt);
            const IoRequest* requests[] = {rig.Request(rig.DriveHandle(0, 3), QM_IOC_READ, 0, 8),
                                           rig.Request(rig.DriveHandle(0, 3), QM_IOC_READ, 800, 8)};
            rig.RunFor(1500 * kMs);
            for (const IoRequest* r : requests) EXPECT_EQ(r->done, 0u);
            QM_KV_AdapterHandle* h = rig.Adapter(0);
            uint32_t stamped = 0, inUse = 0;
            for (const _QM_COMMAND_QUEUE_& e : h->Commands[3].Entries) {
                if ((e.Flags & QM_KV_ENTRY_IN_USE) == 0) continue;
                inUse++;
                if (e.TimeoutStamp != 0) {
                    stamped++;
                    EXPECT_LE(e.TimeoutStamp, h->Seconds);
                }
            }
            EXPECT_EQ(inUse, 2u);
            EXPECT_EQ(stamped, k.chip == Chip::kVr6600 ? 2u : 1u);
        }));
    }
}

TEST(IoTimeout, ControllerGoneFromTheBusLosesThePortsWithCommands) {
    ScratchDir dir;
    ExpectClean(RunBoot([&](CoreBench& bench) {
        PeriodicRig rig(bench, dir.path());
        sim::hw::Controller& c = rig.AddController(Config(Chip::kZa0241));
        sim::hw::Drive* drive = rig.Plug(c, 1);
        rig.Plug(c, 2);
        rig.Start();
        drive->InjectHang(1, kReadDmaExt);
        IoRequest* r = rig.Request(rig.DriveHandle(0, 1), QM_IOC_READ, 0, 8);
        rig.RunFor(10 * kMs);
        c.Vanish();
        ASSERT_TRUE(rig.RunUntilDone(r, 3 * kSec));
        EXPECT_EQ(r->status, static_cast<uint32_t>(QM_STS_IO_ERROR));
        EXPECT_EQ(rig.Count(QM_MSG_DEVICE_ERROR), 1u);
        EXPECT_TRUE(bench.Printed(
            "QM_KV_CheckIOTimeout: Port 1, PCI ERROR (qci 0xffffffff, qpi 0xffffffff) QM_DEVICE_DISABLE"));
        QM_KV_AdapterHandle* h = rig.Adapter(0);
        EXPECT_EQ(h->PortState[1], QM_DEVICE_DISABLE);
        // A port without commands is not examined.
        EXPECT_EQ(h->PortState[2], QM_DEVICE_READY);
        EXPECT_EQ(QM_AllDriveInfo[rig.DriveHandle(0, 2) - 1].pPortEntry->Present, 1u);
        EXPECT_EQ(QM_AllDriveInfo[0].pPortEntry->Present, 0u);
    }));
}

}  // namespace
}  // namespace hwp
