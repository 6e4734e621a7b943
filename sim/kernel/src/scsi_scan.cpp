// SCSI devices: the scan (INQUIRY per channel, id and lun), device states and references,
// adding and removing single devices, the upper-driver bus and /proc/scsi/scsi.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "scsi_internal.h"
#include "state.h"

#include <linux/err.h>
#include <linux/module.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <asm/uaccess.h>
#include <sim/scsi_control.h>

// Indexed by the 5-bit type from INQUIRY byte 0. The names are padded to 17 characters so that the
// text after them lines up in the listing.
const char* const scsi_device_types[MAX_SCSI_DEVICE_CODE] = {
    "Direct-Access    ", "Sequential-Access", "Printer          ", "Processor        ", "WORM             ",
    "CD-ROM           ", "Scanner          ", "Optical Device   ", "Medium Changer   ", "Communications   ",
    "Unknown          ", "Unknown          ", "RAID             ", "Enclosure        ", "Direct-Access-RBC",
};

namespace sim::detail {
namespace {
struct bus_type g_scsi_bus = {"scsi"};

constexpr int kInquiryLen = 36;
// Five and a half seconds in ticks; the half is added as HZ / 2 because the sum is in integers.
constexpr int kInquiryTimeout = HZ / 2 + 5 * HZ;

// ScanTarget steers by this result: kNoResponse at lun 0 ends the target, while kTargetPresent
// there still lets the higher luns be asked.
enum class Scan { kNoResponse, kTargetPresent, kLunPresent };

const char* TypeName(int type) {
    return type >= 0 && type < MAX_SCSI_DEVICE_CODE ? scsi_device_types[type] : "Unknown          ";
}

// `n` bytes of INQUIRY text with control characters shown as blanks.
std::string Printable(const char* p, int n) {
    // The INQUIRY fields have no terminating NUL, so the length comes from the caller. The cast
    // keeps bytes from 0x80 up from comparing as negative where char is signed, which would blank
    // them.
    std::string s;
    for (int i = 0; i < n; ++i) s += static_cast<unsigned char>(p[i]) >= 0x20 ? p[i] : ' ';
    return s;
}

// Runs when the last reference goes. The host pointer is saved first because sdev is freed before
// the host reference is dropped, and that reference goes last because the host's lock and list are
// used here.
void DeviceRelease(scsi_device* sdev) {
    Scsi_Host* shost = sdev->host;
    unsigned long flags;
    spin_lock_irqsave(shost->host_lock, flags);
    list_del(&sdev->siblings);
    spin_unlock_irqrestore(shost->host_lock, flags);
    del_timer(&sdev->sim_delay_timer);
    if (sdev->request_queue) ScsiFreeQueue(sdev->request_queue);
    kfree(sdev->inquiry);
    LeakAdjust(&sim::LeakCounters::scsi_devices, -1);
    kfree(sdev);
    ScsiHostPutRef(shost);
}

// Builds a device in SDEV_CREATED, links it into the host's list and returns it with one
// reference, which stands for the device's presence until DestroySdev or scsi_remove_device drops
// it. Returns null when memory, the queue or the driver's slave_alloc fails.
scsi_device* AllocSdev(Scsi_Host* shost, unsigned channel, unsigned id, unsigned lun) {
    auto* sdev = static_cast<scsi_device*>(kmalloc(sizeof(scsi_device), GFP_KERNEL));
    if (!sdev) return nullptr;
    std::memset(static_cast<void*>(sdev), 0, sizeof(*sdev));
    sdev->host = shost;
    sdev->channel = channel;
    sdev->id = id;
    sdev->lun = lun;
    sdev->sdev_state = SDEV_CREATED;
    sdev->use_10_for_rw = 1;
    sdev->max_device_blocked = 3;
    sdev->sector_size = 512;
    spin_lock_init(&sdev->sdev_lock);
    spin_lock_init(&sdev->list_lock);
    INIT_LIST_HEAD(&sdev->cmd_list);
    INIT_LIST_HEAD(&sdev->siblings);
    setup_timer(&sdev->sim_delay_timer, ScsiDelayTimer, reinterpret_cast<unsigned long>(sdev));
    snprintf(sdev->sdev_gendev.bus_id, sizeof(sdev->sdev_gendev.bus_id), "%d:%u:%u:%u", shost->host_no, channel, id,
             lun);
    sdev->sdev_gendev.bus = &g_scsi_bus;
    sdev->request_queue = ScsiAllocQueue(sdev);
    if (!sdev->request_queue) {
        // A plain kfree is enough here: the device is not yet in the host's list and holds no host
        // reference, so DeviceRelease would undo steps that were never done.
        kfree(sdev);
        return nullptr;
    }
    sdev->sim_refs = 1;
    LeakAdjust(&sim::LeakCounters::scsi_devices, 1);
    ScsiHostGetRef(shost);
    unsigned long flags;
    spin_lock_irqsave(shost->host_lock, flags);
    list_add_tail(&sdev->siblings, &shost->__devices);
    spin_unlock_irqrestore(shost->host_lock, flags);
    // The starting depth is at least 1, even if the host gives no cmd_per_lun. It is set before
    // slave_alloc, so the driver's hook runs with a depth already in place.
    scsi_adjust_queue_depth(sdev, 0, shost->cmd_per_lun > 0 ? shost->cmd_per_lun : 1);
    if (shost->hostt->slave_alloc && shost->hostt->slave_alloc(sdev)) {
        // From here on the device is listed and counted, so it is undone through the reference
        // count. slave_destroy is not called, since slave_alloc did not succeed.
        sdev->sdev_state = SDEV_DEL;
        ScsiDevicePutRef(sdev);
        return nullptr;
    }
    return sdev;
}

// A device that never reached the upper drivers.
void DestroySdev(scsi_device* sdev) {
    // Allowed because the device is still in SDEV_CREATED; a running device has to pass through
    // SDEV_CANCEL first.
    scsi_device_set_state(sdev, SDEV_DEL);
    if (sdev->host->hostt->slave_destroy) sdev->host->hostt->slave_destroy(sdev);
    ScsiDevicePutRef(sdev);
}

// The standard INQUIRY; a unit attention for a reset or a changed medium is asked again.
int ProbeLun(scsi_device* sdev, unsigned char* inq) {
    static const unsigned char cdb[6] = {INQUIRY, 0, 0, 0, kInquiryLen, 0};
    unsigned char sense[SCSI_SENSE_BUFFERSIZE];
    int result = 0;
    for (int tries = 0; tries < 3; ++tries) {
        // Cleared on each attempt, so a short answer leaves zeros rather than bytes of an earlier
        // one.
        std::memset(inq, 0, kInquiryLen);
        result = ScsiExecute(sdev, cdb, sizeof(cdb), inq, kInquiryLen, DMA_FROM_DEVICE, kInquiryTimeout, 3, sense);
        // The sense bytes are looked at only when the driver byte reports sense data; otherwise
        // the buffer may never have been written. 0x28 is the changed medium and 0x29 the reset.
        if (result && (driver_byte(result) & DRIVER_SENSE) && (sense[2] & 0x0f) == UNIT_ATTENTION &&
            (sense[12] == 0x28 || sense[12] == 0x29) && sense[13] == 0)
            continue;
        break;
    }
    return result;
}

// Fills the device from the INQUIRY data, lets the host driver configure it and puts it on the
// bus. It takes over inq even when it returns false: DeviceRelease then frees the buffer through
// sdev->inquiry.
bool AddLun(scsi_device* sdev, unsigned char* inq) {
    Scsi_Host* shost = sdev->host;
    sdev->inquiry = inq;
    sdev->inquiry_len = kInquiryLen;
    // These point into inq and are not terminated strings: 8 bytes at 8, 16 at 16 and 4 at 32,
    // which ends exactly at kInquiryLen.
    sdev->vendor = reinterpret_cast<char*>(inq + 8);
    sdev->model = reinterpret_cast<char*>(inq + 16);
    sdev->rev = reinterpret_cast<char*>(inq + 32);
    sdev->type = static_cast<char>(inq[0] & 0x1f);
    sdev->inq_periph_qual = static_cast<char>(inq[0] >> 5);
    sdev->removable = (inq[1] & 0x80) != 0;
    sdev->lockable = sdev->removable;
    sdev->tagged_supported = (inq[7] & 0x02) != 0;
    int level = inq[2] & 0x07;
    // Levels from 2 up are shifted by one to make room for CCS, which is version 1 with response
    // format 1. So version 2 is stored as 3, CCS as 2 and plain version 1 as 1; printing subtracts
    // the one again.
    if (level >= 2 || (level == 1 && (inq[3] & 0x0f) == 1)) level++;
    sdev->scsi_level = static_cast<char>(level);
    sdev->writeable = sdev->type != TYPE_ROM && sdev->type != TYPE_WORM;
    printk(KERN_NOTICE "  Vendor: %s  Model: %s  Rev: %s\n", Printable(sdev->vendor, 8).c_str(),
           Printable(sdev->model, 16).c_str(), Printable(sdev->rev, 4).c_str());
    printk(KERN_NOTICE "  Type:   %s ANSI SCSI revision: %02x\n", TypeName(sdev->type),
           sdev->scsi_level > 1 ? sdev->scsi_level - 1 : 1);
    if (shost->hostt->slave_configure) {
        int ret = shost->hostt->slave_configure(sdev);
        if (ret) {
            printk(KERN_ERR "scsi%d: slave_configure of %d:%d:%d failed (%d)\n", shost->host_no, sdev->channel,
                   sdev->id, sdev->lun, ret);
            return false;
        }
    }
    ScsiBusAddDevice(sdev);
    return true;
}

// Devices being removed stay in the list until their last reference goes, so they are skipped and
// a new device can take the same address. No reference is taken for the caller.
scsi_device* FindLive(Scsi_Host* shost, unsigned channel, unsigned id, unsigned lun) {
    struct list_head* pos;
    list_for_each(pos, &shost->__devices) {
        scsi_device* sdev = list_entry(pos, scsi_device, siblings);
        if (sdev->channel == channel && sdev->id == id && sdev->lun == lun && sdev->sdev_state != SDEV_DEL &&
            sdev->sdev_state != SDEV_CANCEL)
            return sdev;
    }
    return nullptr;
}

// Callers hold the host's scan_mutex, so no other scan can add the same address between the lookup
// and the allocation. A device already there counts as present and is not sent another INQUIRY.
Scan ProbeAndAddLun(Scsi_Host* shost, unsigned channel, unsigned id, unsigned lun) {
    if (FindLive(shost, channel, id, lun)) return Scan::kLunPresent;
    scsi_device* sdev = AllocSdev(shost, channel, id, lun);
    if (!sdev) return Scan::kNoResponse;
    auto* inq = static_cast<unsigned char*>(kmalloc(kInquiryLen, GFP_KERNEL));
    if (!inq) {
        DestroySdev(sdev);
        return Scan::kNoResponse;
    }
    if (ProbeLun(sdev, inq)) {
        // AddLun has not yet attached the buffer to the device, so it has to be freed here.
        kfree(inq);
        DestroySdev(sdev);
        return Scan::kNoResponse;
    }
    // Peripheral qualifier 3 or type 0x1f: the target answers but has no device at this lun.
    if ((inq[0] >> 5) == 3 || (inq[0] & 0x1f) == 0x1f) {
        kfree(inq);
        DestroySdev(sdev);
        return Scan::kTargetPresent;
    }
    if (!AddLun(sdev, inq)) {
        // No kfree of inq on this path: the device owns it by now, and a second free would corrupt
        // the heap.
        DestroySdev(sdev);
        return Scan::kNoResponse;
    }
    return Scan::kLunPresent;
}

void ScanTarget(Scsi_Host* shost, unsigned channel, unsigned id) {
    // The host adapter's own id is not a target.
    if (static_cast<int>(id) == shost->this_id) return;
    if (ProbeAndAddLun(shost, channel, id, 0) == Scan::kNoResponse) return;
    // Luns are asked in order up to the first that has no device.
    for (unsigned lun = 1; lun < shost->max_lun; ++lun)
        if (ProbeAndAddLun(shost, channel, id, lun) != Scan::kLunPresent) break;
}

bool HostScannable(Scsi_Host* shost) { return shost->shost_state == SHOST_RUNNING || shost->shost_state == SHOST_RECOVERY; }

int AddSingleDevice(unsigned host, unsigned channel, unsigned id, unsigned lun) {
    // The range is checked before the narrowing cast; otherwise host 65536 would be looked up as
    // host 0.
    Scsi_Host* shost = host > 0xffff ? nullptr : scsi_host_lookup(static_cast<unsigned short>(host));
    if (!shost || IS_ERR(shost)) return -ENXIO;
    int error = 0;
    // max_channel is the highest valid channel, while max_id and max_lun are one past the highest,
    // hence > for the first and >= for the others.
    if (channel > shost->max_channel || id >= shost->max_id || lun >= shost->max_lun) {
        error = -EINVAL;
    } else {
        down(&shost->scan_mutex);
        // The scan result is dropped: 0 means the address was valid, not that a device was found
        // there.
        if (HostScannable(shost)) ProbeAndAddLun(shost, channel, id, lun);
        up(&shost->scan_mutex);
    }
    scsi_host_put(shost);
    return error;
}

int RemoveSingleDevice(unsigned host, unsigned channel, unsigned id, unsigned lun) {
    Scsi_Host* shost = host > 0xffff ? nullptr : scsi_host_lookup(static_cast<unsigned short>(host));
    if (!shost || IS_ERR(shost)) return -ENXIO;
    // The lookup's reference keeps sdev valid through scsi_remove_device, which drops the
    // reference from the scan; the put after it may then free the device.
    scsi_device* sdev = scsi_device_lookup(shost, channel, id, lun);
    int error = -ENXIO;
    if (sdev) {
        scsi_remove_device(sdev);
        scsi_device_put(sdev);
        error = 0;
    }
    scsi_host_put(shost);
    return error;
}

// Reads "<words> H C T L" exactly: four unsigned numbers (decimal, 0x hex or 0 octal) after
// the words, blanks between, a line end allowed at the end.
bool ParseHctl(const char* p, const char* words, unsigned v[4]) {
    size_t n = std::strlen(words);
    if (std::strncmp(p, words, n) != 0) return false;
    p += n;
    for (int i = 0; i < 4; ++i) {
        if (*p != ' ' && *p != '\t') return false;
        while (*p == ' ' || *p == '\t') ++p;
        // strtoull would accept a sign and wrap a negative number, so the first character must be
        // a digit.
        if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
        char* end = nullptr;
        errno = 0;
        unsigned long long x = std::strtoull(p, &end, 0);
        // 4294967296 fits the 64-bit result but not an unsigned, and is refused instead of being
        // cut to 0.
        if (errno || x > 0xffffffffULL || end == p) return false;
        v[i] = static_cast<unsigned>(x);
        p = end;
    }
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
    return *p == 0;
}

std::string ListingText() {
    std::string t = "Attached devices:\n";
    char line[160];
    // Walks the bus, not the hosts' device lists, so a device still being probed is not shown.
    // With no devices the text is the heading alone.
    for (scsi_device* sdev : Scsi().bus) {
        snprintf(line, sizeof(line), "Host: scsi%d Channel: %02d Id: %02d Lun: %02d\n", sdev->host->host_no,
                 sdev->channel, sdev->id, sdev->lun);
        t += line;
        t += "  Vendor: " + Printable(sdev->vendor, 8) + " Model: " + Printable(sdev->model, 16) +
             " Rev: " + Printable(sdev->rev, 4) + "\n";
        snprintf(line, sizeof(line), "  Type:   %s                ANSI SCSI revision: %02x%s\n",
                 TypeName(sdev->type), sdev->scsi_level > 1 ? sdev->scsi_level - 1 : 1,
                 sdev->scsi_level == 2 ? " CCS" : "");
        t += line;
    }
    return t;
}

// Offers the device to one driver. The driver pointer is set before probe, so the callback can
// already see it, and is cleared again if probe refuses. A driver without a probe function binds
// nothing.
bool ProbeWith(scsi_device* sdev, struct device_driver* drv) {
    struct device* dev = &sdev->sdev_gendev;
    dev->driver = drv;
    if (drv->probe && drv->probe(dev) == 0) {
        ListingChanged();
        return true;
    }
    dev->driver = nullptr;
    return false;
}

// Does nothing for an unbound device. The remove callback runs while driver and driver_data are
// still set, since it may need both to find its own state.
void Detach(scsi_device* sdev) {
    struct device* dev = &sdev->sdev_gendev;
    struct device_driver* drv = dev->driver;
    if (!drv) return;
    if (drv->remove) drv->remove(dev);
    dev->driver = nullptr;
    dev->driver_data = nullptr;
    ListingChanged();
}

// Registered devices, each with a reference the caller drops.
std::vector<scsi_device*> BusRef() {
    // A copy, so callbacks that add or remove devices do not disturb the caller's loop; the
    // references keep removed entries from being freed meanwhile.
    std::vector<scsi_device*> v = Scsi().bus;
    for (scsi_device* sdev : v) ScsiDeviceGetRef(sdev);
    return v;
}
}  // namespace

void ScsiDeviceGetRef(scsi_device* sdev) { sdev->sim_refs++; }

// The last put frees the device, so the caller must not touch sdev afterwards unless it holds
// another reference.
void ScsiDevicePutRef(scsi_device* sdev) {
    if (sdev->sim_refs <= 0) panic("BUG: scsi device put more often than taken");
    if (--sdev->sim_refs == 0) DeviceRelease(sdev);
}

// With live_only false, devices in SDEV_CANCEL or SDEV_DEL are returned too. The caller has to
// drop one reference per entry.
std::vector<scsi_device*> ScsiHostDevicesRef(Scsi_Host* shost, bool live_only) {
    std::vector<scsi_device*> v;
    struct list_head* pos;
    list_for_each(pos, &shost->__devices) {
        scsi_device* sdev = list_entry(pos, scsi_device, siblings);
        if (live_only && (sdev->sdev_state == SDEV_DEL || sdev->sdev_state == SDEV_CANCEL)) continue;
        v.push_back(sdev);
    }
    for (scsi_device* sdev : v) ScsiDeviceGetRef(sdev);
    return v;
}

// The device is running and on the bus before a driver sees it, so probe can already use it. The
// first driver to accept ends the search; if none does, the device stays unbound until
// scsi_register_driver offers it again. The bus takes no reference of its own.
void ScsiBusAddDevice(scsi_device* sdev) {
    scsi_device_set_state(sdev, SDEV_RUNNING);
    sdev->sim_on_bus = 1;
    Scsi().bus.push_back(sdev);
    ListingChanged();
    std::vector<struct device_driver*> drivers = Scsi().drivers;
    for (struct device_driver* drv : drivers)
        if (ProbeWith(sdev, drv)) break;
}

void ScsiBusDelDevice(scsi_device* sdev) {
    // Makes a repeated call harmless, and covers devices that never got as far as the bus.
    if (!sdev->sim_on_bus) return;
    Detach(sdev);
    std::erase(Scsi().bus, sdev);
    sdev->sim_on_bus = 0;
    ListingChanged();
}

void ScsiShutdownDevices() {
    if (!Scsi().started) return;
    std::vector<scsi_device*> v = BusRef();
    // Shut down in the reverse of the order in which they joined the bus. The drivers stay bound.
    for (auto it = v.rbegin(); it != v.rend(); ++it) {
        struct device* dev = &(*it)->sdev_gendev;
        if (dev->driver && dev->driver->shutdown) dev->driver->shutdown(dev);
    }
    for (scsi_device* sdev : v) ScsiDevicePutRef(sdev);
}

// The text is built anew for each call and off indexes into it. With 100 bytes of text and a count
// of 60, the first call returns 60 bytes, and the second, at offset 60, returns 40 and sets eof.
int ScsiProcScsiRead(char* page, char** start, off_t off, int count, int* eof, void*) {
    std::string t = ListingText();
    if (off < 0 || static_cast<size_t>(off) >= t.size()) {
        *eof = 1;
        return 0;
    }
    size_t n = std::min(static_cast<size_t>(count), t.size() - static_cast<size_t>(off));
    std::memcpy(page, t.data() + off, n);
    *start = page;
    if (static_cast<size_t>(off) + n >= t.size()) *eof = 1;
    return static_cast<int>(n);
}

// Returns the full length on success, so the writer sees its command as consumed, or a negative
// error. Text that matches neither command gives -EINVAL.
int ScsiProcScsiWrite(struct file*, const char __user* buf, unsigned long length, void*) {
    if (!buf || length >= PAGE_SIZE) return -EINVAL;
    char* text = static_cast<char*>(kmalloc(length + 1, GFP_KERNEL));
    if (!text) return -ENOMEM;
    int err = -EFAULT;
    if (!copy_from_user(text, buf, length)) {
        // The buffer is one byte longer than the input for this terminator, which the string
        // functions below rely on.
        text[length] = 0;
        unsigned v[4];
        err = -EINVAL;
        if (std::strlen(text) != length) {
            // An embedded NUL: not a command.
        } else if (ParseHctl(text, "scsi add-single-device", v)) {
            err = AddSingleDevice(v[0], v[1], v[2], v[3]);
        } else if (ParseHctl(text, "scsi remove-single-device", v)) {
            err = RemoveSingleDevice(v[0], v[1], v[2], v[3]);
        }
        if (err >= 0) err = static_cast<int>(length);
    }
    kfree(text);
    return err;
}

}  // namespace sim::detail

