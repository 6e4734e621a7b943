// The serializer, the accounted-size list and the periodic passes: data rate (clock, battery,
// bypass decisions, quiet-period bitmap clearing), throttle and the touched-map loop.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../core_cache/cache_fixture.h"
#include "qm_bitmap.h"
#include "qm_genio.h"
#include "qm_ondisk.h"
#include "qm_serializer.h"
#include "qm_simpleio.h"

namespace zd::test::paths {
namespace {

using namespace zd::test::cache;

// Fixture for the passes that re-arm themselves. Run starts a block, whose wait is then parked in
// g_delays with its length in g_delayMs; Expire ends the parked waits, so a test steps through
// seconds or minutes without sleeping. The state under test is global, which is why SetUp puts so
// much of it back to a known value.
class TimersTest : public CacheTest {
protected:
    void SetUp() override {
        CacheTest::SetUp();
        // The battery poll and the quiet-period clearing are chosen from the tick count, so each
        // test has to start counting from zero.
        QM_Ticks = 0;
        QM_DoTRM = 1;
        QM_TouchedMapDelayLoop = 0;
        QM_NoMapClear = 0;
        QM_ReadQueueData = QM_WriteQueueData = QM_QueueData{};
        QM_ForceReadCache = QM_ForceWriteCache = 0;
        // These lists are globals and the serializer test finishes with requests still on its
        // list. A leftover head would make the first request of another test wait.
        QM_SerializerListHead = QM_SerializerListTail = nullptr;
        QM_AccountedSizeHead = QM_AccountedSizeTail = nullptr;
        g_battery = 1;
        init_->pMidBattery = Battery;
    }
    void TearDown() override {
        // A stop left set would end the periodic blocks of a later test instead of re-arming them.
        QM_StopDelay = 0;
        CacheTest::TearDown();
    }
    static inline uint32_t g_battery = 1;
    // Stands in for the battery query. It fills in just the first output and reads g_battery at
    // call time, so a test can change the answer between two passes.
    static uint32_t Battery(uint32_t* f1, uint32_t*, uint32_t*, uint32_t*, uint32_t*, uint32_t*) {
        *f1 = g_battery;
        return 1;
    }
    QM_CoreIoc* Block() {
        QM_CoreIoc* b = QM_GetIocNonBlocking(nullptr);
        return b;
    }
    // The step runs inside Enter, which also drains the ready queue, so callbacks the step
    // schedules have run by the time Run returns.
    static void Run(QM_IocCallback step, QM_CoreIoc* b) {
        CacheDriver::Enter([&] { step(b); });
    }
    // One call ends the current waits. A block that re-arms itself is parked again afterwards, so
    // N calls drive N further passes.
    static void Expire() {
        CacheDriver::Enter([] { ExpireDelays(); });
    }
    // Blocks on the ready queue, in order.
    static std::vector<QM_Ioc*> Ready() {
        std::vector<QM_Ioc*> out;
        // The walk ends at the tail as well as on null, so it does not depend on the last block's
        // link being cleared.
        for (QM_Ioc* b = pCallbackReadyQueueHead; b != nullptr; b = b->pBlockedDownLink) {
            out.push_back(b);
            if (b == pCallbackReadyQueueTail) break;
        }
        return out;
    }
};

// ---- serializer and accounting ----------------------------------------------------------------------

inline std::vector<std::string> g_steps;
// A request's generation step: admitted by the serializer, it "generates" in two rounds through
// the ready queue and lets the next request in after its last.
void Generate(QM_Ioc* r) {
    // IocLineNumber is borrowed as an identity here: 0, 1 and 2 become A, B and C in the step log.
    const std::string name(1, static_cast<char>('A' + r->IocLineNumber));
    if (r->State == 0) {
        // Zero means another request is ahead. State stays 0, so when the request is called again
        // it comes back through this branch and asks once more, this time as the head.
        if (QM_InsertSerializerList(r) == 0) {
            g_steps.push_back(name + " waits");
            return;
        }
        // State has to change before the block is queued again; otherwise the second round would
        // ask the serializer again instead of finishing.
        r->State = 1;
        g_steps.push_back(name + " child 1");
        QM_ScheduleCallback(r);
        return;
    }
    g_steps.push_back(name + " child 2");
    // Hands the turn on. Without this call the waiting requests would never be called again, as
    // they left the ready queue when they were refused.
    QM_StartNextSerialized();
}

TEST_F(TimersTest, SerializerLetsOneRequestGenerateAtATimeInArrivalOrder) {
    g_steps.clear();
    std::vector<QM_Ioc*> requests;
    for (uint32_t i = 0; i < 3; i++) {
        QM_Ioc* r = New<QM_Ioc>();
        r->IocLineNumber = i;
        r->pCallback = Generate;
        requests.push_back(r);
    }
    // All three are queued before any of them runs. A's second round therefore lands behind B and
    // C, which both ask while A still holds the turn.
    CacheDriver::Enter([&] {
        for (QM_Ioc* r : requests) QM_ScheduleCallback(r);
    });
    const std::vector<std::string> expected = {"A child 1", "B waits",   "C waits",   "A child 2",
                                               "B child 1", "B child 2", "C child 1", "C child 2"};
    EXPECT_EQ(g_steps, expected);
    EXPECT_EQ(QM_SerializerListHead, nullptr);
    EXPECT_EQ(QM_SerializerListTail, nullptr);
    // The head asking again is still the head.
    EXPECT_EQ(QM_InsertSerializerList(requests[0]), 1u);
    // Asking twice does not change the answer for the head, while a different request behind it is
    // told to wait.
    EXPECT_EQ(QM_InsertSerializerList(requests[0]), 1u);
    EXPECT_EQ(QM_InsertSerializerList(requests[1]), 0u);
}

// A request that ends behind the oldest one leaves its size with the oldest, and the outstanding
// total drops when that one ends. With 100, 50 and 30 the first block grows to 150, then 180, and
// the total goes from 180 straight to 0.
TEST_F(TimersTest, AccountedSizeIsReleasedOnlyWhenTheOldestRequestEnds) {
    QM_CoreIoc* blocks[3];
    const uint32_t sizes[3] = {100, 50, 30};
    for (uint32_t i = 0; i < 3; i++) {
        blocks[i] = New<QM_CoreIoc>();
        blocks[i]->SectorCount = sizes[i];
        QM_InsertAccountedList(blocks[i]);
    }
    // Inserting into the list does not add to the total, so the test sets the sum 100 + 50 + 30 by
    // hand.
    QM_AccountedSizeOutstanding = 180;  // as admission counted them
    QM_RemoveAccountedList(blocks[1]);
    EXPECT_EQ(blocks[0]->AccountedSize, 150u);
    EXPECT_EQ(QM_AccountedSizeOutstanding, 180u);
    QM_RemoveAccountedList(blocks[2]);
    EXPECT_EQ(blocks[0]->AccountedSize, 180u);
    EXPECT_EQ(QM_AccountedSizeTail, blocks[0]);
    EXPECT_EQ(QM_AccountedSizeOutstanding, 180u);
    QM_RemoveAccountedList(blocks[0]);
    EXPECT_EQ(QM_AccountedSizeOutstanding, 0u);
    EXPECT_EQ(QM_AccountedSizeHead, nullptr);
    EXPECT_EQ(QM_AccountedSizeTail, nullptr);
    QM_RemoveAccountedList(blocks[0]);  // no longer listed: nothing happens
    EXPECT_EQ(QM_AccountedSizeOutstanding, 0u);

    // The oldest ending first releases its own size at once.
    for (uint32_t i = 0; i < 3; i++) QM_InsertAccountedList(blocks[i]);
    QM_AccountedSizeOutstanding = 180;
    QM_RemoveAccountedList(blocks[0]);
    // 180 - 100 = 80. This also shows that insertion sets the accounted size afresh: blocks[0]
    // ended the first half at 180, and keeping that would have left 0.
    EXPECT_EQ(QM_AccountedSizeOutstanding, 80u);
    EXPECT_EQ(QM_AccountedSizeHead, blocks[1]);
}

// ---- data-rate pass ----------------------------------------------------------------------------------

TEST_F(TimersTest, DataRatePassTicksOncePerSecondRearmsAndCountsActivity) {
    QM_CoreLogicalDevice* a = MakeArray(3, QM_RAID10N, 1, 2, 100000);
    a->ActivityCount = 5;
    QM_CoreIoc* b = Block();
    Run(QM_DoDataRates, b);
    EXPECT_EQ(QM_Ticks, 1u);
    EXPECT_EQ(g_delayMs, (std::vector<uint32_t>{1000}));
    EXPECT_EQ(a->LastActivityCount, 5u);
    EXPECT_EQ(a->ActivityCount, 0u);
    // No throttle block is running in this test, so the zero seen below comes from the data-rate
    // pass itself.
    QM_IosThisUnit = 9;
    // The first pass made the tick 1 and three more make it 4. One wait remains because the same
    // block is re-armed each time.
    for (uint32_t i = 0; i < 3; i++) Expire();
    EXPECT_EQ(QM_Ticks, 4u);
    EXPECT_EQ(QM_IosThisUnit, 0u);
    EXPECT_EQ(b->ReturnStatus, QM_STS_SUCCESS);
    EXPECT_EQ(g_delays.size(), 1u);
}

TEST_F(TimersTest, BatteryIsPolledEveryTenTicks) {
    g_battery = 0;
    QM_CoreIoc* b = Block();
    // The poll tests the tick before the pass advances it. This pass sees 0, the nine below see 1
    // to 9, and the tenth expiry sees 10.
    Run(QM_DoDataRates, b);  // tick 0 polls
    EXPECT_EQ(QM_BatteryIsOk, 0u);
    g_battery = 1;
    for (uint32_t i = 0; i < 9; i++) Expire();  // ticks 1 to 9 do not
    EXPECT_EQ(QM_BatteryIsOk, 0u);
    Expire();  // tick 10
    EXPECT_EQ(QM_BatteryIsOk, 1u);
}

TEST_F(TimersTest, ForcedCoreExitFailsOnePass) {
    QM_ForceErrorInit();
    uint32_t index = 0;
    // The search starts at 1, which leaves index 0 free to mean that the name was not found.
    for (uint32_t i = 1; i < QM_NextFreeError; i++)
        if (std::strcmp(QM_ForceErrorArray[i].RoutineName, "FORCE_CORE_EXIT") == 0) index = i;
    ASSERT_NE(index, 0u);
    ASSERT_EQ(QM_SetForceError(QM_FORCE_ERROR_PLAIN, index, 1, 0), 1u);
    QM_CoreIoc* b = Block();
    Run(QM_DoDataRates, b);
    // The error is reported in the block's status but does not break the loop: the wait is still
    // armed, and the next pass succeeds.
    EXPECT_EQ(b->ReturnStatus, QM_STS_IO_ERROR);
    EXPECT_EQ(g_delays.size(), 1u);  // still re-armed
    Expire();
    EXPECT_EQ(b->ReturnStatus, QM_STS_SUCCESS);
}

// The first four fields are inputs to one pass; bypass and rate are the values expected after it.
struct ReadCase {
    uint32_t maxActive, maxSectors, hitRate, force;
    uint32_t bypass, rate;
};
class ReadBypass : public TimersTest, public ::testing::WithParamInterface<ReadCase> {};
TEST_P(ReadBypass, FollowsRateAndHitRate) {
    const ReadCase& c = GetParam();
    // The rate is the product of the first two values, for example 2 * 32 = 64. The 3 is a request
    // count that the pass should reset.
    QM_ReadQueueData = {c.maxActive, c.maxSectors, 3};
    QM_ReadCacheStatHitRate = c.hitRate;
    QM_ForceReadCache = c.force;
    // 7 is neither outcome, so a pass that leaves the flag untouched fails the case.
    QM_DoReadBypass = 7;
    Run(QM_DoDataRates, Block());
    EXPECT_EQ(QM_DoReadBypass, c.bypass);
    EXPECT_EQ(QM_ReadRate, c.rate);
    if (c.maxActive != 0) {
        EXPECT_EQ(QM_ReadQueueData.RequestCount, 0u);
    }
}
// Neighbouring rows differ by one input to pin a limit: at 97 percent hits a rate of 200 is cached
// and 256 is bypassed, and at rate 64 a hit rate of 97 is cached and 96 is bypassed. The last row
// shows the force flag winning over a rate of 16384 with no hits.
INSTANTIATE_TEST_SUITE_P(Cases, ReadBypass,
                         ::testing::Values(ReadCase{0, 8, 100, 0, 1, 0},        // no parallel reads
                                           ReadCase{2, 32, 97, 0, 0, 64},       // two trips: high hits, low rate
                                           ReadCase{2, 100, 97, 0, 0, 200},     // one trip: under 256
                                           ReadCase{2, 128, 97, 0, 1, 256},     // rate too high for either
                                           ReadCase{2, 32, 96, 0, 1, 64},       // hit rate not above 96
                                           ReadCase{2, 0, 100, 0, 1, 0},        // a rate of 0
                                           ReadCase{4, 4096, 0, 1, 0, 16384})); // forced read cache

// All but the last field are inputs; bypass is the expected decision.
struct WriteCase {
    uint32_t maxActive, maxSectors, hitRate, sequential, force;
    uint32_t bypass;
};
class WriteBypass : public TimersTest, public ::testing::WithParamInterface<WriteCase> {};
TEST_P(WriteBypass, FollowsRateHitRateAndSequence) {
    const WriteCase& c = GetParam();
    QM_WriteQueueData = {c.maxActive, c.maxSectors, 3};
    QM_WriteCacheStatHitRate = c.hitRate;
    QM_SequentialWriteFlag = c.sequential;
    QM_ForceWriteCache = c.force;
    QM_DoWriteBypass = 7;
    Run(QM_DoDataRates, Block());
    EXPECT_EQ(QM_DoWriteBypass, c.bypass);
    // Unlike the read cases, the count is expected to be reset even when maxActive is 0.
    EXPECT_EQ(QM_WriteQueueData.RequestCount, 0u);
}
// Rows are paired around the limits. With maxActive 0, 2048 sectors are bypassed if sequential and
// cached if not. With four active at 97 percent hits, 4 * 256 = 1024 is cached and 4 * 512 = 2048
// is bypassed. With 64 active at 5 percent, 64 * 8 = 512 is bypassed, while a sequential 64 * 1 =
// 64 is cached.
INSTANTIATE_TEST_SUITE_P(Cases, WriteBypass,
                         ::testing::Values(WriteCase{0, 0, 0, 0, 0, 0},         // no writes in the last second
                                           WriteCase{0, 256, 0, 0, 0, 0},       // one small writer
                                           WriteCase{0, 2048, 0, 0, 0, 0},      // random: cached
                                           WriteCase{0, 2048, 0, 1, 0, 1},      // sequential and large: bypass
                                           WriteCase{0, 100, 0, 1, 0, 0},       // sequential but small
                                           WriteCase{4, 256, 97, 0, 0, 0},      // two trips: 1024
                                           WriteCase{4, 512, 97, 0, 0, 1},      // hits, but 2048 is too much
                                           WriteCase{64, 8, 5, 0, 0, 1},        // many writers
                                           WriteCase{64, 1, 5, 1, 0, 0},        // many, sequential, small
                                           WriteCase{2, 8, 50, 0, 0, 1},        // hits between the two rates
                                           WriteCase{64, 512, 50, 1, 1, 0}));   // forced write cache

// One pass a second makes 600 ticks ten minutes. Clearing needs a non-zero multiple of 600, no
// write since the last such check and an empty dirty list; each later row breaks one of these.
TEST_F(TimersTest, QuietTenMinutesClearTheBitmapsAndAWritePostponesIt) {
    struct Case {
        uint32_t ticks, writes, dirty;
        bool clears;
    };
    QM_CacheTag* tag = New<QM_CacheTag>();
    for (const Case c : {Case{600, 0, 0, true}, Case{1200, 0, 0, true}, Case{600, 1, 0, false},
                         Case{600, 0, 1, false}, Case{599, 0, 0, false}, Case{0, 0, 0, false}}) {
        QM_Ticks = c.ticks;
        QM_WritesWereActive = c.writes;
        // The tag is there just to make the head non-null. It is no real dirty line, so the head
        // is set back to null at the end.
        QM_DirtyLru.pHead = c.dirty ? tag : nullptr;
        QM_CoreIoc* b = Block();
        const uint32_t freeBefore = QM_FreeIocCount;
        QM_DoDataRates(b);  // not drained: the clearing block stays on the ready queue
        uint32_t clearing = 0;
        // The clearing block is on its way: either still to run, or inside the clearing with its
        // own continuation saved.
        for (QM_Ioc* r : Ready()) {
            const auto* cb = static_cast<QM_CoreIoc*>(r);
            if ((r->pCallback.get() == QM_FlushAllBitmapsDone && r->State == 1) ||
                (cb->pSaveCallback.get() == QM_FlushAllBitmapsDone && cb->SavedState == 1))
                clearing++;
        }
        EXPECT_EQ(clearing, c.clears ? 1u : 0u) << c.ticks << " " << c.writes << " " << c.dirty;
        // The write mark is reset at every ten-minute check, even one that did not clear, so a
        // write delays clearing to a later check rather than preventing it.
        if (c.ticks % 600 == 0 && c.ticks != 0) {
            EXPECT_EQ(QM_WritesWereActive, 0u);
        }
        CacheDriver::Enter([] {});
        EXPECT_EQ(QM_FreeIocCount, freeBefore);  // the clearing block went back
        // The block is still parked in g_delays from its own re-arm. Both lists are emptied before
        // the next case so that a freed block is never expired.
        QM_FreeIoc(b);
        g_delays.clear();
        g_delayMs.clear();
    }
    QM_DirtyLru.pHead = nullptr;
}

// ---- stops -----------------------------------------------------------------------------------------

TEST_F(TimersTest, StopEndsThePeriodicBlocksWith59WithoutRearming) {
    QM_CoreIoc* rate = Block();
    QM_CoreIoc* throttle = Block();
    QM_CoreIoc* touched = Block();
    Run(QM_DoDataRates, rate);
    Run(QM_DoThrottle, throttle);
    Run(QM_ClearTouchedMapsStart, touched);
    EXPECT_EQ(g_delayMs, (std::vector<uint32_t>{1000, 100, 500}));
    // The blocks are already waiting when the stop is set. They notice it when the wait ends, and
    // finish without doing their work, which is why the tick count must not move.
    QM_StopDelay = 1;
    const uint32_t ticks = QM_Ticks;
    Expire();
    for (QM_CoreIoc* b : {rate, throttle, touched}) EXPECT_EQ(b->ReturnStatus, QM_STS_CORE_STOPPED);
    EXPECT_TRUE(g_delays.empty());
    EXPECT_EQ(QM_Ticks, ticks);
    // A restart runs them again.
    QM_StopDelay = 0;
    // The same blocks are started again, so a stopped block must be reusable as it is.
    Run(QM_DoDataRates, rate);
    Run(QM_DoThrottle, throttle);
    Run(QM_ClearTouchedMapsStart, touched);
    EXPECT_EQ(g_delays.size(), 3u);
}

// ---- touched-map loop --------------------------------------------------------------------------------

TEST_F(TimersTest, TouchedMapsAreClearedHalfASecondAfterStartThenEvery1201Waits) {
    QM_CoreIoc* t = Block();
    Run(QM_ClearTouchedMapsStart, t);
    ASSERT_EQ(g_delayMs, (std::vector<uint32_t>{500}));
    Expire();
    EXPECT_EQ(QM_Stats.TouchedRegionMapWrites, 1u);
    // The first expiry cleared the maps and began a new count. The next 1200 waits pass without a
    // clearing, and the 1201st brings the second.
    for (uint32_t i = 0; i < 1200; i++) Expire();
    EXPECT_EQ(QM_Stats.TouchedRegionMapWrites, 1u);
    Expire();
    EXPECT_EQ(QM_Stats.TouchedRegionMapWrites, 2u);
    EXPECT_EQ(g_delays.size(), 1u);
    for (QM_Ioc* d : g_delays) EXPECT_EQ(d, t);
}

// Each round of the loop clears the bitmap of one healthy redundant array, in turn, once its
// dirty lines are written back: the bits in memory and the bitmap on disk.  A critical mirror
// keeps its bits.
TEST_F(TimersTest, EachTouchedMapRoundClearsOneArrayInTurnAfterWritingItsDataBack) {
    SetUpCache(64);
    QM_DoFlush = 0;  // no delayed write-back: what is dirty stays so until the round
    // The loop remembers where it got to in this global. Starting from 0 makes slot 3 the first
    // array to be cleared.
    QM_LastBitMapClearDeviceIndex = 0;
    struct Mirror {
        uint16_t slot;
        QM_CoreLogicalDevice* a;
        uint16_t disk;
        uint64_t area;
    };
    std::vector<Mirror> mirrors;
    for (uint16_t slot : {3, 4, 5}) {
        QM_CoreLogicalDevice* a = CachedArray(slot, QM_RAID10N, 1, 2, 1u << 20);
        QM_ConfigUpdateDriver(slot);
        QM_SetupLogicalBitmap(a, a->Capacity);
        ASSERT_TRUE(a->pBitMap);
        QM_SetMemLogicalBitmap64(a, 0, a->Capacity);
        const QM_CoreLogicalElement* e = a->Element(0, 0);
        // The on-disk bitmap is looked for 128 sectors into the space allocated to the first
        // element, on that element's disk.
        mirrors.push_back({slot, a, e->ID.DeviceHandle.Internal, e->AllocatedSpace.SectorOffset + 128});
        // Filled with ones beforehand, so zeros read back later prove that the round wrote the
        // sector, and ones prove that it did not.
        bus_.Write(mirrors.back().disk, mirrors.back().area, std::vector<uint8_t>(512, 0xFF));
    }
    // One failed half leaves slot 4 without redundancy. It is passed over without using up a
    // round, so the second clearing goes to slot 5.
    mirrors[1].a->Element(0, 1)->Flags |= QM_CORE_LOG_ELEMENT_DEVICE_FAILED;  // slot 4 critical
    auto marked = [](const QM_CoreLogicalDevice* a) {
        for (uint32_t i = 0; i < a->BitmapSize; i++)
            if (a->pBitMap[i] != 0) return true;
        return false;
    };
    // The dirty line belongs to slot 5, the last array to have its turn. It must survive the first
    // round and be on disk after the second.
    Write(5, 100, 8, 9);
    ASSERT_GT(QM_DirtyLru.Entries, 0u);

    QM_CoreIoc* t = Block();
    Run(QM_ClearTouchedMapsStart, t);
    Expire();
    EXPECT_FALSE(marked(mirrors[0].a));
    EXPECT_EQ(bus_.Read(mirrors[0].disk, mirrors[0].area), std::vector<uint8_t>(512, 0));
    EXPECT_TRUE(marked(mirrors[2].a)) << "one array a round";
    EXPECT_EQ(QM_DirtyLru.Entries, 1u) << "the other array's line waits for its round";
    // 1201 more waits bring the next round, as the test above counts them.
    for (uint32_t i = 0; i < 1201; i++) Expire();
    EXPECT_FALSE(marked(mirrors[2].a));
    EXPECT_EQ(bus_.Read(mirrors[2].disk, mirrors[2].area), std::vector<uint8_t>(512, 0));
    EXPECT_EQ(QM_DirtyLru.Entries, 0u) << "its data written back first";
    // The expected contents: everything unwritten except sectors 100 to 107, which hold the data
    // written above.
    Shadow written;
    written.assign(1u << 20, kNeverWritten);
    written.Set(100, 8, 9);
    ExpectImage(5, 100, 8, written, 2);
    EXPECT_TRUE(marked(mirrors[1].a)) << "a critical mirror keeps its bits";
    EXPECT_EQ(bus_.Read(mirrors[1].disk, mirrors[1].area), std::vector<uint8_t>(512, 0xFF));
    EXPECT_EQ(QM_Stats.TouchedRegionMapWrites, 2u);
    EXPECT_EQ(g_delays.size(), 1u) << "the loop goes on";
    EXPECT_EQ(pLockWaitingQueueHead, nullptr) << "the lock given back";
}

TEST_F(TimersTest, TouchedMapLoopStopsWithoutBitmapsOrWhenClearingIsOff) {
    QM_CoreIoc* t = Block();
    // Without bitmaps the loop ends at once and never arms its first wait. The clearing switch
    // below is looked at later, when that wait ends.
    QM_DoTRM = 0;
    Run(QM_ClearTouchedMapsStart, t);
    EXPECT_TRUE(g_delays.empty());
    QM_DoTRM = 1;
    QM_NoMapClear = 1;
    Run(QM_ClearTouchedMapsStart, t);
    Expire();  // the wait ends: no clearing, and no further wait
    EXPECT_EQ(QM_Stats.TouchedRegionMapWrites, 0u);
    EXPECT_TRUE(g_delays.empty());
}

TEST_F(TimersTest, TouchedMapClearingIsSkippedDuringARescanAndTheLoopGoesOn) {
    QM_CoreIoc* t = Block();
    // A rescan skips one round but keeps the loop alive, unlike the two switches in the previous
    // test, which end it.
    QM_ConfigRescanOn = 1;
    Run(QM_ClearTouchedMapsStart, t);
    Expire();
    EXPECT_EQ(QM_Stats.TouchedRegionMapWrites, 0u);
    EXPECT_EQ(g_delays.size(), 1u);  // waiting for the next round
    QM_ConfigRescanOn = 0;
}

// ---- throttle ----------------------------------------------------------------------------------------

TEST_F(TimersTest, ThrottleOpensANewUnitEvery100Ms) {
    QM_CoreIoc* b = Block();
    // A non-zero count before each pass shows that both the first call and the later expiry reset
    // it.
    QM_IosThisUnit = 40;
    Run(QM_DoThrottle, b);
    EXPECT_EQ(QM_IosThisUnit, 0u);
    EXPECT_EQ(g_delayMs, (std::vector<uint32_t>{100}));
    QM_IosThisUnit = 40;
    Expire();
    EXPECT_EQ(QM_IosThisUnit, 0u);
    EXPECT_EQ(g_delays.size(), 1u);
}

}  // namespace
}  // namespace zd::test::paths
