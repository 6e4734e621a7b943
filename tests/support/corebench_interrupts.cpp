// The host driver's hardware side on the core bench: PCI controllers for message 3 and
// their interrupts as message 6.
#include "zd/corebench_interrupts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "corebench_interrupts_kernel.h"
#include "sim/devices.h"

namespace zd::test {

namespace {
BenchInterrupts* g_current = nullptr;
}  // namespace

struct BenchInterruptsAccess {
    static bool Dispatch(void* cookie, int irq) { return static_cast<BenchInterrupts*>(cookie)->OnInterrupt(irq); }
};

bool ProbeHostController(int slot, HostController* out) {
    HostController c;
    uint32_t window = 0;
    int irq = -1;
    if (!irq_machine::Probe(slot, c.pciConfig.data(), static_cast<uint32_t>(c.pciConfig.size()), &window, &irq))
        return false;
    c.barAddress[5] = reinterpret_cast<void*>(static_cast<uintptr_t>(window));
    *out = c;
    return true;
}

BenchInterrupts::BenchInterrupts(CoreBench& bench) : bench_(bench) {
    if (g_current != nullptr || !bench.OnMachine()) {
        std::fprintf(stderr, "BenchInterrupts: one per bench, and only on the machine\n");
        std::abort();
    }
    g_current = this;
    irq_machine::SetHandler(&BenchInterruptsAccess::Dispatch);
    bench_.SetHandler(ZD_MSG_DELAY, [this](uint32_t* block) { ServeDelay(block); });
}

BenchInterrupts::~BenchInterrupts() {
    if (release_event_ != 0) sim::CancelEvent(release_event_);
    for (int line : masked_) irq_machine::Unmask(line);
    for (int line : lines_) irq_machine::Free(line, this);
    irq_machine::SetHandler(nullptr);
    CoreBench& bench = bench_;
    bench_.SetHandler(ZD_MSG_DELAY, [&bench](uint32_t* block) { bench.DefaultService(block); });
    g_current = nullptr;
}

BenchInterrupts* BenchInterrupts::Current() { return g_current; }

bool BenchInterrupts::Attach(int slot) {
    const int line = irq_machine::LineOf(slot);
    if (line < 0) return false;
    if (std::find(lines_.begin(), lines_.end(), line) != lines_.end()) return true;  // shared: one handler serves it
    if (!irq_machine::Request(line, this)) return false;
    lines_.push_back(line);
    return true;
}

void BenchInterrupts::SetEnabled(bool enabled) {
    enabled_ = enabled;
    if (enabled_ && !masked_.empty() && release_event_ == 0)
        release_event_ = sim::ScheduleAfter(1, &BenchInterrupts::ReleaseEvent, this);
}

bool BenchInterrupts::OnInterrupt(int line) {
    if (core_busy_ != 0 || !enabled_) {
        // The host holds its core lock: the line stays masked until the core has returned.
        irq_machine::Mask(line);
        masked_.push_back(line);
        deferred_++;
        return true;
    }
    delivered_++;
    bench_.Interrupt();
    return true;
}

void BenchInterrupts::ServeDelay(uint32_t* block) {
    core_busy_++;
    bench_.DefaultService(block);
    core_busy_--;
    // Lines masked meanwhile are let go at the next moment time moves after this wait: no
    // interrupt is taken before the core returns to the host.
    if (core_busy_ == 0 && !masked_.empty() && release_event_ == 0)
        release_event_ = sim::ScheduleAfter(1, &BenchInterrupts::ReleaseEvent, this);
}

void BenchInterrupts::ReleaseMaskedLines() {
    if (core_busy_ != 0 || !enabled_) return;
    std::vector<int> lines;
    lines.swap(masked_);
    for (int line : lines) irq_machine::Unmask(line);
}

void BenchInterrupts::ReleaseEvent(void* self) {
    auto* me = static_cast<BenchInterrupts*>(self);
    me->release_event_ = 0;
    me->ReleaseMaskedLines();
}

}  // namespace zd::test
