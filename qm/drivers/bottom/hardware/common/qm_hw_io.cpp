// Register accessors: the kernel's MMIO primitives on the window the host mapped.
#include "qm_hw_io.h"

#include <cstdint>

#include <asm/io.h>

namespace {
// Goes through uintptr_t so the 32-bit address is zero-extended to pointer width before it becomes
// a pointer.
volatile void* At(uint32_t address) { return reinterpret_cast<volatile void*>(static_cast<uintptr_t>(address)); }
}  // namespace

uint8_t QM_HW_ReadReg8(uint32_t address) { return readb(At(address)); }
uint16_t QM_HW_ReadReg16(uint32_t address) { return readw(At(address)); }
uint32_t QM_HW_ReadReg32(uint32_t address) { return readl(At(address)); }
// The kernel's write primitives take the value first and the address second, the reverse of these
// wrappers; swapped arguments would write to the wrong place.
void QM_HW_WriteReg8(uint32_t address, uint8_t value) { writeb(value, At(address)); }
void QM_HW_WriteReg16(uint32_t address, uint16_t value) { writew(value, At(address)); }
void QM_HW_WriteReg32(uint32_t address, uint32_t value) { writel(value, At(address)); }
