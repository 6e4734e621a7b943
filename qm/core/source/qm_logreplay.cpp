// The replay after the configuration read: the regions of copy pairs whose writes may have been
// cut off written to both arrays again, tasks restarted from their records in log memory and on
// disk, the write-back cache written out, regions whose writes were cut off read and written
// again, the bitmap checks started, and one commit when a restart changed the configuration.
// Also the restart of one array's task, the scrub of one region and the zeroing of a new array.
#include <cstring>

#include "qm_cache.h"
#include "qm_configbuild.h"
#include "qm_configcommit.h"
#include "qm_drivertable.h"
#include "qm_heap.h"
#include "qm_identity.h"
#include "qm_ioc.h"
#include "qm_log.h"
#include "qm_map.h"
#include "qm_ondisk.h"
#include "qm_movers.h"
#include "qm_performio.h"

uint32_t QM_TaskLogFlushEntry;
uint32_t QM_TaskDiskFlushEntry = 1;
uint32_t QM_CacheFlushEntry;
uint32_t QM_IoLogFlushEntry;
uint32_t QM_UpdateConfigPending;

namespace {

constexpr uint32_t kWholeArray = 0xFFFFFFFFu;
constexpr uint32_t kSectorsPerList = QM_ADDR_LIST_ELEMENTS * QM_SECTORS_PER_DATA_BUFFER;  // 544
constexpr uint32_t kMaxExtraLists = 7;
constexpr uint32_t kScrubPiece = 2048;
constexpr uint32_t kPercentDone = 100000;
constexpr uint32_t kKeepFlags = QM_CORE_TRANSFORM_READY | QM_CORE_TRANSFORM_SHUTDOWN | QM_CORE_TRANSFORM_RESTART |
                                QM_CORE_TRANSFORM_REMOVE;
constexpr uint32_t kRestartFlags = QM_CORE_TRANSFORM_RESTART | QM_CORE_TRANSFORM_FLUSH | QM_CORE_TRANSFORM_STARTED;
constexpr uint32_t kStartFlags = QM_CORE_TRANSFORM_FLUSH | QM_CORE_TRANSFORM_READY;

QM_CoreIoc* Core(QM_Ioc* b) { return static_cast<QM_CoreIoc*>(b); }
QM_CoreLogicalDevice* Slot(uint32_t handle) { return QM_CoreLogicalDeviceArray[handle & 0xFF]; }
QM_Handle HandleOf(uint32_t slot) { return QM_Handle{static_cast<uint16_t>(slot), 0, 0}; }

// The replay's steps run one at a time on one block (under the configuration write lock), and
// the operations they start keep their own callers in the block's saved fields: each step keeps
// its caller here instead.
struct Frame {
    uint32_t state;
    QM_IocCallbackPtr callback;
    void Enter(QM_CoreIoc* b) {
        state = b->State;
        callback = b->pCallback;
    }
    void Leave(QM_CoreIoc* b) const {
        b->State = state;
        b->pCallback = callback;
        QM_ScheduleCallback(b);
    }
};
Frame g_taskStack, g_taskDisk, g_cache, g_ioStack;

void ClearEntryType(uint32_t entry) {
    const uint32_t zero = 0;
    QM_WriteLogEntry(entry + offsetof(QM_TaskLog, TransformType), &zero, sizeof(zero));
}

// A record the replay cannot use: its entry cleared and the array's entry dropped.
void DropRecord(uint32_t entry, QM_CoreLogicalDevice* a) {
    ClearEntryType(entry);
    if (a != nullptr) a->pTaskLog = nullptr;
}

// The copy link of a copy task whose target is not there yet, as the record describes it;
// the request's result.
uint32_t RecreateCopyLink(QM_CoreLogicalDevice* a, const QM_TaskLog& r) {
    const QM_Handle target = QM_FindLogicalHandle(a->CopyToID);
    QM_CoreLogicalDevice* t = target.Internal != 0 ? Slot(target.Internal) : nullptr;
    if (t == nullptr) return QM_STS_LOGICAL_DEVICE_NOT_FOUND;
    QM_CoreCopyLogicalDevice request{};
    request.SrcLogicalDevice = a->ID;
    request.SrcLogicalDevice.DeviceID = r.ID.DeviceID;
    request.DstLogicalDevice = t->ID;
    request.CopySectorStart = r.CopySectorStart;
    request.CopySizeInSectors = r.CopySizeInSectors;
    if (r.TransformFlags & QM_CORE_TRANSFORM_REMOVE_LINK_COPY) {
        request.Flags = 1;
        if (a->DeviceType == QM_LEGACY_DEVICE) a->CopyFlags = 1;
    }
    return QM_CreateCopyRaidArray(&request);
}

// ---- task records in log memory ----------------------------------------------------------------------

void TaskStackNext(QM_Ioc* x);

void TaskStackRestarted(QM_Ioc* x) {
    QM_CoreIoc* b = Core(x);
    if (b->ReturnStatus == QM_STS_SUCCESS) ClearEntryType(QM_TaskLogStackPtr[QM_TaskLogFlushEntry - 1]);
    TaskStackNext(b);
}

void TaskStackNext(QM_Ioc* x) {
    QM_CoreIoc* b = Core(x);
    while (QM_TaskLogStackPtr != nullptr && QM_TaskLogFlushEntry < QM_TaskLogStack.StackEnd) {
        const uint32_t entry = QM_TaskLogStackPtr[QM_TaskLogFlushEntry++];
        QM_TaskLog r;
        if (!QM_ReadLogEntry(entry, &r, sizeof(r)) || r.TransformType == 0) continue;
        const QM_Handle h = QM_FindLogicalHandle(r.ID.DeviceID);
        QM_CoreLogicalDevice* a = h.Internal != 0 ? Slot(h.Internal) : nullptr;
        if (a == nullptr) {
            ClearEntryType(entry);
            continue;
        }
        const bool copy = r.TransformType == QM_TRANSFORM_COPY_SEGMENTS;
        if (a->IsArrayDead() || (!a->TransformLogicalDevice && !copy)) {
            DropRecord(entry, a);
            continue;
        }
        if (copy && !a->TransformLogicalDevice && a->CopyToID != 0 &&
            RecreateCopyLink(a, r) == QMTL_STS_INVALID_PARAMETER) {
            DropRecord(entry, a);
            continue;
        }
        if (!a->TransformLogicalDevice) {
            DropRecord(entry, a);
            continue;
        }
        QM_TaskLog* fresh = QM_GetTaskLog();
        // No free entry: the record stays unflushed for the next start.
        if (fresh == nullptr) continue;
        QM_WriteLogEntry(QM_PtrToU32(fresh), &r, sizeof(r));
        a->pTaskLog = fresh;
        b->LogicalDevHandle = b->DevHandle = h;
        b->pCallback = TaskStackRestarted;
        QM_RestartTask(b);
        return;
    }
    QM_InitTaskLogRePackStack(QM_TaskLogStack.StackEnd);
    g_taskStack.Leave(b);
}

// ---- task records on disk ----------------------------------------------------------------------------

void TaskDiskNext(QM_Ioc* x) {
    QM_CoreIoc* b = Core(x);
    while (QM_TaskDiskFlushEntry < QM_MAX_LOGICAL_DEVICES) {
        const uint32_t slot = QM_TaskDiskFlushEntry++;
        QM_CoreLogicalDevice* a = Slot(slot);
        if (a == nullptr) continue;
        const bool copy = a->TransformType == QM_TRANSFORM_COPY_SEGMENTS;
        if (!a->TransformLogicalDevice && !copy) continue;
        if ((a->Flags & QM_CORE_TRANSFORM_FLUSH) || a->pTaskLog || a->IsArrayDead()) continue;
        if (copy && a->CopyToID == a->ID.DeviceID) continue;
        QM_TaskLog* fresh = QM_GetTaskLog();
        if (fresh == nullptr) continue;
        const QM_TaskLog empty{};
        QM_WriteLogEntry(QM_PtrToU32(fresh), &empty, sizeof(empty));
        a->pTaskLog = fresh;
        b->LogicalDevHandle = b->DevHandle = HandleOf(slot);
        b->pCallback = TaskDiskNext;
        QM_RestartTask(b);
        return;
    }
    g_taskDisk.Leave(b);
}

// ---- cache -----------------------------------------------------------------------------------------------

void CacheNext(QM_Ioc* x);

// A write-back that stopped early leaves lines of the array dirty (recovered parity rows among
// them): it is told, not passed over in silence.
void CacheFlushed(QM_Ioc* x) {
    QM_CoreIoc* b = Core(x);
    if (b->ReturnStatus != QM_STS_SUCCESS)
        QM_CorePrintf(QM_KERN_WARNING "QM_FlushCache: Logical device %d write-back failed, status %d\n",
                      static_cast<int>(b->LogicalDevHandle.Internal), static_cast<int>(b->ReturnStatus));
    CacheNext(b);
}

void CacheNext(QM_Ioc* x) {
    QM_CoreIoc* b = Core(x);
    while (QM_CacheFlushEntry < QM_MAX_LOGICAL_DEVICES) {
        const uint32_t slot = QM_CacheFlushEntry++;
        QM_CoreLogicalDevice* a = Slot(slot);
        if (a == nullptr || a->IsArrayDead()) continue;
        b->LogicalDevHandle = HandleOf(slot);
        b->SectorStart = 0;
        b->SectorCount = kWholeArray;
        b->ReturnStatus = QM_STS_SUCCESS;
        b->pCallback = CacheFlushed;
        QM_CacheFlushNextRegion(b);
        return;
    }
    g_cache.Leave(b);
}

// ---- I/O log ------------------------------------------------------------------------------------------

void IoStackNext(QM_Ioc* x);

void IoStackScrubbed(QM_Ioc* x) {
    QM_CoreIoc* b = Core(x);
    if (b->ReturnStatus == QM_STS_SUCCESS) {
        const uint32_t zero = 0;
        QM_WriteLogEntry(QM_IoLogStackPtr[QM_IoLogFlushEntry - 1] + offsetof(QM_IoLog, SectorCount), &zero,
                         sizeof(zero));
    }
    IoStackNext(b);
}

void IoStackNext(QM_Ioc* x) {
    QM_CoreIoc* b = Core(x);
    while (QM_IoLogStackPtr != nullptr && QM_IoLogFlushEntry < QM_IoLogStack.StackEnd) {
        QM_IoLog r;
        if (!QM_ReadLogEntry(QM_IoLogStackPtr[QM_IoLogFlushEntry++], &r, sizeof(r)) || r.SectorCount == 0)
            continue;
        const QM_Handle h = QM_FindLogicalHandle(r.LogicalDeviceID);
        if (h.Internal == 0 || Slot(h.Internal) == nullptr) continue;
        b->DevHandle = b->LogicalDevHandle = h;
        b->SectorStart = r.SectorStart;
        b->SectorCount = r.SectorCount;
        b->ReturnStatus = QM_STS_SUCCESS;
        b->pCallback = IoStackScrubbed;
        QM_ScrubIoRegion(b);
        return;
    }
    if (QM_ConfigRescanOn == 0) QM_InitIoLogRePackStack(QM_IoLogStack.StackEnd);
    g_ioStack.Leave(b);
}

// ---- the replay ----------------------------------------------------------------------------------------

void ReplayStep(QM_Ioc* x) {
    QM_CoreIoc* c = Core(x);
    switch (c->State++) {
        case 0:
            QM_FlushTaskLogStack(c);
            return;
        case 1:
            QM_FlushTaskDiskLog(c);
            return;
        case 2:
            QM_FlushCache(c);
            return;
        case 3:
            QM_FlushIoLogStack(c);
            return;
        case 4:
            QM_FlushEventLogStack(c);
            return;
        case 5:
            QM_FlushBitmap(c);
            return;
        case 6:
            if (QM_UpdateConfigPending == 1) {
                QM_UpdateConfigPending = 0;
                QM_UpdateConfig(c);
            } else {
                QM_ScheduleCallback(c);
            }
            return;
        default: {
            QM_CoreIoc* caller = QM_ParentOf(c);
            QM_FreeIoc(c);
            QM_RestoreCallerState(caller);
            QM_ScheduleCallback(caller);
            return;
        }
    }
}

void ReplayGotChild(QM_Ioc* x) {
    QM_CoreIoc* caller = Core(x);
    QM_CoreIoc* c = caller->pGetReturnedIoc;
    c->pParentIoc = caller;
    c->Flags = caller->Flags;
    c->State = 0;
    c->pCallback = ReplayStep;
    // Copy pairs first, while every pair is still linked: a task the restart finds ended
    // dissolves its pair.
    QM_FlushCopyPairs(c);
}

}  // namespace

