// Block nodes and SCSI devices of the simulated machine as user space sees them: what a
// process does with /dev/<disk> (open, close, ioctl, read, write) and what it reads from
// /proc and /sys about SCSI devices and disks.  The user-space bridge serves these to
// programs outside the machine; tests call them directly.
//
// Calling convention: every call of the first group is a system call of a user process.
// From the host thread (no Run* in progress) it runs the machine until the call returns, as
// sim::UserCall does; from a kernel process context (for example the body of a
// sim::PostUserCall) it runs in place, so a bridge thread posts one user call per request and
// waits for its answer.  Results follow the system-call convention: >= 0 success, otherwise
// a negative errno.  Pointers (buffers, ioctl arguments, the sg_io_hdr and the buffers it
// names) are ordinary pointers of this process.
//
// The listings and the generation may be read from the host thread or a kernel context; never
// from another thread while the machine runs.
#ifndef SIM_BLOCKDEV_H
#define SIM_BLOCKDEV_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace sim::detail {
struct LentRecord;
}

namespace sim::blockdev {

// Opens the disk node `name` ("sda", "/dev/sda", "zdcfg0").  `flags` as open(2): O_RDONLY,
// O_WRONLY or O_RDWR, optionally O_NONBLOCK/O_NDELAY.  Returns a descriptor, -ENOENT when no
// disk of that name exists, -ENXIO when the disk's driver is going away, or the error the
// disk driver's open answered.  Every open reaches the driver's open.
int Open(const std::string& name, int flags);
// Closes the descriptor (the driver's release runs); works after the disk was removed.
// -EBADF for an unknown descriptor.
int Close(int fd);
// The disk driver's ioctl (SG_IO, HDIO_GETGEO, SCSI_IOCTL_GET_IDLUN ...) with `arg` passed as
// given.  -ENOTTY when the driver has no ioctl, -EBADF for an unknown descriptor.
int Ioctl(int fd, unsigned int cmd, unsigned long arg);
// Reads or writes whole 512-byte sectors at a byte offset.  `offset` and `len` must be
// multiples of 512 (-EINVAL).  A read past the end of the disk returns fewer bytes (0 at or
// beyond the end); a write past the end writes what fits, -ENOSPC when nothing does.  -EIO
// when the device failed (or was removed), -EFAULT for a buffer that cannot be accessed,
// -ENOMEM when memory for its data stayed short (it waits for room first, as Submit does).
// Returns the number of bytes transferred.
long Read(int fd, void* buf, size_t len, uint64_t offset);
long Write(int fd, const void* buf, size_t len, uint64_t offset);

// ---- transfers started from outside the machine ----
// A service of this process that is not a kernel context (for example a bridge serving a
// network protocol on threads of its own) starts many transfers without a process context per
// transfer.  Submit() may be called from any non-kernel thread, also while the machine runs;
// the transfers of one thread start in the order submitted, at the next scheduling point, on
// the CPU outside process context (as a kernel block target's receive path would).  Their data
// is staged in kernel pages, within the room the machine keeps for the data of all user
// transfers together (MachineConfig::transfer_room_bytes): one that finds no room, or no
// memory, waits in arrival order, and ends with -ENOMEM only when memory stays short for
// seconds.  `done` is called exactly once with what Read/Write would return (bytes moved or a
// negative errno), on the CPU (it must not block or call into the machine) or, at a stop, on
// the stopping thread.  `buf` stays the caller's until then.  When the machine is not booted,
// or submissions were failed, `done` gets -EIO at once on the calling thread.
using TransferDone = std::function<void(long result)>;
void Submit(int fd, bool write, void* buf, size_t len, uint64_t offset, TransferDone done);
// From the host thread while no Run* is in progress, when the machine will not run on (a
// panic, a stop for good): every submitted transfer not yet ended ends with -EIO now, and
// later submissions fail at once until the next Boot().  Halt() does the same.  Lent pages
// stay where they are until given back or the halt.
void FailSubmissions();

// ---- transfers whose bytes are moved outside the machine ----
// The transfers above copy between the caller's buffer and the machine's pages on the
// simulated CPU.  A service that moves many bytes (a bridge with many connections) does that
// work on threads of its own instead: the machine lends it the pages, counted in the transfer
// room until they are given back.  A thread outside the machine reads or writes lent pages
// without any lock (nothing in the machine touches them while they are lent); the pieces are
// valid until the pages are given back or the machine halts.  Lend, SubmitWrite and SubmitRead
// are called as Submit is, or from a `ready` or `done` on the CPU.
class LentPages {
public:
    struct Piece {
        uint8_t* data;
        size_t bytes;
    };
    LentPages() = default;
    LentPages(LentPages&& other) noexcept { *this = std::move(other); }
    LentPages& operator=(LentPages&& other) noexcept;
    LentPages(const LentPages&) = delete;
    LentPages& operator=(const LentPages&) = delete;
    ~LentPages() { Release(); }

