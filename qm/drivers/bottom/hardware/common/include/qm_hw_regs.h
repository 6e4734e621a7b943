// Register map of the KV chip family (ZA0241 and the VR6600 SATA controller) as the
// hardware layer programs it through the MMIO window (BAR 5), and the ATA codes the
// layer sends to the drives behind the ports.
#ifndef QM_HW_REGS_H
#define QM_HW_REGS_H

#include <cstdint>

// ---- port register window: register base + port x QM_KV_PORT_STRIDE -------------------
constexpr uint32_t QM_KV_PORT_STRIDE = 0x100;
constexpr uint32_t QM_KV_MAX_PORTS = 8;

// Task file.  In 48-bit mode count and LBA registers take 16-bit writes whose high byte
// is the earlier byte of the pair.
constexpr uint32_t QM_KV_REG_DATA = 0x00;       // 16-bit PIO data
constexpr uint32_t QM_KV_REG_ERROR = 0x04;      // read
constexpr uint32_t QM_KV_REG_FEATURES = 0x04;   // write
constexpr uint32_t QM_KV_REG_COUNT = 0x08;
constexpr uint32_t QM_KV_REG_LBA_LOW = 0x0C;
constexpr uint32_t QM_KV_REG_LBA_MID = 0x10;
constexpr uint32_t QM_KV_REG_LBA_HIGH = 0x14;
constexpr uint32_t QM_KV_REG_DEVICE = 0x18;
constexpr uint32_t QM_KV_REG_STATUS = 0x1C;     // read
constexpr uint32_t QM_KV_REG_COMMAND = 0x1C;    // write
constexpr uint32_t QM_KV_REG_ALT_STATUS = 0x20; // read
constexpr uint32_t QM_KV_REG_DEV_CONTROL = 0x20;  // write

// SATA status and control.
constexpr uint32_t QM_KV_REG_SSTATUS = 0x40;    // SCR0
constexpr uint32_t QM_KV_REG_SERROR = 0x44;     // SCR1
constexpr uint32_t QM_KV_REG_SCONTROL = 0x48;   // SCR2
constexpr uint32_t QM_KV_REG_SACTIVE = 0x4C;
constexpr uint32_t QM_KV_REG_SIMR = 0x88;       // SATA interrupt mask
constexpr uint32_t QM_KV_REG_NCQ_DEPTH = 0x94;  // VR6600

// Queued-DMA block, at port window + QM_KV_REG_QDMA_BASE; offsets below are relative to
// the port window.
constexpr uint32_t QM_KV_REG_QDMA_BASE = 0xA0;
constexpr uint32_t QM_KV_REG_QAL = 0xA0;        // ring bus address low
constexpr uint32_t QM_KV_REG_QAU = 0xA4;        // ring bus address high
constexpr uint32_t QM_KV_REG_QPI = 0xA8;        // producer index
constexpr uint32_t QM_KV_REG_QCI = 0xAC;        // consumer index
constexpr uint32_t QM_KV_REG_QCR = 0xB0;        // control
constexpr uint32_t QM_KV_REG_QDR = 0xB4;        // ring depth
constexpr uint32_t QM_KV_REG_QSR = 0xB8;        // status, write 1s to clear
constexpr uint32_t QM_KV_REG_QMR = 0xBC;        // interrupt mask

// ---- adapter-wide registers --------------------------------------------------------------
constexpr uint32_t QM_KV_REG_PLL = 0x8C;
constexpr uint32_t QM_KV_REG_QGCR = 0x1000;
constexpr uint32_t QM_KV_REG_QGSR = 0x1004;
constexpr uint32_t QM_KV_REG_QGSTR = 0x1008;
constexpr uint32_t QM_KV_REG_ADAPTER_COUNT = 0x100C;  // VR6600: adapter count left by the BIOS
constexpr uint32_t QM_KV_REG_QGITR = 0x1010;
constexpr uint32_t QM_KV_REG_QGIMR = 0x1018;
constexpr uint32_t QM_KV_REG_LED = 0x1070;            // ZA0241 LED shift register
constexpr uint32_t QM_KV_REG_PHY_CONTROL = 0x10F0;
constexpr uint32_t QM_KV_REG_EE_STATUS = 0x1100;      // ZA0241 EEPROM controller
constexpr uint32_t QM_KV_REG_EE_COMMAND = 0x1104;
constexpr uint32_t QM_KV_REG_EE_DATA = 0x1108;
constexpr uint32_t QM_KV_REG_FLASH_ADDR = 0x1120;     // ZA0241 flash window
constexpr uint32_t QM_KV_REG_FLASH_DATA = 0x1124;
constexpr uint32_t QM_KV_REG_FLASH_CONTROL = 0x1128;
constexpr uint32_t QM_KV_REG_FLASH_STATUS = 0x112C;

// ---- register values ------------------------------------------------------------------------
// Device control.
constexpr uint8_t QM_KV_DEVCTL_NIEN = 0x02;
constexpr uint8_t QM_KV_DEVCTL_SRST = 0x04;

