// Seeded soaks of the write-back cache on the simulated machine: a stripe, a volume and a
// two-way mirror over six drives of a ZA0241; random writes of whole and partial lines through
// a small cache-level driver; the cache's write-back (retire passes, the delayed timer, region
// flushes) puts them on the drives.  The cached sectors and the images must match the shadow,
// also when a copy is pulled, a hole of a line cannot be read, every copy refuses a line, or
// the machine crashes with dirty lines.  Host requests through the core's entry go to arrays of
// every kind, parity arrays included (their rows must exclusive-or to zero).
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>

#include <sim/hw/regs.h>

#include "cache_soak.h"
#include "qm_config.h"
#include "qm_coremodel.h"
#include "qm_ioc.h"
#include "qm_log.h"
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
constexpr int kPorts[] = {0, 1, 2, 3, 4, 5, 6, 7};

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

// The start-up of a boot that finds the data region saved at the crash.
std::function<void(CoreBench&)> KeptRegion(const std::string& region) {
    return [region](CoreBench& bench) {
        bench.PrepareCacheArea = [region](void* area, uint32_t bytes) {
            const std::vector<uint8_t> saved = ReadFile(region);
            ASSERT_EQ(saved.size(), bytes);
            std::memcpy(area, saved.data(), bytes);
        };
    };
}

std::string Name(const testing::TestParamInfo<uint64_t>& info) { return "seed" + std::to_string(info.param); }

struct CutShape;

class CacheSoakTest : public testing::TestWithParam<uint64_t> {
protected:
    // One boot: a controller with six drives over the images of `dir`, the core started with a
    // cache of a few hundred lines, the arrays placed; `body` runs the phases.
    BootResult Boot(const std::string& dir, const std::function<void(CacheSoak&, CoreBench&)>& body,
                    const std::function<void(CoreBench&)>& beforeStart = {}, bool driveWriteCache = false) {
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
                d.write_cache = driveWriteCache;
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
    // A boot that crashes with a parity row cut off mid write-back (kept in `dir`); the row.
    uint64_t CutOffRow(const CutShape& shape, const std::string& dir);
    enum class Meeting { kAfterTheReplay, kUnresolved, kUnresolvedDegraded };
    void HostWriteToARecoveredRow(const std::string& name, Meeting meeting);
    enum class Pull { kNone, kAtRestart, kBeforeTheCut };
    void HostTrafficAfterACut(Pull pull);
    // For each cut shape from `first` on: a boot that cuts a row off (kept in dir `name`+count),
    // then `body` in the boot after it, which finds the kept data region.
    void AfterEachCut(const std::string& name,
                      const std::function<void(CacheSoak&, CoreBench&, const CutShape&, uint64_t)>& body,
                      size_t first = 0);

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
        KeptRegion(region)));
}

// ---- host requests through the core's entry -----------------------------------------------------

// Arrays of every kind over eight drives, sharing drives at different extents: a stripe with the
// write-back cache, a volume with the read cache only, a two-way mirror with no cache, a three-way
// mirror with the write-back cache, and a mirrored stripe (two sets of two) with the read cache.
constexpr uint16_t kHostStripe = 1, kHostVolume = 2, kHostMirror = 3, kHostThree = 4, kHostTen = 5;
constexpr uint64_t kExtentA = 65536, kExtentB = 98304;
constexpr uint32_t kWriteBack = QM_LD_CACHE_READ | QM_LD_CACHE_WRITE;

void PlaceHostArrays(CacheSoak& soak) {
    struct Placed {
        ArraySpec spec;
        uint32_t cache;
    };
    const Placed placed[] = {
        {{kHostStripe, QM_RAID10N, 2, 1, 32768, {{0, kExtentA, 16384}, {1, kExtentA, 16384}}}, kWriteBack},
        {{kHostVolume, QM_VOLUME, 2, 1, 24576, {{2, kExtentA, 16384}, {3, kExtentA, 8192}}}, QM_LD_CACHE_READ},
        {{kHostMirror, QM_RAID10N, 1, 2, 16384, {{4, kExtentA, 16384}, {5, kExtentA, 16384}}}, 0},
        {{kHostThree, QM_RAID10N, 1, 3, 16384, {{5, kExtentB, 16384}, {6, kExtentB, 16384}, {7, kExtentB, 16384}}},
         kWriteBack},
        {{kHostTen, QM_RAID10N, 2, 2, 32768,
          {{0, kExtentB, 16384}, {1, kExtentB, 16384}, {2, kExtentB, 16384}, {3, kExtentB, 16384}}},
         QM_LD_CACHE_READ},
    };
    for (const Placed& p : placed) soak.Place(p.spec)->Cache = p.cache;
    CacheSoak::ConfigurationDone();
}

// Where a run keeps its images: ZD_KEEP_IMAGES/<test> (with a manifest) when set, else scratch.
std::string KeptOr(const std::string& scratch) {
    const char* keep = std::getenv("ZD_KEEP_IMAGES");
    if (keep == nullptr || *keep == '\0') return scratch;
    const testing::TestInfo* t = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(t->test_suite_name()) + "." + t->name();
    for (char& c : name)
        if (c == '/') c = '-';
    const std::string dir = std::string(keep) + "/" + name;
    std::filesystem::create_directories(dir);
    return dir;
}

bool Cached(uint16_t slot, uint64_t sector) {
    for (const QM_CacheTag* t = QM_CacheHashTable[QM_CacheBucket(sector)]; t != nullptr; t = t->pHashNext)
        if (t->MiniTag.Handle.Internal == slot && t->MiniTag.Sector == QM_CacheLineStart(sector)) return true;
    return false;
}

// A member brought back: it gets the other copy's data, as a rebuild would give it.
void Rebuild(CacheSoak& soak, uint16_t slot, uint32_t from, uint32_t to, uint64_t capacity) {
    std::vector<uint8_t> sector(512);
    for (uint64_t s = 0; s < capacity; s++) {
        const auto [good, at] = soak.Place(slot, s, from);
        const auto [stale, into] = soak.Place(slot, s, to);
        soak.Model().drive(good)->ReadDurable(at, 1, sector.data());
        soak.Model().drive(stale)->WriteDurable(into, 1, sector.data());
    }
}

// Every data buffer is free or held by a cached line (the core keeps four of its own).
void ExpectEveryBufferBack() {
    uint32_t held = 0;
    for (const QM_CacheTag* head : QM_CacheHashTable)
        for (const QM_CacheTag* t = head; t != nullptr; t = t->pHashNext)
            for (uint32_t b : t->MiniTag.pBuffer) held += b != 0;
    EXPECT_EQ(QM_FreeDataBufferCount + held + 4, QM_MaxFreeDataBufferCount) << "every buffer back";
}

