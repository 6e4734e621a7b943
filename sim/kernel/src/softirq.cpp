// Softirqs and tasklets.  Softirqs run at interrupt exit, at local_bh_enable, and from the
// idle context (where the seed decides whether they go before a runnable process context).
#include <algorithm>
#include <vector>

#include "state.h"

#include <linux/interrupt.h>
#include <linux/sched.h>

namespace sim::detail {
namespace {
// Raising a softirq sets its bit in g_cpu.softirq_pending, and DoSoftirq later calls the handlers
// of the set bits in ascending order. Tasklets build on this: scheduling sets a tasklet's SCHED
// bit, appends it to one of two lists and raises that list's softirq, whose handler runs the list
// through TaskletAction. Tasklets found disabled wait in g_disabled until tasklet_enable puts them
// back. SoftirqReset must run first, as it installs the built-in handlers.
struct softirq_action g_softirq_vec[32];

// The tail points at the link to fill next, which is head itself when the list is empty, so
// emptying the list means resetting both.
struct TaskletList {
    tasklet_struct* head = nullptr;
    tasklet_struct** tail = &head;
};
TaskletList g_tasklets[2];                 // [0] TASKLET_SOFTIRQ, [1] HI_SOFTIRQ
std::vector<tasklet_struct*>* g_disabled;  // scheduled while disabled: run once enabled
// tasklet_kill in progress.  As on a second CPU, the killer takes the "scheduled" bit the
// moment a run of the tasklet starts, so a tasklet that reschedules itself cannot hold it off.
std::vector<tasklet_struct*> g_killing, g_claimed;

bool Has(const std::vector<tasklet_struct*>& v, tasklet_struct* t) {
    return std::find(v.begin(), v.end(), t) != v.end();
}

void Append(TaskletList& l, tasklet_struct* t) {
    t->next = nullptr;
    *l.tail = t;
    l.tail = &t->next;
}

// Detaches the whole list first, so a tasklet scheduled again by a running function lands on the
// fresh list and waits for the next pass.
void TaskletAction(TaskletList& l, int nr) {
    tasklet_struct* list = l.head;
    l.head = nullptr;
    l.tail = &l.head;
    while (list) {
        tasklet_struct* t = list;
        // Step on before running t, because a later Append overwrites its next pointer.
        list = list->next;
        if (test_and_set_bit(TASKLET_STATE_RUN, &t->state)) {
            // Cannot happen on one CPU unless a tasklet re-enters the softirq; keep it queued.
            Append(l, t);
            g_cpu.softirq_pending |= 1u << nr;
            continue;
        }
        if (atomic_read(&t->count) == 0) {
            // Cleared before the function runs so that the function can schedule its own tasklet
            // again.
            if (!test_and_clear_bit(TASKLET_STATE_SCHED, &t->state)) panic("BUG: tasklet %p ran unscheduled", (void*)t);
            if (Has(g_killing, t) && !Has(g_claimed, t)) {
                // Taking the bit back for the killer makes any tasklet_schedule inside the
                // function return early.
                set_bit(TASKLET_STATE_SCHED, &t->state);
                g_claimed.push_back(t);
            }
            t->func(t->data);
            clear_bit(TASKLET_STATE_RUN, &t->state);
            continue;
        }
        // The SCHED bit stays set, so further schedule calls do not queue the tasklet a second
        // time.
        clear_bit(TASKLET_STATE_RUN, &t->state);
        if (!g_disabled) g_disabled = new std::vector<tasklet_struct*>();
        g_disabled->push_back(t);
    }
}

void TaskletSoftirq(struct softirq_action*) { TaskletAction(g_tasklets[0], TASKLET_SOFTIRQ); }
void TaskletHiSoftirq(struct softirq_action*) { TaskletAction(g_tasklets[1], HI_SOFTIRQ); }
void TimerSoftirq(struct softirq_action*) { RunTimersSoftirq(); }
}  // namespace

void DoSoftirq() {
    if (g_cpu.preempt & (kSoftirqMask | kHardirqMask)) return;
    if (!g_cpu.softirq_pending) return;
    bool was_off = g_cpu.irqs_off;
    // Raising the softirq count makes a nested call return at once, so handlers do not re-enter.
    g_cpu.preempt += kSoftirqOffset;
    // At most ten passes; whatever is raised after that stays pending for the next call.
    int restart = 10;
    uint32_t pending = g_cpu.softirq_pending;
    while (pending) {
        // Cleared before the handlers run, so a softirq raised meanwhile is picked up by the next
        // pass. A pending value of 5 runs numbers 0 and 2.
        g_cpu.softirq_pending = 0;
        g_cpu.irqs_off = false;
        for (int nr = 0; pending; ++nr, pending >>= 1) {
            if (!(pending & 1)) continue;
            struct softirq_action* h = &g_softirq_vec[nr];
            if (h->action) h->action(h);
            // Gives interrupts a chance between handlers; they may raise more softirqs.
            MaybeDeliverInterrupts();
        }
        pending = g_cpu.softirq_pending;
        if (--restart == 0) break;
    }
    g_cpu.irqs_off = was_off;
    g_cpu.preempt -= kSoftirqOffset;
}

bool SoftirqRunnable() { return g_cpu.softirq_pending != 0; }

void SoftirqReset() {
    for (auto& h : g_softirq_vec) h = {nullptr, nullptr};
    for (TaskletList& l : g_tasklets) {
        l.head = nullptr;
        // An empty list's tail must point at its own head, or the next Append would write through
        // an old link.
        l.tail = &l.head;
    }
    delete g_disabled;
    g_disabled = nullptr;
    g_killing.clear();
    g_claimed.clear();
    g_softirq_vec[TASKLET_SOFTIRQ].action = TaskletSoftirq;
    g_softirq_vec[HI_SOFTIRQ].action = TaskletHiSoftirq;
    g_softirq_vec[TIMER_SOFTIRQ].action = TimerSoftirq;
}

}  // namespace sim::detail

