// Controller firmware: the image is checked whole before anything is sent, the controller is
// asked which of the image's PCI ids it accepts, and each region goes to the flash in chunks
// guarded by a CRC-32, cut into frames of at most 4096 bytes.  Flash can be read back.
#include <algorithm>

#include "qm_api.h"
#include "qm_apiinternal.h"
#include "qm_flashparts.h"

using namespace qm_api;

namespace {

constexpr uint32_t kFirstChunkSize = 4096;
constexpr uint32_t kLargestChunkSize = 65536;

template <typename T>
T Load(const char* bytes) {
    T value;
    memcpy(&value, bytes, sizeof(value));
    return value;
}

// The image's words sum to 0 (its checksum word makes them).
bool ChecksumHolds(const char* image, uint32_t size) {
    uint32_t sum = 0;
    for (uint32_t at = 0; at + 4 <= size; at += 4) sum += Load<uint32_t>(image + at);
    return sum == 0;
}

// Every field the update relies on lies inside the image: its PCI ids, the region table, and
// the region data from image_start_offset.  21 (6 for a region above 2 MB, 68 for a region that
// is not a whole number of 4 KB sectors) otherwise.
QMTL_Status CheckImageLayout(const QM_RomImageHeader& head, const char* image, uint32_t size) {
    if (head.pci_id_count > QM_ROM_IMAGE_PCI_IDS || head.region_count == 0) return QMTL_STATUS(QM_STS_INVALID_BUFFER);
    const uint64_t tableEnd = sizeof(QM_RomImageHeader) + uint64_t(head.region_count) * sizeof(QM_RomImageRegion);
    if (tableEnd > size || head.image_start_offset < tableEnd) return QMTL_STATUS(QM_STS_INVALID_BUFFER);
    uint64_t dataEnd = head.image_start_offset;
    for (uint32_t i = 0; i < head.region_count; ++i) {
        const auto region = Load<QM_RomImageRegion>(image + sizeof(QM_RomImageHeader) + i * sizeof(QM_RomImageRegion));
        if (region.size == 0) return QMTL_STATUS(QM_STS_INVALID_BUFFER);
        if (region.size > QM_FIRMWARE_REGION_MAX) return QMTL_STATUS(QMTL_STS_INVALID_BUFFER);
        // The controller takes whole flash sectors only: a region it would refuse must not
        // leave the regions before it flashed.
        if (region.size % kFirstChunkSize != 0) return QMTL_STATUS(QM_STS_INVALID_SECTOR_SIZE);
        if (uint64_t(region.offset) + region.size > UINT32_MAX + uint64_t(1)) return QMTL_STATUS(QM_STS_INVALID_BUFFER);
        dataEnd += region.size;
    }
    return dataEnd <= size ? QMTL_STS_SUCCESS : QMTL_STATUS(QM_STS_INVALID_BUFFER);
}

// The VR6600's on-board SATA controller has no flash of its own: its chip driver plays the
// flash window from host memory, where nothing written stays.  Its firmware cannot be updated.
bool HasNoFlashOfItsOwn(uint32_t vendor, uint32_t device) { return vendor == 0x182F && device == 0x000B; }

// Largest of 4096 ... 65536 that divides the region; 4096 when none does.
uint32_t ChunkSize(uint32_t regionSize) {
    uint32_t chunk = kFirstChunkSize;
    if (regionSize % kFirstChunkSize == 0) {
        while (chunk < kLargestChunkSize && regionSize % (chunk * 2) == 0) chunk *= 2;
    }
    return chunk;
}

}  // namespace

uint32_t QM_ApiGenCRC32(uint8_t* pBuffer, uint32_t BufferLengthInBytes) { return QM_GenCRC32(pBuffer, BufferLengthInBytes); }

QMTL_Status QM_ApiDirectCheckControllerPCIID(QM_Core_Info* pCoreInfo, uint64_t ControllerSerialNumber,
                                             uint32_t VendorID, uint32_t DeviceID, uint32_t Wait) {
    if (!pCoreInfo) return QMTL_STATUS(QMTL_STS_INVALID_PARAMETER);
    QM_Core core(pCoreInfo->NodeName, pCoreInfo->CoreName, 0);
    if (!core.Handle) return QMTL_STS_INVALID_CORE_HANDLE;
    if (core.QM_GetControllerDeviceIndex(ControllerSerialNumber) >= core.ControllerDeviceCount) {
        return QMTL_STATUS(QM_STS_CONTROLLER_DEVICE_NOT_FOUND);
    }
    WorkBuffer block(kFixedBlockSize);
    if (!block) return QMTL_STATUS(QM_STS_NO_MEMORY_AVAILABLE);
    QM_CfgWrite& cw = block.block();
    cw.SyncCommand = Wait;
    cw.CheckControllerPCIId.ControllerSerialNumber = ControllerSerialNumber;
    cw.CheckControllerPCIId.VendorID = VendorID;
    cw.CheckControllerPCIId.DeviceID = DeviceID;
    const QMTL_Status status = core.QM_ConfigWrite(block.data(), kFixedBlockSize, QM_CMD_CHECK_PCI_ID);
    return status == QMTL_STS_SUCCESS ? QMTL_STS_SUCCESS : QMTL_STATUS(QM_STS_INVALID_PCI_ID);
}

