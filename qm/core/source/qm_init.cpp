// Core initialisation: sizing and placing the memory consumers, setting up each
// subsystem's memory, the tunables, and the start of the configuration bring-up;
// shut-down of the memory set-up; the memory split recommended to the platform.
#include "qm_init.h"

#include "qm_coremodel.h"
#include "qm_drivertable.h"
#include "qm_heap.h"
#include "qm_identity.h"
#include "qm_ioc.h"
#include "qm_performio.h"
#include "qm_usermsg.h"

// Points at the caller's structure, not a copy, so that structure must outlive the core's use of
// it. Print and QM_LeakCallback stay silent while this is null.
QM_Init* QM_pInitStruct;
uint16_t QM_CpuMemoryId;
// Indexed by consumer. QM_CalculateAllMemorySizes clears and refills it on each call, and
// QM_Initialize then adds the addresses.
QM_MemoryConsumer QM_MemAllUsers[QM_MEM_CONSUMER_COUNT];
// A flag is set once its consumer's set-up has succeeded and cleared when QM_Shutdown reaches it,
// so shut-down undoes just what was done.
uint32_t QM_SubsystemInitialized[QM_MEM_CONSUMER_COUNT];
QM_InitDoneCallback QM_pInitDoneCallback;
// Carries the status of a failed set-up across QM_Shutdown, whose own result
// InitFailedShutdownDone ignores.
uint32_t QM_InitDoneStatus;

// The tunables start at their defaults, and QM_Initialize overwrites those selected in TuneMask.
// It does not restore defaults, so an earlier override survives a later start whose mask leaves it
// out.
uint32_t QM_DoSorted = QM_TuneDefaults[QM_TUNE_DoSorted];
uint32_t QM_R1SeekMethod = QM_TuneDefaults[QM_TUNE_R1SeekMethod];
uint32_t QM_AffinityReadRateLimit = QM_TuneDefaults[QM_TUNE_AffinityReadRateLimit];
uint32_t QM_HonestQueueLimit = QM_TuneDefaults[QM_TUNE_HonestQueueLimit];
uint32_t QM_DoHonestQueue = QM_TuneDefaults[QM_TUNE_DoHonestQueue];
uint32_t QM_AccountedSizeOutstandingLimit = QM_TuneDefaults[QM_TUNE_AccountedSizeOutstandingLimit];
uint32_t QM_R1_StreamAccessThreshold = QM_TuneDefaults[QM_TUNE_R1_StreamAccessThreshold];
uint32_t QM_FlushDirtyDataDelay = QM_TuneDefaults[QM_TUNE_FlushDirtyDataDelay];
uint32_t QM_StreamActivateThreshold = QM_TuneDefaults[QM_TUNE_StreamActivateThreshold];
uint32_t QM_FlushBurstLimit = QM_TuneDefaults[QM_TUNE_FlushBurstLimit];
uint32_t QM_FlushResourceQueueEntriesLimit = QM_TuneDefaults[QM_TUNE_FlushResourceQueueEntriesLimit];
uint32_t QM_ActiveRaid5FlushesLimit = QM_TuneDefaults[QM_TUNE_ActiveRaid5FlushesLimit];
uint32_t QM_ActiveFlushesLimit = QM_TuneDefaults[QM_TUNE_ActiveFlushesLimit];
uint32_t QM_DoStream = QM_TuneDefaults[QM_TUNE_DoStream];
uint32_t QM_TwoTripWriteHitRate = QM_TuneDefaults[QM_TUNE_TwoTripWriteHitRate];
uint32_t QM_TwoTripReadHitRate = QM_TuneDefaults[QM_TUNE_TwoTripReadHitRate];
uint32_t QM_TwoTripReadRate = QM_TuneDefaults[QM_TUNE_TwoTripReadRate];
uint32_t QM_TwoTripWriteRate = QM_TuneDefaults[QM_TUNE_TwoTripWriteRate];
uint32_t QM_OneTripWriteHitRate = QM_TuneDefaults[QM_TUNE_OneTripWriteHitRate];
uint32_t QM_OneTripReadHitRate = QM_TuneDefaults[QM_TUNE_OneTripReadHitRate];
uint32_t QM_RandomWriteHitRate = QM_TuneDefaults[QM_TUNE_RandomWriteHitRate];
uint32_t QM_RandomReadHitRate = QM_TuneDefaults[QM_TUNE_RandomReadHitRate];
uint32_t QM_OneTripReadRate = QM_TuneDefaults[QM_TUNE_OneTripReadRate];
uint32_t QM_OneTripWriteRate = QM_TuneDefaults[QM_TUNE_OneTripWriteRate];
uint32_t QM_RAID1_AffinityLockSize = QM_TuneDefaults[QM_TUNE_RAID1_AffinityLockSize];
uint32_t QM_WriteBypassThreshold = QM_TuneDefaults[QM_TUNE_WriteBypassThreshold];
uint32_t QM_DoSmart = QM_TuneDefaults[QM_TUNE_DoSmart];
uint32_t QM_SmartPollInterval = QM_TuneDefaults[QM_TUNE_SmartPollInterval];
uint32_t QM_DummyParam = QM_TuneDefaults[QM_TUNE_Dummy];