using namespace sim::detail;

// Moves the device to a new state if the table allows it, else returns -EINVAL and changes
// nothing. Asking for the current state succeeds. SDEV_CREATED cannot be entered again, and
// nothing leads out of SDEV_DEL.
int scsi_device_set_state(struct scsi_device* sdev, enum scsi_device_state state) {
    enum scsi_device_state old = sdev->sdev_state;
    if (old == state) return 0;
    bool ok = false;
    switch (state) {
    case SDEV_CREATED:
        break;
    case SDEV_RUNNING:
        ok = old == SDEV_CREATED || old == SDEV_OFFLINE || old == SDEV_QUIESCE || old == SDEV_BLOCK;
        break;
    case SDEV_QUIESCE:
    case SDEV_BLOCK:
        ok = old == SDEV_RUNNING || old == SDEV_OFFLINE;
        break;
    case SDEV_OFFLINE:
        ok = old == SDEV_CREATED || old == SDEV_RUNNING || old == SDEV_QUIESCE || old == SDEV_BLOCK;
        break;
    case SDEV_CANCEL:
        ok = old == SDEV_CREATED || old == SDEV_RUNNING || old == SDEV_OFFLINE || old == SDEV_QUIESCE ||
             old == SDEV_BLOCK;
        break;
    case SDEV_DEL:
        // A device in use must go through SDEV_CANCEL first, which already hides it from FindLive
        // and scsi_device_get while its driver is being detached.
        ok = old == SDEV_CREATED || old == SDEV_CANCEL;
        break;
    }
    if (!ok) return -EINVAL;
    sdev->sdev_state = state;
    return 0;
}

