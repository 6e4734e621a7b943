// The management library's operating-system layer: configuration nodes opened under an
// exclusive lock and identified by INQUIRY, reads and writes carried as SCSI READ(10) /
// WRITE(10) through SG_IO, the tracked allocator, and the fatal stop of its internal checks.
// Plain files and the array-to-disk map share the same entry points.
//
// Single-threaded: the open-file list, the allocation table and the flags carry no locks.
// Every system call goes through the table of qmtl_sysops.h.
#ifndef QMTL_H
#define QMTL_H

#include <aio.h>

#include <cstddef>
#include <cstdint>

#include "qm_globalstatuscodes.h"

// A QM_GlobalStatusCodes value as the library's status type.
constexpr QMTL_Status QMTL_STATUS(uint32_t status) { return static_cast<QMTL_Status>(status); }

// An operating-system descriptor; 0 means "no handle".
using QMTL_HANDLE = int32_t;

enum QMTL_FileOpenMode : uint32_t {
    QMTL_FOM_CREATE_IF_NO_FILE = 1,
    QMTL_FOM_CREATE_IF_NO_FILE_SHARE = 2,
    QMTL_FOM_CREATE_ALWAYS = 3,
    QMTL_FOM_CREATE_ALWAYS_SHARE = 4,
    QMTL_FOM_OPEN_EXISTING = 5,
    QMTL_FOM_OPEN_EXISTING_SHARE = 6,
    QMTL_FOM_OPEN_ALWAYS = 7,
    QMTL_FOM_OPEN_ALWAYS_SHARE = 8,
};

// Open and cache modes matter for plain files only.
enum QM_CacheMode : uint32_t {
    QMTL_CM_WRITE_BACK = 1,
    QMTL_CM_WRITE_THROUGH = 2,
    QMTL_CM_NONE = 3,
};

using QMTL_COMPLETION_ROUTINE = void (*)(QMTL_Status status, uintptr_t userData, uint32_t bytesTransferred);

// ---- process-wide state ----------------------------------------------------------------

// One entry per configuration node open in this process, newest first.  A descriptor is a
// configuration handle exactly when an entry holds it.
struct QM_Config_List {
    char* filename;  // private copy of the node path
    int ref_cnt;     // opens not yet closed
    int fd;
    QM_Config_List* next;
};
extern QM_Config_List* QM_Head_Element;

constexpr uint32_t QMTL_MALLOC_HOLDER_SIZE = 20000;
struct QMTL_MallocList {
    void* Pointer;
    uintptr_t Size;
};
// Live blocks of QMTL_Alloc, dense from index 0; next_malloc_index entries in use.
extern QMTL_MallocList malloc_test_array[QMTL_MALLOC_HOLDER_SIZE];
extern uint32_t next_malloc_index;

// Set after every transfer to a configuration node: the array-to-disk map may be stale.
extern bool lxd_cfg_maybe_changed;

// ---- files and configuration nodes -----------------------------------------------------

// "//./Core<n>/Route0/Device0" opens configuration node "/dev/zdcfg<n-1>"; any other path
// beginning with "//" gives 0; other paths are plain files.  0 on failure.
QMTL_HANDLE QMTL_Open(const char* path, QMTL_FileOpenMode openMode, QM_CacheMode cacheMode);
// Configuration handle: 1, or 0 when the node could not be released; plain file: the close result.
int QMTL_Close(QMTL_HANDLE handle);
// Configuration handles transfer synchronously (userData and the routine are ignored): 1 done,
// 3 failed.  Plain files: the file path (its buffer must come from QMTL_Alloc).
QMTL_Status QMTL_ReadWrite(bool isRead, QMTL_HANDLE handle, void* buffer, uint64_t byteOffset,
                           uint32_t byteCount, uintptr_t userData, QMTL_COMPLETION_ROUTINE routine);

// ---- tracked allocation and the fatal stop -----------------------------------------------

// Null when memory is exhausted; a full table stops the process.
void* QMTL_Alloc(uintptr_t size);
// 1; a pointer not obtained from QMTL_Alloc (null included) stops the process.
uint32_t QMTL_Free(void* pointer);
// True when [buffer, buffer + byteCount) lies inside one live block of QMTL_Alloc.
bool QMTL_BufferInAllocation(const void* buffer, uint32_t byteCount);
// Drops the pending file transfers.
void QMTL_Exit();
// Internal check failed: reports file and line on standard error and ends the process (-7).
[[noreturn]] void TakeABreak(const char* file, int line);
#define QMTL_BREAK() TakeABreak(__FILE__, __LINE__)

