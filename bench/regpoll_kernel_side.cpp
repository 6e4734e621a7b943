// Kernel-side half of the register-poll benchmark: written against the kernel's interfaces only.
#include "regpoll_kernel_side.h"

#include <linux/delay.h>
#include <linux/pci.h>
#include <linux/slab.h>
#include <asm/io.h>

namespace zd::bench {

void* MapRegisterWindow(uint16_t vendor, uint16_t device, int bar) {
    struct pci_dev* dev = pci_get_device(vendor, device, nullptr);
    if (dev == nullptr) return nullptr;
    void* base = nullptr;
    // If enabling fails, base stays null, so the caller sees the same result as for an absent
    // device.
    if (pci_enable_device(dev) == 0)
        base = ioremap(pci_resource_start(dev, bar), pci_resource_len(dev, bar));
    pci_dev_put(dev);
    return base;
}

void UnmapRegisterWindow(void* base) {
    // The benchmark's teardown calls this even when mapping failed, so null must be accepted.
    if (base != nullptr) iounmap(base);
}

void* AllocKernelWord() { return kzalloc(sizeof(u32), GFP_KERNEL); }

void FreeKernelWord(void* word) { kfree(word); }

uint32_t PollRegister(const void* reg, uint32_t mask, uint32_t want, uint32_t limit) {
    uint32_t reads = 0;
    while (reads < limit) {
        // Counting before the test includes the satisfying read: a match on the third read returns
        // 3. A result equal to limit may therefore be a last-read match or a timeout.
        ++reads;
        if ((readl(reg) & mask) == want) break;
    }
    return reads;
}

uint32_t PollRegisterDelayed(const void* reg, uint32_t mask, uint32_t want, uint32_t limit,
                             unsigned step_us) {
    uint32_t reads = 0;
    while (reads < limit) {
        ++reads;
        if ((readl(reg) & mask) == want) break;
        // The last unsatisfied read is delayed too, so 4096 misses cost 4096 delays.
        udelay(step_us);
    }
    return reads;
}

}  // namespace zd::bench
