// Seeded soak of the block path: several user processes read and write their own disks through
// sd (and one its processor target through SG_IO) against a shadow copy, while the host driver
// answers busy, completes in different contexts, holds commands until recovery lets them go,
// and command or scatterlist allocations fail.  Every read must match the shadow, and the
// device must hold exactly the shadow at the end.
//
// Three seeds run by default; ZD_SCSI_SOAK_SEEDS=N runs N more.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>

#include "scsi_fixture.h"

#include <scsi/scsi.h>

namespace simtest {
namespace {

using Shadow = std::map<uint64_t, std::array<uint8_t, 512>>;
using State = ramscsi::State;

class ScsiSoak : public ScsiTest, public ::testing::WithParamInterface<uint64_t> {};

struct DiskPlan {
    const char* node;
    int id;
    uint64_t sectors;    // 512-byte sectors
    uint32_t block;      // device block
    uint64_t hot_start;  // where most requests go
};

std::array<uint8_t, 512> Zero() { return {}; }

// One worker: `ops` random reads and writes on its disk, checked against its shadow.
void DiskWorker(const DiskPlan& p, uint64_t seed, int ops, Shadow* shadow, int* failures) {
    Rng rng{seed};
    int fd = sim::blockdev::Open(p.node, O_RDWR);
    if (fd < 0) {
        ++*failures;
        ADD_FAILURE() << p.node << " open " << fd;
        return;
    }
    const uint64_t units = p.block / 512;
    for (int op = 0; op < ops; ++op) {
        // Mostly around a hot spot (for a big disk: across 2^32), sometimes anywhere.
        uint64_t blocks = p.sectors / units;
        uint64_t count = 1 + rng.Below(rng.Chance(20) ? 600 : 64);
        uint64_t first = rng.Chance(70) ? p.hot_start / units + rng.Below(4096) : rng.Below(blocks);
        if (first + count > blocks) first = blocks - count;
        uint64_t lba = first * units, n = count * units;
        State& s = ramscsi::state();
        if (rng.Chance(15)) s.busy_left = 1 + static_cast<int>(rng.Below(3));
        s.busy_code = rng.Chance(50) ? SCSI_MLQUEUE_HOST_BUSY : SCSI_MLQUEUE_DEVICE_BUSY;
        s.completion = static_cast<ramscsi::Completion>(rng.Below(3));
        s.delay_jiffies = 1 + static_cast<unsigned>(rng.Below(3));
        if (rng.Chance(3)) s.hang_left = 1;  // recovered by an abort after the time-out
        sim::scsi::SetDataPagesHighmem(rng.Chance(50));
        std::vector<uint8_t> buf(n * 512);
        if (rng.Chance(50)) {
            for (auto& b : buf) b = static_cast<uint8_t>(rng.Next());
            long r = sim::blockdev::Write(fd, buf.data(), buf.size(), lba * 512);
            if (r != static_cast<long>(buf.size())) {
                ++*failures;
                ADD_FAILURE() << p.node << " write " << n << "@" << lba << " = " << r;
                continue;
            }
            for (uint64_t i = 0; i < n; ++i) std::memcpy((*shadow)[lba + i].data(), buf.data() + i * 512, 512);
        } else {
            long r = sim::blockdev::Read(fd, buf.data(), buf.size(), lba * 512);
            if (r != static_cast<long>(buf.size())) {
                ++*failures;
                ADD_FAILURE() << p.node << " read " << n << "@" << lba << " = " << r;
                continue;
            }
            for (uint64_t i = 0; i < n; ++i) {
                auto it = shadow->find(lba + i);
                std::array<uint8_t, 512> want = it == shadow->end() ? Zero() : it->second;
                if (std::memcmp(want.data(), buf.data() + i * 512, 512) != 0) {
                    ++*failures;
                    ADD_FAILURE() << p.node << " sector " << lba + i << " differs (op " << op << ")";
                    break;
                }
            }
        }
    }
    sim::blockdev::Close(fd);
}

// The processor target through SG_IO READ(10)/WRITE(10), as the management library talks.
void SgWorker(uint64_t seed, int ops, unsigned max_sectors, unsigned max_segments, Shadow* shadow, int* failures) {
    Rng rng{seed};
    int fd = sim::blockdev::Open("tud0", O_RDWR);
    if (fd < 0) {
        ++*failures;
        ADD_FAILURE() << "tud0 open " << fd;
        return;
    }
    for (int op = 0; op < ops; ++op) {
        // One request carries at most max_sectors (more is refused with -EIO), in at most the
        // segments the host takes (more is refused with -EINVAL).
        uint32_t count = 1 + static_cast<uint32_t>(rng.Below(std::min({32u, max_sectors, max_segments * 8})));
        uint32_t lba = static_cast<uint32_t>(rng.Below(4096 - count));
        bool write = rng.Chance(50);
        SgRequest req;
        req.cdb = {static_cast<uint8_t>(write ? WRITE_10 : READ_10), 0, static_cast<uint8_t>(lba >> 24),
                   static_cast<uint8_t>(lba >> 16), static_cast<uint8_t>(lba >> 8), static_cast<uint8_t>(lba), 0,
                   static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count), 0};
        req.direction = write ? SG_DXFER_TO_DEV : SG_DXFER_FROM_DEV;
        req.data.resize(size_t(count) * 512);
        if (write)
            for (auto& b : req.data) b = static_cast<uint8_t>(rng.Next());
        req.timeout_ms = 60000;
        SgAnswer a = SendSg(fd, req);
        if (a.ret || a.hdr.status || a.hdr.host_status || a.hdr.driver_status) {
            ++*failures;
            ADD_FAILURE() << "SG_IO " << (write ? "write " : "read ") << count << "@" << lba << " ret " << a.ret
                          << " host " << a.hdr.host_status;
            continue;
        }
        for (uint32_t i = 0; i < count; ++i) {
            if (write) {
                std::memcpy((*shadow)[lba + i].data(), req.data.data() + size_t(i) * 512, 512);
            } else {
                auto it = shadow->find(lba + i);
                std::array<uint8_t, 512> want = it == shadow->end() ? Zero() : it->second;
                if (std::memcmp(want.data(), a.data.data() + size_t(i) * 512, 512) != 0) {
                    ++*failures;
                    ADD_FAILURE() << "tud0 sector " << lba + i << " differs";
                    break;
                }
            }
        }
    }
    sim::blockdev::Close(fd);
}

TEST_P(ScsiSoak, ReadsMatchTheShadowThroughBusyAnswersRecoveriesAndAllocationFailures) {
    const uint64_t seed = GetParam();
    Rng rng{seed * 7919 + 11};
    const DiskPlan plans[] = {
        {"sda", 0, 1 << 20, 512, 1 << 10},
        {"sdb", 1, (1ULL << 32) + (1 << 16), 512, (1ULL << 32) - 2048},  // across the 32-bit boundary
        {"sdc", 2, 1 << 18, 2048, 1 << 12},
    };
    ramscsi::Config c;
    for (const DiskPlan& p : plans) {
        c.targets[static_cast<size_t>(p.id)] = DiskTarget(p.sectors / (p.block / 512));
        c.targets[static_cast<size_t>(p.id)].sector_size = p.block;
        c.targets[static_cast<size_t>(p.id)].tagged = rng.Chance(70);
    }
    c.targets[2].removable = true;
    c.targets[16] = ProcessorTarget();
    const unsigned short max_sectors[] = {8, 16, 64, 128, 256, 1024};
    c.max_sectors = max_sectors[rng.Below(6)];
    c.sg_tablesize = static_cast<unsigned short>(1 + rng.Below(32));
    c.clustering = rng.Chance(70);
    c.can_queue = 1 + static_cast<int>(rng.Below(8));
    c.tagged_depth = 1 + static_cast<int>(rng.Below(8));
    SCOPED_TRACE(::testing::Message() << "seed " << seed << " max_sectors " << c.max_sectors << " sg " << c.sg_tablesize
                                      << " clustering " << c.clustering << " can_queue " << c.can_queue);
    Load(c);
    ASSERT_EQ(sim::LoadModule("tupper"), 0);
    // Midlayer allocations in atomic context fail now and then: requests wait and go later.
    Rng fail_rng{seed ^ 0xfa11};
    sim::SetAllocFailHook([&fail_rng](sim::Allocator, const sim::AllocSite& site, size_t) {
        std::string f = site.func ? site.func : "";
        return (f == "scsi_get_command" || f == "InitIo") && fail_rng.Chance(5);
    });

    Shadow shadows[4];
    int failures = 0, finished = 0;
    const int kOps = 40;
    for (int i = 0; i < 3; ++i) {
        DiskPlan p = plans[i];
        uint64_t s = seed * 131 + static_cast<uint64_t>(i);
        sim::PostUserCall(std::string("soak-") + p.node, [p, s, &shadows, i, &failures, &finished] {
            DiskWorker(p, s, kOps, &shadows[i], &failures);
            ++finished;
        });
    }
    sim::PostUserCall("soak-sg", [&] {
        // Passthrough data lies in contiguous blocks: one segment each when clustering.
        SgWorker(seed * 131 + 3, kOps, c.max_sectors, c.clustering ? 64 : c.sg_tablesize, &shadows[3], &failures);
        ++finished;
    });
    ASSERT_EQ(sim::RunUntil([&] { return finished == 4; }, 24 * 3600 * sim::kSecond), sim::RunResult::kDone)
        << sim::PanicMessage();
    sim::SetAllocFailHook(nullptr);
    EXPECT_EQ(failures, 0);
    // The faults happened.
    int busy = 0, deferred = 0;
    for (auto& r : ramscsi::state().log) busy += r.busy_answer;
    for (auto& site : sim::AllocSites())
        if (site.func == "scsi_get_command" || site.func == "InitIo") deferred += static_cast<int>(site.failures);
    EXPECT_GT(busy, 0);
    EXPECT_GT(deferred, 0);
    // The devices hold exactly what the shadows say.
    for (int i = 0; i < 3; ++i) {
        auto& disk = ramscsi::state().data[{plans[i].id, 0}];
        EXPECT_EQ(disk.size(), shadows[i].size()) << plans[i].node;
        for (auto& [lba, sector] : shadows[i]) {
            auto it = disk.find(lba);
            ASSERT_TRUE(it != disk.end() && it->second == sector) << plans[i].node << " sector " << lba;
        }
    }
    auto& proc = ramscsi::state().data[{16, 0}];
    EXPECT_EQ(proc.size(), shadows[3].size());
    for (auto& [lba, sector] : shadows[3]) ASSERT_EQ(proc[lba], sector) << "tud0 sector " << lba;
    EXPECT_TRUE(ramscsi::state().held.empty());
    EXPECT_EQ(ramscsi::state().prevent, (std::vector<int>{1, 0}));
    ASSERT_EQ(sim::UnloadModule("tupper"), 0);
    Unload();
    ExpectNoLeaks();
}

INSTANTIATE_TEST_SUITE_P(Seeds, ScsiSoak, ::testing::ValuesIn(SoakSeeds("ZD_SCSI_SOAK_SEEDS")),
                         [](const ::testing::TestParamInfo<uint64_t>& info) { return "seed" + std::to_string(info.param); });

}  // namespace
}  // namespace simtest
