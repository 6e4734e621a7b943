// The tick counter: HZ = 250 on the virtual clock.  As on a 64-bit kernel it starts five
// minutes before the low 32 bits wrap.
#ifndef _LINUX_JIFFIES_H
#define _LINUX_JIFFIES_H

#include <linux/types.h>
#include <asm/param.h>

#define INITIAL_JIFFIES ((unsigned long)(unsigned int)(-300 * HZ))
extern volatile unsigned long jiffies;
extern u64 jiffies_64;
static inline u64 get_jiffies_64(void) { return jiffies_64; }

#define time_after(a, b) ((long)(b) - (long)(a) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)(a) - (long)(b) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)

#define MAX_JIFFY_OFFSET ((~0UL >> 1) - 1)
static inline unsigned int jiffies_to_msecs(unsigned long j) { return (unsigned int)(j * (1000 / HZ)); }
static inline unsigned int jiffies_to_usecs(unsigned long j) { return (unsigned int)(j * (1000000 / HZ)); }
static inline unsigned long msecs_to_jiffies(unsigned int m) { return (m + (1000 / HZ) - 1) / (1000 / HZ); }
static inline unsigned long usecs_to_jiffies(unsigned int u) {
    return (u + (1000000 / HZ) - 1) / (1000000 / HZ);
}

#endif
