// Non-volatile parts of a controller board: a byte store kept in a file (EEPROM and flash
// contents), and a byte-wide JEDEC flash chip with its command state machine.
#ifndef SIM_HW_FLASH_H
#define SIM_HW_FLASH_H

#include <sim/devices.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim::hw {

// A byte array written through to a file on every change, so that it survives the
// process; with an empty path it lives in memory only.
class NvStore {
public:
    using Init = std::function<void(std::vector<uint8_t>&)>;
    // `init` fills a store that did not exist yet (its bytes start as `fill`).
    NvStore(std::string path, size_t size, uint8_t fill, const Init& init);
    ~NvStore();
    NvStore(const NvStore&) = delete;
    NvStore& operator=(const NvStore&) = delete;

    uint8_t operator[](size_t i) const { return data_[i]; }
    size_t size() const { return data_.size(); }
    const std::vector<uint8_t>& bytes() const { return data_; }
    bool created() const { return created_; }
    void Write(size_t at, const uint8_t* src, size_t n);
    void Fill(size_t at, size_t n, uint8_t v);
    void And(size_t at, uint8_t v);

private:
    void Persist(size_t at, size_t n);

    std::string path_;
    int fd_ = -1;
    bool created_ = false;
    std::vector<uint8_t> data_;
};

struct FlashPart {
    uint8_t maker;
    uint8_t device;
    uint16_t unlock1;
    uint16_t unlock2;
    uint32_t size;
    uint32_t sector_size;
    Nanos sector_erase;
    Nanos chip_erase;
    Nanos program;  // a byte program; data polling sees it end
};

// 256 KB, 4 KB sectors; the part the ZA0241 boards carry by default.
constexpr FlashPart kSst49lf020 = {0xBF, 0x52, 0x5555, 0x2AAA, 256 * 1024, 4096,
                                   25 * kMilli, 100 * kMilli, 0};

// A byte-wide flash chip on the bus: reads return the array, the JEDEC ids in id mode, or
// the toggle / data-polling status while an erase or program runs; writes are command
// cycles.  Programming only clears bits (AND); erasing sets a sector to 0xFF.
class Flash {
public:
    Flash(const FlashPart& part, std::string path, const NvStore::Init& init);

    uint8_t Read(uint32_t addr, Nanos now);
    void Write(uint32_t addr, uint8_t value, Nanos now);

    const FlashPart& part() const { return part_; }
    const std::vector<uint8_t>& contents() const { return store_.bytes(); }
    bool busy(Nanos now) const { return now < busy_until_; }
    bool id_mode() const { return id_mode_; }
    // Direct access for set-up (a programmer's view, no command cycles).
    void Store(uint32_t addr, const uint8_t* data, size_t n) { store_.Write(addr, data, n); }

private:
    enum class Step : uint8_t { kIdle, kUnlocked1, kUnlocked2, kErase0, kErase1, kErase2, kProgram };
    bool IsUnlock1(uint32_t a) const { return (a & decode_mask_) == part_.unlock1; }
    bool IsUnlock2(uint32_t a) const { return (a & decode_mask_) == part_.unlock2; }

    FlashPart part_;
    NvStore store_;
    uint32_t decode_mask_;
    Step step_ = Step::kIdle;
    bool id_mode_ = false;
    Nanos busy_until_ = 0;
    uint8_t busy_data_ = 0xFF;  // the byte being programmed (data polling)
    bool toggle_ = false;
};

}  // namespace sim::hw

#endif
