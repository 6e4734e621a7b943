// The hardware layer's configuration device: channel ids, staged reads and the command
// block, the drive table's rescan, controller checks, the SMART buffer, the unmapping of a
// finished command's PRD entries and the copies between a block's buffer and CPU memory.
#include "qm_hw_config.h"

#include <cstring>

#include "qm_flash.h"
#include "qm_heap.h"
#include "qm_hw_deviceio.h"
#include "qm_hw_os.h"
#include "qm_init.h"
#include "qm_kv.h"
#include "qm_kv_chip.h"
#include "qm_trace.h"

// Serves the requests sent to the configuration device and keeps the drive table current. Each
// request enters through QM_HW_CMN_ConfigIO, which checks the buffer, passes the block to the read
// or write side and finally calls its callback with the outcome in ReturnStatus. Staged queries
// take three requests tied together by QM_HW_CMN_ChMgr: a read at sector 0 fetches a channel id, a
// write stores a command under that id, and a read at the sector equal to the id collects the
// answer. QM_HW_CMN_ConfigInit has to run before any of them.
QM_ChIDManager QM_HW_CMN_ChMgr;
QM_ChIDSearchTableEntry QM_HW_CMN_ChIDTable[QM_HW_CMN_CHANNEL_ENTRIES];

namespace {

constexpr uint32_t kSectorBytes = 512;
constexpr uint32_t kNarrowPrdBytes = 8;
constexpr uint32_t kWidePrdBytes = 16;
// Bits 1 to 21, so the largest count is 4194302 bytes; the other bits of the fourth word are not
// part of it.
constexpr uint32_t kWideCountMask = 0x3FFFFE;
// The top bit of an entry's last halfword marks the end of the list, and the 15 bits below it are
// address bits 32 to 46.
constexpr uint16_t kNarrowLast = 0x8000;
constexpr uint16_t kNarrowHighMask = 0x7FFF;
constexpr uint32_t kNarrowCountZero = 65536;  // an 8-byte entry's count of 0
constexpr uint32_t kWidePrdFormatFirst = 2;
constexpr uint32_t kWidePrdFormatLast = 3;
constexpr uint32_t kLogDirectoryVersion = 1;

// Uses memcpy because the tables are reached through byte pointers, which promise no alignment for
// a direct 32-bit load.
uint32_t Get32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
uint16_t Get16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

const QM_AddrElement* FirstElement(const QM_Ioc* block) {
    return block->pAddrList ? &block->pAddrList->pAddr[0] : nullptr;
}

// Ends a request of the device with a failure trace.
void Fail(QM_Ioc* block, uint32_t status) {
    block->ReturnStatus = status;
    QM_HW_CMN_FailPrint(block);
}

// Handles count from 1, and 0 is taken as the first drive too: 0 and 1 give index 0, 5 gives 4.
// The result must still be checked against QM_CommonDriveInfoCount.
uint32_t DriveIndex(uint16_t handle) { return handle <= 1 ? 0 : handle - 1u; }

void InjectError(const QM_CW_InjectError& inject, QM_Ioc* block) {
    const uint32_t index = DriveIndex(inject.Device.Internal);
    if (index >= QM_CommonDriveInfoCount) {
        block->ReturnStatus = QM_STS_PHYSICAL_DEVICE_NOT_FOUND;
        return;
    }
    QM_AllDriveInfoEntry& drive = QM_AllDriveInfo[index];
    // A drive holds one injected error, so a new one replaces the last, while SMART failure
    // requests add up in a counter of their own.
    if (inject.ErrorType == QM_IET_STOP_FAILURES) {
        drive.InjectType = drive.InjectSector = drive.InjectCount = 0;
    } else if (inject.ErrorType == QM_IET_SMART_FAIL) {
        drive.SmartReportCount++;
    } else {
        drive.InjectType = inject.ErrorType;
        drive.InjectSector = inject.DiskBlockNumber;
        drive.InjectCount = inject.ErrorCount;
    }
}

// Command 37: the frame must lie inside the bytes the block carried.
void UpdateFirmware(const QM_CfgWrite& command, QM_Ioc* block) {
    auto* frameBlock = static_cast<uint8_t*>(QM_InternalMalloc(QM_HW_FIRMWARE_BLOCK_BYTES));
    if (frameBlock == nullptr) {
        block->ReturnStatus = QM_STS_NO_MEMORY_AVAILABLE;
        return;
    }
    // Leaves zeros, not old heap contents, behind the data of a short block.
    std::memset(frameBlock, 0, QM_HW_FIRMWARE_BLOCK_BYTES);
    const uint32_t bytes = QM_IocBufferBytes(block);
    const uint32_t carried =
        QM_GetIocBufferData(block, frameBlock, bytes < QM_HW_FIRMWARE_BLOCK_BYTES ? bytes : QM_HW_FIRMWARE_BLOCK_BYTES);
    const QM_CW_UpdateFirmware& frame = command.UpdateFirmware;
    // Added in 64 bits: a DataStart of 0x1000 with a size of 0xFFFFF800 would wrap to 0x800 in 32
    // bits and seem to fit.
    const uint64_t end = uint64_t{frame.DataStart} + frame.FrameSizeInBytes;
    // DataStart counts from the first byte of the whole block, command included, because the copy
    // above starts there.
    if (frame.DataStart < QM_HW_FIRMWARE_BLOCK_BYTES && end <= carried)
        block->ReturnStatus = QM_HW_CMN_UpdateControllerFirmware(&frame, frameBlock + frame.DataStart);
    else
        Fail(block, QM_STS_INVALID_BUFFER);
    QM_InternalFree(frameBlock);
}

void ServeRead(QM_Ioc* block) {
    const uint64_t start = block->SectorStart;
    if (start == 0) {
        const uint32_t channel = QM_HW_CMN_ChMgr.NewChannelID();
        // A client that never receives its id must not hear that it has one.
        if (QM_FillInIocBuffer(block, &channel, sizeof channel) != sizeof channel) Fail(block, QM_STS_INVALID_BUFFER);
        return;
    }
    const uint32_t channel = static_cast<uint32_t>(start);
    QM_CW_CfgWritePartOfRead* staged = QM_HW_CMN_ChMgr.GetCommand(channel);
    if (staged == nullptr) {
        Fail(block, QM_STS_NO_CFG_READ_CMD_FOUND);
        return;
    }
    // The cases may still read through staged, so the command can be removed only after the
    // switch.
    switch (staged->Command) {
        case QM_CMD_GET_CONFIG_INFO:
            block->ReturnStatus = QM_HW_CMN_GetConfigInfo(block);
            break;
        case QM_CMD_GET_BUFFER_DATA:
            QM_HW_CMN_ConfigIOReturnSmartData(block);
            break;
        case QM_CMD_READ_CONTROLLER_FIRMWARE:
            QM_HW_CMN_ReadControllerFirmware(block, &staged->ReadControllerFirmware);
            break;
        default:
            block->ReturnStatus = QM_STS_BAD_FUNCTION;
            break;
    }
    // A staged read is answered once, whatever came of it.
    QM_HW_CMN_ChMgr.RemoveCommand(channel);
}

// The length test uses QM_IocBufferBytes because that also honours SectorCount, whereas the copy
// limits itself by the element's size alone.
void ServeWrite(QM_Ioc* block) {
    // A command never reads past what the client sent.
    if (QM_IocBufferBytes(block) < QM_HW_COMMAND_BLOCK_BYTES) {
        Fail(block, QM_STS_INVALID_BUFFER);
        return;
    }
    QM_CfgWrite command;
    // A block that never arrived leaves only stack bytes to dispatch on.
    if (QM_GetIocBufferData(block, &command, sizeof command) != sizeof command) {
        Fail(block, QM_STS_INVALID_BUFFER);
        return;
    }
    // Cases that do not touch ReturnStatus, such as the rescan and the port restart, report the
    // success that QM_HW_CMN_ConfigIO set beforehand.
    switch (command.Command) {
        // Keeps the command for a later read on the same channel. The length leaves out the
        // block's head, as only the part behind it is handed over.
        case QM_CMD_WRITE_PART_OF_READ:
            // The payload is the copy on this stack now, whatever memory the request named.
            block->ReturnStatus =
                QM_HW_CMN_ChMgr.EnterCommand(command.ChannelID, &command.WritePartOfRead, QM_CpuMemoryId,
                                             QM_HW_COMMAND_BLOCK_BYTES - QM_CFG_WRITE_HEAD_SIZE);
            break;
        case QM_CMD_INJECT_ERROR:
            InjectError(command.InjectError, block);
            break;
        case QM_CMD_RESCAN:
            QM_HW_CMN_RescanAll();
            break;
        case QM_CMD_MANAGE_PHYSICAL_DEVICE:
            block->ReturnStatus = QM_ConfigIOManageDevice(&command, block);
            break;
        case QM_CMD_RESTART_ALL_PORTS:
            QM_HW_CMN_RestartAllControllerPorts();
            break;
        case QM_CMD_UPDATE_FIRMWARE:
            UpdateFirmware(command, block);
            break;
        case QM_CMD_RETURN_BUFFER:
            QM_HW_CMN_ConfigIOReturnSmartData(block);
            break;
        case QM_CMD_CHECK_PCI_ID:
            block->ReturnStatus = QM_HW_CMN_CheckControllerPCIID(block, &command.CheckControllerPCIId);
            break;
        default:
            Fail(block, QM_STS_BAD_FUNCTION);
            break;
    }
}

// Unmaps PRD entries of the 16-byte kinds: address low, address high, a reserved word and
// the byte count (bits 1-21) in the fourth word.
void UnmapWide(void* osAdapter, QM_Ioc* block, const _QM_COMMAND_QUEUE_* entry, uint32_t count, uint16_t memoryId) {
    // Bounded by the caller's count, the command's own PrdCount and the number of 16-byte entries
    // the table can hold, so an excessive count cannot carry the walk past the table.
    uint32_t n = count < entry->PrdCount ? count : entry->PrdCount;
    if (n > QM_KV_PRD_TABLE_BYTES / kWidePrdBytes) n = QM_KV_PRD_TABLE_BYTES / kWidePrdBytes;
    for (uint32_t i = 0; i < n; i++) {
        const uint8_t* e = entry->pPrdTable + i * kWidePrdBytes;
        // Words 0x00001000 and 0x00000001 give the address 0x100001000.
        const uint64_t address = Get32(e) | uint64_t{Get32(e + 4)} << 32;
        // A cookie takes 8 bytes whichever PRD kind is used, hence the narrow stride here. Without
        // cookies both halves are passed as 0.
        const uint8_t* cookie = entry->pCookies ? entry->pCookies + i * kNarrowPrdBytes : nullptr;
        QM_HW_OS_UnmapPhysicalAddress(osAdapter, block, address, cookie ? Get32(cookie) : 0,
                                      cookie ? Get32(cookie + 4) : 0, Get32(e + 12) & kWideCountMask, memoryId);
    }
}

// Unmaps 8-byte PRD entries up to the one marked last.
void UnmapNarrow(void* osAdapter, QM_Ioc* block, const _QM_COMMAND_QUEUE_* entry, uint32_t count,
                 uint16_t memoryId) {
    uint32_t n = count < entry->PrdCount ? count : entry->PrdCount;
    if (n > QM_KV_PRD_TABLE_BYTES / kNarrowPrdBytes) n = QM_KV_PRD_TABLE_BYTES / kNarrowPrdBytes;
    for (uint32_t i = 0; i < n; i++) {
        const uint8_t* e = entry->pPrdTable + i * kNarrowPrdBytes;
        const uint16_t high = Get16(e + 6);
        // A low word of 0x80000000 with a high halfword of 0x8001 gives 0x180000000; the end mark
        // is masked off first.
        const uint64_t address = Get32(e) | static_cast<uint64_t>(high & kNarrowHighMask) << 32;
        const uint32_t bytes = Get16(e + 4) == 0 ? kNarrowCountZero : Get16(e + 4);
        const uint8_t* cookie = entry->pCookies ? entry->pCookies + i * kNarrowPrdBytes : nullptr;
        QM_HW_OS_UnmapPhysicalAddress(osAdapter, block, address, cookie ? Get32(cookie) : 0,
                                      cookie ? Get32(cookie + 4) : 0, bytes, memoryId);
        // Tested after the unmap, because the marked entry describes a mapping as well.
        if (high & kNarrowLast) break;
    }
}

}  // namespace

