// The I/O engine's request paths against the bare member requests they turn into: 4 KiB
// random reads and writes through QM_PerformIo, and, in the same run, the same transfers sent
// straight to the lower bus the engine uses (the baseline).  The core is set up once in the
// benchmark process (control-block pool, data buffers and cache, the engine's globals) over the
// image-backed test lower bus, which completes every request inside its start call.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "bench_support.h"
#include "qm_cache.h"
#include "qm_init.h"
#include "qm_ioc.h"
#include "qm_memops.h"
#include "qm_performio.h"
#include "qms_shared.h"
#include "qm_map.h"
#include "zd/array_builder.h"
#include "zd/core_reset.h"
#include "zd/lowerbus_fixture.h"
#include "zd/lowstack.h"

namespace {

constexpr uint16_t kCpuMemoryId = 0x0101;
constexpr uint16_t kDataMemoryId = 0x0404;  // a region the core moves by itself
constexpr uint32_t kEachIoc = QM_MIN_IOC_PRIVATE_SIZE + QM_IOC_ENTRY_OVERHEAD;
constexpr uint32_t kPoolEntries = 1024;
constexpr uint32_t kCacheLines = 1024;  // 64 MB of cache
constexpr uint16_t kDisk = 0x0051;
constexpr uint64_t kDiskSectors = 1ull << 21;  // 1 GiB, sparse
constexpr uint32_t kSectors = 8;               // 4 KiB
// Arrays: a two-member stripe and a two-way mirror, each member its own image.
constexpr uint16_t kStripe = 1;
constexpr uint16_t kMirror = 2;
// A 4-member RAID5 on memory-backed disks: whole stripes of 3 x 128 data sectors.
constexpr uint16_t kRaid5 = 3;
constexpr uint16_t kRaid5FirstDisk = 0x0081;
constexpr uint32_t kRaid5Members = 4;
constexpr uint32_t kChunk = 128;
constexpr uint32_t kRaid5Stripes = 128;  // 32 MiB of member images in turn
constexpr uint64_t kRaid5MemberSectors = uint64_t{kRaid5Stripes} * kChunk;
constexpr uint64_t kMemberSectors = 1ull << 20;  // 512 MiB of user data per member
constexpr uint64_t kUserStart = 20480;
// The hot set of the cache-hit and write-back runs: 256 lines, well inside the cache.
constexpr uint64_t kHotSectors = 256 * 128;

int NoPrint(const char*, ...) { return 0; }
// The periodic passes wait for ever: the benchmark is not timed on the core's clock.
uint32_t NoDelay(QM_Ioc*) { return 1; }

// The core, set up once.
class Engine {
public:
    static Engine& Get() {
        static Engine engine;
        return engine;
    }
    zd::test::LowerBusFixture& Bus() { return bus_; }
    QM_Init* Init() { return init_; }

private:
    Engine() : bus_("engine_bench") {
        zd::test::ResetRuntimeGlobals();
        zd::test::ResetCacheGlobals();
        init_ = zd::test::LowNew<QM_Init>();
        init_->pMidMemClear = QM_STH_CoreGenMidMemClear;
        init_->pMidMemCopy = QM_STH_CoreGenMidMemCopy;
        init_->pMidMemMoveList = QM_STH_MemMoveList;
        init_->pMidMemXorList = QM_STH_MemXorList;
        init_->pMidDelay = NoDelay;
        init_->pPrintf = NoPrint;
        init_->GlobalMemoryId = kCpuMemoryId;
        init_->StackMemoryId = kCpuMemoryId;
        init_->UseInternalMode = 1;
        init_->CoreState = QM_CORE_STATE_RUNNING;
        QM_pInitStruct = init_;
        QM_CpuMemoryId = kCpuMemoryId;
        bus_.Install(init_, 1);
        bus_.AddDisk(kDisk, kDiskSectors);

        auto* pool = Consumer(QM_MEMORY_CPU, kPoolEntries * (kEachIoc + 4), kCpuMemoryId);
        QM_InitIOCPoolMemory(pool, kEachIoc);
        auto* tags = Consumer(QM_MEMORY_CPU, QM_CACHE_TAG_CONSUMER_BYTES * (kCacheLines + 2), kCpuMemoryId);
        auto* data = Consumer(QM_MEMORY_DATA, 16432 * (kCacheLines + 2) + 16412, kDataMemoryId);
        QM_InitDataAndCacheMemory(data, tags);
        MakeArray(kStripe, 2, 1, 0x0061);
        MakeArray(kMirror, 1, 2, 0x0071);
        MakeRaid5();
        // The kernels registration would choose on this processor.
        qm_chk_movntq();
        qm_chk_vector();
        // The set-up's first data-rate pass saw a second without requests and switched reads to
        // bypass; the passes never run again here, so the cache is put in use by hand.
        QM_DoReadBypass = QM_DoWriteBypass = 0;
        QM_ReservedIocLimit = 64;
        QM_IosPerUnitLimit = ~0u;  // the throttle pass that opens new units never runs here
        QM_InitFinished = 1;
        QM_RestartFinished = 1;
    }
    // Sets of `sets` x `copies` members on disks from `firstDisk` on.
    void MakeArray(uint16_t slot, uint32_t sets, uint32_t copies, uint16_t firstDisk) {
        const uint32_t bytes = QM_CoreLogicalDeviceSize(sets, copies, 1, 0);
        auto* a = static_cast<QM_CoreLogicalDevice*>(zd::test::LowAlloc(bytes));
        a->InitRaidList(reinterpret_cast<uint8_t*>(a) + sizeof(QM_CoreLogicalDevice), sets, copies, 1, 0);
        for (uint32_t d = 0; d < sets * copies; d++) bus_.AddDisk(static_cast<uint16_t>(firstDisk + d), kUserStart + kMemberSectors);
        zd::test::BuildArray(a, slot, QM_RAID10N, sets, copies, sets * kMemberSectors,
                             [&](uint32_t s, uint32_t e) {
                                 return zd::test::ArrayMember{static_cast<uint16_t>(firstDisk + s * copies + e), 1,
                                                              kUserStart, kMemberSectors};
                             },
                             true);
    }
    // One parity set of kRaid5Members memory-backed disks, images touched once so that no
    // page is first met while timed.
    void MakeRaid5() {
        const uint32_t bytes = QM_CoreLogicalDeviceSize(1, kRaid5Members, 1, 0);
        auto* a = static_cast<QM_CoreLogicalDevice*>(zd::test::LowAlloc(bytes));
        a->InitRaidList(reinterpret_cast<uint8_t*>(a) + sizeof(QM_CoreLogicalDevice), 1, kRaid5Members, 1, 0);
        for (uint32_t d = 0; d < kRaid5Members; d++) {
            const auto handle = static_cast<uint16_t>(kRaid5FirstDisk + d);
            bus_.AddMemoryDisk(handle, kUserStart + kRaid5MemberSectors);
            std::memset(bus_.Memory(handle), 0, (kUserStart + kRaid5MemberSectors) * 512);
        }
        zd::test::BuildArray(a, kRaid5, QM_RAID50, 1, kRaid5Members, (kRaid5Members - 1) * kRaid5MemberSectors,
                             [&](uint32_t, uint32_t e) {
                                 return zd::test::ArrayMember{static_cast<uint16_t>(kRaid5FirstDisk + e), 1,
                                                              kUserStart, kRaid5MemberSectors};
                             },
                             true);
    }
    static QM_MemoryConsumer* Consumer(uint32_t kind, uint32_t bytes, uint16_t id) {
        auto* c = zd::test::LowNew<QM_MemoryConsumer>();
        c->Kind = kind;
        c->Size = bytes;
        c->pAddress = zd::test::LowAlloc(bytes, 4096);
        c->MemoryId = id;
        return c;
    }

