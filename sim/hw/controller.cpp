// The controller as a PCI function: configuration space, register window decode,
// adapter-wide registers (PLL, LEDs, EEPROM, flash window), interrupt pin.
#include <sim/hw/controller.h>

#include "port.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace sim::hw {
namespace {

// Width 1 gives 0xFF and width 2 gives 0xFFFF. Width 4 is handled apart because shifting a 32-bit
// value by 32 is undefined.
uint32_t WidthMask(int width) { return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1; }

void Put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// For errors in the calling code, not in the simulated host: it ends the process.
[[noreturn]] void Misuse(const char* what, int port) {
    std::fprintf(stderr, "sim/hw controller: %s (port %d)\n", what, port);
    std::abort();
}

uint64_t DerivedSerial(const std::string& path) {
    // Stable for a given file; a board without files gets a per-process sequence.
    static uint64_t sequence = 0;
    // FNV-1a over the absolute path, so a relative name gives the same serial as its absolute
    // form.
    uint64_t h = 0xcbf29ce484222325ull;
    if (path.empty()) {
        h ^= ++sequence;
        h *= 0x100000001b3ull;
    } else {
        for (unsigned char c : std::filesystem::absolute(path).string()) {
            h ^= c;
            h *= 0x100000001b3ull;
        }
    }
    // Zero is kept out because a configured serial of 0 means "derive one".
    return h ? h : 1;
}

// The inverse of what PortsFromEeprom reads back; any count other than 8 or 6 is stored as code 1.
uint8_t PortCode(int ports) {
    switch (ports) {
    case 8: return 2;
    case 6: return 3;
    default: return 1;
    }
}

}  // namespace

// ---- BIOS parameter block ----------------------------------------------------------------

std::array<uint8_t, kBiosBlockBytes> EncodeBiosParams(const BiosParams& p) {
    // Bytes that no field below covers stay zero.
    std::array<uint8_t, kBiosBlockBytes> b{};
    for (int i = 0; i < 4; ++i) b[bios::kSignature + uint32_t(i)] = uint8_t(kBiosSignature >> (8 * i));
    Put16(&b[bios::kVersion], p.version);
    Put16(&b[bios::kMaster], p.master ? 1 : 0);
    Put16(&b[bios::kAdapterCount], p.adapter_count);
    std::copy(p.host_block.begin(), p.host_block.end(), b.begin() + bios::kHostBlock);
    return b;
}

// The block is padded with zeros to a full sector. WriteDurable puts it straight into the image,
// so it does not depend on the drive's write cache being flushed.
void WriteVrParamSector(Drive& drive, const BiosParams& p) {
    std::array<uint8_t, kSectorBytes> sector{};
    auto block = EncodeBiosParams(p);
    std::copy(block.begin(), block.end(), sector.begin());
    drive.WriteDurable(kVrParamLba, 1, sector.data());
}

// ---- command log -------------------------------------------------------------------------

uint64_t CommandLog::Add(const CommandRecord& r) {
    entries_.push_back(r);
    // The record's own seq is replaced, so numbers in the log are consecutive; End relies on that.
    entries_.back().seq = next_;
    if (entries_.size() > kCapacity) entries_.pop_front();
    return next_++;
}

void CommandLog::End(uint64_t seq, CommandRecord::Outcome outcome, Nanos when, uint8_t status,
                     uint8_t error) {
    // A command can end after its record was pushed out by newer ones or cleared; that is ignored.
    if (seq == 0 || entries_.empty() || seq < entries_.front().seq) return;
    // Consecutive numbers make the distance to the front the index: with 40 at the front, 43 is
    // entry 3.
    const uint64_t i = seq - entries_.front().seq;
    if (i >= entries_.size()) return;
    CommandRecord& r = entries_[i];
    r.outcome = outcome;
    r.ended = when;
    r.status = status;
    r.error = error;
}

// ---- controller ----------------------------------------------------------------------------

