// The request-path rig (a started core over simulated controllers, interrupts as message 6,
// member-disk requests through the bus dispatch) with what the tests of the periodic task,
// the I/O time-outs and hot plug add: runs of virtual time sampled at a chosen step, the
// virtual time of every user message, drives plugged at run time, and the adapter handles.
#ifndef TESTS_HW_PERIODIC_PERIODIC_RIG_H
#define TESTS_HW_PERIODIC_PERIODIC_RIG_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <sim/hw/controller.h>

#include "io_rig.h"
#include "qm_kv.h"
#include "zd/corebench.h"

namespace hwp {

using hwio::IoRequest;
using hwio::ScratchDir;
using zd::test::BenchNanos;
using zd::test::CoreBench;
constexpr BenchNanos kMs = zd::test::kBenchMilli;
constexpr BenchNanos kSec = 1000 * kMs;

// One user message with the virtual time it was posted at.
struct PostedMessage {
    uint32_t id;
    uint32_t p1, p2, p3;
    BenchNanos at;
};

class PeriodicRig : public hwio::IoRig {
public:
    PeriodicRig(CoreBench& bench, const std::string& dir);

    // Host start-up and the interrupt lines; the timed message record starts here.
    void Start(const zd::test::StartupOptions& options = {});

    void RunFor(BenchNanos d) { bench().RunFor(d); }
    // Runs until `done` answers true (asked every `step`) or `limit` has passed; true when
    // it did.
    template <typename Pred>
    bool RunUntil(Pred done, BenchNanos limit, BenchNanos step = 10 * kMs) {
        const BenchNanos end = bench().Now() + limit;
        while (!done()) {
            if (bench().Now() >= end) return false;
            bench().RunFor(step);
        }
        return true;
    }
    bool RunUntilPosted(uint32_t id, BenchNanos limit);

    // A read or write of `sectors` sectors with a buffer of its own.
    IoRequest* Request(uint16_t handle, uint32_t flags, uint64_t sector, uint32_t sectors);

    // User messages posted since Start(), with their times.
    const std::vector<PostedMessage>& Posted() const;
    std::vector<uint32_t> MessageIds() const;
    size_t Count(uint32_t id) const;
    const PostedMessage* Find(uint32_t id, size_t nth = 0) const;

    // A new drive over image "<dir>/<name>" for a plug at run time.
    std::unique_ptr<sim::hw::Drive> NewDrive(const std::string& name, sim::hw::DriveConfig cfg = {});
    QM_KV_AdapterHandle* Adapter(uint32_t controller) const { return Handle(controller); }

private:
    std::string dir_;
};

// Ring commands with this command code a port saw, in issue order.
std::vector<sim::hw::CommandRecord> RingCommands(const sim::hw::Controller& c, int port, uint8_t command);
// SMART commands with subcommand `features` a port saw through its task file, in order.
std::vector<sim::hw::CommandRecord> SmartCommands(const sim::hw::Controller& c, int port, uint8_t features);
// Issue times of records relative to `origin`, in milliseconds.
std::vector<BenchNanos> IssueTimes(const std::vector<sim::hw::CommandRecord>& records, BenchNanos origin);

}  // namespace hwp

#endif
