// The user-message catalogue, compiled once per side (see qm_msgcatalogue.h).
#include "qm_msgcatalogue.h"

// id, priority, English text.  Only English carries texts; the other languages hold
// empty texts, except for message 1001, whose entries name their language.
#define QM_MSG_CATALOGUE(X)                                                                                   \
    X(1001, 1, "Initialized messages space, starting message logging.")                                      \
    X(1002, 2, "Found message space, starting message logging from last entry.")                             \
    X(1003, 4, "Version mismatch caused initialization, some messages may have been lost.")                  \
    X(1004, 4, "Message memory size mismatch caused initialization, some messages may have been lost.")      \
    X(1005, 4, "Message maximum index size mismatch caused initialization, some messages may have been lost.") \
    X(1006, 4, "Corrupted message put pointer caused initialization, some messages may have been lost.")     \
    X(1007, 4, "Corrupted message get pointer caused initialization, some messages may have been lost.")     \
    X(1008, 4, "Lost critical user information entries.")                                                    \
    X(1009, 3, "Application sent invalid get index when retrieving messages. No messages returned.")          \
    X(1010, 4, "Critical application attempted to update get pointer, but sent invalid index.")              \
    X(1011, 4,                                                                                                \
      "Could not find message ID %1!d! (0x%1!x!) for translation, p1=0x%2!x!, p2=0x%3!x!, p3=0x%4!x!, "      \
      "p4=0x%5!x!.")                                                                                          \
    X(1012, 2, "Core rescan command received.")                                                              \
    X(1013, 4, "Drive failed on controller %1!d! channel %2!d!.")                                            \
    X(1014, 1, "Array %1!d! has been deleted.")                                                              \
    X(1015, 4, "Array %1!d! has gone critical.")                                                             \
    X(1016, 4, "Array %1!d! has gone offline.")                                                              \
    X(1017, 4, "A Rebuild has Started on Array %1!d!.")                                                      \
    X(1018, 4, "A Rebuild has Completed on Array %1!d!.")                                                    \
    X(1019, 4, "A Rebuild has Failed on Array %1!d!.")                                                       \
    X(1020, 2, "A Transform has Started on Array %1!d!.")                                                    \
    X(1021, 2, "A Transform has Completed on Array %1!d!.")                                                  \
    X(1022, 4, "A Transform has Failed on Array %1!d!.")                                                     \
    X(1023, 2, "A Check Consistency has Started on Array %1!d!.")                                            \
    X(1024, 2, "A Check Consistency has Completed on Array %1!d!.")                                          \
    X(1025, 4, "A Check Consistency has Failed on Array %1!d!.")                                             \
    X(1026, 2, "A Create has Started for Array %1!d!.")                                                      \
    X(1027, 2, "A Create has Completed for Array %1!d!.")                                                    \
    X(1028, 4, "A Create has Failed for Array %1!d!.")                                                       \
    X(1029, 1, "A Drive has been Initialized.")                                                              \
    X(1030, 1, "Array %1!d! Task Priority has changed.")                                                     \
    X(1031, 2, "Array %1!d! Split, New Array %2!d!.")                                                        \
    X(1032, 3, "ATA excessive retries timing adjusted  %1!d! to %2!d! controller %3!d! channel %3!d!.")      \
    X(1033, 4, "ATA Excessive retries failing io  controller %1!d! channel %2!d!.")                          \
    X(1034, 2, "Array %1!d! cache policy change to READ.")                                                   \
    X(1035, 2, "Array %1!d! cache policy change to WRITE.")                                                  \
    X(1036, 2, "Array %1!d! cache policy change to NO CACHE.")                                               \
    X(1037, 2, "Config Change.")                                                                             \
    X(1038, 3, "New Drive Connected.")                                                                       \
    X(1039, 3, "Drive Disconnected.")                                                                        \
    X(1040, 3, "IO timeout on controller %1!d! channel %2!d!.")                                              \
    X(1041, 3, "Device error on controller %1!d! channel %2!d!.")                                            \
    X(1042, 3, "Device connected on controller %1!d! channel %2!d!.")                                        \
    X(1043, 3, "Device disconnected on controller %1!d! channel %2!d!.")                                     \
    X(1044, 3, "DMA overruns on controller %1!d! channel %2!d!.")                                            \
    X(1045, 3, "DMA underruns on controller %1!d! channel %2!d!.")                                           \
    X(1046, 3, "IORDY timeout on controller %1!d! channel %2!d!.")                                           \
    X(1047, 3, "Medium error on controller %1!d! channel %2!d!.")                                            \
    X(1048, 4, "Array %1!d! offline, delayed write data lost.")                                              \
    X(1049, 3, "Device failed on controller %1!d! channel %2!d! line %3!d!.")                                \
    X(1050, 3, "BBR second attempt failed, controller %1!d! channel %2!d!.")                                 \
    X(1051, 3, "Too many BBR failure, failing I/O, controller %1!d! channel %2!d!.")                         \
    X(1052, 2, "Block number low=0x%1!x!, high=0x%2!x!.")                                                    \
    X(1053, 2, "A Copy has Started for Array %1!d!.")                                                        \
    X(1054, 2, "A Copy has Completed for Array %1!d!.")                                                      \
    X(1055, 4, "A Copy has Failed for Array %1!d!.")                                                         \
    X(1056, 4, "Non recoverable medium error on Array %1!d!, Data may be lost.")                             \
    X(1057, 3, "Device insertion detected on controller %1!d! channel %2!d!.")                               \
    X(1058, 4, "GLOBAL PCI ERROR on controller %1!d! DISABLE ALL CHANNELS.")                                 \
    X(1059, 4, "PCI ERROR on controller %1!d! channel %2!d! DISABLE CHANNEL.")                               \
    X(1060, 4, "MEMORY MAPPING FAILURE on controller %1!d! channel %2!d! DISABLE CHANNEL.")                   \
    X(1061, 4, "SMART Device reports THRESHOLD EXCEEDED on controller %1!d! channel %2!d!.")                 \
    X(1062, 3,                                                                                                \
      "Specified SMART Execute Offline Immediate test NOT SUPPORTED on controller %1!d! channel %2!d!.")      \
    X(1063, 3, "SMART Execute Offline Immediate ALREADY RUNNING on controller %1!d! channel %2!d!.")         \
    X(1064, 3,                                                                                                \
      "SMART Execute Offline Immediate test started on controller %1!d! channel %2!d!, Execution Time "      \
      "%3!d! seconds.")                                                                                       \
    X(1065, 3, "SMART Execute Offline Immediate test completed on controller %1!d! channel %2!d!.")          \
    X(1066, 3,                                                                                                \
      "SMART Execute Offline Immediate test ABORTED/INTERRUPTED on controller %1!d! channel %2!d!, "         \
      "Execution Status %3!d!.")                                                                              \
    X(1067, 2, "Array %1!d! cache policy change to READ/WRITE.")                                             \
    X(1068, 3, "System is being remotely managed by %1!d!.%2!d!.%3!d!.%4!d!.")                               \
    X(1069, 3, "Remote management by %1!d!.%2!d!.%3!d!.%4!d! has ended.")                                    \
    X(1070, 3, "Single bit error is detected on Controller  %1!d! .")                                        \
    X(1071, 4, "Double Bit error is detected on Controller %1!d!.")

