// The PCI bus: functions with configuration space, BAR assignment, drivers and probing,
// register windows and the interrupt lines of the functions.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "state.h"

#include <linux/interrupt.h>
#include <linux/pci.h>
#include <linux/sched.h>
#include <asm/io.h>

namespace sim::detail {
namespace {
// A devfn has five bits for the device number, hence 32 slots on the one bus.
constexpr int kSlots = 32;
constexpr uint32_t kMmioBase = 0xE0000000u;
constexpr uint32_t kMmioEnd = 0xFEC00000u;
// Windows are handed out in whole 64 KB granules and a granule belongs to at most one window, so
// an address finds its window with one division instead of a search.
constexpr uintptr_t kGranule = 1u << 16;
constexpr size_t kGranules = SIM_IO_SIZE / kGranule;

// Ties a device model to the pci_dev that drivers hold. The two part ways on removal: PciDetach
// clears model and present but keeps dev, so a bound driver can still be unbound later. Code that
// uses model has to test present first.
struct Slot {
    PciDevice* model = nullptr;
    pci_dev* dev = nullptr;
    bool present = false;
    bool skip_bars = false;
    int dma_bits = 64;
    int enable_err = 0;
    // Rounded up to a power of two; 0 for a BAR the model lacks and for the upper half of a 64-bit
    // BAR.
    uint32_t bar_size[6] = {};
    // True after an all-ones write to the BAR, until another value is written; meanwhile
    // ReadConfig answers with the size mask.
    bool sizing[6] = {};
};

struct Bus {
    std::array<Slot, kSlots> slots;
    std::vector<pci_driver*> drivers;
    // This mark and next_io only move upward. PciDetach returns no range, so a function attached
    // again gets new addresses.
    uint32_t next_mmio = kMmioBase;
    uint32_t next_io = 0x1000;
    pci_bus bus0;
    // A null entry is a free granule. A window spanning three granules appears here three times,
    // but once in windows, the list PciHalt deletes from.
    IoWindow* granule[kGranules] = {};
    std::vector<IoWindow*> windows;
};
Bus* g_bus = nullptr;

Bus& B() {
    if (!g_bus) Fatal("PCI used before Boot()");
    return *g_bus;
}

// Configuration space is little-endian whatever the host is, so the value is built byte by byte:
// 34 12 78 56 gives 0x56781234.
uint32_t Cfg32(const PciDevice& d, int off) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(d.config[off + i]) << (8 * i);
    return v;
}
uint16_t Cfg16(const PciDevice& d, int off) { return uint16_t(d.config[off] | (d.config[off + 1] << 8)); }

// Comparing s.dev with dev rejects a stale pci_dev whose slot has since been given to another
// function; the slot number alone would reach the new one.
Slot* SlotOf(const pci_dev* dev) {
    if (!dev || dev->sim_slot < 0 || dev->sim_slot >= kSlots) return nullptr;
    Slot& s = B().slots[static_cast<size_t>(dev->sim_slot)];
    return s.dev == dev ? &s : nullptr;
}

// Places the BARs in index order from the bus-wide marks and mirrors each result into both the
// model's configuration space and dev->resource. PciAttach has to set s.model and s.dev before
// calling it.
void AssignBars(Slot& s) {
    Bus& b = B();
    pci_dev* dev = s.dev;
    for (int i = 0; i < 6; ++i) {
        uint32_t size = s.model->BarSize(i);
        int off = PCI_BASE_ADDRESS_0 + 4 * i;
        uint32_t type = Cfg32(*s.model, off);
        bool io = type & PCI_BASE_ADDRESS_SPACE_IO;
        type &= io ? 0x3u : 0xfu;
        if (size == 0) continue;
        // A BAR decodes a power of two, at least 4 bytes of I/O or 16 of memory; a model size of
        // 5000 becomes 8192.
        uint32_t sz = io ? 4 : 16;
        while (sz < size) sz <<= 1;
        // Recorded before the skip_bars test, so a BAR left without an address still answers the
        // sizing protocol.
        s.bar_size[i] = sz;
        if (s.skip_bars) continue;
        uint32_t& next = io ? b.next_io : b.next_mmio;
        // A BAR must be aligned to its own size. With next at 0xE0000100 and sz 0x1000, addr
        // becomes 0xE0001000 and next then moves to 0xE0002000.
        uint32_t addr = (next + sz - 1) & ~(sz - 1);
        if (!io && (uint64_t(addr) + sz > kMmioEnd)) Fatal("PCI memory space exhausted at slot %d BAR %d", dev->sim_slot, i);
        next = addr + sz;
        PciConfigPut32(*s.model, off, addr | type);
        dev->resource[i].start = addr;
        dev->resource[i].end = addr + sz - 1;
        dev->resource[i].flags = io ? IORESOURCE_IO : (IORESOURCE_MEM | ((type & 8) ? IORESOURCE_PREFETCH : 0));
        // A 64-bit BAR takes two registers. Addresses here stay below 4 GB, so the upper register
        // is zeroed and the loop steps over it rather than treating it as a BAR of its own.
        if (!io && (type & 0x6) == PCI_BASE_ADDRESS_MEM_TYPE_64 && i < 5) {
            PciConfigPut32(*s.model, off + 4, 0);
            ++i;
        }
    }
}

bool Matches(unsigned want, unsigned have) { return want == PCI_ANY_ID || want == have; }

// Clears the granules before deleting the window, since the register accessors find windows
// through that table and would otherwise follow a dangling pointer.
void ReleaseWindow(IoWindow* w) {
    Bus& b = B();
    size_t first = (w->vbase - SIM_IO_BASE) / kGranule;
    for (size_t i = 0; i < w->granules; ++i) b.granule[first + i] = nullptr;
    b.windows.erase(std::find(b.windows.begin(), b.windows.end(), w));
    delete w;
}

// All ones is what a PCI read returns when no device answers; the same value serves as the mask
// for an access width.
uint32_t Ones(int width) { return width == 4 ? 0xffffffffu : width == 2 ? 0xffffu : 0xffu; }

// Accesses must be naturally aligned and end within the 256 bytes. A misaligned or out-of-range
// one returns an error and leaves *val untouched, while a read of an absent function succeeds with
// all ones.
int ReadConfig(pci_dev* dev, int where, int width, uint32_t* val) {
    if (where < 0 || where + width > 256 || (where & (width - 1))) return PCIBIOS_BAD_REGISTER_NUMBER;
    *val = Ones(width);
    Slot* s = SlotOf(dev);
    if (!s || !s->present) return 0;  // a vanished function answers all ones
    uint32_t v = 0;
    for (int i = 0; i < width; ++i) v |= uint32_t(s->model->config[where + i]) << (8 * i);
    int bar = (where - PCI_BASE_ADDRESS_0) / 4;
    if (where >= PCI_BASE_ADDRESS_0 && where < PCI_BASE_ADDRESS_0 + 24 && s->sizing[bar]) {
        uint32_t reg = Cfg32(*s->model, PCI_BASE_ADDRESS_0 + 4 * bar);
        bool io = reg & 1;
        uint32_t sz = s->bar_size[bar];
        // Address bits below the size read as zero and the type bits are kept: a 4 KB BAR holding
        // 0xE0001008 answers 0xFFFFF008. The shift then picks out the part asked for, so a byte
        // read at offset 1 of that BAR yields 0xF0.
        uint32_t sized = sz ? (~(sz - 1) | (reg & (io ? 0x3u : 0xfu))) : 0;
        int shift = 8 * (where & 3);
        v = (sized >> shift) & Ones(width);
    }
    *val = v;
    return 0;
}

// Writes to an absent function or to a read-only register are dropped but still report success.
// BARs get their own path because their low bits are fixed and dev->resource has to follow the
// address.
int WriteConfig(pci_dev* dev, int where, int width, uint32_t val) {
    if (where < 0 || where + width > 256 || (where & (width - 1))) return PCIBIOS_BAD_REGISTER_NUMBER;
    Slot* s = SlotOf(dev);
    if (!s || !s->present) return 0;
    // Identity registers are read-only.
    if (where < PCI_COMMAND || (where >= PCI_CLASS_REVISION && where < PCI_CACHE_LINE_SIZE) ||
        (where >= PCI_SUBSYSTEM_VENDOR_ID && where < PCI_ROM_ADDRESS) || where == PCI_HEADER_TYPE ||
        where == PCI_INTERRUPT_PIN)
        return 0;
    if (where >= PCI_BASE_ADDRESS_0 && where < PCI_BASE_ADDRESS_0 + 24) {
        int bar = (where - PCI_BASE_ADDRESS_0) / 4;
        int off = PCI_BASE_ADDRESS_0 + 4 * bar;
        uint32_t reg = Cfg32(*s->model, off);
        uint32_t full = reg;
        int shift = 8 * (where & 3);
        uint32_t mask = Ones(width) << shift;
        // A byte or word write is merged into the stored register first, so the tests below work
        // on a whole 32-bit value.
        full = (full & ~mask) | ((val << shift) & mask);
        bool io = reg & 1;
        uint32_t tmask = io ? 0x3u : 0xfu;
        uint32_t sz = s->bar_size[bar];
        // The type bits are ignored in this test. The stored address is left as it was, so the
        // model never sees the probe value.
        if ((full | tmask) == 0xffffffffu) {
            s->sizing[bar] = true;
            return 0;
        }
        s->sizing[bar] = false;
        // Bits the BAR does not decode are dropped: 0xE0001234 written to a 4 KB memory BAR is
        // stored as 0xE0001000 plus its type bits. Address 0 also clears the resource end, and
        // sim_ioremap skips a resource that starts at 0.
        uint32_t addr = sz ? (full & ~(sz - 1) & ~tmask) : 0;
        PciConfigPut32(*s->model, off, addr | (reg & tmask));
        if (sz) {
            dev->resource[bar].start = addr;
            dev->resource[bar].end = addr ? addr + sz - 1 : 0;
        }
        return 0;
    }
    for (int i = 0; i < width; ++i) s->model->config[where + i] = uint8_t(val >> (8 * i));
    return 0;
}

}  // namespace

