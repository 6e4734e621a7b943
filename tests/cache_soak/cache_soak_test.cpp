// Seeded soaks of the write-back cache on the simulated machine: a stripe, a volume and a
// two-way mirror over six drives of a ZA0241; random writes of whole and partial lines through
// a small cache-level driver; the cache's write-back (retire passes, the delayed timer, region
// flushes) puts them on the drives.  The cached sectors and the images must match the shadow,
// also when a copy is pulled, a hole of a line cannot be read, every copy refuses a line, or
// the machine crashes with dirty lines.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "cache_soak.h"
#include "qm_config.h"
#include "qm_coremodel.h"
#include "qm_ioc.h"
#include "zd/corebench_startup.h"

namespace cachesoak {
namespace {

using sim::hw::Chip;
using zd::test::BootResult;
using zd::test::CoreBench;
using zd::test::RunBoot;

constexpr uint64_t kDriveSectors = 1ull << 18;
constexpr uint64_t kUserStart = 65536;
constexpr uint16_t kStripe = 1, kVolume = 2, kMirror = 3;
constexpr int kPorts[] = {0, 1, 2, 3, 4, 5};

ArraySpec StripeSpec() { return {kStripe, QM_RAID10N, 2, 1, 131072, {{0, kUserStart, 65536}, {1, kUserStart, 65536}}}; }
ArraySpec VolumeSpec() { return {kVolume, QM_VOLUME, 2, 1, 81920, {{2, kUserStart, 32768}, {3, kUserStart, 49152}}}; }
ArraySpec MirrorSpec(uint16_t slot = kMirror) {
    ArraySpec s{slot, QM_RAID10N, 1, 2, 65536, {{4, kUserStart, 65536}, {5, kUserStart, 65536}}};
    s.id = 0xA000 + kMirror;  // the same array in whatever slot
    return s;
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
}

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::vector<uint8_t> bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return bytes;
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(f);
    return bytes;
}

std::string Name(const testing::TestParamInfo<uint64_t>& info) { return "seed" + std::to_string(info.param); }

class CacheSoakTest : public testing::TestWithParam<uint64_t> {
protected:
    // One boot: a controller with six drives over the images of `dir`, the core started with a
    // cache of a few hundred lines, the arrays placed; `body` runs the phases.
    BootResult Boot(const std::string& dir, const std::function<void(CacheSoak&, CoreBench&)>& body,
                    const std::function<void(CoreBench&)>& beforeStart = {}) {
        const uint64_t seed = GetParam();
        return RunBoot([&](CoreBench& bench) {
            SCOPED_TRACE("seed " + std::to_string(seed));
            hwp::PeriodicRig rig(bench, dir);
            sim::hw::ControllerConfig cfg;
            cfg.chip = Chip::kZa0241;
            cfg.ports = 8;
            sim::hw::Controller& model = rig.AddController(cfg);
            for (int port : kPorts) {
                sim::hw::DriveConfig d;
                d.sectors = kDriveSectors;
                d.write_cache = false;
                rig.Plug(model, port, d);
            }
            if (beforeStart) beforeStart(bench);
            rig.Start();
            if (testing::Test::HasFatalFailure()) return;
            CacheSoak soak(rig, model, seed);
            body(soak, bench);
        });
    }
    static void PlaceAll(CacheSoak& soak, uint16_t mirrorSlot = kMirror) {
        soak.Place(StripeSpec());
        soak.Place(VolumeSpec());
        soak.Place(MirrorSpec(mirrorSlot));
        CacheSoak::ConfigurationDone();
    }
    static void ExpectClean(const BootResult& r) { EXPECT_TRUE(r.Clean()) << r.exit_code << " " << r.signal; }

