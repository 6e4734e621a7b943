// Small text helpers of the service: case-free comparison, numbers read the way every
// setting, argument and message field is read, and the date and time forms of the log.
#ifndef ZD_SERVICE_TEXT_H
#define ZD_SERVICE_TEXT_H

#include <time.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

std::string ToLower(std::string_view text);
bool EqualsNoCase(std::string_view a, std::string_view b);
// Position of the first occurrence of needle in text, compared without regard to case.
size_t FindNoCase(std::string_view text, std::string_view needle);
bool ContainsNoCase(std::string_view text, std::string_view needle);
// Without leading and trailing blanks, tabs, carriage returns and line feeds.
std::string Trim(std::string_view text);
// Pieces between every occurrence of separator (empty pieces kept).
std::vector<std::string> Split(std::string_view text, char separator);

// Leading blanks skipped, then the decimal number at the start of the text (with an optional
// sign), truncated towards zero; 0 when there is none.  Out-of-range values are clamped.
int64_t ReadNumber(std::string_view text);

// Upper-case hexadecimal without leading zeros (28 is "1C").
std::string Hex(uint64_t value);

// Local date "%Y-%m-%d" and time "%H:%M:%S".
std::string ShortDate(time_t when);
std::string LongTime(time_t when);

#endif
