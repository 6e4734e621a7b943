// Cache strategy of a request and the retire scheduler: when to write back, the pass limits,
// where write-back continues, and what happens to lines whose array is gone or has moved.
#include "cache_fixture.h"

namespace zd::test::cache {
namespace {

constexpr uint32_t kRW = QM_LD_CACHE_READ | QM_LD_CACHE_WRITE;
constexpr uint32_t kBuffered = kRW | QM_CACHE_STRATEGY_BUFFERED;

class Strategy : public CacheTest {
protected:
    void SetUp() override {
        CacheTest::SetUp();
        SetUpCache(64);
        CachedArray(3, QM_RAID10N, 2, 1, 1u << 20);   // stripe
        CachedArray(4, QM_RAID50, 1, 4, 3u << 20);    // parity set of four
        CachedArray(5, QM_RAID10N, 1, 2, 1u << 20);   // two-way mirror
        CachedArray(6, QM_RAID10N, 1, 1, 1u << 20)->Cache = QM_LD_CACHE_READ;
        CachedArray(7, QM_RAID10N, 1, 1, 1u << 20)->State = QM_LOGICAL_STATE_OFFLINE;
    }
    // Dirty lines written through the driver, the bus holding every member request.
    void DirtyLines(uint16_t slot, std::initializer_list<uint64_t> lines) {
        for (uint64_t line : lines) Write(slot, line, 8, 100 + static_cast<uint32_t>(line));
    }
};

struct StrategyCase {
    const char* name;
    uint16_t slot;
    uint32_t flags, coreFlags;
    uint32_t state;  // 0: as made
    bool battery, shutdown, readBypass, writeBypass, external, pio;
    uint32_t strategy, copies, result;
};

class StrategyTable : public Strategy, public testing::WithParamInterface<StrategyCase> {};

TEST_P(StrategyTable, DecidesBufferedOrBypass) {
    const StrategyCase c = GetParam();
    if (c.state != 0) QM_CoreLogicalDeviceArray[c.slot]->State = c.state;
    QM_BatteryIsOk = c.battery ? 1 : 0;
    QM_ShutdownInProgress = c.shutdown ? 1 : 0;
    QM_DoReadBypass = c.readBypass ? 1 : 0;
    QM_DoWriteBypass = c.writeBypass ? 1 : 0;
    init_->UseExternalMode = c.external ? 1 : 0;
    init_->UseInternalMode = c.external ? 0 : 1;
    QM_HW_OS_UsePio = c.pio ? 1 : 0;
    QM_CoreIoc* b = Locker(c.slot, 0, 8, c.flags, 0);
    b->CoreFlags = c.coreFlags;
    b->pLogicalDevice = nullptr;
    b->CopyCount = 99;
    EXPECT_EQ(QM_SetCacheStrategy(b), c.result);
    QM_HW_OS_UsePio = 0;
    if (c.result == QM_LOGICAL_STATE_OFFLINE) return;
    EXPECT_EQ(b->pLogicalDevice, QM_CoreLogicalDeviceArray[c.slot]);
    EXPECT_EQ(b->CacheStrategy, c.strategy);
    EXPECT_EQ(b->CopyCount, c.copies);
}

std::string StrategyName(const testing::TestParamInfo<StrategyCase>& info) { return info.param.name; }

constexpr uint32_t W = QM_IOC_WRITE, R = QM_IOC_READ;
INSTANTIATE_TEST_SUITE_P(
    Cases, StrategyTable,
    testing::Values(
        StrategyCase{"NormalWriteBuffered", 3, W, 0, 0, true, false, false, false, false, false, kBuffered, 1, 512},
        StrategyCase{"NormalReadBuffered", 3, R, 0, 0, true, false, false, false, false, false, kBuffered, 1, 512},
        StrategyCase{"ReadBypassSwitch", 3, R, 0, 0, true, false, true, false, false, false, 2, 1, 512},
        StrategyCase{"WriteBypassSwitch", 3, W, 0, 0, true, false, false, true, false, false, 2, 1, 512},
        StrategyCase{"NoWriteCacheWritesGoAround", 6, W, 0, 0, true, false, false, false, false, false, 2, 1, 512},
        StrategyCase{"NoWriteCacheReadsBuffered", 6, R, 0, 0, true, false, false, false, false, false,
                     QM_LD_CACHE_READ | 1, 1, 512},
        StrategyCase{"CriticalWriteBuffered", 3, W, 0, 513, true, false, false, true, false, false, kBuffered, 1, 513},
        StrategyCase{"Raid5WriteBuffered", 4, W, 0, 0, true, false, false, true, false, false, kBuffered, 1, 512},
        StrategyCase{"BatteryLostNoWriteCache", 3, W, 0, 0, false, false, false, false, false, false, 2, 1, 512},
        StrategyCase{"BatteryLostCriticalBufferedWithoutWriteCache", 3, W, 0, 513, false, false, false, false, false,
                     false, QM_LD_CACHE_READ | 1, 1, 513},
        StrategyCase{"ShutdownNoWriteCache", 3, W, 0, 0, true, true, false, false, false, false, 2, 1, 512},
        StrategyCase{"MirrorWriteThroughReachesBothCopies", 5, W, 0, 0, true, false, false, true, false, false, 2, 2,
                     512},
        StrategyCase{"MirrorWriteBackOneCopy", 5, W, 0, 0, true, false, false, false, false, false, kBuffered, 1, 512},
        StrategyCase{"ExternalMode", 3, W, 0, 0, true, false, false, false, true, false, kRW | 0x201, 1, 512},
        StrategyCase{"ProgrammedIoDropsWriteCache", 3, W, 0, 513, true, false, false, false, false, true,
                     QM_LD_CACHE_READ | 1, 1, 513},
        StrategyCase{"InternalIoGoesAround", 3, W, 0x200, 0, true, false, false, false, false, false, 2, 1, 512},
        StrategyCase{"StreamReadBuffered", 3, R | QM_IOC_STREAM_READ, 0, 0, true, false, true, false, false, false,
                     kBuffered, 1, 512},
        StrategyCase{"OfflineArray", 7, W, 0, 0, true, false, false, false, false, false, 0, 0, 514},
        StrategyCase{"NoArray", 9, W, 0, 0, true, false, false, false, false, false, 0, 0, 514}),
    StrategyName);

// The first request whose data is not 8-byte aligned switches the core to external mode for
// good and is itself buffered.
TEST_F(Strategy, UnalignedBufferSwitchesToExternalMode) {
    QM_DoWriteBypass = 1;
    QM_CoreIoc* b = Locker(3, 0, 8, QM_IOC_WRITE, 0);
    b->AddrList.pAddr[0] = {0x10003, 512};
    EXPECT_EQ(QM_SetCacheStrategy(b), 512u);
    EXPECT_EQ(b->CacheStrategy & 3u, QM_CACHE_STRATEGY_BUFFERED);
    EXPECT_EQ(QM_ForcedExternalMode, 1u);
    EXPECT_EQ(init_->UseInternalMode, 0u);
    QM_CoreIoc* next = Locker(3, 0, 8, QM_IOC_WRITE, 0);
    EXPECT_EQ(QM_SetCacheStrategy(next), 512u);
    EXPECT_EQ(next->CacheStrategy & 3u, QM_CACHE_STRATEGY_BUFFERED) << "internal mode is off for good";
}

// While the core shuts down (its write-back held on the bus) a new write gets no write cache: the
// final write-back may already have passed its line.  A write-back alone (flush-cache request)
// keeps the write cache; after either, writes are buffered again.
TEST_F(Strategy, WritesDuringAShutdownGoAroundTheCache) {
    for (const uint32_t flags : {0u, uint32_t{QM_IOC_FLUSH_CACHE}}) {
        SCOPED_TRACE(flags);
        bus_.SetDeferred(true);
        QM_ActiveBuffersLimitLower = 1000;  // only the shut-down writes back
        DirtyLines(5, {0, 128});
        QM_CoreIoc* shutdown = QM_GetIocNonBlocking(nullptr);
        ASSERT_NE(shutdown, nullptr);
        shutdown->Flags = flags;
        shutdown->pCallback = Completed;
        g_completed.clear();
        CacheDriver::Enter([&] { QM_ConfigShutdown(shutdown); });
        ASSERT_GT(bus_.Pending(), 0u) << "the write-back waits on the bus";
        ASSERT_EQ(CompletionsOf(shutdown), 0u);
        QM_CoreIoc* during = Locker(3, 0, 8, QM_IOC_WRITE, 0);
        EXPECT_EQ(QM_SetCacheStrategy(during), 512u);
        EXPECT_EQ(during->CacheStrategy, flags == 0 ? 2u : kBuffered);
        for (int i = 0; i < 100 && CompletionsOf(shutdown) == 0; i++) CacheDriver::Enter([&] { bus_.CompleteAll(); });
        ASSERT_EQ(CompletionsOf(shutdown), 1u);
        EXPECT_EQ(QM_DirtyLru.Entries, 0u);
        QM_CoreIoc* after = Locker(3, 0, 8, QM_IOC_WRITE, 0);
        EXPECT_EQ(QM_SetCacheStrategy(after), 512u);
        EXPECT_EQ(after->CacheStrategy, kBuffered);
        QM_FreeIoc(during);
        QM_FreeIoc(after);
        QM_FreeIoc(shutdown);
    }
}

struct RetireCase {
    uint32_t io, core, dirty, bus, inProgress;
    bool battery, retire;
};
class ShouldRetireTable : public Strategy, public testing::WithParamInterface<RetireCase> {};

TEST_P(ShouldRetireTable, IdlePressureOrBattery) {
    const RetireCase c = GetParam();
    QM_IoWriteActivity = c.io;
    QM_Stats.CoreIocActive = c.core;
    QM_DirtyLru.Entries = c.dirty;
    QM_DirtyLru.Buffers = c.dirty;
    QM_Stats.BusIocActive = c.bus;
    QM_BuffersInProgress = c.inProgress;
    QM_BatteryIsOk = c.battery ? 1 : 0;
    ASSERT_EQ(QM_ActiveBuffersLimitLower, 24u);
    EXPECT_EQ(QM_ShouldRetire(), c.retire ? 1u : 0u);
    QM_DirtyLru = QM_Lru{};
}

INSTANTIATE_TEST_SUITE_P(Cases, ShouldRetireTable,
                         testing::Values(RetireCase{0, 0, 1, 0, 0, true, true},      // idle with dirty data
                                         RetireCase{1, 0, 1, 0, 0, true, false},     // host writes seen
                                         RetireCase{0, 1, 1, 0, 0, true, false},     // requests in flight
                                         RetireCase{0, 0, 0, 0, 0, true, false},     // nothing dirty
                                         RetireCase{0, 0, 1, 1000, 0, true, false},  // the bus is busy
                                         RetireCase{1, 1, 4, 0, 20, true, true},     // 24 buffers: pressure
                                         RetireCase{1, 1, 4, 0, 19, true, false},
                                         RetireCase{1, 1, 0, 0, 0, false, true}));   // battery lost

struct GateCase {
    uint32_t queued, active, depth, raid5, configDone;
    uint32_t started;
};
class RetireGate : public Strategy, public testing::WithParamInterface<GateCase> {};

// At most three write-backs a pass, none while too many wait or are in flight, limits ignored
// during start-up.
TEST_P(RetireGate, LimitsOfAPass) {
    const GateCase c = GetParam();
    bus_.SetDeferred(true);
    QM_BatteryIsOk = 1;
    QM_FlushBurstLimit = 3;
    QM_ActiveBuffersLimitLower = 1000;  // no pressure: nothing retires by itself
    DirtyLines(3, {0, 128, 256, 384, 512});
    ASSERT_EQ(QM_DirtyLru.Entries, 5u);
    QM_FlushResourceQueueEntries = c.queued;
    QM_ActiveFlushes = c.active;
    QM_WriteQueueData.MaxActive = c.depth;
    QM_ActiveRaid5Flushes = c.raid5;
    QM_InitConfigDone = c.configDone;
    const uint32_t before = QM_Stats.FlushAccessed;
    CacheDriver::Enter([] { QM_RetireDirtyData(); });
    EXPECT_EQ(QM_Stats.FlushAccessed - before, c.started);
    EXPECT_EQ(QM_DirtyLru.Entries, 5u - c.started);
    QM_FlushResourceQueueEntries = 0;
}

INSTANTIATE_TEST_SUITE_P(Cases, RetireGate,
                         testing::Values(GateCase{50, 3, 0, 64, 1, 3}, GateCase{51, 0, 0, 0, 1, 0},
                                         GateCase{0, 4, 0, 0, 1, 0}, GateCase{0, 4, 1, 0, 1, 3},
                                         GateCase{0, 0, 0, 65, 1, 0}, GateCase{51, 9, 0, 65, 0, 3}));

struct PositionCase {
    uint64_t line, next;
};
class RetirePosition : public Strategy, public testing::WithParamInterface<PositionCase> {};

// On a four-member parity set write-back continues at the next stripe row; the row's
// write-back takes the line.
TEST_P(RetirePosition, ParitySetContinuesAtTheNextRow) {
    const PositionCase c = GetParam();
    QM_ActiveBuffersLimitLower = 1000;
    DirtyLines(4, {c.line});
    bus_.ClearLog();
    CacheDriver::Enter([] { QM_RetireDirtyData(); });
    EXPECT_EQ(QM_LastLogicalBlockRetired, c.next);
    EXPECT_EQ(QM_LastLogicalDev, 4u);
    EXPECT_EQ(QM_DirtyLru.Entries, 0u) << "written back";
    ASSERT_NE(Line(4, c.line), nullptr);
    EXPECT_FALSE(QM_IsTagDirty(Line(4, c.line)));
    EXPECT_EQ(Line(4, c.line)->Failed, 0u);
    size_t writes = 0;
    for (const auto& r : bus_.Log()) writes += (r.flags & QM_IOC_WRITE) != 0;
    EXPECT_EQ(writes, 2u) << "the line's dirty span and the parity";
}

INSTANTIATE_TEST_SUITE_P(Cases, RetirePosition,
                         testing::Values(PositionCase{0, 384}, PositionCase{128, 384}, PositionCase{256, 768}));

// Other arrays continue at the next line, found first whatever the list's order.
TEST_F(Strategy, WriteBackContinuesAlongTheArray) {
    bus_.SetDeferred(true);
    QM_ActiveBuffersLimitLower = 1000;
    QM_FlushBurstLimit = 1;
    DirtyLines(3, {640, 128, 512, 0});
    QM_LastLogicalBlockRetired = 512;
    QM_LastLogicalDev = 3;
    CacheDriver::Enter([] { QM_RetireDirtyData(); });
    EXPECT_NE(Line(3, 512)->pActiveHead, nullptr) << "the line at the position";
    EXPECT_EQ(QM_LastLogicalBlockRetired, 640u);
    CacheDriver::Enter([] { QM_RetireDirtyData(); });
    EXPECT_NE(Line(3, 640)->pActiveHead, nullptr) << "then the next";
    EXPECT_EQ(QM_LastLogicalBlockRetired, 768u);
    CacheDriver::Enter([] { QM_RetireDirtyData(); });
    EXPECT_NE(Line(3, 128)->pActiveHead, nullptr) << "nothing there: the list's tail";
}

// A failed line reaching the retire point is dropped: its data is lost and the administrator
// told.
TEST_F(Strategy, FailedLineIsDroppedWithMessage1048) {
    DirtyLines(3, {256});
    QM_CacheTag* t = Line(3, 256);
    ASSERT_EQ(t->pLru, &QM_DirtyLru);
    t->Failed = 1;
    const uint32_t free = QM_FreeDataBufferCount;
    CacheDriver::Enter([] { QM_RetireDirtyData(); });
    char line[96];
    std::snprintf(line, sizeof line, "Freeing failed tag tag:0x%08x blk:0x%08x\n", QM_PtrToU32(t), 256u);
    EXPECT_EQ(CountPrinted(line), 1u);
    ASSERT_EQ(PostedCount(QM_MSG_DELAYED_WRITE_LOST), 1u);
    EXPECT_EQ(g_posted[0].p1, 3u);
    EXPECT_EQ(Line(3, 256), nullptr);
    EXPECT_EQ(QM_FreeDataBufferCount, free + 1);
    EXPECT_EQ(t->Failed, 0u) << "freed";
    EXPECT_TRUE(bus_.Log().empty()) << "nothing written";
}

// A line whose array is gone: "Dirty Buffers No Device", marked failed, then dropped.  Before
// the configuration is read it is only set aside.
TEST_F(Strategy, LineOfAVanishedArray) {
    DirtyLines(3, {128});
    QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[3];
    QM_CoreLogicalDeviceArray[3] = nullptr;
    QM_InitConfigFlushDone = 0;
    CacheDriver::Enter([] { QM_RetireDirtyData(); });
    EXPECT_EQ(CountPrinted("Dirty Buffers No Device"), 0u);
    QM_CacheTag* t = Line(3, 128);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->Failed, 0u) << "set aside, not failed";
    EXPECT_EQ(t->pLru, &QM_DirtyLru);
    EXPECT_EQ(PostedCount(QM_MSG_DELAYED_WRITE_LOST), 0u);

