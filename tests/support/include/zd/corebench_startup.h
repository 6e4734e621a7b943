// The host driver's start-up sequence on the core bench: registration (message 2), one
// controller message per adapter with the DMA memory message 2 asked for (message 3), and
// the final message with the two areas sized by the last controller answer (message 4).
//
// Kept apart from the bench itself: the bench serves the core's messages, this plays the
// host's side of start-up on top of it.
#ifndef ZD_COREBENCH_STARTUP_H
#define ZD_COREBENCH_STARTUP_H

#include <array>
#include <cstdint>
#include <vector>

#include "qm_sth_mailbox.h"
#include "zd/corebench.h"

namespace zd::test {

// One PCI controller as the host hands it to message 3.
struct HostController {
    std::array<uint8_t, 64> pciConfig{};  // the first 64 bytes of configuration space
    std::array<void*, 6> barAddress{};    // mapped register windows, nullptr when not mapped
    std::array<uint16_t, 6> ioPort{};     // I/O bases of unmapped registers
};
// A controller with these PCI ids (subsystem ids at bytes 44 and 46) and no registers.
HostController MakeHostController(uint16_t vendor, uint16_t device, uint16_t subVendor, uint16_t subDevice);
// Sets a base address register's configuration word (dword 4 + bar).
void SetBarConfig(HostController& controller, uint32_t bar, uint32_t value);

struct StartupOptions {
    uint32_t printLevel = 99;
    uint32_t maxSgEntries = 33;
    uint32_t maxTotalMemory = 0;  // the host driver sends no limits
    uint32_t maxCacheMemory = 0;
    uint32_t maxVirtualMemory = 0;
    uint32_t randomSeed = 1;
    uint64_t maxArraySectors = ~0ull;
    uint32_t tuneMask = 0;
    std::array<uint32_t, 32> tuneValues{};
    uint32_t timerIntervalMs = 10;
    // Stop after the controller messages (message 4 is left to the test).
    bool sendFinalInit = true;
};

// What the host learnt and handed over on the way.
struct StartupRecord {
    uint32_t controllerMemoryBytes = 0;  // message 2 word 7
    uint32_t srbPrivateSize = 0;         // word 8
    uint32_t timerIntervalMs = 0;        // word 9
    // Words 21-24 of each controller answer.
    std::vector<std::array<uint32_t, 4>> controllerAnswers;
    std::vector<void*> controllerMemory;
    uint32_t virtualAreaBytes = 0;  // message 4 words 3 and 4
    uint32_t cacheAreaBytes = 0;
    uint32_t* finalInitBlock = nullptr;
};

// Message 2 with every word the host driver sends; the block with the core's answers.
uint32_t* SendRegister(CoreBench& bench, const StartupOptions& options);
// Message 3 for one controller whose DMA memory is `controllerMemory`.
uint32_t* SendInitController(CoreBench& bench, const HostController& controller, void* controllerMemory);
// The whole start-up as the host driver runs it (message 4 only with options.sendFinalInit).
StartupRecord StartCore(CoreBench& bench, const std::vector<HostController>& controllers,
                        const StartupOptions& options = {});
// Message 4 with the areas the last controller answer sized, as StartCore ends.
void SendFinalInit(CoreBench& bench, StartupRecord& record, const StartupOptions& options = {});
// Runs virtual time (timer ticks, and interrupts when the host takes them) until the core
// reports the end of its start-up (message 1003); false when it has not within `limit`.
bool WaitForInitDone(CoreBench& bench, BenchNanos limit = 120 * 1000 * kBenchMilli);

// A controller with a product row but no chip driver: enough for the host to size the
// core's areas, with no hardware behind it.
HostController DriverlessController();
// The whole start-up over one such controller: a running core with nothing below it.
StartupRecord StartDriverlessCore(CoreBench& bench, const StartupOptions& options = {});

// Coherent DMA memory of the host (physically contiguous on the machine), zeroed, kept for
// the rest of the boot.
void* HostDmaAlloc(CoreBench& bench, size_t bytes);

}  // namespace zd::test

#endif
