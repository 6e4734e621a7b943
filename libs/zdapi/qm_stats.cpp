// The statistics text: the core's counters, derived ratios and tunables as labelled lines,
// more of them the higher the level.  The text is bounded by the caller's buffer.
#include <cstdio>
#include <string>

#include "qm_api.h"
#include "qm_apiinternal.h"

using namespace qm_api;

namespace {

// Levels above this are clamped to it before the text is built, so asking for level 9 gives the
// same text as level 4.
constexpr uint32_t kHighestLevel = 4;
// Used for HostTotalMB and DiskTotalMB only. The R/W totals divide by 2 and then by 1024, which is
// 2048 sectors per MB, so the two kinds of figure differ: 1953000 sectors print as 1000 here but
// as 953.61 there.
constexpr uint64_t kSectorsPerReportedMegabyte = 1953;

// a / b; 0 when either is 0.
float Ratio(double a, double b) { return a == 0 || b == 0 ? 0.0f : static_cast<float>(a / b); }

// "<name>:" left-aligned in 30 columns.
std::string Label(const char* name) { return Format("%-30s", (std::string(name) + ":").c_str()); }

// A text field of the answer: at most its 32 bytes, up to the first zero.
std::string Text(const uint8_t (&field)[QM_STAT_TEXT_SIZE]) {
    // The length is bounded by the field size because a field filled to its last byte has no
    // terminator.
    const auto* text = reinterpret_cast<const char*>(field);
    return std::string(text, strnlen(text, QM_STAT_TEXT_SIZE));
}

// Collects the report in one growing string. Nothing is cut to the caller's buffer size here; that
// happens once the whole text is known.
class StatsText {
public:
    // The value passes through int to match %d, so 0xFFFFFFFF prints as -1.
    void Counter(const char* name, uint32_t value) { m_text += Label(name) + Format("%-d\n", static_cast<int>(value)); }
    // Like Counter, but the number is padded with trailing blanks to 8 columns: 42 is followed by
    // six blanks before the newline.
    void Wide(const char* name, uint32_t value) { m_text += Label(name) + Format("%-8d\n", static_cast<int>(value)); }
    // Only the low 32 bits are printed, in lower case and without a 0x prefix: 0x10000ABCD comes
    // out as "abcd" plus padding.
    void Hex(const char* name, uint64_t value) {
        m_text += Label(name) + Format("%-8x\n", static_cast<unsigned>(value & 0xFFFFFFFF));
    }
    // A count and its share of `of`: format "%-d  %-4.2f%%\n" and its two variants.
    void Percent(const char* name, uint32_t value, uint32_t of, const char* format) {
        // The format must take exactly an int and then a double, in that order. With kPercent, 25
        // of 200 gives "25  12.50%".
        m_text += Label(name);
        char line[128];
        snprintf(line, sizeof(line), format, static_cast<int>(value), static_cast<double>(QM_GetPercent(value, of)));
        m_text += line;
    }
    // Appends the text as it stands, so the caller supplies both the label and the newline.
    void Line(const std::string& line) { m_text += line; }
    const std::string& text() const { return m_text; }

private:
    std::string m_text;
};

// These three turn the field name itself into the label, so renaming a field in QM_Stat changes
// the printed text. Where label and field differ, the method is called directly with a literal.
#define QM_COUNTER(out, stat, field) out.Counter(#field, stat.field)
#define QM_WIDE(out, stat, field) out.Wide(#field, stat.field)
#define QM_HEX(out, stat, field) out.Hex(#field, stat.field)

// The three formats differ only in padding and in the blank before the newline. With 12.5 the
// 6-column ones print "12.50 %" and the 4-column one "12.50%".
constexpr char kPercentStream[] = "%-d  %-6.2f%% \n";
constexpr char kPercentWide[] = "%-d  %-6.2f%%\n";
constexpr char kPercent[] = "%-d  %-4.2f%%\n";

// Builds the report from one snapshot. The lines up to QM_SmartPollInterval appear at every level,
// and each higher level appends its block after the lower ones, so a higher level's text begins
// with the lower level's text.
std::string StatisticsText(const QM_Stat& s, uint32_t level) {
    StatsText out;
    // The sums are widened to 64 bits first, since two 32-bit counters can exceed 32 bits
    // together. The halving is an integer division, so a single sector counts as 0.
    const float totalBusMB = Ratio((uint64_t(s.BusIocTotalSectorsRead) + s.BusIocTotalSectorsWrite) / 2, 1024);
    const float totalCoreMB = Ratio((uint64_t(s.CoreTotalSectorsRead) + s.CoreTotalSectorsWrite) / 2, 1024);
    // Average KB per request, from sectors / (requests * 2): 1000 sectors in 50 requests give 10.
    // Without requests it is 0, and so is the BusIoSize/CoreIoSize ratio built on it.
    const float busIoSize =
        Ratio(uint64_t(s.BusIocTotalSectorsRead) + s.BusIocTotalSectorsWrite, uint64_t(s.BusIocTotalRequests) * 2);
    const float coreIoSize =
        Ratio(uint64_t(s.CoreTotalSectorsRead) + s.CoreTotalSectorsWrite, uint64_t(s.CoreIocTotalRequests) * 2);
    out.Line(Label("BUILD") + Text(s.BuildNumber) + "\n");
    out.Line(Label("Hardware") + Text(s.ProductName) + "\n");
    out.Line(Label("RunMode") + (s.ExternalMode ? "External" : "PCI") + "\n");
    out.Line(Label("DebugMode") + Format("%-8s\n", s.DebugMode ? "ON" : "OFF"));
    out.Line(Label("HostTotalMB") +
             Format("%-8d\n", static_cast<int>(static_cast<uint32_t>(s.HostSectorsTransfered / kSectorsPerReportedMegabyte))));
    out.Line(Label("DiskTotalMB") +
             Format("%-8d\n", static_cast<int>(static_cast<uint32_t>(s.DiskSectorsTransfered / kSectorsPerReportedMegabyte))));
    out.Line(Label("TotalBusR/W") + Format("%-4.2f MB\n", static_cast<double>(totalBusMB)));
    out.Line(Label("TotalCoreR/W") + Format("%-4.2f MB\n", static_cast<double>(totalCoreMB)));
    out.Line(Label("BusMB/CoreMB") + Format("%-4.2f\n", static_cast<double>(Ratio(totalBusMB, totalCoreMB))));
    out.Line(Label("BusIoSize/CoreIoSize") + Format("%-4.2f\n", static_cast<double>(Ratio(busIoSize, coreIoSize))));
    out.Line(Label("BusRequests/CoreRequests") +
             Format("%-4.2f\n", static_cast<double>(QM_Divide(s.BusIocTotalRequests, s.CoreIocTotalRequests))));
    QM_COUNTER(out, s, BusIocTotalRequests);
    QM_COUNTER(out, s, BusIocActive);
    QM_COUNTER(out, s, CoreIocActive);
    QM_COUNTER(out, s, CoreIocTotalRequests);
    QM_WIDE(out, s, AvailableMemory);
    QM_COUNTER(out, s, IocCount);
    QM_COUNTER(out, s, CleanBufferCount);
    QM_COUNTER(out, s, DirtyBufferCount);
    QM_COUNTER(out, s, FreeBufferCount);
    // The share is taken of StreamReadLookups, whose own count is printed only from level 4.
    // StreamDataHit below is measured against ReadCacheAccess instead.
    out.Percent("StreamHits", s.StreamHits, s.StreamReadLookups, kPercentStream);
    QM_WIDE(out, s, QM_InitConfigFlushDone);
    QM_WIDE(out, s, QM_ConfigRescanOn);
    QM_WIDE(out, s, QM_LogMemoryIsNV);
    QM_COUNTER(out, s, QM_DoSmart);
    QM_COUNTER(out, s, QM_SmartPollInterval);
    if (level >= 1) {
        QM_COUNTER(out, s, BusIocActiveMax);
        QM_COUNTER(out, s, CoreIocActiveMax);
        QM_COUNTER(out, s, MemMoveActive);
        QM_COUNTER(out, s, MemMoveActiveMax);
        QM_COUNTER(out, s, MemXorActive);
        QM_COUNTER(out, s, MemXorActiveMax);
        QM_WIDE(out, s, DirectIoActive);
        QM_WIDE(out, s, SimpleIoActive);
    }
    if (level >= 2) {
        QM_HEX(out, s, pLockWaitingQueueHead);
        QM_HEX(out, s, pLockWaitingQueueTail);
        QM_HEX(out, s, pDataMemoryWaitingQueueHead);
        QM_HEX(out, s, pIocWaitingQueueHeadReserved);
        QM_WIDE(out, s, QM_ReservedIocCount);
        QM_WIDE(out, s, QM_ReservedIocLimit);
        QM_WIDE(out, s, QM_BuffersInProgress);
        QM_COUNTER(out, s, BootDirtyBuffers);
    }
    if (level >= 3) {
        QM_COUNTER(out, s, BusIocTotalSectorsRead);
        QM_COUNTER(out, s, BusIocTotalSectorsWrite);
        QM_COUNTER(out, s, CoreTotalSectorsRead);
        QM_COUNTER(out, s, CoreTotalSectorsWrite);
        QM_COUNTER(out, s, MergeTotal);
        QM_COUNTER(out, s, MergeBlocked);
        QM_COUNTER(out, s, TouchedRegionMapWrites);
        QM_COUNTER(out, s, BootTimeLogEntryCount);
        QM_WIDE(out, s, QM_BuffersInProgressLimit);
        QM_WIDE(out, s, QM_ActiveBuffersLimitUpper);
    }
    if (level >= 4) {
        QM_COUNTER(out, s, ReadCacheAccess);
        QM_COUNTER(out, s, StreamReadLookups);
        QM_COUNTER(out, s, StreamPrefetches);
        out.Percent("StreamDataHit", s.StreamDataHit, s.ReadCacheAccess, kPercentStream);
        QM_COUNTER(out, s, StripeWrites);
        QM_COUNTER(out, s, StripeWritesPartial);
        QM_COUNTER(out, s, NonStripeWrites);
        QM_COUNTER(out, s, WriteCacheAccess);
        // Each hit or blocked count is a share of the access counter of its own side,
        // ReadCacheAccess or WriteCacheAccess, so these percentages must not be added across the
        // two.
        out.Percent("ReadGhostCacheHit", s.ReadGhostCacheHit, s.ReadCacheAccess, kPercentWide);
        out.Percent("ReadCacheHit", s.ReadCacheHit, s.ReadCacheAccess, kPercent);
        out.Percent("ReadDataBlocked", s.ReadDataBlocked, s.ReadCacheAccess, kPercent);
        out.Percent("WriteGhostCacheHit", s.WriteGhostCacheHit, s.WriteCacheAccess, kPercent);
        out.Percent("WriteCacheHit", s.WriteCacheHit, s.WriteCacheAccess, kPercent);
        out.Percent("WriteDataBlocked", s.WriteDataBlocked, s.WriteCacheAccess, kPercent);
        QM_COUNTER(out, s, ParityReadAccess);
        out.Percent("ParityReadHit", s.ParityReadHit, s.ParityReadAccess, kPercent);
        out.Counter("RMWCacheAccess", s.RMWCacheAccesses);
        out.Percent("RMWCacheHit", s.RMWCacheHits, s.RMWCacheAccesses, kPercent);
        QM_COUNTER(out, s, OldDataReadAccess);
        out.Percent("OldDataReadHit", s.OldDataReadHit, s.OldDataReadAccess, kPercent);
        QM_COUNTER(out, s, FlushAccessed);
        out.Percent("FlushResourcePoolAccessed", s.FlushResourcePoolAccessed, s.FlushAccessed, kPercent);
        QM_COUNTER(out, s, WorstLatency);
        QM_COUNTER(out, s, WorstLatencyLower);
        QM_COUNTER(out, s, WorstSimpleIoLatency);
        QM_COUNTER(out, s, WorstDirectIoLatency);
        QM_COUNTER(out, s, WorstFileIoLatency);
        // From here the labels drop the QM_ prefix of their fields, so the macros cannot be used.
        out.Counter("TwoTripWriteRate", s.QM_TwoTripWriteRate);
        out.Counter("OneTripWriteRate", s.QM_OneTripWriteRate);
        out.Counter("DoWriteBypass", s.QM_DoWriteBypass);
        out.Counter("DoReadBypass", s.QM_DoReadBypass);
        out.Counter("WriteBypassThreshold", s.QM_WriteBypassThreshold);
        out.Counter("ActiveRaid5FlushesLimit", s.QM_ActiveRaid5FlushesLimit);
    }
    return out.text();
}

}  // namespace