QMTL_Status QM_ApiUpdateFirmwareRegion(QM_Core_Info* pCoreInfo, char* pBuffer, uint32_t BufferSizeInBytes,
                                       uint32_t OffsetInBytes, uint64_t ControllerSerialNumber, uint32_t VendorID,
                                       uint32_t DeviceID, uint32_t Wait) {
    if (!pCoreInfo || !pBuffer || BufferSizeInBytes == 0) return QMTL_STATUS(QMTL_STS_INVALID_PARAMETER);
    if (BufferSizeInBytes > QM_FIRMWARE_REGION_MAX) return QMTL_STATUS(QMTL_STS_INVALID_BUFFER);
    // Flash offsets are 32 bits: a region running past them would wrap onto the flash's start.
    if (uint64_t(OffsetInBytes) + BufferSizeInBytes > UINT32_MAX + uint64_t(1)) {
        return QMTL_STATUS(QMTL_STS_INVALID_PARAMETER);
    }
    // A short last chunk would be refused after the chunks before it were flashed.  (A region
    // of one chunk is the core's to refuse: nothing of it is flashed.)
    if (BufferSizeInBytes > kFirstChunkSize && BufferSizeInBytes % kFirstChunkSize != 0) {
        return QMTL_STATUS(QM_STS_INVALID_SECTOR_SIZE);
    }
    if (HasNoFlashOfItsOwn(VendorID, DeviceID)) return QMTL_STATUS(QM_STS_NOT_SUPPORT);
    const uint32_t chunkSize = ChunkSize(BufferSizeInBytes);
    WorkBuffer block(QM_FIRMWARE_FRAME_BLOCK_SIZE);
    if (!block) return QMTL_STATUS(QM_STS_NO_MEMORY_AVAILABLE);
    QM_CfgWrite& cw = block.block();
    QMTL_Status status = QMTL_STS_SUCCESS;
    for (uint32_t chunkAt = 0; chunkAt < BufferSizeInBytes; chunkAt += chunkSize) {
        const uint32_t chunkBytes = std::min(chunkSize, BufferSizeInBytes - chunkAt);
        const uint32_t frames = (chunkBytes + QM_FIRMWARE_FRAME_MAX - 1) / QM_FIRMWARE_FRAME_MAX;
        const uint32_t crc = QM_GenCRC32(reinterpret_cast<const uint8_t*>(pBuffer + chunkAt), chunkBytes);
        for (uint32_t frame = 1; frame <= frames; ++frame) {
            const uint32_t frameAt = (frame - 1) * QM_FIRMWARE_FRAME_MAX;
            const uint32_t frameBytes = std::min(QM_FIRMWARE_FRAME_MAX, chunkBytes - frameAt);
            memset(block.data(), 0, QM_FIRMWARE_FRAME_BLOCK_SIZE);
            memcpy(block.bytes() + QM_FIRMWARE_FRAME_DATA_START, pBuffer + chunkAt + frameAt, frameBytes);
            cw.SyncCommand = Wait;
            QM_CW_UpdateFirmware& update = cw.UpdateFirmware;
            update.ControllerSerialNumber = ControllerSerialNumber;
            update.ProductID = 0;
            update.SizeInBytes = chunkBytes;
            update.FrameSizeInBytes = frameBytes;
            update.OffsetInBytes = OffsetInBytes + chunkAt;
            update.TotalSequence = frames;
            update.SequenceNumber = frame;
            update.DataStart = QM_FIRMWARE_FRAME_DATA_START;
            update.StartUpdate = frame == frames;
            update.Crc32 = crc;
            update.VendorID = VendorID;
            update.DeviceID = DeviceID;
            // Each frame (and each repeat of it) carries the generation of a configuration
            // read just before it.
            Write write{block.data(), QM_FIRMWARE_FRAME_BLOCK_SIZE, QM_CMD_UPDATE_FIRMWARE, false, 0};
            status = RunWrites(*pCoreInfo, write, kStaleWriteAttempts, [](QM_Core&) { return QMTL_STS_SUCCESS; }).status;
            // A partly written flash must not be reported as written.
            if (status != QMTL_STS_SUCCESS) return status;
        }
    }
    return status;
}

