// Parity-array chains: one child block per member (the parity child last), the parity line
// locked before the data lines, one buffer reservation for the whole chain, parity computed on
// the host by exclusive-or, and every member's line released at the end.
#include "qm_raid5.h"
#include "qm_raid5_chain.h"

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

namespace qm_r5 {


ptr32<QM_AddrList>* XorSources(QM_CoreIoc* holder) {
    static_assert(sizeof(ptr32<QM_AddrList>) == sizeof(ptr32<QM_CoreIoc>));
    return reinterpret_cast<ptr32<QM_AddrList>*>(holder->ChildTable);
}

// The first error a request sees is the one it reports.
void ToRequest(QM_CoreIoc* s, uint32_t status) {
    QM_CoreIoc* p = QM_ParentOf(s);
    if (p != nullptr && p->ReturnStatus == QM_STS_SUCCESS && status != QM_STS_SUCCESS) p->ReturnStatus = status;
}

// A geometry the child table cannot hold ends the block with 25 before anything is taken.
bool RefuseStart(QM_CoreIoc* s) {
    if (s->SectorCount == 0) {
        QM_GenericIoEndChild(s, QM_STS_SUCCESS);
        return true;
    }
    const QM_CoreLogicalDevice* a = s->pLogicalDevice;
    if (a != nullptr && a->SecondCount >= kMinMembers && a->SecondCount <= kMaxMembers) return false;
    QM_GenericIoEndChild(s, QM_STS_IO_ERROR);
    return true;
}

void SetUpChild(QM_CoreIoc* s, uint32_t j, uint64_t stripeStart, bool hostData) {
    SetUpMember(s, s->ChildTable[j], j, j == Members(s) - 1, stripeStart, hostData);
}

void SetUpMember(QM_CoreIoc* s, QM_CoreIoc* c, uint32_t j, bool parity, uint64_t stripeStart, bool hostData) {
    c->pLogicalDevice = s->pLogicalDevice;
    c->Flags = s->Flags & ~QM_IOC_PRE_IO_ERROR;
    c->CoreFlags = s->CoreFlags;
    c->SectorCount = kChunk;
    c->ReturnStatus = QM_STS_SUCCESS;
    c->LogicalDevHandle = s->LogicalDevHandle;
    if (parity) c->LogicalDevHandle.Internal |= QM_LOGICAL_HANDLE_PARITY;
    c->LogicalSector = parity ? stripeStart : stripeStart + uint64_t{j} * kChunk;
    c->pAddrList = s->pAddrList;
    c->AddrElement = s->AddrElement;
    c->AddrOffset = s->AddrOffset;
    if (!hostData) {
        c->pAddrList = &c->AddrList;
        c->AddrElement = 0;
        c->AddrOffset = 0;
    } else if (!parity) {
        QM_AddrList* list = c->pAddrList;
        uint32_t element = c->AddrElement, offset = c->AddrOffset;
        QM_AdvanceScatterPosition(&list, &element, &offset, uint64_t{j} * kChunk * 512);
        c->pAddrList = list;
        c->AddrElement = element;
        c->AddrOffset = offset;
    }
    c->pParentIoc = s;
    c->pExternalIoc = s->pExternalIoc;
    c->CacheStrategy = 0;
    c->pCacheTag = nullptr;
    c->ChildDoneCount = 0;
    c->AddrList.MemAddrCount = kChunkBuffers;
    c->AddrList.MemoryId = QM_CacheBufMemoryId;
    c->AddrList.pMoreAddr = nullptr;
    for (uint32_t k = 0; k < kChunkBuffers; k++) c->AddrList.pAddr[k] = QM_AddrElement{};
}

// Two chains on one stripe serialise on its parity line: it is locked before any data line, and
// the data lines in position order; the fan-in then counts the n - 1 data locks.
void LockParity(QM_CoreIoc* s, QM_IocCallback next) {
    s->ChildCount = static_cast<uint16_t>(Members(s) - 1);
    s->ChildDoneCount = 0;
    QM_CoreIoc* parity = ParityChild(s);
    parity->pCallback = next;
    QM_GetCacheLock(parity);
}
void LockData(QM_CoreIoc* s, QM_IocCallback next) {
    for (uint32_t j = 0; j + 1 < Members(s); j++) {
        QM_CoreIoc* c = s->ChildTable[j];
        c->pCallback = next;
        QM_GetCacheLock(c);
    }
}

// Fan-in of the stripe block: true for the completion that reaches ChildCount.
bool LastIn(QM_CoreIoc* s) {
    s->ChildDoneCount += 1;
    return s->ChildDoneCount >= s->ChildCount;
}
void ExpectCompletions(QM_CoreIoc* s, uint32_t count) {
    s->ChildCount = static_cast<uint16_t>(count);
    s->ChildDoneCount = 0;
}

void MergeInto(QM_CoreIoc* c, QM_IocCallback next) {
    // The merge addresses the line's buffers by the span's position within the line.
    c->SectorStart = c->LogicalSector;
    c->AddrElement = 0;
    c->ReturnStatus = QM_STS_SUCCESS;
    c->MemoryErrorSeen = 0;
    c->pCallback = next;
    QM_MergeDirtyTag(c);
}

namespace {
void TornRowMerged(QM_Ioc* block) {
    QM_CoreIoc* c = Core(block);
    QM_CoreIoc* s = Stripe(c);
    if (c->MemoryErrorSeen) s->ReturnStatus = QM_STS_MEMORY_ERROR;
    if (LastIn(s)) QM_ScheduleCallback(s);
}
}  // namespace

bool MergeTornRow(QM_CoreIoc* s, uint32_t skip, QM_IocCallback next) {
    const uint32_t n = Members(s);
    if (!QM_IsTagDirty(ParityChild(s)->pCacheTag)) return false;
    QM_CoreIoc* merge[QM_CHILD_TABLE_SIZE];
    uint32_t m = 0;
    for (uint32_t j = 0; j < n; j++) {
        QM_CoreIoc* c = s->ChildTable[j];
        const bool read = !(c->Flags & QM_IOC_PRE_IO_ERROR) && c->ReturnStatus == QM_STS_SUCCESS;
        if (j != skip && read && QM_IsTagDirty(c->pCacheTag)) merge[m++] = c;
    }
    s->ReturnStatus = QM_STS_SUCCESS;
    s->pCallback = next;
    ExpectCompletions(s, m == 0 ? 1 : m);
    if (m == 0) {
        QM_ScheduleCallback(s);
        return true;
    }
    for (uint32_t i = 0; i < m; i++) MergeInto(merge[i], TornRowMerged);
    return true;
}

// Pops a chunk's four buffers from the free stack into the child's own list.
void TakeChunkBuffers(QM_CoreIoc* c, uint32_t count) {
    c->AddrList.MemAddrCount = static_cast<uint8_t>(count);
    c->AddrList.MemoryId = QM_CacheBufMemoryId;
    for (uint32_t k = 0; k < count; k++)
        c->AddrList.pAddr[k] = QM_AddrElement{QM_ppFreeDataBufferStack[--QM_FreeDataBufferCount], kBufferBytes};
}

// Files a line its last user let go of: dropped when tags are awaited or the chain asks, kept
// without data when buffers are awaited or it holds parity, else kept as clean data.
void DisposeLine(QM_CacheTag* tag, bool parity, bool drop) {
    if (QM_IsTagDirty(tag)) {
        QM_InsertDirtyLruHead(tag);
    } else if (drop || QM_pTagWaitingQueueHead != nullptr) {
        QM_RemoveHashEntry(tag);
        QM_FreeTagBuffers(tag);
        QM_FreeTag(tag);
    } else if (pDataMemoryWaitingQueueHead != nullptr || parity) {
        QM_FreeTagBuffers(tag);
        QM_InsertGhostLruHead(tag);
    } else {
        QM_InsertCleanLruHead(tag);
    }
}

// Returns the child's buffers to the free stack, except those its line owns.
void ReturnChildBuffers(QM_CoreIoc* c) {
    const QM_CacheTag* tag = c->pCacheTag;
    for (uint32_t k = 0; k < kChunkBuffers; k++) {
        QM_AddrElement& e = c->AddrList.pAddr[k];
        bool owned = false;
        for (uint32_t b = 0; tag != nullptr && b < kChunkBuffers; b++) owned = owned || tag->MiniTag.pBuffer[b] == e.PhysicalAddr;
        if (e.PhysicalAddr != 0 && !owned)
            QM_ppFreeDataBufferStack[QM_FreeDataBufferCount++] = static_cast<uint32_t>(e.PhysicalAddr);
        e = QM_AddrElement{};
    }
}

void ReleaseChild(QM_CoreIoc* c, Settle how, bool parity) {
    QM_CacheTag* tag = c->pCacheTag;
    if (tag == nullptr) return;
    switch (how) {
        case Settle::kRead: QM_SetCleanValidBitsRead(c); break;
        case Settle::kExact: QM_SetCleanValidBitsExact(c); break;
        case Settle::kKeep: ReturnChildBuffers(c); break;
        case Settle::kDrop:
            ReturnChildBuffers(c);
            // Dirty data is never given up for a chain's failure; clean data may be stale now.
            if (!QM_IsTagDirty(tag)) QM_FreeTagBuffers(tag);
            break;
    }
    if (QM_CacheTag* last = QM_ReleaseCacheLockLast(c)) DisposeLine(last, parity, how == Settle::kDrop);
    c->pCacheTag = nullptr;
}

// Gives each member's line back: with `install` the child's buffers become the line's clean
// data, otherwise they return to the free stack and the line keeps nothing of this chain.
void ReleaseMembers(QM_CoreIoc* s, bool install) {
    const uint32_t n = Members(s);
    for (uint32_t j = 0; j < n; j++) ReleaseChild(s->ChildTable[j], install ? Settle::kRead : Settle::kDrop, j == n - 1);
}

// Frees the children (last first) and the stripe block, and counts it into its parent.
void EndStripe(QM_CoreIoc* s) {
    for (uint32_t j = s->ChildTableCount; j-- > 0;) {
        QM_CoreIoc* c = s->ChildTable[j];
        if (c == nullptr || c == s) continue;  // handed on and freed by its own path
        for (uint32_t k = 0; k < kChunkBuffers; k++) c->AddrList.pAddr[k] = QM_AddrElement{};
        QM_FreeIoc(c);
    }
    s->ChildTable[0] = s;  // the set's table names its leader again
    s->ChildTableCount = 1;
    QM_TrackRemove(s);
    QM_CoreIoc* p = QM_ParentOf(s);
    s->AddrList.pAddr[0] = QM_AddrElement{};
    QM_FreeIoc(s);
    if (p != nullptr) {
        p->ChildDoneCount += 1;
        if (p->ChildDoneCount == p->ChildCount) QM_ScheduleCallback(p);
    }
    QM_ReallocateBuffers();
}

// Maps each member child and writes it from its own list; a member that cannot be reached is
// marked skipped and completes at once, as does a member named in `unchanged` (not written).
void WriteMembers(QM_CoreIoc* s, QM_IocCallback done, uint32_t unchanged, bool partial) {
    const uint32_t n = Members(s);
    ExpectCompletions(s, n);
    // A row only partly rewritten with a second member lost since the reads: any write would
    // leave the row unable to give back the rest of what the lost members held, so nothing is
    // written and the chain fails.  A whole new row has nothing else to lose.
    const bool broken = partial && QM_UnusableMembersAt(s->pLogicalDevice, s->LogicalSector) > 1;
    for (uint32_t j = 0; j < n; j++) {
        QM_CoreIoc* c = s->ChildTable[j];
        c->CoreFlags &= ~0xFFu;
        c->pAddrList = &c->AddrList;
        c->AddrElement = 0;
        c->AddrOffset = 0;
        c->pCallback = done;
        c->Flags = (c->Flags & ~QM_IOC_READ) | QM_IOC_WRITE;
        if (unchanged & (1u << j) && !broken) {
            QM_ScheduleCallback(c);
        } else if (broken || s->pLogicalDevice->pLogicalToPhysical(c) != 0) {
            c->Flags |= QM_IOC_PRE_IO_ERROR;
            QM_ScheduleCallback(c);
        } else {
            c->Flags &= ~QM_IOC_PRE_IO_ERROR;
            QM_DoBusIo(c);
        }
    }
}

void ReportFailure(const QM_CoreIoc* c, const char* where) {
    QM_CorePrintf("FAIL at %s dev:%d blk:%d size:%d\n", where, uint32_t{c->DevHandle.Internal},
                  static_cast<uint32_t>(c->LogicalSector), c->SectorCount);
}

// Counts the members whose write did not happen or failed, reporting each failed write.
uint32_t FailedWrites(QM_CoreIoc* s, const char* where) {
    uint32_t failed = 0;
    for (uint32_t j = 0; j < s->ChildTableCount; j++) {
        QM_CoreIoc* c = s->ChildTable[j];
        if (c->Flags & QM_IOC_PRE_IO_ERROR) {
            failed += 1;
        } else if (c->ReturnStatus != QM_STS_SUCCESS) {
            failed += 1;
            QM_CorePrintf("FAIL at %s() dev:%d blk:%d size:%d\n", where, uint32_t{c->DevHandle.Internal},
                          static_cast<uint32_t>(c->LogicalSector), c->SectorCount);
            QM_SignalDriveError(c);
        }
    }
    return failed;
}

// Hands child c's hold of its line to b: b takes c's place in the line's chain of holders.
void TakeOverLock(QM_CoreIoc* b, QM_CoreIoc* c) {
    QM_CacheTag* tag = c->pCacheTag;
    QM_CoreIoc* prev = c->pCachePrev;
    QM_CoreIoc* next = c->pCacheNext;
    b->pCacheTag = tag;
    b->pCachePrev = prev;
    b->pCacheNext = next;
    if (prev != nullptr) prev->pCacheNext = b;
    if (next != nullptr) next->pCachePrev = b;
    if (tag != nullptr && tag->pActiveHead == c) tag->pActiveHead = b;
    if (tag != nullptr && tag->pActiveTail == c) tag->pActiveTail = b;
    c->pCacheTag = nullptr;
    c->pCachePrev = nullptr;
    c->pCacheNext = nullptr;
}

// The 16 KB units of its chunk a rebuilt range covers: the first, and how many.
uint32_t FirstUnit(const QM_CoreIoc* b) { return static_cast<uint32_t>(b->LogicalSector % kChunk) / 32; }

}  // namespace qm_r5

