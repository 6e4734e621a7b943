// Element extents on disks, the geometry by type and the built-in spare arithmetic.
#include <random>

#include "config_fixture.h"
#include "qm_configbuild.h"
#include "qm_mgmt_space.h"

namespace zd::test::config {
namespace {

constexpr uint64_t kCap = 4194304;  // a 2 GiB disk
constexpr uint64_t kDisk = 0xD1;
constexpr uint16_t kHandle = 3;

using MgmtSpace = ConfigTest;

// Rounds down to a multiple of 2048 sectors, 1 MiB at 512 bytes a sector: 5000 becomes 4096. The
// largest-extent calls are expected to round this way, while calls that ask for an exact size are
// not.
uint64_t Round(uint64_t v) { return v - v % 2048; }

TEST_F(MgmtSpace, BlankDiskLargestExtentAndExactAllocations) {
    AddDisk(kDisk, kHandle, kCap);
    const QM_CoreDeviceIdentifier d = Ident(kDisk, kHandle);
    const QM_Space max = QM_AllocateMaxSpace(d);
    // The unary plus hands the macro a plain value instead of a reference to the structure's
    // field. On a blank disk 40960 sectors stay free in front and 20480 at the end: 4194304 -
    // 61440 = 4132864, already 2018 * 2048, so rounding takes nothing off here.
    EXPECT_EQ(+max.SectorOffset, 40960u);
    EXPECT_EQ(+max.Size, 4132864u);
    EXPECT_EQ(+max.Size, Round(kCap - 61440));

    // S fits while S + 20480 <= Cap - 40960; one sector more does not.
    const uint64_t fits = kCap - 40960 - 20480;
    struct Case {
        uint64_t size;
        bool got;
    } cases[] = {{1, true}, {fits, true}, {fits + 1, false}, {kCap, false}};
    // All four requests can run against the same disk because an allocation only computes an
    // extent. The space is taken once an element in the array table covers it, so each case starts
    // from the same blank disk.
    for (const Case& c : cases) {
        const QM_Space s = QM_AllocateSpace(d, c.size);
        EXPECT_EQ(!s.IsEmpty(), c.got) << c.size;
        if (c.got) {
            EXPECT_EQ(+s.SectorOffset, 40960u);
            EXPECT_EQ(+s.Size, c.size);
        }
    }
    // A volume member takes what the disk offers; other types get nothing.
    const QM_Space vol = QM_AllocateSpace(d, kCap, QM_VOLUME);
    EXPECT_EQ(+vol.SectorOffset, +max.SectorOffset);
    EXPECT_EQ(+vol.Size, +max.Size);
    EXPECT_TRUE(QM_AllocateSpace(d, kCap, QM_RAID50).IsEmpty());
    // Nothing was reserved by these calls.
    EXPECT_EQ(+QM_AllocateMaxSpace(d).Size, +max.Size);
}

// With the element ending at 1040960, 3153344 sectors remain behind it. The test compares two ways
// to use them: a separate extent, which gives up 40960 sectors, and a continuation of the element,
// which gives up none.
TEST_F(MgmtSpace, ExtentsBesideAnElementKeepTheirReserve) {
    AddDisk(kDisk, kHandle, kCap);
    const QM_CoreDeviceIdentifier d = Ident(kDisk, kHandle);
    MakeArray(1, QM_VOLUME, 1, 1, {{kDisk, kHandle, 40960, 1000000}});
    const uint64_t gap = 40960 + 1000000;
    const uint64_t room = kCap - gap;
    // A free extent behind an element: the new extent starts 20480 sectors in and needs 40960 more.
    QM_Space s = QM_AllocateSpace(d, room - 40960);
    // The reserve is split: 20480 sectors between the element and the new extent, and 20480 at the
    // disk's end, since gap + 20480 + room - 40960 = kCap - 20480.
    EXPECT_EQ(+s.SectorOffset, gap + 20480);
    EXPECT_EQ(+s.Size, room - 40960);
    EXPECT_TRUE(QM_AllocateSpace(d, room - 40960 + 1).IsEmpty());
    const QM_Space max = QM_AllocateMaxSpace(d);
    EXPECT_EQ(+max.SectorOffset, gap + 20480);
    // Here rounding matters: 3153344 - 40960 = 3112384 goes down to 3110912, which is 1519 * 2048.
    EXPECT_EQ(+max.Size, Round(room - 40960));
    // Exactly at the gap: no reserve; elsewhere nothing.
    s = QM_AllocateSpace(d, gap, room);
    // In this form the second argument is the start sector and the third the size, unlike the size
    // and type passed for the volume above.
    EXPECT_EQ(+s.SectorOffset, gap);
    EXPECT_EQ(+s.Size, room);
    // Even ten sectors are refused one sector past the gap, because the start must be exactly
    // where the free extent begins. The next call has the right start but would end one sector
    // beyond the disk.
    EXPECT_TRUE(QM_AllocateSpace(d, gap + 1, 10).IsEmpty());
    EXPECT_TRUE(QM_AllocateSpace(d, gap, room + 1).IsEmpty());
    const QM_Space app = QM_AllocateMaxAppendSpace(d, gap);
    EXPECT_EQ(+app.SectorOffset, gap);
    // 3153344 goes down to 3151872, so the append form rounds although it keeps no reserve.
    EXPECT_EQ(+app.Size, Round(room));
    // Sector 40960 is where the element itself lies, so nothing can be appended there.
    EXPECT_TRUE(QM_AllocateMaxAppendSpace(d, 40960).IsEmpty());
}

TEST_F(MgmtSpace, ElementAllocationFillsOrLeavesTheElement) {
    AddDisk(kDisk, kHandle, kCap);
    const QM_CoreDeviceIdentifier d = Ident(kDisk, kHandle);
    // The data area is 20480 sectors smaller than the allocation: 1044480 - 1024000. Snapping down
    // puts all 20480 in front of the data; snapping up puts 2048 in front and leaves 18432 behind.
    // The volume row asks for one data sector but gets everything its allocation can hold, 479520.
    struct Case {
        uint32_t type, snap;
        uint64_t allocation, data;
        bool got;
        uint64_t dataOffset, dataSize;
    } cases[] = {
        {QM_RAID50, QM_CORE_TRANSFORM_ELEMENT_SNAP_DOWN, 1044480, 1024000, true, 40960 + 20480, 1024000},
        {QM_RAID50, QM_CORE_TRANSFORM_ELEMENT_SNAP_UP, 1044480, 1024000, true, 40960 + 2048, 1024000},
        {QM_VOLUME, QM_CORE_TRANSFORM_ELEMENT_SNAP_UP, 500000, 1, true, 40960 + 2048, 500000 - 20480},
        {QM_RAID50, QM_CORE_TRANSFORM_ELEMENT_SNAP_DOWN, 20480, 0, false, 0, 0},  // header only
        {QM_RAID50, QM_CORE_TRANSFORM_ELEMENT_SNAP_DOWN, kCap, 1, false, 0, 0},   // no room
    };
    for (const Case& c : cases) {
        QM_CoreLogicalElement e{};
        // A bit set beforehand shows that success adds the new-space flag without clearing others,
        // and that failure leaves the flags alone.
        e.Flags = 0x1;
        const QM_Space got = QM_AllocateLogicalElementSpace(d, &e, c.allocation, c.data, c.snap,
                                                            static_cast<QM_LogicalDeviceTypes>(c.type));
        ASSERT_EQ(!got.IsEmpty(), c.got) << c.allocation;
        // A refused allocation must leave the element as it was, with no disk and no size, so that
        // a caller can try another disk with it.
        if (!c.got) {
            EXPECT_EQ(+e.ID.DeviceID, 0u);
            EXPECT_EQ(e.Flags, 0x1u);
            EXPECT_EQ(+e.AllocatedSpace.Size, 0u);
            continue;
        }
        EXPECT_TRUE(QM_SameIdentity(e.ID, d));
        EXPECT_EQ(+e.AllocatedSpace.SectorOffset, 40960u);
        EXPECT_EQ(+e.AllocatedSpace.Size, c.allocation);
        EXPECT_EQ(+e.UserDataSpace.SectorOffset, c.dataOffset);
        EXPECT_EQ(+e.UserDataSpace.Size, c.dataSize);
        EXPECT_EQ(e.Flags, 0x1u | QM_CORE_LOG_ELEMENT_USE_NEW_SPACE);
    }
}

TEST(MgmtGeometry, ElementCountsBaseTypesAndFactors) {
    // For RAID50 with 4 or 16 elements a set, the factor is one less than the data elements: 3
    // gives 2 and 15 gives 14. Three elements give 0, not 1. RAID10N counts its mirror sets
    // instead: three sets give 2, two give 0, and without a second copy the factor is 0.
    struct Case {
        uint32_t type, first, second;
        uint32_t dataPerSet, base, factor;
    } cases[] = {
        {QM_RAID50, 1, 3, 2, QM_SIMPLE_RAID5, 0},
        {QM_RAID50, 1, 4, 3, QM_SIMPLE_RAID5, 2},
        {QM_RAID50, 2, 16, 15, QM_SIMPLE_RAID5, 14},
        {QM_RAID50, 1, 2, 1, QM_UNKNOWN_BASE_TYPE, 0},
        {QM_RAID50, 1, 1, 0, QM_UNKNOWN_BASE_TYPE, 0},
        {QM_RAID10N, 2, 2, 1, QM_SIMPLE_RAID1N, 0},
        {QM_RAID10N, 3, 2, 1, QM_SIMPLE_RAID1N, 2},
        {QM_RAID10N, 3, 1, 1, QM_SIMPLE_VOLUME, 0},
        {QM_VOLUME, 3, 1, 1, QM_SIMPLE_VOLUME, 0},
        {QM_LEGACY_DEVICE, 1, 1, 1, QM_SIMPLE_VOLUME, 0},
        {QM_RAW_DEVICE, 1, 5, 5, QM_SIMPLE_VOLUME, 0},
        {12345, 1, 5, 5, QM_UNKNOWN_BASE_TYPE, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QM_SecondElementCount(c.type, c.second), c.dataPerSet) << c.type << " " << c.second;
        EXPECT_EQ(QM_GetBaseType(c.type, c.second), c.base) << c.type << " " << c.second;
        EXPECT_EQ(QM_CalculateBuildinFactor(c.type, c.first, c.second), c.factor) << c.type << " " << c.first;
    }
}

TEST(MgmtGeometry, ProtectLevels) {
    struct Case {
        uint32_t type, automatic, first, second, requested, level;
    } cases[] = {
        {QM_RAID50, 0, 1, 3, 1, 0},   // factor 0
        {QM_RAID50, 0, 1, 4, 1, 1},
        {QM_RAID50, 0, 1, 4, 5, 1},   // any request gives 1 with 4 elements
        {QM_RAID50, 1, 1, 4, 0, 1},   // automatic: at least 1
        {QM_RAID50, 1, 1, 16, 0, 2},  // 16 / 8
        {QM_RAID50, 0, 1, 16, 8, 2},  // never above 2
        {QM_RAID10N, 0, 2, 2, 1, 0},  // two mirror sets: factor 0
        {QM_RAID10N, 0, 3, 2, 2, 1},  // three sets: at most 1
        {QM_RAID10N, 1, 6, 2, 0, 1},
        {QM_VOLUME, 0, 3, 1, 1, 0},
    };
    for (const Case& c : cases) {
        // The factor comes from the function checked in the test before, so an error there shows
        // up here as well.
        const uint32_t f = QM_CalculateBuildinFactor(c.type, c.first, c.second);
        EXPECT_EQ(QM_CalculateProtectLevel(c.type, c.automatic, c.first, c.second, f, c.requested), c.level)
            << c.type << " " << c.first << "x" << c.second << " req " << c.requested;
    }
    // Other types: the request limited to the factor.
    EXPECT_EQ(QM_CalculateProtectLevel(QM_RAW_DEVICE, 0, 1, 1, 3, 5), 3u);
    EXPECT_EQ(QM_CalculateProtectLevel(QM_RAW_DEVICE, 0, 1, 1, 3, 1), 1u);
}

TEST(MgmtGeometry, BuiltInSpareSizesAndTheirInverse) {
    // The expected sizes fit size * (factor + 1) / (factor + 1 - level): 1000 * 3 / 2 = 1500 and
    // 999 * 4 / 2 = 1998. Level 0 leaves the size unchanged.
    EXPECT_EQ(QM_CalculateBuildinSpaceSize(1, 2, 1000), 1500u);
    EXPECT_EQ(QM_CalculateBuildinSpaceSize(2, 3, 999), 1998u);
    EXPECT_EQ(QM_ReverseCalculateBuildinSpaceSize(1, 2, 1500), 1000u);
    EXPECT_EQ(QM_ReverseCalculateBuildinSpaceSize(2, 3, 1998), 999u);
    EXPECT_EQ(QM_CalculateBuildinSpaceSize(0, 3, 777), 777u);
    // The reverse undoes the forward size for every level up to the factor.
    std::mt19937_64 rng(0x22);
    // The fixed seed repeats the same cases in each run. Factors run from 2 to 15 and levels from
    // 0 to 2, so the level never exceeds the factor. The assertions stop at the first bad case,
    // whose values are printed.
    for (int i = 0; i < 2000; i++) {
        const uint32_t factor = 2 + static_cast<uint32_t>(rng() % 14);
        const uint32_t level = static_cast<uint32_t>(rng() % 3);
        const uint64_t s = 1 + rng() % 5000000;
        const uint64_t up = QM_CalculateBuildinSpaceSize(level, factor, s);
        ASSERT_GE(up, s);
        ASSERT_EQ(QM_ReverseCalculateBuildinSpaceSize(level, factor, up), s)
            << "level " << level << " factor " << factor << " size " << s;
    }
}

TEST(MgmtGeometry, UsableSizes) {
    // RAID5 1x4 automatic: 2008 MB elements carry 1338 MB of data each.
    EXPECT_EQ(QM_CalculateStartSegmentMegabyteSize(QM_RAID50, 1, 4, 1, 0, 2008), 1338u);
    EXPECT_EQ(QM_CalculateStartSegmentMegabyteSize(QM_RAID50, 1, 3, 0, 0, 2008), 2008u);
    EXPECT_EQ(QM_CalculateStartSegmentMegabyteSize(QM_VOLUME, 3, 1, 0, 0, 2008), 0u);
    // A requested spare a plain stripe cannot carry yields nothing.
    EXPECT_EQ(QM_CalculateStartSegmentMegabyteSize(QM_RAID10N, 3, 1, 0, 1, 2008), 0u);
    EXPECT_EQ(QM_MaxArraySize(QM_VOLUME, 3, 1, 0, 0, 2008), 0u);
    // Three data elements a set, each with 1338 MB: 4014 MB in all.
    EXPECT_EQ(QM_MaxArraySize(QM_RAID50, 1, 4, 1, 0, 2008), 3u * 1338);
    // Sizes go down to a multiple of the data elements in the whole array: 2 sets * 4 = 8 gives
    // 125 * 8 = 1000, and 3 mirror sets give 333 * 3 = 999.
    EXPECT_EQ(QM_AlignArraySize(QM_RAID50, 2, 5, 1001), 1000u);
    EXPECT_EQ(QM_AlignArraySize(QM_RAID10N, 3, 2, 1001), 999u);
}

TEST_F(MgmtSpace, MinMaxOverDisksAndProtectedElements) {
    AddDisk(0xD1, 1, kCap);
    AddDisk(0xD2, 2, kCap / 2);
    AddDisk(0xD3, 3, kCap);
    const QM_CoreDeviceIdentifier list[] = {Ident(0xD1, 1), Ident(0xD2, 2), Ident(0xD3, 3)};
    QM_MinMaxSpace one{};
    // Only the first list entry is counted, so the minimum and maximum agree even though the
    // second disk is smaller.
    QM_GetMinMaxSpace(nullptr, nullptr, list, &one, 1, 1, 1, QM_RAID50);
    EXPECT_EQ(+one.MaxFreeSpace, 4132864u);
    EXPECT_EQ(+one.MinFreeSpace, 4132864u);
    EXPECT_EQ(+one.MaxElementSpace, 4132864u);
    EXPECT_EQ(+one.MinElementSpace, 4132864u);
    EXPECT_EQ(+one.MinAppendSpace, 0u);

    const uint64_t half = Round(kCap / 2 - 61440);
    QM_MinMaxSpace vol{};
    QM_GetMinMaxSpace(nullptr, nullptr, list, &vol, 3, 1, 3, QM_VOLUME);
    EXPECT_EQ(+vol.MinFreeSpace, half);
    EXPECT_EQ(+vol.MaxFreeSpace, 4132864u);
    // A volume adds up its disks instead of being bound by the smallest, and each disk gives up
    // 20480 sectors: 2 * 4112384 + 2015232 = 10240000.
    EXPECT_EQ(+vol.VolumeFreeSpace, 2 * (4132864u - 20480) + (half - 20480));
    EXPECT_EQ(+vol.VolumeAppendSpace, vol.VolumeFreeSpace);

    // A source element on disk 1 with free room behind it: the target's protected element there
    // may grow over it.
    QM_CoreLogicalDevice* src = MakeArray(1, QM_RAID10N, 1, 2, {{0xD1, 1, 40960, 1000000}, {0xD3, 3, 40960, 1000000}});
    QM_CoreLogicalDevice* tgt = MakeArray(0, QM_RAID10N, 1, 2, {{0xD1, 1, 0, 0}, {0xD2, 2, 0, 0}});
    // The flag marks the target element that shares disk 0xD1 with the source; the other target
    // element is on the blank half-size disk.
    tgt->Element(0, 0)->Flags |= QM_CORE_LOG_ELEMENT_TRANSFORM_PROTECTED;
    QM_MinMaxSpace p{};
    QM_GetMinMaxSpace(src, tgt, nullptr, &p, 1, 2, 2, QM_RAID10N);
    // The protected element may reuse the source's 1000000 sectors plus the rounded room behind
    // them: 1000000 + 3151872 = 4151872.
    const uint64_t append = 1000000 + Round(kCap - 40960 - 1000000);
    EXPECT_EQ(+p.MaxAppendSpace, append);
    EXPECT_EQ(+p.MinAppendSpace, half);  // unprotected elements after the first protected one count
    EXPECT_EQ(+p.MaxElementSpace, append);
    EXPECT_EQ(+p.MinElementSpace, half);
    // Free space on that disk still counts only a separate extent behind the source, with its
    // 40960 sectors of reserve, hence 3110912 rather than the append figure.
    EXPECT_EQ(+p.MaxFreeSpace, Round(kCap - 40960 - 1000000 - 40960));
    QM_FreeLogicalDevice(tgt, 1);
}

}  // namespace
}  // namespace zd::test::config
