// Contexts and the scheduler of the one simulated CPU.
//
// Every kernel context is a host thread with a stack in simulated memory, but only the
// thread that holds the CPU runs: the CPU passes between threads through per-context
// semaphores.  The idle context makes every scheduling decision: process contexts hand the
// CPU back to it when they block, yield or end, and it runs interrupts, softirqs and device
// events when no process context is runnable, moving the virtual clock to the next event.
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstring>

#include "state.h"
#include "zd/lowmem.h"

#include <linux/sched.h>
#include <linux/interrupt.h>

namespace sim::detail {

// Null means no machine exists, and several calls further down test for that. Apart from the
// mutex-guarded inbox fields, the machine and CPU state have no lock: they belong to whichever
// thread was last handed a semaphore, so code must stop touching them once it has released another
// thread's semaphore.
Machine* g_machine = nullptr;
Cpu g_cpu;
namespace {
// Set once per context thread in ThreadMain and null on host threads, which is how Run,
// CallInKernel and CheckMaySleep tell kernel code from host code. Unlike g_cpu.cur, it does not
// change when the CPU is handed on.
thread_local Context* t_self = nullptr;

// Thrown by ExitCurrent and caught in ThreadMain, so that ending a context from deep inside a call
// unwinds its stack and runs destructors.
struct ContextExit {
    int code;
};

// AddressSanitizer enlarges stack frames, so those builds get 2 MiB instead of 512 KiB. The nested
// test is needed because not every compiler knows __has_feature.
size_t DefaultStackBytes() {
#if defined(__SANITIZE_ADDRESS__)
    return 2u << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return 2u << 20;
#else
    return 512u << 10;
#endif
#else
    return 512u << 10;
#endif
}

// The preempt count and the interrupt flag travel with the context: what one context sets must not
// leak into the next one to run.
void SaveCpu(Context* c) {
    c->saved_preempt = g_cpu.preempt;
    c->saved_irqs_off = g_cpu.irqs_off;
}
void RestoreCpu(Context* c) {
    g_cpu.cur = c;
    g_cpu.preempt = c->saved_preempt;
    g_cpu.irqs_off = c->saved_irqs_off;
}

// Hands the CPU from `self` to `next` and waits to get it back.
void SwitchTo(Context* self, Context* next) {
    SaveCpu(self);
    g_cpu.cur = next;
    g_machine->switches++;
    next->sem.release();
    ParkSelf(self);
    RestoreCpu(self);
}

// Saves no CPU state, as the ended context has none worth keeping; the idle context restores its
// own values when it wakes in SwitchTo.
void FinishContext(Context* c) {
    // Handing the CPU on is the very last thing this thread does with machine state.
    c->state = CtxState::kDead;
    if (c->task) c->task->state = EXIT_DEAD;
    g_cpu.cur = g_machine->idle;
    g_machine->switches++;
    g_machine->idle->sem.release();
}

// Body of each context thread. It parks first, so a started thread touches nothing until the
// scheduler picks its context. ContextExit is caught inside the loop and leads to a normal end,
// while ContextKill is caught outside it and ends the thread itself.
void ThreadMain(void* arg) {
    Context* c = static_cast<Context*>(arg);
    t_self = c;
    try {
        ParkSelf(c);
        RestoreCpu(c);
        if (c->is_idle) {
            c->body();  // never returns normally
            return;
        }
        for (;;) {
            try {
                c->body();
            } catch (ContextExit& e) {
                c->exit_code = e.code;
            }
            // A context that ends with a spinlock held or interrupts off would leave the machine
            // unable to go on, so this check comes before the CPU is given away.
            if (g_cpu.preempt != 0 || g_cpu.irqs_off) {
                printk(KERN_ERR "BUG: %s exited with preempt count %#x, irqs %s\n", c->name.c_str(), g_cpu.preempt,
                       g_cpu.irqs_off ? "off" : "on");
                panic("exit while atomic");
            }
            const bool again = c->reusable;  // read before the CPU goes: the idle loop may reuse it then
            FinishContext(c);
            if (!again) return;
            // Parked until the idle loop hands this context a new call (or the machine halts).
            ParkSelf(c);
            RestoreCpu(c);
        }
    } catch (ContextKill&) {
        // The machine halted while this context was parked.
    }
}

void StartThread(Context* c) {
    c->thread = zd::lowmem::StartThreadOnStack(reinterpret_cast<void*>(c->stack), c->stack_bytes, ThreadMain, c);
    c->thread_started = true;
    g_machine->threads_started++;
}

// Drops the context's task (others may still hold references to it).
void ReleaseTask(Context* c) {
    if (!c->task) return;
    c->task->sim_context = nullptr;
    if (atomic_dec_and_test(&c->task->usage)) InternalFree(c->task);
    c->task = nullptr;
}

// Kept contexts beyond this many are freed: a burst of calls does not hold its stacks forever.
constexpr size_t kMaxSpareContexts = 128;

// Collects ended contexts. Runs on the idle thread only, so no context can change state during the
// walk. The index stays put after an erase, because the next element has moved into its place.
void Reap() {
    Machine& m = *g_machine;
    for (size_t i = 0; i < m.contexts.size();) {
        Context* c = m.contexts[i];
        // The context the host waits for stays until the host has seen it end.
        bool awaited = m.goal.kind == GoalKind::kContextDone && m.goal.ctx == c;
        if (c->state == CtxState::kDead && !c->is_idle && !awaited) {
            m.contexts.erase(m.contexts.begin() + static_cast<long>(i));
            if (c->reusable && m.spare.size() < kMaxSpareContexts) {
                ReleaseTask(c);
                c->body = nullptr;  // what the ended call held goes now
                m.spare.push_back(c);
            } else {
                if (c->reusable) {  // its parked thread ends
                    // The flag must be set before the release, since ParkSelf looks at it right
                    // after waking. Without both, the join in FreeContext would wait forever for a
                    // parked thread.
                    c->kill = true;
                    c->sem.release();
                }
                FreeContext(c);
            }
        } else {
            ++i;
        }
    }
}

bool HasRunnable(bool include_yielded) {
    for (Context* c : g_machine->runqueue)
        if (include_yielded || !c->yielded) return true;
    return false;
}

size_t StackBytes() {
    size_t bytes = g_machine->cfg.stack_bytes ? g_machine->cfg.stack_bytes : DefaultStackBytes();
    // Rounds up to a multiple of 64 KiB: 100000 becomes 131072, while 65536 stays as it is.
    return (bytes + 65535) & ~size_t(65535);
}

// Whether a posted call may have a new stack: a few slots stay for the kernel's own threads,
// and the stacks of calls leave a quarter of the memory free (the data of transfers in flight
// and the drivers' own allocations live there).
bool RoomForUserStack() {
    constexpr size_t kKernelReserve = 8;
    const size_t free = StackSlotsFree();
    // A result of SIZE_MAX skips the slot test, leaving only the memory test below.
    if (free != SIZE_MAX && free <= kKernelReserve) return false;
    // With 512 KiB stacks (128 pages) and 256 MiB of memory, this asks for 128 * 9 = 1152 pages,
    // one new stack plus eight in reserve, and a further 16384 pages for the free quarter: 17536
    // in all.
    const uint64_t stack_pages = StackBytes() / 4096;
    return FreePhysPages() >= stack_pages * (kKernelReserve + 1) + (g_machine->cfg.memory_bytes / 4) / 4096;
}

// Posted calls become contexts while stacks are left for them; the others wait in the inbox,
// in order, until contexts end or memory is freed.
void TakeInbox() {
    Machine& m = *g_machine;
    std::deque<std::pair<std::string, std::function<void()>>> items;
    {
        // The queue is swapped out so that the lock is not held while contexts are created; host
        // threads can go on posting meanwhile.
        std::lock_guard<std::mutex> g(m.inbox_mu);
        items.swap(m.inbox);
    }
    while (!items.empty()) {
        // A spare context brings its own stack, so the room test applies only when there is none.
        if (m.spare.empty() && !RoomForUserStack()) break;
        // On failure the function has not been moved from, because TryNewContext takes it by
        // rvalue reference and moves it only after its allocations succeeded. The entry is
        // therefore still whole when it goes back to the inbox.
        if (!TryNewContext(items.front().first, std::move(items.front().second), true)) break;
        items.pop_front();
    }
    // Keeps InboxReady from reporting calls that cannot start yet; otherwise an interactive wait
    // would return at once, again and again, without progress.
    m.inbox_stalled = !items.empty();
    if (items.empty()) return;
    std::lock_guard<std::mutex> g(m.inbox_mu);
    // Put back at the front, ahead of calls posted since the swap, which keeps the posting order.
    m.inbox.insert(m.inbox.begin(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
}

// Runs the work posted from outside as softirq work would run; true when there was some.
bool RunPostedWork() {
    Machine& m = *g_machine;
    std::deque<std::function<void()>> items;
    {
        // The lock is released before the functions run, so one of them may itself post work
        // without deadlocking on inbox_mu.
        std::lock_guard<std::mutex> g(m.inbox_mu);
        if (m.work.empty()) return false;
        items.swap(m.work);
    }
    const bool was_off = g_cpu.irqs_off;
    g_cpu.irqs_off = false;
    // With the softirq offset added, InProcessContext is false and CheckMaySleep panics, so posted
    // work must not block. Interrupts are enabled for its duration and the old flag is put back
    // afterwards.
    g_cpu.preempt += kSoftirqOffset;
    for (auto& fn : items) fn();
    g_cpu.preempt -= kSoftirqOffset;
    g_cpu.irqs_off = was_off;
    return true;
}

// Called with inbox_mu held.
bool InboxReady(const Machine& m) {
    return (!m.inbox.empty() && !m.inbox_stalled) || !m.work.empty() || m.stop_requested;
}

bool InboxPending() {
    std::lock_guard<std::mutex> g(g_machine->inbox_mu);
    return InboxReady(*g_machine);
}

// Reads and clears the request in one locked step, so each request ends one run. A request made
// while the host is not in Run ends the next run that gets as far as the idle loop.
bool TakeStop() {
    std::lock_guard<std::mutex> g(g_machine->inbox_mu);
    bool s = g_machine->stop_requested;
    g_machine->stop_requested = false;
    return s;
}

// The result is stored before the host is released, as Run reads it right after waking. The idle
// thread then stays parked here until the next Run, which is why callers follow this with
// `continue` and look at the new goal from the top of the loop.
void ReturnToHost(RunResult r) {
    Machine& m = *g_machine;
    m.result = r;
    Context* idle = m.idle;
    SaveCpu(idle);
    g_cpu.cur = nullptr;
    m.host_sem.release();
    ParkSelf(idle);
    RestoreCpu(idle);
}

// Waits on the wall clock (interactive mode) until `t` or until something is posted.
void WaitWall(Nanos t) {
    Machine& m = *g_machine;
    Nanos wall = WallNow();
    if (wall >= t) return;
    m.wall_sleeps++;
    // A configured sleep function replaces the condition variable. The inbox is checked first so
    // that work already posted does not wait for time `t`.
    if (m.cfg.wall.sleep_until) {
        if (!InboxPending()) m.cfg.wall.sleep_until(t);
        return;
    }
    std::unique_lock<std::mutex> lk(m.inbox_mu);
    // No time to wait for: only a post or a stop request ends the wait. This case is kept apart
    // because adding such a span to the steady clock would overflow.
    if (t == UINT64_MAX) {
        m.inbox_cv.wait(lk, [&] { return InboxReady(m); });
        return;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(t - wall);
    m.inbox_cv.wait_until(lk, deadline, [&] { return InboxReady(m); });
}

// Each pass takes the first step that applies and then starts over, so stop requests, posted work,
// interrupts and due events are looked at again before another context gets the CPU. The order of
// the steps is part of the machine's behaviour: moving one changes which runs are reproduced from
// a given seed.
void IdleLoop() {
    Machine& m = *g_machine;
    for (;;) {
        if (TakeStop()) {
            ReturnToHost(RunResult::kStopped);
            continue;
        }
        if (m.powered_off) {
            ReturnToHost(RunResult::kStopped);
            continue;
        }
        TakeInbox();
        if (RunPostedWork()) {
            IrqExit();
            continue;
        }
        Reap();
        const Goal& goal = m.goal;
        // Reap leaves the awaited context in place, so goal.ctx is still valid here. It is
        // collected in a later run, once the goal has changed.
        if (goal.kind == GoalKind::kContextDone && goal.ctx->state == CtxState::kDead) {
            ReturnToHost(RunResult::kDone);
            continue;
        }
        // The predicate is called on the idle thread on every pass that gets this far, so it must
        // not block and should be cheap.
        if (goal.kind == GoalKind::kPredicate && (*goal.pred)()) {
            ReturnToHost(RunResult::kDone);
            continue;
        }
        // Interrupts first, then device events that are due, as hardware would.
        if (DeliverIrqs()) continue;
        if (RunDueEvents()) {
            IrqExit();
            continue;
        }
        // A process context or the softirq daemon: the seed decides among the candidates.
        bool soft = SoftirqRunnable();
        std::vector<Context*> cands;
        for (Context* c : m.runqueue)
            if (!c->yielded) cands.push_back(c);
        // True when yielded contexts are all that could run.
        bool only_yielded = cands.empty() && !soft && HasRunnable(true);
        if (only_yielded) {
            // Yielders must not stall the clock: let pending events happen first.
            Nanos next = NextEventTime();
            // A kQuiet run must not move time forward, so it accepts only events due by now; other
            // goals accept events up to their deadline. If no event qualifies, the yielders run
            // after all.
            if (next != UINT64_MAX && next <= (goal.kind == GoalKind::kQuiet ? g_now : goal.deadline)) {
                AdvanceTo(next);
                // Time has moved, so the yielders become ordinary candidates again on the next
                // pass.
                for (Context* c : m.runqueue) c->yielded = false;
                continue;
            }
            for (Context* c : m.runqueue) cands.push_back(c);
        }
        if (!cands.empty() || soft) {
            uint64_t n = cands.size() + (soft ? 1 : 0);
            // No number is drawn for a single candidate, so forced choices do not use up the
            // random sequence. The softirq daemon takes the index after the last context: with two
            // contexts and softirqs pending, n is 3 and a pick of 2 means softirqs. With no
            // contexts, n is 1 and pick 0 equals the empty size, which again means softirqs.
            uint64_t pick = n > 1 ? m.sched_rng.Below(n) : 0;
            if (pick == cands.size()) {
                DoSoftirq();
                continue;
            }
            Context* next = cands[pick];
            // A running context is not on the run queue; it comes back through YieldCurrent or
            // MakeRunnable.
            m.runqueue.erase(std::find(m.runqueue.begin(), m.runqueue.end(), next));
            next->state = CtxState::kRunning;
            next->yielded = false;
            if (next->task) next->task->state = TASK_RUNNING;
            // Returns when the context has blocked, yielded or ended, and the loop then decides
            // afresh.
            SwitchTo(m.idle, next);
            continue;
        }
        // Nothing can run now: move time on.
        if (goal.kind == GoalKind::kQuiet) {
            // Nothing is runnable at the current time, which is what "quiet" means here. Events
            // that lie in the future stay pending.
            ReturnToHost(RunResult::kDone);
            continue;
        }
        Nanos next = NextEventTime();
        Nanos limit = goal.deadline;
        if (next <= limit) {
            if (m.cfg.mode == TimeMode::kInteractive) {
                WaitWall(next);
                if (InboxPending()) {
                    // Something was posted during the wait, so the clock follows the wall clock,
                    // but neither backwards nor past the next event. With g_now 100 and next 500,
                    // a wall time of 300 gives 300, 900 gives 500 and 50 leaves it at 100.
                    AdvanceTo(std::max(g_now, std::min(WallNow(), next)));
                    continue;
                }
            }
            AdvanceTo(next);
            continue;
        }
        if (m.cfg.mode == TimeMode::kInteractive) {
            WaitWall(limit);
            if (InboxPending() || limit == UINT64_MAX) {
                AdvanceTo(std::max(g_now, std::min(WallNow(), limit)));
                continue;
            }
            AdvanceTo(limit);
            // Reaching the deadline is success for a kUntilTime goal; the other goals were waiting
            // for something that did not happen in time.
            ReturnToHost(goal.kind == GoalKind::kUntilTime ? RunResult::kDone : RunResult::kTimeLimit);
            continue;
        }
        if (goal.kind == GoalKind::kUntilTime) {
            AdvanceTo(limit);
            ReturnToHost(RunResult::kDone);
            continue;
        }
        // No event is pending at all, so waiting longer could not change anything. The clock stays
        // where it is, unlike in the time limit case below.
        if (next == UINT64_MAX) {
            ReturnToHost(RunResult::kStalled);
            continue;
        }
        AdvanceTo(limit);
        ReturnToHost(RunResult::kTimeLimit);
    }
}

}  // namespace

Context* Self() { return t_self; }

// Waits for the CPU. The exception unwinds the parked context's stack up to ThreadMain, so code
// that blocks must tolerate a throw from this point when the machine halts.
void ParkSelf(Context* self) {
    self->sem.acquire();
    if (self->kill) throw ContextKill{};
}

// Only the softirq and hardirq parts of the count matter: code holding a spinlock is still in
// process context, although it may not sleep.
bool InProcessContext() {
    Context* s = t_self;
    return s && !s->is_idle && (g_cpu.preempt & (kSoftirqMask | kHardirqMask)) == 0;
}

// For callers that cannot carry on without the context. TryNewContext is the variant that reports
// a lack of memory or stack slots by returning null.
Context* NewContext(const std::string& name, std::function<void()> body, bool user, bool runnable) {
    Context* c = TryNewContext(name, std::move(body), user, runnable);
    if (!c) Fatal("out of simulated memory for a %zu-byte kernel stack", StackBytes());
    return c;
}

Context* TryNewContext(const std::string& name, std::function<void()>&& body, bool user, bool runnable) {
    Machine& m = *g_machine;
    Context* c = nullptr;
    // A kept context of an ended user call: its thread is parked, its stack mapped.
    const bool reusable = user && m.cfg.reuse_user_contexts;
    // The kept thread waits in ParkSelf inside ThreadMain's loop and will pick up the new body
    // when it is scheduled. Reap has already dropped the old task and body, so only the per-run
    // fields are reset here.
    if (reusable && !m.spare.empty()) {
        c = m.spare.back();
        m.spare.pop_back();
        c->yielded = false;
        c->exit_code = 0;
        c->saved_preempt = 0;
        c->saved_irqs_off = false;
    } else {
        const size_t bytes = StackBytes();
        const uint32_t pages = static_cast<uint32_t>(bytes / 4096);
        // Tested before pages are taken, so that this failure has nothing to give back.
        if (StackSlotsFree() == 0) return nullptr;
        const uint32_t pfn = AllocPhysRun(pages, kZoneHigh, true);
        if (!pfn) return nullptr;
        c = new Context();
        c->stack_pages = pages;
        c->stack_pfn = pfn;
        c->stack = StackMap(c->stack_pfn, c->stack_pages, &c->stack_slot);
        c->stack_bytes = bytes;
    }
    c->pid = m.next_pid++;
    c->name = name;
    c->body = std::move(body);
    c->is_user = user;
    c->reusable = reusable;
    task_struct* t = InternalNew<task_struct>();
    std::memset(static_cast<void*>(t), 0, sizeof(*t));
    t->state = TASK_RUNNING;
    t->pid = c->pid;
    t->tgid = c->pid;
    // The structure was zeroed, so copying at most TASK_COMM_LEN - 1 bytes keeps the terminator. A
    // longer name is cut in comm but stays whole in c->name.
    std::strncpy(t->comm, name.c_str(), TASK_COMM_LEN - 1);
    t->sighand = &t->sim_sighand;
    atomic_set(&t->sim_sighand.count, 1);
    sigemptyset(&t->blocked);
    sigemptyset(&t->pending.signal);
    INIT_LIST_HEAD(&t->pending.list);
    t->cpus_allowed = CPU_MASK_ALL;
    t->static_prio = 120;
    t->prio = 120;
    // This one reference belongs to the context and is dropped in ReleaseTask; get_task_struct
    // adds others.
    atomic_set(&t->usage, 1);
    t->flags = user ? 0 : PF_KTHREAD;
    t->sim_context = c;
    c->task = t;
    m.contexts.push_back(c);
    if (!c->thread_started) StartThread(c);
    // Must come before MakeRunnable, which ignores contexts in any other state.
    c->state = CtxState::kSleeping;
    if (runnable) {
        MakeRunnable(c);
    } else {
        t->state = TASK_UNINTERRUPTIBLE;
    }
    return c;
}

void FreeContext(Context* c) {
    // The thread runs on this very stack, so it has to be gone before the stack is unmapped and
    // its pages are freed. The caller must have made sure that the thread is ending, or the join
    // does not return.
    if (c->thread_started) zd::lowmem::JoinThread(c->thread);
    StackUnmap(c->stack_slot, c->stack, c->stack_bytes);
    FreePhysRun(c->stack_pfn, c->stack_pages);
    ReleaseTask(c);
    delete c;
}

void MakeRunnable(Context* c) {
    // Waking a context that is already runnable, running or dead does nothing, which keeps a
    // context from being queued twice.
    if (c->state != CtxState::kSleeping) return;
    c->state = CtxState::kRunnable;
    c->wake_seq = ++g_machine->wake_seq;
    g_machine->runqueue.push_back(c);
}

// Guards the points where a context gives up the CPU. Interrupt-level code and the idle context
// have nothing to be resumed as, and a context that slept with a lock held or interrupts off could
// block all others.
void CheckMaySleep(const char* what) {
    Context* self = t_self;
    if (!self) Fatal("%s called outside the simulated machine's contexts", what);
    if (self->is_idle || (g_cpu.preempt & (kSoftirqMask | kHardirqMask)))
        panic("BUG: %s in interrupt context (preempt count %#x)", what, g_cpu.preempt);
    if (g_cpu.preempt != 0 || g_cpu.irqs_off) {
        printk(KERN_ERR "BUG: scheduling while atomic: %s/%d/%#x\n", self->name.c_str(), self->pid, g_cpu.preempt);
        panic("scheduling while atomic");
    }
}

// Does not return until somebody has called MakeRunnable for this context, so the caller must have
// arranged its wake-up beforehand.
void BlockCurrent() {
    Context* self = t_self;
    CheckMaySleep("schedule");
    self->state = CtxState::kSleeping;
    SwitchTo(self, g_machine->idle);
}

// Stays runnable, but the mark keeps it out of the candidates until time moves on or nothing else
// can run. A loop that polls and yields thus cannot hold back the event it is waiting for.
void YieldCurrent() {
    Context* self = t_self;
    CheckMaySleep("yield");
    self->state = CtxState::kRunnable;
    self->yielded = true;
    self->wake_seq = ++g_machine->wake_seq;
    g_machine->runqueue.push_back(self);
    SwitchTo(self, g_machine->idle);
}

void ExitCurrent(int code) {
    Context* self = t_self;
    if (!self || self->is_idle) Fatal("do_exit outside a process context");
    throw ContextExit{code};
}

// Dead contexts may still be listed until Reap gets to them, so they are skipped, as is the idle
// context.
Context* FindPid(int pid) {
    if (!g_machine) return nullptr;
    for (Context* c : g_machine->contexts)
        if (c->pid == pid && c->state != CtxState::kDead && !c->is_idle) return c;
    return nullptr;
}

// Host side of the handover: lends the CPU to the idle context and sleeps until ReturnToHost or
// PanicStop gives it back. The goal must be stored before the release. A machine that has panicked
// or powered off is not resumed.
RunResult Run(const Goal& goal) {
    Machine& m = *g_machine;
    if (t_self) Fatal("the machine is run from the host thread, not from kernel code");
    if (m.panicked) return RunResult::kPanicked;
    if (m.powered_off) return RunResult::kStopped;
    m.goal = goal;
    g_cpu.cur = m.idle;
    m.idle->sem.release();
    m.host_sem.acquire();
    g_cpu.cur = nullptr;
    if (m.panicked) return RunResult::kPanicked;
    return m.result;
}

void PanicStop() {
    Machine& m = *g_machine;
    Context* self = t_self;
    m.panicked = true;
    m.result = RunResult::kPanicked;
    if (!self) {
        std::fprintf(stderr, "kernel panic on the host thread: %s\n", m.panic_message.c_str());
        std::abort();
    }
    g_cpu.cur = nullptr;
    m.host_sem.release();
    // The panicking thread never goes on and the idle context does not get the CPU, so the machine
    // stays frozen as it was. Only the kill flag set by HaltContexts ends this loop, by way of the
    // exception.
    for (;;) ParkSelf(self);
}

void HaltContexts() {
    Machine& m = *g_machine;
    if (t_self) Fatal("Halt() must be called from the host thread");
    // The threads of spare contexts are parked too and have to be ended and joined like the rest.
    m.contexts.insert(m.contexts.end(), m.spare.begin(), m.spare.end());
    m.spare.clear();
    for (Context* c : m.contexts) {
        c->kill = true;
        c->sem.release();
    }
    for (Context* c : m.contexts) FreeContext(c);
    m.contexts.clear();
    m.runqueue.clear();
    m.idle = nullptr;
}

void StartIdle() {
    Machine& m = *g_machine;
    Context* c = new Context();
    c->pid = 0;
    c->name = "swapper";
    c->is_idle = true;
    c->body = IdleLoop;
    const size_t bytes = StackBytes();
    c->stack_pages = static_cast<uint32_t>(bytes / 4096);
    c->stack_pfn = AllocPhysRun(c->stack_pages, kZoneHigh, true);
    c->stack = StackMap(c->stack_pfn, c->stack_pages, &c->stack_slot);
    c->stack_bytes = bytes;
    task_struct* t = InternalNew<task_struct>();
    std::memset(static_cast<void*>(t), 0, sizeof(*t));
    std::strcpy(t->comm, "swapper");
    t->sighand = &t->sim_sighand;
    sigfillset(&t->blocked);
    sigemptyset(&t->pending.signal);
    t->cpus_allowed = CPU_MASK_ALL;
    t->flags = PF_KTHREAD;
    atomic_set(&t->usage, 1);
    t->sim_context = c;
    c->task = t;
    // Never kSleeping, so MakeRunnable cannot put the idle context on the run queue. It gets the
    // CPU only from Run or from a context that gives it up.
    c->state = CtxState::kRunning;
    m.idle = c;
    m.contexts.push_back(c);
    StartThread(c);
}

}  // namespace sim::detail

using namespace sim::detail;

namespace sim::detail {
// May be called from any host thread. The function runs later on the idle thread in RunPostedWork,
// where it must not sleep.
void PostAtomicWork(std::function<void()> fn) {
    Machine& m = *g_machine;
    {
        std::lock_guard<std::mutex> g(m.inbox_mu);
        m.work.push_back(std::move(fn));
    }
    m.inbox_cv.notify_all();
}
}  // namespace sim::detail

// ---- kernel interface ------------------------------------------------------------------------

struct task_struct* get_current(void) {
    Context* c = g_cpu.cur;
    // While the host has control no context is current, so the idle task stands in and host-side
    // calls still find a task.
    if (!c && g_machine) c = g_machine->idle;
    return c ? c->task : nullptr;
}

int sim_preempt_count(void) { return g_cpu.preempt; }
void sim_preempt_add(int n) {
    g_cpu.preempt += n;
    if (g_cpu.preempt < 0) panic("preempt count underflow");
}
// Empty because contexts are not preempted: they lose the CPU only by blocking, yielding or
// ending.
void preempt_check_resched(void) {}

void schedule(void) {
    task_struct* t = current;
    Context* self = Self();
    if (!self || self->is_idle) panic("BUG: schedule() outside process context");
    // A wake-up that came after the caller set its sleeping state has put the task back to
    // TASK_RUNNING. Yielding instead of blocking then keeps that wake-up from being lost.
    if (t->state == TASK_RUNNING) {
        YieldCurrent();
        return;
    }
    BlockCurrent();
}

int wake_up_process(struct task_struct* p) {
    if (!p) return 0;
    Context* c = static_cast<Context*>(p->sim_context);
    // The task state alone does not decide: a context that went to sleep through BlockCurrent
    // directly may still say TASK_RUNNING and needs the wake-up.
    if (p->state == TASK_RUNNING && (!c || c->state != CtxState::kSleeping)) return 0;
    p->state = TASK_RUNNING;
    if (c) MakeRunnable(c);
    return 1;
}

void yield(void) {
    set_current_state(TASK_RUNNING);
    YieldCurrent();
}

int cond_resched(void) {
    // Returns quietly where YieldCurrent would panic, so it may be called with locks held or from
    // interrupt code.
    if (!sim::detail::InProcessContext() || g_cpu.preempt || g_cpu.irqs_off) return 0;
    YieldCurrent();
    return 1;
}

int kernel_thread(int (*fn)(void*), void* arg, unsigned long flags) {
    (void)flags;
    Context* parent = Self();
    std::string name = parent && parent->task ? parent->task->comm : "kthread";
    // The return value of fn becomes the exit code. The new thread takes its parent's name until
    // it calls daemonize.
    Context* c = TryNewContext(name, [fn, arg] { do_exit(fn(arg)); }, false);
    return c ? c->pid : -ENOMEM;
}

void daemonize(const char* fmt, ...) {
    task_struct* t = current;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(t->comm, TASK_COMM_LEN, fmt, ap);
    va_end(ap);
    // Both names are changed: PidOf compares comm, while the scheduler's messages print the
    // context's name.
    if (Context* c = static_cast<Context*>(t->sim_context)) c->name = t->comm;
    sigfillset(&t->blocked);
    sigemptyset(&t->pending.signal);
    t->mm = nullptr;
}

void set_user_nice(struct task_struct* p, long nice) {
    if (nice < -20) nice = -20;
    if (nice > 19) nice = 19;
    // Nice -20 gives 100, 0 gives 120 and 19 gives 139; values outside that range are clamped
    // first.
    p->static_prio = static_cast<int>(120 + nice);
    p->prio = p->static_prio;
}
int task_nice(const struct task_struct* p) { return p->static_prio - 120; }

int set_cpus_allowed(struct task_struct* p, cpumask_t new_mask) {
    // There is only CPU 0, so a mask without it is refused.
    if (!(new_mask.bits[0] & 1UL)) return -EINVAL;
    p->cpus_allowed = new_mask;
    return 0;
}

struct task_struct* find_task_by_pid(pid_t pid) {
    // Handled here because FindPid skips the idle context.
    if (pid == 0 && g_machine) return g_machine->idle->task;
    Context* c = FindPid(pid);
    return c ? c->task : nullptr;
}
void get_task_struct(struct task_struct* t) { atomic_inc(&t->usage); }
void put_task_struct(struct task_struct* t) {
    if (atomic_dec_and_test(&t->usage)) InternalFree(t);
}

void do_exit(long code) { ExitCurrent(static_cast<int>(code)); }

// ---- host interface ---------------------------------------------------------------------------

namespace sim {

int SpawnKernelThread(const std::string& name, std::function<void()> fn) {
    return detail::NewContext(name, std::move(fn), false)->pid;
}

// Called from process context, fn runs directly on the caller's stack and the limit has no effect.
// Called from the host, it gets a context of its own, and if the limit passes first, that context
// stays alive and goes on in later runs.
RunResult CallInKernel(const std::function<void()>& fn, Nanos limit, const std::string& name) {
    if (Context* self = Self()) {
        if (!self->is_idle && InProcessContext()) {
            fn();
            return RunResult::kDone;
        }
        Fatal("CallInKernel from interrupt context");
    }
    detail::Context* c = detail::NewContext(name, fn, false);
    detail::Goal g;
    g.kind = detail::GoalKind::kContextDone;
    g.ctx = c;
    // UINT64_MAX means no limit and is passed on as it is, since adding g_now would wrap it to a
    // small number.
    g.deadline = limit == UINT64_MAX ? UINT64_MAX : g_now + limit;
    return detail::Run(g);
}

RunResult UserCall(const std::string& comm, const std::function<void()>& fn, Nanos limit) {
    if (Self()) return CallInKernel(fn, limit, comm);
    // Marked as a user call, so its context may come from the spare ones and return to them.
    detail::Context* c = detail::NewContext(comm, fn, true);
    detail::Goal g;
    g.kind = detail::GoalKind::kContextDone;
    g.ctx = c;
    g.deadline = g_now + limit;
    return detail::Run(g);
}

// Returns without waiting for the call. TakeInbox turns it into a context on a later pass of the
// idle loop, which needs the host to be in one of the run functions.
void PostUserCall(const std::string& comm, std::function<void()> fn) {
    Machine& m = *g_machine;
    {
        std::lock_guard<std::mutex> g(m.inbox_mu);
        m.inbox.emplace_back(comm, std::move(fn));
    }
    m.inbox_cv.notify_all();
}

void RequestStop() {
    Machine& m = *g_machine;
    {
        std::lock_guard<std::mutex> g(m.inbox_mu);
        m.stop_requested = true;
    }
    m.inbox_cv.notify_all();
}

bool InKernelContext() { return Self() != nullptr; }

RunResult RunFor(Nanos d) {
    detail::Goal g;
    g.kind = detail::GoalKind::kUntilTime;
    g.deadline = g_now + d;
    return detail::Run(g);
}

RunResult RunUntilQuiet() {
    detail::Goal g;
    g.kind = detail::GoalKind::kQuiet;
    return detail::Run(g);
}

RunResult RunUntil(const std::function<bool()>& done, Nanos limit) {
    detail::Goal g;
    g.kind = detail::GoalKind::kPredicate;
    // Only a pointer is stored; this is enough because Run does not return before the idle loop
    // has stopped using it.
    g.pred = &done;
    g.deadline = g_now + limit;
    return detail::Run(g);
}

RunResult RunForever() {
    detail::Goal g;
    g.kind = detail::GoalKind::kForever;
    g.deadline = UINT64_MAX;
    return detail::Run(g);
}

bool SendSignal(int pid, int sig) {
    Context* c = detail::FindPid(pid);
    if (!c) return false;
    send_sig(sig, c->task, 0);
    return true;
}

// Compares against comm, so a name longer than TASK_COMM_LEN - 1 has to be given in its shortened
// form. With several matches, the first in the context list wins.
int PidOf(const std::string& comm) {
    if (!g_machine) return -1;
    for (Context* c : g_machine->contexts)
        if (!c->is_idle && c->state != detail::CtxState::kDead && c->task && comm == c->task->comm) return c->pid;
    return -1;
}

uint64_t ContextSwitches() { return g_machine ? g_machine->switches : 0; }
uint64_t ContextThreadsStarted() { return g_machine ? g_machine->threads_started : 0; }
uint64_t WallSleeps() { return g_machine ? g_machine->wall_sleeps : 0; }

}  // namespace sim
