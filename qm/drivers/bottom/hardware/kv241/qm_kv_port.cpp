// Adapter handle, port bring-up, resets and QDMA engine control of the KV chip family.
#include <cstring>

#include "qm_hw_common.h"
#include "qm_hw_os.h"
#include "qm_kv.h"
#include "qm_kv_io.h"
#include "qm_kvsb1.h"
#include "qm_memops.h"

// Initialize reads this block straight after the chip's ReadBiosInfo operation. It is a single
// global for all adapters, so its values must be taken over before the next adapter is set up.
QM_KV_BiosBlock QM_KV_BiosInfo;
// Stand-by records for ports with no registered drive, indexed by port number alone and so shared
// between adapters. What is written here belongs to no particular drive.
QM_AllDriveInfoEntry QM_KV_SpareDriveInfo[QM_KV_MAX_PORTS];

namespace {

constexpr uint32_t kLinkPolls = 500;           // 1 ms each
constexpr uint32_t kEngineResetPolls = 5000;   // 1 ms each
constexpr uint32_t kEngineAckPolls = 1000;     // 1 ms each (abort, pause)
constexpr uint32_t kPllPolls = 1000000;        // 1 us each
// Byte offsets into the discovery record. BARs take 4 bytes each, so BAR 5 is at 12 + 4 * 5 = 32.
constexpr uint32_t kRecordPciHeader = 124;
constexpr uint32_t kRecordOsAdapter = 112;
constexpr uint32_t kRecordBars = 12;

// Filled by position, so the order must match the members of QM_KV_SecondLevelOps. Both chips
// share the interrupt functions and differ in the rest.
const QM_KV_SecondLevelOps kZa0241Ops = {
    QM_HW_KV241_StartDMAIO,        QM_HW_KV241_CheckIoTimeout,    QM_HW_KV_DisableInterrupts,
    QM_HW_KV_EnableInterrupts,     QM_HW_KV241_NCQsetup,          QM_HW_KV241_EnableLEDActivity,
    QM_HW_KV241_DisableLEDActivity, QM_HW_KV241_ReadBiosInfo,     QM_HW_KV241_ReadEEByte,
};
const QM_KV_SecondLevelOps kVr6600Ops = {
    QM_HW_KVSB1_StartDMAIO,        QM_HW_KVSB1_CheckIoTimeout,    QM_HW_KV_DisableInterrupts,
    QM_HW_KV_EnableInterrupts,     QM_HW_KVSB1_NCQsetup,          QM_HW_KVSB1_EnableLEDActivity,
    QM_HW_KVSB1_DisableLEDActivity, QM_HW_KVSB1_ReadBiosInfo,     QM_HW_KVSB1_ReadEEByte,
};

// Builds the value byte by byte, low byte first, so the pointer needs no alignment: 78 56 34 12
// gives 0x12345678. The cast keeps the top byte from being shifted into the sign bit of an int.
uint32_t ReadU32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

uint32_t PortsFromEeprom(uint8_t byte98) {
    // Only the low three bits count: 0x0B gives 3 and so 6 ports. The codes do not rise with the
    // number of ports, and an unknown code falls back to 4.
    switch (byte98 & 7) {
    case 1: return 4;
    case 3: return 6;
    case 2: return 8;
    default: return 4;
    }
}

void SetPortWindows(QM_KV_AdapterHandle* h, uint32_t port) {
    QM_KV_Port& p = h->Ports[port];
    // Derived from pMmio, so it has to run again whenever that base changes. PortIndex lets the
    // wrappers get back from a port record to its number.
    p.pPortRegs = h->pMmio + port * QM_KV_PORT_STRIDE;
    p.pQdmaRegs = p.pPortRegs + QM_KV_REG_QDMA_BASE;
    p.PortIndex = port;
}

}  // namespace

void QM_KV_FixPortType(QM_KV_Port& p) {
    // Leaves a port typed as SATA in each case: an empty type becomes SATA at 1.5G, a non-SATA one
    // loses its SAS bit and keeps its other bits, and a SATA one is unchanged.
    if ((p.PortType & QM_PDPT_MASK) == 0) {
        p.PortType |= QM_PDPT_SATA | QM_PDPT_SPEED_1G_5;
    } else if ((p.PortType & QM_PDPT_SATA) == 0) {
        p.PortType &= ~QM_PDPT_SAS;
        p.PortType |= QM_PDPT_SATA;
    }
}

