/*
 * Maps system paths under a substitute root, reading the environment afresh on each call.
 */
#include "zd_rootpath.h"

#include <cstdlib>
#include <cstring>

std::string ZD_RootPath(const char* path) {
    if (!path) return std::string();
    const char* root = getenv("ZD_ROOT");
    if (!root || !root[0]) return path;
    static const char* const kSystemDirs[] = {"/dev", "/proc", "/sys", "/etc", "/var/log"};
    for (const char* dir : kSystemDirs) {
        const size_t n = strlen(dir);
        // The next character must end the component: with root "/tmp/m", "/dev/sg0" becomes
        // "/tmp/m/dev/sg0", but "/device" stays unchanged.
        if (strncmp(path, dir, n) == 0 && (path[n] == '/' || path[n] == 0)) return std::string(root) + path;
    }
    return path;
}
