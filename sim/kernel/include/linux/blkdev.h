// Request queues and requests.  One queue per SCSI device; requests carry either file-system
// reads and writes (sector, count, pages) or a passthrough command (REQ_BLOCK_PC).
#ifndef _LINUX_BLKDEV_H
#define _LINUX_BLKDEV_H

#include <linux/completion.h>
#include <linux/fs.h>
#include <linux/genhd.h>
#include <linux/list.h>
#include <linux/spinlock.h>
#include <linux/types.h>
#include <asm/param.h>

struct page;
struct scatterlist;

// One piece of a request's data.
struct bio_vec {
    struct page* bv_page;
    unsigned int bv_len;
    unsigned int bv_offset;
};

enum rq_flag_bits {
    __REQ_RW,  // set: write
    __REQ_FAILFAST,
    __REQ_SOFTBARRIER,
    __REQ_HARDBARRIER,
    __REQ_CMD,  // file-system request
    __REQ_NOMERGE,
    __REQ_STARTED,
    __REQ_DONTPREP,  // already prepared (req->special holds the command)
    __REQ_QUEUED,
    __REQ_PC,
    __REQ_BLOCK_PC,  // passthrough SCSI command
    __REQ_SENSE,
    __REQ_FAILED,
    __REQ_QUIET,
    __REQ_SPECIAL,  // the midlayer's own request (req->special holds its scsi_request)
    __REQ_NR_BITS,
};
#define REQ_RW (1UL << __REQ_RW)
#define REQ_FAILFAST (1UL << __REQ_FAILFAST)
#define REQ_SOFTBARRIER (1UL << __REQ_SOFTBARRIER)
#define REQ_HARDBARRIER (1UL << __REQ_HARDBARRIER)
#define REQ_CMD (1UL << __REQ_CMD)
#define REQ_NOMERGE (1UL << __REQ_NOMERGE)
#define REQ_STARTED (1UL << __REQ_STARTED)
#define REQ_DONTPREP (1UL << __REQ_DONTPREP)
#define REQ_QUEUED (1UL << __REQ_QUEUED)
#define REQ_PC (1UL << __REQ_PC)
#define REQ_BLOCK_PC (1UL << __REQ_BLOCK_PC)
#define REQ_SENSE (1UL << __REQ_SENSE)
#define REQ_FAILED (1UL << __REQ_FAILED)
#define REQ_QUIET (1UL << __REQ_QUIET)
#define REQ_SPECIAL (1UL << __REQ_SPECIAL)

#define BLK_MAX_CDB 16
#define BLKPREP_OK 0
#define BLKPREP_KILL 1
#define BLKPREP_DEFER 2

typedef struct request_queue request_queue_t;
typedef void(request_fn_proc)(request_queue_t* q);
typedef int(prep_rq_fn)(request_queue_t*, struct request*);
typedef void(rq_end_io_fn)(struct request*);

struct request {
    struct list_head queuelist;
    unsigned long flags;
    sector_t sector;  // file-system requests: first sector and count (512 bytes)
    unsigned long nr_sectors;
    unsigned int current_nr_sectors;
    int errors;  // passthrough: the command's result
    request_queue_t* q;
    struct gendisk* rq_disk;
    unsigned short nr_phys_segments;
    unsigned short nr_hw_segments;
    int tag;
    char* buffer;
    int ref_count;
    unsigned int cmd_len;
    unsigned char cmd[BLK_MAX_CDB];
    unsigned int data_len;  // passthrough: bytes to move; after completion the residue
    void* data;             // passthrough without pages: one kernel buffer
    unsigned int sense_len;
    void* sense;  // passthrough: where the sense data goes (SCSI_SENSE_BUFFERSIZE bytes)
    unsigned int timeout;  // jiffies; 0 = the driver's default
    void* special;
    struct completion* waiting;
    rq_end_io_fn* end_io;
    void* end_io_data;
    struct bio_vec* sim_bvec;  // the data pages
    unsigned int sim_nr_bvec;
    unsigned int sim_done_bytes;
    int sim_error;  // 0, or the negative errno the request ended with
};

#define QUEUE_FLAG_CLUSTER 0  // merge physically adjacent pages into one segment
#define QUEUE_FLAG_QUEUED 1
#define QUEUE_FLAG_STOPPED 2
#define QUEUE_FLAG_DEAD 5

