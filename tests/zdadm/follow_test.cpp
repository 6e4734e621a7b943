// Follow mode: the user message line, the options and the parameters file, and polling
// passes over scripted cores with the screen lines, the program started per serious event
// and the mail handed to a sendmail that keeps what it is given.
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "scripted_machine.h"
#include "zdadm_follow.h"

namespace {

using namespace zdtest;
using Words = std::vector<std::string>;

// The zero values matter: a refused line is recognised by a status of 0, so anything the parser
// leaves untouched reads as zero or empty instead of as leftovers.
struct Parsed {
    uint32_t status = 0, number = 0, priority = 0;
    std::string text, out;
    uint32_t parameters[8] = {};
};

// Whatever the parser prints is captured together with its results, so a test can check that a
// good line prints nothing and that a bad one prints its complaint. The parser is told the room in
// text and the count of 8 parameters, which is why the sample lines carry eight bracketed values.
Parsed Parse(const std::string& line) {
    Parsed p;
    char text[QM_FOLLOW_TEXT_SIZE] = "";
    testing::internal::CaptureStdout();
    p.status = ParseUserMessageLine(line.c_str(), &p.number, &p.priority, text, sizeof text, p.parameters, 8);
    std::fflush(stdout);
    p.out = testing::internal::GetCapturedStdout();
    p.text = text;
    return p;
}

// The parts are the sequence number, the flags in square brackets, the event number in round ones,
// a two-letter severity, the text up to the dot and eight parameters. The first and last
// parameters are non-zero and differ, so an off-by-one while filling the array would show.
const char kLine[] = "00001: [00] (01015) CR - Array 2 has gone critical. (2)(0)(0)(0)(0)(0)(0)(7)\n";

TEST(FollowLine, FieldsOfAUserMessageLine) {
    const Parsed p = Parse(kLine);
    EXPECT_EQ(p.status, uint32_t(QM_STS_VALID_USER_MESSAGE));
    EXPECT_EQ(p.number, 1015u);
    EXPECT_EQ(p.priority, uint32_t(QM_PRIORITY_CRITICAL));
    EXPECT_EQ(p.text, "- Array 2 has gone critical");
    EXPECT_EQ(p.parameters[0], 2u);
    EXPECT_EQ(p.parameters[7], 7u);
    EXPECT_EQ(p.out, "");
    // Flags are hexadecimal, as the library writes them.
    EXPECT_EQ(Parse("00002: [1f] (01030) VL - x. ()(1)(2)(3)(4)(5)(6)(7)").status, uint32_t(QM_STS_VALID_USER_MESSAGE));
    // A text longer than its buffer is cut, not refused: "- " and 253 letters make 255 characters,
    // and the remaining 47 letters are dropped.
    EXPECT_EQ(Parse(std::string("00003: [00] (01001) LG - ") + std::string(300, 'a') + ". (0)(0)(0)(0)(0)(0)(0)(0)").text,
              "- " + std::string(253, 'a'));
    // The severity tag becomes its position in this order, so CR gives 3. The short "1: [0] (1)"
    // start also shows that the numbers need no leading zeros.
    for (const auto& [tag, index] : std::vector<std::pair<std::string, uint32_t>>{
             {"VL", 0}, {"IN", 1}, {"WA", 2}, {"CR", 3}, {"LG", 4}}) {
        EXPECT_EQ(Parse("1: [0] (1) " + tag + " t. (0)(0)(0)(0)(0)(0)(0)(0)").priority, index);
    }
    EXPECT_STREQ(GetPriorityString(QM_PRIORITY_FATAL), "Fatal");
    EXPECT_STREQ(GetPriorityString(9), "Unknown");
}

// The cases go through the line from left to right, each one sound up to the piece under test, so
// the message must come from that piece. Two of them are less obvious: "(2)(0)" ends before the
// eight parameters are read and so lacks the next "(", while "(-1)" stops at the minus sign and is
// reported as a missing ")", not as an invalid digit.
TEST(FollowLine, EachMalformedPieceHasItsMessage) {
    const struct {
        const char* line;
        const char* out;
    } cases[] = {
        {"x0001: [00] (01015) CR - t. (0)(0)(0)(0)(0)(0)(0)(0)", "can't parse sequence number invalid digit\n"},
        {"00001", "can't parse sequence number no trailing \":\"\n"},
        {"00001: 00] (01015) CR - t. (0)", "can't parse flags no initial \"[\"\n"},
        {"00001: [0g] (01015) CR - t. (0)", "can't parse flags invalid digit\n"},
        {"00001: [00", "can't parse flags no trailing \"]\"\n"},
        {"00001: [00] 01015) CR - t.", "can't parse error number no initial \"(\"\n"},
        {"00001: [00] (01x15) CR - t.", "can't parse error number invalid digit\n"},
        {"00001: [00] (01015", "can't parse error number no trailing \")\"\n"},
        {"00001: [00] (01015) XX - t. (0)", "can't parse severity XX\n"},
        {"00001: [00] (01015) CR - no dot (0)(0)", "can't parse event missing \".\"\n"},
        {"00001: [00] (01015) CR - t. (2)(0)", "can't parse argument missing initial \"(\"\n"},
        {"00001: [00] (01015) CR - t. (2)(0)(0)(0)(0)(0)(0)(-1)", "can't parse argument missing trailing \")\"\n"},
    };
    for (const auto& c : cases) {
        const Parsed p = Parse(c.line);
        EXPECT_EQ(p.status, 0u) << c.line;
        EXPECT_EQ(p.out, c.out) << c.line;
    }
}

// A sendmail in a directory of its own that records its arguments and its input, one file
// per mail; it fails when told to.
class Mailer {
public:
    // The script numbers a mail by counting the names that begin with "mail" before it writes its
    // own, so the first is mail0 with args0. The arguments are stored one per line and the input
    // after them. The exit comes last, so a mailer told to fail still leaves its record. Other
    // names in the directory, such as args files or a nested directory, do not disturb the count
    // as long as they do not begin with "mail".
    explicit Mailer(const std::string& dir, int exitStatus = 0) : dir_(dir) {
        std::filesystem::create_directories(dir);
        std::ofstream script(dir + "/sendmail");
        script << "#!/bin/sh\nn=$(ls " << dir << " | grep -c '^mail')\nfor a in \"$@\"; do echo \"$a\"; done > " << dir
               << "/args$n\ncat > " << dir << "/mail$n\nexit " << exitStatus << "\n";
        // The script is closed before it is made executable, so that its whole text is on disk
        // when it is first run.
        script.close();
        ::chmod((dir + "/sendmail").c_str(), 0755);
    }
    // Counting starts at mail0 and stops at the first missing number, which relies on the script
    // numbering without gaps.
    int Count() const {
        int n = 0;
        while (std::filesystem::exists(dir_ + "/mail" + std::to_string(n))) n++;
        return n;
    }
    std::string Mail(int n) const { return Read(dir_ + "/mail" + std::to_string(n)); }
    std::string Args(int n) const { return Read(dir_ + "/args" + std::to_string(n)); }

private:
    // A file that does not exist reads as an empty string, so a missing mail shows up as a failed
    // comparison and not as an exception.
    static std::string Read(const std::string& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string dir_;
};

std::string Host() {
    char host[256] = "";
    ::gethostname(host, sizeof host);
    return host;
}

class FollowMode : public ScriptedMachine {
protected:
    void SetUp() override {
        ScriptedMachine::SetUp();
        // This is just a path under the test's root. Nothing exists there until a Mailer is built
        // on it, so a test that needs a sendmail must create one first.
        dir = Root() + "/mailer";
    }
    struct Options {
        int result;
        std::string out, err;
        FollowSettings settings;
    };
    // In these tests a result of -1 means the options were accepted and monitoring may go on, and
    // 0 means they were refused. The words are taken by value because the option reader gets plain
    // char pointers into them, and they have to live until it returns.
    Options Read(Words words) {
        Options o;
        std::vector<char*> p = Pointers(words);
        // Words already looked up are remembered between calls. Without this a second Read using
        // -d would be refused as a duplicate.
        ClearTokensSeen();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        o.result = FollowOptions(static_cast<int>(words.size()), p.data(), o.settings);
        std::fflush(stdout);
        o.out = testing::internal::GetCapturedStdout();
        o.err = testing::internal::GetCapturedStderr();
        return o;
    }
    // Runs a single polling pass and returns what it printed. How far the messages have been read
    // is kept in the monitor, so calling this again on the same one shows what arrived in between.
    std::string Pass(FollowMonitor& monitor) {
        testing::internal::CaptureStdout();
        monitor.Pass();
        std::fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
    void ParamsFile(const std::string& text) { WriteFile("/etc/zdadm.cfg", text); }
    std::string dir;
};

TEST_F(FollowMode, OptionsAndTheSettingsTheyPrint) {
    Options o = Read({"-d", "1", "-ms", dir, "-fu", "zd@x.test", "-ma", "root@x.test"});
    EXPECT_EQ(o.result, -1);
    // The settings are printed in a fixed order: the address comes first although -ma was the last
    // option given.
    EXPECT_EQ(o.out, "MAILADDR:   root@x.test\nMAILSERVER: " + dir + "\nFROMUSER:   zd@x.test\n");
    EXPECT_EQ(o.settings.delay, 1);
    o = Read({"-p", "/bin/true", "--delay", "999"});
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.out, "PROGRAM:    /bin/true\n");
    EXPECT_EQ(o.settings.delay, 999);
    EXPECT_EQ(Read({}).settings.delay, 10);

