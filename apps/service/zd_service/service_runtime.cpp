/*
 * Gives the service its clocks, a timed wait that hands over signals as return values, and the
 * steps that turn it into a background process. The signals have to be blocked before the first
 * wait, or they take their default action instead of staying pending.
 */
#include "service_runtime.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace {
sigset_t RequestSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTSTP);
    sigaddset(&set, SIGCONT);
    return set;
}
}  // namespace

time_t SystemClock::Now() { return ::time(nullptr); }

int64_t SystemClock::MonotonicMs() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int SystemClock::WaitForRequest(int timeoutMs) {
    const sigset_t set = RequestSignals();
    if (timeoutMs < 0) timeoutMs = 0;
    const int64_t deadline = MonotonicMs() + timeoutMs;
    for (;;) {
        // Worked out anew after each EINTR, so interruptions do not lengthen the wait; 1500 ms
        // left becomes 1 s and 500000000 ns.
        int64_t left = deadline - MonotonicMs();
        if (left < 0) left = 0;
        struct timespec ts {static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000L};
        const int sig = sigtimedwait(&set, nullptr, &ts);
        if (sig > 0) return sig;
        if (errno == EAGAIN) return 0;
        if (errno != EINTR) return 0;
    }
}

void BlockServiceRequests() {
    const sigset_t set = RequestSignals();
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

void DetachFromTerminal() {
    pid_t pid = fork();
    if (pid < 0) return;
    if (pid > 0) _exit(0);
    if (setsid() < 0) return;
    signal(SIGHUP, SIG_IGN);
    // The session leader exits after this fork; its child leads no session and so cannot gain a
    // controlling terminal.
    pid = fork();
    if (pid < 0) return;
    if (pid > 0) _exit(0);
    if (chdir("/") != 0) {
        // Nothing depends on the working directory being gone; stay where we are.
    }
    for (int fd = 0; fd < 64; ++fd) close(fd);
    // open takes the lowest free descriptor, so these three become 0, 1 and 2; the order matters.
    open("/dev/null", O_RDONLY);
    open("/dev/null", O_RDWR);
    open("/dev/null", O_RDWR);
}
