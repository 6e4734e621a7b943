// Coherent DMA memory of the simulated machine for the host's start-up sequence, in a
// translation unit of its own (the kernel headers stay away from the standard library).
#include <linux/dma-mapping.h>

namespace zd::test::startup_machine {

void* DmaAlloc(unsigned long bytes) {
    dma_addr_t bus = 0;
    return dma_alloc_coherent(nullptr, bytes, &bus, GFP_KERNEL);
}

}  // namespace zd::test::startup_machine
