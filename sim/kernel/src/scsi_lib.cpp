// Commands of the SCSI midlayer: preparing requests, dispatching them to the low-level driver
// under its host lock, busy answers, completion in the SCSI softirq, and the midlayer's own
// synchronous requests.
#include <algorithm>
#include <cstring>

#include "scsi_internal.h"
#include "state.h"

#include <linux/completion.h>
#include <linux/interrupt.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <asm/scatterlist.h>

// Turns queued block requests into SCSI commands, hands them to the host's driver and carries the
// results back. PrepFn builds the command, RequestFn checks the device and host limits, and
// DispatchCmd calls the driver. scsi_done moves a finished command to done_q, from which
// ScsiSoftirq passes it to scsi_finish_command. A busy answer goes through ScsiQueueInsert back to
// the queue until a timer or a completion lifts the block. RequestFn raises host_busy and
// device_busy, and DeviceUnbusy or ScsiQueueInsert lowers them again.
const unsigned char scsi_command_size[8] = {6, 10, 10, 12, 16, 12, 10, 10};

namespace sim::detail {
namespace {
constexpr int kSreqMagic = 0x75836;
constexpr unsigned long kBlockedRetry = 3;  // jiffies before a busy or deferred queue runs again

// A pending timer keeps its expiry, so a run of busy answers cannot push the retry further and
// further away.
void ArmTimer(struct timer_list* t) {
    if (!timer_pending(t)) mod_timer(t, jiffies + kBlockedRetry);
}

bool HostReady(Scsi_Host* shost) {
    if (scsi_host_in_recovery(shost) || shost->host_blocked || shost->host_self_blocked) return false;
    return shost->host_busy < shost->can_queue;
}

bool DeviceReady(scsi_device* sdev) {
    // A depth of 0 counts as 1, so that an unset depth does not stall the device for good.
    unsigned depth = sdev->queue_depth ? sdev->queue_depth : 1;
    return !sdev->device_blocked && sdev->device_busy < depth;
}

// A command left the driver: the host and device counts drop, and the error handler hears
// of it when it waits for the last outstanding command.
void DeviceUnbusy(scsi_device* sdev) {
    Scsi_Host* shost = sdev->host;
    unsigned long flags;
    spin_lock_irqsave(shost->host_lock, flags);
    // Lowered before the wake-up, so the error handler sees the new count. The host lock and the
    // queue lock are taken one after the other here, never nested.
    shost->host_busy--;
    if (scsi_host_in_recovery(shost) && shost->host_failed) ScsiEhWakeup(shost);
    spin_unlock_irqrestore(shost->host_lock, flags);
    spin_lock_irqsave(sdev->request_queue->queue_lock, flags);
    sdev->device_busy--;
    spin_unlock_irqrestore(sdev->request_queue->queue_lock, flags);
}

// With use_sg set, request_buffer is the table InitIo allocated and is freed; otherwise it is the
// caller's data and is merely forgotten. Clearing the fields makes a second call harmless.
void ReleaseBuffers(scsi_cmnd* cmd) {
    if (cmd->use_sg) kfree(cmd->request_buffer);
    cmd->use_sg = 0;
    cmd->request_buffer = nullptr;
    cmd->request_bufflen = 0;
    cmd->buffer = nullptr;
    cmd->bufflen = 0;
}

// Scatterlist (or single buffer) of a file-system or passthrough request.
int InitIo(scsi_cmnd* cmd) {
    struct request* req = cmd->request;
    request_queue_t* q = req->q;
    if (req->sim_nr_bvec) {
        int count = blk_rq_count_segments(q, req);
        // GFP_ATOMIC because preparation happens under the queue lock, where sleeping is not
        // allowed. On failure nothing is held, and the request is tried again later.
        auto* sgl = static_cast<struct scatterlist*>(kmalloc(sizeof(struct scatterlist) * count, GFP_ATOMIC));
        if (!sgl) return BLKPREP_DEFER;
        std::memset(sgl, 0, sizeof(struct scatterlist) * count);
        // use_sg is the number of entries filled, sglist_len below the number allocated.
        cmd->use_sg = static_cast<unsigned short>(blk_rq_map_sg(q, req, sgl));
        cmd->sglist_len = static_cast<unsigned short>(count);
        cmd->request_buffer = sgl;
    } else {
        cmd->use_sg = 0;
        cmd->request_buffer = req->data;
    }
    // A passthrough request counts in bytes and need not be whole sectors; a file-system request
    // of 8 sectors gives 8 << 9 = 4096.
    cmd->request_bufflen = blk_pc_request(req) ? req->data_len : static_cast<unsigned>(req->nr_sectors << 9);
    cmd->buffer = cmd->request_buffer;
    cmd->bufflen = cmd->request_bufflen;
    req->buffer = static_cast<char*>(req->data);
    return BLKPREP_OK;
}

// The data buffer stays the caller's: no scatterlist is built, so there is nothing for
// ReleaseBuffers to free.
void InitFromSreq(scsi_cmnd* cmd, scsi_request* sreq) {
    std::memcpy(cmd->cmnd, sreq->sr_cmnd, sizeof(cmd->cmnd));
    std::memcpy(cmd->data_cmnd, sreq->sr_cmnd, sizeof(cmd->data_cmnd));
    cmd->cmd_len = sreq->sr_cmd_len;
    cmd->use_sg = 0;
    cmd->request_buffer = sreq->sr_buffer;
    cmd->request_bufflen = sreq->sr_bufflen;
    cmd->buffer = sreq->sr_buffer;
    cmd->bufflen = sreq->sr_bufflen;
    cmd->sc_data_direction = sreq->sr_data_direction;
    cmd->allowed = static_cast<int>(sreq->sr_allowed);
    cmd->timeout_per_command = sreq->sr_timeout_per_command;
    cmd->underflow = sreq->sr_underflow;
    cmd->done = sreq->sr_done;
    cmd->sc_request = sreq;
}

// Called through elv_next_request. BLKPREP_OK leaves the command in req->special, BLKPREP_DEFER
// keeps the request queued, and BLKPREP_KILL makes the block layer end it with an error.
int PrepFn(request_queue_t* q, struct request* req) {
    auto* sdev = static_cast<scsi_device*>(q->queuedata);
    bool special = req->flags & REQ_SPECIAL;
    switch (sdev->sdev_state) {
    case SDEV_RUNNING:
    // A device being cancelled still takes commands, so those sent during its removal get through.
    case SDEV_CANCEL:
        break;
    case SDEV_OFFLINE:
        printk(KERN_ERR "scsi%d (%d:%d): rejecting I/O to offline device\n", sdev->host->host_no, sdev->id,
               sdev->lun);
        goto kill;
    case SDEV_DEL:
        printk(KERN_ERR "scsi%d (%d:%d): rejecting I/O to dead device\n", sdev->host->host_no, sdev->id, sdev->lun);
        goto kill;
    case SDEV_CREATED:
        if (!special) goto kill;  // only the scan's own commands reach a device being scanned
        break;
    case SDEV_QUIESCE:
    case SDEV_BLOCK:
        if (!special) goto defer;
        break;
    }
    {
        // The enclosing braces limit the scope of cmd; without them the gotos above would jump
        // past its initialisation, which C++ forbids.
        scsi_cmnd* cmd = scsi_get_command(sdev, GFP_ATOMIC);
        if (!cmd) goto defer;
        cmd->request = req;
        if (special) {
            auto* sreq = static_cast<scsi_request*>(req->special);
            InitFromSreq(cmd, sreq);
            // Marks the scsi_request as in use: scsi_release_request refuses to free it until
            // FinishSpecial clears the pointer.
            sreq->sr_command = cmd;
        } else if (req->flags & (REQ_CMD | REQ_BLOCK_PC)) {
            if (InitIo(cmd) != BLKPREP_OK) {
                scsi_put_command(cmd);
                goto defer;
            }
            struct device_driver* drv = sdev->sdev_gendev.driver;
            // The upper driver has to fill in the command bytes, so without one the request cannot
            // be sent. The buffers go first, since scsi_put_command frees only the command itself.
            if (!drv || !to_scsi_driver(drv)->init_command(cmd)) {
                ReleaseBuffers(cmd);
                scsi_put_command(cmd);
                goto kill;
            }
        } else {
            printk(KERN_ERR "scsi%d (%d:%d): unknown request type %#lx\n", sdev->host->host_no, sdev->id, sdev->lun,
                   req->flags);
            scsi_put_command(cmd);
            goto kill;
        }
        if (!cmd->cmd_len) cmd->cmd_len = COMMAND_SIZE(cmd->cmnd[0]);
        // RequestFn takes the command from here; for a special request this replaces the
        // scsi_request, which stays reachable through cmd->sc_request. REQ_DONTPREP keeps a
        // requeued request from being prepared a second time.
        req->special = cmd;
        req->flags |= REQ_DONTPREP;
        return BLKPREP_OK;
    }
defer:
    // Nothing outstanding will run the queue again: a timer does.
    if (sdev->device_busy == 0) ArmTimer(&sdev->sim_delay_timer);
    return BLKPREP_DEFER;
kill:
    req->errors = DID_NO_CONNECT << 16;
    return BLKPREP_KILL;
}

// Hands the command to the driver: timer armed, sense zeroed, host lock held, interrupts off.
void DispatchCmd(scsi_cmnd* cmd) {
    scsi_device* sdev = cmd->device;
    Scsi_Host* shost = sdev->host;
    atomic_inc(&sdev->iorequest_cnt);
    cmd->scsi_done = scsi_done;
    cmd->result = 0;
    cmd->resid = 0;
    std::memset(cmd->sense_buffer, 0, sizeof(cmd->sense_buffer));
    // Such a command, say 16 bytes on a host limited to 12, skips the driver and goes straight to
    // the softirq. It still passes through scsi_finish_command, which lowers the busy counts.
    if (cmd->cmd_len > shost->max_cmd_len) {
        cmd->result = DID_ABORT << 16;
        unsigned long flags;
        local_irq_save(flags);
        Scsi().done_q.push_back(cmd);
        raise_softirq_irqoff(SCSI_SOFTIRQ);
        local_irq_restore(flags);
        return;
    }
    init_timer(&cmd->eh_timeout);
    cmd->eh_timeout.data = reinterpret_cast<unsigned long>(cmd);
    cmd->eh_timeout.function = ScsiTimesOut;
    cmd->eh_timeout.expires = jiffies + static_cast<unsigned long>(
        cmd->timeout_per_command > 0 ? cmd->timeout_per_command : BLK_DEFAULT_TIMEOUT);
    // Armed before the driver is called, because the driver may complete the command at once and
    // scsi_done accepts only a command whose timer it can delete.
    add_timer(&cmd->eh_timeout);
    unsigned long flags;
    spin_lock_irqsave(shost->host_lock, flags);
    // Skips 0 when the counter wraps, so no dispatched command has serial number 0.
    if (!++shost->cmd_serial_number) ++shost->cmd_serial_number;
    cmd->serial_number = shost->cmd_serial_number;
    // Must precede queuecommand for the same reason as the timer: scsi_done ignores a command that
    // is not in this set.
    Scsi().in_driver.insert(cmd);
    int rtn = 0;
    if (shost->shost_state == SHOST_DEL || shost->shost_state == SHOST_DEL_RECOVERY ||
        sdev->sdev_state == SDEV_DEL) {
        cmd->result = DID_NO_CONNECT << 16;
        // A dead device or host ends the command by the normal completion path, so rtn stays 0 and
        // nothing is requeued.
        scsi_done(cmd);
    } else {
        rtn = shost->hostt->queuecommand(cmd, scsi_done);
    }
    spin_unlock_irqrestore(shost->host_lock, flags);
    // With rtn 0 the command may already be finished and freed, so it must not be touched. After a
    // refusal, deleting the timer shows that the time-out has not claimed the command. Any code
    // other than device busy is treated as host busy.
    if (rtn && del_timer(&cmd->eh_timeout)) {
        Scsi().in_driver.erase(cmd);
        ScsiQueueInsert(cmd, rtn == SCSI_MLQUEUE_DEVICE_BUSY ? rtn : SCSI_MLQUEUE_HOST_BUSY);
    }
}

void RequestFn(request_queue_t* q) {
    auto* sdev = static_cast<scsi_device*>(q->queuedata);
    Scsi_Host* shost = sdev->host;
    // The queue lock is dropped during dispatch, so the queue can be run again meanwhile. The
    // nested call only leaves a note, and the outer loop makes another pass instead of recursing.
    if (q->sim_running) {
        q->sim_rerun = 1;
        return;
    }
    q->sim_running = 1;
    do {
        q->sim_rerun = 0;
        while (DeviceReady(sdev)) {
            struct request* req = elv_next_request(q);
            if (!req) break;
            // Check and increment share one hold of the host lock, so two devices cannot both take
            // the host's last slot.
            spin_lock(shost->host_lock);
            bool ready = HostReady(shost);
            if (ready) shost->host_busy++;
            spin_unlock(shost->host_lock);
            if (!ready) break;  // stays first in the queue, prepared
            blkdev_dequeue_request(req);
            sdev->device_busy++;
            // Must be released before the driver is called: a refused command goes to
            // ScsiQueueInsert, which takes this lock itself. The request is already dequeued and
            // counted by then.
            spin_unlock(q->queue_lock);
            DispatchCmd(static_cast<scsi_cmnd*>(req->special));
            spin_lock(q->queue_lock);
        }
    } while (q->sim_rerun);
    q->sim_running = 0;
}

// A request of the midlayer's own ended: the command's result goes to the scsi_request.
void FinishSpecial(scsi_cmnd* cmd) {
    scsi_request* sreq = cmd->sc_request;
    struct request* req = cmd->request;
    void (*done)(scsi_cmnd*) = cmd->done;
    if (sreq) {
        sreq->sr_result = cmd->result;
        std::memcpy(sreq->sr_sense_buffer, cmd->sense_buffer, sizeof(sreq->sr_sense_buffer));
        // The results are stored and the link is cut before done runs, because done may wake a
        // waiter that releases the scsi_request straight away.
        sreq->sr_command = nullptr;
    }
    if (req) {
        req->errors = cmd->result;
        req->sim_error = 0;
        req->special = sreq;
    }
    if (done) done(cmd);
    // The command stays valid while done uses it. After done the scsi_request may be gone, so
    // nothing here touches it again.
    scsi_put_command(cmd);
}

void WaitDone(scsi_cmnd* cmd) {
    struct request* req = cmd->request;
    if (req && req->waiting) complete(req->waiting);
}

void DoReq(scsi_request* sreq, const void* cmnd, void* buffer, unsigned bufflen, void (*done)(scsi_cmnd*),
           int timeout, int retries) {
    const auto* c = static_cast<const unsigned char*>(cmnd);
    // A length of 0 means "derive it from the opcode". The cap keeps the copy inside sr_cmnd, and
    // the memset zeroes the bytes beyond a short command.
    unsigned len = sreq->sr_cmd_len ? sreq->sr_cmd_len : COMMAND_SIZE(c[0]);
    if (len > MAX_COMMAND_SIZE) len = MAX_COMMAND_SIZE;
    std::memset(sreq->sr_cmnd, 0, sizeof(sreq->sr_cmnd));
    std::memcpy(sreq->sr_cmnd, c, len);
    sreq->sr_cmd_len = static_cast<unsigned char>(len);
    sreq->sr_bufflen = bufflen;
    sreq->sr_buffer = buffer;
    sreq->sr_allowed = static_cast<unsigned>(retries);
    sreq->sr_done = done;
    sreq->sr_timeout_per_command = timeout;
    sreq->sr_use_sg = 0;
    if (!sreq->sr_underflow) sreq->sr_underflow = 0;
    struct request* req = sreq->sr_request;
    req->flags = REQ_SPECIAL | (sreq->sr_data_direction == DMA_TO_DEVICE ? REQ_RW : 0);
    // Starts as a failure, so a request that ends without a command result is not taken for a
    // success.
    req->errors = DRIVER_ERROR << 24;
    req->sim_error = 0;
    req->sim_done_bytes = 0;
    // The 1 queues it ahead of waiting I/O; sreq becomes req->special, where PrepFn looks for it.
    blk_insert_request(sreq->sr_device->request_queue, req, 1, sreq);
}
}  // namespace

// The top bit is masked out, so 0x70 and 0xf0 both pass. A zeroed buffer does not, and DispatchCmd
// zeroes it before each send, so old sense data cannot count.
bool ScsiSenseIsFixed(const unsigned char* sense) { return (sense[0] & 0x70) == 0x70; }

request_queue_t* ScsiAllocQueue(scsi_device* sdev) {
    Scsi_Host* shost = sdev->host;
    // The queue uses the device's own lock, so queue_lock guards both the queue and device_busy.
    request_queue_t* q = blk_init_queue(RequestFn, &sdev->sdev_lock);
    if (!q) return nullptr;
    blk_queue_prep_rq(q, PrepFn);
    blk_queue_max_hw_segments(q, shost->sg_tablesize);
    blk_queue_max_phys_segments(q, MAX_PHYS_SEGMENTS);
    blk_queue_max_sectors(q, shost->max_sectors);
    blk_queue_bounce_limit(q, BLK_BOUNCE_HIGH);
    blk_queue_segment_boundary(q, shost->dma_boundary);
    // Without clustering, adjacent pages are not merged into one segment.
    if (!shost->use_clustering) q->queue_flags &= ~(1UL << QUEUE_FLAG_CLUSTER);
    q->queuedata = sdev;
    return q;
}

void ScsiFreeQueue(request_queue_t* q) { blk_cleanup_queue(q); }

void ScsiRunHostQueues(Scsi_Host* shost, scsi_device* first) {
    // The references keep the devices alive while their queues run. With first = B, the order A,
    // B, C becomes B, C, A, so the device that prompted the run is served first.
    std::vector<scsi_device*> devs = ScsiHostDevicesRef(shost, false);
    if (first) {
        auto it = std::find(devs.begin(), devs.end(), first);
        if (it != devs.end()) std::rotate(devs.begin(), it, devs.end());
    }
    for (scsi_device* sdev : devs) {
        // Checked anew for each device, since the one before may have used the host's last slot.
        if (!HostReady(shost)) break;
        blk_run_queue(sdev->request_queue);
    }
    for (scsi_device* sdev : devs) ScsiDevicePutRef(sdev);
}

void ScsiQueueInsert(scsi_cmnd* cmd, int reason) {
    scsi_device* sdev = cmd->device;
    Scsi_Host* shost = sdev->host;
    if (reason == SCSI_MLQUEUE_HOST_BUSY) {
        // HostReady and DeviceReady only ask whether these block values are zero; they are set
        // before the requeue so that the command is not sent again at once. A host block stops
        // every device of the host, a device block just this one.
        shost->host_blocked = shost->max_host_blocked;
        ArmTimer(&shost->sim_unblock_timer);
    } else if (reason == SCSI_MLQUEUE_DEVICE_BUSY) {
        sdev->device_blocked = sdev->max_device_blocked ? sdev->max_device_blocked : 1;
        ArmTimer(&sdev->sim_delay_timer);
    }
    unsigned long flags;
    spin_lock_irqsave(shost->host_lock, flags);
    shost->host_busy--;
    spin_unlock_irqrestore(shost->host_lock, flags);
    request_queue_t* q = sdev->request_queue;
    spin_lock_irqsave(q->queue_lock, flags);
    sdev->device_busy--;
    // The request still carries its prepared command, so the same scsi_cmnd is sent next time.
    blk_requeue_request(q, cmd->request);
    spin_unlock_irqrestore(q->queue_lock, flags);
}

void ScsiDelayTimer(unsigned long data) {
    auto* sdev = reinterpret_cast<scsi_device*>(data);
    // Cleared before the queues run, or DeviceReady would still refuse the device.
    sdev->device_blocked = 0;
    ScsiRunHostQueues(sdev->host, sdev);
}

void ScsiHostUnblockTimer(unsigned long data) {
    auto* shost = reinterpret_cast<Scsi_Host*>(data);
    shost->host_blocked = 0;
    ScsiRunHostQueues(shost, nullptr);
}

void ScsiSoftirq(struct softirq_action*) {
    std::deque<scsi_cmnd*> local;
    // Driver interrupts append to done_q, so it is emptied with interrupts off. The swap keeps
    // that short, and the commands are finished with interrupts on; later ones raise the softirq
    // again.
    local_irq_disable();
    local.swap(Scsi().done_q);
    local_irq_enable();
    for (scsi_cmnd* cmd : local) scsi_finish_command(cmd);
}

// Sleeps, so process context only. An allocation failure is reported as a driver error in the
// result, not as an errno. Result and sense are copied out before the release frees them.
int ScsiExecute(scsi_device* sdev, const unsigned char* cdb, int cdb_len, void* buffer, unsigned bufflen,
                enum dma_data_direction dir, int timeout, int retries, unsigned char* sense) {
    scsi_request* sreq = scsi_allocate_request(sdev, GFP_KERNEL);
    if (!sreq) return DRIVER_ERROR << 24;
    sreq->sr_data_direction = dir;
    sreq->sr_cmd_len = static_cast<unsigned char>(cdb_len);
    scsi_wait_req(sreq, cdb, buffer, bufflen, timeout, retries);
    int result = sreq->sr_result;
    if (sense) std::memcpy(sense, sreq->sr_sense_buffer, SCSI_SENSE_BUFFERSIZE);
    scsi_release_request(sreq);
    return result;
}

}  // namespace sim::detail

