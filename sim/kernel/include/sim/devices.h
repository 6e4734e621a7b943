// What a simulated device sees of the machine: the virtual clock and its event queue,
// physical memory for DMA, and the PCI bus with its interrupt lines.
//
// Device models (sim/hw) are written against this header only; the kernel stand-in
// implements it.  Everything here runs on the one simulated CPU: device events fire
// between kernel contexts, or inside udelay/mdelay while the caller keeps the CPU, never
// concurrently with kernel code.
#ifndef SIM_DEVICES_H
#define SIM_DEVICES_H

#include <cstddef>
#include <cstdint>

namespace sim {

// ---- virtual clock ---------------------------------------------------------------------
using Nanos = uint64_t;
constexpr Nanos kMicro = 1000;
constexpr Nanos kMilli = 1000 * kMicro;
constexpr Nanos kSecond = 1000 * kMilli;

// Current virtual time since boot.
Nanos Now();

// One-shot events.  `fn(arg)` runs once the clock reaches `when` (events due at the same
// time run in the order they were scheduled).  Ids are never reused; cancelling a fired
// or unknown id returns false.
using EventFn = void (*)(void* arg);
using EventId = uint64_t;
EventId ScheduleAt(Nanos when, EventFn fn, void* arg);
inline EventId ScheduleAfter(Nanos delay, EventFn fn, void* arg) { return ScheduleAt(Now() + delay, fn, arg); }
bool CancelEvent(EventId id);

// ---- physical memory (bus address == physical address) --------------------------------
// Copies between simulated physical memory and the model.  A range outside the machine's
// memory is a model bug or a driver bug: it is reported (printk at KERN_ERR) and the copy
// is not done; the function then returns false.
bool PhysRead(uint64_t phys, void* dst, size_t bytes);
bool PhysWrite(uint64_t phys, const void* src, size_t bytes);

// ---- PCI ---------------------------------------------------------------------------------
// A PCI function.  The model fills `config` (vendor, device, class, subsystem ids, BARs'
// type bits) before attaching; the bus assigns BAR addresses and answers BAR sizing
// writes from BarSize().  Register accesses through an ioremap window of BAR `bar` arrive
// as MmioRead/MmioWrite with the byte offset inside the BAR and the access width (1, 2, 4).
class PciDevice {
public:
    virtual ~PciDevice() = default;

    uint8_t config[256] = {};

    virtual uint32_t BarSize(int bar) const = 0;  // 0 = BAR not implemented
    virtual uint32_t MmioRead(int bar, uint32_t offset, int width) = 0;
    virtual void MmioWrite(int bar, uint32_t offset, uint32_t value, int width) = 0;
    // Level of the device's interrupt pin.
    virtual bool IrqAsserted() const = 0;
    // Called at simulated system power-off or crash; flush nothing here that a real
    // power loss would lose.
    virtual void PowerOff() {}

    // A model calls this whenever its interrupt level may have changed; the bus
    // re-evaluates the shared line and delivers the interrupt to the handlers.
    void IrqChanged();

    // Filled by the bus at attach time.
    int bus_slot = -1;
    int irq_line = -1;
};

// Plugs `dev` into the bus at `slot` (bus order = probe order), on interrupt line `irq`
// (several functions may share one line).  The bus does not own the device.
void PciAttach(PciDevice* dev, int slot, int irq);
// Removes the function from the bus (surprise removal: later accesses through existing
// windows read all ones and writes are dropped).
void PciDetach(PciDevice* dev);

// Reading helpers for config space fields a model sets up.
inline void PciConfigPut16(PciDevice& d, int off, uint16_t v) {
    d.config[off] = uint8_t(v);
    d.config[off + 1] = uint8_t(v >> 8);
}
inline void PciConfigPut32(PciDevice& d, int off, uint32_t v) {
    for (int i = 0; i < 4; ++i) d.config[off + i] = uint8_t(v >> (8 * i));
}

}  // namespace sim

#endif
