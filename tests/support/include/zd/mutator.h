// A small deterministic mutator for stored records: bit flips, boundary bytes and words,
// huge counts, offsets pointing past the record, spliced copies and truncations.  The same
// seed always gives the same mutants.
#ifndef ZD_TESTS_CORE_CONFIG_ROBUST_MUTATOR_H
#define ZD_TESTS_CORE_CONFIG_ROBUST_MUTATOR_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#if defined(__has_include)
#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#endif
#ifndef ASAN_POISON_MEMORY_REGION
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

namespace zd::test::robust {

// Seeds a seeded robustness test runs: `fallback` by default, ZD_MUTATION_SEEDS when set.
inline uint32_t MutationSeedCount(uint32_t fallback) {
    const char* v = std::getenv("ZD_MUTATION_SEEDS");
    const long n = v != nullptr ? std::strtol(v, nullptr, 10) : 0;
    return n > 0 ? static_cast<uint32_t>(n) : fallback;
}

inline constexpr uint8_t kBoundaryBytes[] = {0x00, 0x01, 0x7F, 0x80, 0xFF};
inline constexpr uint32_t kBoundaryWords[] = {0u, 1u, 0x7Fu, 0x80u, 0xFFu, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};

// Where in a record the interesting 32-bit fields lie.
struct FieldMap {
    std::vector<uint32_t> counts;   // element counts, sizes: candidates for huge values
    std::vector<uint32_t> offsets;  // positions inside the record: candidates for pointing outside
    std::vector<uint32_t> words;    // any other field worth a boundary value (kinds, types)
};

enum class Op : uint32_t { kBitFlip, kBoundaryByte, kBoundaryWord, kHugeCount, kOffsetOutside, kSplice, kCount };

class Mutator {
public:
    explicit Mutator(uint32_t seed) : rng_(seed) {}

    uint32_t Below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(rng_() % n); }
    bool OneIn(uint32_t n) { return Below(n) == 0; }

    // Applies 1..maxOps mutations to the bytes.
    void Mutate(std::vector<uint8_t>& bytes, const FieldMap& fields, uint32_t maxOps = 3) {
        const uint32_t ops = 1 + Below(maxOps);
        for (uint32_t i = 0; i < ops; i++) Apply(bytes, fields, static_cast<Op>(Below(static_cast<uint32_t>(Op::kCount))));
    }

    // A length shorter than the record's: a whole number of sectors, or any byte count.
    uint32_t Truncated(uint32_t size, uint32_t minimum) {
        if (size <= minimum) return size;
        if (OneIn(2) && size / 512 > 1) return 512 * (1 + Below(size / 512 - 1));
        return minimum + Below(size - minimum);
    }

private:
    static void Put32(std::vector<uint8_t>& b, uint32_t at, uint32_t v) {
        if (at + 4 <= b.size()) std::memcpy(b.data() + at, &v, 4);
    }
    static uint32_t Get32(const std::vector<uint8_t>& b, uint32_t at) {
        uint32_t v = 0;
        if (at + 4 <= b.size()) std::memcpy(&v, b.data() + at, 4);
        return v;
    }
    uint32_t Pick(const std::vector<uint32_t>& v, uint32_t size) {
        return v.empty() ? Below(size >= 4 ? size - 3 : 1) & ~3u : v[Below(static_cast<uint32_t>(v.size()))];
    }

    void Apply(std::vector<uint8_t>& b, const FieldMap& f, Op op) {
        const auto size = static_cast<uint32_t>(b.size());
        if (size == 0) return;
        switch (op) {
            case Op::kBitFlip:
                b[Below(size)] ^= static_cast<uint8_t>(1u << Below(8));
                break;
            case Op::kBoundaryByte:
                b[Below(size)] = kBoundaryBytes[Below(sizeof(kBoundaryBytes))];
                break;
            case Op::kBoundaryWord: {
                const std::vector<uint32_t>& pool = OneIn(2) ? f.words : (OneIn(2) ? f.counts : f.offsets);
                Put32(b, Pick(pool, size), kBoundaryWords[Below(sizeof(kBoundaryWords) / sizeof(uint32_t))]);
                break;
            }
            case Op::kHugeCount: {
                const uint32_t huge[] = {0xFFFFFFFFu, 0x10000u, 0x101u, 0x41u, 0x11u, size, size / 16 + 1,
                                         Get32(b, Pick(f.counts, size)) + 1 + Below(4)};
                Put32(b, Pick(f.counts, size), huge[Below(sizeof(huge) / sizeof(uint32_t))]);
                break;
            }
            case Op::kOffsetOutside: {
                const uint32_t at = Pick(f.offsets, size);
                const uint32_t outside[] = {size, size - 1 - Below(8), size + 1 + Below(4096), 0xFFFFFFF0u,
                                            Get32(b, at) + 1, Get32(b, at) + 4 * (1 + Below(64)), Below(512)};
                Put32(b, at, outside[Below(sizeof(outside) / sizeof(uint32_t))]);
                break;
            }
            case Op::kSplice: {
                // A run of bytes copied over another place: records repeated or overlapping.
                const uint32_t len = 1 + Below(size < 700 ? size : 700);
                const uint32_t from = Below(size - len + 1);
                const uint32_t to = Below(size - len + 1);
                std::memmove(b.data() + to, b.data() + from, len);
                break;
            }
            case Op::kCount:
                break;
        }
    }

    std::mt19937 rng_;
};

}  // namespace zd::test::robust

#endif
