// The forwarding exports of the built libzdvbapi.so, bound by name as a front end binds them,
// with a scripted core behind the library's own (hidden) copy of the management library: the
// command blocks they send, their argument checks before any traffic, and their answers.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "api_support.h"
#include "message_support.h"
#include "qm_usermessage.h"
#include "zd/library_seam.h"
#include "zdvbapi.h"

namespace {

using apitest::Bytes;
using apitest::IdBytes;
using apitest::Image;
using apitest::Name;
using apitest::Word;
using apitest::Word64;

// The ids differ in their low digits, so a block carrying the wrong disk does not compare equal.
constexpr uint64_t kDiskA = 0x1000000000000a01, kDiskB = 0x1000000000000b02, kDiskC = 0x1000000000000c03;
constexpr uint64_t kArray4 = 0x0000000200000010;  // addressed as low 16, high 2
// The high half is filled up to its top bit, so an id cut to 32 bits would be noticed.
constexpr uint64_t kArray5 = 0xfedcba9800000005;

// Gives each test a fresh scripted core behind a library handle that the whole suite shares. Tests
// call an export, then inspect the command blocks the core recorded.
class Forwarding : public zd::LibTest {
protected:
    static void SetUpTestSuite() { handle = dlopen(ZDVBAPI_PATH, RTLD_NOW | RTLD_LOCAL); }
    static void TearDownTestSuite() {
        if (handle != nullptr) dlclose(handle);
    }
    void SetUp() override {
        zd::LibTest::SetUp();
        ASSERT_NE(handle, nullptr) << dlerror();
        // Connects the loaded library to the scripted core, so it has to follow the handle check.
        // The assertion after it stops the test before any export runs if the connection point was
        // not found.
        seam = std::make_unique<zd::LibrarySeam>(handle, core);
        ASSERT_TRUE(seam->Found()) << "the library's own system table";
        // Core 1 starts with disks 1 to 3 and arrays 4 and 5. The small number beside each id is
        // the one Name(1, n) refers to, and IdBytes expects the same pair: Name(1, 4) leads to
        // kArray4 with 4.
        core.AddCore(1).image = Image(7, {{kDiskA, 1}, {kDiskB, 2}, {kDiskC, 3}},
                                      {{kArray4, 4, {{kDiskA, 1}, {kDiskB, 2}}}, {kArray5, 5, {{kDiskC, 3}}}});
    }
    void TearDown() override {
        // Asked while the seam still exists. Each test thus also checks that the exports it called
        // released their tracked allocations, including on the refusal paths.
        EXPECT_EQ(seam->OutstandingAllocations(), 0) << "the library's tracked allocations";
        seam.reset();
        zd::LibTest::TearDown();
    }

    template <typename F>
    static F* Bind(const char* name) {
        return reinterpret_cast<F*>(dlsym(handle, name));
    }
// Type and lookup string come from one token, so they cannot drift apart. It suits exports with
// plain names; the decorated ones need Bind with the name spelled out.
#define EXPORT(name) Bind<decltype(name)>(#name)

    // Hands out the core's own record, not a copy, so a test can clear it between cases. In these
    // blocks the command number is at byte 0 and the payload starts at byte 32.
    std::vector<std::vector<uint8_t>>& Commands(uint32_t number = 1) { return core.At(number).commands; }