    // The mail address and the sender need each other, and that is checked after the settings are
    // printed: with -ma alone the MAILADDR line still reaches stdout while the complaint goes to
    // stderr. Both spellings of an option count as the same word, so "-d 5 --delay 6" is a
    // duplicate.
    const struct {
        Words words;
        const char* out;
        const char* err;
    } refusals[] = {
        {{"-d", "0"}, "delay must be from 1 to 999 seconds\n", ""},
        {{"-d", "1000"}, "delay must be from 1 to 999 seconds\n", ""},
        {{"-d", "12a"}, "delay must be from 1 to 999 seconds\n", ""},
        {{"-d", "-5"}, "delay must be from 1 to 999 seconds\n", ""},
        {{"-d"}, "missing delay time\n", ""},
        {{"-ma"}, "missing mail address\n", ""},
        {{"-ms"}, "missing mail server\n", ""},
        {{"-p"}, "missing application name\n", ""},
        {{"-fu"}, "missing from user argument\n", ""},
        {{"-x"}, "unknown option <-x>\n", ""},
        {{"-d", "5", "--delay", "6"}, "duplicate argument <--delay>\n", ""},
        {{"-ma", "root@x.test"}, "MAILADDR:   root@x.test\n", "no --from-user specified\n"},
        {{"-fu", "zd@x.test"}, "FROMUSER:   zd@x.test\n", "no --mail-address specified\n"},
        {{"-tm"}, "", "no --mail-address specified\nno --from-user specified\n"},
        {{"-s"}, "config file /etc/zdadm.cfg not found\n--scan error, can't open mail config file\n", ""},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.words[0]);
        o = Read(r.words);
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.out, r.out);
        EXPECT_EQ(o.err, r.err);
    }
}

