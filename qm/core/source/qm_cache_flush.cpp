// Write-back of one dirty line on arrays without parity: one write per mirror copy, preceded by
// a read of the line's holes (read for merge) when its dirty span is not all valid.  A flush
// takes its control blocks and read buffers from the pools only when plenty are free, else
// the reserved set kept for it, else it waits in a FIFO.  Also the delayed write-back timer and
// the release of a write's line with its buffers.
#include "qm_cache.h"
#include "qm_config.h"
#include "qm_coremodel.h"
#include "qm_forceerror.h"
#include "qm_identity.h"
#include "qm_ioc.h"
#include "qm_map.h"
#include "qm_busio.h"
#include "qm_movers.h"
#include "qm_performio.h"

ptr32<QM_CoreIoc> pNewFlushIocArray[QM_FLUSH_RESERVED_IOCS];
uint32_t QM_pFlushBufArray[QM_CACHE_BUFFERS_PER_LINE];
QM_CoreIoc* pNewFlushResourceQueueHead;
QM_CoreIoc* pNewFlushResourceQueueTail;
uint32_t QM_NewFlushResourceActive;
uint32_t QM_ActiveDataBufferLimit;
uint32_t QM_DelayedFlushActiveTimer;
uint32_t QM_DoFlush = 1;

namespace {

constexpr uint32_t kSectorBytes = 512;

// Working words of a write-back set.  The leader (entry 0) holds the set in ChildTable and the
// requester in pParentIoc; every other block points at the leader through pParentIoc.
QM_CoreIoc* Leader(QM_CoreIoc* b) { return b->WriteStepFlags != 0 ? b : static_cast<QM_CoreIoc*>(b->pParentIoc.get()); }
uint32_t CopyOf(const QM_CoreIoc* b) { return b->CoreFlags & QM_COREFLAG_INDEX_MASK; }
uint32_t& CopiesWritten(QM_CoreIoc* leader) { return leader->SavedSectorCount; }
uint32_t& ReadsTried(QM_CoreIoc* leader) { return leader->SavedState; }
uint32_t& NextRunSector(QM_CoreIoc* b) { return b->State; }

QM_CoreLogicalDevice* ArrayOf(const QM_CoreIoc* b) { return b->pLogicalDevice; }

uint32_t Copies(const QM_CoreLogicalDevice* a) {
    if (a->BaseType != QM_SIMPLE_RAID1N || a->SecondCount == 0) return 1;
    return a->SecondCount < QM_CHILD_TABLE_SIZE ? a->SecondCount : QM_CHILD_TABLE_SIZE;
}

// Maps the block's LogicalSector on its copy; true when the member is usable.
bool MapCopy(QM_CoreIoc* b) {
    QM_CoreLogicalDevice* a = ArrayOf(b);
    QM_MapFunc* map = a->pLogicalToPhysical.get();
    return map != nullptr && map(b) == 0;
}

bool Dirty(const QM_CacheTag* tag, uint32_t s) { return (tag->MiniTag.DirtyMask[s / 32] >> (s % 32)) & 1; }
bool Valid(const QM_CacheTag* tag, uint32_t s) { return (tag->ValidMask[s / 32] >> (s % 32)) & 1; }

void SetBuffers(QM_AddrList& list, const uint32_t* addresses) {
    list.MemoryId = QM_CacheBufMemoryId;
    list.MemAddrCount = QM_CACHE_BUFFERS_PER_LINE;
    list.pMoreAddr = nullptr;
    for (uint32_t b = 0; b < QM_CACHE_BUFFERS_PER_LINE; b++)
        list.pAddr[b] = {addresses[b], addresses[b] != 0 ? QM_DATA_BUFFER_SIZE : 0};
}

void PrepareSetBlock(QM_CoreIoc* b, QM_CoreIoc* parent, const QM_CoreIoc* requester, QM_CoreLogicalDevice* a,
                     uint32_t copy) {
    // A reserved block carries whatever its last write-back left.
    QM_ClearIocForHandOut(b);
    QM_CacheTag* tag = requester->pCacheTag;
    b->ReturnStatus = QM_STS_SUCCESS;
    b->pAddrList = &b->AddrList;
    b->CoreFlags = copy;
    b->pCacheTag = tag;
    b->pLogicalDevice = a;
    b->LogicalDevHandle = tag->MiniTag.Handle;
    b->DevHandle = tag->MiniTag.Handle;
    b->MergeSectorStart = requester->MergeSectorStart;
    b->MergeSectorCount = requester->MergeSectorCount;
    b->LogicalSector = requester->MergeSectorStart;
    b->WriteStepFlags = 0;
    b->pParentIoc = parent;
    b->FailedElementIndex = 0;
    for (uint32_t e = 1; e < QM_CACHE_BUFFERS_PER_LINE; e++) b->AddrList.pAddr[e] = QM_AddrElement{};
}

// The block's scatter position at the span's first sector in the leader's four buffers.
void PointAtSpan(QM_CoreIoc* b, QM_CoreIoc* leader) {
    const uint64_t start = leader->MergeSectorStart;
    b->pAddrList = &leader->AddrList;
    b->AddrElement = static_cast<uint32_t>(start % QM_CACHE_LINE_SECTORS) / QM_SECTORS_PER_DATA_BUFFER;
    b->AddrOffset = static_cast<uint32_t>(start % QM_SECTORS_PER_DATA_BUFFER) * kSectorBytes;
    b->LogicalSector = start;
    b->SectorCount = leader->MergeSectorCount;
}

void CopyDone(QM_CoreIoc* leader, bool written);

// Counts the copies' writes from zero.  The set is copied out first: the end of the last write
// may hand its blocks to another write-back while the caller still walks it.
uint32_t StartCounting(QM_CoreIoc* leader, QM_CoreIoc** set) {
    const uint32_t copies = leader->ChildTableCount;
    leader->ChildCount = static_cast<uint16_t>(copies);
    leader->ChildDoneCount = 0;
    CopiesWritten(leader) = 0;
    for (uint32_t i = 0; i < copies; i++) set[i] = leader->ChildTable[i];
    return copies;
}

// Sends the block's write to its copy, continuing in `next`; a copy that does not map fails at
// once (through the ready queue) with 25.
void SendWrite(QM_CoreIoc* b, QM_IocCallback next) {
    b->ReturnStatus = QM_STS_SUCCESS;
    b->pExternalIoc = nullptr;
    b->pCallback = next;
    // The map must see a write: a write reaching a member whose disk has gone fails that
    // member now, so a stale disk cannot come back into the array later.
    b->Flags = QM_IOC_WRITE;
    if (!MapCopy(b)) {
        b->Flags = QM_IOC_WRITE | QM_IOC_PRE_IO_ERROR;
        b->ReturnStatus = QM_STS_IO_ERROR;
        QM_ScheduleCallback(b);
        return;
    }
    b->Flags = QM_IOC_WRITE;
    QM_DoBusIo(b);
}
void WriteDirtyRuns(QM_CoreIoc* leader);
void FlushRunWritten(QM_Ioc* block);

// Reads the span from the next copy that maps, in rotation from copy 0; false when none is left.
bool ReadNextCopy(QM_CoreIoc* leader, bool remappedMediaError) {
    const uint32_t copies = leader->ChildTableCount;
    while (ReadsTried(leader) < copies) {
        QM_CoreIoc* b = leader->ChildTable[ReadsTried(leader) % copies];
        ReadsTried(leader) += 1;
        b->Flags = 0;
        PointAtSpan(b, leader);
        if (!MapCopy(b)) {
            b->Flags |= QM_IOC_PRE_IO_ERROR;
            continue;
        }
        if (remappedMediaError)
            QM_CorePrintf("QM_StartMerge(READ) REMAPPED media error dev:%d blk:%d size:%d\n", uint32_t{b->DevHandle.Internal},
                          static_cast<uint32_t>(b->SectorStart), b->SectorCount);
        b->ReturnStatus = QM_STS_SUCCESS;
        b->Flags = QM_IOC_READ;
        b->pExternalIoc = nullptr;
        b->pCallback = QM_StartMerge;
        QM_DoBusIo(b);
        return true;
    }
    return false;
}

bool StartOneFlush(QM_CoreIoc* req);

void StartQueuedFlush() {
    const bool room = QM_FreeIocCount > QM_FLUSH_RESERVED_IOCS && QM_FreeDataBufferCount > 3;
    if (pNewFlushResourceQueueHead != nullptr && (QM_NewFlushResourceActive == 0 || room))
        QM_FlushDirtyData(QM_RemoveFlushResourceQueueHead());
}

// End of a set: the line is clean (buffers returned) when a copy took it, else it keeps its
// dirty data and is marked failed; the requester is queued with 1 or 25.
void FinishSet(QM_CoreIoc* leader) {
    QM_CoreIoc* req = static_cast<QM_CoreIoc*>(leader->pParentIoc.get());
    QM_CacheTag* tag = leader->pCacheTag;
    const uint32_t flags = leader->WriteStepFlags;
    const uint32_t copies = leader->ChildTableCount;
    const bool written = CopiesWritten(leader) != 0;
    const bool readBuffers = !(flags & (QM_FLUSH_NO_READ | QM_FLUSH_DIRTY_RUNS));
    QM_CoreIoc* set[QM_CHILD_TABLE_SIZE];
    for (uint32_t i = 0; i < copies; i++) set[i] = leader->ChildTable[i];
    if (QM_ActiveFlushes > 0) QM_ActiveFlushes -= 1;

    if (written) {
        if (readBuffers) {
            // The whole line now lives in the read buffers; the tag's own go back to the pool.
            leader->LogicalSector = tag->MiniTag.Sector;
            leader->SectorCount = QM_CACHE_LINE_SECTORS;
            QM_SetCleanValidBitsReadSkipCheck(leader);
            if (flags & QM_FLUSH_RESERVED_SET) {
                // The reserved buffers return to the reserved set.
                for (uint32_t b = 0; b < QM_CACHE_BUFFERS_PER_LINE; b++) {
                    QM_pFlushBufArray[b] = tag->MiniTag.pBuffer[b];
                    tag->MiniTag.pBuffer[b] = 0;
                    tag->ValidMask[b] = 0;
                    tag->MiniTag.DirtyMask[b] = 0;
                }
                tag->BufferCount = 0;
                QM_SyncNvTag(tag);
            }
        }
        QM_FreeTagBuffers(tag);
    } else {
        tag->Failed = 1;
        if (readBuffers && (flags & QM_FLUSH_POOL_SET)) QM_FreeDataMemory(&leader->AddrList);
    }
    req->ReturnStatus = written ? QM_STS_SUCCESS : QM_STS_IO_ERROR;

    if (flags & QM_FLUSH_POOL_SET) {
        for (uint32_t i = copies; i-- > 0;) QM_FreeIoc(set[i]);
        QM_ScheduleCallback(req);
        return;
    }
    QM_NewFlushResourceActive = 0;
    QM_ScheduleCallback(req);
    StartQueuedFlush();
}

void CopyDone(QM_CoreIoc* leader, bool written) {
    leader->ChildDoneCount += 1;
    if (written) CopiesWritten(leader) += 1;
    if (leader->ChildDoneCount < leader->ChildCount) return;
    FinishSet(leader);
}

void ReportWriteFailure(QM_CoreIoc* b) {
    QM_CorePrintf("FAIL at QM_FinishFlushWrite() dev:%d blk:%d size:%d\n", uint32_t{b->DevHandle.Internal},
                  static_cast<uint32_t>(b->LogicalSector), b->SectorCount);
    QM_SignalDriveError(b);
}

// Writes the next run of dirty sectors (within one buffer) of the line to the block's copy.
void WriteNextRun(QM_CoreIoc* b) {
    QM_CoreIoc* leader = Leader(b);
    const QM_CacheTag* tag = leader->pCacheTag;
    uint32_t s = NextRunSector(b);
    while (s < QM_CACHE_LINE_SECTORS && !Dirty(tag, s)) s++;
    if (s >= QM_CACHE_LINE_SECTORS) {
        CopyDone(leader, true);
        return;
    }
    uint32_t e = s;
    while (e < QM_CACHE_LINE_SECTORS && e / 32 == s / 32 && Dirty(tag, e)) e++;
    NextRunSector(b) = e;
    QM_AddrList& list = b->AddrList;
    list.MemoryId = QM_CacheBufMemoryId;
    list.MemAddrCount = 1;
    list.pMoreAddr = nullptr;
    list.pAddr[0] = {tag->MiniTag.pBuffer[s / 32] + uint64_t{s % 32} * kSectorBytes, (e - s) * kSectorBytes};
    b->pAddrList = &list;
    b->AddrElement = 0;
    b->AddrOffset = 0;
    b->LogicalSector = tag->MiniTag.Sector + s;
    b->SectorCount = e - s;
    SendWrite(b, FlushRunWritten);
}

void FlushRunWritten(QM_Ioc* block) {
    auto* b = static_cast<QM_CoreIoc*>(block);
    if (b->ReturnStatus == QM_STS_SUCCESS) {
        WriteNextRun(b);
        return;
    }
    if (!(b->Flags & QM_IOC_PRE_IO_ERROR)) ReportWriteFailure(b);
    CopyDone(Leader(b), false);
}

// The read for merge could not give the line: the span must not be written from buffers that
// hold nothing, so only the dirty runs go out, from the tag's own buffers.
void WriteDirtyRuns(QM_CoreIoc* leader) {
    if ((leader->WriteStepFlags & QM_FLUSH_POOL_SET) && !(leader->WriteStepFlags & QM_FLUSH_NO_READ))
        QM_FreeDataMemory(&leader->AddrList);
    leader->WriteStepFlags |= QM_FLUSH_DIRTY_RUNS;
    QM_CoreIoc* set[QM_CHILD_TABLE_SIZE];
    const uint32_t copies = StartCounting(leader, set);
    for (uint32_t i = 0; i < copies; i++) {
        set[i]->CoreFlags = i;
        NextRunSector(set[i]) = 0;
    }
    for (uint32_t i = 0; i < copies; i++) WriteNextRun(set[i]);
}

constexpr uint32_t kHeldFlushRetryMs = 50;

void RetryHeldFlush(QM_Ioc* block) {
    auto* d = static_cast<QM_CoreIoc*>(block);
    auto* req = static_cast<QM_CoreIoc*>(d->pParentIoc.get());
    QM_FreeIoc(d);
    QM_FlushDirtyData(req);
}

// The line of the part a task has moved that the old parity row of `tag`'s line (in the part not
// yet moved, laid out as `a`) reaches into, while it is dirty; null when there is none.
const QM_CacheTag* MovedDirtyLineOfRow(QM_CoreLogicalDevice* array, QM_CoreLogicalDevice* a, const QM_CacheTag* tag) {
    if (a->BaseType != QM_SIMPLE_RAID5 || a->SecondCount < 2) return nullptr;
    const uint64_t w = uint64_t{a->SecondCount - 1} * QM_CACHE_LINE_SECTORS;
    const uint64_t line = tag->MiniTag.Sector;
    const uint64_t row = line - line % w;
    for (uint64_t other = row; other < row + w; other += QM_CACHE_LINE_SECTORS) {
        if (QM_WriteLayout(array, other, QM_CACHE_LINE_SECTORS) == array) continue;
        const QM_CacheTag* t = QM_LookupLogicalBlock(other, tag->MiniTag.Handle.Internal);
        if (t != nullptr && QM_IsTagDirty(t)) return t;
    }
    return nullptr;
}

// The layout a write-back of the line goes through now: the one a host write of the line
// would reach.  In the part a task has already moved that is the task's target, whose parity
// row must lie wholly in that part; the part not yet moved keeps the array's own rules (the
// task moves what was written there with its region), but a row of it that reaches into the
// moved part waits while a line there is dirty: the row's write-back would write that line by
// the old rules and clean it.  Null while the line must wait.
QM_CoreLogicalDevice* WriteBackLayout(QM_CoreLogicalDevice* array, const QM_CacheTag* tag) {
    const uint64_t line = tag->MiniTag.Sector;
    QM_CoreLogicalDevice* a = QM_WriteLayout(array, line, QM_CACHE_LINE_SECTORS);
    if (a == nullptr || a->BaseType != QM_SIMPLE_RAID5 || a->SecondCount < 2) return a;
    const uint64_t w = uint64_t{a->SecondCount - 1} * QM_CACHE_LINE_SECTORS;
    if (QM_WriteLayout(array, line - line % w, w) == a) return a;
    if (a != array) return nullptr;
    return MovedDirtyLineOfRow(array, a, tag) == nullptr ? a : nullptr;
}

void WaitedLineWrittenBack(QM_Ioc* block) {
    auto* d = static_cast<QM_CoreIoc*>(block);
    auto* req = static_cast<QM_CoreIoc*>(d->pParentIoc.get());
    const uint32_t status = d->ReturnStatus;
    QM_FreeIoc(d);
    if (status == QM_STS_SUCCESS) {
        QM_FlushDirtyData(req);
        return;
    }
    req->ReturnStatus = QM_STS_IO_ERROR;
    QM_ScheduleCallback(req);
}

// The line waits, still locked, for the task to finish the region it is moving (or for the
// write-back of a line it waits on; the delayed write-back is armed for that).  While delays
// are stopped (a stop or a restart is under way, and its last write-back must not end with the
// line unwritten) nothing is waited for on a timer: the line it waits on is written back at
// once, then the line goes.  When no wait can be armed the line keeps its data for a later
// write-back.
void HoldFlush(QM_CoreIoc* req) {
    QM_FlushDirtyDataDelayed();
    QM_CoreIoc* d = QM_FreeIocCount != 0 ? QM_GetIocNonBlocking(nullptr) : nullptr;
    if (d != nullptr) {
        d->pParentIoc = req;
        if (QM_StopDelay != 0) {
            QM_CacheTag* tag = req->pCacheTag;
            QM_CoreLogicalDevice* array = QM_CacheLineArray(tag);
            QM_CoreLogicalDevice* a = QM_WriteLayout(array, tag->MiniTag.Sector, QM_CACHE_LINE_SECTORS);
            if (const QM_CacheTag* waited = a != nullptr && a == array ? MovedDirtyLineOfRow(array, a, tag) : nullptr) {
                QM_WriteBackLineFor(d, waited->MiniTag.Handle, waited->MiniTag.Sector, WaitedLineWrittenBack);
                return;
            }
        }
        d->pCallback = RetryHeldFlush;
        if (QM_Delay1(d, kHeldFlushRetryMs)) return;
        QM_FreeIoc(d);
    }
    req->ReturnStatus = QM_STS_IO_ERROR;
    QM_ScheduleCallback(req);
}

bool StartOneFlush(QM_CoreIoc* req) {
    QM_Stats.FlushAccessed += 1;
    QM_CacheTag* tag = req->pCacheTag;
    QM_CoreLogicalDevice* array = QM_CacheLineArray(tag);
    QM_CoreLogicalDevice* a = array != nullptr ? WriteBackLayout(array, tag) : nullptr;
    if (array != nullptr && a == nullptr) {
        HoldFlush(req);
        return true;
    }
    if (a == nullptr) {
        // No array carries the line: once the configuration is read it never will.
        if (QM_InitConfigFlushDone != 0) {
            QM_CorePrintf("Dirty Buffers No Device dev:%d blk:%d \n", uint32_t{tag->MiniTag.Handle.Internal},
                          static_cast<uint32_t>(tag->MiniTag.Sector));
            tag->Failed = 1;
        }
        req->ReturnStatus = QM_STS_IO_ERROR;
        QM_ScheduleCallback(req);
        return true;
    }
    req->LogicalDevHandle = tag->MiniTag.Handle;
    if (a->BaseType == QM_SIMPLE_RAID5) {
        req->pLogicalDevice = a;
        QM_FlushDirtyDataRAID5(req);
        return true;
    }
    const uint32_t copies = Copies(a);
    const bool read = QM_WriteIosGreaterThanOne(req) != 0;
    if (req->MergeSectorCount == 0) {  // nothing dirty
        req->ReturnStatus = QM_STS_SUCCESS;
        QM_ScheduleCallback(req);
        return true;
    }

    QM_CoreIoc* set[QM_CHILD_TABLE_SIZE];
    uint32_t flags;
    if (QM_FreeIocCount > copies && QM_FreeDataBufferCount > 3) {
        QM_ActiveFlushes += 1;
        for (uint32_t i = 0; i < copies; i++) set[i] = QM_GetIocNonBlocking(req);
        flags = QM_FLUSH_POOL_SET;
    } else if (QM_NewFlushResourceActive != 0) {
        QM_InsertFlushResourceQueueTail(req);
        return false;
    } else {
        QM_ActiveFlushes += 1;
        QM_Stats.FlushResourcePoolAccessed += 1;
        QM_NewFlushResourceActive = 1;
        for (uint32_t i = 0; i < copies; i++) set[i] = pNewFlushIocArray[i];
        flags = QM_FLUSH_RESERVED_SET;
    }
    if (!read) flags |= QM_FLUSH_NO_READ;

    QM_CoreIoc* leader = set[0];
    for (uint32_t i = 0; i < copies; i++) PrepareSetBlock(set[i], i == 0 ? req : leader, req, a, i);
    for (uint32_t i = 0; i < copies; i++) leader->ChildTable[i] = set[i];
    leader->ChildTableCount = copies;
    leader->WriteStepFlags = flags;
    CopiesWritten(leader) = 0;
    ReadsTried(leader) = 0;

    if (read) {
        if (flags & QM_FLUSH_POOL_SET)
            QM_GetDataMemoryNonBlocking(&leader->AddrList, QM_CACHE_BUFFERS_PER_LINE, 0);
        else
            SetBuffers(leader->AddrList, QM_pFlushBufArray);
        QM_DoReadForMerge(leader);
        return true;
    }
    SetBuffers(leader->AddrList, tag->MiniTag.pBuffer);
    QM_DoMergeWrite(leader);
    return true;
}

}  // namespace

