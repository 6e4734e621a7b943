// The virtual clock and its events, the PCI bus, register windows and interrupt lines.
#include "fixture.h"

#include <linux/delay.h>
#include <linux/interrupt.h>
#include <linux/jiffies.h>
#include <linux/pci.h>
#include <linux/sched.h>
#include <linux/timer.h>
#include <asm/io.h>

namespace {

using simtest::InKernel;
using simtest::MachineTest;
using simtest::TestDevice;

class Clock : public MachineTest {};

struct Recorder {
    std::vector<std::pair<int, sim::Nanos>> seen;
};
// The callbacks find the recorder through this pointer, so a test must set it before time moves.
// It refers to a local of the running test and is not valid beyond it.
Recorder* g_rec;
// Each N gives a separate function, so an event can be told apart by its callback alone and its
// argument may stay null.
template <int N>
void Note(void*) {
    g_rec->seen.push_back({N, sim::Now()});
}

// Two events share the 5 ms mark to show that ties run in the order they were scheduled, and a
// third is cancelled before it is due.
TEST_F(Clock, EventsRunInTimeThenSchedulingOrderAndCanBeCancelled) {
    Recorder rec;
    g_rec = &rec;
    sim::ScheduleAt(5 * sim::kMilli, Note<1>, nullptr);
    sim::ScheduleAt(2 * sim::kMilli, Note<2>, nullptr);
    sim::ScheduleAt(5 * sim::kMilli, Note<3>, nullptr);
    sim::EventId gone = sim::ScheduleAt(3 * sim::kMilli, Note<4>, nullptr);
    EXPECT_TRUE(sim::CancelEvent(gone));
    // The id is no longer pending after the first call, so cancelling again reports false.
    EXPECT_FALSE(sim::CancelEvent(gone));
    EXPECT_EQ(sim::RunFor(4 * sim::kMilli), sim::RunResult::kDone);
    // RunFor ends at the requested time and not at the last event, which was at 2 ms. The next
    // call adds 10 ms to this and ends at 14 ms.
    EXPECT_EQ(sim::Now(), 4 * sim::kMilli);
    EXPECT_EQ(sim::RunFor(10 * sim::kMilli), sim::RunResult::kDone);
    std::vector<std::pair<int, sim::Nanos>> want{{2, 2 * sim::kMilli}, {1, 5 * sim::kMilli}, {3, 5 * sim::kMilli}};
    EXPECT_EQ(rec.seen, want);
    EXPECT_EQ(sim::Now(), 14 * sim::kMilli);
    // The integer division drops a tick that has begun but is not complete.
    EXPECT_EQ(jiffies, INITIAL_JIFFIES + 14 * HZ / 1000);
}

// An event due after 30 us falls into the second of two 20 us delays. It must run inside that
// delay and carry its own due time, not the 40 us at which the delay ends.
TEST_F(Clock, UdelayLetsDevicesProgressWhileTheCallerKeepsTheCpu) {
    Recorder rec;
    g_rec = &rec;
    InKernel([] {
        sim::ScheduleAfter(30 * sim::kMicro, Note<7>, nullptr);
        sim::Nanos t0 = sim::Now();
        udelay(20);
        EXPECT_TRUE(g_rec->seen.empty());
        udelay(20);
        ASSERT_EQ(g_rec->seen.size(), 1u);
        EXPECT_EQ(g_rec->seen[0].second, t0 + 30 * sim::kMicro);
        EXPECT_EQ(sim::Now(), t0 + 40 * sim::kMicro);
        mdelay(3);
        EXPECT_EQ(sim::Now(), t0 + 40 * sim::kMicro + 3 * sim::kMilli);
    });
}

int g_fired;
sim::Nanos g_fired_at;
void TimerFn(unsigned long data) {
    // Adds the timer's data instead of 1, so the total shows both that the argument arrived and
    // how often the timer ran.
    g_fired += static_cast<int>(data);
    g_fired_at = sim::Now();
}

TEST_F(Clock, TimerDueIn42SecondsFiresAt42SecondsWithoutWaiting) {
    g_fired = 0;
    // Static because the lambda captures nothing, and because the timer stays armed after the
    // kernel call that set it up has returned.
    static struct timer_list t;
    InKernel([] {
        init_timer(&t);
        t.function = TimerFn;
        t.data = 1;
        t.expires = jiffies + 42 * HZ;
        add_timer(&t);
        EXPECT_TRUE(timer_pending(&t));
    });
    // Moves the virtual clock from event to event until the timer has run. The sleep counter
    // checked below proves that no real waiting took place.
    EXPECT_EQ(sim::RunUntil([] { return g_fired > 0; }), sim::RunResult::kDone);
    EXPECT_EQ(g_fired, 1);
    EXPECT_EQ(g_fired_at, 42 * sim::kSecond);
    EXPECT_FALSE(timer_pending(&t));
    EXPECT_EQ(sim::WallSleeps(), 0u);
}

// Both calls report whether the timer was pending: mod_timer returns 0 when it arms an idle timer
// and 1 when it moves a pending one, and del_timer returns 1 only if there was something to
// remove.
TEST_F(Clock, ModAndDelTimerFollowTheKernelsRules) {
    g_fired = 0;
    static struct timer_list t;
    InKernel([] {
        init_timer(&t);
        t.function = TimerFn;
        t.data = 10;
        EXPECT_EQ(mod_timer(&t, jiffies + 5), 0);
        EXPECT_EQ(mod_timer(&t, jiffies + 10), 1);  // re-armed, not duplicated
        msleep(20);                                  // 5 jiffies + 1 pass: not yet due
        EXPECT_EQ(g_fired, 0);
        EXPECT_EQ(del_timer(&t), 1);
        EXPECT_EQ(del_timer(&t), 0);
        // Sleeps well past the deleted expiry of 10 jiffies, so a timer that had merely been
        // marked would show itself.
        msleep(100);
        EXPECT_EQ(g_fired, 0);
        // Already expired when armed: fires at the next tick, not at once.
        t.expires = jiffies - 3;
        sim::Nanos armed = sim::Now();
        add_timer(&t);
        EXPECT_EQ(g_fired, 0);
        msleep(8);
        // The data is 10, so exactly 10 means one firing.
        EXPECT_EQ(g_fired, 10);
        EXPECT_GT(g_fired_at, armed);
        EXPECT_LE(g_fired_at, armed + sim::kSecond / HZ);
    });
    EXPECT_TRUE(sim::Leaks().Zero()) << sim::Leaks().Describe();
}

// ---- PCI ----------------------------------------------------------------------------------------

class Pci : public MachineTest {};

// Follows one function from lookup through its BARs to its other configuration registers, and ends
// with a search that gives back the reference it started with.
TEST_F(Pci, BarsAreAssignedAlignedAndConfigSpaceAnswersSizing) {
    TestDevice a(0x1166, 0x0241, 0x182f, 0x0005), b(0x182f, 0x0009, 0x182f, 0x0009);
    // The devices are attached to slot 3 first and slot 1 second, so the bus-order check at the
    // end cannot pass by following the order of attachment.
    sim::PciAttach(&a, 3, 11);
    sim::PciAttach(&b, 1, 11);
    InKernel([] {
        struct pci_dev* d = pci_get_subsys(0x1166, 0x0241, 0x182f, 0x0005, nullptr);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->irq, 11u);
        EXPECT_EQ(PCI_SLOT(d->devfn), 3u);
        for (int bar : {0, 2}) {
            unsigned long start = pci_resource_start(d, bar), len = pci_resource_len(d, bar);
            EXPECT_NE(start, 0u);
            EXPECT_EQ(start % len, 0u) << "BAR " << bar << " naturally aligned";
            EXPECT_EQ(pci_resource_end(d, bar), start + len - 1);
            u32 reg = 0;
            pci_read_config_dword(d, PCI_BASE_ADDRESS_0 + 4 * bar, &reg);
            EXPECT_EQ(reg, start);
            // The standard sizing handshake: after all ones are written, the register returns the
            // address mask. A 4096-byte BAR would answer 0xFFFFF000. The old address must be
            // written back afterwards, or the BAR would no longer match the kernel's resource.
            pci_write_config_dword(d, PCI_BASE_ADDRESS_0 + 4 * bar, 0xffffffff);
            pci_read_config_dword(d, PCI_BASE_ADDRESS_0 + 4 * bar, &reg);
            EXPECT_EQ(reg, static_cast<u32>(~(len - 1)));
            pci_write_config_dword(d, PCI_BASE_ADDRESS_0 + 4 * bar, static_cast<u32>(start));
            pci_read_config_dword(d, PCI_BASE_ADDRESS_0 + 4 * bar, &reg);
            EXPECT_EQ(reg, start);
        }
        EXPECT_EQ(pci_resource_len(d, 1), 0u);
        u16 vendor = 0, ssid = 0;
        u8 line = 0;
        pci_read_config_word(d, PCI_VENDOR_ID, &vendor);
        pci_read_config_word(d, PCI_SUBSYSTEM_ID, &ssid);
        pci_read_config_byte(d, PCI_INTERRUPT_LINE, &line);
        EXPECT_EQ(vendor, 0x1166);
        EXPECT_EQ(ssid, 0x0005);
        EXPECT_EQ(line, 11);
        pci_write_config_word(d, PCI_VENDOR_ID, 0x1234);  // read-only
        pci_read_config_word(d, PCI_VENDOR_ID, &vendor);
        EXPECT_EQ(vendor, 0x1166);
        // Offset 2 is not aligned for a 32-bit access. The call fails and leaves the output alone,
        // so the 7 survives.
        u32 word = 7;
        EXPECT_EQ(pci_read_config_dword(d, 2, &word), PCIBIOS_BAD_REGISTER_NUMBER);
        EXPECT_EQ(word, 7u);
        EXPECT_EQ(pci_get_subsys(0x1166, 0x0241, 0x182f, 0x0005, d), nullptr);  // drops the reference
        // Bus order is slot order.
        struct pci_dev* first = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, nullptr);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->device, 0x0009);
        pci_dev_put(first);
    });
    EXPECT_EQ(sim::Leaks().pci_dev_refs, 0);
}

