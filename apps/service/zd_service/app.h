// The monitoring service: its start, its five-second loop, the configuration record at
// start-up, the scheduled consistency checks and the three sinks of every event.
#ifndef ZD_SERVICE_APP_H
#define ZD_SERVICE_APP_H

#include <time.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zd_event.h"

class ServiceClock;

class App {
public:
    explicit App(ServiceClock& clock);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // The start sequence and the main loop; answers the program's exit status.
    int Run(const std::vector<std::string>& arguments);

    // Requests of the runtime.
    void Stop(bool = false) { mDone = true; }
    void Pause() { mPause = true; }
    void Continue() { mPause = false; }
    void UnhandledException() { mDone = true; }

    // Waits up to timeoutMs, returning early when a request came; then takes the requests
    // that are pending without waiting.
    void Wait(int timeoutMs);
    void TakeRequests();

    // One pass of the loop: the schedule, then one event.
    void Pass();

    // ---- log file and the event sinks ----
    void MsgToFile(const std::string& text);
    void DeliverEvent(const ZDEvent& event);
    void SendEventToLogFile(const ZDEvent& event);
    void SendEventToEventLog(const ZDEvent& event);
    void SendEventToUser(const ZDEvent& event);
    void MailErrorStatus(int code);

    // ---- configuration record at start-up ----
    void DumpConfigDataToLog();
    std::string NextToken();

    // ---- scheduled consistency checks ----
    void HandleScrubCheck();
    // Reads the entry at position in the schedule and moves position past it; false when
    // there is none or it is malformed.
    bool NextScrubEntry(const std::string& schedule, size_t& position);
    void CheckScrub();

    bool mDone = false;
    bool mPause = false;
    int LastHour = 0;
    int TickCount = 0;

    std::vector<char> ConfigBuffer;
    uint32_t TokenIndex = 0;
    uint32_t BufferSize = 0;

    std::string ScrubId, ScrubFrequency, ScrubDay, ScrubTime;
    // The whole entry as it stands in the schedule, from "[" to ";".
    std::string ScrubEntry;

    ZDEventHelper Events;

    static constexpr int kLoopWaitMs = 5000;
    static constexpr size_t kConfigBufferSize = 131072;
    static constexpr int kMailTimeoutSeconds = 60;
    static constexpr int kPassesPerScheduleCheck = 8;
    static constexpr int kMaxScheduleEntries = 16;

private:
    int CurrentHour();

    ServiceClock& mClock;
};

#endif
