// SCSI hosts: allocation, registration, /proc/scsi entries, references and removal.
#include <algorithm>
#include <cstring>

#include "scsi_internal.h"
#include "state.h"

#include <linux/completion.h>
#include <linux/err.h>
#include <linux/interrupt.h>
#include <linux/proc_fs.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <asm/uaccess.h>

namespace sim::detail {
// Creates a SCSI host, gives it a number and an error-handler thread, shows it under /proc and
// tears it down when its last reference goes. scsi_host_alloc returns a host with one reference
// and a running handler; scsi_add_host then announces it and adds its /proc file. scsi_remove_host
// removes the devices and the file, and the last scsi_host_put leads to HostRelease, which stops
// the thread and frees the memory. All of this works on the one ScsiState behind Scsi(), whose
// list holds a host from allocation until release.
struct proc_dir_entry* ProcCreateInternal(const char* name, mode_t mode, struct proc_dir_entry* parent);

namespace {
// Made on first use by Scsi() and deleted by ScsiReset(), so no reference to it may be kept across
// a reset.
ScsiState* g_scsi = nullptr;

const char* ProcName(const scsi_host_template* sht) { return sht->proc_name ? sht->proc_name : sht->name; }

// /proc/scsi/<proc_name>/<host_no>: the driver's proc_info answers.
int ProcHostRead(char* buffer, char** start, off_t offset, int length, int* eof, void* data) {
    Scsi_Host* shost = static_cast<Scsi_Host*>(data);
    // The final 0 asks the driver to read; ProcHostWrite passes 1 to the same hook. A result
    // shorter than the space offered ends the file: 1000 of 1024 bytes sets eof, a full 1024 does
    // not.
    int n = shost->hostt->proc_info(shost, buffer, start, offset, length, 0);
    *eof = n < length;
    return n;
}

int ProcHostWrite(struct file*, const char __user* buf, unsigned long count, void* data) {
    Scsi_Host* shost = static_cast<Scsi_Host*>(data);
    // The input has to fit the one page allocated below. No terminating zero is added, so
    // proc_info must go by the length it is given.
    if (count > PAGE_SIZE) return -EINVAL;
    char* page = static_cast<char*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!page) return -ENOMEM;
    int ret = -EFAULT;
    if (!copy_from_user(page, buf, count)) {
        char* start = nullptr;
        ret = shost->hostt->proc_info(shost, page, &start, 0, static_cast<int>(count), 1);
    }
    kfree(page);
    return ret;
}

void ProcHostDirAdd(scsi_host_template* sht) {
    // A template's counts from an earlier boot of this process mean nothing now.
    if (Scsi().templates.insert(sht).second) {
        sht->present = 0;
        sht->proc_dir = nullptr;
    }
    if (!sht->proc_info) return;
    // Only the first host of a template makes the directory. The count rises even if proc_mkdir
    // fails, which keeps it in step with ProcHostDirRemove; the null proc_dir then makes the
    // per-host functions skip their work.
    if (!sht->present++) {
        sht->proc_dir = proc_mkdir(ProcName(sht), Scsi().proc_scsi);
        if (!sht->proc_dir) printk(KERN_ERR "%s: proc_mkdir failed for %s\n", __func__, ProcName(sht));
    }
}

void ProcHostDirRemove(scsi_host_template* sht) {
    if (!sht->proc_info) return;
    // With two hosts on a template the first release takes present from 2 to 1 and keeps the
    // directory; the second takes it to 0 and removes it.
    if (sht->present && !--sht->present && sht->proc_dir) {
        remove_proc_entry(ProcName(sht), Scsi().proc_scsi);
        sht->proc_dir = nullptr;
    }
}

void ProcHostAdd(Scsi_Host* shost) {
    scsi_host_template* sht = shost->hostt;
    if (!sht->proc_info || !sht->proc_dir) return;
    char name[16];
    snprintf(name, sizeof(name), "%d", shost->host_no);
    struct proc_dir_entry* p = create_proc_read_entry(name, S_IFREG | S_IRUGO | S_IWUSR, sht->proc_dir, ProcHostRead,
                                                      shost);
    if (!p) {
        printk(KERN_ERR "%s: Failed to register host %d in %s\n", __func__, shost->host_no, ProcName(sht));
        return;
    }
    p->write_proc = ProcHostWrite;
}

void ProcHostRemove(Scsi_Host* shost) {
    scsi_host_template* sht = shost->hostt;
    if (!sht->proc_info || !sht->proc_dir) return;
    char name[16];
    snprintf(name, sizeof(name), "%d", shost->host_no);
    remove_proc_entry(name, sht->proc_dir);
}

// Runs once no reference is left, and in process context, because it sleeps until the error
// handler has stopped.
void HostRelease(Scsi_Host* shost) {
    if (shost->ehandler) {
        DECLARE_COMPLETION(stopped);
        // The completion and the kill flag are set before the semaphore wakes the handler, so it
        // finds both. Without the wait, the thread could still use the host after kfree.
        shost->eh_notify = &stopped;
        shost->eh_kill = 1;
        up(&shost->eh_wait);
        wait_for_completion(&stopped);
        shost->eh_notify = nullptr;
    }
    // The timer carries the host's address, so it has to be gone before the memory is.
    del_timer(&shost->sim_unblock_timer);
    ProcHostDirRemove(shost->hostt);
    std::erase(Scsi().hosts, shost);
    LeakAdjust(&sim::LeakCounters::scsi_hosts, -1);
    kfree(shost);
}

}  // namespace