void PciBoot() {
    if (g_bus) Fatal("PCI booted twice");
    g_bus = new Bus();
    g_bus->bus0.number = 0;
    INIT_LIST_HEAD(&g_bus->bus0.devices);
}

// Windows that were never unmapped are freed here too. Clearing g_bus makes the functions that
// test it treat the bus as absent.
void PciHalt() {
    if (!g_bus) return;
    for (IoWindow* w : g_bus->windows) delete w;
    delete g_bus;
    g_bus = nullptr;
}

void PciPowerOffAll() {
    if (!g_bus) return;
    for (Slot& s : g_bus->slots)
        if (s.present && s.model) s.model->PowerOff();
}

// Functions may share a line, so the level is the OR of their outputs: it stays high until the
// last asserting function lets go.
bool LineLevel(int irq) {
    if (!g_bus) return false;
    for (Slot& s : g_bus->slots)
        if (s.present && s.model && s.model->irq_line == irq && s.model->IrqAsserted()) return true;
    return false;
}

// Runs from the highest slot down and calls one hook per device, the PCI-specific one if present,
// else the generic one. It tests dev rather than present, so a driver still bound to a detached
// function is called as well.
void DeviceShutdownAll() {
    for (int i = kSlots - 1; i >= 0; --i) {
        Slot& s = B().slots[static_cast<size_t>(i)];
        if (!s.dev || !s.dev->driver) continue;
        pci_driver* drv = s.dev->driver;
        if (drv->shutdown) {
            drv->shutdown(s.dev);
        } else if (drv->driver.shutdown) {
            drv->driver.shutdown(&s.dev->dev);
        }
    }
}

}  // namespace sim::detail

