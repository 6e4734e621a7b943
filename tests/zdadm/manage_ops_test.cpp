// Manage mode's operations against the scripted core: for each, what it prints, what it
// sends and its result, from a table of machines and words; the blink loop until an
// interrupt.
#include <signal.h>

#include <functional>

#include "scripted_machine.h"
#include "zdadm_manage.h"

namespace {

using namespace zdtest;
using Lines = std::vector<std::string>;

// Disks 1-3 and 5-6 initialised, 4 new; array 1 a RAID5 of disks 1-3.
Machine Base() {
    Machine m = ThreeDisks();
    // Disks 1 to 4 come first, so disk 5 sits at index 4. The global spare cases reach it as
    // disks[4] and depend on this order.
    m.disks.push_back(MakeDisk(5, 0xD5));
    m.disks.push_back(MakeDisk(6, 0xD6));
    // The handle 0xA1 is what shows up as a1 in the expected commands, while the messages use the
    // number 1.
    m.arrays.push_back(MakeArray(1, 0xA1, QM_RAID50, {1, 2, 3}));
    return m;
}

// The machine must hold at least one array, since front() on an empty vector is undefined. Call it
// afresh after adding an array, because a push_back can move the elements and leave an old
// reference dangling.
Array& First(Machine& m) { return m.arrays.front(); }

// Puts array 1 into a running redundancy check. Many operations refuse or change their answer
// while a task is active, so this is the usual setup for those refusals.
void Check(Machine& m) {
    First(m).task = QM_TRANSFORM_CHECK_REDUNDANCY;
    First(m).taskState = QM_TRANSFORM_STARTED;
}

// Replaces the whole array but keeps number 1 and handle a1, so words and expected commands stay
// the same and just the redundancy differs. Spares and checks are refused on it.
void Raid0(Machine& m) { First(m) = MakeArray(1, 0xA1, QM_RAID10N, {1, 2, 3}, 3); }

// One row of the table below, filled by position, so a new field must go at the end or be added to
// every row.
struct Case {
    // The words after -M, separated by exactly one blank; the loop that splits them would turn a
    // double blank into an empty word.
    const char* words;
    // Changes a fresh base machine before the core is loaded with it.
    std::function<void(Machine&)> setup;
    std::vector<uint32_t> refused;  // command codes the core refuses
    // The entire output, compared for equality. An empty string therefore demands a silent
    // operation.
    const char* out;
    // The mode's own result, where 1 is success and 0 failure, the reverse of the exit status of a
    // whole run. Some refusals still give 1, such as removing a spare from an off-line array, so
    // it cannot be derived from the message.
    int result;
    // The commands the core accepted, in order. A refused command is not listed: with the manage
    // command refused, a hide leaves just its rescan here.
    Lines sent;
};

// The pair of lines for a disk that is not initialised. Adding global spares stops at such a disk,
// so disk 5 after it is not added, while assigning spares to an array reports it and goes on to
// the next disk.
const char kUninitialized4[] = "Uninitialized disk or disk with Unknown status found, Disk 4\ndisk 4 not present\n";
// Expected whenever the array goes off-line, both when it had to be hidden first and when it was
// hidden already and the hide command is left out.
const char kRemoved[] =
    "array has been removed from the configuration and can by physically removed from the system\n"
    "arrays can be brought back into the configuration on this or another system with a -M --rescan\n";

// A row without changes needs a real function, because the loop calls setup unconditionally and an
// empty std::function would throw.
void Nothing(Machine&) {}

// A manage entry shows the operation's code, the target, the flags in hexadecimal and the list of
// disks. For example, -p 5 is parsed to 60 and so appears as flags=3c, and -ca r sets the top bit
// and appears as flags=80000000. Operations on global spares belong to no array and show 0 as
// their target. Rows are independent, since each starts from a new base machine.
const Case kCases[] = {
    // spares
    {"-as -a 1 -d 5", Nothing, {}, "assigning disk 5 as spare for array 1\n", 1, {"manage 31906 a1 flags=0 [d5]"}},
    {"-as -a 1 -d 1 4 5", Nothing, {},
     "disk 1 is already part of array 1\nUninitialized disk or disk with Unknown status found, Disk 4\n"
     "disk 4 not present\nassigning disk 5 as spare for array 1\n",
     1, {"manage 31906 a1 flags=0 [d5]"}},
    {"-as -a 2 -d 5", Nothing, {}, "can't find array 2\n", 0, {}},
    {"-as -a 1 -d 9", Nothing, {}, "disk 9 not found\n", 0, {}},
    {"-as -d 5", Nothing, {}, "no array specified\n", 0, {}},
    {"-as -a 1", Nothing, {}, "no disks specfied\n", 0, {}},
    {"-as -a 1 -d 5", [](Machine& m) { First(m).spares = {5}; }, {}, "disk 5 is already a spare for array 1\n", 1, {}},
    {"-as -a 1 -d 5", Raid0, {}, "can't assign spare, array 1 is not a redundant type\n", 1, {}},
    {"-as -a 1 -d 5", Check, {}, "can't assign spare while CHECK task is active\n", 1, {}},
    {"-as -a 1 -d 5", Nothing, {QM_CMD_MANAGE}, "assigning disk 5 as spare for array 1\nerror assigning spare\n", 0, {}},
    {"-rs -a 1 -d 5 6", [](Machine& m) { First(m).spares = {5}; }, {}, "disk 6 is not a spare for array 1\n", 1,
     {"manage 31907 a1 flags=0 [d5]"}},
    {"-rs -a 1 -d 5", [](Machine& m) { First(m).state = QM_LOGICAL_STATE_OFFLINE; }, {},
     "array 1 is off-line, spares cannot be removed\n", 1, {}},
    {"-rs -a 1 -d 5 6", [](Machine& m) { First(m).spares = {5, 6}; }, {QM_CMD_MANAGE}, "error removing spare\n", 0, {}},
    {"-ras -a 1", Nothing, {}, "all spares for array 1 removed\n", 1, {"manage 31917 a1 flags=0 []"}},
    {"-ras -a 1", Check, {}, "can't remove spares while CHECK task is active\n", 1, {}},
    {"-ras -a 1", Nothing, {QM_CMD_MANAGE}, "error removing spares\n", 0, {}},
    {"-ags -d 5 -a 1", Nothing, {}, "unnecessary array argument, ignoring\ndisk 5 added as global spare\n", 1,
     {"manage 31908 0 flags=0 [d5]"}},
    {"-ags -d 5 6", [](Machine& m) { m.disks[4].globalSpare = true; }, {},
     "disk 5 is already a global spare\ndisk 6 added as global spare\n", 1, {"manage 31908 0 flags=0 [d6]"}},
    {"-ags -d 4 5", Nothing, {}, kUninitialized4, 0, {}},
    {"-ags -d 5", Nothing, {QM_CMD_MANAGE}, "error adding global spare\n", 0, {}},
    {"-rgs -d 5 6", [](Machine& m) { m.disks[4].globalSpare = true; }, {},
     "disk 5 removed as global spare\ndisk 6 is not assigned as a global spare\n", 1, {"manage 31909 0 flags=0 [d5]"}},
    // caches and disk settings
    {"-ca r -a 1", Nothing, {}, "", 1, {"manage 31912 a1 flags=80000000 []"}},
    {"-ca nc -a 1", Check, {}, "can't set cache while CHECK task is active\n", 1, {}},
    {"-ca w -a 1", Nothing, {QM_CMD_MANAGE}, "error setting cache attributes\n", 0, {}},
    {"-cd rw -d 1 4", Nothing, {}, "", 1, {"disk 16386 [d1]", "disk 16384 [d1]", "disk 16386 [d4]", "disk 16384 [d4]"}},
    {"-cd nc -d 2", Nothing, {}, "", 1, {"disk 16387 [d2]", "disk 16385 [d2]"}},
    {"-cd w -d 2", Nothing, {QM_CMD_MANAGE_PHYSICAL_DEVICE},
     "error setting read attributes disk 2\nerror setting write attributes disk 2\n", 0, {}},
    {"-cd w -d 2", Check, {}, "can't change disk cache settings when tasks are active\n", 0, {}},
    {"-cd w", Nothing, {}, "no disks specfied\n", 0, {}},
    {"-spm on -d 1", Nothing, {}, "power attributes set for disk 1\n", 1, {"disk 16393 [d1]"}},
    {"-spm off -d 1", Nothing, {QM_CMD_MANAGE_PHYSICAL_DEVICE}, "error setting power attributes disk 1\n", 0, {}},
    {"-spm on -d 1", Check, {}, "can't change disk cache settings when tasks are active\n", 0, {}},
    {"-sam off -d 2", Nothing, {}, "acoustic attributes set for disk 2\n", 1, {"disk 16396 [d2]"}},
    {"-sam on -d 2", Nothing, {QM_CMD_MANAGE_PHYSICAL_DEVICE}, "error setting acoustic attributes disk 2\n", 0, {}},
    {"-sp on -d 1", Nothing, {}, "SMART polling set for disk 1\nrescanning to activate changes\n", 1,
     {"disk 16411 [d1]", "rescan"}},
    {"-sp off -d 1", Nothing, {QM_CMD_RESCAN},
     "SMART polling set for disk 1\nrescanning to activate changes\nrescan failure\n", 0, {"disk 16412 [d1]"}},
    {"-sp on -d 1", Check, {}, "can't change smart polling settings when tasks are active\n", 0, {}},
    // checks
    {"-cs -a 1", Nothing, {}, "", 1, {"manage 31904 a1 flags=0 []"}},
    {"-cs -a 1 2",
     [](Machine& m) {
         // Array 1 is skipped as not redundant, and the check on array 2 still starts. One start
         // is enough for a result of 1, whereas the next row, with array 1 alone, gives 0.
         Raid0(m);
         m.arrays.push_back(MakeArray(2, 0xA2, QM_RAID50, {5, 6, 4}));
     },
     {}, "can't start check on array 1, not a redundant type\n", 1, {"manage 31904 a2 flags=0 []"}},
    {"-cs -a 1", Raid0, {}, "can't start check on array 1, not a redundant type\n", 0, {}},
    {"-cs -a 1", [](Machine& m) { First(m).state = QM_LOGICAL_STATE_CRITICAL; }, {},
     "can't start check on array 1, state is not NORMAL\n", 0, {}},
    {"-cs -a 1", Check, {}, "can't start check on array 1, a CHECK task is already active\n", 0, {}},
    {"-cs -a 2", Nothing, {}, "can't find array 2\n", 0, {}},
    {"-cs -a 1", Nothing, {QM_CMD_MANAGE}, "check start failure array 1\n", 0, {}},
    {"-cbs -a 1", Nothing, {}, "", 1, {"manage 31911 a1 flags=0 []"}},
    {"-cbs -a 1 2", [](Machine& m) { m.arrays.push_back(MakeArray(2, 0xA2, QM_RAID50, {5, 6, 4})); }, {QM_CMD_MANAGE},
     "check bitmap start failure array 1\ncheck bitmap start failure array 2\n", 0, {}},
    {"-ce -a 1", Check, {}, "", 1, {"manage 31904 a1 flags=10000000 []"}},
    {"-ce -a 1", Nothing, {}, "can't stop check on array 1, a CHECK task is not active\n", 1, {}},
    {"-ce -a 1",
     [](Machine& m) {
         // Another kind of task is running here. The stop must look at which task it is and not
         // merely whether one is active, or it would end this one.
         First(m).task = QM_TRANSFORM_CREATE_REDUNDANCY;
         First(m).taskState = QM_TRANSFORM_STARTED;
     },
     {}, "can't stop check on array 1, a CHECK task is not active\n", 1, {}},
    {"-ce -a 1", Check, {QM_CMD_MANAGE}, "check stop failure array 1\n", 0, {}},
    {"-cbe -a 1", [](Machine& m) { First(m).task = QM_TRANSFORM_CHECK_BITMAP_REDUNDANCY; }, {}, "", 1,
     {"manage 31911 a1 flags=10000000 []"}},
    {"-cbe -a 1", Check, {}, "can't stop check on array 1, a CHECK_BITMAP task is not active\n", 1, {}},
    // priority, disks
    {"-p 5 -a 1", Check, {}, "", 1, {"manage 31914 a1 flags=3c []"}},
    {"-p 10 -a 1", Nothing, {}, "can't set priority on array 1, a task is not active\n", 1, {}},
    {"-p 1 -a 1", Check, {QM_CMD_MANAGE}, "set priority failure array 1\n", 0, {}},
    {"-id -d 4", Nothing, {}, "initializing disk 4\n", 1, {"initialize [d4]"}},
    {"-id -d 1 4", Nothing, {},
     "Disk 1 is part of array 1, any mounted files systems must be unmounted and\nthe array deleted before this disk "
     "can be initialized.\n\ninitializing disk 4\n",
     1, {"initialize [d4]"}},
    {"-id -d 1", [](Machine& m) { First(m).failed = {1}; }, {}, "initializing disk 1\n", 1, {"initialize [d1]"}},
    {"-id -d 4", Nothing, {QM_CMD_INITIALIZE}, "initializing disk 4\n", 0, {}},
    {"-id", Nothing, {}, "no disks specified\n", 0, {}},
    // prepare to remove
    {"-ptr -a 1", Nothing, {}, kRemoved, 1, {"manage 31915 a1 flags=2000200 []", "offline [a1]"}},
    {"-ptr -a 1", [](Machine& m) { First(m).attribute = QM_CORE_LOGICAL_ATTRIBUTE_HIDDEN; }, {}, kRemoved, 1,
     {"offline [a1]"}},
    {"-ptr -a 1 2",
     [](Machine& m) {
         // A second array shows that preparing to remove works as a whole: array 1 is hidden with
         // flags 2000200, then array 2 turns out to be locked, so array 1 is shown again with
         // flags 2000000 and nothing goes off-line.
         m.arrays.push_back(MakeArray(2, 0xA2, QM_RAID50, {5, 6, 4}));
         // A reference count above zero is what marks the array as in use; no command is sent for
         // it.
         m.arrays.back().references = 1;
     },
     {},
     "array 2 is locked by an application and cannot be removed\ntry unmounting any file systems that may be using "
     "it\n",
     0, {"manage 31915 a1 flags=2000200 []", "manage 31915 a1 flags=2000000 []"}},
    {"-ptr -a 1", Nothing, {QM_CMD_OFFLINE},
     "prepare to remove failure, check for disks used in more than one array\n", 0,
     {"manage 31915 a1 flags=2000200 []", "manage 31915 a1 flags=2000000 []"}},
    {"-ptr -a 1", Nothing, {QM_CMD_MANAGE}, "could not hide array 1 for prepare to remove\n", 0, {}},
    {"-ptr -a 3", Nothing, {}, "array 3 does not exist\n", 0, {}},
    {"-ptr -a 1", Check, {},
     "Prepare to remove not possible while a task is active on array 1,\nwait until the task finishes.\n", 0, {}},
    {"-ptr", Nothing, {}, "no array specified, use --array switch\n", 0, {}},
    // recover, rescan, hide, name
    {"-rcv -a 1", [](Machine& m) { First(m).state = QM_LOGICAL_STATE_OFFLINE; }, {}, "", 1,
     {"manage 31910 a1 flags=0 []"}},
    {"-rcv -a 1", Nothing, {}, "array 1 is not off-line, can't attempt recover\n", 1, {}},
    {"-rcv -a 1", [](Machine& m) { First(m).state = QM_LOGICAL_STATE_OFFLINE; }, {QM_CMD_MANAGE},
     "recover failure array 1\n", 0, {}},
    {"-rsc", Nothing, {}, "", 1, {"rescan"}},
    {"-rsc", Nothing, {QM_CMD_RESCAN}, "rescan failure\n", 0, {}},
    {"-h -a 1", Nothing, {}, "array 1 hidden\n", 1, {"manage 31915 a1 flags=2000200 []", "rescan"}},
    {"-h -a 1 -d 1", Nothing, {}, "disk switch invalid, disks can not be hidden\n", 0, {}},
    {"-h -a 1", [](Machine& m) { First(m).attribute = QM_CORE_LOGICAL_ATTRIBUTE_HIDDEN; }, {},
     "array 1 is already hidden\n", 1, {}},
    {"-h -a 1", [](Machine& m) { First(m).type = QM_LEGACY_DEVICE; }, {},
     "Array 1 is a LEGACY type array, the hide option is not valid.\n", 1, {}},
    {"-h -a 1", [](Machine& m) { First(m).references = 2; }, {},
     "array 1 is locked by an application and cannot be hidden\ntry unmounting any file systems that may be using it\n",
     1, {}},
    {"-h -a 1", Check, {},
     "Hide not possible while a task is active on array 1,\nuse BIOS or wait until the task finishes.\n", 1, {}},
    {"-h -a 1", Nothing, {QM_CMD_MANAGE}, "could not hide array 1\n", 0, {"rescan"}},
    {"-uh -a 1", [](Machine& m) { First(m).attribute = QM_CORE_LOGICAL_ATTRIBUTE_HIDDEN; }, {},
     "array 1 un-hidden\n", 1, {"manage 31915 a1 flags=2000000 []", "rescan"}},
    {"-uh -a 1", Nothing, {}, "array 1 is not currently hidden\n", 1, {"rescan"}},
    {"-uh -a 1", [](Machine& m) { First(m).attribute = QM_CORE_LOGICAL_ATTRIBUTE_HIDDEN; }, {QM_CMD_MANAGE},
     "could not un-hide array 1\n", 0, {}},
    {"-uh -a 1 -d 2", Nothing, {}, "disk switch invalid, disks can not be unhidden\n", 0, {}},
    {"-n backup -a 1", Nothing, {}, "", 1, {"manage 31916 a1 flags=0 [] \"backup\""}},
    {"-n backup -a 1", Check, {}, "can't change array name while CHECK task is active\n", 1, {}},
    {"-n backup -a 1", Nothing, {QM_CMD_MANAGE}, "could not set array 1 name\n", 0, {}},
    // tasks
    {"-t pause -a 1", Check, {}, "pause command sent to task on array 1\n", 1, {"task 24576 [a1]"}},
    {"-t resume -a 1",
     [](Machine& m) {
         // Check marks the task as started, so the paused state has to be set after it. In the
         // other order the resume would be refused because the task is not paused.
         Check(m);
         First(m).taskState = QM_TRANSFORM_PAUSED;
     },
     {}, "resume command sent to task on array 1\n", 1, {"task 24577 [a1]"}},
    {"-t remove -a 1", Check, {}, "remove command sent to task on array 1\n", 1, {"task 24578 [a1]"}},
    {"-t pause -a 1",
     [](Machine& m) {
         // The same paused machine as in the resume row, now with the opposite request: pausing
         // twice is refused with 0 and sends nothing.
         Check(m);
         First(m).taskState = QM_TRANSFORM_PAUSED;
     },
     {}, "task already paused array 1\n", 0, {}},
    {"-t resume -a 1", Check, {}, "can't resume, task not paused array 1\n", 0, {}},
    {"-t pause -a 1", Nothing, {}, "no task is active on array 1\n", 0, {}},
    {"-t pause -a 2", Nothing, {}, "can't find array 2\n", 0, {}},
    {"-t pause -a 1 2", [](Machine& m) { m.arrays.push_back(MakeArray(2, 0xA2, QM_RAID50, {5, 6, 4})); Check(m); }, {},
     "pause command sent to task on array 1\nno task is active on array 2\n", 1, {"task 24576 [a1]"}},
    {"-t remove -a 1", [](Machine& m) { First(m).task = QM_TRANSFORM_NORMAL; }, {},
     "the transform task on array 1 cannot be removed, try pause instead\n", 1, {}},
    {"-t pause -a 1", Check, {QM_CMD_CONTROL_TASK}, "task operation failed on array 1\n", 0, {}},
    // unlink
    {"-ul -a 1",
     [](Machine& m) {
         // An unlink looks for an active copy; the row with a check task instead reports that no
         // COPY task is active. It is carried out by sending the same command code, 24578, as
         // removing a task.
         First(m).task = QM_TRANSFORM_COPY_SEGMENTS;
         // Progress is held in thousandths of a percent, so 25000 is printed as 25.0%.
         First(m).percent = 25000;
         // The copy's origin is the array's own handle, which makes this array the source, the
         // side on which an unlink is allowed.
         First(m).copyFrom = 0xA1;
     },
     {}, "the copy task on array 1 has reached  25.0%\nunlink successful array 1\n", 1, {"task 24578 [a1]"}},
    {"-ul -a 1",
     [](Machine& m) {
         First(m).task = QM_TRANSFORM_COPY_SEGMENTS;
         // The origin is a different handle from the array's own a1, so the array is the
         // destination. It is skipped without a command, yet the result stays 1.
         First(m).copyFrom = 0xA7;
     },
     {}, "skipping destination array 1, must unlink source array\n", 1, {}},
    {"-ul -a 1", Check, {}, "COPY task not active array 1\n", 1, {}},
    {"-ul -a 1",
     [](Machine& m) {
         // Progress was not set, so it reads 0.0%. That line is printed before the remove command
         // goes out, which is why it appears even though the core then refuses.
         First(m).task = QM_TRANSFORM_COPY_SEGMENTS;
         First(m).copyFrom = 0xA1;
     },
     {QM_CMD_CONTROL_TASK}, "the copy task on array 1 has reached   0.0%\nunlink failed array 1\n", 0, {}},
    {"-ul", Nothing, {}, "no array specified for unlink\n", 0, {}},
};

class ManageOperations : public ScriptedMachine {};

// Each row is run through the mode's parse and operation together, then judged by its exact
// output, result and accepted commands.
TEST_F(ManageOperations, EachOperationsMessagesCommandsAndResult) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.words);
        // Starting from a new machine keeps one row's spares, tasks or hidden flags from reaching
        // the next.
        machine = Base();
        // The setup must come before Load, which hands the machine to the core; a later change
        // would not be seen by the tool.
        c.setup(machine);
        Load();
        // Assigned even when empty, so that the refusals of the previous row are lifted.
        refuse = c.refused;
        // The log grows across runs, and Sent() would otherwise return the earlier rows' commands
        // as well.
        Commands().clear();
        std::vector<std::string> words = {"-M"};
        for (const char* p = c.words; *p != 0;) {
            // A null result marks the last word. For "-as -a 1" the loop yields -as, -a and 1
            // behind the leading -M, and then p stands on the terminator and ends it.
            const char* end = std::strchr(p, ' ');
            words.emplace_back(p, end ? end - p : std::strlen(p));
            p = end ? end + 1 : p + std::strlen(p);
        }
        const Run r = Mode(Manage, words);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.result, c.result);
        EXPECT_EQ(Sent(), c.sent);
    }
}

