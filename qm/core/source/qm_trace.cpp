// The debug trace, the track-queue dump, the configuration tables and the small dumps.
#include "qm_trace.h"

#include <cstdarg>
#include <cstring>

#include "qm_heap.h"
#include "qm_hw_os.h"
#include "qm_identity.h"
#include "qm_init.h"
#include "qm_ioc.h"
#include "qm_performio.h"
#include "qm_printformat.h"
#include "qm_sth_print.h"

// Keeps a debug trace and prints the core's queues, configuration tables, data buffers and
// assertion messages. The trace is off until QM_TraceInit runs. After that QM_TracePrint stores
// each record in the first array entry, replacing the one before, and QM_PrintTraceBuffer formats
// that entry later from its saved words. The dump routines read the live global queues and lists,
// and their loops over linked blocks and disks stop at a fixed limit. The table printers work from
// header to row to detail lines, so a header must be printed before its rows.
QM_DebugTraceEntry DebugTraceArray[QM_DEBUG_TRACE_ENTRIES];
uint32_t QM_NextDebugTraceEntry;
uint32_t QM_NextDebugReturnedTraceEntry;
// Starts as stopped, so trace calls made before QM_TraceInit return without storing or counting
// anything.
uint32_t QM_DebugTraceStopped = 1;
uint32_t QM_DebugTraceCount;

namespace {

// A damaged link must not keep a dump going for ever.
constexpr uint32_t kWalkLimit = 1u << 16;
// Gives ten 32-bit words on each line of QM_DebugPrintData.
constexpr uint32_t kDumpBytesPerLine = 40;
// Printed as the line number in the second assertion message, so that number does not follow edits
// to this file.
constexpr uint32_t kAssertReportLine = 12754;
constexpr uint32_t kAssertReportLevel = 254;

// Indexed by track type, so the order must match the QM_TRACK values, with the entry for
// QM_TRACK_NOT_VALID also serving values above it.
const char* const kTrackNames[] = {"UNKNOWN", "EXTERNAL", "PARENT", "CHILD", "NOT VALID"};

// Must be true before a block is cast to QM_CoreIoc, because only a core block has that type's
// fields.
bool IsCoreBlock(const QM_Ioc* block) { return block->IocType == QM_CORE_IOC_TYPE; }

// The kind a block is shown with; a kind out of range is stored as "not valid" too.
const char* TrackName(QM_Ioc* block) {
    if (block->TrackType > QM_TRACK_NOT_VALID) block->TrackType = QM_TRACK_NOT_VALID;
    return kTrackNames[block->TrackType];
}

const char* CallbackName(const QM_IocCallbackPtr& callback) { return QM_GetTranslation(callback.get()); }

// Either half is enough, so a disk known by its ID but without a handle is still listed, with
// handle 0.
bool IdentityUsed(const QM_CoreDeviceIdentifier& id) {
    return id.DeviceID != 0 || QM_HandleWord(id.DeviceHandle) != 0;
}

// The simple shapes are tested before the device type, so an array of type QM_RAID50 that is a
// simple RAID5 shows as RAID5. The type decides only when none of the three shapes fits.
const char* ArrayKind(const QM_CoreLogicalDevice* a) {
    if (a->IsSimpleStripe()) return "RAID0";
    if (a->IsSimpleMirror()) return "RAID1";
    if (a->IsSimpleRaid5()) return "RAID5";
    switch (a->DeviceType) {
        case QM_RAID50: return "RAID50";
        case QM_RAID10N: return "RAID10N";
        case QM_VOLUME: return "Volume";
        case QM_RAW_DEVICE: return "RawDev";
        case QM_LEGACY_DEVICE: return "Legacy";
        default: return "Unknown";
    }
}

const char* ArrayStateName(uint32_t state) {
    switch (state) {
        case QM_LOGICAL_STATE_NORMAL: return "NORMAL";
        case QM_LOGICAL_STATE_CRITICAL: return "CRITICAL";
        case QM_LOGICAL_STATE_OFFLINE: return "OFFLINE";
        default: return "UNKNOWN";
    }
}

const char* DiskTypeName(uint32_t type) {
    switch (type) {
        case QM_DEV_QUILLMAR_DISK: return "Initialize";
        case QM_DEV_QUILLMAR_CORE: return "Core";
        default: return "Unknown";
    }
}

// The width is given by hand and matches the header text above the rule: 70 columns for disks and
// 81 for arrays. A changed header needs a new width.
void PrintRule(uint32_t width) {
    for (uint32_t i = 0; i < width; i++) QM_CorePrintf("-");
    QM_CorePrintf("\n");
}

// The format must take a 32-bit handle and then a 64-bit ID, in that order. A null list prints
// nothing, and unused slots are skipped without ending the list.
void PrintIdentityList(const char* format, const QM_CoreDeviceIdentifier* list, uint32_t count) {
    if (list == nullptr) return;
    for (uint32_t i = 0; i < count; i++) {
        if (!IdentityUsed(list[i])) continue;
        // The local makes the argument exactly 64 bits wide, whatever the field's type, as a
        // variable argument list carries no type information.
        const uint64_t id = list[i].DeviceID;
        QM_CorePrintf(format, static_cast<uint32_t>(list[i].DeviceHandle.Internal), id);
    }
}

}  // namespace