using namespace qm_r5;

namespace {
uint32_t g_pointWrites, g_pointMove, g_pointXor, g_pointRebuildRead, g_pointRebuildMedia, g_pointRebuildXor;
void RebuildXor(QM_CoreIoc* b);
void ReadRebuildRowMerged(QM_Ioc* block);
}  // namespace

// ---- full-stripe write ------------------------------------------------------------------------

void QM_StartUncachedStripeWrite(QM_CoreIoc* s) {
    if (RefuseStart(s)) return;
    s->pCallback = QM_UncachedStripeWriteDoneGetIocs;
    QM_GetIocBlocking(s, s->ChildTable, Members(s));
}

void QM_UncachedStripeWriteDoneGetIocs(QM_Ioc* block) {
    QM_CoreIoc* s = Core(block);
    const uint32_t n = Members(s);
    const uint64_t w = uint64_t{n - 1} * kChunk;
    const uint64_t start = s->LogicalSector - s->LogicalSector % w;
    s->ChildTableCount = n;
    for (uint32_t j = 0; j < n; j++) SetUpChild(s, j, start);
    LockParity(s, QM_UncachedStripeWriteDoneParityLock);
}

void QM_UncachedStripeWriteDoneParityLock(QM_Ioc* block) { LockData(Stripe(block), QM_UncachedStripeWriteDoneGetLocks); }

