// The kernel services zdsim calls itself, kept free of kernel headers so that the rest of
// the program can use the C++ library.
#ifndef SIM_MACHINE_ZDSIM_KERNEL_H
#define SIM_MACHINE_ZDSIM_KERNEL_H

#include <cstdint>

#include "zd_frames.h"

namespace zdsim::kernel {

// SG_IO on an open block node of the machine (a user call in progress), from the request's
// wire form: fills every output of `reply` but the two lengths; returns the ioctl's result.
// `sense` has room for 255 bytes, `data_in` for request.dxfer_len.
int SgIo(int fd, const ZD_SgIoRequest& request, const uint8_t* data_out, ZD_SgIoReply* reply, uint8_t* sense,
         uint8_t* data_in);
// Another ioctl: `arg` holds the wire form of its argument (`length` bytes, 0 for a null
// argument), converted to and from the native one.
int Ioctl(int fd, uint32_t code, uint8_t* arg, uint32_t length);
// A line of zdsim's own in the kernel log (a user call in progress).
void Log(const char* line);

}  // namespace zdsim::kernel

#endif