using namespace sim::detail;

struct scsi_cmnd* scsi_get_command(struct scsi_device* sdev, gfp_t gfp) {
    auto* cmd = static_cast<scsi_cmnd*>(kmalloc(sizeof(scsi_cmnd), gfp));
    if (!cmd) return nullptr;
    std::memset(static_cast<void*>(cmd), 0, sizeof(*cmd));
    cmd->device = sdev;
    INIT_LIST_HEAD(&cmd->eh_entry);
    // Initialised here because scsi_put_command tests the timer even for a command that was never
    // dispatched.
    init_timer(&cmd->eh_timeout);
    cmd->pid = ++sdev->host->cmd_pid;
    cmd->state = 0;
    unsigned long flags;
    spin_lock_irqsave(&sdev->list_lock, flags);
    list_add_tail(&cmd->list, &sdev->cmd_list);
    spin_unlock_irqrestore(&sdev->list_lock, flags);
    // Every command holds a reference on its device, dropped in scsi_put_command, so the device
    // outlives its commands.
    ScsiDeviceGetRef(sdev);
    LeakAdjust(&sim::LeakCounters::scsi_cmnds, 1);
    return cmd;
}

void scsi_put_command(struct scsi_cmnd* cmd) {
    scsi_device* sdev = cmd->device;
    // Freeing it would leave the driver with a dangling pointer, so this stops the machine
    // instead.
    if (Scsi().in_driver.count(cmd)) panic("BUG: scsi_put_command of a command the driver still holds");
    if (timer_pending(&cmd->eh_timeout)) del_timer(&cmd->eh_timeout);
    unsigned long flags;
    spin_lock_irqsave(&sdev->list_lock, flags);
    list_del(&cmd->list);
    spin_unlock_irqrestore(&sdev->list_lock, flags);
    LeakAdjust(&sim::LeakCounters::scsi_cmnds, -1);
    kfree(cmd);
    // Last, because it may be the final reference and the list and lock used above belong to the
    // device.
    ScsiDevicePutRef(sdev);
}

