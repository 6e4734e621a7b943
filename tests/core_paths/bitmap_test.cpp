// Write-intent bitmaps: geometry, the in-memory set, clear and tests, sharing between linked
// arrays, and the write and read of the on-disk copy.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "../core_cache/cache_fixture.h"
#include "qm_bitmap.h"
#include "qm_heap.h"
#include "qm_map.h"
#include "zd/mutator.h"

namespace zd::test::paths {
namespace {

using namespace zd::test::cache;

constexpr uint64_t kTenGigabytes = 10ull << 21;  // sectors

// ---- geometry ----------------------------------------------------------------------------------

struct SizeCase {
    uint64_t capacity;
    uint32_t bytes;
};
class BitMapSize : public ::testing::TestWithParam<SizeCase> {};
TEST_P(BitMapSize, FollowsTheRangeOfTheCapacity) { EXPECT_EQ(QM_BitMapSize(GetParam().capacity), GetParam().bytes); }
INSTANTIATE_TEST_SUITE_P(Capacities, BitMapSize,
                         ::testing::Values(SizeCase{1, 512}, SizeCase{kTenGigabytes, 512}, SizeCase{1ull << 43, 512},
                                           // 2^44 / 4096 passes 2^31: the first size giving at most 2^31 per bit
                                           SizeCase{(1ull << 43) + 1, 1024}, SizeCase{1ull << 50, 65536},
                                           // no size up to the largest area gives 2^31: the first giving 2^33
                                           SizeCase{1ull << 55, 524288},
                                           // past 2^55 the range is not followed
                                           SizeCase{(1ull << 55) + 1, 512}));

class BitmapTest : public CacheTest {
protected:
    void SetUp() override {
        CacheTest::SetUp();
        SetUpCache(64);
        constexpr uint32_t kHeapBytes = 1 << 20;
        QM_MemInit(Alloc(kHeapBytes), kHeapBytes);
    }
    // A two-way mirror of `capacity` sectors in slot `slot` with its bitmap set up.
    QM_CoreLogicalDevice* Mirror(uint32_t slot, uint64_t capacity = kTenGigabytes) {
        QM_CoreLogicalDevice* a = CachedArray(slot, QM_RAID10N, 1, 2, capacity);
        QM_SetupLogicalBitmap(a, a->Capacity);
        EXPECT_TRUE(a->pBitMap);
        return a;
    }
    static uint64_t Bits(const QM_CoreLogicalDevice* a) {
        return (a->Capacity + a->BitMapSectorCoverRange - 1) / a->BitMapSectorCoverRange;
    }
    static std::set<uint64_t> SetBits(const QM_CoreLogicalDevice* a) {
        std::set<uint64_t> out;
        for (uint64_t b = 0; b < uint64_t{a->BitmapSize} * 8; b++)
            if ((a->pBitMap[static_cast<uint32_t>(b / 8)] >> (b % 8)) & 1) out.insert(b);
        return out;
    }
    static std::set<uint64_t> Range(uint64_t first, uint64_t end) {
        std::set<uint64_t> out;
        for (uint64_t b = first; b < end; b++) out.insert(b);
        return out;
    }
    // A core block naming a range of the array (its saved range is what it names).
    QM_CoreIoc* RangeBlock(QM_CoreLogicalDevice* a, uint64_t sector, uint32_t count, uint32_t coreFlags = 0) {
        QM_CoreIoc* b = QM_GetIocNonBlocking(nullptr);
        b->LogicalDevHandle = a->ID.DeviceHandle;
        b->DevHandle = a->ID.DeviceHandle;
        b->pLogicalDevice = a;
        b->LogicalSector = b->SavedLogicalSector = sector;
        b->SectorCount = b->SavedSectorCount = count;
        b->CoreFlags = coreFlags;
        b->pCallback = Completed;
        return b;
    }
    // The sector of the bitmap area: element 0 of set 0, allocated space + 128.
    static std::pair<uint16_t, uint64_t> Area(const QM_CoreLogicalDevice* a) {
        const QM_CoreLogicalElement* e = a->Element(0, 0);
        return {e->ID.DeviceHandle.Internal, e->AllocatedSpace.SectorOffset + QM_ELEMENT_BITMAP_OFFSET};
    }
    uint32_t Run(QM_IocCallback op, QM_CoreIoc* b) {
        const size_t before = g_completed.size();
        CacheDriver::Enter([&] { op(b); });
        EXPECT_EQ(g_completed.size(), before + 1);
        return g_completed.empty() ? 0 : g_completed.back().status;
    }
};

TEST_F(BitmapTest, CoverOfATenGigabyteMirrorIsTheFloorAlignedToItsProtectedRegion) {
    QM_CoreLogicalDevice* a = Mirror(3);
    // R = 2^25, 4096 bits: 8192 per bit, raised to the floor of 204800 sectors; the protected
    // region of a one-set mirror is 16 rows of 128 = 2048, which 204800 is a multiple of.
    EXPECT_EQ(QM_TransformProtectSize(a, a), 2048u);
    EXPECT_EQ(uint64_t{a->BitMapSectorCoverRange}, 204800u);
    EXPECT_EQ(a->BitmapSize, 512u);
    EXPECT_TRUE(a->Attribute & QM_CORE_LOGICAL_ATTRIBUTE_USE_BITMAP);
}

struct CoverCase {
    uint32_t type, firstCount, secondCount;
    uint64_t capacity, cover;
};
class BitCover : public BitmapTest, public ::testing::WithParamInterface<CoverCase> {};
TEST_P(BitCover, IsAlignedToTheRegionAndTheStripeAndCappedAtTheCapacity) {
    const CoverCase& c = GetParam();
    QM_CoreLogicalDevice* a = MakeArray(4, c.type, c.firstCount, c.secondCount, c.capacity);
    EXPECT_EQ(QM_BitCoverSize(a), c.cover);
}
INSTANTIATE_TEST_SUITE_P(
    Layouts, BitCover,
    ::testing::Values(
        // parity set of four: rows of 384, region 6144; 2^29 / 4096 is below the floor of
        // 204800, which rounds up to 34 regions
        CoverCase{QM_RAID50, 1, 4, 3ull << 27, 208896},
        // 2^32 / 4096 = 2^20 sectors per bit, rounded up to 171 regions
        CoverCase{QM_RAID50, 1, 4, 3ull << 30, 1050624},
        // three mirror sets: rows of 384 sectors, region 6144 as well
        CoverCase{QM_RAID10N, 3, 2, 3ull << 27, 208896},
        // large array: 2^40 / 4096 bits per bit, already a multiple of everything
        CoverCase{QM_RAID10N, 1, 2, 1ull << 40, 1ull << 28},
        // a small array gets one bit for the whole of it
        CoverCase{QM_RAID10N, 1, 2, 100000, 100000}));

struct EdgeCase {
    const char* name;
    bool startFull;     // every bit set before the operation
    bool clear;
    uint64_t start;     // in covers, plus `offset` sectors
    int64_t offset;
    uint64_t count;     // sectors; kToEnd: up to the capacity
    uint32_t answer;
    uint64_t firstChanged, endChanged;  // bits that change, as covers; kLast: the last bit
};
constexpr uint64_t kToEnd = ~0ull;
constexpr uint64_t kLast = ~0ull - 1;
class BitmapEdges : public BitmapTest, public ::testing::WithParamInterface<EdgeCase> {};
TEST_P(BitmapEdges, ChangeExactlyTheBitsTheRangeCovers) {
    const EdgeCase& c = GetParam();
    QM_CoreLogicalDevice* a = Mirror(5);
    const uint64_t cover = a->BitMapSectorCoverRange;
    const uint64_t bits = Bits(a);
    ASSERT_EQ(bits, 103u);  // 10 GiB over 204800: the last bit covers a short tail
    if (c.startFull) QM_SetMemLogicalBitmap64(a, 0, a->Capacity);
    const uint64_t start = c.start * cover + c.offset;
    const uint64_t count = c.count == kToEnd ? a->Capacity - start : c.count;
    const uint32_t answer = c.clear ? QM_ClearMemLogicalBitmap64(a, start, count) : QM_SetMemLogicalBitmap64(a, start, count);
    EXPECT_EQ(answer, c.answer);
    const uint64_t first = c.firstChanged == kLast ? bits - 1 : c.firstChanged;
    const uint64_t end = c.endChanged == kLast ? bits : c.endChanged;
    std::set<uint64_t> expected = c.startFull ? Range(0, bits) : std::set<uint64_t>{};
    for (uint64_t b = first; b < end; b++) {
        if (c.clear)
            expected.erase(b);
        else
            expected.insert(b);
    }
    EXPECT_EQ(SetBits(a), expected);
}
INSTANTIATE_TEST_SUITE_P(
    Ranges, BitmapEdges,
    ::testing::Values(EdgeCase{"set_first_sector", false, false, 0, 0, 1, 1, 0, 1},
                      EdgeCase{"set_across_a_boundary", false, false, 1, -1, 2, 1, 0, 2},
                      EdgeCase{"set_clipped_at_the_capacity", false, false, 102, 0, 1ull << 40, 1, kLast, kLast},
                      EdgeCase{"set_at_the_capacity", false, false, 103, -(103 * 204800 - int64_t{kTenGigabytes}), 8, 0, 0, 0},
                      EdgeCase{"set_count_0", false, false, 3, 0, 0, 0, 0, 0},
                      EdgeCase{"clear_short_of_one_cover", true, true, 0, 0, 204799, 0, 0, 0},
                      EdgeCase{"clear_one_cover", true, true, 0, 0, 204800, 1, 0, 1},
                      EdgeCase{"clear_from_mid_first_to_the_end", true, true, 0, 102400, kToEnd, 1, 1, kLast},
                      EdgeCase{"clear_inside_one_region", true, true, 4, 100, 204000, 0, 0, 0},
                      EdgeCase{"clear_count_0", true, true, 0, 0, 0, 0, 0, 0}),
    [](const ::testing::TestParamInfo<EdgeCase>& i) { return std::string(i.param.name); });

TEST_F(BitmapTest, WholeArrayCountMarksAndEmptiesTheWholeBitmap) {
    QM_CoreLogicalDevice* a = Mirror(6);
    QM_CoreIoc* b = RangeBlock(a, 0, QM_BITMAP_WHOLE_ARRAY);
    EXPECT_EQ(QM_SetMemLogicalBitmap(b), 1u);
    EXPECT_EQ(SetBits(a), Range(0, Bits(a)));
    EXPECT_EQ(QM_IsMemLogicalBitmapSet(b), 1u);
    // A clear of the whole count empties it whatever the block's sector.
    b->LogicalSector = 5000;
    EXPECT_EQ(QM_ClearMemLogicalBitmap(b), 1u);
    EXPECT_TRUE(SetBits(a).empty());
    EXPECT_EQ(QM_IsAnyBitInBitmapSet(b), 0u);
    // A block clear shorter than one cover changes nothing.
    QM_SetMemLogicalBitmap64(a, 0, a->Capacity);
    b->LogicalSector = 0;
    b->SectorCount = 1000;
    EXPECT_EQ(QM_ClearMemLogicalBitmap(b), 0u);
    EXPECT_EQ(SetBits(a).size(), Bits(a));
}

TEST_F(BitmapTest, TestsLookAtEveryBitTheRangeTouches) {
    QM_CoreLogicalDevice* a = Mirror(7);
    const uint32_t cover = static_cast<uint32_t>(a->BitMapSectorCoverRange);
    QM_SetMemLogicalBitmap64(a, 2ull * cover, 1);
    QM_CoreIoc* b = RangeBlock(a, 2ull * cover - 10, 20);  // bits 1 and 2
    EXPECT_EQ(QM_IsAnyBitInBitmapSet(b), 1u);
    EXPECT_EQ(QM_IsMemLogicalBitmapSet(b), 0u);
    QM_SetMemLogicalBitmap64(a, cover, 1);
    EXPECT_EQ(QM_IsMemLogicalBitmapSet(b), 1u);
    b->LogicalSector = a->Capacity;  // at the capacity: nothing
    EXPECT_EQ(QM_IsAnyBitInBitmapSet(b), 0u);
    EXPECT_EQ(QM_IsMemLogicalBitmapSet(b), 0u);
    // An array without a bitmap answers 0 everywhere.
    QM_FreeLogicalBitmap(a, 1);
    b->LogicalSector = 0;
    EXPECT_EQ(QM_SetMemLogicalBitmap(b), 0u);
    EXPECT_EQ(QM_IsAnyBitInBitmapSet(b), 0u);
}

TEST_F(BitmapTest, SharedBitmapIsDetachedAloneOrFreedOnceForAll) {
    QM_CoreLogicalDevice* a = Mirror(8);
    QM_CoreLogicalDevice* target = MakeArray(9, QM_RAID10N, 1, 2, kTenGigabytes, kMemberSectors, false);
    a->TransformLogicalDevice = target;
    target->pBitMap = a->pBitMap;
    target->BitmapSize = a->BitmapSize;
    target->BitMapSectorCoverRange = a->BitMapSectorCoverRange;
    target->Attribute |= QM_CORE_LOGICAL_ATTRIBUTE_USE_BITMAP;
    uint8_t* shared = a->pBitMap.get();
    EXPECT_EQ(QM_FindLogicalDeviceBitmapInstance(shared), 2u);

    QM_FreeLogicalBitmap(target, 0);  // only the target lets go
    EXPECT_FALSE(target->pBitMap);
    EXPECT_EQ(target->BitmapSize, 0u);
    EXPECT_FALSE(target->Attribute & QM_CORE_LOGICAL_ATTRIBUTE_USE_BITMAP);
    EXPECT_EQ(a->pBitMap.get(), shared);
    EXPECT_EQ(QM_FindLogicalDeviceBitmapInstance(shared), 1u);

    target->pBitMap = shared;
    const uint32_t freeBytes = QM_CheckAvailableMemory();
    QM_FreeLogicalBitmap(a, 1);  // both lose it; the memory goes back once
    EXPECT_FALSE(a->pBitMap);
    EXPECT_FALSE(target->pBitMap);
    EXPECT_GT(QM_CheckAvailableMemory(), freeBytes);
}

TEST_F(BitmapTest, UpdateWritesTheBitmapToTheAreaOfTheFirstElementAndRestoresTheRange) {
    QM_CoreLogicalDevice* a = Mirror(10);
    const auto [disk, sector] = Area(a);
    EXPECT_EQ(sector, a->Element(0, 0)->AllocatedSpace.SectorOffset + 128);
    QM_CoreIoc* b = RangeBlock(a, 3 * a->BitMapSectorCoverRange + 7, 9);
    b->State = 77;
    b->LogicalSector = 0;  // the update's own range: the region of the first bit
    b->SectorCount = 1;
    bus_.ClearLog();
    EXPECT_EQ(Run(QM_SetLogicalBitmap, b), QM_STS_SUCCESS);
    EXPECT_EQ(SetBits(a), (std::set<uint64_t>{0}));
    ASSERT_EQ(bus_.Log().size(), 1u);
    EXPECT_EQ(bus_.Log()[0].handle, disk);
    EXPECT_EQ(bus_.Log()[0].sector, sector);
    EXPECT_EQ(bus_.Log()[0].count, 1u);
    EXPECT_EQ(bus_.Read(disk, sector), std::vector<uint8_t>(a->pBitMap.get(), a->pBitMap.get() + 512));
    EXPECT_EQ(b->State, 77u);
    EXPECT_EQ(b->LogicalSector, 3 * a->BitMapSectorCoverRange + 7);
    EXPECT_EQ(b->SectorCount, 9u);
    EXPECT_EQ(b->pChildList.get(), nullptr);
    // A clear with the clear flag writes the emptied bitmap.
    b->LogicalSector = 0;
    b->SectorCount = QM_BITMAP_WHOLE_ARRAY;
    b->CoreFlags = QM_CORE_IOC_BITMAP_CLEAR;
    EXPECT_EQ(Run(QM_SetLogicalBitmap, b), QM_STS_SUCCESS);
    EXPECT_TRUE(SetBits(a).empty());
    EXPECT_EQ(bus_.Read(disk, sector), std::vector<uint8_t>(512, 0));
}

TEST_F(BitmapTest, LargeCountUpdatesThe64BitRange) {
    QM_CoreLogicalDevice* a = Mirror(11, 1ull << 40);
    QM_CoreIoc* b = RangeBlock(a, 0, 2, QM_CORE_IOC_BITMAP_LARGE_COUNT);  // 2 x 2^31 sectors
    EXPECT_EQ(Run(QM_SetLogicalBitmap, b), QM_STS_SUCCESS);
    EXPECT_EQ(SetBits(a), Range(0, (2ull << 31) / a->BitMapSectorCoverRange));
}

TEST_F(BitmapTest, FailedWriteGivesTheCaller25AndKeepsTheBits) {
    QM_CoreLogicalDevice* a = Mirror(12);
    const auto [disk, sector] = Area(a);
    bus_.Fail(disk);
    QM_CoreIoc* b = RangeBlock(a, 0, 1);
    const uint32_t freeIocs = QM_FreeIocCount, freeBuffers = QM_FreeDataBufferCount;
    EXPECT_EQ(Run(QM_SetLogicalBitmap, b), QM_STS_IO_ERROR);
    EXPECT_EQ(SetBits(a), (std::set<uint64_t>{0}));
    EXPECT_EQ(QM_FreeIocCount, freeIocs);
    EXPECT_EQ(QM_FreeDataBufferCount, freeBuffers);
}

TEST_F(BitmapTest, ReadLoadsTheOnDiskBitmapAndAFailedReadMarksEverything) {
    QM_CoreLogicalDevice* a = Mirror(13);
    const auto [disk, sector] = Area(a);
    std::vector<uint8_t> onDisk(512, 0);
    onDisk[0] = 0x81;
    onDisk[12] = 0x40;  // bit 102, the last
    bus_.Write(disk, sector, onDisk);
    QM_CoreIoc* b = RangeBlock(a, 0, 0);
    EXPECT_EQ(Run(QM_GetLogicalBitmap, b), QM_STS_SUCCESS);
    EXPECT_EQ(SetBits(a), (std::set<uint64_t>{0, 7, 102}));

    bus_.Fail(disk);
    EXPECT_EQ(Run(QM_GetLogicalBitmap, b), QM_STS_IO_ERROR);
    EXPECT_EQ(SetBits(a).size(), 512u * 8);
}

TEST_F(BitmapTest, ReadOfRandomOnDiskBytesTakesExactlyTheBitmapsBytes) {
    // The on-disk bitmap is read as it stands: every byte pattern is a bitmap, and the read never
    // writes past the bitmap's memory.
    QM_CoreLogicalDevice* a = CachedArray(14, QM_RAID10N, 1, 2, kTenGigabytes);
    auto* guarded = static_cast<uint8_t*>(QM_InternalMalloc(512 + 64));
    ASSERT_NE(guarded, nullptr);
    a->pBitMap = guarded + 32;
    a->BitmapSize = 512;
    a->BitMapSectorCoverRange = QM_BitCoverSize(a);
    const auto [disk, sector] = Area(a);
    const uint32_t seeds = robust::MutationSeedCount(3);
    for (uint32_t seed = 1; seed <= seeds; seed++) {
        Random rng(seed);
        for (uint32_t round = 0; round < 20; round++) {
            std::vector<uint8_t> bytes(2 * 512);
            for (auto& x : bytes) x = static_cast<uint8_t>(rng.Below(256));
            bus_.Write(disk, sector, bytes);  // the sector after the bitmap holds noise too
            std::memset(guarded, 0xC3, 512 + 64);
            QM_CoreIoc* b = RangeBlock(a, rng.Below(1000), rng.Below(5));
            EXPECT_EQ(Run(QM_GetLogicalBitmap, b), QM_STS_SUCCESS);
            EXPECT_EQ(std::memcmp(a->pBitMap.get(), bytes.data(), 512), 0) << "seed " << seed;
            for (uint32_t i = 0; i < 32; i++) {
                EXPECT_EQ(guarded[i], 0xC3) << "seed " << seed;
                EXPECT_EQ(guarded[32 + 512 + i], 0xC3) << "seed " << seed;
            }
        }
    }
    a->pBitMap = nullptr;
    QM_InternalFree(guarded);
}

TEST_F(BitmapTest, NoHeapForTheChildRecordGives48AndChangesNothing) {
    QM_CoreLogicalDevice* a = Mirror(16);
    std::vector<void*> taken;
    while (void* p = QM_InternalMalloc(64)) taken.push_back(p);
    QM_CoreIoc* b = RangeBlock(a, 0, 1);
    b->LogicalSector = 0x123;  // the range in use is replaced by the saved one
    bus_.ClearLog();
    EXPECT_EQ(Run(QM_SetLogicalBitmap, b), QM_STS_NO_MEMORY_AVAILABLE);
    EXPECT_TRUE(SetBits(a).empty());
    EXPECT_TRUE(bus_.Log().empty());
    EXPECT_EQ(b->LogicalSector, 0u);
    for (void* p : taken) QM_InternalFree(p);
}

struct RegionCase {
    uint64_t start;
    uint32_t count;
    uint64_t first, sectors;
};
class WriteRegions : public ::testing::TestWithParam<RegionCase> {};
TEST_P(WriteRegions, CoverEveryRegionTheWriteTouches) {
    const RegionCase& c = GetParam();
    QM_CoreIoc b{};
    b.SectorStart = c.start;
    b.SectorCount = c.count;
    b.LogicalSector = c.start;
    QM_SetWriteRegionRange(&b);
    EXPECT_EQ(uint64_t{b.LogicalSector}, c.first);
    EXPECT_EQ(b.SectorCount, c.sectors);
    EXPECT_EQ(uint64_t{b.SavedLogicalSector}, c.start);
    EXPECT_EQ(b.SavedSectorCount, c.count);
}
INSTANTIATE_TEST_SUITE_P(Writes, WriteRegions,
                         ::testing::Values(RegionCase{0, 8, 0, 0x200000}, RegionCase{0x1FFFF8, 8, 0, 0x200000},
                                           // crossing into the next 1 GiB region marks both
                                           RegionCase{0x1FFFF8, 16, 0, 0x400000},
                                           RegionCase{0x600000 + 5, 0x200000, 0x600000, 0x400000}));

TEST_F(BitmapTest, WriteAcrossARegionBoundarySetsTheBitsOfBothRegions) {
    QM_CoreLogicalDevice* a = Mirror(15);
    QM_CoreIoc* b = RangeBlock(a, 0, 0);
    b->SectorStart = 0x1FFFF8;
    b->LogicalSector = 0x1FFFF8;
    b->SectorCount = 16;
    QM_SetWriteRegionRange(b);
    EXPECT_EQ(Run(QM_SetLogicalBitmap, b), QM_STS_SUCCESS);
    const uint64_t cover = a->BitMapSectorCoverRange;
    EXPECT_EQ(SetBits(a), Range(0, (0x400000 + cover - 1) / cover));
    EXPECT_EQ(b->LogicalSector, 0x1FFFF8u);
    EXPECT_EQ(b->SectorCount, 16u);
}

}  // namespace
}  // namespace zd::test::paths
