// Parity-array writes of part of a stripe, write-back off.  The read-modify-write re-reads the
// stripe in a common window, merges the new data and computes the parity afresh; the small write
// of one chunk reads the old data and old parity of exactly the written sectors (new parity =
// old parity ^ old data ^ new data).  A member's old data that cannot be read is rebuilt from the
// rest of the row first.  No member is written from a buffer that no successful read, move,
// rebuild or exclusive-or filled: a failure the chain cannot repair writes nothing and ends with
// 25 (57 for a memory error).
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

// Step flags of a member child (its CacheStrategy; the chains' children have no strategy).
constexpr uint32_t kHit = 0x4;         // its buffers are its line's own (the window was valid)
constexpr uint32_t kNoNewData = 0x10;  // receives no new data
constexpr uint32_t kNotRead = 0x100;   // its old data has not been read
constexpr uint32_t kReadOut = 0x1000;  // a member read of it went out (its completion is a fault point)
constexpr uint32_t kNoWrite = 0x2000;  // its buffers hold nothing that may reach the member

// WriteStepFlags of a read-modify-write stripe block.
constexpr uint32_t kRebuilt = 0x100;   // the failed member's old data was rebuilt
constexpr uint32_t kMerged = 0x200;    // the new data's moves were issued
constexpr uint32_t kAbandon = 0x400;   // nothing is written; the request has its status
// WriteStepFlags of a partial-write stripe block.
constexpr uint32_t kDataHit = 0x1;     // the old data is valid in the data line
constexpr uint32_t kParityHit = 0x2;   // the old parity is valid in the parity line

uint64_t StripeStart(const QM_CoreIoc* s) {
    const uint64_t w = uint64_t{Members(s) - 1} * kChunk;
    return s->LogicalSector - s->LogicalSector % w;
}

// Maps a child; a member that cannot be reached is marked skipped.  True when it can.
bool MapMember(QM_CoreIoc* c) {
    if (c->pLogicalDevice->pLogicalToPhysical(c) != 0) {
        c->Flags |= QM_IOC_PRE_IO_ERROR;
        return false;
    }
    c->Flags &= ~QM_IOC_PRE_IO_ERROR;
    return true;
}
bool Skipped(const QM_CoreIoc* c) { return (c->Flags & QM_IOC_PRE_IO_ERROR) != 0; }

// Points the child's own list at `count` buffers for the slots from `slot` on: the line's own
// buffers when `own`, else free ones.
void ListBuffers(QM_CoreIoc* c, uint32_t slot, uint32_t count, bool own) {
    c->AddrList.MemAddrCount = static_cast<uint8_t>(count);
    c->AddrList.MemoryId = QM_CacheBufMemoryId;
    c->AddrList.pMoreAddr = nullptr;
    if (!own) {
        TakeChunkBuffers(c, count);
        return;
    }
    for (uint32_t i = 0; i < count; i++) c->AddrList.pAddr[i] = QM_AddrElement{c->pCacheTag->MiniTag.pBuffer[slot + i], kBufferBytes};
}

// Starts the member reads and queued completions of `go` after the fan-in is set: a completion
// that comes back at once must find the count in place, and nothing is touched after the last.
void Issue(QM_CoreIoc* s, QM_CoreIoc* const* go, uint32_t count) {
    ExpectCompletions(s, count);
    for (uint32_t i = 0; i < count; i++) {
        QM_CoreIoc* c = go[i];
        if ((c->CacheStrategy & kHit) || Skipped(c)) {
            QM_ScheduleCallback(c);
        } else {
            c->CacheStrategy |= kReadOut;
            QM_DoBusIo(c);
        }
    }
}

bool TookReadOut(QM_CoreIoc* c) {
    const bool out = (c->CacheStrategy & kReadOut) != 0;
    c->CacheStrategy &= ~kReadOut;
    return out;
}

uint32_t g_rmwRead, g_rmwReadMemory, g_rmwReadMedia, g_rmwRebuild, g_rmwMove, g_rmwXor, g_rmwWrites;
uint32_t g_nswRead, g_nswReadMedia, g_nswOldXor, g_nswNewData, g_nswGenXor, g_nswWrites;
uint32_t g_nswRebuildRead, g_nswRebuildMedia, g_nswParityMove, g_nswRebuildXor;

// ---- read-modify-write --------------------------------------------------------------------

void RmwAfterReads(QM_CoreIoc* s);
void RmwMerge(QM_CoreIoc* s);

void RmwRelease(QM_CoreIoc* s, Settle how) {
    for (uint32_t j = 0; j < Members(s); j++) ReleaseChild(s->ChildTable[j], how, false);
}
void RmwCachedWritesDone(QM_Ioc* block);

// Ends the chain without writing: the lines keep nothing of it.  Before the merge the data
// children still take their turns among the request's ordered moves (without data).
void RmwAbandon(QM_CoreIoc* s, uint32_t status) {
    ToRequest(s, status);
    s->WriteStepFlags |= kAbandon;
    if (!(s->WriteStepFlags & kMerged)) {
        RmwMerge(s);
        return;
    }
    RmwRelease(s, Settle::kDrop);
    EndStripe(s);
}

