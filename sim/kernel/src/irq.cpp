// Hard interrupts, the interrupt flag and spin locks.
//
// PCI lines are level-triggered and may be shared.  A device model's IrqChanged() only marks
// its line; delivery happens where the kernel would take an interrupt and this model allows
// it: in the idle context, inside udelay/mdelay, and where kernel code re-enables interrupts.
// All handlers of a line run; while the line stays asserted it is delivered again.
#include <bitset>
#include <deque>
#include <vector>

#include "state.h"

#include <linux/interrupt.h>
#include <linux/sched.h>
#include <linux/sysrq.h>

namespace sim::detail {

// Cheap summary of pending work, tested before the costlier scan in DeliverIrqs(). Whoever marks a
// line or queues a key must set it; Refresh() recomputes it from both sources once something has
// been consumed.
bool g_irq_work = false;

namespace {
struct IrqAction {
    irqreturn_t (*handler)(int, void*, struct pt_regs*);
    unsigned long flags;
    const char* name;
    void* dev_id;
};
struct IrqLine {
    std::vector<IrqAction> actions;
    // Nesting count of disables. The line delivers only at zero, so two disable_irq() calls need
    // two enable_irq() calls.
    int depth = 0;
    uint64_t count = 0;
    uint32_t unhandled = 0;
    // Deliveries since the line was last found quiet, disabled or without handlers; it bounds an
    // interrupt storm.
    uint32_t repeats = 0;
};
IrqLine* g_lines = nullptr;  // NR_IRQS
std::bitset<NR_IRQS> g_dirty;
std::deque<char>* g_keys = nullptr;
struct pt_regs g_regs;

// The array is created on first use and has a fixed size, so a reference stays valid until
// IrqReset(), even while handlers register or free others.
IrqLine& Line(unsigned irq) {
    if (!g_lines) g_lines = new IrqLine[NR_IRQS];
    return g_lines[irq];
}

void Refresh() { g_irq_work = g_dirty.any() || (g_keys && !g_keys->empty()); }

// Runs the handlers of one line in hard interrupt context. The raised preempt count stops
// DeliverIrqs() from nesting, and the old interrupt flag is put back afterwards. Results are ORed,
// so one handler claiming the interrupt is enough.
void HandleLine(int irq) {
    IrqLine& l = Line(static_cast<unsigned>(irq));
    g_cpu.preempt += kHardirqOffset;
    bool was_off = g_cpu.irqs_off;
    g_cpu.irqs_off = true;
    l.count++;
    int handled = 0;
    // Handlers may free themselves: iterate over a copy.
    std::vector<IrqAction> actions = l.actions;
    for (const IrqAction& a : actions) handled |= a.handler(irq, a.dev_id, &g_regs);
    g_cpu.irqs_off = was_off;
    g_cpu.preempt -= kHardirqOffset;
    if (!handled) {
        if (++l.unhandled >= 100000) {
            printk(KERN_EMERG "irq %d: nobody cared!\n", irq);
            printk(KERN_EMERG "Disabling IRQ #%d\n", irq);
            // Same effect as disable_irq(): enable_irq() or freeing the last handler opens the
            // line again.
            l.depth++;
        }
    }
}

void HandleKey(char key) {
    g_cpu.preempt += kHardirqOffset;
    bool was_off = g_cpu.irqs_off;
    g_cpu.irqs_off = true;
    handle_sysrq(key, &g_regs, nullptr);
    g_cpu.irqs_off = was_off;
    g_cpu.preempt -= kHardirqOffset;
}
}  // namespace

// Only records the line, so it may be called at a point where delivery is not allowed. Numbers out
// of range are ignored.
void MarkIrqLineDirty(int irq) {
    if (irq < 0 || irq >= NR_IRQS) return;
    g_dirty.set(static_cast<size_t>(irq));
    g_irq_work = true;
}

void PostKeyboardSysRq(char key) {
    if (!g_keys) g_keys = new std::deque<char>();
    g_keys->push_back(key);
    g_irq_work = true;
}

// Serves queued keys first, then the lowest-numbered dirty line, until nothing is left or
// interrupts go off. Returns true if a key or line was handled.
bool DeliverIrqs() {
    if (!g_irq_work || g_cpu.irqs_off || (g_cpu.preempt & kHardirqMask)) return false;
    bool any = false;
    while (g_irq_work && !g_cpu.irqs_off) {
        if (g_keys && !g_keys->empty()) {
            char k = g_keys->front();
            g_keys->pop_front();
            HandleKey(k);
            any = true;
            Refresh();
            IrqExit();
            continue;
        }
        int irq = -1;
        for (size_t i = 0; i < NR_IRQS; ++i)
            if (g_dirty.test(i)) {
                irq = static_cast<int>(i);
                break;
            }
        if (irq < 0) {
            Refresh();
            break;
        }
        IrqLine& l = Line(static_cast<unsigned>(irq));
        // A line leaves the dirty set only here. After HandleLine() it stays dirty and its level
        // is read again, which gives the level-triggered repeat. A line dropped while disabled or
        // without handlers is marked again by enable_irq() or request_irq().
        if (!LineLevel(irq) || l.depth > 0 || l.actions.empty()) {
            l.repeats = 0;
            g_dirty.reset(static_cast<size_t>(irq));
            Refresh();
            continue;
        }
        if (++l.repeats > 1000000) {
            printk(KERN_EMERG "irq %d: stuck asserted, disabling it\n", irq);
            // The next pass sees the raised depth, clears the dirty bit and the repeat count, and
            // so ends the loop for this line.
            l.depth++;
            continue;
        }
        HandleLine(irq);
        any = true;
        IrqExit();
    }
    return any;
}

// Softirqs run only once no hard or soft interrupt is in progress and interrupts are on, so a
// nested exit leaves them to the outer one.
void IrqExit() {
    if (!(g_cpu.preempt & (kSoftirqMask | kHardirqMask)) && !g_cpu.irqs_off && g_cpu.softirq_pending) DoSoftirq();
}

void MaybeDeliverInterrupts() {
    if (g_irq_work && !g_cpu.irqs_off && !(g_cpu.preempt & kHardirqMask)) DeliverIrqs();
}

void IrqReset() {
    delete[] g_lines;
    g_lines = nullptr;
    g_dirty.reset();
    delete g_keys;
    g_keys = nullptr;
    g_irq_work = false;
}

}  // namespace sim::detail

