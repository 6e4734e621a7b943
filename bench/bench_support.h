// Helpers shared by the core benchmarks: buffers in low memory (where the kernel side keeps
// everything it hands to the core) and seeded contents.
#ifndef ZD_BENCH_SUPPORT_H
#define ZD_BENCH_SUPPORT_H

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

#include "qm_ioc.h"
#include "zd/lowstack.h"

namespace zd::bench {

// A zeroed, aligned buffer from the low arena, returned on destruction.
class LowBuffer {
public:
    explicit LowBuffer(size_t bytes, size_t align = 4096)
        : data_(static_cast<uint8_t*>(zd::test::LowAlloc(bytes, align))), bytes_(bytes) {}
    ~LowBuffer() { zd::test::LowFree(data_); }
    LowBuffer(const LowBuffer&) = delete;
    LowBuffer& operator=(const LowBuffer&) = delete;

    uint8_t* data() const { return data_; }
    size_t size() const { return bytes_; }

private:
    uint8_t* data_;
    size_t bytes_;
};

// Fills with bytes of a seeded generator, so that runs see the same data.
inline void FillRandom(uint8_t* p, size_t bytes, uint32_t seed) {
    std::mt19937 gen(seed);
    for (size_t i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(gen());
}

// Points a block at one buffer of `bytes` (its embedded one-element list).
inline void PointAt(QM_Ioc* block, void* buffer, uint32_t bytes, uint16_t memoryId) {
    block->AddrList = QM_AddrList{};
    block->AddrList.MemAddrCount = 1;
    block->AddrList.MemoryId = memoryId;
    block->AddrList.pAddr[0].PhysicalAddr = QM_PtrToU32(buffer);
    block->AddrList.pAddr[0].Size = bytes;
    block->pAddrList = &block->AddrList;
    block->AddrElement = 0;
    block->AddrOffset = 0;
}

using Clock = std::chrono::steady_clock;

template <typename Work>
Clock::duration Timed(Work work) {
    const auto t0 = Clock::now();
    work();
    benchmark::ClobberMemory();
    return Clock::now() - t0;
}

// How Alternate reports: the counters' names and the unit of their rates.
struct Rates {
    const char* ours;    // e.g. "ours_GBps"
    const char* theirs;  // e.g. "theirs_GBps"
    double unit;         // bytes per reported unit (1e9: GB/s)
};

// Two ways of doing the same work, alternated within one run: each iteration times both,
// taking turns at going first so that neither always meets the caches the other left.
// Counters: both rates of `bytes` per call and `ratio` (ours' rate / theirs': 1 means as
// fast).
template <typename Ours, typename Theirs>
void Alternate(benchmark::State& state, double bytes, const Rates& rates, Ours ours, Theirs theirs) {
    Clock::duration oursTime{}, theirsTime{};
    bool oursFirst = true;
    for (auto _ : state) {
        if (oursFirst) {
            oursTime += Timed(ours);
            theirsTime += Timed(theirs);
        } else {
            theirsTime += Timed(theirs);
            oursTime += Timed(ours);
        }
        oursFirst = !oursFirst;
    }
    const double n = static_cast<double>(state.iterations());
    const double oursSeconds = std::chrono::duration<double>(oursTime).count();
    const double theirsSeconds = std::chrono::duration<double>(theirsTime).count();
    state.counters[rates.ours] = oursSeconds > 0 ? n * bytes / oursSeconds / rates.unit : 0;
    state.counters[rates.theirs] = theirsSeconds > 0 ? n * bytes / theirsSeconds / rates.unit : 0;
    state.counters["ratio"] = oursSeconds > 0 ? theirsSeconds / oursSeconds : 0;
}

}  // namespace zd::bench

#endif