void QM_FlushLogs(QM_CoreIoc* block) {
    QM_SaveCallerState(block);
    block->pCallback = ReplayGotChild;
    QM_GetIocBlocking(block, &block->pGetReturnedIoc, 1);
}

void QM_FlushTaskLogStack(QM_CoreIoc* block) {
    g_taskStack.Enter(block);
    if (QM_ConfigRescanOn == 1 && pTaskLogTaskRegion != nullptr) QM_InitTaskLogStack(pTaskLogTaskRegion);
    QM_TaskLogFlushEntry = 0;
    TaskStackNext(block);
}

void QM_FlushTaskDiskLog(QM_CoreIoc* block) {
    g_taskDisk.Enter(block);
    QM_TaskDiskFlushEntry = 1;
    TaskDiskNext(block);
}

// Every replay writes back every array: one that was dead at start-up, or that a rescan brought
// in, may hold recovered lines too (a dirty parity line must be written before a host write
// changes its row).
void QM_FlushCache(QM_CoreIoc* block) {
    g_cache.Enter(block);
    QM_CacheFlushEntry = 0;
    CacheNext(block);
}

void QM_FlushIoLogStack(QM_CoreIoc* block) {
    g_ioStack.Enter(block);
    IoStackNext(block);
}

void QM_FlushEventLogStack(QM_CoreIoc* block) { QM_ScheduleCallback(block); }