// A dirty line in the row: its data is newer than the members, so neither the old data read
// from them nor the buffers installed over it at the end would be right.  Each chunk the request
// touches joins the cache through the cached write path instead (as dirty data, written back
// with its row later); the other lines are let go unchanged.
void RmwHandRowToCache(QM_CoreIoc* s) {
    const uint32_t n = Members(s);
    const uint64_t start = StripeStart(s);
    QM_AddrList* list = s->pAddrList;
    uint32_t element = s->AddrElement, offset = s->AddrOffset;
    uint64_t p = s->LogicalSector;
    uint32_t r = s->SectorCount;
    QM_CoreIoc* go[QM_CHILD_TABLE_SIZE];
    uint32_t m = 0;
    for (uint32_t j = 0; j + 1 < n; j++) {
        QM_CoreIoc* c = s->ChildTable[j];
        const uint64_t chunk = start + uint64_t{j} * kChunk;
        if (r == 0 || p < chunk || p >= chunk + kChunk) continue;
        const uint32_t v = static_cast<uint32_t>(chunk + kChunk - p < r ? chunk + kChunk - p : r);
        c->LogicalSector = c->SectorStart = p;
        c->SectorCount = v;
        c->Flags = s->Flags & ~(QM_IOC_PRE_IO_ERROR | QM_IOC_LAST_PARTIAL);
        c->CacheStrategy = s->CacheStrategy | QM_CACHE_STRATEGY_WRITE_BACK | QM_CACHE_STRATEGY_BUFFERED;
        c->pAddrList = list;
        c->AddrElement = element;
        c->AddrOffset = offset;
        c->ChildTable[0] = c;
        c->ChildTableCount = 1;
        c->ChildCount = 1;
        c->ChildDoneCount = 0;
        c->MemoryErrorSeen = 0;
        c->RegionRetryCount = 0;
        c->pStream = s->pStream;
        go[m++] = c;
        s->ChildTable[j] = nullptr;  // its own path frees it
        p += v;
        r -= v;
        if (r > 0) QM_AdvanceScatterPosition(&list, &element, &offset, uint64_t{v} * 512);
    }
    for (uint32_t j = 0; j < n; j++) {
        QM_CoreIoc* c = s->ChildTable[j];
        if (c == nullptr) continue;
        ReleaseChild(c, Settle::kKeep, j + 1 == n);
        QM_FreeIoc(c);
        s->ChildTable[j] = nullptr;
    }
    s->pCallback = RmwCachedWritesDone;
    ExpectCompletions(s, m);
    for (uint32_t i = 0; i < m; i++) QM_GenericIoGetLockDoneWrite(go[i]);
}

void RmwCachedWritesDone(QM_Ioc* block) {
    QM_CoreIoc* s = Core(block);
    ToRequest(s, s->ReturnStatus);
    EndStripe(s);
}

// The new data goes into the data children's windows; with kAbandon every such child only takes
// its turn among the request's ordered moves.
void RmwMerge(QM_CoreIoc* s) {
    const uint32_t n = Members(s);
    const uint64_t start = StripeStart(s);
    const QM_CoreIoc* parity = ParityChild(s);
    const uint32_t h = static_cast<uint32_t>(parity->LogicalSector % kChunk);
    const uint32_t f = parity->SectorCount;
    s->SavedAddrList = s->pAddrList;
    s->SavedAddrElement = s->AddrElement;
    s->SavedAddrOffset = s->AddrOffset;
    s->SavedSectorCount = s->SectorCount;
    s->SavedLogicalSector = s->LogicalSector;
    QM_AddrList* list = s->pAddrList;
    uint32_t element = s->AddrElement, offset = s->AddrOffset;
    uint64_t p = s->LogicalSector;
    uint32_t r = s->SectorCount;
    QM_CoreIoc* go[QM_CHILD_TABLE_SIZE];
    uint32_t m = 0;
    for (uint32_t j = 0; j + 1 < n; j++) {
        QM_CoreIoc* c = s->ChildTable[j];
        c->CacheStrategy |= kNoNewData;
        const uint64_t window = start + uint64_t{j} * kChunk + h;
        if (r == 0 || p < window || p >= window + f) continue;
        c->CacheStrategy &= ~kNoNewData;
        const uint32_t o = static_cast<uint32_t>(p - window);
        const uint32_t v = f - o < r ? f - o : r;
        c->AddrElement = o / 32;
        c->AddrOffset = (o % 32) * 512;
        c->SavedAddrList = list;
        c->SavedAddrElement = element;
        c->SavedAddrOffset = offset;
        c->SavedSectorCount = v;
        c->SavedLogicalSector = p;
        go[m++] = c;
        p += v;
        r -= v;
        if (r > 0) QM_AdvanceScatterPosition(&list, &element, &offset, uint64_t{v} * 512);
    }
    s->WriteStepFlags |= kMerged;
    if (m == 0) {  // a window the request misses: never the case for a range inside the stripe
        if (!(s->WriteStepFlags & kAbandon)) ToRequest(s, QM_STS_IO_ERROR);
        RmwRelease(s, Settle::kDrop);
        EndStripe(s);
        return;
    }
    ExpectCompletions(s, m);
    for (uint32_t i = 0; i < m; i++) {
        QM_CoreIoc* c = go[i];
        c->pCallback = QM_UncachedRMWStripeDoneMemoryMove;
        QM_GaugeUp(QM_Stats.MemMoveActive, QM_Stats.MemMoveActiveMax);
        QM_SetPartial(c);
        if (s->WriteStepFlags & kAbandon)
            QM_MemMoveListOrderedSkip(c);
        else
            QM_MemMoveListOrdered(c, &c->AddrList, c->AddrElement, c->AddrOffset, c->SavedAddrList, c->SavedAddrElement,
                                  c->SavedAddrOffset, c->SavedSectorCount);
    }
}

// The failed member's old data: every other member's window xored into its buffers.
void RmwRebuildXor(QM_CoreIoc* s) {
    const uint32_t n = Members(s);
    const uint32_t failed = s->FailedElementIndex;
    for (uint32_t j = 0; j < n; j++) {
        const QM_CoreIoc* c = s->ChildTable[j];
        if (j == failed || (!Skipped(c) && c->ReturnStatus == QM_STS_SUCCESS)) continue;
        // A second member is unreadable: the row cannot give the old data.
        RmwAbandon(s, c->ReturnStatus == QM_STS_MEMORY_ERROR ? QM_STS_MEMORY_ERROR : QM_STS_IO_ERROR);
        return;
    }
    QM_CoreIoc* x = s->ChildTable[failed];
    x->Flags &= ~QM_IOC_PRE_IO_ERROR;
    x->ReturnStatus = QM_STS_SUCCESS;
    s->WriteStepFlags |= kRebuilt;
    ptr32<QM_AddrList>* sources = XorSources(x);
    uint32_t k = 0;
    for (uint32_t j = 0; j < n; j++)
        if (j != failed) sources[k++] = &s->ChildTable[j]->AddrList;
    ExpectCompletions(s, 1);
    x->pCallback = QM_UncachedRMWStripeDoneRead;
    QM_MemXorList(x, &x->AddrList, 0, sources, n - 1, x->SectorCount, QM_XOR_SET_DESTINATION);
}

