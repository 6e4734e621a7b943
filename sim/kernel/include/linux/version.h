/*
 * Replaces release macros that are already defined, so drivers' version checks see 2.6.13.
 */
#ifndef SIM_LINUX_VERSION_H
#define SIM_LINUX_VERSION_H
#undef UTS_RELEASE
#undef LINUX_VERSION_CODE
#undef KERNEL_VERSION
#define UTS_RELEASE "2.6.13"
/* Equals KERNEL_VERSION(2, 6, 13): 131072 + 1536 + 13. */
#define LINUX_VERSION_CODE 132621
#define KERNEL_VERSION(a, b, c) (((a) << 16) + ((b) << 8) + (c))
#endif
