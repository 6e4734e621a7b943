// The host's request blocks (message 7): reads, writes and the driver's shut-down, flush
// and restart functions become engine requests; every other SCSI command is answered here
// from the target table, where each array is a disk target and the configuration device a
// processor target.
#ifndef QM_STH_SRB_H
#define QM_STH_SRB_H

#include <cstddef>
#include <cstdint>

#include "qm_deviceid.h"
#include "qm_sth_mailbox.h"
#include "qm_types.h"

// ---- target table ------------------------------------------------------------------------------
// Entry n (1-16) is target n - 1 of bus 0 and addresses array handle n; entry 17 is the
// configuration device (bus 0 target 16, or bus 1 target 0); entry 0 is unused.
constexpr uint32_t QM_STH_TARGET_ENTRIES = 18;
constexpr uint32_t QM_STH_CONFIG_DEVICE_ENTRY = 17;
constexpr uint32_t QM_STH_TARGETS_PER_BUS = 16;
constexpr uint32_t QM_STH_MAX_TARGET = 16;
constexpr uint32_t QM_STH_MAX_ARRAY_TARGET_HANDLE = 15;  // arrays above it get no target
constexpr uint64_t QM_STH_CONFIG_DEVICE_CAPACITY = 0x200000;
constexpr uint8_t QM_STH_PERIPHERAL_DISK = 0;
constexpr uint8_t QM_STH_PERIPHERAL_PROCESSOR = 3;
constexpr uint32_t QM_STH_REPLY_BYTES = 96;
// A disk target answers READ CAPACITY only from this size on.
constexpr uint64_t QM_STH_MIN_CAPACITY = 20480;

#pragma pack(push, 4)
struct QM_STH_TargetEntry {
    uint64_t DeviceID;        // array id (17 for the configuration device)
    uint64_t Capacity;        // sectors
    uint32_t Handle;
    uint32_t State;           // QM_LogicalDeviceState; 0 for the configuration device
    uint32_t PreventRemoval;  // last PREVENT bit the host sent
    QM_Handle_LE DeviceHandle;  // put into every engine request for the target
    uint8_t DeviceType;       // SCSI peripheral device type
    char Name[7];
};
static_assert(sizeof(QM_STH_TargetEntry) == 40);
static_assert(offsetof(QM_STH_TargetEntry, DeviceHandle) == 28);
static_assert(offsetof(QM_STH_TargetEntry, DeviceType) == 32);
#pragma pack(pop)

extern QM_STH_TargetEntry ArrayInfo[QM_STH_TARGET_ENTRIES];
// Every emulated reply is built here before it is copied to the host.
extern uint8_t QM_STH_ReplyBuffer[QM_STH_REPLY_BYTES];

// ---- counters ------------------------------------------------------------------------------------
extern uint32_t QMGlobalSeqNum;  // running number of engine requests
extern uint64_t QMRWRequests;    // reads and writes handed to the engine
// Scatter entries a request block may carry (message 2).
extern uint32_t QM_STH_MaxSgEntries;

// ---- request blocks ------------------------------------------------------------------------------
enum QM_STH_SubmitKind : uint32_t {
    QM_STH_SUBMIT_READ_WRITE = 0,
    QM_STH_SUBMIT_SHUTDOWN = 1,
    QM_STH_SUBMIT_FLUSH = 2,
    QM_STH_SUBMIT_RESTART = 3,
};
// QM_STH_StartIOWithSRB (qm_sth_mailbox.h) is message 7.
// 0 submitted to the engine; 1 refused with the block's status set.
uint32_t QM_STH_SubmitSRB(zd_srb_s* srb, uint32_t kind);
// The engine's completion of a request block's QM_TopIoc.
void QM_STH_CompleteIoCallback(QM_Ioc* request);
// Debug dump of a block's fields.
void QM_STH_PrintSRB(const zd_srb_s* srb);

// ---- SCSI command emulation ------------------------------------------------------------------------
void QM_STH_InitConfigDevice();
void QM_STH_InitLogicalArrays();
// Copies `replyBytes` of the reply buffer into the block's scatter map and clears the rest
// of data_len; the block's status.
uint32_t QM_STH_CopyFromTempToUser(zd_srb_s* srb, uint32_t replyBytes);
// Handle of the array with that id, 0 when none has it.
uint32_t QM_STH_GetDeviceHandleFromDeviceID(uint64_t id);
// The SCSI branch of message 7: 1 accepted, 0 refused.
uint32_t QM_STH_ScsiCommand(zd_srb_s* srb);
// 1 while the host holds the array open.
uint32_t QM_STH_GetExternalReferenceCount(uint32_t logicalHandle);

#endif
