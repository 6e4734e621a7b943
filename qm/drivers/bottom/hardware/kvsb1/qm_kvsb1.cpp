// The KVSB1 driver: the SATA controller of the VR6600 south bridge.  Its descriptor post
// knows native and legacy command queuing, its interrupt processing follows SActive, and
// it answers the EEPROM and flash window from tables and a copy in host memory, the BIOS
// parameter block coming from a reserved sector of the attached drives.
#include "qm_kvsb1.h"

#include <cstring>

#include "qm_flashparts.h"
#include "qm_hw_common.h"
#include "qm_hw_os.h"
#include "qm_kv.h"
#include "qm_kv_chip.h"
#include "qm_kv_io.h"
#include "qm_memops.h"
#include "qms_shared.h"

uint32_t QM_HW_KVSB1_fpdma_count[4];
uint8_t KVSB1FlashParams[QM_KV_BIOS_BLOCK_BYTES];

namespace {

constexpr uint32_t kPortsVr6600 = 4;
constexpr uint32_t kChipTypeWord2 = 6;
constexpr uint32_t kSlotMask = QM_KV_RING_SLOTS - 1;
constexpr uint32_t kQsrDoneOrError = QM_KV_QSR_DONE | QM_KV_QSR_ERROR;
constexpr uint32_t kQciStablePolls = 32;
constexpr uint32_t kNcqErrorLog = 0x10;
constexpr uint32_t kSectorBytes = 512;
constexpr uint32_t kPrdEntryBytes = 8;
constexpr uint16_t kPrdHighMask = 0x7FFF;
constexpr uint8_t kDeviceLba = 0x40;
constexpr uint32_t kFlashMaker = 0xBF;   // the identity answered to the chip probe
constexpr uint32_t kFlashDevice = 0x52;
constexpr uint32_t kFlashUnlock1 = 0x5555;
constexpr uint32_t kFlashUnlock2 = 0x2AAA;
constexpr uint32_t kRecordPciHeader = 124;  // discovery record offset of the PCI header copy
constexpr uint32_t kPciBar5 = 0x24;
// The controller's serial number record in the parameter sector, clear of the BIOS block.
constexpr uint32_t kSerialRecordOffset = 448;
constexpr uint32_t kSerialSignature = 0x4E535256;  // "VRSN"
constexpr uint32_t kSerialRecordBytes = 16;        // signature, serial, CRC-32 of the first 12 bytes

struct EeByte {
    uint32_t address;
    uint8_t value;
};
constexpr EeByte kEeprom[] = {{0, 0x55}, {1, 0x2F}, {2, 0x18}, {3, 0x0B}, {4, 0x00}, {QM_KV_EE_PORT_CONFIG, 0x01}};

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t Get32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
void Put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, sizeof v); }
void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

bool InParams(uint32_t address) {
    return address >= QM_KV_BIOS_FLASH_OFFSET && address < QM_KV_BIOS_FLASH_OFFSET + QM_KV_BIOS_BLOCK_BYTES;
}

uint32_t Fpdma(uint32_t port) { return port < kPortsVr6600 ? QM_HW_KVSB1_fpdma_count[port] : 0; }

void CountFpdma(uint32_t port) {
    if (port < kPortsVr6600) QM_HW_KVSB1_fpdma_count[port]++;
}

// Descriptor fields of a command whose first PRD entry travels in the descriptor (NCQ).
void PutInlinePrd(uint8_t* d, _QM_COMMAND_QUEUE_* entry) {
    uint8_t* table = entry->pPrdTable;
    Put16(d + QM_KV_DESC_TAG0, Get16(table + 6));
    Put32(d + QM_KV_DESC_HOST_BUF_LOW, Get32(table));
    Put16(d + QM_KV_DESC_PRD_COUNT, Get16(table + 4));
    if (entry->PrdCount <= 1) {
        // The only entry: its address stands for the table, bit 0 saying so.
        Put32(d + QM_KV_DESC_PRD_LOW, Get32(table) | 1);
        Put16(d + QM_KV_DESC_PRD_HIGH, Get16(table + 6) & kPrdHighMask);
        return;
    }
    const uint32_t rest = (entry->PrdCount - 1u) * kPrdEntryBytes;
    __wrap_memmove(table, table + kPrdEntryBytes, rest);
    std::memset(table + rest, 0, kPrdEntryBytes);
    Put32(d + QM_KV_DESC_PRD_LOW, entry->PrdBusLow);
    Put16(d + QM_KV_DESC_PRD_HIGH, static_cast<uint16_t>(entry->PrdBusHigh));
}

