// The children of the generic path once their line is locked: reads served from the cache or
// read into its buffers, writes copied into the buffers and left dirty or written through, and
// bypass I/O straight between host memory and the members.  Read errors are repaired from
// another mirror copy, with the bad copy rewritten from the good data.
#include "qm_busio.h"
#include "qm_cache.h"
#include "qm_config.h"
#include "qm_coremodel.h"
#include "qm_forceerror.h"
#include "qm_genio.h"
#include "qm_init.h"
#include "qm_ioc.h"
#include "qm_map.h"
#include "qm_movers.h"
#include "qm_performio.h"
#include "qm_raid5.h"

namespace {

constexpr uint32_t kBufferSectors = QM_SECTORS_PER_DATA_BUFFER;
constexpr uint32_t kSectorBytes = 512;

QM_CoreIoc* Core(QM_Ioc* b) { return static_cast<QM_CoreIoc*>(b); }
// Slot 0 of a block's own table must point to the leader, in the other copies as well as in the
// leader itself, because the completion callbacks start from whichever copy has just finished.
QM_CoreIoc* LeaderOf(QM_CoreIoc* b) { return b->ChildTable[0]; }
QM_CoreIoc* ParentOf(QM_CoreIoc* leader) { return static_cast<QM_CoreIoc*>(leader->pParentIoc.get()); }
bool IsReadAhead(const QM_CoreIoc* b) { return (b->Flags & QM_IOC_STREAM_READ) != 0; }
bool KnownFailed(const QM_CoreIoc* b) { return (b->Flags & QM_IOC_PRE_IO_ERROR) != 0; }
uint32_t Low(uint64_t v) { return static_cast<uint32_t>(v); }

// First buffer of the child in its line.
uint32_t FirstBuffer(const QM_CoreIoc* b) { return (Low(b->LogicalSector) / kBufferSectors) % QM_CACHE_BUFFERS_PER_LINE; }
// Buffers the child's sectors touch.
uint32_t BuffersTouched(const QM_CoreIoc* b, uint32_t count) {
    // Rounds the end of the range up to a buffer boundary. With 32-sector buffers, sector 40 and
    // count 30 give (40 + 30 + 31) / 32 = 3 as the end and 1 as the first buffer, so two buffers
    // are touched. The range must not cross into the next line.
    uint32_t end = ((Low(b->LogicalSector) + count + kBufferSectors - 1) / kBufferSectors) % QM_CACHE_BUFFERS_PER_LINE;
    // A range that ends exactly at the end of the line wraps to 0 in the modulo and has to count
    // as the full line, or the result would be 0 buffers.
    if (end == 0) end = QM_CACHE_BUFFERS_PER_LINE;
    const uint32_t first = FirstBuffer(b);
    return end > first ? end - first : 0;
}
// Byte offset of the child's first sector inside its first buffer: sector 40 lies 8 sectors in,
// which gives 4096.
uint32_t CacheOffset(const QM_CoreIoc* b) { return (Low(b->LogicalSector) % kBufferSectors) * kSectorBytes; }


// The first failure wins: a later error does not replace it and a later success does not clear it.
// Callers rely on this when they report a general I/O error after a more specific one.
void ToParent(QM_CoreIoc* leader, uint32_t status) {
    QM_CoreIoc* p = ParentOf(leader);
    if (p != nullptr && p->ReturnStatus == QM_STS_SUCCESS && status != QM_STS_SUCCESS) p->ReturnStatus = status;
}

// Must run before SectorCount is widened to whole buffers or pAddrList is turned to the child's
// own list, since the copy to the host needs the original values.
void SaveHostPosition(QM_CoreIoc* b) {
    b->SavedSectorCount = b->SectorCount;
    b->SavedAddrList = b->pAddrList;
    b->SavedAddrElement = b->AddrElement;
    b->SavedAddrOffset = b->AddrOffset;
}
void RestoreHostPosition(QM_CoreIoc* b) {
    b->SectorCount = b->SavedSectorCount;
    b->pAddrList = b->SavedAddrList;
    b->AddrElement = b->SavedAddrElement;
    b->AddrOffset = b->SavedAddrOffset;
}
// From here the block's transfers use its own buffer list from the start, so the host position
// must already have been saved if it is still needed.
void PointAtBuffers(QM_CoreIoc* b) {
    b->pAddrList = &b->AddrList;
    b->AddrElement = 0;
    b->AddrOffset = 0;
}

// Puts the line's buffers of the child's range into its own list; counts those present and
// those wholly valid.
void ListLineBuffers(QM_CoreIoc* b, const QM_CacheTag* tag, uint32_t touched, uint32_t* present, uint32_t* full) {
    const uint32_t first = FirstBuffer(b);
    *present = *full = 0;
    QM_AddrList& list = b->AddrList;
    list.pMoreAddr = nullptr;
    for (uint32_t i = 0; i < touched; i++) {
        const uint32_t address = tag->MiniTag.pBuffer[first + i];
        // An absent buffer keeps its slot with address 0 and size 0, so list index i always stands
        // for line buffer first + i. SettleBuffers depends on that pairing.
        list.pAddr[i] = {address, address != 0 ? QM_DATA_BUFFER_SIZE : 0u};
        if (address == 0) continue;
        *present += 1;
        // Only a buffer with all its sectors valid counts as full; a partly valid one is left for
        // the finer check of the read path.
        if (tag->ValidMask[first + i] == QM_BLOCK_VALID_MASK) *full += 1;
    }
    list.MemAddrCount = static_cast<uint8_t>(touched);
    list.MemoryId = QM_CacheBufMemoryId;
    list.PoolId = QM_ADDR_LIST_POOL_DATA;
}

// After the child: a buffer of its list the line did not take goes back to the pool; when the
// child failed, the line's own clean buffers it used may hold partial data and lose their valid
// sectors.  True when a buffer went back.
bool SettleBuffers(QM_CoreIoc* b, QM_CacheTag* tag, bool failed) {
    // Must run after the valid or dirty bits are set and while the line is still locked, because
    // ownership is decided by comparing the list with the line's buffer table as it stands now.
    bool returned = false;
    const uint32_t first = FirstBuffer(b);
    QM_AddrList& list = b->AddrList;
    const uint32_t used = list.MemAddrCount < QM_CACHE_BUFFERS_PER_LINE ? list.MemAddrCount : QM_CACHE_BUFFERS_PER_LINE;
    for (uint32_t i = 0; i < used && first + i < QM_CACHE_BUFFERS_PER_LINE; i++) {
        const uint32_t address = Low(list.pAddr[i].PhysicalAddr);
        if (address == 0) continue;
        if (address == tag->MiniTag.pBuffer[first + i]) {
            // A dirty buffer keeps its valid bits even after a failure, because its sectors may
            // exist nowhere else. A clean one can be read again from the members.
            if (failed && tag->MiniTag.DirtyMask[first + i] == 0) tag->ValidMask[first + i] = 0;
        } else {
            // The address differs from the line's, so the line never took this buffer; this
            // happens, for instance, when a read over a dirty line fails after getting fresh
            // buffers.
            QM_ppFreeDataBufferStack[QM_FreeDataBufferCount++] = address;
            returned = true;
        }
        // The entry is cleared so that the block no longer refers to a buffer that now belongs to
        // the line or to the pool.
        list.pAddr[i] = QM_AddrElement{};
    }
    list.MemAddrCount = 0;
    return returned;
}

bool AnyValid(const QM_CacheTag* tag) {
    for (uint32_t w : tag->ValidMask)
        if (w != 0) return true;
    return false;
}

// Gives up buffers, hash entry and tag together, so the line must be clean and without holders.
// The tag must not be used afterwards.
void DropLine(QM_CacheTag* tag) {
    QM_FreeTagBuffers(tag);
    QM_RemoveHashEntry(tag);
    QM_FreeTag(tag);
}

// Files a line whose last holder has left.
void FileLine(QM_CacheTag* tag, bool unbuffered, uint32_t coreFlags) {
    // Dirty is tested first, so no later branch can free buffers whose data has not been written
    // to the members.
    if (QM_IsTagDirty(tag)) {
        QM_InsertDirtyLruHead(tag);
    } else if (unbuffered) {
        // When somebody waits for a tag, keeping even an empty line would hold up the waiter, so
        // the whole tag is given up.
        if (QM_pTagWaitingQueueHead != nullptr || (coreFlags & QM_GENIO_DROP_LINE_CORE_FLAGS)) {
            DropLine(tag);
        } else {
            QM_FreeTagBuffers(tag);  // what it held was gone around
            QM_InsertGhostLruHead(tag);
        }
    } else if (QM_pTagWaitingQueueHead != nullptr) {
        DropLine(tag);
    } else if (pDataMemoryWaitingQueueHead != nullptr || !AnyValid(tag)) {
        // Only data memory is short, or the line holds nothing valid: the buffers go, but the tag
        // stays findable on the ghost list.
        QM_FreeTagBuffers(tag);
        QM_InsertGhostLruHead(tag);
    } else {
        QM_InsertCleanLruHead(tag);
    }
}

// What the finished child did to the line. kExact marks just the child's own sectors valid, kRead
// marks what a whole-buffer member read brought in, and kDirty marks sectors not yet on the
// members. kNone changes no bits here and is also how SettleBuffers learns of a failure.
enum class Mark { kNone, kExact, kRead, kDirty };

// The common end of a child (its set's leader): masks, lock, counting into the parent.
void FinishChild(QM_CoreIoc* leader, Mark mark, bool unbuffered) {
    bool returned = false;
    // A child without a tag skips the masks and the lock but is still counted into its parent,
    // which would otherwise never complete.
    if (QM_CacheTag* tag = leader->pCacheTag) {
        switch (mark) {
            case Mark::kExact: QM_SetCleanValidBitsExact(leader); break;
            case Mark::kRead: QM_SetCleanValidBitsRead(leader); break;
            case Mark::kDirty: QM_SetDirtyValidBitsExact(leader); break;
            case Mark::kNone: break;
        }
        // Bypass children moved data directly to or from host memory, so their list holds no cache
        // buffers to settle.
        if (!unbuffered) returned = SettleBuffers(leader, tag, mark == Mark::kNone);
        // The line is filed only by its last holder; while others still hold it, it stays off the
        // lists.
        if (QM_CacheTag* last = QM_ReleaseCacheLockLast(leader)) FileLine(last, unbuffered, leader->CoreFlags);
    }
    QM_TrackRemove(leader);
    // The parent is fetched before the set is freed, since the pointer to it lives in the leader.
    QM_CoreIoc* p = ParentOf(leader);
    QM_FreeIocList(leader);
    if (p != nullptr) {
        p->ChildDoneCount += 1;
        // The parent's callback is scheduled once, by the child whose count reaches ChildCount,
        // whatever order the children finish in.
        if (p->ChildDoneCount == p->ChildCount) QM_ScheduleCallback(p);
    }
    // Done last, when the lock and the blocks are gone, so that the returned buffers can be handed
    // out again.
    if (returned) QM_ReallocateBuffers();
}

// A set of one block per copy: the block counts into its leader; true for the last.
bool LastOfSet(QM_CoreIoc* b) {
    QM_CoreIoc* leader = LeaderOf(b);
    leader->ChildDoneCount += 1;
    return leader->ChildDoneCount >= leader->ChildCount;
}
bool AnyCopySucceeded(const QM_CoreIoc* leader) {
    // The leader is itself entry 0 of the table, so its own result takes part in the scan.
    for (uint32_t i = 0; i < leader->ChildTableCount; i++)
        if (leader->ChildTable[i]->ReturnStatus == QM_STS_SUCCESS) return true;
    return false;
}

void Point(QM_ForceErrorKind kind, QM_IocCallback host, uint32_t* index, QM_CoreIoc* b) {
    QM_ForceErrorPoint(kind, host, index, b);
}

uint32_t MapCopy(QM_CoreIoc* b, uint32_t copy) { return QM_GenericIoMapCopy(b, b->pLogicalDevice, copy); }
// Maps to `copy`, the request starting `within` sectors into its 32-sector buffer (a member
// read of whole buffers starts at 0).
uint32_t RemapWithin(QM_CoreIoc* b, uint32_t copy, uint64_t within) {
    const uint32_t result = MapCopy(b, copy);
    // Mapping can leave SectorStart inside a buffer, while a whole-buffer read must start at its
    // beginning. If the mapping gives 1000 and `within` is 0, the start becomes 1000 - 8 + 0 =
    // 992.
    b->SectorStart = b->SectorStart - b->SectorStart % kBufferSectors + within;
    return result;
}
// The position is taken from the old SectorStart, as the argument is evaluated before MapCopy
// replaces it.
uint32_t RemapKeepingPosition(QM_CoreIoc* b, uint32_t copy) { return RemapWithin(b, copy, b->SectorStart % kBufferSectors); }

// Which completion a failed read came from. It picks the message text and, on RAID 5, decides
// whether the child must first be restarted as a buffered read.
enum class Path { kTransfer, kBypass, kMerge };

void PrintFailure(Path path, QM_CoreIoc* b) {
    const uint32_t dev = b->DevHandle.Internal, blk = Low(b->LogicalSector), size = b->SectorCount;
    switch (path) {
        case Path::kTransfer:
            QM_CorePrintf("FAIL at QM_GenericIoTransferBufferedReadData() dev:%d blk:%d size:%d\n", dev, blk, size);
            break;
        case Path::kBypass:
            QM_CorePrintf("FAIL at QM_GenericIoFinishIoUnbuffered() dev:%d blk:%d size:%d\n", dev, blk, size);
            break;
        case Path::kMerge:
            QM_CorePrintf("FAIL at QM_GenericIoMergeDirtyData(ioc:0x%08x) dev:%d blk:%d size:%d\n", QM_PtrToU32(b), dev,
                          blk, size);
            break;
    }
}
void PrintMediaError(Path path, QM_CoreIoc* b) {
    // Prints the sector on the member, unlike PrintFailure, which prints the logical sector; it
    // must run before the block is remapped to another copy.
    const uint32_t dev = b->DevHandle.Internal, blk = Low(b->SectorStart), size = b->SectorCount;
    switch (path) {
        case Path::kTransfer:
            QM_CorePrintf("QM_GenericIoTransferBufferedReadData(READ) media error dev:%d blk:%d size:%d\n", dev, blk, size);
            break;
        case Path::kBypass:
            QM_CorePrintf("QM_GenericIoFinishIoUnbuffered(READ) media error dev:%d blk:%d size:%d\n", dev, blk, size);
            break;
        case Path::kMerge:
            QM_CorePrintf("QM_GenericIoMergeDirtyData(READ) media error dev:%d blk:%d size:%d\n", dev, blk, size);
            break;
    }
}
void PrintRemapped(Path path, QM_CoreIoc* b) {
    const uint32_t dev = b->DevHandle.Internal, blk = Low(b->LogicalSector), size = b->SectorCount;
    if (path == Path::kMerge)
        QM_CorePrintf("QM_GenericIoMergeDirtyData(READ) REMAPPED media error dev:%d blk:%d size:%d\n", dev, blk, size);
    else
        QM_CorePrintf("QM_GenericIoTransferBufferedReadData(READ) REMAPPED media error dev:%d blk:%d size:%d\n", dev, blk,
                      size);
}

// The read-error rules of a member read.  True when a recovery was started (the block is on
// its way again); false when the error stands.
bool RecoverRead(QM_CoreIoc* b, Path path, QM_IocCallback continuation) {
    // A member already known as failed was never asked, so there is no new error to handle here.
    // MemoryErrorSeen marks a read whose recovery was already given up in the merge step.
    if (KnownFailed(b) || b->MemoryErrorSeen) return false;
    QM_CoreLogicalDevice* a = b->pLogicalDevice;
    const uint32_t status = b->ReturnStatus;
    const bool media = status == QM_STS_MEDIA_ERROR;
    const bool redundant = a->BaseType == QM_SIMPLE_RAID5 || a->BaseType == QM_SIMPLE_RAID1N;
    const uint64_t within = b->SectorStart % kBufferSectors;  // the report below remaps the block
    PrintFailure(path, b);
    if (media) PrintMediaError(path, b);
    // A media error on a redundant array is not reported yet, since the sector may still be
    // repaired. The bad-block callbacks report it if that fails; other errors are reported at
    // once.
    if (!(media && redundant)) QM_SignalDriveError(b);

    if (a->BaseType == QM_SIMPLE_RAID1N) {
        const uint32_t copies = a->SecondCount != 0 ? a->SecondCount : 1;
        const uint32_t failed = b->CoreFlags & QM_COREFLAG_INDEX_MASK;
        // Each other copy is tried once per child, whatever failed in between.
        for (uint32_t k = 1; k < copies && b->RegionRetryCount + 1u < copies; k++) {
            b->RegionRetryCount += 1;
            // A copy that cannot be mapped has used up its try as well; the loop moves on to the
            // next one.
            if (RemapWithin(b, (failed + k) % copies, within) != 0) continue;
            // Remembers which copy was bad, so that the rewrite can be mapped back to it after the
            // good copy has been read.
            b->FailedElementIndex = static_cast<uint16_t>(failed);
            // The old error must be cleared before the block is sent again, or the next callback
            // would take it for the result of the new read.
            b->ReturnStatus = QM_STS_SUCCESS;
            if (media) {
                PrintRemapped(path, b);
                b->Flags |= QM_IOC_MEDIA_ERROR_READ;
                // A media error takes a detour: the read from the good copy ends in the bad-block
                // callback, which rewrites the bad copy and then resumes here. Other errors go
                // straight back to the continuation with nothing rewritten.
                b->pBbrSaveCallback = continuation;
                b->pCallback = QM_GenericIoAttemptBBRFinishRead;
            } else {
                b->pCallback = continuation;
            }
            QM_DoBusIo(b);
            return true;
        }
        return false;
    }
    // SecondCount must be at least 2 because the line below takes a remainder by SecondCount - 1.
    if (a->BaseType == QM_SIMPLE_RAID5 && b->RegionRetryCount == 0 && a->SecondCount >= 2) {
        // The position of the failing chunk among the data chunks of its row: with four members
        // there are three, so chunk 7 gives 7 % 3 = 1.
        b->FailedElementIndex = static_cast<uint16_t>((b->LogicalSector / QM_CHUNK_SECTORS) % (a->SecondCount - 1));
        if (media) b->Flags |= QM_IOC_MEDIA_ERROR_READ;
        // The buffered read takes the one rebuild itself; counted here it would find it spent
        // and fail the read instead of rebuilding it.
        if (path != Path::kBypass) b->RegionRetryCount = 1;
        if (path == Path::kBypass) {
            // Rebuilding needs the cache buffers: the child starts again as a buffered read.
            RestoreHostPosition(b);
            // Replaces the whole strategy, so the bypass bit goes too and the lock-done function
            // cannot choose the direct path again.
            b->CacheStrategy = QM_CACHE_STRATEGY_BUFFERED;
            MapCopy(b, 0);
            // A media error is still in ReturnStatus, which is enough to keep the buffered path
            // off the bus. Other errors need this flag for the same effect, so both end in a
            // rebuild.
            if (!media) b->Flags |= QM_IOC_PRE_IO_ERROR;
            QM_GenericIoGetLockDoneRead(b);
            return true;
        }
        if (path == Path::kMerge) PrintRemapped(path, b);
        // The rebuild finishes in the same callback as the member read it replaces. With the retry
        // count now at 1, a failed rebuild is not started again on RAID 5.
        b->pCallback = continuation;
        QM_StartReadRebuild(b);
        return true;
    }
    return false;
}

// Copies a buffered read child's data to the host, or takes its turn among the request's
// ordered moves without data when it failed.
void DeliverRead(QM_CoreIoc* b) {
    // Brings back the sector count the host asked for; after a miss the block still carries the
    // whole-buffer count of the member read.
    RestoreHostPosition(b);
    // Raised on each path, including those that copy nothing, because the finishing callback
    // lowers it unconditionally.
    QM_GaugeUp(QM_Stats.MemMoveActive, QM_Stats.MemMoveActiveMax);
    b->pCallback = QM_GenericIoFinishIoBufferedRead;
    // Read-ahead has no host memory to fill, so it goes directly to the finish and only leaves its
    // data in the cache.
    if (IsReadAhead(b)) {
        QM_GenericIoFinishIoBufferedRead(b);
        return;
    }
    QM_SetPartial(b);
    // A failed child still takes its place in the order, so that moves of the same request queued
    // behind it are not left waiting for it.
    if (b->ReturnStatus != QM_STS_SUCCESS) {
        QM_MemMoveListOrderedSkip(b);
        return;
    }
    QM_MemMoveListOrdered(b, b->SavedAddrList, b->SavedAddrElement, b->SavedAddrOffset, &b->AddrList, 0, CacheOffset(b),
                          b->SectorCount);
}

void NoStrategy(QM_CoreIoc* leader) {
    QM_CorePrintf("No Strategy\n");
    ToParent(leader, QM_STS_IO_ERROR);
    FinishChild(leader, Mark::kNone, true);
}

// ---- a write into a row whose parity line is unresolved -------------------------------------

constexpr uint32_t kRowWaitMs = 50;
// Only real write-back failures count: 19 of them each lead to another wait, and the twentieth
// refuses the write.
constexpr uint8_t kRowWriteBackTries = 20;

void RowWrittenBack(QM_Ioc* block);

// Takes the lock afresh, so everything learned about the line before is looked up again, including
// whether the row's parity is still unresolved.
void RelockWrite(QM_Ioc* block) {
    QM_CoreIoc* b = Core(block);
    b->pCallback = QM_GenericIoGetLockDoneWrite;
    QM_GetCacheLock(b);
}

// Such a parity line holds what the row's members must get to be whole again, and once a host
// write has changed the row nothing can rebuild it (the old data is gone from the cache): the
// write lets its line go, the row is written back, and the write starts over.  True when the
// write was taken for that.  RegionRetryCount, unused by writes, counts the failed write-backs.
bool HoldForRow(QM_CoreIoc* b) {
    const QM_CacheTag* parity = QM_UnresolvedRowParity(b);
    if (parity == nullptr) return false;
    // Handle and sector are copied while the tag is known to be good, so nothing below depends on
    // the tag once the lock is released.
    const QM_Handle handle = parity->MiniTag.Handle;
    const uint64_t line = parity->MiniTag.Sector;
    // The write may have been the only holder of its line, in which case the line has to be filed
    // here as at a normal end.
    if (QM_CacheTag* last = QM_ReleaseCacheLockLast(b)) FileLine(last, false, b->CoreFlags);
    QM_WriteBackLineFor(b, handle, line, RowWrittenBack);
    return true;
}

void RowWrittenBack(QM_Ioc* block) {
    QM_CoreIoc* b = Core(block);
    const uint32_t status = b->ReturnStatus;
    // The status belonged to the write-back and not to the host write, which has yet to run.
    b->ReturnStatus = QM_STS_SUCCESS;
    if (status == QM_STS_SUCCESS) {
        RelockWrite(b);
        return;
    }
    // Lack of resources says nothing about the row, so it is not counted and may be retried
    // without limit.
    if (status != QM_STS_NO_RESOURCE_AVAILABLE) b->RegionRetryCount += 1;
    if (b->RegionRetryCount < kRowWriteBackTries) {
        b->pCallback = RelockWrite;
        // Judging by its use, a non-zero result means the timer is running and will call
        // RelockWrite; with zero the code falls through and refuses the write.
        if (QM_Delay1(b, kRowWaitMs) != 0) return;
    }
    // Refused rather than written: the row would be left without parity for good.
    QM_CorePrintf(QM_KERN_WARNING
                  "QM_GenericIoGetLockDoneWrite: dev:%d blk:%d row not written back, write refused\n",
                  uint32_t{b->DevHandle.Internal}, Low(b->LogicalSector));
    ToParent(b, QM_STS_IO_ERROR);
    FinishChild(b, Mark::kNone, true);
}

}  // namespace

