// zdadm's frame: word lookup in every token table, controller-group selection, help
// listings and texts, and the small word helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "capture.h"
#include "zdadm.h"

namespace {

using zdtest::Printed;

// Ties a lookup function to the table it searches, so one test can walk them all. The row count
// comes from the table's own constant, and notFound is what that lookup returns for a word it does
// not have.
struct LookupCase {
    const char* table;
    uint32_t (*lookup)(const char*);
    const Token* rows;
    int count;
    uint32_t notFound;
};

// The value for an unknown word differs from table to table and must not collide with a real id.
// In CreateTokens, for example, -z is 22 and an unknown word gives 23.
const LookupCase kLookups[] = {
    {"Tokens", TokenToId, Tokens, TokensRows, 40},
    {"ManageTokens", ManageTokenToId, ManageTokens, ManageTokensRows, 40},
    {"CreateTokens", CreateTokenToId, CreateTokens, CreateTokensRows, 23},
    {"CreateCopyTokens", CreateCopyTokenToId, CreateCopyTokens, CreateCopyTokensRows, 22},
    {"TransformTokens", TransformTokenToId, TransformTokens, TransformTokensRows, 18},
    {"SplitTokens", SplitTokenToId, SplitTokens, SplitTokensRows, 5},
    {"FollowTokens", FollowTokenToId, FollowTokens, FollowTokensRows, 23},
};

TEST(ZdadmLookup, EveryRowByBothFormsThenDuplicateThenUnknown) {
    for (const LookupCase& c : kLookups) {
        SCOPED_TRACE(c.table);
        for (int i = 0; i < c.count; i++) {
            // Seen words are remembered by the lookups, so each row starts from a clean state;
            // otherwise the first lookup could already be reported as a duplicate.
            ClearTokensSeen();
            EXPECT_EQ(c.lookup(c.rows[i].pTokenS), c.rows[i].Id) << c.rows[i].pTokenS;
            // The long form of the same row is the same word, read a second time.
            const std::string out = Printed([&] { EXPECT_EQ(c.lookup(c.rows[i].pTokenL), 100u); });
            EXPECT_EQ(out, std::string("duplicate argument <") + c.rows[i].pTokenL + ">\n");
            ClearTokensSeen();
            EXPECT_EQ(c.lookup(c.rows[i].pTokenL), c.rows[i].Id);
        }
        ClearTokensSeen();
        // Nothing is cleared between these two lookups: unknown words are not remembered, so a
        // second one is again unknown and not a duplicate.
        EXPECT_EQ(c.lookup("--no-such-word"), c.notFound);
        EXPECT_EQ(c.lookup(""), c.notFound);
    }
}

TEST(ZdadmLookup, IdsOfTheTablesAreTheSystemsOwn) {
    // Clearing once is enough here because no two of the known words looked up below share an id.
    ClearTokensSeen();
    EXPECT_EQ(TokenToId("-CP"), 8u);
    EXPECT_EQ(TokenToId("--create-copy"), 9u);
    EXPECT_EQ(TokenToId("-m"), 40u) << "lookups are case-sensitive";
    EXPECT_EQ(ManageTokenToId("-gam"), 37u);
    EXPECT_EQ(ManageTokenToId("--set-power-management"), 36u);
    EXPECT_EQ(ManageTokenToId("-sp"), 39u);
    EXPECT_EQ(CreateTokenToId("-z"), 22u);
    EXPECT_EQ(CreateCopyTokenToId("-a"), 21u);
    EXPECT_EQ(FollowTokenToId("-fu"), 7u);
    EXPECT_EQ(TransformTokenToId("-ss"), 17u);
    EXPECT_EQ(SplitTokenToId("-def"), 4u);
    // The delete table is missing from the lookup cases above, so its single row is checked
    // directly.
    EXPECT_EQ(DeleteTokensRows, 1);
    EXPECT_STREQ(DeleteTokens[0].pTokenL, "--array");
}

// The core list and the selected groups are globals. Each test describes its machine with Cores
// and then lets Select run the extraction on a word list.
class GroupSelection : public ::testing::Test {
protected:
    void Cores(std::vector<uint32_t> numbers) {
        std::memset(CoreList, 0, sizeof CoreList);
        CoreCount = static_cast<uint32_t>(numbers.size());
        for (size_t i = 0; i < numbers.size(); i++) {
            CoreList[i].CoreNumber = numbers[i];
            std::snprintf(CoreList[i].CoreName, sizeof CoreList[i].CoreName, "Core%u", numbers[i]);
            std::strcpy(CoreList[i].NodeName, ".");
        }
        CoreCommandCount = 0;
        // Filling with 0xff bytes makes a slot that was never written stand out, since it cannot
        // pass for group 0 or 1.
        std::memset(CoreCommandList, 0xff, sizeof CoreCommandList);
    }
    // On a refusal returned is 0 and both lists stay empty, which leaves the printed message as
    // the thing to check.
    struct Result {
        int returned;
        std::string out;
        std::vector<std::string> words;
        std::vector<int> groups;
    };
    Result Select(std::vector<std::string> words) {
        // The pointers passed on point into these strings, so they are kept in the fixture and
        // must not change until the remaining words have been copied out.
        words_ = words;
        std::vector<char*> ptrs;
        for (std::string& w : words_) ptrs.push_back(w.data());
        ptrs.push_back(nullptr);
        Result r;
        r.out = Printed([&] { r.returned = ExtractControllerGroup(static_cast<int>(words_.size()), ptrs.data()); });
        if (r.returned > 0) {
            // The extraction removes the group clause from the pointer array in place and returns
            // one more than the number of words left. For -M -qa it returns 3, so two words are
            // read back.
            for (int i = 0; i < r.returned - 1; i++) r.words.push_back(ptrs[i]);
            for (int i = 0; i < CoreCommandCount; i++) r.groups.push_back(CoreCommandList[i]);
        }
        return r;
    }
    std::vector<std::string> words_;
};

using Strings = std::vector<std::string>;
using Ints = std::vector<int>;

// With a single core the clause may be left out, and the words come back unchanged.
TEST_F(GroupSelection, OneCoreWithoutClauseIsGroupOne) {
    Cores({1});
    const Result r = Select({"-M", "-qa"});
    EXPECT_EQ(r.returned, 3);
    EXPECT_EQ(r.words, (Strings{"-M", "-qa"}));
    EXPECT_EQ(r.groups, (Ints{1}));
    EXPECT_EQ(r.out, "");
}

TEST_F(GroupSelection, ClausesAndTheirRefusals) {
    struct Case {
        std::vector<uint32_t> cores;
        Strings words;
        int returned;
        Strings after;
        Ints groups;
        std::string out;
    };
    // The clause may stand before or after the other words, which keep their order. Groups are
    // kept in the order given, so "2 1" selects {2, 1}, while "*" takes the numbers of the cores
    // present, {1, 3} and not {1, 2}. Which refusal wins is fixed too: "1 2" with one core is
    // refused because 2 is absent, and "1 2 1" with two cores because of the count, not the
    // repeat.
    const std::vector<Case> cases = {
        {{1, 2}, {"-M", "-q", "-a", "1"}, 0, {}, {},
         "multiple controller groups and no controller group specified\n--controller-group or -cg option required\n"},
        {{1, 2}, {"-cg", "2", "1", "-M", "-qa"}, 3, {"-M", "-qa"}, {2, 1}, ""},
        {{1, 2}, {"-M", "-q", "-a", "1", "--controller-group", "2"}, 5, {"-M", "-q", "-a", "1"}, {2}, ""},
        {{1, 2}, {"-cg", "*", "-M", "-qa"}, 3, {"-M", "-qa"}, {1, 2}, ""},
        {{1, 3}, {"-M", "-qa", "-cg", "*"}, 3, {"-M", "-qa"}, {1, 3}, ""},
        {{1, 2}, {"-cg", "1", "1", "-M"}, 0, {}, {}, "duplicate controller group 1\n"},
        {{1, 2}, {"-cg", "3", "-M"}, 0, {}, {}, "controller group 3 is not present\n"},
        {{1}, {"-cg", "1", "2"}, 0, {}, {}, "controller group 2 is not present\n"},
        {{1, 2}, {"-M", "-cg"}, 0, {}, {}, "no valid controller groups specified\n"},
        {{1, 2}, {"-cg", "-M", "-qa"}, 0, {}, {}, "no valid controller groups specified\n"},
        // Nine numbers can never be valid: refused without storing past the list of eight.
        {{1}, {"-cg", "1", "1", "1", "1", "1", "1", "1", "1", "1"}, 0, {}, {},
         "there were 9 controller groups specified and only 1 exist\n"},
        {{1, 2}, {"-cg", "1", "2", "1"}, 0, {}, {}, "there were 3 controller groups specified and only 2 exist\n"},
        // Help needs no core: group 0, and the clause still goes, unchecked.
        {{1, 2}, {"-cg", "1", "-?"}, 2, {"-?"}, {0}, ""},
        {{1, 2}, {"-M", "-?", "-cg", "7"}, 3, {"-M", "-?"}, {0}, ""},
        {{1, 2}, {"-cg", "*", "-C", "-?"}, 3, {"-C", "-?"}, {0}, ""},
        {{1}, {"-D", "-?"}, 3, {"-D", "-?"}, {0}, ""},
    };
    for (const Case& c : cases) {
        std::string trace;
        for (const std::string& w : c.words) trace += w + " ";
        SCOPED_TRACE(trace);
        // The machine is set up again for each case, which also wipes the selection left by the
        // one before.
        Cores(c.cores);
        const Result r = Select(c.words);
        EXPECT_EQ(r.returned, c.returned);
        EXPECT_EQ(r.out, c.out);
        if (c.returned > 0) {
            EXPECT_EQ(r.words, c.after);
            EXPECT_EQ(r.groups, c.groups);
        }
    }
}

TEST_F(GroupSelection, CoreNumbersAndIndexes) {
    // The numbers are chosen to differ from the positions: core 5 sits at index 1, and there is no
    // core 1, so mixing up number and index gives a wrong answer instead of passing by luck.
    Cores({2, 5});
    EXPECT_EQ(UCoreToICore(5), 1);
    EXPECT_EQ(UCoreToICore(2), 0);
    EXPECT_EQ(UCoreToICore(1), -1);
    EXPECT_EQ(UCoreToICore(0), -1);
    EXPECT_EQ(ICoreToUCore(1), 5);
    EXPECT_EQ(ICoreToUCore(2), -1);
    EXPECT_EQ(ICoreToUCore(-1), -1);
    // CurrentCore is an index, not a core number: 1 leads to core 5 here, and -1 means that no
    // core is current.
    CurrentCore = -1;
    EXPECT_EQ(CurrentCoreInfo(), nullptr);
    CurrentCore = 1;
    ASSERT_NE(CurrentCoreInfo(), nullptr);
    EXPECT_EQ(CurrentCoreInfo()->CoreNumber, 5u);
    // The variable is global, so it is put back to keep later tests from finding a core selected.
    CurrentCore = -1;
}

// A final line end does not produce an extra empty line, but an empty line in the middle is kept:
// "a\n\nb\n" gives "a", "" and "b". The exact line counts below depend on this.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

TEST(ZdadmHelpListing, TopLevelColumns) {
    int ret = 0;
    const auto lines = Lines(Printed([&] { ret = PrintHelp(Tokens, TokensRows); }));
    EXPECT_EQ(ret, 1);
    ASSERT_EQ(lines.size(), 9u);
    // The columns are as wide as the longest entry of the table, here --create-copy with 13
    // characters, so a longer word would shift the help texts of the other rows as well.
    EXPECT_EQ(lines[0], "-?  --help        - Help for commands, option -? for specific command help");
    EXPECT_EQ(lines[7], "-CP --copy        - Copy array");
    EXPECT_EQ(lines[8], "-CC --create-copy - Create and Copy to newly Created array");
}

TEST(ZdadmHelpListing, ManageListingContinuesUnderTheHelpColumn) {
    const auto lines = Lines(Printed([] { PrintHelp(ManageTokens, ManageTokensRows); }));
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "-q   --query                   - Lists information for specific controllers, disks, and");
    // 33 is the width of what stands before the help text: 5 for the short form, 26 for the long
    // form and 2 for the dash with its blank.
    EXPECT_EQ(lines[1], std::string(33, ' ') + "arrays");
    EXPECT_EQ(lines[2], "-qa  --query-all               - List information about all controllers, disks, and arrays");
    EXPECT_EQ(lines[3], "") << "the help text of -qa ends with its own line end";
    EXPECT_EQ(lines[4], "-as  --add-spare               - Adds a spare drive to an array");
    // 37 rows, four of which continue on a second line, and -qa's empty line.
    EXPECT_EQ(lines.size(), 37u + 4u + 1u);
    EXPECT_EQ(lines.back(), "-sp  --smart-poll              - enable of disable smart polling");
}