Controller::Controller(ControllerConfig settings) : cfg_(std::move(settings)) {
    const bool za = cfg_.chip == Chip::kZa0241;
    if (za) {
        // A configured serial wins over a derived one, but both serve only as input to the default
        // EEPROM contents below.
        const uint64_t serial = cfg_.serial ? cfg_.serial : DerivedSerial(cfg_.eeprom_file);
        const int ports = cfg_.ports;
        // The callback fills in default contents. It captures locals of this block by reference,
        // so it must not run after the constructor has left the block.
        eeprom_ = std::make_unique<NvStore>(cfg_.eeprom_file, eeprom::kSize, 0xFF, [&](std::vector<uint8_t>& e) {
            const uint8_t header[] = {0x55, 0x2F, 0x18, 0x05, 0x00};
            std::copy(std::begin(header), std::end(header), e.begin());
            for (int i = 0; i < 8; ++i) e[eeprom::kSerial + size_t(i)] = uint8_t(serial >> (8 * i));
            // Eight ports give 0x0A, six give 0x0B, any other count 0x09.
            e[eeprom::kPortConfig] = uint8_t(0x08 | PortCode(ports));
        });
        // Port count and serial are read back from the store, so what the EEPROM holds decides,
        // not the configuration.
        port_count_ = PortsFromEeprom((*eeprom_)[eeprom::kPortConfig]);
        for (int i = 0; i < 8; ++i) serial_ |= uint64_t((*eeprom_)[eeprom::kSerial + size_t(i)]) << (8 * i);
        BiosParams bios;
        bios.master = cfg_.bios_master;
        bios.adapter_count = cfg_.bios_adapter_count;
        flash_ = std::make_unique<Flash>(cfg_.flash_part, cfg_.flash_file, [&](std::vector<uint8_t>& f) {
            f[0] = 0x55;  // option ROM header
            f[1] = 0xAA;
            auto block = EncodeBiosParams(bios);
            // A flash part too small for the parameter block is left without one.
            if (kBiosFlashOffset + block.size() <= f.size())
                std::copy(block.begin(), block.end(), f.begin() + kBiosFlashOffset);
        });
        // All port objects exist even on a board with fewer ports, so their registers still
        // answer; Plug checks against port_count_ instead.
        ports_built_ = kMaxPorts;
    } else {
        port_count_ = 4;
        ports_built_ = 4;
        serial_ = cfg_.serial ? cfg_.serial : DerivedSerial("");
    }
    for (int i = 0; i < ports_built_; ++i) ports_[size_t(i)] = std::make_unique<Port>(*this);

    const uint16_t vendor = za ? (cfg_.board_ids ? pci::kVendorBoard : pci::kVendorChip) : pci::kVendorBoard;
    const uint16_t device = za ? (cfg_.board_ids ? pci::kDeviceZa0241Alt : pci::kDeviceZa0241) : pci::kDeviceVr6600;
    PciConfigPut16(*this, pci::kCfgVendor, vendor);
    PciConfigPut16(*this, pci::kCfgDevice, device);
    config[pci::kCfgRevision] = za ? 0x01 : 0x02;
    config[pci::kCfgProgIf] = 0x00;
    config[pci::kCfgSubclass] = za ? 0x04 : 0x06;  // RAID controller / SATA controller
    config[pci::kCfgClass] = 0x01;                  // mass storage
    config[pci::kCfgHeaderType] = 0x00;
    PciConfigPut32(*this, pci::kCfgBar0 + 4 * pci::kRegisterBar, 0);  // 32-bit memory BAR
    PciConfigPut16(*this, pci::kCfgSubsysVendor, pci::kVendorBoard);
    PciConfigPut16(*this, pci::kCfgSubsysDevice, za ? pci::kSubsysZa0241 : pci::kSubsysVr6600);
    // Pin 1 is INTA#.
    config[pci::kCfgIntPin] = 1;
}

// Ports are halted while the controller is still whole. After Vanish attached_ is false, so the
// function is not detached twice.
Controller::~Controller() {
    for (auto& p : ports_)
        if (p) p->Halt();
    if (attached_) PciDetach(this);
}

void Controller::Attach(int slot, int irq) {
    PciAttach(this, slot, irq);
    attached_ = true;
}

// Each port is halted before its drive loses power and with it the cached writes. The function
// stays attached to the bus, but registers now read as all ones.
void Controller::PowerOff() {
    for (auto& p : ports_) {
        if (!p) continue;
        p->Halt();
        if (p->drive()) p->drive()->PowerLoss();
    }
    gone_ = true;
    irq_level_ = false;
}

// Models removal from the bus: unlike PowerOff it announces a falling interrupt and detaches, and
// the drives do not get a PowerLoss.
void Controller::Vanish() {
    for (auto& p : ports_)
        if (p) p->Halt();
    gone_ = true;
    if (irq_level_) {
        irq_level_ = false;
        if (bus_slot >= 0) IrqChanged();
    }
    if (attached_) {
        attached_ = false;
        PciDetach(this);
    }
}

// Checks against the ports that were built, which can be more than port_count_.
Port* Controller::PortAt(int port) const {
    return port >= 0 && port < ports_built_ ? ports_[size_t(port)].get() : nullptr;
}

