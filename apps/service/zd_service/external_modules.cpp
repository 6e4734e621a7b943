/*
 * Reads and writes the key=value settings file, names the service log, and loads the service
 * library whose exports the rest of the service calls. Every lookup goes back to the file through
 * GetKeyArray, and every change goes through WriteKey, which either rewrites the file or appends
 * to it. Problems with the file pass through one reporter that suppresses repeats.
 * BindServiceLibrary has to succeed before the ZD_DLL_Api functions reach the library; until then
 * the wrappers around its exports answer 0, as they also do when a call throws.
 */
#include "external_modules.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>

#include "qm_globalstatuscodes.h"
#include "service_helpers.h"
#include "service_text.h"
#include "zd_rootpath.h"

namespace {

constexpr char kHeader[] = "[QMConfigFile]";
// A settings file is a few lines; anything this large is not one.
constexpr std::streamoff kMaxConfigBytes = 1 << 20;

std::string DropCarriageReturn(const std::string& line) {
    if (!line.empty() && line.back() == '\r') return line.substr(0, line.size() - 1);
    return line;
}

// Follows symbolic links, so a link without a target counts as a missing file, as does a path that
// cannot be examined.
bool FileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Every line of the file as it stands, without its line feed.
bool LoadLines(const std::string& path, std::vector<std::string>& lines) {
    lines.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // A stream that cannot be positioned gives -1 and is refused together with files above 1048576
    // bytes.
    if (size < 0 || size > kMaxConfigBytes) return false;
    in.seekg(0, std::ios::beg);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    // Reaching the end of the file is the normal way out of the loop; only a real read error
    // counts as failure.
    return !in.bad();
}

// Index of the first empty line (the end of the settings), or the number of lines.
size_t SettingsEnd(const std::vector<std::string>& lines) {
    // Starts after the header. For the lines header, "A=1", "" and "note" the answer is 2; the
    // note is no setting but is kept when the file is rewritten.
    for (size_t i = 1; i < lines.size(); ++i)
        if (DropCarriageReturn(lines[i]).empty()) return i;
    return lines.size();
}

// Empty until SetSettingsReport is called; up to then problems are printed at most.
std::function<void(const std::string&)> gSettingsReport;
std::set<std::string> gReported;

// A problem of the settings file is told once for each state of the file (its path, inode,
// size and time of change), not at every lookup: printed, and written to the service log
// when the service runs.
void ReportSettingsProblem(const std::string& file, const std::string& printed, const std::string& logged) {
    struct stat st {};
    // The message is part of the stamp, so two different problems of the same file state are both
    // told.
    std::string stamp = logged + "|" + file;
    if (::stat(file.c_str(), &st) == 0)
        stamp += "|" + std::to_string(st.st_ino) + "|" + std::to_string(st.st_size) + "|" +
                 std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    // Bounds the memory used. After clearing, a problem told earlier can be told once more.
    if (gReported.size() > 64) gReported.clear();
    // The stamp goes in before anything is reported, so a report function that itself looks up a
    // setting does not start the same report again.
    if (!gReported.insert(stamp).second) return;
    if (!printed.empty()) DisplayMessage(printed);
    if (gSettingsReport) gSettingsReport(logged);
}

bool CheckHeader(const std::string& file, const std::string& line) {
    // Letter case and a trailing carriage return do not matter, so files with CRLF line ends are
    // accepted.
    if (EqualsNoCase(DropCarriageReturn(line), kHeader)) return true;
    ReportSettingsProblem(file, "Invalid configuration file",
                          "Invalid configuration file " + file + " - its first line is not " + kHeader +
                              "; default settings are used and the file is not written");
    return false;
}

// A value never carries a line break into the file.
std::string OneLine(const std::string& text) {
    std::string out;
    for (char c : text)
        if (c != '\n' && c != '\r') out += c;
    return out;
}

bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        // One write may accept only part of the text, so the loop continues from the first byte
        // not yet written.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void ReportNotWritten(const std::string& file, const std::string& why) {
    // The printed text is empty, so a failure to write goes to the report function only.
    ReportSettingsProblem(file, "", "Settings not written to " + file + " - " + why);
}

