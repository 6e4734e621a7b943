/*
 * Tests the consistency check schedule at three levels. CheckScrub decides whether the entry held
 * in the App's Scrub fields is due at the clock's hour, NextScrubEntry parses the schedule text
 * into those fields one entry at a time, and Run does both on a fake clock from start to stop. The
 * schedule is read from ConsistencyCheck in the configuration file under the root, and a one-time
 * entry that has run is taken out of it again. Checks that are started end up in the fake
 * library's list, which is what the tests look at.
 */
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

const char kIdA[] = "0x0000000100000002";  // high half 1, low half 2
const char kIdB[] = "0x00000003000000FF";

// Builds one entry in the stored form, such as "[0x0000000100000002]Daily,x,11AM;". Entries follow
// each other with nothing between them, so the semicolon is what ends each one.
std::string Entry(const char* id, const char* frequency, const char* day, const char* time) {
    return std::string("[") + id + "]" + frequency + "," + day + "," + time + ";";
}

// One moment and one entry, with whether a check starts then. "1st Sunday" needs the weekday
// within the first seven days, so 3 March matches and 10 March does not. 12AM is hour 0 and 12PM
// hour 12, while "5 pm" and "17" both mean 17. A frequency that is not known counts as daily and
// its day is ignored.
struct ScrubCase {
    const char* name;
    const char* frequency;
    const char* day;
    const char* time;
    int year, month, mday, hour;
    bool starts;
};

class CheckScrubTable : public testing::TestWithParam<ScrubCase> {};

TEST_P(CheckScrubTable, StartsWhenDue) {
    const ScrubCase& c = GetParam();
    ServiceRoot root;
    FakeServiceLibrary library;
    // Minute 17 shows that only the hour has to match and not the full hour itself.
    FakeServiceClock clock(UtcTime(c.year, c.month, c.mday, c.hour, 17));
    App app(clock);
    app.ScrubId = kIdA;
    app.ScrubFrequency = c.frequency;
    app.ScrubDay = c.day;
    app.ScrubTime = c.time;
    app.CheckScrub();
    // Asserted before the first element is used below. Rows that start nothing end here.
    ASSERT_EQ(library.checks.size(), c.starts ? 1u : 0u);
    if (!c.starts) return;
    const FakeServiceLibrary::CheckCall& call = library.checks[0];
    EXPECT_EQ(call.handle, 1u);
    // The 64-bit id is handed over as two 32-bit halves, and a zero in stop and wait makes this a
    // start that is not waited for.
    EXPECT_EQ(call.idLow, 2u);
    EXPECT_EQ(call.idHigh, 1u);
    EXPECT_EQ(call.bitmap, 0u);
    EXPECT_EQ(call.stop, 0u);
    EXPECT_EQ(call.wait, 0u);
}

// 2024-03-10 is a Sunday, 2024-03-03 the first Sunday of March, 2024-03-02 its first Saturday.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckScrubTable,
    testing::Values(
        ScrubCase{"weekly_sunday_midnight", "Weekly", "Sunday", "Midnight", 2024, 3, 10, 0, true},
        ScrubCase{"weekly_sunday_midnight_late", "Weekly", "Sunday", "Midnight", 2024, 3, 10, 1, false},
        ScrubCase{"weekly_sunday_on_monday", "Weekly", "Sunday", "Midnight", 2024, 3, 11, 0, false},
        ScrubCase{"words_ignore_case", "weekly", "SUNDAY", "midnight", 2024, 3, 10, 0, true},
        ScrubCase{"first_sunday_noon", "Monthly", "1st Sunday", "Noon", 2024, 3, 3, 12, true},
        ScrubCase{"second_sunday_noon", "Monthly", "1st Sunday", "Noon", 2024, 3, 10, 12, false},
        ScrubCase{"first_sunday_on_saturday", "Monthly", "1st Sunday", "Noon", 2024, 3, 2, 12, false},
        ScrubCase{"first_saturday_3pm", "Monthly", "1st Saturday", "3PM", 2024, 3, 2, 15, true},
        ScrubCase{"day_15_3pm", "Monthly", "Day 15", "3PM", 2024, 3, 15, 15, true},
        ScrubCase{"day_15_at_3am", "Monthly", "Day 15", "3PM", 2024, 3, 15, 3, false},
        ScrubCase{"day_15_on_16th", "Monthly", "Day 15", "3PM", 2024, 3, 16, 15, false},
        ScrubCase{"day_31_in_march", "Monthly", "Day 31", "1AM", 2024, 3, 31, 1, true},
        ScrubCase{"day_31_never_in_april", "Monthly", "Day 31", "1AM", 2024, 4, 30, 1, false},
        ScrubCase{"12am_is_midnight", "Daily", "x", "12AM", 2024, 3, 12, 0, true},
        ScrubCase{"12am_not_noon", "Daily", "x", "12AM", 2024, 3, 12, 12, false},
        ScrubCase{"12pm_is_noon", "Daily", "x", "12PM", 2024, 3, 12, 12, true},
        ScrubCase{"12pm_not_midnight", "Daily", "x", "12PM", 2024, 3, 12, 0, false},
        ScrubCase{"11am", "One Time Only", "x", "11AM", 2024, 3, 12, 11, true},
        ScrubCase{"plain_hour", "Daily", "x", "17", 2024, 3, 12, 17, true},
        ScrubCase{"hour_with_blank_pm", "Daily", "x", "5 pm", 2024, 3, 12, 17, true},
        ScrubCase{"other_word_runs_daily", "Sometimes", "Monday", "9AM", 2024, 3, 12, 9, true},
        ScrubCase{"noon_not_at_one", "Daily", "x", "Noon", 2024, 3, 12, 13, false}),
    [](const testing::TestParamInfo<ScrubCase>& info) { return std::string(info.param.name); });

