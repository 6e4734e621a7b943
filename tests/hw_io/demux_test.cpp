// The interrupt demultiplexer, its processing loop and the hardware callback FIFO, driven
// through controller records whose chip operations are test doubles: every case runs in a
// fresh boot, so the layer's flags and counters start from their load-time values.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "qm_hw_deviceio.h"
#include "zd/corebench.h"
#include "zd/lowstack.h"

namespace {

using zd::test::CoreBench;

// ---- chip doubles -----------------------------------------------------------------------------------

struct FakeChip {
    std::deque<uint32_t> checks;   // answers of CheckInterrupt, then `check`
    uint32_t check = 0;
    bool enabled = false;          // all ports unmasked
    uint32_t enables = 0, disables = 0, processed = 0;
    // Process adds one entry here and one to the vector below per call, so their length equals
    // `processed` and a comparison with a one-element vector also proves a single pass.
    std::vector<bool> enabledWhileProcessing;
    std::vector<uint32_t> runningWhileProcessing;
    // Runs inside Process, so it acts from within the loop. The tests use it to raise the pending
    // flag or to re-enter the layer, and an empty function is skipped.
    std::function<void()> onProcess;
};

// Bounds both arrays below. Register has no range check of its own, so a count above 3 would write
// past them.
constexpr uint32_t kMaxChips = 3;
FakeChip g_chips[kMaxChips];
QM_HW_CommonCtrlInfo* g_records[kMaxChips];
std::vector<std::string> g_order;

// The layer hands an operation nothing but the adapter area, so the chip is found by comparing
// that pointer with the area of each registered record. Slots not yet registered are null and are
// skipped. An unknown area fails the test but still returns chip 0, because the callers need a
// valid reference.
FakeChip& ChipOf(void* area) {
    for (uint32_t i = 0; i < kMaxChips; i++)
        if (g_records[i] != nullptr && area == g_records[i]->AdapterArea) return g_chips[i];
    ADD_FAILURE() << "operation on an unknown adapter area";
    return g_chips[0];
}

// Scripted answers are used up from the front, one per call; after the last one the steady `check`
// value is returned. With checks = {1} and check = 0 the answers are 1, 0, 0 and so on.
uint32_t Check(void* area) {
    FakeChip& c = ChipOf(area);
    if (c.checks.empty()) return c.check;
    const uint32_t v = c.checks.front();
    c.checks.pop_front();
    return v;
}
uint32_t Process(void* area) {
    FakeChip& c = ChipOf(area);
    c.processed++;
    // The mask state and the runner flag are sampled before the hook runs, so nothing the hook
    // does can change what is recorded for this pass.
    c.enabledWhileProcessing.push_back(c.enabled);
    c.runningWhileProcessing.push_back(QM_MultiEntryScsiEnableInt_Running);
    if (c.onProcess) c.onProcess();
    return 1;
}
// The state is one flag for the whole chip, so a call for a single port could not be represented;
// the expectation makes such a call fail the test.
uint32_t Enable(void* area, uint32_t port) {
    EXPECT_EQ(port, QM_HW_ALL_PORTS);
    ChipOf(area).enabled = true;
    ChipOf(area).enables++;
    return 1;
}
uint32_t Disable(void* area, uint32_t port) {
    EXPECT_EQ(port, QM_HW_ALL_PORTS);
    ChipOf(area).enabled = false;
    ChipOf(area).disables++;
    return 1;
}

// Registers `count` started controllers with the doubles; the last is the master entry.
void Register(uint32_t count) {
    for (uint32_t i = 0; i < count; i++) {
        // The 64 extra bytes lie behind the record, and the memset below clears the struct alone,
        // not them.
        auto* k = static_cast<QM_HW_CommonCtrlInfo*>(zd::test::LowAlloc(sizeof(QM_HW_CommonCtrlInfo) + 64, 16));
        std::memset(static_cast<void*>(k), 0, sizeof(QM_HW_CommonCtrlInfo));
        k->Index = i;
        // Only started controllers are asked and serviced, so a record left at the zero from the
        // memset would be passed over.
        k->Started = 1;
        k->RegInfo.CheckInterrupt = Check;
        k->RegInfo.ProcessInterrupt = Process;
        k->RegInfo.EnableInterrupts = Enable;
        k->RegInfo.DisableInterrupts = Disable;
        g_records[i] = k;
        // Clears scripts, counters and hook. A test therefore has to set up its chips after
        // calling Register, and entries from `count` upwards are not touched.
        g_chips[i] = FakeChip{};
        QM_AllControllerInfo[i] = k;
    }
    QM_CommonCtrlInfoCount = count;
}

// Runs `body` in a fresh boot without the machine.
void Boot(const std::function<void()>& body) {
    zd::test::BenchOptions options;
    options.on_machine = false;
    // The bench passed to the lambda is ignored. Capturing `body` by reference is enough because
    // RunBoot has its result ready when it returns. A boot that is not clean fails the case here,
    // with exit code and signal in the message.
    const zd::test::BootResult r = zd::test::RunBoot([&](CoreBench&) { body(); }, options);
    EXPECT_TRUE(r.Clean()) << r.exit_code << " signal " << r.signal;
}

// A control block with the layer's private words, in low memory.
QM_Ioc* NewBlock() {
    auto* b = static_cast<QM_Ioc*>(zd::test::LowAlloc(sizeof(QM_Ioc) + 32, 16));
    std::memset(static_cast<void*>(b), 0, sizeof(QM_Ioc) + 32);
    // The private words are the 32 zeroed bytes right behind the block. The pointer has to be set
    // after the memset, which would wipe it.
    b->pDevicePrivate = reinterpret_cast<uint8_t*>(b) + sizeof(QM_Ioc);
    return b;
}

// ---- interrupt enables ---------------------------------------------------------------------------------

TEST(Demux, EnableTypesReachTheControllersTheyName) {
    Boot([] {
        QM_HW_CMN_IocLowerAllocSize = 8;
        Register(3);
        // With this type the controller argument is null, as the type alone selects the targets:
        // of three controllers, indexes 0 and 1.
        QM_HW_CMN_EnableInterrupts(QM_HW_INT_ALL_BUT_LAST, nullptr, "here", 7);
        EXPECT_TRUE(g_chips[0].enabled && g_chips[1].enabled);
        EXPECT_FALSE(g_chips[2].enabled) << "the master is left alone";
        EXPECT_EQ(QM_ChangeIntLastEnableType, QM_HW_INT_ALL_BUT_LAST);
        EXPECT_STREQ(QM_ChangeIntLastEnableFile.get(), "here");
        EXPECT_EQ(QM_ChangeIntLastEnableLine, 7u);

        // Here the controller argument selects the target. Chip 0 stays enabled from the call
        // before, which shows that masking one controller leaves its neighbour alone. Disables
        // keep a record of the last caller separate from the one for enables.
        QM_HW_CMN_DisableInterrupts(QM_HW_INT_ONE, g_records[1], "there", 9);
        EXPECT_TRUE(g_chips[0].enabled);
        EXPECT_FALSE(g_chips[1].enabled);
        EXPECT_EQ(QM_ChangeIntLastDisableController.get(), g_records[1]);
        EXPECT_EQ(QM_ChangeIntLastDisableLine, 9u);

        QM_HW_EnableAllInterrupts();
        for (uint32_t i = 0; i < 3; i++) EXPECT_TRUE(g_chips[i].enabled) << i;
        QM_HW_DisableAllInterrupts();
        for (uint32_t i = 0; i < 3; i++) EXPECT_FALSE(g_chips[i].enabled) << i;
    });
}

// With a single controller the last one is also the first, so "all but the last" is an empty set
// and neither call may reach the chip.
TEST(Demux, WithOneControllerTypeTwoTouchesNothing) {
    Boot([] {
        Register(1);
        QM_HW_CMN_EnableInterrupts(QM_HW_INT_ALL_BUT_LAST, nullptr, __FILE__, __LINE__);
        QM_HW_CMN_DisableInterrupts(QM_HW_INT_ALL_BUT_LAST, nullptr, __FILE__, __LINE__);
        EXPECT_EQ(g_chips[0].enables + g_chips[0].disables, 0u);
    });
}

TEST(Demux, WithoutControllersTheEntryTakesNothing) {
    Boot([] {
        // Pending work alone would normally start the loop. With no controller registered the
        // entry returns 0 before consuming the flag, so it must still be 1 afterwards.
        QM_OtherInterruptPending = 1;
        EXPECT_EQ(QM_HW_CMN_GlobalISR(), 0u);
        EXPECT_EQ(QM_OtherInterruptPending, 1u);
        QM_HW_CMN_EnableInterrupts(QM_HW_INT_ALL, nullptr, __FILE__, __LINE__);  // no controller: nothing to call
    });
}

// ---- the processing loop ---------------------------------------------------------------------------------

TEST(Demux, AClaimedInterruptRunsOneLoopWithEveryControllerMasked) {
    Boot([] {
        QM_HW_CMN_IocLowerAllocSize = 8;
        Register(2);
        // The flag is set directly instead of through Enable, so the chips start unmasked without
        // raising the `enables` count.
        for (FakeChip& c : g_chips) c.enabled = true;
        g_chips[0].checks = {1};  // the first controller claims it
        EXPECT_EQ(QM_HW_CMN_GlobalISR(), 1u);
        // Chip 1 never reports anything, yet it is processed once as well: one claim runs the loop
        // over both controllers, not just over the one that claimed.
        for (uint32_t i = 0; i < 2; i++) {
            EXPECT_EQ(g_chips[i].processed, 1u) << i;
            EXPECT_EQ(g_chips[i].enabledWhileProcessing, std::vector<bool>{false}) << i;
            EXPECT_EQ(g_chips[i].runningWhileProcessing, std::vector<uint32_t>{1}) << i;
            EXPECT_TRUE(g_chips[i].enabled) << "unmasked again afterwards";
        }
        EXPECT_EQ(QM_MultiEntryScsiEnableInt_Running, 0u);
        EXPECT_EQ(QM_AllControllersIntDisabled, 0u);
        EXPECT_EQ(IsrReturnTrue, 1u);
        EXPECT_EQ(IsrReturnFalse, 0u);
    });
}

TEST(Demux, AControllerIsServicedAgainWhileItsCheckAnswersOne) {
    Boot([] {
        Register(1);
        // Starts the loop without spending a scripted answer on the claim. The first pass is
        // followed by one more for each 1, and the 0 ends it: 1 + 2 = 3 passes.
        QM_OtherInterruptPending = 1;
        // Masked during the loop a real check answers 0; a chip that still reports gets
        // another pass before the FIFO is drained.
        g_chips[0].checks = {1, 1, 0};
        EXPECT_EQ(QM_HW_CMN_GlobalISR(), 1u);
        EXPECT_EQ(g_chips[0].processed, 3u);
    });
}

TEST(Demux, ThePendingFlagRunsTheLoopEvenWhenNoCheckAnswers) {
    Boot([] {
        Register(2);
        QM_OtherInterruptPending = 1;  // what message 6 sets first
        EXPECT_EQ(QM_HW_CMN_GlobalISR(), 1u);
        // No check answers 1 here, so the two calls in total, for two controllers, come from the
        // flag alone. The loop clears the flag, otherwise the next entry would run it again.
        EXPECT_EQ(g_chips[0].processed + g_chips[1].processed, 2u);
        EXPECT_EQ(QM_OtherInterruptPending, 0u);
    });
}

TEST(Demux, WorkFlaggedDuringAPassRunsAnotherPass) {
    Boot([] {
        Register(1);
        QM_OtherInterruptPending = 1;
        uint32_t passes = 0;
        g_chips[0].onProcess = [&] {
            // The flag is raised while the loop is already running and must not be lost. Raising
            // it on the first pass only lets the loop end; doing so on each pass would keep it
            // going forever.
            if (++passes == 1) QM_OtherInterruptPending = 1;
        };
        QM_HW_CMN_GlobalISR();
        EXPECT_EQ(g_chips[0].processed, 2u);
        // The chip is masked and unmasked once per pass, so two passes give two of each.
        EXPECT_EQ(g_chips[0].enables, 2u);
        EXPECT_EQ(g_chips[0].disables, 2u);
    });
}

TEST(Demux, EntriesDuringTheLoopReturnAtOnceWithoutCounting) {
    Boot([] {
        Register(2);
        QM_OtherInterruptPending = 1;
        // 99 is a value the entry does not return here, so the later comparison with 0 also proves
        // that the hook ran.
        uint32_t nested = 99;
        g_chips[1].onProcess = [&] {
            nested = QM_HW_CMN_GlobalISR();          // all masked: not even counted
            QM_MultiEntryScsiEnableInt();           // the runner is busy: returns
            QM_HW_CMN_PolledProcessInterrupts();    // nothing pending here
        };
        EXPECT_EQ(QM_HW_CMN_GlobalISR(), 1u);
        EXPECT_EQ(nested, 0u);
        EXPECT_EQ(g_chips[1].processed, 1u) << "no second runner";
        // Two entries were made but the sum is 1: the outer one counted as true, and the nested
        // one found all controllers masked and left both counters alone.
        EXPECT_EQ(IsrReturnTrue + IsrReturnFalse, 1u);
    });
}

TEST(Demux, APolledPlatformRunsTheLoopOnlyWhenWorkIsPending) {
    Boot([] {
        Register(1);
        // Without the pending flag a poll does nothing; the second poll differs from this one in
        // the flag alone.
        QM_HW_CMN_PolledProcessInterrupts();
        EXPECT_EQ(g_chips[0].processed, 0u);
        QM_OtherInterruptPending = 1;
        QM_HW_CMN_PolledProcessInterrupts();
        EXPECT_EQ(g_chips[0].processed, 1u);
    });
}

TEST(Demux, StoppedControllersAreNeitherAskedNorServiced) {
    Boot([] {
        Register(2);
        g_records[0]->Started = 0;
        // The steady answer stays at 1 for the whole test, so chip 0 would claim each entry if its
        // Started flag were ignored. Chip 1 answers 0, which leaves the result at 0.
        g_chips[0].check = 1;
        EXPECT_EQ(QM_HW_CMN_GlobalISR(), 0u) << "only a stopped controller reports";
        QM_OtherInterruptPending = 1;
        QM_HW_CMN_GlobalISR();
        EXPECT_EQ(g_chips[0].processed, 0u);
        EXPECT_EQ(g_chips[1].processed, 1u);
    });
}

// ---- other entries ----------------------------------------------------------------------------------------

TEST(Demux, AnotherEntryMasksAllButTheMasterAndLeavesTheWorkPending) {
    Boot([] {
        Register(3);
        for (FakeChip& c : g_chips) c.enabled = true;
        // A steady answer rather than a script, because this entry is called twice and the number
        // of reads should not matter.
        g_chips[0].check = 1;
        EXPECT_EQ(QM_HW_CMN_ISR(g_records[0]), 0u) << "the platform's hook answers";
        EXPECT_EQ(QM_OtherInterruptPending, 1u);
        EXPECT_FALSE(g_chips[0].enabled);
        EXPECT_FALSE(g_chips[1].enabled);
        EXPECT_TRUE(g_chips[2].enabled);
        EXPECT_EQ(g_chips[0].processed, 0u) << "the master entry runs the loop";
        // Taken after the first call so that the second can be shown to mask nothing more while
        // the work is still pending.
        const uint32_t disables = g_chips[0].disables;
        EXPECT_EQ(QM_HW_CMN_ISR(g_records[0]), 0u);
        EXPECT_EQ(g_chips[0].disables, disables) << "already pending: nothing more";
        // Only the entry's own controller is asked.
        g_chips[0].check = 0;
        g_chips[1].check = 1;
        // No loop has run to clear the flag, so it is reset by hand. Left at 1, the entry would
        // stop at "already pending" and the last check could not tell whether chip 1 had been
        // asked.
        QM_OtherInterruptPending = 0;
        EXPECT_EQ(QM_HW_CMN_ISR(g_records[0]), 0u);
        EXPECT_EQ(QM_OtherInterruptPending, 0u);
    });
}

// ---- lock-up detection -------------------------------------------------------------------------------------

// The master's check answers 0 when asked whether it claims and 1 right afterwards.
void StatusBetweenTheReads(uint32_t times) {
    // One pair serves one unclaimed entry, which reads the master twice. The answers go to chip 1,
    // so this needs two registered controllers and has to follow Register, which clears the
    // script.
    for (uint32_t i = 0; i < times; i++) {
        g_chips[1].checks.push_back(0);
        g_chips[1].checks.push_back(1);
    }
}

TEST(Demux, TheEleventhUnclaimedInterruptInARowIsALockUp) {
    Boot([] {
        Register(2);
        for (FakeChip& c : g_chips) c.enabled = true;
        // Eleven pairs, 22 answers, are exactly what the eleven unclaimed entries below use up.
        // The script is then empty and the master answers 0 again.
        StatusBetweenTheReads(11);
        for (uint32_t i = 1; i <= 10; i++) {
            EXPECT_EQ(QM_HW_CMN_GlobalISR(), 0u) << i;
            EXPECT_EQ(QM_HW_CMN_DeadlockCounter(), i);
        }
        EXPECT_EQ(QM_DeadlockDetected, 0u);
        EXPECT_EQ(QM_OtherInterruptPending, 0u);
        EXPECT_TRUE(g_chips[0].enabled && g_chips[1].enabled) << "ten change nothing";

        // The eleventh entry takes the count past 10. It returns 1 although no controller claimed,
        // masks both chips, flags the work as pending and sets the count back to 0.
        EXPECT_EQ(QM_HW_CMN_GlobalISR(), 1u);
        EXPECT_EQ(QM_DeadlockDetected, 1u);
        EXPECT_EQ(QM_OtherInterruptPending, 1u);
        EXPECT_EQ(QM_HW_CMN_DeadlockCounter(), 0u);
        EXPECT_FALSE(g_chips[0].enabled || g_chips[1].enabled) << "all controllers masked";
        EXPECT_EQ(g_chips[0].processed + g_chips[1].processed, 0u) << "the loop waits for the next message";
        EXPECT_EQ(IsrReturnFalse, 10u);
        EXPECT_EQ(IsrReturnTrue, 1u);

        // The next interrupt message finds the work pending and runs the loop.
        EXPECT_EQ(QM_HW_CMN_GlobalISR(), 1u);
        // Both chips are serviced now and unmasked at the end, so the state left by the lock-up
        // lasts for one message only.
        EXPECT_EQ(g_chips[0].processed + g_chips[1].processed, 2u);
        EXPECT_TRUE(g_chips[0].enabled && g_chips[1].enabled);
    });
}

TEST(Demux, AClaimedInterruptInBetweenStartsTheCountAgain) {
    Boot([] {
        Register(2);
        StatusBetweenTheReads(5);
        for (uint32_t i = 0; i < 5; i++) QM_HW_CMN_GlobalISR();
        EXPECT_EQ(QM_HW_CMN_DeadlockCounter(), 5u);
        // The first five entries have emptied the master's script, so this claim by chip 0 is the
        // only report in this entry.
        g_chips[0].checks = {1};
        EXPECT_EQ(QM_HW_CMN_GlobalISR(), 1u);
        EXPECT_EQ(QM_HW_CMN_DeadlockCounter(), 0u);
        StatusBetweenTheReads(10);
        // If the claim had not reset the count, the sixth of these entries would reach 5 + 6 = 11
        // and be taken for a lock-up. Ten from zero stay just within the limit.
        for (uint32_t i = 0; i < 10; i++) EXPECT_EQ(QM_HW_CMN_GlobalISR(), 0u) << i;
        EXPECT_EQ(QM_DeadlockDetected, 0u);
    });
}

TEST(Demux, AnUnclaimedInterruptWithoutLaterStatusIsNotCounted) {
    Boot([] {
        Register(1);
        // Both reads answer 0 here. Twenty entries are well past the limit of ten, so counting
        // them would have shown up as a detected lock-up.
        for (uint32_t i = 0; i < 20; i++) EXPECT_EQ(QM_HW_CMN_GlobalISR(), 0u);
        EXPECT_EQ(QM_HW_CMN_DeadlockCounter(), 0u);
        EXPECT_EQ(IsrReturnFalse, 20u);
        // Set by hand to stand for a running loop; the entry then returns 0 before it reaches its
        // counters.
        QM_AllControllersIntDisabled = 1;
        EXPECT_EQ(QM_HW_CMN_GlobalISR(), 0u);
        EXPECT_EQ(IsrReturnFalse, 20u) << "a masked entry is not counted";
    });
}

// ---- hardware callback FIFO ----------------------------------------------------------------------------------

QM_Ioc* g_first;
// Global because First is a plain callback that receives nothing but its own block and still has
// to reach this one.
QM_Ioc* g_late;

void Second(QM_Ioc*) { g_order.push_back("second"); }
void Late(QM_Ioc*) { g_order.push_back("late"); }
// Schedules from inside the drain, at a moment when `second` is still waiting in the queue.
void First(QM_Ioc*) {
    g_order.push_back("first");
    QM_HWScheduleCallback(g_late, Late);  // a completion starting more work
}

TEST(Demux, CallbacksScheduledDuringTheDrainRunInTheSameDrain) {
    Boot([] {
        QM_HW_CMN_IocLowerAllocSize = 8;
        Register(1);
        g_first = NewBlock();
        QM_Ioc* second = NewBlock();
        g_late = NewBlock();
        QM_HWScheduleCallback(g_first, First);
        QM_HWScheduleCallback(second, Second);
        EXPECT_EQ(pHWCallbackReadyQueueHead.get(), g_first);
        EXPECT_EQ(pHWCallbackReadyQueueTail.get(), second);
        // No chip reports anything, so the flag is what gets the loop, and with it the drain,
        // started.
        QM_OtherInterruptPending = 1;
        QM_HW_CMN_GlobalISR();
        // New entries join at the tail: `late` is added while `first` runs, but `second` is
        // already queued ahead of it.
        EXPECT_EQ(g_order, (std::vector<std::string>{"first", "second", "late"}));
        EXPECT_FALSE(pHWCallbackReadyQueueHead);
        // A block scheduled again later starts a fresh queue although its old link remains.
        QM_HWScheduleCallback(g_late, Late);
        // Drains the FIFO directly, without an interrupt entry or the processing loop around it.
        QM_HWActivateCallback();
        EXPECT_FALSE(pHWCallbackReadyQueueHead);
        EXPECT_EQ(g_order.back(), "late");
    });
}

}  // namespace
