// What the hardware tests need of the kernel stand-in, in the kernel's own terms: a PCI
// function's configuration header and its register window, mapped as the host driver
// maps it.  Kept free of kernel headers so test sources can use the C++ library.
#ifndef TESTS_HW_BRINGUP_KERNEL_GLUE_H
#define TESTS_HW_BRINGUP_KERNEL_GLUE_H

#include <cstdint>

namespace hwb {

struct PciFunction {
    bool found = false;
    uint8_t config[64] = {};
    uint32_t window = 0;  // mapped address of BAR 5
};

// Enables the function at bus slot `slot` and maps its register window.
PciFunction MapFunction(int slot);

// Zeroed, physically contiguous memory for a controller (as the host driver allocates its
// per-controller DMA memory); kept until the boot ends.
void* ControllerMemory(uint32_t bytes);

}  // namespace hwb

#endif
