// The configuration commit on simulated drives with their write caches on, through the
// hardware layer: each flush reaches the drives as FLUSH CACHE, nothing the commit records
// name is left only in a cache, and a power loss at any point leaves images the next boot
// reads.
#include <gtest/gtest.h>

#include <sim/hw/controller.h>
#include <sim/hw/drive.h>
#include <sim/hw/regs.h>

#include <cstring>
#include <deque>
#include <functional>
#include <utility>
#include <vector>

#include "io_rig.h"
#include "qm_configcommit.h"
#include "qm_coremodel.h"
#include "qm_init.h"
#include "qm_ioc.h"
#include "qm_ondisk.h"
#include "zd/configboot.h"

namespace zd::test {
namespace {

namespace ata = sim::hw::ata;

constexpr int kPorts[] = {0, 1, 2};
constexpr uint64_t kArrayId = 0xA5A5000000000011ull;
constexpr uint64_t kVolumeId = 0xA5A5000000000012ull;
constexpr uint64_t kLaterVolumeId = 0xA5A5000000000013ull;

bool IsWrite(uint8_t command) {
    for (uint8_t w : {ata::kWriteSectors, ata::kWriteSectorsExt, ata::kWriteDmaExt, ata::kWriteDmaQueuedExt,
                      ata::kWriteFpdmaQueued, ata::kWriteDma})
        if (command == w) return true;
    return false;
}
bool IsFlush(uint8_t command) { return command == ata::kFlushCache || command == ata::kFlushCacheExt; }

// A started core over one controller with three drives, the boot's operations driven by
// virtual time.  The controller's serial number is the core's own, so each boot's start-up
// reads what the earlier boots committed (and commits it again).  The drives keep their write
// caches on: members store that setting, and blank drives are given it after start-up.
class DriveWorld {
public:
    DriveWorld(CoreBench& bench, const std::string& dir) : bench_(bench), rig_(bench, dir) {
        ResetConfigState();
        sim::hw::ControllerConfig controller;
        controller.serial = kOwnSerial;
        controller_ = &rig_.AddController(controller);
        for (int p : kPorts) {
            sim::hw::DriveConfig cfg;
            cfg.sectors = kBootDiskSectors;
            drives_.push_back(rig_.Plug(*controller_, p, cfg));
        }
        rig_.Start();
        EXPECT_EQ(QM_pInitStruct->MasterSerialNumber, kOwnSerial);
        SetOperationPump([this](const std::function<bool()>& done) { Pump(done); });
        for (int p : kPorts) {
            QM_CorePhysicalDevice* d = DiskAt(Handle(p));
            EXPECT_NE(d, nullptr) << "listed by the start-up's scan";
            if (d != nullptr) d->Features |= QM_PDF_ENABLE_WRITE_CACHE | QM_PDF_ENABLE_READ_LOOK_AHEAD;
        }
        EXPECT_TRUE(RunOperation(QM_UpdateAllPhysicalDeviceFeatures));
        ClearLogs();
    }
    ~DriveWorld() { SetOperationPump({}); }

    uint16_t Handle(int port) const { return rig_.DriveHandle(0, port); }
    std::vector<uint16_t> Handles() const {
        std::vector<uint16_t> h;
        for (int p : kPorts) h.push_back(Handle(p));
        return h;
    }
    sim::hw::Drive& drive(int port) const { return *drives_[port]; }
    const sim::hw::Controller& controller() const { return *controller_; }
    void ClearLogs() {
        for (int p : kPorts) controller_->ClearCommandLog(p);
    }
    void PowerLoss() {
        for (sim::hw::Drive* d : drives_) d->PowerLoss();
    }
    // Stops the next operation when this holds (checked after every step of virtual time).
    void StopWhen(std::function<bool()> stop) { stop_ = std::move(stop); }

    // Whether everything of the configuration area but the commit record (metadata, ring) is
    // on the drive's medium as a host reads it.
    bool ConfigAreaDurable(int port) const {
        for (const auto& [lba, n] : {std::pair<uint64_t, uint32_t>{QM_METADATA_LBA, 1},
                                     {QM_CONFIG_COMMIT_LBA + 1, QM_CONFIG_RING_END - QM_CONFIG_COMMIT_LBA - 1}}) {
            std::vector<uint8_t> durable(size_t{n} * 512), visible(size_t{n} * 512);
            drives_[port]->ReadDurable(lba, n, durable.data());
            sim::hw::AtaResult result;
            drives_[port]->ReadMedia(lba, n, visible.data(), &result);
            if (durable != visible) return false;
        }
        return true;
    }

    // Commands the drive received, in issue order.
    const std::deque<sim::hw::CommandRecord>& Commands(int port) const {
        return controller_->command_log(port).entries();
    }

private:
    void Pump(const std::function<bool()>& done) {
        const BenchNanos end = bench_.Now() + 5000 * kBenchMilli;
        while (!done() && bench_.Now() < end) {
            if (stop_ && stop_()) break;
            bench_.RunFor(20 * kBenchMicro);
            QM_DrainCallbackQueue();
        }
        stop_ = nullptr;
    }

