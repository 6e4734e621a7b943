// Reads and writes whose buffer cannot hold what their CDB asks for, sent through SG_IO to the
// disks of a stripe, a mirror, a parity array and a one-drive volume sharing four drives: every
// form (6, 10, 16 bytes) with no buffer and with a short one is refused with ILLEGAL REQUEST
// sense and reaches no drive; a buffer longer than the CDB's count moves only that count and
// reports the rest as residue.  After every case no member is failed, every array is still
// NORMAL, the kernel log holds no drive or array failure, and the data set down before all the
// cases read back unchanged.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <sim/blockdev.h>
#include <sim/machine_control.h>

#include <string>
#include <vector>

#include "qm_arrayops.h"
#include "qm_config.h"
#include "qm_configio.h"
#include "qm_coremodel.h"
#include "made_arrays.h"
#include "sg_io.h"
#include "zd/array_setup.h"
#include "zd/scratch_dir.h"
#include "zd/shadow.h"
#include "zd_rig.h"

namespace zd::test {
namespace {

constexpr uint32_t kTag = 77;
constexpr uint64_t kLba = 64;        // where each array's known data lie
constexpr uint32_t kBlocks = 8;      // what every case's CDB asks for

// A read or write CDB of `length` bytes (6, 10 or 16) for `blocks` sectors at `lba`.
std::vector<uint8_t> RwCdb(bool write, int length, uint64_t lba, uint32_t blocks) {
    std::vector<uint8_t> cdb(static_cast<size_t>(length), 0);
    switch (length) {
        case 6:
            cdb[0] = write ? 0x0A : 0x08;
            cdb[1] = static_cast<uint8_t>((lba >> 16) & 0x1F);
            cdb[2] = static_cast<uint8_t>(lba >> 8);
            cdb[3] = static_cast<uint8_t>(lba);
            cdb[4] = static_cast<uint8_t>(blocks);
            break;
        case 10:
            cdb[0] = write ? 0x2A : 0x28;
            for (int i = 0; i < 4; i++) cdb[static_cast<size_t>(2 + i)] = static_cast<uint8_t>(lba >> (24 - 8 * i));
            cdb[7] = static_cast<uint8_t>(blocks >> 8);
            cdb[8] = static_cast<uint8_t>(blocks);
            break;
        default:
            cdb[0] = write ? 0x8A : 0x88;
            for (int i = 0; i < 8; i++) cdb[static_cast<size_t>(2 + i)] = static_cast<uint8_t>(lba >> (56 - 8 * i));
            for (int i = 0; i < 4; i++) cdb[static_cast<size_t>(10 + i)] = static_cast<uint8_t>(blocks >> (24 - 8 * i));
            break;
    }
    return cdb;
}

class BufferTest : public MadeArraysTest {
protected:
    static void SetUpTestSuite() {
        const uint32_t cached = QM_LD_CACHE_READ | QM_LD_CACHE_WRITE;
        MakeArrays("zdraid_buffers", {
                                         {QM_RAID10N, 2, 1, {0, 1}, 16, 0, cached},                 // stripe
                                         {QM_RAID10N, 1, 2, {2, 3}, 16, QM_CREATE_INSTANTLY, 0},    // mirror, uncached
                                         {QM_RAID50, 1, 3, {0, 1, 2}, 16, QM_CREATE_INSTANTLY, 0},  // parity, uncached
                                         {QM_VOLUME, 1, 1, {3}, 16, 0, 0},                          // one drive, uncached
                                     });
    }

