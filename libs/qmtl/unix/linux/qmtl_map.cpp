// Which operating-system disk node presents each array.  zdraid offers every array as a SCSI
// disk whose INQUIRY product reads "Array <n>"; the map of array numbers to nodes is built
// from sysfs (or the partition list), checked node by node, and dropped whenever a
// configuration transfer may have changed the arrays.  Map entries hold system names
// ("/dev/sdc"); nodes are opened through the layer's table of system calls, listings and
// attribute files are read under ZD_RootPath.
#include <dirent.h>
#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "qmtl.h"
#include "qmtl_sysops.h"
#include "zd_rootpath.h"

LXD_DevList* lxd_device_list = nullptr;

namespace {

constexpr unsigned long kScsiIoctlGetIdLun = 0x5382;
constexpr unsigned long kScsiIoctlGetBusNumber = 0x5386;
constexpr char kSysfsDiskDriver[] = "/sys/bus/scsi/drivers/sd";
constexpr char kPartitions[] = "/proc/partitions";
constexpr char kDev[] = "/dev";
constexpr char kRawBase[] = "/dev/raw/raw";
constexpr int kRawDevices = 256;
constexpr size_t kAttributeSize = 1024;  // at most 1023 bytes of an attribute or a line
constexpr size_t kProductPrefix = 6;      // "Array "

// Scan caches: names found under /dev once per cache life; an examined entry is emptied.
std::vector<std::string> lxd_sd_list;
std::vector<std::string> lxd_sg_list;
bool g_sdScanned = false;
bool g_sgScanned = false;
char g_hardName[QMTL_OS_DEVICE_NAME_SIZE];
int64_t g_release = -1;  // major * 65536 + minor * 256 + revision, once read

// A decimal number after optional blanks, within 32 bits.
bool ParseDecimal(const char* text, uint32_t* number) {
    while (*text == ' ') ++text;
    if (!isdigit(static_cast<unsigned char>(*text))) return false;
    uint64_t value = 0;
    for (; isdigit(static_cast<unsigned char>(*text)); ++text) {
        value = value * 10 + uint64_t(*text - '0');
        if (value > UINT32_MAX) return false;
    }
    *number = static_cast<uint32_t>(value);
    return true;
}

// The array number of an INQUIRY product identification ("Array 12").
bool ProductArrayNumber(const char* product, uint32_t* number) {
    return strlen(product) >= kProductPrefix && ParseDecimal(product + kProductPrefix, number);
}

// Identifies an open node; 0 when it is no array of ours.
uint32_t IdentifyOpenNode(int fd) {
    char product[SG_PRODUCT_TEXT_SIZE];
    uint32_t number = 0;
    if (SG_Inquiry(fd, product) == SG_INQUIRY_OTHER_DEVICE && ProductArrayNumber(product, &number)) return number;
    return 0;
}

LXD_DevList* FindArray(uint32_t array) {
    for (LXD_DevList* e = lxd_device_list; e; e = e->d_link) {
        if (e->d_array == array) return e;
    }
    return nullptr;
}

LXD_DevList* FindPath(const std::string& path) {
    for (LXD_DevList* e = lxd_device_list; e; e = e->d_link) {
        if (path == e->d_name) return e;
    }
    return nullptr;
}

void AddEntry(uint32_t array, const std::string& path) {
    if (path.size() >= QMTL_OS_DEVICE_NAME_SIZE) return;
    auto* entry = new (std::nothrow) LXD_DevList{};
    if (!entry) {
        perror("malloc");
        return;
    }
    entry->d_array = array;
    memcpy(entry->d_name, path.c_str(), path.size() + 1);
    entry->d_link = lxd_device_list;
    lxd_device_list = entry;
}

// Shorter names first, names of equal length by their character codes (sdz before sdaa).
bool DevNameBefore(const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

bool IsDiskName(const char* name) {  // "sd" and one or two lower-case letters
    const size_t n = strlen(name);
    if (n < 3 || n > 4 || strncmp(name, "sd", 2) != 0) return false;
    for (size_t i = 2; i < n; ++i) {
        if (!islower(static_cast<unsigned char>(name[i]))) return false;
    }
    return true;
}

bool IsGenericName(const char* name) {  // "sg" and a lower-case letter or digit, then anything
    return strlen(name) > 2 && strncmp(name, "sg", 2) == 0 &&
           (islower(static_cast<unsigned char>(name[2])) || isdigit(static_cast<unsigned char>(name[2])));
}

// Entries of a directory (without "." and ".."), sorted by `compare` (null: as listed);
// false when the directory cannot be listed.
bool ListDirectory(const std::string& dir, int (*compare)(const dirent**, const dirent**),
                   std::vector<std::string>& names) {
    dirent** entries = nullptr;
    const int count = scandir(dir.c_str(), &entries, nullptr, compare);
    if (count < 0) return false;
    for (int i = 0; i < count; ++i) {
        if (strcmp(entries[i]->d_name, ".") != 0 && strcmp(entries[i]->d_name, "..") != 0) {
            names.emplace_back(entries[i]->d_name);
        }
        free(entries[i]);
    }
    free(entries);
    return true;
}

// Fills a scan cache with the /dev names that `wanted` accepts, in device-name order.
bool ScanDev(bool (*wanted)(const char*), std::vector<std::string>& cache) {
    std::vector<std::string> names;
    if (!ListDirectory(ZD_RootPath(kDev), nullptr, names)) {
        perror("scandir");
        return false;
    }
    cache.clear();
    for (const std::string& name : names) {
        if (wanted(name.c_str())) cache.push_back(name);
    }
    std::sort(cache.begin(), cache.end(), DevNameBefore);
    return true;
}

// A sysfs attribute as text (at most 1023 bytes).
bool ReadAttribute(const std::string& path, char (&text)[kAttributeSize]) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    const ssize_t n = read(fd, text, kAttributeSize - 1);
    close(fd);
    if (n < 0) return false;
    text[n] = 0;
    return true;
}

// The kernel name of a sysfs device's disk: the last part of its "block" link, or the entry
// inside "block" where sysfs makes it a directory.
std::string BlockDiskName(const std::string& block) {
    char target[4096];
    const ssize_t n = readlink(block.c_str(), target, sizeof(target) - 1);
    if (n > 0) {
        target[n] = 0;
        const char* slash = strrchr(target, '/');
        return slash ? slash + 1 : target;
    }
    std::vector<std::string> inside;
    if (ListDirectory(block, alphasort, inside) && !inside.empty()) return inside.front();
    return std::string();
}

bool MapFromSysfs() {
    const std::string dir = ZD_RootPath(kSysfsDiskDriver);
    std::vector<std::string> devices;
    if (!ListDirectory(dir, versionsort, devices)) {
        perror("scandir");
        return false;
    }
    bool found = false;
    for (const std::string& device : devices) {
        const std::string base = dir + "/" + device;
        char vendor[kAttributeSize], model[kAttributeSize];
        if (!ReadAttribute(base + "/vendor", vendor) || !ReadAttribute(base + "/model", model)) continue;
        uint32_t number = 0;
        if (strncmp(vendor, "QUILLMAR", 8) != 0 || strncmp(model, "Array ", kProductPrefix) != 0 ||
            !ParseDecimal(model + kProductPrefix, &number) || number == 0) {
            continue;
        }
        const std::string disk = BlockDiskName(base + "/block");
        if (disk.empty()) continue;
        const std::string node = std::string(kDev) + "/" + disk;
        if (SG_Get_Array_Number(node.c_str()) != number) continue;
        AddEntry(number, node);
        found = true;
    }
    return found;
}

bool MapFromPartitions() {
    FILE* partitions = fopen(ZD_RootPath(kPartitions).c_str(), "r");
    if (!partitions) {
        perror(kPartitions);
        return false;
    }
    bool found = false;
    char line[kAttributeSize];
    while (fgets(line, sizeof(line), partitions)) {
        if (!strchr(line, '\n') && !feof(partitions)) {
            // Only the first 1023 characters make the line; the rest is passed over.
            int c;
            while ((c = fgetc(partitions)) != EOF && c != '\n') {
            }
        }
        const char* at = strstr(line, " sd");
        if (!at) continue;
        const char* end = at + 3;
        while (islower(static_cast<unsigned char>(*end))) ++end;
        if (*end != ' ' && *end != '\n' && *end != 0) continue;  // a partition
        const std::string node = std::string(kDev) + "/" + std::string(at + 1, end);
        const uint32_t number = SG_Get_Array_Number(node.c_str());
        if (!number) continue;
        AddEntry(number, node);
        found = true;
    }
    fclose(partitions);
    return found;
}

// Kernels before 2.6: the SCSI generic node of the same device answers for a disk.
uint32_t IdentifyThroughGenericNode(int bus, int idLun) {
    if (!g_sgScanned) {
        if (!ScanDev(IsGenericName, lxd_sg_list)) return 0;
        g_sgScanned = true;
    }
    const QMTL_SystemOps& sys = QMTL_Sys();
    for (std::string& name : lxd_sg_list) {
        if (name.empty()) continue;
        const std::string path = std::string(kDev) + "/" + name;
        const int fd = sys.Open(path.c_str(), O_RDWR | O_NONBLOCK, 0);
        if (fd < 0) {
            name.clear();
            continue;
        }
        int nodeBus = 0;
        int nodeIdLun[2] = {};
        if (sys.Ioctl(fd, kScsiIoctlGetBusNumber, &nodeBus) < 0 || sys.Ioctl(fd, kScsiIoctlGetIdLun, nodeIdLun) < 0) {
            perror(path.c_str());
            sys.Close(fd);
            name.clear();
            continue;
        }
        if (nodeBus == bus && (nodeIdLun[0] & 0xFFFFFF) == (idLun & 0xFFFFFF)) {
            const uint32_t number = IdentifyOpenNode(fd);
            sys.Close(fd);
            return number;
        }
        sys.Close(fd);
    }
    return 0;
}

}  // namespace

