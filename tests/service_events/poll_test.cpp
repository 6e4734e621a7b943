// The poll: cores asked in turn, at most one event per pass.
#include <gtest/gtest.h>

#include "external_modules.h"
#include "qm_globalstatuscodes.h"
#include "zd_event.h"
#include "zd/service_fixture.h"

namespace {

using zd::FakeServiceLibrary;

// Builds a line that ParseData accepts, with param as its first parameter, so a test can tell from
// Param[0] which event it got.
std::string Line(int index, const char* text, int param) {
    char line[256];
    std::snprintf(line, sizeof line, "%05d: [00] (01015) CR - %s (%d)(0)(0)(0)(0)(0)(0)(0)\n", index, text, param);
    return line;
}

// Core 1 gives 1, core 2 gives 4, and core 1 then gives 2. In the fourth pass core 2 has nothing
// left, so core 1 delivers 3 in the same pass.
TEST(Poll, CoresTakeTurns) {
    FakeServiceLibrary library;
    library.cores = {1, 2};
    library.messages[1] = {Line(1, "a", 1), Line(2, "b", 2), Line(3, "c", 3)};
    library.messages[2] = {Line(1, "d", 4)};
    ZDEventHelper helper;
    std::vector<std::pair<uint32_t, uint32_t>> delivered;  // core, parameter
    // Six passes for four events: the last two must come back empty rather than repeat anything.
    for (int pass = 0; pass < 6; ++pass)
        if (auto event = helper.GetNewEvent()) delivered.push_back({event->Core, event->Param[0]});
    EXPECT_EQ(delivered, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 1}, {2, 4}, {1, 2}, {1, 3}}));
    EXPECT_EQ(library.coreInstanceCalls, 1);
    // Sequence numbers travel in and out per core.
    ASSERT_GE(library.messageCalls.size(), 5u);
    EXPECT_EQ(library.messageCalls[0].core, 1u);
    EXPECT_EQ(library.messageCalls[0].sequence, 0u);
    EXPECT_EQ(library.messageCalls[1].core, 2u);
    EXPECT_EQ(library.messageCalls[2].core, 1u);
    // Core 1's second request carries the 1 left by its first message, unaffected by the request
    // to core 2 in between.
    EXPECT_EQ(library.messageCalls[2].sequence, 1u);
}

TEST(Poll, EachCoreAskedOncePerPass) {
    FakeServiceLibrary library;
    library.cores = {1, 2, 5};
    ZDEventHelper helper;
    EXPECT_FALSE(helper.GetNewEvent());
    ASSERT_EQ(library.messageCalls.size(), 3u);
    EXPECT_EQ(library.messageCalls[2].core, 5u);
    EXPECT_EQ(helper.Cores(), (std::vector<std::string>{"1", "2", "5"}));
}

// "garbage" has no blanks, so ParseData refuses it. The pass does not end there but goes on to
// core 2, hence two requests for one event.
TEST(Poll, UnparsableLineIsDroppedAndTheNextCoreAsked) {
    FakeServiceLibrary library;
    library.cores = {1, 2};
    library.messages[1] = {"garbage"};
    library.messages[2] = {Line(1, "x", 9)};
    ZDEventHelper helper;
    const auto event = helper.GetNewEvent();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->Core, 2u);
    EXPECT_EQ(library.messageCalls.size(), 2u);
}

TEST(Poll, FailedReadsGiveNoEvent) {
    FakeServiceLibrary library;
    library.cores = {1, 2};
    library.messageResult[1] = QM_STS_INVALID_CORE_HANDLE;
    library.messageResult[2] = QM_STS_NO_USER_MESSAGE;
    ZDEventHelper helper;
    for (int pass = 0; pass < 3; ++pass) EXPECT_FALSE(helper.GetNewEvent());
    // Three passes over two cores: a core that failed is still asked in each later pass.
    EXPECT_EQ(library.messageCalls.size(), 6u);
}

// The exception must be caught inside GetNewEvent; if it got out, the test itself would fail.
TEST(Poll, ExceptionInTheLibraryIsNoEvent) {
    FakeServiceLibrary library;
    library.cores = {1};
    library.messages[1] = {Line(1, "x", 1)};
    library.throwFromUserMessage = true;
    ZDEventHelper helper;
    EXPECT_FALSE(helper.GetNewEvent());
}

TEST(Poll, DiscoveryRetriedUntilACoreIsFound) {
    FakeServiceLibrary library;
    library.coreInstancesResult = 0;
    ZDEventHelper helper;
    EXPECT_FALSE(helper.GetNewEvent());
    EXPECT_FALSE(helper.GetNewEvent());
    // While no core is known, each pass repeats the discovery. Once one is found, the list is kept
    // and the count stays at three.
    EXPECT_EQ(library.coreInstanceCalls, 2);
    library.coreInstancesResult = 1;
    library.cores = {3};
    library.messages[3] = {Line(1, "x", 1)};
    const auto event = helper.GetNewEvent();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->Core, 3u);
    EXPECT_EQ(library.coreInstanceCalls, 3);
    // Cores found later are not seen.
    library.cores = {3, 4};
    helper.GetNewEvent();
    EXPECT_EQ(library.coreInstanceCalls, 3);
}

TEST(Poll, WideTextBecomesBytes) {
    // Four bytes per character, lowest byte first. The third character is zero and ends the text,
    // so the incomplete "c" behind it must not appear.
    const unsigned char wide[] = {'A', 0, 0, 0, 'b', 0, 0, 0, 0, 0, 0, 0, 'c', 0};
    EXPECT_EQ(ConvertFromUnicode(wide, sizeof wide), "Abc");
}

}  // namespace