void QM_UncachedStripeWriteDoneGetLocks(QM_Ioc* block) {
    QM_CoreIoc* s = Stripe(block);
    if (!LastIn(s)) return;
    const uint32_t n = Members(s);
    ExpectCompletions(s, n);
    const bool writeBack = (s->pLogicalDevice->Cache & QM_LD_CACHE_WRITE) != 0;
    for (uint32_t j = 0; j < n; j++) {
        QM_CacheTag* tag = s->ChildTable[j]->pCacheTag;
        if (tag == nullptr) continue;
        // Every data line's old content is superseded by the stripe written now.
        if (j + 1 < n || (writeBack && QM_IsTagDirty(tag))) QM_FreeTagBuffers(tag);
    }
    QM_CoreIoc* parity = ParityChild(s);
    QM_GetDataMemoryBlocking(parity, &parity->AddrList, n * kChunkBuffers, 0, QM_UncachedStripeWriteDoneGetBuffers);
}

void QM_UncachedStripeWriteDoneGetBuffers(QM_Ioc* block) {
    QM_CoreIoc* s = Stripe(block);
    const uint32_t n = Members(s);
    for (uint32_t j = 0; j < n; j++) TakeChunkBuffers(s->ChildTable[j]);
    ExpectCompletions(s, n - 1);
    for (uint32_t j = 0; j + 1 < n; j++) {
        QM_CoreIoc* c = s->ChildTable[j];
        c->pCallback = QM_UncachedStripeWriteDoneMemoryTransfer;
        QM_GaugeUp(QM_Stats.MemMoveActive, QM_Stats.MemMoveActiveMax);
        QM_SetPartial(c);
        QM_MemMoveListOrdered(c, &c->AddrList, 0, 0, c->pAddrList, c->AddrElement, c->AddrOffset, kChunk);
    }
}

