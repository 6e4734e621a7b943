// The request path: SCSI commands into request blocks, the request and completion tasklets,
// results and sense data back to the midlayer, the driver's own requests, error handling,
// geometry and queue depth.
#include "zdraid.h"

#include <linux/highmem.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <asm/timex.h>

// Set to 1 by a device or bus reset; zd_queue_cmd then dumps the commands sent to
// ZD_CONFIG_TARGET.
int zd_config_debug;
// Numbers the blocks in order of allocation, so that log lines about one request can be matched.
u32 zd_srb_seq_num;

namespace {

// Stamped into seq_num just before a block's memory is released.
constexpr u32 kSrbFreed = 0xFFFFFFFFu;

// Target numbers beyond the table share its last slot, which keeps the per-target counters inside
// their arrays.
u32 zd_target_index(u32 target) { return target < ZD_MAX_TARGETS ? target : ZD_MAX_TARGETS - 1; }

// Raises the totals and the pending counts for a command taken from the midlayer.
// zd_count_finished later lowers the pending counts again, through the same index clamp.
void zd_count_received(u32 target) {
    const u32 t = zd_target_index(target);
    zd_state.scb_total++;
    zd_state.target_total[t]++;
    zd_state.scb_pending++;
    zd_state.target_pending[t]++;
}

void zd_count_finished(u32 target) {
    const u32 t = zd_target_index(target);
    zd_state.target_pending[t]--;
    zd_state.scb_pending--;
}

u32 zd_intr_pending() {
    unsigned long flags;
    spin_lock_irqsave(&zd_state.intr_lock, flags);
    const u32 n = zd_state.intr_pending;
    spin_unlock_irqrestore(&zd_state.intr_lock, flags);
    return n;
}

// Byte 1 of returned INQUIRY data, when the command carries at least two bytes: the
// removable-medium bit.
void zd_inquiry_set_removable(struct scsi_cmnd* cmd) {
    // Byte 1 does not exist in a shorter buffer.
    if (cmd->request_bufflen < 2) return;
    if (cmd->use_sg == 0) {
        if (cmd->request_buffer != nullptr) static_cast<u8*>(cmd->request_buffer)[1] = 0x80;
        return;
    }
    const struct scatterlist* sg = static_cast<const struct scatterlist*>(cmd->request_buffer);
    if (sg->length < 2) return;
    // The byte may lie on the page after the first one: with 4096-byte pages, offset 4095 puts it
    // at 4096, which is byte 0 of the next page.
    const unsigned long at = sg->offset + 1;
    struct page* page = sg->page + at / PAGE_SIZE;
    // The page may have no permanent kernel address, so it is mapped for this one store. An atomic
    // mapping does not sleep, which the completion tasklet requires.
    const enum km_type slot = zd_km_slot(0);
    u8* mapped = static_cast<u8*>(kmap_atomic(page, slot));
    mapped[at % PAGE_SIZE] = 0x80;
    kunmap_atomic(mapped, slot);
}

// What a read or write CDB asks to move: its bytes and the CDB byte holding its block count.
// False for any other command.
bool zd_rw_transfer(const struct scsi_cmnd* cmd, u64* bytes, u16* count_byte) {
    const u8* cdb = cmd->cmnd;
    u64 blocks = 0;
    switch (cdb[0]) {
        case READ_6:
        case WRITE_6:
            blocks = cdb[4] != 0 ? cdb[4] : 256;  // 0 means 256 blocks in the 6-byte form
            *count_byte = 4;
            break;
        case READ_10:
        case WRITE_10:
            // Two bytes, high one first: 01 00 is 256 blocks, or 131072 bytes. Unlike the 6-byte
            // form, a count of 0 here means no blocks.
            blocks = static_cast<u64>(cdb[7]) << 8 | cdb[8];
            *count_byte = 7;
            break;
        case READ_16:
        case WRITE_16:
            // The count can reach 32 bits, so the sum is kept in 64 bits; times 512 it would
            // overflow a u32.
            blocks = static_cast<u64>(cdb[10]) << 24 | static_cast<u64>(cdb[11]) << 16 |
                     static_cast<u64>(cdb[12]) << 8 | cdb[13];
            *count_byte = 10;
            break;
        default:
            return false;
    }
    *bytes = blocks * 512;
    return true;
}

// Mode pages whose failure zd_msg_srb_complete does not log. The mask removes the top two bits of
// byte 2, which are not part of the page code.
bool zd_quiet_mode_sense(const struct scsi_cmnd* cmd) {
    if (cmd->cmnd[0] != MODE_SENSE) return false;
    const u8 page = cmd->cmnd[2] & 0x3F;
    return page == 0x01 || page == 0x02 || page == 0x08 || page == 0x0A;
}

// A block the core will not see again: its command ends as `result` (if it still has one).
void zd_srb_end(zd_srb_s* srb, int result) {
    struct scsi_cmnd* cmd = zd_srb_cmnd(srb);
    // A block with a callback belongs to its callback, which learns the outcome from status; it is
    // neither completed nor freed here.
    if (srb->callback) {
        srb->status = ZD_SRB_STS_NO_DEVICE;
        reinterpret_cast<zd_srb_callback_t*>(srb->callback.raw())(srb);
        return;
    }
    if (cmd != nullptr) {
        // The link is cleared before scsi_done, because from that call on the command is the
        // midlayer's again.
        cmd->host_scribble = nullptr;
        cmd->result = result;
        cmd->scsi_done(cmd);
    }
    zd_srb_free(srb);
}

// ---- error handling ------------------------------------------------------------------------
// A wait record with room for `room` released blocks (atomic: bottom halves are off).
zd_eh_wait* zd_eh_wait_alloc(u32 room) {
    // The record and its array of held blocks share one allocation, so a single kfree releases
    // both.
    const u32 size = sizeof(zd_eh_wait) + room * sizeof(zd_eh_held);
    zd_eh_wait* wait = static_cast<zd_eh_wait*>(kmalloc(size, GFP_ATOMIC | __GFP_NOWARN));
    if (wait == nullptr) return nullptr;
    memset(wait, 0, size);
    init_waitqueue_head(&wait->wq);
    wait->room = room;
    wait->held = reinterpret_cast<zd_eh_held*>(wait + 1);
    return wait;
}

// Detaches a command from its block.  A block still queued is freed unsent; one the core
// holds is left to it and recorded in the wait: its completion frees it.  False when the
// wait has no room left (the command stays with the driver).
bool zd_eh_release(struct scsi_cmnd* cmd, zd_eh_wait* wait) {
    zd_srb_s* srb = reinterpret_cast<zd_srb_s*>(cmd->host_scribble);
    // No block is attached, so there is nothing to release.
    if (srb == nullptr) return true;
    // A successful unlink shows that the request tasklet has not taken the block, so the core does
    // not know it and it can be freed at once.
    if (zd_state.srb_q.unlink(srb)) {
        srb->scsi_context = nullptr;
        cmd->host_scribble = nullptr;
        zd_count_finished(srb->target);
        zd_printk(9, "zd_msg_process_srb: seq_num %d Aborted\n", srb->seq_num);
        zd_srb_free(srb);
        return true;
    }
    // Checked before anything is detached, so that on failure the command and its block are still
    // linked.
    if (wait == nullptr || wait->count == wait->room) return false;
    // With the context gone, zd_msg_srb_complete treats the block as aborted: it frees it and does
    // not touch the command.
    srb->scsi_context = nullptr;
    cmd->host_scribble = nullptr;
    wait->held[wait->count++] = {srb, cmd};
    *zd_srb_eh_wait(srb) = wait;
    // zd_srb_free lowers this again and wakes the waiter when it reaches 0.
    wait->pending++;
    return true;
}

// How far a reset reaches: the command's own device, the devices on its channel, or the whole
// host.
enum zd_eh_scope { kScopeDevice, kScopeBus, kScopeHost };

// Calls `fn` for every command of the scope the midlayer has given the driver.
template <typename Fn>
void zd_eh_for_scope(struct scsi_cmnd* cmd, zd_eh_scope scope, Fn fn) {
    struct Scsi_Host* host = cmd->device->host;
    struct scsi_device* sdev;
    shost_for_each_device(sdev, host) {
        if (scope == kScopeDevice && sdev != cmd->device) continue;
        if (scope == kScopeBus && sdev->channel != cmd->device->channel) continue;
        unsigned long flags;
        // Keeps the device's command list unchanged during the walk. Interrupts are off here, so
        // fn must not sleep.
        spin_lock_irqsave(&sdev->list_lock, flags);
        struct list_head* pos;
        list_for_each(pos, &sdev->cmd_list) fn(list_entry(pos, struct scsi_cmnd, list));
        spin_unlock_irqrestore(&sdev->list_lock, flags);
    }
}

// The midlayer may reuse a command's buffers once a handler answers SUCCESS: wait until the
// core has given back every block it holds for them, but not for ever.  A core that keeps a
// block past the limit gets its commands back attached (`keep`), so the next step of the
// midlayer's escalation finds them; the last step leaves them released, ending as aborted
// whenever the core gives them back.  `released`: every command of the scope was let go.
int zd_eh_finish(zd_eh_wait* wait, bool keep, bool released) {
    // Without a record nothing tracked the blocks the core may still hold, so success cannot be
    // reported.
    if (wait == nullptr) return FAILED;
    // Sleeps, so callers turn bottom halves back on first; the completion tasklet must also run
    // for the count to fall. With nothing pending it returns at once.
    wait_event_timeout(wait->wq, wait->pending == 0, ZD_EH_WAIT_LIMIT);
    int result = released ? SUCCESS : FAILED;
    // The count is looked at again with bottom halves off, so that no completion on this CPU
    // changes the record while it is taken apart.
    local_bh_disable();
    if (wait->pending != 0) {
        zd_printk(3, "zd_eh_finish: core still holds %d blocks, giving up\n", wait->pending);
        for (u32 i = 0; i < wait->count; i++) {
            zd_srb_s* srb = wait->held[i].srb;
            // zd_srb_free empties the slot of a block that came back, so the pointer must not be
            // followed.
            if (srb == nullptr) continue;
            *zd_srb_eh_wait(srb) = nullptr;
            // A block already marked done is on its way through the completion tasklet and will be
            // freed there, so its command is not attached again.
            if (keep && !(srb->flags & ZD_SRB_FLAG_DONE)) {
                srb->scsi_context = wait->held[i].cmd;
                wait->held[i].cmd->host_scribble = reinterpret_cast<unsigned char*>(srb);
            }
        }
        result = FAILED;
    }
    local_bh_enable();
    // Blocks still held had their pointer to this record cleared above; otherwise their later
    // zd_srb_free would write into released memory.
    kfree(wait);
    return result;
}

// Common part of the three resets. It releases the commands of the scope and waits for the core to
// return their blocks. The text in line must take a pointer and two integers.
int zd_eh_reset(struct scsi_cmnd* cmd, zd_eh_scope scope, const char* line) {
    zd_printk(3, line, static_cast<void*>(cmd), cmd->device->channel, cmd->device->id);
    if (scope != kScopeHost) zd_config_debug = 1;
    local_bh_disable();
    u32 room = 0;
    // A first pass counts the commands with a block, to size the record before the second pass
    // fills it. Bottom halves stay off across both.
    zd_eh_for_scope(cmd, scope, [&](struct scsi_cmnd* c) { room += c->host_scribble != nullptr; });
    zd_eh_wait* wait = zd_eh_wait_alloc(room);
    bool released = true;
    // The release call stands first in the expression, so one failure does not stop the remaining
    // commands from being released.
    zd_eh_for_scope(cmd, scope, [&](struct scsi_cmnd* c) { released = zd_eh_release(c, wait) && released; });
    local_bh_enable();
    zd_dump_scp(cmd);
    return zd_eh_finish(wait, scope != kScopeHost, released);
}

}  // namespace