void ScsiRunInProcess(const char* name, std::function<void()> fn) {
    // Process context alone is not enough: with interrupts off or preemption disabled, fn could
    // not sleep. In the other case the caller must not assume that fn has finished on return.
    if (InProcessContext() && !g_cpu.irqs_off && g_cpu.preempt == 0) {
        fn();
        return;
    }
    NewContext(name, std::move(fn), false);
}

ScsiState& Scsi() {
    if (!g_scsi) g_scsi = new ScsiState();
    return *g_scsi;
}

void ScsiReset() {
    // Only the record goes: its lists hold plain pointers, so the hosts and devices in them are
    // not freed here. The next Scsi() starts with host number 0 and started false.
    delete g_scsi;
    g_scsi = nullptr;
    BlockReset();
}

void ScsiEnsureStarted() {
    ScsiState& s = Scsi();
    if (s.started) return;
    // Set before the registrations, so a call made from within them returns at once instead of
    // registering twice.
    s.started = true;
    s.proc_scsi = ProcCreateInternal("scsi", S_IFDIR | S_IRUGO | S_IXUGO, nullptr);
    struct proc_dir_entry* e = ProcCreateInternal("scsi", S_IFREG | S_IRUGO | S_IWUSR, s.proc_scsi);
    e->read_proc = ScsiProcScsiRead;
    e->write_proc = ScsiProcScsiWrite;
    open_softirq(SCSI_SOFTIRQ, ScsiSoftirq, nullptr);
    SdRegister();
}

void ScsiHostGetRef(Scsi_Host* shost) { shost->sim_refs++; }

void ScsiHostPutRef(Scsi_Host* shost) {
    if (shost->sim_refs <= 0) panic("BUG: scsi host %d put more often than taken", shost->host_no);
    // Only the step from 1 to 0 goes on to the release, which may happen after this function has
    // returned.
    if (--shost->sim_refs) return;
    ScsiRunInProcess("scsi_host_release", [shost] { HostRelease(shost); });
}

}  // namespace sim::detail

using namespace sim::detail;