void FlushAndVerify(CacheSoak& soak, const std::set<uint32_t>& mirrorCopies = {0, 1}) {
    for (uint16_t slot : {kHostStripe, kHostVolume, kHostMirror, kHostThree, kHostTen})
        EXPECT_EQ(soak.HostFlush(slot), QM_STS_SUCCESS) << "flush of array " << slot;
    EXPECT_TRUE(soak.RunUntilClean());
    for (uint16_t slot : {kHostStripe, kHostVolume, kHostThree, kHostTen}) soak.VerifyWholeImages(slot);
    soak.VerifyWholeImages(kHostMirror, mirrorCopies);
}

// Random host reads and writes over every array: every read matches the shadow, and after the
// host's flush every copy of every array does.
TEST_P(CacheSoakTest, HostRequestsMatchTheShadow) {
    const std::string dir = KeptOr(dir_.path());
    ExpectClean(Boot(dir, [&](CacheSoak& soak, CoreBench& bench) {
        PlaceHostArrays(soak);
        soak.WriteManifest(dir + "/manifest.txt");
        soak.RunHost(1200, 8);
        EXPECT_GT(soak.hostTally().bursts, 0u);
        EXPECT_GT(QM_Stats.ReadCacheHit, 0u);
        FlushAndVerify(soak, {0, 1});
        // More after the flush, then the host's flush again: nothing left dirty or in flight.
        soak.RunHost(200, 4);
        FlushAndVerify(soak, {0, 1});
        EXPECT_EQ(QM_DirtyLru.Entries + QM_Stats.CoreIocActive, 0u);
        ExpectEveryBufferBack();
        EXPECT_FALSE(bench.Printed("FAIL at ")) << bench.PrintedText();
    }));
}

// A mirror copy pulled in the middle of the run: the other copy serves and takes every write.
TEST_P(CacheSoakTest, HostRequestsGoOnWithAPulledCopy) {
    ExpectClean(Boot(KeptOr(dir_.path()), [](CacheSoak& soak, CoreBench& bench) {
        PlaceHostArrays(soak);
        soak.RunHost(300, 8);
        std::unique_ptr<sim::hw::Drive> pulled = soak.Model().Unplug(4);
        soak.RunHost(600, 8);
        EXPECT_TRUE(bench.Printed("FAIL at ")) << "the pulled copy's requests failed";
        FlushAndVerify(soak, {1});
    }));
}

// Media errors under copy 0 of the mirrors: the reads get the other copy's data, and
// copy 0 is rewritten with it.
TEST_P(CacheSoakTest, HostReadsRepairMediaErrorsFromAnotherCopy) {
    ExpectClean(Boot(KeptOr(dir_.path()), [](CacheSoak& soak, CoreBench& bench) {
        PlaceHostArrays(soak);
        soak.RunHost(400, 8);
        FlushAndVerify(soak, {0, 1});
        // One bad sector per drive: the hardware layer takes one forced rewrite per region of a
        // drive and refuses a second one there.
        std::set<int> drives;
        uint32_t repaired = 0;
        for (uint16_t slot : {kHostMirror, kHostTen, kHostTen}) {
            QM_CoreLogicalDeviceArray[slot]->PreferReadElement = 1;  // reads start on copy 0
            for (int tries = 0; tries < 50; tries++) {
                // A line the cache does not hold, so the read goes to the member.
                const uint64_t sector = soak.random().Below(16000) + 64;
                if (Cached(slot, sector - 10) || Cached(slot, sector + 29)) continue;
                const auto [port, lba] = soak.Place(slot, sector, 0);
                if (!drives.insert(port).second) continue;
                std::vector<uint8_t> garbage(512, 0xEE);
                soak.Model().drive(port)->WriteDurable(lba, 1, garbage.data());
                // Unreadable until rewritten (the hardware layer retries a failed read, so a
                // fault of one command would not be seen); the drive's reallocation on the
                // rewrite is what clears it.
                soak.Model().drive(port)->InjectMediaError(lba, 1, sim::hw::MediaFault::kRead, true);
                EXPECT_EQ(soak.HostNow(slot, QM_IOC_READ, sector - 10, 40), QM_STS_SUCCESS);
                soak.Model().drive(port)->ClearMediaErrors();
                repaired++;
                break;
            }
        }
        EXPECT_EQ(repaired, 3u);
        EXPECT_EQ(bench.PrintedText().find("BBR Failed"), std::string::npos) << bench.PrintedText();
        EXPECT_TRUE(bench.Printed("QM_GenericIoAttemptBBRFinishWrite() BBR Success dev:")) << bench.PrintedText();
        soak.VerifyWholeImages(kHostMirror, {0, 1});
        soak.VerifyWholeImages(kHostTen, {0, 1});
        soak.RunHost(300, 8);
        FlushAndVerify(soak, {0, 1});
    }));
}

// Every copy of a range failing: requests touching it fail with 25, none returns wrong data, the rest
// of the array goes on.
TEST_P(CacheSoakTest, HostRequestsOnARangeNoCopyServesFail) {
    ExpectClean(Boot(KeptOr(dir_.path()), [](CacheSoak& soak, CoreBench&) {
        PlaceHostArrays(soak);
        soak.RunHost(200, 8);
        const uint64_t bad = 4000;
        for (uint32_t c = 0; c < 2; c++) {
            const auto [port, lba] = soak.Place(kHostMirror, bad, c);
            soak.Model().drive(port)->InjectMediaError(lba, 8, sim::hw::MediaFault::kReadWrite, true);
        }
        soak.AllowHostFailures(true);
        EXPECT_EQ(soak.HostNow(kHostMirror, QM_IOC_READ, bad - 20, 30), QM_STS_IO_ERROR);
        EXPECT_EQ(soak.HostNow(kHostMirror, QM_IOC_WRITE, bad + 2, 3), QM_STS_IO_ERROR);
        soak.HostArrays({kHostMirror});
        soak.RunHost(300, 8);
        EXPECT_GT(soak.hostTally().failedReads + soak.hostTally().failedWrites, 0u);
        // The administrator replaces the disks' bad sectors and the members come back.
        for (uint32_t c = 0; c < 2; c++) soak.Model().drive(soak.Place(kHostMirror, bad, c).first)->ClearMediaErrors();
        QM_CoreLogicalDevice* mirror = QM_CoreLogicalDeviceArray[kHostMirror];
        const bool firstFailed = (mirror->Element(0, 0)->Flags & QM_CORE_LOG_ELEMENT_IO_FAILED) != 0;
        Rebuild(soak, kHostMirror, firstFailed ? 1 : 0, firstFailed ? 0 : 1, 16384);
        for (uint32_t e = 0; e < 2; e++) mirror->Element(0, e)->Flags = 0;
        mirror->State = QM_LOGICAL_STATE_NORMAL;
        soak.ShadowOf(kHostMirror).Set(bad, 8, zd::test::kUnknown);
        soak.AllowHostFailures(false);
        soak.HostArrays({});
        soak.RunHost(300, 8);
        FlushAndVerify(soak, {0, 1});
    }));
}

