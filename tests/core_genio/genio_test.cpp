// The generic path end to end: children and their chunk marks, the mirror read choice, reads and
// writes through the cache (hits, write-back, write-through), an offline array, short host lists
// and the ordered moves of external mode.
#include "genio_fixture.h"
#include "qm_bitmap.h"
#include "qm_stream.h"

namespace zd::test::genio {
namespace {

constexpr uint16_t kMirror = 5, kStripe = 3, kThree = 6;
constexpr uint32_t kNoCache = 0;
constexpr uint32_t kReadCache = QM_LD_CACHE_READ;
constexpr uint32_t kBothCaches = QM_LD_CACHE_READ | QM_LD_CACHE_WRITE;

std::vector<uint32_t> Counts(const BusLog& log, uint16_t handle) {
    std::vector<uint32_t> out;
    for (const auto& r : log)
        if (r.handle == handle) out.push_back(r.count);
    return out;
}

// Written through the cache buffers (external mode), so every chunk's move shows its mark.
TEST_F(GenericIoTest, WriteIsCutAtLineSeamsAndEveryChunkIsMarked) {
    init_->UseExternalMode = 1;
    init_->UseInternalMode = 0;
    Array(kMirror, QM_RAID10N, 1, 2, 1u << 20, QM_LD_CACHE_READ);
    bus_.ClearLog();
    QM_Ioc* r = Host(kMirror, QM_IOC_WRITE, 100, 300, 7);
    ASSERT_EQ(Run(r), QM_STS_SUCCESS);
    shadow_[kMirror].Set(100, 300, 7);
    for (uint32_t copy = 0; copy < 2; copy++)
        EXPECT_EQ(Counts(bus_.Log(), ElementHandle(kMirror, 0, copy)), (std::vector<uint32_t>{28, 128, 128, 16})) << copy;
    ASSERT_EQ(Moves(r), 4u);
    for (uint32_t i = 0; i < 4; i++) {
        EXPECT_EQ(g_moves[i].partial, i + 1);
        EXPECT_EQ(g_moves[i].last, i == 3);
    }
    ExpectImage(kMirror, 0, 1024, shadow_[kMirror], 2);
    EXPECT_EQ(ReadNow(kMirror, 90, 320), QM_STS_SUCCESS);
    EXPECT_EQ(QM_Stats.CoreIocActive, 0u);
    EXPECT_EQ(QM_WriteIoActive + QM_ReadIoActive, 0u);
    EXPECT_EQ(QM_BuffersInProgress, 0u);
    EXPECT_EQ(QM_ReservedIocCount, 0u);
    ExpectBuffersAccounted();
}

// Where the first read of a mirror child goes: the preferred copy, else around a failed one.
TEST_F(GenericIoTest, PreferredCopyIsReadFirstAndAFailedOneIsPassed) {
    QM_CoreLogicalDevice* a = Array(kMirror, QM_RAID10N, 1, 2, 1u << 20, kNoCache);
    a->PreferReadElement = 2;
    for (int i = 0; i < 3; i++) {
        bus_.ClearLog();
        ASSERT_EQ(ReadNow(kMirror, 200 + 8 * i, 8), QM_STS_SUCCESS);
        ASSERT_EQ(bus_.Log().size(), 1u);
        EXPECT_EQ(bus_.Log()[0].handle, ElementHandle(kMirror, 0, 1));
    }
    a->Element(0, 1)->Flags |= QM_CORE_LOG_ELEMENT_DEVICE_FAILED;
    bus_.ClearLog();
    ASSERT_EQ(ReadNow(kMirror, 400, 8), QM_STS_SUCCESS);
    ASSERT_EQ(bus_.Log().size(), 1u);
    EXPECT_EQ(bus_.Log()[0].handle, ElementHandle(kMirror, 0, 0));
}

TEST_F(GenericIoTest, NearestHeadGivesWayToRotationEverySixteenthRead) {
    Array(kMirror, QM_RAID10N, 1, 2, 1u << 20, kNoCache);
    std::vector<uint16_t> copies;
    for (int i = 0; i < 32; i++) {
        bus_.ClearLog();
        ASSERT_EQ(ReadNow(kMirror, 600, 8), QM_STS_SUCCESS);
        ASSERT_EQ(bus_.Log().size(), 1u);
        copies.push_back(bus_.Log()[0].handle == ElementHandle(kMirror, 0, 0) ? 0 : 1);
    }
    // Both copies' heads start at 0: the tie goes to copy 0, which then stays nearest, except for
    // every sixteenth read; after that one copy 1 is as near and the tie keeps copy 0.
    for (int i = 0; i < 32; i++) EXPECT_EQ(copies[i], (i % 16 == 15) ? 1 : 0) << "read " << i;
}

// Sets beyond the nearest-head table (set x elements >= 64) take the rotation.
TEST_F(GenericIoTest, SetsBeyondTheHeadTableRotate) {
    Array(kMirror, QM_RAID10N, 40, 2, 40 * 128 * 64, kNoCache, 0);
    const uint64_t inSet35 = 35 * 128;  // base 70
    std::vector<uint16_t> copies;
    for (int i = 0; i < 4; i++) {
        bus_.ClearLog();
        QM_Ioc* r = Host(kMirror, QM_IOC_READ, inSet35, 8);
        ASSERT_EQ(Run(r), QM_STS_SUCCESS);
        ASSERT_EQ(bus_.Log().size(), 1u);
        copies.push_back(bus_.Log()[0].handle == ElementHandle(kMirror, 35, 0) ? 0 : 1);
    }
    EXPECT_EQ(copies, (std::vector<uint16_t>{1, 0, 1, 0}));
}

TEST_F(GenericIoTest, ReadOfAValidLineIssuesNoMemberIo) {
    Array(kStripe, QM_RAID10N, 2, 1, 1u << 20, kBothCaches);
    ASSERT_EQ(ReadNow(kStripe, 256, 128), QM_STS_SUCCESS);
    EXPECT_EQ(Of(bus_.Log(), QM_IOC_READ).size(), 1u);
    bus_.ClearLog();
    const uint32_t hits = QM_Stats.ReadCacheHit;
    ASSERT_EQ(ReadNow(kStripe, 300, 40), QM_STS_SUCCESS);
    EXPECT_TRUE(bus_.Log().empty());
    EXPECT_EQ(QM_Stats.ReadCacheHit, hits + 1);
    // A partly valid line reads the buffers it lacks.
    ASSERT_EQ(WriteNow(kStripe, 520, 4, 9), QM_STS_SUCCESS);
    bus_.ClearLog();
    ASSERT_EQ(ReadNow(kStripe, 512, 64), QM_STS_SUCCESS);
    ASSERT_EQ(bus_.Log().size(), 1u);
    EXPECT_EQ(bus_.Log()[0].count, 64u);
    ExpectBuffersAccounted();
}

TEST_F(GenericIoTest, WriteBackReachesTheImagesOnlyAfterTheQuietDelay) {
    Array(kMirror, QM_RAID10N, 1, 2, 1u << 20, kBothCaches);
    bus_.ClearLog();
    ASSERT_EQ(WriteNow(kMirror, 130, 200, 11), QM_STS_SUCCESS);
    ASSERT_EQ(WriteNow(kMirror, 700, 3, 12), QM_STS_SUCCESS);
    EXPECT_TRUE(Of(bus_.Log(), QM_IOC_WRITE).empty());
    Shadow before;
    before.assign(1u << 20, kNeverWritten);
    before.Set(0, 1024, kOld);
    ExpectImage(kMirror, 0, 1024, before, 2);
    ASSERT_FALSE(g_delayMs.empty());
    EXPECT_EQ(g_delayMs.back(), 250u);
    // Reads see the new data while the images do not.
    EXPECT_EQ(ReadNow(kMirror, 120, 220), QM_STS_SUCCESS);
    CacheDriver::Enter([] { ExpireDelays(); });
    for (int i = 0; i < 10 && QM_DirtyLru.Entries != 0; i++) CacheDriver::Enter([] { ExpireDelays(); });
    EXPECT_EQ(QM_DirtyLru.Entries, 0u);
    ExpectImage(kMirror, 0, 1024, shadow_[kMirror], 2);
    ExpectBuffersAccounted();
}

// Without a write cache a mirror write goes to every copy: around the cache in internal mode,
// through its buffers in external mode.  One copy taking it is enough.
TEST_F(GenericIoTest, WriteThroughSucceedsWhileOneCopyTakesIt) {
    struct Case {
        uint32_t externalMode;
        const char* failure;
    };
    const Case cases[] = {{0, "FAIL at QM_GenericIoFinishIoUnbuffered() dev:"},
                          {1, "FAIL at QM_GenericIoFinishIoBufferedWrite() dev:"}};
    QM_CoreLogicalDevice* a = Array(kMirror, QM_RAID10N, 1, 2, 1u << 20, kReadCache);
    uint32_t tag = 13;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failure);
        init_->UseExternalMode = c.externalMode;
        init_->UseInternalMode = 1 - c.externalMode;
        g_printed.clear();
        bus_.Fail(ElementHandle(kMirror, 0, 1));
        ASSERT_EQ(WriteNow(kMirror, 40, 16, ++tag), QM_STS_SUCCESS);
        EXPECT_EQ(CountPrinted(c.failure), 1u);
        EXPECT_NE(a->Element(0, 1)->Flags & QM_CORE_LOG_ELEMENT_IO_FAILED, 0u);
        ExpectImage(kMirror, 0, 128, shadow_[kMirror], 1);
        // Every copy failing: the write fails, and the cache does not serve the new data.
        bus_.Fail(ElementHandle(kMirror, 0, 0));
        EXPECT_EQ(Run(Host(kMirror, QM_IOC_WRITE, 40, 16, 99)), QM_STS_IO_ERROR);
        bus_.Heal(ElementHandle(kMirror, 0, 0));
        bus_.Heal(ElementHandle(kMirror, 0, 1));
        // The members are replaced; copy 1 is brought up to date as a rebuild would.
        for (uint32_t e = 0; e < 2; e++) a->Element(0, e)->Flags = 0;
        a->State = QM_LOGICAL_STATE_NORMAL;
        for (uint32_t s = 0; s < 128; s++) {
            const auto [good, at] = Place(kMirror, s, 0);
            const auto [bad, to] = Place(kMirror, s, 1);
            bus_.Write(bad, to, bus_.Read(good, at));
        }
        EXPECT_EQ(ReadNow(kMirror, 32, 32), QM_STS_SUCCESS);
    }
    ExpectBuffersAccounted();
}

