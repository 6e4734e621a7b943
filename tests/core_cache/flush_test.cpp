// Write-back of one line: writes per copy, the read for merge of a line with holes, the
// reserved set and its queue, failures of reads and writes, fault points and the delayed
// write-back timer.
#include "cache_fixture.h"

namespace zd::test::cache {
namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kOld = 1;  // what the members hold before the cache writes anything

using BusLog = std::vector<LowerBusFixture::Request>;

size_t Count(const BusLog& log, uint32_t flags) {
    size_t n = 0;
    for (const auto& r : log) n += (r.flags & flags) != 0;
    return n;
}

uint32_t PointIndex(const QM_ForceErrorStruct* table, const char* name) {
    for (uint32_t i = 1; i < QM_FORCE_ERROR_ENTRIES; i++)
        if (std::strcmp(table[i].RoutineName, name) == 0) return i;
    ADD_FAILURE() << "no point " << name;
    return 0;
}

class Flush : public CacheTest {
protected:
    void SetUp() override {
        CacheTest::SetUp();
        SetUpCache(64);
        QM_ActiveBuffersLimitLower = 1000;  // only the test starts write-backs
        CachedArray(3, QM_RAID10N, 1, 1, 1u << 20);
        CachedArray(5, QM_RAID10N, 1, 2, 1u << 20);
        for (uint16_t slot : {3, 5}) {
            shadow_[slot].assign(1u << 20, kNeverWritten);
            Prefill(slot, 0, 1024);
        }
    }
    // The members hold kOld's pattern over [sector, sector + count) of every copy.
    void Prefill(uint16_t slot, uint64_t sector, uint32_t count) {
        const uint32_t copies = QM_CoreLogicalDeviceArray[slot]->SecondCount;
        for (uint32_t c = 0; c < copies; c++)
            for (uint32_t s = 0; s < count; s++) {
                const auto [member, physical] = Place(slot, sector + s, c);
                std::vector<uint8_t> bytes(kSector);
                SectorPattern(kOld, sector + s, bytes.data());
                bus_.Write(member, physical, bytes);
            }
        shadow_[slot].Set(sector, count, kOld);
    }
    void Put(uint16_t slot, uint64_t sector, uint32_t count, uint32_t tag) {
        Write(slot, sector, count, tag);
        shadow_[slot].Set(sector, count, tag);
    }
    void Retire() {
        QM_IoWriteActivity = 0;
        bus_.ClearLog();
        CacheDriver::Enter([] { QM_RetireDirtyData(); });
    }
    Shadow shadow_[8];
};

// A fully valid dirty line: one 128-sector write per copy and no read.
TEST_F(Flush, FullyValidLineIsWrittenOncePerCopyWithoutARead) {
    Put(5, 256, 128, 9);
    Retire();
    const BusLog log = bus_.Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(Count(log, QM_IOC_READ), 0u);
    for (uint32_t c = 0; c < 2; c++) {
        EXPECT_EQ(log[c].flags & QM_IOC_WRITE, QM_IOC_WRITE);
        EXPECT_EQ(log[c].count, 128u);
        EXPECT_EQ(log[c].sector, UserDataStart(0, log[c].handle & 0xF) + 256);
        EXPECT_EQ(log[c].status, QM_STS_SUCCESS);
    }
    EXPECT_NE(log[0].handle, log[1].handle);
    ExpectImage(5, 0, 1024, shadow_[5], 2);
    const QM_CacheTag* t = Line(5, 256);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->pLru, &QM_GhostLru) << "written back: buffers returned, a ghost remains";
    EXPECT_EQ(QM_IsTagDirty(t), 0u);
    EXPECT_EQ(QM_ActiveFlushes, 0u);
    EXPECT_EQ(QM_FreeDataBufferCount, 60u) << "every buffer back";
}

