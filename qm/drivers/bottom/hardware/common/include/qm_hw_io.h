// Register access of the hardware layer.  A register window is the address the host
// mapped for a controller's BAR; on this platform such a window is not plain memory, so
// every access goes through these accessors (the kernel's readl/writel family).
#ifndef QM_HW_IO_H
#define QM_HW_IO_H

#include <cstdint>

uint8_t QM_HW_ReadReg8(uint32_t address);
uint16_t QM_HW_ReadReg16(uint32_t address);
uint32_t QM_HW_ReadReg32(uint32_t address);
void QM_HW_WriteReg8(uint32_t address, uint8_t value);
void QM_HW_WriteReg16(uint32_t address, uint16_t value);
void QM_HW_WriteReg32(uint32_t address, uint32_t value);

#endif