// ---- lock granted ------------------------------------------------------------------------------

void QM_GenericIoGetLockDoneRead(QM_Ioc* block) {
    QM_CoreIoc* b = Core(block);
    QM_CacheTag* tag = b->pCacheTag;
    const uint32_t touched = BuffersTouched(b, b->SectorCount);
    const uint32_t cs = b->CacheStrategy;
    // A direct read needs a clean line, because the members lack the dirty sectors. An earlier
    // error also rules it out, which is how a failed bypass read restarted by RecoverRead ends up
    // in the buffered part.
    const bool direct = !(cs & QM_CACHE_STRATEGY_BUFFERED) && !(cs & QM_CACHE_STRATEGY_READ_CACHE) &&
                        !(b->Flags & (QM_IOC_STREAM_READ | QM_IOC_PRE_IO_ERROR)) && !QM_IsTagDirty(tag) &&
                        !(tag->ReadAheadMark & 1) && b->ReturnStatus == QM_STS_SUCCESS &&
                        QM_pInitStruct->UseExternalMode == 0;
    if (direct) {
        if (!(cs & QM_CACHE_STRATEGY_BYPASS)) {
            NoStrategy(b);
            return;
        }
        QM_Stats.ReadCacheAccess += 1;
        SaveHostPosition(b);
        b->BufferCount = touched;
        // The line is clean on this path, so freeing its buffers loses no data.
        if (b->Flags & QM_IOC_BYPASS_BLOCKED) QM_FreeTagBuffers(tag);
        b->pCallback = QM_GenericIoFinishIoUnbuffered;
        if (QM_DoHighPriority != 0) b->Flags |= QM_IOC_HIGH_PRIORITY;
        QM_DoBusIo(b);
        return;
    }

    uint32_t present, full;
    ListLineBuffers(b, tag, touched, &present, &full);
    SaveHostPosition(b);
    const bool beyondStart = Low(b->LogicalSector) > QM_CachedStartsAt;
    // A line can hit without every buffer being full: QM_CheckReadHit gets its say when the quick
    // count fails. Sectors up to and including QM_CachedStartsAt never count as a hit.
    const bool hit = beyondStart && (full == touched || QM_CheckReadHit(b));
    if (hit) {
        if (!IsReadAhead(b)) {
            if (tag->ReadAheadMark & 1)
                QM_Stats.StreamDataHit += 1;
            else
                QM_Stats.ReadCacheHit += 1;
        }
        b->CacheStrategy |= QM_CACHE_STRATEGY_HIT;
        PointAtBuffers(b);
        // The data comes from the cache, so a failed member or an earlier error no longer matters
        // to this read.
        b->Flags &= ~QM_IOC_PRE_IO_ERROR;
        b->ReturnStatus = QM_STS_SUCCESS;
        // Called directly, since there is no transfer to wait for; the function finds a good
        // status and goes on to deliver the data.
        QM_GenericIoTransferBufferedReadData(b);
        return;
    }
    // A miss reads whole buffers from the member.
    b->SectorStart -= b->SectorStart % kBufferSectors;
    // For sector 40 and count 30 two buffers are touched, so 64 sectors are read from the buffer
    // boundary. The saved count of 30 comes back in DeliverRead.
    b->SectorCount = touched * kBufferSectors;
    b->CacheStrategy &= ~QM_CACHE_STRATEGY_HIT;
    if (!IsReadAhead(b)) QM_Stats.ReadCacheAccess += 1;
    b->pCallback = QM_GenericIoBufferedReadGetBuffersDone;
    if (QM_IsTagDirty(tag)) {
        // The member data lands in fresh buffers, so the dirty sectors can be laid over it.
        b->CacheStrategy |= QM_CACHE_STRATEGY_TAG_DIRTY;
        QM_GetDataMemoryBlocking(b, &b->AddrList, touched, 0, nullptr);
    } else if (present == touched) {
        // The buffers are there but not all their sectors are valid, so the member read goes into
        // the line's own buffers. This is why a failure must clear their valid bits.
        QM_ScheduleCallback(b);
    } else {
        QM_GetDataMemoryBlocking(b, &b->AddrList, touched, 1, nullptr);
    }
}

