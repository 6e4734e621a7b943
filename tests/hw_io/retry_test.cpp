// A command the drive fails is retried after the port has been reconnected by the periodic
// task; the third failure ends the request with the status and messages of its direction.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io_rig.h"
#include "qm_globalstatuscodes.h"
#include "qm_hw_deviceio.h"

namespace {

using hwio::Buffer;
using hwio::IoRequest;
using hwio::IoRig;
using zd::test::CoreBench;
using zd::test::RunBoot;

// A boot can end by exit code or by signal, so a failure prints both.
void ExpectClean(const zd::test::BootResult& r) { EXPECT_TRUE(r.Clean()) << r.exit_code << " signal " << r.signal; }

// One direction of transfer on one chip. Reads and writes go through the same three issues, so a
// case differs only in the injected fault and in the status, message and drive command expected
// for it.
struct Case {
    const char* name;
    sim::hw::Chip chip;
    uint32_t flags;
    sim::hw::MediaFault fault;
    uint32_t status;
    uint32_t message;
    uint8_t command;
};

constexpr uint64_t kStart = 0x2345678;  // T: above 2^32 bytes, below 2^32 sectors
// Five sectors into the 16-sector transfer, so the command begins on a good sector and fails part
// of the way through.
constexpr uint64_t kBad = kStart + 5;    // S
constexpr uint32_t kSectors = 16;
// The last port when the chip has four ports, and also present when it has eight.
constexpr uint32_t kPort = 3;

// Each call boots its own bench with one drive and follows a single request over the bad sector to
// its end. An ASSERT inside the lambda returns from the lambda only, so the boot result is still
// checked.
void FailThreeTimes(const Case& c) {
    hwio::ScratchDir dir;
    ExpectClean(RunBoot([&](CoreBench& bench) {
        SCOPED_TRACE(std::string(c.name) + (c.chip == sim::hw::Chip::kVr6600 ? " vr6600" : " za0241"));
        IoRig rig(bench, dir.path());
        sim::hw::ControllerConfig cfg;
        cfg.chip = c.chip;
        cfg.ports = c.chip == sim::hw::Chip::kVr6600 ? 4 : 8;
        sim::hw::Controller& model = rig.AddController(cfg);
        sim::hw::DriveConfig big;
        big.sectors = kStart + (1u << 16);  // T lies inside the drive: only the injected error fails
        sim::hw::Drive* drive = rig.Plug(model, kPort, big);
        rig.Start();
        drive->InjectMediaError(kBad, 1, c.fault, true);
        // Without this, commands logged while the port started up would be counted with those of
        // the request.
        model.ClearCommandLog(kPort);

        Buffer data = rig.NewBuffer(kSectors * 512);
        IoRequest* r = rig.Submit(rig.DriveHandle(0, kPort), c.flags, kStart, kSectors, data);
        ASSERT_TRUE(rig.RunUntilDone(r, 120ull * 1000000000ull));
        EXPECT_EQ(r->done, 1u);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->block.RetryCount, 3u);

        // Three issues of the command, each after a reconnect of the port (reset and
        // IDENTIFY through the task file).
        std::vector<uint32_t> issues;
        uint32_t identifiesBetween = 0;
        const auto& log = model.command_log(kPort).entries();
        for (const sim::hw::CommandRecord& rec : log) {
            // Ring commands are the issues of the request itself. A retry repeats the whole
            // transfer, so each one must carry kStart and not the sector that failed.
            if (rec.path == sim::hw::CommandRecord::Path::kRing) {
                EXPECT_EQ(rec.command, c.command);
                EXPECT_EQ(rec.lba, kStart);
                EXPECT_EQ(rec.outcome, sim::hw::CommandRecord::Outcome::kError);
                // The first issue has no reconnect before it. From the second on, at least one
                // IDENTIFY must have been logged since the previous issue.
                if (!issues.empty()) {
                    EXPECT_GT(identifiesBetween, 0u) << "issue " << issues.size() + 1;
                }
                issues.push_back(rec.command);
                identifiesBetween = 0;
            } else if (rec.command == 0xEC) {
                identifiesBetween++;
            }
        }
        // Counted before the follow-up read below, which would add a successful command to the
        // ring.
        EXPECT_EQ(issues.size(), 3u);

        std::vector<uint32_t> ids;
        for (const hwio::UserMessage& m : rig.Messages())
            if (m.id == c.message || m.id == QM_MSG_BLOCK_NUMBER) ids.push_back(m.id);
        // Comparing the whole list checks the order and also that neither message was posted
        // twice.
        EXPECT_EQ(ids, (std::vector<uint32_t>{c.message, QM_MSG_BLOCK_NUMBER}));
        const std::vector<hwio::UserMessage> failed = rig.MessagesWithId(c.message);
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].p1, 0u) << "controller index";
        EXPECT_EQ(failed[0].p2, kPort);
        const std::vector<hwio::UserMessage> block = rig.MessagesWithId(QM_MSG_BLOCK_NUMBER);
        ASSERT_EQ(block.size(), 1u);
        // The message names the first sector of the request, split into a low half in p1 and a
        // high half in p2. 0x2345678 fits in 32 bits, so p2 is 0.
        EXPECT_EQ(block[0].p1, static_cast<uint32_t>(kStart));
        EXPECT_EQ(block[0].p2, 0u);
        // Three issues make two retries; the failure that ends the request is not counted.
        EXPECT_EQ(QM_HW_IoRetries, 2u);
        // The engine stopped at the failed command: the port recovers and takes requests again.
        Buffer more = rig.NewBuffer(8 * 512);
        // Covers kStart - 64 up to kStart - 57, well short of kBad, so the injected error cannot
        // touch it.
        IoRequest* next = rig.Submit(rig.DriveHandle(0, kPort), QM_IOC_READ, kStart - 64, 8, more);
        ASSERT_TRUE(rig.RunUntilDone(next, 60ull * 1000000000ull));
        EXPECT_EQ(next->status, static_cast<uint32_t>(QM_STS_SUCCESS));
        EXPECT_EQ(rig.Handle(0)->PortState[kPort], QM_DEVICE_READY) << "the port is usable again";
    }));
}

// 0x25 is the ATA command READ DMA EXT.
TEST(Retries, AReadMediaErrorEndsWith37AndMessages1047Then1052) {
    for (sim::hw::Chip chip : {sim::hw::Chip::kZa0241, sim::hw::Chip::kVr6600})
        FailThreeTimes({"read", chip, QM_IOC_READ, sim::hw::MediaFault::kRead, QM_STS_MEDIA_ERROR,
                        QM_MSG_MEDIUM_ERROR, 0x25});
}

// 0x35 is WRITE DMA EXT. A write reports the general I/O error where a read reports a media error.
TEST(Retries, AFailingWriteEndsWith25AndMessages1041Then1052) {
    for (sim::hw::Chip chip : {sim::hw::Chip::kZa0241, sim::hw::Chip::kVr6600})
        FailThreeTimes({"write", chip, QM_IOC_WRITE, sim::hw::MediaFault::kWrite, QM_STS_IO_ERROR,
                        QM_MSG_DEVICE_ERROR, 0x35});
}

}  // namespace