namespace {

void DisablePort(QM_KV_AdapterHandle* h, uint32_t port) {
    // The operation may be missing, as in a handle whose PCI ID was not recognised. The port
    // argument can also be QM_HW_ALL_PORTS.
    if (h->Ops.PortDisableInterrupts) h->Ops.PortDisableInterrupts(h, port);
}
void EnablePort(QM_KV_AdapterHandle* h, uint32_t port) {
    if (h->Ops.PortEnableInterrupts) h->Ops.PortEnableInterrupts(h, port);
}

void StartOrStopEngine(QM_KV_AdapterHandle* h, uint32_t port) {
    // Both branches go through SetQDMA, so the port's queue is restarted or failed in PIO mode
    // too.
    if (QM_HW_OS_UsePio)
        QM_KV_StopQDMA(h, port);
    else
        QM_KV_StartQDMA(h, port);
}

// Steps 2-6 of the handle set-up, shared by the first set-up and the re-initialisation.
// Returns 0 when the chip fails (its PLL never locks).
uint32_t PrepareChip(QM_KV_AdapterHandle* h) {
    // PortCount must hold the chip's full number of register windows on entry; the EEPROM value
    // replaces it further down.
    for (uint32_t port = 0; port < h->PortCount; port++) {
        SetPortWindows(h, port);
        h->DeviceTimer[port] = 0;
        h->Ports[port].PortFlags = 0;
    }
    // Interrupts go off before old engine status is cleared, so that leftovers cannot raise one in
    // between.
    DisablePort(h, QM_HW_ALL_PORTS);
    for (uint32_t port = 0; port < h->PortCount; port++) {
        const uint32_t qsr = QM_KV_Read32(h, port, QM_KV_REG_QSR);
        if (qsr & QM_KV_QSR_CLEAR_ALL) {
            QM_HWNullPrintf("%s: Port %d, BLOWING AWAY QDMA_STATUS 0x%x\n", __func__, port, qsr);
            QM_KV_Write32(h, port, QM_KV_REG_QSR, QM_KV_QSR_CLEAR_ALL);
        }
    }
    // Starts at zero so that a read which stores nothing selects the default of 4 ports.
    uint8_t portConfig = 0;
    h->Ops.ReadEEByte(h, QM_KV_EE_PORT_CONFIG, &portConfig);
    // The full count is kept so that the ports beyond the EEPROM's number can still be reached.
    // With 8 windows and an EEPROM code of 3, ports 6 and 7 get their PHY switched off.
    const uint32_t windows = h->PortCount;
    h->PortCount = PortsFromEeprom(portConfig);
    if (h->ChipId != QM_KV_CHIP_VR6600)
        for (uint32_t port = h->PortCount; port < windows; port++)
            QM_KV_Write32(h, port, QM_KV_REG_SCONTROL, QM_KV_SCONTROL_PHY_OFF);
    // These chips skip the PLL and PHY programming, so PllFlag is not set for them here.
    if (QM_KV_IsQuietPhyChip(h->ChipId)) return 1;

    QM_KV_GlobalWrite32(h, QM_KV_REG_PLL, QM_KV_PLL_PROGRAM);
    uint32_t pll = QM_KV_GlobalRead32(h, QM_KV_REG_PLL);
    // The lock bit is polled for up to a million steps of 1 us, about one second, before the chip
    // is given up.
    for (uint32_t i = 0; (pll & QM_KV_PLL_LOCKED) == 0 && i < kPllPolls; i++) {
        QM_KV_Delay(1);
        pll = QM_KV_GlobalRead32(h, QM_KV_REG_PLL);
    }
    if ((pll & QM_KV_PLL_LOCKED) == 0) {
        QM_HW_OS_LevelDebugPrintf(2, "%s: PLL NEVER LOCKED (0x%x), controller not used\n", __func__, pll);
        h->PllFlag = QM_KV_PLL_NEVER_LOCKED;
        return 0;
    }
    // A status byte of 1 needs nothing more and leaves PllFlag at 0. Any other locked state sets
    // it to 1 and also programs the PHY control register.
    if (((pll >> QM_KV_PLL_STATUS_SHIFT) & 0xFF) == 1) {
        h->PllFlag = 0;
    } else {
        h->PllFlag = 1;
        QM_KV_GlobalWrite32(h, QM_KV_REG_PHY_CONTROL, 3);
    }
    return 1;
}

}  // namespace

// ---- helpers shared by the KV code ---------------------------------------------------------------

bool QM_KV_PollStatus(const QM_KV_AdapterHandle* a, uint32_t port, uint8_t mask, uint8_t want, uint32_t polls,
                      uint32_t stepUs, uint8_t* last) {
    // Reads the alternate status, which does not clear a pending drive interrupt. There is one
    // read before the first delay, so even a budget of 0 looks once.
    uint8_t status = QM_KV_AltStatus(a, port);
    for (uint32_t i = 0; (status & mask) != want && i < polls; i++) {
        QM_KV_Delay(stepUs);
        status = QM_KV_AltStatus(a, port);
    }
    // The last status is handed out on a time-out as well, so callers can log or store what the
    // drive was showing.
    if (last != nullptr) *last = status;
    return (status & mask) == want;
}

// Unlike QM_KV_PollRegBits it does not look again after the last delay, and a budget of 0 returns
// false without reading the link. 500 polls take about half a second.
bool QM_KV_PollLinkUp(const QM_KV_AdapterHandle* a, uint32_t port, uint32_t polls) {
    for (uint32_t i = 0; i < polls; i++) {
        if (QM_KV_LinkUp(a, port)) return true;
        QM_KV_Delay(1000);
    }
    return false;
}

bool QM_KV_PollRegBits(const QM_KV_AdapterHandle* a, uint32_t port, uint32_t reg, uint32_t bits, uint32_t polls,
                       uint32_t stepUs) {
    // Succeeds as soon as one of the given bits is set, not when all of them are.
    for (uint32_t i = 0; i < polls; i++) {
        if (QM_KV_Read32(a, port, reg) & bits) return true;
        QM_KV_Delay(stepUs);
    }
    return (QM_KV_Read32(a, port, reg) & bits) != 0;
}

