// The log file and the system event log.
#include <gtest/gtest.h>

#include "app.h"
#include "service_helpers.h"
#include "zd/service_fixture.h"

namespace {

using zd::FakeServiceClock;
using zd::FakeServiceLibrary;
using zd::ServiceRoot;

// Made by hand, without the parser. The parameters run from 2 to 9, all different, so a sink that
// mixes up their order is caught.
ZDEvent Event(int priority, uint32_t core = 1) {
    ZDEvent e;
    e.ErrorNumber = 1015;
    e.mErrorPriority = priority;
    e.mErrorDescription = "Array 2 has gone critical.";
    e.Core = core;
    for (uint32_t i = 0; i < 8; ++i) e.Param[i] = i + 2;
    return e;
}

class Sinks : public testing::Test {
protected:
    // Delivers one event through a fresh App and returns what was printed. Level 0 is needed for
    // the "[Debug]:" lines to appear. DebugLevel is global, so it is put back to the default for
    // the tests that follow.
    std::string Debug(const ZDEvent& event) {
        DebugLevel = 0;
        testing::internal::CaptureStdout();
        App app(clock);
        app.DeliverEvent(event);
        const std::string out = testing::internal::GetCapturedStdout();
        DebugLevel = kDefaultDebugLevel;
        return out;
    }
    ServiceRoot root;
    FakeServiceLibrary library;
    FakeServiceClock clock{zd::UtcTime(2024, 3, 10, 23, 59, 58)};
};

// A priority is tested as a bit: 3 becomes 1 shifted left by 3, or 0x8. The event log's default
// mask 0x1C holds bits 2, 3 and 4 and so lets it pass, while the default mail mask is 0 and stops
// it. The log file has no mask and takes the event regardless.
TEST_F(Sinks, DefaultsLogAndPassCriticalToEventLogOnly) {
    const std::string out = Debug(Event(3));
    EXPECT_EQ(out,
              "[Debug]:Sending event \"[Controller Group 1] Array 2 has gone critical.\" to the log...\n"
              "[Debug]:Sending event to the System Event Log...\n"
              "[Debug]:Email:Priority 0x8 not in 0x0\n");
    EXPECT_EQ(root.ReadLog(), "2024-03-10 23:59:58 - [Controller Group 1] Array 2 has gone critical.\n");
    ASSERT_EQ(library.errorLogs.size(), 1u);
    EXPECT_EQ(library.errorLogs[0].number, 1015u);
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(library.errorLogs[0].params[i], i + 2);
}

// Priority 0 is bit 0x1, which 0x1C lacks. The log file still gets the event.
TEST_F(Sinks, LowEventNotPassedToEventLog) {
    const std::string out = Debug(Event(0, 2));
    EXPECT_NE(out.find("[Debug]:EventLog:Priority 0x1 not in 0x1C\n"), std::string::npos) << out;
    EXPECT_TRUE(library.errorLogs.empty());
    EXPECT_EQ(root.LogTexts(), std::vector<std::string>{"[Controller Group 2] Array 2 has gone critical."});
}

// Mask 1 admits priority 0, which the default mask holds back. Mask 0 then stops even priority 4,
// so the count stays at one.
TEST_F(Sinks, EventLogFlagsFromTheFileAtEachEvent) {
    root.WriteConfig("[QMConfigFile]\nEventLogSignalFlags=1\n");
    Debug(Event(0));
    EXPECT_EQ(library.errorLogs.size(), 1u);
    root.WriteConfig("[QMConfigFile]\nEventLogSignalFlags=0\n");
    Debug(Event(4));
    EXPECT_EQ(library.errorLogs.size(), 1u);
}

TEST_F(Sinks, SuspendedMailIsNotSent) {
    // 31 sets all five priority bits, so the mask would let the mail through and only the
    // suspension holds it back.
    root.WriteConfig("[QMConfigFile]\nMessagesSuspended=TRUE\nMailSignalFlags=31\n");
    const std::string out = Debug(Event(3));
    EXPECT_NE(out.find("[Debug]:Messages are suspended, no email sent...\n"), std::string::npos) << out;
    EXPECT_EQ(root.LogTexts().size(), 1u);
}

// The server name is looked at before the destination address, so the second delivery gets one
// step further. Each delivery writes the event first and its mail error after it, which puts the
// errors at positions 1 and 3.
TEST_F(Sinks, MissingMailSettingsAreLogged) {
    root.WriteConfig("[QMConfigFile]\nMailSignalFlags=31\n");
    Debug(Event(0));
    root.WriteConfig("[QMConfigFile]\nMailSignalFlags=31\nMailServerName=127.0.0.1\n");
    const std::string out = Debug(Event(0));
    EXPECT_NE(out.find("[Debug]:Sending event to a user via email...\n"), std::string::npos);
    const std::vector<std::string> log = root.LogTexts();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[1], "No SMTP Mail Server Specified");
    EXPECT_EQ(log[3], "No destination email address specified");
}

