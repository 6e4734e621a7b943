/*
 * Models what a disk should hold, one 32-bit tag per sector, and generates the bytes that go with
 * each tag. Set records a tag over a run of sectors. SectorPattern turns a tag and a sector number
 * back into content, so no copy of the data is kept. MatchesShadow compares through HoldsShadow
 * and reports a mismatch as a test failure. Save and Load carry the tags through a file.
 */
#include "zd/shadow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zd::test {

namespace {

uint64_t Mix(uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

void Put(uint8_t* p, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t Get(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

std::string Describe(uint32_t tag) {
    if (tag == kNeverWritten) return "zeros";
    if (tag == kUnknown) return "unknown";
    if (tag == kOtherData) return "another's data";
    return "tag " + std::to_string(tag);
}

// What a sector that is not the expected one seems to hold.
std::string Found(const uint8_t* p) {
    // The uniform fills are tested first, because an all-zero sector would otherwise be reported
    // as sector 0 tag 0.
    if (std::all_of(p, p + kShadowSectorBytes, [](uint8_t b) { return b == 0; })) return "zeros";
    if (std::all_of(p, p + kShadowSectorBytes, [](uint8_t b) { return b == kUntouched; }))
        return "nothing (buffer untouched)";
    return "sector " + std::to_string(Get(p, 8)) + " tag " + std::to_string(Get(p + 8, 4)) + " (or garbage)";
}

}  // namespace

uint64_t Random::Next() {
    state_ += 0x9E3779B97F4A7C15ull;
    return Mix(state_);
}

void SectorPattern(uint32_t tag, uint64_t lba, uint8_t* out) {
    if (tag == kNeverWritten) {
        std::memset(out, 0, kShadowSectorBytes);
        return;
    }
    // The sector number and tag stand in clear at the front, so Found can name the sector that
    // misplaced or stale data came from.
    Put(out, lba, 8);
    Put(out + 8, tag, 4);
    uint64_t x = Mix(lba * 0x9E3779B97F4A7C15ull ^ tag);
    // Each word is mixed from the one before and its offset. The sector size must be a multiple of
    // 4, or the last Put would run past the end.
    for (uint32_t i = 12; i < kShadowSectorBytes; i += 4) {
        x = Mix(x + i);
        Put(out + i, x, 4);
    }
}

bool HoldsShadow(uint32_t tag, uint64_t lba, const uint8_t* got) {
    if (tag == kUnknown || tag == kOtherData) return true;
    uint8_t want[kShadowSectorBytes];
    SectorPattern(tag, lba, want);
    return std::memcmp(want, got, kShadowSectorBytes) == 0;
}

bool MatchesShadow(uint32_t tag, uint64_t lba, const uint8_t* got, const std::string& where) {
    if (HoldsShadow(tag, lba, got)) return true;
    ADD_FAILURE() << where << ": sector " << lba << " should hold " << Describe(tag) << ", holds " << Found(got);
    return false;
}

void Shadow::Set(uint64_t lba, uint32_t count, uint32_t tag) {
    for (uint32_t i = 0; i < count; i++) tags_[lba + i] = tag;
}

bool Shadow::Save(const std::string& path) const {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool whole = std::fwrite(tags_.data(), sizeof(uint32_t), tags_.size(), f) == tags_.size();
    // The close comes first in the condition, so the file is closed even after a short write, and
    // a failure to flush also counts.
    return std::fclose(f) == 0 && whole;
}

bool Shadow::Load(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    std::fseek(f, 0, SEEK_END);
    const long bytes = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    // The file alone decides the size. Ten bytes give two tags, and the two odd bytes are ignored.
    tags_.assign(bytes > 0 ? static_cast<size_t>(bytes) / sizeof(uint32_t) : 0, kNeverWritten);
    const bool whole = std::fread(tags_.data(), sizeof(uint32_t), tags_.size(), f) == tags_.size();
    std::fclose(f);
    return whole;
}

size_t Shadow::UnknownSectors() const { return static_cast<size_t>(std::count(tags_.begin(), tags_.end(), kUnknown)); }

std::vector<uint64_t> SoakSeeds(const std::vector<uint64_t>& fixed) {
    uint64_t count = fixed.size();
    // Zero or text that is not a number still gives one seed.
    if (const char* env = std::getenv("ZD_SOAK_SEEDS")) count = std::max<uint64_t>(1, std::strtoull(env, nullptr, 10));
    std::vector<uint64_t> seeds;
    // With three fixed seeds and a count of 5 the list is those three, then 5000 and 5001.
    for (uint64_t i = 0; i < count; i++) seeds.push_back(i < fixed.size() ? fixed[i] : 5000 + (i - fixed.size()));
    return seeds;
}

}  // namespace zd::test
