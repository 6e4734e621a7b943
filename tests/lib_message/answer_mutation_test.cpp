// Seeded mutations of what the core answers to the user-message and statistics reads, and of
// string texts used as trace formats: every answer is refused with a status or rendered
// within the caller's buffer; nothing received ends the process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cwchar>
#include <random>

#include "api_support.h"
#include "message_support.h"
#include "qm_usermessage.h"

namespace {

using namespace apitest;

// Feeds randomly damaged core answers to the message and statistics reads and checks status,
// termination and buffer limits after each read. A seed number starts one mt19937 per pass, and
// ids, parameters, format texts, byte changes and buffer sizes are drawn from it, so the seed and
// round printed by the message test lead back to the failing case. Format texts are planted
// straight into the global string cache, which needs one translation beforehand.
// ZD_LIB_MUTATION_SEEDS sets the number of passes, 3 when it is unset; 0 runs none.
int Seeds() {
    const char* env = getenv("ZD_LIB_MUTATION_SEEDS");
    return env ? atoi(env) : 3;
}

class AnswerMutation : public ApiTest {
protected:
    void SetUp() override {
        ApiTest::SetUp();
        core.AddCore(1).image = Image(3, {}, {});
        info = Info(1);
    }
    QM_Core_Info info;
};

// Two of the six draws reach the default, so ids 1 to 9 get a third of all picks and most of case
// 1 as well.
uint16_t MessageId(std::mt19937& random) {
    switch (random() % 6) {
    case 0: return static_cast<uint16_t>(random());
    case 1: return static_cast<uint16_t>(random() % 10);         // 0 and the traces
    case 2: return static_cast<uint16_t>(10 + random() % 990);   // below the catalogue
    case 3: return static_cast<uint16_t>(1000 + random() % 73);  // around it
    default: return static_cast<uint16_t>(1 + random() % 9);
    }
}

// A text a string id could hold: print conversions of every kind, broken ones included.
std::wstring FormatText(std::mt19937& random) {
    static const wchar_t kPieces[][12] = {L"%d", L"%s", L"%n", L"%x", L"%08X", L"%*d", L"%lld", L"%lu", L"%%", L"%",
                                         L"%5.2f", L"%-99999d", L"%p", L"%c", L"%hhd", L"%ls", L"abc", L" ", L"!", L"%1!d!"};
    std::wstring text;
    // Up to 11 pieces are joined without a separator, so they can form new conversions: "%"
    // followed by "%d" becomes "%%d". Zero pieces give an empty text.
    for (int n = random() % 12; n > 0; --n) text += kPieces[random() % (sizeof(kPieces) / sizeof(kPieces[0]))];
    return text;
}

// Each slot owns its text from new[], so the old one is released before the new one goes in. Ids
// with the same remainder share a slot, and the later text replaces the earlier.
void PlantString(uint32_t id, const std::wstring& text) {
    StringCacheElement& entry = QM_StringCache[id % QM_STRING_CACHE_SIZE];
    delete[] entry.localTranslation;
    entry.localTranslation = new QM_WCHAR[text.size() + 1];
    wcscpy(entry.localTranslation, text.c_str());
    entry.adapterID = id;
}

TEST_F(AnswerMutation, MessageAnswersAreRenderedOrRefusedNeverFatal) {
    uint32_t params0[8] = {};
    QM_WCHAR scratch[QM_MSG_MAX_MESSAGE_TEXT];
    uint8_t priority;
    TranslateUserMessage(1001, 0, scratch, &priority, params0);  // cache ready
    for (int seed = 1; seed <= Seeds(); ++seed) {
        std::mt19937 random(seed);
        for (int round = 0; round < 400; ++round) {
            // The range -50 to 49 goes below the starting depth of -1 and beyond the 40 blanks at
            // which the indentation is capped.
            QM_TraceDepth = static_cast<int32_t>(random() % 100) - 50;
            std::vector<uint32_t> params(8);
            for (uint32_t& p : params) p = random() % 4 ? random() : random() % 16;
            // String ids used as trace formats hold hostile texts.
            if (random() % 2) {
                params[0] = 1 + random() % 50000;
                PlantString(params[0], FormatText(random));
                params[1] = 1 + random() % 50000;
                PlantString(params[1], FormatText(random));
            }
            std::vector<uint8_t> answer = msgtest::MessageAnswer(random(), random() % 4 != 0, MessageId(random), random(),
                                                                 params, static_cast<uint8_t>(random()));
            for (int flips = random() % 6; flips > 0; --flips) {
                // Two of three changes hit the first 560 bytes, where the count and next position
                // lie. The XOR value is 1 to 255, so a single change always alters its byte.
                const size_t at = random() % 3 ? random() % 560 : random() % answer.size();
                answer[at] ^= static_cast<uint8_t>(1 + random() % 255);
            }
            if (random() % 8 == 0) answer.resize(random() % answer.size());  // the rest reads as zeros
            core.At(1).answers[QM_CMD_GET_USER_MESSAGES] = answer;
            // The expected values come from the damaged bytes, zero-filled to 8192 as the reader
            // gets them. Cut to 10 bytes, an answer has a next position of 0 but keeps the low
            // half of its count.
            std::vector<uint8_t> delivered = answer;
            delivered.resize(8192, 0);
            uint32_t next;
            memcpy(&next, delivered.data() + 12, 4);
            uint32_t returned;
            memcpy(&returned, delivered.data() + 8, 4);

            const uint32_t maxlen = 1 + random() % 300;
            std::vector<wchar_t> line(maxlen + 8, L'#');
            uint32_t sequence = random();
            const QMTL_Status status = QM_ApiGetUserMessage(&info, line.data(), maxlen, &sequence, 0);
            ASSERT_EQ(status, returned ? QMTL_STATUS(53) : QMTL_STATUS(54)) << "seed " << seed << " round " << round;
            ASSERT_EQ(sequence, next);
            const size_t length = wcsnlen(line.data(), maxlen);
            ASSERT_LT(length, maxlen) << "terminated inside the buffer";
            ASSERT_EQ(line[maxlen], L'#') << "nothing past the buffer";
            // The longest prefix has 26 characters: an 11-character index such as -2147483648,
            // then ": [5a] (01001) ". Above 30 it is complete and its separators can be checked.
            if (status == QMTL_STATUS(53) && maxlen > 30) {
                const std::wstring text(line.data(), length);
                ASSERT_EQ(text.find(L": ["), text.find_first_not_of(L"-0123456789")) << "seed " << seed;
                ASSERT_NE(text.find(L") "), std::wstring::npos);
            }
        }
    }
    // The depth is global and outlives the test, so a random value left here would shift the
    // blanks in later tests of the same process.
    QM_TraceDepth = -1;
}

TEST_F(AnswerMutation, StatisticsAnswersPrintWithinTheBuffer) {
    for (int seed = 1; seed <= Seeds(); ++seed) {
        std::mt19937 random(seed + 1000);
        for (int round = 0; round < 300; ++round) {
            std::vector<uint8_t> answer(random() % 700);
            for (uint8_t& b : answer) b = random() % 3 ? static_cast<uint8_t>(random()) : 0;
            core.At(1).answers[QM_CMD_GET_STATS] = answer;
            // Half the rounds use the full text size, which must succeed at each level from 0 to
            // 6; the others use 0 to 2999 bytes and may end with status 26.
            const uint32_t size = random() % 2 ? QM_STATS_TEXT_SIZE : random() % 3000;
            std::vector<char> text(size + 8, '#');
            const QMTL_Status status = QM_BufferPrintApiGetStats(&info, text.data(), size, random() % 7, 0, 0);
            ASSERT_TRUE(status == QMTL_STS_SUCCESS || status == QMTL_STATUS(26)) << status;
            if (size == QM_STATS_TEXT_SIZE) {
                ASSERT_EQ(status, QMTL_STS_SUCCESS) << "every level fits 8192 bytes";
            }
            // With size 0 there is no room for a terminator, and strnlen would give 0, which is
            // not below 0.
            if (size) {
                ASSERT_LT(strnlen(text.data(), size), size);
            }
            ASSERT_EQ(text[size], '#');
        }
    }
}

}  // namespace
