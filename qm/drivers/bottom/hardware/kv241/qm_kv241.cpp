// The KV241 driver's own pieces (ZA0241): registration, interrupt processing, the
// configuration EEPROM, the flash window, the BIOS blocks and the drive LEDs; and the ring
// completion and port-event handling both KV chip drivers share.
#include <cstring>

#include "qm_flash.h"
#include "qm_hw_common.h"
#include "qm_hw_os.h"
#include "qm_init.h"
#include "qm_kv.h"
#include "qm_kv_chip.h"
#include "qm_kv_io.h"
#include "qm_usermsg.h"

namespace {

// Serves one KV241 adapter through register windows: callbacks entered in a registration record
// reach the chip, and the adapter handle carries the state between calls. An interrupt pass reads
// each port's status, completes ring slots from StartedQPI up to the chip's QCI, and then handles
// link changes, which can move a port to another stage or fail its I/O. Slot completion goes from
// descriptor to command entry to request, so the descriptor must stay intact until the entry is
// found. EEPROM and flash accesses are bounded register polls. The LED mask is kept in the handle
// and shifted out whole at each change.
constexpr uint32_t kPortsZa0241 = 8;
constexpr uint32_t kPortsZa0241Four = 4;
constexpr uint32_t kChipTypeWord2 = 6;
constexpr uint32_t kEeIdlePolls = 8192;
// Together with the 150 us step this bounds a read at 16384 * 150 us, about 2.5 seconds of
// waiting.
constexpr uint32_t kEeReadPolls = 16384;
constexpr uint32_t kEeReadStepUs = 150;
constexpr uint32_t kEeByteShift = 24;
constexpr uint32_t kFlashPolls = 1000000;
// In periodic ticks of about 100 ms, so a drive has roughly 20 seconds after the plug event before
// its ResetTick is reached.
constexpr uint32_t kResetTickDelay = 200;
constexpr uint32_t kPresenceWaitUs = 1000;
constexpr uint8_t kLedRefreshSeconds = 2;
constexpr uint32_t kLedBits = 8;
constexpr uint32_t kSlotMask = QM_KV_RING_SLOTS - 1;
constexpr uint32_t kQsrDoneOrError = QM_KV_QSR_DONE | QM_KV_QSR_ERROR;
constexpr uint32_t kAllOnes = 0xFFFFFFFF;

uint32_t Get32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Byte-enable mask of a flash access: active low, the lane of the address enabled.
uint32_t FlashLaneMask(uint32_t address) { return ~(1u << (address & 3)) & 0xF; }

// Polls without a delay, so the time limit depends on how long a register read takes. False means
// only that the done bit was not seen within the limit.
bool FlashDone(const QM_KV_AdapterHandle* h) {
    for (uint32_t i = 0; i < kFlashPolls; i++)
        if (QM_KV_GlobalRead32(h, QM_KV_REG_FLASH_STATUS) & QM_KV_FLASH_DONE) return true;
    return false;
}

// Sends eight bits, highest port first: mask 0x05 goes out as 0,0,0,0,0,1,0,1. Each bit is written
// once without the clock and once with it, so the data is already set when the clock rises. The
// latch write comes last, after the complete pattern has been shifted.
void ShiftLeds(QM_KV_AdapterHandle* h, uint32_t mask) {
    for (int bit = kLedBits - 1; bit >= 0; bit--) {
        const uint32_t data = (mask >> bit) & QM_KV_LED_DATA;
        QM_KV_GlobalWrite32(h, QM_KV_REG_LED, data);
        QM_KV_GlobalWrite32(h, QM_KV_REG_LED, data | QM_KV_LED_CLOCK);
    }
    QM_KV_GlobalWrite32(h, QM_KV_REG_LED, QM_KV_LED_LATCH);
}

// Reads the 124-byte BIOS block at flash 0x18000 through the chip's flash window.
void ReadBiosBlock(QM_KV_AdapterHandle* h, uint8_t* buffer) {
    // The generic flash routine gets the byte functions of this chip and passes the handle back to
    // them. The buffer must have room for QM_KV_BIOS_BLOCK_BYTES.
    QM_CMOS_FLASH_FUNCTION flash;
    flash.ReadByte = QM_HW_KV241_FlashReadByte;
    flash.WriteByte = QM_HW_KV241_FlashWriteByte;
    QM_FlashBufferIO(&flash, h, QM_FLASH_MODE_READ, 0, QM_KV_BIOS_FLASH_OFFSET, buffer, QM_KV_BIOS_BLOCK_BYTES);
}

}  // namespace

// ---- registration --------------------------------------------------------------------------------

void QM_KV_RegisterCommon(QM_HW_Registration_Info* r) {
    // Fills only the fields common to both chip drivers and does not clear the record, so the
    // caller must zero it before this call and add its chip's own entries.
    r->MmioBarIndex = QM_KV_MMIO_BAR_INDEX;
    r->MappableMemSizeInBytes = QM_KV_MAPPABLE_BYTES;
    r->DeviceDependentSizeInBytes = QM_KV_DEVICE_DEPENDENT_BYTES;
    r->TimerPeriod = QM_KV_TIMER_PERIOD_US;
    r->IocPrivateSizeInBytes = QM_KV_IOC_PRIVATE_BYTES;
    r->Initialize = QM_HW_KV_Initialize;
    r->InquireDrives = QM_HW_KV_InquireDrives;
    r->StartIo = QM_HW_KV_StartIo;
    r->CheckInterrupt = QM_HW_KV_CheckInterrupt;
    r->Shutdown = QM_HW_KV_Shutdown;
    r->DisableInterrupts = QM_HW_KV_DisableInterrupts;
    r->EnableInterrupts = QM_HW_KV_EnableInterrupts;
    r->PeriodicTask = QM_HW_KV_PeriodicTask;
    r->SetFeatures = QM_HW_KV_SetFeatures;
    r->EnableCard = QM_HW_KV_EnableCard;
    r->RestartAllPort = QM_HW_KV_RestartAllPort;
    r->LinkReset = QM_HW_KV_LinkReset;
    r->NonDMACommand = QM_HW_KV_NonDMACommand;
    r->ReadLogEXT = QM_HW_KV_ReadLogEXT;
    r->SetActivity = QM_HW_KV_SetActivity;
    r->GetCommonHandle = QM_HW_GetCommonHandle;
}

void QM_HW_KV241_Register(QM_HW_Registration_Info* r) {
    // Must come first: it gives every callback not set below a null value, and run later it would
    // wipe the common entries.
    std::memset(r, 0, sizeof *r);
    // ChipType, ChipTypeWord2 and PortCount are parallel arrays: index 0 describes the eight-port
    // chip and index 1 the four-port one.
    r->ChipType[0] = QM_CHIP_TYPE_KV241;
    r->ChipType[1] = QM_CHIP_TYPE_KV241_4PORT;
    r->ChipTypeWord2[0] = r->ChipTypeWord2[1] = kChipTypeWord2;
    r->PortCount[0] = kPortsZa0241;
    r->PortCount[1] = kPortsZa0241Four;
    QM_KV_RegisterCommon(r);
    r->ProcessInterrupt = QM_HW_KV241_ProcessInterrupt;
    r->FlashReadByte = QM_HW_KV241_FlashReadByte;
    r->FlashWriteByte = QM_HW_KV241_FlashWriteByte;
    r->SetLED = QM_HW_KV241_SetLED;
    r->ReadEEByte = QM_HW_KV241_ReadEEByte;
    r->ReadBiosParam = QM_HW_KV241_ReadBiosParam;
    r->ReadAdapterCount = QM_HW_KV241_ReadAdapterCount;
}

// ---- ring completion and port events (both drivers) ------------------------------------------

_QM_COMMAND_QUEUE_* QM_KV_SlotEntry(QM_KV_AdapterHandle* h, uint32_t port, uint32_t slot) {
    const uint8_t* d = QM_KV_RingSlot(h, port, slot);
    // A queued (NCQ) descriptor carries its first PRD entry's high word in Tag[0] and the
    // entry number in Tag[1]; the others carry the entry number as a u32 from Tag[0].
    const uint32_t tag = (d[QM_KV_DESC_CONTROL] & QM_KV_DESC_CTL_NCQ) ? (d[QM_KV_DESC_TAG1] | d[QM_KV_DESC_TAG1 + 1] << 8)
                                                               : Get32(d + QM_KV_DESC_TAG0);
    // The number comes from ring memory, so it is checked before it is used as an index. Callers
    // must handle null.
    return tag < QM_KV_COMMAND_ENTRIES ? &h->Commands[port].Entries[tag] : nullptr;
}