// The usual size: the driver's own part followed by the space the core asked for.
zd_srb_s* zd_srb_alloc(u32 function, u32 bus, u32 target, u32 lun, u32 flags) {
    return zd_srb_alloc_bytes(zd_state.srb_core_size + ZD_SRB_CORE_OFFSET, function, bus, target, lun, flags);
}

// For callers that choose the size; bytes must cover at least the driver's part and the core's.
// Returns null when memory is short, as the allocation may not sleep.
zd_srb_s* zd_srb_alloc_bytes(u32 bytes, u32 function, u32 bus, u32 target, u32 lun, u32 flags) {
    zd_srb_s* srb = static_cast<zd_srb_s*>(kmalloc(bytes, GFP_ATOMIC | __GFP_NOWARN));
    if (srb == nullptr) return nullptr;
    memset(srb, 0, bytes);
    srb->function = function;
    srb->status = ZD_SRB_STS_SUCCESS;
    srb->bus = bus;
    srb->target = target;
    srb->lun = lun;
    srb->flags = flags;
    srb->sg_map = zd_srb_map(srb);
    // The core's private area starts right after the driver's part of the same allocation.
    srb->dev_private = reinterpret_cast<u8*>(srb) + ZD_SRB_CORE_OFFSET;
    srb->seq_num = zd_srb_seq_num++;
    return srb;
}

