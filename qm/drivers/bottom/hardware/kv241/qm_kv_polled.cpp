// Polled ATA commands through a port's task file: SET FEATURES, IDLE, FLUSH CACHE, SMART,
// READ LOG EXT and spin-up, and their pause-run-resume wrappers for the management side.
#include <cstring>

#include "qm_hw_common.h"
#include "qm_init.h"
#include "qm_kv.h"
#include "qm_kv_io.h"
#include "qm_memops.h"
#include "qm_usermsg.h"

// Shared landing area for SMART sectors: QM_KV_NonDMACommand fills it and its wrapper copies the
// log directory out of it. One buffer serves all ports and adapters, so the next SMART read
// overwrites it. A first byte of 0xFF marks that no data was read, even where the call returned 1.
// The 4096 words hold 16 sectors of 512 bytes.
uint16_t QM_KV_GeneralDataBuf[4096];
// Requested levels that QM_HW_KV_SetFeatures puts in the count register. Zero means not set:
// acoustic management then uses the drive's own vendor level and power management uses 0x80.
uint32_t QM_HW_AcousticMgtLevel;
uint32_t QM_HW_AdvPwrMgtLevel;

namespace {

constexpr uint32_t kGeneralWords = sizeof(QM_KV_GeneralDataBuf) / sizeof(QM_KV_GeneralDataBuf[0]);
constexpr uint32_t kSpinupBusyPolls = 101;
// 65536 words are 256 sectors of 256 words, the longest transfer an 8-bit sector count can ask
// for, so one drain can empty it.
constexpr uint32_t kDrainWords = 65536;
constexpr uint32_t kQueueEmptyPolls = 100000;
constexpr uint32_t kPlugGiveUpTicks = 299;
// Error register bits that fail a command. 0xD4 is 0x54 plus bit 7, so bit 7 fails an ordinary
// command but not a SMART one.
constexpr uint8_t kSmartErrorMask = 0x54;
constexpr uint8_t kErrorMask = 0xD4;
constexpr uint16_t kMsgSelfTestRefused = 1062;
constexpr uint16_t kMsgSelfTestStarted = 1064;

void PostUserMessage(uint16_t id, uint32_t p1, uint32_t p2, uint32_t p3 = 0) {
    if (QM_pInitStruct != nullptr) QM_AddUserMessage(QM_pInitStruct->CoreState, id, p1, p2, p3);
}

uint32_t ControllerIndexOf(QM_KV_AdapterHandle* h) { return QM_HW_CMN_FindControllerIndex(h); }

// Changes the first byte alone and leaves older data behind it, so a reader must look at byte 0
// before using the rest.
void MarkNoData(uint16_t* destination) { reinterpret_cast<uint8_t*>(destination)[0] = 0xFF; }

// An empty port's task file floats: 0x7F or 0xFF, DRQ among the bits, but no drive behind it.
bool NobodyAnswers(uint8_t status) { return status == 0x7F || status == 0xFF; }

// The DRQ bit is not enough: 0x7F has it set too, and without the second test a drain on an empty
// port would read all 65536 words.
bool RequestsData(uint8_t status) { return (status & QM_ATA_STS_DRQ) != 0 && !NobodyAnswers(status); }

// A removed port (state 0) has no drive to take a command. Pausing and resuming it would leave
// it ready with nothing behind it: its I/O would wait for time-outs instead of failing, and a
// drive plugged into it later would be taken for the one that was there, unannounced.
bool NoDrive(QM_KV_AdapterHandle* h, uint32_t port, const char* who) {
    if (h->PortState[port] != QM_DEVICE_DISABLE) return false;
    QM_HWNullPrintf("%s: Port %d - NO DRIVE, command not sent\n", who, port);
    return true;
}

// Reads and drops data words while the drive still requests a transfer.
void DrainDataRequest(QM_KV_AdapterHandle* h, uint32_t port) {
    // The alternate status is read again before each word, so the loop ends as soon as DRQ drops
    // and touches no data if it was never set.
    for (uint32_t i = 0; i < kDrainWords && RequestsData(QM_KV_AltStatus(h, port)); i++) {
        const uint16_t word = QM_KV_Read16(h, port, QM_KV_REG_DATA);
        if (i == 0) QM_HWNullPrintf("Walk device out of PIO DRQ phase (dumping word 0x%08x)\n", word);
    }
}

// Steps shared by every polled command: device 0, the drive ready and out of any data
// phase, registers loaded (16-bit values with the earlier byte high for 48-bit commands),
// the command written and BSY waited out.  False when the drive could not take it.
bool IssuePolled(QM_KV_AdapterHandle* h, uint32_t port, uint8_t command, uint16_t features, uint16_t count,
                 uint16_t lbaLow, uint16_t lbaMid, uint16_t lbaHigh, bool ext) {
    QM_KV_Write8(h, port, QM_KV_REG_DEVICE, 0);
    // The result is ignored on purpose of the next steps: a drive still in a data phase gets
    // drained first, and the status check after the drain decides.
    QM_KV_PollStatus(h, port, QM_ATA_STS_DRDY, QM_ATA_STS_DRDY, QM_KV_POLL_BUDGET, 1);
    DrainDataRequest(h, port);
    const uint8_t status = QM_KV_AltStatus(h, port);
    // 0x68 covers DRDY (0x40), device fault (0x20) and DRQ (0x08). Status 0x50 gives 0x40 and
    // passes; 0x58 gives 0x48 and is refused, since a drive still offering data cannot take a
    // command.
    if ((status & 0x68) != QM_ATA_STS_DRDY) {
        QM_HWNullPrintf("%s: Port %d - COULD NOT EXECUTE Command 0x%x, entry Status 0x%x\n", __func__, port, command,
                        status);
        return false;
    }
    if (ext) {
        QM_KV_Write16(h, port, QM_KV_REG_FEATURES, features);
        QM_KV_Write16(h, port, QM_KV_REG_COUNT, count);
        QM_KV_Write16(h, port, QM_KV_REG_LBA_LOW, lbaLow);
        QM_KV_Write16(h, port, QM_KV_REG_LBA_MID, lbaMid);
        QM_KV_Write16(h, port, QM_KV_REG_LBA_HIGH, lbaHigh);
        QM_KV_Write8(h, port, QM_KV_REG_DEVICE, 0x40);  // LBA addressing
        // Writing the command register starts the command, so it must follow all the other
        // registers.
        QM_KV_Write8(h, port, QM_KV_REG_COMMAND, command);
    } else {
        QM_KV_IssueTaskFile(h, port, command, static_cast<uint8_t>(features), static_cast<uint8_t>(count),
                            static_cast<uint8_t>(lbaLow), static_cast<uint8_t>(lbaMid), static_cast<uint8_t>(lbaHigh));
    }
    // A time-out is not reported here. True means the command was written, and callers judge the
    // outcome from the status and error registers.
    QM_KV_WaitNotBusy(h, port);
    return true;
}

// PIO-in of `sectors` sectors (0 stands for 256); the first 4096 words are kept.
void ReadPioData(QM_KV_AdapterHandle* h, uint32_t port, uint32_t sectors, uint16_t* destination) {
    if (sectors == 0) sectors = 256;
    // Counts words stored, not words read. With 20 sectors the first 16 fill the 4096 words and
    // the last 4 are read and dropped. The destination needs room for the smaller of the transfer
    // and 4096 words.
    uint32_t kept = 0;
    for (uint32_t s = 0; s < sectors; s++) {
        // Each sector has its own DRQ phase: BSY must be clear and DRQ set before its 256 words
        // are read. If that never happens the loop stops early, and the caller's final status
        // check has to tell.
        if (!QM_KV_PollStatus(h, port, QM_ATA_STS_BSY | QM_ATA_STS_DRQ, QM_ATA_STS_DRQ, QM_KV_POLL_BUDGET, 1)) break;
        for (uint32_t w = 0; w < 256; w++) {
            const uint16_t word = QM_KV_Read16(h, port, QM_KV_REG_DATA);
            // The word is read from the port even when it is not kept, because the drive leaves
            // its data phase only after the whole sector is taken.
            if (kept < kGeneralWords) destination[kept++] = word;
        }
    }
    DrainDataRequest(h, port);
}

bool Succeeded(uint8_t status, uint8_t error, uint8_t errorMask) {
    // DRDY must be set as well as the error bits clear, so a status of 0x00 counts as failure.
    // Status 0x50 with error 0 succeeds; 0x51 fails on its ERR bit.
    return (error & errorMask) == 0 && (status & QM_ATA_STS_ERR) == 0 && (status & QM_ATA_STS_DRDY) != 0;
}

void ClearSmartResults(QM_AllDriveInfoEntry* drive) {
    drive->SmartError = drive->SmartStatus = drive->SmartLbaMid = drive->SmartLbaHigh = 0;
}

const char* SmartName(uint32_t features) {
    switch (features) {
    case QM_ATA_SMART_READ_DATA: return "READ DATA";
    case QM_ATA_SMART_READ_THRESHOLDS: return "READ THRESHOLDS";
    default: return "READ LOG";
    }
}

}  // namespace