TEST_F(Sinks, LogFileFollowsSettingAndFailuresAreSilent) {
    root.WriteConfig("[QMConfigFile]\nLogFile=other.log\n");
    Debug(Event(3));
    EXPECT_EQ(root.LogTexts("other.log").size(), 1u);
    root.WriteConfig("[QMConfigFile]\nLogFile=missing/dir.log\n");
    Debug(Event(3));  // nothing to check but that it goes on
    // One event log entry from each delivery: the log file that could not be opened did not keep
    // the second event from the next sink.
    EXPECT_EQ(library.errorLogs.size(), 2u);
}

// Codes without a text of their own are shown in decimal and in hexadecimal, so 535 appears as
// 0x217. Code 0 gets no special treatment.
TEST_F(Sinks, MailErrorLines) {
    App app(clock);
    const std::pair<int, const char*> cases[] = {
        {102, "Mail Error - Mail Server disconnected"},
        {103, "Mail Error - Unable to resolve address"},
        {503, "Mail Error - SMTP server requires authentication and none given, or incorrect authentication provided."},
        {535, "Mail Error - Unknown error status 535[0x217]"},
        {0, "Mail Error - Unknown error status 0[0x0]"},
        {7, "Mail Error - Unknown error status 7[0x7]"}};
    for (const auto& [code, line] : cases) app.MailErrorStatus(code);
    const std::vector<std::string> log = root.LogTexts();
    ASSERT_EQ(log.size(), 6u);
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(log[i], cases[i].second);
}

// A machine that stops answering leaves one line per outage in the log, for each core and for
// the discovery of the cores; a core that answers again is told anew when it next stops.
TEST_F(Sinks, ACoreThatDoesNotAnswerInTimeIsLoggedOncePerOutage) {
    // One App serves all ten passes, because what it remembers of an outage has to carry over from
    // one pass to the next.
    App app(clock);
    const std::string one = "[Controller Group 1] the device did not answer in time";
    const std::string two = "[Controller Group 2] the device did not answer in time";
    const std::string finding = "Finding the cores - the device did not answer in time";
    struct Step {
        // 0 stands for the discovery of the cores; other numbers are the cores themselves.
        std::set<uint32_t> frozen;
        std::vector<std::string> logged;  // the whole log after the pass
    };
    // A repeated outage adds no line, so the log grows only when something newly stops. With {1,
    // 2}, core 1 is already reported and only core 2 adds a line. Core 1 answers again from the
    // seventh pass on, and so its stop in the tenth is logged a second time.
    const std::vector<Step> steps = {
        {{0}, {finding}},
        {{0}, {finding}},
        {{}, {finding}},  // both cores found
        {{1}, {finding, one}},
        {{1}, {finding, one}},
        {{1, 2}, {finding, one, two}},
        {{2}, {finding, one, two}},
        {{}, {finding, one, two}},
        {{}, {finding, one, two}},
        {{1}, {finding, one, two, one}},
    };
    library.cores = {1, 2};
    for (size_t i = 0; i < steps.size(); ++i) {
        library.frozen = steps[i].frozen;
        app.Pass();
        EXPECT_EQ(root.LogTexts(), steps[i].logged) << "pass " << i;
    }
    // Two discoveries that got no answer and the third that found both cores. A core that stops
    // answering later does not start a new discovery.
    EXPECT_EQ(library.coreInstanceCalls, 3);
}

}  // namespace
