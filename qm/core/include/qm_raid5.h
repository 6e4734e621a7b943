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

// Degraded read.
void QM_ReadRebuildDoneGetIocs(QM_Ioc* block);
void QM_ReadRebuildDoneGetParityLock(QM_Ioc* block);
void QM_ReadRebuildDoneGetDataLocks(QM_Ioc* block);
void QM_ReadRebuildDoneReserveBufferSpace(QM_Ioc* block);

// Parity toss: the completion of its read.
void QM_ParityTossDoneIo(QM_Ioc* block);

#endif
