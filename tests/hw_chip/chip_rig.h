// Test rig of the chip tests: a controller model on the machine's PCI bus with its register
// window mapped, the controller record and adapter handle the hardware layer works on, and
// the core services the layer relies on (init structure, heap, user messages) without a
// started core.  Everything here is used inside a boot (zd::test::RunBoot).
#ifndef TESTS_HW_CHIP_CHIP_RIG_H
#define TESTS_HW_CHIP_CHIP_RIG_H

#include <sim/hw/controller.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qm_hw_common.h"
#include "qm_kv.h"
#include "qm_types.h"
#include "zd/corebench.h"

namespace hwchip {

// A scratch directory for image, flash and EEPROM files (made in the test process, so that
// files survive from one boot to the next).
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

// One user message the core posted.
struct UserMessage {
    uint32_t id, p1, p2;
};
// One ring command the chip code handed back to the device I/O entry.
struct Completion {
    QM_Ioc* block;
    uint32_t port;
    uint32_t ok;
};

// The core's side as the hardware layer sees it: QM_pInitStruct with the copy service and a
// user-message sink, a heap and a message ring.
class CoreShim {
public:
    explicit CoreShim(zd::test::CoreBench& bench, uint32_t heapBytes = 96 * 1024);
    static std::vector<UserMessage>& Messages();
    // Every command completion of the chip code, in order (recorded on its way to the
    // device I/O entry).
    static std::vector<Completion>& Completions();
};

struct RigOptions {
    int slot = 1;
    int irq = 11;
    bool mappable = true;  // lay out rings and command blocks (the layer's mappable memory)
};

// A controller model and the hardware layer's view of it (set up the way discovery starts a
// controller: the adapter handle prepared from the discovery record).
class Rig {
public:
    Rig(zd::test::CoreBench& bench, const sim::hw::ControllerConfig& config, const RigOptions& options = {});
    ~Rig();
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    sim::hw::Controller& model() { return *model_; }
    QM_HW_CommonCtrlInfo* controller() const { return k_; }
    QM_HW_Adapter_Info* record() const { return record_; }
    QM_KV_AdapterHandle* handle() const { return h_; }
    void* area() const { return k_->AdapterArea; }
    uint32_t window() const { return window_; }

    // Enters the controller in the layer's controller table with its flash functions and
    // flash chip, as discovery does.
    void Register(uint64_t serial);
    // Plugs a drive and waits until the port is ready for commands (state 3).
    sim::hw::Drive* PlugReady(uint32_t port, const sim::hw::DriveConfig& drive, bool lba48 = true);
    // Waits until the drive on the port is ready and marks the port ready.
    void MarkReady(uint32_t port, bool lba48 = true);
    // Rings laid out (once), the port's engine programmed and running, its interrupts masked.
    void StartEngine(uint32_t port);

    // Takes a free command entry of the port for `block`, builds its PRD table and posts it
    // through the chip's DMA start; false when any step refuses.
    bool Post(uint32_t port, QM_Ioc* block, uint32_t direction, uint64_t sector, uint16_t count);
    // Returns the entries of completed blocks to the free list (the device I/O entry's part).
    void Reclaim(uint32_t port);
    // Waits (virtual time, at most `limitUs`) until QCI of the port reaches `qci`.
    bool WaitQci(uint32_t port, uint32_t qci, uint64_t limitUs = 100000);
    // Waits until the port's QSR shows one of `bits`.
    bool WaitQsr(uint32_t port, uint32_t bits, uint64_t limitUs = 100000);
    uint32_t Reg(uint32_t port, uint32_t reg) const;

private:
    zd::test::CoreBench& bench_;
    std::unique_ptr<sim::hw::Controller> model_;
    QM_HW_CommonCtrlInfo* k_ = nullptr;
    QM_HW_Adapter_Info* record_ = nullptr;
    QM_KV_AdapterHandle* h_ = nullptr;
    uint32_t window_ = 0;
    void* mappable_ = nullptr;
};

// A request block of `sectors` sectors over the given (address, bytes) pieces, spread over
// chained address lists of up to 17 elements each, in low memory.
QM_Ioc* MakeRequest(zd::test::CoreBench& bench, uint32_t flags, uint64_t sector, uint32_t sectors,
                    const std::vector<std::pair<uint32_t, uint32_t>>& pieces, uint16_t memoryId);

// Kernel memory of `bytes` bytes that is physically scattered (page by page).
uint8_t* ScatteredBuffer(size_t bytes);
void FreeScattered(uint8_t* p);

// Fills bytes with a pattern derived from seed.
void FillPattern(uint8_t* p, size_t bytes, uint32_t seed);

}  // namespace hwchip

#endif
