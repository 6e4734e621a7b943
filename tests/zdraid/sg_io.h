// SG_IO requests to a disk node of the machine, as a user program sends them.
#ifndef TESTS_ZDRAID_SG_IO_H
#define TESTS_ZDRAID_SG_IO_H

#include <scsi/sg.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zd::test {

struct SgResult {
    int ret = 0;
    sg_io_hdr_t hdr{};
    std::vector<uint8_t> data;
    uint8_t sense[32];
};

// One SG_IO on descriptor `fd`: `out` goes to the device (to_device), or `bytes` come in over
// a buffer filled with 0xEE first.
SgResult SendSg(int fd, std::vector<uint8_t> cdb, size_t bytes, bool to_device = false,
                const std::vector<uint8_t>& out = {}, unsigned timeout_ms = 20000);

// A command and the answer the driver must give: the SCSI status and, for a failure, its fixed
// sense (hardware error, additional sense 0x44); `failure_lines` "srb failed" lines it logs
// (at debug=2).
struct SgCase {
    const char* what;
    std::vector<uint8_t> cdb;
    size_t bytes;
    int status;
    size_t failure_lines;
};
// Sends the case's command with the kernel log cleared and checks the answer.
SgResult ExpectSgAnswer(int fd, const SgCase& c);

}  // namespace zd::test

#endif
