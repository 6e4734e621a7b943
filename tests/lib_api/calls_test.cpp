// Management calls on the wire: the blocks of send-message and create byte for byte, the
// retry on a stale generation, argument checks before any traffic, routed writes, staged
// reads that fail, configuration strings that do not fit, and the simple commands.
#include <gtest/gtest.h>

#include "api_support.h"

namespace {

using namespace apitest;
using zd::Hex;

// The disk ids are paired with the device numbers 1, 2 and 3 in the scripted images, and the
// expected 16-byte ids are built from the same pair through IdBytes.
constexpr uint64_t kDiskA = 0x1000000000000a01, kDiskB = 0x1000000000000b02, kDiskC = 0x1000000000000c03;
constexpr uint64_t kArrayId = 0xabcdef0011223344;

class Calls : public ApiTest {
protected:
    // Core 1 starts at generation 7 with three disks and no array. Tests that need arrays or other
    // disks replace the image through core.At(1), and blocks sent before such a change are
    // expected to carry generation 7 at offset 8.
    void SetUp() override {
        ApiTest::SetUp();
        core.AddCore(1).image = Image(7, {{kDiskA, 1}, {kDiskB, 2}, {kDiskC, 3}}, {});
        info = Info(1);
    }
    QM_Core_Info info;
};

// This must be the first call of its process, because the whole request list is compared. Opening
// takes an INQUIRY, a read of 2 blocks at 0, a write of 16 blocks at 0x10 and a read of 128 blocks
// from there. The command itself is the fifth request, 2 blocks or 1024 bytes, written to the same
// place.
TEST_F(Calls, SendMessageInAFreshProcessWritesOneBlockAfterTheOpenSequence) {
    EXPECT_EQ(QM_ApiSendMessage(&info, 1014, 3, 0, 0, 0, 0, 0, 0, 0, 0), QMTL_STS_SUCCESS);
    ASSERT_EQ(core.requests.size(), 5u);
    EXPECT_EQ(core.requests[0].cdb, Hex("12 00 00 00 24 00"));
    EXPECT_EQ(core.requests[1].cdb, Hex("28 00 00000000 00 0002 00"));
    EXPECT_EQ(core.requests[2].cdb, Hex("2A 00 00000010 00 0010 00"));
    EXPECT_EQ(core.requests[3].cdb, Hex("28 00 00000010 00 0080 00"));
    const zd::ScsiRequest& write = core.requests[4];
    EXPECT_EQ(write.cdb, Hex("2A 00 00000010 00 0002 00"));
    ASSERT_EQ(write.data.size(), 1024u);
    // Values are little-endian. The generation is the 64-bit 7 at offset 8, and the arguments
    // begin at offset 32: F6 03 is 0x3F6 = 1014, followed by the 3 of the call. The rest of the
    // 1024 bytes has to be zero, so stale bytes in the block would show here.
    std::vector<uint8_t> expected = Hex("27000000 10000000 0700000000000000 00000000 00000000 02000000 01000000 "
                                        "F6030000 03000000");
    expected.resize(1024, 0);
    EXPECT_EQ(write.data, expected);
    // One open and one lock cover both the read of the generation and the write that carries it.
    EXPECT_EQ(core.events, (std::vector<std::string>{"open /dev/zdcfg0", "lock /dev/zdcfg0", "unlock /dev/zdcfg0",
                                                     "close /dev/zdcfg0"}));
}

// The create is written once and the library then pauses and reads until the new array has
// finished its task. No real time passes in the script: the onSleep hook moves the core forward at
// each pause.
TEST_F(Calls, CreateSendsOneBlockWithTheLayoutAndThenPollsTheNewArray) {
    const uint64_t x = 0x0102030405060708;
    auto list = List({Name(1, 1), Name(1, 2)});
    // The new array appears busy, then done.
    int polls = 0;
    // The first pause puts the array x into the image as busy, and later pauses show it without a
    // task. The hook captures polls and x by reference, so it relies on the create call finishing
    // while both are in scope.
    core.onSleep = [&](uint32_t) {
        ++polls;
        const uint32_t type = polls == 1 ? QM_TRANSFORM_CREATE_REDUNDANCY : QM_TRANSFORM_NOT_ACTIVE;
        core.At(1).image = Image(8, {{kDiskA, 1}, {kDiskB, 2}, {kDiskC, 3}},
                                 {{x, 4, {{kDiskA, 1}, {kDiskB, 2}}, QM_RAID10N, type, QM_TRANSFORM_STARTED, polls == 1 ? 500u : 0u}});
    };
    char name[QM_DEVICE_LIST_SLOT_SIZE] = {};
    EXPECT_EQ(QM_ApiCreateLogicalDevice(&info, QM_RAID10N, 2, 0, 0, 0, 1000, 1, 2, list.data(), nullptr, nullptr, 0, 5,
                                        0, 0, x, 1, name),
              QMTL_STS_SUCCESS);
    ASSERT_EQ(Commands().size(), 1u);
    const std::vector<uint8_t>& block = Commands()[0];
    ASSERT_EQ(block.size(), 1536u);
    EXPECT_EQ(Word(block, 0), uint32_t(QM_CMD_CREATE));
    // The call asks for waiting with the 1 before name, yet the block carries 0 here. The settings
    // in ArraySettingsAndChecks differ: there the 1 goes out to the core.
    EXPECT_EQ(Word(block, 16), 0u) << "SyncCommand: the library waits itself";
    EXPECT_EQ(Word(block, 32), 7158u);
    EXPECT_EQ(Word(block, 36), 2u);
    EXPECT_EQ(Word64(block, 52), 1000u);
    // The caller's id x travels in the block, and the same id is what the scripted image later
    // shows on the new array.
    EXPECT_EQ(Word64(block, 60), x);
    EXPECT_EQ(Word(block, 68), 1u);
    EXPECT_EQ(Word(block, 72), 2u);
    EXPECT_EQ(Word(block, 84), 5u) << "task priority";
    // Member ids are 16 bytes each from offset 184, in list order: 184 for the first and 200 for
    // the second. Offset 216 would hold a third and has to stay zero.
    EXPECT_EQ(Bytes(block, 184, 16), IdBytes(kDiskA, 1));
    EXPECT_EQ(Bytes(block, 200, 16), IdBytes(kDiskB, 2));
    EXPECT_EQ(Bytes(block, 216, 16), std::vector<uint8_t>(16, 0));
    // First pause 100 ms, then one second per round until the task has ended.
    EXPECT_EQ(core.sleeps, (std::vector<uint32_t>{100, 1000, 1000}));
    // The device number 4 comes from the image entry that the hook adds, not from an argument of
    // the call.
    EXPECT_STREQ(name, "//./Core1/Route0/Device4");
}

// Arguments and the core numbers in the names are checked without touching the core. Whether a
// named disk exists can be told only from the configuration, so that case alone causes traffic,
// and even then no command is written.
TEST_F(Calls, CreateArgumentsAreCheckedBeforeAnyTraffic) {
    auto two = List({Name(1, 1), Name(1, 2)});
    auto otherCore = List({Name(2, 1), Name(2, 2)});
    auto mixed = List({Name(1, 1), Name(2, 2)});
    // Core 1 has the devices 1 to 3, so device 9 is well formed but cannot be resolved.
    auto unknown = List({Name(1, 1), Name(1, 9)});
    struct Case {
        const char* what;
        QM_LogicalDeviceTypes type;
        // The count has to equal first times second. With 2, 2 and 2 the product is 4, which is
        // refused. With 0, 0 and 2 the product does match, so a zero count needs a refusal of its
        // own.
        uint32_t count, first, second;
        uint64_t size;
        char* list;
        QMTL_Status status;
        // Tells whether any request may reach the core before the call returns its status.
        bool traffic;
    } cases[] = {
        {"size 0", QM_RAID10N, 2, 1, 2, 0, two.data(), QMTL_STATUS(7), false},
        {"counts do not multiply", QM_RAID10N, 2, 2, 2, 100, two.data(), QMTL_STATUS(7), false},
        {"no sets", QM_RAID10N, 0, 0, 2, 100, two.data(), QMTL_STATUS(7), false},
        {"not a creatable type", static_cast<QM_LogicalDeviceTypes>(7160), 2, 1, 2, 100, two.data(), QMTL_STATUS(7), false},
        {"no list", QM_RAID10N, 2, 1, 2, 100, nullptr, QMTL_STATUS(7), false},
        {"list of another core", QM_RAID10N, 2, 1, 2, 100, otherCore.data(), QMTL_STATUS(62), false},
        {"list over two cores", QM_RAID10N, 2, 1, 2, 100, mixed.data(), QMTL_STATUS(61), false},
        {"unknown disk", QM_VOLUME, 2, 2, 1, 100, unknown.data(), QMTL_STS_PHYSICAL_DEVICE_NOT_FOUND, true},
    };
    for (const Case& c : cases) {
        // Cleared per case, so that the traffic seen below belongs to this case alone.
        core.requests.clear();
        EXPECT_EQ(QM_ApiCreateLogicalDevice(&info, c.type, c.count, 0, 0, 0, c.size, c.first, c.second, c.list, nullptr,
                                            nullptr, 0, 0, 0, 0, kArrayId, 0, nullptr),
                  c.status)
            << c.what;
        EXPECT_EQ(!core.requests.empty(), c.traffic) << c.what;
        EXPECT_TRUE(Commands().empty()) << c.what;
    }
    // The information read checks the same but not the size.
    QM_WpGetCreateInfo answer{};
    // The size is 0 here, which a create refuses with 7. Getting 62 shows that the call went past
    // the size and on to the check of the list's core.
    EXPECT_EQ(QM_ApiGetCreateInfo(&info, QM_RAID10N, 2, 0, 0, 0, 0, 1, 2, otherCore.data(), nullptr, 0, 0, 0, 0, 0,
                                  &answer),
              QMTL_STATUS(62));
}

// The limits follow from the block's layout: private data occupies 88 to 119, four spare ids of 16
// bytes occupy 120 to 183, and the members start at 184. A 33rd private byte would run into the
// first spare, and a fifth spare into the first member.
TEST_F(Calls, OnlyTheFirstFourSparesGoOutAndPrivateDataIsCutTo32Bytes) {
    core.At(1).image = Image(7, {{kDiskA, 1}, {kDiskB, 2}, {kDiskC, 3}, {0x44, 4}, {0x55, 5}, {0x66, 6}, {0x77, 7}, {0x88, 8}, {0x99, 9}},
                             {});
    auto members = List({Name(1, 1), Name(1, 2), Name(1, 3), Name(1, 4)});
    auto spares = List({Name(1, 5), Name(1, 6), Name(1, 7), Name(1, 8), Name(1, 9)});
    uint8_t priv[40];
    // The bytes count up from 0x80, so a cut at the wrong place or a shifted copy changes the
    // comparison below.
    for (int i = 0; i < 40; ++i) priv[i] = static_cast<uint8_t>(0x80 + i);
    EXPECT_EQ(QM_ApiCreateLogicalDevice(&info, QM_RAID10N, 4, 5, 0xC0000000, QM_CREATE_INSTANTLY, 10, 2, 2,
                                        members.data(), spares.data(), priv, 40, 0, 1, 2, kArrayId, 0, nullptr),
              QMTL_STS_LOGICAL_DEVICE_NOT_FOUND)
        << "written; the new array never appears in the scripted image";
    ASSERT_EQ(Commands().size(), 1u);
    const std::vector<uint8_t>& block = Commands()[0];
    // Five spares were passed; the count in the block is the reduced one, so it agrees with the
    // ids that follow.
    EXPECT_EQ(Word(block, 40), 4u) << "SpareDeviceCount";
    EXPECT_EQ(Word(block, 44), 0xC0000000u);
    EXPECT_EQ(Word(block, 48), uint32_t(QM_CREATE_INSTANTLY));
    // The call passes 1 and then 2, but the block holds them the other way round: the 2 at offset
    // 76 and the 1 at 80. Different values are used so that a mix-up would be noticed.
    EXPECT_EQ(Word(block, 76), 2u) << "distributed spare";
    EXPECT_EQ(Word(block, 80), 1u) << "prefer read element";
    EXPECT_EQ(Bytes(block, 88, 32), std::vector<uint8_t>(priv, priv + 32));
    // Spare i has the id 0x55 + 0x11 * i and the device number 5 + i, so i = 3 expects 0x88 and
    // device 8 at offset 168.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Bytes(block, 120 + 16 * i, 16), IdBytes(0x55 + 0x11 * i, 5 + i));
    EXPECT_EQ(Bytes(block, 184 + 48, 16), IdBytes(0x44, 4));
}

// Status 38 makes the library open the core again, read its generation and repeat the write, up to
// three writes in all. Any other status in the table ends the call at once and is returned as it
// is.
TEST_F(Calls, AWriteRefusedAsStaleGoesAgainWithTheGenerationOfAFreshRead) {
    struct Case {
        // The core's answers to the command writes, in order. In the second case the write with
        // generation 20 gets 38, the image moves to 21, and the second write carries 21 and
        // succeeds.
        std::vector<QMTL_Status> answers;
        QMTL_Status status;
        size_t writes;
    } cases[] = {
        {{QMTL_STATUS(38), QMTL_STATUS(38), QMTL_STATUS(38)}, QMTL_STATUS(38), 3},
        {{QMTL_STATUS(38), QMTL_STS_SUCCESS}, QMTL_STS_SUCCESS, 2},
        {{QMTL_STATUS(38), QMTL_STS_FAILURE}, QMTL_STS_FAILURE, 2},
        {{QMTL_STATUS(59)}, QMTL_STATUS(59), 1},
    };
    for (const Case& c : cases) {
        // Commands() refers to the recorded blocks themselves, so clearing it makes the counts
        // below start from zero for the new case.
        Commands().clear();
        core.events.clear();
        uint64_t generation = 20;
        core.At(1).image = Image(generation, {{kDiskA, 1}}, {});
        size_t answered = 0;
        core.transferStatus = [&](int, bool isRead, uint64_t, uint32_t bytes, QMTL_Status status) {
            // Reads and the 8192-byte writes belong to opening the core and keep their own status.
            // What is left are the command writes, and those take the answers of the table.
            if (isRead || bytes == 8192) return status;
            // The core moved on: the next read sees a newer generation.
            core.At(1).image = Image(++generation, {{kDiskA, 1}}, {});
            // When the table has run out the core answers with success. A fourth write in the
            // first case would therefore change both the status and the count.
            return answered < c.answers.size() ? c.answers[answered++] : QMTL_STS_SUCCESS;
        };
        EXPECT_EQ(QM_ApiSendMessage(&info, 1029, 0, 0, 0, 0, 0, 0, 0, 0, 0), c.status);
        ASSERT_EQ(Commands().size(), c.writes);
        EXPECT_EQ(Opens(), static_cast<int>(c.writes)) << "one handle per write";
        // Every command write moves the image on by one, so write i has to carry 20 + i. A repeat
        // with the old generation would fail here even if the status came out right.
        for (size_t i = 0; i < c.writes; ++i) EXPECT_EQ(Word64(Commands()[i], 8), 20 + i) << "write " << i;
    }
    // The hook holds references to locals of the loop body, which no longer exist at this point.
    // It has to be removed before anything else can cause a transfer.
    core.transferStatus = nullptr;
}

// Both amounts are chosen to exceed 32 bits once multiplied by 2048: 2100000 * 2048 = 4300800000,
// just above 4294967296. In 32 bits this would wrap to 5832704, a plausible but wrong value.
TEST_F(Calls, CopyFormsItsSectorValuesInSixtyFourBits) {
    core.At(1).image = Image(7, {{kDiskA, 1}, {kDiskB, 2}}, {{kArrayId, 1, {{kDiskA, 1}}}, {kArrayId + 1, 2, {{kDiskB, 2}}}});
    std::string from = Name(1, 1), to = Name(1, 2);
    EXPECT_EQ(QM_ApiCopyLogicalDevice(&info, from.data(), to.data(), 3000000, 2100000, QM_COPY_REMOVE_LINK_ON_COMPLETED,
                                      40, 0),
              QMTL_STS_SUCCESS);
    ASSERT_EQ(Commands().size(), 1u);
    const std::vector<uint8_t>& block = Commands()[0];
    EXPECT_EQ(Bytes(block, 32, 16), IdBytes(kArrayId, 1));
    EXPECT_EQ(Bytes(block, 48, 16), IdBytes(kArrayId + 1, 2));
    EXPECT_EQ(Word64(block, 64), 3000000ull * 2048);
    EXPECT_EQ(Word64(block, 72), 2100000ull * 2048);
    EXPECT_EQ(Word(block, 80), 1u);
    EXPECT_EQ(Word(block, 84), 40u);
    std::string elsewhere = Name(2, 1);
    // A target on another core is refused with 62, while a target missing on the right core is
    // reported as not found. Neither writes a copy command, as the unchanged count at the end
    // shows.
    EXPECT_EQ(QM_ApiCopyLogicalDevice(&info, from.data(), elsewhere.data(), 0, 1, 0, 0, 0), QMTL_STATUS(62));
    std::string missing = Name(1, 7);
    EXPECT_EQ(QM_ApiCopyLogicalDevice(&info, from.data(), missing.data(), 0, 1, 0, 0, 0), QMTL_STS_LOGICAL_DEVICE_NOT_FOUND);
    EXPECT_EQ(Commands().size(), 1u);
}

// The last value in a disk's entry is its route. Each array has its single member on one of the
// two routes, so an array's route can be told from its disk.
TEST_F(Calls, RoutedWritesReachOnlyRouteZeroAndCarryTheGeneration) {
    core.At(1).image = Image(7, {{kDiskA, 1, QM_DEV_QUILLMAR_DISK, 0}, {kDiskB, 2, QM_DEV_QUILLMAR_DISK, 1}},
                             {{kArrayId, 1, {{kDiskA, 1, QM_DEV_QUILLMAR_DISK, 0}}},
                              {kArrayId + 1, 2, {{kDiskB, 2, QM_DEV_QUILLMAR_DISK, 1}}}});
    std::string onRoute0 = Name(1, 1), onRoute1 = "//./Core1/Route1/Device2";
    EXPECT_EQ(QM_ApiDriveLetter(&info, onRoute0.data(), 3, 'E', 77, 0), QMTL_STS_SUCCESS);
    ASSERT_EQ(Commands().size(), 1u);
    EXPECT_EQ(Word(Commands()[0], 0), uint32_t(QM_CMD_DRIVE_LETTER));
    EXPECT_EQ(Word64(Commands()[0], 8), 7u) << "the generation the handle read";
    EXPECT_EQ(Word64(Commands()[0], 32), kArrayId);
    // Three 32-bit values follow the array id: 3, then the letter 'E' = 0x45, then 77 = 0x4D.
    EXPECT_EQ(Bytes(Commands()[0], 40, 12), Hex("03000000 45000000 4D000000"));
    // The id carries no route as a name does, so the route has to come from the configuration.
    // This array lies on route 1 and is refused with 36, the same status as for the names on route
    // 1.
    EXPECT_EQ(QM_ApiDriveLetter(&info, kArrayId + 1, 0, 'F', 1, 0), QMTL_STATUS(36));
    EXPECT_EQ(QM_ApiDirectInjectError(&info, onRoute1.data(), QM_IET_FAIL_ALL, 0), QMTL_STATUS(36));
    auto list = List({onRoute1});
    EXPECT_EQ(QM_ApiDirectManagePhysicalDevice(&info, 1, list.data(), false, QM_LED_ON, 0), QMTL_STATUS(36));
    EXPECT_EQ(Commands().size(), 1u) << "nothing sent through route 1";
    EXPECT_EQ(QM_ApiDirectInjectError(&info, onRoute0.data(), QM_IET_FAIL_ALL_READS, 0), QMTL_STS_SUCCESS);
    ASSERT_EQ(Commands().size(), 2u);
    // The device number 1 takes 16 bits, two zero bytes follow, and the error type 2 stands at
    // offset 36.
    EXPECT_EQ(Bytes(Commands()[1], 32, 8), Hex("0100 0000 02000000"));
}

// A staged read writes an 8192-byte request and then reads the answer from the core. Each kind is
// called twice, first with no answer scripted and then with one, to see that the caller's buffer
// changes only on success.
TEST_F(Calls, StagedReadsThatFailCopyNothingAndReportTheirStatus) {
    core.At(1).image = Image(7, {{kDiskA, 1}, {kDiskB, 2}}, {{kArrayId, 1, {{kDiskA, 1}}}});
    auto list = List({Name(1, 1), Name(1, 2)});
    std::string array = Name(1, 1);
    struct Read {
        const char* what;
        QM_ConfigReadCommand command;
        std::function<QMTL_Status(uint8_t*)> call;
        // The number of bytes that reach the caller. It may be less than what is read: the flash
        // call copies 1000 bytes out of two blocks, or 1024 bytes.
        size_t copied;
    } reads[] = {
        {"create info", QM_CMD_GET_CREATE_INFO,
         [&](uint8_t* out) {
             return QM_ApiGetCreateInfo(&info, QM_RAID10N, 2, 0, 0, 0, 0, 1, 2, list.data(), nullptr, 0, 0, 0, 0, 0,
                                        reinterpret_cast<QM_WpGetCreateInfo*>(out));
         },
         168},
        {"transform info", QM_CMD_GET_TRANSFORM_INFO,
         [&](uint8_t* out) {
             return QM_ApiGetTransformInfo(&info, array.data(), QM_VOLUME, 2, 0, 0, 5, 2, 1, list.data(), nullptr, 0, 0, 0,
                                           0, reinterpret_cast<QM_WpGetTransformInfo*>(out));
         },
         140},
        {"flash", QM_CMD_READ_CONTROLLER_FIRMWARE,
         [&](uint8_t* out) { return QM_ApiReadFirmware(&info, reinterpret_cast<char*>(out), 1000, 0x10000, 0, 0x1234abcd, 0); },
         1000},
        {"fault table", QM_CMD_GET_FORCE_ERROR,
         [&](uint8_t* out) { return QM_ApiGetError(&info, reinterpret_cast<uint32_t*>(out), 8192, 0, 0); }, 8192},
    };
    std::vector<uint8_t> answer(8192);
    // The pattern depends on the position, so a copy from a wrong offset is noticed. It also
    // differs from the 0xAB filler where a copy must stop: at 168 the value is 2185, whose low
    // byte is 0x89.
    for (size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<uint8_t>(i * 13 + 1);
    for (const Read& r : reads) {
        // Eight bytes more than the largest answer, so that the byte after a full 8192-byte copy
        // can be checked too.
        std::vector<uint8_t> out(8200, 0xAB);
        EXPECT_EQ(r.call(out.data()), QMTL_STS_FAILURE) << r.what << ": nothing staged to answer";
        EXPECT_EQ(out, std::vector<uint8_t>(8200, 0xAB)) << r.what;
        core.At(1).answers[r.command] = answer;
        EXPECT_EQ(r.call(out.data()), QMTL_STS_SUCCESS) << r.what;
        EXPECT_EQ(Bytes(out, 0, r.copied), Bytes(answer, 0, r.copied)) << r.what;
        EXPECT_EQ(out[r.copied], 0xAB) << r.what;
    }
    // What the information reads stage.
    const zd::ScsiRequest* staged = nullptr;
    for (const zd::ScsiRequest& q : core.requests) {
        // The last match is kept. The pointer goes into core.requests and stays valid because no
        // further call is made in this test.
        if (q.cdb[0] == 0x2A && q.data.size() == 8192 && q.Word(32) == QM_CMD_GET_CREATE_INFO) staged = &q;
    }
    ASSERT_NE(staged, nullptr);
    // The staged request holds the create's fields 4 bytes later than the create command does,
    // since the command word sits at offset 32. The type moves from 32 to 36, the size from 52 to
    // 56 and the first member from 184 to 188.
    EXPECT_EQ(staged->Word(36), 7158u);
    // The call passes 0 as its create type; the value that marks an information read is put in by
    // the library.
    EXPECT_EQ(staged->Word(36 + 16), QM_CREATE_GET_INFO);
    EXPECT_EQ(staged->Word64(36 + 20), 0u);
    EXPECT_EQ(Bytes(staged->data, 36 + 152, 16), IdBytes(kDiskA, 1));
    // A flash read of 1000 bytes reads two whole blocks.
    int flashReads = 0;
    // The loop stops one short of the end because each staged write is looked at together with the
    // read that follows it.
    for (size_t i = 0; i + 1 < core.requests.size(); ++i) {
        const zd::ScsiRequest& q = core.requests[i];
        if (q.cdb[0] == 0x2A && q.data.size() == 8192 && q.Word(32) == QM_CMD_READ_CONTROLLER_FIRMWARE) {
            EXPECT_EQ(q.Word64(36), 0x1234abcdu);
            EXPECT_EQ(q.Word(48), 1000u);
            EXPECT_EQ(q.Word(52), 0x10000u);
            EXPECT_EQ(core.requests[i + 1].Blocks(), 2u);
            ++flashReads;
        }
    }
    // One staged write comes from the call that failed and one from the call that succeeded.
    EXPECT_EQ(flashReads, 2);
}

// The room left in the buffer is checked before a core is read, and the smallest accepted room is
// 32768 bytes. For several cores the check is made again with what the earlier strings have left.
TEST_F(Calls, ConfigurationStringsThatDoNotFitAreReported) {
    core.AddCore(3).image = Image(9, {{kDiskA, 1}}, {});
    std::vector<char> buffer(70000, '#');
    EXPECT_EQ(QM_ApiGetCoreConfigString(&info, buffer.data(), 32767, true, false, false), QMTL_STATUS(26));
    // The filler is gone: a refused call leaves an empty, terminated string rather than the old
    // contents.
    EXPECT_EQ(buffer[0], 0);
    EXPECT_TRUE(core.requests.empty());
    EXPECT_EQ(QM_ApiGetCoreConfigString(&info, buffer.data(), 70000, true, false, false), QMTL_STS_SUCCESS);
    const std::string one(buffer.data());
    EXPECT_NE(one.find("CO: 1 "), std::string::npos);

    // Both cores fit one after the other; with room for the first only, the second is reported.
    EXPECT_EQ(QM_ApiGetCoreConfigString(&info, buffer.data(), 70000, true, true, false), QMTL_STS_SUCCESS);
    const std::string both(buffer.data());
    EXPECT_EQ(both.find(one), 0u);
    EXPECT_NE(both.find("CO: 3 ", one.size()), std::string::npos);
    std::fill(buffer.begin(), buffer.end(), '#');
    // After the first string of one.size() characters there are 32767 bytes left, one too few for
    // the second core. The call reports 26 but keeps the first string whole.
    EXPECT_EQ(QM_ApiGetCoreConfigString(&info, buffer.data(), static_cast<uint32_t>(32768 + one.size() - 1), true,
                                        true, false),
              QMTL_STATUS(26));
    EXPECT_EQ(std::string(buffer.data()), one);

    // An earlier configuration the core does not answer is a failed read, not an empty string.
    EXPECT_EQ(QM_ApiGetCorePreviousConfigString(&info, buffer.data(), 40000, 3, false), QMTL_STS_FAILURE);
    core.At(1).previous[3] = zd::ExampleImage(true).Bytes();
    EXPECT_EQ(QM_ApiGetCorePreviousConfigString(&info, buffer.data(), 40000, 3, false), QMTL_STS_SUCCESS);
    EXPECT_NE(std::string(buffer.data()).find("GE: 5 "), std::string::npos);
    std::vector<uint8_t> packet = zd::ExampleImage(true).Bytes(0);
    EXPECT_EQ(QM_ApiGetCoreConfigStringFromConfigPacket(reinterpret_cast<char*>(packet.data()),
                                                        static_cast<uint32_t>(packet.size()), buffer.data(), 40000, true),
              QMTL_STS_SUCCESS);
    EXPECT_NE(std::string(buffer.data()).find("CD: 65535"), std::string::npos);
    // The length passed in limits the parsing. A packet cut at 700 bytes and a stated length of
    // 100 both give 21, and no core is involved in either call.
    packet.resize(700);  // the second record runs past the end
    EXPECT_EQ(QM_ApiGetCoreConfigStringFromConfigPacket(reinterpret_cast<char*>(packet.data()),
                                                        static_cast<uint32_t>(packet.size()), buffer.data(), 40000, true),
              QMTL_STATUS(21));
    EXPECT_EQ(QM_ApiGetCoreConfigStringFromConfigPacket(reinterpret_cast<char*>(packet.data()), 100, buffer.data(),
                                                        40000, true),
              QMTL_STATUS(21));
}

// The flag after the core information selects all cores; without it the command goes to the core
// in info. With all cores, each one gets a block with its own generation, 9 for core 3.
TEST_F(Calls, SimpleCommandsGoToOneCoreOrToEveryCore) {
    core.AddCore(3).image = Image(9, {{kDiskA, 1}}, {});
    EXPECT_EQ(QM_ApiRescan(&info, false, 1), QMTL_STS_SUCCESS);
    ASSERT_EQ(Commands(1).size(), 1u);
    EXPECT_EQ(Word(Commands(1)[0], 0), uint32_t(QM_CMD_RESCAN));
    EXPECT_EQ(Word(Commands(1)[0], 16), 1u);
    EXPECT_EQ(QM_ApiShutdown(&info, true, 0), QMTL_STS_SUCCESS);
    EXPECT_EQ(Word(Commands(1).back(), 0), uint32_t(QM_CMD_SHUTDOWN_ARRAYS));
    ASSERT_EQ(Commands(3).size(), 1u);
    EXPECT_EQ(Word64(Commands(3)[0], 8), 9u);
    // The last core's status is the result.
    for (int failing : {0, 1}) {
        int writes = 0;
        core.transferStatus = [&](int, bool isRead, uint64_t, uint32_t bytes, QMTL_Status status) {
            // The counter goes up only for 1024-byte writes, since && stops before it for other
            // transfers. Index 0 is therefore the first core's command and index 1 the last
            // core's.
            return !isRead && bytes == 1024 && writes++ == failing ? QMTL_STATUS(59) : status;
        };
        // With failing = 0 the first core answers 59 and the last succeeds, so the call succeeds.
        // With failing = 1 the 59 is returned. Two writes in both rounds show that a failure does
        // not stop the loop.
        EXPECT_EQ(QM_ApiTossUnflushLogs(&info, true, 0), failing ? QMTL_STATUS(59) : QMTL_STS_SUCCESS);
        EXPECT_EQ(writes, 2);
    }
    core.transferStatus = nullptr;
    EXPECT_EQ(QM_ApiCommitPreviousConfig(&info, 4, 0), QMTL_STS_SUCCESS);
    EXPECT_EQ(Word(Commands(1).back(), 0), uint32_t(QM_CMD_COMMIT_PREVIOUS_CONFIG));
    EXPECT_EQ(Word(Commands(1).back(), 32), 4u);
    EXPECT_EQ(QM_ApiServiceControl(nullptr, nullptr, 7), QMTL_STATUS(43));
    QM_Core_Info absent = Info(5);
    EXPECT_EQ(QM_ApiSendMessage(&absent, 1029, 0, 0, 0, 0, 0, 0, 0, 0, 0), QMTL_STS_INVALID_CORE_HANDLE);
}

// These calls share one block: the subcommand at 32, the array id at 36, a count of disks at 52
// that is zero here, and at 56 one word whose meaning depends on the subcommand.
TEST_F(Calls, ArraySettingsAndChecks) {
    core.At(1).image = Image(7, {{kDiskA, 1}, {kDiskB, 2}}, {{kArrayId, 3, {{kDiskA, 1}, {kDiskB, 2}}}});
    std::string array = Name(1, 3);
    struct Case {
        const char* what;
        std::function<QMTL_Status()> call;
        // For the priority call the flags word is simply 60, for the element call 1, and for calls
        // without a value 0.
        uint32_t command, flags;
    } cases[] = {
        {"cache", [&] { return QM_ApiManageCacheLogicalDevice(&info, array.data(), 0x80000000, 1); }, QM_SET_CACHE, 0x80000000},
        {"attribute", [&] { return QM_ApiManageAttributeLogicalDevice(&info, array.data(), 0x2000200, 1); }, QM_SET_ATTRIBUTE,
         0x2000200},
        {"priority", [&] { return QM_ApiManagePriorityLogicalDevice(&info, array.data(), 60, 1); }, QM_SET_TASK_PRIORITY, 60},
        {"element", [&] { return QM_ApiManagePreferElementLogicalDevice(&info, array.data(), 1, 1); }, QM_SET_PREFER_ELEMENT, 1},
        {"recover", [&] { return QM_ApiManageRecoverLogicalDevice(&info, array.data(), 1); }, QM_RECOVER, 0},
        {"spares off", [&] { return QM_ApiRemoveAllSpareLogicalDevice(&info, array.data(), 1); }, QM_DEASSIGN_ALL_SPARES, 0},
        {"check stop", [&] { return QM_ApiCheckLogicalDevice(&info, array.data(), true, true, 1); },
         QM_CHECK_BITMAP_REDUNDANCY, QM_MANAGE_CHECK_STOP},
    };
    for (const Case& c : cases) {
        Commands().clear();
        EXPECT_EQ(c.call(), QMTL_STS_SUCCESS) << c.what;
        ASSERT_EQ(Commands().size(), 1u) << c.what;
        const std::vector<uint8_t>& block = Commands()[0];
        EXPECT_EQ(block.size(), 1024u);
        EXPECT_EQ(Word(block, 0), uint32_t(QM_CMD_MANAGE));
        EXPECT_EQ(Word(block, 16), 1u) << c.what << ": SyncCommand = Wait";
        EXPECT_EQ(Word(block, 32), c.command) << c.what;
        EXPECT_EQ(Bytes(block, 36, 16), IdBytes(kArrayId, 3)) << c.what;
        EXPECT_EQ(Word(block, 52), 0u) << c.what;
        EXPECT_EQ(Word(block, 56), c.flags) << c.what;
    }
    EXPECT_TRUE(core.sleeps.empty()) << "a stopped check is not waited for";
    uint8_t priv[40] = {1, 2, 3};
    priv[31] = 0x31;
    priv[32] = 0x32;
    EXPECT_EQ(QM_ApiManageDevicePrivateLogicalDevice(&info, array.data(), priv, 40, 0), QMTL_STS_SUCCESS);
    // The private data starts at 60 and ends before 92, where SparesOfAnArrayAndGlobalSpares
    // expects the first disk id. Comparing 33 bytes shows that priv[31] goes out and priv[32], set
    // to 0x32, does not.
    EXPECT_EQ(Bytes(Commands().back(), 60, 33), [&] {
        std::vector<uint8_t> v(priv, priv + 32);
        v.push_back(0);
        return v;
    }());
    std::string elsewhere = Name(2, 3), missing = Name(1, 9);
    EXPECT_EQ(QM_ApiManageCacheLogicalDevice(&info, elsewhere.data(), 0, 0), QMTL_STATUS(62));
    EXPECT_EQ(QM_ApiManageCacheLogicalDevice(&info, missing.data(), 0, 0), QMTL_STS_LOGICAL_DEVICE_NOT_FOUND);
    // A check by id finds the array's core first.
    Commands().clear();
    // The id names no core, so the library has to search for it. An id that no core holds gives
    // the same not-found status as an unknown name.
    EXPECT_EQ(QM_ApiCheckLogicalDevice(&info, kArrayId, false, false, 0), QMTL_STS_SUCCESS);
    ASSERT_EQ(Commands().size(), 1u);
    EXPECT_EQ(Word(Commands()[0], 32), uint32_t(QM_CHECK_REDUNDANCY));
    EXPECT_EQ(Word(Commands()[0], 16), 0u);
    EXPECT_EQ(QM_ApiCheckLogicalDevice(&info, uint64_t(0x77), false, false, 0), QMTL_STS_LOGICAL_DEVICE_NOT_FOUND);
}

TEST_F(Calls, SplitTakesAPlainMirrorHalfWithoutALayoutOfItsOwn) {
    core.At(1).image = Image(7, {{kDiskA, 1}, {kDiskB, 2}, {kDiskC, 3}}, {{kArrayId, 3, {{kDiskA, 1}, {kDiskB, 2}}}});
    std::string array = Name(1, 3);
    EXPECT_EQ(QM_ApiSplitLogicalDevice(&info, array.data(), QM_RAID50, 0, 0, 0, nullptr, 1, 0), QMTL_STS_SUCCESS);
    ASSERT_EQ(Commands().size(), 1u);
    EXPECT_EQ(Commands()[0].size(), 1024u);
    // F6 1B is 0x1BF6 = 7158, the type value a QM_RAID10N create sends, although this call names
    // QM_RAID50 and gives no disks. After the 16-byte id come 12 zero bytes, and the 1 of the call
    // stands at offset 64.
    EXPECT_EQ(Bytes(Commands()[0], 32, 36), [] {
        std::vector<uint8_t> v = Hex("F61B0000");
        const std::vector<uint8_t> id = IdBytes(kArrayId, 3);
        v.insert(v.end(), id.begin(), id.end());
        v.insert(v.end(), 12, 0);
        v.insert(v.end(), {1, 0, 0, 0});
        return v;
    }());
    auto disks = List({Name(1, 3)});
    // With a layout of its own the type goes out as given, and the disk ids start at offset 68.
    EXPECT_EQ(QM_ApiSplitLogicalDevice(&info, array.data(), QM_VOLUME, 1, 1, 1, disks.data(), 0, 0), QMTL_STS_SUCCESS);
    EXPECT_EQ(Word(Commands().back(), 32), uint32_t(QM_VOLUME));
    EXPECT_EQ(Bytes(Commands().back(), 68, 16), IdBytes(kDiskC, 3));
    auto other = List({Name(2, 3)});
    EXPECT_EQ(QM_ApiSplitLogicalDevice(&info, array.data(), QM_VOLUME, 1, 1, 1, other.data(), 0, 0), QMTL_STATUS(61));
    std::string noCore = "//./Route0/Device3";
    EXPECT_EQ(QM_ApiSplitLogicalDevice(&info, noCore.data(), QM_VOLUME, 0, 0, 0, nullptr, 0, 0), QMTL_STATUS(62));
}

// The three disks differ in their type so that the form with All can show which ones it takes.
TEST_F(Calls, DiskCommandsAndFaults) {
    core.At(1).image = Image(7, {{kDiskA, 1}, {kDiskB, 2, QM_DEV_NOT_INITIALIZE}, {kDiskC, 3, QM_DEV_UNKNOWN}}, {});
    auto one = List({Name(1, 1)});
    std::vector<uint8_t> smart(8192, 0);
    std::vector<uint8_t> answer(8192, 0x5C);
    // A command without data through the data form is sent and still refused.
    EXPECT_EQ(QM_ApiManagePhysicalDevice(&info, 1, one.data(), false, QM_LED_ON, smart.data(), 8192, 0, 0),
              QMTL_STATUS(7));
    ASSERT_EQ(Commands().size(), 1u);
    EXPECT_EQ(Commands()[0].size(), 1536u);
    EXPECT_EQ(Bytes(Commands()[0], 32, 24), [] {
        std::vector<uint8_t> v = Hex("05400000 01000000");
        const std::vector<uint8_t> id = IdBytes(kDiskA, 1);
        v.insert(v.end(), id.begin(), id.end());
        return v;
    }());
    // Reading a log takes two steps: the disk command is sent, then the data is fetched with a
    // staged read. Without a scripted answer the second step fails and the caller's buffer stays
    // as it was.
    EXPECT_EQ(QM_ApiManagePhysicalDevice(&info, 1, one.data(), false, QM_READ_SMARTLOG_2, smart.data(), 8192, 0, 0),
              QMTL_STS_FAILURE)
        << "the data read is not answered";
    EXPECT_EQ(smart, std::vector<uint8_t>(8192, 0));
    core.At(1).answers[QM_CMD_GET_SMARTLOG_DATA] = answer;
    EXPECT_EQ(QM_ApiManagePhysicalDevice(&info, 1, one.data(), false, QM_READ_SMARTLOG_2, smart.data(), 8192, 0, 0),
              QMTL_STS_SUCCESS);
    EXPECT_EQ(smart, answer);
    auto two = List({Name(1, 1), Name(1, 2)});
    // The count is taken before three calls that have to be refused ahead of any write: two disks,
    // a buffer of 4096 instead of 8192 bytes, and All on a core with two usable disks.
    const size_t sent = Commands().size();
    EXPECT_EQ(QM_ApiManagePhysicalDevice(&info, 2, two.data(), false, QM_READ_SMARTLOG_0, smart.data(), 8192, 0, 0),
              QMTL_STATUS(7));
    EXPECT_EQ(QM_ApiManagePhysicalDevice(&info, 1, one.data(), false, QM_READ_SMARTLOG_0, smart.data(), 4096, 0, 0),
              QMTL_STATUS(7));
    EXPECT_EQ(QM_ApiManagePhysicalDevice(&info, 1, one.data(), true, QM_READ_SMARTLOG_0, smart.data(), 8192, 0, 0),
              QMTL_STATUS(7))
        << "two disks of the core could answer";
    EXPECT_EQ(Commands().size(), sent);

    // Without data, with All: every disk with metadata, without, or of a foreign layout.
    EXPECT_EQ(QM_ApiManagePhysicalDevice(&info, 0, nullptr, true, QM_FLUSH_CACHE, 1), QMTL_STS_SUCCESS);
    // Two of the three disks are counted. The one marked QM_DEV_UNKNOWN is left out.
    EXPECT_EQ(Word(Commands().back(), 36), 2u);
    EXPECT_EQ(QM_ApiManagePhysicalDevice(&info, 1, one.data(), false, static_cast<QM_ManagePhysicalDeviceCommand>(16413), 1),
              QMTL_STATUS(7));

    std::string disk = Name(1, 2);
    EXPECT_EQ(QM_ApiInjectError(&info, disk.data(), QM_IET_SMART_FAIL, 9, 4, 0), QMTL_STS_SUCCESS);
    // Device 2 is in 16 bits at offset 32, the error type 7 follows at 36, then the 9 and the 4 of
    // the call. Type 8, one above it, is refused below.
    EXPECT_EQ(Bytes(Commands().back(), 32, 16), Hex("0200 0000 07000000 09000000 04000000"));
    std::string foreign = Name(2, 2);
    EXPECT_EQ(QM_ApiInjectError(&info, foreign.data(), QM_IET_FAIL_ALL, 0), QMTL_STATUS(63));
    EXPECT_EQ(QM_ApiInjectError(&info, disk.data(), static_cast<QM_InjectErrorType>(8), 0), QMTL_STATUS(7));

    EXPECT_EQ(QM_ApiSetError(&info, 12, 1, 1, 5, one.data(), false, 0), QMTL_STS_SUCCESS);
    EXPECT_EQ(Word(Commands().back(), 0), uint32_t(QM_CMD_SET_FORCE_BBR_ERROR));
    EXPECT_EQ(Bytes(Commands().back(), 32, 12), Hex("0C000000 05000000 01000000"));
    EXPECT_EQ(QM_ApiSetError(&info, 12, 2, 0, 5, nullptr, false, 0), QMTL_STS_SUCCESS);
    EXPECT_EQ(Word(Commands().back(), 0), uint32_t(QM_CMD_SET_FORCE_MEM_ERROR));
    EXPECT_EQ(Word(Commands().back(), 40), 0u);
}

// The limit of 448 names comes from the largest block: 1024 + 448 * 16 = 8192 bytes. One name more
// would not fit, so 449 is refused before the core is opened.
TEST_F(Calls, DeviceListsAreBoundedAndMustHoldNames) {
    std::vector<std::string> names(449, Name(1, 1));
    auto big = List(names);
    EXPECT_EQ(QM_ApiDeleteLogicalDevice(&info, 449, big.data(), false, 0), QMTL_STATUS(7));
    EXPECT_EQ(QM_ApiInitializePhysicalDevice(&info, 449, big.data(), false, false, 0), QMTL_STATUS(7));
    // The slot is filled to its last byte with no terminating zero. Such an entry has to be
    // refused, because reading it as a string would run past the slot.
    std::vector<char> unterminated(QM_DEVICE_LIST_SLOT_SIZE, 'x');
    EXPECT_EQ(QM_ApiOfflineLogicalDevice(&info, 1, unterminated.data(), false, 0), QMTL_STATUS(7));
    EXPECT_EQ(QM_ApiTaskControlLogicalDevice(&info, QM_TASK_CMD_NOT_SUPPORT, 0, nullptr, true, 0), QMTL_STATUS(7));
    EXPECT_EQ(QM_ApiDeleteLogicalDevice(&info, 0, nullptr, false, 0), QMTL_STATUS(7)) << "neither a list nor All";
    EXPECT_TRUE(core.requests.empty());
    // 448 disks of a list still fit one 8192-byte block.
    names.resize(448);
    auto most = List(names);
    EXPECT_EQ(QM_ApiInitializePhysicalDevice(&info, 448, most.data(), false, true, 0), QMTL_STS_SUCCESS);
    ASSERT_EQ(Commands().size(), 1u);
    EXPECT_EQ(Commands()[0].size(), 8192u);
    // The same name is repeated 448 times and the count is still 448, so duplicates are not
    // merged.
    EXPECT_EQ(Word(Commands()[0], 36), 448u);
    EXPECT_EQ(Word(Commands()[0], 40), 1u);
}

}  // namespace
