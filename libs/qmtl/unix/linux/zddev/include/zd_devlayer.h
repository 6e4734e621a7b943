// The user-space device layer: how programs of this system reach the fixed system paths and
// the block nodes of the machine they manage.
//
// On the emulated machine the nodes under $ZD_ROOT/dev are Unix sockets served by zdsim; on
// a real system they are device nodes.  The calls below keep the POSIX shapes (-1 with errno
// on failure) and decide per descriptor: a socket node is spoken to in frames (zd_frames.h),
// anything else gets the real system call.  Thread-safe; one request at a time per node.
#ifndef ZD_DEVLAYER_H
#define ZD_DEVLAYER_H

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "zd_rootpath.h"  // ZD_RootPath, the one path helper

// open(2) of a system path (through ZD_RootPath).  A socket node is connected and opened in
// the machine (the node's open answers; its error comes back in errno).  When the machine
// refuses the connection (too many connections) errno is EUSERS, and standard error says so
// once per burst of refusals.
int ZD_Open(const char* path, int flags, mode_t mode = 0);
// close(2); a socket node's connection ends, which releases the node in the machine, and its
// lock is dropped.
int ZD_Close(int fd);
// flock(2); for a socket node the lock is taken on "<node>.lock" beside the socket.
int ZD_Flock(int fd, int operation);
// ioctl(2).  A socket node carries SG_IO, HDIO_GETGEO, SCSI_IOCTL_GET_IDLUN,
// SCSI_IOCTL_GET_BUS_NUMBER, SG_GET_TIMEOUT and SG_GET_VERSION_NUM with their arguments;
// any other code travels without its argument.
int ZD_Ioctl(int fd, unsigned long request, void* argument);
// pread(2)/pwrite(2): on a socket node file-system transfers of whole sectors.
ssize_t ZD_Pread(int fd, void* buffer, size_t count, off_t offset);
ssize_t ZD_Pwrite(int fd, const void* buffer, size_t count, off_t offset);
// fstat(2); a socket node reports a block device with its major and minor (st_rdev) and its
// size in bytes (st_size).
int ZD_Fstat(int fd, struct stat* status);

// True when `fd` is an open socket node of this layer.
bool ZD_IsSocketNode(int fd);
// True when the last socket node this process opened was refused by the machine (too many
// connections).
bool ZD_ConnectionRefused();
// The name the machine runs this process's calls under (default: the program's name).
void ZD_SetClientName(const char* name);

#endif