void DumpRing(QM_KV_AdapterHandle* h, uint32_t port) {
    const QM_KV_Port& p = h->Ports[port];
    for (uint32_t s = p.StartedQPI; s != p.ActualQPI; s = (s + 1) & kSlotMask) {
        const uint8_t* d = QM_KV_RingSlot(h, port, s);
        QM_HWNullPrintf("%s: Port %d slot %d cmd 0x%x tag %d prd 0x%x count %d\n", __func__, port, s,
                        d[QM_KV_DESC_ATA_COMMAND], Get16(d + QM_KV_DESC_TAG1), Get32(d + QM_KV_DESC_PRD_LOW),
                        Get16(d + QM_KV_DESC_PRD_COUNT));
    }
}

// Completes ring slots of a queued (NCQ) port from StartedQPI up to QCI.  A slot whose tag
// the drive still holds waits, and keeps StartedQPI from passing it; a slot no longer in
// ActiveTags was completed on an earlier pass.  `failActive`: a slot whose tag is still
// held both by the drive and by the driver fails and is taken out.
void CompleteQueued(QM_KV_AdapterHandle* h, uint32_t port, uint32_t qci, uint32_t sactive, bool failActive) {
    QM_KV_Port& p = h->Ports[port];
    uint32_t& active = h->ActiveTags[port];
    bool waiting = false;
    for (uint32_t s = p.StartedQPI; s != qci; s = (s + 1) & kSlotMask) {
        const uint32_t bit = 1u << s;
        if (!failActive && (sactive & bit)) {
            waiting = true;
            continue;
        }
        if (active & bit) {
            const bool failed = failActive && (sactive & bit);
            active &= ~bit;
            QM_KV_CompleteSlot(h, port, s, failed ? 0 : 1);
        }
        if (!waiting) p.StartedQPI = (s + 1) & kSlotMask;
    }
}

// Reads or writes a drive's parameter sector by programmed I/O with the port's engine
// paused; a write is flushed out of the drive's cache.  True when done.
bool ParamSectorIo(QM_KV_AdapterHandle* h, uint32_t port, uint32_t direction, uint8_t* sector) {
    uint32_t done = 0;
    bool ok = false;
    if (QM_HW_KV_PauseQDMA(h, port) >= 0) {
        ok = QM_HW_KV_StartPIO(h, port, direction, sector, QM_KVSB1_BIOS_PARAM_LBA, 0, 1, &done) && done == 1;
        if (ok && direction == QM_IOC_WRITE) ok = QM_KV_NonDMACommand(h, port, QM_ATA_CMD_FLUSH_CACHE, 0, 0, 0, 0, 0);
    }
    QM_HW_KV_ResumeQDMA(h, port);
    return ok;
}

// A new serial number for the controller: its PCI identity and register address, its
// place among the controllers and the identity of its first drive, so that two
// controllers, even on two alike machines, do not meet on one number.
uint64_t NewSerial(QM_KV_AdapterHandle* h, uint64_t firstDrive) {
    const uint8_t* pci = QM_KV_DiscoveryField(h, kRecordPciHeader);
    uint8_t identity[20];
    Put32(identity, QM_KV_PciId(h));
    Put32(identity + 4, Get32(pci + kPciBar5));
    Put32(identity + 8, QM_HW_CMN_FindControllerIndex(h));
    std::memcpy(identity + 12, &firstDrive, sizeof firstDrive);
    uint64_t serial = 0;
    QMS_HashStringTo64BitsUid(identity, sizeof identity, &serial);
    return serial != 0 ? serial : 1;
}

}  // namespace