// Judges the members once their old data is in (or known unavailable).
void RmwAfterReads(QM_CoreIoc* s) {
    const uint32_t n = Members(s);
    uint32_t failed = 0, index = 0;
    bool memory = false;
    for (uint32_t j = 0; j < n; j++) {
        QM_CoreIoc* c = s->ChildTable[j];
        if (Skipped(c)) {
            failed += 1;
            index = j;
        } else if (c->ReturnStatus == QM_STS_MEMORY_ERROR) {
            memory = true;
        } else if (c->ReturnStatus != QM_STS_SUCCESS) {
            ReportFailure(c, "QM_UncachedRMWStripeDoneRead()");
            if (c->ReturnStatus != QM_STS_MEDIA_ERROR) QM_SignalDriveError(c);
            failed += 1;
            index = j;
        }
    }
    if (memory) {
        RmwAbandon(s, QM_STS_MEMORY_ERROR);
        return;
    }
    // Two members without old data, or a rebuilt one still failing: nothing consistent can be written.
    if (failed >= 2 || (failed == 1 && (s->WriteStepFlags & kRebuilt))) {
        RmwAbandon(s, QM_STS_IO_ERROR);
        return;
    }
    if (failed == 0 || index == n - 1) {  // a missing parity member needs no old data: it is not written
        RmwMerge(s);
        return;
    }
    s->FailedElementIndex = static_cast<uint16_t>(index);
    // Every other member's old data is needed; all are mapped before any read goes out, so a
    // second missing member ends the chain with nothing in flight.
    QM_CoreIoc* go[QM_CHILD_TABLE_SIZE];
    uint32_t m = 0;
    for (uint32_t j = 0; j < n; j++) {
        QM_CoreIoc* c = s->ChildTable[j];
        if (j == index || !(c->CacheStrategy & kNotRead)) continue;
        c->CacheStrategy &= ~kNotRead;
        if (c->CacheStrategy & kHit) continue;  // its line's buffers hold the old data
        if (!MapMember(c)) {
            RmwAbandon(s, QM_STS_IO_ERROR);
            return;
        }
        c->ReturnStatus = QM_STS_SUCCESS;
        c->pCallback = QM_UncachedRMWStripeDoneRebuildRead;
        go[m++] = c;
    }
    if (m == 0) {
        RmwRebuildXor(s);
        return;
    }
    Issue(s, go, m);
}

// ---- partial-stripe write -------------------------------------------------------------------

QM_CoreIoc* DataChild(QM_CoreIoc* s) { return s->ChildTable[0]; }
QM_CoreIoc* PartialParity(QM_CoreIoc* s) { return s->ChildTable[1]; }
uint32_t InUnit(const QM_CoreIoc* s) { return static_cast<uint32_t>(s->LogicalSector % 32); }
uint32_t FirstSlot(const QM_CoreIoc* s) { return static_cast<uint32_t>(s->LogicalSector / 32) % kChunkBuffers; }
uint32_t DataPosition(const QM_CoreIoc* s) { return static_cast<uint32_t>((s->LogicalSector / kChunk) % (Members(s) - 1)); }

// The chain's own buffers for the touched slots: the line's buffer where it has one (taken out of
// the line unless the range was valid there), else a free one.
void ListSlots(QM_CoreIoc* c, uint32_t first, uint32_t count, bool hit) {
    QM_CacheTag* tag = c->pCacheTag;
    c->AddrList.MemAddrCount = static_cast<uint8_t>(count);
    c->AddrList.MemoryId = QM_CacheBufMemoryId;
    c->AddrList.pMoreAddr = nullptr;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t address = tag->MiniTag.pBuffer[first + i];
        if (address != 0 && !hit) {
            tag->MiniTag.pBuffer[first + i] = 0;
            tag->ValidMask[first + i] = 0;
        } else if (address == 0) {
            address = QM_ppFreeDataBufferStack[--QM_FreeDataBufferCount];
        }
        c->AddrList.pAddr[i] = QM_AddrElement{address, kBufferBytes};
    }
}

void AtWrittenSectors(QM_CoreIoc* s, QM_CoreIoc* c) {
    c->pAddrList = &c->AddrList;
    c->AddrElement = 0;
    c->AddrOffset = InUnit(s) * 512;
}

bool MemoryFailed(QM_CoreIoc* s) {
    if (s->ReturnStatus == QM_STS_MEMORY_ERROR) s->MemoryErrorSeen = 1;
    return s->MemoryErrorSeen != 0;
}

// The exclusive-or of the data child's written sectors into the parity child's (flags 0: into).
void XorDataIntoParity(QM_CoreIoc* s) {
    ptr32<QM_AddrList>* sources = XorSources(DataChild(s));
    sources[0] = &DataChild(s)->AddrList;
    QM_MemXorList(s, &PartialParity(s)->AddrList, InUnit(s) * 512, sources, 1, s->SectorCount, 0);
}

}  // namespace

// ---- read-modify-write of a stripe ------------------------------------------------------------

void QM_StartUncachedRMWStripe(QM_CoreIoc* s) {
    if (RefuseStart(s)) return;
    s->pCallback = QM_UncachedRMWStripeDoneGetIocs;
    QM_GetIocBlocking(s, s->ChildTable, Members(s));
}

void QM_UncachedRMWStripeDoneGetIocs(QM_Ioc* block) {
    QM_CoreIoc* s = Core(block);
    const uint32_t n = Members(s);
    const uint64_t start = StripeStart(s);
    s->ChildTableCount = n;
    s->WriteStepFlags = 0;
    s->MemoryErrorSeen = 0;
    for (uint32_t j = 0; j < n; j++) {
        SetUpChild(s, j, start, false);
        s->ChildTable[j]->CoreFlags &= ~0xFFu;
    }
    LockParity(s, QM_UncachedRMWStripeDoneParityLock);
}

void QM_UncachedRMWStripeDoneParityLock(QM_Ioc* block) { LockData(Stripe(block), QM_UncachedRMWStripeDoneGetLocks); }

