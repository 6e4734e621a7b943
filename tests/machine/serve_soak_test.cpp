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

#include "served_machine.h"
#include "zd/program_run.h"
#include "zd/scratch_dir.h"
#include "zd_devlayer.h"
#include "zd_frames.h"

namespace {

// Each seed starts a daemon on fresh files and keeps a byte vector of what its disk should hold.
// Forty rounds alternate four blocking device-layer transfers with one batch of NBD requests,
// every write going to both disk and vector and every read being compared with the vector. A batch
// is drained before the next round, so the two paths never overlap in time. A last read of the
// whole disk ends the seed, and the daemon is then stopped.
constexpr uint64_t kSectors = 16384;  // 8 MB
constexpr uint64_t kBytes = kSectors * 512;

// Unset, non-numeric, zero and negative values all fall back to two seeds.
int Seeds() {
    const char* s = std::getenv("ZD_BRIDGE_SOAK_SEEDS");
    const int n = s != nullptr ? std::atoi(s) : 0;
    return n > 0 ? n : 2;
}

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

        // The seed fixes every choice and data byte, so seed 5 repeats its requests whenever N is
        // at least 5; the order of NBD answers may still differ.
        std::mt19937_64 rng(static_cast<uint64_t>(seed) * 0x9E3779B97F4A7C15ull);
        // Starts as zeros because the disk is new for each seed: a read of sectors not yet written
        // must return zeros.
        std::vector<uint8_t> shadow(kBytes, 0);
        const int node = ZD_Open("/dev/sda", O_RDWR);
        ASSERT_GE(node, 0) << std::strerror(errno);
        zd::test::NbdClient nbd(root + "/dev/sda.nbd");
        ASSERT_TRUE(nbd.ok());
        uint64_t cookie = 0;
        for (int round = 0; round < 40; round++) {
            // Frames: one transfer at a time.
            for (int i = 0; i < 4; i++) {
                // The bound on lba keeps the transfer on the disk: with count 256 the highest lba
                // is 16128, ending exactly at sector 16384.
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
                // For a read, data only supplies the length; for a write it holds the bytes sent.
                bool read;
                uint64_t offset;
                std::vector<uint8_t> data;
            };
            std::map<uint64_t, Flight> flights;
            // At most one request per slot and batch, so the order in which requests complete
            // cannot change the expected bytes.
            std::vector<bool> busy(kSectors / 64, false);  // 32 KB slots
            const int n = 1 + static_cast<int>(rng() % 32);
            for (int i = 0; i < n; i++) {
                const uint64_t slot = rng() % busy.size();
                // A slot drawn twice is skipped, so a batch may hold fewer than n requests, but at
                // least one.
                if (busy[slot]) continue;
                busy[slot] = true;
                // The range stays inside its slot: slot 3 with 60 sectors starts at 192 to 196 and
                // ends by 256.
                const uint64_t sectors = 1 + rng() % 64, first = slot * 64 + rng() % (64 - sectors + 1);
                Flight f{rng() % 2 == 0, first * 512, std::vector<uint8_t>(sectors * 512)};
                if (!f.read) {
                    for (auto& b : f.data) b = static_cast<uint8_t>(rng());
                    // Updating the shadow before the write is answered is sound, since no other
                    // request of this batch touches the slot.
                    std::memcpy(shadow.data() + f.offset, f.data.data(), f.data.size());
                }
                // Cookies keep counting across rounds, so an answer left over from an earlier
                // batch would match no flight.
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
                    // A read's payload follows its answer on the stream and must be taken before
                    // the next answer.
                    ASSERT_TRUE(nbd.Data(&data));
                    ASSERT_EQ(std::memcmp(data.data(), shadow.data() + it->second.offset, data.size()), 0)
                        << "NBD read at " << it->second.offset;
                }
                flights.erase(it);
            }
        }
        // Everything once more, through the frames.
        std::vector<uint8_t> all(kBytes);
        // Also catches damage to sectors that no random read visited after it happened.
        ASSERT_EQ(ZD_Pread(node, all.data(), all.size(), 0), static_cast<ssize_t>(all.size()));
        EXPECT_TRUE(all == shadow);
        ZD_Close(node);
        ::kill(pid, SIGTERM);
        // The daemon is not this process's child, so waitpid cannot wait for it; a pidfd polls
        // readable once the process ends.
        const int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (pfd >= 0) {
            pollfd p = {pfd, POLLIN, 0};
            // Without a timeout poll returns only on exit or on an error such as EINTR, which is
            // retried.
            while (::poll(&p, 1, -1) < 0) {
            }
            ::close(pfd);
        }
        ::unsetenv("ZD_ROOT");
    }
}

}  // namespace
