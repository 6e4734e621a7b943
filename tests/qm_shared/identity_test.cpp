// Serial-number hashing and capacity rounding.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qms_shared.h"

namespace {

// The length is passed apart from the text, so a test can claim more bytes than the string holds;
// the string must still own the bytes that the hash reads.
uint64_t Hash(const std::string& text, uint16_t length) {
    uint64_t id = 0;
    QMS_HashStringTo64BitsUid(text.data(), length, &id);
    return id;
}

TEST(HashStringTo64BitsUid, WorkedExample) { EXPECT_EQ(Hash("abc", 3), 0x077B0BFA0EC20EBDull); }

// The serial has 15 characters, so 17 't' are added to reach 32, and an empty text hashes like 32
// of them.
TEST(HashStringTo64BitsUid, ShortTextIsPaddedWithT) {
    const std::string serial = "WD-WCAL12345678";
    const std::string padded = serial + std::string(32 - serial.size(), 't');
    EXPECT_EQ(Hash(serial, static_cast<uint16_t>(serial.size())), Hash(padded, 32));
    EXPECT_EQ(Hash("", 0), Hash(std::string(32, 't'), 32));
}

TEST(HashStringTo64BitsUid, UsesExactlyTheFirst32Bytes) {
    std::string text(40, '\0');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('A' + i);
    const uint64_t id32 = Hash(text, 32);
    EXPECT_EQ(Hash(text, 40), id32);
    EXPECT_EQ(Hash(text, 0xFFFF), id32);  // only 32 bytes are ever read
    std::string tail = text;
    tail[35] = 'z';
    EXPECT_EQ(Hash(tail, 40), id32);
    std::string last = text;
    last[31] = 'z';
    EXPECT_NE(Hash(last, 32), id32);
}

TEST(HashStringTo64BitsUid, BothHalvesStayBelow2To31) {
    // Each half is a 31-bit register; different serials give different ids.
    uint64_t previous = 0;
    // An id is compared with the one just before it, not with the whole series; previous starts at
    // 0, so the first id must be nonzero.
    for (int i = 0; i < 200; ++i) {
        const std::string serial = "SN" + std::to_string(i * 7919);
        const uint64_t id = Hash(serial, static_cast<uint16_t>(serial.size()));
        EXPECT_LT(id & 0xFFFFFFFFull, 0x80000000ull);
        EXPECT_LT(id >> 32, 0x80000000ull);
        EXPECT_NE(id, previous);
        previous = id;
    }
}

// The expected values fit dividing by ten until at most 100 is left, then multiplying back:
// 156301488 shrinks to 156, then 15, and 15 * 10^7 gives 150000000, while 1000 stops at 100 and
// stays whole.
TEST(AlignDriveSize, KeepsLeadingDigits) {
    struct Case {
        uint64_t capacity, aligned;
    };
    const Case cases[] = {
        {0, 0},
        {1, 1},
        {100, 100},
        {101, 100},
        {999, 990},
        {1000, 1000},
        {1099, 1000},  // 109 is still above 100
        {156301488, 150000000},
        {250000000, 250000000},
        {1953525168, 1900000000},
        {0xFFFFFFFFFFFFFFFFull, 18000000000000000000ull},
    };
    for (const Case& c : cases) {
        // The nonzero start makes capacity 0 pass only if the function really writes its result.
        uint64_t aligned = 12345;
        QMS_AlignDriveSize(c.capacity, &aligned);
        EXPECT_EQ(aligned, c.aligned) << c.capacity;
    }
}

}  // namespace