// ---- direct commands -------------------------------------------------------------------------------

uint32_t QM_KV_NonDMACommand(QM_KV_AdapterHandle* h, uint32_t port, uint32_t command, uint32_t features,
                             uint32_t count, uint32_t lbaLow, uint32_t lbaMid, uint32_t lbaHigh) {
    // This is never null: a port without a registered drive gets a spare record, so the SMART
    // results can be stored without a check.
    QM_AllDriveInfoEntry* drive = QM_KV_FindDriveRecord(h, port);
    if (h->PortState[port] == QM_DEVICE_DISABLE) return 0;
    const bool smart = command == QM_ATA_CMD_SMART;
    // With queued commands outstanding the task file is not touched. A SMART request returns 1
    // with cleared results and the no-data mark, so callers must check the buffer; other commands
    // return 0.
    if (h->ActiveTags[port] != 0) {
        if (!smart) {
            QM_HWNullPrintf("%s: Port %d - CANNOT ISSUE COMMAND 0x%x (NCQ ActiveTags 0x%x)\n", __func__, port, command,
                            h->ActiveTags[port]);
            return 0;
        }
        ClearSmartResults(drive);
        MarkNoData(QM_KV_GeneralDataBuf);
        return 1;
    }
    if (!IssuePolled(h, port, static_cast<uint8_t>(command), features & 0xFF, count & 0xFF, lbaLow & 0xFF,
                     lbaMid & 0xFF, lbaHigh & 0xFF, false))
        return 0;

    if (!smart) {
        const uint8_t status = QM_KV_Read8(h, port, QM_KV_REG_STATUS);
        return Succeeded(status, QM_KV_Read8(h, port, QM_KV_REG_ERROR), kErrorMask) ? 1 : 0;
    }
    uint8_t status = 0;
    const bool ready = QM_KV_PollStatus(h, port, QM_ATA_STS_DRDY, QM_ATA_STS_DRDY, QM_KV_POLL_BUDGET, 1, &status);
    uint8_t error = QM_KV_Read8(h, port, QM_KV_REG_ERROR);
    // Stored before the readiness test, so the record shows the drive's last answer even when the
    // command fails.
    drive->SmartStatus = status;
    drive->SmartError = error & kSmartErrorMask;
    if (!ready) return 0;
    const uint32_t sub = features & 0xFF;
    // This subcommand has no data phase; the drive gives its verdict in the LBA mid and high
    // registers, which must be read before another command loads them.
    if (sub == QM_ATA_SMART_RETURN_STATUS) {
        drive->SmartLbaMid = QM_KV_Read8(h, port, QM_KV_REG_LBA_MID);
        drive->SmartLbaHigh = QM_KV_Read8(h, port, QM_KV_REG_LBA_HIGH);
    } else if (sub == QM_ATA_SMART_READ_DATA || sub == QM_ATA_SMART_READ_THRESHOLDS || sub == QM_ATA_SMART_READ_LOG) {
        // An aborted command will not raise DRQ, so waiting for sectors would only use up the poll
        // budget. The first word is set to 0xFFFF, which also carries the 0xFF no-data mark in its
        // first byte.
        if ((error & QM_ATA_ERR_ABRT) || (status & QM_ATA_STS_ERR)) {
            QM_KV_GeneralDataBuf[0] = 0xFFFF;
            QM_HWNullPrintf("%s: Port %d - SMART %s command NOT SUPPORTED\n", __func__, port, SmartName(sub));
            return 0;
        }
        // The count is cut to 8 bits as it was for the drive, so 0 means 256 sectors on both
        // sides.
        ReadPioData(h, port, count & 0xFF, QM_KV_GeneralDataBuf);
    }
    // The registers are read again because the earlier values were taken before the data phase and
    // say nothing about how the transfer ended.
    status = QM_KV_Read8(h, port, QM_KV_REG_STATUS);
    error = QM_KV_Read8(h, port, QM_KV_REG_ERROR);
    return Succeeded(status, error, kSmartErrorMask) ? 1 : 0;
}