void QM_UncachedStripeWriteDoneMemoryTransfer(QM_Ioc* block) {
    QM_CoreIoc* c = Core(block);
    QM_CoreIoc* s = Stripe(c);
    QM_GaugeDown(QM_Stats.MemMoveActive);
    QM_ForceErrorPoint(QM_FORCE_ERROR_MEM, QM_UncachedStripeWriteDoneMemoryTransfer, &g_pointMove, s);
    if (c->ReturnStatus == QM_STS_MEMORY_ERROR) s->ReturnStatus = QM_STS_MEMORY_ERROR;
    if (!LastIn(s)) return;
    const uint32_t n = Members(s);
    ptr32<QM_AddrList>* sources = XorSources(s->ChildTable[0]);
    for (uint32_t j = 0; j + 1 < n; j++) sources[j] = &s->ChildTable[j]->AddrList;
    s->pCallback = QM_UncachedStripeWriteDoneXor;
    QM_GaugeUp(QM_Stats.MemXorActive, QM_Stats.MemXorActiveMax);
    if (s->ReturnStatus == QM_STS_MEMORY_ERROR) {
        QM_ScheduleCallback(s);
        return;
    }
    QM_MemXorList(s, &ParityChild(s)->AddrList, 0, sources, n - 1, kChunk, QM_XOR_SET_DESTINATION);
}

