// Block nodes as user processes use them (open, close, ioctl, read, write) and the listings of
// SCSI devices and disks.
#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>

#include "scsi_internal.h"
#include "state.h"

#include <linux/module.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <asm/uaccess.h>
#include <sim/blockdev.h>

namespace sim::detail {
namespace {
constexpr size_t kChunkBytes = 1 << 20;  // user data staged in kernel pages per round

// Runs `fn` as a system call: in place from a kernel process context, else as a user process.
template <typename T>
T Syscall(const char* comm, T fallback, const std::function<T()>& fn) {
    if (Self()) {
        if (!InProcessContext()) Fatal("block node calls need a process context");
        return fn();
    }
    T r = fallback;
    if (UserCall(comm, [&] { r = fn(); }) != RunResult::kDone) return fallback;
    return r;
}

std::string NodeName(const std::string& name) { return name.rfind("/dev/", 0) == 0 ? name.substr(5) : name; }

gendisk* FindDisk(const std::string& name) {
    for (gendisk* disk : Block().disks)
        if (name == disk->disk_name) return disk;
    return nullptr;
}

int LowestFreeFd() {
    int fd = 0;
    for (auto& [n, f] : Block().files) {
        if (n != fd) break;
        ++fd;
    }
    return fd;
}

block_device* BdevFor(gendisk* disk) {
    BlockState& b = Block();
    auto it = b.bdevs.find(disk);
    if (it != b.bdevs.end()) return it->second;
    auto* bdev = static_cast<block_device*>(InternalAlloc(sizeof(block_device)));
    auto* inode = static_cast<struct inode*>(InternalAlloc(sizeof(struct inode)));
    bdev->bd_dev = MKDEV(disk->major, disk->first_minor);
    bdev->bd_inode = inode;
    bdev->bd_contains = bdev;
    bdev->bd_disk = disk;
    bdev->bd_block_size = 512;
    inode->i_rdev = bdev->bd_dev;
    inode->i_bdev = bdev;
    inode->i_mode = S_IFBLK | 0660;
    b.bdevs[disk] = bdev;
    return bdev;
}

void BdevDrop(block_device* bdev) {
    if (bdev->bd_openers) return;
    Block().bdevs.erase(bdev->bd_disk);
    InternalFree(bdev->bd_inode);
    InternalFree(bdev);
}

int DoOpen(const std::string& name, int flags) {
    gendisk* disk = FindDisk(NodeName(name));
    if (!disk) return -ENOENT;
    if (!get_disk(disk)) return -ENXIO;
    struct module* owner = disk->fops ? disk->fops->owner : nullptr;
    block_device* bdev = BdevFor(disk);
    auto* file = static_cast<struct file*>(InternalAlloc(sizeof(struct file)));
    file->f_inode = bdev->bd_inode;
    file->f_flags = static_cast<unsigned>(flags);
    int acc = flags & O_ACCMODE;
    file->f_mode = (acc == O_RDONLY || acc == O_RDWR ? FMODE_READ : 0) | (acc == O_WRONLY || acc == O_RDWR ? FMODE_WRITE : 0);
    int ret = disk->fops && disk->fops->open ? disk->fops->open(bdev->bd_inode, file) : 0;
    if (ret) {
        InternalFree(file);
        BdevDrop(bdev);
        module_put(owner);
        put_disk(disk);
        return ret < 0 ? ret : -EIO;
    }
    bdev->bd_openers++;
    int fd = LowestFreeFd();
    Block().files[fd] = OpenFile{file, bdev, disk};
    LeakAdjust(&sim::LeakCounters::open_files, 1);
    return fd;
}

int DoClose(int fd) {
    BlockState& b = Block();
    auto it = b.files.find(fd);
    if (it == b.files.end()) return -EBADF;
    OpenFile f = it->second;
    b.files.erase(it);
    LeakAdjust(&sim::LeakCounters::open_files, -1);
    struct module* owner = f.disk->fops ? f.disk->fops->owner : nullptr;
    f.bdev->bd_openers--;
    if (f.disk->fops && f.disk->fops->release) f.disk->fops->release(f.bdev->bd_inode, f.file);
    BdevDrop(f.bdev);
    InternalFree(f.file);
    module_put(owner);
    put_disk(f.disk);
    return 0;
}

struct UserIo {
    int pending;
    int error;
    struct completion done;
};

void UserIoEnd(struct request* rq) {
    auto* io = static_cast<UserIo*>(rq->end_io_data);
    if (rq->sim_error && !io->error) io->error = rq->sim_error;
    if (--io->pending == 0) complete(&io->done);
}

// The requests that carry `bytes` at `offset` through the pages of `data`, as many as the
// queue's limits need, each ending in `end_io`.  -ENOMEM (nothing left over) when one cannot be had.
int MakeRequests(gendisk* disk, request_queue_t* q, bool write, BlockData& data, size_t bytes, uint64_t offset,
                 gfp_t gfp, rq_end_io_fn* end_io, void* end_io_data, std::vector<struct request*>* rqs) {
    size_t pos = 0;
    while (pos < bytes) {
        size_t n = BlockRequestFit(q, data, pos, bytes - pos);
        struct request* rq = n ? blk_get_request(q, write ? WRITE : READ, gfp) : nullptr;
        if (!rq || !BlockRequestSetData(q, rq, data, pos, n, gfp)) {
            if (rq) blk_put_request(rq);
            for (struct request* r : *rqs) blk_put_request(r);
            rqs->clear();
            return -ENOMEM;
        }
        rq->flags |= REQ_CMD;
        rq->sector = (offset + pos) >> 9;
        rq->nr_sectors = rq->current_nr_sectors = static_cast<unsigned>(n >> 9);
        rq->rq_disk = disk;
        rq->end_io = end_io;
        rq->end_io_data = end_io_data;
        rqs->push_back(rq);
        pos += n;
    }
    return 0;
}

// One round: `bytes` at `offset` through the pages of `data`, all requests in flight together.
int TransferRound(gendisk* disk, request_queue_t* q, bool write, BlockData& data, size_t bytes, uint64_t offset) {
    UserIo io;
    std::vector<struct request*> rqs;
    if (int err = MakeRequests(disk, q, write, data, bytes, offset, GFP_KERNEL, UserIoEnd, &io, &rqs)) return err;
    io.pending = static_cast<int>(rqs.size());
    io.error = 0;
    init_completion(&io.done);
    BlockQueueRequests(q, rqs.data(), rqs.size(), false);
    wait_for_completion(&io.done);
    for (struct request* rq : rqs) blk_put_request(rq);
    return io.error;
}

// What a transfer may touch of an open file: the disk, its queue and the byte range, clipped
// at the end of the disk (`*len` shortened).  Returns 0, 1 when nothing is to move (`*result`
// holds the answer), or a negative errno.
int CheckTransfer(int fd, bool write, size_t* len, uint64_t offset, OpenFile* f, long* result) {
    BlockState& b = Block();
    auto it = b.files.find(fd);
    if (it == b.files.end()) return -EBADF;
    *f = it->second;
    if (!(f->file->f_mode & (write ? FMODE_WRITE : FMODE_READ))) return -EBADF;
    if (*len % 512 || offset % 512) return -EINVAL;
    if (!f->disk->queue) return -ENXIO;
    uint64_t end = uint64_t(get_capacity(f->disk)) << 9;
    if (offset >= end || *len == 0) {
        *result = write && *len ? -ENOSPC : 0;
        return 1;
    }
    if (*len > end - offset) *len = static_cast<size_t>(end - offset);
    return 0;
}

long DoTransfer(int fd, bool write, void* buf, size_t len, uint64_t offset) {
    OpenFile f;
    long early = 0;
    if (int err = CheckTransfer(fd, write, &len, offset, &f, &early)) return err < 0 ? err : early;
    gendisk* disk = f.disk;
    request_queue_t* q = disk->queue;
    if (!access_ok(write ? VERIFY_READ : VERIFY_WRITE, buf, len)) return -EFAULT;
    size_t done = 0;
    while (done < len) {
        size_t n = std::min(kChunkBytes, len - done);
        BlockData data;
        int err = BlockDataStage(&data, n, 0);
        if (err) return done ? static_cast<long>(done) : err;
        if (write) err = BlockDataFromUser(&data, 0, static_cast<char*>(buf) + done, n);
        if (!err) err = TransferRound(disk, q, write, data, n, offset + done);
        if (!err && !write) err = BlockDataToUser(&data, 0, static_cast<char*>(buf) + done, n);
        BlockDataUnstage(&data);
        if (err) return err;
        done += n;
    }
    return static_cast<long>(done);
}

// ---- transfers submitted from outside the machine ------------------------------------------------

// Where a submitted transfer's bytes go between the caller and the machine's pages.
enum class Moves {
    kCopy,  // copied from or to the caller's buffer on the CPU
    kLend,  // no transfer: the pages are lent to the caller
    kLent,  // a read whose pages are lent to the caller at its end
    kHeld,  // a write of pages the caller was lent
};

// One submitted transfer.  Host-side bookkeeping; the kernel side reaches it through its
// requests' end_io_data.
struct Submission {
    Moves moves = Moves::kCopy;
    int fd = -1;
    bool write = false;
    void* buf = nullptr;
    size_t len = 0;
    uint64_t offset = 0;
    sim::blockdev::TransferDone done;   // kCopy, kHeld
    sim::blockdev::LentDone lent_done;  // kLend, kLent
    sim::blockdev::LentPages lent;      // kHeld, until the CPU takes its pages
    bool ended = false;  // guarded by Submissions::mu
    // While its requests are in flight:
    BlockData data;
    std::vector<struct request*> rqs;
    int pending = 0;
    int error = 0;
};

struct Submissions {
    std::mutex mu;
    bool open = false;             // between Boot and Halt
    uint64_t boot = 0;             // changes at every boot and halt: lent pages belong to one
    std::set<Submission*> live;    // submitted, not yet ended
    std::set<Submission*> failed;  // ended by the halt while the kernel may still name them
};
Submissions& Subs() {
    static Submissions s;
    return s;
}
}  // namespace

// Pages lent outside the machine.
struct LentRecord {
    BlockData data;
    uint64_t boot = 0;