// Drives with their own write caches on: the host's flush of an array leaves its data on the
// members' media, not only in the drives' caches (the images hold it).
// The disks' settings of this machine turned the caches off at start-up; on, as a disk-settings
// command would leave them.
void DriveCachesOn(CacheSoak& soak) {
    for (int port : kPorts) {
        sim::hw::AtaTaskFile on;
        on.command = sim::hw::ata::kSetFeatures;
        on.features = sim::hw::ata::kSfEnableWriteCache;
        soak.Model().drive(port)->Begin(on, 0);
        ASSERT_TRUE(soak.Model().drive(port)->write_cache_on()) << port;
    }
}

TEST_P(CacheSoakTest, HostFlushReachesTheMediaOfDrivesWithWriteCaches) {
    const std::string dir = KeptOr(dir_.path());
    ExpectClean(Boot(
        dir,
        [&](CacheSoak& soak, CoreBench& bench) {
            PlaceHostArrays(soak);
            DriveCachesOn(soak);
            if (testing::Test::HasFatalFailure()) return;
            soak.HostArrays({kHostStripe, kHostThree});
            soak.RunHost(200, 8);
            size_t cached = 0;
            for (int port : kPorts) cached += soak.Model().drive(port)->dirty_sectors();
            EXPECT_GT(cached, 0u) << "the drives hold written sectors in their caches";
            for (uint16_t slot : {kHostStripe, kHostThree})
                EXPECT_EQ(soak.HostFlush(slot), QM_STS_SUCCESS) << "flush of array " << slot;
            // Only these two arrays were written: no drive may hold a sector in its cache now.
            for (int port : kPorts) EXPECT_EQ(soak.Model().drive(port)->dirty_sectors(), 0u) << "port " << port;
            for (uint16_t slot : {kHostStripe, kHostThree}) soak.VerifyWholeImages(slot);
            EXPECT_FALSE(bench.Printed("FAIL at ")) << bench.PrintedText();
        },
        {}, true));
}

// A member whose FLUSH CACHE fails fails the host's flush of its array (the host gets a check
// condition, not a promise its writes are durable); once the drive flushes again, so does the array.
TEST_P(CacheSoakTest, HostFlushFailsWhenAMemberCannotFlush) {
    const std::string dir = KeptOr(dir_.path());
    ExpectClean(Boot(
        dir,
        [&](CacheSoak& soak, CoreBench&) {
            PlaceHostArrays(soak);
            DriveCachesOn(soak);
            if (testing::Test::HasFatalFailure()) return;
            soak.HostArrays({kHostThree});
            soak.RunHost(100, 8);
            sim::hw::Drive& failing = *soak.Model().drive(6);
            failing.SetFlushFailing(true);
            EXPECT_EQ(soak.HostFlush(kHostThree), QM_STS_IO_ERROR);
            EXPECT_GT(failing.dirty_sectors(), 0u) << "what the drive could not flush is still only in its cache";
            for (int port : {5, 7}) EXPECT_EQ(soak.Model().drive(port)->dirty_sectors(), 0u) << "port " << port;
            EXPECT_EQ(soak.HostFlush(kHostStripe), QM_STS_SUCCESS) << "an array without the drive";
            failing.SetFlushFailing(false);
            EXPECT_EQ(soak.HostFlush(kHostThree), QM_STS_SUCCESS);
            EXPECT_EQ(failing.dirty_sectors(), 0u);
            soak.VerifyWholeImages(kHostThree);
        },
        {}, true));
}

// A crash with dirty lines written by the host: the data region survives and the next boot
// writes them back.
TEST_P(CacheSoakTest, HostWritesInAKeptRegionReachTheImagesAfterACrash) {
    const std::string dir = KeptOr(dir_.path());
    const std::string region = dir + "/data-region", shadows = dir + "/shadows";
    const BootResult crashed = Boot(dir, [&](CacheSoak& soak, CoreBench& bench) {
        PlaceHostArrays(soak);
        soak.WriteManifest(dir + "/manifest.txt");
        QM_DoFlush = 0;  // no delayed write-back: lines stay dirty
        soak.HostArrays({kHostStripe, kHostThree});
        soak.RunHost(300, 8);
        ASSERT_GT(QM_DirtyLru.Entries, 5u);
        WriteFile(shadows, soak.Save());
        const auto* area = static_cast<const uint8_t*>(bench.CacheArea());
        WriteFile(region, std::vector<uint8_t>(area, area + bench.CacheAreaBytes()));
        if (!testing::Test::HasFailure()) zd::test::CrashBoot();
    });
    EXPECT_EQ(crashed.signal, SIGKILL);
    ExpectClean(Boot(
        dir,
        [&](CacheSoak& soak, CoreBench& bench) {
            EXPECT_TRUE(bench.Printed(">>>> NV Recovery Complete Restored "));
            soak.Load(ReadFile(shadows));
            PlaceHostArrays(soak);
            zd::test::CacheDriver::Enter([] { QM_RetireDirtyData(); });
            EXPECT_TRUE(soak.RunUntilClean());
            for (uint16_t slot : {kHostStripe, kHostThree}) soak.VerifyWholeImages(slot);
            soak.RunHost(200, 8);
            FlushAndVerify(soak, {0, 1});
        },
        KeptRegion(region)));
}

// ---- parity arrays --------------------------------------------------------------------------------

// Parity arrays over the eight drives, at different extents of shared drives: RAID5 sets of three,
// four and five members and a RAID50 of two sets of three.
constexpr uint16_t kR3 = 1, kR4 = 2, kR5 = 3, kR50 = 4;
constexpr uint64_t kParityMemberSectors = 8192;
struct ParityArray {
    uint16_t slot;
    uint32_t sets, members;
    std::vector<int> ports;
    uint64_t extent;
};
const ParityArray kParityArrays[] = {
    {kR3, 1, 3, {0, 1, 2}, 65536},
    {kR4, 1, 4, {3, 4, 5, 6}, 65536},
    {kR5, 1, 5, {7, 0, 1, 2, 3}, 81920},
    {kR50, 2, 3, {4, 5, 6, 7, 0, 1}, 98304},
};

