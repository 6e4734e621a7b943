// Flash layer of the controllers over their two flash byte operations: chip
// identification, sector erase, byte programming, buffered I/O, and the firmware read and
// update of the management side.
#include "qm_flash.h"

#include <cstring>

#include "qm_heap.h"
#include "qm_hw_common.h"
#include "qm_hw_os.h"
#include "qm_init.h"

namespace {

// Drives the controllers' flash chips through a byte read and a byte write operation.
// QM_FindFlashChipType finds the table row that the other routines need for unlock addresses,
// delays and sizes. The management read copies flash through a CPU buffer into the request's
// scatter list. The management update collects frames in the controller's pFirmwareImage over
// several calls; the frame with StartUpdate set has the chunk checked, then erased, programmed and
// verified sector by sector. The image and its entry in FirmwareImageBytes must change together.
constexpr uint8_t kUnlockData1 = 0xAA;
constexpr uint8_t kUnlockData2 = 0x55;
constexpr uint8_t kIdEnter = 0x90;
constexpr uint8_t kIdExit = 0xF0;
constexpr uint8_t kEraseSetup = 0x80;
constexpr uint8_t kSectorErase = 0x30;
constexpr uint8_t kProgram = 0xA0;
constexpr uint8_t kToggleBit = 0x40;
constexpr uint8_t kDataPollBit = 0x80;
constexpr uint32_t kMakerAddress = 0;
constexpr uint32_t kDeviceAddress = 1;
// With a delay of 1 microsecond per poll, this limits the wait for an erase to roughly 134 seconds
// plus the time of the reads.
constexpr uint32_t kEraseDonePolls = 0x7FFFFFF;
constexpr uint32_t kProgramTries = 5;
// Polls per programming try: five tries make at most 163,835 reads for one byte.
constexpr uint32_t kDataPolls = 32767;
constexpr uint32_t kSectorTries = 10;
constexpr uint32_t kReadTries = 10;

// Bytes of the chunk buffer each controller holds while an update is under way.
uint32_t FirmwareImageBytes[QM_HW_MAX_CONTROLLERS];

// QM_FindFlashChipType returns the table size when nothing matched, and that value fails this
// test.
bool KnownRow(uint16_t row) { return row < QM_CMOS_FLASH_MEMORY_TABLE_SIZE; }

// The three command cycles of the chip's software command sequence.
void CommandCycle(QM_CMOS_FLASH_FUNCTION* f, void* adapter, const QM_CMOS_FLASH_MEMORY& chip, uint8_t command) {
    // The chip accepts the command only after both unlock writes, in this order and at the
    // addresses of its own row.
    f->WriteByte(adapter, chip.Unlock1, kUnlockData1);
    f->WriteByte(adapter, chip.Unlock2, kUnlockData2);
    f->WriteByte(adapter, chip.Unlock1, command);
}

QM_HW_CommonCtrlInfo* FindControllerBySerial(uint64_t serial) {
    for (uint32_t i = 0; i < QM_CommonCtrlInfoCount && i < QM_HW_MAX_CONTROLLERS; i++) {
        QM_HW_CommonCtrlInfo* k = QM_AllControllerInfo[i];
        if (k != nullptr && k->SerialNumber == serial) return k;
    }
    return nullptr;
}

void* AdapterOf(QM_HW_CommonCtrlInfo* k) { return k->AdapterArea; }

// Indexes the table unchecked, so the row must have passed KnownRow.
uint16_t SectorSizeOf(uint16_t row) { return static_cast<uint16_t>(QM_CMOS_FLASH_MEMORY_Table[row].SectorSize); }

// A range of a known chip that runs past its end: the chip would take the addresses beyond as
// its first ones again.
bool PastTheEnd(uint16_t row, uint32_t offset, uint32_t bytes) {
    // The 64-bit sum keeps offset 0xFFFFFFFF plus 2 bytes from wrapping to 1. A range ending
    // exactly at the chip's size is accepted, and an unknown row yields false, so a caller that
    // needs a known chip tests for it separately.
    return KnownRow(row) && uint64_t(offset) + bytes > QM_CMOS_FLASH_MEMORY_Size[row];
}

void FreeImage(QM_HW_CommonCtrlInfo* k) {
    if (k->pFirmwareImage) QM_InternalFree(k->pFirmwareImage);
    k->pFirmwareImage = nullptr;
    // Clearing the size with the pointer makes the next frame start a new chunk.
    FirmwareImageBytes[k->Index % QM_HW_MAX_CONTROLLERS] = 0;
}

// Erases, programs, reads back and compares one sector, up to ten times.  Status 1 when it
// verified, else the status of the last try.
uint32_t FlashOneSector(QM_HW_CommonCtrlInfo* k, uint32_t address, const uint8_t* image, uint8_t* readBack,
                        uint32_t bytes) {
    QM_CMOS_FLASH_FUNCTION* f = &k->FlashFunctions;
    const uint16_t row = k->FlashChipIndex;
    uint32_t status = QM_STS_WRITE_SECTOR_ERROR;
    for (uint32_t attempt = 0; attempt < kSectorTries; attempt++) {
        if (attempt > 0) QM_HW_OS_DebugPrintf("QM_HW_CMN_UpdateControllerFirmware - retry - %d\n", attempt);
        // The erase reports no result; if it did not finish, programming or the comparison below
        // has to reveal it. It is repeated on every try because programming cannot turn 0 bits
        // back into 1.
        QM_FlashEraseOneSector(f, AdapterOf(k), row, address);
        // The const_cast holds because write mode only reads from the buffer.
        if (QM_FlashBufferIO(f, AdapterOf(k), QM_FLASH_MODE_WRITE, row, address, const_cast<uint8_t*>(image), bytes) !=
            QM_FLASH_PROGRAM_OK) {
            QM_HW_OS_DebugPrintf("QM_HW_CMN_UpdateControllerFirmware - write sector failed\n");
            status = QM_STS_WRITE_SECTOR_ERROR;
            continue;
        }
        if (QM_FlashBufferIO(f, AdapterOf(k), QM_FLASH_MODE_READ, row, address, readBack, bytes) != 0) {
            QM_HW_OS_DebugPrintf("QM_HW_CMN_UpdateControllerFirmware - read sector failed\n");
            status = QM_STS_READ_SECTOR_ERROR;
            continue;
        }
        // The whole sector is compared, which also covers the 0xFF bytes that programming skips.
        if (std::memcmp(readBack, image, bytes) != 0) {
            QM_HW_OS_DebugPrintf("QM_HW_CMN_UpdateControllerFirmware - read verify failed\n");
            status = QM_STS_READ_SECTOR_ERROR;
            continue;
        }
        return QM_STS_SUCCESS;
    }
    return status;
}

}  // namespace

