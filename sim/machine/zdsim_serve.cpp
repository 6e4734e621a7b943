#include "zdsim_serve.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <sim/blockdev.h>
#include <sim/hw/controller.h>
#include <sim/hw/drive.h>
#include <sim/machine_control.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "nbd_server.h"
#include "zdsim_control.h"
#include "node_server.h"
#include "zdsim_kernel.h"
#include "zdsim_listings.h"
#include "zdsim_machine.h"

namespace zdsim {

namespace {

namespace fs = std::filesystem;

constexpr unsigned kFlushTimeoutMs = 60000;

struct Extra {
    std::string name;
    std::function<std::string()> prepare;
};
std::vector<Extra>& Extras() {
    static std::vector<Extra> extras;
    return extras;
}

// ---- calls into the running machine ---------------------------------------------------------

// Every call a bridge thread makes into the machine runs as a user call.  When the machine
// has stopped, calls not yet run fail instead of waiting forever.
class MachineCalls {
public:
    // Queues `fn` as a user call named `comm`; `failed` runs instead when the machine stops
    // first.  False (and nothing runs) when it has stopped already.
    bool Post(const std::string& comm, std::function<void()> fn, std::function<void()> failed) {
        auto p = std::make_shared<Pending>();
        p->failed = std::move(failed);
        {
            std::lock_guard<std::mutex> g(mu_);
            if (closed_) return false;
            pending_.push_back(p);
            p->at = std::prev(pending_.end());
        }
        sim::PostUserCall(comm, [this, p, fn = std::move(fn)] {
            {
                std::lock_guard<std::mutex> g(mu_);
                if (p->gone) return;
                pending_.erase(p->at);
                p->gone = true;
            }
            fn();
        });
        return true;
    }
    // Runs `fn` as a user call and waits for it; false when the machine stopped first.
    bool Run(const std::string& comm, const std::function<void()>& fn) {
        std::mutex m;
        std::condition_variable cv;
        int state = 0;  // 1 ran, 2 failed
        const auto settle = [&](int s) {
            std::lock_guard<std::mutex> g(m);
            state = s;
            cv.notify_all();
        };
        if (!Post(comm, [&] { fn(), settle(1); }, [&] { settle(2); })) return false;
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return state != 0; });
        return state == 1;
    }
    // The machine has stopped: every call not yet run fails, later ones are refused.
    void Close() {
        std::list<std::shared_ptr<Pending>> left;
        {
            std::lock_guard<std::mutex> g(mu_);
            closed_ = true;
            left.swap(pending_);
            for (auto& p : left) p->gone = true;
        }
        for (auto& p : left) p->failed();
    }

private:
    struct Pending {
        std::function<void()> failed;
        std::list<std::shared_ptr<Pending>>::iterator at;
        bool gone = false;
    };
    std::mutex mu_;
    bool closed_ = false;
    std::list<std::shared_ptr<Pending>> pending_;
};

MachineCalls g_calls;

// A process name from a client's: printable, at most 15 characters.
std::string Comm(const std::string& client) {
    std::string c;
    for (const char ch : client)
        if (ch > 0x20 && ch < 0x7f && c.size() < 15) c.push_back(ch);
    return c.empty() ? "client" : c;
}

// ---- socket nodes ---------------------------------------------------------------------------