// ---- the reserved set and its queue --------------------------------------------------------

void QM_FlushListInit() {
    bool complete = true;
    for (auto& b : pNewFlushIocArray) {
        b = QM_FreeIocCount != 0 ? QM_GetIocNonBlocking(nullptr) : nullptr;
        complete = complete && b != nullptr;
    }
    for (uint32_t& buffer : QM_pFlushBufArray) {
        buffer = QM_FreeDataBufferCount != 0 ? QM_ppFreeDataBufferStack[--QM_FreeDataBufferCount] : 0;
        complete = complete && buffer != 0;
    }
    QM_ActiveDataBufferLimit = QM_FreeDataBufferCount / 3;
    pNewFlushResourceQueueHead = pNewFlushResourceQueueTail = nullptr;
    QM_FlushResourceQueueEntries = 0;
    // A set that could not be made whole is never handed out: flushes then wait for the pools.
    QM_NewFlushResourceActive = complete ? 0 : 1;
}

void QM_InsertFlushResourceQueueTail(QM_CoreIoc* requester) {
    requester->pWaitNext = nullptr;
    if (pNewFlushResourceQueueHead == nullptr)
        pNewFlushResourceQueueHead = requester;
    else
        pNewFlushResourceQueueTail->pWaitNext = requester;
    pNewFlushResourceQueueTail = requester;
    QM_FlushResourceQueueEntries += 1;
    QM_Stats.MergeBlocked += 1;
}

