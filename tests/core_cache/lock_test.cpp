// Line locks: who shares a line and who waits, release order, promotion of waiters, the
// bypass-blocked mark and the statistics a lock request records.
#include "cache_fixture.h"

namespace zd::test::cache {
namespace {

constexpr uint32_t kBypass = QM_CACHE_STRATEGY_BYPASS;
// Cases also pass this for reads, so the direction of a request comes from its flags and not from
// its strategy.
constexpr uint32_t kBuffered = QM_CACHE_STRATEGY_BUFFERED | QM_LD_CACHE_WRITE;
constexpr uint32_t kW = QM_IOC_WRITE;
constexpr uint32_t kR = QM_IOC_READ;

// One lock request and its expected outcome. Nothing is released between steps, so each request is
// judged against every earlier one of its case, holders and waiters alike.
struct Step {
    uint16_t handle;
    uint32_t start, count, flags, strategy;
    bool granted;
};
struct LockCase {
    const char* name;
    bool critical;
    std::vector<Step> steps;
};

class Locks : public CacheTest {
protected:
    void SetUp() override {
        CacheTest::SetUp();
        SetUpCache(40);
        array_ = CachedArray(3, QM_RAID10N, 1, 1, 1u << 20);
    }
    // Kept so that a case can change the array's state after the set-up.
    QM_CoreLogicalDevice* array_ = nullptr;
};

class LockTable : public Locks, public testing::WithParamInterface<LockCase> {};

TEST_P(LockTable, SharesOnlyBetweenRequestsAroundTheCache) {
    const LockCase& c = GetParam();
    // The state is set before the first request. The critical case repeats the first two steps of
    // the first case, so only the state explains why its second request waits.
    if (c.critical) array_->State = QM_LOGICAL_STATE_CRITICAL;
    for (size_t i = 0; i < c.steps.size(); i++) {
        const Step& s = c.steps[i];
        QM_CoreIoc* b = Locker(s.handle, s.start, s.count, s.flags, s.strategy);
        Lock(b);
        // One completion means that the lock was granted, none that the request is queued.
        EXPECT_EQ(CompletionsOf(b), s.granted ? 1u : 0u) << c.name << ", step " << i;
        EXPECT_NE(b->pCacheTag, nullptr) << "a waiter knows its tag too";
    }
}

// GoogleTest allows only letters, digits and underscores in these names and wants them unique, so
// a new case must not use spaces or dashes.
std::string CaseName(const testing::TestParamInfo<LockCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(
    Cases, LockTable,
    testing::Values(
        LockCase{"BypassWritesApartShareOverlappingWaits",
                 false,
                 {{3, 0, 8, kW, kBypass, true}, {3, 64, 8, kW, kBypass, true}, {3, 4, 8, kW, kBypass, false}}},
        LockCase{"BufferedWriteWaitsForBypassHolders",
                 false,
                 {{3, 0, 8, kW, kBypass, true}, {3, 64, 8, kW, kBypass, true}, {3, 100, 2, kW, kBuffered, false}}},
        LockCase{"WaitersDoNotBlockSharing",
                 false,
                 {{3, 0, 8, kW, kBypass, true}, {3, 16, 8, kR, kBuffered, false}, {3, 64, 8, kW, kBypass, true}}},
        LockCase{"ReadAndWriteDoNotShare", false, {{3, 0, 8, kW, kBypass, true}, {3, 64, 8, kR, kBypass, false}}},
        LockCase{"OtherLinesAreOtherLocks", false, {{3, 0, 128, kW, kBuffered, true}, {3, 128, 128, kW, kBuffered, true}}},
        LockCase{"ParityLinesNeverShare",
                 false,
                 {{0x8003, 0, 8, kW, kBypass, true}, {0x8003, 64, 8, kW, kBypass, false}, {3, 64, 8, kW, kBypass, true}}},
        LockCase{"ReadAheadLinesNeverShare",
                 false,
                 {{3, 0, 128, kR | QM_IOC_STREAM_READ, kBypass, true}, {3, 0, 8, kR, kBypass, false}}},
        LockCase{"CriticalArraysNeverShare", true, {{3, 0, 8, kW, kBypass, true}, {3, 64, 8, kW, kBypass, false}}}),
    CaseName);

// A line once read ahead keeps its mark: later plain reads neither share it nor count ghost
// read hits.
TEST_F(Locks, ReadAheadMarkStaysWithTheLine) {
    QM_CoreIoc* ahead = Locker(3, 0, 128, kR | QM_IOC_STREAM_READ, kBuffered);
    Lock(ahead);
    QM_CacheTag* tag = ahead->pCacheTag;
    EXPECT_EQ(tag->ReadAheadMark, 1u);
    EXPECT_EQ(QM_ReadCacheStatOffset, 0u) << "a stream read records nothing";
    // With no waiter left the tag is handed back on no list, so the caller has to file it.
    QM_CacheTag* last = QM_ReleaseCacheLockLast(ahead);
    ASSERT_EQ(last, tag);
    QM_InsertGhostLruHead(tag);

    QM_CoreIoc* read = Locker(3, 8, 8, kR, kBuffered);
    Lock(read);
    EXPECT_EQ(read->pCacheTag, tag) << "found in the hash";
    EXPECT_EQ(tag->pLru, nullptr) << "a locked tag is on no list";
    EXPECT_EQ(QM_ReadCacheStatOffset, 0u) << "no hit counted on a read-ahead line";
    // This total counts the ghost hit in spite of the mark; only the recorded hit statistic above
    // is held back.
    EXPECT_EQ(QM_Stats.ReadGhostCacheHit, 1u);
}

// Releasing the head of three sharing holders leaves the second as head; when the last holder
// leaves only the first waiter is promoted, marked bypass-blocked when the line holds data.
TEST_F(Locks, ReleaseOrderAndPromotion) {
    // Only sector 0 is valid, which is enough for the line to count as holding data.
    QM_CacheTag* tag = Tag(3, 0, {1, 0, 0, 0});  // holds valid data
    QM_InsertCleanLruHead(tag);
    // The ranges 0..7, 16..23 and 32..39 do not overlap, as sharing requires.
    QM_CoreIoc* h1 = Locker(3, 0, 8, kW, kBypass);
    QM_CoreIoc* h2 = Locker(3, 16, 8, kW, kBypass);
    QM_CoreIoc* h3 = Locker(3, 32, 8, kW, kBypass);
    Lock(h1);
    EXPECT_NE(h1->Flags & QM_IOC_BYPASS_BLOCKED, 0u) << "bypass on a line holding data";
    // The others' class differs now (bypass-blocked), so use the same flags to share.
    h2->Flags = h3->Flags = h1->Flags;
    Lock(h2);
    Lock(h3);
    QM_CoreIoc* w1 = Locker(3, 0, 8, kW, kBuffered);
    // Its range 64..71 touches no other request, yet it waits: a buffered write does not share the
    // line.
    QM_CoreIoc* w2 = Locker(3, 64, 8, kW, kBuffered);
    Lock(w1);
    Lock(w2);
    ASSERT_EQ(CompletionsOf(h3), 1u);
    EXPECT_EQ(tag->pActiveHead, h1);
    EXPECT_EQ(tag->pActiveTail, h3);
    EXPECT_EQ(tag->pWaitHead, w1);
    EXPECT_EQ(tag->pWaitTail, w2);

    CacheDriver::Enter([&] { QM_FreeCacheLock(h1); });
    EXPECT_EQ(tag->pActiveHead, h2);
    EXPECT_EQ(CompletionsOf(w1), 0u);
    // The tail leaves before the middle holder, so the list is unlinked at both ends before it
    // empties.
    CacheDriver::Enter([&] { QM_FreeCacheLock(h3); });
    EXPECT_EQ(tag->pActiveTail, h2);
    EXPECT_EQ(QM_ReleaseCacheLockLast(h2), nullptr) << "a waiter is left: the lock passes on";
    EXPECT_EQ(tag->pActiveHead, w1);
    EXPECT_EQ(tag->pWaitHead, w2);
    // The promoted waiter is already the head, but its completion comes through the callback
    // queue, so the queue is drained before completions are counted.
    QM_DrainCallbackQueue();
    EXPECT_EQ(CompletionsOf(w1), 1u);
    EXPECT_EQ(CompletionsOf(w2), 0u) << "one waiter per emptying";
    EXPECT_EQ(w1->Flags & QM_IOC_BYPASS_BLOCKED, 0u) << "only bypass requests are marked";

    EXPECT_EQ(QM_ReleaseCacheLockLast(w1), nullptr);
    QM_DrainCallbackQueue();
    EXPECT_EQ(CompletionsOf(w2), 1u);
    EXPECT_EQ(QM_ReleaseCacheLockLast(w2), tag) << "the last holder files the tag";
    EXPECT_EQ(tag->pActiveHead, nullptr);
    // Release clears the block's tag pointer; afterwards the tag is reached through the returned
    // value.
    EXPECT_EQ(w2->pCacheTag, nullptr);
}

// A new line records a write miss, or the parent's sequential bit when its bucket was empty; a
// line found records a hit.
TEST_F(Locks, StatisticsOfLockRequests) {
    // The parent is never locked itself; it only lends its sequential flag to the requests that
    // point to it.
    QM_CoreIoc* parent = Locker(3, 0, 8, kW | QM_IOC_SEQUENTIAL, 0);
    QM_CoreIoc* first = Locker(3, 0, 8, kW, kBuffered);
    first->pParentIoc = parent;
    Lock(first);
    EXPECT_EQ(QM_WriteCacheStatArray[0], 1u) << "empty bucket: the parent's sequential bit";
    QM_CoreIoc* second = Locker(3, 1024 * 128, 8, kW, kBuffered);  // same bucket, another line
    second->pParentIoc = parent;
    Lock(second);
    EXPECT_EQ(QM_WriteCacheStatArray[1], 0u) << "a miss";
    QM_CoreIoc* again = Locker(3, 8, 8, kW, kBuffered);
    Lock(again);
    EXPECT_EQ(QM_WriteCacheStatArray[2], 1u) << "a hit";
    // Three write requests were locked and only the last found its line; the parent adds nothing.
    EXPECT_EQ(QM_Stats.WriteCacheAccess, 3u);
    EXPECT_EQ(QM_Stats.WriteGhostCacheHit, 1u);
    QM_CoreIoc* read = Locker(3, 4096, 8, kR, kBuffered);
    Lock(read);
    EXPECT_EQ(QM_ReadCacheStatArray[0], 0u);
    // Reads have their own array and offset. The 0 alone would not show that a miss was recorded;
    // the moved offset does.
    EXPECT_EQ(QM_ReadCacheStatOffset, 1u);
}

}  // namespace
}  // namespace zd::test::cache
