// The periodic task of the KV chip code (about every 100 ms per controller): port timers,
// the stages that take a newly connected drive to ready, reconnects, I/O time-outs, the
// restart of queued requests on idle adapters, the fault-LED refresh, the SMART status
// poll, the start-up SMART failure reports and the tracking of SMART self-tests.
#include "qm_kv_periodic.h"

#include <cstring>

#include "qm_hw_common.h"
#include "qm_hw_deviceio.h"
#include "qm_hw_os.h"
#include "qm_init.h"
#include "qm_kv.h"
#include "qm_kv_chip.h"
#include "qm_kv_io.h"
#include "qm_usermsg.h"

// Drives everything on a KV controller that depends on elapsed time, from one call per tick. The
// tick count selects which stages run, and each stage scans the ports for those in its state and
// moves them on, so a new drive advances over several ticks rather than in one blocking call. Once
// a second the seconds clock advances first, since command time-outs are measured against it,
// followed by LEDs, SMART work and later the time-out check. The SMART timer, report countdown and
// poll cursor are shared by all controllers, while tick, seconds and port states belong to one
// adapter.
uint32_t QM_KV_SmartCheckTimer = QM_KV_SMART_FIRST_POLL_SECONDS;
uint32_t QM_KV_SmartCheckFail = QM_KV_SMART_FAIL_REPORT_COUNT;
uint32_t QM_KV_SmartCheckCtlr;
uint32_t QM_KV_SmartCheckPort;