// ---- debug trace -----------------------------------------------------------------------------

void QM_TraceInit() {
    // The flag has to be cleared first, since QM_TracePrint returns at once while it is set. The
    // blank records all land in the same entry and raise the count by QM_DEBUG_TRACE_INIT_RECORDS.
    QM_DebugTraceStopped = 0;
    for (uint32_t i = 0; i < QM_DEBUG_TRACE_INIT_RECORDS; i++) QM_TracePrint("\n");
}

// Saves the pointer to the format and not its text, and does the same for string arguments, so
// those strings must still exist when the record is printed. Nothing is formatted here.
void QM_TracePrint(const char* format, ...) {
    if (QM_DebugTraceStopped) return;
    QM_DebugTraceCount++;
    QM_DebugTraceEntry& entry = DebugTraceArray[0];
    // Zeroing the entry keeps words of the previous record from showing up behind a shorter one.
    std::memset(&entry, 0, sizeof(entry));
    entry.pFormat = format;
    // The words are taken as the print path takes them, so that the record prints alike.
    va_list args;
    va_start(args, format);
    uint32_t words = 0;
    const char* cursor = format;
    // The word limit is tested before the next argument is looked up, so surplus arguments are
    // dropped. A kind other than the three handled below takes nothing from the argument list.
    for (uint32_t kind; words < QM_DEBUG_TRACE_ARG_WORDS && (kind = QM_NextFormatArg(&cursor)) != QM_FORMAT_END;) {
        if (kind == QM_FORMAT_U64) {
            const uint64_t v = va_arg(args, uint64_t);
            // A 64-bit value takes two words, low half first: 0x100000002 is stored as 2 and then
            // 1. If only one word is left, the high half is dropped.
            entry.Args[words++] = static_cast<uint32_t>(v);
            if (words < QM_DEBUG_TRACE_ARG_WORDS) entry.Args[words++] = static_cast<uint32_t>(v >> 32);
        } else if (kind == QM_FORMAT_U32) {
            entry.Args[words++] = va_arg(args, uint32_t);
        } else if (kind == QM_FORMAT_STRING) {
            entry.Args[words++] = QM_PtrToU32(va_arg(args, const char*));
        }
    }
    va_end(args);
    // Stays at 0 because the next record goes into the same entry.
    QM_NextDebugTraceEntry = 0;
}

// Works from the saved words instead of an argument list and leaves the record in place, so it can
// be printed again.
void QM_PrintTraceBuffer() {
    const QM_DebugTraceEntry& entry = DebugTraceArray[0];
    if (!entry.pFormat) return;  // nothing recorded since the last reset
    QM_STH_PrintWords(QM_PRINT_LEVEL_CORE, entry.pFormat, entry.Args, QM_DEBUG_TRACE_ARG_WORDS + 1);
}

// ---- track queue ----------------------------------------------------------------------------------

