// The user-message catalogue in the core's layout.
#include <gtest/gtest.h>

#include <cwchar>
#include <map>

#include "qm_msgcatalogue.h"

namespace {

// Pins the message table's entry size, ids, priorities and sample texts. One test walks the table
// by index and looks each entry up by id, so the table and QM_FindMessage must agree; the other
// starts from chosen ids and compares priority and English text exactly. Both rely on ids running
// without gaps from 1001 to 1071.
static_assert(sizeof(QM_MessageLookupElement) == 16, "kernel-side entries are 16 bytes");

TEST(Catalogue, SeventyOneEntriesInAscendingIdOrder) {
    ASSERT_EQ(QM_MSG_TABLE_1_ARRAY_COUNT, 71u);
    std::map<uint8_t, int> priorities;
    for (uint32_t i = 0; i < QM_MSG_TABLE_1_ARRAY_COUNT; i++) {
        const QM_MessageLookupElement& e = QM_MessageLookupTable_1[i];
        EXPECT_EQ(e.MessageID, 1001 + i);
        EXPECT_EQ(QM_FindMessage(e.MessageID), &e);
        priorities[e.Priority]++;
        // Stops here on a null text, since wcslen on the next line would read through it.
        ASSERT_TRUE(e.FormatText[QM_MSG_LANGUAGE_ENGLISH]) << e.MessageID;
        EXPECT_GT(std::wcslen(e.FormatText[QM_MSG_LANGUAGE_ENGLISH]), 0u);
        EXPECT_LE(std::wcslen(e.FormatText[QM_MSG_LANGUAGE_ENGLISH]), QM_MSG_MAX_MESSAGE_TEXT);
        for (uint32_t lang : {1u, 2u}) {
            ASSERT_TRUE(e.FormatText[lang]) << e.MessageID;
            // Two truth values are compared: for 1001 the text in slots 1 and 2 must be filled,
            // for the other ids it must be present but empty.
            EXPECT_EQ(std::wcslen(e.FormatText[lang]) == 0, e.MessageID != 1001) << e.MessageID << " " << lang;
        }
    }
    // The counts add up to the 71 entries (4 + 17 + 24 + 26), and an unexpected priority would add
    // a key and fail.
    EXPECT_EQ(priorities, (std::map<uint8_t, int>{{1, 4}, {2, 17}, {3, 24}, {4, 26}}));
    EXPECT_EQ(QM_FindMessage(1000), nullptr);
    EXPECT_EQ(QM_FindMessage(1072), nullptr);
    EXPECT_EQ(QM_FindMessage(0), nullptr);
}

TEST(Catalogue, TextsAsGiven) {
    struct Case {
        uint16_t id;
        uint8_t priority;
        const wchar_t* text;
    };
    const Case cases[] = {
        {1001, 1, L"Initialized messages space, starting message logging."},
        {1002, 2, L"Found message space, starting message logging from last entry."},
        {1008, 4, L"Lost critical user information entries."},
        {1011, 4,
         L"Could not find message ID %1!d! (0x%1!x!) for translation, p1=0x%2!x!, p2=0x%3!x!, p3=0x%4!x!, "
         L"p4=0x%5!x!."},
        {1032, 3, L"ATA excessive retries timing adjusted  %1!d! to %2!d! controller %3!d! channel %3!d!."},
        {1037, 2, L"Config Change."},
        {1064, 3,
         L"SMART Execute Offline Immediate test started on controller %1!d! channel %2!d!, Execution Time %3!d! "
         L"seconds."},
        {1070, 3, L"Single bit error is detected on Controller  %1!d! ."},
        {1071, 4, L"Double Bit error is detected on Controller %1!d!."},
    };
    for (const Case& c : cases) {
        const QM_MessageLookupElement* e = QM_FindMessage(c.id);
        ASSERT_NE(e, nullptr) << c.id;
        EXPECT_EQ(e->Priority, c.priority) << c.id;
        EXPECT_STREQ(e->FormatText[QM_MSG_LANGUAGE_ENGLISH], c.text) << c.id;
    }
}

}  // namespace
