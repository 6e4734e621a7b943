// The core's execution runtime: control blocks taken from and returned to the pool, blocks
// run through the callback-ready queue, and the FIFO wait for a block when the pool is dry.
// The pool is carved as start-up carves it, with the smallest private area the platform
// accepts.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "qm_init.h"
#include "qm_ioc.h"
#include "qm_memops.h"
#include "zd/core_reset.h"
#include "zd/lowstack.h"

namespace {

constexpr uint16_t kCpuMemoryId = 0x0101;
constexpr uint32_t kEachIoc = QM_MIN_IOC_PRIVATE_SIZE + QM_IOC_ENTRY_OVERHEAD;
constexpr uint32_t kPoolEntries = 1024;

// A pool of control blocks in low memory behind a fresh runtime; the runtime is put back
// to its load-time state afterwards.
class IocPool {
public:
    IocPool() {
        zd::test::ResetRuntimeGlobals();
        init_ = zd::test::LowNew<QM_Init>();
        init_->pMidMemClear = QM_STH_CoreGenMidMemClear;
        QM_pInitStruct = init_;
        QM_CpuMemoryId = kCpuMemoryId;
        const uint32_t bytes = kPoolEntries * (kEachIoc + 4);
        region_ = zd::test::LowAlloc(bytes);
        consumer_ = zd::test::LowNew<QM_MemoryConsumer>();
        consumer_->Kind = QM_MEMORY_CPU;
        consumer_->Size = bytes;
        consumer_->pAddress = region_;
        consumer_->MemoryId = kCpuMemoryId;
        QM_InitIOCPoolMemory(consumer_, kEachIoc);
    }
    ~IocPool() {
        zd::test::ResetRuntimeGlobals();
        QM_pInitStruct = nullptr;
        zd::test::LowFree(consumer_);
        zd::test::LowFree(region_);
        zd::test::LowFree(init_);
    }
    IocPool(const IocPool&) = delete;
    IocPool& operator=(const IocPool&) = delete;

private:
    QM_Init* init_;
    void* region_;
    QM_MemoryConsumer* consumer_;
};

// A host request block (outside the pool) that asks the core for control blocks.
struct Requester {
    QM_Ioc* block = zd::test::LowNew<QM_Ioc>();
    ptr32<QM_CoreIoc>* granted = zd::test::LowNew<ptr32<QM_CoreIoc>>(16);
    explicit Requester(QM_IocCallback callback) {
        block->IocCookie = QM_IOC_COOKIE;
        block->pCallback = callback;
        block->ReturnStatus = QM_STS_SUCCESS;
    }
    ~Requester() {
        zd::test::LowFree(granted);
        zd::test::LowFree(block);
    }
};

uint64_t g_callbacks;
Requester* g_requester;
uint32_t g_granted;

void CountCallback(QM_Ioc*) { ++g_callbacks; }

void FreeSelf(QM_Ioc* block) {
    ++g_callbacks;
    QM_FreeIoc(block);
}

// The requester got its blocks: each is started and, as its work is done at once, frees
// itself from its own callback.
void StartGranted(QM_Ioc*) {
    for (uint32_t i = 0; i < g_granted; ++i) {
        QM_CoreIoc* b = g_requester->granted[i];
        b->pCallback = FreeSelf;
        QM_ScheduleCallback(b);
    }
}

// Pool blocks per second: `batch` blocks taken without waiting, then all returned.
void BM_IocGetFree(benchmark::State& state) {
    const auto batch = size_t(state.range(0));
    IocPool pool;
    std::vector<QM_CoreIoc*> held(batch);
    for (auto _ : state) {
        for (size_t i = 0; i < batch; ++i) held[i] = QM_GetIocNonBlocking(nullptr);
        for (size_t i = 0; i < batch; ++i) QM_FreeIoc(held[i]);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(batch));
}
BENCHMARK(BM_IocGetFree)->Arg(1)->Arg(16);

// Blocks per second through the ready queue: `depth` blocks scheduled, then run by the
// outermost entry's drain.
void BM_ReadyQueue(benchmark::State& state) {
    const auto depth = size_t(state.range(0));
    IocPool pool;
    std::vector<QM_CoreIoc*> blocks(depth);
    for (auto& b : blocks) {
        b = QM_GetIocNonBlocking(nullptr);
        b->pCallback = CountCallback;
    }
    g_callbacks = 0;
    for (auto _ : state) {
        for (QM_CoreIoc* b : blocks) QM_ScheduleCallback(b);
        QM_DrainCallbackQueue();
    }
    if (g_callbacks != uint64_t(state.iterations()) * depth) state.SkipWithError("callbacks went missing");
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(depth));
}
BENCHMARK(BM_ReadyQueue)->Arg(1)->Arg(64);

// A block's whole life: asked for by a request, granted through the ready queue, started,
// run, and freed from its own callback.  `count` blocks per request (one, or one per
// member of a four-disk stripe).
void BM_IocLifecycle(benchmark::State& state) {
    g_granted = uint32_t(state.range(0));
    IocPool pool;
    Requester requester(StartGranted);
    g_requester = &requester;
    g_callbacks = 0;
    for (auto _ : state) {
        QM_GetIocBlocking(requester.block, requester.granted, g_granted);
        QM_DrainCallbackQueue();
    }
    if (g_callbacks != uint64_t(state.iterations()) * g_granted) state.SkipWithError("blocks were not run");
    g_requester = nullptr;
    state.SetItemsProcessed(int64_t(state.iterations()) * g_granted);
}
BENCHMARK(BM_IocLifecycle)->Arg(1)->Arg(4);

QM_CoreIoc* g_spare;

void TakeGranted(QM_Ioc*) { g_spare = g_requester->granted[0]; }

// The pool is dry: the request waits in the FIFO queue, a free hands the block over and
// schedules the request, and its callback takes the block.
void BM_IocWaitAndWake(benchmark::State& state) {
    IocPool pool;
    std::vector<QM_CoreIoc*> all;
    while (QM_FreeIocCount > 0) all.push_back(QM_GetIocNonBlocking(nullptr));
    g_spare = all.back();
    Requester requester(TakeGranted);
    g_requester = &requester;
    for (auto _ : state) {
        QM_GetIocBlocking(requester.block, requester.granted, 1);
        QM_FreeIoc(g_spare);
        g_spare = nullptr;
        QM_DrainCallbackQueue();
    }
    if (g_spare == nullptr || pIocWaitingQueueHead != nullptr) state.SkipWithError("the waiter was not woken");
    g_requester = nullptr;
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_IocWaitAndWake);

}  // namespace