    QM_InitConfigFlushDone = 1;
    CacheDriver::Enter([] { QM_RetireDirtyData(); });
    EXPECT_EQ(CountPrinted("Dirty Buffers No Device dev:3 blk:128 \n"), 1u);
    EXPECT_EQ(PostedCount(QM_MSG_DELAYED_WRITE_LOST), 1u);
    EXPECT_EQ(Line(3, 128), nullptr);
    EXPECT_TRUE(bus_.Log().empty());
    QM_CoreLogicalDeviceArray[3] = a;
}

// The array a line was written for moved to another slot and another array took the old one:
// the line follows its array (handle and mirror) and lands on its members, not the other's.
TEST_F(Strategy, LineFollowsItsArrayToAnotherSlot) {
    Write(5, 64, 8, 77);
    QM_CacheTag* t = Line(5, 64);
    ASSERT_NE(t, nullptr);
    QM_CoreLogicalDevice* mirror = QM_CoreLogicalDeviceArray[5];
    QM_CoreLogicalDeviceArray[8] = mirror;
    mirror->ID.DeviceHandle.Internal = 8;
    QM_ConfigUpdateDriver(8);
    QM_CoreLogicalDeviceArray[5] = QM_CoreLogicalDeviceArray[3];  // another array in the old slot
    CacheDriver::Enter([] { QM_RetireDirtyData(); });
    EXPECT_EQ(QM_DirtyLru.Entries, 0u);
    ASSERT_EQ(bus_.Log().size(), 2u) << "one write per copy";
    for (const auto& r : bus_.Log()) {
        EXPECT_TRUE(r.handle == ElementHandle(5, 0, 0) || r.handle == ElementHandle(5, 0, 1)) << r.handle;
        EXPECT_EQ(r.status, QM_STS_SUCCESS);
    }
    auto* slot = QM_U32ToPtr<QM_MiniTag>(QM_MiniTagStart + 48 * static_cast<uint32_t>(t - QM_CacheTagStart));
    EXPECT_EQ(slot->Handle.Internal, 8u) << "mirrored under the new handle";
    Shadow shadow;
    shadow.assign(1u << 20, kNeverWritten);
    shadow.Set(64, 8, 77);
    QM_CoreLogicalDeviceArray[5] = mirror;  // for the image check's map
    ExpectImage(5, 64, 8, shadow, 2);
}

// A lock request for the moved array finds the line cached under the old slot instead of
// caching it twice.
TEST_F(Strategy, LockRequestAdoptsALineOfAMovedArray) {
    Write(5, 64, 8, 77);
    QM_CacheTag* t = Line(5, 64);
    QM_CoreLogicalDevice* mirror = QM_CoreLogicalDeviceArray[5];
    QM_CoreLogicalDeviceArray[8] = mirror;
    QM_CoreLogicalDeviceArray[5] = nullptr;
    ASSERT_TRUE(driver_.Write(8, 80, 8, 78));
    EXPECT_EQ(Line(8, 64), t);
    EXPECT_EQ(t->MiniTag.DirtyMask[2], 0x00FF00FFu) << "both writes in one line";
    EXPECT_EQ(QM_DirtyLru.Entries, 1u);
    QM_CoreLogicalDeviceArray[5] = mirror;
}

}  // namespace
}  // namespace zd::test::cache