TEST_F(GenericIoTest, OfflineArrayFailsTheRequestAndRaisesTheBufferLimitOnce) {
    QM_CoreLogicalDevice* a = Array(kStripe, QM_RAID10N, 2, 1, 1u << 20, kBothCaches);
    QM_ActiveBuffersLimitUpper = 400;
    a->State = QM_LOGICAL_STATE_OFFLINE;
    for (int i = 0; i < 3; i++) EXPECT_EQ(Run(Host(kStripe, QM_IOC_WRITE, 8 * i, 8, 3)), QM_STS_IO_ERROR);
    EXPECT_EQ(CountPrinted("RAISING QM_ActiveBuffersLimitUpper:500"), 1u);
    EXPECT_EQ(QM_ActiveBuffersLimitUpper, 500u);
    EXPECT_EQ(QM_Stats.CoreIocActive + QM_WriteIoActive + QM_BuffersInProgress + QM_ReservedIocCount, 0u);
    a->State = QM_LOGICAL_STATE_NORMAL;
    for (int i = 0; i < 100; i++) ASSERT_EQ(ReadNow(kStripe, 8, 8), QM_STS_SUCCESS);
    EXPECT_EQ(QM_ActiveBuffersLimitUpper, 400u);
    EXPECT_EQ(CountPrinted("LOWERING QM_ActiveBuffersLimitUpper:400"), 1u);
}

