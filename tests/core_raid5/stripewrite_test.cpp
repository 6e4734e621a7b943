// Whole-stripe writes of parity arrays: member writes and parity on the images, the lines left
// in the cache, members missing or failing, memory errors and refused geometries.
#include <algorithm>
#include <set>
#include <string>

#include "raid5_fixture.h"

namespace zd::test::genio {
namespace {

using StripeWriteTest = Raid5Test;

// A whole stripe is n member writes of 128 sectors, no reads; its data stays cached clean, the
// parity line keeps no data, a repeat read reads nothing and only the last chunk's move is marked.
struct Geometry {
    uint32_t sets, members;
};
class WholeStripeTest : public StripeWriteTest, public testing::WithParamInterface<Geometry> {};
INSTANTIATE_TEST_SUITE_P(Geometries, WholeStripeTest,
                         testing::Values(Geometry{1, 3}, Geometry{1, 4}, Geometry{1, 5}, Geometry{2, 3}, Geometry{1, 8}));

TEST_P(WholeStripeTest, WritesEveryMemberOnceAndCachesTheData) {
    {
        const Geometry c = GetParam();
        QM_CoreLogicalDevice* a = Raid5(c.sets, c.members);
        const uint32_t w = Width(a);
        const uint32_t stripes = c.sets;  // a RAID50 write of one row covers one stripe per set
        const uint32_t before = QM_Stats.StripeWrites;
        bus_.ClearLog();
        QM_Ioc* r = Host(kR5, QM_IOC_WRITE, w * 2 * c.sets, w * stripes, 9);
        ASSERT_EQ(Run(r), QM_STS_SUCCESS) << QM_FreeDataBufferCount << " " << QM_MaxFreeDataBufferCount << " " << QM_FreeIocCount;
        shadow_[kR5].Set(w * 2 * c.sets, w * stripes, 9);
        EXPECT_EQ(QM_Stats.StripeWrites - before, stripes);
        EXPECT_TRUE(Of(bus_.Log(), QM_IOC_READ).empty());
        const BusLog writes = Of(bus_.Log(), QM_IOC_WRITE);
        ASSERT_EQ(writes.size(), size_t{c.members} * stripes);
        for (const auto& wr : writes) EXPECT_EQ(wr.count, 128u);
        ASSERT_EQ(Moves(r), size_t{c.members - 1} * stripes);
        size_t marked = 0;
        for (const Move& m : g_moves) marked += m.request == r && m.last;
        EXPECT_EQ(marked, 1u);
        ExpectImage(kR5, w * 2 * c.sets, w * stripes, shadow_[kR5]);
        for (uint32_t k = 0; k < stripes; k++) {
            const uint64_t start = uint64_t{w} * (2 * c.sets + k);
            ExpectParity(a, start);
            for (uint32_t j = 0; j + 1 < c.members; j++) {
                const QM_CacheTag* t = Line(kR5, start + uint64_t{j} * 128);
                ASSERT_NE(t, nullptr);
                EXPECT_FALSE(QM_IsTagDirty(t));
                EXPECT_TRUE(QM_IsTagCovered(t, start + uint64_t{j} * 128, 128));
                ExpectCached(t, shadow_[kR5]);
            }
            const QM_CacheTag* p = Line(kR5 | QM_LOGICAL_HANDLE_PARITY, start);
            ASSERT_NE(p, nullptr);
            for (uint32_t b : p->MiniTag.pBuffer) EXPECT_EQ(b, 0u);
        }
        bus_.ClearLog();
        EXPECT_EQ(ReadNow(kR5, w * 2 * c.sets, w * stripes), QM_STS_SUCCESS);
        EXPECT_TRUE(bus_.Log().empty()) << "served from the cache";
        ExpectQuiet();
    }
}

// Members that cannot be reached or whose write fails: one is tolerated (the stripe is written
// degraded), two end the request with 25; the reachable members always get consistent data.
enum How { kMissing, kWriteFails };
struct Lost {
    How how;
    std::vector<uint32_t> positions;  // data positions 0..2, 3 = parity
    uint32_t status;
};
class LostMemberTest : public StripeWriteTest, public testing::WithParamInterface<Lost> {};
INSTANTIATE_TEST_SUITE_P(Cases, LostMemberTest,
                         testing::Values(Lost{kMissing, {3}, QM_STS_SUCCESS}, Lost{kMissing, {1}, QM_STS_SUCCESS},
                                         Lost{kMissing, {0, 3}, QM_STS_IO_ERROR}, Lost{kMissing, {0, 2}, QM_STS_IO_ERROR},
                                         Lost{kWriteFails, {2}, QM_STS_SUCCESS}, Lost{kWriteFails, {3}, QM_STS_SUCCESS},
                                         Lost{kWriteFails, {0, 2}, QM_STS_IO_ERROR}));

TEST_P(LostMemberTest, OneIsToleratedTwoFailTheRequest) {
    {
        const Lost& c = GetParam();
        QM_CoreLogicalDevice* a = Raid5(1, 4);
        const uint64_t start = 384;
        std::vector<uint16_t> lost;
        for (uint32_t j : c.positions) lost.push_back(MemberOf(a, start, j));
        for (uint16_t h : lost) {
            if (c.how == kMissing)
                ElementByHandle(a, h)->Flags |= QM_CORE_LOG_ELEMENT_DEVICE_FAILED;
            else
                bus_.Fail(h);
        }
        bus_.ClearLog();
        EXPECT_EQ(Run(Host(kR5, QM_IOC_WRITE, start, 384, 11)), c.status);
        size_t reached = 0;
        for (const auto& wr : Of(bus_.Log(), QM_IOC_WRITE)) {
            const bool isLost = std::find(lost.begin(), lost.end(), wr.handle) != lost.end();
            reached += 1;
            if (c.how == kMissing) {
                EXPECT_FALSE(isLost) << "a missing member is not written";
            }
        }
        EXPECT_EQ(reached, c.how == kMissing ? 4 - lost.size() : 4u);
        // Every member that took its write holds the new row.
        Shadow want = shadow_[kR5];
        want.Set(start, 384, 11);
        for (uint32_t j = 0; j < 3; j++) {
            const uint16_t h = MemberOf(a, start, j);
            if (std::find(lost.begin(), lost.end(), h) != lost.end()) continue;
            for (uint32_t t = 0; t < 128; t++) {
                const uint64_t s = start + j * 128 + t;
                const auto [m, p] = RawPlace(s);
                if (!MatchesShadow(want[s], s, bus_.Read(m, p).data(), "member")) break;
            }
        }
        // A lost data member's chunk still went into the parity: the row rebuilds it.
        if (c.status == QM_STS_SUCCESS && c.positions[0] != 3) ExpectRebuilds(a, start, c.positions[0], want);
        ExpectQuiet();
    }
}

// A memory error while the data is copied in or the parity computed writes no member and ends
// the request with 57; the images keep the old rows and no line keeps the chain's buffers.
class MemoryErrorTest : public StripeWriteTest, public testing::WithParamInterface<const char*> {};
INSTANTIATE_TEST_SUITE_P(Points, MemoryErrorTest,
                         testing::Values("MEM_QM_UncachedStripeWriteDoneMemoryTransfer", "MEM_QM_UncachedStripeWriteDoneXor"));

TEST_P(MemoryErrorTest, WritesNoMember) {
    {
        const char* point = GetParam();
        QM_CoreLogicalDevice* a = Raid5(1, 4);
        ASSERT_EQ(WriteNow(kR5, 0, 384, 3), QM_STS_SUCCESS);
        Arm(QM_FORCE_ERROR_MEM, point, 1, 0);
        bus_.ClearLog();
        EXPECT_EQ(Run(Host(kR5, QM_IOC_WRITE, 0, 384, 4)), QM_STS_MEMORY_ERROR);
        EXPECT_TRUE(Of(bus_.Log(), QM_IOC_WRITE).empty());
        ExpectImage(kR5, 0, 384, shadow_[kR5]);
        ExpectParity(a, 0);
        EXPECT_EQ(ReadNow(kR5, 0, 384), QM_STS_SUCCESS);
        ExpectQuiet();
    }
}

// The fault point after the member writes: one forced failure is tolerated, two give 25.
class ForcedFailureTest : public StripeWriteTest, public testing::WithParamInterface<uint32_t> {};
INSTANTIATE_TEST_SUITE_P(Counts, ForcedFailureTest, testing::Values(1u, 2u));

TEST_P(ForcedFailureTest, AreCounted) {
    {
        const uint32_t forced = GetParam();
        Raid5(1, 4);
        Arm(QM_FORCE_ERROR_PLAIN, "QM_UncachedStripeWriteWritesDone", forced, 0);
        EXPECT_EQ(Run(Host(kR5, QM_IOC_WRITE, 0, 384, 5)), forced == 1 ? QM_STS_SUCCESS : QM_STS_IO_ERROR);
        ExpectQuiet();
    }
}

// A raid set wider than the child table can hold is refused before anything is taken.
TEST_F(StripeWriteTest, TooWideARaidSetIsRefused) {
    QM_CoreLogicalDevice* a = Raid5(1, 16);
    a->SecondCount = 17;
    bus_.ClearLog();
    EXPECT_EQ(Run(Host(kR5, QM_IOC_WRITE, 0, 16 * 128, 6)), QM_STS_IO_ERROR);
    EXPECT_TRUE(bus_.Log().empty());
    a->SecondCount = 16;
    ExpectQuiet();
}

// The parity toss reads the parity chunk of a stripe a bypass read begins, and only when it
// can start at once; every block and buffer it takes comes back.
struct Toss {
    uint64_t sector;
    bool parityMissing, noBlock, fewBuffers;
    size_t reads;
};
class ParityTossTest : public StripeWriteTest, public testing::WithParamInterface<Toss> {};
INSTANTIATE_TEST_SUITE_P(Cases, ParityTossTest,
                         testing::Values(Toss{384, false, false, false, 1}, Toss{385, false, false, false, 0},
                                         Toss{768, true, false, false, 0}, Toss{384, false, true, false, 0},
                                         Toss{384, false, false, true, 0}));

TEST_P(ParityTossTest, ReadsTheStripesParityOnlyWhenItCanStartAtOnce) {
    const Toss& c = GetParam();
    QM_CoreLogicalDevice* a = Raid5(1, 4);
    if (c.parityMissing) ElementByHandle(a, ParityPlace(c.sector).first)->Flags |= QM_CORE_LOG_ELEMENT_DEVICE_FAILED;
    QM_CoreIoc* b = MapBlock(kR5, c.sector, QM_IOC_READ, 0, 128);
    b->pLogicalDevice = a;
    const uint32_t blocks = QM_FreeIocCount, buffers = QM_FreeDataBufferCount;
    if (c.noBlock) QM_FreeIocCount = 0;
    if (c.fewBuffers) QM_FreeDataBufferCount = 3;
    bus_.ClearLog();
    CacheDriver::Enter([&] { QM_ParityTossStart(b); });
    QM_FreeIocCount = c.noBlock ? blocks : QM_FreeIocCount;
    QM_FreeDataBufferCount = c.fewBuffers ? buffers : QM_FreeDataBufferCount;
    ASSERT_EQ(bus_.Log().size(), c.reads);
    if (c.reads == 1) {
        const auto [m, p] = ParityPlace(c.sector);
        EXPECT_EQ(bus_.Log()[0].handle, m);
        EXPECT_EQ(bus_.Log()[0].sector, p);
        EXPECT_EQ(bus_.Log()[0].count, 128u);
        EXPECT_TRUE(bus_.Log()[0].flags & QM_IOC_READ);
    }
    EXPECT_EQ(QM_FreeIocCount, blocks);
    EXPECT_EQ(QM_FreeDataBufferCount, buffers);
    EXPECT_EQ(Line(kR5 | QM_LOGICAL_HANDLE_PARITY, c.sector - c.sector % 384), nullptr) << "no line involved";
}

// Reads of a data chunk whose member is missing or fails are rebuilt from the rest of the row;
// a media error also rewrites the bad sectors; a second failure gives 25, never wrong data.
struct Degraded {
    uint32_t missing;    // data position whose member is missing (4: none)
    uint32_t mediaAt;    // data position with a one-shot media error (4: none)
    uint32_t failsAt;    // position (3 = parity) whose reads fail (4: none)
    uint32_t status;
};
class DegradedReadTest : public StripeWriteTest, public testing::WithParamInterface<Degraded> {};
INSTANTIATE_TEST_SUITE_P(Cases, DegradedReadTest,
                         testing::Values(Degraded{1, 4, 4, QM_STS_SUCCESS}, Degraded{0, 4, 4, QM_STS_SUCCESS},
                                         Degraded{4, 1, 4, QM_STS_SUCCESS}, Degraded{1, 4, 2, QM_STS_IO_ERROR},
                                         Degraded{1, 4, 3, QM_STS_IO_ERROR}, Degraded{4, 1, 0, QM_STS_IO_ERROR}));

TEST_P(DegradedReadTest, RebuildsFromTheRestOfTheRow) {
    const Degraded& c = GetParam();
    QM_CoreLogicalDevice* a = Raid5(1, 4);
    const uint64_t start = 384;
    FillRow(a, start, 21);
    const uint64_t first = start + uint64_t{c.missing != 4 ? c.missing : c.mediaAt} * 128 + 32;
    if (c.missing != 4) ElementByHandle(a, MemberOf(a, start, c.missing))->Flags |= QM_CORE_LOG_ELEMENT_DEVICE_FAILED;
    if (c.mediaAt != 4) {
        const auto [m, p] = RawPlace(start + c.mediaAt * 128 + 40);
        bus_.FailRange(m, p, 1, QM_STS_MEDIA_ERROR);
    }
    if (c.failsAt != 4) bus_.Fail(MemberOf(a, start, c.failsAt));
    bus_.ClearLog();
    QM_Ioc* r = Host(kR5, QM_IOC_READ, first, 64);
    ASSERT_EQ(Run(r), c.status) << [&] { std::string o; for (const auto& q : bus_.Log()) o += std::to_string(q.handle) + ":" + std::to_string(q.sector) + "+" + std::to_string(q.count) + "/" + std::to_string(q.status) + (q.flags & QM_IOC_READ ? "R " : "W "); return o + " parity " + std::to_string(MemberOf(QM_CoreLogicalDeviceArray[kR5], 384, 3)); }();
    if (c.status == QM_STS_SUCCESS) {
        ExpectData(r, kR5, first, 64);
        size_t reads = 0;
        for (const auto& rd : Of(bus_.Log(), QM_IOC_READ)) reads += rd.count == 64;
        EXPECT_GE(reads, 3u) << "the other three members' windows";
    }
    if (c.mediaAt != 4 && c.status == QM_STS_SUCCESS) {
        const uint16_t m = MemberOf(a, start, c.mediaAt);
        bus_.Heal(m);
        bool rewritten = false;
        for (const auto& wr : Of(bus_.Log(), QM_IOC_WRITE)) rewritten = rewritten || wr.handle == m;
        EXPECT_TRUE(rewritten) << "the bad sectors are written back";
        for (uint32_t t = 32; t < 96; t++) {
            const uint64_t s = start + c.mediaAt * 128 + t;
            const auto [mm, p] = RawPlace(s);
            if (!MatchesShadow(shadow_[kR5][s], s, bus_.Read(mm, p).data(), "repaired")) break;
        }
    }
    EXPECT_EQ(QM_Stats.CoreIocActive, 0u);
    ExpectBuffersAccounted();
}

}  // namespace
}  // namespace zd::test::genio