// Returns the next device that can be referenced, or null at the end; a null prev starts at the
// head. The reference on prev is handed back here, so a caller that leaves its loop early must put
// the current device itself.
struct scsi_device* __scsi_iterate_devices(struct Scsi_Host* shost, struct scsi_device* prev) {
    struct list_head* pos = prev ? prev->siblings.next : shost->__devices.next;
    struct scsi_device* next = nullptr;
    for (; pos != &shost->__devices; pos = pos->next) {
        scsi_device* sdev = list_entry(pos, scsi_device, siblings);
        if (!scsi_device_get(sdev)) {
            next = sdev;
            break;
        }
    }
    // Dropped after the walk because prev's link was needed to find the next entry, and this put
    // may free prev.
    if (prev) scsi_device_put(prev);
    return next;
}

// Takes two references, on the host driver's module and on the device, and scsi_device_put gives
// back both. On failure neither is held.
int scsi_device_get(struct scsi_device* sdev) {
    if (sdev->sdev_state == SDEV_DEL || sdev->sdev_state == SDEV_CANCEL) return -ENXIO;
    if (!try_module_get(sdev->host->hostt->module)) return -ENXIO;
    ScsiDeviceGetRef(sdev);
    return 0;
}

void scsi_device_put(struct scsi_device* sdev) {
    // Read before the put, which may free sdev.
    struct module* owner = sdev->host->hostt->module;
    ScsiDevicePutRef(sdev);
    module_put(owner);
}

