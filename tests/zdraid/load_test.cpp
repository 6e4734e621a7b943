// zdraid loaded on a machine with simulated controllers and the real core: the load banner
// and parameters, the core's start-up through the mailbox, the SCSI host and its targets,
// /proc and SysRq, unload and system shut-down.
#include <gtest/gtest.h>

#include <sim/blockdev.h>
#include <sim/machine_control.h>

#include <string>
#include <vector>

#include "driver_view.h"
#include "message_spy.h"
#include "qm_init.h"
#include "qm_sth_mailbox.h"
#include "zd/scratch_dir.h"
#include "zd_rig.h"

namespace zd::test {
namespace {

// The log has a line at `level` that is exactly `text`.
bool LogHas(int level, const std::string& text) {
    for (const sim::LogLine& l : sim::Log())
        if (l.level == level && l.text == text) return true;
    return false;
}

// One ZA0241 with two drives, zdraid loaded with `params`.
class LoadTest : public ::testing::Test {
protected:
    void Boot(const std::function<void(ZdMachine&)>& body) {
        ExpectCleanBoot(ZdBoot([&] {
            ZdMachine m(dir_.path());
            sim::hw::Controller& c = m.AddController();
            m.Plug(c, 0);
            m.Plug(c, 1);
            InstallMessageSpy();
            body(m);
        }));
    }

    ScratchDir dir_{"zdraid_load"};
};

TEST_F(LoadTest, DefaultsOnOneZa0241) {
    Boot([](ZdMachine& m) {
        ASSERT_EQ(sim::LoadModule("zdraid"), 0) << LogText();
        EXPECT_TRUE(LogHas(5, "Zendrel zdraid raid driver version 2.0.1 build_number QM-200-2005348.3 built Dec 15 2005"))
            << LogText();
        EXPECT_TRUE(LogHas(5, "zdraid: cmd_q_depth 512 tag_q_depth 16 max_xfer 4096"));
        EXPECT_TRUE(LogHas(5, "zdraid card 0: Zendrel ZD7000"));
        EXPECT_EQ(LogLines("zdraid: set parameter"), 0u) << "defaults print no parameter line";

        // The tunables and the timer interval the core was given.
        const struct {
            uint32_t index, value;
        } tunables[] = {{11, 64}, {17, 32}, {23, 16}, {25, 100}, {26, 1}, {27, 900}};
        for (const auto& t : tunables) EXPECT_EQ(*QM_TuneParamAddrs[t.index], t.value) << "tunable " << t.index;
        EXPECT_EQ(QM_STH_Timer_Interval, 12u);
        EXPECT_EQ(MessagesSent(ZD_MSG_TEST), 1u);
        EXPECT_EQ(MessagesSent(ZD_MSG_REGISTER), 1u);
        EXPECT_EQ(MessagesSent(ZD_MSG_INIT_CONTROLLER), 1u);
        EXPECT_EQ(MessagesSent(ZD_MSG_FINAL_INIT), 1u);
        // The tick: every 3 jiffies (12 ms at 250 Hz).
        const uint64_t ticks = MessagesSent(ZD_MSG_TIMER);
        ASSERT_EQ(sim::RunFor(1200 * sim::kMilli), sim::RunResult::kDone);
        EXPECT_NEAR(static_cast<double>(MessagesSent(ZD_MSG_TIMER) - ticks), 100.0, 1.0);

        const driver::HostLimits host = driver::Host(0);
        ASSERT_TRUE(host.present);
        EXPECT_EQ(host.max_id, 17u);
        EXPECT_EQ(host.max_channel, 0u);
        EXPECT_EQ(host.max_lun, 1u);
        EXPECT_EQ(host.can_queue, 512);
        EXPECT_EQ(host.sg_tablesize, 32u);
        EXPECT_EQ(host.max_sectors, 4096u);
        EXPECT_EQ(host.max_cmd_len, 16u);
        EXPECT_EQ(host.cmd_per_lun, 1);

        // No array yet: the configuration device is the only target that answers.
        const std::vector<sim::blockdev::ScsiDevice> devices = sim::blockdev::ScsiDevices();
        ASSERT_EQ(devices.size(), 1u) << LogText();
        EXPECT_EQ(devices[0].id, 16);
        EXPECT_EQ(devices[0].type, 3);
        EXPECT_EQ(devices[0].vendor, "QUILLMAR");
        EXPECT_EQ(devices[0].model.substr(0, 13), "Configuration");
        for (uint32_t t = 0; t < 16; t++) EXPECT_FALSE(driver::Present(t)) << t;
        EXPECT_EQ(sim::UserModeHelperCalls().size(), 0u) << "the start-up sweep runs no helper";

        ASSERT_EQ(sim::UnloadModule("zdraid"), 0);
        EXPECT_TRUE(LogHas(6, "zd_kthread: cpu 0 thread stopped")) << LogText();
        EXPECT_TRUE(LogHas(6, "zdraid: zd_event_kthread stopped"));
        for (int p = 0; p < 8; p++) {
            EXPECT_EQ(PortRegister(m.controller(0), p, 0x48), 1u) << "port " << p << ": PHY off";
            EXPECT_EQ(PortRegister(m.controller(0), p, 0xbc), 0u) << "port " << p << ": interrupts off";
        }
        EXPECT_FALSE(sim::ProcExists("/proc/scsi/zdraid"));
        const sim::LeakCounters leaks = sim::Leaks();
        EXPECT_TRUE(leaks.Zero()) << leaks.Describe() << sim::DescribeLiveAllocations();
    });
}

}  // namespace
}  // namespace zd::test