void PlaceParityArrays(CacheSoak& soak, uint32_t cache) {
    for (const ParityArray& p : kParityArrays) {
        std::vector<Member> members;
        for (int port : p.ports) members.push_back({port, p.extent, kParityMemberSectors});
        const uint64_t capacity = uint64_t{p.sets} * (p.members - 1) * kParityMemberSectors;
        soak.Place({p.slot, QM_RAID50, p.sets, p.members, capacity, members})->Cache = cache;
    }
    CacheSoak::ConfigurationDone();
}

// Every row of a parity array against the shadow, on the drives: each data sector of a member
// still plugged in, a data sector of a pulled member as the rest of its row gives it, and with
// nothing pulled every row exclusive-ors to zero.
void VerifyParityArray(CacheSoak& soak, const ParityArray& p, const std::set<int>& pulled = {}) {
    const uint64_t w = uint64_t{p.members - 1} * 128;
    const uint64_t capacity = uint64_t{p.sets} * w / 128 * kParityMemberSectors;
    const Shadow& shadow = soak.ShadowOf(p.slot);
    std::vector<std::vector<uint8_t>> row(p.members, std::vector<uint8_t>(512));
    for (uint64_t start = 0; start < capacity; start += w) {
        for (uint32_t t = 0; t < 128; t++) {
            int lost = -1;
            for (uint32_t j = 0; j < p.members; j++) {
                const bool parity = j + 1 == p.members;
                const auto [port, lba] = soak.Place(p.slot, parity ? start + t : start + j * 128 + t, 0, parity);
                if (pulled.count(port) != 0) {
                    lost = static_cast<int>(j);
                    continue;
                }
                soak.Model().drive(port)->ReadDurable(lba, 1, row[j].data());
            }
            std::vector<uint8_t> sum(512, 0);
            for (uint32_t j = 0; j < p.members; j++)
                if (static_cast<int>(j) != lost)
                    for (uint32_t i = 0; i < 512; i++) sum[i] ^= row[j][i];
            for (uint32_t j = 0; j + 1 < p.members; j++) {
                const uint64_t s = start + j * 128 + t;
                const std::vector<uint8_t>& got = static_cast<int>(j) == lost ? sum : row[j];
                const std::string what = "array " + std::to_string(p.slot) + (static_cast<int>(j) == lost ? " rebuilt" : " member");
                if (!zd::test::MatchesShadow(shadow[s], s, got.data(), what)) return;
            }
            if (lost < 0 && std::any_of(sum.begin(), sum.end(), [](uint8_t b) { return b != 0; })) {
                ADD_FAILURE() << "array " << p.slot << ": row " << start << " sector " << t << " does not exclusive-or to zero";
                return;
            }
        }
    }
}

void FlushAndVerifyParity(CacheSoak& soak, const std::set<int>& pulled = {}) {
    for (const ParityArray& p : kParityArrays) EXPECT_EQ(soak.HostFlush(p.slot), QM_STS_SUCCESS) << "flush of array " << p.slot;
    EXPECT_TRUE(soak.RunUntilClean());
    for (const ParityArray& p : kParityArrays) VerifyParityArray(soak, p, pulled);
}

// Random host reads and writes over the parity arrays: every read matches the shadow; after the
// host's flush every row holds the data and exclusive-ors to zero, and every buffer is back.
void RunParitySoak(CacheSoak& soak, CoreBench& bench, uint32_t cache) {
    PlaceParityArrays(soak, cache);
    soak.RunHost(900, 8);
    FlushAndVerifyParity(soak);
    EXPECT_EQ(QM_DirtyLru.Entries + QM_Stats.CoreIocActive, 0u);
    ExpectEveryBufferBack();
    EXPECT_FALSE(bench.Printed("FAIL at ")) << bench.PrintedText();
}

// Write-back off: whole stripes, read-modify-writes and small writes, each of them seen.
TEST_P(CacheSoakTest, ParityArrayRequestsMatchTheShadow) {
    ExpectClean(Boot(KeptOr(dir_.path()), [&](CacheSoak& soak, CoreBench& bench) {
        const uint32_t stripes = QM_Stats.StripeWrites, rmw = QM_Stats.RMWCacheAccesses;
        const uint32_t small = QM_Stats.OldDataReadAccess;
        RunParitySoak(soak, bench, QM_LD_CACHE_READ);
        EXPECT_GT(QM_Stats.StripeWrites, stripes);
        EXPECT_GT(QM_Stats.RMWCacheAccesses, rmw);
        EXPECT_GT(QM_Stats.OldDataReadAccess, small);
    }));
}

// Write-back on: the writes go to the cache and reach the members through the parity-array
// write-back.
TEST_P(CacheSoakTest, ParityArrayRequestsMatchTheShadowWithWriteBack) {
    ExpectClean(Boot(KeptOr(dir_.path()), [&](CacheSoak& soak, CoreBench& bench) {
        RunParitySoak(soak, bench, QM_LD_CACHE_READ | QM_LD_CACHE_WRITE);
    }));
}

// A member of every array pulled mid-run (a data member of some rows, the parity of others):
// reads are rebuilt from the rows, writes go on without it, and every row still gives the data;
// when the host's flush is done nothing is left over and every buffer is back.
void RunWithPulledMembers(CacheSoak& soak, CoreBench& bench, uint32_t cache) {
    PlaceParityArrays(soak, cache);
    soak.RunHost(300, 8);
    // Port 2 serves the three- and five-member sets, port 5 the four-member set and the RAID50.
    std::unique_ptr<sim::hw::Drive> first = soak.Model().Unplug(2);
    std::unique_ptr<sim::hw::Drive> second = soak.Model().Unplug(5);
    soak.RunHost(600, 8);
    EXPECT_TRUE(bench.Printed("FAIL at ")) << "the pulled members' requests failed";
    FlushAndVerifyParity(soak, {2, 5});
    EXPECT_EQ(QM_DirtyLru.Entries + QM_Stats.CoreIocActive, 0u);
    ExpectEveryBufferBack();
}

TEST_P(CacheSoakTest, ParityArrayRequestsGoOnWithAPulledMember) {
    ExpectClean(Boot(KeptOr(dir_.path()), [](CacheSoak& soak, CoreBench& bench) {
        RunWithPulledMembers(soak, bench, QM_LD_CACHE_READ);
    }));
}

// The same with the write-back on: a row whose parity member is gone is written back without
// it and gives back the buffers its parity was made in.
TEST_P(CacheSoakTest, ParityArrayWriteBackGoesOnWithAPulledMember) {
    ExpectClean(Boot(KeptOr(dir_.path()), [](CacheSoak& soak, CoreBench& bench) {
        RunWithPulledMembers(soak, bench, QM_LD_CACHE_READ | QM_LD_CACHE_WRITE);
    }));
}

