// Seeded soak of the bridge's data paths against a shadow copy: a served disk written and
// read at random through READ/WRITE frames (the device layer) and through an NBD connection
// with many requests in flight, every byte checked.  ZD_BRIDGE_SOAK_SEEDS=N runs more seeds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "zd/program_run.h"
#include "zd/scratch_dir.h"
#include "zd_devlayer.h"
#include "zd_frames.h"

namespace {

constexpr uint64_t kSectors = 16384;  // 8 MB
constexpr uint64_t kBytes = kSectors * 512;

int Seeds() {
    const char* s = std::getenv("ZD_BRIDGE_SOAK_SEEDS");
    const int n = s != nullptr ? std::atoi(s) : 0;
    return n > 0 ? n : 2;
}

void P(std::vector<uint8_t>* b, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; i++) b->push_back(static_cast<uint8_t>(v >> (8 * (n - 1 - i))));
}
uint64_t Be(const uint8_t* p, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++) v = v << 8 | p[i];
    return v;
}

// A raw NBD client in the transmission phase.
class Nbd {
public:
    explicit Nbd(const std::string& path) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        uint8_t hello[18];
        ok_ = ok_ && ZD_ReadFull(fd_, hello, sizeof hello);
        std::vector<uint8_t> go;
        P(&go, 3, 4);  // fixed newstyle, no zeroes
        P(&go, 0x49484156454F5054ull, 8);
        P(&go, 7, 4);
        P(&go, 9, 4);
        P(&go, 3, 4);
        go.insert(go.end(), {'s', 'd', 'a', 0, 0});
        ok_ = ok_ && ZD_WriteFull(fd_, go.data(), go.size());
        for (;;) {  // option replies up to the ACK
            uint8_t h[20];
            if (!ok_ || !ZD_ReadFull(fd_, h, sizeof h)) {
                ok_ = false;
                break;
            }
            std::vector<uint8_t> data(Be(h + 16, 4));
            ok_ = ZD_ReadFull(fd_, data.data(), data.size());
            if (Be(h + 12, 4) != 3) {  // not INFO: the ACK
                ok_ = ok_ && Be(h + 12, 4) == 1;
                break;
            }
        }
    }
    ~Nbd() { ::close(fd_); }
    bool ok() const { return ok_; }
    bool Send(uint16_t type, uint64_t cookie, uint64_t offset, const std::vector<uint8_t>& data, uint32_t length) {
        std::vector<uint8_t> r;
        P(&r, 0x25609513, 4);
        P(&r, 0, 2);
        P(&r, type, 2);
        P(&r, cookie, 8);
        P(&r, offset, 8);
        P(&r, length, 4);
        r.insert(r.end(), data.begin(), data.end());
        return ZD_WriteFull(fd_, r.data(), r.size());
    }
    // One reply: error and cookie.
    bool Answer(uint32_t* error, uint64_t* cookie) {
        uint8_t h[16];
        if (!ZD_ReadFull(fd_, h, sizeof h) || Be(h, 4) != 0x67446698u) return false;
        *error = static_cast<uint32_t>(Be(h + 4, 4));
        *cookie = Be(h + 8, 8);
        return true;
    }
    bool Data(std::vector<uint8_t>* into) { return ZD_ReadFull(fd_, into->data(), into->size()); }

private:
    int fd_;
    bool ok_ = false;
};