void QM_KV_CompleteSlot(QM_KV_AdapterHandle* h, uint32_t port, uint32_t slot, uint32_t ok) {
    // The lookup has to precede the wipe below, because the entry number is stored in the
    // descriptor itself.
    _QM_COMMAND_QUEUE_* entry = QM_KV_SlotEntry(h, port, slot);
    // An entry counts only when it is in use and its pointer is not the free marker; the raw value
    // is compared first so that the marker is not turned into a request pointer.
    QM_Ioc* block = entry != nullptr && (entry->Flags & QM_KV_ENTRY_IN_USE) &&
                            entry->pIoc.raw() != QM_KV_FREE_ENTRY_MARKER
                        ? entry->pIoc.get()
                        : nullptr;
    // Wiped before the request is completed, so code run by the completion no longer finds the old
    // command here. An erased slot names entry 0xFFFF.
    std::memset(QM_KV_RingSlot(h, port, slot), 0xFF, QM_KV_DESCRIPTOR_BYTES);
    if (block == nullptr) {
        QM_KV_DebugPrintRegister(h, port);
        return;
    }
    QM_KV_CommandComplete(block, &h->Ports[port], ok);
}

void QM_KV_PostPortMessage(QM_KV_AdapterHandle* h, uint16_t messageId, uint32_t port) {
    if (QM_pInitStruct != nullptr)
        QM_AddUserMessage(QM_pInitStruct->CoreState, messageId, QM_HW_CMN_FindControllerIndex(h), port);
}

bool QM_KV_PortVanished(QM_KV_AdapterHandle* h, uint32_t port, uint32_t qsr, uint32_t qci, const char* who) {
    // A PCI read from a device that no longer answers returns all ones. Both values must be passed
    // unmasked, since a masked QCI of all ones would look like the last ring slot.
    if (qsr != kAllOnes && qci != kAllOnes) return false;
    h->PortState[port] = QM_DEVICE_DISABLE;
    QM_KV_PostPortMessage(h, QM_MSG_CONTROLLER_GONE, port);
    QM_HW_OS_LevelDebugPrintf(2, "%s: Port %d, PCI ERROR (qci 0x%x, qdma_status 0x%x) QM_DEVICE_DISABLE\n", who, port,
                              qci, qsr);
    // Fails the port's outstanding and queued I/O. The state is already disabled at this point, so
    // completions run from here see a port that is out of use.
    QM_RemovePort(h, port, QM_KV_PRD_MAX_ENTRIES);
    return true;
}

void QM_KV_PhyChange(QM_KV_AdapterHandle* h, uint32_t port) {
    QM_KV_Port& p = h->Ports[port];
    const uint32_t state = h->PortState[port];
    bool present;
    // A port in service only gets a short wait and a link check, which leaves its drive
    // undisturbed. In the other states presence is found by a hard reset.
    if (state == QM_DEVICE_READY || state == QM_DEVICE_NEW_DRIVE) {
        QM_KV_Delay(kPresenceWaitUs);
        present = QM_KV_LinkUp(h, port);
    } else {
        present = QM_KV_HardReset(h, port) != 0;
    }
    if (present) {
        p.PortFlags |= QM_KV_PF_DEVICE_PRESENT;
        // Only a disabled port starts the connection stages and only a port in service is sent to
        // reconnect. A port already between those stages keeps its state, so a further link change
        // does not restart its plug timer.
        if (state == QM_DEVICE_DISABLE) {
            h->PortState[port] = QM_DEVICE_CONNECTED;
            p.PlugTick = h->TickCount;
            p.ResetTick = h->TickCount + kResetTickDelay;
            QM_KV_PostPortMessage(h, QM_MSG_PORT_CONNECTED, port);
            QM_HWNullPrintf("%s: Port %d connected, DeviceStatus = QM_DEVICE_CONNECTED\n", __func__, port);
        } else if (state == QM_DEVICE_NEW_DRIVE || state == QM_DEVICE_READY) {
            h->PortState[port] = QM_DEVICE_RESET_PENDING;
            QM_HWNullPrintf("%s: Port %d already connected, DeviceStatus = QM_DEVICE_RESET_PENDING\n", __func__, port);
        }
        return;
    }
    p.PortFlags &= ~QM_KV_PF_DEVICE_PRESENT;
    // Zero stands for no plug event.
    p.PlugTick = p.ResetTick = 0;
    // A port already disabled has been removed before, so neither the removal nor the message is
    // repeated.
    if (state != QM_DEVICE_DISABLE) {
        h->PortState[port] = QM_DEVICE_DISABLE;
        QM_RemovePort(h, port, QM_KV_PRD_MAX_ENTRIES);
        QM_KV_PostPortMessage(h, QM_MSG_PORT_DISCONNECTED, port);
        QM_HWNullPrintf("%s: Port %d device disconnected, DeviceStatus = QM_DEVICE_DISABLE\n", __func__, port);
    }
}

// ---- interrupt processing ------------------------------------------------------------------------

