// Kernel-side half of the controller tests: written against the kernel's interfaces only.
#include "kernel_side.h"

#include <sim/hw/regs.h>

#include <linux/delay.h>
#include <linux/dma-mapping.h>
#include <linux/interrupt.h>
#include <linux/pci.h>
#include <asm/io.h>

namespace hwt {
namespace {

constexpr int kRegisterBar = 5;

// pci_get_device drops the reference on the device passed in and takes one on the device it
// returns. A walk to the end therefore holds nothing, while a match leaves one reference that the
// caller must give back with pci_dev_put.
struct pci_dev* FindSlot(int slot) {
    struct pci_dev* dev = nullptr;
    while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != nullptr) {
        if (int(PCI_SLOT(dev->devfn)) == slot) return dev;
    }
    return nullptr;
}

// Claims every call without asking whether this controller raised the line, so calls caused by a
// sharing device count too. Only the masks are written; the causes stay latched for the test to
// inspect.
irqreturn_t CountIrq(int, void* arg, struct pt_regs*) {
    auto* c = static_cast<IrqCounter*>(arg);
    ++c->count;
    for (int p = 0; p < c->ports; ++p) c->w.W32(uint32_t(p) * sim::hw::kPortStride + sim::hw::port::kQmr, 0);
    return IRQ_HANDLED;
}

}  // namespace

uint32_t Window::R32(uint32_t off) const { return readl(static_cast<char*>(base) + off); }
uint16_t Window::R16(uint32_t off) const { return readw(static_cast<char*>(base) + off); }
uint8_t Window::R8(uint32_t off) const { return readb(static_cast<char*>(base) + off); }
// writel takes the value first and the address second, the reverse of this signature. Offsets are
// in bytes.
void Window::W32(uint32_t off, uint32_t v) const { writel(v, static_cast<char*>(base) + off); }
void Window::W16(uint32_t off, uint16_t v) const { writew(v, static_cast<char*>(base) + off); }
void Window::W8(uint32_t off, uint8_t v) const { writeb(v, static_cast<char*>(base) + off); }

// A window with a null base means that the slot is empty, or that enabling or mapping failed.
Window MapRegisters(int slot) {
    Window w;
    struct pci_dev* dev = FindSlot(slot);
    if (!dev) return w;
    if (pci_enable_device(dev) == 0) {
        w.len = uint32_t(pci_resource_len(dev, kRegisterBar));
        w.base = ioremap(pci_resource_start(dev, kRegisterBar), w.len);
    }
    pci_dev_put(dev);
    return w;
}

// Copies of the window, such as the one in an IrqCounter, keep the old address, so the handler has
// to be unhooked first.
void Unmap(Window& w) {
    if (w.base) iounmap(w.base);
    w.base = nullptr;
}

uint32_t ConfigRead32(int slot, int offset) {
    struct pci_dev* dev = FindSlot(slot);
    if (!dev) return 0xFFFFFFFFu;
    u32 v = 0;
    pci_read_config_dword(dev, offset, &v);
    pci_dev_put(dev);
    return v;
}

uint32_t BarStart(int slot, int bar) {
    struct pci_dev* dev = FindSlot(slot);
    if (!dev) return 0;
    const uint32_t v = uint32_t(pci_resource_start(dev, bar));
    pci_dev_put(dev);
    return v;
}

uint32_t BarLength(int slot, int bar) {
    struct pci_dev* dev = FindSlot(slot);
    if (!dev) return 0;
    const uint32_t v = uint32_t(pci_resource_len(dev, bar));
    pci_dev_put(dev);
    return v;
}

DmaMem DmaAlloc(size_t bytes) {
    DmaMem m;
    dma_addr_t handle = 0;
    m.cpu = static_cast<uint8_t*>(dma_alloc_coherent(nullptr, bytes, &handle, GFP_KERNEL));
    if (m.cpu) {
        m.bus = handle;
        m.bytes = bytes;
        for (size_t i = 0; i < bytes; ++i) m.cpu[i] = 0;
    }
    return m;
}

void DmaFree(DmaMem& m) {
    if (m.cpu) dma_free_coherent(nullptr, m.bytes, m.cpu, dma_addr_t(m.bus));
    m = DmaMem{};
}

void Udelay(unsigned long us) { udelay(us); }
void Mdelay(unsigned long ms) { mdelay(ms); }

// The fields are filled before request_irq because the handler may run as soon as it is
// registered. The address of `c` is also the key for free_irq, so `c` must not move while hooked.
bool HookIrq(IrqCounter& c, int irq, const Window& w, int ports) {
    c.irq = irq;
    c.count = 0;
    c.w = w;
    c.ports = ports;
    return request_irq(unsigned(irq), CountIrq, SA_SHIRQ, "sim_hw_test", &c) == 0;
}

void UnhookIrq(IrqCounter& c) {
    if (c.irq >= 0) free_irq(unsigned(c.irq), &c);
    c.irq = -1;
}

}  // namespace hwt