// The position is the bit number in TuneMask and the index in TuneValues, so the order is part of
// the interface. The last four slots share QM_DummyParam, which gives their bits somewhere to
// write.
uint32_t* const QM_TuneParamAddrs[QM_TUNE_COUNT] = {
    &QM_DoSorted,
    &QM_R1SeekMethod,
    &QM_AffinityReadRateLimit,
    &QM_HonestQueueLimit,
    &QM_DoHonestQueue,
    &QM_AccountedSizeOutstandingLimit,
    &QM_R1_StreamAccessThreshold,
    &QM_FlushDirtyDataDelay,
    &QM_StreamActivateThreshold,
    &QM_FlushBurstLimit,
    &QM_FlushResourceQueueEntriesLimit,
    &QM_ActiveRaid5FlushesLimit,
    &QM_ActiveFlushesLimit,
    &QM_DoStream,
    &QM_TwoTripWriteHitRate,
    &QM_TwoTripReadHitRate,
    &QM_TwoTripReadRate,
    &QM_TwoTripWriteRate,
    &QM_OneTripWriteHitRate,
    &QM_OneTripReadHitRate,
    &QM_RandomWriteHitRate,
    &QM_RandomReadHitRate,
    &QM_OneTripReadRate,
    &QM_OneTripWriteRate,
    &QM_RAID1_AffinityLockSize,
    &QM_WriteBypassThreshold,
    &QM_DoSmart,
    &QM_SmartPollInterval,
    &QM_DummyParam,
    &QM_DummyParam,
    &QM_DummyParam,
    &QM_DummyParam,
};

