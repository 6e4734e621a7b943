// Fault-injection points: named points in the engine's completion functions that, once
// armed by a management command, replace the status of the next requests passing them.
// Plain points inject an I/O error (25), media points a media error on reads (37), memory
// points a memory error (57).
#ifndef QM_FORCEERROR_H
#define QM_FORCEERROR_H

#include <cstddef>
#include <cstdint>

#include "qm_types.h"

constexpr uint32_t QM_FORCE_ERROR_ENTRIES = 50;
constexpr uint32_t QM_FORCE_ERROR_NAME_SIZE = 64;
constexpr uint32_t QM_FORCE_ERROR_NAME_COPY = 59;  // characters of a name that are kept
constexpr uint32_t QM_FORCE_ERROR_ANY_DRIVE = 0xFFFF;

#pragma pack(push, 4)

struct QM_ForceErrorStruct {
    uint64_t GenerationNumber;  // not used by the engine
    char RoutineName[QM_FORCE_ERROR_NAME_SIZE];
    uint32_t ErrorId;      // the entry's own index
    uint32_t ErrorState;   // 0
    uint32_t ErrorCount;   // injections left; 0 = disarmed
    uint32_t DriveNumber;  // device handle the injection applies to; 0xFFFF any
    QM_IocCallbackPtr pRoutine;  // the completion function hosting the point
};
static_assert(sizeof(QM_ForceErrorStruct) == 92);

// The form the management side reads (50 entries per table): little-endian, the routine
// address widened to 64 bits.
struct QM_CfgForceErrorStruct {
    uint64_t GenerationNumber;
    char RoutineName[QM_FORCE_ERROR_NAME_SIZE];
    uint32_t ErrorId;
    uint32_t ErrorState;
    uint32_t ErrorCount;
    uint32_t DriveNumber;
    uint64_t Routine_address;
};
static_assert(sizeof(QM_CfgForceErrorStruct) == 96);
static_assert(offsetof(QM_CfgForceErrorStruct, ErrorId) == 72);
static_assert(offsetof(QM_CfgForceErrorStruct, DriveNumber) == 84);
static_assert(offsetof(QM_CfgForceErrorStruct, Routine_address) == 88);
using QM_ForceErrorArray_LE = QM_CfgForceErrorStruct;

#pragma pack(pop)

enum QM_ForceErrorKind : uint32_t {
    QM_FORCE_ERROR_PLAIN = 0,  // status 25
    QM_FORCE_ERROR_BBR = 1,    // status 37, reads only
    QM_FORCE_ERROR_MEM = 2,    // status 57
};

extern QM_ForceErrorStruct QM_ForceErrorArray[QM_FORCE_ERROR_ENTRIES];
extern QM_ForceErrorStruct QM_ForceErrorArrayBBR[QM_FORCE_ERROR_ENTRIES];
extern QM_ForceErrorStruct QM_ForceErrorArrayMEM[QM_FORCE_ERROR_ENTRIES];
extern uint32_t QM_NextFreeError;
extern uint32_t QM_NextFreeErrorBBR;
extern uint32_t QM_NextFreeErrorMEM;

// Registers every named point (once, at cache set-up).
void QM_ForceErrorInit();
// Fill the next entry of a table; result: its index, 0 when the table is full.
uint32_t QM_RegisterForceError(const char* name, QM_IocCallback routine);
uint32_t QM_RegisterForceErrorBBR(const char* name, QM_IocCallback routine);
uint32_t QM_RegisterForceErrorMEM(const char* name, QM_IocCallback routine);

// The check a hosting function makes at its point: finds its entry once (kept in *index,
// 0 until found) and, when the entry is armed for the block's device handle or for any,
// sets the block's status and uses up one injection.  Result 1 when it injected.
uint32_t QM_ForceErrorPoint(QM_ForceErrorKind kind, QM_IocCallback routine, uint32_t* index, QM_Ioc* block);

