/*
 * Reads the virtual cycle counter into the named variable; rdtscl narrows it to unsigned long.
 */
#ifndef _ASM_MSR_H
#define _ASM_MSR_H
#include <asm/timex.h>
#define rdtscll(val) ((val) = get_cycles())
#define rdtscl(low) ((low) = (unsigned long)get_cycles())
#endif
