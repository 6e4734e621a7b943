// zdraid's worker moving 1 MB between physical lists of scattered low-memory pages (the
// driver's page-at-a-time atomic mappings and its copy, non-temporal where the processor has
// it), against one memcpy of the same bytes between contiguous buffers.  The goal: the move
// runs at no less than half the speed of the plain copy.  Both loops run in a kernel process
// context of one booted machine; an iteration is one 1 MB move.
#include <benchmark/benchmark.h>

#include <sim/machine_control.h>

#include <cstdint>
#include <cstdio>

#include "zdraid_move_kernel_side.h"

namespace {

constexpr uint32_t kBytes = 1u << 20;
constexpr sim::Nanos kCallLimit = 24 * 3600 * sim::kSecond;
zd::bench::MoveRig* g_rig;

template <typename Loop>
void InKernel(benchmark::State& state, Loop loop) {
    const sim::RunResult r = sim::CallInKernel(loop, kCallLimit, "bench");
    if (r != sim::RunResult::kDone) state.SkipWithError(sim::RunResultName(r));
}

void BM_WorkerMovePhysicalLists(benchmark::State& state) {
    uint32_t failed = 0;
    InKernel(state, [&] {
        for (auto _ : state) failed += zd::bench::MoveLists(g_rig) == 0;
    });
    bool equal = false;
    sim::CallInKernel([&] { equal = zd::bench::ListsEqual(g_rig); });
    if (failed != 0 || !equal) state.SkipWithError("the move did not copy the list");
    state.SetBytesProcessed(int64_t(state.iterations()) * kBytes);
    state.SetLabel(zd::bench::CopyLabel());
}

void BM_MemcpyContiguous(benchmark::State& state) {
    InKernel(state, [&] {
        for (auto _ : state) {
            zd::bench::MoveContiguous(g_rig);
            benchmark::ClobberMemory();
        }
    });
    state.SetBytesProcessed(int64_t(state.iterations()) * kBytes);
}

BENCHMARK(BM_WorkerMovePhysicalLists);
BENCHMARK(BM_MemcpyContiguous);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    sim::MachineConfig mc;
    mc.memory_bytes = 256ull << 20;
    mc.lowmem_bytes = 128ull << 20;
    sim::Boot(mc);
    sim::CallInKernel([] { g_rig = zd::bench::MakeMoveRig(kBytes, 1); });
    int status = 0;
    if (g_rig == nullptr) {
        std::fprintf(stderr, "zdbench_zdraid: no memory for the page lists\n");
        status = 1;
    } else {
        benchmark::RunSpecifiedBenchmarks();
    }
    sim::CallInKernel([] { zd::bench::FreeMoveRig(g_rig); });
    benchmark::Shutdown();
    sim::Halt();
    return status;
}
