// A seeded soak of member-disk I/O on the request-path rig: random reads and writes of 1 to
// 256 sectors, and now and then of up to 8192 (a whole engine child, several drive commands),
// over scattered buffers, many outstanding per drive, up to the drives' last sectors, checked
// against a shadow of what every sector must hold.  Faults injected into the simulated drives change what a
// request may end with and what the shadow knows.
#ifndef TESTS_HW_SOAK_SOAK_H
#define TESTS_HW_SOAK_SOAK_H

#include <sim/hw/controller.h>
#include <sim/hw/drive.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "io_rig.h"
#include "periodic_rig.h"
#include "zd/shadow.h"

namespace hwsoak {

using hwio::IoRequest;

using zd::test::kNeverWritten;
using zd::test::kUnknown;
using zd::test::Random;
using zd::test::SectorPattern;
// A sector the controller wrote before the soak holds its data: not the soak's to check.
constexpr uint32_t kControllers = zd::test::kOtherData;
constexpr uint32_t kMaxSectors = 256;       // of most requests
constexpr uint32_t kMaxLongSectors = 8192;  // of the long ones
constexpr uint32_t kMaxDepth = 40;
constexpr uint32_t kLongSlots = 4;          // long requests out at once over all drives, at most
constexpr uint32_t kMaxPieces = 15;  // one more where a piece crosses from one block to the next

struct Fault {
    size_t disk;
    uint64_t first, end;
    sim::hw::MediaFault op;
    bool sticky;
    bool met = false;  // a request of its kind was sent over the range
};

// How many requests ended with each outcome.
struct Tally {
    uint32_t reads = 0, writes = 0;
    uint32_t succeeded = 0, mediaErrors = 0, ioErrors = 0;
    uint32_t mostInRing = 0;    // a port's commands in flight, at most
    uint32_t mostParked = 0;    // a drive queue's requests, at most
    uint32_t longRequests = 0;  // longer than kMaxSectors
};

class Soak {
public:
    Soak(hwp::PeriodicRig& rig, sim::hw::Controller& model, uint64_t seed);
    ~Soak();
    Soak(const Soak&) = delete;
    Soak& operator=(const Soak&) = delete;

    // A set-up drive on `port` of the (only) controller; call after the rig started.
    void AddDisk(int port);
    size_t DiskCount() const { return disks_.size(); }
    uint64_t Sectors(size_t disk) const { return disks_[disk].sectors; }
    int Port(size_t disk) const { return disks_[disk].port; }
    Random& random() { return random_; }
    hwp::PeriodicRig& rig() { return rig_; }

    // Issues `requests` random requests over the drives that take requests, topping each
    // drive's queue up to a depth that changes from burst to burst, and runs virtual time
    // until every one has completed.  `event` is asked after every step until it answers
    // true (a fault that needs requests in flight); random requests go on until it has.
    void Run(uint32_t requests, const std::function<bool()>& event = {});
    // Makes a share of the random requests land on [first, end) of `disk`.  Whatever the
    // random mix does, a Run of random requests ends only after every injected fault's
    // range was met by a request of its kind, and every drive had a long request and one
    // reaching its last sector.
    void Focus(size_t disk, uint64_t first, uint64_t end, uint32_t percent);
    // Requests issued on the drive that reached its last sector, and that were long.
    uint32_t EndRequests(size_t disk) const { return disks_[disk].endRequests; }
    uint32_t LongRequests(size_t disk) const { return disks_[disk].longRequests; }

    // With isolation on, a request that meets a fault is issued only when no other such
    // request is out on its drive and every request that was out when the last one ended
    // has ended too: no request then lives through more than the two reconnects of one
    // failing request.
    void IsolateFaults(bool on) { isolate_ = on; }

    // Tells the drive and the expectations of a media fault.
    void Inject(const Fault& f);
    void ClearFaults();

