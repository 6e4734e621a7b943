#include "qmtl_sysops.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "zd_rootpath.h"

namespace {

int SysOpen(const char* path, int flags, mode_t mode) { return open(ZD_RootPath(path).c_str(), flags, mode); }
int SysIoctl(int fd, unsigned long request, void* argument) { return ioctl(fd, request, argument); }

const QMTL_SystemOps* g_ops = &QMTL_SystemCallOps;

}  // namespace

const QMTL_SystemOps QMTL_SystemCallOps = {
    SysOpen, close,     flock,    SysIoctl, fstat,     pread,     pwrite,    time,      nullptr,
    nanosleep, clock_gettime, uname, aio_init, aio_read, aio_write, aio_error, aio_return,
};

const QMTL_SystemOps& QMTL_Sys() { return *g_ops; }

const QMTL_SystemOps* QMTL_SetSystemOps(const QMTL_SystemOps* ops) {
    const QMTL_SystemOps* previous = g_ops;
    g_ops = ops ? ops : &QMTL_SystemCallOps;
    return previous;
}
