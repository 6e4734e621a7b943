// What every sector of a disk or an array must hold, for the seeded soaks: a shadow of tags,
// one per sector, and the sector patterns the tags stand for.  A sector never written holds
// zeros; an unknown one holds whatever a failed or cut-off write left there; one marked as
// another's data is not the test's to check.  Any other value
// is the tag of the write that filled it, and its bytes are SectorPattern(tag, sector).
#ifndef ZD_TEST_SHADOW_H
#define ZD_TEST_SHADOW_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zd::test {

constexpr uint32_t kNeverWritten = 0;
constexpr uint32_t kUnknown = 0xFFFFFFFFu;
// A sector something outside the test keeps its own data in (a controller's parameters): never
// checked.
constexpr uint32_t kOtherData = 0xFFFFFFFEu;
constexpr uint32_t kShadowSectorBytes = 512;
// What a test fills its receive buffers with, so a sector nothing was written into shows.
constexpr uint8_t kUntouched = 0xA5;

// splitmix64: the same sequence on every platform and library.
class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}
    uint64_t Next();
    uint32_t Below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(Next() % n); }
    bool Chance(uint32_t percent) { return Below(100) < percent; }

private:
    uint64_t state_;
};

// The bytes the write with `tag` puts into sector `lba` (zeros for kNeverWritten); the first
// twelve bytes name the sector and the tag, so a misplaced sector can be told apart.
void SectorPattern(uint32_t tag, uint64_t lba, uint8_t* out);

// Compares one sector with what its tag says; on a mismatch a test failure naming both, with
// `where` (a read, an image, a cache line ...).  An unknown sector matches anything.
bool MatchesShadow(uint32_t tag, uint64_t lba, const uint8_t* got, const std::string& where);
// The same without a failure, for callers that count mismatches and tell only the first few.
bool HoldsShadow(uint32_t tag, uint64_t lba, const uint8_t* got);

// One tag per sector.
class Shadow {
public:
    void assign(size_t sectors, uint32_t tag) { tags_.assign(sectors, tag); }
    size_t size() const { return tags_.size(); }
    uint32_t& operator[](size_t lba) { return tags_[lba]; }
    uint32_t operator[](size_t lba) const { return tags_[lba]; }
    std::vector<uint32_t>::const_iterator begin() const { return tags_.begin(); }
    std::vector<uint32_t>::const_iterator end() const { return tags_.end(); }
    void Set(uint64_t lba, uint32_t count, uint32_t tag);
    size_t UnknownSectors() const;
    // The tags kept in a file, for a later boot (a child process of its own) to check against.
    bool Save(const std::string& path) const;
    bool Load(const std::string& path);

private:
    std::vector<uint32_t> tags_;
};

// Seeds of a soak: the fixed ones by default; ZD_SOAK_SEEDS=n runs n of them (the fixed ones,
// then 5000, 5001, ...).
std::vector<uint64_t> SoakSeeds(const std::vector<uint64_t>& fixed);

}  // namespace zd::test

#endif
