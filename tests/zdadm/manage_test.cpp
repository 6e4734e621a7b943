// Manage mode's parse: every option, list and value rule with its message, on the table of a
// core with one controller, three disks and one array.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "capture.h"
#include "config_text.h"
#include "zdadm.h"
#include "zdadm_manage.h"

namespace {

using namespace zdtest;

// Runs the parse by itself against a fixed table, so the rules for words can be checked through
// the filled Command without sending anything to a core.
class ManageWords : public ::testing::Test {
protected:
    void SetUp() override {
        std::memset(qm_.get(), 0, sizeof(QM_Config));
        // A table that cannot be parsed ends the test here, since every number and star below is
        // resolved against it.
        ASSERT_EQ(QM_ParseCoreConfigString(*qm_, Raid5Core().Text().c_str()), 1);
    }

    // What one parse left behind: its return value, 1 for accepted words and 0 for refused ones,
    // the captured text, and the Command. The Command points into the fixture's table and must not
    // outlive it.
    struct Result {
        int ok;
        std::string out;
        Command c;
    };

    // Parses "-M" followed by `line` (words split on blanks).
    Result Parse(const std::string& line) {
        // The mode word comes first, in the place where a program name would usually stand, so the
        // parse is given no program name at all.
        std::vector<std::string> words = {"-M"};
        // Splitting on white space leaves no way to quote, so a value that contains a blank, tab
        // or newline cannot be passed through here.
        std::istringstream in(line);
        for (std::string w; in >> w;) words.push_back(w);
        std::vector<char*> ptrs;
        // The pointers are taken after the last word was added. Taken earlier, they could dangle
        // once the vector grew and moved its strings.
        for (std::string& w : words) ptrs.push_back(w.data());
        Result r{};
        r.c.qm = qm_.get();
        // The starting values for cache and priority are set by hand and not left at zero. A later
        // 0 for -ca nc is therefore the option's work and not the initial state.
        r.c.CacheFlag = 0xC0000000;
        r.c.PriorityFlag = 1;
        // The record of options already seen is kept outside the Command. Without this reset, the
        // -a of a second parse would be reported as a duplicate.
        ClearTokensSeen();
        r.out = Printed([&] { r.ok = ManageParse(static_cast<int>(ptrs.size()), ptrs.data(), r.c); });
        return r;
    }

    // Pointers cannot be taken as list elements of type int, so the braces select the constructor
    // for a range: the first count entries are copied and unused slots stay out of the comparison.
    static std::vector<int> Arrays(const Command& c) { return {c.ArrayList, c.ArrayList + c.ArrayCount}; }
    static std::vector<int> Disks(const Command& c) { return {c.DiskList, c.DiskList + c.DiskCount}; }
    static std::vector<int> Controllers(const Command& c) { return {c.ControllerList, c.ControllerList + c.ControllerCount}; }
    static std::vector<int> Logs(const Command& c) { return {c.SmartLogNumber, c.SmartLogNumber + c.SmartLogCount}; }

