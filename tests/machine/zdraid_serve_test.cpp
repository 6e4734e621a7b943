// zdsim itself serving, as a child: zdraid over the RAID core on blank disk images, zdcfg on
// the configuration device zdraid presents, reached through the user-space device layer only.
// The configuration device's answers, the host's limits, the shut-down at SIGTERM, and a
// restart after SIGKILL.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/hdreg.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "served_machine.h"
#include "zd/program_run.h"
#include "zd/scratch_dir.h"

namespace zd::test {
namespace {

namespace fs = std::filesystem;

// The steps share one daemon and build on each other: the start-up log is checked first, then
// commands run on one open descriptor, and the stop comes last because its checks need the
// finished log and the removed files.
TEST(ZdraidServed, TheConfigurationDeviceAnswersThroughZdraid) {
    ScratchDir dir("zdraid_served");
    Daemon d(dir.path(), "debug=2");
    const ProgramRun r = d.Start();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The log is read once, without polling, so Start must not return before zdcfg has attached.
    std::string log = d.Log();
    for (const char* line : {"<5>Zendrel zdraid raid driver version 2.0.1 build_number QM-200-2005348.3 built Dec 15 2005",
                             "<5>zdraid card 0: Zendrel ZD7000", "<6>zd_receive_msg: init done callback",
                             "<5>Attached Config Processor zdcfg0 at scsi0, channel 0, id 16, lun 0"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_EQ(log.find("READ CAPACITY failed"), std::string::npos);
    const std::string scsi = Slurp(d.Root() + "/proc/scsi/scsi");
    EXPECT_NE(scsi.find("Host: scsi0 Channel: 00 Id: 16 Lun: 00"), std::string::npos) << scsi;
    // The configuration device is the single entry; an array would add a second "Host: " line.
    EXPECT_EQ(Count(scsi, "Host: "), 1u) << "blank images: no arrays";

    const int fd = d.Open();
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // INQUIRY: the core's answer, with the removable bit the driver sets.
    Sg inq = SendSg(fd, {0x12, 0, 0, 0, 36, 0}, SG_DXFER_FROM_DEV, std::vector<uint8_t>(36));
    // The result tells whether the ioctl itself went through; the SCSI status in the header is a
    // separate check, and the data means something only when both are 0.
    ASSERT_EQ(inq.result, 0);
    EXPECT_EQ(inq.h.status, 0);
    // Byte 0 of INQUIRY data is the device type, and 3 is a processor device, which matches the
    // "Config Processor" line in the log.
    EXPECT_EQ(inq.data[0], 3);
    EXPECT_EQ(inq.data[1], 0x80);
    EXPECT_EQ(std::string(inq.data.begin() + 8, inq.data.begin() + 16), "QUILLMAR");
    // The model field is 16 bytes wide, 16 to 31; the name's 13 letters end before byte 29, and
    // the rest is left unchecked.
    EXPECT_EQ(std::string(inq.data.begin() + 16, inq.data.begin() + 29), "Configuration");
    EXPECT_EQ(std::string(inq.data.begin() + 32, inq.data.begin() + 36), "V1.1");
    // An allocation length of 1 must cut the answer to its first byte, the device type.
    Sg one = SendSg(fd, {0x12, 0, 0, 0, 1, 0}, SG_DXFER_FROM_DEV, std::vector<uint8_t>(1));
    ASSERT_EQ(one.result, 0);
    EXPECT_EQ(one.data, std::vector<uint8_t>{3});

    // The configuration device's hand-out: each READ(10) of block 0 gets the next number.
    for (const uint32_t expected : {16u, 32u}) {
        // Bytes 7 and 8 of the command hold the block count, high byte first: 2 blocks of 512
        // bytes fill the 1024-byte buffer. One more such read before this loop would use up the 16
        // and shift both expected values.
        Sg read = SendSg(fd, {0x28, 0, 0, 0, 0, 0, 0, 0, 2, 0}, SG_DXFER_FROM_DEV, std::vector<uint8_t>(1024));
        ASSERT_EQ(read.result, 0);
        EXPECT_EQ(read.h.status, 0);
        uint32_t word = 0;
        std::memcpy(&word, read.data.data(), 4);
        EXPECT_EQ(word, expected);
    }

    struct hd_geometry g{};
    ASSERT_EQ(ZD_Ioctl(fd, HDIO_GETGEO, &g), 0);
    EXPECT_EQ(g.heads, 128);
    EXPECT_EQ(g.sectors, 32);
    EXPECT_EQ(g.cylinders, 512);
    EXPECT_EQ(g.start, 0u);

    // A command the core does not know: CHECK CONDITION with the driver's sense data.
    Sg bad = SendSg(fd, {0xEE, 0, 0, 0, 0, 0}, SG_DXFER_NONE, {});
    // A command that fails on the device still gives an ioctl result of 0; the failure shows in
    // status 2, CHECK CONDITION.
    ASSERT_EQ(bad.result, 0);
    EXPECT_EQ(bad.h.status, 2);
    // The low four bits carry the driver's code, where 8 says that sense data is present; the mask
    // drops the bits above.
    EXPECT_EQ(bad.h.driver_status & 0x0f, 0x08);
    EXPECT_EQ(bad.h.sb_len_wr, 14);
    // 0xF0 is fixed-format sense for a current error (0x70) with the valid bit (0x80). Key 4 is a
    // hardware error, and the 14 bytes written reach past byte 12, the additional sense code.
    EXPECT_EQ(bad.sense[0], 0xF0);
    EXPECT_EQ(bad.sense[1], 0);
    EXPECT_EQ(bad.sense[2], 4);
    EXPECT_EQ(bad.sense[12], 0x44);
    EXPECT_EQ(ZD_Close(fd), 0);
    // The earlier copy of the log predates the failed command, so it is read again.
    log = d.Log();
    EXPECT_NE(log.find("srb failed, status 0x6"), std::string::npos) << log;

    // SIGTERM: zdcfg and zdraid unload; zdraid's flush and shut-down reach the core and end.
    d.Stop(SIGTERM);
    log = d.Log();
    const size_t flush = log.find("zd_msg_shutdown: flushing cache OSIC");
    const size_t down = log.find("zd_msg_shutdown: shutting down OSIC");
    ASSERT_NE(flush, std::string::npos) << log;
    ASSERT_NE(down, std::string::npos);
    EXPECT_LT(log.find("exit_zdcfg: exiting zdcfg driver"), flush) << "zdcfg goes first";
    // Each of the two requests logs its own completion: the first must fall between the flush and
    // shut-down messages, the second after the latter. A missing line gives npos, the largest
    // value, so the comparison fails then too.
    EXPECT_LT(log.find("zd_msg_srb_complete: shutdown complete", flush), down);
    EXPECT_NE(log.find("zd_msg_srb_complete: shutdown complete", down), std::string::npos);
    EXPECT_NE(log.find("<6>zd_kthread: cpu 0 thread stopped"), std::string::npos);
    EXPECT_NE(log.find("<6>zdraid: zd_event_kthread stopped"), std::string::npos);
    EXPECT_FALSE(fs::exists(d.Root() + "/dev/zdcfg0"));
    EXPECT_FALSE(fs::exists(d.Root() + "/var/run/zdsim.pid"));
}

TEST(ZdraidServed, TransfersAboveMaxXferAreRefused) {
    ScratchDir dir("zdraid_xfer");
    Daemon d(dir.path(), "max_xfer=64");
    const ProgramRun r = d.Start();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(d.Log().find("<5>zdraid: cmd_q_depth 512 tag_q_depth 16 max_xfer 64"), std::string::npos) << d.Log();
    const int fd = d.Open();
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // 64 sectors go to the device (whatever the core answers); 128 never leave the host.
    Sg fits = SendSg(fd, {0x28, 0, 0, 0, 0, 0, 0, 0, 64, 0}, SG_DXFER_FROM_DEV, std::vector<uint8_t>(64 * 512));
    EXPECT_EQ(fits.result, 0);
    // Cleared so that an EIO left by an earlier call cannot satisfy the check below.
    errno = 0;
    Sg big = SendSg(fd, {0x28, 0, 0, 0, 0, 0, 0, 0, 128, 0}, SG_DXFER_FROM_DEV, std::vector<uint8_t>(128 * 512));
    // The refusal comes as a failed ioctl, not as a SCSI status: 128 sectors are twice the limit
    // of 64.
    EXPECT_EQ(big.result, -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(ZD_Close(fd), 0);
}

TEST(ZdraidServed, AfterSigkillANewDaemonServesTheSameMachine) {
    ScratchDir dir("zdraid_kill");
    Daemon d(dir.path(), "");
    ASSERT_EQ(d.Start().status, 0);
    const std::string disks = dir.path() + "/machine/zd-disk0.img";
    ASSERT_TRUE(fs::exists(disks));
    // SIGKILL cannot be caught, so the daemon gets no chance to remove its files.
    d.Stop(SIGKILL);
    EXPECT_TRUE(fs::exists(d.Root() + "/dev/zdcfg0")) << "a killed daemon leaves its socket";
    // The same directory is used again, so this start meets the socket left behind and has to
    // replace it.
    const ProgramRun again = d.Start();
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    const int fd = d.Open();
    ASSERT_GE(fd, 0) << std::strerror(errno);
    Sg inq = SendSg(fd, {0x12, 0, 0, 0, 36, 0}, SG_DXFER_FROM_DEV, std::vector<uint8_t>(36));
    ASSERT_EQ(inq.result, 0);
    EXPECT_EQ(std::string(inq.data.begin() + 32, inq.data.begin() + 36), "V1.1");
    EXPECT_EQ(ZD_Close(fd), 0);
    const std::string log = d.Log();
    EXPECT_NE(log.find("<5>Attached Config Processor zdcfg0 at scsi0, channel 0, id 16, lun 0"), std::string::npos) << log;
    d.Stop(SIGTERM);
    EXPECT_NE(d.Log().find("zdraid: zd_event_kthread stopped"), std::string::npos);
}

}  // namespace
}  // namespace zd::test
