// Least bodies of calls into parts of the stack that are still to come.
#include "zd_service_placeholders.h"

#include <cstdlib>
#include <cstring>

std::string ZD_RootPath(const char* path) {
    if (path == nullptr) return std::string();
    const char* root = std::getenv("ZD_ROOT");
    if (root == nullptr || root[0] == 0) return path;
    for (const char* dir : {"/dev", "/proc", "/sys", "/etc", "/var/log"}) {
        const size_t n = std::strlen(dir);
        if (std::strncmp(path, dir, n) == 0 && (path[n] == '/' || path[n] == 0))
            return std::string(root) + path;
    }
    return path;
}