// ---- registration --------------------------------------------------------------------------------

void QM_HW_KVSB1_Register(QM_HW_Registration_Info* r) {
    std::memset(r, 0, sizeof *r);
    r->ChipType[0] = QM_CHIP_TYPE_KVSB1;
    r->ChipTypeWord2[0] = kChipTypeWord2;
    r->PortCount[0] = kPortsVr6600;
    QM_KV_RegisterCommon(r);
    r->ProcessInterrupt = QM_HW_KVSB1_ProcessInterrupt;
    r->FlashReadByte = QM_HW_KVSB1_FlashReadByte;
    r->FlashWriteByte = QM_HW_KVSB1_FlashWriteByte;
    r->SetLED = QM_HW_KVSB1_SetLED;
    r->ReadEEByte = QM_HW_KVSB1_ReadEEByte;
    r->ReadBiosParam = QM_HW_KVSB1_ReadBiosParam;
    r->ReadAdapterCount = QM_HW_KVSB1_ReadAdapterCount;
    std::memset(QM_HW_KVSB1_fpdma_count, 0, sizeof QM_HW_KVSB1_fpdma_count);
}

// ---- descriptor post ---------------------------------------------------------------------------------

uint32_t QM_HW_KVSB1_StartDMAIO(QM_KV_AdapterHandle* h, _QM_COMMAND_QUEUE_* entry, uint32_t port, uint32_t direction,
                                uint64_t sector, uint16_t count) {
    if (h->PortState[port] != QM_DEVICE_READY || !QM_KV_RingMapped(h, port)) return 0;
    QM_KV_Port& p = h->Ports[port];
    const uint32_t ioFlags = h->PortRecords[port].IoFlags;
    const bool ncq = (ioFlags & QM_KV_IO_NCQ) != 0;

    const uint32_t token = QM_HW_OS_LockAllCpuInterrupts();
    const uint32_t slot = p.ActualQPI;
    if (((slot + 1) & kSlotMask) == p.StartedQPI) {
        QM_HW_OS_UnLockAllCpuInterrupts(token);
        return 0;
    }
    if (ncq) {
        const uint32_t bit = 1u << slot;  // the tag is the ring slot
        if ((QM_KV_Read32(h, port, QM_KV_REG_SACTIVE) & bit) || (h->ActiveTags[port] & bit)) {
            QM_HWNullPrintf("%s: Port %d - tag %d ENTRY IN USE\n", __func__, port, slot);
            QM_HW_OS_UnLockAllCpuInterrupts(token);
            return 0;
        }
        h->ActiveTags[port] |= bit;
    }
    p.ActualQPI = (slot + 1) & kSlotMask;
    if (p.ActualQPI == 0) p.PortFlags |= QM_KV_PF_RING_WRAPPED;
    QM_HW_OS_UnLockAllCpuInterrupts(token);

    uint8_t* d = QM_KV_RingSlot(h, port, slot);
    d[QM_KV_DESC_TYPE] = 0;
    d[QM_KV_DESC_PORT_MULTIPLIER] = 0;
    d[QM_KV_DESC_MISC] = 0;
    uint8_t control = QM_KV_DESC_CTL_VALID;
    if (ncq) {
        control |= QM_KV_DESC_CTL_NCQ;
        Put16(d + QM_KV_DESC_TAG1, static_cast<uint16_t>(entry->Index));
        PutInlinePrd(d, entry);
    } else {
        Put16(d + QM_KV_DESC_TAG0, static_cast<uint16_t>(entry->Index));
        Put16(d + QM_KV_DESC_TAG1, 0);
        Put32(d + QM_KV_DESC_PRD_LOW, entry->PrdBusLow);
        Put16(d + QM_KV_DESC_PRD_HIGH, static_cast<uint16_t>(entry->PrdBusHigh));
        Put16(d + QM_KV_DESC_PRD_COUNT, 0);
        Put32(d + QM_KV_DESC_HOST_BUF_LOW, 0);
    }
    const bool read = direction == QM_IOC_READ;
    const bool lba48 = (ioFlags & QM_KV_IO_48BIT) != 0;
    uint8_t command;
    if (read) {
        control |= QM_KV_DESC_CTL_TO_HOST;
        command = !lba48 ? QM_ATA_CMD_READ_DMA
                  : !ncq ? ((ioFlags & QM_KV_IO_LEGACY_QUEUED) ? QM_ATA_CMD_READ_DMA_QUEUED_EXT : QM_ATA_CMD_READ_DMA_EXT)
                         : QM_ATA_CMD_READ_FPDMA_QUEUED;
    } else {
        command = !lba48 ? QM_ATA_CMD_WRITE_DMA
                  : !ncq ? ((ioFlags & QM_KV_IO_LEGACY_QUEUED) ? QM_ATA_CMD_WRITE_DMA_QUEUED_EXT
                                                               : QM_ATA_CMD_WRITE_DMA_EXT)
                         : QM_ATA_CMD_WRITE_FPDMA_QUEUED;
    }
    if (lba48 && ncq) CountFpdma(port);
    d[QM_KV_DESC_CONTROL] = control;
    d[QM_KV_DESC_ATA_COMMAND] = command;
    d[QM_KV_DESC_DEVICE_HEAD] = static_cast<uint8_t>(kDeviceLba | ((sector >> 24) & 0x0F));
    QM_KV_PutDescriptorLba(d, sector, lba48);
    Put16(d + QM_KV_DESC_SECTOR_COUNT, count);
    Put16(d + QM_KV_DESC_FEATURES, 0);
    QM_KV_Write32(h, port, QM_KV_REG_QPI, p.ActualQPI);
    return 1;
}