void QM_KV_IssueTaskFile(const QM_KV_AdapterHandle* a, uint32_t port, uint8_t command, uint8_t features,
                         uint8_t count, uint8_t lbaLow, uint8_t lbaMid, uint8_t lbaHigh) {
    // The device register is not written here, so callers select the device first. The command
    // register comes last because writing it starts the command with whatever the others hold.
    QM_KV_Write8(a, port, QM_KV_REG_FEATURES, features);
    QM_KV_Write8(a, port, QM_KV_REG_COUNT, count);
    QM_KV_Write8(a, port, QM_KV_REG_LBA_LOW, lbaLow);
    QM_KV_Write8(a, port, QM_KV_REG_LBA_MID, lbaMid);
    QM_KV_Write8(a, port, QM_KV_REG_LBA_HIGH, lbaHigh);
    QM_KV_Write8(a, port, QM_KV_REG_COMMAND, command);
}

uint32_t QM_KV_PciId(const QM_KV_AdapterHandle* a) { return ReadU32(QM_KV_DiscoveryField(a, kRecordPciHeader)); }

void* QM_KV_OsAdapter(const QM_KV_AdapterHandle* a) {
    // The record stores the pointer as 32 bits, so it has to be converted back before use.
    return QM_U32ToPtr(ReadU32(QM_KV_DiscoveryField(a, kRecordOsAdapter)));
}

QM_HW_CommonCtrlInfo* QM_KV_Controller(QM_KV_AdapterHandle* a) {
    const uint32_t index = QM_HW_CMN_FindControllerIndex(a);
    // Null until the adapter is listed among the controllers, which callers have to allow for.
    return index == QM_HW_CONTROLLER_NOT_FOUND ? nullptr : QM_AllControllerInfo[index].get();
}

QM_AllDriveInfoEntry* QM_KV_FindDriveRecord(QM_KV_AdapterHandle* a, uint32_t port) {
    const QM_HW_CommonCtrlInfo* k = QM_KV_Controller(a);
    const int32_t index = k == nullptr ? -1 : QM_HW_CMN_FindDriveIndex(k->Index, port);
    // A missing controller or drive gives the spare record, so callers never get null. The port
    // must be below QM_KV_MAX_PORTS for that index to hold.
    return index < 0 ? &QM_KV_SpareDriveInfo[port] : &QM_AllDriveInfo[index];
}

uint32_t QM_GetIoFlags(const QM_AllDriveInfoEntry* drive) {
    const QM_HW_PortEntry* entry = drive->pPortEntry;
    // Checked in this order because the port and controller are followed just below. A result of 0
    // can mean either no port or no flags set.
    if (entry == nullptr || !entry->pPort || drive->ControllerIndex >= QM_CommonCtrlInfoCount) return 0;
    QM_KV_AdapterHandle* a = QM_KV_Handle(QM_AllControllerInfo[drive->ControllerIndex]->AdapterArea);
    return a->PortRecords[entry->pPort->PortIndex].IoFlags;
}

// ---- handle set-up ----------------------------------------------------------------------------------

uint32_t QM_KV_InitDevHandle(QM_HW_Adapter_Info* r) {
    // The adapter area must already point to the handle; QM_HW_KV_Initialize stores it just before
    // the call.
    auto* h = static_cast<QM_KV_AdapterHandle*>(r->pAdapterArea.get());
    h->pMappableMemory = r->pMappableMemory;
    // The copy has to come before QM_KV_PciId, which reads the ID from it. It also lets a later
    // re-initialisation find the BAR without this record.
    __wrap_memcpy(h->Discovery, reinterpret_cast<const uint8_t*>(r) + QM_HW_ADAPTER_INFO_COPY_START,
                QM_HW_ADAPTER_INFO_COPY_BYTES);
    h->InFlight = 0;
    h->LedMask = 0;
    switch (QM_KV_PciId(h)) {
    case QM_KV_PCI_ID_ZA0241:
    case QM_KV_PCI_ID_ZA0241_BOARD:
        h->ChipId = QM_KV_CHIP_ZA0241;
        h->PortCount = QM_KV_MAX_PORTS;
        h->Ops = kZa0241Ops;
        break;
    case QM_KV_PCI_ID_VR6600:
        h->ChipId = QM_KV_CHIP_VR6600;
        h->PortCount = 4;
        h->Ops = kVr6600Ops;
        break;
    default:
        // With no ports the loops over PortCount do nothing, so an unknown or unmapped adapter is
        // left alone.
        h->PortCount = 0;
        return 0;
    }
    h->MmioBarIndex = 5;
    // The registers are reached through BAR 5, and a zero BAR means that they are not mapped.
    h->pMmio = r->pBar[h->MmioBarIndex];
    if (h->pMmio == 0) {
        h->PortCount = 0;
        return 0;
    }
    return PrepareChip(h);
}

uint32_t QM_KV_ReInitDevHandle(QM_KV_AdapterHandle* h) {
    h->InFlight = 0;
    h->LedMask = 0;
    h->pMmio = ReadU32(QM_KV_DiscoveryField(h, kRecordBars + 4 * h->MmioBarIndex));
    // A missing ReadEEByte shows that the first set-up never recognised the chip; PrepareChip
    // would call through that pointer.
    if (h->pMmio == 0 || !h->Ops.ReadEEByte) return 0;
    // The earlier set-up cut PortCount to the EEPROM's number. It goes back to the chip's own
    // value so that PrepareChip covers all windows again.
    h->PortCount = h->ChipId == QM_KV_CHIP_VR6600 ? 4 : QM_KV_MAX_PORTS;
    return PrepareChip(h);
}

