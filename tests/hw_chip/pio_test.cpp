// Programmed I/O through a port's task file, against the controller and drive models.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "chip_rig.h"
#include "qm_kv.h"
#include "zd/corebench.h"

namespace hwchip {
namespace {

using sim::hw::CommandRecord;
using sim::hw::ControllerConfig;
using sim::hw::DriveConfig;
using zd::test::CoreBench;
using zd::test::RunBoot;

// On failure the exit code and signal are printed, so a boot that crashed can be told from one
// that merely ended with an error.
void ExpectClean(const zd::test::BootResult& r) { EXPECT_TRUE(r.Clean()) << r.exit_code << " " << r.signal; }

// The size must exceed the highest sector used in this file. 1 << 25 is 33554432 sectors, above
// 0x1234567 (19088743), while 1 << 24 (16777216) would be too small.
DriveConfig Disk(const ScratchDir& dir, const char* name, bool lba48 = true) {
    DriveConfig d;
    d.image = dir.Path(name);
    d.sectors = 1ull << 25;
    d.lba48 = lba48;
    return d;
}

// The task-file data commands the port saw, in order.
std::vector<CommandRecord> DataCommands(const sim::hw::Controller& c, int port) {
    std::vector<CommandRecord> out;
    // The mask keeps opcodes 0x20 to 0x3F, which covers the four the tests look for: 0x20, 0x24,
    // 0x30 and 0x34. A command such as IDENTIFY (0xEC) gives 0xE0 under the mask and is dropped,
    // so set-up traffic does not upset the counts.
    for (const CommandRecord& r : c.command_log(port).entries())
        if (r.path == CommandRecord::Path::kTaskFile && (r.command & 0xE0) == 0x20) out.push_back(r);
    return out;
}

TEST(HwChipPio, WriteAndReadBackWith48BitAddressing) {
    ScratchDir dir;
    ExpectClean(RunBoot([&](CoreBench& bench) {
        CoreShim shim(bench);
        Rig rig(bench, ControllerConfig{});
        rig.PlugReady(3, Disk(dir, "a.img"));
        QM_KV_AdapterHandle* h = rig.handle();
        auto* out = static_cast<uint8_t*>(bench.HostAlloc(3 * 512));
        // The read goes to its own buffer, so the comparison below cannot succeed on data left
        // over from the write.
        auto* in = static_cast<uint8_t*>(bench.HostAlloc(3 * 512));
        FillPattern(out, 3 * 512, 7);
        // Bits 24-31 of the sector go in the earlier byte of the LBA low register.
        const uint32_t lba = 0x1234567;
        uint32_t done = 0;
        ASSERT_EQ(QM_HW_KV_StartPIO(h, 3, QM_IOC_WRITE, out, lba, 0, 3, &done), 1u);
        EXPECT_EQ(done, 3u);
        ASSERT_EQ(QM_HW_KV_StartPIO(h, 3, QM_IOC_READ, in, lba, 0, 3, &done), 1u);
        EXPECT_EQ(done, 3u);
        EXPECT_EQ(std::memcmp(in, out, 3 * 512), 0);
        const std::vector<CommandRecord> log = DataCommands(rig.model(), 3);
        ASSERT_EQ(log.size(), 2u);
        // 0x34 and 0x24 are the 48-bit WRITE SECTORS EXT and READ SECTORS EXT opcodes.
        EXPECT_EQ(log[0].command, 0x34);
        // If the top byte of the address were lost on its way through the registers, the log would
        // show 0x234567 here.
        EXPECT_EQ(log[0].lba, lba);
        EXPECT_EQ(log[0].count, 3u);
        EXPECT_EQ(log[0].outcome, CommandRecord::Outcome::kOk);
        EXPECT_EQ(log[1].command, 0x24);
        EXPECT_EQ(log[1].lba, lba);
    }));
}

TEST(HwChipPio, RequestOn28BitDriveIsCutInto128SectorCommands) {
    ScratchDir dir;
    ExpectClean(RunBoot([&](CoreBench& bench) {
        CoreShim shim(bench);
        Rig rig(bench, ControllerConfig{});
        rig.PlugReady(0, Disk(dir, "a.img", false), false);
        QM_KV_AdapterHandle* h = rig.handle();
        auto* out = static_cast<uint8_t*>(bench.HostAlloc(200 * 512));
        auto* in = static_cast<uint8_t*>(bench.HostAlloc(200 * 512));
        FillPattern(out, 200 * 512, 11);
        const uint32_t base = QM_PtrToU32(out);
        QM_Ioc* write = MakeRequest(bench, QM_IOC_WRITE, 5000, 200, {{base, 200 * 512}}, QM_MEMID_KERNEL_VIRTUAL);
        // QM_StartPIO walks the request and hands each run of sectors to the chip function given
        // as its last argument, so the splitting is tested together with the real register access.
        ASSERT_EQ(QM_StartPIO(nullptr, write, h, 0, QM_HW_KV_StartPIO), 1u);
        std::vector<CommandRecord> log = DataCommands(rig.model(), 0);
        // 200 sectors become 128 + 72, and the second command starts at 5000 + 128 = 5128.
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[0].command, 0x30);
        EXPECT_EQ(log[0].count, 128u);
        EXPECT_EQ(log[0].lba, 5000u);
        EXPECT_EQ(log[1].count, 72u);
        EXPECT_EQ(log[1].lba, 5128u);

        // Read back through a list of two elements, the second starting in a new list.
        rig.model().ClearCommandLog(0);
        const uint32_t at = QM_PtrToU32(in);
        QM_Ioc* read = MakeRequest(bench, QM_IOC_READ, 5000, 200, {{at, 120 * 512}, {at + 120 * 512, 80 * 512}},
                                   QM_MEMID_KERNEL_VIRTUAL);
        ASSERT_EQ(QM_StartPIO(nullptr, read, h, 0, QM_HW_KV_StartPIO), 1u);
        log = DataCommands(rig.model(), 0);
        // Here the element boundary does the cutting. The first element ends after 120 sectors,
        // short of the 128 limit, so the second command starts at 5120 with the other 80. Cutting
        // by the limit alone would have given 128 and 72.
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[0].command, 0x20);
        EXPECT_EQ(log[0].count, 120u);
        EXPECT_EQ(log[1].lba, 5120u);
        EXPECT_EQ(log[1].count, 80u);
        EXPECT_EQ(std::memcmp(in, out, 200 * 512), 0);
    }));
}