uint32_t QM_KV_SetFeature(QM_KV_AdapterHandle* h, uint32_t port, uint32_t subcommand, uint32_t count,
                          uint32_t lbaLow, uint32_t lbaMid, uint32_t lbaHigh) {
    // Runs the command directly on the task file and does not look at ActiveTags, so the queue has
    // to be paused or unused by the time of the call. Unlike IssuePolled it does not drain a
    // pending data phase but refuses the command.
    if (h->PortState[port] == QM_DEVICE_DISABLE) return 0;
    QM_KV_Write8(h, port, QM_KV_REG_DEVICE, 0);
    QM_KV_WaitNotBusy(h, port);
    uint8_t status = QM_KV_AltStatus(h, port);
    if ((status & 0x68) != QM_ATA_STS_DRDY) {
        QM_HWNullPrintf("%s: Port %d - COULD NOT ISSUE subcommand 0x%x, Status Reg = 0x%x, Error Reg = 0x%x\n",
                        __func__, port, subcommand, status, QM_KV_Read8(h, port, QM_KV_REG_ERROR));
        return 0;
    }
    QM_KV_IssueTaskFile(h, port, QM_ATA_CMD_SET_FEATURES, static_cast<uint8_t>(subcommand),
                        static_cast<uint8_t>(count), static_cast<uint8_t>(lbaLow), static_cast<uint8_t>(lbaMid),
                        static_cast<uint8_t>(lbaHigh));
    QM_KV_WaitNotBusy(h, port);
    const uint8_t error = QM_KV_Read8(h, port, QM_KV_REG_ERROR);
    status = QM_KV_Read8(h, port, QM_KV_REG_STATUS);
    // Mask 0xEF ignores bit 4 alone, so 0x50 and 0x40 both pass, while 0x48 (DRQ) and 0x60 (device
    // fault) fail.
    if ((error & kErrorMask) == 0 && (status & QM_ATA_STS_ERR) == 0 && (status & 0xEF) == QM_ATA_STS_DRDY) return 1;
    QM_HWNullPrintf("%s: Port %d - SET FEATURES NOT DONE, subcommand 0x%x, Status Reg = 0x%x\n", __func__, port,
                    subcommand, status);
    return 0;
}

