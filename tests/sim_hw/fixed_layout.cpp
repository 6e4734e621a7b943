// The kernel puts the heap of a non-PIE program anywhere in its first gigabyte, which is
// where the simulated machine maps its memory.  Re-run the test binary once with address
// randomisation off so that every run has room for the machine.
#include <sys/personality.h>
#include <unistd.h>

namespace {

__attribute__((constructor)) void RunWithFixedLayout(int, char** argv, char** envp) {
    const int current = personality(0xffffffff);
    if (current == -1 || (current & ADDR_NO_RANDOMIZE)) return;
    if (personality(unsigned(current) | ADDR_NO_RANDOMIZE) == -1) return;
    execve("/proc/self/exe", argv, envp);
}

}  // namespace
