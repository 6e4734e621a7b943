// Log memory and its three stacks: layout and start-up of the region, taking and giving back
// entries, packing the records left from before the start, and the I/O and task records.
#include "qm_log.h"

#include <cstring>

#include "qm_config.h"
#include "qm_heap.h"
#include "qm_ioc.h"
#include "qm_transform.h"
#include "qms_shared.h"

// Keeps I/O, task and event records in one memory region that may outlive a restart, and hands out
// its entries from three stacks of entry addresses. At start-up a sound header lets the old
// records be packed to the front of each stack as the unflushed part; otherwise the region is
// cleared and laid out anew. Entries are then taken from the top of a stack and given back there,
// while the records themselves are read and written by copy calls that check the region's bounds.
// A fresh layout is sized from QM_MaxFreeIocCount, so the control-block pool must be set up first.
QM_MemoryConsumer QM_LogMemory;
uint16_t QM_LogMemoryID;
uint32_t QM_LogMemoryIsNV;
uint32_t QM_DoLogIos;
QM_LogMemoryHeader* QM_pLocalLogMemoryHeader;
uint32_t QM_IoLogLost = 1;
uint32_t QM_TaskLogLost = 1;
uint32_t QM_EventLogLost = 1;
uint32_t QM_MinTaskLog = 16;
uint32_t QM_MinEventLog = 8;
uint32_t* QM_IoLogStackPtr;
uint32_t* QM_TaskLogStackPtr;
uint32_t* QM_EventLogStackPtr;
QM_LogStack QM_IoLogStack;
QM_LogStack QM_TaskLogStack;
QM_LogStack QM_EventLogStack;
QM_LogRegion* pTaskLogTaskRegion;