// Frees a block and reports it to an error handler waiting for it. The wait pointer is read first
// because it lives in the block, and the waiter is woken after the memory is gone.
void zd_srb_free(zd_srb_s* srb) {
    zd_eh_wait* wait = zd_srb_eh_wait(srb)->get();
    if (wait != nullptr)
        for (u32 i = 0; i < wait->count; i++)
            if (wait->held[i].srb == srb) wait->held[i].srb = nullptr;
    srb->seq_num = kSrbFreed;
    kfree(srb);
    if (wait != nullptr && --wait->pending == 0) wake_up(&wait->wq);
}

// Sending is left to the tasklet, which also holds requests back until the core is fed.
void zd_srb_queue(zd_srb_s* srb) {
    zd_state.srb_q.append(srb);
    tasklet_schedule(&zd_state.srb_q_tasklet);
}

// Empties the three queues without sending anything. Unsent requests end as DID_NO_CONNECT,
// finished ones complete with their own status, and memory operation results are dropped.
void zd_srb_drain(void) {
    while (zd_srb_s* srb = zd_state.srb_q.take()) {
        zd_count_finished(srb->target);
        zd_srb_end(srb, DID_NO_CONNECT << 16);
    }
    while (zd_srb_s* srb = zd_state.done.take()) zd_msg_srb_complete(srb);
    while (zd_state.mop.take() != nullptr) {
    }
}

