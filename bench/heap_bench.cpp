// The core heap: first-fit allocation over one address-ordered block list, in the 4 MB
// region a large core gets.  Requests follow the core's own mix: many small records
// (multiple-I/O records, space lists, fan-outs), array records of a few hundred bytes to
// a few KB, and now and then a 16 KB mover work buffer.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "bench_support.h"
#include "qm_heap.h"

namespace {

constexpr uint32_t kHeapBytes = 4u << 20;
constexpr size_t kSteps = 4096;  // length of the pre-drawn request sequences

// A fresh heap over a low region, and a seeded sequence of request sizes and victims.
class HeapBench {
public:
    explicit HeapBench(size_t live) : region_(kHeapBytes, 64), slots_(live, nullptr) {
        QM_MemInit(region_.data(), kHeapBytes);
        std::mt19937 gen(4);
        std::uniform_int_distribution<uint32_t> kind(0, 99), small(16, 256), medium(256, 4096),
            victim(0, uint32_t(live - 1));
        for (size_t i = 0; i < kSteps; ++i) {
            const uint32_t k = kind(gen);
            sizes_[i] = k < 70 ? small(gen) : k < 97 ? medium(gen) : 16384;
            victims_[i] = victim(gen);
        }
    }

    // Fills every slot; false when the heap is exhausted.
    bool Populate() {
        for (size_t i = 0; i < slots_.size(); ++i)
            if ((slots_[i] = QM_InternalMalloc(sizes_[i % kSteps])) == nullptr) return false;
        return true;
    }

    // One step of steady state: a live block freed, a new one allocated in its slot.
    bool Replace(size_t step) {
        const size_t i = step % kSteps;
        void*& slot = slots_[victims_[i]];
        QM_InternalFree(slot);
        slot = QM_InternalMalloc(sizes_[i]);
        return slot != nullptr;
    }

    static uint32_t ListLength() {
        uint32_t n = 0;
        for (QM_MemHeader* h = QM_pPoolStart; h; h = h->pNext) ++n;
        return n;
    }

private:
    zd::bench::LowBuffer region_;
    std::vector<void*> slots_;
    uint32_t sizes_[kSteps];
    uint32_t victims_[kSteps];
};

void ReportShape(benchmark::State& state) {
    state.SetItemsProcessed(int64_t(state.iterations()));  // one free and one allocation each
    state.counters["blocks"] = HeapBench::ListLength();
    state.counters["free_KB"] = QM_CheckAvailableMemory() / 1024.0;
}

// Steady churn with `live` blocks outstanding: the list length, and so the first-fit walk,
// grows with the live population and its holes.
void BM_HeapChurn(benchmark::State& state) {
    HeapBench heap(size_t(state.range(0)));
    if (!heap.Populate()) {
        state.SkipWithError("heap exhausted while populating");
        return;
    }
    size_t step = 0;
    for (auto _ : state) {
        if (!heap.Replace(step++)) {
            state.SkipWithError("heap exhausted");
            break;
        }
    }
    ReportShape(state);
}
BENCHMARK(BM_HeapChurn)->Arg(16)->Arg(128)->Arg(1024);

// A short-lived block of one size taken and returned on a heap already holding 256 blocks of
// the mix: the pattern of a work buffer or a fan-out record around one operation.
void BM_HeapTransient(benchmark::State& state) {
    const auto bytes = uint32_t(state.range(0));
    HeapBench heap(256);
    if (!heap.Populate()) {
        state.SkipWithError("heap exhausted while populating");
        return;
    }
    for (size_t i = 0; i < 2 * kSteps; ++i) heap.Replace(i);  // leave holes behind
    for (auto _ : state) {
        void* p = QM_InternalMalloc(bytes);
        benchmark::DoNotOptimize(p);
        if (p == nullptr) {
            state.SkipWithError("heap exhausted");
            break;
        }
        QM_InternalFree(p);
    }
    ReportShape(state);
}
BENCHMARK(BM_HeapTransient)->Arg(64)->Arg(1024)->Arg(16384);

}  // namespace
