// The user-message catalogue: message ids 1001-1071 with their priorities and format
// texts in three languages.  One source serves both sides: the core carries it with
// 16-byte entries whose texts are 32-bit addresses (QM_MSGCAT_KERNEL_LAYOUT), the
// management library with natural pointers.  The two layouts live in different
// namespaces, so a program that links both copies never confuses them.
//
// Texts contain placeholders "%N!conv!" (N = 1..8, conv a print conversion), as in
// "%1!d!" or "%2!x!".
#ifndef QM_MSGCATALOGUE_H
#define QM_MSGCATALOGUE_H

#include <cstddef>
#include <cstdint>

#if QM_MSGCAT_KERNEL_LAYOUT
#include "qm_ptr32.h"
#endif

// The platform's wide character: 32 bits.
using QM_WCHAR = wchar_t;
static_assert(sizeof(QM_WCHAR) == 4);

enum QM_Languages : uint16_t {
    QM_MSG_LANGUAGE_ENGLISH = 0,
    QM_MSG_LANGUAGE_SPANISH = 1,
    QM_MSG_LANGUAGE_CHINESE = 2,
};
constexpr uint32_t QM_MSG_LANGUAGE_COUNT = 3;
constexpr uint32_t QM_MSG_TABLE_1_ARRAY_COUNT = 71;
constexpr uint16_t QM_MSG_TABLE_1_FIRST_ID = 1001;
constexpr uint16_t QM_MSG_TABLE_1_LAST_ID = 1071;
constexpr uint32_t QM_MSG_MAX_MESSAGE_TEXT = 255;

// Priorities of user messages (the library shows them as two-letter tags).
enum QM_MessagePriority : uint8_t {
    QM_MSG_PRIORITY_VERBOSE = 1,       // "VL"
    QM_MSG_PRIORITY_INFORMATIONAL = 2,  // "IN"
    QM_MSG_PRIORITY_WARNING = 3,        // "WA"
    QM_MSG_PRIORITY_CRITICAL = 4,       // "CR"
    QM_MSG_PRIORITY_LOG = 5,            // "LG"
};

#if QM_MSGCAT_KERNEL_LAYOUT
#define QM_MSGCAT_NAMESPACE qm_msgcat_kernel
#else
#define QM_MSGCAT_NAMESPACE qm_msgcat_user
#endif

inline namespace QM_MSGCAT_NAMESPACE {

#if QM_MSGCAT_KERNEL_LAYOUT
#pragma pack(push, 4)
struct QM_MessageLookupElement {
    uint16_t MessageID;
    uint8_t Priority;
    uint8_t Reserved;
    ptr32<const QM_WCHAR> FormatText[QM_MSG_LANGUAGE_COUNT];
};
#pragma pack(pop)
static_assert(sizeof(QM_MessageLookupElement) == 16);
static_assert(offsetof(QM_MessageLookupElement, FormatText) == 4);
#else
struct QM_MessageLookupElement {
    uint16_t MessageID;
    uint8_t Priority;
    uint8_t Reserved;
    const QM_WCHAR* FormatText[QM_MSG_LANGUAGE_COUNT];
};
#endif

extern const QM_MessageLookupElement QM_MessageLookupTable_1[QM_MSG_TABLE_1_ARRAY_COUNT];

// The entry of a message id, or nullptr when the catalogue has none.
const QM_MessageLookupElement* QM_FindMessage(uint32_t messageId);

}  // namespace QM_MSGCAT_NAMESPACE

#endif
