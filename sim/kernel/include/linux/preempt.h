// The preemption count; kernel code is never preempted here, but the count guards against
// sleeping where the kernel forbids it.
#ifndef _LINUX_PREEMPT_H
#define _LINUX_PREEMPT_H
int sim_preempt_count(void);
void sim_preempt_add(int n);
void preempt_check_resched(void);
#define preempt_count() sim_preempt_count()
#define preempt_disable() sim_preempt_add(1)
#define preempt_enable() sim_preempt_add(-1)
#define preempt_enable_no_resched() sim_preempt_add(-1)
#define inc_preempt_count() sim_preempt_add(1)
#define dec_preempt_count() sim_preempt_add(-1)
#endif
