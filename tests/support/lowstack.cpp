#include "zd/lowstack.h"

#include <cstdio>
#include <cstdlib>

#include "zd/lowmem.h"

namespace zd::test {

void* LowAlloc(size_t bytes, size_t align) {
    void* p = zd::lowmem::ArenaAlloc(bytes, align);
    if (!p) {
        std::fprintf(stderr, "test arena exhausted allocating %zu bytes\n", bytes);
        std::abort();
    }
    return p;
}

void LowFree(void* p) { zd::lowmem::ArenaFree(p); }

void RunOnLowStack(const std::function<void()>& body, size_t stack_bytes) {
    void* stack = LowAlloc(stack_bytes, 4096);
    // gtest assertions inside the body record failures on the thread that runs them;
    // the result is visible to the test once the thread has been joined.
    zd::lowmem::RunOnStack(
        stack, stack_bytes, [](void* b) { (*static_cast<const std::function<void()>*>(b))(); },
        const_cast<std::function<void()>*>(&body));
    LowFree(stack);
}

}  // namespace zd::test
