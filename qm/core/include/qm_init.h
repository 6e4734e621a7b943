// The core's initialisation structure, filled by the platform and kept by the core
// for its whole life, with the memory consumers and tunables it sizes from it.
#ifndef QM_INIT_H
#define QM_INIT_H

#include <cstdint>

#include "qm_types.h"

// ---- platform services held in QM_Init --------------------------------------------
// Battery: three flags, minutes left, threshold, 20 vendor words.
using QM_MidBatteryFunc = uint32_t(uint32_t* flag1, uint32_t* flag2, uint32_t* flag3,
                                   uint32_t* minutesLeft, uint32_t* threshold, uint32_t* vendor20);
// Move, compare and exclusive-or lists: the block's pMiddleCommand holds the record;
// completion through the block's pCallback.
using QM_MidListFunc = uint32_t(QM_Ioc* block);
// Copy between memory ids; 1 = done.
using QM_MidMemCopyFunc = uint32_t(uint64_t destination, uint64_t source, uint16_t destinationId,
                                   uint16_t sourceId, uint32_t bytes);
// Clear memory of a memory id; 1 = done.
using QM_MidMemClearFunc = uint32_t(uint64_t address, uint16_t memoryId, uint32_t bytes);
// Delay a block by its MiddleCommand.milliseconds; completion through pCallback.
using QM_MidDelayFunc = uint32_t(QM_Ioc* block);
using QM_MidAlarmFunc = void(uint32_t flags, uint32_t coreState);
using QM_UserMessageFunc = void(uint32_t messageId, uint32_t p1, uint32_t p2, uint32_t p3,
                                uint32_t p4, uint32_t p5, uint32_t p6, uint32_t p7, uint32_t p8);
using QM_PrintfFunc = int(const char* format, ...);
// Start-I/O of a lower bus; the result is ignored by callers, completion is by pCallback.
using QM_LowerStartIoFunc = uint32_t(QM_Ioc* block);
// The core's request entry.
using QM_StartIoFunc = void(QM_Ioc* request);

constexpr uint32_t QM_MAX_LOWER_DRIVERS = 7;
constexpr uint32_t QM_TUNE_COUNT = 32;
constexpr uint32_t QM_PRODUCT_NAME_SIZE = 32;
constexpr uint32_t QM_MIN_IOC_PRIVATE_SIZE = 96;
// Bytes of a pool entry beyond the lower layer's private area: the QM_CoreIoc and
// the end marker.
constexpr uint32_t QM_IOC_ENTRY_OVERHEAD = 776;

#pragma pack(push, 4)

struct QM_MemoryDescriptor {
    uint16_t MemoryId;
    uint16_t Padding;
    ptr32<void> pStart;
    uint32_t SizeInBytes;
};
static_assert(sizeof(QM_MemoryDescriptor) == 12);