namespace {
// The paste puts L on the first string token alone. For a text written as two adjacent literals,
// such as 1011 or 1064, the result is L"..." "...", and the language joins a wide and a plain
// literal into one wide string, so the second half needs no prefix of its own.
#define QM_WIDE_(text) L##text
// The extra step lets a macro passed as the text expand before L is pasted on. Operands of ## are
// not expanded, so calling QM_WIDE_ directly with a macro name would paste L onto the name itself.
#define QM_WIDE(text) QM_WIDE_(text)
// Gives each text an array named after its id, for instance QM_MSGTXT_ENGLISH_1013, which the
// table entry later finds by pasting the same id. The id must therefore stay a bare number in the
// catalogue, not a constant or an expression. An id listed twice defines one array twice and stops
// the build. The priority is not used in this pass.
#define QM_MSG_TEXT_ENGLISH(id, priority, text) const QM_WCHAR QM_MSGTXT_ENGLISH_##id[] = QM_WIDE(text);
// First of two passes over the catalogue: this one defines the texts, the one inside the table
// builds the entries. It has to come first because the entries refer to these arrays by name. Both
// passes read the same rows, so a changed text or priority is edited in one place only.
QM_MSG_CATALOGUE(QM_MSG_TEXT_ENGLISH)
#undef QM_MSG_TEXT_ENGLISH
const QM_WCHAR QM_MSGTXT_EMPTY[] = L"";
// A further Spanish text needs both an array here and a case in SpanishText; the array alone would
// never reach the table. The same holds for Chinese and ChineseText.
const QM_WCHAR QM_MSGTXT_SPANISH_1001[] = L"[SPANISH] 1001";
const QM_WCHAR QM_MSGTXT_CHINESE_1001[] = L"[CHINESE] 1001";

// Picks the text while the table is being initialised, not when a message is looked up. An id
// without a translation gets a pointer to the shared empty string, never a null pointer, so a
// reader of FormatText can walk the text at once. Nothing here falls back to English: for 1013 the
// Spanish slot simply has length zero.
constexpr const QM_WCHAR* SpanishText(uint16_t id) { return id == 1001 ? QM_MSGTXT_SPANISH_1001 : QM_MSGTXT_EMPTY; }
constexpr const QM_WCHAR* ChineseText(uint16_t id) { return id == 1001 ? QM_MSGTXT_CHINESE_1001 : QM_MSGTXT_EMPTY; }
}  // namespace