void QM_NvLogNextRegion(QM_CoreIoc* block) { QM_ScheduleCallback(block); }

// ---- scrub and zeroing ---------------------------------------------------------------------------------

namespace {

// A scrub or zeroing child: the region in pieces, each read (or zeroed) then written through
// the array's driver-table start function.  States of the child:
constexpr uint32_t kReadPiece = 1, kWritePiece = 2, kPieceDone = 3;
// What the caller asked for, in its State while the child runs.
constexpr uint32_t kWholeRows = 0, kZeroing = 1, kExact = 2;

void ScrubStep(QM_Ioc* x);

void EndChild(QM_CoreIoc* child, uint32_t status) {
    QM_CoreIoc* caller = QM_ParentOf(child);
    caller->ReturnStatus = status;
    if (child->AddrList.PoolId == QM_ADDR_LIST_POOL_DATA) QM_FreeDataMemory(&child->AddrList);
    child->AddrList.pMoreAddr = nullptr;
    if (child->pExtraAddrLists) QM_InternalFree(child->pExtraAddrLists.get());
    child->pExtraAddrLists = nullptr;
    if (child->pCommandData) QM_InternalFree(child->pCommandData.get());
    child->pCommandData = nullptr;
    QM_FreeIoc(child);
    QM_RestoreCallerState(caller);
    QM_ScheduleCallback(caller);
}

// The region still to do travels in the child: SavedLogicalSector = next sector, MergeSectorStart
// = end, BufferCount = piece size, SavedSectorCount = the first failure (1 while none).
void StartPiece(QM_CoreIoc* child) {
    const uint64_t next = child->SavedLogicalSector, end = child->MergeSectorStart;
    if (next >= end) {
        EndChild(child, child->SavedSectorCount);
        return;
    }
    const uint64_t left = end - next;
    const uint32_t count = left < child->BufferCount ? static_cast<uint32_t>(left) : child->BufferCount;
    child->SectorStart = next;
    child->SectorCount = count;
    child->SavedLogicalSector = next + count;
    child->State = kReadPiece;
    child->pCallback = ScrubStep;
    QM_GetDataMemoryBlocking(child, &child->AddrList, (count + QM_SECTORS_PER_DATA_BUFFER - 1) / QM_SECTORS_PER_DATA_BUFFER,
                             0, nullptr);
}

void Issue(QM_CoreIoc* child, uint32_t flags, uint32_t nextState) {
    // The piece's own place again: a driver may have mapped the last request in place.
    child->SectorStart = child->SavedLogicalSector - child->SectorCount;
    child->Flags = flags;
    child->ReturnStatus = QM_STS_SUCCESS;
    child->pAddrList = &child->AddrList;
    child->AddrElement = 0;
    child->AddrOffset = 0;
    child->LogicalSector = child->SectorStart;
    child->State = nextState;
    child->pCallback = ScrubStep;
    const uint32_t slot = child->LogicalDevHandle.Internal & 0xFF;
    child->DevHandle = child->LogicalDevHandle;
    const QM_StartDriverPtr start = QM_CoreLogicalDeviceDriverArray[slot].pStartIo;
    if (!start) {
        // A row without a driver cannot carry the piece: it fails like a failed transfer.
        child->ReturnStatus = QM_STS_FAILURE;
        QM_ScheduleCallback(child);
        return;
    }
    start.get()(child);
}

void Record(QM_CoreIoc* child) {
    if (child->ReturnStatus != QM_STS_SUCCESS && child->SavedSectorCount == QM_STS_SUCCESS)
        child->SavedSectorCount = child->ReturnStatus;
}

void ScrubStep(QM_Ioc* x) {
    QM_CoreIoc* child = Core(x);
    switch (child->State) {
        case kReadPiece: {
            // A zeroing child has nothing to read: its buffers are cleared and written.
            const bool zeroing = child->TaskRequestCode == 1;
            if (zeroing) {
                QM_ClearBufferData(child);
                Issue(child, QM_IOC_WRITE, kPieceDone);
            } else {
                Issue(child, QM_IOC_READ, kWritePiece);
            }
            return;
        }
        case kWritePiece:
            Record(child);
            if (child->ReturnStatus == QM_STS_SUCCESS) {
                Issue(child, QM_IOC_WRITE, kPieceDone);
                return;
            }
            [[fallthrough]];
        default:
            Record(child);
            QM_FreeDataMemory(&child->AddrList);
            StartPiece(child);
            return;
    }
}

// Chains `lists` zeroed address lists from the heap behind the child's own; false without room.
bool ChainLists(QM_CoreIoc* child, uint32_t lists) {
    std::memset(&child->AddrList, 0, sizeof(child->AddrList));
    if (lists == 0) return true;
    auto* extra = static_cast<QM_AddrList*>(QM_InternalMalloc(lists * sizeof(QM_AddrList)));
    if (extra == nullptr) return false;
    std::memset(extra, 0, lists * sizeof(QM_AddrList));
    child->pExtraAddrLists = extra;
    child->AddrList.pMoreAddr = extra;
    for (uint32_t i = 0; i + 1 < lists; i++) extra[i].pMoreAddr = &extra[i + 1];
    return true;
}

void ScrubGotChild(QM_Ioc* x) {
    QM_CoreIoc* caller = Core(x);
    QM_CoreIoc* child = QM_LogChild(caller);
    child->SavedSectorCount = QM_STS_SUCCESS;
    const bool zeroing = caller->State == kZeroing;  // the caller's mark, set by the entry points
    child->TaskRequestCode = zeroing ? 1 : 0;
    uint64_t start = caller->SectorStart;
    uint32_t sectors = caller->SectorCount;
    child->pAddrList = &child->AddrList;
    uint32_t piece;
    uint32_t lists;
    if (zeroing) {
        constexpr uint32_t kMost = QM_ADDR_LIST_ELEMENTS * QM_SECTORS_PER_DATA_BUFFER;
        start = 0;
        if (sectors > kMost) sectors = kMost;
        piece = sectors;
        lists = 0;
    } else {
        child->SectorStart = start;
        child->SectorCount = sectors;
        // Whole stripes, so parity is recomputed only from whole rows.
        if (caller->State != kExact && QM_GetStripeStartSector(child) == 1 && child->SectorCount != 0) {
            start = child->SectorStart;
            sectors = child->SectorCount;
        }
        const uint32_t f = (sectors + 31) / kSectorsPerList;
        QM_CoreLogicalDevice* a = Slot(caller->LogicalDevHandle.Internal);
        if (f <= kMaxExtraLists) {
            piece = sectors;
            lists = f;
        } else if (a != nullptr && a->DeviceType == QM_RAID50) {
            const uint32_t row = QM_GetMinStripeSize(child);
            piece = row != 0 ? row : kScrubPiece;
            const uint32_t buffers = (piece + QM_SECTORS_PER_DATA_BUFFER - 1) / QM_SECTORS_PER_DATA_BUFFER;
            const uint32_t need = (buffers + QM_ADDR_LIST_ELEMENTS - 1) / QM_ADDR_LIST_ELEMENTS - 1;
            lists = need > kMaxExtraLists ? need : kMaxExtraLists;
        } else {
            piece = kScrubPiece;
            lists = kMaxExtraLists;
        }
    }
    if (!ChainLists(child, lists)) {
        EndChild(child, QM_STS_NO_MEMORY_AVAILABLE);
        return;
    }
    child->SavedLogicalSector = start;
    child->MergeSectorStart = start + sectors;
    child->BufferCount = piece;
    StartPiece(child);
}

void StartScrub(QM_CoreIoc* block, uint32_t mode) {
    QM_SaveCallerState(block);
    block->State = mode;
    block->pCallback = ScrubGotChild;
    QM_GetIocBlocking(block, &block->pGetReturnedIoc, 1);
}

}  // namespace