QM_CoreIoc* QM_RemoveFlushResourceQueueHead() {
    QM_CoreIoc* head = pNewFlushResourceQueueHead;
    if (head == nullptr) return nullptr;
    pNewFlushResourceQueueHead = head->pWaitNext;
    if (pNewFlushResourceQueueHead == nullptr) pNewFlushResourceQueueTail = nullptr;
    head->pWaitNext = nullptr;
    if (QM_FlushResourceQueueEntries > 0) QM_FlushResourceQueueEntries -= 1;
    if (QM_Stats.MergeBlocked > 0) QM_Stats.MergeBlocked -= 1;
    return head;
}

// ---- one write-back ----------------------------------------------------------------------------

uint32_t QM_WriteIosGreaterThanOne(QM_CoreIoc* req) {
    const QM_CacheTag* tag = req->pCacheTag;
    const uint64_t line = tag->MiniTag.Sector;
    bool allValid = true;
    for (uint32_t w : tag->ValidMask) allValid = allValid && w == QM_BLOCK_VALID_MASK;
    if (allValid) {
        req->MergeSectorStart = line;
        req->MergeSectorCount = QM_CACHE_LINE_SECTORS;
        return 0;
    }
    uint32_t first = QM_CACHE_LINE_SECTORS, last = 0;
    for (uint32_t s = 0; s < QM_CACHE_LINE_SECTORS; s++) {
        if (!Dirty(tag, s)) continue;
        if (first == QM_CACHE_LINE_SECTORS) first = s;
        last = s;
    }
    if (first == QM_CACHE_LINE_SECTORS) {
        req->MergeSectorStart = line;
        req->MergeSectorCount = 0;
        return 0;
    }
    req->MergeSectorStart = line + first;
    req->MergeSectorCount = last - first + 1;
    for (uint32_t s = first; s <= last; s++)
        if (!Valid(tag, s)) return 1;
    return 0;
}

