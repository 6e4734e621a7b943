// Configuration changes: an INQUIRY sweep of the array targets after each event, and the
// SCSI layer told of every target that came or went.
#include "zdraid.h"

#include <linux/kmod.h>
#include <linux/signal.h>
#include <linux/slab.h>
#include <linux/string.h>

u32 zd_present_luns[ZD_ARRAY_TARGETS];

namespace {

constexpr u32 kInquiryCdbBytes = 6;
constexpr u32 kInquiryDataBytes = 56;
constexpr u32 kInquiryBufferBytes = 64;

struct zd_event_entry {
    zd_event_entry* next;
    u32 event;
    u32 bus;
    u32 argument;
    u32 reserved[2];
};
// With 8-byte pointers the members take 8 + 5 * 4 = 28 bytes before padding; with 4-byte pointers
// they take 24 and the build stops.
static_assert(sizeof(zd_event_entry) >= 28);
zd_event_entry* zd_fifo_next(zd_event_entry* e) { return e->next; }
void zd_fifo_link(zd_event_entry* e, zd_event_entry* next) { e->next = next; }

// State shared by the stages of a configuration change. events runs from zd_event to the tasklet,
// answers from zd_inq_callback to the thread. started serves two handshakes, the thread's start
// and its end; wake counts pending wake-ups.
struct zd_event_thread_s {
    struct semaphore started;
    struct semaphore wake;
    int pid;
    int awake;
    int stop;
    zd_fifo<zd_event_entry> events;
    struct tasklet_struct tasklet;
    zd_fifo<zd_srb_s> answers;  // finished INQUIRY blocks; their count is the answers waiting
};
zd_event_thread_s zd_event_thread;

// One buffer for all calls of zd_notify_scsi_layer, so they must not overlap; the event thread
// makes them one at a time.
char exec_buf[128];

void zd_inq_free(zd_srb_s* srb) {
    // The data area sits in the same allocation as the command, so this frees both.
    kfree(srb->cdb.get());
    zd_srb_free(srb);
}

void zd_cfg_change_detect_tasklet(unsigned long) {
    while (zd_event_entry* entry = zd_event_thread.events.take()) {
        const u32 event = entry->event, bus = entry->bus, argument = entry->argument;
        kfree(entry);
        zd_cfg_change_detect(event, bus, argument);
    }
}

int zd_event_kthread(void* data) {
    zd_event_thread_s* e = static_cast<zd_event_thread_s*>(data);
    daemonize("zdraid/event_thread");
    set_user_nice(current, -10);
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, nullptr);
    up(&e->started);
    zd_printk(6, "zdraid: zd_event_kthread  thread started\n");
    for (;;) {
        while (zd_srb_s* srb = zd_event_thread.answers.take()) zd_cfg_change_response(srb);
        zd_printk(8, "zd_event_thread: sleeping\n");
        e->awake = 0;
        // A wake-up that comes between the last take and this call is not lost, because the
        // semaphore counts it. Interruptible sleep also keeps the idle thread out of the load
        // average.
        if (down_interruptible(&e->wake)) zd_printk(8, "zd_event_thread: interrupted\n");
        e->awake = 1;
        zd_printk(8, "zd_event_kthread: awake\n");
        if (e->stop) {
            zd_printk(6, "zdraid: zd_event_kthread stopped\n");
            up(&e->started);
            return 0;
        }
    }
}

const char* zd_status_name(u32 status) {
    switch (status) {
        case ZD_SRB_STS_SUCCESS:
            return "device present";
        case ZD_SRB_STS_INVALID_PATH:
            return "invalid path";
        case ZD_SRB_STS_NO_DEVICE:
            return "no device";
        case ZD_SRB_STS_INVALID_LUN:
            return "invalid lun";
        case ZD_SRB_STS_INVALID_TARGET:
            return "invalid target";
        default:
            return "unknown status";
    }
}

}  // namespace

