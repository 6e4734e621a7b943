// Prints towards the host and the translation of user messages into print lines.
//
// The core formats nothing itself: a line travels to the host as a format pointer and
// typed argument slots (message 1001) and the host formats it.  Only these conversions
// take arguments: "d" "u" "x" "X" (32 bits), "L"/"I" followed by one character (64 bits,
// as in "%Lx"), "s" (a string address); "-" and digits may precede them.
#ifndef QM_STH_PRINT_H
#define QM_STH_PRINT_H

#include <cstdarg>
#include <cstdint>

// Lines above this level are not sent; 999 until registration gives the host's level.
extern uint32_t QM_STH_MaxPrintSeverity;

constexpr uint32_t QM_PRINT_LEVEL_FATAL = 0;
constexpr uint32_t QM_PRINT_LEVEL_HW_DEBUG = 8;
constexpr uint32_t QM_PRINT_LEVEL_CORE = 9;

// Message 1001 layout.
constexpr uint32_t QM_PRINT_MAX_SLOTS = 10;
constexpr uint32_t QM_PRINT_SLOT_WORD = 2;     // first word of slot 0; 4 words per slot
constexpr uint32_t QM_PRINT_LEVEL_WORD = 42;
constexpr uint32_t QM_PRINT_COUNT_WORD = 43;
constexpr uint32_t QM_PRINT_FORMAT_WORD = 45;
enum QM_PrintArgKind : uint32_t {
    QM_PRINT_ARG_U32 = 1,
    QM_PRINT_ARG_U64 = 2,
    QM_PRINT_ARG_STRING = 3,
};

// The user-message line buffer.
constexpr uint32_t QM_USER_MESSAGE_LINE_SIZE = 256;
// The catalogue entry that reports an id it cannot translate.
constexpr uint32_t QM_USER_MESSAGE_UNKNOWN_ID = 1011;
// Most placeholders one catalogue text holds.
constexpr uint32_t QM_USER_MESSAGE_MAX_ARGS = 12;

int QM_STH_vPrintf(uint32_t level, const char* format, va_list args);
int QM_STH_Printf(const char* format, ...);  // level 9; QM_Init.pPrintf
// A format with its arguments already packed as 32-bit words (one per conversion, two for
// a 64-bit one, a text's 32-bit address): never re-passed as C arguments.  Missing words
// read as 0.
int QM_STH_PrintWords(uint32_t level, const char* format, const uint32_t* words, uint32_t count);
int QM_STH_Severity_Printf(uint32_t level, const char* format, ...);
// QM_Init.pUserMessage: prints the catalogue text of the message at its priority's level.
void QM_STH_UserMessage(uint32_t messageId, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4, uint32_t p5,
                        uint32_t p6, uint32_t p7, uint32_t p8);
// Print level of a user message's priority.
uint32_t QM_STH_UserMessageLevel(uint32_t priority);
// Prints nothing; result 1.
int QM_PrintNothing(const char* format, ...);

#endif
