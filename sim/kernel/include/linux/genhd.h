// Disks of the block layer.
#ifndef _LINUX_GENHD_H
#define _LINUX_GENHD_H

#include <linux/device.h>
#include <linux/fs.h>
#include <linux/list.h>
#include <linux/types.h>

struct request_queue;

#define GENHD_FL_REMOVABLE 1
#define GENHD_FL_DRIVERFS 2
#define GENHD_FL_CD 8
#define GENHD_FL_UP 16
#define GENHD_FL_SUPPRESS_PARTITION_INFO 32

struct gendisk {
    int major;
    int first_minor;
    int minors;
    char disk_name[32];  // the node's name, e.g. "sda"
    struct block_device_operations* fops;
    struct request_queue* queue;
    void* private_data;
    sector_t capacity;  // 512-byte sectors
    int flags;
    char devfs_name[64];
    int number;
    struct device* driverfs_dev;  // the device the disk presents (a SCSI device's sdev_gendev)
    int policy;
    int sim_refs;               // alloc_disk's reference, plus one per open
};

struct gendisk* alloc_disk(int minors);
// Makes the disk's nodes openable; the disk keeps its own references (put_disk drops alloc_disk's).
void add_disk(struct gendisk* disk);
// Nodes can no longer be opened; opened ones stay usable until closed.
void del_gendisk(struct gendisk* disk);
void put_disk(struct gendisk* disk);
struct gendisk* get_disk(struct gendisk* disk);
void set_capacity(struct gendisk* disk, sector_t size);
static inline sector_t get_capacity(struct gendisk* disk) { return disk->capacity; }
// First sector of the node within its disk (no partitions here: 0).
sector_t get_start_sect(struct block_device* bdev);
void set_disk_ro(struct gendisk* disk, int flag);

#endif
