// zdraid over the real core with arrays on the drives: a RAID0 and a RAID1 of two drives each,
// made by a set-up boot of the core on the same images.  The arrays as SCSI disks, 1 MB moves
// at several places read back with virtual and physical scatter maps and high-memory data
// pages, the bytes on the members where the stripe and mirror maps put them, SG_IO answers of
// an array, and a drive hang under an SG_IO read whose midlayer time-out is shorter than the
// hardware's.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <sim/blockdev.h>
#include <sim/machine_control.h>
#include <sim/scsi_control.h>

#include <string>
#include <vector>

#include "qm_config.h"
#include "qm_configio.h"
#include "qm_map.h"
#include "message_spy.h"
#include "qm_sth_mailbox.h"
#include "sg_io.h"
#include "made_arrays.h"
#include "zd/array_setup.h"
#include "zd/scratch_dir.h"
#include "zd/shadow.h"
#include "zd_rig.h"

namespace zd::test {
namespace {

constexpr int kPorts[] = {0, 1, 2, 3};
constexpr uint64_t kMove = 2048;  // 1 MB in sectors

// The images and the arrays the set-up boot left on them, shared by the tests of the suite.
class ArrayTest : public MadeArraysTest {
protected:
    static void SetUpTestSuite() {
        const uint32_t cached = QM_LD_CACHE_READ | QM_LD_CACHE_WRITE;
        MakeArrays("zdraid_arrays", {
                                        {QM_RAID10N, 2, 1, {0, 1}, 32, 0, cached},                    // stripe
                                        {QM_RAID10N, 1, 2, {2, 3}, 32, QM_CREATE_INSTANTLY, cached},  // mirror
                                    });
    }