struct scsi_device* scsi_device_lookup(struct Scsi_Host* shost, uint channel, uint id, uint lun) {
    scsi_device* sdev = FindLive(shost, channel, id, lun);
    if (sdev && scsi_device_get(sdev)) sdev = nullptr;
    return sdev;
}

void scsi_scan_host(struct Scsi_Host* shost) {
    down(&shost->scan_mutex);
    if (HostScannable(shost)) {
        for (unsigned channel = 0; channel <= shost->max_channel; ++channel) {
            for (unsigned i = 0; i < shost->max_id; ++i) {
                // With max_id 8 and reverse_ordering set, the ids run from 7 down to 0.
                unsigned id = shost->reverse_ordering ? shost->max_id - 1 - i : i;
                ScanTarget(shost, channel, id);
            }
        }
    }
    up(&shost->scan_mutex);
}

// Returns the device with a reference for the caller, whether it was found now or was already
// there. Failure is an ERR_PTR, not null, so callers test with IS_ERR.
struct scsi_device* scsi_add_device(struct Scsi_Host* shost, uint channel, uint id, uint lun) {
    down(&shost->scan_mutex);
    if (HostScannable(shost)) ProbeAndAddLun(shost, channel, id, lun);
    up(&shost->scan_mutex);
    scsi_device* sdev = scsi_device_lookup(shost, channel, id, lun);
    return sdev ? sdev : static_cast<scsi_device*>(ERR_PTR(-ENODEV));
}

