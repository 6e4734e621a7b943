// Writes of part of a parity array's stripe, write-back off: the read-modify-write of a stripe
// and the small write of one chunk.  What each reads and writes, the rows they leave, members
// missing or failing, memory errors, dirty lines, refused geometries.
#include <algorithm>
#include <limits>
#include <set>
#include <string>

#include "raid5_fixture.h"

namespace zd::test::genio {
namespace {

constexpr uint64_t kRow = 384;   // the row most cases write into (data 384..767)
constexpr uint64_t kNext = 768;  // the next row
constexpr size_t kAny = std::numeric_limits<size_t>::max();

class PartialWriteTest : public Raid5Test {
protected:
    void SetUp() override {
        Raid5Test::SetUp();
        a_ = Raid5(1, 4);
        FillRow(a_, kRow, 21);
        FillRow(a_, kNext, 22);
    }

    // The row and position (0..2 data, 3 parity) of a member request, or {0, 9} when outside the rows.
    std::pair<uint64_t, uint32_t> Where(const LowerBusFixture::Request& q) {
        for (uint64_t row : {kRow, kNext})
            for (uint32_t j = 0; j < 4; j++) {
                const auto place = j == 3 ? ParityPlace(row) : RawPlace(row + j * 128);
                if (q.handle == place.first && q.sector >= place.second && q.sector < place.second + 128) return {row, j};
            }
        return {0, 9};
    }
    BusLog InRow(const BusLog& log, uint64_t row) {
        BusLog out;
        for (const auto& q : log)
            if (Where(q).first == row) out.push_back(q);
        return out;
    }
    void Lose(uint32_t j, bool missing) {
        const uint16_t h = MemberOf(a_, kRow, j);
        if (missing)
            ElementByHandle(a_, h)->Flags |= QM_CORE_LOG_ELEMENT_DEVICE_FAILED;
        else
            bus_.Fail(h);
    }
    // After a write the row holds `want`: each member not in `lost` on its image, each lost data
    // member through the rest of the row; with no member lost the row exclusive-ors to zero.
    void ExpectRow(uint64_t row, const Shadow& want, const std::set<uint32_t>& lost) {
        for (uint32_t j = 0; j < 3; j++) {
            if (lost.count(j) != 0) {
                if (lost.count(3) == 0) ExpectRebuilds(a_, row, j, want);
                continue;
            }
            for (uint32_t t = 0; t < 128; t++) {
                const uint64_t s = row + j * 128 + t;
                const auto [m, p] = RawPlace(s);
                if (!MatchesShadow(want[s], s, bus_.Read(m, p).data(), "member " + std::to_string(j))) break;
            }
        }
        if (lost.empty()) ExpectParity(a_, row);
    }

