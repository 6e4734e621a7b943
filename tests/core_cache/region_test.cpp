// Emptying an array's cache: region flushes, tosses and host flush requests.
#include "cache_fixture.h"

namespace zd::test::cache {
namespace {

class Region : public CacheTest {
protected:
    void SetUp() override {
        CacheTest::SetUp();
        SetUpCache(64);
        QM_ActiveBuffersLimitLower = 1000;  // only the walks write back
        CachedArray(3, QM_RAID10N, 1, 1, 1u << 20);
        CachedArray(5, QM_RAID10N, 1, 2, 1u << 20);
        for (Shadow& s : shadow_) s.assign(1u << 20, kNeverWritten);
    }
    void Put(uint16_t slot, uint64_t sector, uint32_t count, uint32_t tag) {
        Write(slot, sector, count, tag);
        shadow_[slot].Set(sector, count, tag);
    }
    // A walker block of the array over [start, start + count).
    QM_CoreIoc* Walker(uint16_t slot, uint64_t start, uint32_t count) {
        QM_CoreIoc* x = Locker(slot, 0, 0, 0, 0);
        x->SectorStart = start;
        x->SectorCount = count;
        x->State = 42;
        x->Flags = 0x1234;
        return x;
    }
    void Flush(QM_CoreIoc* x) {
        bus_.ClearLog();
        CacheDriver::Enter([&] { QM_CacheFlushNextRegion(x); });
    }
    size_t Lines(uint16_t slot) const {
        size_t n = 0;
        for (const QM_CacheTag* head : QM_CacheHashTable)
            for (const QM_CacheTag* t = head; t != nullptr; t = t->pHashNext) n += (t->MiniTag.Handle.Internal & 0x7FFF) == slot;
        return n;
    }
    // The walk ended: its caller's callback, flags and state are back and its reserved child is
    // returned with the buffers it was accounted.
    void ExpectEnded(QM_CoreIoc* x, uint32_t status) {
        EXPECT_EQ(CompletionsOf(x), 1u);
        EXPECT_EQ(x->ReturnStatus, status);
        EXPECT_EQ(x->pCallback.get(), Completed);
        EXPECT_EQ(x->State, 42u);
        EXPECT_EQ(x->Flags, 0x1234u);
        EXPECT_EQ(x->pChildIoc.get(), nullptr);
        EXPECT_EQ(QM_ReservedIocCount, 0u);
        EXPECT_EQ(QM_BuffersInProgress, 0u);
    }
    Shadow shadow_[8];
};

// [300, 400) considers the lines starting in [256, 356): the line at 256 only.
TEST_F(Region, RangeTakesTheLinesStartingInIt) {
    for (uint64_t line : {128, 256, 384}) Put(3, line + 4, 4, 10 + static_cast<uint32_t>(line));
    QM_CoreIoc* x = Walker(3, 300, 100);
    Flush(x);
    ExpectEnded(x, QM_STS_SUCCESS);
    EXPECT_EQ(Line(3, 256), nullptr) << "written back and dropped";
    ASSERT_NE(Line(3, 128), nullptr);
    ASSERT_NE(Line(3, 384), nullptr);
    EXPECT_EQ(QM_IsTagDirty(Line(3, 128)), 1u);
    EXPECT_EQ(QM_IsTagDirty(Line(3, 384)), 1u);
    ASSERT_EQ(bus_.Log().size(), 1u);
    EXPECT_EQ(bus_.Log()[0].sector, UserDataStart(0, 0) + 260);
    ExpectImage(3, 256, 128, shadow_[3]);
}

// The whole array: every line of it goes, parity lines and clean lines included; the other
// array's lines stay.
TEST_F(Region, WholeArrayEmptiesOneArray) {
    Put(3, 0, 128, 21);
    Put(3, 4096 + 9, 9, 22);
    QM_InsertCleanLruHead(Tag(3, 8192, {~0u, 0, 0, 0}));
    QM_InsertCleanLruHead(Tag(0x8003, 0, {~0u, 0, 0, 0}));
    QM_InsertGhostLruHead(Tag(3, 16384));
    Put(5, 0, 64, 23);
    const uint32_t free = QM_FreeDataBufferCount;
    QM_CoreIoc* x = Walker(3, 0, 0xFFFFFFFFu);
    Flush(x);
    ExpectEnded(x, QM_STS_SUCCESS);
    EXPECT_EQ(Lines(3), 0u);
    EXPECT_EQ(Lines(5), 1u);
    EXPECT_EQ(QM_IsTagDirty(Line(5, 0)), 1u);
    EXPECT_EQ(bus_.Log().size(), 2u) << "only the dirty lines are written";
    EXPECT_EQ(QM_FreeDataBufferCount, free + 4 + 1 + 1 + 1);
    ExpectImage(3, 0, 128, shadow_[3]);
    ExpectImage(3, 4096, 128, shadow_[3]);
}

// A count of 0, or a range past the array, ends with 1 touching nothing.
TEST_F(Region, EmptyRangesTouchNothing) {
    Put(3, 0, 8, 31);
    for (const auto& [start, count] : {std::pair<uint64_t, uint32_t>{0, 0}, {1u << 20, 4096}, {~0ull - 200, 100}}) {
        QM_CoreIoc* x = Walker(3, start, count);
        Flush(x);
        ExpectEnded(x, QM_STS_SUCCESS);
        EXPECT_TRUE(bus_.Log().empty());
        EXPECT_EQ(QM_IsTagDirty(Line(3, 0)), 1u);
    }
}

// A toss drops every line of the array, dirty data unwritten.
TEST_F(Region, TossDropsDirtyDataUnwritten) {
    Put(3, 0, 128, 41);
    Put(3, 1000, 8, 42);
    Put(5, 0, 8, 43);
    const uint32_t free = QM_FreeDataBufferCount;
    QM_CoreIoc* x = Walker(3, 0, 0xFFFFFFFFu);
    bus_.ClearLog();
    CacheDriver::Enter([&] { QM_TossDeviceTags(x); });
    ExpectEnded(x, QM_STS_SUCCESS);
    EXPECT_TRUE(bus_.Log().empty());
    EXPECT_EQ(Lines(3), 0u);
    EXPECT_EQ(Lines(5), 1u);
    EXPECT_EQ(QM_FreeDataBufferCount, free + 4 + 1);
    EXPECT_EQ(QM_DirtyLru.Entries, 1u);
    EXPECT_EQ(QM_DirtyLru.Buffers, 1u);
}

// A line held by another request is waited for: the walk meets it again after it is filed.
TEST_F(Region, WalkWaitsForALineInUse) {
    Put(3, 0, 8, 51);
    QM_CoreIoc* holder = Locker(3, 0, 8, QM_IOC_READ, QM_CACHE_STRATEGY_BUFFERED);
    Lock(holder);
    QM_CoreIoc* x = Walker(3, 0, 128);
    Flush(x);
    EXPECT_EQ(CompletionsOf(x), 0u);
    CacheDriver::Enter([&] {
        if (QM_CacheTag* t = QM_ReleaseCacheLockLast(holder)) QM_InsertDirtyLruHead(t);
    });
    ExpectEnded(x, QM_STS_SUCCESS);
    EXPECT_EQ(Lines(3), 0u);
    ExpectImage(3, 0, 8, shadow_[3]);
}

// A line that can never be written is dropped as the retire scheduler drops it; the walk goes
// on to the other lines and ends with 25.
TEST_F(Region, FailedLineIsDroppedAndTheWalkEndsWith25) {
    Put(5, 0, 128, 61);
    Put(3, 256, 8, 62);
    bus_.Fail(ElementHandle(5, 0, 0));
    bus_.Fail(ElementHandle(5, 0, 1));
    QM_CoreIoc* x = Walker(5, 0, 0xFFFFFFFFu);
    Flush(x);
    ExpectEnded(x, QM_STS_IO_ERROR);
    EXPECT_EQ(Lines(5), 0u);
    EXPECT_EQ(CountPrinted("Freeing failed tag "), 1u);
    EXPECT_EQ(PostedCount(QM_MSG_DELAYED_WRITE_LOST), 1u);
    EXPECT_EQ(g_posted.back().p1, 5u);
    EXPECT_EQ(Lines(3), 1u) << "another array's line stays";
}

// A line the write-back leaves dirty without failing it (a parity set of a geometry the
// write-back refuses) ends the walk with 25 instead of meeting it for ever; the line keeps its
// data.
TEST_F(Region, LineLeftDirtyEndsTheWalk) {
    QM_CoreLogicalDevice* a = CachedArray(4, QM_RAID50, 1, 4, 3u << 20);
    Put(4, 0, 8, 71);
    QM_CoreIoc* x = Walker(4, 0, 0xFFFFFFFFu);
    a->SecondCount = 17;
    Flush(x);
    a->SecondCount = 4;
    ExpectEnded(x, QM_STS_IO_ERROR);
    ASSERT_NE(Line(4, 0), nullptr);
    EXPECT_EQ(Line(4, 0)->pLru, &QM_DirtyLru);
    EXPECT_EQ(PostedCount(QM_MSG_DELAYED_WRITE_LOST), 0u);
}

// Host flush requests: those of one array run one after the other; another array's is not
// held up; an empty slot answers 29.
TEST_F(Region, HostFlushesOfOneArrayRunInTurn) {
    Put(3, 0, 8, 81);
    Put(5, 0, 8, 82);
    bus_.SetDeferred(true);
    QM_Ioc* h1 = Request(3, QM_IOC_FLUSH_CACHE, 0, 0);
    QM_Ioc* h2 = Request(3, QM_IOC_FLUSH_CACHE, 0, 0);
    QM_Ioc* h3 = Request(5, QM_IOC_FLUSH_CACHE, 0, 0);
    QM_Ioc* h4 = Request(9, QM_IOC_FLUSH_CACHE, 0, 0);
    for (QM_Ioc* h : {h1, h2, h3, h4}) QM_PerformIo(h);
    EXPECT_EQ(CompletionsOf(h4), 1u);
    EXPECT_EQ(h4->ReturnStatus, QM_STS_DEVICE_NOT_FOUND);
    QM_CoreLogicalDevice* a3 = QM_CoreLogicalDeviceArray[3];
    EXPECT_EQ(reinterpret_cast<QM_Ioc*>(a3->pFlushLockHead.get()), h1);
    EXPECT_EQ(reinterpret_cast<QM_Ioc*>(a3->pFlushLockTail.get()), h2);
    EXPECT_NE(h1->pChildIoc.get(), nullptr);
    EXPECT_EQ(h2->pChildIoc.get(), nullptr) << "waits for the lock";
    EXPECT_NE(h3->pChildIoc.get(), nullptr) << "another array: not held up";
    EXPECT_EQ(bus_.Pending(), 3u) << "the stripe's line, the mirror's line on both copies";

    CacheDriver::Enter([&] { bus_.CompleteAll(); });
    EXPECT_EQ(CompletionsOf(h1), 1u);
    EXPECT_EQ(h1->ReturnStatus, QM_STS_SUCCESS);
    EXPECT_EQ(h1->Flags, QM_IOC_FLUSH_CACHE);
    EXPECT_EQ(CompletionsOf(h3), 1u);
    EXPECT_EQ(CompletionsOf(h2), 1u) << "its turn: nothing left to write";
    EXPECT_EQ(a3->pFlushLockHead.get(), nullptr);
    EXPECT_EQ(QM_CoreLogicalDeviceArray[5]->pFlushLockHead.get(), nullptr);
    EXPECT_EQ(Lines(3), 0u);
    EXPECT_EQ(Lines(5), 0u);
    EXPECT_EQ(QM_ReservedIocCount, 0u);
}

// A whole-array flush started while another of the same array runs (waiting for its drain,
// writing back, or on an array running a task, where neither drains) waits for it to end, then
// makes its own pass: neither is answered before the data on its array reached the member, and
// neither loses the other's drain.  The host's flush first or another caller's, or two others.
TEST_F(Region, AWholeArrayFlushWaitsForTheOneRunning) {
    enum When { kDuringDrain, kDuringWriteBack, kSameEntryWithATask };
    const struct {
        const char* what;
        bool firstIsHost, secondIsHost;
        When when;
    } cases[] = {
        {"host flush, then another, during the drain", true, false, kDuringDrain},
        {"another flush, then the host's, during the drain", false, true, kDuringDrain},
        {"host flush, then another, during the write-back", true, false, kDuringWriteBack},
        {"another flush, then the host's, during the write-back", false, true, kDuringWriteBack},
        {"two others in one entry, array running a task", false, false, kSameEntryWithATask},
        {"another flush and the host's in one entry, array running a task", false, true, kSameEntryWithATask},
    };
    uint32_t tag = 90;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_completed.clear();
        bus_.SetDeferred(false);
        Put(3, 0, 8, ++tag);
        bus_.SetDeferred(true);
        QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[3];
        a->TransformType = c.when == kSameEntryWithATask ? uint32_t{QM_TRANSFORM_CHECK_REDUNDANCY} : 0u;
        // A host read under way: an idle array's flush drains it first.
        QM_Ioc* inFlight = Request(3, QM_IOC_READ, 512, 8);
        CacheDriver::Enter([&] { QM_TrackInsert(inFlight, QM_TRACK_EXTERNAL); });
        auto make = [&](bool hostFlush) -> QM_Ioc* {
            return hostFlush ? Request(3, QM_IOC_FLUSH_CACHE, 0, 0) : Walker(3, 0, 0);
        };
        QM_Ioc* first = make(c.firstIsHost);
        QM_Ioc* second = make(c.secondIsHost);
        auto start = [&](QM_Ioc* flush, bool hostFlush) {
            if (hostFlush)
                QM_PerformIo(flush);
            else
                QM_FlushCacheLogicalDevice(static_cast<QM_CoreIoc*>(flush));
        };
        if (c.when == kSameEntryWithATask) {
            CacheDriver::Enter([&] {
                start(first, c.firstIsHost);
                start(second, c.secondIsHost);
            });
        } else {
            CacheDriver::Enter([&] { start(first, c.firstIsHost); });
            if (c.when == kDuringDrain) CacheDriver::Enter([&] { start(second, c.secondIsHost); });
            EXPECT_EQ(bus_.Pending(), 0u) << "nothing is written while a host request runs";
        }
        CacheDriver::Enter([&] {
            QM_TrackRemove(inFlight);
            QM_CallExitDriver(inFlight);
        });
        EXPECT_EQ(CompletionsOf(inFlight), 1u);
        ASSERT_EQ(bus_.Pending(), 1u) << "the first flush writes the line back";
        if (c.when == kDuringWriteBack) CacheDriver::Enter([&] { start(second, c.secondIsHost); });
        EXPECT_EQ(CompletionsOf(first), 0u);
        EXPECT_EQ(CompletionsOf(second), 0u) << "answered while the line was not yet on the member";
        CacheDriver::Enter([&] { bus_.CompleteAll(); });
        ASSERT_EQ(CompletionsOf(first), 1u) << "the first flush never ended";
        EXPECT_EQ(first->ReturnStatus, QM_STS_SUCCESS);
        ASSERT_EQ(CompletionsOf(second), 1u) << "the second flush never ended";
        EXPECT_EQ(second->ReturnStatus, QM_STS_SUCCESS);
        ASSERT_EQ(g_completed.size(), 3u);
        EXPECT_EQ(g_completed[1].block, first);
        EXPECT_EQ(g_completed[2].block, second);
        EXPECT_EQ(Lines(3), 0u);
        ExpectImage(3, 0, 8, shadow_[3]);
        EXPECT_EQ(a->pWholeFlushHolder.get(), nullptr);
        EXPECT_EQ(a->pDrainIoc.get(), nullptr);
        EXPECT_EQ(a->StartedIo, 0u);
        EXPECT_NE(QM_CoreLogicalDeviceDriverArray[3].pStartIo.get(), QM_DrainDriver) << "back in service";
        EXPECT_EQ(QM_ReservedIocCount, 0u);
        // A flush after both starts and ends at once: nothing was left waiting.
        bus_.SetDeferred(false);
        QM_Ioc* after = Request(3, QM_IOC_FLUSH_CACHE, 0, 0);
        CacheDriver::Enter([&] { QM_PerformIo(after); });
        EXPECT_EQ(CompletionsOf(after), 1u);
    }
}

}  // namespace
}  // namespace zd::test::cache
