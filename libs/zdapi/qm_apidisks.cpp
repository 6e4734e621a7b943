// The management calls on disks: initialisation, disk commands (with and without a data
// answer, directly through a disk's route), injected errors and the fault tables.
#include <algorithm>

#include "qm_api.h"
#include "qm_apiinternal.h"

using namespace qm_api;

namespace {

bool IsDiskCommand(QM_ManagePhysicalDeviceCommand command) {
    // A range test, so it depends on the order of the enumerators: a command declared outside
    // these two ends is refused by each call that asks here.
    return command >= QM_ENABLE_WRITE_CACHE && command <= QM_SMART_OFF;
}

bool IsDataCommand(QM_ManagePhysicalDeviceCommand command) {
    // These commands leave data to be fetched afterwards. In the call that takes a buffer, they
    // decide whether the buffer is required and whether a staged read follows the write.
    return (command >= QM_READ_SMARTLOG_0 && command <= QM_READ_SMARTLOG_6) || command == QM_READ_AAM_DATA ||
           command == QM_READ_APM_DATA;
}

// The disks of a command: with All every member-capable disk of the core, else the named ones.
QMTL_Status FillDiskList(const QM_Core& core, const char* names, uint32_t count, bool all, QM_DeviceIdentifier_LE* list,
                         uint32_t& listCount, uint32_t& blockSize) {
    // With All the identifiers are written at once, up to kMaxListEntries, and the full number of
    // disks comes back. With names this is just the count, and the list is filled further down.
    const uint32_t entries = all ? AllDisks(core, list, kMaxListEntries) : count;
    blockSize = ListBlockSize(entries);
    // The size is checked before the names are resolved, because ResolveDisks writes `count`
    // entries without a limit of its own. The caller's count and size in the block are therefore
    // settled first.
    if (!blockSize) return QMTL_STATUS(QMTL_STS_INVALID_PARAMETER);
    listCount = entries;
    return all ? QMTL_STS_SUCCESS : ResolveDisks(core, names, count, list);
}

// The route of a routed disk command: of the last disk named, or with All of the core's first.
QMTL_Status RouteOfDisks(const QM_Core& core, const char* names, uint32_t n, Write& write) {
    // The count is tested first, since n - 1 would wrap for an empty list.
    const QM_C_PhysicalDevice* disk =
        n ? FindDisk(core, Slot(names, n - 1)) : (core.PhysicalDeviceCount ? core.PhysicalDeviceArray[0] : nullptr);
    if (!disk) return QMTL_STS_PHYSICAL_DEVICE_NOT_FOUND;
    // Send accepts just route 0, so a disk behind another route ends in
    // QM_STS_INVALID_ROUTING_PATH and nothing is written.
    write.route = disk->DeviceID.DeviceHandle.RoutingPath;
    return QMTL_STS_SUCCESS;
}

// Common body of the plain and the direct disk commands, which differ in `routed`. ListCall
// supplies the opened core and the block; the lambda fills the block and sets the size to send.
QMTL_Status ManageDisks(QM_Core_Info* info, uint32_t count, const char* list, bool all,
                        QM_ManagePhysicalDeviceCommand command, uint32_t wait, bool routed) {
    if (!IsDiskCommand(command)) return QMTL_STATUS(QMTL_STS_INVALID_PARAMETER);
    return ListCall(
        info, count, list, all, QM_CMD_MANAGE_PHYSICAL_DEVICE, routed,
        [&](WorkBuffer& block, const QM_Core& core, const char* names, uint32_t n, Write& write) {
            QM_CfgWrite& cw = block.block();
            cw.SyncCommand = wait;
            cw.ManagePhysicalDevice.ManageCommand = command;
            // The count and the identifiers go straight into the block, and the block size goes
            // into write.size, so the three always describe the same list.
            const QMTL_Status filled = FillDiskList(core, names, n, all, cw.ManagePhysicalDevice.DeviceList,
                                                    cw.ManagePhysicalDevice.PhysicalDeviceCount, write.size);
            // Reads as (filled is success and routed) ? route : filled. A failed fill keeps its
            // own status, and an unrouted write does not look for a route.
            return filled == QMTL_STS_SUCCESS && routed ? RouteOfDisks(core, names, n, write) : filled;
        },
        NothingAfter, NothingThen);
}

// Common body of the three inject calls. `coreChecked` demands that the disk name carries the core
// number of `info`; `routed` sends the command along the disk's route.
QMTL_Status InjectError(QM_Core_Info* info, const char* name, QM_InjectErrorType type, uint32_t blockNumber,
                        uint32_t errorCount, uint32_t wait, bool coreChecked, bool routed) {
    if (!info || !name || type > QM_IET_SMART_FAIL) return QMTL_STATUS(QMTL_STS_INVALID_PARAMETER);
    if (coreChecked) {
        const uint32_t core = QM_GetCoreNumber(name);
        // A name without a core number gives 0 and is refused, as is a name from another core: a
        // disk named for core 2 does not pass with a record of core 1.
        if (!core || core != info->CoreNumber) return QMTL_STATUS(QM_STS_INVALID_DEVICE_LIST);
    }
    // A routed write gets a single attempt, an unrouted one kStaleWriteAttempts. The first lambda
    // sets the fields known beforehand; the second needs the opened core, because the handle and
    // route of the disk come from its configuration.
    return FixedCommand(
        info, QM_CMD_INJECT_ERROR, wait, routed, routed ? 1 : kStaleWriteAttempts,
        [&](QM_CfgWrite& cw) {
            cw.InjectError.ErrorType = type;
            cw.InjectError.DiskBlockNumber = blockNumber;
            cw.InjectError.ErrorCount = errorCount;
        },
        [&](QM_Core& core, QM_CfgWrite& cw, Write& write) {
            const QM_C_PhysicalDevice* disk = FindDisk(core, name);
            if (!disk) return QMTL_STS_PHYSICAL_DEVICE_NOT_FOUND;
            cw.InjectError.Device.Internal = disk->DeviceID.DeviceHandle.Internal;
            cw.InjectError.Device.RoutingPath = disk->DeviceID.DeviceHandle.RoutingPath;
            // Set for both kinds of write; Send looks at the route just when the write is routed.
            write.route = disk->DeviceID.DeviceHandle.RoutingPath;
            return QMTL_STS_SUCCESS;
        });
}

}  // namespace