void QM_DelayNanoSeconds(uint32_t nanoseconds) {
    // Dividing by 1024 approximates microseconds and rounds down: 5000 ns becomes 4, and anything
    // below 2048 ns, zero included, becomes 1.
    const uint32_t microseconds = nanoseconds / 1024;
    QM_HW_OS_DelayMicroSeconds(microseconds == 0 ? 1 : microseconds);
}

// Tries each row's unlock addresses in turn, since a chip answers only to its own. Returns the
// first row whose maker and device ids both match, or the table size if none does or an operation
// is missing.
uint16_t QM_FindFlashChipType(QM_CMOS_FLASH_FUNCTION* f, void* adapter) {
    if (!f->ReadByte || !f->WriteByte) return QM_CMOS_FLASH_MEMORY_TABLE_SIZE;
    for (uint16_t row = 0; row < QM_CMOS_FLASH_MEMORY_TABLE_SIZE; row++) {
        const QM_CMOS_FLASH_MEMORY& chip = QM_CMOS_FLASH_MEMORY_Table[row];
        CommandCycle(f, adapter, chip, kIdEnter);
        QM_DelayNanoSeconds(chip.ProgramDelayNs);
        const uint8_t maker = f->ReadByte(adapter, kMakerAddress);
        const uint8_t device = f->ReadByte(adapter, kDeviceAddress);
        // Identification mode is left before the comparison, so on a match too; otherwise later
        // reads would return ids instead of flash contents.
        CommandCycle(f, adapter, chip, kIdExit);
        if (maker == chip.MakerId && device == chip.DeviceId) return row;
    }
    return QM_CMOS_FLASH_MEMORY_TABLE_SIZE;
}