    zd::test::LowerBusFixture bus_;
    QM_Init* init_ = nullptr;
};

uint32_t g_done = 0;
void Done(QM_Ioc* block) {
    g_done += 1;
    benchmark::DoNotOptimize(block->ReturnStatus);
}

// A 4 KiB host buffer described by a one-element list in the block's embedded list.
void PointAt(QM_Ioc* block, uint8_t* buffer) { zd::bench::PointAt(block, buffer, kSectors * 512, kCpuMemoryId); }

// One host request of `count` sectors through the engine's entry: on an array (slot), or on
// the disk by its route (slot 0).
void HostIo(QM_Ioc* r, uint16_t slot, uint32_t flags, uint64_t sector, uint32_t count = kSectors) {
    r->IocCookie = QM_IOC_COOKIE;
    r->DevHandle = QM_Handle{};
    r->DevHandle.Internal = slot != 0 ? slot : kDisk;
    r->DevHandle.RoutingPath = slot != 0 ? 0 : 1;
    r->Flags = flags;
    r->SectorStart = sector;
    r->SectorCount = count;
    r->ReturnStatus = QM_STS_SUCCESS;
    r->pCallback = Done;
    QM_PerformIo(r);
}

// The member request the engine sends for it, straight to the bus.
void MemberIo(QM_CoreIoc* m, uint32_t flags, uint64_t sector) {
    m->IocType = QM_CORE_IOC_TYPE;
    m->DevHandle = QM_Handle{};
    m->DevHandle.Internal = kDisk;
    m->Flags = flags;
    m->SectorStart = sector;
    m->SectorCount = kSectors;
    m->ReturnStatus = QM_STS_SUCCESS;
    m->pCallback = Done;
    Engine::Get().Init()->pLowerStartIo[0](m);
}

// The member requests the engine sends for an uncached request: the mapped member of a read
// (copy 0), every copy of a write; straight to the bus.  `everyCopy` reads every copy too.
void ArrayMemberIo(QM_CoreIoc* m, uint16_t slot, uint32_t flags, uint64_t sector, bool everyCopy = false) {
    QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[slot];
    const uint32_t copies = (flags & QM_IOC_WRITE) || everyCopy ? a->SecondCount : 1;
    for (uint32_t c = 0; c < copies; c++) {
        m->IocType = QM_CORE_IOC_TYPE;
        m->LogicalDevHandle = QM_Handle{};
        m->LogicalDevHandle.Internal = slot;
        m->LogicalSector = sector;
        m->CoreFlags = c;
        m->Flags = flags;
        m->SectorCount = kSectors;
        m->ReturnStatus = QM_STS_SUCCESS;
        m->pCallback = Done;
        a->pLogicalToPhysical(m);
        m->DevHandle.RoutingPath = 0;
        Engine::Get().Init()->pLowerStartIo[0](m);
    }
}

using Clock = std::chrono::steady_clock;

// What one benchmark sends: where, how, with which cache setting, over which span.
struct Run {
    uint16_t slot;  // 0: the disk, through the bypass path
    uint32_t flags;
    uint32_t cache;  // the array's Cache bits
    uint64_t span;   // sectors the random positions fall in
};

// Alternates one engine request and the bare member requests at the same random sector;
// reports both rates and their ratio (member time / engine time: 1 means the engine costs
// nothing, 0.5 that it takes twice as long).  Every position is warmed first, untimed, by the
// member requests themselves on every copy (the image pages a side meets first would otherwise
// charge that side with filling the page cache, and the engine reads a mirror from either
// copy), and the two sides take turns at going first.
void Compare(benchmark::State& state, const Run& run) {
    Engine::Get();
    if (run.slot != 0) QM_CoreLogicalDeviceArray[run.slot]->Cache = run.cache;
    std::mt19937_64 rng(42);
    auto* request = zd::test::LowNew<QM_Ioc>();
    auto* member = zd::test::LowNew<QM_CoreIoc>();
    auto* hostBuffer = static_cast<uint8_t*>(zd::test::LowAlloc(kSectors * 512, 4096));
    auto* memberBuffer = static_cast<uint8_t*>(zd::test::LowAlloc(kSectors * 512, 4096));
    std::fill(hostBuffer, hostBuffer + kSectors * 512, 0x5A);
    std::fill(memberBuffer, memberBuffer + kSectors * 512, 0x5A);
    Clock::duration engineTime{}, memberTime{};
    uint64_t expected = 0, engineMembers = 0;
    zd::test::LowerBusFixture& bus = Engine::Get().Bus();
    g_done = 0;
    bus.ClearLog();
    // The bare member requests at a sector (on every copy to warm it); how many requests ended.
    auto members = [&](uint64_t sector, bool everyCopy) {
        const uint32_t before = g_done;
        if (run.slot == 0)
            MemberIo(member, run.flags, sector);
        else
            ArrayMemberIo(member, run.slot, run.flags, sector, everyCopy);
        return g_done - before;
    };
    bool engineFirst = true;
    for (auto _ : state) {
        const uint64_t sector = (rng() % (run.span / kSectors)) * kSectors;
        state.PauseTiming();
        PointAt(member, memberBuffer);
        expected += members(sector, true);
        bus.ClearLog();
        state.ResumeTiming();
        const auto engineStart = [&] {
            PointAt(request, hostBuffer);
            const auto t0 = Clock::now();
            HostIo(request, run.slot, run.flags, sector);
            engineTime += Clock::now() - t0;
            engineMembers += bus.Log().size();
            bus.ClearLog();
            expected += 1;
        };
        const auto memberStart = [&] {
            PointAt(member, memberBuffer);
            const auto t0 = Clock::now();
            const uint32_t ended = members(sector, false);
            memberTime += Clock::now() - t0;
            expected += ended;
            bus.ClearLog();
        };
        if (engineFirst) {
            engineStart();
            memberStart();
        } else {
            memberStart();
            engineStart();
        }
        engineFirst = !engineFirst;
    }
    if (g_done != expected) state.SkipWithError("a request did not complete");
    const double n = static_cast<double>(state.iterations());
    const double engineSeconds = std::chrono::duration<double>(engineTime).count();
    const double memberSeconds = std::chrono::duration<double>(memberTime).count();
    state.counters["engine_iops"] = engineSeconds > 0 ? n / engineSeconds : 0;
    state.counters["member_iops"] = memberSeconds > 0 ? n / memberSeconds : 0;
    state.counters["ratio"] = engineSeconds > 0 ? memberSeconds / engineSeconds : 0;
    // Member requests the engine itself sent per request (0 for cache hits and write-back).
    state.counters["engine_members"] = n > 0 ? static_cast<double>(engineMembers) / n : 0;
    zd::test::LowFree(memberBuffer);
    zd::test::LowFree(hostBuffer);
    zd::test::LowFree(member);
    zd::test::LowFree(request);
}

constexpr uint32_t kReadCache = QM_LD_CACHE_READ;
constexpr uint32_t kWriteBack = QM_LD_CACHE_READ | QM_LD_CACHE_WRITE;

// The disk through the bypass path.
void BM_DiskRead4K(benchmark::State& s) { Compare(s, {0, QM_IOC_READ, 0, kDiskSectors}); }
void BM_DiskWrite4K(benchmark::State& s) { Compare(s, {0, QM_IOC_WRITE, 0, kDiskSectors}); }
// Arrays without the cache: reads go straight to a member, writes through to every copy.
void BM_StripeRead4K(benchmark::State& s) { Compare(s, {kStripe, QM_IOC_READ, 0, 2 * kMemberSectors}); }
void BM_StripeWriteThrough4K(benchmark::State& s) { Compare(s, {kStripe, QM_IOC_WRITE, 0, 2 * kMemberSectors}); }
void BM_MirrorRead4K(benchmark::State& s) { Compare(s, {kMirror, QM_IOC_READ, 0, kMemberSectors}); }
void BM_MirrorWriteThrough4K(benchmark::State& s) { Compare(s, {kMirror, QM_IOC_WRITE, 0, kMemberSectors}); }
// The cache: reads of a hot set that stays cached, write-back writes into it.
void BM_StripeCacheHit4K(benchmark::State& s) { Compare(s, {kStripe, QM_IOC_READ, kReadCache, kHotSectors}); }
void BM_MirrorCacheHit4K(benchmark::State& s) { Compare(s, {kMirror, QM_IOC_READ, kReadCache, kHotSectors}); }
void BM_StripeWriteBack4K(benchmark::State& s) { Compare(s, {kStripe, QM_IOC_WRITE, kWriteBack, kHotSectors}); }
void BM_MirrorWriteBack4K(benchmark::State& s) { Compare(s, {kMirror, QM_IOC_WRITE, kWriteBack, kHotSectors}); }
// Where a data sector of the RAID5, or the parity of its row, lies in the member images.
uint8_t* Raid5Place(uint64_t sector, bool parity) {
    QM_CoreIoc block{};
    block.IocType = QM_CORE_IOC_TYPE;
    block.LogicalDevHandle.Internal = kRaid5 | (parity ? QM_LOGICAL_HANDLE_PARITY : 0);
    block.LogicalSector = sector;
    block.Flags = QM_IOC_READ;
    block.SectorCount = 1;
    QM_CoreLogicalDeviceArray[kRaid5]->pLogicalToPhysical(&block);
    return Engine::Get().Bus().Memory(block.DevHandle.Internal) + block.SectorStart * 512;
}

// Whole stripes through the engine (write-back off: the full-stripe chain, the exclusive-or
// on the processor, four member writes onto memory-backed disks), against the same data
// movement done bare in the same process: the host data copied into staging buffers with the
// platform's copy (non-temporal, as into the cache buffers), the parity folded from them with
// the exclusive-or kernel, and the four chunks copied into the same places of the member images
// (as the memory-backed bus does).  The engine adds its chains, locks and lists to that; the
// bare movement bounds it.  Stripes are taken in turn; each iteration writes one stripe both
// ways, taking turns at going first (ratio: bare time / engine time).  The images are checked
// against the host data and the parity at the end.
void BM_Raid5FullStripe(benchmark::State& state) {
    constexpr uint32_t kData = (kRaid5Members - 1) * kChunk;  // sectors of a stripe's data
    constexpr uint32_t kChunkBytes = kChunk * 512;
    Engine::Get();
    QM_CoreLogicalDeviceArray[kRaid5]->Cache = QM_LD_CACHE_READ;
    auto* request = zd::test::LowNew<QM_Ioc>();
    auto* host = static_cast<uint8_t*>(zd::test::LowAlloc(kData * 512, 4096));
    auto* parity = static_cast<uint8_t*>(zd::test::LowAlloc(kChunkBytes, 4096));
    std::mt19937 rng(7);
    for (uint32_t i = 0; i < kData * 512; i++) host[i] = static_cast<uint8_t>(rng());
    std::memset(parity, 0, kChunkBytes);
    for (uint32_t j = 0; j + 1 < kRaid5Members; j++)
        for (uint32_t i = 0; i < kChunkBytes; i++) parity[i] ^= host[j * kChunkBytes + i];
    // The places of every stripe's chunks, found once.
    std::vector<std::array<uint8_t*, kRaid5Members>> places(kRaid5Stripes);
    for (uint32_t k = 0; k < kRaid5Stripes; k++) {
        for (uint32_t j = 0; j + 1 < kRaid5Members; j++) places[k][j] = Raid5Place(uint64_t{k} * kData + j * kChunk, false);
        places[k][kRaid5Members - 1] = Raid5Place(uint64_t{k} * kData, true);
    }
    zd::test::LowerBusFixture& bus = Engine::Get().Bus();
    uint32_t stripe = 0, failed = 0, engineRuns = 0, copyRuns = 0;
    g_done = 0;
    auto engine = [&] {
        zd::bench::PointAt(request, host, kData * 512, kCpuMemoryId);
        HostIo(request, kRaid5, QM_IOC_WRITE, uint64_t{stripe} * kData, kData);
        failed += request->ReturnStatus != QM_STS_SUCCESS;
        bus.ClearLog();
        // Both ways write the same stripe, then the next one is taken.
        if (++engineRuns == copyRuns) stripe = (stripe + 1) % kRaid5Stripes;
    };
    auto* staged = static_cast<uint8_t*>(zd::test::LowAlloc(kData * 512, 4096));
    auto* folded = static_cast<uint8_t*>(zd::test::LowAlloc(kChunkBytes, 4096));
    void* sources[kRaid5Members - 1];
    for (uint32_t j = 0; j + 1 < kRaid5Members; j++) sources[j] = staged + j * kChunkBytes;
    auto bare = [&] {
        QM_STH_CoreGenMidMemCopy(QM_PtrToU32(staged), QM_PtrToU32(host), kDataMemoryId, kCpuMemoryId, kData * 512);
        memxor_many(folded, sources, kChunkBytes, kRaid5Members - 1, 0);
        for (uint32_t j = 0; j + 1 < kRaid5Members; j++) std::memcpy(places[stripe][j], staged + j * kChunkBytes, kChunkBytes);
        std::memcpy(places[stripe][kRaid5Members - 1], folded, kChunkBytes);
        if (++copyRuns == engineRuns) stripe = (stripe + 1) % kRaid5Stripes;
    };
    zd::bench::Alternate(state, double(kRaid5Members) * kChunkBytes, {"engine_GBps", "bare_GBps", 1e9}, engine,
                         bare);
    if (std::memcmp(folded, parity, kChunkBytes) != 0) state.SkipWithError("the bare parity differs");
    if (g_done != state.iterations() || failed != 0) state.SkipWithError("a stripe write did not complete");
    // One more stripe through the engine alone, its images checked.
    for (uint32_t j = 0; j < kRaid5Members; j++) std::memset(places[stripe][j], 0, kChunkBytes);
    copyRuns = engineRuns + 2;  // the stripe stays
    engine();
    for (uint32_t j = 0; j + 1 < kRaid5Members; j++)
        if (std::memcmp(places[stripe][j], host + j * kChunkBytes, kChunkBytes) != 0) state.SkipWithError("data differ");
    if (std::memcmp(places[stripe][kRaid5Members - 1], parity, kChunkBytes) != 0) state.SkipWithError("parity differs");
    zd::test::LowFree(folded);
    zd::test::LowFree(staged);
    zd::test::LowFree(parity);
    zd::test::LowFree(host);
    zd::test::LowFree(request);
}

BENCHMARK(BM_Raid5FullStripe);
BENCHMARK(BM_DiskRead4K);
BENCHMARK(BM_DiskWrite4K);
BENCHMARK(BM_StripeRead4K);
BENCHMARK(BM_StripeWriteThrough4K);
BENCHMARK(BM_MirrorRead4K);
BENCHMARK(BM_MirrorWriteThrough4K);
BENCHMARK(BM_StripeCacheHit4K);
BENCHMARK(BM_MirrorCacheHit4K);
BENCHMARK(BM_StripeWriteBack4K);
BENCHMARK(BM_MirrorWriteBack4K);

}  // namespace
