// Element matching between a source and a target layout: overlap, conflicts in either direction,
// the sameness queries, the type pairs that can share elements, and the element-layout queries.
#include "xform_fixture.h"

namespace zd::test::config {
namespace {

using Match = QM_CoreTransformMatchDevice;

// An array record outside the table with one element per entry of `e`; data 20480 sectors into each.
QM_CoreLogicalDevice* Record(uint32_t type, uint32_t first, uint32_t second, const std::vector<ElementSpec>& e) {
    // The caller owns the record and gives it back with QM_FreeLogicalDevice at the end of its
    // test. Arrays from Make are reached through their slot in QM_CoreLogicalDeviceArray instead,
    // and the tests here do not free them.
    return zd::test::MakeArray(0, type, first, second, e, 1);
}

class XformMatch : public XformTest {};

TEST_F(XformMatch, ElementOnADiskTheSourceDoesNotUseSharesNothing) {
    const uint32_t slot = Make(QM_RAID50, 1, 3, 1000, {1, 2, 3});
    QM_CoreLogicalDevice* s = QM_CoreLogicalDeviceArray[slot];
    QM_CoreLogicalDevice* t =
        Record(QM_RAID50, 1, 4, {{Disk(1), 1, 40960, 704512}, {Disk(2), 2, 40960, 704512},
                                 {Disk(3), 3, 40960, 704512}, {Disk(4), 4, 40960, 704512}});
    // Member 3 lies on disk 4, the one target disk that is not among the source's disks 1 to 3.
    const Match m(*t->Element(0, 3), s, t);
    for (uint32_t k = 0; k < Match::kPoints; k++) EXPECT_FALSE(m.Overlaps(k)) << k;
    EXPECT_FALSE(m.IsElementConflictDown());
    EXPECT_FALSE(m.IsElementConflictUp());
    EXPECT_EQ(m.MaxElementConflictDown(), 0u);
    EXPECT_EQ(m.MaxElementConflictUp(), 0u);
    // True although no element carries a failed flag: with no source element on this disk there is
    // nothing to read good data from.
    EXPECT_TRUE(m.IsSrcElementFail());
    EXPECT_FALSE(m.IsElementLogicalIdentical());
    EXPECT_FALSE(m.IsElementIdentical());
    QM_FreeLogicalDevice(t, 0);
}

TEST_F(XformMatch, EqualExtentsAreIdenticalInEverySense) {
    const uint32_t slot = Make(QM_RAID50, 1, 3, 1000, {1, 2, 3});
    QM_CoreLogicalDevice* s = QM_CoreLogicalDeviceArray[slot];
    // The empty element list does not matter, because the assignment below replaces the record's
    // contents.
    QM_CoreLogicalDevice* t = Record(QM_RAID50, 1, 3, {});
    *t = *s;  // same geometry, same elements
    for (uint32_t j = 0; j < 3; j++) {
        SCOPED_TRACE(j);
        const Match m(*t->Element(0, j), s, t);
        for (uint32_t k = 0; k < Match::kPoints; k++) {
            EXPECT_TRUE(m.Overlaps(k)) << k;
            // Equal logical addresses at each sample point mean a shift of zero, which is why both
            // conflict queries below are false.
            EXPECT_EQ(m.SrcLogicalAt(k), m.DstLogicalAt(k)) << k;
        }
        EXPECT_TRUE(m.IsElementIdentical());
        EXPECT_TRUE(m.IsElementLogicalIdentical());
        EXPECT_TRUE(m.IsElementPhysicalIdentical());
        EXPECT_TRUE(m.IsElementSrcIdentical());
        EXPECT_FALSE(m.IsElementConflictDown());
        EXPECT_FALSE(m.IsElementConflictUp());
        EXPECT_FALSE(m.IsSrcElementFail());
    }
    // A failed source element is still the same extent, but not a source of good data.
    s->Element(0, 1)->Flags |= QM_CORE_LOG_ELEMENT_DEVICE_FAILED;
    t->Element(0, 1)->Flags |= QM_CORE_LOG_ELEMENT_DEVICE_FAILED;
    // A new Match is built after the flags are set; the loop above got false from this query for
    // the same member.
    EXPECT_TRUE(Match(*t->Element(0, 1), s, t).IsSrcElementFail());
    QM_FreeLogicalDevice(t, 0);
}

TEST_F(XformMatch, GrowingARaid5SetOnTheSameExtentsConflictsUpward) {
    const uint32_t slot = Make(QM_RAID50, 1, 3, 1000, {1, 2, 3});
    QM_CoreLogicalDevice* s = QM_CoreLogicalDeviceArray[slot];
    QM_CoreLogicalDevice* t =
        Record(QM_RAID50, 1, 4, {{Disk(1), 1, 40960, 1044480}, {Disk(2), 2, 40960, 1044480},
                                 {Disk(3), 3, 40960, 1044480}, {Disk(4), 4, 40960, 1044480}});
    for (uint32_t j = 0; j < 3; j++) {
        SCOPED_TRACE(j);
        const Match m(*t->Element(0, j), s, t);
        EXPECT_TRUE(m.IsElementConflictUp());
        EXPECT_FALSE(m.IsElementConflictDown());
        // Row r of a three-wide set holds two data chunks, of a four-wide set three: the middle
        // of the extent lies about half as far again in the wider layout.
        const uint64_t mid = m.Physical(Match::kSrcMiddle);
        // Each member has 1044480 sectors with data 20480 in, so about 1024000 of data and a
        // middle near 512000. That is logical 2 x 512000 = 1024000 in the source and 3 x 512000 =
        // 1536000 in the target, a gap of about 512000 against the bound of 500000.
        EXPECT_GT(m.GetDstLogical(mid), m.GetSrcLogical(mid) + 1000000 / 2);
        // The maximum covers the middle point too, so it cannot be below the gap found there.
        EXPECT_GE(m.MaxElementConflictUp(), m.GetDstLogical(mid) - m.GetSrcLogical(mid));
        EXPECT_FALSE(m.IsDeviceTypeOK());
        EXPECT_FALSE(m.IsElementLogicalIdentical());
        EXPECT_FALSE(m.IsElementSrcIdentical());
    }
    QM_FreeLogicalDevice(t, 0);
}

TEST_F(XformMatch, TypePairsThatCanShareElements) {
    struct Case {
        // Source type, first and second count, then the same three for the target. RAID50 pairs
        // only with an equal geometry. A RAID10N with a first count of 1 pairs with a volume
        // either way round, and with a mirror of another width. Between two volumes a differing
        // first count does not matter.
        uint32_t st, sf, ss, dt, df, ds;
        bool ok;
    } cases[] = {
        {QM_RAID50, 1, 3, QM_RAID50, 1, 3, true},    {QM_RAID50, 1, 3, QM_RAID50, 1, 4, false},
        {QM_RAID50, 1, 3, QM_RAID50, 2, 3, false},   {QM_RAID50, 1, 3, QM_RAID10N, 1, 2, false},
        {QM_RAID50, 1, 3, QM_VOLUME, 1, 1, false},   {QM_RAID10N, 1, 2, QM_VOLUME, 1, 1, true},
        {QM_RAID10N, 2, 2, QM_VOLUME, 1, 1, false},  {QM_RAID10N, 1, 2, QM_RAID10N, 1, 3, true},
        {QM_RAID10N, 1, 2, QM_RAID10N, 2, 2, false}, {QM_RAID10N, 1, 2, QM_RAID50, 1, 3, false},
        {QM_VOLUME, 1, 1, QM_RAID10N, 1, 2, true},   {QM_VOLUME, 1, 1, QM_RAID10N, 2, 2, false},
        {QM_VOLUME, 1, 1, QM_RAID50, 1, 3, false},   {QM_VOLUME, 1, 1, QM_VOLUME, 2, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.st << " " << c.sf << "x" << c.ss << " -> " << c.dt << " " << c.df << "x"
                                        << c.ds);
        // Both records get a single element on the same disk and extent whatever their counts say,
        // so the cases differ in nothing but type and geometry.
        QM_CoreLogicalDevice* s = Record(c.st, c.sf, c.ss, {{Disk(1), 1, 40960, 204800}});
        QM_CoreLogicalDevice* t = Record(c.dt, c.df, c.ds, {{Disk(1), 1, 40960, 204800}});
        EXPECT_EQ(Match(*t->Element(0, 0), s, t).IsDeviceTypeOK(), c.ok);
        QM_FreeLogicalDevice(s, 0);
        QM_FreeLogicalDevice(t, 0);
    }
}

TEST_F(XformMatch, ConflictAllowanceIsOneChunkPerDataDrive) {
    // A one-member volume whose data starts k sectors lower (up: every sector lands k higher)
    // or higher (down) than the source's on the same disk.
    struct Case {
        // Sectors added to the start of the target's data; negative moves it down the disk.
        int64_t shift;
        // Direction 0 is held against upward conflicts and direction 1 against downward ones. The
        // two 4096 cases have a large shift the other way and expect 0.
        uint32_t direction;
        // 1 when the conflict exceeds the allowance. With one data drive that is 128 sectors, so
        // 128 still passes and 129 does not.
        uint32_t expected;
    } cases[] = {{-128, 0, 0}, {-129, 0, 1}, {128, 1, 0}, {129, 1, 1}, {-4096, 1, 0}, {4096, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.shift << " direction " << c.direction);
        QM_CoreLogicalDevice* s = Record(QM_VOLUME, 1, 1, {{Disk(1), 1, 40960, 1044480}});
        QM_CoreLogicalDevice* t = Record(QM_VOLUME, 1, 1, {{Disk(1), 1, 40960, 1044480}});
        // 61440 is the unshifted data start, 40960 + 20480. With a shift of -129 the target starts
        // at 61311, so disk sector 61440 is logical 0 in the source and 129 in the target: 129 up.
        // The sum is signed so that a negative shift subtracts.
        t->Element(0, 0)->UserDataSpace.SectorOffset = uint64_t(int64_t(61440) + c.shift);
        // Must come before the space check: it sets the protected flag on the elements, and
        // without that flag the check answers 0.
        ASSERT_TRUE(QM_CheckMatchDevice(s, t));
        const Match m(*t->Element(0, 0), s, t);
        const uint64_t k = uint64_t(c.shift < 0 ? -c.shift : c.shift);
        EXPECT_EQ(c.shift < 0 ? m.MaxElementConflictUp() : m.MaxElementConflictDown(), k);
        EXPECT_EQ(c.shift < 0 ? m.MaxElementConflictDown() : m.MaxElementConflictUp(), 0u);
        EXPECT_EQ(QM_CheckMatchDeviceSpaceConflict(s, t, c.direction), c.expected);
        // Only protected target elements are examined.
        t->Element(0, 0)->Flags &= ~QM_CORE_LOG_ELEMENT_TRANSFORM_PROTECTED;
        // The two cases that expected 1 now give 0 although their shift is unchanged.
        EXPECT_EQ(QM_CheckMatchDeviceSpaceConflict(s, t, c.direction), 0u);
        QM_FreeLogicalDevice(s, 0);
        QM_FreeLogicalDevice(t, 0);
    }
}

TEST_F(XformMatch, SharedDisksAreMarkedOnBothArrays) {
    QM_CoreLogicalDevice* s = Record(QM_RAID50, 1, 3,
                                     {{Disk(1), 1, 40960, 204800}, {Disk(2), 2, 40960, 204800}, {Disk(3), 3, 40960, 204800}});
    QM_CoreLogicalDevice* t = Record(QM_RAID10N, 1, 2, {{Disk(3), 3, 300000, 204800}, {Disk(4), 4, 40960, 204800}});
    QM_CoreLogicalDevice* u = Record(QM_RAID10N, 1, 2, {{Disk(5), 5, 40960, 204800}, {Disk(6), 6, 40960, 204800}});
    // The same id under another handle is another disk to the matching.
    QM_CoreLogicalDevice* v = Record(QM_VOLUME, 1, 1, {{Disk(1), 9, 40960, 204800}});
    EXPECT_FALSE(QM_CheckMatchDevice(s, u));
    EXPECT_FALSE(QM_CheckMatchDevice(s, v));
    // The two failed matches left no mark on the source.
    EXPECT_EQ(FlagsOr(s) & QM_CORE_LOG_ELEMENT_TRANSFORM_PROTECTED, 0u);
    // Sharing a disk is enough, the extents need not meet: on disk 3 the source ends at 245760 and
    // the target begins at 300000.
    ASSERT_TRUE(QM_CheckMatchDevice(s, t));
    const uint32_t expectS[] = {0, 0, QM_CORE_LOG_ELEMENT_TRANSFORM_PROTECTED};
    // The whole flag word is compared, so this also shows that no other flag was set.
    for (uint32_t j = 0; j < 3; j++) EXPECT_EQ(s->Element(0, j)->Flags, expectS[j]) << j;
    EXPECT_EQ(t->Element(0, 0)->Flags, QM_CORE_LOG_ELEMENT_TRANSFORM_PROTECTED);
    EXPECT_EQ(t->Element(0, 1)->Flags, 0u);
    QM_ClearMatchDevice(s);
    EXPECT_EQ(FlagsOr(s), 0u);
    for (QM_CoreLogicalDevice* a : {s, t, u, v}) QM_FreeLogicalDevice(a, 0);
}

TEST_F(XformMatch, SnapOfTheFirstValidElement) {
    QM_CoreLogicalDevice* a = Record(QM_RAID50, 1, 3,
                                     {{Disk(1), 1, 40960, 204800}, {Disk(2), 2, 40960, 204800}, {Disk(3), 3, 40960, 204800}});
    a->Element(0, 0)->SetUserDataSpaceUp();
    // Element 0 alone was moved up; the answer follows it although the other two are still down.
    EXPECT_EQ(QM_CheckSnap(a), QM_CORE_TRANSFORM_ELEMENT_SNAP_UP);
    a->Element(0, 0)->Flags |= QM_CORE_LOG_ELEMENT_DEVICE_OFFLINE;
    // The offline element is passed over, and element 1, never moved up, decides.
    EXPECT_EQ(QM_CheckSnap(a), QM_CORE_TRANSFORM_ELEMENT_SNAP_DOWN);
    for (uint32_t j = 0; j < 3; j++) a->Element(0, j)->Flags |= QM_CORE_LOG_ELEMENT_DEVICE_OFFLINE;
    // With no valid element left the answer is 0, neither up nor down.
    EXPECT_EQ(QM_CheckSnap(a), 0u);
    QM_FreeLogicalDevice(a, 0);
}

}  // namespace
}  // namespace zd::test::config