using namespace sim::detail;

// ---- device side ----------------------------------------------------------------------------------

namespace sim {

void PciDevice::IrqChanged() { MarkIrqLineDirty(irq_line); }

// Fills the slot and builds the pci_dev from the model's configuration bytes, so the model must
// have set its IDs, class and BAR type bits beforehand. Drivers are not probed here;
// pci_register_driver does that.
void PciAttach(PciDevice* model, int slot, int irq) {
    Bus& b = B();
    if (slot < 0 || slot >= kSlots) Fatal("PCI slot %d out of range", slot);
    if (irq < 0 || irq >= NR_IRQS) Fatal("PCI irq %d out of range", irq);
    Slot& s = b.slots[static_cast<size_t>(slot)];
    if (s.present) Fatal("PCI slot %d is occupied", slot);
    // These settings can be made before the function exists, so they are carried across the reset
    // of the slot.
    bool skip = s.skip_bars;
    int bits = s.dma_bits, err = s.enable_err;
    s = Slot();
    s.skip_bars = skip;
    s.dma_bits = bits;
    s.enable_err = err;
    s.model = model;
    s.present = true;
    pci_dev* dev = InternalNew<pci_dev>();
    s.dev = dev;
    dev->sim_slot = slot;
    dev->bus = &b.bus0;
    dev->devfn = PCI_DEVFN(slot, 0);
    dev->vendor = Cfg16(*model, PCI_VENDOR_ID);
    dev->device = Cfg16(*model, PCI_DEVICE_ID);
    dev->subsystem_vendor = Cfg16(*model, PCI_SUBSYSTEM_VENDOR_ID);
    dev->subsystem_device = Cfg16(*model, PCI_SUBSYSTEM_ID);
    dev->revision = model->config[PCI_REVISION_ID];
    // The dword holds the revision in its low byte and the class above it: 0x02000010 gives class
    // 0x020000, with revision 0x10.
    dev->class_ = Cfg32(*model, PCI_CLASS_REVISION) >> 8;
    dev->hdr_type = model->config[PCI_HEADER_TYPE];
    if (!model->config[PCI_INTERRUPT_PIN]) model->config[PCI_INTERRUPT_PIN] = 1;
    dev->pin = model->config[PCI_INTERRUPT_PIN];
    model->config[PCI_INTERRUPT_LINE] = uint8_t(irq);
    dev->irq = static_cast<unsigned>(irq);
    dev->dma_mask = DMA_32BIT_MASK;
    dev->dev.dma_mask = &dev->dma_mask;
    dev->dev.coherent_dma_mask = DMA_32BIT_MASK;
    snprintf(dev->slot_name, sizeof(dev->slot_name), "0000:00:%02x.0", slot);
    snprintf(dev->dev.bus_id, sizeof(dev->dev.bus_id), "0000:00:%02x.0", slot);
    INIT_LIST_HEAD(&dev->global_list);
    INIT_LIST_HEAD(&dev->bus_list);
    AssignBars(s);
    model->bus_slot = slot;
    model->irq_line = irq;
    // Comes after irq_line is set, because LineLevel matches models by that field and the new one
    // may already be asserting.
    MarkIrqLineDirty(irq);
}

// Models surprise removal. The pci_dev and its driver binding stay, so the driver's later calls
// still find the slot and get all ones from configuration reads.
void PciDetach(PciDevice* model) {
    Bus& b = B();
    for (Slot& s : b.slots) {
        if (s.model != model || !s.present) continue;
        s.present = false;
        s.model = nullptr;
        // The windows stay mapped until iounmap but go dead for good, so a function attached to
        // this slot later cannot be reached through an old pointer.
        for (IoWindow* w : b.windows)
            if (w->slot == model->bus_slot) w->live = false;
        MarkIrqLineDirty(model->irq_line);
        return;
    }
}

// This and the next two setters throw on a bad slot through at(). BARs are placed during
// PciAttach, so skip_bars has to be set before it; the other two settings are read at each call
// that uses them.
void PciLeaveBarsUnassigned(int slot) { B().slots.at(static_cast<size_t>(slot)).skip_bars = true; }
void PciLimitDmaMask(int slot, int bits) { B().slots.at(static_cast<size_t>(slot)).dma_bits = bits; }
void PciFailEnable(int slot, int err) { B().slots.at(static_cast<size_t>(slot)).enable_err = err; }

}  // namespace sim