const char* QM_TrackTypeName(uint32_t kind) {
    // Limits the kind as TrackName does, but takes a plain value and so changes no block.
    return kTrackNames[kind > QM_TRACK_NOT_VALID ? QM_TRACK_NOT_VALID : kind];
}

void QM_DumpTrackQueue() {
    QM_CorePrintf("Dump of Tracked IOC's\n");
    uint32_t n = 0;
    for (QM_Ioc* b = QM_TrackQueueHead; b != nullptr && n < kWalkLimit; b = b->pTrackDownLink, n++) {
        const bool core = IsCoreBlock(b);
        // A core block keeps its start in LogicalSector, other blocks in SectorStart. The print
        // below shows only the low 32 bits, so sector 0x100000010 appears as 0x00000010.
        const uint64_t start = core ? static_cast<QM_CoreIoc*>(b)->LogicalSector : b->SectorStart;
        QM_CorePrintf(core ? "[%03d] pCIoc:0x%08X %-15s blk:0x%08X size:%d child:0x%08X %s Saved: %s\n"
                           : "[%03d]  pIoc:0x%08X %-15s blk:0x%08X size:%d child:0x%08X %s Saved: %s\n",
                      n, QM_PtrToU32(b), TrackName(b), static_cast<uint32_t>(start), b->SectorCount,
                      b->pCallback.raw(), CallbackName(b->pCallback), CallbackName(b->pSaveCallback));
        // Printed only when the chain ends in null. If blocks were listed and this line is absent,
        // the walk stopped at the limit.
        if (!b->pTrackDownLink) QM_CorePrintf("QM_DumpTrackQueue: last Ioc 0x%08x\n", QM_PtrToU32(b));
    }

    QM_CorePrintf("Dumping pDataMemoryWaitingQueueHead\n");
    n = 0;
    // The queues are chained through different fields: pWaitNext here and in the flush queue,
    // pBlockedDownLink in the ready queue and pCacheNext in the tag queue. Following the wrong one
    // would lead into another list.
    for (QM_CoreIoc* b = pDataMemoryWaitingQueueHead; b != nullptr && n < kWalkLimit; b = b->pWaitNext, n++)
        QM_CorePrintf("[%02d] pCIoc:0x%08X %-15s Callback: %s\n", n, QM_PtrToU32(b), TrackName(b),
                      CallbackName(b->pCallback));
    QM_CorePrintf("Dumping pNewFlushResourceQueueHead\n");
    n = 0;
    for (QM_CoreIoc* b = pNewFlushResourceQueueHead; b != nullptr && n < kWalkLimit; b = b->pWaitNext, n++)
        QM_CorePrintf("[%02d] pIoc:0x%08X %-15s Callback: %s\n", n, QM_PtrToU32(b), TrackName(b),
                      CallbackName(b->pCallback));
    QM_CorePrintf("Dumping pCallbackReadyQueueHead\n");
    // The ready queue ends at its tail, whose own link is left stale.
    n = 0;
    for (QM_Ioc* b = pCallbackReadyQueueHead; b != nullptr && n < kWalkLimit; b = b->pBlockedDownLink, n++) {
        QM_CorePrintf("[%2d] pIoc:0x%08X Callback: %s\n", n, QM_PtrToU32(b), CallbackName(b->pCallback));
        // Tested after printing, so the tail itself is still shown.
        if (b == pCallbackReadyQueueTail) break;
    }
    QM_CorePrintf("Dumping QM_pTagWaitingQueueHead\n");
    n = 0;
    for (QM_CoreIoc* b = QM_pTagWaitingQueueHead; b != nullptr && n < kWalkLimit; b = b->pCacheNext, n++)
        QM_CorePrintf("[%02d] pIoc:0x%08X Callback %s\n", n, QM_PtrToU32(b), CallbackName(b->pCallback));

    QM_CorePrintf("QM_FreeCacheTagCount = %d\n", QM_FreeCacheTagCount);
    QM_CorePrintf("QM_DirtyLru:0x%08X Entries: %d\n", QM_PtrToU32(&QM_DirtyLru), QM_DirtyLru.Entries);
    QM_CorePrintf("QM_CleanLru:0x%08X Entries: %d\n", QM_PtrToU32(&QM_CleanLru), QM_CleanLru.Entries);
    QM_CorePrintf("QM_GhostLru:0x%08X Entries: %d\n", QM_PtrToU32(&QM_GhostLru), QM_GhostLru.Entries);
    QM_CorePrintf("Active Raid5 Flushes = %d\n", QM_ActiveRaid5Flushes);
    QM_CorePrintf("Done!\n");
}

