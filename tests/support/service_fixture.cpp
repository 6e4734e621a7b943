/*
 * Surrounds a service test with a scratch root directory, a clock that moves only when used, a
 * text mutator and a scripted library. The library's functions are installed in ZdvbApi and reach
 * the current FakeServiceLibrary through gLibrary, taking results from its fields and logging
 * calls there. ServiceRoot points ZD_ROOT at its directory while it lives. Both objects change
 * process-wide state, so a test should hold one of each at a time and create them before running
 * the code that depends on them.
 */
#include "zd/service_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "app.h"
#include "external_modules.h"
#include "qm_api.h"
#include "qm_globalstatuscodes.h"

namespace zd {

time_t UtcTime(int year, int month, int day, int hour, int minute, int second) {
    struct tm parts {};
    // struct tm counts years from 1900 and months from 0, so March 2024 becomes 124 and 2. timegm
    // reads the fields as UTC whatever the time zone setting.
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    return timegm(&parts);
}

// Returns the text up to its first zero byte. A failed call gives an empty string.
std::string EveryCoreString() {
    std::vector<char> text(App::kConfigBufferSize, 0);
    if (QM_ApiGetCoreConfigString(nullptr, text.data(), static_cast<uint32_t>(text.size()), false, true, false) !=
        QMTL_STS_SUCCESS)
        return "";
    return text.data();
}

int64_t FakeServiceClock::MonotonicMs() {
    // Each reading moves the clock, so a positive step lets loops that wait for a deadline finish
    // without real time passing.
    mMs += msPerRead;
    return mMs;
}

int FakeServiceClock::WaitForRequest(int timeoutMs) {
    ++waits;
    // Looks only at the front, so requests must be queued in time order. With the clock at 100 and
    // a timeout of 50, a request at 130 moves it to 130 and returns its signal, while one at 200
    // leaves it at 150 and returns 0.
    if (!mRequests.empty() && mRequests.front().atMs <= mMs + timeoutMs) {
        const Scripted next = mRequests.front();
        mRequests.pop_front();
        // An overdue request is delivered at once, without turning the clock back.
        if (next.atMs > mMs) mMs = next.atMs;
        return next.signal;
    }
    mMs += timeoutMs;
    return 0;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

unsigned FuzzSeeds() {
    const char* env = std::getenv("ZD_SERVICE_FUZZ_SEEDS");
    // An unset, non-numeric, zero or negative value falls back to 3.
    return env != nullptr && std::atoi(env) > 0 ? static_cast<unsigned>(std::atoi(env)) : 3;
}

// Applies one to four random edits. The same input and generator state give the same result, so a
// failing seed can be replayed. The set of special characters must not be empty, since its size is
// used as a divisor.
std::string Mutate(std::string text, std::mt19937& rng, std::string_view specials) {
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
        // The position may equal the length, which allows inserting at the end and keeps empty
        // text valid. Cases that index a character check for this.
        const size_t at = rng() % (text.size() + 1);
        switch (rng() % 6) {
            case 0:
                if (at < text.size()) text[at] = static_cast<char>(text[at] ^ (1u << (rng() % 8)));
                break;
            case 1: text.insert(at, 1, specials[rng() % specials.size()]); break;
            case 2: text.erase(at, rng() % 12); break;
            case 3: text.resize(at); break;
            case 4: {
                const size_t from = rng() % (text.size() + 1);
                // substr makes a copy, so the text can be inserted into itself, and it stops at
                // the end if fewer characters remain.
                text.insert(at, text.substr(from, rng() % 40));
                break;
            }
            default:
                if (at < text.size()) text[at] = specials[rng() % specials.size()];
                break;
        }
    }
    return text;
}

ServiceRoot::ServiceRoot() {
    char pattern[] = "/tmp/zd-service-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    mPath = pattern;
    std::filesystem::create_directories(mPath + "/etc");
    std::filesystem::create_directories(mPath + "/var/log");
    if (const char* old = std::getenv("ZD_ROOT")) {
        // Remembers that the variable existed, so the destructor can tell restoring it from
        // removing it.
        mHadRoot = true;
        mOldRoot = old;
    }
    ::setenv("ZD_ROOT", mPath.c_str(), 1);
    ::setenv("TZ", "UTC", 1);
    ::tzset();
}

ServiceRoot::~ServiceRoot() {
    if (mHadRoot)
        ::setenv("ZD_ROOT", mOldRoot.c_str(), 1);
    else
        ::unsetenv("ZD_ROOT");
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(mPath, ignored);
}

void ServiceRoot::WriteConfig(const std::string& text, mode_t mode) const {
    {
        // The inner block closes the stream, so the text is on file before the mode changes. Even
        // a mode without write permission then works.
        std::ofstream out(ConfigPath(), std::ios::binary | std::ios::trunc);
        out << text;
    }
    ::chmod(ConfigPath().c_str(), mode);
}

std::string ServiceRoot::ReadConfig() const { return ReadFile(ConfigPath()); }

bool ServiceRoot::ConfigExists() const {
    struct stat st {};
    return ::stat(ConfigPath().c_str(), &st) == 0;
}

mode_t ServiceRoot::ConfigMode() const {
    struct stat st {};
    ::stat(ConfigPath().c_str(), &st);
    // Drops the file type bits, so 0100640 becomes 0640. A missing file leaves the zeroed
    // structure and gives 0.
    return st.st_mode & 07777;
}

std::string ServiceRoot::ReadLog(const std::string& name) const { return ReadFile(LogPath(name)); }

std::vector<std::string> ServiceRoot::LogTexts(const std::string& name) const {
    std::vector<std::string> texts;
    std::istringstream in(ReadLog(name));
    std::string line;
    // The stamp is 22 characters long. Shorter lines are kept with a marker, so a malformed line
    // shows up in a comparison.
    constexpr size_t kStamp = sizeof("YYYY-MM-DD HH:MM:SS - ") - 1;
    while (std::getline(in, line)) texts.push_back(line.size() >= kStamp ? line.substr(kStamp) : "<short>" + line);
    return texts;
}

// ---- the library played by the test ----------------------------------------------------

namespace {
FakeServiceLibrary* gLibrary = nullptr;

uint32_t GetCoreConfigString(uint32_t Handle, char* Buffer, uint32_t Size, uint32_t All, uint32_t UseCRLF) {
    FakeServiceLibrary& lib = *gLibrary;
    // The arguments are noted before the checks, so a test can see them even when the call is
    // refused.
    lib.configSize = Size;
    lib.configUseCRLF = UseCRLF;
    if (Handle != 0 || All != 1) return QM_STS_INVALID_CORE_HANDLE;
    if (lib.configResult != 1) return lib.configResult;
    const size_t n = std::min<size_t>(lib.configString.size(), Size);
    std::memcpy(Buffer, lib.configString.data(), n);
    return 1;
}

uint32_t CheckLogicalDeviceById(uint32_t Handle, uint32_t Id_L, uint32_t Id_H, uint32_t Bitmap,
                                uint32_t Stop, uint32_t Wait) {
    gLibrary->checks.push_back({Handle, Id_L, Id_H, Bitmap, Stop, Wait});
    return 1;
}

int32_t WriteErrorLog(uint32_t number, uint32_t p0, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4,
                      uint32_t p5, uint32_t p6, uint32_t p7) {
    gLibrary->errorLogs.push_back({number, {p0, p1, p2, p3, p4, p5, p6, p7}});
    return 0;
}

uint32_t GetSystemName(char* name, uint32_t length) {
    const std::string& host = gLibrary->hostName;
    // The terminator must fit as well: an 8-character name needs a length of 9.
    if (host.size() + 1 > length) return 0;
    std::memcpy(name, host.c_str(), host.size() + 1);
    return 1;
}

uint32_t GetCoreInstances(uint32_t* CoreInfo, uint32_t Size, uint32_t* pCount) {
    FakeServiceLibrary& lib = *gLibrary;
    ++lib.coreInstanceCalls;
    *pCount = 0;
    // Key 0 freezes this call, while other keys freeze GetUserMessage for that handle.
    if (lib.frozen.count(0) != 0) {
        errno = ETIMEDOUT;
        return 0;
    }
    if (lib.coreInstancesResult != 1) return lib.coreInstancesResult;
    // Size is in bytes, so three cores need 12.
    if (lib.cores.size() * sizeof(uint32_t) > Size) return QM_STS_BUFFER_TOO_SMALL;
    for (size_t i = 0; i < lib.cores.size(); ++i) CoreInfo[i] = lib.cores[i];
    *pCount = static_cast<uint32_t>(lib.cores.size());
    return lib.cores.empty() ? 0 : 1;
}

uint32_t GetUserMessage(uint32_t Handle, wchar_t* Buffer, uint32_t* Sequence, uint32_t) {
    FakeServiceLibrary& lib = *gLibrary;
    // Logged before the outcome is chosen, with the sequence number as passed in. An exception
    // comes first, then a frozen handle, then a fixed result, and only then the queue, which the
    // earlier outcomes leave untouched.
    lib.messageCalls.push_back({Handle, *Sequence});
    if (lib.throwFromUserMessage) throw std::runtime_error("library failure");
    if (lib.frozen.count(Handle) != 0) {
        errno = ETIMEDOUT;
        return QM_STS_INVALID_CORE_HANDLE;
    }
    if (auto fixed = lib.messageResult.find(Handle); fixed != lib.messageResult.end()) return fixed->second;
    std::deque<std::string>& queue = lib.messages[Handle];
    if (queue.empty()) return QM_STS_NO_USER_MESSAGE;
    const std::string line = queue.front();
    queue.pop_front();
    // The library's wide text: one 32-bit character per byte, at most 254 and a terminator.
    const size_t n = std::min<size_t>(line.size(), 254);
    // The cast keeps bytes above 0x7F positive: 0xE9 becomes 233. The buffer needs room for 255
    // characters.
    for (size_t i = 0; i < n; ++i) Buffer[i] = static_cast<unsigned char>(line[i]);
    Buffer[n] = 0;
    ++*Sequence;
    return QM_STS_VALID_USER_MESSAGE;
}
}  // namespace

FakeServiceLibrary::FakeServiceLibrary() {
    gLibrary = this;
    ZdvbApi.GetCoreConfigString = GetCoreConfigString;
    ZdvbApi.CheckLogicalDeviceById = CheckLogicalDeviceById;
    ZdvbApi.WriteErrorLog = WriteErrorLog;
    ZdvbApi.GetSystemName = GetSystemName;
    ZdvbApi.GetCoreInstances = GetCoreInstances;
    ZdvbApi.GetUserMessage = GetUserMessage;
}

FakeServiceLibrary::~FakeServiceLibrary() {
    // The table is reset before the pointer is cleared, so no entry still leads to functions that
    // need the object.
    ZdvbApi = ZdvbApiTable();
    gLibrary = nullptr;
}

}  // namespace zd
