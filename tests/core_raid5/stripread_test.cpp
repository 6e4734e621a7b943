// Reads of a critical parity array that span chunks: only the touched buffers are read while
// their members answer; a touched chunk that cannot be read is rebuilt from every other member
// once and the row stays cached; dirty cached data reaches the host; failures give 25, never
// wrong data, and leave nothing wrong in the cache.
#include <array>

#include "qm_raid5.h"
#include "raid5_fixture.h"

namespace zd::test::genio {
namespace {

constexpr uint64_t kRow = 384;

class StripeReadTest : public Raid5Test {
protected:
    QM_CoreLogicalDevice* Critical(uint32_t members = 4) {
        QM_CoreLogicalDevice* a = Raid5(1, members);
        for (uint64_t row = 0; row < 3; row++) FillRow(a, row * Width(a), 30 + static_cast<uint32_t>(row));
        a->State = QM_LOGICAL_STATE_CRITICAL;
        return a;
    }
    void Missing(QM_CoreLogicalDevice* a, uint32_t j) {
        ElementByHandle(a, MemberOf(a, kRow, j))->Flags |= QM_CORE_LOG_ELEMENT_DEVICE_FAILED;
    }
    // The member reads of the log as (position, first sector within the chunk, count).
    std::vector<std::array<uint32_t, 3>> Reads(QM_CoreLogicalDevice* a) {
        std::vector<std::array<uint32_t, 3>> out;
        for (const auto& r : Of(bus_.Log(), QM_IOC_READ)) {
            for (uint32_t j = 0; j < a->SecondCount; j++) {
                if (MemberOf(a, kRow, j) != r.handle) continue;
                const uint64_t base = j + 1 == a->SecondCount ? ParityPlace(kRow).second : RawPlace(kRow + j * 128).second;
                out.push_back({j, static_cast<uint32_t>(r.sector - base), r.count});
            }
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // No line of the row holds valid data the members do not.
    void ExpectCacheTrue(const QM_CoreLogicalDevice* a) {
        for (uint32_t j = 0; j + 1 < a->SecondCount; j++)
            if (const QM_CacheTag* t = Line(kR5, kRow + j * 128)) ExpectCached(t, shadow_[kR5]);
    }
};

// What is read, by where the read lies and which member is missing.
struct Case {
    const char* name;
    uint64_t sector;
    uint32_t count;
    uint32_t missing;  // data position whose member is missing (4: none)
    bool external;
    std::vector<std::array<uint32_t, 3>> reads;
};
class WhatIsReadTest : public StripeReadTest, public testing::WithParamInterface<Case> {};
INSTANTIATE_TEST_SUITE_P(
    Cases, WhatIsReadTest,
    testing::Values(
        Case{"TouchedUnitsOnly", kRow + 40, 120, 2, false, {{0, 32, 96}, {1, 0, 32}}},
        Case{"TouchedUnitsOnlyExternalMode", kRow + 40, 120, 2, true, {{0, 32, 96}, {1, 0, 32}}},
        Case{"MissingChunkRebuildsTheRow", kRow + 100, 100, 1, false, {{0, 0, 128}, {2, 0, 128}, {3, 0, 128}}},
        Case{"MissingChunkRebuildsTheRowExternalMode", kRow + 100, 100, 1, true, {{0, 0, 128}, {2, 0, 128}, {3, 0, 128}}},
        Case{"MissingFirstChunk", kRow + 5, 300, 0, false, {{1, 0, 128}, {2, 0, 128}, {3, 0, 128}}}),
    [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST_P(WhatIsReadTest, ReadsOnlyWhatItNeedsAndRepeatsFromTheCache) {
    const Case& c = GetParam();
    QM_CoreLogicalDevice* a = Critical();
    init_->UseExternalMode = c.external ? 1 : 0;
    Missing(a, c.missing);
    bus_.ClearLog();
    g_printed.clear();
    ASSERT_EQ(ReadNow(kR5, c.sector, c.count), QM_STS_SUCCESS) << [&] { std::string o; for (auto& p : g_printed) o += p; for (const auto& q : bus_.Log()) o += std::to_string(q.handle) + ":" + std::to_string(q.sector) + "+" + std::to_string(q.count) + "/" + std::to_string(q.status) + (q.flags & QM_IOC_READ ? "R " : "W "); return o; }();
    EXPECT_EQ(Reads(a), c.reads);
    EXPECT_TRUE(Of(bus_.Log(), QM_IOC_WRITE).empty());
    ExpectCacheTrue(a);
    bus_.ClearLog();
    ASSERT_EQ(ReadNow(kR5, c.sector, c.count), QM_STS_SUCCESS);
    EXPECT_TRUE(bus_.Log().empty()) << "served from the cache";
    ExpectQuiet();
}

// Dirty cached sectors inside the read reach the host over what the disks give, whether the
// chunk is read or rebuilt; the dirty data stays dirty.
class DirtyReadTest : public StripeReadTest, public testing::WithParamInterface<uint32_t> {};
INSTANTIATE_TEST_SUITE_P(Missing, DirtyReadTest, testing::Values(2u, 1u));

TEST_P(DirtyReadTest, CachedDirtySectorsReachTheHost) {
    QM_CoreLogicalDevice* a = Critical();
    a->Cache = QM_LD_CACHE_READ | QM_LD_CACHE_WRITE;
    QM_ActiveBuffersLimitLower = 1000;  // the dirty data stays in the cache
    ASSERT_EQ(WriteNow(kR5, kRow + 140, 10, 44), QM_STS_SUCCESS);
    ASSERT_TRUE(QM_IsTagDirty(Line(kR5, kRow + 128)));
    Missing(a, GetParam());
    bus_.ClearLog();
    ASSERT_EQ(ReadNow(kR5, kRow + 100, 100), QM_STS_SUCCESS);
    EXPECT_FALSE(Of(bus_.Log(), QM_IOC_READ).empty());
    EXPECT_TRUE(QM_IsTagDirty(Line(kR5, kRow + 128))) << "still to be written";
    ExpectCached(Line(kR5, kRow + 128), shadow_[kR5]);
    EXPECT_EQ(QM_Stats.CoreIocActive, 0u);
    ExpectBuffersAccounted();
}

// A critical array's row driver handed a read of no sectors at a line's start (the whole-
// stripe read path) ends it at once without a member request; it used to wait for members
// it never asked.
TEST_F(StripeReadTest, TheRowDriverEndsAnEmptyStripeRead) {
    QM_CoreLogicalDevice* a = Critical();
    Missing(a, 0);
    for (uint32_t cache : {0u, uint32_t(QM_LD_CACHE_READ)}) {
        SCOPED_TRACE(cache);
        a->Cache = cache;
        bus_.ClearLog();
        QM_Ioc* r = Host(kR5, QM_IOC_READ, kRow, 0);
        const size_t before = g_completed.size();
        QM_CoreLogicalDeviceDriverArray[kR5].pStartIo(r);
        QM_DrainCallbackQueue();
        bool ended = false;
        for (size_t i = before; i < g_completed.size(); i++)
            if (g_completed[i].block == r) {
                ended = true;
                EXPECT_EQ(g_completed[i].status, static_cast<uint32_t>(QM_STS_SUCCESS));
            }
        EXPECT_TRUE(ended) << "the read never ended";
        EXPECT_TRUE(bus_.Log().empty());
    }
}

// A media error in a touched chunk: the data comes rebuilt and the chunk is written back.
// A read or write of no sectors ends at once with success and sends nothing to a member,
// whatever the array's state and cache: a member command cannot carry a count of 0.
TEST_F(StripeReadTest, AnEmptyTransferEndsAndReachesNoMember) {
    const struct {
        const char* what;
        uint32_t cache;
        bool critical;
        uint32_t flags;
    } cases[] = {
        {"uncached read", 0, false, QM_IOC_READ},
        {"uncached write", 0, false, QM_IOC_WRITE},
        {"cached read", QM_LD_CACHE_READ | QM_LD_CACHE_WRITE, false, QM_IOC_READ},
        {"cached write", QM_LD_CACHE_READ | QM_LD_CACHE_WRITE, false, QM_IOC_WRITE},
        {"critical uncached read", 0, true, QM_IOC_READ},
        {"critical uncached write", 0, true, QM_IOC_WRITE},
        {"critical cached read", QM_LD_CACHE_READ | QM_LD_CACHE_WRITE, true, QM_IOC_READ},
        {"critical cached write", QM_LD_CACHE_READ | QM_LD_CACHE_WRITE, true, QM_IOC_WRITE},
    };
    QM_CoreLogicalDevice* a = Critical();
    // The member missing: the one under the request, or the one beside it.
    for (uint32_t missing : {0u, 1u}) {
        if (missing == 1) {
            ElementByHandle(a, MemberOf(a, kRow, 0))->Flags &= ~QM_CORE_LOG_ELEMENT_DEVICE_FAILED;
        }
        Missing(a, missing);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", member " + std::to_string(missing) + " missing");
            a->Cache = c.cache;
            a->State = c.critical ? QM_LOGICAL_STATE_CRITICAL : QM_LOGICAL_STATE_NORMAL;
            bus_.ClearLog();
            for (uint64_t at : {kRow, kRow + 5})
                EXPECT_EQ(Run(Host(kR5, c.flags, at, 0)), static_cast<uint32_t>(QM_STS_SUCCESS)) << at;
            EXPECT_TRUE(bus_.Log().empty()) << bus_.Log().size() << " member requests";
            EXPECT_EQ(a->State, c.critical ? static_cast<uint32_t>(QM_LOGICAL_STATE_CRITICAL)
                                           : static_cast<uint32_t>(QM_LOGICAL_STATE_NORMAL));
        }
    }
}

TEST_F(StripeReadTest, MediaErrorIsRebuiltAndWrittenBack) {
    QM_CoreLogicalDevice* a = Critical();  // (critical in name only: every member answers)
    const auto [m, p] = RawPlace(kRow + 128 + 50);
    bus_.FailRange(m, p, 1, QM_STS_MEDIA_ERROR);
    bus_.ClearLog();
    ASSERT_EQ(ReadNow(kR5, kRow + 100, 100), QM_STS_SUCCESS);
    bool rewritten = false;
    for (const auto& w : Of(bus_.Log(), QM_IOC_WRITE)) rewritten = rewritten || (w.handle == m && w.count == 128);
    EXPECT_TRUE(rewritten);
    ExpectCacheTrue(a);
    EXPECT_EQ(QM_Stats.CoreIocActive, 0u);
    ExpectBuffersAccounted();
}

// Failures the row cannot survive: 25, every block, lock and buffer given back, no data made up
// in the cache.
struct Failure {
    const char* name;
    std::vector<uint32_t> missing;  // positions whose member is missing
    uint32_t failing;               // position whose member fails every I/O (4: none)
    const char* point;              // fault point armed once (any member)
    QM_ForceErrorKind kind;
    uint32_t status;
    const char* printed;
};
class ReadFailureTest : public StripeReadTest, public testing::WithParamInterface<Failure> {};
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadFailureTest,
    testing::Values(Failure{"TwoTouchedChunksMissing", {0, 1}, 4, nullptr, QM_FORCE_ERROR_PLAIN, QM_STS_IO_ERROR,
                            "QM_StripeReadDoneGetDataLock(DOUBLE ERROR)"},
                    Failure{"RebuildReadFails", {1}, 3, nullptr, QM_FORCE_ERROR_PLAIN, QM_STS_IO_ERROR,
                            "FAIL at QM_StripeReadRebuildDoneRead()"},
                    Failure{"UntouchedMemberAlsoMissing", {1, 2}, 4, nullptr, QM_FORCE_ERROR_PLAIN, QM_STS_IO_ERROR,
                            nullptr},
                    Failure{"RebuildReadForcedFailure", {1}, 4, "QM_StripeReadRebuildDoneRead", QM_FORCE_ERROR_PLAIN,
                            QM_STS_IO_ERROR, "FAIL at QM_StripeReadRebuildDoneRead()"},
                    Failure{"RebuildMemoryError", {1}, 4, "MEM_QM_StripeReadRebuildDoneXor", QM_FORCE_ERROR_MEM,
                            QM_STS_MEMORY_ERROR, nullptr},
                    Failure{"TwoReadsFail", {}, 4, "QM_StripeReadDoneRead", QM_FORCE_ERROR_PLAIN, QM_STS_IO_ERROR,
                            "FAIL at QM_StripeReadDoneRead()"},
                    Failure{"MoveMemoryError", {2}, 4, "MEM_QM_StripeReadDoneMemoryMove", QM_FORCE_ERROR_MEM,
                            QM_STS_MEMORY_ERROR, nullptr}),
    [](const testing::TestParamInfo<Failure>& i) { return std::string(i.param.name); });

TEST_P(ReadFailureTest, GivesAnErrorNeverWrongData) {
    const Failure& c = GetParam();
    QM_CoreLogicalDevice* a = Critical();
    for (uint32_t j : c.missing) Missing(a, j);
    if (c.failing != 4) bus_.Fail(MemberOf(a, kRow, c.failing));
    // Two reads failing at the first pass: both touched chunks.
    if (c.point != nullptr) Arm(c.kind, c.point, std::string(c.name) == "TwoReadsFail" ? 2 : 1, 0);
    g_printed.clear();
    bus_.ClearLog();
    EXPECT_EQ(Run(Host(kR5, QM_IOC_READ, kRow + 100, 100)), c.status);
    if (c.printed != nullptr) {
        EXPECT_GE(Printed(c.printed), 1u) << c.printed;
    }
    ExpectCacheTrue(a);
    for (uint32_t j = 0; j + 1 < a->SecondCount; j++)
        if (const QM_CacheTag* t = Line(kR5, kRow + j * 128)) {
            EXPECT_EQ(t->pActiveHead, nullptr) << "released";
        }
    ExpectQuiet();
}

}  // namespace
}  // namespace zd::test::genio

namespace zd::test::genio {
namespace {

// A read within one chunk whose member is missing, with dirty sectors of the line cached: the
// rebuilt data reaches the host with the dirty sectors over it, and every buffer stays
// accounted for.
struct DirtyRebuild {
    uint32_t dirtyFirst, dirtyCount, readFirst, readCount;  // dirtyCount 0: nothing cached
};
class DirtyRebuildTest : public StripeReadTest, public testing::WithParamInterface<DirtyRebuild> {};
INSTANTIATE_TEST_SUITE_P(Cases, DirtyRebuildTest,
                         testing::Values(DirtyRebuild{40, 10, 40, 37}, DirtyRebuild{100, 20, 40, 37},
                                         DirtyRebuild{0, 128, 40, 37}, DirtyRebuild{70, 2, 5, 100}, DirtyRebuild{0, 0, 40, 37},
                                         DirtyRebuild{0, 0, 5, 100}));

TEST_P(DirtyRebuildTest, RebuiltReadKeepsEveryBuffer) {
    const DirtyRebuild& c = GetParam();
    QM_CoreLogicalDevice* a = Critical();
    a->Cache = QM_LD_CACHE_READ | QM_LD_CACHE_WRITE;
    QM_ActiveBuffersLimitLower = 1000;
    if (c.dirtyCount != 0) {
        ASSERT_EQ(WriteNow(kR5, kRow + 256 + c.dirtyFirst, c.dirtyCount, 55), QM_STS_SUCCESS);
    }
    Missing(a, 2);
    ASSERT_EQ(ReadNow(kR5, kRow + 256 + c.readFirst, c.readCount), QM_STS_SUCCESS);
    if (const QM_CacheTag* t = Line(kR5, kRow + 256)) {
        ExpectCached(t, shadow_[kR5]);
    }
    EXPECT_EQ(QM_Stats.CoreIocActive, 0u);
    ExpectBuffersAccounted();
}

}  // namespace
}  // namespace zd::test::genio
