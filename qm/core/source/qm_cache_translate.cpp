// Names of the engine's continuations for the debug dumps.
//
// The table lists continuations of every I/O path, some of which belong to paths built
// separately (the parity-set chains); they are referenced weakly, so a path that is not linked
// leaves its rows empty instead of failing the link, and its name is then never matched.
#include "qm_cache.h"

// Turns a continuation's address into a printable name. The macro declares each function weakly,
// the constant table below pairs those addresses with hand-written strings, and QM_GetTranslation
// walks the table and hands back the first matching string, or the last row's string when nothing
// matches. The table is const, so lookups need no lock. To add a continuation, declare it here,
// give it a row ahead of the last one and raise the count in the static_assert. The macro body
// ends in its own semicolon, so its uses carry none.
#define QM_CONTINUATION(name) __attribute__((weak)) void name(QM_Ioc*);

// The declarations stand in the global namespace, ahead of the unnamed one, since a function
// declared inside that one would be a different function from the engine's. The parameter type
// takes part in the C++ linkage name: if a definition took other parameters, the weak reference
// would stay null and the row would go blank with no error from compiler or linker. A weak
// reference also doesn't by itself pull an object out of a static library, so something else has
// to link the step in. There are 94 declarations for 97 named rows, because a doubled row reuses
// its declaration.
QM_CONTINUATION(QM_CachedStripeWriteDoneXor)
QM_CONTINUATION(QM_FlushDirtyDataRAID5)
QM_CONTINUATION(QM_FlushDirtyDataRAID5DoneGetDataLocks)
QM_CONTINUATION(QM_FlushDirtyDataRAID5DoneGetIocs)
QM_CONTINUATION(QM_FlushDirtyDataRAID5DoneGetParityMemory)
QM_CONTINUATION(QM_FlushDirtyDataRAID5NonStripeWriteDataRebuildReadDone)
QM_CONTINUATION(QM_FlushDirtyDataRAID5NonStripeWriteDoneMerge)
QM_CONTINUATION(QM_FlushDirtyDataRAID5NonStripeWriteDoneReserveMemory)
QM_CONTINUATION(QM_FlushDirtyDataRAID5NonStripeWriteDoneXor)
QM_CONTINUATION(QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoFinalXors)
QM_CONTINUATION(QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoneMerge)
QM_CONTINUATION(QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoneReads)
QM_CONTINUATION(QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoneReserveMemory)
QM_CONTINUATION(QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoneWrite)
QM_CONTINUATION(QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoXors)
QM_CONTINUATION(QM_ReadRebuildDoneGetDataLocks)
QM_CONTINUATION(QM_ReadRebuildDoneGetIocs)
QM_CONTINUATION(QM_ReadRebuildDoneRead)
QM_CONTINUATION(QM_ReadRebuildDoneReserveBufferSpace)
QM_CONTINUATION(QM_ReadRebuildDoneXor)
QM_CONTINUATION(QM_StartReadRebuild)
QM_CONTINUATION(QM_StartStripeRead)
QM_CONTINUATION(QM_StartUncachedNonStripeWrite)
QM_CONTINUATION(QM_StartUncachedRMWStripe)
QM_CONTINUATION(QM_StartUncachedStripeWrite)
QM_CONTINUATION(QM_StripeReadDoneGetDataLock)
QM_CONTINUATION(QM_StripeReadDoneGetIocs)
QM_CONTINUATION(QM_StripeReadDoneGetMemory)
QM_CONTINUATION(QM_StripeReadDoneGetParityLock)
QM_CONTINUATION(QM_StripeReadDoneMemoryMove)
QM_CONTINUATION(QM_StripeReadDoneMerge)
QM_CONTINUATION(QM_StripeReadDoneRead)
QM_CONTINUATION(QM_StripeReadRebuildDoneGetMemory)
QM_CONTINUATION(QM_StripeReadRebuildDoneMerge)
QM_CONTINUATION(QM_StripeReadRebuildDoneRead)
QM_CONTINUATION(QM_StripeReadRebuildDoneXor)
QM_CONTINUATION(QM_UncachedNonStripeWriteDataRebuildDoneBBR)
QM_CONTINUATION(QM_UncachedNonStripeWriteDataRebuildDoneGetIocs)
QM_CONTINUATION(QM_UncachedNonStripeWriteDataRebuildDoneGetLock)
QM_CONTINUATION(QM_UncachedNonStripeWriteDataRebuildDoneParityMove)
QM_CONTINUATION(QM_UncachedNonStripeWriteDataRebuildDoneReadData)
QM_CONTINUATION(QM_UncachedNonStripeWriteDataRebuildDoneReserveMemory)
QM_CONTINUATION(QM_UncachedNonStripeWriteDataRebuildDoneXors)
QM_CONTINUATION(QM_UncachedNonStripeWriteDoneDataLock)
QM_CONTINUATION(QM_UncachedNonStripeWriteDoneGenXorData)
QM_CONTINUATION(QM_UncachedNonStripeWriteDoneGetIocs)
QM_CONTINUATION(QM_UncachedNonStripeWriteDoneGetMemory)
QM_CONTINUATION(QM_UncachedNonStripeWriteDoneNewDataTransfer)
QM_CONTINUATION(QM_UncachedNonStripeWriteDoneOldDataReads)
QM_CONTINUATION(QM_UncachedNonStripeWriteDoneOldDataXor)
QM_CONTINUATION(QM_UncachedNonStripeWriteDoneParityLock)
QM_CONTINUATION(QM_UncachedNonStripeWriteDoneWrites)
QM_CONTINUATION(QM_UncachedNonStripeWriteStartDataRebuild)
QM_CONTINUATION(QM_UncachedRMWStripeDoneGetBuffers)
QM_CONTINUATION(QM_UncachedRMWStripeDoneGetIocs)
QM_CONTINUATION(QM_UncachedRMWStripeDoneGetLocks)
QM_CONTINUATION(QM_UncachedRMWStripeDoneMemoryMove)
QM_CONTINUATION(QM_UncachedRMWStripeDoneParityLock)
QM_CONTINUATION(QM_UncachedRMWStripeDoneRead)
QM_CONTINUATION(QM_UncachedRMWStripeDoneRebuildRead)
QM_CONTINUATION(QM_UncachedRMWStripeDoneWrites)
QM_CONTINUATION(QM_UncachedRMWStripeDoneXor)
QM_CONTINUATION(QM_UncachedStripeWriteDoneGetBuffers)
QM_CONTINUATION(QM_UncachedStripeWriteDoneGetIocs)
QM_CONTINUATION(QM_UncachedStripeWriteDoneGetLocks)
QM_CONTINUATION(QM_UncachedStripeWriteDoneMemoryTransfer)
QM_CONTINUATION(QM_UncachedStripeWriteDoneParityLock)
QM_CONTINUATION(QM_UncachedStripeWriteDoneXor)
QM_CONTINUATION(QM_UncachedStripeWriteWritesDone)
QM_CONTINUATION(QM_WriteHoleFinishWrite)
QM_CONTINUATION(QM_WriteHoleFlush)
QM_CONTINUATION(QM_FlushDirtyDataRAID5DoneGetParityLock)
QM_CONTINUATION(QM_GenericIoGetLockDoneRead)
QM_CONTINUATION(QM_GenericIoGetLockDoneWrite)
QM_CONTINUATION(QM_DoBusIoDoCallback)
QM_CONTINUATION(QM_GenericIoParentDone)
QM_CONTINUATION(QM_GenericIoSplit)
QM_CONTINUATION(QM_GenericIoBufferedReadGetBuffersDone)
QM_CONTINUATION(QM_GenericIoAttemptBBRFinishWrite)
QM_CONTINUATION(QM_GenericIoAttemptBBRFinishRead)
QM_CONTINUATION(QM_GenericIoMergeDirtyData)
QM_CONTINUATION(QM_GenericIoFinishIoBufferedRead)
QM_CONTINUATION(QM_GenericIoStartBufferedWrite)
QM_CONTINUATION(QM_GenericIoFinishIoBufferedWrite)
QM_CONTINUATION(QM_GenericIoFinishIoCachedWrite)
QM_CONTINUATION(QM_GenericIoTransferBufferedReadData)
QM_CONTINUATION(QM_GenericIoWriteDataBuffered)
QM_CONTINUATION(QM_GenericIoFinishIoUnbuffered)
QM_CONTINUATION(QM_DoFlushData)
QM_CONTINUATION(QM_ClearTouchedMapsStart)
QM_CONTINUATION(QM_ClearTouchedMapsDone)
QM_CONTINUATION(QM_GenericIoGenChild)
QM_CONTINUATION(QM_GenericIoSetLogicalBitmapDone)
QM_CONTINUATION(QM_FlushAllBitmapsDone)
#undef QM_CONTINUATION