// The table and the lookup have external linkage, so they must be defined in the namespace the
// header chose for the layout being compiled. The text arrays above need no such care: the unnamed
// namespace already keeps them private to each compiled copy.
inline namespace QM_MSGCAT_NAMESPACE {

// Second pass: turns a row into an entry, with 0 for Reserved. The three texts must stand in the
// order of QM_Languages, since the enum values 0, 1 and 2 are the indexes into FormatText. Row
// 1013 becomes {1013, 4, 0, {QM_MSGTXT_ENGLISH_1013, empty, empty}}; the text argument goes unused
// because the array already holds it.
#define QM_MSG_ENTRY(id, priority, text) \
    {id, priority, 0, {QM_MSGTXT_ENGLISH_##id, SpanishText(id), ChineseText(id)}},
// Row k must hold id 1001 + k, because QM_FindMessage computes the row from the id instead of
// searching. A row added beyond the declared 71 fails to compile, while a missing one leaves a
// zero-filled entry at the end. A new id at the end therefore means raising
// QM_MSG_TABLE_1_ARRAY_COUNT and QM_MSG_TABLE_1_LAST_ID together.
const QM_MessageLookupElement QM_MessageLookupTable_1[QM_MSG_TABLE_1_ARRAY_COUNT] = {
    QM_MSG_CATALOGUE(QM_MSG_ENTRY)};
#undef QM_MSG_ENTRY

// Finds an entry in constant time by position. The id is taken as 32 bits and compared unnarrowed,
// so 66537, which would become 1001 in 16 bits, is refused. The result points into the constant
// table: it stays valid for the whole run and the caller must not free it.
const QM_MessageLookupElement* QM_FindMessage(uint32_t messageId) {
    // Both bounds are tested before the subtraction below. The arithmetic is unsigned, so id 1000
    // would otherwise wrap to row 4294967295 and read far outside the table.
    if (messageId < QM_MSG_TABLE_1_FIRST_ID || messageId > QM_MSG_TABLE_1_LAST_ID) return nullptr;
    // Id 1013 gives row 12, and the last id, 1071, gives row 70, the end of the 71 entries.
    const QM_MessageLookupElement* entry = &QM_MessageLookupTable_1[messageId - QM_MSG_TABLE_1_FIRST_ID];
    // Guards the row-order rule at run time. If the rows of 1013 and 1014 were swapped, both ids
    // would yield nullptr rather than each other's text; a zero-filled row is rejected the same
    // way, as its MessageID is 0.
    return entry->MessageID == messageId ? entry : nullptr;
}

}  // namespace QM_MSGCAT_NAMESPACE
