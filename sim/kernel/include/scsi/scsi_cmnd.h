// The midlayer's command: one per request handed to a low-level driver.
#ifndef _SCSI_SCSI_CMND_H
#define _SCSI_SCSI_CMND_H

#include <linux/dma-mapping.h>
#include <linux/list.h>
#include <linux/timer.h>
#include <linux/types.h>
#include <scsi/scsi.h>

struct request;
struct scatterlist;
struct scsi_device;
struct scsi_request;

// Scratch space of the low-level driver.
struct scsi_pointer {
    char* ptr;
    int this_residual;
    struct scatterlist* buffer;
    int buffers_residual;
    volatile int Status;
    volatile int Message;
    volatile int have_data_in;
    volatile int sent_command;
    volatile int phase;
};

struct scsi_cmnd {
    int sc_magic;
    struct scsi_device* device;
    unsigned short state;
    unsigned short owner;
    struct scsi_request* sc_request;  // set for the midlayer's own and synchronous commands
    struct list_head list;            // in the device's cmd_list
    struct list_head eh_entry;        // done queue or error-handler list
    int eh_state;
    int eh_eflags;
    void (*done)(struct scsi_cmnd*);  // the upper driver's completion
    unsigned long serial_number;
    unsigned long serial_number_at_timeout;
    int retries;
    int allowed;
    int timeout_per_command;  // jiffies
    int timeout_total;
    int timeout;
    unsigned char cmd_len;
    unsigned char old_cmd_len;
    enum dma_data_direction sc_data_direction;
    enum dma_data_direction sc_old_data_direction;
    unsigned short use_sg;  // elements of the scatterlist in request_buffer, 0 = one kernel buffer
    unsigned short old_use_sg;
    unsigned short sglist_len;
    unsigned short abort_reason;
    unsigned bufflen;
    void* buffer;
    unsigned underflow;
    unsigned old_underflow;
    unsigned transfersize;
    int resid;  // bytes not transferred, set by the driver
    struct request* request;
    unsigned char sense_buffer[SCSI_SENSE_BUFFERSIZE];
    struct timer_list eh_timeout;
    void (*scsi_done)(struct scsi_cmnd*);
    struct scsi_pointer SCp;
    unsigned char* host_scribble;
    int result;
    unsigned char tag;
    unsigned long pid;
    unsigned char cmnd[MAX_COMMAND_SIZE];
    unsigned request_bufflen;
    void* request_buffer;
    unsigned char data_cmnd[MAX_COMMAND_SIZE];
    int sim_flags;  // midlayer bookkeeping (owned by the driver, offlined by recovery)
};

struct scsi_cmnd* scsi_get_command(struct scsi_device* sdev, gfp_t gfp);
void scsi_put_command(struct scsi_cmnd* cmd);
// Ends the command's request: good_bytes transferred, the rest failed; block_bytes is the
// device's block size.  Passthrough requests get the result, sense and residue.
void scsi_io_completion(struct scsi_cmnd* cmd, unsigned int good_bytes, unsigned int block_bytes);
void scsi_finish_command(struct scsi_cmnd* cmd);

#endif