    hwio::ScratchDir dir_;
};

// Random writes over the three arrays; retire passes, the delayed write-back and region flushes
// put them on the drives; a final flush of every array; cache and images match the shadow and
// every buffer is back.
TEST_P(CacheSoakTest, WritesReachTheImages) {
    ExpectClean(Boot(dir_.path(), [](CacheSoak& soak, CoreBench& bench) {
        PlaceAll(soak);
        const uint32_t lines = QM_MaxFreeDataBufferCount;
        EXPECT_GE(lines, 256u);
        EXPECT_LT(lines, 3 * 256u) << "more lines written than the cache holds";
        soak.Run(3000, 16);
        soak.VerifyCache();
        EXPECT_GT(soak.tally().cachedChecked, 0u);
        EXPECT_GT(QM_Stats.FlushAccessed, 0u);
        EXPECT_GT(QM_Stats.MergeTotal, 0u) << "lines with holes were read for merge";
        EXPECT_GT(soak.tally().regionFlushes, 0u);
        for (uint32_t s : soak.RegionStatuses()) EXPECT_EQ(s, QM_STS_SUCCESS);
        soak.FlushAll();
        soak.VerifyImages();
        EXPECT_EQ(QM_DirtyLru.Entries, 0u);
        EXPECT_EQ(QM_FreeDataBufferCount + 4, QM_MaxFreeDataBufferCount) << "every buffer back";
        EXPECT_FALSE(bench.Printed("FAIL at ")) << bench.PrintedText();
    }));
}

// A mirror copy pulled in the middle: its writes fail, the other copy takes every line.
TEST_P(CacheSoakTest, PulledCopyLeavesTheOtherWithTheData) {
    ExpectClean(Boot(dir_.path(), [](CacheSoak& soak, CoreBench& bench) {
        PlaceAll(soak);
        soak.Run(600);
        soak.FlushAll();
        std::unique_ptr<sim::hw::Drive> pulled = soak.Model().Unplug(5);
        soak.Run(1000);
        soak.FlushAll();
        EXPECT_TRUE(bench.Printed("FAIL at QM_FinishFlushWrite()")) << "writes to the pulled copy failed";
        soak.VerifyImages(kMirror, {0});
        soak.VerifyImages(kStripe);
        soak.VerifyImages(kVolume);
        EXPECT_EQ(soak.rig().Count(QM_MSG_DELAYED_WRITE_LOST), 0u);
    }));
}

// A hole of a dirty line that cannot be read: on the stripe the dirty runs are written alone,
// on the mirror the other copy is read; the dirty sectors land either way.
TEST_P(CacheSoakTest, MediaErrorUnderAReadForMerge) {
    ExpectClean(Boot(dir_.path(), [](CacheSoak& soak, CoreBench& bench) {
        PlaceAll(soak);
        for (uint16_t slot : {kStripe, kMirror}) {
            const uint64_t line = soak.HotLines(slot)[0];
            soak.Keep({slot, line});
            soak.WriteNow(slot, line + 5, 6);
            soak.WriteNow(slot, line + 90, 8);
            const auto [port, lba] = soak.Place(slot, line + 50, 0);
            soak.Model().drive(port)->InjectMediaError(lba, 1, sim::hw::MediaFault::kRead, true);
        }
        soak.Run(800);
        soak.FlushAll();
        EXPECT_TRUE(bench.Printed("QM_StartMerge(READ) media error dev:"));
        EXPECT_TRUE(bench.Printed("QM_StartMerge(READ) REMAPPED media error dev:"));
        soak.VerifyImages();
        EXPECT_EQ(soak.rig().Count(QM_MSG_DELAYED_WRITE_LOST), 0u);
    }));
}

// Every copy refuses a line: it ends with 25 and stays dirty, then is dropped with message
// 1048; each of its sectors holds the old data or the new, nothing else.
TEST_P(CacheSoakTest, EveryCopyFailingDropsTheLineWith1048) {
    ExpectClean(Boot(dir_.path(), [](CacheSoak& soak, CoreBench& bench) {
        PlaceAll(soak);
        soak.Run(300);
        soak.FlushAll();
        const uint64_t line = soak.HotLines(kMirror)[1];
        soak.Keep({kMirror, line});
        const Shadow before = soak.ShadowOf(kMirror);
        for (uint32_t c = 0; c < 2; c++) {
            const auto [port, lba] = soak.Place(kMirror, line + 20, c);
            soak.Model().drive(port)->InjectMediaError(lba, 1, sim::hw::MediaFault::kWrite, true);
        }
        soak.WriteNow(kMirror, line, 128);
        const uint32_t tag = soak.LastTag();
        EXPECT_TRUE(soak.RunUntilClean(120000)) << "the line was dropped";
        EXPECT_EQ(soak.rig().Count(QM_MSG_DELAYED_WRITE_LOST), 1u);
        const hwp::PostedMessage* lost = soak.rig().Find(QM_MSG_DELAYED_WRITE_LOST);
        ASSERT_NE(lost, nullptr);
        EXPECT_EQ(lost->p1, kMirror);
        EXPECT_TRUE(bench.Printed("Freeing failed tag "));
        for (uint32_t c = 0; c < 2; c++) {
            const auto [port, lba] = soak.Place(kMirror, line, c);
            soak.Model().drive(port)->ClearMediaErrors();
            const std::vector<uint8_t> image = soak.rig().ReadImage(soak.Model(), port, lba, 128);
            for (uint32_t s = 0; s < 128; s++) {
                uint8_t newer[512], older[512];
                zd::test::SectorPattern(tag, line + s, newer);
                zd::test::SectorPattern(before[line + s], line + s, older);
                const uint8_t* got = image.data() + s * 512;
                EXPECT_TRUE(std::memcmp(got, newer, 512) == 0 || std::memcmp(got, older, 512) == 0)
                    << "copy " << c << " sector " << line + s << " holds neither the old nor the new data";
            }
        }
        // The administrator replaces the failed members; the array goes on.
        QM_CoreLogicalDevice* mirror = QM_CoreLogicalDeviceArray[kMirror];
        for (uint32_t e = 0; e < 2; e++) mirror->Element(0, e)->Flags = 0;
        mirror->State = QM_LOGICAL_STATE_NORMAL;
        soak.ShadowOf(kMirror).Set(line, 128, zd::test::kUnknown);
        soak.Run(600);
        soak.FlushAll();
        soak.VerifyImages();
    }));
}

// A crash with dirty lines: the data region survives (saved at the power loss, as battery-
// backed memory keeps it); the next boot finds the lines and writes them back, the mirror now
// in another slot.
TEST_P(CacheSoakTest, CrashWithDirtyLinesIsWrittenBackNextBoot) {
    const std::string region = dir_.path() + "/data-region", shadows = dir_.path() + "/shadows";
    const BootResult crashed = Boot(dir_.path(), [&](CacheSoak& soak, CoreBench& bench) {
        PlaceAll(soak);
        QM_DoFlush = 0;  // no delayed write-back: lines stay dirty until the cache is under pressure
        soak.Run(700);
        ASSERT_GT(QM_DirtyLru.Entries, 10u);
        WriteFile(shadows, soak.Save());
        const auto* area = static_cast<const uint8_t*>(bench.CacheArea());
        WriteFile(region, std::vector<uint8_t>(area, area + bench.CacheAreaBytes()));
        if (!testing::Test::HasFailure()) zd::test::CrashBoot();
    });
    EXPECT_EQ(crashed.signal, SIGKILL);

    ExpectClean(Boot(
        dir_.path(),
        [&](CacheSoak& soak, CoreBench& bench) {
            EXPECT_TRUE(bench.Printed(">>>> NV Recovery Complete Restored "));
            EXPECT_FALSE(bench.Printed("from 0 dirty tags"));
            EXPECT_GT(QM_DirtyLru.Entries, 10u);
            soak.Load(ReadFile(shadows));
            soak.Move(kMirror, 7);
            soak.Place(StripeSpec());
            soak.Place(VolumeSpec());
            soak.Place(MirrorSpec(7));
            CacheSoak::ConfigurationDone();
            zd::test::CacheDriver::Enter([] { QM_RetireDirtyData(); });
            EXPECT_TRUE(soak.RunUntilClean());
            EXPECT_FALSE(bench.Printed("Dirty Buffers No Device"));
            soak.VerifyImages();
            EXPECT_EQ(soak.rig().Count(QM_MSG_DELAYED_WRITE_LOST), 0u);
        },
        [&](CoreBench& bench) {
            bench.PrepareCacheArea = [&](void* area, uint32_t bytes) {
                const std::vector<uint8_t> saved = ReadFile(region);
                ASSERT_EQ(saved.size(), bytes);
                std::memcpy(area, saved.data(), bytes);
            };
        }));
}

INSTANTIATE_TEST_SUITE_P(Seeds, CacheSoakTest, testing::ValuesIn(zd::test::SoakSeeds({1, 20261217})), Name);

}  // namespace
}  // namespace cachesoak