TEST_F(FollowMode, TheParametersFileAndTheCommandLineOverIt) {
    // A repeated key takes its last value, a value ends at the first blank, and unknown or
    // valueless lines are passed over. The long line is cut after 131 characters, so its second
    // piece starts with the remaining 9 letters z. That is no known key, and the MAILADDR behind
    // it is ignored.
    ParamsFile("MAILADDR file@x.test\nPROGRAM /bin/logger extra words\nFOO bar\nlonely\nSENDMAIL_PATH /opt/mail\n"
               "FROMUSER from@x.test\nMAILADDR later@x.test\n" +
               std::string(140, 'z') + " MAILADDR piece@x.test\n");
    FollowSettings s;
    // Both fields are filled beforehand to tell apart what reading does to them: the program is
    // emptied first, while the sender stays unless the file names one.
    s.sender = "kept@x.test";
    s.program = "gone";
    ASSERT_EQ(ReadParamsFromFile(s), 1);
    EXPECT_EQ(s.address, "later@x.test");
    EXPECT_EQ(s.program, "/bin/logger");
    EXPECT_EQ(s.directory, "/opt/mail");
    EXPECT_EQ(s.sender, "from@x.test");
    // A long line is read in pieces of 131 characters; a later piece is a line of its own.
    ParamsFile(std::string(131, 'z') + "MAILADDR piece@x.test\n");
    ASSERT_EQ(ReadParamsFromFile(s), 1);
    EXPECT_EQ(s.address, "piece@x.test");
    EXPECT_EQ(s.program, "") << "emptied before reading";
    EXPECT_EQ(s.sender, "from@x.test") << "the sender is kept";

    ParamsFile("MAILADDR file@x.test\nFROMUSER from@x.test\n");
    // The two sources are merged field by field. The address from the command line wins, and the
    // sender from the file completes the pair, so the options are accepted.
    const Options o = Read({"-s", "-ma", "cli@x.test"});
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.settings.address, "cli@x.test");
    EXPECT_EQ(o.settings.sender, "from@x.test");
}