// A host list shorter than the request: 57, and no write reaches a member.
TEST_F(GenericIoTest, ShortHostListEndsWithMemoryErrorAndWritesNothing) {
    struct Case {
        uint32_t cache;
        uint32_t externalMode;
        uint32_t flags;
    };
    const Case cases[] = {{kNoCache, 0, QM_IOC_WRITE},    {kReadCache, 1, QM_IOC_WRITE}, {kBothCaches, 0, QM_IOC_WRITE},
                          {kNoCache, 0, QM_IOC_READ},     {kBothCaches, 0, QM_IOC_READ}};
    QM_CoreLogicalDevice* a = Array(kMirror, QM_RAID10N, 1, 2, 1u << 20, kNoCache);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.cache) + " " + std::to_string(c.externalMode) + " " + std::to_string(c.flags));
        a->Cache = c.cache;
        init_->UseExternalMode = c.externalMode;
        init_->UseInternalMode = 1 - c.externalMode;
        bus_.ClearLog();
        EXPECT_EQ(Run(Host(kMirror, c.flags, 60, 100, 15, 30)), QM_STS_MEMORY_ERROR);
        EXPECT_TRUE(Of(bus_.Log(), QM_IOC_WRITE).empty());
        for (int i = 0; i < 4; i++) CacheDriver::Enter([] { ExpireDelays(); });
        EXPECT_TRUE(Of(bus_.Log(), QM_IOC_WRITE).empty()) << "nothing made dirty";
        ExpectImage(kMirror, 0, 256, shadow_[kMirror], 2);
        EXPECT_EQ(QM_Stats.CoreIocActive, 0u);
        EXPECT_EQ(ReadNow(kMirror, 50, 120), QM_STS_SUCCESS);
    }
    ExpectBuffersAccounted();
}

