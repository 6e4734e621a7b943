// The hardware layer's start-I/O entry: request checks, drive look-up, injected test
// errors and the bad-block-rewrite log, then the controller's StartIo.
#include "qm_hw_deviceio.h"

#include "qm_globalstatuscodes.h"
#include "qm_init.h"
#include "qm_performio.h"
#include "qm_trace.h"
#include "qm_usermsg.h"

uint32_t QM_HW_CMN_IoRequests;

namespace {

constexpr uint16_t kConfigurationDevice = 0xFFFF;
constexpr uint64_t kInjectLimit = 1ull << 32;

void Post(uint16_t messageId, uint32_t p1, uint32_t p2) {
    if (QM_pInitStruct != nullptr) QM_AddUserMessage(QM_pInitStruct->CoreState, messageId, p1, p2);
}

uint32_t Complete(QM_Ioc* block, uint32_t status) {
    block->ReturnStatus = status;
    block->pCallback(block);
    return status;
}

uint32_t Refuse(QM_Ioc* block, uint32_t status, const char* text) {
    QM_CorePrintf(text);
    return Complete(block, status);
}

uint32_t InjectedFailure(QM_Ioc* block, uint32_t status, const char* text) {
    QM_CorePrintf(text);
    QM_HW_CMN_FailPrint(block);
    return Complete(block, status);
}

// Applies the drive's injected error; true when the request was ended by it.
bool ApplyInjection(QM_AllDriveInfoEntry& drive, QM_Ioc* block, uint32_t* result) {
    const uint32_t type = drive.InjectType;
    if (type == 0) return false;
    const uint64_t start = block->SectorStart;
    const bool always = drive.InjectSector == 0 && drive.InjectCount == 0;
    bool hit = false;
    if (drive.InjectSector != 0 && drive.InjectCount != 0 && start < kInjectLimit && start <= drive.InjectSector &&
        drive.InjectSector < start + block->SectorCount) {
        hit = true;
        if (--drive.InjectCount == 0) {
            drive.InjectSector = 0;
            // The last counted error ends the injection; left in place, sector 0 and count 0
            // would read as "every request" from now on.
            drive.InjectType = 0;
        }
    }
    const bool read = (block->Flags & QM_IOC_READ) != 0;
    if (type == QM_INJECT_IO_ERROR && (always || hit)) {
        *result = InjectedFailure(block, QM_STS_IO_ERROR, "QM_MiniportDeviceIO (ERROR) inject error\n");
        return true;
    }
    if (read) {
        if (type == QM_INJECT_READ_IO_ERROR && (always || hit)) {
            *result = InjectedFailure(block, QM_STS_IO_ERROR, "ATA inject read io error\n");
            return true;
        }
        if (type == QM_INJECT_MEDIA_ERROR && hit) {
            *result = InjectedFailure(block, QM_STS_MEDIA_ERROR, "ATA inject read media error\n");
            return true;
        }
        return false;
    }
    if (type == QM_INJECT_WRITE_IO_ERROR && (always || hit)) {
        *result = InjectedFailure(block, QM_STS_IO_ERROR, "ATA inject write io error\n");
        return true;
    }
    if (type == QM_INJECT_MEDIA_ERROR && hit) {
        *result = InjectedFailure(block, QM_STS_IO_ERROR, "ATA inject write media error\n");
        return true;
    }
    return false;
}

// The forced-rewrite check: true when the request was ended because its region was
// rewritten before or the log has no room.
bool RefuseRewrite(QM_AllDriveInfoEntry& drive, QM_Ioc* block, uint32_t* result) {
    if ((block->Flags & (QM_IOC_FORCE_BBR | QM_IOC_WRITE)) != (QM_IOC_FORCE_BBR | QM_IOC_WRITE)) return false;
    // A retry of a rewrite the hardware already took is the same rewrite, not a second one.
    if (block->RetryCount != 0) return false;
    const uint64_t region = block->SectorStart & QM_HW_BBR_REGION_MASK;
    if (region == 0) return false;
    const uint32_t controller = drive.ControllerIndex;
    const uint32_t port = drive.pPortEntry ? drive.pPortEntry->Port : 0;
    const uint32_t low = static_cast<uint32_t>(block->SectorStart);
    const uint32_t high = static_cast<uint32_t>(block->SectorStart >> 32);
    for (uint64_t& entry : drive.BbrLog) {
        if (entry == region) {
            Post(QM_MSG_BBR_SECOND_ATTEMPT, controller, port);
            Post(QM_MSG_BLOCK_NUMBER, low, high);
            *result = Refuse(block, QM_STS_IO_ERROR, "QM_HW_CMN_DeviceIO: BBR write io error\n");
            return true;
        }
        if (entry == 0) {
            entry = region;
            return false;
        }
    }
    Post(QM_MSG_BBR_LOG_FULL, controller, port);
    Post(QM_MSG_BLOCK_NUMBER, low, high);
    *result = Refuse(block, QM_STS_IO_ERROR, "QM_HW_CMN_DeviceIO: BBR write IO error, no BBR log entry\n");
    return true;
}

}  // namespace