using namespace sim::detail;

void open_softirq(int nr, void (*action)(struct softirq_action*), void* data) {
    g_softirq_vec[nr].action = action;
    g_softirq_vec[nr].data = data;
}

// Only marks the softirq; the handler runs at the next point that calls DoSoftirq.
void raise_softirq_irqoff(unsigned int nr) { g_cpu.softirq_pending |= 1u << nr; }
void raise_softirq(unsigned int nr) { g_cpu.softirq_pending |= 1u << nr; }
void cpu_raise_softirq(unsigned int, unsigned int nr) { raise_softirq(nr); }

void local_bh_disable(void) { g_cpu.preempt += kSoftirqOffset; }

void local_bh_enable(void) {
    if (!(g_cpu.preempt & kSoftirqMask)) panic("BUG: local_bh_enable without local_bh_disable");
    g_cpu.preempt -= kSoftirqOffset;
    // Only the outermost enable runs pending work, and only outside hard interrupts with
    // interrupts on.
    if (!(g_cpu.preempt & (kSoftirqMask | kHardirqMask)) && g_cpu.softirq_pending && !g_cpu.irqs_off) DoSoftirq();
}

void tasklet_init(struct tasklet_struct* t, void (*func)(unsigned long), unsigned long data) {
    t->next = nullptr;
    t->state = 0;
    // Zero means enabled; each disable adds one.
    atomic_set(&t->count, 0);
    t->func = func;
    t->data = data;
}

void tasklet_schedule(struct tasklet_struct* t) {
    // Repeated calls before the tasklet starts collapse into one run.
    if (test_and_set_bit(TASKLET_STATE_SCHED, &t->state)) return;
    Append(g_tasklets[0], t);
    raise_softirq_irqoff(TASKLET_SOFTIRQ);
}

void tasklet_hi_schedule(struct tasklet_struct* t) {
    if (test_and_set_bit(TASKLET_STATE_SCHED, &t->state)) return;
    Append(g_tasklets[1], t);
    raise_softirq_irqoff(HI_SOFTIRQ);
}

// Waits until the tasklet is neither queued nor running. It yields while waiting, so it belongs in
// process context.
void tasklet_kill(struct tasklet_struct* t) {
    if (in_interrupt()) printk("Attempt to kill tasklet from interrupt\n");
    // If the bit was clear, nothing is queued and holding it now keeps the tasklet from being
    // scheduled.
    if (test_and_set_bit(TASKLET_STATE_SCHED, &t->state)) {
        // Pending: wait for its run to start (and take the bit then), as a second CPU would.
        g_killing.push_back(t);
        while (!Has(g_claimed, t)) yield();
        std::erase(g_killing, t);
        std::erase(g_claimed, t);
    }
    while (test_bit(TASKLET_STATE_RUN, &t->state)) yield();
    // Gives up the bit, after which the tasklet can be scheduled again.
    clear_bit(TASKLET_STATE_SCHED, &t->state);
    if (g_disabled) std::erase(*g_disabled, t);
}

// Does not wait for a run in progress, unlike tasklet_disable.
void tasklet_disable_nosync(struct tasklet_struct* t) { atomic_inc(&t->count); }
void tasklet_disable(struct tasklet_struct* t) {
    tasklet_disable_nosync(t);
    while (test_bit(TASKLET_STATE_RUN, &t->state)) yield();
}

void tasklet_enable(struct tasklet_struct* t) {
    atomic_dec(&t->count);
    // Disables nest: after two of them, only the second enable gets past this test.
    if (atomic_read(&t->count) != 0 || !g_disabled) return;
    for (size_t i = 0; i < g_disabled->size();) {
        tasklet_struct* d = (*g_disabled)[i];
        if (d == t) {
            g_disabled->erase(g_disabled->begin() + static_cast<long>(i));
            // Queued directly because the SCHED bit is still set and tasklet_schedule would return
            // without doing anything.
            Append(g_tasklets[0], t);
            raise_softirq_irqoff(TASKLET_SOFTIRQ);
        } else {
            ++i;
        }
    }
}
