// SG_IO and the other SCSI command ioctls, through the disk driver and the test upper driver.
#include <climits>
#include <cstring>

#include "scsi_fixture.h"

#include <linux/blkdev.h>
#include <scsi/scsi.h>

namespace simtest {
namespace {

// Each test gets a fresh host with a disk at target 0, reached as sda, and a processor at target
// 16, reached as tud0. One request may carry 64 * 512 = 32768 bytes. TearDown goes in reverse: the
// upper driver leaves before the host, and leaks are counted once both are gone. Tests close their
// own descriptors first.
class ScsiSgIo : public ScsiTest {
protected:
    void SetUp() override {
        ScsiTest::SetUp();
        ramscsi::Config c;
        c.targets[0] = DiskTarget();
        c.targets[16] = ProcessorTarget();
        c.max_sectors = 64;
        Load(c);
        ASSERT_EQ(sim::LoadModule("tupper"), 0);
    }
    void TearDown() override {
        EXPECT_EQ(sim::UnloadModule("tupper"), 0);
        Unload();
        ExpectNoLeaks();
        ScsiTest::TearDown();
    }
};

struct Row {
    const char* name;
    std::vector<uint8_t> cdb;
    int direction;
    unsigned len;
    unsigned mx_sb_len;
    // The opcode the host driver answers with DID_BAD_TARGET. Off is -1 and not 0, because 0 is
    // TEST_UNIT_READY itself.
    int bad_target_opcode;
    // expected
    unsigned char status, masked;
    unsigned short host, driver;
    unsigned char sb_len_wr;
    int resid;
};

TEST_F(ScsiSgIo, RequestsReturnEveryStatusFieldTheSenseAndTheData) {
    // Status 2 appears as 1 in masked, which is the status shifted right by one. The device has 18
    // bytes of sense, and sb_len_wr is the smaller of that and the room given: 18 of 32, 8 of 8, 0
    // of 0. DRIVER_SENSE is set even when none fits. A 96-byte INQUIRY answered with 36 bytes
    // leaves a residue of 60.
    const Row rows[] = {
        {"inquiry", {INQUIRY, 0, 0, 0, 36, 0}, SG_DXFER_FROM_DEV, 36, 32, -1, 0, 0, 0, 0, 0, 0},
        {"inquiry short answer", {INQUIRY, 0, 0, 0, 96, 0}, SG_DXFER_FROM_DEV, 96, 32, -1, 0, 0, 0, 0, 0, 60},
        {"unsupported", {0xc1, 0, 0, 0, 0, 0}, SG_DXFER_NONE, 0, 32, -1, 2, 1, 0, DRIVER_SENSE, 18, 0},
        // A command that failed moved nothing the caller may take: all of it is residue.
        {"unsupported, with room for data", {0xc1, 0, 0, 0, 0, 0}, SG_DXFER_FROM_DEV, 4096, 32, -1, 2, 1, 0, DRIVER_SENSE, 18,
         4096},
        {"unsupported, short sense room", {0xc1, 0, 0, 0, 0, 0}, SG_DXFER_NONE, 0, 8, -1, 2, 1, 0, DRIVER_SENSE, 8, 0},
        {"unsupported, no sense room", {0xc1, 0, 0, 0, 0, 0}, SG_DXFER_NONE, 0, 0, -1, 2, 1, 0, DRIVER_SENSE, 0, 0},
        {"bad target", {TEST_UNIT_READY, 0, 0, 0, 0, 0}, SG_DXFER_NONE, 0, 32, TEST_UNIT_READY, 0, 0, DID_BAD_TARGET, 0, 0,
         0},
        {"read", {READ_10, 0, 0, 0, 0, 2, 0, 0, 1, 0}, SG_DXFER_FROM_DEV, 512, 32, -1, 0, 0, 0, 0, 0, 0},
    };
    for (const char* node : {"sda", "tud0"}) {
        int fd = sim::blockdev::Open(node, O_RDWR);
        ASSERT_GE(fd, 0);
        for (const Row& r : rows) {
            SCOPED_TRACE(::testing::Message() << node << ": " << r.name);
            ramscsi::state().bad_target_opcode = r.bad_target_opcode;
            size_t sent = ramscsi::state().log.size();
            SgRequest req;
            req.cdb = r.cdb;
            req.direction = r.direction;
            // The fill marks bytes nobody wrote, so the check of the residue below can tell them
            // from data.
            req.data.assign(r.len, 0xAA);
            req.mx_sb_len = r.mx_sb_len;
            SgAnswer a = SendSg(fd, req);
            ASSERT_EQ(a.ret, 0);
            EXPECT_EQ(ramscsi::state().log.size(), sent + 1);
            EXPECT_EQ(a.hdr.status, r.status);
            EXPECT_EQ(a.hdr.masked_status, r.masked);
            EXPECT_EQ(a.hdr.msg_status, 0);
            EXPECT_EQ(a.hdr.host_status, r.host);
            EXPECT_EQ(a.hdr.driver_status, r.driver);
            EXPECT_EQ(a.hdr.sb_len_wr, r.sb_len_wr);
            EXPECT_EQ(a.hdr.resid, r.resid);
            // The comparison is with the result of the whole conditional: any one nonzero status
            // field asks for SG_INFO_CHECK.
            EXPECT_EQ(a.hdr.info, r.status || r.host || r.driver ? SG_INFO_CHECK : 0u);
            EXPECT_EQ(a.hdr.duration, 0u);  // answered at once on the virtual clock
            if (r.sb_len_wr) {
                EXPECT_EQ(a.sense[0], 0x70);
                EXPECT_EQ(a.sense[2], ILLEGAL_REQUEST);
                // Byte 7 counts the bytes that follow it, so 8 + 10 gives the 18 of the full
                // sense. With room for 8 this is the last byte returned, which is why byte 12 is
                // checked only for longer answers.
                EXPECT_EQ(a.sense[7], 10);
                if (r.sb_len_wr > 12) {
                    EXPECT_EQ(a.sense[12], 0x20);
                }
            }
            // Past the reported length the sense buffer must still hold its 0xEE fill.
            for (size_t i = r.sb_len_wr; i < a.sense.size(); ++i) ASSERT_EQ(a.sense[i], 0xEE) << i;
            // Only what the device moved comes back; the rest of the buffer stays the caller's.
            for (size_t i = r.len - static_cast<size_t>(r.resid); i < r.len; ++i) ASSERT_EQ(a.data[i], 0xAA) << i;
            if (r.cdb[0] == INQUIRY) {
                // Type 0 is a disk and 3 a processor, so this shows that the node led to its own
                // target.
                EXPECT_EQ(a.data[0], std::string(node) == "sda" ? 0 : 3);
                std::string vendor(a.data.begin() + 8, a.data.begin() + 16);
                EXPECT_EQ(vendor, std::string(node) == "sda" ? "RAMSCSI " : "RAMPROC ");
            }
            // Passthrough data goes in whole pages even when short.
            const ramscsi::Record& rec = ramscsi::state().log.back();
            // No row carries more than 4096 bytes, so one segment is enough; without data there is
            // none.
            EXPECT_EQ(rec.use_sg, r.len ? 1u : 0u);
            EXPECT_EQ(rec.bufflen, r.len);
        }
        ramscsi::state().bad_target_opcode = -1;
        EXPECT_EQ(sim::blockdev::Close(fd), 0);
    }
}

TEST_F(ScsiSgIo, WrittenDataReachesTheDeviceAndBothWaysComeBack) {
    int fd = sim::blockdev::Open("tud0", O_RDWR);
    ASSERT_GE(fd, 0);
    SgRequest w;
    // Two blocks from address 7, so the second half of the data belongs in sector 8.
    w.cdb = {WRITE_10, 0, 0, 0, 0, 7, 0, 0, 2, 0};
    w.direction = SG_DXFER_TO_DEV;
    w.data = Pattern(1024, 77);
    SgAnswer a = SendSg(fd, w);
    ASSERT_EQ(a.ret, 0);
    EXPECT_EQ(a.hdr.status, 0);
    std::array<uint8_t, 512> s;
    std::memcpy(s.data(), w.data.data() + 512, 512);
    // Looks straight into the device's store, so the write is proved without help from the read
    // path tested next.
    EXPECT_EQ(ramscsi::Sector(16, 0, 8), s);
    SgRequest rw;
    rw.cdb = {READ_10, 0, 0, 0, 0, 7, 0, 0, 2, 0};
    rw.direction = SG_DXFER_TO_FROM_DEV;
    // Filled with a value unlike the pattern, so a read that brought nothing back would fail the
    // comparison.
    rw.data.assign(1024, 0x55);
    a = SendSg(fd, rw);
    ASSERT_EQ(a.ret, 0);
    EXPECT_TRUE(a.data == w.data);
    EXPECT_EQ(sim::blockdev::Close(fd), 0);
}

TEST_F(ScsiSgIo, TimeOutsComeFromTheRequestTheQueueOrTheDriver) {
    for (const char* node : {"sda", "tud0"}) {
        SCOPED_TRACE(node);
        int fd = sim::blockdev::Open(node, O_RDWR);
        ASSERT_GE(fd, 0);
        SgRequest req;
        req.cdb = {TEST_UNIT_READY, 0, 0, 0, 0, 0};
        // Milliseconds in the request become jiffies in the command, so 2000 is 2 * HZ.
        req.timeout_ms = 2000;
        ASSERT_EQ(SendSg(fd, req).ret, 0);
        EXPECT_EQ(ramscsi::state().log.back().timeout, 2 * HZ);
        // Zero means the request names no time-out. The queue's own setting is next, and with that
        // unset too the driver decides.
        req.timeout_ms = 0;
        ASSERT_EQ(SendSg(fd, req).ret, 0);
        EXPECT_EQ(ramscsi::state().log.back().timeout, 30 * HZ);  // the driver's default
        // This ioctl counts in jiffies, not milliseconds: 123 reaches the command unchanged.
        // SG_GET_TIMEOUT hands it back as the return value and needs no pointer.
        int t = 123;
        EXPECT_EQ(sim::blockdev::Ioctl(fd, SG_SET_TIMEOUT, reinterpret_cast<unsigned long>(&t)), 0);
        EXPECT_EQ(sim::blockdev::Ioctl(fd, SG_GET_TIMEOUT, 0), 123);
        ASSERT_EQ(SendSg(fd, req).ret, 0);
        EXPECT_EQ(ramscsi::state().log.back().timeout, 123);
        t = -1;
        EXPECT_EQ(sim::blockdev::Ioctl(fd, SG_SET_TIMEOUT, reinterpret_cast<unsigned long>(&t)), -EINVAL);
        // Zero is accepted, unlike -1, and leaves the queue without a time-out of its own.
        t = 0;
        EXPECT_EQ(sim::blockdev::Ioctl(fd, SG_SET_TIMEOUT, reinterpret_cast<unsigned long>(&t)), 0);
        EXPECT_EQ(sim::blockdev::Close(fd), 0);
    }
}

TEST_F(ScsiSgIo, VersionEmulationAndReservedSize) {
    int fd = sim::blockdev::Open("tud0", O_RDWR);
    ASSERT_GE(fd, 0);
    int v = 0;
    EXPECT_EQ(sim::blockdev::Ioctl(fd, SG_GET_VERSION_NUM, reinterpret_cast<unsigned long>(&v)), 0);
    EXPECT_EQ(v, 30527);
    EXPECT_EQ(sim::blockdev::Ioctl(fd, SG_EMULATED_HOST, reinterpret_cast<unsigned long>(&v)), 0);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(sim::blockdev::Ioctl(fd, SG_GET_RESERVED_SIZE, reinterpret_cast<unsigned long>(&v)), 0);
    EXPECT_EQ(v, INT_MAX);
    // Asking for too much is no error: the call succeeds and the size is cut to 64 * 512 = 32768.
    // A negative size is refused.
    v = 1 << 30;
    EXPECT_EQ(sim::blockdev::Ioctl(fd, SG_SET_RESERVED_SIZE, reinterpret_cast<unsigned long>(&v)), 0);
    EXPECT_EQ(sim::blockdev::Ioctl(fd, SG_GET_RESERVED_SIZE, reinterpret_cast<unsigned long>(&v)), 0);
    EXPECT_EQ(v, 64 * 512);  // at most one request's worth
    v = -5;
    EXPECT_EQ(sim::blockdev::Ioctl(fd, SG_SET_RESERVED_SIZE, reinterpret_cast<unsigned long>(&v)), -EINVAL);
    EXPECT_EQ(sim::blockdev::Ioctl(fd, SG_GET_VERSION_NUM, 0), -EFAULT);
    // Not a SCSI command ioctl, and the host driver does not know it either.
    EXPECT_EQ(sim::blockdev::Ioctl(fd, 0x2299, 0), -ENOTTY);
    EXPECT_EQ(sim::blockdev::Close(fd), 0);
}

TEST_F(ScsiSgIo, BadRequestsAreRefusedBeforeAnythingIsSent) {
    int fd = sim::blockdev::Open("tud0", O_RDWR);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> bad(4096);
    sim::SetUserFaultRange(bad.data(), bad.size());
    std::vector<uint8_t> write10 = {WRITE_10, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    struct Case {
        const char* name;
        // Each edit is made to a header that is otherwise good, so the error can be traced to the
        // fields it changes.
        std::function<void(sg_io_hdr_t&)> edit;
        int want;
    } cases[] = {
        {"interface X", [](sg_io_hdr_t& h) { h.interface_id = 'X'; }, -EINVAL},
        {"cmd_len 0", [](sg_io_hdr_t& h) { h.cmd_len = 0; }, -EINVAL},
        {"cmd_len 17", [](sg_io_hdr_t& h) { h.cmd_len = 17; }, -EINVAL},
        {"above max_sectors", [](sg_io_hdr_t& h) { h.dxfer_len = 64 * 512 + 1; }, -EIO},
        {"no direction with data", [](sg_io_hdr_t& h) { h.dxfer_direction = SG_DXFER_NONE; }, -EINVAL},
        {"unknown direction", [](sg_io_hdr_t& h) { h.dxfer_direction = SG_DXFER_UNKNOWN; }, -EINVAL},
        {"scatter list", [](sg_io_hdr_t& h) { h.iovec_count = 2; }, -EINVAL},
        {"faulting command", [&](sg_io_hdr_t& h) { h.cmdp = bad.data(); }, -EFAULT},
        {"null command", [](sg_io_hdr_t& h) { h.cmdp = nullptr; }, -EFAULT},
        {"faulting data", [&](sg_io_hdr_t& h) { h.dxferp = bad.data() + 100; }, -EFAULT},
        {"faulting data out", [&](sg_io_hdr_t& h) {
             // The command is still a READ(10), so this direction alone would give -EINVAL, as the
             // last case shows. Getting -EFAULT here means the data is fetched before the
             // direction is compared with the command.
             h.dxfer_direction = SG_DXFER_TO_DEV;
             h.dxferp = bad.data();
         }, -EFAULT},
        {"null data", [](sg_io_hdr_t& h) { h.dxferp = nullptr; }, -EFAULT},
        {"faulting sense", [&](sg_io_hdr_t& h) { h.sbp = bad.data(); }, -EFAULT},
        // Data said to go the other way than the command moves it.
        {"a write said to come from the device", [&](sg_io_hdr_t& h) { h.cmdp = write10.data(); }, -EINVAL},
        {"a read said to go to the device", [](sg_io_hdr_t& h) { h.dxfer_direction = SG_DXFER_TO_DEV; }, -EINVAL},
    };
    std::vector<uint8_t> cdb = {READ_10, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    std::vector<uint8_t> data(512), sense(32);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        sg_io_hdr_t h{};
        h.interface_id = 'S';
        h.dxfer_direction = SG_DXFER_FROM_DEV;
        h.cmd_len = 10;
        h.cmdp = cdb.data();
        h.dxfer_len = 512;
        h.dxferp = data.data();
        h.mx_sb_len = 32;
        h.sbp = sense.data();
        // The edit comes after all fields are set, or the defaults would overwrite it.
        k.edit(h);
        size_t sent = ramscsi::state().log.size();
        EXPECT_EQ(sim::blockdev::Ioctl(fd, SG_IO, reinterpret_cast<unsigned long>(&h)), k.want);
        EXPECT_EQ(ramscsi::state().log.size(), sent);
    }
    // The header itself out of reach.
    EXPECT_EQ(sim::blockdev::Ioctl(fd, SG_IO, reinterpret_cast<unsigned long>(bad.data())), -EFAULT);
    EXPECT_EQ(sim::blockdev::Ioctl(fd, SG_IO, 0), -EFAULT);
    // Must happen while bad is still alive, so that no later user of its memory faults.
    sim::ClearUserFaultRanges();
    EXPECT_EQ(sim::blockdev::Close(fd), 0);
}

TEST_F(ScsiSgIo, UpperDriverRefusingARequestFailsItWithEio) {
    // tupper prepares passthrough requests only; a file-system read of its node is refused.
    int fd = sim::blockdev::Open("tud0", O_RDWR);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> b(512);
    // An unchanged log shows that the read failed before the host driver was handed a command.
    size_t sent = ramscsi::state().log.size();
    EXPECT_EQ(sim::blockdev::Read(fd, b.data(), 512, 0), -EIO);
    EXPECT_EQ(ramscsi::state().log.size(), sent);
    EXPECT_EQ(sim::blockdev::Close(fd), 0);
}

}  // namespace
}  // namespace simtest