// External mode moves a request's chunks in order; a chunk whose read failed takes its turn
// without data, so the chunks behind it go on and the request ends once.
TEST_F(GenericIoTest, FailedChunkReleasesTheOrderedMovesBehindIt) {
    init_->UseExternalMode = 1;
    init_->UseInternalMode = 0;
    Array(kStripe, QM_RAID10N, 2, 1, 1u << 20, kBothCaches);
    const auto [member, physical] = Place(kStripe, 130);
    bus_.FailRange(member, physical, 1);
    QM_Ioc* r = Host(kStripe, QM_IOC_READ, 100, 300);
    EXPECT_EQ(Run(r), QM_STS_IO_ERROR);
    EXPECT_EQ(CompletionsOf(r), 1u);
    EXPECT_EQ(Moves(r), 3u);  // chunks 1, 3 and 4 moved data; 2 took its turn without
    EXPECT_EQ(r->NextOrderedCount, 4u);
    ExpectBuffersAccounted();
}

// A child fails while later ones are still being cut: the request keeps its error.  (A media
// error fails no member, so the later children succeed.)
TEST_F(GenericIoTest, EarlyChildErrorIsNotLostToLaterChildren) {
    Array(kStripe, QM_RAID10N, 2, 1, 1u << 20, kReadCache);
    uint64_t base = 0;
    for (const uint32_t failing : {0u, 1u, 3u}) {
        SCOPED_TRACE(failing);
        base += 4096;  // lines no earlier read has cached
        const auto [member, physical] = Place(kStripe, base + failing * 128 + 5);
        bus_.FailRange(member, physical, 1, QM_STS_MEDIA_ERROR);
        EXPECT_EQ(Run(Host(kStripe, QM_IOC_READ, base, 1024)), QM_STS_MEDIA_ERROR);
        bus_.Heal(member);
    }
    ExpectBuffersAccounted();
}

