#include "zd_devlayer.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/hdreg.h>
#include <poll.h>
#include <scsi/sg.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <sys/time.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "zd_frames.h"

namespace {

struct SocketNode {
    std::string path;  // of the socket, as reached
    int lock_fd = -1;  // "<node>.lock", opened at the first flock
    bool broken = false;  // the connection failed: every later call fails
    std::mutex call;      // one request at a time on the connection
};

std::mutex g_table_mu;
std::map<int, std::shared_ptr<SocketNode>> g_nodes;
std::mutex g_name_mu;
std::string g_client_name;

std::shared_ptr<SocketNode> Find(int fd) {
    std::lock_guard<std::mutex> g(g_table_mu);
    auto it = g_nodes.find(fd);
    return it == g_nodes.end() ? nullptr : it->second;
}

int Fail(int err) {
    errno = err;
    return -1;
}

std::string ClientName() {
    std::lock_guard<std::mutex> g(g_name_mu);
    if (!g_client_name.empty()) return g_client_name;
    return program_invocation_short_name != nullptr ? program_invocation_short_name : "zd";
}

// Connects, resuming a connect that a signal interrupted (it goes on in the background).
bool Connect(int fd, const sockaddr_un& addr) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
    if (errno != EINTR) return false;
    for (;;) {
        pollfd p = {fd, POLLOUT, 0};
        const int n = ::poll(&p, 1, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
        if (err != 0) {
            errno = err;
            return false;
        }
        return true;
    }
}

// How long a request waits for its answer when its caller names no time-out: the block
// layer's default for SCSI commands.  ZD_DEV_TIMEOUT_MS, when set, caps every wait.
constexpr int kDefaultTimeoutMs = 60000;

int TimeoutMs(unsigned requested) {
    long ms = requested != 0 && requested < INT32_MAX ? static_cast<long>(requested) : kDefaultTimeoutMs;
    if (const char* cap = std::getenv("ZD_DEV_TIMEOUT_MS"); cap != nullptr && cap[0] != 0) {
        const long most = std::strtol(cap, nullptr, 10);
        if (most > 0 && most < ms) ms = most;
    }
    return static_cast<int>(ms);
}

// Every wait on the connection's socket ends after ms milliseconds without progress.
void SetWaitLimit(int fd, int ms) {
    timeval limit{};
    limit.tv_sec = ms / 1000;
    limit.tv_usec = (ms % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

// One request and its reply.  The reply is always read whole, whatever signals arrive, so a
// request is never sent twice nor its answer left in the stream.  False (errno EIO) when the
// connection failed or the reply is not a well-formed answer to this request; (errno
// ETIMEDOUT) when the node did not answer within timeoutMs.  Either way the connection is
// given up: a late answer must never be taken for the next request's.
bool Call(int fd, SocketNode& node, uint16_t kind, const ZD_Piece* pieces, size_t count, ZD_Frame* reply,
          int timeoutMs = TimeoutMs(0)) {
    if (node.broken) {
        errno = EIO;
        return false;
    }
    SetWaitLimit(fd, timeoutMs);
    errno = 0;
    // A node that has closed the connection may have answered before it did (a refused open):
    // that answer is still read.
    const bool sent = ZD_WriteFrame(fd, kind, 0, pieces, count);
    const bool closed = !sent && (errno == EPIPE || errno == ECONNRESET);
    if ((!sent && !closed) || ZD_ReadFrame(fd, reply, ZD_Expect::kReply) != ZD_ReadStatus::kFrame ||
        ZD_CheckFrame(*reply) != ZD_FrameCheck::kGood || reply->header.kind != (kind | ZD_FRAME_REPLY)) {
        const bool late = errno == EAGAIN || errno == EWOULDBLOCK;
        node.broken = true;
        errno = late ? ETIMEDOUT : EIO;
        return false;
    }
    if (closed) node.broken = true;
    return true;
}

int Result(int32_t result) { return result < 0 ? Fail(-result) : result; }

// Refusals of the machine (too many connections): said on standard error once per burst, the
// first after an open that was taken.
std::mutex g_refusal_mu;
bool g_refused = false;

void NoteOpen(const std::string& path, bool refused) {
    std::lock_guard<std::mutex> g(g_refusal_mu);
    if (refused && !g_refused)
        std::fprintf(stderr, "%s: the machine refused the connection to %s (too many connections)\n",
                     program_invocation_short_name != nullptr ? program_invocation_short_name : "zd", path.c_str());
    g_refused = refused;
}

int OpenSocketNode(const std::string& path, int flags) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return Fail(ENAMETOOLONG);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    auto node = std::make_shared<SocketNode>();
    node->path = path;
    ZD_OpenRequest open{};
    open.flags = static_cast<uint32_t>(flags);
    const std::string name = ClientName();
    std::memcpy(open.client, name.data(), std::min(name.size(), sizeof open.client));
    const ZD_Piece piece = {&open, sizeof open};
    ZD_Frame reply;
    // The header of a reply that failed its checks is not the node's answer.
    const bool answered = Connect(fd, addr) && Call(fd, *node, ZD_FRAME_OPEN, &piece, 1, &reply);
    if (answered) NoteOpen(path, reply.header.result == -EUSERS);
    if (!answered || reply.header.result < 0) {
        const int err = answered ? -reply.header.result : errno;
        ::close(fd);
        return Fail(err);
    }
    std::lock_guard<std::mutex> g(g_table_mu);
    g_nodes[fd] = node;
    return fd;
}

constexpr unsigned short kHostTimeOut = 0x03;  // DID_TIME_OUT

int SgIo(int fd, SocketNode& node, sg_io_hdr_t* hdr) {
    if (hdr == nullptr) return Fail(EFAULT);
    const bool toDevice = hdr->dxfer_direction == SG_DXFER_TO_DEV || hdr->dxfer_direction == SG_DXFER_TO_FROM_DEV;
    if (hdr->dxfer_len > ZD_FRAME_MAX_DATA) return Fail(ENOMEM);
    if (hdr->dxfer_len > 0 && hdr->dxferp == nullptr) return Fail(EFAULT);
    if (hdr->cmd_len > 0 && hdr->cmdp == nullptr) return Fail(EFAULT);
    ZD_SgIoRequest r{};
    ZD_SgIoInputs(*hdr, &r);
    if (hdr->cmd_len > 0) std::memcpy(r.cmd, hdr->cmdp, std::min<size_t>(hdr->cmd_len, sizeof r.cmd));
    r.data_out_length = toDevice ? hdr->dxfer_len : 0;
    const ZD_Piece pieces[] = {{&r, sizeof r}, {hdr->dxferp, r.data_out_length}};
    ZD_Frame reply;
    if (!Call(fd, node, ZD_FRAME_SG_IO, pieces, 2, &reply, TimeoutMs(hdr->timeout))) {
        if (errno != ETIMEDOUT) return -1;
        // As the kernel ends a command that outlived its time-out: the request completes
        // with the host's time-out status, no data and no sense.
        hdr->status = hdr->masked_status = hdr->msg_status = 0;
        hdr->host_status = kHostTimeOut;
        hdr->driver_status = 0;
        hdr->sb_len_wr = 0;
        hdr->resid = static_cast<int>(hdr->dxfer_len);
        hdr->duration = hdr->timeout;
        hdr->info = SG_INFO_CHECK;
        return 0;
    }
    const auto a = ZD_FixedPart<ZD_SgIoReply>(reply);
    if (reply.header.result != -EFAULT) {
        ZD_SgIoOutputs(a, hdr);
        // Never more sense than the caller has room for.
        const size_t sense = hdr->sbp != nullptr ? std::min<size_t>(a.sense_length, hdr->mx_sb_len) : 0;
        if (sense > 0) std::memcpy(hdr->sbp, reply.body.data() + sizeof a, sense);
        hdr->sb_len_wr = static_cast<unsigned char>(sense);
        const size_t data = std::min<size_t>(a.data_in_length, hdr->dxfer_len);
        if (data > 0) std::memcpy(hdr->dxferp, reply.body.data() + sizeof a + a.sense_length, data);
    }
    return Result(reply.header.result);
}

int Ioctl(int fd, SocketNode& node, unsigned long request, void* argument) {
    if (request == ZD_SG_IO) return SgIo(fd, node, static_cast<sg_io_hdr_t*>(argument));
    ZD_IoctlBody body{};
    body.code = static_cast<uint32_t>(request);
    // A null argument goes as none, so the node answers as it would to a null pointer.
    body.arg_length = argument != nullptr ? ZD_IoctlArgLength(body.code) : 0;
    const ZD_Piece piece = {&body, sizeof body};
    ZD_Frame reply;
    if (!Call(fd, node, ZD_FRAME_IOCTL, &piece, 1, &reply)) return -1;
    const auto out = ZD_FixedPart<ZD_IoctlBody>(reply);
    if (reply.header.result >= 0 && body.arg_length > 0) {
        if (out.arg_length != body.arg_length) return Fail(EIO);
        switch (body.code) {
            case ZD_HDIO_GETGEO: {
                ZD_Geometry g;
                std::memcpy(&g, out.arg, sizeof g);
                auto* geo = static_cast<hd_geometry*>(argument);
                geo->heads = g.heads;
                geo->sectors = g.sectors;
                geo->cylinders = g.cylinders;
                geo->start = g.start;
                break;
            }
            default:  // 32-bit words, as the native argument has them
                std::memcpy(argument, out.arg, body.arg_length);
                break;
        }
    }
    return Result(reply.header.result);
}

// One transfer frame at a time, at most ZD_FRAME_MAX_DATA each.
ssize_t Transfer(int fd, SocketNode& node, bool isRead, void* buffer, size_t count, off_t offset) {
    if (offset < 0) return Fail(EINVAL);
    auto* p = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < count) {
        ZD_TransferRequest r{};
        r.offset = static_cast<uint64_t>(offset) + done;
        r.length = static_cast<uint32_t>(std::min<size_t>(count - done, ZD_FRAME_MAX_DATA));
        const ZD_Piece pieces[] = {{&r, sizeof r}, {p + done, isRead ? 0 : r.length}};
        ZD_Frame reply;
        if (!Call(fd, node, isRead ? ZD_FRAME_READ : ZD_FRAME_WRITE, pieces, 2, &reply)) return done > 0 ? ssize_t(done) : -1;
        const int32_t result = reply.header.result;
        if (result < 0) return done > 0 ? ssize_t(done) : Fail(-result);
        if (static_cast<uint32_t>(result) > r.length) {
            node.broken = true;
            return done > 0 ? ssize_t(done) : Fail(EIO);
        }
        if (isRead && result > 0) std::memcpy(p + done, reply.body.data(), static_cast<size_t>(result));
        done += static_cast<size_t>(result);
        if (static_cast<uint32_t>(result) < r.length) break;  // end of the disk
    }
    return static_cast<ssize_t>(done);
}

}  // namespace

