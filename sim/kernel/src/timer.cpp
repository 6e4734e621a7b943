// Kernel timers on the virtual clock.  A pending timer is due at the start of the jiffy it
// expires in; one that is already expired when armed fires at the next tick, as it would on a
// ticking kernel.  Expired timers run from TIMER_SOFTIRQ in order of expiry, then arming order.
#include <map>

#include "state.h"

#include <linux/interrupt.h>
#include <linux/sched.h>
#include <linux/timer.h>

namespace sim::detail {
namespace {
// Keeps pending timers in a map sorted by expiry and caches in g_timer_due when the timer softirq
// is next wanted. Attach and Detach change the map, Recompute refreshes the cached time,
// TimerTickIfDue raises the softirq once the clock reaches it, and RunTimersSoftirq calls the
// timer functions. A non-zero sim_seq marks a timer as pending, and the arming and deleting calls
// rely on it. schedule_timeout sleeps by arming a timer of its own that wakes the current task.
constexpr unsigned long kTimerMagic = 0x54494d52UL;
constexpr Nanos kTick = kSecond / HZ;

struct TimerKey {
    unsigned long expires;
    unsigned long long seq;
    bool operator<(const TimerKey& o) const {
        // The signed difference keeps the order right across a jiffies wrap: for ULONG_MAX - 1
        // against 2 it is -4, so the first sorts earlier. This holds only while pending expiries
        // lie within half the counter's range of each other.
        return (long)(expires - o.expires) < 0 || (expires == o.expires && seq < o.seq);
    }
};
std::map<TimerKey, timer_list*>* g_timers = nullptr;
unsigned long long g_timer_seq = 0;
// Earliest time a pending timer wants the timer softirq; kept while the softirq is pending.
Nanos g_timer_due = UINT64_MAX;

// Time zero corresponds to INITIAL_JIFFIES, so INITIAL_JIFFIES + 3 gives 3 * kTick.
Nanos JiffyTime(unsigned long j) { return static_cast<Nanos>(j - INITIAL_JIFFIES) * kTick; }

void Recompute() {
    if (!g_timers || g_timers->empty()) {
        g_timer_due = UINT64_MAX;
        return;
    }
    unsigned long e = g_timers->begin()->first.expires;
    // With jiffies at 100, expiries of 98 and 100 both become due at the start of jiffy 101.
    Nanos due = time_after(e, jiffies) ? JiffyTime(e) : JiffyTime(jiffies + 1);
    g_timer_due = due;
    if (due < g_next_due) g_next_due = due;
}

std::map<TimerKey, timer_list*>& Timers() {
    if (!g_timers) g_timers = new std::map<TimerKey, timer_list*>();
    return *g_timers;
}

// The map key is rebuilt from the timer, so expires must not have changed since Attach; mod_timer
// therefore detaches before storing the new value. The cached due time is left stale for the
// caller to refresh.
void Detach(timer_list* t) {
    Timers().erase(TimerKey{t->expires, t->sim_seq});
    t->sim_seq = 0;
    LeakAdjust(&LeakCounters::timers_pending, -1);
}

void Attach(timer_list* t) {
    // Incrementing first makes the lowest sequence 1, which leaves 0 to mean not pending.
    t->sim_seq = ++g_timer_seq;
    Timers().emplace(TimerKey{t->expires, t->sim_seq}, t);
    LeakAdjust(&LeakCounters::timers_pending, 1);
    Recompute();
}

void CheckInit(timer_list* t, const char* what) {
    if (t->sim_magic != kTimerMagic) panic("BUG: %s on a timer that was never initialised (%p)", what, (void*)t);
    if (!t->function) panic("BUG: %s on a timer without a function (%p)", what, (void*)t);
}
}  // namespace

Nanos NextTimerDue() {
    // Once the softirq is raised the expired timers are already on their way to being run, so no
    // further due time is reported.
    if (g_cpu.softirq_pending & (1u << TIMER_SOFTIRQ)) return UINT64_MAX;
    return g_timer_due;
}

void TimerTickIfDue() {
    if (g_timer_due <= g_now && !(g_cpu.softirq_pending & (1u << TIMER_SOFTIRQ)))
        g_cpu.softirq_pending |= 1u << TIMER_SOFTIRQ;
}

void RunTimersSoftirq() {
    auto& timers = Timers();
    while (!timers.empty()) {
        auto it = timers.begin();
        timer_list* t = it->second;
        if (time_after(t->expires, jiffies)) break;
        // Detached before the call, with function and data copied out, so the function may re-arm
        // or free its own timer. The loop fetches begin() again on each pass because the function
        // may also change other timers.
        Detach(t);
        void (*fn)(unsigned long) = t->function;
        unsigned long data = t->data;
        fn(data);
    }
    Recompute();
}

void TimersReset() {
    // Frees only the map; the timer structures belong to whoever armed them.
    delete g_timers;
    g_timers = nullptr;
    g_timer_seq = 0;
    g_timer_due = UINT64_MAX;
}

}  // namespace sim::detail

