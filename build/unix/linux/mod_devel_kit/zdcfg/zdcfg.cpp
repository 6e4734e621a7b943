// zdcfg: block nodes "zdcfg%d" for the configuration devices that zdraid presents (processor
// targets whose INQUIRY vendor is "QUILLMAR").  The node carries no file-system traffic: only
// SCSI commands from user space (SG_IO and its relatives) reach the device, and the
// management library locks the node itself.
#include <cstring>

#include <asm/semaphore.h>
#include <asm/uaccess.h>
#include <linux/blkdev.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/genhd.h>
#include <linux/hdreg.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/types.h>
#include <scsi/scsi.h>
#include <scsi/scsi_cmnd.h>
#include <scsi/scsi_device.h>
#include <scsi/scsi_driver.h>
#include <scsi/scsi_eh.h>
#include <scsi/scsi_host.h>
#include <scsi/scsi_ioctl.h>
#include <scsi/scsi_request.h>
#include <scsi/scsicam.h>

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Zendrel configuration device driver");

#ifndef ZDCFG_BUILD_ID
#define ZDCFG_BUILD_ID "unknown build"
#endif

namespace {

constexpr const char* kName = "zdcfg";
// Tied to the width of indexes, which has one bit per device; more devices need a wider type
// there.
constexpr int kMaxDevices = 8;
constexpr int kCapacityTimeout = 7500;  // jiffies: 30 s at 250 Hz
constexpr int kCapacityRetries = 5;
constexpr int kCapacityTries = 3;
constexpr int kCommandRetries = 5;
constexpr int kDefaultTimeout = 7500;
constexpr sector_t kFailedCapacity = 0x200000;
constexpr unsigned kSectorBytes = 512;

// State of one node. refcount starts at 1 for the attachment and gains one for each successful
// open; zdcfg_ref_sem guards it. The gendisk's private_data points back here until
// zdcfg_disk_release clears it, and whoever drops the last count causes that release.
struct zdcfg_disk {
    // Must stay the first member: the SCSI layer reads private_data as a pointer to a scsi_driver
    // pointer to find init_command.
    struct scsi_driver* driver;
    struct scsi_device* device;
    int refcount;
    struct gendisk* disk;
    uint64_t capacity;  // 512-byte sectors
    uint32_t index;
};

int debug = 0;
module_param(debug, int, 0444);
MODULE_PARM_DESC(debug, "debug print level");

DEFINE_SPINLOCK(zdcfg_index_lock);
unsigned char indexes = 0;
// Covers both the lookup through private_data and the count, so an open cannot pick up a structure
// whose last reference is being dropped. It is a semaphore since the work under it may sleep.
DECLARE_MUTEX(zdcfg_ref_sem);
int zdcfg_major = 0;

int zdcfg_probe(struct device* dev);
int zdcfg_remove(struct device* dev);
void zdcfg_shutdown(struct device* dev);
int zdcfg_init_command(struct scsi_cmnd* cmd);
void zdcfg_rescan(struct device* dev);
int zdcfg_open(struct inode* inode, struct file* filp);
int zdcfg_release(struct inode* inode, struct file* filp);
int zdcfg_ioctl(struct inode* inode, struct file* filp, unsigned int cmd, unsigned long arg);
int zdcfg_revalidate_disk(struct gendisk* disk);

struct scsi_driver zdcfg_template;
struct block_device_operations zdcfg_fops;

// ---- indexes and references ----------------------------------------------------------------

uint32_t zdcfg_get_index() {
    spin_lock(&zdcfg_index_lock);
    // Lowest clear bit: with indexes at 0x05 the loop stops at 1 and the map becomes 0x07. With
    // all eight bits set it stops at 8, marks nothing, and the caller takes 8 as no free index.
    uint32_t index = 0;
    while (index < kMaxDevices && (indexes & (1u << index))) index++;
    if (index < kMaxDevices) indexes |= static_cast<unsigned char>(1u << index);
    spin_unlock(&zdcfg_index_lock);
    return index;
}

void zdcfg_put_index(uint32_t index) {
    if (index >= kMaxDevices) {
        if (debug) printk("zdcfg_put_index: Index %d out of range.\n", index);
        return;
    }
    spin_lock(&zdcfg_index_lock);
    indexes &= static_cast<unsigned char>(~(1u << index));
    spin_unlock(&zdcfg_index_lock);
}

// The last reference is gone (zdcfg_ref_sem held).
void zdcfg_disk_release(struct zdcfg_disk* z) {
    printk("zdcfg_disk_release.\n");
    zdcfg_put_index(z->index);
    // Cleared before the structure is freed, so a later lookup through the gendisk finds null
    // instead of freed memory. put_disk may free the gendisk itself, so it is not touched after
    // that.
    z->disk->private_data = nullptr;
    put_disk(z->disk);
    kfree(z);
    printk("zdcfg_disk_release() - Exit.\n");
}

// Takes two references for an open: a count on the structure and one on the SCSI device. If the
// device refuses, the count is taken back and the result is null. Each non-null result needs one
// zdcfg_put.
struct zdcfg_disk* zdcfg_get(struct gendisk* disk) {
    down(&zdcfg_ref_sem);
    auto* z = static_cast<struct zdcfg_disk*>(disk->private_data);
    if (z != nullptr) {
        z->refcount++;
        if (scsi_device_get(z->device) != 0) {
            if (--z->refcount == 0) zdcfg_disk_release(z);
            z = nullptr;
        }
    }
    up(&zdcfg_ref_sem);
    return z;
}

void zdcfg_put(struct zdcfg_disk* z) {
    // Read first, because the release may free z while the device reference still has to be
    // dropped.
    struct scsi_device* sdev = z->device;
    down(&zdcfg_ref_sem);
    if (--z->refcount == 0) zdcfg_disk_release(z);
    up(&zdcfg_ref_sem);
    scsi_device_put(sdev);
}

// ---- capacity ----------------------------------------------------------------------------------

uint64_t BigEndian(const unsigned char* p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++) v = v << 8 | p[i];
    return v;
}