namespace {

// One row of the table, just two pointers, so the rows can be written as addresses and literals.
// The two halves are joined by hand: nothing checks that the string spells the function beside it,
// so a renamed continuation needs its declaration, its pointer and its string changed together. A
// forgotten string would compile and put the old name in the dumps.
struct QM_Translation {
    // Address compared with the caller's pointer. It is null when the function isn't linked in,
    // and several rows can be null at the same time, which is why null can't serve as a key. In
    // the last row it is a plain number cast to the pointer type, which the lookup neither
    // compares nor calls.
    QM_IocCallback continuation;
    // Points to a string literal, which lives as long as the program, so the lookup can return it
    // without a copy and callers must not free or write to it. Each row has a string, also when
    // its continuation is null, so a returned name is never null.
    const char* name;
};

// Three chain steps stand in two consecutive rows each, as the dumps have always listed them.
const QM_Translation QM_TranslateList[] = {
    {QM_CachedStripeWriteDoneXor, "QM_CachedStripeWriteDoneXor"},
    {QM_FlushDirtyDataRAID5, "QM_FlushDirtyDataRAID5"},
    {QM_FlushDirtyDataRAID5, "QM_FlushDirtyDataRAID5"},
    {QM_FlushDirtyDataRAID5DoneGetDataLocks, "QM_FlushDirtyDataRAID5DoneGetDataLocks"},
    {QM_FlushDirtyDataRAID5DoneGetIocs, "QM_FlushDirtyDataRAID5DoneGetIocs"},
    {QM_FlushDirtyDataRAID5DoneGetIocs, "QM_FlushDirtyDataRAID5DoneGetIocs"},
    {QM_FlushDirtyDataRAID5DoneGetParityMemory, "QM_FlushDirtyDataRAID5DoneGetParityMemory"},
    {QM_FlushDirtyDataRAID5NonStripeWriteDataRebuildReadDone, "QM_FlushDirtyDataRAID5NonStripeWriteDataRebuildReadDone"},
    {QM_FlushDirtyDataRAID5NonStripeWriteDoneMerge, "QM_FlushDirtyDataRAID5NonStripeWriteDoneMerge"},
    {QM_FlushDirtyDataRAID5NonStripeWriteDoneMerge, "QM_FlushDirtyDataRAID5NonStripeWriteDoneMerge"},
    {QM_FlushDirtyDataRAID5NonStripeWriteDoneReserveMemory, "QM_FlushDirtyDataRAID5NonStripeWriteDoneReserveMemory"},
    {QM_FlushDirtyDataRAID5NonStripeWriteDoneXor, "QM_FlushDirtyDataRAID5NonStripeWriteDoneXor"},
    {QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoFinalXors, "QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoFinalXors"},
    {QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoneMerge, "QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoneMerge"},
    {QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoneReads, "QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoneReads"},
    {QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoneReserveMemory, "QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoneReserveMemory"},
    {QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoneWrite, "QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoneWrite"},
    {QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoXors, "QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoXors"},
    {QM_ReadRebuildDoneGetDataLocks, "QM_ReadRebuildDoneGetDataLocks"},
    {QM_ReadRebuildDoneGetIocs, "QM_ReadRebuildDoneGetIocs"},
    {QM_ReadRebuildDoneRead, "QM_ReadRebuildDoneRead"},
    {QM_ReadRebuildDoneReserveBufferSpace, "QM_ReadRebuildDoneReserveBufferSpace"},
    {QM_ReadRebuildDoneXor, "QM_ReadRebuildDoneXor"},
    {QM_StartReadRebuild, "QM_StartReadRebuild"},
    {QM_StartStripeRead, "QM_StartStripeRead"},
    {QM_StartUncachedNonStripeWrite, "QM_StartUncachedNonStripeWrite"},
    {QM_StartUncachedRMWStripe, "QM_StartUncachedRMWStripe"},
    {QM_StartUncachedStripeWrite, "QM_StartUncachedStripeWrite"},
    {QM_StripeReadDoneGetDataLock, "QM_StripeReadDoneGetDataLock"},
    {QM_StripeReadDoneGetIocs, "QM_StripeReadDoneGetIocs"},
    {QM_StripeReadDoneGetMemory, "QM_StripeReadDoneGetMemory"},
    {QM_StripeReadDoneGetParityLock, "QM_StripeReadDoneGetParityLock"},
    {QM_StripeReadDoneMemoryMove, "QM_StripeReadDoneMemoryMove"},
    {QM_StripeReadDoneMerge, "QM_StripeReadDoneMerge"},
    {QM_StripeReadDoneRead, "QM_StripeReadDoneRead"},
    {QM_StripeReadRebuildDoneGetMemory, "QM_StripeReadRebuildDoneGetMemory"},
    {QM_StripeReadRebuildDoneMerge, "QM_StripeReadRebuildDoneMerge"},
    {QM_StripeReadRebuildDoneRead, "QM_StripeReadRebuildDoneRead"},
    {QM_StripeReadRebuildDoneXor, "QM_StripeReadRebuildDoneXor"},
    {QM_UncachedNonStripeWriteDataRebuildDoneBBR, "QM_UncachedNonStripeWriteDataRebuildDoneBBR"},
    {QM_UncachedNonStripeWriteDataRebuildDoneGetIocs, "QM_UncachedNonStripeWriteDataRebuildDoneGetIocs"},
    {QM_UncachedNonStripeWriteDataRebuildDoneGetLock, "QM_UncachedNonStripeWriteDataRebuildDoneGetLock"},
    {QM_UncachedNonStripeWriteDataRebuildDoneParityMove, "QM_UncachedNonStripeWriteDataRebuildDoneParityMove"},
    {QM_UncachedNonStripeWriteDataRebuildDoneReadData, "QM_UncachedNonStripeWriteDataRebuildDoneReadData"},
    {QM_UncachedNonStripeWriteDataRebuildDoneReserveMemory, "QM_UncachedNonStripeWriteDataRebuildDoneReserveMemory"},
    {QM_UncachedNonStripeWriteDataRebuildDoneXors, "QM_UncachedNonStripeWriteDataRebuildDoneXors"},
    {QM_UncachedNonStripeWriteDoneDataLock, "QM_UncachedNonStripeWriteDoneDataLock"},
    {QM_UncachedNonStripeWriteDoneGenXorData, "QM_UncachedNonStripeWriteDoneGenXorData"},
    {QM_UncachedNonStripeWriteDoneGetIocs, "QM_UncachedNonStripeWriteDoneGetIocs"},
    {QM_UncachedNonStripeWriteDoneGetMemory, "QM_UncachedNonStripeWriteDoneGetMemory"},
    {QM_UncachedNonStripeWriteDoneNewDataTransfer, "QM_UncachedNonStripeWriteDoneNewDataTransfer"},
    {QM_UncachedNonStripeWriteDoneOldDataReads, "QM_UncachedNonStripeWriteDoneOldDataReads"},
    {QM_UncachedNonStripeWriteDoneOldDataXor, "QM_UncachedNonStripeWriteDoneOldDataXor"},
    {QM_UncachedNonStripeWriteDoneParityLock, "QM_UncachedNonStripeWriteDoneParityLock"},
    {QM_UncachedNonStripeWriteDoneWrites, "QM_UncachedNonStripeWriteDoneWrites"},
    {QM_UncachedNonStripeWriteStartDataRebuild, "QM_UncachedNonStripeWriteStartDataRebuild"},
    {QM_UncachedRMWStripeDoneGetBuffers, "QM_UncachedRMWStripeDoneGetBuffers"},
    {QM_UncachedRMWStripeDoneGetIocs, "QM_UncachedRMWStripeDoneGetIocs"},
    {QM_UncachedRMWStripeDoneGetLocks, "QM_UncachedRMWStripeDoneGetLocks"},
    {QM_UncachedRMWStripeDoneMemoryMove, "QM_UncachedRMWStripeDoneMemoryMove"},
    {QM_UncachedRMWStripeDoneParityLock, "QM_UncachedRMWStripeDoneParityLock"},
    {QM_UncachedRMWStripeDoneRead, "QM_UncachedRMWStripeDoneRead"},
    {QM_UncachedRMWStripeDoneRebuildRead, "QM_UncachedRMWStripeDoneRebuildRead"},
    {QM_UncachedRMWStripeDoneWrites, "QM_UncachedRMWStripeDoneWrites"},
    {QM_UncachedRMWStripeDoneXor, "QM_UncachedRMWStripeDoneXor"},
    {QM_UncachedStripeWriteDoneGetBuffers, "QM_UncachedStripeWriteDoneGetBuffers"},
    {QM_UncachedStripeWriteDoneGetIocs, "QM_UncachedStripeWriteDoneGetIocs"},
    {QM_UncachedStripeWriteDoneGetLocks, "QM_UncachedStripeWriteDoneGetLocks"},
    {QM_UncachedStripeWriteDoneMemoryTransfer, "QM_UncachedStripeWriteDoneMemoryTransfer"},
    {QM_UncachedStripeWriteDoneParityLock, "QM_UncachedStripeWriteDoneParityLock"},
    {QM_UncachedStripeWriteDoneXor, "QM_UncachedStripeWriteDoneXor"},
    {QM_UncachedStripeWriteWritesDone, "QM_UncachedStripeWriteWritesDone"},
    {QM_WriteHoleFinishWrite, "QM_WriteHoleFinishWrite"},
    {QM_WriteHoleFlush, "QM_WriteHoleFlush"},
    {QM_FlushDirtyDataRAID5DoneGetParityLock, "QM_FlushDirtyDataRAID5DoneGetParityLock"},
    {QM_GenericIoGetLockDoneRead, "QM_GenericIoGetLockDoneRead"},
    {QM_GenericIoGetLockDoneWrite, "QM_GenericIoGetLockDoneWrite"},
    {QM_DoBusIoDoCallback, "QM_DoBusIoDoCallback"},
    {QM_GenericIoParentDone, "QM_GenericIoParentDone"},
    {QM_GenericIoSplit, "QM_GenericIoSplit"},
    {QM_GenericIoBufferedReadGetBuffersDone, "QM_GenericIoBufferedReadGetBuffersDone"},
    {QM_GenericIoAttemptBBRFinishWrite, "QM_GenericIoAttemptBBRFinishWrite"},
    {QM_GenericIoAttemptBBRFinishRead, "QM_GenericIoAttemptBBRFinishRead"},
    {QM_GenericIoMergeDirtyData, "QM_GenericIoMergeDirtyData"},
    {QM_GenericIoFinishIoBufferedRead, "QM_GenericIoFinishIoBufferedRead"},
    {QM_GenericIoStartBufferedWrite, "QM_GenericIoStartBufferedWrite"},
    {QM_GenericIoFinishIoBufferedWrite, "QM_GenericIoFinishIoBufferedWrite"},
    {QM_GenericIoFinishIoCachedWrite, "QM_GenericIoFinishIoCachedWrite"},
    {QM_GenericIoTransferBufferedReadData, "QM_GenericIoTransferBufferedReadData"},
    {QM_GenericIoWriteDataBuffered, "QM_GenericIoWriteDataBuffered"},
    {QM_GenericIoFinishIoUnbuffered, "QM_GenericIoFinishIoUnbuffered"},
    {QM_DoFlushData, "QM_DoFlushData"},
    {QM_ClearTouchedMapsStart, "QM_ClearTouchedMapsStart"},
    {QM_ClearTouchedMapsDone, "QM_ClearTouchedMapsDone"},
    {QM_GenericIoGenChild, "QM_GenericIoGenChild"},
    {QM_GenericIoSetLogicalBitmapDone, "QM_GenericIoSetLogicalBitmapDone"},
    {QM_FlushAllBitmapsDone, "QM_FlushAllBitmapsDone"},
    {reinterpret_cast<QM_IocCallback>(static_cast<uintptr_t>(0x55555555)), "unknown"},
};
// Counts the rows from the array itself, the last one included: 97 named rows plus one give 98, so
// the valid indexes run from 0 to 97 and the last row sits at kRows - 1.
constexpr size_t kRows = sizeof(QM_TranslateList) / sizeof(QM_TranslateList[0]);
// Stops the build when a row is added or lost without this count being changed too. The 97 named
// rows are the 94 declared functions plus one extra row each for QM_FlushDirtyDataRAID5,
// QM_FlushDirtyDataRAID5DoneGetIocs and QM_FlushDirtyDataRAID5NonStripeWriteDoneMerge. The number
// is checked, not the order: the "unknown" row has to stay last, for the lookup treats whatever
// stands there as its fallback. A new row put after it would lend its own name to unmatched
// pointers.
static_assert(kRows == 98, "97 named rows and the sentinel");

}  // namespace

// Compares addresses one row after another, at most 97 of them, which suits a dump better than an
// I/O path. The continuation is compared and never called, so a pointer that matches no row gives
// "unknown" and does no harm. The result can be printed without a null test.
const char* QM_GetTranslation(QM_IocCallback continuation) {
    // The bound i + 1 < kRows stops after index 96, leaving the row at 97 out of the comparison.
    // The null test on the row matters when a path isn't linked: without it a null argument would
    // equal the first blank row and come back with the name of a function that isn't there. The
    // first match wins, so of QM_FlushDirtyDataRAID5's rows at indexes 1 and 2 the second is never
    // reached, and the doubled rows can't change a result.
    for (size_t i = 0; i + 1 < kRows; i++)
        if (QM_TranslateList[i].continuation != nullptr && QM_TranslateList[i].continuation == continuation)
            return QM_TranslateList[i].name;
    // Reached for a null pointer, for a continuation without a row and for the last row's own
    // number alike; the caller can't tell the three apart. The index comes from kRows, so the
    // fallback follows the table's length when rows are added in front of it.
    return QM_TranslateList[kRows - 1].name;
}
