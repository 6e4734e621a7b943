// Record checksum: worked values, ignored tails, the 16-bit word counter and the tie rule.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qms_shared.h"

namespace {

uint64_t Checksum(const void* data, uint64_t length) {
    uint64_t sum = 0xDEADBEEFDEADBEEFull;  // must be overwritten
    QMS_GenerateChecksum(data, length, &sum);
    return sum;
}

std::vector<uint8_t> WordsLittleEndian(std::initializer_list<uint64_t> words) {
    std::vector<uint8_t> bytes;
    for (uint64_t w : words)
        for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(w >> (8 * i)));
    return bytes;
}

struct TextCase {
    const char* text;
    uint64_t expected;
};

class ChecksumOfText : public ::testing::TestWithParam<TextCase> {};

TEST_P(ChecksumOfText, MatchesWorkedValue) {
    const TextCase& c = GetParam();
    const size_t n = std::strlen(c.text);
    EXPECT_EQ(Checksum(c.text, n), c.expected) << c.text;
    EXPECT_EQ(QM_GenerateChecksum(c.text, static_cast<uint32_t>(n)), c.expected) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    WorkedExamples, ChecksumOfText,
    ::testing::Values(TextCase{"abcdefgh", 0x6867666562616463ull},           // lanes 0,1 by value
                      TextCase{"hgfedcba", 0x6162636467686566ull},           // tie at word 0
                      TextCase{"abcdefghijklmnop", 0x040C0808120E0E0Aull},   // lanes 1,3
                      TextCase{"abcdefghij", 0x6867666562616463ull},         // tail ignored
                      TextCase{"abcdefghijklmnopq", 0x040C0808120E0E0Aull},  // tail of 1
                      TextCase{"abcdefghijklmnopqrstuvw", 0x040C0808120E0E0Aull}));

TEST(Checksum, ShortInputsGiveZero) {
    const char text[] = "abcdefg";
    for (uint64_t n = 0; n <= 7; ++n) EXPECT_EQ(Checksum(text, n), 0u) << n;
}

TEST(Checksum, TieRuleUsesWordIndex) {
    // Word 1 has the same low bits as the running sum (0), so lanes 1 and 2 exchange.
    auto two = WordsLittleEndian({0x0000000000000001ull, 0x0004000300020000ull});
    EXPECT_EQ(Checksum(two.data(), two.size()), 0x0004000200020000ull);

    // Zero words leave the sum at 0; at word 3 the tie exchanges lanes 3 and 0.
    auto four = WordsLittleEndian({0, 0, 0, 0x1234000000005678ull});
    EXPECT_EQ(Checksum(four.data(), four.size()), 0x5678000000001234ull);
}

TEST(Checksum, SingleWordLanePairs) {
    // One word against a zero sum: the word's low bits pick lane a, lane 0 is b.
    struct Case {
        uint64_t word, expected;
    };
    const Case cases[] = {
        {0x4444333322220001ull, 0x4444333300012222ull},  // a = 1
        {0x4444333322220002ull, 0x4444000222223333ull},  // a = 2
        {0x4444333322220003ull, 0x0003333322224444ull},  // a = 3
        {0x4444333322220000ull, 0x4444333300002222ull},  // a = 0 = b: lanes 0 and 1
    };
    for (const Case& c : cases) {
        auto bytes = WordsLittleEndian({c.word});
        EXPECT_EQ(Checksum(bytes.data(), bytes.size()), c.expected) << std::hex << c.word;
    }
}

TEST(Checksum, WordCounterWrapsAt65536) {
    // 65537 words count as one; exactly 65536 words count as none.
    std::vector<uint8_t> data(8 * 65537);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
    const uint64_t first = Checksum(data.data(), 8);
    ASSERT_NE(first, 0u);
    EXPECT_EQ(Checksum(data.data(), data.size()), first);
    EXPECT_EQ(Checksum(data.data(), 8 * 65536), 0u);
    // The largest length that is fully covered still sees every word.
    std::vector<uint8_t> changed(data.begin(), data.begin() + 524280);
    const uint64_t full = Checksum(changed.data(), changed.size());
    changed[524279] ^= 0x80;
    EXPECT_NE(Checksum(changed.data(), changed.size()), full);
}

TEST(Checksum, DetectsSingleBitChanges) {
    std::vector<uint8_t> data(512);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i ^ 0x5A);
    const uint64_t base = Checksum(data.data(), data.size());
    for (size_t byte = 0; byte < data.size(); byte += 37) {
        for (int bit = 0; bit < 8; bit += 3) {
            data[byte] ^= static_cast<uint8_t>(1u << bit);
            EXPECT_NE(Checksum(data.data(), data.size()), base) << byte << ":" << bit;
            data[byte] ^= static_cast<uint8_t>(1u << bit);
        }
    }
}

TEST(Checksum, UnalignedDataIsReadByteWise) {
    // Records sit at any offset inside a sector buffer.
    const std::string text = "xabcdefghijklmnop";
    EXPECT_EQ(Checksum(text.data() + 1, 16), 0x040C0808120E0E0Aull);
}

}  // namespace
