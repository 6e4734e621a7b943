// One event of a core, parsed from its user message line, and the poll that finds the next.
#ifndef ZD_EVENT_H
#define ZD_EVENT_H

#include <time.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

class ZDEvent {
public:
    uint32_t ErrorNumber = 0;
    uint32_t Param[8] = {};
    int mErrorPriority = 0;  // 0 LOW .. 4 FATAL
    std::string mErrorDescription;
    uint32_t Core = 0;

    int ErrorPriorityInt() const { return mErrorPriority; }
    // "LOW", "INFORMATIONAL", "WARNING", "CRITICAL", "FATAL", or "UNKNOWN".
    std::string ErrorPriority() const;
    const std::string& Description() const { return mErrorDescription; }
    // "[Controller Group <core>] " and the text.
    std::string ErrorDescription() const;
    // The mail text, dated at now.
    std::string EmailMessage(time_t now) const;

    // The number from the message id piece: after its first character when it holds "(".
    void SetErrorNumber(const std::string& text);
    // The priority from the line's two-letter tag.
    void SetErrorPriority(const std::string& text);
};

// Fills the event from a user message line; false when the line does not have its form.
bool ParseData(const std::string& line, ZDEvent& event);

// Polls the cores in turn, each at most once per call, starting after the one that delivered
// last, and answers the first event found.  A core whose node stops answering in time (a
// machine that froze) is told to Report once, and again only after the node has answered.
class ZDEventHelper {
public:
    std::optional<ZDEvent> GetNewEvent();

    const std::vector<std::string>& Cores() const { return CoreList; }

    std::function<void(const std::string&)> Report;

private:
    // Notes how the last call of core (0: the discovery of the cores) ended.
    void NoteAnswer(uint32_t core, const std::string& what);

    std::vector<std::string> CoreList;
    std::vector<uint32_t> CoreSequence;
    size_t CoreIndex = 0;
    std::set<uint32_t> Unanswered;
};

#endif
