// Task-log sectors on the member disks: reading an array's record through the array's own I/O
// path, writing and clearing it as a whole row of the raid set that holds it, the validity rules
// of a task record, and the choice between the copy in log memory and the copy on disk.
#include <cstring>

#include "qm_drivertable.h"
#include "qm_genio.h"
#include "qm_heap.h"
#include "qm_identity.h"
#include "qm_ioc.h"
#include "qm_log.h"
#include "qm_map.h"
#include "qm_movers.h"
#include "qms_shared.h"

namespace {

constexpr uint32_t kRecord = sizeof(QM_TaskLog);
// Child states: a read was sent, or no array carries the log and nothing was sent.
constexpr uint32_t kSent = 1;
constexpr uint32_t kNoArray = 2;
// The caller's mark of what to write (also the writing child's state): a cleared sector, or the
// array's current record.
constexpr uint32_t kClear = 4;
constexpr uint32_t kWriteRecord = 3;

QM_CoreIoc* Core(QM_Ioc* b) { return static_cast<QM_CoreIoc*>(b); }

bool AllZero(const QM_TaskLog& r) {
    QM_TaskLog_LE d;
    QM_TaskLogToDisk(r, &d);
    const auto* p = reinterpret_cast<const uint8_t*>(&d);
    for (uint32_t i = 0; i < sizeof(d); i++)
        if (p[i] != 0) return false;
    return true;
}

// Ends the operation: the child's status becomes the caller's, the child and its buffer go back.
void Finish(QM_CoreIoc* child) {
    QM_CoreIoc* caller = QM_ParentOf(child);
    caller->ReturnStatus = child->ReturnStatus;
    QM_FreeMemory(child);
    QM_FreeIoc(child);
    QM_RestoreCallerState(caller);
    QM_ScheduleCallback(caller);
}

// The read's record goes to the first element of the caller's list; with no array to read
// from, a zeroed record.
void ReadDone(QM_Ioc* c) {
    QM_CoreIoc* child = Core(c);
    QM_CoreIoc* caller = QM_ParentOf(child);
    QM_HeapScratch record(kRecord);
    QM_AddrList* out = caller->pAddrList.get();
    if (record && out != nullptr && out->pAddr[0].Size >= kRecord) {
        if (child->State == kSent) QM_ExtractMemoryFromList(&child->AddrList, record.As<void>(), 0, kRecord, 0, 0);
        QM_pInitStruct->pMidMemCopy(out->pAddr[0].PhysicalAddr, QM_PtrToU32(record.As<void>()), out->MemoryId,
                                    QM_CpuMemoryId, kRecord);
    }
    Finish(child);
}

// ---- writing the row of the sector ---------------------------------------------------------
//
// A write reaches every member of the raid set whose row holds the sector, as a whole row is
// written: the record on the member that holds it and, in a parity set, on the parity member,
// zeros on the set's other members; every copy of a mirror.  The row then gives the record back
// whichever one member is lost, as the read through the array's own path rebuilds it.  The
// zeros go first, so that a row cut off in its first write never pairs a new parity with what
// the other members held before.  The write-back cache never holds the sector.

constexpr uint32_t kZeroOffset = 512;  // a zeroed sector behind the record in the buffer

// The set member of the k-th write: the other members first, then the holder, then the parity.
uint32_t RowMember(const QM_RowPlace& place, uint32_t k) {
    if (place.Parity < 0) return k;
    const uint32_t parity = static_cast<uint32_t>(place.Parity);
    if (k == place.Members - 2) return place.Holder;
    if (k == place.Members - 1) return parity;
    for (uint32_t e = 0, seen = 0; e < place.Members; e++) {
        if (e == place.Holder || e == parity) continue;
        if (seen++ == k) return e;
    }
    return 0;
}

// Whether the row still gives the record back with `lost` of its members not holding their part.
bool RowReadable(const QM_RowPlace& place, uint32_t lost) {
    return place.Parity >= 0 ? lost <= 1 : lost < place.Members;
}

QM_CoreLogicalDevice* LoggingArray(QM_CoreIoc* child) {
    return QM_FindTasklogLogicalDevice(QM_ParentOf(child)->LogicalDevHandle.Internal & 0xFF);
}

void WriteNextMember(QM_CoreIoc* child);

void RowMemberWritten(QM_Ioc* c) {
    QM_CoreIoc* child = Core(c);
    // The direct write has already failed the member on its disk.
    if (child->ReturnStatus != QM_STS_SUCCESS) child->WriteStepFlags += 1;
    child->FailedElementIndex += 1;
    WriteNextMember(child);
}

// Members in turn (FailedElementIndex: the next write; WriteStepFlags: members left without
// their part; SavedLogicalSector: the record's sector, as each member's map rewrites the block's
// position), each mapped by the logging array's own layout.
void WriteNextMember(QM_CoreIoc* child) {
    QM_CoreLogicalDevice* logging = LoggingArray(child);
    if (logging == nullptr) {
        // The array went while its row was written: nothing of it can be counted on.
        child->ReturnStatus = QM_STS_IO_ERROR;
        Finish(child);
        return;
    }
    const uint64_t sector = child->SavedLogicalSector;
    const QM_RowPlace place = QM_RowPlaceOf(logging, sector);
    for (; child->FailedElementIndex < place.Members; child->FailedElementIndex++) {
        const uint32_t member = RowMember(place, child->FailedElementIndex);
        const bool record = child->State == kWriteRecord && (place.Parity < 0 || member == place.Holder ||
                                                             member == static_cast<uint32_t>(place.Parity));
        QM_PointRowMember(logging, child, sector, member);
        child->Flags = QM_IOC_WRITE;
        child->pAddrList = &child->AddrList;
        child->AddrElement = 0;
        child->AddrOffset = record ? 0 : kZeroOffset;
        child->pCallback = RowMemberWritten;
        child->ReturnStatus = QM_STS_SUCCESS;
        if (QM_MapOwnLayout(logging, child) != 0) {
            // A member lost before this write: the rest of the row stands for it.
            child->WriteStepFlags += 1;
            continue;
        }
        QM_StartDirectPhysicalIo(child);
        return;
    }
    child->ReturnStatus = RowReadable(place, child->WriteStepFlags) ? QM_STS_SUCCESS : QM_STS_IO_ERROR;
    Finish(child);
}

void WriteRow(QM_CoreIoc* child, QM_CoreLogicalDevice* a, uint32_t mode) {
    QM_HeapScratch stored(sizeof(QM_TaskLog_LE));
    // Without heap room the buffer holds neither zeros nor the record: nothing is written.
    if (!stored || QM_ClearBufferData(child) == 0) {
        child->ReturnStatus = QM_STS_NO_MEMORY_AVAILABLE;
        Finish(child);
        return;
    }
    if (mode == kWriteRecord) {
        QM_TaskLog r;
        QM_BuildTaskLog(QM_ParentOf(child), a, &r);
        QM_TaskLogToDisk(r, stored.As<QM_TaskLog_LE>());
        QM_pInitStruct->pMidMemCopy(child->AddrList.pAddr[0].PhysicalAddr, QM_PtrToU32(stored.As<void>()),
                                    child->AddrList.MemoryId, QM_CpuMemoryId, sizeof(QM_TaskLog_LE));
    }
    child->State = mode;
    child->SavedLogicalSector = child->LogicalSector;
    child->FailedElementIndex = 0;
    child->WriteStepFlags = 0;
    WriteNextMember(child);
}

// With its buffer: a read through the logging array's start driver, or the write of the row.
void Send(QM_Ioc* c) {
    QM_CoreIoc* child = Core(c);
    QM_CoreIoc* caller = QM_ParentOf(child);
    const uint32_t mode = caller->State;  // the caller's mark, set by Start
    const bool write = mode == kClear || mode == kWriteRecord;
    const uint32_t handle = caller->LogicalDevHandle.Internal & 0xFF;
    QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[handle];
    QM_CoreLogicalDevice* logging = QM_FindTasklogLogicalDevice(handle);
    child->pCallback = ReadDone;
    child->ReturnStatus = QM_STS_SUCCESS;
    if (a == nullptr || logging == nullptr) {
        child->State = kNoArray;
        QM_ScheduleCallback(child);
        return;
    }
    uint64_t sector = a->Capacity;
    // Read and clear address one sector, so a clear erases what a later start would read.
    if (a->TransformType != QM_TRANSFORM_COPY_SEGMENTS && a->TransformLogicalDevice)
        sector = a->TransformLogicalDevice->Capacity;
    child->CoreFlags |= QM_COREFLAG_TRANSFORM_LOG_AREA | (write ? QM_COREFLAG_NOT_DRAIN_COUNTED : 0);
    child->SectorStart = sector;
    child->LogicalSector = sector;
    child->SectorCount = 1;
    child->pAddrList = &child->AddrList;
    child->AddrElement = 0;
    child->AddrOffset = 0;
    const uint32_t slot = logging->ID.DeviceHandle.Internal & 0xFF;
    QM_StartDriverPtr start = logging->pStartDriver ? logging->pStartDriver : QM_CoreLogicalDeviceDriverArray[slot].pStartIo;
    if (!start) {
        // No I/O path to the logging array: the sector can be neither read nor cleared.
        child->State = kNoArray;
        child->ReturnStatus = QM_STS_FAILURE;
        QM_ScheduleCallback(child);
        return;
    }
    if (write) {
        WriteRow(child, a, mode);
        return;
    }
    child->State = kSent;
    child->Flags = QM_IOC_READ;
    start.get()(child);
}

void GotChild(QM_Ioc* b) {
    QM_CoreIoc* child = QM_LogChild(Core(b));
    child->pCallback = Send;
    QM_GetDataMemoryBlocking(child, &child->AddrList, 1, 0, nullptr);
}

void Start(QM_CoreIoc* block, uint32_t mode) {
    QM_SaveCallerState(block);
    block->State = mode;
    block->pCallback = GotChild;
    QM_GetIocBlocking(block, &block->pGetReturnedIoc, 1);
}

uint64_t RawChecksum(const QM_TaskLog* r, uint32_t bytes) {
    return QM_GenerateChecksum(reinterpret_cast<const uint8_t*>(r) + QM_TASKLOG_CHECKSUM_OFFSET, bytes);
}

bool Usable(const QM_TaskLog* r, uint64_t id) {
    return r != nullptr && (QM_IsTransformLogValid(r) == 1 || QM_RecoverTaskLog(r) == 1) && r->ID.DeviceID == id;
}

}  // namespace

