// The driver's list copy as the copy tests drive it, in a translation unit of its own (the
// kernel headers stay away from the test framework).  Everything runs in kernel context.
#ifndef TESTS_ZDRAID_COPY_VIEW_H
#define TESTS_ZDRAID_COPY_VIEW_H

#include <cstdint>

namespace zd::test::driver {

// One element of a flat list: a physical address, or a virtual address the driver uses directly.
struct CopyPiece {
    uint64_t address;
    uint32_t length;
};
// zd_mem_copy_list over flat lists of the pieces; 1 done, 0 failed.
uint32_t CopyList(bool dst_physical, const CopyPiece* dst, uint32_t ndst, bool src_physical, const CopyPiece* src,
                  uint32_t nsrc, uint32_t count);

// How the driver's copies move bytes: non-temporal stores on or off, the vector unit they use.
struct CopyMethod {
    int nontemporal;
    uint32_t unit;
};
CopyMethod GetCopyMethod();
void SetCopyMethod(CopyMethod method);
// Runs the driver's processor test (CPUID as the stand-in reports it) and returns its choice.
CopyMethod CheckProcessor();
int PreemptCount();

}  // namespace zd::test::driver

#endif
