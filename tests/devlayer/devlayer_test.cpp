// The user-space device layer against socket nodes served in this process, and against plain
// files: paths under $ZD_ROOT, every call in frames, locks beside the socket, signals while
// waiting, and a peer that goes away.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/hdreg.h>
#include <pthread.h>
#include <scsi/sg.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qmtl.h"
#include "qmtl_sysops.h"
#include "ram_node.h"
#include "zd/socket_peer.h"
#include "zd_devlayer.h"

namespace {

using zd::test::RamNode;
using zd::test::ScratchDir;
using zd::test::SocketNodePeer;

class DevLayer : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(scratch.path() + "/dev");
        ::setenv("ZD_ROOT", scratch.path().c_str(), 1);
        peer = std::make_unique<SocketNodePeer>(scratch.path() + "/dev/zdcfg0", node);
        ZD_SetClientName("devtest");
    }
    void TearDown() override {
        peer.reset();
        ::unsetenv("ZD_ROOT");
    }
    int OpenNode() { return ZD_Open("/dev/zdcfg0", O_RDWR | O_NONBLOCK); }
    // Waits until the peer has released as many files as it opened.
    void WaitReleases(int n) {
        std::unique_lock<std::mutex> lk(node.mu);
        node.cv.wait(lk, [&] { return node.releases >= n; });
    }

    ScratchDir scratch;
    RamNode node;
    std::unique_ptr<SocketNodePeer> peer;
};

// An SG_IO request header with its own copy of the command block.
struct Sg {
    std::vector<uint8_t> cdb;
    sg_io_hdr_t h{};
};
Sg MakeSg(const std::vector<uint8_t>& cdb, int direction, void* data, unsigned length, uint8_t* sense,
          unsigned char senseRoom) {
    Sg s{cdb, {}};
    s.h.interface_id = 'S';
    s.h.dxfer_direction = direction;
    s.h.cmd_len = static_cast<unsigned char>(cdb.size());
    s.h.cmdp = s.cdb.data();
    s.h.dxfer_len = length;
    s.h.dxferp = data;
    s.h.mx_sb_len = senseRoom;
    s.h.sbp = sense;
    s.h.timeout = 60000;
    return s;
}

TEST(RootPath, PrefixesOnlyTheFixedSystemPaths) {
    struct Case {
        const char* root;  // null: unset
        const char* path;
        const char* expected;
    };
    const Case cases[] = {
        {nullptr, "/dev/zdcfg0", "/dev/zdcfg0"},
        {"", "/dev/zdcfg0", "/dev/zdcfg0"},
        {"/r", "/dev/zdcfg0", "/r/dev/zdcfg0"},
        {"/r", "/dev", "/r/dev"},
        {"/r", "/proc/partitions", "/r/proc/partitions"},
        {"/r", "/sys/bus/scsi/drivers/sd", "/r/sys/bus/scsi/drivers/sd"},
        {"/r", "/etc/zdadm.cfg", "/r/etc/zdadm.cfg"},
        {"/r", "/var/log/kern.log", "/r/var/log/kern.log"},
        {"/r", "/devices/x", "/devices/x"},
        {"/r", "/var/lib/x", "/var/lib/x"},
        {"/r", "/var/logx", "/var/logx"},
        {"/r", "/tmp/dev/x", "/tmp/dev/x"},
        {"/r", "dev/zdcfg0", "dev/zdcfg0"},
        {"/r", "./proc", "./proc"},
        {"/r", "/", "/"},
        {"/r", "", ""},
    };
    for (const Case& c : cases) {
        if (c.root == nullptr)
            ::unsetenv("ZD_ROOT");
        else
            ::setenv("ZD_ROOT", c.root, 1);
        EXPECT_EQ(ZD_RootPath(c.path), c.expected) << (c.root ? c.root : "(unset)") << " " << c.path;
    }
    ::unsetenv("ZD_ROOT");
    EXPECT_EQ(ZD_RootPath(nullptr), "");
}

