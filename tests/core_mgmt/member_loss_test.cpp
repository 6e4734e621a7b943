// Members lost on the simulated machine while the host's requests are in flight: the array that
// has no redundancy left fails once, says so once, stays offline and refuses writes; recover
// brings back only disks that answer again.
#include <memory>

#include "mgmt_machine.h"
#include "zd/host_io.h"

namespace {

using namespace zd::test::mgmt;

constexpr uint64_t kArrayMb = 24;
constexpr uint32_t kBurst = 1024;  // sectors of each host request: every member gets some

void RunMs(Machine& m, uint64_t ms) { m.bench.RunFor(ms * zd::test::kBenchMilli); }

size_t Printed(Machine& m, const std::string& text) { return zd::test::CountPrinted(m.bench, text); }

// Host requests of array 1 through the core's entry.
class Host {
public:
    Host(Machine& m, uint64_t seed)
        : m_(m),
          random_(seed),
          io_([&m](size_t bytes) { return m.bench.HostAlloc(bytes); },
              [&m](size_t bytes) { return m.bench.HostVirtualAlloc(bytes); }, 8, seed) {}

    // Fills every request slot with reads and writes at seeded places, runs `between` while
    // they are in flight, and waits for them all; the number that failed.
    uint32_t Burst(const std::function<void()>& between) {
        const uint64_t capacity = QM_CoreLogicalDeviceArray[1]->Capacity;
        uint32_t failed = 0;
        for (uint32_t i = 0; i < io_.Slots(); i++) {
            const uint64_t at = random_.Below(static_cast<uint32_t>(capacity - kBurst));
            const uint32_t flags = i % 2 == 0 ? QM_IOC_READ : QM_IOC_WRITE;
            EXPECT_TRUE(io_.Start(1, flags, at, kBurst, i + 1,
                                  [&failed](uint32_t status, const uint8_t*) { failed += status != QM_STS_SUCCESS; }));
        }
        if (between) between();
        for (int i = 0; i < 60000 && io_.Outstanding() != 0; i++) RunMs(m_, 1);
        EXPECT_EQ(io_.Outstanding(), 0u) << "every request ended";
        return failed;
    }
    // One request's status.
    uint32_t One(uint32_t flags, uint64_t sector) {
        uint32_t status = 0;
        bool done = false;
        EXPECT_TRUE(io_.Start(1, flags, sector, 8, 99, [&](uint32_t s, const uint8_t*) {
            status = s;
            done = true;
        }));
        for (int i = 0; i < 60000 && !done; i++) RunMs(m_, 1);
        EXPECT_TRUE(done);
        return status;
    }

private:
    Machine& m_;
    zd::test::Random random_;
    zd::test::HostIo io_;
};

// A RAID5 1x3 with one member failed before (with and without the write-back cache), a RAID10
// 2x2 losing both copies of its first mirror and a mirror of two: the second loss comes while
// eight requests of 512 KB are in flight (each pulled request's error comes back on its own).
// One "Drive failed" and one "gone offline" line; the array stays offline, refuses writes, and
// recover fails while the drive is out.  Put back, the drive answers again and recover brings
// the array back, critical.
TEST(MemberLoss, ASecondLossWhileRequestsAreInFlightFailsTheArrayOnce) {
    struct Case {
        const char* name;
        uint32_t type, first, second, cache;
        std::vector<int> ports;
        int lostBefore, lostNow;
    } cases[] = {
        {"raid5", QM_RAID50, 1, 3, 0, {0, 1, 2}, 0, 2},
        {"raid5 write-back", QM_RAID50, 1, 3, QM_LD_CACHE_READ | QM_LD_CACHE_WRITE, {0, 1, 2}, 1, 0},
        {"raid10", QM_RAID10N, 2, 2, 0, {0, 1, 2, 3}, 0, 1},
        {"mirror", QM_RAID10N, 1, 2, 0, {0, 1}, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hwio::ScratchDir dir;
        Boot(dir.path(), [&](Machine& m) {
            ASSERT_EQ(m.client.Write(InitializeBlock(m, c.ports)), 1u);
            ASSERT_EQ(Create(m, c.type, c.first, c.second, kArrayMb, QM_CREATE_INSTANTLY, Ids(m, c.ports), 0, c.cache),
                      1u);
            Host host(m, 7);
            ASSERT_EQ(host.Burst([&] { m.controller.Unplug(c.lostBefore); }), 0u) << "the first loss is survived";
            RunMs(m, 1000);
            const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[1];
            ASSERT_NE(a, nullptr);
            ASSERT_EQ(a->State, +QM_LOGICAL_STATE_CRITICAL);

            m.bench.ClearPrints();
            m.rig.ClearMessages();
            std::unique_ptr<sim::hw::Drive> pulled;
            EXPECT_GT(host.Burst([&] { pulled = m.controller.Unplug(c.lostNow); }), 0u);
            RunMs(m, 1000);
            const std::string failed = "Drive failed on controller 0 channel " + std::to_string(c.lostNow) + ".";
            EXPECT_EQ(Printed(m, failed), 1u) << m.bench.PrintedText();
            EXPECT_EQ(Printed(m, "Array 1 has gone offline."), 1u);
            EXPECT_EQ(Printed(m, "Array 1 has gone critical."), 0u);
            EXPECT_EQ(m.rig.MessagesWithId(1013).size(), 1u);
            EXPECT_EQ(a->State, +QM_LOGICAL_STATE_OFFLINE);
            EXPECT_NE(host.One(QM_IOC_WRITE, 0), +QM_STS_SUCCESS) << "nothing left to hold the write";

            EXPECT_EQ(Manage(m, QM_RECOVER, 1, {}), +QM_STS_FAILURE) << "the drive is still out";
            EXPECT_EQ(a->State, +QM_LOGICAL_STATE_OFFLINE);
            EXPECT_NE(host.One(QM_IOC_WRITE, 0), +QM_STS_SUCCESS);
            EXPECT_EQ(Printed(m, "Array 1 has gone offline."), 1u) << "no state changed";
            EXPECT_EQ(Printed(m, "Array 1 has gone critical."), 0u);

            m.controller.Plug(c.lostNow, std::move(pulled));
            RunMs(m, 10000);
            EXPECT_EQ(Manage(m, QM_RECOVER, 1, {}), +QM_STS_SUCCESS) << "the drive answers again";
            a = QM_CoreLogicalDeviceArray[1];
            ASSERT_NE(a, nullptr);
            EXPECT_EQ(a->State, +QM_LOGICAL_STATE_CRITICAL) << "the first loss stays";
            EXPECT_EQ(Printed(m, "Array 1 has gone critical."), 1u);
            EXPECT_EQ(host.One(QM_IOC_WRITE, 0), +QM_STS_SUCCESS);
        });
    }
}

// A RAID5 1x3 and a mirror started with a member missing: the start-up tells "gone critical"
// once, rescans of the array that stays critical tell nothing more, and the next start-up,
// still without the member, tells it once again.
TEST(MemberLoss, AStateIsPostedOnceWhenItChanges) {
    struct Case {
        const char* name;
        uint32_t type, second;
        std::vector<int> ports;
        int missing;
    } cases[] = {
        {"raid5", QM_RAID50, 3, {0, 1, 2}, 1},
        {"mirror", QM_RAID10N, 2, {0, 1}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hwio::ScratchDir dir;
        Boot(dir.path(), [&](Machine& m) {
            ASSERT_EQ(m.client.Write(InitializeBlock(m, c.ports)), 1u);
            ASSERT_EQ(Create(m, c.type, 1, c.second, kArrayMb, QM_CREATE_INSTANTLY, Ids(m, c.ports)), 1u);
            EXPECT_EQ(Printed(m, "Array 1 has gone critical."), 0u);
        });
        for (int boot = 0; boot < 2; boot++) {
            SCOPED_TRACE(boot);
            Boot(
                dir.path(),
                [&](Machine& m) {
                    const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[1];
                    ASSERT_NE(a, nullptr);
                    EXPECT_EQ(a->State, +QM_LOGICAL_STATE_CRITICAL);
                    EXPECT_EQ(Printed(m, "Array 1 has gone critical."), 1u) << m.bench.PrintedText();
                    if (boot == 0) {
                        for (int i = 0; i < 2; i++) ASSERT_EQ(m.client.Write(m.client.Block(QM_CMD_RESCAN)), 1u);
                        EXPECT_EQ(Printed(m, "Array 1 has gone critical."), 1u) << "rescans tell nothing new";
                        EXPECT_TRUE(m.rig.MessagesWithId(1015).empty());
                    }
                    EXPECT_EQ(Printed(m, "Array 1 has gone offline."), 0u);
                },
                true, kSectors, 4, {c.missing});
        }
    }
}

}  // namespace
