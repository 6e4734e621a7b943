// Kernel-side half of the chip tests: written against the kernel's interfaces only.
#include "chip_kernel.h"

#include <linux/pci.h>
#include <linux/string.h>
#include <linux/vmalloc.h>
#include <asm/io.h>

namespace hwchip {
namespace {
constexpr int kRegisterBar = 5;
}

uint32_t MapRegisterWindow(int slot, uint8_t* config64) {
    struct pci_dev* dev = nullptr;
    // pci_get_device drops the reference on the device passed in and takes one on the device it
    // returns. Leaving the loop early therefore keeps exactly one reference, which pci_dev_put
    // gives back below.
    while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != nullptr)
        if (int(PCI_SLOT(dev->devfn)) == slot) break;
    if (dev == nullptr) return 0;
    uint32_t window = 0;
    // When enabling fails, the window stays 0 and config64 is not written.
    if (pci_enable_device(dev) == 0) {
        for (int i = 0; i < 64; i += 4) {
            u32 v = 0;
            pci_read_config_dword(dev, i, &v);
            memcpy(config64 + i, &v, 4);
        }
        void* base = ioremap(pci_resource_start(dev, kRegisterBar), pci_resource_len(dev, kRegisterBar));
        window = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(base));
    }
    pci_dev_put(dev);
    return window;
}

void UnmapRegisterWindow(uint32_t window) {
    if (window != 0) iounmap(reinterpret_cast<void*>(static_cast<uintptr_t>(window)));
}

void* VirtualAlloc(size_t bytes) {
    void* p = vmalloc(bytes);
    // vmalloc does not clear its pages, so the zeroing promised to callers happens here.
    if (p != nullptr) memset(p, 0, bytes);
    return p;
}

void VirtualFree(void* p) { vfree(p); }

}  // namespace hwchip
