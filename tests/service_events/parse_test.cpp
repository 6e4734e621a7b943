/*
 * Checks how ParseData turns one text line from the library into a ZDEvent, and how that event
 * then words itself. Fixed lines come first, then a table that runs a single parameterized test
 * body over odd and damaged lines. After that come the event's own texts, and last a seeded run of
 * mutated lines. The mutated run has no table of expected values. It derives the expected answer
 * from the line itself: the text before the first hyphen must hold at least three blanks, or the
 * line is refused.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "zd_event.h"
#include "zd/service_fixture.h"

namespace {

TEST(ParseData, LineOfTheLibrary) {
    ZDEvent e;
    ASSERT_TRUE(ParseData("00017: [00] (01014) VL - Array 3 has been deleted. (3)(0)(0)(0)(0)(0)(0)(0)\n", e));
    EXPECT_EQ(e.ErrorNumber, 1014u);
    EXPECT_EQ(e.ErrorPriorityInt(), 0);
    EXPECT_EQ(e.ErrorPriority(), "LOW");
    EXPECT_EQ(e.Description(), "Array 3 has been deleted.");
    // The digit 3 is in the text as well as in the first group, but only the bracketed groups
    // after the text count as parameters.
    const uint32_t params[8] = {3, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(e.Param[i], params[i]) << i;
}

TEST(ParseData, AllParameters) {
    ZDEvent e;
    ASSERT_TRUE(ParseData("00002: [01] (01049) WA - Device failed on controller 1 channel 2 line 3. "
                          "(1)(2)(3)(4)(5)(6)(7)(4294967295)\n",
                          e));
    EXPECT_EQ(e.ErrorNumber, 1049u);
    EXPECT_EQ(e.ErrorPriority(), "WARNING");
    EXPECT_EQ(e.Description(), "Device failed on controller 1 channel 2 line 3.");
    // Each position has its own value, so a shifted or swapped parameter shows. The last is the
    // largest 32-bit unsigned number, which a signed conversion would not keep.
    const uint32_t params[8] = {1, 2, 3, 4, 5, 6, 7, 4294967295u};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(e.Param[i], params[i]) << i;
}

struct LineCase {
    const char* name;
    const char* line;
    bool parses;
    uint32_t number;
    int priority;
    const char* description;
    uint32_t param0, param1;
};

class ParseLines : public testing::TestWithParam<LineCase> {};

TEST_P(ParseLines, Fields) {
    const LineCase& c = GetParam();
    ZDEvent e;
    // Both start at 99 so that an expected 0 proves the parser wrote it. Lines with no parameter
    // groups, such as "1 2 1037 WA - t", must still clear them.
    e.Param[0] = e.Param[1] = 99;
    ASSERT_EQ(ParseData(c.line, e), c.parses);
    // For a refused line the table's remaining columns are fillers, and nothing is asserted about
    // the event's fields.
    if (!c.parses) return;
    EXPECT_EQ(e.ErrorNumber, c.number);
    EXPECT_EQ(e.ErrorPriorityInt(), c.priority);
    EXPECT_EQ(e.Description(), c.description);
    EXPECT_EQ(e.Param[0], c.param0);
    EXPECT_EQ(e.Param[1], c.param1);
}

// The odd results follow from where the text ends: at the next hyphen or the first opening
// parenthesis. "Array re-built" stops at "Array re" and loses its parameters. "Disk (slot 2) gone"
// stops at "Disk", and "(slot 2)" takes the first parameter place as 0, pushing 4 to the second.
// "(4)(-5)" is cut at its hyphen, leaving 4 and then 0. "three_pieces" has only two blanks before
// its hyphen and is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseLines,
    testing::Values(
        LineCase{"critical", "00001: [00] (01015) CR - Array 2 has gone critical. (2)(0)(0)(0)(0)(0)(0)(0)\n", true,
                 1015, 3, "Array 2 has gone critical.", 2, 0},
        LineCase{"informational", "00001: [00] (01002) IN - x (5)(6)(0)(0)(0)(0)(0)(0)", true, 1002, 1, "x", 5, 6},
        LineCase{"fatal_tag", "00001: [00] (01002) LG - x (1)", true, 1002, 4, "x", 1, 0},
        LineCase{"tag_any_case", "00001: [00] (01002) cr - x (1)", true, 1002, 3, "x", 1, 0},
        LineCase{"unknown_tag", "00001: [00] (01002) !! - x (1)", true, 1002, 0, "x", 1, 0},
        LineCase{"unset_tag", "00001: [00] (01002) ?? - x (1)", true, 1002, 0, "x", 1, 0},
        LineCase{"id_with_parenthesis", "1 2 (01037) WA - t", true, 1037, 2, "t", 0, 0},
        LineCase{"id_without_parenthesis", "1 2 1037 WA - t", true, 1037, 2, "t", 0, 0},
        LineCase{"hyphen_in_text", "00001: [00] (01002) WA - Array re-built (4)(5)(0)(0)(0)(0)(0)(0)", true, 1002, 2,
                 "Array re", 0, 0},
        LineCase{"parenthesis_in_text", "00001: [00] (01002) WA - Disk (slot 2) gone (4)(5)(0)(0)(0)(0)(0)(0)", true,
                 1002, 2, "Disk", 0, 4},
        LineCase{"negative_parameter", "00001: [00] (01002) WA - t (4)(-5)(6)(0)(0)(0)(0)(0)", true, 1002, 2, "t", 4, 0},
        LineCase{"no_hyphen", "00001: [00] (01002) WA text", true, 1002, 2, "", 0, 0},
        LineCase{"three_pieces", "00001: (01002) WA- text", false, 0, 0, "", 0, 0},
        LineCase{"empty", "", false, 0, 0, "", 0, 0},
        LineCase{"only_hyphen", "-", false, 0, 0, "", 0, 0}),
    [](const testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST(ZDEvent, Texts) {
    zd::ServiceRoot root;  // UTC
    ZDEvent e;
    ASSERT_TRUE(ParseData("00001: [00] (01015) CR - Array 2 has gone critical. (2)(0)(0)(0)(0)(0)(0)(0)\n", e));
    // The group number in the texts comes from Core, not from the line, so the test sets it by
    // hand after parsing.
    e.Core = 2;
    EXPECT_EQ(e.ErrorDescription(), "[Controller Group 2] Array 2 has gone critical.");
    EXPECT_EQ(e.EmailMessage(zd::UtcTime(2024, 1, 5, 7, 8, 9)),
              "[1015] [CRITICAL][2024-01-05] [07:08:09] [Controller Group 2] Array 2 has gone critical.");
    const char* const names[] = {"LOW", "INFORMATIONAL", "WARNING", "CRITICAL", "FATAL", "UNKNOWN", "UNKNOWN"};
    // 5 and -1 lie just outside the known range on either side, and both must give UNKNOWN.
    const int priorities[] = {0, 1, 2, 3, 4, 5, -1};
    for (int i = 0; i < 7; ++i) {
        e.mErrorPriority = priorities[i];
        EXPECT_EQ(e.ErrorPriority(), names[i]);
    }
}

// Seeded mutations of library lines: the parser answers without reading outside the line,
// and what it answers agrees with the line's own pieces.
TEST(ParseData, MutatedLinesNeverBreakIt) {
    const std::string base = "00017: [00] (01014) VL - Array 3 has been deleted. (3)(0)(0)(0)(0)(0)(0)(7)\n";
    // The length is given because the literal holds a zero byte, at which a plain conversion would
    // stop. "\000" uses up its three octal digits, so the 9 after it is a character of its own;
    // that makes nine in all.
    constexpr std::string_view kSpecial("-() \n\0009!\x80", 9);
    size_t parsed = 0;
    for (unsigned seed = 1; seed <= zd::FuzzSeeds(); ++seed) {
        // The generator runs on through all rounds of a seed, so repeating a reported round means
        // replaying the ones before it.
        std::mt19937 rng(seed);
        for (int round = 0; round < 4000; ++round) {
            const std::string line = zd::Mutate(base, rng, kSpecial);
            ZDEvent e;
            const bool ok = ParseData(line, e);
            // The head before the first hyphen decides whether the line parses.
            const std::string head = line.substr(0, line.find('-'));
            // With no hyphen left, find gives npos and the head is the whole line. The unchanged
            // line has four blanks in its head, so it can lose one and still parse.
            size_t blanks = 0;
            for (char c : head) blanks += c == ' ';
            ASSERT_EQ(ok, blanks >= 3) << "seed " << seed << " round " << round;
            if (!ok) continue;
            ++parsed;
            // A damaged tag falls back to priority 0, so the range holds whatever the mutation did
            // to it.
            ASSERT_GE(e.ErrorPriorityInt(), 0);
            ASSERT_LE(e.ErrorPriorityInt(), 4);
            ASSERT_LE(e.Description().size(), line.size());
            ASSERT_EQ(e.Description().find('('), std::string::npos);
            ASSERT_EQ(e.Description().find('-'), std::string::npos);
        }
    }
    // Guards against an empty success: if nearly every mutated line were refused, the checks after
    // the continue would hardly run.
    EXPECT_GT(parsed, 1000u);
}

}  // namespace
