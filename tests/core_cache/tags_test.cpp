// Cache tags: allocation order, the ghost list's trimming, the sorted dirty list, the ghost hit
// windows and the reclaim of buffers from the clean list.
#include "cache_fixture.h"

namespace zd::test::cache {
namespace {

constexpr std::array<uint32_t, 4> kAll = {~0u, ~0u, ~0u, ~0u};
constexpr std::array<uint32_t, 4> kFirst = {~0u, 0, 0, 0};

class Tags : public CacheTest {
protected:
    void SetUp() override {
        CacheTest::SetUp();
        SetUpCache(40);
    }
    static bool OnFreeStack(const QM_CacheTag* t) {
        for (uint32_t i = 0; i < QM_FreeCacheTagCount; i++)
            if (QM_ppFreeCacheTagStack[i] == t) return true;
        return false;
    }
    static bool Hashed(const QM_CacheTag* t) {
        for (const QM_CacheTag* h = QM_CacheHashTable[QM_CacheBucket(t->MiniTag.Sector)]; h != nullptr; h = h->pHashNext)
            if (h == t) return true;
        return false;
    }
};

// Free stack first, then ghosts, then clean lines (losing their buffers); dirty lines never.
// With none left the requester waits, and the next tag freed restarts its lock request.
TEST_F(Tags, AllocationOrder) {
    // Every tag hashed and on no list, but for what the test files.
    std::vector<QM_CacheTag*> all;
    while (QM_FreeCacheTagCount > 0) all.push_back(Tag(3, 128 * all.size()));
    QM_CacheTag *g1 = all[0], *g2 = all[1], *c1 = all[2], *c2 = all[3], *d = all[4];
    QM_InsertGhostLruHead(g1);
    QM_InsertGhostLruHead(g2);
    for (QM_CacheTag* c : {c1, c2}) {
        c->ValidMask[0] = ~0u;
        c->MiniTag.pBuffer[0] = QM_ppFreeDataBufferStack[--QM_FreeDataBufferCount];
        QM_InsertCleanLruHead(c);
    }
    d->MiniTag.DirtyMask[0] = d->ValidMask[0] = 1;
    d->MiniTag.pBuffer[0] = QM_ppFreeDataBufferStack[--QM_FreeDataBufferCount];
    QM_InsertDirtyLruHead(d);
    EXPECT_EQ(QM_CleanLru.Buffers, 2u);

    g1->ReadAheadMark = 1;
    EXPECT_EQ(QM_GetCacheTag(nullptr), g1) << "the ghost tail";
    EXPECT_FALSE(Hashed(g1));
    EXPECT_EQ(g1->ReadAheadMark, 0u);
    EXPECT_EQ(QM_GetCacheTag(nullptr), g2);
    const uint32_t freeBuffers = QM_FreeDataBufferCount;
    EXPECT_EQ(QM_GetCacheTag(nullptr), c1) << "then the clean tail";
    EXPECT_FALSE(Hashed(c1));
    EXPECT_EQ(c1->MiniTag.pBuffer[0], 0u);
    EXPECT_EQ(QM_FreeDataBufferCount, freeBuffers + 1) << "its buffer went back";
    EXPECT_EQ(QM_GetCacheTag(nullptr), c2);
    EXPECT_EQ(QM_CleanLru.Buffers, 0u);

    // Only the dirty line is left: the lock request waits for a tag.
    QM_CoreIoc* waiter = Locker(3, 1u << 20, 8, QM_IOC_WRITE, QM_CACHE_STRATEGY_BUFFERED);
    Lock(waiter);
    EXPECT_EQ(QM_pTagWaitingQueueHead, waiter);
    EXPECT_EQ(CompletionsOf(waiter), 0u);
    EXPECT_EQ(QM_DirtyLru.Entries, 1u) << "a dirty tag is never taken";

    CacheDriver::Enter([&] { QM_FreeTag(c2); });
    EXPECT_EQ(QM_pTagWaitingQueueHead, nullptr);
    EXPECT_EQ(CompletionsOf(waiter), 1u);
    EXPECT_EQ(waiter->pCacheTag, c2) << "it found the freed tag";
    EXPECT_EQ(uint64_t{c2->MiniTag.Sector}, 1u << 20);
    EXPECT_TRUE(Hashed(c2));
}

struct GhostCase {
    uint32_t dirty, clean, ghost;  // entries before the insertion (limit 10)
    uint32_t ghostAfter;           // ghost entries after it
    bool kept;                     // the inserted tag is a ghost afterwards
};

class GhostTrim : public Tags, public testing::WithParamInterface<GhostCase> {};

TEST_P(GhostTrim, InsertionTrimsTailsBelowAQuarterOfTheTags) {
    const GhostCase c = GetParam();
    ASSERT_EQ(QM_LruEntriesLimit, 10u);
    // Ghosts first, so that filling the other lists trims none of them.
    uint64_t next = 0;
    std::vector<QM_CacheTag*> ghosts;
    for (uint32_t i = 0; i < c.ghost; i++) {
        ghosts.push_back(Tag(3, 128 * next++));
        QM_InsertGhostLruHead(ghosts.back());
    }
    for (uint32_t i = 0; i < c.dirty; i++) QM_InsertDirtyLruHead(Tag(3, 128 * next++, {}, {1, 0, 0, 0}));
    for (uint32_t i = 0; i < c.clean; i++) QM_InsertCleanLruHead(Tag(3, 128 * next++, kFirst));
    ASSERT_EQ(QM_GhostLru.Entries, c.ghost);
    const uint32_t freeBefore = QM_FreeCacheTagCount;
    QM_CacheTag* t = Tag(3, 128 * next++);
    QM_InsertGhostLruHead(t);
    EXPECT_EQ(QM_GhostLru.Entries, c.ghostAfter);
    EXPECT_EQ(t->pLru == &QM_GhostLru, c.kept);
    EXPECT_EQ(Hashed(t), c.kept);
    // Trimmed ghosts are the oldest, unhashed and free again.
    const uint32_t trimmed = c.ghost + (c.kept ? 1 : 0) - c.ghostAfter;
    EXPECT_EQ(QM_FreeCacheTagCount, freeBefore - 1 + trimmed + (c.kept ? 0 : 1));
    for (uint32_t i = 0; i < trimmed && i < ghosts.size(); i++) {
        EXPECT_TRUE(OnFreeStack(ghosts[i])) << i;
        EXPECT_FALSE(Hashed(ghosts[i]));
        EXPECT_EQ(ghosts[i]->pLru, nullptr);
    }
    EXPECT_EQ(QM_GhostLru.Buffers, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, GhostTrim,
                         testing::Values(GhostCase{2, 2, 3, 4, true},     // 7 < 10: kept, nothing trimmed
                                         GhostCase{6, 2, 3, 2, true},     // 11: two oldest ghosts trimmed
                                         GhostCase{6, 1, 3, 3, true},     // 10: one trimmed, back to 9
                                         GhostCase{8, 4, 0, 0, false},    // no ghosts and 12: not kept
                                         GhostCase{5, 4, 0, 1, true},     // no ghosts and 9: the only ghost
                                         GhostCase{10, 3, 2, 0, false})); // trimmed to empty, itself too

// Sorted dirty list: 0, 256, 128 give 256, 128, 0 from head to tail; write-back starts at the
// first inserted and sweeps upward: 0, 128, 256, and the list is empty.
TEST_F(Tags, SortedDirtyListSweepsUpward) {
    QM_DoSorted = 1;
    QM_CacheTag* t0 = Tag(3, 0, {}, {1, 0, 0, 0});
    QM_CacheTag* t256 = Tag(3, 256, {}, {1, 0, 0, 0});
    QM_CacheTag* t128 = Tag(3, 128, {}, {1, 0, 0, 0});
    for (QM_CacheTag* t : {t0, t256, t128}) QM_InsertDirtyLruHead(t);
    EXPECT_EQ(QM_DirtyLru.pHead, t256);
    EXPECT_EQ(t256->pLruDown, t128);
    EXPECT_EQ(t128->pLruDown, t0);
    EXPECT_EQ(QM_DirtyLru.pTail, t0);
    EXPECT_EQ(QM_DirtyLru.pNextVictim, t0);
    EXPECT_EQ(QM_DirtyLru.pLastInserted, t128);

    g_printed.clear();
    DumpDirtyLru("sweep");
    ASSERT_GE(g_printed.size(), 2u);
    EXPECT_EQ(g_printed[0], "DumpDirtyLru(sweep) Entries:3 Buffers:3\n");
    EXPECT_EQ(CountPrinted("LAST INSERTED "), 1u);
    EXPECT_EQ(CountPrinted("NEXT VICTIM "), 1u);

    EXPECT_EQ(QM_RemoveLruTail(&QM_DirtyLru), t0);
    EXPECT_EQ(QM_RemoveLruTail(&QM_DirtyLru), t128);
    EXPECT_EQ(QM_RemoveLruTail(&QM_DirtyLru), t256);
    EXPECT_EQ(QM_DirtyLru.pHead, nullptr);
    EXPECT_EQ(QM_DirtyLru.pTail, nullptr);
    EXPECT_EQ(QM_DirtyLru.pLastInserted, nullptr);
    EXPECT_EQ(QM_DirtyLru.pNextVictim, nullptr);
    EXPECT_EQ(QM_DirtyLru.Entries, 0u);
    EXPECT_EQ(QM_DirtyLru.Buffers, 0u);
    g_printed.clear();
    DumpDirtyLru("empty");
    EXPECT_TRUE(g_printed.empty());
}

// A line right after the last one inserted goes in front of it; removing any tag moves the
// victim to its upper neighbour (the tail when the head goes).
TEST_F(Tags, SortedDirtyListRemovals) {
    QM_DoSorted = 1;
    QM_CacheTag* a = Tag(3, 512, {}, {1, 0, 0, 0});
    QM_CacheTag* b = Tag(3, 128, {}, {1, 0, 0, 0});
    QM_CacheTag* c = Tag(3, 256, {}, {1, 0, 0, 0});  // b + 128: in front of b
    QM_CacheTag* d = Tag(3, 1024, {}, {1, 0, 0, 0});
    for (QM_CacheTag* t : {a, b, c, d}) QM_InsertDirtyLruHead(t);
    // 1024, 512, 256, 128 from the head.
    EXPECT_EQ(QM_DirtyLru.pHead, d);
    EXPECT_EQ(d->pLruDown, a);
    EXPECT_EQ(a->pLruDown, c);
    EXPECT_EQ(c->pLruDown, b);
    EXPECT_EQ(QM_DirtyLru.pNextVictim, a);

    QM_RemoveLru(c);  // arbitrary removal: victim = its up neighbour
    EXPECT_EQ(QM_DirtyLru.pNextVictim, a);
    EXPECT_EQ(QM_DirtyLru.pLastInserted, d);
    QM_RemoveLru(d);  // the head: victim = tail, last inserted = new head
    EXPECT_EQ(QM_DirtyLru.pNextVictim, b);
    EXPECT_EQ(QM_DirtyLru.pLastInserted, a);
    EXPECT_EQ(QM_DirtyLru.Entries, 2u);
    EXPECT_EQ(QM_RemoveLruTail(&QM_DirtyLru), b);
    EXPECT_EQ(QM_RemoveLruTail(&QM_DirtyLru), a);
    EXPECT_EQ(QM_DirtyLru.Entries, 0u);
}

// The hit rate counts the hits among the last 128 lookups recorded.
TEST_F(Tags, GhostHitRateIsAWindowOf128) {
    for (int i = 0; i < 200; i++) QM_RecoredGhostCacheStatsRead(1);
    EXPECT_EQ(QM_ReadCacheStatHitRate, 128u);
    for (int i = 0; i < 100; i++) QM_RecoredGhostCacheStatsRead(0);
    EXPECT_EQ(QM_ReadCacheStatHitRate, 28u);
    for (int i = 0; i < 28; i++) QM_RecoredGhostCacheStatsRead(0);
    EXPECT_EQ(QM_ReadCacheStatHitRate, 0u);
    QM_RecoredGhostCacheStatsWrite(1);
    QM_RecoredGhostCacheStatsWrite(0);
    EXPECT_EQ(QM_WriteCacheStatHitRate, 1u);
    EXPECT_EQ(QM_ReadCacheStatHitRate, 0u);
    EXPECT_EQ(QM_WriteCacheStatOffset, 2u);
}

// Reclaim: the clean tail gives up its buffers and becomes a ghost; returning a dirty tag's
// buffers rewrites its mini tag and serves a block waiting for buffers.
TEST_F(Tags, ReclaimFromTheCleanList) {
    QM_CacheTag* older = Tag(3, 0, kAll);
    QM_CacheTag* newer = Tag(3, 128, kFirst);
    QM_InsertCleanLruHead(older);
    QM_InsertCleanLruHead(newer);
    const uint32_t free = QM_FreeDataBufferCount;
    QM_FreeCleanLruSpace();
    EXPECT_EQ(QM_FreeDataBufferCount, free + 4);
    EXPECT_EQ(older->pLru, &QM_GhostLru);
    EXPECT_TRUE(Hashed(older));
    for (uint32_t b = 0; b < 4; b++) {
        EXPECT_EQ(older->MiniTag.pBuffer[b], 0u);
        EXPECT_EQ(older->ValidMask[b], 0u);
    }
    EXPECT_EQ(QM_CleanLru.Entries, 1u);
    EXPECT_EQ(QM_CleanLru.Buffers, 1u);

    QM_CacheTag* dirty = Tag(3, 256, {}, {0, 0x10, 0, 0});
    QM_SyncNvTag(dirty);
    auto* slot = QM_U32ToPtr<QM_MiniTag>(QM_MiniTagStart + 48 * static_cast<uint32_t>(dirty - QM_CacheTagStart));
    ASSERT_EQ(slot->DirtyMask[1], 0x10u);
    // A block waits for two buffers while one is free and nothing is left to reclaim.
    QM_RemoveLru(newer);
    QM_FreeDataBufferCount = 1;
    QM_CoreIoc* waiter = Locker(3, 0, 8, QM_IOC_WRITE, 0);
    CacheDriver::Enter([&] { QM_GetDataMemoryBlocking(waiter, &waiter->AddrList, 2, 0, nullptr); });
    ASSERT_EQ(pDataMemoryWaitingQueueHead, waiter);
    CacheDriver::Enter([&] { QM_FreeTagBuffers(dirty); });
    EXPECT_EQ(slot->DirtyMask[1], 0u) << "mini tag rewritten";
    EXPECT_EQ(dirty->BufferCount, 0u);
    EXPECT_EQ(pDataMemoryWaitingQueueHead, nullptr) << "the freed buffer served the waiter";
    EXPECT_EQ(CompletionsOf(waiter), 1u);
}

}  // namespace
}  // namespace zd::test::cache
