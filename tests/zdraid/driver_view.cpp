/*
 * Gives the tests plain functions over the driver's globals, its entry points and the kernel
 * objects around it, so that callers need no kernel headers. Lookups of hosts, PCI functions and
 * SCSI devices each take a reference and drop it before returning. Completion watching keeps its
 * state in three file-level variables, so one command is watched at a time, and ScsiDoneCalls
 * reads the count that WatchScsiDone restarted.
 */
#include "driver_view.h"

#include <linux/err.h>
#include <linux/module.h>
#include <linux/pci.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/highmem.h>
#include <linux/vmalloc.h>

#include <scsi/scsi_request.h>

#include "zdraid.h"

namespace zd::test::driver {

HostLimits Host(int host_no) {
    HostLimits l;
    struct Scsi_Host* h = scsi_host_lookup(static_cast<unsigned short>(host_no));
    // A default HostLimits has present false and zeros, so a failed lookup, whether an error
    // pointer or null, reads as an absent host.
    if (IS_ERR(h) || h == nullptr) return l;
    l.present = true;
    l.max_id = h->max_id;
    l.max_lun = h->max_lun;
    l.max_channel = h->max_channel;
    l.can_queue = h->can_queue;
    l.sg_tablesize = h->sg_tablesize;
    l.max_sectors = h->max_sectors;
    l.max_cmd_len = h->max_cmd_len;
    l.cmd_per_lun = h->cmd_per_lun;
    scsi_host_put(h);
    return l;
}

int LogLevel() { return zd_msg_level; }
uint32_t Flags() { return zd_state.flags; }
bool Present(uint32_t target) { return target < ZD_ARRAY_TARGETS && (zd_present_luns[target] & 1) != 0; }
Params ClampedParams() { return {cmd_q_depth, tag_q_depth, max_xfer, SmartPollInterval}; }

void ShutdownHook(int slot) {
    struct pci_dev* dev = nullptr;
    // pci_get_device drops the reference on the device passed in and takes one on the device it
    // returns, so leaving the loop early holds one reference, which pci_dev_put gives back below.
    while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != nullptr)
        if (static_cast<int>(PCI_SLOT(dev->devfn)) == slot) break;
    if (dev == nullptr) return;
    zdraid_pci_driver.driver.shutdown(&dev->dev);
    pci_dev_put(dev);
}

int ScanForMailbox(const void* start, uint32_t words) { return zd_setup_communications(start, words); }
const void* ScanMarker() { return zd_msg_end; }
const void* ImageEnd() {
    struct module* m = THIS_MODULE;
    return static_cast<const char*>(m->module_core) + m->core_size;
}

// The text is the format, as the driver's own lines are.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
void Print(int level, const char* text) { zd_printk(level, text); }
#pragma GCC diagnostic pop

void Geometry(uint64_t capacity, int geom[3]) { zd_bios_params(nullptr, nullptr, capacity, geom); }

int SendCommand(int host, int channel, int id, int lun, const uint8_t* cdb, unsigned cdb_len, void* buffer,
                unsigned bytes, bool to_device) {
    struct Scsi_Host* h = scsi_host_lookup(static_cast<unsigned short>(host));
    if (IS_ERR(h) || h == nullptr) return -1;
    struct scsi_device* sdev = scsi_device_lookup(h, channel, id, lun);
    scsi_host_put(h);
    if (sdev == nullptr) return -1;
    struct scsi_request* sreq = scsi_allocate_request(sdev, GFP_KERNEL);
    // The data goes through kernel memory, as a driver's own buffers would.
    u8* kbuf = bytes != 0 ? static_cast<u8*>(kmalloc(bytes, GFP_KERNEL)) : nullptr;
    // Stays -1 when either allocation fails, the same answer as for a missing device.
    int result = -1;
    if (sreq != nullptr && (bytes == 0 || kbuf != nullptr)) {
        if (bytes != 0) memcpy(kbuf, buffer, bytes);
        sreq->sr_cmd_len = static_cast<unsigned char>(cdb_len);
        sreq->sr_data_direction = bytes == 0 ? DMA_NONE : to_device ? DMA_TO_DEVICE : DMA_FROM_DEVICE;
        scsi_wait_req(sreq, cdb, kbuf, bytes, 30 * HZ, 1);
        result = sreq->sr_result;
        // Done for both directions, so the caller's buffer must be writable even when to_device is
        // set.
        if (bytes != 0) memcpy(buffer, kbuf, bytes);
    }
    if (sreq != nullptr) scsi_release_request(sreq);
    kfree(kbuf);
    scsi_device_put(sdev);
    return result;
}