void scsi_done(struct scsi_cmnd* cmd) {
    ScsiState& s = Scsi();
    // Looks the pointer up without reading through it, so even the address of a command already
    // freed is handled.
    if (!s.in_driver.count(cmd)) {
        printk(KERN_WARNING "scsi_done: command %p is not with the driver; ignored\n", (void*)cmd);
        return;
    }
    // A command whose time-out fired belongs to error recovery: its late completion is ignored.
    if (!del_timer(&cmd->eh_timeout)) return;
    // Has to happen before the softirq runs, since scsi_put_command panics on a command still in
    // this set.
    s.in_driver.erase(cmd);
    unsigned long flags;
    local_irq_save(flags);
    s.done_q.push_back(cmd);
    raise_softirq_irqoff(SCSI_SOFTIRQ);
    local_irq_restore(flags);
}

void scsi_finish_command(struct scsi_cmnd* cmd) {
    scsi_device* sdev = cmd->device;
    Scsi_Host* shost = sdev->host;
    // The command's own reference goes when it is freed below, yet sdev is still needed to run the
    // queues afterwards.
    ScsiDeviceGetRef(sdev);
    DeviceUnbusy(sdev);
    atomic_inc(&sdev->iodone_cnt);
    if (cmd->result) atomic_inc(&sdev->ioerr_cnt);
    // The next completion on the host ends every busy answer.
    shost->host_blocked = 0;
    struct list_head* pos;
    list_for_each(pos, &shost->__devices) list_entry(pos, scsi_device, siblings)->device_blocked = 0;
    if (ScsiSenseIsFixed(cmd->sense_buffer)) cmd->result |= DRIVER_SENSE << 24;
    if (cmd->sc_request || (cmd->request && (cmd->request->flags & REQ_SPECIAL))) {
        FinishSpecial(cmd);
    } else if (cmd->done) {
        cmd->done(cmd);
    } else {
        // A failed command counts as having moved nothing, a good one as having moved everything.
        scsi_io_completion(cmd, cmd->result ? 0 : cmd->request_bufflen, 512);
    }
    // The finished command freed a slot on the host and the device, so this device goes first and
    // then its neighbours.
    ScsiRunHostQueues(shost, sdev);
    ScsiDevicePutRef(sdev);
}