void QM_UncachedStripeWriteDoneXor(QM_Ioc* block) {
    QM_CoreIoc* s = Core(block);
    QM_GaugeDown(QM_Stats.MemXorActive);
    QM_ForceErrorPoint(QM_FORCE_ERROR_MEM, QM_UncachedStripeWriteDoneXor, &g_pointXor, s);
    if (s->ReturnStatus == QM_STS_MEMORY_ERROR) {
        // Without parity nothing consistent can be written: the members keep their old rows.
        ToRequest(s, QM_STS_MEMORY_ERROR);
        ReleaseMembers(s, false);
        EndStripe(s);
        return;
    }
    WriteMembers(s, QM_UncachedStripeWriteWritesDone);
}

void QM_UncachedStripeWriteWritesDone(QM_Ioc* block) {
    QM_CoreIoc* c = Core(block);
    QM_CoreIoc* s = Stripe(c);
    if (!(c->Flags & QM_IOC_PRE_IO_ERROR))
        QM_ForceErrorPoint(QM_FORCE_ERROR_PLAIN, QM_UncachedStripeWriteWritesDone, &g_pointWrites, c);
    if (!LastIn(s)) return;
    if (FailedWrites(s, "QM_UncachedStripeWriteWritesDone") >= 2) ToRequest(s, QM_STS_IO_ERROR);
    ReleaseMembers(s, true);
    EndStripe(s);
}

// ---- parity toss ----------------------------------------------------------------------------

void QM_ParityTossStart(QM_CoreIoc* b) {
    const QM_CoreLogicalDevice* a = b->pLogicalDevice;
    if (a == nullptr || a->SecondCount < kMinMembers || a->SecondCount > kMaxMembers) return;
    const uint64_t w = uint64_t{a->SecondCount - 1} * kChunk;
    if (b->LogicalSector % w != 0 || QM_FreeIocCount == 0) return;
    while (QM_FreeDataBufferCount < kChunkBuffers && QM_CleanLru.Entries != 0) QM_FreeCleanLruSpace();
    if (QM_FreeDataBufferCount < kChunkBuffers) return;  // a toss is only a hint: never wait for one
    QM_CoreIoc* t = QM_GetIocNonBlocking(b);
    t->pLogicalDevice = b->pLogicalDevice;
    t->Flags = b->Flags & ~QM_IOC_PRE_IO_ERROR;
    t->CoreFlags = b->CoreFlags;
    t->LogicalDevHandle = b->LogicalDevHandle;
    t->LogicalDevHandle.Internal |= QM_LOGICAL_HANDLE_PARITY;
    t->LogicalSector = b->LogicalSector;
    t->SectorCount = kChunk;
    t->ReturnStatus = QM_STS_SUCCESS;
    t->pParentIoc = b;
    t->pExternalIoc = nullptr;
    t->pCacheTag = nullptr;
    t->pAddrList = &t->AddrList;
    t->AddrElement = 0;
    t->AddrOffset = 0;
    t->AddrList.pMoreAddr = nullptr;
    for (uint32_t k = 0; k < kChunkBuffers; k++) t->AddrList.pAddr[k] = QM_AddrElement{};
    QM_GetDataMemoryNonBlocking(&t->AddrList, kChunkBuffers, 0);
    t->pCallback = QM_ParityTossDoneIo;
    if (a->pLogicalToPhysical(t) != 0) {
        QM_ParityTossDoneIo(t);
        return;
    }
    QM_DoBusIo(t);
}