    // Lends the staged pages of `data` (it is left empty).  On the CPU.
    static sim::blockdev::LentPages Make(BlockData* data) {
        auto* r = new LentRecord();
        r->data = std::move(*data);
        *data = BlockData();
        {
            std::lock_guard<std::mutex> g(Subs().mu);
            r->boot = Subs().boot;
        }
        sim::blockdev::LentPages p;
        p.record_ = r;
        p.bytes_ = r->data.bytes;
        size_t left = r->data.bytes;
        for (struct page* pg : r->data.pages) {
            const size_t n = std::min(size_t(PAGE_SIZE), left);
            uint8_t* at = PhysHost(uint64_t(page_to_pfn(pg)) << PAGE_SHIFT);
            if (!p.pieces_.empty() && p.pieces_.back().data + p.pieces_.back().bytes == at)
                p.pieces_.back().bytes += n;
            else
                p.pieces_.push_back({at, n});
            left -= n;
        }
        return p;
    }
    // Takes lent pages back into `data` for a transfer; false (nothing taken) when they are
    // none or of another boot.  On the CPU.
    static bool Take(sim::blockdev::LentPages* p, BlockData* data) {
        LentRecord* r = p->record_;
        if (!r) return false;
        {
            std::lock_guard<std::mutex> g(Subs().mu);
            if (r->boot != Subs().boot) return false;
        }
        *data = std::move(r->data);
        r->data = BlockData();
        p->Release();  // nothing left to give back: the record goes
        return true;
    }
    // The pages go back to the room: at once on the CPU, else at its next scheduling point.
    // Those of an earlier boot went with its memory.
    static void GiveBack(LentRecord* r) {
        std::shared_ptr<LentRecord> own(r);
        {
            std::lock_guard<std::mutex> g(Subs().mu);
            if (r->boot != Subs().boot || r->data.bytes == 0) return;
            if (!Self()) {
                // Under the lock: a halt cannot pull the machine away in between.
                PostAtomicWork([own] { BlockDataUnstage(&own->data); });
                return;
            }
        }
        BlockDataUnstage(&r->data);
    }
};

namespace {
void Notify(Submission* s, long result, sim::blockdev::LentPages lent) {
    if (s->lent_done)
        s->lent_done(result, std::move(lent));
    else
        s->done(result);
}

// Ends the transfer: the caller learns its result unless a stop ended it already (lent pages
// then go back).
void EndSubmission(Submission* s, long result, sim::blockdev::LentPages lent = {}) {
    Submissions& subs = Subs();
    bool call;
    {
        std::lock_guard<std::mutex> g(subs.mu);
        call = !s->ended;
        if (call) {
            s->ended = true;
            subs.live.erase(s);
        } else {
            subs.failed.erase(s);
        }
    }
    if (call) Notify(s, result, std::move(lent));
    delete s;
}

// A stop has ended the transfer already: its buffer may be gone.
bool Stopped(Submission* s) {
    std::lock_guard<std::mutex> g(Subs().mu);
    return s->ended;
}

void SubmissionRequestEnd(struct request* rq) {
    auto* s = static_cast<Submission*>(rq->end_io_data);
    if (rq->sim_error && !s->error) s->error = rq->sim_error;
    if (--s->pending) return;
    long result = s->error ? s->error : static_cast<long>(s->len);
    sim::blockdev::LentPages lent;
    if (!s->error && !s->write) {
        if (s->moves == Moves::kLent)
            lent = LentRecord::Make(&s->data);
        else if (!Stopped(s) && BlockDataToUser(&s->data, 0, s->buf, s->len))
            result = -EFAULT;
    }
    BlockDataUnstage(&s->data);
    for (struct request* r : s->rqs) blk_put_request(r);
    s->rqs.clear();
    EndSubmission(s, result, std::move(lent));
}

// The transfer has its pages: its requests go to the disk.  False when memory is short for
// them (pages it staged go back, held ones stay, and it waits again).
bool StartStaged(Submission* s, int staged) {
    if (staged) {
        BlockDataUnstage(&s->data);  // held pages; staging that failed holds none
        EndSubmission(s, staged);
        return true;
    }
    if (s->moves == Moves::kLend) {
        EndSubmission(s, static_cast<long>(s->len), LentRecord::Make(&s->data));
        return true;
    }
    OpenFile f;
    long early = 0;
    int err = Stopped(s) ? -EIO : CheckTransfer(s->fd, s->write, &s->len, s->offset, &f, &early);  // the node may have closed meanwhile
    if (!err && s->moves == Moves::kCopy && s->write && BlockDataFromUser(&s->data, 0, s->buf, s->len)) err = -EFAULT;
    if (err) {
        BlockDataUnstage(&s->data);
        EndSubmission(s, err < 0 ? err : early);
        return true;
    }
    request_queue_t* q = f.disk->queue;
    if (MakeRequests(f.disk, q, s->write, s->data, s->len, s->offset, GFP_ATOMIC, SubmissionRequestEnd, s, &s->rqs))
        return false;
    s->pending = static_cast<int>(s->rqs.size());
    s->error = 0;
    BlockQueueRequests(q, s->rqs.data(), s->rqs.size(), false);
    return true;
}

// Starts a submitted transfer on the CPU, outside process context: it waits for room and
// pages for its data (unless it brings them), never for a process context.
void StartSubmission(Submission* s) {
    // Pages lent to a service are its buffers, as a block target's would be: in blocks where
    // memory allows, so that fewer pieces cross the queue and the device.
    unsigned flags = s->moves == Moves::kCopy ? 0u : unsigned(kStageContiguous);
    if (s->moves == Moves::kHeld) {
        if (!LentRecord::Take(&s->lent, &s->data)) {
            EndSubmission(s, -EIO);
            return;
        }
        flags = kStageHeld;
    }
    OpenFile f;
    long early = 0;
    if (int err = s->moves == Moves::kLend ? 0 : CheckTransfer(s->fd, s->write, &s->len, s->offset, &f, &early)) {
        BlockDataUnstage(&s->data);
        EndSubmission(s, err < 0 ? err : early);
        return;
    }
    BlockDataStageAsync(&s->data, s->len, flags, [s](int staged) { return StartStaged(s, staged); });
}

// Registers the transfer and queues its start; false (nothing done) when submissions are
// refused.
bool PostSubmission(Submission* s) {
    Submissions& subs = Subs();
    std::lock_guard<std::mutex> g(subs.mu);
    if (!subs.open) return false;
    subs.live.insert(s);
    // Under the lock: a halt cannot pull the machine away in between.
    PostAtomicWork([s] { StartSubmission(s); });
    return true;
}

Submission* NewSubmission(Moves moves, int fd, bool write, size_t len, uint64_t offset) {
    auto* s = new Submission();
    s->moves = moves;
    s->fd = fd;
    s->write = write;
    s->len = len;
    s->offset = offset;
    return s;
}

void Submit(Submission* s) {
    if (PostSubmission(s)) return;
    Notify(s, -EIO, {});
    delete s;
}

std::string Hctl(scsi_device* sdev) {
    return std::to_string(sdev->host->host_no) + ":" + std::to_string(sdev->channel) + ":" + std::to_string(sdev->id) +
           ":" + std::to_string(sdev->lun);
}
}  // namespace

// Ends every live transfer with -EIO; the kernel may still name them (kept in `failed`).
void FailLiveSubmissions() {
    Submissions& subs = Subs();
    std::vector<Submission*> ending;
    {
        std::lock_guard<std::mutex> g(subs.mu);
        subs.open = false;
        for (Submission* s : subs.live) {
            s->ended = true;
            ending.push_back(s);
        }
        subs.live.clear();
        subs.failed.insert(ending.begin(), ending.end());
    }
    for (Submission* s : ending) Notify(s, -EIO, {});
}

void BlockSubmissionsBoot() {
    std::lock_guard<std::mutex> g(Subs().mu);
    Subs().open = true;
    Subs().boot++;
}

void BlockSubmissionsHalt() {
    FailLiveSubmissions();
    {
        std::lock_guard<std::mutex> g(Subs().mu);
        Subs().boot++;
    }
    // Nothing names them any more: the machine's memory and work go too.
    std::set<Submission*> failed;
    {
        std::lock_guard<std::mutex> g(Subs().mu);
        failed.swap(Subs().failed);
    }
    for (Submission* s : failed) delete s;
}
}  // namespace sim::detail

