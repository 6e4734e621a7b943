// CRC-32 of firmware images (IEEE 802.3).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qm_flashparts.h"

namespace {

// The image is passed as a pointer and a 32-bit length, so a text's terminating zero is not part
// of the sum and "" runs over zero bytes.
uint32_t Crc(const std::string& s) {
    return QM_GenCRC32(reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint32_t>(s.size()));
}

TEST(HwChipCrc, KnownVectors) {
    struct Case {
        std::string text;
        uint32_t crc;
    };
    const Case cases[] = {
        {"123456789", 0xCBF43926u},
        {"", 0x00000000u},
        {"a", 0xE8B7BE43u},
        {"abc", 0x352441C2u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
    };
    for (const Case& c : cases) EXPECT_EQ(Crc(c.text), c.crc) << '"' << c.text << '"';
    // Nothing in this test calls QM_CRC_InitTable itself; the flag must be set by the time a CRC
    // has been computed.
    EXPECT_EQ(QM_CRC32_TableInit, 1u);
}

TEST(HwChipCrc, TableIsTheReflectedPolynomial) {
    QM_CRC_InitTable();
    EXPECT_EQ(QM_CRC32_Table[0], 0u);
    // Index 128 has only bit 7 set: seven right shifts bring it to bit 0, and the eighth drops it
    // and XORs in the polynomial.
    EXPECT_EQ(QM_CRC32_Table[128], 0xEDB88320u);  // the polynomial itself, one shift in
    EXPECT_EQ(QM_CRC32_Table[255], 0x2D02EF8Du);
}

TEST(HwChipCrc, EveryByteAndEveryPositionCounts) {
    std::vector<uint8_t> image(4096);
    for (size_t i = 0; i < image.size(); i++) image[i] = static_cast<uint8_t>(i * 7 + 3);
    const uint32_t whole = QM_GenCRC32(image.data(), 4096);
    image[2048] ^= 0x01;
    EXPECT_NE(QM_GenCRC32(image.data(), 4096), whole);
    image[2048] ^= 0x01;
    // Bytes 10 and 11 hold 73 and 80, so the swap does change the image, in a way that a plain sum
    // of the bytes would not notice.
    std::swap(image[10], image[11]);
    EXPECT_NE(QM_GenCRC32(image.data(), 4096), whole);
    std::swap(image[10], image[11]);
    EXPECT_EQ(QM_GenCRC32(image.data(), 4096), whole);
    // Zeros appended change it too (the initial value is not zero).
    std::vector<uint8_t> zeros(8, 0);
    EXPECT_NE(QM_GenCRC32(zeros.data(), 8), QM_GenCRC32(zeros.data(), 4));
}

}  // namespace
