// The configuration-string parser and the table's predicates, on strings written in the
// library's formats and on malformed ones.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "capture.h"
#include "config_text.h"
#include "zdadm.h"
#include "zdadm_config.h"

namespace {

using namespace zdtest;

// The outcome of one parse: the table, the return value and the printed text. The result starts at
// -1, which is neither of the parser's answers, so a 0 or 1 was set by the call.
struct Parsed {
    std::unique_ptr<QM_Config> qm = std::make_unique<QM_Config>();
    int result = -1;
    std::string out;
};

Parsed Parse(const std::string& text) {
    Parsed p;
    // Clears the padding as well as the fields, which lets a test compare two whole tables with
    // memcmp.
    std::memset(p.qm.get(), 0, sizeof(QM_Config));
    p.out = Printed([&] { p.result = QM_ParseCoreConfigString(*p.qm, text.c_str()); });
    return p;
}

// The parser raises the global max_cap and never lowers it by itself, so it is put back on both
// sides of each test. Otherwise the order of the tests would decide what they see.
class ConfigParse : public ::testing::Test {
protected:
    void SetUp() override { max_cap = QM_DEFAULT_MAX_CAP; }
    void TearDown() override { max_cap = QM_DEFAULT_MAX_CAP; }
};

// Follows every kind of value from the text to its field. Disk rows are found by disk number,
// while controllers and arrays fill their rows in the order they are met.
TEST_F(ConfigParse, Raid5CoreFillsTheTable) {
    const Parsed p = Parse(Raid5Core().Text());
    ASSERT_EQ(p.result, 1) << p.out;
    EXPECT_EQ(p.out, "");
    const QM_Config& qm = *p.qm;
    EXPECT_EQ(qm.CTRL_Count, 1);
    // The core's own row, number 0, counts along with the three disks.
    EXPECT_EQ(qm.PD_Count, 4);
    EXPECT_EQ(qm.LD_Count, 1);

    const QM_Controller& c = qm.Controller[0];
    EXPECT_EQ(c.Number, 0u);
    EXPECT_STREQ(c.Name, "ZA0241");
    EXPECT_EQ(c.SerialNumber, 0x1a2b3c4d5e6full);
    EXPECT_STREQ(c.BiosVersion, "1.0.0.12");
    EXPECT_STREQ(c.BuildNumber, "QM-200-2005348.3") << "the core's build text rides on its first controller";
    EXPECT_EQ(c.PortCount, 8u);
    EXPECT_EQ(c.VendorId, 0x1166);
    EXPECT_EQ(c.DeviceId, 0x0241);

    EXPECT_STREQ(qm.PD[0].Type, "Core");
    EXPECT_STREQ(qm.PD[0].Name, "//./Core1/Route0/Device0");
    const PhysicalDevice& d = qm.PD[2];
    EXPECT_STREQ(d.Type, "Disk");
    EXPECT_STREQ(d.State, "Online");
    EXPECT_EQ(d.Id, 0x1002u);
    EXPECT_STREQ(d.Name, "//./Core1/Route0/Device2");
    EXPECT_EQ(d.Channel, 1u);
    EXPECT_EQ(d.DiskRoute, 2u);
    EXPECT_EQ(d.Features, 3u);
    EXPECT_EQ(d.Spare, 0u);
    EXPECT_EQ(d.Size, 488397168u);
    EXPECT_EQ(d.LargestSize, 400000000u);
    EXPECT_STREQ(d.Model, "SIM DISK 250GB") << "a quoted model with blanks is one token";
    EXPECT_STREQ(d.Private, "SN00000002");
    EXPECT_STREQ(d.FirmwareRevision, "1.00");
    EXPECT_EQ(d.PortType, 0x101u);

    const LogicalDevice& a = qm.LA[0];
    EXPECT_EQ(a.LE_Count, 1);
    const LogicalDrive& ld = a.LD[0];
    EXPECT_EQ(ld.LdRoute, 1u);
    EXPECT_EQ(ld.Id, 0xabcdef0011223344ull);
    EXPECT_STREQ(ld.State, "NORMAL");
    EXPECT_STREQ(ld.RaidType, "RAID5");
    EXPECT_STREQ(ld.CacheAttributes, "RW");
    // The two counts multiply to the number of elements: 1 x 3 gives the three checked below.
    EXPECT_EQ(ld.FirstCount, 1);
    EXPECT_EQ(ld.SecondCount, 3);
    EXPECT_EQ(ld.Size, 204800u);
    EXPECT_STREQ(ld.TransformType, "NOT_ACTIVE");
    EXPECT_STREQ(ld.TF_State, "NOT_ACTIVE");
    EXPECT_STREQ(ld.TF_St, "0x0");
    EXPECT_STREQ(ld.Label, "data");
    for (int e = 0; e < 3; e++) {
        EXPECT_EQ(ld.LE[e].LeRoute, static_cast<uint32_t>(e + 1));
        EXPECT_EQ(ld.LE[e].Id, 0x1001u + e);
        EXPECT_EQ(ld.LE[e].AOffset, 0xa000u);
        EXPECT_EQ(ld.LE[e].ASize, 0x100000u);
        EXPECT_EQ(ld.LE[e].DSize, 0xfb000u);
        EXPECT_STREQ(ld.LE[e].FailedState, "NoError");
    }
    // The row after the last element is untouched, so a walk that goes beyond the count finds
    // route 0 and not a disk.
    EXPECT_EQ(ld.LE[3].LeRoute, 0u);
}

// The parser works on tokens, so the layout of the text must not matter. The comparison covers the
// full table, which catches differences in fields no other check names.
TEST_F(ConfigParse, LineBreaksAndAlignmentBlanksChangeNothing) {
    const Parsed oneLine = Parse(Raid5Core(true).Text());
    const Parsed wrapped = Parse(Raid5Core(false).Text());
    ASSERT_EQ(oneLine.result, 1);
    ASSERT_EQ(wrapped.result, 1) << wrapped.out;
    EXPECT_EQ(std::memcmp(oneLine.qm.get(), wrapped.qm.get(), sizeof(QM_Config)), 0);
}

// Two array lines with the same handle describe one array with two drives. The array count
// therefore stays at 1 and LE_Count becomes 2.
TEST_F(ConfigParse, SecondLineWithTheSameHandleIsDriveOne) {
    ConfigText t = Raid5Core();
    // Spares and elements carry no usable array number of their own here and go to the drive read
    // last. Placed before the second array line, this spare belongs to drive 0.
    t.Spare(0, 0, 3, 0x1003);
    t.Array({.index = 1, .id = 0x77, .name = "//./Core1/Route0/Device257", .handle = 1, .size = 409600, .first = 2,
             .second = 1, .type = "RAID0"});
    t.Element({.index = 0, .handle = 2, .id = 0x1002}).Element({.index = 1, .handle = 3, .id = 0x1003});
    // The same kind of line after the second array belongs to drive 1, although its leading
    // numbers are equal.
    t.Spare(0, 0, 1, 0x1001).Parent(0, 0, 256, 0xabcdef0011223344ull);
    const Parsed p = Parse(t.Text());
    ASSERT_EQ(p.result, 1) << p.out;
    ASSERT_EQ(p.qm->LD_Count, 1);
    const LogicalDevice& a = p.qm->LA[0];
    EXPECT_EQ(a.LE_Count, 2);
    EXPECT_EQ(a.LD[0].SpareCount, 1u);
    EXPECT_EQ(a.LD[0].SP[0].SpRoute, 3u);
    EXPECT_EQ(a.LD[0].LE[0].LeRoute, 1u) << "drive 0 keeps its own elements";
    EXPECT_STREQ(a.LD[1].RaidType, "RAID0");
    EXPECT_EQ(a.LD[1].LE[0].LeRoute, 2u);
    EXPECT_EQ(a.LD[1].LE[1].LeRoute, 3u);
    EXPECT_EQ(a.LD[1].SpareCount, 1u);
    EXPECT_EQ(a.LD[1].SP[0].SpRoute, 1u);
    EXPECT_EQ(a.LD[1].SP[0].Id, 0x1001u);
}

TEST_F(ConfigParse, DiskStatesElementsWithoutErrorAndEmptyText) {
    ConfigText t;
    t.Core(1, 1, "B").Disk({.index = 0, .type = "Core", .id = 1, .name = "//./Core1/Route0/Device0"});
    // The name is given with a blank at its end, and the check below expects it without one.
    t.Disk({.index = 1, .state = "SMARTerror", .id = 2, .name = "//./Core1/Route0/Device1 ", .handle = 1});
    t.Disk({.index = 2, .type = "Legacy", .state = "Unknown", .id = 3, .name = "//./Core1/Route0/Device2 ", .handle = 2});
    t.Disk({.index = 3, .type = "Strange", .state = "Offline", .id = 4, .name = "//./Core1/Route0/Device3 ", .handle = 3});
    t.Array({.index = 0, .state = "CRITICAL", .id = 9, .name = "A", .handle = 1, .size = 1, .first = 1, .second = 2,
             .type = "RAID1"});
    // An element printed without an error field must not swallow the start of the next line. The
    // second element's route and state below show that reading went on in the right place.
    t.Element({.index = 0, .handle = 1, .id = 2, .error = nullptr});
    t.Element({.index = 1, .handle = 2, .id = 3, .error = "Fail(NP)_Offline"});
    const Parsed p = Parse(t.Text());
    ASSERT_EQ(p.result, 1) << p.out;
    EXPECT_STREQ(p.qm->PD[1].State, "SMARTerror");
    EXPECT_STREQ(p.qm->PD[1].Name, "//./Core1/Route0/Device1");
    EXPECT_STREQ(p.qm->PD[2].Type, "Legacy");
    EXPECT_STREQ(p.qm->PD[3].Type, "Unknown") << "any other type is printed as Unknown";
    EXPECT_EQ(p.qm->PD_Count, 4);
    EXPECT_STREQ(p.qm->LA[0].LD[0].LE[0].FailedState, "");
    EXPECT_STREQ(p.qm->LA[0].LD[0].LE[1].FailedState, "Fail(NP)_Offline");
    EXPECT_EQ(p.qm->LA[0].LD[0].LE[1].LeRoute, 2u);

    // No text is a valid configuration of nothing: the parse succeeds and all three counts are 0.
    const Parsed empty = Parse("");
    EXPECT_EQ(empty.result, 1);
    EXPECT_EQ(empty.qm->CTRL_Count + empty.qm->PD_Count + empty.qm->LD_Count, 0);
}

// The library prints an empty text field as nothing: a controller whose option ROM carries
// no build text, a disk or array without a name.  The field is empty; the line goes on.
TEST_F(ConfigParse, EmptyTextFieldsLeaveTheLineWhole) {
    for (const bool noLineBreak : {true, false}) {
        SCOPED_TRACE(noLineBreak);
        ConfigText t(noLineBreak);
        // The maximum size is far beyond 32 bits. The cap is expected at 0xffffffff, its largest
        // value, and not at some part of the number.
        t.Core(1, 3, "B").Controller(0, "", 0x1d398fb2025bull, "", 0x1fffffffffffffull, 8, 0x1166, 0x0241);
        t.Disk({.index = 1, .state = "", .id = 2, .name = "", .handle = 1, .size = 0x10, .model = "M", .serial = "S",
                .firmware = "F"});
        t.Array({.index = 0, .id = 9, .name = "", .handle = 1, .size = 0x20, .first = 1, .second = 2, .cache = "RW",
                 .type = "", .taskType = "", .taskState = ""});
        t.Element({.index = 0, .handle = 1, .id = 2});
        const Parsed p = Parse(t.Text());
        ASSERT_EQ(p.result, 1) << p.out;
        EXPECT_EQ(p.out, "");
        ASSERT_EQ(p.qm->CTRL_Count, 1);
        EXPECT_STREQ(p.qm->Controller[0].Name, "");
        EXPECT_STREQ(p.qm->Controller[0].BiosVersion, "");
        EXPECT_EQ(p.qm->Controller[0].PortCount, 8u);
        EXPECT_EQ(p.qm->Controller[0].DeviceId, 0x0241u);
        EXPECT_EQ(max_cap, 0xffffffffu) << "MX still read";
        // One line was read, yet the disk is at index 1 because its number is the index. Row 0
        // stays empty.
        ASSERT_EQ(p.qm->PD_Count, 1);
        EXPECT_STREQ(p.qm->PD[1].Name, "");
        EXPECT_STREQ(p.qm->PD[1].State, "");
        EXPECT_EQ(p.qm->PD[1].DiskRoute, 1u) << "the long form after the empty name";
        EXPECT_STREQ(p.qm->PD[1].Model, "M");
        ASSERT_EQ(p.qm->LD_Count, 1);
        const LogicalDrive& d = p.qm->LA[0].LD[0];
        EXPECT_STREQ(d.Name, "");
        EXPECT_EQ(d.LdRoute, 1u);
        EXPECT_EQ(d.Size, 0x20u);
        EXPECT_STREQ(d.RaidType, "");
        EXPECT_STREQ(d.TransformType, "");
        EXPECT_STREQ(d.TF_State, "");
        EXPECT_EQ(d.LE[0].LeRoute, 1u) << "the element line after the array";
    }
}

TEST_F(ConfigParse, UnknownDiskTypeAbandonsItsLineOnly) {
    ConfigText t;
    // The type is not one the parser knows, and the line goes on with keywords such as CD: that
    // also open lines of their own. The rest must be skipped up to the line end, or CD: 0 would be
    // read as a controller.
    t.Raw("PD: 1   TY: Weird  ST: Online    ID: 0x0000000000000005  NM: X   CD: 0      CH: 0      RT: 0     HD: 1     "
          "FE: 0x00000003  GS: N  SI: 0x10  LS: 0x10  TS: 0x10  MO: NONE  SN: NONE  FW: NONE  PT: 0x00000101 \n");
    // The type is missing here altogether, which is treated the same way.
    t.Raw("PD: 2   ST: Online  \n");
    t.Disk({.index = 3, .id = 6, .name = "Y", .handle = 3});
    const Parsed p = Parse(t.Text());
    ASSERT_EQ(p.result, 1) << p.out;
    EXPECT_EQ(p.qm->PD_Count, 1) << "neither abandoned line is counted";
    EXPECT_STREQ(p.qm->PD[3].Name, "Y");
    EXPECT_EQ(p.qm->CTRL_Count, 0) << "the abandoned line's CD: is not a controller line";
}

TEST_F(ConfigParse, ArrayNumberedSixteenStopsAndKeepsWhatWasRead) {
    ConfigText t = Raid5Core();
    // The number is one too high, as arrays go from 0 to 15.
    t.Raw("LD: 16  ST: NORMAL   ");
    // A well-formed array follows the bad one. The count of 1 below shows that it is not read,
    // since the parser stops at the error instead of moving on.
    t.Array({.index = 2, .id = 5, .name = "Z", .handle = 3, .size = 1});
    const Parsed p = Parse(t.Text());
    EXPECT_EQ(p.result, 0);
    // Two messages are due: the first says what is wrong with the number, the second repeats the
    // token at which parsing stopped.
    EXPECT_EQ(p.out, "Invalid Logical Device Number: 16\nparse_error: 16\n");
    EXPECT_EQ(p.qm->LD_Count, 1);
    EXPECT_EQ(p.qm->LA[0].LD[0].LdRoute, 1u);
}

// The three parses share max_cap, as only SetUp and TearDown reset it, so each one starts from the
// value the last one left.
TEST_F(ConfigParse, MaximumArraySizeRaisesTheCapOnly) {
    ConfigText small;
    small.Controller(0, "C", 1, "B", 0x100000, 4, 1, 2);
    EXPECT_EQ(Parse(small.Text()).result, 1);
    // 0x100000 is 1048576, less than the starting value, so the cap does not move.
    EXPECT_EQ(max_cap, 2097119u);
    ConfigText large;
    large.Controller(0, "C", 1, "B", 0x400000, 4, 1, 2);
    EXPECT_EQ(Parse(large.Text()).result, 1);
    EXPECT_EQ(max_cap, 4194304u);
    ConfigText between;
    // 0x300000 is 3145728, above the starting value but below the 4194304 already reached.
    between.Controller(0, "C", 1, "B", 0x300000, 4, 1, 2);
    EXPECT_EQ(Parse(between.Text()).result, 1);
    EXPECT_EQ(max_cap, 4194304u) << "the cap keeps the largest value met";
}

std::string Repeat(const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; i++) r += s;
    return r;
}