TEST(ZdadmHelpListing, HelpTextIsNeverAFormat) {
    // The %d and %n must reach the screen as they are. The %s that opens the second line is
    // replaced by the indent: 8 blanks and the text's own one make 9, the width of "-x --x - ", so
    // "next" lands below "100%".
    const Token odd[] = {{"-x", "--x", 1, "100% sure %d %n\n%s next"}};
    EXPECT_EQ(Printed([&] { PrintHelp(odd, 1); }), "-x --x - 100% sure %d %n\n" + std::string(8, ' ') + " next\n");
}

TEST(ZdadmHelpTexts, EachBeginsWithItsModeAndFitsTheConversionBuffer) {
    const struct {
        const char* text;
        const char* first;
    } texts[] = {
        {zdadmHelpString, "zdadm -?"},     {ManageHelpString, "zdadm -M"},    {CreateHelpString, "zdadm -C"},
        {CreateCopyHelpString, "zdadm -CC"}, {DeleteHelpString, "zdadm -D"}, {TransformHelpString, "zdadm -T"},
        {SplitHelpString, "zdadm -S"},     {FollowHelpString, "zdadm -F"},
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(t.first);
        // The leading line end is part of each text, so the mode's name must follow it at once.
        EXPECT_EQ(std::string(t.text).rfind(std::string("\n") + t.first + "\n", 0), 0u);
        size_t stars = 0;
        for (const char* p = t.text; *p; p++) stars += *p == '*';
        const std::string converted = ConvertString(t.text);
        // Each star gains two quotes, so the converted length is known beforehand; a text that had
        // outgrown the buffer would come out shorter.
        EXPECT_EQ(converted.size(), std::strlen(t.text) + 2 * stars) << "cut by the conversion buffer";
    }
    EXPECT_NE(std::string(ConvertString(ManageHelpString)).find("zdadm -M -q -d \"*\" -ct \"*\""), std::string::npos);
    EXPECT_NE(std::string(FollowHelpString).find("SENDMAIL_PATH"), std::string::npos);
}

