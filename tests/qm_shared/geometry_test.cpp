// Array geometry limits and the sizes of the stored and in-memory array records.
#include <gtest/gtest.h>

#include "qms_shared.h"

namespace {

struct Geometry {
    uint32_t first, second, parent, spare;
    bool valid;
    uint32_t stored;  // bytes of the stored record, 0 when invalid
    uint32_t core;    // bytes of the in-memory record, 0 when invalid
};

// stored = 512 + 64*F*S + 16*(P+Sp); core = 480 + 4*(F + 17*F*S + 5*P' + 5*Sp')
const Geometry kGeometries[] = {
    {1, 1, 1, 0, true, 592, 752},             // P' = 4, Sp' = 6
    {2, 3, 1, 2, true, 944, 480 + 4 * (2 + 102 + 20 + 30)},
    {1, 4, 5, 7, true, 512 + 256 + 192, 480 + 4 * (1 + 68 + 40 + 60)},  // P' = 8, Sp' = 12
    {256, 64, 16, 256, true, 1053440, 1121096},                        // every count at its limit
    {0, 1, 1, 0, false, 0, 0},
    {257, 1, 1, 0, false, 0, 0},
    {1, 0, 1, 0, false, 0, 0},
    {1, 65, 1, 0, false, 0, 0},
    {1, 1, 0, 0, false, 0, 0},  // an array always has a parent
    {1, 1, 17, 0, false, 0, 0},
    {1, 1, 1, 257, false, 0, 0},
};

class GeometryTable : public ::testing::TestWithParam<Geometry> {};

TEST_P(GeometryTable, ValidityAndSizes) {
    const Geometry& g = GetParam();
    EXPECT_EQ(QMS_IsLogicalDeviceValid(g.first, g.second, g.parent, g.spare), g.valid ? 1u : 0u);

    uint64_t stored = 0xFFFF;
    QMS_LogicalDeviceSize(static_cast<uint16_t>(g.first), static_cast<uint16_t>(g.second),
                          static_cast<uint16_t>(g.parent), static_cast<uint16_t>(g.spare), &stored);
    EXPECT_EQ(stored, g.stored);
    EXPECT_EQ(QM_LogicalDeviceSize(g.first, g.second, g.parent, g.spare), g.stored);
    EXPECT_EQ(QM_CoreLogicalDeviceSize(g.first, g.second, g.parent, g.spare), g.core);

    // The record forms read the same four counts.
    struct Record {
        uint32_t FirstCount, SecondCount, ParentCount, SpareCount;
    } record{g.first, g.second, g.parent, g.spare};
    EXPECT_EQ(QM_LogicalDeviceSize(record), g.stored);
    EXPECT_EQ(QM_CoreLogicalDeviceSize(record), g.core);
}

INSTANTIATE_TEST_SUITE_P(Limits, GeometryTable, ::testing::ValuesIn(kGeometries));

TEST(Geometry, WideCountsAreNotNarrowedIntoValidity) {
    // 65537 sets would read as 1 in 16 bits.
    EXPECT_EQ(QMS_IsLogicalDeviceValid(65537, 1, 1, 0), 0u);
    EXPECT_EQ(QM_LogicalDeviceSize(65537, 1, 1, 0), 0u);
    EXPECT_EQ(QM_LogicalDeviceSize(1, 65537, 1, 0), 0u);
    EXPECT_EQ(QM_LogicalDeviceSize(1, 1, 65537, 0), 0u);
    EXPECT_EQ(QM_LogicalDeviceSize(1, 1, 1, 65536), 0u);
    EXPECT_EQ(QM_CoreLogicalDeviceSize(65537, 1, 1, 0), 0u);
}

TEST(Geometry, ListCapacities) {
    struct Case {
        uint32_t count, parents, spares;
    };
    const Case cases[] = {{0, 4, 6},   {1, 4, 6},   {4, 4, 6},    {5, 8, 6},     {6, 8, 6},
                          {7, 8, 12},  {8, 8, 12},  {12, 12, 12}, {13, 16, 18},  {16, 16, 18},
                          {255, 256, 258}, {256, 256, 258}};
    for (const Case& c : cases) {
        EXPECT_EQ(QM_ParentMinListSize(c.count), c.parents) << c.count;
        EXPECT_EQ(QM_SpareMinListSize(c.count), c.spares) << c.count;
    }
}

TEST(Geometry, InMemorySizeLeavesRoomForAlignedLists) {
    // The fixed part, then the set table, elements, parents and spares each rounded up to
    // 8 bytes must fit the block for every valid geometry.
    auto up8 = [](uint32_t v) { return (v + 7) & ~7u; };
    for (uint32_t f : {1u, 2u, 3u, 7u, 255u, 256u})
        for (uint32_t s : {1u, 2u, 3u, 63u, 64u})
            for (uint32_t p : {1u, 3u, 16u})
                for (uint32_t sp : {0u, 1u, 7u, 256u}) {
                    uint32_t end = QM_CORE_LOGICAL_DEVICE_FIXED_SIZE + 4 * f;
                    end = up8(end) + QM_CORE_LOGICAL_ELEMENT_SIZE * f * s;
                    end = up8(end) + QM_CORE_DEVICE_IDENTIFIER_SIZE * QM_ParentMinListSize(p);
                    end = up8(end) + QM_CORE_DEVICE_IDENTIFIER_SIZE * QM_SpareMinListSize(sp);
                    ASSERT_LE(end, QM_CoreLogicalDeviceSize(f, s, p, sp))
                        << f << " " << s << " " << p << " " << sp;
                }
}

}  // namespace
