// Parity-array chains: one child block per member (the parity child last), the parity line
// locked before the data lines, one buffer reservation for the whole chain, parity computed on
// the host by exclusive-or, and every member's line released at the end.
#include "qm_raid5.h"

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

namespace {

constexpr uint32_t kChunk = 128;          // sectors per member chunk (one cache line)
constexpr uint32_t kChunkBuffers = 4;     // 16 KB buffers per chunk
constexpr uint32_t kBufferBytes = 16384;
constexpr uint32_t kMinMembers = 3;
constexpr uint32_t kMaxMembers = 16;

QM_CoreIoc* Core(QM_Ioc* b) { return static_cast<QM_CoreIoc*>(b); }
QM_CoreIoc* Stripe(QM_Ioc* child) { return QM_ParentOf(child); }
uint32_t Members(const QM_CoreIoc* s) { return s->pLogicalDevice->SecondCount; }
QM_CoreIoc* ParityChild(QM_CoreIoc* s) { return s->ChildTable[Members(s) - 1]; }

// The exclusive-or source array lives in the first data child's (unused) child table.
ptr32<QM_AddrList>* XorSources(QM_CoreIoc* s) {
    static_assert(sizeof(ptr32<QM_AddrList>) == sizeof(ptr32<QM_CoreIoc>));
    return reinterpret_cast<ptr32<QM_AddrList>*>(s->ChildTable[0]->ChildTable);
}

// The first error a request sees is the one it reports.
void ToRequest(QM_CoreIoc* s, uint32_t status) {
    QM_CoreIoc* p = QM_ParentOf(s);
    if (p != nullptr && p->ReturnStatus == QM_STS_SUCCESS && status != QM_STS_SUCCESS) p->ReturnStatus = status;
}

// A geometry the child table cannot hold ends the block with 25 before anything is taken.
bool RefuseGeometry(QM_CoreIoc* s) {
    const QM_CoreLogicalDevice* a = s->pLogicalDevice;
    if (a != nullptr && a->SecondCount >= kMinMembers && a->SecondCount <= kMaxMembers) return false;
    QM_GenericIoEndChild(s, QM_STS_IO_ERROR);
    return true;
}

// Sets up member child `j` (n - 1: the parity child) of a stripe block.
void SetUpChild(QM_CoreIoc* s, uint32_t j, uint64_t stripeStart) {
    const uint32_t n = Members(s);
    QM_CoreIoc* c = s->ChildTable[j];
    const bool parity = j == n - 1;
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
    if (!parity) {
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

// Fan-in of the stripe block: true for the completion that reaches ChildCount.
bool LastIn(QM_CoreIoc* s) {
    s->ChildDoneCount += 1;
    return s->ChildDoneCount >= s->ChildCount;
}
void ExpectCompletions(QM_CoreIoc* s, uint32_t count) {
    s->ChildCount = static_cast<uint16_t>(count);
    s->ChildDoneCount = 0;
}

// Pops a chunk's four buffers from the free stack into the child's own list.
void TakeChunkBuffers(QM_CoreIoc* c) {
    c->AddrList.MemAddrCount = kChunkBuffers;
    c->AddrList.MemoryId = QM_CacheBufMemoryId;
    for (uint32_t k = 0; k < kChunkBuffers; k++)
        c->AddrList.pAddr[k] = QM_AddrElement{QM_ppFreeDataBufferStack[--QM_FreeDataBufferCount], kBufferBytes};
}

// Files a line its last user let go of: dropped when tags are awaited, kept without data when
// buffers are awaited or it holds parity, else kept as clean data.
void DisposeLine(QM_CacheTag* tag, bool parity) {
    if (QM_pTagWaitingQueueHead != nullptr) {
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

// Gives each member's line back: with `install` the child's buffers become the line's clean
// data, otherwise they return to the free stack and the line keeps nothing of this chain.
void ReleaseMembers(QM_CoreIoc* s, bool install) {
    const uint32_t n = Members(s);
    for (uint32_t j = 0; j < n; j++) {
        QM_CoreIoc* c = s->ChildTable[j];
        if (c->pCacheTag == nullptr) continue;
        if (install) {
            QM_SetCleanValidBitsRead(c);
        } else {
            QM_FreeTagBuffers(c->pCacheTag);
            for (uint32_t k = 0; k < kChunkBuffers; k++) {
                QM_AddrElement& e = c->AddrList.pAddr[k];
                if (e.PhysicalAddr != 0) QM_ppFreeDataBufferStack[QM_FreeDataBufferCount++] = static_cast<uint32_t>(e.PhysicalAddr);
                e = QM_AddrElement{};
            }
        }
        if (QM_CacheTag* tag = QM_ReleaseCacheLockLast(c)) DisposeLine(tag, j == n - 1);
        c->pCacheTag = nullptr;
    }
}

// Frees the children (last first) and the stripe block, and counts it into its parent.
void EndStripe(QM_CoreIoc* s) {
    const uint32_t n = Members(s);
    for (uint32_t j = n; j-- > 0;) {
        QM_CoreIoc* c = s->ChildTable[j];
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
// marked skipped and completes at once.
void WriteMembers(QM_CoreIoc* s, QM_IocCallback done) {
    const uint32_t n = Members(s);
    ExpectCompletions(s, n);
    for (uint32_t j = 0; j < n; j++) {
        QM_CoreIoc* c = s->ChildTable[j];
        c->CoreFlags &= ~0xFFu;
        c->pAddrList = &c->AddrList;
        c->AddrElement = 0;
        c->AddrOffset = 0;
        c->pCallback = done;
        c->Flags = (c->Flags & ~QM_IOC_READ) | QM_IOC_WRITE;
        if (s->pLogicalDevice->pLogicalToPhysical(c) != 0) {
            c->Flags |= QM_IOC_PRE_IO_ERROR;
            QM_ScheduleCallback(c);
        } else {
            c->Flags &= ~QM_IOC_PRE_IO_ERROR;
            QM_DoBusIo(c);
        }
    }
}

// Counts the members whose write did not happen or failed, reporting each failed write.
uint32_t FailedWrites(QM_CoreIoc* s, const char* where) {
    uint32_t failed = 0;
    for (uint32_t j = 0; j < Members(s); j++) {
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

uint32_t g_pointWrites, g_pointMove, g_pointXor;

}  // namespace

// ---- full-stripe write ------------------------------------------------------------------------

void QM_StartUncachedStripeWrite(QM_CoreIoc* s) {
    if (RefuseGeometry(s)) return;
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
    ExpectCompletions(s, n - 1);
    QM_CoreIoc* parity = ParityChild(s);
    parity->pCallback = QM_UncachedStripeWriteDoneParityLock;
    QM_GetCacheLock(parity);
}

void QM_UncachedStripeWriteDoneParityLock(QM_Ioc* block) {
    QM_CoreIoc* s = Stripe(block);
    for (uint32_t j = 0; j + 1 < Members(s); j++) {
        QM_CoreIoc* c = s->ChildTable[j];
        c->pCallback = QM_UncachedStripeWriteDoneGetLocks;
        QM_GetCacheLock(c);
    }
}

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
    ptr32<QM_AddrList>* sources = XorSources(s);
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
