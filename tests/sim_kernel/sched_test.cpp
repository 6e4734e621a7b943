// Contexts and the scheduler: kernel threads, tasklets, timers, semaphores, signals, panic.
#include <set>
#include <thread>

#include "fixture.h"

#include <linux/completion.h>
#include <linux/delay.h>
#include <linux/interrupt.h>
#include <linux/kthread.h>
#include <linux/sched.h>
#include <linux/timer.h>
#include <linux/wait.h>
#include <asm/timex.h>
#include <asm/semaphore.h>

namespace {

using simtest::InKernel;
using simtest::MachineTest;

// ---- interleaving of two threads, a timer and a tasklet ------------------------------------------

std::vector<std::string>* g_trace;
// The tasklet, timer and trace are globals because the callbacks are plain functions that receive
// only a number. The trace pointer leads to a local of RunScenario, so the callbacks may run only
// while that call is active.
struct tasklet_struct g_tasklet;
struct timer_list g_timer;
int g_timer_runs;

void TraceTasklet(unsigned long) { g_trace->push_back("K"); }
void TraceTimer(unsigned long) {
    g_trace->push_back("T");
    // The timer rearms itself from its own handler. The add_timer in RunScenario gives the first
    // run and this line two more, three in all.
    if (++g_timer_runs < 3) mod_timer(&g_timer, jiffies + 1);
}
// Writes four numbered entries, sleeping after each so that the other contexts can get in between.
// The entry goes in before the tasklet is scheduled, which lets ExpectValid see every A ahead of
// the K it causes.
int Worker(void* arg) {
    const char* name = static_cast<const char*>(arg);
    for (int i = 0; i < 4; ++i) {
        g_trace->push_back(std::string(name) + std::to_string(i));
        if (name[0] == 'A') tasklet_schedule(&g_tasklet);
        schedule_timeout_uninterruptible(1);
    }
    return 0;
}

// Boots a fresh machine for each run and resets the timer count, so that two runs differ in
// nothing but the seed.
std::vector<std::string> RunScenario(uint64_t seed) {
    std::vector<std::string> trace;
    g_trace = &trace;
    g_timer_runs = 0;
    sim::MachineConfig cfg;
    cfg.seed = seed;
    sim::Boot(cfg);
    sim::CallInKernel([] {
        tasklet_init(&g_tasklet, TraceTasklet, 0);
        init_timer(&g_timer);
        g_timer.function = TraceTimer;
        g_timer.expires = jiffies + 1;
        add_timer(&g_timer);
        kernel_thread(Worker, const_cast<char*>("A"), CLONE_KERNEL);
        kernel_thread(Worker, const_cast<char*>("B"), CLONE_KERNEL);
    });
    // A second of virtual time is ample for four one-tick sleeps and three timer ticks, so the
    // trace is complete.
    EXPECT_EQ(sim::RunFor(sim::kSecond), sim::RunResult::kDone);
    // The machine has to stop before the trace its callbacks write to goes out of scope.
    sim::Halt();
    return trace;
}

// Every order the kernel allows: each thread in program order, the timer three times, and a
// tasklet run only after a schedule that has not been consumed yet.
void ExpectValid(const std::vector<std::string>& t) {
    // `scheduled` is a flag, not a counter, because scheduling a pending tasklet again adds no
    // run. The order A0 A1 K A2 K A3 K is valid with three runs for four schedules, hence the
    // range of 1 to 4 at the end.
    int a = 0, b = 0, timers = 0, scheduled = 0, ran = 0;
    for (const std::string& e : t) {
        if (e[0] == 'A') {
            // The running number checks program order: an A2 arriving while a is still 1 fails.
            EXPECT_EQ(e, "A" + std::to_string(a++));
            scheduled = 1;
        } else if (e[0] == 'B') {
            EXPECT_EQ(e, "B" + std::to_string(b++));
        } else if (e == "T") {
            ++timers;
        } else if (e == "K") {
            EXPECT_EQ(scheduled, 1) << "tasklet ran without being scheduled";
            scheduled = 0;
            ++ran;
        }
    }
    EXPECT_EQ(a, 4);
    EXPECT_EQ(b, 4);
    EXPECT_EQ(timers, 3);
    EXPECT_GE(ran, 1);
    EXPECT_LE(ran, 4);
}

TEST(Interleaving, SameSeedSameOrderOtherSeedsOtherValidOrders) {
    std::vector<std::string> first = RunScenario(1);
    ExpectValid(first);
    EXPECT_EQ(RunScenario(1), first);
    // A set keeps each distinct order once, so its size tells how many different interleavings the
    // twelve seeds gave.
    std::set<std::vector<std::string>> orders{first};
    for (uint64_t seed = 2; seed <= 12; ++seed) {
        std::vector<std::string> t = RunScenario(seed);
        ExpectValid(t);
        EXPECT_EQ(RunScenario(seed), t) << "seed " << seed;
        orders.insert(t);
    }
    EXPECT_GE(orders.size(), 3u) << "the seed should change the interleaving";
}

// ---- tasklets -------------------------------------------------------------------------------------

class Tasklets : public MachineTest {};

int g_runs;
bool g_in_run;
struct tasklet_struct g_t;
// The flag is set only during the body, so a second entry before the first one ends would find it
// true.
void CountRun(unsigned long) {
    EXPECT_FALSE(g_in_run) << "a tasklet never runs twice at once";
    EXPECT_TRUE(in_softirq());
    g_in_run = true;
    ++g_runs;
    g_in_run = false;
}

TEST_F(Tasklets, ScheduledTwiceBeforeRunningRunsOnce) {
    g_runs = 0;
    InKernel([] {
        tasklet_init(&g_t, CountRun, 0);
        tasklet_schedule(&g_t);
        tasklet_schedule(&g_t);
        // The bit is still set, so neither schedule has been consumed yet and the second one had
        // nothing to add. The sleep that follows gives the softirq its chance to run.
        EXPECT_TRUE(test_bit(TASKLET_STATE_SCHED, &g_t.state));
        msleep(1);
        EXPECT_EQ(g_runs, 1);
        tasklet_schedule(&g_t);
        msleep(1);
        EXPECT_EQ(g_runs, 2);
        // Disabled: stays pending until enabled, then runs once.
        tasklet_disable(&g_t);
        // Scheduling works on a disabled tasklet, but the run is held back: the count stays at 2
        // through the sleep and reaches 3 after the enable.
        tasklet_schedule(&g_t);
        msleep(5);
        EXPECT_EQ(g_runs, 2);
        tasklet_enable(&g_t);
        msleep(1);
        EXPECT_EQ(g_runs, 3);
    });
}

// Schedules itself again while still running, so it would go on for good unless tasklet_kill
// breaks the chain.
void Reschedules(unsigned long) {
    EXPECT_FALSE(g_in_run);
    g_in_run = true;
    ++g_runs;
    mdelay(1);  // takes time; interrupts may come, the tasklet is not re-entered
    tasklet_schedule(&g_t);
    g_in_run = false;
}

TEST_F(Tasklets, KillWaitsForTheScheduledRunAndStopsRescheduling) {
    g_runs = 0;
    g_in_run = false;
    InKernel([] {
        tasklet_init(&g_t, CountRun, 0);
        tasklet_schedule(&g_t);
        tasklet_kill(&g_t);  // waits until the pending run is done
        EXPECT_EQ(g_runs, 1);
        // A zero state means neither the scheduled nor the running bit is left.
        EXPECT_EQ(g_t.state, 0u);

        g_runs = 0;
        tasklet_init(&g_t, Reschedules, 0);
        tasklet_schedule(&g_t);
        msleep(20);
        int before = g_runs;
        // Shows that the chain was really going before the kill; otherwise the check at the end
        // would prove nothing.
        EXPECT_GT(before, 3);
        tasklet_kill(&g_t);
        // Read after the kill and not taken from `before`, because a last run may still take place
        // while tasklet_kill waits.
        int at_kill = g_runs;
        EXPECT_FALSE(g_in_run);
        EXPECT_EQ(g_t.state, 0u);
        msleep(20);
        EXPECT_EQ(g_runs, at_kill) << "killed tasklet ran again";
    });
}

TEST_F(Tasklets, BottomHalvesDisabledKeepTheTaskletOutUntilEnabled) {
    g_runs = 0;
    InKernel([] {
        tasklet_init(&g_t, CountRun, 0);
        local_bh_disable();
        // Disabling bottom halves raises the same count that a running softirq does, so
        // in_softirq() is true here although none runs.
        EXPECT_TRUE(in_softirq());
        tasklet_schedule(&g_t);
        // The wait has to be a busy one, as sleeping is not allowed with bottom halves disabled.
        udelay(5000);  // time passes, ticks come: the softirq stays out
        EXPECT_EQ(g_runs, 0);
        local_bh_enable();  // runs it here
        EXPECT_EQ(g_runs, 1);
        spinlock_t l;
        spin_lock_init(&l);
        // This lock disables bottom halves as well, so the tasklet stays pending until the unlock,
        // which runs it and brings the count to 2.
        spin_lock_bh(&l);
        tasklet_schedule(&g_t);
        mdelay(2);
        EXPECT_EQ(g_runs, 1);
        spin_unlock_bh(&l);
        EXPECT_EQ(g_runs, 2);
    });
}

// ---- contexts ----------------------------------------------------------------------------------------

class Contexts : public MachineTest {};

TEST_F(Contexts, StacksLieInSimulatedMemoryAndCyclesFollowVirtualTime) {
    // The timer callback is a captureless lambda turned into a plain function pointer, so it can
    // hand its result back only through a static.
    static uintptr_t thread_local_addr, irq_local_addr;
    InKernel([] {
        int local = 0;
        thread_local_addr = reinterpret_cast<uintptr_t>(&local);
        struct timer_list t;
        init_timer(&t);
        t.function = [](unsigned long) {
            int in_softirq_local = 0;
            // The address of a local shows which stack the timer callback runs on, just as the
            // address above does for the thread.
            irq_local_addr = reinterpret_cast<uintptr_t>(&in_softirq_local);
        };
        t.expires = jiffies + 1;
        add_timer(&t);
        cycles_t c0 = get_cycles();
        sim::Nanos t0 = sim::Now();
        msleep(10);
        cycles_t c1 = get_cycles();
        sim::Nanos slept = sim::Now() - t0;
        // The tick is 4 ms: 10 ms rounds up to 3 ticks, one is added, and 4 ticks make 16 ms.
        EXPECT_EQ(slept, 16 * sim::kMilli);  // 10 ms = 3 ticks, plus one
        // cpu_khz / 1000 is the number of cycles in a microsecond, and the last division turns
        // nanoseconds into microseconds. At 2000000 kHz, 16 ms would be 2000 * 16000000 / 1000 =
        // 32000000 cycles.
        EXPECT_EQ(c1 - c0, static_cast<cycles_t>(slept) * (cpu_khz / 1000) / 1000);
        mb();
    });
    for (uintptr_t a : {thread_local_addr, irq_local_addr}) {
        EXPECT_GE(a, 0x20000000u);
        EXPECT_LT(a, 0x60000000u);
    }
}

// User calls one after another: a kept context serves each in turn when the machine reuses
// them (a fresh task every time: own pid, name, no signal left over, exit included), a new
// host thread each otherwise.  Calls sleeping together each need a context of their own.
TEST(ContextReuse, EndedUserCallsLendTheirContextsToLaterOnes) {
    struct Case {
        bool reuse;
        uint64_t threads_one_by_one, threads_after_sleepers, threads_at_end;
    };
    // With reuse, five calls in a row share 1 thread, four sleepers at once need 3 more, and later
    // calls find those 4 free. Without it each call costs a thread: 5, then 5 + 4 = 9, then 9 + 4
    // + 1 = 14.
    for (const Case& k : {Case{true, 1, 4, 4}, Case{false, 5, 9, 14}}) {
        SCOPED_TRACE(k.reuse);
        sim::MachineConfig cfg;
        cfg.reuse_user_contexts = k.reuse;
        sim::Boot(cfg);
        // Only differences from this value are compared, so threads started earlier do not matter.
        const uint64_t base = sim::ContextThreadsStarted();
        static int done;
        static std::vector<int> pids;
        static std::vector<std::string> comms;
        static std::vector<bool> signalled;
        // The statics outlive one pass of the loop, so the second case has to clear what the first
        // one left.
        done = 0;
        pids.clear();
        comms.clear();
        signalled.clear();
        for (int i = 0; i < 5; ++i) {
            sim::PostUserCall("call" + std::to_string(i), [i] {
                pids.push_back(current->pid);
                comms.push_back(current->comm);
                signalled.push_back(signal_pending(current) != 0);
                send_sig(SIGUSR1, current, 0);  // left pending for whoever comes next on this stack
                ++done;
                // The third call ends through do_exit instead of returning, and its context has to
                // serve the next call all the same. The count is raised first, because nothing
                // after this line runs.
                if (i == 2) do_exit(1);
            });
            // Waiting for each call before posting the next keeps them from overlapping, which
            // would need more contexts.
            ASSERT_EQ(sim::RunUntil([i] { return done == i + 1; }), sim::RunResult::kDone);
        }
        EXPECT_EQ(sim::ContextThreadsStarted() - base, k.threads_one_by_one);
        ASSERT_EQ(pids.size(), 5u);
        for (size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(comms[i], "call" + std::to_string(i));
            EXPECT_FALSE(signalled[i]);
            if (i > 0) {
                // A rising pid shows that each call is a new task even when the thread below it is
                // reused.
                EXPECT_GT(pids[i], pids[i - 1]);
            }
        }
        for (int round = 0; round < 2; ++round) {
            for (int i = 0; i < 4; ++i)
                sim::PostUserCall("sleeper", [] {
                    // Two ticks of sleep make the four calls overlap, so that they cannot share a
                    // context.
                    schedule_timeout_uninterruptible(2);
                    ++done;
                });
            // Five calls are done already, so the rounds end at 9 and 13; the direct call below
            // makes it 14.
            const int want = 9 + 4 * round;
            ASSERT_EQ(sim::RunUntil([want] { return done == want; }), sim::RunResult::kDone);
            if (round == 0) {
                EXPECT_EQ(sim::ContextThreadsStarted() - base, k.threads_after_sleepers);
            }
        }
        // A call the host waits for takes a kept context as well.
        ASSERT_EQ(sim::UserCall("direct", [] { ++done; }), sim::RunResult::kDone);
        EXPECT_EQ(done, 14);
        EXPECT_EQ(sim::ContextThreadsStarted() - base, k.threads_at_end);
        sim::Halt();  // kept contexts are parked threads: they end with the machine
    }
}

// More user calls posted at once than there are kernel stacks, or memory for them: the others
// wait in the inbox until contexts end, and every call runs.
TEST(ContextReuse, MorePostedCallsThanStacksAllRun) {
    const struct {
        const char* what;
        uint64_t memory;
    } cases[] = {
        {"the stack area holds about 60 stacks", 512ull << 20},
        {"the memory holds about 10 stacks", 64ull << 20},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        sim::MachineConfig cfg;
        // Large stacks make the limit easy to reach: 300 calls are far more than either case has
        // room for at once.
        cfg.stack_bytes = 4u << 20;
        cfg.memory_bytes = k.memory;
        cfg.lowmem_bytes = 32ull << 20;
        sim::Boot(cfg);
        static int done;
        done = 0;
        constexpr int kCalls = 300;
        for (int i = 0; i < kCalls; ++i)
            sim::PostUserCall("many", [] {
                // Sleeping keeps each stack occupied, so the calls pile up instead of finishing
                // one by one.
                schedule_timeout_uninterruptible(2);
                ++done;
            });
        ASSERT_EQ(sim::RunUntil([] { return done == kCalls; }), sim::RunResult::kDone);
        sim::Halt();
    }
}

// ---- semaphores, wait queues, completions ------------------------------------------------------------

class Sync : public MachineTest {};

struct semaphore g_sem;
int g_down_result;

TEST_F(Sync, UpBeforeDownIsKeptAndDownBlocksOtherwise) {
    InKernel([] {
        // The count starts at 0 and the two ups raise it to 2. down takes one and the first
        // trylock the other; the second trylock then fails, which it reports as 1, since 0 means
        // success.
        sema_init(&g_sem, 0);
        up(&g_sem);
        up(&g_sem);
        sim::Nanos t0 = sim::Now();
        down(&g_sem);  // no other context could ever up it: must not block
        EXPECT_EQ(down_trylock(&g_sem), 0);
        EXPECT_EQ(down_trylock(&g_sem), 1);
        // Virtual time has not moved, so none of the calls above slept.
        EXPECT_EQ(sim::Now(), t0);
        init_MUTEX(&g_sem);
        EXPECT_EQ(atomic_read(&g_sem.count), 1);
        // Takes the single unit that init_MUTEX gave, so that the next down has to wait for the
        // thread.
        down(&g_sem);
        kernel_thread(
            [](void*) -> int {
                msleep(10);
                up(&g_sem);
                return 0;
            },
            nullptr, 0);
        down(&g_sem);  // blocks until the thread's up
        EXPECT_GE(sim::Now(), t0 + 10 * sim::kMilli);
    });
}

TEST_F(Sync, DownInterruptibleReturnsEintrOnASignalUnlessSignalsAreBlocked) {
    sema_init(&g_sem, 0);
    // 1 is neither success nor -EINTR, so it stands for a call that has not returned.
    g_down_result = 1;
    int pid = sim::SpawnKernelThread("waiter", [] { g_down_result = down_interruptible(&g_sem); });
    // Lets the thread reach its wait, so that the signal finds it sleeping and not merely about to
    // sleep.
    EXPECT_EQ(sim::RunFor(sim::kMilli), sim::RunResult::kDone);
    EXPECT_EQ(g_down_result, 1);  // still waiting
    EXPECT_TRUE(sim::SendSignal(pid, SIGINT));
    EXPECT_EQ(sim::RunUntilQuiet(), sim::RunResult::kDone);
    EXPECT_EQ(g_down_result, -EINTR);
    // An interrupted waiter has to take its entry off the queue. The entry lives on its stack, so
    // one left behind would be a dangling pointer.
    EXPECT_TRUE(list_empty(&g_sem.wait.task_list));

    // A daemonized thread blocks every signal: the signal is ignored, the up() counts.
    g_down_result = 1;
    pid = sim::SpawnKernelThread("daemon", [] {
        daemonize("zdraid/%d", 0);
        g_down_result = down_interruptible(&g_sem);
    });
    EXPECT_EQ(sim::RunFor(sim::kMilli), sim::RunResult::kDone);
    EXPECT_EQ(sim::PidOf("zdraid/0"), pid);
    EXPECT_TRUE(sim::SendSignal(pid, SIGKILL));
    EXPECT_EQ(sim::RunFor(sim::kMilli), sim::RunResult::kDone);
    // SendSignal succeeded, yet the thread still waits: the blocked signal did not end the sleep.
    // Only the up below does, with result 0.
    EXPECT_EQ(g_down_result, 1);
    InKernel([] { up(&g_sem); });
    EXPECT_EQ(sim::RunUntilQuiet(), sim::RunResult::kDone);
    EXPECT_EQ(g_down_result, 0);
}

TEST_F(Sync, ThreadSetUpAsTheDriversDoIt) {
    // The results are static because the thread's captureless lambda writes them and the checks
    // read them after it has ended.
    static struct completion started;
    static long nice;
    static bool blocked_all;
    static bool allowed_ok;
    InKernel([] {
        init_completion(&started);
        kernel_thread(
            [](void*) -> int {
                daemonize("zdraid/event_thread");
                set_user_nice(current, -10);
                // siglock guards the signal mask. The pending flag is worked out again under the
                // same lock, since it depends on the mask just changed.
                spin_lock_irq(&current->sighand->siglock);
                sigfillset(&current->blocked);
                recalc_sigpending();
                spin_unlock_irq(&current->sighand->siglock);
                allowed_ok = set_cpus_allowed(current, cpumask_of_cpu(0)) == 0;
                nice = task_nice(current);
                blocked_all = sigismember(&current->blocked, SIGTERM);
                // Comes last because the waiter goes on from here and the results have to be in
                // place by then.
                complete(&started);
                return 0;
            },
            nullptr, CLONE_KERNEL);
        wait_for_completion(&started);
        // A mask without any CPU would leave the thread nowhere to run, so it is refused.
        EXPECT_EQ(set_cpus_allowed(current, CPU_MASK_NONE), -EINVAL);
    });
    EXPECT_EQ(nice, -10);
    EXPECT_TRUE(blocked_all);
    EXPECT_TRUE(allowed_ok);
}

TEST_F(Sync, WaitQueuesCompletionsAndKthreadStop) {
    static DECLARE_WAIT_QUEUE_HEAD(wq);
    static int flag;
    static struct task_struct* worker;
    flag = 0;
    InKernel([] {
        init_waitqueue_head(&wq);
        kernel_thread(
            [](void*) -> int {
                msleep(3);
                // The flag is set before the wake-up because the waiter tests its condition again
                // on waking. In the other order it could find 0 and go back to sleep with nobody
                // left to wake it.
                flag = 1;
                wake_up(&wq);
                return 0;
            },
            nullptr, 0);
        wait_event(wq, flag == 1);
        EXPECT_EQ(flag, 1);
        // Nothing sets the flag to 2, so the wait uses up its 5 ticks and returns 0 for no time
        // left.
        long left = wait_event_timeout(wq, flag == 2, 5);
        EXPECT_EQ(left, 0);
        worker = kthread_run(
            [](void*) -> int {
                while (!kthread_should_stop()) schedule_timeout_interruptible(HZ);
                return 77;
            },
            nullptr, "stopper");
        // Gives the thread time to enter its loop, where it sleeps up to a second per round.
        // kthread_stop wakes it and passes on the function's return value.
        msleep(1);
        EXPECT_EQ(kthread_stop(worker), 77);
        struct completion c;
        init_completion(&c);
        EXPECT_EQ(wait_for_completion_timeout(&c, 10), 0u);
        // Completing before anyone waits is remembered, so the second wait succeeds and returns a
        // nonzero value.
        complete(&c);
        EXPECT_NE(wait_for_completion_timeout(&c, 10), 0u);
    });
}

TEST_F(Sync, SleepingWhileAtomicStopsTheMachine) {
    sim::RunResult r = sim::CallInKernel([] {
        static spinlock_t l;
        spin_lock_init(&l);
        spin_lock(&l);
        // Holding a spinlock makes the context atomic, so the attempt to sleep panics the
        // simulated kernel. The host process survives and gets the panic as a result.
        msleep(1);
    });
    EXPECT_EQ(r, sim::RunResult::kPanicked);
    EXPECT_TRUE(sim::LogContains("scheduling while atomic"));
}

TEST_F(Sync, DeadlockIsReportedAsStalled) {
    sema_init(&g_sem, 0);
    // The count is 0 and no other context will raise it, so the call can never finish; the machine
    // reports this instead of waiting.
    EXPECT_EQ(sim::CallInKernel([] { down(&g_sem); }), sim::RunResult::kStalled);
}

// ---- panic --------------------------------------------------------------------------------------------

class Panic : public MachineTest {};

TEST_F(Panic, PanicInAKernelThreadStopsTheMachineAndKeepsTheMessage) {
    static int after;
    after = 0;
    sim::SpawnKernelThread("doomed", [] {
        msleep(5);
        panic("disk %d is on fire", 3);
        after = 1;
    });
    // Has work at all times, so the run cannot end because the machine went idle; only the panic
    // explains it stopping within the second.
    sim::SpawnKernelThread("bystander", [] {
        for (;;) msleep(1);
    });
    EXPECT_EQ(sim::RunFor(sim::kSecond), sim::RunResult::kPanicked);
    EXPECT_TRUE(sim::Panicked());
    EXPECT_EQ(sim::PanicMessage(), "disk 3 is on fire");
    EXPECT_TRUE(sim::LogContains("Kernel panic - not syncing: disk 3 is on fire"));
    EXPECT_EQ(after, 0);
    // With a 4 ms tick, 5 ms rounds up to 2 ticks and one is added: 3 * 4 = 12 ms. The clock stays
    // where the panic happened.
    EXPECT_EQ(sim::Now(), 12 * sim::kMilli);  // msleep(5): 2 ticks + 1
    EXPECT_EQ(sim::RunFor(sim::kSecond), sim::RunResult::kPanicked);  // stays stopped
    // The test process lives on; TearDown halts the stopped machine.
}

// ---- interactive mode --------------------------------------------------------------------------------

class Interactive : public ::testing::Test {
protected:
    // These tests boot their own machine in interactive mode, so the fixture only has to halt it.
    void TearDown() override { sim::Halt(); }
};

TEST_F(Interactive, VirtualTimeNeverRunsAheadOfTheWallClock) {
    static sim::Nanos wall = 0;
    static std::vector<sim::Nanos> sleeps;
    static bool ahead = false;
    wall = 1000;  // the clock's origin is arbitrary
    sleeps.clear();
    sim::MachineConfig cfg;
    cfg.mode = sim::TimeMode::kInteractive;
    cfg.wall.now = [] { return wall; };
    // A fake sleep: it returns at once and moves the fake clock to 1000 ns past the time asked
    // for, as a late wake-up would. The max keeps the clock from going backwards.
    cfg.wall.sleep_until = [](sim::Nanos t) {
        sleeps.push_back(t);
        wall = std::max(wall, t + 1000);
    };
    sim::Boot(cfg);
    static struct timer_list t;
    sim::CallInKernel([] {
        init_timer(&t);
        // wall - 1000 is the wall time since the origin. The `or` makes one violation stick even
        // if later runs are in order.
        t.function = [](unsigned long) { ahead = ahead || sim::Now() > wall - 1000; };
        t.expires = jiffies + HZ / 10;
        add_timer(&t);
    });
    EXPECT_EQ(sim::RunFor(200 * sim::kMilli), sim::RunResult::kDone);
    EXPECT_FALSE(ahead);
    EXPECT_EQ(sim::Now(), 200 * sim::kMilli);
    EXPECT_GE(wall - 1000, 200 * sim::kMilli);
    EXPECT_FALSE(sleeps.empty());
    EXPECT_GT(sim::WallSleeps(), 0u);
    // A busy wait of 50 ms is paced too.
    size_t before = sleeps.size();
    sim::CallInKernel([] { mdelay(50); });
    // A busy wait advances virtual time without giving up the CPU, so pacing has to happen inside
    // it and shows up as further calls to sleep_until.
    EXPECT_GT(sleeps.size(), before);
    EXPECT_GE(wall - 1000, sim::Now());
}

TEST_F(Interactive, PostedUserCallsRunAndStopEndsTheService) {
    sim::MachineConfig cfg;
    cfg.mode = sim::TimeMode::kInteractive;
    sim::Boot(cfg);
    static int ran = 0;
    ran = 0;
    // The first call comes from a separate host thread, because RunForever occupies this one until
    // it is stopped.
    std::thread poster([] {
        sim::PostUserCall("client", [] {
            ++ran;
            // The stop request sits in a call posted by the first one, so a run that ends with
            // kStopped has served both.
            sim::PostUserCall("client2", [] {
                ++ran;
                sim::RequestStop();
            });
        });
    });
    EXPECT_EQ(sim::RunForever(), sim::RunResult::kStopped);
    // A std::thread has to be joined before it is destroyed, or the process terminates.
    poster.join();
    EXPECT_EQ(ran, 2);
}

}  // namespace
