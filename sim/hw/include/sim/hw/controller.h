// Register-level models of the ZA0241 and VR6600 SATA controllers as PCI functions.
//
// A controller answers its configuration space and the BAR5 register window (regs.h),
// runs one queued-DMA engine per port over rings and PRD tables in simulated physical
// memory, passes task-file commands to the drive on each port, and drives its interrupt
// pin from (QSR & QMR) of every port.  Everything happens on the virtual clock of
// sim/devices.h; a register poll is a plain field read.
#ifndef SIM_HW_CONTROLLER_H
#define SIM_HW_CONTROLLER_H

#include <sim/devices.h>
#include <sim/hw/drive.h>
#include <sim/hw/flash.h>
#include <sim/hw/regs.h>

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

namespace sim::hw {

enum class Chip : uint8_t { kZa0241, kVr6600 };

struct ControllerTiming {
    Nanos link_up = 1 * kMilli;        // COMRESET released or drive plugged -> link established
    Nanos fetch = 1 * kMicro;          // the engine fetching a descriptor
    Nanos engine_reset = 20 * kMicro;  // QCR reset -> reset-done
    Nanos pll_lock = 5 * kMicro;
    Nanos eeprom_read = 300 * kMicro;
};

struct ControllerConfig {
    Chip chip = Chip::kZa0241;
    bool board_ids = false;      // ZA0241 answering as 182F:0005 instead of 1166:0241
    int ports = 8;               // ZA0241: 4, 6 or 8 (coded into a new EEPROM); VR6600: 4
    std::string eeprom_file;     // ZA0241 EEPROM contents; empty = in memory only
    std::string flash_file;      // ZA0241 flash contents; empty = in memory only
    uint64_t serial = 0;         // for a new EEPROM; 0 = derived from the file name
    bool bios_master = true;     // BIOS parameter block of a new flash
    uint16_t bios_adapter_count = 1;
    uint16_t adapter_count = 1;  // VR6600: what the BIOS left in the adapter-count register
    FlashPart flash_part = kSst49lf020;
    uint8_t pll_status = 1;      // bits 16-23 of the PLL register once locked
    ControllerTiming timing;
};

// The parameter block a controller BIOS keeps (ZA0241: flash 0x18000; VR6600: sector
// kVrParamLba of a drive).
struct BiosParams {
    uint16_t version = 1;
    bool master = true;
    uint16_t adapter_count = 1;
    std::array<uint8_t, bios::kHostBlockBytes> host_block{};
};
std::array<uint8_t, kBiosBlockBytes> EncodeBiosParams(const BiosParams& p);
// Writes the VR6600 parameter sector of a drive (straight to its image).
void WriteVrParamSector(Drive& drive, const BiosParams& p);

// One command as the port saw it.
struct CommandRecord {
    enum class Path : uint8_t { kTaskFile, kRing };
    enum class Outcome : uint8_t { kPending, kOk, kError, kAborted };
    uint64_t seq = 0;
    Nanos issued = 0;
    Nanos ended = 0;
    Path path = Path::kTaskFile;
    int slot = -1;  // ring slot of a ring command
    uint8_t command = 0;
    uint16_t features = 0;
    uint64_t lba = 0;    // as decoded by the drive for data commands, else the raw registers
    uint32_t count = 0;  // sectors for data commands, else the raw count register
    Outcome outcome = Outcome::kPending;
    uint8_t status = 0;
    uint8_t error = 0;
};

class CommandLog {
public:
    static constexpr size_t kCapacity = 4096;  // oldest records drop out beyond this
    uint64_t Add(const CommandRecord& r);
    void End(uint64_t seq, CommandRecord::Outcome outcome, Nanos when, uint8_t status, uint8_t error);
    const std::deque<CommandRecord>& entries() const { return entries_; }
    void Clear() { entries_.clear(); }

private:
    std::deque<CommandRecord> entries_;
    uint64_t next_ = 1;
};

class Port;

class Controller final : public PciDevice {
public:
    explicit Controller(ControllerConfig settings);
    ~Controller() override;
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // ---- PciDevice -----------------------------------------------------------------------
    uint32_t BarSize(int bar) const override;
    uint32_t MmioRead(int bar, uint32_t offset, int width) override;
    void MmioWrite(int bar, uint32_t offset, uint32_t value, int width) override;
    bool IrqAsserted() const override { return irq_level_; }
    void PowerOff() override;

