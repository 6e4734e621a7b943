// Flash memory of the controllers: the table of supported flash chips, JEDEC
// identification, sector erase, byte programming and buffered I/O over a controller's
// two flash byte operations, and the CRC-32 of firmware images.
#ifndef QM_FLASH_H
#define QM_FLASH_H

#include <cstdint>

#include "qm_hw_common.h"

#pragma pack(push, 4)
struct QM_CMOS_FLASH_MEMORY {
    uint16_t MakerId;
    uint16_t DeviceId;
    uint16_t Unlock1;
    uint16_t Unlock2;
    uint32_t SectorSize;
    uint32_t ProgramDelayNs;
    char Name[20];
};
static_assert(sizeof(QM_CMOS_FLASH_MEMORY) == 36);
#pragma pack(pop)

constexpr uint16_t QM_CMOS_FLASH_MEMORY_TABLE_SIZE = 7;  // also the row index of "no known chip"
constexpr uint16_t QM_FLASH_MODE_READ = 1;
constexpr uint16_t QM_FLASH_MODE_WRITE = 2;
extern const QM_CMOS_FLASH_MEMORY QM_CMOS_FLASH_MEMORY_Table[QM_CMOS_FLASH_MEMORY_TABLE_SIZE];

uint32_t QM_GenCRC32(const uint8_t* data, uint32_t length);
void QM_DelayNanoSeconds(uint32_t nanoseconds);
uint16_t QM_FindFlashChipType(QM_CMOS_FLASH_FUNCTION* functions, void* adapter);
void QM_FlashEraseOneSector(QM_CMOS_FLASH_FUNCTION* functions, void* adapter, uint16_t row, uint32_t sectorAddress);
void QM_CheckEraseDone(QM_CMOS_FLASH_FUNCTION* functions, void* adapter, uint32_t address);
uint32_t QM_FlashProgramByte(QM_CMOS_FLASH_FUNCTION* functions, void* adapter, uint16_t row, uint32_t address,
                             uint8_t value);
uint32_t QM_FlashBufferIO(QM_CMOS_FLASH_FUNCTION* functions, void* adapter, uint16_t mode, uint16_t row,
                          uint32_t address, uint8_t* buffer, uint32_t length);

#endif
