// One CPU.
#ifndef _LINUX_CPUMASK_H
#define _LINUX_CPUMASK_H
#include <linux/threads.h>
#include <linux/preempt.h>
typedef struct {
    unsigned long bits[1];
} cpumask_t;
#define cpumask_of_cpu(cpu) (cpumask_t{{1UL << (cpu)}})
#define CPU_MASK_ALL (cpumask_t{{1UL}})
#define CPU_MASK_NONE (cpumask_t{{0UL}})
// Shifts the CPU's bit down to bit 0, giving 0 or 1.
#define cpu_isset(cpu, mask) (((mask).bits[0] >> (cpu)) & 1)
#define cpu_online(cpu) ((cpu) == 0)
#define cpu_possible(cpu) ((cpu) == 0)
#define num_online_cpus() 1
#define num_possible_cpus() 1
// The body runs once with cpu 0, and cpu is 1 afterwards.
#define for_each_cpu(cpu) for ((cpu) = 0; (cpu) < 1; (cpu)++)
#define for_each_online_cpu(cpu) for ((cpu) = 0; (cpu) < 1; (cpu)++)
// Ignores the mask, so even CPU_MASK_NONE gives 0.
#define any_online_cpu(mask) 0
#endif
