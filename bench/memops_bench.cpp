// Parity and copies on the processor: the MMX exclusive-or of N stripe units against plain C
// loops, and the platform copy (non-temporal stores for large aligned copies) against memcpy.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "bench_support.h"
#include "qm_memops.h"

#if ZD_HAVE_ISAL
#include <isa-l/raid.h>
#endif

namespace {

using zd::bench::Alternate;
using zd::bench::FillRandom;
using zd::bench::LowBuffer;
constexpr zd::bench::Rates kGBps{"ours_GBps", "theirs_GBps", 1e9};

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

// Runs a benchmark body with the exclusive-or and copy kernels of one vector unit.
class UnitScope {
public:
    explicit UnitScope(uint32_t unit) : saved_(qm_mem_vector) { qm_mem_vector = unit; }
    ~UnitScope() { qm_mem_vector = saved_; }

private:
    uint32_t saved_;
};

// The units as registration chooses them on this processor.
uint32_t RegisteredUnit() {
    const uint32_t saved = qm_mem_vector;
    qm_chk_movntq();
    qm_chk_vector();
    const uint32_t unit = qm_mem_vector;
    qm_mem_vector = saved;
    return unit;
}

const char* UnitName(uint32_t unit) {
    static const char* const names[] = {"mmx", "sse2", "avx2", "avx512"};
    return unit <= QM_MEM_VECTOR_AVX512 ? names[unit] : "?";
}

void BM_ParityMmx(benchmark::State& state) {
    const int n = int(state.range(0));
    ParitySet set;
    UnitScope mmx(QM_MEM_VECTOR_MMX);
    for (auto _ : state) {
        memxor_many(set.dst.data(), set.sources, kUnit, uint32_t(n), 0);
        benchmark::ClobberMemory();
    }
    SetParityThroughput(state, n);
}

// The core's exclusive-or of N sources (the unit registration chooses) against the vector
// library's xor_gen on the same buffers; the results are compared once before timing.
void BM_ParityXor(benchmark::State& state) {
#if ZD_HAVE_ISAL
    const int n = int(state.range(0));
    ParitySet set;
    LowBuffer theirs(kUnit);
    UnitScope unit(RegisteredUnit());
    state.SetLabel(UnitName(qm_mem_vector));
    void* vectors[kMaxSources + 1];
    for (int i = 0; i < n; ++i) vectors[i] = set.sources[i];
    vectors[n] = theirs.data();
    memxor_many(set.dst.data(), set.sources, kUnit, uint32_t(n), 0);
    xor_gen(n + 1, int(kUnit), vectors);
    if (std::memcmp(set.dst.data(), theirs.data(), kUnit) != 0) {
        state.SkipWithError("the two exclusive-ors differ");
        return;
    }
    Alternate(
        state, double(n) * kUnit, kGBps, [&] { memxor_many(set.dst.data(), set.sources, kUnit, uint32_t(n), 0); },
        [&] { xor_gen(n + 1, int(kUnit), vectors); });
    SetParityThroughput(state, 2 * n);
#else
    state.SkipWithError("built without libisal-dev");
#endif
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
BENCHMARK(BM_ParityXor)->Arg(3)->Arg(7);
BENCHMARK(BM_ParityMmxZeroCheck) ZD_PARITY_ARGS;
BENCHMARK(BM_ParityWordLoop) ZD_PARITY_ARGS;
BENCHMARK(BM_ParityByteLoop) ZD_PARITY_ARGS;

// ---- copies -------------------------------------------------------------------------------

struct CopyPair {
    LowBuffer src, dst;
    explicit CopyPair(size_t bytes) : src(bytes), dst(bytes) { FillRandom(src.data(), bytes, 2); }
};

// qm_memcpy as registration leaves it: non-temporal stores when the processor has them.
void BM_CopyPlatform(benchmark::State& state) {
    const auto bytes = uint32_t(state.range(0));
    CopyPair pair(bytes);
    UnitScope unit(RegisteredUnit());
    state.SetLabel(qm_mem_movntq == 1 ? std::string("non-temporal ") + UnitName(qm_mem_vector) : "ordinary");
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

// The platform's copy service (the unit registration chooses) against the C library's memcpy
// of the same bytes, alternated in one run.
void BM_PlatformCopy(benchmark::State& state) {
    const auto bytes = uint32_t(state.range(0));
    CopyPair pair(bytes);
    LowBuffer theirs(bytes);
    UnitScope unit(RegisteredUnit());
    state.SetLabel(qm_mem_movntq == 1 ? std::string("non-temporal ") + UnitName(qm_mem_vector) : "ordinary");
    const uint64_t dst = QM_PtrToU32(pair.dst.data()), src = QM_PtrToU32(pair.src.data());
    Alternate(
        state, bytes, kGBps, [&] { QM_STH_CoreGenMidMemCopy(dst, src, 0, 0, bytes); },
        [&] { std::memcpy(theirs.data(), pair.src.data(), bytes); });
    if (std::memcmp(pair.dst.data(), theirs.data(), bytes) != 0) state.SkipWithError("the copies differ");
    state.SetBytesProcessed(int64_t(state.iterations()) * 2 * bytes);
}
BENCHMARK(BM_PlatformCopy)->RangeMultiplier(2)->Range(64 << 10, 4 << 20);

// The core's compare (the mirror check's, through QM_STH_MemCompareList) against the C library's
// memcmp of the same two equal buffers, alternated in one run: equal buffers are the common case
// of a check and the longest walk.
void BM_Compare(benchmark::State& state) {
    const auto bytes = uint32_t(state.range(0));
    LowBuffer a(bytes), b(bytes);
    FillRandom(a.data(), bytes, 5);
    std::memcpy(b.data(), a.data(), bytes);
    UnitScope unit(RegisteredUnit());
    state.SetLabel(UnitName(qm_mem_vector));
    int ours = 1, theirs = 1;
    Alternate(
        state, 2.0 * bytes, kGBps, [&] { ours = qm_memcmp(a.data(), b.data(), bytes); },
        [&] { theirs = std::memcmp(a.data(), b.data(), bytes); });
    if (ours != 0 || theirs != 0) state.SkipWithError("equal buffers compared unequal");
    b.data()[bytes - 1] ^= 1;
    if (qm_memcmp(a.data(), b.data(), bytes) == 0) state.SkipWithError("a difference in the last byte went unseen");
    state.SetBytesProcessed(int64_t(state.iterations()) * 4 * bytes);
}
BENCHMARK(BM_Compare)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace
