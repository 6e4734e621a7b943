// Parity-array chains that work from the cache: the write-back of a stripe row (whole row,
// write hole, reconstruct and read-modify-write shapes) and the stripe read.  They follow the
// skeleton of the uncached chains: one child per member, the parity line locked first, fan-in
// by counters.  No member or parity is written from a buffer that a failed read, move or
// exclusive-or should have filled.
#include "qm_busio.h"
#include "qm_cache.h"
#include "qm_configerror.h"
#include "qm_coremodel.h"
#include "qm_forceerror.h"
#include "qm_genio.h"
#include "qm_ioc.h"
#include "qm_map.h"
#include "qm_movers.h"
#include "qm_performio.h"
#include "qm_raid5.h"
#include "qm_raid5_chain.h"

using namespace qm_r5;

namespace {

// Step marks of a write-back child (its CacheStrategy word).
constexpr uint32_t kCovered = 0x10;    // the line holds valid data for the whole span
constexpr uint32_t kMergeRead = 0x20;  // dirty, span not all valid: old data read, dirty laid over
constexpr uint32_t kCleanRead = 0x40;  // clean, span not all valid: old data read
constexpr uint32_t kDirty = 0x80;      // the line holds dirty data
constexpr uint32_t kFresh = 0x100;     // the child's list holds the chain's buffers, not the line's
constexpr uint32_t kFailed = 0x200;    // the member cannot be reached, or its read failed
constexpr uint32_t kMedia = 0x400;     // ... with a media error: it is rewritten at the end
constexpr uint32_t kWrite = 0x800;     // written in the final step
constexpr uint32_t kRead = 0x1000;     // a read of it is out
constexpr uint32_t kAbsent = 0x2000;   // the member cannot be reached (clean or not)
constexpr uint32_t kKept = kFailed | kMedia;

uint32_t g_pointXor, g_pointWrites, g_pointReads, g_pointReadsMedia, g_pointRebuildRead, g_pointRmwReads,
    g_pointOldXor, g_pointNewXor, g_pointRmwWrite, g_pointNonStripeXor;

uint32_t Data(const QM_CoreIoc* b) { return Members(b) - 1; }
bool IsParity(const QM_CoreIoc* b, uint32_t j) { return j + 1 == Members(b); }
uint64_t LineOf(const QM_CoreIoc* c) { return c->SavedLogicalSector; }
uint32_t& OwnLine(QM_CoreIoc* b) { return b->SavedState; }
uint32_t& RmwNext(QM_CoreIoc* b) { return b->State; }
// Buffers of the row's dirty lines taken off the dirty list for the write-back: they count as
// in progress so that host writes are held back while the row is written.
uint32_t& Held(QM_CoreIoc* b) { return b->SavedSectorCount; }
uint32_t BuffersOf(const QM_CacheTag* tag) {
    uint32_t n = 0;
    if (tag != nullptr)
        for (uint32_t x : tag->MiniTag.pBuffer) n += x != 0;
    return n;
}

QM_TagStatus StatusOf(QM_CoreIoc* c) {
    QM_TagStatus st{};
    QM_SetTagStatus(c, &st);
    return st;
}

// Points the child at sectors [first, last] of its line: its own list holds the buffers the
// span touches (from `buffers`, indexed by the line's buffer number), the position starts inside
// the first.
void SetSpan(QM_CoreIoc* c, const uint32_t* buffers, uint32_t first, uint32_t last) {
    c->LogicalSector = LineOf(c) + first;
    c->SectorCount = last - first + 1;
    c->AddrList.MemoryId = QM_CacheBufMemoryId;
    c->AddrList.pMoreAddr = nullptr;
    const uint32_t from = first / kUnit, to = last / kUnit;
    c->AddrList.MemAddrCount = static_cast<uint8_t>(to - from + 1);
    for (uint32_t k = 0; k < kChunkBuffers; k++)
        c->AddrList.pAddr[k] = k <= to - from ? QM_AddrElement{buffers[from + k], kBufferBytes} : QM_AddrElement{};
    c->pAddrList = &c->AddrList;
    c->AddrElement = 0;
    c->AddrOffset = (first % kUnit) * 512;
}

// The line's buffers, or fresh ones from the free stack, for sectors [first, last].
void SpanOfLine(QM_CoreIoc* c, uint32_t first, uint32_t last) { SetSpan(c, c->pCacheTag->MiniTag.pBuffer, first, last); }
void SpanOfFresh(QM_CoreIoc* c, uint32_t first, uint32_t last) {
    uint32_t buffers[kChunkBuffers] = {};
    for (uint32_t k = first / kUnit; k <= last / kUnit; k++) buffers[k] = QM_ppFreeDataBufferStack[--QM_FreeDataBufferCount];
    SetSpan(c, buffers, first, last);
    c->CacheStrategy |= kFresh;
}
void DropFresh(QM_CoreIoc* c) {
    if (c->CacheStrategy & kFresh) ReturnChildBuffers(c);
    c->CacheStrategy &= ~kFresh;
    for (uint32_t k = 0; k < kChunkBuffers; k++) c->AddrList.pAddr[k] = QM_AddrElement{};
}

bool Maps(QM_CoreIoc* c) {
    c->CoreFlags &= ~0xFFu;
    return c->pLogicalDevice->pLogicalToPhysical(c) == 0;
}

// A memory failure of an exclusive-or or a move: the array's next request learns of it.
bool MemoryFailed(QM_CoreIoc* b) {
    if (b->ReturnStatus == QM_STS_SUCCESS && !b->MemoryErrorSeen) return false;
    b->MemoryErrorSeen = 1;
    b->pLogicalDevice->MemoryErrorPending = 1;
    return true;
}

void FinishWriteBack(QM_CoreIoc* b, bool failed);

// The end of an exclusive-or (or of a merge's moves) on the row: false when it failed and the
// write-back ended without writing.
bool MemoryStepDone(QM_CoreIoc* b, QM_IocCallback point = nullptr, uint32_t* index = nullptr, bool xor_ = true) {
    if (xor_) QM_GaugeDown(QM_Stats.MemXorActive);
    if (point != nullptr) QM_ForceErrorPoint(QM_FORCE_ERROR_MEM, point, index, b);
    if (!MemoryFailed(b)) return true;
    FinishWriteBack(b, true);
    return false;
}

uint32_t FailedCount(QM_CoreIoc* b) {
    uint32_t f = 0;
    for (uint32_t j = 0; j < Members(b); j++) f += (b->ChildTable[j]->CacheStrategy & kFailed) != 0;
    return f;
}

// ---- end of a write-back -------------------------------------------------------------------

// Settles every line: after a write-back that took, the dirty bits go and the lines give up
// their buffers; after one that failed a line with dirty data keeps it and is marked failed.
// The requester gets its own line's hold back and continues.
void FinishWriteBack(QM_CoreIoc* b, bool failed) {
    const uint32_t n = Members(b);
    b->ReturnStatus = failed ? QM_STS_IO_ERROR : QM_STS_SUCCESS;
    QM_GaugeDown(QM_ActiveRaid5Flushes);
    QM_BuffersInProgress -= Held(b) < QM_BuffersInProgress ? Held(b) : QM_BuffersInProgress;
    Held(b) = 0;
    for (uint32_t j = 0; j < n; j++) {
        QM_CoreIoc* c = b->ChildTable[j];
        DropFresh(c);
        QM_CacheTag* tag = c->pCacheTag;
        if (tag == nullptr) continue;
        tag->Failed = 0;
        if (!failed) {
            QM_ClearDirty(tag);
            QM_FreeTagBuffers(tag);
        } else if (QM_IsTagDirty(tag)) {
            tag->Failed = 1;
        } else {
            QM_FreeTagBuffers(tag);
        }
        if (j == OwnLine(b)) {
            TakeOverLock(b, c);
        } else if (QM_CacheTag* last = QM_ReleaseCacheLockLast(c)) {
            DisposeLine(last, true);
        }
        c->pCacheTag = nullptr;
    }
    for (uint32_t j = n; j-- > 0;) QM_FreeIoc(b->ChildTable[j]);
    b->ChildTable[0] = b;
    b->ChildTableCount = 1;
    if (b->pIoLog) {
        QM_FreeIoLog(static_cast<QM_IoLog*>(b->pIoLog.get()));
        b->pIoLog = nullptr;
    }
    QM_TrackRemove(b);
    if (b->pCacheTag != nullptr) {
        b->LogicalSector = b->SectorStart = b->pCacheTag->MiniTag.Sector;
        b->LogicalDevHandle = b->pCacheTag->MiniTag.Handle;
    }
    b->SectorCount = kChunk;
    b->pCallback = b->pSaveCallback;
    QM_ScheduleCallback(b);
}

// Writes the members marked kWrite from their lists; failed members complete at once, marked
// skipped; the others complete without I/O.
void WriteSpans(QM_CoreIoc* b, QM_IocCallback done) {
    const uint32_t n = Members(b);
    ExpectCompletions(b, n);
    // Two members out of reach: no write can leave the row whole, so none is made and the
    // lines keep their data.
    const bool broken = QM_UnusableMembersAt(b->pLogicalDevice, b->LogicalSector) > 1;
    for (uint32_t j = 0; j < n; j++) {
        QM_CoreIoc* c = b->ChildTable[j];
        c->pCallback = done;
        c->ReturnStatus = QM_STS_SUCCESS;
        c->Flags = (c->Flags & ~(QM_IOC_READ | QM_IOC_PRE_IO_ERROR)) | QM_IOC_WRITE;
        const bool write = (c->CacheStrategy & kWrite) && (!(c->CacheStrategy & kFailed) || (c->CacheStrategy & kMedia));
        if (write && !broken && Maps(c)) {
            QM_DoBusIo(c);
            continue;
        }
        if (write || (c->CacheStrategy & kFailed)) {
            c->CacheStrategy |= kFailed;
            c->Flags |= QM_IOC_PRE_IO_ERROR;
        }
        c->CacheStrategy &= ~kWrite;
        QM_ScheduleCallback(c);
    }
}

// The fan-in of the member writes: a failed member or write counts; more than one, or a memory
// error on the way, fails the write-back.
void WritesDone(QM_CoreIoc* c, QM_IocCallback point, uint32_t* index, const char* where) {
    QM_CoreIoc* b = Stripe(c);
    const bool wrote = (c->CacheStrategy & kWrite) && !(c->Flags & QM_IOC_PRE_IO_ERROR);
    if (wrote) QM_ForceErrorPoint(QM_FORCE_ERROR_PLAIN, point, index, c);
    if (!LastIn(b)) return;
    uint32_t failures = 0;
    for (uint32_t j = 0; j < Members(b); j++) {
        QM_CoreIoc* m = b->ChildTable[j];
        if (m->Flags & QM_IOC_PRE_IO_ERROR) {
            failures += 1;
        } else if ((m->CacheStrategy & kWrite) && m->ReturnStatus != QM_STS_SUCCESS) {
            failures += 1;
            ReportFailure(m, where);
            QM_SignalDriveError(m);
        } else if ((m->CacheStrategy & kFailed) && !(m->CacheStrategy & kMedia)) {
            failures += 1;
        }
    }
    FinishWriteBack(b, failures > 1 || b->MemoryErrorSeen);
}

void Decide(QM_CoreIoc* b);

// ---- whole row and write hole --------------------------------------------------------------

// Lines the write-back will not take data from give their clean buffers back before it waits for
// its own: a row waiting for buffers must not sit on buffers another row could use.
void FreeUnused(QM_CoreIoc* b, uint32_t keep) {
    for (uint32_t j = 0; j < Members(b); j++) {
        QM_CoreIoc* c = b->ChildTable[j];
        QM_CacheTag* tag = c->pCacheTag;
        if (tag != nullptr && !QM_IsTagDirty(tag) && !(c->CacheStrategy & keep)) QM_FreeTagBuffers(tag);
    }
}

// The buffers cannot be had at once: the row then holds no clean buffer while it waits.
bool ShortOfBuffers(uint32_t need) {
    return pDataMemoryWaitingQueueHead != nullptr || QM_FreeDataBufferCount + QM_CleanLru.Buffers < need;
}

void FullStripe(QM_CoreIoc* b) {
    FreeUnused(b, 0);
    QM_Stats.StripeWrites += 1;
    QM_StripeWriteCounter += 1;
    QM_CoreIoc* parity = ParityChild(b);
    QM_GetDataMemoryBlocking(parity, &parity->AddrList, kChunkBuffers, 0, QM_FlushDirtyDataRAID5DoneGetParityMemory);
}

// The parity child's buffers become the parity line's, dirty over its span: until every member
// is written the line keeps what a restart needs to finish the row.
void InstallParity(QM_CoreIoc* b) {
    QM_CoreIoc* parity = ParityChild(b);
    if (parity->CacheStrategy & kFailed) return;
    QM_SetDirtyValidBitsExact(parity);
    parity->CacheStrategy &= ~kFresh;
}

// Marks each data line with dirty data for writing its dirty span from the line's buffers, and
// the parity for the span from the lowest to the highest of them.  A parity out of reach keeps
// its list as it is: the fresh buffers it holds go back when the write-back ends.
void WriteDirtySpans(QM_CoreIoc* b) {
    uint32_t lo = kChunk, hi = 0;
    for (uint32_t j = 0; j < Data(b); j++) {
        QM_CoreIoc* c = b->ChildTable[j];
        const QM_TagStatus st = StatusOf(c);
        if (!st.AnyDirty) continue;
        SpanOfLine(c, st.FirstDirty, st.LastDirty);
        c->CacheStrategy |= kWrite;
        if (st.FirstDirty < lo) lo = st.FirstDirty;
        if (st.LastDirty > hi) hi = st.LastDirty;
    }
    QM_CoreIoc* parity = ParityChild(b);
    if (lo <= hi && !(parity->CacheStrategy & kFailed)) {
        SpanOfLine(parity, lo, hi);
        parity->CacheStrategy |= kWrite;
    }
}

// ---- partial rows --------------------------------------------------------------------------

struct Span {
    uint32_t lo, hi;
};
// The lowest first and highest last dirty sector of the row's data lines.
Span DirtySpan(QM_CoreIoc* b) {
    uint32_t m = kChunk, M = 0;
    for (uint32_t j = 0; j < Data(b); j++) {
        const QM_TagStatus st = StatusOf(b->ChildTable[j]);
        if (!st.AnyDirty) continue;
        if (st.FirstDirty < m) m = st.FirstDirty;
        if (st.LastDirty > M) M = st.LastDirty;
    }
    return {m, M};
}
// ... rounded out to whole buffers.
Span RowSpan(QM_CoreIoc* b) {
    const Span d = DirtySpan(b);
    return {d.lo / kUnit * kUnit, d.hi | (kUnit - 1)};
}
uint32_t Buffers(uint32_t first, uint32_t last) { return last / kUnit - first / kUnit + 1; }

void Reconstruct(QM_CoreIoc* b) {
    const Span s = RowSpan(b);
    QM_Stats.StripeWritesPartial += 1;
    for (uint32_t j = 0; j < Members(b); j++) {
        QM_CoreIoc* c = b->ChildTable[j];
        c->LogicalSector = LineOf(c) + s.lo;
        c->SectorCount = s.hi - s.lo + 1;
    }
    ParityChild(b)->CacheStrategy &= ~kCovered;  // the parity is made afresh
    const uint32_t need = Members(b) * Buffers(s.lo, s.hi);
    if (ShortOfBuffers(need)) {
        // Short of buffers: the clean lines are read again rather than held while the row waits.
        for (uint32_t j = 0; j < Data(b); j++) {
            QM_CoreIoc* c = b->ChildTable[j];
            if (!(c->CacheStrategy & kDirty)) c->CacheStrategy = (c->CacheStrategy & ~kCovered) | kCleanRead;
        }
    }
    FreeUnused(b, kCovered);
    QM_CoreIoc* parity = ParityChild(b);
    QM_GetDataMemoryBlocking(parity, &parity->AddrList, need, 0,
                             QM_FlushDirtyDataRAID5NonStripeWriteDoneReserveMemory);
}

void ReadOrSkip(QM_CoreIoc* c, QM_IocCallback next, bool read) {
    c->pCallback = next;
    c->ReturnStatus = QM_STS_SUCCESS;
    c->Flags = (c->Flags & ~(QM_IOC_WRITE | QM_IOC_PRE_IO_ERROR)) | QM_IOC_READ;
    c->CacheStrategy &= ~kRead;
    if (read && !(c->CacheStrategy & kFailed) && Maps(c)) {
        c->CacheStrategy |= kRead;
        QM_DoBusIo(c);
        return;
    }
    if (read) c->CacheStrategy |= kFailed;
    QM_ScheduleCallback(c);
}

// A read that came back bad marks its member failed (media errors apart: that member is
// rewritten at the end).
void JudgeRead(QM_CoreIoc* c, const char* where) {
    if (!(c->CacheStrategy & kRead) || c->ReturnStatus == QM_STS_SUCCESS) return;
    ReportFailure(c, where);
    if (c->ReturnStatus == QM_STS_MEDIA_ERROR)
        c->CacheStrategy |= kMedia;
    else
        QM_SignalDriveError(c);
    c->CacheStrategy |= kFailed;
}

void Merge(QM_CoreIoc* b);
void RebuildXorDone(QM_Ioc* block);

void Rmw(QM_CoreIoc* b) {
    const Span s = DirtySpan(b);
    QM_Stats.NonStripeWrites += 1;
    uint32_t count = 0;
    for (uint32_t j = 0; j < Data(b); j++) {
        QM_CoreIoc* c = b->ChildTable[j];
        const QM_TagStatus st = StatusOf(c);
        if (st.AnyDirty) count += Buffers(st.FirstDirty, st.LastDirty);
    }
    QM_CoreIoc* parity = ParityChild(b);
    for (uint32_t j = 0; j < Data(b); j++) b->ChildTable[j]->CacheStrategy &= ~kCovered;  // only old data is read
    if (ShortOfBuffers(count + Buffers(s.lo, s.hi))) parity->CacheStrategy &= ~kCovered;
    FreeUnused(b, kCovered);
    if (!(parity->CacheStrategy & kCovered)) count += Buffers(s.lo, s.hi);
    QM_GetDataMemoryBlocking(parity, &parity->AddrList, count, 0,
                             QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoneReserveMemory);
}

void Partial(QM_CoreIoc* b) {
    const Span s = RowSpan(b);
    const uint32_t n = Members(b);
    uint32_t valid = 0, dirty = 0, failed = 0;
    bool parityValid = false;
    for (uint32_t j = 0; j < n; j++) {
        QM_CoreIoc* c = b->ChildTable[j];
        const QM_TagStatus st = StatusOf(c);
        c->CacheStrategy &= kKept | kAbsent;
        const bool covered = st.FullyValid || QM_IsTagCovered(c->pCacheTag, LineOf(c) + s.lo, s.hi - s.lo + 1);
        if (covered)
            c->CacheStrategy |= kCovered | (st.AnyDirty ? kDirty : 0);
        else
            c->CacheStrategy |= st.AnyDirty ? kMergeRead | kDirty : kCleanRead;
        if (IsParity(b, j)) {
            parityValid = st.FullyValid != 0;
        } else {
            valid += st.FullyValid;
            dirty += st.AnyDirty;
        }
        // Any member out of reach takes the reconstruct path, which can rebuild what it held.
        failed += (c->CacheStrategy & (kFailed | kAbsent)) != 0;
    }
    const uint32_t reconstructReads = n - valid + dirty;
    const uint32_t rmwReads = (parityValid ? 1 : 0) + 2 * dirty + 1;
    const bool safe = (b->pLogicalDevice->Attribute & QM_CORE_LOGICAL_ATTRIBUTE_SAFE_WRITE_ON) != 0;
    if (reconstructReads < rmwReads || failed > 0 || safe)
        Reconstruct(b);
    else
        Rmw(b);
}

// ---- decision ------------------------------------------------------------------------------

// Maps every member: one that cannot be reached counts as failed when it is the parity or holds
// dirty data (a clean one has nothing to write).
void MapMembers(QM_CoreIoc* b) {
    for (uint32_t j = 0; j < Members(b); j++) {
        QM_CoreIoc* c = b->ChildTable[j];
        c->LogicalSector = LineOf(c);
        c->SectorCount = kChunk;
        if (Maps(c)) continue;
        c->CacheStrategy |= kAbsent;
        if (IsParity(b, j) || StatusOf(c).AnyDirty) c->CacheStrategy |= kFailed;
    }
}

void Decide(QM_CoreIoc* b) {
    for (uint32_t j = 0; j < Members(b); j++) b->ChildTable[j]->CacheStrategy &= kKept;
    MapMembers(b);
    if (QM_IsTagDirty(ParityChild(b)->pCacheTag)) {
        QM_WriteHoleFlush(b);
        return;
    }
    uint32_t valid = 0, fullyDirty = 0, anyDirty = 0;
    for (uint32_t j = 0; j < Data(b); j++) {
        const QM_TagStatus st = StatusOf(b->ChildTable[j]);
        valid += st.FullyValid;
        fullyDirty += st.FullyDirty;
        anyDirty += st.AnyDirty;
    }
    if (valid == Data(b) && fullyDirty == Data(b)) {
        FullStripe(b);
    } else if (anyDirty == 0) {
        FinishWriteBack(b, false);
    } else if (FailedCount(b) > 1) {
        // Nothing consistent can be written: the lines keep their data.
        QM_CorePrintf("QM_FlushDirtyDataRAID5NonStripeWriteDoneReads() DOUBLE FAILURE\n");
        FinishWriteBack(b, true);
    } else {
        Partial(b);
    }
}

// ---- read-modify-write steps ---------------------------------------------------------------

// The parity's buffers seen from data child c's span: the exclusive-or then uses one offset for
// both lists.
QM_AddrList* ParityView(QM_CoreIoc* b, QM_CoreIoc* c) {
    QM_CoreIoc* parity = ParityChild(b);
    const uint32_t parityFirst = static_cast<uint32_t>(parity->LogicalSector % kChunk) / kUnit;
    const uint32_t first = static_cast<uint32_t>(c->LogicalSector % kChunk) / kUnit;
    QM_AddrList& v = b->AddrList;
    v.MemoryId = QM_CacheBufMemoryId;
    v.pMoreAddr = nullptr;
    v.MemAddrCount = c->AddrList.MemAddrCount;
    for (uint32_t k = 0; k < kChunkBuffers; k++)
        v.pAddr[k] = k < v.MemAddrCount ? parity->AddrList.pAddr[first - parityFirst + k] : QM_AddrElement{};
    return &v;
}

// The next dirty line of the read-modify-write from position `from` on; Data(b) when none.
uint32_t NextDirty(QM_CoreIoc* b, uint32_t from) {
    for (uint32_t j = from; j < Data(b); j++)
        if (b->ChildTable[j]->CacheStrategy & kDirty) return j;
    return Data(b);
}

// parity ^= the line's list over its span (old data first, then the new).
void XorLineIntoParity(QM_CoreIoc* b, QM_CoreIoc* c, QM_IocCallback next) {
    ptr32<QM_AddrList>* sources = XorSources(c);
    sources[0] = &c->AddrList;
    b->pCallback = next;
    b->ReturnStatus = QM_STS_SUCCESS;
    QM_GaugeUp(QM_Stats.MemXorActive, QM_Stats.MemXorActiveMax);
    QM_MemXorList(b, ParityView(b, c), c->AddrOffset, sources, 1, c->SectorCount, 0);
}

void RmwWrites(QM_CoreIoc* b) {
    InstallParity(b);
    for (uint32_t j = 0; j < Members(b); j++) {
        QM_CoreIoc* c = b->ChildTable[j];
        if (IsParity(b, j) || (c->CacheStrategy & kDirty)) c->CacheStrategy |= kWrite;
    }
    WriteSpans(b, QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoneWrite);
}

}  // namespace