// ---- configuration tables ----------------------------------------------------------------------

void QM_PrintPhysicalDeviceHeader() {
    QM_CorePrintf("\n");
    QM_CorePrintf("Physical Devices:\n");
    QM_CorePrintf("Handle     Routing    Device ID          Capacity:Sectors   Type      \n");
    PrintRule(70);
}

// The row is built from several prints and only the last ends the line, so output from elsewhere
// in between would split it. The field widths add up to the header's 70 columns.
void QM_PrintPhysicalDevice(const QM_CorePhysicalDevice* disk) {
    const uint64_t id = disk->DeviceID.DeviceID;
    const uint64_t capacity = disk->Capacity;
    QM_CorePrintf("%-10d ", static_cast<uint32_t>(disk->DeviceID.DeviceHandle.Internal));
    QM_CorePrintf("0x%-8x ", static_cast<uint32_t>(disk->DeviceID.DeviceHandle.RoutingPath));
    QM_CorePrintf("0x%016Lx ", id);
    QM_CorePrintf("0x%-16Lx ", capacity);
    QM_CorePrintf("%-10s\n", DiskTypeName(disk->DeviceType));
}

void QM_PrintLogicalDeviceHeader() {
    QM_CorePrintf("\n");
    QM_CorePrintf("Logical Devices:\n");
    QM_CorePrintf("Handle     Type    Device ID          Dev  Capacity:Sectors   1st 2nd Par State  \n");
    PrintRule(81);
}

void QM_PrintLogicalElement(const QM_CoreLogicalElement* e) {
    const uint64_t offset = e->UserDataSpace.SectorOffset;
    const uint64_t size = e->UserDataSpace.Size;
    QM_CorePrintf("\t%-10d ", static_cast<uint32_t>(e->ID.DeviceHandle.Internal));
    QM_CorePrintf("\t0x%-8x  ", static_cast<uint32_t>(e->ID.DeviceHandle.RoutingPath));
    QM_CorePrintf("0x%-16Lx ", offset);
    QM_CorePrintf("0x%-16Lx ", size);
    // The flags are tested independently, so one element can show several words. The newline comes
    // last and closes the row even when none is set.
    if (e->Flags & QM_CORE_LOG_ELEMENT_DEVICE_FAILED) QM_CorePrintf(" Failed ");
    if (e->Flags & QM_CORE_LOG_ELEMENT_COMMIT_DEVICE_FAILED) QM_CorePrintf(" Updated ");
    if (e->Flags & QM_CORE_LOG_ELEMENT_DEVICE_OFFLINE) QM_CorePrintf(" Offline ");
    if (e->Flags & QM_CORE_LOG_ELEMENT_DEVICE_FAILED_IN_MEM_ONLY) QM_CorePrintf(" Failed - (not permanent) ");
    QM_CorePrintf("\n");
}

void QM_PrintParentList(const QM_CoreLogicalDevice* a) {
    PrintIdentityList("        Parent: handle: %-6d  id: %Lx\n", a->pParentIdList, a->ParentCount);
}

void QM_PrintSpareList(const QM_CoreLogicalDevice* a) {
    PrintIdentityList("        Spare:  handle: %-6d  id: %Lx\n", a->pSpareIdList, a->SpareCount);
}

