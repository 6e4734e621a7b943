// Valid and dirty masks, buffer installation and its mirror into the data region, coverage
// tests, the look-ups by array and sector, handle switches and the continuation names.
#include "cache_fixture.h"

namespace zd::test::cache {
namespace {

inline uint32_t g_miniWrites = 0;
uint32_t CountingCopy(uint64_t destination, uint64_t source, uint16_t a, uint16_t b, uint32_t bytes) {
    if (destination >= QM_MiniTagStart && destination < QM_CacheAddrStart) g_miniWrites++;
    return CopyMemory(destination, source, a, b, bytes);
}

const QM_MiniTag& Mirror(const QM_CacheTag* t) {
    return *QM_U32ToPtr<QM_MiniTag>(QM_MiniTagStart + 48 * static_cast<uint32_t>(t - QM_CacheTagStart));
}

class Masks : public CacheTest {
protected:
    void SetUp() override {
        CacheTest::SetUp();
        SetUpCache(40);
        CachedArray(3, QM_RAID10N, 1, 1, 1u << 20);
        init_->pMidMemCopy = CountingCopy;
        g_miniWrites = 0;
    }
    // A block holding the lock of the line of `start`, with fresh buffers in its list for the
    // buffers the range spans.
    QM_CoreIoc* Holder(uint64_t start, uint32_t count, uint32_t buffers) {
        QM_CoreIoc* r = Locker(3, start, count, QM_IOC_READ, QM_CACHE_STRATEGY_BUFFERED);
        Lock(r);
        EXPECT_NE(r->pCacheTag, nullptr);
        for (uint32_t i = 0; i < buffers; i++)
            r->AddrList.pAddr[i] = {QM_ppFreeDataBufferStack[--QM_FreeDataBufferCount], QM_DATA_BUFFER_SIZE};
        return r;
    }
};

struct MaskCase {
    uint32_t start, count;
    uint32_t first, end;            // buffers installed
    uint32_t exactWord, exactBits;  // the exact variant's bits in that word
};

class MaskTable : public Masks, public testing::WithParamInterface<MaskCase> {};

TEST_P(MaskTable, CleanVariantsInstallTheRangesBuffers) {
    const MaskCase c = GetParam();
    QM_CoreIoc* r = Holder(c.start, c.count, c.end - c.first);
    QM_CacheTag* t = r->pCacheTag;
    QM_SetCleanValidBitsRead(r);
    for (uint32_t b = 0; b < 4; b++) {
        const bool in = b >= c.first && b < c.end;
        EXPECT_EQ(t->ValidMask[b], in ? ~0u : 0u) << b;
        EXPECT_EQ(t->MiniTag.pBuffer[b], in ? r->AddrList.pAddr[b - c.first].PhysicalAddr : 0u) << b;
        EXPECT_EQ(t->MiniTag.DirtyMask[b], 0u);
    }
    EXPECT_EQ(g_miniWrites, 0u) << "nothing dirty was replaced";
    QM_ClearValid(t);
    QM_SetCleanValidBitsExact(r);
    for (uint32_t b = 0; b < 4; b++) EXPECT_EQ(t->ValidMask[b], b == c.exactWord ? c.exactBits : 0u) << b;
}

INSTANTIATE_TEST_SUITE_P(Cases, MaskTable,
                         testing::Values(MaskCase{40, 10, 1, 2, 1, 0x0003FF00u},    // sectors 8..17 of buffer 1
                                         MaskCase{96, 32, 3, 4, 3, 0xFFFFFFFFu},    // end 0 means the line's end
                                         MaskCase{128 + 5, 1, 0, 1, 0, 0x20u},      // a later line
                                         MaskCase{100, 20, 3, 4, 3, 0x00FFFFF0u}));

// A whole-line write installs four buffers and makes every sector valid and dirty, mirrored.
TEST_F(Masks, FullLineWriteIsValidDirtyAndMirrored) {
    QM_CoreIoc* r = Holder(0, 128, 4);
    QM_SetDirtyValidBitsExact(r);
    const QM_CacheTag* t = r->pCacheTag;
    for (uint32_t b = 0; b < 4; b++) {
        EXPECT_EQ(t->ValidMask[b], ~0u);
        EXPECT_EQ(t->MiniTag.DirtyMask[b], ~0u);
        EXPECT_EQ(Mirror(t).pBuffer[b], t->MiniTag.pBuffer[b]);
        EXPECT_EQ(Mirror(t).DirtyMask[b], ~0u);
    }
    EXPECT_EQ(g_miniWrites, 1u);
    EXPECT_EQ(QM_IsTagDirty(t), 1u);
    // The write-back clears exact sectors again.
    r->LogicalSector = 32;
    r->SectorCount = 64;
    QM_ClearDirtyValidBitsExact(r);
    EXPECT_EQ(t->MiniTag.DirtyMask[1], 0u);
    EXPECT_EQ(t->MiniTag.DirtyMask[2], 0u);
    EXPECT_EQ(Mirror(t).DirtyMask[0], ~0u);
    EXPECT_EQ(Mirror(t).DirtyMask[2], 0u);
    QM_ClearDirty(r->pCacheTag);
    EXPECT_EQ(QM_IsTagDirty(t), 0u);
    EXPECT_EQ(g_miniWrites, 3u);
    QM_ClearDirty(r->pCacheTag);
    EXPECT_EQ(g_miniWrites, 3u) << "nothing was dirty: no mirror";
}

// Replacing a dirty slot's buffer with a clean read mirrors the tag; replacing a clean one does
// not.  The replaced buffers go back to the free stack; the same buffer again changes nothing.
TEST_F(Masks, ReplacingBuffers) {
    QM_CoreIoc* r = Holder(0, 64, 2);
    QM_CacheTag* t = r->pCacheTag;
    r->LogicalSector = 3;
    r->SectorCount = 1;
    QM_SetDirtyValidBitsExact(r);  // buffer 0 dirty at sector 3
    r->LogicalSector = 0;
    r->SectorCount = 64;
    QM_SetCleanValidBitsRead(r);   // same buffers
    EXPECT_EQ(g_miniWrites, 1u);
    const uint32_t free = QM_FreeDataBufferCount;
    const uint32_t old0 = t->MiniTag.pBuffer[0];
    const uint32_t old1 = t->MiniTag.pBuffer[1];
    r->SectorCount = 32;  // buffer 0 only, a fresh buffer
    r->AddrList.pAddr[0].PhysicalAddr = QM_ppFreeDataBufferStack[--QM_FreeDataBufferCount];
    QM_SetCleanValidBitsExact(r);
    EXPECT_EQ(g_miniWrites, 2u) << "a dirty slot's buffer was replaced";
    EXPECT_EQ(QM_FreeDataBufferCount, free) << "the old one went back";
    EXPECT_EQ(QM_ppFreeDataBufferStack[free - 1], old0);
    EXPECT_EQ(t->MiniTag.DirtyMask[0], 0x8u) << "dirty bits stay (merged before)";
    r->LogicalSector = 32;  // buffer 1, clean, replaced
    r->AddrList.pAddr[0].PhysicalAddr = QM_ppFreeDataBufferStack[--QM_FreeDataBufferCount];
    QM_SetCleanValidBitsRead(r);
    EXPECT_EQ(g_miniWrites, 2u) << "a clean slot's buffer: no mirror";
    EXPECT_EQ(QM_ppFreeDataBufferStack[QM_FreeDataBufferCount - 1], old1);
}

TEST_F(Masks, CoverageTests) {
    QM_CoreIoc* r = Holder(0, 128, 0);
    QM_CacheTag* t = r->pCacheTag;
    t->ValidMask[3] = 0xFFFF0000u;  // sectors 112..127
    uint32_t end = 0;
    EXPECT_EQ(QM_IsTagCovered(t, 112, 16, &end), 1u);
    EXPECT_EQ(end, 128u) << "a range ending at the line end tests up to 127";
    EXPECT_EQ(QM_IsTagCovered(t, 111, 17, &end), 0u);
    EXPECT_EQ(QM_IsTagCovered(t, 120, 4, &end), 1u);
    EXPECT_EQ(end, 124u);
    r->LogicalSector = 128 * 9 + 112;
    r->SectorCount = 16;
    EXPECT_EQ(QM_CheckReadHit(r), 1u);
    t->ValidMask[3] = 0x7FFF0000u;
    EXPECT_EQ(QM_CheckReadHit(r), 0u) << "sector 127 is tested";
    t->MiniTag.DirtyMask[0] = 0xF0u;
    EXPECT_EQ(QM_IsTagCoveredDirty(t, 4, 4), 1u);
    EXPECT_EQ(QM_IsTagCoveredDirty(t, 4, 5), 0u);
}

TEST_F(Masks, LookupsByArrayAndSector) {
    QM_CacheTag* dirty = Tag(3, 256, {}, {1, 0, 0, 0});
    QM_InsertDirtyLruHead(dirty);
    QM_CacheTag* clean = Tag(3, 512, {1, 0, 0, 0});
    QM_InsertCleanLruHead(clean);
    QM_CacheTag* parity = Tag(0x8003, 256, {1, 0, 0, 0});

    QM_CoreIoc* r = Locker(3, 300, 1, QM_IOC_READ, 0);
    EXPECT_EQ(QM_IsTagValid(r), dirty);
    r->LogicalDevHandle.Internal = 4;
    EXPECT_EQ(QM_IsTagValid(r), nullptr);
    EXPECT_EQ(QM_LookupParityBlock(300, 3), parity);
    EXPECT_EQ(QM_LookupParityBlock(600, 3), nullptr);
    EXPECT_EQ(QM_LookupDirtyLogicalBlock(600, 3), nullptr) << "a clean line is not taken";
    EXPECT_EQ(clean->pLru, &QM_CleanLru);
    EXPECT_EQ(QM_LookupDirtyLogicalBlock(257, 3), dirty);
    EXPECT_EQ(dirty->pLru, nullptr) << "taken off the dirty list";
    EXPECT_EQ(QM_DirtyLru.Entries, 0u);

    QM_CoreIoc* holder = Locker(3, 512, 1, QM_IOC_READ, QM_CACHE_STRATEGY_BUFFERED);
    Lock(holder);
    r->LogicalDevHandle.Internal = 3;
    r->LogicalSector = 600;
    EXPECT_EQ(QM_GetBlockedTag(r), holder);
}

// A switch moves the array's lines (its parity lines too) to the new handle, keeps their
// identity fold and mirrors them at once.
TEST_F(Masks, SwitchMovesLinesAndMirrorsThem) {
    QM_CacheTag* a = Tag(3, 0, {}, {1, 0, 0, 0});
    QM_CacheTag* p = Tag(0x8003, 0, {}, {1, 0, 0, 0});
    QM_CacheTag* other = Tag(4, 0, {}, {1, 0, 0, 0});
    for (QM_CacheTag* t : {a, p, other}) QM_SyncNvTag(t);
    const uint32_t fold = a->MiniTag.Handle.Padding;
    EXPECT_NE(fold, 0u);
    g_miniWrites = 0;
    QM_SwitchLogicalNumber(QM_Handle{3, 0, 0}, QM_Handle{7, 0, 0});
    EXPECT_EQ(a->MiniTag.Handle.Internal, 7u);
    EXPECT_EQ(p->MiniTag.Handle.Internal, 0x8007u);
    EXPECT_EQ(other->MiniTag.Handle.Internal, 4u);
    EXPECT_EQ(a->MiniTag.Handle.Padding, fold);
    EXPECT_EQ(Mirror(a).Handle.Internal, 7u);
    EXPECT_EQ(Mirror(p).Handle.Internal, 0x8007u);
    EXPECT_EQ(Mirror(other).Handle.Internal, 4u);
    EXPECT_EQ(g_miniWrites, 2u);
}

TEST_F(Masks, ContinuationNames) {
    EXPECT_STREQ(QM_GetTranslation(QM_DoFlushData), "QM_DoFlushData");
    EXPECT_STREQ(QM_GetTranslation(QM_GenericIoSplit), "QM_GenericIoSplit");
    EXPECT_STREQ(QM_GetTranslation(QM_DoBusIoDoCallback), "QM_DoBusIoDoCallback");
    EXPECT_STREQ(QM_GetTranslation(QM_FlushDirtyDataRAID5), "QM_FlushDirtyDataRAID5");
    EXPECT_STREQ(QM_GetTranslation(QM_StartMerge), "unknown");
    EXPECT_STREQ(QM_GetTranslation(nullptr), "unknown");
}

}  // namespace
}  // namespace zd::test::cache