uint32_t QM_KV_ReadLogEXT(QM_KV_AdapterHandle* h, uint32_t port, uint32_t count, uint32_t logAddress,
                          uint32_t page, void* destination) {
    // The destination must hold the requested sectors up to 4096 words, the limit ReadPioData
    // keeps to.
    auto* words = static_cast<uint16_t*>(destination);
    if (h->PortState[port] == QM_DEVICE_DISABLE) return 0;
    // Logs 0x10 and 0x11 are read even with tags outstanding. Any other log then returns 1 with
    // just the no-data mark, so success alone does not prove that data arrived.
    if (h->ActiveTags[port] != 0 && logAddress != 0x10 && logAddress != 0x11) {
        MarkNoData(words);
        return 1;
    }
    // The page goes out as one 16-bit LBA mid value: page 0x0102 puts 0x01 in the earlier byte and
    // 0x02 in the later one.
    if (!IssuePolled(h, port, QM_ATA_CMD_READ_LOG_EXT, 0, count & 0xFFFF, logAddress & 0xFF, page & 0xFFFF, 0, true))
        return 0;
    uint8_t status = QM_KV_AltStatus(h, port);
    uint8_t error = QM_KV_Read8(h, port, QM_KV_REG_ERROR);
    if ((error & QM_ATA_ERR_ABRT) || (status & QM_ATA_STS_ERR)) {
        // Reading the regular status register, unlike the alternate one, clears the drive's
        // pending interrupt before the failure is returned.
        QM_KV_Read8(h, port, QM_KV_REG_STATUS);
        return 0;
    }
    ReadPioData(h, port, count == 0 ? 256 : count, words);
    status = QM_KV_Read8(h, port, QM_KV_REG_STATUS);
    error = QM_KV_Read8(h, port, QM_KV_REG_ERROR);
    return Succeeded(status, error, kErrorMask) ? 1 : 0;
}

uint32_t QM_KV_Spinup(QM_KV_AdapterHandle* h, uint32_t port) {
    // Sends the SET FEATURES spin-up subcommand. A result of 1 means it was sent, not that the
    // drive is up: a drive still busy after the short wait is only logged.
    QM_KV_Write8(h, port, QM_KV_REG_DEVICE, 0);
    const uint8_t status = QM_KV_AltStatus(h, port);
    // 0xE8 adds BSY to the usual mask because nothing has waited for the drive yet: 0xD0 gives
    // 0xC0 and is refused, 0x50 gives 0x40 and passes.
    if ((status & 0xE8) != QM_ATA_STS_DRDY) {
        QM_HWNullPrintf("%s: Port %d - ERROR, SPINUP NOT DONE ! Status Reg 0x%x\n", __func__, port, status);
        return 0;
    }
    QM_KV_Read8(h, port, QM_KV_REG_STATUS);
    QM_KV_IssueTaskFile(h, port, QM_ATA_CMD_SET_FEATURES, QM_ATA_SF_SPINUP, 0, 0, 0, 0);
    if (!QM_KV_WaitNotBusy(h, port, kSpinupBusyPolls - 1))
        QM_HWNullPrintf("%s: Port %d - EXIT WITH BUSY NEVER CLEARED !!!\n", __func__, port);
    return 1;
}