TEST_F(Pci, UnassignedBarsReadAsZero) {
    TestDevice a(0x182f, 0x000b);
    // The slot is marked before the device is attached to it, as addresses are expected to be in
    // place once the attach is done.
    sim::PciLeaveBarsUnassigned(2);
    sim::PciAttach(&a, 2, 5);
    InKernel([] {
        struct pci_dev* d = pci_get_device(0x182f, 0x000b, nullptr);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(pci_resource_start(d, 0), 0u);
        EXPECT_EQ(pci_resource_len(d, 0), 0u);
        pci_dev_put(d);
    });
}

// Checks that offset and width of an access survive the way from the kernel's accessors to the
// device model, and that both mappings are released at the end.
TEST_F(Pci, RegisterWindowsReachTheModelWithOffsetAndWidth) {
    TestDevice a(0x182f, 0x0005);
    sim::PciAttach(&a, 0, 9);
    InKernel([&] {
        struct pci_dev* d = pci_get_device(0x182f, 0x0005, nullptr);
        void* regs = ioremap(pci_resource_start(d, 0), pci_resource_len(d, 0));
        ASSERT_NE(regs, nullptr);
        char* r = static_cast<char*>(regs);
        writel(0x12345678, r + 0x00);
        EXPECT_EQ(readl(r + 0x00), 0x12345678u);
        writeb(0xaa, r + 0x11);
        writew(0xbbcc, r + 0x12);
        // Little-endian assembly: byte 0x10 was never written and gives 00, byte 0x11 gives aa,
        // and the word at 0x12 gives bbcc. Byte 0x13 is therefore bb.
        EXPECT_EQ(readl(r + 0x10), 0xbbccaa00u);
        EXPECT_EQ(readw(r + 0x12), 0xbbcc);
        EXPECT_EQ(readb(r + 0x13), 0xbb);
        // A window that starts inside a BAR.
        char* w2 = static_cast<char*>(ioremap(pci_resource_start(d, 2) + 0x10000, 0x100));
        // This BAR answers with the offset read. The result 0x10000 + 0x20 shows that offsets
        // count from the start of the BAR and not from the start of the mapping.
        EXPECT_EQ(readl(w2 + 0x20), 0x10020u);
        sim::Nanos t0 = sim::Now();
        for (int i = 0; i < 1000; ++i) (void)readl(r);
        EXPECT_EQ(sim::Now() - t0, 1000 * sim::Config().mmio_read_cost);  // polling takes virtual time
        iounmap(w2);
        iounmap(regs);
        pci_dev_put(d);
    });
    ASSERT_GE(a.writes.size(), 3u);
    EXPECT_EQ(a.writes[1].offset, 0x11u);
    EXPECT_EQ(a.writes[1].width, 1);
    EXPECT_EQ(a.writes[2].width, 2);
    EXPECT_EQ(sim::Leaks().ioremaps, 0);
}

