// The conversions of the system's print formats, as every side reads them: the core's
// print message, its debug trace and the management tools' trace reader walk a format
// the same way and take the same argument words for it.
//
// A conversion is '%', any '-' and digits, then one letter: "d" "u" "x" "X" take a 32-bit
// word, "s" the 32-bit address of a text, "L" or "I" a 64-bit value (two words, low
// first) and swallow the character after them ("%Lx", "%I64" reads as I + "6"); "%%"
// takes nothing; any other letter takes nothing and repeats the previous argument.
#ifndef QM_PRINTFORMAT_H
#define QM_PRINTFORMAT_H

#include <cstdint>

enum QM_FormatArgKind : uint32_t {
    QM_FORMAT_END = 0,     // no conversion left
    QM_FORMAT_U32 = 1,
    QM_FORMAT_U64 = 2,
    QM_FORMAT_STRING = 3,
    QM_FORMAT_REPEAT = 4,  // unknown letter: the previous argument again, nothing taken
};

// Argument words a kind takes.
constexpr uint32_t QM_FormatArgWords(uint32_t kind) {
    return kind == QM_FORMAT_U64 ? 2 : (kind == QM_FORMAT_U32 || kind == QM_FORMAT_STRING) ? 1 : 0;
}

// Finds the next argument-taking conversion at or after *cursor, moves *cursor past it
// and returns its kind; QM_FORMAT_END (cursor at the terminator) when none is left.
uint32_t QM_NextFormatArg(const char** cursor);

#endif
