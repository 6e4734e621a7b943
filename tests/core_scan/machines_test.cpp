// The configuration state machines on the simulated machine: what start-up leaves in the model,
// rescans that find nothing, a drive added or pulled, the stored disk settings applied in their
// order, shut-down flushing every drive, the host's restart request, and the restart of all
// ports.
#include <gtest/gtest.h>

#include <sim/hw/regs.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core_rig.h"
#include "qm_configcommit.h"
#include "qm_coremodel.h"
#include "qm_identity.h"
#include "qm_init.h"
#include "qm_ioc.h"
#include "qm_kv.h"
#include "qm_ondisk.h"
#include "qm_performio.h"
#include "qm_scan.h"
#include "qm_usermsg.h"
#include "zd/configboot.h"
#include "zd/srb_request.h"

namespace coretest {
namespace {

namespace ata = sim::hw::ata;
using sim::hw::CommandRecord;
using zd::test::Word;

// Runs the configuration operations on a simulated controller with drives on ports 0, 2 and 5, and
// checks what each leaves behind. WithCore hands every test a core that has finished starting up.
// The effects are read in three places: the global device lists and counters, the command log of
// each port, and the requests sent to the lower bus. Logs are cleared just before the operation
// under test so that earlier commands do not count, and RecordLowerBus has to be called before the
// operation whose requests are to be listed.
constexpr uint16_t kMsgDriveRemoved = 1043;

// Keeps the order of the log, so a test can check the sequence in which settings were applied and
// not only their final state. Only the low byte is kept, which is the subcommand.
std::vector<uint16_t> SetFeatures(const sim::hw::Controller& c, int port) {
    std::vector<uint16_t> out;
    for (const CommandRecord& r : c.command_log(port).entries())
        if (r.command == ata::kSetFeatures) out.push_back(r.features & 0xFF);
    return out;
}

// True when a logged read covers the block, not only when one starts there: a read of 8 blocks at
// 100 covers 100 to 107 but not 108. Only the four read commands named here count.
bool ReadAt(const sim::hw::Controller& c, int port, uint64_t lba) {
    for (const CommandRecord& r : c.command_log(port).entries()) {
        const bool read = r.command == ata::kReadDmaExt || r.command == ata::kReadDma || r.command == ata::kReadSectors ||
                          r.command == ata::kReadSectorsExt;
        if (read && r.lba <= lba && lba < r.lba + r.count) return true;
    }
    return false;
}

// Either flush command counts, so the tests do not depend on which of the two the core picks for a
// drive.
bool Flushed(const sim::hw::Controller& c, int port) {
    for (const CommandRecord& r : c.command_log(port).entries())
        if (r.command == ata::kFlushCache || r.command == ata::kFlushCacheExt) return true;
    return false;
}

// Goes over all ports of the controller and not just those with drives, so a port that gets a
// drive later starts empty too.
void ClearLogs(Core& core) {
    for (int p = 0; p < core.controller.port_count(); p++) core.controller.ClearCommandLog(p);
}

TEST(Machines, StartUpListsTheDrivesAndTheControllerOfTheBus) {
    WithCore([](Core& core) {
        EXPECT_EQ(QM_pInitStruct->LowerConfigChannel[0], 16u) << "the first channel of the bus";
        EXPECT_EQ(QM_CoreDeviceCount, 3u);
        EXPECT_EQ(QM_CoreDiskDeviceCount, 3u);
        // Handles are given from 1 in port order, so handles 1, 2 and 3 belong to ports 0, 2 and
        // 5.
        for (uint16_t h = 1; h <= 3; h++) {
            SCOPED_TRACE(h);
            const QM_CorePhysicalDevice* d = DiskWithHandle(h);
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(d->DeviceID.DeviceHandle.RoutingPath, 1u);
            EXPECT_EQ(d->DeviceState, QM_DEV_STATE_ONLINE);
            EXPECT_EQ(d->UpdateSelectFlags, QM_CORE_PHYSICAL_DEVICE_UPDATE_SELECT);
            EXPECT_EQ(d->DeviceType, QM_DEV_NOT_INITIALIZE) << "a blank drive";
            // This byte holds the port as a character, for example '5' for handle 3. Later tests
            // use it to tell the drives apart when handles may have changed.
            EXPECT_EQ(d->DevicePrivate[61], '0' + kPorts[h - 1]);
        }
        ASSERT_EQ(QM_ControllerIndex, 1u);
        const QM_ControllerDevice& c = QM_ControllerInfoTable[0];
        EXPECT_EQ(c.ControllerID.DeviceHandle.RoutingPath, 1u);
        EXPECT_EQ(c.SerialNumber, core.controller.serial_number());
        EXPECT_EQ(c.TotalPorts, 8u);
        // Blank drives store no setting: write cache and look-ahead are off.
        for (int p : kPorts) {
            EXPECT_FALSE(core.controller.drive(p)->write_cache_on()) << p;
            EXPECT_FALSE(core.controller.drive(p)->look_ahead_on()) << p;
        }
        // Start-up must end with its done flags set and the rescan flag clear; with that flag left
        // on, a scan would fill the rescan list instead of the current one.
        EXPECT_EQ(QM_InitFinished, 1u);
        EXPECT_EQ(QM_InitConfigDone, 1u);
        EXPECT_EQ(QM_InitConfigFlushDone, 1u);
        EXPECT_EQ(QM_ConfigRescanOn, 0u);
        EXPECT_NE(QM_ReferenceCoreDeviceListHead, nullptr);
    });
}

TEST(Machines, ARescanThatFindsNothingNewCommitsWithoutReadingTheConfiguration) {
    WithCore([](Core& core) {
        core.client.NewChannel();
        EXPECT_EQ(core.client.StagedRead(QM_CMD_GET_USER_MESSAGES, 1024).status, QM_STS_SUCCESS);
        MakeMembers(core, QM_PDF_ENABLE_WRITE_CACHE | QM_PDF_ENABLE_READ_LOOK_AHEAD);
        // The addresses of the records are kept, not copies. Finding the same addresses after the
        // rescan proves that the current list stayed in place.
        const QM_CorePhysicalDevice* records[3] = {DiskWithHandle(1), DiskWithHandle(2), DiskWithHandle(3)};
        const uint64_t generation = QM_LastCommittedGenerationNumber;
        // From here on the port logs, the lower-bus requests and the prints hold only what the
        // rescan itself causes.
        ClearLogs(core);
        RecordLowerBus();
        ClearLowerRequests();
        core.bench.ClearPrints();

        EXPECT_EQ(Rescan(core), QM_STS_SUCCESS);
        EXPECT_EQ(QM_LastCommittedGenerationNumber, generation + 1) << "one commit, announced";
        EXPECT_TRUE(core.bench.Printed("QM_STH_NotifyConfig Change message sent")) << core.bench.PrintedText();
        for (uint16_t h = 1; h <= 3; h++) EXPECT_EQ(DiskWithHandle(h), records[h - 1]) << "the lists were not swapped";
        EXPECT_EQ(QM_CoreDeviceCount, 3u);
        for (int p : kPorts) {
            SCOPED_TRACE(p);
            EXPECT_TRUE(ReadAt(core.controller, p, QM_METADATA_LBA)) << "metadata read again";
            EXPECT_FALSE(ReadAt(core.controller, p, QM_CONFIG_COMMIT_LBA)) << "the configuration is not read again";
            // Stored settings re-applied in order: write cache on, look-ahead on (SMART off only
            // stops the polling).
            EXPECT_EQ(SetFeatures(core.controller, p), (std::vector<uint16_t>{0x02, 0xAA}));
            EXPECT_TRUE(core.controller.drive(p)->write_cache_on());
            EXPECT_TRUE(core.controller.drive(p)->look_ahead_on());
        }
        // The bus rescans on its channel; block 0 is never read again.
        const std::vector<LowerRequest> sent = LowerConfigRequests();
        // Only the first requests are checked by position, and more may follow.
        ASSERT_GE(sent.size(), 3u);
        EXPECT_EQ(sent[0].command, static_cast<uint32_t>(QM_CMD_RESCAN));
        // The rescan carries the channel in the word at offset 4, the same 16 that start-up found.
        EXPECT_EQ(Word(sent[0].carried, 4), 16u);
        // This write stages the configuration query, whose answer is then fetched by a read.
        EXPECT_EQ(sent[1].command, static_cast<uint32_t>(QM_CMD_WRITE_PART_OF_READ));
        EXPECT_EQ(sent[1].readCommand, static_cast<uint32_t>(QM_CMD_GET_CONFIG_INFO));
        for (const LowerRequest& r : sent) EXPECT_FALSE((r.flags & QM_IOC_READ) && r.sector == 0);
        EXPECT_EQ(QM_ConfigRescanOn, 0u);
        // The list built for the comparison must be gone once no change was found.
        EXPECT_EQ(QM_RescanCoreDeviceListHead, nullptr);
    });
}

TEST(Machines, ARescanTakesInAPluggedBlankDriveAndDropsAPulledOne) {
    WithCore([](Core& core) {
        core.client.NewChannel();
        MakeMembers(core, 0);
        // The identities to compare with are taken after this rescan, so the later checks see only
        // the effects of the plug and the pull.
        ASSERT_EQ(Rescan(core), QM_STS_SUCCESS);
        const uint64_t ids[3] = {DiskWithHandle(1)->DeviceID.DeviceID, DiskWithHandle(2)->DeviceID.DeviceID,
                                 DiskWithHandle(3)->DeviceID.DeviceID};

        // A blank drive on port 7: after the three, so the others keep their handles.
        core.rig.Plug(core.controller, 7);
        QM_KV_AdapterHandle* h = core.rig.Handle(0);
        // Gives the port up to 30 seconds of simulated time in steps of 10 ms. The loop also ends
        // on a timeout, so the state is asserted afterwards.
        for (int i = 0; i < 3000 && h->PortState[7] != QM_DEVICE_NEW_DRIVE; i++) core.bench.RunFor(10 * zd::test::kBenchMilli);
        ASSERT_EQ(h->PortState[7], QM_DEVICE_NEW_DRIVE);
        ClearLogs(core);
        ASSERT_EQ(Rescan(core), QM_STS_SUCCESS);
        EXPECT_EQ(QM_CoreDeviceCount, 4u);
        const QM_CorePhysicalDevice* added = DiskWithHandle(4);
        ASSERT_NE(added, nullptr);
        EXPECT_EQ(added->DeviceType, QM_DEV_NOT_INITIALIZE);
        EXPECT_EQ(added->DevicePrivate[61], '7');
        // The new drive must get the next free handle without disturbing the three that are
        // already in use.
        for (uint16_t i = 1; i <= 3; i++) EXPECT_EQ(static_cast<uint64_t>(DiskWithHandle(i)->DeviceID.DeviceID), ids[i - 1]);
        EXPECT_TRUE(ReadAt(core.controller, 0, QM_CONFIG_COMMIT_LBA)) << "the configuration is read again";

        // The drive on port 5 pulled.
        core.rig.ClearMessages();
        core.controller.Unplug(5);
        for (int i = 0; i < 3000 && core.rig.MessagesWithId(kMsgDriveRemoved).empty(); i++)
            core.bench.RunFor(10 * zd::test::kBenchMilli);
        ASSERT_FALSE(core.rig.MessagesWithId(kMsgDriveRemoved).empty());
        ASSERT_EQ(Rescan(core), QM_STS_SUCCESS);
        EXPECT_EQ(QM_CoreDeviceCount, 3u);
        std::string ports;
        // The drives left are identified by port, since their handles are not what this test
        // fixes. The string is sorted because the order of the list does not matter here.
        for (const QM_CorePhysicalDevice* d = QM_CoreDeviceListHead; d != nullptr; d = d->pNext) ports += d->DevicePrivate[61];
        std::sort(ports.begin(), ports.end());
        EXPECT_EQ(ports, "027");
        // ids[2] belonged to handle 3, the drive on port 5.
        for (const QM_CorePhysicalDevice* d = QM_CoreDeviceListHead; d != nullptr; d = d->pNext)
            EXPECT_NE(static_cast<uint64_t>(d->DeviceID.DeviceID), ids[2]) << "the pulled member is gone";
    });
}

// A drive plugged back is only reported once its port has brought it up (spin-up, reset,
// identify and set-up, run by the periodic task's stages over about three seconds): a rescan
// right after the plug lists the disks without it, the next one after the bring-up finds it
// again with its identity.
TEST(Machines, ARescanDuringAPluggedPortsBringUpMissesTheDriveTheNextFindsIt) {
    WithCore([](Core& core) {
        core.client.NewChannel();
        const uint64_t id = DiskWithHandle(2)->DeviceID.DeviceID;
        // Gives the ports in the current list as a sorted string, such as "025", so one comparison
        // shows both missing and unexpected drives.
        auto ports = [] {
            std::string out;
            for (const QM_CorePhysicalDevice* d = QM_CoreDeviceListHead; d != nullptr; d = d->pNext)
                out += d->DevicePrivate[61];
            std::sort(out.begin(), out.end());
            return out;
        };
        // The drive object is kept, so that the very same drive, with what is stored on it, can be
        // plugged back below.
        std::unique_ptr<sim::hw::Drive> drive = core.controller.Unplug(2);
        for (int i = 0; i < 100 && core.rig.MessagesWithId(kMsgDriveRemoved).empty(); i++)
            core.bench.RunFor(10 * zd::test::kBenchMilli);
        // This rescan takes the pulled drive out of the model. Without it, the next one could not
        // show that a port still coming up reports nothing.
        ASSERT_EQ(Rescan(core), QM_STS_SUCCESS);
        ASSERT_EQ(ports(), "05");

        core.controller.Plug(2, std::move(drive));
        const zd::test::BenchNanos plugged = core.bench.Now();
        // Long enough for the plug to be noticed and too short for the bring-up to start; the
        // state checked next confirms that this moment was hit.
        core.bench.RunFor(27 * zd::test::kBenchMilli);
        QM_KV_AdapterHandle* h = core.rig.Handle(0);
        EXPECT_EQ(h->PortState[2], QM_DEVICE_CONNECTED) << "the plug was seen; the bring-up has not begun";
        ASSERT_EQ(Rescan(core), QM_STS_SUCCESS);
        EXPECT_EQ(ports(), "05") << "a port in its bring-up reports no drive";

        // Time is measured from the plug, with 10 seconds as the upper bound. The steps of 10 ms
        // are small against the 100 ms ticks that the limit below is built from: 31 x 100 = 3100
        // ms.
        while (h->PortState[2] != QM_DEVICE_READY && core.bench.Now() - plugged < 10000 * zd::test::kBenchMilli)
            core.bench.RunFor(10 * zd::test::kBenchMilli);
        ASSERT_EQ(h->PortState[2], QM_DEVICE_READY);
        EXPECT_LE(core.bench.Now() - plugged, 3100 * zd::test::kBenchMilli) << "the stages' 30 ticks and one more";
        ASSERT_EQ(Rescan(core), QM_STS_SUCCESS);
        EXPECT_EQ(ports(), "025");
        bool found = false;
        // Port and identity must match in the same record, so another drive with that identity or
        // a new identity on port 2 would not pass.
        for (const QM_CorePhysicalDevice* d = QM_CoreDeviceListHead; d != nullptr; d = d->pNext)
            found = found || (d->DevicePrivate[61] == '2' && d->DeviceID.DeviceID == id);
        EXPECT_TRUE(found) << "the same drive, under its own identity";
    });
}

TEST(Machines, ShutDownFlushesEveryDriveForTheCommandAndForTheHost) {
    WithCore([](Core& core) {
        core.client.NewChannel();
        ClearLogs(core);
        EXPECT_EQ(core.client.Write(core.client.Block(QM_CMD_SHUTDOWN_ARRAYS)), QM_STS_SUCCESS);
        for (int p : kPorts) EXPECT_TRUE(Flushed(core.controller, p)) << p;

        // Cleared again, or the flushes of the shut-down command would satisfy the checks for the
        // host's request.
        ClearLogs(core);
        zd::test::HostSrb* s = zd::test::NewSrb(core.bench, ZD_SRB_FUNC_SHUTDOWN, 0, 0, 0);
        core.bench.StartSrb(&s->srb);
        ASSERT_TRUE(core.client.RunUntilCompleted(s));
        // Counts completions, because a request completed twice would otherwise look the same as
        // one completed once.
        EXPECT_EQ(zd::test::SrbCompletions(core.bench, s), 1u);
        EXPECT_EQ(s->srb.status, QM_STS_SUCCESS);
        for (int p : kPorts) EXPECT_TRUE(Flushed(core.controller, p)) << p;
        EXPECT_EQ(QM_RestartFinished, 1u) << "a shut-down is not a stop";
    });
}

TEST(Machines, TheHostsRestartRequestRescansAndCompletes) {
    WithCore([](Core& core) {
        RecordLowerBus();
        // Taken before the request, so that the growth checked at the end must come from the
        // rescan it started.
        const uint64_t generation = QM_LastCommittedGenerationNumber;
        zd::test::HostSrb* s = zd::test::NewSrb(core.bench, ZD_SRB_FUNC_RESTART, 0, 0, 0);
        core.bench.StartSrb(&s->srb);
        ASSERT_TRUE(core.client.RunUntilCompleted(s));
        EXPECT_EQ(zd::test::SrbCompletions(core.bench, s), 1u);
        EXPECT_EQ(s->srb.status, QM_STS_SUCCESS);
        const std::vector<LowerRequest> sent = LowerConfigRequests();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent[0].command, static_cast<uint32_t>(QM_CMD_RESCAN));
        // Only growth is required here: the test needs a commit to have happened and does not fix
        // how many.
        EXPECT_GT(QM_LastCommittedGenerationNumber, generation);
        EXPECT_EQ(QM_RestartFinished, 1u);
    });
}

TEST(Machines, ARestartOfAllPortsIsFollowedByARescan) {
    WithCore([](Core&) {
        RecordLowerBus();
        uint32_t status = 0;
        // The block starts with a status of 77, a value chosen to be recognised: if the restart
        // wrote its own result there, the check below would fail.
        ASSERT_TRUE(zd::test::RunOperation(QM_ConfigRestart, [](QM_CoreIoc* b) { b->ReturnStatus = 77; }, &status));
        EXPECT_EQ(status, 77u) << "the caller's status is its own";
        const std::vector<LowerRequest> sent = LowerConfigRequests();
        ASSERT_GE(sent.size(), 2u);
        // The order matters: the ports are restarted first, and the rescan then lists what came
        // back.
        EXPECT_EQ(sent[0].command, static_cast<uint32_t>(QM_CMD_RESTART_ALL_PORTS));
        EXPECT_EQ(Word(sent[0].carried, 4), QM_pInitStruct->LowerConfigChannel[0]);
        EXPECT_EQ(sent[1].command, static_cast<uint32_t>(QM_CMD_RESCAN));
        // All three drives must be in the model again after their ports were restarted.
        EXPECT_EQ(QM_CoreDeviceCount, 3u);
    });
}

}  // namespace
}  // namespace coretest
