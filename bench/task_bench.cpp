// The background task engine's checks against the member reads they are made of: a mirror
// check and a RAID5 parity scrub (priority 1) over the image-backed test lower bus, and, in the
// same run, plain reads of the same member areas straight from that bus (the baseline).
//
// The core is booted once (in a child process, as every configuration boot is) with the arrays
// created over disks filled with seeded bytes; the benchmarks run inside that boot.  The task's
// delays pass on the core's virtual clock, so the time measured is the task's own work: region
// drains, member reads, compares or exclusive-ors, task records and member flushes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "bench_support.h"
#include "qm_coremodel.h"
#include "qm_drivertable.h"
#include "qm_init.h"
#include "qm_ioc.h"
#include "qm_log.h"
#include "qm_task.h"
#include "zd/configboot.h"
#include "zd/lowstack.h"
#include "zd/task_request.h"

namespace {

using zd::test::LowerBusFixture;

constexpr uint16_t kDisks = 5;
constexpr uint64_t kExtent = 100000;  // sectors of each element's extent
constexpr uint32_t kReadSectors = 2048;  // one plain read: 1 MiB
constexpr uint16_t kMirror = 1, kRaid5 = 2;
constexpr uint32_t kCheck = 31904;

LowerBusFixture* g_bus = nullptr;


// A synchronous task request on an array; its status.
uint32_t Task(uint16_t slot, uint32_t code, uint32_t word) {
    uint32_t status = 0;
    const bool done = zd::test::RunOperation(
        QM_SetupTransform,
        [slot, code, word](QM_CoreIoc* b) {
            b->LogicalDevHandle = QM_Handle{};
            b->LogicalDevHandle.Internal = slot;
            b->DevHandle = b->LogicalDevHandle;
            zd::test::PrepareTaskRequest(b, code, word, QM_COREFLAG_SYNC_COMMAND);
        },
        &status);
    return done ? status : 0;
}

// An array over `disks` filled with seeded bytes and made consistent by its creation task,
// running its tasks at priority 1.
bool MakeArray(uint16_t slot, uint32_t type, const std::vector<uint16_t>& disks) {
    std::mt19937 rng(slot);
    std::vector<uint8_t> bytes(kReadSectors * 512);
    for (uint16_t d : disks)
        for (uint64_t at = 40960; at < 40960 + kExtent; at += kReadSectors) {
            for (auto& b : bytes) b = static_cast<uint8_t>(rng());
            g_bus->Write(d, at, bytes);
        }
    QM_CoreLogicalDevice* a = zd::test::ArrayOn(slot, 0xA000 + slot, type, 1, static_cast<uint32_t>(disks.size()),
                                                disks, 40960, kExtent);
    if (a == nullptr) return false;
    QM_ConfigUpdateDriver(slot);
    a->TaskPriority = 1;
    a->TransformType = QM_TRANSFORM_CREATE_REDUNDANCY;
    if (Task(slot, QM_TASK_REQUEST_START, 0) != QM_STS_SUCCESS) return false;
    QM_CoreLogicalDeviceArray[slot]->TaskPriority = 1;
    return true;
}

uint32_t g_readsDone = 0;
void ReadDone(QM_Ioc*) { g_readsDone++; }

// Reads every member's share of the array's data straight from the bus, as plain 1 MiB
// requests into one buffer; the member bytes read, or 0 when a read failed.
uint64_t ReadMembers(const QM_CoreLogicalDevice* a, QM_CoreIoc* block, uint8_t* buffer) {
    const uint32_t members = a->SecondCount;
    const uint32_t dataMembers = a->DeviceType == QM_RAID50 ? members - 1 : 1;
    const uint64_t share = a->Capacity / dataMembers;
    uint64_t bytes = 0;
    for (uint32_t e = 0; e < members; e++) {
        const QM_CoreLogicalElement* el = const_cast<QM_CoreLogicalDevice*>(a)->Element(0, e);
        for (uint64_t at = 0; at < share; at += kReadSectors) {
            const auto count = static_cast<uint32_t>(share - at < kReadSectors ? share - at : kReadSectors);
            block->IocType = QM_CORE_IOC_TYPE;
            block->DevHandle = el->ID.DeviceHandle;
            block->Flags = QM_IOC_READ;
            block->SectorStart = el->UserDataSpace.SectorOffset + at;
            block->SectorCount = count;
            block->ReturnStatus = QM_STS_SUCCESS;
            block->pCallback = ReadDone;
            zd::bench::PointAt(block, buffer, count * 512, QM_CpuMemoryId);
            const uint32_t before = g_readsDone;
            QM_pInitStruct->pLowerStartIo[0](block);
            if (g_readsDone != before + 1 || block->ReturnStatus != QM_STS_SUCCESS) return 0;
            bytes += uint64_t{count} * 512;
        }
    }
    return bytes;
}

// Each iteration runs one whole check of the array and one plain read of its members' data,
// taking turns at going first.  Counters: both rates in MB/s of member data and their ratio
// (read time / check time: 1 means the check costs no more than its reads).
void CompareCheck(benchmark::State& state, uint16_t slot) {
    if (QM_CoreLogicalDeviceArray[slot] == nullptr) {
        state.SkipWithError("no array");
        return;
    }
    QM_CoreIoc* block = QM_GetIocNonBlocking(nullptr);
    auto* buffer = static_cast<uint8_t*>(zd::test::LowAlloc(kReadSectors * 512, 4096));
    // The member bytes one pass reads, found once.
    const uint64_t bytes = ReadMembers(QM_CoreLogicalDeviceArray[slot], block, buffer);
    bool failed = bytes == 0;
    auto check = [&] {
        const uint32_t status = Task(slot, QM_TASK_REQUEST_MANAGE, kCheck);
        const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[slot];
        failed |= status != QM_STS_SUCCESS || a == nullptr || a->LastRepairCount != 0;
    };
    auto read = [&] { failed |= ReadMembers(QM_CoreLogicalDeviceArray[slot], block, buffer) != bytes; };
    zd::bench::Alternate(state, double(bytes), {"check_MBps", "reads_MBps", 1e6}, check, read);
    if (failed) state.SkipWithError("a check or a read failed (or repaired something)");
    zd::test::LowFree(buffer);
    QM_FreeIoc(block);
}

void BM_MirrorCheck(benchmark::State& state) { CompareCheck(state, kMirror); }
void BM_Raid5Scrub(benchmark::State& state) { CompareCheck(state, kRaid5); }
BENCHMARK(BM_MirrorCheck)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Raid5Scrub)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::unique_ptr<LowerBusFixture> bus = zd::test::ScenarioBus(kDisks);
    g_bus = bus.get();
    bool ready = false;
    const zd::test::BootResult r = zd::test::ConfigBoot([&](zd::test::CoreBench& bench) {
        zd::test::StartConfigCore(bench, *bus);
        std::vector<zd::test::BusDisk> disks;
        std::vector<uint16_t> handles;
        for (uint16_t h = 1; h <= kDisks; h++) {
            disks.push_back({h, 0, static_cast<uint8_t>(h)});
            handles.push_back(h);
        }
        zd::test::ListDisks(*bus, disks);
        ready = zd::test::MakeMembers(handles) && MakeArray(kMirror, QM_RAID10N, {1, 2}) &&
                MakeArray(kRaid5, QM_RAID50, {3, 4, 5});
        if (!ready) {
            std::fprintf(stderr, "task_bench: the arrays could not be set up\n");
            std::exit(1);
        }
        benchmark::RunSpecifiedBenchmarks();
    });
    benchmark::Shutdown();
    return r.Clean() ? 0 : 1;
}