// ---- the device ---------------------------------------------------------------------------------

uint32_t QM_HW_CMN_ConfigInit() {
    QM_HW_CMN_ChMgr.Initialize(QM_HW_CMN_CHANNEL_ENTRIES, QM_HW_CMN_ChIDTable);
    return 1;
}

uint32_t QM_HW_CMN_ConfigIO(QM_Ioc* block) {
    block->ReturnStatus = QM_STS_SUCCESS;
    const QM_AddrElement* first = FirstElement(block);
    // A block refused here still reaches the callback below, so its sender gets an answer.
    if (first == nullptr || first->PhysicalAddr == 0 || first->Size == 0 || block->SectorCount == 0) {
        Fail(block, QM_STS_INVALID_BUFFER);
        QM_TracePrint("pCallback, QM_STS_INVALID_BUFFER, pIoc=0x%08X, Dev=%d\n", QM_PtrToU32(block),
                      static_cast<uint32_t>(block->DevHandle.Internal));
    } else if (block->Flags & QM_IOC_READ) {
        // Tested before the write flag, so a block with both flags set is served as a read.
        ServeRead(block);
    } else if (block->Flags & QM_IOC_WRITE) {
        ServeWrite(block);
    } else {
        Fail(block, QM_STS_BAD_FUNCTION);
    }
    // Taken before the callback, since the block's owner may release or reuse it from then on.
    const uint32_t status = block->ReturnStatus;
    block->pCallback(block);
    return status;
}