// One form of READ CAPACITY, up to three times while it fails; the result of the last.
int ReadCapacityCommand(struct scsi_request* sreq, const unsigned char* cdb, unsigned char* buffer, unsigned answer) {
    int result = 0;
    for (int tries = 0; tries < kCapacityTries; tries++) {
        std::memset(buffer, 0, answer);
        // Zero makes the SCSI layer derive the command length from the opcode. The same request
        // carries first a 10-byte and then perhaps a 16-byte command, so an earlier length must
        // not remain.
        sreq->sr_cmd_len = 0;
        sreq->sr_data_direction = DMA_FROM_DEVICE;
        scsi_wait_req(sreq, cdb, buffer, answer, kCapacityTimeout, kCapacityRetries);
        result = sreq->sr_result;
        if (result == 0) break;
    }
    return result;
}

void PrintFailure(const char* name, const char* what, int result) {
    printk(KERN_NOTICE "%s : %s failed.\n%s : status=%x, message=%02x, host=%d, driver=%02x \n", name, what, name,
           status_byte(result), msg_byte(result), host_byte(result), driver_byte(result));
}

// Sets the capacity in 512-byte sectors and the device's sector size from READ CAPACITY, going to
// the 16-byte form when the 32-bit answer overflows. If the first command fails, the sector size
// keeps the 512 that zdcfg_revalidate_disk stored.
void zdcfg_read_capacity(struct zdcfg_disk* z, struct scsi_request* sreq, unsigned char* buffer) {
    const char* name = z->disk->disk_name;
    struct scsi_device* sdev = z->device;
    unsigned char cdb10[10] = {READ_CAPACITY};
    int result = ReadCapacityCommand(sreq, cdb10, buffer, 8);
    if (result != 0) {
        PrintFailure(name, "READ CAPACITY", result);
        if (!(driver_byte(result) & DRIVER_SENSE)) printk(KERN_NOTICE "%s : sense not available. \n", name);
        z->capacity = kFailedCapacity;
        return;
    }
    uint64_t lastBlock = BigEndian(buffer, 4);
    uint32_t sectorSize = static_cast<uint32_t>(BigEndian(buffer + 4, 4));
    if (lastBlock == 0xFFFFFFFFu) {
        printk(KERN_NOTICE "%s : very big device. try to use READ CAPACITY(16).\n", name);
        unsigned char cdb16[16] = {SERVICE_ACTION_IN, SAI_READ_CAPACITY_16};
        // Byte 13 is the low byte of the allocation length: 8 bytes of last block number plus 4 of
        // block size.
        cdb16[13] = 12;
        result = ReadCapacityCommand(sreq, cdb16, buffer, 12);
        if (result != 0) {
            PrintFailure(name, "READ CAPACITY(16)", result);
            printk(KERN_NOTICE "%s : use 0xffffffff as device size\n", name);
            // Carries on into the code below: size 0 becomes 512, and the capacity is 0x100000000
            // sectors, 2 TB.
            lastBlock = 0xFFFFFFFFu;
            sectorSize = 0;
        } else {
            lastBlock = BigEndian(buffer, 8);
            sectorSize = static_cast<uint32_t>(BigEndian(buffer + 8, 4));
        }
    }
    // The device reports the number of its last block, so the count is one more; 64-bit arithmetic
    // keeps 0xFFFFFFFF + 1 from wrapping to 0.
    z->capacity = lastBlock + 1;
    if (sectorSize == 0) {
        printk(KERN_NOTICE "%s : sector size 0 reported, assuming 512.\n", name);
        sectorSize = 512;
    }
    // Converts device blocks to 512-byte sectors: 1000 blocks of 4096 bytes become 8000, 1000 of
    // 256 bytes become 500. A size not listed leaves a capacity of 0.
    switch (sectorSize) {
        case 4096:
            z->capacity <<= 3;
            break;
        case 2048:
            z->capacity <<= 2;
            break;
        case 1024:
            z->capacity <<= 1;
            break;
        case 512:
            break;
        case 256:
            z->capacity >>= 1;
            break;
        default:
            printk(KERN_NOTICE "%s : unsupported sector size %d.\n", name, static_cast<int>(sectorSize));
            z->capacity = 0;
            sectorSize = 512;
            break;
    }
    sdev->sector_size = sectorSize;
}