void Tick() { zd_msg_timer(reinterpret_cast<unsigned long>(&zd_state)); }
void Interrupt() { zd_msg_isr(zd_dev[0]); }
namespace {
struct scsi_cmnd* g_watched;
void (*g_watched_done)(struct scsi_cmnd*);
int g_done_calls;
void CountingDone(struct scsi_cmnd* cmd) {
    if (cmd == g_watched) g_done_calls++;
    g_watched_done(cmd);
}
}  // namespace

void WatchScsiDone(struct scsi_cmnd* cmd) {
    g_watched = cmd;
    g_done_calls = 0;
    // Watching again while the hook is in place must keep the saved function: storing CountingDone
    // there would make it call itself without end.
    if (cmd->scsi_done != CountingDone) g_watched_done = cmd->scsi_done;
    cmd->scsi_done = CountingDone;
}
int ScsiDoneCalls() { return g_done_calls; }

// tasklet_disable keeps a count, so each hold needs its own release before queued requests move
// again.
void HoldRequestTasklet(bool hold) {
    if (hold)
        tasklet_disable(&zd_state.srb_q_tasklet);
    else
        tasklet_enable(&zd_state.srb_q_tasklet);
}

void* KernelAlloc(size_t bytes) {
    void* p = kmalloc(bytes, GFP_KERNEL);
    if (p != nullptr) memset(p, 0, bytes);
    return p;
}
void KernelFree(void* p) { kfree(p); }

void* AllocPage(bool high) { return alloc_page(high ? GFP_HIGHUSER : GFP_KERNEL); }
void FreePage(void* page) { __free_page(static_cast<struct page*>(page)); }
uint64_t PagePhysical(void* page) { return static_cast<uint64_t>(page_to_pfn(static_cast<struct page*>(page))) * PAGE_SIZE; }
void* PageAddress(void* page) { return page_address(static_cast<struct page*>(page)); }
void PageWrite(void* page, uint32_t offset, const void* data, uint32_t n) {
    // A high page has no lasting kernel address, so kmap lends one until kunmap; offset + n must
    // stay within the page.
    u8* p = static_cast<u8*>(kmap(static_cast<struct page*>(page)));
    memcpy(p + offset, data, n);
    kunmap(static_cast<struct page*>(page));
}
void PageRead(void* page, uint32_t offset, void* data, uint32_t n) {
    const u8* p = static_cast<const u8*>(kmap(static_cast<struct page*>(page)));
    memcpy(data, p + offset, n);
    kunmap(static_cast<struct page*>(page));
}
void* VirtualAlloc(size_t bytes) { return vmalloc(bytes); }
void VirtualFree(void* p) { vfree(p); }
uint64_t VirtualPhysical(const void* p) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    // The page frame gives the base and the address modulo PAGE_SIZE the rest: with 4096-byte
    // pages an address ending in 0x234 adds 0x234. The result holds for that page alone, as the
    // pages of a vmalloc area need not be neighbours.
    return static_cast<uint64_t>(page_to_pfn(vmalloc_to_page(const_cast<void*>(p)))) * PAGE_SIZE + a % PAGE_SIZE;
}

}  // namespace zd::test::driver
