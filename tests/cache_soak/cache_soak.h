// A seeded soak of the write-back cache on the simulated machine: arrays placed in the core's
// model over the drives of a ZA0241, random writes of whole and partial lines through the small
// cache-level driver, reads of cached lines, region flushes now and then, and the cache's own
// write-back (retire passes, the delayed timer) running on virtual time; and host requests through
// the core's entry, served by the generic array I/O path.  A shadow of every
// array sector says what the cache and, once written back, the member images must hold.
#ifndef TESTS_CACHE_SOAK_CACHE_SOAK_H
#define TESTS_CACHE_SOAK_CACHE_SOAK_H

#include <sim/hw/controller.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <set>
#include <vector>

#include "periodic_rig.h"
#include "qm_cache.h"
#include "zd/cache_driver.h"
#include "zd/host_io.h"
#include "zd/shadow.h"

namespace cachesoak {

using zd::test::Shadow;

struct Member {
    int port;
    uint64_t userStart, sectors;
};

struct ArraySpec {
    uint16_t slot;
    uint32_t type;
    uint32_t firstCount, secondCount;
    uint64_t capacity;
    std::vector<Member> members;  // set by set, element by element
    uint64_t id = 0;              // 0: 0xA000 + slot
};

// Lines a test keeps the random writes away from.
struct Fence {
    uint16_t slot;
    uint64_t line;
};

class CacheSoak {
public:
    CacheSoak(hwp::PeriodicRig& rig, sim::hw::Controller& model, uint64_t seed);

    // Builds the array in the core's heap and installs it in its slot.
    QM_CoreLogicalDevice* Place(const ArraySpec& spec);
    // Tells the core its configuration is read and flushed (as the start-up would).
    static void ConfigurationDone();

    // Random writes (whole and partial lines of the hot lines of every array) with reads of
    // cached lines and region flushes mixed in, at most `depth` requests in flight; runs until
    // every one has ended.
    void Run(uint32_t writes, uint32_t depth = 8);
    // One write through the driver, waited for.
    void WriteNow(uint16_t slot, uint64_t sector, uint32_t count);
    // Writes every line back (a region flush of each array) and runs until nothing is dirty.
    void FlushAll();
    // Runs virtual time until no line is dirty and nothing is in flight; false when it never is.
    bool RunUntilClean(uint64_t limitMs = 60000);

    // Every valid cached sector, and every member sector of the hot lines on the given copies,
    // against the shadow.
    void VerifyCache();
    void VerifyImages(uint16_t slot, const std::set<uint32_t>& copies = {0, 1});
    void VerifyImages();

    void Keep(const Fence& f) { fences_.push_back(f); }
    Shadow& ShadowOf(uint16_t slot) { return arrays_.at(slot).shadow; }
    const std::vector<uint64_t>& HotLines(uint16_t slot) const { return arrays_.at(slot).hot; }
    uint32_t LastTag() const { return nextTag_ - 1; }
    zd::test::Random& random() { return random_; }
    hwp::PeriodicRig& rig() { return rig_; }
    sim::hw::Controller& Model() { return model_; }
    // Where a logical sector of an array lies: port and drive sector, for copy `copy`; with
    // `parity`, where the parity of a parity array's row at that sector lies.
    std::pair<int, uint64_t> Place(uint16_t slot, uint64_t sector, uint32_t copy, bool parity = false);

    // Shadows and hot lines of every array, to hand to the next boot.
    std::vector<uint8_t> Save() const;
    void Load(const std::vector<uint8_t>& bytes);
    // What was saved for the array in `from` belongs to the one placed in `to`.
    void Move(uint16_t from, uint16_t to);
    // Statuses the random region flushes ended with.
    const std::vector<uint32_t>& RegionStatuses() const { return regionStatuses_; }

    // ---- host requests through the core's entry ----
    // Host reads and writes of 1 to 1024 sectors anywhere in the arrays, data in pieces of odd
    // sizes, sequential bursts now and then; at most `depth` in flight and none overlapping a
    // write in flight.  A read is checked against the shadow when it ends; a failed write leaves
    // its sectors unknown.  Failures count as test failures unless allowed.
    void RunHost(uint32_t requests, uint32_t depth = 8);
    // One host request, waited for; its status (a read's data checked).
    uint32_t HostNow(uint16_t slot, uint32_t flags, uint64_t sector, uint32_t count);
    // The host's cache flush of an array (a request with the flush flag), waited for.
    uint32_t HostFlush(uint16_t slot);
    void AllowHostFailures(bool allow) { allowFailures_ = allow; }
    // Only these arrays get the random host requests (all when empty).
    void HostArrays(const std::vector<uint16_t>& slots) { hostArrays_ = slots; }
    // Every sector of the given copies of an array against the shadow.
    void VerifyWholeImages(uint16_t slot, const std::set<uint32_t>& copies = {0, 1, 2});
    // Geometry, member images and element offsets of every array, one line each, for tools that
    // check kept images from outside.
    void WriteManifest(const std::string& path) const;
    struct HostTally {
        uint32_t reads = 0, writes = 0, failedReads = 0, failedWrites = 0, bursts = 0;
        uint64_t sectors = 0;
    };
    const HostTally& hostTally() const { return hostTally_; }

    struct Tally {
        uint32_t writes = 0, reads = 0, regionFlushes = 0, cachedChecked = 0;
    };
    const Tally& tally() const { return tally_; }

private:
    struct Array {
        ArraySpec spec;
        QM_CoreLogicalDevice* device = nullptr;
        Shadow shadow;
        std::vector<uint64_t> hot;  // line starts the writes go to
    };
    struct InFlight {
        uint64_t key;
        uint16_t slot;
        uint64_t start;
        uint32_t count;
        bool write;
    };
    zd::test::HostIo& Host();
    bool Conflicts(uint16_t slot, uint64_t start, uint32_t count, bool write) const;
    bool IssueHost(uint16_t slot, uint32_t flags, uint64_t sector, uint32_t count);
    void VerifyLines(uint16_t slot, const std::set<uint32_t>& copies, const std::vector<uint64_t>& lines);
    bool Fenced(uint16_t slot, uint64_t line) const;
    void StartOne();
    void StartRegionFlush();
    void CheckLine(uint16_t slot, const QM_CacheTag* tag, const char* where);

    hwp::PeriodicRig& rig_;
    sim::hw::Controller& model_;
    zd::test::Random random_;
    zd::test::CacheDriver driver_;
    std::map<uint16_t, Array> arrays_;
    std::map<uint16_t, int> portOfHandle_;
    std::vector<Fence> fences_;
    uint32_t nextTag_ = 1;
    uint32_t inFlight_ = 0;
    uint32_t left_ = 0;
    QM_CoreIoc* regionFlush_ = nullptr;  // the walk under way, if any
    std::vector<uint32_t> regionStatuses_;
    bool flushDone_ = false;
    uint32_t flushStatus_ = 0;
    Tally tally_;
    std::unique_ptr<zd::test::HostIo> host_;
    std::vector<InFlight> inFlightHost_;
    uint64_t hostSerial_ = 0;
    uint32_t lastHostStatus_ = 0;
    bool allowFailures_ = false;
    std::vector<uint16_t> hostArrays_;
    HostTally hostTally_;
};

}  // namespace cachesoak

#endif
