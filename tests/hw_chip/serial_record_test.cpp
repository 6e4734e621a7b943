// The record a VR6600 keeps its serial number in, in the parameter sector of its drives:
// written bytes as laid out, read back only when intact, and seeded mutations of what a
// drive hands back never taken for a number.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "qm_flashparts.h"
#include "qm_kvsb1.h"
#include "zd/mutator.h"

namespace {

using Sector = std::array<uint8_t, 512>;

// splitmix64: the same sequence everywhere.
struct Random {
    uint64_t state;
    uint64_t Next() {
        uint64_t x = (state += 0x9E3779B97F4A7C15ull);
        x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
        x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
        return x ^ (x >> 31);
    }
    uint32_t Below(uint32_t n) { return static_cast<uint32_t>(Next() % n); }
};

constexpr uint32_t kRecord = 448;  // record offset in the sector, after the BIOS block's 124 bytes

Sector RandomSector(Random& r) {
    Sector s;
    for (uint8_t& b : s) b = static_cast<uint8_t>(r.Next());
    return s;
}

TEST(Vr6600SerialRecord, LayoutAndRoundTrip) {
    Random r{7};
    Sector s = RandomSector(r);
    const Sector before = s;
    QM_KVSB1_PutSerialRecord(s.data(), 0x0123456789ABCDEFull);
    // Signature "VRSN", the number, the CRC-32 of those 12 bytes; nothing else changes.
    const uint8_t head[12] = {'V', 'R', 'S', 'N', 0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01};
    EXPECT_EQ(std::memcmp(s.data() + kRecord, head, 12), 0);
    uint32_t crc = 0;
    std::memcpy(&crc, s.data() + kRecord + 12, 4);
    EXPECT_EQ(crc, QM_GenCRC32(head, 12));
    EXPECT_EQ(std::memcmp(s.data(), before.data(), kRecord), 0) << "the BIOS block and the bytes after it are kept";
    EXPECT_EQ(std::memcmp(s.data() + kRecord + 16, before.data() + kRecord + 16, 512 - kRecord - 16), 0);
    uint64_t serial = 0;
    ASSERT_TRUE(QM_KVSB1_ReadSerialRecord(s.data(), &serial));
    EXPECT_EQ(serial, 0x0123456789ABCDEFull);

    // A record of number 0 is no number.
    QM_KVSB1_PutSerialRecord(s.data(), 0);
    serial = 5;
    EXPECT_FALSE(QM_KVSB1_ReadSerialRecord(s.data(), &serial));
    EXPECT_EQ(serial, 5u) << "a refused record leaves the output alone";
    Sector zeros{};
    EXPECT_FALSE(QM_KVSB1_ReadSerialRecord(zeros.data(), &serial));
}

TEST(Vr6600SerialRecord, SeededMutationsAreRefusedOrChangeNothing) {
    for (uint64_t seed = 1; seed <= zd::test::robust::MutationSeedCount(3); seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Random r{seed};
        uint32_t refused = 0;
        for (int i = 0; i < 20000; i++) {
            Sector s = RandomSector(r);
            const uint64_t number = r.Next() | 1;
            QM_KVSB1_PutSerialRecord(s.data(), number);
            const Sector good = s;
            // One to four bytes of the record changed, sometimes bytes elsewhere as well.
            const uint32_t edits = 1 + r.Below(4);
            for (uint32_t e = 0; e < edits; e++) s[kRecord + r.Below(16)] = static_cast<uint8_t>(r.Next());
            if (r.Below(4) == 0) s[r.Below(kRecord)] ^= static_cast<uint8_t>(1 + r.Below(255));
            uint64_t serial = 0;
            const bool taken = QM_KVSB1_ReadSerialRecord(s.data(), &serial);
            const bool recordIntact = std::memcmp(s.data() + kRecord, good.data() + kRecord, 16) == 0;
            if (recordIntact) {
                EXPECT_TRUE(taken);
                EXPECT_EQ(serial, number);
            } else {
                EXPECT_FALSE(taken) << "mutant " << i << " read as " << serial;
                refused++;
            }
        }
        EXPECT_GT(refused, 19000u) << "almost every mutant changes the record";
        // Whole random sectors never hold a number.
        for (int i = 0; i < 20000; i++) {
            Sector s = RandomSector(r);
            uint64_t serial = 0;
            EXPECT_FALSE(QM_KVSB1_ReadSerialRecord(s.data(), &serial));
        }
    }
}

}  // namespace