    // Pulls the drive: requests it has in flight may now end with 25 (writes then leave
    // their sectors unknown), and it takes no more requests.
    void Pull(size_t disk);
    // Plugs it back and waits until its port is ready again; false when it never is.
    bool PlugBack(size_t disk);
    uint32_t Outstanding(size_t disk) const;
    uint32_t Issued() const { return issued_; }

    // Rewrites every unknown sector with fresh data.
    void RewriteUnknown(size_t disk);
    // Reads back every sector a write ever aimed at (and a sample of the others) through
    // the request path and checks it against the shadow.
    void VerifyByReading(size_t disk);
    // Flushes the drive's cache and compares the image file with the shadow.
    void VerifyImage(size_t disk);
    size_t UnknownSectors(size_t disk) const;
    // Every request completed exactly once; no command entry, ring slot or queue is left
    // taken on any drive.
    void CheckQuiet() const;

    const Tally& tally() const { return tally_; }

private:
    struct Disk {
        int port;
        uint16_t handle;
        uint64_t sectors;
        bool lba48;
        zd::test::Shadow shadow;
        std::vector<uint8_t> touched;  // a write aimed at it
        std::vector<std::vector<uint8_t*>> slots;  // blocks of kernel memory each
        std::vector<size_t> freeSlots;             // for requests of up to kMaxSectors
        uint32_t endRequests = 0;
        uint32_t longRequests = 0;
        std::deque<std::pair<uint64_t, uint32_t>> planned;  // (lba, n): planned reads or writes
        bool plannedWrites = false;
        bool taking = true;
        bool pulled = false;
        uint32_t depth = 1;
        uint64_t focusFirst = 0, focusEnd = 0;
        uint32_t focusPercent = 0;
        std::unique_ptr<sim::hw::Drive> away;
        std::vector<const IoRequest*> fence;  // out when the last request meeting a fault ended
    };
    struct Pending {
        IoRequest* request;
        size_t disk;
        size_t slot;  // in the disk's slots, or in the long slots for a long request
        bool write;
        uint64_t lba;
        uint32_t n;
        uint32_t tag;
        bool meetsFault;
        std::vector<uint32_t> allowed;
        std::vector<uint8_t*> sectorAt;  // buffer address of every sector
    };

    bool IssueOne(size_t disk, bool random);
    // What the random mix of a drive must still have had: a request over a fault range no
    // request of its kind met yet, a long request, one reaching the last sector.  Issues it
    // when it can.
    bool Missing(size_t disk) const;
    bool IssueMissing(size_t disk);
    void Issue(size_t disk, bool write, uint64_t lba, uint32_t n);
    bool Conflicts(size_t disk, bool write, uint64_t lba, uint32_t n) const;
    uint32_t PickSize();
    uint64_t PickLba(const Disk& k, uint32_t n);
    void Harvest();
    void Complete(Pending& p);
    std::vector<uint32_t> Expected(size_t disk, bool write, uint64_t lba, uint32_t n) const;
    bool MeetsFault(size_t disk, bool write, uint64_t lba, uint32_t n) const;
    bool FenceOpen(size_t disk) const;
    // Runs of sectors (at most kMaxSectors each) for which `want` holds.
    std::vector<std::pair<uint64_t, uint32_t>> Runs(const Disk& k, const std::function<bool(uint64_t)>& want) const;

    hwp::PeriodicRig& rig_;
    sim::hw::Controller& model_;
    Random random_;
    std::vector<Disk> disks_;
    std::vector<Fault> faults_;
    std::vector<Pending> pending_;
    std::vector<IoRequest*> all_;
    std::vector<std::vector<uint8_t*>> longSlots_;  // shared by the drives
    std::vector<size_t> freeLongSlots_;
    bool isolate_ = true;
    uint32_t randomLeft_ = 0;
    bool mix_ = false;  // the Run issues random requests
    uint32_t nextTag_ = 1;
    uint32_t issued_ = 0;
    Tally tally_;
};

}  // namespace hwsoak

#endif