bool linux_version_ge(int major, int minor, int rev) {
    if (g_release < 0) {
        utsname name{};
        if (QMTL_Sys().Uname(&name) != 0) {
            perror("uname");
            return false;
        }
        int a = 0, b = 0, c = 0;
        if (sscanf(name.release, "%i.%i.%i", &a, &b, &c) != 3) return false;  // read again next time
        g_release = int64_t(a) * 65536 + int64_t(b) * 256 + c;
    }
    return g_release >= int64_t(major) * 65536 + int64_t(minor) * 256 + rev;
}

void SG_Make_Dev_Name(char* buffer, int k, const char* base, bool numeric) {
    if (numeric || k < 0) {
        snprintf(buffer, QMTL_OS_DEVICE_NAME_SIZE, numeric ? "%s%d" : "%s", base, k);
    } else if (k < 26) {
        snprintf(buffer, QMTL_OS_DEVICE_NAME_SIZE, "%s%c", base, 'a' + k);
    } else {
        snprintf(buffer, QMTL_OS_DEVICE_NAME_SIZE, "%s%c%c", base, 'a' + (k - 26) / 26, 'a' + (k - 26) % 26);
    }
}

uint32_t SG_Get_Array_Number(const char* path) {
    const QMTL_SystemOps& sys = QMTL_Sys();
    const int fd = sys.Open(path, O_RDWR | O_NONBLOCK, 0);
    if (fd < 0) return 0;
    struct stat status {};
    if (sys.Fstat(fd, &status) != 0) {
        perror(path);
        sys.Close(fd);
        return 0;
    }
    int timeout = 0;
    if (!S_ISBLK(status.st_mode) && sys.Ioctl(fd, SG_GET_TIMEOUT, &timeout) >= 0) {
        sys.Close(fd);  // a SCSI generic node, not a disk
        return 0;
    }
    const uint32_t number = IdentifyOpenNode(fd);
    if (number || linux_version_ge(2, 6, 0)) {
        sys.Close(fd);
        return number;
    }
    int bus = 0;
    int idLun[2] = {};
    if (sys.Ioctl(fd, kScsiIoctlGetBusNumber, &bus) < 0 || sys.Ioctl(fd, kScsiIoctlGetIdLun, idLun) < 0) {
        perror(path);
        sys.Close(fd);
        return 0;
    }
    sys.Close(fd);
    return IdentifyThroughGenericNode(bus, idLun[0]);
}

