// The kernel stand-in's services the bench uses when it runs on the simulated machine.
#ifndef ZD_COREBENCH_MACHINE_H
#define ZD_COREBENCH_MACHINE_H

#include <cstddef>
#include <cstdint>

namespace zd::test::machine {

constexpr uint64_t kNoPhysical = ~0ull;

void* KernelAlloc(size_t bytes);  // zeroed kmalloc memory (at most 128 KB), or nullptr
void KernelFree(void* p);
void* VirtualAlloc(size_t bytes);  // zeroed vmalloc memory
void VirtualFree(void* p);
// Physical address of a kernel virtual address and how many bytes from there are
// physically contiguous (at most length); kNoPhysical when it has none.
uint64_t MapVirtual(uint64_t address, uint32_t length, uint32_t* contiguous);
// The linear mapping of a low-memory physical address, or nullptr (high memory).
void* PhysicalToVirtual(uint64_t physical);
uint64_t PhysicalAddressOf(const void* p);
// Busy wait: virtual time moves and the device models progress; the caller keeps the CPU.
void BusyWaitMicroseconds(uint32_t microseconds);

}  // namespace zd::test::machine

#endif