// SStatus: (value & MASK) == UP when a device is present and the link is established.
constexpr uint32_t QM_KV_SSTATUS_MASK = 0xF0F;
constexpr uint32_t QM_KV_SSTATUS_UP = 0x103;
// SControl.
constexpr uint32_t QM_KV_SCONTROL_PHY_ON = 0;
constexpr uint32_t QM_KV_SCONTROL_PHY_OFF = 1;
constexpr uint32_t QM_KV_SERROR_CLEAR_ALL = 0x07FF0F03;

// QCR values and bits.
constexpr uint32_t QM_KV_QCR_STOP = 0;
constexpr uint32_t QM_KV_QCR_RUN = 1;
constexpr uint32_t QM_KV_QCR_PAUSE = 3;
constexpr uint32_t QM_KV_QCR_ABORT = 5;
constexpr uint32_t QM_KV_QCR_RESET = 9;
constexpr uint32_t QM_KV_QCR_RUNNING = 0x1;
constexpr uint32_t QM_KV_QCR_RESET_REQUEST = 0x8;

// QSR causes.
constexpr uint32_t QM_KV_QSR_DONE = 0x01;
constexpr uint32_t QM_KV_QSR_PAUSED = 0x02;
constexpr uint32_t QM_KV_QSR_ABORTED = 0x04;
constexpr uint32_t QM_KV_QSR_RESET_DONE = 0x08;
constexpr uint32_t QM_KV_QSR_PHY_CHANGE = 0x10;
constexpr uint32_t QM_KV_QSR_ERROR = 0x20;
constexpr uint32_t QM_KV_QSR_CAUSES = 0x3F;
constexpr uint32_t QM_KV_QSR_CLEAR_ALL = 0x3F007F;
constexpr uint32_t QM_KV_QMR_ALL = 0x3F;
constexpr uint32_t QM_KV_QDR_DEPTH = 31;
constexpr uint32_t QM_KV_RING_SLOTS = 32;
constexpr uint32_t QM_KV_DESCRIPTOR_BYTES = 32;

// PLL.
constexpr uint32_t QM_KV_PLL_PROGRAM = 0x401F;
constexpr uint32_t QM_KV_PLL_LOCKED = 0x8000;
constexpr uint32_t QM_KV_PLL_STATUS_SHIFT = 16;

// ZA0241 EEPROM, flash and LEDs.
constexpr uint32_t QM_KV_EE_BUSY = 0x1;
constexpr uint32_t QM_KV_EE_CMD_READ = 0x31;
constexpr uint32_t QM_KV_EE_ADDR_TAG = 0xD0;
constexpr uint32_t QM_KV_FLASH_CTL_READ = 0x30;
constexpr uint32_t QM_KV_FLASH_CTL_WRITE = 0x20;
constexpr uint32_t QM_KV_FLASH_DONE = 0x1;
constexpr uint32_t QM_KV_LED_DATA = 0x1;
constexpr uint32_t QM_KV_LED_CLOCK = 0x2;
constexpr uint32_t QM_KV_LED_LATCH = 0x5;
constexpr uint32_t QM_KV_LED_ACTIVITY = 0x8;

// Configuration EEPROM bytes.
constexpr uint32_t QM_KV_EE_PORT_CONFIG = 98;  // low 3 bits: 1 -> 4 ports, 3 -> 6, 2 -> 8
constexpr uint32_t QM_KV_EE_SERIAL = 16;       // 8 bytes, little-endian: the controller's serial number

// BIOS blocks in flash.
constexpr uint32_t QM_KV_BIOS_FLASH_OFFSET = 0x18000;
constexpr uint32_t QM_KV_BIOS_BLOCK_BYTES = 124;
constexpr uint32_t QM_KV_BIOS_SIGNATURE = 0x05192A1D;
constexpr uint32_t QM_KV_BIOS_HOST_BLOCK = 66;  // 32 bytes handed to the discovery record
constexpr uint32_t QM_KV_BIOS_HOST_BLOCK_BYTES = 32;
constexpr uint32_t QM_KVSB1_BIOS_PARAM_LBA = 20350;  // VR6600: parameter sector of a drive

// Ring descriptor offsets (32 bytes).
constexpr uint32_t QM_KV_DESC_TYPE = 0;
constexpr uint32_t QM_KV_DESC_CONTROL = 1;
constexpr uint32_t QM_KV_DESC_PORT_MULTIPLIER = 2;
constexpr uint32_t QM_KV_DESC_MISC = 3;
constexpr uint32_t QM_KV_DESC_TAG0 = 4;
constexpr uint32_t QM_KV_DESC_TAG1 = 6;
constexpr uint32_t QM_KV_DESC_PRD_LOW = 8;
constexpr uint32_t QM_KV_DESC_PRD_HIGH = 12;
constexpr uint32_t QM_KV_DESC_PRD_COUNT = 14;
constexpr uint32_t QM_KV_DESC_ATA_COMMAND = 16;
constexpr uint32_t QM_KV_DESC_DEVICE_HEAD = 17;
constexpr uint32_t QM_KV_DESC_FEATURES = 18;
constexpr uint32_t QM_KV_DESC_LBA = 20;
constexpr uint32_t QM_KV_DESC_SECTOR_COUNT = 26;
constexpr uint32_t QM_KV_DESC_HOST_BUF_LOW = 28;

