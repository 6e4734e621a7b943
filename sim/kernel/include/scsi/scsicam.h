// BIOS geometry of a SCSI disk.
#ifndef _SCSI_SCSICAM_H
#define _SCSI_SCSICAM_H

#include <linux/types.h>

struct block_device;

// ip[0] heads, ip[1] sectors, ip[2] cylinders from the capacity (no partition table is read).
int scsicam_bios_param(struct block_device* bdev, sector_t capacity, int* ip);

#endif
