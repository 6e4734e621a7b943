// User messages: the line byte for byte, the read position, ids outside the catalogue,
// placeholders, string parameters, trace indentation and formats built from strings.
#include <gtest/gtest.h>

#include <cwchar>

#include "api_support.h"
#include "message_support.h"
#include "qm_usermessage.h"

namespace {

using namespace apitest;
using msgtest::MessageAnswer;
using zd::Hex;

// Checks message text along two paths. Line() plants an answer in the scripted core and reads it
// through QM_ApiGetUserMessage, which covers the request, the prefix and the parameter list;
// Translate() calls TranslateUserMessage directly and sees the bare text. QM_TraceDepth and
// QM_StringCache are globals shared by the tests of a process, so trace tests set the depth to -1
// before and after, and a test that edits the cache translates something first.
class Messages : public ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        core.AddCore(1).image = Image(3, {}, {});
        info = Info(1);
    }
    // The line of one message answered by the core.
    std::wstring Line(uint16_t id, std::vector<uint32_t> params, uint32_t index = 1, uint8_t flags = 0) {
        // The answer names index + 1 as the next position and the caller's sequence must take it
        // over: reading message 123 leaves 124.
        core.At(1).answers[QM_CMD_GET_USER_MESSAGES] = MessageAnswer(index + 1, true, id, index, params, flags);
        wchar_t line[2048];
        uint32_t sequence = index;
        EXPECT_EQ(QM_ApiGetUserMessage(&info, line, 2048, &sequence, 1), QMTL_STATUS(53)) << id;
        EXPECT_EQ(sequence, index + 1);
        return line;
    }
    std::wstring Translate(uint16_t id, std::vector<uint32_t> params, bool found = true, uint8_t priority = 1) {
        // Only a pointer is passed on, without a length, so short lists are filled with zeros to
        // eight values.
        params.resize(8, 0);
        QM_WCHAR text[QM_MSG_MAX_MESSAGE_TEXT];
        uint8_t got = 0;
        EXPECT_EQ(TranslateUserMessage(id, 0, text, &got, params.data()), found) << id;
        EXPECT_EQ(got, priority) << id;
        return text;
    }
    QM_Core_Info info;
};

TEST_F(Messages, ALineInAFreshProcessFromSequenceOne) {
    core.At(1).answers[QM_CMD_GET_USER_MESSAGES] = MessageAnswer(18, true, 1014, 17, {3});
    wchar_t line[256];
    // The request asks from position 1 but the core answers with message 17, so the line must show
    // the answer's index and the sequence must jump to 18.
    uint32_t sequence = 1;
    EXPECT_EQ(QM_ApiGetUserMessage(&info, line, 256, &sequence, 1), QMTL_STATUS(53));
    EXPECT_EQ(sequence, 18u);
    EXPECT_STREQ(line, L"00017: [00] (01014) VL - Array 3 has been deleted. (3)(0)(0)(0)(0)(0)(0)(0)\n");
    // The last two requests are a WRITE(10) that stages the command and a READ(10) that fetches
    // the answer, both at block 16 for 16 blocks, which is 8192 bytes.
    const zd::ScsiRequest& stage = core.requests[core.requests.size() - 2];
    EXPECT_EQ(stage.cdb, Hex("2A 00 00000010 00 0010 00"));
    EXPECT_EQ(Bytes(stage.data, 32, 8), Hex("02100000 01000000"));
    EXPECT_EQ(core.requests.back().cdb, Hex("28 00 00000010 00 0010 00"));
    char narrow[256];
    // The returned length counts the newline but not the terminator.
    EXPECT_EQ(qm_w_to_s_copy(narrow, line), 76u);
    EXPECT_STREQ(narrow, "00017: [00] (01014) VL - Array 3 has been deleted. (3)(0)(0)(0)(0)(0)(0)(0)\n");
}

