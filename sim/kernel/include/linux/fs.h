// Files, inodes and block device nodes as far as /proc handlers, ioctls and block drivers see them.
#ifndef _LINUX_FS_H
#define _LINUX_FS_H

#include <fcntl.h>

#include <linux/types.h>
#include <linux/kdev_t.h>
#include <linux/list.h>

struct block_device;
struct gendisk;
struct module;

#define READ 0
#define WRITE 1
#define FMODE_READ 1
#define FMODE_WRITE 2

struct inode {
    unsigned long i_ino;
    umode_t i_mode;
    void* i_private;
    dev_t i_rdev;
    struct block_device* i_bdev;
};

struct file {
    struct inode* f_inode;
    unsigned int f_flags;
    mode_t f_mode;
    loff_t f_pos;
    void* private_data;
};

// A block device node while it is open.  Opens and closes of the whole disk reach the disk's
// operations every time.
struct block_device {
    dev_t bd_dev;
    struct inode* bd_inode;
    int bd_openers;
    struct block_device* bd_contains;  // the whole disk (itself: no partitions here)
    struct gendisk* bd_disk;
    unsigned bd_block_size;
};

struct block_device_operations {
    int (*open)(struct inode*, struct file*);
    int (*release)(struct inode*, struct file*);
    int (*ioctl)(struct inode*, struct file*, unsigned, unsigned long);
    long (*unlocked_ioctl)(struct file*, unsigned, unsigned long);
    long (*compat_ioctl)(struct file*, unsigned, unsigned long);
    int (*media_changed)(struct gendisk*);
    int (*revalidate_disk)(struct gendisk*);
    struct module* owner;
};

// major 0 asks for a free major (returned); a given major returns 0 or -EBUSY.
int register_blkdev(unsigned int major, const char* name);
int unregister_blkdev(unsigned int major, const char* name);
#define BDEVNAME_SIZE 32
const char* bdevname(struct block_device* bdev, char* buf);
int check_disk_change(struct block_device* bdev);

#endif