// Entry point for midlayer commands. When the driver is not ready, the command is finished right
// here and 0 is returned, because it has been answered and must not be queued again.
int zd_queue_cmd(struct scsi_cmnd* cmd, void (*done)(struct scsi_cmnd*)) {
    cmd->scsi_done = done;
    if (!(zd_state.flags & ZD_STATE_READY)) {
        cmd->result = DID_NO_CONNECT << 16;
        done(cmd);
        return 0;
    }
    if (zd_config_debug == 1 && cmd->device->id == ZD_CONFIG_TARGET) zd_dump_scp(cmd);
    return zd_msg_send_srb(cmd);
}

int zd_msg_send_srb(struct scsi_cmnd* cmd) {
    // The core moves data_len bytes, not the CDB's count.  A buffer too small for the CDB
    // is the caller's error, answered here before any drive could take the blame for it; a
    // larger one moves the CDB's count and leaves the rest as residue.
    u64 asked = 0;
    u16 count_byte = 0;
    const bool transfer = zd_rw_transfer(cmd, &asked, &count_byte);
    if (transfer && cmd->request_bufflen < asked) {
        zd_printk(8, "zd_msg_send_srb: opcode 0x%x wants %d bytes, buffer holds %d\n", cmd->cmnd[0],
                  static_cast<u32>(asked), cmd->request_bufflen);
        memset(cmd->sense_buffer, 0, sizeof(cmd->sense_buffer));
        // Key 5 with code 0x24 reports an invalid field in the command, and count_byte points at
        // it. A READ_10 for 8 blocks asks for 4096 bytes; with a 2048-byte buffer it ends here
        // pointing at byte 7.
        zd_set_sense_data(cmd->sense_buffer, 5, 0x24, 0, 0, 0, count_byte, 0);
        cmd->result = (DID_OK << 16) | SAM_STAT_CHECK_CONDITION;
        cmd->scsi_done(cmd);
        return 0;
    }
    const u32 size = zd_state.srb_core_size + ZD_SRB_CORE_OFFSET;
    zd_srb_s* srb = nullptr;
    // A second try asks for twice the size: an atomic allocation may find a larger block free
    // where the first size class is exhausted.
    for (u32 bytes = size; srb == nullptr && bytes <= 2 * size; bytes *= 2)
        srb = zd_srb_alloc_bytes(bytes, ZD_SRB_FUNC_SCSI, cmd->device->channel, cmd->device->id, cmd->device->lun,
                                 ZD_SRB_DEFAULT_FLAGS);
    if (srb == nullptr) {
        zd_printk(8, "zd_msg_send_srb: could not alloc %d bytes for srb\n", size);
        // The report is built only if level 8 is printed, since zd_msg_stats also resets the peak
        // counters. The buffer is static to keep 1024 bytes off the kernel stack.
        if (zd_msg_level >= 8) {
            static char stats[1024];
            zd_msg_stats(stats, sizeof(stats));
            zd_printk(8, "%s", stats);
        }
        // Makes the midlayer offer the command again later. Nothing has been attached or counted
        // by now, so there is nothing to undo.
        return SCSI_MLQUEUE_HOST_BUSY;
    }
    // The cast loses nothing: asked was found to be no larger than request_bufflen above.
    srb->data_len = transfer ? static_cast<u32>(asked) : cmd->request_bufflen;
    // An 8192-byte buffer with a command for 4096 bytes leaves a residue of 4096.
    if (transfer) cmd->resid = static_cast<int>(cmd->request_bufflen - srb->data_len);
    srb->cdb = cmd->cmnd;
    srb->cdb_len = cmd->cmd_len;
    srb->scsi_context = cmd;
    // The links run both ways: completion finds the command through scsi_context, and the error
    // handlers find the block through host_scribble.
    cmd->host_scribble = reinterpret_cast<unsigned char*>(srb);
    zd_msg_build_sg(srb);
    zd_printk(9, "\nzd_msg_send_srb: seq_num: %d B/T/L %d/%d/%d\n", srb->seq_num, srb->bus, srb->target, srb->lun);
    // Counted before queueing, because the block may be finished and counted down soon after the
    // tasklet is scheduled.
    zd_count_received(srb->target);
    zd_srb_queue(srb);
    return 0;
}