void scsi_remove_device(struct scsi_device* sdev) {
    Scsi_Host* shost = sdev->host;
    down(&shost->scan_mutex);
    // The mutex is held from here until SDEV_DEL is set, so a second caller finds SDEV_DEL, is
    // refused and returns without dropping the scan's reference again.
    if (scsi_device_set_state(sdev, SDEV_CANCEL)) {
        up(&shost->scan_mutex);
        return;
    }
    ScsiBusDelDevice(sdev);
    scsi_device_set_state(sdev, SDEV_DEL);
    if (shost->hostt->slave_destroy) shost->hostt->slave_destroy(sdev);
    up(&shost->scan_mutex);
    // Dropped after the mutex is released: if it is the last one, the device's hold on the host
    // goes with it, and scan_mutex lives in the host.
    ScsiDevicePutRef(sdev);  // the reference the scan gave the device
}

void scsi_rescan_device(struct device* dev) {
    if (!dev->driver) return;
    struct scsi_driver* drv = to_scsi_driver(dev->driver);
    // Keeps the upper driver's module loaded while its rescan callback runs.
    if (try_module_get(drv->owner)) {
        if (drv->rescan) drv->rescan(dev);
        module_put(drv->owner);
    }
}

int scsi_register_driver(struct device_driver* drv) {
    ScsiEnsureStarted();
    drv->bus = &g_scsi_bus;
    Scsi().drivers.push_back(drv);
    std::vector<scsi_device*> v = BusRef();
    for (scsi_device* sdev : v) {
        // Checked again for each device, because an earlier probe in this loop may have bound it
        // or taken it off the bus since the copy was made.
        if (!sdev->sdev_gendev.driver && sdev->sim_on_bus) ProbeWith(sdev, drv);
    }
    for (scsi_device* sdev : v) ScsiDevicePutRef(sdev);
    return 0;
}