using namespace sim::detail;

namespace sim::blockdev {

int Open(const std::string& name, int flags) {
    return Syscall<int>("open", -EIO, [&] { return DoOpen(name, flags); });
}

int Close(int fd) {
    return Syscall<int>("close", -EIO, [&] { return DoClose(fd); });
}

int Ioctl(int fd, unsigned int cmd, unsigned long arg) {
    return Syscall<int>("ioctl", -EIO, [&] {
        BlockState& b = Block();
        auto it = b.files.find(fd);
        if (it == b.files.end()) return -EBADF;
        OpenFile f = it->second;
        if (!f.disk->fops || !f.disk->fops->ioctl) return -ENOTTY;
        return f.disk->fops->ioctl(f.bdev->bd_inode, f.file, cmd, arg);
    });
}

long Read(int fd, void* buf, size_t len, uint64_t offset) {
    return Syscall<long>("read", -EIO, [&] { return DoTransfer(fd, false, buf, len, offset); });
}

long Write(int fd, const void* buf, size_t len, uint64_t offset) {
    return Syscall<long>("write", -EIO, [&] { return DoTransfer(fd, true, const_cast<void*>(buf), len, offset); });
}

std::vector<ScsiDevice> ScsiDevices() {
    std::vector<ScsiDevice> out;
    if (!Booted()) return out;
    for (scsi_device* sdev : Scsi().bus) {
        ScsiDevice d;
        d.host = sdev->host->host_no;
        d.channel = static_cast<int>(sdev->channel);
        d.id = static_cast<int>(sdev->id);
        d.lun = static_cast<int>(sdev->lun);
        d.type = sdev->type;
        d.vendor.assign(sdev->vendor, 8);
        d.model.assign(sdev->model, 16);
        d.rev.assign(sdev->rev, 4);
        d.driver = sdev->sdev_gendev.driver ? sdev->sdev_gendev.driver->name : "";
        for (gendisk* disk : Block().disks)
            if (disk->driverfs_dev == &sdev->sdev_gendev) d.disk = disk->disk_name;
        d.queue_depth = sdev->queue_depth;
        d.online = scsi_device_online(sdev);
        out.push_back(d);
    }
    std::sort(out.begin(), out.end(), [](const ScsiDevice& a, const ScsiDevice& b) {
        return std::tie(a.host, a.channel, a.id, a.lun) < std::tie(b.host, b.channel, b.id, b.lun);
    });
    return out;
}

std::vector<Disk> Disks() {
    std::vector<Disk> out;
    if (!Booted()) return out;
    for (gendisk* disk : Block().disks) {
        Disk d{disk->disk_name, disk->major, disk->first_minor, static_cast<uint64_t>(get_capacity(disk)), ""};
        for (scsi_device* sdev : Scsi().bus)
            if (disk->driverfs_dev == &sdev->sdev_gendev) d.scsi_device = Hctl(sdev);
        out.push_back(d);
    }
    return out;
}

void Submit(int fd, bool write, void* buf, size_t len, uint64_t offset, TransferDone done) {
    Submission* s = detail::NewSubmission(detail::Moves::kCopy, fd, write, len, offset);
    s->buf = buf;
    s->done = std::move(done);
    detail::Submit(s);
}

void Lend(size_t len, LentDone ready) {
    if (len == 0) return ready(-EINVAL, {});
    Submission* s = detail::NewSubmission(detail::Moves::kLend, -1, false, len, 0);
    s->lent_done = std::move(ready);
    detail::Submit(s);
}

void SubmitWrite(int fd, LentPages pages, uint64_t offset, TransferDone done) {
    Submission* s = detail::NewSubmission(detail::Moves::kHeld, fd, true, pages.bytes(), offset);
    s->lent = std::move(pages);
    s->done = std::move(done);
    detail::Submit(s);
}

void SubmitRead(int fd, size_t len, uint64_t offset, LentDone done) {
    Submission* s = detail::NewSubmission(detail::Moves::kLent, fd, false, len, offset);
    s->lent_done = std::move(done);
    detail::Submit(s);
}

LentPages& LentPages::operator=(LentPages&& other) noexcept {
    if (this == &other) return *this;
    Release();
    record_ = other.record_;
    bytes_ = other.bytes_;
    pieces_ = std::move(other.pieces_);
    other.record_ = nullptr;
    other.bytes_ = 0;
    other.pieces_.clear();
    return *this;
}

namespace {
template <bool kOut>
void CopyPieces(const std::vector<LentPages::Piece>& pieces, size_t bytes, size_t offset, uint8_t* buf, size_t n) {
    if (offset > bytes || n > bytes - offset) Fatal("lent pages of %zu bytes copied at %zu for %zu", bytes, offset, n);
    for (const LentPages::Piece& p : pieces) {
        if (n == 0) break;
        if (offset >= p.bytes) {
            offset -= p.bytes;
            continue;
        }
        const size_t k = std::min(n, p.bytes - offset);
        if (kOut)
            std::memcpy(buf, p.data + offset, k);
        else
            std::memcpy(p.data + offset, buf, k);
        buf += k;
        n -= k;
        offset = 0;
    }
}
}  // namespace

void LentPages::CopyOut(size_t offset, void* dst, size_t n) const {
    CopyPieces<true>(pieces_, bytes_, offset, static_cast<uint8_t*>(dst), n);
}
void LentPages::CopyIn(size_t offset, const void* src, size_t n) {
    CopyPieces<false>(pieces_, bytes_, offset, static_cast<uint8_t*>(const_cast<void*>(src)), n);
}

void LentPages::Release() {
    LentRecord* r = record_;
    if (!r) return;
    record_ = nullptr;
    bytes_ = 0;
    pieces_.clear();
    LentRecord::GiveBack(r);
}

RoomUse Room() {
    RoomUse u;
    if (!Booted()) return u;
    const BlockState& b = Block();
    u.room_bytes = BlockStageRoomBytes();
    u.held_bytes = b.staged_bytes;
    u.transfers = b.staged_count;
    u.waiting = b.stage_waiting.size();
    return u;
}

void FailSubmissions() {
    if (Self()) Fatal("FailSubmissions() is for the host thread");
    FailLiveSubmissions();
}

uint64_t Generation() { return Booted() ? Block().generation : 0; }

void SetChangeHandler(std::function<void(uint64_t generation)> handler) { Block().change_handler = std::move(handler); }

}  // namespace sim::blockdev
