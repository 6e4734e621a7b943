// The log memory: small records of work in progress (writes in flight on redundant arrays,
// running background tasks) kept in a region of their own, so that work cut off by a crash
// can be finished at the next start; the task record's copy on the member disks; the replay
// at start-up; and the write-intent bitmaps examined at start-up.
//
// The region outlives the core, so its layout is a stored format (little-endian, offsets from
// the region start).  The core reaches it only through the platform's copy and clear services
// with the region's memory id; entry "pointers" are region addresses, never dereferenced.
#ifndef QM_LOG_H
#define QM_LOG_H

#include <cstddef>
#include <cstdint>

#include "qm_configio.h"
#include "qm_coremodel.h"
#include "qm_init.h"
#include "qm_space.h"
#include "qm_types.h"

constexpr uint32_t QM_LOG_MEMORY_SIGNATURE = 0x17325A96;
constexpr uint32_t QM_LOG_MEMORY_VERSION = 3;
constexpr uint32_t QM_IO_LOG_SIGNATURE = 0x2773E694;
constexpr uint32_t QM_TASK_LOG_SIGNATURE = 0xDFAB5DE7;
constexpr uint32_t QM_EVENT_LOG_SIGNATURE = 0x5ED5040E;
constexpr uint32_t QM_LOG_REGION_VERSION = 0x00010001;
constexpr uint32_t QM_LOG_HEADER_BYTES = 92;
constexpr uint32_t QM_LOG_BLOCK = 512;

// Choice between the task record in log memory and the one on disk.
constexpr uint32_t QM_TASKLOG_USE_MEMORY = 16;
constexpr uint32_t QM_TASKLOG_USE_DISK = 17;
constexpr uint32_t QM_TASKLOG_NONE = 18;
constexpr uint32_t QM_TASKLOG_COMPLETED = 19;
constexpr uint32_t QM_TASKLOG_NO_ID = 20;

// TaskStatus of a task record.
constexpr uint32_t QM_TASK_STATUS_SET_UP = 0;
constexpr uint32_t QM_TASK_STATUS_IN_PROGRESS = 1;
constexpr uint32_t QM_TASK_STATUS_COMPLETED = 2;

// Request codes handed to the task engine.
constexpr uint32_t QM_TASK_REQUEST_START = 256;
constexpr uint32_t QM_TASK_REQUEST_MANAGE = 258;
constexpr uint32_t QM_TASK_REQUEST_RESTART = 264;

// Bytes of the manage payload the core builds itself (the task engine reads 84).
constexpr uint32_t QM_MANAGE_PAYLOAD_BYTES = 84;

#pragma pack(push, 4)

struct QM_LogRegion {
    uint32_t Offset;       // byte offset of the log inside the region
    uint32_t Address;      // start + Offset in the current mapping
    uint32_t SizeInBytes;  // EntryCount x EntrySize
    uint32_t EntryCount;
    uint32_t EntrySize;
    uint32_t Signature;
    uint32_t Version;
};
static_assert(sizeof(QM_LogRegion) == 28);

struct QM_LogMemoryHeader {
    uint32_t Signature;
    uint32_t Version;
    QM_LogRegion IoLog;
    QM_LogRegion TaskLog;
    QM_LogRegion EventLog;
};
static_assert(sizeof(QM_LogMemoryHeader) == QM_LOG_HEADER_BYTES);
static_assert(offsetof(QM_LogMemoryHeader, TaskLog) == 36);
static_assert(offsetof(QM_LogMemoryHeader, EventLog) == 64);

struct QM_IoLog {
    uint64_t LogicalDeviceID;
    uint64_t SectorStart;
    uint32_t SectorCount;  // 0: free entry
};
static_assert(sizeof(QM_IoLog) == 20);

struct QM_TaskLog {
    uint64_t Checksum;
    QM_CoreDeviceIdentifier ID;
    uint32_t TransformType;  // 0 free, QM_TRANSFORM_RESERVED taken but not written
    uint64_t RegionSectorStart;
    uint64_t SectorStart;
    uint32_t StripeSectorCount;
    uint32_t TransformFlags;
    uint32_t RegionSectorCount;
    uint32_t CurrentStripe;
    uint32_t RegionStripeCount;
    uint32_t StripeLogInterval;
    uint32_t TaskStatus;
    QM_CoreDeviceIdentifier SecondaryID;
    uint64_t CopySectorStart;
    uint64_t CopySizeInSectors;
};
static_assert(sizeof(QM_TaskLog) == 112);
static_assert(offsetof(QM_TaskLog, ID) == 8);
static_assert(offsetof(QM_TaskLog, TransformType) == 28);
static_assert(offsetof(QM_TaskLog, RegionSectorStart) == 32);
static_assert(offsetof(QM_TaskLog, TaskStatus) == 72);
static_assert(offsetof(QM_TaskLog, SecondaryID) == 76);
static_assert(offsetof(QM_TaskLog, CopySectorStart) == 96);