    // Every array NORMAL with no failed element, and no drive or array failure logged.
    static void ExpectHealthy(const std::string& what) {
        for (const MadeArray& m : *made_) {
            const QM_CoreLogicalDevice* a = QM_SlotArray(m.slot);
            ASSERT_NE(a, nullptr) << what;
            EXPECT_EQ(a->State, static_cast<uint32_t>(QM_LOGICAL_STATE_NORMAL)) << what << ": array slot " << m.slot;
            for (uint32_t i = 0; i < a->FirstCount; i++)
                for (uint32_t e = 0; e < a->SecondCount; e++)
                    EXPECT_FALSE(a->Element(i, e)->IsIoFailed()) << what << ": array slot " << m.slot << " element "
                                                                 << i << "/" << e;
        }
        EXPECT_EQ(LogLines("Drive failed"), 0u) << what << "\n" << LogText();
        EXPECT_EQ(LogLines("has gone"), 0u) << what << "\n" << LogText();
    }

};

TEST_F(BufferTest, ShortAndMissingBuffersAreRefusedAndFailNothing) {
    Boot([&](ZdMachine&, std::vector<sim::hw::Drive*>&) {
        ASSERT_EQ(sim::LoadModule("zdraid"), 0) << LogText();
        const char* products[] = {"Array 01", "Array 02", "Array 03", "Array 04"};
        std::vector<int> fds;
        for (const char* product : products) {
            const std::string disk = DiskOf(product);
            ASSERT_FALSE(disk.empty()) << product << "\n" << LogText();
            fds.push_back(sim::blockdev::Open(disk, O_RDWR));
            ASSERT_GE(fds.back(), 0);
        }
        // Known data on every array, through full-sized writes.
        std::vector<uint8_t> known(kBlocks * 512);
        for (size_t a = 0; a < fds.size(); a++) {
            for (uint32_t s = 0; s < kBlocks; s++) SectorPattern(kTag + uint32_t(a), kLba + s, &known[s * 512]);
            const SgResult w = SendSg(fds[a], RwCdb(true, 10, kLba, kBlocks), known.size(), true, known);
            ASSERT_EQ(w.ret, 0);
            ASSERT_EQ(w.hdr.status, 0) << products[a];
        }
        sim::ClearLog();
        ExpectHealthy("after the known data");

        // Buffers of `bytes` for a CDB asking kBlocks sectors: none, one sector, one short of all.
        const size_t shortBuffers[] = {0, 512, (kBlocks - 1) * 512};
        const int forms[] = {6, 10, 16};
        for (size_t a = 0; a < fds.size(); a++)
            for (int form : forms)
                for (bool write : {false, true})
                    for (size_t bytes : shortBuffers) {
                        const std::string what = std::string(products[a]) + (write ? " WRITE(" : " READ(") +
                                                 std::to_string(form) + ") with " + std::to_string(bytes) + " bytes";
                        SCOPED_TRACE(what);
                        std::vector<uint8_t> out(bytes, 0x5A);
                        const SgResult r = SendSg(fds[a], RwCdb(write, form, kLba, kBlocks), bytes, write, out);
                        ASSERT_EQ(r.ret, 0);
                        EXPECT_EQ(r.hdr.host_status, 0);
                        EXPECT_EQ(r.hdr.status, 2) << "CHECK CONDITION";
                        EXPECT_EQ(r.sense[0], 0xF0);
                        EXPECT_EQ(r.sense[2], 5) << "ILLEGAL REQUEST";
                        EXPECT_EQ(r.sense[12], 0x24) << "invalid field in the CDB";
                        ExpectHealthy(what);
                    }

        // A CDB asking nothing, with no buffer, is a good no-op; a buffer longer than the CDB's
        // count moves that count and leaves the rest as residue.
        for (size_t a = 0; a < fds.size(); a++)
            for (int form : {10, 16})
                for (bool write : {false, true}) {
                    SCOPED_TRACE(std::string(products[a]) + " form " + std::to_string(form) + (write ? " write" : " read"));
                    const SgResult none = SendSg(fds[a], RwCdb(write, form, kLba, 0), 0, write);
                    ASSERT_EQ(none.ret, 0);
                    EXPECT_EQ(none.hdr.status, 0);
                    EXPECT_EQ(none.hdr.host_status, 0);
                    ExpectHealthy("zero-count CDB");
                    if (write) continue;
                    const SgResult r = SendSg(fds[a], RwCdb(false, form, kLba, 1), kBlocks * 512);
                    ASSERT_EQ(r.ret, 0);
                    EXPECT_EQ(r.hdr.status, 0);
                    EXPECT_EQ(r.hdr.resid, static_cast<int>((kBlocks - 1) * 512));
                    EXPECT_TRUE(MatchesShadow(kTag + uint32_t(a), kLba, r.data.data(), "first sector"));
                    ExpectHealthy("long buffer");
                }

        // Nothing was written by any refused or residual case.
        for (size_t a = 0; a < fds.size(); a++) {
            const SgResult r = SendSg(fds[a], RwCdb(false, 10, kLba, kBlocks), kBlocks * 512);
            ASSERT_EQ(r.ret, 0);
            ASSERT_EQ(r.hdr.status, 0);
            for (uint32_t s = 0; s < kBlocks; s++)
                EXPECT_TRUE(MatchesShadow(kTag + uint32_t(a), kLba + s, &r.data[s * 512], products[a]));
        }
        for (int fd : fds) EXPECT_EQ(sim::blockdev::Close(fd), 0);
        ASSERT_EQ(sim::UnloadModule("zdraid"), 0) << LogText();
        EXPECT_TRUE(sim::Leaks().Zero()) << sim::Leaks().Describe();
    });
}

}  // namespace
}  // namespace zd::test