namespace {

constexpr uint32_t kTicksPerSecond = 10;
// The intervals 5, 7 and 9 differ so that the stages mostly fall on different ticks; they coincide
// only at common multiples, for example tick 35 for the first two.
constexpr uint32_t kConnectedTicks = 5;
constexpr uint32_t kSpinupWaitTicks = 7;
constexpr uint32_t kSpinupDoneTicks = 9;
constexpr uint32_t kSpinupBusyPolls = 100;
// SMART data bytes of the test tracking.
constexpr uint32_t kOfflineStatusByte = 362;
constexpr uint32_t kSelfTestStatusByte = 363;
// Values compared after bit 7 of the off-line status byte has been masked away.
constexpr uint8_t kOfflineRunning = 3;
constexpr uint8_t kOfflineDone = 2;
constexpr uint8_t kNoData = 0xFF;

uint32_t ControllerIndexOf(QM_KV_AdapterHandle* h) { return QM_HW_CMN_FindControllerIndex(h); }

// The result of a SMART test: controller, port and the test's status byte.
void PostTestResult(QM_KV_AdapterHandle* h, uint16_t id, uint32_t port, uint32_t status) {
    if (QM_pInitStruct != nullptr) QM_AddUserMessage(QM_pInitStruct->CoreState, id, ControllerIndexOf(h), port, status);
}

// The drive record of a port in the global drive table, or null.
QM_AllDriveInfoEntry* TableDrive(QM_KV_AdapterHandle* h, uint32_t port) {
    const int32_t index = QM_HW_CMN_FindDriveIndex(ControllerIndexOf(h), port);
    return index < 0 ? nullptr : &QM_AllDriveInfo[index];
}

void RemovePort(QM_KV_AdapterHandle* h, uint32_t port) { QM_RemovePort(h, port, QM_KV_PRD_MAX_ENTRIES); }

// Unsigned subtraction stays right when the tick count wraps: PlugTick 0xFFFFFFF0 and TickCount
// 0x11C give 0x12C, which is 300 ticks or about 30 seconds.
bool PluggedFor(const QM_KV_AdapterHandle* h, uint32_t port, uint32_t ticks) {
    return h->TickCount - h->Ports[port].PlugTick >= ticks;
}

// In PIO mode the QDMA engine must stay stopped; otherwise a port that has become usable needs it
// running to process its ring.
void StartOrStopEngine(QM_KV_AdapterHandle* h, uint32_t port) {
    if (QM_HW_OS_UsePio)
        QM_KV_StopQDMA(h, port);
    else
        QM_KV_StartQDMA(h, port);
}

// The fault LEDs show for a while after a change; then the activity display comes back.
void RefreshLeds(QM_KV_AdapterHandle* h) {
    // Zero means no refresh is due. Only the step from 1 to 0 passes, so the display is switched
    // back once for each change.
    if (h->LedRefresh == 0 || --h->LedRefresh != 0) return;
    QM_HW_KV_SetActivity(h, 0);
    QM_KV_Delay(1);
    QM_HW_KV_SetActivity(h, 1);
}

// Acts when the timer is at 1 or 0, then loads a new interval whether or not a port was polled.
void CountDownSmartPoll() {
    if (QM_KV_SmartCheckTimer > 1) {
        QM_KV_SmartCheckTimer--;
        return;
    }
    uint32_t polled = 0;
    // Each controller is offered the turn, but only the one at the shared cursor accepts it. The
    // loop ends at the first port polled, so one expiry sends SMART commands to at most one drive.
    if (QM_DoSmart)
        for (uint32_t i = 0; i < QM_CommonCtrlInfoCount && !polled; i++)
            polled = QM_KV_CheckSmartDevices(QM_KV_Handle(QM_AllControllerInfo[i]->AdapterArea));
    // A skipped port costs only the short retry time, so ports without a drive do not hold up the
    // others for a full poll interval.
    QM_KV_SmartCheckTimer = polled ? QM_SmartPollInterval : QM_KV_SMART_RETRY_SECONDS;
}

// Drives that exceeded a SMART threshold at bring-up are reported twice after start.
void ReportStartupSmartFailures(QM_KV_AdapterHandle* h) {
    // Starts at 121 and stops at 0. With a single controller the count is 120 after the first
    // second and 60 a minute later, and those are the two reports.
    if (QM_KV_SmartCheckFail != 0) QM_KV_SmartCheckFail--;
    const uint32_t count = QM_KV_SmartCheckFail;
    if (count == 0 || count % QM_KV_SMART_FAIL_REPORT_PERIOD != 0) return;
    for (uint32_t port = 0; port < h->PortCount; port++) {
        if ((h->PortRecords[port].SmartFlags & QM_KV_SMART_THRESHOLD_EXCEEDED) == 0) continue;
        if (QM_AllDriveInfoEntry* drive = TableDrive(h, port)) {
            QM_HW_PortEntry* entry = drive->pPortEntry;
            if (entry != nullptr && entry->DeviceState != QM_DEV_STATE_SMARTERR)
                entry->DeviceState = QM_DEV_STATE_SMARTERR;
        }
        // Posted even when the drive has no entry in the global table; only the state change needs
        // one.
        QM_KV_PostPortMessage(h, QM_MSG_SMART_THRESHOLD, port);
    }
}

// The off-line time is kept in seconds and the others in minutes: a short test of 2 minutes gives
// 120.
uint32_t SelfTestSeconds(const QM_KV_PortRecord& rec, uint32_t test) {
    switch (test) {
    case QM_KV_SMART_TEST_OFFLINE: return rec.SmartOfflineSeconds;
    case QM_KV_SMART_TEST_SHORT: return rec.SmartShortMinutes * 60u;
    case QM_KV_SMART_TEST_EXTENDED: return rec.SmartExtendedMinutes * 60u;
    default: return rec.SmartConveyanceMinutes * 60u;
    }
}

// The running test of a port: its flag, the offline collection first.
uint32_t RunningTest(uint32_t smartFlags) {
    // The test flags are neighbouring bits, so doubling visits them in order. When several are
    // set, the lowest is tracked first and the next gets its turn once that one is cleared.
    for (uint32_t bit = QM_KV_SMART_TEST_OFFLINE; bit <= QM_KV_SMART_TEST_CONVEYANCE; bit <<= 1)
        if (smartFlags & bit) return bit;
    return 0;
}

// One second of a running SMART test: when its countdown ends the SMART data tell whether
// it is over (message 1065 or 1066) or still running (a new countdown).
void TrackSelfTest(QM_KV_AdapterHandle* h, uint32_t port) {
    QM_KV_PortRecord& rec = h->PortRecords[port];
    const uint32_t test = RunningTest(rec.SmartFlags);
    if (test == 0) return;
    // A countdown of 120 returns 119 times and goes on at the 120th call. At 0 it goes straight
    // on, which gives the repeated attempt while the port is not ready.
    if (rec.SelfTestCountdown != 0 && --rec.SelfTestCountdown != 0) return;
    // Only a ready port is asked; one without its drive is asked again a second later.
    if (h->PortState[port] != QM_DEVICE_READY) return;

    const uint32_t read = QM_HW_KV_NonDMACommand(h, &h->Ports[port], QM_ATA_CMD_SMART, QM_ATA_SMART_READ_DATA, 1, 0,
                                                 QM_ATA_SMART_KEY_MID, QM_ATA_SMART_KEY_HIGH);
    const auto* data = reinterpret_cast<const uint8_t*>(QM_KV_GeneralDataBuf);
    bool over = false;
    uint32_t status = 0;
    bool passed = false;
    // A failed command, or a buffer whose first byte is 0xFF, leaves the test as still running and
    // starts a new countdown instead of reporting a result.
    if (read && data[0] != kNoData) {
        if (test == QM_KV_SMART_TEST_OFFLINE) {
            // Bit 7 is not part of the state: 0x82 becomes 2 and passes, 0x83 becomes 3 and is
            // still running, and 0x84 becomes 4, which is over but not passed.
            status = data[kOfflineStatusByte] & 0x7F;
            over = status != kOfflineRunning;
            passed = status == kOfflineDone;
        } else {
            // The low half tells the remaining part and the high half the result: 0xF3 is still
            // running, 0x70 is over and failed, and 0x00 is over and passed.
            status = data[kSelfTestStatusByte];
            over = (status & 0x0F) == 0;
            passed = status == 0;
        }
    }
    if (!over) {
        // The full test time is waited again before the next look, so the end of a test can be
        // noticed up to that much later.
        rec.SelfTestCountdown = SelfTestSeconds(rec, test);
        return;
    }
    if (passed)
        PostTestResult(h, QM_MSG_SELF_TEST_PASSED, port, 0);
    else
        PostTestResult(h, QM_MSG_SELF_TEST_FAILED, port, status);
    // Ends the tracking and lets the SMART status poll use the drive again. It must follow the
    // report, or the same result would be posted again.
    rec.SmartFlags &= ~test;
}

void EverySecond(QM_KV_AdapterHandle* h) {
    h->Seconds++;
    RefreshLeds(h);
    // A controller without a record, or not yet started, must not advance the shared timer.
    const QM_HW_CommonCtrlInfo* k = QM_KV_Controller(h);
    if (k != nullptr && k->Started) CountDownSmartPoll();
    ReportStartupSmartFailures(h);
    // A test flag in the low 16 bits makes this value at least that of the off-line flag. The mask
    // keeps flags above bit 15 from passing the comparison.
    for (uint32_t port = 0; port < h->PortCount; port++)
        if ((h->PortRecords[port].SmartFlags & 0xFFFF) >= QM_KV_SMART_TEST_OFFLINE) TrackSelfTest(h, port);
}

// The command entry a ring slot's descriptor names: Tag[1] of a queued (NCQ) descriptor,
// else Tag[0].
_QM_COMMAND_QUEUE_* SlotCommand(QM_KV_AdapterHandle* h, uint32_t port, uint32_t slot, bool ncqTags) {
    const uint8_t* d = QM_KV_RingSlot(h, port, slot);
    const bool ncq = ncqTags && (d[QM_KV_DESC_CONTROL] & 0x4) != 0;
    uint16_t tag;
    // Copied bytewise because the number need not be aligned within the descriptor.
    std::memcpy(&tag, d + (ncq ? QM_KV_DESC_TAG1 : QM_KV_DESC_TAG0), sizeof tag);
    // A slot erased to 0xFF gives 0xFFFF, and the number is checked before it becomes an index.
    // The tests below refuse an entry that has been released since.
    if (tag >= QM_KV_COMMAND_ENTRIES) return nullptr;
    _QM_COMMAND_QUEUE_* entry = &h->Commands[port].Entries[tag];
    if ((entry->Flags & QM_KV_ENTRY_IN_USE) == 0) return nullptr;
    if (!entry->pIoc || entry->pIoc.raw() == QM_KV_FREE_ENTRY_MARKER) return nullptr;
    return entry;
}

}  // namespace

