// Register windows and memory-mapped I/O.
//
// ioremap() of a PCI BAR gives an address in a reserved range that is not backed by memory;
// readl()/writel() on it reach the device model.  A register read costs a little virtual
// time (so polling loops see devices progress) and takes neither a lock nor a system call.
#ifndef _ASM_IO_H
#define _ASM_IO_H

#include <linux/types.h>
#include <asm/page.h>

// Callers go through the two macros below, which pass along the file, line and function of the
// call site.
void* sim_ioremap(unsigned long phys, unsigned long size, const char* file, int line, const char* func);
void iounmap(volatile void* addr);
#define ioremap(phys, size) sim_ioremap((phys), (size), __FILE__, __LINE__, __func__)
#define ioremap_nocache(phys, size) sim_ioremap((phys), (size), __FILE__, __LINE__, __func__)

// The window runs from 0x4C400000 up to, but not including, 0x50000000.
#define SIM_IO_BASE 0x4C400000UL
#define SIM_IO_SIZE 0x03C00000UL
u32 sim_mmio_read(uintptr_t addr, int width);
void sim_mmio_write(uintptr_t addr, u32 value, int width);

static inline u8 readb(const volatile void* addr) {
    uintptr_t a = (uintptr_t)addr;
    // One unsigned comparison checks both ends of the window: 0x4C400010 gives 0x10 and is inside,
    // while an address below the base wraps round to a huge value and fails.
    if (a - SIM_IO_BASE < SIM_IO_SIZE) return (u8)sim_mmio_read(a, 1);
    // Outside the window the address is ordinary memory and is read directly.
    return *(const volatile u8*)addr;
}
static inline u16 readw(const volatile void* addr) {
    uintptr_t a = (uintptr_t)addr;
    if (a - SIM_IO_BASE < SIM_IO_SIZE) return (u16)sim_mmio_read(a, 2);
    return *(const volatile u16*)addr;
}
static inline u32 readl(const volatile void* addr) {
    uintptr_t a = (uintptr_t)addr;
    if (a - SIM_IO_BASE < SIM_IO_SIZE) return sim_mmio_read(a, 4);
    return *(const volatile u32*)addr;
}
static inline void writeb(u8 v, volatile void* addr) {
    uintptr_t a = (uintptr_t)addr;
    // The last argument is the access width in bytes: 1, 2 or 4.
    if (a - SIM_IO_BASE < SIM_IO_SIZE) sim_mmio_write(a, v, 1);
    else *(volatile u8*)addr = v;
}
static inline void writew(u16 v, volatile void* addr) {
    uintptr_t a = (uintptr_t)addr;
    if (a - SIM_IO_BASE < SIM_IO_SIZE) sim_mmio_write(a, v, 2);
    else *(volatile u16*)addr = v;
}
static inline void writel(u32 v, volatile void* addr) {
    uintptr_t a = (uintptr_t)addr;
    if (a - SIM_IO_BASE < SIM_IO_SIZE) sim_mmio_write(a, v, 4);
    else *(volatile u32*)addr = v;
}
#define __raw_readb readb
#define __raw_readw readw
#define __raw_readl readl
#define __raw_writeb writeb
#define __raw_writew writew
#define __raw_writel writel
#define ioread8(a) readb(a)
#define ioread16(a) readw(a)
#define ioread32(a) readl(a)
// The value comes first and the address second, as in writeb().
#define iowrite8(v, a) writeb((v), (a))
#define iowrite16(v, a) writew((v), (a))
#define iowrite32(v, a) writel((v), (a))

static inline void memcpy_fromio(void* dst, const volatile void* src, size_t n) {
    // Copies with n separate one-byte reads, so inside the window each byte is its own device
    // access.
    for (size_t i = 0; i < n; ++i) ((u8*)dst)[i] = readb((const volatile u8*)src + i);
}
static inline void memcpy_toio(volatile void* dst, const void* src, size_t n) {
    for (size_t i = 0; i < n; ++i) writeb(((const u8*)src)[i], (volatile u8*)dst + i);
}
static inline void memset_io(volatile void* dst, int c, size_t n) {
    // Only the low byte of c is stored: 0x1FF writes 0xFF.
    for (size_t i = 0; i < n; ++i) writeb((u8)c, (volatile u8*)dst + i);
}

// Plain subtraction, valid only for linear-map addresses: 0x20001000 becomes 0x1000. Nothing
// rejects an ioremap() address.
static inline unsigned long virt_to_phys(volatile void* address) { return __pa(address); }
static inline void* phys_to_virt(unsigned long address) { return __va(address); }
#define virt_to_bus virt_to_phys
#define bus_to_virt phys_to_virt

#endif
