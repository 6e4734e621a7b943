#include "sg_io.h"

#include <sim/blockdev.h>

#include <cstring>

namespace zd::test {

SgResult SendSg(int fd, std::vector<uint8_t> cdb, size_t bytes, bool to_device, const std::vector<uint8_t>& out,
                unsigned timeout_ms) {
    SgResult r;
    r.data = to_device ? out : std::vector<uint8_t>(bytes, 0xEE);
    std::memset(r.sense, 0, sizeof(r.sense));
    r.hdr.interface_id = 'S';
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

}  // namespace zd::test
