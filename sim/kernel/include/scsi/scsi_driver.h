// Upper drivers (disk, configuration device ...) that bind to SCSI devices.
#ifndef _SCSI_SCSI_DRIVER_H
#define _SCSI_SCSI_DRIVER_H

#include <linux/device.h>
#include <linux/types.h>

struct module;
struct scsi_cmnd;

struct scsi_driver {
    struct module* owner;
    // probe(dev) returns 0 to bind; remove and shutdown get the bound device.
    struct device_driver gendrv;
    // Prepares a command for a file-system or passthrough request; 0 refuses it (the request
    // fails with -EIO).
    int (*init_command)(struct scsi_cmnd*);
    void (*rescan)(struct device*);
    int (*issue_flush)(struct device*, sector_t*);
};
#define to_scsi_driver(drv) container_of((drv), struct scsi_driver, gendrv)

// Registers the driver and probes every device not yet bound; later devices are probed as
// they appear.
int scsi_register_driver(struct device_driver* drv);
// Removes the driver from every device bound to it, then forgets it.
void scsi_unregister_driver(struct device_driver* drv);

#endif