uint32_t QM_KV_InitAdapter(QM_KV_AdapterHandle* h) {
    if (h->pMmio == 0) return 0;
    if (h->Ops.EnableLEDActivity) h->Ops.EnableLEDActivity(h);
    QM_KV_Delay(1000);
    return 1;
}

uint32_t QM_HW_KV_Initialize(QM_HW_Adapter_Info* r) {
    auto* h = static_cast<QM_KV_AdapterHandle*>(QM_HW_GetCommonHandle(r->pAdapterArea));
    // Stored before the null test, so on failure the record holds null and not an old area.
    r->pAdapterArea = h;
    if (h == nullptr) return 0;
    if (!QM_KV_InitDevHandle(r)) return 0;
    QM_KV_InitAdapter(h);
    h->Ops.ReadBiosInfo(h);
    const QM_KV_BiosBlock& bios = QM_KV_BiosInfo;
    // The signature is two 16-bit halves with the first one low: 0x1234 and 0x5678 would give
    // 0x56781234.
    if ((bios.Signature1 | static_cast<uint32_t>(bios.Signature2) << 16) == QM_KV_BIOS_SIGNATURE) {
        r->AdapterCount = QM_HW_ClampAdapterCount(bios.AdapterCount);
        if (bios.Master != 0)
            r->Flags |= QM_HW_ADAPTER_FLAG_MASTER;
        else
            r->Flags &= ~QM_HW_ADAPTER_FLAG_MASTER;
        r->Flags &= ~QM_HW_ADAPTER_FLAG_BIT0;
        __wrap_memcpy(r->BiosBlock, bios.HostBlock, sizeof(r->BiosBlock));
    } else {
        QM_HWNullPrintf("%s: INVALID BIOS SIGNATURE !\n", __func__);
        // Without a valid block the adapter is taken as the only one and not as master, and
        // bring-up goes on.
        r->AdapterCount = 1;
        r->Flags &= ~QM_HW_ADAPTER_FLAG_MASTER;
    }
    if (r->pMappableMemory) {
        // Mapped memory is prepared before the ports, because InitRegister programs each port's
        // ring bus address into the chip. Without that memory no port is brought up, yet the
        // function still returns 1.
        QM_KV_InitMappedMemory(h);
        QM_KV_InitAdapter(h);
        QM_KV_InitAllPorts(h);
    } else {
        QM_HWNullPrintf("%s: NO MAPPABLE MEMORY POINTER (0x%x) !\n", __func__, r->pMappableMemory.raw());
    }
    return 1;
}

// ---- port bring-up -------------------------------------------------------------------------------------

uint32_t QM_KV_InitAllPorts(QM_KV_AdapterHandle* h) {
    if (!QM_KV_IsQuietPhyChip(h->ChipId)) {
        // All PHYs are switched off and on together, so the 1.5 ms and 100 ms waits are paid once
        // and not per port.
        for (uint32_t port = 0; port < h->PortCount; port++)
            QM_KV_Write32(h, port, QM_KV_REG_SCONTROL, QM_KV_SCONTROL_PHY_OFF);
        QM_KV_Delay(1500);
        for (uint32_t port = 0; port < h->PortCount; port++) {
            h->Ports[port].PortFlags |= QM_KV_PF_PHY_POWERED;
            QM_KV_Write32(h, port, QM_KV_REG_SCONTROL, QM_KV_SCONTROL_PHY_ON);
        }
        QM_KV_Delay(100000);
    }
    for (uint32_t port = 0; port < h->PortCount; port++) {
        // This pass finds and spins up the drives; the pass after it identifies and starts them.
        // Each spin-up command is therefore sent before any port goes through its longer setup.
        if (QM_KV_InitCheckDeviceReady(h, port)) {
            QM_KV_InitAndSpinup(h, port);
            // A port whose drive failed gets its registers put back to the stopped, empty-ring
            // state after the removal.
            if (h->PortState[port] == QM_DEVICE_DISABLE) QM_KV_InitRegister(h, port);
        } else {
            QM_KV_InitRegister(h, port);
            h->PortState[port] = QM_DEVICE_DISABLE;
        }
    }
    for (uint32_t port = 0; port < h->PortCount; port++) {
        if (h->PortState[port] == QM_DEVICE_SETUP_PENDING) {
            QM_KV_SetupPort(h, port);
            // Tested again because the setup may have just disabled the port, and only a surviving
            // one gets its engine started or stopped.
            if (h->PortState[port] != QM_DEVICE_DISABLE) StartOrStopEngine(h, port);
        }
        if (h->PortState[port] == QM_DEVICE_DISABLE) h->Ports[port].PortFlags &= ~QM_KV_PF_PHY_POWERED;
    }
    return 1;
}

uint32_t QM_KV_InitCheckDeviceReady(QM_KV_AdapterHandle* h, uint32_t port) {
    h->Ports[port].PortType = QM_PDPT_SATA | QM_PDPT_SPEED_1G_5;
    QM_KV_Delay(1000);
    if (!QM_KV_PollLinkUp(h, port, kLinkPolls)) {
        QM_HWNullPrintf("%s: Port %d - DEVICE NOT READY\n", __func__, port);
        return 0;
    }
    h->Ports[port].PortFlags |= QM_KV_PF_DEVICE_PRESENT;
    // The drive's interrupt is masked because bring-up works by polling. The status read that
    // follows clears one already pending.
    QM_KV_Write8(h, port, QM_KV_REG_DEV_CONTROL, QM_KV_DEVCTL_NIEN);
    QM_KV_Read8(h, port, QM_KV_REG_STATUS);
    QM_KV_Delay(25);
    QM_KV_InitRegister(h, port);
    return 1;
}

