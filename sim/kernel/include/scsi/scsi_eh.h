// Error handling as upper drivers see it.
#ifndef _SCSI_SCSI_EH_H
#define _SCSI_SCSI_EH_H

struct scsi_device;

// Sleeps while the device's host is in error recovery; then whether the device is online.
int scsi_block_when_processing_errors(struct scsi_device* sdev);

#endif