// ---- the task ----------------------------------------------------------------------------------

uint32_t QM_HW_KV_PeriodicTask(void* adapterArea) {
    QM_KV_AdapterHandle* h = QM_KV_Handle(adapterArea);
    // Both counts start at 1 (0 would read as "no plug event" in a port's plug tick).
    if (h->TickCount == 0) h->TickCount = 1;
    // Zero also marks a command whose time-out has not begun, so the seconds clock must not have
    // that value.
    if (h->Seconds == 0) h->Seconds = 1;

    h->TickCount++;
    // The port timers run on every tick, so a DeviceTimer value counts ticks of about 100 ms. The
    // tick is taken once afterwards and used for all the intervals below.
    QM_KV_CheckDeviceTimer(h);
    const uint32_t tick = h->TickCount;
    if (tick % kTicksPerSecond == 0) EverySecond(h);
    if (tick % kConnectedTicks == 0) QM_KV_CheckDeviceConnected(h);
    if (tick % kSpinupWaitTicks == 0) QM_KV_CheckDeviceSpinupWait(h);
    if (tick % kSpinupDoneTicks == 0) QM_KV_CheckDeviceSpinupDone(h);
    QM_KV_CheckResetPending(h);
    if (tick % kTicksPerSecond == 0) {
        // Runs after EverySecond has advanced the clock and after the reconnects, so the commands
        // are judged against the current second. The callbacks made ready by this work are then
        // run until their queue is empty, including those added meanwhile.
        if (h->Ops.CheckIoTimeout) h->Ops.CheckIoTimeout(h);
        QM_CheckQueueList(h);
        while (pHWCallbackReadyQueueHead) QM_HWActivateCallback();
    }
    return 1;
}