void QM_UncachedRMWStripeDoneGetLocks(QM_Ioc* block) {
    QM_CoreIoc* s = Stripe(block);
    if (!LastIn(s)) return;
    const uint32_t n = Members(s);
    for (uint32_t j = 0; j < n; j++) {
        if (QM_IsTagDirty(s->ChildTable[j]->pCacheTag)) {
            RmwHandRowToCache(s);
            return;
        }
    }
    // The read window: whole chunks when the request crosses one, else the 16 KB buffers it touches.
    const uint64_t l = s->LogicalSector;
    uint32_t h = 0, f = kChunk;
    if (l / kChunk == (l + s->SectorCount - 1) / kChunk) {
        h = static_cast<uint32_t>(l % kChunk) / 32 * 32;
        f = (s->SectorCount + static_cast<uint32_t>(l % 32) + 31) / 32 * 32;
    }
    const uint64_t start = StripeStart(s);
    for (uint32_t j = 0; j < n; j++) {
        QM_CoreIoc* c = s->ChildTable[j];
        c->LogicalSector = (j + 1 == n ? start : start + uint64_t{j} * kChunk) + h;
        c->SectorCount = f;
    }
    ExpectCompletions(s, n);
    QM_CoreIoc* parity = ParityChild(s);
    QM_GetDataMemoryBlocking(parity, &parity->AddrList, n * kChunkBuffers, 0, QM_UncachedRMWStripeDoneGetBuffers);
}

void QM_UncachedRMWStripeDoneGetBuffers(QM_Ioc* block) {
    QM_CoreIoc* s = Stripe(block);
    const uint32_t n = Members(s);
    const uint64_t first = s->LogicalSector, end = s->LogicalSector + s->SectorCount;
    QM_CoreIoc* go[QM_CHILD_TABLE_SIZE];
    uint32_t m = 0;
    for (uint32_t j = 0; j < n; j++) {
        QM_CoreIoc* c = s->ChildTable[j];
        const uint32_t f = c->SectorCount;
        c->ReturnStatus = QM_STS_SUCCESS;
        c->Flags = QM_IOC_READ;
        c->pCallback = QM_UncachedRMWStripeDoneRead;
        c->CacheStrategy = 0;
        QM_Stats.RMWCacheAccesses += 1;
        const bool hit = QM_IsTagCovered(c->pCacheTag, c->LogicalSector, f) != 0;
        if (hit) {
            QM_Stats.RMWCacheHits += 1;
            c->CacheStrategy |= kHit;
        }
        ListBuffers(c, static_cast<uint32_t>(c->LogicalSector % kChunk) / 32, f / 32, hit);
        MapMember(c);
        const bool needsOld = j + 1 < n && (c->LogicalSector < first || c->LogicalSector + f > end);
        if (needsOld)
            go[m++] = c;
        else
            c->CacheStrategy |= kNotRead;
    }
    if (m == 0) {  // only a whole stripe needs no old data; handled all the same
        RmwAfterReads(s);
        return;
    }
    Issue(s, go, m);
}

void QM_UncachedRMWStripeDoneRead(QM_Ioc* block) {
    QM_CoreIoc* c = Core(block);
    QM_CoreIoc* s = Stripe(c);
    if (TookReadOut(c)) {
        QM_ForceErrorPoint(QM_FORCE_ERROR_PLAIN, QM_UncachedRMWStripeDoneRead, &g_rmwRead, c);
        QM_ForceErrorPoint(QM_FORCE_ERROR_MEM, QM_UncachedRMWStripeDoneRead, &g_rmwReadMemory, c);
        QM_ForceErrorPoint(QM_FORCE_ERROR_BBR, QM_UncachedRMWStripeDoneRead, &g_rmwReadMedia, c);
    }
    if (!LastIn(s)) return;
    RmwAfterReads(s);
}

void QM_UncachedRMWStripeDoneRebuildRead(QM_Ioc* block) {
    QM_CoreIoc* c = Core(block);
    QM_CoreIoc* s = Stripe(c);
    if (TookReadOut(c)) QM_ForceErrorPoint(QM_FORCE_ERROR_PLAIN, QM_UncachedRMWStripeDoneRebuildRead, &g_rmwRebuild, c);
    if (c->ReturnStatus != QM_STS_SUCCESS) {
        ReportFailure(c, "QM_UncachedRMWStripeDoneRebuildRead()");
        QM_SignalDriveError(c);
    }
    if (!LastIn(s)) return;
    RmwRebuildXor(s);
}

void QM_UncachedRMWStripeDoneMemoryMove(QM_Ioc* block) {
    QM_CoreIoc* c = Core(block);
    QM_CoreIoc* s = Stripe(c);
    QM_GaugeDown(QM_Stats.MemMoveActive);
    if (!(s->WriteStepFlags & kAbandon)) {
        QM_ForceErrorPoint(QM_FORCE_ERROR_MEM, QM_UncachedRMWStripeDoneMemoryMove, &g_rmwMove, c);
        if (c->ReturnStatus == QM_STS_MEMORY_ERROR) s->MemoryErrorSeen = 1;
    }
    if (!LastIn(s)) return;
    if (s->WriteStepFlags & kAbandon) {
        RmwRelease(s, Settle::kDrop);
        EndStripe(s);
        return;
    }
    if (s->MemoryErrorSeen) {
        RmwAbandon(s, QM_STS_MEMORY_ERROR);
        return;
    }
    const uint32_t n = Members(s);
    ptr32<QM_AddrList>* sources = XorSources(s->ChildTable[0]);
    for (uint32_t j = 0; j + 1 < n; j++) sources[j] = &s->ChildTable[j]->AddrList;
    QM_CoreIoc* parity = ParityChild(s);
    s->pCallback = QM_UncachedRMWStripeDoneXor;
    QM_GaugeUp(QM_Stats.MemXorActive, QM_Stats.MemXorActiveMax);
    QM_MemXorList(s, &parity->AddrList, 0, sources, n - 1, parity->SectorCount, QM_XOR_SET_DESTINATION);
}

