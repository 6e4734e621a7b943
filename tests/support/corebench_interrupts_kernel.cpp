// The kernel services behind the bench's interrupt delivery, in a translation unit of their
// own (the kernel headers stay away from the standard library and the test framework).
#include <asm/io.h>
#include <linux/interrupt.h>
#include <linux/pci.h>

#include "corebench_interrupts_kernel.h"

namespace zd::test::irq_machine {

namespace {
LineHandler g_handler = nullptr;

// IRQ_NONE tells the kernel that this handler did not serve the interrupt, which matters on a
// shared line.
irqreturn_t Handle(int irq, void* cookie, struct pt_regs*) {
    return g_handler != nullptr && g_handler(cookie, irq) ? IRQ_HANDLED : IRQ_NONE;
}
}  // namespace

bool Probe(int slot, uint8_t* config, uint32_t configBytes, uint32_t* window, int* irq) {
    struct pci_dev* dev = nullptr;
    // pci_get_device releases the device passed in and takes a reference on the one it returns.
    // Breaking out therefore leaves one reference, which pci_dev_put gives back.
    while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != nullptr)
        if (static_cast<int>(PCI_SLOT(dev->devfn)) == slot) break;
    if (dev == nullptr) return false;
    bool found = false;
    if (pci_enable_device(dev) == 0) {
        found = true;
        for (uint32_t i = 0; i + 4 <= configBytes; i += 4) {
            u32 v = 0;
            pci_read_config_dword(dev, static_cast<int>(i), &v);
            // Stored lowest byte first: 0x12345678 becomes 78 56 34 12.
            for (uint32_t b = 0; b < 4; b++) config[i + b] = static_cast<uint8_t>(v >> (8 * b));
        }
        const unsigned long start = pci_resource_start(dev, 5);
        const unsigned long len = pci_resource_len(dev, 5);
        *window = start != 0 && len != 0 ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(ioremap(start, len))) : 0;
        *irq = static_cast<int>(dev->irq);
    }
    pci_dev_put(dev);
    return found;
}

int LineOf(int slot) {
    struct pci_dev* dev = nullptr;
    while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != nullptr)
        if (static_cast<int>(PCI_SLOT(dev->devfn)) == slot) break;
    if (dev == nullptr) return -1;
    const int irq = static_cast<int>(dev->irq);
    pci_dev_put(dev);
    return irq;
}

void SetHandler(LineHandler handler) { g_handler = handler; }

bool Request(int irq, void* cookie) {
    return request_irq(static_cast<unsigned>(irq), Handle, SA_SHIRQ, "corebench", cookie) == 0;
}
// The cookie must be the one given to Request, as it identifies the handler on a shared line.
void Free(int irq, void* cookie) { free_irq(static_cast<unsigned>(irq), cookie); }
// The bench masks a line from within its own handler, where plain disable_irq would wait forever
// for that handler to finish.
void Mask(int irq) { disable_irq_nosync(static_cast<unsigned>(irq)); }
// The kernel counts disables, so each Mask needs one matching Unmask.
void Unmask(int irq) { enable_irq(static_cast<unsigned>(irq)); }

}  // namespace zd::test::irq_machine
