// Write-back of parity rows: the shape chosen from what the cache holds (whole row, write hole,
// reconstruct, read-modify-write, nothing to write), members missing or failing, memory errors.
#include <array>
#include <map>

#include "qm_configbuild.h"
#include "qm_raid5.h"
#include "raid5_fixture.h"

namespace zd::test::genio {
namespace {

using Mask = std::array<uint32_t, 4>;
constexpr Mask kNone = {};
constexpr Mask kAll = {~0u, ~0u, ~0u, ~0u};
constexpr uint32_t kNew = 7;  // pattern of the dirty data
constexpr uint64_t kRow = 384;

// Sectors [first, last] of a line as a mask.
Mask Span(uint32_t first, uint32_t last) {
    Mask m{};
    for (uint32_t s = first; s <= last; s++) m[s / 32] |= 1u << (s % 32);
    return m;
}

bool Has(const Mask& m, uint32_t s) { return (m[s / 32] >> (s % 32)) & 1; }

class WriteBackTest : public Raid5Test {
protected:
    void SetUp() override {
        Raid5Test::SetUp();
        QM_ActiveBuffersLimitLower = 1000;  // only the test starts write-backs
    }
    QM_CoreLogicalDevice* Make(uint32_t members = 4) {
        QM_CoreLogicalDevice* a = Raid5(1, members, 0, QM_LD_CACHE_READ | QM_LD_CACHE_WRITE);
        for (uint64_t row = 0; row < 3; row++) FillRow(a, row * Width(a), 1);
        return a;
    }
    static uint8_t* At(const QM_CacheTag* t, uint32_t s) {
        return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(t->MiniTag.pBuffer[s / 32])) + (s % 32) * kSectorBytes;
    }
    static void File(QM_CacheTag* t) {
        if (QM_IsTagDirty(t))
            QM_InsertDirtyLruHead(t);
        else
            QM_InsertCleanLruHead(t);
    }
    // Caches data position j of the row: valid sectors hold what the members hold, dirty ones
    // kNew's pattern (the shadow follows).
    QM_CacheTag* CacheData(uint64_t row, uint32_t j, Mask valid, Mask dirty) {
        const uint64_t line = row + uint64_t{j} * 128;
        QM_CacheTag* t = Tag(kR5, line, valid, dirty);
        for (uint32_t s = 0; s < 128; s++) {
            if (Has(dirty, s)) shadow_[kR5][line + s] = kNew;
            if (Has(valid, s) || Has(dirty, s)) SectorPattern(shadow_[kR5][line + s], line + s, At(t, s));
        }
        File(t);
        return t;
    }
    // Caches the row's parity over `valid` (dirty over `dirty`): the exclusive-or of the data as
    // the shadow has it.
    QM_CacheTag* CacheParity(const QM_CoreLogicalDevice* a, uint64_t row, Mask valid, Mask dirty) {
        QM_CacheTag* t = Tag(kR5 | QM_LOGICAL_HANDLE_PARITY, row, valid, dirty);
        std::vector<uint8_t> bytes(kSectorBytes);
        for (uint32_t s = 0; s < 128; s++) {
            if (!Has(valid, s) && !Has(dirty, s)) continue;
            std::memset(At(t, s), 0, kSectorBytes);
            for (uint32_t j = 0; j + 1 < a->SecondCount; j++) {
                const uint64_t x = row + uint64_t{j} * 128 + s;
                SectorPattern(shadow_[kR5][x], x, bytes.data());
                for (uint32_t i = 0; i < kSectorBytes; i++) At(t, s)[i] ^= bytes[i];
            }
        }
        File(t);
        return t;
    }
    void Missing(const QM_CoreLogicalDevice* a, uint32_t j) {
        ElementByHandle(const_cast<QM_CoreLogicalDevice*>(a), MemberOf(a, kRow, j))->Flags |= QM_CORE_LOG_ELEMENT_DEVICE_FAILED;
    }
    // One pass of the retire scheduler and everything it starts.
    void RetireOnce() {
        QM_IoWriteActivity = 0;
        CacheDriver::Enter([] { QM_RetireDirtyData(); });
    }
    void Retire() {
        bus_.ClearLog();
        for (int i = 0; i < 6 && QM_DirtyLru.Entries != 0; i++) RetireOnce();
    }
    // The data members of the row hold the shadow (a missing member apart).
    void ExpectDataImages(const QM_CoreLogicalDevice* a, uint64_t row, uint32_t skip = 4) {
        for (uint32_t j = 0; j + 1 < a->SecondCount; j++) {
            if (j == skip) continue;
            for (uint32_t t = 0; t < 128; t++) {
                const uint64_t s = row + uint64_t{j} * 128 + t;
                const auto [m, p] = RawPlace(s);
                if (!MatchesShadow(shadow_[kR5][s], s, bus_.Read(m, p).data(), "member")) return;
            }
        }
    }
    // After the write-back every line of the row is clean and holds no buffers.
    void ExpectRowSettled(const QM_CoreLogicalDevice* a, uint64_t row) {
        for (uint32_t j = 0; j < a->SecondCount; j++) {
            const bool parity = j + 1 == a->SecondCount;
            const QM_CacheTag* t = parity ? Line(kR5 | QM_LOGICAL_HANDLE_PARITY, row) : Line(kR5, row + j * 128);
            if (t == nullptr) continue;
            EXPECT_FALSE(QM_IsTagDirty(t)) << j;
            EXPECT_EQ(t->Failed, 0u) << j;
            for (uint32_t b : t->MiniTag.pBuffer) EXPECT_EQ(b, 0u) << j;
            EXPECT_EQ(t->pActiveHead, nullptr) << j;
        }
        EXPECT_EQ(QM_ActiveRaid5Flushes, 0u);
        ExpectQuiet();
    }
    // The lines that held dirty data still do, marked failed.
    void ExpectKeptAndFailed(const std::vector<uint64_t>& lines) {
        for (uint64_t l : lines) {
            const QM_CacheTag* t = Line(kR5, l);
            ASSERT_NE(t, nullptr) << l;
            EXPECT_TRUE(QM_IsTagDirty(t)) << l;
            EXPECT_EQ(t->Failed, 1u) << l;
        }
        EXPECT_EQ(QM_ActiveRaid5Flushes, 0u);
    }
};

// Three wholly dirty lines written by the host: one full-row write-back, parity from the cache,
// n member writes of 128, no reads.
class WholeRowTest : public WriteBackTest, public testing::WithParamInterface<uint32_t> {};
INSTANTIATE_TEST_SUITE_P(Members, WholeRowTest, testing::Values(3u, 4u, 5u));

TEST_P(WholeRowTest, IsOneFullStripeWrite) {
    const uint32_t n = GetParam();
    QM_CoreLogicalDevice* a = Make(n);
    const uint64_t row = Width(a);
    ASSERT_EQ(WriteNow(kR5, row, Width(a), kNew), QM_STS_SUCCESS);
    for (uint32_t j = 0; j + 1 < n; j++) ASSERT_TRUE(QM_IsTagDirty(Line(kR5, row + j * 128))) << "held in the cache";
    const uint32_t before = QM_Stats.StripeWrites;
    Retire();
    EXPECT_TRUE(Of(bus_.Log(), QM_IOC_READ).empty());
    const BusLog writes = Of(bus_.Log(), QM_IOC_WRITE);
    ASSERT_EQ(writes.size(), size_t{n});
    for (const auto& w : writes) EXPECT_EQ(w.count, 128u);
    EXPECT_EQ(QM_Stats.StripeWrites - before, 1u);
    ExpectImage(kR5, 0, 3 * Width(a), shadow_[kR5]);
    ExpectParity(a, row);
    ExpectRowSettled(a, row);
}

// Partial rows: what the cache holds chooses between rebuilding the parity from every data line
// (reconstruct) and folding the change into the old parity (read-modify-write); a missing member
// always reconstructs.
struct Shape {
    const char* name;
    std::array<Mask, 3> valid, dirty;  // data positions 0..2
    bool parityCached;
    uint32_t missing;  // position (3 = parity) whose member is missing, 4: none
    std::vector<std::pair<uint32_t, uint32_t>> reads, writes;  // (position, count) of each
    uint32_t first;  // first sector (within the line) of the writes
};
constexpr uint32_t kVaries = 128;
class ShapeTest : public WriteBackTest, public testing::WithParamInterface<Shape> {};
const Mask kDirty1020 = Span(10, 20);
INSTANTIATE_TEST_SUITE_P(
    Rows, ShapeTest,
    testing::Values(
        Shape{"AllCachedReconstructs", {kAll, kAll, kAll}, {kNone, kDirty1020, kNone}, true, 4, {}, {{1, 32}, {3, 32}}, 0},
        Shape{"NothingElseCachedReadModifyWrite", {kNone, kNone, kNone}, {kNone, kDirty1020, kNone}, false, 4,
              {{1, 11}, {3, 11}}, {{1, 11}, {3, 11}}, 10},
        Shape{"CleanMemberMissing", {kNone, kNone, kNone}, {kNone, kDirty1020, kNone}, false, 0,
              {{1, 32}, {2, 32}, {3, 32}}, {{1, 32}, {3, 32}}, 0},
        Shape{"DirtyMemberMissing", {kNone, kNone, kNone}, {kNone, kDirty1020, kNone}, false, 1,
              {{0, 32}, {2, 32}, {3, 32}}, {{3, 32}}, 0},
        Shape{"ParityMissing", {kNone, kNone, kNone}, {kNone, kDirty1020, kNone}, false, 3,
              {{0, 32}, {1, 32}, {2, 32}}, {{1, 32}}, 0},
        Shape{"TwoDirtyLinesReadModifyWrite", {kAll, kNone, kNone}, {Span(5, 6), kNone, Span(100, 101)}, false, 4,
              {{0, 2}, {2, 2}, {3, 97}}, {{0, 2}, {2, 2}, {3, 97}}, kVaries}),
    [](const testing::TestParamInfo<Shape>& i) { return std::string(i.param.name); });

TEST_P(ShapeTest, WritesTheRowConsistently) {
    const Shape& c = GetParam();
    QM_CoreLogicalDevice* a = Make();
    for (uint32_t j = 0; j < 3; j++)
        if (c.valid[j] != kNone || c.dirty[j] != kNone) CacheData(kRow, j, c.valid[j], c.dirty[j]);
    if (c.parityCached) CacheParity(a, kRow, kAll, kNone);
    if (c.missing != 4) Missing(a, c.missing);
    Retire();
    auto members = [&](uint32_t flags) {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (const auto& r : Of(bus_.Log(), flags)) {
            uint32_t j = 4;
            for (uint32_t k = 0; k < 4; k++)
                if (MemberOf(a, kRow, k) == r.handle) j = k;
            out.push_back({j, r.count});
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(members(QM_IOC_READ), c.reads);
    EXPECT_EQ(members(QM_IOC_WRITE), c.writes);
    for (const auto& w : Of(bus_.Log(), QM_IOC_WRITE)) {
        const bool parity = w.handle == MemberOf(a, kRow, 3);
        uint64_t base = 0;
        for (uint32_t k = 0; k < 3; k++)
            if (MemberOf(a, kRow, k) == w.handle) base = RawPlace(kRow + k * 128).second;
        if (parity) base = ParityPlace(kRow).second;
        if (c.first != kVaries) {
            EXPECT_EQ(w.sector - base, c.first);
        }
    }
    ExpectDataImages(a, kRow, c.missing);
    if (c.missing == 4)
        ExpectParity(a, kRow);
    else if (c.missing != 3)
        ExpectRebuilds(a, kRow, c.missing, shadow_[kR5]);
    ExpectRowSettled(a, kRow);
}

// A dirty parity line is what an interrupted write-back leaves: every dirty span is written as
// the cache holds it, a span from sector 30 of its line starting inside the first buffer.
TEST_F(WriteBackTest, DirtyParityLineFlushesEveryDirtySpan) {
    QM_CoreLogicalDevice* a = Make();
    const QM_CacheTag* line0 = CacheData(kRow, 0, kNone, Span(30, 33));
    const QM_CacheTag* line2 = CacheData(kRow, 2, kNone, Span(100, 100));
    const QM_CacheTag* parity = CacheParity(a, kRow, kNone, Span(30, 100));
    // Where each span lies in its line's buffers: (member, elements, first byte).
    const std::map<uint16_t, std::pair<uint32_t, const uint8_t*>> spans = {
        {MemberOf(a, kRow, 0), {2, At(line0, 30)}},
        {MemberOf(a, kRow, 2), {1, At(line2, 100)}},
        {MemberOf(a, kRow, 3), {4, At(parity, 30)}},
    };
    const uint32_t xors = QM_Stats.MemXorActiveMax;
    Retire();
    EXPECT_TRUE(Of(bus_.Log(), QM_IOC_READ).empty());
    std::vector<uint32_t> counts;
    for (const auto& w : Of(bus_.Log(), QM_IOC_WRITE)) {
        counts.push_back(w.count);
        ASSERT_EQ(spans.count(w.handle), 1u) << w.handle;
        EXPECT_EQ(w.elements, spans.at(w.handle).first) << w.handle;
        EXPECT_EQ(w.first, spans.at(w.handle).second) << "the span starts at its sector's byte of the line's buffer";
    }
    std::sort(counts.begin(), counts.end());
    EXPECT_EQ(counts, (std::vector<uint32_t>{1, 4, 71}));
    EXPECT_EQ(QM_Stats.MemXorActiveMax, xors) << "no parity computed";
    ExpectDataImages(a, kRow);
    ExpectParity(a, kRow);
    ExpectRowSettled(a, kRow);
}

// After a restart a line keeps only its buffers with dirty data: a line dirty in two runs with a
// buffer between them gone is written run by run, never from the missing buffer, and the
// sectors between the runs stay as the member holds them.
TEST_F(WriteBackTest, ARecoveredLineWithAGapIsWrittenRunByRun) {
    QM_CoreLogicalDevice* a = Make();
    Mask gapped = Span(6, 31);
    const Mask tail = Span(64, 127);
    for (uint32_t k = 0; k < 4; k++) gapped[k] |= tail[k];
    const QM_CacheTag* line1 = CacheData(kRow, 1, kNone, gapped);
    ASSERT_EQ(line1->MiniTag.pBuffer[1], 0u) << "no buffer for sectors 32-63";
    CacheParity(a, kRow, kNone, Span(6, 127));
    g_printed.clear();
    Retire();
    EXPECT_TRUE(Of(bus_.Log(), QM_IOC_READ).empty());
    std::vector<std::pair<uint16_t, uint32_t>> writes;
    for (const auto& w : Of(bus_.Log(), QM_IOC_WRITE)) writes.emplace_back(w.handle, w.count);
    std::sort(writes.begin(), writes.end());
    std::vector<std::pair<uint16_t, uint32_t>> expected = {
        {MemberOf(a, kRow, 1), 26}, {MemberOf(a, kRow, 1), 64}, {MemberOf(a, kRow, 3), 122}};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(writes, expected);
    EXPECT_EQ(Printed("FAIL at"), 0u);
    for (uint32_t j = 0; j < 4; j++) EXPECT_EQ(ElementByHandle(a, MemberOf(a, kRow, j))->Flags, 0u) << j;
    ExpectDataImages(a, kRow);
    ExpectParity(a, kRow);
    ExpectRowSettled(a, kRow);
}

// A row cut off in its write-back: data member 0 took the new sectors 10-20, the parity member
// did not, and both lines are still dirty in the cache.  With member 2 gone, a read of its chunk
// is rebuilt from the row as the cache holds it, not from the torn row on the members: through
// the read of one line (a member read failing) and through the whole-stripe read of a critical
// array (a read across two lines).
class TornRowReadTest : public WriteBackTest, public testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(Paths, TornRowReadTest, testing::Bool(), [](const testing::TestParamInfo<bool>& i) {
    return std::string(i.param ? "StripeRead" : "LineRead");
});

TEST_P(TornRowReadTest, AMissingMembersDataComesFromTheCachedRow) {
    const bool stripe = GetParam();
    QM_CoreLogicalDevice* a = Make();
    CacheData(kRow, 0, kNone, Span(10, 20));
    CacheParity(a, kRow, kNone, Span(10, 20));
    for (uint32_t t = 10; t <= 20; t++) {
        const auto [m, p] = RawPlace(kRow + t);
        std::vector<uint8_t> bytes(kSectorBytes);
        SectorPattern(kNew, kRow + t, bytes.data());
        bus_.Write(m, p, bytes);
    }
    Missing(a, 2);
    if (stripe) a->State = QM_LOGICAL_STATE_CRITICAL;
    const uint64_t at = stripe ? kRow + 128 + 100 : kRow + 256 + 5;
    bus_.ClearLog();
    ASSERT_EQ(ReadNow(kR5, at, stripe ? 60 : 20), QM_STS_SUCCESS);
    EXPECT_FALSE(Of(bus_.Log(), QM_IOC_READ).empty()) << "rebuilt from the members";
    EXPECT_TRUE(Of(bus_.Log(), QM_IOC_WRITE).empty());
    EXPECT_TRUE(QM_IsTagDirty(Line(kR5 | QM_LOGICAL_HANDLE_PARITY, kRow))) << "the read leaves the row to its write-back";
    Retire();
    ExpectDataImages(a, kRow, 2);
    ExpectRebuilds(a, kRow, 2, shadow_[kR5]);
    ExpectRowSettled(a, kRow);
}

// A member is already missing; a second one (the parity's) is lost while a write's reads are
// out.  Whatever path the write takes, it writes nothing: the data alone, without its parity,
// would leave the row unable to give back the first missing member's chunk.  Uncached, the
// request fails; through the write-back, the line keeps its data.
enum class RacePath { kSmallWrite, kReadModifyWrite, kWriteBack };
class SecondLossTest : public WriteBackTest, public testing::WithParamInterface<RacePath> {};
INSTANTIATE_TEST_SUITE_P(Paths, SecondLossTest,
                         testing::Values(RacePath::kSmallWrite, RacePath::kReadModifyWrite, RacePath::kWriteBack),
                         [](const testing::TestParamInfo<RacePath>& i) {
                             return std::string(i.param == RacePath::kSmallWrite       ? "SmallWrite"
                                                : i.param == RacePath::kReadModifyWrite ? "ReadModifyWrite"
                                                                                        : "WriteBack");
                         });

TEST_P(SecondLossTest, WritesNothingOnceTheRowHasLostTwoMembers) {
    const RacePath path = GetParam();
    const bool cached = path == RacePath::kWriteBack;
    QM_CoreLogicalDevice* a = cached ? Make() : Raid5(1, 4, 0, QM_LD_CACHE_READ);
    if (!cached)
        for (uint64_t row = 0; row < 3; row++) FillRow(a, row * Width(a), 1);
    Missing(a, 2);
    bus_.ClearLog();
    bus_.SetDeferred(true);
    QM_Ioc* r = nullptr;
    if (path == RacePath::kSmallWrite) {
        r = Host(kR5, QM_IOC_WRITE, kRow + 128 + 10, 11, kNew);
        ASSERT_EQ(Run(r), 0u);
    } else if (path == RacePath::kReadModifyWrite) {
        r = Host(kR5, QM_IOC_WRITE, kRow + 100, 60, kNew);
        ASSERT_EQ(Run(r), 0u);
    } else {
        CacheData(kRow, 1, kNone, Span(10, 20));
        RetireOnce();
    }
    ASSERT_GT(bus_.Pending(), 0u) << "the reads are out";
    for (const auto& p : bus_.PendingRequests()) ASSERT_TRUE(p.flags & QM_IOC_READ);
    Missing(a, 3);
    bus_.SetDeferred(false);
    bus_.CompleteAll();
    EXPECT_TRUE(Of(bus_.Log(), QM_IOC_WRITE).empty()) << "no member written";
    if (cached) {
        const QM_CacheTag* line = Line(kR5, kRow + 128);
        ASSERT_NE(line, nullptr);
        EXPECT_TRUE(QM_IsTagDirty(line)) << "the line keeps its data";
    } else {
        uint32_t status = 0;
        for (const auto& c : g_completed)
            if (c.block == r) status = c.status;
        EXPECT_EQ(status, QM_STS_IO_ERROR);
    }
}

// A host write into another line of a row whose parity line is dirty (what a crash mid
// write-back leaves): the write waits while the row is written back as the cache holds it (the
// parity line is what the members need to be whole again), then goes in; a member missing
// changes nothing of that.
class RowWaitTest : public WriteBackTest, public testing::WithParamInterface<uint32_t> {};
INSTANTIATE_TEST_SUITE_P(Missing, RowWaitTest, testing::Values(4u, 2u, 3u),
                         [](const testing::TestParamInfo<uint32_t>& i) {
                             return i.param == 4 ? std::string("None") : "Position" + std::to_string(i.param);
                         });

TEST_P(RowWaitTest, AHostWriteWaitsForTheRowsWriteBack) {
    const uint32_t missing = GetParam();
    QM_CoreLogicalDevice* a = Make();
    CacheData(kRow, 0, kNone, Span(30, 33));
    CacheParity(a, kRow, kNone, Span(30, 33));
    if (missing != 4) Missing(a, missing);
    bus_.ClearLog();
    ASSERT_EQ(WriteNow(kR5, kRow + 128 + 60, 10, kNew + 1), QM_STS_SUCCESS);
    const QM_CacheTag* parity = Line(kR5 | QM_LOGICAL_HANDLE_PARITY, kRow);
    EXPECT_TRUE(parity == nullptr || !QM_IsTagDirty(parity)) << "the row was written back first";
    EXPECT_FALSE(QM_IsTagDirty(Line(kR5, kRow)));
    EXPECT_TRUE(QM_IsTagDirty(Line(kR5, kRow + 128))) << "the write is in the cache";
    EXPECT_TRUE(Of(bus_.Log(), QM_IOC_READ).empty());
    std::vector<uint16_t> written;
    for (const auto& w : Of(bus_.Log(), QM_IOC_WRITE)) {
        EXPECT_EQ(w.count, 4u) << "the dirty spans as they are";
        written.push_back(w.handle);
    }
    std::vector<uint16_t> expected;
    for (uint32_t j : {0u, 3u})
        if (j != missing) expected.push_back(MemberOf(a, kRow, j));
    std::sort(written.begin(), written.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(written, expected);
    Retire();
    ExpectDataImages(a, kRow, missing);
    if (missing == 4)
        ExpectParity(a, kRow);
    else if (missing != 3)
        ExpectRebuilds(a, kRow, missing, shadow_[kR5]);
    ExpectRowSettled(a, kRow);
}

// The row's write-back fails (two members refuse writes: the first is failed for it, the second
// in memory only, until it is taken back): the host write waits and tries again, and goes in once
// the row could be written without the first member; a row that never can be written back leaves
// the write refused, the cache without its data, rather than the row without parity.
class RowRetryTest : public WriteBackTest, public testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(Members, RowRetryTest, testing::Bool(), [](const testing::TestParamInfo<bool>& i) {
    return std::string(i.param ? "Mended" : "NeverMended");
});

TEST_P(RowRetryTest, AHostWriteIntoARowThatCannotBeWrittenBackWaitsThenIsRefused) {
    const bool mended = GetParam();
    QM_CoreLogicalDevice* a = Make();
    CacheData(kRow, 0, kNone, Span(30, 33));
    CacheParity(a, kRow, kNone, Span(30, 33));
    const uint16_t data = MemberOf(a, kRow, 0), parity = MemberOf(a, kRow, 3);
    bus_.Fail(data);
    bus_.Fail(parity);
    g_printed.clear();
    QM_Ioc* r = Host(kR5, QM_IOC_WRITE, kRow + 128 + 60, 10, kNew + 1);
    ASSERT_EQ(Run(r), 0u) << "the write waits";
    ASSERT_EQ(g_delays.size(), 1u);
    EXPECT_EQ(g_delayMs[0], 50u);
    EXPECT_TRUE(QM_IsTagDirty(Line(kR5 | QM_LOGICAL_HANDLE_PARITY, kRow))) << "kept";
    if (mended) {
        bus_.Heal(data);
        bus_.Heal(parity);
        // The parity member's refusal failed it too, in memory (the array has no redundancy
        // left without it) until the administrator takes it back, as a rescan does.
        EXPECT_EQ(a->State, +QM_LOGICAL_STATE_OFFLINE);
        QM_ValidateLogicalDevice(a, 1, 0, 0);
        EXPECT_EQ(a->State, +QM_LOGICAL_STATE_CRITICAL);
    }
    uint32_t status = 0;
    for (int round = 0; round < 30 && status == 0; round++) {
        const size_t before = g_completed.size();
        ExpireDelays();
        for (size_t i = before; i < g_completed.size(); i++)
            if (g_completed[i].block == r) status = g_completed[i].status;
    }
    if (mended) {
        ASSERT_EQ(status, QM_STS_SUCCESS);
        shadow_[kR5].Set(kRow + 128 + 60, 10, kNew + 1);
        // The first failure cost the array the data member; the row is whole without it.
        ASSERT_NE(ElementByHandle(a, data)->Flags & QM_CORE_LOG_ELEMENT_DEVICE_FAILED, 0u);
        Retire();
        ExpectDataImages(a, kRow, 0);
        ExpectRebuilds(a, kRow, 0, shadow_[kR5]);
        ExpectRowSettled(a, kRow);
    } else {
        EXPECT_EQ(status, QM_STS_IO_ERROR);
        EXPECT_EQ(Printed("row not written back, write refused"), 1u);
        const QM_CacheTag* line = Line(kR5, kRow + 128);
        EXPECT_TRUE(line == nullptr || !QM_IsTagDirty(line)) << "nothing of the refused write is kept";
        EXPECT_EQ(std::count(g_delays.begin(), g_delays.end(), r), 0) << "no longer waiting";
    }
}

// A crash in the middle of a row's write-back, drive write caches off and the cache's data
// region kept: the next boot finds the parity line dirty and its write-back writes every dirty
// span as the cache holds it, leaving the row consistent.
TEST_F(WriteBackTest, CrashMidRowIsFinishedAfterRestart) {
    QM_CoreLogicalDevice* a = Make();
    bus_.SetWriteCacheAll(false);
    ASSERT_EQ(WriteNow(kR5, kRow, 384, kNew), QM_STS_SUCCESS);
    bus_.CrashAtWrite(3);  // two member writes land, the others never do
    RetireOnce();
    ASSERT_GT(bus_.Dropped(), 0u);
    ASSERT_TRUE(QM_IsTagDirty(Line(kR5 | QM_LOGICAL_HANDLE_PARITY, kRow))) << "kept for the restart";
    bus_.CrashAtWrite(1u << 30);  // the machine runs again
    Reboot();
    ASSERT_TRUE(QM_IsTagDirty(Line(kR5 | QM_LOGICAL_HANDLE_PARITY, kRow))) << "restored";
    const uint32_t xors = QM_Stats.MemXorActiveMax;
    Retire();
    EXPECT_TRUE(Of(bus_.Log(), QM_IOC_READ).empty());
    EXPECT_EQ(Of(bus_.Log(), QM_IOC_WRITE).size(), 4u) << "every dirty span, the parity's included";
    EXPECT_EQ(QM_Stats.MemXorActiveMax, xors) << "nothing computed";
    ExpectDataImages(a, kRow);
    ExpectParity(a, kRow);
    ExpectRowSettled(a, kRow);
}

// A row whose dirty data went out meanwhile: nothing is written and the lines give up their
// buffers; the requester continues holding its own line.
TEST_F(WriteBackTest, NothingDirtyWritesNothing) {
    Make();
    QM_CacheTag* t = CacheData(kRow, 1, kAll, kNone);
    CacheData(kRow, 0, Span(0, 40), kNone);
    QM_CoreIoc* b = Locker(kR5, kRow + 128, 128, QM_IOC_WRITE, 0);
    Lock(b);
    ASSERT_EQ(b->pCacheTag, t);
    bus_.ClearLog();
    g_completed.clear();
    CacheDriver::Enter([&] { QM_FlushDirtyDataRAID5(b); });
    EXPECT_TRUE(bus_.Log().empty());
    ASSERT_EQ(g_completed.size(), 1u);
    EXPECT_EQ(g_completed[0].status, QM_STS_SUCCESS);
    EXPECT_EQ(b->pCacheTag, t);
    EXPECT_EQ(t->pActiveHead, b);
    for (uint32_t x : t->MiniTag.pBuffer) EXPECT_EQ(x, 0u);
    EXPECT_EQ(QM_ActiveRaid5Flushes, 0u);
    CacheDriver::Enter([&] { QM_FreeCacheLock(b); });
    QM_FreeIoc(b);
    ExpectQuiet();
}

// Failures: one failed write is tolerated; two, a memory error or a second failed member fail
// the write-back with nothing inconsistent written, and the dirty lines stay, marked failed.
enum Setup { kWholeRow, kWriteHole, kAllCached, kOnlyDirty };
struct Failing {
    const char* name;
    Setup setup;
    QM_ForceErrorKind kind;
    const char* point;
    uint32_t count;
    uint32_t onMember;                // position the point is armed for (4: any)
    std::vector<uint32_t> missing;    // positions whose member is missing
    std::vector<uint32_t> failing;    // positions whose member fails every I/O
    uint32_t mediaAt;                 // position with a media error under the dirty span (4: none)
    bool succeeds;
    bool writesNothing;
    const char* printed;
};
class FailureTest : public WriteBackTest, public testing::WithParamInterface<Failing> {};
INSTANTIATE_TEST_SUITE_P(
    Cases, FailureTest,
    testing::Values(
        Failing{"OneFailedWrite", kWholeRow, QM_FORCE_ERROR_PLAIN, "QM_CachedStripeWriteWritesDone", 1, 4, {}, {}, 4, true,
                false, "FAIL at QM_CachedStripeWriteWritesDone(ERROR)"},
        Failing{"TwoFailedWrites", kWholeRow, QM_FORCE_ERROR_PLAIN, "QM_CachedStripeWriteWritesDone", 2, 4, {}, {}, 4,
                false, false, "FAIL at QM_CachedStripeWriteWritesDone(ERROR)"},
        Failing{"WholeRowMemoryError", kWholeRow, QM_FORCE_ERROR_MEM, "MEM_QM_CachedStripeWriteDoneXor", 1, 4, {}, {},
                4, false, true, nullptr},
        Failing{"WriteHoleTwoFailedWrites", kWriteHole, QM_FORCE_ERROR_PLAIN, nullptr, 0, 4, {}, {0, 3}, 4, false, false,
                "FAIL at QM_WriteHoleFinishWrite(ERROR)"},
        Failing{"ReconstructMemoryError", kAllCached, QM_FORCE_ERROR_MEM, "MEM_QM_FlushDirtyDataRAID5NonStripeWriteDoneXor",
                1, 4, {}, {}, 4, false, true, nullptr},
        Failing{"ReconstructTwoMissing", kAllCached, QM_FORCE_ERROR_PLAIN, nullptr, 0, 4, {1, 3}, {}, 4, false, true,
                "DOUBLE FAILURE"},
        Failing{"RebuildReadFails", kOnlyDirty, QM_FORCE_ERROR_PLAIN, nullptr, 0, 4, {0}, {2}, 4, false, true,
                "DOUBLE FAILURE"},
        Failing{"ReadModifyWriteParityReadFails", kOnlyDirty, QM_FORCE_ERROR_PLAIN,
                "QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoneReads", 1, 3, {}, {}, 4, true, false,
                "FAIL at QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoneReads(ERROR)"},
        Failing{"ReadModifyWriteOldDataMediaError", kOnlyDirty, QM_FORCE_ERROR_PLAIN, nullptr, 0, 4, {}, {}, 1, true,
                false, "FAIL at QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoneReads(ERROR)"}),
    [](const testing::TestParamInfo<Failing>& i) { return std::string(i.param.name); });

TEST_P(FailureTest, NeverWritesWhatItCouldNotMake) {
    const Failing& c = GetParam();
    QM_CoreLogicalDevice* a = Make();
    std::vector<uint64_t> dirtyLines;
    switch (c.setup) {
        case kWholeRow:
            for (uint32_t j = 0; j < 3; j++) CacheData(kRow, j, kAll, kAll);
            dirtyLines = {kRow, kRow + 128, kRow + 256};
            break;
        case kWriteHole:
            CacheData(kRow, 0, kNone, Span(30, 33));
            CacheParity(a, kRow, kNone, Span(30, 33));
            dirtyLines = {kRow};
            break;
        case kAllCached:
            CacheData(kRow, 0, kAll, kNone);
            CacheData(kRow, 1, kAll, kDirty1020);
            CacheData(kRow, 2, kAll, kNone);
            CacheParity(a, kRow, kAll, kNone);
            dirtyLines = {kRow + 128};
            break;
        case kOnlyDirty:
            CacheData(kRow, 1, kNone, kDirty1020);
            dirtyLines = {kRow + 128};
            break;
    }
    if (c.point != nullptr) Arm(c.kind, c.point, c.count, c.onMember == 4 ? 0 : MemberOf(a, kRow, c.onMember));
    for (uint32_t j : c.missing) Missing(a, j);
    for (uint32_t j : c.failing) bus_.Fail(MemberOf(a, kRow, j));
    if (c.mediaAt != 4) {
        const auto [m, p] = RawPlace(kRow + c.mediaAt * 128 + 12);
        bus_.FailRange(m, p, 2, QM_STS_MEDIA_ERROR);
    }
    const std::vector<uint8_t> before = [&] {
        std::vector<uint8_t> all;
        for (uint32_t j = 0; j < 4; j++)
            for (uint32_t t = 0; t < 128; t++) {
                const auto [m, p] = j == 3 ? ParityPlace(kRow + t) : RawPlace(kRow + j * 128 + t);
                const std::vector<uint8_t> s = bus_.Read(m, p);
                all.insert(all.end(), s.begin(), s.end());
            }
        return all;
    }();
    g_printed.clear();
    bus_.ClearLog();
    RetireOnce();
    if (c.printed != nullptr) {
        EXPECT_GE(Printed(c.printed), 1u) << c.printed;
    }
    if (c.writesNothing) {
        EXPECT_TRUE(Of(bus_.Log(), QM_IOC_WRITE).empty());
        size_t at = 0;
        for (uint32_t j = 0; j < 4; j++)
            for (uint32_t t = 0; t < 128; t++, at += kSectorBytes) {
                const auto [m, p] = j == 3 ? ParityPlace(kRow + t) : RawPlace(kRow + j * 128 + t);
                ASSERT_TRUE(std::equal(before.begin() + at, before.begin() + at + kSectorBytes, bus_.Read(m, p).begin()))
                    << "member " << j << " sector " << t << " changed";
            }
    }
    if (c.kind == QM_FORCE_ERROR_MEM) {
        EXPECT_EQ(a->MemoryErrorPending, 1u) << "the next request learns of it";
    }
    if (c.succeeds) {
        const uint16_t parity = MemberOf(a, kRow, 3);
        if (c.mediaAt != 4) {
            // The bad sectors' member is rewritten with the whole span (the bench keeps them bad,
            // so the write fails and is tolerated); the row still gives the new data.
            bool rewritten = false;
            for (const auto& w : Of(bus_.Log(), QM_IOC_WRITE)) rewritten = rewritten || w.handle == MemberOf(a, kRow, c.mediaAt);
            EXPECT_TRUE(rewritten);
            ExpectRebuilds(a, kRow, c.mediaAt, shadow_[kR5]);
        } else if (c.onMember == 3)  // the parity it could not read is no longer trusted
            EXPECT_TRUE(ElementByHandle(a, parity)->Flags & (QM_CORE_LOG_ELEMENT_DEVICE_FAILED | QM_CORE_LOG_ELEMENT_DEVICE_FAILED_IN_MEM_ONLY));
        else
            ExpectParity(a, kRow);
        for (uint64_t l : dirtyLines) EXPECT_FALSE(QM_IsTagDirty(Line(kR5, l)));
        EXPECT_EQ(QM_ActiveRaid5Flushes, 0u);
    } else {
        ExpectKeptAndFailed(dirtyLines);
    }
    EXPECT_EQ(QM_Stats.MemXorActive, 0u);
}

}  // namespace
}  // namespace zd::test::genio
