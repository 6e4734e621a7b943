/*
 * Drives random reads and writes at cached arrays and checks that each sector holds what was last
 * written to it. Every write carries a fresh tag, and each array's shadow records the tag of its
 * sectors when the write completes; cached lines, host reads and disk images are then compared
 * with that shadow. Load enters either at the cache, through StartOne and Run, or as host
 * requests, through IssueHost and RunHost. Arrays must be placed first, and images are worth
 * comparing only after the dirty lines have reached the disks, as FlushAll arranges. Requests make
 * progress only while the rig runs simulated time.
 */
#include "cache_soak.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "qm_config.h"
#include "qm_coremodel.h"
#include "qm_heap.h"
#include "qm_identity.h"
#include "qm_ioc.h"
#include "qm_map.h"
#include "zd/array_builder.h"
#include "zd/lowstack.h"

namespace cachesoak {

namespace {

constexpr uint32_t kLine = QM_CACHE_LINE_SECTORS;
constexpr uint32_t kHotLines = 256;
constexpr zd::test::BenchNanos kStep = 5 * hwp::kMs;
constexpr zd::test::BenchNanos kRunLimit = 600 * hwp::kSec;

// The flush callbacks are lambdas without captures, stored in a plain function pointer, so they
// reach the object through this global. The CacheSoak constructed last receives them all.
CacheSoak* g_soak = nullptr;

}  // namespace

CacheSoak::CacheSoak(hwp::PeriodicRig& rig, sim::hw::Controller& model, uint64_t seed)
    : rig_(rig), model_(model), random_(seed) {
    g_soak = this;
}

// Builds the array and registers its member disks, then enters it in arrays_. A failed allocation
// is recorded as a test failure and returns null, with arrays_ left untouched.
QM_CoreLogicalDevice* CacheSoak::Place(const ArraySpec& spec) {
    QM_CoreLogicalDevice* a = QM_AllocLogicalDevice(spec.firstCount, spec.secondCount, 1, 0);
    EXPECT_NE(a, nullptr);
    if (a == nullptr) return nullptr;
    zd::test::BuildArray(a, spec.slot, spec.type, spec.firstCount, spec.secondCount, spec.capacity,
                         [&](uint32_t s, uint32_t e) {
                             // Members are listed set by set: with secondCount 2, element 1 of set
                             // 1 is members[3].
                             const Member& m = spec.members[s * spec.secondCount + e];
                             const uint16_t handle = rig_.DriveHandle(0, static_cast<uint32_t>(m.port));
                             // The other Place overload translates a mapped handle back to its
                             // port through this table.
                             portOfHandle_[handle] = m.port;
                             return zd::test::ArrayMember{handle, 1, m.userStart, m.sectors};
                         },
                         true);
    if (spec.id != 0) a->ID.DeviceID = spec.id;
    // The member disks as the bus scan would have recorded them.
    for (const Member& m : spec.members) {
        const uint16_t handle = rig_.DriveHandle(0, static_cast<uint32_t>(m.port));
        // A disk may carry members of several arrays; it is placed once and later members find it.
        if (QM_FindPhysicalDevice(zd::test::MemberDiskId(handle)) != nullptr) continue;
        zd::test::PlaceDisk(QM_InternalMalloc(sizeof(QM_CorePhysicalDevice)), zd::test::MemberDiskId(handle), handle, 1,
                            model_.drive(m.port)->sectors());
    }
    a->Cache = QM_LD_CACHE_READ | QM_LD_CACHE_WRITE;
    Array& r = arrays_[spec.slot];
    r.spec = spec;
    r.device = a;
    // A slot that Load has filled already has a shadow and hot lines. Keeping them lets data
    // written before the save be checked after the array is placed again.
    if (r.shadow.size() == 0) {
        r.shadow.assign(spec.capacity, zd::test::kNeverWritten);
        // Hot lines: a few runs of neighbours scattered over the array.
        // At most half the array's lines (the runs cannot reach its last lines).
        const size_t want = std::min<uint64_t>(kHotLines, spec.capacity / kLine / 2);
        while (r.hot.size() < want) {
            const uint64_t first = random_.Below(static_cast<uint32_t>(spec.capacity / kLine - 4)) * uint64_t{kLine};
            for (uint64_t l = first; l < first + 4 * kLine && r.hot.size() < want; l += kLine)
                if (std::find(r.hot.begin(), r.hot.end(), l) == r.hot.end()) r.hot.push_back(l);
        }
    }
    return a;
}

void CacheSoak::ConfigurationDone() {
    QM_InitConfigDone = 1;
    QM_InitConfigFlushDone = 1;
}

// StartOne drops its pick when this returns true, which keeps its load off the line. IssueHost
// does not ask, so a fence does not hold back host requests.
bool CacheSoak::Fenced(uint16_t slot, uint64_t line) const {
    for (const Fence& f : fences_)
        if (f.slot == slot && f.line == line) return true;
    return false;
}

// Finds the port and disk sector of one copy by filling in a read request and passing it to the
// array's own mapping function. The test thus holds no second version of the layout rules. The
// slot must be in arrays_ and the resulting handle in portOfHandle_, since at() throws otherwise.
std::pair<int, uint64_t> CacheSoak::Place(uint16_t slot, uint64_t sector, uint32_t copy, bool parity) {
    // One request is allocated for all calls and cleared each time, so no field from an earlier
    // mapping carries over.
    static QM_CoreIoc* scratch = zd::test::LowNew<QM_CoreIoc>();
    *scratch = QM_CoreIoc{};
    scratch->IocType = QM_CORE_IOC_TYPE;
    scratch->LogicalDevHandle.Internal = static_cast<uint16_t>(slot | (parity ? QM_LOGICAL_HANDLE_PARITY : 0));
    scratch->LogicalSector = sector;
    scratch->CoreFlags = copy;
    scratch->Flags = QM_IOC_READ;
    QM_CoreLogicalDevice* a = arrays_.at(slot).device;
    // The driver's table and arrays_ must name the same device for the slot, also after Move.
    EXPECT_EQ(QM_CoreLogicalDeviceArray[slot], a);
    a->pLogicalToPhysical(scratch);  // a failed member is still named
    return {portOfHandle_.at(scratch->DevHandle.Internal), scratch->SectorStart};
}

// Compares the valid sectors of a cached line with the shadow and stops at the first mismatch.
// Mask and buffers are split into groups of 32 sectors: offset 37 is bit 5 of ValidMask[1], and
// its data starts 2560 bytes into pBuffer[1].
void CacheSoak::CheckLine(uint16_t slot, const QM_CacheTag* tag, const char* where) {
    const Shadow& shadow = arrays_.at(slot).shadow;
    for (uint32_t s = 0; s < kLine; s++) {
        if (!((tag->ValidMask[s / 32] >> (s % 32)) & 1)) continue;
        const auto* at = QM_U32ToPtr<const uint8_t>(tag->MiniTag.pBuffer[s / 32]) + (s % 32) * 512;
        tally_.cachedChecked++;
        if (!zd::test::MatchesShadow(shadow[tag->MiniTag.Sector + s], tag->MiniTag.Sector + s, at, where)) return;
    }
}

// Makes one attempt, which may start nothing: the line may be fenced or the driver may refuse.
// Callers must therefore look at inFlight_ and left_ rather than count calls.
void CacheSoak::StartOne() {
    // Pick an array, one of its hot lines, and a range in it.
    auto it = arrays_.begin();
    std::advance(it, random_.Below(static_cast<uint32_t>(arrays_.size())));
    const uint16_t slot = it->first;
    Array& a = it->second;
    const uint64_t line = a.hot[random_.Below(static_cast<uint32_t>(a.hot.size()))];
    if (Fenced(slot, line)) return;
    uint32_t start = 0, count = kLine;
    if (!random_.Chance(25)) {
        start = random_.Below(kLine);
        count = 1 + random_.Below(random_.Chance(70) ? 16 : kLine - start);
        // Keeps the range inside its line: a start four sectors before the end with a count of 12
        // becomes a count of 4.
        count = std::min(count, kLine - start);
    }
    if (random_.Chance(15)) {
        const bool issued = driver_.Read(slot, line + start, count, [this, slot](const QM_CacheTag* tag) {
            CheckLine(slot, tag, "cached line");
        }, [this](uint32_t status) {
            EXPECT_EQ(status, QM_STS_SUCCESS);
            inFlight_--;
        });
        if (issued) {
            inFlight_++;
            tally_.reads++;
        }
        return;
    }
    const uint32_t tag = nextTag_++;
    // The shadow changes on completion, not on issue, so until then it describes the old contents.
    // A refused write uses up its tag, which leaves a harmless gap in the numbering.
    const bool issued = driver_.Write(slot, line + start, count, tag, [this, slot, line, start, count, tag](uint32_t status) {
        EXPECT_EQ(status, QM_STS_SUCCESS);
        arrays_.at(slot).shadow.Set(line + start, count, tag);
        inFlight_--;
    });
    // Only writes use up left_; reads come on top of the number asked of Run.
    if (issued) {
        inFlight_++;
        left_--;
        tally_.writes++;
    }
}

void CacheSoak::StartRegionFlush() {
    // One region flush runs at a time, because regionFlush_ can track just one. The free count is
    // checked first since the request returned below is used without a null test.
    if (regionFlush_ != nullptr || QM_FreeIocCount == 0) return;
    auto it = arrays_.begin();
    std::advance(it, random_.Below(static_cast<uint32_t>(arrays_.size())));
    zd::test::CacheDriver::Enter([&] {
        QM_CoreIoc* x = QM_GetIocNonBlocking(nullptr);
        x->LogicalDevHandle.Internal = it->first;
        if (random_.Chance(30)) {
            // Start 0 with a count of all ones covers the whole array, as in FlushAll. The other
            // branch picks an unaligned range of up to four lines' length, so it can begin and end
            // in the middle of a line.
            x->SectorStart = 0;
            x->SectorCount = 0xFFFFFFFFu;
        } else {
            const uint64_t hot = it->second.hot[random_.Below(static_cast<uint32_t>(it->second.hot.size()))];
            x->SectorStart = hot + random_.Below(kLine);
            x->SectorCount = 1 + random_.Below(4 * kLine);
        }
        x->pCallback = [](QM_Ioc* b) {
            g_soak->regionFlush_ = nullptr;
            g_soak->regionStatuses_.push_back(b->ReturnStatus);
            QM_FreeIoc(b);
        };
        // Set before the flush starts, because the callback may run inside the call and clear it.
        // In the opposite order the finished request would be stored again and Run would wait for
        // it until its deadline.
        regionFlush_ = x;
        QM_CacheFlushNextRegion(x);
    });
    tally_.regionFlushes++;
}

// Issues writes mixed with reads and region flushes until the writes are used up and everything
// started has ended. Each burst is limited to depth attempts as well as depth requests: simulated
// time stands still within a burst, so retrying refused picks without limit could loop forever.
void CacheSoak::Run(uint32_t writes, uint32_t depth) {
    left_ = writes;
    const zd::test::BenchNanos deadline = rig_.bench().Now() + kRunLimit;
    while ((left_ > 0 || inFlight_ > 0 || regionFlush_ != nullptr) && rig_.bench().Now() < deadline) {
        // A burst of requests, then time for the disks; now and then a quiet spell long enough
        // for the delayed write-back.
        for (uint32_t tries = 0; left_ > 0 && inFlight_ < depth && tries < depth; tries++) StartOne();
        if (left_ > 0 && random_.Chance(3)) StartRegionFlush();
        rig_.RunFor(random_.Chance(4) ? 300 * hwp::kMs : kStep);
        if (testing::Test::HasFatalFailure()) return;
    }
    EXPECT_EQ(left_, 0u);
    EXPECT_EQ(inFlight_, 0u) << "requests still in flight";
}

// Writes one range and runs the rig until it completes. Here a refusal is a fatal test failure,
// unlike in StartOne, so the lines should be idle. The write does not enter inFlight_ or left_.
void CacheSoak::WriteNow(uint16_t slot, uint64_t sector, uint32_t count) {
    const uint32_t tag = nextTag_++;
    bool done = false;
    ASSERT_TRUE(driver_.Write(slot, sector, count, tag, [&](uint32_t status) {
        EXPECT_EQ(status, QM_STS_SUCCESS);
        arrays_.at(slot).shadow.Set(sector, count, tag);
        done = true;
    }));
    ASSERT_TRUE(rig_.RunUntil([&] { return done; }, 60 * hwp::kSec, kStep));
    tally_.writes++;
}

// Waits for all three counters to reach zero: dirty lines, running flushes and requests on the
// bus. Returns false if the limit passes first.
bool CacheSoak::RunUntilClean(uint64_t limitMs) {
    return rig_.RunUntil([] { return QM_DirtyLru.Entries == 0 && QM_ActiveFlushes == 0 && QM_Stats.BusIocActive == 0; },
                         limitMs * hwp::kMs, kStep);
}

void CacheSoak::FlushAll() {
    // Arrays are flushed one after another because flushDone_ and flushStatus_ are shared and
    // reset for each.
    for (auto& [slot, a] : arrays_) {
        flushDone_ = false;
        flushStatus_ = 0;
        // The capture copies slot under its own name, since a structured binding cannot portably
        // be captured by reference before C++20.
        zd::test::CacheDriver::Enter([&, slot = slot] {
            QM_CoreIoc* x = QM_GetIocNonBlocking(nullptr);
            x->LogicalDevHandle.Internal = slot;
            x->SectorStart = 0;
            x->SectorCount = 0xFFFFFFFFu;
            x->pCallback = [](QM_Ioc* b) {
                g_soak->flushStatus_ = b->ReturnStatus;
                g_soak->flushDone_ = true;
                QM_FreeIoc(b);
            };
            QM_CacheFlushNextRegion(x);
        });
        EXPECT_TRUE(rig_.RunUntil([&] { return flushDone_; }, 120 * hwp::kSec, kStep)) << "flush of array " << slot;
        EXPECT_EQ(flushStatus_, QM_STS_SUCCESS) << "flush of array " << slot;
    }
    EXPECT_TRUE(RunUntilClean());
}

void CacheSoak::VerifyCache() {
    for (const QM_CacheTag* head : QM_CacheHashTable)
        for (const QM_CacheTag* t = head; t != nullptr; t = t->pHashNext) {
            const uint16_t slot = t->MiniTag.Handle.Internal & 0x7FFF;
            // Lines of arrays not tracked here have no shadow to compare with. Lines with an
            // active request are skipped because the shadow catches up only at completion, so a
            // difference there would prove nothing.
            if (arrays_.count(slot) == 0 || t->pActiveHead) continue;
            CheckLine(slot, t, "cache");
        }
}

// Checks the chosen copies of the given lines on the disks. QM_RAID10N has secondCount copies;
// other types count as having copy 0 alone, so a set without 0 checks nothing for them. The first
// mismatch ends the whole check.
void CacheSoak::VerifyLines(uint16_t slot, const std::set<uint32_t>& copies, const std::vector<uint64_t>& lines) {
    Array& a = arrays_.at(slot);
    SCOPED_TRACE("array " + std::to_string(slot));
    const uint32_t copiesOfArray = a.spec.type == QM_RAID10N ? a.spec.secondCount : 1;
    for (uint32_t c = 0; c < copiesOfArray; c++) {
        if (copies.count(c) == 0) continue;
        for (const uint64_t line : lines) {
            // Only the first sector is mapped and the rest are read straight after it, so a line
            // must lie in one piece on one member.
            const auto [port, lba] = Place(slot, line, c);
            // Flush the drive model first, so that the image is read after its pending data has
            // been written out.
            model_.drive(port)->Flush();
            const std::vector<uint8_t> image = rig_.ReadImage(model_, port, lba, kLine);
            for (uint32_t s = 0; s < kLine; s++)
                if (!zd::test::MatchesShadow(a.shadow[line + s], line + s, image.data() + s * 512,
                                             "image of copy " + std::to_string(c)))
                    return;
        }
    }
}

// Covers the hot lines only. Host requests write all over the array, and VerifyWholeImages is the
// check that reaches those sectors.
void CacheSoak::VerifyImages(uint16_t slot, const std::set<uint32_t>& copies) {
    VerifyLines(slot, copies, arrays_.at(slot).hot);
}

void CacheSoak::VerifyImages() {
    for (auto& [slot, a] : arrays_) VerifyImages(slot);
}

// Moves the test's record and not the driver's table. The slots must differ, or the erase removes
// the record just assigned. Nothing may be in flight, because completions look up the slot they
// started with.
void CacheSoak::Move(uint16_t from, uint16_t to) {
    arrays_[to] = arrays_.at(from);
    arrays_.erase(from);
}

// Writes array count and next tag, then for each array its slot, sector count, tags, hot line
// count and hot lines, unpadded and in native byte order. One array of 1000 sectors and 10 hot
// lines takes 4 + 4 + 2 + 8 + 4000 + 8 + 80 = 4106 bytes. Spec and device are not saved.
std::vector<uint8_t> CacheSoak::Save() const {
    std::vector<uint8_t> out;
    auto put = [&](const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        out.insert(out.end(), b, b + n);
    };
    const uint32_t count = static_cast<uint32_t>(arrays_.size());
    put(&count, 4);
    put(&nextTag_, 4);
    for (const auto& [slot, a] : arrays_) {
        const uint64_t sectors = a.shadow.size(), hot = a.hot.size();
        put(&slot, 2);
        put(&sectors, 8);
        for (uint32_t v : a.shadow) put(&v, 4);
        put(&hot, 8);
        put(a.hot.data(), hot * 8);
    }
    return out;
}

// Reads the fields in the order and widths Save wrote them, so both must change together. The
// bytes must be a complete result of Save, as lengths are not checked. Place must follow for each
// slot to supply its spec and device.
void CacheSoak::Load(const std::vector<uint8_t>& bytes) {
    size_t at = 0;
    auto get = [&](void* p, size_t n) {
        std::memcpy(p, bytes.data() + at, n);
        at += n;
    };
    uint32_t count = 0;
    get(&count, 4);
    get(&nextTag_, 4);
    for (uint32_t i = 0; i < count; i++) {
        uint16_t slot = 0;
        uint64_t sectors = 0, hot = 0;
        get(&slot, 2);
        get(&sectors, 8);
        Array& a = arrays_[slot];
        a.shadow.assign(sectors, zd::test::kNeverWritten);
        for (uint64_t s = 0; s < sectors; s++) get(&a.shadow[s], 4);
        get(&hot, 8);
        a.hot.resize(hot);
        get(a.hot.data(), hot * 8);
    }
}

// ---- host requests ------------------------------------------------------------------------------

namespace {
constexpr uint32_t kHostSlots = 16;
}  // namespace

// Created on first use. That draws a number from random_, so moving the first call changes the
// random sequence that follows it.
zd::test::HostIo& CacheSoak::Host() {
    if (!host_)
        host_ = std::make_unique<zd::test::HostIo>([this](size_t bytes) { return rig_.bench().HostAlloc(bytes); },
                                                   [this](size_t bytes) { return rig_.bench().HostVirtualAlloc(bytes); },
                                                   kHostSlots, random_.Next());
    return *host_;
}

// Two ranges overlap when each starts before the other ends: 100 with count 8 meets 107 but not
// 108. Overlapping reads are allowed; with a write involved, the order of completion would decide
// the result and the shadow could not predict it.
bool CacheSoak::Conflicts(uint16_t slot, uint64_t start, uint32_t count, bool write) const {
    for (const InFlight& f : inFlightHost_)
        if (f.slot == slot && start < f.start + f.count && f.start < start + count && (write || f.write)) return true;
    return false;
}

bool CacheSoak::IssueHost(uint16_t slot, uint32_t flags, uint64_t sector, uint32_t count) {
    const bool write = (flags & QM_IOC_WRITE) != 0;
    if (Conflicts(slot, sector, count, write)) return false;
    const uint32_t tag = write ? nextTag_++ : 0;
    const uint64_t key = ++hostSerial_;
    // Entered before Start so that the completion can find it by key even if it runs at once. The
    // key is needed because two reads may have the same slot, range and direction.
    inFlightHost_.push_back({key, slot, sector, count, write});
    const bool started = Host().Start(slot, flags, sector, count, tag, [this, key, slot, sector, count, write, tag](
                                                                             uint32_t status, const uint8_t* data) {
        lastHostStatus_ = status;
        for (auto it = inFlightHost_.begin(); it != inFlightHost_.end(); ++it)
            if (it->key == key) {
                inFlightHost_.erase(it);
                break;
            }
        Shadow& shadow = arrays_.at(slot).shadow;
        if (write) {
            if (status == QM_STS_SUCCESS) {
                shadow.Set(sector, count, tag);
            } else {
                shadow.Set(sector, count, zd::test::kUnknown);  // old, new or a mix
                hostTally_.failedWrites++;
                if (!allowFailures_) ADD_FAILURE() << "host write failed with " << status << " at " << sector << " (array " << slot << ")";
            }
            return;
        }
        if (status != QM_STS_SUCCESS) {
            hostTally_.failedReads++;
            if (!allowFailures_) ADD_FAILURE() << "host read failed with " << status << " at " << sector << " (array " << slot << ")";
            return;
        }
        for (uint32_t s = 0; s < count; s++)
            if (!zd::test::MatchesShadow(shadow[sector + s], sector + s, data + s * 512,
                                         "host read of array " + std::to_string(slot)))
                return;
    });
    if (!started) {
        // The request never started, so its entry, the last one added, is taken back and its range
        // is free again.
        inFlightHost_.pop_back();
        return false;
    }
    (write ? hostTally_.writes : hostTally_.reads)++;
    hostTally_.sectors += count;
    return true;
}

// Runs the given number of host requests on hostArrays_, or on every array if that is empty.
// Attempts that conflict or are refused do not count, and each burst is limited to depth tries so
// that time can advance and free the ranges.
void CacheSoak::RunHost(uint32_t requests, uint32_t depth) {
    std::vector<uint16_t> slots = hostArrays_;
    if (slots.empty())
        for (const auto& [slot, a] : arrays_) slots.push_back(slot);
    uint32_t left = requests;
    // A sequential burst: requests continuing one another on one array.
    uint16_t burstSlot = 0;
    uint64_t burstNext = 0;
    uint32_t burstLeft = 0, burstFlags = 0;
    const zd::test::BenchNanos deadline = rig_.bench().Now() + kRunLimit;
    while ((left > 0 || Host().Outstanding() > 0) && rig_.bench().Now() < deadline) {
        for (uint32_t tries = 0; left > 0 && Host().Outstanding() < depth && tries < depth; tries++) {
            uint16_t slot;
            uint64_t sector;
            uint32_t count, flags;
            if (burstLeft > 0) {
                slot = burstSlot;
                const uint64_t capacity = arrays_.at(slot).spec.capacity;
                // Burst requests are 8 to 127 sectors, cut at the end of the array. With capacity
                // 1000 and burstNext 990 the count is 10; the next count is then 0, which ends the
                // burst below.
                count = std::min<uint64_t>(8 + random_.Below(120), capacity - burstNext);
                sector = burstNext;
                flags = burstFlags;
            } else {
                slot = slots[random_.Below(static_cast<uint32_t>(slots.size()))];
                const uint64_t capacity = arrays_.at(slot).spec.capacity;
                const uint32_t pick = random_.Below(100);
                count = 1 + random_.Below(pick < 60 ? 64 : pick < 90 ? 256 : zd::test::HostIo::kMaxSectors);
                // The added 1 lets a request end on the last sector: capacity 1000 and count 64
                // give starts 0 to 936. Arrays must be at least as large as the largest request,
                // or the subtraction wraps.
                sector = random_.Below(static_cast<uint32_t>(capacity - count + 1));
                flags = random_.Chance(50) ? QM_IOC_WRITE : QM_IOC_READ;
                if (random_.Chance(3)) {
                    burstSlot = slot;
                    burstNext = sector;  // the burst's own array, even when this request cannot start
                    burstLeft = 4 + random_.Below(12);
                    burstFlags = flags;
                    hostTally_.bursts++;
                }
            }
            if (count == 0 || !IssueHost(slot, flags, sector, count)) {
                if (burstLeft > 0 && count == 0) burstLeft = 0;
                continue;
            }
            left--;
            // The request that opened the burst counts as its first. A refused one leaves
            // burstNext alone, so the next try begins at the same sector and the burst has no
            // holes.
            if (burstLeft > 0) {
                burstNext = sector + count;
                burstLeft--;
            }
        }
        rig_.RunFor(random_.Chance(4) ? 300 * hwp::kMs : kStep);
        if (testing::Test::HasFatalFailure()) return;
    }
    EXPECT_EQ(left, 0u);
    EXPECT_EQ(Host().Outstanding(), 0u) << "host requests still in flight";
}

// Runs a single request to its end and returns its status; wrong read data shows up as a test
// failure instead. Call it with no other host request outstanding, since another one's completion
// would also satisfy the wait and overwrite lastHostStatus_.
uint32_t CacheSoak::HostNow(uint16_t slot, uint32_t flags, uint64_t sector, uint32_t count) {
    lastHostStatus_ = 0;
    const uint32_t before = Host().Outstanding();
    EXPECT_TRUE(IssueHost(slot, flags, sector, count));
    EXPECT_TRUE(rig_.RunUntil([&] { return Host().Outstanding() == before; }, 120 * hwp::kSec, kStep));
    return lastHostStatus_;
}

uint32_t CacheSoak::HostFlush(uint16_t slot) {
    lastHostStatus_ = 0;
    const uint32_t before = Host().Outstanding();
    // Goes to Start directly: a flush has no sector range to check for conflicts and no data to
    // compare. Its status is left for the caller to judge.
    EXPECT_TRUE(Host().Start(slot, QM_IOC_FLUSH_CACHE, 0, 0, 0,
                             [this](uint32_t status, const uint8_t*) { lastHostStatus_ = status; }));
    EXPECT_TRUE(rig_.RunUntil([&] { return Host().Outstanding() == before; }, 120 * hwp::kSec, kStep));
    return lastHostStatus_;
}

// Checks every line and not just the hot ones. The capacity must be a multiple of the line size,
// because VerifyLines reads whole lines and their shadow.
void CacheSoak::VerifyWholeImages(uint16_t slot, const std::set<uint32_t>& copies) {
    std::vector<uint64_t> lines;
    for (uint64_t line = 0; line < arrays_.at(slot).spec.capacity; line += kLine) lines.push_back(line);
    VerifyLines(slot, copies, lines);
}

// Writes a text description of the arrays: one "array" line, then firstCount times secondCount
// "member" lines in the order of spec.members. If the file cannot be opened, it returns without
// reporting an error.
void CacheSoak::WriteManifest(const std::string& path) const {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return;
    std::fprintf(f, "# array slot type first second capacity; member set element image user-start sectors\n");
    for (const auto& [slot, a] : arrays_) {
        const ArraySpec& s = a.spec;
        std::fprintf(f, "array %u %u %u %u %llu\n", unsigned{slot}, s.type, s.firstCount, s.secondCount,
                     static_cast<unsigned long long>(s.capacity));
        for (uint32_t set = 0; set < s.firstCount; set++)
            for (uint32_t e = 0; e < s.secondCount; e++) {
                const Member& m = s.members[set * s.secondCount + e];
                std::fprintf(f, "member %u %u %s %llu %llu\n", set, e, rig_.ImagePath(model_, m.port).c_str(),
                             static_cast<unsigned long long>(m.userStart), static_cast<unsigned long long>(m.sectors));
            }
    }
    std::fclose(f);
}

}  // namespace cachesoak