// ---- ATA ----------------------------------------------------------------------------------
constexpr uint8_t QM_ATA_STS_BSY = 0x80;
constexpr uint8_t QM_ATA_STS_DRDY = 0x40;
constexpr uint8_t QM_ATA_STS_DF = 0x20;
constexpr uint8_t QM_ATA_STS_DRQ = 0x08;
constexpr uint8_t QM_ATA_STS_ERR = 0x01;
constexpr uint8_t QM_ATA_ERR_ABRT = 0x04;

constexpr uint8_t QM_ATA_CMD_READ_SECTORS = 0x20;
constexpr uint8_t QM_ATA_CMD_READ_SECTORS_EXT = 0x24;
constexpr uint8_t QM_ATA_CMD_READ_DMA_EXT = 0x25;
constexpr uint8_t QM_ATA_CMD_READ_DMA_QUEUED_EXT = 0x26;
constexpr uint8_t QM_ATA_CMD_READ_LOG_EXT = 0x2F;
constexpr uint8_t QM_ATA_CMD_WRITE_SECTORS = 0x30;
constexpr uint8_t QM_ATA_CMD_WRITE_SECTORS_EXT = 0x34;
constexpr uint8_t QM_ATA_CMD_WRITE_DMA_EXT = 0x35;
constexpr uint8_t QM_ATA_CMD_WRITE_DMA_QUEUED_EXT = 0x36;
constexpr uint8_t QM_ATA_CMD_READ_FPDMA_QUEUED = 0x60;
constexpr uint8_t QM_ATA_CMD_WRITE_FPDMA_QUEUED = 0x61;
constexpr uint8_t QM_ATA_CMD_SMART = 0xB0;
constexpr uint8_t QM_ATA_CMD_READ_DMA = 0xC8;
constexpr uint8_t QM_ATA_CMD_WRITE_DMA = 0xCA;
constexpr uint8_t QM_ATA_CMD_IDLE = 0xE3;
constexpr uint8_t QM_ATA_CMD_FLUSH_CACHE = 0xE7;
constexpr uint8_t QM_ATA_CMD_IDENTIFY = 0xEC;
constexpr uint8_t QM_ATA_CMD_SET_FEATURES = 0xEF;

// SET FEATURES subcommands.
constexpr uint8_t QM_ATA_SF_ENABLE_WRITE_CACHE = 0x02;
constexpr uint8_t QM_ATA_SF_TRANSFER_MODE = 0x03;
constexpr uint8_t QM_ATA_SF_ENABLE_APM = 0x05;
constexpr uint8_t QM_ATA_SF_SPINUP = 0x07;
constexpr uint8_t QM_ATA_SF_ENABLE_SATA = 0x10;
constexpr uint8_t QM_ATA_SF_ENABLE_AAM = 0x42;
constexpr uint8_t QM_ATA_SF_DISABLE_LOOK_AHEAD = 0x55;
constexpr uint8_t QM_ATA_SF_DISABLE_CFA_POWER = 0x81;
constexpr uint8_t QM_ATA_SF_DISABLE_WRITE_CACHE = 0x82;
constexpr uint8_t QM_ATA_SF_DISABLE_APM = 0x85;
constexpr uint8_t QM_ATA_SF_DISABLE_SATA = 0x90;
constexpr uint8_t QM_ATA_SF_ENABLE_LOOK_AHEAD = 0xAA;
constexpr uint8_t QM_ATA_SF_DISABLE_AAM = 0xC2;
constexpr uint8_t QM_ATA_SF_DISABLE_SERVICE_INT = 0xDE;

// SMART (features register) and the LBA mid/high key.
constexpr uint8_t QM_ATA_SMART_READ_DATA = 0xD0;
constexpr uint8_t QM_ATA_SMART_READ_THRESHOLDS = 0xD1;
constexpr uint8_t QM_ATA_SMART_AUTOSAVE = 0xD2;
constexpr uint8_t QM_ATA_SMART_OFFLINE_IMMEDIATE = 0xD4;
constexpr uint8_t QM_ATA_SMART_READ_LOG = 0xD5;
constexpr uint8_t QM_ATA_SMART_ENABLE = 0xD8;
constexpr uint8_t QM_ATA_SMART_RETURN_STATUS = 0xDA;
constexpr uint8_t QM_ATA_SMART_KEY_MID = 0x4F;
constexpr uint8_t QM_ATA_SMART_KEY_HIGH = 0xC2;
constexpr uint8_t QM_ATA_SMART_FAIL_MID = 0xF4;
constexpr uint8_t QM_ATA_SMART_FAIL_HIGH = 0x2C;

#endif
