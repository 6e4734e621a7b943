// Kernel-side half of the zdraid move benchmark: page lists and the driver's own list copy,
// in the kernel's terms.  Free of kernel headers so that the benchmark can use the C++ library.
// Everything here runs in a kernel process context.
#ifndef ZD_BENCH_ZDRAID_MOVE_KERNEL_SIDE_H
#define ZD_BENCH_ZDRAID_MOVE_KERNEL_SIDE_H

#include <cstdint>

namespace zd::bench {

struct MoveRig;

// Two physical lists of `bytes` in low-memory pages (one element a page, the pages of each list
// scattered), and two contiguous buffers of the same size for the plain copy.  Pages are
// filled with seeded bytes.  nullptr when memory runs out.
MoveRig* MakeMoveRig(uint32_t bytes, uint64_t seed);
void FreeMoveRig(MoveRig* rig);
// The worker's move: the driver's copy along the two flat lists.  1 done, 0 failed.
uint32_t MoveLists(MoveRig* rig);
// memcpy of the same number of bytes between the contiguous buffers.
void MoveContiguous(MoveRig* rig);
// Whether the destination list holds the source list's bytes.
bool ListsEqual(MoveRig* rig);
// Which copy the driver's processor test chose: "word copy" or "non-temporal <unit>".
const char* CopyLabel();

}  // namespace zd::bench

#endif
