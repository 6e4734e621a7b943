// What the tests of a serving zdsim share: files read whole, waiting for a daemon that is not
// our child to end or for the machine to get somewhere, SG_IO through the user-space device
// layer, and a daemon on a root of its own (ZDSIM_PATH names the zdsim it runs).
#ifndef TESTS_MACHINE_SERVED_MACHINE_H
#define TESTS_MACHINE_SERVED_MACHINE_H

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <scsi/sg.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "zd/program_run.h"
#include "zd_devlayer.h"
#include "zd_frames.h"

namespace zd::test {

inline std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

#ifdef ZD_SOURCE_DIR
// The indented command block that first follows the README's heading `heading` (such as
// "## Quick start"), one command a line.
inline std::vector<std::string> ReadmeCommands(const std::string& heading) {
    const std::string readme = Slurp(ZD_SOURCE_DIR "/README.md");
    const size_t section = readme.find("\n" + heading);
    std::vector<std::string> lines;
    if (section == std::string::npos) return lines;
    size_t at = readme.find("\n    ", section);
    while (at != std::string::npos && readme.compare(at, 5, "\n    ") == 0) {
        const size_t end = readme.find('\n', at + 1);
        lines.push_back(readme.substr(at + 5, end - at - 5));
        at = end;
    }
    return lines;
}
#endif

// Waits for a process that is not our child to end (no polling of the clock).
inline void WaitGone(pid_t pid) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return;  // already gone
    pollfd p = {fd, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0) {
    }
    ::close(fd);
}

struct Sg {
    int result;
    sg_io_hdr_t h;
    std::vector<uint8_t> data, sense;
};
inline Sg SendSg(int fd, std::vector<uint8_t> cdb, int direction, std::vector<uint8_t> data, unsigned timeout = 60000) {
    Sg s{};
    s.data = std::move(data);
    s.sense.assign(32, 0);
    s.h.interface_id = 'S';
    s.h.dxfer_direction = direction;
    s.h.cmd_len = static_cast<unsigned char>(cdb.size());
    s.h.cmdp = cdb.data();
    s.h.dxfer_len = static_cast<unsigned>(s.data.size());
    s.h.dxferp = s.data.empty() ? nullptr : s.data.data();
    s.h.mx_sb_len = 32;
    s.h.sbp = s.sense.data();
    s.h.timeout = timeout;
    s.result = ZD_Ioctl(fd, SG_IO, &s.h);
    s.h.cmdp = nullptr;
    return s;
}

// A raw NBD client of the export `name` served at `path`, in the transmission phase once
// ok().  Requests go out as they are sent; answers are read in the order the server gives.
class NbdClient {
public:
    explicit NbdClient(const std::string& path, const std::string& name = "sda") {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        uint8_t hello[18];
        ok_ = ok_ && ZD_ReadFull(fd_, hello, sizeof hello);
        std::vector<uint8_t> go;
        Put(&go, 3, 4);  // fixed newstyle, no zeroes
        Put(&go, 0x49484156454F5054ull, 8);
        Put(&go, 7, 4);  // GO
        Put(&go, 4 + name.size() + 2, 4);
        Put(&go, name.size(), 4);
        go.insert(go.end(), name.begin(), name.end());
        Put(&go, 0, 2);  // no information requests
        ok_ = ok_ && ZD_WriteFull(fd_, go.data(), go.size());
        for (;;) {  // option replies up to the ACK
            uint8_t h[20];
            if (!ok_ || !ZD_ReadFull(fd_, h, sizeof h)) {
                ok_ = false;
                break;
            }
            std::vector<uint8_t> data(Get(h + 16, 4));
            ok_ = ZD_ReadFull(fd_, data.data(), data.size());
            if (Get(h + 12, 4) != 3) {  // not INFO: the ACK
                ok_ = ok_ && Get(h + 12, 4) == 1;
                break;
            }
        }
    }
    ~NbdClient() { ::close(fd_); }
    NbdClient(const NbdClient&) = delete;
    NbdClient& operator=(const NbdClient&) = delete;
    bool ok() const { return ok_; }
    // A request (type 0 READ, 1 WRITE); a write's `data` follows it.
    bool Send(uint16_t type, uint64_t cookie, uint64_t offset, const std::vector<uint8_t>& data, uint32_t length) {
        std::vector<uint8_t> r;
        Put(&r, 0x25609513, 4);
        Put(&r, 0, 2);
        Put(&r, type, 2);
        Put(&r, cookie, 8);
        Put(&r, offset, 8);
        Put(&r, length, 4);
        return ZD_WriteFull(fd_, r.data(), r.size()) && (data.empty() || ZD_WriteFull(fd_, data.data(), data.size()));
    }
    // One reply: error and cookie (a read's data follows: Data()).
    bool Answer(uint32_t* error, uint64_t* cookie) {
        uint8_t h[16];
        if (!ZD_ReadFull(fd_, h, sizeof h) || Get(h, 4) != 0x67446698u) return false;
        *error = static_cast<uint32_t>(Get(h + 4, 4));
        *cookie = Get(h + 8, 8);
        return true;
    }
    bool Data(std::vector<uint8_t>* into) { return ZD_ReadFull(fd_, into->data(), into->size()); }

private:
    static void Put(std::vector<uint8_t>* b, uint64_t v, size_t n) {
        for (size_t i = 0; i < n; i++) b->push_back(static_cast<uint8_t>(v >> (8 * (n - 1 - i))));
    }
    static uint64_t Get(const uint8_t* p, size_t n) {
        uint64_t v = 0;
        for (size_t i = 0; i < n; i++) v = v << 8 | p[i];
        return v;
    }
    int fd_;
    bool ok_ = false;
};

