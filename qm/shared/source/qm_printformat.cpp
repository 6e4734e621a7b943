// The conversion walk shared by every reader of the system's print formats.
#include "qm_printformat.h"

namespace {
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

uint32_t QM_NextFormatArg(const char** cursor) {
    const char* p = *cursor;
    for (; *p != '\0'; p++) {
        if (*p != '%') continue;
        p++;
        while (*p == '-' || IsDigit(*p)) p++;
        if (*p == '\0') break;
        if (*p == '%') continue;  // a literal percent sign takes no argument
        uint32_t kind = QM_FORMAT_REPEAT;
        switch (*p) {
            case 'I':
            case 'L':
                kind = QM_FORMAT_U64;
                if (p[1] != '\0') p++;  // the size letter's companion
                break;
            case 'd':
            case 'u':
            case 'x':
            case 'X':
                kind = QM_FORMAT_U32;
                break;
            case 's':
                kind = QM_FORMAT_STRING;
                break;
            default:
                break;
        }
        *cursor = p + 1;
        return kind;
    }
    *cursor = p;
    return QM_FORMAT_END;
}