// ---- register windows -----------------------------------------------------------------------------

void* sim_ioremap(unsigned long phys, unsigned long size, const char* file, int line, const char* func) {
    sim::AllocSite site{file, line, func};
    int idx;
    if (size == 0) return nullptr;
    if (ShouldFailAlloc(sim::Allocator::kIoremap, &site, size, &idx)) return nullptr;
    Bus& b = B();
    int slot = -1, bar = -1;
    // The whole range has to lie inside a single memory BAR; one that runs past the end of a BAR
    // does not match.
    for (int i = 0; i < kSlots && slot < 0; ++i) {
        Slot& s = b.slots[static_cast<size_t>(i)];
        if (!s.dev) continue;
        for (int r = 0; r < 6; ++r) {
            const resource& res = s.dev->resource[r];
            if (!(res.flags & IORESOURCE_MEM) || !res.start) continue;
            if (phys >= res.start && phys + size - 1 <= res.end) {
                slot = i;
                bar = r;
                break;
            }
        }
    }
    // RAM is refused. Any other address outside the BARs still gets a window, but a dead one that
    // reads as all ones.
    if (slot < 0 && phys < (uint64_t(num_physpages) << PAGE_SHIFT)) {
        printk(KERN_ERR "ioremap: refusing to map RAM at %#lx\n", phys);
        return nullptr;
    }
    unsigned long page_off = phys & (PAGE_SIZE - 1);
    // The offset within the page counts toward the space needed: 0x10000 bytes starting at page
    // offset 0x10 take 2 granules, not 1.
    size_t granules = (page_off + size + kGranule - 1) / kGranule;
    size_t run = 0, first = 0;
    for (size_t i = 0; i < kGranules; ++i) {
        if (b.granule[i]) {
            run = 0;
            continue;
        }
        // First fit: first remembers where the current free run began, and a used granule resets
        // the run.
        if (run++ == 0) first = i;
        if (run == granules) break;
    }
    if (run < granules) {
        printk(KERN_ERR "ioremap: no room for a window of %lu bytes\n", size);
        return nullptr;
    }
    IoWindow* w = new IoWindow();
    w->vbase = SIM_IO_BASE + first * kGranule;
    w->vstart = w->vbase + page_off;
    w->length = static_cast<uint32_t>(size);
    w->slot = slot;
    w->bar = bar;
    // The window keeps an offset into the BAR instead of a physical address, so moving the BAR
    // afterwards does not redirect it.
    w->bar_offset = slot >= 0 ? static_cast<uint32_t>(phys - b.slots[static_cast<size_t>(slot)].dev->resource[bar].start) : 0;
    w->granules = static_cast<uint32_t>(granules);
    w->live = slot >= 0;
    for (size_t i = 0; i < granules; ++i) b.granule[first + i] = w;
    b.windows.push_back(w);
    LeakAdjust(&sim::LeakCounters::ioremaps, 1);
    return reinterpret_cast<void*>(w->vstart);
}

