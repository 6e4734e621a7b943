// Seeded soaks of member-disk I/O on both chips, over 28-bit and 48-bit drives: a clean mix,
// a sticky read media error, write errors (sticky and once), and a drive pulled with commands
// in flight and plugged back.
// Every read must return what the shadow holds, every failure must be an expected one, and
// the images must hold what the shadow knows at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "qm_globalstatuscodes.h"
#include "qm_hw_deviceio.h"
#include "soak.h"

namespace hwsoak {
namespace {

using sim::hw::Chip;
using zd::test::CoreBench;
using zd::test::RunBoot;

constexpr uint64_t kDriveSectors = 1ull << 18;

struct DiskCase {
    bool lba48;
    bool writeCache;
};
// The first drive keeps no cache, so what it acknowledged survives being pulled.
const DiskCase kDisks[] = {{true, false}, {true, true}, {false, true}, {true, false}};

struct Param {
    Chip chip;
    uint64_t seed;
};

void PrintTo(const Param& p, std::ostream* os) {
    *os << (p.chip == Chip::kZa0241 ? "ZA0241" : "VR6600") << " seed " << p.seed;
}

std::string Name(const testing::TestParamInfo<Param>& info) {
    return std::string(info.param.chip == Chip::kZa0241 ? "ZA0241" : "VR6600") + "_seed" +
           std::to_string(info.param.seed);
}

// Three seeds per chip by default (ZD_SOAK_SEEDS sets how many).
std::vector<Param> Params() {
    std::vector<Param> out;
    for (const Chip chip : {Chip::kZa0241, Chip::kVr6600})
        for (uint64_t seed : zd::test::SoakSeeds({1, 20261217, 0xC0FFEE})) out.push_back({chip, seed});
    return out;
}

// Ring commands of a port that the drive ended with an error.
size_t FailedCommands(const sim::hw::Controller& c, int port) {
    size_t n = 0;
    for (const sim::hw::CommandRecord& r : hwio::RingCommands(c, port))
        n += r.outcome == sim::hw::CommandRecord::Outcome::kError;
    return n;
}

// Every drive read back through the request path, then its image compared with the shadow.
void VerifyAll(Soak& soak) {
    for (size_t d = 0; d < soak.DiskCount(); d++) {
        soak.VerifyByReading(d);
        soak.VerifyImage(d);
    }
}

class HwSoak : public testing::TestWithParam<Param> {
protected:
    // One boot with a controller of the chip and the drives of kDisks; `body` runs the phases.
    void Boot(const std::function<void(Soak&, sim::hw::Controller&)>& body) {
        const Param p = GetParam();
        hwio::ScratchDir dir;
        const zd::test::BootResult result = RunBoot([&](CoreBench& bench) {
            SCOPED_TRACE("seed " + std::to_string(p.seed));
            hwp::PeriodicRig rig(bench, dir.path());
            sim::hw::ControllerConfig cfg;
            cfg.chip = p.chip;
            cfg.ports = p.chip == Chip::kVr6600 ? 4 : 8;
            sim::hw::Controller& model = rig.AddController(cfg);
            std::vector<int> ports;
            for (size_t i = 0; i < std::size(kDisks); i++) {
                const int port = p.chip == Chip::kVr6600 ? static_cast<int>(i) : static_cast<int>(2 * i + 1);
                sim::hw::DriveConfig d;
                d.sectors = kDriveSectors;
                d.lba48 = kDisks[i].lba48;
                d.write_cache = kDisks[i].writeCache;
                rig.Plug(model, port, d);
                ports.push_back(port);
            }
            rig.Start();
            Soak soak(rig, model, p.seed);
            for (int port : ports) {
                soak.AddDisk(port);
                if (testing::Test::HasFatalFailure()) return;
            }
            body(soak, model);
            soak.CheckQuiet();
        });
        EXPECT_TRUE(result.Clean()) << "seed " << p.seed << ": exit " << result.exit_code << " signal "
                                    << result.signal;
    }

};

TEST_P(HwSoak, RandomReadsAndWritesMatchTheShadow) {
    Boot([](Soak& soak, sim::hw::Controller&) {
        soak.Run(2400);
        EXPECT_EQ(soak.tally().succeeded, soak.Issued());
        EXPECT_GT(soak.tally().writes, 800u);
        EXPECT_GT(soak.tally().reads, 800u);
        EXPECT_GE(soak.tally().mostInRing, 20u) << "the ring was kept busy";
        EXPECT_GT(soak.tally().mostParked, 0u) << "the drive queues were used";
        for (size_t d = 0; d < soak.DiskCount(); d++) {
            EXPECT_GT(soak.LongRequests(d), 0u) << "requests of several drive commands on port " << soak.Port(d);
            EXPECT_GT(soak.EndRequests(d), 0u) << "a request reached the last sector of port " << soak.Port(d);
        }
        VerifyAll(soak);
        EXPECT_EQ(soak.tally().succeeded, soak.Issued());
    });
}

// Requests touching a sticky read error end with 37 after their retries; the reconnects they
// cause leave the other requests on the port unharmed, and the shadow unchanged.  A read
// error that fires once on another drive is retried away and the read returns the data.
void StickyReadError(Soak& soak, sim::hw::Controller& model, bool isolated) {
    soak.IsolateFaults(isolated);
    soak.Run(400);
    const size_t disk = 1, once = 3;
    const uint64_t first = 4096 + soak.random().Below(100000);
    const uint64_t end = first + 1 + soak.random().Below(8);
    const uint64_t b = 4096 + soak.random().Below(100000);
    soak.Inject({disk, first, end, sim::hw::MediaFault::kRead, true});
    soak.Inject({once, b, b + 1, sim::hw::MediaFault::kRead, false});
    soak.Focus(disk, first, end, 12);
    soak.Focus(once, b, b + 1, 12);
    const size_t onceFailedBefore = FailedCommands(model, soak.Port(once));
    soak.Run(800);
    EXPECT_GT(soak.tally().mediaErrors, 0u) << "the fault range was read";
    EXPECT_GE(FailedCommands(model, soak.Port(disk)), 3 * soak.tally().mediaErrors);
    EXPECT_EQ(FailedCommands(model, soak.Port(once)) - onceFailedBefore, 1u) << "the once fault fired";
    EXPECT_EQ(soak.tally().ioErrors, 0u);
    EXPECT_EQ(soak.rig().Count(QM_MSG_MEDIUM_ERROR), soak.tally().mediaErrors) << "one report per failed read";
    soak.ClearFaults();
    soak.Focus(disk, 0, 0, 0);
    soak.Focus(once, 0, 0, 0);
    soak.Run(400);
    VerifyAll(soak);
    EXPECT_EQ(soak.UnknownSectors(disk), 0u) << "a failed read changes nothing";
}

TEST_P(HwSoak, StickyReadErrorFailsOnlyTheReadsThatTouchIt) {
    Boot([](Soak& soak, sim::hw::Controller& model) { StickyReadError(soak, model, true); });
}

// Reads of the bad range follow each other closely: a request that is out across the
// reconnects of several failing reads must still end well.
TEST_P(HwSoak, CloseMediaErrorsLeaveOtherRequestsUnharmed) {
    Boot([](Soak& soak, sim::hw::Controller& model) { StickyReadError(soak, model, false); });
}

// A sticky write error fails the writes that touch it with 25 and leaves their sectors
// unknown until rewritten; a write error that fires once is retried away.
TEST_P(HwSoak, WriteErrorsLeaveOnlyTheFailedWritesUnknown) {
    Boot([](Soak& soak, sim::hw::Controller& model) {
        soak.Run(400);
        const size_t sticky = 2, once = 3;
        const uint64_t a = 4096 + soak.random().Below(100000);
        const uint64_t b = 4096 + soak.random().Below(100000);
        soak.Inject({sticky, a, a + 4, sim::hw::MediaFault::kWrite, true});
        soak.Inject({once, b, b + 2, sim::hw::MediaFault::kWrite, false});
        soak.Focus(sticky, a, a + 4, 12);
        soak.Focus(once, b, b + 2, 12);
        const size_t onceFailedBefore = FailedCommands(model, soak.Port(once));
        soak.Run(800);
        EXPECT_GT(soak.tally().ioErrors, 0u) << "the sticky range was written";
        EXPECT_EQ(soak.tally().mediaErrors, 0u);
        EXPECT_EQ(soak.rig().Count(QM_MSG_DEVICE_ERROR), soak.tally().ioErrors) << "one report per failed write";
        EXPECT_GT(soak.UnknownSectors(sticky), 0u);
        EXPECT_EQ(soak.UnknownSectors(once), 0u) << "the once fault was retried away";
        EXPECT_EQ(FailedCommands(model, soak.Port(once)) - onceFailedBefore, 1u) << "the once fault fired";
        soak.ClearFaults();
        soak.Focus(sticky, 0, 0, 0);
        soak.Focus(once, 0, 0, 0);
        soak.RewriteUnknown(sticky);
        EXPECT_EQ(soak.UnknownSectors(sticky), 0u);
        soak.Run(400);
        VerifyAll(soak);
    });
}

// Pulled with commands in flight: they end with 25 (or had already ended well); plugged
// back, everything written before reads back and the drive takes requests again.
TEST_P(HwSoak, PulledDriveFailsItsRequestsAndKeepsItsData) {
    Boot([](Soak& soak, sim::hw::Controller&) {
        const size_t disk = 0;
        soak.Run(400);
        const uint32_t before = soak.Issued();
        bool pulled = false;
        soak.Run(800, [&] {
            if (soak.Issued() - before < 200 || soak.Outstanding(disk) < 32) return false;
            soak.Pull(disk);
            pulled = true;
            return true;
        });
        ASSERT_TRUE(pulled) << "the drive never had 32 requests out";
        EXPECT_GT(soak.tally().ioErrors, 0u) << "requests were in flight";
        EXPECT_EQ(soak.tally().mediaErrors, 0u);
        ASSERT_TRUE(soak.PlugBack(disk)) << "the port never became ready again";
        soak.VerifyByReading(disk);
        soak.RewriteUnknown(disk);
        soak.Run(400);
        VerifyAll(soak);
    });
}

INSTANTIATE_TEST_SUITE_P(Seeds, HwSoak, testing::ValuesIn(Params()), Name);

}  // namespace
}  // namespace hwsoak
