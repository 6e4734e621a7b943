// The core's request entry, the initialisation queue, the request splitter and the
// stop, shut-down and restart requests of the configuration device.
#include "qm_performio.h"

#include "qm_drivertable.h"
#include "qm_ioc.h"
#include "qm_map.h"
#include "qm_movers.h"

uint32_t QM_InitFinished;
uint32_t QM_RestartFinished = 1;
uint32_t QM_StopDelay;
uint32_t QM_CoreStopStart;
QM_Ioc* QM_pInitQueueHead;
QM_Ioc* QM_pInitQueueTail;
QM_CoreIoc* QM_SplitIocStack[QM_SPLIT_IOC_COUNT];
uint32_t QM_SplitIocStackPointer;
QM_Ioc* QM_SplitIocQueueHead;
QM_Ioc* QM_SplitIocQueueTail;
uint32_t QM_SplitAtSize = 8192;
uint32_t QM_ForceSplit;
uint32_t QM_MaxSplitOutstandingLimit = 8;
QM_QueueData QM_ReadQueueData;
QM_QueueData QM_WriteQueueData;
uint32_t QM_SequentialWriteFlag;
QM_CoreIoc* pShutdownIoc;

namespace {

constexpr uint32_t kSectorBytes = 512;
constexpr uint16_t kRouteLevelMask = 0x7;
constexpr uint32_t kConfigIoState = 101;

// Split children being started.  A child that completes inside its own start function is
// put on the ready queue instead of re-entering the splitter, which still works on its parent.
uint32_t g_splitChildStartDepth;

void Fail(QM_Ioc* request, uint32_t status) {
    request->ReturnStatus = status;
    QM_ScheduleCallback(request);
}

// Starts a request or split child on the row of its handle.
void StartOnRow(QM_Ioc* request) {
    QM_CoreActive += 1;
    request->TimeStamp = static_cast<int32_t>(QM_Ticks);
    const QM_CoreLogicalDeviceDriver& row = QM_CoreLogicalDeviceDriverArray[request->DevHandle.Internal & QM_LOGICAL_SLOT_MASK];
    if (row.pStartIo)
        row.pStartIo(request);
    else
        QM_NullDriver(request);
    QM_CoreActive -= 1;
}

// ---- split wait queue (parents waiting for a free split-child block) ------------------------

bool InSplitWaitQueue(const QM_Ioc* parent) {
    for (const QM_Ioc* p = QM_SplitIocQueueHead; p != nullptr; p = p->Split.pNextQueuedIoc.get())
        if (p == parent) return true;
    return false;
}

// A parent already waiting keeps its place: appending it twice would link it to itself.
void AppendSplitWaitQueue(QM_Ioc* parent) {
    if (InSplitWaitQueue(parent)) return;
    parent->Split.pNextQueuedIoc = nullptr;
    if (QM_SplitIocQueueTail != nullptr)
        QM_SplitIocQueueTail->Split.pNextQueuedIoc = parent;
    else
        QM_SplitIocQueueHead = parent;
    QM_SplitIocQueueTail = parent;
}

void RemoveSplitWaitQueue(QM_Ioc* parent) {
    QM_Ioc* previous = nullptr;
    for (QM_Ioc* p = QM_SplitIocQueueHead; p != nullptr; previous = p, p = p->Split.pNextQueuedIoc.get()) {
        if (p != parent) continue;
        QM_Ioc* next = p->Split.pNextQueuedIoc.get();
        if (previous != nullptr)
            previous->Split.pNextQueuedIoc = next;
        else
            QM_SplitIocQueueHead = next;
        if (QM_SplitIocQueueTail == p) QM_SplitIocQueueTail = previous;
        p->Split.pNextQueuedIoc = nullptr;
        return;
    }
}

// The first waiting parent that still has sectors to give out; those without are dropped.
QM_Ioc* PopSplitWaitQueue() {
    while (QM_SplitIocQueueHead != nullptr) {
        QM_Ioc* p = QM_SplitIocQueueHead;
        QM_SplitIocQueueHead = p->Split.pNextQueuedIoc.get();
        if (QM_SplitIocQueueHead == nullptr) QM_SplitIocQueueTail = nullptr;
        p->Split.pNextQueuedIoc = nullptr;
        if (p->Split.SectorCount != 0) return p;
    }
    return nullptr;
}

// Moves the split's scatter position on by `bytes`.
void AdvanceScatter(QM_Split& split, uint64_t bytes) {
    QM_AddrList* list = split.pAddrList.get();
    uint32_t element = split.AddrElement;
    uint32_t offset = split.AddrOffset;
    QM_AdvanceScatterPosition(&list, &element, &offset, bytes);
    split.pAddrList = list;
    split.AddrElement = element;
    split.AddrOffset = offset;
}

// Stripe width the children of a request on this array end on.
uint32_t SplitStripeWidth(const QM_CoreLogicalDevice* a) {
    const uint32_t w = a->BaseType == QM_SIMPLE_RAID5 ? (a->SecondCount - 1) * QM_CHUNK_SECTORS
                                                      : a->FirstCount * QM_CHUNK_SECTORS;
    return w != 0 ? w : QM_CHUNK_SECTORS;
}

// Size of the next child: nominal children end on a stripe boundary, no child crosses the
// edge of a transformation region, the last takes the rest.
uint32_t ChildSize(const QM_Split& split, const QM_CoreLogicalDevice* a, uint64_t childRegionEnd) {
    const uint64_t start = split.SectorStart;
    const uint32_t w = SplitStripeWidth(a);
    const uint32_t nominal = QM_SplitAtSize - QM_SplitAtSize % w;
    uint64_t size = (nominal > w ? nominal : w) - start % w;
    if (childRegionEnd > start && childRegionEnd - start < size) size = childRegionEnd - start;
    if (split.SectorCount <= size) size = split.SectorCount;
    return static_cast<uint32_t>(size);
}

// A finished child: its status (the last failure wins), its block back on the stack.
// Returns the parent when it has sectors left to give out.
QM_Ioc* SplitChildDone(QM_Ioc* block) {
    auto* child = static_cast<QM_CoreIoc*>(block);
    QM_Ioc* parent = child->Split.pExternalIoc.get();
    QM_Split& split = parent->Split;
    if (child->ReturnStatus != QM_STS_SUCCESS) split.ReturnStatus = child->ReturnStatus;
    const uint32_t sectors = child->SectorCount;
    QM_FreeIocSplit(child);
    split.IoOutstandingCount -= 1;
    split.IoOutstandingSize -= sectors < split.IoOutstandingSize ? sectors : split.IoOutstandingSize;
    if (split.SectorCount != 0) return parent;
    if (split.IoOutstandingCount == 0) {
        RemoveSplitWaitQueue(parent);
        parent->ReturnStatus = split.ReturnStatus;
        parent->pCallback(parent);
    }
    return nullptr;
}

void SplitLoop(QM_Ioc* parent) {
    for (;;) {
        if (parent == nullptr && QM_SplitIocQueueHead == nullptr) return;
        if (QM_SplitIocStackPointer == 0) {
            if (parent != nullptr) AppendSplitWaitQueue(parent);
            return;
        }
        if (parent == nullptr) {
            parent = PopSplitWaitQueue();
            if (parent == nullptr) return;
        }
        QM_Split& split = parent->Split;
        QM_CoreIoc* child = QM_SplitIocStack[--QM_SplitIocStackPointer];
        child->pAddrList = split.pAddrList;
        child->AddrElement = split.AddrElement;
        child->AddrOffset = split.AddrOffset;
        child->DevHandle = parent->DevHandle;
        child->Flags = parent->Flags;
        child->SectorStart = split.SectorStart;
        child->pCallback = QM_SplitCallback;
        child->Split.pExternalIoc = parent;
        child->pExternalIoc = parent;
        // A block from the stack carries what its last use left.
        child->ReturnStatus = QM_STS_SUCCESS;
        child->pTrackUpLink = nullptr;
        child->pTrackDownLink = nullptr;

        QM_CoreLogicalDevice* a = QM_GetCoreLogicalDevicePtr(static_cast<QM_Ioc*>(child));
        if (a == nullptr) {
            // The array vanished: fail this child, give out no more.  The child counts as
            // outstanding, so the parent completes only after it and every earlier child.
            child->ReturnStatus = QM_STS_FAILURE;
            child->SectorCount = 0;
            split.SectorCount = 0;
            split.IoOutstandingCount += 1;
            QM_ScheduleCallback(child);
            return;
        }
        a->ActivityCount += 1;
        const uint64_t childRegionEnd = child->NextRegionStart;
        const uint32_t size = ChildSize(split, a, childRegionEnd);
        child->SectorCount = size;
        split.IoOutstandingCount += 1;
        split.IoOutstandingSize += size;
        split.SectorStart += size;
        split.SectorCount -= size;
        if (split.SectorCount != 0) AdvanceScatter(split, static_cast<uint64_t>(size) * kSectorBytes);

        g_splitChildStartDepth += 1;
        StartOnRow(child);
        g_splitChildStartDepth -= 1;

        if (split.SectorCount == 0 || split.IoOutstandingCount >= QM_MaxSplitOutstandingLimit) return;
    }
}

void StartSplit(QM_Ioc* request) {
    QM_Split& split = request->Split;
    split.SectorStart = request->SectorStart;
    split.SectorCount = request->SectorCount;
    split.pAddrList = request->pAddrList;
    split.AddrElement = request->AddrElement;
    split.AddrOffset = request->AddrOffset;
    split.ReturnStatus = QM_STS_SUCCESS;
    split.IoOutstandingCount = 0;
    split.IoOutstandingSize = 0;
    split.pExternalIoc = request;
    split.pNextQueuedIoc = nullptr;
    QM_SplitCallback(request);
}

void CountRequest(QM_QueueData& q, uint32_t active, uint32_t sectors) {
    q.RequestCount += 1;
    if (active > q.MaxActive) q.MaxActive = active;
    if (sectors > q.MaxSectorCount) q.MaxSectorCount = sectors;
}

void ArrayIo(QM_Ioc* request) {
    QM_Stats.CoreIocTotalRequests += 1;
    QM_Stats.HostSectorsTransfered += request->SectorCount;
    request->pTrackUpLink = nullptr;
    request->pTrackDownLink = nullptr;

    QM_CoreLogicalDevice* slot = QM_CoreLogicalDeviceArray[request->DevHandle.Internal & QM_LOGICAL_SLOT_MASK];
    QM_CoreLogicalDevice* target = QM_GetCoreLogicalDevicePtr(request);
    if (request->Flags & QM_IOC_FLUSH_CACHE) {
        QM_StartLogicalFlushCache(request);
        return;
    }

    QM_IosThisUnit += 1;
    if (request->Flags & QM_IOC_READ) {
        CountRequest(QM_ReadQueueData, QM_ReadIoActive, request->SectorCount);
        QM_Stats.CoreTotalSectorsRead += request->SectorCount;
    } else {
        CountRequest(QM_WriteQueueData, QM_WriteIoActive, request->SectorCount);
        QM_Stats.CoreTotalSectorsWrite += request->SectorCount;
        QM_WritesWereActive = 1;
    }

    // A start so large that the end wraps is out of bounds too.
    const uint64_t end = request->SectorStart + request->SectorCount;
    if (slot == nullptr || target == nullptr || end > slot->Capacity || end < request->SectorStart) {
        Fail(request, QM_STS_OUT_OF_BOUNDS);
        return;
    }
    // Nothing to move ends here: a member command cannot carry a count of 0 (a drive takes it
    // for its largest count), and the paths below all assume at least one sector.
    if (request->SectorCount == 0) {
        request->ReturnStatus = QM_STS_SUCCESS;
        QM_ScheduleCallback(request);
        return;
    }
    if (target->MemoryErrorPending != 0) {
        target->MemoryErrorPending = 0;
        Fail(request, QM_STS_MEMORY_ERROR_DELAYED);
        return;
    }
    if (request->Flags & QM_IOC_WRITE) {
        const uint64_t next = target->NextSequentialSector;
        if (request->SectorStart == next) {
            QM_SequentialWriteFlag = 1;
            request->Flags |= QM_IOC_SEQUENTIAL;
        } else {
            QM_SequentialWriteFlag = 0;
        }
        target->NextSequentialSector = end;
    }
    const uint64_t regionEnd = request->NextRegionStart;
    if (QM_pInitStruct->UseInternalMode != 0 &&
        (QM_ForceSplit != 0 || request->SectorCount > QM_SplitAtSize || end > regionEnd)) {
        StartSplit(request);
        return;
    }
    StartOnRow(request);
}

void ConfigDeviceIo(QM_Ioc* request) {
    if (request->Flags & QM_IOC_STOP) {
        QM_StopDelay = 1;
        QM_CoreStopStart = 1;
        QM_StartShutdownGetLock(request);
    } else if (request->Flags & QM_IOC_SHUTDOWN) {
        QM_StartShutdownGetLock(request);
    } else if (request->Flags & QM_IOC_RESTART) {
        // The shut-down block is the core's own; it is taken once and kept.
        if (pShutdownIoc == nullptr && QM_FreeIocCount > 0) pShutdownIoc = QM_GetIocNonBlocking(nullptr);
        if (pShutdownIoc == nullptr) {
            Fail(request, QM_STS_NO_RESOURCE_AVAILABLE);
            return;
        }
        QM_StopDelay = 1;
        QM_CoreStopStart = 0;
        request->ReturnStatus = QM_STS_SUCCESS;
        QM_CoreIoc* block = pShutdownIoc;
        block->pCallback = QM_RestartCompleted;
        block->pParentIoc = request;
        block->Flags = request->Flags;
        block->State = 1;
        QM_ConfigRescan(block);
    } else {
        request->State = kConfigIoState;
        QM_CoreConfigIo(request);
    }
}

}  // namespace