uint32_t Controller::BarSize(int bar) const { return bar == pci::kRegisterBar ? pci::kRegisterBarSize : 0; }

uint32_t Controller::MmioRead(int bar, uint32_t offset, int width) {
    // An absent PCI device reads as all ones, cut to the access width: 0xFFFF for two bytes.
    if (gone_ || bar != pci::kRegisterBar) return WidthMask(width);
    // The PLL register is tested for by name so that it reaches ReadGlobal even where its offset
    // falls into a port's window.
    if (offset < kMaxPorts * kPortStride && (offset & ~3u) != global::kPll) {
        Port* p = PortAt(int(offset / kPortStride));
        return p ? p->Read(offset % kPortStride, width) : 0;
    }
    // Global registers are read as whole words and the wanted bytes shifted down: one byte at
    // offset 2 of a register is bits 16 to 23.
    return (ReadGlobal(offset & ~3u) >> (8 * (offset & 3))) & WidthMask(width);
}

void Controller::MmioWrite(int bar, uint32_t offset, uint32_t value, int width) {
    if (gone_ || bar != pci::kRegisterBar) return;
    if (offset < kMaxPorts * kPortStride && (offset & ~3u) != global::kPll) {
        if (Port* p = PortAt(int(offset / kPortStride))) p->Write(offset % kPortStride, value, width);
        return;
    }
    const uint32_t reg = offset & ~3u;
    const uint32_t shift = 8 * (offset & 3);
    const uint32_t mask = WidthMask(width) << shift;
    // A narrow write becomes a full one by merging with the current value. Writing byte 0xAB at
    // offset 1 uses the mask 0xFF00 and leaves the other three bytes as ReadGlobal returns them.
    WriteGlobal(reg, (ReadGlobal(reg) & ~mask) | ((value << shift) & mask));
}

// The pin is the OR of all ports' pending causes. IrqChanged is called only when the level
// changes, so ports may call this as often as they like.
void Controller::UpdateIrq() {
    bool level = false;
    if (!gone_)
        for (int i = 0; i < ports_built_ && !level; ++i) level = ports_[size_t(i)]->pending() != 0;
    if (level == irq_level_) return;
    irq_level_ = level;
    if (bus_slot >= 0) IrqChanged();
}

uint32_t Controller::ReadGlobal(uint32_t reg) {
    const bool za = cfg_.chip == Chip::kZa0241;
    // Bit i stands for port i: ports 0 and 2 matching gives 0x5.
    auto port_bits = [&](auto pred) {
        uint32_t v = 0;
        for (int i = 0; i < ports_built_; ++i)
            if (pred(*ports_[size_t(i)])) v |= 1u << i;
        return v;
    };
    switch (reg) {
    case global::kPll: {
        // The lock is worked out from the clock at each read; no event has to set it.
        const bool locked = pll_programmed_ && !pll_never_locks_ && Now() >= pll_lock_at_;
        return (pll_written_ & 0x7FFF) | (locked ? kPllLocked | uint32_t(cfg_.pll_status) << kPllStatusShift : 0);
    }
    case global::kQgcr: return qgcr_;
    case global::kQgsr: return port_bits([](const Port& p) { return p.causes() != 0; });
    case global::kQgstr: return port_bits([](const Port& p) { return p.engine_busy(); });
    case global::kQgitr: return port_bits([](const Port& p) { return p.pending() != 0; });
    case global::kQgimr: return qgimr_;
    case global::kAdapterCount: return za ? 0 : cfg_.adapter_count;
    case global::kPhyControl: return phy_control_;
    default: break;
    }
    // The registers below exist only on kZa0241; on the other chip they read as 0.
    if (!za) return 0;
    switch (reg) {
    case global::kLed: return led_reg_;
    case global::kEeStatus: return Now() < ee_busy_until_ ? kEeBusy : 0;
    case global::kEeData:
        // When the read is over, the result shows in the top byte above the low 24 bits last
        // written: 0x00001200 with result 0x55 reads 0x55001200.
        return Now() < ee_busy_until_ ? ee_data_ : (uint32_t(ee_result_) << 24 | (ee_data_ & 0xFFFFFF));
    case global::kFlashAddr: return flash_addr_;
    case global::kFlashData: return flash_data_;
    case global::kFlashCtl: return flash_ctl_;
    case global::kFlashStatus: return flash_done_ ? kFlashDone : 0;
    default: return 0;
    }
}

