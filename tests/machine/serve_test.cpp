// zdsim serving, run as a child (its test build, whose memory-backed host driver presents a
// configuration device at id 16 and a disk at id 0), reached through the user-space device
// layer only and through standard NBD clients: the daemon's start, nodes, listings, frames,
// locks, NBD exports, bad input, SIGTERM and a restart after SIGKILL.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/hdreg.h>
#include <poll.h>
#include <scsi/sg.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "served_machine.h"
#include "zd/program_run.h"
#include "zd_devlayer.h"
#include "zd_frames.h"

namespace {

namespace fs = std::filesystem;
using zd::test::SendSg;
using zd::test::Sg;
using zd::test::Slurp;
using zd::test::WaitGone;

constexpr const char* kTargets = "16:3:QUILLMAR:Configuration:V1.1:2048;0:0:QUILLMAR:Array 01:1.00:131072";
constexpr uint64_t kDiskBytes = 131072ull * 512;

// A client socket connected to the Unix socket at `path`.
int ConnectTo(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    return s;
}

class Served : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Begin({}); }
    static void Begin(const std::vector<std::string>& more) {
        scratch_ = new std::string(MakeScratch());
        ::setenv("ZDSIM_TEST_TARGETS", kTargets, 1);
        ::setenv("ZD_ROOT", Root().c_str(), 1);
        const zd::test::ProgramRun r = StartDaemon(more);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    static void TearDownTestSuite() {
        Stop(SIGTERM);
        std::error_code ec;
        fs::remove_all(*scratch_, ec);
        delete scratch_;
        ::unsetenv("ZD_ROOT");
    }
    static std::string MakeScratch() {
        char tmpl[] = "/tmp/zdsim_serve.XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) std::abort();
        return tmpl;
    }
    static std::string Root() { return *scratch_ + "/R"; }
    // `more`: options beyond the suite's.
    static zd::test::ProgramRun StartDaemon(const std::vector<std::string>& more = {}) {
        std::vector<std::string> args = {ZDSIM_TESTHOST, "--daemon", "--root", Root(), "--dir", *scratch_ + "/machine",
                                         "--disk-size", "64M", "--controller", "za0241-4"};
        args.insert(args.end(), more.begin(), more.end());
        return zd::test::RunProgram(args);
    }
    static pid_t DaemonPid() { return static_cast<pid_t>(std::atoi(Slurp(Root() + "/var/run/zdsim.pid").c_str())); }
    static void Stop(int sig) {
        const pid_t pid = DaemonPid();
        if (pid <= 0) return;
        ::kill(pid, sig);
        WaitGone(pid);
    }
    static int OpenNode(const std::string& name) { return ZD_Open(("/dev/" + name).c_str(), O_RDWR | O_NONBLOCK); }

    static std::string* scratch_;
};
std::string* Served::scratch_ = nullptr;