void QM_GenericIoGetLockDoneWrite(QM_Ioc* block) {
    QM_CoreIoc* b = Core(block);
    QM_CacheTag* tag = b->pCacheTag;
    // Dirty data of the line must not be overtaken: the write joins it in the cache.
    if (QM_IsTagDirty(tag)) b->CacheStrategy |= QM_CACHE_STRATEGY_WRITE_BACK | QM_CACHE_STRATEGY_BUFFERED;
    // Read after the line above, so a bypass or write-through write that met a dirty line is
    // treated as write-back from here on.
    const uint32_t cs = b->CacheStrategy;
    if (cs & QM_CACHE_STRATEGY_BUFFERED) {
        // Must come before any buffer is listed or fetched, because a held write gives up its lock
        // and later starts again from the top. Write-through does not take this check.
        if ((cs & QM_CACHE_STRATEGY_WRITE_BACK) && HoldForRow(b)) return;
        const uint32_t touched = BuffersTouched(b, b->SectorCount);
        uint32_t present, full;
        ListLineBuffers(b, tag, touched, &present, &full);
        b->SavedSectorCount = b->SectorCount;
        b->ReturnStatus = QM_STS_SUCCESS;
        b->pCallback = QM_GenericIoStartBufferedWrite;
        if (present == touched) {
            if (cs & QM_CACHE_STRATEGY_WRITE_BACK) QM_Stats.WriteCacheHit += 1;
            QM_ScheduleCallback(b);
        } else {
            // Buffers the line already has stay in the list, so new data lands beside the valid
            // sectors they hold, and only the gaps need memory.
            QM_GetDataMemoryBlocking(b, &b->AddrList, touched, 1, nullptr);
        }
        return;
    }
    if (!(cs & QM_CACHE_STRATEGY_BYPASS)) {
        NoStrategy(b);
        return;
    }
    if (b->Flags & QM_IOC_BYPASS_BLOCKED) QM_FreeTagBuffers(tag);
    for (uint32_t i = 0; i < b->ChildTableCount; i++) {
        QM_CoreIoc* c = b->ChildTable[i];
        c->pCallback = QM_GenericIoFinishIoUnbuffered;
        // All copies send the same host memory, so each one gets the leader's position.
        c->pAddrList = b->pAddrList;
        c->AddrElement = b->AddrElement;
        c->AddrOffset = b->AddrOffset;
        if (KnownFailed(c))
            QM_ScheduleCallback(c);
        else
            QM_DoBusIo(c);
    }
}

