// The block layer: majors, disks, request queues and requests, and the pages that carry a
// request's data.
#include <algorithm>
#include <climits>
#include <cstring>

#include "scsi_internal.h"
#include "state.h"

#include <linux/highmem.h>
#include <linux/module.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <asm/scatterlist.h>
#include <asm/uaccess.h>
#include <sim/scsi_control.h>

namespace sim::detail {
namespace {
// Carries block requests to a queue's request function and back to whoever waits, and keeps the
// registries of majors and disks. Request data is staged first: BlockDataStageAsync queues a
// waiter, StagePass gives it pages once room allows, and BlockDataUnstage returns them and
// schedules the next pass. BlockRequestFit and BlockRequestSetData cut staged bytes into page
// pieces and count segments by the same merging rule. Drivers take requests with elv_next_request
// and finish them with end_that_request_last. Majors, disks and staging counters share the one
// BlockState, made on first use.
BlockState* g_block = nullptr;

// Works from the page frame number, so it also holds for a high memory page that has no kernel
// address.
uint64_t Phys(const struct bio_vec& v) { return (uint64_t(page_to_pfn(v.bv_page)) << PAGE_SHIFT) + v.bv_offset; }

// Whether `next` may extend the segment [start, start + len) under the queue's rules.
bool Mergeable(request_queue_t* q, uint64_t start, unsigned len, const struct bio_vec& next) {
    if (!blk_queue_cluster(q)) return false;
    if (len + next.bv_len > q->max_segment_size) return false;
    // Only physically adjacent pieces can share a segment, since a segment is one start address
    // and one length.
    if (start + len != Phys(next)) return false;
    uint64_t mask = q->seg_boundary_mask;
    // First and last byte must lie in the same boundary window. With mask 0xffff, a segment from
    // 0x1f000 to 0x20fff gives 0x1ffff against 0x2ffff and is refused.
    return (start | mask) == ((Phys(next) + next.bv_len - 1) | mask);
}

// Calls seg(first piece, start, length) for each segment the pieces make.
template <typename Fn>
int WalkSegments(request_queue_t* q, const struct bio_vec* v, unsigned n, Fn seg) {
    int count = 0;
    unsigned i = 0;
    while (i < n) {
        unsigned first = i;
        uint64_t start = Phys(v[i]);
        unsigned len = v[i].bv_len;
        // The test sees the length grown so far, so the size limit and the boundary apply to the
        // whole segment and not just to the new piece.
        for (++i; i < n && Mergeable(q, start, len, v[i]); ++i) len += v[i].bv_len;
        seg(first, start, len);
        ++count;
    }
    return count;
}

// The pieces of [first_byte, first_byte + bytes) of the data, one per page touched.
std::vector<struct bio_vec> Pieces(const BlockData& d, size_t first_byte, size_t bytes) {
    std::vector<struct bio_vec> v;
    size_t pos = first_byte, end = first_byte + bytes;
    while (pos < end) {
        // With 4096-byte pages, 5000 bytes from offset 1000 become 3096 bytes at offset 1000 of
        // page 0 and 1904 bytes at offset 0 of page 1. The range must lie within the staged pages;
        // nothing here checks it.
        size_t page = pos / PAGE_SIZE, off = pos % PAGE_SIZE;
        size_t len = std::min(PAGE_SIZE - off, end - pos);
        v.push_back(bio_vec{d.pages[page], static_cast<unsigned>(len), static_cast<unsigned>(off)});
        pos += len;
    }
    return v;
}

unsigned MaxSegments(request_queue_t* q) { return std::min(q->max_hw_segments, q->max_phys_segments); }

int RegisterMajor(unsigned major, const char* name, bool internal) {
    BlockState& b = Block();
    if (!name || !*name) return -EINVAL;
    int ret = 0;
    // Major 0 asks for a free number: the search goes from 254 down to 1 and the number found is
    // the return value. A fixed major returns 0 on success and must be below 4096 and unused.
    if (major == 0) {
        unsigned m = 254;
        while (m > 0 && b.majors.count(m)) --m;
        if (m == 0) {
            printk(KERN_ERR "register_blkdev: failed to get major for %s\n", name);
            return -EBUSY;
        }
        major = m;
        ret = static_cast<int>(m);
    } else if (major >= 4096) {
        return -EINVAL;
    } else if (b.majors.count(major)) {
        printk(KERN_ERR "register_blkdev: cannot get major %u for %s\n", major, name);
        return -EBUSY;
    }
    b.majors[major] = BlockState::Major{name, internal};
    // Internal majors stay out of the leak count; unregister_blkdev looks at the same stored flag,
    // so the two adjustments balance.
    if (!internal) LeakAdjust(&sim::LeakCounters::blkdev_majors, 1);
    return ret;
}
}  // namespace

BlockState& Block() {
    if (!g_block) g_block = new BlockState();
    return *g_block;
}

void BlockReset() {
    delete g_block;
    g_block = nullptr;
}

int BlockRegisterMajorInternal(unsigned major, const char* name) { return RegisterMajor(major, name, true); }

// Call this after the list or the capacity has changed, since the handler runs at once and may
// read the listing.
void ListingChanged() {
    BlockState& b = Block();
    ++b.generation;
    if (b.change_handler) b.change_handler(b.generation);
}

// Returns a copy of the list, so a caller's loop survives disks being added or deleted. The
// pointers in it carry no reference.
std::vector<gendisk*> BlockDisks() { return Block().disks; }

void BlockDataFree(BlockData* d) {
    // Memory goes back by block, with the order it was allocated with; the pages vector is only a
    // per-page view of these blocks. The room counters are left to the caller.
    for (auto& [pg, order] : d->blocks) __free_pages(pg, order);
    d->blocks.clear();
    d->pages.clear();
    d->bytes = 0;
}

namespace {
// Pages for `bytes` without sleeping; false (nothing held) when memory is short.  `warn`: a
// failure is said in the kernel log (the first one of a waiting transfer only).
bool BlockDataAlloc(BlockData* d, size_t bytes, unsigned flags, bool warn) {
    // Allocation must not sleep, because a pass can run from the tasklet or the retry timer.
    gfp_t gfp = Block().highmem ? GFP_ATOMIC | __GFP_HIGHMEM : GFP_ATOMIC;
    if (flags & kStageZeroed) gfp |= __GFP_ZERO;
    d->bytes = bytes;
    size_t left = (bytes + PAGE_SIZE - 1) / PAGE_SIZE;
    while (left) {
        // A block covers what is left (rounded up) or 64 KB.
        unsigned order = 0;
        // Five pages left give order 3, a block of eight. Twenty left give a block of sixteen and
        // then one of four. Without the flag the order stays 0 and pages come one by one.
        if (flags & kStageContiguous)
            while (order < 4 && (size_t(1) << order) < left) ++order;
        struct page* pg = nullptr;
        for (;; --order) {
            // A failed order is tried again one lower, down to a single page. Failures of larger
            // blocks are kept quiet because a smaller one may still do.
            pg = alloc_pages(gfp | (order || !warn ? __GFP_NOWARN : 0), order);
            if (pg || order == 0) break;
        }
        if (!pg) {
            // Blocks taken in earlier rounds are returned too, so a failure leaves nothing to
            // clean up.
            BlockDataFree(d);
            return false;
        }
        d->blocks.emplace_back(pg, order);
        size_t n = std::min(left, size_t(1) << order);
        // Surplus pages of a rounded-up block are not listed, but they go back with their block.
        for (size_t i = 0; i < n; ++i) d->pages.push_back(pg + i);
        left -= n;
    }
    return true;
}

// Two limits apply to a new transfer: the number staged and the bytes staged. A held one passes
// both, as it asks for no new pages.
bool StageFits(const BlockState& b, const BlockState::StageWaiter& w) {
    if (w.flags & kStageHeld) return true;
    if (b.staged_count >= kStagedTransfersMax) return false;
    // One larger than the room goes alone.
    return b.staged_bytes == 0 || b.staged_bytes + w.bytes <= BlockStageRoomBytes();
}

void StagePass();
void StagePassTasklet(unsigned long) { StagePass(); }
// Lifts the mark that stops StagePass after a shortage; without that the pass would end at once.
void StageRetry(unsigned long) {
    Block().stage_short = false;
    StagePass();
}

// Staging code takes the state from here and not from Block(), because the tasklet and the timer
// must be initialized before they are scheduled or deleted.
BlockState& StageState() {
    BlockState& b = Block();
    if (!b.stage_set_up) {
        tasklet_init(&b.stage_pass, StagePassTasklet, 0);
        init_timer(&b.stage_retry);
        b.stage_retry.function = StageRetry;
        b.stage_set_up = true;
    }
    return b;
}

// Gives the waiters their pages while room is left, in arrival order.
void StagePass() {
    BlockState& b = StageState();
    // A ready callback may stage more data and so enter this function again. The outer loop reads
    // the queue afresh each turn and serves what was added.
    if (b.stage_running) return;  // a pass further up the stack goes on
    b.stage_running = true;
    // Only the front waiter is tested. A large one that does not fit holds back smaller ones
    // behind it, so it cannot be overtaken again and again.
    while (!b.stage_short && !b.stage_waiting.empty() && StageFits(b, b.stage_waiting.front())) {
        // The waiter leaves the queue before its callback runs, because the callback may put
        // another one at the front and a later pop would drop the wrong entry.
        BlockState::StageWaiter w = std::move(b.stage_waiting.front());
        b.stage_waiting.pop_front();
        if (w.flags & kStageHeld) {
            // Nothing is allocated for held pages; the callback alone says whether it could start.
            // False means that it wants to be called again later.
            if (w.ready(0)) continue;
        } else if (BlockDataAlloc(w.data, w.bytes, w.flags, !w.was_short)) {
            b.staged_bytes += w.bytes;
            b.staged_count++;
            if (w.ready(0)) continue;
            // The callback could not start, so the counters and the pages are undone and the
            // transfer holds no memory while it waits.
            b.staged_bytes -= w.bytes;
            b.staged_count--;
            BlockDataFree(w.data);
        }
        // The time of the first shortage is kept across retries, so the limit below runs from then
        // and not from the latest attempt.
        if (!w.was_short) {
            w.was_short = true;
            w.short_since = jiffies;
        }
        // The comparison survives a wrap of jiffies. A waiter that gives up gets -ENOMEM, its
        // answer is ignored, and the loop turns to the next one.
        if (time_after_eq(jiffies, w.short_since + kStageGiveUpJiffies)) {
            w.ready(-ENOMEM);
            continue;
        }
        // Going back to the front keeps its turn. The mark ends the loop, and the timer tries
        // again on the next tick unless BlockDataUnstage brings memory back sooner.
        b.stage_waiting.push_front(std::move(w));
        b.stage_short = true;
        mod_timer(&b.stage_retry, jiffies + 1);
    }
    if (b.stage_waiting.empty()) del_timer(&b.stage_retry);
    b.stage_running = false;
}
}  // namespace

// A configured size wins. Otherwise it is an eighth of memory, at most 64 MB: 256 MB of memory
// gives 32 MB, and 1 GB gives 64 MB.
size_t BlockStageRoomBytes() {
    const MachineConfig& cfg = sim::Config();
    if (cfg.transfer_room_bytes) return cfg.transfer_room_bytes;
    return static_cast<size_t>(std::min<uint64_t>(64ull << 20, cfg.memory_bytes / 8));
}

// The callback may run before this returns, or later from the tasklet or the timer, so it must not
// sleep. It is called until it returns true or is given an error, and `data` must stay alive until
// then.
void BlockDataStageAsync(BlockData* data, size_t bytes, unsigned flags, StageReady ready) {
    BlockState& b = StageState();
    // Held pages count in the room already: waiting behind transfers that wait for room could
    // wait for their own pages.
    if (flags & kStageHeld)
        b.stage_waiting.push_front({data, bytes, flags, std::move(ready)});
    else
        b.stage_waiting.push_back({data, bytes, flags, std::move(ready)});
    StagePass();
}

int BlockDataStage(BlockData* data, size_t bytes, unsigned flags) {
    might_sleep();
    struct completion done;
    init_completion(&done);
    int result = 0;
    // Capturing locals by reference works because the function does not return before complete()
    // has run. Returning true accepts the pages, or the error, for good.
    BlockDataStageAsync(data, bytes, flags, [&](int err) {
        result = err;
        complete(&done);
        return true;
    });
    wait_for_completion(&done);
    return result;
}

void BlockDataUnstage(BlockData* data) {
    if (data->bytes == 0) return;  // nothing staged
    BlockState& b = StageState();
    // The counters go down before the pages are freed, since BlockDataFree sets bytes to 0. That 0
    // also makes a second call do nothing.
    b.staged_bytes -= data->bytes;
    b.staged_count--;
    BlockDataFree(data);
    // Memory came back: the first waiter may find its pages now.  Its start may queue
    // requests, which the caller (a completion, perhaps under a queue lock) must not see.
    b.stage_short = false;
    if (!b.stage_waiting.empty()) tasklet_schedule(&b.stage_pass);
}

namespace {
// Copies between the data's pages and a user buffer, page by page through a temporary mapping.
template <bool kToUser>
int CopyData(BlockData* d, size_t off, void* user, size_t n) {
    char* u = static_cast<char*>(user);
    while (n) {
        size_t page = off / PAGE_SIZE, in = off % PAGE_SIZE;
        size_t len = std::min(PAGE_SIZE - in, n);
        // The pages may be high memory, so each is mapped just for its copy. Since kmap can sleep,
        // callers need process context.
        char* k = static_cast<char*>(kmap(d->pages[page]));
        unsigned long left = kToUser ? copy_to_user(u, k + in, len) : copy_from_user(k + in, u, len);
        // Unmapping comes before the check so that a failed copy leaves no mapping behind. Bytes
        // copied up to then stay copied.
        kunmap(d->pages[page]);
        if (left) return -EFAULT;
        u += len;
        off += len;
        n -= len;
    }
    return 0;
}
}  // namespace

int BlockDataFromUser(BlockData* d, size_t off, const void __user* src, size_t n) {
    // Dropping const is harmless, as this direction only reads from the user pointer.
    return CopyData<false>(d, off, const_cast<void*>(src), n);
}
int BlockDataToUser(BlockData* d, size_t off, void __user* dst, size_t n) { return CopyData<true>(d, off, dst, n); }

// Finds how many bytes from first_byte one request can carry under the queue's limits, as a whole
// number of sectors. It joins pieces as WalkSegments does, so BlockRequestSetData will not refuse
// the result for too many segments.
size_t BlockRequestFit(request_queue_t* q, const BlockData& d, size_t first_byte, size_t bytes) {
    size_t limit = std::min(bytes, size_t(q->max_sectors) << 9);
    std::vector<struct bio_vec> v = Pieces(d, first_byte, limit);
    unsigned max_segs = MaxSegments(q);
    size_t fit = 0;
    unsigned segs = 0;
    uint64_t start = 0;
    unsigned len = 0;
    for (size_t i = 0; i < v.size(); ++i) {
        if (i == 0 || !Mergeable(q, start, len, v[i])) {
            // The piece that would open one segment too many is left out, and `fit` keeps the
            // bytes of the segments before it.
            if (++segs > max_segs) break;
            start = Phys(v[i]);
            len = 0;
        }
        len += v[i].bv_len;
        fit += v[i].bv_len;
    }
    // Rounds down to 512 bytes: 5000 becomes 4608. Less than a sector gives 0, which a caller must
    // not take for progress.
    return fit & ~size_t(511);
}

// The request gets its own vector but only borrows the pages, so `d` must stay staged until the
// request is done. False means too many segments or no memory for the vector.
bool BlockRequestSetData(request_queue_t* q, struct request* rq, const BlockData& d, size_t first_byte,
                         size_t bytes, gfp_t gfp) {
    std::vector<struct bio_vec> v = Pieces(d, first_byte, bytes);
    int segs = WalkSegments(q, v.data(), static_cast<unsigned>(v.size()), [](unsigned, uint64_t, unsigned) {});
    if (static_cast<unsigned>(segs) > MaxSegments(q)) return false;
    auto* vec = static_cast<struct bio_vec*>(kmalloc(sizeof(struct bio_vec) * v.size(), gfp));
    if (!vec) return false;
    std::copy(v.begin(), v.end(), vec);
    // The old vector is freed only after every check has passed, so a failed call leaves the
    // request as it was.
    kfree(rq->sim_bvec);
    rq->sim_bvec = vec;
    rq->sim_nr_bvec = static_cast<unsigned>(v.size());
    rq->nr_phys_segments = rq->nr_hw_segments = static_cast<unsigned short>(segs);
    return true;
}

void BlockQueueRequest(request_queue_t* q, struct request* rq, bool at_head) { BlockQueueRequests(q, &rq, 1, at_head); }

void BlockQueueRequests(request_queue_t* q, struct request* const* rqs, size_t n, bool at_head) {
    unsigned long flags;
    spin_lock_irqsave(q->queue_lock, flags);
    for (size_t i = 0; i < n; ++i) {
        rqs[i]->q = q;
        if (at_head)
            list_add(&rqs[i]->queuelist, &q->queue_head);
        else
            list_add_tail(&rqs[i]->queuelist, &q->queue_head);
    }
    // Called once for the whole batch, with the queue lock held and interrupts off. The request
    // may already be finished when this returns.
    if (q->request_fn) q->request_fn(q);
    spin_unlock_irqrestore(q->queue_lock, flags);
}

}  // namespace sim::detail

