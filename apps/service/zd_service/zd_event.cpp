/*
 * Turns a core's user message line into an event, formats it for the mail, and polls the cores for
 * the next one. The core list is fetched when it is empty and then kept; each core has its own
 * sequence number at the same index. After each library call the time-out state is noted, so that
 * a silent node is reported once.
 */
#include "zd_event.h"

#include "external_modules.h"
#include "qm_globalstatuscodes.h"
#include "service_text.h"

namespace {
// Keeps the low 32 bits, so "-1" becomes 4294967295.
uint32_t ReadUnsigned(const std::string& text) { return static_cast<uint32_t>(ReadNumber(text)); }
}  // namespace

std::string ZDEvent::ErrorPriority() const {
    static const char* const kNames[] = {"LOW", "INFORMATIONAL", "WARNING", "CRITICAL", "FATAL"};
    return mErrorPriority >= 0 && mErrorPriority <= 4 ? kNames[mErrorPriority] : "UNKNOWN";
}

std::string ZDEvent::ErrorDescription() const {
    return "[Controller Group " + std::to_string(Core) + "] " + mErrorDescription;
}

std::string ZDEvent::EmailMessage(time_t now) const {
    // Gives "[12] [CRITICAL][date] [time] [Controller Group 1] text" for error 12 on core 1.
    return "[" + std::to_string(ErrorNumber) + "] " + "[" + ErrorPriority() + "]" + "[" +
           ShortDate(now) + "] [" + LongTime(now) + "] " + ErrorDescription();
}

void ZDEvent::SetErrorNumber(const std::string& text) {
    ErrorNumber = ReadUnsigned(text.find('(') != std::string::npos ? text.substr(1) : text);
}

void ZDEvent::SetErrorPriority(const std::string& text) {
    // A tag's index is the priority and must match the order of kNames: "CR" is 3, CRITICAL. An
    // unknown tag stays at 0, LOW.
    static const char* const kTags[] = {"VL", "IN", "WA", "CR", "LG"};
    const std::string tag = Trim(text);
    mErrorPriority = 0;
    for (int p = 0; p < 5; ++p)
        if (EqualsNoCase(tag, kTags[p])) mErrorPriority = p;
}

// "a b (12 CR - Disk failed (3) (4)" gives number 12, priority 3, the text "Disk failed" and the
// parameters 3 and 4, the other six being 0. Text after a second dash is dropped, as are
// parameters beyond the eighth.
bool ParseData(const std::string& line, ZDEvent& event) {
    const size_t firstDash = line.find('-');
    const std::vector<std::string> head = Split(line.substr(0, firstDash), ' ');
    if (head.size() < 4) return false;
    event.SetErrorNumber(head[2]);
    event.SetErrorPriority(head[3]);
    std::string tail;
    if (firstDash != std::string::npos) {
        const size_t secondDash = line.find('-', firstDash + 1);
        tail = line.substr(firstDash + 1, secondDash == std::string::npos ? std::string::npos
                                                                          : secondDash - firstDash - 1);
    }
    const std::vector<std::string> pieces = Split(tail, '(');
    event.mErrorDescription = Trim(pieces[0]);
    for (size_t i = 0; i < 8; ++i) event.Param[i] = i + 1 < pieces.size() ? ReadUnsigned(pieces[i + 1]) : 0;
    return true;
}

void ZDEventHelper::NoteAnswer(uint32_t core, const std::string& what) {
    // Reads the state of the latest library call, so it must run before another one is made.
    if (!ZD_DLL_LastCallTimedOut()) {
        Unanswered.erase(core);
    } else if (Unanswered.insert(core).second && Report) {
        Report(what + " the device did not answer in time");
    }
}

std::optional<ZDEvent> ZDEventHelper::GetNewEvent() {
    if (CoreList.empty()) {
        ZD_DLL_ApiGetCoreInstances(CoreList);
        NoteAnswer(0, "Finding the cores -");
        CoreSequence.assign(CoreList.size(), 0);
        CoreIndex = 0;
    }
    if (CoreList.empty()) return std::nullopt;
    const size_t start = CoreIndex;
    do {
        const size_t at = CoreIndex;
        const uint32_t core = static_cast<uint32_t>(ReadNumber(CoreList[at]));
        std::string text;
        const uint32_t result = ZD_DLL_ApiGetUserMessage(core, text, CoreSequence[at], 1);
        NoteAnswer(core, "[Controller Group " + std::to_string(core) + "]");
        // Moved on before the answer is judged, so that a busy core cannot hold up the others.
        // With three cores and a start at 1 the order is 1, 2, 0.
        CoreIndex = (CoreIndex + 1) % CoreList.size();
        if (result == QM_STS_VALID_USER_MESSAGE) {
            ZDEvent event;
            event.Core = core;
            if (ParseData(text, event)) return event;
        }
    } while (CoreIndex != start);
    return std::nullopt;
}
