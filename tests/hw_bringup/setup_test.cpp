// Port bring-up and drive set-up against the simulated controllers: the commands each
// drive sees, the drive descriptions handed to the core, refused drives, polled commands
// on a paused port, spin-up of a connected port, and a controller whose PLL never locks.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "qm_hw_io.h"
#include "qm_kv.h"
#include "qms_shared.h"
#include "rig.h"

namespace hwb {
namespace {

using sim::hw::ControllerConfig;
using sim::hw::DriveConfig;
using zd::test::CoreBench;
using zd::test::RunBoot;

void ExpectClean(const zd::test::BootResult& r) { EXPECT_TRUE(r.Clean()) << r.exit_code << " " << r.signal; }

// Works out the device ID a drive should get, apart from the driver's port entry. The serial
// number is words 10 to 19 of IDENTIFY, and its 20 bytes are hashed as they lie in memory, neither
// swapped nor trimmed, so padding spaces count towards the result.
uint64_t RawSerialId(const std::array<uint16_t, 256>& id) {
    uint8_t raw[20];
    std::memcpy(raw, &id[10], sizeof(raw));
    uint64_t expected = 0;
    QMS_HashStringTo64BitsUid(raw, sizeof(raw), &expected);
    return expected;
}

// Port register blocks are 0x100 bytes apart: port 2 with reg 0xB0 reads offset 0x2B0. The read
// goes to the model directly and not through the driver's mapping.
uint32_t PortReg(RigController& c, int port, uint32_t reg) {
    return c.model->MmioRead(5, static_cast<uint32_t>(port) * 0x100 + reg, 4);
}

// One drive configuration to test. adjust edits a default configuration before the drive is
// plugged in; it is a plain function pointer, so the lambdas in the table cannot capture anything.
struct Variant {
    const char* name;
    void (*adjust)(DriveConfig&);
};

// The table holds no expected commands: those are derived from the IDENTIFY words the adjusted
// drive reports, so a new variant needs only a line here. The APM level 0x40 is chosen below 128,
// the limit under which ExpectedSetup wants the level raised to 0x80.
const Variant kVariants[] = {
    {"full featured", [](DriveConfig&) {}},
    {"28-bit only", [](DriveConfig& d) { d.lba48 = false; }},
    {"no SMART", [](DriveConfig& d) { d.smart = false; }},
    {"no write cache", [](DriveConfig& d) { d.write_cache = false; }},
    {"power-up in standby", [](DriveConfig& d) { d.puis = true; }},
    {"no queuing, APM level 0x40", [](DriveConfig& d) { d.ncq = false; d.apm_level = 0x40; }},
};

// Starts each variant twice and compares the commands in exact order, because the trace and the
// expected list are matched element by element.
TEST(DriveSetup, CommandOrderFollowsIdentifyAtBothStarts) {
    for (const Variant& v : kVariants) {
        SCOPED_TRACE(v.name);
        // A new folder for each variant keeps drive images and controller files of one variant
        // from reaching the next.
        ScratchDir dir;
        ExpectClean(RunBoot([&](CoreBench& bench) {
            Rig rig(bench, dir.path());
            RigController& c = rig.AddController(ControllerConfig{});
            // Port 1 stays empty between two used ports, so an entry filled in for the wrong port
            // shows up in the last checks.
            const int ports[] = {0, 2};
            for (int p : ports) {
                DriveConfig d;
                d.sectors = 1u << 20;
                v.adjust(d);
                rig.Plug(c, p, d);
            }
            std::array<uint16_t, 256> before[8];
            // Taken before the start because set-up changes the drive's settings, and with them
            // the words the expected commands depend on.
            for (int p : ports) before[p] = c.model->drive(p)->IdentifyWords();
            rig.StartChip(c);
            for (int p : ports) {
                SCOPED_TRACE("first start, port " + std::to_string(p));
                EXPECT_EQ(CommandTrace(*c.model, p), ExpectedSetup(before[p]));
                EXPECT_EQ(c.Handle()->PortState[p], QM_DEVICE_READY);
                // Taken again for the second start, whose list can be shorter: once word 91 has
                // gone from 0x40 to 0x80, EF/05:80 is no longer expected. The log is cleared so
                // that the next trace holds the second start alone.
                before[p] = c.model->drive(p)->IdentifyWords();
                c.model->ClearCommandLog(p);
            }
            rig.RestartChipAndInquire(c);
            for (int p : ports) {
                SCOPED_TRACE("second start, port " + std::to_string(p));
                EXPECT_EQ(CommandTrace(*c.model, p), ExpectedSetup(before[p]));
                const sim::hw::Drive* drive = c.model->drive(p);
                const QM_HW_PortEntry& e = c.info->Ports[p];
                EXPECT_EQ(e.Present, 1u);
                EXPECT_EQ(e.DeviceState, QM_DEV_STATE_ONLINE);
                EXPECT_EQ(AtaText(e.Model, sizeof(e.Model)), drive->model());
                EXPECT_EQ(AtaText(e.Serial, sizeof(e.Serial)), drive->serial());
                EXPECT_EQ(uint64_t{e.Capacity}, drive->sectors());
                // The ID comes from the untrimmed serial bytes, unlike the text comparison of the
                // serial above.
                EXPECT_EQ(uint64_t{e.DeviceID}, RawSerialId(drive->IdentifyWords()));
                const uint32_t io = c.Handle()->PortRecords[p].IoFlags;
                EXPECT_EQ((io & QM_KV_IO_48BIT) != 0, drive->config().lba48);
                EXPECT_EQ((io & QM_KV_IO_WCACHE_ON) != 0, drive->config().write_cache);
                // This must hold for the variants that leave queuing enabled in the drive as well.
                EXPECT_EQ(io & (QM_KV_IO_NCQ | QM_KV_IO_FPDMA), 0u) << "commands go out as plain DMA";
                EXPECT_EQ(drive->udma_mode(), drive->config().udma_max);
                EXPECT_EQ(PortReg(c, p, 0xB0) & 1, 1u) << "engine running";
            }
            EXPECT_EQ(c.info->Ports[1].Present, 0u);
            EXPECT_EQ(c.info->Ports[1].DeviceState, QM_DEV_STATE_OFFLINE);
        }));
    }
}

TEST(DriveSetup, SmallOrNonAtaDrivesAreRefused) {
    struct Case {
        uint64_t sectors;
        uint16_t word0;
        bool ready;
    };
    // The first two cases sit on either side of the size limit: 2048 sectors are refused and 2049
    // accepted. The third is large enough, so only bit 15 of word 0, which marks a device that is
    // not ATA, can cause its refusal.
    for (const Case& k : {Case{2048, 0x0040, false}, Case{2049, 0x0040, true}, Case{1u << 20, 0x8040, false}}) {
        SCOPED_TRACE(testing::Message() << k.sectors << " sectors, word 0 " << std::hex << k.word0);
        ScratchDir dir;
        ExpectClean(RunBoot([&](CoreBench& bench) {
            Rig rig(bench, dir.path());
            RigController& c = rig.AddController(ControllerConfig{});
            DriveConfig d;
            d.sectors = k.sectors;
            d.general_config = k.word0;
            rig.Plug(c, 0, d);
            rig.StartChip(c);
            // An accepted drive's trace is left to the command order test; here only the early
            // stop after the second IDENTIFY matters.
            if (!k.ready) {
                const std::vector<std::string> expected{"EC", "E3", "EC"};
                EXPECT_EQ(CommandTrace(*c.model, 0), expected) << "nothing is set up after the refused IDENTIFY";
            }
            rig.RestartChipAndInquire(c);
            EXPECT_EQ(c.Handle()->PortState[0], k.ready ? QM_DEVICE_READY : QM_DEVICE_DISABLE);
            EXPECT_EQ(c.info->Ports[0].Present, k.ready ? 1u : 0u);
            // A refused drive must leave no size in its entry, even when it reported one, such as
            // the 1048576 sectors of the third case.
            EXPECT_EQ(uint64_t{c.info->Ports[0].Capacity}, k.ready ? k.sectors : 0u);
        }));
    }
}

TEST(DriveSetup, DeviceIdIsTheSameOnEveryBoot) {
    // Created outside the loop so that both boots work on the same image and controller files.
    ScratchDir dir;
    const std::string out = dir.path() + "/ids";
    for (int boot = 0; boot < 2; boot++) {
        ExpectClean(RunBoot([&](CoreBench& bench) {
            Rig rig(bench, dir.path());
            RigController& c = rig.AddController(ControllerConfig{});
            rig.Plug(c, 1, DriveConfig{});
            rig.StartChip(c);
            rig.RestartChipAndInquire(c);
            // The IDs pass from the boots to the final check through a file. Append mode matters:
            // without it the second boot would overwrite the first one's line.
            std::ofstream(out, std::ios::app) << uint64_t{c.info->Ports[1].DeviceID} << "\n";
        }));
    }
    std::ifstream in(out);
    // Starting at zero makes a missing line fail the test: with no first ID the check against zero
    // fails, and with no second ID the two values differ.
    uint64_t first = 0, second = 0;
    in >> first >> second;
    EXPECT_NE(first, 0u);
    EXPECT_EQ(first, second);
}

TEST(PolledCommands, SetFeaturesAndReadLogRunOnAPausedPortThatResumes) {
    ScratchDir dir;
    ExpectClean(RunBoot([&](CoreBench& bench) {
        Rig rig(bench, dir.path());
        RigController& c = rig.AddController(ControllerConfig{});
        sim::hw::Drive* drive = rig.Plug(c, 0, DriveConfig{});
        rig.StartChip(c);
        rig.RestartChipAndInquire(c);
        QM_KV_AdapterHandle* h = c.Handle();
        QM_KV_Port* port = &h->Ports[0];
        void* area = c.info->AdapterArea;

        // One management code with its expected effect: check looks at the drive itself and its
        // IDENTIFY words, while flagOn and flagOff name the port record flags that must be set or
        // clear afterwards.
        struct Step {
            uint32_t code;
            bool (*check)(const sim::hw::Drive&, const std::array<uint16_t, 256>&);
            uint32_t flagOn, flagOff;
        };
        const Step steps[] = {
            {QM_MANAGE_DISABLE_WRITE_CACHE,
             [](const sim::hw::Drive& d, const std::array<uint16_t, 256>& id) {
                 // Word 85 bit 5 reports the write cache as enabled, so the drive's inner state
                 // and what it tells the host are both checked.
                 return !d.write_cache_on() && !(id[85] & 0x20);
             },
             0, QM_KV_IO_WCACHE_ON},
            {QM_MANAGE_ENABLE_WRITE_CACHE,
             [](const sim::hw::Drive& d, const std::array<uint16_t, 256>& id) {
                 return d.write_cache_on() && (id[85] & 0x20);
             },
             QM_KV_IO_WCACHE_ON, 0},
            {QM_MANAGE_DISABLE_LOOK_AHEAD,
             [](const sim::hw::Drive& d, const std::array<uint16_t, 256>& id) {
                 // Word 85 bit 6 is the matching report for read look-ahead.
                 return !d.look_ahead_on() && !(id[85] & 0x40);
             },
             0, QM_KV_IO_LOOKAHEAD_ON},
            {QM_MANAGE_ENABLE_APM,
             [](const sim::hw::Drive& d, const std::array<uint16_t, 256>& id) {
                 // The call below passes zeros after the code, so the level 0x80 is not supplied
                 // by the test. The low byte of word 91 reports the current level.
                 return d.apm_level() == 0x80 && (id[91] & 0xFF) == 0x80;
             },
             QM_KV_IO_APM_ON, 0},
            {QM_MANAGE_ENABLE_AAM,
             [](const sim::hw::Drive& d, const std::array<uint16_t, 256>& id) {
                 // The low byte of word 94 is the current acoustic level; the high byte, the
                 // recommended one, is masked away.
                 return d.aam_level() == 0xFE && (id[94] & 0xFF) == 0xFE;
             },
             QM_KV_IO_AAM_ON, 0},
        };
        for (const Step& s : steps) {
            SCOPED_TRACE(s.code);
            // Without this, the first log entry checked below would belong to an earlier step or
            // to the start.
            c.model->ClearCommandLog(0);
            EXPECT_EQ(QM_HW_KV_SetFeatures(area, port, s.code, 0, 0, 0, 0), 1u);
            EXPECT_TRUE(s.check(*drive, drive->IdentifyWords()));
            const uint32_t io = h->PortRecords[0].IoFlags;
            // One comparison covers both flags: for disabling the write cache the masked value
            // must be 0, for enabling it must be the flag itself.
            EXPECT_EQ(io & (s.flagOn | s.flagOff), s.flagOn);
            EXPECT_EQ(h->PortState[0], QM_DEVICE_READY) << "the port resumes";
            // The whole register is compared here, so any bit besides bit 0 left set after the
            // command would fail too.
            EXPECT_EQ(PortReg(c, 0, 0xB0), 1u) << "engine running again";
            EXPECT_EQ(port->PortFlags & QM_KV_PF_PAUSED, 0u);
            // An assertion that stops the test, because front() on an empty log is undefined. Only
            // the first command is checked, so others may follow it.
            ASSERT_FALSE(c.model->command_log(0).entries().empty());
            EXPECT_EQ(c.model->command_log(0).entries().front().command, 0xEF);
        }

        // A code whose feature the drive lacks sends nothing.
        h->PortRecords[0].IoFlags &= ~QM_KV_IO_AAM_SUPPORTED;
        c.model->ClearCommandLog(0);
        // The simulated drive still has the feature, as the last step showed. Clearing the flag in
        // the port record is enough for a return of 0, so the decision rests on the record and not
        // on a new query.
        EXPECT_EQ(QM_HW_KV_SetFeatures(area, port, QM_MANAGE_DISABLE_AAM, 0, 0, 0, 0), 0u);
        EXPECT_TRUE(c.model->command_log(0).entries().empty());

        // READ LOG EXT of the directory of general-purpose logs.
        static uint16_t log[4096];
        // The fill pattern makes untouched memory visible. Word 255 is the last of a 512-byte
        // sector, so a changed value there shows that the data reached the sector's end.
        std::memset(log, 0xAB, sizeof(log));
        c.model->ClearCommandLog(0);
        EXPECT_EQ(QM_HW_KV_ReadLogEXT(area, port, 1, 0x10, 0, log), 1u);
        const auto& entries = c.model->command_log(0).entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries.front().command, 0x2F);
        // The 0x10 given in the call is the log address, which READ LOG EXT carries in the low
        // byte of the LBA.
        EXPECT_EQ(entries.front().lba & 0xFF, 0x10u);
        EXPECT_NE(log[255], 0xABAB) << "one sector was read";
        EXPECT_EQ(h->PortState[0], QM_DEVICE_READY);
        EXPECT_EQ(PortReg(c, 0, 0xB0), 1u);
    }));
}

TEST(PolledCommands, SpinupOfAConnectedPort) {
    ScratchDir dir;
    ExpectClean(RunBoot([&](CoreBench& bench) {
        Rig rig(bench, dir.path());
        RigController& c = rig.AddController(ControllerConfig{});
        DriveConfig d;
        d.puis = true;
        rig.Plug(c, 0, d);
        rig.StartChip(c);
        QM_KV_AdapterHandle* h = c.Handle();
        ASSERT_EQ(h->PortState[0], QM_DEVICE_READY);

        // The start has already made the port ready, so it is put back to connected by hand to
        // give Spinup a port it will act on.
        h->PortState[0] = QM_DEVICE_CONNECTED;
        // The age of the connection is TickCount minus PlugTick: 400 - 350 = 50 ticks here, within
        // the limit, and 400 - 100 = 300 in the second case, just past it.
        h->TickCount = 400;
        h->Ports[0].PlugTick = 350;
        c.model->ClearCommandLog(0);
        EXPECT_EQ(QM_HW_KV_Spinup(h, 0), 1u);
        const std::vector<std::string> spinup{"EF/07:00"};
        EXPECT_EQ(CommandTrace(*c.model, 0), spinup);

        // Plugged more than 299 ticks ago: the port is removed, nothing is sent.
        h->Ports[0].PlugTick = 100;
        // Removes the EF/07 of the first call, so that the empty log below speaks for the second
        // call only.
        c.model->ClearCommandLog(0);
        EXPECT_EQ(QM_HW_KV_Spinup(h, 0), 0u);
        EXPECT_EQ(h->PortState[0], QM_DEVICE_DISABLE);
        EXPECT_TRUE(c.model->command_log(0).entries().empty());
    }));
}

TEST(Bringup, AControllerWhosePllNeverLocksIsNotUsedWhileTheOtherStarts) {
    ScratchDir dir;
    ExpectClean(RunBoot([&](CoreBench& bench) {
        Rig rig(bench, dir.path());
        RigController& bad = rig.AddController(ControllerConfig{});
        RigController& good = rig.AddController(ControllerConfig{});
        // Has to be set before StartChip, which is where the chip is first initialised.
        bad.model->SetPllNeverLocks(true);
        rig.Plug(bad, 0, DriveConfig{});
        rig.Plug(good, 0, DriveConfig{});
        // The failing controller goes first, so the good one is started with a failed one already
        // in the controller table.
        rig.StartChip(bad);
        rig.StartChip(good);
        EXPECT_EQ(bad.Handle()->PllFlag, QM_KV_PLL_NEVER_LOCKED);
        EXPECT_EQ(QM_HW_CMN_ReadControllerSerial(bad.info), 0u);
        EXPECT_TRUE(bad.model->command_log(0).entries().empty()) << "no port of a failed chip is touched";
        EXPECT_NE(QM_HW_CMN_ReadControllerSerial(good.info), 0u);
        EXPECT_EQ(good.Handle()->PortState[0], QM_DEVICE_READY);
    }));
}

// AddController gives default EEPROM and flash files only to the other chip type, so this
// controller runs with neither set. The drive sits on port 3, the last of the four, which also
// tests the upper end of the port count.
TEST(Bringup, Vr6600AloneBringsItsPortsUp) {
    ScratchDir dir;
    ExpectClean(RunBoot([&](CoreBench& bench) {
        Rig rig(bench, dir.path());
        ControllerConfig cfg;
        cfg.chip = sim::hw::Chip::kVr6600;
        cfg.ports = 4;
        RigController& c = rig.AddController(cfg);
        rig.Plug(c, 3, DriveConfig{});
        rig.StartChip(c);
        rig.RestartChipAndInquire(c);
        EXPECT_EQ(c.Handle()->ChipId, QM_KV_CHIP_VR6600);
        EXPECT_EQ(c.Handle()->PortCount, 4u);
        EXPECT_EQ(c.info->Ports[3].Present, 1u);
        EXPECT_EQ(uint64_t{c.info->Ports[3].Capacity}, c.model->drive(3)->sectors());
        // The second read must return the same number, so a serial made up afresh on each call
        // would fail.
        const uint64_t serial = QM_HW_CMN_ReadControllerSerial(c.info);
        EXPECT_NE(serial, 0u) << "the controller keeps a serial number of its own on its drive";
        EXPECT_EQ(QM_HW_CMN_ReadControllerSerial(c.info), serial) << "and finds it there again";
    }));
}

}  // namespace
}  // namespace hwb
