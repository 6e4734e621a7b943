// The host driver's start-up sequence on the core bench.
#include "zd/corebench_startup.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qm_hw_common.h"
#include "zd/lowstack.h"

namespace zd::test {

namespace startup_machine {
// Declared by hand because the definition sits in a unit built on the kernel headers; the two
// signatures must stay the same.
void* DmaAlloc(unsigned long bytes);
}

namespace {
// Message 2 words the host fills.
enum RegisterWord : uint32_t {
    kMaxTotal = 1,
    kMaxCache = 2,
    kMaxVirtual = 3,
    kMaxSg = 5,
    kPrintLevel = 6,
    kSeed = 10,
    // A 64-bit value that takes words 11 and 12, which is why the next field is 13. The tune
    // values likewise run from word 14 to word 45.
    kArraySectors = 11,
    kTuneMask = 13,
    kTuneValues = 14,
};
constexpr uint32_t kAdapterRecordBytes = 256;

// Low byte first, as PCI configuration space is laid out: 0x182F at offset 0 is stored as 0x2F,
// 0x18.
void Put16(std::array<uint8_t, 64>& config, uint32_t offset, uint16_t value) {
    config[offset] = static_cast<uint8_t>(value);
    config[offset + 1] = static_cast<uint8_t>(value >> 8);
}
}  // namespace

// Offsets 0, 2, 44 and 46 are the vendor, device, subsystem vendor and subsystem ids of a standard
// PCI configuration header.
HostController MakeHostController(uint16_t vendor, uint16_t device, uint16_t subVendor, uint16_t subDevice) {
    HostController c;
    Put16(c.pciConfig, 0, vendor);
    Put16(c.pciConfig, 2, device);
    Put16(c.pciConfig, 44, subVendor);
    Put16(c.pciConfig, 46, subDevice);
    return c;
}

// The base address registers start at byte 16, four bytes each, so bar 2 fills bytes 24 to 27.
// Only the configuration image changes; barAddress, which SendInitController passes separately,
// has to be set by the caller.
void SetBarConfig(HostController& controller, uint32_t bar, uint32_t value) {
    for (uint32_t i = 0; i < 4; i++) controller.pciConfig[16 + 4 * bar + i] = static_cast<uint8_t>(value >> (8 * i));
}

void* HostDmaAlloc(CoreBench& bench, size_t bytes) {
    if (!bench.OnMachine()) return LowAlloc(bytes, 4096);
    // A failed allocation on the simulated machine ends the process, so this branch never hands a
    // null pointer to the core.
    void* p = startup_machine::DmaAlloc(bytes);
    if (p == nullptr) {
        std::fprintf(stderr, "corebench: no DMA memory for %zu bytes\n", bytes);
        std::abort();
    }
    return p;
}

uint32_t* SendRegister(CoreBench& bench, const StartupOptions& options) {
    uint32_t* block = bench.NewBlock(ZD_MSG_REGISTER);
    block[kMaxTotal] = options.maxTotalMemory;
    block[kMaxCache] = options.maxCacheMemory;
    block[kMaxVirtual] = options.maxVirtualMemory;
    block[kMaxSg] = options.maxSgEntries;
    block[kPrintLevel] = options.printLevel;
    block[kSeed] = options.randomSeed;
    // The low half goes first: 0x100000002 sectors gives 2 in word 11 and 1 in word 12.
    block[kArraySectors] = static_cast<uint32_t>(options.maxArraySectors);
    block[kArraySectors + 1] = static_cast<uint32_t>(options.maxArraySectors >> 32);
    block[kTuneMask] = options.tuneMask;
    for (uint32_t i = 0; i < 32; i++) block[kTuneValues + i] = options.tuneValues[i];
    return bench.Send(block);
}

uint32_t* SendInitController(CoreBench& bench, const HostController& controller, void* controllerMemory) {
    zd_init_controller_s init{};
    std::memset(&init, 0, sizeof(init));
    // The core is given a copy in bench memory, so its pointer does not depend on how long the
    // caller's controller object lives.
    auto* config = static_cast<uint8_t*>(bench.HostAlloc(controller.pciConfig.size()));
    std::memcpy(config, controller.pciConfig.data(), controller.pciConfig.size());
    init.controller_memory = controllerMemory;
    init.adapter = bench.HostAlloc(kAdapterRecordBytes);
    init.pci_config = config;
    init.pci_config_size = static_cast<uint32_t>(controller.pciConfig.size());
    for (uint32_t i = 0; i < 6; i++) {
        init.bar_address[i] = controller.barAddress[i];
        init.io_port[i] = controller.ioPort[i];
    }
    init.memory_id = QM_MEMID_KERNEL_VIRTUAL;
    return bench.InitController(init);
}

StartupRecord StartCore(CoreBench& bench, const std::vector<HostController>& controllers,
                        const StartupOptions& options) {
    StartupRecord record;
    // Registration has to come first: word 7 of its answer is the size of the memory that each
    // controller is initialised with below.
    const uint32_t* answer = SendRegister(bench, options);
    record.controllerMemoryBytes = answer[7];
    record.srbPrivateSize = answer[8];
    record.timerIntervalMs = answer[9];

    for (const HostController& c : controllers) {
        void* memory = HostDmaAlloc(bench, record.controllerMemoryBytes);
        record.controllerMemory.push_back(memory);
        const uint32_t* sizes = SendInitController(bench, c, memory);
        // Words 21 to 24 become entries 0 to 3; SendFinalInit takes the area sizes from entries 2
        // and 3.
        record.controllerAnswers.push_back({sizes[21], sizes[22], sizes[23], sizes[24]});
    }
    // With the option off, the caller can pass the returned record to SendFinalInit later.
    if (options.sendFinalInit) SendFinalInit(bench, record, options);
    return record;
}

void SendFinalInit(CoreBench& bench, StartupRecord& record, const StartupOptions& options) {
    // The areas follow the last controller's answer.
    if (record.controllerAnswers.empty()) {
        ADD_FAILURE() << "the host sizes the core's areas from a controller answer";
        return;
    }
    record.virtualAreaBytes = record.controllerAnswers.back()[2];
    record.cacheAreaBytes = record.controllerAnswers.back()[3];
    // The interval sent is the caller's option, not the one the core answered in
    // record.timerIntervalMs.
    record.finalInitBlock = bench.FinalInit(record.virtualAreaBytes, record.cacheAreaBytes, options.timerIntervalMs);
}

// Advances virtual time one timer interval at a time. The limit is checked only between steps, so
// the wait can overrun it: with 10 ms steps, a 25 ms limit gives up at 30 ms.
bool WaitForInitDone(CoreBench& bench, BenchNanos limit) {
    const BenchNanos end = bench.Now() + limit;
    const BenchNanos step = bench.TimerIntervalMs() * kBenchMilli;
    while (bench.InitDoneCount() == 0) {
        if (bench.Now() >= end) return false;
        bench.RunFor(step);
    }
    return true;
}

HostController DriverlessController() { return MakeHostController(0x182F, 0x0009, 0x182F, 0x0009); }

StartupRecord StartDriverlessCore(CoreBench& bench, const StartupOptions& options) {
    // This is a global, set before the first message goes out, and it keeps its value after the
    // call.
    QM_AdapterScan = 1;  // as the controller's BIOS would report
    return StartCore(bench, {DriverlessController()}, options);
}

}  // namespace zd::test
