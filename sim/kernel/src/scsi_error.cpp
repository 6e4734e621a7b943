// Time-outs and error recovery.  A command whose timer fires belongs to the host's error
// handler thread; once every command the driver holds has either completed or timed out, the
// thread asks the driver to let go of them: abort, then device, bus and host reset, each in
// process context without the host lock.  What the driver let go of is retried (or ends with
// DID_TIME_OUT when its retries are used up); what it never let go of takes its device offline
// and ends with DID_NO_CONNECT.
#include <algorithm>
#include <cstring>

#include "scsi_internal.h"
#include "state.h"

#include <linux/completion.h>
#include <linux/sched.h>
#include <scsi/scsi_eh.h>
#include <sim/scsi_control.h>

namespace sim::detail {
namespace {
constexpr int kEhCancelCmd = 1;  // eh_eflags: the command timed out

// A driver without the handler counts as having failed, so recovery moves on to the next, stronger
// step.
int CallHandler(int (*handler)(scsi_cmnd*), scsi_cmnd* cmd) { return handler ? handler(cmd) : FAILED; }

// Moves the commands `pick` selects from `work` to `done`.
template <typename Pred>
void Take(std::vector<scsi_cmnd*>& work, std::vector<scsi_cmnd*>& done, Pred pick) {
    for (auto it = work.begin(); it != work.end();) {
        if (pick(*it)) {
            done.push_back(*it);
            it = work.erase(it);
        } else {
            ++it;
        }
    }
}

// Commands start in `work` and move to `done` as the driver lets go of them, and each step deals
// only with what is left. With two stuck commands on one device and one on another, a successful
// device reset for the first clears both of its commands, and only the third is left for the bus
// reset.
void UnjamHost(Scsi_Host* shost) {
    std::vector<scsi_cmnd*> work, done;
    unsigned long flags;
    // The lock is held only to empty the queue, because the handlers called below may sleep.
    spin_lock_irqsave(shost->host_lock, flags);
    while (!list_empty(&shost->eh_cmd_q)) {
        scsi_cmnd* cmd = list_entry(shost->eh_cmd_q.next, scsi_cmnd, eh_entry);
        list_del_init(&cmd->eh_entry);
        work.push_back(cmd);
    }
    spin_unlock_irqrestore(shost->host_lock, flags);
    if (work.empty()) return;
    // Remembered now because `work` shrinks during recovery, while host_failed must drop by the
    // number taken at the start.
    const unsigned short taken = static_cast<unsigned short>(work.size());
    scsi_host_template* sht = shost->hostt;

    for (auto it = work.begin(); it != work.end();) {
        if (CallHandler(sht->eh_abort_handler, *it) == SUCCESS) {
            done.push_back(*it);
            it = work.erase(it);
        } else {
            ++it;
        }
    }
    // One device reset per device still holding commands, in the host's device order.
    for (scsi_device* sdev : ScsiHostDevicesRef(shost, false)) {
        auto it = std::find_if(work.begin(), work.end(), [sdev](scsi_cmnd* c) { return c->device == sdev; });
        if (it != work.end() && CallHandler(sht->eh_device_reset_handler, *it) == SUCCESS)
            Take(work, done, [sdev](scsi_cmnd* c) { return c->device == sdev; });
        // ScsiHostDevicesRef hands out a reference for each device, so it is dropped whether or
        // not the device was reset.
        ScsiDevicePutRef(sdev);
    }
    for (unsigned channel = 0; channel <= shost->max_channel && !work.empty(); ++channel) {
        auto it = std::find_if(work.begin(), work.end(), [channel](scsi_cmnd* c) { return c->device->channel == channel; });
        if (it != work.end() && CallHandler(sht->eh_bus_reset_handler, *it) == SUCCESS)
            Take(work, done, [channel](scsi_cmnd* c) { return c->device->channel == channel; });
    }
    if (!work.empty() && CallHandler(sht->eh_host_reset_handler, work.front()) == SUCCESS)
        Take(work, done, [](scsi_cmnd*) { return true; });
    // The driver never let go of these: their devices are given up.
    for (scsi_cmnd* cmd : work) {
        scsi_device* sdev = cmd->device;
        // Several commands may belong to one device; the state test makes sure that it is reported
        // and taken offline once.
        if (sdev->sdev_state != SDEV_OFFLINE && sdev->sdev_state != SDEV_DEL) {
            printk(KERN_INFO "scsi: Device offlined - not ready after error recovery: host %d channel %d id %d lun %d\n",
                   shost->host_no, sdev->channel, sdev->id, sdev->lun);
            scsi_device_set_state(sdev, SDEV_OFFLINE);
            ListingChanged();
        }
        // Marks the command itself, so that the loop below can tell it from one the driver
        // released on a device that is offline for another reason.
        cmd->sim_flags |= kCmdOfflined;
        done.push_back(cmd);
    }

    spin_lock_irqsave(shost->host_lock, flags);
    // Commands may have timed out since the queue was emptied, so the count is reduced and not
    // cleared; the test keeps the unsigned value from wrapping.
    shost->host_failed = shost->host_failed > taken ? shost->host_failed - taken : 0;
    spin_unlock_irqrestore(shost->host_lock, flags);
    for (scsi_cmnd* cmd : done) {
        cmd->eh_eflags = 0;
        Scsi().in_driver.erase(cmd);
        bool offlined = cmd->sim_flags & kCmdOfflined;
        cmd->sim_flags &= ~kCmdOfflined;
        // The count goes up before the comparison: with allowed at 5 and retries starting from 0,
        // four time-outs lead to a retry and the fifth ends the command. A device that is offline
        // or deleted gets no retry, and its count is left alone.
        if (!offlined && scsi_device_online(cmd->device) && cmd->device->sdev_state != SDEV_DEL &&
            ++cmd->retries < cmd->allowed) {
            ScsiQueueInsert(cmd, SCSI_MLQUEUE_EH_RETRY);
        } else {
            // The host's verdict sits in bits 16 to 23 of the result, so the other status bytes
            // become zero.
            cmd->result = (offlined ? DID_NO_CONNECT : DID_TIME_OUT) << 16;
            scsi_finish_command(cmd);
        }
    }
}

// Undoes the state change made in ScsiTimesOut, so a host that was being cancelled or deleted goes
// back to that and not to running. The state has to change before the wake-up, because woken
// waiters test it again.
void RestartOperations(Scsi_Host* shost) {
    unsigned long flags;
    spin_lock_irqsave(shost->host_lock, flags);
    switch (shost->shost_state) {
    case SHOST_RECOVERY:
        shost->shost_state = SHOST_RUNNING;
        break;
    case SHOST_CANCEL_RECOVERY:
        shost->shost_state = SHOST_CANCEL;
        break;
    case SHOST_DEL_RECOVERY:
        shost->shost_state = SHOST_DEL;
        break;
    default:
        break;
    }
    spin_unlock_irqrestore(shost->host_lock, flags);
    wake_up(&shost->host_wait);
    ScsiRunHostQueues(shost, nullptr);
}
}  // namespace

void ScsiEhWakeup(Scsi_Host* shost) {
    // The handler starts only when every command the driver holds has failed. With four busy and
    // three failed nothing happens yet; the fourth, by completing or timing out, makes the counts
    // equal.
    if (shost->host_busy == shost->host_failed) up(&shost->eh_wait);
}

// Timer callback, with the command's address as its argument. It only records the failure and
// leaves the recovery to the handler thread, as handlers may sleep and a timer may not.
void ScsiTimesOut(unsigned long data) {
    auto* cmd = reinterpret_cast<scsi_cmnd*>(data);
    Scsi_Host* shost = cmd->device->host;
    scsi_device* sdev = cmd->device;
    printk(KERN_INFO "scsi%d (%d:%d:%d): command 0x%02x timed out\n", shost->host_no, sdev->channel, sdev->id,
           sdev->lun, cmd->cmnd[0]);
    unsigned long flags;
    spin_lock_irqsave(shost->host_lock, flags);
    switch (shost->shost_state) {
    case SHOST_RUNNING:
        shost->shost_state = SHOST_RECOVERY;
        break;
    case SHOST_CANCEL:
        shost->shost_state = SHOST_CANCEL_RECOVERY;
        break;
    case SHOST_DEL:
        shost->shost_state = SHOST_DEL_RECOVERY;
        break;
    // Recovery is already under way after an earlier time-out; the command just joins the queue.
    default:
        break;
    }
    cmd->eh_eflags |= kEhCancelCmd;
    cmd->serial_number_at_timeout = cmd->serial_number;
    list_add_tail(&cmd->eh_entry, &shost->eh_cmd_q);
    // Counted before ScsiEhWakeup, which compares this number with host_busy.
    shost->host_failed++;
    ScsiEhWakeup(shost);
    spin_unlock_irqrestore(shost->host_lock, flags);
}

int ScsiErrorHandler(void* data) {
    auto* shost = static_cast<Scsi_Host*>(data);
    daemonize("scsi_eh_%d", shost->host_no);
    shost->ehandler = current;
    // Tells whoever started the thread that ehandler is set.
    complete(shost->eh_notify);
    for (;;) {
        down(&shost->eh_wait);
        // Looked at only after the semaphore was taken, so stopping the thread needs eh_kill set
        // first and then an up on eh_wait.
        if (shost->eh_kill) break;
        shost->eh_active = 1;
        UnjamHost(shost);
        shost->eh_active = 0;
        RestartOperations(shost);
    }
    // Fetched first so that the host is not touched after the completion is signalled, when it may
    // already be on its way out.
    struct completion* notify = shost->eh_notify;
    shost->ehandler = nullptr;
    complete_and_exit(notify, 0);
}

}  // namespace sim::detail

using namespace sim::detail;

// Sleeps while recovery runs, so it needs process context. The result tells whether the device
// came through it still online.
int scsi_block_when_processing_errors(struct scsi_device* sdev) {
    wait_event(sdev->host->host_wait, !scsi_host_in_recovery(sdev->host));
    return scsi_device_online(sdev);
}

namespace sim::scsi {

// Calls one recovery step on its own, in process context as the handler thread would. The result
// stays FAILED if the driver lacks that handler.
int CallEhHandler(EhStep step, struct scsi_cmnd* cmd) {
    int result = FAILED;
    CallInKernel(
        [&] {
            scsi_host_template* sht = cmd->device->host->hostt;
            int (*handler)(scsi_cmnd*) = step == EhStep::kAbort         ? sht->eh_abort_handler
                                         : step == EhStep::kDeviceReset ? sht->eh_device_reset_handler
                                         : step == EhStep::kBusReset    ? sht->eh_bus_reset_handler
                                                                        : sht->eh_host_reset_handler;
            result = CallHandler(handler, cmd);
        },
        3600 * kSecond, "scsi_eh_test");
    return result;
}

}  // namespace sim::scsi