// ---- tag status ----------------------------------------------------------------------------

void QM_SetTagStatus(QM_CoreIoc* child, QM_TagStatus* status) {
    const QM_CacheTag* tag = QM_IsTagValid(child);
    if (tag == nullptr) {
        status->FullyDirty = status->FullyValid = status->AnyDirty = 0;
        return;
    }
    bool fullyDirty = true, fullyValid = true;
    for (uint32_t k = 0; k < kChunkBuffers; k++) {
        fullyDirty = fullyDirty && tag->MiniTag.DirtyMask[k] == QM_BLOCK_VALID_MASK;
        fullyValid = fullyValid && tag->ValidMask[k] == QM_BLOCK_VALID_MASK;
    }
    if (fullyDirty) {
        *status = QM_TagStatus{1, 1, 1, 0, kChunk - 1};
        return;
    }
    status->FullyDirty = 0;
    status->FullyValid = fullyValid ? 1 : 0;
    status->AnyDirty = 0;
    status->FirstDirty = status->LastDirty = 0;
    for (uint32_t s = 0; s < kChunk; s++) {
        if (!((tag->MiniTag.DirtyMask[s / kUnit] >> (s % kUnit)) & 1)) continue;
        if (!status->AnyDirty) status->FirstDirty = s;
        status->AnyDirty = 1;
        status->LastDirty = s;
    }
}

