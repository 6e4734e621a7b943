// Create, create-copy, transform, split and delete against the scripted core: every
// malformed word refused with its message before any command is sent, the layouts and sizes
// handed to the core, the confirmation of a delete.
#include <functional>
#include <sstream>

#include "scripted_machine.h"
#include "zdadm_modes.h"

namespace {

using namespace zdtest;
using Lines = std::vector<std::string>;
using Words = std::vector<std::string>;

// Disks 1-3 and 5-9 initialised, 4 new; array 1 a RAID5 of disks 1-3 (100 MB).
Machine Disks() {
    // The base machine supplies the first four disks, with the new disk 4 at position 3 of the
    // list; a transform test below erases it by that position.
    Machine m = ThreeDisks();
    for (uint16_t h = 5; h <= 9; h++) m.disks.push_back(MakeDisk(h, 0xD0u + h));
    // A RAID5 is held as type QM_RAID50 with a single set, just as the create test expects the
    // same type number for -r5 and -r50.
    m.arrays.push_back(MakeArray(1, 0xA1, QM_RAID50, {1, 2, 3}));
    return m;
}

// Splits at white space, so a word that is empty or contains a blank, tab or line end can't be
// written this way; tests that need one pass a Words list directly.
Words WordsOf(const std::string& line) {
    Words words;
    std::istringstream in(line);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// One command line and the exact output expected for it. Both are bare pointers, so a text built
// at run time must be kept in a named string until the check is over.
struct Refusal {
    const char* words;
    const char* out;
};

// Common ground of the tests here. A test edits the machine, calls Load() so that the library sees
// the change, runs a mode with Mode() and then compares the printed text, the result and the
// commands that reached the core.
class Modes : public ScriptedMachine {
protected:
    void SetUp() override {
        ScriptedMachine::SetUp();
        machine = Disks();
        Load();
        // The two limits differ so that a message shows which one was used: a size of 600 is too
        // large for a transform, though it is below the limit for a create.
        LargestCreateSize(1000);
        LargestTransformSize(500);
        ApplyCreates();
    }

    // Each line refused with its message and status 0, nothing sent.
    void ExpectRefused(int (*mode)(int, char**), const std::vector<Refusal>& refusals) {
        for (const Refusal& r : refusals) {
            SCOPED_TRACE(r.words);
            const Run run = Mode(mode, WordsOf(r.words));
            EXPECT_EQ(run.out, r.out);
            EXPECT_EQ(run.result, 0);
            // The text after << is evaluated only when the check fails, that is when there is a
            // command, so front() is not called on an empty list.
            EXPECT_TRUE(Commands().empty()) << Describe(Commands().front());
            // Cleared so that a command sent by one line is not reported again for the lines after
            // it.
            Commands().clear();
        }
    }

    // 32 characters, one more than the longest name allowed.
    const std::string kLong = std::string(32, 'n');
};

// A name with a control character would break every listing: create and create-copy refuse
// it before anything is sent.
TEST_F(Modes, NamesWithControlCharactersAreRefused) {
    // A line end, a tab, an escape sequence, the delete character 0x7f and a carriage return:
    // control characters are found at the start, in the middle and at the end of a name.
    for (const char* name : {"a\nb", "a\tb", "\x1b[2Jx", "a\x7f", "\r"}) {
        SCOPED_TRACE(testing::PrintToString(name));
        // The name is given last and then first, so the refusal does not depend on the order of
        // the options. The words are listed one by one because WordsOf would split a name at its
        // line end or tab.
        for (const Words& words : {Words{"-r5", "-d", "1", "2", "3", "-n", name}, Words{"-n", name, "-r5", "-d", "1", "2", "3"}}) {
            const Run r = Mode(Create, words);
            EXPECT_EQ(r.out, "control characters not allowed in name string\n");
            EXPECT_EQ(r.result, 0);
            EXPECT_TRUE(Commands().empty());
        }
        const Run copy = Mode(CreateCopy, Words{"-a", "1", "-r5", "-d", "5", "6", "7", "-n", name});
        EXPECT_EQ(copy.out, "control characters not allowed in name string\n");
        EXPECT_EQ(copy.result, 0);
        EXPECT_TRUE(Commands().empty());
        Commands().clear();
    }
}

TEST_F(Modes, CreateRefusesEveryMalformedWordBeforeSending) {
    // Kept in named strings because the table below stores only pointers to their characters.
    const std::string longName = "-r5 -d 1 2 3 -n " + kLong;
    const std::string longNameOut = "array name limited to 31 characters <" + kLong + ">\n";
    // Many lines break more than one rule, and the message shows which check comes first: "-r5 -ca
    // x" has no disks either, yet the cache word is reported. Problems with single words come
    // before those of the whole request, such as missing disks or too few of them.
    ExpectRefused(Create, {
        {"-r5 -d 1 2", "must select at least 3 drives for a RAID5, zdadm -C -? for help\n"},
        {"-r5 -d 1 2 3 -s 40", "there is insufficient free space (40MB) to create the requested array\n"},
        {"-r5 -d 1 2 3 -s 0", "size cannot be 0 or negative\n"},
        {"-r5 -d 1 2 3 -ns -z", "--no-sync and --zero options can't both be specified\n"},
        {"-r5 -d 1 2 3 -led -z", "--leave-existing-data and --zero options can not be specified at the same time\n"},
        {"-r0 -d 1 2 -ns", "--no-sync option not available for RAID0\n"},
        {"-r10 -d 1 2 3 5 6", "an even number of disks must be supplied\n"},
        {"-r50 -sub 3 -d 1 2 3 5 6 7 8 9", "number of disks not evenly divisible by sub count\n"},
        {"-r50 -sub 2 -d 1 2 3 5 6 7", "--sub-member must be 3 or greater for RAID50\n"},
        {"-r50 -sub 3 -d 1 2 3", "must select at least 6 drives for a RAID50, zdadm -C -? for help\n"},
        {"-r10n -d 1 2 3 5", "sub-member must be 2 or greater for RAID10n\n"},
        {"-r10n -sub 3 -ds -d 1 2 3 5 6 7", "--d-spare option requires at least 9 disks for RAID10n\n"},
        {"-r5 -ds -d 1 2 3", "--d-spare option requires at least 4 disks for RAID5\n"},
        {"-r5 -sub 3 -d 1 2 3", "--sub-member option not available for RAID5\n"},
        {"-r1 -d 1 2 3", "RAID1 requires 2 drives\n"},
        {"-r1 -ds -d 1 2", "--d-spare option not available for RAID1\n"},
        {"-r1n -d 1 2", "RAID1n requires 3 or more drives\n"},
        {"-l -d 1 -sp 2", "--spare-disk option not available for LINEAR\n"},
        {"-v -d 1 -p 3", "--priority option not available for VOLUME\n"},
        {"-r0 -d 1", "RAID0 requires at least two drives\n"},
        {"-sp 5 -d 5 6 7", "error, duplicate disk 5\n"},
        {"-d 5 6 -sp 6", "error, duplicate disk 6\n"},
        {"-sp 5 5", "error, duplicate disk 5\n"},
        {"-r5 -r1", "multiple raid levels specified\n"},
        {"-r5 --raid5", "duplicate argument <--raid5>\n"},
        {"-r5", "no disks were selected, zdadm -C -? for help\n"},
        {"-d 1 2 3", "error, no RAID type specified\n"},
        {"-r5 -d", "no disk argument\n"},
        {"-r5 -d x", "parse error <x>\n"},
        {"-r5 -d 1x", "disk, bad argument <1x>\n"},
        {"-r5 -d 1 1", "duplicate disk 1\n"},
        {"-r5 -d 1 2 12", "disk 12 not found\n"},
        {"-r5 -d 1 2 4", "Uninitialized disk or disk with Unknown status found, Disk 4\n"},
        {"-r5 -d 1 2 3 -sp 4", "Uninitialized disk or disk with Unknown status found, Disk 4\nspare disk 4 not present\n"},
        {"-r5 -d 1 2 3 -s", "no size argument\n"},
        {"-r5 -d 1 2 3 -s 1x", "invalid size argument\n"},
        {"-r5 -d 1 2 3 -s -5", "invalid size argument\n"},
        {"-r5 -d 1 2 3 -s 12345678901", "array size, bad argument <12345678901>\n"},
        {"-r5 -d 1 2 3 -s 2000", "size of 2000 is larger than maximum possible size of 1000\n"},
        {"-r5 -sub", "missing submember\n"},
        {"-r5 -sub x", "sub memeber, bad argument <x>\n"},
        {"-r5 -sub 3x", "sub memeber, bad argument <3x>\n"},
        {"-r5 -sp", "no spare disk argument\n"},
        {"-r5 -sp x", "missing spare drives\n"},
        {"-r5 -sp 1x", "spare disk, bad argument <1x>\n"},
        {"-r5 -ca", "missing cache options <nc,r,w,rw>\n"},
        {"-r5 -ca x", "cache option not one of <nc,r,w,rw>\n"},
        {"-r5 -n", "missing array name\n"},
        {"-r5 -n a^b", "character ^ not allowed in name string\n"},
        {longName.c_str(), longNameOut.c_str()},
        {"-r5 -p", "missing task priority\n"},
        {"-r5 -p x", "priority missing\n"},
        {"-r5 -p 1x", "priority, bad argument <1x>\n"},
        {"-r5 -p 11", "Priority must be between 1 and 10, with 10 being the highest\n"},
        {"-r5 -p 0", "Priority must be between 1 and 10, with 10 being the highest\n"},
        {"-r5 -pid", "missing preferred id\n"},
        {"-r5 -pid xyz", "id missing, id is a 64bit hex number, exp (0xabcdef9871234748)\n"},
        {"-r5 -pid 12g45", "invalid hex number 12g45\n"},
        {"-r5 -pid 0x1", "--preferred-id 0x1 not unique enough\n"},
        {"-r5 -pid 0xffffffffffffffff", "--preferred-id 0xffffffffffffffff can not be -1\n"},
        {"-r5 -pid -1", "--preferred-id 0xffffffffffffffff can not be -1\n"},
        {"-r5 -x", "parse error <-x>\n"},
    });
    // An id already in use, and a table full of arrays.
    machine.arrays.front().id = 0xabcdef9871234748;
    Load();
    ExpectRefused(Create, {{"-r5 -pid 0xabcdef9871234748", "Id 0xabcdef9871234748 is already in use\n"}});
    // Handles 2 to 8 add seven arrays to the one present, which makes eight. The new ones have no
    // disks, as only their number matters here.
    for (uint16_t h = 2; h <= 8; h++) machine.arrays.push_back(MakeArray(h, 0xA0u + h, QM_RAID50, {}));
    Load();
    // These words are accepted in the next test; only the full table makes them fail.
    ExpectRefused(Create, {{"-r5 -d 1 2 3", "error, maximum of 8 arrays allowed\n"}});
}

// Compares the whole command for each type. The sets are written as count x members: six disks
// give 3x2 for -r10, 2x3 for -r50 with -sub 3, and two disks give 2x1 for -r0. The disks keep the
// order in which they were typed.
TEST_F(Modes, CreateSendsTheLayoutOfEachType) {
    // A fixed id makes the sent line predictable; without this option the library draws one.
    const std::string id = " -pid 0xabcdef9871234748";
    // The priority is turned round on its way to the core: 10, the highest for the user, is sent
    // as 1, and 1 as 99, while leaving the option out sends 0.
    const struct {
        std::string words;
        const char* sent;
    } cases[] = {
        {"-r5 -d 1 2 3 -s 100 -n data -ns",
         "create type=7157 sets=1x3 size=100 flags=1000 cache=c0000000 priority=0 dspare=0 id=abcdef9871234748 "
         "[d1 d2 d3] spares[] \"data\""},
        {"-r5 -d 1 2 3", "create type=7157 sets=1x3 size=1000 flags=0 cache=c0000000 priority=0 dspare=0 "
                         "id=abcdef9871234748 [d1 d2 d3] spares[] \"\""},
        {"-r10 -d 1 2", "create type=7158 sets=1x2 size=1000 flags=0 cache=c0000000 priority=0 dspare=0 "
                        "id=abcdef9871234748 [d1 d2] spares[] \"\""},
        {"-r10 -d 1 2 3 5 6 7 -ds -sp 8", "create type=7158 sets=3x2 size=1000 flags=0 cache=c0000000 priority=0 "
                                          "dspare=1 id=abcdef9871234748 [d1 d2 d3 d5 d6 d7] spares[d8] \"\""},
        {"-r50 -sub 3 -d 1 2 3 5 6 7", "create type=7157 sets=2x3 size=1000 flags=0 cache=c0000000 priority=0 "
                                       "dspare=0 id=abcdef9871234748 [d1 d2 d3 d5 d6 d7] spares[] \"\""},
        {"-r10n -sub 3 -d 9 8 7 6 5 3", "create type=7158 sets=2x3 size=1000 flags=0 cache=c0000000 priority=0 "
                                        "dspare=0 id=abcdef9871234748 [d9 d8 d7 d6 d5 d3] spares[] \"\""},
        {"-r0 -d 1 2 -ca r", "create type=7158 sets=2x1 size=1000 flags=0 cache=80000000 priority=0 dspare=0 "
                             "id=abcdef9871234748 [d1 d2] spares[] \"\""},
        {"-l -d 3 1", "create type=7159 sets=2x1 size=1000 flags=0 cache=c0000000 priority=0 dspare=0 "
                      "id=abcdef9871234748 [d3 d1] spares[] \"\""},
        {"-r1 -d 1 2 -ca nc -z", "create type=7158 sets=1x2 size=1000 flags=10000 cache=0 priority=0 dspare=0 "
                                 "id=abcdef9871234748 [d1 d2] spares[] \"\""},
        {"-r1n -d 1 2 3 -p 10 -sp 5 6 -led", "create type=7158 sets=1x3 size=1000 flags=4000 cache=c0000000 "
                                             "priority=1 dspare=0 id=abcdef9871234748 [d1 d2 d3] spares[d5 d6] \"\""},
        {"-r5 -d 1 2 3 -p 1", "create type=7157 sets=1x3 size=1000 flags=0 cache=c0000000 priority=99 dspare=0 "
                              "id=abcdef9871234748 [d1 d2 d3] spares[] \"\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words);
        // A create adds its array to the machine. Without a fresh one the second case would be
        // refused because its id is already in use.
        machine = Disks();
        Load();
        Commands().clear();
        const Run r = Mode(Create, WordsOf(c.words + id));
        EXPECT_EQ(r.out, "created successfully\n");
        EXPECT_EQ(r.result, 1);
        // Comparing the full list also proves that nothing but the create was sent.
        EXPECT_EQ(Sent(), Lines{c.sent});
    }
}

TEST_F(Modes, CreateSizesAreCappedAndTheMaximumIsOnlyPrinted) {
    // Above the 2 TB cap: cut to it, and the core gives that much.
    LargestCreateSize(5000000);
    // 3000000 is below the core's limit of 5000000, so only the tool's own cap of 2097119 MB
    // applies, which is 33 MB less than 2 TB (2097152 MB).
    Run r = Mode(Create, WordsOf("-r5 -d 1 2 3 -s 3000000 -pid 0xabcdef9871234748"));
    EXPECT_EQ(r.out, "size too large, setting to OS limit 2097119MB\ncreated successfully\n");
    // ASSERT ends the test here if the command is missing, before the next line indexes the list.
    ASSERT_EQ(Commands().size(), 1u);
    // The size is the 64-bit value 20 bytes into the payload; the id follows at 28.
    EXPECT_EQ(Word64(Commands()[0], kPayload + 20), 2097119u);
    // Without a size the largest possible, cut to the cap as well.
    Commands().clear();
    // The id ends in 9 and not 8 because the array made above still exists and holds the earlier
    // one.
    r = Mode(Create, WordsOf("-r5 -d 1 2 3 -pid 0xabcdef9871234749"));
    EXPECT_EQ(r.out, "OS limitation, adjusting size down to 2097119MB\ncreated successfully\n");
    EXPECT_EQ(Word64(Commands().at(0), kPayload + 20), 2097119u);

    LargestCreateSize(1000);
    Commands().clear();
    // Asking for the maximum counts as success, with result 1, although no array is made.
    r = Mode(Create, WordsOf("-r5 -d 1 2 3 -ms"));
    EXPECT_EQ(r.out, "Max Possible Size: 1000\n");
    EXPECT_EQ(r.result, 1);
    EXPECT_TRUE(Commands().empty());

    // Without a preferred id the library draws one.
    r = Mode(Create, WordsOf("-r5 -d 1 2 3"));
    EXPECT_EQ(r.out, "created successfully\n");
    ASSERT_EQ(Commands().size(), 1u);
    EXPECT_NE(Word64(Commands()[0], kPayload + 28), 0u);
}

TEST_F(Modes, CreateFailuresOfTheCore) {
    // With no answer to the size query the tool can't learn the limit, so it stops before the
    // create.
    core.At(1).answers.erase(QM_CMD_GET_CREATE_INFO);
    ExpectRefused(Create, {{"-r5 -d 1 2 3", "error determining maximum possible size, check arguments\n"}});
    // Brings the size answer back, so that the next run gets as far as the create command, which
    // is then refused.
    LargestCreateSize(1000);
    refuse = {QM_CMD_CREATE};
    const Run r = Mode(Create, WordsOf("-r5 -d 1 2 3"));
    EXPECT_EQ(r.out, "error creating array, check arguments\n");
    EXPECT_EQ(r.result, 0);
}

TEST_F(Modes, CreateCopyMakesAHiddenDestinationAndStartsTheCopy) {
    // No size is given, so the destination takes the 100 MB of its source and not the largest
    // possible size, as a plain create would.
    Run r = Mode(CreateCopy, WordsOf("-a 1 -r5 -d 5 6 7 -ul -p 10"));
    EXPECT_EQ(r.out, "destination array created successfully\ncopy started\n");
    EXPECT_EQ(r.result, 1);
    ASSERT_EQ(Commands().size(), 2u);
    // The drawn id can't be known beforehand, so it is read from the create command and then used
    // to build both expected lines.
    const uint64_t destination = Word64(Commands()[0], kPayload + 28);
    EXPECT_NE(destination, 0u);
    EXPECT_NE(destination, 0xA1u);
    EXPECT_EQ(Sent()[0], "create type=7157 sets=1x3 size=100 flags=9000 cache=c0000000 priority=1 dspare=0 id=" +
                             Hex64(destination) + " [d5 d6 d7] spares[] \"\"");
    // The copy must name the id just created. Its flags are 1 with -ul and 0 in the second run
    // without it, and -p 10 reaches both commands as priority 1.
    EXPECT_EQ(Sent()[1], "copy a1->" + Hex64(destination) + " flags=1 priority=1");
    EXPECT_EQ(core.sleeps, std::vector<uint32_t>{1000}) << "one look a second after the create";

    // A preferred id replaces the drawn one; a size at least the source's.
    machine = Disks();
    Load();
    Commands().clear();
    // 150 MB is accepted as it is more than the source's 100 and less than the limit of 1000.
    r = Mode(CreateCopy, WordsOf("-a 1 -r1 -d 5 6 -s 150 -pid 0xabcdef9871234748"));
    EXPECT_EQ(r.out, "destination array created successfully\ncopy started\n");
    EXPECT_EQ(Sent(), (Lines{"create type=7158 sets=1x2 size=150 flags=9000 cache=c0000000 priority=0 dspare=0 "
                             "id=abcdef9871234748 [d5 d6] spares[] \"\"",
                             "copy a1->abcdef9871234748 flags=0 priority=0"}));
}

TEST_F(Modes, CreateCopyWaitsTenSecondsForTheNewArray) {
    // The array shows to the library once, then no more.
    core.onSleep = [this](uint32_t) {
        // The size check protects the source array: the new array is removed at the first sleep,
        // and later sleeps find just one array and leave it alone.
        if (machine.arrays.size() > 1) machine.arrays.pop_back();
        Load();
    };
    // The id is given here because it appears in the error text.
    const Run r = Mode(CreateCopy, WordsOf("-a 1 -r5 -d 5 6 7 -pid 0xabcdef9871234748"));
    EXPECT_EQ(r.out, "destination array created successfully\n..........can't find id (0xabcdef9871234748) of newly "
                     "created array\n");
    EXPECT_EQ(r.result, 0);
    // Ten waits of 1000 ms, one for each dot in the output.
    EXPECT_EQ(core.sleeps, std::vector<uint32_t>(10, 1000));
    // The create was sent but no copy: the copy is started only once the new array has been found.
    EXPECT_EQ(CommandCodes(), std::vector<uint32_t>{QM_CMD_CREATE});
}

TEST_F(Modes, CreateCopyRefusals) {
    const std::string longName = "-a 1 -r5 -n " + kLong;
    const std::string longNameOut = "arry name limited to 31 characters <" + kLong + ">\n";
    // Sizes of 60 and 40 are both below the source's 100 MB but give different messages, so the
    // check for a usable size comes before the comparison with the source. The options -ns and -z,
    // known to create, are parse errors here.
    ExpectRefused(CreateCopy, {
        {"-a", "array number missing\n"},
        {"-a x", "array number missing\n"},
        {"-a 9", "invalid array number\n"},
        {"-a 12", "invalid array number\n"},
        {"-a 3 -r5 -d 5 6 7", "array 3 not found\n"},
        {"-r5 -d 5 6 7", "no array specified for create copy operation\n"},
        {"-a 1 -r5 -d 5 6 7 -ns", "parse error <-ns>\n"},
        {"-a 1 -r5 -d 5 6 7 -z", "parse error <-z>\n"},
        {"-a 1 -r5 -p", "no priority argument\n"},
        {"-a 1 -r5 -pid", "no preferred id argument\n"},
        {longName.c_str(), longNameOut.c_str()},
        {"-a 1 -r5 -d 5 6 7 -s 60",
         "size specified 60MB is smaller than current size of 100MB, create copy not possible\n"},
        {"-a 1 -r5 -d 5 6 7 -s 40", "there is insufficient free space (40MB) to create the requested array\n"},
        {"-a 1 -r5", "no disks were selected, zdadm -C -? for help\n"},
    });
    const Run max = Mode(CreateCopy, WordsOf("-a 1 -r5 -d 5 6 7 -ms"));
    EXPECT_EQ(max.out, "Max Possible Size: 1000\n");
    EXPECT_EQ(max.result, 1);
    EXPECT_TRUE(Commands().empty());
    // The words below worked before; now the source has a running task, which alone causes the
    // refusal.
    machine.arrays.front().task = QM_TRANSFORM_CHECK_REDUNDANCY;
    Load();
    ExpectRefused(CreateCopy, {{"-a 1 -r5 -d 5 6 7", "can't copy while a task is active\n"}});
}

TEST_F(Modes, TransformSendsTheNewLayout) {
    // Adds disk 5 to the array's three, so the layout becomes 1x4. Without -s the size stays at
    // the present 100 MB.
    Run r = Mode(Transform, WordsOf("-a 1 -r5 -d 1 2 3 5"));
    EXPECT_EQ(r.out, "transform started successfully\n");
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(Sent(), Lines{"transform a1 type=7157 sets=1x4 size=100 priority=0 dspare=0 [d1 d2 d3 d5]"});

    // RAID50 of 8 disks with sub-members of 3 uses the first 6.
    Commands().clear();
    // Eight disks make two whole sets of three, and disks 8 and 9 are left out of the command.
    // Create refuses the same list as not evenly divisible. Priority 5 is sent as 60.
    r = Mode(Transform, WordsOf("-a 1 -r50 -sub 3 -d 1 2 3 5 6 7 8 9 -s 200 -p 5"));
    EXPECT_EQ(r.out, "transform started successfully\n");
    EXPECT_EQ(Sent(), Lines{"transform a1 type=7157 sets=2x3 size=200 priority=60 dspare=0 [d1 d2 d3 d5 d6 d7]"});

    // "*" takes every disk row; the maximum with the same size is only printed.
    machine.disks.erase(machine.disks.begin() + 3);  // no new disk
    Load();
    Commands().clear();
    // The clash of -ss and -ms is reported but does not stop the run: the maximum is still printed
    // and the result is 1.
    r = Mode(Transform, WordsOf("-r5 -a 1 -d * -ss -ms"));
    EXPECT_EQ(r.out, "--same-size and --max-size not allowed at the same time\nMax Possible Size: 500\n");
    EXPECT_EQ(r.result, 1);
    EXPECT_TRUE(Commands().empty());
}

TEST_F(Modes, TransformRefusals) {
    // Some limits are stricter than for create: -r10 needs four disks here, where create accepts
    // two. A number of two digits such as 12 is invalid, while 5 and 9 are looked up and not
    // found.
    ExpectRefused(Transform, {
        {"-a", "array number missing\n"},
        {"-a 12", "invalid array number\n"},
        {"-a 5", "array 5 not found\n"},
        {"-a 9", "array 9 not found\n"},
        {"-a 1 -r5 -d", "missing disk list\n"},
        {"-a 1 -r5 -d x", "parse error <x>\n"},
        {"-a 1 -r5 -d 1x", "disk number, bad argument <1x>\n"},
        {"-a 1 -r5 -d 1 1", "duplicate disk 1\n"},
        {"-a 1 -r5 -d 1 2 12", "disk 12 not found\n"},
        {"-a 1 -r5 -d 1 2 3 -s", "missing size argument\n"},
        {"-a 1 -r5 -d 1 2 3 -s x", "invalid size argument\n"},
        {"-a 1 -r5 -d 1 2 3 -s 12345678901", "array size, bad argument <12345678901>\n"},
        {"-a 1 -r5 -d 1 2 3 -s 0", "size cannot be 0 or negative\n"},
        {"-a 1 -r5 -d 1 2 3 -s 600", "size of 600 is larger than maximum possible size of 500\n"},
        {"-a 1 -r5 -d 1 2 3 -p", "no priority specified\n"},
        {"-a 1 -r5 -d 1 2 3 -p x", "priority missing\n"},
        {"-a 1 -r5 -d 1 2 3 -p 1x", "task priority, bad argument <1x>\n"},
        {"-a 1 -r5 -d 1 2 3 -p 12", "Priority must be between 1 and 10, with 10 being the highest\n"},
        {"-a 1 -r5 -r1", "multiple raid levels specified\n"},
        {"-a 1 -d 1 2", "error, no RAID type specified\n"},
        {"-a 1 -r5", "no disks were selected, zdadm -T -? for help\n"},
        {"-a 1 -r10 -d 1 2", "RAID10 requires a minimum of 4 disks\n"},
        {"-a 1 -r10n -sub 2 -d 1 2 3 5", "RAID10n requires a minimum of 6 disks\n"},
        {"-a 1 -r5 -d 1 2", "RAID5 requires at least 3 disks\n"},
        {"-a 1 -r50 -d 1 2 3 5 6", "RAID50 requires at least 6 disks\n"},
        {"-a 1 -r1 -d 1 2 -ds", "--d-spare option not available for RAID1\n"},
        {"-a 1 -r0 -d 1 2 -sub 2", "--sub-member option not available for RAID0\n"},
        {"-a 1 -l -d 1 2 -ds", "--d-spare option not available for LINEAR\n"},
        {"-a 1 -r5 -d 1 2 4", "Uninitialized disk or disk with Unknown status found, Disk 4\n"},
        {"-r5 -d 1 2 3", "no valid array selected\n"},
        {"-a 1 -r5 -d 1 2 3 -x", "parse error <-x>\n"},
    });
    core.At(1).answers.erase(QM_CMD_GET_TRANSFORM_INFO);
    ExpectRefused(Transform, {{"-a 1 -r5 -d 1 2 3", "error determining maximum possible size, check arguments\n"}});
    // The size answer is still missing from the step before, so the message about the task shows
    // that the task is checked before the size is asked for.
    machine.arrays.front().task = QM_TRANSFORM_CHECK_REDUNDANCY;
    Load();
    ExpectRefused(Transform, {{"-a 1 -r5 -d 1 2 3", "can't transform while CHECK task is active\n"}});
    // The new row replaces the one with the running task, which leaves the type as the reason for
    // the refusal.
    machine.arrays.front() = MakeArray(1, 0xA1, QM_LEGACY_DEVICE, {1});
    Load();
    ExpectRefused(Transform, {{"-a 1 -r1 -d 1 2", "can't transform LEGACY type array, use create-copy command\n"}});
}

// Fixture for splits, which need an array made of mirrors; the RAID5 of the base fixture would be
// refused for its type.
class SplitMode : public Modes {
protected:
    void SetUp() override {
        Modes::SetUp();
        // Array 1: a RAID10 of two mirrors, disks 1 2 | 3 5.
        machine.arrays.front() = MakeArray(1, 0xA1, QM_RAID10N, {1, 2, 3, 5}, 2);
        // The base fixture has already loaded its own array 1, so the replaced row must be loaded
        // again to be seen.
        Load();
    }
};

TEST_F(SplitMode, DefaultAndListedSplits) {
    // With -def the command carries no layout and no disks, 0x0 and an empty list, so the choice
    // is left to the core. A rescan follows the split.
    Run r = Mode(Split, WordsOf("-a 1 -def"));
    EXPECT_EQ(r.out, "default split completed successfully\n");
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(Sent(), (Lines{"split a1 type=7158 sets=0x0 hide=1 []", "rescan"}));

    // The listed disks go in the order of the elements, one from each mirror.
    Commands().clear();
    // Disk 2 is in the first mirror and disk 5 in the second, so "5 2" is sent as d2 d5, with a
    // layout of 2x1. -nh changes hide from 1 to 0.
    r = Mode(Split, WordsOf("-d 5 2 -a 1 -nh"));
    EXPECT_EQ(r.out, "advanced split completed successfully\n");
    EXPECT_EQ(Sent(), (Lines{"split a1 type=7158 sets=2x1 hide=0 [d2 d5]", "rescan"}));

    refuse = {QM_CMD_SPLIT};
    Commands().clear();
    r = Mode(Split, WordsOf("-a 1 -def"));
    EXPECT_EQ(r.out, "error splitting array, check arguments\n");
    EXPECT_EQ(r.result, 0);
    // Empty here means that the refused split was not recorded and that no rescan followed it.
    EXPECT_TRUE(Commands().empty());
}

TEST_F(SplitMode, Refusals) {
    // With mirrors 1 2 | 3 5, disks 1 and 2 both come from the first mirror, and three disks can't
    // be shared equally between two. Array 01 is invalid although 1 exists: the number has to be a
    // single digit.
    ExpectRefused(Split, {
        {"-a 1 -d 1 2", "an equal number of disks must be selected from each mirror\n"},
        {"-a 1 -d 1 2 3", "impossible to split using selected drives\n"},
        {"-a 1 -d 6", "disk 6 is not part of array 1\n"},
        {"-a 1", "no disks selected and default option not selected, check arguments\n"},
        {"-def", "no array specified\n"},
        {"-a", "missing array argument\n"},
        {"-a x", "array number missing\n"},
        {"-a 9", "invalid array number\n"},
        {"-a 3", "array 3 not found\n"},
        {"-a 01", "invalid array number\n"},
        {"-a 1 -d x", "parse error <x>\n"},
        {"-a 1 -d 1x", "disk number, bad argument <1x>\n"},
        {"-a 1 -d 1 1", "duplicate disk 1\n"},
        {"-a 1 -d", "missing disk list\n"},
        {"-a 1 -x", "unknown option <-x>\n"},
        {"-a 1 -def -def", "duplicate argument <-def>\n"},
    });
    // With no mirrored array in the table even "-def" alone gets the message about the type,
    // whereas above it was told that no array was specified.
    machine.arrays.front() = MakeArray(1, 0xA1, QM_RAID50, {1, 2, 3});
    Load();
    ExpectRefused(Split, {{"-a 1 -def", "split requires RAID1, RAID1n, RAID10, or RAID10N array type\n"},
                          {"-def", "split requires RAID1, RAID1n, RAID10, or RAID10N array type\n"}});
    // A type that can be split again, so that the running task is what stops it.
    machine.arrays.front() = MakeArray(1, 0xA1, QM_RAID10N, {1, 2});
    machine.arrays.front().task = QM_TRANSFORM_CHECK_REDUNDANCY;
    Load();
    ExpectRefused(Split, {{"-a 1 -def", "can't split while CHECK task is active\n"}});
    // The task is cleared first; otherwise its message would hide the one about the full table.
    machine.arrays.front().task = QM_TRANSFORM_NOT_ACTIVE;
    for (uint16_t h = 2; h <= 8; h++) machine.arrays.push_back(MakeArray(h, 0xA0u + h, QM_RAID50, {}));
    Load();
    ExpectRefused(Split, {{"-a 1 -def", "the maximum of 8 arrays already exist, split not allowed\n"}});
}

// Fixture for deletes with two arrays, so that a test can tell an array deleted by request from
// one that had to stay.
class DeleteMode : public Modes {
protected:
    void SetUp() override {
        Modes::SetUp();
        Reset();
    }
    // Arrays 1 and 2 present again (the core applies the deletes).
    void Reset() {
        machine = Disks();
        machine.arrays.push_back(MakeArray(2, 0xA2, QM_RAID50, {5, 6, 7}));
        Load();
    }
    // The exact question for one array, with its leading line end and two closing blanks, since
    // outputs are compared character by character.
    static std::string Prompt(int array) {
        return "\nDelete Array " + std::to_string(array) + ", are you sure?(YES,NO):  ";
    }
};

TEST_F(DeleteMode, OnlyYesOrYesInCapitalsDeletes) {
    // The answer must be a complete line: "YES" without a line end does not delete, nor does a
    // blank after it or an input that ends at once.
    const struct {
        const char* input;
        bool deleted;
    } answers[] = {{"YES\n", true}, {"yes\n", true}, {"Yes\n", false}, {"YES \n", false},
                   {"y\n", false},  {"", false},     {"YES", false},   {"\n", false}};
    for (const auto& a : answers) {
        SCOPED_TRACE(a.input);
        // An earlier answer may have deleted array 1, so it is put back before each run.
        Reset();
        Commands().clear();
        const Run r = Mode(Delete, {"-a", "1"}, a.input);
        // The extra line end at the front is printed once for the run, not for each array, as the
        // next test shows with two prompts.
        EXPECT_EQ(r.out, "\n" + Prompt(1) + (a.deleted ? "deleting array 1\n" : "array 1 not deleted\n"));
        EXPECT_EQ(r.result, a.deleted ? 1 : 0) << "an array left in place is no success";
        EXPECT_EQ(Sent(), a.deleted ? Lines{"delete [a1]"} : Lines{});
    }
}

TEST_F(DeleteMode, AnAnswerIsOneWholeLine) {
    // The rest of a long line is not taken as the next array's answer.
    Run r = Mode(Delete, {"-a", "1", "2"}, std::string(79, 'x') + "YES\n");
    EXPECT_EQ(r.out, "\n" + Prompt(1) + "array 1 not deleted\n" + Prompt(2) + "array 2 not deleted\n");
    EXPECT_TRUE(Commands().empty());
    r = Mode(Delete, {"-a", "1", "2"}, "no\nYES\n");
    EXPECT_EQ(r.out, "\n" + Prompt(1) + "array 1 not deleted\n" + Prompt(2) + "deleting array 2\n");
    // One array kept is enough for result 0, even though array 2 was deleted.
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(Sent(), Lines{"delete [a2]"});
}

TEST_F(DeleteMode, WithoutConfirmationEveryArrayOrTheListed) {
    // Without questions the extra line end at the front is missing too. Each array gets a delete
    // command of its own.
    Run r = Mode(Delete, {"-na", "-a", "*"});
    EXPECT_EQ(r.out, "deleting array 1\ndeleting array 2\n");
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(Sent(), (Lines{"delete [a1]", "delete [a2]"}));

    Reset();
    // Position 1 in the list is array 2; a reference count above zero marks it as in use.
    machine.arrays[1].references = 1;
    Load();
    Commands().clear();
    // The option that turns off the questions comes after the list and still applies to it. The
    // arrays are handled in the order typed, and the problems with 3 and 2 do not stop the delete
    // of 1.
    r = Mode(Delete, {"--array", "3", "2", "1", "--no-ask"});
    EXPECT_EQ(r.out, "can't find array 3\narray 2 is locked by an application and cannot be deleted\ntry unmounting "
                     "any file systems that may be using it\ndeleting array 1\n");
    EXPECT_EQ(Sent(), Lines{"delete [a1]"});
    EXPECT_EQ(r.result, 0) << "arrays not found or locked fail the request";

    // The core holds arrays 1 and 2 only: a missing one fails the request, before or after
    // a present one.
    for (const Words& words : {Words{"-na", "-a", "9"}, Words{"-na", "-a", "1", "9"}, Words{"-na", "-a", "9", "1"}}) {
        Reset();
        EXPECT_EQ(Mode(Delete, words).result, 0);
    }
}

TEST_F(DeleteMode, ARepeatedArrayIsRefusedBeforeAnyDelete) {
    // In the last line "*" already includes array 1, so naming it again in a second list is also a
    // repeat.
    for (const Words& words : {Words{"-na", "-a", "1", "1"}, Words{"-na", "-a", "2", "1", "2"},
                               Words{"-na", "-a", "*", "-a", "1"}}) {
        Reset();
        Commands().clear();
        const Run r = Mode(Delete, words);
        EXPECT_EQ(r.result, 0);
        // Only the start of the message is compared, as the repeated number differs between the
        // lines.
        EXPECT_NE(r.out.find("duplicate array "), std::string::npos) << r.out;
        // The list is checked as a whole first: in "2 1 2" not even the first array is deleted.
        EXPECT_TRUE(Commands().empty());
    }
}

TEST_F(DeleteMode, AFailedDeleteFailsTheMode) {
    refuse = {QM_CMD_DELETE};
    const Run r = Mode(Delete, {"-na", "-a", "1"});
    // The line "deleting array 1" is printed before the core answers, so it appears even when the
    // delete fails.
    EXPECT_EQ(r.out, "deleting array 1\ndelete array failure array 1\n");
    EXPECT_EQ(r.result, 0);
}

TEST_F(DeleteMode, ALegacyArraysDiskIsInitialisedFirst) {
    machine.arrays[0] = MakeArray(1, 0xA1, QM_LEGACY_DEVICE, {3});
    Load();
    Run r = Mode(Delete, {"-na", "-a", "1"});
    EXPECT_EQ(r.out, "deleting array 1\n");
    // The order matters: the disk is initialised first and the array deleted after it.
    EXPECT_EQ(Sent(), (Lines{"initialize [d3]", "delete [a1]"}));
    // The disk's initialisation took the array with it: a delete that fails then is no failure.
    machine.arrays[0] = MakeArray(1, 0xA1, QM_LEGACY_DEVICE, {3});
    Load();
    // Only the delete is refused, so the initialisation still goes through. For a RAID5 the same
    // refusal made the result 0 in the test before.
    refuse = {QM_CMD_DELETE};
    r = Mode(Delete, {"-na", "-a", "1"});
    EXPECT_EQ(r.out, "deleting array 1\n");
    EXPECT_EQ(r.result, 1);
}

TEST_F(DeleteMode, Refusals) {
    // Builds a list of 17 arrays. They are all array 1, yet the message is about too many and not
    // about a duplicate, so the number of entries is what gets reported.
    std::vector<std::string> many = {"-a"};
    for (int k = 1; k <= 17; k++) many.push_back("1");
    std::string manyLine;
    for (const std::string& w : many) manyLine += w + " ";
    // In "-a -na" the second word is taken as an option and not as an array, which leaves the list
    // empty.
    ExpectRefused(Delete, {
        {"-a", "-a or --array missing array list\n"},
        {"-a -na", "no arrays specified\n"},
        {"-na", "missing array argument\n"},
        {"-a 1x", "invalid array number 1x\n"},
        {"-a 123", "invalid array number 123\n"},
        {manyLine.c_str(), "too many arrays specified\n"},
    });
    // An unknown word prints the help after the message, so ExpectRefused, which compares the
    // whole output, can't be used.
    const Run r = Mode(Delete, {"-x"});
    // rfind with position 0 looks only at the very start, so this checks how the output begins and
    // leaves the rest of the help text free to change.
    EXPECT_EQ(r.out.rfind("No array argument specified.\n\nzdadm -D\n", 0), 0u) << r.out;
    EXPECT_EQ(r.result, 0);
    EXPECT_TRUE(Commands().empty());
}

}  // namespace