uint32_t QM_HW_KV_Spinup(QM_KV_AdapterHandle* h, uint32_t port) {
    QM_KV_Port& p = h->Ports[port];
    // A PlugTick of zero means no plug-in is being timed. With PlugTick 1000 the port is kept at
    // tick 1299 (299 elapsed) and given up at 1300.
    const auto pluggedTooLong = [&] { return p.PlugTick != 0 && h->TickCount - p.PlugTick > kPlugGiveUpTicks; };
    if (pluggedTooLong()) {
        QM_RemovePort(h, port, QM_KV_PRD_MAX_ENTRIES);
        return 0;
    }
    // The port's interrupts stay off while its registers are polled or reset, and each path below
    // this point reaches the matching enable.
    QM_HW_KV_DisableInterrupts(h, port);
    const bool ready = QM_KV_WaitNotBusy(h, port, kSpinupBusyPolls - 1);
    if (ready) {
        QM_KV_Spinup(h, port);
    } else if (pluggedTooLong()) {
        // Asked a second time because the tick count may have moved on during the busy wait.
        QM_RemovePort(h, port, QM_KV_PRD_MAX_ENTRIES);
    } else if (p.ResetTick != 0 && h->TickCount >= p.ResetTick) {
        // Cleared before the reset, so one armed ResetTick gives one hard reset and later calls do
        // not repeat it.
        p.ResetTick = 0;
        QM_KV_HardReset(h, port);
    }
    QM_HW_KV_EnableInterrupts(h, port);
    return ready ? 1 : 0;
}

void QM_KV_ClearCommandDescriptor(void* descriptor) { std::memset(descriptor, 0xFF, QM_KV_DESCRIPTOR_BYTES); }

// Waits for an exact match, so a count that passes through the value between two looks goes
// unnoticed. 100000 polls of 10 us make about one second, and a last look follows the final delay.
uint32_t QM_KV_WaitUntilQueueEmpty(volatile uint32_t* count, uint32_t value) {
    for (uint32_t i = 0; i < kQueueEmptyPolls; i++) {
        if (*count == value) return 1;
        QM_KV_Delay(10);
    }
    return *count == value ? 1 : 0;
}

uint32_t QM_ManageCommandToATACommand(uint32_t manageCode, uint32_t* ioFlags) {
    // One management code: the flags the drive must have, the flags to set and clear, and the ATA
    // byte to send.
    struct Row {
        uint32_t code, needs, set, clear;
        uint8_t ata;
    };
    static const Row kRows[] = {
        {QM_MANAGE_ENABLE_WRITE_CACHE, QM_KV_IO_WCACHE_SUPPORTED, QM_KV_IO_WCACHE_ON, 0, QM_ATA_SF_ENABLE_WRITE_CACHE},
        {QM_MANAGE_DISABLE_WRITE_CACHE, QM_KV_IO_WCACHE_SUPPORTED, 0, QM_KV_IO_WCACHE_ON, QM_ATA_SF_DISABLE_WRITE_CACHE},
        {QM_MANAGE_ENABLE_LOOK_AHEAD, QM_KV_IO_LOOKAHEAD_SUPPORTED, QM_KV_IO_LOOKAHEAD_ON, 0, QM_ATA_SF_ENABLE_LOOK_AHEAD},
        {QM_MANAGE_DISABLE_LOOK_AHEAD, QM_KV_IO_LOOKAHEAD_SUPPORTED, 0, QM_KV_IO_LOOKAHEAD_ON,
         QM_ATA_SF_DISABLE_LOOK_AHEAD},
        {QM_MANAGE_ENABLE_APM, QM_KV_IO_APM_SUPPORTED, QM_KV_IO_APM_ON, 0, QM_ATA_SF_ENABLE_APM},
        {QM_MANAGE_DISABLE_APM, QM_KV_IO_APM_SUPPORTED, 0, QM_KV_IO_APM_ON, QM_ATA_SF_DISABLE_APM},
        {QM_MANAGE_ENABLE_AAM, QM_KV_IO_AAM_SUPPORTED, QM_KV_IO_AAM_ON, 0, QM_ATA_SF_ENABLE_AAM},
        {QM_MANAGE_DISABLE_AAM, QM_KV_IO_AAM_SUPPORTED, 0, QM_KV_IO_AAM_ON, QM_ATA_SF_DISABLE_AAM},
        {QM_MANAGE_FLUSH_CACHE, 0, 0, 0, QM_ATA_CMD_FLUSH_CACHE},
    };
    for (const Row& row : kRows) {
        if (row.code != manageCode) continue;
        // Flags stay untouched when support is lacking. Flush needs 0, so it passes for any drive.
        if ((*ioFlags & row.needs) != row.needs) return 0;
        *ioFlags = (*ioFlags | row.set) & ~row.clear;
        // The flags are already changed although no command has run, so the caller must save them
        // and put them back on failure. Most rows give a SET FEATURES subcommand, but the flush
        // row gives a command opcode.
        return row.ata;
    }
    return 0;
}

// ---- pause-run-resume wrappers -------------------------------------------------------------------------

