// The service with its real library: zd_service's code on an injected clock, the built
// libzdvbapi.so bound by name, and a scripted core behind that library's own copy of the
// management library.  What the cores answer reaches the log and the configuration file;
// what the service asks for reaches the cores as command blocks.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>
#include <string>
#include <vector>

#include "api_support.h"
#include "app.h"
#include "external_modules.h"
#include "message_support.h"
#include "zd/library_seam.h"
#include "zd/service_fixture.h"

namespace {

using apitest::Bytes;
using apitest::IdBytes;
using apitest::Image;
using apitest::Word;
using msgtest::MessageAnswer;
using zd::FakeServiceClock;
using zd::UtcTime;

// Disk and array ids are 64-bit. The array id turns up again below as the hex id of a schedule
// entry and as the id bytes of the block that core 1 receives.
constexpr uint64_t kDiskA = 0x1000000000000a01, kDiskB = 0x1000000000000b02;
constexpr uint64_t kArray = 0x0000000200000010;

// Splits the text the way the log is expected to hold it, one entry per line. getline alone drops
// the empty piece after a final line feed, so "a\nb\n" would give two lines where the log has
// three. An empty text gives no lines at all.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) lines.push_back(line);
    // A text ending in a line feed ends in one empty piece.
    if (!text.empty() && text.back() == '\n') lines.push_back("");
    return lines;
}

// Every test starts with core 1 at generation 6, holding two disks and one array built on both.
// The seam is made from both the library handle and the scripted core, so it has to go before the
// handle is closed.
class ServiceWithLibrary : public testing::Test {
protected:
    void SetUp() override {
        std::string message;
        ASSERT_TRUE(BindServiceLibrary(ZDVBAPI_PATH, message)) << message;
        // RTLD_NOLOAD loads nothing: it yields a handle only if the bind above has already brought
        // the library in, so the seam works on the very copy the service calls. The handle is a
        // reference of its own and needs its own dlclose.
        handle = dlopen(ZDVBAPI_PATH, RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(handle, nullptr);
        seam = std::make_unique<zd::LibrarySeam>(handle, core);
        ASSERT_TRUE(seam->Found());
        SetGeneration(6);
    }
    void TearDown() override {
        // The bound function table is emptied before the handle is closed, so no entry is left
        // pointing into the library. The two checks then catch device nodes and allocations that a
        // test's calls did not give back.
        ZdvbApi = ZdvbApiTable();
        EXPECT_EQ(core.OpenDescriptors(), 0u) << "a node was left open";
        EXPECT_EQ(seam->OutstandingAllocations(), 0);
        seam.reset();
        if (handle != nullptr) dlclose(handle);
    }

    // Core 1 is added on the first call only. Later calls replace its image in place, which is how
    // a test moves the same core to a new generation between two runs of the service.
    void SetGeneration(uint64_t generation) {
        if (!hasCore1) core.AddCore(1);
        hasCore1 = true;
        core.At(1).image = Image(generation, {{kDiskA, 1}, {kDiskB, 2}}, {{kArray, 2, {{kDiskA, 1}, {kDiskB, 2}}}});
    }

    // Each call is a complete start and stop of the service with a new App. What one run knows of
    // an earlier one can therefore come only from the files under root. The stop is a SIGTERM due
    // atMs milliseconds after start on the fake clock.
    void RunUntil(time_t start, int64_t atMs, const std::vector<std::string>& arguments = {"-debug"}) {
        FakeServiceClock clock(start);
        clock.Request(atMs, SIGTERM);
        App app(clock);
        EXPECT_EQ(app.Run(arguments), 0);
    }

    // The read positions of the user-message reads a core was asked for, in order.
    std::vector<uint32_t> MessageReads(uint32_t number) {
        std::vector<uint32_t> positions;
        // Node names count from 0 and cores from 1, so core 1 is /dev/zdcfg0. Below, 0x2A is the
        // SCSI WRITE(10) opcode. The size test comes before the words are read because the last
        // one, at byte 36, needs 40 bytes.
        const std::string node = "/dev/zdcfg" + std::to_string(number - 1);
        for (const zd::ScsiRequest& r : core.requests) {
            if (r.node == node && r.cdb[0] == 0x2A && r.data.size() >= 40 && r.Word(0) == QM_CMD_WRITE_PART_OF_READ &&
                r.Word(32) == QM_CMD_GET_USER_MESSAGES) {
                positions.push_back(r.Word(36));
            }
        }
        return positions;
    }

    zd::ServiceRoot root;
    zd::ScriptedCore core;
    void* handle = nullptr;
    std::unique_ptr<zd::LibrarySeam> seam;
    bool hasCore1 = false;
};

TEST_F(ServiceWithLibrary, TheConfigurationIsRecordedOncePerGeneration) {
    const std::string configuration = zd::EveryCoreString();
    ASSERT_NE(configuration.find("GE: 6"), std::string::npos);
    RunUntil(UtcTime(2024, 3, 12, 9, 30), 1);
    std::vector<std::string> expected = {"Dumping current configuration to log file"};
    for (const std::string& line : Lines(configuration)) expected.push_back(line);
    // The whole log is compared, so starting and stopping the service must add no line of its own
    // around the record.
    EXPECT_EQ(root.LogTexts(), expected);
    EXPECT_EQ(root.ReadConfig(), "[QMConfigFile]\nLastKnownGeneration=6\n");
    EXPECT_EQ(root.ConfigMode(), 0600u);

    // The same generation again: one line.
    RunUntil(UtcTime(2024, 3, 12, 9, 40), 1);
    std::vector<std::string> log = root.LogTexts();
    ASSERT_EQ(log.size(), expected.size() + 1);
    EXPECT_EQ(log.back(), "Current generation of array data has been stored in the log file");

    // A new generation is recorded in full.
    SetGeneration(7);
    RunUntil(UtcTime(2024, 3, 12, 9, 50), 1);
    log = root.LogTexts();
    // With n expected lines, the first record fills indexes 0 to n-1 and the single line of the
    // second run is n. The new heading is therefore at n+1, and a size above n+2 proves that at
    // least one configuration line follows it.
    ASSERT_GT(log.size(), expected.size() + 2);
    EXPECT_EQ(log[expected.size() + 1], "Dumping current configuration to log file");
    EXPECT_EQ(root.ReadConfig(), "[QMConfigFile]\nLastKnownGeneration=7\n");
}

TEST_F(ServiceWithLibrary, ACoreThatCannotBeReadGivesItsStatus) {
    // The core's node answers, its configuration read does not.
    core.At(1).image.clear();
    // Returning false leaves a command to the scripted core, returning true means it has been
    // answered here. Only READ(10) commands, opcode 0x28, with a nonzero lowest address byte are
    // failed, so the library still finds the core.
    core.intercept = [](const std::string&, sg_io_hdr_t& header) {
        if (header.cmdp[0] != 0x28 || header.cmdp[5] == 0) return false;  // the channel hand-out passes
        zd::ScriptedCore::CheckCondition(header, 0x4, 0x44);
        return true;
    };
    RunUntil(UtcTime(2024, 3, 12, 9, 30), 1);
    const std::vector<std::string> log = root.LogTexts();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "Unable to obtain information from the core (error 3), cannot determine if configuration has "
                      "changed");
    // No generation is stored after a failed read, so nothing marks this configuration as already
    // recorded.
    EXPECT_FALSE(root.ConfigExists());
}