// ---- port stages ----------------------------------------------------------------------------------

void QM_KV_CheckDeviceTimer(QM_KV_AdapterHandle* h) {
    for (uint32_t port = 0; port < h->PortCount; port++) {
        // Zero is an idle timer. Only the tick that takes it from 1 to 0 goes on, so each setting
        // of the timer causes one action.
        if (h->DeviceTimer[port] == 0 || --h->DeviceTimer[port] != 0) continue;
        if (h->PortState[port] == QM_DEVICE_PHY_OFF) {
            QM_HWNullPrintf("%s: Port %d - Device power on PHY\n", __func__, port);
            QM_KV_PowerOnPHY(h, port);
        } else if (h->PortState[port] == QM_DEVICE_PHY_ON) {
            // The second expiry of the power cycle: the PHY is on and the drive has had its time.
            // A drive that is still not ready is removed instead of being given another wait.
            if (QM_KV_InitCheckDeviceReady(h, port)) {
                QM_HWNullPrintf("%s: Port %d - Device is ready\n", __func__, port);
                QM_KV_InitAndSpinup(h, port);
            } else {
                QM_HWNullPrintf("%s: Port %d - Device NOT ready, REMOVE PORT (DeviceStatus = QM_DEVICE_DISABLE)\n",
                                __func__, port);
                RemovePort(h, port);
                h->PortState[port] = QM_DEVICE_DISABLE;
            }
        }
    }
}

// A port whose spin-up call fails stays connected and is tried again at the next pass, five ticks
// later.
void QM_KV_CheckDeviceConnected(QM_KV_AdapterHandle* h) {
    for (uint32_t port = 0; port < h->PortCount; port++)
        if (h->PortState[port] == QM_DEVICE_CONNECTED && QM_HW_KV_Spinup(h, port))
            h->PortState[port] = QM_DEVICE_SPINUP_WAIT_FOR_NOT_BUSY;
}