uint32_t QM_KV_InitRegister(QM_KV_AdapterHandle* h, uint32_t port) {
    QM_KV_Port& p = h->Ports[port];
    QM_KV_FixPortType(p);
    QM_KV_Write32(h, port, QM_KV_REG_SERROR, QM_KV_SERROR_CLEAR_ALL);
    QM_KV_Write32(h, port, QM_KV_REG_SIMR, 0);
    // The engine is stopped and its old status cleared before the ring address, depth and index
    // change; a running engine could fetch from a half-programmed ring.
    QM_KV_Write32(h, port, QM_KV_REG_QCR, QM_KV_QCR_STOP);
    QM_KV_Write32(h, port, QM_KV_REG_QSR, QM_KV_QSR_CLEAR_ALL);
    // During first start-up the port's interrupts stay off; later re-initialisations turn them on
    // here.
    if (QM_HW_CMN_FinalInitDone) {
        QM_KV_Write32(h, port, QM_KV_REG_QMR, QM_KV_QMR_ALL);
        p.PortFlags |= QM_KV_PF_INT_ENABLED;
    }
    QM_KV_Write32(h, port, QM_KV_REG_QAL, p.RingBusLow);
    QM_KV_Write32(h, port, QM_KV_REG_QAU, p.RingBusHigh);
    QM_KV_Write32(h, port, QM_KV_REG_QDR, QM_KV_QDR_DEPTH);
    // The software's producer counts go to zero with the chip's index. If they differed, the next
    // command would be placed in the wrong ring slot.
    p.ActualQPI = 0;
    QM_KV_Write32(h, port, QM_KV_REG_QPI, 0);
    p.StartedQPI = 0;
    return 1;
}

uint32_t QM_KV_InitAndSpinup(QM_KV_AdapterHandle* h, uint32_t port) {
    SetPortWindows(h, port);
    h->PortState[port] = QM_DEVICE_REINIT;
    // A hard reset is tried only if the link is down. If that fails too, the port is disabled and
    // removed.
    if (!QM_KV_LinkUp(h, port) && !QM_KV_HardReset(h, port)) {
        h->PortState[port] = QM_DEVICE_DISABLE;
        QM_RemovePort(h, port, QM_KV_PRD_MAX_ENTRIES);
        return 0;
    }
    uint16_t identify[256];
    if (!QM_KV_IdentifyDevice(h, port, identify)) {
        // A drive that does not identify gets a soft reset, and a hard reset only if the soft one
        // fails. It then has one more try.
        const bool reset = QM_KV_SoftReset(h, port) || QM_KV_HardReset(h, port);
        if (!reset || !QM_KV_IdentifyDevice(h, port, identify)) {
            h->PortState[port] = QM_DEVICE_DISABLE;
            QM_RemovePort(h, port, QM_KV_PRD_MAX_ENTRIES);
            return 0;
        }
    }
    // Identify word 83 bit 6 and these two values of word 2 are how an ATA drive says that it
    // needs SET FEATURES to spin up. The result is not checked here.
    if ((identify[83] & 0x40) || identify[2] == 0x37C8 || identify[2] == 0x738C) QM_KV_Spinup(h, port);
    // Not usable yet: QM_KV_SetupPort has to finish the port before its engine may run.
    h->PortState[port] = QM_DEVICE_SETUP_PENDING;
    return 1;
}

// ---- resets ------------------------------------------------------------------------------------------------

uint32_t QM_KV_HardReset(QM_KV_AdapterHandle* h, uint32_t port) {
    // The flag stays off until the link is back, so a failed reset leaves the port marked as
    // without a device.
    h->Ports[port].PortFlags &= ~QM_KV_PF_DEVICE_PRESENT;
    if (QM_KV_IsQuietPhyChip(h->ChipId)) QM_KV_Delay(10000);
    // Switching the PHY off and on through SControl makes the link negotiate again. It then gets
    // about half a second to come up.
    QM_KV_Write32(h, port, QM_KV_REG_SCONTROL, QM_KV_SCONTROL_PHY_OFF);
    QM_KV_Delay(1500);
    QM_KV_Write32(h, port, QM_KV_REG_SCONTROL, QM_KV_SCONTROL_PHY_ON);
    QM_KV_Delay(1000);
    if (!QM_KV_PollLinkUp(h, port, kLinkPolls)) {
        QM_HWNullPrintf("%s: Port %d - DRIVE NOT READY, scr0 = 0x%x, DeviceStatus = %d\n", __func__, port,
                        QM_KV_Read32(h, port, QM_KV_REG_SSTATUS), h->PortState[port]);
        return 0;
    }
    h->Ports[port].PortFlags |= QM_KV_PF_DEVICE_PRESENT;
    QM_KV_Write8(h, port, QM_KV_REG_DEV_CONTROL, QM_KV_DEVCTL_NIEN);
    QM_KV_Read8(h, port, QM_KV_REG_STATUS);
    QM_KV_Delay(25);
    QM_KV_InitRegister(h, port);
    // A missing DRDY is logged but not a failure, so a result of 1 promises a link and fresh
    // registers, not a ready drive.
    if (!QM_KV_PollStatus(h, port, QM_ATA_STS_DRDY, QM_ATA_STS_DRDY, QM_KV_POLL_BUDGET, 1))
        QM_HWNullPrintf("%s: Port %d - EXIT WITHOUT RECEIVING DRDY !!!\n", __func__, port);
    return 1;
}