uint32_t QM_HW_KV_SetFeatures(void* adapterArea, QM_KV_Port* portRecord, uint32_t manageCode, uint32_t count,
                              uint32_t lbaLow, uint32_t lbaMid, uint32_t lbaHigh) {
    QM_KV_AdapterHandle* h = QM_KV_Handle(adapterArea);
    const uint32_t port = portRecord->PortIndex;
    QM_KV_PortRecord& rec = h->PortRecords[port];
    // Without the QDMA engine there is nothing to pause, and only the write cache settings are
    // handled.
    if (QM_HW_OS_UsePio) {
        if (manageCode == QM_MANAGE_ENABLE_WRITE_CACHE)
            return QM_KV_SetFeature(h, port, QM_ATA_SF_ENABLE_WRITE_CACHE, 0, 0, 0, 0);
        if (manageCode == QM_MANAGE_DISABLE_WRITE_CACHE)
            return QM_KV_SetFeature(h, port, QM_ATA_SF_DISABLE_WRITE_CACHE, 0, 0, 0, 0);
        return 0;
    }
    if (h->PortState[port] == QM_DEVICE_NEW_DRIVE) {
        QM_HWNullPrintf("%s: Port %d - RESCAN IN PROGRESS, cannot issue set features.\n", __func__, port);
        return 0;
    }
    const bool aam = manageCode == QM_MANAGE_ENABLE_AAM || manageCode == QM_MANAGE_DISABLE_AAM;
    const bool apm = manageCode == QM_MANAGE_ENABLE_APM || manageCode == QM_MANAGE_DISABLE_APM;
    if (aam && (rec.IoFlags & QM_KV_IO_AAM_SUPPORTED) == 0) {
        QM_HWNullPrintf("Drive does not support Acoustic Management.\n");
        return 0;
    }
    if (apm && (rec.IoFlags & QM_KV_IO_APM_SUPPORTED) == 0) {
        QM_HWNullPrintf("Drive does not support Advanced Power Management.\n");
        return 0;
    }
    // SMART polling is a flag of the driver and sends nothing to the drive, so it is settled
    // before the empty-port check and without a pause.
    if (manageCode == QM_MANAGE_ENABLE_SMART_POLLING || manageCode == QM_MANAGE_DISABLE_SMART_POLLING) {
        const bool on = manageCode == QM_MANAGE_ENABLE_SMART_POLLING;
        const bool already = ((rec.SmartFlags & QM_KV_SMART_POLLING) != 0) == on;
        QM_HWNullPrintf(on ? (already ? "SMART polling already enabled.\n" : "Enable SMART polling.\n")
                           : (already ? "SMART polling already disabled.\n" : "Disable SMART polling.\n"));
        if (on)
            rec.SmartFlags |= QM_KV_SMART_POLLING;
        else
            rec.SmartFlags &= ~QM_KV_SMART_POLLING;
        return 1;
    }
    if (NoDrive(h, port, __func__)) return 0;
    // Kept because the translation below changes the flags before the drive has agreed; each
    // failing path restores them.
    const uint32_t savedFlags = rec.IoFlags;
    const uint32_t subcommand = QM_ManageCommandToATACommand(manageCode, &rec.IoFlags);
    // The flush value is a command opcode and would be a wrong subcommand for SET FEATURES, so it
    // is turned away with the unknown codes.
    if (subcommand == 0 || subcommand == QM_ATA_CMD_FLUSH_CACHE) {
        rec.IoFlags = savedFlags;
        return 0;
    }
    if (QM_HW_KV_PauseQDMA(h, port) == -1) {
        rec.IoFlags = savedFlags;
        QM_HWNullPrintf("%s: Port %d - Attempted pause FAILED !! QSR = 0x%0x\n", __func__, port,
                        QM_KV_Read32(h, port, QM_KV_REG_QSR));
        // Resumed even though the pause failed: PauseQDMA has by then switched the port's
        // interrupts off and written the pause request.
        QM_HW_KV_ResumeQDMA(h, port);
        return 0;
    }
    // Bit 0 is dropped from the level, so a requested 0xFF is sent as 0xFE.
    if (manageCode == QM_MANAGE_ENABLE_AAM)
        count = (QM_HW_AcousticMgtLevel != 0 ? QM_HW_AcousticMgtLevel : rec.AamVendorLevel) & 0xFE;
    else if (manageCode == QM_MANAGE_ENABLE_APM)
        count = QM_HW_AdvPwrMgtLevel != 0 ? (QM_HW_AdvPwrMgtLevel & 0xFE) : 0x80;
    uint32_t ok = QM_KV_SetFeature(h, port, subcommand, count, lbaLow, lbaMid, lbaHigh);
    // A drive that refuses to switch the feature off is set to 0xFE instead, the
    // highest-performance level and so the nearest to off. The flag still reads as disabled.
    if (!ok && manageCode == QM_MANAGE_DISABLE_AAM) ok = QM_KV_SetFeature(h, port, QM_ATA_SF_ENABLE_AAM, 0xFE, 0, 0, 0);
    if (!ok && manageCode == QM_MANAGE_DISABLE_APM) ok = QM_KV_SetFeature(h, port, QM_ATA_SF_ENABLE_APM, 0xFE, 0, 0, 0);
    if (ok && (aam || apm)) {
        uint16_t id[256];
        // The drive reports its current levels in identify words 94 and 91. If the identify fails,
        // the old levels stay and the command still counts as done.
        if (QM_KV_IdentifyDevice(h, port, id)) {
            rec.AamWord = id[94];
            rec.ApmLevel = id[91];
        }
    }
    if (!ok) {
        rec.IoFlags = savedFlags;
        QM_HWNullPrintf("%s: Port %d - SubCommand 0x%x FAILED !!\n", __func__, port, subcommand);
    }
    QM_HW_KV_ResumeQDMA(h, port);
    return ok;
}

