// The simulated machine of the array-management tests: a ZA0241 with four 2 GiB drives on ports 0
// to 3 (more when a test asks for them), booted over image files, commands written to its configuration device as the management
// library writes them, and the invariants every array table must keep.
#ifndef ZD_TESTS_CORE_MGMT_MACHINE_H
#define ZD_TESTS_CORE_MGMT_MACHINE_H

#include <gtest/gtest.h>
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>
#include "io_rig.h"
#include "qm_cache.h"
#include "qm_config.h"
#include "qm_configcommit.h"
#include "qm_configio.h"
#include "qm_coremodel.h"
#include "qm_drivertable.h"
#include "qm_identity.h"
#include "qm_ioc.h"
#include "qm_mgmt_ops.h"
#include "qm_mgmt_space.h"
#include "zd/config_device.h"
#include "zd/configboot.h"
#include "zd/corebench.h"
#include "zd/mutator.h"

namespace zd::test::mgmt {

constexpr uint64_t kSectors = 4194304;
constexpr int kPorts[] = {0, 1, 2, 3};

using zd::test::ConfigDeviceClient;
using zd::test::PutWord;
using zd::test::PutWord64;
using zd::test::Word;
using zd::test::Word64;

struct Machine {
    zd::test::CoreBench& bench;
    hwio::IoRig& rig;
    sim::hw::Controller& controller;
    ConfigDeviceClient& client;
    int drives = 4;  // on ports 0 to drives - 1

