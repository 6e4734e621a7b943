/*
 * Reduces records to a 64-bit XOR sum, serial-number texts to a 64-bit id, and capacities to round
 * figures. The jobs share no state, so each result depends on the arguments alone. In the checksum
 * the running sum helps choose how the next word is rearranged, which makes the order of words
 * count.
 */
#include <bit>
#include <cstring>

#include "qms_shared.h"

namespace {

uint64_t LoadLittleEndian64(const uint8_t* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    return w;
}

uint64_t ExchangeLanes(uint64_t w, unsigned a, unsigned b) {
    const unsigned sa = a * 16, sb = b * 16;
    const uint64_t diff = ((w >> sa) ^ (w >> sb)) & 0xFFFF;
    return w ^ (diff << sa) ^ (diff << sb);
}

}  // namespace

void QMS_GenerateChecksum(const void* pData, const uint64_t& Length, uint64_t* pResult) {
    const uint8_t* p = static_cast<const uint8_t*>(pData);
    // The word counter is 16 bits wide: records are far smaller than 512 KB.
    const uint16_t count = static_cast<uint16_t>(Length / 8);
    uint64_t sum = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t w = LoadLittleEndian64(p + 8 * static_cast<size_t>(i));
        unsigned a = static_cast<unsigned>(w & 3);
        unsigned b = static_cast<unsigned>(sum & 3);
        // Equal lanes would make the exchange do nothing, so the word's position picks two
        // neighbours instead, which always differ: word 3 swaps lanes 3 and 0.
        if (a == b) {
            a = i & 3;
            b = (i + 1) & 3;
        }
        sum ^= ExchangeLanes(w, a, b);
    }
    *pResult = sum;
}

uint64_t QM_GenerateChecksum(const void* pData, uint32_t Length) {
    const uint64_t length = Length;
    uint64_t sum;
    QMS_GenerateChecksum(pData, length, &sum);
    return sum;
}

void QMS_HashStringTo64BitsUid(const void* pText, uint16_t Length, uint64_t* pId) {
    constexpr unsigned kBlock = 32;
    uint8_t block[kBlock];
    const unsigned used = Length < kBlock ? Length : kBlock;
    std::memcpy(block, pText, used);
    std::memset(block + used, 't', kBlock - used);

    uint32_t a = 0x7FFFFFFF, b = 0x7FFFFFFF;
    for (uint8_t byte : block) {
        for (unsigned j = 0; j < 8; ++j) {
            const uint32_t bit = (byte >> j) & 1;
            const uint32_t topA = ((a >> 30) ^ (a >> 2) ^ bit) & 1;
            const uint32_t topB = ((b >> 29) ^ (b >> 3) ^ bit) & 1;
            // The new bit enters at bit 31 and the shift brings it to bit 30, keeping the register
            // at 31 bits.
            a = (a | (topA << 31)) >> 1;
            b = (b | (topB << 31)) >> 1;
        }
    }
    *pId = (static_cast<uint64_t>(b) << 32) | a;
}

void QMS_AlignDriveSize(const uint64_t& Capacity, uint64_t* pAligned) {
    uint64_t quotient = Capacity;
    uint64_t scale = 1;
    // 1234567 shrinks to 12 with scale 100000, giving 1200000; 1005 stops at 100 and gives 1000.
    // The result never exceeds the capacity.
    while (quotient > 100) {
        quotient /= 10;
        scale *= 10;
    }
    *pAligned = quotient * scale;
}