struct QM_Init {
    QM_MemoryDescriptor CpuMemory;     // memory kind 0
    QM_MemoryDescriptor DataMemory;    // kind 1: cache buffers
    uint32_t DataMemoryIsNV;           // 1 if the data region survives power loss
    QM_MemoryDescriptor FlashMemory;   // kind 2
    QM_MemoryDescriptor StaticMemory;  // kind 3: battery-backed
    uint16_t StackMemoryId;
    uint16_t GlobalMemoryId;
    uint16_t ConstantMemoryId;
    uint16_t MemoryIdPadding;
    fptr32<QM_MidBatteryFunc> pMidBattery;
    uint32_t Reserved1;
    fptr32<QM_MidListFunc> pMidMemMoveList;
    fptr32<QM_MidListFunc> pMidMemCompareList;
    fptr32<QM_MidListFunc> pMidMemXorList;
    fptr32<QM_MidMemCopyFunc> pMidMemCopy;
    fptr32<QM_MidMemClearFunc> pMidMemClear;
    fptr32<QM_MidDelayFunc> pMidDelay;
    fptr32<QM_MidAlarmFunc> pMidAlarm;
    fptr32<QM_UserMessageFunc> pUserMessage;
    fptr32<QM_PrintfFunc> pPrintf;
    uint32_t LowerDriverCount;
    fptr32<QM_LowerStartIoFunc> pLowerStartIo[QM_MAX_LOWER_DRIVERS];
    uint32_t LowerConfigChannel[QM_MAX_LOWER_DRIVERS];
    uint32_t IocPrivateSize;  // at least QM_MIN_IOC_PRIVATE_SIZE
    uint64_t MasterSerialNumber;
    uint32_t RandomSeed;
    uint32_t UseExternalMode;
    uint32_t UseInternalMode;
    uint32_t LogicalDeviceSupport;
    uint32_t BootConfigChangeSeverityLimit;  // 5 = never block
    char ProductName[QM_PRODUCT_NAME_SIZE];
    uint32_t Reserved2;
    fptr32<QM_StartIoFunc> pStartIo;
    uint32_t CoreState;
    uint32_t Reserved3;
    uint32_t TuneMask;
    uint32_t TuneValues[QM_TUNE_COUNT];
    ptr32<void> pLogicalDeviceIdList;
};
static_assert(sizeof(QM_Init) == 380);
static_assert(offsetof(QM_Init, DataMemoryIsNV) == 24);
static_assert(offsetof(QM_Init, StackMemoryId) == 52);
static_assert(offsetof(QM_Init, pMidBattery) == 60);
static_assert(offsetof(QM_Init, pMidMemMoveList) == 68);
static_assert(offsetof(QM_Init, pMidMemCopy) == 80);
static_assert(offsetof(QM_Init, pPrintf) == 100);
static_assert(offsetof(QM_Init, LowerDriverCount) == 104);
static_assert(offsetof(QM_Init, pLowerStartIo) == 108);
static_assert(offsetof(QM_Init, LowerConfigChannel) == 136);
static_assert(offsetof(QM_Init, IocPrivateSize) == 164);
static_assert(offsetof(QM_Init, MasterSerialNumber) == 168);
static_assert(offsetof(QM_Init, ProductName) == 196);
static_assert(offsetof(QM_Init, pStartIo) == 232);
static_assert(offsetof(QM_Init, CoreState) == 236);
static_assert(offsetof(QM_Init, TuneMask) == 244);
static_assert(offsetof(QM_Init, TuneValues) == 248);
static_assert(offsetof(QM_Init, pLogicalDeviceIdList) == 376);

// Memory kinds of QM_MemoryConsumer.Kind
enum QM_MemoryKind : uint32_t {
    QM_MEMORY_CPU = 0,
    QM_MEMORY_DATA = 1,
    QM_MEMORY_FLASH = 2,
    QM_MEMORY_STATIC = 3,
};

struct QM_MemoryConsumer {
    uint32_t Kind;  // QM_MemoryKind
    uint32_t Size;  // bytes, a multiple of 8
    ptr32<void> pAddress;
    uint16_t MemoryId;
    uint16_t Padding;
};
static_assert(sizeof(QM_MemoryConsumer) == 16);

#pragma pack(pop)

// Index of each consumer in QM_MemAllUsers.
enum QM_MemoryConsumerIndex : uint32_t {
    QM_MEM_LOG = 0,
    QM_MEM_USER_MESSAGES = 1,
    QM_MEM_CONFIG = 2,
    QM_MEM_UNUSED = 3,
    QM_MEM_CACHE_TAGS = 4,
    QM_MEM_IOCS = 5,
    QM_MEM_DATA_BUFFERS = 6,
    QM_MEM_HEAP = 7,
    QM_MEM_CONSUMER_COUNT = 8,
};

// Bytes still unused of each memory kind while consumers are placed.
struct QM_MemorySizes {
    uint32_t Cpu;
    uint32_t Data;
    uint32_t Static;
    uint32_t Flash;
};

// Result of start-up; the platform prints its name.
enum QM_InitStatus : uint32_t {
    QM_INIT_SUCCESS = 0,
    QM_INIT_NO_LOGGING_MEMORY = 1,
    QM_INIT_NO_USER_MESSAGE_MEMORY = 2,
    QM_INIT_NO_CONFIG_MEMORY = 3,
    QM_INIT_NO_TRACE_MEMORY = 4,
    QM_INIT_NO_MALLOC_POOL_MEMEORY = 5,
    QM_INIT_INSUFFICIENT_CACHE_MEMORY = 6,
    QM_INIT_BAD_ALIGNMENT = 7,
    QM_INIT_INTERNAL = 8,
};