// A seeded choice of one drive for each of the slots, no drive twice, slot k taking a drive of
// candidates[k]; empty when there is none.
std::vector<int> DistinctDrives(const std::vector<std::vector<int>>& candidates, zd::test::Random& random) {
    std::vector<int> chosen;
    std::set<int> used;
    std::function<bool(size_t)> choose = [&](size_t k) {
        if (k == candidates.size()) return true;
        std::vector<int> order = candidates[k];
        for (size_t i = order.size(); i > 1; i--) std::swap(order[i - 1], order[random.Below(static_cast<uint32_t>(i))]);
        for (int port : order) {
            if (!used.insert(port).second) continue;
            chosen.push_back(port);
            if (choose(k + 1)) return true;
            chosen.pop_back();
            used.erase(port);
        }
        return false;
    };
    if (!choose(0)) chosen.clear();
    return chosen;
}

// Media errors under data members, one drive each (a drive rewrites a bad region once; a second
// rewrite of it fails the drive): a read of the sector gets it rebuilt from its row and
// rewritten, a small write over it rebuilds the old data first; the images end right.
TEST_P(CacheSoakTest, ParityArraysRepairMediaErrorsFromTheRow) {
    ExpectClean(Boot(KeptOr(dir_.path()), [](CacheSoak& soak, CoreBench& bench) {
        PlaceParityArrays(soak, QM_LD_CACHE_READ);
        soak.RunHost(300, 8);
        FlushAndVerifyParity(soak);
        std::vector<std::vector<int>> candidates;
        for (const ParityArray& p : kParityArrays) candidates.insert(candidates.end(), 2, p.ports);
        const std::vector<int> drives = DistinctDrives(candidates, soak.random());
        ASSERT_EQ(drives.size(), candidates.size());
        uint32_t repaired = 0;
        size_t slot = 0;
        for (const ParityArray& p : kParityArrays) {
            const uint64_t capacity = uint64_t{p.sets} * (p.members - 1) * kParityMemberSectors;
            for (uint32_t flags : {QM_IOC_READ, QM_IOC_WRITE}) {
                const int drive = drives[slot++];
                for (int tries = 0; tries < 2000; tries++) {
                    const uint64_t sector = soak.random().Below(static_cast<uint32_t>(capacity - 64)) + 32;
                    if (Cached(p.slot, sector)) continue;
                    const auto [port, lba] = soak.Place(p.slot, sector, 0);
                    if (port != drive) continue;
                    std::vector<uint8_t> garbage(512, 0xEE);
                    soak.Model().drive(port)->WriteDurable(lba, 1, garbage.data());
                    soak.Model().drive(port)->InjectMediaError(lba, 1, sim::hw::MediaFault::kRead, true);
                    if (flags == QM_IOC_READ)
                        EXPECT_EQ(soak.HostNow(p.slot, QM_IOC_READ, sector - 10, 20), QM_STS_SUCCESS);
                    else
                        EXPECT_EQ(soak.HostNow(p.slot, QM_IOC_WRITE, sector - 2, 5), QM_STS_SUCCESS);
                    soak.Model().drive(port)->ClearMediaErrors();
                    repaired++;
                    break;
                }
            }
        }
        EXPECT_EQ(repaired, 8u);
        EXPECT_TRUE(bench.Printed("QM_StartReadRebuild() media error dev:")) << bench.PrintedText();
        EXPECT_EQ(bench.PrintedText().find("BBR Failed"), std::string::npos) << bench.PrintedText();
        FlushAndVerifyParity(soak);
        soak.RunHost(300, 8);
        FlushAndVerifyParity(soak);
    }));
}

// Two failures in some rows of the four-member set: a member pulled and a range of another
// member unreadable.  Requests touching those rows may fail, but none returns wrong data; the
// rest of the array goes on.
TEST_P(CacheSoakTest, ParityArrayWithTwoFailuresNeverGivesWrongData) {
    ExpectClean(Boot(KeptOr(dir_.path()), [](CacheSoak& soak, CoreBench&) {
        PlaceParityArrays(soak, QM_LD_CACHE_READ);
        soak.RunHost(200, 8);
        FlushAndVerifyParity(soak);
        std::unique_ptr<sim::hw::Drive> pulled = soak.Model().Unplug(4);
        const ParityArray& r4 = kParityArrays[1];
        soak.Model().drive(5)->InjectMediaError(r4.extent + 2048, 1024, sim::hw::MediaFault::kReadWrite, true);
        soak.AllowHostFailures(true);
        soak.HostArrays({kR4});
        const CacheSoak::HostTally before = soak.hostTally();
        soak.RunHost(400, 8);
        const CacheSoak::HostTally& t = soak.hostTally();
        EXPECT_GT(t.failedReads + t.failedWrites, before.failedReads + before.failedWrites) << "rows with two failures refuse";
        EXPECT_GT(t.reads - before.reads, t.failedReads - before.failedReads) << "the other rows still serve";
    }));
}

// The parity line of a row, when cached.
const QM_CacheTag* ParityLine(uint16_t slot, uint64_t row) {
    const uint16_t handle = static_cast<uint16_t>(slot | QM_HANDLE_RAID5_PARITY);
    for (const QM_CacheTag* t = QM_CacheHashTable[QM_CacheBucket(row)]; t != nullptr; t = t->pHashNext)
        if (t->MiniTag.Handle.Internal == handle && t->MiniTag.Sector == row) return t;
    return nullptr;
}

// A crash in the middle of a row's write-back (drive write caches off, the data region kept): the
// data member took its new sectors, the parity member's write never ended, so the row is torn.
// Shapes: the whole row dirty (full-stripe write-back) and ten sectors of one line (the old data
// and parity read first).
struct CutShape {
    const char* name;
    uint32_t first, count;  // within the row
};
const CutShape kCutShapes[] = {{"whole row", 0, (4 - 1) * 128}, {"ten sectors", 10, 10}};
constexpr uint32_t kParityWriteBack = QM_LD_CACHE_READ | QM_LD_CACHE_WRITE;

// What a boot about to crash leaves the next one in `dir`: the shadows and the data region.
void SaveForTheNextBoot(CacheSoak& soak, CoreBench& bench, const std::string& dir) {
    WriteFile(dir + "/shadows", soak.Save());
    const auto* area = static_cast<const uint8_t*>(bench.CacheArea());
    WriteFile(dir + "/data-region", std::vector<uint8_t>(area, area + bench.CacheAreaBytes()));
}

