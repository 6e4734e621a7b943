// Follow mode: options, the parameters file, the user message line, the polling loop, the
// program started for serious events and the mail handed to sendmail.
#include "zdadm_follow.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

// Polls the selected controller groups for event lines, parses each one and passes it to the
// screen, an external program or a mail. Follow drives it all: FollowOptions fills one settings
// object, first from the parameters file and then from the command line, and a FollowMonitor runs
// passes over it with a sleep between them. In a pass, ReadEvent fetches and parses a line, Event
// routes it, and serious events gather in a body that SendBody mails at the end of the pass or
// earlier when it is full. The sequence numbers and the body live in the monitor, so they carry
// over from event to event.
extern char** environ;

namespace {

constexpr char kParamsFile[] = "/etc/zdadm.cfg";

// Returns 0, the mode's failure result, so an option check can print and leave in one statement.
int Refuse(const char* message) {
    std::printf("%s\n", message);
    return 0;
}

// Cuts a command line value to its first 255 characters; a longer one is shortened without a
// message.
std::string Setting(const char* value) { return std::string(value).substr(0, QM_FOLLOW_SETTING_SIZE); }

std::string LocalTime(const char* format) {
    const time_t now = std::time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    // The formats used here need fewer than 30 characters. strftime leaves the buffer unspecified
    // when the result does not fit, so a much longer format needs a larger buffer.
    char text[64];
    std::strftime(text, sizeof text, format, &local);
    return text;
}

}  // namespace

const char* GetPriorityString(uint32_t index) {
    // The order must follow FollowPriority, whose values index this table. An index past the end,
    // such as 7, becomes 5 and gives "Unknown".
    static const char* const kNames[] = {"Very Low", "Informational", "Warning", "Critical", "Fatal", "Unknown"};
    return kNames[index < QM_PRIORITY_UNKNOWN ? index : static_cast<uint32_t>(QM_PRIORITY_UNKNOWN)];
}

int ReadParamsFromFile(FollowSettings& settings) {
    settings.address.clear();
    settings.directory.clear();
    settings.program.clear();
    FILE* file = std::fopen(ZD_RootPath(kParamsFile).c_str(), "r");
    if (file == nullptr) {
        std::printf("config file %s not found\n", kParamsFile);
        return 0;
    }
    // fgets takes at most 131 characters at a time, so a longer line arrives in pieces that are
    // each parsed as a line. The key and value buffers are as large as the piece, so neither can
    // overflow.
    char piece[132];
    while (std::fgets(piece, sizeof piece, file) != nullptr) {
        char key[132], value[132];
        // Blank lines and lines with a single word are skipped. The value ends at the first white
        // space, and when a key is repeated the last one wins.
        if (std::sscanf(piece, "%131s %131s", key, value) != 2) continue;
        if (scmp(key, "MAILADDR"))
            settings.address = value;
        else if (scmp(key, "SENDMAIL_PATH"))
            settings.directory = value;
        else if (scmp(key, "PROGRAM"))
            settings.program = value;
        else if (scmp(key, "FROMUSER"))
            settings.sender = value;
    }
    std::fclose(file);
    return 1;
}

// Tests both settings before returning, so one run names everything that is missing. The sendmail
// directory is not required, because SendMail has a default for it.
int CheckMailArguments(const FollowSettings& settings) {
    int ok = 1;
    if (settings.address.empty()) {
        std::fprintf(stderr, "no --mail-address specified\n");
        ok = 0;
    }
    if (settings.sender.empty()) {
        std::fprintf(stderr, "no --from-user specified\n");
        ok = 0;
    }
    return ok;
}

std::string MailSubject() {
    // Starts as an empty string, so the subject can be built even if no name is written into it.
    char host[256] = "";
    SystemName(host, sizeof host);
    return std::string(host) + " - zdadm Event Message";
}