// Accepts just the exact pointer sim_ioremap returned; one into the middle of a window is reported
// and nothing is released.
void iounmap(volatile void* addr) {
    uintptr_t a = reinterpret_cast<uintptr_t>(addr);
    // The subtraction is unsigned, so an address below SIM_IO_BASE wraps to a huge value and fails
    // this one test too.
    if (a - SIM_IO_BASE >= SIM_IO_SIZE) {
        printk(KERN_ERR "iounmap: bad address %p\n", (void*)addr);
        return;
    }
    IoWindow* w = B().granule[(a - SIM_IO_BASE) / kGranule];
    if (!w || w->vstart != a) {
        printk(KERN_ERR "iounmap: bad address %p\n", (void*)addr);
        return;
    }
    ReleaseWindow(w);
    LeakAdjust(&sim::LeakCounters::ioremaps, -1);
}

// Each read costs simulated time, which lets a driver's polling loop make progress. The clock
// moves before the window lookup, so the lookup sees whatever the due work changed.
u32 sim_mmio_read(uintptr_t a, int width) {
    g_now += g_machine->cfg.mmio_read_cost;
    if (g_now >= g_next_due) SlowClockPath();
    IoWindow* w = g_bus ? g_bus->granule[(a - SIM_IO_BASE) / kGranule] : nullptr;
    if (!w || a < w->vstart || a + static_cast<unsigned>(width) > w->vstart + w->length) {
        printk(KERN_ERR "sim: %d-byte register read at %#lx outside any ioremap window\n", width, (unsigned long)a);
        return Ones(width);
    }
    if (!w->live) return Ones(width);
    Slot& s = g_bus->slots[static_cast<size_t>(w->slot)];
    if (!s.present || !s.model) return Ones(width);
    uint32_t off = w->bar_offset + static_cast<uint32_t>(a - w->vstart);
    // The BAR was rounded up, so a window can reach past the model's registers: with 0x900 bytes
    // in a 0x1000 BAR, a read at 0x900 gives all ones and the model is not called.
    if (off + static_cast<unsigned>(width) > s.model->BarSize(w->bar)) return Ones(width);
    return s.model->MmioRead(w->bar, off, width) & Ones(width);
}

// Applies the same tests as sim_mmio_read but charges no time, and a write that reaches no device
// vanishes.
void sim_mmio_write(uintptr_t a, u32 value, int width) {
    IoWindow* w = g_bus ? g_bus->granule[(a - SIM_IO_BASE) / kGranule] : nullptr;
    if (!w || a < w->vstart || a + static_cast<unsigned>(width) > w->vstart + w->length) {
        printk(KERN_ERR "sim: %d-byte register write at %#lx outside any ioremap window\n", width, (unsigned long)a);
        return;
    }
    if (!w->live) return;
    Slot& s = g_bus->slots[static_cast<size_t>(w->slot)];
    if (!s.present || !s.model) return;
    uint32_t off = w->bar_offset + static_cast<uint32_t>(a - w->vstart);
    if (off + static_cast<unsigned>(width) > s.model->BarSize(w->bar)) return;
    s.model->MmioWrite(w->bar, off, value & Ones(width), width);
}