// The driver's privsize bytes sit directly behind the Scsi_Host in one zeroed block and are freed
// with it. May sleep; returns null on failure.
struct Scsi_Host* scsi_host_alloc(struct scsi_host_template* sht, int privsize) {
    ScsiEnsureStarted();
    gfp_t gfp = GFP_KERNEL | (sht->unchecked_isa_dma && privsize ? __GFP_DMA : 0);
    if (privsize < 0) return nullptr;
    auto* shost = static_cast<Scsi_Host*>(kmalloc(sizeof(Scsi_Host) + static_cast<size_t>(privsize), gfp));
    if (!shost) return nullptr;
    std::memset(static_cast<void*>(shost), 0, sizeof(Scsi_Host) + static_cast<size_t>(privsize));
    spin_lock_init(&shost->default_lock);
    shost->host_lock = &shost->default_lock;
    INIT_LIST_HEAD(&shost->__devices);
    INIT_LIST_HEAD(&shost->eh_cmd_q);
    init_waitqueue_head(&shost->host_wait);
    // A count of 0 makes the handler sleep until someone calls up(); the scan mutex starts at 1,
    // which is unlocked.
    sema_init(&shost->eh_wait, 0);
    sema_init(&shost->scan_mutex, 1);
    shost->shost_state = SHOST_RUNNING;
    // Releasing a host does not wind the counter back, so a number is not used again in the same
    // boot until the 16-bit value wraps.
    shost->host_no = static_cast<unsigned short>(Scsi().next_host_no++);
    shost->dma_channel = 0xff;
    shost->max_channel = 0;
    shost->max_id = 8;
    shost->max_lun = 8;
    shost->max_cmd_len = 12;
    shost->hostt = sht;
    shost->this_id = sht->this_id;
    shost->can_queue = sht->can_queue;
    shost->sg_tablesize = sht->sg_tablesize;
    shost->cmd_per_lun = sht->cmd_per_lun;
    shost->unchecked_isa_dma = sht->unchecked_isa_dma;
    shost->use_clustering = sht->use_clustering;
    shost->ordered_flush = sht->ordered_flush;
    // A zero in the template means "not set" for this and the next two limits, and the default is
    // taken.
    shost->max_host_blocked = sht->max_host_blocked ? sht->max_host_blocked : 7;
    shost->max_sectors = sht->max_sectors ? sht->max_sectors : 1024;
    shost->dma_boundary = sht->dma_boundary ? sht->dma_boundary : 0xffffffffUL;
    snprintf(shost->shost_gendev.bus_id, sizeof(shost->shost_gendev.bus_id), "host%d", shost->host_no);
    setup_timer(&shost->sim_unblock_timer, ScsiHostUnblockTimer, reinterpret_cast<unsigned long>(shost));
    // From here on the host is counted and listed, so a failure has to go through scsi_host_put
    // and not a bare kfree.
    shost->sim_refs = 1;
    Scsi().hosts.push_back(shost);
    LeakAdjust(&sim::LeakCounters::scsi_hosts, 1);
    ProcHostDirAdd(sht);

    DECLARE_COMPLETION(started);
    shost->eh_notify = &started;
    int pid = kernel_thread(ScsiErrorHandler, shost, 0);
    // No thread ran, so ehandler is still null from the memset and HostRelease does not wait for
    // one.
    if (pid < 0) {
        shost->eh_notify = nullptr;
        scsi_host_put(shost);
        return nullptr;
    }
    wait_for_completion(&started);
    shost->eh_notify = nullptr;
    return shost;
}

int scsi_add_host(struct Scsi_Host* shost, struct device* dev) {
    scsi_host_template* sht = shost->hostt;
    printk(KERN_INFO "scsi%d : %s\n", shost->host_no, sht->info ? sht->info(shost) : sht->name);
    // HostReady compares host_busy with can_queue, so with 0 no command could ever be sent.
    if (!shost->can_queue) {
        printk(KERN_ERR "%s: can_queue = 0 no longer supported\n", sht->name);
        return -EINVAL;
    }
    shost->shost_gendev.parent = dev;
    ProcHostAdd(shost);
    return 0;
}

// Leaves the caller's own reference in place; the memory goes only with a later scsi_host_put.
// Whoever holds the scan mutex finishes before the state changes.
void scsi_remove_host(struct Scsi_Host* shost) {
    down(&shost->scan_mutex);
    scsi_host_set_state(shost, SHOST_CANCEL);
    up(&shost->scan_mutex);
    // The loop works on a copy of the list with a reference on each device, so removals cannot
    // disturb it.
    for (scsi_device* sdev : ScsiHostDevicesRef(shost, true)) {
        scsi_remove_device(sdev);
        ScsiDevicePutRef(sdev);
    }
    ProcHostRemove(shost);
    scsi_host_set_state(shost, SHOST_DEL);
}