namespace zd::test::genio {
namespace {

// Printed lines equal to `line` exactly.
size_t PrintedExactly(const std::string& line) {
    return static_cast<size_t>(std::count(g_printed.begin(), g_printed.end(), line));
}

// The degraded read's own lines name what failed: a media error the member request that met it
// (member handle, member sector, count), a second failure the failed range of the array.
TEST_F(StripeWriteTest, DegradedReadLinesNameTheFailedRequest) {
    QM_CoreLogicalDevice* a = Raid5(1, 4);
    const uint64_t start = 384;
    FillRow(a, start, 23);
    const uint64_t first = start + 128 + 32;

    // A media error under data position 1 of a healthy row.
    const auto [m, p] = RawPlace(start + 128 + 40);
    bus_.FailRange(m, p, 1, QM_STS_MEDIA_ERROR);
    g_printed.clear();
    bus_.ClearLog();
    QM_Ioc* r = Host(kR5, QM_IOC_READ, first, 64);
    ASSERT_EQ(Run(r), QM_STS_SUCCESS);
    ExpectData(r, kR5, first, 64);
    const LowerBusFixture::Request* failed = nullptr;
    for (const auto& q : bus_.Log())
        if (q.handle == m && q.status == QM_STS_MEDIA_ERROR && failed == nullptr) failed = &q;
    ASSERT_NE(failed, nullptr) << "the member read met the bad sector";
    const std::string media = "QM_StartReadRebuild() media error dev:" + std::to_string(failed->handle) +
                              " blk:" + std::to_string(static_cast<uint32_t>(failed->sector)) +
                              " size:" + std::to_string(failed->count) + "\n";
    EXPECT_EQ(PrintedExactly(media), 1u) << media;
    EXPECT_EQ(Printed("Double Failure"), 0u);
    bus_.Heal(m);

    // Data position 1 missing and data position 2 failing: nothing can be rebuilt.
    Reboot();
    ElementByHandle(a, MemberOf(a, start, 1))->Flags |= QM_CORE_LOG_ELEMENT_DEVICE_FAILED;
    bus_.Fail(MemberOf(a, start, 2));
    g_printed.clear();
    EXPECT_EQ(Run(Host(kR5, QM_IOC_READ, first, 64)), QM_STS_IO_ERROR);
    const std::string twice = "QM_ReadRebuildDoneRead() Double Failure Dev:" + std::to_string(kR5) +
                              " Blk:" + std::to_string(first) + " Size:64\n";
    EXPECT_EQ(PrintedExactly(twice), 1u) << twice;
    EXPECT_EQ(Printed("media error"), 0u);
    EXPECT_EQ(QM_Stats.CoreIocActive, 0u);
    ExpectBuffersAccounted();
}

// A data member missing under a whole-stripe write: its chunk is not written, yet once the
// written lines have left the cache a read of that chunk is rebuilt from the other members.
TEST_F(StripeWriteTest, ChunkOfAMissingMemberIsReadBackRebuilt) {
    QM_CoreLogicalDevice* a = Raid5(1, 4);
    const uint64_t start = 384;
    const uint16_t missing = MemberOf(a, start, 1);
    ElementByHandle(a, missing)->Flags |= QM_CORE_LOG_ELEMENT_DEVICE_FAILED;
    bus_.ClearLog();
    ASSERT_EQ(WriteNow(kR5, start, 384, 24), QM_STS_SUCCESS);
    for (const auto& w : Of(bus_.Log(), QM_IOC_WRITE)) EXPECT_NE(w.handle, missing);
    Reboot();  // the cache starts empty: the chunk can only come from the members
    ASSERT_EQ(Line(kR5, start + 128), nullptr);
    bus_.ClearLog();
    ASSERT_EQ(ReadNow(kR5, start + 128, 128), QM_STS_SUCCESS);
    std::set<uint16_t> read;
    for (const auto& q : Of(bus_.Log(), QM_IOC_READ)) read.insert(q.handle);
    EXPECT_EQ(read.count(missing), 0u);
    EXPECT_EQ(read, (std::set<uint16_t>{MemberOf(a, start, 0), MemberOf(a, start, 2), MemberOf(a, start, 3)}))
        << "the other two data members and the parity";
    ExpectQuiet();
}

}  // namespace
}  // namespace zd::test::genio