TEST(ZdadmWords, ConvertStringQuotesStarsAndStaysInItsBuffer) {
    EXPECT_STREQ(ConvertString("-d * -a *"), "-d \"*\" -a \"*\"");
    EXPECT_STREQ(ConvertString(""), "");
    // Quoted, these stars would need 60000 characters, far more than the buffer holds, so the
    // conversion has to stop early. It must stop between stars, which is why the length is a
    // multiple of 3.
    const std::string stars(20000, '*');
    const std::string out = ConvertString(stars.c_str());
    EXPECT_LT(out.size(), 16384u);
    EXPECT_EQ(out.size() % 3, 0u) << "a quoted star is never cut in half";
}

// The second argument of isAllNum is the greatest length allowed. An empty text passes, since it
// holds nothing that is not a digit, so callers that need a number must rule it out themselves.
// Signs and blanks fail.
TEST(ZdadmWords, IsAllNumAndScmp) {
    const struct {
        const char* text;
        int most;
        int expected;
    } cases[] = {{"1", 1, 1}, {"12", 1, 0}, {"12", 2, 1}, {"", 2, 1}, {"1x", 2, 0}, {"-1", 2, 0}, {"007", 3, 1}, {" 1", 2, 0}};
    for (const auto& c : cases) EXPECT_EQ(isAllNum(c.text, c.most), c.expected) << c.text << " " << c.most;
    // Unlike strcmp, scmp gives 1 for equal texts. A null pointer equals nothing, not even another
    // null.
    EXPECT_EQ(scmp("a", "a"), 1);
    EXPECT_EQ(scmp("a", "A"), 0);
    EXPECT_EQ(scmp(nullptr, "a"), 0);
    EXPECT_EQ(scmp(nullptr, nullptr), 0);
}

