// SATA drive model: image file, identity, write cache, ATA command semantics, SMART.
#include <sim/hw/drive.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace sim::hw {
namespace {

// Prints errno, so it must be called before anything else can overwrite it.
[[noreturn]] void Die(const char* what, const std::string& path) {
    std::fprintf(stderr, "sim/hw drive: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
    std::abort();
}

// 64-bit FNV-1a, used to turn the image path into a default serial.
uint64_t Fnv1a(const std::string& s) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

// ATA strings: two characters per word, the first in the high byte; space padded.
void PutString(std::array<uint16_t, 256>& w, int first, int words, const std::string& s) {
    // "ZS1" in two words becomes 0x5A53 and 0x3120. Longer strings are cut at the field's end.
    for (int i = 0; i < words; ++i) {
        size_t a = size_t(2 * i), b = a + 1;
        uint8_t hi = a < s.size() ? uint8_t(s[a]) : ' ';
        uint8_t lo = b < s.size() ? uint8_t(s[b]) : ' ';
        w[size_t(first + i)] = uint16_t(hi << 8 | lo);
    }
}

// The last byte brings the sum of all 512 to zero modulo 256: a sum of 0x30 gives 0xD0. Call it
// after the last change to the sector.
void SetChecksum(uint8_t* sector) {
    uint8_t sum = 0;
    for (int i = 0; i < 511; ++i) sum = uint8_t(sum + sector[i]);
    sector[511] = uint8_t(-sum);
}

void Put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// Fills the whole buffer or ends the process; callers have no error to handle. Short reads are
// continued at the advanced offset.
void PreadAll(int fd, void* buf, size_t len, off_t off, const std::string& path) {
    auto* p = static_cast<uint8_t*>(buf);
    while (len > 0) {
        ssize_t r = ::pread(fd, p, len, off);
        if (r < 0) {
            if (errno == EINTR) continue;
            Die("cannot read", path);
        }
        if (r == 0) {  // beyond the end of the file: the image is sparse, holes read as zero
            std::memset(p, 0, len);
            return;
        }
        p += r;
        len -= size_t(r);
        off += r;
    }
}

void PwriteAll(int fd, const void* buf, size_t len, off_t off, const std::string& path) {
    auto* p = static_cast<const uint8_t*>(buf);
    while (len > 0) {
        ssize_t r = ::pwrite(fd, p, len, off);
        if (r < 0) {
            if (errno == EINTR) continue;
            Die("cannot write", path);
        }
        p += r;
        len -= size_t(r);
        off += r;
    }
}

// One line of the SMART table. SmartData reports value and raw, SmartThresholds the threshold.
// Only the low six bytes of raw reach the host.
struct Attribute {
    uint8_t id;
    uint16_t flags;
    uint8_t value;
    uint8_t threshold;
    uint64_t raw;
};

// The failing drive's reallocated-sector count has fallen to its threshold.
constexpr uint8_t kReallocatedId = 5;
// Must stay below the threshold of 36 that attribute 5 has in the table, or a failing drive would
// not show it in its attributes.
constexpr uint8_t kFailingValue = 30;

// SmartData and SmartThresholds both walk this table in order with 12 bytes an entry, which keeps
// their slots aligned. Nine entries end at byte 110, well before the status bytes from 362 on.
constexpr Attribute kAttributes[] = {
    {1, 0x000F, 100, 16, 0},   {3, 0x0003, 100, 24, 0},  {4, 0x0032, 100, 0, 0},
    {5, 0x0033, 100, 36, 0},   {9, 0x0032, 100, 0, 0},   {12, 0x0032, 100, 0, 0},
    {194, 0x0022, 64, 0, 36},  {197, 0x0012, 100, 0, 0}, {199, 0x003E, 200, 0, 0},
};

// Self-test execution status values (byte 363 of the SMART data, high nibble).
constexpr uint8_t kTestOk = 0x00;
constexpr uint8_t kTestAbortedByHost = 0x10;
constexpr uint8_t kTestInterrupted = 0x20;  // by a reset or the power going
// The low nibble is free for the tenths still to run; SmartData fills it in.
constexpr uint8_t kTestRunning = 0xF0;
// Offline data collection status (byte 362).
constexpr uint8_t kOfflineDone = 0x02;
constexpr uint8_t kOfflineRunning = 0x03;

// Used twice: Begin refuses these commands on a drive without 48-bit addressing, and MediaCommand
// decodes address and count by it.
bool IsExtCommand(uint8_t c) {
    switch (c) {
    case ata::kReadSectorsExt:
    case ata::kReadDmaExt:
    case ata::kReadDmaQueuedExt:
    case ata::kWriteSectorsExt:
    case ata::kWriteDmaExt:
    case ata::kWriteDmaQueuedExt:
    case ata::kReadFpdmaQueued:
    case ata::kWriteFpdmaQueued:
    case ata::kReadLogExt:
    case ata::kFlushCacheExt:
        return true;
    default:
        return false;
    }
}

}  // namespace

Drive::Drive(DriveConfig config) : cfg_(std::move(config)) {
    if (cfg_.image.empty()) {
        std::fprintf(stderr, "sim/hw drive: no image path\n");
        std::abort();
    }
    LoadOrCreateIdentity();
}

// Closes the image without writing cache_ back; sectors that must outlive the object need a Flush
// first.
Drive::~Drive() {
    if (fd_ >= 0) ::close(fd_);
}

// The ".id" file beside the image keeps the identity stable between runs: what it holds wins over
// the configuration, and only missing strings are filled in.
void Drive::LoadOrCreateIdentity() {
    const std::string id_path = cfg_.image + ".id";
    bool have_id = false;
    {
        std::ifstream in(id_path);
        if (in) {
            have_id = true;
            std::string line;
            while (std::getline(in, line)) {
                auto eq = line.find('=');
                // Lines without '=' are skipped, as are unknown keys. The split is at the first
                // '=', so a value may contain more of them.
                if (eq == std::string::npos) continue;
                std::string key = line.substr(0, eq), value = line.substr(eq + 1);
                if (key == "serial") serial_ = value;
                else if (key == "model") model_ = value;
                else if (key == "firmware") firmware_ = value;
                else if (key == "sectors") sectors_ = std::strtoull(value.c_str(), nullptr, 10);
            }
        }
    }
    fd_ = ::open(cfg_.image.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) Die("cannot open image", cfg_.image);
    struct stat st {};
    if (::fstat(fd_, &st) != 0) Die("cannot stat image", cfg_.image);
    // The capacity comes from the identity file, else from an image that holds at least one
    // sector, rounded down to whole sectors, else from the configuration or the default.
    if (sectors_ == 0) {
        if (st.st_size >= off_t(kSectorBytes)) sectors_ = uint64_t(st.st_size) / kSectorBytes;
        else sectors_ = cfg_.sectors ? cfg_.sectors : kDefaultSectors;
    }
    // The image is only extended here, not shortened. ftruncate leaves a hole that reads as zeros.
    if (uint64_t(st.st_size) < sectors_ * kSectorBytes &&
        ::ftruncate(fd_, off_t(sectors_ * kSectorBytes)) != 0)
        Die("cannot size image", cfg_.image);
    // With all three strings known there is nothing to add, and the file is left as it is.
    if (have_id && !serial_.empty() && !model_.empty() && !firmware_.empty()) return;

    if (serial_.empty()) {
        if (!cfg_.serial.empty()) {
            serial_ = cfg_.serial;
        } else {
            char buf[32];
            // "ZS" and 12 hex digits from the low 48 bits of the hash: 14 characters, within the
            // 20 that IDENTIFY has room for.
            std::snprintf(buf, sizeof buf, "ZS%012llX",
                          (unsigned long long)(Fnv1a(std::filesystem::absolute(cfg_.image).string()) &
                                               0xFFFFFFFFFFFFull));
            serial_ = buf;
        }
    }
    if (model_.empty()) {
        if (!cfg_.model.empty()) {
            model_ = cfg_.model;
        } else {
            char buf[48];
            std::snprintf(buf, sizeof buf, "ZSIM SATA %lluM",
                          (unsigned long long)(sectors_ * kSectorBytes / 1000000));
            model_ = buf;
        }
    }
    if (firmware_.empty()) firmware_ = cfg_.firmware.empty() ? "ZS1.00" : cfg_.firmware;
    // Cut to the IDENTIFY fields of 10, 20 and 4 words, two characters each, before saving, so
    // that the file and the reported strings agree.
    serial_.resize(std::min<size_t>(serial_.size(), 20));
    model_.resize(std::min<size_t>(model_.size(), 40));
    firmware_.resize(std::min<size_t>(firmware_.size(), 8));

    std::ofstream out(id_path, std::ios::trunc);
    out << "serial=" << serial_ << "\nmodel=" << model_ << "\nfirmware=" << firmware_
        << "\nsectors=" << sectors_ << "\n";
    if (!out) Die("cannot write identity", id_path);
}

// ---- power -----------------------------------------------------------------------------

void Drive::PowerOn(Nanos now, Nanos spinup) {
    // Settings made with SET FEATURES do not survive a power cycle: each goes back to its
    // configured value, and writes left in the cache are gone.
    cache_.clear();
    write_cache_on_ = cfg_.write_cache && cfg_.write_cache_at_power_on;
    look_ahead_on_ = cfg_.look_ahead;
    apm_on_ = cfg_.apm;
    apm_level_ = cfg_.apm_level;
    aam_on_ = cfg_.aam;
    aam_level_ = cfg_.aam_level;
    puis_on_ = cfg_.puis;
    // A drive with power-up in standby waits for the spin-up subcommand and refuses media commands
    // until then.
    standby_ = cfg_.puis;
    // A feature the drive does not support cannot start enabled.
    sata_enabled_ = cfg_.sata_enabled & cfg_.sata_supported;
    udma_mode_ = cfg_.udma_max;
    pio_mode_ = 4;
    smart_enabled_ = cfg_.smart;
    smart_autosave_ = false;
    // In standby nothing is spinning up, so commands are taken at once; SetFeatures adds the
    // spin-up time later.
    ready_at_ = standby_ ? now : now + spinup;
    ncq_error_ = {};
    ++power_cycles_;
}

// Dropping cache_ without writing it is what makes unflushed writes disappear, as on a real drive.
void Drive::PowerLoss() {
    cache_.clear();
    if (test_.running) {
        test_.running = false;
        // Kind 0 is offline data collection, which has a status byte of its own, so the self-test
        // status is left alone.
        if (test_.kind != 0) self_test_status_ = kTestInterrupted;
    }
}

// ---- commands --------------------------------------------------------------------------

AtaResult Drive::Signature() {
    AtaResult r;
    r.status = ata::kDrdy | ata::kDsc;
    r.error = 0x01;  // diagnostics passed
    r.count = 1;
    r.lba = 1;
    return r;
}

// The error is reported when the duration has passed. Callers may still add details, as
// MediaCommand does with the failing LBA.
AtaCommand Drive::Reject(uint8_t error, Nanos duration) const {
    AtaCommand c;
    c.rejected = true;
    c.duration = duration;
    c.result.status = ata::kDrdy | ata::kDsc | ata::kErr;
    c.result.error = error;
    return c;
}

// For replies the drive makes up itself, such as IDENTIFY and logs. The data must be whole
// sectors, since a remainder would be lost in the sector count.
AtaCommand Drive::Buffered(std::vector<uint8_t> data) const {
    AtaCommand c;
    c.protocol = AtaProtocol::kPioIn;
    // Taken before the next line moves the vector away.
    c.sectors = uint32_t(data.size() / kSectorBytes);
    c.data = std::move(data);
    c.duration = cfg_.timing.non_data;
    return c;
}

Nanos Drive::MediaTime(uint32_t sectors) const {
    uint64_t bytes = uint64_t(sectors) * kSectorBytes;
    // A rate of zero would divide by zero, so it counts as 1.
    uint32_t rate = cfg_.timing.bytes_per_us ? cfg_.timing.bytes_per_us : 1;
    // Multiplying before dividing keeps fractions of a microsecond. At 64 bytes per microsecond,
    // 256 sectors of 512 bytes add 2048 microseconds to the command time.
    return cfg_.timing.command + bytes * kMicro / rate;
}

// Decides a command's outcome and duration when it is issued. Changes of settings, flushes and log
// reads take effect right here. Media commands are only checked and timed; their data goes through
// ReadMedia and WriteMedia.
AtaCommand Drive::Begin(const AtaTaskFile& tf, Nanos now) {
    // Comes before every other check, so even an invalid command can hang. Opcode 0 matches any
    // command, and only a match uses up the count.
    if (hang_count_ > 0 && (hang_opcode_ == 0 || hang_opcode_ == tf.command)) {
        --hang_count_;
        AtaCommand c;
        c.hang = true;
        return c;
    }
    if (IsExtCommand(tf.command) && !cfg_.lba48) return Reject(ata::kAbrt, cfg_.timing.non_data);

    switch (tf.command) {
    case ata::kReadSectors:
    case ata::kReadSectorsExt:
        return MediaCommand(tf, AtaProtocol::kPioIn);
    case ata::kWriteSectors:
    case ata::kWriteSectorsExt:
        return MediaCommand(tf, AtaProtocol::kPioOut);
    case ata::kReadDma:
    case ata::kReadDmaExt:
    case ata::kReadDmaQueuedExt:
    case ata::kReadFpdmaQueued:
        return MediaCommand(tf, AtaProtocol::kDmaIn);
    case ata::kWriteDma:
    case ata::kWriteDmaExt:
    case ata::kWriteDmaQueuedExt:
    case ata::kWriteFpdmaQueued:
        return MediaCommand(tf, AtaProtocol::kDmaOut);
    case ata::kIdentify: {
        auto words = IdentifyWords();
        std::vector<uint8_t> data(kSectorBytes);
        // IDENTIFY words go out low byte first.
        for (size_t i = 0; i < 256; ++i) Put16(&data[2 * i], words[i]);
        return Buffered(std::move(data));
    }
    case ata::kSetFeatures: {
        AtaCommand c = SetFeatures(tf, now);
        return c;
    }
    case ata::kStandby:
    case ata::kStandbyImmediate: {
        // A drive writes its cache back before it spins down.
        AtaCommand c;
        // Worked out before Flush, which empties the cache and would make every standby look
        // short.
        c.duration = cache_.empty() ? cfg_.timing.non_data : cfg_.timing.flush;
        Flush();
        return c;
    }
    case ata::kIdle:
    case ata::kIdleImmediate: {
        AtaCommand c;
        c.duration = cfg_.timing.non_data;
        return c;
    }
    case ata::kCheckPowerMode: {
        AtaCommand c;
        c.duration = cfg_.timing.non_data;
        // 0x00 reports standby, 0xFF active or idle.
        c.result.count = standby_ ? 0x00 : 0xFF;
        return c;
    }
    case ata::kFlushCache:
    case ata::kFlushCacheExt: {
        // Rejected before Flush runs, so the dirty sectors stay in the cache and a later flush can
        // still write them.
        if (flush_failing_) return Reject(ata::kAbrt, cfg_.timing.flush);
        AtaCommand c;
        c.duration = cache_.empty() ? cfg_.timing.non_data : cfg_.timing.flush;
        Flush();
        return c;
    }
    case ata::kReadLogExt:
        return ReadLogExt(tf);
    case ata::kSmart:
        return Smart(tf, now);
    default:
        return Reject(ata::kAbrt, cfg_.timing.non_data);
    }
}

// Turns the task file into a start LBA and a sector count and checks them against the capacity.
// Injected media faults are not looked at here; they show up when the data moves.
AtaCommand Drive::MediaCommand(const AtaTaskFile& tf, AtaProtocol proto) {
    const bool ext = IsExtCommand(tf.command);
    const bool fpdma = tf.command == ata::kReadFpdmaQueued || tf.command == ata::kWriteFpdmaQueued;
    uint64_t lba;
    uint32_t n;
    if (ext) {
        lba = tf.lba & 0xFFFFFFFFFFFFull;
        // Queued commands carry the sector count in the features field, because the count field
        // holds their tag.
        uint16_t raw = fpdma ? tf.features : tf.count;
        // The register cannot express the maximum, so 0 stands for it: 65536 sectors here, 256 in
        // the 28-bit form below.
        n = raw ? raw : 65536;
    } else {
        // LBA bits 24 to 27 sit in the low nibble of the device register: device 0x41 with
        // 0x000010 addresses 0x01000010.
        lba = (tf.lba & 0xFFFFFF) | uint64_t(tf.device & 0x0F) << 24;
        uint8_t raw = uint8_t(tf.count);
        n = raw ? raw : 256;
    }
    if (standby_) return Reject(ata::kAbrt, cfg_.timing.non_data);
    // Comparing with the sectors left avoids a sum that could overflow, and the first test keeps
    // the subtraction from wrapping. With 1000 sectors, LBA 998 and count 4 fail because only 2
    // are left.
    if (lba >= sectors_ || n > sectors_ - lba) {
        AtaCommand c = Reject(ata::kIdnf | ata::kAbrt, cfg_.timing.non_data);
        c.result.lba = lba;
        return c;
    }
    AtaCommand c;
    c.protocol = proto;
    c.media = true;
    c.lba = lba;
    c.sectors = n;
    // Only the DMA duration grows with the sector count; the PIO durations are fixed amounts.
    switch (proto) {
    case AtaProtocol::kPioIn: c.duration = cfg_.timing.command; break;
    case AtaProtocol::kPioOut: c.duration = cfg_.timing.pio_sector; break;
    default: c.duration = MediaTime(n); break;
    }
    return c;
}

// The subcommand comes in the features register and its parameter in the count register, low byte
// only. A subcommand for a feature missing from the configuration is aborted without changing
// anything.
AtaCommand Drive::SetFeatures(const AtaTaskFile& tf, Nanos now) {
    const uint8_t sub = uint8_t(tf.features);
    const uint8_t count = uint8_t(tf.count);
    const Nanos t = cfg_.timing.non_data;
    const AtaCommand abort = Reject(ata::kAbrt, t);
    AtaCommand ok;
    ok.duration = t;
    switch (sub) {
    case ata::kSfEnableWriteCache:
        if (!cfg_.write_cache) return abort;
        write_cache_on_ = true;
        return ok;
    case ata::kSfDisableWriteCache:
        if (!cfg_.write_cache) return abort;
        if (!cache_.empty()) ok.duration = cfg_.timing.flush;
        // The cache must be empty before it is switched off. Later writes go straight to the
        // image, and an old sector left in cache_ would hide them on reading and overwrite them on
        // the next flush.
        Flush();
        write_cache_on_ = false;
        return ok;
    case ata::kSfEnableLookAhead:
    case ata::kSfDisableLookAhead:
        if (!cfg_.look_ahead) return abort;
        look_ahead_on_ = sub == ata::kSfEnableLookAhead;
        return ok;
    case ata::kSfEnableApm:
        // Valid levels are 1 to 0xFE.
        if (!cfg_.apm || count == 0 || count == 0xFF) return abort;
        apm_on_ = true;
        apm_level_ = count;
        return ok;
    case ata::kSfDisableApm:
        if (!cfg_.apm) return abort;
        apm_on_ = false;
        return ok;
    case ata::kSfEnableAam:
        // Valid levels are 0x80 to 0xFE.
        if (!cfg_.aam || count < 0x80 || count == 0xFF) return abort;
        aam_on_ = true;
        aam_level_ = count;
        return ok;
    case ata::kSfDisableAam:
        if (!cfg_.aam) return abort;
        aam_on_ = false;
        return ok;
    case ata::kSfTransferMode: {
        // The upper five bits choose the kind and the lower three the mode: 0x45 is kind 8, Ultra
        // DMA, mode 5.
        const int kind = count >> 3, mode = count & 7;
        if (kind == 0 && mode <= 1) return ok;                      // PIO default
        if (kind == 1 && mode <= 4) { pio_mode_ = mode; return ok; }  // PIO with flow control
        if (kind == 4 && mode <= 2) return ok;                      // multiword DMA
        if (kind == 8 && mode <= cfg_.udma_max) { udma_mode_ = mode; return ok; }
        return abort;
    }
    case ata::kSfEnablePuis:
    case ata::kSfDisablePuis:
        if (!cfg_.puis) return abort;
        puis_on_ = sub == ata::kSfEnablePuis;
        return ok;
    case ata::kSfSpinup:
        if (!cfg_.puis) return abort;
        // On a drive that is already spinning the subcommand succeeds and costs no spin-up time.
        if (standby_) {
            standby_ = false;
            ok.duration = std::max(t, cfg_.spinup);
            ready_at_ = now + ok.duration;
        }
        return ok;
    case ata::kSfEnableSata:
    case ata::kSfDisableSata: {
        // The limit of 15 keeps the bit inside the 16-bit feature word. Number 0 is refused even
        // if its bit were set as supported.
        if (count == 0 || count > 15 || !(cfg_.sata_supported & (1u << count))) return abort;
        if (sub == ata::kSfEnableSata) sata_enabled_ |= uint16_t(1u << count);
        else sata_enabled_ &= uint16_t(~(1u << count));
        return ok;
    }
    // Accepted so that the host sees success, but nothing is changed.
    case ata::kSfDisableDefaults:
    case ata::kSfEnableDefaults:
        return ok;
    default:
        return abort;
    }
}

// ---- IDENTIFY ----------------------------------------------------------------------------

std::array<uint16_t, 256> Drive::IdentifyWords() const {
    // Words 82 to 84 say what the drive supports and come from the configuration; 85 to 87 say
    // what is on now and mostly follow the current state. A new switchable feature needs its bit
    // in both groups.
    std::array<uint16_t, 256> w{};
    // Larger drives report the 28-bit maximum here and their true size in words 100 to 103.
    const uint64_t lba28 = std::min<uint64_t>(sectors_, 0x0FFFFFFF);
    // Words 1, 3 and 6 are the fixed geometry of 16383 cylinders, 16 heads and 63 sectors that
    // large drives report whatever their size.
    w[0] = cfg_.general_config;
    w[1] = 16383;
    w[3] = 16;
    w[6] = 63;
    // Specific configuration: a PUIS drive still in standby has not reported everything.
    w[2] = standby_ ? 0x37C8 : 0xC837;
    PutString(w, 10, 10, serial_);
    PutString(w, 23, 4, firmware_);
    PutString(w, 27, 20, model_);
    w[47] = 0x8010;
    w[49] = 0x0300;  // LBA, DMA
    w[53] = 0x0007;  // words 54-58, 64-70 and 88 valid
    w[60] = uint16_t(lba28);
    w[61] = uint16_t(lba28 >> 16);
    w[63] = 0x0007;
    w[64] = 0x0003;  // PIO 3 and 4
    w[65] = w[66] = w[67] = w[68] = 120;
    // The field holds the queue depth minus one, so 31 means 32 commands.
    if (cfg_.ncq) w[75] = 31;
    w[76] = uint16_t(0x0002 | (cfg_.gen2 ? 0x0004 : 0) | (cfg_.ncq ? 0x0100 : 0));
    w[78] = cfg_.sata_supported;
    w[79] = sata_enabled_;
    w[80] = 0x00FE;  // ATA-1 to ATA-7
    w[82] = uint16_t(0x4008 | (cfg_.smart ? 0x0001 : 0) | (cfg_.write_cache ? 0x0020 : 0) |
                     (cfg_.look_ahead ? 0x0040 : 0));
    w[83] = uint16_t(0x7000 | (cfg_.apm ? 0x0008 : 0) | (cfg_.puis ? 0x0060 : 0) |
                     (cfg_.aam ? 0x0200 : 0) | (cfg_.lba48 ? 0x0400 : 0));
    w[84] = uint16_t(0x4000 | (cfg_.smart ? 0x0003 : 0) | (cfg_.lba48 ? 0x0020 : 0));
    w[85] = uint16_t(0x4008 | (smart_enabled_ ? 0x0001 : 0) | (write_cache_on_ ? 0x0020 : 0) |
                     (look_ahead_on_ ? 0x0040 : 0));
    w[86] = uint16_t(0x3000 | (apm_on_ ? 0x0008 : 0) | (puis_on_ ? 0x0020 : 0) |
                     (cfg_.puis ? 0x0040 : 0) | (aam_on_ ? 0x0200 : 0) | (cfg_.lba48 ? 0x0400 : 0));
    w[87] = uint16_t(0x4000 | (cfg_.smart ? 0x0003 : 0) | (cfg_.lba48 ? 0x0020 : 0));
    const int umax = std::min<int>(cfg_.udma_max, 7);
    // The low byte lists the supported modes, the high byte marks the selected one. Up to mode 5
    // with mode 5 selected gives 0x3F and 0x2000, together 0x203F.
    w[88] = uint16_t(((1u << (umax + 1)) - 1) | (udma_mode_ >= 0 ? 0x100u << udma_mode_ : 0));
    if (cfg_.apm) w[91] = apm_level_;
    if (cfg_.aam) w[94] = uint16_t(cfg_.aam_vendor_level << 8 | aam_level_);
    if (cfg_.lba48) {
        w[100] = uint16_t(sectors_);
        w[101] = uint16_t(sectors_ >> 16);
        w[102] = uint16_t(sectors_ >> 32);
        w[103] = uint16_t(sectors_ >> 48);
    }
    // Integrity word: signature 0xA5, checksum making the 512 bytes sum to zero.
    w[255] = 0x00A5;
    uint8_t sum = 0;
    // The sum already includes the 0xA5 set above, so word 255 needs it before the loop, and no
    // word may change afterwards.
    for (size_t i = 0; i < 256; ++i) sum = uint8_t(sum + (w[i] & 0xFF) + (w[i] >> 8));
    w[255] = uint16_t(uint8_t(-sum) << 8 | 0xA5);
    return w;
}

// ---- SMART ---------------------------------------------------------------------------------

void Drive::SettleSelfTest(Nanos now) {
    // Nothing happens if no test is running or its time is not up, so repeated calls add no second
    // entry.
    if (!test_.running || now < test_.end) return;
    test_.running = false;
    if (test_.kind == 0) {
        offline_status_ = kOfflineDone;
        return;
    }
    self_test_status_ = kTestOk;
    std::array<uint8_t, 24> e{};
    e[0] = test_.kind;
    e[1] = kTestOk;
    Put16(&e[2], uint16_t(now / (3600 * kSecond)));
    std::memset(&e[5], 0xFF, 4);  // no failing LBA
    self_test_log_.push_back(e);
    // At 21 entries the oldest goes. 21 entries of 24 bytes after a 2-byte header end at byte 506,
    // just short of the index byte 508 in SmartLog.
    if (self_test_log_.size() > 21) self_test_log_.erase(self_test_log_.begin());
}

std::array<uint8_t, 512> Drive::SmartData(Nanos now) {
    // Done first so that a test still marked as running below has its end in the future, which
    // keeps the remaining time from wrapping.
    SettleSelfTest(now);
    std::array<uint8_t, 512> d{};
    Put16(&d[0], 0x0010);
    size_t off = 2;
    for (const Attribute& a : kAttributes) {
        uint8_t value = a.value;
        uint64_t raw = a.raw;
        // The failing state shows in the reallocated-sector attribute alone; the table itself is
        // not changed.
        if (a.id == kReallocatedId && smart_failing_) {
            value = kFailingValue;
            raw = 4000;
        }
        if (a.id == 12) raw = power_cycles_;
        // Power-on hours follow the simulated clock, so 7200 seconds read as 2.
        if (a.id == 9) raw = now / (3600 * kSecond);
        d[off] = a.id;
        Put16(&d[off + 1], a.flags);
        d[off + 3] = value;
        // The second copy is the worst value so far; no history is kept, so it equals the current
        // one.
        d[off + 4] = value;
        for (int i = 0; i < 6; ++i) d[off + 5 + size_t(i)] = uint8_t(raw >> (8 * i));
        off += 12;
    }
    uint8_t test_status = self_test_status_;
    if (test_.running && test_.kind != 0) {
        Nanos total = test_.end - test_.start;
        Nanos left = test_.end - now;
        // Rounded up, so a running test does not show 0 left: 50 of 120 seconds gives 5 and the
        // status 0xF5. At the very start the result is 10, which the clamp cuts to 9.
        uint64_t tenths = total ? (left * 10 + total - 1) / total : 1;
        test_status = uint8_t(kTestRunning | std::clamp<uint64_t>(tenths, 1, 9));
    }
    // Offline collection and self-tests share test_ but report in separate bytes, told apart by
    // kind 0.
    d[362] = (test_.running && test_.kind == 0) ? kOfflineRunning : offline_status_;
    d[363] = test_status;
    Put16(&d[364], cfg_.offline_seconds);
    d[367] = 0x7B;  // offline immediate, auto offline, read scanning, self-tests, conveyance, selective
    Put16(&d[368], 0x0003);
    d[370] = 0x01;  // error logging
    d[372] = cfg_.short_test_minutes;
    d[373] = cfg_.extended_test_minutes;
    d[374] = cfg_.conveyance_test_minutes;
    SetChecksum(d.data());
    return d;
}

std::array<uint8_t, 512> Drive::SmartThresholds() const {
    std::array<uint8_t, 512> d{};
    Put16(&d[0], 0x0010);
    size_t off = 2;
    for (const Attribute& a : kAttributes) {
        d[off] = a.id;
        d[off + 1] = a.threshold;
        off += 12;
    }
    SetChecksum(d.data());
    return d;
}

// An empty vector means that the log does not exist; Smart turns that into an abort.
std::vector<uint8_t> Drive::SmartLog(uint8_t address) const {
    std::vector<uint8_t> s;
    switch (address) {
    case 0x00:  // log directory
        s.assign(kSectorBytes, 0);
        s[0] = 1;
        // Each directory entry is two bytes giving the log's length in sectors, at twice its
        // address: addresses 0x01 and 0x06 have one sector each.
        s[2 * 0x01] = 1;
        s[2 * 0x06] = 1;
        break;
    case 0x01:  // summary error log, empty
        s.assign(kSectorBytes, 0);
        s[0] = 1;
        SetChecksum(s.data());
        break;
    case 0x06: {  // self-test log
        s.assign(kSectorBytes, 0);
        Put16(&s[0], 1);
        for (size_t i = 0; i < self_test_log_.size(); ++i)
            std::memcpy(&s[2 + 24 * i], self_test_log_[i].data(), 24);
        // Points to the newest entry, counted from 1. Entries are stored oldest first, so that is
        // the number of entries; 0 means an empty log.
        s[508] = uint8_t(self_test_log_.size());
        SetChecksum(s.data());
        break;
    }
    default:
        break;
    }
    return s;
}

AtaCommand Drive::Smart(const AtaTaskFile& tf, Nanos now) {
    const Nanos t = cfg_.timing.non_data;
    // The middle and high LBA bytes must carry the SMART key; without it the command is aborted,
    // whatever the subcommand.
    const uint8_t mid = uint8_t(tf.lba >> 8), high = uint8_t(tf.lba >> 16);
    if (!cfg_.smart || mid != ata::kSmartKeyMid || high != ata::kSmartKeyHigh)
        return Reject(ata::kAbrt, t);
    // Every subcommand then sees a test that is over as finished, including the abort and the
    // start of a new one.
    SettleSelfTest(now);
    const uint8_t sub = uint8_t(tf.features);
    // While SMART is off, only the subcommand that turns it on gets through.
    if (!smart_enabled_ && sub != ata::kSmartEnable) return Reject(ata::kAbrt, t);
    AtaCommand ok;
    ok.duration = t;
    switch (sub) {
    case ata::kSmartEnable:
        smart_enabled_ = true;
        return ok;
    case ata::kSmartDisable:
        smart_enabled_ = false;
        return ok;
    case ata::kSmartReadData: {
        auto d = SmartData(now);
        return Buffered(std::vector<uint8_t>(d.begin(), d.end()));
    }
    case ata::kSmartReadThresholds: {
        auto d = SmartThresholds();
        return Buffered(std::vector<uint8_t>(d.begin(), d.end()));
    }
    case ata::kSmartAutosave:
        if (uint8_t(tf.count) == 0xF1) smart_autosave_ = true;
        else if (uint8_t(tf.count) == 0x00) smart_autosave_ = false;
        else return Reject(ata::kAbrt, t);
        return ok;
    case ata::kSmartSaveAttributes:
    case ata::kSmartAutoOffline:
        return ok;
    case ata::kSmartOfflineImmediate: {
        const uint8_t kind = uint8_t(tf.lba);
        if (kind == 0x7F) {  // abort a running self-test
            // Only a self-test is aborted; offline collection, kind 0, keeps running.
            if (test_.running && test_.kind != 0) {
                test_.running = false;
                self_test_status_ = kTestAbortedByHost;
            }
            return ok;
        }
        // Bit 7 asks for captive mode: 0x81 is the short test with the host waiting for it.
        const bool captive = kind & 0x80;
        const uint8_t k = kind & 0x7F;
        Nanos length;
        switch (k) {
        case 0: length = Nanos(cfg_.offline_seconds) * kSecond; break;
        case 1: length = Nanos(cfg_.short_test_minutes) * 60 * kSecond; break;
        case 2: length = Nanos(cfg_.extended_test_minutes) * 60 * kSecond; break;
        case 3: length = Nanos(cfg_.conveyance_test_minutes) * 60 * kSecond; break;
        default: return Reject(ata::kAbrt, t);
        }
        if (captive && k == 0) return Reject(ata::kAbrt, t);
        // Replaces a test that is still running, which then leaves no log entry.
        test_ = {true, k, now, now + length};
        if (captive) {  // the command returns when the test is over
            ok.duration = length;
            // The result is logged at once with the end time, while the long duration keeps the
            // host waiting. The time passed equals test_.end, so the test counts as over.
            SettleSelfTest(now + length);
        }
        return ok;
    }
    case ata::kSmartReadLog: {
        std::vector<uint8_t> log = SmartLog(uint8_t(tf.lba));
        if (log.empty()) return Reject(ata::kAbrt, t);
        // A count of 0 is served as one sector.
        uint32_t n = uint8_t(tf.count) ? uint8_t(tf.count) : 1;
        // The reply has the size that was asked for: a one-sector log with count 3 is followed by
        // two sectors of zeros.
        log.resize(size_t(n) * kSectorBytes, 0);
        return Buffered(std::move(log));
    }
    case ata::kSmartReturnStatus:
        // The verdict comes back in the middle and high LBA bytes, not in the error bit: the key
        // returned unchanged means healthy, the other pair failing. The command succeeds in both
        // cases.
        if (smart_failing_) ok.result.lba = uint64_t(ata::kSmartFailHigh) << 16 | ata::kSmartFailMid << 8;
        else ok.result.lba = uint64_t(ata::kSmartKeyHigh) << 16 | ata::kSmartKeyMid << 8;
        return ok;
    default:
        return Reject(ata::kAbrt, t);
    }
}

// ---- general purpose logs ----------------------------------------------------------------

void Drive::RecordNcqError(uint8_t tag, const AtaResult& r) {
    ncq_error_.valid = true;
    ncq_error_.tag = tag;
    ncq_error_.result = r;
}

// Not const, because reading log 0x10 has a side effect. An empty vector means an unknown log.
std::vector<uint8_t> Drive::GplLog(uint8_t address) {
    std::vector<uint8_t> s;
    switch (address) {
    case 0x00:  // log directory
        s.assign(kSectorBytes, 0);
        s[0] = 1;
        s[2 * 0x10] = 1;
        s[2 * 0x11] = 1;
        break;
    case 0x10:  // NCQ command error: reading it ends the error condition
        s.assign(kSectorBytes, 0);
        if (ncq_error_.valid) {
            const AtaResult& r = ncq_error_.result;
            s[0] = ncq_error_.tag & 0x1F;
            s[2] = r.status;
            s[3] = r.error;
            // The LBA is split around the device byte: bits 0 to 23 go to bytes 4 to 6, bits 24 to
            // 47 to bytes 8 to 10.
            for (int i = 0; i < 3; ++i) s[4 + size_t(i)] = uint8_t(r.lba >> (8 * i));
            s[7] = r.device;
            for (int i = 0; i < 3; ++i) s[8 + size_t(i)] = uint8_t(r.lba >> (24 + 8 * i));
        } else {
            s[0] = 0x80;  // NQ: the last error was not a queued command
        }
        // Cleared after the copy, since r refers into ncq_error_. A second read then reports that
        // no queued command failed.
        ncq_error_ = {};
        SetChecksum(s.data());
        break;
    case 0x11:  // SATA PHY event counters, all zero
        s.assign(kSectorBytes, 0);
        SetChecksum(s.data());
        break;
    default:
        break;
    }
    return s;
}

AtaCommand Drive::ReadLogExt(const AtaTaskFile& tf) {
    // Fetched before the page is looked at, so asking for any page of log 0x10 clears the error.
    std::vector<uint8_t> log = GplLog(uint8_t(tf.lba));
    if (log.empty()) return Reject(ata::kAbrt, cfg_.timing.non_data);
    // The low LBA byte is the log address and the 16 bits above it the first page: 0x000110 asks
    // for page 1 of log 0x10.
    const uint32_t page = uint32_t(tf.lba >> 8) & 0xFFFF;
    const uint32_t n = tf.count ? tf.count : 1;
    std::vector<uint8_t> data(size_t(n) * kSectorBytes, 0);
    const size_t from = size_t(page) * kSectorBytes;
    // What lies past the end of the log stays zero, so count 2 on a one-sector log returns that
    // sector and one of zeros. Without the test a start beyond the end would give a reversed
    // range.
    if (from < log.size())
        std::copy(log.begin() + std::ptrdiff_t(from),
                  log.begin() + std::ptrdiff_t(std::min(log.size(), from + data.size())), data.begin());
    return Buffered(std::move(data));
}

// ---- media ---------------------------------------------------------------------------------

uint64_t Drive::FirstFault(uint64_t lba, uint32_t n, MediaFault op) {
    const uint64_t end = lba + n;
    uint64_t first = end;
    size_t which = faults_.size();
    for (size_t i = 0; i < faults_.size(); ++i) {
        const FaultRange& f = faults_[i];
        // The operation works as a bit mask, so one range can cover reads, writes or both.
        if (!(uint8_t(f.op) & uint8_t(op))) continue;
        if (f.end <= lba || f.first >= end) continue;
        // A range that begins before the transfer hits at its first sector.
        uint64_t hit = std::max(f.first, lba);
        if (hit < first) {
            first = hit;
            which = i;
        }
    }
    // Only the fault that struck is used up, and its whole range goes with it, even if it covers
    // further sectors.
    if (which < faults_.size() && !faults_[which].sticky)
        faults_.erase(faults_.begin() + std::ptrdiff_t(which));
    return first;
}

void Drive::ReadSectorsAt(uint64_t lba, uint32_t n, uint8_t* out) const {
    if (n == 0) return;
    PreadAll(fd_, out, size_t(n) * kSectorBytes, off_t(lba * kSectorBytes), cfg_.image);
    // The image is read first and newer cached sectors are laid over it; the other way round the
    // host would get old data.
    for (auto it = cache_.lower_bound(lba); it != cache_.end() && it->first < lba + n; ++it)
        std::memcpy(out + (it->first - lba) * kSectorBytes, it->second.data(), kSectorBytes);
}

// Delivers the good sectors before the fault and returns their number. With a fault at 103,
// reading 8 sectors from 100 fills 3, reports LBA 103 and returns 3; the rest of the buffer is
// untouched.
uint32_t Drive::ReadMedia(uint64_t lba, uint32_t n, uint8_t* out, AtaResult* result) {
    const uint64_t bad = FirstFault(lba, n, MediaFault::kRead);
    const uint32_t good = uint32_t(bad - lba);
    ReadSectorsAt(lba, good, out);
    *result = AtaResult{};
    if (good < n) {
        result->status |= ata::kErr;
        result->error = ata::kUnc;
        result->lba = bad;
        // 0x40 marks LBA addressing; the low nibble repeats bits 24 to 27 of the failing address
        // for 28-bit commands.
        result->device = uint8_t(0x40 | ((bad >> 24) & 0x0F));
    }
    return good;
}

uint32_t Drive::WriteMedia(uint64_t lba, uint32_t n, const uint8_t* in, AtaResult* result) {
    const uint64_t bad = FirstFault(lba, n, MediaFault::kWrite);
    const uint32_t good = uint32_t(bad - lba);
    if (write_cache_on_) {
        // Writing a sector again replaces its cached copy, so the cache holds one version of each
        // LBA.
        for (uint32_t i = 0; i < good; ++i)
            std::memcpy(cache_[lba + i].data(), in + size_t(i) * kSectorBytes, kSectorBytes);
        // Over the limit the whole cache is written, not just the oldest sectors.
        if (cache_.size() > cfg_.cache_sectors) WriteBack();
    } else if (good > 0) {
        // Leaves cache_ alone and so relies on it being empty while the write cache is off.
        PwriteAll(fd_, in, size_t(good) * kSectorBytes, off_t(lba * kSectorBytes), cfg_.image);
    }
    *result = AtaResult{};
    if (good < n) {
        result->status |= ata::kErr;
        result->error = ata::kAbrt;
        result->lba = bad;
        result->device = uint8_t(0x40 | ((bad >> 24) & 0x0F));
    }
    return good;
}

// Makes cached writes durable. This write order is by LBA, not by the order in which the host sent
// them.
void Drive::WriteBack() {
    // Consecutive dirty sectors go out in one write.
    std::vector<uint8_t> run;
    uint64_t run_start = 0;
    auto emit = [&] {
        if (!run.empty()) PwriteAll(fd_, run.data(), run.size(), off_t(run_start * kSectorBytes), cfg_.image);
        run.clear();
    };
    for (const auto& [lba, data] : cache_) {
        // A gap in the addresses ends a run: sectors 10, 11, 12 and 20 become two writes, one of
        // three sectors and one of a single one.
        if (run.empty() || lba != run_start + run.size() / kSectorBytes) {
            emit();
            run_start = lba;
        }
        run.insert(run.end(), data.begin(), data.end());
    }
    // The last run has no gap after it, so it is written here; with an empty cache this does
    // nothing.
    emit();
    cache_.clear();
}

void Drive::Flush() { WriteBack(); }

// Bypasses the cache, so it shows what a power loss at this moment would leave behind.
void Drive::ReadDurable(uint64_t lba, uint32_t n, uint8_t* out) const {
    PreadAll(fd_, out, size_t(n) * kSectorBytes, off_t(lba * kSectorBytes), cfg_.image);
}

void Drive::WriteDurable(uint64_t lba, uint32_t n, const uint8_t* in) {
    PwriteAll(fd_, in, size_t(n) * kSectorBytes, off_t(lba * kSectorBytes), cfg_.image);
    // A cached copy of these sectors would be older and would overwrite the new data at the next
    // write-back.
    for (uint32_t i = 0; i < n; ++i) cache_.erase(lba + i);
}

// ---- faults --------------------------------------------------------------------------------

void Drive::InjectMediaError(uint64_t lba, uint64_t count, MediaFault op, bool sticky) {
    faults_.push_back({lba, lba + count, op, sticky});
}

void Drive::ClearMediaErrors() { faults_.clear(); }

// Replaces an earlier request rather than adding to it, so a count of 0 cancels it. Opcode 0
// applies to whatever commands come next.
void Drive::InjectHang(uint32_t commands, uint8_t opcode) {
    hang_count_ = commands;
    hang_opcode_ = opcode;
}

}  // namespace sim::hw