// A dirty parity line that no write-back holds was made before a crash, or kept by a write-back
// that failed: it matches its row only as long as no host write changes the row.  A row's
// write-back locks every line of the row, so a request holding one line never meets a parity
// line a running write-back has just made.
QM_CacheTag* QM_UnresolvedRowParity(const QM_CoreIoc* r) {
    const QM_CoreLogicalDevice* a = r->pLogicalDevice;
    if (a == nullptr || a->BaseType != QM_SIMPLE_RAID5 || a->SecondCount < kMinMembers || a->SecondCount > kMaxMembers)
        return nullptr;
    const uint64_t w = uint64_t{a->SecondCount - 1} * kChunk;
    QM_CacheTag* parity = QM_LookupParityBlock(r->LogicalSector - r->LogicalSector % w, r->LogicalDevHandle.Internal);
    return parity != nullptr && QM_IsTagDirty(parity) ? parity : nullptr;
}

// ---- write-back of a row -------------------------------------------------------------------

void QM_FlushDirtyDataRAID5(QM_Ioc* requester) {
    QM_CoreIoc* b = Core(requester);
    QM_CacheTag* own = b->pCacheTag;
    // The caller chose the layout the row is written through (a task may have moved it).
    QM_CoreLogicalDevice* a = b->pLogicalDevice.get();
    if (a == nullptr || a->SecondCount < kMinMembers || a->SecondCount > kMaxMembers || own == nullptr) {
        b->ReturnStatus = QM_STS_IO_ERROR;
        QM_ScheduleCallback(b);
        return;
    }
    const uint32_t n = a->SecondCount;
    const uint64_t w = uint64_t{n - 1} * kChunk;
    const uint64_t line = own->MiniTag.Sector;
    const uint64_t row = line - line % w;
    QM_ActiveRaid5Flushes += 1;
    OwnLine(b) = (own->MiniTag.Handle.Internal & QM_HANDLE_RAID5_PARITY) ? n - 1 : static_cast<uint32_t>((line - row) / kChunk);
    // The children lock every line again, the parity line first.
    QM_FreeCacheLock(b);
    b->LogicalDevHandle = own->MiniTag.Handle;
    b->LogicalDevHandle.Internal &= static_cast<uint16_t>(~QM_HANDLE_RAID5_PARITY);
    b->DevHandle = b->LogicalDevHandle;
    b->SectorStart = line;
    b->SectorCount = kChunk;
    b->LogicalSector = row;
    b->Flags = QM_IOC_WRITE;
    b->ReturnStatus = QM_STS_SUCCESS;
    b->MemoryErrorSeen = 0;
    // No other write-back picks a line of this row meanwhile.
    Held(b) = BuffersOf(own);
    for (uint32_t j = 0; j + 1 < n; j++)
        Held(b) += BuffersOf(QM_LookupDirtyLogicalBlock(row + uint64_t{j} * kChunk, b->LogicalDevHandle.Internal));
    QM_BuffersInProgress += Held(b);
    QM_TrackInsert(b, QM_TRACK_CHILD);
    b->pSaveCallback = b->pCallback;
    b->pIoLog = nullptr;
    if (QM_DoLogIos != 0) {
        b->pIoLog = QM_GetIoLog();
        if (b->pIoLog) QM_SetIoLog(b);
    }
    b->pCallback = QM_FlushDirtyDataRAID5DoneGetIocs;
    QM_GetIocBlocking(b, b->ChildTable, n);
}

