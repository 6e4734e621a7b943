// Drive identification and set-up: IDENTIFY DEVICE, the swap check, the device id, 28/48-bit
// addressing, queuing, transfer modes, write cache, acoustic and power management, SMART.
#include <cstring>

#include "qm_hw_common.h"
#include "qm_kv.h"
#include "qm_kv_io.h"
#include "qm_memops.h"
#include "qms_shared.h"

// Brings the drive on a port into use and leaves the outcome in PortState. QM_KV_SetupPort waits
// for the drive, reads its IDENTIFY data, compares the serial number with the stored one, and
// records capacity and features. The Setup helpers then switch features on or off from the same
// IDENTIFY words, and a second IDENTIFY has to succeed before the port becomes ready. SMART
// answers arrive in the shared QM_KV_GeneralDataBuf and must be copied out before the next
// command. QM_KV_SmartEnableAutosave turns attribute autosave on when it is 1; any other value
// turns it off.
uint32_t QM_KV_SmartEnableAutosave = 1;

namespace {

constexpr uint32_t kBusyPasses = 20;
// 300 waits of 10 ms give the drive about 3 seconds to answer.
constexpr uint32_t kIdentifyWaits = 300;       // 10 ms each
constexpr uint32_t kReadyAttempts = 5;
constexpr uint32_t kAttemptsAfterHardReset = 2;
// About 5 seconds in total. The budget is not refilled between attempts or after the hard reset.
constexpr uint32_t kReadyPollBudget = 50000;   // 100 us each, for the whole set-up
// A drive must report more than this, 1 MB in 512-byte sectors, to be accepted.
constexpr uint32_t kMinimumSectors = 2048;
constexpr uint32_t kSmartAttributes = 30;

bool Bit(uint16_t word, int bit) { return (word >> bit) & 1; }

const uint8_t* IdentifyBytes(const uint16_t* id, int firstWord) { return reinterpret_cast<const uint8_t*>(id + firstWord); }

bool IsZa0241Class(uint32_t chipId) {
    return chipId == QM_KV_CHIP_ZA0241 || chipId == QM_KV_CHIP_ZA0241_CLASS_A || chipId == QM_KV_CHIP_ZA0241_CLASS_B;
}

uint32_t SetFeature(QM_KV_AdapterHandle* h, uint32_t port, uint8_t subcommand, uint8_t count = 0) {
    return QM_KV_SetFeature(h, port, subcommand, count, 0, 0, 0);
}

// The two key values in LBA mid and high are the signature a drive demands before it accepts a
// SMART command.
uint32_t Smart(QM_KV_AdapterHandle* h, uint32_t port, uint8_t features, uint8_t count = 0, uint8_t lbaLow = 0) {
    return QM_KV_NonDMACommand(h, port, QM_ATA_CMD_SMART, features, count, lbaLow, QM_ATA_SMART_KEY_MID,
                               QM_ATA_SMART_KEY_HIGH);
}

// One global buffer serves all ports, and this returns a view of it, not a copy.
const uint8_t* GeneralBytes() { return reinterpret_cast<const uint8_t*>(QM_KV_GeneralDataBuf); }

// kGiveUp leaves the port's state as it was, while kOffline makes QM_KV_SetupPort disable and
// remove the port.
enum class Readiness { kReady, kGiveUp, kOffline };

// Waits for the drive to leave BSY and take IDLE; a drive that never leaves BSY is hard
// reset once and, failing again, taken out of use.
Readiness WaitDriveReady(QM_KV_AdapterHandle* h, uint32_t port) {
    uint32_t budget = kReadyPollBudget;
    uint32_t attempts = kReadyAttempts;
    bool hardResetDone = false;
    // At most two rounds: five attempts, a hard reset, two more attempts, then offline.
    for (;;) {
        for (uint32_t attempt = 0; attempt < attempts; attempt++) {
            if (!QM_KV_WaitNotBusy(h, port)) continue;
            QM_KV_NonDMACommand(h, port, QM_ATA_CMD_IDLE, 0, 0, 0, 0, 0);
            // This inner loop is left just by returning. Once a drive has dropped BSY and been
            // sent IDLE, its outcome is ready or give-up, and the hard reset below is reached only
            // by drives that stayed busy.
            for (;;) {
                const uint8_t status = QM_KV_AltStatus(h, port);
                if (status & (QM_ATA_STS_ERR | QM_ATA_STS_DF)) {
                    QM_HWNullPrintf("%s: Port %d - ERROR, Drive Fault or ERR\n", __func__, port);
                    return Readiness::kGiveUp;
                }
                // Ready means DRDY is up while BSY and DRQ are down, so a drive still offering
                // data has to wait.
                if ((status & (QM_ATA_STS_BSY | QM_ATA_STS_DRDY | QM_ATA_STS_DRQ)) == QM_ATA_STS_DRDY)
                    return Readiness::kReady;
                if (budget == 0) {
                    QM_HWNullPrintf("%s: Port %d - NEVER BECAME READY\n", __func__, port);
                    return Readiness::kGiveUp;
                }
                budget--;
                QM_KV_Delay(100);
            }
        }
        if (hardResetDone) {
            QM_HWNullPrintf("%s: Port %d - FINAL BUSY WAIT EXHAUSTED, MARK DRIVE OFFLINE !\n", __func__, port);
            return Readiness::kOffline;
        }
        QM_HWNullPrintf("%s: Port %d - BUSY WAIT EXHAUSTED, TRY HARD RESET\n", __func__, port);
        QM_KV_HardReset(h, port);
        hardResetDone = true;
        attempts = kAttemptsAfterHardReset;
    }
}

// Native command queuing features; commands still go out as ordinary DMA commands.
void SetupQueuing(QM_KV_AdapterHandle* h, uint32_t port, const uint16_t* id) {
    QM_KV_PortRecord& rec = h->PortRecords[port];
    if ((rec.IoFlags & QM_KV_IO_NCQ_OFF) == 0) {
        rec.IoFlags &= ~(QM_KV_IO_NCQ | QM_KV_IO_FPDMA);
        // The depth is stored as one less than the real value, so 31 means 32 commands.
        // QM_KV_SetupPort must set QueueDepth before this call.
        if (Bit(id[76], 8) && rec.QueueDepth == 31) {
            const uint16_t supported = id[78], enabled = id[79];
            bool ok = true;
            // The bit number in both words is also the feature code sent. A feature is touched
            // when it is supported and not yet in the wanted state. The result of this first one
            // is not counted.
            if (Bit(supported, 2) && Bit(enabled, 2)) SetFeature(h, port, QM_ATA_SF_DISABLE_SATA, 2);
            // SetFeature stands left of `&&` so that the command goes out even if an earlier one
            // failed.
            if (Bit(supported, 4) && !Bit(enabled, 4)) ok = SetFeature(h, port, QM_ATA_SF_ENABLE_SATA, 4) && ok;
            if (Bit(supported, 1) && Bit(enabled, 1)) ok = SetFeature(h, port, QM_ATA_SF_DISABLE_SATA, 1) && ok;
            if (Bit(supported, 3) && Bit(enabled, 3)) ok = SetFeature(h, port, QM_ATA_SF_DISABLE_SATA, 3) && ok;
            if (ok) {
                rec.IoFlags |= QM_KV_IO_NCQ | QM_KV_IO_FPDMA;
                if (h->Ops.NCQsetup) h->Ops.NCQsetup(h, port);
            } else {
                rec.IoFlags &= ~(QM_KV_IO_NCQ | QM_KV_IO_FPDMA);
            }
        }
    }
    rec.IoFlags &= ~QM_KV_IO_LEGACY_QUEUED;
    // Whatever was negotiated above, both flags are clear when this method returns, so later code
    // sees a port without command queuing.
    if (rec.IoFlags & QM_KV_IO_NCQ) {
        QM_HWNullPrintf("%s: Port %d - Turn off NCQ Mode\n", __func__, port);
        rec.IoFlags &= ~(QM_KV_IO_NCQ | QM_KV_IO_FPDMA);
    }
}

void SetupTransferModes(QM_KV_AdapterHandle* h, uint32_t port, const uint16_t* id) {
    // Word 53 says which later words are valid: bit 1 covers word 64 and bit 2 covers word 88.
    if (Bit(id[53], 1)) {
        // Tries the faster PIO mode first and stops at the first one the drive accepts: 0x0C
        // selects mode 4, 0x0B mode 3.
        for (int bit = 1; bit >= 0; bit--)
            if (Bit(id[64], bit) && SetFeature(h, port, QM_ATA_SF_TRANSFER_MODE, bit == 1 ? 0x0C : 0x0B)) break;
    }
    if (Bit(id[53], 2)) {
        // Goes from the fastest mode down, and a refusal falls through to the next slower one.
        // With 0x007F in word 88, bit 7 is clear, so the first try is mode 6, sent as 0x46.
        for (int mode = 7; mode >= 0; mode--) {
            if (!Bit(id[88], mode)) continue;
            if (SetFeature(h, port, QM_ATA_SF_TRANSFER_MODE, static_cast<uint8_t>(0x40 + mode))) {
                QM_HWNullPrintf("%s: Port %d - Set UDMA Transfer Mode %d (SUCCESS)\n", __func__, port, mode);
                break;
            }
            QM_HWNullPrintf("%s: Port %d - Set UDMA transfer mode %d FAILED\n", __func__, port, mode);
        }
    }
}

void SetupCacheAndPower(QM_KV_AdapterHandle* h, uint32_t port, const uint16_t* id) {
    QM_KV_PortRecord& rec = h->PortRecords[port];
    if (Bit(id[82], 5)) {
        rec.IoFlags |= QM_KV_IO_WCACHE_SUPPORTED;
        // The "on" flag follows the drive's answer, not just its claim of support.
        if (SetFeature(h, port, QM_ATA_SF_ENABLE_WRITE_CACHE)) {
            rec.IoFlags |= QM_KV_IO_WCACHE_ON;
            QM_HWNullPrintf("%s: Port %d - Write Cache ENABLED\n", __func__, port);
        } else {
            rec.IoFlags &= ~QM_KV_IO_WCACHE_ON;
        }
    }
    if (Bit(id[82], 6)) rec.IoFlags |= QM_KV_IO_LOOKAHEAD_SUPPORTED;
    if (Bit(id[85], 8)) SetFeature(h, port, QM_ATA_SF_DISABLE_SERVICE_INT);

    if (Bit(id[83], 9)) {
        rec.IoFlags |= QM_KV_IO_AAM_SUPPORTED;
        rec.AamWord = id[94];
        // Word 94 holds the recommended level in the high byte and the current one in the low
        // byte. Bit 0 is dropped from both, so levels that differ in that bit alone count as
        // equal.
        const uint8_t vendor = (id[94] >> 8) & 0xFE;
        const uint8_t current = id[94] & 0xFE;
        rec.AamVendorLevel = vendor;
        // Acoustic management is adjusted just where it is already enabled. 0xC0FE means
        // recommended 0xC0 and current 0xFE, so 0xC0 is set; a recommended level below 0x80 gives
        // 0x80 instead.
        if (Bit(id[86], 9)) {
            rec.IoFlags |= QM_KV_IO_AAM_ON;
            if (current > 127 && current == vendor) {
                // already at the vendor's recommended level
            } else if (!Bit(id[94], 15)) {
                SetFeature(h, port, QM_ATA_SF_ENABLE_AAM, 0x80);
            } else if (current != vendor) {
                SetFeature(h, port, QM_ATA_SF_ENABLE_AAM, vendor);
            }
        }
    }
    if (Bit(id[83], 3)) {
        rec.IoFlags |= QM_KV_IO_APM_SUPPORTED;
        rec.ApmLevel = id[91];
        if (Bit(id[86], 3)) {
            rec.IoFlags |= QM_KV_IO_APM_ON;
            // Levels below 128 let the drive spin down by itself, so they are raised to the lowest
            // level that does not. ApmLevel keeps the value read, not the raised one.
            if (rec.ApmLevel < 128) SetFeature(h, port, QM_ATA_SF_ENABLE_APM, 0x80);
        }
    }
    if (Bit(id[83], 5))
        QM_HWNullPrintf("%s: Port %d - Power-up in standby %s\n", __func__, port,
                        Bit(id[86], 5) ? "enabled" : "supported");
}

// Compares the attribute values with their thresholds; true when the drive is failing.
bool ThresholdExceeded(const uint8_t* data, const uint8_t* thresholds) {
    for (uint32_t slot = 0; slot < kSmartAttributes; slot++) {
        // Both tables have a 2-byte header and 12-byte slots, so slot 3 starts at byte 38. An
        // attribute is compared only when both tables hold the same id in the same slot.
        const uint32_t at = 2 + 12 * slot;
        const uint8_t id = thresholds[at];
        if (id == 0 || id != data[at]) continue;
        const uint8_t threshold = thresholds[at + 1];
        // A threshold of 0 cannot trip. Otherwise reaching it is enough: with threshold 36, a
        // value of 36 fails and 37 passes.
        if (threshold != 0 && threshold >= data[at + 3]) return true;
    }
    return false;
}

void SetupSmart(QM_KV_AdapterHandle* h, uint32_t port, const uint16_t* id, QM_AllDriveInfoEntry* drive) {
    QM_KV_PortRecord& rec = h->PortRecords[port];
    // A reference into the port record, so whatever has been set by an early return is kept.
    uint32_t& flags = rec.SmartFlags;
    flags |= QM_KV_SMART_SUPPORTED;
    if (!Smart(h, port, QM_ATA_SMART_ENABLE)) {
        QM_KV_SoftReset(h, port);
        flags = 0;
        return;
    }
    flags |= QM_KV_SMART_ENABLED;
    if (Bit(id[87], 0)) flags |= QM_KV_SMART_ERROR_LOG;
    if (Bit(id[87], 1)) flags |= QM_KV_SMART_SELF_TEST;
    if (Bit(id[87], 5)) flags |= QM_KV_SMART_GP_LOG;

    Smart(h, port, QM_ATA_SMART_READ_DATA, 1);
    const uint8_t* data = GeneralBytes();
    // The command's return value is not used; a first byte of 0xFF is taken as "no data".
    if (data[0] == 0xFF) {
        flags &= ~QM_KV_SMART_DATA_READABLE;
        QM_KV_SoftReset(h, port);
        flags &= ~(QM_KV_SMART_ERROR_LOG | QM_KV_SMART_SELF_TEST | QM_KV_SMART_GP_LOG);
    } else {
        flags |= QM_KV_SMART_DATA_READABLE;
        // Copied now, because the log read below reuses the shared buffer.
        __wrap_memcpy(h->SmartData[port], data, sizeof(h->SmartData[port]));
        // Low byte first: 0x58, 0x02 give 600 seconds.
        rec.SmartOfflineSeconds = static_cast<uint16_t>(data[364] | data[365] << 8);
        rec.SmartShortMinutes = data[372];
        rec.SmartExtendedMinutes = data[373];
        rec.SmartConveyanceMinutes = data[374];
        const uint8_t offline = data[367];
        if (offline & 0x01) flags |= QM_KV_SMART_OFFLINE_IMMEDIATE;
        if (offline & 0x04) flags |= QM_KV_SMART_ABORT_RESTART;
        if (offline & 0x08) flags |= QM_KV_SMART_OFFLINE_SCAN;
        // The capability byte overrules IDENTIFY word 87, so a self-test flag set earlier is taken
        // back here. Byte 370 does the same for the error log below.
        if ((offline & 0x10) == 0) flags &= ~QM_KV_SMART_SELF_TEST;
        if (offline & 0x20) flags |= QM_KV_SMART_CONVEYANCE;
        if (offline & 0x40) flags |= QM_KV_SMART_SELECTIVE;
        if (data[368] & 0x02) flags |= QM_KV_SMART_AUTOSAVE;
        if ((data[370] & 0x01) == 0) flags &= ~QM_KV_SMART_ERROR_LOG;

        // Log 0 is the log directory, and a first byte of 1 marks it as valid.
        Smart(h, port, QM_ATA_SMART_READ_LOG, 1, 0);
        if (GeneralBytes()[0] == 1) {
            flags |= QM_KV_SMART_LOG_READABLE;
            __wrap_memcpy(drive->SmartLogDirectory, GeneralBytes(), sizeof(drive->SmartLogDirectory));
        } else {
            flags &= ~QM_KV_SMART_LOG_READABLE;
            QM_KV_SoftReset(h, port);
            // The data-readable flag survives, so the threshold check further down can still run
            // without the logs.
            flags &= ~(QM_KV_SMART_ENABLED | QM_KV_SMART_GP_LOG | QM_KV_SMART_LOG_READABLE);
        }
    }

    const bool autosave = QM_KV_SmartEnableAutosave == 1;
    if (Smart(h, port, QM_ATA_SMART_AUTOSAVE, autosave ? 0xF1 : 0)) {
        if (autosave)
            flags |= QM_KV_SMART_AUTOSAVE;
        else
            flags &= ~QM_KV_SMART_AUTOSAVE;
    } else {
        QM_KV_SoftReset(h, port);
        // Refusing the autosave setting wipes every SMART flag, which also ends the method at the
        // next test.
        flags = 0;
    }

    if ((flags & QM_KV_SMART_DATA_READABLE) == 0) return;
    if (!Smart(h, port, QM_ATA_SMART_READ_THRESHOLDS, 1) || GeneralBytes()[0] == 0xFF) {
        QM_HWNullPrintf("%s: Port %d - SMART thresholds not readable\n", __func__, port);
        return;
    }
    __wrap_memcpy(h->SmartThresholds[port], GeneralBytes(), sizeof(h->SmartThresholds[port]));
    if (ThresholdExceeded(h->SmartData[port], h->SmartThresholds[port])) {
        flags |= QM_KV_SMART_THRESHOLD_EXCEEDED;
        // The controller record may be absent; the flag in the port record is set either way.
        if (QM_HW_CommonCtrlInfo* k = QM_KV_Controller(h)) k->Ports[port].SmartFailed = 1;
        QM_HWNullPrintf("%s: Port %d - DETECTED BAD DRIVE DUE TO SMART THRESHOLD !!\n", __func__, port);
    }
}

}  // namespace

