// The service's runtime: time, the timed wait that delivers stop, pause and continue
// requests, and detaching from the terminal.  Requests are the signals SIGTERM and SIGINT
// (stop), SIGTSTP (pause) and SIGCONT (continue); they stay blocked and are taken only by
// the wait, so the service's flags change only between its steps.
#ifndef ZD_SERVICE_RUNTIME_H
#define ZD_SERVICE_RUNTIME_H

#include <time.h>

#include <cstdint>

class ServiceClock {
public:
    virtual ~ServiceClock() = default;
    // Calendar time, for dates and the schedule.
    virtual time_t Now() = 0;
    // A clock that only moves forward, for deadlines.
    virtual int64_t MonotonicMs() = 0;
    // Waits up to timeoutMs for a request; answers its signal number, or 0 when none came.
    virtual int WaitForRequest(int timeoutMs) = 0;
};

// The real clocks and sigtimedwait.
class SystemClock final : public ServiceClock {
public:
    time_t Now() override;
    int64_t MonotonicMs() override;
    int WaitForRequest(int timeoutMs) override;
};

// Blocks the request signals so that only WaitForRequest takes them.
void BlockServiceRequests();

// Forks twice into a new session with "/" as working directory and the null device on the
// standard descriptors.  A failing step leaves the process attached; it runs on.
void DetachFromTerminal();

#endif