TEST_F(Messages, LinesOfTheCatalogueAndOfIdsOutsideIt) {
    // Ids without a text fall back to a line showing the first four parameters in hex. Message
    // 1011 takes its parameter as a message id, so 5000 gives that fallback with p1 to p4 at zero
    // while the list at the end still shows 5000. The list is signed: 0xdeadbeef is hex in the
    // text of 1052 but -559038737 in the list.
    struct Case {
        uint16_t id;
        std::vector<uint32_t> params;
        const wchar_t* line;  // from the message id on
    } cases[] = {
        {2000, {7, 8, 9, 10},
         L"(02000) CR - Could not find message ID 2000 (0x7d0) for translation, p1=0x7, p2=0x8, p3=0x9, p4=0xa. "
         L"(7)(8)(9)(10)(0)(0)(0)(0)\n"},
        {0, {1, 2}, L"(00000) CR - Could not find message ID 0 (0x0) for translation, p1=0x1, p2=0x2, p3=0x0, p4=0x0. "
                    L"(1)(2)(0)(0)(0)(0)(0)(0)\n"},
        {500, {}, L"(00500) CR - Could not find message ID 500 (0x1f4) for translation, p1=0x0, p2=0x0, p3=0x0, "
                  L"p4=0x0. (0)(0)(0)(0)(0)(0)(0)(0)\n"},
        {10, {}, L"(00010) CR - Could not find message ID 10 (0xa) for translation, p1=0x0, p2=0x0, p3=0x0, p4=0x0. "
                 L"(0)(0)(0)(0)(0)(0)(0)(0)\n"},
        {1015, {0xFFFFFFFF}, L"(01015) CR - Array -1 has gone critical. (-1)(0)(0)(0)(0)(0)(0)(0)\n"},
        {1011, {5000}, L"(01011) CR - Could not find message ID 5000 (0x1388) for translation, p1=0x0, p2=0x0, "
                       L"p3=0x0, p4=0x0. (5000)(0)(0)(0)(0)(0)(0)(0)\n"},
        {1032, {1, 2, 3}, L"(01032) WA - ATA excessive retries timing adjusted  1 to 2 controller 3 channel 3. "
                          L"(1)(2)(3)(0)(0)(0)(0)(0)\n"},
        {1068, {192, 168, 0, 7}, L"(01068) WA - System is being remotely managed by 192.168.0.7. (192)(168)(0)(7)(0)(0)(0)(0)\n"},
        {1052, {0xdeadbeef, 1}, L"(01052) IN - Block number low=0xdeadbeef, high=0x1. (-559038737)(1)(0)(0)(0)(0)(0)(0)\n"},
        {1029, {}, L"(01029) VL - A Drive has been Initialized. (0)(0)(0)(0)(0)(0)(0)(0)\n"},
    };
    for (const Case& c : cases) {
        const std::wstring line = Line(c.id, c.params, 123);
        // The prefix "00123: [00] " is 12 characters long, and the rest is compared with the row's
        // line.
        EXPECT_EQ(line.substr(0, 12), L"00123: [00] ") << c.id;
        EXPECT_EQ(line.substr(12), c.line) << c.id;
    }
    // Five digits are a minimum width, so a longer index is not cut; the flags appear as two
    // lowercase hex digits.
    EXPECT_EQ(Line(1001, {}, 99999999, 0x5A).substr(0, 25), L"99999999: [5a] (01001) VL");
}

TEST_F(Messages, NoMessageAFailedReadAndBuffersThatAreTooShort) {
    core.At(1).answers[QM_CMD_GET_USER_MESSAGES] = MessageAnswer(42, false);
    wchar_t line[64];
    wmemset(line, L'#', 64);
    uint32_t sequence = 0;
    EXPECT_EQ(QM_ApiGetUserMessage(&info, line, 64, &sequence, 0), QMTL_STATUS(54));
    // Without a message the line becomes empty, yet the read position still moves to the one the
    // core gave.
    EXPECT_EQ(line[0], 0);
    EXPECT_EQ(sequence, 42u);
    // With no answer planted the read itself fails, and then neither the line nor the sequence may
    // change.
    core.At(1).answers.clear();
    wmemset(line, L'#', 64);
    EXPECT_EQ(QM_ApiGetUserMessage(&info, line, 64, &sequence, 0), QMTL_STS_FAILURE);
    EXPECT_EQ(line[0], L'#');
    EXPECT_EQ(sequence, 42u);
    core.At(1).answers[QM_CMD_GET_USER_MESSAGES] = MessageAnswer(2, true, 1014, 1, {3});
    EXPECT_EQ(QM_ApiGetUserMessage(&info, line, 10, &sequence, 0), QMTL_STATUS(53));
    // Ten characters hold nine of text and the terminator at index 9. A cut line still counts as a
    // delivered message, so the status stays 53.
    EXPECT_STREQ(line, L"00001: [0");
    EXPECT_EQ(line[10], L'#');
    EXPECT_EQ(QM_ApiGetUserMessage(&info, nullptr, 10, &sequence, 0), QMTL_STATUS(7));
    QM_Core_Info absent = Info(2);
    EXPECT_EQ(QM_ApiGetUserMessage(&absent, line, 10, &sequence, 0), QMTL_STS_INVALID_CORE_HANDLE);
}