// ---- interrupt processing ------------------------------------------------------------------------

uint32_t QM_HW_KVSB1_ProcessInterrupt(void* adapterArea) {
    QM_KV_AdapterHandle* h = QM_KV_Handle(adapterArea);
    for (uint32_t port = 0; port < h->PortCount; port++) {
        const uint32_t qsr = QM_KV_Read32(h, port, QM_KV_REG_QSR);
        if ((qsr & QM_KV_QSR_CAUSES) == 0) continue;
        QM_KV_Write32(h, port, QM_KV_REG_QSR, qsr);
        const bool ncq = (h->PortRecords[port].IoFlags & QM_KV_IO_NCQ) != 0;
        uint32_t qciRaw = QM_KV_Read32(h, port, QM_KV_REG_QCI);
        uint32_t sactive = 0;
        if (ncq) {
            // SActive belongs to the QCI read beside it: read both until QCI holds still.
            for (uint32_t i = 0; i < kQciStablePolls; i++) {
                sactive = QM_KV_Read32(h, port, QM_KV_REG_SACTIVE);
                const uint32_t again = QM_KV_Read32(h, port, QM_KV_REG_QCI);
                if (again == qciRaw) break;
                qciRaw = again;
            }
        }
        if (QM_KV_PortVanished(h, port, qsr, qciRaw, __func__)) continue;
        const uint32_t qci = qciRaw & kSlotMask;
        QM_KV_Port& p = h->Ports[port];

        if ((qsr & kQsrDoneOrError) == QM_KV_QSR_DONE) {
            if (ncq) {
                CompleteQueued(h, port, qci, sactive, false);
            } else {
                for (; p.StartedQPI != qci; p.StartedQPI = (p.StartedQPI + 1) & kSlotMask)
                    if (QM_KV_RingSlot(h, port, p.StartedQPI)[QM_KV_DESC_TYPE] == 0)
                        QM_KV_CompleteSlot(h, port, p.StartedQPI, 1);
            }
        } else if (qsr & QM_KV_QSR_ERROR) {
            QM_HWNullPrintf("%s: Port %d - QDMA ERROR, SError 0x%x\n", __func__, port,
                            QM_KV_Read32(h, port, QM_KV_REG_SERROR));
            if (!ncq) {
                // The chip stays on the failed command: it fails only once everything before
                // it has completed; until then it waits for a later pass or the timeout check.
                if (p.StartedQPI == qci) {
                    QM_KV_DebugPrintRegister(h, port);
                    QM_KV_CompleteSlot(h, port, qci, 0);
                }
                for (; p.StartedQPI != qci; p.StartedQPI = (p.StartedQPI + 1) & kSlotMask)
                    QM_KV_CompleteSlot(h, port, p.StartedQPI, 1);
            } else {
                DumpRing(h, port);
                if (Fpdma(port) == 1) {
                    uint32_t& flags = h->PortRecords[port].IoFlags;
                    flags = (flags & ~(QM_KV_IO_FPDMA | QM_KV_IO_NCQ_OFF)) | QM_KV_IO_NCQ_OFF;
                    QM_HWNullPrintf("%s: Port %d - DISABLE FPDMA\n", __func__, port);
                }
                const uint32_t logRead =
                    QM_KV_ReadLogEXT(h, port, 1, kNcqErrorLog, 0, QM_KV_GeneralDataBuf);
                const uint32_t state = h->PortState[port];
                if (!logRead && (state == QM_DEVICE_DISABLE || state == QM_DEVICE_SETUP_PENDING ||
                                 state == QM_DEVICE_PHY_OFF || state == QM_DEVICE_PHY_ON))
                    continue;  // the port was reset: its ring went with it
                CompleteQueued(h, port, qci, sactive, true);
            }
        }
        if (qsr & QM_KV_QSR_PHY_CHANGE) QM_KV_PhyChange(h, port);
        if (qsr & QM_KV_QSR_RESET_DONE) QM_HWNullPrintf("%s: Port %d - RESET reported\n", __func__, port);
        if (qsr & QM_KV_QSR_ABORTED) QM_HWNullPrintf("%s: Port %d - ABORT reported\n", __func__, port);
    }
    return 1;
}