void QM_ScrubIoRegion(QM_CoreIoc* block) { StartScrub(block, kWholeRows); }

void QM_ScrubExactRegion(QM_CoreIoc* block) { StartScrub(block, kExact); }

void QM_ClearOldData(QM_CoreIoc* block) { StartScrub(block, kZeroing); }

// ---- rebuild check ------------------------------------------------------------------------------------

namespace {

bool Absent(const QM_CoreLogicalElement* e) {
    return e->ID.DeviceID == 0 || QM_HandleWord(e->ID.DeviceHandle) == 0 || (e->Flags & QM_CORE_LOG_ELEMENT_FAILED);
}

}  // namespace

uint32_t QM_CheckRebuildConfiguration(uint32_t handle) {
    QM_CoreLogicalDevice* a = Slot(handle);
    if (a == nullptr || a->TransformType != QM_TRANSFORM_RESTORE_SEGMENTS || !a->IsArrayRedundant()) return 0;
    QM_CoreLogicalDevice* t = a->TransformLogicalDevice.get();
    if (t == nullptr || !t->IsArrayRedundant() || t->DeviceType != a->DeviceType) return 0;
    if (a->FirstCount == t->FirstCount && a->SecondCount == t->SecondCount && a->Capacity == t->Capacity) {
        uint32_t sourceGaps = 0, targetGaps = 0;
        for (uint32_t s = 0; s < a->FirstCount; s++)
            for (uint32_t e = 0; e < a->SecondCount; e++) {
                const QM_CoreLogicalElement* x = a->Element(s, e);
                const QM_CoreLogicalElement* y = t->Element(s, e);
                if (!Absent(x) && !(x->Flags & QM_CORE_LOG_ELEMENT_IO_FAILED)) {
                    if (x->ID.DeviceID != y->ID.DeviceID || !QM_SameHandle(x->ID.DeviceHandle, y->ID.DeviceHandle))
                        return 0;
                    continue;
                }
                sourceGaps++;
                if (Absent(y)) targetGaps++;
            }
        return targetGaps < sourceGaps && !t->IsArrayDead() ? 1 : 0;
    }
    if (a->DeviceType == QM_RAID50 && a->FirstCount == t->FirstCount && a->SecondCount == t->SecondCount + 1 &&
        t->SecondCount > 2)
        return 2;
    if (a->DeviceType == QM_RAID10N && a->SecondCount == t->SecondCount && a->FirstCount == t->FirstCount + 1 &&
        t->FirstCount > 1)
        return 2;
    return 0;
}