TEST(CheckScrub, IdThatIsNotHexStartsNothing) {
    ServiceRoot root;
    FakeServiceLibrary library;
    FakeServiceClock clock(UtcTime(2024, 3, 12, 9));
    App app(clock);
    // Too few digits, a letter that is not hexadecimal, nothing, and a bare prefix. The other
    // fields are due at this hour, so the id alone is what prevents a check.
    for (const char* id : {"0x00000001000000", "0x000000010000000g", "", "0x"}) {
        app.ScrubId = id;
        app.ScrubFrequency = "Daily";
        app.ScrubDay = "x";
        app.ScrubTime = "9AM";
        app.CheckScrub();
    }
    EXPECT_TRUE(library.checks.empty());
    // Frequency, day and time are still those of the loop, so the valid id is the only difference
    // and the check starts.
    app.ScrubId = kIdB;
    app.CheckScrub();
    ASSERT_EQ(library.checks.size(), 1u);
    EXPECT_EQ(library.checks[0].idHigh, 3u);
    EXPECT_EQ(library.checks[0].idLow, 0xFFu);
}

TEST(CheckScrub, DebugLine) {
    ServiceRoot root;
    FakeServiceLibrary library;
    FakeServiceClock clock(UtcTime(2024, 3, 12, 9));
    App app(clock);
    DebugLevel = 0;
    testing::internal::CaptureStdout();
    app.CheckScrub();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Debug]:Checking for a scrub task...\n");
    // DebugLevel is global and outlives the App, so it is put back for the tests that follow.
    DebugLevel = kDefaultDebugLevel;
}

TEST(NextScrubEntry, WalksByPosition) {
    ServiceRoot root;
    FakeServiceClock clock(UtcTime(2024, 3, 12, 9));
    App app(clock);
    // The first two entries have the same id, which shows that the walk goes by position and does
    // not look entries up by id. The third has no commas and ends the walk.
    const std::string schedule = Entry(kIdA, "Weekly", "Sunday", "Midnight") + Entry(kIdA, " Daily ", "x", " 3PM") +
                                 "[0x1]broken;";
    size_t position = 0;
    ASSERT_TRUE(app.NextScrubEntry(schedule, position));
    EXPECT_EQ(app.ScrubId, kIdA);
    EXPECT_EQ(app.ScrubFrequency, "Weekly");
    EXPECT_EQ(app.ScrubDay, "Sunday");
    EXPECT_EQ(app.ScrubTime, "Midnight");
    ASSERT_TRUE(app.NextScrubEntry(schedule, position));
    EXPECT_EQ(app.ScrubFrequency, "Daily");
    EXPECT_EQ(app.ScrubTime, "3PM");
    // Blanks are trimmed from the fields, but ScrubEntry keeps the text exactly as it is stored.
    EXPECT_EQ(app.ScrubEntry, Entry(kIdA, " Daily ", "x", " 3PM"));
    EXPECT_FALSE(app.NextScrubEntry(schedule, position));
    // Each text stops at a different point of the form. The last has all four parts and lacks only
    // the closing semicolon.
    for (const char* bad : {"", "False", "[0x1", "[0x1]Weekly", "[0x1]Weekly,Sunday", "[0x1]Weekly,Sunday,Noon"}) {
        size_t at = 0;
        EXPECT_FALSE(app.NextScrubEntry(bad, at)) << bad;
    }
}

// The loop itself, from the start of the service.
class Schedule : public testing::Test {
protected:
    // Each call is a full start of the service, so two calls in one test share only the
    // configuration file and the list of checks.
    void RunUntil(time_t start, int64_t stopMs) {
        FakeServiceClock clock(start);
        clock.Request(stopMs, SIGTERM);
        App app(clock);
        EXPECT_EQ(app.Run({}), 0);
    }
    std::string Value() { return ReadKey("ConsistencyCheck", "missing"); }

    ServiceRoot root;
    FakeServiceLibrary library;
};

