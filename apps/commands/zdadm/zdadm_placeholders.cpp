// Least bodies of library calls that do not exist yet, and of the tool's modes that are
// still to come.  Each goes when the real one lands.
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zdadm.h"
#include "zdadm_api.h"
#include "zdadm_manage.h"

// A core is present when its configuration node exists.
QMTL_Status QM_APIGetCoreInstances(QM_Core_Info* pCoreInfoList, uint32_t BufferSizeInByte,
                                   uint32_t* pCoreInstancesFound) {
    uint32_t found = 0;
    for (uint32_t core = 1; core <= QM_MAX_CORE; core++) {
        char node[32];
        std::snprintf(node, sizeof node, "/dev/zdcfg%u", core - 1);
        struct stat st;
        if (::stat(ZD_RootPath(node).c_str(), &st) != 0) continue;
        if (BufferSizeInByte < (found + 1) * sizeof(QM_Core_Info)) return static_cast<QMTL_Status>(QM_STS_BUFFER_TOO_SMALL);
        QM_Core_Info& info = pCoreInfoList[found++];
        std::memset(&info, 0, sizeof info);
        info.CoreNumber = core;
        std::strcpy(info.NodeName, ".");
        std::snprintf(info.CoreName, sizeof info.CoreName, "Core%u", core);
    }
    *pCoreInstancesFound = found;
    return QMTL_STS_SUCCESS;
}

// No core can be opened yet.
QMTL_Status QM_ApiGetCoreConfigString(QM_Core_Info*, char* BufPtr, uint32_t Size, bool, bool, bool) {
    if (BufPtr != nullptr && Size > 0) BufPtr[0] = 0;
    return QMTL_STS_INVALID_CORE_HANDLE;
}

QMTL_Status QM_ApiArrayToOsDevice(QM_Core_Info*, uint32_t, char* pReturnOsDeviceName) {
    if (pReturnOsDeviceName != nullptr) pReturnOsDeviceName[0] = 0;
    return QMTL_STS_FAILURE;
}

uint32_t SleepEx(uint32_t Milliseconds, bool) {
    struct timespec ts = {static_cast<time_t>(Milliseconds / 1000),
                          static_cast<long>(Milliseconds % 1000) * 1000000L};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    return 0;
}

std::string ZD_RootPath(const char* path) {
    if (path == nullptr) return std::string();
    const char* root = std::getenv("ZD_ROOT");
    if (root == nullptr || root[0] == 0) return path;
    static const char* const kSystemDirs[] = {"/dev", "/proc", "/sys", "/etc", "/var/log"};
    for (const char* dir : kSystemDirs) {
        const size_t n = std::strlen(dir);
        if (std::strncmp(path, dir, n) == 0 && (path[n] == '/' || path[n] == 0))
            return std::string(root) + path;
    }
    return path;
}

// Modes still to come: they refuse, so nothing is sent to a core.
static int NotBuilt(const char* mode) {
    std::fprintf(stderr, "zdadm: %s is not available in this build\n", mode);
    return 0;
}
int Create(int, char**) { return NotBuilt("create mode"); }
int CreateCopy(int, char**) { return NotBuilt("create-copy mode"); }
int Delete(int, char**) { return NotBuilt("delete mode"); }
int Transform(int, char**) { return NotBuilt("transform mode"); }
int Split(int, char**) { return NotBuilt("split mode"); }
int Follow(int, char**) { return NotBuilt("follow mode"); }

// Manage operations other than the query.
int ManageOperationNotBuilt(Command&) { return NotBuilt("this manage operation"); }