    QM_CoreLogicalDevice* a_ = nullptr;
};

// ---- shapes -------------------------------------------------------------------------------------

// A small write inside one chunk reads exactly its sectors of old data and old parity and writes
// both back; the lines keep the written sectors at their place in the buffers; a second write of
// the same sectors finds both in the cache, reads nothing and takes no buffer.
TEST_F(PartialWriteTest, SmallWriteReadsAndWritesExactlyItsSectors) {
    bus_.ClearLog();
    const uint32_t stripeWrites = QM_Stats.StripeWrites;
    ASSERT_EQ(WriteNow(kR5, 500, 10, 5), QM_STS_SUCCESS);
    EXPECT_EQ(QM_Stats.StripeWrites, stripeWrites);
    const auto data = RawPlace(500), parity = ParityPlace(500);
    for (uint32_t flags : {QM_IOC_READ, QM_IOC_WRITE}) {
        const BusLog log = Of(bus_.Log(), flags);
        ASSERT_EQ(log.size(), 2u) << flags;
        std::set<std::pair<uint16_t, uint64_t>> seen;
        for (const auto& q : log) {
            EXPECT_EQ(q.count, 10u);
            seen.insert({q.handle, q.sector});
        }
        EXPECT_EQ(seen, (std::set<std::pair<uint16_t, uint64_t>>{data, parity})) << flags;
    }
    ASSERT_EQ(bus_.Log().size(), 4u);
    EXPECT_TRUE((bus_.Log()[0].flags & bus_.Log()[1].flags & QM_IOC_READ) != 0) << "both reads before the writes";
    ExpectRow(kRow, shadow_[kR5], {});
    const QM_CacheTag* line = Line(kR5, 500);
    ASSERT_NE(line, nullptr);
    EXPECT_TRUE(QM_IsTagCovered(line, 500, 10));
    EXPECT_FALSE(QM_IsTagDirty(line));
    ExpectCached(line, shadow_[kR5]);
    const QM_CacheTag* parityLine = Line(kR5 | QM_LOGICAL_HANDLE_PARITY, kRow);
    ASSERT_NE(parityLine, nullptr);
    EXPECT_TRUE(QM_IsTagCovered(parityLine, kRow + 116, 10)) << "the parity line keeps the written sectors";

    const uint32_t free = QM_FreeDataBufferCount, hits = QM_Stats.OldDataReadHit, parityHits = QM_Stats.ParityReadHit;
    const uint32_t blocked = QM_Stats.WriteDataBlocked;
    bus_.ClearLog();
    ASSERT_EQ(WriteNow(kR5, 500, 10, 6), QM_STS_SUCCESS);
    EXPECT_TRUE(Of(bus_.Log(), QM_IOC_READ).empty());
    EXPECT_EQ(Of(bus_.Log(), QM_IOC_WRITE).size(), 2u);
    EXPECT_EQ(QM_Stats.OldDataReadHit - hits, 1u);
    EXPECT_EQ(QM_Stats.ParityReadHit - parityHits, 1u);
    EXPECT_EQ(QM_FreeDataBufferCount, free) << "no buffer taken";
    EXPECT_EQ(QM_Stats.WriteDataBlocked, blocked);
    ExpectRow(kRow, shadow_[kR5], {});
    EXPECT_EQ(ReadNow(kR5, 490, 30), QM_STS_SUCCESS);
    ExpectQuiet();
}

// 600 sectors at 400 start with a read-modify-write of the rest of the first row: the one data
// chunk the write does not cover wholly is read, nothing else, and all four members are written;
// the second row's piece reads its two chunks not wholly written and writes two data chunks and
// the parity.  Both rows stay consistent and the parity lines keep their data.
TEST_F(PartialWriteTest, ReadModifyWriteReadsOnlyWhatItMustKeep) {
    bus_.ClearLog();
    const uint32_t accesses = QM_Stats.RMWCacheAccesses;
    ASSERT_EQ(WriteNow(kR5, 400, 600, 7), QM_STS_SUCCESS);
    const BusLog first = InRow(bus_.Log(), kRow), second = InRow(bus_.Log(), kNext);
    EXPECT_EQ(first.size() + second.size(), bus_.Log().size()) << "nothing outside the two rows";
    const BusLog firstReads = Of(first, QM_IOC_READ);
    ASSERT_EQ(firstReads.size(), 1u);
    EXPECT_EQ(Where(firstReads[0]).second, 0u);
    EXPECT_EQ(firstReads[0].count, 128u);
    EXPECT_EQ(Of(first, QM_IOC_WRITE).size(), 4u);
    std::set<uint32_t> read, written;
    for (const auto& q : Of(second, QM_IOC_READ)) read.insert(Where(q).second);
    for (const auto& q : Of(second, QM_IOC_WRITE)) written.insert(Where(q).second);
    EXPECT_EQ(read, (std::set<uint32_t>{1, 2}));
    EXPECT_EQ(written, (std::set<uint32_t>{0, 1, 3}));
    for (const auto& q : bus_.Log()) EXPECT_EQ(q.count, 128u);
    EXPECT_EQ(QM_Stats.RMWCacheAccesses - accesses, 8u);
    ExpectRow(kRow, shadow_[kR5], {});
    ExpectRow(kNext, shadow_[kR5], {});
    const QM_CacheTag* parity = Line(kR5 | QM_LOGICAL_HANDLE_PARITY, kRow);
    ASSERT_NE(parity, nullptr);
    EXPECT_TRUE(QM_IsTagCovered(parity, kRow, 128));
    // A second write over the same chunks finds every window in the cache.
    const uint32_t hits = QM_Stats.RMWCacheHits;
    bus_.ClearLog();
    ASSERT_EQ(WriteNow(kR5, 420, 200, 8), QM_STS_SUCCESS);
    EXPECT_TRUE(Of(bus_.Log(), QM_IOC_READ).empty());
    EXPECT_EQ(QM_Stats.RMWCacheHits - hits, 4u);
    ExpectRow(kRow, shadow_[kR5], {});
    EXPECT_EQ(ReadNow(kR5, 384, 768), QM_STS_SUCCESS);
    ExpectQuiet();
}

// With every partial write going through the read-modify-write, a few sectors inside one chunk
// read only the 16 KB buffer they touch on each data member, and write their chunk and the parity.
TEST_F(PartialWriteTest, ReadModifyWriteOfAFewSectorsReadsTheBuffersTheyTouch) {
    a_->Attribute |= QM_CORE_LOGICAL_ATTRIBUTE_SAFE_WRITE_ON;
    bus_.ClearLog();
    ASSERT_EQ(WriteNow(kR5, 500, 10, 9), QM_STS_SUCCESS);
    std::set<uint32_t> read, written;
    for (const auto& q : bus_.Log()) {
        EXPECT_EQ(q.count, 32u);
        const auto [row, j] = Where(q);
        ASSERT_EQ(row, kRow);
        const auto chunk = j == 3 ? ParityPlace(kRow) : RawPlace(kRow + j * 128);
        EXPECT_EQ(q.sector - chunk.second, 96u) << "the buffer of sectors 96..127 of the chunk";
        (q.flags & QM_IOC_READ ? read : written).insert(j);
    }
    EXPECT_EQ(read, (std::set<uint32_t>{0, 1, 2}));
    EXPECT_EQ(written, (std::set<uint32_t>{0, 3}));
    ExpectRow(kRow, shadow_[kR5], {});
    ExpectQuiet();
}

// ---- members missing or failing -----------------------------------------------------------------

struct Lost {
    const char* name;
    uint64_t sector;
    uint32_t count;
    bool safe;                       // every partial write through the read-modify-write
    std::vector<uint32_t> missing;   // positions 0..2 data, 3 parity
    std::vector<uint32_t> failing;   // every request to the member fails
    uint32_t status;
    size_t writes;                   // member writes (kAny: not counted)
};
void PrintTo(const Lost& c, std::ostream* os) { *os << c.name; }

class PartialLostTest : public PartialWriteTest, public testing::WithParamInterface<Lost> {};
INSTANTIATE_TEST_SUITE_P(
    Cases, PartialLostTest,
    testing::Values(
        // the small write (10 at 500: data position 0)
        Lost{"SmallParityMissing", 500, 10, false, {3}, {}, QM_STS_SUCCESS, 1},
        Lost{"SmallWrittenMemberMissing", 500, 10, false, {0}, {}, QM_STS_SUCCESS, 1},
        Lost{"SmallOtherMemberMissing", 500, 10, false, {2}, {}, QM_STS_SUCCESS, 2},
        Lost{"SmallWrittenMemberFails", 500, 10, false, {}, {0}, QM_STS_SUCCESS, kAny},
        Lost{"SmallTwoDataMissing", 500, 10, false, {0, 1}, {}, QM_STS_IO_ERROR, 0},
        Lost{"SmallDataAndParityMissing", 500, 10, false, {0, 3}, {}, QM_STS_IO_ERROR, 0},
        Lost{"SmallDataMissingParityFails", 500, 10, false, {0}, {3}, QM_STS_IO_ERROR, 0},
        Lost{"SmallRebuildReadFails", 500, 10, false, {0}, {2}, QM_STS_IO_ERROR, 0},
        // the read-modify-write (300 at 400: chunk 1 wholly written, chunks 0 and 2 in part)
        Lost{"RmwParityMissing", 400, 300, false, {3}, {}, QM_STS_SUCCESS, 3},
        Lost{"RmwPartlyWrittenMissing", 400, 300, false, {0}, {}, QM_STS_SUCCESS, 3},
        Lost{"RmwWhollyWrittenMissing", 400, 300, false, {1}, {}, QM_STS_SUCCESS, 3},
        Lost{"RmwOldDataReadFails", 400, 300, false, {}, {0}, QM_STS_SUCCESS, kAny},
        Lost{"RmwTwoMissing", 400, 300, false, {0, 2}, {}, QM_STS_IO_ERROR, 0},
        Lost{"RmwTwoReadsFail", 400, 300, false, {}, {0, 2}, QM_STS_IO_ERROR, 0},
        Lost{"RmwRebuildReadFails", 400, 300, false, {1}, {3}, QM_STS_IO_ERROR, 0},
        // a few sectors through the read-modify-write
        Lost{"SafeUntouchedMissing", 500, 10, true, {1}, {}, QM_STS_SUCCESS, 2},
        Lost{"SafeParityMissing", 500, 10, true, {3}, {}, QM_STS_SUCCESS, 1},
        Lost{"SafeTwoMissing", 500, 10, true, {1, 2}, {}, QM_STS_IO_ERROR, 0}),
    [](const testing::TestParamInfo<Lost>& i) { return std::string(i.param.name); });

TEST_P(PartialLostTest, OneIsRebuiltOrLeftTwoWriteNothing) {
    const Lost& c = GetParam();
    if (c.safe) a_->Attribute |= QM_CORE_LOGICAL_ATTRIBUTE_SAFE_WRITE_ON;
    std::set<uint32_t> lost;
    for (uint32_t j : c.missing) {
        Lose(j, true);
        lost.insert(j);
    }
    for (uint32_t j : c.failing) {
        Lose(j, false);
        lost.insert(j);
    }
    const Shadow before = shadow_[kR5];
    bus_.ClearLog();
    ASSERT_EQ(Run(Host(kR5, QM_IOC_WRITE, c.sector, c.count, 12)), c.status);
    const BusLog writes = Of(bus_.Log(), QM_IOC_WRITE);
    if (c.writes != kAny) {
        EXPECT_EQ(writes.size(), c.writes);
    }
    for (const auto& q : writes)
        EXPECT_EQ(std::count(c.missing.begin(), c.missing.end(), Where(q).second), 0) << "a missing member is never written";
    for (uint32_t j : c.failing) bus_.Heal(MemberOf(a_, kRow, j));
    if (c.status == QM_STS_SUCCESS) {
        Shadow want = before;
        want.Set(c.sector, c.count, 12);
        ExpectRow(kRow, want, lost);
    } else {
        ExpectRow(kRow, before, {});  // untouched: every member as before, the row consistent
    }
    ExpectQuiet();
}

// ---- memory errors, forced failures, a one-shot media error ------------------------------------------

struct Forced {
    const char* point;
    QM_ForceErrorKind kind;
    uint32_t count;
    uint64_t sector;
    uint32_t size;
    int missing;  // data position made missing first (-1: none)
    uint32_t status;
};
void PrintTo(const Forced& c, std::ostream* os) { *os << c.point << " x" << c.count; }

class PartialForcedTest : public PartialWriteTest, public testing::WithParamInterface<Forced> {};
INSTANTIATE_TEST_SUITE_P(
    Points, PartialForcedTest,
    testing::Values(Forced{"MEM_QM_UncachedRMWStripeDoneRead", QM_FORCE_ERROR_MEM, 1, 400, 300, -1, QM_STS_MEMORY_ERROR},
                    Forced{"MEM_QM_UncachedRMWStripeDoneMemoryMove", QM_FORCE_ERROR_MEM, 1, 400, 300, -1, QM_STS_MEMORY_ERROR},
                    Forced{"MEM_QM_UncachedRMWStripeDoneXor", QM_FORCE_ERROR_MEM, 1, 400, 300, -1, QM_STS_MEMORY_ERROR},
                    Forced{"MEM_QM_UncachedNonStripeWriteDoneOldDataXor", QM_FORCE_ERROR_MEM, 1, 500, 10, -1, QM_STS_MEMORY_ERROR},
                    Forced{"MEM_QM_UncachedNonStripeWriteDoneNewDataTransfer", QM_FORCE_ERROR_MEM, 1, 500, 10, -1, QM_STS_MEMORY_ERROR},
                    Forced{"MEM_QM_UncachedNonStripeWriteDoneGenXorData", QM_FORCE_ERROR_MEM, 1, 500, 10, -1, QM_STS_MEMORY_ERROR},
                    Forced{"MEM_QM_UncachedNonStripeWriteDataRebuildDoneParityMove", QM_FORCE_ERROR_MEM, 1, 500, 10, 0,
                           QM_STS_MEMORY_ERROR},
                    Forced{"MEM_QM_UncachedNonStripeWriteDataRebuildDoneXors", QM_FORCE_ERROR_MEM, 1, 500, 10, 0, QM_STS_MEMORY_ERROR},
                    Forced{"QM_UncachedRMWStripeDoneRead", QM_FORCE_ERROR_PLAIN, 2, 400, 300, -1, QM_STS_IO_ERROR},
                    Forced{"QM_UncachedRMWStripeDoneRebuildRead", QM_FORCE_ERROR_PLAIN, 1, 400, 300, 1, QM_STS_IO_ERROR},
                    Forced{"QM_UncachedNonStripeWriteDoneOldDataReads", QM_FORCE_ERROR_PLAIN, 2, 500, 10, -1, QM_STS_IO_ERROR},
                    Forced{"QM_UncachedNonStripeWriteDataRebuildDoneReadData", QM_FORCE_ERROR_PLAIN, 1, 500, 10, 0,
                           QM_STS_IO_ERROR},
                    Forced{"QM_UncachedRMWStripeDoneWrites", QM_FORCE_ERROR_PLAIN, 1, 400, 300, -1, QM_STS_SUCCESS},
                    Forced{"QM_UncachedRMWStripeDoneWrites", QM_FORCE_ERROR_PLAIN, 2, 400, 300, -1, QM_STS_IO_ERROR},
                    Forced{"QM_UncachedNonStripeWriteDoneWrites", QM_FORCE_ERROR_PLAIN, 1, 500, 10, -1, QM_STS_SUCCESS},
                    Forced{"QM_UncachedNonStripeWriteDoneWrites", QM_FORCE_ERROR_PLAIN, 2, 500, 10, -1, QM_STS_IO_ERROR}));

// A memory error or a second failure before the writes writes nothing (57 or 25) and leaves the
// row as it was; failures of the writes themselves: one is tolerated, two give 25.
TEST_P(PartialForcedTest, FailuresBeforeTheWritesWriteNothing) {
    const Forced& c = GetParam();
    if (c.missing >= 0) Lose(static_cast<uint32_t>(c.missing), true);
    const Shadow before = shadow_[kR5];
    Arm(c.kind, c.point, c.count, 0);
    bus_.ClearLog();
    ASSERT_EQ(Run(Host(kR5, QM_IOC_WRITE, c.sector, c.size, 13)), c.status);
    const bool atWrites = std::string(c.point).find("Writes") != std::string::npos;
    if (!atWrites) {
        EXPECT_TRUE(Of(bus_.Log(), QM_IOC_WRITE).empty());
        ExpectRow(kRow, before, {});
    } else {
        EXPECT_FALSE(Of(bus_.Log(), QM_IOC_WRITE).empty());
    }
    // After a memory error (no member failed) the old data is what the array serves.
    if (c.kind == QM_FORCE_ERROR_MEM && c.missing < 0) {
        EXPECT_EQ(ReadNow(kR5, c.sector, c.size), QM_STS_SUCCESS);
    }
    ExpectQuiet();
}

// A one-shot media error on the old data: the old data is rebuilt from the row, written over the
// bad sectors, and the write goes on as usual.
TEST_F(PartialWriteTest, MediaErrorOnTheOldDataIsRepairedAndTheWriteGoesOn) {
    const auto data = RawPlace(500);
    Arm(QM_FORCE_ERROR_BBR, "BBR_QM_UncachedNonStripeWriteDoneOldDataReads", 1, data.first);
    bus_.ClearLog();
    ASSERT_EQ(WriteNow(kR5, 500, 10, 14), QM_STS_SUCCESS);
    const BusLog writes = Of(bus_.Log(), QM_IOC_WRITE);
    ASSERT_EQ(writes.size(), 3u) << "the repair, then data and parity";
    EXPECT_EQ(writes[0].handle, data.first);
    EXPECT_EQ(writes[0].sector, data.second);
    EXPECT_EQ(writes[0].count, 10u);
    size_t rebuildReads = 0;
    for (const auto& q : Of(bus_.Log(), QM_IOC_READ)) rebuildReads += q.count == 32;
    EXPECT_EQ(rebuildReads, 2u) << "the two other data members' buffer";
    ExpectRow(kRow, shadow_[kR5], {});
    ExpectQuiet();
}

// ---- dirty lines ---------------------------------------------------------------------------------

// A dirty line of the row holds data newer than the members: the write joins the cache as dirty
// data (nothing is read or written on the members), and the dirty sectors it does not cover stay.
struct Dirty {
    const char* name;
    uint64_t sector;
    uint32_t count;
    bool safe;  // every partial write through the read-modify-write
};
void PrintTo(const Dirty& c, std::ostream* os) { *os << c.name; }
class PartialDirtyTest : public PartialWriteTest, public testing::WithParamInterface<Dirty> {};
INSTANTIATE_TEST_SUITE_P(Cases, PartialDirtyTest,
                         testing::Values(Dirty{"SmallWriteIntoTheDirtyLine", 520, 10, false},
                                         Dirty{"ReadModifyWriteOverTheRow", 400, 300, false},
                                         Dirty{"ReadModifyWriteIntoTheDirtyLine", 530, 4, true},
                                         Dirty{"ReadModifyWriteBesideTheDirtyLine", 400, 80, true}),
                         [](const testing::TestParamInfo<Dirty>& i) { return std::string(i.param.name); });

TEST_P(PartialDirtyTest, TheWriteJoinsTheDirtyData) {
    const Dirty& c = GetParam();
    if (c.safe) a_->Attribute |= QM_CORE_LOGICAL_ATTRIBUTE_SAFE_WRITE_ON;
    const Shadow onDisk = shadow_[kR5];
    // Sectors 512..543 (data position 1) are dirty in the cache with pattern 30.
    QM_CacheTag* tag = Tag(kR5, 512, {}, {0xFFFFFFFFu, 0, 0, 0});
    auto* buffer = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(tag->MiniTag.pBuffer[0]));
    for (uint32_t t = 0; t < 32; t++) SectorPattern(30, 512 + t, buffer + t * 512);
    shadow_[kR5].Set(512, 32, 30);
    bus_.ClearLog();
    ASSERT_EQ(WriteNow(kR5, c.sector, c.count, 15), QM_STS_SUCCESS);
    EXPECT_TRUE(bus_.Log().empty()) << "no member read or written";
    EXPECT_TRUE(QM_IsTagDirty(Line(kR5, 512)));
    ExpectRow(kRow, onDisk, {});
    EXPECT_EQ(ReadNow(kR5, 384, 384), QM_STS_SUCCESS);
    ExpectQuiet();
}

// ---- reads around the cache ------------------------------------------------------------------------

// A read that goes around the cache and finds its member failing (a media error, or a read that
// fails) is rebuilt from the row as a buffered read would be.
TEST_F(PartialWriteTest, ReadAroundTheCacheOfAFailingMemberIsRebuilt) {
    QM_DoReadBypass = 1;
    const auto [m, p] = RawPlace(kRow + 40);
    for (const uint32_t status : {QM_STS_MEDIA_ERROR, QM_STS_IO_ERROR}) {
        bus_.FailRange(m, p, 1, status);
        bus_.ClearLog();
        EXPECT_EQ(ReadNow(kR5, kRow + 32, 40), QM_STS_SUCCESS) << status;
        ASSERT_FALSE(bus_.Log().empty());
        EXPECT_EQ(bus_.Log()[0].count, 40u) << "the first read went around the cache";
        bus_.Heal(m);
        ElementByHandle(a_, m)->Flags = 0;
    }
    ExpectQuiet();
}

// ---- geometry --------------------------------------------------------------------------------------

// A raid set wider than the child table holds is refused by both chains before anything is taken.
TEST_F(PartialWriteTest, TooWideARaidSetIsRefused) {
    QM_CoreLogicalDevice* a = Raid5(1, 16);
    a->SecondCount = 17;
    bus_.ClearLog();
    EXPECT_EQ(Run(Host(kR5, QM_IOC_WRITE, 500, 10, 6)), QM_STS_IO_ERROR);
    EXPECT_EQ(Run(Host(kR5, QM_IOC_WRITE, 100, 2000, 6)), QM_STS_IO_ERROR);
    a->Attribute |= QM_CORE_LOGICAL_ATTRIBUTE_SAFE_WRITE_ON;
    EXPECT_EQ(Run(Host(kR5, QM_IOC_WRITE, 500, 10, 6)), QM_STS_IO_ERROR);
    EXPECT_TRUE(bus_.Log().empty());
    a->SecondCount = 16;
    ExpectQuiet();
}

}  // namespace
}  // namespace zd::test::genio