void QM_FreeIocSplit(QM_CoreIoc* block) {
    if (block != nullptr && QM_SplitIocStackPointer < QM_SPLIT_IOC_COUNT)
        QM_SplitIocStack[QM_SplitIocStackPointer++] = block;
}

void QM_PerformIo(QM_Ioc* request) {
    request->pExternalIoc = request;
    const uint16_t handle = request->DevHandle.Internal;
    const uint16_t route = request->DevHandle.RoutingPath;
    if (QM_InitFinished == 0) {
        QM_CorePrintf("QM_PerformIo: Init not done - queue IO 0x%x\n", QM_PtrToU32(request));
        QM_InsertInitQueue(request);
    } else if (QM_RestartFinished == 0 && handle != QM_CONFIG_DEVICE_HANDLE) {
        QM_CorePrintf("QM_PerformIo: Restart not done - queue IO 0x%x\n", QM_PtrToU32(request));
        QM_InsertInitQueue(request);
    } else if (route != 0 && (route & kRouteLevelMask) == 0) {
        request->ReturnStatus = QM_STS_INVALID_ROUTING_PATH;
        request->pCallback(request);
        return;
    } else {
        // Whatever completes while the request is being routed runs after it, from the
        // drain below, never nested inside the routing.
        QM_CoreActive += 1;
        if (route != 0) {
            if (handle == QM_CONFIG_DEVICE_HANDLE)
                QM_StartBypassConfigIo(request);
            else
                QM_StartBypassIo(request);
        } else if (handle == QM_CONFIG_DEVICE_HANDLE) {
            ConfigDeviceIo(request);
        } else if (handle == 0 || handle > QM_MAX_LOGICAL_HANDLE) {
            Fail(request, QM_STS_DEVICE_NOT_FOUND);
        } else {
            ArrayIo(request);
        }
        QM_CoreActive -= 1;
    }
    QM_DrainCallbackQueue();
}