void QM_FlushDirtyDataRAID5DoneGetIocs(QM_Ioc* block) {
    QM_CoreIoc* b = Core(block);
    const uint32_t n = Members(b);
    b->ChildTableCount = n;
    for (uint32_t j = 0; j < n; j++) {
        SetUpChild(b, j, b->LogicalSector, false);
        QM_CoreIoc* c = b->ChildTable[j];
        c->Flags = QM_IOC_WRITE;
        c->SavedLogicalSector = c->LogicalSector;
        c->MemoryErrorSeen = 0;
    }
    LockParity(b, QM_FlushDirtyDataRAID5DoneGetParityLock);
}

void QM_FlushDirtyDataRAID5DoneGetParityLock(QM_Ioc* block) {
    LockData(Stripe(block), QM_FlushDirtyDataRAID5DoneGetDataLocks);
}

void QM_FlushDirtyDataRAID5DoneGetDataLocks(QM_Ioc* block) {
    QM_CoreIoc* b = Stripe(block);
    if (!LastIn(b)) return;
    Decide(b);
}

void QM_FlushDirtyDataRAID5DoneGetParityMemory(QM_Ioc* block) {
    QM_CoreIoc* b = Stripe(block);
    QM_CoreIoc* parity = ParityChild(b);
    SpanOfFresh(parity, 0, kChunk - 1);
    ptr32<QM_AddrList>* sources = XorSources(b->ChildTable[0]);
    for (uint32_t j = 0; j < Data(b); j++) {
        QM_CoreIoc* c = b->ChildTable[j];
        SpanOfLine(c, 0, kChunk - 1);
        sources[j] = &c->AddrList;
    }
    b->pCallback = QM_CachedStripeWriteDoneXor;
    b->ReturnStatus = QM_STS_SUCCESS;
    QM_GaugeUp(QM_Stats.MemXorActive, QM_Stats.MemXorActiveMax);
    QM_MemXorList(b, &parity->AddrList, 0, sources, Data(b), kChunk, QM_XOR_SET_DESTINATION);
}

void QM_CachedStripeWriteDoneXor(QM_Ioc* block) {
    QM_CoreIoc* b = Core(block);
    if (!MemoryStepDone(b, QM_CachedStripeWriteDoneXor, &g_pointXor)) return;
    InstallParity(b);
    WriteDirtySpans(b);
    WriteSpans(b, QM_CachedStripeWriteWritesDone);
}

void QM_CachedStripeWriteWritesDone(QM_Ioc* block) {
    WritesDone(Core(block), QM_CachedStripeWriteWritesDone, &g_pointWrites, "QM_CachedStripeWriteWritesDone(ERROR)");
}

// Points child c at the next run of dirty sectors of its line from sector `from` on; false when
// there is none.
bool NextDirtyRun(QM_CoreIoc* c, uint32_t from) {
    const QM_CacheTag* tag = c->pCacheTag;
    auto dirty = [tag](uint32_t s) { return ((tag->MiniTag.DirtyMask[s / kUnit] >> (s % kUnit)) & 1) != 0; };
    uint32_t first = from;
    while (first < kChunk && !dirty(first)) first++;
    if (first >= kChunk) return false;
    uint32_t last = first;
    while (last + 1 < kChunk && dirty(last + 1)) last++;
    SpanOfLine(c, first, last);
    return true;
}

// Every dirty sector of the row (the parity's included) is written as the cache holds it: the
// parity was made from the data lines before an interrupted write-back.  A line's dirty runs go
// out one after another, never the sectors between them: after a restart the cache may hold
// nothing there (only buffers with dirty data are kept), and the members already do.
void QM_WriteHoleFlush(QM_Ioc* block) {
    QM_CoreIoc* b = Core(block);
    for (uint32_t j = 0; j < Members(b); j++) {
        QM_CoreIoc* c = b->ChildTable[j];
        if (c->pCacheTag != nullptr && NextDirtyRun(c, 0)) c->CacheStrategy |= kWrite;
    }
    WriteSpans(b, QM_WriteHoleFinishWrite);
}

void QM_WriteHoleFinishWrite(QM_Ioc* block) {
    static uint32_t point;
    QM_CoreIoc* c = Core(block);
    const bool wrote = (c->CacheStrategy & kWrite) && !(c->Flags & QM_IOC_PRE_IO_ERROR) && c->ReturnStatus == QM_STS_SUCCESS;
    if (wrote && NextDirtyRun(c, static_cast<uint32_t>(c->LogicalSector - LineOf(c)) + c->SectorCount)) {
        if (Maps(c)) {
            QM_DoBusIo(c);
            return;
        }
        c->CacheStrategy |= kFailed;
        c->Flags |= QM_IOC_PRE_IO_ERROR;
    }
    WritesDone(c, QM_WriteHoleFinishWrite, &point, "QM_WriteHoleFinishWrite(ERROR)");
}

// ---- reconstruct shape ---------------------------------------------------------------------

void QM_FlushDirtyDataRAID5NonStripeWriteDoneReserveMemory(QM_Ioc* block) {
    QM_CoreIoc* b = Stripe(block);
    const uint32_t n = Members(b);
    ExpectCompletions(b, n);
    for (uint32_t j = 0; j < n; j++) {
        QM_CoreIoc* c = b->ChildTable[j];
        const uint32_t lo = static_cast<uint32_t>(c->LogicalSector % kChunk);
        const uint32_t hi = lo + c->SectorCount - 1;
        const bool own = !IsParity(b, j) && (c->CacheStrategy & kCovered) && !(c->CacheStrategy & kDirty);
        if (own)
            SpanOfLine(c, lo, hi);
        else
            SpanOfFresh(c, lo, hi);
    }
    for (uint32_t j = 0; j < n; j++) {
        QM_CoreIoc* c = b->ChildTable[j];
        const bool read = !IsParity(b, j) && (c->CacheStrategy & (kMergeRead | kCleanRead));
        if (!IsParity(b, j)) (read ? QM_Stats.OldDataReadAccess : QM_Stats.OldDataReadHit) += 1;
        ReadOrSkip(c, QM_FlushDirtyDataRAID5NonStripeWriteDoneReads, read);
    }
}

