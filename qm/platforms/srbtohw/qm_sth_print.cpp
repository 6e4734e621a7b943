// Prints and user messages towards the host (message 1001).
#include "qm_sth_print.h"

#include <cstring>

#include "qm_msgcatalogue.h"
#include "qm_printformat.h"
#include "qm_ptr32.h"
#include "qm_sth_mailbox.h"

// Turns the core's prints into message 1001 without expanding the text here. QM_NextFormatArg
// walks the format string, PrintMessage stores one typed slot per conversion, and Send adds the
// level, the slot count and the format's address before the block goes out. QM_STH_Printf and
// QM_STH_Severity_Printf meet in QM_STH_vPrintf, while QM_STH_PrintWords takes its arguments from
// an array; both drop levels above this maximum and return 1 either way. User messages are first
// rewritten from catalogue text into such a format string and then take the same path.
uint32_t QM_STH_MaxPrintSeverity = 999;

namespace {

// Message 1001 under construction: one typed slot per argument-taking conversion.
class PrintMessage {
public:
    explicit PrintMessage(uint32_t (&block)[QM_MSG_WORDS]) : block_(block) {
        // The callers pass a static block, so slots left by a longer earlier print must be wiped
        // first.
        std::memset(block_, 0, sizeof(block_));
        block_[0] = ZD_MSG_PRINT;
    }
    // The argument of one conversion; an unknown letter repeats the previous one.
    void Put(uint32_t formatKind, uint64_t value) {
        uint32_t low = lastLow_, high = lastHigh_, kind = lastKind_;
        switch (formatKind) {
            case QM_FORMAT_U64:
                low = static_cast<uint32_t>(value);
                high = static_cast<uint32_t>(value >> 32);
                kind = QM_PRINT_ARG_U64;
                break;
            case QM_FORMAT_U32:
                low = static_cast<uint32_t>(value);
                high = 0;
                kind = QM_PRINT_ARG_U32;
                break;
            case QM_FORMAT_STRING:
                low = static_cast<uint32_t>(value);
                high = 0;
                kind = QM_PRINT_ARG_STRING;
                break;
            default:
                break;
        }
        // Ten slots fill words 2-41; later conversions must not reach the level,
        // count and format words behind them.
        if (slots_ == QM_PRINT_MAX_SLOTS) return;
        // A slot is four words: slot 0 starts at word 2, slot 9 at word 38 and ends at word 41.
        uint32_t* slot = &block_[QM_PRINT_SLOT_WORD + 4 * slots_];
        slot[0] = low;
        slot[1] = high;
        slot[2] = kind;
        slot[3] = 0;
        slots_++;
        // Kept for a following unknown letter; before the first argument the remembered value is a
        // 32-bit zero.
        lastLow_ = low;
        lastHigh_ = high;
        lastKind_ = kind;
    }
    void Send(uint32_t level, const char* format) {
        block_[QM_PRINT_LEVEL_WORD] = level;
        block_[QM_PRINT_COUNT_WORD] = slots_;
        // Only the address travels, not the text, so the format must stay readable while the
        // message is handled.
        block_[QM_PRINT_FORMAT_WORD] = QM_PtrToU32(format);
        QM_STH_SendToHost(block_);
    }

private:
    uint32_t (&block_)[QM_MSG_WORDS];
    uint32_t slots_ = 0;
    uint32_t lastLow_ = 0, lastHigh_ = 0, lastKind_ = QM_PRINT_ARG_U32;
};

}  // namespace

int QM_STH_vPrintf(uint32_t level, const char* format, va_list args) {
    if (level > QM_STH_MaxPrintSeverity) return 1;
    static uint32_t block[QM_MSG_WORDS];
    PrintMessage message(block);
    const char* cursor = format;
    for (uint32_t kind; (kind = QM_NextFormatArg(&cursor)) != QM_FORMAT_END;) {
        uint64_t value = 0;
        // Each conversion must take exactly its own width from the list, or every later argument
        // would be read from the wrong place. Arguments beyond the tenth are still taken here, and
        // Put drops them.
        if (kind == QM_FORMAT_U64)
            value = va_arg(args, uint64_t);
        else if (kind == QM_FORMAT_U32)
            value = va_arg(args, uint32_t);
        else if (kind == QM_FORMAT_STRING)
            value = QM_PtrToU32(va_arg(args, const char*));
        message.Put(kind, value);
    }
    message.Send(level, format);
    return 1;
}

// The array form of QM_STH_vPrintf: a string argument is a word that already holds a 32-bit
// address, and conversions that outrun `count` get zero.
int QM_STH_PrintWords(uint32_t level, const char* format, const uint32_t* words, uint32_t count) {
    if (level > QM_STH_MaxPrintSeverity) return 1;
    static uint32_t block[QM_MSG_WORDS];
    PrintMessage message(block);
    uint32_t next = 0;
    const auto take = [&]() -> uint64_t { return next < count ? words[next++] : 0; };
    const char* cursor = format;
    for (uint32_t kind; (kind = QM_NextFormatArg(&cursor)) != QM_FORMAT_END;) {
        uint64_t value = 0;
        if (kind == QM_FORMAT_U64) {
            // Low word first: the words 1, 2 give 0x0000000200000001. Two statements fix the order
            // of the two takes.
            value = take();
            value |= take() << 32;
        } else if (kind == QM_FORMAT_U32 || kind == QM_FORMAT_STRING) {
            value = take();
        }
        message.Put(kind, value);
    }
    message.Send(level, format);
    return 1;
}

