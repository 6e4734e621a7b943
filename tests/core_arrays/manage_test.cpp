// The manage command as the dispatcher hands it over: a block whose first element holds the
// client's command block, the client's request as its parent.  Every sub-command that commits
// leaves the next generation on the disks.
#include "arrays_fixture.h"
#include "qm_configio.h"
#include "qm_mgmt.h"
#include "zd/mutator.h"
#include "zd/shadow.h"

namespace zd::test::arrays {
namespace {

// Runs the manage command on small arrays and compares the status, the array records, the posted
// messages, the committed generation and what a second boot finds. A call is described as plain
// values, laid out as the bytes of a client's block, and run with a sector count that is
// independent of the block's real size. The array in the slot must be placed before the block is
// built, because its ID is looked up then. Two tests also call the admission checks directly, to
// pin which refusal wins.
struct ManageCall {
    // The defaults let a table row give just what it varies: {QM_RECOVER, 1} means no flags, no
    // disks, a count of 0 taken from the empty list, two sectors, the ID of the array in slot 1
    // and zero private bytes. The arguments are positional, so a row that sets the count must also
    // spell out flags and disks.
    ManageCall(uint32_t command_, uint16_t slot_ = 1, uint32_t flags_ = 0, std::vector<uint16_t> disks_ = {},
               uint32_t count_ = 0xFFFFFFFF, uint32_t sectors_ = 2, uint64_t id_ = 0, uint8_t fill_ = 0)
        : command(command_), slot(slot_), flags(flags_), disks(std::move(disks_)), count(count_), sectors(sectors_),
          id(id_), fill(fill_) {}
    uint32_t command;
    uint16_t slot;
    // Its meaning depends on the sub-command: the priority itself, an element number, cache bits,
    // or the set and clear halves of an attribute change.
    uint32_t flags;
    std::vector<uint16_t> disks;  // listed by their handles (and ids)
    uint32_t count;               // DeviceCount written (0xFFFFFFFF: the disks listed)
    uint32_t sectors;             // what the client wrote
    uint64_t id;                  // LogicalDevice.DeviceID (0: the slot's array's)
    uint8_t fill;                 // the client's private bytes
};

// The command block the library writes.
std::vector<uint8_t> ManageBlock(const ManageCall& c) {
    // Starts from zeros at full buffer size, so a DeviceCount larger than the list given makes the
    // command read empty identifiers rather than stray bytes.
    std::vector<uint8_t> block(QM_DATA_BUFFER_SIZE, 0);
    auto* w = reinterpret_cast<QM_CfgWrite*>(block.data());
    w->Command = QM_CMD_MANAGE;
    w->MajorVersion = QM_API_MAJOR_VERSION;
    w->MinorVersion = QM_API_MINOR_VERSION;
    QM_CW_ManageLogicalDevice& p = w->ManageLogicalDevice;
    p.ManageCommand = c.command;
    const QM_CoreLogicalDevice* a = Slot(c.slot);
    // An ID given in the call wins over the slot's, which lets a test pair an empty slot with the
    // ID of a real array. Without one, an empty slot yields ID 0.
    p.LogicalDevice.DeviceID = c.id != 0 ? c.id : (a != nullptr ? a->ID.DeviceID : 0);
    p.LogicalDevice.DeviceHandle.Internal = c.slot;
    // 0xFFFFFFFF serves as the marker for "use the list's length", so that value itself can't be
    // sent as a count. Any other value goes out unchanged, even if it disagrees with the list.
    p.DeviceCount = c.count != 0xFFFFFFFF ? c.count : static_cast<uint32_t>(c.disks.size());
    p.Flags = c.flags;
    std::memset(p.DevicePrivate, c.fill, sizeof p.DevicePrivate);
    for (size_t i = 0; i < c.disks.size(); i++) {
        // A handle without a disk still goes into the list, with ID 0, so building the block never
        // depends on the disk being there.
        const QM_CorePhysicalDevice* d = DiskAt(c.disks[i]);
        p.DeviceList[i].DeviceID = d != nullptr ? d->DeviceID.DeviceID : 0;
        p.DeviceList[i].DeviceHandle.Internal = c.disks[i];
        p.DeviceList[i].DeviceHandle.RoutingPath = 1;
    }
    return block;
}

// Runs the manage command on the block's bytes; its status (0: it stalled).
uint32_t Manage(const std::vector<uint8_t>& bytes, uint32_t sectors, uint32_t coreFlags = 0) {
    // The sector count is passed apart from the bytes: the block may be larger than what the
    // command is told was written, and the list checks depend on that difference.
    return RunCommand(QM_ManageDevice, bytes, sectors, coreFlags);
}

uint32_t Manage(const ManageCall& c) { return Manage(ManageBlock(c), c.sectors); }

using ManageTest = ArraysTest;

// The rows share one array and run in order, so an expectation often relies on an earlier row: the
// refused priorities must leave 50, and the 99 set later must still be there in the last row.
// Moving or removing a row changes what the following ones should find.
TEST_F(ManageTest, SettingsOfAnArrayAndTheirChecks) {
    Boot([&](CoreBench& bench) {
        // One group of two elements, which makes 2 the largest element number that the preference
        // rows may set and 3 the first one refused.
        QM_CoreLogicalDevice* mirror = Place(1, QM_RAID10N, 1, 2, {1, 2});
        QM_CoreLogicalDevice* partner = Place(2, QM_VOLUME, 1, 1, {3});
        ASSERT_TRUE(mirror && partner);
        mirror->CopyToID = partner->ID.DeviceID;  // the priority follows to a copy partner
        ASSERT_TRUE(Commit());
        struct Case {
            const char* what;
            ManageCall call;
            uint32_t status;
            const char* printed;
            std::function<bool()> after;
        };
        // The attribute rows fit this rule: the high half of the request clears bits of the low
        // half, then the whole request is ORed in. From 0x2000000, request 0x20002 clears bit 1,
        // sets it again and adds its high half, giving 0x2020002; request 0x20000 then clears bit
        // 1 and leaves 0x2020000. Bits of the high half therefore pile up over the rows. Rows
        // after "create redundancy" read Slot(1) instead of mirror, since another record holds the
        // slot by then.
        const Case cases[] = {
            {"priority 0", {QM_SET_TASK_PRIORITY, 1, 0}, QMTL_STS_INVALID_PARAMETER,
             "QM_ManageDevice: invalid priority 0\n", [&] { return mirror->TaskPriority == 50; }},
            {"priority 100", {QM_SET_TASK_PRIORITY, 1, 100}, QMTL_STS_INVALID_PARAMETER,
             "QM_ManageDevice: invalid priority 100\n", [&] { return mirror->TaskPriority == 50; }},
            {"priority 1", {QM_SET_TASK_PRIORITY, 1, 1}, QM_STS_SUCCESS, nullptr,
             [&] { return mirror->TaskPriority == 1 && partner->TaskPriority == 1; }},
            {"priority 99", {QM_SET_TASK_PRIORITY, 1, 99}, QM_STS_SUCCESS, nullptr,
             [&] { return mirror->TaskPriority == 99; }},
            {"element SecondCount", {QM_SET_PREFER_ELEMENT, 1, 2}, QM_STS_SUCCESS, nullptr,
             [&] { return mirror->PreferReadElement == 2; }},
            {"element SecondCount + 1", {QM_SET_PREFER_ELEMENT, 1, 3}, QMTL_STS_INVALID_PARAMETER,
             "QM_SetPreferElement: invalid element 3\n", [&] { return mirror->PreferReadElement == 2; }},
            {"hide", {QM_SET_ATTRIBUTE, 1, 0x2000200}, QM_STS_SUCCESS, nullptr,
             [&] { return mirror->Attribute == 0x2000200; }},
            {"unhide", {QM_SET_ATTRIBUTE, 1, 0x2000000}, QM_STS_SUCCESS, nullptr,
             [&] { return mirror->Attribute == 0x2000000; }},
            // The high half of a request stays in the high half of the attribute.
            {"bitmap enable set and cleared: set wins", {QM_SET_ATTRIBUTE, 1, 0x20002}, QM_STS_SUCCESS, nullptr,
             [&] { return mirror->Attribute == 0x2020002; }},
            {"bitmap enable cleared", {QM_SET_ATTRIBUTE, 1, 0x20000}, QM_STS_SUCCESS, nullptr,
             [&] { return mirror->Attribute == 0x2020000; }},
            {"an internal bit", {QM_SET_ATTRIBUTE, 1, 0x1}, QMTL_STS_INVALID_PARAMETER, nullptr,
             [&] { return mirror->Attribute == 0x2020000; }},
            {"an internal bit to clear", {QM_SET_ATTRIBUTE, 1, 0x1000000}, QMTL_STS_INVALID_PARAMETER, nullptr,
             [&] { return mirror->Attribute == 0x2020000; }},
            {"private data", {QM_SET_DEVICE_PRIVATE, 1, 0, {}, 0xFFFFFFFF, 2, 0, 0x5A}, QM_STS_SUCCESS, nullptr,
             [&] { return mirror->DevicePrivate[0] == 0x5A && mirror->DevicePrivate[31] == 0x5A; }},
            {"recover of a normal array", {QM_RECOVER, 1}, QM_STS_SUCCESS, nullptr,
             [&] { return mirror->State == QM_LOGICAL_STATE_NORMAL; }},
            // The task runs to its end; its target record then takes the array's slot.
            {"create redundancy", {QM_CREATE_REDUNDANCY, 1}, QM_STS_SUCCESS, nullptr,
             [] { return Slot(1)->TransformState == QM_TRANSFORM_COMPLETED && Slot(1)->TransformType == 0; }},
            {"check of a volume", {QM_CHECK_REDUNDANCY, 2}, QM_STS_NOT_SUPPORT, nullptr, [] { return true; }},
            {"an empty slot, the id of an array", {QM_SET_TASK_PRIORITY, 5, 10, {}, 0xFFFFFFFF, 2, 0xA001},
             QM_STS_DEVICE_NOT_FOUND, nullptr, [&] { return Slot(1)->TaskPriority == 99; }},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            // Drops the text of earlier rows, so a match below can come from this row's command
            // alone.
            bench.ClearPrints();
            const uint64_t generation = QM_LastCommittedGenerationNumber;
            EXPECT_EQ(Manage(c.call), c.status);
            if (c.printed != nullptr) {
                EXPECT_TRUE(bench.Printed(c.printed)) << bench.PrintedText();
            }
            EXPECT_TRUE(c.after());
            EXPECT_EQ(pLockWaitingQueueHead, nullptr) << "the lock is given back";
            // Looks at row 1 for all cases, including the one that addresses slot 2.
            EXPECT_FALSE(QM_CoreLogicalDeviceDriverArray[1].pStartIo == QM_DrainDriver) << "no drain left behind";
            // The commit count is pinned for these two sub-commands only. A refused priority of 0
            // or 100 still moves the generation by one, while the empty slot is refused before any
            // commit and moves it by none.
            if (c.call.command == QM_SET_TASK_PRIORITY || c.call.command == QM_SET_DEVICE_PRIVATE) {
                EXPECT_EQ(QM_LastCommittedGenerationNumber, generation + (c.status == QM_STS_DEVICE_NOT_FOUND ? 0 : 1))
                    << "committed, also after a refused value";
            }
        }
        EXPECT_EQ(PostedCount(1037), 0u);  // 1037 only raises the alert; no entry is stored
    });
    // What was committed is what the next boot finds.
    Reboot([&](CoreBench&) {
        ASSERT_NE(Slot(1), nullptr);
        // Priority, preferred element and private bytes were set before the redundancy task
        // swapped the slot's record, so they must have survived both that swap and the boot.
        EXPECT_EQ(Slot(1)->TaskPriority, 99u);
        EXPECT_EQ(Slot(1)->PreferReadElement, 2u);
        EXPECT_EQ(Slot(1)->DevicePrivate[7], 0x5A);
    });
}

TEST_F(ManageTest, CachePolicyMessageOnlyForAChange) {
    Boot([&](CoreBench&) {
        QM_CoreLogicalDevice* mirror = Place(1, QM_RAID10N, 1, 2, {1, 2});
        ASSERT_NE(mirror, nullptr);
        // Starts from no caching, so that the first request below is a real change and has to post
        // its message.
        mirror->Cache = 0;
        const uint32_t readWrite = QM_LD_CACHE_READ | QM_LD_CACHE_WRITE;
        EXPECT_EQ(Manage({QM_SET_CACHE, 1, readWrite}), QM_STS_SUCCESS);
        EXPECT_EQ(mirror->Cache, readWrite);
        EXPECT_EQ(PostedMessages(), (std::vector<Posted>{{1067, 1, 0}}));
        EXPECT_EQ(Manage({QM_SET_CACHE, 1, readWrite}), QM_STS_SUCCESS);
        EXPECT_EQ(PostedCount(1067), 1u) << "nothing changed: no message";
        // Each of these three requests differs from the policy before it and posts its own
        // message: write alone 1035, read alone 1034, neither 1036.
        EXPECT_EQ(Manage({QM_SET_CACHE, 1, QM_LD_CACHE_WRITE}), QM_STS_SUCCESS);
        EXPECT_EQ(Manage({QM_SET_CACHE, 1, QM_LD_CACHE_READ}), QM_STS_SUCCESS);
        EXPECT_EQ(Manage({QM_SET_CACHE, 1, 0}), QM_STS_SUCCESS);
        // A task type on the record is enough to make the array busy. The refusal must leave the 0
        // from the previous request in place and post nothing.
        mirror->TransformType = QM_TRANSFORM_CHECK_REDUNDANCY;
        EXPECT_EQ(Manage({QM_SET_CACHE, 1, readWrite}), QM_STS_DEVICE_IS_BUSY);
        EXPECT_EQ(mirror->Cache, 0u);
        std::vector<uint32_t> ids;
        for (const Posted& p : PostedMessages()) ids.push_back(p.id);
        EXPECT_EQ(ids, (std::vector<uint32_t>{1067, 1035, 1034, 1036})) << "none for the refusal";
    });
}

TEST_F(ManageTest, ChecksOfCriticalAndDeadArrays) {
    Boot([&](CoreBench&) {
        QM_CoreLogicalDevice* critical = Place(1, QM_RAID10N, 1, 2, {1, 2});
        QM_CoreLogicalDevice* dead = Place(2, QM_RAID10N, 1, 2, {3, 4});
        QM_CoreLogicalDevice* stripe = Place(3, QM_RAID50, 2, 1, {5, 6});
        // Uses the same disks 5 and 6 as the stripe, hence the explicit last argument, one extent
        // beyond 40960.
        QM_CoreLogicalDevice* busy = Place(4, QM_RAID10N, 1, 2, {5, 6}, 40960 + kExtent);
        ASSERT_TRUE(critical && dead && stripe && busy);
        // The condition is made through element flags alone: one failed element of two leaves the
        // array critical, and both failed, as in the next line, leave it dead.
        critical->Element(0, 1)->Flags = QM_CORE_LOG_ELEMENT_DEVICE_FAILED;
        for (uint32_t e = 0; e < 2; e++) dead->Element(0, e)->Flags = QM_CORE_LOG_ELEMENT_DEVICE_FAILED;
        // The paused state alone must count as busy for a check; no task type or target record is
        // set.
        busy->TransformState = QM_TRANSFORM_PAUSED;
        EXPECT_EQ(Manage({QM_CHECK_REDUNDANCY, 1}), QM_STS_DEVICE_IS_CRITICAL);
        EXPECT_EQ(Manage({QM_CHECK_BITMAP_REDUNDANCY, 1}), QM_STS_DEVICE_IS_CRITICAL);
        // Runs last on the critical array, since the task may put another record in its slot; the
        // pointer isn't used after this.
        EXPECT_EQ(Manage({QM_CREATE_REDUNDANCY, 1}), QM_STS_SUCCESS) << "no critical test for redundancy";
        EXPECT_EQ(Manage({QM_CHECK_REDUNDANCY, 2}), QM_STS_DEVICE_OFFLINE) << "the manage command refuses dead arrays";
        EXPECT_EQ(Manage({QM_CHECK_REDUNDANCY, 3}), QM_STS_NOT_SUPPORT) << "a stripe";
        EXPECT_EQ(Manage({QM_CHECK_REDUNDANCY, 4}), QM_STS_DEVICE_IS_BUSY);
        // The admission check alone: critical beats dead beats busy.
        QM_CoreManageLogicalDevice record{};
        record.ManageCommand = QM_CHECK_REDUNDANCY;
        // A block taken by hand, so the check can be called without the dispatcher. It points at
        // the record on the stack, and has to be freed before that record goes out of scope.
        QM_CoreIoc* b = QM_GetIocNonBlocking(nullptr);
        b->pCommandData = &record;
        b->LogicalDevHandle = QM_Handle{};
        b->LogicalDevHandle.Internal = 2;
        // Now the array in slot 2 is critical, dead and running a task at once, so the status
        // returned shows which test comes first.
        dead->TransformState = QM_TRANSFORM_STARTED;
        EXPECT_EQ(QM_CheckManageCheck(b), QM_STS_DEVICE_IS_CRITICAL);
        // Creating redundancy skips the critical test, so the same array now falls through to the
        // dead one.
        record.ManageCommand = QM_CREATE_REDUNDANCY;
        EXPECT_EQ(QM_CheckManageCheck(b), QM_STS_DEVICE_OFFLINE);
        // A target record moves busy ahead of dead: with the state unchanged, the answer turns
        // from offline to busy.
        dead->TransformLogicalDevice = busy;
        EXPECT_EQ(QM_CheckManageCheck(b), QM_STS_DEVICE_IS_BUSY) << "a task with a target";
        // Unlinks the record again, because it is also the live array of slot 4.
        dead->TransformLogicalDevice = nullptr;
        b->LogicalDevHandle.Internal = 9;
        EXPECT_EQ(QM_CheckManageCheck(b), QM_STS_DEVICE_NOT_FOUND);
        QM_FreeIoc(b);
    });
}

// Compares the two modes of QM_TransformCheck on one array whose task fields are overwritten for
// each row. Without a target record, a leftover failed state blocks neither mode.
TEST_F(ManageTest, TaskAdmissionForTheEngineAndForARestart) {
    Boot([&](CoreBench&) {
        QM_CoreLogicalDevice* a = Place(1, QM_RAID10N, 1, 2, {1, 2});
        ASSERT_NE(a, nullptr);
        // A record outside the slots that merely stands in as a task's target. The test owns it
        // and frees it at the end.
        QM_CoreLogicalDevice* target = MakeArray(0, QM_RAID10N, 1, 2, {});
        struct Case {
            uint32_t type, state;
            bool target, dead;
            uint32_t plain, restart;
        };
        // With a target, the plain check answers busy whatever the state. The restart check lets
        // paused and failed tasks through but still refuses started and shutdown ones. A dead
        // array is offline to both.
        const Case cases[] = {
            {0, 0, false, false, QM_STS_SUCCESS, QM_STS_SUCCESS},
            {QM_TRANSFORM_CHECK_REDUNDANCY, QM_TRANSFORM_STARTED, true, false, QM_STS_DEVICE_IS_BUSY, QM_STS_DEVICE_IS_BUSY},
            {QM_TRANSFORM_CHECK_REDUNDANCY, QM_TRANSFORM_SHUTDOWN, true, false, QM_STS_DEVICE_IS_BUSY, QM_STS_DEVICE_IS_BUSY},
            {QM_TRANSFORM_CHECK_REDUNDANCY, QM_TRANSFORM_PAUSED, true, false, QM_STS_DEVICE_IS_BUSY, QM_STS_SUCCESS},
            {0, QM_TRANSFORM_FAILED, true, false, QM_STS_DEVICE_IS_BUSY, QM_STS_SUCCESS},
            {0, QM_TRANSFORM_FAILED, false, false, QM_STS_SUCCESS, QM_STS_SUCCESS},
            {0, 0, false, true, QM_STS_DEVICE_OFFLINE, QM_STS_DEVICE_OFFLINE},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.type << " " << c.state);
            a->TransformType = c.type;
            a->TransformState = c.state;
            a->TransformLogicalDevice = c.target ? target : nullptr;
            // Written for both elements in each row, also when the array is not dead, so no row
            // inherits failed flags from another.
            for (uint32_t e = 0; e < 2; e++) a->Element(0, e)->Flags = c.dead ? QM_CORE_LOG_ELEMENT_DEVICE_FAILED : 0;
            EXPECT_EQ(QM_TransformCheck(1, 0), c.plain);
            EXPECT_EQ(QM_TransformCheck(1, 1), c.restart);
        }
        EXPECT_EQ(QM_TransformCheck(8, 0), QM_STS_DEVICE_NOT_FOUND);
        // The link must go before the target is freed, or the array would be left pointing at
        // freed memory.
        a->TransformLogicalDevice = nullptr;
        QM_InternalFree(target);
    });
}

// Recover brings an offline array whose disks are present back into service; one whose disks
// stay away stays offline (3).  Recover is the one sub-command a dead array may take.
TEST_F(ManageTest, RecoverOfAnOfflineArray) {
    Boot([&](CoreBench&) {
        QM_CoreLogicalDevice* back = Place(1, QM_RAID10N, 1, 2, {1, 2});
        QM_CoreLogicalDevice* gone = Place(2, QM_RAID10N, 1, 2, {3, 4});
        ASSERT_TRUE(back && gone);
        // Both arrays start out alike: state, element flags and driver row all say offline. The
        // row is rebound by hand because setting the fields does not do it.
        for (QM_CoreLogicalDevice* a : {back, gone}) {
            a->State = QM_LOGICAL_STATE_OFFLINE;
            for (uint32_t e = 0; e < 2; e++) a->Element(0, e)->Flags = QM_CORE_LOG_ELEMENT_DEVICE_OFFLINE;
            QM_ConfigUpdateDriver(a->ID.DeviceHandle.Internal);
        }
        // Takes the second array's disks away, which is the sole difference between the two
        // recoveries.
        for (uint16_t h : {3, 4}) QM_RemovePhysicalDevice(DiskAt(h)->DeviceID);
        EXPECT_EQ(Manage({QM_RECOVER, 1}), QM_STS_SUCCESS);
        EXPECT_EQ(back->State, QM_LOGICAL_STATE_NORMAL);
        EXPECT_EQ(back->Element(0, 0)->Flags & QM_CORE_LOG_ELEMENT_DEVICE_OFFLINE, 0u);
        EXPECT_EQ(QM_CoreLogicalDeviceDriverArray[1].pStartIo, QM_StartGenericIo) << "back in service";
        EXPECT_EQ(Manage({QM_RECOVER, 2}), QM_STS_FAILURE);
        EXPECT_EQ(gone->State, QM_LOGICAL_STATE_OFFLINE);
        EXPECT_EQ(QM_CoreLogicalDeviceDriverArray[2].pStartIo, QM_NullDriver);
    });
}

// Commands the block does not hold whole, and sub-commands the protocol does not know, change
// nothing.
TEST_F(ManageTest, MalformedCommandsAreRefused) {
    // Refusals must happen before anything is committed. The generation is therefore compared once
    // at the end, after five refused commands and one that ran.
    Boot([&](CoreBench&) {
        QM_CoreLogicalDevice* a = Place(1, QM_RAID10N, 1, 2, {1, 2});
        ASSERT_NE(a, nullptr);
        ASSERT_TRUE(Commit());
        const uint64_t generation = QM_LastCommittedGenerationNumber;
        struct Case {
            const char* what;
            ManageCall call;
        };
        // The limits follow from 16-byte list entries and 512-byte sectors. Two sectors are 1024
        // bytes: 58 entries take 928 and leave 96 for the fields before the list, while 59 take
        // 944 and leave 80, too few. In the last row, 0x10000000 times 16 is 0 in 32 bits, so a
        // check that multiplies in that width would let it pass.
        const Case cases[] = {
            {"command below the range", {QM_CHECK_REDUNDANCY - 1, 1}},
            {"command above the range", {QM_DEASSIGN_ALL_SPARES + 1, 1}},
            {"list past the sectors written", {QM_DEASSIGN_SPARE, 1, 0, {3}, 59, 2}},
            {"list past the buffer", {QM_DEASSIGN_SPARE, 1, 0, {3}, 1020, 32}},
            {"a count that wraps", {QM_DEASSIGN_SPARE, 1, 0, {3}, 0x10000000, 32}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(Manage(c.call), QMTL_STS_INVALID_PARAMETER);
        }
        // Disk 3 is no spare, so the command fails, but with a different status than the refusals:
        // it passed the size check, ran and committed.
        EXPECT_EQ(Manage({QM_DEASSIGN_SPARE, 1, 0, {3}, 58, 2}), QM_STS_FAILURE) << "the largest list that fits";
        EXPECT_EQ(QM_LastCommittedGenerationNumber, generation + 1) << "only the command that ran committed";
    });
}

// Seeded mutations of manage command blocks: each completes once and gives back what it took.
TEST_F(ManageTest, MutatedCommandsCompleteOnceAndGiveBackTheirResources) {
    for (uint32_t seed = 1; seed <= robust::MutationSeedCount(3); seed++) {
        SCOPED_TRACE(seed);
        // Boots afresh for each seed, so a failure can be repeated from its seed and mutant number
        // without running the earlier seeds.
        Boot([&](CoreBench&) {
            ASSERT_NE(Place(1, QM_RAID10N, 1, 2, {1, 2}), nullptr);
            ASSERT_NE(Place(2, QM_RAID50, 1, 3, {3, 4, 5}), nullptr);
            ASSERT_TRUE(Commit());
            Random rng(seed);
            robust::Mutator mutator(seed);
            robust::FieldMap fields;
            // Byte offsets from the start of the block, written as numbers: the manage fields
            // begin at 32, which puts DeviceCount at 52, Flags at 56 and the array's handle at 44.
            // They must be changed along with the layout, or the mutator will aim at other fields.
            fields.counts = {32 + 20};        // DeviceCount
            fields.words = {32, 32 + 24, 44};  // ManageCommand, Flags, the array's handle
            for (uint32_t i = 0; i < 60; i++) {
                // Slots 0 to 3 are drawn although just 1 and 2 hold arrays, so some commands
                // address nothing.
                ManageCall call{QM_CHECK_REDUNDANCY + rng.Below(14), static_cast<uint16_t>(rng.Below(4)),
                                static_cast<uint32_t>(rng.Next())};
                for (uint32_t d = rng.Below(4); d > 0; d--) call.disks.push_back(static_cast<uint16_t>(1 + rng.Below(8)));
                std::vector<uint8_t> block = ManageBlock(call);
                // Mutations stay within the first 256 bytes, which hold the fields and the start
                // of the list.
                std::vector<uint8_t> head(block.begin(), block.begin() + 256);
                mutator.Mutate(head, fields);
                std::copy(head.begin(), head.end(), block.begin());
                // Draws 2 to 32 sectors without regard to DeviceCount, so a list may reach past
                // what was written.
                const uint32_t sectors = 2 + rng.Below(31);
                // The delayed write-back timer holds a block while it is armed (a write through an
                // array's driver arms it, its expiry gives the block back): that one is not the
                // command's.
                auto freeBlocks = [] { return QM_FreeIocCount + QM_DelayedFlushActiveTimer; };
                const uint32_t before = freeBlocks();
                const uint32_t status = Manage(block, sectors);
                // Any status will do except 0, which means the command stalled. The checks below
                // would say nothing about a command still under way, so the test stops here.
                ASSERT_NE(status, 0u) << "completed, mutant " << i;
                EXPECT_EQ(freeBlocks(), before) << "mutant " << i;
                EXPECT_EQ(pLockWaitingQueueHead, nullptr) << "mutant " << i;
                for (uint32_t s = 1; s <= 2; s++)
                    EXPECT_NE(QM_CoreLogicalDeviceDriverArray[s].pStartIo, QM_DrainDriver) << "mutant " << i;
            }
        });
    }
}

}  // namespace
}  // namespace zd::test::arrays
