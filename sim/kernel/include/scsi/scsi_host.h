// SCSI hosts: the low-level driver's template and the midlayer's host object.
#ifndef _SCSI_SCSI_HOST_H
#define _SCSI_SCSI_HOST_H

#include <linux/device.h>
#include <linux/list.h>
#include <linux/spinlock.h>
#include <linux/timer.h>
#include <linux/types.h>
#include <linux/wait.h>
#include <asm/semaphore.h>

struct block_device;
struct module;
struct proc_dir_entry;
struct scsi_cmnd;
struct scsi_device;
struct Scsi_Host;
struct task_struct;
struct completion;

#define SG_NONE 0
#define SG_ALL 0xff
#define DISABLE_CLUSTERING 0
#define ENABLE_CLUSTERING 1

struct scsi_host_template {
    struct module* module;
    const char* name;
    // Text for the registration line "scsi%d : %s" (the name when absent).
    const char* (*info)(struct Scsi_Host*);
    int (*ioctl)(struct scsi_device* dev, int cmd, void __user* arg);
    // Called with the host lock held and interrupts off; returns 0 or SCSI_MLQUEUE_*_BUSY.
    int (*queuecommand)(struct scsi_cmnd*, void (*done)(struct scsi_cmnd*));
    // Error handlers: process context, host lock not held, may sleep; SUCCESS or FAILED.
    int (*eh_abort_handler)(struct scsi_cmnd*);
    int (*eh_device_reset_handler)(struct scsi_cmnd*);
    int (*eh_bus_reset_handler)(struct scsi_cmnd*);
    int (*eh_host_reset_handler)(struct scsi_cmnd*);
    int (*slave_alloc)(struct scsi_device*);
    int (*slave_configure)(struct scsi_device*);
    void (*slave_destroy)(struct scsi_device*);
    // Serves /proc/scsi/<proc_name>/<host_no>: (host, buffer, start, offset, length, write).
    int (*proc_info)(struct Scsi_Host*, char*, char**, off_t, int, int);
    int (*bios_param)(struct scsi_device*, struct block_device*, sector_t, int[]);
    const char* proc_name;
    struct proc_dir_entry* proc_dir;  // /proc/scsi/<proc_name>, while a host of this template lives
    int can_queue;
    int this_id;
    unsigned short sg_tablesize;
    unsigned short max_sectors;
    unsigned long dma_boundary;
    short cmd_per_lun;
    unsigned char present;  // hosts of this template alive
    unsigned unchecked_isa_dma : 1;
    unsigned use_clustering : 1;
    unsigned emulated : 1;
    unsigned skip_settle_delay : 1;
    unsigned ordered_flush : 1;
    unsigned int max_host_blocked;
};

enum scsi_host_state {
    SHOST_RUNNING = 1,
    SHOST_CANCEL,
    SHOST_DEL,
    SHOST_RECOVERY,
    SHOST_CANCEL_RECOVERY,
    SHOST_DEL_RECOVERY,
};

struct Scsi_Host {
    struct list_head __devices;  // every scsi_device of the host, in creation order
    struct list_head eh_cmd_q;   // commands waiting for the error handler
    struct task_struct* ehandler;
    struct semaphore eh_wait;    // raised to wake the error handler
    struct completion* eh_notify;
    int eh_kill;
    int eh_active;
    wait_queue_head_t host_wait;  // woken when error recovery ends
    struct scsi_host_template* hostt;
    unsigned short host_busy;   // commands given to the driver
    unsigned short host_failed;  // of those, commands waiting for the error handler
    unsigned short host_no;
    unsigned long last_reset;
    unsigned int max_id;
    unsigned int max_lun;
    unsigned int max_channel;
    unsigned int unique_id;
    unsigned char max_cmd_len;
    int this_id;
    int can_queue;
    short cmd_per_lun;
    unsigned short sg_tablesize;
    unsigned short max_sectors;
    unsigned long dma_boundary;
    unsigned long cmd_serial_number;
    unsigned long cmd_pid;
    unsigned unchecked_isa_dma : 1;
    unsigned use_clustering : 1;
    unsigned use_blk_tcq : 1;
    unsigned host_self_blocked : 1;
    unsigned reverse_ordering : 1;
    unsigned ordered_flush : 1;
    unsigned int host_blocked;  // nonzero: the driver answered busy; cleared by a completion or a timer
    unsigned int max_host_blocked;
    unsigned long base;
    unsigned long io_port;
    unsigned char n_io_port;
    unsigned char dma_channel;
    unsigned int irq;
    enum scsi_host_state shost_state;
    struct device shost_gendev;
    spinlock_t default_lock;
    spinlock_t* host_lock;
    struct semaphore scan_mutex;
    int sim_refs;                        // references (the host's own, its devices', lookups)
    struct timer_list sim_unblock_timer;  // ends a busy answer after 3 jiffies
    unsigned long hostdata[0] __attribute__((aligned(sizeof(unsigned long))));
};

#define class_to_shost(d) container_of(d, struct Scsi_Host, shost_classdev)
#define dev_to_shost(d) container_of(d, struct Scsi_Host, shost_gendev)

struct Scsi_Host* scsi_host_alloc(struct scsi_host_template* sht, int privsize);
int scsi_add_host(struct Scsi_Host* shost, struct device* dev);
void scsi_scan_host(struct Scsi_Host* shost);
void scsi_remove_host(struct Scsi_Host* shost);
struct Scsi_Host* scsi_host_get(struct Scsi_Host* shost);
void scsi_host_put(struct Scsi_Host* shost);
struct Scsi_Host* scsi_host_lookup(unsigned short hostnum);
int scsi_host_set_state(struct Scsi_Host* shost, enum scsi_host_state state);
void scsi_block_requests(struct Scsi_Host* shost);
void scsi_unblock_requests(struct Scsi_Host* shost);

static inline int scsi_host_in_recovery(struct Scsi_Host* shost) {
    return shost->shost_state == SHOST_RECOVERY || shost->shost_state == SHOST_CANCEL_RECOVERY ||
           shost->shost_state == SHOST_DEL_RECOVERY;
}
static inline struct device* scsi_get_device(struct Scsi_Host* shost) { return shost->shost_gendev.parent; }

#endif
