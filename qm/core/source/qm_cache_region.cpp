// Emptying the cache of one array: the region flush (write back every dirty line of a range
// and drop the range's lines), the toss (drop every line of the array unwritten) and the host's
// flush-cache request, serialised per array by a flush lock.  The walks lock one line at a time
// with one reserved child block, like any other request.
#include "qm_cache.h"
#include "qm_coremodel.h"
#include "qm_ioc.h"
#include "qm_map.h"
#include "qm_ondisk.h"
#include "qm_performio.h"

namespace {

constexpr uint32_t kWholeArray = 0xFFFFFFFFu;

bool SameArray(const QM_Handle& line, const QM_Handle& array) {
    return (line.Internal & 0x7FFF) == (array.Internal & 0x7FFF) && line.RoutingPath == array.RoutingPath;
}

// The first line of the walker's array (within its range when `ranged`), searching the buckets
// around the table from the one the last line was found in.  A walk ends only when no line of
// the array is left anywhere, so starting where the last one was found misses nothing.
QM_CacheTag* NextLine(QM_CoreIoc* x, bool ranged) {
    const uint64_t first = QM_CacheLineStart(x->SectorStart);
    const uint32_t count = x->SectorCount;
    const bool whole = !ranged || count == kWholeArray;
    uint32_t& cursor = x->State;
    for (uint32_t i = 0; i < QM_CACHE_HASH_BUCKETS; i++) {
        const uint32_t bucket = (cursor + i) % QM_CACHE_HASH_BUCKETS;
        for (QM_CacheTag* t = QM_CacheHashTable[bucket]; t != nullptr; t = t->pHashNext) {
            if (!SameArray(t->MiniTag.Handle, x->LogicalDevHandle)) continue;
            const uint64_t line = t->MiniTag.Sector;
            if (!whole && (line < first || line - first >= count)) continue;
            cursor = bucket;
            return t;
        }
    }
    return nullptr;
}

void Begin(QM_CoreIoc* x, QM_IocCallback start) {
    x->ReturnStatus = QM_STS_SUCCESS;
    x->DevHandle = x->LogicalDevHandle;
    x->pSaveCallback = x->pCallback;
    x->SavedFlags = x->Flags;
    x->SavedState = x->State;
    x->State = 0;
    x->pCallback = start;
    QM_GetIocBlockingReserved(x, &x->pChildIoc);
}

void LockLine(QM_CoreIoc* y, QM_CoreIoc* x, QM_Handle handle, uint64_t line, QM_IocCallback next) {
    y->pParentIoc = x;
    y->pCallback = next;
    y->pCacheTag = nullptr;
    y->ReturnStatus = QM_STS_SUCCESS;
    y->LogicalSector = y->SectorStart = line;
    y->SectorCount = QM_CACHE_LINE_SECTORS;
    y->Flags = QM_IOC_WRITE;
    y->CacheStrategy = 0;
    y->LogicalDevHandle = handle;
    y->DevHandle = handle;
    y->pLogicalDevice = QM_LogHandleGetCoreLogicalDevicePtr(y);
    QM_GetCacheLock(y);
}
void LockLine(QM_CoreIoc* y, QM_CoreIoc* x, const QM_CacheTag* tag, QM_IocCallback next) {
    LockLine(y, x, tag->MiniTag.Handle, tag->MiniTag.Sector, next);
}

void Drop(QM_CacheTag* tag) {
    QM_FreeTagBuffers(tag);
    QM_RemoveHashEntry(tag);
    QM_FreeTag(tag);
}

QM_CoreLogicalDevice* FlushLockArray(const QM_Ioc* block) {
    return QM_CoreLogicalDeviceArray[block->DevHandle.Internal & QM_LOGICAL_SLOT_MASK];
}

}  // namespace

uint32_t QM_GetIoSize(QM_Ioc* block) {
    return block->SectorCount == kWholeArray ? 1 : (block->SectorCount + 31) / QM_SECTORS_PER_DATA_BUFFER;
}

// ---- region flush -------------------------------------------------------------------------------

void QM_CacheFlushNextRegion(QM_CoreIoc* x) { Begin(x, QM_CacheFlushNextRegionStart); }

void QM_CacheFlushNextRegionStart(QM_Ioc* block) {
    auto* x = static_cast<QM_CoreIoc*>(block);
    QM_CoreIoc* y = x->pChildIoc;
    y->pParentIoc = x;
    y->DevHandle = x->DevHandle;
    y->LogicalSector = x->SectorStart;
    y->SectorCount = x->SectorCount;
    QM_CacheTag* tag = NextLine(x, true);
    if (tag == nullptr) {
        QM_CacheFlushNextRegionFinish(y);
        return;
    }
    LockLine(y, x, tag, QM_CacheFlushLockDone);
}

