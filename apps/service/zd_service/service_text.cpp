/*
 * Compares, trims, splits and formats text for the rest of the service. The case-free searches all
 * rest on one character-wise comparison, and both date forms on one local-time formatter. The
 * functions keep no state and answer bad input with a plain value such as 0, npos or an empty
 * piece.
 */
#include "service_text.h"

#include <cctype>
#include <climits>
#include <cstdio>

namespace {
// The cast matters: tolower is undefined for negative values, which a plain char above 0x7F can
// have.
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string FormatLocal(time_t when, const char* format) {
    struct tm parts {};
    localtime_r(&when, &parts);
    char text[64];
    const size_t n = strftime(text, sizeof text, format, &parts);
    return std::string(text, n);
}
}  // namespace

std::string ToLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = Lower(c);
    return out;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

size_t FindNoCase(std::string_view text, std::string_view needle) {
    // Needed before the loop for texts shorter than the needle; an empty needle is found at 0.
    if (needle.size() > text.size()) return std::string_view::npos;
    for (size_t at = 0; at + needle.size() <= text.size(); ++at)
        if (EqualsNoCase(text.substr(at, needle.size()), needle)) return at;
    return std::string_view::npos;
}

bool ContainsNoCase(std::string_view text, std::string_view needle) {
    return FindNoCase(text, needle) != std::string_view::npos;
}

std::string Trim(std::string_view text) {
    size_t first = 0, last = text.size();
    while (first < last && IsBlank(text[first])) ++first;
    while (last > first && IsBlank(text[last - 1])) --last;
    return std::string(text.substr(first, last - first));
}

// There is one piece more than there are separators: "a((b" at '(' gives "a", "" and "b", and an
// empty text gives one empty piece, so callers may use the first piece unchecked.
std::vector<std::string> Split(std::string_view text, char separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            pieces.emplace_back(text.substr(start));
            return pieces;
        }
        pieces.emplace_back(text.substr(start, at - start));
        start = at + 1;
    }
}

int64_t ReadNumber(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int digit = text[i] - '0';
        // Tested before multiplying, so the product cannot overflow: at 922337203685477580 a
        // further 7 still fits and gives INT64_MAX, while an 8 is clamped. The lowest result is
        // therefore -INT64_MAX, which negates without overflow.
        if (value > (INT64_MAX - digit) / 10) {
            value = INT64_MAX;
            break;
        }
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

std::string Hex(uint64_t value) {
    char text[20];
    std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(value));
    return text;
}

std::string ShortDate(time_t when) { return FormatLocal(when, "%Y-%m-%d"); }
std::string LongTime(time_t when) { return FormatLocal(when, "%H:%M:%S"); }