    // Plugs the function into the PCI bus (sim::PciAttach); detached again on destruction.
    void Attach(int slot, int irq);

    Chip chip() const { return cfg_.chip; }
    const ControllerConfig& settings() const { return cfg_; }
    int port_count() const { return port_count_; }
    uint64_t serial_number() const { return serial_; }

    // ---- drives ------------------------------------------------------------------------
    // Connects a drive and powers it: the link comes up (PHY-change) after the link delay,
    // and the drive reports busy until `spinup` has passed.
    Drive* Plug(int port, std::unique_ptr<Drive> drive);  // spin-up from the drive's config
    Drive* Plug(int port, std::unique_ptr<Drive> drive, Nanos spinup);
    // Pulls a drive out (its unflushed writes are lost); SStatus reads 0, PHY-change is
    // raised, and a command in flight never completes.
    std::unique_ptr<Drive> Unplug(int port);
    Drive* drive(int port) const;

    // ---- faults ------------------------------------------------------------------------
    // The controller drops off the bus: registers read all ones, writes are lost, the
    // interrupt pin falls, nothing in flight completes.
    void Vanish();
    bool gone() const { return gone_; }
    // The port's engine reset (QCR reset) never reports reset-done.
    void SetEngineResetHangs(int port, bool on);
    // The PLL never reports lock.
    void SetPllNeverLocks(bool on) { pll_never_locks_ = on; }
    // Power fails: every drive loses its unflushed writes and the controller stops.
    void PowerLoss() { PowerOff(); }

    // ---- views for tests ---------------------------------------------------------------
    const CommandLog& command_log(int port) const;
    void ClearCommandLog(int port);
    uint8_t led_mask() const { return led_mask_; }
    bool led_activity() const { return led_activity_; }
    Flash* flash() { return flash_.get(); }
    NvStore* eeprom() { return eeprom_.get(); }

    // For the ports.
    void UpdateIrq();
    const ControllerTiming& timing() const { return cfg_.timing; }

private:
    uint32_t ReadGlobal(uint32_t reg);
    void WriteGlobal(uint32_t reg, uint32_t value);
    void FlashControl(uint32_t value);
    Port* PortAt(int port) const;

    ControllerConfig cfg_;
    int port_count_ = 0;
    int ports_built_ = 0;
    uint64_t serial_ = 0;
    std::array<std::unique_ptr<Port>, kMaxPorts> ports_;
    std::unique_ptr<NvStore> eeprom_;
    std::unique_ptr<Flash> flash_;
    bool attached_ = false;
    bool gone_ = false;
    bool irq_level_ = false;

    // Adapter-wide registers.
    uint32_t qgcr_ = 0, qgimr_ = 0;
    uint32_t phy_control_ = 0;
    uint32_t pll_written_ = 0;
    Nanos pll_lock_at_ = 0;
    bool pll_programmed_ = false;
    bool pll_never_locks_ = false;
    uint32_t led_reg_ = 0;
    uint8_t led_shift_ = 0;
    uint8_t led_mask_ = 0;
    bool led_activity_ = false;
    uint32_t ee_data_ = 0;
    uint8_t ee_result_ = 0;
    Nanos ee_busy_until_ = 0;
    uint32_t flash_addr_ = 0, flash_data_ = 0, flash_ctl_ = 0;
    bool flash_done_ = false;
};

}  // namespace sim::hw

#endif
