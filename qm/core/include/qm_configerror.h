// Drive errors reported by the I/O paths.  A medium error is only recorded; any other error
// loses the disk to its array: the element is marked failed and the failure committed to the
// stored configuration of every member disk, or, when failing it would kill the array, the
// failure is kept in memory only.  Commits run one at a time on one block reserved at start-up.
#ifndef QM_CONFIGERROR_H
#define QM_CONFIGERROR_H

#include <cstdint>

#include "qm_coremodel.h"
#include "qm_types.h"

// 1 marks an array whose failed element waits to be committed (by logical handle).
extern uint16_t QM_CommitDriveErrorArray[QM_MAX_LOGICAL_DEVICES];

// Entry of the I/O paths: a failed member request (status, logical handle, logical sector).
void QM_SignalDriveError(QM_CoreIoc* block);
// The same for a request addressed to a member disk (status, logical handle, the disk's
// DevHandle): the element is the one on that disk, never one the logical position maps to.
// A task-log row kept by the other array of a copy pair turns the handle to that array.
void QM_SignalMemberDriveError(QM_CoreIoc* block);
// A medium error nothing could recover: the array records the sector and 1056 reports it.
void QM_RecordMediaError(QM_CoreLogicalDevice* a, uint64_t sector);
// The element the block was sent to, or none.
QM_CoreLogicalElement* QM_GetLogicalElement(QM_CoreIoc* block);
// Starts the commit of an array's failed elements, or queues it behind the running one.
void QM_ScheduleCommitDriveError(uint32_t logicalHandle);
// One commit on the reserved block (array in its LogicalDevHandle).
void QM_CommitDriveError(QM_CoreIoc* block);
// The reserved block back: the next queued commit starts.
void QM_CommitDriveErrorDone(QM_Ioc* block);
// 1 when nothing of the block's array waits for a commit.
uint32_t QM_CheckCommitErrors(QM_CoreIoc* block);
// Revalidates the block's array and its transformation target.
void QM_UpdateErrorState(QM_CoreIoc* block);
// Offline elements not yet failed become failed (the task code, when a task is set up).
void QM_UpdateDriveErrors(QM_CoreIoc* block);
// Failed elements waiting for a commit are marked committed.
void QM_UpdateCommitDriveErrors(QM_CoreIoc* block);

// ---- services of other parts used here ------------------------------------------------------
// The automatic rebuild check of one array (spares and rebuild).
void QM_CheckRebuild(QM_CoreIoc* block);

#endif