// Sends as much of QM_KV_GeneralDataBuf as both the client's first element and
// QM_HW_SMART_DATA_BYTES allow. ReturnStatus is written only on failure, so the caller must have
// set it already.
void QM_HW_CMN_ConfigIOReturnSmartData(QM_Ioc* block) {
    const QM_AddrElement* first = FirstElement(block);
    if (first == nullptr) return;
    const uint32_t bytes = first->Size < QM_HW_SMART_DATA_BYTES ? first->Size : QM_HW_SMART_DATA_BYTES;
    // Data that never reached the client must not read as the drive's.
    if (QM_FillInIocBuffer(block, QM_KV_GeneralDataBuf, bytes) != bytes) Fail(block, QM_STS_INVALID_BUFFER);
}

// The serial number and both PCI ids must match on the same controller, which tells two cards of
// one model apart.
uint32_t QM_HW_CMN_CheckControllerPCIID(QM_Ioc* /*block*/, const QM_CW_CheckControllerPCIID* check) {
    for (uint32_t c = 0; c < QM_CommonCtrlInfoCount; c++) {
        const QM_HW_CommonCtrlInfo* k = QM_AllControllerInfo[c];
        const uint8_t* pci = k->AdapterInfo.PciHeader;
        // PCI headers are little-endian: the bytes 0x2F, 0x18 give vendor 0x182F.
        const uint32_t vendor = pci[0] | pci[1] << 8;
        const uint32_t device = pci[2] | pci[3] << 8;
        if (k->SerialNumber == check->ControllerSerialNumber && (check->VendorID & 0xFFFF) == vendor &&
            (check->DeviceID & 0xFFFF) == device)
            return QM_STS_SUCCESS;
    }
    return QM_STS_CONTROLLER_DEVICE_NOT_FOUND;
}

