// Kernel-side half of the hardware tests: written against the kernel's interfaces only.
#include "kernel_glue.h"

#include <linux/pci.h>
#include <asm/io.h>
#include <linux/gfp.h>

namespace hwb {

PciFunction MapFunction(int slot) {
    PciFunction f;
    struct pci_dev* dev = nullptr;
    // pci_get_device drops the reference on the device passed in and takes one on the device it
    // returns, so leaving the loop early keeps one reference, which pci_dev_put releases below.
    while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != nullptr) {
        if (int(PCI_SLOT(dev->devfn)) == slot) break;
    }
    if (dev == nullptr) return f;
    if (pci_enable_device(dev) == 0) {
        f.found = true;
        for (int i = 0; i < 64; i += 4) {
            u32 v = 0;
            pci_read_config_dword(dev, i, &v);
            for (int b = 0; b < 4; b++) f.config[i + b] = uint8_t(v >> (8 * b));
        }
        const unsigned long start = pci_resource_start(dev, 5);
        const unsigned long len = pci_resource_len(dev, 5);
        if (start != 0 && len != 0)
            f.window = uint32_t(reinterpret_cast<uintptr_t>(ioremap(start, len)));
    }
    pci_dev_put(dev);
    return f;
}

void* ControllerMemory(uint32_t bytes) {
    // Page blocks come in powers of two, so the size is rounded up: with 4096-byte pages, 0x64000
    // bytes are 100 pages and get order 7, which is 128 pages.
    unsigned int order = 0;
    while ((PAGE_SIZE << order) < bytes) order++;
    return reinterpret_cast<void*>(__get_free_pages(GFP_KERNEL | __GFP_ZERO, order));
}

}  // namespace hwb