namespace {

constexpr uint32_t kIoEntry = sizeof(QM_IoLog);
constexpr uint32_t kTaskEntry = sizeof(QM_TaskLog);
constexpr uint32_t kEventEntry = 32;

constexpr uint32_t RoundUp(uint32_t v, uint32_t m) { return (v + m - 1) / m * m; }
constexpr uint32_t RoundDown(uint32_t v, uint32_t m) { return v / m * m; }

// Region accesses stay inside the region; anything else is refused.
bool Inside(uint32_t address, uint32_t bytes) {
    const uint64_t start = QM_LogMemory.pAddress.raw();
    // Testing bytes against Size first keeps the last subtraction from wrapping. In a region of
    // 1000 bytes, a 64-byte access may start at offset 936 at the latest.
    return bytes <= QM_LogMemory.Size && address >= start && address - start <= QM_LogMemory.Size - bytes;
}

bool Clear(uint32_t address, uint32_t bytes) {
    if (!Inside(address, bytes) || !QM_pInitStruct->pMidMemClear) return false;
    return QM_pInitStruct->pMidMemClear(address, QM_LogMemoryID, bytes) == 1;
}

// What each log needs of the common code.
struct LogKind {
    // The stack array has three parts: indexes below StackEnd hold unflushed records, StackEnd to
    // StackPtr are free entries, and those above StackPtr have been taken. The code below works on
    // one kind at a time through these pointers, so a rule changed there changes for all three
    // logs.
    QM_LogStack* stack;
    uint32_t** entries;
    uint32_t* lost;
    QM_LogRegion QM_LogMemoryHeader::*region;
    uint32_t entrySize;
    uint32_t signature;
    // Tells a live record from an empty one by a single field. Clearing that field is therefore
    // enough to retire a record, and the free and clear functions below depend on it.
    bool (*inUse)(const uint8_t* record);
};

bool IoInUse(const uint8_t* r) { return reinterpret_cast<const QM_IoLog*>(r)->SectorCount != 0; }
bool TaskInUse(const uint8_t* r) { return reinterpret_cast<const QM_TaskLog*>(r)->TransformType != 0; }
// An event record counts as live while its first four bytes are not all zero, which is why
// QM_FreeEventLog clears just those.
bool EventInUse(const uint8_t* r) {
    uint32_t first;
    std::memcpy(&first, r, sizeof(first));
    return first != 0;
}

const LogKind kIo{&QM_IoLogStack, &QM_IoLogStackPtr, &QM_IoLogLost, &QM_LogMemoryHeader::IoLog,
                  kIoEntry, QM_IO_LOG_SIGNATURE, IoInUse};
const LogKind kTask{&QM_TaskLogStack, &QM_TaskLogStackPtr, &QM_TaskLogLost, &QM_LogMemoryHeader::TaskLog,
                    kTaskEntry, QM_TASK_LOG_SIGNATURE, TaskInUse};
const LogKind kEvent{&QM_EventLogStack, &QM_EventLogStackPtr, &QM_EventLogLost, &QM_LogMemoryHeader::EventLog,
                     kEventEntry, QM_EVENT_LOG_SIGNATURE, EventInUse};

QM_CoreLogicalDevice* ArrayInSlot(uint32_t internal) {
    // Slot 0 is refused as well, so a handle whose low byte is 0 finds no array.
    return internal >= 1 && internal <= 255 ? QM_CoreLogicalDeviceArray[internal] : nullptr;
}

// Task-log rules that look at the arrays while records are packed: an array whose task failed
// loses its entry; an array pointing at an entry about to be cleared or reused loses it too.
void TaskPackRules(const uint8_t* record, uint32_t ownAddress) {
    QM_TaskLog r;
    std::memcpy(&r, record, sizeof(r));
    if (r.TransformType != 0) {
        QM_CoreLogicalDevice* a = ArrayInSlot(r.ID.DeviceHandle.Internal & 0xFF);
        if (a != nullptr && a->pTaskLog && a->TransformState == QM_TRANSFORM_FAILED) a->pTaskLog = nullptr;
        return;
    }
    const uint32_t internal = r.ID.DeviceHandle.Internal;
    // The value 256 passes this test, but it is masked to 0 below and ArrayInSlot then returns
    // null.
    if (internal < 1 || internal > 256) return;
    QM_CoreLogicalDevice* a = ArrayInSlot(internal & 0xFF);
    if (a != nullptr && a->pTaskLog.raw() == ownAddress) a->pTaskLog = nullptr;
}

// Adjacent identical task records shrink to one; the scan starts over after each removal.
uint32_t RemoveDuplicates(uint8_t* copy, uint32_t kept) {
    // Records A, A, A, B shrink to A, A, B and then to A, B. Equal records that are not
    // neighbours, as in A, B, A, all stay. With fewer than two records the loop does not run.
    for (uint32_t j = 1; j < kept;) {
        QM_TaskLog a, b;
        std::memcpy(&a, copy + (j - 1) * kTaskEntry, kTaskEntry);
        std::memcpy(&b, copy + j * kTaskEntry, kTaskEntry);
        if (!QM_TaskLogEqual(a, b)) {
            j++;
            continue;
        }
        std::memmove(copy + j * kTaskEntry, copy + (j + 1) * kTaskEntry, (kept - j - 1) * kTaskEntry);
        kept--;
        j = 1;
    }
    return kept;
}

// Packs a copy of stack entries 0 .. count - 1: in-use records to entries 0, 1, ..., the rest
// cleared.  Returns the records kept.
uint32_t Pack(const LogKind& k, uint32_t count, uint8_t* copy) {
    // The copy is packed in place, and kept never passes i, so a record is read before its slot
    // can be overwritten. With records used, empty, used, the third moves to slot 1, kept becomes
    // 2 and entry 2 is cleared in the region.
    uint32_t* entries = *k.entries;
    if (entries == nullptr || count > k.stack->MaxStackEntries) return 0;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t* r = copy + i * k.entrySize;
        // This runs for empty records too, before the in-use test, since an array may still point
        // at an entry that is about to be cleared or refilled.
        if (k.inUse == TaskInUse) TaskPackRules(r, entries[i]);
        if (!k.inUse(r)) continue;
        if (kept != i) std::memcpy(copy + kept * k.entrySize, r, k.entrySize);
        kept++;
    }
    if (k.inUse == TaskInUse) kept = RemoveDuplicates(copy, kept);
    // The region is changed only after the whole copy has been packed. Entries from kept upward
    // are cleared so that a moved record does not also survive at its old place.
    for (uint32_t i = 0; i < count; i++) {
        if (i < kept)
            QM_WriteLogEntry(entries[i], copy + i * k.entrySize, k.entrySize);
        else
            Clear(entries[i], k.entrySize);
    }
    return kept;
}

// Copies stack entries 0 .. count - 1 out of the region and packs them; the stack's unflushed
// part becomes what was kept.  Without heap room the records are cleared (their contents lost).
uint32_t CopyAndPack(const LogKind& k, uint32_t count) {
    QM_LogStack& s = *k.stack;
    uint32_t* entries = *k.entries;
    if (entries == nullptr) return 0;
    uint8_t* copy = count != 0 ? static_cast<uint8_t*>(QM_InternalMalloc(count * k.entrySize)) : nullptr;
    uint32_t kept = 0;
    if (copy != nullptr) {
        bool read = true;
        // Reading stops at the first failure. The partial copy is then not packed; all the entries
        // are cleared and the log is marked lost.
        for (uint32_t i = 0; i < count && read; i++) read = QM_ReadLogEntry(entries[i], copy + i * k.entrySize, k.entrySize);
        if (read) kept = Pack(k, count, copy);
        QM_InternalFree(copy);
        if (!read) {
            for (uint32_t i = 0; i < count; i++) Clear(entries[i], k.entrySize);
            *k.lost = 1;
        }
    } else {
        for (uint32_t i = 0; i < count; i++) Clear(entries[i], k.entrySize);
        *k.lost = 1;
    }
    s.StackEnd = kept;
    return kept;
}

