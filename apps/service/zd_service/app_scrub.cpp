// Scheduled consistency checks: once an hour the schedule is walked entry by entry and the
// checks due in this hour are started on core 1.
#include "app.h"
#include "external_modules.h"
#include "service_helpers.h"
#include "service_runtime.h"
#include "service_text.h"

namespace {

const char* const kDayNames[7] = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                  "Thursday", "Friday", "Saturday"};

// Hour of the day of a schedule time: "Midnight", "Noon", or a number with AM or PM.
int ScheduledHour(const std::string& time) {
    if (EqualsNoCase(time, "Midnight")) return 0;
    if (EqualsNoCase(time, "Noon")) return 12;
    // A number without AM or PM is taken as an hour of the 24-hour day. With PM, 11 becomes 23 and
    // 12 stays 12; with AM, 12 becomes 0.
    int64_t hour = ReadNumber(time);
    if (ContainsNoCase(time, "PM")) {
        if (hour != 12) hour += 12;
    } else if (ContainsNoCase(time, "AM") && hour == 12) {
        hour = 0;
    }
    // The answer -1 equals no hour of the day, so an entry with such a time is never due: 13 with
    // PM gives 25 and ends here.
    return hour >= 0 && hour < 24 ? static_cast<int>(hour) : -1;
}

// The caller makes sure that eight characters follow from. On false, value may hold the digits
// read so far.
bool ReadHex32(const std::string& text, size_t from, uint32_t& value) {
    value = 0;
    for (size_t i = from; i < from + 8; ++i) {
        const char c = text[i];
        uint32_t digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return false;
        value = (value << 4) | digit;
    }
    return true;
}

// Two leading characters, then the high and the low half as eight hexadecimal digits each.
bool SplitArrayId(const std::string& id, uint32_t& high, uint32_t& low) {
    // The 18 characters are 2 + 8 + 8, and anything after them is ignored. "0x0000000100000002"
    // gives high 1 and low 2.
    return id.size() >= 18 && ReadHex32(id, 2, high) && ReadHex32(id, 10, low);
}

}  // namespace

void App::HandleScrubCheck() {
    // Only every eighth call goes on to look at the clock.
    if (++TickCount < kPassesPerScheduleCheck) return;
    TickCount = 0;
    const int hour = CurrentHour();
    if (hour == LastHour) return;
    // Noted before the schedule is read, so each hour gets one walk. An entry added later in the
    // same hour is first seen when the hour changes.
    LastHour = hour;
    // The walk uses this copy, so position stays valid when CheckScrub removes an entry from the
    // stored setting.
    const std::string schedule = ReadKey("ConsistencyCheck", "False");
    if (EqualsNoCase(schedule, "False")) return;
    size_t position = 0;
    for (int i = 0; i < kMaxScheduleEntries; ++i) {
        if (!NextScrubEntry(schedule, position)) return;
        CheckScrub();
    }
}

bool App::NextScrubEntry(const std::string& schedule, size_t& position) {
    const size_t open = schedule.find('[', position);
    if (open == std::string::npos) return false;
    const size_t close = schedule.find(']', open + 1);
    if (close == std::string::npos) return false;
    const size_t firstComma = schedule.find(',', close + 1);
    if (firstComma == std::string::npos) return false;
    const size_t secondComma = schedule.find(',', firstComma + 1);
    if (secondComma == std::string::npos) return false;
    const size_t end = schedule.find(';', secondComma + 1);
    if (end == std::string::npos) return false;
    // The members are set only once all delimiters are found, so a failed read leaves the previous
    // entry in them. "[id]Weekly,Sunday,2 AM;" gives "id", "Weekly", "Sunday" and "2 AM".
    ScrubId = schedule.substr(open + 1, close - open - 1);
    ScrubFrequency = Trim(schedule.substr(close + 1, firstComma - close - 1));
    ScrubDay = Trim(schedule.substr(firstComma + 1, secondComma - firstComma - 1));
    ScrubTime = Trim(schedule.substr(secondComma + 1, end - secondComma - 1));
    ScrubEntry = schedule.substr(open, end - open + 1);
    position = end + 1;
    return true;
}

void App::CheckScrub() {
    DebugMessage(kDebug, "Checking for a scrub task...");
    const time_t now = mClock.Now();
    struct tm today {};
    localtime_r(&now, &today);

    // Copies, because the rewriting below must not touch ScrubFrequency, which is tested again at
    // the end.
    std::string frequency = ScrubFrequency, day = ScrubDay;
    if (EqualsNoCase(frequency, "Monthly") &&
        (EqualsNoCase(day, "1st Saturday") || EqualsNoCase(day, "1st Sunday"))) {
        // Days 1 to 7 hold each weekday exactly once, so "1st Sunday" becomes a weekly check for
        // "Sunday" limited to those days.
        if (today.tm_mday < 1 || today.tm_mday > 7) return;
        frequency = "Weekly";
        day = day.substr(4);
    }
    // A frequency that is neither weekly nor monthly has no day test and depends on the hour
    // alone.
    if (EqualsNoCase(frequency, "Weekly")) {
        if (!EqualsNoCase(kDayNames[today.tm_wday], day)) return;
    } else if (EqualsNoCase(frequency, "Monthly")) {
        // The number follows a four-character prefix: "Day 15" is due on the 15th. The length test
        // keeps substr from throwing.
        if (day.size() < 4 || ReadNumber(day.substr(4)) != today.tm_mday) return;
    }
    if (ScheduledHour(ScrubTime) != today.tm_hour) return;

    uint32_t high = 0, low = 0;
    if (!SplitArrayId(ScrubId, high, low)) return;
    ZD_DLL_ApiCheckLogicalDeviceById(1, low, high, 0, 0, 0);

    if (!EqualsNoCase(ScrubFrequency, "One Time Only")) return;
    // Read again, since an earlier one-time entry of the same walk may have been removed already.
    // Writing back the walk's copy would restore it.
    std::string schedule = ReadKey("ConsistencyCheck", "False");
    const size_t at = schedule.find(ScrubEntry);
    if (at == std::string::npos) return;
    schedule.erase(at, ScrubEntry.size());
    // An empty schedule is stored as "False", the word by which HandleScrubCheck knows that
    // nothing is planned.
    WriteKey("ConsistencyCheck", Trim(schedule).empty() ? std::string("False") : schedule);
}
