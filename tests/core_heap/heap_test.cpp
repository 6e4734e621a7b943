// Core heap: block list after each step of allocation/free sequences, exhaustion, the
// edge cases of a 1 MB heap, a seeded comparison against a reference model, and the debug
// allocator.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "qm_heap.h"
#include "qm_init.h"
#include "zd/lowstack.h"

namespace {

constexpr uint32_t kMB = 1024 * 1024;

// One entry of the block list as plain values, so a whole list compares with ==. size leaves out
// the 16-byte header: the next block starts at offset + 16 + size, as {0, 64} is followed by {80,
// ...}.
struct Block {
    uint32_t offset;  // header address less the pool start
    uint32_t size;
    bool free;
    bool operator==(const Block&) const = default;
};

// Lets a failed list comparison print its blocks readably, such as "{80 free 928}".
std::ostream& operator<<(std::ostream& os, const Block& b) {
    return os << "{" << b.offset << (b.free ? " free " : " used ") << b.size << "}";
}

uint8_t* PoolStart() { return reinterpret_cast<uint8_t*>(QM_pPoolStart.get()); }

// Offsets keep the expected lists independent of where the region happens to lie in memory.
uint32_t OffsetOf(const void* p) {
    return static_cast<uint32_t>(static_cast<const uint8_t*>(p) - PoolStart());
}

// Walks the list from the pool start and checks its shape: back links, contiguity, the
// last block ending at the pool end, no two free neighbours, the first-free hint and the
// free total.
std::vector<Block> Snapshot() {
    // The checks below are non-fatal, so the list is returned even when its shape is wrong. Tests
    // that want only the shape checks call this and drop the result.
    std::vector<Block> blocks;
    QM_MemHeader* prev = nullptr;
    uint8_t* expected = PoolStart();
    for (QM_MemHeader* h = QM_pPoolStart; h; h = h->pNext) {
        EXPECT_EQ(reinterpret_cast<uint8_t*>(h), expected) << "blocks are not contiguous";
        EXPECT_EQ(h->pPrev.get(), prev) << "back link broken at " << OffsetOf(h);
        EXPECT_TRUE(h->IsFree == 0 || h->IsFree == 1);
        if (prev) {
            EXPECT_FALSE(prev->IsFree && h->IsFree) << "free neighbours at " << OffsetOf(h);
        }
        blocks.push_back({OffsetOf(h), h->Size, h->IsFree == 1});
        expected = reinterpret_cast<uint8_t*>(h) + QM_MEM_HEADER_SIZE + h->Size;
        prev = h;
        // A damaged link could make the list circular. The largest pool here is 1 MB, which has
        // room for at most 65536 headers of 16 bytes, so a longer list cannot be a real one.
        if (blocks.size() > 100000) {
            ADD_FAILURE() << "list does not end";
            break;
        }
    }
    EXPECT_EQ(expected, PoolStart() + QM_PoolSize) << "list does not cover the pool";

    // Headers are not counted as available: an empty pool of 1024 bytes reports 1008.
    uint32_t freeBytes = 0;
    bool firstFreeSeen = false;
    for (const Block& b : blocks) {
        // This test comes before the one for free blocks, so that a free block which is itself the
        // hint passes. The hint may also name a used block, as long as no free block lies below
        // it.
        if (b.offset == OffsetOf(QM_pFirstFree.get())) firstFreeSeen = true;
        if (b.free) {
            EXPECT_TRUE(firstFreeSeen) << "free block " << b << " below the first-free hint";
            freeBytes += b.size;
        }
    }
    EXPECT_TRUE(firstFreeSeen) << "first-free hint is not on the list";
    EXPECT_EQ(QM_CheckAvailableMemory(), freeBytes);
    return blocks;
}

// Holds the one memory region a test hands to the core heap. The heap keeps its state in globals
// that still point into the region after TearDown, so each test sets the heap up again before it
// uses it.
class HeapTest : public ::testing::Test {
protected:
    // The 64 spare bytes leave room for misalign, and the region itself starts on a multiple of
    // 64. Init overwrites region_, so a test that calls it again must free the old region first.
    void Init(uint32_t length, uint32_t misalign = 0) {
        region_ = static_cast<uint8_t*>(zd::test::LowAlloc(length + 64, 64));
        QM_MemInit(region_ + misalign, length);
    }
    void TearDown() override {
        if (region_) zd::test::LowFree(region_);
    }
    uint8_t* region_ = nullptr;
};

// ---- table of sequences --------------------------------------------------------------

struct Step {
    // The position of a step in its sequence is also its name: a free step refers to an earlier
    // allocation by that index.
    enum Op { kAlloc, kFree } op;
    uint32_t arg;             // bytes to allocate, or the step whose block is freed
    int32_t dataOffset;       // allocation: expected data offset, -1 when it must fail
    std::vector<Block> list;  // the whole block list afterwards
    uint32_t firstFree;       // offset of the first-free hint afterwards
};

// regionBytes includes the first header, so a region of 1024 bytes starts as one free block of
// 1008.
struct Sequence {
    const char* name;
    uint32_t regionBytes;
    std::vector<Step> steps;
};

Step A(uint32_t bytes, int32_t data, std::vector<Block> list, uint32_t ff) {
    return {Step::kAlloc, bytes, data, std::move(list), ff};
}
// The data offset of 0 is only a filler; it is not looked at for a free step.
Step F(uint32_t step, std::vector<Block> list, uint32_t ff) {
    return {Step::kFree, step, 0, std::move(list), ff};
}
constexpr bool U = false, Fr = true;

// The expected lists follow from three rules: a request is rounded up to a multiple of 64, the
// search starts at the first-free hint and takes the first block larger than the rounded size +
// 16, and the rest of that block becomes a new free block. With 1008 bytes free, a request for 1
// takes 64, puts its data at 16 and leaves 1008 - 64 - 16 = 928 at offset 80.
const std::vector<Sequence>& Sequences() {
    // Two traces help when changing a table. In SplitRoundAndMerge, freeing the empty block at 80
    // joins both neighbours and the two headers between them: 64 + 16 + 0 + 16 + 192 = 288. In
    // ExactFitIsPassedOver, zero-byte requests each cost one header and shrink the tail from 48 to
    // 32 to 16, where the next one fails because 16 is not larger than 0 + 16.
    static const std::vector<Sequence> kSequences = {
        {"SplitRoundAndMerge", 1024,
         {
             A(1, 16, {{0, 64, U}, {80, 928, Fr}}, 80),
             A(64, 96, {{0, 64, U}, {80, 64, U}, {160, 848, Fr}}, 160),
             A(65, 176, {{0, 64, U}, {80, 64, U}, {160, 128, U}, {304, 704, Fr}}, 304),
             F(1, {{0, 64, U}, {80, 64, Fr}, {160, 128, U}, {304, 704, Fr}}, 80),
             // The 64-byte hole is not larger than 64 + 16: it is passed over.
             A(10, 320, {{0, 64, U}, {80, 64, Fr}, {160, 128, U}, {304, 64, U}, {384, 624, Fr}}, 80),
             // A zero-byte request still splits the hole; the hint moves up.
             A(0, 96,
               {{0, 64, U}, {80, 0, U}, {96, 48, Fr}, {160, 128, U}, {304, 64, U}, {384, 624, Fr}}, 96),
             F(0, {{0, 64, Fr}, {80, 0, U}, {96, 48, Fr}, {160, 128, U}, {304, 64, U}, {384, 624, Fr}},
               0),
             F(2, {{0, 64, Fr}, {80, 0, U}, {96, 192, Fr}, {304, 64, U}, {384, 624, Fr}}, 0),
             F(5, {{0, 288, Fr}, {304, 64, U}, {384, 624, Fr}}, 0),
             F(4, {{0, 1008, Fr}}, 0),
         }},
        {"FirstFitTakesTheLowestHole", 2048,
         {
             A(256, 16, {{0, 256, U}, {272, 1760, Fr}}, 272),
             A(64, 288, {{0, 256, U}, {272, 64, U}, {352, 1680, Fr}}, 352),
             A(128, 368, {{0, 256, U}, {272, 64, U}, {352, 128, U}, {496, 1536, Fr}}, 496),
             A(64, 512, {{0, 256, U}, {272, 64, U}, {352, 128, U}, {496, 64, U}, {576, 1456, Fr}}, 576),
             F(0, {{0, 256, Fr}, {272, 64, U}, {352, 128, U}, {496, 64, U}, {576, 1456, Fr}}, 0),
             F(2, {{0, 256, Fr}, {272, 64, U}, {352, 128, Fr}, {496, 64, U}, {576, 1456, Fr}}, 0),
             // The 128-byte hole would fit better; the first one that fits is taken.
             A(64, 16,
               {{0, 64, U}, {80, 176, Fr}, {272, 64, U}, {352, 128, Fr}, {496, 64, U}, {576, 1456, Fr}},
               80),
             A(100, 96,
               {{0, 64, U},
                {80, 128, U},
                {224, 32, Fr},
                {272, 64, U},
                {352, 128, Fr},
                {496, 64, U},
                {576, 1456, Fr}},
               224),
             A(64, 368,
               {{0, 64, U},
                {80, 128, U},
                {224, 32, Fr},
                {272, 64, U},
                {352, 64, U},
                {432, 48, Fr},
                {496, 64, U},
                {576, 1456, Fr}},
               224),
             F(1,
               {{0, 64, U},
                {80, 128, U},
                {224, 112, Fr},
                {352, 64, U},
                {432, 48, Fr},
                {496, 64, U},
                {576, 1456, Fr}},
               224),
         }},
        {"ExactFitIsPassedOver", 1040,  // one free block of 1024
         {
             A(1024, -1, {{0, 1024, Fr}}, 0),
             A(1008, -1, {{0, 1024, Fr}}, 0),
             A(961, -1, {{0, 1024, Fr}}, 0),
             A(960, 16, {{0, 960, U}, {976, 48, Fr}}, 976),
             A(1, -1, {{0, 960, U}, {976, 48, Fr}}, 976),
             A(0, 992, {{0, 960, U}, {976, 0, U}, {992, 32, Fr}}, 992),
             A(0, 1008, {{0, 960, U}, {976, 0, U}, {992, 0, U}, {1008, 16, Fr}}, 1008),
             A(0, -1, {{0, 960, U}, {976, 0, U}, {992, 0, U}, {1008, 16, Fr}}, 1008),
             F(3, {{0, 960, Fr}, {976, 0, U}, {992, 0, U}, {1008, 16, Fr}}, 0),
             F(6, {{0, 960, Fr}, {976, 0, U}, {992, 32, Fr}}, 0),
             F(5, {{0, 1024, Fr}}, 0),
         }},
        {"BlockOfDataPlusHeaderIsPassedOver", 1056,  // one free block of 1040 = 1024 + 16
         {
             A(1024, -1, {{0, 1040, Fr}}, 0),
             A(960, 16, {{0, 960, U}, {976, 64, Fr}}, 976),
             A(64, -1, {{0, 960, U}, {976, 64, Fr}}, 976),
             A(48, -1, {{0, 960, U}, {976, 64, Fr}}, 976),
             A(0xFFFFFFFFu, -1, {{0, 960, U}, {976, 64, Fr}}, 976),  // must not wrap to 0
             A(0xFFFFFFC1u, -1, {{0, 960, U}, {976, 64, Fr}}, 976),
             F(1, {{0, 1040, Fr}}, 0),
         }},
    };
    return kSequences;
}

class HeapSequence : public HeapTest, public ::testing::WithParamInterface<Sequence> {};

TEST_P(HeapSequence, BlockListAfterEachStep) {
    const Sequence& seq = GetParam();
    Init(seq.regionBytes);
    // The tables assume that nothing is lost to alignment; a region size that is not a multiple of
    // 8 would shift the expected sizes, so the test stops here.
    ASSERT_EQ(QM_PoolSize, seq.regionBytes);
    // Indexed by step. Free steps and refused allocations leave a null entry, so a later free step
    // must name an allocation that succeeded.
    std::vector<void*> results(seq.steps.size(), nullptr);
    for (size_t i = 0; i < seq.steps.size(); ++i) {
        const Step& s = seq.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        if (s.op == Step::kAlloc) {
            results[i] = QM_InternalMalloc(s.arg);
            if (s.dataOffset < 0) {
                EXPECT_EQ(results[i], nullptr);
            } else {
                ASSERT_NE(results[i], nullptr);
                EXPECT_EQ(OffsetOf(results[i]), static_cast<uint32_t>(s.dataOffset));
                // The fill comes before the snapshot: if the block were shorter than requested, it
                // would overwrite the next header and the list check would show it.
                std::memset(results[i], 0x5C, s.arg);  // the caller owns every byte it asked for
            }
        } else {
            ASSERT_LT(s.arg, i);
            QM_InternalFree(results[s.arg]);
        }
        EXPECT_EQ(Snapshot(), s.list);
        // Snapshot accepts a hint that is merely low enough; here its exact position is compared.
        EXPECT_EQ(OffsetOf(QM_pFirstFree.get()), s.firstFree);
    }
}

// The sequence name becomes part of the test name, so it must be unique and made of letters,
// digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Heap, HeapSequence, ::testing::ValuesIn(Sequences()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- region set-up -------------------------------------------------------------------

TEST_F(HeapTest, MisalignedRegionIsRoundedInward) {
    Init(1029, 3);  // 5 bytes to the next multiple of 8; 1024 usable
    // The region starts at 3 and ends at 3 + 1029 = 1032. The start moves up to 8, which leaves
    // 1032 - 8 = 1024 bytes.
    EXPECT_EQ(PoolStart(), region_ + 8);
    EXPECT_EQ(QM_PoolSize, 1024u);
    EXPECT_EQ(Snapshot(), (std::vector<Block>{{0, 1008, true}}));
    void* p = QM_InternalMalloc(1);
    EXPECT_EQ(p, region_ + 8 + 16);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
}

TEST_F(HeapTest, LengthIsRoundedDownTo8) {
    Init(1023);
    // 1023 rounds down to 1016, and the header takes 16 of these, leaving 1000.
    EXPECT_EQ(QM_PoolSize, 1016u);
    EXPECT_EQ(Snapshot(), (std::vector<Block>{{0, 1000, true}}));
}

TEST_F(HeapTest, RegionTooSmallForAHeaderFailsEveryAllocation) {
    struct Case {
        uint32_t length, misalign;
    };
    // After rounding, each case has less than the 16 bytes of a header: 15 becomes 8; 18 bytes
    // from offset 5 end at 23, leaving 15 from offset 8, which becomes 8; 7 bytes from offset 1
    // end at 8, leaving nothing.
    for (Case c : {Case{0, 0}, Case{15, 0}, Case{18, 5}, Case{7, 1}}) {
        region_ = static_cast<uint8_t*>(zd::test::LowAlloc(64, 64));
        QM_MemInit(region_ + c.misalign, c.length);
        EXPECT_EQ(QM_PoolSize, 0u) << c.length;
        EXPECT_EQ(QM_InternalMalloc(0), nullptr);
        EXPECT_EQ(QM_CheckAvailableMemory(), 0u);
        zd::test::LowFree(region_);
        // Cleared so that TearDown does not free the region a second time.
        region_ = nullptr;
    }
    // A null region counts as no heap, whatever length comes with it.
    QM_MemInit(nullptr, 4096);
    EXPECT_EQ(QM_InternalMalloc(1), nullptr);
}

TEST_F(HeapTest, ReinitialisingForgetsEverything) {
    Init(4096);
    for (int i = 0; i < 10; ++i) ASSERT_NE(QM_InternalMalloc(100), nullptr);
    // The same region is set up again while ten blocks are still in use. The list is built afresh,
    // so the old pointers no longer name blocks.
    QM_MemInit(region_, 4096);
    EXPECT_EQ(Snapshot(), (std::vector<Block>{{0, 4080, true}}));
}

// ---- 1 MB heap -----------------------------------------------------------------------

TEST_F(HeapTest, FirstAllocationOfOneMegabyteHeap) {
    Init(kMB);
    EXPECT_EQ(PoolStart(), region_);
    EXPECT_EQ(QM_CheckAvailableMemory(), kMB - 16);
    void* p = QM_InternalMalloc(1);
    EXPECT_EQ(p, region_ + 16);
    EXPECT_EQ(Snapshot(), (std::vector<Block>{{0, 64, false}, {80, kMB - 16 - 64 - 16, true}}));
}

TEST_F(HeapTest, WholeFreeBlockLessHeaderFailsOneStepLessSucceeds) {
    Init(kMB);
    const uint32_t freeSize = kMB - 16;
    EXPECT_EQ(QM_InternalMalloc(freeSize - 16), nullptr);
    EXPECT_EQ(QM_InternalMalloc(freeSize), nullptr);
    EXPECT_EQ(Snapshot(), (std::vector<Block>{{0, freeSize, true}}));
    void* p = QM_InternalMalloc(freeSize - 16 - 64);
    ASSERT_NE(p, nullptr);
    // The request is rounded up to 64 as in the allocator: freeSize is 1048560, the request
    // 1048480 becomes 1048512, and 1048560 - 1048512 - 16 = 32 bytes stay free. A request of
    // freeSize - 16 would round to 1048576, more than the whole block.
    const uint32_t c = (freeSize - 16 - 64 + 63) / 64 * 64;
    EXPECT_EQ(Snapshot(), (std::vector<Block>{{0, c, false}, {16 + c, freeSize - c - 16, true}}));
}

TEST_F(HeapTest, ThreeBlocksFreedInAnyOrderLeaveOneBlock) {
    // Must start sorted: next_permutation then steps through all six orders and ends the loop
    // after the last one.
    std::vector<int> order = {0, 1, 2};
    do {
        Init(kMB);
        void* blocks[3] = {QM_InternalMalloc(100), QM_InternalMalloc(5000), QM_InternalMalloc(64)};
        for (int i : order) {
            QM_InternalFree(blocks[i]);
            // Called for its shape checks alone, which catch free neighbours left unmerged after
            // any single free.
            Snapshot();
        }
        EXPECT_EQ(Snapshot(), (std::vector<Block>{{0, QM_PoolSize - 16, true}}))
            << order[0] << order[1] << order[2];
        // Each round allocates its own region. Clearing the pointer after the last round keeps
        // TearDown from freeing it again.
        zd::test::LowFree(region_);
        region_ = nullptr;
    } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(HeapTest, FirstFreeHintMovesDownOnFreeAndUpOnTake) {
    Init(kMB);
    void* a = QM_InternalMalloc(64);
    void* b = QM_InternalMalloc(64);
    void* c = QM_InternalMalloc(64);
    // Each 64-byte block takes 80 bytes with its header, so the free tail starts at 240.
    EXPECT_EQ(OffsetOf(QM_pFirstFree.get()), 3 * 80u);
    QM_InternalFree(b);
    EXPECT_EQ(OffsetOf(QM_pFirstFree.get()), 80u);  // down to the freed block
    QM_InternalFree(c);  // merges up to the tail; the hint stays at the lower block
    EXPECT_EQ(OffsetOf(QM_pFirstFree.get()), 80u);
    QM_InternalFree(a);
    EXPECT_EQ(OffsetOf(QM_pFirstFree.get()), 0u);
    // The frees have joined everything into one block at offset 0, so the first fit gives back the
    // address a had.
    void* again = QM_InternalMalloc(64);
    EXPECT_EQ(again, a);
    EXPECT_EQ(OffsetOf(QM_pFirstFree.get()), 80u);  // up past the taken block
    Snapshot();
}

TEST_F(HeapTest, ExhaustionReturnsNoBlockAndKeepsTheList) {
    Init(64 * 1024);
    std::vector<void*> blocks;
    while (void* p = QM_InternalMalloc(1000)) blocks.push_back(p);
    // Each takes 1024 + 16 while the free block is larger than that: 65520, 64480, ... 2080.
    EXPECT_EQ(blocks.size(), 62u);
    const std::vector<Block> before = Snapshot();
    // The 62 blocks take 62 * 1040 = 64480 bytes, leaving 65520 - 64480 = 1040. That equals 1024 +
    // 16 and is not larger, so the next request for 1000 is refused.
    EXPECT_EQ(before.back(), (Block{62 * 1040, 1040, true}));
    for (int i = 0; i < 10; ++i) EXPECT_EQ(QM_InternalMalloc(1000), nullptr);
    EXPECT_EQ(Snapshot(), before);
    // A smaller request still fits the tail.
    EXPECT_NE(QM_InternalMalloc(960), nullptr);
    // The 960-byte block taken above stays in use, so the list does not shrink to one block and
    // only its shape is checked.
    for (void* p : blocks) QM_InternalFree(p);
    Snapshot();
}

TEST_F(HeapTest, FreeOfNullIsIgnored) {
    Init(4096);
    const std::vector<Block> before = Snapshot();
    QM_InternalFree(nullptr);
    EXPECT_EQ(Snapshot(), before);
}

// ---- seeded comparison with a reference model ----------------------------------------

// A straightforward model of the allocator: the block list as a vector.
class Model {
public:
    // Starts like a freshly set-up heap: one free block that covers the pool less its header.
    explicit Model(uint32_t pool) : blocks_{{0, pool - 16, true}} {}

    // Returns the data offset, or -1 when no block fits; the wider type keeps -1 apart from every
    // 32-bit offset.
    int64_t Alloc(uint32_t n) {
        // Rounded in 64 bits: in 32 bits, 0xFFFFFFC1 + 63 would wrap to 0 and a huge request would
        // seem to fit.
        const uint64_t c = (uint64_t{n} + 63) / 64 * 64;
        for (size_t i = FirstFreeIndex(); i < blocks_.size(); ++i) {
            Block& b = blocks_[i];
            // The comparison is strict, so the rest split off below has at least one data byte. A
            // block of 80 cannot serve a request for 64.
            if (!b.free || b.size <= c + 16) continue;
            Block rest{static_cast<uint32_t>(b.offset + 16 + c), static_cast<uint32_t>(b.size - c - 16), true};
            b.size = static_cast<uint32_t>(c);
            b.free = false;
            // Only taking the hint block moves the hint. When a higher block is taken, the hint
            // stays where it is, since the lower hole is still free.
            if (b.offset == firstFree_) firstFree_ = rest.offset;
            // The insertion may move the vector's storage and so end the life of the reference b;
            // the return below goes through the index instead.
            blocks_.insert(blocks_.begin() + static_cast<long>(i) + 1, rest);
            return blocks_[i].offset + 16;
        }
        return -1;
    }

    // dataOffset must belong to a block still in use: the search for it has no end test.
    void Free(uint32_t dataOffset) {
        size_t i = 0;
        while (blocks_[i].offset + 16 != dataOffset) ++i;
        blocks_[i].free = true;
        // The lower neighbour is joined first and i steps back to it, so that the upper neighbour
        // is then added to the joined block. One neighbour on each side is enough, because two
        // free blocks are never adjacent.
        if (i > 0 && blocks_[i - 1].free) {
            blocks_[i - 1].size += blocks_[i].size + 16;
            blocks_.erase(blocks_.begin() + static_cast<long>(i));
            --i;
        }
        if (i + 1 < blocks_.size() && blocks_[i + 1].free) {
            blocks_[i].size += blocks_[i + 1].size + 16;
            blocks_.erase(blocks_.begin() + static_cast<long>(i) + 1);
        }
        // If the old hint block was swallowed by a lower one, the minimum replaces its offset too,
        // so the hint keeps naming a block on the list.
        firstFree_ = std::min(firstFree_, blocks_[i].offset);
    }

    const std::vector<Block>& blocks() const { return blocks_; }
    uint32_t firstFree() const { return firstFree_; }

private:
    // Ends because firstFree_ is kept equal to the offset of some block by both Alloc and Free.
    size_t FirstFreeIndex() const {
        size_t i = 0;
        while (blocks_[i].offset != firstFree_) ++i;
        return i;
    }
    std::vector<Block> blocks_;
    uint32_t firstFree_ = 0;
};

class HeapAgainstModel : public HeapTest, public ::testing::WithParamInterface<uint32_t> {};

// Runs the same random calls on the heap and the model and compares result, list and hint after
// each step. Each live block carries its own fill byte, so a write into a neighbour's data is
// noticed when that block is freed.
TEST_P(HeapAgainstModel, RandomSequencesMatchAndKeepData) {
    const uint32_t seed = GetParam();
    constexpr uint32_t kPool = 256 * 1024;
    Init(kPool);
    Model model(kPool);
    std::mt19937 rng(seed);
    struct Live {
        uint8_t* p;
        uint32_t n;
        uint8_t fill;
    };
    std::vector<Live> live;
    for (int step = 0; step < 4000; ++step) {
        SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
        // Slightly more allocations than frees, so the number of live blocks tends to grow; with
        // nothing live there is nothing to free.
        const bool alloc = live.empty() || rng() % 100 < 55;
        if (alloc) {
            // About a quarter of the requests go up to 16383 bytes, the others up to 299. Zero is
            // possible in both.
            const uint32_t n = rng() % 4 == 0 ? rng() % 16384 : rng() % 300;
            auto* p = static_cast<uint8_t*>(QM_InternalMalloc(n));
            const int64_t expected = model.Alloc(n);
            // Fatal, because once the two disagree on an address, later steps would compare
            // unrelated states.
            ASSERT_EQ(p == nullptr ? -1 : int64_t{OffsetOf(p)}, expected);
            if (p) {
                const uint8_t fill = static_cast<uint8_t>(rng());
                std::memset(p, fill, n);
                live.push_back({p, n, fill});
            }
        } else {
            const size_t k = rng() % live.size();
            // Copied, since the erase below would leave a reference to another element or past the
            // end.
            const Live l = live[k];
            live.erase(live.begin() + static_cast<long>(k));
            const bool intact =
                std::all_of(l.p, l.p + l.n, [&](uint8_t v) { return v == l.fill; });
            ASSERT_TRUE(intact) << "block at " << OffsetOf(l.p) << " was overwritten";
            QM_InternalFree(l.p);
            model.Free(OffsetOf(l.p));
        }
        ASSERT_EQ(Snapshot(), model.blocks());
        ASSERT_EQ(OffsetOf(QM_pFirstFree.get()), model.firstFree());
    }
    for (const Live& l : live) QM_InternalFree(l.p);
    EXPECT_EQ(Snapshot(), (std::vector<Block>{{0, kPool - 16, true}}));
}

// Fixed seeds make mt19937 repeat the same numbers, so a failure can be reproduced from the seed
// and step in its trace.
INSTANTIATE_TEST_SUITE_P(Seeds, HeapAgainstModel, ::testing::Values(1u, 2u, 3u, 20u, 4242u));

// ---- debug allocator -----------------------------------------------------------------

struct Reported {
    uint32_t index;
    std::string file;
    uint32_t line, size;
    bool operator==(const Reported&) const = default;
};
// The report callback is a plain function without a context argument, so its results are gathered
// in a global.
std::vector<Reported> g_reported;
void Collect(uint32_t index, const char* file, uint32_t line, uint32_t size) {
    g_reported.push_back({index, file, line, size});
}
// Takes a fresh reading of the records. Reporting does not remove them: the tests call this
// repeatedly and free the blocks afterwards.
std::vector<Reported> Report() {
    g_reported.clear();
    QM_MemClose(Collect);
    return g_reported;
}

TEST_F(HeapTest, DebugAllocationIsGuardedFilledAndRecorded) {
    Init(kMB);
    auto* p = static_cast<uint8_t*>(QM_DebugMalloc("array.cpp", 120, 100));
    ASSERT_NE(p, nullptr);
    // The record takes the 32 bytes before the data, and a 4-byte guard follows the data; together
    // they are the 36 bytes added to each request.
    const auto* rec = reinterpret_cast<const QM_DebugMemRecord*>(p - 32);
    EXPECT_STREQ(rec->pFile.get(), "array.cpp");
    EXPECT_EQ(rec->Line, 120u);
    EXPECT_EQ(rec->Size, 100u);
    EXPECT_EQ(rec->pSelf.get(), rec);
    EXPECT_EQ(rec->pEndGuard.get(), p + 100);
    EXPECT_EQ(rec->Index, 0u);
    EXPECT_EQ(rec->Guard, QM_DEBUG_MEM_GUARD);
    uint32_t endGuard;
    // Copied bytewise, as the end guard follows the data directly and has no fixed alignment for
    // other sizes.
    std::memcpy(&endGuard, p + 100, 4);
    EXPECT_EQ(endGuard, QM_DEBUG_MEM_GUARD);
    EXPECT_TRUE(std::all_of(p, p + 100, [](uint8_t v) { return v == QM_DEBUG_MEM_ALLOC_FILL; }));
    // n + 36 bytes from the heap: 136 rounds to 192.
    EXPECT_EQ(Snapshot().front(), (Block{0, 192, false}));
    EXPECT_EQ(QM_DebugMemCount(), 1u);

    QM_DebugFree(p);
    // The region still belongs to the test, so the freed bytes may be read. The fill also shows
    // that returning the block to the heap left them alone.
    EXPECT_TRUE(std::all_of(p, p + 100, [](uint8_t v) { return v == QM_DEBUG_MEM_FREE_FILL; }));
    EXPECT_EQ(QM_DebugMemCount(), 0u);
    EXPECT_EQ(Snapshot(), (std::vector<Block>{{0, kMB - 16, true}}));
}

TEST_F(HeapTest, DebugFreeMovesTheLastEntryIntoTheSlot) {
    Init(kMB);
    void* a = QM_DebugMalloc("a.cpp", 1, 10);
    void* b = QM_DebugMalloc("b.cpp", 2, 20);
    void* c = QM_DebugMalloc("c.cpp", 3, 30);
    void* d = QM_DebugMalloc("d.cpp", 4, 40);
    EXPECT_EQ(Report(), (std::vector<Reported>{
                            {0, "a.cpp", 1, 10}, {1, "b.cpp", 2, 20}, {2, "c.cpp", 3, 30}, {3, "d.cpp", 4, 40}}));
    QM_DebugFree(b);
    // d moves from index 3 to the freed index 1 and is reported with its new index, so the report
    // is not in order of allocation.
    EXPECT_EQ(Report(),
              (std::vector<Reported>{{0, "a.cpp", 1, 10}, {1, "d.cpp", 4, 40}, {2, "c.cpp", 3, 30}}));
    QM_DebugFree(c);  // the last entry itself
    EXPECT_EQ(Report(), (std::vector<Reported>{{0, "a.cpp", 1, 10}, {1, "d.cpp", 4, 40}}));
    QM_DebugFree(a);
    QM_DebugFree(d);
    EXPECT_TRUE(Report().empty());
    EXPECT_EQ(Snapshot(), (std::vector<Block>{{0, kMB - 16, true}}));
}

// The keep block stays recorded throughout, so a second free that removed a wrong entry would show
// in the report.
TEST_F(HeapTest, DebugFreeTwiceChangesNothing) {
    Init(kMB);
    void* keep = QM_DebugMalloc("keep.cpp", 7, 8);
    void* p = QM_DebugMalloc("twice.cpp", 9, 64);
    QM_DebugFree(p);
    const std::vector<Block> before = Snapshot();
    QM_DebugFree(p);
    EXPECT_EQ(Snapshot(), before);
    EXPECT_EQ(Report(), (std::vector<Reported>{{0, "keep.cpp", 7, 8}}));
    QM_DebugFree(keep);
}

TEST_F(HeapTest, DebugTableHolds2000Allocations) {
    Init(kMB);
    std::vector<void*> blocks;
    // Each one-byte request needs 37 bytes, rounded to 64 plus a header: 80 bytes. The full table
    // uses far less than 1 MB, so the refusal below comes from the table and not from the heap.
    for (uint32_t i = 0; i < QM_DEBUG_MEM_TABLE_SIZE; ++i) {
        void* p = QM_DebugMalloc("many.cpp", i, 1);
        ASSERT_NE(p, nullptr) << i;
        blocks.push_back(p);
    }
    const uint32_t available = QM_CheckAvailableMemory();
    EXPECT_EQ(QM_DebugMalloc("many.cpp", 9999, 1), nullptr);
    EXPECT_EQ(QM_CheckAvailableMemory(), available);  // nothing taken for the refused one
    EXPECT_EQ(Report().size(), QM_DEBUG_MEM_TABLE_SIZE);
    for (void* p : blocks) QM_DebugFree(p);
    EXPECT_EQ(QM_DebugMemCount(), 0u);
    EXPECT_EQ(Snapshot(), (std::vector<Block>{{0, kMB - 16, true}}));
}

TEST_F(HeapTest, DebugAllocationFailsCleanlyWhenTheHeapIsFull) {
    Init(4096);
    EXPECT_EQ(QM_DebugMalloc("big.cpp", 1, 4096), nullptr);
    // Adding 36 to 0xFFFFFFF0 in 32 bits would wrap to 20, a size the heap could serve.
    EXPECT_EQ(QM_DebugMalloc("big.cpp", 1, 0xFFFFFFF0u), nullptr);
    EXPECT_EQ(QM_DebugMemCount(), 0u);
    EXPECT_EQ(Snapshot(), (std::vector<Block>{{0, 4080, true}}));
}

// Records kept across a new set-up would point at blocks the heap no longer knows.
TEST_F(HeapTest, HeapInitClearsTheDebugTable) {
    Init(kMB);
    ASSERT_NE(QM_DebugMalloc("old.cpp", 1, 1), nullptr);
    QM_MemInit(region_, kMB);
    EXPECT_EQ(QM_DebugMemCount(), 0u);
    EXPECT_TRUE(Report().empty());
}

std::string g_printed;
// Takes the core's printed output into g_printed. Text beyond 511 characters of one call is cut,
// while the returned count is that of the full text.
int CapturePrintf(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    g_printed += line;
    return n;
}

TEST_F(HeapTest, LeakReportIsPrintedThroughThePlatform) {
    Init(kMB);
    auto* init = zd::test::LowNew<QM_Init>();
    init->pPrintf = CapturePrintf;
    // The global is put back before init is freed at the end, so that it does not keep pointing at
    // released memory.
    QM_Init* saved = QM_pInitStruct;
    QM_pInitStruct = init;

    g_printed.clear();
    QM_MemClose(QM_LeakCallback);
    EXPECT_EQ(g_printed, "");  // nothing recorded, nothing printed

    void* a = QM_DebugMalloc("qm_config.cpp", 812, 300);
    void* b = QM_DebugMalloc("qm_log.cpp", 45, 17);
    QM_MemClose(QM_LeakCallback);
    // The heading appears once, ahead of the first record, and sizes are shown in decimal and
    // hexadecimal: 300 is 0x12c.
    EXPECT_EQ(g_printed,
              "********* MEMORY LEAKS DETECTED **********\n"
              "000: File qm_config.cpp, Line 812, Allocated 300 (0x12c) Space\n"
              "001: File qm_log.cpp, Line 45, Allocated 17 (0x11) Space\n");

    QM_DebugFree(a);
    QM_DebugFree(b);
    QM_pInitStruct = saved;
    zd::test::LowFree(init);
}

}  // namespace