// The hash depends on byte order. QM_KV_SetupPort passes the serial as the drive sent it, with the
// characters of each pair swapped, so another caller must do the same to get the same id. The
// length is cut to 16 bits.
uint64_t QM_DeviceSerialNumberToDeviceID(const void* serial, uint32_t length) {
    uint64_t id = 0;
    QMS_HashStringTo64BitsUid(serial, static_cast<uint16_t>(length), &id);
    return id;
}

// Swaps the bytes of each 16-bit word: "ABCD" becomes "BADC". An odd length reads one byte past
// the source range, and source and destination must not overlap, since the second byte of a pair
// would already be overwritten.
void QM_MemCopySwap(void* destination, const void* source, uint32_t length) {
    auto* d = static_cast<uint8_t*>(destination);
    const auto* s = static_cast<const uint8_t*>(source);
    for (uint32_t i = 0; i < length; i++) d[i] = s[i ^ 1];
}

// Reads the 256 IDENTIFY words into `buffer`, which must have room for 512 bytes. Success also
// sets the device-present flag; failure leaves that flag for the caller to handle.
uint32_t QM_KV_IdentifyDevice(QM_KV_AdapterHandle* h, uint32_t port, void* buffer) {
    QM_KV_FixPortType(h->Ports[port]);
    QM_KV_Write8(h, port, QM_KV_REG_DEVICE, 0);
    for (uint32_t pass = 1; pass <= kBusyPasses; pass++) {
        if (QM_KV_WaitNotBusy(h, port)) break;
        QM_HWNullPrintf("%s: Port %d - Waiting for BSY deassertion (%d/%d)\n", __func__, port, pass, kBusyPasses);
    }
    // Running out of passes above is not an error by itself; this check catches a drive that is
    // still busy.
    if ((QM_KV_AltStatus(h, port) & 0xE8) != QM_ATA_STS_DRDY) {
        QM_HWNullPrintf("%s: Port %d - DRIVE NOT READY, COULD NOT ISSUE IDENTIFY DEVICE\n", __func__, port);
        return 0;
    }
    QM_KV_Read8(h, port, QM_KV_REG_STATUS);
    QM_KV_Write8(h, port, QM_KV_REG_COMMAND, QM_ATA_CMD_IDENTIFY);
    uint8_t status = QM_KV_AltStatus(h, port);
    for (uint32_t waits = 0;; waits++) {
        if (status & (QM_ATA_STS_ERR | QM_ATA_STS_DF)) return 0;
        // The wait goes on while BSY is up without DRQ, so DRQ ends it even if BSY still shows.
        if (!((status & QM_ATA_STS_BSY) && !(status & QM_ATA_STS_DRQ))) break;
        if (waits == kIdentifyWaits) {
            QM_HWNullPrintf("%s: Port %d - TIMED OUT WAITING FOR COMPLETION\n", __func__, port);
            return 0;
        }
        QM_KV_Delay(10000);
        status = QM_KV_AltStatus(h, port);
    }
    auto* words = static_cast<uint16_t*>(buffer);
    // Words are stored as they arrive, so text fields have the two characters of each word
    // swapped.
    for (uint32_t i = 0; i < 256; i++) words[i] = QM_KV_Read16(h, port, QM_KV_REG_DATA);
    QM_KV_Read8(h, port, QM_KV_REG_STATUS);
    if ((h->Ports[port].PortFlags & QM_KV_PF_RECONNECT) == 0)
        QM_HWNullPrintf("%s: Port %d - words 0:0x%x 53:0x%x 60:0x%x 61:0x%x 76:0x%x 83:0x%x 86:0x%x 88:0x%x\n",
                        __func__, port, words[0], words[53], words[60], words[61], words[76], words[83], words[86],
                        words[88]);
    h->Ports[port].PortFlags |= QM_KV_PF_DEVICE_PRESENT;
    return 1;
}

