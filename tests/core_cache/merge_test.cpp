// The dirty-tag merge (runs, chained lists, the queue of merges, errors) and the track queue.
#include "cache_fixture.h"

namespace zd::test::cache {
namespace {

// A move service that holds every move until the test completes it.
inline std::vector<QM_Ioc*> g_heldMoves;
uint32_t HoldMove(QM_Ioc* block) {
    g_heldMoves.push_back(block);
    return 1;
}
uint32_t FailingMove(QM_Ioc* block) {
    block->ReturnStatus = QM_STS_MEMORY_ERROR;
    block->pCallback(block);
    return 1;
}

class Merge : public CacheTest {
protected:
    void SetUp() override {
        CacheTest::SetUp();
        SetUpCache(40);
        g_heldMoves.clear();
    }
    // A block over the line at 0 whose dirty masks are `dirty`, merging [start, start + count)
    // into fresh buffers; the line's buffers hold bytes 0x11, the fresh ones 0x22.
    QM_CoreIoc* Merger(std::array<uint32_t, 4> dirty, uint32_t start, uint32_t count) {
        QM_CacheTag* t = Tag(3, 0, {}, dirty);
        for (uint32_t a : t->MiniTag.pBuffer)
            if (a != 0) std::memset(QM_U32ToPtr<void>(a), 0x11, QM_DATA_BUFFER_SIZE);
        QM_CoreIoc* r = Locker(3, start, count, QM_IOC_READ, QM_CACHE_STRATEGY_BUFFERED);
        r->pCacheTag = t;
        r->SectorStart = start;
        const uint32_t first = start / 32, last = (start + count - 1) / 32;
        for (uint32_t b = first; b <= last; b++) {
            const uint32_t a = QM_ppFreeDataBufferStack[--QM_FreeDataBufferCount];
            std::memset(QM_U32ToPtr<void>(a), 0x22, QM_DATA_BUFFER_SIZE);
            r->AddrList.pAddr[b - first] = {a, QM_DATA_BUFFER_SIZE};
        }
        r->AddrElement = 0;
        return r;
    }
    static void Run(QM_CoreIoc* r) {
        CacheDriver::Enter([&] { QM_MergeDirtyTag(r); });
    }
    // Every sector of the request's buffers holds the line's data where the line is dirty and
    // the fresh data elsewhere.
    static void ExpectMerged(const QM_CoreIoc* r) {
        const QM_CacheTag* t = r->pCacheTag;
        const uint32_t first = static_cast<uint32_t>(r->SectorStart) / 32;
        const uint32_t last = (static_cast<uint32_t>(r->SectorStart) + r->SectorCount - 1) / 32;
        for (uint32_t b = first; b <= last; b++) {
            const auto* p = QM_U32ToPtr<const uint8_t>(static_cast<uint32_t>(r->AddrList.pAddr[b - first].PhysicalAddr));
            for (uint32_t s = 0; s < 32; s++) {
                const uint8_t want = (t->MiniTag.DirtyMask[b] >> s) & 1 ? 0x11 : 0x22;
                EXPECT_EQ(p[s * 512], want) << "buffer " << b << " sector " << s;
                EXPECT_EQ(p[s * 512 + 511], want);
            }
        }
    }
};

struct RunCase {
    const char* name;
    std::array<uint32_t, 4> dirty;
    uint32_t start, count;
    std::vector<uint32_t> listCounts;  // moves in each list of the chain
    uint32_t firstMoveBytes;
};

class MergeRuns : public Merge, public testing::WithParamInterface<RunCase> {};

TEST_P(MergeRuns, OneMovePerRunOfDirtySectors) {
    const RunCase c = GetParam();
    QM_CoreIoc* r = Merger(c.dirty, c.start, c.count);
    const uint32_t total = QM_Stats.MergeTotal;
    Run(r);
    EXPECT_EQ(CompletionsOf(r), 1u);
    EXPECT_EQ(QM_Stats.MergeTotal, total + 1);
    EXPECT_EQ(QM_MergeListActive, 0u);
    for (size_t i = 0; i < c.listCounts.size(); i++) {
        EXPECT_EQ(QM_MergeListSrc[i].MemAddrCount, c.listCounts[i]) << "list " << i;
        EXPECT_EQ(QM_MergeListDst[i].MemAddrCount, c.listCounts[i]) << "list " << i;
        const bool last = i + 1 == c.listCounts.size();
        EXPECT_EQ(QM_MergeListSrc[i].pMoreAddr.get(), last ? nullptr : &QM_MergeListSrc[i + 1]);
        EXPECT_EQ(QM_MergeListDst[i].pMoreAddr.get(), last ? nullptr : &QM_MergeListDst[i + 1]);
    }
    EXPECT_EQ(QM_MergeListSrc[0].pAddr[0].Size, c.firstMoveBytes);
    ExpectMerged(r);
    EXPECT_EQ(r->MemoryErrorSeen, 0u);
}

std::string RunName(const testing::TestParamInfo<RunCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(
    Cases, MergeRuns,
    testing::Values(RunCase{"TwoRunsInBufferZero", {0x0000F00Fu, 0, 0, 0}, 0, 32, {2}, 2048},
                    RunCase{"FullyDirtyLine", {~0u, ~0u, ~0u, ~0u}, 0, 128, {4}, 16384},
                    RunCase{"OnlyTheRangesBuffers", {~0u, 0x3u, ~0u, ~0u}, 40, 10, {1}, 1024},
                    RunCase{"SixteenRunsInOneBuffer", {0, 0, 0, 0xAAAAAAAAu}, 96, 32, {16}, 512},
                    RunCase{"SixtyFourRunsChainFourLists",
                            {0x55555555u, 0x55555555u, 0x55555555u, 0x55555555u},
                            0,
                            128,
                            {17, 17, 17, 13},
                            512}),
    RunName);

// A merge started while another copies waits; the first's block is scheduled before the second
// starts its copy.
TEST_F(Merge, MergesRunOneAtATime) {
    init_->pMidMemMoveList = HoldMove;
    QM_CoreIoc* first = Merger({1, 0, 0, 0}, 0, 32);
    QM_CoreIoc* second = Locker(3, 0, 32, QM_IOC_READ, 0);
    second->pCacheTag = first->pCacheTag;
    second->AddrList.pAddr[0] = {QM_ppFreeDataBufferStack[--QM_FreeDataBufferCount], QM_DATA_BUFFER_SIZE};
    Run(first);
    Run(second);
    ASSERT_EQ(g_heldMoves.size(), 1u);
    EXPECT_EQ(QM_Stats.MergeBlocked, 1u);
    EXPECT_EQ(pMergeQueueHead, second);
    CacheDriver::Enter([&] { g_heldMoves[0]->pCallback(g_heldMoves[0]); });
    EXPECT_EQ(CompletionsOf(first), 1u);
    ASSERT_EQ(g_heldMoves.size(), 2u) << "the second merge's copy went out";
    EXPECT_EQ(g_heldMoves[1], second);
    EXPECT_EQ(QM_Stats.MergeBlocked, 0u);
    EXPECT_EQ(CompletionsOf(second), 0u);
    CacheDriver::Enter([&] { g_heldMoves[1]->pCallback(g_heldMoves[1]); });
    EXPECT_EQ(CompletionsOf(second), 1u);
    EXPECT_EQ(QM_Stats.MergeTotal, 2u);
}

// Nothing dirty in the range: the block is scheduled once, no copy, and it is not marked as a
// memory error.  A block already marked makes no copy either and keeps its mark; a failing
// copy marks it.
TEST_F(Merge, NothingToCopyAndMemoryErrors) {
    init_->pMidMemMoveList = HoldMove;
    QM_CoreIoc* clean = Merger({0, ~0u, 0, 0}, 0, 32);
    Run(clean);
    EXPECT_EQ(CompletionsOf(clean), 1u);
    EXPECT_EQ(clean->MemoryErrorSeen, 0u);
    EXPECT_TRUE(g_heldMoves.empty());

    QM_CoreIoc* marked = Merger({~0u, 0, 0, 0}, 0, 32);
    marked->MemoryErrorSeen = 1;
    Run(marked);
    EXPECT_EQ(CompletionsOf(marked), 1u);
    EXPECT_EQ(marked->MemoryErrorSeen, 1u);
    EXPECT_TRUE(g_heldMoves.empty());

    init_->pMidMemMoveList = FailingMove;
    QM_CoreIoc* failing = Merger({~0u, 0, 0, 0}, 0, 32);
    Run(failing);
    EXPECT_EQ(CompletionsOf(failing), 1u);
    EXPECT_EQ(failing->MemoryErrorSeen, 1u);
    EXPECT_EQ(QM_MergeListActive, 0u);
}

// Host requests in flight on a range: [100, 199] overlaps (150, 10), (50, 60) and (0, 1000),
// not (200, 5); other arrays and other kinds do not count; parity handles count as the array.
TEST_F(Merge, TrackQueue) {
    QM_Ioc* host = Request(3, QM_IOC_WRITE, 100, 100);
    QM_Ioc* child = Request(3, QM_IOC_WRITE, 100, 100);
    QM_Ioc* other = Request(4, QM_IOC_WRITE, 100, 100);
    QM_TrackInsert(host, QM_TRACK_EXTERNAL);
    QM_TrackInsert(child, QM_TRACK_CHILD);
    QM_TrackInsert(other, QM_TRACK_EXTERNAL);
    EXPECT_EQ(QM_TrackQueueEntries, 3u);
    EXPECT_EQ(QM_TrackQueueHead, other);
    struct Query {
        uint64_t start, count;
        uint32_t active;
    };
    for (const Query q : {Query{150, 10, 1}, Query{50, 60, 1}, Query{0, 1000, 1}, Query{200, 5, 0}, Query{99, 1, 0},
                          Query{199, 1, 1}, Query{0, 0, 0}})
        EXPECT_EQ(QM_GetExternalTrackQueueActive(QM_Handle{3, 0, 0}, q.start, q.count), q.active)
            << q.start << "+" << q.count;
    EXPECT_EQ(QM_GetExternalTrackQueueActive(QM_Handle{0x8003, 0, 0}, 150, 10), 1u);

    QM_TrackRemove(child);
    EXPECT_EQ(child->TrackType, QM_TRACK_UNKNOWN);
    EXPECT_EQ(other->pTrackDownLink.get(), host);
    EXPECT_EQ(host->pTrackUpLink.get(), other);
    QM_TrackRemove(child);  // not tracked any more: nothing changes
    EXPECT_EQ(QM_TrackQueueEntries, 2u);
    QM_TrackRemove(other);
    EXPECT_EQ(QM_TrackQueueHead, host);
    EXPECT_EQ(host->pTrackUpLink.get(), nullptr);
    QM_TrackRemove(host);
    EXPECT_EQ(QM_TrackQueueHead, nullptr);
    EXPECT_EQ(QM_TrackQueueEntries, 0u);
    EXPECT_EQ(QM_GetExternalTrackQueueActive(QM_Handle{3, 0, 0}, 0, 1000), 0u);
}

}  // namespace
}  // namespace zd::test::cache
