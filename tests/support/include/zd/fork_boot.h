// One boot of the simulated machine per process: the core and the drivers keep their state
// in globals with load-time values, so every boot runs in a child process of its own.
#ifndef ZD_FORK_BOOT_H
#define ZD_FORK_BOOT_H

#include <functional>

namespace zd::test {

// How a boot ended.
struct BootResult {
    bool exited = false;  // ended by returning or exiting
    int exit_code = -1;   // 0: the body ran without test failures
    int signal = 0;       // the signal that ended it (a crash)
    bool Clean() const { return exited && exit_code == 0; }
};

// Runs `child` in a fresh child process and waits for it.  Test failures inside the child
// are reported there and make exit_code 1.
BootResult ForkBoot(const std::function<void()>& child);

}  // namespace zd::test

#endif