using namespace sim::detail;

// ---- majors and disks ------------------------------------------------------------------------

int register_blkdev(unsigned int major, const char* name) {
    BlockState& b = Block();
    // A planned failure is used up before the arguments are looked at. Internal registrations go
    // straight to RegisterMajor and do not consume one.
    if (b.fail_register_count > 0) {
        b.fail_register_count--;
        return b.fail_register_err;
    }
    return RegisterMajor(major, name, false);
}

int unregister_blkdev(unsigned int major, const char* name) {
    BlockState& b = Block();
    auto it = b.majors.find(major);
    // The name must equal the registered one, so a driver cannot remove a major that another one
    // holds.
    if (it == b.majors.end() || !name || it->second.name != name) return -EINVAL;
    if (!it->second.internal) LeakAdjust(&sim::LeakCounters::blkdev_majors, -1);
    b.majors.erase(it);
    return 0;
}

struct gendisk* alloc_disk(int minors) {
    auto* disk = static_cast<gendisk*>(kmalloc(sizeof(gendisk), GFP_KERNEL));
    if (!disk) return nullptr;
    std::memset(static_cast<void*>(disk), 0, sizeof(*disk));
    disk->minors = minors;
    // This first reference belongs to the caller, who gives it up with put_disk.
    disk->sim_refs = 1;
    LeakAdjust(&sim::LeakCounters::gendisks, 1);
    return disk;
}

