// zdcfg on the kernel stand-in, over the memory-backed host driver: what it attaches to, its
// indexes, the capacity read, geometry and ioctls, the commands it prepares and completes,
// references across removal, and its load.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ramscsi.h"
#include "sim/blockdev.h"
#include "sim/machine_control.h"
#include "sim/scsi_control.h"

#include <linux/hdreg.h>
#include <scsi/scsi_device.h>
#include <scsi/sg.h>

namespace {

// Runs zdcfg against simulated SCSI targets and checks what it attaches, logs, answers and sends.
// A test describes its targets with Processor(), a type 3 device of the wanted vendor, and Load()
// brings up ramscsi with them and then zdcfg on top. Results are read back through the disk and
// device lists, the kernel log and the commands ramscsi recorded. The simulated machine and
// ramscsi's state are global, so each test boots afresh and halts at its end. Modules are unloaded
// in reverse order before leaks are counted.
ramscsi::Target Processor(const std::string& vendor = "QUILLMAR", uint64_t sectors = 2048) {
    ramscsi::Target t;
    t.present = true;
    t.type = 3;
    t.sectors = sectors;
    t.vendor = vendor;
    t.model = "Configuration   ";
    t.rev = "V1.1";
    return t;
}

class Zdcfg : public ::testing::Test {
protected:
    void SetUp() override { Boot(); }
    void TearDown() override { sim::Halt(); }
    void Boot() {
        // ramscsi's state outlives a machine, so it goes back to the defaults before the new one
        // boots.
        ramscsi::Reset();
        sim::Boot(sim::MachineConfig{});
    }
    // For tests that run several cases: SetUp has already booted a machine, so that one is halted
    // first. CapacityRead needs this, as it expects lines shared by several cases exactly once in
    // each.
    void Reboot() {
        sim::Halt();
        Boot();
    }
    // The configuration is set before ramscsi loads, and ramscsi loads before the driver that
    // attaches to its devices. A failed ASSERT leaves only this helper, not the test that called
    // it.
    void Load(const ramscsi::Config& config, const std::string& params = "debug=0") {
        ramscsi::Reset(config);
        ASSERT_EQ(sim::LoadModule("ramscsi"), 0) << sim::PanicMessage();
        ASSERT_EQ(sim::LoadModule("zdcfg", params), 0) << sim::PanicMessage();
    }
    // The result points into a static list that the next call replaces, so it is good only until
    // then; copy a field that is needed longer. A name that is not there gives nullptr, which the
    // tests use to see that a disk is gone.
    static const sim::blockdev::Disk* Disk(const std::string& name) {
        static std::vector<sim::blockdev::Disk> disks;
        disks = sim::blockdev::Disks();
        for (const auto& d : disks)
            if (d.name == name) return &d;
        return nullptr;
    }
    // Matches on the target id alone, which is enough while a test uses one channel and lun 0. An
    // unknown id gives a default entry.
    static sim::blockdev::ScsiDevice Device(int id) {
        for (const auto& d : sim::blockdev::ScsiDevices())
            if (d.id == id) return d;
        return {};
    }
    // Both the level and the whole text must match. The levels are the kernel's: 4 warning, 5
    // notice, 6 info.
    static bool Logged(int level, const std::string& text) {
        for (const sim::LogLine& l : sim::Log())
            if (l.level == level && l.text == text) return true;
        return false;
    }
    // Returns the result of the ioctl, which can be 0 although the SCSI command failed; the
    // command's own outcome is in the status fields of *out. The cmdp and sbp pointers in *out
    // lead to locals of this call and must not be followed after it. The timeout is in
    // milliseconds, and 0 leaves the choice to the kernel side.
    static int SgIo(int fd, std::vector<uint8_t> cdb, int direction, std::vector<uint8_t>* data, unsigned timeout,
                    sg_io_hdr_t* out = nullptr) {
        uint8_t sense[32] = {};
        sg_io_hdr_t h;
        std::memset(&h, 0, sizeof h);
        h.interface_id = 'S';
        h.dxfer_direction = direction;
        h.cmd_len = static_cast<unsigned char>(cdb.size());
        h.cmdp = cdb.data();
        h.mx_sb_len = sizeof sense;
        h.sbp = sense;
        h.dxfer_len = data != nullptr ? static_cast<unsigned>(data->size()) : 0;
        h.dxferp = data != nullptr ? data->data() : nullptr;
        h.timeout = timeout;
        const int r = sim::blockdev::Ioctl(fd, SG_IO, reinterpret_cast<unsigned long>(&h));
        if (out != nullptr) *out = h;
        return r;
    }
    static void ExpectNoLeaks() {
        // Lets pending work finish first, since memory it still holds would be counted as leaked.
        // Call this only once the modules are unloaded.
        sim::RunUntilQuiet();
        const sim::LeakCounters l = sim::Leaks();
        EXPECT_TRUE(l.Zero()) << l.Describe() << "\n" << sim::DescribeLiveAllocations();
    }
};

// Type and vendor both decide: target 0 has our vendor but type 0 and goes to sd, target 1 has
// type 3 but another vendor and stays without a driver. Targets 2 and 3 become zdcfg0 and zdcfg1,
// so the index follows the order of attachment and not the target id.
TEST_F(Zdcfg, AttachesOnlyConfigurationDevicesAndReusesFreedIndexes) {
    ramscsi::Config c;
    c.targets[0] = Processor();
    c.targets[0].type = 0;  // an array: a disk of our vendor
    c.targets[0].model = "Array 01        ";
    c.targets[1] = Processor("OTHERVND");
    c.targets[2] = Processor();
    c.targets[3] = Processor();
    Load(c);
    EXPECT_TRUE(Logged(6, "Zendrel zdcfg configuration driver version 2.0.1 build_number QM-200-2005348.3 built "
                          "Dec 15 2005"));
    bool buildLine = false;
    const std::vector<sim::LogLine> log = sim::Log();
    // The line after the banner must start with "zdcfg " and have something behind it; its text is
    // not compared. Writing the bound as i + 1 keeps an empty log from wrapping below zero.
    for (size_t i = 0; i + 1 < log.size(); i++)
        if (log[i].text.rfind("Zendrel zdcfg", 0) == 0)
            buildLine = log[i + 1].level == 6 && log[i + 1].text.rfind("zdcfg ", 0) == 0 && log[i + 1].text.size() > 6;
    EXPECT_TRUE(buildLine);

    EXPECT_EQ(Device(0).driver, "sd");
    EXPECT_EQ(Device(1).driver, "");
    EXPECT_EQ(Device(2).disk, "zdcfg0");
    EXPECT_EQ(Device(3).disk, "zdcfg1");
    EXPECT_TRUE(Logged(5, "zdcfg_attach: scsi device: <0,0,2,0>"));
    EXPECT_TRUE(Logged(5, "Attached Config Processor zdcfg0 at scsi0, channel 0, id 2, lun 0"));
    EXPECT_TRUE(Logged(5, "Attached Config Processor zdcfg1 at scsi0, channel 0, id 3, lun 0"));
    ASSERT_NE(Disk("zdcfg1"), nullptr);
    // Copied because the Disk() calls below refresh the list. The disks share this major, and the
    // minor is the index.
    const int major = Disk("zdcfg1")->major;
    EXPECT_GT(major, 0);
    EXPECT_EQ(Disk("zdcfg1")->minor, 1);
    EXPECT_EQ(Disk("zdcfg0")->major, major);

    // Removal frees index 0; the next device to attach takes it again.
    ASSERT_GT(sim::ProcWrite("/proc/scsi/scsi", "scsi remove-single-device 0 0 2 0\n"), 0);
    EXPECT_EQ(Disk("zdcfg0"), nullptr);
    EXPECT_TRUE(Logged(4, "zdcfg_disk_release."));
    EXPECT_TRUE(Logged(4, "zdcfg_disk_release() - Exit."));
    ASSERT_GT(sim::ProcWrite("/proc/scsi/scsi", "scsi add-single-device 0 0 2 0\n"), 0);
    // zdcfg1 is still attached, so getting 0 again shows that a free index is looked for; simply
    // counting on would have given zdcfg2.
    EXPECT_EQ(Device(2).disk, "zdcfg0");

    ASSERT_EQ(sim::UnloadModule("zdcfg"), 0);
    EXPECT_TRUE(Logged(6, "exit_zdcfg: exiting zdcfg driver"));
    EXPECT_EQ(Disk("zdcfg1"), nullptr);
    ASSERT_EQ(sim::UnloadModule("ramscsi"), 0);
    ExpectNoLeaks();
}

// Ids 0 to 7 use up the eight indexes, and id 8 is left without a driver. Load() still expects 0,
// so a refused device does not fail the module load.
TEST_F(Zdcfg, ANinthDeviceIsRefused) {
    ramscsi::Config c;
    for (int id = 0; id < 9; id++) c.targets[static_cast<size_t>(id)] = Processor();
    Load(c);
    for (int i = 0; i < 8; i++) EXPECT_EQ(Device(i).disk, "zdcfg" + std::to_string(i));
    EXPECT_EQ(Device(8).driver, "");
    EXPECT_TRUE(Logged(4, "zdcfg: Maximum number of devices exceeded 8."));
}

TEST_F(Zdcfg, CapacityRead) {
    struct Case {
        const char* name;
        uint32_t last, size;        // READ CAPACITY(10) answer
        int failOpcode;             // that command fails (-1: none)
        bool withSense;             // ... with sense data
        uint64_t capacity;          // 512-byte sectors
        unsigned sectorSize;
        // Each of these is expected exactly once.
        std::vector<std::string> says;  // log lines
    };
    // Capacity is (last + 1) blocks converted to 512-byte sectors: 999 with 4096 gives 1000 * 8 =
    // 8000, and with 256 it gives 1000 / 2 = 500. A failed read falls back to 0x200000 sectors, 1
    // GiB. A last block of 0xFFFFFFFF asks for the 16-byte form, which finds the target's real
    // 5000 sectors; if that fails too, 0xFFFFFFFF + 1 = 0x100000000 is used. Block size 0 is taken
    // as 512, and an unsupported one gives capacity 0 with size 512.
    const Case cases[] = {
        {"plain", 0x1FFFFF, 512, -1, false, 0x200000, 512, {}},
        {"failed, no sense", 0, 0, 0x25, false, 0x200000, 512,
         {"zdcfg0 : READ CAPACITY failed.", "zdcfg0 : status=0, message=00, host=4, driver=00 ",
          "zdcfg0 : sense not available. "}},
        {"failed with sense", 0, 0, 0x25, true, 0x200000, 512, {"zdcfg0 : READ CAPACITY failed."}},
        {"16-byte form", 0xFFFFFFFF, 512, -1, false, 5000, 512,
         {"zdcfg0 : very big device. try to use READ CAPACITY(16)."}},
        {"16-byte form fails", 0xFFFFFFFF, 512, 0x9e, true, 0x100000000ull, 512,
         {"zdcfg0 : READ CAPACITY(16) failed.", "zdcfg0 : use 0xffffffff as device size",
          "zdcfg0 : sector size 0 reported, assuming 512."}},
        {"size 0", 999, 0, -1, false, 1000, 512, {"zdcfg0 : sector size 0 reported, assuming 512."}},
        {"4096", 999, 4096, -1, false, 8000, 4096, {}},
        {"2048", 999, 2048, -1, false, 4000, 2048, {}},
        {"1024", 999, 1024, -1, false, 2000, 1024, {}},
        {"256", 999, 256, -1, false, 500, 256, {}},
        {"1000", 999, 1000, -1, false, 0, 512, {"zdcfg0 : unsupported sector size 1000."}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Reboot();
        ramscsi::Config c;
        c.targets[0] = Processor("QUILLMAR", 5000);
        // Load() is not used here: the answers and failures must be set after ramscsi is up but
        // before zdcfg loads, because the capacity is read while it attaches.
        ramscsi::Reset(c);
        ASSERT_EQ(sim::LoadModule("ramscsi"), 0);
        ramscsi::State& s = ramscsi::state();
        // Changes only the READ CAPACITY(10) answer, so the 16-byte form still reports the
        // target's own size. Holding k by reference works because the table outlives the loop
        // body.
        s.mutate_answer = [&k](const unsigned char* cdb, unsigned char* d, unsigned, int*) {
            if (cdb[0] != 0x25) return;
            const uint32_t v[2] = {k.last, k.size};
            // Both words go out big-endian, as SCSI wants them: 0x1FFFFF becomes 00 1F FF FF
            // through shifts of 24, 16, 8 and 0.
            for (int w = 0; w < 2; w++)
                for (int b = 0; b < 4; b++) d[w * 4 + b] = static_cast<unsigned char>(v[w] >> (24 - 8 * b));
        };
        // There are two ways to fail: with sense data, the target answers and gives a reason;
        // without, the host reports a bad target, which is the host=4 in the expected log line.
        if (k.failOpcode >= 0) {
            if (k.withSense) {
                s.sense_opcode = k.failOpcode;
                s.sense_key = 2;  // NOT READY
            } else {
                s.bad_target_opcode = k.failOpcode;
            }
        }
        ASSERT_EQ(sim::LoadModule("zdcfg"), 0);
        ASSERT_NE(Disk("zdcfg0"), nullptr);
        EXPECT_EQ(Disk("zdcfg0")->capacity_sectors, k.capacity);
        EXPECT_EQ(sim::scsi::Device(0, 0, 0, 0)->sector_size, k.sectorSize);
        // The first line of each message carries priority 5; a second line of the same print
        // has the default.
        for (const std::string& line : k.says) EXPECT_EQ(sim::LogCount(line), 1u) << line;
        if (k.failOpcode == 0x25) {
            EXPECT_TRUE(Logged(5, "zdcfg0 : READ CAPACITY failed."));
        }
        if (k.failOpcode == 0x25 && k.withSense) {
            EXPECT_FALSE(Logged(5, "zdcfg0 : sense not available. "));
        }
        // Cases without an injected failure must not log one, not even those with an odd block
        // size.
        if (k.failOpcode < 0) {
            EXPECT_EQ(sim::LogCount("failed"), 0u);
        }
    }
}

// Without a host answer the geometry is 64 heads and 32 sectors, so 2048 / (64 * 32) = 1 cylinder.
// With the host's own it is 2048 / 256 = 8.
TEST_F(Zdcfg, GeometryAndIoctls) {
    for (const bool hostGeometry : {false, true}) {
        SCOPED_TRACE(hostGeometry);
        Reboot();
        ramscsi::Config c;
        c.targets[4] = Processor("QUILLMAR", 2048);
        c.bios_param = hostGeometry;  // the host's own: 16 heads, 16 sectors, capacity / 256
        Load(c);
        const int fd = sim::blockdev::Open("zdcfg0", O_RDWR | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        struct hd_geometry g;
        // Filled with ones so that a start of 0 can only come from the ioctl.
        std::memset(&g, 0xff, sizeof g);
        ASSERT_EQ(sim::blockdev::Ioctl(fd, HDIO_GETGEO, reinterpret_cast<unsigned long>(&g)), 0);
        EXPECT_EQ(g.heads, hostGeometry ? 16 : 64);
        EXPECT_EQ(g.sectors, hostGeometry ? 16 : 32);
        EXPECT_EQ(g.cylinders, hostGeometry ? 8 : 1);
        EXPECT_EQ(g.start, 0ul);
        EXPECT_EQ(sim::blockdev::Ioctl(fd, HDIO_GETGEO, 0), -EINVAL);
        // The -1 would read as 255 in the low byte, so the 4 must have been written by the call.
        // It also differs from the disk's index, which is 0.
        int idlun[2] = {-1, -1};
        EXPECT_EQ(sim::blockdev::Ioctl(fd, 0x5382, reinterpret_cast<unsigned long>(idlun)), 0);
        EXPECT_EQ(idlun[0] & 0xff, 4);  // target id
        int bus = -1;
        EXPECT_EQ(sim::blockdev::Ioctl(fd, 0x5386, reinterpret_cast<unsigned long>(&bus)), 0);
        EXPECT_EQ(bus, 0);
        int version = 0;
        EXPECT_EQ(sim::blockdev::Ioctl(fd, SG_GET_VERSION_NUM, reinterpret_cast<unsigned long>(&version)), 0);
        EXPECT_GT(version, 30000);
        // Only the refusal of an unknown command is checked, not which error it gives.
        EXPECT_NE(sim::blockdev::Ioctl(fd, 0x1234, 0), 0);
        EXPECT_EQ(sim::blockdev::Close(fd), 0);
    }
}

TEST_F(Zdcfg, CommandsFromUserSpaceOnly) {
    ramscsi::Config c;
    c.targets[1] = Processor();
    Load(c);
    const int fd = sim::blockdev::Open("zdcfg0", O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> out(512);
    for (size_t i = 0; i < out.size(); i++) out[i] = static_cast<uint8_t>(i * 3);
    ramscsi::State& s = ramscsi::state();
    // The recorded timeouts are in ticks, 250 to the second: 60000 ms becomes 15000, and 0 gets
    // the default of 7500, which is 30 seconds.
    for (const unsigned timeoutMs : {60000u, 0u}) {
        // Cleared on each round so that the size check counts this one command and log[0] is the
        // write just sent.
        s.log.clear();
        ASSERT_EQ(SgIo(fd, {0x2a, 0, 0, 0, 0, 7, 0, 0, 1, 0}, SG_DXFER_TO_DEV, &out, timeoutMs), 0);
        ASSERT_EQ(s.log.size(), 1u);
        EXPECT_EQ(s.log[0].allowed, 5);
        EXPECT_EQ(s.log[0].timeout, timeoutMs ? 15000 : 7500);
        EXPECT_EQ(s.log[0].bufflen, 512u);
    }
    // Looks at the target's storage directly: block 7 in the command must be sector 7 of target 1,
    // before the read below relies on it.
    const auto sector = ramscsi::Sector(1, 0, 7);
    EXPECT_EQ(std::vector<uint8_t>(sector.begin(), sector.end()), out);
    std::vector<uint8_t> in(512);
    ASSERT_EQ(SgIo(fd, {0x28, 0, 0, 0, 0, 7, 0, 0, 1, 0}, SG_DXFER_FROM_DEV, &in, 0), 0);
    EXPECT_EQ(in, out);
    // A file-system read of the node is not prepared.
    std::vector<uint8_t> buffer(512);
    EXPECT_EQ(sim::blockdev::Read(fd, buffer.data(), buffer.size(), 0), -EIO);
    EXPECT_EQ(sim::blockdev::Close(fd), 0);
}

// One open handle is used throughout and the sense key changes between commands. The order
// matters, as the flags on the device last from one command to the next: use_10_for_rw must still
// be 1 after the medium error for its later drop to 0 to mean anything.
TEST_F(Zdcfg, CompletionBySenseKey) {
    ramscsi::Config c;
    c.targets[1] = Processor();
    Load(c);
    const int fd = sim::blockdev::Open("zdcfg0", O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    scsi_device* sdev = sim::scsi::Device(0, 0, 1, 0);
    ASSERT_NE(sdev, nullptr);
    ramscsi::State& s = ramscsi::state();
    std::vector<uint8_t> in(512);
    sg_io_hdr_t h;
    // RECOVERED ERROR counts as done.
    s.sense_opcode = 0x28;
    s.sense_key = 1;
    ASSERT_EQ(SgIo(fd, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, SG_DXFER_FROM_DEV, &in, 0, &h), 0);
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.driver_status, 0);
    // MEDIUM ERROR: reported, nothing else changes.
    s.sense_key = 3;
    // The ioctl itself succeeds; the failure shows as status 2, CHECK CONDITION.
    ASSERT_EQ(SgIo(fd, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, SG_DXFER_FROM_DEV, &in, 0, &h), 0);
    EXPECT_EQ(h.status, 2);
    EXPECT_EQ(sdev->use_10_for_rw, 1u);
    // ILLEGAL REQUEST on READ(10): the device is not sent 10-byte transfers any more.
    s.sense_key = 5;
    ASSERT_EQ(SgIo(fd, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, SG_DXFER_FROM_DEV, &in, 0, &h), 0);
    EXPECT_EQ(h.status, 2);
    EXPECT_EQ(sdev->use_10_for_rw, 0u);
    // Set by hand so that its clearing can be seen. The failing opcode moves to MODE SENSE(10),
    // which is tied to this flag as READ(10) is to use_10_for_rw.
    sdev->use_10_for_ms = 1;
    s.sense_opcode = 0x5a;
    std::vector<uint8_t> page(64);
    SgIo(fd, {0x5a, 0, 0x3f, 0, 0, 0, 0, 0, 64, 0}, SG_DXFER_FROM_DEV, &page, 0, &h);
    EXPECT_EQ(sdev->use_10_for_ms, 0u);
    EXPECT_EQ(sim::blockdev::Close(fd), 0);
}

TEST_F(Zdcfg, OfflineDevicesAndRemovalWhileOpen) {
    ramscsi::Config c;
    c.targets[1] = Processor();
    Load(c, "debug=1");
    const int fd = sim::blockdev::Open("zdcfg0", O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    scsi_device* sdev = sim::scsi::Device(0, 0, 1, 0);
    // Kept so that the device can be put back online before it is removed. While it is offline,
    // the handle already open gets -ENODEV and a new open gets -ENXIO.
    const auto state = sdev->sdev_state;
    sdev->sdev_state = SDEV_OFFLINE;
    int version = 0;
    EXPECT_EQ(sim::blockdev::Ioctl(fd, SG_GET_VERSION_NUM, reinterpret_cast<unsigned long>(&version)), -ENODEV);
    EXPECT_EQ(sim::blockdev::Open("zdcfg0", O_RDWR), -ENXIO);
    sdev->sdev_state = state;

    // Removed while open: released at the last close.
    ASSERT_GT(sim::ProcWrite("/proc/scsi/scsi", "scsi remove-single-device 0 0 1 0\n"), 0);
    EXPECT_EQ(sim::LogCount("zdcfg_remove() device "), 1u);
    // Must be checked before the close: the open handle still holds a reference, so the removal
    // has run but the release has not.
    EXPECT_FALSE(Logged(4, "zdcfg_disk_release."));
    EXPECT_NE(sim::blockdev::Open("zdcfg0", O_RDWR), 0);  // no such node any more
    EXPECT_EQ(sim::blockdev::Close(fd), 0);
    EXPECT_TRUE(Logged(4, "zdcfg_disk_release."));
    EXPECT_TRUE(Logged(4, "zdcfg_disk_release() - Exit."));
    // The trace lines of debug=1.
    for (const char* line : {"zdcfg_open: disk=zdcfg0", "zdcfg_ioctl: disk=zdcfg0, cmd=0x2282",
                             "zdcfg_release: disk=zdcfg0", "zdcfg_revalidate_disk: disk=zdcfg0"})
        EXPECT_GE(sim::LogCount(line), 1u) << line;
    ASSERT_EQ(sim::UnloadModule("zdcfg"), 0);
    ASSERT_EQ(sim::UnloadModule("ramscsi"), 0);
    ExpectNoLeaks();
}

TEST_F(Zdcfg, TheLoadAndItsParameter) {
    // Without this flag a missing parameter would pass, since the checks in the loop would not
    // run.
    bool found = false;
    for (const sim::ModuleParamInfo& p : sim::ModuleParams("zdcfg")) {
        if (p.name != "debug") continue;
        found = true;
        EXPECT_EQ(p.type, "int");
        EXPECT_EQ(p.description, "debug print level");
        // Readable by everyone and writable by nobody, so the level is chosen at load time.
        EXPECT_EQ(p.perm, 0444u);
    }
    EXPECT_TRUE(found);
    // No trace lines without debug.
    ramscsi::Config c;
    c.targets[1] = Processor();
    Load(c, "debug=0");
    const int fd = sim::blockdev::Open("zdcfg0", O_RDWR);
    ASSERT_GE(fd, 0);
    sim::blockdev::Close(fd);
    // The counterpart of the debug=1 test: the same kind of open leaves no trace line here.
    EXPECT_EQ(sim::LogCount("zdcfg_open:"), 0u);
    ASSERT_EQ(sim::UnloadModule("zdcfg"), 0);
    ASSERT_EQ(sim::UnloadModule("ramscsi"), 0);
    // A refused block major fails the load and leaves nothing registered.
    sim::scsi::FailRegisterBlkdev(-EBUSY);
    EXPECT_EQ(sim::LoadModule("zdcfg"), -ENODEV);
    EXPECT_FALSE(sim::ModuleLoaded("zdcfg"));
    ExpectNoLeaks();
}

}  // namespace