// The boot that crashes with the row of array kR4 cut off mid write-back; what the next boot
// needs is kept in `dir`: the data region, the shadows and the row.
void CrashMidRowWriteBack(CacheSoak& soak, CoreBench& bench, const CutShape& shape, const std::string& dir) {
    const ParityArray& r4 = kParityArrays[1];
    PlaceParityArrays(soak, kParityWriteBack);
    QM_DoFlush = 0;  // only the test starts write-backs
    soak.HostArrays({kR4});
    soak.RunHost(150, 8);
    FlushAndVerifyParity(soak);
    const uint64_t rows = kParityMemberSectors / 128;
    const uint64_t row = uint64_t{soak.random().Below(static_cast<uint32_t>(rows))} * (r4.members - 1) * 128;
    ASSERT_EQ(soak.HostNow(kR4, QM_IOC_WRITE, row + shape.first, shape.count), QM_STS_SUCCESS);
    ASSERT_EQ(QM_DirtyLru.Entries, (shape.count + 127) / 128) << "only the row's lines are dirty";
    // The parity member's next write never ends; reads still do.
    soak.Model().drive(soak.Place(kR4, row, 0, true).first)->InjectHang(1, sim::hw::ata::kWriteDmaExt);
    zd::test::CacheDriver::Enter([] { QM_RetireDirtyData(); });
    soak.rig().RunFor(200 * hwp::kMs);
    const QM_CacheTag* parity = ParityLine(kR4, row);
    ASSERT_NE(parity, nullptr);
    ASSERT_TRUE(QM_IsTagDirty(parity)) << "the parity line is kept dirty while the members are written";
    // The data members already hold the new sectors.
    const Shadow& shadow = soak.ShadowOf(kR4);
    std::vector<uint8_t> sector(512);
    for (uint64_t s = row + shape.first; s < row + shape.first + shape.count; s += 37) {
        const auto [port, lba] = soak.Place(kR4, s, 0);
        soak.Model().drive(port)->ReadDurable(lba, 1, sector.data());
        ASSERT_TRUE(zd::test::MatchesShadow(shadow[s], s, sector.data(), "data member"));
    }
    SaveForTheNextBoot(soak, bench, dir);
    WriteFile(dir + "/row", std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(&row),
                                                 reinterpret_cast<const uint8_t*>(&row) + sizeof(row)));
    if (!testing::Test::HasFailure()) zd::test::CrashBoot();
}

// The replay's write-back step, as a rescan runs it, to its end.
void RunReplayWriteBack(CacheSoak& soak) {
    static bool replayed = false;
    replayed = false;
    zd::test::CacheDriver::Enter([] {
        QM_CoreIoc* b = QM_GetIocNonBlocking(nullptr);
        b->pCallback = [](QM_Ioc* x) {
            replayed = true;
            QM_FreeIoc(static_cast<QM_CoreIoc*>(x));
        };
        QM_FlushCache(b);
    });
    ASSERT_TRUE(soak.rig().RunUntil([] { return replayed; }, 60 * hwp::kSec, 20 * hwp::kMs));
}

// The boot after the crash: the lines restored, the shadows and the arrays back.
void BackAfterTheCut(CacheSoak& soak, CoreBench& bench, const std::string& dir) {
    EXPECT_TRUE(bench.Printed(">>>> NV Recovery Complete Restored "));
    soak.Load(ReadFile(dir + "/shadows"));
    PlaceParityArrays(soak, kParityWriteBack);
}

uint64_t CutRow(const std::string& dir) {
    const std::vector<uint8_t> bytes = ReadFile(dir + "/row");
    uint64_t row = 0;
    EXPECT_EQ(bytes.size(), sizeof(row));
    if (bytes.size() == sizeof(row)) std::memcpy(&row, bytes.data(), sizeof(row));
    return row;
}

uint64_t CacheSoakTest::CutOffRow(const CutShape& shape, const std::string& dir) {
    std::filesystem::create_directories(dir);
    const BootResult crashed =
        Boot(dir, [&](CacheSoak& soak, CoreBench& bench) { CrashMidRowWriteBack(soak, bench, shape, dir); });
    EXPECT_EQ(crashed.signal, SIGKILL);
    return CutRow(dir);
}

void CacheSoakTest::AfterEachCut(const std::string& name,
                                 const std::function<void(CacheSoak&, CoreBench&, const CutShape&, uint64_t)>& body,
                                 size_t first) {
    for (size_t k = first; k < std::size(kCutShapes); k++) {
        const CutShape& shape = kCutShapes[k];
        SCOPED_TRACE(shape.name);
        const std::string dir = KeptOr(dir_.path()) + "/" + name + std::to_string(shape.count);
        const uint64_t row = CutOffRow(shape, dir);
        if (HasFailure()) return;
        ExpectClean(Boot(
            dir,
            [&](CacheSoak& soak, CoreBench& bench) {
                BackAfterTheCut(soak, bench, dir);
                body(soak, bench, shape, row);
            },
            KeptRegion(dir + "/data-region")));
    }
}

// The next boot finds the row's parity line dirty, writes it back, and every row of every parity
// array is whole again.
TEST_P(CacheSoakTest, ParityRowCutOffMidWriteBackIsWholeAfterTheCrash) {
    AfterEachCut("", [](CacheSoak& soak, CoreBench&, const CutShape&, uint64_t row) {
        const QM_CacheTag* parity = ParityLine(kR4, row);
        ASSERT_NE(parity, nullptr) << "restored";
        EXPECT_TRUE(QM_IsTagDirty(parity));
        zd::test::CacheDriver::Enter([] { QM_RetireDirtyData(); });
        EXPECT_TRUE(soak.RunUntilClean());
        for (const ParityArray& p : kParityArrays) VerifyParityArray(soak, p);
        soak.RunHost(150, 8);
        FlushAndVerifyParity(soak);
    });
}

// The member of array kR4 holding data chunk 2 of `row`, pulled, and every array on it told of
// it by host reads of two whole rows (away from `row`); the pulled port.
int PullAndLearn(CacheSoak& soak, uint64_t row, std::unique_ptr<sim::hw::Drive>* pulled) {
    const int port = soak.Place(kR4, row + 2 * 128, 0).first;
    *pulled = soak.Model().Unplug(port);
    for (const ParityArray& p : kParityArrays) {
        if (std::find(p.ports.begin(), p.ports.end(), port) == p.ports.end()) continue;
        const uint64_t w = uint64_t{p.sets} * (p.members - 1) * 128;
        const uint64_t capacity = kParityMemberSectors / 128 * w;
        const uint64_t start = p.slot == kR4 ? row + w : 0;
        for (uint64_t s = start; s < start + 2 * w; s += 128)
            EXPECT_EQ(soak.HostNow(p.slot, QM_IOC_READ, s % capacity, 128), QM_STS_SUCCESS);
        EXPECT_EQ(QM_CoreLogicalDeviceArray[p.slot]->State, uint32_t{QM_LOGICAL_STATE_CRITICAL})
            << "array " << p.slot << " knows of the pull";
    }
    return port;
}

