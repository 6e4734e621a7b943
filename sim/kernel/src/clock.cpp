// The virtual clock, jiffies and the device event queue.
#include <algorithm>
#include <chrono>
#include <thread>

#include "state.h"

#include <linux/delay.h>
#include <linux/jiffies.h>
#include <linux/interrupt.h>
#include <linux/sched.h>
#include <asm/timex.h>

// Keeps virtual time in nanoseconds, derives jiffies from it and runs device events in order of
// time. AdvanceTo moves the clock forward, first sleeping in interactive mode so that it does not
// run ahead of real time. RunDueEvents then calls whatever has come due, and DelayNs alternates
// the two until its target is reached. ScheduleAt and CancelEvent keep two maps in step, one
// ordered by time and one by id.
volatile unsigned long jiffies = INITIAL_JIFFIES;
u64 jiffies_64 = INITIAL_JIFFIES;

namespace sim::detail {

Nanos g_now = 0;
// Earliest of the next tick, device event and timer, as last computed.
Nanos g_next_due = UINT64_MAX;

namespace {
constexpr Nanos kTick = kSecond / HZ;

void UpdateJiffies() {
    // If HZ were 1000, a clock at 5.3 ms would give INITIAL_JIFFIES + 5.
    jiffies_64 = INITIAL_JIFFIES + g_now / kTick;
    jiffies = static_cast<unsigned long>(jiffies_64);
}
}  // namespace

Nanos WallNow() {
    Machine& m = *g_machine;
    Nanos w;
    if (m.cfg.wall.now) {
        w = m.cfg.wall.now();
    } else {
        w = static_cast<Nanos>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
    }
    // Subtracting the base puts wall time on the same scale as the virtual clock.
    return w - m.wall_base;
}

void PaceToWall(Nanos t) {
    Machine& m = *g_machine;
    if (m.cfg.mode != TimeMode::kInteractive) return;
    Nanos w = WallNow();
    // Small steps (register reads) are not worth a sleep; the next large step catches up.
    if (t <= w + kMilli) return;
    m.wall_sleeps++;
    if (m.cfg.wall.sleep_until) {
        m.cfg.wall.sleep_until(t);
    } else {
        std::this_thread::sleep_for(std::chrono::nanoseconds(t - w));
    }
}

void RecomputeNextDue() {
    Machine& m = *g_machine;
    // The boundary strictly after now: with a 1 ms tick, both 2.0 ms and 2.7 ms give 3 ms.
    Nanos due = (g_now / kTick + 1) * kTick;
    if (!m.events.empty()) due = std::min(due, m.events.begin()->first.first);
    due = std::min(due, NextTimerDue());
    g_next_due = due;
}

// Leaves out the tick boundary, unlike g_next_due. UINT64_MAX is possible, so callers must clip
// the result.
Nanos NextEventTime() {
    Machine& m = *g_machine;
    Nanos t = UINT64_MAX;
    if (!m.events.empty()) t = m.events.begin()->first.first;
    return std::min(t, NextTimerDue());
}

// Time never runs backwards here: an earlier target is ignored.
void AdvanceTo(Nanos t) {
    if (t <= g_now) return;
    PaceToWall(t);
    g_now = t;
    UpdateJiffies();
    RecomputeNextDue();
}

bool RunDueEvents() {
    Machine& m = *g_machine;
    bool ran = false;
    UpdateJiffies();
    TimerTickIfDue();
    if (g_cpu.softirq_pending & (1u << TIMER_SOFTIRQ)) ran = true;
    while (!m.events.empty() && m.events.begin()->first.first <= g_now) {
        auto it = m.events.begin();
        Event ev = it->second;
        // The event leaves both maps before its function runs, since that may schedule, cancel or
        // run events itself. One it adds for the present moment still runs in this loop.
        m.event_when.erase(it->first.second);
        m.events.erase(it);
        ev.fn(ev.arg);
        ran = true;
    }
    RecomputeNextDue();
    return ran;
}

void SlowClockPath() {
    // Reached from a register read: devices progress, but no interrupt or softirq runs here.
    UpdateJiffies();
    RunDueEvents();
}

// Hops from event to event so that interrupts arrive during the delay. With an event at 4 us, a 10
// us delay stops at 4, then at 10. Even a zero delay runs due work once.
void DelayNs(Nanos ns) {
    Nanos target = g_now + ns;
    for (;;) {
        RunDueEvents();
        MaybeDeliverInterrupts();
        IrqExit();
        if (g_now >= target) break;
        AdvanceTo(std::min(NextEventTime(), target));
    }
}

void ClockReset() {
    g_now = 0;
    g_next_due = UINT64_MAX;
    UpdateJiffies();
}

}  // namespace sim::detail

using namespace sim::detail;

namespace sim {

Nanos Now() { return g_now; }

EventId ScheduleAt(Nanos when, EventFn fn, void* arg) {
    Machine& m = *g_machine;
    // A time already past becomes now, and equal times run in order of id.
    if (when < g_now) when = g_now;
    EventId id = m.next_event_id++;
    m.events.emplace(std::make_pair(when, id), Event{fn, arg});
    m.event_when.emplace(id, when);
    if (when < g_next_due) g_next_due = when;
    return id;
}

// False once the event has started, was cancelled or never existed.
bool CancelEvent(EventId id) {
    Machine& m = *g_machine;
    auto it = m.event_when.find(id);
    if (it == m.event_when.end()) return false;
    m.events.erase(std::make_pair(it->second, id));
    m.event_when.erase(it);
    return true;
}

}  // namespace sim

void ndelay(unsigned long nsecs) { DelayNs(nsecs); }
void udelay(unsigned long usecs) { DelayNs(static_cast<sim::Nanos>(usecs) * sim::kMicro); }
void mdelay(unsigned long msecs) { DelayNs(static_cast<sim::Nanos>(msecs) * sim::kMilli); }

void msleep(unsigned int msecs) {
    // One extra jiffy, as the current one is already partly over.
    unsigned long timeout = msecs_to_jiffies(msecs) + 1;
    while (timeout) timeout = static_cast<unsigned long>(schedule_timeout_uninterruptible(static_cast<long>(timeout)));
}

unsigned long msleep_interruptible(unsigned int msecs) {
    unsigned long timeout = msecs_to_jiffies(msecs) + 1;
    while (timeout && !signal_pending(current))
        timeout = static_cast<unsigned long>(schedule_timeout_interruptible(static_cast<long>(timeout)));
    // The time left when a signal cut the sleep short, or 0 after a full one.
    return jiffies_to_msecs(timeout);
}

// In kHz; get_cycles turns 1000 ns into 2000 cycles.
unsigned long cpu_khz = 2000000;
// A 2 GHz time-stamp counter on the virtual clock.
cycles_t get_cycles(void) { return static_cast<cycles_t>(g_now) * (cpu_khz / 1000) / 1000; }