// Dirty 10..20 and 100..110 with 21..99 never read: one read of the 101-sector span, the dirty
// sectors laid over it, one write of the span.
TEST_F(Flush, LineWithHolesIsReadMergedAndWritten) {
    Put(3, 10, 11, 2);
    Put(3, 100, 11, 3);
    const QM_CacheTag* t = Line(3, 0);
    EXPECT_EQ(t->ValidMask[1], 0u);
    Retire();
    const BusLog log = bus_.Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].flags & QM_IOC_READ, QM_IOC_READ);
    EXPECT_EQ(log[0].sector, UserDataStart(0, 0) + 10);
    EXPECT_EQ(log[0].count, 101u);
    EXPECT_EQ(log[1].flags & QM_IOC_WRITE, QM_IOC_WRITE);
    EXPECT_EQ(log[1].sector, UserDataStart(0, 0) + 10);
    EXPECT_EQ(log[1].count, 101u);
    EXPECT_EQ(QM_Stats.MergeTotal, 1u);
    ExpectImage(3, 0, 1024, shadow_[3]);
    EXPECT_EQ(QM_FreeDataBufferCount, 60u) << "read buffers and the line's buffers all back";
}

// With the pools short the first write-back takes the reserved set and the others queue; they
// start in order as resources come back.
TEST_F(Flush, ShortPoolsUseTheReservedSetThenQueue) {
    for (uint64_t line : {0, 128, 256}) {
        Put(3, line + 5, 7, 40 + static_cast<uint32_t>(line));
        Put(3, line + 100, 7, 41 + static_cast<uint32_t>(line));  // a hole between: a read each
    }
    const std::vector<uint32_t> reserved(QM_pFlushBufArray, QM_pFlushBufArray + 4);
    std::vector<uint32_t> held;  // buffers taken by others: three are left
    while (QM_FreeDataBufferCount > 3) held.push_back(QM_ppFreeDataBufferStack[--QM_FreeDataBufferCount]);
    bus_.SetDeferred(true);
    Retire();
    EXPECT_EQ(QM_NewFlushResourceActive, 1u);
    EXPECT_EQ(QM_Stats.FlushResourcePoolAccessed, 1u);
    EXPECT_EQ(QM_FlushResourceQueueEntries, 2u);
    EXPECT_EQ(bus_.Pending(), 1u) << "one read, into the reserved buffers";
    uint32_t rounds = 0;
    while (bus_.Pending() != 0 && rounds++ < 20) CacheDriver::Enter([&] { bus_.CompleteAll(); });
    // The waiting write-backs started in the order they queued, as buffers came back.
    std::vector<uint64_t> reads;
    for (const auto& r : bus_.Log())
        if (r.flags & QM_IOC_READ) reads.push_back(r.sector - UserDataStart(0, 0));
    EXPECT_EQ(reads, (std::vector<uint64_t>{5, 133, 261}));
    EXPECT_EQ(QM_FlushResourceQueueEntries, 0u);
    EXPECT_EQ(QM_NewFlushResourceActive, 0u);
    EXPECT_EQ(QM_DirtyLru.Entries, 0u);
    EXPECT_EQ(std::vector<uint32_t>(QM_pFlushBufArray, QM_pFlushBufArray + 4), reserved);
    for (uint32_t b : held) QM_ppFreeDataBufferStack[QM_FreeDataBufferCount++] = b;
    EXPECT_EQ(QM_FreeDataBufferCount, 60u);
    ExpectImage(3, 0, 512, shadow_[3]);
}

// No copy written: the line keeps its buffers and dirty data, is marked failed and ends with
// 25; the scheduler drops it later with message 1048, having written nothing.
TEST_F(Flush, NoCopyWrittenKeepsTheDataUntilTheLineIsDropped) {
    Put(5, 0, 128, 7);
    bus_.Fail(ElementHandle(5, 0, 0));
    bus_.Fail(ElementHandle(5, 0, 1));
    Retire();
    EXPECT_EQ(CountPrinted("FAIL at QM_FinishFlushWrite() dev:"), 2u);
    QM_CacheTag* t = Line(5, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->Failed, 1u);
    EXPECT_EQ(t->pLru, &QM_DirtyLru) << "filed dirty, not a ghost";
    for (uint32_t b = 0; b < 4; b++) {
        EXPECT_EQ(t->MiniTag.DirtyMask[b], ~0u);
        EXPECT_NE(t->MiniTag.pBuffer[b], 0u);
    }
    ExpectCached(t, shadow_[5]);
    EXPECT_EQ(PostedCount(QM_MSG_DELAYED_WRITE_LOST), 0u);
    ASSERT_FALSE(g_delays.empty()) << "the next attempt waits for the delayed pass";
    CacheDriver::Enter([] { ExpireDelays(); });
    EXPECT_EQ(PostedCount(QM_MSG_DELAYED_WRITE_LOST), 1u);
    EXPECT_EQ(CountPrinted("Freeing failed tag "), 1u);
    EXPECT_EQ(Line(5, 0), nullptr);
    for (const auto& r : bus_.Log()) EXPECT_NE(r.status, QM_STS_SUCCESS) << "nothing was written";
    EXPECT_EQ(QM_FreeDataBufferCount, 60u);
}