// The file the settings go to: the path itself, or the target of a symbolic link there (an
// administrator's link stays a link); its folder is made when missing, so the file always
// stays under the system's root.  Empty, after a report, when there is nowhere to write.
std::string WritablePath(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // With a null second argument realpath allocates the result, so it is copied and then
        // released with free.
        char* target = ::realpath(path.c_str(), nullptr);
        if (target == nullptr) {
            ReportNotWritten(path, "it is a symbolic link whose target cannot be reached (" +
                                       std::string(std::strerror(errno)) + ")");
            return std::string();
        }
        std::string resolved = target;
        std::free(target);
        // Renaming over the target would put a plain file in place of a device or other special
        // file, so only regular files are accepted.
        if (::stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            ReportNotWritten(path, "it is a symbolic link to " + resolved + ", which is not a regular file");
            return std::string();
        }
        return resolved;
    }
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        const std::string folder = path.substr(0, slash);
        if (::stat(folder.c_str(), &st) != 0) {
            // Makes one level only. EEXIST is accepted because another process may have made the
            // folder since the test above.
            if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
                ReportNotWritten(path, "its folder cannot be made (" + std::string(std::strerror(errno)) + ")");
                return std::string();
            }
        } else if (!S_ISDIR(st.st_mode)) {
            ReportNotWritten(path, "its folder " + folder + " is not a folder");
            return std::string();
        }
    }
    return path;
}

// Writes the file anew beside the old one and renames it into place, so a reader never sees
// half a file and the password never sits in a file others may read.
void ReplaceFile(const std::string& file, const std::vector<std::string>& lines) {
    const std::string path = WritablePath(file);
    if (path.empty()) return;
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    // The temporary file sits in the same folder because rename replaces a file in one step only
    // within a file system. mkstemp overwrites the six X characters with the name it chose.
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return;
    // The data is forced to disk before the rename, so that after a crash the file's name does not
    // lead to unwritten content. Mode 0600 is set before the first byte goes in.
    const bool written = ::fchmod(fd, 0600) == 0 && WriteAll(fd, text) && ::fsync(fd) == 0;
    // close comes first so that the descriptor is released in every case. If any step failed, the
    // temporary file is removed and the old settings stay as they were.
    if (::close(fd) != 0 || !written || ::rename(temp.c_str(), path.c_str()) != 0) ::unlink(temp.c_str());
}

void AppendLine(const std::string& file, const std::string& line) {
    const std::string path = WritablePath(file);
    if (path.empty()) return;
    // The mode applies only when the file is created here; an existing file keeps its own.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (fd < 0) return;
    struct stat st {};
    std::string text;
    // A new or empty file gets the header first, since CheckHeader would otherwise reject it at
    // the next reading.
    if (::fstat(fd, &st) == 0 && st.st_size == 0) text = std::string(kHeader) + "\n";
    text += line + "\n";
    WriteAll(fd, text);
    ::close(fd);
}

int HexDigit(char c) {
    static const char kDigits[] = "0123456789ABCDEF";
    const char upper = (c >= 'a' && c <= 'f') ? static_cast<char>(c - 'a' + 'A') : c;
    // strchr also finds the terminating zero of the digits, so a zero character would count as 16
    // without this test.
    const char* at = c != 0 ? std::strchr(kDigits, upper) : nullptr;
    return at != nullptr ? static_cast<int>(at - kDigits) : -1;
}

}  // namespace

// ---- configuration file --------------------------------------------------------------

void SetSettingsReport(std::function<void(const std::string&)> report) { gSettingsReport = std::move(report); }

void ReportSettings(const std::string& text) { ReportSettingsProblem(OpenDataFile(), "", text); }

// Only builds the name; nothing is opened.
std::string OpenDataFile() { return ZD_RootPath("/etc/zd_vanticrc"); }

