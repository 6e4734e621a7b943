// Flash memory of the controllers: the table of supported flash chips, JEDEC
// identification, sector erase, byte programming and buffered I/O over a controller's
// two flash byte operations, the CRC-32 of firmware images, and the firmware read and
// update the management side asks for.
#ifndef QM_FLASH_H
#define QM_FLASH_H

#include <cstddef>
#include <cstdint>

#include "qm_flashparts.h"
#include "qm_hw_common.h"

constexpr uint16_t QM_FLASH_MODE_READ = 1;
constexpr uint16_t QM_FLASH_MODE_WRITE = 2;
// Results of a byte program.
constexpr uint32_t QM_FLASH_PROGRAM_OK = 0;
constexpr uint32_t QM_FLASH_PROGRAM_FAILED = 1;
constexpr uint32_t QM_FLASH_PROGRAM_UNKNOWN_CHIP = 2;

constexpr uint32_t QM_FIRMWARE_FRAME_BYTES = 4096;  // frames sit at multiples of this in a chunk
constexpr uint32_t QM_FIRMWARE_READ_BLOCK_BYTES = 16384;

#pragma pack(push, 4)
// One firmware frame as the management library sends it (payload of the update command).
struct QM_CW_UpdateFirmware {
    uint64_t ControllerSerialNumber;
    uint32_t ProductID;
    uint32_t SizeInBytes;       // bytes of the chunk
    uint32_t FrameSizeInBytes;  // bytes of data in this frame
    uint32_t OffsetInBytes;     // flash offset of the chunk
    uint32_t TotalSequence;     // frames of the chunk
    uint32_t SequenceNumber;    // 1-based
    uint32_t DataStart;         // offset of the frame data in the command block
    uint32_t StartUpdate;       // non-zero on the chunk's last frame
    uint32_t Crc32;             // of the whole chunk
    uint32_t VendorID;
    uint32_t DeviceID;
};
static_assert(sizeof(QM_CW_UpdateFirmware) == 52);
static_assert(offsetof(QM_CW_UpdateFirmware, SizeInBytes) == 12);
static_assert(offsetof(QM_CW_UpdateFirmware, Crc32) == 40);
static_assert(offsetof(QM_CW_UpdateFirmware, DeviceID) == 48);

// Parameters of a staged firmware read.
struct QM_WpReadControllerFirmware {
    uint64_t ControllerSerialNumber;
    uint32_t ProductID;
    uint32_t SizeInBytes;
    uint32_t OffsetInBytes;  // flash offset
};
static_assert(sizeof(QM_WpReadControllerFirmware) == 20);
#pragma pack(pop)

void QM_DelayNanoSeconds(uint32_t nanoseconds);
uint16_t QM_FindFlashChipType(QM_CMOS_FLASH_FUNCTION* functions, void* adapter);
void QM_FlashEraseOneSector(QM_CMOS_FLASH_FUNCTION* functions, void* adapter, uint16_t row, uint32_t sectorAddress);
void QM_CheckEraseDone(QM_CMOS_FLASH_FUNCTION* functions, void* adapter, uint32_t address);
uint32_t QM_FlashProgramByte(QM_CMOS_FLASH_FUNCTION* functions, void* adapter, uint16_t row, uint32_t address,
                             uint8_t value);
uint32_t QM_FlashBufferIO(QM_CMOS_FLASH_FUNCTION* functions, void* adapter, uint16_t mode, uint16_t row,
                          uint32_t address, uint8_t* buffer, uint32_t length);

// Reads SizeInBytes of the named controller's flash into the request's scatter list; the
// status goes into the request.
void QM_HW_CMN_ReadControllerFirmware(QM_Ioc* request, const QM_WpReadControllerFirmware* parameters);
// Takes one frame of a firmware chunk; the last frame checks and flashes the chunk.
// Returns the status of the frame.
uint32_t QM_HW_CMN_UpdateControllerFirmware(const QM_CW_UpdateFirmware* frame, const uint8_t* data);

#endif