void QM_KV_CheckDeviceSpinupWait(QM_KV_AdapterHandle* h) {
    for (uint32_t port = 0; port < h->PortCount; port++) {
        if (h->PortState[port] != QM_DEVICE_SPINUP_WAIT_FOR_NOT_BUSY) continue;
        // Each pass polls only briefly and leaves the rest to the next one, seven ticks later, so
        // a slow drive does not hold up the task. After about 30 seconds from the plug event the
        // port is given up.
        if (!QM_KV_PollDeviceSpinupBusy(h, port))
            h->PortState[port] = QM_DEVICE_SPINUP_DONE;
        else if (PluggedFor(h, port, QM_KV_PLUG_GIVE_UP_TICKS))
            RemovePort(h, port);
    }
}

void QM_KV_CheckDeviceSpinupDone(QM_KV_AdapterHandle* h) {
    for (uint32_t port = 0; port < h->PortCount; port++) {
        const uint32_t state = h->PortState[port];
        if (state == QM_DEVICE_SPINUP_DONE) {
            // May leave the port in set-up pending; its completion then waits for a later pass,
            // when the branch below finds the drive no longer busy.
            QM_KV_ReconnectAndReInitPort(h, port);
        } else if (state == QM_DEVICE_SETUP_PENDING) {
            if (QM_KV_PollDeviceSpinupBusy(h, port)) {
                if (PluggedFor(h, port, QM_KV_PLUG_GIVE_UP_TICKS)) RemovePort(h, port);
                continue;
            }
            QM_KV_CompleteReInitPort(h, port);
        } else {
            continue;
        }
        // A completed port is completed a second time (its ring was sent back already).
        const uint32_t now = h->PortState[port];
        // Skips ports that were lost, are still setting up or are in a power cycle; completing
        // those would act on a drive that is not there yet.
        if (now != QM_DEVICE_DISABLE && now != QM_DEVICE_SETUP_PENDING && now != QM_DEVICE_PHY_OFF)
            QM_KV_CompleteReInitPort(h, port);
        if (h->PortState[port] == QM_DEVICE_NEW_DRIVE) {
            // A new drive must be announced to the common layer before its engine starts. A
            // returning one is known already and needs only the engine.
            QM_HW_CMN_DeviceConnect(h, port);
            StartOrStopEngine(h, port);
        } else if (h->PortState[port] == QM_DEVICE_READY) {
            StartOrStopEngine(h, port);
        }
    }
}

// Checked on every tick, unlike the stages above, because these ports were in service and their
// I/O waits for the reconnect.
void QM_KV_CheckResetPending(QM_KV_AdapterHandle* h) {
    for (uint32_t port = 0; port < h->PortCount; port++)
        if (h->PortState[port] == QM_DEVICE_RESET_PENDING) QM_KV_ReconnectAndReInitPort(h, port);
}

uint32_t QM_KV_PollDeviceSpinupBusy(QM_KV_AdapterHandle* h, uint32_t port) {
    return QM_KV_WaitNotBusy(h, port, kSpinupBusyPolls) ? 0 : 1;
}

// ---- SMART status poll -------------------------------------------------------------------------------

