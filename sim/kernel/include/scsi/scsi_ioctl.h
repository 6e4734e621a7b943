// ioctls of SCSI devices answered by the midlayer.
#ifndef _SCSI_SCSI_IOCTL_H
#define _SCSI_SCSI_IOCTL_H

#include <linux/types.h>
#include <scsi/scsi.h>

struct scsi_device;

// SCSI_IOCTL_GET_IDLUN: id | lun << 8 | channel << 16 | host_no << 24, and the host's unique id.
struct scsi_idlun {
    __u32 dev_id;
    __u32 host_unique_id;
};

// SCSI_IOCTL_GET_IDLUN and SCSI_IOCTL_GET_BUS_NUMBER; other commands go to the host
// template's ioctl, else -EINVAL.
int scsi_ioctl(struct scsi_device* sdev, int cmd, void __user* arg);
int scsi_nonblockable_ioctl(struct scsi_device* sdev, int cmd, void __user* arg, struct file* filp);

#endif