// Starts sendmail with a pipe as its standard input, writes the header and text into it, closes it
// to mark the end and waits for the exit status. Returns 1 only when the whole mail was written
// and sendmail exited with 0.
int SendMail(const std::string& address, const std::string& sender, const std::string& directory,
             const std::string& subject, const std::string& body) {
    const std::string date = LocalTime("%a %d %b %Y %H:%M:%S");
    const std::string program = (directory.empty() ? std::string("/usr/lib") : directory) + "/sendmail";
    // Each argument reaches sendmail as it stands: no shell sees it.
    std::vector<std::string> args = {program};
    if (!sender.empty()) args.push_back("-f" + sender);
    // The options end here: an address that begins with "-" is still a recipient.
    args.push_back("--");
    args.push_back(address);
    std::vector<char*> argv;
    // These pointers lead into the strings of args, so args must stay unchanged from here until
    // the program has been started.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int input[2];
    // Close-on-exec keeps the child from inheriting the pipe's write end; if it held one, sendmail
    // would never see the end of its input. The copy made on descriptor 0 does not carry the flag
    // and stays open.
    if (::pipe2(input, O_CLOEXEC) != 0) return 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    pid_t pid;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    // posix_spawn returns an error number instead of setting errno, so anything but 0 means no
    // child exists and there is nothing to wait for.
    if (spawned != 0) {
        ::close(input[1]);
        std::printf("can't open sendmail\n");
        std::printf("check for /usr/lib/sendmail or set SENDMAIL_PATH in /etc/zdadm.cfg\n");
        return 0;
    }
    // The header ends with an empty line, so the first line of the text stays text.
    const std::string mail = "Subject: " + subject + "\n\n" + date + " " + body + "\n.\n";
    // Set after the child is started, because an ignored signal stays ignored across exec and
    // sendmail would inherit it. The earlier handling is restored once the pipe is closed.
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);  // a sendmail that gives up must not end the tool
    bool written = true;
    for (size_t done = 0; done < mail.size();) {
        // A pipe may accept only part of the text, so the loop goes on from the bytes already
        // taken.
        const ssize_t n = ::write(input[1], mail.data() + done, mail.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            written = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    ::close(input[1]);
    sigaction(SIGPIPE, &previous, nullptr);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A sendmail killed by a signal counts as a failure, as does one that exits cleanly before
    // reading all of the text.
    return written && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
}

namespace {

// A cursor over the user message line; each step prints its refusal and answers false.
class LineParser {
public:
    explicit LineParser(const char* line) : p_(line) {}

    // Its false turns into 0 in ParseUserMessageLine, which is that function's refusal.
    bool Fail(const char* message) {
        std::printf("%s\n", message);
        return false;
    }

    // Digits in `base` up to `end`, into *value.
    bool Number(int base, char end, uint32_t* value, const char* invalid, const char* noEnd) {
        uint32_t v = 0;
        for (; *p_ != 0 && *p_ != end; p_++) {
            const int digit = Digit(*p_, base);
            if (digit < 0) return Fail(invalid);
            v = v * static_cast<uint32_t>(base) + static_cast<uint32_t>(digit);
        }
        if (*p_ != end) return Fail(noEnd);
        p_++;
        *value = v;
        return true;
    }

    bool SkipTo(char c, const char* missing) {
        const char* at = std::strchr(p_, c);
        if (at == nullptr) return Fail(missing);
        p_ = at + 1;
        return true;
    }

    void SkipBlanks() {
        while (*p_ == ' ') p_++;
    }

    // Hands out the cursor itself, not a copy, so a caller's own steps and the parser's steps move
    // the same position.
    const char*& At() { return p_; }

private:
    static int Digit(char c, int base) {
        if (c >= '0' && c <= '9') return c - '0';
        // The cast is needed because a negative char is not a valid argument for isxdigit or
        // tolower.
        if (base == 16 && std::isxdigit(static_cast<unsigned char>(c)))
            return std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        return -1;
    }

    const char* p_;
};

}  // namespace

// For "7:[1f](42) WA fan slow.(1)(2)" followed by six more groups, number is 42, priority 2, text
// "fan slow" and the parameters start with 1, 2. The sequence number and flags are checked but not
// handed back. A line refused late may already have changed some outputs, so use them only when 53
// is returned.
uint32_t ParseUserMessageLine(const char* line, uint32_t* number, uint32_t* priority, char* text, uint32_t textSize,
                              uint32_t* parameters, uint32_t parameterCount) {
    LineParser l(line);
    uint32_t index, flags;
    if (!l.Number(10, ':', &index, "can't parse sequence number invalid digit",
                  "can't parse sequence number no trailing \":\""))
        return 0;
    // The flags are written in hexadecimal.
    if (!l.SkipTo('[', "can't parse flags no initial \"[\"") ||
        !l.Number(16, ']', &flags, "can't parse flags invalid digit", "can't parse flags no trailing \"]\""))
        return 0;
    if (!l.SkipTo('(', "can't parse error number no initial \"(\"") ||
        !l.Number(10, ')', number, "can't parse error number invalid digit",
                  "can't parse error number no trailing \")\""))
        return 0;
    l.SkipBlanks();
    // Must stay a reference: with a copy, the SkipTo calls further down would search from the old
    // position.
    const char*& p = l.At();
    // Listed in the order of FollowPriority, so the matching position is the priority; "LG"
    // therefore reads as QM_PRIORITY_FATAL.
    static const char* const kTags[] = {"VL", "IN", "WA", "CR", "LG"};
    uint32_t tag = QM_PRIORITY_UNKNOWN;
    for (uint32_t k = 0; k < 5 && p[0] != 0; k++)
        if (p[0] == kTags[k][0] && p[1] == kTags[k][1]) tag = k;
    if (tag == QM_PRIORITY_UNKNOWN) {
        std::printf("can't parse severity %c%c\n", p[0] ? p[0] : ' ', p[0] && p[1] ? p[1] : ' ');
        return 0;
    }
    *priority = tag;
    p += 2;
    l.SkipBlanks();
    const char* dot = std::strchr(p, '.');
    if (dot == nullptr) return l.Fail("can't parse event missing \".\"");
    // The text stops before the first period and is cut to the room left beside the terminator, at
    // most 255 characters. With a textSize of 0 nothing is written.
    const size_t length = std::min<size_t>({static_cast<size_t>(dot - p), textSize ? textSize - 1 : 0, 255});
    if (textSize > 0) {
        std::memcpy(text, p, length);
        text[length] = 0;
    }
    p = dot + 1;
    // All eight groups must be present even if the caller wants fewer; those past parameterCount
    // are parsed and dropped. An empty "()" counts as 0.
    for (uint32_t k = 0; k < QM_FOLLOW_PARAMETERS; k++) {
        if (!l.SkipTo('(', "can't parse argument missing initial \"(\"")) return 0;
        uint32_t value = 0;
        while (*p >= '0' && *p <= '9') value = value * 10 + static_cast<uint32_t>(*p++ - '0');
        if (*p != ')') return l.Fail("can't parse argument missing trailing \")\"");
        p++;
        if (k < parameterCount) parameters[k] = value;
    }
    return QM_STS_VALID_USER_MESSAGE;
}

uint32_t ReadEvent(QM_Core_Info* core, uint32_t* sequence, uint32_t* number, uint32_t* priority, char* text,
                   uint32_t textSize, uint32_t* parameters, uint32_t parameterCount) {
    QM_WCHAR wide[2048];
    const uint32_t status = QM_ApiGetUserMessage(core, wide, 2048, sequence, 1);
    if (status != QM_STS_VALID_USER_MESSAGE) return status;
    // Guarantees a terminator within the buffer, so the narrowing copy stops inside `line`, which
    // has the same number of elements.
    wide[2047] = 0;
    char line[2048];
    qm_w_to_s_copy(line, wide);
    return ParseUserMessageLine(line, number, priority, text, textSize, parameters, parameterCount);
}

// Goes through the words twice, once for the parameters file and once for the options themselves.
// Returns -1 when monitoring or the test mail should follow, and 0 after a refusal.
int FollowOptions(int count, char** words, FollowSettings& s) {
    // The parameters file first, so the command line overrides it.
    for (int i = 0; i < count; i++) {
        const uint32_t id = FollowTokenToId(words[i]);
        if (id == QM_DUPLICATE_TOKEN) return 0;
        if (id == QM_SCAN_F && !ReadParamsFromFile(s)) return Refuse("--scan error, can't open mail config file");
    }
    // The first pass has already shown every word to FollowTokenToId, so without this reset the
    // second pass would meet them as duplicates.
    ClearTokensSeen();
    for (int i = 0; i < count; i++) {
        const uint32_t id = FollowTokenToId(words[i]);
        // Null when the option is the last word. Each option that takes a value then steps i over
        // it, so the value is not read as an option.
        const char* value = i + 1 < count ? words[i + 1] : nullptr;
        switch (id) {
        case QM_DUPLICATE_TOKEN: return 0;
        case QM_MAIL_ADDRESS_F:
            if (value == nullptr) return Refuse("missing mail address");
            s.address = Setting(words[++i]);
            break;
        case QM_MAIL_SERVER_F:
            if (value == nullptr) return Refuse("missing mail server");
            s.directory = Setting(words[++i]);
            break;
        case QM_PROGRAM_F:
            if (value == nullptr) return Refuse("missing application name");
            s.program = Setting(words[++i]);
            break;
        case QM_MAIL_FROM_USER_F:
            if (value == nullptr) return Refuse("missing from user argument");
            s.sender = Setting(words[++i]);
            break;
        case QM_DELAY_F: {
            if (value == nullptr) return Refuse("missing delay time");
            int delay = 0;
            if (!isAllNum(value, 3) || !ConvertsAsDecimal(value, &delay) || delay < 1 || delay > 999)
                return Refuse("delay must be from 1 to 999 seconds");
            s.delay = delay;
            i++;
            break;
        }
        case QM_MAIL_TEST_F: s.testMail = true; break;
        // Already handled by the first pass.
        case QM_SCAN_F: break;
        default:
            std::printf("unknown option <%s>\n", words[i]);
            return 0;
        }
    }
    if (!s.program.empty()) std::printf("PROGRAM:    %s\n", s.program.c_str());
    if (!s.address.empty()) std::printf("MAILADDR:   %s\n", s.address.c_str());
    if (!s.directory.empty()) std::printf("MAILSERVER: %s\n", s.directory.c_str());
    if (!s.sender.empty()) std::printf("FROMUSER:   %s\n", s.sender.c_str());
    // Any one mail setting switches mailing on, so giving just a sendmail directory also calls for
    // an address and a sender. The FollowMonitor constructor applies the same test and the two
    // must agree.
    const bool mail = !s.address.empty() || !s.directory.empty() || !s.sender.empty();
    // A test mail needs somebody to send it to.
    if ((mail || s.testMail) && !CheckMailArguments(s)) return 0;
    return -1;
}

// Keeps a reference to the settings, which must outlive the monitor. Events go to the screen only
// when neither mail nor a program is set. screen_ is computed from mail_, so mail_ must stay
// declared before it.
FollowMonitor::FollowMonitor(const FollowSettings& settings)
    : settings_(settings),
      mail_(!settings.address.empty() || !settings.directory.empty() || !settings.sender.empty()),
      screen_(!mail_ && settings.program.empty()) {
    if (mail_) subject_ = MailSubject();
}

// Empties the body whatever SendMail returns, so a mail that fails is not tried again and the body
// cannot keep growing.
void FollowMonitor::SendBody() {
    SendMail(settings_.address, settings_.sender, settings_.directory, subject_, body_);
    body_.clear();
}

void FollowMonitor::Event(int group, uint32_t number, uint32_t priority, const char* text) {
    if (screen_) {
        if (CoreCount > 1) std::printf("Controller Group:%02d ", group);
        std::printf("Event[%04u] Priority[%-13s] %s\n", number, GetPriorityString(priority), text);
    }
    // Lower priorities can reach only the screen; the program and the mail are for critical and
    // fatal events.
    if (priority != QM_PRIORITY_CRITICAL && priority != QM_PRIORITY_FATAL) return;
    if (!settings_.program.empty()) ExecProc(settings_.program.c_str());
    if (!mail_) return;
    std::string entry = LocalTime("%a %d %b %Y %H:%M:%S - ");
    if (CoreCount > 1) {
        char cg[16];
        std::snprintf(cg, sizeof cg, " CG:%02d ", group);
        entry += cg;
    }
    entry += text;
    entry += "\n";
    // Sends what has gathered before an entry would push it past the limit: 32700 bytes plus an
    // entry of 100 makes 32800, over 32767, so the entry starts a new body.
    if (body_.size() + entry.size() > QM_FOLLOW_BODY_SIZE) SendBody();
    body_ += entry;
}

void FollowMonitor::Pass() {
    for (int g = 0; g < CoreCommandCount && g < ZDADM_MAX_CORES; g++) {
        // The group number the user gave serves for display, while the index it maps to selects
        // both the core and its sequence number. A group without an index is skipped.
        const int index = UCoreToICore(CoreCommandList[g]);
        if (index < 0) continue;
        uint32_t number = 0, priority = 0, parameters[QM_FOLLOW_PARAMETERS];
        char text[QM_FOLLOW_TEXT_SIZE];
        // Each core's sequence number is kept between passes. Any result other than 53 ends the
        // group's turn, including the 0 of a line that was refused.
        while (ReadEvent(&CoreList[index], &sequence_[index], &number, &priority, text, sizeof text, parameters,
                         QM_FOLLOW_PARAMETERS) == QM_STS_VALID_USER_MESSAGE)
            Event(CoreCommandList[g], number, priority, text);
    }
    // Serious events from all groups in this pass share one mail, unless the size limit split them
    // earlier.
    if (mail_ && !body_.empty()) SendBody();
    ReapChildren();
}

int Follow(int count, char** words) {
    FollowSettings settings;
    const int result = FollowOptions(count, words, settings);
    // Only -1 leads on; anything else is already the mode's result.
    if (result >= 0) return result;
    // A test mail replaces monitoring: its result is returned before any core is polled.
    if (settings.testMail) {
        const int sent =
            SendMail(settings.address, settings.sender, settings.directory, MailSubject(), "Mail test from zdadm\n");
        std::printf(sent ? "test message sent\n" : "error sending test mail\n");
        return sent;
    }
    std::printf("delay_time: %d\n", settings.delay);
    FollowMonitor monitor(settings);
    // Nothing in the loop leaves it, so monitoring lasts until the process is ended. The delay
    // comes after each pass, so the first poll is immediate.
    for (;;) {
        monitor.Pass();
        SleepTime(static_cast<uint32_t>(settings.delay));
    }
}