void QM_FlashEraseOneSector(QM_CMOS_FLASH_FUNCTION* f, void* adapter, uint16_t row, uint32_t sectorAddress) {
    if (!KnownRow(row)) return;
    const QM_CMOS_FLASH_MEMORY& chip = QM_CMOS_FLASH_MEMORY_Table[row];
    // An erase takes six writes: this three-write setup, a second unlock pair, and the erase
    // command written to the sector's own address, which selects the sector.
    CommandCycle(f, adapter, chip, kEraseSetup);
    f->WriteByte(adapter, chip.Unlock1, kUnlockData1);
    f->WriteByte(adapter, chip.Unlock2, kUnlockData2);
    f->WriteByte(adapter, sectorAddress, kSectorErase);
    QM_CheckEraseDone(f, adapter, sectorAddress);
}

// Waits until two successive reads show the same toggle bit. It also returns when the poll limit
// is reached, and the caller cannot tell the two apart.
void QM_CheckEraseDone(QM_CMOS_FLASH_FUNCTION* f, void* adapter, uint32_t address) {
    // The toggle bit changes on every read while the erase runs.
    uint8_t previous = f->ReadByte(adapter, address) & kToggleBit;
    for (uint32_t i = 0; i < kEraseDonePolls; i++) {
        QM_HW_OS_DelayMicroSeconds(1);
        const uint8_t current = f->ReadByte(adapter, address) & kToggleBit;
        if (current == previous) return;
        previous = current;
    }
}

uint32_t QM_FlashProgramByte(QM_CMOS_FLASH_FUNCTION* f, void* adapter, uint16_t row, uint32_t address,
                             uint8_t value) {
    // This holds only if the sector was erased beforehand. As the test comes first, 0xFF succeeds
    // even for an unknown row.
    if (value == 0xFF) return QM_FLASH_PROGRAM_OK;  // an erased byte already holds it
    if (!KnownRow(row)) return QM_FLASH_PROGRAM_UNKNOWN_CHIP;
    const QM_CMOS_FLASH_MEMORY& chip = QM_CMOS_FLASH_MEMORY_Table[row];
    for (uint32_t attempt = 0; attempt < kProgramTries; attempt++) {
        CommandCycle(f, adapter, chip, kProgram);
        f->WriteByte(adapter, address, value);
        QM_DelayNanoSeconds(chip.ProgramDelayNs);
        // Data polling: bit 7 reads inverted until the program has ended.
        for (uint32_t i = 0; i < kDataPolls; i++) {
            // For value 0x5A, bit 7 reads 1 while the chip is busy and 0 once it is done. The full
            // comparison is still needed because the other bits may settle later than bit 7.
            const uint8_t read = f->ReadByte(adapter, address);
            if ((read & kDataPollBit) == (value & kDataPollBit) && read == value) return QM_FLASH_PROGRAM_OK;
        }
    }
    return QM_FLASH_PROGRAM_FAILED;
}

// A write stops at the first byte that fails and returns its code, leaving the earlier bytes
// programmed. A read has no failure result, and any other mode touches nothing and returns 0.
uint32_t QM_FlashBufferIO(QM_CMOS_FLASH_FUNCTION* f, void* adapter, uint16_t mode, uint16_t row, uint32_t address,
                          uint8_t* buffer, uint32_t length) {
    for (uint32_t i = 0; i < length; i++) {
        if (mode == QM_FLASH_MODE_READ) {
            buffer[i] = f->ReadByte(adapter, address + i);
        } else if (mode == QM_FLASH_MODE_WRITE) {
            const uint32_t result = QM_FlashProgramByte(f, adapter, row, address + i, buffer[i]);
            if (result != QM_FLASH_PROGRAM_OK) return result;
        }
    }
    return 0;
}