TEST_F(FollowMode, ScreenLinesForEveryEvent) {
    // Each entry is an event number and its parameters. The first parameter ends up in the text,
    // so {1015, {2}} reads as "Array 2".
    messages = {{1015, {2}}, {1030, {1}}, {1038, {}}};
    FollowSettings s;
    FollowMonitor monitor(s);
    // With neither mail nor a program set, events go to the screen whatever their priority. The
    // priority name is padded to 13 characters so that the texts line up.
    EXPECT_EQ(Pass(monitor), "Event[1015] Priority[Critical     ] - Array 2 has gone critical\n"
                             "Event[1030] Priority[Very Low     ] - Array 1 Task Priority has changed\n"
                             "Event[1038] Priority[Warning      ] - New Drive Connected\n");
    EXPECT_EQ(Pass(monitor), "") << "each message is fetched once";
    messages.push_back({1014, {3}});
    EXPECT_EQ(Pass(monitor), "Event[1014] Priority[Very Low     ] - Array 3 has been deleted\n");
}

TEST_F(FollowMode, AMessageThatDoesNotParseIsSkipped) {
    // As a signed number 0xFFFFFFFF is -1, a form the line parser refuses at the missing ")".
    messages = {{1015, {1, 0, 0, 0, 0, 0, 0, 0xFFFFFFFF}}, {1016, {4}}};
    FollowSettings s;
    FollowMonitor monitor(s);
    // The bad message ends the pass, so event 1016 is not shown yet. It is still used up, and the
    // next pass goes on behind it instead of meeting it again.
    EXPECT_EQ(Pass(monitor), "can't parse argument missing trailing \")\"\n");
    EXPECT_EQ(Pass(monitor), "Event[1016] Priority[Critical     ] - Array 4 has gone offline\n");
}

TEST_F(FollowMode, TwoCoresCarryTheirGroupNumbers) {
    Cores({1, 2});
    // Two selected cores are what brings the group number into the lines. Core 1 takes its events
    // from messages and core 2 from its own entry in coreMessages.
    CoreCommandCount = 2;
    CoreCommandList[1] = 2;
    messages = {{1015, {2}}};
    coreMessages[2] = {{1016, {5}}};
    Mailer mailer(dir);
    FollowSettings s;
    FollowMonitor screen(s);
    EXPECT_EQ(Pass(screen), "Controller Group:01 Event[1015] Priority[Critical     ] - Array 2 has gone critical\n"
                            "Controller Group:02 Event[1016] Priority[Critical     ] - Array 5 has gone offline\n");
    s.address = "root@x.test";
    s.sender = "zd@x.test";
    s.directory = dir;
    // A new monitor starts from the beginning, so it sees the events that the first one has
    // already printed. The events of both cores then share one mail, where the short CG mark tells
    // them apart.
    FollowMonitor mail(s);
    EXPECT_EQ(Pass(mail), "");
    ASSERT_EQ(mailer.Count(), 1);
    const std::string body = mailer.Mail(0);
    EXPECT_NE(body.find(" -  CG:01 - Array 2 has gone critical\n"), std::string::npos) << body;
    EXPECT_NE(body.find(" -  CG:02 - Array 5 has gone offline\n"), std::string::npos);
}

