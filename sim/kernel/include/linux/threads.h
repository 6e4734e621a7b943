/*
 * Sets the limits of a single-CPU system, with 32768 as the default PID limit.
 */
#ifndef _LINUX_THREADS_H
#define _LINUX_THREADS_H
#define NR_CPUS 1
#define PID_MAX_DEFAULT 0x8000
#endif