// The zero test also prevents a division by zero, so 0 can mean that nothing was counted at all.
// The result is not capped: 3 of 2 gives 150.
float QM_GetPercent(uint32_t a, uint32_t b) {
    return a == 0 || b == 0 ? 0.0f : static_cast<float>(a) / static_cast<float>(b) * 100.0f;
}

// Same zero rule as QM_GetPercent, without the scaling: 3 and 2 give 1.5.
float QM_Divide(uint32_t a, uint32_t b) {
    return a == 0 || b == 0 ? 0.0f : static_cast<float>(a) / static_cast<float>(b);
}

// Reads one set of counters from the core, formats it and copies as much as fits. Errors before
// the copy leave the print buffer untouched.
QMTL_Status QM_BufferPrintApiGetStats(QM_Core_Info* pCoreInfo, char* PrintBufferPtr, uint32_t PrintBufferSize,
                                      uint32_t Level, uint32_t Mode, uint32_t) {
    if (!pCoreInfo || !PrintBufferPtr) return QMTL_STATUS(QMTL_STS_INVALID_PARAMETER);
    QM_Core core(pCoreInfo->NodeName, pCoreInfo->CoreName, 0);
    if (!core.Handle) return QMTL_STS_INVALID_CORE_HANDLE;
    QM_Stat_LE answer{};
    // A non-zero Mode selects the clear variant of the command. The request has no fields of its
    // own to fill in, hence the empty callback.
    const QMTL_Status read = StagedRead(core, Mode ? QM_CMD_GET_STATS_CLEAR : QM_CMD_GET_STATS, kStagedReadSize,
                                        &answer, sizeof(answer), QMTL_STS_SPACE_NOT_ALLOCATED, [](QM_CfgWrite&) {});
    if (read != QMTL_STS_SUCCESS) return read;
    QM_Stat stat;
    stat = answer;
    const std::string text = StatisticsText(stat, std::min(Level, kHighestLevel));
    // Strictly less, to leave room for the terminator: 100 characters need a buffer of 101 bytes.
    if (text.size() < PrintBufferSize) {
        memcpy(PrintBufferPtr, text.c_str(), text.size() + 1);
        return QMTL_STS_SUCCESS;
    }
    // Whole lines only, as many as fit.
    size_t keep = 0;
    // With fewer than 2 bytes no newline fits beside the terminator, and the subtraction below
    // would wrap for sizes 0 and 1.
    if (PrintBufferSize >= 2) {
        // The last newline kept may sit at PrintBufferSize - 2 at the latest, so the terminator
        // still lands inside the buffer. For 100 bytes and newlines at 40, 90 and 120, the search
        // starts at 98 and finds 90, so 91 characters are kept and the zero goes to index 91. If
        // even the first line is too long, the result is an empty string.
        const size_t cut = text.rfind('\n', PrintBufferSize - 2);
        if (cut != std::string::npos) keep = cut + 1;
    }
    // A size of 0 writes nothing, not even the terminator.
    if (PrintBufferSize) {
        memcpy(PrintBufferPtr, text.data(), keep);
        PrintBufferPtr[keep] = 0;
    }
    // Returned even when some lines were copied, so with this status a non-empty buffer holds a
    // valid but shortened text.
    return QMTL_STATUS(QM_STS_BUFFER_TOO_SMALL);
}
