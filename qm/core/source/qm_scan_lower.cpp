// Access to the lower buses' configuration devices: command writes, staged reads, the
// controller-firmware read and the SMART buffer read.  Each runs on a child block of its own;
// the caller's state and continuation are kept meanwhile and the caller gets the lower
// device's status.
#include <cstring>

#include "qm_configio.h"
#include "qm_coremodel.h"
#include "qm_heap.h"
#include "qm_identity.h"
#include "qm_init.h"
#include "qm_ioc.h"
#include "qm_movers.h"
#include "qm_scan.h"

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kBufferBytes = QM_DATA_BUFFER_SIZE;
constexpr uint32_t kSmartRoute = 1;  // the system has one lower bus: SMART data come from the first

uint32_t RouteOf(const QM_CoreIoc* block) { return block->DevHandle.RoutingPath & 7u; }

bool RouteServed(uint32_t route) {
    return route != 0 && route <= QM_pInitStruct->LowerDriverCount && route <= QM_MAX_LOWER_DRIVERS;
}

uint32_t ChannelOf(uint32_t route) { return QM_pInitStruct->LowerConfigChannel[route - 1]; }

void Fail(QM_CoreIoc* block, uint32_t status) {
    block->ReturnStatus = status;
    QM_ResumeCaller(block);
}

// Takes one child for the block (its caller's state kept); `next` runs on the block.
void WithChild(QM_CoreIoc* block, QM_IocCallback next) {
    block->pCallback = next;
    QM_GetIocBlocking(block, &block->pGetReturnedIoc, 1);
}

QM_CoreIoc* TakeChild(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    QM_CoreIoc* child = block->pGetReturnedIoc;
    child->pParentIoc = block;
    return child;
}

// A cleared heap buffer of the child's own list.
uint8_t* GiveBuffer(QM_CoreIoc* child, uint32_t bytes) {
    auto* buffer = static_cast<uint8_t*>(QM_InternalMalloc(bytes));
    if (buffer == nullptr) return nullptr;
    std::memset(buffer, 0, bytes);
    QM_PointIocBuffer(child, buffer, bytes, true);
    return buffer;
}

// The child's buffers and the child go; the block continues with `status`.
void EndChild(QM_CoreIoc* child, uint32_t status) {
    QM_CoreIoc* block = QM_ParentOf(child);
    QM_FreeMemory(child);
    QM_FreeIoc(child);
    block->ReturnStatus = status;
    QM_ResumeCaller(block);
}

void EndWithChildStatus(QM_Ioc* c) { EndChild(static_cast<QM_CoreIoc*>(c), c->ReturnStatus); }

// The stage of a read on the bus's channel: command 1 and the read's payload at byte 32.
void BuildStage(uint8_t* buffer, uint32_t channel, const void* payload, uint32_t payloadBytes) {
    QM_BuildLowerCommand(buffer, kBufferBytes, QM_CMD_WRITE_PART_OF_READ, channel, payload, payloadBytes);
}

// ---- lower write ----------------------------------------------------------------------------

void WriteLowerGotChild(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    QM_CoreIoc* child = TakeChild(b);
    const auto* command = static_cast<const uint8_t*>(block->pCommandData.get());
    uint8_t* buffer = GiveBuffer(child, kBufferBytes);
    if (buffer == nullptr) {
        EndChild(child, QM_STS_NO_MEMORY_AVAILABLE);
        return;
    }
    const uint32_t route = RouteOf(block);
    uint32_t code = 0;
    std::memcpy(&code, command, sizeof code);
    // A firmware frame carries its data past the command block; any other command is its
    // block alone, the rest of the transfer cleared.
    const bool frame = code == QM_CMD_UPDATE_FIRMWARE;
    std::memcpy(buffer, command, QM_LOWER_COMMAND_BYTES);
    reinterpret_cast<QM_CfgWrite*>(buffer)->ChannelID = ChannelOf(route);
    if (frame) std::memcpy(buffer, command, QM_LOWER_FIRMWARE_BYTES);
    const uint32_t bytes = frame ? QM_LOWER_FIRMWARE_BYTES : QM_LOWER_COMMAND_BYTES;
    QM_LowerConfigTransfer(child, route, QM_IOC_WRITE, 0, bytes / kSector, EndWithChildStatus);
}

// ---- lower staged read -----------------------------------------------------------------------

