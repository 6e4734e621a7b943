// A started core on a machine with simulated controllers and drives, for tests of the
// request and interrupt paths: the host starts the core through messages 2-4, its
// interrupt handler turns controller interrupts into message 6, timer ticks arrive as
// message 5, and member-disk requests go down through the core's bus dispatch, whose only
// lower bus is the hardware layer's QM_HW_CMN_DeviceIO.  Used inside one boot.
#ifndef TESTS_HW_IO_IO_RIG_H
#define TESTS_HW_IO_IO_RIG_H

#include <sim/hw/controller.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qm_hw_common.h"
#include "qm_kv.h"
#include "qm_types.h"
#include "zd/corebench.h"
#include "zd/corebench_interrupts.h"
#include "zd/corebench_startup.h"

namespace hwio {

// Image files that outlive the boots of one test (made in the test process).
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// One user message the core posted.
struct UserMessage {
    uint32_t id;
    uint32_t p1, p2, p3;
};

// A member-disk request and what became of it; lives in low memory (the control block
// first, then the layer's private words).
struct IoRequest {
    QM_CoreIoc block;
    uint8_t lowerPrivate[32];
    uint32_t done;        // completions seen (exactly one is right)
    uint32_t status;      // ReturnStatus at completion
    uint32_t sequence;    // completion order over all requests
    uint64_t completedAt; // virtual time
};

// A data buffer of the host: (address, bytes) pieces of kernel memory.
struct Buffer {
    std::vector<std::pair<uint8_t*, uint32_t>> pieces;
    uint32_t Bytes() const;
    void Fill(uint32_t seed);
    std::vector<uint8_t> Contents() const;
};

class IoRig {
public:
    IoRig(zd::test::CoreBench& bench, std::string dir);
    ~IoRig();
    IoRig(const IoRig&) = delete;
    IoRig& operator=(const IoRig&) = delete;

    // ---- before Start ----
    // A controller at the next bus slot (from 1) on interrupt line `irq`.
    sim::hw::Controller& AddController(sim::hw::ControllerConfig cfg, int irq = 11);
    // A drive over image "<dir>/<slot>-<port>.img".
    sim::hw::Drive* Plug(sim::hw::Controller& c, int port, sim::hw::DriveConfig cfg = {});
    std::string ImagePath(const sim::hw::Controller& c, int port) const;

    // Host start-up (messages 2-4) and the interrupt lines of every controller.
    void Start(const zd::test::StartupOptions& options = {});
    // Runs right after message 4, while the core's start-up still reads the drives.
    void SetDuringStartup(std::function<void()> hook) { during_startup_ = std::move(hook); }

    // ---- after Start ----
    zd::test::CoreBench& bench() { return bench_; }
    zd::test::BenchInterrupts& interrupts() { return *interrupts_; }
    QM_HW_CommonCtrlInfo* Controller(uint32_t index) const;
    QM_KV_AdapterHandle* Handle(uint32_t index) const;
    // The physical handle of the drive on (controller, port): its drive record index + 1.
    uint16_t DriveHandle(uint32_t controller, uint32_t port) const;

    // Kernel memory for data: one piece, or pieces of the given sizes.
    Buffer NewBuffer(uint32_t bytes);
    Buffer NewBuffer(const std::vector<uint32_t>& pieceBytes);
    // One area of virtually contiguous memory cut into pieces of `pieceBytes` (the last one
    // shorter), as the core's data buffers are.
    Buffer NewVirtualBuffer(uint32_t bytes, uint32_t pieceBytes);

    // Sends a member-disk request through the core's bus dispatch (route 1).
    IoRequest* Submit(uint16_t handle, uint32_t flags, uint64_t sector, uint32_t sectors, const Buffer& buffer);
    // Runs virtual time (ticks and interrupts) until every request has completed, at most
    // `limit`; true when they all did.
    bool RunUntilDone(const std::vector<IoRequest*>& requests, uint64_t limit = 60ull * 1000000000ull);
    bool RunUntilDone(IoRequest* request, uint64_t limit = 60ull * 1000000000ull) {
        return RunUntilDone(std::vector<IoRequest*>{request}, limit);
    }

    // User messages posted since start-up (or the last clear).
    const std::vector<UserMessage>& Messages() const;
    std::vector<UserMessage> MessagesWithId(uint32_t id) const;
    void ClearMessages();

    // Reads image bytes straight from the file.
    std::vector<uint8_t> ReadImage(const sim::hw::Controller& c, int port, uint64_t sector, uint32_t sectors) const;

private:
    struct Slot {
        std::unique_ptr<sim::hw::Controller> model;
        int slot;
    };
    zd::test::CoreBench& bench_;
    std::string dir_;
    std::vector<Slot> controllers_;
    std::unique_ptr<zd::test::BenchInterrupts> interrupts_;
    std::function<void()> during_startup_;
};

// Ring commands of a port as the drive saw them, in issue order.
std::vector<sim::hw::CommandRecord> RingCommands(const sim::hw::Controller& c, int port);

}  // namespace hwio

#endif
