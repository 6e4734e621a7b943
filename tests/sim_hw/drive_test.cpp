// The drive: image and identity files, the volatile write cache and power loss, injected
// faults, SMART and the logs.
#include "bench.h"

#include <cstring>
#include <filesystem>
#include <fstream>

namespace hwt {
namespace {

using DriveModel = HwTest;

// The first Drive creates the image and its identity file, and the inner scope destroys it so that
// the next one opens the same image as after a restart. The stored serial, model and size must
// then win over the new configuration.
TEST_F(DriveModel, IdentityIsKeptBesideTheImageAcrossRestarts) {
    std::string serial, model;
    uint64_t sectors;
    {
        Drive d(DriveCfg("a", 777777));
        serial = d.serial();
        model = d.model();
        sectors = d.sectors();
        EXPECT_FALSE(serial.empty());
        EXPECT_EQ(sectors, 777777u);
    }
    EXPECT_TRUE(std::filesystem::exists(Path("a.img.id")));
    EXPECT_EQ(std::filesystem::file_size(Path("a.img")), 777777u * 512);
    // A restart asks for other values; the image keeps its own.
    DriveConfig again = DriveCfg("a", 5);
    again.serial = "OTHER";
    Drive d(again);
    EXPECT_EQ(d.serial(), serial);
    EXPECT_EQ(d.model(), model);
    EXPECT_EQ(d.sectors(), sectors);
    // Another image is another drive.
    Drive other(DriveCfg("b", 777777));
    // Both images have the same size and no configured serial, so the serial must differ per
    // image, not follow from the size.
    EXPECT_NE(other.serial(), serial);
}

// A write sits in the volatile cache until FLUSH CACHE; a power loss before the flush
// loses it, one after keeps it.
struct PowerLossCase {
    const char* name;
    bool flush;
};

class PowerLoss : public HwTest, public ::testing::WithParamInterface<PowerLossCase> {};

// Writes through the DMA ring over known older data, cuts the power, and reopens the image to see
// which version survived.
TEST_P(PowerLoss, UnflushedWritesAreLost) {
    const bool flush = GetParam().flush;
    std::vector<uint8_t> data(8 * 512), old(8 * 512);
    FillPattern(data.data(), data.size(), 21);
    FillPattern(old.data(), old.size(), 22);
    {
        // The old data goes in durably first, so a lost write has known contents to fall back to.
        // The scope closes this drive before the controller's drive opens the same image.
        Drive seed(DriveCfg("d0"));
        seed.WriteDurable(700, 8, old.data());
    }
    Controller& c = AddController(Za());
    c.Plug(0, MakeDrive("d0"));
    InKernel([&] {
        Mapped m;
        AtaPort p(m.w, 0);
        ASSERT_TRUE(p.HardReset());
        // Without the write cache both cases would keep the new data, so the test stops here if it
        // is off.
        ASSERT_TRUE(p.Identify()[85] & 0x0020);  // write cache on
        Ring ring(p);
        ring.Init();
        DmaBuf buf(4096);
        std::memcpy(buf.cpu(), data.data(), data.size());
        // Eight sectors of 512 bytes fill the single 4096-byte segment exactly. The flag is false
        // for a write and true for the read below.
        ring.Post(ata::kWriteDma, 700, 8, false, {{buf.bus(), 4096}});
        ASSERT_TRUE(ring.WaitQci(1));
        // Reads see the cached data at once.
        DmaBuf back(4096);
        ring.Post(ata::kReadDma, 700, 8, true, {{back.bus(), 4096}});
        // The index runs on from the write, so the second completion is awaited as 2, not 1.
        ASSERT_TRUE(ring.WaitQci(2));
        EXPECT_EQ(std::memcmp(back.cpu(), data.data(), 4096), 0);
        if (flush) {
            // The flush goes through the task file, so the queue is paused and the port must be
            // idle before it is issued.
            p.W(port::kQcr, kQcrPause);
            ASSERT_TRUE(p.WaitStatus(ata::kBsy, 0, 1000, 1));
            EXPECT_EQ(p.NonData(ata::kFlushCache).status & ata::kErr, 0);
        }
    });
    // Looks at the image file behind the drive's back: without a flush it still holds the old
    // data, although the DMA read has just returned the new.
    EXPECT_EQ(ReadImageFile(Path("d0.img"), 700, 4096), flush ? data : old);
    c.PowerLoss();
    // The controller owns the plugged drive, so it has to go before the image is opened again.
    DropControllers();
    Drive after(DriveCfg("d0"));
    std::vector<uint8_t> got(4096);
    after.ReadDurable(700, 8, got.data());
    EXPECT_EQ(got, flush ? data : old);
}

INSTANTIATE_TEST_SUITE_P(Flush, PowerLoss,
                         ::testing::Values(PowerLossCase{"flushed", true}, PowerLossCase{"not_flushed", false}),
                         [](const ::testing::TestParamInfo<PowerLossCase>& i) { return i.param.name; });

// Works on a Drive with no controller, calling WriteMedia and Begin directly, and uses the dirty
// count and the image file to tell cached sectors from written ones.
TEST_F(DriveModel, SwitchingTheCacheOffWritesItBackAndAFullCacheWritesBack) {
    DriveConfig dc = DriveCfg("d0");
    // A small limit, so that the first ten sectors fit and the next ten overflow it.
    dc.cache_sectors = 16;
    Drive d(dc);
    d.PowerOn(0, 0);
    std::vector<uint8_t> data(10 * 512);
    FillPattern(data.data(), data.size(), 5);
    AtaResult r;
    ASSERT_EQ(d.WriteMedia(0, 10, data.data(), &r), 10u);
    EXPECT_EQ(d.dirty_sectors(), 10u);
    ASSERT_EQ(d.WriteMedia(100, 10, data.data(), &r), 10u);  // 20 > 16: written back
    // The overflow writes back the whole cache, not just the four sectors over the limit.
    EXPECT_EQ(d.dirty_sectors(), 0u);
    EXPECT_EQ(ReadImageFile(Path("d0.img"), 100, data.size()), data);

    ASSERT_EQ(d.WriteMedia(200, 4, data.data(), &r), 4u);
    EXPECT_EQ(d.dirty_sectors(), 4u);
    AtaTaskFile off;
    off.command = ata::kSetFeatures;
    off.features = ata::kSfDisableWriteCache;
    // Turning the cache off must first save what it holds: the four dirty sectors reach the image
    // as part of this command.
    AtaCommand cmd = d.Begin(off, 0);
    EXPECT_FALSE(cmd.rejected);
    EXPECT_EQ(d.dirty_sectors(), 0u);
    EXPECT_FALSE(d.write_cache_on());
    EXPECT_EQ(ReadImageFile(Path("d0.img"), 200, 4 * 512),
              std::vector<uint8_t>(data.begin(), data.begin() + 4 * 512));
    ASSERT_EQ(d.WriteMedia(300, 1, data.data(), &r), 1u);
    // With the cache off a write goes straight to the image and leaves nothing dirty.
    EXPECT_EQ(d.dirty_sectors(), 0u);
}

// fault and sticky describe what is injected, write the direction tried, error the expected error
// register, and second_fails whether a repeat of the same transfer fails too.
struct MediaCase {
    const char* name;
    MediaFault fault;
    bool sticky;
    bool write;
    uint8_t error;
    bool second_fails;
};

class MediaErrors : public HwTest, public ::testing::WithParamInterface<MediaCase> {};

TEST_P(MediaErrors, InjectedRangeFailsThroughPio) {
    const MediaCase& k = GetParam();
    Controller& c = AddController(Za());
    Drive* d = c.Plug(0, MakeDrive("d0"));
    // The bad range is sectors 50 to 53, inside the transfer of sectors 48 to 55, so each attempt
    // starts on good sectors.
    d->InjectMediaError(50, 4, k.fault, k.sticky);
    InKernel([&] {
        Mapped m;
        AtaPort p(m.w, 0);
        ASSERT_TRUE(p.HardReset());
        std::vector<uint8_t> buf(8 * 512, 0x33);
        auto once = [&] {
            TaskFileRegs end;
            const bool ok = k.write ? p.PioOut(ata::kWriteSectors, 8, 48, false, buf.data(), 8, &end)
                                    : p.PioIn(ata::kReadSectors, 0, 8, 48, false, buf.data(), 8, &end);
            if (!ok) {
                EXPECT_EQ(end.status & (ata::kErr | ata::kDrdy | ata::kBsy), ata::kErr | ata::kDrdy);
                EXPECT_EQ(end.error, k.error);
                // Sectors 48 and 49 pass, so 50 is reported. The mask keeps the 24 bits held in
                // the three LBA registers.
                EXPECT_EQ(end.lba & 0xFFFFFF, 50u);  // first bad sector
            }
            return ok;
        };
        EXPECT_FALSE(once());
        // A fault that is not sticky is used up by the first attempt, so the repeat succeeds; a
        // sticky one stays.
        EXPECT_EQ(once(), !k.second_fails);
        // The other direction is not affected unless asked for.
        if (k.fault != MediaFault::kReadWrite) {
            std::vector<uint8_t> other(8 * 512);
            // Runs the opposite transfer over the same sectors. It must pass even for a sticky
            // fault, which is still in place at this point.
            EXPECT_TRUE(k.write ? p.PioIn(ata::kReadSectors, 0, 8, 48, false, other.data(), 8)
                                : p.PioOut(ata::kWriteSectors, 8, 48, false, other.data(), 8));
        }
    });
}

// Media faults are reported as UNC on reads and as ABRT on writes.
INSTANTIATE_TEST_SUITE_P(
    Kinds, MediaErrors,
    ::testing::Values(MediaCase{"read_once", MediaFault::kRead, false, false, ata::kUnc, false},
                      MediaCase{"read_sticky", MediaFault::kRead, true, false, ata::kUnc, true},
                      MediaCase{"write_once", MediaFault::kWrite, false, true, ata::kAbrt, false},
                      MediaCase{"write_sticky", MediaFault::kWrite, true, true, ata::kAbrt, true},
                      MediaCase{"both_sticky_read", MediaFault::kReadWrite, true, false, ata::kUnc, true}),
    [](const ::testing::TestParamInfo<MediaCase>& i) { return i.param.name; });

TEST_F(DriveModel, HungCommandHoldsBusyUntilSoftReset) {
    Controller& c = AddController(Za());
    Drive* d = c.Plug(0, MakeDrive("d0"));
    InKernel([&] {
        Mapped m;
        AtaPort p(m.w, 0);
        ASSERT_TRUE(p.HardReset());
        // Arms one hang that only an IDENTIFY can trigger, so the IDLE below passes without using
        // it up.
        d->InjectHang(1, ata::kIdentify);
        EXPECT_EQ(p.NonData(ata::kIdle).status & ata::kBsy, 0);  // other commands still run
        p.Issue(ata::kIdentify, 0, 0, 0, false);
        EXPECT_FALSE(p.WaitStatus(ata::kBsy, 0, 10000000, 1000));
        // The soft reset aborts the hung command. The hang is then spent, so the next IDENTIFY
        // completes.
        ASSERT_TRUE(p.SoftReset());
        EXPECT_EQ(AtaString(p.Identify(), 10, 10), d->serial());
    });
    const auto& log = c.command_log(0).entries();
    // The entries are IDLE, the hung IDENTIFY and the one after the reset, in that order.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1].outcome, CommandRecord::Outcome::kAborted);
    EXPECT_EQ(log[2].outcome, CommandRecord::Outcome::kOk);
}

TEST_F(DriveModel, StuckBusyDriveNeverBecomesReady) {
    Controller& c = AddController(Vr());
    Drive* d = c.Plug(1, MakeDrive("d1"));
    d->SetStuckBusy(true);
    InKernel([&] {
        Mapped m;
        AtaPort p(m.w, 1);
        // The reset brings the link back but then has to give up waiting for the drive, and must
        // report that as failure.
        EXPECT_FALSE(p.HardReset(2000000));
        EXPECT_TRUE(p.LinkUp());  // the link is fine, the drive is not
        EXPECT_EQ(p.Status(), ata::kBsy);
        p.Issue(ata::kIdentify, 0, 0, 0, false);
        EXPECT_EQ(p.Status(), ata::kBsy);
        d->SetStuckBusy(false);
        // Once the fault is lifted, another hard reset recovers the drive without replugging it.
        EXPECT_TRUE(p.HardReset());
    });
    EXPECT_TRUE(c.command_log(1).entries().empty());  // nothing reached the drive while stuck
}

TEST_F(DriveModel, SmartDataThresholdsStatusAndLogs) {
    Controller& c = AddController(Za());
    Drive* d = c.Plug(0, MakeDrive("d0"));
    InKernel([&] {
        Mapped m;
        AtaPort p(m.w, 0);
        ASSERT_TRUE(p.HardReset());
        auto id = p.Identify();
        ASSERT_TRUE(id[82] & 0x0001);
        EXPECT_EQ(id[87] & 0x0023, 0x0023);
        EXPECT_EQ(p.Smart(ata::kSmartEnable).status & ata::kErr, 0);

        uint8_t data[512], thr[512];
        // SmartLba puts the SMART key in LBA mid and high, and its argument in the low byte, where
        // some subcommands take a log or test number.
        ASSERT_TRUE(p.PioIn(ata::kSmart, ata::kSmartReadData, 1, AtaPort::SmartLba(0), false, data, 1));
        ASSERT_TRUE(p.PioIn(ata::kSmart, ata::kSmartReadThresholds, 1, AtaPort::SmartLba(0), false, thr, 1));
        uint8_t sum = 0;
        // The last byte is a checksum that makes the 512 bytes add up to zero modulo 256.
        for (uint8_t b : data) sum = uint8_t(sum + b);
        EXPECT_EQ(sum, 0);
        EXPECT_EQ(data[372], 2);    // short self-test minutes
        EXPECT_EQ(data[373], 60);   // extended
        EXPECT_TRUE(data[367] & 0x01);
        // Both sectors hold 30 entries of 12 bytes from offset 2, with the attribute ID first. An
        // entry fails when its threshold, at byte 1, is at or above the current value, at byte 3.
        // ID 0 marks an empty slot and threshold 0 cannot fail.
        auto failing = [&](const uint8_t* dat, const uint8_t* th) {
            for (int s = 0; s < 30; ++s) {
                const uint8_t* a = dat + 2 + 12 * s;
                const uint8_t* t = th + 2 + 12 * s;
                if (a[0] && a[0] == t[0] && t[1] && t[1] >= a[3]) return true;
            }
            return false;
        };
        EXPECT_FALSE(failing(data, thr));
        TaskFileRegs r = p.Smart(ata::kSmartReturnStatus);
        EXPECT_EQ(r.status & ata::kErr, 0);
        // The shift drops LBA low and leaves mid and high. A healthy drive returns the key 0xC24F
        // there; a drive past a threshold returns 0x2CF4.
        EXPECT_EQ((r.lba >> 8) & 0xFFFF, 0xC24Fu);

        d->SetSmartThresholdExceeded(true);
        r = p.Smart(ata::kSmartReturnStatus);
        EXPECT_EQ((r.lba >> 8) & 0xFFFF, 0x2CF4u);
        ASSERT_TRUE(p.PioIn(ata::kSmart, ata::kSmartReadData, 1, AtaPort::SmartLba(0), false, data, 1));
        // The thresholds are still those read earlier, so the failure has to show as a lowered
        // value in the fresh data.
        EXPECT_TRUE(failing(data, thr));

        EXPECT_EQ(p.Smart(ata::kSmartAutosave, 0xF1).status & ata::kErr, 0);
        EXPECT_TRUE(d->smart_autosave());
        EXPECT_EQ(p.Smart(ata::kSmartAutosave, 0x00).status & ata::kErr, 0);
        EXPECT_FALSE(d->smart_autosave());

        uint8_t dir[512];
        ASSERT_TRUE(p.PioIn(ata::kSmart, ata::kSmartReadLog, 1, AtaPort::SmartLba(0), false, dir, 1));
        EXPECT_EQ(dir[0], 1);
        // The directory holds a 16-bit sector count per log address, so log 6 is at byte 12.
        EXPECT_EQ(dir[2 * 6], 1);  // self-test log, one sector
        // A log longer than its contents reads as zeros beyond them.
        std::vector<uint8_t> many(4 * 512);
        ASSERT_TRUE(p.PioIn(ata::kSmart, ata::kSmartReadLog, 4, AtaPort::SmartLba(1), false, many.data(), 4));
        EXPECT_EQ(many[0], 1);
        // Byte 1024 opens the third of the four sectors requested.
        EXPECT_EQ(many[1024], 0);
        EXPECT_EQ(p.Smart(ata::kSmartReadLog, 1, 0x80).error, ata::kAbrt);  // no such log

        // A short self-test runs two minutes, reports its progress, then lands in the log.
        EXPECT_EQ(p.Smart(ata::kSmartOfflineImmediate, 0, 1).status & ata::kErr, 0);
        Mdelay(30000);
        ASSERT_TRUE(p.PioIn(ata::kSmart, ata::kSmartReadData, 1, AtaPort::SmartLba(0), false, data, 1));
        // The high half of byte 363 is the test state, 15 while running; the low half is the
        // remaining time in tenths.
        EXPECT_EQ(data[363] & 0xF0, 0xF0);
        EXPECT_EQ(data[363] & 0x0F, 8);  // 90 of 120 seconds left: 8 tenths rounded up
        // Together with the 30 seconds already waited this makes 121, just past the two-minute
        // test.
        Mdelay(91000);
        ASSERT_TRUE(p.PioIn(ata::kSmart, ata::kSmartReadData, 1, AtaPort::SmartLba(0), false, data, 1));
        EXPECT_EQ(data[363], 0x00);
        uint8_t st[512];
        ASSERT_TRUE(p.PioIn(ata::kSmart, ata::kSmartReadLog, 1, AtaPort::SmartLba(6), false, st, 1));
        // Byte 508 is the index of the newest entry, and the first entry starts at byte 2.
        EXPECT_EQ(st[508], 1);
        EXPECT_EQ(st[2], 1);  // test number: short
        EXPECT_EQ(st[3], 0);  // completed without error
        EXPECT_EQ(p.Smart(ata::kSmartOfflineImmediate, 0, 4).error, ata::kAbrt);
        // Offline data collection: status 3 while it runs, 2 once done.
        EXPECT_EQ(p.Smart(ata::kSmartOfflineImmediate, 0, 0).status & ata::kErr, 0);
        ASSERT_TRUE(p.PioIn(ata::kSmart, ata::kSmartReadData, 1, AtaPort::SmartLba(0), false, data, 1));
        EXPECT_EQ(data[362], 0x03);
        Mdelay(121000);
        ASSERT_TRUE(p.PioIn(ata::kSmart, ata::kSmartReadData, 1, AtaPort::SmartLba(0), false, data, 1));
        EXPECT_EQ(data[362], 0x02);

        // With SMART off only ENABLE is accepted.
        EXPECT_EQ(p.Smart(ata::kSmartDisable).status & ata::kErr, 0);
        EXPECT_EQ(p.Smart(ata::kSmartReturnStatus).error, ata::kAbrt);
        // Bit 0 of word 85 shows whether SMART is enabled, so IDENTIFY must reflect the disable.
        EXPECT_EQ(p.Identify()[85] & 0x0001, 0);
        EXPECT_EQ(p.Smart(ata::kSmartEnable).status & ata::kErr, 0);
    });
}

// Runs without a controller or simulated waiting: the test passes the current time into each call
// that depends on it.
TEST_F(DriveModel, PowerLossInterruptsARunningSelfTest) {
    Drive d(DriveCfg("d0"));
    d.PowerOn(0, 0);
    AtaTaskFile t;
    t.command = ata::kSmart;
    t.features = ata::kSmartOfflineImmediate;
    t.lba = AtaPort::SmartLba(2);  // extended
    ASSERT_FALSE(d.Begin(t, 0).rejected);
    EXPECT_EQ(d.SmartData(sim::kSecond)[363] & 0xF0, 0xF0);
    d.PowerLoss();
    d.PowerOn(2 * sim::kSecond, 0);
    // State 2 means interrupted by a reset, with no time remaining.
    EXPECT_EQ(d.SmartData(3 * sim::kSecond)[363], 0x20);
    // Two hours is well past the 60-minute extended test, so a test that had resumed would show a
    // different state by now.
    EXPECT_EQ(d.SmartData(7200 * sim::kSecond)[363], 0x20);  // it does not resume
}

TEST_F(DriveModel, ReadLogExtPages) {
    Controller& c = AddController(Za());
    c.Plug(0, MakeDrive("d0"));
    DriveConfig small = DriveCfg("d1");
    // The second drive lacks 48-bit support, to show that READ LOG EXT depends on it.
    small.lba48 = false;
    c.Plug(1, std::make_unique<Drive>(small));
    InKernel([&] {
        Mapped m;
        AtaPort p(m.w, 0);
        ASSERT_TRUE(p.HardReset());
        uint8_t s[512];
        // The log address goes in LBA low with no SMART key, and the command uses the 48-bit form.
        // Log 0 is the directory, where addresses 0x10 and 0x11 must be listed with one sector
        // each.
        ASSERT_TRUE(p.PioIn(ata::kReadLogExt, 0, 1, 0x00, true, s, 1));
        EXPECT_EQ(s[0], 1);
        EXPECT_EQ(s[2 * 0x10], 1);
        EXPECT_EQ(s[2 * 0x11], 1);
        ASSERT_TRUE(p.PioIn(ata::kReadLogExt, 0, 1, 0x11, true, s, 1));
        uint8_t sum = 0;
        for (uint8_t b : s) sum = uint8_t(sum + b);
        EXPECT_EQ(sum, 0);
        TaskFileRegs end;
        EXPECT_FALSE(p.PioIn(ata::kReadLogExt, 0, 1, 0x42, true, s, 1, &end));
        EXPECT_EQ(end.error, ata::kAbrt);

        AtaPort q(m.w, 1);
        ASSERT_TRUE(q.HardReset());
        auto id = q.Identify();
        EXPECT_EQ(id[83] & 0x0400, 0);
        // With no 48-bit support the 48-bit capacity words read as zero, so a driver has to take
        // the size from the 28-bit words.
        EXPECT_EQ(Capacity48(id), 0u);
        // Log 0x10 is listed on the first drive, yet here the command itself is refused.
        EXPECT_FALSE(q.PioIn(ata::kReadLogExt, 0, 1, 0x10, true, s, 1, &end));
        EXPECT_EQ(end.error, ata::kAbrt);
    });
}

}  // namespace
}  // namespace hwt