uint32_t QM_HW_KV241_ProcessInterrupt(void* adapterArea) {
    QM_KV_AdapterHandle* h = QM_KV_Handle(adapterArea);
    for (uint32_t port = 0; port < h->PortCount; port++) {
        const uint32_t qsr = QM_KV_Read32(h, port, QM_KV_REG_QSR);
        if ((qsr & QM_KV_QSR_CAUSES) == 0) continue;
        // The causes are acknowledged before QCI is read. A command finishing in between is then
        // either covered by the QCI read next or reported by a new status, while the opposite
        // order could lose it.
        QM_KV_Write32(h, port, QM_KV_REG_QSR, qsr);
        const uint32_t qciRaw = QM_KV_Read32(h, port, QM_KV_REG_QCI);
        if (QM_KV_PortVanished(h, port, qsr, qciRaw, __func__)) continue;
        // The unmasked value was needed for the all-ones test above; from here on QCI is a slot
        // index.
        const uint32_t qci = qciRaw & kSlotMask;
        QM_KV_Port& p = h->Ports[port];
        // True only for done without error. With both bits set the error branch runs and also
        // completes the good commands.
        if ((qsr & kQsrDoneOrError) == QM_KV_QSR_DONE) {
            // QCI is exclusive: with StartedQPI 5 and QCI 8, slots 5, 6 and 7 are completed. The
            // mask wraps the index at the end of the ring, and equal indexes mean nothing to
            // complete.
            for (; p.StartedQPI != qci; p.StartedQPI = (p.StartedQPI + 1) & kSlotMask)
                QM_KV_CompleteSlot(h, port, p.StartedQPI, 1);
        } else if (qsr & QM_KV_QSR_ERROR) {
            QM_HWNullPrintf("%s: Port %d - QDMA ERROR, SError 0x%x\n", __func__, port,
                            QM_KV_Read32(h, port, QM_KV_REG_SERROR));
            // The chip steps past the failed command: it is the last one before QCI.
            for (; p.StartedQPI != qci; p.StartedQPI = (p.StartedQPI + 1) & kSlotMask) {
                // With StartedQPI 5 and QCI 8, slots 5 and 6 succeed and slot 7 fails. The mask
                // makes this work across the wrap: for QCI 0 the failed slot is the last of the
                // ring.
                const bool failed = ((p.StartedQPI + 1) & kSlotMask) == qci;
                if (failed) QM_KV_DebugPrintRegister(h, port);
                QM_KV_CompleteSlot(h, port, p.StartedQPI, failed ? 0 : 1);
            }
        }
        // Handled after the completions, because a lost drive fails all that is left on the port;
        // finished commands have got their true result by then.
        if (qsr & QM_KV_QSR_PHY_CHANGE) QM_KV_PhyChange(h, port);
        if (qsr & QM_KV_QSR_RESET_DONE) QM_HWNullPrintf("%s: Port %d - RESET reported\n", __func__, port);
        if (qsr & QM_KV_QSR_ABORTED) QM_HWNullPrintf("%s: Port %d - ABORT reported\n", __func__, port);
    }
    return 1;
}

// ---- configuration EEPROM ------------------------------------------------------------------------

uint32_t QM_HW_KV241_ReadEEByte(void* adapterArea, uint32_t address, uint8_t* value) {
    QM_KV_AdapterHandle* h = QM_KV_Handle(adapterArea);
    *value = 0;
    if (h->pMmio == 0) return 0;
    bool idle = false;
    // An earlier operation must be over before the data and command registers are written.
    for (uint32_t i = 0; i < kEeIdlePolls && !idle; i++)
        idle = (QM_KV_GlobalRead32(h, QM_KV_REG_EE_STATUS) & QM_KV_EE_BUSY) == 0;
    if (!idle) return 0;
    // The address goes above the low byte, which holds the tag: address 0x12 gives 0x1200 combined
    // with the tag. It must be in place before the command starts the read.
    QM_KV_GlobalWrite32(h, QM_KV_REG_EE_DATA, address << 8 | QM_KV_EE_ADDR_TAG);
    QM_KV_GlobalWrite32(h, QM_KV_REG_EE_COMMAND, QM_KV_EE_CMD_READ);
    for (uint32_t i = 0; i < kEeReadPolls; i++) {
        QM_KV_Delay(kEeReadStepUs);
        if ((QM_KV_GlobalRead32(h, QM_KV_REG_EE_STATUS) & QM_KV_EE_BUSY) == 0) {
            *value = static_cast<uint8_t>(QM_KV_GlobalRead32(h, QM_KV_REG_EE_DATA) >> kEeByteShift);
            return 1;
        }
    }
    return 0;
}