void QM_ParityTossDoneIo(QM_Ioc* block) {
    QM_CoreIoc* t = Core(block);
    QM_FreeDataMemory(&t->AddrList);
    QM_FreeIoc(t);
}

// ---- degraded read --------------------------------------------------------------------------

void QM_StartReadRebuild(QM_CoreIoc* b) {
    const QM_CoreLogicalDevice* a = b->pLogicalDevice;
    if (a == nullptr || a->SecondCount < kMinMembers || a->SecondCount > kMaxMembers) {
        b->ReturnStatus = QM_STS_IO_ERROR;
        QM_ScheduleCallback(b);
        return;
    }
    const uint32_t n = a->SecondCount;
    b->FailedElementIndex = static_cast<uint16_t>((b->LogicalSector / kChunk) % (n - 1));
    if (!(b->Flags & QM_IOC_PRE_IO_ERROR) && b->ReturnStatus == QM_STS_MEDIA_ERROR) {
        QM_CorePrintf("QM_StartReadRebuild() media error dev:%d blk:%d size:%d\n", uint32_t{b->DevHandle.Internal},
                      static_cast<uint32_t>(b->SectorStart), b->SectorCount);
        b->Flags |= QM_IOC_MEDIA_ERROR_READ;
        b->pBbrSaveCallback = b->pCallback;
        b->pCallback = QM_GenericIoAttemptBBRFinishRead;
    }
    b->ReturnStatus = QM_STS_SUCCESS;
    b->pSaveCallback = b->pCallback;
    // Rebuilt over the whole 16 KB units the range touches; only the asked sectors reach the host.
    const uint32_t first = FirstUnit(b);
    uint32_t units = (static_cast<uint32_t>(b->LogicalSector % 32) + b->SectorCount + 31) / 32;
    if (b->pAddrList == &b->AddrList && b->AddrList.MemAddrCount > units) units = b->AddrList.MemAddrCount;
    if (units == 0) units = 1;
    if (first + units > kChunkBuffers) units = kChunkBuffers - first;
    b->BufferCount = units;
    // What the failed read left in the buffers is worth nothing: none of it stays in the line.
    if (b->pAddrList == &b->AddrList) {
        QM_CacheTag* tag = b->pCacheTag;
        // Only the elements in use: the others may still name buffers of the block's last use.
        const uint32_t used = b->AddrList.MemAddrCount < QM_ADDR_LIST_ELEMENTS ? b->AddrList.MemAddrCount : QM_ADDR_LIST_ELEMENTS;
        for (uint32_t k = 0; k < QM_ADDR_LIST_ELEMENTS; k++) {
            QM_AddrElement& e = b->AddrList.pAddr[k];
            if (k >= used) {
                e = QM_AddrElement{};
                continue;
            }
            const bool tagOwn = tag != nullptr && e.PhysicalAddr != 0 &&
                                [&] {
                                    for (uint32_t t : tag->MiniTag.pBuffer)
                                        if (t == e.PhysicalAddr) return true;
                                    return false;
                                }();
            if (e.PhysicalAddr != 0 && !tagOwn)
                QM_ppFreeDataBufferStack[QM_FreeDataBufferCount++] = static_cast<uint32_t>(e.PhysicalAddr);
            e = QM_AddrElement{};
        }
        if (tag != nullptr && !QM_IsTagDirty(tag)) QM_FreeTagBuffers(tag);
    }
    b->Flags &= ~QM_IOC_PRE_IO_ERROR;
    QM_FreeCacheLock(b);
    b->pCallback = QM_ReadRebuildDoneGetIocs;
    QM_GetIocBlocking(b, b->ChildTable, n);
}

void QM_ReadRebuildDoneGetIocs(QM_Ioc* block) {
    QM_CoreIoc* b = Core(block);
    const uint32_t n = Members(b);
    const uint64_t w = uint64_t{n - 1} * kChunk;
    const uint64_t start = b->LogicalSector - b->LogicalSector % w;
    const uint32_t units = b->BufferCount;
    b->ChildTableCount = n;
    for (uint32_t j = 0; j < n; j++) {
        SetUpChild(b, j, start, false);
        QM_CoreIoc* c = b->ChildTable[j];
        c->LogicalSector += FirstUnit(b) * 32;
        c->SectorCount = units * 32;
        c->Flags = (b->Flags & ~(QM_IOC_WRITE | QM_IOC_PRE_IO_ERROR | QM_IOC_MEDIA_ERROR_READ)) | QM_IOC_READ;
        c->CacheStrategy = b->CacheStrategy;
        c->AddrList.MemAddrCount = static_cast<uint8_t>(units);
    }
    LockParity(b, QM_ReadRebuildDoneGetParityLock);
}