// Reads the capacity again and passes it to the gendisk. It returns 0 even when memory runs out,
// and then the old capacity and sector size stay. disk->private_data must already be set, or
// nothing happens.
int zdcfg_revalidate_disk(struct gendisk* disk) {
    auto* z = static_cast<struct zdcfg_disk*>(disk->private_data);
    if (debug) printk("zdcfg_revalidate_disk: disk=%s\n", disk->disk_name);
    if (z == nullptr) return 0;
    struct scsi_request* sreq = scsi_allocate_request(z->device, GFP_KERNEL);
    if (sreq == nullptr) {
        printk(KERN_WARNING "zdcfg_revalidate_disk: Request allocation failure.\n");
        return 0;
    }
    auto* buffer = static_cast<unsigned char*>(kmalloc(kSectorBytes, GFP_KERNEL | __GFP_DMA));
    if (buffer == nullptr) {
        printk(KERN_WARNING "zdcfg_revalidate_disk: Memory allocation failure.\n");
        scsi_release_request(sreq);
        return 0;
    }
    z->device->sector_size = kSectorBytes;
    z->capacity = 0;
    zdcfg_read_capacity(z, sreq, buffer);
    set_capacity(disk, z->capacity);
    kfree(buffer);
    scsi_release_request(sreq);
    return 0;
}

// ---- commands ---------------------------------------------------------------------------------

