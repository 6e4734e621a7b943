// Kernel half of zdsim: written against the kernel's interfaces only (their headers last:
// they rename the printf family).
#include <cstring>

#include "sim/blockdev.h"
#include "zdsim_kernel.h"

#include <linux/errno.h>
#include <linux/hdreg.h>
#include <linux/kernel.h>
#include <scsi/sg.h>

namespace zdsim::kernel {

int SgIo(int fd, const ZD_SgIoRequest& r, const uint8_t* dataOut, ZD_SgIoReply* a, uint8_t* sense, uint8_t* dataIn) {
    // Room for a command block longer than the wire carries: the node refuses it before reading.
    unsigned char cdb[32] = {};
    std::memcpy(cdb, r.cmd, sizeof r.cmd);
    if (r.data_out_length > 0) std::memcpy(dataIn, dataOut, r.data_out_length);
    sg_io_hdr_t h;
    std::memset(&h, 0, sizeof h);
    ZD_SgIoInputs(r, &h);
    h.dxferp = r.dxfer_len > 0 ? dataIn : nullptr;
    h.cmdp = cdb;
    h.sbp = sense;
    const int result = sim::blockdev::Ioctl(fd, SG_IO, reinterpret_cast<unsigned long>(&h));
    ZD_SgIoOutputs(h, a);
    a->sb_len_wr = h.sb_len_wr;
    return result;
}

int Ioctl(int fd, uint32_t code, uint8_t* arg, uint32_t length) {
    if (length == 0) return sim::blockdev::Ioctl(fd, code, 0);
    switch (code) {
        case ZD_HDIO_GETGEO: {
            struct hd_geometry g;
            std::memset(&g, 0, sizeof g);
            const int result = sim::blockdev::Ioctl(fd, code, reinterpret_cast<unsigned long>(&g));
            const ZD_Geometry w = {g.heads, g.sectors, g.cylinders, static_cast<uint32_t>(g.start)};
            std::memcpy(arg, &w, sizeof w);
            return result;
        }
        default: {  // 32-bit words both sides
            uint32_t words[ZD_FRAME_IOCTL_ARG / 4] = {};
            const int result = sim::blockdev::Ioctl(fd, code, reinterpret_cast<unsigned long>(words));
            std::memcpy(arg, words, length);
            return result;
        }
    }
}

void Log(const char* line) { printk(KERN_WARNING "%s\n", line); }

}  // namespace zdsim::kernel