void add_disk(struct gendisk* disk) {
    disk->flags |= GENHD_FL_UP;
    // The list takes no reference, so del_gendisk has to come before the last put_disk or the list
    // would point to freed memory.
    Block().disks.push_back(disk);
    ListingChanged();
}

void del_gendisk(struct gendisk* disk) {
    // A disk that was never added, or is already deleted, is left alone and no change is
    // announced.
    if (!(disk->flags & GENHD_FL_UP)) return;
    std::erase(Block().disks, disk);
    disk->flags &= ~GENHD_FL_UP;
    ListingChanged();
}

struct gendisk* get_disk(struct gendisk* disk) {
    // Pins the driver's module as well as the disk. Since put_disk drops only the disk reference,
    // the caller has to release the module itself.
    if (!try_module_get(disk->fops ? disk->fops->owner : nullptr)) return nullptr;
    disk->sim_refs++;
    return disk;
}

void put_disk(struct gendisk* disk) {
    if (!disk) return;
    if (disk->sim_refs <= 0) panic("BUG: put_disk of %s more often than taken", disk->disk_name);
    if (--disk->sim_refs) return;
    LeakAdjust(&sim::LeakCounters::gendisks, -1);
    kfree(disk);
}

void set_capacity(struct gendisk* disk, sector_t size) {
    disk->capacity = size;
    // Before add_disk the disk is in no listing, so there is no change to announce.
    if (disk->flags & GENHD_FL_UP) ListingChanged();
}