// ---- drivers ---------------------------------------------------------------------------------------

const struct pci_device_id* pci_match_device(const struct pci_device_id* ids, const struct pci_dev* dev) {
    // The table ends at an entry with vendor, subvendor and class_mask all zero. The class is
    // compared under its mask: class_ 0x020000 with mask 0xffff00 accepts any 0x0200xx device.
    for (; ids && (ids->vendor || ids->subvendor || ids->class_mask); ++ids) {
        if (Matches(ids->vendor, dev->vendor) && Matches(ids->device, dev->device) &&
            Matches(ids->subvendor, dev->subsystem_vendor) && Matches(ids->subdevice, dev->subsystem_device) &&
            !((ids->class_ ^ dev->class_) & ids->class_mask))
            return ids;
    }
    return nullptr;
}

// Offers the driver every present function that has no driver yet, in slot order. A failed probe
// leaves that function free for another driver and does not change the return value.
int pci_register_driver(struct pci_driver* drv) {
    Bus& b = B();
    if (!drv->driver.name) drv->driver.name = drv->name;
    b.drivers.push_back(drv);
    for (Slot& s : b.slots) {
        if (!s.present || !s.dev || s.dev->driver) continue;
        const pci_device_id* id = pci_match_device(drv->id_table, s.dev);
        if (!id) continue;
        // Bound before probe runs, so the probe can already see its driver through dev; a negative
        // result undoes both pointers.
        s.dev->driver = drv;
        s.dev->dev.driver = &drv->driver;
        int err = drv->probe ? drv->probe(s.dev, id) : -ENODEV;
        if (err < 0) {
            s.dev->driver = nullptr;
            s.dev->dev.driver = nullptr;
        }
    }
    return 0;
}

// Does not test present, so remove also runs for a function that was detached while bound.
void pci_unregister_driver(struct pci_driver* drv) {
    Bus& b = B();
    for (Slot& s : b.slots) {
        if (!s.dev || s.dev->driver != drv) continue;
        if (drv->remove) drv->remove(s.dev);
        s.dev->driver = nullptr;
        s.dev->dev.driver = nullptr;
    }
    std::erase(b.drivers, drv);
}

struct pci_dev* pci_dev_get(struct pci_dev* dev) {
    if (dev) {
        atomic_inc(&dev->refcount);
        LeakAdjust(&sim::LeakCounters::pci_dev_refs, 1);
    }
    return dev;
}

// Dropping the last reference frees nothing; the count exists to catch unbalanced calls and feed
// the leak counter.
void pci_dev_put(struct pci_dev* dev) {
    if (!dev) return;
    if (atomic_read(&dev->refcount) <= 0) panic("BUG: pci_dev_put of %s without a reference", dev->slot_name);
    atomic_dec(&dev->refcount);
    LeakAdjust(&sim::LeakCounters::pci_dev_refs, -1);
}

namespace {
// The search resumes after from's slot number, so it works even if that function has been
// detached. From slot 31 the loop does not run and the result is null.
pci_dev* FindNext(unsigned v, unsigned d, unsigned sv, unsigned sd, const pci_dev* from) {
    Bus& b = B();
    int start = from ? from->sim_slot + 1 : 0;
    for (int i = start; i < kSlots; ++i) {
        Slot& s = b.slots[static_cast<size_t>(i)];
        if (!s.present || !s.dev) continue;
        pci_dev* dev = s.dev;
        if (Matches(v, dev->vendor) && Matches(d, dev->device) && Matches(sv, dev->subsystem_vendor) &&
            Matches(sd, dev->subsystem_device))
            return dev;
    }
    return nullptr;
}
}  // namespace

// Consumes the reference on from and returns one on the result, so a loop run until null is
// balanced, while a caller that leaves early owns the last device and must put it.
struct pci_dev* pci_get_subsys(unsigned int vendor, unsigned int device, unsigned int ss_vendor, unsigned int ss_device,
                               struct pci_dev* from) {
    pci_dev* dev = FindNext(vendor, device, ss_vendor, ss_device, from);
    pci_dev_get(dev);
    pci_dev_put(from);
    return dev;
}

