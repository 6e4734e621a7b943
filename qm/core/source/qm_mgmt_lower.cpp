// Management commands the core passes down to a lower bus's configuration device (error
// injection, controller checks, firmware frames, disk commands) and the disk commands the core
// sends itself (the stored feature settings, the write-cache flush).
#include <cstring>

#include "qm_configio.h"
#include "qm_coremodel.h"
#include "qm_heap.h"
#include "qm_hw_config.h"
#include "qm_identity.h"
#include "qm_init.h"
#include "qm_ioc.h"
#include "qm_mgmt.h"
#include "qm_scan.h"

namespace {

QM_CoreIoc* TakeChild(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    QM_CoreIoc* child = block->pGetReturnedIoc;
    child->pParentIoc = block;
    return child;
}

void Resume(QM_CoreIoc* block, uint32_t status) {
    block->ReturnStatus = status;
    QM_ResumeCaller(block);
}

// Frees the child and its command copy; the block gets the child's status.
void Forwarded(QM_CoreIoc* child, bool locked) {
    QM_CoreIoc* block = QM_ParentOf(child);
    const uint32_t status = child->ReturnStatus;
    QM_InternalFree(child->pCommandData.get());
    child->pCommandData = nullptr;
    QM_FreeIoc(child);
    if (locked) QM_ReleaseConfigWriteLock(block);
    Resume(block, status);
}

// ---- commands passed down ----------------------------------------------------------------------------

const QM_ControllerDevice* ControllerById(uint64_t id) {
    const uint32_t count = QM_ControllerIndex < QM_MAX_CONTROLLERS ? QM_ControllerIndex : QM_MAX_CONTROLLERS;
    for (uint32_t i = 0; i < count; i++)
        if (QM_ControllerInfoTable[i].ControllerID.DeviceID == id) return &QM_ControllerInfoTable[i];
    return nullptr;
}

// Where a passed-down command goes; false when it names nothing that can take it.
bool RouteCommand(const QM_CoreIoc* block, const QM_CfgWrite& w, QM_Handle* to) {
    *to = QM_Handle{};
    switch (w.Command) {
        case QM_CMD_INJECT_ERROR:
            QM_LoadHandle(*to, w.InjectError.Device);
            return true;
        case QM_CMD_CHECK_PCI_ID:
            *to = block->DevHandle;
            return true;
        case QM_CMD_UPDATE_FIRMWARE: {
            const QM_ControllerDevice* c = ControllerById(w.UpdateFirmware.ControllerSerialNumber);
            if (c == nullptr) return false;
            QM_LoadHandle(*to, c->ControllerID.DeviceHandle);
            return true;
        }
        case QM_CMD_MANAGE_PHYSICAL_DEVICE:
            QM_LoadHandle(*to, w.ManagePhysicalDevice.DeviceList[0].DeviceHandle);
            return true;
        default:
            return true;  // no address: the lower write refuses route 0
    }
}

void ForwardDoneLocked(QM_Ioc* c) { Forwarded(static_cast<QM_CoreIoc*>(c), true); }
void ForwardDone(QM_Ioc* c) { Forwarded(static_cast<QM_CoreIoc*>(c), false); }

template <bool Locked>
void ForwardGotChild(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    QM_CoreIoc* child = TakeChild(b);
    auto* copy = static_cast<QM_CfgWrite*>(block->pBusWork.get());
    block->pBusWork = nullptr;
    child->pCommandData = copy;
    child->CoreFlags = block->CoreFlags;
    // The controller table may have been rebuilt while the lock and the child were awaited.
    if (!RouteCommand(block, *copy, &child->DevHandle)) {
        child->ReturnStatus = QM_STS_CONTROLLER_DEVICE_NOT_FOUND;
        Forwarded(child, Locked);
        return;
    }
    child->pCallback = Locked ? ForwardDoneLocked : ForwardDone;
    QM_ConfigWriteLower(child);
}

void ForwardLocked(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    block->pCallback = ForwardGotChild<true>;
    QM_GetIocBlocking(block, &block->pGetReturnedIoc, 1);
}

// A copy of the block's command (`bytes`; a firmware frame's whole block) goes down on a child.
void Forward(QM_CoreIoc* block, uint32_t bytes, bool locked) {
    QM_SaveCallerState(block);
    auto* copy = static_cast<uint8_t*>(QM_InternalMalloc(bytes));
    if (copy == nullptr) {
        Resume(block, QM_STS_NO_MEMORY_AVAILABLE);
        return;
    }
    std::memset(copy, 0, bytes);
    QM_GetIocBufferData(block, copy, QM_LOWER_COMMAND_BYTES);
    auto* w = reinterpret_cast<QM_CfgWrite*>(copy);
    if (w->Command == QM_CMD_UPDATE_FIRMWARE && bytes >= QM_LOWER_FIRMWARE_BYTES) {
        QM_GetIocBufferData(block, copy, QM_LOWER_FIRMWARE_BYTES);
        // A frame for no controller has nowhere to go.
        if (ControllerById(w->UpdateFirmware.ControllerSerialNumber) == nullptr) {
            QM_InternalFree(copy);
            Resume(block, QM_STS_CONTROLLER_DEVICE_NOT_FOUND);
            return;
        }
    }
    block->pBusWork = copy;
    if (locked) {
        block->pCallback = ForwardLocked;
        QM_GetConfigWriteLock(block, 1);
        return;
    }
    block->pCallback = ForwardGotChild<false>;
    QM_GetIocBlocking(block, &block->pGetReturnedIoc, 1);
}

// ---- disk commands of the core --------------------------------------------------------------------

enum DiskCommandKind : uint32_t { kFeatures, kFlush };

// The write of step `step`, 0 when there is none: the feature settings in their order, or the flush.
uint32_t DiskCode(uint32_t kind, uint32_t step, uint32_t features) {
    if (kind == kFlush) return step == 0 ? static_cast<uint32_t>(QM_FLUSH_CACHE) : 0;
    switch (step) {
        case 0: return features & QM_PDF_ENABLE_WRITE_CACHE ? QM_ENABLE_WRITE_CACHE : QM_DISABLE_WRITE_CACHE;
        case 1:
            return features & QM_PDF_ENABLE_READ_LOOK_AHEAD ? QM_ENABLE_READ_LOOK_AHEAD : QM_DISABLE_READ_LOOK_AHEAD;
        case 2: return features & QM_PDF_ENABLE_SMART ? QM_SMART_ON : QM_SMART_OFF;
        default: return 0;
    }
}

void DiskCommandNext(QM_Ioc* c) {
    auto* child = static_cast<QM_CoreIoc*>(c);
    QM_CoreIoc* block = QM_ParentOf(child);
    // Looked up before every write: a disk gone meanwhile gets no more.
    const QM_CorePhysicalDevice* disk = QM_SearchCorePhysicalDevice(block->DevHandle);
    const uint32_t code = disk != nullptr ? DiskCode(child->TaskRequestCode, child->State, disk->Features) : 0;
    if (code == 0) {
        Forwarded(child, false);
        return;
    }
    auto* w = static_cast<QM_CfgWrite*>(child->pCommandData.get());
    std::memset(static_cast<void*>(w), 0, QM_LOWER_COMMAND_BYTES);
    w->Command = QM_CMD_MANAGE_PHYSICAL_DEVICE;
    w->ManagePhysicalDevice.ManageCommand = code;
    w->ManagePhysicalDevice.PhysicalDeviceCount = 1;
    QM_StoreHandle(w->ManagePhysicalDevice.DeviceList[0].DeviceHandle, disk->DeviceID.DeviceHandle);
    child->DevHandle = disk->DeviceID.DeviceHandle;
    child->State++;
    child->pCallback = DiskCommandNext;
    QM_ConfigWriteLower(child);
}

template <uint32_t Kind>
void DiskCommandGotChild(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    QM_CoreIoc* child = TakeChild(b);
    child->pCommandData = block->pBusWork;
    block->pBusWork = nullptr;
    child->TaskRequestCode = Kind;
    child->State = 0;
    child->ReturnStatus = QM_STS_SUCCESS;
    DiskCommandNext(child);
}

template <uint32_t Kind>
void DiskCommands(QM_CoreIoc* block) {
    QM_SaveCallerState(block);
    void* buffer = QM_InternalMalloc(QM_LOWER_COMMAND_BYTES);
    if (buffer == nullptr) {
        Resume(block, QM_STS_NO_MEMORY_AVAILABLE);
        return;
    }
    block->pBusWork = buffer;
    block->pCallback = DiskCommandGotChild<Kind>;
    QM_GetIocBlocking(block, &block->pGetReturnedIoc, 1);
}

}  // namespace

void QM_ConfigWrite(QM_CoreIoc* block) { Forward(block, QM_LOWER_FIRMWARE_BYTES, true); }

void QM_ConfigWriteNoLock(QM_CoreIoc* block) { Forward(block, QM_LOWER_COMMAND_BYTES, false); }

void QM_ResetFeaturesPhysicalDevice(QM_CoreIoc* block) { DiskCommands<kFeatures>(block); }

void QM_SendCommandsPhysicalDevice(QM_CoreIoc* block) {
    if (!(block->Flags & QM_IOC_FLUSH_CACHE)) {
        block->ReturnStatus = QM_STS_SUCCESS;
        QM_ScheduleCallback(block);
        return;
    }
    DiskCommands<kFlush>(block);
}