using namespace sim::detail;

// Returns 0x200 if interrupts were on, else 0. In nested pairs the inner save returns 0, so the
// inner restore keeps interrupts off and only the outer one delivers what piled up.
unsigned long sim_irq_save(void) {
    unsigned long f = g_cpu.irqs_off ? 0UL : 0x200UL;
    g_cpu.irqs_off = true;
    return f;
}

void sim_irq_restore(unsigned long flags) {
    if (flags & 0x200UL) {
        g_cpu.irqs_off = false;
        MaybeDeliverInterrupts();
        IrqExit();
    } else {
        g_cpu.irqs_off = true;
    }
}

void sim_irq_enable(void) { sim_irq_restore(0x200UL); }
void sim_irq_disable(void) { g_cpu.irqs_off = true; }
int sim_irqs_disabled(void) { return g_cpu.irqs_off ? 1 : 0; }

// With a single CPU, a lock found held could never be released by spinning, so contention is
// reported as a panic instead of hanging.
void sim_spin_lock(spinlock_t* l, const char* who) {
    g_cpu.preempt += kPreemptOffset;
    if (l->locked)
        panic("BUG: spinlock recursion on one CPU: %p taken in %s, held by %s", (void*)l, who,
              l->owner ? l->owner : "?");
    l->locked = 1;
    l->owner = who;
}

void sim_spin_unlock(spinlock_t* l) {
    if (!l->locked) panic("BUG: unlocking an unlocked spinlock %p", (void*)l);
    l->locked = 0;
    l->owner = nullptr;
    g_cpu.preempt -= kPreemptOffset;
}