void QM_CacheFlushLockDone(QM_Ioc* block) {
    auto* y = static_cast<QM_CoreIoc*>(block);
    if (!QM_IsTagDirty(y->pCacheTag)) {
        QM_CacheFlushIoDone(y);
        return;
    }
    y->pCallback = QM_CacheFlushIoDone;
    QM_FlushDirtyData(y);
}

void QM_CacheFlushIoDone(QM_Ioc* block) {
    auto* y = static_cast<QM_CoreIoc*>(block);
    auto* x = static_cast<QM_CoreIoc*>(y->pParentIoc.get());
    QM_CacheTag* tag = y->pCacheTag;
    if (QM_IsTagDirty(tag)) {
        // The line could not be written back; meeting it again would loop for ever.  A line
        // that never can be is dropped as the retire scheduler drops it, and the walk goes on;
        // any other ends the walk, keeping its data.
        x->ReturnStatus = QM_STS_IO_ERROR;
        const bool failed = tag->Failed != 0;
        if (QM_CacheTag* last = QM_ReleaseCacheLockLast(y)) {
            if (failed) {
                QM_DropFailedTag(last);
                QM_ScheduleCallback(x);
                return;
            }
            QM_InsertDirtyLruHead(last);
        }
        QM_CacheFlushNextRegionFinish(y);
        return;
    }
    if (QM_CacheTag* last = QM_ReleaseCacheLockLast(y)) Drop(last);
    QM_ScheduleCallback(x);
}

void QM_CacheFlushNextRegionFinish(QM_Ioc* block) {
    auto* y = static_cast<QM_CoreIoc*>(block);
    auto* x = static_cast<QM_CoreIoc*>(y->pParentIoc.get());
    x->pCallback = x->pSaveCallback;
    x->Flags = x->SavedFlags;
    x->State = x->SavedState;
    const uint32_t size = QM_GetIoSize(x);
    QM_BuffersInProgress -= size < QM_BuffersInProgress ? size : QM_BuffersInProgress;
    x->pChildIoc = nullptr;
    QM_FreeIocReserved(y);
    QM_ScheduleCallback(x);
}

// ---- one line written back for a request that waits on it ----------------------------------------

void QM_WriteBackLineFor(QM_CoreIoc* waiter, QM_Handle handle, uint64_t line, QM_IocCallback next) {
    QM_CoreIoc* y = QM_FreeIocCount != 0 ? QM_GetIocNonBlocking(nullptr) : nullptr;
    waiter->pCallback = next;
    if (y == nullptr) {
        waiter->ReturnStatus = QM_STS_NO_RESOURCE_AVAILABLE;
        QM_ScheduleCallback(waiter);
        return;
    }
    LockLine(y, waiter, handle, line, QM_WriteBackLineLocked);
}

void QM_WriteBackLineLocked(QM_Ioc* block) {
    auto* y = static_cast<QM_CoreIoc*>(block);
    y->pCallback = QM_WriteBackLineDone;
    if (QM_IsTagDirty(y->pCacheTag))
        QM_FlushDirtyData(y);
    else
        QM_ScheduleCallback(y);
}

void QM_WriteBackLineDone(QM_Ioc* block) {
    auto* y = static_cast<QM_CoreIoc*>(block);
    auto* waiter = static_cast<QM_CoreIoc*>(y->pParentIoc.get());
    const bool dirty = QM_IsTagDirty(y->pCacheTag);
    if (QM_CacheTag* last = QM_ReleaseCacheLockLast(y)) {
        if (dirty)
            QM_InsertDirtyLruHead(last);
        else
            Drop(last);
    }
    waiter->ReturnStatus = dirty ? QM_STS_IO_ERROR : QM_STS_SUCCESS;
    QM_FreeIoc(y);
    QM_ScheduleCallback(waiter);
}

// ---- toss ---------------------------------------------------------------------------------------

void QM_TossDeviceTags(QM_CoreIoc* x) { Begin(x, QM_TossNextRegionStart); }

void QM_TossNextRegionStart(QM_Ioc* block) {
    auto* x = static_cast<QM_CoreIoc*>(block);
    QM_CoreIoc* y = x->pChildIoc;
    y->pParentIoc = x;
    y->DevHandle = x->DevHandle;
    QM_CacheTag* tag = NextLine(x, false);
    if (tag == nullptr) {
        QM_CacheFlushNextRegionFinish(y);
        return;
    }
    LockLine(y, x, tag, QM_TossLockDone);
}

void QM_TossLockDone(QM_Ioc* block) {
    auto* y = static_cast<QM_CoreIoc*>(block);
    QM_FreeTagBuffers(y->pCacheTag);  // the data is discarded, dirty or not
    if (QM_CacheTag* last = QM_ReleaseCacheLockLast(y)) {
        QM_RemoveHashEntry(last);
        QM_FreeTag(last);
    }
    QM_TossNextRegionStart(y->pParentIoc);
}