TEST(BridgeSoak, FramesAndNbdAgreeWithAShadowCopy) {
    for (int seed = 1; seed <= Seeds(); seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        zd::test::ScratchDir scratch("zdsim_soak");
        const std::string root = scratch.path() + "/R";
        ::setenv("ZDSIM_TEST_TARGETS", ("0:0:QUILLMAR:Array 01:1.00:" + std::to_string(kSectors)).c_str(), 1);
        ::setenv("ZD_ROOT", root.c_str(), 1);
        const zd::test::ProgramRun start = zd::test::RunProgram({ZDSIM_TESTHOST, "--daemon", "--root", root, "--dir",
                                                                 scratch.path() + "/m", "--disk-size", "16M",
                                                                 "--controller", "za0241-4", "--seed",
                                                                 std::to_string(seed)});
        ASSERT_EQ(start.status, 0) << start.err;
        std::ifstream pidFile(root + "/var/run/zdsim.pid");
        pid_t pid = 0;
        pidFile >> pid;

        std::mt19937_64 rng(static_cast<uint64_t>(seed) * 0x9E3779B97F4A7C15ull);
        std::vector<uint8_t> shadow(kBytes, 0);
        const int node = ZD_Open("/dev/sda", O_RDWR);
        ASSERT_GE(node, 0) << std::strerror(errno);
        Nbd nbd(root + "/dev/sda.nbd");
        ASSERT_TRUE(nbd.ok());
        uint64_t cookie = 0;
        for (int round = 0; round < 40; round++) {
            // Frames: one transfer at a time.
            for (int i = 0; i < 4; i++) {
                const uint64_t count = 1 + rng() % 256, lba = rng() % (kSectors - count + 1);
                std::vector<uint8_t> buffer(count * 512);
                if (rng() % 2 == 0) {
                    for (auto& b : buffer) b = static_cast<uint8_t>(rng());
                    ASSERT_EQ(ZD_Pwrite(node, buffer.data(), buffer.size(), static_cast<off_t>(lba * 512)),
                              static_cast<ssize_t>(buffer.size()));
                    std::memcpy(shadow.data() + lba * 512, buffer.data(), buffer.size());
                } else {
                    ASSERT_EQ(ZD_Pread(node, buffer.data(), buffer.size(), static_cast<off_t>(lba * 512)),
                              static_cast<ssize_t>(buffer.size()));
                    ASSERT_EQ(std::memcmp(buffer.data(), shadow.data() + lba * 512, buffer.size()), 0)
                        << "frames read of " << count << " at " << lba;
                }
            }
            // NBD: up to 32 requests in flight on disjoint ranges, answered in any order.
            struct Flight {
                bool read;
                uint64_t offset;
                std::vector<uint8_t> data;
            };
            std::map<uint64_t, Flight> flights;
            std::vector<bool> busy(kSectors / 64, false);  // 32 KB slots
            const int n = 1 + static_cast<int>(rng() % 32);
            for (int i = 0; i < n; i++) {
                const uint64_t slot = rng() % busy.size();
                if (busy[slot]) continue;
                busy[slot] = true;
                const uint64_t sectors = 1 + rng() % 64, first = slot * 64 + rng() % (64 - sectors + 1);
                Flight f{rng() % 2 == 0, first * 512, std::vector<uint8_t>(sectors * 512)};
                if (!f.read) {
                    for (auto& b : f.data) b = static_cast<uint8_t>(rng());
                    std::memcpy(shadow.data() + f.offset, f.data.data(), f.data.size());
                }
                ASSERT_TRUE(nbd.Send(f.read ? 0 : 1, ++cookie, f.offset, f.read ? std::vector<uint8_t>() : f.data,
                                     static_cast<uint32_t>(f.data.size())));
                flights.emplace(cookie, std::move(f));
            }
            while (!flights.empty()) {
                uint32_t error = 0;
                uint64_t got = 0;
                ASSERT_TRUE(nbd.Answer(&error, &got));
                ASSERT_EQ(error, 0u);
                auto it = flights.find(got);
                ASSERT_NE(it, flights.end()) << "cookie " << got;
                if (it->second.read) {
                    std::vector<uint8_t> data(it->second.data.size());
                    ASSERT_TRUE(nbd.Data(&data));
                    ASSERT_EQ(std::memcmp(data.data(), shadow.data() + it->second.offset, data.size()), 0)
                        << "NBD read at " << it->second.offset;
                }
                flights.erase(it);
            }
        }
        // Everything once more, through the frames.
        std::vector<uint8_t> all(kBytes);
        ASSERT_EQ(ZD_Pread(node, all.data(), all.size(), 0), static_cast<ssize_t>(all.size()));
        EXPECT_TRUE(all == shadow);
        ZD_Close(node);
        ::kill(pid, SIGTERM);
        const int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (pfd >= 0) {
            pollfd p = {pfd, POLLIN, 0};
            while (::poll(&p, 1, -1) < 0) {
            }
            ::close(pfd);
        }
        ::unsetenv("ZD_ROOT");
    }
}

}  // namespace
