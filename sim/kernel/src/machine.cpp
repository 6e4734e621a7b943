// Boot, halt, shut-down and crash of the simulated machine.
#include <chrono>

#include "state.h"

#include <linux/kernel.h>
#include <linux/sched.h>

namespace sim::detail {
void StartIdle();
void BootHooks();
void HaltHooks();
void ShutdownNotifiers();
void ScsiShutdownDevices();
}  // namespace sim::detail

using namespace sim::detail;

namespace sim {

const char* RunResultName(RunResult r) {
    switch (r) {
    case RunResult::kDone:
        return "done";
    case RunResult::kStalled:
        return "stalled";
    case RunResult::kPanicked:
        return "panicked";
    case RunResult::kStopped:
        return "stopped";
    case RunResult::kTimeLimit:
        return "time limit";
    }
    return "?";
}

// Starts the machine from the host thread. The order matters: g_machine must exist before the
// services start, and memory is up before the buses, hooks and idle context that follow.
void Boot(const MachineConfig& config) {
    if (g_machine) Fatal("Boot(): a machine is already booted in this process");
    if (detail::Self()) Fatal("Boot() must be called from the host thread");
    g_machine = new Machine();
    Machine& m = *g_machine;
    m.cfg = config;
    // The added 1 keeps the state non-zero for seed 0. Equal seeds give equal generator states.
    m.sched_rng.s = config.seed * 0x9e3779b97f4a7c15ull + 1;
    m.random_rng.s = config.seed ^ 0x5bd1e9955bd1e995ull;
    g_cpu = Cpu();
    ClockReset();
    m.wall_base = 0;
    m.wall_base = WallNow();
    PrintkBoot(config);
    MemoryBoot(config);
    PciBoot();
    SoftirqReset();
    BootHooks();
    BlockSubmissionsBoot();
    StartIdle();
}

// Contexts are stopped before the services go away, and memory is released after all of them.
// Without a machine this does nothing.
void Halt() {
    if (!g_machine) return;
    BlockSubmissionsHalt();
    HaltContexts();
    HaltHooks();
    PciHalt();
    TimersReset();
    IrqReset();
    SoftirqReset();
    SysrqReset();
    PrintkHalt();
    MemoryHalt();
    delete g_machine;
    g_machine = nullptr;
    g_cpu = Cpu();
    ClockReset();
}

bool Booted() { return g_machine != nullptr; }
const MachineConfig& Config() { return g_machine->cfg; }

// If the kernel-side work stalls, panics or runs out of time, its result is returned and the
// devices stay powered. Success is reported as kStopped.
RunResult SystemShutdown() {
    RunResult r = CallInKernel(
        [] {
            ShutdownNotifiers();
            ScsiShutdownDevices();
            DeviceShutdownAll();
        },
        3600 * kSecond, "shutdown");
    if (r != RunResult::kDone) return r;
    PciPowerOffAll();
    g_machine->powered_off = true;
    return RunResult::kStopped;
}

// Cuts power without running any kernel code. The machine still counts as booted until Halt().
void Crash() {
    if (!g_machine) return;
    PciPowerOffAll();
    g_machine->powered_off = true;
}

}  // namespace sim