// ---- management operations -------------------------------------------------------------------

void QM_HW_CMN_ReadControllerFirmware(QM_Ioc* request, const QM_WpReadControllerFirmware* parameters) {
    // Flash is read into this CPU buffer first, because the destination may lie in another memory
    // that only pMidMemCopy reaches. Each exit below must free it; the outcome goes into
    // ReturnStatus.
    auto* block = static_cast<uint8_t*>(QM_InternalMalloc(QM_FIRMWARE_READ_BLOCK_BYTES));
    if (block == nullptr) {
        QM_HW_OS_DebugPrintf("QM_HW_CMN_ReadControllerFirmware - cannot allocate memory\n");
        request->ReturnStatus = QM_STS_NO_MEMORY_AVAILABLE;
        return;
    }
    QM_HW_CommonCtrlInfo* k = FindControllerBySerial(parameters->ControllerSerialNumber);
    if (k == nullptr) {
        QM_HW_OS_DebugPrintf("QM_HW_CMN_ReadControllerFirmware - Conteroller device not found\n");
        request->ReturnStatus = QM_STS_CONTROLLER_DEVICE_NOT_FOUND;
        QM_InternalFree(block);
        return;
    }
    QM_HW_OS_DebugPrintf("QM_HW_CMN_ReadControllerFirmware - Read Controller %d\n", k->Index);
    if (PastTheEnd(k->FlashChipIndex, parameters->OffsetInBytes, parameters->SizeInBytes)) {
        QM_HW_OS_DebugPrintf("QM_HW_CMN_ReadControllerFirmware - beyond the end of the flash\n");
        request->ReturnStatus = QM_STS_OUT_OF_BOUNDS;
        QM_InternalFree(block);
        return;
    }

    uint32_t remaining = parameters->SizeInBytes;
    uint32_t address = parameters->OffsetInBytes;
    QM_AddrList* list = request->pAddrList;
    uint32_t element = 0;
    uint32_t used = 0;  // bytes of the current element already filled
    // Each pass moves one piece, limited by the bytes left, the CPU buffer and the room in the
    // current element.
    while (remaining > 0) {
        // The destination moves on when its element is full; the chain's end stops the read.
        while (list != nullptr && used >= list->pAddr[element].Size) {
            used = 0;
            // After its last element a list continues in pMoreAddr. Elements of size 0 are passed
            // over by the same loop.
            if (++element == QM_ADDR_LIST_ELEMENTS) {
                element = 0;
                list = list->pMoreAddr;
            }
        }
        if (list == nullptr) break;
        uint32_t n = remaining < QM_FIRMWARE_READ_BLOCK_BYTES ? remaining : QM_FIRMWARE_READ_BLOCK_BYTES;
        // An element of 512 bytes with 100 already filled takes at most 412 more. The piece is
        // never empty, because the loop above stops only at an element with room, so each pass
        // makes progress.
        if (n > list->pAddr[element].Size - used) n = list->pAddr[element].Size - used;
        bool read = false;
        for (uint32_t attempt = 0; attempt < kReadTries && !read; attempt++) {
            if (attempt > 0) QM_HW_OS_DebugPrintf("QM_HW_CMN_ReadControllerFirmware - retry - %d\n", attempt);
            read = QM_FlashBufferIO(&k->FlashFunctions, AdapterOf(k), QM_FLASH_MODE_READ, k->FlashChipIndex, address,
                                    block, n) == 0;
        }
        if (!read) break;
        QM_pInitStruct->pMidMemCopy(list->pAddr[element].PhysicalAddr + used, QM_PtrToU32(block), list->MemoryId,
                                    QM_CpuMemoryId, n);
        used += n;
        address += n;
        remaining -= n;
    }
    // A scatter chain shorter than the requested size also ends as a read error, with the part
    // that fitted already copied. A request for 0 bytes succeeds.
    request->ReturnStatus = remaining == 0 ? QM_STS_SUCCESS : QM_STS_READ_SECTOR_ERROR;
    QM_InternalFree(block);
}