namespace {
constexpr uint32_t KB = 1024;
constexpr uint32_t MB = 1024 * KB;

// Fixed sizes of the consumers.
constexpr uint32_t kLogStaticMin = 64 * KB;
constexpr uint32_t kLogStaticMax = 256 * KB;
constexpr uint32_t kLogBytes = 128 * KB;
constexpr uint32_t kUserMessageBytes = 256 * KB;
constexpr uint32_t kConfigBytes = 128 * KB;
constexpr uint32_t kConfigMax = 1 * MB;
constexpr uint32_t kHeapSmall = 1 * MB;
constexpr uint32_t kHeapLarge = 4 * MB;
constexpr uint32_t kHeapLargeFrom = 0x2800000;  // memory at which the heap takes 4 MB
// Programmed I/O: every consumer in CPU memory with these sizes.
constexpr uint32_t kPioLogBytes = 64 * KB;
constexpr uint32_t kPioUserMessageBytes = 8 * KB;
constexpr uint32_t kPioConfigBytes = 128 * KB;
constexpr uint32_t kPioHeapBytes = 819200;
constexpr uint32_t kPioDataBufferBytes = 0x230000;
constexpr uint32_t kPioCacheTagBytes = 16 * KB;
constexpr uint32_t kPioIocBytes = 512 * KB;

// Cache sizing: a tag per buffer, a buffer with its share of the data region's layout,
// the region's fixed part, and the cap on control blocks.
constexpr uint32_t kTagBytes = 116;
constexpr uint32_t kBufferBytes = 16432;
constexpr uint32_t kBufferFixedBytes = 16412;
constexpr uint32_t kMaxIocs = 3000;
constexpr uint32_t kMinBuffers = 256;

// Placement order of the consumers.
constexpr QM_MemoryConsumerIndex kPlacementOrder[] = {QM_MEM_LOG,     QM_MEM_USER_MESSAGES, QM_MEM_DATA_BUFFERS,
                                                      QM_MEM_CONFIG,  QM_MEM_IOCS,          QM_MEM_CACHE_TAGS,
                                                      QM_MEM_HEAP};

// QM_InitStatusName indexes this directly with the status, so the order must follow the status
// values.
const char* const kInitStatusNames[] = {
    "SUCCESS",        "NO_LOGGING_MEMORY",         "NO_USER_MESSAGE_MEMORY", "NO_CONFIG_MEMORY", "NO_TRACE_MEMORY",
    "NO_MALLOC_POOL_MEMEORY", "INSUFFICIENT_CACHE_MEMORY", "BAD_ALIGNMENT", "INTERNAL",
};

// For example, 13 becomes 16 and 16 stays 16.
constexpr uint32_t RoundUp8(uint32_t bytes) { return (bytes + 7) & ~7u; }

const QM_MemoryDescriptor& Region(const QM_Init* init, uint32_t kind) {
    switch (kind) {
        case QM_MEMORY_DATA:
            return init->DataMemory;
        case QM_MEMORY_FLASH:
            return init->FlashMemory;
        case QM_MEMORY_STATIC:
            return init->StaticMemory;
        default:
            return init->CpuMemory;
    }
}

// Returns a reference so that Take can subtract from the matching counter; a kind not listed
// counts as CPU memory, as in Region.
uint32_t& Unused(QM_MemorySizes* sizes, uint32_t kind) {
    switch (kind) {
        case QM_MEMORY_DATA:
            return sizes->Data;
        case QM_MEMORY_FLASH:
            return sizes->Flash;
        case QM_MEMORY_STATIC:
            return sizes->Static;
        default:
            return sizes->Cpu;
    }
}

// Sizes one consumer in a memory kind and takes its bytes from the kind's unused bytes.
void Take(const QM_Init* init, QM_MemorySizes* sizes, QM_MemoryConsumerIndex index, uint32_t kind, uint32_t bytes) {
    // The subtraction at the end is unsigned and unchecked here, so the room has to be tested
    // before the call.
    QM_MemoryConsumer& c = QM_MemAllUsers[index];
    c.Kind = kind;
    c.Size = RoundUp8(bytes);
    c.MemoryId = Region(init, kind).MemoryId;
    Unused(sizes, kind) -= c.Size;
}

// (a - b) / d, or 0 when a does not exceed b: a region too small for the fixed part holds
// no buffer at all.
uint64_t Share(int64_t a, int64_t b, uint64_t d) { return a > b ? static_cast<uint64_t>(a - b) / d : 0; }

uint32_t SizeForProgrammedIo(const QM_Init* init, QM_MemorySizes* sizes) {
    // The sum is 3858432 bytes. It is tested as a whole before the first Take, so a region that is
    // too small leaves every consumer unsized.
    constexpr uint64_t need = RoundUp8(kPioLogBytes) + RoundUp8(kPioUserMessageBytes) + RoundUp8(kPioConfigBytes) +
                              RoundUp8(kPioHeapBytes) + RoundUp8(kPioDataBufferBytes) + RoundUp8(kPioCacheTagBytes) +
                              RoundUp8(kPioIocBytes);
    // Placed past the region's end they would overwrite whatever follows it.
    if (sizes->Cpu < need) return QM_INIT_INSUFFICIENT_CACHE_MEMORY;
    Take(init, sizes, QM_MEM_LOG, QM_MEMORY_CPU, kPioLogBytes);
    Take(init, sizes, QM_MEM_USER_MESSAGES, QM_MEMORY_CPU, kPioUserMessageBytes);
    Take(init, sizes, QM_MEM_CONFIG, QM_MEMORY_CPU, kPioConfigBytes);
    Take(init, sizes, QM_MEM_HEAP, QM_MEMORY_CPU, kPioHeapBytes);
    Take(init, sizes, QM_MEM_DATA_BUFFERS, QM_MEMORY_CPU, kPioDataBufferBytes);
    Take(init, sizes, QM_MEM_CACHE_TAGS, QM_MEMORY_CPU, kPioCacheTagBytes);
    Take(init, sizes, QM_MEM_IOCS, QM_MEMORY_CPU, kPioIocBytes);
    return QM_INIT_SUCCESS;
}

void Print(const char* format, uint32_t a = 0, uint32_t b = 0, uint32_t c = 0, uint32_t d = 0) {
    if (QM_pInitStruct != nullptr && QM_pInitStruct->pPrintf) QM_pInitStruct->pPrintf.get()(format, a, b, c, d);
}

void InitDone(uint32_t status) {
    // The global is cleared before the call, so a status is delivered once, and a callback that
    // starts the core again does not have its new callback wiped.
    QM_InitDoneCallback done = QM_pInitDoneCallback;
    QM_pInitDoneCallback = nullptr;
    if (done != nullptr) done(status);
}

// Shut-down after a failed set-up hands the set-up's status to the start-up's caller.
void InitFailedShutdownDone(uint32_t) { InitDone(QM_InitDoneStatus); }

void InitFailed(uint32_t status) {
    QM_InitDoneStatus = status;
    QM_Shutdown(InitFailedShutdownDone);
}

// Returns a heap block held in a global and forgets it.
template <typename T>
void FreeHeld(T*& p) {
    // The pointer goes straight to QM_InternalFree, so it must come from QM_InternalMalloc; a
    // QM_DebugMalloc pointer lies behind a record and would give the wrong header. Clearing it
    // afterwards lets a repeated shut-down skip it.
    if (p != nullptr) QM_InternalFree(p);
    p = nullptr;
}

// The held blocks and device lists are released before QM_MemClose, so that the leak report is
// taken after them.
uint32_t ShutHeap() {
    FreeHeld(QM_ReferenceCoreDeviceListHead);
    FreeHeld(QM_IoLogStackPtr);
    FreeHeld(QM_TaskLogStackPtr);
    FreeHeld(QM_EventLogStackPtr);
    FreeHeld(QM_pLocalLogMemoryHeader);
    QM_FreePhysicalDeviceList();
    QM_FreeLogicalDeviceList();
    QM_FreeLogicalDeviceIdList();
    QM_MemClose(QM_LeakCallback);
    return 0;
}
uint32_t ShutNothing() { return 0; }

// Shut steps in shut-down order, each with the consumer whose flag says it was set up.
struct ShutStep {
    QM_MemoryConsumerIndex consumer;
    uint32_t (*shut)();
};
// The cache tags have no entry because they are set up together with the data buffers. A
// ShutNothing entry still matters: passing it clears the consumer's flag.
constexpr ShutStep kShutSteps[] = {
    {QM_MEM_HEAP, ShutHeap},
    {QM_MEM_USER_MESSAGES, ShutNothing},
    {QM_MEM_IOCS, ShutNothing},
    {QM_MEM_LOG, QM_ShutLoggingMemory},
    {QM_MEM_CONFIG, QM_ShutConfigurationMemory},
    {QM_MEM_DATA_BUFFERS, ShutNothing},
};
}  // namespace

