// Fixtures for the monitoring service's tests: a clock whose time moves only when the
// service waits, a scratch root for /etc and /var/log, and the service library's six exports
// played by the test.
#ifndef ZD_SERVICE_FIXTURE_H
#define ZD_SERVICE_FIXTURE_H

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "service_runtime.h"

namespace zd {

// Calendar time of a UTC date (the fixtures run the service in UTC).
time_t UtcTime(int year, int month, int day, int hour, int minute = 0, int second = 0);

// Time moves when the service waits (by the wait's length, or up to a scripted request) and,
// when msPerRead is set, on every reading of the monotonic clock.
class FakeServiceClock final : public ServiceClock {
public:
    explicit FakeServiceClock(time_t start) : mWall(start) {}
    time_t Now() override { return mWall + static_cast<time_t>(mMs / 1000); }
    int64_t MonotonicMs() override;
    int WaitForRequest(int timeoutMs) override;

    // A request arriving atMs after the start.
    void Request(int64_t atMs, int signal) { mRequests.push_back({atMs, signal}); }
    void Advance(int64_t ms) { mMs += ms; }
    int64_t ElapsedMs() const { return mMs; }

    int64_t msPerRead = 0;
    int waits = 0;

private:
    struct Scripted {
        int64_t atMs;
        int signal;
    };
    time_t mWall;
    int64_t mMs = 0;
    std::deque<Scripted> mRequests;
};

// A scratch directory with etc/ and var/log/, named by ZD_ROOT while it lives; the time zone
// is UTC.
class ServiceRoot {
public:
    ServiceRoot();
    ~ServiceRoot();
    ServiceRoot(const ServiceRoot&) = delete;
    ServiceRoot& operator=(const ServiceRoot&) = delete;

    const std::string& Path() const { return mPath; }
    std::string ConfigPath() const { return mPath + "/etc/zd_vanticrc"; }
    std::string LogPath(const std::string& name = "zd_service.log") const {
        return mPath + "/var/log/" + name;
    }

    void WriteConfig(const std::string& text, mode_t mode = 0600) const;
    std::string ReadConfig() const;
    bool ConfigExists() const;
    mode_t ConfigMode() const;
    // The log's lines with their date and time ("YYYY-MM-DD HH:MM:SS - ") cut off.
    std::vector<std::string> LogTexts(const std::string& name = "zd_service.log") const;
    std::string ReadLog(const std::string& name = "zd_service.log") const;

private:
    std::string mPath;
    std::string mOldRoot;
    bool mHadRoot = false;
};

std::string ReadFile(const std::string& path);

// Every core's configuration string as the service asks for it (the management library's own
// text, no disk nodes, line breaks); empty when the library refuses.
std::string EveryCoreString();

// Seeds of the mutation tests: 3, or ZD_SERVICE_FUZZ_SEEDS.
unsigned FuzzSeeds();
// One to four random edits of a text: flipped bits, inserted special bytes, cut ranges, a cut
// tail, a piece copied elsewhere, a byte replaced.
std::string Mutate(std::string text, std::mt19937& rng, std::string_view specials);

// The six exports the service binds, played by the test for as long as this lives.
class FakeServiceLibrary {
public:
    FakeServiceLibrary();
    ~FakeServiceLibrary();
    FakeServiceLibrary(const FakeServiceLibrary&) = delete;
    FakeServiceLibrary& operator=(const FakeServiceLibrary&) = delete;

    struct CheckCall {
        uint32_t handle, idLow, idHigh, bitmap, stop, wait;
    };
    struct ErrorLogCall {
        uint32_t number;
        uint32_t params[8];
    };
    struct MessageCall {
        uint32_t core;
        uint32_t sequence;
    };

    // What the library answers.
    std::vector<uint32_t> cores;
    uint32_t coreInstancesResult = 1;
    std::map<uint32_t, std::deque<std::string>> messages;  // lines per core number
    std::map<uint32_t, uint32_t> messageResult;            // a fixed answer per core instead
    std::string configString;
    uint32_t configResult = 1;
    std::string hostName = "testhost";
    bool throwFromUserMessage = false;
    // Nodes that do not answer in time: the call fails with errno ETIMEDOUT, as the library's
    // does (core 0: the discovery of the cores).
    std::set<uint32_t> frozen;

    // What the service asked.
    std::vector<CheckCall> checks;
    std::vector<ErrorLogCall> errorLogs;
    std::vector<MessageCall> messageCalls;
    int coreInstanceCalls = 0;
    uint32_t configSize = 0;
    uint32_t configUseCRLF = 99;
};

}  // namespace zd

#endif