void QM_FlushDirtyDataRAID5NonStripeWriteDoneReads(QM_Ioc* block) {
    QM_CoreIoc* c = Core(block);
    QM_CoreIoc* b = Stripe(c);
    if (c->CacheStrategy & kRead) {
        QM_ForceErrorPoint(QM_FORCE_ERROR_PLAIN, QM_FlushDirtyDataRAID5NonStripeWriteDoneReads, &g_pointReads, c);
        QM_ForceErrorPoint(QM_FORCE_ERROR_BBR, QM_FlushDirtyDataRAID5NonStripeWriteDoneReads, &g_pointReadsMedia, c);
    }
    if (!LastIn(b)) return;
    const uint32_t n = Members(b);
    for (uint32_t j = 0; j < n; j++) JudgeRead(b->ChildTable[j], "QM_UncachedStripeWriteWritesDone()");
    if (FailedCount(b) > 1) {
        QM_CorePrintf("QM_FlushDirtyDataRAID5NonStripeWriteDoneReads() DOUBLE FAILURE\n");
        FinishWriteBack(b, true);
        return;
    }
    // A data line whose span is neither cached nor read is rebuilt from the rest of the row.
    uint32_t failed = n;
    for (uint32_t j = 0; j + 1 < n; j++) {
        const QM_CoreIoc* m = b->ChildTable[j];
        if ((m->CacheStrategy & kFailed) && !(m->CacheStrategy & kCovered)) failed = j;
    }
    if (failed == n) {
        Merge(b);
        return;
    }
    b->FailedElementIndex = static_cast<uint16_t>(failed);
    ExpectCompletions(b, n);
    for (uint32_t j = 0; j < n; j++) {
        QM_CoreIoc* m = b->ChildTable[j];
        // The old data of every other line: the parity and the dirty lines (the cache holds
        // their new data) are read; clean lines already hold theirs.
        const bool read = j != failed && (IsParity(b, j) || (m->CacheStrategy & kCovered && m->CacheStrategy & kDirty));
        ReadOrSkip(m, QM_FlushDirtyDataRAID5NonStripeWriteDataRebuildReadDone, read);
    }
}

void QM_FlushDirtyDataRAID5NonStripeWriteDataRebuildReadDone(QM_Ioc* block) {
    QM_CoreIoc* c = Core(block);
    QM_CoreIoc* b = Stripe(c);
    if (c->CacheStrategy & kRead)
        QM_ForceErrorPoint(QM_FORCE_ERROR_PLAIN, QM_FlushDirtyDataRAID5NonStripeWriteDataRebuildReadDone,
                           &g_pointRebuildRead, c);
    if (!LastIn(b)) return;
    const uint32_t n = Members(b);
    for (uint32_t j = 0; j < n; j++)
        if (j != b->FailedElementIndex) JudgeRead(b->ChildTable[j], "QM_FlushDirtyDataRAID5NonStripeWriteDataRebuildReadDone()");
    if (FailedCount(b) > 1) {
        QM_CorePrintf("QM_FlushDirtyDataRAID5NonStripeWriteDoneReads() DOUBLE FAILURE\n");
        FinishWriteBack(b, true);
        return;
    }
    QM_CoreIoc* rebuilt = b->ChildTable[b->FailedElementIndex];
    ptr32<QM_AddrList>* sources = XorSources(rebuilt);
    uint32_t k = 0;
    for (uint32_t j = 0; j < n; j++)
        if (j != b->FailedElementIndex) sources[k++] = &b->ChildTable[j]->AddrList;
    b->pCallback = RebuildXorDone;
    b->ReturnStatus = QM_STS_SUCCESS;
    QM_GaugeUp(QM_Stats.MemXorActive, QM_Stats.MemXorActiveMax);
    QM_MemXorList(b, &rebuilt->AddrList, 0, sources, n - 1, rebuilt->SectorCount, QM_XOR_SET_DESTINATION);
}

namespace {

void RebuildXorDone(QM_Ioc* block) {
    QM_CoreIoc* b = Core(block);
    if (!MemoryStepDone(b)) return;
    Merge(b);
}

// Lays each dirty line's dirty sectors over the old data read for it.
void Merge(QM_CoreIoc* b) {
    uint32_t count = 0;
    for (uint32_t j = 0; j + 1 < Members(b); j++) count += (b->ChildTable[j]->CacheStrategy & kMergeRead) != 0;
    if (count == 0) {
        ExpectCompletions(b, 1);
        b->ChildTable[0]->MemoryErrorSeen = 0;
        b->ChildTable[0]->pCallback = QM_FlushDirtyDataRAID5NonStripeWriteDoneMerge;
        QM_ScheduleCallback(b->ChildTable[0]);
        return;
    }
    ExpectCompletions(b, count);
    for (uint32_t j = 0; j + 1 < Members(b); j++) {
        QM_CoreIoc* c = b->ChildTable[j];
        if (c->CacheStrategy & kMergeRead) MergeInto(c, QM_FlushDirtyDataRAID5NonStripeWriteDoneMerge);
    }
}

}  // namespace

void QM_FlushDirtyDataRAID5NonStripeWriteDoneMerge(QM_Ioc* block) {
    QM_CoreIoc* c = Core(block);
    QM_CoreIoc* b = Stripe(c);
    if (c->MemoryErrorSeen) b->MemoryErrorSeen = 1;
    if (!LastIn(b) || !MemoryStepDone(b, nullptr, nullptr, false)) return;
    const uint32_t n = Members(b);
    ptr32<QM_AddrList>* sources = XorSources(b->ChildTable[0]);
    for (uint32_t j = 0; j + 1 < n; j++) {
        QM_CoreIoc* m = b->ChildTable[j];
        if ((m->CacheStrategy & kCovered) && (m->CacheStrategy & kDirty)) {
            // The line holds the whole span: its own buffers carry the new data.
            const uint32_t lo = static_cast<uint32_t>(m->LogicalSector % kChunk);
            const uint32_t hi = lo + m->SectorCount - 1;
            DropFresh(m);
            SpanOfLine(m, lo, hi);
            for (uint32_t k = 0; k < m->AddrList.MemAddrCount; k++)
                if (m->AddrList.pAddr[k].PhysicalAddr == 0)
                    QM_CorePrintf("QM_FlushDirtyDataRAID5NonStripeWriteDoneMerge() NO DATA FOUND\n");
        }
        sources[j] = &m->AddrList;
    }
    QM_CoreIoc* parity = ParityChild(b);
    b->pCallback = QM_FlushDirtyDataRAID5NonStripeWriteDoneXor;
    b->ReturnStatus = QM_STS_SUCCESS;
    QM_GaugeUp(QM_Stats.MemXorActive, QM_Stats.MemXorActiveMax);
    QM_MemXorList(b, &parity->AddrList, 0, sources, n - 1, parity->SectorCount, QM_XOR_SET_DESTINATION);
}

void QM_FlushDirtyDataRAID5NonStripeWriteDoneXor(QM_Ioc* block) {
    QM_CoreIoc* b = Core(block);
    if (!MemoryStepDone(b, QM_FlushDirtyDataRAID5NonStripeWriteDoneXor, &g_pointNonStripeXor)) return;
    InstallParity(b);
    for (uint32_t j = 0; j < Members(b); j++) {
        QM_CoreIoc* c = b->ChildTable[j];
        if (IsParity(b, j) || (c->CacheStrategy & (kDirty | kMedia))) c->CacheStrategy |= kWrite;
    }
    WriteSpans(b, QM_CachedStripeWriteWritesDone);
}

// ---- read-modify-write shape ---------------------------------------------------------------

void QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoneReserveMemory(QM_Ioc* block) {
    QM_CoreIoc* b = Stripe(block);
    const uint32_t n = Members(b);
    const Span s = DirtySpan(b);
    ExpectCompletions(b, n);
    for (uint32_t j = 0; j < n; j++) {
        QM_CoreIoc* c = b->ChildTable[j];
        bool read = false;
        if (IsParity(b, j)) {
            if (c->CacheStrategy & kCovered) {
                SpanOfLine(c, s.lo, s.hi);
                QM_Stats.ParityReadHit += 1;
            } else {
                SpanOfFresh(c, s.lo, s.hi);
                QM_Stats.ParityReadAccess += 1;
                read = true;
            }
        } else if (c->CacheStrategy & kDirty) {
            const QM_TagStatus st = StatusOf(c);
            SpanOfFresh(c, st.FirstDirty, st.LastDirty);
            QM_Stats.OldDataReadAccess += 1;
            read = true;
        }
        ReadOrSkip(c, QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoneReads, read);
    }
}

void QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoneReads(QM_Ioc* block) {
    QM_CoreIoc* c = Core(block);
    QM_CoreIoc* b = Stripe(c);
    if (c->CacheStrategy & kRead)
        QM_ForceErrorPoint(QM_FORCE_ERROR_PLAIN, QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoneReads, &g_pointRmwReads, c);
    if (!LastIn(b)) return;
    for (uint32_t j = 0; j < Members(b); j++)
        JudgeRead(b->ChildTable[j], "QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoneReads(ERROR)");
    if (FailedCount(b) > 0) {
        // Old data or old parity missing: the row is rebuilt instead, the failed member marked.
        for (uint32_t j = 0; j < Members(b); j++) DropFresh(b->ChildTable[j]);
        Decide(b);
        return;
    }
    RmwNext(b) = NextDirty(b, 0);
    QM_CoreIoc* first = b->ChildTable[RmwNext(b)];
    XorLineIntoParity(b, first, QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoXors);
}

// parity ^= old data of the line done: its dirty sectors go over the old data.
void QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoXors(QM_Ioc* block) {
    QM_CoreIoc* b = Core(block);
    if (!MemoryStepDone(b, QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoXors, &g_pointOldXor)) return;
    ExpectCompletions(b, 1);
    MergeInto(b->ChildTable[RmwNext(b)], QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoneMerge);
}

void QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoneMerge(QM_Ioc* block) {
    QM_CoreIoc* c = Core(block);
    QM_CoreIoc* b = Stripe(c);
    if (c->MemoryErrorSeen) b->MemoryErrorSeen = 1;
    if (!LastIn(b) || !MemoryStepDone(b, nullptr, nullptr, false)) return;
    c->AddrOffset = static_cast<uint32_t>(c->LogicalSector % kUnit) * 512;
    XorLineIntoParity(b, c, QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoFinalXors);
}

// parity ^= new data of the line done: the next line, or the writes.
void QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoFinalXors(QM_Ioc* block) {
    QM_CoreIoc* b = Core(block);
    if (!MemoryStepDone(b, QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoFinalXors, &g_pointNewXor)) return;
    RmwNext(b) = NextDirty(b, RmwNext(b) + 1);
    if (RmwNext(b) < Data(b)) {
        XorLineIntoParity(b, b->ChildTable[RmwNext(b)], QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoXors);
        return;
    }
    RmwWrites(b);
}

void QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoneWrite(QM_Ioc* block) {
    WritesDone(Core(block), QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoneWrite, &g_pointRmwWrite,
               "QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoneWrite(ERROR)");
}

// ---- stripe read ---------------------------------------------------------------------------

namespace {

// Step marks of a stripe-read child (its CacheStrategy word).
constexpr uint32_t kOwn = 0x4;         // its list holds its line's own buffers
constexpr uint32_t kTagDirty = 0x80;   // its line was dirty when the rebuild read it
constexpr uint32_t kMediaMark = 0x4000;// its read ended with a media error: rewritten once rebuilt
constexpr uint32_t kTouched = 0x8000;  // the read wants data of its chunk

uint32_t g_pointStripeRead, g_pointStripeReadMedia, g_pointStripeMove, g_pointStripeRebuildRead, g_pointStripeRebuildXor;

bool Touched(const QM_CoreIoc* c) { return (c->CacheStrategy & kTouched) != 0; }

// A clean line holding all of [sector, sector + count) serves it from its own buffers.
bool Serves(const QM_CoreIoc* c, bool needClean) {
    const QM_CacheTag* tag = c->pCacheTag;
    if (tag == nullptr || !QM_IsTagCovered(tag, c->LogicalSector, c->SectorCount)) return false;
    return !needClean || !QM_IsTagDirty(tag);
}

// Fills the child's own list for its window: the line's buffers, or fresh ones.
void WindowBuffers(QM_CoreIoc* c, bool own) {
    const uint32_t first = static_cast<uint32_t>(c->LogicalSector % kChunk);
    const uint32_t last = first + c->SectorCount - 1;
    c->CacheStrategy &= ~(kOwn | kFresh);
    if (own) {
        SpanOfLine(c, first, last);
        c->CacheStrategy |= kOwn;
    } else {
        SpanOfFresh(c, first, last);
    }
    c->AddrOffset = 0;  // windows start on a buffer
}

// Buffers of the chain go back; the lines' own stay theirs.
void GiveBackWindow(QM_CoreIoc* c) {
    DropFresh(c);
    c->CacheStrategy &= ~kOwn;
}

// Ends the read with `status` without data: every touched chunk takes its turn among the
// request's ordered moves without moving anything, then the lines are released.
void AbortStripeRead(QM_CoreIoc* s, uint32_t status) {
    s->ReturnStatus = status;
    uint32_t touched = 0;
    for (uint32_t j = 0; j < Members(s); j++) touched += Touched(s->ChildTable[j]);
    ExpectCompletions(s, touched);
    for (uint32_t j = 0; j < Members(s); j++) {
        QM_CoreIoc* c = s->ChildTable[j];
        if (!Touched(c)) continue;
        c->ReturnStatus = status;
        c->pCallback = QM_StripeReadDoneMemoryMove;
        QM_GaugeUp(QM_Stats.MemMoveActive, QM_Stats.MemMoveActiveMax);
        QM_SetPartial(c);
        QM_MemMoveListOrderedSkip(c);
    }
}

void StripeReadRead(QM_CoreIoc* c, QM_IocCallback next, bool read) {
    c->pCallback = next;
    c->ReturnStatus = QM_STS_SUCCESS;
    c->Flags = (c->Flags & ~(QM_IOC_WRITE | QM_IOC_PRE_IO_ERROR)) | QM_IOC_READ;
    if (!Maps(c)) c->Flags |= QM_IOC_PRE_IO_ERROR;
    if (read && !(c->Flags & QM_IOC_PRE_IO_ERROR)) {
        QM_DoBusIo(c);
        return;
    }
    QM_ScheduleCallback(c);
}

// The windows: from the read's first sector rounded down to a buffer, to the end of each chunk
// or of the read rounded up to a buffer.
void StripeWindows(QM_CoreIoc* s) {
    const uint32_t n = Members(s);
    const uint64_t row = s->ChildTable[0]->SavedLogicalSector;
    const uint64_t a = s->LogicalSector - s->LogicalSector % kUnit;
    uint64_t span = (s->SectorCount + (s->LogicalSector - a) + kUnit - 1) / kUnit * kUnit;
    s->StripeReadSpan = static_cast<uint16_t>(span);
    uint64_t at = a;
    for (uint32_t j = static_cast<uint32_t>((s->LogicalSector - row) / kChunk); j + 1 < n && span != 0; j++) {
        QM_CoreIoc* c = s->ChildTable[j];
        const uint64_t room = kChunk - at % kChunk;
        const uint64_t e = span < room ? span : room;
        c->LogicalSector = at;
        c->SectorCount = static_cast<uint32_t>(e);
        c->CacheStrategy |= kTouched;
        at += e;
        span -= e;
    }
}

void StripeRebuildXor(QM_Ioc* block);

}  // namespace

void QM_StartStripeRead(QM_CoreIoc* s) {
    if (RefuseStart(s)) return;
    s->pCallback = QM_StripeReadDoneGetIocs;
    QM_GetIocBlocking(s, s->ChildTable, Members(s));
}

void QM_StripeReadDoneGetIocs(QM_Ioc* block) {
    QM_CoreIoc* s = Core(block);
    const uint32_t n = Members(s);
    const uint64_t w = uint64_t{n - 1} * kChunk;
    const uint64_t row = s->LogicalSector - s->LogicalSector % w;
    s->ChildTableCount = n;
    s->ReturnStatus = QM_STS_SUCCESS;
    for (uint32_t j = 0; j < n; j++) {
        SetUpChild(s, j, row, false);
        QM_CoreIoc* c = s->ChildTable[j];
        c->Flags = (s->Flags & ~(QM_IOC_WRITE | QM_IOC_PRE_IO_ERROR)) | QM_IOC_READ;
        c->SavedLogicalSector = c->LogicalSector;
        c->MemoryErrorSeen = 0;
    }
    StripeWindows(s);
    LockParity(s, QM_StripeReadDoneGetParityLock);
}

void QM_StripeReadDoneGetParityLock(QM_Ioc* block) { LockData(Stripe(block), QM_StripeReadDoneGetDataLock); }

void QM_StripeReadDoneGetDataLock(QM_Ioc* block) {
    QM_CoreIoc* s = Stripe(block);
    if (!LastIn(s)) return;
    uint32_t skipped = 0, units = 0;
    for (uint32_t j = 0; j + 1 < Members(s); j++) {
        QM_CoreIoc* c = s->ChildTable[j];
        if (!Touched(c)) continue;
        units += Buffers(static_cast<uint32_t>(c->LogicalSector % kChunk),
                         static_cast<uint32_t>(c->LogicalSector % kChunk) + c->SectorCount - 1);
        if (!Maps(c)) skipped += 1;
    }
    if (skipped > 1) {
        // Two chunks out of reach: nothing can rebuild them.
        QM_CorePrintf("QM_StripeReadDoneGetDataLock(DOUBLE ERROR)\n");
        AbortStripeRead(s, QM_STS_IO_ERROR);
        return;
    }
    QM_CoreIoc* parity = ParityChild(s);
    QM_GetDataMemoryBlocking(parity, &parity->AddrList, units, 0, QM_StripeReadDoneGetMemory);
}