struct pci_dev* pci_get_device(unsigned int vendor, unsigned int device, struct pci_dev* from) {
    return pci_get_subsys(vendor, device, PCI_ANY_ID, PCI_ANY_ID, from);
}

// Takes and drops no references, unlike pci_get_subsys.
struct pci_dev* pci_find_subsys(unsigned int vendor, unsigned int device, unsigned int ss_vendor,
                                unsigned int ss_device, const struct pci_dev* from) {
    return FindNext(vendor, device, ss_vendor, ss_device, from);
}

struct pci_dev* pci_find_device(unsigned int vendor, unsigned int device, const struct pci_dev* from) {
    return FindNext(vendor, device, PCI_ANY_ID, PCI_ANY_ID, from);
}

// The error set with PciFailEnable is returned before the command register is touched, so a failed
// enable leaves the device as it was.
int pci_enable_device(struct pci_dev* dev) {
    Slot* s = SlotOf(dev);
    if (!s || !s->present) return -ENODEV;
    if (s->enable_err) return s->enable_err;
    uint32_t cmd;
    ReadConfig(dev, PCI_COMMAND, 2, &cmd);
    cmd |= PCI_COMMAND_MEMORY;
    for (int i = 0; i < 6; ++i)
        if (dev->resource[i].flags & IORESOURCE_IO) cmd |= PCI_COMMAND_IO;
    WriteConfig(dev, PCI_COMMAND, 2, cmd);
    dev->is_enabled = 1;
    return 0;
}

// Also clears bus mastering, so a driver that enables the device again has to call pci_set_master
// again.
void pci_disable_device(struct pci_dev* dev) {
    uint32_t cmd;
    ReadConfig(dev, PCI_COMMAND, 2, &cmd);
    WriteConfig(dev, PCI_COMMAND, 2, cmd & ~uint32_t(PCI_COMMAND_MEMORY | PCI_COMMAND_IO | PCI_COMMAND_MASTER));
    dev->is_enabled = 0;
}

void pci_set_master(struct pci_dev* dev) {
    uint32_t cmd;
    ReadConfig(dev, PCI_COMMAND, 2, &cmd);
    WriteConfig(dev, PCI_COMMAND, 2, cmd | PCI_COMMAND_MASTER);
    dev->is_busmaster = 1;
}

// Masks narrower than 24 bits are refused. With dma_bits at 32, 0xffffffff passes and a 64-bit
// mask fails; the test for 64 avoids an undefined full-width shift.
int pci_dma_supported(struct pci_dev* dev, u64 mask) {
    if (mask < 0x00ffffffULL) return 0;
    Slot* s = SlotOf(dev);
    int bits = s ? s->dma_bits : 64;
    return bits >= 64 || mask <= ((1ULL << bits) - 1);
}

int pci_set_dma_mask(struct pci_dev* dev, u64 mask) {
    if (!pci_dma_supported(dev, mask)) return -EIO;
    dev->dma_mask = mask;
    return 0;
}

int pci_set_consistent_dma_mask(struct pci_dev* dev, u64 mask) {
    if (!pci_dma_supported(dev, mask)) return -EIO;
    dev->dev.coherent_dma_mask = mask;
    return 0;
}

// Regions are not tracked, so two drivers asking for the same device both succeed.
int pci_request_regions(struct pci_dev*, const char*) { return 0; }
void pci_release_regions(struct pci_dev*) {}

int pci_read_config_byte(struct pci_dev* dev, int where, u8* val) {
    uint32_t v;
    int r = ReadConfig(dev, where, 1, &v);
    *val = static_cast<u8>(v);
    return r;
}
int pci_read_config_word(struct pci_dev* dev, int where, u16* val) {
    uint32_t v;
    int r = ReadConfig(dev, where, 2, &v);
    *val = static_cast<u16>(v);
    return r;
}
int pci_read_config_dword(struct pci_dev* dev, int where, u32* val) { return ReadConfig(dev, where, 4, val); }
int pci_write_config_byte(struct pci_dev* dev, int where, u8 val) { return WriteConfig(dev, where, 1, val); }
int pci_write_config_word(struct pci_dev* dev, int where, u16 val) { return WriteConfig(dev, where, 2, val); }
int pci_write_config_dword(struct pci_dev* dev, int where, u32 val) { return WriteConfig(dev, where, 4, val); }
