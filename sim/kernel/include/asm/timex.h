#ifndef _ASM_TIMEX_H
#define _ASM_TIMEX_H
// The processor's cycle counter runs on the virtual clock.
typedef unsigned long long cycles_t;
extern unsigned long cpu_khz;
cycles_t get_cycles(void);
#define CLOCK_TICK_RATE 1193182
#endif