TEST_F(Served, TheDaemonServesTheConfigurationNodeAndItsListings) {
    const std::string dev = Root() + "/dev";
    struct stat st;
    ASSERT_EQ(::stat((dev + "/zdcfg0").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(fs::exists(dev + "/zdcfg0.lock"));
    EXPECT_FALSE(fs::exists(dev + "/zdcfg0.nbd"));
    const std::string log = Slurp(Root() + "/var/log/kern.log");
    EXPECT_NE(log.find("<5>Attached Config Processor zdcfg0 at scsi0, channel 0, id 16, lun 0"), std::string::npos) << log;
    EXPECT_EQ(log.find("READ CAPACITY failed"), std::string::npos);
    const std::string scsi = Slurp(Root() + "/proc/scsi/scsi");
    EXPECT_NE(scsi.find("Id: 16"), std::string::npos) << scsi;
    EXPECT_NE(scsi.find("QUILLMAR"), std::string::npos) << scsi;
    EXPECT_NE(scsi.find("Configuration"), std::string::npos) << scsi;
    EXPECT_GT(DaemonPid(), 0);
    // A second machine on the same root is refused while this one serves.
    const zd::test::ProgramRun second = StartDaemon();
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("already serves " + Root()), std::string::npos) << second.err;
    EXPECT_EQ(second.out, "") << "a refused machine says nothing of serving";
    EXPECT_TRUE(fs::is_socket(Root() + "/dev/zdcfg0"));
}

// The images, EEPROM and flash files are the serving machine's for its life: a second
// machine on them, on another root or as a timed run, ends at once, naming the holder, and
// touches none of them.
TEST_F(Served, ASecondMachineOnTheSameFilesIsRefused) {
    std::vector<std::pair<std::string, fs::file_time_type>> files;
    for (const auto& entry : fs::directory_iterator(*scratch_ + "/machine"))
        files.push_back({entry.path().string(), fs::last_write_time(entry.path())});
    ASSERT_GE(files.size(), 5u) << "four images and the controller's files";
    const std::string holder = "in use by another machine (pid " + std::to_string(DaemonPid()) + ": ";
    const std::vector<std::vector<std::string>> runs = {
        {ZDSIM_TESTHOST, "--daemon", "--root", *scratch_ + "/R2", "--dir", *scratch_ + "/machine", "--disk-size", "64M",
         "--controller", "za0241-4"},
        {ZDSIM_TESTHOST, "--root", *scratch_ + "/R3", "--dir", *scratch_ + "/machine", "--disk-size", "64M",
         "--controller", "za0241-4"},
        {ZDSIM_TESTHOST, "--seconds", "1", "--fast", "--dir", *scratch_ + "/machine", "--disk-size", "64M",
         "--controller", "za0241-4"},
    };
    for (const auto& args : runs) {
        SCOPED_TRACE(args[1]);
        const zd::test::ProgramRun run = zd::test::RunProgram(args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find(holder), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("--root " + Root()), std::string::npos) << "the holder's command line names it";
    }
    EXPECT_FALSE(fs::exists(*scratch_ + "/R2/var/run/zdsim.pid"));
    for (const auto& [path, time] : files) EXPECT_EQ(fs::last_write_time(path), time) << path;
    EXPECT_TRUE(fs::is_socket(Root() + "/dev/zdcfg0"));
}

TEST_F(Served, FramesReachTheConfigurationDevice) {
    const int fd = OpenNode("zdcfg0");
    ASSERT_GE(fd, 0) << std::strerror(errno);
    Sg inq = SendSg(fd, {0x12, 0, 0, 0, 36, 0}, SG_DXFER_FROM_DEV, std::vector<uint8_t>(36));
    ASSERT_EQ(inq.result, 0);
    EXPECT_EQ(inq.data[0] & 0x1f, 3);
    EXPECT_EQ(std::string(inq.data.begin() + 8, inq.data.begin() + 16), "QUILLMAR");
    EXPECT_EQ(std::string(inq.data.begin() + 16, inq.data.begin() + 29), "Configuration");
    EXPECT_EQ(std::string(inq.data.begin() + 32, inq.data.begin() + 36), "V1.1");
    // WRITE(10) then READ(10) of two blocks.
    std::vector<uint8_t> out(1024);
    for (size_t i = 0; i < out.size(); i++) out[i] = static_cast<uint8_t>(i * 13 + 1);
    EXPECT_EQ(SendSg(fd, {0x2a, 0, 0, 0, 0, 4, 0, 0, 2, 0}, SG_DXFER_TO_DEV, out).result, 0);
    Sg back = SendSg(fd, {0x28, 0, 0, 0, 0, 4, 0, 0, 2, 0}, SG_DXFER_FROM_DEV, std::vector<uint8_t>(1024));
    ASSERT_EQ(back.result, 0);
    EXPECT_EQ(back.data, out);
    // An unsupported command: status, driver status and sense come back.
    Sg bad = SendSg(fd, {0xee, 0, 0, 0, 0, 0}, SG_DXFER_NONE, {});
    ASSERT_EQ(bad.result, 0);
    EXPECT_EQ(bad.h.status, 2);
    EXPECT_EQ(bad.h.driver_status & 0x0f, 0x08);
    EXPECT_GT(bad.h.sb_len_wr, 0);
    EXPECT_EQ(bad.sense[2] & 0x0f, 5);
    // The kernel's refusal passes through.
    sg_io_hdr_t h{};
    uint8_t cdb[6] = {0x12, 0, 0, 0, 36, 0};
    uint8_t data[36];
    h.interface_id = 'X';
    h.cmd_len = 6;
    h.cmdp = cdb;
    h.dxfer_direction = SG_DXFER_FROM_DEV;
    h.dxfer_len = 36;
    h.dxferp = data;
    errno = 0;
    EXPECT_EQ(ZD_Ioctl(fd, SG_IO, &h), -1);
    EXPECT_EQ(errno, EINVAL);
    struct hd_geometry g{};
    ASSERT_EQ(ZD_Ioctl(fd, HDIO_GETGEO, &g), 0);
    EXPECT_EQ(g.heads, 64);
    EXPECT_EQ(g.sectors, 32);
    EXPECT_EQ(g.cylinders, 1);
    struct stat st;
    ASSERT_EQ(ZD_Fstat(fd, &st), 0);
    EXPECT_TRUE(S_ISBLK(st.st_mode));
    EXPECT_GT(major(st.st_rdev), 0u);
    EXPECT_EQ(minor(st.st_rdev), 0u);
    // A plain read of the configuration node is refused by its driver.
    char buffer[512];
    EXPECT_EQ(ZD_Pread(fd, buffer, sizeof buffer, 0), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(ZD_Close(fd), 0);
}

TEST_F(Served, TheLockWaitsForItsHoldersClose) {
    const std::string order = *scratch_ + "/order";
    fs::remove(order);
    int toB[2], fromB[2];
    ASSERT_EQ(::pipe(toB), 0);
    ASSERT_EQ(::pipe(fromB), 0);
    const pid_t b = ::fork();
    if (b == 0) {
        char go;
        if (::read(toB[0], &go, 1) != 1) _exit(4);
        const int fd = OpenNode("zdcfg0");
        char c = fd >= 0 && ZD_Flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK ? 'o' : 'x';
        ::write(fromB[1], &c, 1);
        if (ZD_Flock(fd, LOCK_EX) != 0) _exit(3);
        std::ofstream(order, std::ios::app) << "B locked\n";
        ZD_Close(fd);
        _exit(c == 'o' ? 0 : 2);
    }
    const int a = OpenNode("zdcfg0");
    ASSERT_GE(a, 0);
    ASSERT_EQ(ZD_Flock(a, LOCK_EX), 0);
    ASSERT_EQ(::write(toB[1], "g", 1), 1);
    char c = 0;
    ASSERT_EQ(::read(fromB[0], &c, 1), 1);
    EXPECT_EQ(c, 'o');
    std::ofstream(order, std::ios::app) << "A closes\n";
    ZD_Close(a);
    int status = 0;
    ASSERT_EQ(::waitpid(b, &status, 0), b);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(Slurp(order), "A closes\nB locked\n");
    for (int fd : {toB[0], toB[1], fromB[0], fromB[1]}) ::close(fd);
}

TEST_F(Served, TheDiskIsServedAsANodeAListingAndAnNbdExport) {
    const std::string dev = Root() + "/dev";
    EXPECT_TRUE(fs::is_socket(dev + "/sda"));
    EXPECT_TRUE(fs::is_socket(dev + "/sda.nbd"));
    const std::string sys = Root() + "/sys/bus/scsi/drivers/sd/0:0:0:0";
    EXPECT_EQ(Slurp(sys + "/vendor"), "QUILLMAR\n");
    EXPECT_EQ(Slurp(sys + "/model"), "Array 01        \n");
    EXPECT_EQ(fs::read_symlink(sys + "/block").filename(), "sda");
    const std::string partitions = Slurp(Root() + "/proc/partitions");
    EXPECT_NE(partitions.find(" sda\n"), std::string::npos) << partitions;
    EXPECT_EQ(partitions.find("zdcfg"), std::string::npos) << partitions;

    // 1 MB through WRITE frames, read back.
    const int fd = OpenNode("sda");
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> out(1 << 20), in(1 << 20);
    std::mt19937 rng(5);
    for (auto& v : out) v = static_cast<uint8_t>(rng());
    ASSERT_EQ(ZD_Pwrite(fd, out.data(), out.size(), 3 << 20), static_cast<ssize_t>(out.size()));
    ASSERT_EQ(ZD_Pread(fd, in.data(), in.size(), 3 << 20), static_cast<ssize_t>(in.size()));
    EXPECT_TRUE(in == out);
    ZD_Close(fd);

    const std::string uri = "nbd+unix:///sda?socket=" + dev + "/sda.nbd";
    const zd::test::ProgramRun info = zd::test::RunProgram({"nbdinfo", "--size", uri});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(info.out, std::to_string(kDiskBytes) + "\n");
    // 16 MB of random data in and out again.
    std::vector<uint8_t> random(16u << 20);
    for (auto& v : random) v = static_cast<uint8_t>(rng());
    const std::string file = *scratch_ + "/random", copy = *scratch_ + "/copy";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(random.data()), random.size());
    ASSERT_EQ(zd::test::RunProgram({"nbdcopy", "--flush", file, uri}).status, 0);
    ASSERT_EQ(zd::test::RunProgram({"nbdcopy", uri, copy}).status, 0);
    const std::string back = Slurp(copy);
    ASSERT_EQ(back.size(), kDiskBytes);
    EXPECT_EQ(std::memcmp(random.data(), back.data(), random.size()), 0);
}

// A client sending garbage is closed; one vanishing with NBD requests in flight leaves the
// machine serving others.
TEST_F(Served, BadClientsLeaveTheOthersServed) {
    const auto connect = ConnectTo;
    const int good = OpenNode("zdcfg0");
    ASSERT_GE(good, 0);
    {
        const int s = connect(Root() + "/dev/zdcfg0");
        ZD_FrameHeader h{ZD_FRAME_MAGIC, 0x77, 0, 0, 0};  // unknown kind
        ASSERT_TRUE(ZD_WriteFull(s, &h, sizeof h));
        ZD_FrameHeader reply{};
        ASSERT_TRUE(ZD_ReadFull(s, &reply, sizeof reply));
        EXPECT_EQ(reply.result, -EINVAL);
        char c;
        EXPECT_EQ(::read(s, &c, 1), 0);  // closed
        ::close(s);
    }
    {
        const int s = connect(Root() + "/dev/zdcfg0");
        const char shortFrame[5] = {'Z', 'D', 'F', 'R', 0};
        ASSERT_TRUE(ZD_WriteFull(s, shortFrame, sizeof shortFrame));
        ::close(s);
    }
    const pid_t child = ::fork();
    if (child == 0) {  // NBD requests sent, the client gone before any answer
        const int s = connect(Root() + "/dev/sda.nbd");
        uint8_t hello[18];
        ZD_ReadFull(s, hello, sizeof hello);
        const uint8_t flags[4] = {0, 0, 0, 3};
        ZD_WriteFull(s, flags, 4);
        const uint8_t go[] = {0x49, 0x48, 0x41, 0x56, 0x45, 0x4F, 0x50, 0x54, 0, 0, 0, 7, 0, 0, 0, 9, 0, 0, 0, 3, 's', 'd', 'a', 0, 0};
        ZD_WriteFull(s, go, sizeof go);
        for (int i = 0; i < 32; i++) {
            uint8_t r[28] = {0x25, 0x60, 0x95, 0x13, 0, 0, 0, 0};
            r[15] = static_cast<uint8_t>(i);
            r[21] = static_cast<uint8_t>(i);  // offset i * 64 KB
            r[25] = 1;                        // 64 KB
            ZD_WriteFull(s, r, sizeof r);
        }
        _exit(0);
    }
    ::waitpid(child, nullptr, 0);
    int version = 0;
    EXPECT_EQ(ZD_Ioctl(good, SG_GET_VERSION_NUM, &version), 0);
    EXPECT_GT(version, 0);
    ZD_Close(good);
    const zd::test::ProgramRun info = zd::test::RunProgram({"nbdinfo", "--size", "nbd+unix:///sda?socket=" + Root() + "/dev/sda.nbd"});
    EXPECT_EQ(info.status, 0) << info.err;
}

// 256 NBD clients of one export at once (the daemon's limit here): each is served
// (handshake, a read) while all are connected; one more is refused and leaves the others
// served; the daemon serves on after they leave.
class Crowded : public Served {
protected:
    // A daemon of its own, whose connection limit is 256.
    static void SetUpTestSuite() {
        ::setenv("ZDSIM_MAX_CONNECTIONS", "256", 1);
        Served::SetUpTestSuite();
        ::unsetenv("ZDSIM_MAX_CONNECTIONS");
    }
};
TEST_F(Crowded, TwoHundredFiftySixNbdConnectionsAreServedTogether) {
    constexpr int kClients = 256;
    const std::string path = Root() + "/dev/sda.nbd";
    const auto connect = [&] { return ConnectTo(path); };
    std::vector<int> clients;
    for (int i = 0; i < kClients; i++) {
        const int s = connect();
        clients.push_back(s);
        uint8_t hello[18];
        ASSERT_TRUE(ZD_ReadFull(s, hello, sizeof hello)) << "client " << i << " was refused";
        const uint8_t flags[4] = {0, 0, 0, 3};  // fixed newstyle, no zeroes
        ASSERT_TRUE(ZD_WriteFull(s, flags, 4));
        const uint8_t name[] = {0x49, 0x48, 0x41, 0x56, 0x45, 0x4F, 0x50, 0x54, 0, 0, 0, 1, 0, 0, 0, 3, 's', 'd', 'a'};
        ASSERT_TRUE(ZD_WriteFull(s, name, sizeof name));
        uint8_t exportInfo[10];  // size and transmission flags
        ASSERT_TRUE(ZD_ReadFull(s, exportInfo, sizeof exportInfo)) << "client " << i;
        uint64_t size = 0;
        for (int b = 0; b < 8; b++) size = size << 8 | exportInfo[b];
        ASSERT_EQ(size, kDiskBytes);
    }
    {
        const int extra = connect();
        uint8_t hello[18];
        EXPECT_FALSE(ZD_ReadFull(extra, hello, sizeof hello)) << "one past the limit is refused";
        ::close(extra);
    }
    // A read on every connection, all sent before any answer is taken.
    for (int i = 0; i < kClients; i++) {
        uint8_t r[28] = {0x25, 0x60, 0x95, 0x13, 0, 0, 0, 0};
        r[14] = static_cast<uint8_t>(i >> 8);
        r[15] = static_cast<uint8_t>(i);         // cookie i
        r[21] = static_cast<uint8_t>(i);         // offset i * 64 KB
        r[26] = 0x10;                             // 4 KB
        ASSERT_TRUE(ZD_WriteFull(clients[static_cast<size_t>(i)], r, sizeof r));
    }
    for (int i = 0; i < kClients; i++) {
        uint8_t head[16];
        ASSERT_TRUE(ZD_ReadFull(clients[static_cast<size_t>(i)], head, sizeof head)) << "client " << i;
        EXPECT_EQ(head[0], 0x67);
        EXPECT_EQ(head[4] | head[5] | head[6] | head[7], 0) << "client " << i << " error";
        EXPECT_EQ(head[14] << 8 | head[15], i) << "cookie";
        std::vector<uint8_t> data(4096);
        ASSERT_TRUE(ZD_ReadFull(clients[static_cast<size_t>(i)], data.data(), data.size())) << "client " << i;
    }
    for (int s : clients) ::close(s);
    EXPECT_EQ(::kill(DaemonPid(), 0), 0) << "the daemon is alive";
    // Connections count until their threads have wound down; then new ones are taken again.
    EXPECT_TRUE(zd::test::PollUntil([&] {
        const int s = connect();
        uint8_t hello[18];
        const bool served = ZD_ReadFull(s, hello, sizeof hello);
        ::close(s);
        return served;
    }));
    const zd::test::ProgramRun info = zd::test::RunProgram({"nbdinfo", "--size", "nbd+unix:///sda?socket=" + path});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(info.out, std::to_string(kDiskBytes) + "\n");
}

// Many clients with many large requests in flight, more than the machine's memory: every
// request ends whole and right, none fails for want of memory, and the machine serves on.
// The requests' bytes pass through pages the machine lends outside it (copied there): reads
// and writes in flight together carry their own bytes, and clients gone with reads in flight
// leave the transfer room whole.
class SmallMachine : public Served {
protected:
    static void SetUpTestSuite() { Begin({"--memory", "64M"}); }
    // zdsim's answer to "room".
    static std::string Room() {
        const zd::test::ProgramRun r =
            zd::test::RunProgram({ZDSIM_TESTHOST, "--control", "room", "--root", Root(), "--dir", *scratch_ + "/machine"});
        return r.out;
    }
};
TEST_F(SmallMachine, ManyConnectionsWithLargeRequestsInFlightAllEndWhole) {
    constexpr size_t kMiB = 1 << 20;
    constexpr size_t kDiskMiB = kDiskBytes / kMiB;
    constexpr size_t kClients = 16;
    constexpr size_t kReads = 6, kWrites = 4;  // each client's: 96 MiB of reads in flight at once
    std::vector<std::vector<uint8_t>> bytes(kDiskMiB);
    std::mt19937_64 rng(46);
    for (auto& b : bytes) {
        b.resize(kMiB);
        for (size_t i = 0; i < kMiB; i += 8) {
            const uint64_t v = rng();
            std::memcpy(b.data() + i, &v, 8);
        }
    }
    std::vector<std::unique_ptr<zd::test::NbdClient>> clients;
    for (size_t c = 0; c < kClients; c++) {
        clients.push_back(std::make_unique<zd::test::NbdClient>(Root() + "/dev/sda.nbd"));
        ASSERT_TRUE(clients.back()->ok()) << "client " << c;
    }
    // Writes: each client its own slice; reads all over the disk.
    const size_t slice = kDiskMiB / kClients;
    const auto place = [&](size_t c, size_t j, bool write) {
        return write ? c * slice + j % slice : (c * 7 + j * 5) % kDiskMiB;
    };
    // Takes `each` answers of every client: each must succeed, and a read's data must be what
    // `want(c, cookie)` names (none for a write); `wrong` counts the reads that came back wrong.
    std::vector<uint8_t> data(kMiB);
    using Want = std::function<const std::vector<uint8_t>*(size_t c, uint64_t cookie)>;
    const auto take = [&](size_t each, const Want& want, size_t* wrong) {
        for (size_t c = 0; c < kClients; c++)
            for (size_t j = 0; j < each; j++) {
                uint32_t error = 0;
                uint64_t cookie = 0;
                ASSERT_TRUE(clients[c]->Answer(&error, &cookie)) << "client " << c;
                ASSERT_EQ(error, 0u) << "client " << c << " request " << cookie;
                const std::vector<uint8_t>* expected = want(c, cookie);
                if (expected == nullptr) continue;
                ASSERT_TRUE(clients[c]->Data(&data));
                if (data != *expected) (*wrong)++;
            }
    };
    for (const bool write : {true, false}) {
        SCOPED_TRACE(write ? "writes" : "reads");
        const size_t each = write ? kWrites : kReads;
        for (size_t c = 0; c < kClients; c++)
            for (size_t j = 0; j < each; j++) {
                const size_t at = place(c, j, write);
                ASSERT_TRUE(clients[c]->Send(write ? 1 : 0, j, at * kMiB, write ? bytes[at] : std::vector<uint8_t>(),
                                             static_cast<uint32_t>(kMiB)));
            }
        size_t wrong = 0;
        ASSERT_NO_FATAL_FAILURE(take(
            each,
            [&](size_t c, uint64_t cookie) { return write ? nullptr : &bytes[place(c, cookie, false)]; },
            &wrong));
        EXPECT_EQ(wrong, 0u) << "reads that came back wrong";
    }
    // Together: each client writes the first half of its slice anew and reads the second half
    // of the next client's.
    {
        for (size_t c = 0; c < kClients; c++)
            for (size_t j = 0; j < slice; j++) {
                const size_t at = j < slice / 2 ? c * slice + j : ((c + 1) % kClients) * slice + j;
                if (j < slice / 2)
                    for (size_t i = 0; i < kMiB; i += 4096) bytes[at][i] ^= 0x5a;
                ASSERT_TRUE(clients[c]->Send(j < slice / 2 ? 1 : 0, j, at * kMiB,
                                             j < slice / 2 ? bytes[at] : std::vector<uint8_t>(), static_cast<uint32_t>(kMiB)));
            }
        size_t wrong = 0;
        ASSERT_NO_FATAL_FAILURE(take(
            slice,
            [&](size_t c, uint64_t cookie) {
                return cookie < slice / 2 ? nullptr : &bytes[((c + 1) % kClients) * slice + cookie];
            },
            &wrong));
        EXPECT_EQ(wrong, 0u) << "reads beside writes that came back wrong";
        // The writes landed: the whole disk read back.
        for (size_t at = 0; at < kDiskMiB; at++) ASSERT_TRUE(clients[0]->Send(0, at, at * kMiB, {}, static_cast<uint32_t>(kMiB)));
        for (size_t k = 0; k < kDiskMiB; k++) {
            uint32_t error = 0;
            uint64_t cookie = 0;
            ASSERT_TRUE(clients[0]->Answer(&error, &cookie));
            ASSERT_EQ(error, 0u);
            ASSERT_TRUE(clients[0]->Data(&data));
            EXPECT_TRUE(data == bytes[cookie]) << "MiB " << cookie;
        }
    }
    // Clients gone with their reads in flight, none answered: the machine ends them, and the
    // pages lent for them go back, so the room is whole again.
    for (size_t c = 0; c < 4; c++) {
        zd::test::NbdClient gone(Root() + "/dev/sda.nbd");
        ASSERT_TRUE(gone.ok());
        for (size_t j = 0; j < 16; j++) ASSERT_TRUE(gone.Send(0, j, ((c + j) % kDiskMiB) * kMiB, {}, static_cast<uint32_t>(kMiB)));
    }
    std::string room;
    EXPECT_TRUE(zd::test::PollUntil([&] {
        room = Room();
        return room.find(" holds 0 of ") != std::string::npos && room.find(" 0 transfers; 0 waiting") != std::string::npos;
    })) << room;
    EXPECT_NE(room.find(" of 8388608 bytes"), std::string::npos) << "an eighth of the machine's 64 MB: " << room;
    {
        std::vector<uint8_t> data(kMiB);
        uint32_t error = 0;
        uint64_t cookie = 0;
        ASSERT_TRUE(clients[1]->Send(0, 7, 5 * kMiB, {}, static_cast<uint32_t>(kMiB)));
        ASSERT_TRUE(clients[1]->Answer(&error, &cookie));
        EXPECT_EQ(error, 0u);
        ASSERT_TRUE(clients[1]->Data(&data));
        EXPECT_TRUE(data == bytes[5]) << "served on after the clients left";
    }
    clients.clear();
    const std::string log = Slurp(Root() + "/var/log/kern.log");
    EXPECT_EQ(log.find("page allocation failure"), std::string::npos);
    EXPECT_EQ(log.find("I/O error"), std::string::npos);
    EXPECT_EQ(::kill(DaemonPid(), 0), 0) << "the daemon is alive";
}

// A client the machine cannot take any more learns why: the device layer and zdadm say that
// the machine refused the connection; the daemon logs the first refusal of each burst.
class Refusing : public Served {
protected:
    // A daemon of its own, which serves four connections at once.
    static void SetUpTestSuite() {
        ::setenv("ZDSIM_MAX_CONNECTIONS", "4", 1);
        Served::SetUpTestSuite();
        ::unsetenv("ZDSIM_MAX_CONNECTIONS");
    }
};
TEST_F(Refusing, ARefusedClientLearnsWhyAndEachBurstIsLoggedOnce) {
    const std::string path = Root() + "/dev/sda.nbd";
    const std::string logPath = Root() + "/var/log/kern.log";
    const std::string logged = "zdsim: connections to the machine refused: too many connections (4 served at once)";
    std::vector<int> held;
    for (int i = 0; i < 4; i++) {
        held.push_back(ConnectTo(path));
        uint8_t hello[18];
        ASSERT_TRUE(ZD_ReadFull(held.back(), hello, sizeof hello)) << "client " << i;
    }
    int node = -1;
    for (size_t burst = 1; burst <= 2; burst++) {
        SCOPED_TRACE("burst " + std::to_string(burst));
        const zd::test::ProgramRun admin = zd::test::Zdadm({"-M", "-qa"});
        EXPECT_EQ(admin.status, 1);
        EXPECT_NE(admin.err.find("zdadm: the machine refused the connection to " + Root() + "/dev/zdcfg0 (too many connections)"),
                  std::string::npos)
            << admin.err;
        EXPECT_NE(admin.err.find("zdadm: the machine refused the connection (too many connections)"), std::string::npos)
            << admin.err;
        errno = 0;
        EXPECT_EQ(OpenNode("zdcfg0"), -1);
        EXPECT_EQ(errno, EUSERS);
        EXPECT_TRUE(ZD_ConnectionRefused());
        const int extra = ConnectTo(path);
        uint8_t hello[18];
        EXPECT_FALSE(ZD_ReadFull(extra, hello, sizeof hello)) << "an NBD client past the limit is closed";
        ::close(extra);
        EXPECT_TRUE(zd::test::WaitUntil(Root() + "/var/log", [&] { return zd::test::Count(Slurp(logPath), logged) >= burst; }));
        if (burst == 2) break;
        // One client leaves: the next connection is served, which ends the burst, and holds the
        // last place again.
        ::close(held.back());
        held.pop_back();
        ASSERT_TRUE(zd::test::PollUntil([&] { return (node = OpenNode("zdcfg0")) >= 0; }));
        EXPECT_FALSE(ZD_ConnectionRefused());
    }
    EXPECT_EQ(zd::test::Count(Slurp(logPath), logged), 2u) << "once per burst";
    ZD_Close(node);
    for (int s : held) ::close(s);
}

// Runs last: SIGKILL, a new daemon on the same files, then SIGTERM.
TEST_F(Served, ZRestartAfterSigkillAndEndOnSigterm) {
    Stop(SIGKILL);
    EXPECT_TRUE(fs::exists(Root() + "/dev/zdcfg0"));  // stale, left behind
    const zd::test::ProgramRun again = StartDaemon();
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    const int fd = OpenNode("zdcfg0");
    ASSERT_GE(fd, 0) << std::strerror(errno);
    int version = 0;
    EXPECT_EQ(ZD_Ioctl(fd, SG_GET_VERSION_NUM, &version), 0);
    ZD_Close(fd);
    Stop(SIGTERM);
    EXPECT_FALSE(fs::exists(Root() + "/dev/zdcfg0"));
    EXPECT_FALSE(fs::exists(Root() + "/dev/sda.nbd"));
    EXPECT_FALSE(fs::exists(Root() + "/var/run/zdsim.pid"));
    const std::string log = Slurp(Root() + "/var/log/kern.log");
    EXPECT_NE(log.find("exit_zdcfg: exiting zdcfg driver"), std::string::npos);
}

TEST(ServeRefusals, TheDaemonSaysWhyItCannotServe) {
    char tmpl[] = "/tmp/zdsim_refuse.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string scratch = tmpl;
    // The root is a file: nothing can be made below it.
    std::ofstream(scratch + "/file") << "x";
    const zd::test::ProgramRun r = zd::test::RunProgram({ZDSIM_TESTHOST, "--daemon", "--root", scratch + "/file", "--dir", scratch + "/m", "--disk-size",
                         "64M", "--controller", "za0241-4"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot write " + scratch + "/file/var/log/kern.log"), std::string::npos) << r.err;
    const zd::test::ProgramRun both = zd::test::RunProgram({ZDSIM_TESTHOST, "--daemon", "--seconds", "1"});
    EXPECT_EQ(both.status, 2);
    std::error_code ec;
    fs::remove_all(scratch, ec);
}

}  // namespace