void InitStack(const LogKind& k, const QM_LogRegion& region) {
    QM_LogStack& s = *k.stack;
    uint32_t* entries = *k.entries;
    // A null address array turns the log off: MaxStackEntries becomes 0, and Take and Give refuse
    // whenever the array is null.
    s.MaxStackEntries = entries != nullptr ? region.EntryCount : 0;
    s.RegionStart = region.Address;
    s.EntrySize = k.entrySize;
    if (entries == nullptr) {
        s.StackEnd = 0;
        s.StackPtr = -1;
        s.StackEntries = 0;
        return;
    }
    // The addresses must be in place before CopyAndPack, which finds the old records through them.
    // Packing then sets StackEnd: with 16 entries and 3 records kept, StackEnd is 3, StackPtr is
    // 15 and 13 entries are free.
    for (uint32_t i = 0; i < region.EntryCount; i++) entries[i] = region.Address + i * k.entrySize;
    s.StackPtr = static_cast<int32_t>(region.EntryCount) - 1;
    s.StackEnd = 0;
    CopyAndPack(k, region.EntryCount);
    s.StackEntries = region.EntryCount - s.StackEnd;
}

uint32_t RePack(const LogKind& k, uint32_t count) {
    QM_LogStack& s = *k.stack;
    if (count > s.MaxStackEntries) count = s.MaxStackEntries;
    // Entries behind the unflushed part that a re-pack frees become free entries again.
    const uint32_t before = s.StackEnd;
    const uint32_t kept = CopyAndPack(k, count);
    // StackEnd has just dropped from before to kept, so the entries between them now lie in the
    // free part. Going from 5 unflushed records to 2 adds 3 to the free count.
    if (before > kept) s.StackEntries += before - kept;
    return kept;
}

// Drops the unflushed records. Lowering StackEnd to 0 is what lets Take reach their entries, so
// they are cleared first.
void Toss(const LogKind& k) {
    QM_LogStack& s = *k.stack;
    uint32_t* entries = *k.entries;
    for (uint32_t i = 0; entries != nullptr && i < s.StackEnd; i++) Clear(entries[i], k.entrySize);
    s.StackEnd = 0;
    s.StackEntries = s.MaxStackEntries;
}

uint32_t Take(const LogKind& k) {
    QM_LogStack& s = *k.stack;
    uint32_t* entries = *k.entries;
    // The comparison is signed because StackPtr is -1 when the whole stack has been taken. Entries
    // below StackEnd are never handed out, which protects unflushed records: with StackEnd 3, the
    // last entry given is the one at index 3. A result of 0 means that no entry was free.
    if (entries == nullptr || s.StackPtr < static_cast<int32_t>(s.StackEnd)) return 0;
    const uint32_t entry = entries[s.StackPtr--];
    s.StackEntries--;
    return entry;
}

// Index of the entry among stack entries from .. to - 1, or -1.
int32_t FindInStack(const LogKind& k, uint32_t address, uint32_t from, uint32_t to) {
    const QM_LogStack& s = *k.stack;
    uint32_t* entries = *k.entries;
    if (entries == nullptr) return -1;
    // A bound of 0 stands for the edge of the free part, so passing 0 and 0 searches the free
    // entries. An explicit upper bound is cut to the size of the array.
    if (from == 0) from = s.StackEnd;
    if (to == 0) to = static_cast<uint32_t>(s.StackPtr + 1);
    if (to > s.MaxStackEntries) to = s.MaxStackEntries;
    for (uint32_t i = from; i < to; i++)
        if (entries[i] == address) return static_cast<int32_t>(i);
    return -1;
}

bool Give(const LogKind& k, uint32_t address) {
    QM_LogStack& s = *k.stack;
    uint32_t* entries = *k.entries;
    if (entries == nullptr || address == 0) return false;
    // A stack already filled to its top takes nothing more, which keeps the write below inside the
    // address array.
    if (s.StackPtr + 1 >= static_cast<int32_t>(s.MaxStackEntries)) return false;
    // An entry already free is not put on the stack a second time.
    if (FindInStack(k, address, s.StackEnd, static_cast<uint32_t>(s.StackPtr + 1)) >= 0) return false;
    entries[++s.StackPtr] = address;
    s.StackEntries++;
    return true;
}

// ---- layout ---------------------------------------------------------------------------------------