// Completes a successful start: QM_Initialize stores this in the block it hands to QM_ConfigInit.
// The block is returned and the running state announced before the caller's callback runs, so that
// callback may use the core.
void QM_InitFinishCallback(QM_Ioc* block) {
    QM_FreeIoc(block);
    QM_AlertFromCore(QM_ALERT_STATE_CHANGE, QM_CORE_STATE_RUNNING);
    InitDone(QM_INIT_SUCCESS);
}

const char* QM_InitStatusName(uint32_t status) {
    return status < sizeof(kInitStatusNames) / sizeof(kInitStatusNames[0]) ? kInitStatusNames[status] : "UNKNOWN";
}

// Sizes the consumers in order of need: log, user messages, configuration and heap first, then as
// many cache buffers as the rest can hold. On return, sizes holds the unused bytes. A total of 0
// means that the regions are real and fixed; otherwise CPU and data figures are upper limits that
// must together stay within total. A failure leaves the consumers sized so far in the table.
uint32_t QM_CalculateAllMemorySizes(QM_Init* init, QM_MemorySizes* sizes, uint32_t total) {
    // Both figures are saved before any Take, since the heap choice and the budget below need the
    // original sizes.
    const uint32_t b = sizes->Data;
    const uint32_t c = sizes->Cpu;
    for (QM_MemoryConsumer& consumer : QM_MemAllUsers) consumer = QM_MemoryConsumer{};

    if (QM_HW_OS_UsePio == 1) return SizeForProgrammedIo(init, sizes);

    // Log memory: battery-backed memory first, so that its records outlive a power loss.
    if (sizes->Static >= kLogStaticMin)
        Take(init, sizes, QM_MEM_LOG, QM_MEMORY_STATIC, sizes->Static < kLogStaticMax ? sizes->Static : kLogStaticMax);
    else if (sizes->Data > kLogBytes - 1)
        Take(init, sizes, QM_MEM_LOG, QM_MEMORY_DATA, kLogBytes);
    else if (sizes->Cpu > kLogBytes - 1)
        Take(init, sizes, QM_MEM_LOG, QM_MEMORY_CPU, kLogBytes);
    else
        return QM_INIT_NO_LOGGING_MEMORY;

    // The log has already taken its share of static memory. With 300 KB of it, the log takes 256
    // KB, the remaining 44 KB are too few, and the messages move on to data memory.
    if (sizes->Static > kUserMessageBytes - 1)
        Take(init, sizes, QM_MEM_USER_MESSAGES, QM_MEMORY_STATIC, kUserMessageBytes);
    else if (sizes->Data > kUserMessageBytes - 1)
        Take(init, sizes, QM_MEM_USER_MESSAGES, QM_MEMORY_DATA, kUserMessageBytes);
    else if (sizes->Cpu > kUserMessageBytes - 1)
        Take(init, sizes, QM_MEM_USER_MESSAGES, QM_MEMORY_CPU, kUserMessageBytes);
    else
        return QM_INIT_NO_USER_MESSAGE_MEMORY;

    // Flash or static memory gives all it has left up to 1 MB, while data and CPU memory give a
    // fixed 128 KB, because the cache competes for them.
    if (sizes->Flash >= kConfigBytes)
        Take(init, sizes, QM_MEM_CONFIG, QM_MEMORY_FLASH, sizes->Flash < kConfigMax ? sizes->Flash : kConfigMax);
    else if (sizes->Static >= kConfigBytes)
        Take(init, sizes, QM_MEM_CONFIG, QM_MEMORY_STATIC, sizes->Static < kConfigMax ? sizes->Static : kConfigMax);
    else if (sizes->Data > kConfigBytes - 1)
        Take(init, sizes, QM_MEM_CONFIG, QM_MEMORY_DATA, kConfigBytes);
    else if (sizes->Cpu > kConfigBytes - 1)
        Take(init, sizes, QM_MEM_CONFIG, QM_MEMORY_CPU, kConfigBytes);
    else
        return QM_INIT_NO_CONFIG_MEMORY;

    if (sizes->Cpu < kHeapSmall) return QM_INIT_NO_MALLOC_POOL_MEMEORY;
    // The 64-bit sum cannot wrap. With 32 MB of data and 8 MB of CPU memory it is exactly 40 MB,
    // which selects the 4 MB heap if that much CPU memory is still unused.
    const uint64_t memory = total != 0 ? total : static_cast<uint64_t>(b) + c;
    // The large heap only where the CPU region can hold it: past its end it would overlap
    // whatever follows the region.
    Take(init, sizes, QM_MEM_HEAP, QM_MEMORY_CPU,
         memory < kHeapLargeFrom || sizes->Cpu < kHeapLarge ? kHeapSmall : kHeapLarge);

    // Buffers: each needs a 16 KB data buffer with its share of the data region's layout,
    // one cache tag and two control blocks; control blocks stop at 3000.
    const uint64_t e = static_cast<uint64_t>(init->IocPrivateSize) + QM_IOC_ENTRY_OVERHEAD;
    const uint64_t h = sizes->Cpu;
    const uint64_t l = sizes->Data;
    // With a total, this is total less what was already taken from CPU and data memory. For a
    // total of 64 MB with 4 MB taken for the heap and 512 KB for the other three, 59.5 MB remain.
    // It is signed because the amount taken can exceed total; Share then gives 0.
    const int64_t m = total != 0 ? static_cast<int64_t>(total) + static_cast<int64_t>(h + l) - b - c
                                 : static_cast<int64_t>(h);

    // Buffers whose tags and control blocks fit in CPU memory. Past 1500 buffers the control
    // blocks are a fixed cost and only tags grow. With e at 400 and 2000000 bytes left, the first
    // formula gives 2183, so the second applies: (2000000 - 1200000) / 116 = 6896.
    uint64_t t = h / (2 * e + kTagBytes);
    if (2 * t > kMaxIocs) t = Share(static_cast<int64_t>(h), kMaxIocs * e, kTagBytes);
    // Buffers that the data region alone can hold: 16 MB gives (16777216 - 16412) / 16432 = 1020.
    const uint64_t A = Share(static_cast<int64_t>(l), kBufferFixedBytes, kBufferBytes);
    // Buffers when data, tags and control blocks all come out of the single budget m, with the
    // same switch to a fixed control block cost past 1500.
    uint64_t C = Share(m, kBufferFixedBytes, 2 * e + kBufferBytes + kTagBytes);
    if (2 * C > kMaxIocs) C = Share(m, kBufferFixedBytes + kMaxIocs * e, kBufferBytes + kTagBytes);

    const bool dataLeft = l != 0;
    // With a total, each region and the shared budget limit the count, so the smallest of the
    // three wins. With two real regions the budget plays no part, and without data memory
    // everything shares the CPU region, which is what C measures.
    uint64_t d;
    if (total != 0)
        d = A < t ? (A < C ? A : C) : (t < C ? t : C);
    else if (dataLeft)
        d = A < t ? A : t;
    else
        d = C;

    // The counts above use the raw figures; consumers are rounded up to 8 bytes, which in a
    // tight fit would reach past the region: take one buffer less until they fit.
    const uint32_t bufferKind = total != 0 || dataLeft ? QM_MEMORY_DATA : QM_MEMORY_CPU;
    // Repeats the rounding and the sums of the three Take calls below, so a change to either must
    // be made in both.
    const auto fits = [&](uint64_t n) {
        const uint64_t buffers = RoundUp8(n * kBufferBytes + kBufferFixedBytes);
        const uint64_t iocs = 2 * n < kMaxIocs ? 2 * n : kMaxIocs;
        const uint64_t cpu = RoundUp8(n * kTagBytes) + RoundUp8(e * iocs) + (bufferKind == QM_MEMORY_CPU ? buffers : 0);
        return cpu <= sizes->Cpu && (bufferKind == QM_MEMORY_CPU || buffers <= sizes->Data);
    };
    while (d >= kMinBuffers && !fits(d)) d--;

    // A count that cannot be a region's size is certainly not one that fits.
    const uint64_t bufferBytes = d * kBufferBytes + kBufferFixedBytes;
    // The minimum of 256 buffers needs 4223004 bytes before rounding; with less, the start fails
    // rather than running with a tiny cache.
    if (d < kMinBuffers || bufferBytes > 0xFFFFFFFFu) return QM_INIT_INSUFFICIENT_CACHE_MEMORY;
    Take(init, sizes, QM_MEM_DATA_BUFFERS, bufferKind, static_cast<uint32_t>(bufferBytes));
    Take(init, sizes, QM_MEM_CACHE_TAGS, QM_MEMORY_CPU, static_cast<uint32_t>(d * kTagBytes));
    // Two per buffer up to the cap: 1000 buffers get 2000 control blocks, 2000 buffers get 3000.
    const uint64_t iocs = 2 * d < kMaxIocs ? 2 * d : kMaxIocs;
    Take(init, sizes, QM_MEM_IOCS, QM_MEMORY_CPU, static_cast<uint32_t>(e * iocs));
    return QM_INIT_SUCCESS;
}

