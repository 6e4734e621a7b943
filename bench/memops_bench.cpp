// Parity and copies on the processor: the MMX exclusive-or of N stripe units against plain C
// loops, and the platform copy (non-temporal stores for large aligned copies) against memcpy.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

#include "bench_support.h"
#include "qm_memops.h"

namespace {

using zd::bench::FillRandom;
using zd::bench::LowBuffer;

constexpr uint32_t kUnit = 64 * 1024;  // one stripe unit of each source
constexpr int kMaxSources = 8;

// N sources of one stripe unit each and the destination of their exclusive-or.
struct ParitySet {
    LowBuffer dst{kUnit};
    LowBuffer data{size_t{kMaxSources} * kUnit};
    void* sources[kMaxSources];

    ParitySet() {
        FillRandom(data.data(), data.size(), 1);
        for (int i = 0; i < kMaxSources; ++i) sources[i] = data.data() + size_t(i) * kUnit;
    }
    uint8_t* const* bytes() const { return reinterpret_cast<uint8_t* const*>(sources); }
};

// The baseline is a byte loop as written, so keep the compiler from turning it into
// vector code behind our back.
#if defined(__GNUC__) && !defined(__clang__)
#define ZD_BENCH_SCALAR __attribute__((optimize("no-tree-vectorize")))
#else
#define ZD_BENCH_SCALAR
#endif

ZD_BENCH_SCALAR void XorBytes(uint8_t* dst, uint8_t* const* src, uint32_t bytes, int n) {
    for (uint32_t i = 0; i < bytes; ++i) {
        uint8_t v = src[0][i];
        for (int k = 1; k < n; ++k) v ^= src[k][i];
        dst[i] = v;
    }
}

// Portable C over 64-bit words, left to the compiler's own vectorisation.
void XorWords(uint8_t* dst, uint8_t* const* src, uint32_t bytes, int n) {
    for (uint32_t i = 0; i < bytes; i += 8) {
        uint64_t v;
        std::memcpy(&v, src[0] + i, 8);
        for (int k = 1; k < n; ++k) {
            uint64_t w;
            std::memcpy(&w, src[k] + i, 8);
            v ^= w;
        }
        std::memcpy(dst + i, &v, 8);
    }
}

void SetParityThroughput(benchmark::State& state, int n) {
    // Bytes of source data folded into the parity.
    state.SetBytesProcessed(int64_t(state.iterations()) * n * kUnit);
}

void BM_ParityMmx(benchmark::State& state) {
    const int n = int(state.range(0));
    ParitySet set;
    for (auto _ : state) {
        memxor_many(set.dst.data(), set.sources, kUnit, uint32_t(n), 0);
        benchmark::ClobberMemory();
    }
    SetParityThroughput(state, n);
}

// The verify form: the sources folded into a stored parity, with the zero test of the result.
void BM_ParityMmxZeroCheck(benchmark::State& state) {
    const int n = int(state.range(0));
    ParitySet set;
    memxor_many(set.dst.data(), set.sources, kUnit, uint32_t(n), 0);
    for (auto _ : state) {
        uint32_t nonZero = memxor_many_zchk(set.dst.data(), set.sources, kUnit, uint32_t(n), 1);
        benchmark::DoNotOptimize(nonZero);
        benchmark::ClobberMemory();
    }
    SetParityThroughput(state, n);
}

void BM_ParityWordLoop(benchmark::State& state) {
    const int n = int(state.range(0));
    ParitySet set;
    for (auto _ : state) {
        XorWords(set.dst.data(), set.bytes(), kUnit, n);
        benchmark::ClobberMemory();
    }
    SetParityThroughput(state, n);
}

void BM_ParityByteLoop(benchmark::State& state) {
    const int n = int(state.range(0));
    ParitySet set;
    for (auto _ : state) {
        XorBytes(set.dst.data(), set.bytes(), kUnit, n);
        benchmark::ClobberMemory();
    }
    SetParityThroughput(state, n);
}

#define ZD_PARITY_ARGS ->Arg(2)->Arg(4)->Arg(8)
BENCHMARK(BM_ParityMmx) ZD_PARITY_ARGS;
BENCHMARK(BM_ParityMmxZeroCheck) ZD_PARITY_ARGS;
BENCHMARK(BM_ParityWordLoop) ZD_PARITY_ARGS;
BENCHMARK(BM_ParityByteLoop) ZD_PARITY_ARGS;

// ---- copies -------------------------------------------------------------------------------

struct CopyPair {
    LowBuffer src, dst;
    explicit CopyPair(size_t bytes) : src(bytes), dst(bytes) { FillRandom(src.data(), bytes, 2); }
};

// qm_memcpy as registration leaves it: non-temporal MMX blocks when the processor has them.
void BM_CopyPlatform(benchmark::State& state) {
    const auto bytes = uint32_t(state.range(0));
    CopyPair pair(bytes);
    qm_chk_movntq();
    state.SetLabel(qm_mem_movntq == 1 ? "non-temporal" : "ordinary");
    for (auto _ : state) {
        qm_memcpy(pair.dst.data(), pair.src.data(), bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
}

// qm_memcpy on a processor without non-temporal stores: the 4-byte word path.
void BM_CopyPlatformOrdinary(benchmark::State& state) {
    const auto bytes = uint32_t(state.range(0));
    CopyPair pair(bytes);
    const uint32_t saved = qm_mem_movntq;
    qm_mem_movntq = 0;
    for (auto _ : state) {
        qm_memcpy(pair.dst.data(), pair.src.data(), bytes);
        benchmark::ClobberMemory();
    }
    qm_mem_movntq = saved;
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
}

void BM_CopyMemcpy(benchmark::State& state) {
    const auto bytes = size_t(state.range(0));
    CopyPair pair(bytes);
    for (auto _ : state) {
        std::memcpy(pair.dst.data(), pair.src.data(), bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

// A sector, a data buffer, a full scatter element, and a copy well past the L2 cache.
#define ZD_COPY_ARGS ->Arg(512)->Arg(16 << 10)->Arg(64 << 10)->Arg(4 << 20)
BENCHMARK(BM_CopyPlatform) ZD_COPY_ARGS;
BENCHMARK(BM_CopyPlatformOrdinary) ZD_COPY_ARGS;
BENCHMARK(BM_CopyMemcpy) ZD_COPY_ARGS;

}  // namespace