sector_t get_start_sect(struct block_device*) { return 0; }
void set_disk_ro(struct gendisk*, int) {}

const char* bdevname(struct block_device* bdev, char* buf) {
    snprintf(buf, BDEVNAME_SIZE, "%s", bdev->bd_disk ? bdev->bd_disk->disk_name : "?");
    return buf;
}

int check_disk_change(struct block_device* bdev) {
    struct gendisk* disk = bdev->bd_disk;
    // A driver without the media_changed hook counts as unchanged. Revalidation runs only after a
    // reported change, and its result does not alter the answer.
    if (!disk || !disk->fops || !disk->fops->media_changed || !disk->fops->media_changed(disk)) return 0;
    if (disk->fops->revalidate_disk) disk->fops->revalidate_disk(disk);
    return 1;
}

// ---- queues ------------------------------------------------------------------------------------

request_queue_t* blk_init_queue(request_fn_proc* rfn, spinlock_t* lock) {
    auto* q = static_cast<request_queue_t*>(kmalloc(sizeof(request_queue_t), GFP_KERNEL));
    if (!q) return nullptr;
    std::memset(static_cast<void*>(q), 0, sizeof(*q));
    INIT_LIST_HEAD(&q->queue_head);
    q->request_fn = rfn;
    // The lock belongs to the caller and must outlive the queue; it is taken without a null check.
    q->queue_lock = lock;
    // Merging is on from the start; Mergeable joins nothing without this flag.
    q->queue_flags = 1UL << QUEUE_FLAG_CLUSTER;
    q->max_sectors = q->max_hw_sectors = SAFE_MAX_SECTORS;
    q->max_phys_segments = MAX_PHYS_SEGMENTS;
    q->max_hw_segments = MAX_HW_SEGMENTS;
    q->max_segment_size = MAX_SEGMENT_SIZE;
    // By default a segment may not cross a 4 GB line.
    q->seg_boundary_mask = 0xffffffffUL;
    q->hardsect_size = 512;
    q->dma_alignment = 511;
    q->bounce_limit = BLK_BOUNCE_HIGH;
    q->sg_reserved_size = INT_MAX;
    LeakAdjust(&sim::LeakCounters::request_queues, 1);
    return q;
}