uint32_t QM_KV_CheckSmartDevices(QM_KV_AdapterHandle* h) {
    const uint32_t controller = ControllerIndexOf(h);
    // Returning here leaves the cursor alone; only the controller whose turn it is may move it.
    if (controller != QM_KV_SmartCheckCtlr) return 0;
    const uint32_t port = QM_KV_SmartCheckPort;
    uint32_t polled = 0;
    if (port < h->PortCount && (h->PortRecords[port].SmartFlags & QM_KV_SMART_POLLING)) {
        QM_KV_PortRecord& rec = h->PortRecords[port];
        const QM_KV_Port& p = h->Ports[port];
        // The masked difference is right across the wrap: with StartedQPI on the last slot and
        // ActualQPI at 1, two commands are outstanding and the port is skipped.
        const uint32_t outstanding = (p.ActualQPI - p.StartedQPI) & (QM_KV_RING_SLOTS - 1);
        QM_AllDriveInfoEntry* drive = TableDrive(h, port);
        if (outstanding > 1) {
            QM_HWNullPrintf("%s: Port %d - Drive BUSY, outstanding_io %d, SKIP POLLING\n", __func__, port,
                            outstanding);
        } else if (h->PortState[port] == QM_DEVICE_READY && drive != nullptr) {
            // Set before the self-test check, so a port whose status read is postponed still
            // counts as polled and the normal interval follows.
            polled = 1;
            if ((rec.SmartFlags & 0xFFFF) >= QM_KV_SMART_TEST_OFFLINE) {
                QM_HWNullPrintf("%s: Port %d - Offline Test in progress, postpone Read Status\n", __func__, port);
            } else {
                bool aborted = false;
                if (rec.SmartFlags & QM_KV_SMART_ENABLED) {
                    // Results of an earlier command must not pass for this one's.
                    drive->SmartError = drive->SmartStatus = drive->SmartLbaMid = drive->SmartLbaHigh = 0;
                    QM_HW_KV_NonDMACommand(h, &h->Ports[port], QM_ATA_CMD_SMART, QM_ATA_SMART_RETURN_STATUS, 0, 0,
                                           QM_ATA_SMART_KEY_MID, QM_ATA_SMART_KEY_HIGH);
                    if (drive->SmartError & QM_ATA_ERR_ABRT) {
                        QM_HWNullPrintf("%s: Port %d - Device aborted mandatory SMART Return Status, disable SMART "
                                        "polling.\n",
                                        __func__, port);
                        // Clears the polling flag along with the rest, so later rounds pass over
                        // this drive.
                        rec.SmartFlags = 0;
                        aborted = true;
                    } else {
                        bool exceeded = false;
                        // The fields were zeroed before the command, so a missing ready bit also
                        // covers a command that brought back no result. The signature is read only
                        // until the first report.
                        if ((drive->SmartStatus & QM_ATA_STS_DRDY) && !(drive->SmartStatus & QM_ATA_STS_ERR) &&
                            drive->SmartReportCount == 0) {
                            // The drive answers in these two registers: the key sent with the
                            // command comes back unchanged when all is well and as the failure
                            // pair when a threshold is exceeded. Another pair is only logged.
                            const uint32_t mid = drive->SmartLbaMid, high = drive->SmartLbaHigh;
                            if (mid == QM_ATA_SMART_FAIL_MID && high == QM_ATA_SMART_FAIL_HIGH)
                                exceeded = true;
                            else if (mid != QM_ATA_SMART_KEY_MID || high != QM_ATA_SMART_KEY_HIGH)
                                QM_HWNullPrintf("%s: Port %d - SMART signature 0x%x/0x%x\n", __func__, port, mid, high);
                        }
                        // Once reported, a drive is reported at every later poll.
                        if (exceeded || drive->SmartReportCount != 0) {
                            drive->SmartReportCount--;
                            QM_KV_PostPortMessage(h, QM_MSG_SMART_THRESHOLD, port);
                        }
                    }
                }
                // A failed command has reset the port: its set-up comes first.
                if (!aborted && h->PortState[port] == QM_DEVICE_READY && (rec.SmartFlags & QM_KV_SMART_LOG_READABLE)) {
                    QM_HW_KV_NonDMACommand(h, &h->Ports[port], QM_ATA_CMD_SMART, QM_ATA_SMART_READ_LOG, 1, 0,
                                           QM_ATA_SMART_KEY_MID, QM_ATA_SMART_KEY_HIGH);
                    if (drive->SmartError & QM_ATA_ERR_ABRT) {
                        QM_HWNullPrintf("%s: Port %d - Read Log aborted by device - DISABLE\n", __func__, port);
                        // Only the log reading is given up; the status poll goes on.
                        rec.SmartFlags &= ~QM_KV_SMART_LOG_READABLE;
                    }
                }
            }
        }
    }
    // The cursor moves on in every case: next port, then port 0 of the next controller.
    if (++QM_KV_SmartCheckPort >= h->PortCount) {
        // With two controllers the turn goes from the last port of controller 0 to port 0 of
        // controller 1, and from there back to controller 0.
        QM_KV_SmartCheckPort = 0;
        QM_KV_SmartCheckCtlr = QM_KV_SmartCheckCtlr + 1 < QM_CommonCtrlInfoCount ? QM_KV_SmartCheckCtlr + 1 : 0;
    }
    return polled;
}