uint32_t QM_HW_KV_NonDMACommand(void* adapterArea, QM_KV_Port* portRecord, uint32_t command, uint32_t features,
                                uint32_t count, uint32_t lbaLow, uint32_t lbaMid, uint32_t lbaHigh) {
    QM_KV_AdapterHandle* h = QM_KV_Handle(adapterArea);
    const uint32_t port = portRecord->PortIndex;
    QM_KV_PortRecord& rec = h->PortRecords[port];
    const bool smart = command == QM_ATA_CMD_SMART;
    if (QM_HW_OS_UsePio) {
        if (command != QM_MANAGE_FLUSH_CACHE) return 0;
        return QM_KV_NonDMACommand(h, port, QM_ATA_CMD_FLUSH_CACHE, 0, 0, 0, 0, 0);
    }
    if (h->PortState[port] == QM_DEVICE_NEW_DRIVE) {
        QM_HWNullPrintf("%s: Port %d - CANNOT ISSUE COMMAND, Rescan in progress\n", __func__, port);
        return 0;
    }
    uint8_t ataCommand = QM_ATA_CMD_SMART;
    const uint32_t sub = features & 0xFF;
    const uint32_t testType = lbaLow & 0xFF;
    if (smart) {
        // The command is a SMART opcode or the management code for flush, not the ATA flush
        // opcode. SMART reads the drive is not known to support are stopped here, before the queue
        // is disturbed.
        if ((sub == QM_ATA_SMART_READ_LOG && (rec.SmartFlags & QM_KV_SMART_LOG_READABLE) == 0) ||
            (sub == QM_ATA_SMART_READ_DATA && (rec.SmartFlags & QM_KV_SMART_DATA_READABLE) == 0)) {
            MarkNoData(QM_KV_GeneralDataBuf);
            return 0;
        }
        if (sub == QM_ATA_SMART_OFFLINE_IMMEDIATE) {
            const uint32_t base = QM_KV_SMART_OFFLINE_IMMEDIATE | QM_KV_SMART_DATA_READABLE;
            uint32_t needs = base;
            if (testType == 1 || testType == 2) needs |= QM_KV_SMART_SELF_TEST;
            if (testType == 3) needs |= QM_KV_SMART_CONVEYANCE;
            // Test types 0 to 3 are offline, short, extended and conveyance. Type 2 needs the
            // self-test flag on top of the two base flags. Refusing anything above 3 also keeps
            // the kTestFlags index below in range.
            if (testType > 3 || (rec.SmartFlags & needs) != needs) {
                PostUserMessage(kMsgSelfTestRefused, ControllerIndexOf(h), port);
                return 0;
            }
        }
    } else if (command == QM_MANAGE_FLUSH_CACHE) {
        ataCommand = QM_ATA_CMD_FLUSH_CACHE;
    } else {
        return 0;
    }
    if (NoDrive(h, port, __func__)) {
        if (smart) MarkNoData(QM_KV_GeneralDataBuf);
        return 0;
    }

    if (QM_HW_KV_PauseQDMA(h, port) == -1) {
        if (smart) MarkNoData(QM_KV_GeneralDataBuf);
        QM_HWNullPrintf("%s: Port %d - Attempted pause FAILED !! QSR = 0x%0x\n", __func__, port,
                        QM_KV_Read32(h, port, QM_KV_REG_QSR));
        QM_HW_KV_ResumeQDMA(h, port);
        return 0;
    }
    const uint32_t ok = QM_KV_NonDMACommand(h, port, ataCommand, features, count, lbaLow, lbaMid, lbaHigh);
    // A failed SMART command resets the port and hands its queued commands back for retry. There
    // is no resume on this path: it would mark the port READY although the re-initialisation left
    // it waiting for setup, disabled or with its PHY off.
    if (!ok && smart) {
        QM_AllDriveInfoEntry* drive = QM_KV_FindDriveRecord(h, port);
        QM_KV_ReconnectAndReInitPort(h, port);
        QM_FlushCommandQueue(h, port, QM_KV_FLUSH_RETRY, QM_KV_COMMAND_ENTRIES, QM_KV_PRD_MAX_ENTRIES);
        drive->SmartLbaMid = drive->SmartLbaHigh = 0;
        MarkNoData(QM_KV_GeneralDataBuf);
        return 0;
    }
    if (ok && smart && sub == QM_ATA_SMART_OFFLINE_IMMEDIATE) {
        static const uint32_t kTestFlags[] = {QM_KV_SMART_TEST_OFFLINE, QM_KV_SMART_TEST_SHORT,
                                              QM_KV_SMART_TEST_EXTENDED, QM_KV_SMART_TEST_CONVEYANCE};
        // The offline time is already in seconds and the others are in minutes, so a short test of
        // 2 minutes starts the countdown at 120.
        const uint32_t seconds = testType == 0   ? rec.SmartOfflineSeconds
                                 : testType == 1 ? rec.SmartShortMinutes * 60u
                                 : testType == 2 ? rec.SmartExtendedMinutes * 60u
                                                 : rec.SmartConveyanceMinutes * 60u;
        rec.SelfTestCountdown = seconds;
        rec.SmartFlags |= kTestFlags[testType];
        PostUserMessage(kMsgSelfTestStarted, ControllerIndexOf(h), port, seconds);
    }
    // For a log read the low LBA byte is the log address, and log 0 is the directory. It is copied
    // to the drive record because the shared buffer is reused.
    if (ok && smart && sub == QM_ATA_SMART_READ_LOG && testType == 0) {
        QM_AllDriveInfoEntry* drive = QM_KV_FindDriveRecord(h, port);
        __wrap_memcpy(drive->SmartLogDirectory, QM_KV_GeneralDataBuf, sizeof(drive->SmartLogDirectory));
    }
    QM_HW_KV_ResumeQDMA(h, port);
    return ok;
}