void QM_UncachedRMWStripeDoneXor(QM_Ioc* block) {
    QM_CoreIoc* s = Core(block);
    QM_GaugeDown(QM_Stats.MemXorActive);
    const uint32_t n = Members(s);
    bool memory = s->ReturnStatus == QM_STS_MEMORY_ERROR;
    for (uint32_t j = 0; j < n; j++) {
        QM_CoreIoc* c = s->ChildTable[j];
        c->ReturnStatus = QM_STS_SUCCESS;
        QM_ForceErrorPoint(QM_FORCE_ERROR_MEM, QM_UncachedRMWStripeDoneXor, &g_rmwXor, c);
        memory = memory || c->ReturnStatus == QM_STS_MEMORY_ERROR;
    }
    if (memory) {
        RmwAbandon(s, QM_STS_MEMORY_ERROR);
        return;
    }
    uint32_t unchanged = 0;
    for (uint32_t j = 0; j + 1 < n; j++) {
        QM_CoreIoc* c = s->ChildTable[j];
        if (!(c->CacheStrategy & kNoNewData)) continue;
        unchanged |= 1u << j;
        MapMember(c);  // a missing member counts among the failed ones even when not written
    }
    WriteMembers(s, QM_UncachedRMWStripeDoneWrites, unchanged, true);
}

void QM_UncachedRMWStripeDoneWrites(QM_Ioc* block) {
    QM_CoreIoc* c = Core(block);
    QM_CoreIoc* s = Stripe(c);
    const bool written = !Skipped(c) && !(c->CacheStrategy & kNoNewData);
    if (written) QM_ForceErrorPoint(QM_FORCE_ERROR_PLAIN, QM_UncachedRMWStripeDoneWrites, &g_rmwWrites, c);
    if (!LastIn(s)) return;
    const uint32_t failed = FailedWrites(s, "QM_UncachedRMWStripeDoneWrites");
    if (failed >= 2) ToRequest(s, QM_STS_IO_ERROR);
    // The written row is the lines' clean data, the parity line's included; after two failures
    // what the members hold is unknown and the lines keep nothing.
    RmwRelease(s, failed >= 2 ? Settle::kDrop : Settle::kExact);
    EndStripe(s);
}

// ---- partial-stripe write ---------------------------------------------------------------------

void QM_StartUncachedNonStripeWrite(QM_CoreIoc* s) {
    if (RefuseStart(s)) return;
    s->pCallback = QM_UncachedNonStripeWriteDoneGetIocs;
    QM_GetIocBlocking(s, s->ChildTable, 2);
}

void QM_UncachedNonStripeWriteDoneGetIocs(QM_Ioc* block) {
    QM_CoreIoc* s = Core(block);
    const uint64_t start = StripeStart(s);
    s->ChildTableCount = 2;
    s->MemoryErrorSeen = 0;
    s->WriteStepFlags = 0;
    QM_CoreIoc* d = DataChild(s);
    QM_CoreIoc* p = PartialParity(s);
    SetUpMember(s, d, DataPosition(s), false, start, false);
    d->LogicalSector = s->LogicalSector;
    d->SectorCount = s->SectorCount;
    SetUpMember(s, p, 0, true, start, false);
    p->LogicalSector = start + static_cast<uint32_t>(s->LogicalSector % kChunk) / 32 * 32;
    p->SectorCount = s->SectorCount + InUnit(s);
    p->pCallback = QM_UncachedNonStripeWriteDoneParityLock;
    QM_GetCacheLock(p);
}

void QM_UncachedNonStripeWriteDoneParityLock(QM_Ioc* block) {
    QM_CoreIoc* d = DataChild(Stripe(block));
    d->pCallback = QM_UncachedNonStripeWriteDoneDataLock;
    QM_GetCacheLock(d);
}

void QM_UncachedNonStripeWriteDoneDataLock(QM_Ioc* block) {
    QM_CoreIoc* s = Stripe(block);
    QM_CoreIoc* d = DataChild(s);
    QM_CoreIoc* p = PartialParity(s);
    if (QM_IsTagDirty(d->pCacheTag) || QM_IsTagDirty(p->pCacheTag)) {
        // Newer data or parity than the members hold: the write joins the dirty data as a cached
        // write.  It stays in the cache whatever the line is by then (a write around the cache
        // would leave the row's parity behind).
        s->ChildTable[0] = s;
        s->ChildTableCount = 1;
        s->CacheStrategy |= QM_CACHE_STRATEGY_WRITE_BACK | QM_CACHE_STRATEGY_BUFFERED;
        s->pCallback = QM_GenericIoGetLockDoneWrite;
        QM_GetCacheLock(s);
        ReleaseChild(p, Settle::kKeep, true);
        ReleaseChild(d, Settle::kKeep, false);
        QM_FreeIoc(p);
        QM_FreeIoc(d);
        return;
    }
    const uint32_t first = FirstSlot(s);
    const uint32_t last = static_cast<uint32_t>((s->LogicalSector + s->SectorCount - 1) / 32) % kChunkBuffers;
    const uint32_t b = last - first + 1;
    s->BufferCount = b;
    s->WriteStepFlags = 0;
    const uint64_t parityAt = StripeStart(s) + s->LogicalSector % kChunk;
    if (QM_IsTagCovered(p->pCacheTag, parityAt, s->SectorCount)) s->WriteStepFlags |= kParityHit;
    if (QM_CheckReadHit(d)) s->WriteStepFlags |= kDataHit;
    const uint32_t need = ((s->WriteStepFlags & kParityHit) ? 0 : b) + ((s->WriteStepFlags & kDataHit) ? 0 : b);
    s->pCallback = QM_UncachedNonStripeWriteDoneGetMemory;
    if (need == 0) {
        QM_ScheduleCallback(s);
        return;
    }
    QM_GetDataMemoryBlocking(s, &s->AddrList, need, 0, QM_UncachedNonStripeWriteDoneGetMemory);
}