// Answers the header followed by keys and values in turn: "A=1" and "B=x=y" give header, A, 1, B,
// x=y. A missing file gives true and no pieces, a wrong header gives true and that line alone.
// False means that the file is empty, too large or unreadable.
bool GetKeyArray(const std::string& file, std::vector<std::string>& pieces) {
    pieces.clear();
    if (!FileExists(file)) return true;
    std::vector<std::string> lines;
    if (!LoadLines(file, lines) || lines.empty()) return false;
    pieces.push_back(DropCarriageReturn(lines[0]));
    if (!CheckHeader(file, lines[0])) return true;
    const size_t end = SettingsEnd(lines);
    for (size_t i = 1; i < end; ++i) {
        const std::string line = DropCarriageReturn(lines[i]);
        const size_t equals = line.find('=');
        // A line without "=" holds no setting; it is passed over, never paired with the next.
        if (equals == std::string::npos) continue;
        pieces.push_back(line.substr(0, equals));
        pieces.push_back(line.substr(equals + 1));
    }
    return true;
}

std::string ReadKey(const std::string& key, const std::string& defaultValue) {
    const std::string file = OpenDataFile();
    if (!FileExists(file)) return defaultValue;
    std::vector<std::string> pieces;
    if (!GetKeyArray(file, pieces)) {
        DisplayMessage("Exception in ReadKey default values being used");
        return defaultValue;
    }
    // Pairs start at index 1, behind the header. The first match wins, and a key with nothing
    // after "=" answers an empty string, not the default.
    for (size_t i = 1; i + 1 < pieces.size(); i += 2)
        if (EqualsNoCase(pieces[i], key)) return pieces[i + 1];
    return defaultValue;
}

bool ReadKey(const std::string& key, bool defaultValue) {
    // Any stored text other than "True" is false, even when the default is true: "Yes" gives
    // false.
    return EqualsNoCase(ReadKey(key, std::string(defaultValue ? "True" : "False")), "True");
}

int64_t ReadKey(const std::string& key, int64_t defaultValue) {
    // The default takes the same way through text as a stored value. It stands in for a missing
    // key, not for a value that is no number.
    return ReadNumber(ReadKey(key, std::to_string(defaultValue)));
}

void WriteKey(const std::string& key, const std::string& value, bool append) {
    const std::string file = OpenDataFile();
    const std::string k = OneLine(key), v = OneLine(value);
    // Appending looks for no existing line of the key. ReadKey returns the first match, so an
    // earlier line of the same key keeps its effect.
    if (append) {
        AppendLine(file, k + "=" + v);
        return;
    }
    std::vector<std::string> lines;
    // A file that exists but cannot be read is left alone; going on with no lines would replace it
    // by one holding this key only.
    if (FileExists(file) && !LoadLines(file, lines)) return;
    if (lines.empty()) {
        ReplaceFile(file, {kHeader, k + "=" + v});
        return;
    }
    // A file that is not a settings file is the administrator's: it is not written.
    if (!CheckHeader(file, lines[0])) return;
    const size_t end = SettingsEnd(lines);
    for (size_t i = 1; i < end; ++i) {
        const std::string line = DropCarriageReturn(lines[i]);
        const size_t equals = line.find('=');
        if (equals != std::string::npos && EqualsNoCase(line.substr(0, equals), k)) {
            // The key keeps the spelling it has in the file: writing LogFile over "logfile=a"
            // gives "logfile=b". The other lines go back with their content unchanged.
            lines[i] = line.substr(0, equals) + "=" + v;
            ReplaceFile(file, lines);
            return;
        }
    }
    // Goes in before the first empty line, because reading stops there and a setting below it
    // would not be found.
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(end), k + "=" + v);
    ReplaceFile(file, lines);
}

void WriteKey(const std::string& key, int64_t value, bool append) {
    WriteKey(key, std::to_string(value), append);
}

// "4142" gives "AB", as 16 * 4 + 1 is 65 and 16 * 4 + 2 is 66. An odd length or a single wrong
// digit makes the whole result empty, never a partial one.
std::string HexToString(const std::string& text) {
    if (text.size() % 2 != 0) return std::string();
    std::string out;
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = HexDigit(text[i]), low = HexDigit(text[i + 1]);
        if (high < 0 || low < 0) return std::string();
        out += static_cast<char>(16 * high + low);
    }
    return out;
}

