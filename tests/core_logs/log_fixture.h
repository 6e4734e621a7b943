// Boots for the log tests: a configuration core over image-backed disks whose log memory is a
// region kept in a file across boots (the stand-in of battery-backed memory), records of the
// region written and read by the test's own layout code, and a start driver that sends an
// array's requests through its map function straight to the bus.
#ifndef ZD_TESTS_CORE_LOGS_LOG_FIXTURE_H
#define ZD_TESTS_CORE_LOGS_LOG_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "qm_log.h"
#include "zd/configboot.h"

namespace zd::test::logs {

constexpr uint32_t kRegionBytes = 64 * 1024;
constexpr uint16_t kRegionId = QM_MEMID_PHYSICAL_PAGE;  // only the host copies it
constexpr uint64_t kMirrorId = 0x00000A1100000001ull;
constexpr uint64_t kOtherId = 0x00000A1100000002ull;

inline uint32_t Get32(const uint8_t* p, uint32_t at) {
    uint32_t v;
    std::memcpy(&v, p + at, 4);
    return v;
}
inline uint64_t Get64(const uint8_t* p, uint32_t at) {
    uint64_t v;
    std::memcpy(&v, p + at, 8);
    return v;
}
inline void Put32(uint8_t* p, uint32_t at, uint32_t v) { std::memcpy(p + at, &v, 4); }
inline void Put64(uint8_t* p, uint32_t at, uint64_t v) { std::memcpy(p + at, &v, 8); }

// A task record in its 112-byte in-memory form with its checksum over the stored image.
struct TaskRecord {
    uint64_t id = kMirrorId;
    uint16_t handle = 1;
    uint32_t type = QM_TRANSFORM_RESTORE_SEGMENTS;
    uint64_t regionStart = 4096;
    uint64_t sectorStart = 4608;
    uint32_t flags = 0x20;
    uint32_t regionCount = 2048;
    uint32_t status = QM_TASK_STATUS_IN_PROGRESS;
    uint32_t padding = 0, reserved = 0;  // not counted by the checksum nor by comparisons
    uint64_t copyStart = 0, copySize = 0;
    bool goodChecksum = true;
    std::vector<uint8_t> Bytes() const;
};
// The checksum of the stored image (bytes 8..103 of the sector form) of a 112-byte record.
uint64_t TaskImageChecksum(const uint8_t* record);

class LogTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // One boot: the core started over the disks, the log memory set up again over the kept
    // region (non-volatile when `nv`), then `body`.
    BootResult Boot(const std::function<void(CoreBench&)>& body, bool nv = true);
    // The region as kept in the file, and a write of it.
    std::vector<uint8_t> Region() const;
    void SetRegion(const std::vector<uint8_t>& bytes);
    // I/O-log entries at the bottom of the kept region (the unflushed ones after a start).
    uint32_t UnflushedIo() const;

    std::unique_ptr<LowerBusFixture> bus_;
    int fd_ = -1;
};

// Runs a control-block operation on a fresh block until it calls back (false when it stalls);
// the status it ended with in *status.
bool RunOp(void (*op)(QM_CoreIoc*), const std::function<void(QM_CoreIoc*)>& prepare = {},
           uint32_t* status = nullptr);

// Inside a boot: the region's mapping, the mirror (slot 1 over disks 1 and 2) and a second
// mirror (slot 2 over disks 3 and 4), both served by the direct driver.
uint8_t* RegionInBoot();
void PlaceArrays();
// Start driver of the tests: the array's map function, then the bus (no cache, no splitting).
void DirectStart(QM_Ioc* request);
void UseDirectDriver(uint32_t slot);
// Makes `target` the task target of `array` as the configuration read links them: the target
// answers under the array's handle, so its requests travel through the array's driver row.
void TargetOf(QM_CoreLogicalDevice* array, QM_CoreLogicalDevice* target);

}  // namespace zd::test::logs

#endif
