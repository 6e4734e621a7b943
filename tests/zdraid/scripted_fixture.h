// zdraid over the scripted core: one ZA0241 on the bus, the core answering as the test
// directs, one boot per test body.
#ifndef TESTS_ZDRAID_SCRIPTED_FIXTURE_H
#define TESTS_ZDRAID_SCRIPTED_FIXTURE_H

#include <gtest/gtest.h>

#include <sim/machine_control.h>

#include <functional>
#include <string>

#include "driver_view.h"
#include "scripted_core.h"
#include "zd/scratch_dir.h"
#include "zd_rig.h"

namespace zd::test {

class ScriptedTest : public ::testing::Test {
protected:
    // Boots, plugs the controller, runs `setup` in kernel context (targets), then `body`.
    void Boot(const std::function<void(ScriptedCore&)>& body) {
        ExpectCleanBoot(ZdBoot([&] {
            ZdMachine m(dir_.path());
            m.AddController();
            body(ScriptedCore::Get());
        }));
    }
    // Runs `fn` inside the core at the next tick, then lets the machine settle.
    static void InCore(const std::function<void()>& fn) {
        bool ran = false;
        ScriptedCore::Get().AtNextTick([&] {
            fn();
            ran = true;
        });
        ASSERT_EQ(sim::RunUntil([&] { return ran; }, 10 * sim::kSecond), sim::RunResult::kDone);
    }
    static void InKernel(const std::function<void()>& fn) {
        ASSERT_EQ(sim::CallInKernel(fn), sim::RunResult::kDone);
    }
    // Unloads and checks nothing is left behind.
    static void UnloadClean() {
        ASSERT_EQ(sim::UnloadModule("zdraid"), 0) << LogText() << sim::PanicMessage();
        InKernel([] { ScriptedCore::Get().FreeTargets(); });
        const sim::LeakCounters leaks = sim::Leaks();
        EXPECT_TRUE(leaks.Zero()) << leaks.Describe() << sim::DescribeLiveAllocations();
    }

    ScratchDir dir_{"zdraid_scripted"};
};

// The log has a line at `level` that is exactly `text`.
inline bool LogHas(int level, const std::string& text) {
    for (const sim::LogLine& l : sim::Log())
        if (l.level == level && l.text == text) return true;
    return false;
}

}  // namespace zd::test

#endif
