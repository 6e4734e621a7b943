// Low-address memory for kernel-side code running in a 64-bit process.
//
// Everything the core or the drivers keep in a 32-bit field must live below 2 GB and
// clear of AddressSanitizer's shadow (which starts at 0x7fff8000).  This file owns the
// address plan of that space and the primitives both users build on:
//   - the simulated machine's physical memory (sim/kernel): a memfd whose file offset is
//     the physical address, mapped in views (linear map, vmalloc areas, kmap slots);
//   - the test arena: one memfd mapped once, with a small allocator, for unit tests of
//     the core that need pools, regions, buffers and stacks at low addresses.
#ifndef ZD_LOWMEM_H
#define ZD_LOWMEM_H

#include <cstddef>
#include <cstdint>

namespace zd::lowmem {

// Address plan.  [kSimBase, kSimEnd) belongs to sim/kernel; [kArenaBase, kArenaEnd) to the
// test arena.  Both stay under kLimit.
constexpr uintptr_t kSimBase = 0x20000000;
constexpr uintptr_t kSimEnd = 0x60000000;
constexpr uintptr_t kArenaBase = 0x60000000;
constexpr uintptr_t kArenaEnd = 0x7ff00000;
constexpr uintptr_t kLimit = 0x7fff8000;
constexpr size_t kPageSize = 4096;

// A sparse anonymous file (memfd) of `bytes`; aborts on failure.
int CreateMemFile(const char* name, uint64_t bytes);

// Maps [offset, offset+len) of `fd` at exactly `vaddr` (MAP_FIXED_NOREPLACE, shared, rw).
// Aborts with a clear message when the range is taken, out of the low space, or unaligned.
void* MapView(int fd, uint64_t offset, uintptr_t vaddr, size_t len);
void UnmapView(void* vaddr, size_t len);

// ---- test arena ----------------------------------------------------------------------
// Created on first use: a memfd of ArenaBytes() mapped at kArenaBase.
size_t ArenaBytes();
// Allocation with the given alignment (a power of two, at least 16); zero-filled.
// Returns nullptr when the arena is exhausted.
void* ArenaAlloc(size_t bytes, size_t align = 16);
void ArenaFree(void* p);
// Bytes currently handed out (for leak checks in tests).
size_t ArenaInUse();
bool InArena(const void* p);

// Runs fn(arg) on a thread whose stack comes from low memory, and waits for it.  Core
// code stores addresses of stack objects in 32-bit fields, so tests of such code run
// their bodies here.  `stack` must be at least 64 KB and 16-byte aligned.
void RunOnStack(void* stack, size_t stack_bytes, void (*fn)(void*), void* arg);
// Starts a thread on the given low stack without waiting (the kernel stand-in's contexts).
// Returns the pthread handle as an opaque value for JoinThread.
uint64_t StartThreadOnStack(void* stack, size_t stack_bytes, void (*fn)(void*), void* arg);
void JoinThread(uint64_t handle);

}  // namespace zd::lowmem

#endif
