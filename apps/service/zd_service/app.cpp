// The frame of the service: start, loop, requests and the log file.
#include "app.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "external_modules.h"
#include "service_helpers.h"
#include "service_runtime.h"
#include "service_text.h"

// Problems of the settings file, and cores that stop answering, go to the service log while
// the service runs.
App::App(ServiceClock& clock) : mClock(clock) {
    SetSettingsReport([this](const std::string& text) { MsgToFile(text); });
    Events.Report = [this](const std::string& text) { MsgToFile(text); };
}

App::~App() { SetSettingsReport(nullptr); }

int App::CurrentHour() {
    const time_t now = mClock.Now();
    struct tm parts {};
    localtime_r(&now, &parts);
    return parts.tm_hour;
}

int App::Run(const std::vector<std::string>& arguments) {
    LastHour = CurrentHour();
    DebugLevel = kDefaultDebugLevel;
    int exitStatus = 0;
    if (!ProcessCommandLine(arguments, exitStatus)) return exitStatus;
    try {
        DumpConfigDataToLog();
    } catch (...) {
        UnhandledException();
    }
    while (!mDone) {
        Wait(kLoopWaitMs);
        if (mPause) continue;
        try {
            Pass();
        } catch (...) {
            UnhandledException();
        }
    }
    return 0;
}

namespace {
void Deliver(App& app, int signal) {
    switch (signal) {
        case SIGTERM:
        case SIGINT: app.Stop(); break;
        case SIGTSTP: app.Pause(); break;
        case SIGCONT: app.Continue(); break;
        default: break;
    }
}
// Requests pending at once; more than this many are taken at the next step.
constexpr int kMaxRequestsAtOnce = 16;
}  // namespace

void App::Wait(int timeoutMs) {
    const int signal = mClock.WaitForRequest(timeoutMs);
    if (signal == 0) return;
    Deliver(*this, signal);
    TakeRequests();
}

void App::TakeRequests() {
    for (int i = 0; i < kMaxRequestsAtOnce; ++i) {
        const int signal = mClock.WaitForRequest(0);
        if (signal == 0) return;
        Deliver(*this, signal);
    }
}

void App::Pass() {
    HandleScrubCheck();
    std::optional<ZDEvent> event;
    try {
        event = Events.GetNewEvent();
    } catch (...) {
        // A failed poll ends the pass without an event.
        return;
    }
    if (event) DeliverEvent(*event);
}

void App::MsgToFile(const std::string& text) {
    const time_t now = mClock.Now();
    const std::string line = ShortDate(now) + " " + LongTime(now) + " - " + text + "\n";
    const int fd = ::open(GetServiceLogFile().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) return;
    // One write per line keeps lines whole; a failure loses the line and nothing else.
    const ssize_t written = ::write(fd, line.data(), line.size());
    (void)written;
    ::close(fd);
}