struct request_queue {
    struct list_head queue_head;
    request_fn_proc* request_fn;
    int (*prep_rq_fn)(request_queue_t*, struct request*);
    void* queuedata;
    spinlock_t* queue_lock;
    unsigned long queue_flags;
    unsigned short max_sectors;
    unsigned short max_hw_sectors;
    unsigned short max_phys_segments;
    unsigned short max_hw_segments;
    unsigned short hardsect_size;
    unsigned int max_segment_size;
    unsigned long seg_boundary_mask;
    unsigned int dma_alignment;
    u64 bounce_limit;
    unsigned int sg_timeout;  // jiffies (SG_SET_TIMEOUT)
    unsigned int sg_reserved_size;
    int sim_running;  // the request function is running (it is not entered twice)
    int sim_rerun;    // ... and should run once more when it returns
};

#define MAX_PHYS_SEGMENTS 128
#define MAX_HW_SEGMENTS 128
#define SAFE_MAX_SECTORS 255
#define MAX_SEGMENT_SIZE 65536
#define BLK_DEFAULT_TIMEOUT (60 * HZ)
#define BLK_BOUNCE_HIGH 0xffffffffULL
#define BLK_BOUNCE_ANY (~0ULL)

#define rq_data_dir(rq) ((int)((rq)->flags & 1))
#define blk_fs_request(rq) ((rq)->flags & REQ_CMD)
#define blk_pc_request(rq) ((rq)->flags & REQ_BLOCK_PC)
#define blk_noretry_request(rq) ((rq)->flags & REQ_FAILFAST)
#define blk_queue_cluster(q) (((q)->queue_flags >> QUEUE_FLAG_CLUSTER) & 1)

request_queue_t* blk_init_queue(request_fn_proc* rfn, spinlock_t* lock);
void blk_cleanup_queue(request_queue_t* q);
void blk_queue_prep_rq(request_queue_t* q, prep_rq_fn* pfn);
void blk_queue_max_sectors(request_queue_t* q, unsigned short max_sectors);
void blk_queue_max_phys_segments(request_queue_t* q, unsigned short max);
void blk_queue_max_hw_segments(request_queue_t* q, unsigned short max);
void blk_queue_max_segment_size(request_queue_t* q, unsigned int max);
void blk_queue_hardsect_size(request_queue_t* q, unsigned short size);
void blk_queue_segment_boundary(request_queue_t* q, unsigned long mask);
void blk_queue_bounce_limit(request_queue_t* q, u64 dma_addr);
void blk_queue_dma_alignment(request_queue_t* q, int mask);
static inline unsigned short queue_hardsect_size(request_queue_t* q) {
    return q->hardsect_size ? q->hardsect_size : 512;
}

struct request* blk_get_request(request_queue_t* q, int rw, gfp_t gfp);
void blk_put_request(struct request* rq);
// Queues the request (at the head or tail) and runs the queue.
void blk_insert_request(request_queue_t* q, struct request* rq, int at_head, void* data);
// Puts a dequeued request back at the head of its queue.
void blk_requeue_request(request_queue_t* q, struct request* rq);
// Queues the request, runs the queue and sleeps until the request ends; 0 or -EIO.
int blk_execute_rq(request_queue_t* q, struct gendisk* disk, struct request* rq);
// The next request to start, prepared (NULL when none is ready).  Queue lock held.
struct request* elv_next_request(request_queue_t* q);
void blkdev_dequeue_request(struct request* rq);
// Runs the request function (queue lock taken here).
void blk_run_queue(request_queue_t* q);
// Fills sg from the request's pages, merging adjacent ones where the queue allows; the count.
int blk_rq_map_sg(request_queue_t* q, struct request* rq, struct scatterlist* sg);
// Segments the request's pages make under the queue's rules.
int blk_rq_count_segments(request_queue_t* q, struct request* rq);
// nr_bytes of the request are done (uptodate) or failed; nonzero while bytes remain.
int end_that_request_chunk(struct request* rq, int uptodate, int nr_bytes);
void end_that_request_last(struct request* rq);

// SG_IO and the other SCSI command ioctls of a disk; -ENOTTY for anything else.
int scsi_cmd_ioctl(struct file* file, struct gendisk* disk, unsigned int cmd, void __user* arg);

#endif