void QM_InsertInitQueue(QM_Ioc* request) {
    request->pTrackDownLink = nullptr;
    if (QM_pInitQueueTail != nullptr)
        QM_pInitQueueTail->pTrackDownLink = request;
    else
        QM_pInitQueueHead = request;
    QM_pInitQueueTail = request;
}

void QM_FlushInitQueue() {
    // The queue is taken whole first: a request queued again while it is replayed starts a
    // new queue rather than extending the one being walked.
    QM_Ioc* next = QM_pInitQueueHead;
    QM_pInitQueueHead = nullptr;
    QM_pInitQueueTail = nullptr;
    while (next != nullptr) {
        QM_Ioc* request = next;
        next = request->pTrackDownLink.get();
        QM_CorePrintf("QM_FlushInitQueue: Flush IO 0x%x\n", QM_PtrToU32(request));
        QM_PerformIo(request);
    }
}

void QM_SplitCallback(QM_Ioc* block) {
    QM_Ioc* parent = block->Split.pExternalIoc.get();
    if (block != parent) {
        if (g_splitChildStartDepth != 0) {
            QM_ScheduleCallback(block);
            return;
        }
        parent = SplitChildDone(block);
    }
    SplitLoop(parent);
}

// ---- stop, shut-down and restart ------------------------------------------------------------

