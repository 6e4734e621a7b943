/*
 * Checks how settings are looked up in, and written back to, a text file of key=value lines under
 * a header, and how the log path, file permissions and hex text that go with it are handled. Apart
 * from the hex decoding test, a test first builds a ServiceRoot, then writes a settings file or
 * leaves it absent, calls ReadKey or WriteKey, and compares the returned value, the exact file
 * text, its mode or the printed text. Tests that inspect the service log also build a clock and an
 * App after the root and before the calls under test.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <fstream>

#include "app.h"
#include "external_modules.h"
#include "service_helpers.h"
#include "zd/service_fixture.h"

namespace {

using zd::FakeServiceClock;
using zd::ServiceRoot;

// Captures what the service prints while a lookup runs.
template <typename F>
std::string Printed(F&& f) {
    // Only one stdout capture can be open at a time in gtest, so the callable must not start
    // another. Its return value is dropped; callers hand results out through captured variables.
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

// A null file and an empty one are different cases: the first gives the default silently, the
// second gives it with a printed message.
struct ReadCase {
    const char* name;
    const char* file;  // nullptr: no file
    const char* key;
    const char* expected;  // text lookup with default "DEF"
    const char* printed;
};

// The parameterised cases run under the suite name Table/ConfigRead, so they do not clash with the
// plain TEST cases that share the name ConfigRead but not this fixture.
class ConfigRead : public testing::TestWithParam<ReadCase> {};

TEST_P(ConfigRead, TextLookup) {
    const ReadCase& c = GetParam();
    ServiceRoot root;
    if (c.file != nullptr) root.WriteConfig(c.file);
    std::string value;
    // The default "DEF" lets a key that is absent be told from one that is present with an empty
    // value, which must come back as "".
    const std::string out = Printed([&] { value = ReadKey(c.key, "DEF"); });
    EXPECT_EQ(value, c.expected);
    EXPECT_EQ(out, c.printed);
}

// The rows fix the format: header and key ignore case, the value is everything after the first '='
// with its blanks kept, and the first empty line ends the settings. A trailing CR is dropped
// before that emptiness test, so a line holding just CR ends them too. The name becomes part of
// the test name and must be unique, made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigRead,
    testing::Values(
        ReadCase{"missing_file", nullptr, "LogFile", "DEF", ""},
        ReadCase{"plain", "[QMConfigFile]\nLogFile=zd.log\n", "LogFile", "zd.log", ""},
        ReadCase{"lower_case_header", "[qmconfigfile]\nLogFile=zd.log\n", "LogFile", "zd.log", ""},
        ReadCase{"key_ignores_case", "[QMConfigFile]\nMailSignalFlags=31\n", "mailsignalflags", "31", ""},
        ReadCase{"first_occurrence_counts", "[QMConfigFile]\nA=1\na=2\n", "A", "1", ""},
        ReadCase{"value_keeps_blanks", "[QMConfigFile]\nA= x y \n", "A", " x y ", ""},
        ReadCase{"empty_line_hides_later_keys", "[QMConfigFile]\nA=1\n\nB=2\n", "B", "DEF", ""},
        ReadCase{"empty_line_right_after_header", "[QMConfigFile]\n\nA=1\n", "A", "DEF", ""},
        ReadCase{"value_with_equals", "[QMConfigFile]\nNote=a=b\nB=2\n", "Note", "a=b", ""},
        ReadCase{"line_without_equals_skipped", "[QMConfigFile]\njunk\nB=2\n", "B", "2", ""},
        ReadCase{"line_without_equals_is_no_key", "[QMConfigFile]\njunk\nB=2\n", "junk", "DEF", ""},
        ReadCase{"trailing_cr_dropped", "[QMConfigFile]\r\nA=1\r\nB=x\r\n", "B", "x", ""},
        ReadCase{"cr_only_line_ends_settings", "[QMConfigFile]\r\n\r\nA=1\r\n", "A", "DEF", ""},
        ReadCase{"no_final_line_feed", "[QMConfigFile]\nA=last", "A", "last", ""},
        ReadCase{"empty_value", "[QMConfigFile]\nA=\n", "A", "", ""},
        ReadCase{"wrong_header", "[Other]\nA=1\n", "A", "DEF", "Invalid configuration file\n"},
        ReadCase{"header_missing", "A=1\n", "A", "DEF", "Invalid configuration file\n"},
        ReadCase{"empty_file", "", "A", "DEF", "Exception in ReadKey default values being used\n"}),
    [](const testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

// The default stands in for an absent key, not for a malformed value: "abc" reads as 0 although
// the default is 5, and "Yes" reads as false although the default is true. Numbers skip a leading
// blank and stop at the first character that is no digit, so "12abc" gives 12.
TEST(ConfigRead, NumbersAndBooleans) {
    ServiceRoot root;
    root.WriteConfig(
        "[QMConfigFile]\nEventLogSignalFlags=12abc\nMailSignalFlags=abc\nLastKnownGeneration= 42\n"
        "Neg=-7x\nMessagesSuspended=true\nMailServerNeedsAuthentication=Yes\nBig=99999999999\n");
    EXPECT_EQ(ReadKey("EventLogSignalFlags", 28), 12);
    EXPECT_EQ(ReadKey("MailSignalFlags", 5), 0);
    EXPECT_EQ(ReadKey("LastKnownGeneration", 0), 42);
    EXPECT_EQ(ReadKey("Neg", 0), -7);
    // This value needs more than 32 bits, so a narrower conversion on the way would change it.
    EXPECT_EQ(ReadKey("Big", 0), 99999999999LL);
    EXPECT_EQ(ReadKey("Missing", 28), 28);
    EXPECT_TRUE(ReadKey("MessagesSuspended", false));
    EXPECT_FALSE(ReadKey("MailServerNeedsAuthentication", true));
    EXPECT_TRUE(ReadKey("Missing", true));
    EXPECT_FALSE(ReadKey("Missing", false));
}

TEST(ConfigRead, KeyArrayPieces) {
    ServiceRoot root;
    root.WriteConfig("[QMConfigFile]\nA=1\nskip\nB=x=y\n\nC=3\n");
    std::vector<std::string> pieces;
    ASSERT_TRUE(GetKeyArray(root.ConfigPath(), pieces));
    // The list is flat: the header, then key and value in turn. "skip" adds nothing, since a lone
    // piece would shift the pairs after it, and C lies below the empty line that ends the
    // settings.
    EXPECT_EQ(pieces, (std::vector<std::string>{"[QMConfigFile]", "A", "1", "B", "x=y"}));
}

// Every file the service writes stays under its root: a missing etc folder is made, and a
// folder that cannot be made is reported in the log, never replaced by the working directory.
TEST(ConfigWrite, FolderWithoutEtcIsMadeUnderTheRoot) {
    ServiceRoot root;
    FakeServiceClock clock{zd::UtcTime(2024, 3, 10, 10, 30)};
    App app(clock);
    EXPECT_EQ(OpenDataFile(), root.ConfigPath());
    std::filesystem::remove_all(root.Path() + "/etc");
    const std::string work = root.Path() + "/work";
    std::filesystem::create_directories(work);
    // The working directory belongs to the whole process, so it is saved here and put back below.
    // Moving into an empty folder makes a stray relative write show up as an entry there.
    const std::string before = std::filesystem::current_path();
    std::filesystem::current_path(work);
    EXPECT_EQ(ReadKey("A", "DEF"), "DEF");
    WriteKey("LastKnownGeneration", 5);
    EXPECT_EQ(root.ReadConfig(), "[QMConfigFile]\nLastKnownGeneration=5\n");
    EXPECT_EQ(root.ConfigMode(), 0600u);

    // A root whose etc cannot be a folder: the failure is logged once, nothing lands elsewhere.
    std::filesystem::remove_all(root.Path() + "/etc");
    { std::ofstream(root.Path() + "/etc") << "a file, not a folder\n"; }
    // Two writes fail for the same reason, yet the log must hold a single entry.
    WriteKey("LastKnownGeneration", 6);
    WriteKey("LastKnownGeneration", 7);
    // The checks since the move are EXPECTs, which do not leave the test on failure, so this
    // restore is still reached.
    std::filesystem::current_path(before);
    EXPECT_TRUE(std::filesystem::is_empty(work));
    EXPECT_EQ(root.LogTexts(), std::vector<std::string>{"Settings not written to " + root.ConfigPath() +
                                                        " - its folder " + root.Path() + "/etc is not a folder"});
}

// A settings file that is a symbolic link stays one: the rewrite goes to its target, which
// is private afterwards; a link to nothing is refused and reported.
TEST(ConfigWrite, SymbolicLinkIsWrittenThrough) {
    ServiceRoot root;
    FakeServiceClock clock{zd::UtcTime(2024, 3, 10, 10, 30)};
    App app(clock);
    const std::string target = root.Path() + "/admin/zd_vanticrc.real";
    std::filesystem::create_directories(root.Path() + "/admin");
    { std::ofstream(target) << "[QMConfigFile]\nMailServerName=mx.x.test\nLastKnownGeneration=1\n"; }
    ::chmod(target.c_str(), 0644);
    // create_symlink throws if the path is already taken, so no settings file may exist at this
    // point.
    std::filesystem::create_symlink(target, root.ConfigPath());
    WriteKey("LastKnownGeneration", 9);
    EXPECT_TRUE(std::filesystem::is_symlink(root.ConfigPath()));
    EXPECT_EQ(root.ReadConfig(), "[QMConfigFile]\nMailServerName=mx.x.test\nLastKnownGeneration=9\n");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask strips the file type bits from st_mode and keeps the permission and set-id bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root.Path() + "/admin"),
                            std::filesystem::directory_iterator()),
              1)
        << "no temporary file left beside the target";
    EXPECT_TRUE(root.LogTexts().empty());

    // Removing the target leaves the link dangling: is_symlink looks at the link itself and stays
    // true, while exists on the target is false.
    std::filesystem::remove(target);
    WriteKey("LastKnownGeneration", 10);
    WriteKey("LastKnownGeneration", 11);
    EXPECT_TRUE(std::filesystem::is_symlink(root.ConfigPath()));
    EXPECT_FALSE(std::filesystem::exists(target)) << "a dangling link is not followed into a new file";
    const std::vector<std::string> log = root.LogTexts();
    ASSERT_EQ(log.size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
    // rest of the message open. The ASSERT above keeps log[0] from being read when the log is
    // empty.
    EXPECT_EQ(log[0].rfind("Settings not written to " + root.ConfigPath() + " - it is a symbolic link", 0), 0u)
        << log[0];
}

// A file without the header is not the service's to rewrite; its reading is told once in
// the log, however many lookups meet it, and again once the file changes.
TEST(ConfigRead, InvalidFileIsToldOnceAndNeverWritten) {
    ServiceRoot root;
    FakeServiceClock clock{zd::UtcTime(2024, 3, 10, 10, 30)};
    App app(clock);
    root.WriteConfig("MailSignalFlags=31\n", 0600);
    std::string out = Printed([] {
        // The default 0 differs from the 31 in the file, so a lookup that ignored the bad header
        // would be noticed.
        for (int i = 0; i < 70; i++) EXPECT_EQ(ReadKey("MailSignalFlags", 0), 0);
        WriteKey("LastKnownGeneration", 3);
    });
    EXPECT_EQ(out, "Invalid configuration file\n");
    EXPECT_EQ(root.ReadConfig(), "MailSignalFlags=31\n");
    const std::string told = "Invalid configuration file " + root.ConfigPath() +
                             " - its first line is not [QMConfigFile]; default settings are used and the file is "
                             "not written";
    EXPECT_EQ(root.LogTexts(), std::vector<std::string>{told});
    root.WriteConfig("[Other]\nMailSignalFlags=31\n", 0600);
    out = Printed([] { ReadKey("MailSignalFlags", 0); });
    EXPECT_EQ(out, "Invalid configuration file\n");
    // The log text accumulates, so the second report appears as a repeat of the first, although
    // the first line of the file is now a different one.
    EXPECT_EQ(root.LogTexts(), (std::vector<std::string>{told, told}));
}

TEST(ConfigWrite, MissingFileIsCreatedPrivate) {
    ServiceRoot root;
    WriteKey("LastKnownGeneration", 5);
    EXPECT_EQ(root.ReadConfig(), "[QMConfigFile]\nLastKnownGeneration=5\n");
    EXPECT_EQ(root.ConfigMode(), 0600u);
}

struct WriteCase {
    const char* name;
    const char* before;
    const char* key;
    const char* value;
    const char* after;
};

class ConfigWrite : public testing::TestWithParam<WriteCase> {};

TEST_P(ConfigWrite, Rewrite) {
    const WriteCase& c = GetParam();
    ServiceRoot root;
    root.WriteConfig(c.before, 0644);
    // The output is captured and dropped because these cases check the file alone.
    testing::internal::CaptureStdout();
    WriteKey(c.key, c.value);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(root.ReadConfig(), c.after);
    // The rewrite replaces the file, so it is private whatever it was before.
    EXPECT_EQ(root.ConfigMode(), 0600u);
}

// A replaced line keeps its key's spelling but ends in a plain line feed, even among CRLF lines. A
// new key goes in before the first empty line, since below it no lookup would find it; B=hidden
// there is neither matched nor changed. Line breaks inside a value are removed, so "x\nB=evil"
// becomes "xB=evil" and cannot add a setting of its own.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigWrite,
    testing::Values(
        WriteCase{"replace_value", "[QMConfigFile]\nA=1\nB=2\n", "B", "9", "[QMConfigFile]\nA=1\nB=9\n"},
        WriteCase{"key_spelling_kept", "[QMConfigFile]\nconsistencycheck=x\n", "ConsistencyCheck", "False",
                  "[QMConfigFile]\nconsistencycheck=False\n"},
        WriteCase{"new_key_after_settings", "[QMConfigFile]\nA=1\n", "B", "2", "[QMConfigFile]\nA=1\nB=2\n"},
        WriteCase{"keeps_value_with_equals", "[QMConfigFile]\nNote=a=b\nLastKnownGeneration=1\n",
                  "LastKnownGeneration", "2", "[QMConfigFile]\nNote=a=b\nLastKnownGeneration=2\n"},
        WriteCase{"keeps_lines_after_empty_line", "[QMConfigFile]\nA=1\n\n# notes\nB=hidden\n", "B", "2",
                  "[QMConfigFile]\nA=1\nB=2\n\n# notes\nB=hidden\n"},
        WriteCase{"keeps_lines_without_equals", "[QMConfigFile]\n# comment\nA=1\n", "A", "2",
                  "[QMConfigFile]\n# comment\nA=2\n"},
        WriteCase{"keeps_crlf_lines", "[QMConfigFile]\r\nA=1\r\nB=2\r\n", "A", "3",
                  "[QMConfigFile]\r\nA=3\nB=2\r\n"},
        WriteCase{"line_breaks_never_written", "[QMConfigFile]\nA=1\n", "A", "x\nB=evil", "[QMConfigFile]\nA=xB=evil\n"},
        WriteCase{"empty_file", "", "A", "1", "[QMConfigFile]\nA=1\n"}),
    [](const testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

TEST(ConfigWrite, RewrittenValueReadsBack) {
    ServiceRoot root;
    root.WriteConfig("[QMConfigFile]\nNote=a=b\n\nLater=1\n");
    // 4000000000 is above the signed 32-bit limit of 2147483647, so both the write and the read
    // must keep 64 bits.
    WriteKey("LastKnownGeneration", int64_t{4000000000});
    EXPECT_EQ(ReadKey("LastKnownGeneration", 0), 4000000000LL);
    EXPECT_EQ(ReadKey("Note", ""), "a=b");
    // Later sits below the empty line and must stay hidden after the rewrite.
    EXPECT_EQ(ReadKey("Later", "none"), "none");
}

TEST(ConfigWrite, AppendAddsALine) {
    ServiceRoot root;
    // The first append finds no file, so it must also create the header; the second must not
    // repeat it.
    WriteKey("A", "1", true);
    WriteKey("B", "2", true);
    EXPECT_EQ(root.ReadConfig(), "[QMConfigFile]\nA=1\nB=2\n");
    EXPECT_EQ(root.ConfigMode(), 0600u);
}

TEST(ConfigWrite, FailedWriteLeavesFileAsItWas) {
    ServiceRoot root;
    root.WriteConfig("[QMConfigFile]\nA=1\n");
    // A file-size limit makes every write of the new file fail, for root too.
    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // Crossing the limit raises SIGXFSZ, which ends the process by default; when it is ignored,
    // the write call returns an error instead.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit tiny = old;
    // The soft limit alone is lowered, so it can be raised again without privileges. Eight bytes
    // do not even hold the 15-byte header line.
    tiny.rlim_cur = 8;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
    WriteKey("A", "2");
    // The limit covers every regular file the process writes, so it is lifted before the checks,
    // and before the signal gets its default action back.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_EQ(root.ReadConfig(), "[QMConfigFile]\nA=1\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root.Path() + "/etc"),
                            std::filesystem::directory_iterator()),
              1);
}

TEST(ConfigWrite, NoTemporaryFileLeftBehind) {
    ServiceRoot root;
    root.WriteConfig("[QMConfigFile]\nA=1\n");
    for (int i = 0; i < 3; ++i) WriteKey("A", i);
    int entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root.Path() + "/etc")) {
        (void)entry;
        ++entries;
    }
    // The one entry is the settings file itself, after three rewrites.
    EXPECT_EQ(entries, 1);
}

struct HexCase {
    const char* hex;
    const char* text;
};

// Bad input gives an empty result, not a partial one: "73 6" starts with a valid pair and still
// yields nothing.
TEST(Password, HexToString) {
    const HexCase cases[] = {
        {"736563726574", "secret"}, {"5A5a", "ZZ"}, {"4a4B", "JK"}, {"", ""},
        {"7", ""},  // odd number of digits
        {"7g", ""}, {"73 6", ""},
    };
    for (const HexCase& c : cases) EXPECT_EQ(HexToString(c.hex), std::string(c.text)) << c.hex;
    // The length is given because a C string would end at the leading zero byte, which is also why
    // this case is not in the table.
    EXPECT_EQ(HexToString("0041"), std::string("\0A", 2));
}

// Read permission for the group (0640) or for others (0604) is enough to count, and a missing file
// does not.
TEST(Password, ReadableByOthers) {
    ServiceRoot root;
    EXPECT_FALSE(DataFileReadableByOthers());
    root.WriteConfig("[QMConfigFile]\n", 0600);
    EXPECT_FALSE(DataFileReadableByOthers());
    root.WriteConfig("[QMConfigFile]\n", 0640);
    EXPECT_TRUE(DataFileReadableByOthers());
    root.WriteConfig("[QMConfigFile]\n", 0604);
    EXPECT_TRUE(DataFileReadableByOthers());
}

TEST(LogFile, PathFollowsSetting) {
    ServiceRoot root;
    EXPECT_EQ(GetServiceLogFile(), root.LogPath());
    root.WriteConfig("[QMConfigFile]\nLogFile=other.log\n");
    EXPECT_EQ(GetServiceLogFile(), root.LogPath("other.log"));
    // A name passed in wins over the LogFile setting, which is still other.log here.
    EXPECT_EQ(GetServiceLogFile("given.log"), root.LogPath("given.log"));
}

}  // namespace