// Feeds the core in rounds: at most one interrupt, then all finished memory operations, then all
// queued requests. Rounds repeat until one finds no work and no interrupt is pending.
void zd_msg_srb_q_tasklet(unsigned long data) {
    zd_state_s* s = reinterpret_cast<zd_state_s*>(data);
    zd_printk(11, "zd_msg_srb_q_tasklet: running\n");
    // Until the core is fed, requests and interrupts wait; setting the flag runs this again.
    u32 work = 1;
    while (work != 0 && (s->flags & ZD_STATE_FED)) {
        work = 0;
        u32 snapshot = 0;
        bool took = false;
        unsigned long flags;
        spin_lock_irqsave(&s->intr_lock, flags);
        if (s->intr_pending > 0) {
            s->intr_pending--;
            // What is still pending after taking one; the statistics below measure new arrivals
            // against it.
            snapshot = s->intr_pending;
            took = true;
        }
        spin_unlock_irqrestore(&s->intr_lock, flags);
        if (took) {
            zd_printk(11, "zd_msg_srb_q_tasklet, doing intr call\n");
            u32 block[QM_MSG_WORDS] = {ZD_MSG_INTERRUPT};
            zd_send_msg_locked(block, "zd_msg_srb_q_tasklet:intr");
            work = 1;
        }

        while (zd_mem_op_s* r = zd_state.mop.take()) {
            const u64 context = r->context;
            const u32 status = r->status;
            u32 block[QM_MSG_WORDS] = {ZD_MSG_MEM_OP_DONE};
            // The 64-bit context travels as two words, low one first: 0x100000002 becomes 2 and 1.
            block[1] = static_cast<u32>(context);
            block[2] = static_cast<u32>(context >> 32);
            block[3] = status;
            zd_send_msg_locked(block, "zd_msg_srb_q_tasklet: morb");
            work++;
        }

        u32 sent = 0;
        cycles_t stamp = 0;
        while (zd_srb_s* srb = zd_state.srb_q.take()) {
            work++;
            sent++;
            zd_msg_process_srb(srb);
            // Time of the first look at which the interrupt count had changed; later looks keep
            // it. 0 means not taken yet.
            if (stamp == 0 && zd_intr_pending() != snapshot) stamp = get_cycles();
        }
        if (sent > s->max_srbs_sent) s->max_srbs_sent = sent;
        const u32 pending = zd_intr_pending();
        // Interrupts that arrived while requests were being sent: a snapshot of 1 and 4 pending
        // now make an excess of 3.
        if (pending > snapshot) {
            const u32 excess = pending - snapshot;
            if (excess > s->max_intr_waiting) s->max_intr_waiting = excess;
            s->total_intr_waiting += excess;
            if (stamp != 0) {
                const u32 waited = static_cast<u32>(get_cycles() - stamp);
                if (waited > s->max_intr_delay) s->max_intr_delay = waited;
            }
        }
        // Pending interrupts need another round even if this one sent nothing.
        if (pending != 0) work++;
    }
    zd_printk(11, "zd_msg_srb_q_tasklet: done\n");
}