void scsi_io_completion(struct scsi_cmnd* cmd, unsigned int good_bytes, unsigned int) {
    struct request* req = cmd->request;
    int result = cmd->result;
    ReleaseBuffers(cmd);
    if (!req) {
        scsi_put_command(cmd);
        return;
    }
    if (blk_pc_request(req)) {
        req->errors = result;
        if (result && req->sense && ScsiSenseIsFixed(cmd->sense_buffer)) {
            // Byte 7 counts the sense bytes that follow the first 8: a value of 10 gives 18. The
            // cap keeps the copy within the sense buffer.
            unsigned len = 8u + cmd->sense_buffer[7];
            if (len > SCSI_SENSE_BUFFERSIZE) len = SCSI_SENSE_BUFFERSIZE;
            std::memcpy(req->sense, cmd->sense_buffer, len);
            req->sense_len = len;
        }
        // The residue the driver reports counts for a command that succeeded; one that failed
        // has moved nothing the caller may take.
        unsigned total = req->data_len;
        // Afterwards data_len is what was not transferred: 4096 bytes asked with resid 512 leaves
        // 512. A negative residue becomes 0, and one larger than the request is cut to its size.
        if (!result) req->data_len = cmd->resid < 0 ? 0 : std::min<unsigned>(static_cast<unsigned>(cmd->resid), total);
        // Ends the whole length as done even after a failure; the caller learns of the error from
        // req->errors.
        end_that_request_chunk(req, 1, static_cast<int>(total));
    } else {
        unsigned total = static_cast<unsigned>(req->nr_sectors << 9);
        // For 8 sectors total is 4096: with good_bytes 0 all of it ends as failed, with 4096 there
        // is no error part. The sector printed is the first one not transferred.
        if (good_bytes > total) good_bytes = total;
        if (good_bytes) end_that_request_chunk(req, 1, static_cast<int>(good_bytes));
        if (good_bytes < total) {
            if (!(req->flags & REQ_QUIET))
                printk(KERN_ERR "end_request: I/O error, dev %s, sector %llu\n",
                       req->rq_disk ? req->rq_disk->disk_name : "?",
                       static_cast<unsigned long long>(req->sector + good_bytes / 512));
            end_that_request_chunk(req, 0, static_cast<int>(total - good_bytes));
        }
    }
    req->special = nullptr;
    cmd->request = nullptr;
    // The command goes before the request is ended, since ending it may wake its owner and the
    // request may then be gone.
    scsi_put_command(cmd);
    end_that_request_last(req);
}