void QM_UncachedNonStripeWriteDoneGetMemory(QM_Ioc* block) {
    QM_CoreIoc* s = Core(block);
    QM_CoreIoc* d = DataChild(s);
    QM_CoreIoc* p = PartialParity(s);
    const bool parityHit = (s->WriteStepFlags & kParityHit) != 0;
    const bool dataHit = (s->WriteStepFlags & kDataHit) != 0;
    ListSlots(p, FirstSlot(s), s->BufferCount, parityHit);
    ListSlots(d, FirstSlot(s), s->BufferCount, dataHit);
    p->LogicalSector = StripeStart(s) + s->LogicalSector % kChunk;
    p->SectorCount = s->SectorCount;
    QM_CoreIoc* go[2] = {p, d};
    for (QM_CoreIoc* c : go) {
        AtWrittenSectors(s, c);
        c->ReturnStatus = QM_STS_SUCCESS;
        c->pCallback = QM_UncachedNonStripeWriteDoneOldDataReads;
        c->Flags = (c->Flags & ~(QM_IOC_WRITE | QM_IOC_PRE_IO_ERROR)) | QM_IOC_READ;
        MapMember(c);
    }
    if (parityHit) p->CacheStrategy |= kHit;
    if (dataHit) d->CacheStrategy |= kHit;
    QM_Stats.ParityReadAccess += 1;
    QM_Stats.OldDataReadAccess += 1;
    QM_Stats.ParityReadHit += parityHit ? 1 : 0;
    QM_Stats.OldDataReadHit += dataHit ? 1 : 0;
    Issue(s, go, 2);
}

void QM_UncachedNonStripeWriteDoneOldDataReads(QM_Ioc* block) {
    QM_CoreIoc* c = Core(block);
    QM_CoreIoc* s = Stripe(c);
    if (TookReadOut(c)) {
        QM_ForceErrorPoint(QM_FORCE_ERROR_PLAIN, QM_UncachedNonStripeWriteDoneOldDataReads, &g_nswRead, c);
        QM_ForceErrorPoint(QM_FORCE_ERROR_BBR, QM_UncachedNonStripeWriteDoneOldDataReads, &g_nswReadMedia, c);
    }
    if (!LastIn(s)) return;
    QM_CoreIoc* d = DataChild(s);
    QM_CoreIoc* p = PartialParity(s);
    const bool parityBad = Skipped(p) || p->ReturnStatus != QM_STS_SUCCESS;
    if (!Skipped(p) && p->ReturnStatus != QM_STS_SUCCESS) {
        ReportFailure(p, "QM_UncachedNonStripeWriteDoneOldDataReads(PARITY)");
        QM_SignalDriveError(p);
    }
    if (s->ReturnStatus != QM_STS_MEMORY_ERROR) s->ReturnStatus = QM_STS_SUCCESS;
    // Old data valid in the line needs no member, even a missing one.
    const bool dataBad = (Skipped(d) && !(d->CacheStrategy & kHit)) || d->ReturnStatus != QM_STS_SUCCESS;
    if (!Skipped(d) && d->ReturnStatus != QM_STS_SUCCESS) {
        ReportFailure(d, "QM_UncachedNonStripeWriteDoneOldDataReads(DATA)");
        if (d->ReturnStatus == QM_STS_MEDIA_ERROR && !parityBad) {
            s->ReturnStatus = QM_STS_MEDIA_ERROR;
            s->FailedElementIndex = static_cast<uint16_t>(DataPosition(s));
        } else {
            QM_SignalDriveError(d);
        }
    }
    // Neither the old data nor the old parity: no write can keep the row consistent.
    if ((parityBad && dataBad) || s->MemoryErrorSeen) {
        if (s->ReturnStatus != QM_STS_MEMORY_ERROR) s->ReturnStatus = QM_STS_IO_ERROR;
        s->MemoryErrorSeen = 1;
    }
    // Parity that was not read is never written: the member is left as a missing parity is.
    if (parityBad) p->CacheStrategy |= kNoWrite;
    if (dataBad && !s->MemoryErrorSeen) {
        s->pCallback = QM_UncachedNonStripeWriteStartDataRebuild;
        QM_ScheduleCallback(s);
        return;
    }
    s->pCallback = QM_UncachedNonStripeWriteDoneOldDataXor;
    QM_GaugeUp(QM_Stats.MemXorActive, QM_Stats.MemXorActiveMax);
    if (s->MemoryErrorSeen || parityBad) {
        QM_ScheduleCallback(s);
        return;
    }
    XorDataIntoParity(s);  // the old data leaves the parity
}

void QM_UncachedNonStripeWriteDoneOldDataXor(QM_Ioc* block) {
    QM_CoreIoc* s = Core(block);
    QM_GaugeDown(QM_Stats.MemXorActive);
    QM_ForceErrorPoint(QM_FORCE_ERROR_MEM, QM_UncachedNonStripeWriteDoneOldDataXor, &g_nswOldXor, s);
    s->pCallback = QM_UncachedNonStripeWriteDoneNewDataTransfer;
    QM_GaugeUp(QM_Stats.MemMoveActive, QM_Stats.MemMoveActiveMax);
    QM_SetPartial(s);
    if (MemoryFailed(s)) {
        QM_MemMoveListOrderedSkip(s);  // the request's later chunks still get their turns
        return;
    }
    QM_MemMoveListOrdered(s, &DataChild(s)->AddrList, 0, InUnit(s) * 512, s->pAddrList, s->AddrElement, s->AddrOffset,
                          s->SectorCount);
}

void QM_UncachedNonStripeWriteDoneNewDataTransfer(QM_Ioc* block) {
    QM_CoreIoc* s = Core(block);
    QM_GaugeDown(QM_Stats.MemMoveActive);
    QM_ForceErrorPoint(QM_FORCE_ERROR_MEM, QM_UncachedNonStripeWriteDoneNewDataTransfer, &g_nswNewData, s);
    s->pCallback = QM_UncachedNonStripeWriteDoneGenXorData;
    QM_GaugeUp(QM_Stats.MemXorActive, QM_Stats.MemXorActiveMax);
    if (MemoryFailed(s) || (PartialParity(s)->CacheStrategy & kNoWrite)) {
        QM_ScheduleCallback(s);
        return;
    }
    XorDataIntoParity(s);  // the new data enters the parity
}

