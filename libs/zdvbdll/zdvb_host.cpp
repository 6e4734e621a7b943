// Exports that answer from the host alone, and the stubs kept for front ends that bind them.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "qms_shared.h"
#include "zdvbapi.h"

namespace {
constexpr char kBuildId[] = "QM-200-2005348.3";
// The id with its NUL is 17 bytes; callers have always been asked for one byte more.
constexpr uint32_t kVersionBufferMinimum = 18;
}  // namespace

extern "C" {

uint32_t PortCacheDll = 0;

uint32_t QM_DLL_ApiGetPrivLevel() { return ::getuid() == 0 ? 1 : 0; }

uint32_t QM_DLL_ApiGetSystemName(char* SystemName, uint32_t Length) {
    if (SystemName == nullptr || Length == 0) return 0;
    return ::gethostname(SystemName, Length) == 0 ? 1 : 0;
}

uint32_t QM_DLL_ApiGetSystemType(uint32_t* SystemType, uint32_t* Simulator) {
    if (SystemType != nullptr) *SystemType = 10;
    if (Simulator != nullptr) *Simulator = 0;
    return 1;
}

uint32_t QM_DLL_ApiOutputMessage(const char* pBuffer) {
    // The text goes through "%s" so that a percent sign in it prints as it stands, and null prints
    // an empty line. The flush brings the line out at once even when stdout is a pipe or a file
    // and would be buffered.
    std::printf("%s\n", pBuffer != nullptr ? pBuffer : "");
    std::fflush(stdout);
    return 1;
}

uint32_t QM_DLL_ApiGetLibVersion(char* pBuffer, uint32_t BufferSize) {
    if (pBuffer == nullptr || BufferSize < kVersionBufferMinimum) return 0;
    std::memcpy(pBuffer, kBuildId, sizeof kBuildId);
    return 1;
}

uint32_t QM_DLL_ApiIsArrayLayoutPossible() { return 1; }

// The low half of the device-id hash the core gives serial numbers.
uint32_t QM_DLL_GenHash(const char* p, char* h) {
    if (p == nullptr || h == nullptr) return 0;
    // The count stops at 32, so a longer text is hashed with length 32. Fewer than 5 characters
    // are refused and h stays untouched.
    const size_t length = ::strnlen(p, 32);
    if (length < 5) return 0;
    uint64_t id = 0;
    QMS_HashStringTo64BitsUid(p, static_cast<uint16_t>(length), &id);
    // The cast keeps the low 32 bits: an id of 0x1122334455667788 gives "0x55667788". With the NUL
    // that is 11 bytes, which h must have room for.
    std::snprintf(h, 11, "0x%08x", static_cast<uint32_t>(id));
    return 1;
}

// The stubs down to QM_DLL_NTApiGetDriveArray ignore their arguments and answer 0; buffers passed
// to them are not written.
uint32_t QM_DLL_CreateFile(const char*, uint32_t) { return 0; }
uint32_t QM_DLL_GetSystemDirectory(char*) { return 0; }
uint32_t QM_DLL_FileSize(const char*) { return 0; }
uint32_t QM_DLL_FileSizeInMB(const char*) { return 0; }
uint32_t QM_DLL_SendMail(const char*, const char*, const char*, const char*, const char*) { return 0; }
int32_t QM_DLL_ApiWriteErrorLog(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                uint32_t, uint32_t) {
    return 0;
}
int32_t QM_DLL_ApiMapNtDeviceId(int32_t) { return 0; }
int32_t QM_DLL_ApiMapNtDriveLetter(const char*) { return 0; }
int32_t QM_DLL_ApiOpenDriveLetterExclusive(const char*) { return 0; }
uint32_t QM_DLL_ApiGetSystemDriveLetter() { return 0; }
uint32_t QM_DLL_ApiGetFileAttributes(const char*, const char*, char*) { return 0; }
uint32_t QM_DLL_NTApiGetDriveArray(uint32_t, char*, uint32_t) { return 0; }

}  // extern "C"

int32_t FindQuillMarPortDll(const char*) { return 0; }
int32_t ProcessInquiryDataDll(const char*, uint8_t, uint8_t, uint8_t) { return 0; }

// Finds token in s from a position counted from 1 and answers the position found, also from 1, so
// that 0 can mean not found. IsIn(3, "ab", "abcab") starts at index 2, matches at index 3 and
// answers 4.
uint32_t IsIn(uint32_t start_offset, const char* token, const char* s) {
    if (token == nullptr || s == nullptr) return 0;
    const size_t tokenLength = std::strlen(token);
    const size_t textLength = std::strlen(s);
    // Position 0 is read as position 1: counting starts there.
    size_t start = start_offset == 0 ? 0 : start_offset - 1;
    // The first test keeps the unsigned subtraction in the second from wrapping when the start
    // lies past the end; the second keeps memcmp inside the text.
    for (size_t at = start; at < textLength && textLength - at >= tokenLength; ++at) {
        if (std::memcmp(s + at, token, tokenLength) == 0) return static_cast<uint32_t>(at + 1);
    }
    return 0;
}
