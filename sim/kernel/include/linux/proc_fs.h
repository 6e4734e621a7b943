// The /proc file system: directories and files with read_proc/write_proc handlers.
#ifndef _LINUX_PROC_FS_H
#define _LINUX_PROC_FS_H

#include <linux/fs.h>
#include <linux/stat.h>
#include <asm/atomic.h>

struct module;
struct file;

// The handler writes its text to page, returns the number of bytes and sets *eof when nothing
// follows. This names a function type, not a pointer, which is why proc_dir_entry declares its
// member with a star.
typedef int(read_proc_t)(char* page, char** start, off_t off, int count, int* eof, void* data);
// buffer is a user-space address and must be copied in before use. The handler returns the number
// of bytes it took or a negative error.
typedef int(write_proc_t)(struct file* file, const char __user* buffer, unsigned long count, void* data);

struct proc_dir_entry {
    unsigned int low_ino;
    unsigned short namelen;
    const char* name;
    mode_t mode;
    nlink_t nlink;
    uid_t uid;
    gid_t gid;
    unsigned long size;
    struct module* owner;
    struct proc_dir_entry *next, *parent, *subdir;
    void* data;
    read_proc_t* read_proc;
    write_proc_t* write_proc;
    atomic_t count;
    int deleted;
    int sim_internal;  // created by the stand-in itself (not counted as a leak)
};

extern struct proc_dir_entry proc_root;
extern struct proc_dir_entry* proc_root_driver;
extern struct proc_dir_entry* proc_net;
extern struct proc_dir_entry* proc_bus;

struct proc_dir_entry* create_proc_entry(const char* name, mode_t mode, struct proc_dir_entry* parent);
void remove_proc_entry(const char* name, struct proc_dir_entry* parent);
struct proc_dir_entry* proc_mkdir(const char* name, struct proc_dir_entry* parent);

static inline struct proc_dir_entry* create_proc_read_entry(const char* name, mode_t mode,
                                                            struct proc_dir_entry* base, read_proc_t* read_proc,
                                                            void* data) {
    // The entry exists before its handler and data are filled in. If creation fails nothing is
    // stored and the caller gets the null, so it has to check the result.
    struct proc_dir_entry* res = create_proc_entry(name, mode, base);
    if (res) {
        res->read_proc = read_proc;
        res->data = data;
    }
    return res;
}

#endif