void QM_FlushDirtyData(QM_CoreIoc* req) {
    for (;;) {
        if (!StartOneFlush(req)) return;
        const bool room = QM_FreeIocCount > QM_FLUSH_RESERVED_IOCS && QM_FreeDataBufferCount > 3;
        if (pNewFlushResourceQueueHead == nullptr || !(QM_NewFlushResourceActive == 0 || room)) return;
        req = QM_RemoveFlushResourceQueueHead();
    }
}

void QM_DoReadForMerge(QM_CoreIoc* leader) {
    if (!ReadNextCopy(leader, false)) WriteDirtyRuns(leader);
}

void QM_StartMerge(QM_Ioc* block) {
    auto* b = static_cast<QM_CoreIoc*>(block);
    QM_CoreIoc* leader = Leader(b);
    const QM_CoreLogicalDevice* a = ArrayOf(leader);
    if (!(b->Flags & QM_IOC_PRE_IO_ERROR)) {
        static uint32_t plain, media;
        QM_ForceErrorPoint(QM_FORCE_ERROR_PLAIN, QM_StartMerge, &plain, b);
        QM_ForceErrorPoint(QM_FORCE_ERROR_BBR, QM_StartMerge, &media, b);
    }
    if (b->ReturnStatus == QM_STS_SUCCESS) {
        // Lay the tag's dirty sectors over what was just read, then write the span.
        leader->SectorStart = leader->MergeSectorStart;
        leader->SectorCount = leader->MergeSectorCount;
        leader->pAddrList = &leader->AddrList;
        leader->AddrElement =
            static_cast<uint32_t>(leader->MergeSectorStart % QM_CACHE_LINE_SECTORS) / QM_SECTORS_PER_DATA_BUFFER;
        leader->ReturnStatus = QM_STS_SUCCESS;
        leader->pCallback = QM_DoMergeWrite;
        QM_MergeDirtyTag(leader);
        return;
    }
    const bool mediaError = b->ReturnStatus == QM_STS_MEDIA_ERROR;
    if (!(b->Flags & QM_IOC_PRE_IO_ERROR) && !leader->MemoryErrorSeen) {
        QM_CorePrintf("FAIL at QM_StartMerge() dev:%d blk:%d size:%d\n", uint32_t{b->DevHandle.Internal},
                      static_cast<uint32_t>(b->SectorStart), b->SectorCount);
        const bool repaired = mediaError && (a->BaseType == QM_SIMPLE_RAID5 || a->BaseType == QM_SIMPLE_RAID1N);
        if (!repaired) QM_SignalDriveError(b);
        if (mediaError)
            QM_CorePrintf("QM_StartMerge(READ) media error dev:%d blk:%d size:%d\n", uint32_t{b->DevHandle.Internal},
                          static_cast<uint32_t>(b->SectorStart), b->SectorCount);
    }
    // The span is written to every copy afterwards, bad sectors included, so another copy's
    // read is all a mirror needs.
    if (a->BaseType == QM_SIMPLE_RAID1N) {
        leader->FailedElementIndex = static_cast<uint16_t>(CopyOf(b));
        if (ReadNextCopy(leader, mediaError)) return;
    }
    WriteDirtyRuns(leader);
}

