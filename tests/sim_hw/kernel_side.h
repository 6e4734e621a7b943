// What the controller tests need of the kernel, in the kernel's own terms (ioremap and
// readl/writel, dma_alloc_coherent, udelay/mdelay, request_irq).  Kept free of kernel
// headers so that test sources can use the C++ library alongside it.  Everything here
// runs in a kernel process context (inside sim::CallInKernel).
#ifndef TESTS_SIM_HW_KERNEL_SIDE_H
#define TESTS_SIM_HW_KERNEL_SIDE_H

#include <cstddef>
#include <cstdint>

namespace hwt {

// A mapped register window (BAR5 of a controller).
struct Window {
    void* base = nullptr;
    uint32_t len = 0;

    uint32_t R32(uint32_t off) const;
    uint16_t R16(uint32_t off) const;
    uint8_t R8(uint32_t off) const;
    void W32(uint32_t off, uint32_t v) const;
    void W16(uint32_t off, uint16_t v) const;
    void W8(uint32_t off, uint8_t v) const;
};

// Finds the PCI function at bus slot `slot` and maps its register BAR.
Window MapRegisters(int slot);
void Unmap(Window& w);
// PCI configuration space of the function at `slot`, as a driver reads it.
uint32_t ConfigRead32(int slot, int offset);
// The BAR's bus address and length as the PCI core reports them.
uint32_t BarStart(int slot, int bar);
uint32_t BarLength(int slot, int bar);

// DMA-coherent memory: the CPU's view and the bus address the device uses.
struct DmaMem {
    uint8_t* cpu = nullptr;
    uint64_t bus = 0;
    size_t bytes = 0;
};
DmaMem DmaAlloc(size_t bytes);
void DmaFree(DmaMem& m);

void Udelay(unsigned long us);
void Mdelay(unsigned long ms);

// Counts interrupts on `irq` (shared line).  Like zdraid's handler it masks every port of
// the controller behind `w` (QMR = 0), so that a level-triggered line falls again.
struct IrqCounter {
    int irq = -1;
    int count = 0;
    Window w;
    int ports = 0;
};
bool HookIrq(IrqCounter& c, int irq, const Window& w, int ports);
void UnhookIrq(IrqCounter& c);

}  // namespace hwt

#endif
