// Supported flash chips and the CRC-32 of firmware images.
#include "qm_flashparts.h"

const QM_CMOS_FLASH_MEMORY QM_CMOS_FLASH_MEMORY_Table[QM_CMOS_FLASH_MEMORY_TABLE_SIZE] = {
    {0xDA, 0xB0, 0x5555, 0x2AAA, 4096, 150, "80Ruririvu"},
    {0xBF, 0x5B, 0x5555, 0x2AAA, 4096, 150, "SST49LF080"},
    {0xBF, 0x51, 0x5555, 0x2AAA, 4096, 150, "SST49LF040"},
    {0xBF, 0x52, 0x5555, 0x2AAA, 4096, 150, "SST49LF020"},
    {0x9D, 0x1C, 0x0555, 0x02AA, 4096, 150, "PM39F010"},
    {0x01, 0x20, 0x5555, 0x2AAA, 16384, 150, "AM29F010B"},
    {0x01, 0x6E, 0x5555, 0x2AAA, 16384, 150, "AM29LV010"},
};

// 8, 4 and 2 Mbit for the SST49LF080/040/020, 1 Mbit for the three 010 parts.  The part of row
// 0 names no density: it is held to 2 Mbit, so that at worst an update is refused, never
// wrapped.
const uint32_t QM_CMOS_FLASH_MEMORY_Size[QM_CMOS_FLASH_MEMORY_TABLE_SIZE] = {
    256 * 1024, 1024 * 1024, 512 * 1024, 256 * 1024, 128 * 1024, 128 * 1024, 128 * 1024,
};

uint32_t QM_CRC32_Table[256];
uint32_t QM_CRC32_TableInit;

void QM_CRC_InitTable() {
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t c = n;
        for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        QM_CRC32_Table[n] = c;
    }
    QM_CRC32_TableInit = 1;
}

uint32_t QM_GenCRC32(const uint8_t* data, uint32_t length) {
    if (!QM_CRC32_TableInit) QM_CRC_InitTable();
    uint32_t crc = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < length; i++) crc = QM_CRC32_Table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}