void zd_event(u32 event, u32 bus, u32 argument) {
    switch (event) {
        case ZD_EVENT_CONFIG_CHANGED:
            zd_printk(6, "zdraid: zd_event: config change detected on bus %d\n", bus);
            break;
        case ZD_EVENT_ARRAY_OFFLINE:
            zd_printk(6, "zdraid: zd_event: array offline detected on bus %d\n", bus);
            break;
        case ZD_EVENT_DRIVE_OFFLINE:
            zd_printk(6, "zdraid: zd_event: drive offline detected on bus %d\n", bus);
            break;
        default:
            zd_printk(4, "zdraid: zd_event: unknown event 0x%x detected on bus %d\n", event, bus);
            return;
    }
    zd_event_entry* entry = static_cast<zd_event_entry*>(kmalloc(sizeof(zd_event_entry), GFP_ATOMIC | __GFP_NOWARN));
    if (entry == nullptr) {
        zd_printk(4, "zd_event: could not alloc mem for srb\n");
        zd_printk(4, "zd_event: config change not processed\n");
        return;
    }
    entry->next = nullptr;
    entry->event = event;
    entry->bus = bus;
    entry->argument = argument;
    zd_event_thread_s* e = &zd_event_thread;
    e->events.append(entry);
    // The entry is on the list before the tasklet is scheduled. If it is already scheduled, this
    // adds nothing, and the coming run takes all entries.
    tasklet_schedule(&e->tasklet);
}

// Returns 1 once the thread runs, 0 if it could not be created. In that case pid stays 0, so
// zd_inq_callback frees answers at once and zd_event_shutdown skips the handshake.
int zd_event_init(void) {
    zd_event_thread_s* e = &zd_event_thread;
    memset(e, 0, sizeof(*e));
    sema_init(&e->started, 0);
    sema_init(&e->wake, 0);
    e->events.init();
    e->answers.init();
    tasklet_init(&e->tasklet, zd_cfg_change_detect_tasklet, reinterpret_cast<unsigned long>(e));
    const int pid = kernel_thread(zd_event_kthread, e, CLONE_KERNEL);
    if (pid < 0) {
        printk(KERN_ERR "zdraid: Unable to create event thread \n");
        return 0;
    }
    e->pid = pid;
    down(&e->started);
    return 1;
}

// Stops the stages in order. The tasklet goes first, so queued events start no new sweeps. Then
// stop is set before the wake-up, so the thread sees it, and its exit is awaited through started.
// What is left on both lists is freed last, when the thread no longer takes from them.
void zd_event_shutdown(void) {
    zd_event_thread_s* e = &zd_event_thread;
    tasklet_kill(&e->tasklet);
    if (e->pid != 0) {
        e->stop = 1;
        up(&e->wake);
        down(&e->started);
        e->pid = 0;
    }
    while (zd_event_entry* entry = zd_event_thread.events.take()) kfree(entry);
    while (zd_srb_s* srb = zd_event_thread.answers.take()) zd_inq_free(srb);
}

void zd_cfg_change_detect(u32 event, u32 bus, u32 argument) {
    zd_printk(8, "zd_cfg_change_detect type 0x%x bus %d\n", event, bus);
    // The event's bus is only logged; each sweep goes to bus 0, LUN 0 of every array target.
    for (u32 target = 0; target < ZD_ARRAY_TARGETS; target++) zd_send_inq(0, target, 0, argument);
}

void zd_send_inq(u32 bus, u32 target, u32 lun, u32 argument) {
    if (bus != 0 || target >= ZD_ARRAY_TARGETS || lun != 0) {
        zd_printk(4, "zd_send_inq: invalid B/T/L %d/%d/%d\n", bus, target, lun);
        return;
    }
    const u32 flags = ZD_SRB_DEFAULT_FLAGS | (argument == ZD_SRB_FLAG_QUIET ? ZD_SRB_FLAG_QUIET : 0);
    zd_srb_s* srb = zd_srb_alloc(ZD_SRB_FUNC_SCSI, bus, target, lun, flags);
    if (srb == nullptr) {
        zd_printk(4, "zd_cfg_change_detect: could not alloc mem for srb\n");
        return;
    }
    // One block of 64 bytes holds the 6-byte command at 0 and 56 bytes of answer from 6 to 61.
    // GFP_ATOMIC because the tasklet leads here and cannot sleep.
    u8* buffer = static_cast<u8*>(kmalloc(kInquiryBufferBytes, GFP_ATOMIC | __GFP_NOWARN));
    if (buffer == nullptr) {
        zd_printk(4, "zd_cfg_change_detect: could not alloc mem for inquiry command and data\n");
        zd_srb_free(srb);
        return;
    }
    memset(buffer, 0, kInquiryBufferBytes);
    buffer[0] = INQUIRY;
    buffer[4] = kInquiryDataBytes;
    srb->data_len = kInquiryDataBytes;
    srb->cdb = buffer;
    srb->cdb_len = kInquiryCdbBytes;
    srb->callback = reinterpret_cast<void*>(&zd_inq_callback);
    zd_sg_map* map = zd_srb_map(srb);
    map->memory_id = ZD_MEMID_VIRTUAL;
    map->sg_count = 1;
    zd_srb_entries(srb)[0].address = reinterpret_cast<uintptr_t>(buffer + kInquiryCdbBytes);
    zd_srb_entries(srb)[0].length = kInquiryDataBytes;
    zd_printk(8, "zd_send_inq: seq_num: %d B/T/L %d/%d/%d\n", srb->seq_num, bus, target, lun);
    zd_state.scb_total++;
    zd_state.scb_pending++;
    zd_state.target_total[target]++;
    zd_state.target_pending[target]++;
    // From here the block belongs to the driver and then to zd_inq_callback, so srb is not used
    // after the call.
    zd_srb_queue(srb);
}