void QM_StartShutdownGetLock(QM_Ioc* request) {
    request->pSaveCallback = request->pCallback;
    request->SavedFlags = request->Flags;
    request->pCallback = QM_StartShutdownGetLockDone;
    QM_GetCoreLock(request);
}

void QM_StartShutdownGetLockDone(QM_Ioc* request) {
    request->pCallback = QM_StartShutdownGetIocDone;
    QM_GetIocBlockingReserved(request, &request->pChildIoc);
}

void QM_StartShutdownGetIocDone(QM_Ioc* request) {
    QM_CoreIoc* child = request->pChildIoc.get();
    child->ChildCount = 1;
    child->ChildDoneCount = 0;
    child->ReturnStatus = QM_STS_SUCCESS;
    child->DevHandle = request->DevHandle;
    child->LogicalDevHandle = request->DevHandle;
    child->Flags = request->Flags;
    child->pParentIoc = request;
    child->pCallback = QM_ShutdownDone;
    child->State = 1;
    QM_ConfigShutdown(child);
}

void QM_ShutdownDone(QM_Ioc* block) {
    auto* child = static_cast<QM_CoreIoc*>(block);
    QM_Ioc* request = child->pParentIoc.get();
    QM_ReleaseCoreLock(request);
    request->pCallback = request->pSaveCallback;
    request->Flags = request->SavedFlags;
    request->ReturnStatus = child->ReturnStatus;
    request->pChildIoc = nullptr;
    QM_FreeIocReserved(child);
    if (QM_StopDelay == 1) QM_StopDelay = 0;
    if (QM_CoreStopStart == 1) QM_RestartFinished = 0;
    request->pCallback(request);
}

void QM_RestartCompleted(QM_Ioc* block) {
    auto* shutdown = static_cast<QM_CoreIoc*>(block);
    if (QM_StopDelay == 1) QM_StopDelay = 0;
    QM_CorePrintf("QM_RestartCompleted - Enter\n");
    if (pDataRateIoc != nullptr && pDataRateIoc->ReturnStatus == QM_STS_CORE_STOPPED) QM_DoDataRates(pDataRateIoc);
    if (pThrottleIoc != nullptr && pThrottleIoc->ReturnStatus == QM_STS_CORE_STOPPED) QM_DoThrottle(pThrottleIoc);
    if (pTouchedMapIoc != nullptr && pTouchedMapIoc->ReturnStatus == QM_STS_CORE_STOPPED)
        QM_ClearTouchedMapsStart(pTouchedMapIoc);
    QM_RestartFinished = 1;
    QM_FlushInitQueue();
    QM_CorePrintf("QM_RestartCompleted - Exit\n");
    QM_Ioc* request = shutdown->pParentIoc.get();
    request->pCallback(request);
}