uint32_t QM_HW_KV_ReadLogEXT(void* adapterArea, QM_KV_Port* portRecord, uint32_t count, uint32_t logAddress,
                             uint32_t page, void* destination) {
    QM_KV_AdapterHandle* h = QM_KV_Handle(adapterArea);
    const uint32_t port = portRecord->PortIndex;
    QM_KV_PortRecord& rec = h->PortRecords[port];
    auto* words = static_cast<uint16_t*>(destination);
    // A drive without 48-bit commands has no such log: the caller gets success and a zero first
    // word.
    if (QM_HW_OS_UsePio || (rec.IoFlags & QM_KV_IO_48BIT) == 0) {
        words[0] = 0;
        return 1;
    }
    if (h->PortState[port] == QM_DEVICE_NEW_DRIVE) {
        QM_HWNullPrintf("%s: Port %d - CANNOT ISSUE COMMAND, Rescan in progress\n", __func__, port);
        return 0;
    }
    if (logAddress != 0x10 && logAddress != 0x11 && (rec.SmartFlags & QM_KV_SMART_LOG_READABLE) == 0) {
        MarkNoData(QM_KV_GeneralDataBuf);
        return 0;
    }
    if (NoDrive(h, port, __func__)) {
        words[0] = 0;
        return 0;
    }
    // A failed read runs a full re-initialisation of the port, so the flags from before it are
    // kept and put back.
    const uint32_t savedFlags = rec.IoFlags;
    uint32_t ok = 0;
    bool resume = true;
    if (QM_HW_KV_PauseQDMA(h, port) == -1) {
        QM_HWNullPrintf("%s: Port %d - Attempted pause FAILED !! QSR = 0x%0x\n", __func__, port,
                        QM_KV_Read32(h, port, QM_KV_REG_QSR));
    } else {
        ok = QM_KV_ReadLogEXT(h, port, count, logAddress, page, destination);
        if (!ok) {
            QM_KV_ReconnectAndReInitPort(h, port);
            QM_FlushCommandQueue(h, port, QM_KV_FLUSH_RETRY, QM_KV_COMMAND_ENTRIES, QM_KV_PRD_MAX_ENTRIES);
            words[0] = 0;
            rec.IoFlags = savedFlags;
            // The port has been re-initialised, and a resume would overwrite its new state with
            // READY.
            resume = false;
        }
    }
    // Runs after success, failure and a failed pause alike, and the ready callbacks are worked off
    // before the engine is started again.
    QM_CheckQueueList(h);
    while (pHWCallbackReadyQueueHead) QM_HWActivateCallback();
    if (resume) QM_HW_KV_ResumeQDMA(h, port);
    return ok;
}