void ReadLowerRead(QM_Ioc* c) {
    auto* child = static_cast<QM_CoreIoc*>(c);
    QM_CoreIoc* block = QM_ParentOf(child);
    if (child->ReturnStatus != QM_STS_SUCCESS) {
        EndChild(child, child->ReturnStatus);
        return;
    }
    // The answer lands in the caller's own buffers.
    QM_FreeMemory(child);
    child->AddrList = QM_AddrList{};
    child->pAddrList = block->pAddrList;
    child->AddrElement = block->AddrElement;
    child->AddrOffset = block->AddrOffset;
    const uint32_t route = RouteOf(block);
    QM_LowerConfigTransfer(child, route, QM_IOC_READ, ChannelOf(route), block->SectorCount, EndWithChildStatus);
}

void ReadLowerGotChild(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    QM_CoreIoc* child = TakeChild(b);
    uint8_t* buffer = GiveBuffer(child, kBufferBytes);
    if (buffer == nullptr) {
        EndChild(child, QM_STS_NO_MEMORY_AVAILABLE);
        return;
    }
    const uint32_t route = RouteOf(block);
    BuildStage(buffer, ChannelOf(route), block->pCommandData.get(), sizeof(QM_CW_CfgWritePartOfRead));
    QM_LowerConfigTransfer(child, route, QM_IOC_WRITE, 0, QM_LOWER_BLOCK_SECTORS, ReadLowerRead);
}

// ---- controller-firmware read ------------------------------------------------------------------

void FirmwareEnd(QM_Ioc* c) {
    auto* child = static_cast<QM_CoreIoc*>(c);
    QM_InternalFree(child->pCommandData.get());
    child->pCommandData = nullptr;
    EndChild(child, child->ReturnStatus);
}

void FirmwareRead(QM_Ioc* c) {
    auto* child = static_cast<QM_CoreIoc*>(c);
    QM_CoreIoc* block = QM_ParentOf(child);
    if (child->ReturnStatus != QM_STS_SUCCESS) {
        FirmwareEnd(child);
        return;
    }
    child->pCallback = FirmwareEnd;
    QM_MemMoveList(child, block->pAddrList, block->AddrElement, block->AddrOffset, &child->AddrList, 0, 0,
                   block->SectorCount);
}

void FirmwareGotBuffers(QM_Ioc* c) {
    auto* child = static_cast<QM_CoreIoc*>(c);
    // Data buffers hold earlier data; the answer past the flash bytes is zero.
    QM_ForEachUsedElement(&child->AddrList, [](QM_AddrList* l, uint32_t e) {
        const uint64_t address = l->pAddr[e].PhysicalAddr;
        QM_pInitStruct->pMidMemClear(address, l->MemoryId, l->pAddr[e].Size);
    });
    child->pCallback = FirmwareRead;
    QM_ConfigReadLower(child);
}

const QM_ControllerDevice* ControllerBySerial(uint64_t serial) {
    const uint32_t count = QM_ControllerIndex < QM_MAX_CONTROLLERS ? QM_ControllerIndex : QM_MAX_CONTROLLERS;
    for (uint32_t i = 0; i < count; i++)
        if (QM_ControllerInfoTable[i].SerialNumber == serial) return &QM_ControllerInfoTable[i];
    return nullptr;
}

void FirmwareGotChild(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    QM_CoreIoc* child = TakeChild(b);
    const auto* staged = static_cast<const QM_CW_CfgWritePartOfRead*>(block->pCommandData.get());
    auto* copy = static_cast<QM_CW_CfgWritePartOfRead*>(QM_InternalMalloc(sizeof(QM_CW_CfgWritePartOfRead)));
    if (copy == nullptr) {
        EndChild(child, QM_STS_NO_MEMORY_AVAILABLE);
        return;
    }
    std::memset(static_cast<void*>(copy), 0, sizeof *copy);
    copy->Command = staged->Command;
    copy->ReadControllerFirmware = staged->ReadControllerFirmware;
    child->pCommandData = copy;
    // Looked up again: the controller table may have been rebuilt while the child was awaited.
    const QM_ControllerDevice* controller = ControllerBySerial(staged->ReadControllerFirmware.ControllerSerialNumber);
    if (controller == nullptr) {
        child->ReturnStatus = QM_STS_CONTROLLER_DEVICE_NOT_FOUND;
        FirmwareEnd(child);
        return;
    }
    child->DevHandle = QM_Handle{};
    QM_LoadHandle(child->DevHandle, controller->ControllerID.DeviceHandle);
    child->SectorCount = block->SectorCount;
    child->pCallback = FirmwareGotBuffers;
    QM_GetDataMemoryBlocking(child, &child->AddrList, (block->SectorCount + 31) / 32, 0, nullptr);
}

// ---- SMART buffer read --------------------------------------------------------------------------

void SmartEnd(QM_Ioc* c) {
    auto* child = static_cast<QM_CoreIoc*>(c);
    QM_ReleaseConfigWriteLock(child);
    EndChild(child, child->ReturnStatus);
}