TEST_F(ConfigParse, MalformedStringsAreRefusedWithinTheTable) {
    // A complete controller line, which one case below cuts right after "NP:" so that a keyword is
    // left without its value.
    const std::string ctrl = ConfigText().Controller(0, "C", 1, "B", 0x100, 4, 1, 2).Text();
    const std::string array = "LD: 0   ST: NORMAL   ID: 0x5  NM: A  OSN: NONE  RT: 0  HD: 1  SI: 0x10  1ST: 1  2ND: 1  "
                              "CA: RW  TY: VOLUME GE: 0x1  TPST: 0x0  TPSI: 0  TPC: 0.0000  TP: 0  TTY: NOT_ACTIVE  "
                              "TST: NOT_ACTIVE  DS: 0  PRE: 0  AT: 0x0000  RC: 0  CF: 0x0  CT: 0x0  DP: NONE\n";
    std::string manyArrays;
    for (int i = 0; i < 33; i++) {
        std::string line = array;
        // Each copy needs its own handle, since a repeated one would add a second drive to an
        // existing array instead of a new array. The error names 33 because that is the handle of
        // the last copy.
        line.replace(line.find("HD: 1"), 5, "HD: " + std::to_string(i + 1));
        manyArrays += line;
    }
    // All copies carry number 1, so the limit is met by counting lines and not by a high disk
    // number.
    const std::string disk = "PD: 1   TY: Core  ST: Online  ID: 0x1  NM: X\n";
    // Each case pairs a text with its exact output, which ends in the token that stopped the
    // parser, or in nothing when the text ran out. The number 4294967297 is 2^32 + 1 and would
    // turn into a valid disk 1 if it were cut to 32 bits. The 200-letter name is reported by its
    // first 119 letters.
    const struct {
        const char* what;
        std::string text;
        std::string out;
    } cases[] = {
        {"fifth controller", Repeat("CD: 0 CN: C CSN: 0x1 BB: B MX: 0x1 NP: 4 VI: 0x1 DI: 0x2\n", 4) +
                                 "CD: 4 CN: C CSN: 0x1 BB: B MX: 0x1 NP: 4 VI: 0x1 DI: 0x2\n",
         "parse_error: 4\n"},
        {"33rd spare", array + Repeat("SP: 0 RT: 0 HD: 2 ID: 0x2\n", 32) + "SP: 32 RT: 0 HD: 2 ID: 0x2\n",
         "parse_error: 32\n"},
        {"token over 119 characters", "CD: 0 CN: " + std::string(200, 'n') + " CSN: 0x1\n",
         "parse_error: " + std::string(119, 'n') + "\n"},
        {"negative disk number", "PD: -1 TY: Disk\n", "parse_error: -1\n"},
        {"negative element number", array + "LE: -3 RT: 0\n", "parse_error: -3\n"},
        {"negative count", "LD: 0 ST: NORMAL ID: 0x5 NM: A OSN: NONE RT: 0 HD: 1 SI: 0x10 1ST: -2\n",
         "parse_error: -2\n"},
        {"number beyond 32 bits", "PD: 4294967297 TY: Disk\n", "parse_error: 4294967297\n"},
        {"disk number 33", "PD: 33 TY: Disk\n", "invalid Physical Disk Number: 33\nparse_error: 33\n"},
        {"element number 32", array + "LE: 32 RT: 0\n", "Invalid Logical Element Number: 32\nparse_error: 32\n"},
        {"element before any array", "LE: 0 RT: 0 HD: 1 ID: 0x1 SO: 0x1 SS: 0x1 DO: 0x1 DS: 0x1\n", "parse_error: 0\n"},
        {"spare before any array", "SP: 0 RT: 0 HD: 1 ID: 0x1\n", "parse_error: 0\n"},
        {"33 arrays", manyArrays, "parse_error: 33\n"},
        {"34 disk lines", Repeat(disk, 34), "parse_error: 1\n"},
        {"global spare neither Y nor N",
         "PD: 1 TY: Disk ST: Online ID: 0x1 NM: X CD: 0 CH: 0 RT: 0 HD: 1 FE: 0x3 GS: maybe SI: 0x1\n",
         "parse_error: maybe\n"},
        {"missing keyword", "CO: 1 GE: 5 NAME: x BN: y\n", "parse_error: NAME:\n"},
        {"text ends inside a line", ctrl.substr(0, ctrl.find("NP:") + 3), "parse_error: \n"},
        {"core line without build", "CO: 1 GE: 5 NM: x\n", "parse_error: \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Parsed p = Parse(c.text);
        EXPECT_EQ(p.result, 0);
        EXPECT_EQ(p.out, c.out);
        // A refusal keeps what was read before it, so the counts have to be within their limits
        // even now.
        EXPECT_LE(p.qm->CTRL_Count, QM_CONFIG_MAX_CONTROLLERS);
        EXPECT_LE(p.qm->PD_Count, QM_CONFIG_MAX_DISKS);
        EXPECT_LE(p.qm->LD_Count, QM_CONFIG_MAX_ARRAYS);
        for (int i = 0; i < p.qm->LD_Count; i++)
            for (int d = 0; d < 2; d++) EXPECT_LE(p.qm->LA[i].LD[d].SpareCount, uint32_t(QM_CONFIG_MAX_SPARES));
    }
}

// A value that is not a number is no syntax error. The field keeps the zero it had and the rest of
// the line is read, as DeviceId at the end shows.
TEST_F(ConfigParse, ValuesThatDoNotConvertLeaveTheirFields) {
    const Parsed p = Parse("CD: 2 CN: C CSN: zz BB: B MX: 0x1 NP: many VI: 0x1166 DI: 0x0241\n");
    ASSERT_EQ(p.result, 1) << p.out;
    // Controller number 2 is in row 0: rows follow the order of the lines, and the number is only
    // a field.
    EXPECT_EQ(p.qm->Controller[0].Number, 2u);
    EXPECT_EQ(p.qm->Controller[0].SerialNumber, 0u);
    EXPECT_EQ(p.qm->Controller[0].PortCount, 0u);
    EXPECT_EQ(p.qm->Controller[0].DeviceId, 0x241);
}

// One position is carried from call to call. Blanks and line ends separate tokens, a pair of
// carets encloses one that may hold either, "^^" gives an empty token, and the brace before x is
// dropped.
TEST(ConfigTokens, QuotingBracesAndLength) {
    const char* text = "  ab\r\n^two words^ ^^ {x ^multi\nline^ last";
    uint32_t pos = 0;
    char tok[QM_CONFIG_TOKEN_SIZE];
    const char* expected[] = {"ab", "two words", "", "x", "multi\nline", "last"};
    for (const char* e : expected) {
        ASSERT_EQ(NextToken(text, &pos, tok), QM_TOKEN_OK);
        EXPECT_STREQ(tok, e);
    }
    EXPECT_EQ(NextToken(text, &pos, tok), QM_TOKEN_NONE);
    // Asking again at the end gives the same answer, so a caller may repeat the call there.
    EXPECT_EQ(NextToken(text, &pos, tok), QM_TOKEN_NONE);

    const std::string fits(119, 'a'), over(120, 'b');
    pos = 0;
    EXPECT_EQ(NextToken(fits.c_str(), &pos, tok), QM_TOKEN_OK);
    EXPECT_EQ(std::strlen(tok), 119u);
    pos = 0;
    // At 120 characters the token is refused, but its first 119 are still stored and terminated.
    // The parser's error message relies on that.
    EXPECT_EQ(NextToken(over.c_str(), &pos, tok), QM_TOKEN_TOO_LONG);
    EXPECT_EQ(std::strlen(tok), 119u);
    pos = 0;
    // A quote that is never closed ends with the text and counts as a good token.
    EXPECT_EQ(NextToken("^unclosed to the end", &pos, tok), QM_TOKEN_OK);
    EXPECT_STREQ(tok, "unclosed to the end");
}

TEST(ConfigRead, NoCoreSelectedCannotBeRead) {
    auto qm = std::make_unique<QM_Config>();
    std::memset(qm.get(), 0, sizeof(QM_Config));
    // The reader must give up before it touches a device. The result begins at -1, so the 0 below
    // comes from the call.
    CurrentCore = -1;
    int result = -1;
    EXPECT_EQ(Printed([&] { result = QM_GetCoreConfigString(*qm); }), "Could not open device\n");
    EXPECT_EQ(result, 0);
}

// A core with a RAID10 of two mirrors (disks 1-4, disk 2 failed), a hidden RAID1 being
// checked (disks 5, 6; spare 7), a global spare 7 and an uninitialised disk 8.
ConfigText PredicateCore() {
    ConfigText t;
    t.Disk({.index = 0, .type = "Core", .id = 0x100, .name = "core"});
    // Index, handle and the digit in the name are all the same number, so a disk can be followed
    // from its line to the answers below.
    for (int i = 1; i <= 7; i++)
        t.Disk({.index = i, .id = 0x1000u + i, .name = Fmt("d%d", i), .handle = i, .globalSpare = i == 7});
    t.Disk({.index = 8, .type = "Unknown", .id = 0x1008, .name = "d8", .handle = 8});
    t.Array({.index = 0, .id = 0xa1, .name = "a1", .handle = 1, .size = 1, .first = 2, .second = 2, .type = "RAID10"});
    // Elements count from 0 and disks from 1, so e == 1 marks disk 2 as the failed one.
    for (int e = 0; e < 4; e++) t.Element({.index = e, .handle = e + 1, .id = 0x1001u + e, .error = e == 1 ? "Fail" : "NoError"});
    t.Array({.index = 1, .state = "OFFLINE", .id = 0xa2, .name = "a2", .handle = 2, .size = 1, .first = 1, .second = 2,
             .type = "RAID1", .taskType = "CHECK", .taskState = "STARTED", .attributes = 0x200});
    t.Element({.index = 0, .handle = 5, .id = 0x1005}).Element({.index = 1, .handle = 6, .id = 0x1006});
    // Added after the second array, so disk 7 becomes that array's own spare besides being a
    // global one.
    t.Spare(0, 0, 7, 0x1007);
    return t;
}

TEST(ConfigPredicates, AnswersFromTheTable) {
    const Parsed p = Parse(PredicateCore().Text());
    ASSERT_EQ(p.result, 1) << p.out;
    const QM_Config& qm = *p.qm;
    // The argument is the array's number and the result its row: array 1 is in row 0 and array 2
    // in row 1. Row 0 is a valid answer, so callers must test for -1 and not for zero.
    EXPECT_EQ(IsArrayValid(qm, 1), 0);
    EXPECT_EQ(IsArrayValid(qm, 2), 1);
    EXPECT_EQ(IsArrayValid(qm, 3), -1);
    EXPECT_EQ(IsArrayValid(qm, -1), -1);
    // This one goes from an id to the array's number, not to its row, hence 2 for the array in row
    // 1.
    EXPECT_EQ(IdToOffset(qm, 0xa2), 2);
    EXPECT_EQ(IdToOffset(qm, 0xa3), -1);
    EXPECT_EQ(IsDiskValidNoCheckInitialized(qm, 8), 8);
    EXPECT_EQ(IsDiskValidNoCheckInitialized(qm, 0), -1) << "the core's row is never a disk";
    EXPECT_EQ(IsDiskValidNoCheckInitialized(qm, 9), -1);

    int row = 0;
    // Disk 8 is in the table but of type Unknown. The plain lookup above accepts it, while this
    // one refuses it and says why.
    EXPECT_EQ(Printed([&] { row = IsDiskValid(qm, 8); }), "Uninitialized disk or disk with Unknown status found, Disk 8\n");
    EXPECT_EQ(row, -1);
    EXPECT_EQ(Printed([&] { row = IsDiskValid(qm, 12); }), "disk 12 not present\n");
    EXPECT_EQ(row, -1);
    EXPECT_EQ(Printed([&] { row = IsDiskValid(qm, 3); }), "");
    EXPECT_EQ(row, 3);
    const uint32_t list[] = {1, 12, 8, 13};
    int ok = -1;
    // Disk 8 is not complained about, so the list check asks only whether a disk is present. It
    // also goes on after the first missing one and names both.
    EXPECT_EQ(Printed([&] { ok = AreDisksValid(qm, list, 4); }), "disk 12 not found\ndisk 13 not found\n");
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(AreDisksValid(qm, list, 1), 1);

    EXPECT_EQ(InArray(qm, 1, 4), 1);
    EXPECT_EQ(InArray(qm, 1, 5), 0);
    EXPECT_EQ(InArray(qm, 2, 6), 1);
    EXPECT_EQ(InArray(qm, 9, 1), 0);
    EXPECT_EQ(IsFailedDisk(qm, 1, 2), 1);
    EXPECT_EQ(IsFailedDisk(qm, 1, 1), 0);
    EXPECT_EQ(IsSpareFor(qm, 2, 7), 1);
    // The spare line binds disk 7 to array 2 alone. Being a global spare does not make it count as
    // a spare for array 1.
    EXPECT_EQ(IsSpareFor(qm, 1, 7), 0);
    EXPECT_EQ(IsGlobalSpare(qm, 7), 1);
    EXPECT_EQ(IsGlobalSpare(qm, 6), 0);
    // A number beyond the table's rows is answered with 0 and must not be used as an index.
    EXPECT_EQ(IsGlobalSpare(qm, 40), 0);
    EXPECT_EQ(IsTaskActive(qm, 1), 0);
    EXPECT_EQ(IsTaskActive(qm, 2), 1);
    EXPECT_EQ(IsCheckActive(qm, 2), 1);
    EXPECT_EQ(IsBitmapCheckActive(qm, 2), 0);
    EXPECT_EQ(IsArrayHidden(qm, 2), 1);
    EXPECT_EQ(IsArrayHidden(qm, 1), 0);
    EXPECT_EQ(IsRedundantType(qm, 1), 1);
    EXPECT_EQ(IsArrayOffline(qm, 2), 1);
    EXPECT_EQ(IsArrayOffline(qm, 1), 0);
    EXPECT_EQ(IsNormalState(qm, 1), 1);
    EXPECT_EQ(IsNormalState(qm, 2), 0);
    // Numbers that match no array make every predicate answer 0, so callers need no check of their
    // own before asking.
    for (int unknown : {0, 3, 99})
        EXPECT_EQ(IsTaskActive(qm, unknown) + IsCheckActive(qm, unknown) + IsArrayHidden(qm, unknown) +
                      IsRedundantType(qm, unknown) + IsArrayOffline(qm, unknown) + IsNormalState(qm, unknown),
                  0);
}

// A type that takes a distributed spare takes a dedicated one too, but RAID1 and RAID1N accept
// only the dedicated kind. The last entry shows that case matters: "raid5" matches nothing.
TEST(ConfigPredicates, SpareAndDistributedSpareTypes) {
    const struct {
        const char* type;
        int dedicated, distributed;
    } cases[] = {{"RAID5", 1, 1},  {"RAID50", 1, 1}, {"RAID10", 1, 1}, {"RAID10N", 1, 1}, {"RAID1N", 1, 0},
                 {"RAID1", 1, 0},  {"RAID0", 0, 0},  {"VOLUME", 0, 0}, {"LEGACY", 0, 0},  {"raid5", 0, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(DedicatedSpareType(c.type), c.dedicated) << c.type;
        EXPECT_EQ(DistributedSpareType(c.type), c.distributed) << c.type;
    }
}

TEST(ConfigPredicates, ElementCountsBeyondTheTableAreNotRead) {
    // 1ST x 2ND names far more elements than the table holds: the walks stop at its end.
    ConfigText t;
    // The product is 2400000000, more than a signed 32-bit number can hold, so limiting it only
    // after an int multiplication would be too late.
    t.Array({.index = 0, .id = 1, .name = "a", .handle = 1, .size = 1, .first = 40000, .second = 60000, .type = "RAID10"});
    const Parsed p = Parse(t.Text());
    ASSERT_EQ(p.result, 1) << p.out;
    EXPECT_EQ(ElementCount(p.qm->LA[0].LD[0]), QM_CONFIG_MAX_ELEMENTS);
    // The array line has no element lines after it, so the walk meets only empty rows up to the
    // table's end and does not find disk 77.
    EXPECT_EQ(InArray(*p.qm, 1, 77), 0);
    LogicalDrive d{};
    d.FirstCount = 3;
    d.SecondCount = 2;
    EXPECT_EQ(ElementCount(d), 6);
    // A negative count gives no elements at all, not the product -6.
    d.FirstCount = -3;
    EXPECT_EQ(ElementCount(d), 0);
}

}  // namespace