// On failure the preempt count is untouched, so the caller must not unlock.
int sim_spin_trylock(spinlock_t* l, const char* who) {
    if (l->locked) return 0;
    g_cpu.preempt += kPreemptOffset;
    l->locked = 1;
    l->owner = who;
    return 1;
}

// The readers field holds the whole state: 0 is free, a positive value counts readers, and -1
// means one writer.
void sim_read_lock(rwlock_t* l) {
    g_cpu.preempt += kPreemptOffset;
    if (l->readers < 0) panic("BUG: read_lock of a write-locked rwlock %p", (void*)l);
    l->readers++;
}
void sim_read_unlock(rwlock_t* l) {
    if (l->readers <= 0) panic("BUG: read_unlock of an unlocked rwlock %p", (void*)l);
    l->readers--;
    g_cpu.preempt -= kPreemptOffset;
}
void sim_write_lock(rwlock_t* l) {
    g_cpu.preempt += kPreemptOffset;
    if (l->readers != 0) panic("BUG: write_lock of a held rwlock %p", (void*)l);
    l->readers = -1;
}
void sim_write_unlock(rwlock_t* l) {
    if (l->readers != -1) panic("BUG: write_unlock of a rwlock not write-locked %p", (void*)l);
    l->readers = 0;
    g_cpu.preempt -= kPreemptOffset;
}

int request_irq(unsigned int irq, irqreturn_t (*handler)(int, void*, struct pt_regs*), unsigned long flags,
                const char* devname, void* dev_id) {
    if (irq >= NR_IRQS || !handler) return -EINVAL;
    // free_irq() finds a handler by dev_id, so a shared one needs a distinguishing value.
    if ((flags & SA_SHIRQ) && !dev_id) return -EINVAL;
    IrqLine& l = Line(irq);
    if (!l.actions.empty()) {
        bool all_shared = (flags & SA_SHIRQ) != 0;
        for (const IrqAction& a : l.actions) all_shared = all_shared && (a.flags & SA_SHIRQ);
        if (!all_shared) {
            if ((flags & SA_SHIRQ) || (l.actions[0].flags & SA_SHIRQ))
                printk(KERN_ERR "IRQ handler type mismatch for IRQ %u\n", irq);
            return -EBUSY;
        }
    }
    l.actions.push_back(IrqAction{handler, flags, devname, dev_id});
    LeakAdjust(&sim::LeakCounters::irq_handlers, 1);
    // The device may have raised its line before a handler existed, and DeliverIrqs() drops such
    // lines, so look at it again.
    MarkIrqLineDirty(static_cast<int>(irq));
    return 0;
}

void free_irq(unsigned int irq, void* dev_id) {
    if (irq >= NR_IRQS) return;
    IrqLine& l = Line(irq);
    for (auto it = l.actions.begin(); it != l.actions.end(); ++it) {
        if (it->dev_id == dev_id) {
            l.actions.erase(it);
            LeakAdjust(&sim::LeakCounters::irq_handlers, -1);
            // With the last handler gone, the next request_irq() starts on an enabled line,
            // whatever disables were outstanding.
            if (l.actions.empty()) {
                l.unhandled = 0;
                l.depth = 0;
            }
            return;
        }
    }
    printk(KERN_ERR "Trying to free free IRQ%u\n", irq);
}

void disable_irq_nosync(unsigned int irq) {
    if (irq < NR_IRQS) Line(irq).depth++;
}
void disable_irq(unsigned int irq) { disable_irq_nosync(irq); }
void enable_irq(unsigned int irq) {
    if (irq >= NR_IRQS) return;
    IrqLine& l = Line(irq);
    if (l.depth == 0) {
        printk(KERN_ERR "enable_irq(%u) unbalanced\n", irq);
        return;
    }
    if (--l.depth == 0) MarkIrqLineDirty(static_cast<int>(irq));
}
void synchronize_irq(unsigned int) {}