void QM_HW_CMN_FailPrint(QM_Ioc* block) {
    QM_TracePrint("QM_FailPrint() pIoc:0x%08x dev:%d blk:%d size:%d\n", QM_PtrToU32(block),
                  static_cast<uint32_t>(block->DevHandle.Internal), static_cast<uint32_t>(block->SectorStart),
                  block->SectorCount);
}

namespace {

// `fromCore`: a new request; else the layer's own re-entry (a retry, a parked request or
// the next command of a long one), which its forced rewrite already passed.
uint32_t Enter(QM_Ioc* block, bool fromCore) {
    QM_HW_CMN_IoRequests++;
    if (block->SectorCount == 0)
        return Refuse(block, QMTL_STS_INVALID_BUFFER, "QM_HW_CMN_DeviceIO(ERROR) SectorCount==0\n");
    if (block->DevHandle.RoutingPath != 0)
        return Refuse(block, QM_STS_INVALID_ROUTING_PATH, "QM_HW_CMN_DeviceIO(ERROR) bad routing path\n");
    if (block->DevHandle.Internal == kConfigurationDevice) return QM_HW_CMN_ConfigIO(block);

    // Handles 0 and 1 both name the first drive record.
    const uint32_t handle = block->DevHandle.Internal;
    const uint32_t index = handle <= 1 ? 0 : handle - 1;
    if (index >= QM_CommonDriveInfoCount || !QM_AllDriveInfo[index].pPortEntry)
        return Refuse(block, QM_STS_DEVICE_NOT_FOUND, "QM_HW_CMN_DeviceIO(ERROR) bad device\n");
    QM_AllDriveInfoEntry& drive = QM_AllDriveInfo[index];
    QM_HW_PortEntry* entry = drive.pPortEntry;
    if (entry->DeviceState == QM_DEV_STATE_OFFLINE)
        return Refuse(block, QM_STS_DEVICE_OFFLINE, "QM_HW_CMN_DeviceIO(ERROR) device offline\n");

    uint32_t result = 0;
    if (ApplyInjection(drive, block, &result)) return result;
    if (fromCore && RefuseRewrite(drive, block, &result)) return result;

    QM_HW_CommonCtrlInfo* controller =
        drive.ControllerIndex < QM_CommonCtrlInfoCount ? QM_AllControllerInfo[drive.ControllerIndex].get() : nullptr;
    if (controller == nullptr || !controller->RegInfo.StartIo)
        return Refuse(block, QM_STS_DEVICE_NOT_FOUND, "QM_HW_CMN_DeviceIO(ERROR) bad device\n");
    return controller->RegInfo.StartIo(controller->AdapterArea, entry->pPort, block);
}

}  // namespace

uint32_t QM_HW_CMN_DeviceIO(QM_Ioc* block) {
    // The chip's progress through a request longer than one command starts afresh.
    block->lp.TotalSectorCountLeft = 0;
    return Enter(block, true);
}

void QM_HW_CMN_DeviceIOCallback(QM_Ioc* block) { Enter(block, false); }