    explicit operator bool() const { return record_ != nullptr; }
    size_t bytes() const { return bytes_; }
    const std::vector<Piece>& pieces() const { return pieces_; }
    // Copies `n` bytes from byte `offset` of the pages out, or into them.
    void CopyOut(size_t offset, void* dst, size_t n) const;
    void CopyIn(size_t offset, const void* src, size_t n);
    // Gives the pages back to the machine (from any thread; from outside it, they are freed
    // at its next scheduling point).  The destructor does it too.
    void Release();

private:
    friend struct detail::LentRecord;
    detail::LentRecord* record_ = nullptr;
    size_t bytes_ = 0;
    std::vector<Piece> pieces_;
};
// `result`: bytes moved (the pages hold them) or a negative errno (no pages).
using LentDone = std::function<void(long result, LentPages pages)>;
// Pages for `len` bytes, waiting for room as Submit does; `ready` as Submit's `done` (with
// `len`, or -ENOMEM when memory stayed short, -EIO at a stop, -EINVAL for none).
void Lend(size_t len, LentDone ready);
// Writes the lent pages' bytes (fewer at the end of the disk, as Write does); the pages go
// back to the machine when it ends.  It waits for no room: it brings its pages.
void SubmitWrite(int fd, LentPages pages, uint64_t offset, TransferDone done);
// Reads into pages that `done` is lent when the read ends well.
void SubmitRead(int fd, size_t len, uint64_t offset, LentDone done);

// What the transfer room holds now.  From the host thread while no Run* is in progress, or
// from a kernel context.
struct RoomUse {
    size_t room_bytes = 0;  // the bound
    size_t held_bytes = 0;  // staged or lent
    size_t transfers = 0;   // holding pages
    size_t waiting = 0;     // waiting for room or memory
};
RoomUse Room();

// A SCSI device registered with the upper drivers (the /proc/scsi/scsi listing).
struct ScsiDevice {
    int host, channel, id, lun;
    int type;            // peripheral device type (0 disk, 3 processor ...)
    std::string vendor;  // INQUIRY bytes 8-15, 16-31 and 32-35 as they stand (not trimmed)
    std::string model;
    std::string rev;
    std::string driver;  // upper driver bound to it ("sd", "zdcfg"), empty when none
    std::string disk;    // name of the disk it presents, empty when none
    int queue_depth;
    bool online;
};
// A disk whose nodes can be opened.
struct Disk {
    std::string name;
    int major, minor;           // of the whole-disk node
    uint64_t capacity_sectors;  // 512-byte sectors
    std::string scsi_device;    // "H:C:T:L" of the SCSI device it presents, empty when none
};
// In host, channel, id, lun order.
std::vector<ScsiDevice> ScsiDevices();
// In the order the disks were added.
std::vector<Disk> Disks();
// Changes whenever either listing changes (a device or disk appears or goes, a driver binds or
// lets go, a capacity changes).
uint64_t Generation();
// Called on the simulated CPU right after each change, with the new generation.  It must not
// block or call into the machine; a bridge typically records the generation and wakes its own
// thread, which then posts a user call to read the listings.  Empty = none.  Reset at Halt().
void SetChangeHandler(std::function<void(uint64_t generation)> handler);

}  // namespace sim::blockdev

#endif