// ---- I/O time-outs ------------------------------------------------------------------------------------

uint32_t QM_KV_IoTimeoutSeconds(uint32_t retryCount) {
    // The first two issues get short limits so that a lost command is retried soon. Later ones,
    // and a count of 0, get the long limit.
    switch (retryCount) {
    case 1: return 3;
    case 2: return 10;
    default: return 42;
    }
}

bool QM_KV_CheckSlotTimeout(QM_KV_AdapterHandle* h, uint32_t port, uint32_t slot, bool ncqTags) {
    // Null for an empty or released slot, so the request pointer used below is present.
    _QM_COMMAND_QUEUE_* entry = SlotCommand(h, port, slot, ncqTags);
    if (entry == nullptr) return false;
    // The first check that finds a command without a stamp starts its time; a stamp that is not in
    // the past is set to now as well.
    if (entry->TimeoutStamp == 0 || entry->TimeoutStamp >= h->Seconds) {
        entry->TimeoutStamp = h->Seconds;
        return false;
    }
    const QM_Ioc* block = entry->pIoc.get();
    // The limit itself is still allowed: a first issue stamped at second 100 has 3 seconds, is
    // left alone at 103 and times out at 104.
    if (h->Seconds - entry->TimeoutStamp <= QM_KV_IoTimeoutSeconds(block->RetryCount)) return false;
    QM_HWNullPrintf("%s: Port %d - command 0x%x timed out (issue %d)\n", __func__, port, block, block->RetryCount);
    // Only the third issue posts the message, so a command that recovers earlier causes none and
    // later retries do not repeat it.
    if (block->RetryCount == 3) QM_KV_PostPortMessage(h, QM_MSG_IO_TIMEOUT, port);
    // The command goes back to the ring later, and an old stamp would make it time out at once.
    entry->TimeoutStamp = 0;
    entry->Flags |= QM_KV_ENTRY_TIMED_OUT;
    // The port's ring goes back for a retry once the periodic stages complete the
    // re-initialisation.
    QM_KV_ReconnectAndReInitPort(h, port);
    return true;
}

uint32_t QM_HW_KV241_CheckIoTimeout(QM_KV_AdapterHandle* h) {
    for (uint32_t port = 0; port < h->PortCount; port++) {
        bool inUse = false;
        // Ports without a command in use are passed over before their registers are read.
        for (const _QM_COMMAND_QUEUE_& e : h->Commands[port].Entries) inUse = inUse || (e.Flags & QM_KV_ENTRY_IN_USE);
        if (!inUse) continue;
        const uint32_t qci = QM_KV_Read32(h, port, QM_KV_REG_QCI);
        const uint32_t qpi = QM_KV_Read32(h, port, QM_KV_REG_QPI);
        // All ones mean that the device no longer answers. The test needs the unmasked values,
        // because the mask would turn them into a valid slot number.
        if (qci == 0xFFFFFFFF || qpi == 0xFFFFFFFF) {
            h->PortState[port] = QM_DEVICE_DISABLE;
            QM_HW_OS_LevelDebugPrintf(2, "QM_KV_CheckIOTimeout: Port %d, PCI ERROR (qci 0x%x, qpi 0x%x) "
                                         "QM_DEVICE_DISABLE\n",
                                      port, qci, qpi);
            RemovePort(h, port);
            continue;
        }
        // Only the command the chip is working on is timed.
        if (qci != qpi) QM_KV_CheckSlotTimeout(h, port, qci & (QM_KV_RING_SLOTS - 1), false);
    }
    return 1;
}
