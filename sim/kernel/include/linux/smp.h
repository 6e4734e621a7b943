/*
 * Models a machine with a single CPU, numbered 0, while keeping the preemption calls paired.
 */
#ifndef _LINUX_SMP_H
#define _LINUX_SMP_H
#include <linux/cpumask.h>
#define smp_processor_id() 0
#define raw_smp_processor_id() 0
#define get_cpu() ({ preempt_disable(); 0; })
#define put_cpu() preempt_enable()
#define put_cpu_no_resched() preempt_enable_no_resched()
/* Runs func once, synchronously, in the caller; retry and wait are dropped. */
#define on_each_cpu(func, info, retry, wait) ({ func(info); 0; })
#endif
