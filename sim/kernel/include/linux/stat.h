// File modes (the C library's S_IF* and S_I* bits) plus the kernel's shorthands.
#include_next <linux/stat.h>
#ifndef SIM_LINUX_STAT_H
#define SIM_LINUX_STAT_H
// This header is also reached from C library headers, inside their extern "C".
extern "C++" {
#include <sys/stat.h>
#define S_IRWXUGO (S_IRWXU | S_IRWXG | S_IRWXO)
#define S_IALLUGO (S_ISUID | S_ISGID | S_ISVTX | S_IRWXUGO)
#define S_IRUGO (S_IRUSR | S_IRGRP | S_IROTH)
#define S_IWUGO (S_IWUSR | S_IWGRP | S_IWOTH)
#define S_IXUGO (S_IXUSR | S_IXGRP | S_IXOTH)
}  // extern "C++"
#endif