// ---- the drive table ------------------------------------------------------------------------------

void QM_HW_CMN_AddControllerDrives(QM_HW_CommonCtrlInfo* k, const QM_HW_DriveCarry* previous,
                                   uint32_t previousCount) {
    // Cleared first, so that a port the inquiry does not report stays absent. Rows are appended at
    // QM_CommonDriveInfoCount, so a caller rebuilding the table must reset that count before its
    // first controller.
    for (QM_HW_PortEntry& entry : k->Ports) entry.Present = 0;
    k->RegInfo.InquireDrives(k->AdapterArea, k->Ports);
    for (QM_HW_PortEntry& entry : k->Ports) {
        if (entry.SmartFailed == 1) entry.DeviceState = QM_DEV_STATE_SMARTERR;
        // Once the table is full, further drives are passed over without an error.
        if (entry.Present == 0 || QM_CommonDriveInfoCount >= QM_HW_MAX_DRIVES) continue;
        QM_AllDriveInfoEntry& drive = QM_AllDriveInfo[QM_CommonDriveInfoCount++];
        drive.ControllerIndex = k->Index;
        // Points into k->Ports, so the row is good only while that structure stays in place.
        drive.pPortEntry = &entry;
        // The row may have described another drive before, so these start from zero; a rescan
        // thereby also ends any pending error injection.
        drive.InjectType = drive.InjectSector = drive.InjectCount = drive.SmartReportCount = 0;
        drive.SmartError = drive.SmartStatus = drive.SmartLbaMid = drive.SmartLbaHigh = 0;
        for (uint64_t& region : drive.BbrLog) region = 0;
        // The log directory of a drive set up just now waits in its port's spare record; a
        // drive that was in the table keeps its own; any other starts without one.
        const uint8_t* directory = nullptr;
        QM_AllDriveInfoEntry& spare = QM_KV_SpareDriveInfo[entry.Port % QM_KV_MAX_PORTS];
        if (spare.SmartLogDirectory[0] == kLogDirectoryVersion) directory = spare.SmartLogDirectory;
        // Port entry and DeviceID must both match, so that a different drive in the same port does
        // not inherit the directory. The search uses the copies because a rescan overwrites the
        // table rows as it goes.
        for (uint32_t i = 0; directory == nullptr && i < previousCount; i++)
            if (previous[i].pEntry.get() == &entry && previous[i].DeviceID == entry.DeviceID)
                directory = previous[i].SmartLogDirectory;
        if (directory != nullptr)
            std::memcpy(drive.SmartLogDirectory, directory, sizeof drive.SmartLogDirectory);
        else
            std::memset(drive.SmartLogDirectory, 0, sizeof drive.SmartLogDirectory);
        // Emptied after the handover, so a later rescan does not give the same directory to
        // another drive.
        std::memset(spare.SmartLogDirectory, 0, sizeof spare.SmartLogDirectory);
    }
}