struct Scsi_Host* scsi_host_get(struct Scsi_Host* shost) {
    if (shost->shost_state == SHOST_DEL || shost->shost_state == SHOST_DEL_RECOVERY) return nullptr;
    ScsiHostGetRef(shost);
    return shost;
}

void scsi_host_put(struct Scsi_Host* shost) { ScsiHostPutRef(shost); }

// Stricter than scsi_host_get: a host under cancellation counts as missing too. Failure is an
// ERR_PTR, not null, and a host that is found carries a reference the caller must drop.
struct Scsi_Host* scsi_host_lookup(unsigned short hostnum) {
    for (Scsi_Host* shost : Scsi().hosts) {
        if (shost->host_no != hostnum) continue;
        if (shost->shost_state == SHOST_CANCEL || shost->shost_state == SHOST_CANCEL_RECOVERY) break;
        Scsi_Host* got = scsi_host_get(shost);
        return got ? got : static_cast<Scsi_Host*>(ERR_PTR(-ENXIO));
    }
    return static_cast<Scsi_Host*>(ERR_PTR(-ENXIO));
}

// Each case lists the states from which the new one may be entered; asking for the current state
// succeeds. RUNNING to CANCEL to DEL works, while RUNNING straight to DEL gives -EINVAL and
// changes nothing.
int scsi_host_set_state(struct Scsi_Host* shost, enum scsi_host_state state) {
    enum scsi_host_state old = shost->shost_state;
    if (old == state) return 0;
    bool ok = false;
    switch (state) {
    case SHOST_RUNNING:
        ok = old == SHOST_RECOVERY;
        break;
    case SHOST_RECOVERY:
        ok = old == SHOST_RUNNING;
        break;
    case SHOST_CANCEL:
        ok = old == SHOST_RUNNING || old == SHOST_CANCEL_RECOVERY;
        break;
    case SHOST_DEL:
        ok = old == SHOST_CANCEL || old == SHOST_DEL_RECOVERY;
        break;
    case SHOST_CANCEL_RECOVERY:
        ok = old == SHOST_CANCEL || old == SHOST_RECOVERY;
        break;
    case SHOST_DEL_RECOVERY:
        ok = old == SHOST_DEL || old == SHOST_CANCEL_RECOVERY;
        break;
    }
    if (!ok) return -EINVAL;
    shost->shost_state = state;
    return 0;
}

void scsi_block_requests(struct Scsi_Host* shost) { shost->host_self_blocked = 1; }

// Clearing the flag starts nothing by itself, so the queues that HostReady held back are run here.
void scsi_unblock_requests(struct Scsi_Host* shost) {
    shost->host_self_blocked = 0;
    ScsiRunHostQueues(shost, nullptr);
}

namespace sim::scsi {

void Start() { ScsiEnsureStarted(); }

// Takes no reference, and unlike scsi_host_lookup it still finds a host in SHOST_CANCEL.
struct Scsi_Host* Host(int host_no) {
    for (Scsi_Host* shost : Scsi().hosts)
        if (shost->host_no == host_no && shost->shost_state != SHOST_DEL && shost->shost_state != SHOST_DEL_RECOVERY)
            return shost;
    return nullptr;
}

std::vector<struct scsi_cmnd*> CommandsInDriver(int host_no) {
    std::vector<scsi_cmnd*> out;
    for (scsi_cmnd* cmd : Scsi().in_driver)
        if (cmd->device->host->host_no == host_no) out.push_back(cmd);
    // The set is ordered by address; sorting by serial number gives the order of dispatch, as long
    // as the counter has not wrapped.
    std::sort(out.begin(), out.end(), [](scsi_cmnd* a, scsi_cmnd* b) { return a->serial_number < b->serial_number; });
    return out;
}

}  // namespace sim::scsi