int QM_STH_Printf(const char* format, ...) {
    // A core line an administrator must read begins with a kernel log level, as printk takes
    // it ("<4>"); the rest go out at the core's debug level.
    uint32_t level = QM_PRINT_LEVEL_CORE;
    const char* text = format;
    // The tests run left to right and stop at the first mismatch, so a short string is not read
    // past its terminator. "<4>text" goes out as "text" at level 4.
    if (text[0] == '<' && text[1] >= '0' && text[1] <= '7' && text[2] == '>') {
        level = static_cast<uint32_t>(text[1] - '0');
        text += 3;
    }
    va_list args;
    va_start(args, format);
    const int r = QM_STH_vPrintf(level, text, args);
    va_end(args);
    return r;
}

int QM_STH_Severity_Printf(uint32_t level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int r = QM_STH_vPrintf(level, format, args);
    va_end(args);
    return r;
}

// Takes the same arguments as QM_STH_Printf and returns the same 1, but sends nothing.
int QM_PrintNothing(const char*, ...) { return 1; }

// Maps a catalogue priority to a print level; the lower the level, the longer it survives a
// lowered QM_STH_MaxPrintSeverity.
uint32_t QM_STH_UserMessageLevel(uint32_t priority) {
    switch (priority) {
        case 1: return 8;
        case 2: return 6;
        case 3: return 4;
        case 4: return 3;
        default: return 7;
    }
}

void QM_STH_UserMessage(uint32_t messageId, uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4, uint32_t p5,
                        uint32_t p6, uint32_t p7, uint32_t p8) {
    constexpr uint32_t kMessageLost = 1008;  // posted by the ring itself, never printed
    if (messageId < 1000 || messageId == kMessageLost) return;

    uint32_t params[8] = {p1, p2, p3, p4, p5, p6, p7, p8};
    const QM_MessageLookupElement* entry = QM_FindMessage(messageId);
    if (entry == nullptr) {
        // The fallback text names the id it could not find, then the first parameters.
        entry = QM_FindMessage(QM_USER_MESSAGE_UNKNOWN_ID);
        // Everything moves up by one: id 1234 with p1 = 5 gives {1234, 5, p2, p3, p4, 0, 0, 0},
        // and p5 to p8 are lost.
        const uint32_t fallback[8] = {messageId, p1, p2, p3, p4, 0, 0, 0};
        std::memcpy(params, fallback, sizeof(params));
        if (entry == nullptr) return;
    }

    const uint32_t level = QM_STH_UserMessageLevel(entry->Priority);
    if (level > QM_STH_MaxPrintSeverity) return;

    char line[QM_USER_MESSAGE_LINE_SIZE];
    uint32_t args[QM_USER_MESSAGE_MAX_ARGS] = {};
    uint32_t argCount = 0;
    constexpr uint32_t kRoom = QM_USER_MESSAGE_LINE_SIZE - 2;  // newline and terminator
    uint32_t n = 0;
    auto put = [&](char c) {
        // Characters beyond the room are dropped silently, which keeps the two closing writes
        // after the loop inside the line.
        if (n < kRoom) line[n++] = c;
    };

    const QM_WCHAR* text = entry->FormatText[QM_MSG_LANGUAGE_ENGLISH];
    for (const QM_WCHAR* t = text; *t != 0 && n < kRoom; t++) {
        if (*t != L'%') {
            put(static_cast<char>(*t & 0xFF));
            continue;
        }
        uint32_t number = 0;
        const QM_WCHAR* d = t + 1;
        for (; *d >= L'0' && *d <= L'9'; d++) number = number * 10 + static_cast<uint32_t>(*d - L'0');
        if (number < 1 || number > 8) {
            for (const char* s = "?**?"; *s != '\0'; s++) put(*s);
            // Stepping back at the end of the text lets the loop's own increment land on the
            // terminator instead of passing it.
            t = (*d == 0) ? d - 1 : d;  // the character after the digits is skipped
            continue;
        }
        put('%');
        // Numbered parameters become sequential arguments: "%2!u! %1!u!" turns into "%u %u" with
        // args {p2, p1}. A parameter named twice is stored twice.
        if (argCount < QM_USER_MESSAGE_MAX_ARGS) args[argCount++] = params[number - 1];
        // "%N!conv!": the conversion is copied, the two marks are not.
        const QM_WCHAR* c = (*d == L'!') ? d + 1 : d;
        for (; *c != 0 && *c != L'!'; c++) put(static_cast<char>(*c & 0xFF));
        t = (*c == 0) ? c - 1 : c;
    }
    line[n++] = '\n';
    line[n] = '\0';

    // The line is itself a format string, so its conversions pick up the arguments here; unused
    // ones are zero. It lives on this stack frame, so its address is valid only until this call
    // returns.
    QM_STH_Severity_Printf(level, line, args[0], args[1], args[2], args[3], args[4], args[5], args[6], args[7],
                           args[8], args[9], args[10], args[11]);
}
