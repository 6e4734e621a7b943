// Configuration-change events from the core: the INQUIRY sweep, the shell command that adds or
// removes the SCSI device, and the sd disk that follows.
#include <sim/blockdev.h>

#include <string>
#include <vector>

#include "scripted_fixture.h"

namespace zd::test {
namespace {

constexpr uint32_t kSectors = 4096;

// Send is allowed only inside a call of the driver, so the event waits for the next tick. The
// lambda copies code and bus because it runs later; the two simulated seconds leave time for the
// sweep, the helper and the disk's arrival or removal.
void SendEvent(ScriptedCore& core, uint32_t code, uint32_t bus = 0) {
    core.AtNextTick([&core, code, bus] { core.Send(ZD_MSG_EVENT, {{2, code}, {3, bus}}); });
    ASSERT_EQ(sim::RunFor(2 * sim::kSecond), sim::RunResult::kDone);
}

bool HasDisk(const std::string& name) {
    for (const auto& d : sim::blockdev::Disks())
        if (d.name == name) return true;
    return false;
}

TEST_F(ScriptedTest, EventsAddAndRemoveTheDevicesThatChanged) {
    Boot([](ScriptedCore& core) {
        InKernel([&] {
            core.AddDisk(0, kSectors, "Array 01");
            core.AddConfigDevice();
        });
        ASSERT_EQ(sim::LoadModule("zdraid"), 0);
        // Helper calls add up over the whole boot, so the counts below are totals: 0 here, 1 after
        // the add, still 1 after the event without a change, 2 after the removal.
        EXPECT_EQ(sim::UserModeHelperCalls().size(), 0u) << "the start-up sweep runs no helper";
        EXPECT_TRUE(driver::Present(0));
        EXPECT_TRUE(HasDisk("sda"));

        // An array appears at target 2.
        InKernel([&] { core.AddDisk(2, kSectors, "Array 02"); });
        SendEvent(core, ZD_EVENT_CONFIG_CHANGED);
        EXPECT_TRUE(LogHas(6, "zdraid: zd_event: config change detected on bus 0")) << LogText();
        EXPECT_TRUE(LogHas(6, "zdraid:  B/T/L 0/2/0 was attached"));
        std::vector<sim::UserModeHelperCall> calls = sim::UserModeHelperCalls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].path, "/bin/sh");
        // The four numbers are host, channel, target and lun, so only the third follows the id
        // given to AddDisk.
        EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"/bin/sh", "-c",
                                                           "echo scsi add-single-device 0 0 2 0 > /proc/scsi/scsi"}));
        EXPECT_EQ(calls[0].envp, (std::vector<std::string>{"HOME=/", "PATH=/sbin:/bin:/usr/sbin:/usr/bin"}));
        EXPECT_EQ(calls[0].wait, 1);
        EXPECT_EQ(calls[0].result, 0);
        EXPECT_TRUE(driver::Present(2));
        EXPECT_TRUE(HasDisk("sdb")) << "sd attached the new array";

        // Nothing changed: a sweep, no command.
        SendEvent(core, 102);
        EXPECT_TRUE(LogHas(6, "zdraid: zd_event: array offline detected on bus 0"));
        EXPECT_EQ(sim::UserModeHelperCalls().size(), 1u);

        // An unknown event starts no sweep.
        const uint64_t blocks = core.Received(ZD_MSG_START_SRB);
        // The count was taken just before, so an equal count afterwards proves that no INQUIRY
        // went out. The log prints the code in hex: 104 is 0x68.
        SendEvent(core, 104);
        EXPECT_TRUE(LogHas(4, "zdraid: zd_event: unknown event 0x68 detected on bus 0")) << LogText();
        EXPECT_EQ(core.Received(ZD_MSG_START_SRB), blocks);

        // The array goes.
        core.RemoveTarget(2);
        // Another code than the one that announced the array: the removal is found by the sweep,
        // which now gets NO_DEVICE from target 2.
        SendEvent(core, 103);  // drive offline
        EXPECT_TRUE(LogHas(6, "zdraid:  B/T/L 0/2/0 was detached"));
        calls = sim::UserModeHelperCalls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[1].argv[2], "echo scsi remove-single-device 0 0 2 0 > /proc/scsi/scsi");
        EXPECT_FALSE(driver::Present(2));
        EXPECT_FALSE(HasDisk("sdb"));
        EXPECT_TRUE(HasDisk("sda"));
        UnloadClean();
    });
}

TEST_F(ScriptedTest, AFailedHelperIsRunAgainAtTheNextEvent) {
    Boot([](ScriptedCore& core) {
        // No disk at start, so the array added later takes the name sda.
        InKernel([&] { core.AddConfigDevice(); });
        int failures_left = 1;
        sim::SetUserModeHelperHandler([&](const sim::UserModeHelperCall& call) {
            if (failures_left > 0) {
                failures_left--;
                // A nonzero result without running the command: nothing is written to
                // /proc/scsi/scsi, yet the call is still recorded, which is why one is expected
                // below.
                return 1;
            }
            return sim::RunUserModeHelperDefault(call);
        });
        ASSERT_EQ(sim::LoadModule("zdraid"), 0);
        InKernel([&] { core.AddDisk(3, kSectors, "Array 01"); });
        SendEvent(core, ZD_EVENT_CONFIG_CHANGED);
        EXPECT_EQ(sim::UserModeHelperCalls().size(), 1u);
        EXPECT_FALSE(driver::Present(3)) << "the SCSI layer was not told";
        EXPECT_FALSE(HasDisk("sda"));
        // The targets have not changed since the first event, so a second command can only come
        // from the driver still seeing target 3 as missing from the SCSI layer.
        SendEvent(core, ZD_EVENT_CONFIG_CHANGED);
        const std::vector<sim::UserModeHelperCall> calls = sim::UserModeHelperCalls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[1].argv[2], "echo scsi add-single-device 0 0 3 0 > /proc/scsi/scsi");
        EXPECT_TRUE(driver::Present(3));
        EXPECT_TRUE(HasDisk("sda"));
        EXPECT_EQ(LogLines("was attached"), 2u);
        // The handler refers to failures_left, a local of this lambda, so it has to be taken out
        // before the lambda returns.
        sim::SetUserModeHelperHandler(nullptr);
        UnloadClean();
    });
}

}  // namespace
}  // namespace zd::test
