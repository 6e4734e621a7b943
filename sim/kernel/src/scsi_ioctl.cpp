// ioctls of SCSI devices, medium removal and the BIOS geometry helper.
#include "scsi_internal.h"
#include "state.h"

#include <linux/sched.h>
#include <asm/uaccess.h>
#include <scsi/scsi_eh.h>
#include <scsi/scsi_ioctl.h>
#include <scsi/scsicam.h>

using namespace sim::detail;

namespace {
// Answers the ioctls common to all SCSI devices, passes others to the host driver, locks or
// unlocks a removable medium and computes a disk geometry from its size. Only the medium lock
// sends a command to the device, with the time-out and retry count below.
constexpr int kIoctlTimeout = 10 * HZ;
constexpr int kIoctlRetries = 5;
}  // namespace

int scsi_ioctl(struct scsi_device* sdev, int cmd, void __user* arg) {
    if (!sdev) return -ENXIO;
    // Nobody else uses the device while its host recovers from errors.
    if (!scsi_block_when_processing_errors(sdev)) return -ENODEV;
    switch (cmd) {
    case SCSI_IOCTL_GET_IDLUN: {
        struct scsi_idlun idlun;
        // One byte each, from the lowest: id, lun, channel, host. Id 3, lun 1, channel 0 on host 2
        // gives 0x02000103.
        idlun.dev_id = (sdev->id & 0xff) | ((sdev->lun & 0xff) << 8) | ((sdev->channel & 0xff) << 16) |
                       ((sdev->host->host_no & 0xffu) << 24);
        idlun.host_unique_id = sdev->host->unique_id;
        return copy_to_user(arg, &idlun, sizeof(idlun)) ? -EFAULT : 0;
    }
    case SCSI_IOCTL_GET_BUS_NUMBER:
        return put_user(static_cast<int>(sdev->host->host_no), static_cast<int __user*>(arg));
    default:
        if (sdev->host->hostt->ioctl) return sdev->host->hostt->ioctl(sdev, cmd, arg);
    }
    return -EINVAL;
}

int scsi_nonblockable_ioctl(struct scsi_device*, int, void __user*, struct file*) { return -ENODEV; }

int scsi_set_medium_removal(struct scsi_device* sdev, char state) {
    if (!sdev->removable) return 0;
    const unsigned char cdb[6] = {ALLOW_MEDIUM_REMOVAL, 0, 0, 0, static_cast<unsigned char>(state), 0};
    int ret = ScsiExecute(sdev, cdb, sizeof(cdb), nullptr, 0, DMA_NONE, kIoctlTimeout, kIoctlRetries, nullptr);
    if (ret) {
        printk(KERN_INFO "ioctl_internal_command: <%d %d %d %d> return code = %x\n", sdev->host->host_no,
               sdev->channel, sdev->id, sdev->lun, ret);
    } else {
        // Changed only after the device accepted the command, so a failure leaves the last known
        // lock state.
        sdev->locked = state == SCSI_REMOVAL_PREVENT;
    }
    return ret;
}

// Fills ip with heads, sectors and cylinders. A disk of 2097152 sectors gives 1024 after the
// shift, so 64 heads and 32 sectors apply and 2097152 / 2048 makes 1024 cylinders. Larger disks
// use 255 and 63, with cylinders capped at 65535.
int scsicam_bios_param(struct block_device*, sector_t capacity, int* ip) {
    // No partition table is consulted: the usual translation by size.
    if ((capacity >> 11) > 65534) {
        ip[0] = 255;
        ip[1] = 63;
    } else {
        ip[0] = 64;
        ip[1] = 32;
    }
    if (capacity > 65535ULL * 63 * 255)
        ip[2] = 65535;
    else
        ip[2] = static_cast<int>(capacity / static_cast<unsigned>(ip[0] * ip[1]));
    return 0;
}
