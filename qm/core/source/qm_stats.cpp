// The answers the management dispatcher builds itself: statistics, the variable table, the
// battery, the debug trace and the fault-injection tables; and the writes that arm those tables.
#include <cstring>

#include "qm_cache.h"
#include "qm_configcommit.h"
#include "qm_dispatch.h"
#include "qm_forceerror.h"
#include "qm_genio.h"
#include "qm_heap.h"
#include "qm_hw_deviceio.h"
#include "qm_init.h"
#include "qm_ioc.h"
#include "qm_kv.h"
#include "qm_ondisk.h"
#include "qm_performio.h"
#include "qm_simpleio.h"
#include "qm_trace.h"

// Records the kind of the latest statistics read: 1 after a clearing read, 0 after a plain one. It
// is also in the variable table, so a variables read reports it.
uint32_t QM_ZeroStats;
// A tuning word of the variable table that no measurement of this core reads; 0 from load.
uint32_t QM_Microseconds;

// The position in this table is the position in the answer, so inserting or reordering entries
// moves them for every reader. Slot 0 is deliberately null and is skipped by BuildVariables, as
// any slot without an initializer would be. The entries point at the live variables, so values are
// fetched at the time of the read.
const QM_VariableSlot QM_VariableArray[QM_VARIABLE_SLOTS] = {
    {nullptr, nullptr},
    {"QM_IosPerUnitLimit", &QM_IosPerUnitLimit},
    {"QM_CachedStartsAt", &QM_CachedStartsAt},
    {"QM_ReservedIocLimit", &QM_ReservedIocLimit},
    {"QM_BuffersInProgressLimit", &QM_BuffersInProgressLimit},
    {"QM_ZeroStats", &QM_ZeroStats},
    {"QM_Microseconds", &QM_Microseconds},
    {"QM_TouchedMapDelay", &QM_TouchedMapDelay},
    {"QM_FirstOfflineSeen", &QM_FirstOfflineSeen},
    {"QM_SavedActiveBuffersLimitUpper", &QM_SavedActiveBuffersLimitUpper},
    {"QM_LruEntriesLimit", &QM_LruEntriesLimit},
    {"QM_ActiveBuffersLimitUpper", &QM_ActiveBuffersLimitUpper},
    {"QM_ActiveBuffersLimitLower", &QM_ActiveBuffersLimitLower},
    {"QM_ActiveFlushesLimit", &QM_ActiveFlushesLimit},
    {"QM_GhostLru.Entries", &QM_GhostLru.Entries},
    {"QM_CleanLru.Entries", &QM_CleanLru.Entries},
    {"QM_BatteryIsOk", &QM_BatteryIsOk},
    {"QM_DoLogIos", &QM_DoLogIos},
    {"QM_DoSmart", &QM_DoSmart},
    {"QM_SmartPollInterval", &QM_SmartPollInterval},
    {"QM_ConsecutiveStreamLimit", &QM_ConsecutiveStreamLimit},
    {"QM_R1SeekMethod", &QM_R1SeekMethod},
    {"QM_ForceReadCache", &QM_ForceReadCache},
    {"QM_DoSorted", &QM_DoSorted},
    {"QM_DoHighPriority", &QM_DoHighPriority},
    {"QM_HonestQueueLimit", &QM_HonestQueueLimit},
    {"QM_DoHonestQueue", &QM_DoHonestQueue},
    {"QM_AffinityReadRateLimit", &QM_AffinityReadRateLimit},
    {"AccountedSizeOutstandingLimit", &QM_AccountedSizeOutstandingLimit},
    {"QM_TwoTripWriteHitRate", &QM_TwoTripWriteHitRate},
    {"QM_TwoTripReadHitRate", &QM_TwoTripReadHitRate},
    {"QM_TwoTripReadRate", &QM_TwoTripReadRate},
    {"QM_TwoTripWriteRate", &QM_TwoTripWriteRate},
    {"QM_ForceWriteCache", &QM_ForceWriteCache},
    {"QM_OneTripWriteHitRate", &QM_OneTripWriteHitRate},
    {"QM_OneTripReadHitRate", &QM_OneTripReadHitRate},
    {"QM_OneTripReadRate", &QM_OneTripReadRate},
    {"QM_OneTripWriteRate", &QM_OneTripWriteRate},
    {"QM_TaskDelayConstant", &QM_TaskDelayConstant},
    {"QM_NoMapClear", &QM_NoMapClear},
    {"QM_DoTRM", &QM_DoTRM},
    {"QM_HW_IoRetries", &QM_HW_IoRetries},
    {"QM_HW_AcousticMgtLevel", &QM_HW_AcousticMgtLevel},
    {"QM_HW_AdvPwrMgtLevel", &QM_HW_AdvPwrMgtLevel},
    {"QM_MaxSplitOutstandingLimit", &QM_MaxSplitOutstandingLimit},
    {"QM_SplitAtSize", &QM_SplitAtSize},
    {"QM_TrueWriteBack", &QM_TrueWriteBack},
    {"QM_ActiveRaid5FlushesLimit", &QM_ActiveRaid5FlushesLimit},
    {"FlushResourceQueueEntriesLimit", &QM_FlushResourceQueueEntriesLimit},
    {"QM_FlushBurstLimit", &QM_FlushBurstLimit},
    {"QM_StreamActivateThreshold", &QM_StreamActivateThreshold},
    {"QM_FlushDirtyDataDelay", &QM_FlushDirtyDataDelay},
    {"QM_ForceSplit", &QM_ForceSplit},
    {"QM_DoStream", &QM_DoStream},
    {"QM_DoParityToss", &QM_DoParityToss},
    {"QM_R1_StreamAccessThreshold", &QM_R1_StreamAccessThreshold},
    {"QM_RAID1_AffinityLockSize", &QM_RAID1_AffinityLockSize},
    {"QM_WriteBypassThreshold", &QM_WriteBypassThreshold},
};