bool DescriptorSound(const QM_LogRegion& r, uint32_t size, uint32_t signature, uint32_t regionBytes) {
    if (r.EntrySize != size || r.Signature != signature || r.Version != QM_LOG_REGION_VERSION) return false;
    // The product is formed in 64 bits so that a damaged count cannot wrap and match: 134217729
    // entries of 32 bytes are 4294967328 bytes, which 32 bits would show as 32.
    if (r.EntryCount == 0 || uint64_t{r.EntryCount} * size != r.SizeInBytes) return false;
    // Starting behind the header bytes keeps record writes from overwriting the header. The stored
    // Address is not tested, since BuildStacks works it out again from Offset.
    return r.Offset >= QM_LOG_HEADER_BYTES && uint64_t{r.Offset} + r.SizeInBytes <= regionBytes;
}

bool Overlap(const QM_LogRegion& a, const QM_LogRegion& b) {
    // Both ranges exclude their end, so a log that starts exactly where another stops does not
    // overlap it.
    return uint64_t{a.Offset} < uint64_t{b.Offset} + b.SizeInBytes && uint64_t{b.Offset} < uint64_t{a.Offset} + a.SizeInBytes;
}

// A header is trusted only when all of it describes logs laid out inside the region.
bool HeaderSound(const QM_LogMemoryHeader& h, uint32_t regionBytes) {
    if (h.Signature != QM_LOG_MEMORY_SIGNATURE || h.Version != QM_LOG_MEMORY_VERSION) return false;
    // One bad descriptor rejects the whole header, and all three logs then start afresh.
    if (!DescriptorSound(h.IoLog, kIoEntry, QM_IO_LOG_SIGNATURE, regionBytes) ||
        !DescriptorSound(h.TaskLog, kTaskEntry, QM_TASK_LOG_SIGNATURE, regionBytes) ||
        !DescriptorSound(h.EventLog, kEventEntry, QM_EVENT_LOG_SIGNATURE, regionBytes))
        return false;
    return !Overlap(h.IoLog, h.TaskLog) && !Overlap(h.IoLog, h.EventLog) && !Overlap(h.TaskLog, h.EventLog);
}

QM_LogRegion Descriptor(uint32_t offset, uint32_t count, uint32_t size, uint32_t signature) {
    QM_LogRegion r{};
    r.Offset = offset;
    r.Address = QM_LogMemory.pAddress.raw() + offset;
    r.EntryCount = count;
    r.EntrySize = size;
    r.SizeInBytes = count * size;
    r.Signature = signature;
    r.Version = QM_LOG_REGION_VERSION;
    return r;
}

void AllocateStack(const LogKind& k, uint32_t count) {
    // A repeated start replaces the old address array, so nothing may hold on to it across
    // QM_InitLoggingMemory. A count of 0 or a failed allocation leaves null, which means the log
    // is off.
    if (*k.entries != nullptr) QM_InternalFree(*k.entries);
    *k.entries = count != 0 ? static_cast<uint32_t*>(QM_InternalMalloc(count * sizeof(uint32_t))) : nullptr;
}

// Needs a header that is either sound or all zero. A zeroed one gives three counts of 0, hence
// three null arrays and no logs.
void BuildStacks(QM_LogMemoryHeader& h) {
    const LogKind* kinds[] = {&kIo, &kTask, &kEvent};
    for (const LogKind* k : kinds) {
        QM_LogRegion& r = h.*(k->region);
        // Addresses are rebuilt from the region's present start, so a header written when the
        // region lay elsewhere still works.
        r.Address = QM_LogMemory.pAddress.raw() + r.Offset;
        AllocateStack(*k, r.EntryCount);
    }
    QM_InitIoLogStack(&h.IoLog);
    QM_InitTaskLogStack(&h.TaskLog);
    QM_InitEventLogStack(&h.EventLog);
}

}  // namespace

// ---- region copies ---------------------------------------------------------------------------------

bool QM_ReadLogEntry(uint32_t address, void* local, uint32_t bytes) {
    // The copy call takes the destination first, then the source, then their memory ids in the
    // same order, and reports success as 1. QM_WriteLogEntry swaps both pairs.
    if (!Inside(address, bytes) || !QM_pInitStruct->pMidMemCopy) return false;
    return QM_pInitStruct->pMidMemCopy(QM_PtrToU32(local), address, QM_CpuMemoryId, QM_LogMemoryID, bytes) == 1;
}

bool QM_WriteLogEntry(uint32_t address, const void* local, uint32_t bytes) {
    if (!Inside(address, bytes) || !QM_pInitStruct->pMidMemCopy) return false;
    return QM_pInitStruct->pMidMemCopy(address, QM_PtrToU32(const_cast<void*>(local)), QM_LogMemoryID,
                                       QM_CpuMemoryId, bytes) == 1;
}