struct scsi_request* scsi_allocate_request(struct scsi_device* sdev, gfp_t gfp) {
    auto* sreq = static_cast<scsi_request*>(kmalloc(sizeof(scsi_request), gfp));
    if (!sreq) return nullptr;
    std::memset(static_cast<void*>(sreq), 0, sizeof(*sreq));
    sreq->sr_request = blk_get_request(sdev->request_queue, READ, gfp);
    if (!sreq->sr_request) {
        kfree(sreq);
        return nullptr;
    }
    sreq->sr_magic = kSreqMagic;
    sreq->sr_device = sdev;
    sreq->sr_data_direction = DMA_BIDIRECTIONAL;
    return sreq;
}

// Frees the block request along with the scsi_request, so neither may be used afterwards.
void scsi_release_request(struct scsi_request* sreq) {
    if (sreq->sr_command) {
        // Its command is still on its way; freeing now would leave it pointing at nothing.
        printk(KERN_ERR "scsi_release_request: command still running; request kept\n");
        return;
    }
    blk_put_request(sreq->sr_request);
    kfree(sreq);
}

void scsi_do_req(struct scsi_request* sreq, const void* cmnd, void* buffer, unsigned bufflen,
                 void (*done)(struct scsi_cmnd*), int timeout, int retries) {
    DoReq(sreq, cmnd, buffer, bufflen, done, timeout, retries);
}