namespace {

constexpr char kBuildNumber[] = "QM-200-2005348.3";
// Battery flags are answered as all bits set or 0, not as 1 or 0.
constexpr uint32_t kBatteryFlagSet = 0xFFFFFFFFu;
// Reported as the size in the trace state; BuildTraceEntry accordingly reads entry 0 only.
constexpr uint32_t kTraceBufferSize = 1;

// The engine's counters, named alike in the statistics record and its answer.
#define QM_STAT_COUNTERS(X)                                                                                        \
    X(BusIocActive) X(BusIocActiveMax) X(BusIocTotalRequests) X(BusIocTotalSectorsRead) X(BusIocTotalSectorsWrite) \
    X(CoreIocActive) X(CoreIocActiveMax) X(CoreIocTotalRequests) X(CoreTotalSectorsRead) X(CoreTotalSectorsWrite)  \
    X(ExternalIocActive) X(ExternalIocActiveMax) X(ReadCacheAccess) X(WriteCacheAccess) X(ReadGhostCacheHit)       \
    X(WriteGhostCacheHit) X(ReadCacheHit) X(WriteCacheHit) X(ReadDataBlocked) X(WriteDataBlocked)                  \
    X(MemMoveActive) X(MemMoveActiveMax) X(MemXorActive) X(MemXorActiveMax) X(MergeTotal) X(MergeBlocked)          \
    X(StreamReadLookups) X(StreamHits) X(StreamPrefetches) X(ParityReadAccess) X(ParityReadHit)                    \
    X(OldDataReadAccess) X(OldDataReadHit) X(StripeWrites) X(StripeWritesPartial) X(NonStripeWrites)               \
    X(FlushAccessed) X(FlushResourcePoolAccessed) X(TouchedRegionMapWrites) X(RMWCacheHits) X(RMWCacheAccesses)    \
    X(StreamDataHit) X(WorstLatency) X(WorstLatencyLower) X(WorstSimpleIoLatency) X(WorstDirectIoLatency)          \
    X(WorstFileIoLatency) X(BootDirtyBuffers) X(BootTimeLogEntryCount) X(ActiveCallback) X(ActiveCallbackMax)      \
    X(DirectIoActive) X(SimpleIoActive) X(HostSectorsTransfered) X(DiskSectorsTransfered)

// The counters the clearing read zeroes.
#define QM_STAT_RATE_COUNTERS(X)                                                                                    \
    X(CoreIocTotalRequests) X(CoreTotalSectorsRead) X(CoreTotalSectorsWrite) X(BusIocTotalRequests)                 \
    X(BusIocTotalSectorsRead) X(BusIocTotalSectorsWrite) X(ReadCacheAccess) X(WriteCacheAccess)                     \
    X(ReadGhostCacheHit) X(WriteGhostCacheHit) X(ReadCacheHit) X(WriteCacheHit) X(ReadDataBlocked)                  \
    X(WriteDataBlocked) X(MergeTotal) X(StreamReadLookups) X(StreamHits) X(StreamPrefetches) X(ParityReadAccess)    \
    X(ParityReadHit) X(OldDataReadAccess) X(OldDataReadHit) X(StripeWrites) X(StripeWritesPartial)                  \
    X(NonStripeWrites) X(FlushAccessed) X(FlushResourcePoolAccessed) X(TouchedRegionMapWrites) X(RMWCacheHits)     \
    X(RMWCacheAccesses) X(StreamDataHit) X(WorstLatency) X(WorstLatencyLower) X(WorstSimpleIoLatency)              \
    X(WorstDirectIoLatency) X(WorstFileIoLatency)

// The tunables and switches the answer carries at its end, named alike.
#define QM_STAT_VARIABLES(X)                                                                                       \
    X(QM_DoSorted) X(QM_R1SeekMethod) X(QM_AffinityReadRateLimit) X(QM_HonestQueueLimit) X(QM_DoHonestQueue)       \
    X(QM_AccountedSizeOutstandingLimit) X(QM_R1_StreamAccessThreshold) X(QM_FlushDirtyDataDelay)                   \
    X(QM_StreamActivateThreshold) X(QM_FlushBurstLimit) X(QM_FlushResourceQueueEntriesLimit)                       \
    X(QM_ActiveRaid5FlushesLimit) X(QM_ActiveFlushesLimit) X(QM_DoStream) X(QM_TwoTripWriteHitRate)                \
    X(QM_TwoTripReadHitRate) X(QM_TwoTripReadRate) X(QM_TwoTripWriteRate) X(QM_OneTripWriteHitRate)                \
    X(QM_OneTripReadHitRate) X(QM_RandomWriteHitRate) X(QM_RandomReadHitRate) X(QM_OneTripReadRate)                \
    X(QM_OneTripWriteRate) X(QM_RAID1_AffinityLockSize) X(QM_DoWriteBypass) X(QM_DoReadBypass)                     \
    X(QM_WriteBypassThreshold) X(QM_DoSmart) X(QM_SmartPollInterval) X(QM_ReservedIocCount)                        \
    X(QM_ReservedIocLimit) X(QM_BuffersInProgress) X(QM_BuffersInProgressLimit) X(QM_ActiveBuffersLimitUpper)      \
    X(QM_InitConfigFlushDone) X(QM_ConfigRescanOn) X(QM_LogMemoryIsNV)

// Copies a text of the core's constants or globals into the answer, as the platform copies.
void CopyText(uint8_t* destination, const char* text, uint16_t sourceId, uint32_t room) {
    // The length stops at room and the closing NUL is not copied. A shorter text therefore reads
    // as terminated only if the destination was zeroed beforehand, and a text that fills the room
    // has no NUL at all.
    const size_t length = strnlen(text, room);
    const QM_Init* init = QM_pInitStruct;
    if (length == 0) return;
    // The platform's copy routine takes 32-bit addresses with a memory id for each side: the
    // destination is CPU memory, and the source id tells where the text lives. Without the routine
    // a plain memcpy does the work.
    if (init != nullptr && init->pMidMemCopy)
        init->pMidMemCopy(QM_PtrToU32(destination), QM_PtrToU32(text), QM_CpuMemoryId, sourceId,
                          static_cast<uint32_t>(length));
    else
        std::memcpy(destination, text, length);
}

// Turns a block's address into the number shown in the answer; a null pointer becomes 0, which
// reads as an empty queue.
uint64_t BlockWord(const void* block) { return block != nullptr ? QM_PtrToU32(block) : 0; }

// Fills the answer from three sources: the counters in QM_Stats, the current tunables, and the
// live buffer lists and wait queues. It changes none of them; clearing is a separate step that the
// caller takes afterwards.
void BuildStats(QM_Stat_LE* s) {
    const QM_Init* init = QM_pInitStruct;
    s->GenerationNumber = QM_LastCommittedGenerationNumber;
// Each name in the list expands to one assignment, so a counter must exist under the same name in
// both records or the build fails. A new counter needs an entry in QM_STAT_COUNTERS, and one in
// QM_STAT_RATE_COUNTERS if a clearing read should reset it.
#define QM_STAT_COPY(name) s->name = QM_Stats.name;
    QM_STAT_COUNTERS(QM_STAT_COPY)
#undef QM_STAT_COPY
#define QM_STAT_VARIABLE(name) s->name = name;
    QM_STAT_VARIABLES(QM_STAT_VARIABLE)
#undef QM_STAT_VARIABLE
    s->IocCount = QM_FreeIocCount;
    // The buffer counts come from the lists themselves rather than from QM_Stats, so a clearing
    // read does not affect them.
    s->CleanBufferCount = QM_CleanLru.Buffers;
    s->DirtyBufferCount = QM_DirtyLru.Buffers;
    s->FreeBufferCount = QM_FreeDataBufferCount;
    // The build number is a constant, so it is copied with the constant memory id; the product
    // name further down sits in the init structure and uses the global one. Without an init
    // structure the id is 0 and CopyText falls back to memcpy.
    CopyText(s->BuildNumber, kBuildNumber, init != nullptr ? init->ConstantMemoryId : 0, QM_STAT_TEXT_SIZE);
    // Without an init structure the mode reads 0, the same as internal mode.
    s->ExternalMode = init != nullptr && init->UseInternalMode == 0 ? 1 : 0;
    // The configuration write lock's waiters, behind its holder.
    const QM_CoreIoc* firstWaiter = QM_ConfigWriteLockFirstWaiter();
    s->pLockWaitingQueueHead = BlockWord(firstWaiter);
    // The tail is reported only when somebody waits. With just the lock's holder queued, head,
    // tail and line all read 0, so the holder is not mistaken for a waiter.
    s->pLockWaitingQueueTail = firstWaiter != nullptr ? BlockWord(pLockWaitingQueueTail) : 0;
    // The line is taken from the first waiter's own block, which is why it needs the null test.
    s->ConfigLockLine = firstWaiter != nullptr ? firstWaiter->ConfigLockLine : 0;
    s->pDataMemoryWaitingQueueHead = BlockWord(pDataMemoryWaitingQueueHead);
    s->pIocWaitingQueueHeadReserved = BlockWord(pIocWaitingQueueHeadReserved);
    // The name lives inside the init structure, so without one the field keeps whatever the caller
    // put there.
    if (init != nullptr) CopyText(s->ProductName, init->ProductName, init->GlobalMemoryId, QM_STAT_TEXT_SIZE);
    s->DebugMode = 0;
    s->AvailableMemory = QM_CheckAvailableMemory();
}

// Resets totals, hit counts and worst latencies, so that the next read covers the time since this
// one. Active counts and their maxima are left alone: they describe work still under way, and
// zeroing them would break the count when that work ends. MergeBlocked, the boot counts and the
// host and disk sector totals also carry on.
void ClearRateCounters() {
#define QM_STAT_CLEAR(name) QM_Stats.name = 0;
    QM_STAT_RATE_COUNTERS(QM_STAT_CLEAR)
#undef QM_STAT_CLEAR
}

void BuildBattery(QM_GetBatteryInfo* b) {
    // The service need not write every out-value: whatever it leaves reads as 0.
    uint32_t flags[3] = {}, minutes = 0, threshold = 0, vendor[20] = {};
    const QM_Init* init = QM_pInitStruct;
    // The battery service is optional; without it the whole answer reads as zero, the same as a
    // service that reports nothing.
    if (init != nullptr && init->pMidBattery)
        init->pMidBattery(&flags[0], &flags[1], &flags[2], &minutes, &threshold, vendor);
    // Any nonzero flag counts as set, so a service answering 1 and one answering 4 both give
    // 0xFFFFFFFF. Minutes and threshold pass through unchanged.
    b->WriteBackCacheEnabled = flags[0] != 0 ? kBatteryFlagSet : 0;
    b->BatteryOnProductIsOptional = flags[1] != 0 ? kBatteryFlagSet : 0;
    b->OptionalBatteryPresent = flags[2] != 0 ? kBatteryFlagSet : 0;
    b->MinutesLeftForBattery = minutes;
    b->ThesholdForCacheDisable = threshold;
    // Copies all 20 words, 80 bytes, so VendorSpecific has to be at least that large.
    std::memcpy(b->VendorSpecific, vendor, sizeof(vendor));
}

// Writes each variable at its own table index and leaves skipped slots untouched. Both those slots
// and the ends of the names depend on the caller having zeroed the buffer.
void BuildVariables(QM_Variable* out) {
    for (uint32_t i = 0; i < QM_VARIABLE_SLOTS; i++) {
        const QM_VariableSlot& slot = QM_VariableArray[i];
        if (slot.pVariable == nullptr) continue;
        // At most QM_VARIABLE_NAME_SIZE - 1 characters are copied and no NUL is written, so the
        // last byte stays free for the terminator; a longer name is cut short.
        std::memcpy(out[i].Name, slot.Name, strnlen(slot.Name, QM_VARIABLE_NAME_SIZE - 1));
        out[i].Address = QM_PtrToU32(slot.pVariable);
        // Each value is read on its own as the loop reaches it, so the answer is not one
        // consistent snapshot if variables change meanwhile.
        out[i].Value = *slot.pVariable;
    }
}

// Reading the state moves no trace position, unlike BuildTraceEntry, so it can be repeated without
// effect on later reads.
void BuildTraceState(QM_DebugTraceState* t) {
    t->NextDebugTraceEntry = QM_NextDebugTraceEntry;
    t->NextDebugReturnedTraceEntry = QM_NextDebugReturnedTraceEntry;
    t->DebugTraceStopped = QM_DebugTraceStopped;
    t->DebugTraceCount = QM_DebugTraceCount;
    t->TraceBufferSize = kTraceBufferSize;
}

void BuildTraceEntry(QM_ReturnedDebugTrace* t) {
    // The returned-entry counter advances on every read, even when the entry has no format, and
    // the next state answer shows it. It does not choose the entry that is read.
    QM_NextDebugReturnedTraceEntry += 1;
    const QM_DebugTraceEntry& entry = DebugTraceArray[0];
    // The format is a string of the core's: it ends at its NUL, never 224 bytes on.
    if (const char* format = entry.pFormat.get())
        std::memcpy(t->FormatString, format, strnlen(format, sizeof(t->FormatString) - 1));
    // The arguments are copied whether or not a format exists; the size is that of the answer's
    // array, so the entry's array must not be smaller.
    std::memcpy(t->args, entry.Args, sizeof(t->args));
}

// Ties the read command and the write command of one fault-injection table to its kind, so both
// directions find the same table.
struct ForceErrorTable {
    uint32_t read;
    uint32_t write;
    QM_ForceErrorKind kind;
};
// A new kind needs a row here and also a case in QM_DiagnosticAnswerBytes, which does not consult
// this array.
constexpr ForceErrorTable kForceErrorTables[] = {
    {QM_CMD_GET_FORCE_ERROR, QM_CMD_SET_FORCE_ERROR, QM_FORCE_ERROR_PLAIN},
    {QM_CMD_GET_FORCE_BBR_ERROR, QM_CMD_SET_FORCE_BBR_ERROR, QM_FORCE_ERROR_BBR},
    {QM_CMD_GET_FORCE_MEM_ERROR, QM_CMD_SET_FORCE_MEM_ERROR, QM_FORCE_ERROR_MEM},
};

// Matches read commands only. A write command gives null, so QM_BuildDiagnosticAnswer goes on to
// its switch.
const ForceErrorTable* ForceErrorRead(uint32_t command) {
    for (const ForceErrorTable& t : kForceErrorTables)
        if (t.read == command) return &t;
    return nullptr;
}

}  // namespace