// For each shape: the boot after the cut, with the arrays brought in after the start-up's replay
// as a rescan brings them; the rescan's replay write-back first, or not, or not with a member of
// the row pulled and known to be gone; then a host write to another line of the row than the cut
// one where there is one, which finds the row written back when it ends; the write-back, and the
// row exclusive-ors to zero (gives its data without the pulled member) and reads back.
void CacheSoakTest::HostWriteToARecoveredRow(const std::string& name, Meeting meeting) {
    AfterEachCut(name, [meeting](CacheSoak& soak, CoreBench&, const CutShape& shape, uint64_t row) {
        QM_DoFlush = 0;  // nothing else writes back before the host write
        ASSERT_TRUE(QM_IsTagDirty(ParityLine(kR4, row)));
        if (meeting == Meeting::kAfterTheReplay) {
            RunReplayWriteBack(soak);
            if (testing::Test::HasFatalFailure()) return;
            const QM_CacheTag* parity = ParityLine(kR4, row);
            EXPECT_TRUE(parity == nullptr || !QM_IsTagDirty(parity)) << "the replay wrote the row back";
        }
        std::unique_ptr<sim::hw::Drive> drive;
        std::set<int> pulled;
        if (meeting == Meeting::kUnresolvedDegraded) pulled.insert(PullAndLearn(soak, row, &drive));
        const uint64_t other = row + (shape.count < 128 ? 200 : 0);
        ASSERT_EQ(soak.HostNow(kR4, QM_IOC_WRITE, other, 20), QM_STS_SUCCESS);
        const QM_CacheTag* parity = ParityLine(kR4, row);
        EXPECT_TRUE(parity == nullptr || !QM_IsTagDirty(parity)) << "the row was written back before the write";
        FlushAndVerifyParity(soak, pulled);
        for (uint64_t s = row; s < row + 3 * 128; s += 32) EXPECT_EQ(soak.HostNow(kR4, QM_IOC_READ, s, 32), QM_STS_SUCCESS);
    });
}

// The rescan's replay writes the recovered row back before a host write can change it.
TEST_P(CacheSoakTest, ARecoveredParityRowOfAnArrayBroughtInLaterIsWrittenBeforeHostWrites) {
    HostWriteToARecoveredRow("later", Meeting::kAfterTheReplay);
}

// A host write reaches the row while its recovered parity line is still unresolved: the write
// waits while the row is written back as the cache holds it, then goes in.
TEST_P(CacheSoakTest, AHostWriteMeetingARecoveredParityLineLeavesTheRowWhole) {
    HostWriteToARecoveredRow("met", Meeting::kUnresolved);
}

// The same with a member of the row gone: its data lives only in the row's parity, so the parity
// line must reach the members before anything else changes the row.
TEST_P(CacheSoakTest, AHostWriteMeetingARecoveredParityLineOfADegradedRowLeavesItWhole) {
    HostWriteToARecoveredRow("degraded", Meeting::kUnresolvedDegraded);
}

// The power fails again after such a host write, before any write-back: the boot after that
// finds the row whole on the members but for the write, and its write-back leaves it whole.
TEST_P(CacheSoakTest, APowerLossAfterAHostWriteIntoARecoveredRowLeavesTheRowWhole) {
    for (const CutShape& shape : kCutShapes) {
        SCOPED_TRACE(shape.name);
        const std::string dir = KeptOr(dir_.path()) + "/again" + std::to_string(shape.count);
        const uint64_t row = CutOffRow(shape, dir);
        if (HasFailure()) return;
        const uint64_t other = row + (shape.count < 128 ? 200 : 0);
        const BootResult second = Boot(
            dir,
            [&](CacheSoak& soak, CoreBench& bench) {
                BackAfterTheCut(soak, bench, dir);
                QM_DoFlush = 0;
                ASSERT_EQ(soak.HostNow(kR4, QM_IOC_WRITE, other, 20), QM_STS_SUCCESS);
                ASSERT_NE(QM_DirtyLru.Entries, 0u) << "the write is only in the cache";
                SaveForTheNextBoot(soak, bench, dir);
                if (!testing::Test::HasFailure()) zd::test::CrashBoot();
            },
            KeptRegion(dir + "/data-region"));
        EXPECT_EQ(second.signal, SIGKILL);
        if (HasFailure()) return;
        ExpectClean(Boot(
            dir,
            [&](CacheSoak& soak, CoreBench& bench) {
                BackAfterTheCut(soak, bench, dir);
                zd::test::CacheDriver::Enter([] { QM_RetireDirtyData(); });
                EXPECT_TRUE(soak.RunUntilClean());
                FlushAndVerifyParity(soak);
                for (uint64_t s = row; s < row + 3 * 128; s += 32)
                    EXPECT_EQ(soak.HostNow(kR4, QM_IOC_READ, s, 32), QM_STS_SUCCESS);
            },
            KeptRegion(dir + "/data-region")));
    }
}

// The replay's write-back of such a row fails (two members refuse the writes): it is told, and the
// lines that can never be written are dropped as the retire scheduler drops them (1048).
TEST_P(CacheSoakTest, AFailedReplayWriteBackIsTold) {
    AfterEachCut(
        "failed",
        [](CacheSoak& soak, CoreBench& bench, const CutShape& shape, uint64_t row) {
            QM_DoFlush = 0;
            for (const bool parity : {false, true}) {
                const auto [port, lba] = soak.Place(kR4, row + shape.first, 0, parity);
                soak.Model().drive(port)->InjectMediaError(lba, shape.count, sim::hw::MediaFault::kWrite, true);
            }
            RunReplayWriteBack(soak);
            if (testing::Test::HasFatalFailure()) return;
            EXPECT_TRUE(bench.Logged("QM_FlushCache: Logical device " + std::to_string(kR4) + " write-back failed, status 25"))
                << bench.PrintedText();
            EXPECT_GT(soak.rig().Count(QM_MSG_DELAYED_WRITE_LOST), 0u);
        },
        1);  // ten sectors
}

// Rows of the parity arrays whose parity line is dirty: (array, row start).
std::vector<std::pair<uint16_t, uint64_t>> DirtyParityRows() {
    std::vector<std::pair<uint16_t, uint64_t>> rows;
    for (const QM_CacheTag* head : QM_CacheHashTable)
        for (const QM_CacheTag* t = head; t != nullptr; t = t->pHashNext)
            if ((t->MiniTag.Handle.Internal & QM_HANDLE_RAID5_PARITY) && QM_IsTagDirty(t)) {
                const uint64_t row = t->MiniTag.Sector;  // the mini tag is packed: no reference to it
                rows.emplace_back(static_cast<uint16_t>(QM_CacheHandleSlot(t->MiniTag.Handle)), row);
            }
    std::sort(rows.begin(), rows.end());
    return rows;
}

