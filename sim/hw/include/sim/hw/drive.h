// A SATA disk drive over a sparse image file.
//
// The drive owns what a real disk keeps: its medium (the image file), its identity (kept in
// `<image>.id` beside the image so that it survives restarts), a volatile write cache that
// only FLUSH CACHE or switching the cache off makes durable, the SET FEATURES state, SMART
// data and logs, and the faults a test injects into it.  It knows nothing about registers:
// the controller's port decodes the task file or a ring descriptor into an AtaTaskFile,
// asks Begin() what the command does and how long it takes, and moves the data.
#ifndef SIM_HW_DRIVE_H
#define SIM_HW_DRIVE_H

#include <sim/devices.h>
#include <sim/hw/regs.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sim::hw {

constexpr uint32_t kSectorBytes = 512;
constexpr uint64_t kDefaultSectors = 8ull << 20;  // 4 GiB

struct DriveTiming {
    Nanos command = 40 * kMicro;   // fixed cost of a media command
    uint32_t bytes_per_us = 100;   // media transfer rate (100 MB/s)
    Nanos non_data = 5 * kMicro;   // non-data commands and buffered PIO-in commands
    Nanos pio_sector = 2 * kMicro; // between two PIO data blocks
    Nanos flush = 500 * kMicro;    // a FLUSH CACHE that finds dirty data
    Nanos reset = 2 * kMilli;      // soft or hard reset until the drive is ready again
};

struct DriveConfig {
    std::string image;        // path of the image file; created sparse when missing
    uint64_t sectors = 0;     // size of a new image (0: kDefaultSectors); an existing one keeps its size
    // Identity of a new image (empty: generated); an existing `<image>.id` wins.
    std::string model;
    std::string serial;
    std::string firmware;

    uint16_t general_config = 0x0040;  // IDENTIFY word 0 (bit 15 set: not an ATA device)
    bool lba48 = true;
    bool smart = true;
    bool write_cache = true;              // supported
    bool write_cache_at_power_on = true;  // enabled after power-on
    bool look_ahead = true;
    bool apm = true;
    uint8_t apm_level = 0x80;             // after power-on
    bool aam = true;
    uint8_t aam_vendor_level = 0xFE;
    uint8_t aam_level = 0x80;             // after power-on
    bool puis = false;  // powers up in standby and needs SET FEATURES spin-up
    bool ncq = true;
    bool gen2 = true;   // 3 Gb/s link
    uint8_t udma_max = 5;
    uint16_t sata_supported = 0x0014;  // IDENTIFY word 78
    uint16_t sata_enabled = 0x0004;    // word 79 after power-on
    Nanos spinup = 0;                  // from power-on (or SET FEATURES spin-up) to ready
    uint32_t cache_sectors = 16384;    // dirty sectors the cache holds before it writes back
    uint8_t short_test_minutes = 2;
    uint8_t extended_test_minutes = 60;
    uint8_t conveyance_test_minutes = 5;
    uint16_t offline_seconds = 120;
    DriveTiming timing;
};

// Registers the host loads for a command: LBA, count and features with the HOB bytes
// folded in.  A 28-bit command takes LBA bits 24-27 from `device` and ignores the HOB bytes.
struct AtaTaskFile {
    uint8_t command = 0;
    uint16_t features = 0;
    uint16_t count = 0;
    uint64_t lba = 0;
    uint8_t device = 0;
};

// Registers the drive reports at the end of a command.
struct AtaResult {
    uint8_t status = ata::kDrdy | ata::kDsc;
    uint8_t error = 0;
    uint16_t count = 0;
    uint64_t lba = 0;
    uint8_t device = 0;
};

enum class AtaProtocol : uint8_t { kNonData, kPioIn, kPioOut, kDmaIn, kDmaOut };

// What one command does, as the drive decided when it was issued.
struct AtaCommand {
    AtaProtocol protocol = AtaProtocol::kNonData;
    bool rejected = false;  // ends after `duration` with `result` (an error) and no data phase
    bool hang = false;      // never ends (injected); only a reset frees the drive
    bool media = false;     // data commands: sectors move to or from the medium
    uint64_t lba = 0;
    uint32_t sectors = 0;
    Nanos duration = 0;     // until data is ready / wanted, or until the command ends
    AtaResult result;       // final registers of non-data and buffered PIO-in commands
    std::vector<uint8_t> data;  // buffered PIO-in payload (IDENTIFY, SMART, logs)
};

enum class MediaFault : uint8_t { kRead = 1, kWrite = 2, kReadWrite = 3 };

class Drive {
public:
    explicit Drive(DriveConfig config);
    ~Drive();  // the machine goes away: unflushed writes are lost
    Drive(const Drive&) = delete;
    Drive& operator=(const Drive&) = delete;

    const DriveConfig& config() const { return cfg_; }
    const std::string& serial() const { return serial_; }
    const std::string& model() const { return model_; }
    const std::string& firmware() const { return firmware_; }
    uint64_t sectors() const { return sectors_; }

    // ---- power -----------------------------------------------------------------------
    // Power applied at `now`: SET FEATURES state back to power-on defaults, ready after
    // `spinup` (a PUIS drive stays in standby until told to spin up).
    void PowerOn(Nanos now, Nanos spinup);
    // Power removed: the volatile cache is lost.
    void PowerLoss();
    Nanos ready_at() const { return ready_at_; }