// The task record as stored in an element's task-log sector (the first 112 bytes).
struct QM_TaskLog_LE {
    uint64_t Checksum;  // of bytes 8..103
    QM_DeviceIdentifier_LE ID;
    uint32_t TransformType;
    uint64_t RegionSectorStart;
    uint64_t SectorStart;
    uint32_t StripeSectorCount;
    uint32_t TransformFlags;
    uint32_t RegionSectorCount;
    uint32_t CurrentStripe;
    uint32_t RegionStripeCount;
    uint32_t StripeLogInterval;
    uint32_t TaskStatus;
    QM_DeviceIdentifier_LE SecondaryID;
    uint64_t CopySectorStart;
    uint64_t CopySizeInSectors;
    uint64_t Zero;
};
static_assert(sizeof(QM_TaskLog_LE) == 112);
static_assert(offsetof(QM_TaskLog_LE, TransformType) == 24);
static_assert(offsetof(QM_TaskLog_LE, TaskStatus) == 68);
static_assert(offsetof(QM_TaskLog_LE, SecondaryID) == 72);
static_assert(offsetof(QM_TaskLog_LE, CopySizeInSectors) == 96);
constexpr uint32_t QM_TASKLOG_CHECKSUM_OFFSET = 8;
constexpr uint32_t QM_TASKLOG_CHECKSUM_BYTES = 96;

#pragma pack(pop)

// One log's stack of entry addresses and its counters.
struct QM_LogStack {
    uint32_t* pEntries;  // EntryCount region addresses, in the core heap
    uint32_t StackEnd;   // entries 0 .. StackEnd - 1 are unflushed
    int32_t StackPtr;    // top free entry; StackEnd .. StackPtr are free
    uint32_t StackEntries;
    uint32_t MaxStackEntries;
    uint32_t RegionStart;
    uint32_t EntrySize;
};

// ---- globals ---------------------------------------------------------------------------------
extern QM_MemoryConsumer QM_LogMemory;
extern uint16_t QM_LogMemoryID;
extern uint32_t QM_LogMemoryIsNV;
extern uint32_t QM_DoLogIos;
extern uint32_t QM_IoLogLost;
extern uint32_t QM_TaskLogLost;
extern uint32_t QM_EventLogLost;
extern uint32_t QM_MinTaskLog;   // task records asked for (16)
extern uint32_t QM_MinEventLog;  // event entries asked for (8)
extern QM_LogStack QM_IoLogStack;
extern QM_LogStack QM_TaskLogStack;
extern QM_LogStack QM_EventLogStack;
extern QM_LogRegion* pTaskLogTaskRegion;

// ---- set-up ------------------------------------------------------------------------------------
// Entries of fresh logs for N write-carrying blocks, T task and E event records asked for,
// in a region of R bytes.
struct QM_LogSizes {
    uint32_t IoEntries, TaskEntries, EventEntries;
    uint32_t IoOffset, TaskOffset, EventOffset;
};
QM_LogSizes QM_CalculateLogSizes(uint32_t n, uint32_t t, uint32_t e, uint32_t regionBytes);

// ---- stacks ------------------------------------------------------------------------------------
void QM_InitIoLogStack(QM_LogRegion* region);
void QM_InitTaskLogStack(QM_LogRegion* region);
void QM_InitEventLogStack(QM_LogRegion* region);
uint32_t QM_IoLogPackStack(uint32_t count, uint8_t* copy);
uint32_t QM_TaskLogPackStack(uint32_t count, uint8_t* copy);
uint32_t QM_EventLogPackStack(uint32_t count, uint8_t* copy);
uint32_t QM_InitIoLogRePackStack(uint32_t count);
uint32_t QM_InitTaskLogRePackStack(uint32_t count);
uint32_t QM_InitEventLogRePackStack(uint32_t count);
void QM_TossUnflushIoLogStack();
void QM_TossUnflushTaskLogStack();
void QM_TossUnflushEventLogStack();
// Take the top free entry; none (null) when the stack is empty.
QM_IoLog* QM_GetIoLog();
QM_TaskLog* QM_GetTaskLog();
void* QM_GetEventLog();
void QM_FreeIoLog(QM_IoLog* entry);
void QM_FreeTaskLog(QM_TaskLog* entry);
void QM_FreeEventLog(void* entry);
uint32_t QM_CheckTaskLogInRange(const QM_TaskLog* entry, uint32_t from, uint32_t to);
uint32_t QM_IsTaskLogInCheckRange(const QM_TaskLog* entry, uint32_t from, uint32_t to);
uint32_t QM_IsTaskLogFree(const QM_TaskLog* entry);

