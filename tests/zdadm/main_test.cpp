// The whole run of the tool (its main) against scripted cores: controller groups and their
// banners, dispatch and help, exit statuses, and the administrator's sequences of runs on
// fresh disks: initialise, create, query, delete.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "scripted_machine.h"

namespace {

using namespace zdtest;
using Words = std::vector<std::string>;

bool Has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// Each group's output is expected to begin with exactly this text, so a test can append what
// should follow and prove that the two are adjacent.
std::string Banner(int group) {
    return "\n\n++++++++++++++++++++++++\n+ Controller Group: " + std::to_string(group) +
           "  +\n++++++++++++++++++++++++\n\n";
}

class WholeRun : public ScriptedMachine {};

TEST_F(WholeRun, RefusalsBeforeAnyMode) {
    // With 38 words the run is refused for their number. The last step drops one and expects that
    // 37 no longer bring that message, whatever else the parse then says about the repeated -v.
    Words many(38, "-v");
    many[0] = "-M";
    const struct {
        Words words;
        const char* out;
    } cases[] = {
        {{"-CP"}, "\n\nunknown top level command, use  -? for help\n"},
        {{"--copy", "-a", "1"}, "\n\nunknown top level command, use  -? for help\n"},
        {{"-X"}, "\n\nunknown top level command, use  -? for help\n"},
        {{"-cg", "1"}, "\n\nunknown top level command, use  -? for help\n"},
        {many, "\n\ntoo many arguments\n"},
        {{"-M", "-a", "-?"}, "\n\nno controller group selected\n"},
        {{"-cg", "2", "-M", "-qa"}, "\n\ncontroller group 2 is not present\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words[0]);
        const Run r = Main(c.words);
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(r.out, c.out);
    }
    // This is checked before the 37-word run, so it covers the refusals alone: none of them may
    // reach a core.
    EXPECT_TRUE(Commands().empty());
    many.pop_back();
    EXPECT_FALSE(Has(Main(many).out, "too many arguments")) << "37 words are accepted";
}

TEST_F(WholeRun, RefusalsOfTheGroupsOfTwoCores) {
    // With two cores present a plain query is ambiguous, so it needs a group clause. The later -qa
    // run shows the exception, which covers both cores without one.
    Cores({1, 2});
    const struct {
        Words words;
        const char* out;
    } cases[] = {
        {{"-M", "-q", "-a", "1"},
         "\n\nmultiple controller groups and no controller group specified\n--controller-group or -cg option required\n"},
        {{"-cg", "1", "1", "-M"}, "\n\nduplicate controller group 1\n"},
        {{"-M", "-cg"}, "\n\nno valid controller groups specified\n"},
        {{"-cg", "3", "-M"}, "\n\ncontroller group 3 is not present\n"},
    };
    for (const auto& c : cases) {
        const Run r = Main(c.words);
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(r.out, c.out);
    }
}

TEST_F(WholeRun, TopLevelListingAfterAGroupClause) {
    for (const Words& words : {Words{"-cg", "1", "--help"}, Words{"-cg", "1", "-?"}}) {
        const Run r = Main(words);
        EXPECT_EQ(r.result, 0) << "the listing after a group clause is a success";
        EXPECT_TRUE(Has(r.out, "\n-?  --help        - Help for commands, option -? for specific command help\n")) << r.out;
        EXPECT_TRUE(Has(r.out, "\n-CP --copy        - Copy array\n"));
        EXPECT_FALSE(Has(r.out, "Controller Group"));
    }
    // Position decides the status: the same word after a group clause returns 0, but as the first
    // word it returns 1 even though a clause follows.
    EXPECT_EQ(Main({"--help", "-cg", "1"}).result, 1) << "a leading --help is the main help";
}

TEST_F(WholeRun, ModeHelpAndItsExitStatus) {
    const struct {
        Words words;
        const char* first;
        int status;
    } cases[] = {
        // Manage, create and create-copy help succeed; delete, transform, split and follow help fail.
        {{"-M"}, "zdadm -M", 0},           {{"-M", "--help"}, "zdadm -M", 0}, {{"-C"}, "zdadm -C", 0},
        {{"-C", "-?"}, "zdadm -C", 0},     {{"-CC", "-?"}, "zdadm -CC", 0},   {{"-CC"}, "zdadm -CC", 0},
        {{"-D", "-?"}, "zdadm -D", 1},     {{"-D"}, "zdadm -D", 1},           {{"-T", "--help"}, "zdadm -T", 1},
        {{"-T"}, "zdadm -T", 1},           {{"-S"}, "zdadm -S", 1},           {{"-S", "-?"}, "zdadm -S", 1},
        {{"-F", "-?"}, "zdadm -F", 1},
    };
    for (const auto& c : cases) {
        // The mode's first help line labels the failing case, since several rows differ just in
        // their second word.
        SCOPED_TRACE(c.first);
        const Run r = Main(c.words);
        EXPECT_EQ(r.result, c.status);
        // A reverse search from position 0 can match at the start alone, so this is a prefix test:
        // three newlines and then the mode's heading, with no banner before them on a single core.
        EXPECT_EQ(r.out.rfind(std::string("\n\n\n") + c.first + "\n", 0), 0u) << r.out;
    }
}

TEST_F(WholeRun, GroupsRunInTheirOrderUnderBanners) {
    Cores({1, 2});
    // The clause names 2 before 1, so an implementation that sorted the groups or walked them in
    // the order of the cores would fail the position check below.
    const Run r = Main({"-cg", "2", "1", "-C"});
    EXPECT_EQ(r.result, 0) << "create help is a success on each group";
    // Banner and heading are joined into one string for each group, which shows that the help
    // stands directly under its own banner and not merely somewhere in the output.
    const std::string two = Banner(2) + "\nzdadm -C\n", one = Banner(1) + "\nzdadm -C\n";
    ASSERT_TRUE(Has(r.out, two)) << r.out;
    ASSERT_TRUE(Has(r.out, one));
    EXPECT_LT(r.out.find(two), r.out.find(one));

    // A query of everything on several cores covers every core without a clause.
    const Run all = Main({"-M", "-qa"});
    EXPECT_EQ(all.result, 0);
    EXPECT_TRUE(Has(all.out, Banner(1) + "<VERSIONS>")) << all.out;
    EXPECT_TRUE(Has(all.out, Banner(2) + "<VERSIONS>"));
}

TEST_F(WholeRun, SuccessOnSomeGroupsIsSuccess) {
    // The order of the next four lines matters. Both cores are set up while the machine still
    // holds array 1; then the array is dropped and core 2 alone is loaded again, leaving the two
    // groups with different tables.
    machine.arrays.push_back(MakeArray(1, 0xA1, QM_RAID50, {1, 2, 3}));
    Cores({1, 2});
    machine.arrays.clear();
    Load(2);
    const Run r = Main({"-cg", "1", "2", "-M", "-cs", "-a", "1"});
    EXPECT_EQ(r.result, 0);
    EXPECT_TRUE(Has(r.out, Banner(2) + "can't find array 1\nthe command was successful on some controller groups\n"))
        << r.out;
    // The check start went to core 1 under the array's handle a1, and core 2 got nothing because
    // its lookup failed before any command was built.
    EXPECT_EQ(Sent(1), std::vector<std::string>{"manage 31904 a1 flags=0 []"});
    EXPECT_TRUE(Sent(2).empty());
    // Group 2 fails the same request when it runs alone, so the 0 above comes from group 1's
    // success and not from a lenient lookup.
    EXPECT_EQ(Main({"-cg", "2", "-M", "-cs", "-a", "1"}).result, 1);
}

TEST_F(WholeRun, ManageWordsBeforeAnyCommand) {
    const Run listing = Main({"-M", "-a", "1"});
    EXPECT_EQ(listing.result, 0);
    // The description wraps, and its second line is indented by 33 blanks to stay under the first
    // one's column.
    EXPECT_TRUE(Has(listing.out, "\n-q   --query                   - Lists information for specific controllers, disks, and\n" +
                                     std::string(33, ' ') + "arrays\n"))
        << listing.out;
    // The last row goes through follow mode, where -d takes a delay in seconds and not a list of
    // disks; 0 falls below its range of 1 to 999.
    const struct {
        Words words;
        const char* message;
    } refusals[] = {
        {{"-M", "-a", "1", "-a", "2"}, "duplicate argument <-a>\n"},
        {{"-M", "-cs", "-ce", "-a", "1"}, "only one command at a time please\n"},
        {{"-M", "-cs", "-a", "9"}, "invalid array number 9\n"},
        {{"-M", "-q"}, "no controllers, arrays, or disks supplied try -qa instead\n"},
        {{"-F", "-d", "0"}, "delay must be from 1 to 999 seconds\n"},
    };
    for (const auto& r : refusals) {
        const Run run = Main(r.words);
        EXPECT_EQ(run.result, 1) << r.message;
        EXPECT_TRUE(Has(run.out, r.message)) << run.out;
    }
    EXPECT_TRUE(Commands().empty());
}

// The administrator's first session on fresh disks: initialise, create, query, delete.
TEST_F(WholeRun, FreshDisksToAnArrayAndBack) {
    machine = Machine();
    // The handles run from 0xD1 to 0xD3, one for each disk number, and every disk starts
    // uninitialised.
    for (uint16_t h = 1; h <= 3; h++) machine.disks.push_back(MakeDisk(h, 0xD0u + h, QM_DEV_NOT_INITIALIZE));
    Load();
    // The scripted core does not change its disks by itself here, so this hook plays the effect of
    // an initialise command. Later runs then find disks they can use for an array.
    onCommand = [this](const std::vector<uint8_t>& block, uint32_t) {
        if (Word(block, 0) != QM_CMD_INITIALIZE) return;
        // Just the first id of the command's list is looked up, so the hook relies on the tool
        // sending one initialise command for each disk.
        for (Disk& d : machine.disks)
            if (d.id == ListId(block, kPayload + 12, 0)) d.type = QM_DEV_QUILLMAR_DISK;
        // The changed machine has to be loaded again, or the next run would still read the old
        // disk types.
        Load();
    };
    Run r = Main({"-M", "-id", "-d", "1", "2", "3"});
    EXPECT_EQ(r.out, "\n\ninitializing disk 1\ninitializing disk 2\ninitializing disk 3\n");
    EXPECT_EQ(r.result, 0);

    ApplyCreates();
    LargestCreateSize(1000);
    // Four requests that must stop before the core: too few disks for a RAID5, a size of 40, a
    // size of 0, and -ns together with -z. The same three disks with size 100 are accepted below.
    const std::vector<Words> refused = {
        {"-C", "-r5", "-d", "1", "2"}, {"-C", "-r5", "-d", "1", "2", "3", "-s", "40"},
        {"-C", "-r5", "-d", "1", "2", "3", "-s", "0"}, {"-C", "-r5", "-d", "1", "2", "3", "-ns", "-z"}};
    // The initialise commands are still in the log and would spoil the check that the refused
    // creates sent nothing.
    Commands().clear();
    for (const Words& words : refused) EXPECT_EQ(Main(words).result, 1);
    EXPECT_TRUE(Commands().empty()) << "the configuration's generation stays";

    r = Main({"-C", "-r5", "-d", "1", "2", "3", "-s", "100", "-n", "data", "-ns"});
    EXPECT_EQ(r.out, "\n\ncreated successfully\n");
    EXPECT_EQ(r.result, 0);

    r = Main({"-M", "-qa"});
    EXPECT_TRUE(Has(r.out, "\n<VERSIONS>\n\nzdadm:  QM-200-2005348.3\ndriver: QM-200-2005348.3\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "\n<ARRAY LIST>\n\nA  Type    OS Name   State     Size   Hide        Id             Task       "
                           "Task State     %   CA               Name\n"));
    // The leading newline ties the match to the start of a row, so a 1 elsewhere in the listing
    // cannot be taken for the array number.
    const size_t row = r.out.find("\n1   RAID5 ");
    // This has to stop the test: with npos, row + 1 would wrap to 0 and the code below would cut
    // out an unrelated line.
    ASSERT_NE(row, std::string::npos) << r.out;
    const std::string line = r.out.substr(row + 1, r.out.find('\n', row + 1) - row - 1);
    // The size was given as 100 and is listed in decimal units: 100 * 1048576 = 104857600 bytes,
    // which rounds to 104.9MB.
    EXPECT_TRUE(Has(line, "NORMAL    104.9MB NO   0x")) << line;
    EXPECT_TRUE(Has(line, "NOT_ACTIVE"));
    EXPECT_TRUE(Has(line, " RW" + std::string(15, ' ') + "data")) << line;

    r = Main({"-M", "-qa", "-v"});
    EXPECT_TRUE(Has(r.out, "<ARRAY:1>\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "        Dedicated Spare:  <none>\n"));
    // Word order counts: -qa clears a -v that came before it, so the detailed section appears only
    // when -v follows.
    EXPECT_FALSE(Has(Main({"-M", "-v", "-qa"}).out, "<ARRAY:1>"));

    // A declined or missing confirmation keeps the array.
    for (const char* answer : {"Yes\n", ""}) {
        r = Main({"-D", "-a", "1"}, answer);
        EXPECT_EQ(r.result, 1) << "an array left in place ends the run with 1";
        EXPECT_TRUE(Has(r.out, "array 1 not deleted\n")) << r.out;
        EXPECT_FALSE(Has(r.out, "deleting array 1"));
    }
    r = Main({"-D", "-a", "1"}, "YES\n");
    EXPECT_TRUE(Has(r.out, "deleting array 1\n")) << r.out;
    // A fresh query confirms the deletion from the core's table, not just from the message.
    EXPECT_TRUE(Has(Main({"-M", "-qa"}).out, "\n<no arrays present>\n"));
}

TEST_F(WholeRun, ARequestThatFailsEndsWithOne) {
    machine.arrays.push_back(MakeArray(4, 0xA4, QM_RAID50, {1, 2, 3}));
    Load();
    // The last row mixes a present array with an absent one: a single number that cannot be found
    // is enough to end the run with 1.
    const struct {
        Words words;
        const char* line;
    } cases[] = {
        {{"-D", "-a", "9", "-na"}, "can't find array 9\n"},
        {{"-D", "-a", "4", "4", "-na"}, "duplicate array 4\n"},
        {{"-M", "-q", "-ct", "5"}, "controller 5 not found\n"},
        {{"-M", "-q", "-a", "7"}, "array 7 is not a valid array\n"},
        {{"-D", "-a", "4", "9", "-na"}, "can't find array 9\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const Run r = Main(c.words);
        EXPECT_EQ(r.result, 1);
        EXPECT_TRUE(Has(r.out, c.line)) << r.out;
    }
}

TEST_F(WholeRun, QueryOfEverythingOnACoreWithNothing) {
    machine = Machine();
    // A default machine comes with a controller, so it has to be removed to get an empty list of
    // each kind. Empty lists are valid answers, hence the 0.
    machine.controllers.clear();
    Load();
    const Run r = Main({"-M", "-qa"});
    EXPECT_EQ(r.result, 0);
    EXPECT_TRUE(Has(r.out, "\n<CONTROLLER LIST>\n<no controllers found>\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "\n<DISK LIST>  "));
    EXPECT_TRUE(Has(r.out, "\n<no arrays present>\n"));
}

TEST_F(WholeRun, DisksListedLastFirstWithAStar) {
    const Run r = Main({"-M", "-q", "-d", "*"});
    // Both searches start at a newline so that they find rows by disk number. The star selects
    // from the highest disk down, unlike -qa, which lists upwards.
    const size_t d4 = r.out.find("\n4    "), d1 = r.out.find("\n1    ");
    ASSERT_NE(d4, std::string::npos) << r.out;
    ASSERT_NE(d1, std::string::npos);
    EXPECT_LT(d4, d1);
}

TEST_F(WholeRun, AnInterruptedBlinkEndsTheRunWithSuccess) {
    Cores({1, 2});
    core.onSleep = [this](uint32_t) {
        // raise returns after the handler has run, so the interrupt lands at the same point of the
        // blink on every run. The second sleep is the one after the LED was switched on.
        if (core.sleeps.size() == 2) ::raise(SIGINT);
    };
    const Run r = Main({"-cg", "1", "2", "-M", "-b", "-d", "1"});
    EXPECT_EQ(r.result, 0);
    EXPECT_FALSE(Has(r.out, "Controller Group: 2")) << "no further group runs";
    // Off and on come from the two half periods, and the closing off is the clean-up after the
    // interrupt, which leaves the LED dark.
    EXPECT_EQ(DiskCommands(1), (std::vector<uint32_t>{QM_LED_OFF, QM_LED_ON, QM_LED_OFF}));
}

TEST_F(WholeRun, FollowServesAllGroupsInOneRun) {
    // A test mail through a sendmail that keeps what it is given.
    const std::string dir = Root() + "/mailer";
    std::filesystem::create_directories(dir);
    {
        // The inner scope closes the stream, so the script is complete on disk before it is made
        // executable and run.
        std::ofstream script(dir + "/sendmail");
        // The arguments and the message go to separate files, both in append mode, so a second
        // call would add a line and not hide the first. Reading the whole input also lets the
        // sender finish its write.
        script << "#!/bin/sh\necho \"$@\" >> " << dir << "/calls\ncat >> " << dir << "/mail\n";
    }
    ::chmod((dir + "/sendmail").c_str(), 0755);
    Cores({1, 2});
    const Run r = Main({"-cg", "1", "2", "-F", "-tm", "-ms", dir, "-fu", "zd@x.test", "-ma", "root@x.test"});
    EXPECT_EQ(r.result, 0);
    EXPECT_TRUE(Has(r.out, "test message sent\n")) << r.out;
    // Follow mode serves the groups together, so unlike the other modes it has no output that
    // belongs to one group and prints no banner.
    EXPECT_FALSE(Has(r.out, "Controller Group"));
    std::ifstream calls(dir + "/calls");
    std::string line, all;
    while (std::getline(calls, line)) all += line + "\n";
    // The comparison is with the whole file: two groups that each sent a mail would leave two
    // lines.
    EXPECT_EQ(all, "-fzd@x.test -- root@x.test\n") << "one mail for the run";
}

}  // namespace