QMTL_Status QM_ApiInitializePhysicalDevice(QM_Core_Info* pCoreInfo, uint32_t DeviceCount, char* pDeviceList, bool All,
                                           bool ClearMetadataOnly, uint32_t Wait) {
    if (pCoreInfo && All) QM_ApiDeleteLogicalDevice(pCoreInfo, 0, nullptr, true, Wait);  // arrays go first
    return ListCall(
        pCoreInfo, DeviceCount, pDeviceList, All, QM_CMD_INITIALIZE, false,
        [&](WorkBuffer& block, const QM_Core& core, const char* names, uint32_t n, Write& write) {
            QM_CfgWrite& cw = block.block();
            cw.SyncCommand = Wait;
            // The block carries the All flag as well as the explicit list, which FillDiskList
            // fills with the member-capable disks when All is set.
            cw.InitializeDevice.All = All;
            cw.InitializeDevice.ClearMetadataOnly = ClearMetadataOnly;
            return FillDiskList(core, names, n, All, cw.InitializeDevice.DeviceList,
                                cw.InitializeDevice.PhysicalDeviceCount, write.size);
        },
        NothingAfter, NothingThen);
}

QMTL_Status QM_ApiManagePhysicalDevice(QM_Core_Info* pCoreInfo, uint32_t DeviceCount, char* pDeviceList, bool All,
                                       QM_ManagePhysicalDeviceCommand Command, uint32_t Wait) {
    return ManageDisks(pCoreInfo, DeviceCount, pDeviceList, All, Command, Wait, false);
}

QMTL_Status QM_ApiDirectManagePhysicalDevice(QM_Core_Info* pCoreInfo, uint32_t DeviceCount, char* pDeviceList,
                                             bool All, QM_ManagePhysicalDeviceCommand Command, uint32_t Wait) {
    return ManageDisks(pCoreInfo, DeviceCount, pDeviceList, All, Command, Wait, true);
}

