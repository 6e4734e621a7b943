// Where this process finds the machine's fixed system paths.  Under an emulated machine the
// environment variable ZD_ROOT names a directory that stands for "/" for /dev, /proc, /sys,
// /etc and /var/log; empty or unset means the real paths.
#ifndef ZD_ROOTPATH_H
#define ZD_ROOTPATH_H

#include <string>

// `path` as this process reaches it: prefixed with $ZD_ROOT when it lies under one of the
// fixed system directories and ZD_ROOT is set and not empty; any other path unchanged.
std::string ZD_RootPath(const char* path);

#endif