// The buffer starts as zeros, so a parameter read that fills in nothing leaves a zeroed host
// block.
void QM_HW_CMN_LoadBiosBlock(QM_HW_CommonCtrlInfo* k) {
    uint8_t bios[QM_KV_BIOS_BLOCK_BYTES] = {};
    k->RegInfo.ReadBiosParam(k->AdapterArea, bios);
    std::memcpy(k->AdapterInfo.BiosBlock, bios + QM_KV_BIOS_HOST_BLOCK, QM_KV_BIOS_HOST_BLOCK_BYTES);
}

void QM_HW_CMN_RescanAll() {
    // The records move as drives come and go: what they carry is kept aside first (without
    // heap room a drive merely starts without its log directory).
    const uint32_t count = QM_CommonDriveInfoCount;
    auto* previous = static_cast<QM_HW_DriveCarry*>(QM_InternalMalloc(count * sizeof(QM_HW_DriveCarry)));
    // With an empty table the request is for 0 bytes; whether or not that yields a pointer, kept
    // is 0 and nothing is copied.
    const uint32_t kept = previous != nullptr ? count : 0;
    for (uint32_t i = 0; i < kept; i++) {
        const QM_AllDriveInfoEntry& drive = QM_AllDriveInfo[i];
        previous[i].pEntry = drive.pPortEntry;
        previous[i].DeviceID = drive.pPortEntry ? uint64_t{drive.pPortEntry->DeviceID} : 0;
        std::memcpy(previous[i].SmartLogDirectory, drive.SmartLogDirectory, sizeof previous[i].SmartLogDirectory);
    }
    // Refills the table from row 0 in controller order, so a drive index obtained before the
    // rescan may now name another drive.
    QM_CommonDriveInfoCount = 0;
    for (uint32_t c = 0; c < QM_CommonCtrlInfoCount; c++) {
        QM_HW_CommonCtrlInfo* k = QM_AllControllerInfo[c];
        QM_HW_CMN_AddControllerDrives(k, previous, kept);
        QM_HW_CMN_LoadBiosBlock(k);
    }
    if (previous != nullptr) QM_InternalFree(previous);
}