// A copy whose disk has gone (offline, not yet failed): the write-back writes the other copy
// and fails the missing one, so that the disk, should it come back, is not taken as current.
TEST_F(Flush, WriteBackFailsACopyWhoseDiskHasGone) {
    Put(5, 0, 128, 7);
    QM_CoreLogicalElement* gone = QM_CoreLogicalDeviceArray[5]->Element(0, 1);
    gone->Flags = QM_CORE_LOG_ELEMENT_DEVICE_OFFLINE;
    Retire();
    EXPECT_NE(gone->Flags & QM_CORE_LOG_ELEMENT_DEVICE_FAILED, 0u) << "failed at the first write that skipped it";
    const BusLog log = bus_.Log();
    ASSERT_EQ(log.size(), 1u) << "only the present copy is written";
    EXPECT_EQ(log[0].handle, ElementHandle(5, 0, 0));
    EXPECT_EQ(log[0].status, QM_STS_SUCCESS);
    EXPECT_EQ(QM_IsTagDirty(Line(5, 0)), 0u) << "one copy written is a write-back done";
}

// A media error under the read for merge of a stripe: the span is not written from buffers
// that hold nothing; the dirty runs go out alone, from the line's own buffers.
TEST_F(Flush, UnreadableHoleWritesTheDirtyRunsAlone) {
    Put(3, 10, 11, 2);
    Put(3, 100, 11, 3);
    bus_.FailRange(ElementHandle(3, 0, 0), UserDataStart(0, 0) + 50, 1, QM_STS_MEDIA_ERROR);
    Retire();
    const BusLog log = bus_.Log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].status, QM_STS_MEDIA_ERROR);
    EXPECT_EQ(log[1].sector, UserDataStart(0, 0) + 10);
    EXPECT_EQ(log[1].count, 11u);
    EXPECT_EQ(log[2].sector, UserDataStart(0, 0) + 100);
    EXPECT_EQ(log[2].count, 11u);
    EXPECT_EQ(CountPrinted("QM_StartMerge(READ) media error dev:"), 1u);
    bus_.Heal(ElementHandle(3, 0, 0));
    ExpectImage(3, 0, 1024, shadow_[3]);
    EXPECT_EQ(QM_IsTagDirty(Line(3, 0)), 0u);
    EXPECT_EQ(QM_FreeDataBufferCount, 60u);
}

// A media error on one copy of a mirror: the other copy is read, merged and written to both.
TEST_F(Flush, MirrorReadsTheOtherCopyAfterAMediaError) {
    Put(5, 10, 11, 2);
    Put(5, 100, 11, 3);
    bus_.FailRange(ElementHandle(5, 0, 0), UserDataStart(0, 0) + 50, 1, QM_STS_MEDIA_ERROR);
    Retire();
    EXPECT_EQ(CountPrinted("QM_StartMerge(READ) REMAPPED media error dev:"), 1u);
    const BusLog log = bus_.Log();
    ASSERT_EQ(Count(log, QM_IOC_READ), 2u);
    EXPECT_EQ(log[1].handle, ElementHandle(5, 0, 1));
    EXPECT_EQ(log[1].status, QM_STS_SUCCESS);
    EXPECT_EQ(Count(log, QM_IOC_WRITE), 2u);
    EXPECT_EQ(QM_IsTagDirty(Line(5, 0)), 0u) << "one copy took it";
    bus_.Heal(ElementHandle(5, 0, 0));
    ExpectImage(5, 0, 256, shadow_[5], 2, 1);
    // The copy that failed its write over the bad sector still holds the old data.
    Shadow old;
    old.assign(1u << 20, kNeverWritten);
    old.Set(0, 1024, kOld);
    ExpectImage(5, 0, 256, old, 1, 0);
}