void zdcfg_rw_intr(struct scsi_cmnd* cmd) {
    int result = cmd->result;
    const unsigned length = cmd->request_bufflen;
    unsigned goodBytes = result == 0 ? length : 0;
    // The mask drops the valid bit, so 0x70 and 0xF0 both pass as current fixed-format sense data,
    // whose key is in the low four bits of byte 2.
    if (driver_byte(result) != 0 && (cmd->sense_buffer[0] & 0x7f) == 0x70) {
        switch (cmd->sense_buffer[2] & 0x0f) {
            case NO_SENSE:
            case RECOVERED_ERROR:
                // The command did its work despite the sense data, so it is reported as complete,
                // with the full length.
                cmd->result = 0;
                cmd->sense_buffer[0] = 0;
                goodBytes = length;
                break;
            case ILLEGAL_REQUEST:
                // A device that rejects the 10-byte form is marked, so that the SCSI layer uses
                // the 6-byte one for later commands; this command still ends with no good bytes.
                if (cmd->cmnd[0] == READ_10 || cmd->cmnd[0] == WRITE_10) cmd->device->use_10_for_rw = 0;
                if (cmd->cmnd[0] == MODE_SENSE_10 || cmd->cmnd[0] == MODE_SELECT_10) cmd->device->use_10_for_ms = 0;
                break;
            default:
                break;
        }
    }
    scsi_io_completion(cmd, goodBytes, kSectorBytes);
}

// Prepares a request for the SCSI layer: 1 means ready, 0 refuses it. Only ready-made SCSI
// commands (REQ_BLOCK_PC) pass, so file-system reads and writes stop here. Completion comes back
// through zdcfg_rw_intr.
int zdcfg_init_command(struct scsi_cmnd* cmd) {
    struct request* rq = cmd->request;
    if (!(rq->flags & REQ_BLOCK_PC)) return 0;
    std::memcpy(cmd->cmnd, rq->cmd, sizeof(rq->cmd));
    cmd->cmd_len = static_cast<unsigned char>(rq->cmd_len);
    if (rq_data_dir(rq) == WRITE)
        cmd->sc_data_direction = DMA_TO_DEVICE;
    else if (rq->data_len)
        cmd->sc_data_direction = DMA_FROM_DEVICE;
    else
        cmd->sc_data_direction = DMA_NONE;
    cmd->transfersize = rq->data_len;
    cmd->allowed = kCommandRetries;
    cmd->timeout_per_command = rq->timeout ? static_cast<int>(rq->timeout) : kDefaultTimeout;
    cmd->done = zdcfg_rw_intr;
    return 1;
}

// ---- the node ---------------------------------------------------------------------------------

int zdcfg_open(struct inode* inode, struct file*) {
    struct gendisk* disk = inode->i_bdev->bd_disk;
    struct zdcfg_disk* z = zdcfg_get(disk);
    if (z == nullptr) return -ENXIO;
    if (debug) printk("zdcfg_open: disk=%s\n", disk->disk_name);
    // Sleeps while error recovery runs and yields 0 if the device ended offline; the references
    // from zdcfg_get must then be returned, since a failed open gets no release.
    if (!scsi_block_when_processing_errors(z->device)) {
        zdcfg_put(z);
        return -ENXIO;
    }
    return 0;
}

int zdcfg_release(struct inode* inode, struct file*) {
    struct gendisk* disk = inode->i_bdev->bd_disk;
    auto* z = static_cast<struct zdcfg_disk*>(disk->private_data);
    if (debug) printk("zdcfg_release: disk=%s\n", disk->disk_name);
    if (z != nullptr) zdcfg_put(z);
    return 0;
}

int Geometry(struct zdcfg_disk* z, struct block_device* bdev, void __user* arg) {
    int ip[3];
    ip[0] = 64;  // heads
    ip[1] = 32;  // sectors
    // 64 heads times 32 sectors is 2048 sectors a cylinder, hence the shift by 11: 0x200000
    // sectors give 1024 cylinders. The host's bios_param or scsicam_bios_param may replace all
    // three values.
    ip[2] = static_cast<int>(z->capacity >> 11);
    struct scsi_device* sdev = z->device;
    if (sdev->host->hostt->bios_param)
        sdev->host->hostt->bios_param(sdev, bdev, z->capacity, ip);
    else
        scsicam_bios_param(bdev, z->capacity, ip);
    struct hd_geometry geo;
    std::memset(&geo, 0, sizeof geo);
    geo.heads = static_cast<unsigned char>(ip[0]);
    geo.sectors = static_cast<unsigned char>(ip[1]);
    geo.cylinders = static_cast<unsigned short>(ip[2]);
    geo.start = 0;  // the whole disk: no partitions on this node
    if (copy_to_user(arg, &geo, sizeof geo)) return -EFAULT;
    return 0;
}