// ---- buffered read -------------------------------------------------------------------------------

void QM_GenericIoBufferedReadGetBuffersDone(QM_Ioc* block) {
    QM_CoreIoc* b = Core(block);
    // Over a dirty line the fresh buffers must first receive the dirty sectors; delivering
    // directly would hand the host old data from the member.
    const QM_IocCallback next = (b->CacheStrategy & QM_CACHE_STRATEGY_TAG_DIRTY) ? QM_GenericIoMergeDirtyData
                                                                                 : QM_GenericIoTransferBufferedReadData;
    PointAtBuffers(b);
    b->AddrList.MemoryId = QM_CacheBufMemoryId;
    b->pCallback = next;
    // This also catches the bypass read that RecoverRead restarted: its media error is still set,
    // so the bad sector is not read a second time.
    if (!KnownFailed(b) && b->ReturnStatus != QM_STS_MEDIA_ERROR) {
        QM_DoBusIo(b);
        return;
    }
    const QM_CoreLogicalDevice* a = b->pLogicalDevice;
    if (a->BaseType == QM_SIMPLE_RAID5 && a->SecondCount >= 2 && b->RegionRetryCount == 0) {
        // Spends the single rebuild, so that if it fails, RecoverRead sees the count and lets the
        // error stand.
        b->RegionRetryCount = 1;
        b->FailedElementIndex = static_cast<uint16_t>((b->LogicalSector / QM_CHUNK_SECTORS) % (a->SecondCount - 1));
        QM_StartReadRebuild(b);
        return;
    }
    if (b->ReturnStatus == QM_STS_SUCCESS) b->ReturnStatus = QM_STS_IO_ERROR;
    // No read is possible, but the normal callback still runs with the error set, so the child
    // takes its turn in the order and is counted.
    next(b);
}