// ---- unmapping a finished command ------------------------------------------------------------------

void QM_HW_CMN_UnmapPhysicalAddress(void* osAdapter, QM_Ioc* block, _QM_COMMAND_QUEUE_* entry, uint32_t count) {
    if (block == nullptr || entry == nullptr || !entry->pPrdTable) return;
    // A block without an address list is still unmapped, under memory id 0.
    const uint16_t memoryId = block->pAddrList ? block->pAddrList->MemoryId : 0;
    // Formats 2 and 3 have 16-byte entries, and any other value is walked as 8-byte ones. The
    // wrong walk would take addresses and counts from the wrong offsets.
    if (entry->PrdFormat >= kWidePrdFormatFirst && entry->PrdFormat <= kWidePrdFormatLast)
        UnmapWide(osAdapter, block, entry, count, memoryId);
    else
        UnmapNarrow(osAdapter, block, entry, count, memoryId);
}

// ---- copies ----------------------------------------------------------------------------------------

uint32_t QM_IocBufferBytes(const QM_Ioc* block) {
    // Returns the smaller of the sector count in bytes and the first element's size: 8 sectors
    // against 2048 bytes give 2048. The product is 64 bits wide because 0x800000 sectors would
    // wrap to 0 in 32.
    const QM_AddrElement* first = FirstElement(block);
    if (first == nullptr || first->PhysicalAddr == 0) return 0;
    const uint64_t sectors = uint64_t{block->SectorCount} * kSectorBytes;
    return sectors < first->Size ? static_cast<uint32_t>(sectors) : first->Size;
}

// Copies from CPU memory into the block's first element, cut to its size, and returns the bytes
// copied or 0 on failure. A caller that needs all of it delivered must compare the result with
// what it asked for, as ServeRead does.
uint32_t QM_FillInIocBuffer(QM_Ioc* block, const void* source, uint32_t bytes) {
    const QM_AddrElement* first = FirstElement(block);
    if (first == nullptr || first->PhysicalAddr == 0 || QM_pInitStruct == nullptr) return 0;
    if (bytes > first->Size) bytes = first->Size;
    if (bytes == 0) return 0;
    // The callback takes the destination before the source, for addresses and memory ids alike,
    // and reports success as 1.
    const uint32_t done = QM_pInitStruct->pMidMemCopy(first->PhysicalAddr, QM_PtrToU32(source),
                                                      block->pAddrList->MemoryId, QM_CpuMemoryId, bytes);
    return done == 1 ? bytes : 0;
}

// The reverse of QM_FillInIocBuffer, with both argument pairs swapped. It may deliver less than
// asked without filling the rest of destination, which is why ServeWrite accepts nothing short of
// a full command.
uint32_t QM_GetIocBufferData(QM_Ioc* block, void* destination, uint32_t bytes) {
    const QM_AddrElement* first = FirstElement(block);
    if (first == nullptr || first->PhysicalAddr == 0 || QM_pInitStruct == nullptr) return 0;
    if (bytes > first->Size) bytes = first->Size;
    if (bytes == 0) return 0;
    const uint32_t done = QM_pInitStruct->pMidMemCopy(QM_PtrToU32(destination), first->PhysicalAddr, QM_CpuMemoryId,
                                                      block->pAddrList->MemoryId, bytes);
    return done == 1 ? bytes : 0;
}