// ---- flash window ----------------------------------------------------------------------------------

uint8_t QM_HW_KV241_FlashReadByte(void* adapterArea, uint32_t address) {
    QM_KV_AdapterHandle* h = QM_KV_Handle(adapterArea);
    if (h->pMmio == 0) return 0;
    QM_KV_GlobalWrite32(h, QM_KV_REG_FLASH_ADDR, address);
    QM_KV_GlobalWrite32(h, QM_KV_REG_FLASH_CONTROL, FlashLaneMask(address) | QM_KV_FLASH_CTL_READ);
    FlashDone(h);  // the data register is read even when the poll ran out
    // The byte arrives in its own lane of the 32-bit register: for address 0x18002 the lane is 2,
    // the enable mask 0xB and the shift 16.
    return static_cast<uint8_t>(QM_KV_GlobalRead32(h, QM_KV_REG_FLASH_DATA) >> (8 * (address & 3)));
}

void QM_HW_KV241_FlashWriteByte(void* adapterArea, uint32_t address, uint8_t value) {
    QM_KV_AdapterHandle* h = QM_KV_Handle(adapterArea);
    if (h->pMmio == 0) return;
    QM_KV_GlobalWrite32(h, QM_KV_REG_FLASH_ADDR, address);
    // The value is put in the lane that the enable mask selects. Address and data come before the
    // control write, which starts the operation.
    QM_KV_GlobalWrite32(h, QM_KV_REG_FLASH_DATA, static_cast<uint32_t>(value) << (8 * (address & 3)));
    QM_KV_GlobalWrite32(h, QM_KV_REG_FLASH_CONTROL, FlashLaneMask(address) | QM_KV_FLASH_CTL_WRITE);
    FlashDone(h);
}

// ---- BIOS blocks and adapter count -------------------------------------------------------------

uint32_t QM_HW_KV241_ReadBiosInfo(QM_KV_AdapterHandle* h) {
    ReadBiosBlock(h, reinterpret_cast<uint8_t*>(&QM_KV_BiosInfo));
    return 1;
}

uint32_t QM_HW_KV241_ReadBiosParam(void* adapterArea, uint8_t* buffer) {
    ReadBiosBlock(QM_KV_Handle(adapterArea), buffer);
    return 1;
}

uint32_t QM_HW_KV241_ReadAdapterCount(uint32_t /*registerBase*/, uint32_t* count) {
    *count = 0;
    return 1;
}

// ---- LEDs ------------------------------------------------------------------------------------------------

uint32_t QM_HW_KV241_SetLED(void* adapterArea, QM_KV_Port* port, uint32_t on) {
    QM_KV_AdapterHandle* h = QM_KV_Handle(adapterArea);
    // Counted down once a second by the periodic task, so the fault display lasts between one and
    // two seconds after the latest call.
    h->LedRefresh = kLedRefreshSeconds;
    const uint32_t bit = 1u << port->PortIndex;
    // A value other than 0 or 1 leaves the mask alone and only shows it again.
    if (on == 1)
        h->LedMask |= bit;
    else if (on == 0)
        h->LedMask &= ~bit;
    ShiftLeds(h, h->LedMask);
    return 1;
}

uint32_t QM_HW_KV241_EnableLEDActivity(QM_KV_AdapterHandle* h) {
    h->LedActivity = 1;
    QM_KV_GlobalWrite32(h, QM_KV_REG_LED, QM_KV_LED_ACTIVITY);
    return 1;
}

uint32_t QM_HW_KV241_DisableLEDActivity(QM_KV_AdapterHandle* h) {
    h->LedActivity = 0;
    // Shifting out zeros darkens the port LEDs.
    ShiftLeds(h, 0);
    return 1;
}

uint32_t QM_HW_KV_SetActivity(void* adapterArea, uint32_t on) {
    QM_KV_AdapterHandle* h = QM_KV_Handle(adapterArea);
    // The fault LEDs are forgotten in both directions; a fault must be set again through SetLED to
    // reappear.
    h->LedMask = 0;
    if (on == 1) {
        if (h->Ops.EnableLEDActivity) h->Ops.EnableLEDActivity(h);
    } else if (h->Ops.DisableLEDActivity) {
        h->Ops.DisableLEDActivity(h);
    }
    return 1;
}

uint32_t QM_HW_KV241_NCQsetup(QM_KV_AdapterHandle* /*h*/, uint32_t /*port*/) { return 1; }
