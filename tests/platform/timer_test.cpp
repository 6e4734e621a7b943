// The timer list: delays end in expiry order on the host's ticks, survive the rebase of
// the tick counter and never fire early when they cross the top of the counter.
#include <gtest/gtest.h>

#include <vector>

#include "qm_ioc.h"
#include "qm_sth_mailbox.h"
#include "qm_sth_timer.h"
#include "zd/corebench.h"
#include "zd/lowstack.h"

using zd::test::CoreBench;
using zd::test::RunBoot;

namespace {

struct Fired {
    uint32_t id;
    uint32_t tick;  // QM_CurrentTickCount when the continuation ran
    uint32_t status;
};
std::vector<Fired>* g_fired;

void Continuation(QM_Ioc* block) {
    g_fired->push_back({static_cast<QM_CoreIoc*>(block)->TaskRequestCode, QM_CurrentTickCount, block->ReturnStatus});
}

// A block that waits `ms` through the platform's delay service, as the engine's
// helpers prepare it.
QM_CoreIoc* Delay(uint32_t id, uint32_t ms) {
    auto* block = zd::test::LowNew<QM_CoreIoc>();
    block->pDevicePrivate = zd::test::LowAlloc(128);
    block->TaskRequestCode = id;
    block->MiddleCommand.milliseconds = ms;
    block->pMiddleCommand = &block->MiddleCommand;
    block->ReturnStatus = 99;
    block->pCallback = Continuation;
    QM_PrepareForExternalCall(block);
    QM_STH_MidDelay(block);
    return block;
}

// The timer list alone: host and core agree on the period without a start-up.
void UseTimerPeriod(CoreBench& bench, uint32_t ms) {
    bench.SetTimerPeriod(ms);
    QM_STH_Timer_Interval = ms;
}

void ExpectClean(const zd::test::BootResult& r) { EXPECT_TRUE(r.Clean()) << r.exit_code << " " << r.signal; }

TEST(Timer, DelaysEndInExpiryOrderOnTheTicks) {
    ExpectClean(RunBoot([](CoreBench& bench) {
        UseTimerPeriod(bench, 10);
        std::vector<Fired> fired;
        g_fired = &fired;
        bench.Ticks(10);  // tick 100
        ASSERT_EQ(QM_CurrentTickCount, 100u);
        // id, delay: equal expiries run latest request first.
        Delay(1, 30);
        Delay(2, 10);
        Delay(3, 20);
        Delay(4, 10);
        Delay(5, 0);
        Delay(6, 0);
        bench.Ticks(5);
        // A delay of d at tick 100 ends at the first tick message that sees more than 100 + d.
        const std::vector<std::pair<uint32_t, uint32_t>> expected = {{6, 110}, {5, 110}, {4, 120},
                                                                     {2, 120}, {3, 130}, {1, 140}};
        ASSERT_EQ(fired.size(), expected.size());
        for (size_t i = 0; i < fired.size(); i++) {
            EXPECT_EQ(fired[i].id, expected[i].first) << i;
            EXPECT_EQ(fired[i].tick, expected[i].second) << i;
            EXPECT_EQ(fired[i].status, QM_STS_SUCCESS);
        }
        EXPECT_EQ(qm_timer_head, nullptr);
        EXPECT_EQ(pCallbackReadyQueueHead, nullptr);
    }));
}

TEST(Timer, TicksArriveOnVirtualTime) {
    ExpectClean(RunBoot([](CoreBench& bench) {
        UseTimerPeriod(bench, 10);
        std::vector<Fired> fired;
        g_fired = &fired;
        Delay(1, 45);
        bench.RunFor(95 * zd::test::kBenchMilli);  // ticks at 10, 20, ... 90 ms
        EXPECT_EQ(QM_CurrentTickCount, 90u);
        EXPECT_EQ(bench.Now(), 95 * zd::test::kBenchMilli);
        ASSERT_EQ(fired.size(), 1u);
        EXPECT_EQ(fired[0].tick, 50u);
    }));
}

TEST(Timer, PendingExpiriesSurviveTheRebase) {
    ExpectClean(RunBoot([](CoreBench& bench) {
        UseTimerPeriod(bench, 10);
        std::vector<Fired> fired;
        g_fired = &fired;
        QM_CurrentTickCount = QM_TIMER_REBASE_TICK;
        QM_CoreIoc* block = Delay(7, 0x100);
        Delay(8, 0x200);
        bench.Tick();
        // Rebased to 0 before the tick's own advance.
        EXPECT_EQ(QM_CurrentTickCount, 10u);
        auto* entry = static_cast<QM_STH_TimerEntry*>(block->pDevicePrivate.get());
        EXPECT_EQ(entry->expiry, 0x100u);
        bench.Ticks(25);  // tick 260 > 0x100
        ASSERT_EQ(fired.size(), 0u);
        bench.Tick();
        ASSERT_EQ(fired.size(), 1u);
        EXPECT_EQ(fired[0].id, 7u);
        EXPECT_EQ(fired[0].tick, 260u);
        bench.Ticks(26);
        ASSERT_EQ(fired.size(), 2u);
        EXPECT_EQ(fired[1].id, 8u);
        EXPECT_EQ(fired[1].tick, 520u);
    }));
}

TEST(Timer, DelayCrossingTheTopOfTheCounterDoesNotFireEarly) {
    ExpectClean(RunBoot([](CoreBench& bench) {
        UseTimerPeriod(bench, 10);
        std::vector<Fired> fired;
        g_fired = &fired;
        // With nothing pending the counter ran past the rebase point unchanged.
        QM_CurrentTickCount = 0xFFFFFFF0u;
        Delay(1, 100);
        Delay(2, 5);
        bench.Tick();
        EXPECT_TRUE(fired.empty()) << "neither is due at the tick that sees the request's tick";
        // That tick rebased the counter: 5 ms and 100 ms remain.
        EXPECT_EQ(QM_CurrentTickCount, 10u);
        bench.Tick();
        ASSERT_EQ(fired.size(), 1u);
        EXPECT_EQ(fired[0].id, 2u);
        bench.Ticks(9);
        EXPECT_EQ(fired.size(), 1u);
        bench.Tick();
        ASSERT_EQ(fired.size(), 2u);
        EXPECT_EQ(fired[1].id, 1u);
        EXPECT_EQ(fired[1].tick, 110u);
    }));
}

TEST(Timer, TimerOffIgnoresTheTick) {
    ExpectClean(RunBoot([](CoreBench& bench) {
        UseTimerPeriod(bench, 10);
        std::vector<Fired> fired;
        g_fired = &fired;
        Delay(1, 0);
        QM_TimerON = 0;
        bench.Ticks(3);
        EXPECT_EQ(QM_CurrentTickCount, 0u);
        EXPECT_TRUE(fired.empty());
        QM_TimerON = 1;
        bench.Ticks(2);
        EXPECT_EQ(fired.size(), 1u);
    }));
}

}  // namespace
