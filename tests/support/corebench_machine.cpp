// The bench's use of the kernel stand-in: host memory, address translation and busy
// waits, in a translation unit of their own (the kernel headers stay away from the
// standard library and the test framework).
#include <linux/delay.h>
#include <linux/hardirq.h>
#include <asm/system.h>
#include <linux/mm.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/vmalloc.h>

#include "corebench_machine.h"

namespace zd::test::machine {

namespace {
bool Linear(unsigned long v) { return v >= PAGE_OFFSET && v < reinterpret_cast<unsigned long>(high_memory); }
bool InVmalloc(unsigned long v) { return v >= VMALLOC_START && v < VMALLOC_END; }

uint64_t PhysicalOfVirtual(unsigned long v) {
    if (Linear(v)) return __pa(v);
    if (InVmalloc(v))
        return (static_cast<uint64_t>(vmalloc_to_pfn(reinterpret_cast<void*>(v))) << PAGE_SHIFT) | (v & (PAGE_SIZE - 1));
    return kNoPhysical;
}
}  // namespace

void* KernelAlloc(size_t bytes) {
    // Message blocks are also taken in the interrupt handler (message 6), where sleeping
    // allocations are not allowed.
    const gfp_t flags = (in_interrupt() || in_atomic() || irqs_disabled()) ? GFP_ATOMIC : GFP_KERNEL;
    return bytes <= (128u << 10) ? kzalloc(bytes, flags) : nullptr;
}
void KernelFree(void* p) { kfree(p); }

void* VirtualAlloc(size_t bytes) {
    void* p = vmalloc(bytes);
    if (p != nullptr) memset(p, 0, bytes);
    return p;
}
void VirtualFree(void* p) { vfree(p); }

uint64_t MapVirtual(uint64_t address, uint32_t length, uint32_t* contiguous) {
    const unsigned long v = static_cast<unsigned long>(address);
    const uint64_t phys = PhysicalOfVirtual(v);
    *contiguous = 0;
    if (phys == kNoPhysical) return kNoPhysical;
    if (Linear(v)) {
        *contiguous = length;
        return phys;
    }
    // vmalloc memory: as far as the following pages happen to be physically adjacent.
    uint32_t run = static_cast<uint32_t>(PAGE_SIZE - (v & (PAGE_SIZE - 1)));
    while (run < length && PhysicalOfVirtual(v + run) == phys + run) run += PAGE_SIZE;
    *contiguous = run < length ? run : length;
    return phys;
}

void* PhysicalToVirtual(uint64_t physical) {
    const uint64_t limit = __pa(reinterpret_cast<unsigned long>(high_memory));
    return physical < limit ? __va(static_cast<unsigned long>(physical)) : nullptr;
}

uint64_t PhysicalAddressOf(const void* p) { return PhysicalOfVirtual(reinterpret_cast<unsigned long>(p)); }

void BusyWaitMicroseconds(uint32_t microseconds) { udelay(microseconds); }

}  // namespace zd::test::machine
