// The host driver's side of message 7 on the core bench: request blocks laid out as the
// driver lays them out (header, scatter map, CDB and the core's per-request area in one
// allocation of host memory), a core started without controllers whose request entry is
// replaced by a recorder, and arrays placed in the platform's array list.
#ifndef TESTS_PLATFORM_SRB_SRB_HOST_H
#define TESTS_PLATFORM_SRB_SRB_HOST_H

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "qm_coremodel.h"
#include "qm_sth_mailbox.h"
#include "qm_sth_srb.h"
#include "zd/corebench.h"
#include "zd/srb_request.h"

namespace srbtest {

using zd::test::Cdb;
using zd::test::HostSrb;
using zd::test::Read10;
using zd::test::Write10;
using Entry = zd::test::SrbEntry;
constexpr uint32_t kMapRoom = zd::test::kSrbMapRoom;

class Host {
public:
    // Starts the core without controllers and records what reaches the request entry.
    explicit Host(zd::test::CoreBench& bench);
    ~Host();

    HostSrb* New(uint32_t function, uint32_t bus, uint32_t target, uint32_t dataLength,
                 std::vector<uint8_t> cdb = {}, const std::vector<Entry>& entries = {},
                 uint16_t memoryId = QM_MEMID_KERNEL_VIRTUAL);
    // Message 7; the core's accepted word.
    uint32_t Start(HostSrb* s);
    // Times the block came back through message 1002.
    size_t Completions(const HostSrb* s) const;
    // Requests handed to the engine, in order.
    const std::vector<QM_TopIoc*>& Started() const;
    void ClearStarted();

    // Host memory and its address as the map carries it.
    uint8_t* Buffer(uint32_t bytes);
    static Entry Of(const uint8_t* p, uint32_t bytes) { return zd::test::SrbEntryOf(p, bytes); }

    // An array in the platform's array list (the core's id chain), then the table rebuilt.
    void AddArray(uint16_t handle, uint64_t capacity, uint32_t state = QM_LOGICAL_STATE_NORMAL,
                  uint32_t attribute = 0, uint64_t id = 0);
    void ClearArrays();

    zd::test::CoreBench& bench() { return bench_; }

private:
    zd::test::CoreBench& bench_;
};

// Runs `body` with a host in one boot without the machine (memory from the low arena).
template <typename Body>
void WithHost(Body body) {
    zd::test::BenchOptions o;
    o.on_machine = false;
    const zd::test::BootResult r = zd::test::RunBoot(
        [&](zd::test::CoreBench& bench) {
            Host host(bench);
            body(host);
        },
        o);
    EXPECT_TRUE(r.Clean()) << r.exit_code << " " << r.signal;
}

}  // namespace srbtest

#endif
