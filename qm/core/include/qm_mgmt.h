// What the core's foundation needs of array management: the handlers of the management write
// commands, the commands passed down to a lower bus, the disks' own settings and the
// operations over all arrays that the configuration state machines run.
//
// Every handler and operation is a state machine on a core control block: it keeps the
// caller's State and pCallback while it runs, and continues the caller with ReturnStatus set.
#ifndef QM_MGMT_H
#define QM_MGMT_H

#include <cstdint>

#include "qm_types.h"

// ---- handlers of management write commands --------------------------------------------------------
// The block's first scatter element is a 16 KB copy of the command (the 1024-byte block, and for a
// firmware frame the whole block); its pParentIoc is the client's request; CoreFlags carry
// QM_COREFLAG_SYNC_COMMAND for a synchronous command.
void QM_CreateDevice(QM_CoreIoc* block);
void QM_DeleteDevice(QM_CoreIoc* block);
void QM_InitializeDevices(QM_CoreIoc* block);
void QM_ManageDevice(QM_CoreIoc* block);
void QM_TransformDevice(QM_CoreIoc* block);
void QM_SplitDevice(QM_CoreIoc* block);
void QM_OfflineDevice(QM_CoreIoc* block);
void QM_TaskControlDevice(QM_CoreIoc* block);
void QM_SwapDevices(QM_CoreIoc* block);
void QM_ManagePhysicalDevice(QM_CoreIoc* block);

// ---- commands passed down to a lower bus ------------------------------------------------------------
// Injection (by the payload's device route), controller check (by the block's DevHandle, set to
// the controller's), firmware frame (by the controller the frame names): under the
// configuration write lock.  A frame naming no controller answers 64.
void QM_ConfigWrite(QM_CoreIoc* block);
// Disk commands 16389 to 16410, to the route of the first listed disk, without the lock.
void QM_ConfigWriteNoLock(QM_CoreIoc* block);

// ---- the disks' own settings ---------------------------------------------------------------------------
// The disk in DevHandle: its stored write cache, look-ahead and SMART settings, in that order.
void QM_ResetFeaturesPhysicalDevice(QM_CoreIoc* block);
// The disk in DevHandle: its write cache flushed when Flags carries QM_IOC_FLUSH_CACHE.
void QM_SendCommandsPhysicalDevice(QM_CoreIoc* block);

// ---- operations over all arrays -----------------------------------------------------------------------
void QM_CheckRebuildAll(QM_CoreIoc* block);
void QM_ShutdownTaskAllLogicalDevice(QM_CoreIoc* block);
void QM_DrainAllLogicalDevice(QM_CoreIoc* block);
void QM_FlushCacheAllLogicalDevice(QM_CoreIoc* block);
void QM_FastClearTouchedMaps(QM_CoreIoc* block);

#endif
