// The tracked allocator, the fatal stop of internal checks, and the layer's small helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qmtl.h"

namespace {

// Follows the allocator through next_malloc_index, which rises by one for each block and falls
// again when it is freed. Counts are compared with the value at the start, so blocks already held
// do not matter. Misuse ends the process, so those cases run in the child of a death test and
// leave the parent's table as it was.
TEST(Allocation, BlocksAreTrackedUntilFreed) {
    const uint32_t before = next_malloc_index;
    void* a = QMTL_Alloc(100);
    void* b = QMTL_Alloc(4096);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(next_malloc_index, before + 2);
    EXPECT_TRUE(QMTL_BufferInAllocation(b, 4096));
    // The range is checked as a whole: 4000 + 96 ends exactly at the block's 4096 bytes, while 97
    // goes one past.
    EXPECT_TRUE(QMTL_BufferInAllocation(static_cast<char*>(b) + 4000, 96));
    EXPECT_FALSE(QMTL_BufferInAllocation(static_cast<char*>(b) + 4000, 97)) << "last byte outside";
    EXPECT_FALSE(QMTL_BufferInAllocation(static_cast<char*>(a) - 1, 2));
    int local = 0;
    EXPECT_FALSE(QMTL_BufferInAllocation(&local, sizeof(local)));
    EXPECT_EQ(QMTL_Free(a), 1u);
    EXPECT_FALSE(QMTL_BufferInAllocation(a, 1));
    EXPECT_TRUE(QMTL_BufferInAllocation(b, 1)) << "the last entry moved into the freed slot";
    EXPECT_EQ(QMTL_Free(b), 1u);
    EXPECT_EQ(next_malloc_index, before);
}

TEST(AllocationDeathTest, FreeingOnePointerTwiceStopsTheProcess) {
    // An exit status keeps only its low eight bits, so -7 is seen as 249.
    EXPECT_EXIT(
        {
            void* p = QMTL_Alloc(16);
            QMTL_Free(p);
            QMTL_Free(p);
        },
        testing::ExitedWithCode(-7 & 0xFF),
        "qmtl_alloc.cpp - [0-9]+:ERROR\nBreakpoint! -- possible assertion failure -- exiting.\n");
}

TEST(AllocationDeathTest, FreeingNullOrAForeignPointerStopsTheProcess) {
    EXPECT_EXIT(QMTL_Free(nullptr), testing::ExitedWithCode(-7 & 0xFF), ":ERROR");
    static int foreign;
    EXPECT_EXIT(QMTL_Free(&foreign), testing::ExitedWithCode(-7 & 0xFF), ":ERROR");
}

TEST(AllocationDeathTest, AFullTableStopsTheProcess) {
    EXPECT_EXIT(
        {
            for (uint32_t i = 0; i <= QMTL_MALLOC_HOLDER_SIZE; ++i) QMTL_Alloc(1);
        },
        testing::ExitedWithCode(-7 & 0xFF), ":ERROR");
}

TEST(Helpers, NumbersAsText) {
    struct Case {
        int value, radix;
        const char* text;
    } cases[] = {{0, 10, "0"}, {1234, 10, "1234"}, {-56, 10, "-56"}, {255, 16, "ff"}, {-1, 16, "ffffffff"},
                 {0x1A2B, 16, "1a2b"}, {8, 8, nullptr}, {1, 2, nullptr}};
    for (const Case& c : cases) {
        char buffer[16] = "unchanged";
        char* result = itoa(c.value, buffer, c.radix);
        if (!c.text) {
            EXPECT_EQ(result, nullptr) << c.radix;
            continue;
        }
        EXPECT_EQ(result, buffer);
        EXPECT_STREQ(buffer, c.text);
    }
}

}  // namespace
