// Core discovery, core numbers in names, device lists, id searches, status names, random
// ids and the debug-trace calls.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qm_apihelpers.h"
#include "zd/lib_fixture.h"

namespace {

// Test base plus core records. Tests set up the simulated hardware through the inherited core
// member before they call the library.
class Helpers : public zd::LibTest {
protected:
    // Info(4) gives number 4, node "." and name Core4. It fills only the caller's record; the core
    // is absent until a test adds it with AddCore.
    QM_Core_Info Info(uint32_t number) {
        QM_Core_Info info{};
        info.CoreNumber = number;
        strcpy(info.NodeName, ".");
        snprintf(info.CoreName, sizeof(info.CoreName), "Core%u", number);
        return info;
    }
};

// A device list of 80-byte slots.
std::vector<char> List(std::initializer_list<const char*> names) {
    // The zero fill supplies each terminator and the bytes behind it, so lists with equal names
    // compare equal as whole vectors. strcpy checks no length: a name may have at most 79
    // characters.
    std::vector<char> list(names.size() * QM_DEVICE_LIST_SLOT_SIZE, 0);
    size_t i = 0;
    for (const char* name : names) strcpy(list.data() + QM_DEVICE_LIST_SLOT_SIZE * i++, name);
    return list;
}

// At most three digits are read, so Core1234 gives 123. A missing number, a missing token and an
// empty token give 0, so 0 means that nothing was found.
TEST(TokenNumber, NumberRightAfterTheTokenIgnoringCase) {
    struct Case {
        const char* text;
        const char* token;
        uint32_t number;
    } cases[] = {
        {"Core1", "Core", 1},   {"//./Core2/Route0/Device3", "Core", 2}, {"core7", "Core", 7},
        {"Core12", "Core", 12}, {"Corex", "Core", 0},                     {"Disk1", "Core", 0},
        {"CORE5", "core", 5},   {"Core1234", "Core", 123},               {"Core", "Core", 0},
        {"//./Core1/Route0/Device3", "Device", 3}, {"", "Core", 0},      {"Core1", "", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(QM_GetTokenNumber(c.text, c.token), c.number) << c.text << " " << c.token;
    EXPECT_EQ(QM_GetCoreNumber("//./Core8/Route0/Device1 "), 8u);
    EXPECT_EQ(QM_GetTokenNumber(nullptr, "Core"), 0u);
}

// The result tells whether the status lies in the table's range, not whether it has a name of its
// own: 0, 12 and 56 return true with QM_STS_UNKNOWN, while 76 and 1000 return false with the same
// text.
TEST(StatusNames, TableAndCopies) {
    struct Case {
        uint32_t status;
        const char* name;
        bool known;
    } cases[] = {
        {1, "QM_STS_SUCCESS", true},
        {6, "QMTL_STS_INVALID_BUFFER", true},
        {7, "QMTL_STS_INVALID_PARAMETER", true},
        {12, "QM_STS_UNKNOWN", true},
        {0, "QM_STS_UNKNOWN", true},
        {56, "QM_STS_UNKNOWN", true},
        {38, "QM_STS_INVALID_GENERATION_NUMBER", true},
        {75, "QM_STS_RESERVED", true},
        {76, "QM_STS_UNKNOWN", false},
        {1000, "QM_STS_UNKNOWN", false},
    };
    for (const Case& c : cases) {
        char buffer[100];
        // The fill makes untouched bytes visible. Of the 100 bytes offered, byte 63 must become 0
        // and byte 64 stay '#'.
        memset(buffer, '#', sizeof(buffer));
        EXPECT_EQ(QM_ApiQMTLStatusToString(QMTL_STATUS(c.status), buffer, sizeof(buffer)), c.known) << c.status;
        EXPECT_STREQ(buffer, c.name) << c.status;
        EXPECT_EQ(buffer[63], 0) << "zero-filled up to 64";
        EXPECT_EQ(buffer[64], '#') << "never more than 64";
    }
    char small[8];
    memset(small, '#', sizeof(small));
    // With a size of 5 the copy ends after QM_ST without a terminator, so the result is compared
    // by length and not as a C string.
    QM_ApiQMTLStatusToString(QMTL_STS_FAILURE, small, 5);
    EXPECT_EQ(std::string(small, 8), "QM_ST###");

    // A row's GlobalStatus can differ from its index: row 6 holds 21, and rows 0 and 15 both hold
    // 75.
    EXPECT_EQ(QM_GlobalStatusCodesStringTable[6].GlobalStatus, 21u);
    EXPECT_EQ(QM_GlobalStatusCodesStringTable[0].GlobalStatus, 75u);
    EXPECT_EQ(QM_GlobalStatusCodesStringTable[15].GlobalStatus, 75u);
    EXPECT_EQ(QM_GlobalStatusCodesStringTable[38].GlobalStatus, 38u);
    EXPECT_STREQ(QM_GlobalStatusCodesStringTable[76].GlobalStatusCodesString, "QM_STS_LAST_ERROR");
    // From row 20 on, index and value agree, with row 56 left out. rfind at position 0 can match
    // only at the start, which makes the last check a prefix test.
    for (uint32_t n = 20; n <= 76; ++n) {
        if (n == 56) continue;
        EXPECT_EQ(QM_GlobalStatusCodesStringTable[n].GlobalStatus, n);
        EXPECT_EQ(std::string(QM_GlobalStatusCodesStringTable[n].GlobalStatusCodesString).rfind("QM_STS_", 0), 0u);
    }
}

// Core numbers may have gaps, but the records are packed: core 3 lands in list[1].
TEST_F(Helpers, DiscoveryListsThePresentCoresInOrder) {
    core.AddCore(1).image = zd::ExampleImage().Bytes();
    core.AddCore(3).image = zd::ExampleImage().Bytes();
    core.AddCore(4).inquiry = zd::ScriptedCore::Inquiry(0, "OTHER", "disk");  // not a core
    QM_Core_Info list[8] = {};
    // 99 cannot be the count of two cores, so it shows whether the call wrote the variable.
    uint32_t found = 99;
    EXPECT_EQ(QM_APIGetCoreInstances(list, sizeof(list), &found), QMTL_STS_SUCCESS);
    ASSERT_EQ(found, 2u);
    EXPECT_EQ(list[0].CoreNumber, 1u);
    EXPECT_STREQ(list[0].NodeName, ".");
    EXPECT_STREQ(list[0].CoreName, "Core1");
    EXPECT_EQ(list[1].CoreNumber, 3u);
    EXPECT_STREQ(list[1].CoreName, "Core3");

    // Room for one record while two cores are present: the call fills what fits before it fails,
    // and the caller gets no count to go with it.
    QM_Core_Info one[1] = {};
    found = 99;
    EXPECT_EQ(QM_APIGetCoreInstances(one, sizeof(one), &found), QMTL_STATUS(QM_STS_BUFFER_TOO_SMALL));
    EXPECT_EQ(found, 99u) << "count not set";
    EXPECT_EQ(one[0].CoreNumber, 1u) << "the first record was written";
}

TEST_F(Helpers, DiscoveryWithoutCoresFindsNone) {
    uint32_t found = 99;
    QM_Core_Info list[8];
    EXPECT_EQ(QM_APIGetCoreInstances(list, sizeof(list), &found), QMTL_STS_SUCCESS);
    EXPECT_EQ(found, 0u);
}

TEST_F(Helpers, DeviceListsSplitByCore) {
    const std::vector<char> mixed = List({"//./Core2/Route0/Device1", "//./Core5/Route0/Device2 ",
                                          "//./Core2/Route0/Device3"});
    // The record passed in names core 1, which is in no list entry; the cores returned come from
    // the device names.
    QM_Core_Info info = Info(1);
    QM_Core_Info records[8] = {};
    // Three names but two cores: the second Core2 entry adds no record, and the order is that of
    // first appearance.
    EXPECT_EQ(QM_GetTotalCoreNumberFormDeviceList(&info, records, sizeof(records), mixed.data(), 3), 2u);
    EXPECT_EQ(records[0].CoreNumber, 2u);
    EXPECT_STREQ(records[0].CoreName, "Core2");
    EXPECT_STREQ(records[0].NodeName, ".");
    EXPECT_EQ(records[1].CoreNumber, 5u);
    QM_Core_Info single[1] = {};
    EXPECT_EQ(QM_GetTotalCoreNumberFormDeviceList(&info, single, sizeof(single), mixed.data(), 3), 2u)
        << "a short list gets what fits, the count is the cores named";
    EXPECT_EQ(single[0].CoreNumber, 2u);

    // 0 means no single core, since the three names span cores 2 and 5. Limited to the first
    // entry, the same list gives 2.
    EXPECT_EQ(QM_GetCoreNumberFormDeviceList(mixed.data(), 3), 0u);
    EXPECT_EQ(QM_GetCoreNumberFormDeviceList(mixed.data(), 1), 2u);
    EXPECT_EQ(QM_GetCoreNumberFormDeviceList(nullptr, 3), 0u);

    // The output has as many slots as the input, enough if every device were on the wanted core.
    // Matches are packed: Device3 moves from slot 2 to slot 1.
    std::vector<char> onCore2(3 * QM_DEVICE_LIST_SLOT_SIZE, 0);
    EXPECT_EQ(QM_GetDeviceListFromCoreNumber(2, onCore2.data(), mixed.data(), 3), 2u);
    EXPECT_STREQ(onCore2.data(), "//./Core2/Route0/Device1");
    EXPECT_STREQ(onCore2.data() + QM_DEVICE_LIST_SLOT_SIZE, "//./Core2/Route0/Device3");
    // With one buffer as source and destination the call returns the full count, 3, although one
    // entry is on Core5.
    std::vector<char> same = mixed;
    EXPECT_EQ(QM_GetDeviceListFromCoreNumber(5, same.data(), same.data(), 3), 3u);
    EXPECT_EQ(same, mixed) << "nothing copied onto itself";
}

// Both lists are judged together. Names on more than one core give 61, whether they clash within a
// list or between the two; 63 comes when no core is found. 1 is success.
TEST_F(Helpers, MemberAndSpareListsMustNameOneCore) {
    const std::vector<char> core1 = List({"//./Core1/Route0/Device1", "//./Core1/Route0/Device2"});
    const std::vector<char> core2 = List({"//./Core2/Route0/Device4"});
    const std::vector<char> spanning = List({"//./Core2/Route0/Device1", "//./Core5/Route0/Device2"});
    const std::vector<char> noCore = List({"Disk1"});
    struct Case {
        const char* name;
        const std::vector<char>* members;
        // The counts limit how many entries are read: the last row uses 1 of the 2 names as
        // members, and a count of 0 makes a filled list count as none.
        uint32_t memberCount;
        const std::vector<char>* spares;
        uint32_t spareCount;
        uint32_t status;
        uint32_t core;
    } cases[] = {
        {"members on Core2 and Core5", &spanning, 2, nullptr, 0, 61, 0},
        {"members on Core1, spares on Core2", &core1, 2, &core2, 1, 61, 0},
        {"no list", nullptr, 0, nullptr, 0, 63, 0},
        {"counts 0", &core1, 0, &core2, 0, 63, 0},
        {"lists missing", nullptr, 2, nullptr, 1, 63, 0},
        {"a name without a core", &noCore, 1, nullptr, 0, 63, 0},
        {"spares spanning cores", &core1, 2, &spanning, 2, 61, 0},
        {"members on Core1", &core1, 2, nullptr, 0, 1, 1},
        {"members and spares on Core1", &core1, 1, &core1, 2, 1, 1},
    };
    const QM_Core_Info info = Info(1);
    for (const Case& c : cases) {
        // Reset for each row, so that the core of an earlier row cannot pass for this one's
        // result.
        uint32_t core = 0;
        EXPECT_EQ(QM_ValidateCoreDeviceLists(&info, c.memberCount, c.spareCount, c.members ? c.members->data() : nullptr,
                                             c.spares ? c.spares->data() : nullptr, &core),
                  QMTL_STATUS(c.status))
            << c.name;
        EXPECT_EQ(core, c.core) << c.name;
    }
}

// The searches get an id and no core number. The known ids belong to core 2, so the record must
// name that core although core 6 is present too.
TEST_F(Helpers, IdSearchesProbeEachCoreOnceAndReportWhereTheDeviceIs) {
    core.AddCore(2).image = zd::ExampleImage().Bytes();
    core.AddCore(6).image = zd::ConfigImage(1).Bytes();
    QM_Core_Info where{};
    char name[QM_DEVICE_NAME_SIZE] = {};
    EXPECT_EQ(QM_APIGetPhysicalDeviceNameFromID(&where, zd::kExampleDisk2, name), QMTL_STS_SUCCESS);
    EXPECT_STREQ(name, "//./Core2/Route0/Device2 ");
    EXPECT_EQ(where.CoreNumber, 2u);
    EXPECT_STREQ(where.NodeName, ".");
    EXPECT_STREQ(where.CoreName, "Core2");

    EXPECT_EQ(QM_APIGetLogicalDeviceNameFromID(&where, zd::kExampleArray, name), QMTL_STS_SUCCESS);
    EXPECT_STREQ(name, "//./Core2/Route0/Device1 ");
    EXPECT_EQ(QM_APIGetControllerCoreInfoFromID(&where, zd::kExampleController, name), QMTL_STS_SUCCESS);
    EXPECT_STREQ(name, "ZA0241");

    // Without clearing the log, the probes of the successful searches above would be counted
    // below.
    core.events.clear();
    core.requests.clear();
    EXPECT_EQ(QM_APIGetPhysicalDeviceNameFromID(&where, 0x4242, name), QMTL_STS_PHYSICAL_DEVICE_NOT_FOUND);
    EXPECT_EQ(core.Requests(0x12).size(), 2u) << "each present core probed once";
    // Each kind of search has its own not-found status, so a caller cannot test for one common
    // value.
    EXPECT_EQ(QM_APIGetLogicalDeviceNameFromID(&where, 0x4242, name), QMTL_STS_LOGICAL_DEVICE_NOT_FOUND);
    EXPECT_EQ(QM_APIGetControllerCoreInfoFromID(&where, 0x4242, name), QMTL_STATUS(QM_STS_CONTROLLER_DEVICE_NOT_FOUND));
    core.requests.clear();
    EXPECT_EQ(QM_APIGetPhysicalDeviceNameFromID(&where, 0, name), QMTL_STS_PHYSICAL_DEVICE_NOT_FOUND);
    EXPECT_TRUE(core.requests.empty()) << "id 0 is never looked for";
}

// The id joins two 32-bit draws: the high half is the draw for 0, the low half the draw for the
// lower 16 bits of the high half. Both depend on core.now, so each half can be recomputed here.
TEST_F(Helpers, RandomIdsComeFromTwoSeededDraws) {
    core.now = 5000;
    const uint64_t a = QM_Rand64Number();
    EXPECT_EQ(QM_Rand64Number(), a) << "same second, same id";
    const uint32_t high = static_cast<uint32_t>(a >> 32);
    EXPECT_EQ(static_cast<uint32_t>(a), QM_Rand32Number(high & 0xFFFF));
    EXPECT_EQ(high, QM_Rand32Number(0));
    core.now = 5001;
    EXPECT_NE(QM_Rand64Number(), a) << "reseeded with the time";
}

// Core 1 is present in each of these tests with the example configuration, whose generation the
// command blocks carry.
class DebugTrace : public Helpers {
protected:
    void SetUp() override {
        Helpers::SetUp();
        core.AddCore(1).image = zd::ExampleImage().Bytes();
    }
};

TEST_F(DebugTrace, ControlCommandsAre512ByteBlocksOfTheirCode) {
    const QM_Core_Info info = Info(1);
    struct Case {
        int flag;
        uint32_t command;
    } cases[] = {{1, 19}, {0, 20}, {3, 21}, {2, 22}};
    for (const Case& c : cases) {
        EXPECT_EQ(QM_DebugTrace(&info, c.flag), 0);
        const std::vector<uint8_t>& block = core.At(1).commands.back();
        ASSERT_EQ(block.size(), 512u);
        uint32_t command;
        memcpy(&command, block.data(), 4);
        EXPECT_EQ(command, c.command);
        // The first 32 bytes are left out because they hold the command and, from byte 8, the
        // configuration generation.
        EXPECT_EQ(std::vector<uint8_t>(block.begin() + 32, block.end()), std::vector<uint8_t>(480, 0));
    }
    // An unknown flag returns 0 just as a sent command does, so the request count is needed to
    // tell the two apart.
    const size_t before = core.requests.size();
    EXPECT_EQ(QM_DebugTrace(&info, 5), 0);
    EXPECT_EQ(core.requests.size(), before) << "nothing opened or sent";
    const QM_Core_Info absent = Info(4);
    EXPECT_EQ(QM_DebugTrace(&absent, 1), QMTL_STS_INVALID_CORE_HANDLE);
}

TEST_F(DebugTrace, AStaleWriteIsRepeatedWithAFreshConfigurationThreeTimesAtMost) {
    const QM_Core_Info info = Info(1);
    int refusals = 2;
    std::vector<uint64_t> generations;
    // The hook gets the status a transfer would have and returns the one to report. Reads and
    // writes of other sizes pass unchanged, so just the command blocks are counted and refused.
    core.transferStatus = [&](int, bool isRead, uint64_t, uint32_t bytes, QMTL_Status status) {
        if (isRead || bytes != 512) return status;
        // The block is recorded before the hook runs, so back() is the one being judged. Byte 8
        // holds its generation, small enough here to fit one byte.
        generations.push_back(core.At(1).commands.back()[8]);
        // The core refused it as stale: its configuration moved on meanwhile.
        if (refusals-- > 0) {
            core.At(1).image[52] += 1;
            return QMTL_STATUS(QM_STS_INVALID_GENERATION_NUMBER);
        }
        return status;
    };
    EXPECT_EQ(QM_DebugTrace(&info, 1), 0);
    // Refused with 5 and 6, accepted with 7: a retry that kept the old configuration would have
    // sent 5 again.
    EXPECT_EQ(generations, (std::vector<uint64_t>{5, 6, 7}));

    // The hook holds refusals by reference, so this arms it again. The third refusal ends the
    // attempts and its status reaches the caller.
    refusals = 100;
    generations.clear();
    EXPECT_EQ(QM_DebugTrace(&info, 1), int32_t(QM_STS_INVALID_GENERATION_NUMBER));
    EXPECT_EQ(generations.size(), 3u);
}

TEST_F(DebugTrace, StateAndEntriesComeFromStagedReads) {
    const QM_Core_Info info = Info(1);
    // Five words, 10 to 14: the first must arrive as NextDebugTraceEntry and the last as
    // TraceBufferSize, which pins both ends of the record.
    std::vector<uint8_t> state(20);
    for (uint32_t i = 0; i < 5; ++i) {
        const uint32_t word = i + 10;
        memcpy(state.data() + 4 * i, &word, 4);
    }
    core.At(1).answers[QM_CMD_DEBUG_TRACE_GET_STATE] = state;
    std::vector<uint8_t> entry(256, 0);
    strcpy(reinterpret_cast<char*>(entry.data()), "trace %d %x\n");
    // The arguments start at byte 224, behind the room for the format string; this low byte makes
    // the first one 7.
    entry[224] = 7;
    core.At(1).answers[QM_CMD_DEBUG_TRACE_GET_NEXT] = entry;

    QM_DebugTraceState s{};
    EXPECT_EQ(QM_DebugTraceGetState(&info, &s), 0);
    EXPECT_EQ(s.NextDebugTraceEntry, 10u);
    EXPECT_EQ(s.TraceBufferSize, 14u);
    QM_ReturnedDebugTrace t{};
    EXPECT_EQ(QM_DebugTraceGetTraceItem(&info, &t), 0);
    EXPECT_STREQ(t.FormatString, "trace %d %x\n");
    EXPECT_EQ(t.args[0], 7u);
    EXPECT_EQ(core.Requests(0x2A).back().Word(32), uint32_t(QM_CMD_DEBUG_TRACE_GET_NEXT));

    // A failed read reports its status and leaves the caller's record alone.
    core.At(1).answers.erase(QM_CMD_DEBUG_TRACE_GET_STATE);
    QM_DebugTraceState untouched;
    // A known pattern, so that even a zeroing write by the failed call would show.
    memset(&untouched, 0x5A, sizeof(untouched));
    EXPECT_EQ(QM_DebugTraceGetState(&info, &untouched), int32_t(QMTL_STS_FAILURE));
    EXPECT_EQ(untouched.NextDebugTraceEntry, 0x5A5A5A5Au);
    const QM_Core_Info absent = Info(7);
    EXPECT_EQ(QM_DebugTraceGetTraceItem(&absent, &t), QMTL_STS_INVALID_CORE_HANDLE);
}

}  // namespace