// The mapping and the device reference are taken before the detach and used after it, so both must
// stay usable although nothing answers behind them. They are static to carry over between the two
// kernel calls.
TEST_F(Pci, DetachedFunctionReadsAllOnesAndDropsWrites) {
    TestDevice a(0x182f, 0x0005);
    sim::PciAttach(&a, 4, 9);
    static void* regs;
    static struct pci_dev* d;
    InKernel([] {
        d = pci_get_device(0x182f, 0x0005, nullptr);
        regs = ioremap(pci_resource_start(d, 0), 4096);
        writel(5, regs);
    });
    sim::PciDetach(&a);
    InKernel([] {
        EXPECT_EQ(readl(regs), 0xffffffffu);
        EXPECT_EQ(readw(regs), 0xffffu);
        writel(9, regs);
        u16 v = 0;
        pci_read_config_word(d, PCI_VENDOR_ID, &v);
        EXPECT_EQ(v, 0xffff);
        // The reference still held in `d` does not keep the function on the bus list.
        EXPECT_EQ(pci_get_device(0x182f, 0x0005, nullptr), nullptr);
        iounmap(regs);
        pci_dev_put(d);
    });
    // Still the 5 from before the detach; the later write of 9 did not reach the model.
    EXPECT_EQ(a.scratch, 5u);
}