// ---- adapter count, EEPROM and flash window ------------------------------------------------------

uint32_t QM_HW_KVSB1_ReadAdapterCount(uint32_t registerBase, uint32_t* count) {
    *count = QM_HW_ReadReg32(registerBase + QM_KV_REG_ADAPTER_COUNT);
    return 1;
}

uint32_t QM_HW_KVSB1_ReadEEByte(void* /*adapterArea*/, uint32_t address, uint8_t* value) {
    for (const EeByte& b : kEeprom)
        if (b.address == address) {
            *value = b.value;
            return 1;
        }
    *value = 0xFF;
    return 0;
}

uint8_t QM_HW_KVSB1_FlashReadByte(void* /*adapterArea*/, uint32_t address) {
    if (address == 0) return kFlashMaker;
    if (address == 1) return kFlashDevice;
    if (InParams(address)) return KVSB1FlashParams[address - QM_KV_BIOS_FLASH_OFFSET];
    return 0xFF;
}

void QM_HW_KVSB1_FlashWriteByte(void* /*adapterArea*/, uint32_t address, uint8_t value) {
    // Command cycles (0, 1 and the unlock addresses) and everything outside the parameter
    // block have nothing behind them.
    if (address == 0 || address == 1 || address == kFlashUnlock1 || address == kFlashUnlock2) return;
    if (InParams(address)) KVSB1FlashParams[address - QM_KV_BIOS_FLASH_OFFSET] = value;
}

// ---- BIOS blocks --------------------------------------------------------------------------------------

uint32_t QM_HW_KVSB1_ReadBiosInfo(QM_KV_AdapterHandle* /*h*/) {
    // Discovery may already have put the count the controller BIOS left in its register.
    const uint16_t adapterCount = QM_KV_BiosInfo.AdapterCount;
    __wrap_memcpy(&QM_KV_BiosInfo, KVSB1FlashParams, sizeof QM_KV_BiosInfo);
    if (adapterCount != 0) QM_KV_BiosInfo.AdapterCount = adapterCount;
    return 1;
}

