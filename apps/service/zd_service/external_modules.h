// The service's outside world: its configuration file, its log file's path, the service
// library's six exports it binds by name, and the service control.
#ifndef ZD_EXTERNAL_MODULES_H
#define ZD_EXTERNAL_MODULES_H

#include <cstdint>
#include <string>
#include <vector>

#include <functional>

#include "zdvbapi.h"

// ---- configuration file --------------------------------------------------------------

// The configuration file: zd_vanticrc in /etc (under the system's root; the folder is made
// when the file is first written).
std::string OpenDataFile();

// Where problems of the settings file are written besides standard output (the service log
// while the service runs); each is told once for each state of the file.
void SetSettingsReport(std::function<void(const std::string&)> report);
// Tells a problem of the settings once for the file as it stands.
void ReportSettings(const std::string& text);

// The file's settings as one sequence: the header, then key, value, key, value ...  up to
// the first empty line.  Empty when the file is missing; only the header when it is not a
// configuration file.  Answers false when the file could not be read.
bool GetKeyArray(const std::string& file, std::vector<std::string>& pieces);

// Each looks the key up (without regard to case) in the file as it is at that moment.
std::string ReadKey(const std::string& key, const std::string& defaultValue);
inline std::string ReadKey(const std::string& key, const char* defaultValue) {
    return ReadKey(key, std::string(defaultValue));
}
// True exactly when the value is "True" in any case.
bool ReadKey(const std::string& key, bool defaultValue);
// The decimal number at the start of the value.
int64_t ReadKey(const std::string& key, int64_t defaultValue);
inline int64_t ReadKey(const std::string& key, int defaultValue) {
    return ReadKey(key, static_cast<int64_t>(defaultValue));
}

// Sets the key's value, or adds the key after the last setting.  Every other line of the
// file is kept as it is; the file is written anew beside the old one at mode 0600 and renamed
// over it (over a symbolic link's target, so the link stays).  With append the line is
// appended instead.  A file without the header is not written; a file that cannot be
// written is reported once.
void WriteKey(const std::string& key, const std::string& value, bool append = false);
inline void WriteKey(const std::string& key, const char* value, bool append = false) {
    WriteKey(key, std::string(value), append);
}
void WriteKey(const std::string& key, int64_t value, bool append = false);
inline void WriteKey(const std::string& key, int value, bool append = false) {
    WriteKey(key, static_cast<int64_t>(value), append);
}

// The stored password: two hexadecimal digits per byte, high digit first.  A value of odd
// length or with other characters gives the empty text.
std::string HexToString(const std::string& text);

// True when the configuration file may be read by its group or by others.
bool DataFileReadableByOthers();

// ---- log file ------------------------------------------------------------------------

// "/var/log/" and the name; an empty name is the LogFile setting.
std::string GetServiceLogFile(const std::string& name = std::string());

// ---- the service library ---------------------------------------------------------------

// The exports bound by name.  An entry left empty answers as if the export had thrown.
struct ZdvbApiTable {
    decltype(&QM_DLL_ApiGetCoreConfigString) GetCoreConfigString = nullptr;
    decltype(&QM_DLL_ApiCheckLogicalDeviceById) CheckLogicalDeviceById = nullptr;
    decltype(&QM_DLL_ApiWriteErrorLog) WriteErrorLog = nullptr;
    decltype(&QM_DLL_ApiGetSystemName) GetSystemName = nullptr;
    decltype(&QM_DLL_ApiGetCoreInstances) GetCoreInstances = nullptr;
    decltype(&QM_DLL_ApiGetUserMessage) GetUserMessage = nullptr;
};
extern ZdvbApiTable ZdvbApi;

constexpr char kServiceLibrary[] = "libzdvbapi.so";

// Loads the library (by the system's search, then with ".so" appended, then through the
// symbolic link of that name) and binds the six exports into ZdvbApi.  On failure the table is
// left empty and message holds the loader's line.
bool BindServiceLibrary(const std::string& library, std::string& message);

// Wrappers: each calls its export inside an exception guard; an exception or an unbound
// export gives 0 and empty text outputs.
uint32_t ZD_DLL_ApiGetCoreInstances(std::vector<std::string>& cores);
uint32_t ZD_DLL_ApiGetUserMessage(uint32_t handle, std::string& text, uint32_t& sequence,
                                  uint32_t wait);
std::string ConvertFromUnicode(const unsigned char* buffer, size_t size);
// True when a core's node did not answer in time during the last ZD_DLL_ApiGetCoreInstances or
// ZD_DLL_ApiGetUserMessage.
bool ZD_DLL_LastCallTimedOut();
uint32_t ZD_DLL_ApiGetCoreConfigString(char* buffer, uint32_t size, uint32_t useCRLF);
uint32_t ZD_DLL_ApiCheckLogicalDeviceById(uint32_t handle, uint32_t idLow, uint32_t idHigh,
                                          uint32_t bitmap, uint32_t stop, uint32_t wait);
int32_t ZD_DLL_ApiWriteErrorLog(uint32_t errorNumber, const uint32_t (&params)[8]);
uint32_t ZD_DLL_ApiGetSystemName(std::string& name);

// Service control of this platform: installation is not supported (-1).
int ZD_DLL_ApiServiceControl(const std::string& serviceName, const std::string& path,
                             uint32_t control, const std::string& text);

#endif
