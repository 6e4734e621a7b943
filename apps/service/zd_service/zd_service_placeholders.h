// Calls into parts of the stack that are still to come.  Each goes when the real one lands.
#ifndef ZD_SERVICE_PLACEHOLDERS_H
#define ZD_SERVICE_PLACEHOLDERS_H

#include <string>

// A fixed system path (/dev, /proc, /sys, /etc, /var/log) as this process reaches it:
// prefixed with $ZD_ROOT when that is set and not empty.  Belongs to the user-space device
// layer.
std::string ZD_RootPath(const char* path);

#endif