using namespace sim::detail;

void init_timer(struct timer_list* timer) {
    timer->entry.next = nullptr;
    timer->entry.prev = nullptr;
    timer->sim_magic = kTimerMagic;
    timer->sim_seq = 0;
}

void add_timer(struct timer_list* timer) {
    CheckInit(timer, "add_timer");
    if (timer->sim_seq) panic("BUG: add_timer on a pending timer (%p)", (void*)timer);
    Attach(timer);
}

// Re-arming takes a new sequence number, so the timer goes behind others already set for the same
// jiffy. Returns 1 if it was pending, otherwise 0.
int mod_timer(struct timer_list* timer, unsigned long expires) {
    CheckInit(timer, "mod_timer");
    int was = timer->sim_seq != 0;
    if (was) Detach(timer);
    timer->expires = expires;
    Attach(timer);
    return was;
}

int del_timer(struct timer_list* timer) {
    if (!timer->sim_seq) return 0;
    Detach(timer);
    Recompute();
    return 1;
}

// One CPU: a timer function cannot be running while another context deletes it.
int del_timer_sync(struct timer_list* timer) { return del_timer(timer); }

namespace {
void ProcessTimeout(unsigned long data) { wake_up_process(reinterpret_cast<task_struct*>(data)); }
}  // namespace

// The caller sets the task state first, as the two wrappers below do. Returns the jiffies left: a
// timeout of 10 woken after 4 gives 6, and a full sleep gives 0.
signed long schedule_timeout(signed long timeout) {
    if (timeout == MAX_SCHEDULE_TIMEOUT) {
        schedule();
        return timeout;
    }
    if (timeout < 0) {
        printk(KERN_ERR "schedule_timeout: wrong timeout value %lx\n", (unsigned long)timeout);
        current->state = TASK_RUNNING;
        return 0;
    }
    unsigned long expire = jiffies + static_cast<unsigned long>(timeout);
    struct timer_list timer;
    init_timer(&timer);
    timer.expires = expire;
    timer.data = reinterpret_cast<unsigned long>(current);
    timer.function = ProcessTimeout;
    add_timer(&timer);
    schedule();
    // An early wake-up leaves the timer pending, and it lives on this stack frame, so it must
    // leave the map before the function returns.
    del_timer_sync(&timer);
    long left = static_cast<long>(expire - jiffies);
    return left < 0 ? 0 : left;
}

signed long schedule_timeout_interruptible(signed long timeout) {
    set_current_state(TASK_INTERRUPTIBLE);
    return schedule_timeout(timeout);
}

signed long schedule_timeout_uninterruptible(signed long timeout) {
    set_current_state(TASK_UNINTERRUPTIBLE);
    return schedule_timeout(timeout);
}