std::string ZD_RootPath(const char* path) {
    if (path == nullptr) return std::string();
    const char* root = std::getenv("ZD_ROOT");
    if (root == nullptr || root[0] == 0) return path;
    static const char* const kSystemDirs[] = {"/dev", "/proc", "/sys", "/etc", "/var/log"};
    for (const char* dir : kSystemDirs) {
        const size_t n = std::strlen(dir);
        if (std::strncmp(path, dir, n) == 0 && (path[n] == '/' || path[n] == 0)) return std::string(root) + path;
    }
    return path;
}

int ZD_Open(const char* path, int flags, mode_t mode) {
    if (path == nullptr) return Fail(EFAULT);
    const std::string real = ZD_RootPath(path);
    struct stat st;
    if (::stat(real.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return OpenSocketNode(real, flags);
    return ::open(real.c_str(), flags, mode);
}

int ZD_Close(int fd) {
    std::shared_ptr<SocketNode> node;
    {
        std::lock_guard<std::mutex> g(g_table_mu);
        auto it = g_nodes.find(fd);
        if (it != g_nodes.end()) {
            node = it->second;
            g_nodes.erase(it);
        }
    }
    if (node) {
        std::lock_guard<std::mutex> g(node->call);
        if (node->lock_fd >= 0) ::close(node->lock_fd);
        node->lock_fd = -1;
    }
    return ::close(fd);
}

int ZD_Flock(int fd, int operation) {
    const std::shared_ptr<SocketNode> node = Find(fd);
    if (!node) return ::flock(fd, operation);
    int lockFd;
    {
        std::lock_guard<std::mutex> g(node->call);
        if (node->lock_fd < 0) {
            node->lock_fd = ::open((node->path + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
            if (node->lock_fd < 0) return -1;
        }
        lockFd = node->lock_fd;
    }
    // Waiting for the lock holds no request of this node back.
    return ::flock(lockFd, operation);
}

int ZD_Ioctl(int fd, unsigned long request, void* argument) {
    const std::shared_ptr<SocketNode> node = Find(fd);
    if (!node) return ::ioctl(fd, request, argument);
    std::lock_guard<std::mutex> g(node->call);
    return Ioctl(fd, *node, request, argument);
}

ssize_t ZD_Pread(int fd, void* buffer, size_t count, off_t offset) {
    const std::shared_ptr<SocketNode> node = Find(fd);
    if (!node) return ::pread(fd, buffer, count, offset);
    std::lock_guard<std::mutex> g(node->call);
    return Transfer(fd, *node, true, buffer, count, offset);
}

ssize_t ZD_Pwrite(int fd, const void* buffer, size_t count, off_t offset) {
    const std::shared_ptr<SocketNode> node = Find(fd);
    if (!node) return ::pwrite(fd, buffer, count, offset);
    std::lock_guard<std::mutex> g(node->call);
    return Transfer(fd, *node, false, const_cast<void*>(buffer), count, offset);
}

int ZD_Fstat(int fd, struct stat* status) {
    const std::shared_ptr<SocketNode> node = Find(fd);
    if (!node) return ::fstat(fd, status);
    if (status == nullptr) return Fail(EFAULT);
    std::lock_guard<std::mutex> g(node->call);
    ZD_Frame reply;
    if (!Call(fd, *node, ZD_FRAME_STAT, nullptr, 0, &reply)) return -1;
    if (reply.header.result < 0) return Result(reply.header.result);
    const auto s = ZD_FixedPart<ZD_StatReply>(reply);
    std::memset(status, 0, sizeof *status);
    status->st_mode = (s.block_device ? S_IFBLK : S_IFREG) | 0600;
    status->st_rdev = makedev(s.major, s.minor);
    status->st_size = static_cast<off_t>(s.bytes);
    status->st_blksize = 512;
    status->st_blocks = static_cast<blkcnt_t>(s.bytes / 512);
    status->st_nlink = 1;
    return 0;
}

bool ZD_IsSocketNode(int fd) { return Find(fd) != nullptr; }

bool ZD_ConnectionRefused() {
    std::lock_guard<std::mutex> g(g_refusal_mu);
    return g_refused;
}

void ZD_SetClientName(const char* name) {
    std::lock_guard<std::mutex> g(g_name_mu);
    g_client_name = name != nullptr ? name : "";
}