// Decimal (radix 10) or lower-case hexadecimal (radix 16) text of value; null for other radixes.
char* itoa(int value, char* buffer, int radix);

// ---- SCSI generic access -----------------------------------------------------------------

constexpr uint32_t SG_BLOCK_SIZE = 512;
constexpr uint32_t SG_MAX_BLOCKS = 0xFFFF;  // transfer length of READ(10) / WRITE(10)
constexpr uint32_t SG_SENSE_SIZE = 32;
constexpr uint32_t SG_TIMEOUT_MS = 60000;
constexpr uint32_t SG_INQUIRY_SIZE = 36;
constexpr uint32_t SG_PRODUCT_TEXT_SIZE = 17;  // 16 bytes of product identification + zero

// Results of SG_Inquiry.
constexpr int SG_INQUIRY_NOT_OURS = 0;
constexpr int SG_INQUIRY_CONFIG_DEVICE = 1;
constexpr int SG_INQUIRY_OTHER_DEVICE = 2;  // an array presented as a disk

enum SG_Direction : uint8_t {
    SG_DIRECTION_NONE = 0,
    SG_DIRECTION_FROM_DEVICE = 1,
    SG_DIRECTION_TO_DEVICE = 2,
};

struct SG_Command {
    const uint8_t* Cdb;
    uint8_t CdbLength;
    SG_Direction Direction;
    void* Data;
    uint32_t DataLength;
};

// How a completed request ended.
enum SG_CompletionClass {
    SG_COMPLETION_CLEAN,
    SG_COMPLETION_RECOVERED,
    SG_COMPLETION_TIMEOUT,
    SG_COMPLETION_OTHER,
    SG_COMPLETION_SENSE,
    SG_COMPLETION_MEDIA_CHANGED,
    SG_COMPLETION_RESET,
};

// Classifies a completion from its SCSI, host and driver statuses and the sense bytes written.
SG_CompletionClass SG_ClassifyCompletion(uint8_t scsiStatus, uint16_t hostStatus, uint16_t driverStatus,
                                         const uint8_t* sense, uint32_t senseWritten);

// Opens the node read-write and waits for an exclusive lock on it: descriptor (never 0) or -1.
int SG_Open(const char* path);
// Releases the lock and closes (also when the release fails): 0, or negative on failure.
int SG_Close(int fd);
// SG_INQUIRY_*; for our vendor the product identification goes to product (17 bytes).
int SG_Inquiry(int fd, char* product);
// 0 done, negative failed.
int SG_ReadWrite(bool isRead, int fd, void* buffer, int byteCount, int64_t byteOffset);
// One request, issued once: 0 when it ended clean or recovered, else 1.
int SG_Scsi_IO(SG_Command* command, int fd);

// Whether a node did not answer in time (an open, or a request that ended by its time-out)
// since the mark was last cleared: a machine that stopped, told apart from one that is not
// there.
bool SG_DeviceTimedOut();
void SG_ClearDeviceTimedOut();

// ---- calls the management layer makes that do nothing on this platform ------------------

class QM_C_LogicalDevice;
void QMTL_AddLogicalDevice(QM_C_LogicalDevice* array);
void QMTL_RemoveLogicalDevice(QM_C_LogicalDevice* array);
QMTL_Status QMTL_AddLogicalDeviceToSystemData(QM_C_LogicalDevice* array);
QMTL_Status QMTL_DeleteLogicalDeviceFromSystemData(QM_C_LogicalDevice* array);
QMTL_Status QMTL_UpdateLogicalDeviceCount(uint32_t count);
QMTL_Status QMTL_UpdateFileDeviceCount(uint32_t count);
QMTL_Status QMTL_AddFileDeviceToSystemData(char* fileName);
QMTL_Status QMTL_DeleteFileDeviceFromSystemData(char* fileName);
QMTL_Status QMTL_CreateFileDevice(char* fileName, uint32_t fileSize);
QMTL_Status QMTL_AddFileDevice(char* fileName);
QMTL_Status QMTL_ZeroFileDeviceBootBlock(char* fileName);
QMTL_Status QMTL_EnablePCIEmulation(uint32_t enable);
uint32_t QMTL_GetOSDeviceName(uint32_t coreNumber, uint32_t arrayNumber, char* name);