TEST_F(ServiceWithLibrary, EventsOfEveryCoreAreReadInTurnFromTheirPositions) {
    core.AddCore(2).image = Image(3, {}, {});
    // The first number of an answer is the position the next read starts from: after this 8, core
    // 1 is asked from 8. The flag tells whether a message came with it.
    core.At(1).answers[QM_CMD_GET_USER_MESSAGES] = MessageAnswer(8, true, 1015, 7, {2});
    core.At(2).answers[QM_CMD_GET_USER_MESSAGES] = MessageAnswer(3, false);
    FakeServiceClock clock(UtcTime(2024, 3, 12, 9, 30));
    App app(clock);
    app.Pass();
    EXPECT_EQ(root.LogTexts(), std::vector<std::string>{"[Controller Group 1] Array 2 has gone critical."});
    EXPECT_EQ(MessageReads(1), std::vector<uint32_t>{0});
    EXPECT_TRUE(MessageReads(2).empty()) << "one event per pass";

    // Nothing more waits: core 2 is asked first, then core 1 from where its read ended.
    core.At(1).answers[QM_CMD_GET_USER_MESSAGES] = MessageAnswer(8, false);
    app.Pass();
    EXPECT_EQ(root.LogTexts().size(), 1u);
    EXPECT_EQ(MessageReads(1), (std::vector<uint32_t>{0, 8}));
    EXPECT_EQ(MessageReads(2), std::vector<uint32_t>{0});
    // The earlier answer of core 2 carried no message but still moved its position to 3, so this
    // read starts there and not at 0.
    core.At(2).answers[QM_CMD_GET_USER_MESSAGES] = MessageAnswer(4, true, 1014, 3, {9});
    app.Pass();
    EXPECT_EQ(MessageReads(2), (std::vector<uint32_t>{0, 3}));
    EXPECT_EQ(root.LogTexts().back(), "[Controller Group 2] Array 9 has been deleted.");
    EXPECT_EQ(app.Events.Cores(), (std::vector<std::string>{"1", "2"}));
}

TEST_F(ServiceWithLibrary, AScheduledCheckReachesCoreOneAndTheOneTimeEntryGoes) {
    // The stored generation equals that of the fixture's image. The day field "x" has no meaning
    // for a one-time entry.
    root.WriteConfig("[QMConfigFile]\nLastKnownGeneration=6\nConsistencyCheck=[0x0000000200000010]One Time Only,x,11AM;\n");
    // From 10:58 for five minutes: the hour changes at 11:00.
    RunUntil(UtcTime(2024, 3, 12, 10, 58), 5 * 60 * 1000);
    std::vector<std::vector<uint8_t>> manages;
    for (const std::vector<uint8_t>& block : core.At(1).commands) {
        if (Word(block, 0) == QM_CMD_MANAGE) manages.push_back(block);
    }
    ASSERT_EQ(manages.size(), 1u);
    // The manage parameters begin at byte 32 of the block: the operation first, then at byte 36
    // the 16 id bytes. Flags is found by adding its offset in the structure to 32.
    EXPECT_EQ(Word(manages[0], 32), uint32_t(QM_CHECK_REDUNDANCY));
    EXPECT_EQ(Bytes(manages[0], 36, 16), IdBytes(kArray, 2));
    EXPECT_EQ(Word(manages[0], 32 + offsetof(QM_CW_ManageLogicalDevice, Flags)), 0u);
    EXPECT_EQ(Word(manages[0], 16), 0u) << "the service does not wait for the check";
    // Once the last entry is gone the key stays, with the value False. The default "missing" would
    // show up if the key itself had been removed.
    EXPECT_EQ(ReadKey("ConsistencyCheck", "missing"), "False");
}

}  // namespace