void SG_Free_Dev_List() {
    while (lxd_device_list) {
        LXD_DevList* next = lxd_device_list->d_link;
        delete lxd_device_list;
        lxd_device_list = next;
    }
    lxd_sd_list.clear();
    lxd_sg_list.clear();
    g_sdScanned = g_sgScanned = false;
}

void SG_Make_Dev_List() {
    struct stat status {};
    const bool found = stat(ZD_RootPath(kSysfsDiskDriver).c_str(), &status) == 0 ? MapFromSysfs() : MapFromPartitions();
    if (!found) AddEntry(0, "");  // built, and no array
}

const char* SG_Find_Dev_List_Name_Hard(uint32_t array) {
    if (!g_sdScanned) {
        if (!ScanDev(IsDiskName, lxd_sd_list)) return nullptr;
        g_sdScanned = true;
    }
    for (std::string& name : lxd_sd_list) {
        if (name.empty()) continue;
        const std::string path = std::string(kDev) + "/" + name;
        name.clear();
        uint32_t number;
        if (const LXD_DevList* known = FindPath(path)) {
            number = known->d_array;
        } else {
            number = SG_Get_Array_Number(path.c_str());
            if (number) AddEntry(number, path);
        }
        if (number == array && path.size() < sizeof(g_hardName)) {
            memcpy(g_hardName, path.c_str(), path.size() + 1);
            return g_hardName;
        }
    }
    return nullptr;
}