void zd_inq_callback(zd_srb_s* srb) {
    zd_printk(8, "zd_inq_callback: target %d, \n", srb->target);
    zd_event_thread_s* e = &zd_event_thread;
    if (e->pid == 0 || e->stop) {
        // No thread takes answers any more.
        zd_inq_free(srb);
        return;
    }
    // The thread empties the list before it sleeps, so only an append that returns 0 needs to wake
    // it. The work is handed over because zd_notify_scsi_layer sleeps.
    const bool wake = e->answers.append(srb) == 0;
    if (wake) up(&e->wake);
}

// Compares the answer with the recorded bit and acts only on a difference. Statuses other than
// success all count as absent. A quiet sweep records the change without telling the SCSI layer.
// The block is freed in every case.
void zd_cfg_change_response(zd_srb_s* srb) {
    const int present = srb->status == ZD_SRB_STS_SUCCESS;
    zd_printk(8, "zd_cfg_change_response B/T/L %d/%d/%d  %s\n", srb->bus, srb->target, srb->lun,
              zd_status_name(srb->status));
    const u32 bit = 1u << srb->lun;
    const int known = (zd_present_luns[srb->target] & bit) != 0;
    // The bit follows what the SCSI layer was told: a change it missed is told again next time.
    if (present != known && ((srb->flags & ZD_SRB_FLAG_QUIET) || zd_notify_scsi_layer(srb->bus, srb->target, srb->lun, present))) {
        if (present)
            zd_present_luns[srb->target] |= bit;
        else
            zd_present_luns[srb->target] &= ~bit;
    }
    zd_inq_free(srb);
}

int zd_notify_scsi_layer(u32 bus, u32 target, u32 lun, int present) {
    zd_printk(6, "zdraid:  B/T/L %d/%d/%d was %s\n", bus, target, lun, present ? "attached" : "detached");
    if (zd_state.host == nullptr) return 0;
    memset(exec_buf, 0, sizeof(exec_buf));
    // The shell is needed for the redirection. On host 2, a new target 3 gives: echo scsi
    // add-single-device 2 0 3 0 > /proc/scsi/scsi. The longest command is under 100 characters, so
    // 128 bytes hold it.
    snprintf(exec_buf, sizeof(exec_buf),
             present ? "echo scsi add-single-device %d %d %d %d > /proc/scsi/scsi"
                     : "echo scsi remove-single-device %d %d %d %d > /proc/scsi/scsi",
             zd_state.host->host_no, bus, target, lun);
    static char sh[] = "/bin/sh";
    static char dash_c[] = "-c";
    static char home[] = "HOME=/";
    static char path[] = "PATH=/sbin:/bin:/usr/sbin:/usr/bin";
    char* argv[] = {sh, dash_c, exec_buf, nullptr};
    char* envp[] = {home, path, nullptr};
    zd_printk(4, "zdraid: %s %s %s\n", argv[0], argv[1], argv[2]);
    // The last argument 1 waits for the shell to end, so the result covers its exit status as well
    // as a failed start.
    const int result = call_usermodehelper_keys(argv[0], argv, envp, nullptr, 1);
    zd_printk(8, "zdraid: call_usermodehelper returned %d (0x%x)\n", -result, -result);
    return result == 0;
}
