// Shared internals of the SCSI midlayer, the block layer and the "sd" disk driver.
#ifndef SIM_KERNEL_SCSI_INTERNAL_H
#define SIM_KERNEL_SCSI_INTERNAL_H

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <linux/blkdev.h>
#include <linux/fs.h>
#include <linux/genhd.h>
#include <linux/interrupt.h>
#include <linux/timer.h>
#include <scsi/scsi.h>
#include <scsi/scsi_cmnd.h>
#include <scsi/scsi_device.h>
#include <scsi/scsi_driver.h>
#include <scsi/scsi_host.h>
#include <scsi/scsi_request.h>

struct proc_dir_entry;

// The completion the midlayer hands to queuecommand.
void scsi_done(struct scsi_cmnd* cmd);

namespace sim::detail {

// ---- state of one boot ---------------------------------------------------------------------------
struct ScsiState {
    bool started = false;
    unsigned next_host_no = 0;
    std::vector<Scsi_Host*> hosts;              // allocated and not yet released, by host number
    std::vector<scsi_device*> bus;              // registered with the upper drivers, in order
    std::vector<struct device_driver*> drivers; // upper drivers, in registration order
    std::deque<scsi_cmnd*> done_q;              // completed by the driver, for the SCSI softirq
    std::set<scsi_cmnd*> in_driver;             // given to a driver and not yet done
    struct proc_dir_entry* proc_scsi = nullptr;
    std::set<scsi_host_template*> templates;  // seen in this boot
};
ScsiState& Scsi();

struct BlockData;
using StageReady = std::function<bool(int error)>;  // see BlockDataStageAsync

struct OpenFile {
    struct file* file;
    struct block_device* bdev;
    struct gendisk* disk;
};
struct BlockState {
    struct Major {
        std::string name;
        bool internal;  // registered by the stand-in itself
    };
    std::map<unsigned, Major> majors;
    int fail_register_err = 0;
    int fail_register_count = 0;
    std::vector<gendisk*> disks;                    // added and not yet deleted
    std::map<gendisk*, block_device*> bdevs;        // nodes open at least once
    std::map<int, OpenFile> files;                  // descriptors of user processes
    bool highmem = false;
    uint64_t generation = 1;
    std::function<void(uint64_t)> change_handler;
    // Staged data of user transfers (BlockDataStage).
    struct StageWaiter {
        BlockData* data;
        size_t bytes;
        unsigned flags;
        StageReady ready;
        bool was_short = false;
        unsigned long short_since = 0;  // jiffies
    };
    bool stage_set_up = false;
    size_t staged_bytes = 0, staged_count = 0;
    std::deque<StageWaiter> stage_waiting;
    bool stage_short = false;    // the first waiter found no memory: it waits for the retry
    bool stage_running = false;  // a pass over the waiters is in progress
    struct timer_list stage_retry;
    struct tasklet_struct stage_pass;
};
BlockState& Block();

void ScsiReset();  // boot and halt
void BlockReset();
void ScsiEnsureStarted();
void ScsiShutdownDevices();  // system shut-down: upper drivers' shutdown hooks

// The listings changed (device or disk added or gone, binding, capacity).
void ListingChanged();

// Runs `fn` now when the caller may sleep, else in a kernel thread of its own: releases stop
// threads and remove /proc entries, which interrupt context must not do.
void ScsiRunInProcess(const char* name, std::function<void()> fn);

// ---- references (a final put outside process context is finished in a kernel thread) -------
void ScsiHostGetRef(Scsi_Host* shost);
void ScsiHostPutRef(Scsi_Host* shost);
void ScsiDeviceGetRef(scsi_device* sdev);
void ScsiDevicePutRef(scsi_device* sdev);

// ---- commands and queues (scsi_lib.cpp) -----------------------------------------------------
constexpr int kCmdOfflined = 1;  // recovery gave the device up: end with DID_NO_CONNECT
request_queue_t* ScsiAllocQueue(scsi_device* sdev);
void ScsiFreeQueue(request_queue_t* q);
void ScsiRunHostQueues(Scsi_Host* shost, scsi_device* first);
// Gives a command back to its queue (busy answer, or a retry after recovery).
void ScsiQueueInsert(scsi_cmnd* cmd, int reason);
void ScsiSoftirq(struct softirq_action*);
void ScsiDelayTimer(unsigned long data);
void ScsiHostUnblockTimer(unsigned long data);
// Sends one command on the device and sleeps until it is done; the result (0 = good).  The
// sense data is copied to `sense` (SCSI_SENSE_BUFFERSIZE bytes) when given.
int ScsiExecute(scsi_device* sdev, const unsigned char* cdb, int cdb_len, void* buffer, unsigned bufflen,
                enum dma_data_direction dir, int timeout, int retries, unsigned char* sense);
bool ScsiSenseIsFixed(const unsigned char* sense);

// ---- error handling (scsi_error.cpp) ----------------------------------------------------------
void ScsiTimesOut(unsigned long data);
int ScsiErrorHandler(void* data);
void ScsiEhWakeup(Scsi_Host* shost);

// ---- devices and the upper-driver bus (scsi_scan.cpp) -------------------------------------------
void ScsiBusAddDevice(scsi_device* sdev);
void ScsiBusDelDevice(scsi_device* sdev);
int ScsiProcScsiRead(char* page, char** start, off_t off, int count, int* eof, void* data);
int ScsiProcScsiWrite(struct file* file, const char __user* buffer, unsigned long length, void* data);
// Devices of the host, each with a reference the caller drops: all of them, or only those not
// removed (state other than SDEV_DEL and SDEV_CANCEL).
std::vector<scsi_device*> ScsiHostDevicesRef(Scsi_Host* shost, bool live_only);

// ---- block layer (blk_core.cpp) ---------------------------------------------------------------
// Data of a block request: whole pages (the last one possibly partial), from high memory when
// the test switch asks.
struct BlockData {
    std::vector<struct page*> pages;
    std::vector<std::pair<struct page*, unsigned>> blocks;  // allocations: first page, order
    size_t bytes = 0;
};
// ---- staged data of user transfers -------------------------------------------------------------
// The data of a transfer from user space (read, write, SG_IO, a submitted transfer) is staged
// in kernel pages while its requests are in flight.  The machine bounds what all of them hold
// together, as a kernel's request queues bound what is queued: at most the room's bytes
// (MachineConfig::transfer_room_bytes) and kStagedTransfersMax transfers; one that finds no
// room waits, in arrival order, until earlier ones give theirs back.  When memory is short
// all the same, the first waiter is tried again at every jiffy, and after kStageGiveUpJiffies
// it ends with -ENOMEM.
constexpr size_t kStagedTransfersMax = 1024;
constexpr unsigned long kStageGiveUpJiffies = 10 * HZ;
enum StageFlags : unsigned {
    kStageContiguous = 1,  // physically contiguous blocks of up to 64 KB where memory allows (one
                           // segment each on a clustering queue), else page by page as the page
                           // cache would
    kStageZeroed = 2,      // the pages start as zeroes
    kStageHeld = 4,        // `data` holds its staged pages already (lent ones given back with a
                           // transfer): it waits for no room, only for memory for its requests,
                           // ahead of the waiters for room
};
// `ready(0)`: `data` holds the pages; it returns false when the transfer could not start after
// all (memory short for its requests: it has given nothing back, the pages go now) and is
// tried again later, first in line.  `ready(-ENOMEM)`: memory stayed short; nothing is held.
// Runs on the CPU, in the caller (when nothing waits before it) or later from a tasklet or
// timer; never sleeps.
void BlockDataStageAsync(BlockData* data, size_t bytes, unsigned flags, StageReady ready);
// Process context: waits for the pages.  0, or -ENOMEM.
int BlockDataStage(BlockData* data, size_t bytes, unsigned flags);
// Gives staged pages back and lets waiting transfers in.  Any context.
void BlockDataUnstage(BlockData* data);
// The transfer room's bound in bytes.
size_t BlockStageRoomBytes();
// Frees pages (staged ones go through BlockDataUnstage).
void BlockDataFree(BlockData* d);
// Copies between a user buffer and the pages, from byte `off` of the data.  0 or -EFAULT.
int BlockDataFromUser(BlockData* d, size_t off, const void __user* src, size_t n);
int BlockDataToUser(BlockData* d, size_t off, void __user* dst, size_t n);
// How many of `bytes` from `first_byte` of the data one request may carry under the queue's
// sector and segment limits (whole sectors).
size_t BlockRequestFit(request_queue_t* q, const BlockData& d, size_t first_byte, size_t bytes);
// Gives a request the bytes [first_byte, first_byte + bytes) of the data; false when the queue's
// segment limits are exceeded or memory is short.
bool BlockRequestSetData(request_queue_t* q, struct request* rq, const BlockData& d, size_t first_byte,
                         size_t bytes, gfp_t gfp = GFP_KERNEL);
// Queues the request and runs the queue.
void BlockQueueRequest(request_queue_t* q, struct request* rq, bool at_head);
// Queues the requests together (as a plugged queue collects them), then runs the queue once.
void BlockQueueRequests(request_queue_t* q, struct request* const* rqs, size_t n, bool at_head);
std::vector<gendisk*> BlockDisks();
// A major of the stand-in's own drivers (not counted as a leak, never failed by injection).
int BlockRegisterMajorInternal(unsigned major, const char* name);

// ---- sd (sd.cpp) -------------------------------------------------------------------------------
void SdRegister();

}  // namespace sim::detail

#endif
