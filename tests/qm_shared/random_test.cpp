// The core's linear congruential generator and its bounded form.
#include <gtest/gtest.h>

#include <vector>

#include "qms_shared.h"

namespace {

class Random : public ::testing::Test {
protected:
    void SetUp() override { saved_ = QM_RandomSeed; }
    void TearDown() override { QM_RandomSeed = saved_; }
    uint32_t saved_ = 0;
};

TEST_F(Random, SeedStartsAt20AndFollowsTheSequence) {
    // A fresh process: the seed has its load-time value.  The values below are the
    // generator's sequence from seed 20 (seed * 214013 + 2531011, bits 16..30).
    QM_RandomSeed = 20;
    const uint32_t expected[] = {103, 26079, 18073, 24951, 18538, 24795, 5078, 6508};
    for (uint32_t e : expected) EXPECT_EQ(QM_Rand(), e);
}

TEST_F(Random, SeedWrapsIn32Bits) {
    QM_RandomSeed = 0xFFFFFFFFu;
    // 0xFFFFFFFF * 214013 + 2531011 mod 2^32 = 2316998
    EXPECT_EQ(QM_Rand(), (2316998u >> 16) & 0x7FFF);
    EXPECT_EQ(QM_RandomSeed, 2316998u);
}

TEST_F(Random, ValuesStayIn15Bits) {
    QM_RandomSeed = 12345;
    for (int i = 0; i < 100000; ++i) ASSERT_LE(QM_Rand(), 32767u);
}

TEST_F(Random, BoundedValuesCoverTheRange) {
    QM_RandomSeed = 7;
    for (uint32_t n : {1u, 2u, 3u, 10u, 255u, 16384u, 32767u}) {
        std::vector<int> seen(n, 0);
        const int draws = n < 1000 ? 20000 : 400000;
        for (int i = 0; i < draws; ++i) {
            const uint32_t r = QM_RandomNumber(n);
            ASSERT_LT(r, n);
            seen[r]++;
        }
        if (n <= 255) {
            for (uint32_t v = 0; v < n; ++v) EXPECT_GT(seen[v], 0) << "n=" << n << " v=" << v;
        }
    }
}

TEST_F(Random, OutOfRangeBoundsDoNotTrap) {
    QM_RandomSeed = 99;
    EXPECT_EQ(QM_RandomNumber(0), 0u);
    for (int i = 0; i < 1000; ++i) ASSERT_LT(QM_RandomNumber(40000), 40000u);
}

}  // namespace
