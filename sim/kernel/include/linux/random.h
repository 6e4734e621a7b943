#ifndef _LINUX_RANDOM_H
#define _LINUX_RANDOM_H
// Random bytes from the machine's seeded generator: the same seed gives the same bytes.
void get_random_bytes(void* buf, int nbytes);
unsigned long get_random_int(void);
#endif