QMTL_Status QM_ApiManagePhysicalDevice(QM_Core_Info* pCoreInfo, uint32_t DeviceCount, char* pDeviceList, bool All,
                                       QM_ManagePhysicalDeviceCommand Command, uint8_t* BufPtr, uint32_t BufferSize,
                                       uint32_t, uint32_t Wait) {
    // A data command needs a buffer of at least kStagedReadSize bytes. For the other disk commands
    // the buffer is not checked and may be null.
    const bool data = IsDataCommand(Command);
    if (!pCoreInfo || !IsDiskCommand(Command) || (data && (!BufPtr || BufferSize < kStagedReadSize))) {
        return QMTL_STATUS(QMTL_STS_INVALID_PARAMETER);
    }
    if (CheckList(pDeviceList, DeviceCount) != QMTL_STS_SUCCESS) return QMTL_STATUS(QMTL_STS_INVALID_PARAMETER);
    uint32_t listCore = 0;
    // An empty list is refused here, so even with All the caller has to name a disk of this core.
    const QMTL_Status valid = QM_ValidateCoreDeviceLists(pCoreInfo, DeviceCount, 0, pDeviceList, nullptr, &listCore);
    if (valid != QMTL_STS_SUCCESS) return valid;
    // The names agree on one core, but it must also be the core the command is sent to.
    if (listCore != pCoreInfo->CoreNumber) return QMTL_STATUS(QM_STS_INVALID_DEVICE_LIST);
    // A fixed size is enough because the command carries exactly one disk identifier.
    WorkBuffer block(kDataCommandBlockSize);
    if (!block) return QMTL_STATUS(QM_STS_NO_MEMORY_AVAILABLE);
    QM_CfgWrite& cw = block.block();
    cw.SyncCommand = Wait;
    cw.ManagePhysicalDevice.ManageCommand = Command;
    QMTL_Status result = QMTL_STS_FAILURE;
    Write write{block.data(), kDataCommandBlockSize, QM_CMD_MANAGE_PHYSICAL_DEVICE, false, 0};
    // The first callback prepares the block from the opened core. The second receives the status
    // of the write and, for a data command, reads the answer through the core object it is given,
    // so the read comes after the write.
    const Outcome outcome = RunWrites(
        *pCoreInfo, write, kStaleWriteAttempts,
        [&](QM_Core& core) {
            // Exactly one disk: the core's only one with All, else the one named.
            const bool one = All ? CountMemberCapableDisks(core) == 1 : DeviceCount == 1;
            if (!one) return QMTL_STATUS(QMTL_STS_INVALID_PARAMETER);
            cw.ManagePhysicalDevice.PhysicalDeviceCount = 1;
            // The comma drops the number AllDisks returns, which the check above has already shown
            // to be 1; the capacity of 1 keeps the write to a single entry.
            return All ? (AllDisks(core, cw.ManagePhysicalDevice.DeviceList, 1), QMTL_STS_SUCCESS)
                       : ResolveDisks(core, pDeviceList, 1, cw.ManagePhysicalDevice.DeviceList);
        },
        [&](QM_Core& core, QMTL_Status status) {
            result = status;
            if (status != QMTL_STS_SUCCESS) return;
            result = data ? StagedRead(core, QM_CMD_GET_SMARTLOG_DATA, BufferSize, BufPtr, BufferSize,
                                       QMTL_STATUS(QM_STS_NO_MEMORY_AVAILABLE), [](QM_CfgWrite&) {})
                          : QMTL_STATUS(QMTL_STS_INVALID_PARAMETER);  // sent, but it has no data
        });
    // `outcome` tells how the write as a whole went and comes first when it failed; otherwise
    // `result` holds what the second callback left, which for a data command is the status of the
    // read.
    return outcome.status == QMTL_STS_SUCCESS ? result : outcome.status;
}

QMTL_Status QM_ApiInjectError(QM_Core_Info* pCoreInfo, char* pPhysicalDeviceName, QM_InjectErrorType ErrorType,
                              uint32_t Wait) {
    // Block number and error count go out as 0, and the name must match the core of pCoreInfo.
    return InjectError(pCoreInfo, pPhysicalDeviceName, ErrorType, 0, 0, Wait, true, false);
}

