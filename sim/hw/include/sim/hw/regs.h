// Register map of the ZA0241 and VR6600 SATA controllers as seen through BAR5, the
// layouts the QDMA engines fetch from host memory, and the ATA codes the drives answer.
//
// One header for the models, their tests and the hardware layer that programs them.
#ifndef SIM_HW_REGS_H
#define SIM_HW_REGS_H

#include <cstdint>

namespace sim::hw {

// ---- PCI identity ----------------------------------------------------------------------
namespace pci {
constexpr uint16_t kVendorChip = 0x1166;      // the ZA0241 under its chip maker's ids
constexpr uint16_t kDeviceZa0241 = 0x0241;
constexpr uint16_t kVendorBoard = 0x182F;
constexpr uint16_t kDeviceZa0241Alt = 0x0005;  // the same chip under the board vendor's ids
constexpr uint16_t kDeviceVr6600 = 0x000B;
constexpr uint16_t kSubsysZa0241 = 0x0005;
constexpr uint16_t kSubsysVr6600 = 0x000B;

// Configuration space offsets.
constexpr int kCfgVendor = 0x00;
constexpr int kCfgDevice = 0x02;
constexpr int kCfgCommand = 0x04;
constexpr int kCfgStatus = 0x06;
constexpr int kCfgRevision = 0x08;
constexpr int kCfgProgIf = 0x09;
constexpr int kCfgSubclass = 0x0A;
constexpr int kCfgClass = 0x0B;
constexpr int kCfgHeaderType = 0x0E;
constexpr int kCfgBar0 = 0x10;
constexpr int kCfgSubsysVendor = 0x2C;
constexpr int kCfgSubsysDevice = 0x2E;
constexpr int kCfgIntLine = 0x3C;
constexpr int kCfgIntPin = 0x3D;

constexpr int kRegisterBar = 5;         // the register window
constexpr uint32_t kRegisterBarSize = 0x2000;
}  // namespace pci

// ---- per-port register block (port p at p * kPortStride) -------------------------------
constexpr uint32_t kPortStride = 0x100;
constexpr int kMaxPorts = 8;

namespace port {
// Task file (shadow registers of the drive).  Count and LBA registers keep the byte
// written before the last one (the "HOB" byte): a 16-bit write loads both at once, the
// high byte being the earlier one; reads return the current byte, or the earlier one
// while device control has kDevCtlHob set.
constexpr uint32_t kData = 0x00;        // 16-bit PIO data
constexpr uint32_t kError = 0x04;       // read: error
constexpr uint32_t kFeatures = 0x04;    // write: features
constexpr uint32_t kCount = 0x08;
constexpr uint32_t kLbaLow = 0x0C;
constexpr uint32_t kLbaMid = 0x10;
constexpr uint32_t kLbaHigh = 0x14;
constexpr uint32_t kDevice = 0x18;
constexpr uint32_t kStatus = 0x1C;      // read: status
constexpr uint32_t kCommand = 0x1C;     // write: command
constexpr uint32_t kAltStatus = 0x20;   // read: alternate status
constexpr uint32_t kDevCtl = 0x20;      // write: device control

// SATA status and control.
constexpr uint32_t kSStatus = 0x40;     // SCR0
constexpr uint32_t kSError = 0x44;      // SCR1, write 1s to clear
constexpr uint32_t kSControl = 0x48;    // SCR2
constexpr uint32_t kSActive = 0x4C;
constexpr uint32_t kSimr = 0x88;        // SATA interrupt mask
constexpr uint32_t kNcqDepth = 0x94;    // VR6600

// Queued-DMA engine.
constexpr uint32_t kQal = 0xA0;         // ring bus address, low
constexpr uint32_t kQau = 0xA4;         // ring bus address, high
constexpr uint32_t kQpi = 0xA8;         // producer index (host writes)
constexpr uint32_t kQci = 0xAC;         // consumer index (engine advances)
constexpr uint32_t kQcr = 0xB0;         // control
constexpr uint32_t kQdr = 0xB4;         // ring depth - 1
constexpr uint32_t kQsr = 0xB8;         // status, write 1s to clear
constexpr uint32_t kQmr = 0xBC;         // interrupt mask (1 = cause enabled)
}  // namespace port

// Device control bits.
constexpr uint8_t kDevCtlNien = 0x02;
constexpr uint8_t kDevCtlSrst = 0x04;
constexpr uint8_t kDevCtlHob = 0x80;

// SStatus fields; (SStatus & kSStatusMask) == kSStatusUp means a device is present and
// the PHY link is established.
constexpr uint32_t kSStatusMask = 0xF0F;
constexpr uint32_t kSStatusUp = 0x103;
constexpr uint32_t kSStatusDetMask = 0x00F;
constexpr uint32_t kSStatusSpdShift = 4;
// SControl DET field.
constexpr uint32_t kSControlDetMask = 0x00F;
constexpr uint32_t kSControlDetReset = 0x1;    // hold COMRESET (link down)
constexpr uint32_t kSControlDetOffline = 0x4;  // PHY off
// SError bits the models raise.
constexpr uint32_t kSErrorPhyRdyChange = 1u << 16;  // N
constexpr uint32_t kSErrorCommWake = 1u << 18;      // W
constexpr uint32_t kSErrorExchanged = 1u << 26;     // X
constexpr uint32_t kSErrorClearAll = 0x07FF0F03;

// QCR: run, with pause / abort / reset as modifiers.
constexpr uint32_t kQcrStop = 0;
constexpr uint32_t kQcrRun = 1;
constexpr uint32_t kQcrPause = 3;
constexpr uint32_t kQcrAbort = 5;
constexpr uint32_t kQcrReset = 9;
constexpr uint32_t kQcrRunBit = 1u << 0;
constexpr uint32_t kQcrPauseBit = 1u << 1;
constexpr uint32_t kQcrAbortBit = 1u << 2;
constexpr uint32_t kQcrResetBit = 1u << 3;

// QSR causes, latched until written 1 to clear.
constexpr uint32_t kQsrDone = 1u << 0;
constexpr uint32_t kQsrPaused = 1u << 1;
constexpr uint32_t kQsrAborted = 1u << 2;
constexpr uint32_t kQsrResetDone = 1u << 3;
constexpr uint32_t kQsrPhyChange = 1u << 4;
constexpr uint32_t kQsrError = 1u << 5;
constexpr uint32_t kQsrCauses = 0x3F;
constexpr uint32_t kQsrClearAll = 0x3F007F;
constexpr uint32_t kQmrAll = 0x3F;

constexpr int kRingSlots = 32;
constexpr int kDescriptorBytes = 32;

// ---- adapter-wide registers ------------------------------------------------------------
namespace global {
constexpr uint32_t kPll = 0x8C;          // write kPllProgram; bit 15 lock, bits 16-23 status
constexpr uint32_t kQgcr = 0x1000;       // global QDMA control
constexpr uint32_t kQgsr = 0x1004;       // global QDMA status: bit p = port p has a cause pending
constexpr uint32_t kQgstr = 0x1008;      // global QDMA state: bit p = port p engine busy
constexpr uint32_t kAdapterCount = 0x100C;  // VR6600: adapter count left by the BIOS (low 16 bits)
constexpr uint32_t kQgitr = 0x1010;      // global interrupt status: bit p = port p line asserted
constexpr uint32_t kQgimr = 0x1018;      // global interrupt mask (kept, not applied)
constexpr uint32_t kLed = 0x1070;        // ZA0241 LED shift register
constexpr uint32_t kPhyControl = 0x10F0;
constexpr uint32_t kEeStatus = 0x1100;   // ZA0241 EEPROM: bit 0 busy
constexpr uint32_t kEeCommand = 0x1104;  // write kEeCmdRead to start a byte read
constexpr uint32_t kEeData = 0x1108;     // write (address << 8) | kEeAddrTag; byte read in bits 24-31
constexpr uint32_t kFlashAddr = 0x1120;  // ZA0241 flash window
constexpr uint32_t kFlashData = 0x1124;  // byte lane (address & 3)
constexpr uint32_t kFlashCtl = 0x1128;   // active-low byte enables in bits 0-3, plus kFlashCtl*
constexpr uint32_t kFlashStatus = 0x112C;  // bit 0 done
}  // namespace global

constexpr uint32_t kPllProgram = 0x401F;
constexpr uint32_t kPllLocked = 1u << 15;
constexpr uint32_t kPllStatusShift = 16;  // bits 16-23: 1 when the PLL settled cleanly

constexpr uint32_t kLedData = 1u << 0;
constexpr uint32_t kLedClock = 1u << 1;
constexpr uint32_t kLedLatch = 1u << 2;    // writing 5 (latch | data) shows the shifted mask
constexpr uint32_t kLedActivity = 1u << 3; // writing 8 selects the drive-activity display

constexpr uint32_t kEeBusy = 1u << 0;
constexpr uint32_t kEeCmdRead = 0x31;
constexpr uint32_t kEeAddrTag = 0xD0;

constexpr uint32_t kFlashCtlGo = 0x20;
constexpr uint32_t kFlashCtlRead = 0x10;   // with kFlashCtlGo: 0x30 reads, 0x20 writes
constexpr uint32_t kFlashDone = 1u << 0;

// ---- configuration EEPROM (ZA0241) -----------------------------------------------------
namespace eeprom {
constexpr uint32_t kSize = 256;
constexpr uint32_t kPortConfig = 98;  // low 3 bits: 2 -> 8 ports, 3 -> 6, anything else -> 4
constexpr uint32_t kSerial = 16;      // u64, little-endian: the controller's serial number
}  // namespace eeprom

// Port count coded by EEPROM byte 98.
constexpr int PortsFromEeprom(uint8_t byte98) {
    switch (byte98 & 7) {
    case 2: return 8;
    case 3: return 6;
    default: return 4;
    }
}

// ---- flash and the BIOS parameter block -------------------------------------------------
constexpr uint32_t kBiosFlashOffset = 0x18000;
constexpr uint32_t kBiosBlockBytes = 124;
constexpr uint32_t kBiosSignature = 0x05192A1D;
namespace bios {
constexpr uint32_t kSignature = 0;     // u32
constexpr uint32_t kVersion = 4;       // u16
constexpr uint32_t kMaster = 6;        // u16, non-zero: this controller is the master
constexpr uint32_t kAdapterCount = 8;  // u16
constexpr uint32_t kHostBlock = 66;    // 32 bytes handed to the host
constexpr uint32_t kHostBlockBytes = 32;
}  // namespace bios
constexpr uint64_t kVrParamLba = 20350;  // VR6600: parameter block in this sector of a drive

// JEDEC flash command cycles.
namespace jedec {
constexpr uint8_t kUnlock1Data = 0xAA;
constexpr uint8_t kUnlock2Data = 0x55;
constexpr uint8_t kIdEnter = 0x90;
constexpr uint8_t kReset = 0xF0;
constexpr uint8_t kEraseSetup = 0x80;
constexpr uint8_t kSectorErase = 0x30;
constexpr uint8_t kChipErase = 0x10;
constexpr uint8_t kProgram = 0xA0;
constexpr uint8_t kToggleBit = 0x40;   // DQ6 toggles on every read while busy
constexpr uint8_t kDataPollBit = 0x80; // DQ7 reads inverted until a program ends
}  // namespace jedec

// ---- ring descriptor (32 bytes in host memory) ------------------------------------------
namespace desc {
constexpr uint32_t kType = 0;            // u8, 0 = ATA command
constexpr uint32_t kControl = 1;         // u8, see kCtl*
constexpr uint32_t kPortMultiplier = 2;  // u8
constexpr uint32_t kMisc = 3;            // u8
constexpr uint32_t kTag0 = 4;            // u16
constexpr uint32_t kTag1 = 6;            // u16
constexpr uint32_t kPrdLow = 8;          // u32
constexpr uint32_t kPrdHigh = 12;        // u16
constexpr uint32_t kPrdCount = 14;       // u16
constexpr uint32_t kAtaCommand = 16;     // u8
constexpr uint32_t kDeviceHead = 17;     // u8
constexpr uint32_t kFeatures = 18;       // u16
constexpr uint32_t kLba = 20;            // 6 bytes, LBA0 first
constexpr uint32_t kSectorCount = 26;    // u16
constexpr uint32_t kHostBufLow = 28;     // u32

constexpr uint8_t kCtlValid = 1u << 0;
constexpr uint8_t kCtlToHost = 1u << 1;  // data moves towards the host (reads)
constexpr uint8_t kCtlNcq = 1u << 2;     // VR6600: first PRD entry carried in the descriptor
}  // namespace desc

// ---- PRD entry, format 1 (8 bytes) ------------------------------------------------------
namespace prd {
constexpr uint32_t kEntryBytes = 8;
constexpr uint32_t kAddrLow = 0;   // u32
constexpr uint32_t kByteCount = 4; // u16, 0 = 65536
constexpr uint32_t kAddrHigh = 6;  // u16: address bits 32-46 in bits 0-14
constexpr uint16_t kLast = 0x8000;
constexpr uint16_t kHighMask = 0x7FFF;
constexpr int kMaxEntries = 256;   // the engine refuses longer tables
}  // namespace prd

// ---- ATA ------------------------------------------------------------------------------
namespace ata {
// Status.
constexpr uint8_t kBsy = 0x80;
constexpr uint8_t kDrdy = 0x40;
constexpr uint8_t kDf = 0x20;
constexpr uint8_t kDsc = 0x10;
constexpr uint8_t kDrq = 0x08;
constexpr uint8_t kErr = 0x01;
constexpr uint8_t kNoDevice = 0x7F;  // what an empty port's task file reads
// Error.
constexpr uint8_t kIcrc = 0x80;
constexpr uint8_t kUnc = 0x40;
constexpr uint8_t kIdnf = 0x10;
constexpr uint8_t kAbrt = 0x04;

// Commands.
constexpr uint8_t kReadSectors = 0x20;
constexpr uint8_t kReadSectorsExt = 0x24;
constexpr uint8_t kReadDmaExt = 0x25;
constexpr uint8_t kReadDmaQueuedExt = 0x26;
constexpr uint8_t kReadLogExt = 0x2F;
constexpr uint8_t kWriteSectors = 0x30;
constexpr uint8_t kWriteSectorsExt = 0x34;
constexpr uint8_t kWriteDmaExt = 0x35;
constexpr uint8_t kWriteDmaQueuedExt = 0x36;
constexpr uint8_t kReadFpdmaQueued = 0x60;
constexpr uint8_t kWriteFpdmaQueued = 0x61;
constexpr uint8_t kSmart = 0xB0;
constexpr uint8_t kReadDma = 0xC8;
constexpr uint8_t kWriteDma = 0xCA;
constexpr uint8_t kStandbyImmediate = 0xE0;
constexpr uint8_t kIdleImmediate = 0xE1;
constexpr uint8_t kStandby = 0xE2;
constexpr uint8_t kIdle = 0xE3;
constexpr uint8_t kCheckPowerMode = 0xE5;
constexpr uint8_t kFlushCache = 0xE7;
constexpr uint8_t kFlushCacheExt = 0xEA;
constexpr uint8_t kIdentify = 0xEC;
constexpr uint8_t kSetFeatures = 0xEF;

// SET FEATURES subcommands.
constexpr uint8_t kSfEnableWriteCache = 0x02;
constexpr uint8_t kSfTransferMode = 0x03;
constexpr uint8_t kSfEnableApm = 0x05;
constexpr uint8_t kSfEnablePuis = 0x06;
constexpr uint8_t kSfSpinup = 0x07;
constexpr uint8_t kSfEnableSata = 0x10;
constexpr uint8_t kSfEnableAam = 0x42;
constexpr uint8_t kSfDisableLookAhead = 0x55;
constexpr uint8_t kSfDisableDefaults = 0x66;
constexpr uint8_t kSfDisableWriteCache = 0x82;
constexpr uint8_t kSfDisableApm = 0x85;
constexpr uint8_t kSfDisablePuis = 0x86;
constexpr uint8_t kSfDisableSata = 0x90;
constexpr uint8_t kSfEnableLookAhead = 0xAA;
constexpr uint8_t kSfDisableAam = 0xC2;
constexpr uint8_t kSfEnableDefaults = 0xCC;

// SATA feature numbers (count register of kSfEnableSata / kSfDisableSata).
constexpr uint8_t kSataNonZeroOffsets = 1;
constexpr uint8_t kSataDmaSetupAuto = 2;
constexpr uint8_t kSataDipm = 3;
constexpr uint8_t kSataInOrder = 4;

// SMART (features register), with the LBA mid/high key.
constexpr uint8_t kSmartReadData = 0xD0;
constexpr uint8_t kSmartReadThresholds = 0xD1;
constexpr uint8_t kSmartAutosave = 0xD2;
constexpr uint8_t kSmartSaveAttributes = 0xD3;
constexpr uint8_t kSmartOfflineImmediate = 0xD4;
constexpr uint8_t kSmartReadLog = 0xD5;
constexpr uint8_t kSmartEnable = 0xD8;
constexpr uint8_t kSmartDisable = 0xD9;
constexpr uint8_t kSmartReturnStatus = 0xDA;
constexpr uint8_t kSmartAutoOffline = 0xDB;
constexpr uint8_t kSmartKeyMid = 0x4F;
constexpr uint8_t kSmartKeyHigh = 0xC2;
constexpr uint8_t kSmartFailMid = 0xF4;
constexpr uint8_t kSmartFailHigh = 0x2C;
}  // namespace ata

}  // namespace sim::hw

#endif