void zd_msg_process_srb(zd_srb_s* srb) {
    zd_printk(9, "\nzd_msg_process_srb: seq_num: %d B/T/L %d/%d/%d\n", srb->seq_num, srb->bus, srb->target, srb->lun);
    struct scsi_cmnd* cmd = zd_srb_cmnd(srb);
    // Neither a command nor a callback is left to receive a result, so the block is counted and
    // freed without being sent.
    if (cmd == nullptr && !srb->callback) {
        zd_state.srb_total++;
        zd_count_finished(srb->target);
        zd_printk(9, "zd_msg_process_srb: seq_num %d Aborted\n", srb->seq_num);
        zd_srb_free(srb);
        return;
    }
    if (cmd != nullptr) cmd->result = -1;
    zd_state.srb_total++;
    // Raised before the message, because zd_msg_srb_done lowers it and the core may finish the
    // block while the message is being handled.
    zd_state.srb_pending++;
    // Copied because the core may have finished the block by the time the lines below print the
    // number.
    const u32 seq = srb->seq_num;
    u32 block[QM_MSG_WORDS] = {ZD_MSG_START_SRB};
    block[1] = static_cast<u32>(reinterpret_cast<uintptr_t>(srb));
    zd_send_msg_locked(block, "zd_msg_process_srb");
    // A nonzero answer means the core has taken the block and will report its completion later; it
    // must not be touched from here on.
    if (block[2] != 0) {
        zd_printk(9, "zd_msg_process_srb: seq_num %d Queued\n", seq);
        return;
    }
    // Refused.  A block the core completed all the same is already on its way out.
    if (srb->flags & ZD_SRB_FLAG_DONE) {
        zd_printk(4, "zd_msg_process_srb: seq_num %d  already freed\n", seq);
        return;
    }
    if (srb->status == ZD_SRB_STS_PENDING) {
        zd_printk(4, "zd_msg_process_srb: seq_num %d STATUS_PENDING\n", seq);
        zd_dump_scp(cmd);
    }
    // A refused block takes the normal completion path, which turns its status into a result and
    // frees it.
    zd_msg_srb_done(srb);
}

// Moves a finished block to the done list. Its command is completed later in the done tasklet and
// not in the caller's context. The flag tells zd_msg_process_srb and zd_eh_finish that the block
// is already on its way out.
void zd_msg_srb_done(zd_srb_s* srb) {
    zd_printk(9, "zd_msg_srb_done: seq_num %d  queued\n", srb->seq_num);
    zd_state.srb_pending--;
    srb->flags |= ZD_SRB_FLAG_DONE;
    zd_state.done.append(srb);
    tasklet_schedule(&zd_state.done_tasklet);
}

void zd_msg_srb_done_tasklet(unsigned long) {
    while (zd_srb_s* srb = zd_state.done.take()) zd_msg_srb_complete(srb);
}