void QM_ReadRebuildDoneGetParityLock(QM_Ioc* block) { LockData(Stripe(block), QM_ReadRebuildDoneGetDataLocks); }

void QM_ReadRebuildDoneGetDataLocks(QM_Ioc* block) {
    QM_CoreIoc* b = Stripe(block);
    if (!LastIn(b)) return;
    QM_GetDataMemoryBlocking(b, &b->AddrList, Members(b) * b->BufferCount, 0, QM_ReadRebuildDoneReserveBufferSpace);
}

// Every other member's window is read from the disks under the stripe's locks, so the row is
// consistent whatever the lines hold.
void QM_ReadRebuildDoneReserveBufferSpace(QM_Ioc* block) {
    QM_CoreIoc* b = Core(block);
    const uint32_t n = Members(b);
    ExpectCompletions(b, n);
    for (uint32_t j = 0; j < n; j++) {
        QM_CoreIoc* c = b->ChildTable[j];
        TakeChunkBuffers(c, b->BufferCount);
        c->ReturnStatus = QM_STS_SUCCESS;
        c->pCallback = QM_ReadRebuildDoneRead;
        if (j == b->FailedElementIndex || b->pLogicalDevice->pLogicalToPhysical(c) != 0) {
            c->Flags |= QM_IOC_PRE_IO_ERROR;
            QM_ScheduleCallback(c);
            continue;
        }
        c->Flags &= ~QM_IOC_PRE_IO_ERROR;
        if (j + 1 == n)
            QM_Stats.ParityReadAccess += 1;
        else
            QM_Stats.OldDataReadAccess += 1;
        QM_DoBusIo(c);
    }
}

void QM_ReadRebuildDoneRead(QM_Ioc* block) {
    QM_CoreIoc* c = Core(block);
    QM_CoreIoc* b = Stripe(c);
    if (!(c->Flags & QM_IOC_PRE_IO_ERROR)) {
        QM_ForceErrorPoint(QM_FORCE_ERROR_PLAIN, QM_ReadRebuildDoneRead, &g_pointRebuildRead, c);
        QM_ForceErrorPoint(QM_FORCE_ERROR_BBR, QM_ReadRebuildDoneRead, &g_pointRebuildMedia, c);
        if (c->ReturnStatus != QM_STS_SUCCESS) {
            QM_CorePrintf("FAIL at QM_ReadRebuildDoneRead() dev:%d blk:%d size:%d\n", uint32_t{c->DevHandle.Internal},
                          static_cast<uint32_t>(c->LogicalSector), c->SectorCount);
            QM_SignalDriveError(c);
        }
    }
    if (!LastIn(b)) return;
    const uint32_t n = Members(b);
    uint32_t failed = 0;
    bool media = (b->Flags & QM_IOC_MEDIA_ERROR_READ) != 0;
    for (uint32_t j = 0; j < n; j++) {
        const QM_CoreIoc* m = b->ChildTable[j];
        // Any failed read counts: its buffers must not enter the exclusive-or.
        if ((m->Flags & QM_IOC_PRE_IO_ERROR) || m->ReturnStatus != QM_STS_SUCCESS) failed += 1;
        media |= !(m->Flags & QM_IOC_PRE_IO_ERROR) && m->ReturnStatus == QM_STS_MEDIA_ERROR;
    }
    if (failed >= 2) {
        b->ReturnStatus = QM_UnrecoveredReadStatus(b, media);
        b->MemoryErrorSeen = 1;
        QM_CorePrintf("QM_ReadRebuildDoneRead() Double Failure Dev:%d Blk:%d Size:%d\n",
                      uint32_t{b->LogicalDevHandle.Internal}, static_cast<uint32_t>(b->LogicalSector), b->SectorCount);
    } else if (MergeTornRow(b, b->FailedElementIndex, ReadRebuildRowMerged)) {
        return;
    }
    RebuildXor(b);
}