uint32_t QM_HW_KVSB1_ReadBiosParam(void* adapterArea, uint8_t* buffer) {
    QM_KV_AdapterHandle* h = QM_KV_Handle(adapterArea);
    for (uint32_t port = 0; port < h->PortCount; port++) {
        if (h->PortState[port] != QM_DEVICE_READY) continue;
        uint8_t sector[kSectorBytes];
        if (ParamSectorIo(h, port, QM_IOC_READ, sector) && Get32(sector) == QM_KV_BIOS_SIGNATURE) {
            __wrap_memcpy(KVSB1FlashParams, sector, sizeof KVSB1FlashParams);
            break;
        }
    }
    __wrap_memcpy(buffer, KVSB1FlashParams, sizeof KVSB1FlashParams);
    return 1;
}

// ---- serial number ------------------------------------------------------------------------------

bool QM_KVSB1_ReadSerialRecord(const uint8_t* sector, uint64_t* serial) {
    const uint8_t* r = sector + kSerialRecordOffset;
    uint64_t value = 0;
    std::memcpy(&value, r + 4, sizeof value);
    if (Get32(r) != kSerialSignature || Get32(r + 12) != QM_GenCRC32(r, 12) || value == 0) return false;
    *serial = value;
    return true;
}

void QM_KVSB1_PutSerialRecord(uint8_t* sector, uint64_t serial) {
    uint8_t* r = sector + kSerialRecordOffset;
    Put32(r, kSerialSignature);
    std::memcpy(r + 4, &serial, sizeof serial);
    Put32(r + 12, QM_GenCRC32(r, 12));
}

uint64_t QM_HW_KVSB1_ControllerSerial(void* adapterArea) {
    QM_KV_AdapterHandle* h = QM_KV_Handle(adapterArea);
    uint8_t sectors[kPortsVr6600][kSectorBytes];
    bool read[kPortsVr6600] = {};
    uint64_t held[kPortsVr6600] = {};
    uint64_t firstDrive = 0;
    for (uint32_t port = 0; port < kPortsVr6600 && port < h->PortCount; port++) {
        if (h->PortState[port] != QM_DEVICE_READY) continue;
        if (firstDrive == 0) firstDrive = h->Ports[port].DeviceId;
        read[port] = ParamSectorIo(h, port, QM_IOC_READ, sectors[port]);
        if (read[port]) QM_KVSB1_ReadSerialRecord(sectors[port], &held[port]);
    }
    // The number most drives hold (the first found among equals): a drive moved in from
    // another machine does not change the controller's number.
    uint64_t serial = 0;
    uint32_t best = 0;
    for (uint32_t i = 0; i < kPortsVr6600; i++) {
        uint32_t votes = 0;
        for (uint32_t j = 0; j < kPortsVr6600; j++) votes += held[i] != 0 && held[j] == held[i];
        if (votes > best) {
            best = votes;
            serial = held[i];
        }
    }
    if (serial == 0) serial = NewSerial(h, firstDrive);
    // Drives without a number get the controller's, so that it outlives any one drive.
    for (uint32_t port = 0; port < kPortsVr6600; port++) {
        if (!read[port] || held[port] != 0) continue;
        QM_KVSB1_PutSerialRecord(sectors[port], serial);
        ParamSectorIo(h, port, QM_IOC_WRITE, sectors[port]);
    }
    return serial;
}

// ---- LEDs and queuing ----------------------------------------------------------------------------------

uint32_t QM_HW_KVSB1_SetLED(void* /*adapterArea*/, QM_KV_Port* /*port*/, uint32_t /*on*/) { return 1; }
uint32_t QM_HW_KVSB1_EnableLEDActivity(QM_KV_AdapterHandle* /*h*/) { return 1; }
uint32_t QM_HW_KVSB1_DisableLEDActivity(QM_KV_AdapterHandle* /*h*/) { return 1; }

uint32_t QM_HW_KVSB1_NCQsetup(QM_KV_AdapterHandle* h, uint32_t port) {
    const QM_KV_PortRecord& r = h->PortRecords[port];
    const bool queued = (r.IoFlags & (QM_KV_IO_NCQ | QM_KV_IO_FPDMA | QM_KV_IO_NCQ_OFF)) ==
                        (QM_KV_IO_NCQ | QM_KV_IO_FPDMA);
    QM_KV_Write32(h, port, QM_KV_REG_NCQ_DEPTH, queued ? r.QueueDepth : 0);
    return 1;
}