bool DataFileReadableByOthers() {
    struct stat st {};
    // One read bit, for the group or for others, is enough. A file that cannot be examined answers
    // false.
    return ::stat(OpenDataFile().c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

// ---- log file ------------------------------------------------------------------------

std::string GetServiceLogFile(const std::string& name) {
    // The LogFile setting is consulted only when the caller gives no name.
    const std::string file = name.empty() ? ReadKey("LogFile", "zd_service.log") : name;
    return ZD_RootPath(("/var/log/" + file).c_str());
}

// ---- the service library ---------------------------------------------------------------

ZdvbApiTable ZdvbApi;

namespace {
// Tries the name as given, then with ".so" added unless it already ends so, then the target of a
// symbolic link of that name. RTLD_NOW makes a library with unresolved functions fail here and not
// in the middle of a later call.
void* OpenLibrary(const std::string& library) {
    if (void* handle = ::dlopen(library.c_str(), RTLD_NOW)) return handle;
    const std::string suffix = ".so";
    if (library.size() < suffix.size() || library.compare(library.size() - suffix.size(), suffix.size(), suffix) != 0) {
        if (void* handle = ::dlopen((library + suffix).c_str(), RTLD_NOW)) return handle;
    }
    char target[PATH_MAX];
    // readlink writes no terminating zero, so one byte is kept free for it.
    const ssize_t n = ::readlink(library.c_str(), target, sizeof target - 1);
    if (n <= 0) return nullptr;
    target[n] = 0;
    return ::dlopen(target, RTLD_NOW);
}

template <typename Function>
bool Bind(void* handle, const char* name, Function& entry, const std::string& library,
          std::string& message) {
    entry = reinterpret_cast<Function>(::dlsym(handle, name));
    if (entry != nullptr) return true;
    message = std::string("Could not resolve function '") + name + "' in " + library;
    return false;
}
}  // namespace

bool BindServiceLibrary(const std::string& library, std::string& message) {
    // Cleared first, so that after a failed binding the wrappers find null pointers and not
    // entries of an earlier library.
    ZdvbApi = ZdvbApiTable();
    void* handle = OpenLibrary(library);
    if (handle == nullptr) {
        message = "Missing shared library " + library;
        return false;
    }
    // Filled locally and copied only when all six names resolve, so the shared table is never half
    // bound. The chain stops at the first missing name, which is the one in message. On success
    // the library stays open, as the table points into it.
    ZdvbApiTable table;
    if (Bind(handle, "QM_DLL_ApiGetCoreConfigString", table.GetCoreConfigString, library, message) &&
        Bind(handle, "QM_DLL_ApiCheckLogicalDeviceById", table.CheckLogicalDeviceById, library, message) &&
        Bind(handle, "QM_DLL_ApiWriteErrorLog", table.WriteErrorLog, library, message) &&
        Bind(handle, "QM_DLL_ApiGetSystemName", table.GetSystemName, library, message) &&
        Bind(handle, "QM_DLL_ApiGetCoreInstances", table.GetCoreInstances, library, message) &&
        Bind(handle, "QM_DLL_ApiGetUserMessage", table.GetUserMessage, library, message)) {
        ZdvbApi = table;
        return true;
    }
    ::dlclose(handle);
    return false;
}

namespace {
// Describes the last call made through GetCoreInstances or GetUserMessage; the other wrappers
// leave it as it is.
bool gTimedOut = false;

// Runs one export and notes whether a node did not answer in time during it (the library says
// so through errno).
template <typename Call>
uint32_t Timed(Call&& call) {
    gTimedOut = false;
    // A successful call need not reset errno, so an old ETIMEDOUT would otherwise be taken for
    // this call's.
    errno = 0;
    const uint32_t result = call();
    gTimedOut = errno == ETIMEDOUT;
    return result;
}
}  // namespace

bool ZD_DLL_LastCallTimedOut() { return gTimedOut; }

uint32_t ZD_DLL_ApiGetCoreInstances(std::vector<std::string>& cores) {
    // Reset here too, since without a bound library Timed does not run and the previous answer
    // would remain.
    gTimedOut = false;
    if (ZdvbApi.GetCoreInstances == nullptr) return 0;
    try {
        constexpr uint32_t kBytes = 65536;
        std::vector<uint32_t> buffer(kBytes / sizeof(uint32_t), 0);
        uint32_t count = 0;
        const uint32_t result = Timed([&] { return ZdvbApi.GetCoreInstances(buffer.data(), kBytes, &count); });
        if (result == 1 && count > 0) {
            // The buffer holds 65536 / 4 = 16384 numbers; a larger count would take the loop past
            // its end. When the call fails or finds nothing, cores keeps its earlier content.
            if (count > buffer.size()) count = static_cast<uint32_t>(buffer.size());
            cores.clear();
            for (uint32_t i = 0; i < count; ++i) cores.push_back(std::to_string(buffer[i]));
        }
        return result;
    } catch (...) {
        return 0;
    }
}

// Narrows wide text by dropping its zero bytes: the four bytes of a wide "A" leave one. This suits
// characters up to 255; a higher one leaves several bytes. The scan does not stop at the
// terminator.
std::string ConvertFromUnicode(const unsigned char* buffer, size_t size) {
    std::string text;
    for (size_t i = 0; i < size; ++i)
        if (buffer[i] != 0) text += static_cast<char>(buffer[i]);
    return text;
}

uint32_t ZD_DLL_ApiGetUserMessage(uint32_t handle, std::string& text, uint32_t& sequence,
                                  uint32_t wait) {
    text.clear();
    gTimedOut = false;
    if (ZdvbApi.GetUserMessage == nullptr) return 0;
    try {
        constexpr size_t kBytes = 1024;
        // Zero-filled because the whole buffer is converted afterwards, and bytes that were not
        // written must vanish.
        std::vector<wchar_t> buffer(kBytes / sizeof(wchar_t), 0);
        const uint32_t result = Timed([&] { return ZdvbApi.GetUserMessage(handle, buffer.data(), &sequence, wait); });
        if (result != QM_STS_NO_USER_MESSAGE)
            text = ConvertFromUnicode(reinterpret_cast<const unsigned char*>(buffer.data()), kBytes);
        return result;
    } catch (...) {
        text.clear();
        return 0;
    }
}

uint32_t ZD_DLL_ApiGetCoreConfigString(char* buffer, uint32_t size, uint32_t useCRLF) {
    if (ZdvbApi.GetCoreConfigString == nullptr) return 0;
    try {
        // The result is passed on unchanged. DumpConfigDataToLog accepts only 1, so an unbound
        // library appears in its message as error 0.
        return ZdvbApi.GetCoreConfigString(0, buffer, size, 1, useCRLF);
    } catch (...) {
        return 0;
    }
}

uint32_t ZD_DLL_ApiCheckLogicalDeviceById(uint32_t handle, uint32_t idLow, uint32_t idHigh,
                                          uint32_t bitmap, uint32_t stop, uint32_t wait) {
    if (ZdvbApi.CheckLogicalDeviceById == nullptr) return 0;
    try {
        // The low half of the identifier goes before the high half, the reverse of how
        // SplitArrayId delivers them.
        return ZdvbApi.CheckLogicalDeviceById(handle, idLow, idHigh, bitmap, stop, wait);
    } catch (...) {
        return 0;
    }
}

// The reference to an array of eight lets the compiler refuse any other length, so p[7] exists.
int32_t ZD_DLL_ApiWriteErrorLog(uint32_t errorNumber, const uint32_t (&p)[8]) {
    if (ZdvbApi.WriteErrorLog == nullptr) return 0;
    try {
        return ZdvbApi.WriteErrorLog(errorNumber, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]);
    } catch (...) {
        return 0;
    }
}

uint32_t ZD_DLL_ApiGetSystemName(std::string& name) {
    name.clear();
    if (ZdvbApi.GetSystemName == nullptr) return 0;
    try {
        char buffer[512] = {};
        const uint32_t result = ZdvbApi.GetSystemName(buffer, sizeof buffer);
        // Ends the text even if the library filled the buffer to its last byte. The name is taken
        // only on result 1 and is empty otherwise.
        buffer[sizeof buffer - 1] = 0;
        if (result == 1) name = buffer;
        return result;
    } catch (...) {
        name.clear();
        return 0;
    }
}

int ZD_DLL_ApiServiceControl(const std::string&, const std::string&, uint32_t, const std::string&) {
    return -1;
}
