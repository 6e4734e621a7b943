// The SCSI generic request header of SG_IO and the sg ioctl numbers.  Only the stand-in reads
// the header, so its pointers are native.
#ifndef _SCSI_SG_H
#define _SCSI_SG_H

#include <linux/types.h>

typedef struct sg_io_hdr {
    int interface_id;  // 'S'
    int dxfer_direction;
    unsigned char cmd_len;
    unsigned char mx_sb_len;
    unsigned short iovec_count;
    unsigned int dxfer_len;
    void __user* dxferp;
    unsigned char __user* cmdp;
    void __user* sbp;
    unsigned int timeout;  // milliseconds; 0 = the device's default
    unsigned int flags;
    int pack_id;
    void __user* usr_ptr;
    unsigned char status;
    unsigned char masked_status;
    unsigned char msg_status;
    unsigned char sb_len_wr;
    unsigned short host_status;
    unsigned short driver_status;
    int resid;
    unsigned int duration;  // milliseconds
    unsigned int info;
} sg_io_hdr_t;

#define SG_DXFER_NONE (-1)
#define SG_DXFER_TO_DEV (-2)
#define SG_DXFER_FROM_DEV (-3)
#define SG_DXFER_TO_FROM_DEV (-4)
#define SG_DXFER_UNKNOWN (-5)

#define SG_FLAG_DIRECT_IO 1
#define SG_FLAG_LUN_INHIBIT 2
#define SG_FLAG_NO_DXFER 0x10000

#define SG_INFO_OK_MASK 0x1
#define SG_INFO_OK 0x0
#define SG_INFO_CHECK 0x1

#define SG_SET_TIMEOUT 0x2201
#define SG_GET_TIMEOUT 0x2202
#define SG_EMULATED_HOST 0x2203
#define SG_SET_RESERVED_SIZE 0x2275
#define SG_GET_RESERVED_SIZE 0x2272
#define SG_GET_VERSION_NUM 0x2282
#define SG_IO 0x2285

#endif
