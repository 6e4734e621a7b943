// The tick rate of the simulated kernel; the C library reaches this name too.
#ifndef HZ
#define HZ 250
#endif
#include_next <asm/param.h>
