// More requests than a port's ring takes: the excess waits in the drive's software queue
// and is issued as the ring drains, in elevator order (arrival order with sorting off).
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "io_rig.h"
#include "qm_globalstatuscodes.h"
#include "qm_hw_deviceio.h"

namespace {

using hwio::Buffer;
using hwio::IoRequest;
using hwio::IoRig;
using zd::test::CoreBench;
using zd::test::RunBoot;

void ExpectClean(const zd::test::BootResult& r) { EXPECT_TRUE(r.Clean()) << r.exit_code << " signal " << r.signal; }

constexpr uint32_t kRingLimit = 30;
constexpr uint32_t kParked = 12;
constexpr uint32_t kSectors = 8;

// Sectors of the parked requests, in arrival order: all above the ones in the ring, so the
// sweep that follows the last issued request meets them from below.
const uint64_t kParkedSectors[kParked] = {0x90000, 0x30000, 0x70000, 0x10000, 0xA0000, 0x50000,
                                          0x20000, 0x80000, 0x40000, 0xB0000, 0x60000, 0x50000};

void FillPastTheRing(sim::hw::Chip chip, bool sorted) {
    hwio::ScratchDir dir;
    ExpectClean(RunBoot([&](CoreBench& bench) {
        SCOPED_TRACE(chip == sim::hw::Chip::kVr6600 ? "vr6600" : "za0241");
        IoRig rig(bench, dir.path());
        sim::hw::ControllerConfig cfg;
        cfg.chip = chip;
        cfg.ports = chip == sim::hw::Chip::kVr6600 ? 4 : 8;
        sim::hw::Controller& model = rig.AddController(cfg);
        sim::hw::DriveConfig drive;
        drive.write_cache = false;
        const int port = 2;
        rig.Plug(model, port, drive);
        rig.Start();
        QM_SortQueueEnable = sorted ? 1 : 0;
        QM_KV_AdapterHandle* h = rig.Handle(0);
        const uint16_t handle = rig.DriveHandle(0, port);

        std::vector<IoRequest*> requests;
        std::vector<uint64_t> sectors;
        std::vector<Buffer> buffers;
        for (uint32_t i = 0; i < kRingLimit + kParked; i++) {
            const uint64_t sector = i < kRingLimit ? 0x1000 + i * kSectors : kParkedSectors[i - kRingLimit];
            // Two parked writes to one sector keep their order: the later one's data stays.
            buffers.push_back(rig.NewBuffer(kSectors * 512));
            buffers.back().Fill(100 + i);
            requests.push_back(rig.Submit(handle, QM_IOC_WRITE, sector, kSectors, buffers.back()));
            sectors.push_back(sector);
        }
        EXPECT_EQ(h->PortInFlight[port], kRingLimit) << "the ring takes 30, the rest waits";
        const QM_QueueIOListStruct& q = h->Queues[port];
        EXPECT_EQ(q.Count[0] + q.Count[1] + q.Count[2], kParked);

        ASSERT_TRUE(rig.RunUntilDone(requests));
        for (IoRequest* r : requests) {
            EXPECT_EQ(r->done, 1u);
            EXPECT_EQ(r->status, QM_STS_SUCCESS);
        }
        const std::vector<sim::hw::CommandRecord> ring = hwio::RingCommands(model, port);
        ASSERT_EQ(ring.size(), kRingLimit + kParked);
        for (uint32_t i = 0; i < kRingLimit; i++) EXPECT_EQ(ring[i].lba, sectors[i]) << i;

        std::vector<uint64_t> expected(sectors.begin() + kRingLimit, sectors.end());
        if (sorted) std::stable_sort(expected.begin(), expected.end());
        std::vector<uint64_t> issued;
        for (uint32_t i = kRingLimit; i < ring.size(); i++) issued.push_back(ring[i].lba);
        EXPECT_EQ(issued, expected);

        // The two writes to one sector went in arrival order: the image holds the later one.
        const std::vector<uint8_t> image = rig.ReadImage(model, port, 0x50000, kSectors);
        EXPECT_EQ(image, buffers.back().Contents());
        EXPECT_EQ(h->InFlight, 0u);
        EXPECT_EQ(q.Count[0] + q.Count[1] + q.Count[2], 0u);
    }));
}

TEST(DriveQueue, TheExcessOverThirtyIsIssuedInElevatorOrder) {
    for (sim::hw::Chip chip : {sim::hw::Chip::kZa0241, sim::hw::Chip::kVr6600}) FillPastTheRing(chip, true);
}
TEST(DriveQueue, WithSortingOffTheExcessIsIssuedInArrivalOrder) {
    for (sim::hw::Chip chip : {sim::hw::Chip::kZa0241, sim::hw::Chip::kVr6600}) FillPastTheRing(chip, false);
}

}  // namespace