    // Each Command's qm points here, so the table lives as long as the fixture and is built anew
    // for each test.
    std::unique_ptr<QM_Config> qm_ = std::make_unique<QM_Config>();
};

using Ints = std::vector<int>;

TEST_F(ManageWords, ARenameWithAControlCharacterIsRefused) {
    for (const char* name : {"a\nb", "a\tb", "\x1b[2Jx", "a\x7f"}) {
        // The words are put together by hand because splitting on white space would break the
        // names with a newline or tab apart before the parse saw them.
        std::vector<std::string> words = {"-M", "-n", name, "-a", "1"};
        std::vector<char*> ptrs;
        for (std::string& w : words) ptrs.push_back(w.data());
        Command c{};
        c.qm = qm_.get();
        ClearTokensSeen();
        // Neither parse result is -1, so a call that did not finish could not pass for a refusal.
        int ok = -1;
        const std::string out = Printed([&] { ok = ManageParse(static_cast<int>(ptrs.size()), ptrs.data(), c); });
        EXPECT_EQ(ok, 0);
        // The message leaves the name out, unlike the one for a name that is too long, so the
        // control characters do not reach the terminal.
        EXPECT_EQ(out, "control characters not allowed in name string\n");
    }
}

TEST_F(ManageWords, Refusals) {
    // Several rows sit just past a limit: 17 arrays, where repeated numbers count too, 7 log
    // numbers, and a name of 32 characters, while one of 31 is accepted below. Numbers must be
    // clean words as well: 5x is refused, and so is 0005, although its value would be in range. An
    // unknown word is shown inside the full command line between > and <.
    const struct {
        const char* words;
        const char* out;
    } cases[] = {
        {"-a 1 -a 2", "duplicate argument <-a>\n"},
        {"-a 1 --array 2", "duplicate argument <--array>\n"},
        {"-cs -ce -a 1", "only one command at a time please\n"},
        {"-q -ras", "only one command at a time please\n"},
        {"-q -p 5", "only one command at a time please\n"},
        {"-cs -a 9", "invalid array number 9\n"},
        {"-cs -a 12", "invalid array number 12\n"},
        {"-cs -a 1x", "invalid array number 1x\n"},
        {"-cs -a 0", "invalid array number 0\n"},
        {"-cs -a 1 -1", "invalid array number -1\n"},
        {"-a", "-a or --array missing array list\n"},
        {"-a -q", "no arrays specified\n"},
        {"-a 1 2 3 4 5 6 7 8 1 2 3 4 5 6 7 8 1", "too many arrays specified\n"},
        {"-d", "-d or --disk missing disk list\n"},
        {"-d -q", "no disks specified\n"},
        {"-d 123", "disk number, bad argument <123>\n"},
        {"-q -d 1 5 9", "disk 5 not found\ndisk 9 not found\n"},
        {"-d 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 "
         "1 1 1 1 1 1 1 1 1 1 1",
         "too many arrays specified\n"},
        {"-ct", "-ct or --controller missing controller list\n"},
        {"-ct 12", "controller number, bad argument <12>\n"},
        {"-ct 0 1 2 3 4 5 6 7 0", "too many arrays specified\n"},
        {"-a 1 -qa", "don't supply array numbers with -qa option\n"},
        {"-d 1 -qa", "don't supply disk numbers with -qa option\n"},
        {"-ca", "missing cache options <nc,r,w,rw>\n"},
        {"-ca x", "cache option not one of <nc,r,w,rw>\n"},
        {"-cd", "missing disk cache options <nc,r,w,rw>\n"},
        {"-cd RW", "disk cache option not one of <nc,r,w,rw>\n"},
        {"-p", "missing priority\n"},
        {"-p x", "missing priority\n"},
        {"-p 0", "Priority must be between 1 and 10, with 10 being the highest\n"},
        {"-p 11", "Priority must be between 1 and 10, with 10 being the highest\n"},
        {"-p -3", "Priority must be between 1 and 10, with 10 being the highest\n"},
        {"-p 5x", "priority, bad argument <5x>\n"},
        {"-p 0005", "priority, bad argument <0005>\n"},
        {"-n", "missing array name\n"},
        {"-n abcdefghijabcdefghijabcdefghij12", "array name limited to 31 characters <abcdefghijabcdefghijabcdefghij12>\n"},
        {"-n a^b", "character ^ not allowed in name string\n"},
        {"-t", "missing task options <pause,resume,remove>\n"},
        {"-t stop", "task option not one of <pause,resume,remove>\n"},
        {"-l", "-l or --log-number missing log number\n"},
        {"-l -d 1", "no log specified\n"},
        {"-l 6", "SMART logs go from 0-5, <6> is not valid.\n"},
        {"-l 123", "log number, bad argument <123>\n"},
        {"-l 0 1 2 3 4 5 0", "too many arrays specified\n"},
        {"-at -l 1", "can't supply attributes and log number in single SMART command\n"},
        {"-l 1 -at", "can't supply attributes and log number in single SMART command\n"},
        {"-f", "missing flash filename\n"},
        {"-sam", "missing disk acoustic management options <on,off>\n"},
        {"-sam yes", "disk acoustic managment option not one of <on,off>\n"},
        {"-spm", "missing disk power management options <on,off>\n"},
        {"-spm ON", "disk power managment option not one of <on,off>\n"},
        {"-sp", "missing SMART polling optoin <on,off>\n"},
        {"-sp 1", "SMART polling argument must be either <on> or <off>\n"},
        {"-q -x -a 1", "bad argument\n-M -q >-x< -a 1 \n"},
        {"-q --Query", "bad argument\n-M -q >--Query< \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words);
        const Result r = Parse(c.words);
        EXPECT_EQ(r.ok, 0);
        // Equality also proves where the parse stops. Most rows print one message, but -q -d 1 5 9
        // names both missing disks before it gives up.
        EXPECT_EQ(r.out, c.out);
    }
}

TEST_F(ManageWords, SelectionsAndValues) {
    const struct {
        const char* words;
        // Each row brings its own check, because the field that matters differs from option to
        // option.
        std::function<void(const Command&)> check;
        const char* out;
    } cases[] = {
        {"-a 1", [](const Command& c) { EXPECT_EQ(c.CommandOption, 0u); EXPECT_EQ(Arrays(c), (Ints{1})); }, ""},
        {"-cs -a 1 2 3", [](const Command& c) { EXPECT_EQ(c.CommandOption, uint32_t(QM_CHECK_START)); EXPECT_EQ(Arrays(c), (Ints{1, 2, 3})); }, ""},
        {"-q -a *", [](const Command& c) { EXPECT_EQ(Arrays(c), (Ints{1})); }, ""},
        {"-q -d *", [](const Command& c) { EXPECT_EQ(Disks(c), (Ints{3, 2, 1})); }, ""},
        {"-q -d 2 -a 1", [](const Command& c) { EXPECT_EQ(Disks(c), (Ints{2})); EXPECT_EQ(Arrays(c), (Ints{1})); }, ""},
        {"-q -ct -a 1", [](const Command& c) { EXPECT_EQ(c.ControllerCount, 0u); EXPECT_EQ(Arrays(c), (Ints{1})); }, ""},
        {"-q -ct *", [](const Command& c) { EXPECT_EQ(Controllers(c), (Ints{0})); }, ""},
        {"-v -qa", [](const Command& c) {
             // The words are -v -qa. The query of everything takes over as the operation, as it
             // also does after -cs, where no message about a second command appears.
             EXPECT_EQ(c.CommandOption, uint32_t(QM_QUERY));
             // A -v in front is cleared by -qa; the row after this one has them the other way
             // round and keeps it.
             EXPECT_EQ(c.VerboseFlag, 0u);
             EXPECT_EQ(Arrays(c), (Ints{1}));
             // Here the disks run upwards, while -d * in an earlier row gives 3, 2, 1.
             EXPECT_EQ(Disks(c), (Ints{1, 2, 3}));
             EXPECT_EQ(Controllers(c), (Ints{0}));
         }, ""},
        {"-qa -v", [](const Command& c) { EXPECT_EQ(c.VerboseFlag, 1u); }, ""},
        {"-cs -qa", [](const Command& c) { EXPECT_EQ(c.CommandOption, uint32_t(QM_QUERY)); }, ""},
        {"-ct 0 -qa", [](const Command& c) { EXPECT_EQ(Controllers(c), (Ints{0})); },
         "don't supply controller numbers with -qa option\n"},
        {"-ca r -a 1", [](const Command& c) { EXPECT_EQ(c.CacheFlag, 0x80000000u); }, ""},
        {"-ca wr -a 1", [](const Command& c) { EXPECT_EQ(c.CacheFlag, 0xC0000000u); }, ""},
        {"-ca nc -a 1", [](const Command& c) { EXPECT_EQ(c.CacheFlag, 0u); }, ""},
        {"-cd w -d 1", [](const Command& c) { EXPECT_EQ(c.CacheFlag, 0x40000000u); EXPECT_EQ(c.CommandOption, uint32_t(QM_SET_DISK_CACHE)); }, ""},
        {"-p 1 -a 1", [](const Command& c) { EXPECT_EQ(c.PriorityFlag, 99u); }, ""},
        {"-p 5 -a 1", [](const Command& c) { EXPECT_EQ(c.PriorityFlag, 60u); }, ""},
        {"-p 10 -a 1", [](const Command& c) { EXPECT_EQ(c.PriorityFlag, 1u); }, ""},
        {"-p 9", [](const Command& c) { EXPECT_EQ(c.PriorityFlag, 20u); }, ""},
        {"-n abcdefghijabcdefghijabcdefghij1 -a 1", [](const Command& c) { EXPECT_STREQ(c.Label, "abcdefghijabcdefghijabcdefghij1"); }, ""},
        {"-t pause -a 1", [](const Command& c) { EXPECT_EQ(c.TaskFlag, 24576u); }, ""},
        {"-t resume -a 1", [](const Command& c) { EXPECT_EQ(c.TaskFlag, 24577u); }, ""},
        {"--task remove -a 1", [](const Command& c) { EXPECT_EQ(c.TaskFlag, 24578u); }, ""},
        {"-sg -l 0 2 -d 1", [](const Command& c) { EXPECT_EQ(Logs(c), (Ints{0, 2})); EXPECT_EQ(Disks(c), (Ints{1})); }, ""},
        {"-sg -l * -d 1", [](const Command& c) { EXPECT_EQ(Logs(c), (Ints{0, 1, 2, 3, 4, 5})); }, ""},
        {"-sg -at -d 1", [](const Command& c) { EXPECT_EQ(Logs(c), (Ints{6})); }, ""},
        {"-f zd76xx.zdf", [](const Command& c) {
             EXPECT_EQ(c.CommandOption, uint32_t(QM_FLASH));
             // No -ct was given; with a single controller present the flash option picks it
             // without being told.
             EXPECT_EQ(Controllers(c), (Ints{0})) << "the one controller is selected";
             // The file name is kept in a global and not in the Command, so it has to be read
             // before another parse can replace it.
             EXPECT_STREQ(FlashFile, "zd76xx.zdf");
         }, ""},
        {"-sam on -d 1", [](const Command& c) { EXPECT_EQ(c.AcousticMgt, 1u); }, ""},
        {"-spm on -d 1", [](const Command& c) { EXPECT_EQ(c.AdvPwrMgt, 1u); }, ""},
        {"-sp on -d 1", [](const Command& c) { EXPECT_EQ(c.SmartPoll, 1u); }, ""},
        {"-b -d 2", [](const Command& c) { EXPECT_EQ(c.CommandOption, uint32_t(QM_BLINK)); }, ""},
        {"--get-acoustic-management -d 1", [](const Command& c) { EXPECT_EQ(c.CommandOption, uint32_t(QM_GET_DISK_ACOUSTIC_MANAGEMENT)); }, ""},
    };
    // The priorities in the table run backwards: 5 becomes 60 and 9 becomes 20, ten less for each
    // step up, while the ends are 99 for 1 and 1 for 10. One row is accepted in spite of a
    // message: -ct 0 -qa complains about the controller number and goes on.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words);
        const Result r = Parse(c.words);
        EXPECT_EQ(r.ok, 1);
        EXPECT_EQ(r.out, c.out);
        // Checked inside the loop, directly after its own parse, because globals such as the flash
        // file name reflect the latest one.
        c.check(r.c);
    }
}

TEST_F(ManageWords, LongFlashFileNameIsRefusedWhole) {
    // At 600 characters the name is well over the limit of 511. It must be refused and printed in
    // full, not cut to fit and then used as a different file.
    const std::string name(600, 'f');
    const Result r = Parse("-f " + name);
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(r.out, "flash filename limited to 511 characters <" + name + ">\n");
}

TEST_F(ManageWords, RunWithoutOperationListsTheTokensAndQueryPrints) {
    // An array list without an operation is accepted by the parse, which leaves the operation at
    // 0; the run then answers with the list of options and counts that as a success.
    Result r = Parse("-a 1");
    ASSERT_EQ(r.ok, 1);
    int ret = 0;
    const std::string listing = Printed([&] { ret = ManageRun(r.c); });
    EXPECT_EQ(ret, 1);
    // The expected text is produced from the same token table, so adding an option does not
    // require a change here.
    EXPECT_EQ(listing, Printed([] { PrintHelp(ManageTokens, ManageTokensRows); }));

    r = Parse("-q -a 1");
    ASSERT_EQ(r.ok, 1);
    CurrentCore = -1;
    const std::string query = Printed([&] { ret = ManageRun(r.c); });
    EXPECT_EQ(ret, 1);
    EXPECT_NE(query.find("<ARRAY LIST>"), std::string::npos);
    // The query prints just the sections that were asked for, and no disks were named.
    EXPECT_EQ(query.find("<DISK LIST>"), std::string::npos);

    // The parse accepts a query without a selection. The refusal comes from the run, which is why
    // ok is 1 here and the result below is 0.
    r = Parse("-q");
    ASSERT_EQ(r.ok, 1);
    EXPECT_EQ(Printed([&] { ret = ManageRun(r.c); }), "no controllers, arrays, or disks supplied try -qa instead\n");
    EXPECT_EQ(ret, 0);
}

}  // namespace
