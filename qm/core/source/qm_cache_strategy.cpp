// Cache strategy of a request (through the cache buffers or around them, which cache bits, how
// many copies a write reaches) and the retire scheduler that decides when dirty lines are
// written back and starts the write-backs.
#include "qm_cache.h"
#include "qm_config.h"
#include "qm_coremodel.h"
#include "qm_identity.h"
#include "qm_ioc.h"
#include "qm_map.h"
#include "qm_performio.h"
#include "qm_usermsg.h"

uint32_t QM_ActiveFlushes;
uint32_t QM_ActiveRaid5Flushes;
uint32_t QM_FlushResourceQueueEntries;
uint32_t QM_StripeWriteCounter;
uint64_t QM_LastLogicalBlockRetired;
uint16_t QM_LastLogicalDev;
uint32_t QM_IoWriteActivity;
uint32_t QM_ForcedExternalMode;

namespace {

uint32_t FirstDataByte(const QM_CoreIoc* b) {
    const QM_AddrList* list = b->pAddrList;
    if (list == nullptr || b->AddrElement >= QM_ADDR_LIST_ELEMENTS) return 0;
    return static_cast<uint32_t>(list->pAddr[b->AddrElement].PhysicalAddr) + b->AddrOffset;
}

uint32_t CoreState() { return QM_pInitStruct != nullptr ? QM_pInitStruct->CoreState : 0; }

void LockDirect(QM_CoreIoc* b, QM_CacheTag* tag) {
    b->pCacheTag = tag;
    tag->pActiveHead = b;
    tag->pActiveTail = b;
    tag->pWaitHead = nullptr;
    tag->pWaitTail = nullptr;
    b->pCacheNext = nullptr;
    b->pCachePrev = nullptr;
    b->SectorStart = b->LogicalSector = tag->MiniTag.Sector;
    b->SectorCount = QM_CACHE_LINE_SECTORS;
    b->LogicalDevHandle = b->DevHandle = tag->MiniTag.Handle;
    b->pExternalIoc = nullptr;
    b->Flags = QM_IOC_WRITE;
    b->pCallback = QM_NewRetireDirtyDataFinish;
}

// Gives a line back to the dirty list unwritten.
void SetAside(QM_CoreIoc* b, QM_CacheTag* tag) {
    tag->pActiveHead = nullptr;
    tag->pActiveTail = nullptr;
    b->pCacheTag = nullptr;
    QM_InsertDirtyLruHead(tag);
    QM_FreeIoc(b);
}

// Where write-back continues after this line: the next line, or for a parity set the next
// stripe row.
uint64_t NextRetirePosition(const QM_CoreLogicalDevice* a, uint64_t line) {
    if (a->BaseType != QM_SIMPLE_RAID5 || a->SecondCount < 2) return line + QM_CACHE_LINE_SECTORS;
    const uint64_t x = line + uint64_t{a->SecondCount} * QM_CACHE_LINE_SECTORS;
    const uint64_t w = uint64_t{a->SecondCount - 1} * QM_CACHE_LINE_SECTORS;
    return x - x % w;
}

}  // namespace

void QM_DropFailedTag(QM_CacheTag* tag) {
    const uint32_t array = tag->MiniTag.Handle.Internal & 0x7FFF;
    const uint32_t sector = static_cast<uint32_t>(tag->MiniTag.Sector);
    QM_FreeTagBuffers(tag);
    QM_RemoveHashEntry(tag);
    QM_FreeTag(tag);
    QM_CorePrintf("Freeing failed tag tag:0x%08x blk:0x%08x\n", QM_PtrToU32(tag), sector);
    QM_AddUserMessage(CoreState(), QM_MSG_DELAYED_WRITE_LOST, array);
}

uint32_t QM_SetCacheStrategy(QM_CoreIoc* b) {
    const uint32_t f = b->Flags;
    QM_CoreLogicalDevice* a = QM_GetCoreLogicalDevicePtr(b);
    b->pLogicalDevice = a;
    if (a == nullptr) return QM_LOGICAL_STATE_OFFLINE;
    uint32_t cache = a->Cache;
    if (QM_BatteryIsOk == 0 || QM_ShutdownInProgress != 0) cache &= ~QM_LD_CACHE_WRITE;
    if (a->State == QM_LOGICAL_STATE_OFFLINE) return QM_LOGICAL_STATE_OFFLINE;

    const bool setTypes = a->BaseType == QM_SIMPLE_RAID5 || a->BaseType == QM_SIMPLE_RAID1N;
    b->SetElementCount = static_cast<uint8_t>(setTypes ? a->SecondCount : 1);
    const QM_Init* init = QM_pInitStruct;
    uint32_t strategy = 0;
    if (b->CoreFlags & QM_CACHE_BYPASS_CORE_FLAGS) {
        strategy = QM_CACHE_STRATEGY_BYPASS;
    } else if (a->State == QM_LOGICAL_STATE_NORMAL && init->UseInternalMode != 0 && init->UseExternalMode == 0 &&
               !(f & QM_IOC_STREAM_READ) && !((f & QM_IOC_WRITE) && a->BaseType == QM_SIMPLE_RAID5)) {
        const bool bypass = (f & QM_IOC_READ) ? (QM_DoReadBypass != 0 || !(cache & QM_LD_CACHE_READ))
                                              : (QM_DoWriteBypass != 0 || !(cache & QM_LD_CACHE_WRITE));
        strategy = bypass ? QM_CACHE_STRATEGY_BYPASS : (cache | QM_CACHE_STRATEGY_BUFFERED);
    } else {
        uint32_t c = cache;
        if (QM_HW_OS_UsePio == 1) c &= ~QM_LD_CACHE_WRITE;
        strategy = c | QM_CACHE_STRATEGY_BUFFERED | (init->UseExternalMode != 0 ? QM_CACHE_STRATEGY_EXTERNAL : 0);
    }
    b->CacheStrategy = strategy;

    if (f & QM_IOC_WRITE)
        b->CopyCount = (strategy & QM_LD_CACHE_WRITE) ? 1
                       : a->BaseType == QM_SIMPLE_RAID1N ? b->SetElementCount
                                                         : 1;
    else if (f & QM_IOC_READ)
        b->CopyCount = 1;

    // The first request whose data is not 8-byte aligned moves the core to external mode for
    // good; that request itself goes through the cache buffers.
    if (init->UseInternalMode == 1 && FirstDataByte(b) % 8 != 0 && QM_ForcedExternalMode == 0) {
        QM_ForcedExternalMode = 1;
        QM_pInitStruct->UseInternalMode = 0;
        b->CacheStrategy = (b->CacheStrategy & ~QM_CACHE_STRATEGY_BYPASS) | QM_CACHE_STRATEGY_BUFFERED;
    }
    return a->State;
}