TEST_F(ManageOperations, AcousticAndPowerStatesAreReadPerDisk) {
    machine = Base();
    Load();
    // The setting is read from the first byte of the returned data: 1 is reported as enabled and 0
    // as disabled.
    std::vector<uint8_t> enabled(8192, 0);
    enabled[0] = 1;
    // The answer is registered by command code and not by disk, so both disks below read the same
    // state, including disk 4, which is not initialised.
    core.At(1).answers[QM_CMD_GET_SMARTLOG_DATA] = enabled;
    Run r = Mode(Manage, {"-M", "-gam", "-d", "1", "4"});
    EXPECT_EQ(r.out, "\nAutomatic Acoustic Management\n Disk  1  ENABLED\n Disk  4  ENABLED\n");
    EXPECT_EQ(r.result, 1) << "every read succeeded";
    EXPECT_EQ(Sent(), (Lines{"disk 16409 [d1]", "disk 16409 [d4]"}));

    // The same buffer serves the power query too; the two reads differ in their codes, 16409 for
    // acoustics and 16410 for power.
    core.At(1).answers[QM_CMD_GET_SMARTLOG_DATA] = std::vector<uint8_t>(8192, 0);
    Commands().clear();
    r = Mode(Manage, {"-M", "-gpm", "-d", "2"});
    EXPECT_EQ(r.out, "\nAdvanced Power Management\n  Disk  2  DISABLED\n");
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(Sent(), (Lines{"disk 16410 [d2]"}));

    // A read that fails stops the listing and the operation.
    core.At(1).answers.erase(QM_CMD_GET_SMARTLOG_DATA);
    r = Mode(Manage, {"-M", "-gpm", "-d", "2", "3"});
    // The disk's label is printed before its state is read, so the failed read leaves a line
    // without a state. Disk 3 does not appear because the listing ends there.
    EXPECT_EQ(r.out, "\nAdvanced Power Management\n  Disk  2 \n");
    EXPECT_EQ(r.result, 0);
    r = Mode(Manage, {"-M", "-gam"});
    EXPECT_EQ(r.out, "no disk argument supplied\n");
    EXPECT_EQ(r.result, 0);
}