// Last stop of a finished block: depending on its kind it wakes the sleeper, runs the callback, is
// dropped as aborted, or gives its command a result.
void zd_msg_srb_complete(zd_srb_s* srb) {
    // These blocks come from zd_msg_send_srb_function, which does not count them, so they leave
    // before zd_count_finished. The block is freed before up, so the woken sender must not use it.
    if (srb->function == ZD_SRB_FUNC_SHUTDOWN || srb->function == ZD_SRB_FUNC_FLUSH) {
        zd_printk(8, "zd_msg_srb_complete: shutdown complete\n");
        zd_srb_free(srb);
        up(&zd_state.startup_sem);
        return;
    }
    zd_count_finished(srb->target);
    // The callback takes over the block and is responsible for freeing it.
    if (srb->callback) {
        reinterpret_cast<zd_srb_callback_t*>(srb->callback.raw())(srb);
        return;
    }
    struct scsi_cmnd* cmd = zd_srb_cmnd(srb);
    // An error handler has detached the command. Freeing the block also lowers that handler's
    // pending count.
    if (cmd == nullptr) {
        zd_printk(9, "zd_msg_srb_complete: seq_num %d  Aborted\n", srb->seq_num);
        zd_srb_free(srb);
        return;
    }
    if (cmd->cmnd[0] == INQUIRY) zd_inquiry_set_removable(cmd);
    // Cleared before scsi_done, so that an error handler does not find a block about to be freed.
    cmd->host_scribble = nullptr;
    switch (srb->status) {
        case ZD_SRB_STS_SUCCESS:
            cmd->result = DID_OK << 16;
            zd_printk(9, "zd_msg_srb_complete: seq_num %d  SUCCESS\n", srb->seq_num);
            break;
        case ZD_SRB_STS_INVALID_PATH:
        case ZD_SRB_STS_NO_DEVICE:
        case ZD_SRB_STS_INVALID_LUN:
        case ZD_SRB_STS_INVALID_TARGET:
            cmd->result = DID_BAD_TARGET << 16;
            zd_printk(9, "zd_msg_srb_complete: seq_num %d STATUS_NO_DEVICE\n", srb->seq_num);
            break;
        default:
            // The transport result stays DID_OK so that the midlayer goes by the check condition
            // and the sense data. Key 4 with code 0x44 is a hardware error, internal target
            // failure.
            cmd->result = (DID_OK << 16) | SAM_STAT_CHECK_CONDITION;
            zd_set_sense_data(cmd->sense_buffer, 4, 0x44, 0, 0, 0, 0, 0);
            if (zd_msg_level > 7 && !zd_quiet_mode_sense(cmd)) {
                zd_printk(8, "zd_msg_srb_complete: seq_num %d srb failed, status 0x%x\n", srb->seq_num, srb->status);
                zd_dump_scp(cmd);
            }
            zd_printk(8, "zd_msg_srb_complete: seq_num %d  scsi_done DONE\n", srb->seq_num);
            break;
    }
    cmd->scsi_done(cmd);
    zd_srb_free(srb);
}

// Sends a block without a command and sleeps until it completes, so it needs process context. If
// no block can be allocated or the core refuses it, it returns without waiting.
void zd_msg_send_srb_function(zd_state_s* s, u32 function) {
    zd_printk(8, "zd_msg_send_srb_function\n");
    zd_srb_s* srb = zd_srb_alloc(function, 0, 0, 0, ZD_SRB_DEFAULT_FLAGS);
    if (srb == nullptr) {
        zd_printk(4, "zd_msg_send_srb_function: could not alloc mem for srb\n");
        return;
    }
    zd_sg_map* map = zd_srb_map(srb);
    map->memory_id = 0;
    map->sg_count = 0;
    const u32 seq = srb->seq_num;
    u32 block[QM_MSG_WORDS] = {ZD_MSG_START_SRB};
    block[1] = static_cast<u32>(reinterpret_cast<uintptr_t>(srb));
    // The tasklets send with bottom halves already held off; from process context this has to be
    // done explicitly.
    local_bh_disable();
    zd_send_msg_locked(block, "zd_msg_send_srb_function");
    local_bh_enable();
    if (block[2] == 0) {
        zd_printk(4, "zd_msg_send_srb_function: seq_num %d  NOT Queued\n", seq);
        if (!(srb->flags & ZD_SRB_FLAG_DONE)) zd_srb_free(srb);
        return;
    }
    zd_printk(8, "zd_msg_send_srb_function: waiting for completion\n");
    // Matched by the up in zd_msg_srb_complete for the shutdown and flush functions. Another
    // function code would not raise the semaphore there.
    down(&s->startup_sem);
    zd_printk(8, "zd_msg_send_srb_function: complete\n");
}

// Fills fixed-format sense data. Bytes it does not set keep their contents, so the caller clears
// the buffer if that matters. With key 5 it writes up to byte 17.
void zd_set_sense_data(u8* sense, u8 key, u8 asc, u8 ascq, int info_valid, u8 bit_pointer, u16 field_pointer,
                       u32 information) {
    sense[0] = 0xF0;
    sense[1] = 0;
    sense[2] = key;
    if (info_valid) {
        sense[2] |= 0x20;
        sense[3] = static_cast<u8>(information >> 24);
        sense[4] = static_cast<u8>(information >> 16);
        sense[5] = static_cast<u8>(information >> 8);
        sense[6] = static_cast<u8>(information);
    }
    // Number of bytes that follow byte 7: 6 reaches byte 13 with the two codes, 10 reaches byte 17
    // with the field pointer.
    sense[7] = key == 5 ? 10 : 6;
    sense[12] = asc;
    sense[13] = ascq;
    if (key == 5) {
        // The top bit marks the field pointer as valid, and 0x40 says it points into the command
        // and not into the parameter data. Code 0x24 with field 7 gives C0 00 07 in bytes 15 to
        // 17.
        u8 b = asc == 0x26 ? 0x80 : asc == 0x24 ? 0xC0 : 0;
        sense[15] = static_cast<u8>(b + bit_pointer);
        sense[16] = static_cast<u8>(field_pointer >> 8);
        sense[17] = static_cast<u8>(field_pointer);
    }
}