void QM_PrintLogicalDevice(const QM_CoreLogicalDevice* a) {
    const uint64_t id = a->ID.DeviceID;
    const uint64_t capacity = a->Capacity;
    QM_CorePrintf("%-10d ", static_cast<uint32_t>(a->ID.DeviceHandle.Internal));
    QM_CorePrintf("%-7s ", ArrayKind(a));
    QM_CorePrintf("0x%016Lx ", id);
    QM_CorePrintf("%-4d ", a->Devices);
    QM_CorePrintf("0x%-16Lx ", capacity);
    QM_CorePrintf("%-3d ", a->FirstCount);
    QM_CorePrintf("%-3d ", a->SecondCount);
    QM_CorePrintf("%-3d ", a->ParentCount);
    QM_CorePrintf("%-8s\n", ArrayStateName(a->State));
    // Without a set table the members are left out, but the parents and spares are still printed.
    // With one, 2 sets of 3 elements give 6 rows, set by set.
    if (a->pRaidSetTable)
        for (uint32_t s = 0; s < a->FirstCount; s++)
            for (uint32_t e = 0; e < a->SecondCount; e++) QM_PrintLogicalElement(a->Element(s, e));
    QM_PrintParentList(a);
    QM_PrintSpareList(a);
}

void QM_PrintPhysicalDeviceTable() {
    QM_PrintPhysicalDeviceHeader();
    uint32_t n = 0;
    for (const QM_CorePhysicalDevice* d = QM_CoreDeviceListHead; d != nullptr && n < kWalkLimit; d = d->pNext, n++)
        QM_PrintPhysicalDevice(d);
}

void QM_PrintLogicalDeviceTable() {
    QM_PrintLogicalDeviceHeader();
    // Starts at 1, so entry 0 is not listed. Empty entries are skipped, and gaps between arrays do
    // not end the table.
    for (uint32_t h = 1; h < QM_MAX_LOGICAL_DEVICES; h++)
        if (QM_CoreLogicalDeviceArray[h] != nullptr) QM_PrintLogicalDevice(QM_CoreLogicalDeviceArray[h]);
}

// ---- dumps and assertions --------------------------------------------------------------------------

void QM_DebugPrintData(QM_Ioc* block, uint32_t bytes) {
    // The init structure supplies the copy function used below, so without it nothing can be read.
    if (block == nullptr || !block->pAddrList || QM_pInitStruct == nullptr) return;
    const QM_AddrList* list = block->pAddrList;
    const QM_AddrElement& first = list->pAddr[0];
    // Never past the element: the rest of the list is not this dump's to read.
    if (bytes > first.Size) bytes = first.Size;
    // Rounds up to whole words: 10 bytes need 3 words, and so do 12.
    const uint32_t words = (bytes + 3) / 4;
    if (words == 0) return;
    auto* copy = static_cast<uint32_t*>(QM_InternalMalloc(words * 4));
    if (copy == nullptr) return;
    // Only the requested bytes are copied, so the unused end of the last word has to be zero
    // beforehand. With 10 bytes, the last two of the 12 print as zeros.
    std::memset(copy, 0, words * 4);
    // The data is given by a physical address and a memory ID, so it is fetched into CPU memory
    // before being read. Any result but 1 prints nothing, and the buffer is freed either way.
    if (QM_pInitStruct->pMidMemCopy(QM_PtrToU32(copy), first.PhysicalAddr, QM_CpuMemoryId, list->MemoryId, bytes) == 1) {
        constexpr uint32_t kWordsPerLine = kDumpBytesPerLine / 4;
        for (uint32_t i = 0; i < words; i++) {
            QM_CorePrintf("%-8x", copy[i]);
            // Ends the line after every tenth word and after the last: 23 words give lines of 10,
            // 10 and 3. With 20 words both tests hold at the end, yet one newline is printed.
            if ((i + 1) % kWordsPerLine == 0 || i + 1 == words) QM_CorePrintf("\n");
        }
    }
    QM_InternalFree(copy);
}

// The first message carries the caller's line and file, the second this file's name and the fixed
// line number.
void QM_InternalAssertPrintBreak(int line, const char* file) {
    QM_CorePrintf("ASSERT on line %d of file %s, breaking...\n", static_cast<uint32_t>(line), file);
    QM_HW_OS_LevelDebugPrintf(kAssertReportLevel, "%s - %d:ERROR\n", __FILE__, kAssertReportLine);
}