TEST_F(ManageOperations, TwoDrivesWithOtherCountsAreAFailoverThatIsNotRemoved) {
    machine = Base();
    // Without the second array added below, this is an ordinary check task, whose removal is
    // accepted in the table above.
    Check(machine);
    // The core reports the failover's target with the array's own handle.
    machine.arrays.push_back(MakeArray(1, 0xA1, QM_RAID50, {1, 2, 3, 5}));
    Load();
    // The array now appears twice under handle a1, once with three disks and once with four. That
    // difference changes the answer to the same words from a sent command to a refusal.
    const Run r = Mode(Manage, {"-M", "-t", "remove", "-a", "1"});
    EXPECT_EQ(r.out,
              "the failover task on array 1 using the distributed spare option cannot be removed, try pause instead\n");
    EXPECT_TRUE(Commands().empty());
}

class Blink : public ScriptedMachine {
protected:
    // Interrupts the blink with `signal` at its `n`-th sleep.
    void InterruptAt(size_t n, int signal) {
        // The hook outlives this call, so it takes n and signal by value.
        core.onSleep = [this, n, signal](uint32_t) {
            // The sleep in progress is already counted when the hook runs, so n = 1 means the
            // first one. Testing for equality raises the signal once; a second one could arrive
            // after the handlers were restored and end the test process.
            if (core.sleeps.size() == n) ::raise(signal);
        };
    }
};