QM_CoreIoc* QM_LogChild(QM_CoreIoc* caller) {
    QM_CoreIoc* child = caller->pGetReturnedIoc;
    child->pParentIoc = caller;
    child->DevHandle = caller->DevHandle;
    child->LogicalDevHandle = caller->LogicalDevHandle;
    child->CoreFlags = QM_COREFLAG_FREE_BUFFERS;
    child->pExtraAddrLists = nullptr;
    child->pCommandData = nullptr;
    std::memset(&child->AddrList, 0, sizeof(child->AddrList));
    return child;
}

void QM_ReadLogicalDeviceTransformLog(QM_CoreIoc* block) { Start(block, 0); }
void QM_ClearLogicalDeviceTransformLog(QM_CoreIoc* block) { Start(block, kClear); }
void QM_WriteLogicalDeviceTransformLog(QM_CoreIoc* block) { Start(block, kWriteRecord); }

uint32_t QM_IsTransformLogValid(const QM_TaskLog* r) {
    if (AllZero(*r)) return 0;
    if (r->Checksum == 0 || r->ID.DeviceID == 0 || r->TransformType == 0 || r->TransformFlags == 0) return 0;
    return r->Checksum == QM_TaskLogChecksum(*r) ? 1 : 0;
}

uint32_t QM_RecoverTaskLog(const QM_TaskLog* r) {
    // Older layouts covered other spans of the in-memory record (68 bytes counts 64).
    constexpr uint32_t kSpans[] = {96, 104, 64};
    if (r->Checksum == 0) return 0;
    for (uint32_t bytes : kSpans)
        if (r->Checksum == RawChecksum(r, bytes)) return 1;
    return 0;
}

uint32_t QM_CheckTransformLogs(const QM_CoreLogicalDevice* array, const QM_TaskLog* memory, const QM_TaskLog* disk) {
    const uint64_t id = array->ID.DeviceID;
    if (id == 0) return QM_TASKLOG_NO_ID;
    const bool m = Usable(memory, id), d = Usable(disk, id);
    if (!m && !d) return QM_TASKLOG_NONE;
    if (!m) return disk->TaskStatus == QM_TASK_STATUS_COMPLETED ? QM_TASKLOG_COMPLETED : QM_TASKLOG_USE_DISK;
    return memory->TaskStatus == QM_TASK_STATUS_COMPLETED ? QM_TASKLOG_COMPLETED : QM_TASKLOG_USE_MEMORY;
}