// Arms entry `index` of a table for `count` requests on device `handle` (0 = any).
// Result 1, or 0 for an index outside the table.
uint32_t QM_SetForceError(QM_ForceErrorKind kind, uint32_t index, uint32_t count, uint32_t handle);
// The table in the management side's form; entry 0 carries the generation number and the
// table's next free index.
void QM_GetForceErrorTable(QM_ForceErrorKind kind, uint64_t generationNumber,
                           QM_CfgForceErrorStruct out[QM_FORCE_ERROR_ENTRIES]);

// ---- functions hosting the points (their own parts build them) --------------------------
void QM_StartMerge(QM_Ioc* block);
void QM_FinishFlushWrite(QM_Ioc* block);
void QM_GenericIoFinishIoBufferedWrite(QM_Ioc* block);
void QM_GenericIoFinishIoUnbuffered(QM_Ioc* block);
void QM_GenericIoTransferBufferedReadData(QM_Ioc* block);
void QM_GenericIoMergeDirtyData(QM_Ioc* block);
void QM_UncachedStripeWriteWritesDone(QM_Ioc* block);
void QM_UncachedNonStripeWriteDoneWrites(QM_Ioc* block);
void QM_UncachedNonStripeWriteDataRebuildDoneReadData(QM_Ioc* block);
void QM_UncachedNonStripeWriteDoneOldDataReads(QM_Ioc* block);
void QM_ReadRebuildDoneRead(QM_Ioc* block);
void QM_CachedStripeWriteWritesDone(QM_Ioc* block);
void QM_FlushDirtyDataRAID5NonStripeWriteDoneReads(QM_Ioc* block);
void QM_FlushDirtyDataRAID5NonStripeWriteDataRebuildReadDone(QM_Ioc* block);
void QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoneReads(QM_Ioc* block);
void QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoneWrite(QM_Ioc* block);
void QM_GenericIoAttemptBBRFinishRead(QM_Ioc* block);
void QM_GenericIoAttemptBBRFinishWrite(QM_Ioc* block);
void QM_UncachedRMWStripeDoneRead(QM_Ioc* block);
void QM_UncachedRMWStripeDoneWrites(QM_Ioc* block);
void QM_UncachedRMWStripeDoneRebuildRead(QM_Ioc* block);
void QM_StripeReadDoneRead(QM_Ioc* block);
void QM_StripeReadRebuildDoneRead(QM_Ioc* block);
void QM_GenericIoFinishIoBufferedRead(QM_Ioc* block);
void QM_GenericIoWriteDataBuffered(QM_Ioc* block);
void QM_GenericIoFinishIoCachedWrite(QM_Ioc* block);
void QM_UncachedRMWStripeDoneMemoryMove(QM_Ioc* block);
void QM_UncachedRMWStripeDoneXor(QM_Ioc* block);
void QM_UncachedStripeWriteDoneMemoryTransfer(QM_Ioc* block);
void QM_UncachedStripeWriteDoneXor(QM_Ioc* block);
void QM_UncachedNonStripeWriteDoneOldDataXor(QM_Ioc* block);
void QM_UncachedNonStripeWriteDoneNewDataTransfer(QM_Ioc* block);
void QM_UncachedNonStripeWriteDoneGenXorData(QM_Ioc* block);
void QM_ReadRebuildDoneXor(QM_Ioc* block);
void QM_UncachedNonStripeWriteDataRebuildDoneParityMove(QM_Ioc* block);
void QM_UncachedNonStripeWriteDataRebuildDoneXors(QM_Ioc* block);
void QM_StripeReadDoneMemoryMove(QM_Ioc* block);
void QM_StripeReadRebuildDoneXor(QM_Ioc* block);
void QM_MergeDirtyTag(QM_Ioc* block);
void QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoXors(QM_Ioc* block);
void QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoFinalXors(QM_Ioc* block);
void QM_FlushDirtyDataRAID5NonStripeWriteDoneXor(QM_Ioc* block);
void QM_CachedStripeWriteDoneXor(QM_Ioc* block);

#endif