int zdcfg_ioctl(struct inode* inode, struct file* filp, unsigned int cmd, unsigned long arg) {
    struct gendisk* disk = inode->i_bdev->bd_disk;
    auto* z = static_cast<struct zdcfg_disk*>(disk->private_data);
    if (debug) printk("zdcfg_ioctl: disk=%s, cmd=0x%x\n", disk->disk_name, cmd);
    if (z == nullptr) return -ENXIO;
    struct scsi_device* sdev = z->device;
    void __user* p = reinterpret_cast<void __user*>(arg);
    if (!scsi_block_when_processing_errors(sdev)) return -ENODEV;
    switch (cmd) {
        case HDIO_GETGEO:
            if (!arg) return -EINVAL;
            return Geometry(z, inode->i_bdev, p);
        case SCSI_IOCTL_GET_IDLUN:
        case SCSI_IOCTL_GET_BUS_NUMBER:
            // Sent straight to the SCSI layer, which knows the device's real address;
            // scsi_cmd_ioctl has only generic answers for these two.
            return scsi_ioctl(sdev, static_cast<int>(cmd), p);
        default: {
            const int err = scsi_cmd_ioctl(filp, disk, cmd, p);
            // -ENOTTY means that the block layer does not know the command, so the SCSI layer gets
            // its turn; any other result, success included, is final.
            if (err != -ENOTTY) return err;
            return scsi_ioctl(sdev, static_cast<int>(cmd), p);
        }
    }
}

// ---- attach and detach ------------------------------------------------------------------------

int zdcfg_probe(struct device* dev) {
    struct scsi_device* sdev = to_scsi_device(dev);
    // The vendor field is 8 bytes with no terminator, so the comparison is bounded. -ENODEV leaves
    // the device to other drivers.
    if (sdev->type != TYPE_PROCESSOR || std::strncmp(sdev->vendor, "QUILLMAR", 8) != 0) return -ENODEV;
    printk(KERN_NOTICE "zdcfg_attach: scsi device: <%d,%d,%d,%d>\n", sdev->host->host_no, sdev->channel, sdev->id,
           sdev->lun);
    auto* z = static_cast<struct zdcfg_disk*>(kmalloc(sizeof(struct zdcfg_disk), GFP_KERNEL));
    if (z == nullptr) return -ENOMEM;
    std::memset(static_cast<void*>(z), 0, sizeof *z);
    z->refcount = 1;
    struct gendisk* gd = alloc_disk(1);
    if (gd == nullptr) {
        printk(KERN_WARNING "zdcfg: Can't alloc disk.\n");
        kfree(z);
        return -ENOMEM;
    }
    const uint32_t index = zdcfg_get_index();
    if (index >= kMaxDevices) {
        printk(KERN_WARNING "zdcfg: Maximum number of devices exceeded %x.\n", index);
        put_disk(gd);
        kfree(z);
        return -EBUSY;
    }
    z->driver = &zdcfg_template;
    z->device = sdev;
    z->disk = gd;
    z->index = index;
    gd->major = zdcfg_major;
    gd->first_minor = static_cast<int>(index);
    gd->minors = 1;
    gd->fops = &zdcfg_fops;
    snprintf(gd->disk_name, sizeof gd->disk_name, "zdcfg%d", static_cast<int>(index));
    std::memcpy(gd->devfs_name, sdev->devfs_name, sizeof gd->devfs_name);
    // zdcfg_revalidate_disk finds z through this pointer, so it has to be set before the call.
    gd->private_data = z;
    zdcfg_revalidate_disk(gd);
    gd->driverfs_dev = &sdev->sdev_gendev;
    gd->flags = GENHD_FL_DRIVERFS | GENHD_FL_SUPPRESS_PARTITION_INFO;
    gd->queue = sdev->request_queue;
    dev_set_drvdata(dev, z);
    // The node can be opened from here on, even before add_disk returns, so everything it needs is
    // set above.
    add_disk(gd);
    printk(KERN_NOTICE "Attached Config Processor %s at scsi%d, channel %d, id %d, lun %d\n", gd->disk_name,
           sdev->host->host_no, sdev->channel, sdev->id, sdev->lun);
    return 0;
}