namespace {
void ReadRebuildRowMerged(QM_Ioc* block) {
    QM_CoreIoc* b = Core(block);
    if (b->ReturnStatus == QM_STS_MEMORY_ERROR) b->MemoryErrorSeen = 1;
    RebuildXor(b);
}

void RebuildXor(QM_CoreIoc* b) {
    const uint32_t n = Members(b);
    QM_CoreIoc* rebuilt = b->ChildTable[b->FailedElementIndex];
    ptr32<QM_AddrList>* sources = XorSources(rebuilt);
    uint32_t k = 0;
    for (uint32_t j = 0; j < n; j++)
        if (j != b->FailedElementIndex) sources[k++] = &b->ChildTable[j]->AddrList;
    b->pCallback = QM_ReadRebuildDoneXor;
    QM_GaugeUp(QM_Stats.MemXorActive, QM_Stats.MemXorActiveMax);
    if (b->MemoryErrorSeen) {
        QM_ScheduleCallback(b);
        return;
    }
    QM_MemXorList(b, &rebuilt->AddrList, 0, sources, n - 1, b->BufferCount * 32, QM_XOR_SET_DESTINATION);
}
}  // namespace

void QM_ReadRebuildDoneXor(QM_Ioc* block) {
    QM_CoreIoc* b = Core(block);
    QM_GaugeDown(QM_Stats.MemXorActive);
    QM_ForceErrorPoint(QM_FORCE_ERROR_MEM, QM_ReadRebuildDoneXor, &g_pointRebuildXor, b);
    if (b->ReturnStatus == QM_STS_MEMORY_ERROR) {
        ToRequest(b, QM_STS_MEMORY_ERROR);
        b->MemoryErrorSeen = 1;
    }
    const uint32_t n = Members(b);
    const uint32_t units = b->BufferCount;
    QM_CoreIoc* rebuilt = b->ChildTable[b->FailedElementIndex];
    // The failed block takes the rebuilt buffers and the rebuilt child's hold of its line; the
    // line learns the data when the block finishes, as after any member read.
    b->AddrList.MemoryId = QM_CacheBufMemoryId;
    b->AddrList.MemAddrCount = static_cast<uint8_t>(units);
    b->AddrList.pMoreAddr = nullptr;
    for (uint32_t u = 0; u < QM_ADDR_LIST_ELEMENTS; u++)
        b->AddrList.pAddr[u] = u < units ? rebuilt->AddrList.pAddr[u] : QM_AddrElement{};
    for (uint32_t u = 0; u < kChunkBuffers; u++) rebuilt->AddrList.pAddr[u] = QM_AddrElement{};
    b->pAddrList = &b->AddrList;
    b->AddrElement = 0;
    b->AddrOffset = 0;
    TakeOverLock(b, rebuilt);
    b->CacheStrategy &= ~QM_CACHE_STRATEGY_HIT;
    for (uint32_t j = 0; j < n; j++) {
        if (j == b->FailedElementIndex) continue;
        QM_CoreIoc* c = b->ChildTable[j];
        QM_CacheTag* tag = c->pCacheTag;
        const bool read = !(c->Flags & QM_IOC_PRE_IO_ERROR) && c->ReturnStatus == QM_STS_SUCCESS;
        if (tag != nullptr && read && !QM_IsTagDirty(tag))
            QM_SetCleanValidBitsRead(c);
        else
            ReturnChildBuffers(c);
        if (tag != nullptr)
            if (QM_CacheTag* last = QM_ReleaseCacheLockLast(c)) DisposeLine(last, j + 1 == n, false);
        c->pCacheTag = nullptr;
    }
    for (uint32_t j = n; j-- > 0;) {
        QM_CoreIoc* c = b->ChildTable[j];
        for (uint32_t u = 0; u < kChunkBuffers; u++) c->AddrList.pAddr[u] = QM_AddrElement{};
        QM_FreeIoc(c);
    }
    b->ChildTable[0] = b;
    b->ChildTableCount = 1;
    ExpectCompletions(b, 1);
    b->pCallback = b->pSaveCallback;
    if (b->pCallback == QM_GenericIoFinishIoUnbuffered) b->pCallback = QM_GenericIoTransferBufferedReadData;
    QM_ReallocateBuffers();
    QM_CacheTag* tag = b->pCacheTag;
    if (tag != nullptr && QM_IsTagDirty(tag) && b->ReturnStatus == QM_STS_SUCCESS &&
        b->pCallback != QM_GenericIoMergeDirtyData && b->pCallback != QM_GenericIoAttemptBBRFinishRead) {
        QM_GenericIoMergeDirtyData(b);
        return;
    }
    QM_ScheduleCallback(b);
}