// ---- interrupts -----------------------------------------------------------------------------------

struct IrqCounter {
    TestDevice* dev;
    char* regs;
    int calls = 0;
    int serviced = 0;
};

// Acknowledges one pending raise per pass until the register reads zero. `calls` and `serviced`
// therefore differ when another device on the line was the cause, in which case the handler
// returns IRQ_NONE.
irqreturn_t CountingHandler(int, void* dev_id, struct pt_regs*) {
    IrqCounter* c = static_cast<IrqCounter*>(dev_id);
    c->calls++;
    EXPECT_TRUE(in_irq());
    EXPECT_TRUE(irqs_disabled());
    u32 pending = readl(c->regs + 0x04);
    if (!pending) return IRQ_NONE;
    while (readl(c->regs + 0x04)) {
        writel(1, c->regs + 0x04);
        c->serviced++;
    }
    return IRQ_HANDLED;
}

class Irq : public MachineTest {};

TEST_F(Irq, SharedLineCallsEveryHandlerOncePerRaise) {
    TestDevice a(0x182f, 0x0005), b(0x182f, 0x0009), c(0x182f, 0x000b);
    sim::PciAttach(&a, 1, 10);
    sim::PciAttach(&b, 2, 10);
    sim::PciAttach(&c, 3, 10);
    static IrqCounter ca, cb, cc;
    ca = IrqCounter{&a, nullptr};
    cb = IrqCounter{&b, nullptr};
    cc = IrqCounter{&c, nullptr};
    InKernel([] {
        IrqCounter* all[] = {&ca, &cb, &cc};
        int slot = 1;
        for (IrqCounter* x : all) {
            struct pci_dev* d = nullptr;
            // Passing `d` back in releases the previous device at each step, so only the match is
            // still referenced after the loop and pci_dev_put balances it.
            for (d = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, nullptr); d && PCI_SLOT(d->devfn) != unsigned(slot);
                 d = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, d)) {
            }
            ASSERT_NE(d, nullptr);
            x->regs = static_cast<char*>(ioremap(pci_resource_start(d, 0), 4096));
            ASSERT_EQ(request_irq(d->irq, CountingHandler, SA_INTERRUPT | SA_SHIRQ, "test", x), 0);
            pci_dev_put(d);
            ++slot;
        }
    });
    // One raise of one device: every handler on the line runs once, one services it.
    a.Raise();
    EXPECT_EQ(sim::RunUntilQuiet(), sim::RunResult::kDone);
    EXPECT_EQ(ca.calls, 1);
    EXPECT_EQ(cb.calls, 1);
    EXPECT_EQ(ca.serviced, 1);
    EXPECT_EQ(cb.serviced, 0);
    // Raises spread over time, through device events.
    InKernel([] {
        // Each write makes the device raise its line a little later. Three different times give
        // three separate raises within the millisecond run below.
        writel(10, cb.regs + 0x08);
        writel(20, cc.regs + 0x08);
        writel(30, cb.regs + 0x08);
    });
    EXPECT_EQ(sim::RunFor(sim::kMilli), sim::RunResult::kDone);
    EXPECT_EQ(cb.serviced, 2);
    EXPECT_EQ(cc.serviced, 1);
    EXPECT_EQ(ca.serviced, 1);
    // One direct raise plus the three delayed ones.
    EXPECT_EQ(ca.calls, 4);  // once per raise on the line
    EXPECT_EQ(b.raises, 2u);
    EXPECT_EQ(c.raises, 1u);
    InKernel([] {
        // The last argument selects which handler of the shared line goes. All are removed before
        // the windows are unmapped, because the handler reads through them.
        free_irq(10, &ca);
        free_irq(10, &cb);
        free_irq(10, &cc);
        iounmap(ca.regs);
        iounmap(cb.regs);
        iounmap(cc.regs);
    });
    EXPECT_TRUE(sim::Leaks().Zero()) << sim::Leaks().Describe();
}