void blk_cleanup_queue(request_queue_t* q) {
    // Requests still waiting here fail: nobody will serve them any more.
    unsigned long flags;
    spin_lock_irqsave(q->queue_lock, flags);
    while (!list_empty(&q->queue_head)) {
        struct request* rq = list_entry(q->queue_head.next, struct request, queuelist);
        // The node is reinitialized because blk_put_request panics when a request still looks
        // queued.
        list_del_init(&rq->queuelist);
        // The error is set before completion, as the woken owner reads it. Completion callbacks
        // run here under the queue lock.
        rq->sim_error = -EIO;
        end_that_request_last(rq);
    }
    spin_unlock_irqrestore(q->queue_lock, flags);
    LeakAdjust(&sim::LeakCounters::request_queues, -1);
    kfree(q);
}

void blk_queue_prep_rq(request_queue_t* q, prep_rq_fn* pfn) { q->prep_rq_fn = pfn; }

void blk_queue_max_sectors(request_queue_t* q, unsigned short max_sectors) {
    // With 4096-byte pages the least is 8 sectors: a limit of 4 would be 2048 bytes and is raised
    // to 8.
    if ((unsigned(max_sectors) << 9) < PAGE_SIZE) {
        max_sectors = PAGE_SIZE >> 9;
        printk(KERN_INFO "%s: set to minimum %u\n", __func__, unsigned(max_sectors));
    }
    q->max_sectors = q->max_hw_sectors = max_sectors;
}

