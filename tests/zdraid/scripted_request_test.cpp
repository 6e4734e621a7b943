// The request path through the midlayer to a core that emulates a disk: SG_IO answers and
// sense data, INQUIRY's byte 1, quiet MODE SENSE pages, refused blocks, the abort handler
// while the core holds a block, and a seeded soak of reads and writes against a shadow copy.
#include <fcntl.h>

#include <sim/blockdev.h>
#include <sim/scsi_control.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "scripted_fixture.h"
#include "sg_io.h"
#include "zd/shadow.h"

namespace zd::test {
namespace {

constexpr uint32_t kDiskSectors = 8192;

// The scripted core with a disk at target 0 and the configuration device, zdraid loaded.
void LoadWithDisk(ScriptedCore& core, const std::string& params = "") {
    ASSERT_EQ(sim::CallInKernel([&] {
                  core.AddDisk(0, kDiskSectors, "Array 01");
                  core.AddConfigDevice();
              }),
              sim::RunResult::kDone);
    ASSERT_EQ(sim::LoadModule("zdraid", params), 0) << LogText();
}

TEST_F(ScriptedTest, SgIoAnswersSenseAndInquiryBytes) {
  for (bool high : {false, true}) {
    SCOPED_TRACE(high ? "high-memory data pages" : "low-memory data pages");
    Boot([&](ScriptedCore& core) {
        sim::scsi::SetDataPagesHighmem(high);
        LoadWithDisk(core, "debug=2");
        std::vector<sim::blockdev::Disk> disks = sim::blockdev::Disks();
        ASSERT_EQ(disks.size(), 1u) << LogText();
        EXPECT_EQ(disks[0].name, "sda");
        EXPECT_EQ(disks[0].capacity_sectors, kDiskSectors);
        EXPECT_EQ(sim::UserModeHelperCalls().size(), 0u) << "the start-up sweep runs no helper";
        EXPECT_TRUE(driver::Present(0));
        EXPECT_FALSE(driver::Present(1));
        const int fd = sim::blockdev::Open("sda", O_RDWR);
        ASSERT_GE(fd, 0);

        // INQUIRY for one byte gets that byte only; byte 1 is the removable bit once there is
        // room for it (written into the scatter list's page, not over the list itself).
        const struct {
            size_t transfer;
            uint8_t allocation;
            std::vector<uint8_t> head;
        } inquiries[] = {
            {1, 1, {0x00}},
            {2, 1, {0x00, 0x80}},
            {2, 2, {0x00, 0x80}},
            {36, 36, {0x00, 0x80, 5, 2}},
        };
        for (const auto& q : inquiries) {
            SCOPED_TRACE(q.transfer);
            SgResult r = SendSg(fd, {0x12, 0, 0, 0, q.allocation, 0}, q.transfer);
            ASSERT_EQ(r.ret, 0);
            EXPECT_EQ(r.hdr.status, 0);
            EXPECT_EQ(std::vector<uint8_t>(r.data.begin(), r.data.begin() + static_cast<long>(q.head.size())), q.head);
            if (q.transfer == 36) {
                EXPECT_EQ(std::string(r.data.begin() + 8, r.data.begin() + 32), "QUILLMARArray 01        ");
            }
        }

        const SgCase cases[] = {
            {"unsupported opcode", {0x3C, 0, 0, 0, 0, 0, 0, 0, 64, 0}, 64, 2, 1},
            {"mode sense page 8", {0x1A, 0, 0x08, 0, 64, 0}, 64, 2, 0},
            {"mode sense page 0x0A", {0x1A, 0, 0x0A, 0, 64, 0}, 64, 2, 0},
            {"mode sense page 0x1C", {0x1A, 0, 0x1C, 0, 64, 0}, 64, 2, 1},
            {"mode sense page 3", {0x1A, 0, 0x03, 0, 28, 0}, 28, 0, 0},
            {"read past the end", {0x28, 0, 0, 0, 0x20, 0, 0, 0, 1, 0}, 512, 2, 1},
        };
        for (const SgCase& c : cases) ExpectSgAnswer(fd, c);
        EXPECT_EQ(LogLines("srb failed, status 0x4"), 1u) << "the bad length of the read";
        EXPECT_EQ(sim::blockdev::Close(fd), 0);
        UnloadClean();
    });
  }
}

TEST_F(ScriptedTest, RefusedBlocksEndAsFailuresAndMissingTargetsAsBadTarget) {
    Boot([](ScriptedCore& core) {
        LoadWithDisk(core);
        const uint8_t tur[6] = {0, 0, 0, 0, 0, 0};
        const struct {
            const char* what;
            uint32_t status;  // left in the refused block
            int result;
        } cases[] = {
            {"refused while pending", ZD_SRB_STS_PENDING, 0x02},
            {"refused with no device", ZD_SRB_STS_NO_DEVICE, 0x40000},
            {"refused with success", ZD_SRB_STS_SUCCESS, 0},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            core.srb_policy = [&](zd_srb_s* srb) {
                srb->status = c.status;
                return SrbAction::kRefuse;
            };
            int result = -2;
            InKernel([&] { result = driver::SendCommand(0, 0, 16, 0, tur, 6, nullptr, 0); });
            EXPECT_EQ(result & 0xFF00FF, c.result);
        }
        core.srb_policy = nullptr;
        EXPECT_GE(LogLines("STATUS_PENDING"), 1u);
        // The configuration device is gone from the core: the midlayer hears bad target.
        core.RemoveTarget(16);
        int result = -2;
        std::vector<uint8_t> inq(36, 0xEE);
        const uint8_t inquiry[6] = {0x12, 0, 0, 0, 36, 0};
        InKernel([&] { result = driver::SendCommand(0, 0, 16, 0, inquiry, 6, inq.data(), 36); });
        EXPECT_EQ(result, 0x40000);
        EXPECT_EQ(inq[1], 0x80) << "byte 1 is set whatever the status";
        UnloadClean();
    });
}

// A command whose request block cannot be allocated: the block is asked for once more at twice
// the size; when that fails too the driver says so (its level 8, the first size) and the midlayer
// hears the host is busy and sends the command again later.
TEST_F(ScriptedTest, ABlockThatCannotBeAllocatedIsAskedForAtTwiceTheSizeThenTheHostIsBusy) {
    Boot([](ScriptedCore& core) {
        LoadWithDisk(core, "debug=2");
        ASSERT_GE(driver::LogLevel(), 8);
        const uint8_t tur[6] = {0, 0, 0, 0, 0, 0};
        for (const int failures : {1, 2}) {
            SCOPED_TRACE(failures);
            static std::vector<size_t> sizes;
            static int left;
            sizes.clear();
            left = failures;
            sim::SetAllocFailHook([](sim::Allocator, const sim::AllocSite& site, size_t bytes) {
                if (std::string(site.func) != "zd_srb_alloc_bytes") return false;
                sizes.push_back(bytes);
                return left-- > 0;
            });
            int result = -2;
            InKernel([&] { result = driver::SendCommand(0, 0, 0, 0, tur, 6, nullptr, 0); });
            sim::SetAllocFailHook({});
            EXPECT_EQ(result, 0) << "the command is done in the end";
            ASSERT_GE(sizes.size(), 2u);
            EXPECT_EQ(sizes[1], 2 * sizes[0]);
            const std::string line = "zd_msg_send_srb: could not alloc " + std::to_string(sizes[0]) + " bytes for srb";
            EXPECT_EQ(LogHas(7, line), failures == 2) << LogText();  // level 8 reaches the log as debug
            if (failures == 2) {
                ASSERT_GE(sizes.size(), 3u);
                EXPECT_EQ(sizes[2], sizes[0]) << "sent again at the usual size";
            }
        }
        UnloadClean();
    });
}

// A read the core holds past the midlayer's time-out: the abort handler lets the midlayer go on
// only once the core has given the block back, so a retry never meets the block still in use.
TEST_F(ScriptedTest, AbortWaitsWhileTheCoreHoldsTheBlock) {
    Boot([](ScriptedCore& core) {
        LoadWithDisk(core, "debug=2");
        int reads = 0;
        bool first_done = false, retry_before_done = false;
        core.srb_policy = [&](zd_srb_s* srb) {
            if (srb->cdb.get() == nullptr || srb->cdb.get()[0] != 0x28) return SrbAction::kAnswer;
            if (++reads == 1) return SrbAction::kHold;
            if (!first_done) retry_before_done = true;
            return SrbAction::kAnswer;
        };
        const int fd = sim::blockdev::Open("sda", O_RDWR);
        ASSERT_GE(fd, 0);
        bool done = false;
        SgResult r;
        sim::PostUserCall("sg", [&] {
            r = SendSg(fd, {0x28, 0, 0, 0, 0, 8, 0, 0, 1, 0}, 512, false, {}, 1000);
            done = true;
        });
        ASSERT_EQ(sim::RunUntil([&] { return !core.held().empty(); }, 10 * sim::kSecond), sim::RunResult::kDone);
        ASSERT_EQ(sim::scsi::CommandsInDriver(0).size(), 1u);
        driver::WatchScsiDone(sim::scsi::CommandsInDriver(0)[0]);
        // The hardware gives up after 5 s; the core then ends the block.
        const sim::Nanos give_up = sim::Now() + 5 * sim::kSecond;
        std::function<void()> watch = [&] {
            if (sim::Now() < give_up) {
                core.AtNextTick(watch);
                return;
            }
            zd_srb_s* srb = core.held().front();
            core.held().pop_front();
            core.Answer(srb);
            first_done = true;
            core.Complete(srb, srb->status);
        };
        core.AtNextTick(watch);
        ASSERT_EQ(sim::RunUntil([&] { return done; }, 60 * sim::kSecond), sim::RunResult::kDone) << LogText();
        EXPECT_TRUE(first_done);
        EXPECT_FALSE(retry_before_done) << "a retry reached the core while it still held the first block";
        EXPECT_EQ(LogLines("zd_eh_abort_cmd: scp"), 1u) << LogText();
        EXPECT_GE(sim::Now(), give_up);
        EXPECT_EQ(driver::ScsiDoneCalls(), 0) << "the driver completed the command it had given up";
        EXPECT_EQ(sim::blockdev::Close(fd), 0);
        core.srb_policy = nullptr;
        UnloadClean();
    });
}

// An abort of a command still waiting in the driver's queue frees its block there: the core
// never sees it and the handler answers at once.
TEST_F(ScriptedTest, AnAbortOfAQueuedCommandFreesItsBlockUnsent) {
    Boot([](ScriptedCore& core) {
        LoadWithDisk(core, "debug=3");
        std::vector<uint32_t> reads_seen;  // sequence numbers of the READs the core was handed
        core.srb_policy = [&](zd_srb_s* srb) {
            if (srb->cdb.get() != nullptr && srb->cdb.get()[0] == 0x28) reads_seen.push_back(srb->seq_num);
            return SrbAction::kAnswer;
        };
        const int fd = sim::blockdev::Open("sda", O_RDWR);
        ASSERT_GE(fd, 0);
        InKernel([] { driver::HoldRequestTasklet(true); });
        bool done = false;
        sim::PostUserCall("sg", [&] {
            SendSg(fd, {0x28, 0, 0, 0, 0, 8, 0, 0, 1, 0}, 512, false, {}, 60000);
            done = true;
        });
        ASSERT_EQ(sim::RunUntil([] { return sim::scsi::CommandsInDriver(0).size() == 1; }, 10 * sim::kSecond),
                  sim::RunResult::kDone);
        sim::ClearLog();
        driver::WatchScsiDone(sim::scsi::CommandsInDriver(0)[0]);
        const sim::Nanos asked = sim::Now();
        EXPECT_EQ(sim::scsi::CallEhHandler(sim::scsi::EhStep::kAbort, sim::scsi::CommandsInDriver(0)[0]), 0x2002);
        EXPECT_LT(sim::Now() - asked, sim::kSecond) << "nothing to wait for";
        EXPECT_EQ(driver::ScsiDoneCalls(), 0);
        // The block went with the abort: its number, from the driver's line.
        uint32_t seq = ~0u;
        for (const sim::LogLine& l : sim::Log())
            if (l.text.find(" Aborted") != std::string::npos) sscanf(l.text.c_str(), "zd_msg_process_srb: seq_num %u", &seq);
        ASSERT_NE(seq, ~0u) << LogText();
        InKernel([] { driver::HoldRequestTasklet(false); });
        ASSERT_EQ(sim::RunUntil([&] { return done; }, 120 * sim::kSecond), sim::RunResult::kDone);
        EXPECT_EQ(std::count(reads_seen.begin(), reads_seen.end(), seq), 0) << "the aborted block reached the core";
        EXPECT_EQ(sim::blockdev::Close(fd), 0);
        core.srb_policy = nullptr;
        UnloadClean();
    });
}

// The reset handlers release every command of their scope and, like the abort, answer only
// once the core has given back the blocks it holds for them.
TEST_F(ScriptedTest, ResetsWaitForTheBlocksOfTheirScope) {
    using sim::scsi::EhStep;
    for (EhStep step : {EhStep::kDeviceReset, EhStep::kBusReset, EhStep::kHostReset}) {
        SCOPED_TRACE(static_cast<int>(step));
        Boot([&](ScriptedCore& core) {
            LoadWithDisk(core);
            core.srb_policy = [](zd_srb_s* srb) {
                return srb->cdb.get() != nullptr && srb->cdb.get()[0] == 0x28 ? SrbAction::kHold : SrbAction::kAnswer;
            };
            const int fd = sim::blockdev::Open("sda", O_RDWR);
            ASSERT_GE(fd, 0);
            bool done = false;
            sim::PostUserCall("sg", [&] {
                SendSg(fd, {0x28, 0, 0, 0, 0, 8, 0, 0, 1, 0}, 512, false, {}, 60000);
                done = true;
            });
            ASSERT_EQ(sim::RunUntil([&] { return !core.held().empty(); }, 10 * sim::kSecond), sim::RunResult::kDone);
            std::vector<scsi_cmnd*> in_driver = sim::scsi::CommandsInDriver(0);
            ASSERT_EQ(in_driver.size(), 1u);
            driver::WatchScsiDone(in_driver[0]);
            const sim::Nanos give_back = sim::Now() + 3 * sim::kSecond;
            std::function<void()> watch = [&] {
                if (sim::Now() < give_back) {
                    core.AtNextTick(watch);
                    return;
                }
                zd_srb_s* srb = core.held().front();
                core.held().pop_front();
                core.Complete(srb, ZD_SRB_STS_SUCCESS);
            };
            core.AtNextTick(watch);
            EXPECT_EQ(sim::scsi::CallEhHandler(step, in_driver[0]), 0x2002) << "SUCCESS";
            EXPECT_GE(sim::Now(), give_back) << "answered while the core held the block";
            EXPECT_EQ(driver::ScsiDoneCalls(), 0) << "the released command is not completed by the driver";
            EXPECT_TRUE(core.held().empty());
            core.srb_policy = nullptr;
            // The midlayer ends the released command at its time-out.
            ASSERT_EQ(sim::RunUntil([&] { return done; }, 120 * sim::kSecond), sim::RunResult::kDone);
            EXPECT_EQ(sim::blockdev::Close(fd), 0);
            UnloadClean();
        });
    }
}

// A core that keeps a read for ever: every handler answers FAILED after its limit, each step
// of the midlayer's escalation finds the command again, the device is given up at the end
// and the SG_IO ends; the host leaves recovery, the other disk serves, the block the core
// gives back at last ends as aborted, and the driver unloads clean.
TEST_F(ScriptedTest, HandlersGiveUpOnABlockTheCoreKeeps) {
    Boot([](ScriptedCore& core) {
        ASSERT_EQ(sim::CallInKernel([&] {
                      core.AddDisk(0, kDiskSectors, "Array 01");
                      core.AddDisk(1, kDiskSectors, "Array 02");
                      core.AddConfigDevice();
                  }),
                  sim::RunResult::kDone);
        ASSERT_EQ(sim::LoadModule("zdraid"), 0) << LogText();
        core.srb_policy = [](zd_srb_s* srb) {
            return srb->target == 0 && srb->cdb.get() != nullptr && srb->cdb.get()[0] == 0x28 ? SrbAction::kHold
                                                                                               : SrbAction::kAnswer;
        };
        const int fd = sim::blockdev::Open("sda", O_RDWR);
        ASSERT_GE(fd, 0);
        bool done = false;
        SgResult r;
        sim::ClearLog();
        sim::PostUserCall("sg", [&] {
            r = SendSg(fd, {0x28, 0, 0, 0, 0, 8, 0, 0, 1, 0}, 512, false, {}, 1000);
            done = true;
        });
        ASSERT_EQ(sim::RunUntil([&] { return !core.held().empty(); }, 10 * sim::kSecond), sim::RunResult::kDone);
        driver::WatchScsiDone(sim::scsi::CommandsInDriver(0)[0]);
        ASSERT_EQ(sim::RunUntil([&] { return done; }, 600 * sim::kSecond), sim::RunResult::kDone) << LogText();

        // Every step waited its limit and gave up; each found the command again.
        const char* steps[] = {"zd_eh_abort_cmd: scp", "zd_eh_dev_reset: scp", "zd_eh_bus_reset: scp",
                               "zd_eh_hba_reset: scp"};
        std::vector<sim::Nanos> at;
        for (size_t i = 0; i < 4; i++) {
            for (const sim::LogLine& l : sim::Log())
                if (l.text.find(steps[i]) != std::string::npos) at.push_back(l.time);
            ASSERT_EQ(at.size(), i + 1) << steps[i] << "\n" << LogText();
        }
        for (size_t i = 1; i < at.size(); i++) {
            EXPECT_GE(at[i] - at[i - 1], 30 * sim::kSecond) << "step " << i << " came before the limit";
            EXPECT_LT(at[i] - at[i - 1], 31 * sim::kSecond) << "step " << i << " waited past the limit";
        }
        EXPECT_EQ(LogLines("zd_eh_finish: core still holds 1 blocks, giving up"), 4u) << LogText();
        EXPECT_EQ(LogLines("Device offlined"), 1u) << LogText();
        EXPECT_EQ(r.ret, 0);
        EXPECT_EQ(r.hdr.host_status, 0x01) << "DID_NO_CONNECT: the device was given up";
        EXPECT_EQ(driver::ScsiDoneCalls(), 0);
        ASSERT_EQ(core.held().size(), 1u);

        // The host is out of recovery: the other disk opens and serves.
        const int other = sim::blockdev::Open("sdb", O_RDWR);
        ASSERT_GE(other, 0);
        const SgResult read = SendSg(other, {0x28, 0, 0, 0, 0, 8, 0, 0, 1, 0}, 512);
        EXPECT_EQ(read.ret, 0);
        EXPECT_EQ(read.hdr.status, 0);
        EXPECT_EQ(read.hdr.host_status, 0);
        EXPECT_EQ(sim::blockdev::Close(other), 0);

        // The core gives the block back at last: it ends as aborted, nothing reaches the midlayer.
        sim::ClearLog();
        InCore([&] {
            zd_srb_s* srb = core.held().front();
            core.held().pop_front();
            core.Complete(srb, ZD_SRB_STS_SUCCESS);
        });
        EXPECT_EQ(LogLines("scsi_done: command"), 0u) << LogText();
        EXPECT_EQ(driver::ScsiDoneCalls(), 0);
        EXPECT_EQ(sim::blockdev::Close(fd), 0);
        core.srb_policy = nullptr;
        UnloadClean();
    });
}

// Random reads and writes through sd against a shadow of every sector, with virtual and
// physical scatter maps (high-memory data pages, ForcePhysAddr); afterwards the core's disk
// holds what the shadow says.
TEST_F(ScriptedTest, SoakOfReadsAndWritesAgainstAShadow) {
    const struct {
        const char* params;
        bool highmem;
        bool physical;
    } modes[] = {{"", false, false}, {"ForcePhysAddr=1", false, true}, {"debug=2", true, true}};
    for (const auto& mode : modes) {
        for (uint64_t seed : SoakSeeds({11})) {
            SCOPED_TRACE(std::string(mode.params) + (mode.highmem ? " highmem" : "") + " seed " + std::to_string(seed));
            Boot([&](ScriptedCore& core) {
                sim::scsi::SetDataPagesHighmem(mode.highmem);
                LoadWithDisk(core, mode.params);
                const int fd = sim::blockdev::Open("sda", O_RDWR);
                ASSERT_GE(fd, 0);
                Random rng(seed);
                Shadow shadow;
                shadow.assign(kDiskSectors, kNeverWritten);
                uint32_t tag = 1;
                std::vector<uint8_t> buf;
                for (int step = 0; step < 120; step++) {
                    const uint32_t count = 1 + rng.Below(rng.Chance(20) ? 1024 : 64);
                    const uint32_t lba = rng.Below(kDiskSectors - count + 1);
                    buf.assign(size_t(count) * 512, kUntouched);
                    if (rng.Chance(50)) {
                        for (uint32_t i = 0; i < count; i++) SectorPattern(tag, lba + i, buf.data() + size_t(i) * 512);
                        ASSERT_EQ(sim::blockdev::Write(fd, buf.data(), buf.size(), uint64_t(lba) * 512),
                                  static_cast<long>(buf.size()));
                        shadow.Set(lba, count, tag++);
                    } else {
                        ASSERT_EQ(sim::blockdev::Read(fd, buf.data(), buf.size(), uint64_t(lba) * 512),
                                  static_cast<long>(buf.size()));
                        for (uint32_t i = 0; i < count; i++)
                            if (!MatchesShadow(shadow[lba + i], lba + i, buf.data() + size_t(i) * 512, "read")) return;
                    }
                }
                EXPECT_EQ(sim::blockdev::Close(fd), 0);
                ASSERT_EQ(sim::UnloadModule("zdraid"), 0);
                // The core's own copy of the disk.
                InKernel([&] {
                    const uint8_t* d = core.target(0).data;
                    for (uint32_t s = 0; s < kDiskSectors; s++)
                        if (!MatchesShadow(shadow[s], s, d + size_t(s) * 512, "core disk")) break;
                    core.FreeTargets();
                });
                EXPECT_EQ(core.physical_copies() != 0, mode.physical) << "physical scatter maps";
                EXPECT_TRUE(sim::Leaks().Zero()) << sim::Leaks().Describe();
            });
        }
    }
}

}  // namespace
}  // namespace zd::test
