// Seeded READ and WRITE frames of every CDB form sent through the device layer to the disks
// of a stripe, a mirror and a parity array on zdsim: CDB bytes mutated, buffers missing,
// short, exact or longer than the CDB asks.  A buffer short of the CDB's count is refused with
// ILLEGAL REQUEST; no case fails a drive or changes an array's state, which the kernel log
// would show (checked after every case) and the array listing shows at the end.
// ZD_REQUEST_MUTATION_SEEDS=N runs more seeds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <scsi/sg.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "served_machine.h"
#include "zd/program_run.h"
#include "zd/scratch_dir.h"

namespace zd::test {
namespace {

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

TEST(RequestMutation, MissingAndShortBuffersFailNoDriveAndNoArray) {
    ScratchDir dir("zd_request_mutation");
    Daemon d(dir.path(), "", "512M");
    ASSERT_EQ(d.Start().status, 0);
#ifdef ZDADM_PATH
    ASSERT_EQ(Zdadm({"-M", "-id", "-d", "1", "2", "3", "4"}).status, 0);
    const std::vector<std::vector<std::string>> creates = {
        {"-C", "-r0", "-d", "1", "2", "-s", "64", "-n", "stripe"},
        {"-C", "-r1", "-d", "3", "4", "-s", "64", "-ns", "-ca", "nc", "-n", "mirror"},
        {"-C", "-r5", "-d", "1", "2", "3", "-s", "64", "-ns", "-ca", "nc", "-n", "parity"},
    };
    const char* nodes[] = {"sda", "sdb", "sdc"};
    for (size_t i = 0; i < creates.size(); i++) {
        const ProgramRun c = Zdadm(creates[i]);
        ASSERT_EQ(c.status, 0) << i << c.out << c.err << Zdadm({"-M", "-qa"}).out;
        ASSERT_TRUE(d.WaitForNode(std::string(nodes[i]) + ".nbd"));
    }
    std::vector<int> fds;
    std::vector<uint64_t> sectors;
    for (const char* node : nodes) {
        fds.push_back(ZD_Open((std::string("/dev/") + node).c_str(), O_RDWR));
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
#endif
}

}  // namespace
}  // namespace zd::test
