// The 64-bit record checksum over a metadata sector and over a full configuration packet.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "bench_support.h"
#include "qms_shared.h"

namespace {

void BM_Checksum(benchmark::State& state) {
    const uint64_t length = uint64_t(state.range(0));
    zd::bench::LowBuffer record(length);
    zd::bench::FillRandom(record.data(), record.size(), 3);
    for (auto _ : state) {
        uint64_t sum;
        QMS_GenerateChecksum(record.data(), length, &sum);
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(length));
}
BENCHMARK(BM_Checksum)->Arg(512)->Arg(64 << 10);

}  // namespace
