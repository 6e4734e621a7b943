// Boots in child processes and files that survive them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/child_boot.h"
#include "sim/durable_file.h"
#include "sim/machine_control.h"

namespace sim {
namespace {
// Runs a function in a forked child process, joined to the parent by a socket pair, and keeps
// files whose writes stay in memory until they are flushed. ChildBoot::Start forks and gives the
// parent an object that holds the pid and one end of the channel. Both sides trade length-prefixed
// messages over it, and Wait collects the exit status. DurableFile gathers writes in dirty blocks
// that Read prefers to the file, until Flush writes them out or DiscardUnflushed drops them.
bool WriteAll(int fd, const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n) {
        // MSG_NOSIGNAL turns a vanished peer into an error return; a plain write would raise
        // SIGPIPE and could kill the process.
        ssize_t w = ::send(fd, c, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        c += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The timeout restarts at each wait for more bytes, so a slow sender can take longer in total.
// Timeout, end of stream and errors all return false.
bool ReadAll(int fd, void* p, size_t n, int timeout_ms) {
    char* c = static_cast<char*>(p);
    while (n) {
        pollfd pfd{fd, POLLIN, 0};
        int r = ::poll(&pfd, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        ssize_t got = ::read(fd, c, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        c += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}
}  // namespace

// The length travels in host byte order, as both ends run on one machine. An empty message is just
// four zero bytes.
bool Channel::Send(std::string_view message) {
    uint32_t len = static_cast<uint32_t>(message.size());
    return fd_ >= 0 && WriteAll(fd_, &len, 4) && WriteAll(fd_, message.data(), message.size());
}

// An empty message yields an empty string; nullopt means a closed channel, a timeout or a lost
// peer.
std::optional<std::string> Channel::Receive(int timeout_ms) {
    uint32_t len;
    if (fd_ < 0 || !ReadAll(fd_, &len, 4, timeout_ms)) return std::nullopt;
    std::string s(len, '\0');
    if (len && !ReadAll(fd_, s.data(), len, timeout_ms)) return std::nullopt;
    return s;
}

void Channel::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

ChildBoot ChildBoot::Start(const std::function<int(Channel&)>& body) {
    if (Booted()) {
        std::fprintf(stderr, "sim: ChildBoot::Start with a machine booted in this process\n");
        std::abort();
    }
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        std::perror("socketpair");
        std::abort();
    }
    // Output still buffered at the fork would be copied into the child and printed twice.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("fork");
        std::abort();
    }
    // Each side closes the end it does not use. If the parent kept the child's end open, it would
    // not see end of stream when the child dies.
    if (pid == 0) {
        ::close(sv[0]);
        Channel ch(sv[1]);
        int code = body(ch);
        // _exit skips stdio flushing along with the exit handlers and static destructors inherited
        // from the parent, so the flush is done by hand.
        std::fflush(nullptr);
        ::_exit(code);
    }
    ::close(sv[1]);
    return ChildBoot(pid, sv[0]);
}

ChildBoot::ChildBoot(ChildBoot&& o) noexcept
    : pid_(o.pid_), channel_(o.channel_), reaped_(o.reaped_), status_(o.status_) {
    // Without a pid, the moved-from object's destructor leaves the child alone.
    o.pid_ = -1;
    o.channel_ = Channel();
}

ChildBoot& ChildBoot::operator=(ChildBoot&& o) noexcept {
    if (this != &o) {
        this->~ChildBoot();
        pid_ = o.pid_;
        channel_ = o.channel_;
        reaped_ = o.reaped_;
        status_ = o.status_;
        o.pid_ = -1;
        o.channel_ = Channel();
    }
    return *this;
}

// A child not yet waited for is killed, then reaped so that no zombie stays. Call Wait first to
// let it finish.
ChildBoot::~ChildBoot() {
    if (pid_ > 0 && !reaped_) {
        Kill();
        Wait();
    }
    channel_.Close();
}

void ChildBoot::Kill() {
    // Once reaped, the pid may belong to another process, hence the check.
    if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
}

// Gives the exit code, or the negated signal number: a child ended by SIGKILL gives -9. The status
// is kept, so later calls return it again.
int ChildBoot::Wait() {
    if (pid_ <= 0) return -1;
    if (!reaped_) {
        int st = 0;
        while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? -WTERMSIG(st) : -1;
    }
    return status_;
}

// ---- durable files --------------------------------------------------------------------------------

DurableFile::DurableFile(const std::string& path, uint64_t size) : size_(size) {
    // No O_TRUNC: contents left by an earlier process stay readable.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        std::fprintf(stderr, "sim: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
        std::abort();
    }
    struct stat st;
    // The file is only ever grown, and the added part reads as zeros.
    if (::fstat(fd_, &st) == 0 && static_cast<uint64_t>(st.st_size) < size) {
        if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
            std::fprintf(stderr, "sim: cannot size %s: %s\n", path.c_str(), std::strerror(errno));
            std::abort();
        }
    }
}

DurableFile::~DurableFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool DurableFile::Read(uint64_t offset, void* dst, size_t bytes) const {
    // Subtracting avoids overflow in offset + bytes. With size 100, offset 90 and 20 bytes, 20 >
    // 10 is refused.
    if (offset > size_ || bytes > size_ - offset) return false;
    uint8_t* out = static_cast<uint8_t*>(dst);
    while (bytes) {
        uint64_t block = offset / kBlock;
        size_t in = static_cast<size_t>(offset % kBlock);
        size_t n = std::min(bytes, kBlock - in);
        auto it = dirty_.find(block);
        if (it != dirty_.end()) {
            std::memcpy(out, it->second.data() + in, n);
        } else {
            ssize_t r = ::pread(fd_, out, n, static_cast<off_t>(offset));
            if (r < 0) return false;
            // Whatever the file does not supply reads as zeros.
            if (static_cast<size_t>(r) < n) std::memset(out + r, 0, n - static_cast<size_t>(r));
        }
        out += n;
        offset += n;
        bytes -= n;
    }
    return true;
}

bool DurableFile::Write(uint64_t offset, const void* src, size_t bytes) {
    if (offset > size_ || bytes > size_ - offset) return false;
    const uint8_t* in = static_cast<const uint8_t*>(src);
    while (bytes) {
        uint64_t block = offset / kBlock;
        size_t at = static_cast<size_t>(offset % kBlock);
        size_t n = std::min(bytes, kBlock - at);
        auto it = dirty_.find(block);
        if (it == dirty_.end()) {
            std::vector<uint8_t> b(kBlock);
            size_t len = static_cast<size_t>(std::min<uint64_t>(kBlock, size_ - block * kBlock));
            // Flush writes whole blocks, so the first write to a block loads its old bytes;
            // otherwise those around the new data would be lost. The block is not in dirty_ yet,
            // so this Read goes to the file.
            if (!Read(block * kBlock, b.data(), len)) return false;
            it = dirty_.emplace(block, std::move(b)).first;
        }
        std::memcpy(it->second.data() + at, in, n);
        in += n;
        offset += n;
        bytes -= n;
    }
    return true;
}

// On failure the dirty blocks are kept, so another Flush writes them all again.
bool DurableFile::Flush() {
    for (auto& [block, data] : dirty_) {
        // The last block is cut at size_ so the file does not grow: were kBlock 4096 and the size
        // 10000, block 2 would write 1808 bytes.
        size_t len = static_cast<size_t>(std::min<uint64_t>(kBlock, size_ - block * kBlock));
        if (::pwrite(fd_, data.data(), len, static_cast<off_t>(block * kBlock)) != static_cast<ssize_t>(len))
            return false;
    }
    dirty_.clear();
    return true;
}

void DurableFile::DiscardUnflushed() { dirty_.clear(); }

}  // namespace sim