uint32_t QM_ShouldRetire() {
    const bool idle = QM_IoWriteActivity == 0 && QM_Stats.CoreIocActive == 0 && QM_DirtyLru.Entries != 0 &&
                      QM_Stats.BusIocActive < QM_BusIocActiveLimit;
    const bool pressure = QM_BuffersInProgress + QM_DirtyLru.Buffers >= QM_ActiveBuffersLimitLower;
    return idle || pressure || QM_BatteryIsOk == 0 ? 1 : 0;
}

void QM_RetireDirtyData() {
    if (QM_InitConfigDone != 0 &&
        !(QM_FlushResourceQueueEntries <= QM_FlushResourceQueueEntriesLimit &&
          QM_ActiveFlushes <= QM_ActiveFlushesLimit + QM_WriteQueueData.MaxActive &&
          QM_ActiveRaid5Flushes <= QM_ActiveRaid5FlushesLimit))
        return;

    // Lines set aside in this pass go back to the head of the dirty list; counting them keeps
    // the pass from meeting them again and again.
    const uint32_t entries = QM_DirtyLru.Entries;
    uint32_t started = 0, setAside = 0;
    bool continueAlong = QM_DoSorted == 0;
    while (started < QM_FlushBurstLimit && QM_DirtyLru.Entries != 0 && QM_FreeIocCount != 0 && setAside < entries) {
        QM_CoreIoc* b = QM_GetIocNonBlocking(nullptr);
        QM_CacheTag* tag = continueAlong ? QM_LookupDirtyLogicalBlock(QM_LastLogicalBlockRetired, QM_LastLogicalDev)
                                         : nullptr;
        if (tag == nullptr) tag = QM_RemoveLruTail(&QM_DirtyLru);
        if (tag->Failed) {
            QM_DropFailedTag(tag);
            QM_FreeIoc(b);
            started++;
            continue;
        }
        LockDirect(b, tag);

        QM_CoreLogicalDevice* a = QM_CacheLineArray(tag);
        if (a == nullptr && QM_InitConfigFlushDone == 0) {
            // Before the configuration is read the line's array may still appear.
            SetAside(b, tag);
            setAside++;
            continueAlong = false;
            continue;
        }
        b->LogicalDevHandle = b->DevHandle = tag->MiniTag.Handle;  // the line may have followed its array
        if (a == nullptr || QM_SetCacheStrategy(b) == QM_LOGICAL_STATE_OFFLINE) {
            QM_CorePrintf("Dirty Buffers No Device dev:%d blk:%d \n", uint32_t{tag->MiniTag.Handle.Internal},
                          static_cast<uint32_t>(tag->MiniTag.Sector));
            tag->Failed = 1;
            SetAside(b, tag);
            continueAlong = false;
            continue;
        }

        QM_LastLogicalBlockRetired = NextRetirePosition(b->pLogicalDevice, tag->MiniTag.Sector);
        QM_LastLogicalDev = tag->MiniTag.Handle.Internal;
        b->pIoLog = nullptr;
        if (QM_DoLogIos != 0 && b->pLogicalDevice->BaseType == QM_SIMPLE_RAID1N) {
            b->pIoLog = QM_GetIoLog();
            QM_SetIoLog(b);
        }
        started++;
        QM_FlushDirtyData(b);
        if (QM_StripeWriteCounter != 0) {
            QM_StripeWriteCounter -= 1;
            return;
        }
    }
}

void QM_NewRetireDirtyDataFinish(QM_Ioc* block) {
    auto* b = static_cast<QM_CoreIoc*>(block);
    if (QM_DoLogIos != 0 && b->pIoLog && b->pLogicalDevice && b->pLogicalDevice->BaseType == QM_SIMPLE_RAID1N) {
        QM_FreeIoLog(static_cast<QM_IoLog*>(b->pIoLog.get()));
        b->pIoLog = nullptr;
    }
    const bool written = b->ReturnStatus == QM_STS_SUCCESS;
    if (QM_CacheTag* tag = QM_ReleaseCacheLockLast(b)) {
        if (QM_IsTagDirty(tag)) {
            // A line that could not be written keeps its data.
            QM_InsertDirtyLruHead(tag);
        } else if (QM_pTagWaitingQueueHead != nullptr) {
            QM_RemoveHashEntry(tag);
            QM_FreeTag(tag);
        } else {
            QM_InsertGhostLruHead(tag);
        }
    }
    QM_FreeIoc(b);
    // After a failed write-back the next attempt waits for the delayed pass rather than
    // retrying the same line at once.
    if (written && QM_ShouldRetire())
        QM_RetireDirtyData();
    else
        QM_FlushDirtyDataDelayed();
}