// Releases one command and waits for the core to return its block. A command without a block
// leaves nothing pending, so the wait ends at once.
int zd_eh_abort_cmd(struct scsi_cmnd* cmd) {
    zd_printk(3, "zd_eh_abort_cmd: scp: 0x%p bus %d target %d\n", static_cast<void*>(cmd), cmd->device->channel,
              cmd->device->id);
    // Bottom halves stay off while the block is looked up, printed and released, so the completion
    // tasklet cannot free it on this CPU in between.
    local_bh_disable();
    zd_srb_s* srb = reinterpret_cast<zd_srb_s*>(cmd->host_scribble);
    zd_eh_wait* wait = zd_eh_wait_alloc(1);
    bool released = true;
    if (srb != nullptr) {
        zd_printk(8, "\tsrb: 0x%p seq_num %d function %x status %x flags %x b/t/l %d/%d/%d\n", static_cast<void*>(srb),
                  srb->seq_num, srb->function, srb->status, srb->flags, srb->bus, srb->target, srb->lun);
        released = zd_eh_release(cmd, wait);
    } else {
        zd_printk(8, "\tsrb: NULL\n");
    }
    local_bh_enable();
    zd_dump_scp(cmd);
    return zd_eh_finish(wait, true, released);
}

int zd_eh_dev_reset(struct scsi_cmnd* cmd) {
    return zd_eh_reset(cmd, kScopeDevice, "zd_eh_dev_reset: scp 0x%p bus %d target %d\n");
}

int zd_eh_bus_reset(struct scsi_cmnd* cmd) {
    return zd_eh_reset(cmd, kScopeBus, "zd_eh_bus_reset: scp 0x%p bus %d target %d\n");
}

// The last escalation step: commands the core still holds after the wait stay detached, while the
// two smaller resets attach them again.
int zd_eh_hba_reset(struct scsi_cmnd* cmd) {
    return zd_eh_reset(cmd, kScopeHost, "zd_eh_hba_reset: scp 0x%p bus %d target %d\n");
}

// Picks heads and sectors by capacity so that the cylinder count stays at 1023 or less below
// 0x400000 sectors. 0x100000 sectors give 1048576 / (64 * 32) = 512 cylinders; 0x400000 give
// 4194304 / (255 * 63) = 261.
int zd_bios_params(struct scsi_device*, struct block_device*, sector_t capacity, int geom[]) {
    zd_printk(8, "zd_bios_disk_parameters\n");
    int heads = 255, sectors = 63;
    if (capacity < 0x200000) {
        heads = 64;
        sectors = 32;
    } else if (capacity < 0x400000) {
        heads = 128;
        sectors = 32;
    }
    geom[0] = heads;
    geom[1] = sectors;
    geom[2] = static_cast<int>(static_cast<u32>(capacity / static_cast<sector_t>(heads * sectors)));
    return 0;
}

// Devices with tagged queueing get the configured depth; the others take one command at a time.
int zd_slave_cfg(struct scsi_device* sdev) {
    if (sdev->tagged_supported)
        scsi_adjust_queue_depth(sdev, MSG_ORDERED_TAG, tag_q_depth);
    else
        scsi_adjust_queue_depth(sdev, 0, 1);
    return 0;
}

// No request is supported: the number is split up for the trace line and refused with ENOTTY.
int zd_ioctl(struct scsi_device*, int cmd, void __user*) {
    const u32 c = static_cast<u32>(cmd);
    zd_printk(8, "zd_ioctl: type %i nr %i dir %c\n", static_cast<int>((c >> 8) & 0xFF), static_cast<int>(c & 0xFF),
              (c & 0x80000000u) ? 'r' : 'w');
    return -ENOTTY;
}
