// Hot plug: a pulled drive fails its I/O (1041 each, then 1043), a new drive plugged into
// an empty port is announced (1057, then 1042 once it is set up), the same drive plugged
// back comes back without 1042, a drive that never leaves BSY is given up, and what the
// core's drive table learns of it all.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "periodic_rig.h"
#include "qm_globalstatuscodes.h"
#include "qm_hw_common.h"
#include "qm_hw_deviceio.h"
#include "qm_kv_chip.h"
#include "qm_kv_periodic.h"

namespace hwp {
namespace {

using sim::hw::Chip;
using sim::hw::ControllerConfig;
using sim::hw::DriveConfig;
using zd::test::RunBoot;

// The exit code and signal are printed on failure because the body runs in the boot's own process,
// where a crash would otherwise leave little to go on.
void ExpectClean(const zd::test::BootResult& r) { EXPECT_TRUE(r.Clean()) << r.exit_code << " " << r.signal; }

// ATA opcode of the 48-bit DMA read, passed to InjectHang so that reads stay in flight.
constexpr uint8_t kReadDmaExt = 0x25;

struct ChipCase {
    const char* name;
    Chip chip;
};
// Tests that loop over this table start a fresh boot and scratch directory per chip, so no state
// carries over from one chip to the next.
const ChipCase kChips[] = {{"ZA0241", Chip::kZa0241}, {"VR6600", Chip::kVr6600}};

// Four ports make 3 the highest port number the tests can plug a drive into.
ControllerConfig Config(Chip chip) {
    ControllerConfig cfg;
    cfg.chip = chip;
    cfg.ports = 4;
    return cfg;
}

sim::hw::DriveConfig SpinningUpFor(sim::Nanos spinup) {
    DriveConfig d;
    d.spinup = spinup;
    return d;
}

// The core's record of a port on the first controller. The driver's own view is PortState in the
// adapter handle, and the tests compare both. It returns a reference into the live table, so each
// call sees the current values.
const QM_HW_PortEntry& Entry(uint32_t port) { return QM_AllControllerInfo[0]->Ports[port]; }

// Runs `body` (rig, controller) on a started rig whose controller of `chip` has a ready drive
// on port 1.
template <typename Body>
void WithADriveOnPort1(Chip chip, Body body) {
    ScratchDir dir;
    ExpectClean(RunBoot([&](CoreBench& bench) {
        PeriodicRig rig(bench, dir.path());
        sim::hw::Controller& c = rig.AddController(Config(chip));
        rig.Plug(c, 1);
        rig.Start();
        rig.RunFor(kSec);
        body(rig, c);
    }));
}

TEST(HotPlug, UnplugOfAnIdleDrivePostsOnlyDisconnected) {
    for (const ChipCase& k : kChips) {
        SCOPED_TRACE(k.name);
        ScratchDir dir;
        ExpectClean(RunBoot([&](CoreBench& bench) {
            PeriodicRig rig(bench, dir.path());
            sim::hw::Controller& c = rig.AddController(Config(k.chip));
            rig.Plug(c, 0);
            rig.Plug(c, 1);
            rig.Start();
            rig.RunFor(kSec);
            ASSERT_EQ(Entry(1).Present, 1u);
            // Unplug hands back ownership of the drive; dropping the result destroys it, so this
            // drive cannot return later in the test.
            c.Unplug(1);
            rig.RunFor(100 * kMs);
            // Comparing the whole list checks two things at once: the message came, and no other
            // message came with it. In the record, p1 is the controller and p2 the port.
            EXPECT_EQ(rig.MessageIds(), std::vector<uint32_t>{QM_MSG_PORT_DISCONNECTED});
            EXPECT_EQ(rig.Posted()[0].p1, 0u);
            EXPECT_EQ(rig.Posted()[0].p2, 1u);
            EXPECT_EQ(rig.Adapter(0)->PortState[1], QM_DEVICE_DISABLE);
            EXPECT_EQ(Entry(1).Present, 0u);
            EXPECT_EQ(Entry(0).Present, 1u);
            // The drive table keeps the record; only its presence went.
            EXPECT_EQ(QM_CommonDriveInfoCount, 2u);
            // The longer run would show a second report if the periodic task kept finding the same
            // empty port.
            rig.RunFor(10 * kSec);
            EXPECT_EQ(rig.Posted().size(), 1u);
        }));
    }
}

// Thirty requests fill the ring; two more wait in the drive's queue.  All fail with 25,
// each ring command with a device error, and the removal is reported last.
TEST(HotPlug, UnplugWithCommandsInFlightFailsThem) {
    for (const ChipCase& k : kChips) {
        SCOPED_TRACE(k.name);
        ScratchDir dir;
        ExpectClean(RunBoot([&](CoreBench& bench) {
            PeriodicRig rig(bench, dir.path());
            sim::hw::Controller& c = rig.AddController(Config(k.chip));
            sim::hw::Drive* drive = rig.Plug(c, 2);
            rig.Start();
            // The hang is set after start-up, so bring-up is over, and before the first request,
            // so no read can complete and free a ring slot. The 40 is above the 32 reads submitted
            // below.
            drive->InjectHang(40, kReadDmaExt);
            std::vector<IoRequest*> requests;
            for (uint32_t i = 0; i < 32; i++) {
                // Starts are 16 sectors apart but each read covers 8: the first takes 1000 to
                // 1007, the second starts at 1016. No request continues the one before it.
                requests.push_back(rig.Request(rig.DriveHandle(0, 2), QM_IOC_READ, 1000 + 16 * i, 8));
            }
            rig.RunFor(10 * kMs);
            QM_KV_AdapterHandle* h = rig.Adapter(0);
            EXPECT_EQ(h->PortInFlight[2], 30u);
            // The three counts are added up, so the check does not depend on which of them holds
            // the two waiting requests.
            EXPECT_EQ(h->Queues[2].Count[0] + h->Queues[2].Count[1] + h->Queues[2].Count[2], 2u);
            // The returned owner is dropped here, so `drive` points to a destroyed object from
            // this line on.
            c.Unplug(2);
            rig.RunFor(100 * kMs);
            for (IoRequest* r : requests) {
                EXPECT_TRUE(r->done);
                EXPECT_EQ(r->status, static_cast<uint32_t>(QM_STS_IO_ERROR));
                // Stricter than the truth test above: a request completed twice, leaving 2 here,
                // would fail.
                EXPECT_EQ(r->done, 1u);
            }
            // The 32 failed requests give 30 device errors, since the two that never reached the
            // ring fail without a message. With the disconnect at the end the list has 31 entries.
            std::vector<uint32_t> expected(30, QM_MSG_DEVICE_ERROR);
            expected.push_back(QM_MSG_PORT_DISCONNECTED);
            EXPECT_EQ(rig.MessageIds(), expected);
            EXPECT_EQ(h->PortInFlight[2], 0u);
            EXPECT_EQ(h->InFlight, 0u);
            // A full free stack shows that each failed command gave its entry back; a lost one
            // would leave the count short.
            EXPECT_EQ(h->Commands[2].FreeCount, QM_KV_FREE_STACK_SLOTS);
        }));
    }
}

TEST(HotPlug, NewDriveInAnEmptyPortIsAnnouncedOnceSetUp) {
    for (const ChipCase& k : kChips) {
        SCOPED_TRACE(k.name);
        ScratchDir dir;
        ExpectClean(RunBoot([&](CoreBench& bench) {
            PeriodicRig rig(bench, dir.path());
            sim::hw::Controller& c = rig.AddController(Config(k.chip));
            rig.Plug(c, 0);
            rig.Start();
            rig.RunFor(2 * kSec);
            // The time limits below count from this moment. The drive's configuration and the plug
            // call both get a spin-up of 4 s, so set-up must end after more than 4 s and in less
            // than 8 s.
            const BenchNanos plugged = bench.Now();
            c.Plug(3, rig.NewDrive("new.img", SpinningUpFor(4 * kSec)), 4 * kSec);
            // 50 ms is far shorter than the spin-up, so the checks that follow see the port
            // between the plug and the set-up.
            rig.RunFor(50 * kMs);
            EXPECT_EQ(rig.MessageIds(), std::vector<uint32_t>{QM_MSG_PORT_CONNECTED});
            QM_KV_AdapterHandle* h = rig.Adapter(0);
            EXPECT_EQ(h->PortState[3], QM_DEVICE_CONNECTED);
            // A nonzero PlugTick means the plug is being timed; the unplug event sets it back to
            // 0.
            EXPECT_NE(h->Ports[3].PlugTick, 0u);

            // This has to be an ASSERT: Find returns null when the message is missing, and the
            // next line dereferences its result.
            ASSERT_TRUE(rig.RunUntil([&] { return rig.Count(QM_MSG_DEVICE_CONNECTED) != 0; }, 30 * kSec));
            const PostedMessage& connected = *rig.Find(QM_MSG_DEVICE_CONNECTED);
            EXPECT_EQ(connected.p1, 0u);
            EXPECT_EQ(connected.p2, 3u);
            EXPECT_GT(connected.at - plugged, 4 * kSec) << "after the drive spun up";
            EXPECT_LT(connected.at - plugged, 8 * kSec);
            EXPECT_EQ(rig.MessageIds(),
                      (std::vector<uint32_t>{QM_MSG_PORT_CONNECTED, QM_MSG_DEVICE_CONNECTED}));
            // A new drive waits for the next rescan; the core's table does not know it yet.
            EXPECT_EQ(h->PortState[3], QM_DEVICE_NEW_DRIVE);
            EXPECT_EQ(Entry(3).Present, 0u);
            EXPECT_EQ(QM_CommonDriveInfoCount, 1u);
            // The extra 20 s would reveal a repeated announcement while the drive waits in the
            // new-drive state.
            rig.RunFor(20 * kSec);
            EXPECT_EQ(rig.Count(QM_MSG_DEVICE_CONNECTED), 1u);
        }));
    }
}

TEST(HotPlug, SameDrivePluggedBackReturnsWithoutAnnouncement) {
    for (const ChipCase& k : kChips) {
        SCOPED_TRACE(k.name);
        WithADriveOnPort1(k.chip, [&](PeriodicRig& rig, sim::hw::Controller& c) {
            // The owner is kept so that the very same drive, with its identity and data, can go
            // back into the port.
            std::unique_ptr<sim::hw::Drive> drive = c.Unplug(1);
            // Time must pass here for the removal to be noticed. Without it the pull and the plug
            // would look like one event, as in the swap test below, and no disconnect would be
            // posted.
            rig.RunFor(2 * kSec);
            c.Plug(1, std::move(drive), 3 * kSec);
            QM_KV_AdapterHandle* h = rig.Adapter(0);
            ASSERT_TRUE(rig.RunUntil([&] { return h->PortState[1] == QM_DEVICE_READY; }, 30 * kSec));
            // READY alone does not end the check: a late device-connected message would still
            // appear in the list compared next.
            rig.RunFor(10 * kSec);
            EXPECT_EQ(rig.MessageIds(), (std::vector<uint32_t>{QM_MSG_PORT_DISCONNECTED, QM_MSG_PORT_CONNECTED}));
            EXPECT_EQ(h->PortState[1], QM_DEVICE_READY);

            hwio::Buffer written = rig.NewBuffer(16 * 512);
            written.Fill(7);
            // Handle 1 is the first drive record, here the sole drive's, and it still works after
            // the replug. The 16 sectors match the buffers of 16 * 512 = 8192 bytes.
            IoRequest* w = rig.Submit(1, QM_IOC_WRITE, 4096, 16, written);
            ASSERT_TRUE(rig.RunUntilDone(w, kSec));
            EXPECT_EQ(w->status, static_cast<uint32_t>(QM_STS_SUCCESS));
            // Reading into a second buffer makes the comparison show what the drive returned, not
            // what was left in memory from the write.
            hwio::Buffer read = rig.NewBuffer(16 * 512);
            IoRequest* r = rig.Submit(1, QM_IOC_READ, 4096, 16, read);
            ASSERT_TRUE(rig.RunUntilDone(r, kSec));
            EXPECT_EQ(r->status, static_cast<uint32_t>(QM_STS_SUCCESS));
            EXPECT_EQ(read.Contents(), written.Contents());
        });
    }
}

// A management command to a pulled drive's port (the disk cache flushed, a feature set, SMART
// asked, a log read) is not sent: the port stays removed, its I/O fails at once, and the drive
// plugged back is announced and set up as on any empty port.
TEST(HotPlug, ManagementCommandsToAnEmptyPortLeaveItRemoved) {
    struct Command {
        const char* name;
        // A plain function pointer, which the lambdas below convert to because they capture
        // nothing; the controller and the port therefore have to come in as arguments.
        uint32_t (*send)(QM_HW_CommonCtrlInfo& k, QM_KV_Port* port);
    };
    const Command kCommands[] = {
        {"flush cache",
         [](QM_HW_CommonCtrlInfo& k, QM_KV_Port* p) {
             return k.RegInfo.NonDMACommand(k.AdapterArea, p, QM_MANAGE_FLUSH_CACHE, 0, 0, 0, 0, 0);
         }},
        {"write cache on",
         [](QM_HW_CommonCtrlInfo& k, QM_KV_Port* p) {
             return k.RegInfo.SetFeatures(k.AdapterArea, p, QM_MANAGE_ENABLE_WRITE_CACHE, 0, 0, 0, 0);
         }},
        {"SMART return status",
         [](QM_HW_CommonCtrlInfo& k, QM_KV_Port* p) {
             // ATA requires SMART commands to carry a fixed signature in the LBA mid and high
             // registers, hence the two key values.
             return k.RegInfo.NonDMACommand(k.AdapterArea, p, QM_ATA_CMD_SMART, QM_ATA_SMART_RETURN_STATUS, 0, 0,
                                            QM_ATA_SMART_KEY_MID, QM_ATA_SMART_KEY_HIGH);
         }},
        {"READ LOG EXT",
         [](QM_HW_CommonCtrlInfo& k, QM_KV_Port* p) {
             static uint16_t words[256];
             return k.RegInfo.ReadLogEXT(k.AdapterArea, p, 1, 0x10, 0, words);
         }},
    };
    for (const ChipCase& chip : kChips) {
        // Two chips times four commands make eight boots, each starting with a ready drive on port
        // 1.
        for (const Command& command : kCommands) {
            SCOPED_TRACE(std::string(chip.name) + ", " + command.name);
            WithADriveOnPort1(chip.chip, [&](PeriodicRig& rig, sim::hw::Controller& c) {
                QM_KV_AdapterHandle* h = rig.Adapter(0);
                const uint16_t handle = rig.DriveHandle(0, 1);
                std::unique_ptr<sim::hw::Drive> drive = c.Unplug(1);
                // The command must meet a port already taken out of use, so the test waits for
                // that state rather than sending right after the pull.
                ASSERT_TRUE(rig.RunUntil([&] { return h->PortState[1] == QM_DEVICE_DISABLE; }, kSec));
                // The log still holds the commands of the bring-up; cleared here, it can prove
                // below that nothing was sent.
                c.ClearCommandLog(1);
                // The result 0 means the command was refused. The state check after it matters as
                // much, since a command that failed on the wire would reset the port and take it
                // out of the removed state.
                EXPECT_EQ(command.send(*QM_AllControllerInfo[0], &h->Ports[1]), 0u);
                EXPECT_EQ(h->PortState[1], QM_DEVICE_DISABLE);
                EXPECT_TRUE(c.command_log(1).entries().empty());
                IoRequest* r = rig.Request(handle, QM_IOC_READ, 4096, 8);
                rig.RunFor(10 * kMs);
                EXPECT_TRUE(r->done) << "an I/O to the empty port fails at once";
                EXPECT_EQ(r->status, static_cast<uint32_t>(QM_STS_IO_ERROR));

                c.Plug(1, std::move(drive), kSec);
                ASSERT_TRUE(rig.RunUntil([&] { return h->PortState[1] == QM_DEVICE_READY; }, 30 * kSec));
                // The list also shows that neither the refused command nor the failed read posted
                // a message, and that the returning drive was not taken for a new one.
                EXPECT_EQ(rig.MessageIds(), (std::vector<uint32_t>{QM_MSG_PORT_DISCONNECTED, QM_MSG_PORT_CONNECTED}));
            });
        }
    }
}

// Pulled and another drive pushed in before the interrupt is served: the port looks
// connected all along, is reconnected, and its set-up finds the other serial number.
TEST(HotPlug, DriveSwappedBetweenInterruptsIsFoundByItsSerial) {
    ScratchDir dir;
    ExpectClean(RunBoot([&](CoreBench& bench) {
        PeriodicRig rig(bench, dir.path());
        ControllerConfig cfg = Config(Chip::kZa0241);
        cfg.timing.link_up = 200 * sim::kMicro;
        sim::hw::Controller& c = rig.AddController(cfg);
        rig.Plug(c, 2);
        rig.Start();
        rig.RunFor(kSec);
        // No run of virtual time may come between this call and the plug below. Otherwise the
        // driver would serve the removal first and post a disconnect.
        c.Unplug(2);
        c.Plug(2, rig.NewDrive("other.img"), 0);
        QM_KV_AdapterHandle* h = rig.Adapter(0);
        ASSERT_TRUE(rig.RunUntil([&] { return rig.Count(QM_MSG_DEVICE_CONNECTED) != 0; }, 10 * kSec));
        // Neither a port-disconnected nor a port-connected message is expected, because the link
        // was never seen down; the set-up alone announces the drive.
        EXPECT_EQ(rig.MessageIds(), std::vector<uint32_t>{QM_MSG_DEVICE_CONNECTED});
        EXPECT_EQ(h->PortState[2], QM_DEVICE_NEW_DRIVE);
    }));
}

TEST(HotPlug, DriveThatNeverLeavesBusyIsGivenUpThirtySecondsAfterThePlug) {
    for (const ChipCase& k : kChips) {
        SCOPED_TRACE(k.name);
        ScratchDir dir;
        ExpectClean(RunBoot([&](CoreBench& bench) {
            PeriodicRig rig(bench, dir.path());
            sim::hw::Controller& c = rig.AddController(Config(k.chip));
            rig.Start();
            rig.RunFor(2 * kSec);
            // Plug returns a pointer to the drive the controller now owns. The drive is made busy
            // before time runs again, so the driver never sees it ready.
            c.Plug(0, rig.NewDrive("busy.img"), 0)->SetStuckBusy(true);
            QM_KV_AdapterHandle* h = rig.Adapter(0);
            ASSERT_TRUE(rig.RunUntil([&] { return h->PortState[0] == QM_DEVICE_CONNECTED; }, kSec));
            const uint32_t plugTick = h->Ports[0].PlugTick;
            // PlugTick is the tick count at the plug and the base of the give-up time; 0 would
            // mean that no plug is being timed.
            ASSERT_NE(plugTick, 0u);
            // Asking every 1 ms instead of the default 10 ms reads TickCount close to the change
            // of state, which the window of 5 ticks below needs.
            ASSERT_TRUE(rig.RunUntil([&] { return h->PortState[0] == QM_DEVICE_DISABLE; }, 40 * kSec, kMs));
            // Counted in periodic ticks (the busy waits of the resets on the way stretch them).
            EXPECT_GE(h->TickCount - plugTick, QM_KV_PLUG_GIVE_UP_TICKS);
            EXPECT_LE(h->TickCount - plugTick, QM_KV_PLUG_GIVE_UP_TICKS + 5);
            // Giving up is silent: the port goes out of use without a disconnect message.
            EXPECT_EQ(rig.MessageIds(), std::vector<uint32_t>{QM_MSG_PORT_CONNECTED});
            // Another 30 s show that the port is not tried again while the busy drive stays in it.
            rig.RunFor(30 * kSec);
            EXPECT_EQ(h->PortState[0], QM_DEVICE_DISABLE);
        }));
    }
}

// The event functions offered to chip code, one port state at a time.
TEST(HotPlug, PlugAndUnplugEventsByPortState) {
    for (const ChipCase& k : kChips) {
        SCOPED_TRACE(k.name);
        ScratchDir dir;
        ExpectClean(RunBoot([&](CoreBench& bench) {
            PeriodicRig rig(bench, dir.path());
            sim::hw::Controller& c = rig.AddController(Config(k.chip));
            rig.Plug(c, 1);
            rig.Start();
            QM_KV_AdapterHandle* h = rig.Adapter(0);
            // A known tick count gives exact expected values. No time runs after this line, so it
            // stays at 500 while the events are called directly.
            h->TickCount = 500;
            struct Case {
                uint32_t before, after;
                bool announced;
            };
            // A plug is announced for a port out of use. A ready port or one with a new drive goes
            // to a reset instead, and the remaining states are left alone. Port 3 has no drive;
            // its state is simply written in for each case.
            const Case plugCases[] = {
                {QM_DEVICE_DISABLE, QM_DEVICE_CONNECTED, true},     {QM_DEVICE_NEW_DRIVE, QM_DEVICE_RESET_PENDING, false},
                {QM_DEVICE_READY, QM_DEVICE_RESET_PENDING, false},  {QM_DEVICE_CONNECTED, QM_DEVICE_CONNECTED, false},
                {QM_DEVICE_REINIT, QM_DEVICE_REINIT, false},        {QM_DEVICE_PHY_OFF, QM_DEVICE_PHY_OFF, false},
                {QM_DEVICE_SETUP_PENDING, QM_DEVICE_SETUP_PENDING, false},
            };
            for (const Case& p : plugCases) {
                SCOPED_TRACE(p.before);
                h->PortState[3] = p.before;
                // Cleared for each case, or the 500 left by the first, announced one would fail
                // the expected 0 of those after it.
                h->Ports[3].PlugTick = h->Ports[3].ResetTick = 0;
                h->Ports[3].PortFlags &= ~QM_KV_PF_DEVICE_PRESENT;
                const size_t before = rig.Posted().size();
                QM_KV_DevicePlugEvent(h, 3);
                EXPECT_EQ(h->PortState[3], p.after);
                EXPECT_NE(h->Ports[3].PortFlags & QM_KV_PF_DEVICE_PRESENT, 0u);
                EXPECT_EQ(h->Ports[3].PlugTick, p.announced ? 500u : 0u);
                // For an announced plug the ZA0241 gets a reset time 200 ticks ahead, 500 + 200 =
                // 700; the VR6600 gets none.
                EXPECT_EQ(h->Ports[3].ResetTick, p.announced && k.chip == Chip::kZa0241 ? 700u : 0u);
                // An ASSERT, so that back() below is sure to be the message of this event and not
                // an older one.
                ASSERT_EQ(rig.Posted().size() - before, p.announced ? 1u : 0u);
                if (p.announced) {
                    EXPECT_EQ(rig.Posted().back().id, QM_MSG_PORT_CONNECTED);
                    EXPECT_EQ(rig.Posted().back().p2, 3u);
                }
            }
            // The last plug case left the port in SETUP_PENDING; the unplug below needs one out of
            // use.
            h->PortState[3] = QM_DEVICE_DISABLE;

            // Unplug of a port already out of use changes nothing but the flags.
            h->Ports[3].PlugTick = 7;
            QM_KV_DeviceUnplugEvent(h, 3);
            EXPECT_EQ(h->PortState[3], QM_DEVICE_DISABLE);
            // The plug time is dropped as well: the 7 set above becomes 0.
            EXPECT_EQ(h->Ports[3].PlugTick, 0u);
            EXPECT_EQ(h->Ports[3].PortFlags & QM_KV_PF_DEVICE_PRESENT, 0u);
            // Taken after the unplug of port 3, so the count covers the event on port 1 alone.
            // That port holds a real drive and shows the full effect: state, table entry and
            // message.
            const size_t before = rig.Posted().size();
            QM_KV_DeviceUnplugEvent(h, 1);
            EXPECT_EQ(h->PortState[1], QM_DEVICE_DISABLE);
            EXPECT_EQ(Entry(1).Present, 0u);
            ASSERT_EQ(rig.Posted().size() - before, 1u);
            EXPECT_EQ(rig.Posted().back().id, QM_MSG_PORT_DISCONNECTED);
            EXPECT_EQ(rig.Posted().back().p2, 1u);
        }));
    }
}

TEST(HotPlug, WhatTheCoreIsTold) {
    ScratchDir dir;
    ExpectClean(RunBoot([&](CoreBench& bench) {
        PeriodicRig rig(bench, dir.path());
        sim::hw::Controller& c = rig.AddController(Config(Chip::kZa0241));
        rig.Plug(c, 0);
        rig.Plug(c, 2);
        rig.Start();
        QM_HW_CommonCtrlInfo& k = *QM_AllControllerInfo[0];
        QM_KV_AdapterHandle* h = rig.Adapter(0);
        // The address of this local lies in no adapter area, so it stands for a handle the layer
        // cannot match to a controller.
        uint32_t elsewhere = 0;
        // Ports beyond the sixteen entries and handles of no controller change nothing.
        QM_HW_CMN_DeviceDisconnect(h, 16);
        QM_HW_CMN_DeviceDisconnect(&elsewhere, 0);
        EXPECT_EQ(Entry(0).Present, 1u);
        EXPECT_EQ(Entry(2).Present, 1u);
        // Any address in the adapter area below the handle names the controller.
        QM_HW_CMN_DeviceDisconnect(k.AdapterArea, 2);
        EXPECT_EQ(Entry(2).Present, 0u);
        EXPECT_EQ(Entry(0).Present, 1u);
        QM_HW_CMN_DeviceDisconnect(h, 0);
        EXPECT_EQ(Entry(0).Present, 0u);

        // Just the low byte of the port is reported: 0x102 arrives as p2 = 2. The call after it,
        // with an unknown handle, is still posted, with 255 as the controller.
        QM_HW_CMN_DeviceConnect(h, 0x102);
        QM_HW_CMN_DeviceConnect(&elsewhere, 3);
        // Two messages in all also means that the four disconnect calls above posted none; they
        // change the table and leave the reporting to their caller.
        ASSERT_EQ(rig.Posted().size(), 2u);
        EXPECT_EQ(rig.Posted()[0].id, QM_MSG_DEVICE_CONNECTED);
        EXPECT_EQ(rig.Posted()[0].p1, 0u);
        EXPECT_EQ(rig.Posted()[0].p2, 2u);
        EXPECT_EQ(rig.Posted()[1].p1, 255u);
        EXPECT_EQ(rig.Posted()[1].p2, 3u);
    }));
}

}  // namespace
}  // namespace hwp