uint32_t QM_KV_SoftReset(QM_KV_AdapterHandle* h, uint32_t port) {
    h->Ports[port].PortFlags &= ~QM_KV_PF_DEVICE_PRESENT;
    const uint32_t qcr = QM_KV_Read32(h, port, QM_KV_REG_QCR);
    // A reset request still standing is withdrawn and given 1 ms before the new one is made.
    if (qcr & QM_KV_QCR_RESET_REQUEST) {
        QM_KV_Write32(h, port, QM_KV_REG_QCR, qcr & ~QM_KV_QCR_RESET_REQUEST);
        QM_KV_Delay(1000);
    }
    QM_KV_Write32(h, port, QM_KV_REG_QCR, QM_KV_QCR_RESET);
    // The reset has two parts: first the QDMA engine, with up to 5000 polls of 1 ms, about 5
    // seconds, and then the drive itself.
    if (!QM_KV_PollRegBits(h, port, QM_KV_REG_QSR, QM_KV_QSR_RESET_DONE, kEngineResetPolls, 1000)) {
        QM_HWNullPrintf("%s: Port %d - ATTEMPTED RESET FAILED!! QSR = 0x%08X\n", __func__, port,
                        QM_KV_Read32(h, port, QM_KV_REG_QSR));
        return 0;
    }
    QM_KV_Write8(h, port, QM_KV_REG_DEV_CONTROL, QM_KV_DEVCTL_NIEN);
    QM_KV_Read8(h, port, QM_KV_REG_STATUS);
    QM_KV_Delay(25);
    // SRST is held for 10 us and released, and the drive gets 2.5 ms before its status is trusted.
    // nIEN stays set throughout so that the reset raises no interrupt.
    QM_KV_Write8(h, port, QM_KV_REG_DEV_CONTROL, QM_KV_DEVCTL_NIEN | QM_KV_DEVCTL_SRST);
    QM_KV_Delay(10);
    QM_KV_Write8(h, port, QM_KV_REG_DEV_CONTROL, QM_KV_DEVCTL_NIEN);
    QM_KV_Delay(2500);
    if (!QM_KV_WaitNotBusy(h, port)) {
        QM_HWNullPrintf("%s: Port %d - ERROR !! PORT BUSY OVER 1 SECOND !!\n", __func__, port);
        return 0;
    }
    // Takes the engine out of reset into the stopped state; InitRegister then empties the ring.
    QM_KV_Write32(h, port, QM_KV_REG_QCR, QM_KV_QCR_STOP);
    if (!QM_KV_LinkUp(h, port)) {
        QM_HWNullPrintf("%s: Port %d - SOFT RESET FAILED, scr0 = 0x%x, DeviceStatus = %d\n", __func__, port,
                        QM_KV_Read32(h, port, QM_KV_REG_SSTATUS), h->PortState[port]);
        return 0;
    }
    h->Ports[port].PortFlags |= QM_KV_PF_DEVICE_PRESENT;
    QM_KV_InitRegister(h, port);
    return 1;
}

uint32_t QM_KV_ReconnectAndReInitPort(QM_KV_AdapterHandle* h, uint32_t port) {
    h->PortState[port] = QM_DEVICE_REINIT;
    QM_KV_Port& p = h->Ports[port];
    // The net effect is that PAUSED is cleared and RECONNECT is set. RECONNECT stays set on
    // success until QM_KV_StartQDMA clears it.
    p.PortFlags = (p.PortFlags & ~(QM_KV_PF_PAUSED | QM_KV_PF_RECONNECT)) | QM_KV_PF_RECONNECT;
    SetPortWindows(h, port);
    DisablePort(h, port);
    // The engine must let go of its commands before the link is dropped under it.
    QM_KV_AbortAndStopQDMA(h, port);
    if (!QM_KV_IsQuietPhyChip(h->ChipId)) QM_KV_GlobalWrite32(h, QM_KV_REG_PHY_CONTROL, 1);
    QM_KV_Delay(10000);
    // The result is ignored, because the soft reset that follows checks the link itself and
    // decides.
    QM_KV_HardReset(h, port);
    if (QM_KV_SoftReset(h, port)) {
        // Returns 1 even if the drive does not identify, so PortState has to be read: it is
        // SETUP_PENDING on success and DISABLE on failure.
        QM_KV_InitAndSpinup(h, port);
        EnablePort(h, port);
        return 1;
    }
    QM_KV_PowerDownPHY(h, port);
    EnablePort(h, port);
    p.PortFlags &= ~QM_KV_PF_RECONNECT;
    QM_HWNullPrintf("%s: Port %d, SOFT RESET FAILED, interrupts re-enabled\n", __func__, port);
    return 0;
}

uint32_t QM_KV_CompleteReInitPort(QM_KV_AdapterHandle* h, uint32_t port) {
    DisablePort(h, port);
    if (h->PortState[port] != QM_DEVICE_READY) QM_KV_SetupPort(h, port);
    // A port in NEW_DRIVE state keeps its queue untouched. In the other cases the outstanding
    // commands are handed back for retry, whether the port became ready or was disabled.
    if (h->PortState[port] != QM_DEVICE_NEW_DRIVE) {
        if (h->PortState[port] != QM_DEVICE_READY) {
            h->PortState[port] = QM_DEVICE_DISABLE;
            QM_HWNullPrintf("%s: Port %d, No device found\n", __func__, port);
        }
        QM_FlushCommandQueue(h, port, QM_KV_FLUSH_RETRY, QM_KV_COMMAND_ENTRIES, QM_KV_PRD_MAX_ENTRIES);
        QM_HWNullPrintf("%s: Port %d, outstanding I/O pushed to upper layer queue\n", __func__, port);
    }
    EnablePort(h, port);
    return 1;
}

