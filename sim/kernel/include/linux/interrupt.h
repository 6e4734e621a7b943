// Hard interrupts, softirqs and tasklets.
#ifndef _LINUX_INTERRUPT_H
#define _LINUX_INTERRUPT_H

#include <linux/kernel.h>
#include <linux/spinlock.h>
#include <linux/hardirq.h>
#include <asm/atomic.h>
#include <asm/bitops.h>
#include <asm/ptrace.h>

typedef int irqreturn_t;
#define IRQ_NONE (0)
#define IRQ_HANDLED (1)
// A nonzero x becomes 1, so a masked status word can be passed directly: IRQ_RETVAL(4) equals
// IRQ_HANDLED.
#define IRQ_RETVAL(x) ((x) != 0)

#define SA_INTERRUPT 0x20000000
#define SA_SAMPLE_RANDOM 0x10000000
#define SA_SHIRQ 0x04000000
#define NR_IRQS 224

int request_irq(unsigned int irq, irqreturn_t (*handler)(int, void*, struct pt_regs*), unsigned long flags,
                const char* devname, void* dev_id);
// On a line shared through SA_SHIRQ, dev_id tells the handlers apart, so it has to be the same
// pointer that was given to request_irq.
void free_irq(unsigned int irq, void* dev_id);
void disable_irq(unsigned int irq);
void disable_irq_nosync(unsigned int irq);
void enable_irq(unsigned int irq);
void synchronize_irq(unsigned int irq);

// Softirqs, in priority order.
enum {
    HI_SOFTIRQ = 0,
    TIMER_SOFTIRQ,
    NET_TX_SOFTIRQ,
    NET_RX_SOFTIRQ,
    SCSI_SOFTIRQ,
    TASKLET_SOFTIRQ
};
struct softirq_action {
    void (*action)(struct softirq_action*);
    void* data;
};
void open_softirq(int nr, void (*action)(struct softirq_action*), void* data);
void raise_softirq(unsigned int nr);
void raise_softirq_irqoff(unsigned int nr);
void cpu_raise_softirq(unsigned int cpu, unsigned int nr);

struct tasklet_struct {
    struct tasklet_struct* next;
    unsigned long state;
    // Disable depth: the function may run only while this is zero. DECLARE_TASKLET starts it at 0,
    // DECLARE_TASKLET_DISABLED at 1, so the latter needs one tasklet_enable first.
    atomic_t count;
    void (*func)(unsigned long);
    unsigned long data;
};
enum {
    // These are bit numbers within state, not masks: TASKLET_STATE_RUN is bit 1, which has the
    // value 2.
    TASKLET_STATE_SCHED,  // scheduled, not yet started
    TASKLET_STATE_RUN     // running
};
// The initializer is positional, so its values must stay in the field order of tasklet_struct.
#define DECLARE_TASKLET(name, func, data) struct tasklet_struct name = {nullptr, 0, ATOMIC_INIT(0), func, data}
#define DECLARE_TASKLET_DISABLED(name, func, data) \
    struct tasklet_struct name = {nullptr, 0, ATOMIC_INIT(1), func, data}

void tasklet_init(struct tasklet_struct* t, void (*func)(unsigned long), unsigned long data);
void tasklet_schedule(struct tasklet_struct* t);
void tasklet_hi_schedule(struct tasklet_struct* t);
void tasklet_kill(struct tasklet_struct* t);
void tasklet_disable_nosync(struct tasklet_struct* t);
void tasklet_disable(struct tasklet_struct* t);
void tasklet_enable(struct tasklet_struct* t);
#define tasklet_hi_enable tasklet_enable

#endif
