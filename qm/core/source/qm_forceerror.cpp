// Fault-injection points.
#include "qm_forceerror.h"

#include <algorithm>
#include <cstring>

#include "qm_busio.h"
#include "qm_init.h"
#include "qm_performio.h"

// Makes chosen points in the I/O path report an injected failure. Three tables serve I/O, media
// and memory errors, and a point is found in its table by the address of its routine, not by its
// name. QM_ForceErrorInit fills the tables, QM_SetForceError arms an entry with a count and a
// drive, and QM_ForceErrorPoint spends one count and writes the error status into the block it was
// given. Registration has to come before a point can be found.
QM_ForceErrorStruct QM_ForceErrorArray[QM_FORCE_ERROR_ENTRIES];
QM_ForceErrorStruct QM_ForceErrorArrayBBR[QM_FORCE_ERROR_ENTRIES];
QM_ForceErrorStruct QM_ForceErrorArrayMEM[QM_FORCE_ERROR_ENTRIES];
// The counters give the next index to hand out and also end the part of the table that is
// searched. They start at 1 because index 0 means that no entry was found.
uint32_t QM_NextFreeError = 1;
uint32_t QM_NextFreeErrorBBR = 1;
uint32_t QM_NextFreeErrorMEM = 1;

namespace {

// Holds pointers to the entries and the counter, so Register advances the global counter even
// through a copy of this struct.
struct Table {
    QM_ForceErrorStruct* entries;
    uint32_t* nextFree;
    uint32_t status;
};

Table TableOf(QM_ForceErrorKind kind) {
    switch (kind) {
    case QM_FORCE_ERROR_BBR: return {QM_ForceErrorArrayBBR, &QM_NextFreeErrorBBR, QM_STS_MEDIA_ERROR};
    case QM_FORCE_ERROR_MEM: return {QM_ForceErrorArrayMEM, &QM_NextFreeErrorMEM, QM_STS_MEMORY_ERROR};
    default: return {QM_ForceErrorArray, &QM_NextFreeError, QM_STS_IO_ERROR};
    }
}

void CopyName(char* destination, const char* name) {
    // Longer names are cut to QM_FORCE_ERROR_NAME_COPY characters and the terminator follows
    // directly, so the destination needs one byte more than that. memcpy stands in as long as the
    // init struct supplies no copy routine. The name must not be null, as its length is taken
    // first.
    const size_t length = std::min<size_t>(std::strlen(name), QM_FORCE_ERROR_NAME_COPY);
    const QM_Init* init = QM_pInitStruct;
    if (init != nullptr && init->pMidMemCopy)
        init->pMidMemCopy(QM_PtrToU32(destination), QM_PtrToU32(name), init->GlobalMemoryId, init->ConstantMemoryId,
                          static_cast<uint32_t>(length));
    else
        std::memcpy(destination, name, length);
    destination[length] = '\0';
}

// Returns the new index, or 0 with the table unchanged when it is full. Clearing the entry drops a
// count that was set on it before registration. Duplicates are not looked for: a routine
// registered twice gets two entries, and a search stops at the first.
uint32_t Register(QM_ForceErrorKind kind, const char* name, QM_IocCallback routine) {
    const Table t = TableOf(kind);
    const uint32_t index = *t.nextFree;
    if (index >= QM_FORCE_ERROR_ENTRIES) return 0;
    QM_ForceErrorStruct& e = t.entries[index];
    e = QM_ForceErrorStruct{};
    e.ErrorId = index;
    CopyName(e.RoutineName, name);
    e.pRoutine = routine;
    *t.nextFree = index + 1;
    return index;
}

struct Point {
    const char* name;
    QM_IocCallback routine;
};

// Order decides the index: in an empty table the first row becomes entry 1 and the second entry 2.
// A row inserted in the middle shifts the indexes by which later rows are armed.
constexpr Point kPlainPoints[] = {
    {"QM_StartMerge", QM_StartMerge},
    {"QM_FinishFlushWrite", QM_FinishFlushWrite},
    {"QM_GenericIoFinishIoBufferedWrite", QM_GenericIoFinishIoBufferedWrite},
    {"QM_GenericIoFinishIoUnbuffered", QM_GenericIoFinishIoUnbuffered},
    {"QM_GenericIoTransferBufferedReadData", QM_GenericIoTransferBufferedReadData},
    {"QM_GenericIoMergeDirtyData", QM_GenericIoMergeDirtyData},
    {"QM_UncachedStripeWriteWritesDone", QM_UncachedStripeWriteWritesDone},
    {"QM_UncachedNonStripeWriteDoneWrites", QM_UncachedNonStripeWriteDoneWrites},
    {"QM_UncachedNonStripeWriteDataRebuildDoneReadData", QM_UncachedNonStripeWriteDataRebuildDoneReadData},
    {"QM_UncachedNonStripeWriteDoneOldDataReads", QM_UncachedNonStripeWriteDoneOldDataReads},
    {"QM_ReadRebuildDoneRead", QM_ReadRebuildDoneRead},
    {"QM_CachedStripeWriteWritesDone", QM_CachedStripeWriteWritesDone},
    {"QM_FlushDirtyDataRAID5NonStripeWriteDoneReads", QM_FlushDirtyDataRAID5NonStripeWriteDoneReads},
    {"QM_FlushDirtyDataRAID5NonStripeWriteDataRebuildReadDone", QM_FlushDirtyDataRAID5NonStripeWriteDataRebuildReadDone},
    {"QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoneReads", QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoneReads},
    {"QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoneWrite", QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoneWrite},
    {"QM_GenericIoAttemptBBRFinishRead", QM_GenericIoAttemptBBRFinishRead},
    {"QM_GenericIoAttemptBBRFinishWrite", QM_GenericIoAttemptBBRFinishWrite},
    {"QM_UncachedRMWStripeDoneRead", QM_UncachedRMWStripeDoneRead},
    {"QM_UncachedRMWStripeDoneWrites", QM_UncachedRMWStripeDoneWrites},
    {"QM_UncachedRMWStripeDoneRebuildRead", QM_UncachedRMWStripeDoneRebuildRead},
    {"QM_StripeReadDoneRead", QM_StripeReadDoneRead},
    {"QM_StripeReadRebuildDoneRead", QM_StripeReadRebuildDoneRead},
    {"FORCE_CORE_EXIT", QM_DoDataRates},
    // No point looks this one up: arming it has no effect.
    {"FORCE_WRITE_HOLE_EXIT", QM_DoBusIoDoCallback},
};

// A routine may stand in the plain table as well, as QM_StartMerge does. Each kind has its own
// entry and count, so arming one leaves the other alone.
constexpr Point kMediaPoints[] = {
    {"BBR_QM_UncachedNonStripeWriteDoneOldDataReads", QM_UncachedNonStripeWriteDoneOldDataReads},
    {"BBR_QM_GenericIoTransferBufferedReadData", QM_GenericIoTransferBufferedReadData},
    {"BBR_QM_GenericIoMergeDirtyData", QM_GenericIoMergeDirtyData},
    {"BBR_QM_GenericIoFinishIoUnbuffered", QM_GenericIoFinishIoUnbuffered},
    {"BBR_QM_StartMerge", QM_StartMerge},
    {"BBR_QM_FlushDirtyDataRAID5NonStripeWriteDoneReads", QM_FlushDirtyDataRAID5NonStripeWriteDoneReads},
    {"BBR_QM_StripeReadDoneRead", QM_StripeReadDoneRead},
    {"BBR_QM_ReadRebuildDoneRead", QM_ReadRebuildDoneRead},
    {"BBR_QM_UncachedNonStripeWriteDataRebuildDoneReadData", QM_UncachedNonStripeWriteDataRebuildDoneReadData},
    {"BBR_QM_GenericIoAttemptBBRFinishRead", QM_GenericIoAttemptBBRFinishRead},
    {"BBR_QM_UncachedRMWStripeDoneRead", QM_UncachedRMWStripeDoneRead},
};

constexpr Point kMemoryPoints[] = {
    {"MEM_QM_GenericIoFinishIoBufferedRead", QM_GenericIoFinishIoBufferedRead},
    {"MEM_QM_GenericIoWriteDataBuffered", QM_GenericIoWriteDataBuffered},
    {"MEM_QM_GenericIoFinishIoCachedWrite", QM_GenericIoFinishIoCachedWrite},
    {"MEM_QM_UncachedRMWStripeDoneRead", QM_UncachedRMWStripeDoneRead},
    {"MEM_QM_UncachedRMWStripeDoneMemoryMove", QM_UncachedRMWStripeDoneMemoryMove},
    {"MEM_QM_UncachedRMWStripeDoneXor", QM_UncachedRMWStripeDoneXor},
    {"MEM_QM_UncachedStripeWriteDoneMemoryTransfer", QM_UncachedStripeWriteDoneMemoryTransfer},
    {"MEM_QM_UncachedStripeWriteDoneXor", QM_UncachedStripeWriteDoneXor},
    {"MEM_QM_UncachedNonStripeWriteDoneOldDataXor", QM_UncachedNonStripeWriteDoneOldDataXor},
    {"MEM_QM_UncachedNonStripeWriteDoneNewDataTransfer", QM_UncachedNonStripeWriteDoneNewDataTransfer},
    {"MEM_QM_UncachedNonStripeWriteDoneGenXorData", QM_UncachedNonStripeWriteDoneGenXorData},
    {"MEM_QM_ReadRebuildDoneXor", QM_ReadRebuildDoneXor},
    {"MEM_QM_UncachedNonStripeWriteDataRebuildDoneParityMove", QM_UncachedNonStripeWriteDataRebuildDoneParityMove},
    {"MEM_QM_UncachedNonStripeWriteDataRebuildDoneXors", QM_UncachedNonStripeWriteDataRebuildDoneXors},
    {"MEM_QM_StripeReadDoneMemoryMove", QM_StripeReadDoneMemoryMove},
    {"MEM_QM_StripeReadRebuildDoneXor", QM_StripeReadRebuildDoneXor},
    {"MEM_QM_MergeDirtyTag", QM_MergeDirtyTag},
    {"MEM_QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoXors", QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoXors},
    {"MEM_QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoFinalXors",
     QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoFinalXors},
    {"MEM_QM_FlushDirtyDataRAID5NonStripeWriteDoneXor", QM_FlushDirtyDataRAID5NonStripeWriteDoneXor},
    {"MEM_QM_CachedStripeWriteDoneXor", QM_CachedStripeWriteDoneXor},
};

}  // namespace

