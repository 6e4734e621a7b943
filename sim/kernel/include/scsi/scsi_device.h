// SCSI devices (one per host, channel, id and lun that answered the scan).
#ifndef _SCSI_SCSI_DEVICE_H
#define _SCSI_SCSI_DEVICE_H

#include <linux/device.h>
#include <linux/list.h>
#include <linux/spinlock.h>
#include <linux/timer.h>
#include <linux/types.h>
#include <asm/atomic.h>

struct request_queue;
struct scsi_cmnd;
struct Scsi_Host;

enum scsi_device_state {
    SDEV_CREATED = 1,  // being scanned: only the midlayer's own commands pass
    SDEV_RUNNING,
    SDEV_CANCEL,       // being removed
    SDEV_DEL,          // removed; lives on while references remain
    SDEV_QUIESCE,
    SDEV_OFFLINE,      // given up by error recovery
    SDEV_BLOCK,
};

struct scsi_device {
    struct Scsi_Host* host;
    struct request_queue* request_queue;
    struct list_head siblings;  // in the host's __devices
    unsigned short device_busy; // commands given to the driver
    spinlock_t sdev_lock;                 // the request queue's lock
    spinlock_t list_lock;                 // guards cmd_list
    struct list_head cmd_list;            // commands allocated for this device
    unsigned short queue_depth;
    unsigned short last_queue_full_depth;
    unsigned int id, lun, channel;
    unsigned int manufacturer;
    unsigned sector_size;
    void* hostdata;
    char devfs_name[64];
    char type;
    char scsi_level;
    char inq_periph_qual;
    unsigned char inquiry_len;
    unsigned char* inquiry;  // the INQUIRY data of the scan
    char* vendor;            // 8 bytes inside inquiry (not terminated)
    char* model;             // 16 bytes
    char* rev;               // 4 bytes
    unsigned char current_tag;
    unsigned int sdev_bflags;
    unsigned writeable : 1;
    unsigned removable : 1;
    unsigned changed : 1;
    unsigned busy : 1;
    unsigned lockable : 1;
    unsigned locked : 1;
    unsigned borken : 1;
    unsigned disconnect : 1;
    unsigned soft_reset : 1;
    unsigned sdtr : 1;
    unsigned wdtr : 1;
    unsigned ppr : 1;
    unsigned tagged_supported : 1;
    unsigned simple_tags : 1;
    unsigned ordered_tags : 1;
    unsigned single_lun : 1;
    unsigned was_reset : 1;
    unsigned expecting_cc_ua : 1;
    unsigned use_10_for_rw : 1;
    unsigned use_10_for_ms : 1;
    unsigned skip_ms_page_8 : 1;
    unsigned skip_ms_page_3f : 1;
    unsigned use_192_bytes_for_3f : 1;
    unsigned no_start_on_add : 1;
    unsigned allow_restart : 1;
    unsigned no_uld_attach : 1;
    unsigned select_no_atn : 1;
    unsigned fix_capacity : 1;
    unsigned retry_hwerror : 1;
    unsigned int device_blocked;  // nonzero: the driver answered device busy
    unsigned int max_device_blocked;
    atomic_t iorequest_cnt;
    atomic_t iodone_cnt;
    atomic_t ioerr_cnt;
    int timeout;
    struct device sdev_gendev;  // bound upper driver, drvdata
    enum scsi_device_state sdev_state;
    int sim_refs;                       // references (0 releases the device)
    int sim_on_bus;                     // registered with the upper drivers
    struct timer_list sim_delay_timer;  // retries a deferred or busy device after 3 jiffies
    unsigned long sdev_data[0] __attribute__((aligned(sizeof(unsigned long))));
};

#define to_scsi_device(d) container_of(d, struct scsi_device, sdev_gendev)
#define shost_for_each_device(sdev, shost) \
    for ((sdev) = __scsi_iterate_devices((shost), NULL); (sdev); (sdev) = __scsi_iterate_devices((shost), (sdev)))

struct scsi_device* __scsi_iterate_devices(struct Scsi_Host* shost, struct scsi_device* prev);
int scsi_device_get(struct scsi_device* sdev);
void scsi_device_put(struct scsi_device* sdev);
struct scsi_device* scsi_device_lookup(struct Scsi_Host* shost, uint channel, uint id, uint lun);
struct scsi_device* scsi_add_device(struct Scsi_Host* shost, uint channel, uint id, uint lun);
void scsi_remove_device(struct scsi_device* sdev);
void scsi_adjust_queue_depth(struct scsi_device* sdev, int tagged, int tags);
int scsi_track_queue_full(struct scsi_device* sdev, int depth);
int scsi_device_set_state(struct scsi_device* sdev, enum scsi_device_state state);
void scsi_rescan_device(struct device* dev);
int scsi_set_medium_removal(struct scsi_device* sdev, char state);

static inline int scsi_device_online(struct scsi_device* sdev) { return sdev->sdev_state != SDEV_OFFLINE; }

#endif