void QM_GenericIoMergeDirtyData(QM_Ioc* block) {
    QM_CoreIoc* b = Core(block);
    static uint32_t plain, media;
    Point(QM_FORCE_ERROR_PLAIN, QM_GenericIoMergeDirtyData, &plain, b);
    Point(QM_FORCE_ERROR_BBR, QM_GenericIoMergeDirtyData, &media, b);
    if (b->ReturnStatus != QM_STS_SUCCESS && !b->MemoryErrorSeen) {
        if (RecoverRead(b, Path::kMerge, QM_GenericIoMergeDirtyData)) return;
        // Recovery was refused, so the next step must not try it again: by then SectorStart holds
        // a logical position and is no use for reading a member.
        b->MemoryErrorSeen = 1;
    }
    // The merge places the line's dirty sectors by the buffers' logical position.
    b->SectorStart = b->LogicalSector - b->LogicalSector % kBufferSectors;
    b->pCallback = QM_GenericIoTransferBufferedReadData;
    QM_MergeDirtyTag(b);
}

// Hits, plain misses, merged reads, rebuilds and repaired reads all meet here. If RecoverRead
// starts a new transfer, this function runs again when that one ends.
void QM_GenericIoTransferBufferedReadData(QM_Ioc* block) {
    QM_CoreIoc* b = Core(block);
    static uint32_t plain, media;
    Point(QM_FORCE_ERROR_PLAIN, QM_GenericIoTransferBufferedReadData, &plain, b);
    Point(QM_FORCE_ERROR_BBR, QM_GenericIoTransferBufferedReadData, &media, b);
    if (b->ReturnStatus != QM_STS_SUCCESS && RecoverRead(b, Path::kTransfer, QM_GenericIoTransferBufferedReadData))
        return;
    DeliverRead(b);
}