// Gives the size of the buffer that QM_BuildDiagnosticAnswer fills for the same command, so the
// two must change together. A result of 0 marks a command that has no answer here.
uint32_t QM_DiagnosticAnswerBytes(uint32_t readCommand) {
    switch (readCommand) {
        case QM_CMD_GET_BATTERY_INFO:
        // The core string command shares the battery answer, both in size here and in content
        // below.
        case QM_CMD_GET_CORE_STRING:
            return sizeof(QM_GetBatteryInfo);
        case QM_CMD_GET_STATS:
        case QM_CMD_GET_STATS_CLEAR:
            return sizeof(QM_Stat_LE);
        case QM_CMD_GET_FORCE_ERROR:
        case QM_CMD_GET_FORCE_BBR_ERROR:
        case QM_CMD_GET_FORCE_MEM_ERROR:
            // The whole table is returned at once, one structure per entry, whether armed or not.
            return QM_FORCE_ERROR_ENTRIES * sizeof(QM_CfgForceErrorStruct);
        case QM_CMD_DEBUG_TRACE_GET_STATE:
            return sizeof(QM_DebugTraceState);
        case QM_CMD_DEBUG_TRACE_GET_NEXT:
            return sizeof(QM_ReturnedDebugTrace);
        case QM_CMD_GET_VARIABLES:
            // Counts every slot, including the empty ones that BuildVariables skips, because
            // entries are placed by index.
            return QM_VARIABLE_SLOTS * sizeof(QM_Variable);
        default:
            return 0;
    }
}

