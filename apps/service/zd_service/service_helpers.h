// Debug output and the command line of the service.
#ifndef ZD_SERVICE_HELPERS_H
#define ZD_SERVICE_HELPERS_H

#include <string>
#include <vector>

// Threshold of debug output: a debug message of level L is printed when DebugLevel < L.
extern int DebugLevel;
constexpr int kDefaultDebugLevel = 100;
// Every debug message of the service uses this level.
constexpr int kDebug = 1;
constexpr int kDisplay = 99;

// Level 99 prints the text as it is; any other level prints "[Debug]:" and the text when
// DebugLevel is below the level.
void DebugMessage(int level, const std::string& text);
void DisplayMessage(const std::string& text);

// Splits "-name:value", "/name=value", "name" ... into name and value.
void ParseArgument(const std::string& argument, std::string& name, std::string& value);

// Carries out the arguments in order.  Answers false when the program is to end (INSTALL,
// UNINSTALL, VERSION); exitStatus is then its exit status.
bool ProcessCommandLine(const std::vector<std::string>& arguments, int& exitStatus);

// Service control is not supported: both print the failure line and answer false.
bool InstallService();
bool UninstallService();

// True when the process stays attached to the terminal: the whole command line asks for the
// version, debugging, or (un)installation, whose output must be seen.
bool DontDaemonize(const std::vector<std::string>& commandLine);

#endif
