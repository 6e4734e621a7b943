// What the chip tests need of the kernel, in the kernel's own terms (PCI look-up, ioremap of
// the register window, vmalloc).  Kept free of kernel headers so that test sources can use
// the C++ library beside it.  Everything here runs in a kernel context.
#ifndef TESTS_HW_CHIP_CHIP_KERNEL_H
#define TESTS_HW_CHIP_CHIP_KERNEL_H

#include <cstddef>
#include <cstdint>

namespace hwchip {

// The register window (BAR 5) of the PCI function at bus slot `slot`, mapped; 0 when there
// is none.  `config` receives the first 64 bytes of its configuration space.
uint32_t MapRegisterWindow(int slot, uint8_t* config64);
void UnmapRegisterWindow(uint32_t window);
// Page-mapped kernel memory (physically scattered), zeroed.
void* VirtualAlloc(size_t bytes);
void VirtualFree(void* p);

}  // namespace hwchip

#endif