// The caller supplies a buffer of at least QM_DiagnosticAnswerBytes for the command, zeroed, since
// several builders leave fields unwritten. An unknown command writes nothing.
void QM_BuildDiagnosticAnswer(uint32_t readCommand, void* out) {
    // The fault-injection reads are looked up first because one call serves all their kinds;
    // everything else goes through the switch.
    if (const ForceErrorTable* t = ForceErrorRead(readCommand)) {
        QM_GetForceErrorTable(t->kind, QM_LastCommittedGenerationNumber, static_cast<QM_CfgForceErrorStruct*>(out));
        return;
    }
    switch (readCommand) {
        case QM_CMD_GET_BATTERY_INFO:
        case QM_CMD_GET_CORE_STRING:
            BuildBattery(static_cast<QM_GetBatteryInfo*>(out));
            return;
        case QM_CMD_GET_STATS:
        case QM_CMD_GET_STATS_CLEAR:
            QM_ZeroStats = readCommand == QM_CMD_GET_STATS_CLEAR ? 1 : 0;
            BuildStats(static_cast<QM_Stat_LE*>(out));
            // Clearing has to follow the copy, or the answer would carry zeros. With 800 cache
            // accesses counted, this read returns 800 and the next one starts again from 0.
            if (QM_ZeroStats == 1) ClearRateCounters();
            return;
        case QM_CMD_DEBUG_TRACE_GET_STATE:
            BuildTraceState(static_cast<QM_DebugTraceState*>(out));
            return;
        case QM_CMD_DEBUG_TRACE_GET_NEXT:
            BuildTraceEntry(static_cast<QM_ReturnedDebugTrace*>(out));
            return;
        case QM_CMD_GET_VARIABLES:
            BuildVariables(static_cast<QM_Variable*>(out));
            return;
        default:
            return;
    }
}

// Arms one entry of the table that the write command selects. Of the payload's device list only
// the first handle is used.
uint32_t QM_SetForceErrorCommand(uint32_t command, const QM_CW_ForceError& payload) {
    for (const ForceErrorTable& t : kForceErrorTables) {
        if (t.write != command) continue;
        // Entries past the table's end do not exist: nothing is written for them.
        if (payload.ErrorId >= QM_FORCE_ERROR_ENTRIES) return QMTL_STS_INVALID_PARAMETER;
        QM_SetForceError(t.kind, payload.ErrorId, payload.ErrorCount, payload.DeviceList[0].DeviceHandle.Internal);
        return QM_STS_SUCCESS;
    }
    // Reached when no row has this write command, which includes the read commands of the same
    // tables.
    return QM_STS_BAD_CONFIG_FUNCTION;
}