    // ---- commands --------------------------------------------------------------------
    // Decodes a command and applies its non-data effects.
    AtaCommand Begin(const AtaTaskFile& tf, Nanos now);
    // Media transfer of a data command: moves sectors up to the first failing one and
    // returns how many moved; `result` gets the final registers.
    uint32_t ReadMedia(uint64_t lba, uint32_t n, uint8_t* out, AtaResult* result);
    uint32_t WriteMedia(uint64_t lba, uint32_t n, const uint8_t* in, AtaResult* result);
    Nanos MediaTime(uint32_t sectors) const;
    // The registers a drive reports after reset or power-on.
    static AtaResult Signature();
    // A queued command failed: READ LOG EXT page 0x10 reports it once.
    void RecordNcqError(uint8_t tag, const AtaResult& result);

    // ---- cache and image -------------------------------------------------------------
    void Flush();
    size_t dirty_sectors() const { return cache_.size(); }
    bool write_cache_on() const { return write_cache_on_; }
    // The image file's contents, bypassing the cache (what survives a power loss).
    void ReadDurable(uint64_t lba, uint32_t n, uint8_t* out) const;
    // Writes straight to the image (test set-up, parameter sectors).
    void WriteDurable(uint64_t lba, uint32_t n, const uint8_t* in);

    // ---- faults ----------------------------------------------------------------------
    // Sectors [lba, lba+count) fail reads and/or writes; once: only the first command
    // that meets them, sticky: until cleared.
    void InjectMediaError(uint64_t lba, uint64_t count, MediaFault op, bool sticky);
    void ClearMediaErrors();
    // The next `commands` commands (of `opcode`, 0 = any) are accepted and never end.
    void InjectHang(uint32_t commands = 1, uint8_t opcode = 0);
    void SetStuckBusy(bool on) { stuck_busy_ = on; }
    bool stuck_busy() const { return stuck_busy_; }
    void SetSmartThresholdExceeded(bool on) { smart_failing_ = on; }
    // FLUSH CACHE ends with an error and leaves the cache as it was (a write-back that failed).
    void SetFlushFailing(bool on) { flush_failing_ = on; }

    // ---- views for tests -------------------------------------------------------------
    std::array<uint16_t, 256> IdentifyWords() const;
    std::array<uint8_t, 512> SmartData(Nanos now);
    std::array<uint8_t, 512> SmartThresholds() const;
    uint8_t apm_level() const { return apm_level_; }
    uint8_t aam_level() const { return aam_level_; }
    bool smart_enabled() const { return smart_enabled_; }
    int udma_mode() const { return udma_mode_; }
    int pio_mode() const { return pio_mode_; }
    bool smart_autosave() const { return smart_autosave_; }
    bool look_ahead_on() const { return look_ahead_on_; }
    uint16_t sata_enabled() const { return sata_enabled_; }

private:
    struct FaultRange {
        uint64_t first, end;
        MediaFault op;
        bool sticky;
    };
    struct SelfTest {
        bool running = false;
        uint8_t kind = 0;  // 0 offline, 1 short, 2 extended, 3 conveyance
        Nanos start = 0, end = 0;
    };

    void LoadOrCreateIdentity();
    void OpenImage();
    AtaCommand Reject(uint8_t error, Nanos duration) const;
    AtaCommand MediaCommand(const AtaTaskFile& tf, AtaProtocol proto);
    AtaCommand SetFeatures(const AtaTaskFile& tf, Nanos now);
    AtaCommand Smart(const AtaTaskFile& tf, Nanos now);
    AtaCommand ReadLogExt(const AtaTaskFile& tf);
    AtaCommand Buffered(std::vector<uint8_t> data) const;
    std::vector<uint8_t> SmartLog(uint8_t address) const;
    std::vector<uint8_t> GplLog(uint8_t address);
    void SettleSelfTest(Nanos now);
    // First failing sector of [lba, lba+n) for `op`, or lba+n; consumes a once-fault.
    uint64_t FirstFault(uint64_t lba, uint32_t n, MediaFault op);
    void WriteBack();
    void ReadSectorsAt(uint64_t lba, uint32_t n, uint8_t* out) const;

    DriveConfig cfg_;
    std::string serial_, model_, firmware_;
    uint64_t sectors_ = 0;
    int fd_ = -1;

    // Volatile state (power-on defaults in PowerOn).
    bool write_cache_on_ = false;
    bool look_ahead_on_ = false;
    bool apm_on_ = false;
    uint8_t apm_level_ = 0;
    bool aam_on_ = false;
    uint8_t aam_level_ = 0;
    bool puis_on_ = false;
    bool standby_ = false;  // PUIS: waiting for SET FEATURES spin-up
    uint16_t sata_enabled_ = 0;
    int udma_mode_ = -1;
    int pio_mode_ = 4;
    bool smart_enabled_ = false;
    bool smart_autosave_ = false;
    Nanos ready_at_ = 0;
    struct {
        bool valid = false;
        uint8_t tag = 0;
        AtaResult result;
    } ncq_error_;
    std::map<uint64_t, std::array<uint8_t, kSectorBytes>> cache_;

    // Kept across power cycles (the drive's own non-volatile state).
    SelfTest test_;
    uint8_t self_test_status_ = 0;
    uint8_t offline_status_ = 0;
    std::vector<std::array<uint8_t, 24>> self_test_log_;
    uint32_t power_cycles_ = 0;

    // Faults.
    std::vector<FaultRange> faults_;
    uint32_t hang_count_ = 0;
    uint8_t hang_opcode_ = 0;
    bool stuck_busy_ = false;
    bool smart_failing_ = false;
    bool flush_failing_ = false;
};

}  // namespace sim::hw

#endif