class MachineFile : public NodeFile {
public:
    MachineFile(std::string comm, int fd, std::string disk) : comm_(std::move(comm)), fd_(fd), disk_(std::move(disk)) {}
    ~MachineFile() override {
        g_calls.Run(comm_, [&] { sim::blockdev::Close(fd_); });
    }
    int SgIo(const ZD_SgIoRequest& r, const uint8_t* out, ZD_SgIoReply* a, uint8_t* sense, uint8_t* in) override {
        int result = -EIO;
        g_calls.Run(comm_, [&] { result = kernel::SgIo(fd_, r, out, a, sense, in); });
        return result;
    }
    int Ioctl(uint32_t code, uint8_t* arg, uint32_t length) override {
        int result = -EIO;
        g_calls.Run(comm_, [&] { result = kernel::Ioctl(fd_, code, arg, length); });
        return result;
    }
    long Read(uint64_t offset, uint32_t length, uint8_t* data) override {
        long result = -EIO;
        g_calls.Run(comm_, [&] { result = sim::blockdev::Read(fd_, data, length, offset); });
        return result;
    }
    long Write(uint64_t offset, uint32_t length, const uint8_t* data) override {
        long result = -EIO;
        g_calls.Run(comm_, [&] { result = sim::blockdev::Write(fd_, data, length, offset); });
        return result;
    }
    int Stat(ZD_StatReply* s) override {
        int result = -EIO;
        g_calls.Run(comm_, [&] {
            result = -ENXIO;
            for (const sim::blockdev::Disk& d : sim::blockdev::Disks()) {
                if (d.name != disk_) continue;
                s->block_device = 1;
                s->major = static_cast<uint32_t>(d.major);
                s->minor = static_cast<uint32_t>(d.minor);
                s->bytes = d.capacity_sectors * 512;
                result = 0;
            }
        });
        return result;
    }

private:
    std::string comm_;
    int fd_;
    std::string disk_;
};

class MachineOpener : public NodeOpener {
public:
    explicit MachineOpener(std::string disk) : disk_(std::move(disk)) {}
    std::unique_ptr<NodeFile> Open(const std::string& client, uint32_t flags, int* error) override {
        const std::string comm = Comm(client);
        int fd = -EIO;
        g_calls.Run(comm, [&] { fd = sim::blockdev::Open(disk_, static_cast<int>(flags)); });
        if (fd < 0) {
            *error = fd;
            return nullptr;
        }
        return std::make_unique<MachineFile>(comm, fd, disk_);
    }

private:
    std::string disk_;
};

// ---- NBD exports ----------------------------------------------------------------------------

// The bytes of NBD transfers do not cross the simulated CPU, which only starts and ends the
// transfers: a write's payload is copied into pages the machine lends for it (Copiers), and a
// read's reply is sent from the pages it was read into (LentReply).