void QM_UncachedNonStripeWriteDoneGenXorData(QM_Ioc* block) {
    QM_CoreIoc* s = Core(block);
    QM_GaugeDown(QM_Stats.MemXorActive);
    QM_ForceErrorPoint(QM_FORCE_ERROR_MEM, QM_UncachedNonStripeWriteDoneGenXorData, &g_nswGenXor, s);
    bool write = !MemoryFailed(s);
    if (write && QM_UnusableMembersAt(s->pLogicalDevice, s->LogicalSector) > 1) {
        // A second member lost since the reads: writing the data or the parity alone would
        // leave the row unable to give back what the lost members held.
        s->MemoryErrorSeen = 1;
        write = false;
    }
    QM_CoreIoc* go[2] = {PartialParity(s), DataChild(s)};
    for (QM_CoreIoc* c : go) {
        c->Flags = (c->Flags & ~QM_IOC_READ) | QM_IOC_WRITE;
        c->pCallback = QM_UncachedNonStripeWriteDoneWrites;
        c->CacheStrategy &= ~kHit;
        AtWrittenSectors(s, c);
        MapMember(c);
        if (!write || (c->CacheStrategy & kNoWrite)) c->CacheStrategy |= kHit;  // completes without a write
    }
    Issue(s, go, 2);
}

void QM_UncachedNonStripeWriteDoneWrites(QM_Ioc* block) {
    QM_CoreIoc* c = Core(block);
    QM_CoreIoc* s = Stripe(c);
    const bool written = !Skipped(c) && !(c->CacheStrategy & kHit);
    if (written) QM_ForceErrorPoint(QM_FORCE_ERROR_PLAIN, QM_UncachedNonStripeWriteDoneWrites, &g_nswWrites, c);
    if (!LastIn(s)) return;
    if (s->ReturnStatus != QM_STS_SUCCESS) ToRequest(s, s->ReturnStatus);
    uint32_t failed = 0;
    QM_CoreIoc* both[2] = {DataChild(s), PartialParity(s)};
    for (QM_CoreIoc* m : both) {
        if (Skipped(m) || (m->CacheStrategy & kNoWrite)) {
            failed += 1;
        } else if (m->ReturnStatus != QM_STS_SUCCESS) {
            failed += 1;
            ReportFailure(m, "QM_UncachedNonStripeWriteDoneWrites()");
            QM_SignalDriveError(m);
        }
    }
    if (failed >= 2) s->MemoryErrorSeen = 1;
    for (uint32_t i = 0; i < 2; i++) {
        QM_CoreIoc* m = both[i];
        // A member that was not written, or a chain that wrote nothing, leaves the line nothing.
        const bool keep = !s->MemoryErrorSeen && !Skipped(m) && !(m->CacheStrategy & kNoWrite);
        ReleaseChild(m, keep ? Settle::kExact : Settle::kDrop, false);
    }
    if (s->MemoryErrorSeen) ToRequest(s, s->ReturnStatus == QM_STS_MEMORY_ERROR ? QM_STS_MEMORY_ERROR : QM_STS_IO_ERROR);
    EndStripe(s);
}

// ---- data rebuild of the partial write ----------------------------------------------------------

void QM_UncachedNonStripeWriteStartDataRebuild(QM_Ioc* block) {
    QM_CoreIoc* s = Core(block);
    s->pCallback = QM_UncachedNonStripeWriteDataRebuildDoneGetIocs;
    QM_GetIocBlocking(s, &s->ChildTable[2], Members(s) - 2);
}

void QM_UncachedNonStripeWriteDataRebuildDoneGetIocs(QM_Ioc* block) {
    QM_CoreIoc* s = Core(block);
    const uint32_t n = Members(s);
    const uint64_t start = StripeStart(s);
    const uint32_t written = DataPosition(s);
    s->ChildTableCount = n;
    ExpectCompletions(s, n - 2);
    QM_CoreIoc* go[QM_CHILD_TABLE_SIZE];
    uint32_t k = 0;
    for (uint32_t q = 0; q + 1 < n; q++) {
        if (q == written) continue;
        QM_CoreIoc* c = s->ChildTable[2 + k];
        SetUpMember(s, c, q, false, start, false);
        c->LogicalSector += static_cast<uint32_t>(s->LogicalSector % kChunk) / 32 * 32;
        c->SectorCount = s->BufferCount * 32;
        c->pCallback = QM_UncachedNonStripeWriteDataRebuildDoneGetLock;
        go[k++] = c;
    }
    for (uint32_t i = 0; i < k; i++) QM_GetCacheLock(go[i]);
}

void QM_UncachedNonStripeWriteDataRebuildDoneGetLock(QM_Ioc* block) {
    QM_CoreIoc* s = Stripe(block);
    if (!LastIn(s)) return;
    QM_GetDataMemoryBlocking(s, &s->AddrList, (Members(s) - 2) * s->BufferCount, 0,
                             QM_UncachedNonStripeWriteDataRebuildDoneReserveMemory);
}

void QM_UncachedNonStripeWriteDataRebuildDoneReserveMemory(QM_Ioc* block) {
    QM_CoreIoc* s = Core(block);
    const uint32_t n = Members(s);
    const uint32_t b = s->BufferCount;
    bool unavailable = false;
    for (uint32_t i = 2; i < n; i++) {
        QM_CoreIoc* c = s->ChildTable[i];
        c->pCallback = QM_UncachedNonStripeWriteDataRebuildDoneReadData;
        c->Flags = (c->Flags & ~QM_IOC_WRITE) | QM_IOC_READ;
        c->ReturnStatus = QM_STS_SUCCESS;
        c->CacheStrategy = 0;
        MapMember(c);
        QM_CacheTag* tag = c->pCacheTag;
        // A clean line's valid data is what the member holds; a dirty line's is not.
        const bool hit = !QM_IsTagDirty(tag) && QM_CheckReadHit(c);
        if (hit) {
            c->CacheStrategy |= kHit;
            QM_Stats.OldDataReadHit += 1;
        }
        ListBuffers(c, FirstSlot(c), b, hit);
        unavailable = unavailable || (Skipped(c) && !hit);
    }
    // A second member without its data: no rebuild, nothing written (25).
    if (unavailable) s->MemoryErrorSeen = 1;
    QM_CoreIoc* go[QM_CHILD_TABLE_SIZE];
    for (uint32_t i = 2; i < n; i++) {
        go[i - 2] = s->ChildTable[i];
        if (unavailable) go[i - 2]->CacheStrategy |= kHit;  // completes without a read
    }
    Issue(s, go, n - 2);
}

