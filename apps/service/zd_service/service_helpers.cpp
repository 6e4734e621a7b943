/*
 * Prints the service's display and debug lines to standard output and acts on its command line.
 * Each argument is split into a name and a value; DEBUG changes the shared threshold DebugLevel
 * and so affects what is printed after it, while INSTALL, UNINSTALL and VERSION end the run at
 * once. Both service control requests go through one routine that prints the start and the
 * outcome.
 */
#include "service_helpers.h"

#include <cstdio>

#include "external_modules.h"
#include "service_text.h"

int DebugLevel = kDefaultDebugLevel;

namespace {
void Print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    // Flushed for each line so that the text shows at once even when standard output is a pipe or
    // a file.
    std::fflush(stdout);
}

constexpr char kServiceName[] = "zd_service";
constexpr uint32_t kControlInstall = 0x10;
constexpr uint32_t kControlUninstall = 0x40;

bool ControlService(uint32_t control, const char* start, const char* success,
                    const char* failure) {
    DisplayMessage(start);
    const int result = ZD_DLL_ApiServiceControl(kServiceName, "", control, "");
    // Only 1 counts as success; another result, such as -1, is appended to the failure text.
    if (result == 1) {
        DisplayMessage(success);
        return true;
    }
    DisplayMessage(std::string(failure) + std::to_string(result));
    return false;
}
}  // namespace

void DebugMessage(int level, const std::string& text) {
    if (level == kDisplay)
        Print(text);
    else if (DebugLevel < level)
        Print("[Debug]:" + text);
}

void DisplayMessage(const std::string& text) { DebugMessage(kDisplay, text); }

void ParseArgument(const std::string& argument, std::string& name, std::string& value) {
    size_t prefix = argument.find('-');
    if (prefix == std::string::npos) prefix = argument.find('/');
    value.clear();
    if (prefix == std::string::npos) {
        name = argument;
        return;
    }
    // In "-DEBUG:0" the prefix is at 0 and the colon at 6, so the name is the five characters from
    // 1, "DEBUG", and the value is "0".
    size_t separator = argument.find(':');
    if (separator == std::string::npos) separator = argument.find('=');
    if (separator == std::string::npos) {
        name = argument.substr(prefix + 1);
        return;
    }
    // A separator before the prefix leaves no name.
    name = separator > prefix ? argument.substr(prefix + 1, separator - prefix - 1) : std::string();
    value = argument.substr(separator + 1);
}

bool InstallService() {
    return ControlService(kControlInstall, "Installing Service...", "Done.",
                          "Service install failed, with error ");
}

bool UninstallService() {
    return ControlService(kControlUninstall, "Uninstalling Service...",
                          "Service Uninstalled Successfully.",
                          "Service Uninstall failed, with error ");
}

bool ProcessCommandLine(const std::vector<std::string>& arguments, int& exitStatus) {
    exitStatus = 0;
    for (const std::string& argument : arguments) {
        std::string name, value;
        ParseArgument(argument, name, value);
        if (EqualsNoCase(name, "INSTALL")) {
            exitStatus = InstallService() ? 0 : 1;
            return false;
        }
        if (EqualsNoCase(name, "UNINSTALL")) {
            exitStatus = UninstallService() ? 0 : 1;
            return false;
        }
        if (EqualsNoCase(name, "VERSION")) {
            DisplayMessage("Version=QM-200-2005348.3");
            return false;
        }
        if (EqualsNoCase(name, "DEBUG")) {
            // DEBUG without a value reads as 0, which is below kDebug and turns debug output on;
            // DEBUG:1 leaves it off, since 1 is not below 1. The clamp keeps a huge number from
            // wrapping in the cast.
            const int64_t level = ReadNumber(value);
            DebugLevel = level < INT32_MIN ? INT32_MIN : level > INT32_MAX ? INT32_MAX : static_cast<int>(level);
        }
    }
    return true;
}

bool DontDaemonize(const std::vector<std::string>& commandLine) {
    std::string whole;
    // The space after each word keeps two neighbours from forming a match together; "install" also
    // finds "uninstall".
    for (const std::string& word : commandLine) whole += ToLower(word) + " ";
    return whole.find("version") != std::string::npos || whole.find("debug") != std::string::npos ||
           whole.find("install") != std::string::npos;
}
