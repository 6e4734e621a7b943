/*
 * Checks the text that the SMART formatters produce from raw disk answers. Each test writes bytes
 * into a zeroed Answer, runs a formatter through Format and compares the whole text or telling
 * parts of it. The Fill helpers write log entries only and leave the version and index to the
 * test, since those decide how much is printed. The last tests cover the choice of formatter by
 * command number and the cutting of output to the caller's buffer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "zdvb_internal.h"
#include "zdvbapi.h"

namespace {

// The 8 KB answer of one disk read, filled field by field.
struct Answer {
    // 8192 bytes are 16 sectors of 512. Bytes a test leaves alone stay zero, which the formatters
    // treat as empty entries.
    std::vector<char> bytes = std::vector<char>(8192, 0);
    // Values are ints so that bytes above 127, such as 0xFF, can be listed without a narrowing
    // error. An offset past the end throws through at() and does not write out of bounds.
    void Set(size_t at, std::initializer_list<int> values) {
        for (int v : values) bytes.at(at++) = static_cast<char>(v);
    }
    // Stores the low byte first: 0x1234 becomes 0x34, 0x12. The value must fit 16 bits.
    void Word(size_t at, unsigned value) { Set(at, {static_cast<int>(value & 0xFF), static_cast<int>(value >> 8)}); }
    const char* data() const { return bytes.data(); }
};

using Formatter = std::function<void(const char*, char*, uint32_t)>;

// The size must be at least 1: the result is read up to the first zero byte, and with size 0 the
// formatter writes none into the '#' filling.
std::string Format(const Formatter& f, const Answer& a, uint32_t size = 65536) {
    std::vector<char> out(size + 1, '#');
    f(a.data(), out.data(), size);
    return std::string(out.data());
}

std::string Repeat(const std::string& text, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += text;
    return out;
}

// ---- log directory ----

TEST(SmartText, LogDirectory) {
    Answer a;
    a.Word(0, 1);
    a.Word(2, 1);   // summary error log
    a.Word(4, 5);   // comprehensive
    a.Word(6, 16);  // extended comprehensive
    a.Word(12, 1);  // self-test
    a.Word(14, 2);  // extended self-test
    // The SM numbers follow the BuildErrorLog numbers, not the order of the words: SM2 is the
    // self-test count at offset 12, and SM3 is the comprehensive count at offset 4.
    EXPECT_EQ(Format(BuildErrorLog0, a), "SLD: 1 SM1: 1 SM2: 1 SM3: 5 SM4: 16 SM5: 2 \n");
    // A version of 0xFF counts as no log, just like 0, and the counts still present in the answer
    // are not printed.
    a.Word(0, 0x00FF);
    EXPECT_EQ(Format(BuildErrorLog0, a), " SLD: 0 \n");
    a.Word(0, 0);
    EXPECT_EQ(Format(BuildErrorLog0, a), " SLD: 0 \n");
}

// ---- summary error log ----

void FillSummaryEntry(Answer& a, size_t entry) {
    // An entry is 90 bytes: five 12-byte commands, then a 30-byte error structure at offset 60.
    // Only the first command is filled, so the other four stay empty. Multi-byte fields are low
    // byte first: 0x03, 0x04, 0x05 print as LBA 0x050403.
    a.Set(entry, {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0xE0, 0x25, 0x10, 0x20, 0x30, 0x40});
    const size_t e = entry + 60;
    a.Set(e, {0x00, 0x40, 0x08, 0x11, 0x22, 0x33, 0xE0, 0x51});
    for (int i = 0; i < 19; ++i) a.Set(e + 8 + i, {i});
    // Offset 27 is the state byte, where 3 gives the ACTIVE/IDLE text, and the two bytes after it
    // are the LIF value 0x1234.
    a.Set(e + 27, {3, 0x34, 0x12});
}

const char kSummaryCommand[] = "CDS: 1 DCR: 0x00 FR: 0x01 SCR: 0x02 LBA: 0x050403 DR: 0xE0 CMD: 0x25 TIM: 0x40302010\n";

TEST(SmartText, SummaryErrorLog) {
    Answer a;
    a.Set(0, {1, 1});
    a.Word(452, 3);
    // The first entry starts behind the version and index bytes. The other four stay zero, yet the
    // summary log prints all five, with EMPTY lines for them.
    FillSummaryEntry(a, 2);
    const std::string expected =
        std::string("ELV: 0x1 ELI: 0x1 EC: 0x3\nSSL: 1\n") + kSummaryCommand + Repeat("CDS: EMPTY\n", 4) +
        "EDS: 1 ERR: 0x40 SCR: 0x08 LBA: 0x332211 DR: 0xE0 ST: 0x51  STA: ^ACTIVE/IDLE, BSY 0^ LIF: 0x1234 "
        "EI: 000102030405060708090A0B0C0D0E0F101112 \n" +
        "SSL: 2\n" + Repeat("CDS: EMPTY\n", 5) + "EDS: EMPTY\n" + "SSL: 3\n" + Repeat("CDS: EMPTY\n", 5) +
        "EDS: EMPTY\n" + "SSL: 4\n" + Repeat("CDS: EMPTY\n", 5) + "EDS: EMPTY\n" + "SSL: 5\n" +
        Repeat("CDS: EMPTY\n", 5) + "EDS: EMPTY\n";
    EXPECT_EQ(Format(BuildErrorLog1, a), expected);
}

TEST(SmartText, SummaryErrorLogWithoutEntries) {
    Answer a;
    a.Set(0, {1, 0});
    EXPECT_EQ(Format(BuildErrorLog1, a), "ELV: 0x1 ELI: 0x0\n");
    // Version 0 suppresses the entries whatever the index says, but both bytes are still printed
    // as they are.
    a.Set(0, {0, 0x1F});
    EXPECT_EQ(Format(BuildErrorLog1, a), "ELV: 0x0 ELI: 0x1F\n");
}

TEST(SmartText, ErrorStates) {
    const std::pair<int, const char*> states[] = {{1, " STA: SLEEP"}, {2, " STA: STANDBY"},
                                                 {4, " STA: ^EXECUTING SMART TEST^"}, {9, " STA: UNKNOWN"}};
    for (const auto& [state, text] : states) {
        Answer a;
        a.Set(0, {1, 1});
        FillSummaryEntry(a, 2);
        // Byte 89 is the state of entry 1; this replaces the 3 that FillSummaryEntry put there.
        a.Set(2 + 60 + 27, {state});
        EXPECT_NE(Format(BuildErrorLog1, a).find(std::string("ST: 0x51 ") + text + " LIF:"), std::string::npos) << state;
    }
}

// ---- comprehensive error log ----

void FillComprehensive(Answer& a, unsigned sectors) {
    // Each sector holds five 90-byte entries from offset 2, so the last ends at 452, where the
    // error count word lies. Bytes 0 and 1 are not touched, so the header can be set before or
    // after this call.
    for (unsigned s = 0; s < sectors; ++s)
        for (size_t offset : {2, 92, 182, 272, 362}) FillSummaryEntry(a, 512 * s + offset);
}

TEST(SmartText, ComprehensiveErrorLogStopsAtItsIndex) {
    Answer a;
    FillComprehensive(a, 3);
    // Index 7 means all five entries of sector 1 and two of sector 2. The third sector is filled
    // as well, so reading too far would show up in the text.
    a.Set(0, {1, 7});
    a.Word(452, 7);
    const std::string text = Format(BuildErrorLog3, a);
    EXPECT_EQ(text.rfind("ELV: 1 ELI: 7 EC: 7 \n", 0), 0u);
    for (int entry = 1; entry <= 5; ++entry)
        EXPECT_NE(text.find("SEC: 1 ELES: " + std::to_string(entry) + " \n"), std::string::npos) << entry;
    EXPECT_NE(text.find("SEC: 2 ELES: 1 \n"), std::string::npos);
    EXPECT_NE(text.find("SEC: 2 ELES: 2 \n"), std::string::npos);
    EXPECT_EQ(text.find("SEC: 2 ELES: 3"), std::string::npos);
    // Seven entries, each one command and one error structure; the numbers restart per sector.
    size_t eds = 0;
    for (size_t at = text.find("EDS: "); at != std::string::npos; at = text.find("EDS: ", at + 1)) ++eds;
    EXPECT_EQ(eds, 7u);
    // The text from the last "SEC: " to the end is compared whole, which shows that nothing
    // follows the seventh entry.
    EXPECT_EQ(text.substr(text.rfind("SEC: ")), std::string("SEC: 2 ELES: 2 \n") + kSummaryCommand +
                                                   "EDS: 2 ERR: 0x40 SCR: 0x08 LBA: 0x332211 DR: 0xE0 ST: 0x51  "
                                                   "STA: ^ACTIVE/IDLE, BSY 0^ LIF: 0x1234 "
                                                   "EI: 000102030405060708090A0B0C0D0E0F101112 \n");
    // Unlike the summary log, this one leaves out empty commands.
    EXPECT_EQ(text.find("CDS: EMPTY"), std::string::npos);
}

TEST(SmartText, ComprehensiveErrorLogSkipsEmptyErrorsWhenCounting) {
    Answer a;
    FillComprehensive(a, 1);
    // Index 2 ends the output after entry 2, although entry 1 has no error data; entry 1 is still
    // printed, with its command and an EMPTY line.
    a.Set(0, {1, 2});
    std::memset(&a.bytes[2 + 60], 0, 30);  // entry 1's error structure is empty
    const std::string text = Format(BuildErrorLog3, a);
    EXPECT_NE(text.find("SEC: 1 ELES: 1 \n" + std::string(kSummaryCommand) + "EDS: EMPTY\n"), std::string::npos);
    EXPECT_NE(text.find("SEC: 1 ELES: 2 \n"), std::string::npos);
    EXPECT_EQ(text.find("SEC: 1 ELES: 3"), std::string::npos);
}

TEST(SmartText, ComprehensiveErrorLogAbsent) {
    // For version 0 or 0xFF, or an index of 0, the header shows zeros and not the bytes from the
    // answer, and no entry follows.
    for (int version : {0, 0xFF}) {
        Answer a;
        FillComprehensive(a, 1);
        a.Set(0, {version, 3});
        EXPECT_EQ(Format(BuildErrorLog3, a), "ELV: 0 ELI: 0 \n");
    }
    Answer a;
    a.Set(0, {1, 0});
    EXPECT_EQ(Format(BuildErrorLog3, a), "ELV: 0 ELI: 0 \n");
}

TEST(SmartText, ComprehensiveErrorLogIndexBeyondSixteenSectorsReadsOnlyTheAnswer) {
    Answer a;
    FillComprehensive(a, 16);
    // 200 entries would need 40 sectors, but the answer has 16, so the output must end at entry
    // 80, the fifth of sector 16.
    a.Set(0, {1, 200});
    const std::string text = Format(BuildErrorLog3, a, 1 << 20);
    EXPECT_NE(text.find("SEC: 16 ELES: 5 \n"), std::string::npos);
    EXPECT_EQ(text.find("SEC: 17"), std::string::npos);
}

// ---- self-test logs ----

TEST(SmartText, SelfTestLog) {
    Answer a;
    a.Word(0, 1);
    a.Set(508, {2});
    a.Set(2, {0x02, 0x00, 0x34, 0x12, 0x05, 0x78, 0x56, 0x34, 0x12});
    // Descriptors are 24 bytes apart, so the second starts at 2 + 24 = 26. Its status 0x70 has the
    // high nibble 7, the read element failure.
    a.Set(26, {0x01, 0x70, 0x00, 0x01, 0x00, 0xFF, 0x00, 0x00, 0x00});
    std::string expected = "STV: 1 STI: 2\n"
                           "STD: 1 LLR: 0x02 ST: ^NO ERROR OR NOT RUN^ LIF: 0x1234 CPB: 0x05 FLB: 0x12345678\n"
                           "STD: 2 LLR: 0x01 ST: ^TEST COMPLETED, FAILURE, READ ELEMENT^ LIF: 0x0100 CPB: 0x00 FLB: 0x000000ff\n";
    // All 21 descriptor slots are listed; the empty ones show just their number.
    for (int d = 3; d <= 21; ++d) expected += "STD: " + std::to_string(d) + "\n";
    EXPECT_EQ(Format(BuildErrorLog2, a), expected);
}

// The status is the byte's high nibble, as drives report it (an aborted test reads 0x10, a
// test in progress 0xF and the tenths left); the low nibble never changes the text.
TEST(SmartText, SelfTestStatusTexts) {
    const std::pair<int, const char*> statuses[] = {
        {0x00, "NO ERROR OR NOT RUN"}, {0x01, "NO ERROR OR NOT RUN"}, {0x0F, "NO ERROR OR NOT RUN"},
        {0x10, "ABORTED BY HOST"}, {0x20, "INTERRUPTED BY HOST RESET"}, {0x30, "TEST NOT COMPLETED, FATAL ERROR"},
        {0x40, "TEST COMPLETED, FAILURE, ELEMENT UNKNOWN"}, {0x50, "TEST COMPLETED, FAILURE, ELECTRICAL ELEMENT"},
        {0x60, "TEST COMPLETED, FAILURE, SERVO ELEMENT"}, {0x70, "TEST COMPLETED, FAILURE, READ ELEMENT"},
        {0x80, "TEST COMPLETED, FAILURE, HANDLING DAMAGE"}, {0x87, "TEST COMPLETED, FAILURE, HANDLING DAMAGE"},
        {0xF0, "TEST IN PROGRESS"}, {0xF9, "TEST IN PROGRESS"}, {0x90, "UNKNOWN"}, {0xE5, "UNKNOWN"}};
    for (const auto& [status, text] : statuses) {
        Answer a;
        a.Word(0, 1);
        a.Set(508, {1});
        a.Set(2, {1, status});
        EXPECT_NE(Format(BuildErrorLog2, a).find(std::string("ST: ^") + text + "^"), std::string::npos) << status;
        // The same descriptor start is laid out for the extended log, where the index is a word at
        // offset 2 and descriptors begin at 4. Both formatters must give the same status texts.
        Answer e;
        e.Set(0, {1});
        e.Word(2, 1);
        e.Set(4, {1, status});
        EXPECT_NE(Format(BuildErrorLog5, e).find(std::string("STS: ^") + text + "^"), std::string::npos) << status;
    }
}

TEST(SmartText, SelfTestLogEmpty) {
    Answer a;
    a.Word(0, 1);
    EXPECT_EQ(Format(BuildErrorLog2, a), "STV: 1 STI: 0\n");
    // With version 0 the descriptors are dropped, but the index 4 still appears in the header.
    a.Word(0, 0);
    a.Set(508, {4});
    EXPECT_EQ(Format(BuildErrorLog2, a), "STV: 0 STI: 4\n");
}

TEST(SmartText, ExtendedSelfTestLog) {
    Answer a;
    a.Set(0, {1});
    a.Word(2, 1);
    a.Set(4, {0x01, 0x00, 0x34, 0x12, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06});
    std::string expected = "ELV: 1 ELI: 1 \n"
                           "ESTL: 1 LBAL: 0x01 STS: ^NO ERROR OR NOT RUN^ LIF: 0x1234 CPB: 0x00 FLBA: 0x060504030201 \n";
    // Index 1 still lists the 19 descriptors of one sector. Empty ones print 0 in place of their
    // number.
    for (int d = 2; d <= 19; ++d) expected += "ESTL: 0 \n";
    EXPECT_EQ(Format(BuildErrorLog5, a), expected);
    a.Word(2, 0);
    EXPECT_EQ(Format(BuildErrorLog5, a), "ELV: 0 ELI: 0 \n");
}

// ---- extended comprehensive error log ----

void FillExtendedEntry(Answer& a, size_t entry) {
    // An extended entry is 124 bytes: five 18-byte commands, then a 34-byte error structure at
    // offset 90. FR and LBA print with the last byte first, so 0x01, 0x02 gives 0x0201, while SCR
    // prints in stored order, so 0x08, 0x00 gives 0x0800.
    a.Set(entry, {0x00, 0x01, 0x02, 0x08, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x40, 0x60, 0x00, 0x10,
                  0x20, 0x30, 0x40});
    const size_t x = entry + 90;
    a.Set(x, {0x00, 0x40, 0x01, 0x00, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x40, 0x51});
    for (int i = 0; i < 19; ++i) a.Set(x + 12 + i, {i});
    a.Set(x + 31, {3, 0x34, 0x12});
}

TEST(SmartText, ExtendedComprehensiveErrorLog) {
    Answer a;
    a.Set(0, {1});
    a.Word(2, 1);
    a.Word(500, 9);
    FillExtendedEntry(a, 4);
    // A second filled entry lies behind the first, at 4 + 124, and must not be printed because the
    // index is 1.
    FillExtendedEntry(a, 128);
    const std::string expected =
        "ELV: 1 ELI: 1 DEC: 9\nSCT: 1 EEL: 1 \n"
        "ECD: 1 CDS: 0 FR: 0x0201 SCR: 0x0800 LBA: 0x060504030201 DR: 0x40 CR: 0x60 LIF: 0x40302010 \n" +
        Repeat("ECD: 0 \n", 4) +
        "EEDS: 1 \nER: 0x40 SCR: 0x0100 LBA: 0x0f0e0d0c0b0a DR: 0x40 SR: 0x51EEI: 0x000102030405060708090a0b0c0d0e0f101112"
        "\nDS: ^ACTIVE/IDEL, BUSY 0^ LIF: 0x1234 \n";
    EXPECT_EQ(Format(BuildErrorLog4, a), expected);
}

TEST(SmartText, ExtendedComprehensiveErrorLogNumbersAcrossPages) {
    Answer a;
    a.Set(0, {1});
    // Index 6 takes four entries from page 1 and two from page 2. EEL restarts on each page, but
    // EEDS runs on: the last entry is EEL 2 and EEDS 6.
    a.Word(2, 6);
    for (unsigned page = 0; page < 2; ++page)
        for (size_t offset : {4, 128, 252, 376}) FillExtendedEntry(a, 512 * page + offset);
    const std::string text = Format(BuildErrorLog4, a);
    EXPECT_NE(text.find("SCT: 2 EEL: 2 \n"), std::string::npos);
    EXPECT_NE(text.find("EEDS: 6 \n"), std::string::npos);
    EXPECT_EQ(text.find("SCT: 2 EEL: 3"), std::string::npos);
    EXPECT_EQ(Format(BuildErrorLog4, Answer()), "ELV: 0 ELI: 0 \n");
}

// ---- attribute values ----

TEST(SmartText, AttributeValues) {
    Answer a;
    // Attributes are 12 bytes each from offset 2, with the value at +3 and the threshold at +11.
    // The slot at 26 is left empty and gives no line.
    a.Word(0, 0x10);
    a.Set(2, {0x01, 0x0F, 0x00, 100});
    a.Set(2 + 11, {6});
    // Attribute 0xC2 is special: its value 0xC8 prints as 256 - 200 = 56, while 0x30 stays 48. The
    // same 0xC8 under id 0x05 prints as 200.
    a.Set(14, {0xC2, 0x22, 0x00, 0xC8});
    a.Set(38, {0x05, 0x33, 0x00, 0xC8});
    a.Set(38 + 11, {0x24});
    a.Set(50, {0xC2, 0x00, 0x00, 0x30});
    EXPECT_EQ(Format(BuildErrorLog6, a),
              "ELV: 16 \n"
              "AID: 0x01 AFL: 0x000F ATV: 100 ATT: 6\n"
              "AID: 0xC2 AFL: 0x0022 ATV: 56 ATT: 0\n"
              "AID: 0x05 AFL: 0x0033 ATV: 200 ATT: 36\n"
              "AID: 0xC2 AFL: 0x0000 ATV: 48 ATT: 0\n");
}

TEST(SmartText, TemperatureAttributeLine) {
    Answer a;
    a.Word(0, 1);
    a.Set(2, {0xC2, 0x00, 0x00, 0xC8});
    EXPECT_EQ(Format(BuildErrorLog6, a), "ELV: 1 \nAID: 0xC2 AFL: 0x0000 ATV: 56 ATT: 0\n");
    // Only the low byte decides that the data is absent: the high byte is 1 here, yet 0xFF below
    // it gives a zero version and no attributes.
    a.Word(0, 0x01FF);
    EXPECT_EQ(Format(BuildErrorLog6, a), "ELV: 0\n");
}

// ---- acoustic and power management ----

TEST(SmartText, AcousticAndPowerData) {
    Answer a;
    EXPECT_EQ(Format(FormatAcousticData, a), "AAM: 0 ");
    EXPECT_EQ(Format(FormatPowerData, a), "APM: 0 ");
    // Byte 0 switches the remaining fields on. The bytes are read as unsigned, so 0x80 prints 128,
    // and the power text ignores the third byte.
    a.Set(0, {1, 0x80, 0xFE});
    EXPECT_EQ(Format(FormatAcousticData, a), "AAM: 1 CL: 128 VRL: 254 ");
    EXPECT_EQ(Format(FormatPowerData, a), "APM: 1 CL: 128 ");
}

TEST(SmartText, FormatterChosenByCommand) {
    Answer a;
    a.Word(0, 1);
    a.Set(2, {0xC2, 0x00, 0x00, 0xC8});
    // The search for the zero byte is bounded by the vector, so an untouched buffer gives a string
    // of '#' and not a read past the end.
    const auto format = [&](uint32_t command, uint32_t& result) {
        std::vector<char> out(4096, '#');
        result = FormatManageAnswer(command, a.data(), out.data(), static_cast<uint32_t>(out.size()));
        return std::string(out.data(), std::find(out.begin(), out.end(), 0) - out.begin());
    };
    uint32_t result = 0;
    EXPECT_EQ(format(16404, result), Format(BuildErrorLog6, a));
    EXPECT_EQ(result, 1u);
    EXPECT_EQ(format(16398, result), Format(BuildErrorLog0, a));
    EXPECT_EQ(format(16400, result), Format(BuildErrorLog2, a));
    // The attribute bytes are read here as acoustic data: 0x01, 0x00, 0xC2 gives 1, 0 and 194.
    EXPECT_EQ(format(16409, result), "AAM: 1 CL: 0 VRL: 194 ");
    EXPECT_EQ(format(16410, result), "APM: 1 CL: 0 ");
    EXPECT_EQ(result, 1u);
    // Commands without a formatter return 0 and must leave the buffer as it was.
    for (uint32_t command : {16397u, 16405u, 16411u, 0u}) {
        std::vector<char> out(16, '#');
        EXPECT_EQ(FormatManageAnswer(command, a.data(), out.data(), 16), 0u) << command;
        EXPECT_EQ(out[0], '#') << command;
    }
}

// ---- the caller's buffer bounds every formatter ----

TEST(SmartText, OutputIsCutToTheBufferAndTerminated) {
    Answer a;
    FillComprehensive(a, 16);
    // The header is set after FillComprehensive, whose first entry covers bytes 2 and 3, the index
    // word of logs 4 and 5. 80 is 16 sectors of five entries, enough to run through the whole
    // answer.
    a.Set(0, {1, 80});
    a.Word(2, 80);
    a.Word(12, 1);
    a.Set(508, {1});
    for (unsigned page = 0; page < 16; ++page)
        for (size_t offset : {4, 128, 252, 376}) FillExtendedEntry(a, 512 * page + offset);
    const std::pair<const char*, Formatter> formatters[] = {
        {"log0", BuildErrorLog0}, {"log1", BuildErrorLog1}, {"log2", BuildErrorLog2}, {"log3", BuildErrorLog3},
        {"log4", BuildErrorLog4}, {"log5", BuildErrorLog5}, {"log6", BuildErrorLog6},
        {"aam", FormatAcousticData}, {"apm", FormatPowerData}};
    for (const auto& [name, format] : formatters) {
        const std::string full = Format(format, a, 1 << 20);
        // An empty reference text would make every comparison below trivially true.
        ASSERT_FALSE(full.empty()) << name;
        // The sizes near the full length test the edge: at full.size() the last character gives
        // way to the terminator, and one byte more holds the text exactly.
        for (uint32_t size : {0u, 1u, 2u, 7u, 100u, static_cast<uint32_t>(full.size()),
                              static_cast<uint32_t>(full.size() + 1), static_cast<uint32_t>(full.size() + 2)}) {
            std::vector<char> out(size + 16, '#');
            format(a.data(), out.data(), size);
            if (size == 0) {
                EXPECT_EQ(out[0], '#') << name;
                continue;
            }
            // One byte is reserved for the terminator: size 7 keeps six characters and puts the
            // zero at index 6, while size 1 yields an empty string.
            const size_t kept = std::min<size_t>(size - 1, full.size());
            EXPECT_EQ(std::string(out.data(), kept), full.substr(0, kept)) << name << " size " << size;
            EXPECT_EQ(out[kept], 0) << name << " size " << size;
            // The 16 extra bytes behind the stated size must keep their filling, which reveals a
            // write past the end.
            for (size_t i = size; i < out.size(); ++i) ASSERT_EQ(out[i], '#') << name << " size " << size;
        }
    }
}

}  // namespace