// ---- array-to-disk map (see qmtl_map.cpp) ---------------------------------------------------

constexpr uint32_t QMTL_OS_DEVICE_NAME_SIZE = 256;

// One array presented by Linux as a SCSI disk: its number and the node's system path.
struct LXD_DevList {
    LXD_DevList* d_link;
    uint32_t d_array;
    char d_name[QMTL_OS_DEVICE_NAME_SIZE];
};
// The map, newest first; one entry with number 0 and an empty name: built, no array found.
extern LXD_DevList* lxd_device_list;

// 1 and the disk node of the array in scsiDevice (at least 256 bytes); 3 and an empty text
// when none is found.  Arrays are numbered per machine: the core number is not used.
QMTL_Status QMTL_ArrayToOsDevice(uint32_t coreNumber, uint32_t arrayNumber, char* scsiDevice);
// The array number a node presents (INQUIRY product "Array <n>"), 0 when it is none of ours.
uint32_t SG_Get_Array_Number(const char* path);
// The node of an array from the map (built or rebuilt as needed), or null.
const char* SG_Find_Dev_List_Name(uint32_t array);
// The node of an array found by probing the disks under /dev, or null; the result lives in a
// buffer the next probe overwrites.
const char* SG_Find_Dev_List_Name_Hard(uint32_t array);
// Builds the map from sysfs, else from the partition list.
void SG_Make_Dev_List();
// Drops the map and the scan caches (the next look-up rebuilds them).
void SG_Free_Dev_List();
// base followed by k: decimal when numeric, else 'a' + k (k < 26) or two letters from 26 on.
void SG_Make_Dev_Name(char* buffer, int k, const char* base, bool numeric);
// True when the running kernel's release is at least major.minor.rev.
bool linux_version_ge(int major, int minor, int rev);

// ---- plain files: asynchronous transfers and waits (see qmtl_lxd.cpp) -------------------------

struct LXD_IoContext;
using LXD_DoneRoutine = void (*)(LXD_IoContext* context);

// One queued file transfer.
struct LXD_IoContext {
    LXD_IoContext* d_link;
    uint64_t d_offset;  // of what remains
    char* d_buffer;     // of what remains
    uint32_t d_bytes_req;  // bytes that remain
    uintptr_t d_Userdata;
    QMTL_COMPLETION_ROUTINE d_pCallback;
    QMTL_HANDLE d_handle;
    bool d_IsRead;
    struct aiocb d_aio;
    LXD_DoneRoutine d_done_func;
    uint32_t d_bytes_total;  // bytes asked for, reported to the completion routine
    int d_error;             // how the transfer ended: 0 or an errno value
};

// The pending transfers, oldest first; lioTail addresses the last link field (lioHead when
// the queue is empty), which is always null.
extern LXD_IoContext* lioHead;
extern LXD_IoContext** lioTail;

// Opens a plain file with the layer's modes: descriptor, negative on failure.  A mode outside
// the enumerations stops the process.
int LXD_Open(const char* path, QMTL_FileOpenMode openMode, QM_CacheMode cacheMode);
// Closes a plain file: the system's close result.
int LXD_Close(int fd);
// The plain-file branch of QMTL_ReadWrite: 6 for a buffer outside the tracked allocations;
// with a routine 1 at once (the routine runs from a later wait), without one the status of
// the finished transfer.
QMTL_Status QMTL_FileReadWrite(bool isRead, QMTL_HANDLE handle, void* buffer, uint64_t byteOffset,
                               uint32_t byteCount, uintptr_t userData, QMTL_COMPLETION_ROUTINE routine);
// Queues one transfer and submits it: 0, or the submission's failure (nothing queued).
int LXD_ReadWrite(LXD_IoContext* context);
// Completes the transfers that ended; true when at least one did.
bool LXD_ProcessAsyncDone();
// The done routine of every transfer: frees the context and calls the caller's routine.
void QMTL_LXD_Completion(LXD_IoContext* context);
// Sleeps `milliseconds`; alertable, it returns true as soon as a transfer completed.
bool LXD_WaitForCallback(uint32_t milliseconds, bool alertable);
bool SleepEx(uint32_t milliseconds, bool alertable);
bool QMTL_WaitForCallback(uint32_t milliseconds);
// Waits until *done is true.
void LXD_WaitForCompletion(const volatile bool* done);
// Empties the queue of pending transfers without completing them.
void LXD_CleanupAllPendingIO();

#endif