void QM_UncachedNonStripeWriteDataRebuildDoneReadData(QM_Ioc* block) {
    QM_CoreIoc* c = Core(block);
    QM_CoreIoc* s = Stripe(c);
    if (TookReadOut(c)) {
        QM_ForceErrorPoint(QM_FORCE_ERROR_PLAIN, QM_UncachedNonStripeWriteDataRebuildDoneReadData, &g_nswRebuildRead, c);
        QM_ForceErrorPoint(QM_FORCE_ERROR_BBR, QM_UncachedNonStripeWriteDataRebuildDoneReadData, &g_nswRebuildMedia, c);
        if (c->ReturnStatus != QM_STS_SUCCESS) {
            s->MemoryErrorSeen = 1;
            ReportFailure(c, "QM_UncachedNonStripeWriteDataRebuildDoneReadData()");
            QM_SignalDriveError(c);
        }
    }
    if (!LastIn(s)) return;
    QM_CoreIoc* d = DataChild(s);
    s->pCallback = QM_UncachedNonStripeWriteDataRebuildDoneParityMove;
    QM_GaugeUp(QM_Stats.MemMoveActive, QM_Stats.MemMoveActiveMax);
    d->ReturnStatus = s->ReturnStatus;
    if (s->MemoryErrorSeen) {
        QM_ScheduleCallback(s);
        return;
    }
    QM_MemMoveList(s, &d->AddrList, 0, 0, &PartialParity(s)->AddrList, 0, 0, s->BufferCount * 32);
}

void QM_UncachedNonStripeWriteDataRebuildDoneParityMove(QM_Ioc* block) {
    QM_CoreIoc* s = Core(block);
    QM_GaugeDown(QM_Stats.MemMoveActive);
    QM_ForceErrorPoint(QM_FORCE_ERROR_MEM, QM_UncachedNonStripeWriteDataRebuildDoneParityMove, &g_nswParityMove, s);
    if (s->ReturnStatus == QM_STS_MEMORY_ERROR) ToRequest(s, QM_STS_MEMORY_ERROR);
    s->pCallback = QM_UncachedNonStripeWriteDataRebuildDoneXors;
    QM_GaugeUp(QM_Stats.MemXorActive, QM_Stats.MemXorActiveMax);
    if (MemoryFailed(s)) {
        QM_ScheduleCallback(s);
        return;
    }
    const uint32_t n = Members(s);
    QM_CoreIoc* d = DataChild(s);
    ptr32<QM_AddrList>* sources = XorSources(d);
    for (uint32_t i = 2; i < n; i++) sources[i - 2] = &s->ChildTable[i]->AddrList;
    QM_MemXorList(s, &d->AddrList, 0, sources, n - 2, s->BufferCount * 32, 0);
}

void QM_UncachedNonStripeWriteDataRebuildDoneXors(QM_Ioc* block) {
    QM_CoreIoc* s = Core(block);
    QM_GaugeDown(QM_Stats.MemXorActive);
    QM_ForceErrorPoint(QM_FORCE_ERROR_MEM, QM_UncachedNonStripeWriteDataRebuildDoneXors, &g_nswRebuildXor, s);
    QM_CoreIoc* d = DataChild(s);
    if (s->ReturnStatus != QM_STS_MEMORY_ERROR) s->ReturnStatus = d->ReturnStatus;
    if (s->ReturnStatus == QM_STS_MEDIA_ERROR && !s->MemoryErrorSeen) {
        // The rebuilt sectors are written over the member's bad ones before the write goes on.
        s->ReturnStatus = QM_STS_SUCCESS;
        d->ReturnStatus = QM_STS_SUCCESS;
        d->FailedElementIndex = s->FailedElementIndex;
        d->pBbrSaveCallback = QM_UncachedNonStripeWriteDataRebuildDoneBBR;
        d->pCallback = QM_GenericIoAttemptBBRFinishRead;
        QM_GaugeUp(QM_Stats.MemXorActive, QM_Stats.MemXorActiveMax);
        QM_ScheduleCallback(d);
        return;
    }
    if (MemoryFailed(s)) ToRequest(s, s->ReturnStatus == QM_STS_MEMORY_ERROR ? QM_STS_MEMORY_ERROR : QM_STS_IO_ERROR);
    const uint32_t n = Members(s);
    for (uint32_t i = 2; i < n; i++) {
        QM_CoreIoc* c = s->ChildTable[i];
        Settle how = Settle::kKeep;  // a dirty line's data stays the line's
        if (s->MemoryErrorSeen)
            how = Settle::kDrop;
        else if (!QM_IsTagDirty(c->pCacheTag))
            how = (c->CacheStrategy & kHit) ? Settle::kExact : Settle::kRead;
        ReleaseChild(c, how, false);
    }
    for (uint32_t i = n; i-- > 2;) {
        QM_CoreIoc* c = s->ChildTable[i];
        for (uint32_t k = 0; k < kChunkBuffers; k++) c->AddrList.pAddr[k] = QM_AddrElement{};
        QM_FreeIoc(c);
        s->ChildTable[i] = nullptr;
    }
    s->ChildTableCount = 2;
    d->Flags &= ~QM_IOC_PRE_IO_ERROR;
    d->ReturnStatus = QM_STS_SUCCESS;
    if (s->ReturnStatus != QM_STS_MEMORY_ERROR) s->ReturnStatus = s->MemoryErrorSeen ? QM_STS_IO_ERROR : QM_STS_SUCCESS;
    s->WriteStepFlags |= kDataHit | kParityHit;
    ExpectCompletions(s, 1);
    d->pCallback = QM_UncachedNonStripeWriteDoneOldDataReads;
    QM_ScheduleCallback(d);
}

void QM_UncachedNonStripeWriteDataRebuildDoneBBR(QM_Ioc* block) {
    QM_CoreIoc* d = Core(block);
    QM_CoreIoc* s = Stripe(d);
    d->ReturnStatus = QM_STS_SUCCESS;
    s->ReturnStatus = QM_STS_SUCCESS;
    s->pCallback = QM_UncachedNonStripeWriteDataRebuildDoneXors;
    QM_ScheduleCallback(s);
}