    static void* handle;
    std::unique_ptr<zd::LibrarySeam> seam;
};
void* Forwarding::handle = nullptr;

TEST_F(Forwarding, CoreRecordsAreExportedUnderTheirDecoratedName) {
    auto* set = Bind<void(QM_Core_Info*, uint32_t)>("_Z11SetCoreInfoP12QM_Core_Infoj");
    ASSERT_NE(set, nullptr);
    QM_Core_Info info;
    // Filler in every byte makes the fields the export writes stand out.
    std::memset(&info, '#', sizeof info);
    set(&info, 3);
    EXPECT_EQ(info.CoreNumber, 3u);
    EXPECT_STREQ(info.NodeName, ".");
    EXPECT_STREQ(info.CoreName, "Core3");
    // The last byte of the field lies well past "Core3", so a zero there shows that the write
    // reaches the end of the field and does not stop at the text's null.
    EXPECT_EQ(info.CoreName[sizeof info.CoreName - 1], 0);

    auto* letter = Bind<decltype(QM_DLL_ApiDriveLetter)>("_Z21QM_DLL_ApiDriveLetterjjjjhjj");
    ASSERT_NE(letter, nullptr);
    // The id arrives in halves, low 0x10 and high 0x2, and leaves joined as 0x0000000200000010,
    // which is kArray4. After it come 1, the letter 'E' as 0x45 and 100 as 0x64, each filling four
    // bytes with the low byte first.
    EXPECT_EQ(letter(1, 0x10, 0x2, 1, 'E', 100, 0), 1u);
    ASSERT_EQ(Commands().size(), 1u);
    EXPECT_EQ(Word(Commands()[0], 0), uint32_t(QM_CMD_DRIVE_LETTER));
    EXPECT_EQ(Word64(Commands()[0], 32), kArray4);
    EXPECT_EQ(Bytes(Commands()[0], 40, 12), zd::Hex("01000000 45000000 64000000"));
}

TEST_F(Forwarding, CreateMapsTheCacheCodeAndJoinsThePreferredId) {
    auto* create = EXPORT(QM_DLL_ApiCreateLogicalDevice);
    ASSERT_NE(create, nullptr);
    const std::string list = Name(1, 1) + " " + Name(1, 2);
    // The new array appears once the core has taken the command.
    const std::vector<uint8_t> before = core.At(1).image;
    // Runs on each request. Direction and length are tested before the first byte is read, so the
    // buffer is touched just for outgoing data of at least four bytes. Returning false leaves the
    // request to the core's usual handling, which still records the command.
    core.intercept = [&](const std::string&, sg_io_hdr_t& header) {
        const auto* block = static_cast<const uint8_t*>(header.dxferp);
        if (header.dxfer_direction == SG_DXFER_TO_DEV && header.dxfer_len >= 4 && block[0] == QM_CMD_CREATE) {
            core.At(1).image = Image(8, {{kDiskA, 1}, {kDiskB, 2}, {kDiskC, 3}},
                                     {{0x1122334455667788, 6, {{kDiskA, 1}, {kDiskB, 2}}}});
        }
        return false;
    };
    // Codes 1, 2 and 3 become flags in the top two bits, while 0 and 7 pass through unchanged.
    struct Case {
        uint32_t code, sent;
    } cases[] = {{0, 0}, {1, 0x80000000}, {2, 0xC0000000}, {3, 0x40000000}, {7, 7}};
    for (const Case& c : cases) {
        Commands().clear();
        // Puts back the image without the new array. Otherwise the array added by the previous
        // case would already be there when the next create begins.
        core.At(1).image = before;
        EXPECT_EQ(create(1, QM_RAID10N, 2, 0, c.code, 0, 1000, 1, 2, list.c_str(), nullptr, nullptr, 0, 5, 0, 0,
                         0x55667788, 0x11223344, 0),
                  1u)
            << c.code;
        ASSERT_EQ(Commands().size(), 1u) << c.code;
        const std::vector<uint8_t>& block = Commands()[0];
        EXPECT_EQ(Word(block, 0), uint32_t(QM_CMD_CREATE));
        EXPECT_EQ(Word(block, 32 + offsetof(QM_WpGetCreateInfo, CacheFlags)), c.sent) << c.code;
        EXPECT_EQ(Word64(block, 32 + offsetof(QM_WpGetCreateInfo, SizeInMegabytes)), 1000u);
        // Low half 0x55667788 and high half 0x11223344 are joined into one id, the same one the
        // new array carries in the image above.
        EXPECT_EQ(Word64(block, 32 + offsetof(QM_WpGetCreateInfo, PreferDeviceID)), 0x1122334455667788u);
        // List entries take 16 bytes each, so the second disk starts 16 bytes after the first.
        EXPECT_EQ(Bytes(block, 32 + offsetof(QM_WpGetCreateInfo, DeviceList), 16), IdBytes(kDiskA, 1));
        EXPECT_EQ(Bytes(block, 32 + offsetof(QM_WpGetCreateInfo, DeviceList) + 16, 16), IdBytes(kDiskB, 2));
    }
}

TEST_F(Forwarding, CheckByIdAddressesTheJoinedIdWithoutBitmap) {
    auto* check = EXPORT(QM_DLL_ApiCheckLogicalDeviceById);
    ASSERT_NE(check, nullptr);
    // Low 16 and high 2 name kArray4. The 1 after them asks for the bitmap, which the command sent
    // does not carry over.
    EXPECT_EQ(check(1, 16, 2, 1, 0, 0), 1u);
    ASSERT_EQ(Commands().size(), 1u);
    const std::vector<uint8_t>& block = Commands()[0];
    EXPECT_EQ(Word(block, 0), uint32_t(QM_CMD_MANAGE));
    EXPECT_EQ(Word(block, 32), uint32_t(QM_CHECK_REDUNDANCY)) << "never the bitmap check";
    EXPECT_EQ(Bytes(block, 36, 16), IdBytes(kArray4, 4));
    EXPECT_EQ(Word(block, 32 + offsetof(QM_CW_ManageLogicalDevice, Flags)), 0u);
    // By name, the bitmap is dropped as well; an id core 1 does not hold is its look-up status.
    EXPECT_EQ(EXPORT(QM_DLL_ApiCheckLogicalDevice)(1, Name(1, 5).c_str(), 1, 0, 0), 1u);
    EXPECT_EQ(Word(Commands().back(), 32), uint32_t(QM_CHECK_REDUNDANCY));
    EXPECT_EQ(Bytes(Commands().back(), 36, 16), IdBytes(kArray5, 5));
    // Low 17 gives 0x0000000200000011, which is not in the image. The count below stays at 2, one
    // command by id and one by name, so the failed look-up sent none.
    EXPECT_EQ(check(1, 17, 2, 0, 0, 0), uint32_t(QMTL_STS_LOGICAL_DEVICE_NOT_FOUND));
    EXPECT_EQ(Commands().size(), 2u);
}

TEST_F(Forwarding, OfflineOfTwoNamesJoinedByOneBlankSendsBothIds) {
    auto* offline = EXPORT(QM_DLL_ApiOfflineLogicalDevice);
    ASSERT_NE(offline, nullptr);
    EXPECT_EQ(offline(1, 2, (Name(1, 4) + " " + Name(1, 5)).c_str(), 0), 1u);
    ASSERT_EQ(Commands().size(), 1u);
    const std::vector<uint8_t>& block = Commands()[0];
    EXPECT_EQ(Word(block, 0), uint32_t(QM_CMD_OFFLINE));
    // The count comes first, followed by 16-byte entries at bytes 36 and 52.
    EXPECT_EQ(Word(block, 32), 2u);
    EXPECT_EQ(Bytes(block, 36, 16), IdBytes(kArray4, 4));
    EXPECT_EQ(Bytes(block, 52, 16), IdBytes(kArray5, 5));
}

TEST_F(Forwarding, ListsThatDoNotFitTheNameArrayAreRefusedBeforeAnyTraffic) {
    auto* offline = EXPORT(QM_DLL_ApiOfflineLogicalDevice);
    auto* create = EXPORT(QM_DLL_ApiCreateLogicalDevice);
    auto* createInfo = EXPORT(QM_DLL_ApiGetCreateInfo);
    auto* erase = EXPORT(QM_DLL_ApiDeleteLogicalDevice);
    auto* smart = EXPORT(QM_DLL_ApiManagePhysicalDevice2);
    ASSERT_TRUE(offline && create && createInfo && erase && smart);
    std::string many;
    // One name more than the array holds. Repeating a valid name leaves the count as the one thing
    // wrong with this list.
    for (int i = 0; i < 257; ++i) many += (i ? " " : "") + Name(1, 4);
    // The readable part has 24 characters and the padding 56, which makes 80.
    const std::string longName = "//./Core1/Route0/Device4" + std::string(56, 'x');  // 80 characters
    const std::string two = Name(1, 4) + " " + Name(1, 5);
    struct Case {
        const char* what;
        std::string list;
        uint32_t count;
    } cases[] = {{"257 names", many, 257}, {"an 80-character name", longName, 1}, {"fewer names than counted", two, 3}};
    for (const Case& c : cases) {
        // Every export here that answers with a status gives 63 for a list it cannot take,
        // whichever of the three rules was broken.
        EXPECT_EQ(offline(1, c.count, c.list.c_str(), 0), 63u) << c.what;
        EXPECT_EQ(create(1, QM_RAID10N, c.count, 0, 0, 0, 100, 1, c.count, c.list.c_str(), nullptr, nullptr, 0, 0, 0,
                         0, 1, 0, 0),
                  63u)
            << c.what;
        char text[64] = "keep";
        EXPECT_EQ(smart(1, c.count, c.list.c_str(), 0, QM_READ_SMARTLOG_6, reinterpret_cast<uint8_t*>(text),
                        sizeof text, 0, 0),
                  63u)
            << c.what;
        EXPECT_STREQ(text, "keep");
        // The spare list is held to the same rules; an answer that is a size has none to give.
        EXPECT_EQ(create(1, QM_RAID10N, 2, c.count, 0, 0, 100, 1, 2, two.c_str(), c.list.c_str(), nullptr, 0, 0, 0,
                         0, 1, 0, 0),
                  63u)
            << c.what;
        EXPECT_EQ(createInfo(1, QM_RAID10N, c.count, 0, 0, 0, 100, 1, c.count, c.list.c_str(), nullptr, 0, 0, 0, 1, 0,
                             0),
                  0u)
            << c.what;
    }
    EXPECT_EQ(erase(1, longName.c_str(), 0), 63u);
    EXPECT_EQ(erase(1, nullptr, 0), 63u);
    // Covers all requests, look-ups included, and must stand before the successful calls below,
    // which do produce traffic.
    EXPECT_TRUE(core.requests.empty());
    // 256 names still fit (every name the same array: the core is asked once).
    std::string most;
    for (int i = 0; i < 256; ++i) most += (i ? " " : "") + Name(1, 4);
    EXPECT_EQ(offline(1, 256, most.c_str(), 0), 1u);
    // The count sent is the number of names given, even though they all name one array.
    EXPECT_EQ(Word(Commands().back(), 32), 256u);
    // A name is taken whole when the export takes one name: a blank does not split it.
    EXPECT_EQ(erase(1, (Name(1, 4) + " " + Name(1, 5)).c_str(), 0), uint32_t(QMTL_STS_LOGICAL_DEVICE_NOT_FOUND));
    EXPECT_EQ(erase(1, Name(1, 5).c_str(), 0), 1u);
    EXPECT_EQ(Word(Commands().back(), 0), uint32_t(QM_CMD_DELETE));
    // Delete carries its id at byte 40, four bytes further on than the manage and offline blocks.
    EXPECT_EQ(Bytes(Commands().back(), 40, 16), IdBytes(kArray5, 5));
}

TEST_F(Forwarding, CoreDiscoveryNeedsRoomForEveryCore) {
    // Leaves number 2 free, so the answer has to list real core numbers, 1 and 3, and not a
    // running index.
    core.AddCore(3).image = Image(2, {}, {});
    auto* instances = EXPORT(QM_DLL_ApiGetCoreInstances);
    ASSERT_NE(instances, nullptr);
    uint32_t cores[8];
    std::memset(cores, 0xEE, sizeof cores);
    uint32_t count = 99;
    // The size is in bytes and must cover eight 4-byte numbers, 32 in all, however few cores
    // exist. At 31 the call fails, sets the count to 0 and leaves the array alone.
    EXPECT_EQ(instances(cores, 31, &count), 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(cores[0], 0xEEEEEEEEu);
    EXPECT_TRUE(core.requests.empty()) << "nothing is asked";
    EXPECT_EQ(instances(cores, 0, nullptr), 0u);
    count = 99;
    EXPECT_EQ(instances(cores, 32, &count), 1u);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(cores[0], 1u);
    EXPECT_EQ(cores[1], 3u);
    // Entries past the count keep their filler.
    EXPECT_EQ(cores[2], 0xEEEEEEEEu);
}

TEST_F(Forwarding, ConfigurationStringsOfOneCoreOrEvery) {
    core.AddCore(2).image = Image(9, {}, {});
    auto* strings = EXPORT(QM_DLL_ApiGetCoreConfigString);
    ASSERT_NE(strings, nullptr);
    std::vector<char> text(131072, '#');
    // Core 0 without the every-core flag names nothing and is refused with 8. The same core number
    // with the flag set is accepted further down.
    EXPECT_EQ(strings(0, text.data(), static_cast<uint32_t>(text.size()), 0, 0), 8u) << "no core named";
    EXPECT_EQ(text[0], '#');
    EXPECT_TRUE(core.requests.empty());

    // The same text the management library gives, core by core.
    std::vector<char> expected(text.size(), 0);
    QM_Core_Info info = apitest::Info(2);
    // The expected text comes from calling the management library directly, so this test compares
    // the two paths and does not fix the whole wording.
    ASSERT_EQ(QM_ApiGetCoreConfigString(&info, expected.data(), static_cast<uint32_t>(expected.size()), false, false,
                                        true),
              QMTL_STS_SUCCESS);
    EXPECT_EQ(strings(2, text.data(), static_cast<uint32_t>(text.size()), 0, 1), 1u);
    EXPECT_STREQ(text.data(), expected.data());
    ASSERT_EQ(QM_ApiGetCoreConfigString(nullptr, expected.data(), static_cast<uint32_t>(expected.size()), false, true,
                                        false),
              QMTL_STS_SUCCESS);
    EXPECT_EQ(strings(0, text.data(), static_cast<uint32_t>(text.size()), 1, 0), 1u);
    EXPECT_STREQ(text.data(), expected.data());
    // The 9 given to core 2's image shows up in the text, which proves that the second core was
    // included.
    EXPECT_NE(std::string(text.data()).find("GE: 9"), std::string::npos);
    // 1000 bytes cannot hold the text of both cores.
    EXPECT_EQ(strings(0, text.data(), 1000, 1, 0), uint32_t(QM_STS_BUFFER_TOO_SMALL));
}

TEST_F(Forwarding, RescanAndShutdownAddressEveryCoreWithHandleZero) {
    core.AddCore(2).image = Image(9, {}, {});
    auto* rescan = EXPORT(QM_DLL_ApiRescan);
    auto* shutdown = EXPORT(QM_DLL_ApiShutdown);
    ASSERT_TRUE(rescan && shutdown);
    // A core number reaches that core alone, while 0 reaches both. After the two rescans core 1
    // has therefore seen one command and core 2 two.
    EXPECT_EQ(rescan(2, 0), 1u);
    EXPECT_TRUE(Commands(1).empty());
    ASSERT_EQ(Commands(2).size(), 1u);
    EXPECT_EQ(Word(Commands(2)[0], 0), uint32_t(QM_CMD_RESCAN));
    EXPECT_EQ(rescan(0, 0), 1u);
    EXPECT_EQ(Commands(1).size(), 1u);
    EXPECT_EQ(Commands(2).size(), 2u);
    EXPECT_EQ(shutdown(0, 1), 1u);
    EXPECT_EQ(Word(Commands(1).back(), 0), uint32_t(QM_CMD_SHUTDOWN_ARRAYS));
    EXPECT_EQ(Word(Commands(2).back(), 0), uint32_t(QM_CMD_SHUTDOWN_ARRAYS));
}

TEST_F(Forwarding, DiskCommandsLedsAndSplit) {
    auto* led = EXPORT(QM_DLL_ActiviyLed);
    auto* manage = EXPORT(QM_DLL_ApiManagePhysicalDevice);
    auto* split = EXPORT(QM_DLL_ApiSplitLogicalDevice);
    ASSERT_TRUE(led && manage && split);
    const std::string disk = Name(1, 2);
    // Activity 3 and 0 have commands of their own; 1, 2 and the out-of-range 9 all switch the LED
    // on.
    struct Case {
        uint32_t activity, command;
    } cases[] = {{3, QM_ACTIVITY_ON}, {0, QM_LED_OFF}, {1, QM_LED_ON}, {2, QM_LED_ON}, {9, QM_LED_ON}};
    for (const Case& c : cases) {
        EXPECT_EQ(led(1, 1, disk.c_str(), 0, c.activity, 0), 1u) << c.activity;
        EXPECT_EQ(Word(Commands().back(), 0), uint32_t(QM_CMD_MANAGE_PHYSICAL_DEVICE));
        EXPECT_EQ(Word(Commands().back(), 32), c.command) << c.activity;
        EXPECT_EQ(Bytes(Commands().back(), 40, 16), IdBytes(kDiskB, 2));
    }
    // With the flag for every disk set, the list may be null and its count 0. The block then
    // carries 3, the number of disks core 1 holds.
    EXPECT_EQ(manage(1, 0, nullptr, 1, QM_FLUSH_CACHE, 0), 1u);
    EXPECT_EQ(Word(Commands().back(), 32), uint32_t(QM_FLUSH_CACHE));
    EXPECT_EQ(Word(Commands().back(), 36), 3u) << "every disk";
    // The split always asks for a mirror set.
    EXPECT_EQ(split(1, Name(1, 4).c_str(), 2, 1, 2, (Name(1, 1) + " " + Name(1, 2)).c_str(), 0, 0), 1u);
    EXPECT_EQ(Word(Commands().back(), 0), uint32_t(QM_CMD_SPLIT));
    EXPECT_EQ(Word(Commands().back(), 32), uint32_t(QM_RAID10N));
    EXPECT_EQ(Bytes(Commands().back(), 36, 16), IdBytes(kArray4, 4));
}

// The attribute data of one disk: revision 16 and attribute 0xC2 at value 0xC8, threshold 0.
std::vector<uint8_t> AttributeAnswer() {
    std::vector<uint8_t> answer(8192, 0);
    answer[0] = 0x10;
    answer[2] = 0xC2;
    // The entry begins at byte 2 with its id, then two bytes of flags, so the value is at offset 3
    // within it.
    answer[2 + 3] = 0xC8;
    return answer;
}

TEST_F(Forwarding, DiskDataIsFormattedIntoTheCallersBuffer) {
    auto* smart = EXPORT(QM_DLL_ApiManagePhysicalDevice2);
    ASSERT_NE(smart, nullptr);
    const std::string disk = Name(1, 1);
    char text[256];
    std::memset(text, '#', sizeof text);
    // Nothing answered: the read's status, the buffer untouched.
    EXPECT_EQ(smart(1, 1, disk.c_str(), 0, QM_READ_SMARTLOG_6, reinterpret_cast<uint8_t*>(text), sizeof text, 0, 0),
              uint32_t(QMTL_STS_FAILURE));
    EXPECT_EQ(text[0], '#');
    core.At(1).answers[QM_CMD_GET_SMARTLOG_DATA] = AttributeAnswer();
    EXPECT_EQ(smart(1, 1, disk.c_str(), 0, QM_READ_SMARTLOG_6, reinterpret_cast<uint8_t*>(text), sizeof text, 0, 0),
              1u);
    // The value byte 0xC8, which is 200, appears as 56, that is 256 - 200.
    EXPECT_STREQ(text, "ELV: 16 \nAID: 0xC2 AFL: 0x0000 ATV: 56 ATT: 0\n");
    EXPECT_EQ(Word(Commands().back(), 32), uint32_t(QM_READ_SMARTLOG_6));
    EXPECT_EQ(Bytes(Commands().back(), 40, 16), IdBytes(kDiskA, 1));
    // The caller's size bounds the text.
    std::memset(text, '#', sizeof text);
    // A size of 12 leaves room for 11 characters and the null, so the text breaks off inside "AID"
    // and byte 12 keeps its filler.
    EXPECT_EQ(smart(1, 1, disk.c_str(), 0, QM_READ_SMARTLOG_6, reinterpret_cast<uint8_t*>(text), 12, 0, 0), 1u);
    EXPECT_STREQ(text, "ELV: 16 \nAI");
    EXPECT_EQ(text[12], '#');
    core.At(1).answers[QM_CMD_GET_SMARTLOG_DATA] = std::vector<uint8_t>(8192, 0);
    EXPECT_EQ(smart(1, 1, disk.c_str(), 0, QM_READ_AAM_DATA, reinterpret_cast<uint8_t*>(text), sizeof text, 0, 0), 1u);
    EXPECT_STREQ(text, "AAM: 0 ");
    // A command without data has no text: the management call refuses it after sending it.
    std::memset(text, '#', sizeof text);
    EXPECT_EQ(smart(1, 1, disk.c_str(), 0, QM_FLUSH_CACHE, reinterpret_cast<uint8_t*>(text), sizeof text, 0, 0),
              uint32_t(QMTL_STS_INVALID_PARAMETER));
    EXPECT_EQ(text[0], '#');
}

TEST_F(Forwarding, UserMessagesAsWideLines) {
    auto* message = EXPORT(QM_DLL_ApiGetUserMessage);
    ASSERT_NE(message, nullptr);
    // The 8 is the sequence handed back to the caller, while the 7 is the number printed at the
    // head of the line.
    core.At(1).answers[QM_CMD_GET_USER_MESSAGES] = msgtest::MessageAnswer(8, true, 1015, 7, {2});
    std::vector<wchar_t> line(300, L'#');
    uint32_t sequence = 0;
    // Three answers are told apart in this test: 53 when a line was delivered, 54 when the core
    // has no message, and 8 when the core does not exist.
    EXPECT_EQ(message(1, line.data(), &sequence, 1), 53u);
    EXPECT_EQ(sequence, 8u);
    const std::wstring text(line.data());
    EXPECT_EQ(text.rfind(L"00007: [00] (01015) CR - ", 0), 0u) << std::string(text.begin(), text.end());
    EXPECT_NE(text.find(L"Array 2 has gone critical. (2)(0)(0)(0)(0)(0)(0)(0)"), std::wstring::npos);
    // No more than the first 255 wide characters may be written; the remaining 45 of the 300 must
    // keep their filler.
    for (size_t i = 255; i < line.size(); ++i) ASSERT_EQ(line[i], L'#');
    core.At(1).answers[QM_CMD_GET_USER_MESSAGES] = msgtest::MessageAnswer(8, false);
    EXPECT_EQ(message(1, line.data(), &sequence, 1), 54u);
    EXPECT_EQ(message(4, line.data(), &sequence, 1), 8u) << "no such core";
}

// A core whose node stops answering (its requests end by their time-out) is told apart from one
// that is not there by errno, for the poll and for the discovery alike.
TEST_F(Forwarding, ANodeThatDoesNotAnswerInTimeSetsErrno) {
    auto* message = EXPORT(QM_DLL_ApiGetUserMessage);
    auto* instances = EXPORT(QM_DLL_ApiGetCoreInstances);
    ASSERT_TRUE(message && instances);
    core.At(1).answers[QM_CMD_GET_USER_MESSAGES] = msgtest::MessageAnswer(8, false);
    std::vector<wchar_t> line(300, 0);
    uint32_t sequence = 0, cores[8] = {}, count = 0;
    // The second and third cases both return 8 from the poll, so errno is what separates them. The
    // last case shows that the time-out leaves no lasting state behind.
    struct Case {
        const char* what;
        bool frozen;
        uint32_t core;
        uint32_t result;
    } cases[] = {
        {"answering", false, 1, 54},
        {"not there", false, 4, 8},
        {"not answering in time", true, 1, 8},
        {"answering again", false, 1, 54},
    };
    for (const Case& c : cases) {
        core.intercept = [&](const std::string&, sg_io_hdr_t& header) {
            if (!c.frozen) return false;
            // Returning true ends the request here with the time-out status, so the scripted core
            // does not answer it.
            header.host_status = 0x03;  // DID_TIME_OUT: the request outlived its time-out
            return true;
        };
        // Cleared before each call, because a successful call need not reset errno and an earlier
        // time-out could be mistaken for a new one.
        errno = 0;
        EXPECT_EQ(message(c.core, line.data(), &sequence, 1), c.result) << c.what;
        EXPECT_EQ(errno == ETIMEDOUT, c.frozen) << c.what;
        errno = 0;
        // Discovery takes no core number, so it succeeds in the "not there" case too. It fails
        // when frozen, as the machine's one core is then silent.
        EXPECT_EQ(instances(cores, sizeof cores, &count), c.frozen ? 0u : 1u) << c.what;
        EXPECT_EQ(errno == ETIMEDOUT, c.frozen) << c.what;
    }
    // The handler refers to the loop variable, which is gone by now, so it must not stay
    // installed.
    core.intercept = nullptr;
}

TEST_F(Forwarding, SizesOfTransformAndCreateInformation) {
    auto* transform = EXPORT(QM_DLL_ApiGetTransformInfo);
    auto* create = EXPORT(QM_DLL_ApiGetCreateInfo);
    ASSERT_TRUE(transform && create);
    const std::string disks = Name(1, 1) + " " + Name(1, 2);
    // Nothing answered: the call fails, so no size.
    EXPECT_EQ(transform(1, Name(1, 5).c_str(), QM_RAID10N, 2, 0, 100, 1, 2, disks.c_str(), 0, 0, 0, 0), 0u);
    EXPECT_EQ(create(1, QM_RAID10N, 2, 0, 2, 0, 0, 1, 2, disks.c_str(), nullptr, 0, 0, 0, 0, 0, 0), 0u);
    QM_WpGetTransformInfo transformAnswer{};
    // Needs 33 bits. The export returns 32, so the caller sees the low part, 0x777.
    transformAnswer.SizeInMegabytes = 0x100000777;
    std::vector<uint8_t> bytes(8192, 0);
    std::memcpy(bytes.data(), &transformAnswer, sizeof transformAnswer);
    core.At(1).answers[QM_CMD_GET_TRANSFORM_INFO] = bytes;
    EXPECT_EQ(transform(1, Name(1, 5).c_str(), QM_RAID10N, 2, 0, 100, 1, 2, disks.c_str(), 0, 0, 0, 0), 0x777u);
    QM_WpGetCreateInfo createAnswer{};
    createAnswer.SizeInMegabytes = 4321;
    // The buffer is used again, and clearing it keeps bytes of the transform answer out of the
    // create answer.
    std::fill(bytes.begin(), bytes.end(), 0);
    std::memcpy(bytes.data(), &createAnswer, sizeof createAnswer);
    core.At(1).answers[QM_CMD_GET_CREATE_INFO] = bytes;
    EXPECT_EQ(create(1, QM_RAID10N, 2, 0, 2, 0, 0, 1, 2, disks.c_str(), nullptr, 0, 0, 0, 0, 0, 0), 4321u);
    // The staged read carries the mapped cache code.
    const zd::ScsiRequest& staged = [&]() -> const zd::ScsiRequest& {
        for (size_t i = core.requests.size(); i-- > 0;) {
            const zd::ScsiRequest& r = core.requests[i];
            // The length is checked before the word at byte 32 is read.
            if (r.cdb[0] == 0x2A && r.data.size() >= 40 && r.Word(32) == QM_CMD_GET_CREATE_INFO) return r;
        }
        return core.requests.front();
    }();
    ASSERT_EQ(staged.Word(32), uint32_t(QM_CMD_GET_CREATE_INFO));
    EXPECT_EQ(staged.Word(36 + offsetof(QM_WpGetCreateInfo, CacheFlags)), 0xC0000000u);
}

TEST_F(Forwarding, FirmwareSerialNumbersMustBeHexadecimal) {
    auto* update = EXPORT(QM_DLL_ApiUpdateFirmware);
    ASSERT_NE(update, nullptr);
    std::vector<uint8_t> image(1024, 0);  // no valid image head
    // A serial needs the "0x" prefix, then at least one and at most 16 hexadecimal digits with
    // nothing after them. The long one here has 17 digits, and another ends in a blank.
    for (const char* serial : {"1234abcd", "0x", "0xg1", "0x1234 ", "0x12345678901234567", "", "x12"}) {
        EXPECT_EQ(update(1, image.data(), static_cast<uint32_t>(image.size()), serial, 0), 7u) << serial;
    }
    EXPECT_EQ(update(1, image.data(), static_cast<uint32_t>(image.size()), nullptr, 0), 7u);
    // A serial that reads gets as far as the image check.
    EXPECT_EQ(update(1, image.data(), static_cast<uint32_t>(image.size()), "0x1234ABCD", 0), 21u);
    EXPECT_TRUE(core.requests.empty());
}

TEST_F(Forwarding, StatisticsTextOfTheCore) {
    auto* stats = EXPORT(QM_DLL_BufferPrintApiGetStats);
    ASSERT_NE(stats, nullptr);
    QM_Stat_LE stat{};
    stat.GenerationNumber = 9;
    stat.BusIocTotalSectorsRead = 3072;
    std::vector<uint8_t> answer(sizeof stat);
    std::memcpy(answer.data(), &stat, sizeof stat);
    core.At(1).answers[QM_CMD_GET_STATS] = answer;
    std::vector<char> expected(QM_STATS_TEXT_SIZE, 0);
    QM_Core_Info info = apitest::Info(1);
    ASSERT_EQ(QM_BufferPrintApiGetStats(&info, expected.data(), QM_STATS_TEXT_SIZE, 4, 0, 0), QMTL_STS_SUCCESS);
    // The export takes no buffer size, so the caller must provide QM_STATS_TEXT_SIZE bytes. The 64
    // extra ones serve as a guard and must keep their filler.
    std::vector<char> text(QM_STATS_TEXT_SIZE + 64, '#');
    EXPECT_EQ(stats(1, text.data(), 4, 0, 0), 1u);
    EXPECT_STREQ(text.data(), expected.data());
    for (size_t i = QM_STATS_TEXT_SIZE; i < text.size(); ++i) ASSERT_EQ(text[i], '#');
}

TEST_F(Forwarding, MessagesTasksAndTheServiceControl) {
    EXPECT_EQ(EXPORT(QM_DLL_ApiSendMessage)(1, 1014, 3, 0, 0, 0, 0, 0, 0, 0, 0), 1u);
    // 1014 is 0x03F6, stored low byte first as F6 03 00 00, and the 3 follows it in the same way.
    EXPECT_EQ(Bytes(Commands().back(), 32, 8), zd::Hex("F6030000 03000000"));
    EXPECT_EQ(EXPORT(QM_DLL_ApiTaskControlLogicalDevice)(1, QM_TASK_CMD_PAUSE, Name(1, 4).c_str(), 0), 1u);
    EXPECT_EQ(Word(Commands().back(), 0), uint32_t(QM_CMD_CONTROL_TASK));
    // Twelve bytes of words precede the 16-byte array id, which makes the 28 compared.
    EXPECT_EQ(Bytes(Commands().back(), 32, 28),
              [] {
                  auto v = zd::Hex("00600000 00000000 01000000");
                  auto id = IdBytes(kArray4, 4);
                  v.insert(v.end(), id.begin(), id.end());
                  return v;
              }());
    EXPECT_EQ(EXPORT(QM_DLL_ApiServiceControl)("zd_service", "/usr/sbin/zd_service", 0x10), 43u);
    EXPECT_EQ(EXPORT(QM_DLL_ApiManageCacheLogicalDevice)(1, Name(1, 4).c_str(), 2, 0), 1u);
    EXPECT_EQ(Word(Commands().back(), 32), uint32_t(QM_SET_CACHE));
    // Cache code 2 is mapped to the same flag value as in the create command.
    EXPECT_EQ(Word(Commands().back(), 32 + offsetof(QM_CW_ManageLogicalDevice, Flags)), 0xC0000000u);
    // Handle 0 is core 0, which does not exist.
    EXPECT_EQ(EXPORT(QM_DLL_ApiSendMessage)(0, 1014, 3, 0, 0, 0, 0, 0, 0, 0, 0), 8u);
}

TEST_F(Forwarding, AbsentTextsAreRefusedWithoutTraffic) {
    const std::string list = Name(1, 1);
    uint8_t data[32] = {};
    // The calls run in order while this table is being built, and the loop afterwards compares the
    // stored results.
    const std::pair<const char*, uint32_t> calls[] = {
        {"check", EXPORT(QM_DLL_ApiCheckLogicalDevice)(1, nullptr, 0, 0, 0)},
        {"priority", EXPORT(QM_DLL_ApiManagePriorityLogicalDevice)(1, nullptr, 5, 0)},
        {"prefer", EXPORT(QM_DLL_ApiManagePreferElementLogicalDevice)(1, nullptr, 1, 0)},
        {"spare", EXPORT(QM_DLL_ApiManageSpare)(1, nullptr, 1, list.c_str(), 1, 0, 0)},
        {"cache", EXPORT(QM_DLL_ApiManageCacheLogicalDevice)(1, nullptr, 1, 0)},
        {"attribute", EXPORT(QM_DLL_ApiManageAttributeLogicalDevice)(1, nullptr, 1, 0)},
        {"recover", EXPORT(QM_DLL_ApiManageRecoverLogicalDevice)(1, nullptr, 0)},
        {"private", EXPORT(QM_DLL_ApiManageDevicePrivateLogicalDevice)(1, nullptr, data, sizeof data, 0)},
        {"spares off", EXPORT(QM_DLL_ApiRemoveAllSpareLogicalDevice)(1, nullptr, 0)},
        {"inject", EXPORT(QM_DLL_ApiInjectError)(1, nullptr, 1, 0)},
        {"split", EXPORT(QM_DLL_ApiSplitLogicalDevice)(1, nullptr, 1, 1, 1, list.c_str(), 0, 0)},
        {"transform", EXPORT(QM_DLL_ApiTransformLogicalDevice)(1, nullptr, QM_RAID10N, 1, 100, 1, 1, list.c_str(), 0,
                                                               0, 0, 0)},
        {"transform info", EXPORT(QM_DLL_ApiGetTransformInfo)(1, nullptr, QM_RAID10N, 1, 0, 100, 1, 1, list.c_str(),
                                                             0, 0, 0, 0)},
        {"copy", EXPORT(QM_DLL_ApiCopyLogicalDevice)(1, nullptr, nullptr, 0, 1, 0, 0, 0)},
        {"task", EXPORT(QM_DLL_ApiTaskControlLogicalDevice)(1, QM_TASK_CMD_PAUSE, nullptr, 0)},
        {"os device", EXPORT(QM_DLL_ApiArrayToOsDevice)(1, 1, nullptr)},
        {"strings", EXPORT(QM_DLL_ApiGetCoreConfigString)(1, nullptr, 65536, 0, 0)},
        {"statistics", EXPORT(QM_DLL_BufferPrintApiGetStats)(1, nullptr, 0, 0, 0)},
        {"message", EXPORT(QM_DLL_ApiGetUserMessage)(1, nullptr, nullptr, 0)},
        {"disk data", EXPORT(QM_DLL_ApiManagePhysicalDevice2)(1, 1, list.c_str(), 0, QM_READ_SMARTLOG_6, nullptr, 0, 0,
                                                              0)},
        {"service control", EXPORT(QM_DLL_ApiServiceControl)(nullptr, nullptr, 0x10)},
        {"firmware", EXPORT(QM_DLL_ApiUpdateFirmware)(1, nullptr, 0, "0x1234abcd", 0)},
    };
    // The exports refuse with different codes, so the test asks just that none of them reports 1,
    // the success value.
    for (const auto& [what, result] : calls) EXPECT_NE(result, 1u) << what;
    EXPECT_TRUE(Commands().empty());
    // Disk data with no room for its text is not read.
    char text[8];
    // The pointer is valid here and the size is 0, so the refusal with 7 rests on the size alone.
    EXPECT_EQ(EXPORT(QM_DLL_ApiManagePhysicalDevice2)(1, 1, list.c_str(), 0, QM_READ_SMARTLOG_6,
                                                      reinterpret_cast<uint8_t*>(text), 0, 0, 0),
              7u);
    EXPECT_TRUE(Commands().empty());
}

}  // namespace
