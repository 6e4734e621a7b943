// The core over the simulated machine for the tests of its configuration device and its lower
// buses: an 8-port ZA0241 with disk images on ports 0, 2 and 5 (drive handles 1, 2, 3), the
// host's start-up with interrupts and ticks, and a management client of the configuration
// device.  Also a recorder of what reaches the lower bus, and control-block operations run to
// their end on virtual time.
#ifndef TESTS_CORE_DISPATCH_CORE_RIG_H
#define TESTS_CORE_DISPATCH_CORE_RIG_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "io_rig.h"
#include "qm_coremodel.h"
#include "qm_types.h"
#include "zd/config_device.h"
#include "zd/corebench.h"

namespace coretest {

constexpr int kPorts[] = {0, 2, 5};

struct Core {
    zd::test::CoreBench& bench;
    hwio::IoRig& rig;
    sim::hw::Controller& controller;
    zd::test::ConfigDeviceClient& client;
};

// Runs `body` in one boot on the started core; `setup` runs before start-up (plugging more
// drives, preparing images), `duringStartup` after message 4 while the core reads its disks.
// Control-block operations run with zd::test::RunOperation go on virtual time meanwhile.
void WithCore(const std::function<void(Core&)>& body, const std::function<void(Core&)>& setup = {},
              const std::function<void(Core&)>& duringStartup = {});

// One request that reached the lower bus (route 1).
struct LowerRequest {
    uint16_t handle;
    uint32_t flags;
    uint64_t sector;
    uint32_t count;
    uint32_t command;      // the first word a write carried
    uint32_t readCommand;  // the word at byte 32 a write carried
    std::vector<uint8_t> carried;  // the bytes a write carried (its sectors, at most its first element)
};
// Records everything reaching lower bus 1 from now on (the requests still reach it).
void RecordLowerBus();
const std::vector<LowerRequest>& LowerRequests();
void ClearLowerRequests();
// Configuration-device requests among them.
std::vector<LowerRequest> LowerConfigRequests();

// Command 16 through the configuration device; its status.
uint32_t Rescan(Core& core);
// The three drives made member disks (boot record and metadata written) storing `features`
// as their settings, and a rescan to take them in.
void MakeMembers(Core& core, uint32_t features);

// The disk record of the current list with that internal handle, or none.
QM_CorePhysicalDevice* DiskWithHandle(uint16_t handle);
// Resources a request borrows, to compare before and after.
struct Resources {
    uint32_t blocks, dataBuffers, heap;
    bool operator==(const Resources&) const = default;
};
Resources TakeResources();
std::ostream& operator<<(std::ostream& os, const Resources& r);

// Bytes [from, to) of an answer are what the core never wrote.
inline void ExpectUnwritten(const std::vector<uint8_t>& d, size_t from, size_t to = ~size_t{0}) {
    for (size_t i = from; i < to && i < d.size(); i++) ASSERT_EQ(d[i], zd::test::kUnwritten) << i;
}

// The state a command may change, in parts, to compare before and after.
struct Snapshot {
    std::vector<uint8_t> model;       // generation, accept flag, disks, controllers, channels, arrays
    std::vector<uint8_t> faults;      // the three fault-injection tables
    std::vector<uint8_t> trace;       // debug-trace state
    std::vector<uint8_t> injections;  // the hardware layer's injected errors
    std::vector<uint8_t> staged;      // the channel table
    bool operator==(const Snapshot&) const = default;
};
Snapshot TakeSnapshot();

}  // namespace coretest

#endif