void QM_DoMergeWrite(QM_Ioc* block) {
    auto* leader = static_cast<QM_CoreIoc*>(block);
    if (leader->MemoryErrorSeen) {
        WriteDirtyRuns(leader);
        return;
    }
    QM_CoreIoc* set[QM_CHILD_TABLE_SIZE];
    const uint32_t copies = StartCounting(leader, set);
    for (uint32_t i = 0; i < copies; i++) {
        PointAtSpan(set[i], leader);
        set[i]->CoreFlags = i;
        SendWrite(set[i], QM_FinishFlushWrite);
    }
}

void QM_FinishFlushWrite(QM_Ioc* block) {
    auto* b = static_cast<QM_CoreIoc*>(block);
    if (!(b->Flags & QM_IOC_PRE_IO_ERROR)) {
        static uint32_t point;
        QM_ForceErrorPoint(QM_FORCE_ERROR_PLAIN, QM_FinishFlushWrite, &point, b);
        if (b->ReturnStatus != QM_STS_SUCCESS) ReportWriteFailure(b);
    }
    CopyDone(Leader(b), b->ReturnStatus == QM_STS_SUCCESS);
}

// ---- delayed write-back ------------------------------------------------------------------------

void QM_FlushDirtyDataDelayed() {
    if (QM_DelayedFlushActiveTimer != 0 || QM_DoFlush == 0) return;
    QM_DelayedFlushActiveTimer = 1;
    if (QM_FreeIocCount == 0) {
        QM_DelayedFlushActiveTimer = 0;
        return;
    }
    QM_CoreIoc* b = QM_GetIocNonBlocking(nullptr);
    QM_IoWriteActivity = 0;
    b->pCallback = QM_DoFlushData;
    if (!QM_Delay1(b, QM_FlushDirtyDataDelay)) {
        // Delays are stopped: the timer must be armable again once they run.
        QM_FreeIoc(b);
        QM_DelayedFlushActiveTimer = 0;
    }
}

