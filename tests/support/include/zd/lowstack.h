// Runs a test body on a stack in low memory: core code keeps addresses of stack objects
// in 32-bit fields, so such bodies cannot run on the default (high) thread stack.
#ifndef ZD_TEST_LOWSTACK_H
#define ZD_TEST_LOWSTACK_H

#include <cstddef>
#include <functional>

namespace zd::test {

void RunOnLowStack(const std::function<void()>& body, size_t stack_bytes = 1 << 20);

// Typed allocation from the low test arena (zero-filled); aborts when it is exhausted.
void* LowAlloc(size_t bytes, size_t align = 64);
void LowFree(void* p);
template <typename T>
T* LowNew(size_t count = 1) {
    return static_cast<T*>(LowAlloc(sizeof(T) * count, alignof(T) < 16 ? 16 : alignof(T)));
}

}  // namespace zd::test

#endif
