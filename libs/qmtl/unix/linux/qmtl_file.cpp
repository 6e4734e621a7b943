// Opening, closing and transferring through the layer's handles: configuration nodes are
// shared within the process through the open-file list (one descriptor, one lock per node);
// every other path is a plain file.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qmtl.h"
#include "qmtl_sysops.h"

// Sends each close and transfer down one of two routes, depending on whether its handle is in this
// list. Opening a core path adds an entry or a reference to one, and its transfers run at once
// through the SCSI calls. Handles not in the list go to the asynchronous file code. A handle of 0
// means that the open failed.
QM_Config_List* QM_Head_Element = nullptr;
// When a lookup in the device map cannot be answered from an entry that still checks out, a true
// value here makes it drop the whole map and clear the flag.
bool lxd_cfg_maybe_changed = false;

namespace {

constexpr size_t kNodePathSize = 101;  // "/dev/zdcfg%d", at most 100 characters

// Null is no error here: it marks the handle as a plain file.
QM_Config_List* FindEntry(int fd) {
    for (QM_Config_List* e = QM_Head_Element; e; e = e->next) {
        if (e->fd == fd) return e;
    }
    return nullptr;
}

// Node of a core path "//./Core<n>/Route0/Device0"; false for any other form.
bool CoreNodePath(const char* corePath, char* node) {
    int core, route, device;
    if (sscanf(corePath, "//./Core%d/Route%d/Device%d", &core, &route, &device) != 3) return false;
    // Cores count from 1 and nodes from 0, so "//./Core1/Route0/Device0" becomes "/dev/zdcfg0".
    if (core < 1 || route != 0 || device != 0) return false;
    return snprintf(node, kNodePathSize, "/dev/zdcfg%d", core - 1) < static_cast<int>(kNodePathSize);
}

// Opening a node again returns the same descriptor with one more reference, so each successful
// open needs its own close.
QMTL_HANDLE OpenConfigNode(const char* node) {
    for (QM_Config_List* e = QM_Head_Element; e; e = e->next) {
        if (strcmp(e->filename, node) == 0) {
            ++e->ref_cnt;
            return e->fd;
        }
    }
    const int fd = SG_Open(node);
    if (fd <= 0) return 0;
    char product[SG_PRODUCT_TEXT_SIZE];
    char* name = strdup(node);
    auto* entry = static_cast<QM_Config_List*>(malloc(sizeof(QM_Config_List)));
    // The copies are checked together with the inquiry so that one branch undoes everything; free
    // accepts null. Only a node that answers as a configuration device enters the list.
    if (SG_Inquiry(fd, product) != SG_INQUIRY_CONFIG_DEVICE || !name || !entry) {
        free(name);
        free(entry);
        SG_Close(fd);
        return 0;
    }
    *entry = {name, 1, fd, QM_Head_Element};
    QM_Head_Element = entry;
    return fd;
}

}  // namespace

QMTL_HANDLE QMTL_Open(const char* path, QMTL_FileOpenMode openMode, QM_CacheMode cacheMode) {
    if (!path) return 0;
    // Two leading slashes always mean a core path: one that does not parse fails and is not tried
    // as a file. The open and cache modes have no effect on this route.
    if (path[0] == '/' && path[1] == '/') {
        char node[kNodePathSize];
        return CoreNodePath(path, node) ? OpenConfigNode(node) : 0;
    }
    const int fd = LXD_Open(path, openMode, cacheMode);
    return fd > 0 ? fd : 0;
}

// For a configuration node, 1 is success, also when only a reference was dropped. If closing the
// descriptor fails the result is 0, but the entry is gone all the same.
int QMTL_Close(QMTL_HANDLE handle) {
    QM_Config_List* entry = FindEntry(handle);
    if (!entry) return LXD_Close(handle);
    if (--entry->ref_cnt > 0) return 1;
    const int closed = SG_Close(entry->fd);
    // Walking the links rather than the entries lets the head be removed like any other. The loop
    // needs no end test because FindEntry has just found the entry in this list.
    QM_Config_List** link = &QM_Head_Element;
    while (*link != entry) link = &(*link)->next;
    *link = entry->next;
    free(entry->filename);
    free(entry);
    return closed != 0 ? 0 : 1;
}

QMTL_Status QMTL_ReadWrite(bool isRead, QMTL_HANDLE handle, void* buffer, uint64_t byteOffset,
                           uint32_t byteCount, uintptr_t userData, QMTL_COMPLETION_ROUTINE routine) {
    if (!FindEntry(handle)) {
        return QMTL_FileReadWrite(isRead, handle, buffer, byteOffset, byteCount, userData, routine);
    }
    // Counts beyond one READ(10)/WRITE(10) are refused before any request is made.
    if (byteCount / SG_BLOCK_SIZE > SG_MAX_BLOCKS || byteOffset > INT64_MAX) return QMTL_STS_FAILURE;
    // This route finishes before it returns, so the outcome is the return value and the completion
    // routine is not called. The offset check above keeps the cast from turning negative.
    const int result = SG_ReadWrite(isRead, handle, buffer, static_cast<int>(byteCount),
                                    static_cast<int64_t>(byteOffset));
    const QMTL_Status status = result == 0 ? QMTL_STS_SUCCESS : QMTL_STS_FAILURE;
    const QMTL_SystemOps& sys = QMTL_Sys();
    // The hook sees successes and failures alike, but not the requests refused above.
    return sys.TransferStatus ? sys.TransferStatus(handle, isRead, byteOffset, byteCount, status) : status;
}

// ---- calls without effect on this platform ---------------------------------------------

void QMTL_AddLogicalDevice(QM_C_LogicalDevice*) {}
void QMTL_RemoveLogicalDevice(QM_C_LogicalDevice*) {}
QMTL_Status QMTL_AddLogicalDeviceToSystemData(QM_C_LogicalDevice*) { return QMTL_STS_SUCCESS; }
QMTL_Status QMTL_DeleteLogicalDeviceFromSystemData(QM_C_LogicalDevice*) { return QMTL_STS_SUCCESS; }
QMTL_Status QMTL_UpdateLogicalDeviceCount(uint32_t) { return QMTL_STS_SUCCESS; }
QMTL_Status QMTL_UpdateFileDeviceCount(uint32_t) { return QMTL_STS_SUCCESS; }
QMTL_Status QMTL_AddFileDeviceToSystemData(char*) { return QMTL_STS_SUCCESS; }
QMTL_Status QMTL_DeleteFileDeviceFromSystemData(char*) { return QMTL_STS_SUCCESS; }
QMTL_Status QMTL_CreateFileDevice(char*, uint32_t) { return QMTL_STS_SUCCESS; }
QMTL_Status QMTL_AddFileDevice(char*) { return QMTL_STS_SUCCESS; }
QMTL_Status QMTL_ZeroFileDeviceBootBlock(char*) { return QMTL_STS_SUCCESS; }
QMTL_Status QMTL_EnablePCIEmulation(uint32_t) { return QMTL_STS_SUCCESS; }
// The name buffer stays untouched, so a caller must not read it after this 0.
uint32_t QMTL_GetOSDeviceName(uint32_t, uint32_t, char*) { return 0; }
