/*
 * Boots the core over a simulated controller with its drives plugged in, hands it to a test body,
 * and checks that the boot ended cleanly. Around this it offers ways to watch the core: requests
 * to the lower bus can be recorded on their way down, and resource counts and state can be
 * captured for comparison before and after an operation. The recorder's state belongs to the file
 * and is reset at each boot, so recording has to be switched on again inside every body that wants
 * it.
 */
#include "core_rig.h"

#include <cstring>
#include <ostream>

#include "qm_cache.h"
#include "qm_configcommit.h"
#include "qm_coremodel.h"
#include "qm_dispatch.h"
#include "qm_forceerror.h"
#include "qm_hw_common.h"
#include "qm_identity.h"
#include "qm_performio.h"
#include "qm_trace.h"
#include "zd/configboot.h"
#include "qm_heap.h"
#include "qm_hw_config.h"
#include "qm_init.h"
#include "qm_ondisk.h"
#include "qm_ioc.h"

namespace coretest {

namespace {

std::vector<LowerRequest> g_lower;
// The entry point that was replaced, or null while nothing is recorded; RecordLowerBus uses it to
// tell the two apart.
fptr32<QM_LowerStartIoFunc> g_bus;

// Stands in for the bus entry point: it notes the request and passes the same block on, returning
// the bus's own result.
uint32_t RecordingStart(QM_Ioc* block) {
    LowerRequest r{block->DevHandle.Internal, block->Flags, block->SectorStart, block->SectorCount, 0, 0, {}};
    if (block->Flags & QM_IOC_WRITE) {
        // The core's buffers are plain memory of the machine here.
        r.carried.resize(QM_IocBufferBytes(block));
        // The whole length is copied from the first address in the list, so the data must lie in
        // one piece.
        if (!r.carried.empty())
            std::memcpy(r.carried.data(),
                        QM_U32ToPtr<const void>(static_cast<uint32_t>(block->pAddrList->pAddr[0].PhysicalAddr)),
                        r.carried.size());
        r.command = zd::test::Word(r.carried, 0);
        r.readCommand = zd::test::Word(r.carried, 32);
    }
    // Recorded before the block is passed on, because the bus may change or complete it during the
    // call.
    g_lower.push_back(std::move(r));
    return g_bus(block);
}

}  // namespace

// The setup runs with the drives plugged in but before the start, and the body only after the
// start has returned. A failed check in the body does not skip the clean-up behind it, as long as
// the body returns normally.
void WithCore(const std::function<void(Core&)>& body, const std::function<void(Core&)>& setup,
              const std::function<void(Core&)>& duringStartup) {
    hwio::ScratchDir dir;
    const zd::test::BootResult result = zd::test::RunBoot([&](zd::test::CoreBench& bench) {
        g_lower.clear();
        g_bus = nullptr;
        hwio::IoRig rig(bench, dir.path());
        sim::hw::Controller& c = rig.AddController(sim::hw::ControllerConfig{});
        for (int p : kPorts) rig.Plug(c, p);
        zd::test::ConfigDeviceClient client(bench);
        Core core{bench, rig, c, client};
        if (setup) setup(core);
        if (duringStartup) rig.SetDuringStartup([&] { duringStartup(core); });
        rig.Start();
        // Advances the bench one timer interval at a time until the operation is done, for at most
        // 600 seconds of bench time. At the limit it simply returns, so the caller has to find out
        // whether the operation finished.
        zd::test::SetOperationPump([&bench](const std::function<bool()>& done) {
            const zd::test::BenchNanos end = bench.Now() + 600ull * 1000 * zd::test::kBenchMilli;
            while (!done() && bench.Now() < end) bench.RunFor(bench.TimerIntervalMs() * zd::test::kBenchMilli);
        });
        body(core);
        // The pump refers to this boot's bench, so it is removed before the bench goes away.
        zd::test::SetOperationPump({});
    });
    EXPECT_TRUE(result.Clean()) << result.exit_code << " " << result.signal;
}

void RecordLowerBus() {
    // A second call must change nothing: it would store RecordingStart as the bus, which would
    // then call itself without end.
    if (g_bus) return;
    g_bus = QM_pInitStruct->pLowerStartIo[0];
    QM_pInitStruct->pLowerStartIo[0] = RecordingStart;
}

const std::vector<LowerRequest>& LowerRequests() { return g_lower; }
void ClearLowerRequests() { g_lower.clear(); }

std::vector<LowerRequest> LowerConfigRequests() {
    std::vector<LowerRequest> out;
    for (const LowerRequest& r : g_lower)
        if (r.handle == QM_CONFIG_DEVICE_HANDLE) out.push_back(r);
    return out;
}

QM_CorePhysicalDevice* DiskWithHandle(uint16_t handle) {
    for (QM_CorePhysicalDevice* d = QM_CoreDeviceListHead; d != nullptr; d = d->pNext)
        if (d->DeviceID.DeviceHandle.Internal == handle) return d;
    return nullptr;
}

uint32_t Rescan(Core& core) { return core.client.Write(core.client.Block(QM_CMD_RESCAN)); }

// Writes a boot record to disks 1 to 3 and rescans, which is what turns them into member disks.
// The ASSERT macros return only from this function, so a caller goes on after a failure here
// unless it checks for one.
void MakeMembers(Core& core, uint32_t features) {
    for (uint16_t h = 1; h <= 3; h++) {
        QM_CorePhysicalDevice* d = DiskWithHandle(h);
        ASSERT_NE(d, nullptr) << h;
        // Replaces only the bits under the mask; bits of features outside it would be added to the
        // disk's other features.
        d->Features = (d->Features & ~QM_CORE_PHYSICAL_DEVICE_FEATURE_MASK) | features;
        const QM_Handle handle = d->DeviceID.DeviceHandle;
        uint32_t status = 0;
        ASSERT_TRUE(zd::test::RunOperation(QM_WriteQuillmarBootRecord, [&](QM_CoreIoc* b) { b->DevHandle = handle; }, &status));
        ASSERT_EQ(status, QM_STS_SUCCESS) << h;
    }
    ASSERT_EQ(Rescan(core), QM_STS_SUCCESS);
    // The disks are looked up again, so no pointer from before the rescan is relied upon.
    for (uint16_t h = 1; h <= 3; h++) ASSERT_EQ(DiskWithHandle(h)->DeviceType, QM_DEV_QUILLMAR_DISK) << h;
}

Resources TakeResources() {
    // The delayed write-back timer holds a block while armed and frees it when it fires, on the
    // engine's own time: counted as free.
    const uint32_t timer = QM_DelayedFlushActiveTimer != 0 ? 1 : 0;
    // With the timer armed, 99 free blocks are reported as 100, the same as after it has fired, so
    // two readings can be compared whichever side of it they fall on.
    return {QM_FreeIocCount + timer, QM_FreeDataBufferCount, QM_CheckAvailableMemory()};
}

std::ostream& operator<<(std::ostream& os, const Resources& r) {
    return os << "blocks " << r.blocks << ", data buffers " << r.dataBuffers << ", heap " << r.heap;
}

namespace {
// Appends the raw bytes of the object, padding included. An array is bound by reference, so the
// whole table is added and not just a pointer to it.
template <typename T>
void Append(std::vector<uint8_t>& out, const T& value) {
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    out.insert(out.end(), p, p + sizeof(T));
}
}  // namespace

// Collects the state in separate groups, so that a difference can be traced to the model, the
// faults, the trace, the injections or the staged commands.
Snapshot TakeSnapshot() {
    Snapshot s;
    const uint64_t generation = QM_LastCommittedGenerationNumber;
    Append(s.model, generation);
    Append(s.model, QM_BlockUpdateConfig);
    Append(s.model, QM_CoreDeviceCount);
    for (const QM_CorePhysicalDevice* d = QM_CoreDeviceListHead; d != nullptr; d = d->pNext) {
        QM_CorePhysicalDevice copy;
        std::memcpy(static_cast<void*>(&copy), d, sizeof copy);
        // The link is an address and says nothing about the disk; the order of the list is still
        // kept by the order in which the copies are added.
        copy.pNext = nullptr;
        Append(s.model, copy);
    }
    Append(s.model, QM_ControllerIndex);
    Append(s.model, QM_ControllerInfoTable);
    Append(s.model, QM_pInitStruct->LowerConfigChannel);
    Append(s.model, QM_CoreLogicalDeviceArray);
    Append(s.model, QM_InitFinished);
    Append(s.model, QM_RestartFinished);
    Append(s.faults, QM_ForceErrorArray);
    Append(s.faults, QM_ForceErrorArrayBBR);
    Append(s.faults, QM_ForceErrorArrayMEM);
    Append(s.trace, QM_NextDebugTraceEntry);
    Append(s.trace, QM_NextDebugReturnedTraceEntry);
    Append(s.trace, QM_DebugTraceStopped);
    Append(s.trace, QM_DebugTraceCount);
    for (uint32_t i = 0; i < QM_CommonDriveInfoCount; i++) {
        Append(s.injections, QM_AllDriveInfo[i].InjectType);
        Append(s.injections, QM_AllDriveInfo[i].InjectSector);
        Append(s.injections, QM_AllDriveInfo[i].InjectCount);
        Append(s.injections, QM_AllDriveInfo[i].SmartReportCount);
    }
    for (const QM_ChIDSearchTableEntry& e : QM_CoreIDTable) Append(s.staged, e.ChannelID);
    return s;
}

}  // namespace coretest
