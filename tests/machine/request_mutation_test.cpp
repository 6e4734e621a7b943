// Requests sent through the device layer to the disks of a stripe, a mirror and a parity
// array on one zdsim (one test: the machine's start takes seconds):
// - Seeded READ and WRITE frames of every CDB form: CDB bytes mutated, buffers missing, short,
//   exact or longer than the CDB asks.  A buffer short of the CDB's count is refused with
//   ILLEGAL REQUEST; no case fails a drive or changes an array's state, which the kernel log
//   would show (checked after every case) and the array listing shows at the end.
//   ZD_REQUEST_MUTATION_SEEDS=N runs more seeds.
// - SG_IO commands that move no data (refused, vendor, a write said to come from the device)
//   right after another client's read: nothing of that read comes back or reaches a disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <scsi/sg.h>
#include <string.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "served_machine.h"
#include "zd/program_run.h"
#include "zd/scratch_dir.h"

namespace zd::test {
namespace {
#ifdef ZDADM_PATH

constexpr int kCasesPerSeed = 120;

int Seeds() {
    const char* s = std::getenv("ZD_REQUEST_MUTATION_SEEDS");
    const int n = s != nullptr ? std::atoi(s) : 0;
    return n > 0 ? n : 2;
}

// A read or write CDB of `length` bytes for `blocks` at `lba`.
std::vector<uint8_t> RwCdb(bool write, int length, uint64_t lba, uint32_t blocks) {
    std::vector<uint8_t> cdb(static_cast<size_t>(length), 0);
    if (length == 6) {
        cdb[0] = write ? 0x0A : 0x08;
        cdb[1] = static_cast<uint8_t>((lba >> 16) & 0x1F);
        cdb[2] = static_cast<uint8_t>(lba >> 8);
        cdb[3] = static_cast<uint8_t>(lba);
        cdb[4] = static_cast<uint8_t>(blocks);
    } else if (length == 10) {
        cdb[0] = write ? 0x2A : 0x28;
        for (int i = 0; i < 4; i++) cdb[static_cast<size_t>(2 + i)] = static_cast<uint8_t>(lba >> (24 - 8 * i));
        cdb[7] = static_cast<uint8_t>(blocks >> 8);
        cdb[8] = static_cast<uint8_t>(blocks);
    } else {
        cdb[0] = write ? 0x8A : 0x88;
        for (int i = 0; i < 8; i++) cdb[static_cast<size_t>(2 + i)] = static_cast<uint8_t>(lba >> (56 - 8 * i));
        for (int i = 0; i < 4; i++) cdb[static_cast<size_t>(10 + i)] = static_cast<uint8_t>(blocks >> (24 - 8 * i));
    }
    return cdb;
}

// Bytes the CDB asks to move, and whether it reaches past `sectors`.
uint64_t AskedBytes(const std::vector<uint8_t>& c) {
    uint64_t blocks = 0;
    if (c.size() == 6)
        blocks = c[4] != 0 ? c[4] : 256;
    else if (c.size() == 10)
        blocks = uint64_t{c[7]} << 8 | c[8];
    else
        for (int i = 10; i < 14; i++) blocks = blocks << 8 | c[static_cast<size_t>(i)];
    return blocks * 512;
}

// The machine: four 512 MB disks, a stripe of disks 1-2 (sda), a mirror of disks 3-4 (sdb)
// and a parity array of disks 1-3 (sdc), the last two without a cache.
class ServedArrays : public ::testing::Test {
protected:
    static constexpr const char* kNodes[] = {"sda", "sdb", "sdc"};
    void SetUp() override {
        dir_ = std::make_unique<ScratchDir>("zd_request_mutation");
        daemon_ = std::make_unique<Daemon>(dir_->path(), "", "512M");
        ASSERT_EQ(daemon_->Start().status, 0);
        ASSERT_EQ(Zdadm({"-M", "-id", "-d", "1", "2", "3", "4"}).status, 0);
        const std::vector<std::vector<std::string>> creates = {
            {"-C", "-r0", "-d", "1", "2", "-s", "64", "-n", "stripe"},
            {"-C", "-r1", "-d", "3", "4", "-s", "64", "-ns", "-ca", "nc", "-n", "mirror"},
            {"-C", "-r5", "-d", "1", "2", "3", "-s", "64", "-ns", "-ca", "nc", "-n", "parity"},
        };
        for (size_t i = 0; i < creates.size(); i++) {
            const ProgramRun c = Zdadm(creates[i]);
            ASSERT_EQ(c.status, 0) << i << c.out << c.err << Zdadm({"-M", "-qa"}).out;
            ASSERT_TRUE(daemon_->WaitForNode(std::string(kNodes[i]) + ".nbd"));
        }
    }
    static int OpenNode(const char* node) { return ZD_Open((std::string("/dev/") + node).c_str(), O_RDWR); }
    // The disk image behind port `port` of the controller.
    std::string Image(int port) const { return dir_->path() + "/machine/zd-disk" + std::to_string(port) + ".img"; }