    CoreBench& bench_;
    hwio::IoRig rig_;
    sim::hw::Controller* controller_ = nullptr;
    std::vector<sim::hw::Drive*> drives_;
    std::function<bool()> stop_;
};

class DriveCacheTest : public ::testing::Test {
protected:
    // One boot on the machine over the test's images.
    void Boot(const std::function<void(DriveWorld&)>& body) {
        ExpectCleanBoot(RunBoot([&](CoreBench& bench) {
            DriveWorld world(bench, dir_.path());
            body(world);
        }));
    }

    // Members, a RAID5 over the three drives and a volume on the last, committed once.
    // Its generation (the boot's start-up committed before it).
    static uint64_t FirstConfiguration(DriveWorld& w) {
        for (int p : kPorts) EXPECT_TRUE(w.drive(p).write_cache_on()) << p;
        const std::vector<uint16_t> h = w.Handles();
        const uint64_t before = QM_LastCommittedGenerationNumber;
        EXPECT_TRUE(MakeMembers(h));
        EXPECT_NE(ArrayOn(1, kArrayId, QM_RAID50, 1, 3, h, 40960, kWholeChunkExtent), nullptr);
        EXPECT_NE(ArrayOn(2, kVolumeId, QM_VOLUME, 1, 1, {h[2]}, 150000, 100000), nullptr);
        EXPECT_TRUE(Commit());
        EXPECT_EQ(QM_LastCommittedGenerationNumber, before + 1);
        return QM_LastCommittedGenerationNumber;
    }

    static bool HasArray(uint64_t id) { return QM_FindLogicalHandle(id).Internal != 0; }

    hwio::ScratchDir dir_;
};

TEST_F(DriveCacheTest, CommittedConfigurationSurvivesAPowerLossOnceTheUpdateReturns) {
    Boot([&](DriveWorld& w) {
        w.ClearLogs();
        EXPECT_EQ(FirstConfiguration(w), 2u) << "the start-up's commit, then the configuration's";
        for (int p : kPorts) {
            EXPECT_EQ(w.drive(p).dirty_sectors(), 0u) << p;
            // The record is written between two flushes, and the last command is a flush.
            const auto& log = w.Commands(p);
            size_t record = log.size(), flushesBefore = 0, flushesAfter = 0;
            for (size_t i = 0; i < log.size(); i++) {
                if (IsWrite(log[i].command) && log[i].lba == QM_CONFIG_COMMIT_LBA) record = i;
            }
            ASSERT_LT(record, log.size()) << p;
            for (size_t i = 0; i < log.size(); i++)
                if (IsFlush(log[i].command)) (i < record ? flushesBefore : flushesAfter)++;
            EXPECT_GE(flushesBefore, 1u) << p;
            EXPECT_EQ(flushesAfter, 1u) << p;
            EXPECT_TRUE(IsFlush(log.back().command)) << p;
        }
        w.PowerLoss();
    });
    Boot([&](DriveWorld&) {
        EXPECT_TRUE(HasArray(kArrayId));
        EXPECT_TRUE(HasArray(kVolumeId));
        EXPECT_EQ(QM_LastCommittedGenerationNumber, 3u) << "read at 2, committed again by the start-up";
    });
}

TEST_F(DriveCacheTest, PacketsAreOnTheMediumBeforeAnyRecordIsSent) {
    Boot([&](DriveWorld& w) {
        FirstConfiguration(w);
        ASSERT_NE(ArrayOn(3, kLaterVolumeId, QM_VOLUME, 1, 1, {w.Handle(0)}, 150000, 100000), nullptr);
        w.ClearLogs();
        // Stop as soon as any drive has been sent a commit record.
        bool stopped = false;
        w.StopWhen([&] {
            for (int p : kPorts)
                for (const auto& c : w.Commands(p))
                    if (IsWrite(c.command) && c.lba == QM_CONFIG_COMMIT_LBA) return stopped = true;
            return false;
        });
        EXPECT_FALSE(Commit()) << "stopped before the update ended";
        ASSERT_TRUE(stopped);
        for (int p : kPorts) EXPECT_TRUE(w.ConfigAreaDurable(p)) << "port " << p << ": a packet only in the cache";
        w.PowerLoss();
    });
    // Whatever the power loss took, every disk names a packet it holds: the next boot reads
    // one configuration, the first or the second.
    Boot([&](DriveWorld& w) {
        EXPECT_TRUE(HasArray(kArrayId));
        EXPECT_TRUE(HasArray(kVolumeId));
        for (uint16_t h : w.Handles()) {
            const QM_CorePhysicalDevice* d = DiskAt(h);
            ASSERT_NE(d, nullptr) << h;
            EXPECT_EQ(d->DeviceState, QM_DEV_STATE_ONLINE) << h;
        }
    });
}

}  // namespace
}  // namespace zd::test
