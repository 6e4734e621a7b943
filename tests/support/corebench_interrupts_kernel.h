// Kernel services behind the bench's interrupt delivery: PCI probing, interrupt lines.
#ifndef ZD_COREBENCH_INTERRUPTS_KERNEL_H
#define ZD_COREBENCH_INTERRUPTS_KERNEL_H

#include <cstdint>

namespace zd::test::irq_machine {

// Called in hard-interrupt context for every interrupt of a requested line; true: handled.
using LineHandler = bool (*)(void* cookie, int irq);

// Enables the function at `slot`, copies its configuration header and maps BAR 5.
bool Probe(int slot, uint8_t* config, uint32_t configBytes, uint32_t* window, int* irq);
int LineOf(int slot);  // -1 when the slot is empty
void SetHandler(LineHandler handler);
bool Request(int irq, void* cookie);
void Free(int irq, void* cookie);
void Mask(int irq);
void Unmask(int irq);

}  // namespace zd::test::irq_machine

#endif
