// Kernel integer and address types (i686 sizes where the drivers rely on them).
#include_next <linux/types.h>
#ifndef SIM_LINUX_TYPES_H
#define SIM_LINUX_TYPES_H
// This header is also reached from C library headers, inside their extern "C".
extern "C++" {
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include <linux/compiler.h>

// The fixed-width names of the kernel, on top of the system's __u8 ... __s64.
typedef __u8 u8;
typedef __u16 u16;
typedef __u32 u32;
typedef __u64 u64;
typedef __s8 s8;
typedef __s16 s16;
typedef __s32 s32;
typedef __s64 s64;

// Bus addresses are physical addresses below 4 GB on this platform.
typedef u32 dma_addr_t;
typedef u64 dma64_addr_t;
typedef u64 sector_t;
typedef unsigned int gfp_t;
typedef unsigned long kernel_ulong_t;
typedef unsigned short umode_t;

}  // extern "C++"
#endif