namespace zd::test::genio {
namespace {

// 384 sectors at 384 of a four-member set, write-back off: one whole stripe, each member
// written once with its 128 sectors of that row, nothing read.
TEST_F(StripeWriteTest, TheRowAt384IsOneWholeStripe) {
    QM_CoreLogicalDevice* a = Raid5(1, 4);
    const uint32_t before = QM_Stats.StripeWrites;
    bus_.ClearLog();
    ASSERT_EQ(WriteNow(kR5, 384, 384, 25), QM_STS_SUCCESS);
    EXPECT_EQ(QM_Stats.StripeWrites - before, 1u);
    EXPECT_TRUE(Of(bus_.Log(), QM_IOC_READ).empty());
    std::set<std::pair<uint16_t, uint64_t>> written, expected;
    for (const auto& w : Of(bus_.Log(), QM_IOC_WRITE)) {
        EXPECT_EQ(w.count, 128u);
        written.insert({w.handle, w.sector});
    }
    for (uint32_t j = 0; j < 3; j++) expected.insert(RawPlace(384 + j * 128));
    expected.insert(ParityPlace(384));
    EXPECT_EQ(written, expected);
    ExpectParity(a, 384);
    for (uint32_t j = 0; j < 3; j++) {
        const QM_CacheTag* t = Line(kR5, 384 + j * 128);
        ASSERT_NE(t, nullptr);
        EXPECT_FALSE(QM_IsTagDirty(t));
        ExpectCached(t, shadow_[kR5]);
    }
    const QM_CacheTag* p = Line(kR5 | QM_LOGICAL_HANDLE_PARITY, 384);
    ASSERT_NE(p, nullptr);
    for (uint32_t b : p->MiniTag.pBuffer) EXPECT_EQ(b, 0u) << "the parity tag keeps no buffers";
    ExpectQuiet();
}

}  // namespace
}  // namespace zd::test::genio
