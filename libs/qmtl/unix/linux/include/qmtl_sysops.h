// The operating-system layer's only way to the system: one table of calls.  Every open,
// lock, SCSI-generic request, status query, sleep, clock reading and asynchronous file
// transfer of the layer goes through the current table, so the transport under it can be
// swapped without touching the layer: the default binding is the device layer (zd_devlayer.h:
// $ZD_ROOT paths, socket nodes of the emulated machine, the system calls for everything
// else), tests bind a scripted core (and a virtual clock) in the same process.
//
// The calls keep the POSIX shapes (paths are the system paths, e.g. "/dev/zdcfg0" or
// "/dev/sdc"; errors are -1 with errno set), so any device layer offering the same shapes
// binds here as is.  A binding reaches fixed system paths through ZD_RootPath.
#ifndef QMTL_SYSOPS_H
#define QMTL_SYSOPS_H

#include <aio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/utsname.h>

#include <cstdint>
#include <ctime>

#include "qm_globalstatuscodes.h"

struct QMTL_SystemOps {
    int (*Open)(const char* path, int flags, mode_t mode);
    int (*Close)(int fd);
    int (*Flock)(int fd, int operation);
    int (*Ioctl)(int fd, unsigned long request, void* argument);
    int (*Fstat)(int fd, struct stat* status);
    ssize_t (*Pread)(int fd, void* buffer, size_t count, off_t offset);
    ssize_t (*Pwrite)(int fd, const void* buffer, size_t count, off_t offset);
    time_t (*Time)(time_t* result);
    // Optional (null: keep the status).  Sees the status of every finished transfer to a
    // configuration node and returns the one the layer reports.  The SCSI path can only say
    // "done" or "failed"; this is where the core's own refusals are injected in tests.
    QMTL_Status (*TransferStatus)(int fd, bool isRead, uint64_t byteOffset, uint32_t byteCount,
                                  QMTL_Status status);
    // Sleeps and the monotonic clock of the waits and polls.
    int (*Nanosleep)(const struct timespec* request, struct timespec* remaining);
    int (*ClockGettime)(clockid_t clock, struct timespec* now);
    // The running kernel's name record (its release decides how disks are identified).
    int (*Uname)(struct utsname* name);
    // Asynchronous file transfers.
    void (*AioInit)(const struct aioinit* settings);
    int (*AioRead)(struct aiocb* request);
    int (*AioWrite)(struct aiocb* request);
    int (*AioError)(const struct aiocb* request);
    ssize_t (*AioReturn)(struct aiocb* request);
};

// The device layer's calls, and the system's for sleeps, clocks and asynchronous transfers.
extern const QMTL_SystemOps QMTL_SystemCallOps;

// The table in use.
const QMTL_SystemOps& QMTL_Sys();

// Binds another table (nullptr: the device layer again); returns the table bound before.
// The table must outlive its binding.
const QMTL_SystemOps* QMTL_SetSystemOps(const QMTL_SystemOps* ops);

#endif