void blk_queue_max_phys_segments(request_queue_t* q, unsigned short max) {
    // A limit of 0 would let BlockRequestFit fit nothing at all.
    if (!max) {
        max = 1;
        printk(KERN_INFO "%s: set to minimum %u\n", __func__, unsigned(max));
    }
    q->max_phys_segments = max;
}

void blk_queue_max_hw_segments(request_queue_t* q, unsigned short max) {
    if (!max) {
        max = 1;
        printk(KERN_INFO "%s: set to minimum %u\n", __func__, unsigned(max));
    }
    q->max_hw_segments = max;
}

void blk_queue_max_segment_size(request_queue_t* q, unsigned int max) {
    // A piece can be a full page and is not split further, so a smaller limit could not be kept.
    if (max < PAGE_SIZE) {
        max = PAGE_SIZE;
        printk(KERN_INFO "%s: set to minimum %u\n", __func__, max);
    }
    q->max_segment_size = max;
}

void blk_queue_hardsect_size(request_queue_t* q, unsigned short size) { q->hardsect_size = size; }

void blk_queue_segment_boundary(request_queue_t* q, unsigned long mask) {
    // A smaller mask would put a boundary inside a page, where WalkSegments does not cut. A mask
    // of 0x7ff becomes 0xfff with 4096-byte pages.
    if (mask < PAGE_SIZE - 1) {
        mask = PAGE_SIZE - 1;
        printk(KERN_INFO "%s: set to minimum %lx\n", __func__, mask);
    }
    q->seg_boundary_mask = mask;
}