void QM_StripeReadDoneGetMemory(QM_Ioc* block) {
    QM_CoreIoc* s = Stripe(block);
    const uint32_t n = Members(s);
    uint32_t touched = 0, fresh = 0;
    bool missing = false;
    for (uint32_t j = 0; j + 1 < n; j++) {
        QM_CoreIoc* c = s->ChildTable[j];
        if (!Touched(c)) continue;
        touched += 1;
        const bool own = Serves(c, false);
        if (!own) fresh += c->SectorCount / kUnit;
    }
    if (fresh > QM_FreeDataBufferCount) {
        AbortStripeRead(s, QM_STS_IO_ERROR);
        return;
    }
    ExpectCompletions(s, touched);
    for (uint32_t j = 0; j + 1 < n; j++) {
        QM_CoreIoc* c = s->ChildTable[j];
        if (!Touched(c)) continue;
        WindowBuffers(c, Serves(c, false));
        c->ReturnStatus = QM_STS_SUCCESS;
        c->Flags = (c->Flags & ~(QM_IOC_WRITE | QM_IOC_PRE_IO_ERROR)) | QM_IOC_READ;
        if (!Maps(c)) {
            c->Flags |= QM_IOC_PRE_IO_ERROR;
            missing = missing || !(c->CacheStrategy & kOwn);
        }
    }
    for (uint32_t j = 0; j + 1 < n; j++) {
        QM_CoreIoc* c = s->ChildTable[j];
        if (!Touched(c)) continue;
        c->pCallback = QM_StripeReadDoneRead;
        if ((c->CacheStrategy & kOwn) || missing || (c->Flags & QM_IOC_PRE_IO_ERROR))
            QM_ScheduleCallback(c);
        else
            QM_DoBusIo(c);
    }
}

void QM_StripeReadDoneRead(QM_Ioc* block) {
    QM_CoreIoc* c = Core(block);
    QM_CoreIoc* s = Stripe(c);
    const bool read = !(c->CacheStrategy & kOwn) && !(c->Flags & QM_IOC_PRE_IO_ERROR);
    if (read && c->ReturnStatus == QM_STS_SUCCESS) {
        QM_ForceErrorPoint(QM_FORCE_ERROR_PLAIN, QM_StripeReadDoneRead, &g_pointStripeRead, c);
        QM_ForceErrorPoint(QM_FORCE_ERROR_BBR, QM_StripeReadDoneRead, &g_pointStripeReadMedia, c);
    }
    if (!LastIn(s)) return;
    const uint32_t n = Members(s);
    uint32_t failed = 0, last = n;
    bool media = false;
    for (uint32_t j = 0; j + 1 < n; j++) {
        QM_CoreIoc* m = s->ChildTable[j];
        if (!Touched(m) || (m->CacheStrategy & kOwn)) continue;
        if (m->Flags & QM_IOC_PRE_IO_ERROR) {
            failed += 1;
            last = j;
        } else if (m->ReturnStatus == QM_STS_MEDIA_ERROR) {
            failed += 1;
            last = j;
            media = true;
            m->CacheStrategy |= kMediaMark;
        } else if (m->ReturnStatus != QM_STS_SUCCESS) {
            failed += 1;
            last = j;
            ReportFailure(m, "QM_StripeReadDoneRead()");
            QM_SignalDriveError(m);
        }
    }
    if (failed > 1) {
        // A second chunk cannot be rebuilt: no data rather than wrong data.
        for (uint32_t j = 0; j < n; j++) GiveBackWindow(s->ChildTable[j]);
        AbortStripeRead(s, QM_UnrecoveredReadStatus(s, media));
        return;
    }
    if (failed == 1) {
        for (uint32_t j = 0; j < n; j++) GiveBackWindow(s->ChildTable[j]);
        s->FailedElementIndex = static_cast<uint16_t>(last);
        QM_CoreIoc* parity = ParityChild(s);
        QM_GetDataMemoryBlocking(parity, &parity->AddrList, n * kChunkBuffers, 0, QM_StripeReadRebuildDoneGetMemory);
        return;
    }
    // Dirty sectors go over what came from the disks.
    uint32_t merges = 0;
    for (uint32_t j = 0; j + 1 < n; j++) {
        QM_CoreIoc* m = s->ChildTable[j];
        merges += Touched(m) && !(m->CacheStrategy & kOwn) && QM_IsTagDirty(m->pCacheTag);
    }
    ExpectCompletions(s, merges == 0 ? 1 : merges);
    for (uint32_t j = 0; j + 1 < n; j++) {
        QM_CoreIoc* m = s->ChildTable[j];
        if (!Touched(m)) continue;
        m->ReturnStatus = QM_STS_SUCCESS;
        if (merges == 0) {
            m->pCallback = QM_StripeReadDoneMerge;
            QM_ScheduleCallback(m);
            return;
        }
        if (!(m->CacheStrategy & kOwn) && QM_IsTagDirty(m->pCacheTag)) MergeInto(m, QM_StripeReadDoneMerge);
    }
}

void QM_StripeReadDoneMerge(QM_Ioc* block) {
    QM_CoreIoc* c = Core(block);
    QM_CoreIoc* s = Stripe(c);
    if (c->MemoryErrorSeen) s->ReturnStatus = QM_STS_MEMORY_ERROR;
    if (!LastIn(s)) return;
    const uint32_t n = Members(s);
    uint32_t touched = 0;
    for (uint32_t j = 0; j + 1 < n; j++) touched += Touched(s->ChildTable[j]);
    ExpectCompletions(s, touched);
    uint64_t cur = s->LogicalSector;
    uint32_t remaining = s->SectorCount;
    QM_AddrList* list = s->pAddrList;
    uint32_t element = s->AddrElement, offset = s->AddrOffset;
    for (uint32_t j = 0; j + 1 < n; j++) {
        QM_CoreIoc* m = s->ChildTable[j];
        if (!Touched(m)) continue;
        const uint32_t d = static_cast<uint32_t>(cur - m->LogicalSector);
        const uint32_t room = m->SectorCount - d;
        const uint32_t g = room < remaining ? room : remaining;
        m->pCallback = QM_StripeReadDoneMemoryMove;
        QM_GaugeUp(QM_Stats.MemMoveActive, QM_Stats.MemMoveActiveMax);
        QM_SetPartial(m);
        QM_AddrList* at = list;
        const uint32_t atElement = element, atOffset = offset;
        QM_AdvanceScatterPosition(&list, &element, &offset, uint64_t{g} * 512);
        cur += g;
        remaining -= g;
        if (s->ReturnStatus != QM_STS_SUCCESS) {
            m->ReturnStatus = s->ReturnStatus;
            QM_MemMoveListOrderedSkip(m);
            continue;
        }
        QM_MemMoveListOrdered(m, at, atElement, atOffset, &m->AddrList, 0, d * 512, g);
    }
}

void QM_StripeReadDoneMemoryMove(QM_Ioc* block) {
    QM_CoreIoc* c = Core(block);
    QM_CoreIoc* s = Stripe(c);
    QM_GaugeDown(QM_Stats.MemMoveActive);
    QM_ForceErrorPoint(QM_FORCE_ERROR_MEM, QM_StripeReadDoneMemoryMove, &g_pointStripeMove, c);
    if (c->ReturnStatus == QM_STS_MEMORY_ERROR && s->ReturnStatus == QM_STS_SUCCESS) s->ReturnStatus = QM_STS_MEMORY_ERROR;
    if (c->ReturnStatus != QM_STS_SUCCESS && s->ReturnStatus == QM_STS_SUCCESS) s->ReturnStatus = c->ReturnStatus;
    if (!LastIn(s)) return;
    ToRequest(s, s->ReturnStatus);
    const uint32_t n = Members(s);
    for (uint32_t j = 0; j < n; j++) {
        QM_CoreIoc* m = s->ChildTable[j];
        // What the disks gave enters the lines (a line's own buffers are there already).
        if (Touched(m) && (m->CacheStrategy & kFresh) && s->ReturnStatus == QM_STS_SUCCESS) {
            m->SectorStart = m->LogicalSector;
            QM_SetCleanValidBitsRead(m);
            m->CacheStrategy &= ~kFresh;
        }
        GiveBackWindow(m);
        if (m->pCacheTag != nullptr)
            if (QM_CacheTag* tag = QM_ReleaseCacheLockLast(m)) DisposeLine(tag, false);
        m->pCacheTag = nullptr;
    }
    EndStripe(s);
}

// ---- rebuild of one chunk ------------------------------------------------------------------