TEST_F(FollowMode, SeriousEventsAreMailedOncePerPass) {
    Mailer mailer(dir);
    // Events 1015 and 1016 are critical and 1030 is very low, so two entries are expected from
    // three messages.
    messages = {{1015, {2}}, {1030, {2}}, {1016, {2}}};
    FollowSettings s;
    s.address = "root@x.test";
    s.sender = "zd@x.test";
    s.directory = dir;
    FollowMonitor monitor(s);
    EXPECT_EQ(Pass(monitor), "") << "no screen lines while mail is wanted";
    ASSERT_EQ(mailer.Count(), 1);
    EXPECT_EQ(mailer.Args(0), "-fzd@x.test\n--\nroot@x.test\n");
    const std::string mail = mailer.Mail(0);
    const std::string head = "Subject: " + Host() + " - zdadm Event Message\n\n";
    ASSERT_EQ(mail.rfind(head, 0), 0u) << mail;
    // The date, then the body: one entry a serious event, each with its own date.
    std::istringstream lines(mail.substr(head.size()));
    std::vector<std::string> l;
    for (std::string line; std::getline(lines, line);) l.push_back(line);
    // The four lines are the mail's date with the first entry behind it, the second entry, an
    // empty line and the closing dot.
    ASSERT_EQ(l.size(), 4u) << mail;
    EXPECT_NE(l[0].find(" - - Array 2 has gone critical"), std::string::npos) << l[0];
    EXPECT_TRUE(l[1].ends_with(" - - Array 2 has gone offline")) << l[1];
    EXPECT_EQ(l[2], "");
    EXPECT_EQ(l[3], ".");
    Pass(monitor);
    EXPECT_EQ(mailer.Count(), 1) << "nothing new, no mail";
    messages.push_back({1038, {}});
    Pass(monitor);
    EXPECT_EQ(mailer.Count(), 1) << "a warning is not mailed";
}

TEST_F(FollowMode, ALongBodyGoesInPieces) {
    Mailer mailer(dir);
    // Ids the catalogue does not know read as its long "could not find" text, a serious one.
    for (int k = 0; k < 400; k++) messages.push_back({5000, {static_cast<uint32_t>(k)}});
    FollowSettings s;
    s.address = "root@x.test";
    s.sender = "zd@x.test";
    s.directory = dir;
    FollowMonitor monitor(s);
    Pass(monitor);
    // The 400 entries have to overflow one body for this test to mean anything, so at least two
    // mails are required before they are examined.
    ASSERT_GE(mailer.Count(), 2);
    size_t entries = 0;
    for (int m = 0; m < mailer.Count(); m++) {
        const std::string mail = mailer.Mail(m);
        EXPECT_LE(mail.size(), size_t(QM_FOLLOW_BODY_SIZE) + 200) << "one piece stays within the body's room";
        // The phrase stands once in each entry, so counting it over the mails shows that no entry
        // was lost or sent twice where the body was split.
        for (size_t at = mail.find("for translation"); at != std::string::npos; at = mail.find("for translation", at + 1))
            entries++;
    }
    EXPECT_EQ(entries, 400u);
}

TEST_F(FollowMode, TheProgramStartsOncePerSeriousEventAndIsReaped) {
    const std::string log = Root() + "/program.log";
    messages = {{1015, {2}}, {1030, {2}}, {1016, {2}}};
    FollowSettings s;
    // The redirection needs a shell, so this also shows that the program setting is run as a
    // command line. Each start appends one line to the log.
    s.program = "echo event >> " + log;
    FollowMonitor monitor(s);
    EXPECT_EQ(Pass(monitor), "");
    // Wait for each program to end and let the tool reap it (the pass reaped those that had
    // ended already); no child is left then.
    siginfo_t info{};
    // WNOWAIT waits for a child to end but leaves it unreaped, so the reaping is really done by
    // ReapChildren. The loop stops when waitid fails because no child is left, and the limit of 4
    // is above the two programs expected.
    for (int k = 0; k < 4 && ::waitid(P_ALL, 0, &info, WEXITED | WNOWAIT) == 0; k++) ReapChildren();
    // A result of -1 means there is no child at all; one still running would give 0.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "no zombie remains";
    std::ifstream in(log);
    int lines = 0;
    for (std::string line; std::getline(in, line);) lines += line == "event";
    EXPECT_EQ(lines, 2);
}

