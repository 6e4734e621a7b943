// Requests the midlayer and upper drivers send on their own behalf (capacity, INQUIRY ...):
// one kernel buffer, no scatterlist.
#ifndef _SCSI_SCSI_REQUEST_H
#define _SCSI_SCSI_REQUEST_H

#include <linux/dma-mapping.h>
#include <linux/types.h>
#include <scsi/scsi.h>

struct request;
struct scsi_cmnd;
struct scsi_device;

struct scsi_request {
    int sr_magic;
    int sr_result;  // the command's result once done (DRIVER_ERROR when it never ran)
    struct scsi_device* sr_device;
    struct scsi_cmnd* sr_command;  // while the command is on its way
    struct request* sr_request;
    void* sr_buffer;
    unsigned sr_bufflen;
    unsigned char sr_cmd_len;  // 0: from the operation code's group
    unsigned char sr_cmnd[MAX_COMMAND_SIZE];
    unsigned char sr_sense_buffer[SCSI_SENSE_BUFFERSIZE];
    enum dma_data_direction sr_data_direction;
    unsigned short sr_use_sg;
    unsigned sr_underflow;
    unsigned sr_allowed;
    int sr_timeout_per_command;
    void (*sr_done)(struct scsi_cmnd*);
};

struct scsi_request* scsi_allocate_request(struct scsi_device* sdev, gfp_t gfp);
void scsi_release_request(struct scsi_request* sreq);
// Sends the command and sleeps until it is done (process context).
void scsi_wait_req(struct scsi_request* sreq, const void* cmnd, void* buffer, unsigned bufflen, int timeout,
                   int retries);
// Sends the command; `done` runs at completion with the command (which the midlayer frees after).
void scsi_do_req(struct scsi_request* sreq, const void* cmnd, void* buffer, unsigned bufflen,
                 void (*done)(struct scsi_cmnd*), int timeout, int retries);

#endif