void scsi_unregister_driver(struct device_driver* drv) {
    std::vector<scsi_device*> v = BusRef();
    for (scsi_device* sdev : v)
        if (sdev->sdev_gendev.driver == drv) Detach(sdev);
    for (scsi_device* sdev : v) ScsiDevicePutRef(sdev);
    std::erase(Scsi().drivers, drv);
}

namespace sim::scsi {

struct scsi_device* Device(int host, int channel, int id, int lun) {
    Scsi_Host* shost = Host(host);
    // Negative numbers are refused before the casts, which would turn them into large unsigned
    // ones.
    if (!shost || channel < 0 || id < 0 || lun < 0) return nullptr;
    scsi_device* sdev = FindLive(shost, static_cast<unsigned>(channel), static_cast<unsigned>(id),
                                 static_cast<unsigned>(lun));
    // A device is in the host's list from its allocation on, so this check hides one whose scan
    // has not finished. The pointer carries no reference.
    return sdev && sdev->sim_on_bus ? sdev : nullptr;
}

int Rescan(int host, int channel, int id, int lun) {
    scsi_device* sdev = Device(host, channel, id, lun);
    if (!sdev || !sdev->sdev_gendev.driver) return -ENXIO;
    // Keeps the device from being freed while the call runs. The 0 returned later means the call
    // was made; it does not carry a result from the driver.
    ScsiDeviceGetRef(sdev);
    CallInKernel([sdev] { scsi_rescan_device(&sdev->sdev_gendev); }, 3600 * kSecond, "rescan");
    ScsiDevicePutRef(sdev);
    return 0;
}

}  // namespace sim::scsi