TEST_F(Schedule, OneTimeEntryRunsAtTheFirstEvaluationAfterItsHourAndGoes) {
    root.WriteConfig("[QMConfigFile]\nConsistencyCheck=" + Entry(kIdA, "One Time Only", "x", "11AM") + "\n");
    // Evaluations every eighth pass: 10:58:40, 10:59:20, then 11:00:00.
    RunUntil(UtcTime(2024, 3, 12, 10, 58), 119999);
    EXPECT_TRUE(library.checks.empty());
    RunUntil(UtcTime(2024, 3, 12, 10, 58), 120000);
    ASSERT_EQ(library.checks.size(), 1u);
    EXPECT_EQ(library.checks[0].handle, 1u);
    EXPECT_EQ(library.checks[0].idHigh, 1u);
    EXPECT_EQ(library.checks[0].idLow, 2u);
    EXPECT_EQ(Value(), "False");
}

TEST_F(Schedule, HourOfTheStartIsNotRun) {
    root.WriteConfig("[QMConfigFile]\nConsistencyCheck=" + Entry(kIdA, "Daily", "x", "11AM") + "\n");
    // From 11:05 to 11:55 the hour never changes. The hour in which the service starts counts as
    // already handled, so a restart within it does not start the check again.
    RunUntil(UtcTime(2024, 3, 12, 11, 5), 50 * 60 * 1000);
    EXPECT_TRUE(library.checks.empty());
}

TEST_F(Schedule, WeeklyEntryRunsOnceOnItsDay) {
    root.WriteConfig("[QMConfigFile]\nConsistencyCheck=" + Entry(kIdA, "Weekly", "Sunday", "Midnight") + "\n");
    // Saturday 23:59 to Sunday 01:30.
    RunUntil(UtcTime(2024, 3, 9, 23, 59), 91 * 60 * 1000);
    EXPECT_EQ(library.checks.size(), 1u);
    EXPECT_EQ(Value(), Entry(kIdA, "Weekly", "Sunday", "Midnight"));
}

TEST_F(Schedule, MalformedEntryEndsTheWalk) {
    // The middle entry has no time field. The entry before it has run by then, but the one after
    // it is never reached although it is due.
    root.WriteConfig("[QMConfigFile]\nConsistencyCheck=" + Entry(kIdA, "Daily", "x", "11AM") + "[0x2]Daily,x;" +
                     Entry(kIdB, "Daily", "x", "11AM") + "\n");
    RunUntil(UtcTime(2024, 3, 12, 10, 59), 2 * 60 * 1000);
    ASSERT_EQ(library.checks.size(), 1u);
    EXPECT_EQ(library.checks[0].idLow, 2u);
}

TEST_F(Schedule, RepeatedIdCountsOncePerEntry) {
    // Entries are not merged by id: two equal ones start two checks, in the order of the file.
    root.WriteConfig("[QMConfigFile]\nConsistencyCheck=" + Entry(kIdA, "Daily", "x", "11AM") +
                     Entry(kIdA, "Daily", "x", "11AM") + Entry(kIdB, "Daily", "x", "11AM") + "\n");
    RunUntil(UtcTime(2024, 3, 12, 10, 59), 2 * 60 * 1000);
    ASSERT_EQ(library.checks.size(), 3u);
    EXPECT_EQ(library.checks[0].idLow, 2u);
    EXPECT_EQ(library.checks[1].idLow, 2u);
    EXPECT_EQ(library.checks[2].idLow, 0xFFu);
}

TEST_F(Schedule, AtMostSixteenEntriesAnHour) {
    std::string schedule;
    // One entry more than the limit, each of them due, so the seventeenth is the one left out.
    for (int i = 0; i < 17; ++i) schedule += Entry(kIdA, "Daily", "x", "11AM");
    root.WriteConfig("[QMConfigFile]\nConsistencyCheck=" + schedule + "\n");
    RunUntil(UtcTime(2024, 3, 12, 10, 59), 2 * 60 * 1000);
    EXPECT_EQ(library.checks.size(), 16u);
}

TEST_F(Schedule, OneTimeEntryRemovedFromAmongOthers) {
    // 12 March 2024 is a Tuesday and the hour is 11, so the weekly entries are not due. Removing
    // the one-time entry joins its neighbours without a gap, and the value does not become False
    // while entries remain.
    const std::string weekly = Entry(kIdB, "Weekly", "Monday", "Noon");
    root.WriteConfig("[QMConfigFile]\nConsistencyCheck=" + weekly + Entry(kIdA, "One Time Only", "x", "11AM") +
                     weekly + "\nOther=1\n");
    RunUntil(UtcTime(2024, 3, 12, 10, 59), 2 * 60 * 1000);
    ASSERT_EQ(library.checks.size(), 1u);
    EXPECT_EQ(Value(), weekly + weekly);
    EXPECT_EQ(ReadKey("Other", ""), "1");
}

TEST_F(Schedule, FalseOrEmptyScheduleRunsNothing) {
    // The word is matched in either case, and an empty value behaves the same. Each round crosses
    // 11:00, so an hour change does take place.
    for (const char* value : {"false", "FALSE", ""}) {
        root.WriteConfig(std::string("[QMConfigFile]\nConsistencyCheck=") + value + "\n");
        RunUntil(UtcTime(2024, 3, 12, 10, 59), 2 * 60 * 1000);
    }
    EXPECT_TRUE(library.checks.empty());
}

}  // namespace