// ---- host flush requests ------------------------------------------------------------------------
// The holder of an array's flush lock sits on the ready queue through pBlockedDownLink while it
// works, so the lock chains its waiters through pSerializerDownLink, a word a flush request
// never otherwise uses.

void QM_GetLogicalDeviceFlushLock(QM_Ioc* block) {
    QM_CoreLogicalDevice* a = FlushLockArray(block);
    auto* entry = reinterpret_cast<QM_CoreIoc*>(block);
    block->pSerializerDownLink = nullptr;
    if (a->pFlushLockHead == nullptr) {
        a->pFlushLockHead = entry;
        a->pFlushLockTail = entry;
        QM_ScheduleCallback(block);
        return;
    }
    a->pFlushLockTail->pSerializerDownLink = block;
    a->pFlushLockTail = entry;
}

void QM_ReleaseLogicalDeviceFlushLock(QM_Ioc* block) {
    QM_CoreLogicalDevice* a = FlushLockArray(block);
    if (a == nullptr || a->pFlushLockHead == nullptr) return;
    QM_Ioc* holder = a->pFlushLockHead;
    QM_Ioc* next = holder->pSerializerDownLink;
    holder->pSerializerDownLink = nullptr;
    if (next == nullptr) {
        a->pFlushLockHead = nullptr;
        a->pFlushLockTail = nullptr;
        return;
    }
    a->pFlushLockHead = reinterpret_cast<QM_CoreIoc*>(next);
    QM_ScheduleCallback(next);
}

void QM_StartLogicalFlushCache(QM_Ioc* h) {
    if (FlushLockArray(h) == nullptr) {
        h->ReturnStatus = QM_STS_DEVICE_NOT_FOUND;
        QM_ScheduleCallback(h);
        return;
    }
    h->pSaveCallback = h->pCallback;
    h->SavedFlags = h->Flags;
    h->pCallback = QM_StartLogicalFlushCacheGetQueueLockDone;
    QM_GetLogicalDeviceFlushLock(h);
}

void QM_StartLogicalFlushCacheGetQueueLockDone(QM_Ioc* h) {
    h->pCallback = QM_StartLogicalFlushCacheGetIocDone;
    QM_GetIocBlockingReserved(h, &h->pChildIoc);
}

void QM_StartLogicalFlushCacheGetIocDone(QM_Ioc* h) {
    QM_CoreIoc* f = h->pChildIoc;
    f->ChildCount = 1;
    f->ChildDoneCount = 0;
    f->ReturnStatus = QM_STS_SUCCESS;
    f->DevHandle = h->DevHandle;
    f->LogicalDevHandle = h->DevHandle;
    f->pParentIoc = h;
    f->Flags = h->Flags;
    f->State = 1;
    f->pCallback = QM_StartLogicalFlushCacheWrittenBack;
    QM_FlushCacheLogicalDevice(f);
}

// The array's lines are on its members; the members' own write caches are flushed too, or a
// flush the host was told had ended would still be lost with the power.  A member that failed
// its flush fails the host's.
void QM_StartLogicalFlushCacheWrittenBack(QM_Ioc* block) {
    auto* f = static_cast<QM_CoreIoc*>(block);
    f->pCallback = QM_StartLogicalFlushCacheDone;
    if (f->ReturnStatus != QM_STS_SUCCESS) {
        QM_StartLogicalFlushCacheDone(f);
        return;
    }
    QM_FlushCacheLogicalPhysicalDevice(f, true);
}

void QM_StartLogicalFlushCacheDone(QM_Ioc* block) {
    auto* f = static_cast<QM_CoreIoc*>(block);
    QM_Ioc* h = f->pParentIoc;
    // The host's writes to a copy source reach its partner through the partner's own cache:
    // the flush the host asked for covers the partner too.
    const QM_CoreLogicalDevice* a = FlushLockArray(h);
    const bool partnerDone = f->DevHandle.Internal != h->DevHandle.Internal;
    if (f->ReturnStatus == QM_STS_SUCCESS && !partnerDone && a != nullptr && a->CopyLogicalDevice &&
        a->CopyPartnerHandle != 0) {
        f->DevHandle.Internal = static_cast<uint16_t>(a->CopyPartnerHandle);
        f->LogicalDevHandle = f->DevHandle;
        f->pCallback = QM_StartLogicalFlushCacheWrittenBack;
        QM_FlushCacheLogicalDevice(f);
        return;
    }
    QM_ReleaseLogicalDeviceFlushLock(h);
    h->pCallback = h->pSaveCallback;
    h->Flags = h->SavedFlags;
    h->ReturnStatus = f->ReturnStatus;
    h->pChildIoc = nullptr;
    QM_FreeIocReserved(f);
    h->pCallback(h);
}