// Sizes the consumers, places them, sets up each one, then starts the configuration bring-up. The
// outcome reaches the caller through done, which can run before this returns. Failures in sizing
// or placement call InitDone directly because nothing has been set up yet; later ones go through
// InitFailed, which shuts down what was.
void QM_Initialize(QM_Init* init, QM_InitDoneCallback done) {
    QM_pInitStruct = init;
    QM_pInitDoneCallback = done;
    QM_AlertFromCore(QM_ALERT_STATE_CHANGE, QM_CORE_STATE_INITIALIZING);

    QM_CpuMemoryId = init->CpuMemory.MemoryId;
    // The core's own id is the master serial number: without one it manages no arrays.
    if (init->MasterSerialNumber == 0) init->LogicalDeviceSupport = 0;
    // Flags left from an earlier start would make a shut-down act on subsystems that this start
    // never reached.
    for (uint32_t& flag : QM_SubsystemInitialized) flag = 0;

    QM_MemorySizes sizes = {init->CpuMemory.SizeInBytes, init->DataMemory.SizeInBytes,
                            init->StaticMemory.SizeInBytes, init->FlashMemory.SizeInBytes};
    const uint32_t status = QM_CalculateAllMemorySizes(init, &sizes, 0);
    if (status != QM_INIT_SUCCESS) {
        InitDone(status);
        return;
    }
    Print("Unused memory space - Flash:%d, Static:%d, Data:%d, CPU:%d\n", sizes.Flash, sizes.Static, sizes.Data,
          sizes.Cpu);

    // Next free address of each region, indexed by the consumer's Kind, so the entries must stand
    // in the order of the memory kind values.
    uint32_t next[4] = {init->CpuMemory.pStart.raw(), init->DataMemory.pStart.raw(), init->FlashMemory.pStart.raw(),
                        init->StaticMemory.pStart.raw()};
    for (QM_MemoryConsumerIndex index : kPlacementOrder) {
        QM_MemoryConsumer& c = QM_MemAllUsers[index];
        const uint32_t address = next[c.Kind];
        // Sizes are multiples of 8, so this can fail only through a region's start address, and
        // only for a region that holds a consumer.
        if (address % 8 != 0) {
            InitDone(QM_INIT_BAD_ALIGNMENT);
            return;
        }
        c.pAddress = QM_U32ToPtr(address);
        next[c.Kind] = address + c.Size;
    }

    QM_MemoryConsumer* all = QM_MemAllUsers;
    // QM_MemInit returns no status, so the heap is flagged at once and a later failure will run
    // ShutHeap.
    QM_MemInit(all[QM_MEM_HEAP].pAddress, all[QM_MEM_HEAP].Size);
    QM_SubsystemInitialized[QM_MEM_HEAP] = 1;
    struct SetUp {
        QM_MemoryConsumerIndex consumer;
        uint32_t (*run)();
    };
    // These run in the order listed. The lambdas capture nothing, which lets them convert to plain
    // function pointers; that is why they read QM_pInitStruct instead of init.
    const SetUp setUps[] = {
        {QM_MEM_USER_MESSAGES, [] { return QM_InitUserMessageMemory(&QM_MemAllUsers[QM_MEM_USER_MESSAGES]); }},
        {QM_MEM_IOCS,
         [] {
             return QM_InitIOCPoolMemory(&QM_MemAllUsers[QM_MEM_IOCS],
                                         QM_pInitStruct->IocPrivateSize + QM_IOC_ENTRY_OVERHEAD);
         }},
        {QM_MEM_LOG, [] { return QM_InitLoggingMemory(&QM_MemAllUsers[QM_MEM_LOG]); }},
        {QM_MEM_CONFIG, [] { return QM_InitConfigurationMemory(&QM_MemAllUsers[QM_MEM_CONFIG]); }},
        {QM_MEM_DATA_BUFFERS,
         [] {
             return QM_InitDataAndCacheMemory(&QM_MemAllUsers[QM_MEM_DATA_BUFFERS],
                                              &QM_MemAllUsers[QM_MEM_CACHE_TAGS]);
         }},
    };
    for (const SetUp& s : setUps) {
        const uint32_t r = s.run();
        // The failing consumer's flag is still 0, so QM_Shutdown skips it and shuts only those
        // before it.
        if (r != 0) {
            InitFailed(r);
            return;
        }
        QM_SubsystemInitialized[s.consumer] = 1;
    }

    init->pStartIo = QM_PerformIo;
    // A mask of 0x5 replaces QM_DoSorted and QM_AffinityReadRateLimit and leaves the others alone.
    // This comes before QM_ConfigInit, so the bring-up already runs with the chosen values.
    for (uint32_t i = 0; i < QM_TUNE_COUNT; i++)
        if (init->TuneMask & (1u << i)) *QM_TuneParamAddrs[i] = init->TuneValues[i];

    QM_CommandInit();
    QM_NullDriverInit();
    // The pool never holds fewer than 512 blocks after a successful sizing; an empty one
    // is an internal fault, not a block to pop.
    if (QM_FreeIocCount == 0) {
        InitFailed(QM_INIT_INTERNAL);
        return;
    }
    // The block carries the bring-up. Its callback must be in place before QM_ConfigInit receives
    // it, and the block must not be used here afterwards, since QM_InitFinishCallback frees it.
    QM_CoreIoc* block = QM_GetIocNonBlocking(nullptr);
    block->State = 1;
    block->pCallback = QM_InitFinishCallback;
    init->pLogicalDeviceIdList = nullptr;
    QM_TraceInit();
    Print("CpuMemory.SizeInBytes:0x%08x\n", init->CpuMemory.SizeInBytes);
    Print("DataMemory.SizeInBytes:0x%08x\n", init->DataMemory.SizeInBytes);
    Print("calling configInit\n");
    QM_ConfigInit(block);
    QM_DrainCallbackQueue();
}