// An injected memory error in the merge: the read data cannot carry the dirty sectors, so only
// the dirty runs are written.
TEST_F(Flush, MemoryErrorInTheMergeWritesTheDirtyRunsAlone) {
    QM_SetForceError(QM_FORCE_ERROR_MEM, PointIndex(QM_ForceErrorArrayMEM, "MEM_QM_MergeDirtyTag"), 1, 0);
    Put(3, 10, 11, 2);
    Put(3, 100, 11, 3);
    Retire();
    const BusLog log = bus_.Log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].count, 101u);
    EXPECT_EQ(log[1].count, 11u);
    EXPECT_EQ(log[2].count, 11u);
    ExpectImage(3, 0, 1024, shadow_[3]);
}

// Fault points of the write-back: an injected media error on the read for merge of one copy
// of a mirror, then a failed write on one copy; the other copy carries the line each time.
TEST_F(Flush, FaultPointOfTheReadForMerge) {
    QM_SetForceError(QM_FORCE_ERROR_BBR, PointIndex(QM_ForceErrorArrayBBR, "BBR_QM_StartMerge"), 1, 0);
    Put(5, 10, 11, 2);
    Put(5, 100, 11, 3);
    Retire();
    EXPECT_EQ(CountPrinted("FAIL at QM_StartMerge() dev:"), 1u);
    EXPECT_EQ(CountPrinted("QM_StartMerge(READ) REMAPPED media error dev:"), 1u);
    EXPECT_EQ(Count(bus_.Log(), QM_IOC_READ), 2u) << "the read went out, then the other copy was read";
    EXPECT_EQ(QM_IsTagDirty(Line(5, 0)), 0u);
    ExpectImage(5, 0, 128, shadow_[5], 2);
}

TEST_F(Flush, FaultPointOfTheWrite) {
    QM_SetForceError(QM_FORCE_ERROR_PLAIN, PointIndex(QM_ForceErrorArray, "QM_FinishFlushWrite"), 1, 0);
    Put(5, 512, 128, 4);
    Retire();
    EXPECT_EQ(CountPrinted("FAIL at QM_FinishFlushWrite() dev:"), 1u);
    EXPECT_EQ(QM_IsTagDirty(Line(5, 512)), 0u);
    EXPECT_EQ(Line(5, 512)->Failed, 0u);
}

// Write-back starts 250 ms after the last host write: a write during the wait arms it again.
TEST_F(Flush, DelayedWriteBackAfterAQuietSpell) {
    Put(3, 0, 8, 5);
    ASSERT_EQ(g_delayMs.size(), 1u);
    EXPECT_EQ(g_delayMs[0], 250u);
    EXPECT_EQ(QM_IoWriteActivity, 0u) << "cleared when armed";
    Put(3, 128, 8, 6);  // during the wait
    EXPECT_EQ(g_delays.size(), 1u) << "armed once";
    bus_.ClearLog();
    CacheDriver::Enter([] { ExpireDelays(); });
    EXPECT_TRUE(bus_.Log().empty()) << "host writes came in: wait again";
    ASSERT_EQ(g_delayMs.size(), 1u);
    EXPECT_EQ(g_delayMs[0], 250u);
    CacheDriver::Enter([] { ExpireDelays(); });
    EXPECT_EQ(QM_DirtyLru.Entries, 0u) << "quiet: both lines written back";
    EXPECT_EQ(Count(bus_.Log(), QM_IOC_WRITE), 2u);
    ExpectImage(3, 0, 256, shadow_[3]);
}

// A write's line released with its buffers: dirty data is written back first.
TEST_F(Flush, FinishFreeWriteSpaceWritesBackFirst) {
    Put(3, 0, 16, 8);
    QM_CoreIoc* b = Locker(3, 0, 16, QM_IOC_WRITE, QM_CACHE_STRATEGY_BUFFERED);
    Lock(b);
    ASSERT_EQ(CompletionsOf(b), 1u);
    bus_.ClearLog();
    CacheDriver::Enter([&] { QM_FinishFreeWriteSpace(b); });
    EXPECT_EQ(Count(bus_.Log(), QM_IOC_WRITE), 1u);
    const QM_CacheTag* t = Line(3, 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->pLru, &QM_GhostLru);
    EXPECT_EQ(t->pActiveHead, nullptr);
    ExpectImage(3, 0, 128, shadow_[3]);
}

}  // namespace
}  // namespace zd::test::cache