    static const MadeArray& Stripe() { return (*made_)[0]; }
    static const MadeArray& Mirror() { return (*made_)[1]; }
};

// Where the stripe keeps logical sector `lba`: (element, member sector), 64 KB chunks taken in
// turn from the two members.
std::pair<size_t, uint64_t> StripeSector(const MadeArray& a, uint64_t lba) {
    const uint64_t chunk = lba / 128;
    const size_t element = static_cast<size_t>(chunk % a.first);
    return {element, a.elements[element].userStart + (chunk / a.first) * 128 + lba % 128};
}

TEST_F(ArrayTest, TheSetUpBootLaidOutAStripeAndAMirror) {
    EXPECT_EQ(Stripe().first, 2u);
    EXPECT_EQ(Stripe().second, 1u);
    EXPECT_EQ(Stripe().capacity, 32u * 2048);
    EXPECT_EQ(Mirror().first, 1u);
    EXPECT_EQ(Mirror().second, 2u);
    EXPECT_EQ(Mirror().capacity, 32u * 2048);
    ASSERT_EQ(Stripe().elements.size(), 2u);
    ASSERT_EQ(Mirror().elements.size(), 2u);
    const int ports[] = {Stripe().elements[0].port, Stripe().elements[1].port, Mirror().elements[0].port,
                         Mirror().elements[1].port};
    for (size_t i = 0; i < 4; i++) EXPECT_EQ(ports[i], kPorts[i]);
    EXPECT_EQ(QM_CHUNK_SECTORS, 128u) << "the test's stripe map";
}

// 1 MB written at places that start and end inside chunks, on chunk edges and at the very end,
// read back through sd; after unload each sector lies on the member the maps name.
TEST_F(ArrayTest, OneMegabyteMovesReadBackAndLieOnTheMembers) {
    const struct {
        const char* params;
        bool highmem;
        bool physical;  // the driver's maps are physical: the core has the worker move the data
    } modes[] = {{"", false, false}, {"ForcePhysAddr=1", false, true}, {"", true, true}};
    uint32_t tag = 100;
    for (const auto& mode : modes) {
        SCOPED_TRACE(std::string("params \"") + mode.params + "\"" + (mode.highmem ? " highmem" : ""));
        tag += 10;
        Boot([&](ZdMachine&, std::vector<sim::hw::Drive*>& drives) {
            sim::scsi::SetDataPagesHighmem(mode.highmem);
            InstallMessageSpy();
            ASSERT_EQ(sim::LoadModule("zdraid", mode.params), 0) << LogText();
            const std::string names[] = {DiskOf("Array 01"), DiskOf("Array 02")};
            const MadeArray* arrays[] = {&Stripe(), &Mirror()};
            for (size_t i = 0; i < 2; i++) {
                SCOPED_TRACE(i);
                ASSERT_FALSE(names[i].empty()) << LogText();
                const uint64_t capacity = arrays[i]->capacity;
                bool found = false;
                for (const sim::blockdev::Disk& d : sim::blockdev::Disks())
                    if (d.name == names[i]) {
                        found = true;
                        EXPECT_EQ(d.capacity_sectors, capacity);
                    }
                EXPECT_TRUE(found);
                const uint64_t places[] = {0, 4096 + 100, 20001, capacity - kMove};
                const int fd = sim::blockdev::Open(names[i], O_RDWR);
                ASSERT_GE(fd, 0);
                std::vector<uint8_t> buf(kMove * 512);
                for (size_t p = 0; p < 4; p++) {
                    for (uint64_t s = 0; s < kMove; s++) SectorPattern(tag + uint32_t(p), places[p] + s, &buf[s * 512]);
                    ASSERT_EQ(sim::blockdev::Write(fd, buf.data(), buf.size(), places[p] * 512), long(buf.size()));
                }
                for (size_t p = 0; p < 4; p++) {
                    std::fill(buf.begin(), buf.end(), kUntouched);
                    ASSERT_EQ(sim::blockdev::Read(fd, buf.data(), buf.size(), places[p] * 512), long(buf.size()));
                    for (uint64_t s = 0; s < kMove; s++)
                        if (!MatchesShadow(tag + uint32_t(p), places[p] + s, &buf[s * 512], "read")) break;
                }
                EXPECT_EQ(sim::blockdev::Close(fd), 0);
            }
            EXPECT_EQ(MessagesSent(ZD_MSG_MEM_OP_DONE) != 0, mode.physical) << "list moves by the worker";
            ASSERT_EQ(sim::UnloadModule("zdraid"), 0) << LogText();
            EXPECT_TRUE(sim::Leaks().Zero()) << sim::Leaks().Describe();

            // What survives on the drives' media.
            std::vector<uint8_t> sector(512);
            for (size_t i = 0; i < 2; i++) {
                const MadeArray& a = *arrays[i];
                const uint64_t places[] = {0, 4096 + 100, 20001, a.capacity - kMove};
                for (size_t p = 0; p < 4; p++) {
                    bool ok = true;
                    for (uint64_t s = 0; s < kMove && ok; s++) {
                        const uint64_t lba = places[p] + s;
                        std::vector<std::pair<size_t, uint64_t>> copies;
                        if (i == 0)
                            copies.push_back(StripeSector(a, lba));
                        else
                            for (size_t e = 0; e < a.elements.size(); e++) copies.push_back({e, a.elements[e].userStart + lba});
                        for (const auto& [element, at] : copies) {
                            drives[static_cast<size_t>(a.elements[element].port)]->ReadDurable(at, 1, sector.data());
                            ok = ok && MatchesShadow(tag + uint32_t(p), lba,  sector.data(),
                                                     "member on port " + std::to_string(a.elements[element].port));
                        }
                    }
                }
            }
        });
    }
}

// SG_IO to an array: an opcode the core does not carry out fails with hardware-error sense and
// the driver's failure line; MODE SENSE(6) of page 8 fails without the line; INQUIRY for one
// byte gets that byte only.
TEST_F(ArrayTest, SgIoToAnArray) {
    Boot([&](ZdMachine&, std::vector<sim::hw::Drive*>&) {
        ASSERT_EQ(sim::LoadModule("zdraid", "debug=2"), 0) << LogText();
        const std::string disk = DiskOf("Array 01");
        ASSERT_FALSE(disk.empty()) << LogText();
        const int fd = sim::blockdev::Open(disk, O_RDWR);
        ASSERT_GE(fd, 0);
        const SgCase cases[] = {
            {"unsupported opcode", {0x3C, 0, 0, 0, 0, 0, 0, 0, 64, 0}, 64, 2, 1},
            {"mode sense page 8", {0x1A, 0, 0x08, 0, 64, 0}, 64, 2, 0},
            {"inquiry", {0x12, 0, 0, 0, 36, 0}, 36, 0, 0},
        };
        for (const SgCase& c : cases) {
            const SgResult r = ExpectSgAnswer(fd, c);
            EXPECT_EQ(LogLines("srb failed, status 0x6"), c.failure_lines) << c.what;
            if (c.status == 0) {
                EXPECT_EQ(std::string(r.data.begin() + 8, r.data.begin() + 24), "QUILLMARArray 01");
            }
        }
        // MODE SENSE(6) of page 3: the core answers its header, the command succeeds quietly.
        {
            const SgResult r = ExpectSgAnswer(fd, {"mode sense page 3", {0x1A, 0, 0x03, 0, 28, 0}, 28, 0, 0});
            EXPECT_EQ(r.data[1], 6) << "the core's mode header";
        }
        // INQUIRY for one byte gets the device type only; byte 1 (removable) needs room for it.
        const struct {
            size_t bytes;
            std::vector<uint8_t> head;
        } inquiries[] = {{1, {0x00}}, {2, {0x00, 0x80}}};
        for (const auto& q : inquiries) {
            SCOPED_TRACE(q.bytes);
            SgResult r = SendSg(fd, {0x12, 0, 0, 0, static_cast<uint8_t>(q.bytes), 0}, q.bytes);
            ASSERT_EQ(r.ret, 0);
            EXPECT_EQ(r.hdr.status, 0);
            EXPECT_EQ(r.hdr.resid, 0);
            EXPECT_EQ(r.data, q.head);
        }
        EXPECT_EQ(sim::blockdev::Close(fd), 0);
        ASSERT_EQ(sim::UnloadModule("zdraid"), 0);
        EXPECT_TRUE(sim::Leaks().Zero()) << sim::Leaks().Describe();
    });
}

// A member drive hangs under an SG_IO read whose time-out (1 s) is shorter than the hardware's:
// the midlayer's abort waits while the core holds the block and returns once the core gave it
// back after the hardware time-out and the reissue; nothing is left behind.
TEST_F(ArrayTest, AbortWaitsForAReadHeldByAHungDrive) {
    Boot([&](ZdMachine& m, std::vector<sim::hw::Drive*>& drives) {
        ASSERT_EQ(sim::LoadModule("zdraid"), 0) << LogText();
        const std::string disk = DiskOf("Array 01");
        ASSERT_FALSE(disk.empty()) << LogText();
        const int fd = sim::blockdev::Open(disk, O_RDWR);
        ASSERT_GE(fd, 0);
        // Sector 0 of the stripe lies on its first member.
        const int port = Stripe().elements[0].port;
        ASSERT_EQ(sim::RunFor(100 * sim::kMilli), sim::RunResult::kDone);
        m.controller(0).ClearCommandLog(port);
        drives[static_cast<size_t>(port)]->InjectHang(1, 0);
        sim::ClearLog();
        bool done = false;
        sim::Nanos returned = 0;
        SgResult r;
        sim::PostUserCall("sg", [&] {
            r = SendSg(fd, {0x28, 0, 0, 0, 0, 0, 0, 0, 8, 0}, 8 * 512, false, {}, 1000);
            returned = sim::Now();
            done = true;
        });
        ASSERT_EQ(sim::RunUntil([&] { return done; }, 120 * sim::kSecond), sim::RunResult::kDone) << LogText();
        ASSERT_EQ(r.ret, 0);
        // Time for the core to finish whatever it still does for the read.
        ASSERT_EQ(sim::RunFor(30 * sim::kSecond), sim::RunResult::kDone);

        // The drive: the hung read, then the core's reissue after the hardware's time-out.
        std::vector<sim::hw::CommandRecord> reads;
        for (const sim::hw::CommandRecord& c : m.controller(0).command_log(port).entries())
            if (c.lba >= Stripe().elements[0].userStart && c.lba < Stripe().elements[0].userStart + 128) reads.push_back(c);
        ASSERT_GE(reads.size(), 2u) << "the hung read and its reissue";
        EXPECT_EQ(reads[0].outcome == sim::hw::CommandRecord::Outcome::kOk, false) << "the first never ended by itself";
        const sim::hw::CommandRecord& reissue = reads[1];
        EXPECT_GE(reissue.issued, reads[0].issued + 3 * sim::kSecond);
        EXPECT_EQ(reissue.outcome, sim::hw::CommandRecord::Outcome::kOk);

        // The abort came at the midlayer's time-out and answered only once the block was back.
        size_t aborts = 0;
        sim::Nanos aborted = 0;
        for (const sim::LogLine& l : sim::Log())
            if (l.text.find("zd_eh_abort_cmd: scp") != std::string::npos) {
                aborts++;
                aborted = l.time;
            }
        EXPECT_EQ(aborts, 1u) << LogText();
        EXPECT_LT(aborted, reissue.issued) << "the abort waited through the hardware's time-out";
        EXPECT_GE(returned, reissue.ended) << "the command ended while the core still held its block";

        // The array serves the next read; unload leaves nothing (the block was freed once).
        SgResult again = SendSg(fd, {0x28, 0, 0, 0, 0, 0, 0, 0, 8, 0}, 8 * 512);
        EXPECT_EQ(again.ret, 0);
        EXPECT_EQ(again.hdr.status, 0);
        EXPECT_EQ(again.hdr.host_status, 0);
        EXPECT_EQ(sim::blockdev::Close(fd), 0);
        ASSERT_EQ(sim::UnloadModule("zdraid"), 0) << LogText();
        const sim::LeakCounters leaks = sim::Leaks();
        EXPECT_TRUE(leaks.Zero()) << leaks.Describe() << sim::DescribeLiveAllocations();
    });
}

}  // namespace
}  // namespace zd::test