// A write to a mirror marks its region in the write-intent bitmap on disk (element 0 of set 0,
// 128 sectors into its extent) before any of its data is written; the next write to a marked
// region writes data only.  A critical mirror writes no bitmap; a bitmap that cannot be written
// keeps its bits in memory and the write goes on.
TEST_F(GenericIoTest, FirstWriteToARegionWritesTheBitmapBeforeAnyData) {
    QM_DoTRM = 1;
    QM_CoreLogicalDevice* a = Array(kMirror, QM_RAID10N, 1, 2, 1u << 20, kNoCache);
    QM_SetupLogicalBitmap(a, a->Capacity);
    ASSERT_TRUE(a->pBitMap);
    const uint16_t disk = a->Element(0, 0)->ID.DeviceHandle.Internal;
    const uint64_t area = a->Element(0, 0)->AllocatedSpace.SectorOffset + 128;
    auto bitmapWrites = [&] {
        size_t n = 0;
        for (const auto& r : bus_.Log()) n += r.handle == disk && r.sector == area && (r.flags & QM_IOC_WRITE);
        return n;
    };
    auto anyBitSet = [&] {
        for (uint32_t i = 0; i < a->BitmapSize; i++)
            if (a->pBitMap[i] != 0) return true;
        return false;
    };

    bus_.ClearLog();
    ASSERT_EQ(WriteNow(kMirror, 300, 20, 41), QM_STS_SUCCESS);
    ASSERT_GE(bus_.Log().size(), 3u);
    EXPECT_EQ(bus_.Log()[0].handle, disk) << "the bitmap goes first";
    EXPECT_EQ(bus_.Log()[0].sector, area);
    EXPECT_NE(bus_.Log()[0].flags & QM_IOC_WRITE, 0u);
    EXPECT_EQ(bitmapWrites(), 1u);
    ASSERT_TRUE(anyBitSet());
    EXPECT_EQ(bus_.Read(disk, area), std::vector<uint8_t>(a->pBitMap.get(), a->pBitMap.get() + 512));
    ExpectImage(kMirror, 280, 60, shadow_[kMirror], 2);

    bus_.ClearLog();
    ASSERT_EQ(WriteNow(kMirror, 9000, 8, 42), QM_STS_SUCCESS);
    EXPECT_EQ(bitmapWrites(), 0u) << "the region is marked already";
    EXPECT_EQ(Of(bus_.Log(), QM_IOC_WRITE).size(), 2u);

    // A critical mirror: the data only.
    std::memset(a->pBitMap.get(), 0, a->BitmapSize);
    a->Element(0, 1)->Flags |= QM_CORE_LOG_ELEMENT_DEVICE_FAILED;
    bus_.ClearLog();
    ASSERT_EQ(WriteNow(kMirror, 400, 8, 43), QM_STS_SUCCESS);
    EXPECT_EQ(bitmapWrites(), 0u);
    EXPECT_FALSE(anyBitSet());
    a->Element(0, 1)->Flags = 0;
    a->State = QM_LOGICAL_STATE_NORMAL;
    for (uint32_t s = 0; s < 1024; s++) {  // copy 1 brought up to date, as a rebuild would
        const auto [good, at] = Place(kMirror, s, 0);
        const auto [stale, to] = Place(kMirror, s, 1);
        bus_.Write(stale, to, bus_.Read(good, at));
    }

    // The bitmap sector cannot be written: its disk's drive error fails copy 0, the bit stays
    // set in memory and the data is written to the other copy.
    bus_.FailRange(disk, area, 1);
    bus_.ClearLog();
    ASSERT_EQ(WriteNow(kMirror, 500, 8, 44), QM_STS_SUCCESS);
    EXPECT_EQ(bitmapWrites(), 1u);
    EXPECT_TRUE(anyBitSet());
    EXPECT_NE(a->Element(0, 0)->Flags & QM_CORE_LOG_ELEMENT_IO_FAILED, 0u);
    bus_.Heal(disk);
    ExpectImage(kMirror, 0, 1024, shadow_[kMirror], 2, 1);
    ExpectBuffersAccounted();
}

// A host write across a 1 GiB boundary of a 3 GiB mirror marks both regions' bits before its
// data; the bits of the third region stay clear.
TEST_F(GenericIoTest, WriteAcrossAGigabyteBoundaryMarksBothRegions) {
    QM_DoTRM = 1;
    constexpr uint64_t kRegion = 1u << 21;  // sectors of 1 GiB
    QM_CoreLogicalDevice* a = Array(kMirror, QM_RAID10N, 1, 2, 3 * kRegion, kNoCache, 0, 3 * kRegion);
    QM_SetupLogicalBitmap(a, a->Capacity);
    ASSERT_TRUE(a->pBitMap);
    const uint64_t cover = a->BitMapSectorCoverRange;
    auto bit = [&](uint64_t sector) { return (a->pBitMap[static_cast<uint32_t>(sector / cover / 8)] >> (sector / cover % 8)) & 1; };
    bus_.ClearLog();
    ASSERT_EQ(WriteNow(kMirror, kRegion - 8, 16, 51), QM_STS_SUCCESS);
    EXPECT_EQ(bus_.Log()[0].sector, a->Element(0, 0)->AllocatedSpace.SectorOffset + 128) << "the bitmap first";
    for (const uint64_t sector : {uint64_t{0}, kRegion - 1, kRegion, 2 * kRegion - 1}) EXPECT_EQ(bit(sector), 1) << sector;
    EXPECT_EQ(bit(2 * kRegion + cover), 0);
    EXPECT_EQ(bit(3 * kRegion - 1), 0);
    ExpectImage(kMirror, kRegion - 8, 16, shadow_[kMirror], 2);
}

