// Kernel-side half of the register-poll benchmark, in the kernel's own terms (PCI look-up,
// ioremap, readl, udelay).  Kept free of kernel headers so that the benchmark itself can use
// the C++ library.  Everything here runs in a kernel process context.
#ifndef ZD_BENCH_REGPOLL_KERNEL_SIDE_H
#define ZD_BENCH_REGPOLL_KERNEL_SIDE_H

#include <cstdint>

namespace zd::bench {

// Maps the register BAR of the first PCI function with these ids; nullptr when there is none.
void* MapRegisterWindow(uint16_t vendor, uint16_t device, int bar);
void UnmapRegisterWindow(void* base);

// A zeroed word of ordinary kernel memory, for comparing readl's two paths.
void* AllocKernelWord();
void FreeKernelWord(void* word);

// The drivers' wait loop: reads the 32-bit register at `reg` until (value & mask) == want,
// at most `limit` times.  Returns the number of reads made.
uint32_t PollRegister(const void* reg, uint32_t mask, uint32_t want, uint32_t limit);
// The same with udelay(`step_us`) after each unsatisfied read.
uint32_t PollRegisterDelayed(const void* reg, uint32_t mask, uint32_t want, uint32_t limit,
                             unsigned step_us);

}  // namespace zd::bench

#endif
