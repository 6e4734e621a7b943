// Files as far as /proc handlers and ioctls see them.
#ifndef _LINUX_FS_H
#define _LINUX_FS_H

#include <linux/types.h>
#include <linux/list.h>

struct inode {
    unsigned long i_ino;
    umode_t i_mode;
    void* i_private;
};

struct file {
    struct inode* f_inode;
    unsigned int f_flags;
    mode_t f_mode;
    loff_t f_pos;
    void* private_data;
};

#endif