TEST_F(FollowMode, SendMailArgumentsTextAndFailures) {
    Mailer mailer(dir);
    EXPECT_EQ(SendMail("root@x.test", "", dir, "subject", "text\n"), 1);
    EXPECT_EQ(mailer.Args(0), "--\nroot@x.test\n") << "no -f without a sender";
    const std::string mail = mailer.Mail(0);
    ASSERT_EQ(mail.rfind("Subject: subject\n\n", 0), 0u) << mail;
    // The text's own line end is followed by an empty line and a dot, and the date stands before
    // the text.
    EXPECT_TRUE(mail.ends_with(" text\n\n.\n")) << mail;
    // An address with blanks and quotes is one argument, untouched by any shell.
    EXPECT_EQ(SendMail("a b;$(x)'\"@x.test", "z@x.test", dir, "s", "t"), 1);
    EXPECT_EQ(mailer.Args(1), "-fz@x.test\n--\na b;$(x)'\"@x.test\n");
    // An address that begins with "-" follows the end of the options: sendmail takes it as
    // a recipient, never as an option.
    EXPECT_EQ(SendMail("-oQ/tmp/x", "z@x.test", dir, "s", "t"), 1);
    EXPECT_EQ(mailer.Args(2), "-fz@x.test\n--\n-oQ/tmp/x\n");

    // This sendmail takes the mail and then exits with 75; any status other than 0 has to turn the
    // result into 0.
    Mailer failing(dir + "/failing", 75);
    EXPECT_EQ(SendMail("root@x.test", "z@x.test", dir + "/failing", "s", "t"), 0) << "sendmail's failure is the mail's";
    testing::internal::CaptureStdout();
    EXPECT_EQ(SendMail("root@x.test", "z@x.test", dir + "/none", "s", "t"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "can't open sendmail\ncheck for /usr/lib/sendmail or set SENDMAIL_PATH in /etc/zdadm.cfg\n");
}

TEST_F(FollowMode, TestMail) {
    Mailer mailer(dir);
    // This goes through the whole mode and not just the option reader. With -tm it sends one mail
    // and returns 1 instead of starting to poll.
    const Run r = Mode(Follow, {"-tm", "-ms", dir, "-fu", "zd@x.test", "-ma", "root@x.test"});
    EXPECT_EQ(r.result, 1);
    EXPECT_EQ(r.out, "MAILADDR:   root@x.test\nMAILSERVER: " + dir + "\nFROMUSER:   zd@x.test\ntest message sent\n");
    ASSERT_EQ(mailer.Count(), 1);
    const std::string mail = mailer.Mail(0);
    EXPECT_EQ(mail.rfind("Subject: " + Host() + " - zdadm Event Message\n\n", 0), 0u) << mail;
    // The expected ending is exactly 25 characters long: 21 for the words with their leading
    // blank, and 4 for the line ends and the dot. The date before it varies and is left out of the
    // comparison.
    EXPECT_EQ(mail.substr(mail.size() - 25), " Mail test from zdadm\n\n.\n");
    // A failed send gives both the advice about sendmail and the test mail's own error, and the
    // result is 0.
    const Run failed = Mode(Follow, {"-tm", "-ms", dir + "/none", "-fu", "zd@x.test", "-ma", "root@x.test"});
    EXPECT_EQ(failed.result, 0);
    EXPECT_NE(failed.out.find("can't open sendmail\n"), std::string::npos);
    EXPECT_NE(failed.out.find("error sending test mail\n"), std::string::npos);
}

}  // namespace
