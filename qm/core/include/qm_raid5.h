// Parity-array chains (simple RAID5 and RAID50 raid sets of 3 to 16 members): the entries are
// declared with the generic path (qm_genio.h), the steps hosting fault points with the
// fault-injection table (qm_forceerror.h); the other steps are here.
#ifndef QM_RAID5_H
#define QM_RAID5_H

#include "qm_types.h"

// Full-stripe write.
void QM_UncachedStripeWriteDoneGetIocs(QM_Ioc* block);
void QM_UncachedStripeWriteDoneParityLock(QM_Ioc* block);
void QM_UncachedStripeWriteDoneGetLocks(QM_Ioc* block);
void QM_UncachedStripeWriteDoneGetBuffers(QM_Ioc* block);

// Read-modify-write of a stripe.
void QM_UncachedRMWStripeDoneGetIocs(QM_Ioc* block);
void QM_UncachedRMWStripeDoneParityLock(QM_Ioc* block);
void QM_UncachedRMWStripeDoneGetLocks(QM_Ioc* block);
void QM_UncachedRMWStripeDoneGetBuffers(QM_Ioc* block);

// Partial-stripe write and the rebuild of its member's old data.
void QM_UncachedNonStripeWriteDoneGetIocs(QM_Ioc* block);
void QM_UncachedNonStripeWriteDoneParityLock(QM_Ioc* block);
void QM_UncachedNonStripeWriteDoneDataLock(QM_Ioc* block);
void QM_UncachedNonStripeWriteDoneGetMemory(QM_Ioc* block);
void QM_UncachedNonStripeWriteStartDataRebuild(QM_Ioc* block);
void QM_UncachedNonStripeWriteDataRebuildDoneGetIocs(QM_Ioc* block);
void QM_UncachedNonStripeWriteDataRebuildDoneGetLock(QM_Ioc* block);
void QM_UncachedNonStripeWriteDataRebuildDoneReserveMemory(QM_Ioc* block);
void QM_UncachedNonStripeWriteDataRebuildDoneBBR(QM_Ioc* block);

// Degraded read.
void QM_ReadRebuildDoneGetIocs(QM_Ioc* block);
void QM_ReadRebuildDoneGetParityLock(QM_Ioc* block);
void QM_ReadRebuildDoneGetDataLocks(QM_Ioc* block);
void QM_ReadRebuildDoneReserveBufferSpace(QM_Ioc* block);

// What the cache holds of a member's line: wholly dirty, wholly valid, any dirty sector and the
// first and last of them (sectors within the line).
struct QM_TagStatus {
    uint32_t FullyDirty;
    uint32_t FullyValid;
    uint32_t AnyDirty;
    uint32_t FirstDirty;
    uint32_t LastDirty;
};
using QM_TagStatusArray = QM_TagStatus[16];
void QM_SetTagStatus(QM_CoreIoc* child, QM_TagStatus* status);

// Write-back of a stripe row.
// The dirty parity line of the row `r` writes into, when no write-back holds it; null otherwise.
QM_CacheTag* QM_UnresolvedRowParity(const QM_CoreIoc* r);
void QM_FlushDirtyDataRAID5DoneGetIocs(QM_Ioc* block);
void QM_FlushDirtyDataRAID5DoneGetParityLock(QM_Ioc* block);
void QM_FlushDirtyDataRAID5DoneGetDataLocks(QM_Ioc* block);
void QM_FlushDirtyDataRAID5DoneGetParityMemory(QM_Ioc* block);
void QM_WriteHoleFlush(QM_Ioc* block);
void QM_WriteHoleFinishWrite(QM_Ioc* block);
void QM_FlushDirtyDataRAID5NonStripeWriteDoneReserveMemory(QM_Ioc* block);
void QM_FlushDirtyDataRAID5NonStripeWriteDoneMerge(QM_Ioc* block);
void QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoneReserveMemory(QM_Ioc* block);
void QM_FlushDirtyDataRAID5NonStripeWriteIndividualDoneMerge(QM_Ioc* block);

// Stripe read (the steps that host no fault point).
void QM_StripeReadDoneGetIocs(QM_Ioc* block);
void QM_StripeReadDoneGetParityLock(QM_Ioc* block);
void QM_StripeReadDoneGetDataLock(QM_Ioc* block);
void QM_StripeReadDoneGetMemory(QM_Ioc* block);
void QM_StripeReadDoneMerge(QM_Ioc* block);
void QM_StripeReadRebuildDoneGetMemory(QM_Ioc* block);
void QM_StripeReadRebuildMediumError(QM_Ioc* block);
void QM_StripeReadRebuildDoneMerge(QM_Ioc* block);

// Parity toss: the completion of its read.
void QM_ParityTossDoneIo(QM_Ioc* block);

#endif