void QM_GenericIoFinishIoBufferedRead(QM_Ioc* block) {
    QM_CoreIoc* b = Core(block);
    QM_GaugeDown(QM_Stats.MemMoveActive);
    static uint32_t memory;
    Point(QM_FORCE_ERROR_MEM, QM_GenericIoFinishIoBufferedRead, &memory, b);
    ToParent(b, b->ReturnStatus);
    Mark mark = Mark::kNone;
    // A hit brought in nothing new, so only the child's own sectors are marked. A failed read
    // keeps kNone, which makes FinishChild return unused buffers and drop the valid bits of clean
    // ones it read into.
    if (b->ReturnStatus == QM_STS_SUCCESS) mark = (b->CacheStrategy & QM_CACHE_STRATEGY_HIT) ? Mark::kExact : Mark::kRead;
    FinishChild(b, mark, false);
}

// ---- bad-block recovery --------------------------------------------------------------------------

void QM_GenericIoAttemptBBRFinishRead(QM_Ioc* block) {
    QM_CoreIoc* b = Core(block);
    static uint32_t plain, media;
    Point(QM_FORCE_ERROR_PLAIN, QM_GenericIoAttemptBBRFinishRead, &plain, b);
    Point(QM_FORCE_ERROR_BBR, QM_GenericIoAttemptBBRFinishRead, &media, b);
    if (b->ReturnStatus == QM_STS_SUCCESS) {
        // The block is turned back to the copy that failed, keeping its buffers, so the good data
        // just read is what gets written there.
        if (RemapKeepingPosition(b, b->FailedElementIndex) == 0) {
            // The read block becomes a write for one trip; FinishWrite must turn it back, because
            // the continuation treats the block as a read.
            b->Flags = (b->Flags & ~QM_IOC_READ) | QM_IOC_WRITE | QM_IOC_FORCE_BBR;
            QM_CorePrintf("QM_GenericIoAttemptBBRFinishRead(WRITING) dev:%d lblk:%d pblk:%d size:%d\n",
                          uint32_t{b->DevHandle.Internal}, Low(b->LogicalSector), Low(b->SectorStart), b->SectorCount);
            b->pCallback = QM_GenericIoAttemptBBRFinishWrite;
            QM_DoBusIo(b);
            return;
        }
        QM_CorePrintf("QM_GenericIoAttemptBBRFinishRead() FAILED MapDriver\n");
        QM_SignalDriveError(b);
        b->ReturnStatus = QM_STS_SUCCESS;  // the data itself was read
    } else {
        QM_CorePrintf("QM_GenericIoAttemptBBRFinishRead() FAILED returning error\n");
        // Taken before the drive errors are reported and the block is remapped, so the final
        // status depends on the read itself.
        const bool media = b->ReturnStatus == QM_STS_MEDIA_ERROR;
        // Both copies are reported: first the one just tried, then, after mapping back, the one
        // whose media error was held back when recovery began.
        QM_SignalDriveError(b);
        RemapKeepingPosition(b, b->FailedElementIndex);
        QM_SignalDriveError(b);
        b->ReturnStatus = QM_UnrecoveredReadStatus(b, media);
    }
    b->pCallback = b->pBbrSaveCallback;
    QM_ScheduleCallback(b);
}