// Sectors of the answer the host gets: its first element's, at most 32 and at most its length.
uint32_t SmartSectors(const QM_CoreIoc* block) {
    QM_AddrCursor at(block->pAddrList, block->AddrElement, block->AddrOffset);
    const uint32_t bytes = at.Settle() ? at.Span() : 0;
    uint32_t sectors = (bytes + kSector - 1) / kSector;
    if (sectors > QM_SMART_READ_MAX_SECTORS) sectors = QM_SMART_READ_MAX_SECTORS;
    return sectors < block->SectorCount ? sectors : block->SectorCount;
}

void SmartRead(QM_Ioc* c) {
    auto* child = static_cast<QM_CoreIoc*>(c);
    QM_CoreIoc* block = QM_ParentOf(child);
    const uint32_t sectors = SmartSectors(block);
    if (child->ReturnStatus != QM_STS_SUCCESS || sectors == 0) {
        SmartEnd(child);
        return;
    }
    child->pCallback = SmartEnd;
    QM_MemMoveList(child, block->pAddrList, block->AddrElement, block->AddrOffset, &child->AddrList, 0, 0, sectors);
}

void SmartStaged(QM_Ioc* c) {
    auto* child = static_cast<QM_CoreIoc*>(c);
    if (child->ReturnStatus != QM_STS_SUCCESS) {
        SmartEnd(child);
        return;
    }
    auto* buffer = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(child->AddrList.pAddr[0].PhysicalAddr));
    std::memset(buffer, 0, kBufferBytes);
    QM_LowerConfigTransfer(child, kSmartRoute, QM_IOC_READ, ChannelOf(kSmartRoute), QM_LOWER_BLOCK_SECTORS,
                           SmartRead);
}

void SmartLocked(QM_Ioc* c) {
    auto* child = static_cast<QM_CoreIoc*>(c);
    auto* buffer = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(child->AddrList.pAddr[0].PhysicalAddr));
    QM_CW_CfgWritePartOfRead read{};
    read.Command = QM_CMD_GET_BUFFER_DATA;
    BuildStage(buffer, ChannelOf(kSmartRoute), &read, sizeof read);
    QM_LowerConfigTransfer(child, kSmartRoute, QM_IOC_WRITE, 0, QM_LOWER_BLOCK_SECTORS, SmartStaged);
}

void SmartGotChild(QM_Ioc* b) {
    QM_CoreIoc* child = TakeChild(b);
    if (GiveBuffer(child, kBufferBytes) == nullptr) {
        EndChild(child, QM_STS_NO_MEMORY_AVAILABLE);
        return;
    }
    // No other staged read may come between this stage and its read on the bus's channel.
    child->pCallback = SmartLocked;
    QM_GetConfigWriteLock(child, 1);
}

// A transfer with the configuration device of the block's own route: none names no bus (36).
void OnItsRoute(QM_CoreIoc* block, QM_IocCallback next) {
    QM_SaveCallerState(block);
    if (!RouteServed(RouteOf(block))) {
        Fail(block, QM_STS_INVALID_ROUTING_PATH);
        return;
    }
    WithChild(block, next);
}

}  // namespace

void QM_ConfigWriteLower(QM_CoreIoc* block) { OnItsRoute(block, WriteLowerGotChild); }

void QM_ConfigReadLower(QM_CoreIoc* block) { OnItsRoute(block, ReadLowerGotChild); }

void QM_ConfigReadControllerFirmware(QM_CoreIoc* block) {
    QM_SaveCallerState(block);
    if (block->SectorCount > QM_FIRMWARE_READ_MAX_SECTORS) {
        Fail(block, QM_STS_IO_SIZE_TOO_LARGE);
        return;
    }
    const auto* staged = static_cast<const QM_CW_CfgWritePartOfRead*>(block->pCommandData.get());
    const QM_ControllerDevice* controller = ControllerBySerial(staged->ReadControllerFirmware.ControllerSerialNumber);
    // An unknown controller is answered here: no bus is asked.
    if (controller == nullptr) {
        Fail(block, QM_STS_CONTROLLER_DEVICE_NOT_FOUND);
        return;
    }
    if (!RouteServed(controller->ControllerID.DeviceHandle.RoutingPath & 7u)) {
        Fail(block, QM_STS_INVALID_ROUTING_PATH);
        return;
    }
    WithChild(block, FirmwareGotChild);
}

void QM_ConfigReadBufferFromLowerLayer(QM_CoreIoc* block) {
    QM_SaveCallerState(block);
    if (!RouteServed(kSmartRoute)) {
        Fail(block, QM_STS_INVALID_ROUTING_PATH);
        return;
    }
    WithChild(block, SmartGotChild);
}