// A raise that arrives while interrupts are off must be kept, not lost. This is tried with
// local_irq_save, then with an irqsave spinlock, and finally with interrupts on.
TEST_F(Irq, InterruptsWaitWhileDisabledAndArriveWhenEnabled) {
    TestDevice a(0x182f, 0x0005);
    sim::PciAttach(&a, 1, 7);
    static IrqCounter ca;
    ca = IrqCounter{&a, nullptr};
    InKernel([] {
        struct pci_dev* d = pci_get_device(0x182f, 0x0005, nullptr);
        ca.regs = static_cast<char*>(ioremap(pci_resource_start(d, 0), 4096));
        ASSERT_EQ(request_irq(7, CountingHandler, SA_SHIRQ, "test", &ca), 0);
        pci_dev_put(d);
        unsigned long flags;
        local_irq_save(flags);
        writel(5, ca.regs + 0x08);
        udelay(50);  // the device raises meanwhile
        EXPECT_EQ(ca.calls, 0);
        local_irq_restore(flags);  // delivered here
        EXPECT_EQ(ca.calls, 1);
        spinlock_t lock;
        spin_lock_init(&lock);
        spin_lock_irqsave(&lock, flags);
        writel(5, ca.regs + 0x08);
        udelay(50);
        EXPECT_TRUE(spin_is_locked(&lock));
        EXPECT_EQ(ca.calls, 1);
        spin_unlock_irqrestore(&lock, flags);
        // The lock's release restores the flags as well, so the waiting interrupt runs before this
        // line is reached.
        EXPECT_EQ(ca.calls, 2);
        EXPECT_FALSE(spin_is_locked(&lock));
        writel(5, ca.regs + 0x08);
        udelay(50);  // interrupts on: delivered inside the delay
        EXPECT_EQ(ca.calls, 3);
        free_irq(7, &ca);
        iounmap(ca.regs);
    });
}

irqreturn_t Ignore(int, void*, struct pt_regs*) { return IRQ_HANDLED; }

TEST_F(Irq, ExclusiveAndSharedRequestsFollowTheKernelsRules) {
    InKernel([] {
        static int x, y;
        EXPECT_EQ(request_irq(12, Ignore, 0, "excl", &x), 0);
        // The holder did not agree to share, so the request's own SA_SHIRQ does not help.
        EXPECT_EQ(request_irq(12, Ignore, SA_SHIRQ, "shared", &y), -EBUSY);
        free_irq(12, &x);
        // A shared handler needs a dev_id, since free_irq could not tell it from the others
        // without one.
        EXPECT_EQ(request_irq(12, Ignore, SA_SHIRQ, "shared", nullptr), -EINVAL);
        EXPECT_EQ(request_irq(12, Ignore, SA_SHIRQ, "shared", &x), 0);
        EXPECT_EQ(request_irq(12, Ignore, SA_SHIRQ, "shared", &y), 0);
        // The reverse case: the line is shared already, so an exclusive request is refused.
        EXPECT_EQ(request_irq(12, Ignore, 0, "excl", &y), -EBUSY);
        free_irq(12, &x);
        free_irq(12, &y);
        // The second free is deliberate. It must leave a kernel log message and must not upset the
        // handler count checked below.
        free_irq(12, &y);
        // Valid lines end at NR_IRQS - 1, so this is the first number out of range.
        EXPECT_EQ(request_irq(NR_IRQS, Ignore, 0, "bad", &x), -EINVAL);
    });
    EXPECT_TRUE(sim::LogContains("Trying to free free IRQ12"));
    EXPECT_EQ(sim::Leaks().irq_handlers, 0);
}

}  // namespace