    void MissingAndShortBuffersFailNoDriveAndNoArray();
    void SgIoHandsBackOnlyWhatTheDeviceMoved();

    std::unique_ptr<ScratchDir> dir_;
    std::unique_ptr<Daemon> daemon_;
};

TEST_F(ServedArrays, RequestsFailNoDriveNorCarryAnotherClientsData) {
    {
        SCOPED_TRACE("READ and WRITE frames, mutated");
        MissingAndShortBuffersFailNoDriveAndNoArray();
    }
    {
        SCOPED_TRACE("SG_IO that moves no data");
        SgIoHandsBackOnlyWhatTheDeviceMoved();
    }
}

void ServedArrays::MissingAndShortBuffersFailNoDriveAndNoArray() {
    Daemon& d = *daemon_;
    const char* const* nodes = kNodes;
    std::vector<int> fds;
    std::vector<uint64_t> sectors;
    for (const char* node : kNodes) {
        fds.push_back(OpenNode(node));
        ASSERT_GE(fds.back(), 0) << node;
        const Sg cap = SendSg(fds.back(), {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SG_DXFER_FROM_DEV, std::vector<uint8_t>(8));
        ASSERT_EQ(cap.result, 0);
        ASSERT_EQ(cap.h.status, 0);
        uint64_t last = 0;
        for (int b = 0; b < 4; b++) last = last << 8 | cap.data[static_cast<size_t>(b)];
        sectors.push_back(last + 1);
    }
    const size_t failuresBefore = Count(d.Log(), "Drive failed") + Count(d.Log(), "has gone");
    ASSERT_EQ(failuresBefore, 0u) << d.Log();

    int refused = 0, good = 0;
    for (int seed = 1; seed <= Seeds(); seed++) {
        std::mt19937_64 rng(0x5EED7000u + static_cast<unsigned>(seed));
        const auto below = [&](uint64_t n) { return n == 0 ? 0 : rng() % n; };
        for (int n = 0; n < kCasesPerSeed; n++) {
            const size_t a = below(fds.size());
            const int form = below(3) == 0 ? 6 : below(2) == 0 ? 10 : 16;
            const bool write = below(2) == 0;
            const uint32_t blocks = 1 + static_cast<uint32_t>(below(16));
            const uint64_t limit = form == 6 ? std::min<uint64_t>(sectors[a], 1u << 21) : sectors[a];
            uint64_t lba = below(limit - blocks);
            if (below(10) == 0) lba = sectors[a] - 1 + below(4);  // at or past the end
            std::vector<uint8_t> cdb = RwCdb(write, form, lba, blocks);
            if (below(4) == 0) cdb[form == 6 ? 4 : form == 10 ? 7 + below(2) : 10 + below(4)] = static_cast<uint8_t>(rng());
            // The buffer: none, short of the CDB's count, the CDB's count, or longer.
            const uint64_t asked = AskedBytes(cdb);
            const int kind = static_cast<int>(below(4));
            size_t bytes = kind == 0 ? 0
                           : kind == 1 ? static_cast<size_t>(below(asked > 0 ? asked : 1))
                           : kind == 2 ? static_cast<size_t>(asked)
                                       : static_cast<size_t>(asked + 512 * (1 + below(4)));
            if (bytes > (1u << 20)) bytes = 1u << 20;  // a CDB count mutated large: that is short too
            const std::string what = "seed " + std::to_string(seed) + " case " + std::to_string(n) + " node " +
                                     nodes[a] + (write ? " write(" : " read(") + std::to_string(form) + ") lba " +
                                     std::to_string(lba) + " asks " + std::to_string(asked) + " buffer " +
                                     std::to_string(bytes);
            SCOPED_TRACE(what);
            const int direction = bytes == 0 ? SG_DXFER_NONE : write ? SG_DXFER_TO_DEV : SG_DXFER_FROM_DEV;
            const Sg r = SendSg(fds[a], cdb, direction, std::vector<uint8_t>(bytes, 0x3C));
            ASSERT_EQ(r.result, 0);
            const uint64_t end = lba + asked / 512;
            if (bytes < asked) {
                refused++;
                EXPECT_EQ(r.h.status, 2) << "CHECK CONDITION";
                EXPECT_EQ(r.sense[2] & 0x0F, 5) << "ILLEGAL REQUEST";
                EXPECT_EQ(r.sense[12], 0x24);
            } else if (end <= sectors[a]) {
                good++;
                EXPECT_EQ(r.h.status, 0);
                EXPECT_EQ(r.h.host_status, 0);
                EXPECT_EQ(r.h.resid, static_cast<int>(bytes - asked));
            }
            // No drive failed and no array changed state.
            const std::string log = d.Log();
            ASSERT_EQ(Count(log, "Drive failed") + Count(log, "has gone"), 0u) << log;
        }
    }
    EXPECT_GT(refused, kCasesPerSeed / 4) << "the seeds reach refusals";
    EXPECT_GT(good, kCasesPerSeed / 4) << "and sound transfers";
    for (int fd : fds) ZD_Close(fd);
    const ProgramRun query = Zdadm({"-M", "-qa"});
    EXPECT_EQ(Count(query.out, " NORMAL"), 3u) << query.out;
    EXPECT_EQ(Count(query.out, "CRITICAL") + Count(query.out, "OFFLINE"), 0u) << query.out;
}

// One client reads 64 KB of the stripe and goes; another then sends the mirror commands that
// move no data.  It gets back only what the device moved (nothing: its buffer stays as it was,
// the residue is the whole transfer), and nothing of the first client's bytes reaches the
// mirror's sectors or its disk image.
void ServedArrays::SgIoHandsBackOnlyWhatTheDeviceMoved() {
    constexpr size_t kBytes = 65536;
    std::mt19937_64 rng(0x5EED46u);
    std::vector<uint8_t> secret(kBytes), mine(kBytes);
    for (auto& b : secret) b = static_cast<uint8_t>(rng());
    for (auto& b : mine) b = static_cast<uint8_t>(rng());
    const std::vector<uint8_t> write10 = {0x2A, 0, 0, 0, 0, 0, 0, 0, 128, 0};
    const std::vector<uint8_t> read10 = {0x28, 0, 0, 0, 0, 0, 0, 0, 128, 0};
    const std::vector<uint8_t> sync10 = {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0};

    const int mirror = OpenNode("sdb");
    ASSERT_GE(mirror, 0);
    ASSERT_EQ(SendSg(mirror, write10, SG_DXFER_TO_DEV, mine).h.status, 0);

    struct Case {
        const char* what;
        std::vector<uint8_t> cdb;
        int result;        // of the ioctl
        int error;         // errno when refused
        uint8_t status;    // SCSI status when it ran
    } cases[] = {
        {"READ(12), which the core refuses", {0xA8, 0, 0, 0, 0, 0, 0, 0, 0, 128, 0, 0}, 0, 0, 2},
        {"a vendor command", {0xC5, 0, 0, 0, 0, 0, 0, 0, 128, 0}, 0, 0, 2},
        {"WRITE(10) with its data said to come from the device", write10, -1, EINVAL, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // The first client: its bytes pass through the kernel's pages, then it closes.
        const int stripe = OpenNode("sda");
        ASSERT_GE(stripe, 0);
        ASSERT_EQ(SendSg(stripe, write10, SG_DXFER_TO_DEV, secret).h.status, 0);
        const Sg back = SendSg(stripe, read10, SG_DXFER_FROM_DEV, std::vector<uint8_t>(kBytes));
        ASSERT_EQ(back.h.status, 0);
        ASSERT_TRUE(back.data == secret);
        ZD_Close(stripe);

        errno = 0;
        const Sg r = SendSg(mirror, k.cdb, SG_DXFER_FROM_DEV, std::vector<uint8_t>(kBytes, 0x5A));
        EXPECT_EQ(r.result, k.result);
        if (k.result < 0) {
            EXPECT_EQ(errno, k.error);
        } else {
            EXPECT_EQ(r.h.status, k.status);
            EXPECT_EQ(r.h.resid, static_cast<int>(kBytes)) << "nothing was moved";
        }
        EXPECT_TRUE(r.data == std::vector<uint8_t>(kBytes, 0x5A)) << "the buffer is the caller's own";
    }
    // The mirror holds what its client wrote, on the disk too.
    const Sg now = SendSg(mirror, read10, SG_DXFER_FROM_DEV, std::vector<uint8_t>(kBytes));
    ASSERT_EQ(now.h.status, 0);
    EXPECT_TRUE(now.data == mine);
    ASSERT_EQ(SendSg(mirror, sync10, SG_DXFER_NONE, {}).h.status, 0);
    ZD_Close(mirror);
    std::ifstream image(Image(3), std::ios::binary);
    ASSERT_TRUE(image.good());
    std::vector<char> chunk(8u << 20);
    bool mineFound = false;
    for (size_t at = 0; image; at += chunk.size()) {
        image.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        const size_t n = static_cast<size_t>(image.gcount());
        EXPECT_EQ(::memmem(chunk.data(), n, secret.data(), 512), nullptr) << "the stripe's bytes on the mirror's disk at " << at;
        if (::memmem(chunk.data(), n, mine.data(), 512) != nullptr) mineFound = true;
    }
    EXPECT_TRUE(mineFound) << "the mirror's own bytes are on its disk";
#endif
}

}  // namespace
}  // namespace zd::test