TEST_F(Blink, AnInterruptTurnsTheLedOffAndEndsTheRunWithSuccess) {
    machine = Base();
    Load();
    // Both signals must lead to the same clean end, so the whole sequence is repeated for each.
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        // The interrupt is timed by the number of recorded sleeps, so the second round would miss
        // its moment if the first round's four were still counted.
        core.sleeps.clear();
        Commands().clear();
        // The flag is global and stays set after the first signal. Left alone, it would satisfy
        // the check below without the second signal having done anything.
        RunInterrupted = false;
        InterruptAt(4, signal);
        const Run r = Mode(Manage, {"-M", "-b", "-d", "2"});
        EXPECT_EQ(r.out, "blinking disk 2\ntype ^C to exit\n");
        // The mode counts an interrupted blink as a success, and the global flag tells the caller
        // why it ended.
        EXPECT_EQ(r.result, 1);
        EXPECT_TRUE(RunInterrupted);
        EXPECT_EQ(core.sleeps, (std::vector<uint32_t>{330, 330, 330, 330}));
        // The LED changes before each of the four sleeps: off, on, off, on. The interrupt comes
        // while it is lit, so the fifth command is the one that turns it off.
        EXPECT_EQ(DiskCommands(), (std::vector<uint32_t>{QM_LED_OFF, QM_LED_ON, QM_LED_OFF, QM_LED_ON, QM_LED_OFF}));
    }
    // The handlers are the process's own again.
    struct sigaction now {};
    // A null new action only reads the current one, so the check does not disturb what it
    // examines.
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST_F(Blink, AnArrayBlinksItsMemberDisksTogether) {
    machine = Base();
    Load();
    InterruptAt(1, SIGINT);
    const Run r = Mode(Manage, {"-M", "-b", "-a", "1"});
    EXPECT_EQ(r.out, "blinking array 1\ntype ^C to exit\n");
    // One command carries all three member disks, so they change together. Interrupted at its
    // first sleep, the blink has sent just the initial off, and the second identical entry is the
    // closing one.
    EXPECT_EQ(Sent(), (Lines{"disk 16390 [d1 d2 d3]", "disk 16390 [d1 d2 d3]"}));
}

TEST_F(Blink, RefusalsSendNothing) {
    machine = Base();
    Load();
    const struct {
        std::vector<std::string> words;
        const char* out;
    } cases[] = {
        {{"-M", "-b", "-a", "1", "-d", "1"}, "specify array or disks, not both\n"},
        {{"-M", "-b"}, "no array or disks specified\n"},
        {{"-M", "-b", "-d", "1", "2"}, "only allowed to specify one array or one disk at a time\n"},
        {{"-M", "-b", "-a", "2"}, "can't find array 2\n"},
    };
    // No interrupt is arranged here, so a request that wrongly started to blink would not come
    // back from this call.
    for (const auto& c : cases) {
        const Run r = Mode(Manage, c.words);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.result, 0);
    }
    EXPECT_TRUE(Commands().empty());
    // No recorded sleep means that the blink loop was not entered, even for a moment.
    EXPECT_TRUE(core.sleeps.empty());
}

}  // namespace