const char* SG_Find_Dev_List_Name(uint32_t array) {
    if (array == 0) return nullptr;
    if (const LXD_DevList* entry = FindArray(array)) {
        if (SG_Get_Array_Number(entry->d_name) == array) return entry->d_name;
        lxd_cfg_maybe_changed = true;
    }
    if (lxd_cfg_maybe_changed) {
        SG_Free_Dev_List();
        lxd_cfg_maybe_changed = false;
    }
    if (lxd_device_list) return SG_Find_Dev_List_Name_Hard(array);
    SG_Make_Dev_List();
    if (const LXD_DevList* entry = FindArray(array)) return entry->d_name;
    return SG_Find_Dev_List_Name_Hard(array);
}

QMTL_Status QMTL_ArrayToOsDevice(uint32_t, uint32_t arrayNumber, char* scsiDevice) {
    if (!scsiDevice) return QMTL_STS_FAILURE;
    scsiDevice[0] = 0;
    if (arrayNumber == 0) return QMTL_STS_FAILURE;
    const char* found = nullptr;
    char raw[QMTL_OS_DEVICE_NAME_SIZE];
    if (getenv("QMRAWTEST")) {
        for (int k = 0; k < kRawDevices && !found; ++k) {
            SG_Make_Dev_Name(raw, k, kRawBase, true);
            if (SG_Get_Array_Number(raw) == arrayNumber) found = raw;
        }
    } else {
        found = SG_Find_Dev_List_Name(arrayNumber);
    }
    if (!found) return QMTL_STS_FAILURE;
    snprintf(scsiDevice, QMTL_OS_DEVICE_NAME_SIZE, "%s", found);
    return QMTL_STS_SUCCESS;
}