TEST_F(DevLayer, OpenSendsFlagsAndClientAndCloseReleasesTheNode) {
    const int fd = OpenNode();
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_TRUE(ZD_IsSocketNode(fd));
    {
        std::lock_guard<std::mutex> g(node.mu);
        ASSERT_EQ(node.opens.size(), 1u);
        EXPECT_EQ(node.opens[0], "devtest " + std::to_string(O_RDWR | O_NONBLOCK));
    }
    EXPECT_EQ(ZD_Close(fd), 0);
    EXPECT_FALSE(ZD_IsSocketNode(fd));
    WaitReleases(1);
}

TEST_F(DevLayer, TheNodesOpenErrorComesBackAndNothingStaysOpen) {
    node.open_error = -ENXIO;
    errno = 0;
    EXPECT_EQ(OpenNode(), -1);
    EXPECT_EQ(errno, ENXIO);
    EXPECT_EQ(node.releases, 0);
    // A missing node is the system's answer.
    EXPECT_EQ(ZD_Open("/dev/zdcfg7", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(DevLayer, SgIoCarriesCommandDataStatusAndSense) {
    const int fd = OpenNode();
    ASSERT_GE(fd, 0);
    // INQUIRY: data from the device.
    uint8_t inq[36] = {};
    uint8_t sense[32] = {};
    Sg h = MakeSg({0x12, 0, 0, 0, 36, 0}, SG_DXFER_FROM_DEV, inq, sizeof inq, sense, sizeof sense);
    ASSERT_EQ(ZD_Ioctl(fd, SG_IO, &h.h), 0);
    EXPECT_EQ(inq[0] & 0x1f, 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(inq + 8), 8), "QUILLMAR");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(inq + 32), 4), "V1.1");
    EXPECT_EQ(h.h.status, 0);
    EXPECT_EQ(h.h.sb_len_wr, 0);

    // WRITE(10) of two blocks, then READ(10) back.
    std::vector<uint8_t> out(1024), in(1024, 0xEE);
    for (size_t i = 0; i < out.size(); i++) out[i] = static_cast<uint8_t>(i * 7 + 3);
    h = MakeSg({0x2a, 0, 0, 0, 0, 5, 0, 0, 2, 0}, SG_DXFER_TO_DEV, out.data(), 1024, sense, sizeof sense);
    ASSERT_EQ(ZD_Ioctl(fd, SG_IO, &h.h), 0);
    h = MakeSg({0x28, 0, 0, 0, 0, 5, 0, 0, 2, 0}, SG_DXFER_FROM_DEV, in.data(), 1024, sense, sizeof sense);
    ASSERT_EQ(ZD_Ioctl(fd, SG_IO, &h.h), 0);
    EXPECT_EQ(in, out);
    EXPECT_EQ(std::vector<uint8_t>(node.disk.begin() + 5 * 512, node.disk.begin() + 7 * 512), out);
    {
        std::lock_guard<std::mutex> g(node.mu);
        // The data went once, only with the write.
        ASSERT_EQ(node.calls.size(), 3u);
        EXPECT_TRUE(node.calls[0].data.empty());
        EXPECT_EQ(node.calls[1].data, out);
        EXPECT_TRUE(node.calls[2].data.empty());
    }

    // An unsupported command: every status field and the sense bytes, cut to the caller's room.
    uint8_t small[14];
    std::memset(small, 0xAB, sizeof small);
    uint8_t guard[4] = {0x5A, 0x5A, 0x5A, 0x5A};
    h = MakeSg({0xff, 0, 0, 0, 0, 0}, SG_DXFER_NONE, nullptr, 0, small, sizeof small);
    ASSERT_EQ(ZD_Ioctl(fd, SG_IO, &h.h), 0);
    EXPECT_EQ(h.h.status, 2);
    EXPECT_EQ(h.h.masked_status, 1);
    EXPECT_EQ(h.h.driver_status, 0x08);
    EXPECT_EQ(h.h.sb_len_wr, 14);
    EXPECT_EQ(h.h.info, 1u);
    EXPECT_EQ(h.h.duration, 7u);
    EXPECT_EQ(small[0], 0xf0);
    EXPECT_EQ(small[2], 0x05);
    EXPECT_EQ(small[12], 0x20);
    EXPECT_EQ(guard[0], 0x5A);

    // The kernel's refusal of another interface id passes through unchanged.
    h = MakeSg({0x12, 0, 0, 0, 36, 0}, SG_DXFER_FROM_DEV, inq, sizeof inq, sense, sizeof sense);
    h.h.interface_id = 'X';
    errno = 0;
    EXPECT_EQ(ZD_Ioctl(fd, SG_IO, &h.h), -1);
    EXPECT_EQ(errno, EINVAL);
    // Larger than a frame carries: refused here, nothing sent.
    const size_t before = node.CallCount();
    h = MakeSg({0x28, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0}, SG_DXFER_FROM_DEV, in.data(), (16u << 20) + 512, sense, 32);
    EXPECT_EQ(ZD_Ioctl(fd, SG_IO, &h.h), -1);
    EXPECT_EQ(node.CallCount(), before);
    ZD_Close(fd);
}