    std::vector<int> Ports() const {
        std::vector<int> out(static_cast<size_t>(drives));
        for (int p = 0; p < drives; p++) out[static_cast<size_t>(p)] = p;
        return out;
    }
    uint16_t Handle(int port) { return rig.DriveHandle(0, static_cast<uint32_t>(port)); }
    QM_CorePhysicalDevice* Disk(int port) { return QM_SearchCorePhysicalDevice(QM_Handle{Handle(port), 1, 0}); }
    // The disk as a list entry names it (its id and handle).
    QM_DeviceIdentifier_LE Id(int port) {
        QM_DeviceIdentifier_LE id{};
        const QM_CorePhysicalDevice* d = Disk(port);
        if (d == nullptr) return id;
        d->DeviceID.Store(id);
        return id;
    }
};

// One boot of the machine over the images in `dir`: the drives' write caches on or off, the drive
// on port 0 of `port0Sectors`, `drives` drives (kPorts' four, or up to eight on ports 0 onwards),
// the ports `absent` left empty (drives lost before the power came back).
inline void Boot(const std::string& dir, const std::function<void(Machine&)>& body, bool driveWriteCache = true,
                 uint64_t port0Sectors = kSectors, int drives = static_cast<int>(std::size(kPorts)),
                 const std::vector<int>& absent = {}) {
    const zd::test::BootResult result = zd::test::RunBoot([&](zd::test::CoreBench& bench) {
        hwio::IoRig rig(bench, dir);
        sim::hw::Controller& c = rig.AddController(sim::hw::ControllerConfig{});
        for (int p = 0; p < drives; p++) {
            if (std::find(absent.begin(), absent.end(), p) != absent.end()) continue;
            sim::hw::DriveConfig cfg;
            cfg.sectors = p == 0 ? port0Sectors : kSectors;
            cfg.write_cache_at_power_on = driveWriteCache;
            rig.Plug(c, p, cfg);
        }
        ConfigDeviceClient client(bench);
        rig.Start();
        zd::test::SetOperationPump([&bench](const std::function<bool()>& done) {
            const zd::test::BenchNanos end = bench.Now() + 600ull * 1000 * zd::test::kBenchMilli;
            while (!done() && bench.Now() < end) bench.RunFor(bench.TimerIntervalMs() * zd::test::kBenchMilli);
        });
        client.NewChannel();
        Machine m{bench, rig, c, client, drives};
        body(m);
        zd::test::SetOperationPump({});
    });
    EXPECT_TRUE(result.Clean()) << result.exit_code << " " << result.signal;
}

// Runs the machine until no array's task runs (at most an hour of its time).
inline void SettleTasks(Machine& m) {
    auto running = [] {
        for (uint32_t i = 1; i < QM_MAX_LOGICAL_DEVICES; i++) {
            const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[i];
            if (a != nullptr && a->ActiveTransformState == QM_TRANSFORM_STARTED) return true;
        }
        return false;
    };
    const zd::test::BenchNanos end = m.bench.Now() + 3600ull * 1000 * zd::test::kBenchMilli;
    while (running() && m.bench.Now() < end) m.bench.RunFor(m.bench.TimerIntervalMs() * zd::test::kBenchMilli);
    EXPECT_FALSE(running()) << "the tasks ended";
}

template <typename T>
inline void Put(std::vector<uint8_t>& b, size_t at, const T& v) {
    std::memcpy(b.data() + at, &v, sizeof v);
}

constexpr size_t kP = zd::test::kCommandPayload;

inline std::vector<QM_DeviceIdentifier_LE> Ids(Machine& m, const std::vector<int>& ports) {
    std::vector<QM_DeviceIdentifier_LE> out;
    for (int p : ports) out.push_back(m.Id(p));
    return out;
}

inline std::vector<uint8_t> InitializeBlock(Machine& m, const std::vector<int>& ports, uint32_t clearOnly = 0) {
    return zd::test::InitializeCommand(m.client, Ids(m, ports), clearOnly);
}

inline uint32_t Create(Machine& m, uint32_t type, uint32_t first, uint32_t second, uint64_t mb, uint32_t flags,
                       const std::vector<QM_DeviceIdentifier_LE>& members, uint64_t preferId = 0, uint32_t cache = 0) {
    std::vector<uint8_t> b = m.client.Block(QM_CMD_CREATE);
    const std::vector<uint8_t> p = zd::test::CreatePayload(type, first, second, mb, flags, members, preferId, cache);
    std::memcpy(b.data() + kP, p.data(), p.size());
    return m.client.Write(b);
}

inline QM_DeviceIdentifier_LE ArrayId(uint32_t slot) {
    QM_DeviceIdentifier_LE id{};
    if (const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[slot]) a->ID.Store(id);
    return id;
}

// A manage command on the array in `slot` naming the disks on `ports` (or none); `sync` waits
// for a task it starts.
inline uint32_t Manage(Machine& m, uint32_t command, uint32_t slot, const std::vector<int>& ports = {},
                       bool sync = false) {
    std::vector<uint8_t> b = m.client.Block(QM_CMD_MANAGE);
    QM_CW_ManageLogicalDevice p{};
    p.ManageCommand = command;
    p.LogicalDevice = ArrayId(slot);
    p.DeviceCount = static_cast<uint32_t>(ports.size());
    std::memcpy(b.data() + kP, &p, offsetof(QM_CW_ManageLogicalDevice, DeviceList));
    for (size_t i = 0; i < ports.size(); i++) Put(b, kP + offsetof(QM_CW_ManageLogicalDevice, DeviceList) + 16 * i, m.Id(ports[i]));
    PutWord(b, 16, sync ? 1 : 0);
    return m.client.Write(b);
}

inline uint32_t ListCommand(Machine& m, uint32_t command, const std::vector<QM_DeviceIdentifier_LE>& list) {
    std::vector<uint8_t> b = m.client.Block(command);
    const size_t at = command == QM_CMD_DELETE ? kP + 8 : kP;
    const size_t count = command == QM_CMD_DELETE ? kP + 4 : kP;
    if (command == QM_CMD_SWAPLOGICALDEVICES) {
        for (size_t i = 0; i < list.size(); i++) Put(b, kP + 16 * i, list[i]);
    } else {
        PutWord(b, count, static_cast<uint32_t>(list.size()));
        for (size_t i = 0; i < list.size(); i++) Put(b, at + (command == QM_CMD_DELETE ? 0 : 4) + 16 * i, list[i]);
    }
    return m.client.Write(b);
}

struct Resources {
    uint32_t blocks, dataBuffers;
    bool operator==(const Resources&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Resources& r) {
    return os << "blocks " << r.blocks << ", data buffers " << r.dataBuffers;
}
// Buffers the cache's lines keep (a new array's zeroed start stays cached until the array goes).
inline uint32_t CachedBuffers() {
    uint32_t n = 0;
    for (QM_CacheTag* bucket : QM_CacheHashTable)
        for (QM_CacheTag* t = bucket; t != nullptr; t = t->pHashNext.get()) n += t->BufferCount;
    return n;
}
// The pools as a command leaves them; the block the cache's delayed write-back holds while its
// timer is armed (a new array's zeroed start is written back later) counts as free, and so do
// the buffers of cached lines.
inline Resources PoolsNow() {
    return {QM_FreeIocCount + (QM_DelayedFlushActiveTimer != 0 ? 1u : 0u), QM_FreeDataBufferCount + CachedBuffers()};
}

// Invariants of the array table: every array valid, every element within its disk and past
// the first 40960 sectors, no two elements of any arrays overlapping on one disk.
inline void ExpectSoundTable() {
    struct Extent {
        uint64_t disk, start, end;
    };
    std::vector<Extent> extents;
    for (uint32_t s = 1; s < QM_MAX_LOGICAL_DEVICES; s++) {
        const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[s];
        if (a == nullptr) continue;
        ASSERT_TRUE(a->IsArrayValid()) << s;
        ASSERT_EQ(a->ID.DeviceHandle.Internal, s);
        for (uint32_t i = 0; i < a->FirstCount; i++)
            for (uint32_t j = 0; j < a->SecondCount; j++) {
                const QM_CoreLogicalElement* e = a->Element(i, j);
                if (e->ID.DeviceID == 0) continue;
                const QM_CorePhysicalDevice* d = QM_FindPhysicalDevice(e->ID.DeviceID);
                ASSERT_NE(d, nullptr) << s;
                const uint64_t start = e->AllocatedSpace.SectorOffset, size = e->AllocatedSpace.Size;
                ASSERT_GE(start, 40960u) << s;
                ASSERT_LE(start + size, +d->Capacity) << s;
                ASSERT_GE(size, e->UserDataSpace.Size + 20480) << s;
                for (const Extent& x : extents)
                    ASSERT_FALSE(x.disk == e->ID.DeviceID && start < x.end && x.start < start + size)
                        << "slot " << s << " overlaps another element on disk " << std::hex << x.disk;
                extents.push_back({e->ID.DeviceID, start, start + size});
            }
    }
}

// The table as "id capacity type geometry" lines in slot order (a reboot numbers the arrays
// afresh in that order).
inline std::string TableText() {
    std::string out;
    for (uint32_t s = 1; s < QM_MAX_LOGICAL_DEVICES; s++) {
        const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[s];
        if (a == nullptr) continue;
        out += std::to_string(a->ID.DeviceID) + " " + std::to_string(a->Capacity) + " " +
               std::to_string(a->DeviceType) + " " + std::to_string(a->FirstCount) + "x" +
               std::to_string(a->SecondCount) + "\n";
    }
    return out;
}

}  // namespace zd::test::mgmt

#endif
