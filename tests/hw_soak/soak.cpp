/*
 * Puts a random load of reads and writes on the disks of a modelled controller and checks the
 * results against a shadow that holds the last write tag of each sector. Run issues requests in
 * bursts, lets bench time pass and harvests what is done; a request stays in pending_ from Issue
 * until Complete has checked its status and data and given its buffer slot back. Ranges that
 * conflict are never in flight together, which is what keeps the shadow exact. Injected faults and
 * pulled drives change the statuses a request may end with. The verify passes queue planned ranges
 * and go through the same loop.
 */
#include "soak.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "qm_globalstatuscodes.h"
#include "qm_hw_common.h"
#include "qm_kv.h"
#include "qm_types.h"

namespace hwsoak {

namespace {

constexpr uint32_t kSectorBytes = 512;
// A slot holds the largest request of its kind with a gap of up to one sector before every
// piece, in blocks (kernel allocations stop at 128 KB): two for the usual requests, more for
// the long ones.
constexpr uint32_t kBlockSectors = (kMaxSectors + kMaxPieces + 1) / 2;
constexpr uint32_t kBlockBytes = kBlockSectors * kSectorBytes;
// Adding a full block before the division gives one block more than the whole ones needed, so a
// remainder always has room.
constexpr uint32_t kLongSlotBlocks = (kMaxLongSectors + kMaxPieces + kBlockSectors) / kBlockSectors;
// Read buffers are filled with this before the request, so a sector the transfer never reached
// does not pass for data.
constexpr uint8_t kPoison = zd::test::kUntouched;
constexpr uint32_t kHotSectors = 2048;  // rewritten often
constexpr zd::test::BenchNanos kUs = zd::test::kBenchMilli / 1000;
// In bench time, and for each call of Run separately.
constexpr zd::test::BenchNanos kRunLimit = 600 * hwp::kSec;

// Ranges are half open: 0 to 7 and 8 to 15 only touch, since 8 < 0 + 8 is false, and do not
// overlap.
bool Overlap(uint64_t a, uint64_t an, uint64_t b, uint64_t bn) { return a < b + bn && b < a + an; }

}  // namespace

Soak::Soak(hwp::PeriodicRig& rig, sim::hw::Controller& model, uint64_t seed)
    : rig_(rig), model_(model), random_(seed) {
    // The long slots are one small pool shared by all disks, so a disk can find it empty because
    // of the others; the usual slots belong to their disk.
    for (uint32_t i = 0; i < kLongSlots; i++) {
        std::vector<uint8_t*> slot;
        // Each block is an allocation of its own, so a piece must never run on from one block into
        // the next.
        for (uint32_t b = 0; b < kLongSlotBlocks; b++) slot.push_back(static_cast<uint8_t*>(rig_.bench().HostAlloc(kBlockBytes)));
        freeLongSlots_.push_back(longSlots_.size());
        longSlots_.push_back(std::move(slot));
    }
}

Soak::~Soak() = default;

void Soak::AddDisk(int port) {
    Disk k{};
    k.port = port;
    k.handle = rig_.DriveHandle(0, static_cast<uint32_t>(port));
    sim::hw::Drive* drive = model_.drive(port);
    // A failed assertion returns from here and the disk is not added.
    ASSERT_NE(drive, nullptr);
    k.sectors = drive->sectors();
    k.lba48 = drive->config().lba48;
    k.shadow.assign(k.sectors, kNeverWritten);
    k.touched.assign(k.sectors, 0);
    // What the controller keeps on its drives (the VR6600's parameter sector) is its own.
    if (sim::hw::kVrParamLba < k.sectors) {
        const std::vector<uint8_t> param = rig_.ReadImage(model_, port, sim::hw::kVrParamLba, 1);
        if (std::any_of(param.begin(), param.end(), [](uint8_t b) { return b != 0; }))
            k.shadow[sim::hw::kVrParamLba] = kControllers;
    }
    // One slot for each request the queue depth can reach.
    for (uint32_t i = 0; i < kMaxDepth; i++) {
        std::vector<uint8_t*> slot;
        for (uint32_t b = 0; b < 2; b++) slot.push_back(static_cast<uint8_t*>(rig_.bench().HostAlloc(kBlockBytes)));
        k.freeSlots.push_back(k.slots.size());
        k.slots.push_back(std::move(slot));
    }
    disks_.push_back(std::move(k));
    // Drops the commands of the start-up, so that the outcomes Complete counts come from the soak
    // alone.
    model_.ClearCommandLog(port);
}

// The range is `first` up to but not including `end`; `percent` is the share of random picks that
// must touch it. PickLba takes that share from the picks over the whole disk first, and at 50 none
// of those are left.
void Soak::Focus(size_t disk, uint64_t first, uint64_t end, uint32_t percent) {
    disks_[disk].focusFirst = first;
    disks_[disk].focusEnd = end;
    disks_[disk].focusPercent = percent;
}

uint32_t Soak::Outstanding(size_t disk) const {
    return static_cast<uint32_t>(
        std::count_if(pending_.begin(), pending_.end(), [disk](const Pending& p) { return p.disk == disk; }));
}

uint32_t Soak::PickSize() {
    // Now and then a long request: a whole engine child, or any length up to one.
    const uint32_t l = random_.Below(100);
    if (l < 2) return kMaxLongSectors;
    // Below(x) gives 0 to x - 1, so this is kMaxSectors + 1 up to and including kMaxLongSectors.
    if (l < 4) return kMaxSectors + 1 + random_.Below(kMaxLongSectors - kMaxSectors);
    const uint32_t r = random_.Below(100);
    if (r < 5) return kMaxSectors;
    if (r < 10) return 1;
    if (r < 45) return 1 + random_.Below(8);
    if (r < 80) return 9 + random_.Below(120);
    return 129 + random_.Below(kMaxSectors - 128);
}

uint64_t Soak::PickLba(const Disk& k, uint32_t n) {
    // Needs n <= k.sectors, as the unsigned difference would wrap otherwise.
    const uint64_t last = k.sectors - n;  // highest start
    const uint32_t r = random_.Below(100);
    if (r < k.focusPercent && k.focusEnd > k.focusFirst) {
        // Anywhere that touches the focus range.
        const uint64_t lo = k.focusFirst >= n - 1 ? k.focusFirst - (n - 1) : 0;
        // For a focus of 100 to 109 and n = 8 the start lies between 93, whose last sector is 100,
        // and 109, whose first sector is the last of the focus.
        const uint64_t hi = std::min(last, k.focusEnd - 1);
        return lo + random_.Below(static_cast<uint32_t>(hi - lo + 1));
    }
    if (r < k.focusPercent + 10) return last;                      // ending at the last sector
    if (r < k.focusPercent + 20) return last - random_.Below(64);  // near the last sector
    // Keeps the whole request inside the hot sectors; one as long as they are, or longer, starts
    // at 0.
    if (r < k.focusPercent + 50) return random_.Below(kHotSectors > n ? kHotSectors - n + 1 : 1);
    return random_.Below(static_cast<uint32_t>(last + 1));
}

// Two reads may share sectors. As soon as one side writes, the outcome would depend on which the
// drive finishes first, and the shadow could not predict it.
bool Soak::Conflicts(size_t disk, bool write, uint64_t lba, uint32_t n) const {
    for (const Pending& p : pending_)
        if (p.disk == disk && (write || p.write) && Overlap(lba, n, p.lba, p.n)) return true;
    return false;
}

std::vector<uint32_t> Soak::Expected(size_t disk, bool write, uint64_t lba, uint32_t n) const {
    // The operations are bits, so a fault for kReadWrite matches in both directions.
    const sim::hw::MediaFault op = write ? sim::hw::MediaFault::kWrite : sim::hw::MediaFault::kRead;
    for (const Fault& f : faults_)
        if (f.disk == disk && f.sticky && (static_cast<uint8_t>(f.op) & static_cast<uint8_t>(op)) &&
            Overlap(lba, n, f.first, f.end - f.first))
            return {write ? static_cast<uint32_t>(QM_STS_IO_ERROR) : static_cast<uint32_t>(QM_STS_MEDIA_ERROR)};
    // A fault that fires once is retried away.
    return {QM_STS_SUCCESS};
}

// Unlike Expected this also counts faults that fire once: they leave the final status alone but
// still disturb the port on the way.
bool Soak::MeetsFault(size_t disk, bool write, uint64_t lba, uint32_t n) const {
    const sim::hw::MediaFault op = write ? sim::hw::MediaFault::kWrite : sim::hw::MediaFault::kRead;
    for (const Fault& f : faults_)
        if (f.disk == disk && (static_cast<uint8_t>(f.op) & static_cast<uint8_t>(op)) &&
            Overlap(lba, n, f.first, f.end - f.first))
            return true;
    return false;
}

// Lets the next faulty request out only when no other is in flight on the disk and everything that
// was in flight when the last one completed is done too. This keeps one request from being caught
// in the recovery of two faults and running out of retries.
bool Soak::FenceOpen(size_t disk) const {
    for (const Pending& p : pending_)
        if (p.disk == disk && p.meetsFault) return false;
    const std::vector<const IoRequest*>& fence = disks_[disk].fence;
    return std::all_of(fence.begin(), fence.end(), [](const IoRequest* r) { return r->done != 0; });
}

// The caller has already made sure that the range does not conflict and that a slot of the right
// kind is free; back() on an empty list is undefined.
void Soak::Issue(size_t disk, bool write, uint64_t lba, uint32_t n) {
    Disk& k = disks_[disk];
    Pending p{};
    p.disk = disk;
    p.write = write;
    p.lba = lba;
    p.n = n;
    std::vector<size_t>& free = n > kMaxSectors ? freeLongSlots_ : k.freeSlots;
    p.slot = free.back();
    free.pop_back();
    // Fixed at issue: a fault injected later does not change what this request may end with, while
    // Pull replaces the list.
    p.allowed = Expected(disk, write, lba, n);
    p.meetsFault = MeetsFault(disk, write, lba, n);
    const sim::hw::MediaFault op = write ? sim::hw::MediaFault::kWrite : sim::hw::MediaFault::kRead;
    for (Fault& f : faults_)
        if (f.disk == disk && (static_cast<uint8_t>(f.op) & static_cast<uint8_t>(op)) &&
            Overlap(lba, n, f.first, f.end - f.first))
            f.met = true;
    if (lba + n == k.sectors) k.endRequests++;
    if (n > kMaxSectors) {
        k.longRequests++;
        tally_.longRequests++;
    }

    // Pieces of whole sectors, each after a gap of none or one sector; a piece that does not
    // fit into the rest of a block goes on in the next.
    hwio::Buffer buffer;
    const std::vector<uint8_t*>& blocks = n > kMaxSectors ? longSlots_[p.slot] : k.slots[p.slot];
    uint32_t block = 0, used = 0;  // sectors used in the current block
    // Never more pieces than sectors, so each piece gets at least one.
    const uint32_t pieces = 1 + random_.Below(std::min(n, kMaxPieces));
    uint32_t left = n;
    for (uint32_t i = 0; i < pieces; i++) {
        const uint32_t piecesAfter = pieces - 1 - i;
        // Leaves one sector for each later piece: with 10 sectors in 3 pieces the first takes 1 to
        // 8.
        uint32_t size = piecesAfter == 0 ? left : 1 + random_.Below(left - piecesAfter);
        left -= size;
        used += random_.Below(2);
        while (size > 0) {
            // The gap can push `used` one past the end of a full block, hence >= and not ==.
            if (used >= kBlockSectors) {
                block++;
                used = 0;
            }
            const uint32_t take = std::min(size, kBlockSectors - used);
            uint8_t* at = blocks[block] + used * kSectorBytes;
            buffer.pieces.emplace_back(at, take * kSectorBytes);
            // Gives the address of each sector of the request in order, so that filling and
            // checking need not know the pieces.
            for (uint32_t s = 0; s < take; s++) p.sectorAt.push_back(at + s * kSectorBytes);
            used += take;
            size -= take;
        }
    }
    if (write) {
        // A new tag for every write lets a later read tell this data from an older write to the
        // same sector.
        p.tag = nextTag_++;
        for (uint32_t s = 0; s < n; s++) {
            SectorPattern(p.tag, lba + s, p.sectorAt[s]);
            // Marked even if the write fails later, so the verify passes look at every sector a
            // write was aimed at.
            k.touched[lba + s] = 1;
        }
        tally_.writes++;
    } else {
        for (const auto& [where, bytes] : buffer.pieces) std::memset(where, kPoison, bytes);
        tally_.reads++;
    }
    p.request = rig_.Submit(k.handle, write ? QM_IOC_WRITE : QM_IOC_READ, lba, n, buffer);
    all_.push_back(p.request);
    issued_++;
    pending_.push_back(std::move(p));
}

// What a finished mix must have covered on the disk: a long request, one ending at the last
// sector, and every injected fault.
bool Soak::Missing(size_t disk) const {
    const Disk& k = disks_[disk];
    if (k.longRequests == 0 || k.endRequests == 0) return true;
    return std::any_of(faults_.begin(), faults_.end(), [disk](const Fault& f) { return f.disk == disk && !f.met; });
}

// Takes the first gap in the order fault, long request, last sector. A false return is no error:
// Run calls again in its next round with fresh random numbers.
bool Soak::IssueMissing(size_t disk) {
    const Disk& k = disks_[disk];
    bool write = random_.Chance(50);
    uint32_t n = 0;
    uint64_t lba = 0;
    const auto unmet = std::find_if(faults_.begin(), faults_.end(),
                                    [disk](const Fault& f) { return f.disk == disk && !f.met; });
    if (unmet != faults_.end()) {
        const Fault& f = *unmet;
        // A fault for one direction dictates it; only kReadWrite leaves the coin toss standing.
        write = f.op == sim::hw::MediaFault::kWrite || (f.op == sim::hw::MediaFault::kReadWrite && write);
        n = 1 + random_.Below(kMaxSectors);
        // Anywhere that covers the range's first sector.
        const uint64_t lo = f.first >= n - 1 ? f.first - (n - 1) : 0;
        // For a fault at 5000 and n = 16 the start lies between 4985 and 5000, so sector 5000 is
        // always covered.
        const uint64_t hi = std::min(k.sectors - n, f.first);
        lba = lo + random_.Below(static_cast<uint32_t>(hi - lo + 1));
    } else if (k.longRequests == 0) {
        if (freeLongSlots_.empty()) return false;
        n = kMaxSectors + 1 + random_.Below(kMaxLongSectors - kMaxSectors);
        lba = random_.Below(static_cast<uint32_t>(k.sectors - n + 1));
    } else {
        n = 1 + random_.Below(kMaxSectors);
        lba = k.sectors - n;
    }
    if (Conflicts(disk, write, lba, n)) return false;
    if (isolate_ && MeetsFault(disk, write, lba, n) && !FenceOpen(disk)) return false;
    Issue(disk, write, lba, n);
    return true;
}

bool Soak::IssueOne(size_t disk, bool random) {
    Disk& k = disks_[disk];
    if (!random) {
        const auto [lba, n] = k.planned.front();
        // A planned range that conflicts stays at the front and is tried again after some requests
        // have finished.
        if (Conflicts(disk, k.plannedWrites, lba, n)) return false;
        k.planned.pop_front();
        Issue(disk, k.plannedWrites, lba, n);
        return true;
    }
    // Bounded, because with many requests in flight or a closed fence every draw may be refused;
    // Run then lets time pass.
    for (int attempt = 0; attempt < 8; attempt++) {
        const bool write = random_.Chance(50);
        uint32_t n = PickSize();
        // Without a long slot the length is folded into 1 to kMaxSectors, which fits a usual slot.
        if (n > kMaxSectors && freeLongSlots_.empty()) n = 1 + n % kMaxSectors;
        const uint64_t lba = PickLba(k, n);
        if (Conflicts(disk, write, lba, n)) continue;
        if (isolate_ && MeetsFault(disk, write, lba, n) && !FenceOpen(disk)) continue;
        randomLeft_--;
        Issue(disk, write, lba, n);
        return true;
    }
    return false;
}

// Runs while `p` is still in pending_; Harvest removes it afterwards.
void Soak::Complete(Pending& p) {
    Disk& k = disks_[p.disk];
    IoRequest* r = p.request;
    SCOPED_TRACE(std::string(p.write ? "write" : "read") + " of " + std::to_string(p.n) + " sectors at " +
                 std::to_string(p.lba) + " on port " + std::to_string(k.port));
    // `done` counts completions, so a request completed twice fails here as well.
    EXPECT_EQ(r->done, 1u) << "completions of one request";
    const bool allowed = std::find(p.allowed.begin(), p.allowed.end(), r->status) != p.allowed.end();
    if (!allowed) {
        // What the drive made of the ring commands for this range.
        uint32_t outcomes[4] = {};
        for (const sim::hw::CommandRecord& c : hwio::RingCommands(model_, k.port))
            if (Overlap(c.lba, c.count, p.lba, p.n)) outcomes[static_cast<int>(c.outcome)]++;
        ADD_FAILURE() << "ended with " << r->status << ", expected " << p.allowed[0]
                      << (p.allowed.size() > 1 ? " or another" : "") << "; issued " << r->block.RetryCount
                      << " times; the drive saw " << outcomes[1] << " ok, " << outcomes[2] << " failed, "
                      << outcomes[3] << " aborted, " << outcomes[0] << " unfinished";
    }
    switch (r->status) {
        case QM_STS_SUCCESS: tally_.succeeded++; break;
        case QM_STS_MEDIA_ERROR: tally_.mediaErrors++; break;
        case QM_STS_IO_ERROR: tally_.ioErrors++; break;
        default: break;
    }
    if (p.write) {
        // A failed write may have reached some of its sectors, so none of them can be compared
        // until they are written again.
        const uint32_t now = r->status == QM_STS_SUCCESS ? p.tag : kUnknown;
        for (uint32_t s = 0; s < p.n; s++) k.shadow[p.lba + s] = now;
    } else if (r->status == QM_STS_SUCCESS) {
        // Stops at the first sector that differs, to report a bad read once and not for every
        // sector.
        for (uint32_t s = 0; s < p.n; s++)
            if (!zd::test::MatchesShadow(k.shadow[p.lba + s], p.lba + s, p.sectorAt[s], "read")) break;
    }
    (p.n > kMaxSectors ? freeLongSlots_ : k.freeSlots).push_back(p.slot);
    if (p.meetsFault) {
        // Remembers what was in flight beside the faulty request, leaving out the request itself;
        // FenceOpen waits for these.
        k.fence.clear();
        for (const Pending& q : pending_)
            if (q.disk == p.disk && q.request != r) k.fence.push_back(q.request);
    }
}

void Soak::Harvest() {
    for (size_t i = 0; i < pending_.size();) {
        if (pending_[i].request->done == 0) {
            i++;
            continue;
        }
        Complete(pending_[i]);
        // The last entry fills the gap and `i` stays, so the moved entry is looked at next.
        pending_[i] = std::move(pending_.back());
        pending_.pop_back();
    }
}

// With `requests` at 0 only the planned ranges are worked off, without random mix or coverage
// check. An `event` is called once a round until it returns true, and the run does not end before
// that.
void Soak::Run(uint32_t requests, const std::function<bool()>& event) {
    randomLeft_ = requests;
    mix_ = requests > 0;
    bool fired = !event;
    const zd::test::BenchNanos deadline = rig_.bench().Now() + kRunLimit;
    for (;;) {
        // An event waiting for requests in flight keeps the random mix going until it fires.
        if (!fired && mix_ && randomLeft_ == 0) randomLeft_ = kMaxDepth;
        bool more = false;
        for (size_t d = 0; d < disks_.size(); d++) {
            Disk& k = disks_[d];
            // A pulled disk gets nothing new, but its requests in flight are still harvested
            // below.
            if (!k.taking) continue;
            const bool random = k.planned.empty();
            if (random && randomLeft_ == 0) {
                // The random mix is done: what it never reached gets a request of its own.
                if (!mix_ || !Missing(d)) continue;
                // Set even if nothing can be issued now, so the loop goes on until the gap is
                // closed.
                more = true;
                if (Outstanding(d) < k.depth && !k.freeSlots.empty()) IssueMissing(d);
                continue;
            }
            more = true;
            // Bursts: refill to the depth only once the queue has drained to half of it.
            uint32_t out = Outstanding(d);
            if (out > k.depth / 2) continue;
            while (out < k.depth && !k.freeSlots.empty() && (!k.planned.empty() || randomLeft_ > 0)) {
                if (!IssueOne(d, k.planned.empty())) break;
                out++;
            }
            // The next burst is deep in half the cases, 32 to kMaxDepth, and otherwise anything
            // from 1 up.
            k.depth = random_.Chance(50) ? 32 + random_.Below(kMaxDepth - 31) : 1 + random_.Below(kMaxDepth);
        }
        const QM_KV_AdapterHandle* h = rig_.Handle(0);
        // Sampled right after issuing and before time passes.
        for (const Disk& k : disks_) {
            const QM_QueueIOListStruct& q = h->Queues[k.port];
            tally_.mostInRing = std::max(tally_.mostInRing, h->PortInFlight[k.port]);
            tally_.mostParked = std::max(tally_.mostParked, q.Count[0] + q.Count[1] + q.Count[2]);
        }
        Harvest();
        if (!fired) fired = event();
        if (!more && pending_.empty() && fired) break;
        if (rig_.bench().Now() >= deadline) {
            ADD_FAILURE() << pending_.size() << " requests never completed";
            break;
        }
        // Steps of 50 us to 1 ms, so that new bursts meet the controller at varying moments.
        rig_.bench().RunFor((1 + random_.Below(20)) * 50 * kUs);
    }
}

// The model and the list must agree: Expected and MeetsFault only know faults recorded here.
void Soak::Inject(const Fault& f) {
    model_.drive(disks_[f.disk].port)->InjectMediaError(f.first, f.end - f.first, f.op, f.sticky);
    faults_.push_back(f);
}

void Soak::ClearFaults() {
    for (const Fault& f : faults_) model_.drive(disks_[f.disk].port)->ClearMediaErrors();
    faults_.clear();
}

// The disk keeps its shadow and planned ranges while it is away. Writes that end in an error leave
// unknown sectors, which RewriteUnknown settles after PlugBack.
void Soak::Pull(size_t disk) {
    Disk& k = disks_[disk];
    k.away = model_.Unplug(k.port);
    k.taking = false;
    k.pulled = true;
    // What the drive finished before it went may still end well.
    for (Pending& p : pending_)
        if (p.disk == disk) p.allowed = {QM_STS_SUCCESS, QM_STS_IO_ERROR};
}

bool Soak::PlugBack(size_t disk) {
    Disk& k = disks_[disk];
    model_.Plug(k.port, std::move(k.away), hwp::kSec);
    QM_KV_AdapterHandle* h = rig_.Handle(0);
    // Waits up to 30 s; the disk takes requests again even if the port did not get ready, so the
    // caller has to check the result.
    const bool ready = rig_.RunUntil([&] { return h->PortState[k.port] == QM_DEVICE_READY; }, 30 * hwp::kSec);
    // The drive keeps its record and handle; the port entry shows it present again only
    // after the host's next rescan.
    k.taking = true;
    k.pulled = false;
    return ready;
}

std::vector<std::pair<uint64_t, uint32_t>> Soak::Runs(const Disk& k,
                                                      const std::function<bool(uint64_t)>& want) const {
    std::vector<std::pair<uint64_t, uint32_t>> runs;
    for (uint64_t s = 0; s < k.sectors; s++) {
        if (!want(s)) continue;
        // Neighbouring sectors join up to kMaxSectors, so each run fits a usual slot: kMaxSectors
        // + 1 in a row give one full run and one of a single sector.
        if (!runs.empty() && runs.back().first + runs.back().second == s && runs.back().second < kMaxSectors)
            runs.back().second++;
        else
            runs.emplace_back(s, 1);
    }
    return runs;
}

// Each write that succeeds puts its tag in place of kUnknown. Sticky write faults have to be
// cleared first, or the sectors they cover stay unknown.
void Soak::RewriteUnknown(size_t disk) {
    Disk& k = disks_[disk];
    for (const auto& run : Runs(k, [&](uint64_t s) { return k.shadow[s] == kUnknown; })) k.planned.push_back(run);
    k.plannedWrites = true;
    Run(0);
}

void Soak::VerifyByReading(size_t disk) {
    Disk& k = disks_[disk];
    for (const auto& run : Runs(k, [&](uint64_t s) { return k.touched[s] != 0; })) k.planned.push_back(run);
    // Random ranges over the whole disk can also show a write that landed where none was aimed.
    for (int i = 0; i < 16; i++) {
        const uint32_t n = 1 + random_.Below(kMaxSectors);
        k.planned.emplace_back(random_.Below(static_cast<uint32_t>(k.sectors - n + 1)), n);
    }
    k.plannedWrites = false;
    Run(0);
}

void Soak::VerifyImage(size_t disk) {
    Disk& k = disks_[disk];
    SCOPED_TRACE("image of port " + std::to_string(k.port));
    // Brings finished writes onto the media before the image is read past the driver.
    model_.drive(k.port)->Flush();
    auto check = [&](uint64_t lba, uint32_t n) {
        const std::vector<uint8_t> image = rig_.ReadImage(model_, k.port, lba, n);
        for (uint32_t s = 0; s < n; s++)
            if (!zd::test::MatchesShadow(k.shadow[lba + s], lba + s, image.data() + s * kSectorBytes, "image")) return;
    };
    for (const auto& [lba, n] : Runs(k, [&](uint64_t s) { return k.touched[s] != 0; })) check(lba, n);
    for (int i = 0; i < 16; i++) check(random_.Below(static_cast<uint32_t>(k.sectors)), 1);
}

size_t Soak::UnknownSectors(size_t disk) const {
    const Disk& k = disks_[disk];
    return static_cast<size_t>(std::count(k.shadow.begin(), k.shadow.end(), kUnknown));
}

void Soak::CheckQuiet() const {
    EXPECT_TRUE(pending_.empty());
    size_t wrong = 0;
    // Catches requests that were lost as well as those completed more than once.
    for (const IoRequest* r : all_) wrong += r->done != 1;
    EXPECT_EQ(wrong, 0u) << "requests not completed exactly once, of " << all_.size();
    const QM_KV_AdapterHandle* h = rig_.Handle(0);
    EXPECT_EQ(h->InFlight, 0u);
    for (const Disk& k : disks_) {
        SCOPED_TRACE("port " + std::to_string(k.port));
        EXPECT_EQ(h->PortInFlight[k.port], 0u);
        // A full free stack shows that every command entry was given back.
        EXPECT_EQ(h->Commands[k.port].FreeCount, QM_KV_FREE_STACK_SLOTS);
        EXPECT_EQ(h->Queues[k.port].Count[0] + h->Queues[k.port].Count[1] + h->Queues[k.port].Count[2], 0u);
    }
}

}  // namespace hwsoak