// Walks kShutSteps and skips whatever was not set up, so it also serves a start that failed
// halfway. The callback is called without a null test and must be given.
void QM_Shutdown(QM_InitDoneCallback done) {
    QM_AlertFromCore(QM_ALERT_STATE_CHANGE, QM_CORE_STATE_SHUTTING_DOWN);
    for (const ShutStep& step : kShutSteps) {
        if (!QM_SubsystemInitialized[step.consumer]) continue;
        // Cleared before the step runs, so a step that fails is not tried again. The steps after
        // it keep their flags, and another call would continue with them.
        QM_SubsystemInitialized[step.consumer] = 0;
        const uint32_t r = step.shut();
        if (r != 0) {
            done(r);
            return;
        }
    }
    QM_AlertFromCore(QM_ALERT_STATE_CHANGE, QM_CORE_STATE_STOPPED);
    done(0);
}

// Runs the sizing on a made-up QM_Init without touching the memory itself. It rewrites
// QM_MemAllUsers, so it belongs before QM_Initialize, not after addresses have been placed there.
uint32_t QM_RecommendCoreMemorySizes(uint32_t total, uint32_t cpu, uint32_t data, uint32_t privateSize,
                                     QM_PrintfFunc* print, uint32_t* outCpu, uint32_t* outData) {
    *outCpu = 0;
    *outData = 0;
    // This returns 0, as a successful sizing does, so the caller must look at the outputs to tell
    // that nothing was recommended.
    if (total == 0 || cpu == 0 || data == 0) return 0;

    QM_Init plan{};
    plan.CpuMemory.SizeInBytes = cpu;
    plan.CpuMemory.MemoryId = 1;
    plan.DataMemory.SizeInBytes = data;
    plan.DataMemory.MemoryId = 2;
    plan.IocPrivateSize = privateSize;
    plan.pPrintf = print;
    // With no static or flash memory in the plan, every consumer lands in CPU or data memory, and
    // the two sums below cover them all.
    QM_MemorySizes sizes = {cpu, data, 0, 0};
    const uint32_t status = QM_CalculateAllMemorySizes(&plan, &sizes, total);
    // The sums are formed even when sizing failed; they then cover just the consumers sized before
    // the failure, so the status must be checked first.
    for (const QM_MemoryConsumer& c : QM_MemAllUsers) {
        if (c.Size == 0) continue;
        if (c.Kind == QM_MEMORY_CPU) *outCpu += c.Size;
        if (c.Kind == QM_MEMORY_DATA) *outData += c.Size;
    }
    if (print != nullptr)
        print("RECOMMENDED memory split - Max Total:%d, Data:%d, CPU:%d, retval=%d\n", total, *outData, *outCpu,
              status);
    return status;
}
