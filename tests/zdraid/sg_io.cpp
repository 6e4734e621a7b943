/*
 * Fills an SG_IO header from a command and a data buffer, sends it through the simulated block
 * device's ioctl and returns header, data and sense bytes together. The checking helper wraps the
 * sender and clears the kernel log first, so the failure lines it counts come from its own
 * command.
 */
#include "sg_io.h"

#include <gtest/gtest.h>

#include <sim/blockdev.h>
#include <sim/machine_control.h>

#include <cstring>

#include "zd_rig.h"

namespace zd::test {

SgResult SendSg(int fd, std::vector<uint8_t> cdb, size_t bytes, bool to_device, const std::vector<uint8_t>& out,
                unsigned timeout_ms) {
    SgResult r;
    r.data = to_device ? out : std::vector<uint8_t>(bytes, 0xEE);
    std::memset(r.sense, 0, sizeof(r.sense));
    r.hdr.interface_id = 'S';
    // A zero length wins over `to_device`: no direction and no data pointer.
    r.hdr.dxfer_direction = bytes == 0 ? SG_DXFER_NONE : to_device ? SG_DXFER_TO_DEV : SG_DXFER_FROM_DEV;
    r.hdr.cmd_len = static_cast<unsigned char>(cdb.size());
    r.hdr.mx_sb_len = sizeof(r.sense);
    r.hdr.dxfer_len = static_cast<unsigned>(bytes);
    r.hdr.dxferp = bytes != 0 ? r.data.data() : nullptr;
    r.hdr.cmdp = cdb.data();
    r.hdr.sbp = r.sense;
    r.hdr.timeout = timeout_ms;
    r.ret = sim::blockdev::Ioctl(fd, SG_IO, reinterpret_cast<unsigned long>(&r.hdr));
    return r;
}

SgResult ExpectSgAnswer(int fd, const SgCase& c) {
    SCOPED_TRACE(c.what);
    sim::ClearLog();
    SgResult r = SendSg(fd, c.cdb, c.bytes);
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.hdr.status, c.status);
    EXPECT_EQ(r.hdr.host_status, 0);
    // Status 2 is CHECK CONDITION. Sense byte 7 counts the bytes after the first 8, so 6 gives the
    // 14 bytes reported.
    if (c.status == 2) {
        EXPECT_EQ(r.hdr.sb_len_wr, 14);
        EXPECT_EQ(r.sense[0], 0xF0);
        EXPECT_EQ(r.sense[2], 4) << "hardware error";
        EXPECT_EQ(r.sense[7], 6);
        EXPECT_EQ(r.sense[12], 0x44);
        EXPECT_EQ(r.sense[13], 0);
    }
    EXPECT_EQ(LogLines("srb failed, status 0x"), c.failure_lines) << LogText();
    return r;
}

}  // namespace zd::test
