// The "tupper" module: see tupper.h.
#include "tupper.h"

#include <cstring>

#include <linux/blkdev.h>
#include <linux/genhd.h>
#include <linux/module.h>
#include <linux/slab.h>
#include <scsi/scsi.h>
#include <scsi/scsi_cmnd.h>
#include <scsi/scsi_device.h>
#include <scsi/scsi_driver.h>
#include <scsi/scsi_eh.h>
#include <scsi/scsi_ioctl.h>
#include <scsi/scsi_request.h>

// Probe claims a device and ties a tud to a new disk, and Remove undoes the binding. Opening the
// disk takes a reference through Get, and Release drops it through Put, so a tud can outlive its
// binding while files are open. Requests pass through InitCommand on the way down and RwIntr on
// completion. Counters and results go to State, which lives outside the module so that tests can
// read it after unload. Reset also clears the major used at unload, so call it only while the
// module is not loaded.
MODULE_LICENSE("GPL");

namespace tupper {
namespace {
State* g_state = nullptr;

struct tud {
    struct scsi_driver* driver;
    struct scsi_device* device;
    int refs;
    struct gendisk* disk;
    int index;
};
// One bit per disk number in use: with 0 and 1 taken the value is 3, and the next disk is tud2.
unsigned g_indexes = 0;

int Probe(struct device* dev);
int Remove(struct device* dev);
int InitCommand(struct scsi_cmnd* cmd);
struct scsi_driver g_template = {
    nullptr, {"tupper", nullptr, nullptr, Probe, Remove, nullptr, nullptr, nullptr}, InitCommand, nullptr, nullptr,
};

void Free(tud* t) {
    g_indexes &= ~(1u << t->index);
    // Others may still hold the disk after put_disk, so the pointer is cleared first and later
    // lookups find null.
    t->disk->private_data = nullptr;
    put_disk(t->disk);
    kfree(t);
}

tud* Get(struct gendisk* disk) {
    auto* t = static_cast<tud*>(disk->private_data);
    if (!t) return nullptr;
    t->refs++;
    // The device may already be going away. The count just taken is then undone, which can free t.
    if (scsi_device_get(t->device)) {
        if (!--t->refs) Free(t);
        return nullptr;
    }
    return t;
}

void Put(tud* t) {
    // Saved first because Free may release t before the device reference is dropped.
    struct scsi_device* sdev = t->device;
    if (!--t->refs) Free(t);
    scsi_device_put(sdev);
}

// READ CAPACITY through the midlayer's own request.
void Revalidate(tud* t) {
    state().revalidates++;
    struct scsi_request* sreq = scsi_allocate_request(t->device, GFP_KERNEL);
    auto* buf = static_cast<unsigned char*>(kmalloc(8, GFP_KERNEL | __GFP_DMA));
    sector_t capacity = 0;
    if (sreq && buf) {
        unsigned char cdb[10] = {READ_CAPACITY};
        sreq->sr_data_direction = DMA_FROM_DEVICE;
        scsi_wait_req(sreq, cdb, buf, 8, 7500, 5);
        // The reply holds the last block's number, high byte first, so one is added: 00 00 03 ff
        // means 1024 blocks. After a failure the capacity stays 0.
        if (!sreq->sr_result)
            capacity = ((sector_t(buf[0]) << 24) | (buf[1] << 16) | (buf[2] << 8) | buf[3]) + 1;
    }
    if (sreq) scsi_release_request(sreq);
    kfree(buf);
    set_capacity(t->disk, capacity);
}

void RwIntr(struct scsi_cmnd* cmd) {
    state().results.push_back(cmd->result);
    scsi_io_completion(cmd, cmd->result ? 0 : cmd->request_bufflen, 512);
}

int InitCommand(struct scsi_cmnd* cmd) {
    struct request* rq = cmd->request;
    // Returning 0 turns down ordinary reads and writes, and 1 means the command is ready.
    if (!(rq->flags & REQ_BLOCK_PC)) return 0;
    std::memcpy(cmd->cmnd, rq->cmd, sizeof(cmd->cmnd));
    cmd->cmd_len = static_cast<unsigned char>(rq->cmd_len);
    cmd->sc_data_direction = rq_data_dir(rq) == WRITE ? DMA_TO_DEVICE : rq->data_len ? DMA_FROM_DEVICE : DMA_NONE;
    cmd->transfersize = rq->data_len;
    cmd->allowed = 5;
    cmd->timeout_per_command = rq->timeout ? static_cast<int>(rq->timeout) : 7500;
    cmd->done = RwIntr;
    return 1;
}

int Open(struct inode* inode, struct file*) {
    tud* t = Get(inode->i_bdev->bd_disk);
    if (!t) return -ENXIO;
    // Sleeps until error recovery ends and is false if the device is then offline, so the
    // reference from Get must go back.
    if (!scsi_block_when_processing_errors(t->device)) {
        Put(t);
        return -ENXIO;
    }
    state().opens++;
    return 0;
}

int Release(struct inode* inode, struct file*) {
    auto* t = static_cast<tud*>(inode->i_bdev->bd_disk->private_data);
    state().releases++;
    if (t) Put(t);
    return 0;
}

int Ioctl(struct inode* inode, struct file* file, unsigned cmd, unsigned long arg) {
    struct gendisk* disk = inode->i_bdev->bd_disk;
    auto* t = static_cast<tud*>(disk->private_data);
    if (!t) return -ENXIO;
    void __user* p = reinterpret_cast<void __user*>(arg);
    if (!scsi_block_when_processing_errors(t->device)) return -ENODEV;
    if (cmd == SCSI_IOCTL_GET_IDLUN || cmd == SCSI_IOCTL_GET_BUS_NUMBER)
        return scsi_ioctl(t->device, static_cast<int>(cmd), p);
    int err = scsi_cmd_ioctl(file, disk, cmd, p);
    // -ENOTTY means the block layer does not know the command, so the SCSI layer gets a try.
    return err != -ENOTTY ? err : scsi_ioctl(t->device, static_cast<int>(cmd), p);
}

struct block_device_operations g_fops = {Open, Release, Ioctl, nullptr, nullptr, nullptr, nullptr, nullptr};

int Probe(struct device* dev) {
    struct scsi_device* sdev = to_scsi_device(dev);
    state().probes++;
    // The vendor field is eight characters with no terminator, so the length is fixed and the
    // trailing space counts.
    if (sdev->type != TYPE_PROCESSOR || std::strncmp(sdev->vendor, "RAMPROC ", 8)) return -ENODEV;
    int index = 0;
    while (index < 8 && (g_indexes & (1u << index))) ++index;
    if (index == 8) return -EBUSY;
    auto* t = static_cast<tud*>(kmalloc(sizeof(tud), GFP_KERNEL));
    if (!t) return -ENOMEM;
    std::memset(static_cast<void*>(t), 0, sizeof(*t));
    t->disk = alloc_disk(1);
    if (!t->disk) {
        kfree(t);
        return -ENOMEM;
    }
    g_indexes |= 1u << index;
    t->driver = &g_template;
    t->device = sdev;
    // This reference belongs to the binding, and Remove drops it.
    t->refs = 1;
    t->index = index;
    struct gendisk* gd = t->disk;
    gd->major = state().major;
    gd->first_minor = index;
    gd->minors = 1;
    gd->fops = &g_fops;
    snprintf(gd->disk_name, sizeof(gd->disk_name), "tud%d", index);
    gd->private_data = t;
    Revalidate(t);
    gd->driverfs_dev = &sdev->sdev_gendev;
    gd->flags = GENHD_FL_DRIVERFS | GENHD_FL_SUPPRESS_PARTITION_INFO;
    gd->queue = sdev->request_queue;
    dev_set_drvdata(dev, t);
    // Opens can arrive from here on, so the disk must be fully set up, capacity included.
    add_disk(gd);
    state().bound++;
    return 0;
}

int Remove(struct device* dev) {
    auto* t = static_cast<tud*>(dev_get_drvdata(dev));
    state().removes++;
    state().bound--;
    del_gendisk(t->disk);
    if (!--t->refs) Free(t);
    return 0;
}

int __init TupperInit() {
    g_fops.owner = THIS_MODULE;
    g_template.owner = THIS_MODULE;
    g_template.gendrv.owner = THIS_MODULE;
    g_indexes = 0;
    int major = register_blkdev(0, "tud");
    if (major < 0) return -ENODEV;
    // Registering the driver can call Probe at once for devices already present, and Probe reads
    // this major.
    state().major = major;
    int err = scsi_register_driver(&g_template.gendrv);
    if (err) unregister_blkdev(static_cast<unsigned>(major), "tud");
    return err;
}

void __exit TupperExit() {
    // Goes first so that bound disks are removed while the major is still registered.
    scsi_unregister_driver(&g_template.gendrv);
    unregister_blkdev(static_cast<unsigned>(state().major), "tud");
}
}  // namespace

State& state() {
    if (!g_state) g_state = new State();
    return *g_state;
}

void Reset() {
    delete g_state;
    g_state = new State();
}

}  // namespace tupper

module_init(tupper::TupperInit);
module_exit(tupper::TupperExit);
