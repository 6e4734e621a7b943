// The loop on an injected clock: time passes only in the service's waits.
#include <gtest/gtest.h>
#include <signal.h>

#include "app.h"
#include "external_modules.h"
#include "service_helpers.h"
#include "zd/service_fixture.h"

namespace {

using zd::FakeServiceClock;
using zd::FakeServiceLibrary;
using zd::ServiceRoot;
using zd::UtcTime;

// Every event in these tests is this line, so tests tell events apart by their number and time,
// not by their text.
const char kLine[] = "00001: [00] (01015) CR - Array 2 has gone critical. (2)(0)(0)(0)(0)(0)(0)(0)\n";

class Loop : public testing::Test {
protected:
    void SetUp() override {
        library.cores = {1};
        // This result makes the start write one "error 8" line to the log, which the tests count
        // ahead of their events.
        library.configResult = 8;
    }
    // Arguments may change the global DebugLevel, so it is restored after each run.
    int Run(std::vector<std::string> arguments = {}) {
        App app(clock);
        const int status = app.Run(arguments);
        DebugLevel = kDefaultDebugLevel;
        return status;
    }
    // Each pass asks core 1 once.
    size_t Passes() const { return library.messageCalls.size(); }

    ServiceRoot root;
    FakeServiceLibrary library;
    FakeServiceClock clock{UtcTime(2024, 3, 10, 10, 30)};
};

// Waits last 5 s, so passes fall at 5 and 10 s. The stop cuts the third wait short at 12 s, and
// one more pass follows before the loop ends.
TEST_F(Loop, StopEndsTheLoopAfterItsWaitAndPass) {
    clock.Request(12000, SIGTERM);
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Passes(), 3u);
    EXPECT_EQ(clock.ElapsedMs(), 12000);
}

TEST_F(Loop, InterruptStopsToo) {
    clock.Request(1, SIGINT);
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Passes(), 1u);
}

TEST_F(Loop, PauseWaitsUntilContinue) {
    library.messages[1] = {kLine, kLine};
    clock.Request(7000, SIGTSTP);
    clock.Request(23000, SIGCONT);
    clock.Request(31000, SIGTERM);
    EXPECT_EQ(Run(), 0);
    // Passes at 5 s, then none while paused, then at 23, 28 and 31 s.
    EXPECT_EQ(Passes(), 4u);
    // Events queued during the pause arrive one per pass after it.
    const std::vector<std::string> log = root.LogTexts();
    // Entry 0 is the configuration line from the start; the two events follow it.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1], "[Controller Group 1] Array 2 has gone critical.");
    EXPECT_EQ(log[2], "[Controller Group 1] Array 2 has gone critical.");
}

// A paused service makes no pass even when told to stop, unlike a running one, which makes a last
// one.
TEST_F(Loop, StopWhilePausedEndsAfterTheWait) {
    clock.Request(1000, SIGTSTP);
    clock.Request(8000, SIGTERM);
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Passes(), 0u);
    EXPECT_EQ(clock.ElapsedMs(), 8000);
}

// If the stop alone were taken, there would be one final pass. Zero passes show that the pause was
// taken too.
TEST_F(Loop, RequestsArrivingTogetherAreAllTaken) {
    clock.Request(100, SIGTSTP);
    clock.Request(100, SIGTERM);
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(Passes(), 0u);
}

TEST_F(Loop, NothingTheLibraryDoesEndsTheService) {
    library.throwFromUserMessage = true;
    clock.Request(20000, SIGTERM);
    EXPECT_EQ(Run(), 0);
    // Passes at 5, 10, 15 and 20 s: each one throws, and the loop still goes on to the next.
    EXPECT_EQ(Passes(), 4u);
}

TEST_F(Loop, InstallEndsBeforeAnythingIsRead) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(Run({"INSTALL"}), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Installing Service...\nService install failed, with error -1\n");
    // Still 0 because the configuration was never asked for; a normal start asks with a size of
    // 131072.
    EXPECT_EQ(library.configSize, 0u);
    EXPECT_EQ(Passes(), 0u);
    EXPECT_EQ(clock.waits, 0);
    EXPECT_FALSE(root.ConfigExists());
}

TEST_F(Loop, StartRecordsTheConfigurationThenLoops) {
    clock.Request(1, SIGTERM);
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(library.configSize, 131072u);
    EXPECT_EQ(root.LogTexts(), std::vector<std::string>{"Unable to obtain information from the core (error 8), "
                                                        "cannot determine if configuration has changed"});
}

TEST_F(Loop, UnboundLibraryReadsNothing) {
    // Empties the table after the fixture has filled it. An unbound call answers 0, so the log
    // says error 0 instead of the fixture's 8.
    ZdvbApi = ZdvbApiTable();
    clock.Request(6000, SIGTERM);
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(root.LogTexts(), std::vector<std::string>{"Unable to obtain information from the core (error 0), "
                                                        "cannot determine if configuration has changed"});
}

TEST_F(Loop, LogLineCarriesLocalDateAndTime) {
    library.messages[1] = {kLine};
    // The stop comes just as the first 5 s wait ends. The pass after it still delivers the event,
    // stamped five seconds later than the line from the start.
    clock.Request(5000, SIGTERM);
    EXPECT_EQ(Run(), 0);
    const std::string log = root.ReadLog();
    EXPECT_NE(log.find("2024-03-10 10:30:00 - Unable to obtain"), std::string::npos) << log;
    EXPECT_NE(log.find("2024-03-10 10:30:05 - [Controller Group 1] Array 2 has gone critical.\n"), std::string::npos)
        << log;
}

}  // namespace