// Takes one frame per call. Success means "stored" for an ordinary frame and "flashed and
// verified" for the one with StartUpdate set.
uint32_t QM_HW_CMN_UpdateControllerFirmware(const QM_CW_UpdateFirmware* frame, const uint8_t* data) {
    QM_HW_CommonCtrlInfo* k = FindControllerBySerial(frame->ControllerSerialNumber);
    if (k == nullptr) {
        QM_HW_OS_DebugPrintf("QM_HW_CMN_UpdateControllerFirmware - Conteroller device not found\n");
        return QM_STS_CONTROLLER_DEVICE_NOT_FOUND;
    }
    QM_HW_OS_DebugPrintf("QM_HW_CMN_UpdateControllerFirmware - Update Controller %d\n", k->Index);

    const uint8_t* pci = k->AdapterInfo.PciHeader;
    // The header is little-endian: bytes 0x34, 0x12 give 0x1234. Only the low 16 bits of the
    // frame's ids take part in the comparison, which keeps an image for another controller type
    // out of the flash.
    const uint32_t vendor = pci[0] | pci[1] << 8;
    const uint32_t device = pci[2] | pci[3] << 8;
    if ((frame->VendorID & 0xFFFF) != vendor || (frame->DeviceID & 0xFFFF) != device) return QM_STS_INVALID_PCI_ID;

    // Numbers start at 1; a 0 would underflow in the subtraction that computes the frame's place.
    if (frame->SequenceNumber < 1 || frame->SequenceNumber > frame->TotalSequence) {
        QM_HW_OS_DebugPrintf("QM_HW_CMN_UpdateControllerFirmware - invalid sequence number\n");
        return QM_STS_INVALID_SEQUENCE_NUMBER;
    }
    const uint16_t row = k->FlashChipIndex;
    QM_HW_OS_DebugPrintf("flash chip type %x\n", row);
    // Without a known chip there is no sector size to flash by.
    if (!KnownRow(row)) {
        FreeImage(k);
        return QM_STS_INVALID_SECTOR_SIZE;
    }
    const uint32_t sectorSize = SectorSizeOf(row);
    QM_HW_OS_DebugPrintf("sectorsize %d , offset %x\n", sectorSize, frame->OffsetInBytes);
    // Sectors are erased whole, so a chunk has to begin on a sector boundary. Frames already
    // stored stay in place after this refusal.
    if (frame->OffsetInBytes % sectorSize != 0) {
        QM_HW_OS_DebugPrintf("QM_HW_CMN_UpdateControllerFirmware - unaligned offset\n");
        return QM_STS_UNALIGN_OFFSET;
    }
    // Refused at every frame, so nothing of such a chunk is stored, erased or written.
    if (PastTheEnd(row, frame->OffsetInBytes, frame->SizeInBytes)) {
        QM_HW_OS_DebugPrintf("QM_HW_CMN_UpdateControllerFirmware - chunk beyond the end of the flash\n");
        return QM_STS_OUT_OF_BOUNDS;
    }

    // A reference, so that the reset in FreeImage and the assignment after the allocation act on
    // the same counter.
    uint32_t& imageBytes = FirmwareImageBytes[k->Index % QM_HW_MAX_CONTROLLERS];
    // A frame of another size belongs to a new chunk: the one left unfinished is dropped.
    if (k->pFirmwareImage && imageBytes != frame->SizeInBytes) FreeImage(k);
    // A frame whose data would not fit in the chunk is refused before anything is stored.
    const uint64_t place = static_cast<uint64_t>(frame->SequenceNumber - 1) * QM_FIRMWARE_FRAME_BYTES;
    // This check bounds the memcpy below. Frame 3, for instance, starts at twice
    // QM_FIRMWARE_FRAME_BYTES, and its end may reach SizeInBytes but not pass it.
    if (frame->FrameSizeInBytes > QM_FIRMWARE_FRAME_BYTES || place + frame->FrameSizeInBytes > frame->SizeInBytes) {
        QM_HW_OS_DebugPrintf("QM_HW_CMN_UpdateControllerFirmware - invalid sequence number\n");
        return QM_STS_INVALID_SEQUENCE_NUMBER;
    }
    if (!k->pFirmwareImage) {
        k->pFirmwareImage = static_cast<uint8_t*>(QM_InternalMalloc(frame->SizeInBytes));
        if (!k->pFirmwareImage) {
            QM_HW_OS_DebugPrintf("QM_HW_CMN_UpdateControllerFirmware - cannot allocate memory\n");
            return QM_STS_NO_MEMORY_AVAILABLE;
        }
        imageBytes = frame->SizeInBytes;
    }
    uint8_t* image = k->pFirmwareImage;
    // The place comes from the sequence number alone, so frames may arrive in any order and a
    // repeated one overwrites itself. The data must hold at least FrameSizeInBytes bytes.
    std::memcpy(image + place, data, frame->FrameSizeInBytes);
    // The frame that starts the update has to come last, as the checks below take the chunk as
    // complete.
    if (frame->StartUpdate == 0) return QM_STS_SUCCESS;

    uint32_t status = QM_STS_SUCCESS;
    // Arrivals are not counted, so this checksum over the whole chunk is what reveals a frame that
    // never came.
    const uint32_t crc = QM_GenCRC32(image, frame->SizeInBytes);
    if (crc == frame->Crc32) {
        QM_HW_OS_DebugPrintf("QM_HW_CMN_UpdateControllerFirmware - CRC = 0x%x\n", crc);
    } else {
        QM_HW_OS_DebugPrintf("QM_HW_CMN_UpdateControllerFirmware - invalid CRC - calculate 0x%x, expect 0x%x\n", crc,
                             frame->Crc32);
        status = QM_STS_CRC_ERROR;
    }
    // A size error replaces a CRC error in the status when both occur.
    if (frame->SizeInBytes < sectorSize) {
        QM_HW_OS_DebugPrintf("QM_HW_CMN_UpdateControllerFirmware - buffer size smaller than sector size\n");
        status = QM_STS_INVALID_SECTOR_SIZE;
    } else if (frame->SizeInBytes % sectorSize != 0) {
        QM_HW_OS_DebugPrintf("QM_HW_CMN_UpdateControllerFirmware - un-align buffer size\n");
        status = QM_STS_INVALID_SECTOR_SIZE;
    }
    // Nothing has been erased yet, so a rejected chunk leaves the flash untouched. Its image is
    // dropped, and the client has to send every frame again.
    if (status != QM_STS_SUCCESS) {
        FreeImage(k);
        return status;
    }

    auto* readBack = static_cast<uint8_t*>(QM_InternalMalloc(sectorSize));
    if (readBack == nullptr) {
        QM_HW_OS_DebugPrintf("QM_HW_CMN_UpdateControllerFirmware - cannot allocate memory\n");
        FreeImage(k);
        return QM_STS_NO_MEMORY_AVAILABLE;
    }
    // With sectors of 4096 bytes, a chunk of 12288 is flashed at offsets 0, 4096 and 8192. The
    // size check above ensures the last sector is filled completely.
    for (uint32_t offset = 0; offset < frame->SizeInBytes; offset += sectorSize) {
        const uint32_t result = FlashOneSector(k, frame->OffsetInBytes + offset, image + offset, readBack, sectorSize);
        // A failed sector does not stop the others. The status keeps the latest failure, and later
        // successes do not clear it.
        if (result != QM_STS_SUCCESS) status = result;
    }
    QM_InternalFree(readBack);
    // The image goes after a failed update too, so another attempt begins with the first frame.
    FreeImage(k);
    return status;
}
