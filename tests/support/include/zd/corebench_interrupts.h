// The host driver's hardware side on the core bench: the machine's PCI controllers handed
// to message 3, and their interrupt lines delivered to the core as message 6.
//
// The host takes a controller interrupt in its interrupt handler and sends message 6 under
// its core lock, so the core never sees message 6 from inside one of its own calls.  On the
// bench the only place an interrupt can arrive while the core runs is a busy wait the core
// asked for (message 1008): an interrupt found there masks its line and is delivered once
// the core has returned, at the host's next wait.  Message 6 itself runs with interrupts off
// (inside the interrupt handler), as on the host.
//
// Kept apart from the bench itself: the bench serves the core's messages; this plays the
// host's interrupt handler on top of it.
#ifndef ZD_COREBENCH_INTERRUPTS_H
#define ZD_COREBENCH_INTERRUPTS_H

#include <cstdint>
#include <vector>

#include "zd/corebench.h"
#include "zd/corebench_startup.h"

namespace zd::test {

// The PCI function at bus slot `slot` of the machine as the host hands it to message 3: its
// configuration header and its register window (BAR 5) mapped.  False when the slot is empty.
bool ProbeHostController(int slot, HostController* out);

// Delivers controller interrupts to the core as message 6.  One per bench; requires the
// machine (BenchOptions::on_machine).  Takes over the bench's service of message 1008.
class BenchInterrupts {
public:
    explicit BenchInterrupts(CoreBench& bench);
    ~BenchInterrupts();
    BenchInterrupts(const BenchInterrupts&) = delete;
    BenchInterrupts& operator=(const BenchInterrupts&) = delete;

    // Requests the (shared) interrupt line of the PCI function at `slot`; false when there
    // is no function there or the line cannot be had.
    bool Attach(int slot);
    // Message 6 sent so far, and interrupts that arrived while the core was running.
    uint64_t Delivered() const { return delivered_; }
    uint64_t Deferred() const { return deferred_; }
    // While false, an interrupt masks its line and waits (as with the host's core lock
    // held); set true again, the waiting interrupts are delivered at the next wait.
    void SetEnabled(bool enabled);

    static BenchInterrupts* Current();

private:
    friend struct BenchInterruptsAccess;
    bool OnInterrupt(int line);
    void ServeDelay(uint32_t* block);
    void ReleaseMaskedLines();
    static void ReleaseEvent(void* self);

    CoreBench& bench_;
    std::vector<int> lines_;
    std::vector<int> masked_;
    uint32_t core_busy_ = 0;
    bool enabled_ = true;
    uint64_t release_event_ = 0;
    uint64_t delivered_ = 0;
    uint64_t deferred_ = 0;
};

}  // namespace zd::test

#endif
