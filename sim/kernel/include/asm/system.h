// Interrupt flag, memory barriers and the privileged CR0 steps (no-ops here).
#ifndef _ASM_SYSTEM_H
#define _ASM_SYSTEM_H

#include <linux/compiler.h>

// Interrupt state as the EFLAGS image the kernel keeps in `flags` (bit 9 = interrupts on).
unsigned long sim_irq_save(void);
void sim_irq_restore(unsigned long flags);
void sim_irq_enable(void);
void sim_irq_disable(void);
int sim_irqs_disabled(void);

#define local_irq_save(flags) do { (flags) = sim_irq_save(); } while (0)
#define local_irq_restore(flags) sim_irq_restore(flags)
#define local_save_flags(flags) do { (flags) = sim_irqs_disabled() ? 0UL : 0x200UL; } while (0)
#define local_irq_enable() sim_irq_enable()
#define local_irq_disable() sim_irq_disable()
#define irqs_disabled() sim_irqs_disabled()
#define save_flags(flags) local_save_flags(flags)
#define restore_flags(flags) local_irq_restore(flags)
#define cli() local_irq_disable()
#define sti() local_irq_enable()

#define mb() __sync_synchronize()
#define rmb() __sync_synchronize()
#define wmb() __sync_synchronize()
#define smp_mb() barrier()
#define smp_rmb() barrier()
#define smp_wmb() barrier()
#define set_mb(var, value) do { (var) = (value); mb(); } while (0)

static inline unsigned long read_cr0(void) { return 0x8005003bUL; }
static inline void write_cr0(unsigned long) {}
static inline void clts(void) {}
static inline void stts(void) {}

#endif