void QM_DoFlushData(QM_Ioc* block) {
    QM_FreeIoc(block);
    QM_DelayedFlushActiveTimer = 0;
    if (QM_IoWriteActivity != 0)
        QM_FlushDirtyDataDelayed();
    else
        QM_RetireDirtyData();
}

// ---- release of a write's line -----------------------------------------------------------------

namespace {

void ReleaseWriteSpace(QM_CoreIoc* b) {
    if (QM_CacheTag* tag = QM_ReleaseCacheLockLast(b)) {
        if (QM_IsTagDirty(tag)) {
            QM_InsertDirtyLruHead(tag);  // its write-back failed: the data stays
        } else if (QM_pTagWaitingQueueHead != nullptr) {
            QM_RemoveHashEntry(tag);
            QM_FreeTag(tag);
        } else {
            QM_InsertGhostLruHead(tag);
        }
    }
    for (uint32_t i = 0; i < b->ChildCount && i < QM_CHILD_TABLE_SIZE; i++) {
        QM_FreeIoc(b->ChildTable[i]);
        b->ChildTable[i] = nullptr;
    }
    if (QM_ShouldRetire())
        QM_RetireDirtyData();
    else
        QM_FlushDirtyDataDelayed();
}

void FreeWriteSpaceFlushed(QM_Ioc* block) { ReleaseWriteSpace(static_cast<QM_CoreIoc*>(block)); }

}  // namespace

void QM_FinishFreeWriteSpace(QM_CoreIoc* b) {
    QM_CacheTag* tag = b->pCacheTag;
    if (tag != nullptr && QM_IsTagDirty(tag)) {
        b->pCallback = FreeWriteSpaceFlushed;
        QM_FlushDirtyData(b);
        return;
    }
    if (tag != nullptr) QM_FreeTagBuffers(tag);
    ReleaseWriteSpace(b);
}