// ---- start and stop --------------------------------------------------------------------------------

QM_LogSizes QM_CalculateLogSizes(uint32_t n, uint32_t t, uint32_t e, uint32_t regionBytes) {
    QM_LogSizes z{};
    // Rounding down to whole blocks and then adding one always leaves room for at least n entries,
    // and gives a full spare block when n entries fill their blocks exactly.
    z.IoEntries = (RoundDown(n * kIoEntry, QM_LOG_BLOCK) + QM_LOG_BLOCK) / kIoEntry;
    const uint32_t tb = t * kTaskEntry / QM_LOG_BLOCK, eb = e * kEventEntry / QM_LOG_BLOCK;
    // Each of the two smaller logs gets at least one block, however few entries are asked for.
    const uint32_t t0 = ((tb > 1 ? tb : 1) * QM_LOG_BLOCK) / kTaskEntry;
    // Sixteen event entries of 32 bytes take 512 bytes, and the event count stays a multiple of 16
    // to the end.
    const uint32_t e0 = (eb > 1 ? eb : 1) * 16;
    const uint32_t bio = RoundUp(z.IoEntries * kIoEntry, QM_LOG_BLOCK);
    const uint32_t bt = RoundUp(t0 * kTaskEntry, QM_LOG_BLOCK), be = RoundUp(e0 * kEventEntry, QM_LOG_BLOCK);
    const uint64_t total = uint64_t{QM_LOG_BLOCK} + bio + bt + be;
    uint32_t task = t0, event = e0;
    if (total < regionBytes) {
        // Spare room goes to the task and event logs in equal multiples, while the I/O log keeps
        // its size. With total 4096, a region of 10240 bytes and bt + be of 1024, k is 6 and both
        // logs grow to 7 times their base.
        const uint32_t k = static_cast<uint32_t>((regionBytes - total) / (bt + be));
        task = t0 * (1 + k);
        event = e0 * (1 + k);
    }
    z.TaskEntries = RoundDown(task * kTaskEntry, QM_LOG_BLOCK) / kTaskEntry;
    z.EventEntries = RoundDown(event, 16);
    z.IoOffset = QM_LOG_BLOCK;
    z.TaskOffset = QM_LOG_BLOCK + bio;
    // The event log follows the grown task log, not its base size. When the region is too small
    // for the base sizes, the results still describe them, and the caller has to test whether they
    // fit.
    z.EventOffset = z.TaskOffset + RoundUp(z.TaskEntries * kTaskEntry, QM_LOG_BLOCK);
    return z;
}

uint32_t QM_InitLoggingMemory(QM_MemoryConsumer* consumer) {
    QM_LogMemory = *consumer;
    QM_LogMemoryID = consumer->MemoryId;
    const QM_Init* init = QM_pInitStruct;
    QM_LogMemoryIsNV = consumer->MemoryId == init->StaticMemory.MemoryId ||
                               consumer->MemoryId == init->FlashMemory.MemoryId || init->DataMemoryIsNV == 1
                           ? 1
                           : 0;
    // I/O logging starts out on only where the memory counts as non-volatile, and the paths below
    // can still turn it off.
    QM_DoLogIos = QM_LogMemoryIsNV;
    // The logs are taken as lost until a sound header proves otherwise, so the early return below
    // reports them lost too.
    QM_IoLogLost = QM_TaskLogLost = QM_EventLogLost = 1;
    QM_IoLogStack = QM_TaskLogStack = QM_EventLogStack = QM_LogStack{0, 0, -1, 0, 0, 0, 0};

    // The local header is allocated once and used again by later starts, which keeps
    // pTaskLogTaskRegion pointing at valid storage.
    if (QM_pLocalLogMemoryHeader == nullptr)
        QM_pLocalLogMemoryHeader = static_cast<QM_LogMemoryHeader*>(QM_InternalMalloc(sizeof(QM_LogMemoryHeader)));
    QM_LogMemoryHeader* h = QM_pLocalLogMemoryHeader;
    if (h == nullptr) {
        QM_DoLogIos = 0;
        return 0;
    }
    std::memset(h, 0, sizeof(*h));
    pTaskLogTaskRegion = &h->TaskLog;
    const uint32_t start = QM_LogMemory.pAddress.raw();

    if (QM_ReadLogEntry(start, h, sizeof(*h)) && HeaderSound(*h, QM_LogMemory.Size)) {
        // These must be reset before BuildStacks, because packing sets a log's flag back to 1 when
        // its records cannot be read or there is no heap room to copy them.
        QM_IoLogLost = QM_TaskLogLost = QM_EventLogLost = 0;
        BuildStacks(*h);
        // Stores the addresses that BuildStacks has just worked out again.
        QM_WriteLogEntry(start, h, sizeof(*h));
        if (QM_IoLogStack.MaxStackEntries == 0) QM_DoLogIos = 0;
        return 0;
    }

    // Fresh logs: everything from before the start is gone.
    std::memset(h, 0, sizeof(*h));
    Clear(start, QM_LogMemory.Size);
    const QM_LogSizes z = QM_CalculateLogSizes(QM_MaxFreeIocCount, QM_MinTaskLog, QM_MinEventLog, QM_LogMemory.Size);
    // A region too small for the layout keeps no logs at all.
    if (uint64_t{z.EventOffset} + uint64_t{z.EventEntries} * kEventEntry > QM_LogMemory.Size) {
        QM_DoLogIos = 0;
        BuildStacks(*h);
        return 0;
    }
    h->Signature = QM_LOG_MEMORY_SIGNATURE;
    h->Version = QM_LOG_MEMORY_VERSION;
    h->IoLog = Descriptor(z.IoOffset, z.IoEntries, kIoEntry, QM_IO_LOG_SIGNATURE);
    h->TaskLog = Descriptor(z.TaskOffset, z.TaskEntries, kTaskEntry, QM_TASK_LOG_SIGNATURE);
    h->EventLog = Descriptor(z.EventOffset, z.EventEntries, kEventEntry, QM_EVENT_LOG_SIGNATURE);
    QM_WriteLogEntry(start, h, sizeof(*h));
    BuildStacks(*h);
    return 0;
}