TEST(HwChipPio, RequestStartsAtItsScatterPosition) {
    ScratchDir dir;
    ExpectClean(RunBoot([&](CoreBench& bench) {
        CoreShim shim(bench);
        Rig rig(bench, ControllerConfig{});
        rig.PlugReady(1, Disk(dir, "a.img"));
        QM_KV_AdapterHandle* h = rig.handle();
        auto* buf = static_cast<uint8_t*>(bench.HostAlloc(4 * 512));
        FillPattern(buf, 4 * 512, 3);
        const uint32_t at = QM_PtrToU32(buf);
        QM_Ioc* write = MakeRequest(bench, QM_IOC_WRITE, 100, 2, {{at, 1024}, {at + 1024, 3072}}, QM_MEMID_KERNEL_VIRTUAL);
        // Element 1 starts at byte 1024 of the buffer, and 1024 more bytes are skipped inside it,
        // so the two sectors must come from byte 2048.
        write->AddrElement = 1;
        write->AddrOffset = 1024;
        ASSERT_EQ(QM_StartPIO(nullptr, write, h, 1, QM_HW_KV_StartPIO), 1u);
        auto* back = static_cast<uint8_t*>(bench.HostAlloc(2 * 512));
        uint32_t done = 0;
        // The check reads through the chip function directly into one flat buffer, so it does not
        // depend on the scatter position under test.
        ASSERT_EQ(QM_HW_KV_StartPIO(h, 1, QM_IOC_READ, back, 100, 0, 2, &done), 1u);
        EXPECT_EQ(std::memcmp(back, buf + 2048, 1024), 0);

        // An element that ends inside a sector cannot be moved by sectors.
        QM_Ioc* odd = MakeRequest(bench, QM_IOC_WRITE, 100, 2, {{at, 700}, {at + 700, 324}}, QM_MEMID_KERNEL_VIRTUAL);
        // The two elements add up to 1024 bytes, exactly the two sectors asked for. The refusal
        // therefore comes from the boundary at byte 700, not from a wrong total.
        EXPECT_EQ(QM_StartPIO(nullptr, odd, h, 1, QM_HW_KV_StartPIO), 0u);
    }));
}

TEST(HwChipPio, CommandsAreRefusedOrFailAsTheDriveAnswers) {
    ScratchDir dir;
    ExpectClean(RunBoot([&](CoreBench& bench) {
        CoreShim shim(bench);
        Rig rig(bench, ControllerConfig{});
        sim::hw::Drive* drive = rig.PlugReady(2, Disk(dir, "a.img"));
        QM_KV_AdapterHandle* h = rig.handle();
        auto* buf = static_cast<uint8_t*>(bench.HostAlloc(4 * 512));
        uint32_t done = 7;

        // A paused port takes programmed I/O; disabled or reinitialising ones do not.
        h->PortState[2] = QM_DEVICE_PAUSED;
        EXPECT_EQ(QM_HW_KV_StartPIO(h, 2, QM_IOC_READ, buf, 0, 0, 1, &done), 1u);
        for (uint32_t state : {QM_DEVICE_DISABLE, QM_DEVICE_REINIT, QM_DEVICE_RESET_PENDING}) {
            h->PortState[2] = state;
            EXPECT_EQ(QM_HW_KV_StartPIO(h, 2, QM_IOC_READ, buf, 0, 0, 1, &done), 0u) << state;
            // A refused call has to write 0 to the count, so that the caller does not take the
            // result of an earlier transfer for this one.
            EXPECT_EQ(done, 0u);
        }
        // With the port ready again, the direction value 3 is the remaining reason for the next
        // refusal.
        h->PortState[2] = QM_DEVICE_READY;
        EXPECT_EQ(QM_HW_KV_StartPIO(h, 2, 3, buf, 0, 0, 1, &done), 0u);  // no such direction
        EXPECT_EQ(DataCommands(rig.model(), 2).size(), 1u);               // only the paused read went out

        // A media error ends the read with a failure.
        drive->InjectMediaError(40, 1, sim::hw::MediaFault::kRead, true);
        // The read covers sectors 38 to 41. Two good sectors come before the bad one at 40, and
        // the call as a whole must still report failure.
        EXPECT_EQ(QM_HW_KV_StartPIO(h, 2, QM_IOC_READ, buf, 38, 0, 4, &done), 0u);
        drive->ClearMediaErrors();

        // A drive stuck busy is not ready for a command.
        drive->SetStuckBusy(true);
        // Without this the earlier reads would still be in the log, and the emptiness check could
        // not show that nothing was sent to the busy drive.
        rig.model().ClearCommandLog(2);
        EXPECT_EQ(QM_HW_KV_StartPIO(h, 2, QM_IOC_READ, buf, 0, 0, 1, &done), 0u);
        EXPECT_TRUE(DataCommands(rig.model(), 2).empty());
    }));
}

}  // namespace
}  // namespace hwchip