void blk_queue_bounce_limit(request_queue_t* q, u64 dma_addr) { q->bounce_limit = dma_addr; }
void blk_queue_dma_alignment(request_queue_t* q, int mask) { q->dma_alignment = static_cast<unsigned>(mask); }

// ---- requests ----------------------------------------------------------------------------------

struct request* blk_get_request(request_queue_t* q, int rw, gfp_t gfp) {
    auto* rq = static_cast<struct request*>(kmalloc(sizeof(struct request), gfp));
    if (!rq) return nullptr;
    std::memset(static_cast<void*>(rq), 0, sizeof(*rq));
    INIT_LIST_HEAD(&rq->queuelist);
    rq->flags = rw == WRITE ? REQ_RW : 0;
    rq->q = q;
    rq->ref_count = 1;
    LeakAdjust(&sim::LeakCounters::blk_requests, 1);
    return rq;
}

void blk_put_request(struct request* rq) {
    if (!rq) return;
    // Freeing a queued request would leave the queue's list pointing into freed memory.
    if (!list_empty(&rq->queuelist)) panic("BUG: blk_put_request of a queued request");
    kfree(rq->sim_bvec);
    LeakAdjust(&sim::LeakCounters::blk_requests, -1);
    kfree(rq);
}

void blk_insert_request(request_queue_t* q, struct request* rq, int at_head, void* data) {
    rq->flags |= REQ_SPECIAL | REQ_SOFTBARRIER;
    rq->special = data;
    BlockQueueRequest(q, rq, at_head != 0);
}

// The request becomes the next one served. The caller holds the queue lock and has dequeued the
// request before; the request function is not started here.
void blk_requeue_request(request_queue_t* q, struct request* rq) { list_add(&rq->queuelist, &q->queue_head); }