TEST_F(Messages, TracesShareTheirIndentationAndStringsReadBogus) {
    // Ids 2, 6 and 7 move the depth. Entering raises it before printing and exiting lowers it
    // after, so from -1 the first entry prints at 0 and its exit also at 0. Two further entries
    // print at 0 and 1, ids 3 and 5 stay at 1, id 6 prints at 1 and the next exit at 0.
    QM_TraceDepth = -1;
    const std::wstring enter = Translate(2, {0x1234, 7, 8, 42});
    EXPECT_EQ(enter, L"TRACE: Entering Routine, NestID: 0x00001234, Routine: bogus File: bogus, Line: 42")
        << "the first trace of a process has no blanks";
    EXPECT_EQ(Translate(7, {}), L"TRACE: Exiting Routine (no other info available)") << "the same indentation";
    EXPECT_EQ(Translate(2, {1, 2, 3, 4}).find(L"TRACE"), 0u);
    EXPECT_EQ(Translate(2, {1, 2, 3, 4}).find(L"TRACE"), 1u) << "nested";
    EXPECT_EQ(Translate(3, {0xA, 1, 0xB, 0, 0x10, 8, 0, 0}).substr(0, 22), L" TRACE: ...IOC=0000000");
    EXPECT_EQ(Translate(5, {12, 7, 99}), L" TRACE: [Line: 12] bogus");
    EXPECT_EQ(Translate(6, {13, 7}), L" TRACE: Exiting Routine [Line: 13], bogus");
    EXPECT_EQ(Translate(7, {}), L"TRACE: Exiting Routine (no other info available)");
    EXPECT_EQ(Translate(7, {}), L"TRACE: Exiting Routine (no other info available)") << "clamped at 0 blanks";
    // Sixty entries take the depth well beyond 40, so the cap is what decides the blanks that
    // follow.
    for (int i = 0; i < 60; ++i) Translate(2, {});
    const std::wstring deep = Translate(4, {});
    EXPECT_EQ(deep.find_first_not_of(L' '), 40u) << "never more than 40 blanks";
    EXPECT_EQ(Translate(8, {}), std::wstring(40, L' ') + L"*********** TRACE SUSPENDED ************");
    EXPECT_EQ(Translate(9, {}).find(L"*"), 40u);
    EXPECT_EQ(Translate(1, {5, 9}), L"bogus");
    EXPECT_EQ(Translate(1014, {3}), L"Array 3 has been deleted.");
    EXPECT_EQ(Translate(2001, {1, 2}, false, 4).substr(0, 32), L"Could not find message ID 2001 (");
    QM_TraceDepth = -1;
}

TEST_F(Messages, FormatsBuiltFromStringTextsExpandOnlyIntegerConversions) {
    Translate(1014, {});  // the cache is ready from the first translation on
    // A string the core's text source could hold.
    StringCacheElement& entry = QM_StringCache[QM_StringCacheNextInsert];
    delete[] entry.localTranslation;
    const wchar_t text[] = L"a=%d b=%s c=%n d=%5.2f e=%llx f=%08X g=%% h=%*d i=%lu j=%";
    entry.localTranslation = new QM_WCHAR[wcslen(text) + 1];
    wcscpy(entry.localTranslation, text);
    entry.adapterID = 0x7777;
    // Only %d, %08X and %lu take a parameter, here -5, 0xBEEF and 42. The other conversions are
    // copied as text and use up none, so a skipped %s does not shift the values after it.
    EXPECT_EQ(Translate(1, {0x7777, static_cast<uint32_t>(-5), 0xBEEF, 42}),
              L"a=-5 b=%s c=%n d=%5.2f e=%llx f=0000BEEF g=% h=%*d i=42 j=%");
    QM_TraceDepth = -1;
    // Message 5 uses its first two parameters for the line number and string id, so the planted
    // text starts at the third: 1, 2, then 0 from the padding.
    EXPECT_EQ(Translate(5, {3, 0x7777, 1, 2}), L"TRACE: [Line: 3] a=1 b=%s c=%n d=%5.2f e=%llx f=00000002 g=% h=%*d i=0 j=%");
    QM_TraceDepth = -1;
}

TEST(StringCache, EntriesAreReplacedInTurnAfterAThousand) {
    uint32_t params[8] = {};
    QM_WCHAR text[QM_MSG_MAX_MESSAGE_TEXT];
    uint8_t priority;
    TranslateUserMessage(1001, 0, text, &priority, params);
    const uint32_t start = QM_StringCacheNextInsert;
    // Each unknown id reads "bogus" but still takes a slot, so five more ids than slots wrap the
    // insert position round to five after its start.
    for (uint32_t id = 1; id <= QM_STRING_CACHE_SIZE + 5; ++id) EXPECT_STREQ(TranslateString(100000 + id), L"bogus");
    EXPECT_EQ(QM_StringCacheNextInsert, (start + QM_STRING_CACHE_SIZE + 5) % QM_STRING_CACHE_SIZE);
    const uint32_t before = QM_StringCacheNextInsert;
    TranslateString(100000 + QM_STRING_CACHE_SIZE + 5);  // held: no new entry
    EXPECT_EQ(QM_StringCacheNextInsert, before);
    EXPECT_STREQ(QM_MessagePriorityTag(0), L"??");
    EXPECT_STREQ(QM_MessagePriorityTag(5), L"LG");
    EXPECT_STREQ(QM_MessagePriorityTag(6), L"!!");
}

}  // namespace