// ---- QDMA engine control ---------------------------------------------------------------------------------------

namespace {
// A ready port restarts its queue and gets the engine command; any other port fails its queue.
void SetQDMA(QM_KV_AdapterHandle* h, uint32_t port, uint32_t qcr) {
    // The engine register is written for a ready port only, so stopping any other port fails its
    // queued work but sends no stop to the chip.
    if (h->PortState[port] == QM_DEVICE_READY) {
        QM_RestartQueueList(&h->Queues[port]);
        QM_KV_Write32(h, port, QM_KV_REG_QCR, qcr);
        h->Ports[port].PortFlags &= ~QM_KV_PF_RING_WRAPPED;
    } else {
        QM_FlushQueueList(&h->Queues[port]);
    }
}
}  // namespace

uint32_t QM_KV_StartQDMA(QM_KV_AdapterHandle* h, uint32_t port) {
    SetQDMA(h, port, QM_KV_QCR_RUN);
    // Cleared even if the port was not ready and the engine was not started.
    h->Ports[port].PortFlags &= ~QM_KV_PF_RECONNECT;
    return 1;
}

uint32_t QM_KV_StopQDMA(QM_KV_AdapterHandle* h, uint32_t port) {
    SetQDMA(h, port, QM_KV_QCR_STOP);
    return 1;
}

uint32_t QM_KV_AbortAndStopQDMA(QM_KV_AdapterHandle* h, uint32_t port) {
    // Returns 0 both for an idle engine and for a failed abort, so the result alone does not tell
    // them apart.
    if ((QM_KV_Read32(h, port, QM_KV_REG_QCR) & QM_KV_QCR_RUNNING) == 0) return 0;
    QM_KV_Write32(h, port, QM_KV_REG_QCR, QM_KV_QCR_ABORT);
    const bool aborted = QM_KV_PollRegBits(h, port, QM_KV_REG_QSR, QM_KV_QSR_ABORTED, kEngineAckPolls, 1000);
    // The stop is written whether or not the abort was acknowledged within about one second.
    QM_KV_Write32(h, port, QM_KV_REG_QCR, QM_KV_QCR_STOP);
    if (aborted)
        QM_HWNullPrintf("%s: Port %d - Attempted abort SUCCESS!!\n", __func__, port);
    else
        QM_HWNullPrintf("%s: Port %d - Attempted abort FAILED!! QSR=0x%08X\n", __func__, port,
                        QM_KV_Read32(h, port, QM_KV_REG_QSR));
    return aborted ? 1 : 0;
}

int32_t QM_HW_KV_PauseQDMA(QM_KV_AdapterHandle* h, uint32_t port) {
    // Returns 0 in PIO mode, -1 on failure and otherwise the engine status, so callers compare
    // with -1 and not with zero.
    if (QM_HW_OS_UsePio) return 0;
    DisablePort(h, port);
    QM_KV_Write32(h, port, QM_KV_REG_QCR, QM_KV_QCR_PAUSE);
    if (!QM_KV_PollRegBits(h, port, QM_KV_REG_QSR, QM_KV_QSR_PAUSED, kEngineAckPolls, 1000)) {
        QM_HWNullPrintf("%s: Port %d - ATTEMPTED PAUSE FAILED!! QSR = 0x%0x\n", __func__, port,
                        QM_KV_Read32(h, port, QM_KV_REG_QSR));
        // Interrupts are still off and the pause request still stands at this point, so the caller
        // has to call QM_HW_KV_ResumeQDMA after a failure too.
        return -1;
    }
    h->Ports[port].PortFlags |= QM_KV_PF_PAUSED;
    QM_KV_Delay(5);
    h->PortState[port] = QM_DEVICE_PAUSED;
    // The drive may still be finishing its last command, and polled commands need an idle task
    // file.
    QM_KV_WaitNotBusy(h, port);
    return static_cast<int32_t>(QM_KV_Read32(h, port, QM_KV_REG_QSR));
}

void QM_HW_KV_ResumeQDMA(QM_KV_AdapterHandle* h, uint32_t port) {
    if (QM_HW_OS_UsePio) return;
    // Sets READY without looking at the port, so it must not be called for an empty port or after
    // a re-initialisation. The state is set before interrupts and engine come back, so that
    // completions find a ready port.
    h->PortState[port] = QM_DEVICE_READY;
    EnablePort(h, port);
    QM_KV_Write32(h, port, QM_KV_REG_QCR, QM_KV_QCR_RUN);
    h->Ports[port].PortFlags &= ~QM_KV_PF_PAUSED;
}

void QM_KV_PowerDownPHY(QM_KV_AdapterHandle* h, uint32_t port) {
    QM_KV_Write32(h, port, QM_KV_REG_SCONTROL, QM_KV_SCONTROL_PHY_OFF);
    h->PortState[port] = QM_DEVICE_PHY_OFF;
    // Arms the port's timer along with the new state; PowerOnPHY does the same and does not wait
    // for the link.
    h->DeviceTimer[port] = QM_KV_DEVICE_TIMER_TICKS;
}

