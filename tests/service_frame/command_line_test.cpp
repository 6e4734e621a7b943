/*
 * Checks how the service reads its arguments and what they make it print and do. ParseArgument
 * splits one argument into a name and a value, and ProcessCommandLine acts on a whole list and
 * says whether the service should go on to run. The remaining tests cover which messages a debug
 * level lets through and which command lines keep the program in the foreground. DebugLevel is
 * global and changed by several of these tests, so each sets it before a case and restores the
 * default at its end.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service_helpers.h"

namespace {

struct ArgumentCase {
    const char* argument;
    const char* name;
    const char* value;
};

// The name starts after the first hyphen, wherever that is, so "a-b" gives "b"; a slash serves
// when there is no hyphen. A colon is preferred to an equals sign as the divider, so "-a=b:c"
// splits into "a=b" and "c". Without a hyphen or slash nothing is split, and "DEBUG:3" stays
// whole.
TEST(CommandLine, ParseArgument) {
    const ArgumentCase cases[] = {
        {"-debug", "debug", ""},     {"/DEBUG:3", "DEBUG", "3"}, {"debug", "debug", ""},
        {"DEBUG:3", "DEBUG:3", ""},  {"-x=1", "x", "1"},         {"-a:b=c", "a", "b=c"},
        {"-a=b:c", "a=b", "c"},      {"a-b", "b", ""},           {"/usr/x", "usr/x", ""},
        {"", "", ""},                {"-", "", ""},              {"--debug", "-debug", ""},
        {"a:b-c", "", "b-c"},
    };
    for (const ArgumentCase& c : cases) {
        // Old contents in both strings show that each is overwritten, even for an empty argument.
        std::string name = "old", value = "old";
        ParseArgument(c.argument, name, value);
        EXPECT_EQ(name, c.name) << c.argument;
        EXPECT_EQ(value, c.value) << c.argument;
    }
}

struct CommandLineCase {
    std::vector<std::string> arguments;
    bool runs;
    int exitStatus;
    int debugLevel;
    const char* printed;
};

// Arguments are taken in order, and the first command that ends the program wins: "-version"
// before "INSTALL" prints the version and exits with 0. "-debug" ahead of "/uninstall" has already
// set the level to 0. The level's value loses its fraction, -2.7 giving -2, and text that is no
// number gives 0. "DEBUG:3" has no hyphen or slash, so it is an unknown name and is ignored.
TEST(CommandLine, ProcessCommandLine) {
    const CommandLineCase cases[] = {
        {{}, true, 0, 100, ""},
        {{"-debug"}, true, 0, 0, ""},
        {{"-DEBUG"}, true, 0, 0, ""},
        {{"debug"}, true, 0, 0, ""},
        {{"/DEBUG:3"}, true, 0, 3, ""},
        {{"-debug=-2.7"}, true, 0, -2, ""},
        {{"-debug:abc"}, true, 0, 0, ""},
        {{"DEBUG:3"}, true, 0, 100, ""},
        {{"-x=1", "VERSION"}, false, 0, 100, "Version=QM-200-2005348.3\n"},
        {{"-version", "INSTALL"}, false, 0, 100, "Version=QM-200-2005348.3\n"},
        {{"INSTALL"}, false, 1, 100, "Installing Service...\nService install failed, with error -1\n"},
        {{"-debug", "/uninstall", "VERSION"}, false, 1, 0,
         "Uninstalling Service...\nService Uninstall failed, with error -1\n"},
        {{"unknown", "-other:1"}, true, 0, 100, ""},
    };
    for (const CommandLineCase& c : cases) {
        DebugLevel = kDefaultDebugLevel;
        // 77 is none of the expected results, so a status that was never set would show.
        int status = 77;
        testing::internal::CaptureStdout();
        const bool runs = ProcessCommandLine(c.arguments, status);
        const std::string printed = testing::internal::GetCapturedStdout();
        const std::string label = c.arguments.empty() ? "(none)" : c.arguments[0];
        EXPECT_EQ(runs, c.runs) << label;
        EXPECT_EQ(status, c.exitStatus) << label;
        EXPECT_EQ(DebugLevel, c.debugLevel) << label;
        EXPECT_EQ(printed, c.printed) << label;
    }
    DebugLevel = kDefaultDebugLevel;
}

// A message appears when its level is above DebugLevel: 4 passes at 3, while 1 at 1 does not.
// Level 99 is printed even at 100, and without the "[Debug]:" prefix.
TEST(CommandLine, DebugMessage) {
    struct Case {
        int debugLevel;
        int level;
        const char* printed;
    } cases[] = {{100, 1, ""}, {0, 1, "[Debug]:text\n"}, {1, 1, ""}, {3, 1, ""},
                 {100, 99, "text\n"}, {0, 99, "text\n"}, {3, 4, "[Debug]:text\n"}};
    for (const Case& c : cases) {
        DebugLevel = c.debugLevel;
        testing::internal::CaptureStdout();
        DebugMessage(c.level, "text");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.debugLevel << "/" << c.level;
    }
    DebugLevel = kDefaultDebugLevel;
    testing::internal::CaptureStdout();
    DisplayMessage("shown");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "shown\n");
}

TEST(CommandLine, StaysInForeground) {
    struct Case {
        std::vector<std::string> commandLine;
        bool foreground;
    } cases[] = {
        {{"/usr/sbin/zd_service"}, false},
        {{"/usr/sbin/zd_service", "-x"}, false},
        {{"zd_service", "VERSION"}, true},
        {{"zd_service", "-Debug:5"}, true},
        {{"/opt/debugger/zd_service"}, true},  // the letters anywhere, the path included
        {{"zd_service", "-Install"}, true},
        {{"zd_service", "UNINSTALL"}, true},
    };
    for (const Case& c : cases) EXPECT_EQ(DontDaemonize(c.commandLine), c.foreground) << c.commandLine.back();
}

}  // namespace