QMTL_Status QM_ApiInjectError(QM_Core_Info* pCoreInfo, char* pPhysicalDeviceName, QM_InjectErrorType ErrorType,
                              uint32_t DiskBlockNumber, uint32_t ErrorCount, uint32_t Wait) {
    // The form with an explicit block and count skips the core number check, so the name just has
    // to be found on the opened core.
    return InjectError(pCoreInfo, pPhysicalDeviceName, ErrorType, DiskBlockNumber, ErrorCount, Wait, false, false);
}

QMTL_Status QM_ApiDirectInjectError(QM_Core_Info* pCoreInfo, char* pPhysicalDeviceName, QM_InjectErrorType ErrorType,
                                    uint32_t Wait) {
    return InjectError(pCoreInfo, pPhysicalDeviceName, ErrorType, 0, 0, Wait, true, true);
}

QMTL_Status QM_ApiSetError(QM_Core_Info* pCoreInfo, uint32_t Id, uint32_t flag, uint32_t DeviceCount,
                           uint32_t ErrorCount, char* pDeviceList, bool All, uint32_t Wait) {
    if (!pCoreInfo || CheckList(pDeviceList, DeviceCount) != QMTL_STS_SUCCESS) {
        return QMTL_STATUS(QMTL_STS_INVALID_PARAMETER);
    }
    // Any flag other than 1 or 2 selects the general force-error command, so 0 and 7 act alike.
    // QM_ApiGetError chooses its command by the same rule, which lets a caller use one flag for
    // both.
    const QM_ConfigWriteCommand command = flag == 1 ? QM_CMD_SET_FORCE_BBR_ERROR
                                          : flag == 2 ? QM_CMD_SET_FORCE_MEM_ERROR
                                                      : QM_CMD_SET_FORCE_ERROR;
    // The largest block is taken up front, because with All the number of disks is not known until
    // the core is open.
    WorkBuffer block(QM_CONFIG_COMMAND_MAX_SIZE);
    if (!block) return QMTL_STATUS(QM_STS_NO_MEMORY_AVAILABLE);
    QM_CfgWrite& cw = block.block();
    // The size starts at 0 and is set by FillDiskList once the list is known.
    Write write{block.data(), 0, command, false, 0};
    return RunWrites(*pCoreInfo, write, kStaleWriteAttempts, [&](QM_Core& core) {
               // The callback may run again for another attempt on the same block, so entries of
               // the previous one are cleared first. This has to come before the fields below are
               // set.
               block.ClearPayload();
               cw.SyncCommand = Wait;
               cw.ForceError.ErrorId = Id;
               cw.ForceError.ErrorCount = ErrorCount;
               const bool listed = All || DeviceCount;
               return FillDiskList(core, pDeviceList, listed ? DeviceCount : 0, All, cw.ForceError.DeviceList,
                                   cw.ForceError.DeviceCount, write.size);
           }).status;
}

QMTL_Status QM_ApiGetError(QM_Core_Info* pCoreInfo, uint32_t* BufPtr, uint32_t BufferSize, uint32_t flag, uint32_t) {
    // The smallest buffer accepted is kStagedReadSize bytes, the same limit as for disk commands
    // that return data.
    if (!pCoreInfo || !BufPtr || BufferSize < kStagedReadSize) return QMTL_STATUS(QMTL_STS_INVALID_PARAMETER);
    const QM_ConfigReadCommand command = flag == 1 ? QM_CMD_GET_FORCE_BBR_ERROR
                                         : flag == 2 ? QM_CMD_GET_FORCE_MEM_ERROR
                                                     : QM_CMD_GET_FORCE_ERROR;
    QM_Core core(pCoreInfo->NodeName, pCoreInfo->CoreName, 0);
    if (!core.Handle) return QMTL_STS_INVALID_CORE_HANDLE;
    // BufferSize is used twice: as the size of the read and as the number of bytes to copy into
    // the caller's buffer.
    return StagedRead(core, command, BufferSize, BufPtr, BufferSize, QMTL_STATUS(QM_STS_NO_MEMORY_AVAILABLE),
                      [](QM_CfgWrite&) {});
}