// Nothing is cleared or freed here, so the records stay in the region as they are.
uint32_t QM_ShutLoggingMemory() { return 0; }

// ---- stacks -------------------------------------------------------------------------------------------

void QM_InitIoLogStack(QM_LogRegion* region) {
    InitStack(kIo, *region);
    // StackEnd here counts the I/O records that were left from before the start and survived
    // packing.
    QM_Stats.BootTimeLogEntryCount = QM_IoLogStack.StackEnd;
}
void QM_InitTaskLogStack(QM_LogRegion* region) { InitStack(kTask, *region); }
void QM_InitEventLogStack(QM_LogRegion* region) { InitStack(kEvent, *region); }

// The copy must already hold count records read from the region, and it is rearranged by the call.
// A count above the stack's size returns 0 and changes nothing.
uint32_t QM_IoLogPackStack(uint32_t count, uint8_t* copy) { return Pack(kIo, count, copy); }
uint32_t QM_TaskLogPackStack(uint32_t count, uint8_t* copy) { return Pack(kTask, count, copy); }
uint32_t QM_EventLogPackStack(uint32_t count, uint8_t* copy) { return Pack(kEvent, count, copy); }

uint32_t QM_InitIoLogRePackStack(uint32_t count) { return RePack(kIo, count); }
uint32_t QM_InitTaskLogRePackStack(uint32_t count) { return RePack(kTask, count); }
uint32_t QM_InitEventLogRePackStack(uint32_t count) { return RePack(kEvent, count); }

void QM_TossUnflushIoLogStack() { Toss(kIo); }
void QM_TossUnflushTaskLogStack() { Toss(kTask); }
void QM_TossUnflushEventLogStack() { Toss(kEvent); }

// The pointer is an address inside the log region, and records are put there through
// QM_WriteLogEntry. Nothing is written on taking, so the entry does not count as in use until
// QM_SetIoLog stores a sector count.
QM_IoLog* QM_GetIoLog() { return static_cast<QM_IoLog*>(QM_U32ToPtr(Take(kIo))); }
void* QM_GetEventLog() { return QM_U32ToPtr(Take(kEvent)); }

QM_TaskLog* QM_GetTaskLog() {
    const uint32_t entry = Take(kTask);
    if (entry == 0) return nullptr;
    QM_TaskLog r{};
    // Unlike the other two logs, a task entry is marked at once, before its real record is built.
    r.TransformType = QM_TRANSFORM_RESERVED;
    QM_WriteLogEntry(entry, &r, sizeof(r));
    return static_cast<QM_TaskLog*>(QM_U32ToPtr(entry));
}

void QM_FreeIoLog(QM_IoLog* entry) {
    const uint32_t address = QM_PtrToU32(entry);
    // The record is wiped only after the stack has accepted the entry, so giving back a free entry
    // a second time writes nothing.
    if (!Give(kIo, address)) return;
    const uint32_t zero = 0;
    QM_WriteLogEntry(address + offsetof(QM_IoLog, SectorCount), &zero, sizeof(zero));
}

void QM_FreeEventLog(void* entry) {
    const uint32_t address = QM_PtrToU32(entry);
    if (!Give(kEvent, address)) return;
    Clear(address, sizeof(uint32_t));
}