void QM_KV_PowerOnPHY(QM_KV_AdapterHandle* h, uint32_t port) {
    QM_KV_Write32(h, port, QM_KV_REG_SCONTROL, QM_KV_SCONTROL_PHY_ON);
    h->PortState[port] = QM_DEVICE_PHY_ON;
    h->DeviceTimer[port] = QM_KV_DEVICE_TIMER_TICKS;
}

void QM_KV_DebugPrintRegister(QM_KV_AdapterHandle* h, uint32_t port) {
    QM_HWNullPrintf("%s: Port %d - QCR 0x%x QSR 0x%x QPI %d QCI %d QMR 0x%x SSTATUS 0x%x SERROR 0x%x\n", __func__,
                    port, QM_KV_Read32(h, port, QM_KV_REG_QCR), QM_KV_Read32(h, port, QM_KV_REG_QSR),
                    QM_KV_Read32(h, port, QM_KV_REG_QPI), QM_KV_Read32(h, port, QM_KV_REG_QCI),
                    QM_KV_Read32(h, port, QM_KV_REG_QMR), QM_KV_Read32(h, port, QM_KV_REG_SSTATUS),
                    QM_KV_Read32(h, port, QM_KV_REG_SERROR));
    QM_HWNullPrintf("%s: QGCR 0x%x QGSR 0x%x QGSTR 0x%x QGITR 0x%x QGIMR 0x%x\n", __func__,
                    QM_KV_GlobalRead32(h, QM_KV_REG_QGCR), QM_KV_GlobalRead32(h, QM_KV_REG_QGSR),
                    QM_KV_GlobalRead32(h, QM_KV_REG_QGSTR), QM_KV_GlobalRead32(h, QM_KV_REG_QGITR),
                    QM_KV_GlobalRead32(h, QM_KV_REG_QGIMR));
}

// ---- chip operations ------------------------------------------------------------------------------------------

uint32_t QM_HW_KV_RestartAllPort(void* adapterArea) {
    QM_KV_AdapterHandle* h = QM_KV_Handle(adapterArea);
    // Rebuilds the chip set-up from the saved record but does not lay out mapped memory again, so
    // the ports go back to the ring addresses they had.
    if (!QM_KV_ReInitDevHandle(h)) return 0;
    QM_KV_InitAdapter(h);
    QM_KV_InitAllPorts(h);
    // Comes last so that interrupts raised by the resets and bring-up are dropped.
    QM_KV_ClearAllPendingInterrupt(h);
    return 1;
}

uint32_t QM_HW_KV_LinkReset(void* adapterArea, QM_KV_Port* port) {
    QM_KV_AdapterHandle* h = QM_KV_Handle(adapterArea);
    // Returns 0 for these chips without resetting anything.
    if (QM_KV_IsQuietPhyChip(h->ChipId)) return 0;
    return QM_KV_ReconnectAndReInitPort(h, port->PortIndex);
}

// Both calls report success without touching the hardware.
uint32_t QM_HW_KV_EnableCard(void*, uint32_t) { return 1; }
uint32_t QM_HW_KV_Shutdown(void*) { return 1; }

uint32_t QM_HW_KV_InquireDrives(void* adapterArea, QM_HW_PortEntry* entries) {
    QM_KV_AdapterHandle* h = QM_KV_Handle(adapterArea);
    // The entries array must have room for PortCount elements, one for each port, empty ports
    // included.
    for (uint32_t port = 0; port < h->PortCount; port++) {
        QM_HW_PortEntry& e = entries[port];
        QM_KV_Port& p = h->Ports[port];
        e.Reserved0 = 0;
        e.DeviceState = QM_DEV_STATE_OFFLINE;
        e.Port = port;
        // A newly found drive is set up here and its engine started, so an inquiry can take time
        // and change port states.
        if (h->PortState[port] == QM_DEVICE_NEW_DRIVE) {
            p.PortFlags |= QM_KV_PF_PHY_POWERED;
            QM_KV_CompleteReInitPort(h, port);
            StartOrStopEngine(h, port);
        }
        // Read again because the completion above may have just made the port ready.
        if (h->PortState[port] == QM_DEVICE_READY) {
            e.Present = e.Valid = 1;
            e.pPort = &p;
            e.DeviceState = QM_DEV_STATE_ONLINE;
            e.Capacity = p.Capacity;
            e.DeviceID = p.DeviceId;
            e.PortType = p.PortType;
            // ATA strings hold the two characters of each word in swapped order, so "AB" is stored
            // as "BA" and has to be swapped back for display.
            QM_MemCopySwap(e.Model, p.Model, sizeof(e.Model));
            QM_MemCopySwap(e.Serial, p.Serial, sizeof(e.Serial));
            QM_MemCopySwap(e.Firmware, p.Firmware, sizeof(e.Firmware));
        } else {
            e.DeviceID = 0;
            e.Capacity = 0;
            // An entry without a ready drive is emptied so that the previous drive's identity does
            // not stay visible. SmartFailed is reset here only; the ready branch leaves it as it
            // was.
            e.Present = e.Valid = e.SmartFailed = 0;
            e.pPort = nullptr;
            e.PortType = p.PortType;
            std::memset(e.Model, 0, sizeof(e.Model));
            std::memset(e.Serial, 0, sizeof(e.Serial));
            std::memset(e.Firmware, 0, sizeof(e.Firmware));
        }
    }
    return h->PortCount;
}
