// The user-message catalogue in the management library's layout: the same texts with
// natural pointers.
#include <gtest/gtest.h>

#include <cwchar>

#include "qm_msgcatalogue.h"

namespace {

// Checks the message table where its text pointers have the platform's own width, walking it by
// index and by id and then comparing two sample texts. An entry is 8 bytes plus three pointers, so
// 32 bytes with 8-byte pointers.
static_assert(sizeof(QM_MessageLookupElement) == 8 + 3 * sizeof(void*));

TEST(CatalogueUser, SameEntriesWithNaturalPointers) {
    ASSERT_EQ(QM_MSG_TABLE_1_ARRAY_COUNT, 71u);
    for (uint32_t i = 0; i < QM_MSG_TABLE_1_ARRAY_COUNT; i++) {
        const QM_MessageLookupElement& e = QM_MessageLookupTable_1[i];
        EXPECT_EQ(e.MessageID, 1001 + i);
        EXPECT_GE(e.Priority, 1);
        EXPECT_LE(e.Priority, 4);
        // The address is compared, so the lookup must return the table's own entry.
        EXPECT_EQ(QM_FindMessage(e.MessageID), &e);
    }
    EXPECT_STREQ(QM_FindMessage(1014)->FormatText[QM_MSG_LANGUAGE_ENGLISH], L"Array %1!d! has been deleted.");
    EXPECT_EQ(QM_FindMessage(1014)->Priority, 1);
    EXPECT_STREQ(QM_FindMessage(1069)->FormatText[QM_MSG_LANGUAGE_ENGLISH],
                 L"Remote management by %1!d!.%2!d!.%3!d!.%4!d! has ended.");
    EXPECT_EQ(QM_FindMessage(2000), nullptr);
}

}  // namespace