void QM_FreeTaskLog(QM_TaskLog* entry) {
    const uint32_t address = QM_PtrToU32(entry);
    if (address == 0 || QM_IsTaskLogFree(entry)) return;
    if (!Give(kTask, address)) return;
    const uint32_t zero = 0;
    QM_WriteLogEntry(address + offsetof(QM_TaskLog, TransformType), &zero, sizeof(zero));
}

uint32_t QM_CheckTaskLogInRange(const QM_TaskLog* entry, uint32_t from, uint32_t to) {
    return FindInStack(kTask, QM_PtrToU32(entry), from, to) >= 0 ? 1 : 0;
}
uint32_t QM_IsTaskLogInCheckRange(const QM_TaskLog* entry, uint32_t from, uint32_t to) {
    return QM_CheckTaskLogInRange(entry, from, to);
}
uint32_t QM_IsTaskLogFree(const QM_TaskLog* entry) {
    const QM_LogStack& s = QM_TaskLogStack;
    // Searches just the free part, so an entry holding an unflushed record is not reported as
    // free.
    return FindInStack(kTask, QM_PtrToU32(entry), s.StackEnd, static_cast<uint32_t>(s.StackPtr + 1)) >= 0 ? 1 : 0;
}

// ---- records ------------------------------------------------------------------------------------------

void QM_SetIoLog(QM_CoreIoc* block) {
    // Skipped when the memory is volatile, since the record would not outlast a power loss.
    if (QM_LogMemoryIsNV == 0 || !block->pIoLog) return;
    const QM_CoreLogicalDevice* a = block->pLogicalDevice ? block->pLogicalDevice.get()
                                                          : ArrayInSlot(block->LogicalDevHandle.Internal & 0xFF);
    if (a == nullptr) return;
    QM_IoLog r{};
    r.LogicalDeviceID = a->ID.DeviceID;
    r.SectorStart = block->SectorStart;
    r.SectorCount = block->SectorCount;
    QM_WriteLogEntry(block->pIoLog.raw(), &r, sizeof(r));
}

void QM_ClearIoLog(QM_CoreIoc* block) {
    if (!block->pIoLog) return;
    const uint32_t zero = 0;
    // Zeroing the sector count retires the record, but the entry stays with the block until
    // QM_FreeIoLog gives it back.
    QM_WriteLogEntry(block->pIoLog.raw() + offsetof(QM_IoLog, SectorCount), &zero, sizeof(zero));
}

void QM_BuildTaskLog(QM_CoreIoc* block, const QM_CoreLogicalDevice* a, QM_TaskLog* out) {
    QM_TaskLog r{};
    r.ID = a->ID;
    r.TransformType = a->TransformType;
    r.TransformFlags = a->TransformFlags;
    // A task that is only set up has no progress to record, so its position fields are left alone
    // and the completion test is not made.
    if (a->Flags & QM_CORE_TRANSFORM_READY) {
        r.TaskStatus = QM_TASK_STATUS_SET_UP;
    } else {
        if (const QM_TransformStruct* t = a->pTransformStruct.get()) {
            r.SectorStart = t->SectorStart;
            r.StripeSectorCount = t->StripeSectorCount;
            r.CurrentStripe = t->CurrentStripe;
            r.RegionStripeCount = t->RegionStripeCount;
            r.StripeLogInterval = t->StripeLogInterval;
            r.RegionSectorStart = t->RegionSectorStart;
            r.RegionSectorCount = t->RegionSectorCount;
            r.CopySectorStart = t->CopySectorStart;
            r.CopySizeInSectors = t->CopySizeInSectors;
        }
        r.TaskStatus = QM_TransformCompleted(block) == 1 ? QM_TASK_STATUS_COMPLETED : QM_TASK_STATUS_IN_PROGRESS;
    }
    // Comes last because the sum is taken from the record as filled in so far; a field set after
    // this would not match it.
    r.Checksum = QM_TaskLogChecksum(r);
    *out = r;
}

void QM_SetTaskLog(QM_CoreIoc* block) {
    QM_CoreLogicalDevice* a = ArrayInSlot(block->LogicalDevHandle.Internal & 0xFF);
    // An array without a task entry is passed over silently, so the entry must be attached to the
    // array before progress can be recorded.
    if (a == nullptr || !a->pTaskLog) return;
    QM_TaskLog r;
    QM_BuildTaskLog(block, a, &r);
    QM_WriteLogEntry(a->pTaskLog.raw(), &r, sizeof(r));
}