TEST_F(DevLayer, IoctlArgumentsTravelInTheirWireForms) {
    const int fd = OpenNode();
    ASSERT_GE(fd, 0);
    hd_geometry g;
    std::memset(&g, 0xFF, sizeof g);
    ASSERT_EQ(ZD_Ioctl(fd, HDIO_GETGEO, &g), 0);
    EXPECT_EQ(g.heads, 64);
    EXPECT_EQ(g.sectors, 32);
    EXPECT_EQ(g.cylinders, node.disk.size() / 512 / 2048);
    EXPECT_EQ(g.start, 0ul);
    errno = 0;
    EXPECT_EQ(ZD_Ioctl(fd, HDIO_GETGEO, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    uint32_t idlun[2] = {};
    ASSERT_EQ(ZD_Ioctl(fd, 0x5382, idlun), 0);
    EXPECT_EQ(idlun[0], 0x10u);
    EXPECT_EQ(idlun[1], 0x11u);
    int bus = -1, version = -1;
    ASSERT_EQ(ZD_Ioctl(fd, 0x5386, &bus), 0);
    EXPECT_EQ(bus, 2);
    ASSERT_EQ(ZD_Ioctl(fd, SG_GET_VERSION_NUM, &version), 0);
    EXPECT_EQ(version, 30527);
    EXPECT_EQ(ZD_Ioctl(fd, SG_GET_TIMEOUT, nullptr), 7500);
    // Another code travels without its argument.
    int untouched = 1234;
    EXPECT_EQ(ZD_Ioctl(fd, 0x1260 /* BLKGETSIZE */, &untouched), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(untouched, 1234);
    std::lock_guard<std::mutex> lk(node.mu);
    ASSERT_EQ(node.calls.size(), 7u);
    const uint32_t lengths[] = {8, 0, 8, 4, 4, 0, 0};
    for (size_t i = 0; i < 7; i++) EXPECT_EQ(node.calls[i].length, lengths[i]) << i;
    ZD_Close(fd);
}

TEST_F(DevLayer, TransfersAndStatusOfASocketNode) {
    node.disk.assign(24u << 20, 0);
    const int fd = OpenNode();
    ASSERT_GE(fd, 0);
    // 20 MB: more than one frame carries, so it goes in pieces.
    std::vector<uint8_t> out(20u << 20), in(20u << 20);
    std::mt19937 rng(7);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    ASSERT_EQ(ZD_Pwrite(fd, out.data(), out.size(), 1 << 20), static_cast<ssize_t>(out.size()));
    ASSERT_EQ(ZD_Pread(fd, in.data(), in.size(), 1 << 20), static_cast<ssize_t>(in.size()));
    EXPECT_TRUE(in == out);
    {
        std::lock_guard<std::mutex> g(node.mu);
        ASSERT_EQ(node.calls.size(), 4u);
        EXPECT_EQ(node.calls[0].length, 16u << 20);
        EXPECT_EQ(node.calls[1].offset, (1u << 20) + (16u << 20));
        EXPECT_EQ(node.calls[1].length, 4u << 20);
    }
    // A read across the end returns what there is; beyond it nothing.
    std::vector<uint8_t> tail(8192);
    EXPECT_EQ(ZD_Pread(fd, tail.data(), tail.size(), node.disk.size() - 4096), 4096);
    EXPECT_EQ(ZD_Pread(fd, tail.data(), tail.size(), node.disk.size()), 0);
    errno = 0;
    EXPECT_EQ(ZD_Pread(fd, tail.data(), 100, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(ZD_Pwrite(fd, tail.data(), 512, -512), -1);
    EXPECT_EQ(errno, EINVAL);

    struct stat st;
    ASSERT_EQ(ZD_Fstat(fd, &st), 0);
    EXPECT_TRUE(S_ISBLK(st.st_mode));
    EXPECT_EQ(major(st.st_rdev), 254u);
    EXPECT_EQ(minor(st.st_rdev), 0u);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), node.disk.size());
    ZD_Close(fd);
}

TEST_F(DevLayer, PlainFilesGetTheSystemCalls) {
    std::filesystem::create_directories(scratch.path() + "/etc");
    const int fd = ZD_Open("/etc/zdadm.cfg", O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(ZD_IsSocketNode(fd));
    EXPECT_TRUE(std::filesystem::exists(scratch.path() + "/etc/zdadm.cfg"));
    EXPECT_EQ(ZD_Pwrite(fd, "abc", 3, 10), 3);
    char b[3];
    EXPECT_EQ(ZD_Pread(fd, b, 3, 10), 3);
    EXPECT_EQ(std::string(b, 3), "abc");
    struct stat st;
    ASSERT_EQ(ZD_Fstat(fd, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 13);
    EXPECT_EQ(ZD_Flock(fd, LOCK_EX), 0);
    EXPECT_EQ(ZD_Ioctl(fd, HDIO_GETGEO, nullptr), -1);
    EXPECT_EQ(ZD_Close(fd), 0);
    EXPECT_EQ(node.CallCount(), 0u);
}

// A holds the node's lock; B's lock returns only after A closed.  The order is read from one
// shared log that both append to.
TEST_F(DevLayer, TheLockOfASocketNodeWaitsForTheHoldersClose) {
    const std::string log = scratch.path() + "/order";
    const auto append = [&](const char* line) {
        const int f = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
        ASSERT_GE(f, 0);
        ASSERT_EQ(::write(f, line, std::strlen(line)), static_cast<ssize_t>(std::strlen(line)));
        ::close(f);
    };
    int toB[2], fromB[2];
    ASSERT_EQ(::pipe(toB), 0);
    ASSERT_EQ(::pipe(fromB), 0);
    const int a = OpenNode();
    ASSERT_GE(a, 0);
    // B is made before A takes the lock, so it holds no share of A's lock.
    const pid_t b = ::fork();
    if (b == 0) {
        char go;
        if (::read(toB[0], &go, 1) != 1) _exit(4);
        const int fd = OpenNode();
        char c = 'o';
        // While A holds it, the lock cannot be had at once.
        if (fd < 0 || ZD_Flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) c = 'x';
        ::write(fromB[1], &c, 1);
        if (ZD_Flock(fd, LOCK_EX) != 0) _exit(3);
        const int f = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
        ::write(f, "B locked\n", 9);
        ::close(f);
        ZD_Close(fd);
        _exit(c == 'o' ? 0 : 2);
    }
    ASSERT_EQ(ZD_Flock(a, LOCK_EX), 0);
    EXPECT_TRUE(std::filesystem::exists(scratch.path() + "/dev/zdcfg0.lock"));
    ASSERT_EQ(::write(toB[1], "g", 1), 1);
    char c = 0;
    ASSERT_EQ(::read(fromB[0], &c, 1), 1);
    EXPECT_EQ(c, 'o');
    append("A closes\n");
    ZD_Close(a);
    int status = 0;
    ASSERT_EQ(::waitpid(b, &status, 0), b);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string order(64, 0);
    const int f = ::open(log.c_str(), O_RDONLY);
    order.resize(static_cast<size_t>(std::max<ssize_t>(0, ::read(f, order.data(), order.size()))));
    ::close(f);
    EXPECT_EQ(order, "A closes\nB locked\n");
    for (int fd : {toB[0], toB[1], fromB[0], fromB[1]}) ::close(fd);
}

std::atomic<int> g_signals{0};
void CountSignal(int) { g_signals++; }

// Signals arriving while a request waits for its answer: the answer is still read, and the
// request went once.
TEST_F(DevLayer, ASignalWhileWaitingNeverAbandonsTheRequest) {
    struct sigaction sa{};
    sa.sa_handler = CountSignal;  // no SA_RESTART: every blocking call sees EINTR
    struct sigaction old{};
    ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
    g_signals = 0;
    const int fd = OpenNode();
    ASSERT_GE(fd, 0);
    {
        std::lock_guard<std::mutex> g(node.mu);
        node.hold = true;
    }
    std::atomic<int> result{-99};
    uint8_t inq[36] = {};
    std::thread client([&] {
        uint8_t sense[32];
        Sg h = MakeSg({0x12, 0, 0, 0, 36, 0}, SG_DXFER_FROM_DEV, inq, sizeof inq, sense, sizeof sense);
        result = ZD_Ioctl(fd, SG_IO, &h.h);
    });
    {
        std::unique_lock<std::mutex> lk(node.mu);
        node.cv.wait(lk, [&] { return node.held == 1; });
    }
    // The request is with the node; interrupt the waiting client until three signals landed.
    while (g_signals < 3) {
        ::pthread_kill(client.native_handle(), SIGUSR1);
        std::this_thread::yield();
    }
    node.Release();
    client.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(inq + 8), 8), "QUILLMAR");
    EXPECT_EQ(node.CallCount(), 1u);
    // The connection is still in step: the next request gets its own answer.
    int version = 0;
    EXPECT_EQ(ZD_Ioctl(fd, SG_GET_VERSION_NUM, &version), 0);
    EXPECT_EQ(version, 30527);
    ZD_Close(fd);
    ::sigaction(SIGUSR1, &old, nullptr);
}

// A client that vanishes with a request in progress: the node is released once that request
// has ended.
TEST_F(DevLayer, AVanishedClientReleasesTheNodeAfterItsRequest) {
    {
        std::lock_guard<std::mutex> g(node.mu);
        node.hold = true;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = OpenNode();
        uint8_t inq[36], sense[32];
        Sg h = MakeSg({0x12, 0, 0, 0, 36, 0}, SG_DXFER_FROM_DEV, inq, sizeof inq, sense, sizeof sense);
        ZD_Ioctl(fd, SG_IO, &h.h);  // never answered before the kill
        _exit(0);
    }
    {
        std::unique_lock<std::mutex> lk(node.mu);
        node.cv.wait(lk, [&] { return node.held == 1; });
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(node.releases, 0);  // the request is still in progress
    node.Release();
    WaitReleases(1);
    // Others go on.
    const int fd = OpenNode();
    ASSERT_GE(fd, 0);
    int version = 0;
    EXPECT_EQ(ZD_Ioctl(fd, SG_GET_VERSION_NUM, &version), 0);
    ZD_Close(fd);
}

// The peer goes away: calls fail with EIO, once and for all, and close still works.
TEST_F(DevLayer, APeerThatGoesAwayFailsTheCallsWithEio) {
    const int fd = OpenNode();
    ASSERT_GE(fd, 0);
    peer.reset();
    int version = 0;
    errno = 0;
    EXPECT_EQ(ZD_Ioctl(fd, SG_GET_VERSION_NUM, &version), -1);
    EXPECT_EQ(errno, EIO);
    char b[512];
    EXPECT_EQ(ZD_Pread(fd, b, sizeof b, 0), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(ZD_Close(fd), 0);
}

// A node that does not answer within the request's time-out: SG_IO ends as the kernel ends a
// command that timed out (the host's time-out status, no data), the connection is given up
// so a late answer is never taken for another request's, and the caller's error path runs.
TEST_F(DevLayer, ARequestThatOutlivesItsTimeOutEndsWithTheHostsTimeOut) {
    const int fd = OpenNode();
    ASSERT_GE(fd, 0);
    {
        std::lock_guard<std::mutex> g(node.mu);
        node.hold = true;
    }
    uint8_t inq[36] = {}, sense[32];
    Sg h = MakeSg({0x12, 0, 0, 0, 36, 0}, SG_DXFER_FROM_DEV, inq, sizeof inq, sense, sizeof sense);
    h.h.timeout = 150;
    EXPECT_EQ(ZD_Ioctl(fd, SG_IO, &h.h), 0);
    EXPECT_EQ(h.h.host_status, 0x03);  // DID_TIME_OUT
    EXPECT_EQ(h.h.status, 0);
    EXPECT_EQ(h.h.sb_len_wr, 0);
    EXPECT_EQ(h.h.resid, 36);
    EXPECT_EQ(h.h.info & SG_INFO_OK_MASK, SG_INFO_CHECK);
    int version = 0;
    errno = 0;
    EXPECT_EQ(ZD_Ioctl(fd, SG_GET_VERSION_NUM, &version), -1);
    EXPECT_EQ(errno, EIO);
    node.Release();
    EXPECT_EQ(ZD_Close(fd), 0);

    // Through the management library's SCSI path the same request fails.
    const int again = OpenNode();
    ASSERT_GE(again, 0);
    {
        std::lock_guard<std::mutex> g(node.mu);
        node.hold = true;
    }
    ::setenv("ZD_DEV_TIMEOUT_MS", "150", 1);  // caps the library's 60 s
    char product[17];
    EXPECT_EQ(SG_Inquiry(again, product), SG_INQUIRY_NOT_OURS);
    ::unsetenv("ZD_DEV_TIMEOUT_MS");
    node.Release();
    ZD_Close(again);
}

// A node whose server accepts nothing and answers nothing (a machine that stopped): the open
// ends with ETIMEDOUT instead of waiting for ever.
TEST_F(DevLayer, AnOpenThatIsNeverAnsweredTimesOut) {
    const std::string path = scratch.path() + "/dev/frozen";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ::setenv("ZD_DEV_TIMEOUT_MS", "150", 1);
    errno = 0;
    EXPECT_EQ(ZD_Open("/dev/frozen", O_RDWR), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    testing::internal::CaptureStderr();
    SG_ClearDeviceTimedOut();
    EXPECT_EQ(SG_Open((scratch.path() + "/dev/frozen").c_str()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), path + ": the device did not answer in time\n");
    EXPECT_TRUE(SG_DeviceTimedOut()) << "the caller can tell a stopped machine from an absent one";
    SG_ClearDeviceTimedOut();
    EXPECT_EQ(SG_Open((scratch.path() + "/dev/absent").c_str()), -1);
    EXPECT_FALSE(SG_DeviceTimedOut());
    ::unsetenv("ZD_DEV_TIMEOUT_MS");
    ::close(listener);
}

// The library's system table is the device layer: a core path reaches the socket node.
TEST_F(DevLayer, TheManagementLibrarysSystemTableIsTheDeviceLayer) {
    const QMTL_SystemOps& sys = QMTL_Sys();
    const int fd = sys.Open("/dev/zdcfg0", O_RDWR | O_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(ZD_IsSocketNode(fd));
    EXPECT_EQ(sys.Flock(fd, LOCK_EX), 0);
    struct stat st;
    EXPECT_EQ(sys.Fstat(fd, &st), 0);
    EXPECT_TRUE(S_ISBLK(st.st_mode));
    EXPECT_EQ(sys.Close(fd), 0);
    WaitReleases(1);
}

}  // namespace
