// Disk extents: overlap and merge, used and free lists, free-space figures and carving.
#include "config_fixture.h"
#include "qm_space.h"

namespace zd::test::config {
namespace {

using Space = ConfigTest;

constexpr uint64_t kDisk = 0xD1;
constexpr uint16_t kHandle = 3;

// Drops v to a multiple of 2048 sectors, as the free-space figures are expected to be. Round(N -
// 61440) turns 9938560 into 9936896.
uint64_t Round(uint64_t v) { return v - v % 2048; }

// Each row is tried in one direction only, a against b, so the overlapping pairs are listed twice
// with the operands swapped.
struct OverlapCase {
    QM_Space a, b;
    bool overlap;
    // Checked for pairs that do not overlap as well: touching extents join into one, and an empty
    // extent adds nothing to the other.
    QM_Space merged;
};

TEST(SpaceExtent, OverlapAndMerge) {
    const OverlapCase cases[] = {
        {{100, 100}, {200, 100}, false, {100, 200}},  // touching: no shared sector
        {{100, 101}, {200, 100}, true, {100, 200}},
        {{200, 100}, {100, 101}, true, {100, 200}},
        {{100, 500}, {200, 10}, true, {100, 500}},    // one inside the other
        {{200, 10}, {100, 500}, true, {100, 500}},
        {{0, 1}, {0, 1}, true, {0, 1}},
        {{5, 0}, {0, 10}, false, {0, 10}},            // an empty extent holds no sector
    };
    for (const OverlapCase& c : cases) {
        EXPECT_EQ(c.a.Overlap(c.b), c.overlap) << c.a.SectorOffset << "+" << c.a.Size << " / " << c.b.SectorOffset;
        const QM_Space m = c.a.Merge(c.b);
        // The unary plus passes a copied value: EXPECT_EQ takes its arguments by reference, and a
        // reference cannot bind to a packed 64-bit field.
        EXPECT_EQ(+m.SectorOffset, +c.merged.SectorOffset);
        EXPECT_EQ(+m.Size, +c.merged.Size);
    }
}

// One row: a disk capacity, the element extents on it, and the expected free list and figures.
struct FreeCase {
    const char* name;
    uint64_t capacity;
    // May be given in any disk order, as the hole and tail row does; the expected free list runs
    // in ascending order.
    std::vector<QM_Space> used;
    std::vector<QM_Space> free;
    // In sectors, after the reserve is taken off and the result rounded down.
    uint64_t total, largest;
};

class FreeList : public Space, public ::testing::WithParamInterface<FreeCase> {};

// Puts the row's elements on one disk and compares the free list and both figures with the row.
TEST_P(FreeList, GapsAndFigures) {
    const FreeCase& c = GetParam();
    AddDisk(kDisk, kHandle, c.capacity);
    std::vector<ElementSpec> elements;
    for (const QM_Space& u : c.used) elements.push_back({kDisk, kHandle, u.SectorOffset, u.Size});
    // A row without elements makes no array here, which leaves the disk wholly free.
    if (!elements.empty()) MakeArray(1, QM_VOLUME, static_cast<uint32_t>(elements.size()), 1, elements);
    // An element of another disk is not this disk's business.
    MakeArray(2, QM_VOLUME, 1, 1, {{0xD2, 4, 40960, 5000000}});

    const QM_CoreDeviceIdentifier id = Ident(kDisk, kHandle);
    QM_Device_Space space(&id);
    // Nothing here calls BuildUsedList first, so the lists read further down must have been filled
    // by the time the figures are returned.
    EXPECT_EQ(space.TotalFreeSpaceAvailable(), c.total) << c.name;
    EXPECT_EQ(space.LargestFreeSpaceAvailable(), c.largest) << c.name;
    EXPECT_EQ(+space.Capacity, c.capacity);
    // An assertion, because the loop below indexes pFreeList by the expected count.
    ASSERT_EQ(space.FreeCount, c.free.size()) << c.name;
    for (size_t i = 0; i < c.free.size(); i++) {
        EXPECT_EQ(+space.pFreeList[i].SectorOffset, +c.free[i].SectorOffset) << c.name << " #" << i;
        EXPECT_EQ(+space.pFreeList[i].Size, +c.free[i].Size) << c.name << " #" << i;
    }
    // Building again finds the same extents: nothing grows.
    const uint32_t used = space.UsedCount, freeCount = space.FreeCount;
    space.BuildUsedList();
    EXPECT_EQ(space.UsedCount, used);
    EXPECT_EQ(space.FreeCount, freeCount);
}

// N and S are not multiples of 2048, so a missing rounding step shows in the figures.
constexpr uint64_t N = 10000000;
constexpr uint64_t S = 1000000;

// Free space starts at sector 40960. The total adds up the gaps that count and takes the reserve
// off once, not per gap; rounding comes last. In the hole and tail row the gaps are 959040 and
// 7000000 sectors: the total is 7959040 - 40960 = 7918080, rounded to 7917568, and the largest is
// 6959040, rounded to 6957056. A reserve larger than the gap gives 0, not a wrapped number.
INSTANTIATE_TEST_SUITE_P(
    Disks, FreeList,
    ::testing::Values(
        FreeCase{"empty disk", N, {}, {{40960, N - 40960}}, Round(N - 61440), Round(N - 61440)},
        FreeCase{"element at the floor", N, {{40960, S}}, {{40960 + S, N - 40960 - S}},
                 Round(N - 81920 - S), Round(N - 81920 - S)},
        // Two gaps: the largest (the tail) does not begin at the floor, so 40960 comes off both.
        FreeCase{"hole and tail",
                 N,
                 {{2 * S, S}, {40960, S}},
                 {{40960 + S, 2 * S - 40960 - S}, {3 * S, N - 3 * S}},
                 Round((2 * S - 40960 - S) + (N - 3 * S) - 40960),
                 Round(N - 3 * S - 40960)},
        // The largest gap is the one at the floor: 20480 comes off.
        FreeCase{"largest at the floor", 3 * S, {{2 * S, 100000}}, {{40960, 2 * S - 40960}, {2 * S + 100000, S - 100000}},
                 Round(3 * S - 100000 - 40960 - 20480), Round(2 * S - 40960 - 20480)},
        // A free extent of at most 20480 sectors counts for nothing.
        FreeCase{"small gap", N, {{40960, S}, {40960 + S + 20000, S}},
                 {{40960 + S, 20000}, {40960 + 2 * S + 20000, N - 40960 - 2 * S - 20000}},
                 Round(N - 40960 - 2 * S - 20000 - 40960), Round(N - 40960 - 2 * S - 20000 - 40960)},
        FreeCase{"full disk", 40960 + S, {{40960, S}}, {}, 0, 0},
        FreeCase{"disk below the floor", 30000, {}, {}, 0, 0},
        FreeCase{"reserve eats the figure", 40960 + 20000, {}, {{40960, 20000}}, 0, 0}));

// An element at the floor needs no area in front of it, so the first carve starts at 40960 itself.
TEST_F(Space, CarvingFromAFreshDisk) {
    AddDisk(kDisk, kHandle, N);
    const QM_CoreDeviceIdentifier id = Ident(kDisk, kHandle);
    QM_Device_Space space(&id);
    space.BuildUsedList();
    const QM_Space got = space.GetFreeSpace(S);
    EXPECT_EQ(+got.SectorOffset, 40960u);
    EXPECT_EQ(+got.Size, S);
    ASSERT_EQ(space.FreeCount, 1u);
    EXPECT_EQ(+space.pFreeList[0].SectorOffset, 40960 + S);
    // Besides the S sectors taken from the front, a carve by size shortens the free extent by
    // 20480 at its end. The second carve does so again, hence N - 40960 below.
    EXPECT_EQ(space.pFreeList[0].End(), N - 20480);
    // The next element comes from the rest, with its element area in front.
    const QM_Space next = space.GetFreeSpace(S);
    EXPECT_EQ(+next.SectorOffset, 40960 + S + 20480);
    EXPECT_EQ(space.pFreeList[0].End(), N - 40960);
    // The figures stay those of the last build.
    EXPECT_EQ(+space.TotalFreeSpace, Round(N - 61440));
}

// A carve away from the floor needs its size plus 20480 sectors in front and 20480 behind.
TEST_F(Space, CarvingSkipsExtentsTooSmallForTheirReserve) {
    AddDisk(kDisk, kHandle, N);
    // Free extents: [40960+S, +50000) between two elements, then the tail.
    MakeArray(1, QM_VOLUME, 2, 1, {{kDisk, kHandle, 40960, S}, {kDisk, kHandle, 40960 + S + 50000, S}});
    const QM_CoreDeviceIdentifier id = Ident(kDisk, kHandle);
    QM_Device_Space space(&id);
    space.BuildUsedList();
    ASSERT_EQ(space.FreeCount, 2u);
    // 20000 sectors fit in the 50000-sector hole, but not with its 40960 sectors of reserve.
    const QM_Space got = space.GetFreeSpace(20000);
    const uint64_t tail = 40960 + 2 * S + 50000;
    EXPECT_EQ(+got.SectorOffset, tail + 20480);
    EXPECT_EQ(+got.Size, 20000u);
    EXPECT_EQ(+space.pFreeList[0].SectorOffset, 40960 + S);
    EXPECT_EQ(+space.pFreeList[0].Size, 50000u);  // untouched, not wrapped
    // An unsigned 50000 - 60960 would wrap to a size far above the disk's capacity.
    for (uint32_t i = 0; i < space.FreeCount; i++) EXPECT_LT(+space.pFreeList[i].Size, N);
    // Exactly size + reserve is enough.
    const QM_Space exact = space.GetFreeSpace(50000 - 40960);
    EXPECT_EQ(+exact.SectorOffset, 40960 + S + 20480);
    EXPECT_EQ(+space.pFreeList[0].Size, 0u);
    // Nothing is large enough: an empty result.
    const QM_Space none = space.GetFreeSpace(N);
    EXPECT_EQ(+none.SectorOffset, 0u);
    EXPECT_EQ(+none.Size, 0u);
}

// With a start given, the extent must begin exactly there, and no reserve is taken off at either
// end.
TEST_F(Space, CarvingAtAGivenStart) {
    AddDisk(kDisk, kHandle, N);
    const QM_CoreDeviceIdentifier id = Ident(kDisk, kHandle);
    QM_Device_Space space(&id);
    space.BuildUsedList();
    QM_Space got = space.GetFreeSpace(40960, 5000);
    EXPECT_EQ(+got.SectorOffset, 40960u);
    EXPECT_EQ(+got.Size, 5000u);
    EXPECT_EQ(+space.pFreeList[0].SectorOffset, 45960u);
    got = space.GetFreeSpace(40960, 5000);  // nothing begins there any more
    EXPECT_EQ(+got.Size, 0u);
    // Takes the whole extent from 45960, rounded down: 9954040 sectors give 9953280, and the
    // remaining 760 stay free.
    got = space.GetMaxFreeSpace(45960);
    EXPECT_EQ(+got.SectorOffset, 45960u);
    EXPECT_EQ(+got.Size, Round(N - 45960));
    EXPECT_EQ(+space.pFreeList[0].Size, (N - 45960) % 2048);
}

TEST_F(Space, LargestExtentLessItsReserve) {
    AddDisk(kDisk, kHandle, N);
    MakeArray(1, QM_VOLUME, 1, 1, {{kDisk, kHandle, 40960 + S, S}});
    const QM_CoreDeviceIdentifier id = Ident(kDisk, kHandle);
    QM_Device_Space space(&id);
    space.BuildUsedList();
    // Free: [40960, 40960+S) at the floor and the larger tail [40960+2S, N).
    const QM_Space got = space.GetMaxFreeSpace();
    EXPECT_EQ(+got.SectorOffset, 40960 + 2 * S + 20480);
    EXPECT_EQ(+got.Size, Round(N - 40960 - 2 * S - 40960));
    EXPECT_EQ(+space.pFreeList[1].SectorOffset, got.End());
    EXPECT_EQ(space.pFreeList[1].End(), N);
}

// The only free extent is 20480 sectors at the floor, exactly its reserve, so nothing is left to
// hand out and the extent must stay whole.
TEST_F(Space, LargestExtentTooSmallGivesNothing) {
    AddDisk(kDisk, kHandle, 40960 + 20480);
    const QM_CoreDeviceIdentifier id = Ident(kDisk, kHandle);
    QM_Device_Space space(&id);
    space.BuildUsedList();
    const QM_Space got = space.GetMaxFreeSpace();
    EXPECT_EQ(+got.Size, 0u);
    EXPECT_EQ(+space.pFreeList[0].Size, 20480u);
}

// The used extent is [100000, 150000). The cases end right before it, run one sector into it, lie
// inside it, span it and start right behind it.
TEST_F(Space, IsSpaceFree) {
    AddDisk(kDisk, kHandle, N);
    MakeArray(1, QM_RAID10N, 1, 2, {{kDisk, kHandle, 100000, 50000}, {0xD2, 4, 100000, 50000}});
    const QM_CoreDeviceIdentifier id = Ident(kDisk, kHandle);
    QM_Device_Space space(&id);
    EXPECT_TRUE(space.IsSpaceFree({40960, 59040}));
    EXPECT_FALSE(space.IsSpaceFree({40960, 59041}));
    EXPECT_FALSE(space.IsSpaceFree({120000, 10}));
    EXPECT_FALSE(space.IsSpaceFree({50000, 500000}));
    EXPECT_TRUE(space.IsSpaceFree({150000, 10}));
}

TEST_F(Space, TransformTargetsOccupySpaceToo) {
    AddDisk(kDisk, kHandle, N);
    QM_CoreLogicalDevice* a = MakeArray(1, QM_VOLUME, 1, 1, {{kDisk, kHandle, 40960, S}});
    // The target is attached to the array through this pointer; its extent must count as used, or
    // new elements could be carved over data being moved there.
    a->TransformLogicalDevice = MakeArray(0, QM_VOLUME, 1, 1, {{kDisk, kHandle, 3 * S, S}});
    const QM_CoreDeviceIdentifier id = Ident(kDisk, kHandle);
    QM_Device_Space space(&id);
    space.BuildUsedList();
    EXPECT_EQ(space.UsedCount, 2u);
    EXPECT_FALSE(space.IsSpaceFree({3 * S + 10, 1}));
}

// The elements are 50000 sectors long and start 100000 apart, the first at the floor, so there is
// no gap in front of it.
TEST_F(Space, ListsGrowPastSixteenEntries) {
    AddDisk(kDisk, kHandle, N);
    std::vector<ElementSpec> elements;
    for (uint32_t i = 0; i < 20; i++) elements.push_back({kDisk, kHandle, 40960 + 100000ull * i, 50000});
    MakeArray(1, QM_VOLUME, 20, 1, elements);
    const QM_CoreDeviceIdentifier id = Ident(kDisk, kHandle);
    QM_Device_Space space(&id);
    space.BuildUsedList();
    EXPECT_EQ(space.UsedCount, 20u);
    EXPECT_EQ(space.UsedListSize, 32u);
    EXPECT_EQ(space.FreeCount, 20u);  // 19 holes and the tail
    EXPECT_EQ(space.FreeListSize, 32u);
    // Checks that the entries and their order survive the growth of the list.
    for (uint32_t i = 0; i < 20; i++) EXPECT_EQ(+space.pUsedList[i].SectorOffset, 40960 + 100000ull * i);
}

// The values print in hexadecimal: the floor 40960 is a000, and the gap up to 10000 is 6000.
TEST_F(Space, PrintsItsLists) {
    AddDisk(kDisk, kHandle, N);
    MakeArray(1, QM_VOLUME, 1, 1, {{kDisk, kHandle, 0x10000, 0x2000}});
    const QM_CoreDeviceIdentifier id = Ident(kDisk, kHandle);
    QM_Device_Space space(&id);
    space.BuildUsedList();
    space.PrintUsedList();
    space.PrintFreeList();
    EXPECT_TRUE(Printed("PrintUsedList: dev 3, sector 10000, size 2000"));
    EXPECT_TRUE(Printed("PrintFreeList: dev 3, sector a000, size 6000"));
}

// Sector 64 and size c8 are hexadecimal for 100 and 200, the merged extent of the first table
// rows.
TEST_F(Space, SelfTestPrintsOverlapAndMerge) {
    TestSpace();
    EXPECT_TRUE(Printed("TestSpace: overlap 0, overlap 1, merge sector 64, size c8"));
}

// The inner scope destroys the space object, and with it its lists, before memory is measured
// again. The disk was added after the first measurement, so it has to be freed too.
TEST_F(Space, NoLeaks) {
    const uint32_t before = QM_CheckAvailableMemory();
    {
        AddDisk(kDisk, kHandle, N);
        const QM_CoreDeviceIdentifier id = Ident(kDisk, kHandle);
        QM_Device_Space space(&id);
        space.BuildUsedList();
        QM_FreePhysicalDeviceList();
    }
    EXPECT_EQ(QM_CheckAvailableMemory(), before);
}

}  // namespace
}  // namespace zd::test::config
