// PCI identity, port bring-up (hard reset, link, IDENTIFY by PIO) and task-file commands.
#include "bench.h"

#include <sim/machine_control.h>

#include <fstream>

namespace hwt {
namespace {

// One row of expectations: chip and board_ids choose the controller to build, and the remaining
// numbers are what its config space must then report.
struct PciCase {
    const char* name;
    Chip chip;
    bool board_ids;
    uint16_t vendor, device, subsys_vendor, subsys_device;
    uint8_t subclass;
};

class PciIdentity : public HwTest, public ::testing::WithParamInterface<PciCase> {};

TEST_P(PciIdentity, ConfigSpaceAndRegisterBar) {
    const PciCase& pc = GetParam();
    // Any chip other than kZa0241 ends up with the Vr() configuration, so a row for a further chip
    // needs its own branch here first.
    ControllerConfig cfg = pc.chip == Chip::kZa0241 ? Za() : Vr();
    cfg.board_ids = pc.board_ids;
    // The 3 is the number by which the config and BAR reads below find this controller, so they
    // have to change together.
    AddController(cfg, 3, 10);
    InKernel([&] {
        // One dword carries two 16-bit IDs, vendor in the low half and device in the high half:
        // 0x02411166 splits into 0x1166 and 0x0241.
        const uint32_t id = ConfigRead32(3, pci::kCfgVendor);
        EXPECT_EQ(id & 0xFFFF, pc.vendor);
        EXPECT_EQ(id >> 16, pc.device);
        const uint32_t sub = ConfigRead32(3, pci::kCfgSubsysVendor);
        EXPECT_EQ(sub & 0xFFFF, pc.subsys_vendor);
        EXPECT_EQ(sub >> 16, pc.subsys_device);
        // The dword that starts at the revision byte has the class in bits 24 to 31 and the
        // subclass in bits 16 to 23. The top half is therefore 0x0104 for the za0241 rows and
        // 0x0106 for vr6600.
        const uint32_t cls = ConfigRead32(3, pci::kCfgRevision);
        EXPECT_EQ(cls >> 24, 0x01u);  // mass storage
        EXPECT_EQ((cls >> 16) & 0xFF, pc.subclass);
        // BAR5: a 32-bit memory BAR (type bits 0) holding the register window.
        EXPECT_NE(BarStart(3, pci::kRegisterBar), 0u);
        EXPECT_EQ(BarStart(3, pci::kRegisterBar) & 0xF, 0u);
        EXPECT_EQ(BarLength(3, pci::kRegisterBar), pci::kRegisterBarSize);
        EXPECT_EQ(BarLength(3, 0), 0u);
    });
}

// The lambda turns the row name into the test's suffix, so names must be unique and use only
// letters, digits and underscores. The two za0241 rows show that board_ids replaces the main
// vendor and device IDs while the subsystem pair stays the same.
INSTANTIATE_TEST_SUITE_P(
    Chips, PciIdentity,
    ::testing::Values(PciCase{"za0241", Chip::kZa0241, false, 0x1166, 0x0241, 0x182F, 0x0005, 0x04},
                      PciCase{"za0241_board", Chip::kZa0241, true, 0x182F, 0x0005, 0x182F, 0x0005, 0x04},
                      PciCase{"vr6600", Chip::kVr6600, false, 0x182F, 0x000B, 0x182F, 0x000B, 0x06}),
    [](const ::testing::TestParamInfo<PciCase>& i) { return i.param.name; });

using Bringup = HwTest;

// Follows the configured model, serial, firmware and size from DriveConfig through the IDENTIFY
// data, then checks the controller's log for how the command arrived.
TEST_F(Bringup, HardResetLinkUpAndIdentifyByPio) {
    Controller& c = AddController(Za());
    DriveConfig dc = DriveCfg("d0", 3000000);
    dc.model = "ZSIM BENCH DISK";
    dc.serial = "SER-0042";
    dc.firmware = "FW1.2";
    c.Plug(2, std::make_unique<Drive>(dc));
    InKernel([&] {
        Mapped m;
        // The port index has to match the one given to Plug.
        AtaPort p(m.w, 2);
        ASSERT_TRUE(p.HardReset());
        EXPECT_EQ(p.R(port::kSStatus) & kSStatusMask, kSStatusUp);
        // Just the masked bits count: ready must be set and busy, fault, data request and error
        // clear. Other status bits may differ.
        EXPECT_EQ(p.Status() & (ata::kBsy | ata::kDrdy | ata::kDf | ata::kDrq | ata::kErr), ata::kDrdy);
        auto id = p.Identify();
        // AtaString takes a first word and a length in words, so the model is 20 words, or 40
        // characters, from word 27. The configured strings are shorter than their fields, so the
        // comparison relies on the padding being stripped.
        EXPECT_EQ(AtaString(id, 27, 20), "ZSIM BENCH DISK");
        EXPECT_EQ(AtaString(id, 10, 10), "SER-0042");
        EXPECT_EQ(AtaString(id, 23, 4), "FW1.2");
        EXPECT_EQ(Capacity48(id), 3000000u);
        // Words 60 and 61 hold the 28-bit capacity, low word first: 3000000 is 0x2DC6C0, giving
        // 0xC6C0 and 0x002D. It equals the 48-bit count because the size fits in 28 bits.
        EXPECT_EQ(uint32_t(id[60] | id[61] << 16), 3000000u);
        EXPECT_EQ(id[0] & 0x8000, 0);                    // an ATA disk
        EXPECT_EQ(id[83] & id[86] & 0x0400, 0x0400);     // 48-bit supported and enabled
        EXPECT_EQ(id[255] & 0xFF, 0xA5);
        uint8_t sum = 0;
        // Adds both bytes of each word modulo 256. The checksum in the high byte of word 255,
        // beside the 0xA5 signature, is chosen to bring the total to zero.
        for (uint16_t w : id) sum = uint8_t(sum + (w & 0xFF) + (w >> 8));
        EXPECT_EQ(sum, 0);
        // After IDENTIFY the drive is idle again: ready, nothing to transfer.
        EXPECT_EQ(p.Status() & (ata::kBsy | ata::kDrq | ata::kErr), 0);
    });
    const auto& log = c.command_log(2).entries();
    // A single entry also shows that the hard reset is not logged as a command.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].command, ata::kIdentify);
    EXPECT_EQ(log[0].path, CommandRecord::Path::kTaskFile);
    EXPECT_EQ(log[0].outcome, CommandRecord::Outcome::kOk);
}

// Steps through the reset by writing SControl directly instead of calling HardReset, so that the
// link state can be checked between the stages.
TEST_F(Bringup, LinkGoesDownUnderComresetAndComesBackAfterADelay) {
    Controller& c = AddController(Vr());
    c.Plug(1, MakeDrive("d1"));
    InKernel([&] {
        Mapped m;
        AtaPort p(m.w, 1);
        // No reset has been done yet, so this wait gives the link time to come up after power-on.
        Mdelay(10);
        ASSERT_TRUE(p.LinkUp());
        p.W(port::kSControl, kSControlDetReset);
        EXPECT_EQ(p.R(port::kSStatus), 0u);
        EXPECT_TRUE(p.Status() & ata::kBsy);
        Mdelay(5);
        EXPECT_EQ(p.R(port::kSStatus), 0u);  // held in reset as long as DET = 1
        p.W(port::kSControl, 0);
        // Clearing DET does not restore the link at once. It still reads as down here and has to
        // be up after the 2 ms wait below.
        EXPECT_EQ(p.R(port::kSStatus), 0u);
        Mdelay(2);
        EXPECT_TRUE(p.LinkUp());
        EXPECT_TRUE(p.Status() & ata::kBsy);  // the drive runs its reset after the link returns
        // Both bits are in the mask, so the wait ends only when one read shows busy clear and
        // ready set.
        EXPECT_TRUE(p.WaitStatus(ata::kBsy | ata::kDrdy, ata::kDrdy, 100000, 10));
        EXPECT_TRUE(p.R(port::kSError) & kSErrorPhyRdyChange);
        p.W(port::kSError, kSErrorClearAll);
        EXPECT_EQ(p.R(port::kSError), 0u);
        // A host-initiated reset is not a hot-plug event.
        EXPECT_EQ(p.R(port::kQsr) & kQsrPhyChange, kQsrPhyChange);  // from the power-on link-up
        // The power-on event must be cleared first. Otherwise the bit would still be set after
        // HardReset and the last check could not tell whether the reset had raised it.
        p.W(port::kQsr, kQsrClearAll);
        ASSERT_TRUE(p.HardReset());
        EXPECT_EQ(p.R(port::kQsr) & kQsrPhyChange, 0u);
    });
}

TEST_F(Bringup, EmptyPortHasNoLinkAndNoDevice) {
    AddController(Za());
    InKernel([&] {
        Mapped m;
        AtaPort p(m.w, 4);
        EXPECT_EQ(p.R(port::kSStatus), 0u);
        // Compared whole, not masked: an empty port has one fixed status value, and issuing a
        // command below must not change it or make the port look busy.
        EXPECT_EQ(p.Status(), ata::kNoDevice);
        EXPECT_FALSE(p.HardReset());
        p.Issue(ata::kIdentify, 0, 0, 0, false);
        EXPECT_EQ(p.Status(), ata::kNoDevice);
    });
}

TEST_F(Bringup, PioWritesAndReadsIn28And48BitForms) {
    Controller& c = AddController(Za());
    // 28 bits reach 0x0FFFFFFF, so the second case at 0x10000123 needs the 48-bit form, and its
    // three sectors still end below this size.
    const uint64_t sectors = 0x10000400;  // just past the 28-bit range
    c.Plug(0, MakeDrive("big", sectors));
    InKernel([&] {
        Mapped m;
        AtaPort p(m.w, 0);
        ASSERT_TRUE(p.HardReset());
        struct Case {
            uint8_t write, read;
            uint64_t lba;
            bool ext;
        } cases[] = {{ata::kWriteSectors, ata::kReadSectors, 0x0ABCDEF1, false},
                     {ata::kWriteSectorsExt, ata::kReadSectorsExt, 0x10000123, true}};
        for (const Case& k : cases) {
            std::vector<uint8_t> out(3 * 512), in(3 * 512);
            // The LBA shifts the pattern, so the cases start with different bytes, 0xF1 and 0x23,
            // and data from one cannot pass for the other.
            for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(i * 31 + k.lba);
            TaskFileRegs end;
            ASSERT_TRUE(p.PioOut(k.write, 3, k.lba, k.ext, out.data(), 3, &end)) << std::hex << int(end.status);
            // PioIn takes a features value before the count, which PioOut does not, hence the
            // extra 0. The first 3 is the command's sector count, the last the number of sectors
            // to move.
            ASSERT_TRUE(p.PioIn(k.read, 0, 3, k.lba, k.ext, in.data(), 3, &end)) << std::hex << int(end.status);
            EXPECT_EQ(in, out);
            // The flush has to come before ReadDurable, because a finished write may still sit in
            // the volatile cache, which the durable contents do not include.
            ASSERT_EQ(p.NonData(k.ext ? ata::kFlushCacheExt : ata::kFlushCache, 0, 0, 0, k.ext).status &
                          ata::kErr,
                      0);
            std::vector<uint8_t> durable(3 * 512);
            c.drive(0)->ReadDurable(k.lba, 3, durable.data());
            EXPECT_EQ(durable, out);
        }
        const auto& log = c.command_log(0).entries();
        ASSERT_GE(log.size(), 2u);
        // Entry 0 is the first 28-bit write. Its address uses all 28 bits, so the check also
        // covers the top four, which travel in the device register.
        EXPECT_EQ(log[0].lba, 0x0ABCDEF1u);
        EXPECT_EQ(log[0].count, 3u);
    });
}

TEST_F(Bringup, HobBytesLoadThroughTwoByteWritesAndReadBackWithHob) {
    Controller& c = AddController(Za());
    c.Plug(0, MakeDrive("d0", 1 << 20));
    InKernel([&] {
        Mapped m;
        AtaPort p(m.w, 0);
        ASSERT_TRUE(p.HardReset());
        // READ SECTORS EXT beyond the end, loaded byte by byte: HOB byte first, then the low one.
        const uint64_t lba = 0x123456789ABCull;
        // Port 0's registers start at offset 0 of the window. The test uses the window directly
        // because it needs single-byte writes in a chosen order.
        const uint32_t b = 0;
        m.w.W8(b + port::kDevice, 0x40);
        // The second write to a register pushes the first into its HOB half, so 0x00 then 0x01
        // means one sector. The reverse order would ask for 256.
        m.w.W8(b + port::kCount, 0x00);
        m.w.W8(b + port::kCount, 0x01);
        for (int i = 0; i < 3; ++i) {
            // The LBA registers are four bytes apart. LBA low gets 0x56 then 0xBC, mid gets 0x34
            // then 0x9A, and high gets 0x12 then 0x78.
            m.w.W8(b + port::kLbaLow + uint32_t(4 * i), uint8_t(lba >> (24 + 8 * i)));
            m.w.W8(b + port::kLbaLow + uint32_t(4 * i), uint8_t(lba >> (8 * i)));
        }
        // Writing the command register starts the command, so it must follow the count and
        // address.
        m.w.W8(b + port::kCommand, ata::kReadSectorsExt);
        ASSERT_TRUE(p.WaitStatus(ata::kBsy, 0, 100000, 10));
        EXPECT_EQ(p.Status() & ata::kErr, ata::kErr);
        EXPECT_EQ(m.w.R8(b + port::kError), ata::kIdnf | ata::kAbrt);
        // The failing address comes back in the LBA registers; HOB selects the high bytes.
        uint64_t got = 0;
        // With HOB clear this collects 0x789ABC. The second loop adds 0x123456 above it.
        for (int i = 0; i < 3; ++i) got |= uint64_t(m.w.R8(b + port::kLbaLow + uint32_t(4 * i))) << (8 * i);
        // The write replaces the whole register, so nIEN is repeated to keep interrupts off. HOB
        // is dropped again afterwards so that later reads return the low bytes.
        m.w.W8(b + port::kDevCtl, kDevCtlHob | kDevCtlNien);
        for (int i = 0; i < 3; ++i)
            got |= uint64_t(m.w.R8(b + port::kLbaLow + uint32_t(4 * i))) << (24 + 8 * i);
        m.w.W8(b + port::kDevCtl, kDevCtlNien);
        EXPECT_EQ(got, lba);
        EXPECT_EQ(c.command_log(0).entries().back().outcome, CommandRecord::Outcome::kError);
    });
}

// Commands and SET FEATURES subcommands the drive refuses with ERR + ABRT.
TEST_F(Bringup, UnsupportedCommandsAnswerAbort) {
    Controller& c = AddController(Za());
    DriveConfig dc = DriveCfg("d0");
    // Spin-up by SET FEATURES is refused only while power-up in standby is off, so the table
    // depends on this setting.
    dc.puis = false;
    c.Plug(0, std::make_unique<Drive>(dc));
    struct Case {
        const char* what;
        uint8_t cmd, features, count;
    } cases[] = {
        {"READ MULTIPLE", 0xC4, 0, 1},
        {"unknown opcode", 0x91, 0, 0},
        {"READ DMA through the task file", ata::kReadDma, 0, 1},
        {"SET FEATURES 8-bit PIO off", ata::kSetFeatures, 0x81, 0},
        {"SET FEATURES service interrupt off", ata::kSetFeatures, 0xDE, 0},
        {"SET FEATURES UDMA 7", ata::kSetFeatures, ata::kSfTransferMode, 0x47},
        {"SET FEATURES AAM level 0x10", ata::kSetFeatures, ata::kSfEnableAam, 0x10},
        {"SET FEATURES APM level 0", ata::kSetFeatures, ata::kSfEnableApm, 0},
        {"SET FEATURES spin-up without PUIS", ata::kSetFeatures, ata::kSfSpinup, 0},
        {"SET FEATURES unsupported SATA feature", ata::kSetFeatures, ata::kSfEnableSata, ata::kSataDipm},
        {"SMART without its key", ata::kSmart, ata::kSmartReadData, 1},
    };
    InKernel([&] {
        Mapped m;
        AtaPort p(m.w, 0);
        ASSERT_TRUE(p.HardReset());
        for (const Case& k : cases) {
            // The last argument is the LBA. It is 0 for each row, which is what leaves the SMART
            // row without its key in LBA mid and high.
            TaskFileRegs r = p.NonData(k.cmd, k.features, k.count, 0);
            // DRQ must be clear too: even the commands that would carry data are refused before a
            // data phase begins.
            EXPECT_EQ(r.status & (ata::kBsy | ata::kDrq | ata::kErr), ata::kErr) << k.what;
            EXPECT_EQ(r.error, ata::kAbrt) << k.what;
            EXPECT_EQ(r.status & ata::kDrdy, ata::kDrdy) << k.what;
        }
    });
}

TEST_F(Bringup, SetFeaturesLevelsShowInIdentify) {
    Controller& c = AddController(Za());
    c.Plug(0, MakeDrive("d0"));
    // sub and count go to SET FEATURES; word, mask and want say where IDENTIFY must show the
    // effect. The drive keeps its state between rows, so order matters: each "off" row for a cache
    // is undone by the next, and the last UDMA row fixes the mode checked at the end. In word 88
    // the high byte has one bit per mode, so count 0x42 (mode 2) gives 0x0400 and 0x45 (mode 5)
    // gives 0x2000.
    struct Case {
        const char* what;
        uint8_t sub, count;
        int word;
        uint16_t mask, want;
    } cases[] = {
        {"write cache off", ata::kSfDisableWriteCache, 0, 85, 0x0020, 0x0000},
        {"write cache on", ata::kSfEnableWriteCache, 0, 85, 0x0020, 0x0020},
        {"look-ahead off", ata::kSfDisableLookAhead, 0, 85, 0x0040, 0x0000},
        {"look-ahead on", ata::kSfEnableLookAhead, 0, 85, 0x0040, 0x0040},
        {"APM level 0x40", ata::kSfEnableApm, 0x40, 91, 0x00FF, 0x0040},
        {"APM disabled", ata::kSfDisableApm, 0, 86, 0x0008, 0x0000},
        {"APM level 0x80", ata::kSfEnableApm, 0x80, 91, 0x00FF, 0x0080},
        {"APM enabled", ata::kSfEnableApm, 0x80, 86, 0x0008, 0x0008},
        {"AAM level 0xFE", ata::kSfEnableAam, 0xFE, 94, 0xFFFF, 0xFEFE},
        {"AAM disabled", ata::kSfDisableAam, 0, 86, 0x0200, 0x0000},
        {"AAM level 0x80", ata::kSfEnableAam, 0x80, 94, 0x00FF, 0x0080},
        {"UDMA mode 2", ata::kSfTransferMode, 0x42, 88, 0xFF00, 0x0400},
        {"UDMA mode 5", ata::kSfTransferMode, 0x45, 88, 0xFF00, 0x2000},
        {"in-order delivery on", ata::kSfEnableSata, ata::kSataInOrder, 79, 0x0010, 0x0010},
        {"DMA setup auto-activate off", ata::kSfDisableSata, ata::kSataDmaSetupAuto, 79, 0x0004, 0x0000},
    };
    InKernel([&] {
        Mapped m;
        AtaPort p(m.w, 0);
        ASSERT_TRUE(p.HardReset());
        for (const Case& k : cases) {
            TaskFileRegs r = p.SetFeature(k.sub, k.count);
            ASSERT_EQ(r.status & (ata::kErr | ata::kDf | ata::kBsy), 0) << k.what;
            // IDENTIFY is sent again for each row because the data is a snapshot taken when the
            // command runs.
            auto id = p.Identify();
            EXPECT_EQ(id[size_t(k.word)] & k.mask, k.want) << k.what;
        }
        EXPECT_EQ(p.SetFeature(ata::kSfTransferMode, 0x0C).status & ata::kErr, 0);  // PIO 4, flow control
    });
    // 0x0C is the flow-control type 0x08 plus mode 4. Setting it must leave the UDMA mode 5 chosen
    // in the table untouched.
    EXPECT_EQ(c.drive(0)->pio_mode(), 4);
    EXPECT_EQ(c.drive(0)->udma_mode(), 5);
}

TEST_F(Bringup, IdleFlushAndPowerModeSucceed) {
    Controller& c = AddController(Vr());
    c.Plug(3, MakeDrive("d3"));
    InKernel([&] {
        Mapped m;
        AtaPort p(m.w, 3);
        ASSERT_TRUE(p.HardReset());
        for (uint8_t cmd : {ata::kIdle, ata::kIdleImmediate, ata::kFlushCache, ata::kFlushCacheExt}) {
            // FLUSH CACHE EXT is the one command here issued in its 48-bit form.
            TaskFileRegs r = p.NonData(cmd, 0, 0, 0, cmd == ata::kFlushCacheExt);
            EXPECT_EQ(r.status & (ata::kBsy | ata::kDrdy | ata::kErr | ata::kDf), ata::kDrdy) << int(cmd);
        }
        // The answer comes back in the count register, and is 0xFF even after the two idle
        // commands in the loop.
        EXPECT_EQ(p.NonData(ata::kCheckPowerMode).count & 0xFF, 0xFF);  // active
    });
}

TEST_F(Bringup, DriveThatPowersUpInStandbyNeedsSpinupCommand) {
    Controller& c = AddController(Za());
    DriveConfig dc = DriveCfg("puis");
    dc.puis = true;
    dc.spinup = 2 * sim::kSecond;
    c.Plug(0, std::make_unique<Drive>(dc));
    InKernel([&] {
        Mapped m;
        AtaPort p(m.w, 0);
        ASSERT_TRUE(p.HardReset());
        auto id = p.Identify();
        EXPECT_EQ(id[2], 0x37C8);                 // spin-up needs SET FEATURES, IDENTIFY incomplete
        // Bits 5 and 6 say that power-up in standby is supported and that SET FEATURES is needed
        // to spin up.
        EXPECT_EQ(id[83] & 0x0060, 0x0060);
        std::vector<uint8_t> buf(512);
        TaskFileRegs end;
        // IDENTIFY works in standby, but a media read is aborted. The same read must succeed after
        // spin-up.
        EXPECT_FALSE(p.PioIn(ata::kReadSectors, 0, 1, 100, false, buf.data(), 1, &end));
        EXPECT_EQ(end.error, ata::kAbrt);
        const sim::Nanos before = sim::Now();
        // Issued without waiting, so the test can see the drive busy while it spins up.
        p.Issue(ata::kSetFeatures, ata::kSfSpinup, 0, 0, false);
        Udelay(100);
        EXPECT_TRUE(p.Status() & ata::kBsy);
        // The limit has to exceed the two-second spin-up configured above.
        ASSERT_TRUE(p.WaitStatus(ata::kBsy, 0, 5000000, 1000));
        EXPECT_GE(sim::Now() - before, 2 * sim::kSecond);
        EXPECT_EQ(p.Status() & ata::kErr, 0);
        EXPECT_TRUE(p.PioIn(ata::kReadSectors, 0, 1, 100, false, buf.data(), 1));
        // The changed value means that no spin-up command is needed any more and the IDENTIFY data
        // is complete.
        EXPECT_EQ(p.Identify()[2], 0xC837);
    });
}

}  // namespace
}  // namespace hwt
