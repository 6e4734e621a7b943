// The register poll of the drivers: readl on an ioremap window of a simulated ZA0241, the
// way the hardware layer's wait loops use it (up to a million reads per wait), so one read
// must stay a few nanoseconds.  Each benchmark runs its timed loop in a kernel process
// context of one booted machine; an iteration is one register read.
#include <benchmark/benchmark.h>

#include <sim/hw/controller.h>
#include <sim/machine_control.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "regpoll_kernel_side.h"

namespace {

namespace hw = sim::hw;

constexpr int kSlot = 1;
constexpr int kIrq = 11;
constexpr uint32_t kBatch = 4096;  // reads per call into the poll loop
constexpr sim::Nanos kCallLimit = 24 * 3600 * sim::kSecond;

void* g_window;       // BAR5 of the controller
void* g_kernelWord;   // ordinary kernel memory

// A wait that is not satisfied while the controller is idle, so that every read of the
// batch is made.
struct Wait {
    const char* name;
    uint32_t offset;  // in the register window; ~0u: the kernel word instead
    uint32_t mask;
    uint32_t want;
};

constexpr uint32_t kKernelWord = ~0u;

const Wait kWaits[] = {
    // Ring completion: the consumer index reaching a slot (the ring is idle at 0).
    {"port0_qci", hw::port::kQci, 0x1F, 1},
    // Link up after COMRESET (no drive is plugged).
    {"port0_sstatus", hw::port::kSStatus, hw::kSStatusMask, hw::kSStatusUp},
    // A port of the last engine showing a cause in the global status (none pending).
    {"global_qgsr", hw::global::kQgsr, 1u << 7, 1u << 7},
    // readl on ordinary kernel memory: the stand-in's range test alone.
    {"kernel_memory", kKernelWord, 1, 1},
};

const void* Address(const Wait& w) {
    if (w.offset == kKernelWord) return g_kernelWord;
    return static_cast<const uint8_t*>(g_window) + w.offset;
}

// Runs `loop` in a kernel process context; a machine that does not bring it back ends the run.
template <typename Loop>
void InKernel(benchmark::State& state, Loop loop) {
    const sim::RunResult r = sim::CallInKernel(loop, kCallLimit, "bench");
    if (r != sim::RunResult::kDone) state.SkipWithError(sim::RunResultName(r));
}

void BM_Readl(benchmark::State& state, const Wait& w) {
    uint64_t reads = 0;
    InKernel(state, [&] {
        const void* reg = Address(w);
        while (state.KeepRunningBatch(kBatch)) reads += zd::bench::PollRegister(reg, w.mask, w.want, kBatch);
    });
    if (reads != uint64_t(state.iterations())) state.SkipWithError("the wait ended early");
    state.SetItemsProcessed(int64_t(reads));
}

// A read followed by udelay(1), as the waits that give the device time do: adds the clock
// step and the device events that fall due.
void BM_ReadlUdelay(benchmark::State& state, const Wait& w) {
    uint64_t reads = 0;
    InKernel(state, [&] {
        const void* reg = Address(w);
        while (state.KeepRunningBatch(kBatch))
            reads += zd::bench::PollRegisterDelayed(reg, w.mask, w.want, kBatch, 1);
    });
    if (reads != uint64_t(state.iterations())) state.SkipWithError("the wait ended early");
    state.SetItemsProcessed(int64_t(reads));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    sim::MachineConfig mc;
    mc.memory_bytes = 256ull << 20;
    mc.lowmem_bytes = 128ull << 20;
    sim::Boot(mc);
    int status = 0;
    {
        hw::ControllerConfig cfg;
        cfg.chip = hw::Chip::kZa0241;
        hw::Controller za(cfg);
        za.Attach(kSlot, kIrq);
        sim::CallInKernel([] {
            g_window = zd::bench::MapRegisterWindow(hw::pci::kVendorChip, hw::pci::kDeviceZa0241,
                                                    hw::pci::kRegisterBar);
            g_kernelWord = zd::bench::AllocKernelWord();
        });
        if (g_window == nullptr || g_kernelWord == nullptr) {
            std::fprintf(stderr, "zdbench_regpoll: no register window on the simulated controller\n");
            status = 1;
        } else {
            for (const Wait& w : kWaits) {
                benchmark::RegisterBenchmark((std::string("BM_Readl/") + w.name).c_str(), BM_Readl, w);
                if (w.offset != kKernelWord)
                    benchmark::RegisterBenchmark((std::string("BM_ReadlUdelay/") + w.name).c_str(),
                                                 BM_ReadlUdelay, w);
            }
            benchmark::RunSpecifiedBenchmarks();
        }
        sim::CallInKernel([] {
            zd::bench::UnmapRegisterWindow(g_window);
            zd::bench::FreeKernelWord(g_kernelWord);
        });
    }
    benchmark::Shutdown();
    sim::Halt();
    return status;
}
