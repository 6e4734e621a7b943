// The record checksum written out independently of the core's, so tests check stored bytes
// against their own computation: little-endian 64-bit words, two 16-bit lanes exchanged per
// word (chosen by the low bits of word and running sum), XORed together.
#ifndef ZD_CHECKSUM_REF_H
#define ZD_CHECKSUM_REF_H

#include <cstddef>
#include <cstdint>
#include <utility>

namespace zd::test {

inline uint64_t RefChecksum(const uint8_t* p, size_t bytes) {
    uint64_t sum = 0;
    const size_t words = (bytes / 8) % 65536;
    for (size_t i = 0; i < words; i++) {
        uint64_t w = 0;
        for (int k = 7; k >= 0; k--) w = (w << 8) | p[i * 8 + k];
        unsigned a = w & 3, b = sum & 3;
        if (a == b) {
            a = i % 4;
            b = (i + 1) % 4;
        }
        uint16_t lane[4];
        for (int k = 0; k < 4; k++) lane[k] = static_cast<uint16_t>(w >> (16 * k));
        std::swap(lane[a], lane[b]);
        w = 0;
        for (int k = 3; k >= 0; k--) w = (w << 16) | lane[k];
        sum ^= w;
    }
    return sum;
}

}  // namespace zd::test

#endif
