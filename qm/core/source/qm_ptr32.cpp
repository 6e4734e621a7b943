/*
 * Reports an address too wide for 32 bits and ends the process, so control never returns to the
 * caller.
 */
#include "qm_ptr32.h"

#include <cstdio>
#include <cstdlib>

namespace qm_detail {
void Ptr32Overflow(const void* address, const char* what) {
    std::fprintf(stderr,
                 "ptr32: %s %p does not fit in 32 bits; kernel-side objects must live in "
                 "low memory (simulated memory, the low arena, or non-PIE globals)\n",
                 what, address);
    // abort() need not flush stdio buffers, so the message goes out first.
    std::fflush(stderr);
    std::abort();
}
}  // namespace qm_detail