// Three host requests entering the core together cut their children strictly in turn: every
// child of the first reaches the members before any of the second's, and so on.
TEST_F(GenericIoTest, RequestsEnteringTogetherCutTheirChildrenInTurn) {
    Array(kStripe, QM_RAID10N, 2, 1, 1u << 20, kNoCache);
    const uint64_t starts[] = {0, 4096, 8192};
    std::vector<QM_Ioc*> requests;
    for (uint32_t i = 0; i < 3; i++) requests.push_back(Host(kStripe, QM_IOC_WRITE, starts[i], 384, 81 + i));
    bus_.ClearLog();
    CacheDriver::Enter([&] {
        for (QM_Ioc* r : requests) QM_PerformIo(r);
    });
    for (uint32_t i = 0; i < 3; i++) {
        EXPECT_EQ(CompletionsOf(requests[i]), 1u);
        shadow_[kStripe].Set(starts[i], 384, 81 + i);
    }
    std::vector<std::pair<uint16_t, uint64_t>> expected, got;
    for (const uint64_t start : starts)
        for (uint64_t line = 0; line < 384; line += 128) expected.push_back(Place(kStripe, start + line));
    for (const auto& r : Of(bus_.Log(), QM_IOC_WRITE)) got.emplace_back(r.handle, r.sector);
    EXPECT_EQ(got, expected);
    for (const uint64_t start : starts) ExpectImage(kStripe, start, 384, shadow_[kStripe]);
}

// Sequential 8-sector host reads: from the fifth on, the lines ahead are read into the cache, so
// a later read over them finds its data there without a member read.
TEST_F(GenericIoTest, SequentialReadsHaveTheLinesAheadReadIntoTheCache) {
    const uint32_t streams = QM_DoStream;
    QM_DoStream = 1;
    QM_ConsecutiveStream = 0;
    Array(kStripe, QM_RAID10N, 2, 1, 1u << 20, kBothCaches);
    for (uint64_t s = 0; s < 32; s += 8) ASSERT_EQ(ReadNow(kStripe, s, 8), QM_STS_SUCCESS);
    EXPECT_EQ(Line(kStripe, 128), nullptr) << "four reads start nothing";
    ASSERT_EQ(ReadNow(kStripe, 32, 8), QM_STS_SUCCESS);
    ASSERT_EQ(ReadNow(kStripe, 40, 8), QM_STS_SUCCESS);
    for (uint64_t line : {128u, 256u, 384u}) EXPECT_NE(Line(kStripe, line), nullptr) << line;
    EXPECT_EQ(Line(kStripe, 640), nullptr);
    bus_.ClearLog();
    EXPECT_EQ(ReadNow(kStripe, 200, 150), QM_STS_SUCCESS);
    EXPECT_TRUE(Of(bus_.Log(), QM_IOC_READ).empty()) << "served by the lines read ahead";
    EXPECT_EQ(QM_Stats.CoreIocActive, 0u);
    ExpectBuffersAccounted();
    QM_DoStream = streams;
}

// Reads and writes of every size at odd offsets on a three-way mirror, a stripe and a volume,
// with the cache on and off, against the shadow.
TEST_F(GenericIoTest, RandomTransfersMatchTheShadow) {
    Array(kThree, QM_RAID10N, 1, 3, 1u << 20, kBothCaches, 4096);
    Array(kStripe, QM_RAID10N, 2, 1, 1u << 20, kReadCache, 4096);
    Array(2, QM_VOLUME, 2, 1, 1u << 20, kNoCache, 4096);
    Random random(17);
    uint32_t tag = 100;
    for (int i = 0; i < 300; i++) {
        const uint16_t slot = std::array<uint16_t, 3>{kThree, kStripe, 2}[random.Below(3)];
        const uint32_t count = 1 + random.Below(random.Chance(50) ? 40 : 700);
        const uint64_t sector = random.Below(4096 - count);
        SCOPED_TRACE("request " + std::to_string(i) + " on " + std::to_string(slot) + " at " + std::to_string(sector) +
                     " of " + std::to_string(count));
        if (HasFailure()) return;
        if (random.Chance(50))
            ASSERT_EQ(WriteNow(slot, sector, count, ++tag), QM_STS_SUCCESS);
        else
            ASSERT_EQ(ReadNow(slot, sector, count), QM_STS_SUCCESS);
        if (random.Chance(10)) CacheDriver::Enter([] { ExpireDelays(); });
    }
    for (int i = 0; i < 20 && QM_DirtyLru.Entries != 0; i++) CacheDriver::Enter([] { ExpireDelays(); });
    ASSERT_EQ(QM_DirtyLru.Entries, 0u);
    ExpectImage(kThree, 0, 4096, shadow_[kThree], 3);
    ExpectImage(kStripe, 0, 4096, shadow_[kStripe]);
    ExpectImage(2, 0, 4096, shadow_[2]);
    ExpectBuffersAccounted();
}

}  // namespace
}  // namespace zd::test::genio
