// Helpers shared by the core benchmarks: buffers in low memory (where the kernel side keeps
// everything it hands to the core) and seeded contents.
#ifndef ZD_BENCH_SUPPORT_H
#define ZD_BENCH_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <random>

#include "zd/lowstack.h"

namespace zd::bench {

// A zeroed, aligned buffer from the low arena, returned on destruction.
class LowBuffer {
public:
    explicit LowBuffer(size_t bytes, size_t align = 4096)
        : data_(static_cast<uint8_t*>(zd::test::LowAlloc(bytes, align))), bytes_(bytes) {}
    ~LowBuffer() { zd::test::LowFree(data_); }
    LowBuffer(const LowBuffer&) = delete;
    LowBuffer& operator=(const LowBuffer&) = delete;

    uint8_t* data() const { return data_; }
    size_t size() const { return bytes_; }

private:
    uint8_t* data_;
    size_t bytes_;
};

// Fills with bytes of a seeded generator, so that runs see the same data.
inline void FillRandom(uint8_t* p, size_t bytes, uint32_t seed) {
    std::mt19937 gen(seed);
    for (size_t i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(gen());
}

}  // namespace zd::bench

#endif