// Random host traffic over every parity array with the write-back on, then a power loss at a
// seeded moment of the write-backs that follow, with rows cut off mid write-back.  The next boot
// brings the arrays in after its start-up (as a rescan does, so no replay writes them back), with
// a seeded member of a cut row's array gone at the restart, or a seeded member gone before the
// cut (and still gone), as `pull` says; host writes go at once into every cut row, among random
// traffic: each waits while its row is written back.  In the end every
// read matched the shadow, and after the host's flush every row holds the data and exclusive-ors
// to zero (or gives its data without the pulled member).
void CacheSoakTest::HostTrafficAfterACut(Pull pull) {
    const std::string dir = KeptOr(dir_.path()) + "/traffic";
    std::filesystem::create_directories(dir);
    int gone = -1;
    const BootResult crashed = Boot(dir, [&](CacheSoak& soak, CoreBench& bench) {
        PlaceParityArrays(soak, kParityWriteBack);
        QM_DoFlush = 0;  // only the test starts write-backs
        soak.RunHost(250, 8);
        std::unique_ptr<sim::hw::Drive> drive;
        if (pull == Pull::kBeforeTheCut) {
            gone = kPorts[soak.random().Below(static_cast<uint32_t>(std::size(kPorts)))];
            drive = soak.Model().Unplug(gone);
            soak.RunHost(150, 8);
            WriteFile(dir + "/pulled", std::vector<uint8_t>{static_cast<uint8_t>(gone)});
        }
        ASSERT_GT(QM_DirtyLru.Entries, 0u);
        const uint32_t steps = 1 + soak.random().Below(40);
        for (uint32_t step = 0; step < 2000; step++) {
            if (QM_DirtyLru.Entries == 0 && DirtyParityRows().empty()) soak.RunHost(60, 8);  // all written back
            if (step % 25 == 0) zd::test::CacheDriver::Enter([] { QM_RetireDirtyData(); });
            soak.rig().RunFor(hwp::kMs);
            if (step >= steps && !DirtyParityRows().empty()) break;
        }
        ASSERT_FALSE(DirtyParityRows().empty()) << "the power goes with rows mid write-back";
        SaveForTheNextBoot(soak, bench, dir);
        if (!testing::Test::HasFailure()) zd::test::CrashBoot();
    });
    EXPECT_EQ(crashed.signal, SIGKILL);
    if (HasFailure()) return;
    ExpectClean(Boot(
        dir,
        [&](CacheSoak& soak, CoreBench& bench) {
            BackAfterTheCut(soak, bench, dir);
            std::unique_ptr<sim::hw::Drive> drive;
            std::set<int> pulled;
            if (pull == Pull::kBeforeTheCut) {
                const std::vector<uint8_t> port = ReadFile(dir + "/pulled");
                ASSERT_EQ(port.size(), 1u);
                drive = soak.Model().Unplug(port[0]);
                pulled.insert(port[0]);
            }
            QM_DoFlush = 0;  // the rows wait for the host writes
            const std::vector<std::pair<uint16_t, uint64_t>> cut = DirtyParityRows();
            ASSERT_FALSE(cut.empty()) << "restored";
            if (pull == Pull::kAtRestart) {
                const uint16_t slot = cut[soak.random().Below(static_cast<uint32_t>(cut.size()))].first;
                for (const ParityArray& p : kParityArrays) {
                    if (p.slot != slot) continue;
                    const int port = p.ports[soak.random().Below(static_cast<uint32_t>(p.ports.size()))];
                    drive = soak.Model().Unplug(port);
                    pulled.insert(port);
                }
            }
            auto arrayOf = [](uint16_t slot) -> const ParityArray& {
                return *std::find_if(std::begin(kParityArrays), std::end(kParityArrays),
                                     [slot](const ParityArray& a) { return a.slot == slot; });
            };
            // Reads of the cut rows first: a row missing a member gives its data from the parity
            // line the cache holds, not from the parity the members hold.
            for (const auto& [slot, row] : cut)
                EXPECT_EQ(soak.HostNow(slot, QM_IOC_READ, row, (arrayOf(slot).members - 1) * 128), QM_STS_SUCCESS)
                    << "array " << slot << " row " << row;
            for (const auto& [slot, row] : cut) {
                const ParityArray& p = arrayOf(slot);
                const uint64_t width = uint64_t{p.members - 1} * 128;
                const uint64_t capacity = uint64_t{p.sets} * (p.members - 1) * kParityMemberSectors;
                const uint64_t at = row + soak.random().Below(static_cast<uint32_t>(width));
                const uint32_t count =
                    static_cast<uint32_t>(std::min<uint64_t>(1 + soak.random().Below(256), capacity - at));
                EXPECT_EQ(soak.HostNow(slot, QM_IOC_WRITE, at, count), QM_STS_SUCCESS) << "array " << slot << " row " << row;
                const QM_CacheTag* parity = ParityLine(slot, row);
                EXPECT_TRUE(parity == nullptr || !QM_IsTagDirty(parity)) << "array " << slot << " row " << row << " written back first";
            }
            QM_DoFlush = 1;
            soak.RunHost(300, 8);
            FlushAndVerifyParity(soak, pulled);
            EXPECT_EQ(QM_DirtyLru.Entries + QM_Stats.CoreIocActive, 0u);
            EXPECT_EQ(soak.rig().Count(QM_MSG_DELAYED_WRITE_LOST), 0u);
            EXPECT_FALSE(bench.Printed("write refused")) << bench.PrintedText();
        },
        KeptRegion(dir + "/data-region")));
}

TEST_P(CacheSoakTest, HostTrafficIntoRowsCutOffByAPowerLossKeepsThemWhole) { HostTrafficAfterACut(Pull::kNone); }

// The same with a member gone at the restart: the data it held lives only in the rows' parity,
// the cut rows' in their parity lines.
TEST_P(CacheSoakTest, HostTrafficIntoRowsCutOffByAPowerLossKeepsThemWholeWithAMemberGone) {
    HostTrafficAfterACut(Pull::kAtRestart);
}

// The same with a member gone before the cut: the rows were written back without it.
TEST_P(CacheSoakTest, HostTrafficIntoRowsCutOffByAPowerLossKeepsThemWholeWithAMemberGoneBefore) {
    HostTrafficAfterACut(Pull::kBeforeTheCut);
}

INSTANTIATE_TEST_SUITE_P(Seeds, CacheSoakTest, testing::ValuesIn(zd::test::SoakSeeds({1, 20261217})), Name);

}  // namespace
}  // namespace cachesoak
