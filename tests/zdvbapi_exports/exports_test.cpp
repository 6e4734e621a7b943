/*
 * Checks a built shared library from the outside: nm and readelf list its exported symbols and
 * needed libraries, and the remaining tests call its exports and compare the answers. The suite
 * opens the library once and shares the handle, and a failed open stops each test in SetUp before
 * its body runs. Most exports are reached through pointers looked up by name, while a few are
 * called through ordinary linkage.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "zdvbapi.h"

namespace {

// The library loaded as a front end loads it: by path, binding by name.
class Library : public testing::Test {
protected:
    // RTLD_NOW resolves undefined functions during the open, so a missing one fails here and not
    // at its first call. RTLD_LOCAL keeps the symbols out of the global scope, which is why
    // lookups go through the handle.
    static void SetUpTestSuite() { handle = dlopen(ZDVBAPI_PATH, RTLD_NOW | RTLD_LOCAL); }
    static void TearDownTestSuite() {
        if (handle != nullptr) dlclose(handle);
    }
    void SetUp() override { ASSERT_NE(handle, nullptr) << dlerror(); }

    // Serves functions and data alike, since dlsym returns a plain address. A name that is not
    // exported comes back as null, so a test should assert on the pointer before using it.
    template <typename F>
    static F* Bind(const char* name) {
        return reinterpret_cast<F*>(dlsym(handle, name));
    }
    static void* handle;
};
void* Library::handle = nullptr;

// Returns what the command prints on standard output. The exit status is dropped and a failed
// popen gives an empty string, so callers have to judge the text itself.
std::string Shell(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

TEST_F(Library, ExportsOnlyPlainNamesAndTheDecoratedFew) {
    const std::string table = Shell(std::string("nm -D --defined-only ") + ZDVBAPI_PATH);
    // These names encode parameter types: "_Z4IsInjPKcS0_" is IsIn(unsigned, const char*, const
    // char*). Changing a parameter type in the library therefore changes the export and fails this
    // test.
    const std::set<std::string> decorated = {
        "_Z4IsInjPKcS0_",         "_Z14BuildErrorLog0PKcPcj", "_Z14BuildErrorLog1PKcPcj",
        "_Z14BuildErrorLog2PKcPcj", "_Z14BuildErrorLog3PKcPcj", "_Z14BuildErrorLog4PKcPcj",
        "_Z14BuildErrorLog5PKcPcj", "_Z14BuildErrorLog6PKcPcj", "_Z19FindQuillMarPortDllPKc",
        "_Z21ProcessInquiryDataDllPKchhh", "_Z11SetCoreInfoP12QM_Core_Infoj", "_Z21QM_DLL_ApiDriveLetterjjjjhjj"};
    const std::set<std::string> plain = {
        // forwarding exports
        "QM_DLL_ApiGetCoreInstances", "QM_DLL_ApiGetCoreConfigString", "QM_DLL_ApiDeleteLogicalDevice",
        "QM_DLL_ApiServiceControl", "QM_DLL_ApiOfflineLogicalDevice", "QM_DLL_ApiGetTransformInfo",
        "QM_DLL_ApiCreateLogicalDevice", "QM_DLL_ApiGetCreateInfo", "QM_DLL_ApiInitializePhysicalDevice",
        "QM_DLL_ApiTransformLogicalDevice", "QM_DLL_ApiCheckLogicalDevice", "QM_DLL_ApiCheckLogicalDeviceById",
        "QM_DLL_ApiManagePriorityLogicalDevice", "QM_DLL_ApiManagePreferElementLogicalDevice", "QM_DLL_ApiManageSpare",
        "QM_DLL_ApiManageCacheLogicalDevice", "QM_DLL_ApiManageAttributeLogicalDevice",
        "QM_DLL_ApiManageRecoverLogicalDevice", "QM_DLL_ApiManageDevicePrivateLogicalDevice",
        "QM_DLL_ApiRemoveAllSpareLogicalDevice", "QM_DLL_ApiInjectError", "QM_DLL_ApiWaitLogicalDevice",
        "QM_DLL_ApiSetError", "QM_DLL_ApiRescan", "QM_DLL_ApiShutdown", "QM_DLL_BufferPrintApiGetStats",
        "QM_DLL_ApiSplitLogicalDevice", "QM_DLL_ApiManagePhysicalDevice", "QM_DLL_ActiviyLed",
        "QM_DLL_ApiManagePhysicalDevice2", "QM_DLL_ApiGetUserMessage", "QM_DLL_ApiSendMessage",
        "QM_DLL_ApiCopyLogicalDevice", "QM_DLL_ApiTaskControlLogicalDevice", "QM_DLL_ApiArrayToOsDevice",
        "QM_DLL_ApiUpdateFirmware",
        // host exports
        "QM_DLL_ApiGetPrivLevel", "QM_DLL_ApiGetSystemName", "QM_DLL_ApiGetSystemType", "QM_DLL_ApiOutputMessage",
        "QM_DLL_ApiGetLibVersion", "QM_DLL_ApiIsArrayLayoutPossible", "QM_DLL_GenHash",
        // stubs and the data word
        "QM_DLL_CreateFile", "QM_DLL_GetSystemDirectory", "QM_DLL_FileSize", "QM_DLL_FileSizeInMB", "QM_DLL_SendMail",
        "QM_DLL_ApiWriteErrorLog", "QM_DLL_ApiMapNtDeviceId", "QM_DLL_ApiMapNtDriveLetter",
        "QM_DLL_ApiOpenDriveLetterExclusive", "QM_DLL_ApiGetSystemDriveLetter", "QM_DLL_ApiGetFileAttributes",
        "QM_DLL_NTApiGetDriveArray", "PortCacheDll"};
    std::set<std::string> seenDecorated, seenPlain;
    size_t symbols = 0;
    char line[512];
    FILE* in = fmemopen(const_cast<char*>(table.data()), table.size(), "r");
    ASSERT_NE(in, nullptr);
    while (fgets(line, sizeof line, in) != nullptr) {
        char address[64], type[8], name[400];
        // Each width is one below its array's size, leaving room for the terminating null. Lines
        // with fewer than three fields are passed over and not counted.
        if (sscanf(line, "%63s %7s %399s", address, type, name) != 3) continue;
        ++symbols;
        const std::string symbol = name;
        if (symbol.rfind("_Z", 0) == 0) {
            EXPECT_TRUE(decorated.count(symbol)) << "unexpected decorated export " << symbol;
            seenDecorated.insert(symbol);
        } else {
            EXPECT_TRUE(plain.count(symbol)) << "unexpected export " << symbol;
            seenPlain.insert(symbol);
        }
    }
    fclose(in);
    // The sets compared below would hide a name listed twice; the raw count does not.
    EXPECT_EQ(symbols, plain.size() + decorated.size());
    EXPECT_EQ(seenDecorated, decorated);
    EXPECT_EQ(seenPlain, plain);
}

TEST_F(Library, NeedsOnlyTheRuntimes) {
    const std::string dynamic = Shell(std::string("readelf -d ") + ZDVBAPI_PATH + " | grep NEEDED");
    size_t at = 0;
    while ((at = dynamic.find('[', at)) != std::string::npos) {
        // readelf prints each library in brackets, as in "[libc.so.6]", and the text between them
        // is taken. Matching by prefix leaves the version suffix open, and the sanitizer runtimes
        // are accepted for instrumented builds.
        const std::string needed = dynamic.substr(at + 1, dynamic.find(']', at) - at - 1);
        EXPECT_TRUE(needed.rfind("libc.so", 0) == 0 || needed.rfind("libstdc++", 0) == 0 ||
                    needed.rfind("libm.so", 0) == 0 || needed.rfind("libgcc_s", 0) == 0 ||
                    needed.rfind("libasan", 0) == 0 || needed.rfind("libubsan", 0) == 0)
            << needed;
        ++at;
    }
}

TEST_F(Library, LibVersionNeedsEighteenBytes) {
    // The function type comes from the header through decltype, so the pointer's signature follows
    // the declaration there.
    auto* version = Bind<decltype(QM_DLL_ApiGetLibVersion)>("QM_DLL_ApiGetLibVersion");
    ASSERT_NE(version, nullptr);
    char buffer[32];
    std::memset(buffer, '#', sizeof buffer);
    // The text has 16 characters and takes 17 bytes with its null, yet a size of 17 is refused and
    // leaves the buffer alone. At 18 the call succeeds, and byte 17 still holds its filler.
    EXPECT_EQ(version(buffer, 17), 0u);
    for (char c : buffer) ASSERT_EQ(c, '#');
    EXPECT_EQ(version(buffer, 18), 1u);
    EXPECT_STREQ(buffer, "QM-200-2005348.3");
    EXPECT_EQ(buffer[17], '#');
    EXPECT_EQ(version(nullptr, 100), 0u);
}

extern "C" uint32_t ZdvbVersionFromC(char* buffer, uint32_t size);

TEST_F(Library, ACProgramReachesTheExportsThroughTheHeader) {
    char buffer[32] = {};
    // This call is linked in the usual way and does not use the suite's handle.
    EXPECT_EQ(ZdvbVersionFromC(buffer, sizeof buffer), 1u);
    EXPECT_STREQ(buffer, "QM-200-2005348.3");
}

TEST_F(Library, GenHash) {
    auto* hash = Bind<decltype(QM_DLL_GenHash)>("QM_DLL_GenHash");
    ASSERT_NE(hash, nullptr);
    char h[16];
    std::memset(h, '#', sizeof h);
    // Four characters are too few and leave the buffer as it was; five are enough. The result is
    // "0x" and eight lowercase digits, so it needs 11 bytes with the null.
    EXPECT_EQ(hash("abcd", h), 0u);
    EXPECT_EQ(h[0], '#');
    ASSERT_EQ(hash("abcde", h), 1u);
    EXPECT_EQ(std::strlen(h), 10u);
    EXPECT_EQ(std::string(h, 2), "0x");
    EXPECT_EQ(std::strspn(h + 2, "0123456789abcdef"), 8u);
    // Only the first 32 characters count.
    const std::string base(32, 'k');
    char a[16], b[16], c[16];
    ASSERT_EQ(hash((base + "tail one").c_str(), a), 1u);
    ASSERT_EQ(hash((base + "another").c_str(), b), 1u);
    // Differs from the other two inside the first 32 characters, which shows that the equal hashes
    // of `a` and `b` come from the cut and not from a constant answer.
    ASSERT_EQ(hash(("j" + base.substr(1)).c_str(), c), 1u);
    EXPECT_STREQ(a, b);
    EXPECT_STRNE(a, c);
    // A text shorter than the block is padded, so a trailing pad character changes nothing.
    char d[16], e[16];
    ASSERT_EQ(hash("serial", d), 1u);
    // The pad character is 't', so "serial" padded to the block equals "serialt" padded to the
    // block.
    ASSERT_EQ(hash("serialt", e), 1u);
    EXPECT_STREQ(d, e);
}

TEST_F(Library, IsIn) {
    // Positions count from 1 at the beginning of the text, wherever the search starts, and 0 means
    // not found. Searching "abcab" for "ab" from 2 skips the match at 1 and gives 4. A start of 0
    // behaves like 1, and a start past the end finds nothing.
    struct Case {
        uint32_t start;
        const char* token;
        const char* text;
        uint32_t position;
    } cases[] = {{3, "ef", "abcdef", 5}, {1, "x", "abc", 0}, {1, "ab", "abcab", 1}, {2, "ab", "abcab", 4},
                 {5, "ab", "abcab", 0},  {6, "b", "abcab", 0}, {1, "abcd", "abc", 0}, {0, "a", "abc", 1},
                 {100, "a", "abc", 0}};
    for (const Case& c : cases)
        EXPECT_EQ(IsIn(c.start, c.token, c.text), c.position) << c.token << " in " << c.text << " from " << c.start;
}

TEST_F(Library, HostExports) {
    auto* type = Bind<decltype(QM_DLL_ApiGetSystemType)>("QM_DLL_ApiGetSystemType");
    auto* name = Bind<decltype(QM_DLL_ApiGetSystemName)>("QM_DLL_ApiGetSystemName");
    auto* priv = Bind<decltype(QM_DLL_ApiGetPrivLevel)>("QM_DLL_ApiGetPrivLevel");
    auto* layout = Bind<decltype(QM_DLL_ApiIsArrayLayoutPossible)>("QM_DLL_ApiIsArrayLayoutPossible");
    auto* output = Bind<decltype(QM_DLL_ApiOutputMessage)>("QM_DLL_ApiOutputMessage");
    ASSERT_TRUE(type && name && priv && layout && output);

    // Both output pointers may be null.
    EXPECT_EQ(type(nullptr, nullptr), 1u);
    // `simulator` starts at 7 so that the expected 0 has to be written by the call.
    uint32_t systemType = 0, simulator = 7;
    EXPECT_EQ(type(&systemType, &simulator), 1u);
    EXPECT_EQ(systemType, 10u);
    EXPECT_EQ(simulator, 0u);

    char host[256] = {};
    char expected[256] = {};
    ASSERT_EQ(gethostname(expected, sizeof expected), 0);
    EXPECT_EQ(name(host, sizeof host), 1u);
    EXPECT_STREQ(host, expected);
    EXPECT_EQ(name(host, 0), 0u);

    // Expects 1 when the real user id is root's and 0 otherwise, so the test holds under either
    // account.
    EXPECT_EQ(priv(), getuid() == 0 ? 1u : 0u);
    EXPECT_EQ(layout(), 1u);

    // Capture has to begin before the call. The newline is added by the export, since the argument
    // has none.
    testing::internal::CaptureStdout();
    EXPECT_EQ(output("hello"), 1u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "hello\n");
}

TEST_F(Library, StubsDoNothing) {
    // Passed to the stubs that take a buffer; its text is compared afterwards to show that they
    // wrote nothing into it.
    char buffer[8] = "keep";
    EXPECT_EQ(Bind<decltype(QM_DLL_CreateFile)>("QM_DLL_CreateFile")("f", 1), 0u);
    EXPECT_EQ(Bind<decltype(QM_DLL_GetSystemDirectory)>("QM_DLL_GetSystemDirectory")(buffer), 0u);
    EXPECT_EQ(Bind<decltype(QM_DLL_FileSize)>("QM_DLL_FileSize")("f"), 0u);
    EXPECT_EQ(Bind<decltype(QM_DLL_FileSizeInMB)>("QM_DLL_FileSizeInMB")("f"), 0u);
    EXPECT_EQ(Bind<decltype(QM_DLL_SendMail)>("QM_DLL_SendMail")("a", "b", "c", "d", "e"), 0u);
    EXPECT_EQ(Bind<decltype(QM_DLL_ApiWriteErrorLog)>("QM_DLL_ApiWriteErrorLog")(1015, 1, 2, 3, 4, 5, 6, 7, 8), 0);
    EXPECT_EQ(Bind<decltype(QM_DLL_ApiMapNtDeviceId)>("QM_DLL_ApiMapNtDeviceId")(3), 0);
    EXPECT_EQ(Bind<decltype(QM_DLL_ApiMapNtDriveLetter)>("QM_DLL_ApiMapNtDriveLetter")("C"), 0);
    EXPECT_EQ(Bind<decltype(QM_DLL_ApiOpenDriveLetterExclusive)>("QM_DLL_ApiOpenDriveLetterExclusive")("C"), 0);
    EXPECT_EQ(Bind<decltype(QM_DLL_ApiGetSystemDriveLetter)>("QM_DLL_ApiGetSystemDriveLetter")(), 0u);
    EXPECT_EQ(Bind<decltype(QM_DLL_ApiGetFileAttributes)>("QM_DLL_ApiGetFileAttributes")("d", "f", buffer), 0u);
    EXPECT_EQ(Bind<decltype(QM_DLL_NTApiGetDriveArray)>("QM_DLL_NTApiGetDriveArray")(8, buffer, 0), 0u);
    EXPECT_STREQ(buffer, "keep");
    EXPECT_EQ(FindQuillMarPortDll(buffer), 0);
    EXPECT_EQ(ProcessInquiryDataDll(buffer, 0, 1, 0), 0);
    // A variable, not a function: the lookup gives its address, and the value is read through it.
    auto* port = Bind<uint32_t>("PortCacheDll");
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(*port, 0u);
}

}  // namespace