void QM_ClearTaskLog(uint32_t handle, uint32_t free) {
    QM_CoreLogicalDevice* a = ArrayInSlot(handle & 0xFF);
    if (a == nullptr || !a->pTaskLog) return;
    const uint32_t zero = 0;
    QM_WriteLogEntry(a->pTaskLog.raw() + offsetof(QM_TaskLog, TransformType), &zero, sizeof(zero));
    // With any value other than 1 the array keeps its emptied entry, and a later QM_SetTaskLog can
    // fill it again.
    if (free == 1) {
        QM_FreeTaskLog(a->pTaskLog.get());
        a->pTaskLog = nullptr;
    }
}

// Retires the records of one array by the whole handle, not just its low byte. The entries stay
// where they are on the stack, and free entries are skipped.
void QM_TaskLogClearUnflushEntry(uint32_t handle) {
    const QM_LogStack& s = QM_TaskLogStack;
    uint32_t* entries = QM_TaskLogStackPtr;
    if (entries == nullptr) return;
    for (uint32_t i = 0; i < s.MaxStackEntries; i++) {
        const bool unflushed = i < s.StackEnd;
        const bool taken = static_cast<int32_t>(i) > s.StackPtr;
        if (!unflushed && !taken) continue;
        QM_TaskLog r;
        // An entry that cannot be read is passed over, and the scan goes on with the rest.
        if (!QM_ReadLogEntry(entries[i], &r, sizeof(r))) continue;
        if (r.TransformType == 0 || r.ID.DeviceHandle.Internal != handle) continue;
        const uint32_t zero = 0;
        QM_WriteLogEntry(entries[i] + offsetof(QM_TaskLog, TransformType), &zero, sizeof(zero));
    }
}

// ---- task records: forms and checksum -----------------------------------------------------------------

void QM_TaskLogToDisk(const QM_TaskLog& r, QM_TaskLog_LE* d) {
    // Zeroing first gives bytes that no field covers a fixed value. The checksum and
    // QM_TaskLogEqual both work on raw bytes and would otherwise differ for equal records.
    std::memset(d, 0, sizeof(*d));
    d->Checksum = r.Checksum;
    r.ID.Store(d->ID);
    d->TransformType = r.TransformType;
    d->RegionSectorStart = r.RegionSectorStart;
    d->SectorStart = r.SectorStart;
    d->StripeSectorCount = r.StripeSectorCount;
    d->TransformFlags = r.TransformFlags;
    d->RegionSectorCount = r.RegionSectorCount;
    d->CurrentStripe = r.CurrentStripe;
    d->RegionStripeCount = r.RegionStripeCount;
    d->StripeLogInterval = r.StripeLogInterval;
    d->TaskStatus = r.TaskStatus;
    r.SecondaryID.Store(d->SecondaryID);
    d->CopySectorStart = r.CopySectorStart;
    d->CopySizeInSectors = r.CopySizeInSectors;
}

void QM_TaskLogFromDisk(const QM_TaskLog_LE& d, QM_TaskLog* r) {
    std::memset(r, 0, sizeof(*r));
    // The stored checksum is copied and not tested here. A caller that wants it verified has to
    // compare it with QM_TaskLogChecksum.
    r->Checksum = d.Checksum;
    r->ID.Load(d.ID);
    r->TransformType = d.TransformType;
    r->RegionSectorStart = d.RegionSectorStart;
    r->SectorStart = d.SectorStart;
    r->StripeSectorCount = d.StripeSectorCount;
    r->TransformFlags = d.TransformFlags;
    r->RegionSectorCount = d.RegionSectorCount;
    r->CurrentStripe = d.CurrentStripe;
    r->RegionStripeCount = d.RegionStripeCount;
    r->StripeLogInterval = d.StripeLogInterval;
    r->TaskStatus = d.TaskStatus;
    r->SecondaryID.Load(d.SecondaryID);
    r->CopySectorStart = d.CopySectorStart;
    r->CopySizeInSectors = d.CopySizeInSectors;
}

// Summing the disk form, not the structure in memory, makes the result independent of padding in
// QM_TaskLog.
uint64_t QM_TaskLogChecksum(const QM_TaskLog& r) {
    QM_TaskLog_LE d;
    QM_TaskLogToDisk(r, &d);
    return QM_GenerateChecksum(reinterpret_cast<const uint8_t*>(&d) + QM_TASKLOG_CHECKSUM_OFFSET,
                               QM_TASKLOG_CHECKSUM_BYTES);
}

// Compares complete disk forms, the Checksum field included, so two records with the same contents
// but different stored sums are not equal.
bool QM_TaskLogEqual(const QM_TaskLog& a, const QM_TaskLog& b) {
    QM_TaskLog_LE da, db;
    QM_TaskLogToDisk(a, &da);
    QM_TaskLogToDisk(b, &db);
    return std::memcmp(&da, &db, sizeof(da)) == 0;
}
