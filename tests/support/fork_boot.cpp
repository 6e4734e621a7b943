/*
 * Runs a callable in a forked child process and tells the parent whether it exited, and with which
 * code, or which signal ended it.
 */
#include "zd/fork_boot.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace zd::test {

BootResult ForkBoot(const std::function<void()>& child) {
    // Text still buffered at the fork would be copied into the child and printed twice.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork failed";
        return {};
    }
    if (pid == 0) {
        child();
        std::fflush(stdout);
        std::fflush(stderr);
        // _exit skips the exit handlers inherited from the parent, hence the flushes above.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    BootResult result;
    if (WIFEXITED(status)) {
        result.exited = true;
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

}  // namespace zd::test