void scsi_wait_req(struct scsi_request* sreq, const void* cmnd, void* buffer, unsigned bufflen, int timeout,
                   int retries) {
    might_sleep();
    DECLARE_COMPLETION(wait);
    struct request* req = sreq->sr_request;
    sreq->sr_result = DRIVER_ERROR << 24;
    // The completion lives on this stack frame, so the pointer is cleared again before returning.
    // WaitDone signals it when the command finishes.
    req->waiting = &wait;
    req->end_io = nullptr;
    DoReq(sreq, cmnd, buffer, bufflen, WaitDone, timeout, retries);
    wait_for_completion(&wait);
    req->waiting = nullptr;
    // FinishSpecial zeroes sim_error for a command that ran, so a nonzero value marks a request
    // that ended without one, and the result says that the device was not reached.
    if (req->sim_error) sreq->sr_result = (DRIVER_ERROR << 24) | (DID_NO_CONNECT << 16);
}

void scsi_adjust_queue_depth(struct scsi_device* sdev, int tagged, int tags) {
    // Zero or negative leaves everything as it was, tag flags included. Otherwise the new depth
    // holds even if the tag type is unknown, and DeviceReady uses it from the next check on.
    if (tags <= 0) return;
    sdev->queue_depth = static_cast<unsigned short>(tags);
    switch (tagged) {
    case MSG_ORDERED_TAG:
        // Ordered tagging turns on simple tags as well; simple tagging turns ordered ones off.
        sdev->ordered_tags = 1;
        sdev->simple_tags = 1;
        break;
    case MSG_SIMPLE_TAG:
        sdev->ordered_tags = 0;
        sdev->simple_tags = 1;
        break;
    default:
        printk(KERN_WARNING "(scsi%d:%d:%d:%d) scsi_adjust_queue_depth, bad queue type, disabled\n",
               sdev->host->host_no, sdev->channel, sdev->id, sdev->lun);
        [[fallthrough]];
    case 0:
        sdev->ordered_tags = 0;
        sdev->simple_tags = 0;
        break;
    }
}

// Leaves the queue depth alone whatever the driver reports; 0 stands for no change.
int scsi_track_queue_full(struct scsi_device*, int) { return 0; }
