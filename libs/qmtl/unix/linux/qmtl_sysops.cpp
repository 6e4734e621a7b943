#include "qmtl_sysops.h"

#include <aio.h>
#include <sys/utsname.h>
#include <time.h>

#include "zd_devlayer.h"

namespace {

const QMTL_SystemOps* g_ops = &QMTL_SystemCallOps;

}  // namespace

// The device layer for files and nodes (system paths under $ZD_ROOT, socket nodes of the
// emulated machine spoken to in frames, the real system calls for everything else); the
// system's own sleeps, clocks and asynchronous transfers.
const QMTL_SystemOps QMTL_SystemCallOps = {
    ZD_Open,   ZD_Close,      ZD_Flock, ZD_Ioctl, ZD_Fstat, ZD_Pread,  ZD_Pwrite, time,       nullptr,
    nanosleep, clock_gettime, uname,    aio_init, aio_read, aio_write, aio_error, aio_return,
};

const QMTL_SystemOps& QMTL_Sys() { return *g_ops; }

const QMTL_SystemOps* QMTL_SetSystemOps(const QMTL_SystemOps* ops) {
    const QMTL_SystemOps* previous = g_ops;
    g_ops = ops ? ops : &QMTL_SystemCallOps;
    return previous;
}