uint32_t QM_RegisterForceError(const char* name, QM_IocCallback routine) {
    return Register(QM_FORCE_ERROR_PLAIN, name, routine);
}
uint32_t QM_RegisterForceErrorBBR(const char* name, QM_IocCallback routine) {
    return Register(QM_FORCE_ERROR_BBR, name, routine);
}
uint32_t QM_RegisterForceErrorMEM(const char* name, QM_IocCallback routine) {
    return Register(QM_FORCE_ERROR_MEM, name, routine);
}

// Meant to run once, since a second run would append the same points again. The results are
// ignored, so a point that finds its table full is dropped silently.
void QM_ForceErrorInit() {
    for (const Point& p : kPlainPoints) QM_RegisterForceError(p.name, p.routine);
    for (const Point& p : kMediaPoints) QM_RegisterForceErrorBBR(p.name, p.routine);
    for (const Point& p : kMemoryPoints) QM_RegisterForceErrorMEM(p.name, p.routine);
}

// Returns 1 when the block was failed. The caller keeps *index between calls, starting from 0: a
// successful search fills it and later calls skip the search, while an unregistered routine is
// searched for each time. A kept index is valid for the kind it was found under. With a count of 2
// for any drive, two matching blocks fail and the third passes.
uint32_t QM_ForceErrorPoint(QM_ForceErrorKind kind, QM_IocCallback routine, uint32_t* index, QM_Ioc* block) {
    const Table t = TableOf(kind);
    if (*index == 0) {
        for (uint32_t i = 1; i < *t.nextFree && i < QM_FORCE_ERROR_ENTRIES; i++) {
            if (t.entries[i].pRoutine == routine) {
                *index = i;
                break;
            }
        }
        if (*index == 0) return 0;
    }
    QM_ForceErrorStruct& e = t.entries[*index];
    // The tests come before the count is touched, so a block of another drive, or a write at a
    // media point, uses up nothing.
    if (e.ErrorCount == 0) return 0;
    if (e.DriveNumber != block->DevHandle.Internal && e.DriveNumber != QM_FORCE_ERROR_ANY_DRIVE) return 0;
    // A media error only means something for a read.
    if (kind == QM_FORCE_ERROR_BBR && !(block->Flags & QM_IOC_READ)) return 0;
    block->ReturnStatus = t.status;
    e.ErrorCount -= 1;
    return 1;
}

