// The tool's operating-system layer: starting programs, sleeping, the host name, and the
// hooks that have nothing to do on this platform.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "zdadm.h"

extern char** environ;

// Programs started by ExecProc and not yet reaped.
static std::vector<pid_t> Started;

int ExecProc(const char* command) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The program gets no input from the tool: nothing is written to it, so no pipe.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    char sh[] = "/bin/sh", dashC[] = "-c";
    char* argv[] = {sh, dashC, const_cast<char*>(command), nullptr};
    pid_t pid;
    const int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        std::printf("can't start %s\n", command);
        return 0;
    }
    Started.push_back(pid);
    return 1;
}

int ReapChildren() {
    int reaped = 0;
    for (size_t i = 0; i < Started.size();) {
        int status;
        const pid_t r = ::waitpid(Started[i], &status, WNOHANG);
        if (r == 0) {
            i++;
            continue;
        }
        // Finished (or no longer ours to wait for): forget it.
        if (r > 0) reaped++;
        Started[i] = Started.back();
        Started.pop_back();
    }
    return reaped;
}

void SleepTime(uint32_t seconds) { SleepEx(seconds * 1000, false); }

void SleepTimeMSec(uint32_t milliseconds) { SleepEx(milliseconds, false); }

int SystemName(char* buffer, int size) {
    if (buffer == nullptr || size <= 0) return 0;
    if (::gethostname(buffer, static_cast<size_t>(size)) != 0) return 0;
    buffer[size - 1] = 0;
    return 1;
}

void QM_BlinkMessage() { std::printf("type ^C to exit\n"); }

int IsKeyHit() { return 0; }

int QM_IsSystemArray(int) { return 0; }

int WriteEventString(const char*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
    return 1;
}

int WriteErrorLog(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
    return 1;
}