void QM_GenericIoAttemptBBRFinishWrite(QM_Ioc* block) {
    QM_CoreIoc* b = Core(block);
    static uint32_t plain;
    Point(QM_FORCE_ERROR_PLAIN, QM_GenericIoAttemptBBRFinishWrite, &plain, b);
    if (b->ReturnStatus == QM_STS_SUCCESS) {
        QM_CorePrintf("QM_GenericIoAttemptBBRFinishWrite() BBR Success dev:%d Lblk:%d Pblk:%d size:%d\n",
                      uint32_t{b->DevHandle.Internal}, Low(b->LogicalSector), Low(b->SectorStart), b->SectorCount);
    } else {
        const bool maps = RemapKeepingPosition(b, b->FailedElementIndex) == 0;
        QM_CorePrintf("QM_GenericIoAttemptBBRFinishWrite() BBR Failed\n");
        if (maps) QM_SignalDriveError(b);
        // The read itself succeeded from a good copy; only the bad copy is reported.
        b->ReturnStatus = QM_STS_SUCCESS;
    }
    // The bypass callback tests the read flag to choose its error handling, so it must be set
    // again before the callback is scheduled.
    b->Flags = (b->Flags & ~(QM_IOC_WRITE | QM_IOC_FORCE_BBR)) | QM_IOC_READ;
    b->pCallback = b->pBbrSaveCallback;
    QM_ScheduleCallback(b);
}

// ---- buffered write ------------------------------------------------------------------------------

void QM_GenericIoStartBufferedWrite(QM_Ioc* block) {
    QM_CoreIoc* b = Core(block);
    // Write-back ends once the data is in the cache; write-through still has to send the buffers
    // to each copy.
    b->pCallback = (b->CacheStrategy & QM_CACHE_STRATEGY_WRITE_BACK) ? QM_GenericIoFinishIoCachedWrite
                                                                     : QM_GenericIoWriteDataBuffered;
    b->AddrList.MemoryId = QM_CacheBufMemoryId;
    QM_GaugeUp(QM_Stats.MemMoveActive, QM_Stats.MemMoveActiveMax);
    QM_SetPartial(b);
    // The copy starts at the child's sector within its first buffer and leaves the sectors before
    // it untouched.
    QM_MemMoveListOrdered(b, &b->AddrList, 0, CacheOffset(b), b->pAddrList, b->AddrElement, b->AddrOffset, b->SectorCount);
}

void QM_GenericIoFinishIoCachedWrite(QM_Ioc* block) {
    QM_CoreIoc* b = Core(block);
    QM_GaugeDown(QM_Stats.MemMoveActive);
    static uint32_t memory;
    Point(QM_FORCE_ERROR_MEM, QM_GenericIoFinishIoCachedWrite, &memory, b);
    ToParent(b, b->ReturnStatus);
    // Data that did not arrive whole is not made dirty.
    FinishChild(b, b->ReturnStatus == QM_STS_SUCCESS ? Mark::kDirty : Mark::kNone, false);
    // Checked after the new dirty data has been accounted for; the block is already freed at this
    // point and must not be used.
    if (QM_ShouldRetire()) QM_RetireDirtyData();
}