QMTL_Status QM_ApiUpdateFirmware(QM_Core_Info* pCoreInfo, char* pBuffer, uint32_t BufferSizeInBytes,
                                 uint64_t ControllerSerialNumber, uint32_t Wait) {
    if (!pCoreInfo) return QMTL_STATUS(QMTL_STS_INVALID_PARAMETER);
    if (!pBuffer || BufferSizeInBytes < sizeof(uint32_t) || BufferSizeInBytes % sizeof(uint32_t) ||
        Load<uint32_t>(pBuffer) != QM_ROM_IMAGE_COOKIE) {
        return QMTL_STATUS(QM_STS_INVALID_BUFFER);
    }
    if (!ChecksumHolds(pBuffer, BufferSizeInBytes)) return QMTL_STATUS(QM_STS_INVALID_CHECKSUM);
    if (BufferSizeInBytes < sizeof(QM_RomImageHeader)) return QMTL_STATUS(QM_STS_INVALID_BUFFER);
    const auto head = Load<QM_RomImageHeader>(pBuffer);
    if (head.pci_id_count == 0) return QMTL_STATUS(QM_STS_INVALID_PCI_ID);
    const QMTL_Status layout = CheckImageLayout(head, pBuffer, BufferSizeInBytes);
    if (layout != QMTL_STS_SUCCESS) return layout;

    QMTL_Status status = QMTL_STATUS(QM_STS_INVALID_PCI_ID);
    uint32_t accepted = head.pci_id_count;
    for (uint32_t i = 0; i < head.pci_id_count && accepted == head.pci_id_count; ++i) {
        status = QM_ApiDirectCheckControllerPCIID(pCoreInfo, ControllerSerialNumber, head.pci_id[i].Vendor,
                                                  head.pci_id[i].Device, Wait);
        if (status == QMTL_STS_SUCCESS) accepted = i;
    }
    if (accepted == head.pci_id_count) return status;

    uint32_t dataAt = head.image_start_offset;
    for (uint32_t i = 0; i < head.region_count; ++i) {
        const auto region = Load<QM_RomImageRegion>(pBuffer + sizeof(QM_RomImageHeader) + i * sizeof(QM_RomImageRegion));
        status = QM_ApiUpdateFirmwareRegion(pCoreInfo, pBuffer + dataAt, region.size, region.offset, ControllerSerialNumber,
                                            head.pci_id[accepted].Vendor, head.pci_id[accepted].Device, Wait);
        if (status != QMTL_STS_SUCCESS) return status;
        dataAt += region.size;
    }
    return QMTL_STS_SUCCESS;
}

QMTL_Status QM_ApiReadFirmware(QM_Core_Info* pCoreInfo, char* pBuffer, uint32_t BufferSizeInBytes,
                               uint32_t OffsetInBytes, uint32_t ProductID, uint64_t ControllerSerialNumber,
                               uint32_t Wait) {
    if (!pCoreInfo || !pBuffer || BufferSizeInBytes == 0) return QMTL_STATUS(QMTL_STS_INVALID_PARAMETER);
    if (BufferSizeInBytes > QM_FIRMWARE_READ_MAX) return QMTL_STATUS(QMTL_STS_INVALID_BUFFER);
    QM_Core core(pCoreInfo->NodeName, pCoreInfo->CoreName, 0);
    if (!core.Handle) return QMTL_STS_INVALID_CORE_HANDLE;
    return StagedRead(core, QM_CMD_READ_CONTROLLER_FIRMWARE, BufferSizeInBytes, pBuffer, BufferSizeInBytes,
                      QMTL_STATUS(QM_STS_NO_MEMORY_AVAILABLE), [&](QM_CfgWrite& staged) {
                          staged.SyncCommand = Wait;
                          QM_WpReadControllerFirmware& read = staged.WritePartOfRead.ReadControllerFirmware;
                          read.ControllerSerialNumber = ControllerSerialNumber;
                          read.ProductID = ProductID;
                          read.SizeInBytes = BufferSizeInBytes;
                          read.OffsetInBytes = OffsetInBytes;
                      });
}

uint64_t QM_FindControllerSerialNumber(QM_Core_Info* pCoreInfo, uint32_t ControllerNumber) {
    if (!pCoreInfo) return 0;
    QM_Core core(pCoreInfo->NodeName, pCoreInfo->CoreName, 0);
    if (!core.Handle || ControllerNumber >= core.ControllerDeviceCount) return 0;
    return core.ControllerDeviceArray[ControllerNumber]->SerialNumber;
}