void QM_StripeReadRebuildDoneGetMemory(QM_Ioc* block) {
    QM_CoreIoc* s = Stripe(block);
    const uint32_t n = Members(s);
    ExpectCompletions(s, n - 1);
    for (uint32_t j = 0; j < n; j++) {
        QM_CoreIoc* c = s->ChildTable[j];
        c->CacheStrategy &= ~kTagDirty;
        c->LogicalSector = LineOf(c);
        c->SectorCount = kChunk;
        if (j + 1 < n && QM_IsTagDirty(c->pCacheTag)) c->CacheStrategy |= kTagDirty;
        // A clean line holding the whole chunk gives it; everything else comes from the disks.
        const bool own = j != s->FailedElementIndex && Serves(c, true);
        if (own) {
            SpanOfLine(c, 0, kChunk - 1);
            c->CacheStrategy |= kOwn;
        } else {
            SpanOfFresh(c, 0, kChunk - 1);
        }
    }
    for (uint32_t j = 0; j < n; j++) {
        QM_CoreIoc* c = s->ChildTable[j];
        if (j == s->FailedElementIndex) continue;
        StripeReadRead(c, QM_StripeReadRebuildDoneRead, !(c->CacheStrategy & kOwn));
    }
}

void QM_StripeReadRebuildDoneRead(QM_Ioc* block) {
    QM_CoreIoc* c = Core(block);
    QM_CoreIoc* s = Stripe(c);
    const bool read = !(c->CacheStrategy & kOwn) && !(c->Flags & QM_IOC_PRE_IO_ERROR);
    if (read) QM_ForceErrorPoint(QM_FORCE_ERROR_PLAIN, QM_StripeReadRebuildDoneRead, &g_pointStripeRebuildRead, c);
    if (!LastIn(s)) return;
    const uint32_t n = Members(s);
    bool failed = false, media = (s->ChildTable[s->FailedElementIndex]->CacheStrategy & kMediaMark) != 0;
    for (uint32_t j = 0; j < n; j++) {
        QM_CoreIoc* m = s->ChildTable[j];
        if (j == s->FailedElementIndex || (m->CacheStrategy & kOwn)) continue;
        // A member skipped here has nothing to give: that is a second failure too.
        if (m->Flags & QM_IOC_PRE_IO_ERROR) {
            failed = true;
        } else if (m->ReturnStatus != QM_STS_SUCCESS) {
            failed = true;
            media |= m->ReturnStatus == QM_STS_MEDIA_ERROR;
            ReportFailure(m, "QM_StripeReadRebuildDoneRead()");
            QM_SignalDriveError(m);
        }
    }
    if (failed) {
        for (uint32_t j = 0; j < n; j++) GiveBackWindow(s->ChildTable[j]);
        AbortStripeRead(s, QM_UnrecoveredReadStatus(s, media));
        return;
    }
    if (MergeTornRow(s, s->FailedElementIndex, StripeRebuildXor)) return;
    s->ReturnStatus = QM_STS_SUCCESS;
    StripeRebuildXor(s);
}

namespace {
void StripeRebuildXor(QM_Ioc* block) {
    QM_CoreIoc* s = Core(block);
    const uint32_t n = Members(s);
    if (s->ReturnStatus != QM_STS_SUCCESS) {
        for (uint32_t j = 0; j < n; j++) GiveBackWindow(s->ChildTable[j]);
        AbortStripeRead(s, QM_STS_MEMORY_ERROR);
        return;
    }
    QM_CoreIoc* rebuilt = s->ChildTable[s->FailedElementIndex];
    ptr32<QM_AddrList>* sources = XorSources(rebuilt);
    uint32_t k = 0;
    for (uint32_t j = 0; j < n; j++)
        if (j != s->FailedElementIndex) sources[k++] = &s->ChildTable[j]->AddrList;
    s->pCallback = QM_StripeReadRebuildDoneXor;
    QM_GaugeUp(QM_Stats.MemXorActive, QM_Stats.MemXorActiveMax);
    QM_MemXorList(s, &rebuilt->AddrList, 0, sources, n - 1, kChunk, QM_XOR_SET_DESTINATION);
}
}  // namespace

void QM_StripeReadRebuildDoneXor(QM_Ioc* block) {
    QM_CoreIoc* s = Core(block);
    QM_GaugeDown(QM_Stats.MemXorActive);
    QM_ForceErrorPoint(QM_FORCE_ERROR_MEM, QM_StripeReadRebuildDoneXor, &g_pointStripeRebuildXor, s);
    const uint32_t n = Members(s);
    if (s->ReturnStatus != QM_STS_SUCCESS) {
        for (uint32_t j = 0; j < n; j++) GiveBackWindow(s->ChildTable[j]);
        AbortStripeRead(s, QM_STS_MEMORY_ERROR);
        return;
    }
    QM_CoreIoc* rebuilt = s->ChildTable[s->FailedElementIndex];
    if (rebuilt->CacheStrategy & kMediaMark) {
        // The rebuilt chunk goes back over the bad sectors.
        rebuilt->CacheStrategy &= ~kMediaMark;
        rebuilt->pCallback = QM_StripeReadRebuildMediumError;
        rebuilt->ReturnStatus = QM_STS_SUCCESS;
        rebuilt->Flags = (rebuilt->Flags & ~(QM_IOC_READ | QM_IOC_PRE_IO_ERROR)) | QM_IOC_WRITE;
        rebuilt->pAddrList = &rebuilt->AddrList;
        rebuilt->AddrElement = 0;
        rebuilt->AddrOffset = 0;
        if (Maps(rebuilt)) {
            QM_DoBusIo(rebuilt);
        } else {
            rebuilt->ReturnStatus = QM_STS_IO_ERROR;
            QM_ScheduleCallback(rebuilt);
        }
        return;
    }
    uint32_t merges = 0;
    for (uint32_t j = 0; j + 1 < n; j++) merges += (s->ChildTable[j]->CacheStrategy & kTagDirty) != 0;
    ExpectCompletions(s, merges == 0 ? 1 : merges);
    if (merges == 0) {
        s->ChildTable[0]->MemoryErrorSeen = 0;
        s->ChildTable[0]->pCallback = QM_StripeReadRebuildDoneMerge;
        QM_ScheduleCallback(s->ChildTable[0]);
        return;
    }
    for (uint32_t j = 0; j + 1 < n; j++) {
        QM_CoreIoc* c = s->ChildTable[j];
        if (c->CacheStrategy & kTagDirty) MergeInto(c, QM_StripeReadRebuildDoneMerge);
    }
}

void QM_StripeReadRebuildMediumError(QM_Ioc* block) {
    QM_CoreIoc* c = Core(block);
    QM_CoreIoc* s = Stripe(c);
    if (c->ReturnStatus != QM_STS_SUCCESS) {
        ReportFailure(c, "QM_StripeReadRebuildMediumError()");
        QM_SignalDriveError(c);
    }
    c->ReturnStatus = QM_STS_SUCCESS;
    c->Flags = (c->Flags & ~QM_IOC_WRITE) | QM_IOC_READ;
    QM_GaugeUp(QM_Stats.MemXorActive, QM_Stats.MemXorActiveMax);  // the exclusive-or's end runs again
    s->pCallback = QM_StripeReadRebuildDoneXor;
    QM_ScheduleCallback(s);
}

void QM_StripeReadRebuildDoneMerge(QM_Ioc* block) {
    QM_CoreIoc* c = Core(block);
    QM_CoreIoc* s = Stripe(c);
    if (c->MemoryErrorSeen) s->MemoryErrorSeen = 1;
    if (!LastIn(s)) return;
    const uint32_t n = Members(s);
    if (s->MemoryErrorSeen) {
        s->MemoryErrorSeen = 0;
        for (uint32_t j = 0; j < n; j++) GiveBackWindow(s->ChildTable[j]);
        AbortStripeRead(s, QM_STS_MEMORY_ERROR);
        return;
    }
    // Every chunk of the row, the rebuilt one included, is now the lines' clean data; the
    // second pass finds the read's windows in the cache.
    for (uint32_t j = 0; j < n; j++) {
        QM_CoreIoc* m = s->ChildTable[j];
        // (a dirty parity line keeps what it holds)
        const bool keep = j + 1 == n && QM_IsTagDirty(m->pCacheTag);
        if ((m->CacheStrategy & kFresh) && !keep) {
            m->SectorStart = m->LogicalSector;
            QM_SetCleanValidBitsRead(m);
            m->CacheStrategy &= ~kFresh;
        }
        DropFresh(m);
        m->CacheStrategy &= ~(kOwn | kTagDirty);
    }
    StripeWindows(s);
    QM_CoreIoc* parity = ParityChild(s);
    parity->pCallback = QM_StripeReadDoneGetMemory;
    QM_ScheduleCallback(parity);
}