void zdcfg_shutdown(struct device*) {}

int zdcfg_remove(struct device* dev) {
    auto* z = static_cast<struct zdcfg_disk*>(dev_get_drvdata(dev));
    if (debug) printk("zdcfg_remove() device %p.\n", static_cast<void*>(dev));
    // Takes the node away first, then drops the attachment's count. If one file is still open the
    // count goes from 2 to 1, and its zdcfg_put frees the structure later.
    del_gendisk(z->disk);
    zdcfg_shutdown(dev);
    down(&zdcfg_ref_sem);
    if (--z->refcount == 0) zdcfg_disk_release(z);
    up(&zdcfg_ref_sem);
    return 0;
}

void zdcfg_rescan(struct device* dev) {
    auto* z = static_cast<struct zdcfg_disk*>(dev_get_drvdata(dev));
    if (z != nullptr) zdcfg_revalidate_disk(z->disk);
}

// ---- module -----------------------------------------------------------------------------------

int __init init_zdcfg() {
    printk(KERN_INFO "Zendrel %s configuration driver version %s build_number %s built %s\n", kName, "2.0.1",
           "QM-200-2005348.3", "Dec 15 2005");
    printk(KERN_INFO "%s %s\n", kName, ZDCFG_BUILD_ID);
    std::memset(static_cast<void*>(&zdcfg_fops), 0, sizeof zdcfg_fops);
    zdcfg_fops.open = zdcfg_open;
    zdcfg_fops.release = zdcfg_release;
    zdcfg_fops.ioctl = zdcfg_ioctl;
    zdcfg_fops.revalidate_disk = zdcfg_revalidate_disk;
    zdcfg_fops.owner = THIS_MODULE;
    std::memset(static_cast<void*>(&zdcfg_template), 0, sizeof zdcfg_template);
    zdcfg_template.owner = THIS_MODULE;
    zdcfg_template.gendrv.name = kName;
    zdcfg_template.gendrv.owner = THIS_MODULE;
    zdcfg_template.gendrv.probe = zdcfg_probe;
    zdcfg_template.gendrv.remove = zdcfg_remove;
    zdcfg_template.gendrv.shutdown = zdcfg_shutdown;
    zdcfg_template.init_command = zdcfg_init_command;
    zdcfg_template.rescan = zdcfg_rescan;
    indexes = 0;

    const int major = register_blkdev(0, kName);
    if (major < 0) return -ENODEV;
    zdcfg_major = major;
    // Registration probes devices already present, so zdcfg_major and both tables must be filled
    // before it.
    const int err = scsi_register_driver(&zdcfg_template.gendrv);
    // A load that fails gives its major back.
    if (err != 0) unregister_blkdev(static_cast<unsigned>(zdcfg_major), kName);
    return err;
}

void __exit exit_zdcfg() {
    printk(KERN_INFO "exit_zdcfg: exiting zdcfg driver\n");
    // Runs zdcfg_remove for the bound devices, so their disks are gone before the major is given
    // back.
    scsi_unregister_driver(&zdcfg_template.gendrv);
    unregister_blkdev(static_cast<unsigned>(zdcfg_major), kName);
}

}  // namespace

module_init(init_zdcfg);
module_exit(exit_zdcfg);