// ---- records -----------------------------------------------------------------------------------
void QM_SetIoLog(QM_CoreIoc* block);
void QM_ClearIoLog(QM_CoreIoc* block);
void QM_SetTaskLog(QM_CoreIoc* block);
// The record of the task of array `a` as it stands (a new task: only its identity and type).
void QM_BuildTaskLog(QM_CoreIoc* block, const QM_CoreLogicalDevice* a, QM_TaskLog* out);
void QM_ClearTaskLog(uint32_t handle, uint32_t free);
void QM_TaskLogClearUnflushEntry(uint32_t handle);
// Copies between a log entry and processor memory; false when the platform refused.
bool QM_ReadLogEntry(uint32_t address, void* local, uint32_t bytes);
bool QM_WriteLogEntry(uint32_t address, const void* local, uint32_t bytes);

// ---- task records: forms, checksum, choice -----------------------------------------------------
void QM_TaskLogToDisk(const QM_TaskLog& record, QM_TaskLog_LE* stored);
void QM_TaskLogFromDisk(const QM_TaskLog_LE& stored, QM_TaskLog* record);
uint64_t QM_TaskLogChecksum(const QM_TaskLog& record);
// Equal in every field except the Padding and Reserved words of both identifiers.
bool QM_TaskLogEqual(const QM_TaskLog& a, const QM_TaskLog& b);
uint32_t QM_IsTransformLogValid(const QM_TaskLog* record);
uint32_t QM_RecoverTaskLog(const QM_TaskLog* record);
uint32_t QM_CheckTransformLogs(const QM_CoreLogicalDevice* array, const QM_TaskLog* memory,
                               const QM_TaskLog* disk);
void QM_ReadLogicalDeviceTransformLog(QM_CoreIoc* block);
// The child a log operation was granted: working for the caller, on the caller's handles,
// releasing its buffers with it.
QM_CoreIoc* QM_LogChild(QM_CoreIoc* caller);
void QM_ClearLogicalDeviceTransformLog(QM_CoreIoc* block);
// Writes the array's current task record into its task-log sector.
void QM_WriteLogicalDeviceTransformLog(QM_CoreIoc* block);

// ---- replay --------------------------------------------------------------------------------------
extern uint32_t QM_TaskLogFlushEntry;
extern uint32_t QM_TaskDiskFlushEntry;
extern uint32_t QM_CacheFlushEntry;
extern uint32_t QM_IoLogFlushEntry;
extern uint32_t QM_UpdateConfigPending;
void QM_FlushLogs(QM_CoreIoc* block);
void QM_FlushTaskLogStack(QM_CoreIoc* block);
void QM_FlushTaskDiskLog(QM_CoreIoc* block);
void QM_FlushCache(QM_CoreIoc* block);
void QM_FlushIoLogStack(QM_CoreIoc* block);
void QM_FlushEventLogStack(QM_CoreIoc* block);
void QM_RestartTask(QM_CoreIoc* block);
void QM_ScrubIoRegion(QM_CoreIoc* block);
// The same over exactly the block's sectors, not widened to whole stripes: a copy pair is
// written again inside the copy's range only.
void QM_ScrubExactRegion(QM_CoreIoc* block);
void QM_ClearOldData(QM_CoreIoc* block);
void QM_NvLogNextRegion(QM_CoreIoc* block);
uint32_t QM_CheckRebuildConfiguration(uint32_t handle);
// A task that moves data between two layouts and restarted with no record of how far it came:
// the restart's position is unknown, so neither layout holds every sector's data and the array
// is served by neither for as long as it keeps its target (every validation keeps it offline).
constexpr uint64_t QM_RESTART_POSITION_UNKNOWN = ~0ull;
bool QM_TaskPositionLost(const QM_CoreLogicalDevice* a);

// ---- bitmaps at start-up ----------------------------------------------------------------------
uint32_t QM_UseSrcOrNewBitmap(QM_CoreLogicalDevice* array);
void QM_ConfigBitmap(QM_CoreIoc* block);
void QM_FlushBitmap(QM_CoreIoc* block);
// Writes the regions a copy pair's bitmaps mark through the pair again, so the two agree.
void QM_FlushCopyPairs(QM_CoreIoc* block);
// Whether the source in `slot` has a copy and no bitmap on either array: nothing then marks
// where a stop cut writes off on one array and not on the other.
bool QM_CopyPairUnmarked(uint32_t slot);
extern uint32_t QM_CacheLost;

// ---- services of other parts used here -------------------------------------------------------------
// Task engine (array management).
void QM_SetupTransform(QM_CoreIoc* block);
uint32_t QM_RestartCheck(QM_CoreIoc* block);
uint32_t QM_TransformCheck(QM_CoreIoc* block);
uint32_t QM_TransformCompleted(QM_CoreIoc* block);
void QM_CompleteLogicalDeviceTask(QM_CoreIoc* block);
void QM_DeleteLogicalDeviceTask(QM_CoreIoc* block);
uint64_t QM_TransformProtectSize(QM_CoreLogicalDevice* a, QM_CoreLogicalDevice* b);
QM_CoreLogicalDevice* QM_FindTasklogLogicalDevice(uint32_t logicalHandle);

#endif