// A count of 0 disarms the entry and a handle of 0 matches any drive. An index outside the table
// returns 0; one inside is accepted even if no routine is registered there.
uint32_t QM_SetForceError(QM_ForceErrorKind kind, uint32_t index, uint32_t count, uint32_t handle) {
    if (index >= QM_FORCE_ERROR_ENTRIES) return 0;
    QM_ForceErrorStruct& e = TableOf(kind).entries[index];
    e.ErrorCount = count;
    e.DriveNumber = handle == 0 ? QM_FORCE_ERROR_ANY_DRIVE : handle;
    return 1;
}

void QM_GetForceErrorTable(QM_ForceErrorKind kind, uint64_t generationNumber,
                           QM_CfgForceErrorStruct out[QM_FORCE_ERROR_ENTRIES]) {
    const Table t = TableOf(kind);
    for (uint32_t i = 0; i < QM_FORCE_ERROR_ENTRIES; i++) {
        const QM_ForceErrorStruct& e = t.entries[i];
        QM_CfgForceErrorStruct& o = out[i];
        // Entry 0 holds no point, so its output slot carries values of the whole table: the
        // caller's generation number here, and the next free index in ErrorCount. After three
        // registrations in an empty table that count reads 4.
        o.GenerationNumber = i == 0 ? generationNumber : e.GenerationNumber;
        std::memcpy(o.RoutineName, e.RoutineName, sizeof(o.RoutineName));
        o.ErrorId = e.ErrorId;
        o.ErrorState = e.ErrorState;
        o.ErrorCount = i == 0 ? *t.nextFree : e.ErrorCount;
        o.DriveNumber = e.DriveNumber;
        o.Routine_address = e.pRoutine.raw();
    }
}