TEST(ZdadmModeHelp, WhichWordsAskAndWhatEachModeReturns) {
    char help[] = "-?", longHelp[] = "--help", other[] = "-a";
    char* helpWords[] = {help};
    char* longWords[] = {longHelp};
    char* otherWords[] = {other, help};
    const struct {
        uint32_t mode;
        const char* text;
        int result;
    } modes[] = {
        {QM_MANAGE, ManageHelpString, 1},   {QM_CREATE, CreateHelpString, 1}, {QM_COPY_CREATE, CreateCopyHelpString, 1},
        {QM_DELETE, DeleteHelpString, 0},   {QM_TRANSFORM, TransformHelpString, 0},
        {QM_SPLIT, SplitHelpString, 0},     {QM_FOLLOW, FollowHelpString, 0},
    };
    for (const auto& m : modes) {
        SCOPED_TRACE(m.mode);
        // The result starts at -1, which no mode returns for help, so the check fails if ModeHelp
        // answers without setting it.
        int result = -1;
        std::string out = Printed([&] { EXPECT_TRUE(ModeHelp(m.mode, 1, helpWords, &result)); });
        EXPECT_EQ(out, ConvertString(m.text));
        EXPECT_EQ(result, m.result);
        result = -1;
        Printed([&] { EXPECT_TRUE(ModeHelp(m.mode, 1, longWords, &result)); });
        EXPECT_EQ(result, m.result);
        // Here -? is the second word, after -a, and the call leaves it to the mode to deal with.
        EXPECT_FALSE(ModeHelp(m.mode, 2, otherWords, &result)) << "help is asked only by the first word";
        // No words: every mode but follow shows its help; follow monitors.
        bool shown = false;
        // With a count of 0 the word list is null, so the count has to be looked at before the
        // first word.
        out = Printed([&] { shown = ModeHelp(m.mode, 0, nullptr, &result); });
        EXPECT_EQ(shown, m.mode != QM_FOLLOW);
    }
    int result;
    // QM_COPY has no help text here, so even -? is turned down. The result variable holds nothing
    // and is not read afterwards.
    EXPECT_FALSE(ModeHelp(QM_COPY, 1, helpWords, &result));
}

}  // namespace
