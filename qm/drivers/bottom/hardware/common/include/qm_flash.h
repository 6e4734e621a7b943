// Flash memory of the controllers: the table of supported flash chips, JEDEC
// identification, sector erase, byte programming and buffered I/O over a controller's
// two flash byte operations, the CRC-32 of firmware images, and the firmware read and
// update the management side asks for.
#ifndef QM_FLASH_H
#define QM_FLASH_H

#include <cstddef>
#include <cstdint>

#include "qm_configio.h"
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