int blk_execute_rq(request_queue_t* q, struct gendisk* disk, struct request* rq) {
    might_sleep();
    DECLARE_COMPLETION(wait);
    rq->rq_disk = disk;
    rq->waiting = &wait;
    // end_that_request_last prefers end_io to the waiter, so a leftover callback would keep this
    // thread asleep for ever. The fields are set before queueing because the request can finish
    // inside BlockQueueRequest.
    rq->end_io = nullptr;
    rq->sim_error = 0;
    rq->sim_done_bytes = 0;
    BlockQueueRequest(q, rq, false);
    wait_for_completion(&wait);
    // The completion lives on this stack, so the request must not keep a pointer to it.
    rq->waiting = nullptr;
    // Device status and transport failure both come back as -EIO; a caller that has to tell them
    // apart reads the request's fields.
    return rq->errors || rq->sim_error ? -EIO : 0;
}

// The request returned is still on the queue; the driver removes it with blkdev_dequeue_request,
// or it will be offered again. The caller holds the queue lock.
struct request* elv_next_request(request_queue_t* q) {
    while (!list_empty(&q->queue_head)) {
        struct request* rq = list_entry(q->queue_head.next, struct request, queuelist);
        // A request marked REQ_DONTPREP is handed out without a second preparation.
        if ((rq->flags & REQ_DONTPREP) || !q->prep_rq_fn) return rq;
        int ret = q->prep_rq_fn(q, rq);
        if (ret == BLKPREP_OK) return rq;
        // The deferred request stays at the head, so those behind it wait as well until the queue
        // is run again.
        if (ret == BLKPREP_DEFER) return nullptr;
        // Any other answer fails the request, and the loop goes on to the next one.
        list_del_init(&rq->queuelist);
        rq->flags |= REQ_QUIET;
        rq->sim_error = -EIO;
        end_that_request_last(rq);
    }
    return nullptr;
}

void blkdev_dequeue_request(struct request* rq) { list_del_init(&rq->queuelist); }

void blk_run_queue(request_queue_t* q) {
    unsigned long flags;
    spin_lock_irqsave(q->queue_lock, flags);
    if (q->request_fn) q->request_fn(q);
    spin_unlock_irqrestore(q->queue_lock, flags);
}

int blk_rq_count_segments(request_queue_t* q, struct request* rq) {
    return WalkSegments(q, rq->sim_bvec, rq->sim_nr_bvec, [](unsigned, uint64_t, unsigned) {});
}

// The table needs room for as many entries as blk_rq_count_segments returns; both walk the pieces
// by the same rule.
int blk_rq_map_sg(request_queue_t* q, struct request* rq, struct scatterlist* sg) {
    return WalkSegments(q, rq->sim_bvec, rq->sim_nr_bvec, [&](unsigned first, uint64_t start, unsigned len) {
        sg->page = rq->sim_bvec[first].bv_page;
        sg->offset = rq->sim_bvec[first].bv_offset;
        // The length can run past the first page, since the merged pages are physically adjacent.
        sg->length = len;
        sg->dma_address = static_cast<dma_addr_t>(start);
        ++sg;
    });
}

// Returns nonzero while bytes are outstanding: for 8 sectors, a first chunk of 2048 gives 1 and a
// second gives 0. An error set earlier is kept.
int end_that_request_chunk(struct request* rq, int uptodate, int nr_bytes) {
    if (!uptodate && !rq->sim_error) rq->sim_error = -EIO;
    rq->sim_done_bytes += static_cast<unsigned>(nr_bytes);
    unsigned total = blk_pc_request(rq) ? rq->data_len : static_cast<unsigned>(rq->nr_sectors << 9);
    return rq->sim_done_bytes < total;
}

// The callback or the woken waiter may free the request, so callers must not touch it afterwards.
void end_that_request_last(struct request* rq) {
    if (rq->end_io)
        rq->end_io(rq);
    else if (rq->waiting)
        complete(rq->waiting);
}

namespace sim::scsi {

void SetDataPagesHighmem(bool on) { Block().highmem = on; }

void FailRegisterBlkdev(int err, int count) {
    Block().fail_register_err = err;
    Block().fail_register_count = count;
}

}  // namespace sim::scsi