// On kGiveUp this returns with PortState unchanged. Otherwise the port ends as ready, disabled or
// new drive, so callers read the outcome from there.
void QM_KV_SetupPort(QM_KV_AdapterHandle* h, uint32_t port) {
    QM_KV_Port& p = h->Ports[port];
    QM_KV_PortRecord& rec = h->PortRecords[port];
    const bool za0241 = IsZa0241Class(h->ChipId);
    QM_AllDriveInfoEntry* drive = QM_KV_FindDriveRecord(h, port);

    p.PortFlags |= QM_KV_PF_DEVICE_PRESENT;
    h->ActiveTags[port] = 0;
    rec.IoFlags &= ~QM_KV_IO_NCQ;
    // On a reconnect the SMART set-up is skipped, and the flags from the earlier one are kept.
    const bool planSmart = (p.PortFlags & QM_KV_PF_RECONNECT) == 0;
    if (planSmart) {
        rec.SmartFlags = 0;
        if (QM_HW_CommonCtrlInfo* k = QM_KV_Controller(h)) k->Ports[port].SmartFailed = 0;
    }

    switch (WaitDriveReady(h, port)) {
    case Readiness::kReady: break;
    case Readiness::kGiveUp: return;
    case Readiness::kOffline:
        // Set first, so that the port already counts as disabled while QM_RemovePort runs.
        h->PortState[port] = QM_DEVICE_DISABLE;
        QM_RemovePort(h, port, QM_KV_PRD_MAX_ENTRIES);
        return;
    }

    p.PlugTick = 0;
    p.ResetTick = 0;
    uint16_t id[256];
    const bool identified = QM_KV_IdentifyDevice(h, port, id) != 0;
    const uint32_t sectors28 = id[60] | static_cast<uint32_t>(id[61]) << 16;
    // Bit 15 of word 0 marks a device that is not an ATA disk. It is refused like one that is
    // unreadable or too small.
    if (!identified || sectors28 <= kMinimumSectors || Bit(id[0], 15)) {
        h->PortState[port] = QM_DEVICE_DISABLE;
        p.PortFlags &= ~QM_KV_PF_DEVICE_PRESENT;
        return;
    }

    const uint8_t* serial = IdentifyBytes(id, 10);
    // The powered flag excuses one set-up from the serial check and is used up by it. Without it,
    // a different serial ends the set-up here, before the stored identity is overwritten.
    if (p.PortFlags & QM_KV_PF_PHY_POWERED) {
        p.PortFlags &= ~QM_KV_PF_PHY_POWERED;
    } else if (std::memcmp(serial, p.Serial, sizeof(p.Serial)) != 0) {
        h->PortState[port] = QM_DEVICE_NEW_DRIVE;
        return;
    }

    p.DeviceId = QM_DeviceSerialNumberToDeviceID(serial, sizeof(p.Serial));
    // 48-bit addressing must be both supported and enabled. The capacity words come lowest first:
    // 0x6DB0, 0x7470, 0, 0 make 0x74706DB0, or 1953525168 sectors.
    if (Bit(id[83], 10) && Bit(id[86], 10)) {
        rec.IoFlags |= QM_KV_IO_48BIT;
        p.Capacity = id[100] | static_cast<uint64_t>(id[101]) << 16 | static_cast<uint64_t>(id[102]) << 32 |
                     static_cast<uint64_t>(id[103]) << 48;
    } else {
        rec.IoFlags &= ~QM_KV_IO_48BIT;
        p.Capacity = sectors28;
    }
    QM_HWNullPrintf("%s: Port %d - 48 bit addressing %s\n", __func__, port,
                    (rec.IoFlags & QM_KV_IO_48BIT) ? "ENABLED" : "DISABLED");
    if (Bit(id[76], 2))
        rec.IoFlags |= QM_KV_IO_3GBPS;
    else
        rec.IoFlags &= ~QM_KV_IO_3GBPS;
    rec.QueueDepth = id[75] & 0xFF;

    SetupQueuing(h, port, id);

    __wrap_memcpy(p.Model, IdentifyBytes(id, 27), sizeof(p.Model));
    // Stored in the drive's own byte order, which the memcmp above relies on at the next set-up.
    __wrap_memcpy(p.Serial, serial, sizeof(p.Serial));
    __wrap_memcpy(p.Firmware, IdentifyBytes(id, 23), sizeof(p.Firmware));
    if (!za0241 && (rec.IoFlags & QM_KV_IO_NCQ)) p.PortType |= QM_PDPT_SATA_NCQ;

    if (Bit(id[86], 2)) SetFeature(h, port, QM_ATA_SF_DISABLE_CFA_POWER);
    SetupTransferModes(h, port, id);
    SetupCacheAndPower(h, port, id);
    if (planSmart && Bit(id[82], 0)) SetupSmart(h, port, id, drive);

    // Confirms that the drive still answers after all the mode changes. This is the one place
    // where the set-up declares the port ready.
    if (QM_KV_IdentifyDevice(h, port, id)) {
        h->PortState[port] = QM_DEVICE_READY;
    } else {
        h->PortState[port] = QM_DEVICE_DISABLE;
        p.PortFlags &= ~QM_KV_PF_DEVICE_PRESENT;
    }
}