// QM_Init.CoreState
enum QM_CoreStateValue : uint32_t {
    QM_CORE_STATE_STOPPED = 0,
    QM_CORE_STATE_INITIALIZING = 1,
    QM_CORE_STATE_RUNNING = 2,
    QM_CORE_STATE_SHUTTING_DOWN = 4,
};

// Tunables: bit i of TuneMask selects TuneValues[i] for the variable of index i.
enum QM_TuneIndex : uint32_t {
    QM_TUNE_DoSorted = 0,
    QM_TUNE_R1SeekMethod = 1,
    QM_TUNE_AffinityReadRateLimit = 2,
    QM_TUNE_HonestQueueLimit = 3,
    QM_TUNE_DoHonestQueue = 4,
    QM_TUNE_AccountedSizeOutstandingLimit = 5,
    QM_TUNE_R1_StreamAccessThreshold = 6,
    QM_TUNE_FlushDirtyDataDelay = 7,
    QM_TUNE_StreamActivateThreshold = 8,
    QM_TUNE_FlushBurstLimit = 9,
    QM_TUNE_FlushResourceQueueEntriesLimit = 10,
    QM_TUNE_ActiveRaid5FlushesLimit = 11,
    QM_TUNE_ActiveFlushesLimit = 12,
    QM_TUNE_DoStream = 13,
    QM_TUNE_TwoTripWriteHitRate = 14,
    QM_TUNE_TwoTripReadHitRate = 15,
    QM_TUNE_TwoTripReadRate = 16,
    QM_TUNE_TwoTripWriteRate = 17,
    QM_TUNE_OneTripWriteHitRate = 18,
    QM_TUNE_OneTripReadHitRate = 19,
    QM_TUNE_RandomWriteHitRate = 20,
    QM_TUNE_RandomReadHitRate = 21,
    QM_TUNE_OneTripReadRate = 22,
    QM_TUNE_OneTripWriteRate = 23,
    QM_TUNE_RAID1_AffinityLockSize = 24,
    QM_TUNE_WriteBypassThreshold = 25,
    QM_TUNE_DoSmart = 26,
    QM_TUNE_SmartPollInterval = 27,
    QM_TUNE_Dummy = 28,  // 28-31 share one placeholder word
};

// Values the tunable variables hold when the platform gives none, by index.
constexpr uint32_t QM_TuneDefaults[QM_TUNE_COUNT] = {
    0,    1,    8192, 8192, 1,  4096, 1,  250, 65,   3,   50, 64, 3, 1, 96, 96,
    128, 1024, 96,   96,   12, 12,   256, 256, 8192, 128, 1,  300, 0, 0, 0,  0,
};

// The core's copy of the platform's structure, kept from QM_Initialize on.
extern QM_Init* QM_pInitStruct;
// Memory id of the CPU region: heap buffers and the core's own platform copies.
extern uint16_t QM_CpuMemoryId;

// ---- start-up and shut-down -----------------------------------------------------------------
// Result of start-up (a QM_InitStatus) or of shut-down (0 or the first failing shut step).
using QM_InitDoneCallback = void (*)(uint32_t status);

// The eight consumers as sized and placed at start-up.
extern QM_MemoryConsumer QM_MemAllUsers[QM_MEM_CONSUMER_COUNT];
// One flag per consumer whose subsystem has been set up (shut-down undoes only those).
extern uint32_t QM_SubsystemInitialized[QM_MEM_CONSUMER_COUNT];
extern QM_InitDoneCallback QM_pInitDoneCallback;
extern uint32_t QM_InitDoneStatus;