bool QM_TaskPositionLost(const QM_CoreLogicalDevice* a) {
    // A task that failed while it ran keeps its position in memory and is served by it; only a
    // restart that found no record leaves the position unknown.
    return a != nullptr && a->TransformLogicalDevice && a->RestartSectorStart == QM_RESTART_POSITION_UNKNOWN;
}

// ---- restarting a task --------------------------------------------------------------------------------

namespace {

// The restart's child keeps the buffer of the disk copy (then the manage payload) in
// pCommandData; EndChild gives it back.

void RestartEnd(QM_Ioc* x) {
    QM_CoreIoc* child = Core(x);
    EndChild(child, child->ReturnStatus);
}

void Setup(QM_CoreIoc* child, uint32_t request) {
    child->TaskRequestCode = request;
    child->pCallback = RestartEnd;
    QM_SetupTransform(child);
}

// Hands the task engine a manage command for the array.
void SetupManage(QM_CoreIoc* child, QM_CoreLogicalDevice* a, uint32_t command) {
    QM_InternalFree(child->pCommandData.get());
    auto* payload = static_cast<uint8_t*>(QM_InternalMalloc(QM_MANAGE_PAYLOAD_BYTES));
    child->pCommandData = payload;
    if (payload == nullptr) {
        EndChild(child, QM_STS_NO_MEMORY_AVAILABLE);
        return;
    }
    std::memset(payload, 0, QM_MANAGE_PAYLOAD_BYTES);
    auto* m = reinterpret_cast<QM_CW_ManageLogicalDevice*>(payload);
    m->ManageCommand = command;
    a->ID.Store(m->LogicalDevice);
    a->Flags = kStartFlags;
    Setup(child, QM_TASK_REQUEST_MANAGE);
}

void ClearDiskCopy(QM_CoreIoc* child) {
    QM_UpdateConfigPending = 1;
    child->pCallback = RestartEnd;
    QM_ClearLogicalDeviceTransformLog(child);
}

void CompleteTask(QM_CoreIoc* child) {
    QM_CompleteLogicalDeviceTask(child);
    ClearDiskCopy(child);
}

void Paused(QM_CoreLogicalDevice* d) {
    if (d != nullptr) d->TransformState = QM_TRANSFORM_PAUSED;
}

void RestartFromLog(QM_CoreIoc* child, QM_CoreLogicalDevice* a, const QM_TaskLog& r, bool command) {
    a->TransformProtectStart = r.RegionSectorStart;
    a->RestartSectorStart = r.SectorStart;
    a->TransformFlags = r.TransformFlags;
    a->TransformProtectSize = r.RegionSectorCount;
    if (a->TransformType == QM_TRANSFORM_COPY_SEGMENTS && !a->TransformLogicalDevice && a->CopyToID != 0)
        RecreateCopyLink(a, r);
    if (!command && (a->Flags & QM_CORE_TRANSFORM_PAUSE)) {
        if (a->TransformState != QM_TRANSFORM_PAUSED) {
            Paused(a);
            Paused(a->TransformLogicalDevice.get());
            Paused(a->CopyLogicalDevice.get());
        }
        EndChild(child, child->ReturnStatus);
        return;
    }
    a->Flags &= ~kKeepFlags;
    if (command) a->Flags &= ~QM_CORE_TRANSFORM_PAUSE;
    a->Flags |= r.TaskStatus != QM_TASK_STATUS_SET_UP ? kRestartFlags : kStartFlags;
    child->TaskRequestCode = QM_TASK_REQUEST_RESTART;
    if (QM_RestartCheck(child) != QM_STS_SUCCESS) {
        a->Flags = 0;
        EndChild(child, child->ReturnStatus);
        return;
    }
    a->Flags &= ~QM_CORE_TRANSFORM_NOT_FLUSH;
    Setup(child, QM_TASK_REQUEST_RESTART);
}

// A task that moves data between two layouts, with no record of how far it came: neither layout
// can be trusted for any sector, so the array is served by neither.  It stays offline with its
// task and its target as they are (nothing cleared, nothing committed), for a later start that
// finds a record, or the administrator, to settle.
void KeepOfflineWithoutPosition(QM_CoreIoc* child, QM_CoreLogicalDevice* a, uint32_t handle) {
    QM_CorePrintf(QM_KERN_WARNING "QM_RestartTask: Logical device %d - task position lost, array kept offline\n",
                  handle);
    QM_FreeTaskLog(a->pTaskLog.get());
    a->pTaskLog = nullptr;
    a->Flags = 0;
    a->State = QM_LOGICAL_STATE_OFFLINE;
    a->TransformState = QM_TRANSFORM_FAILED;
    a->RestartSectorStart = QM_RESTART_POSITION_UNKNOWN;
    QM_ConfigUpdateDriver(handle);
    EndChild(child, QM_STS_FAILURE);
}

// A start-up may follow a stop that cut a write off on one array of a copy pair and not on the
// other, anywhere the pair was linked.  Without a bitmap to tell where, the copy runs again over
// its whole range before it can end.
bool CopiesAgain(const QM_CoreLogicalDevice* a, uint32_t handle) {
    return QM_InitConfigDone == 0 && a->TransformType == QM_TRANSFORM_COPY_SEGMENTS && QM_CopyPairUnmarked(handle);
}

void TellCopiedAgain(uint32_t handle, uint64_t start) {
    QM_CorePrintf(QM_KERN_NOTICE "QM_RestartTask: Logical device %d - copied again from sector %d, no bitmap shows "
                                 "where the pair differs\n",
                  handle, static_cast<uint32_t>(start));
}

// The running copy's record becomes one of a copy set up and not yet started, in log memory
// too, so a copy kept paused also starts over when it is resumed.
void StartOver(QM_CoreLogicalDevice* a, QM_TaskLog& r, uint32_t handle) {
    TellCopiedAgain(handle, r.CopySectorStart);
    r.TaskStatus = QM_TASK_STATUS_SET_UP;
    r.Checksum = QM_TaskLogChecksum(r);
    if (a->pTaskLog) QM_WriteLogEntry(a->pTaskLog.raw(), &r, sizeof(r));
}

// An ended copy still linked: it runs again from the start of its range.
void CopyAgain(QM_CoreIoc* child, QM_CoreLogicalDevice* a, uint32_t handle) {
    TellCopiedAgain(handle, a->CopySectorStart);
    a->Flags = kStartFlags;
    Setup(child, QM_TASK_REQUEST_START);
}

void RestartWithoutLog(QM_CoreIoc* child, QM_CoreLogicalDevice* a, uint32_t handle) {
    switch (a->TransformType) {
        case QM_TRANSFORM_CREATE_REDUNDANCY:
            SetupManage(child, a, QM_CREATE_REDUNDANCY);
            return;
        case QM_TRANSFORM_CHECK_REDUNDANCY:
            SetupManage(child, a, QM_CHECK_REDUNDANCY);
            return;
        case QM_TRANSFORM_RESTORE_SEGMENTS: {
            // An array that lost its target has nothing to rebuild into: its record goes.
            if (!a->TransformLogicalDevice) {
                QM_ClearTaskLog(handle, 1);
                EndChild(child, QM_STS_FAILURE);
                return;
            }
            const uint32_t check = QM_CheckRebuildConfiguration(handle);
            if (check == 1) {
                a->TransformProtectSize =
                    static_cast<uint32_t>(QM_TransformProtectSize(a, a->TransformLogicalDevice.get()));
                a->TransformType = a->LastOperation = QM_TRANSFORM_RESTORE_SEGMENTS;
                a->TransformProtectStart = 0;
                a->Flags = kStartFlags;
                Setup(child, QM_TASK_REQUEST_RESTART);
            } else if (check == 0) {
                child->pCallback = RestartEnd;
                QM_DeleteLogicalDeviceTask(child);
            } else {
                // A rebuild into another geometry moves the data as a transformation does.
                KeepOfflineWithoutPosition(child, a, handle);
            }
            return;
        }
        case QM_TRANSFORM_CHECK_BITMAP_REDUNDANCY:
            a->Flags = kStartFlags;
            Setup(child, QM_TASK_REQUEST_RESTART);
            return;
        case QM_TRANSFORM_CREATE_ZERO:
            a->Flags = kStartFlags;
            Setup(child, QM_TASK_REQUEST_START);
            return;
        case QM_TRANSFORM_COPY_SEGMENTS:
            if (CopiesAgain(a, handle)) {
                CopyAgain(child, a, handle);
                return;
            }
            if (QM_InitConfigDone == 0) {
                CompleteTask(child);
                return;
            }
            [[fallthrough]];
        default:
            if (a->TransformType == QM_TRANSFORM_NORMAL && a->TransformLogicalDevice) {
                KeepOfflineWithoutPosition(child, a, handle);
                return;
            }
            QM_FreeTaskLog(a->pTaskLog.get());
            a->pTaskLog = nullptr;
            a->Flags = 0;
            ClearDiskCopy(child);
            return;
    }
}

bool Trusted(const QM_TaskLog& r) { return QM_IsTransformLogValid(&r) == 1 || QM_RecoverTaskLog(&r) == 1; }

void RestartAfterRead(QM_Ioc* x) {
    QM_CoreIoc* child = Core(x);
    const uint32_t handle = child->LogicalDevHandle.Internal & 0xFF;
    QM_CoreLogicalDevice* a = Slot(handle);
    if (a == nullptr) {
        EndChild(child, QM_STS_LOGICAL_DEVICE_NOT_FOUND);
        return;
    }
    const bool restartCommand = QM_InitConfigDone == 1 && QM_ConfigRescanOn == 0;
    const bool command = restartCommand && a->TransformState != QM_TRANSFORM_STARTED;

    QM_TaskLog disk{}, memory{};
    // An unreadable disk copy counts as an invalid one.
    if (child->ReturnStatus == QM_STS_SUCCESS) {
        QM_TaskLog_LE stored;
        std::memcpy(&stored, child->pCommandData.get(), sizeof(stored));
        QM_TaskLogFromDisk(stored, &disk);
    }
    uint32_t choice = QM_TASKLOG_USE_DISK;
    if (a->pTaskLog) {
        QM_ReadLogEntry(a->pTaskLog.raw(), &memory, sizeof(memory));
        choice = QM_TASKLOG_USE_MEMORY;
    }
    const QM_TaskLog empty{};
    // Equal copies are taken as they are only when they can be trusted: two identical damaged
    // copies would otherwise restore a region from garbage.
    if (QM_TaskLogEqual(memory, disk) && !QM_TaskLogEqual(memory, empty) && Trusted(memory)) {
        if (memory.ID.DeviceHandle.Internal == handle && memory.ID.DeviceID == a->ID.DeviceID &&
            memory.TaskStatus == QM_TASK_STATUS_IN_PROGRESS) {
            a->TransformProtectStart = memory.RegionSectorStart;
            a->TransformFlags = memory.TransformFlags;
            a->TransformProtectSize = memory.RegionSectorCount;
            a->Flags &= ~QM_CORE_TRANSFORM_NOT_FLUSH;
            if (command || !(a->Flags & QM_CORE_TRANSFORM_PAUSE)) a->Flags |= QM_CORE_TRANSFORM_FLUSH;
            choice = QM_TASKLOG_USE_MEMORY;
        }
    } else {
        choice = QM_CheckTransformLogs(a, &memory, &disk);
    }

    if (a->TransformState == QM_TRANSFORM_STARTED) {
        QM_CorePrintf("QM_RestartTask: Logical device %d - task already in started state\n", handle);
        EndChild(child, child->ReturnStatus);
        return;
    }
    bool done = false;
    if (a->TransformState == QM_TRANSFORM_COMPLETED) {
        a->TransformState = 0;
        a->ActiveTransformState = 0;
        done = true;
    }
    if (choice == QM_TASKLOG_NONE && a->TransformPercentDone == kPercentDone) done = true;

    if (!done && (choice == QM_TASKLOG_USE_MEMORY || choice == QM_TASKLOG_USE_DISK)) {
        if (choice == QM_TASKLOG_USE_DISK && a->pTaskLog) QM_WriteLogEntry(a->pTaskLog.raw(), &disk, sizeof(disk));
        QM_TaskLog& r = choice == QM_TASKLOG_USE_DISK ? disk : memory;
        if (CopiesAgain(a, handle)) StartOver(a, r, handle);
        RestartFromLog(child, a, r, command);
        return;
    }
    if (done || choice == QM_TASKLOG_COMPLETED) {
        if (CopiesAgain(a, handle)) {
            CopyAgain(child, a, handle);
            return;
        }
        if (a->TransformType == QM_TRANSFORM_COPY_SEGMENTS && QM_InitConfigDone == 1) {
            a->Flags = 0;
            EndChild(child, child->ReturnStatus);
            return;
        }
        CompleteTask(child);
        return;
    }
    if (choice == QM_TASKLOG_NO_ID) {
        QM_FreeTaskLog(a->pTaskLog.get());
        a->pTaskLog = nullptr;
        EndChild(child, QM_STS_FAILURE);
        return;
    }
    RestartWithoutLog(child, a, handle);
}

void RestartGotChild(QM_Ioc* x) {
    QM_CoreIoc* caller = Core(x);
    QM_CoreIoc* child = QM_LogChild(caller);
    child->CoreFlags = 0;
    child->DevHandle = child->LogicalDevHandle = HandleOf(caller->LogicalDevHandle.Internal & 0xFF);
    void* buffer = QM_InternalMalloc(QM_SECTOR_SIZE);
    child->pCommandData = buffer;
    if (buffer == nullptr) {
        EndChild(child, QM_STS_NO_MEMORY_AVAILABLE);
        return;
    }
    std::memset(buffer, 0, QM_SECTOR_SIZE);
    QM_PointIocBuffer(child, buffer, QM_SECTOR_SIZE, false);
    child->ReturnStatus = QM_STS_SUCCESS;
    child->pCallback = RestartAfterRead;
    QM_ReadLogicalDeviceTransformLog(child);
}

}  // namespace

void QM_RestartTask(QM_CoreIoc* block) {
    QM_SaveCallerState(block);
    if (QM_HW_OS_UsePio == 1) {
        block->ReturnStatus = QM_STS_FAILURE;
        QM_RestoreCallerState(block);
        QM_ScheduleCallback(block);
        return;
    }
    QM_CoreLogicalDevice* a = Slot(block->LogicalDevHandle.Internal);
    const bool copyOfItself = a != nullptr && a->TransformType == QM_TRANSFORM_COPY_SEGMENTS && a->CopyFromID == a->ID.DeviceID;
    if (a == nullptr || (!a->TransformLogicalDevice && !copyOfItself)) {
        block->ReturnStatus = QM_STS_LOGICAL_DEVICE_NOT_FOUND;
        QM_RestoreCallerState(block);
        QM_ScheduleCallback(block);
        return;
    }
    block->pCallback = RestartGotChild;
    QM_GetIocBlocking(block, &block->pGetReturnedIoc, 1);
}
