// The flash chips a controller board may carry, as the firmware tools and the hardware
// layer know them, and the CRC-32 that guards firmware images on their way to the flash.
#ifndef QM_FLASHPARTS_H
#define QM_FLASHPARTS_H

#include <cstddef>
#include <cstdint>

#pragma pack(push, 4)
// One supported flash chip: its JEDEC ids, the two unlock addresses of its command cycles,
// the erase sector size and the time a byte program takes.
struct QM_CMOS_FLASH_MEMORY {
    uint16_t MakerId;
    uint16_t DeviceId;
    uint16_t Unlock1;
    uint16_t Unlock2;
    uint32_t SectorSize;      // bytes; used as a 16-bit value
    uint32_t ProgramDelayNs;
    char Name[20];
};
static_assert(sizeof(QM_CMOS_FLASH_MEMORY) == 36);
static_assert(offsetof(QM_CMOS_FLASH_MEMORY, SectorSize) == 8);
static_assert(offsetof(QM_CMOS_FLASH_MEMORY, Name) == 16);
#pragma pack(pop)

constexpr uint16_t QM_CMOS_FLASH_MEMORY_TABLE_SIZE = 7;  // also the row index of "no known chip"
extern const QM_CMOS_FLASH_MEMORY QM_CMOS_FLASH_MEMORY_Table[QM_CMOS_FLASH_MEMORY_TABLE_SIZE];
// Bytes of each chip of the table, by row, from its part type.  A chip decodes no address
// line beyond its size: an address past the end reaches its start again.
extern const uint32_t QM_CMOS_FLASH_MEMORY_Size[QM_CMOS_FLASH_MEMORY_TABLE_SIZE];

// ---- CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320, initial value and final
// complement 0xFFFFFFFF); the table is built on first use. ----
extern uint32_t QM_CRC32_Table[256];
extern uint32_t QM_CRC32_TableInit;
void QM_CRC_InitTable();
uint32_t QM_GenCRC32(const uint8_t* data, uint32_t length);

#endif
