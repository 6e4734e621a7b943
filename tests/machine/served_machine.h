// What the tests of a serving zdsim share: files read whole, waiting for a daemon that is not
// our child to end, and SG_IO through the user-space device layer.
#ifndef TESTS_MACHINE_SERVED_MACHINE_H
#define TESTS_MACHINE_SERVED_MACHINE_H

#include <poll.h>
#include <scsi/sg.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zd_devlayer.h"

namespace zd::test {

inline std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Waits for a process that is not our child to end (no polling of the clock).
inline void WaitGone(pid_t pid) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return;  // already gone
    pollfd p = {fd, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0) {
    }
    ::close(fd);
}

struct Sg {
    int result;
    sg_io_hdr_t h;
    std::vector<uint8_t> data, sense;
};
inline Sg SendSg(int fd, std::vector<uint8_t> cdb, int direction, std::vector<uint8_t> data, unsigned timeout = 60000) {
    Sg s{};
    s.data = std::move(data);
    s.sense.assign(32, 0);
    s.h.interface_id = 'S';
    s.h.dxfer_direction = direction;
    s.h.cmd_len = static_cast<unsigned char>(cdb.size());
    s.h.cmdp = cdb.data();
    s.h.dxfer_len = static_cast<unsigned>(s.data.size());
    s.h.dxferp = s.data.empty() ? nullptr : s.data.data();
    s.h.mx_sb_len = 32;
    s.h.sbp = s.sense.data();
    s.h.timeout = timeout;
    s.result = ZD_Ioctl(fd, SG_IO, &s.h);
    s.h.cmdp = nullptr;
    return s;
}

}  // namespace zd::test

#endif