void Controller::WriteGlobal(uint32_t reg, uint32_t value) {
    switch (reg) {
    case global::kPll:
        pll_written_ = value;
        pll_programmed_ = true;
        // Every write restarts the lock time, even one that changes nothing.
        pll_lock_at_ = Now() + cfg_.timing.pll_lock;
        return;
    case global::kQgcr: qgcr_ = value; return;
    case global::kQgimr: qgimr_ = value; return;
    case global::kPhyControl: phy_control_ = value; return;
    default: break;
    }
    if (cfg_.chip != Chip::kZa0241) return;
    switch (reg) {
    case global::kLed:
        // Data is sampled on the rising clock edge; the latch shows the shifted byte.
        if ((value & kLedClock) && !(led_reg_ & kLedClock))
            led_shift_ = uint8_t(led_shift_ << 1 | (value & kLedData));
        // Tested after the shift, so a write that raises clock and latch together includes the new
        // bit. Activity set in the same write survives the latch.
        if (value & kLedLatch) {
            led_mask_ = led_shift_;
            led_activity_ = false;
        }
        if (value & kLedActivity) led_activity_ = true;
        // Stored last, because the edge test above needs the previous clock level.
        led_reg_ = value;
        return;
    case global::kEeData:
        if (Now() >= ee_busy_until_) ee_data_ = value;
        return;
    case global::kEeCommand:
        if (value == kEeCmdRead && Now() >= ee_busy_until_) {
            // The address starts at bit 8 of the data register and wraps at the EEPROM size. The
            // byte is fetched now but shown only after the busy time.
            ee_result_ = (*eeprom_)[(ee_data_ >> 8) & (eeprom::kSize - 1)];
            ee_busy_until_ = Now() + cfg_.timing.eeprom_read;
        }
        return;
    case global::kFlashAddr: flash_addr_ = value; return;
    case global::kFlashData: flash_data_ = value; return;
    case global::kFlashCtl: FlashControl(value); return;
    default: return;
    }
}

// The operation completes within this register write. Without the go bit only the control value is
// stored and the done flag cleared.
void Controller::FlashControl(uint32_t value) {
    flash_ctl_ = value;
    flash_done_ = false;
    if (!(value & kFlashCtlGo)) return;
    // The byte lane is the one enabled (active low); an ambiguous mask falls back to the address.
    const uint32_t enabled = ~value & 0xF;
    // Low bits 1101 enable lane 1, a shift of 8. With no lane or several enabled, the two low
    // address bits choose.
    const int lane = std::has_single_bit(enabled) ? std::countr_zero(enabled) : int(flash_addr_ & 3);
    const uint32_t shift = 8 * uint32_t(lane);
    if (value & kFlashCtlRead) {
        const uint8_t b = flash_->Read(flash_addr_, Now());
        flash_data_ = (flash_data_ & ~(0xFFu << shift)) | uint32_t(b) << shift;
    } else {
        flash_->Write(flash_addr_, uint8_t(flash_data_ >> shift), Now());
    }
    flash_done_ = true;
}

// ---- drives and faults ---------------------------------------------------------------------

Drive* Controller::Plug(int port, std::unique_ptr<Drive> drive) {
    // Read before the move in the next line; a null drive gives 0 here and is refused by the other
    // overload.
    const Nanos spinup = drive ? drive->config().spinup : 0;
    return Plug(port, std::move(drive), spinup);
}

Drive* Controller::Plug(int port, std::unique_ptr<Drive> drive, Nanos spinup) {
    Port* p = PortAt(port);
    if (!p || port >= port_count_) Misuse("no such port", port);
    if (!drive) Misuse("no drive to plug", port);
    if (p->drive()) Misuse("port already has a drive", port);
    // The port takes ownership; the returned pointer is only a view and holds as long as the drive
    // lives.
    Drive* d = drive.get();
    p->Attach(std::move(drive), spinup);
    return d;
}

// Ownership goes back to the caller; an unknown port gives null.
std::unique_ptr<Drive> Controller::Unplug(int port) {
    Port* p = PortAt(port);
    return p ? p->Detach() : nullptr;
}

Drive* Controller::drive(int port) const {
    Port* p = PortAt(port);
    return p ? p->drive() : nullptr;
}

void Controller::SetEngineResetHangs(int port, bool on) {
    if (Port* p = PortAt(port)) p->set_reset_hangs(on);
}

const CommandLog& Controller::command_log(int port) const {
    Port* p = PortAt(port);
    // A reference cannot be null, so a bad port ends the process here, while ClearCommandLog just
    // ignores one.
    if (!p) Misuse("no such port", port);
    return p->log();
}

void Controller::ClearCommandLog(int port) {
    if (Port* p = PortAt(port)) p->log().Clear();
}

}  // namespace sim::hw