// Waits until `ready()` holds, looking again whenever something changes in `dir` (inotify:
// no polling of the clock).  False when `limit_ms` pass without it: a served machine that
// never gets there must fail the test, not hang it.
inline bool WaitUntil(const std::string& dir, const std::function<bool()>& ready, int limit_ms = 120000) {
    const int fd = ::inotify_init1(IN_CLOEXEC);
    if (fd < 0) return ready();
    ::inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB);
    bool ok = ready();
    while (!ok) {
        pollfd p = {fd, POLLIN, 0};
        const int n = ::poll(&p, 1, limit_ms);
        if (n < 0) continue;
        if (n == 0) break;
        char events[4096];
        (void)::read(fd, events, sizeof events);
        ok = ready();
    }
    ::close(fd);
    return ok;
}

// Waits until `ready()` holds, asking again every few milliseconds (for what no file change
// announces); false after `limit_ms`.
inline bool PollUntil(const std::function<bool()>& ready, int limit_ms = 60000) {
    for (int waited = 0; !ready(); waited += 20) {
        if (waited >= limit_ms) return false;
        ::poll(nullptr, 0, 20);
    }
    return true;
}

inline size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// A program left running beside the test, its output going to files; ended by the test (or
// with SIGTERM when it goes out of scope).
class Background {
public:
    Background(std::vector<std::string> args, const std::string& outPath, const std::string& errPath)
        : pid_(SpawnProgram(std::move(args), outPath, errPath)) {}
    ~Background() { End(SIGTERM); }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    pid_t Pid() const { return pid_; }
    // True (with its wait status) once it has ended; it is reaped then.
    bool Ended(int* status) {
        if (pid_ <= 0) return true;
        if (::waitpid(pid_, status, WNOHANG) != pid_) return false;
        pid_ = -1;
        return true;
    }
    // Sends `sig` and reaps it: the wait status, or -1 when it had ended already.
    int End(int sig) {
        if (pid_ <= 0) return -1;
        ::kill(pid_, sig);
        int st = 0;
        while (::waitpid(pid_, &st, 0) < 0) {
        }
        pid_ = -1;
        return st;
    }

private:
    pid_t pid_ = -1;
};

#ifdef ZDADM_PATH
// One zdadm command on the machine ZD_ROOT names.
inline ProgramRun Zdadm(const std::vector<std::string>& words) {
    std::vector<std::string> args = {ZDADM_PATH};
    args.insert(args.end(), words.begin(), words.end());
    return RunProgram(args);
}
#endif

#ifdef ZDSIM_PATH
// One zdsim daemon on a root of its own over disk images in `dir`/machine (created blank on
// the first start); `zdraid` are zdraid's parameters.
class Daemon {
public:
    // `root` is where it serves (`dir`/R when empty).
    Daemon(const std::string& dir, std::string zdraid, std::string diskSize = "64M", std::string root = "")
        : dir_(dir), zdraid_(std::move(zdraid)), size_(std::move(diskSize)),
          root_(root.empty() ? dir + "/R" : std::move(root)) {}
    ~Daemon() { Stop(SIGTERM); }

    std::string Root() const { return root_; }
    ProgramRun Start() {
        ::setenv("ZD_ROOT", Root().c_str(), 1);
        return RunProgram({ZDSIM_PATH, "--daemon", "--root", Root(), "--dir", dir_ + "/machine", "--disk-size", size_,
                           "--controller", "za0241-4", "--zdraid", zdraid_});
    }
    pid_t Pid() const { return static_cast<pid_t>(std::atoi(Slurp(Root() + "/var/run/zdsim.pid").c_str())); }
    void Stop(int sig) {
        const pid_t pid = Pid();
        if (pid <= 0) return;
        ::kill(pid, sig);
        WaitGone(pid);
    }
    std::string Log() const { return Slurp(Root() + "/var/log/kern.log"); }
    int Open() const {
        ::setenv("ZD_ROOT", Root().c_str(), 1);
        return ZD_Open("/dev/zdcfg0", O_RDWR | O_NONBLOCK);
    }
    // A request to the running machine (zdsim --control).
    ProgramRun Control(const std::string& request) const {
        return RunProgram({ZDSIM_PATH, "--control", request, "--root", Root()});
    }
    // Waits for the node ROOT/dev/`name` to be served.
    bool WaitForNode(const std::string& name) const {
        const std::string path = Root() + "/dev/" + name;
        return WaitUntil(Root() + "/dev", [&] { return std::filesystem::exists(path); });
    }
    // Waits for the kernel log to hold `text` at least `times` times.
    bool WaitForLog(const std::string& text, size_t times = 1) const {
        return WaitUntil(Root() + "/var/log", [&] {
            return Count(Log(), text) >= times;
        });
    }

private:
    std::string dir_, zdraid_, size_, root_;
};
#endif

}  // namespace zd::test

#endif