void QM_GenericIoWriteDataBuffered(QM_Ioc* block) {
    QM_CoreIoc* b = Core(block);
    QM_GaugeDown(QM_Stats.MemMoveActive);
    static uint32_t memory;
    Point(QM_FORCE_ERROR_MEM, QM_GenericIoWriteDataBuffered, &memory, b);
    const bool copied = b->ReturnStatus == QM_STS_SUCCESS;
    const uint32_t copies = b->ChildTableCount;
    QM_CoreIoc* set[QM_CHILD_TABLE_SIZE];
    for (uint32_t i = 0; i < copies; i++) set[i] = b->ChildTable[i];
    for (uint32_t i = 0; i < copies; i++) {
        QM_CoreIoc* c = set[i];
        // Every copy is written from the leader's cache buffers and not from host memory, so all
        // of them get the same bytes even if the host changes its memory meanwhile.
        c->pAddrList = &b->AddrList;
        c->AddrElement = 0;
        c->AddrOffset = CacheOffset(b);
        c->pCallback = QM_GenericIoFinishIoBufferedWrite;
        // After a failed copy the buffers may hold partial data, so nothing is written; each copy
        // receives the error and only runs its callback.
        if (!copied) c->ReturnStatus = b->ReturnStatus;
        if (KnownFailed(c) || !copied)
            QM_ScheduleCallback(c);
        else
            QM_DoBusIo(c);
    }
}

void QM_GenericIoFinishIoBufferedWrite(QM_Ioc* block) {
    QM_CoreIoc* c = Core(block);
    QM_CoreIoc* leader = LeaderOf(c);
    if (KnownFailed(c)) c->ReturnStatus = QM_STS_IO_ERROR;
    static uint32_t plain;
    Point(QM_FORCE_ERROR_PLAIN, QM_GenericIoFinishIoBufferedWrite, &plain, c);
    // A memory error is not the drive's doing, so the member is not reported. The parent hears of
    // it even if another copy succeeded.
    if (c->ReturnStatus == QM_STS_MEMORY_ERROR) {
        ToParent(leader, QM_STS_MEMORY_ERROR);
    } else if (c->ReturnStatus != QM_STS_SUCCESS && !KnownFailed(c)) {
        QM_CorePrintf("FAIL at QM_GenericIoFinishIoBufferedWrite() dev:%d blk:%d size:%d\n", uint32_t{c->DevHandle.Internal},
                      Low(c->LogicalSector), c->SectorCount);
        QM_SignalDriveError(c);
    }
    if (!LastOfSet(c)) return;
    // One good copy is enough: if one of two mirrors fails, the drive is reported but the host
    // still sees success.
    const bool written = AnyCopySucceeded(leader);
    if (!written) ToParent(leader, QM_STS_IO_ERROR);
    // A line no copy took must not serve the new data as if it were on disk.
    FinishChild(leader, written ? Mark::kExact : Mark::kNone, false);
}

// ---- bypass ---------------------------------------------------------------------------------------

void QM_GenericIoFinishIoUnbuffered(QM_Ioc* block) {
    QM_CoreIoc* c = Core(block);
    QM_CoreIoc* leader = LeaderOf(c);
    if (KnownFailed(c)) c->ReturnStatus = QM_STS_IO_ERROR;
    static uint32_t plain, media;
    Point(QM_FORCE_ERROR_PLAIN, QM_GenericIoFinishIoUnbuffered, &plain, c);
    Point(QM_FORCE_ERROR_BBR, QM_GenericIoFinishIoUnbuffered, &media, c);
    if (c->ReturnStatus != QM_STS_SUCCESS && c->ReturnStatus != QM_STS_MEMORY_ERROR) {
        if (c->Flags & QM_IOC_READ) {
            // A recovered read returns here with a new result, so it must not be counted yet. It
            // may also leave this path altogether and finish as a buffered read.
            if (RecoverRead(c, Path::kBypass, QM_GenericIoFinishIoUnbuffered)) return;
        } else if (!KnownFailed(c)) {
            PrintFailure(Path::kBypass, c);
            QM_SignalDriveError(c);
        }
    }
    if (c->ReturnStatus == QM_STS_MEMORY_ERROR) ToParent(leader, QM_STS_MEMORY_ERROR);
    if (!LastOfSet(c)) return;
    // If any copy has succeeded, the errors of the others stay with their drives and do not reach
    // the parent.
    if (!AnyCopySucceeded(leader)) {
        bool media = false;
        for (uint32_t i = 0; i < leader->ChildTableCount; i++)
            media |= (leader->ChildTable[i]->Flags & QM_IOC_READ) && leader->ChildTable[i]->ReturnStatus == QM_STS_MEDIA_ERROR;
        ToParent(leader, QM_UnrecoveredReadStatus(leader, media));
    }
    // The cache took no part in the transfer, so no valid bits change, and the last holder files
    // the line as bypassed.
    FinishChild(leader, Mark::kNone, true);
}

// ---- sets ---------------------------------------------------------------------------------------

void QM_FreeIocList(QM_CoreIoc* leader) {
    const uint32_t count = leader->ChildTableCount;
    // Runs from the last entry down to 1; with a count of 0 or 1 it does nothing. The leader goes
    // last because the table being walked lies inside it.
    for (uint32_t i = count; i-- > 1;) {
        QM_CoreIoc* c = leader->ChildTable[i];
        c->AddrList.pAddr[0] = QM_AddrElement{};
        QM_FreeIoc(c);
    }
    leader->AddrList.pAddr[0] = QM_AddrElement{};
    QM_FreeIoc(leader);
}

uint32_t QM_UnrecoveredReadStatus(const QM_CoreIoc* block, bool media) {
    // Only children of a task learn that the cause was a media error; all other requests see a
    // plain I/O error.
    return media && (block->CoreFlags & QM_CORE_IOC_TASK_CHILD) ? QM_STS_MEDIA_ERROR : QM_STS_IO_ERROR;
}

void QM_GenericIoEndChild(QM_CoreIoc* leader, uint32_t status) {
    // Passing success leaves the parent's status as it is, so this also serves for a child that
    // ends without an error.
    ToParent(leader, status);
    // kNone makes a cached child hand back the buffers its line did not take and clear the valid
    // bits of clean ones it listed; a child without the cached bit skips that step.
    FinishChild(leader, Mark::kNone, !(leader->CacheStrategy & QM_CACHE_STRATEGY_CACHED));
}
