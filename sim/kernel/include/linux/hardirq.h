// Which kind of context the CPU is in.
#ifndef _LINUX_HARDIRQ_H
#define _LINUX_HARDIRQ_H
#include <linux/preempt.h>
// The count packs nesting levels into fields: 0x00010001 is one hard interrupt over one
// preempt-disable, so in_irq() is nonzero and in_softirq() is 0.
#define HARDIRQ_OFFSET (1 << 16)
#define SOFTIRQ_OFFSET (1 << 8)
#define PREEMPT_MASK 0x000000ff
#define SOFTIRQ_MASK 0x0000ff00
#define HARDIRQ_MASK 0x0fff0000
#define hardirq_count() (preempt_count() & HARDIRQ_MASK)
#define softirq_count() (preempt_count() & SOFTIRQ_MASK)
#define irq_count() (preempt_count() & (HARDIRQ_MASK | SOFTIRQ_MASK))
#define in_irq() (hardirq_count())
#define in_softirq() (softirq_count())
#define in_interrupt() (irq_count())
#define in_atomic() ((preempt_count() & ~0) != 0)
#endif
