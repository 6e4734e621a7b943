// Error numbers: the system's (the C library reaches this name too), plus the kernel-internal ones.
#include_next <linux/errno.h>
#ifndef SIM_LINUX_ERRNO_H
#define SIM_LINUX_ERRNO_H
// This header is also reached from C library headers, inside their extern "C".
extern "C++" {
#include <cerrno>
#define ERESTARTSYS 512
#define ERESTARTNOINTR 513
#define ERESTARTNOHAND 514
#define ENOIOCTLCMD 515
}  // extern "C++"
#endif