// Host threads that copy writes' payloads from the connections' buffers into lent pages.  They
// serve every connection rather than one each, so that the connection reads its next request
// meanwhile.
class Copiers {
public:
    using Then = std::function<void(sim::blockdev::LentPages pages)>;
    // One thread per core this process may use (2 to 8).
    void Start() {
        cpu_set_t set;
        const int cores = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 2;
        try {
            for (int i = 0; i < std::clamp(cores, 2, 8); i++) threads_.emplace_back([this] { Work(); });
        } catch (const std::system_error&) {
            // Fewer copiers, or the copies on the posting thread.
        }
    }
    // After the copies queued, which must be the last.
    void Stop() {
        {
            std::lock_guard<std::mutex> g(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        for (std::thread& t : threads_) t.join();
        threads_.clear();
    }
    // Copies `data` into the pages, then hands them to `then`.  From any thread (the simulated
    // CPU too: it does not wait).
    void Post(sim::blockdev::LentPages pages, const uint8_t* data, Then then) {
        Job job{std::move(pages), data, std::move(then)};
        if (threads_.empty()) return Run(job);
        {
            std::lock_guard<std::mutex> g(mu_);
            jobs_.push_back(std::move(job));
        }
        cv_.notify_one();
    }

private:
    struct Job {
        sim::blockdev::LentPages pages;
        const uint8_t* data;
        Then then;
    };
    static void Run(Job& job) {
        job.pages.CopyIn(0, job.data, job.pages.bytes());
        job.then(std::move(job.pages));
    }
    void Work() {
        for (;;) {
            std::unique_lock<std::mutex> lk(mu_);
            cv_.wait(lk, [&] { return stop_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            Job job = std::move(jobs_.front());
            jobs_.pop_front();
            lk.unlock();
            Run(job);
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Job> jobs_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

Copiers g_copiers;

// A read's bytes in the pages lent for it: they go back once the reply is sent (or copied out
// by the connection, when its client is slow to take it).
class LentReply : public nbd::HeldBytes {
public:
    explicit LentReply(sim::blockdev::LentPages pages) : pages_(std::move(pages)) {}
    std::vector<iovec> Pieces() const override {
        std::vector<iovec> v;
        for (const sim::blockdev::LentPages::Piece& p : pages_.pieces()) v.push_back({p.data, p.bytes});
        return v;
    }

private:
    sim::blockdev::LentPages pages_;
};

class MachineExport : public nbd::NbdExport {
public:
    // Opens the disk for one connection; Size() is 0 when it could not be opened.
    explicit MachineExport(const std::string& disk) : comm_(Comm("nbd-" + disk)) {
        g_calls.Run(comm_, [&] {
            fd_ = sim::blockdev::Open(disk, O_RDWR);
            for (const sim::blockdev::Disk& d : sim::blockdev::Disks())
                if (d.name == disk) size_ = d.capacity_sectors * 512;
        });
    }
    ~MachineExport() override {
        if (fd_ >= 0) g_calls.Run(comm_, [&] { sim::blockdev::Close(fd_); });
    }
    bool Opened() const { return fd_ >= 0; }
    uint64_t Size() override { return fd_ >= 0 ? size_ : 0; }
    // Reads and writes go to the block layer without a process context each: many of one
    // connection start together and each answers from its completion.
    void Read(uint64_t offset, uint32_t length, uint8_t*, ReadDone done) override {
        sim::blockdev::SubmitRead(
            fd_, length, offset, [length, done = std::move(done)](long result, sim::blockdev::LentPages pages) {
                if (result != static_cast<long>(length)) return done(Errno(result, length), nullptr);
                done(0, std::make_unique<LentReply>(std::move(pages)));
            });
    }
    void Write(uint64_t offset, uint32_t length, const uint8_t* data, Done done) override {
        const int fd = fd_;
        sim::blockdev::Lend(length, [fd, data, offset, length, done = std::move(done)](long result,
                                                                                      sim::blockdev::LentPages pages) {
            if (result != static_cast<long>(length)) return done(Errno(result, length));
            g_copiers.Post(std::move(pages), data, [fd, offset, length, done](sim::blockdev::LentPages p) {
                sim::blockdev::SubmitWrite(fd, std::move(p), offset, [length, done](long r) { done(Errno(r, length)); });
            });
        });
    }
    // SYNCHRONIZE CACHE through the disk driver.
    void Flush(Done done) override {
        Start(
            [this] {
                ZD_SgIoRequest r{};
                r.interface_id = 'S';
                r.dxfer_direction = -1;  // no data
                r.cmd_len = 10;
                r.cmd[0] = 0x35;
                r.timeout = kFlushTimeoutMs;
                ZD_SgIoReply a{};
                uint8_t sense[255];
                const int result = kernel::SgIo(fd_, r, nullptr, &a, sense, nullptr);
                return result == 0 && (a.status & 0x7e) == 0 && a.host_status == 0 && a.driver_status == 0 ? 0 : nbd::kErrIo;
            },
            std::move(done));
    }

private:
    // Memory that stayed short is no media error: the client may try again.
    static int Errno(long result, uint32_t length) {
        if (result == static_cast<long>(length)) return 0;
        if (result == -ENOSPC) return static_cast<int>(nbd::kErrNoSpc);
        if (result == -ENOMEM) return static_cast<int>(nbd::kErrNoMem);
        return static_cast<int>(nbd::kErrIo);
    }
    void Start(std::function<int()> op, Done done) {
        auto shared = std::make_shared<Done>(std::move(done));
        if (!g_calls.Post(
                comm_, [op = std::move(op), shared] { (*shared)(op()); }, [shared] { (*shared)(nbd::kErrIo); }))
            (*shared)(nbd::kErrIo);
    }

    std::string comm_;
    int fd_ = -1;
    uint64_t size_ = 0;
};

// ---- the bridge -------------------------------------------------------------------------------

Listing ReadListing() {
    Listing l;
    l.generation = sim::blockdev::Generation();
    sim::ProcRead("/proc/scsi/scsi", &l.proc_scsi);
    for (const sim::blockdev::ScsiDevice& d : sim::blockdev::ScsiDevices())
        l.devices.push_back({d.host, d.channel, d.id, d.lun, d.vendor, d.model, d.driver, d.disk});
    for (const sim::blockdev::Disk& d : sim::blockdev::Disks())
        l.disks.push_back({d.name, d.major, d.minor, d.capacity_sectors, d.scsi_device});
    return l;
}

// The backlog is the system's largest: clients that connect in one burst (fio starts all its
// jobs at once) wait to be accepted instead of finding the queue full.
int Listen(const std::string& path, std::string* error) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        *error = "socket path too long: " + path;
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());  // a stale socket of an earlier run
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        *error = "cannot serve " + path + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

class Bridge {
public:
    explicit Bridge(std::string root) : root_(std::move(root)), dev_(root_ + "/dev") {
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    ~Bridge() { ::close(wake_); }

    // Brings the served nodes and the listing files in line with `listing`.
    bool Apply(const Listing& listing, std::string* error) {
        std::map<std::string, bool> want;  // disk -> NBD export too
        for (const ListedDisk& d : listing.disks) {
            if (!SafeNodeName(d.name)) {
                if (refused_.insert(d.name).second)
                    std::fprintf(stderr, "zdsim: a disk named \"%s\" is not served (not a safe file name)\n", d.name.c_str());
                continue;
            }
            want[d.name] = IsSdDisk(listing, d);
        }
        for (auto it = listeners_.begin(); it != listeners_.end();) {
            const auto w = want.find(it->second.disk);
            if (w != want.end() && (!it->second.nbd || w->second)) {
                ++it;
                continue;
            }
            ::close(it->first);
            ::unlink(it->second.path.c_str());
            it = listeners_.erase(it);
        }
        for (const auto& [disk, nbd] : want) {
            if (!Serving(disk, false) && !AddListener(disk, false, error)) return false;
            if (nbd && !Serving(disk, true) && !AddListener(disk, true, error)) return false;
        }
        RemoveLocksBut(want);
        return WriteListings(root_, listing, error);
    }

    // Runs the bridge's thread until Stop().
    void Start() {
        sim::blockdev::SetChangeHandler([this](uint64_t) { Wake(); });
        thread_ = std::thread([this] { Loop(); });
    }
    // Stops accepting, removes the sockets, ends every connection (each after its request in
    // progress) and returns when all are gone.  The machine must still run.
    void Stop() {
        stopping_ = true;
        Wake();
        thread_.join();
    }
    size_t Connections() const { return served_; }

private:
    struct Listener {
        std::string disk;
        bool nbd;
        std::string path;
    };
    // Connections served at once (each holds two threads and an open disk of the machine);
    // ZDSIM_MAX_CONNECTIONS sets another number.
    static size_t MaxConnections() {
        const char* v = std::getenv("ZDSIM_MAX_CONNECTIONS");
        const long n = v != nullptr ? std::atol(v) : 0;
        return n > 0 ? static_cast<size_t>(n) : 1024;
    }
    const size_t max_connections_ = MaxConnections();
    struct Connection {
        int fd;
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void Wake() {
        const uint64_t one = 1;
        (void)::write(wake_, &one, sizeof one);
    }
    bool Serving(const std::string& disk, bool nbd) const {
        for (const auto& [fd, l] : listeners_)
            if (l.disk == disk && l.nbd == nbd) return true;
        return false;
    }
    bool AddListener(const std::string& disk, bool nbd, std::string* error) {
        const std::string path = dev_ + "/" + disk + (nbd ? ".nbd" : "");
        if (!nbd) {
            const int lock = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (lock < 0) {
                *error = "cannot create " + path + ".lock: " + std::strerror(errno);
                return false;
            }
            ::close(lock);
        }
        const int fd = Listen(path, error);
        if (fd < 0) return false;
        listeners_[fd] = {disk, nbd, path};
        return true;
    }

    // A node's lock file goes with the node (also those an earlier run left behind).
    void RemoveLocksBut(const std::map<std::string, bool>& kept) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dev_, ec)) {
            const std::string name = entry.path().filename().string();
            constexpr std::string_view kSuffix = ".lock";
            if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) continue;
            if (kept.count(name.substr(0, name.size() - kSuffix.size())) == 0) ::unlink(entry.path().c_str());
        }
    }

    void Loop() {
        while (!stopping_) {
            std::vector<pollfd> fds = {{wake_, POLLIN, 0}};
            for (const auto& [fd, l] : listeners_) fds.push_back({fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents != 0) {
                uint64_t n;
                (void)::read(wake_, &n, sizeof n);
                if (stopping_) break;
                Refresh();
            }
            for (size_t i = 1; i < fds.size(); i++)
                if (fds[i].revents != 0) Accept(fds[i].fd);
            Reap(false);
        }
        for (const auto& [fd, l] : listeners_) {
            ::close(fd);
            ::unlink(l.path.c_str());
        }
        listeners_.clear();
        RemoveLocksBut({});
        for (auto& c : connections_) ::shutdown(c->fd, SHUT_RDWR);
        Reap(true);
    }

    void Refresh() {
        Listing listing;
        if (!g_calls.Run("zdsim", [&] { listing = ReadListing(); })) return;
        if (listing.generation == generation_) return;
        generation_ = listing.generation;
        std::string error;
        if (!Apply(listing, &error)) std::fprintf(stderr, "zdsim: %s\n", error.c_str());
    }

    void Accept(int listenFd) {
        const auto it = listeners_.find(listenFd);
        if (it == listeners_.end()) return;
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        const std::string disk = it->second.disk;
        const bool nbd = it->second.nbd;
        // A connection the bridge cannot carry is refused; the others and the machine go on.
        Reap(false);
        if (connections_.size() >= max_connections_) {
            Refuse(fd, nbd, -EUSERS, "too many connections (" + std::to_string(connections_.size()) + " served at once)");
            return;
        }
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        Connection* raw = c.get();
        try {
            if (nbd) {
                raw->thread = std::thread([raw, disk] {
                    MachineExport storage(disk);
                    if (storage.Opened()) nbd::Serve(raw->fd, disk, storage);
                    ::shutdown(raw->fd, SHUT_RDWR);  // the client sees the end now, not at the next reaping
                    raw->done = true;
                });
            } else {
                raw->thread = std::thread([raw, disk] {
                    MachineOpener opener(disk);
                    ServeNodeConnection(raw->fd, opener);
                    ::shutdown(raw->fd, SHUT_RDWR);
                    raw->done = true;
                });
            }
        } catch (const std::system_error& e) {
            Refuse(fd, nbd, -EAGAIN, e.what());
            return;
        }
        served_++;
        connections_.push_back(std::move(c));
        refusals_ = 0;  // a burst of refusals is over
    }

    // Closes a connection at once.  A socket node's client learns why: `error` answers the
    // open it sends first.  The first refusal of a burst (since a connection was last taken)
    // goes to the kernel log and standard error; the rest of the burst only counts.
    void Refuse(int fd, bool nbd, int error, const std::string& why) {
        if (!nbd) (void)ZD_WriteFrame(fd, ZD_FRAME_OPEN | ZD_FRAME_REPLY, error, nullptr, 0);
        ::close(fd);
        if (refusals_++ > 0) return;
        const std::string line = "zdsim: connections to the machine refused: " + why;
        std::fprintf(stderr, "%s\n", line.c_str());
        g_calls.Post("zdsim", [line] { kernel::Log(line.c_str()); }, [] {});
    }

    void Reap(bool all) {
        for (auto it = connections_.begin(); it != connections_.end();) {
            if (!all && !(*it)->done) {
                ++it;
                continue;
            }
            (*it)->thread.join();
            ::close((*it)->fd);
            it = connections_.erase(it);
        }
    }

    std::string root_, dev_;
    int wake_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::map<int, Listener> listeners_;
    std::list<std::unique_ptr<Connection>> connections_;
    std::set<std::string> refused_;
    size_t refusals_ = 0;  // connections refused since one was last taken
    uint64_t generation_ = ~0ull;
    std::atomic<size_t> served_{0};
};

// ---- requests from outside (zdsim --control) ------------------------------------------------

// One request line per connection, answered in one line, one connection at a time (a client
// that sends nothing is given up after a few seconds).
class ControlServer {
public:
    using Handler = std::function<std::string(const ControlRequest&)>;
    ControlServer(std::string path, Handler handler) : path_(std::move(path)), handler_(std::move(handler)) {}
    ~ControlServer() { Stop(); }

    bool Start(std::string* error) {
        listen_ = Listen(path_, error);
        if (listen_ < 0) return false;
        quit_ = ::eventfd(0, EFD_CLOEXEC);
        thread_ = std::thread([this] { Loop(); });
        return true;
    }
    // Stops taking requests; the one being answered ends first.
    void Stop() {
        if (!thread_.joinable()) return;
        const uint64_t one = 1;
        (void)::write(quit_, &one, sizeof one);
        thread_.join();
        ::close(listen_);
        ::close(quit_);
        ::unlink(path_.c_str());
    }

private:
    void Loop() {
        for (;;) {
            pollfd p[2] = {{listen_, POLLIN, 0}, {quit_, POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) continue;
            if (p[1].revents != 0) return;
            if (p[0].revents != 0) Answer();
        }
    }
    void Answer() {
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        timeval wait{};
        wait.tv_sec = 5;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        std::string line;
        while (line.size() <= kControlLineMax) {
            char c;
            const ssize_t n = ::read(fd, &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || c == '\n') break;
            line.push_back(c);
        }
        ControlRequest request;
        std::string error;
        std::string answer = ParseControl(line, &request, &error) ? handler_(request) : "error: " + error;
        answer += "\n";
        (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(fd);
    }

    std::string path_;
    Handler handler_;
    int listen_ = -1, quit_ = -1;
    std::thread thread_;
};

// Drives pulled by request, kept until they are plugged back.
using PulledDrives = std::map<std::pair<size_t, int>, std::unique_ptr<sim::hw::Drive>>;

// Carries out a request on the machine's hardware (inside the machine).
std::string ApplyControl(Hardware& hardware, PulledDrives& pulled, const ControlRequest& r) {
    if (r.verb == ControlVerb::kRoom) {
        const sim::blockdev::RoomUse u = sim::blockdev::Room();
        return "ok: the transfer room holds " + std::to_string(u.held_bytes) + " of " + std::to_string(u.room_bytes) +
               " bytes for " + std::to_string(u.transfers) + " transfers; " + std::to_string(u.waiting) + " waiting";
    }
    const std::string where = std::to_string(r.controller) + ":" + std::to_string(r.port);
    if (r.controller >= hardware.models.size()) return "error: no controller " + std::to_string(r.controller);
    sim::hw::Controller& c = *hardware.models[r.controller];
    if (r.port >= c.port_count()) return "error: controller " + std::to_string(r.controller) + " has no port " + std::to_string(r.port);
    const auto key = std::make_pair(r.controller, r.port);
    if (r.verb == ControlVerb::kPull) {
        if (c.drive(r.port) == nullptr) return "error: no drive on " + where;
        pulled[key] = c.Unplug(r.port);
        return "ok: the drive on " + where + " was pulled";
    }
    if (c.drive(r.port) != nullptr) return "error: a drive is on " + where;
    const auto it = pulled.find(key);
    if (it == pulled.end()) return "error: no drive was pulled from " + where;
    c.Plug(r.port, std::move(it->second));
    pulled.erase(it);
    return "ok: the drive is back on " + where;
}

// ---- the serving run ----------------------------------------------------------------------

void Ready(const ServeSettings& s, const std::string& word) {
    if (s.ready_fd < 0) return;
    const std::string line = word + "\n";
    (void)::write(s.ready_fd, line.data(), line.size());
    ::close(s.ready_fd);
}

// Loads a module the build has (appended to `loaded`); a missing one is said, not an error.
bool LoadDriver(const std::string& name, const std::string& params, std::vector<std::string>* loaded,
                std::string* error) {
    const std::vector<std::string> built = sim::RegisteredModules();
    if (std::find(built.begin(), built.end(), name) == built.end()) {
        std::fprintf(stderr, "zdsim: %s is not part of this build\n", name.c_str());
        return true;
    }
    const int result = sim::LoadModule(name, params);
    if (result != 0) {
        *error = "loading " + name + (params.empty() ? "" : " (" + params + ")") + " failed: " + std::strerror(-result);
        return false;
    }
    loaded->push_back(name);
    return true;
}

// SIGTERM or SIGINT, taken by a thread of its own (the caller blocks them in every thread).
class StopSignals {
public:
    explicit StopSignals(std::function<void(int)> onSignal) : on_(std::move(onSignal)) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        signal_ = ::signalfd(-1, &set, SFD_CLOEXEC);
        quit_ = ::eventfd(0, EFD_CLOEXEC);
        thread_ = std::thread([this] {
            for (;;) {
                pollfd p[2] = {{signal_, POLLIN, 0}, {quit_, POLLIN, 0}};
                if (::poll(p, 2, -1) < 0) continue;
                if (p[1].revents != 0) return;
                signalfd_siginfo info;
                if (::read(signal_, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                    on_(static_cast<int>(info.ssi_signo));
            }
        });
    }
    ~StopSignals() {
        const uint64_t one = 1;
        (void)::write(quit_, &one, sizeof one);
        thread_.join();
        ::close(signal_);
        ::close(quit_);
    }

private:
    std::function<void(int)> on_;
    int signal_, quit_;
    std::thread thread_;
};

}  // namespace

// The pid of a live zdsim named by the pid file, or 0 (none, gone, or another program now).
pid_t ServingPid(const std::string& pidFile) {
    FILE* f = std::fopen(pidFile.c_str(), "r");
    if (f == nullptr) return 0;
    int pid = 0;
    const bool read = std::fscanf(f, "%d", &pid) == 1;
    std::fclose(f);
    if (!read || pid <= 0 || pid == ::getpid() || ::kill(pid, 0) != 0) return 0;
    // "pid (comm) state ...": a zdsim that has not ended (a killed one may linger as a zombie).
    FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (stat == nullptr) return 0;
    char line[256] = {};
    const bool got = std::fgets(line, sizeof line, stat) != nullptr;
    std::fclose(stat);
    const char* open = std::strchr(line, '(');
    const char* close = std::strrchr(line, ')');
    if (!got || open == nullptr || close == nullptr || close[1] != ' ') return 0;
    const bool zdsim = std::strncmp(open + 1, "zdsim", 5) == 0;
    return zdsim && close[2] != 'Z' && close[2] != 'X' ? pid : 0;
}

pid_t RootServedBy(const std::string& root) { return ServingPid(root + "/var/run/zdsim.pid"); }

ExtraModule::ExtraModule(const char* name, std::function<std::string()> prepare) {
    Extras().push_back({name, std::move(prepare)});
}

int ServeMachine(const MachinePlan& plan, const ServeSettings& s) {
    std::error_code ec;
    for (const char* dir : {"/dev", "/proc/scsi", "/sys/bus/scsi/drivers/sd", "/var/log", "/var/run"})
        fs::create_directories(s.root + dir, ec);
    const std::string log = s.root + "/var/log/kern.log", pidFile = s.root + "/var/run/zdsim.pid";
    // Two machines on one root would take each other's sockets away.
    if (const pid_t other = ServingPid(pidFile); other > 0) {
        const std::string why = "zdsim (pid " + std::to_string(other) + ") already serves " + s.root;
        std::fprintf(stderr, "zdsim: %s\n", why.c_str());
        Ready(s, why);
        return 1;
    }
    {
        FILE* f = std::fopen(log.c_str(), "w");  // a fresh log for this run
        if (f == nullptr) {
            const std::string why = "cannot write " + log + ": " + std::strerror(errno);
            std::fprintf(stderr, "zdsim: %s\n", why.c_str());
            Ready(s, why);
            return 1;
        }
        std::fclose(f);
    }

    sim::MachineConfig config;
    config.seed = plan.seed;
    config.memory_bytes = plan.memory_bytes;
    config.lowmem_bytes = std::min<uint64_t>(config.lowmem_bytes, plan.memory_bytes);
    config.mode = sim::TimeMode::kInteractive;
    config.log_path = log;
    config.echo_console = s.echo_console;
    config.reuse_user_contexts = true;  // one user call per request
    sim::Boot(config);

    std::string error;
    std::vector<std::string> notes;
    Hardware hardware = PlugHardware(plan, &notes);
    std::vector<std::string> loaded;
    // zdraid first (the host adapters and their arrays), the test build's own modules, then
    // zdcfg, which binds to the configuration devices zdraid presents.
    bool ok = LoadDriver("zdraid", s.zdraid_params, &loaded, &error);
    for (const Extra& e : Extras()) {
        if (!ok) break;
        const std::string params = e.prepare ? e.prepare() : std::string();
        ok = LoadDriver(e.name, params, &loaded, &error);
    }
    if (ok) ok = LoadDriver("zdcfg", s.zdcfg_params, &loaded, &error);

    Bridge bridge(s.root);
    if (ok) ok = bridge.Apply(ReadListing(), &error);
    if (ok) {
        FILE* f = std::fopen(pidFile.c_str(), "w");
        if (f == nullptr || std::fprintf(f, "%d\n", static_cast<int>(::getpid())) < 0 || std::fclose(f) != 0) {
            ok = false;
            error = "cannot write " + pidFile;
        }
    }
    if (!ok) {
        std::fprintf(stderr, "zdsim: %s\n", error.c_str());
        Ready(s, error);
        hardware.models.clear();
        sim::Halt();
        return 1;
    }

    PulledDrives pulled;
    ControlServer control(ControlSocketPath(s.root), [&](const ControlRequest& r) {
        std::string answer = "error: the machine has stopped";
        g_calls.Run("zdsim-ctl", [&] { answer = ApplyControl(hardware, pulled, r); });
        return answer;
    });
    if (!control.Start(&error)) {
        std::fprintf(stderr, "zdsim: %s\n", error.c_str());
        ::unlink(pidFile.c_str());
        Ready(s, error);
        hardware.models.clear();
        sim::Halt();
        return 1;
    }

    // The bridge needs the running machine to end its connections, so it stops first, then
    // the machine.
    std::mutex stopMu;
    std::thread stopper;
    int stoppedBy = 0;
    bool stopBegun = false;
    std::atomic<bool> machineRuns{true};
    const auto beginStop = [&](int why) {
        std::lock_guard<std::mutex> g(stopMu);
        if (stopBegun) return;
        stopBegun = true;
        stoppedBy = why;
        stopper = std::thread([&] {
            control.Stop();
            bridge.Stop();
            if (machineRuns) sim::RequestStop();
        });
    };
    {
        StopSignals signals(beginStop);
        g_copiers.Start();
        bridge.Start();
        Ready(s, "ok");
        const sim::RunResult result = sim::RunForever();
        if (result != sim::RunResult::kStopped) {
            machineRuns = false;
            g_calls.Close();
            sim::blockdev::FailSubmissions();
            std::fprintf(stderr, "zdsim: the machine stopped: %s%s\n", sim::RunResultName(result),
                         sim::Panicked() ? (" (" + sim::PanicMessage() + ")").c_str() : "");
            beginStop(0);
        }
        std::lock_guard<std::mutex> g(stopMu);
        stopper.join();
    }
    g_copiers.Stop();  // the connections have ended
    g_calls.Close();
    // The drivers go in the opposite order, then the machine shuts down (caches flushed).
    for (auto it = loaded.rbegin(); it != loaded.rend(); ++it) {
        const int r = sim::UnloadModule(*it);
        if (r != 0) std::fprintf(stderr, "zdsim: unloading %s: %s\n", it->c_str(), std::strerror(-r));
    }
    if (machineRuns) sim::SystemShutdown();
    pulled.clear();
    hardware.models.clear();
    sim::Halt();
    ::unlink(pidFile.c_str());
    std::printf("zdsim: served %zu connection%s; stopped by %s; kernel log in %s\n", bridge.Connections(),
                bridge.Connections() == 1 ? "" : "s",
                stoppedBy == SIGINT ? "SIGINT" : stoppedBy == SIGTERM ? "SIGTERM" : "the machine", log.c_str());
    for (const std::string& n : notes) std::printf("Not used: %s\n", n.c_str());
    std::fflush(stdout);
    return machineRuns ? 0 : 1;
}

}  // namespace zdsim