// Starts the core on the platform's structure (kept for the core's life).  `done` gets a
// QM_InitStatus: at once on a sizing or placement failure, else when the configuration
// bring-up has ended.
void QM_Initialize(QM_Init* init, QM_InitDoneCallback done);
// End of the configuration bring-up: frees the block, the core runs, start-up reports 0.
void QM_InitFinishCallback(QM_Ioc* block);
// Undoes the memory set-up of every subsystem that was set up.
void QM_Shutdown(QM_InitDoneCallback done);
// Sizes the consumers into QM_MemAllUsers from the unused bytes of each memory kind
// (consumed as they are sized).  total = 0 sizes for the regions themselves; total != 0
// sizes a budget to split between CPU and data memory.  Result a QM_InitStatus.
uint32_t QM_CalculateAllMemorySizes(QM_Init* init, QM_MemorySizes* sizes, uint32_t total);
// Before start-up: how to split `total` bytes into CPU and data memory for the given
// budgets.  Result the sizing status; both outputs 0 when any budget is 0.
uint32_t QM_RecommendCoreMemorySizes(uint32_t total, uint32_t cpu, uint32_t data, uint32_t privateSize,
                                     QM_PrintfFunc* print, uint32_t* outCpu, uint32_t* outData);
// The printable name of a QM_InitStatus.
const char* QM_InitStatusName(uint32_t status);

// ---- tunables ------------------------------------------------------------------------------
extern uint32_t QM_DoSorted;
extern uint32_t QM_R1SeekMethod;
extern uint32_t QM_AffinityReadRateLimit;
extern uint32_t QM_HonestQueueLimit;
extern uint32_t QM_DoHonestQueue;
extern uint32_t QM_AccountedSizeOutstandingLimit;
extern uint32_t QM_R1_StreamAccessThreshold;
extern uint32_t QM_FlushDirtyDataDelay;
extern uint32_t QM_StreamActivateThreshold;
extern uint32_t QM_FlushBurstLimit;
extern uint32_t QM_FlushResourceQueueEntriesLimit;
extern uint32_t QM_ActiveRaid5FlushesLimit;
extern uint32_t QM_ActiveFlushesLimit;
extern uint32_t QM_DoStream;
extern uint32_t QM_TwoTripWriteHitRate;
extern uint32_t QM_TwoTripReadHitRate;
extern uint32_t QM_TwoTripReadRate;
extern uint32_t QM_TwoTripWriteRate;
extern uint32_t QM_OneTripWriteHitRate;
extern uint32_t QM_OneTripReadHitRate;
extern uint32_t QM_RandomWriteHitRate;
extern uint32_t QM_RandomReadHitRate;
extern uint32_t QM_OneTripReadRate;
extern uint32_t QM_OneTripWriteRate;
extern uint32_t QM_RAID1_AffinityLockSize;
extern uint32_t QM_WriteBypassThreshold;
extern uint32_t QM_DoSmart;
extern uint32_t QM_SmartPollInterval;
extern uint32_t QM_DummyParam;  // indexes 28-31
// The variable of each tunable index.
extern uint32_t* const QM_TuneParamAddrs[QM_TUNE_COUNT];

// ---- set-up steps of other parts run by start-up and shut-down ------------------------------
struct QM_CoreIoc;
// Configuration bring-up: continues the block (through its pCallback) when it has ended.
void QM_ConfigInit(QM_CoreIoc* block);
// Management command channels.
void QM_CommandInit();
// Debug trace.
void QM_TraceInit();
// Log memory (consumer 0) and configuration memory (consumer 2); results 0.
uint32_t QM_InitLoggingMemory(QM_MemoryConsumer* consumer);
uint32_t QM_ShutLoggingMemory();
uint32_t QM_InitConfigurationMemory(QM_MemoryConsumer* consumer);
uint32_t QM_ShutConfigurationMemory();
// Heap-held records of the log memory that the heap's shut step returns.
struct QM_LogMemoryHeader;
extern uint32_t* QM_IoLogStackPtr;
extern uint32_t* QM_TaskLogStackPtr;
extern uint32_t* QM_EventLogStackPtr;
extern QM_LogMemoryHeader* QM_pLocalLogMemoryHeader;
// 1 when the hardware layer moves all data by programmed I/O.
extern uint32_t QM_HW_OS_UsePio;

#endif
