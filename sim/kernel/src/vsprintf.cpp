// The kernel's formatted printing and scanning (lib/vsprintf semantics: %p is eight
// zero-padded hex digits, a null %s prints "<NULL>", the result is the would-be length).
#include <cctype>
#include <cstdarg>
#include <cstring>

#include "state.h"

#include <linux/kernel.h>
#include <linux/string.h>

namespace {

// Formats text and scans input by the kernel's rules, for variadic callers and for callers that
// hold their arguments as 32-bit words. Format walks the format string once, draws arguments
// through the Args interface and emits characters through Out, which keeps counting when the
// buffer is full. Arguments are consumed strictly in format order, so one mismatched conversion
// also misreads those after it. Scanning is separate: vsscanf cuts each number into a bounded
// field and hands it to StrToUll, which also serves the simple_strto functions. The flags below
// are combined as bits and passed to Number.
enum : unsigned {
    kZeroPad = 1,
    kSign = 2,
    kPlus = 4,
    kSpace = 8,
    kLeft = 16,
    kSpecial = 32,
    kLarge = 64,
};

// Where the conversions take their arguments from.
class Args {
public:
    virtual ~Args() = default;
    // Format normalises qual first: 'L' for ll and q, 'H' for hh, 'Z' for z and t, and 0 for none.
    virtual unsigned long long Int(char qual, bool sign) = 0;  // sign-extended when `sign`
    virtual const char* Str() = 0;
    virtual const void* Ptr() = 0;
    virtual int IntArg() = 0;  // for '*' and %c
    virtual void* OutPtr() = 0;
};

// Works on its own copy of the list, so the caller's va_list is not advanced and still needs its
// own va_end.
class VaArgs : public Args {
public:
    explicit VaArgs(va_list ap) { va_copy(ap_, ap); }
    ~VaArgs() override { va_end(ap_); }
    unsigned long long Int(char qual, bool sign) override {
        switch (qual) {
        case 'L':
            return sign ? static_cast<unsigned long long>(va_arg(ap_, long long)) : va_arg(ap_, unsigned long long);
        case 'l':
            return sign ? static_cast<unsigned long long>(va_arg(ap_, long)) : va_arg(ap_, unsigned long);
        case 'Z':
            return va_arg(ap_, size_t);
        case 'h': {
            // Variadic calls promote short and char to int, so an int is read and then narrowed:
            // 0xffff gives -1 when signed and 65535 when not.
            int v = va_arg(ap_, int);
            return sign ? static_cast<unsigned long long>(static_cast<long long>(static_cast<short>(v)))
                        : static_cast<unsigned short>(v);
        }
        case 'H': {
            int v = va_arg(ap_, int);
            return sign ? static_cast<unsigned long long>(static_cast<long long>(static_cast<signed char>(v)))
                        : static_cast<unsigned char>(v);
        }
        default:
            return sign ? static_cast<unsigned long long>(static_cast<long long>(va_arg(ap_, int)))
                        : va_arg(ap_, unsigned int);
        }
    }
    const char* Str() override { return va_arg(ap_, const char*); }
    const void* Ptr() override { return va_arg(ap_, const void*); }
    int IntArg() override { return va_arg(ap_, int); }
    void* OutPtr() override { return va_arg(ap_, void*); }

private:
    va_list ap_;
};

// i386 argument words: one per conversion, two (low first) for 64-bit ones.
class WordArgs : public Args {
public:
    WordArgs(const u32* w, int n) : w_(w), n_(n) {}
    unsigned long long Int(char qual, bool sign) override {
        if (qual == 'L') {
            // The low word is read in a statement of its own because the order of two Next() calls
            // within one expression is not fixed. Words 1 and 2 give 0x200000001.
            unsigned long long lo = Next();
            return lo | (static_cast<unsigned long long>(Next()) << 32);
        }
        u32 v = Next();
        switch (qual) {
        case 'h':
            return sign ? static_cast<unsigned long long>(static_cast<long long>(static_cast<short>(v))) : (v & 0xffff);
        case 'H':
            return sign ? static_cast<unsigned long long>(static_cast<long long>(static_cast<signed char>(v))) : (v & 0xff);
        default:
            // 'l' and 'Z' also land here, as long and size_t are one 32-bit word on i386.
            // 0xffffffff becomes -1 when signed.
            return sign ? static_cast<unsigned long long>(static_cast<long long>(static_cast<int32_t>(v))) : v;
        }
    }
    const char* Str() override { return reinterpret_cast<const char*>(static_cast<uintptr_t>(Next())); }
    const void* Ptr() override { return reinterpret_cast<const void*>(static_cast<uintptr_t>(Next())); }
    int IntArg() override { return static_cast<int>(Next()); }
    void* OutPtr() override { return reinterpret_cast<void*>(static_cast<uintptr_t>(Next())); }

private:
    // Reading past the last word yields 0 instead of running off the array, so a %s without an
    // argument prints "<NULL>".
    u32 Next() { return i_ < n_ ? w_[i_++] : 0; }
    const u32* w_;
    int n_;
    int i_ = 0;
};

// Stores a character only while room remains for the terminator, but counts every one. With size
// 4, "hello" stores "hel", Finish puts the terminator at index 3, and len() is 5. With size 0 the
// buffer is never touched, so it may be null.
class Out {
public:
    Out(char* buf, size_t size) : buf_(buf), size_(size) {}
    void Put(char c) {
        if (len_ + 1 < size_) buf_[len_] = c;
        ++len_;
    }
    void Finish() {
        if (size_ == 0) return;
        buf_[len_ < size_ ? len_ : size_ - 1] = '\0';
    }
    size_t len() const { return len_; }

private:
    char* buf_;
    size_t size_;
    size_t len_ = 0;
};

// Sign and prefix are taken out of the width first, then the digits, and what remains is padding.
// For "%+05d" with 42 the width goes from 5 to 4 for the sign and to 2 for the digits, giving
// "+0042".
void Number(Out& out, unsigned long long num, int base, int width, int precision, unsigned flags) {
    const char* digits = (flags & kLarge) ? "0123456789ABCDEF" : "0123456789abcdef";
    // Left-justified padding goes after the digits, where zeros would change the value.
    if (flags & kLeft) flags &= ~kZeroPad;
    char sign = 0;
    if (flags & kSign) {
        if (static_cast<long long>(num) < 0) {
            sign = '-';
            // Negating as unsigned also handles the most negative value, whose magnitude does not
            // fit a signed long long.
            num = 0ULL - num;
            width--;
        } else if (flags & kPlus) {
            sign = '+';
            width--;
        } else if (flags & kSpace) {
            sign = ' ';
            width--;
        }
    }
    // The prefix does not depend on the value, so "%#x" of 0 prints "0x0".
    if (flags & kSpecial) {
        if (base == 16) width -= 2;
        else if (base == 8) width--;
    }
    // Digits are produced lowest first and printed in reverse. Base 8 is the smallest base Format
    // passes, and a 64-bit value needs at most 22 digits there.
    char tmp[66];
    int i = 0;
    if (num == 0) tmp[i++] = '0';
    while (num) {
        tmp[i++] = digits[num % static_cast<unsigned>(base)];
        num /= static_cast<unsigned>(base);
    }
    // Precision is a minimum digit count: "%.5d" of 42 gives "00042". Raising it to at least i
    // also turns the -1 for "not given" into the real count.
    if (i > precision) precision = i;
    width -= precision;
    // Of the three padding loops only one emits anything: spaces here, zeros after the sign and
    // prefix, or spaces at the end for kLeft. Each leaves width below zero, so the later ones do
    // nothing.
    if (!(flags & (kZeroPad | kLeft)))
        while (width-- > 0) out.Put(' ');
    if (sign) out.Put(sign);
    if (flags & kSpecial) {
        if (base == 8) {
            out.Put('0');
        } else if (base == 16) {
            out.Put('0');
            out.Put((flags & kLarge) ? 'X' : 'x');
        }
    }
    if (!(flags & kLeft)) {
        char c = (flags & kZeroPad) ? '0' : ' ';
        while (width-- > 0) out.Put(c);
    }
    while (i < precision--) out.Put('0');
    while (i-- > 0) out.Put(tmp[i]);
    while (width-- > 0) out.Put(' ');
}

int Format(char* buf, size_t size, const char* fmt, Args& args) {
    Out out(buf, size);
    // Each conversion must leave fmt on its last character, because the loop's own increment steps
    // past it.
    for (; *fmt; ++fmt) {
        if (*fmt != '%') {
            out.Put(*fmt);
            continue;
        }
        unsigned flags = 0;
        // Flags may come in any order. A '0' is taken as a flag only here; once a width has begun
        // it is an ordinary digit.
        for (;;) {
            ++fmt;
            if (*fmt == '-') flags |= kLeft;
            else if (*fmt == '+') flags |= kPlus;
            else if (*fmt == ' ') flags |= kSpace;
            else if (*fmt == '#') flags |= kSpecial;
            else if (*fmt == '0') flags |= kZeroPad;
            else break;
        }
        int width = -1;
        if (std::isdigit(static_cast<unsigned char>(*fmt))) {
            width = 0;
            while (std::isdigit(static_cast<unsigned char>(*fmt))) width = width * 10 + (*fmt++ - '0');
        } else if (*fmt == '*') {
            ++fmt;
            width = args.IntArg();
            // A negative '*' width asks for left justification: -6 acts as width 6 with '-'.
            if (width < 0) {
                width = -width;
                flags |= kLeft;
            }
        }
        int precision = -1;
        if (*fmt == '.') {
            ++fmt;
            precision = 0;
            if (std::isdigit(static_cast<unsigned char>(*fmt))) {
                while (std::isdigit(static_cast<unsigned char>(*fmt))) precision = precision * 10 + (*fmt++ - '0');
            } else if (*fmt == '*') {
                ++fmt;
                precision = args.IntArg();
            }
            // A negative '*' precision counts as 0, whereas standard C treats it as not given.
            if (precision < 0) precision = 0;
        }
        char qual = 0;
        if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'Z' || *fmt == 'z' || *fmt == 'q' || *fmt == 't') {
            qual = *fmt++;
            if (qual == 'l' && *fmt == 'l') {
                qual = 'L';
                ++fmt;
            } else if (qual == 'h' && *fmt == 'h') {
                qual = 'H';
                ++fmt;
            } else if (qual == 'q') {
                qual = 'L';
            } else if (qual == 'z' || qual == 't') {
                qual = 'Z';
            }
        }
        int base = 10;
        // In this switch, continue ends a conversion that has already produced its output, while
        // break goes on to the shared integer code below.
        switch (*fmt) {
        case 'c': {
            // Pre-decrementing the width accounts for the character itself, so width 3 gives two
            // spaces.
            if (!(flags & kLeft))
                while (--width > 0) out.Put(' ');
            out.Put(static_cast<char>(args.IntArg()));
            while (--width > 0) out.Put(' ');
            continue;
        }
        case 's': {
            const char* s = args.Str();
            if (!s) s = "<NULL>";
            // strnlen stops at the precision, so "%.4s" can print a four-byte array that has no
            // terminator.
            int len = static_cast<int>(strnlen(s, precision < 0 ? SIZE_MAX : static_cast<size_t>(precision)));
            if (!(flags & kLeft))
                while (len < width--) out.Put(' ');
            for (int i = 0; i < len; ++i) out.Put(s[i]);
            while (len < width--) out.Put(' ');
            continue;
        }
        case 'p': {
            // An explicit width turns off the default zero padding. The width is only a minimum,
            // so an address longer than eight digits prints in full.
            if (width == -1) {
                width = 8;  // 2 * sizeof(void*) on i686
                flags |= kZeroPad;
            }
            Number(out, reinterpret_cast<uintptr_t>(args.Ptr()), 16, width, precision, flags);
            continue;
        }
        case 'n': {
            void* p = args.OutPtr();
            // Stores the would-be count so far, which can exceed what fitted in the buffer.
            if (qual == 'l') *static_cast<long*>(p) = static_cast<long>(out.len());
            else if (qual == 'Z') *static_cast<size_t*>(p) = out.len();
            else *static_cast<int*>(p) = static_cast<int>(out.len());
            continue;
        }
        case '%':
            out.Put('%');
            continue;
        case 'o':
            base = 8;
            break;
        case 'X':
            flags |= kLarge;
            base = 16;
            break;
        case 'x':
            base = 16;
            break;
        case 'd':
        case 'i':
            flags |= kSign;
            break;
        case 'u':
            break;
        // An unknown conversion is copied out as text and takes no argument. If the format ends
        // right after '%', stepping back lets the loop's increment land on the terminator instead
        // of beyond it.
        default:
            out.Put('%');
            if (*fmt) out.Put(*fmt);
            else --fmt;
            continue;
        }
        // Signed values arrive sign-extended to 64 bits, which lets Number test for a negative
        // whatever the original size.
        unsigned long long num = args.Int(qual, (flags & kSign) != 0);
        Number(out, num, base, width, precision, flags);
    }
    out.Finish();
    return static_cast<int>(out.len());
}

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Base 0 picks the base from the prefix: "0x1f" gives 31, "017" gives 15 and "17" gives 17. The
// any flag reports whether a digit was seen, which a result of 0 cannot tell. No sign or leading
// space is accepted, so callers deal with those.
unsigned long long StrToUll(const char* cp, char** endp, unsigned base, bool* any) {
    unsigned long long result = 0;
    *any = false;
    if (!base) {
        base = 10;
        if (*cp == '0') {
            base = 8;
            // The leading zero is itself a digit, so "0" alone is a valid number even though
            // nothing follows it.
            cp++;
            *any = true;
            if ((*cp == 'x' || *cp == 'X') && std::isxdigit(static_cast<unsigned char>(cp[1]))) {
                cp++;
                base = 16;
            }
        }
    } else if (base == 16 && cp[0] == '0' && (cp[1] == 'x' || cp[1] == 'X')) {
        cp += 2;
    }
    for (;;) {
        unsigned char c = static_cast<unsigned char>(*cp);
        unsigned v;
        if (std::isdigit(c)) v = c - '0';
        else if (std::isxdigit(c)) v = static_cast<unsigned>(std::tolower(c) - 'a' + 10);
        else break;
        // A digit too large for the base ends the number: "129" in base 8 gives 10, with endp at
        // the '9'.
        if (v >= base) break;
        // Overflow wraps modulo 2^64 and is not reported.
        result = result * base + v;
        *any = true;
        cp++;
    }
    if (endp) *endp = const_cast<char*>(cp);
    return result;
}

}  // namespace

int vsnprintf(char* buf, size_t size, const char* fmt, va_list ap) {
    VaArgs args(ap);
    return Format(buf, size, fmt, args);
}

int snprintf(char* buf, size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

// No buffer size is known here, so the caller must provide room for the whole result and its
// terminator.
int vsprintf(char* buf, const char* fmt, va_list ap) { return vsnprintf(buf, static_cast<size_t>(INT_MAX), fmt, ap); }

int sprintf(char* buf, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, INT_MAX, fmt, ap);
    va_end(ap);
    return n;
}

// Returns what was stored rather than the would-be length: "hello" into size 4 gives 3. Size 0 is
// handled apart because size - 1 would give -1.
int vscnprintf(char* buf, size_t size, const char* fmt, va_list ap) {
    int n = vsnprintf(buf, size, fmt, ap);
    if (size == 0) return 0;
    return n >= static_cast<int>(size) ? static_cast<int>(size) - 1 : n;
}

int scnprintf(char* buf, size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vscnprintf(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

int vsnprintf_words(char* buf, size_t size, const char* fmt, const u32* words, int nwords) {
    WordArgs args(words, nwords);
    return Format(buf, size, fmt, args);
}

// The digit-seen flag is dropped, so a result of 0 can mean either "0" or no number at all.
unsigned long long simple_strtoull(const char* cp, char** endp, unsigned int base) {
    bool any;
    return StrToUll(cp, endp, base, &any);
}
unsigned long simple_strtoul(const char* cp, char** endp, unsigned int base) {
    return static_cast<unsigned long>(simple_strtoull(cp, endp, base));
}
long simple_strtol(const char* cp, char** endp, unsigned int base) {
    // The minus is handled here because StrToUll takes no sign. endp still points into the
    // caller's string, since cp + 1 belongs to the same buffer.
    if (*cp == '-') return static_cast<long>(0UL - simple_strtoul(cp + 1, endp, base));
    return static_cast<long>(simple_strtoul(cp, endp, base));
}
long long simple_strtoll(const char* cp, char** endp, unsigned int base) {
    if (*cp == '-') return static_cast<long long>(0ULL - simple_strtoull(cp + 1, endp, base));
    return static_cast<long long>(simple_strtoull(cp, endp, base));
}

// Returns the number of values stored, not counting %n, and stops at the first mismatch: "10:x"
// against "%d:%d" gives 1. Empty input gives 0 rather than EOF.
int vsscanf(const char* buf, const char* fmt, va_list ap) {
    const char* str = buf;
    int num = 0;
    va_list args;
    va_copy(args, ap);
    while (*fmt && *str) {
        // White space in the format matches any run of white space in the input, including none.
        if (IsSpace(*fmt)) {
            while (IsSpace(*fmt)) ++fmt;
            while (IsSpace(*str)) ++str;
            continue;
        }
        if (*fmt != '%') {
            if (*fmt++ != *str++) break;
            continue;
        }
        ++fmt;
        bool skip = false;
        // A '*' conversion still consumes input, but it takes no argument and is not counted.
        if (*fmt == '*') {
            skip = true;
            ++fmt;
        }
        int width = -1;
        if (std::isdigit(static_cast<unsigned char>(*fmt))) {
            width = 0;
            while (std::isdigit(static_cast<unsigned char>(*fmt))) width = width * 10 + (*fmt++ - '0');
        }
        char qual = 0;
        if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'Z' || *fmt == 'z') {
            qual = *fmt++;
            if (qual == 'l' && *fmt == 'l') {
                qual = 'L';
                ++fmt;
            } else if (qual == 'h' && *fmt == 'h') {
                qual = 'H';
                ++fmt;
            }
        }
        char conv = *fmt++;
        if (!conv) break;
        if (conv == 'n') {
            if (!skip) *va_arg(args, int*) = static_cast<int>(str - buf);
            continue;
        }
        if (conv == 'c') {
            // %c skips no leading space and adds no terminator. If the input ends early, the rest
            // of the caller's array is left unwritten.
            if (width < 0) width = 1;
            char* s = skip ? nullptr : va_arg(args, char*);
            while (width-- > 0 && *str) {
                if (s) *s++ = *str;
                ++str;
            }
            if (!skip) num++;
            continue;
        }
        while (IsSpace(*str)) ++str;
        if (conv == 's') {
            char* s = skip ? nullptr : va_arg(args, char*);
            // Without a width only the input limits the copy, so the caller's buffer must fit the
            // longest possible word. The terminator is not part of the width: "%7s" needs 8 bytes.
            if (width < 0) width = INT_MAX;
            while (*str && !IsSpace(*str) && width-- > 0) {
                if (s) *s++ = *str;
                ++str;
            }
            if (s) *s = '\0';
            if (!skip) num++;
            continue;
        }
        unsigned base = 10;
        bool is_sign = false;
        switch (conv) {
        case 'o':
            base = 8;
            break;
        case 'x':
        case 'X':
            base = 16;
            break;
        case 'i':
            base = 0;
            is_sign = true;
            break;
        case 'd':
            is_sign = true;
            break;
        case 'u':
            break;
        default:
            // This return bypasses the va_end after the loop, so the copied list is ended here.
            va_end(args);
            return num;
        }
        // Only as many characters as the width allows take part in the number.
        char field[72];
        size_t flen = 0;
        // "%2d" on "1234" copies "12" and leaves "34" for the next conversion. A sign or 0x prefix
        // counts towards the width.
        while (str[flen] && !IsSpace(str[flen]) && flen + 1 < sizeof(field) &&
               (width < 0 || static_cast<int>(flen) < width)) {
            field[flen] = str[flen];
            ++flen;
        }
        field[flen] = '\0';
        const char* f = field;
        bool neg = false;
        // Only %d and %i take a sign; "-5" against "%u" finds no digit and ends the scan.
        if (is_sign && (*f == '-' || *f == '+')) {
            neg = *f == '-';
            ++f;
        }
        if (!*f) break;
        char* end;
        bool any;
        unsigned long long v = StrToUll(f, &end, base, &any);
        if (!any) break;
        // Advances only past what was converted, including the sign and prefix, so "12ab" under %d
        // leaves "ab" to be matched next.
        str += end - field;
        if (!skip) {
            // Negation is done unsigned to avoid signed overflow; the value is then narrowed to
            // the target's size, silently dropping high bits that do not fit.
            long long sv = static_cast<long long>(neg ? 0ULL - v : v);
            switch (qual) {
            case 'H':
                *va_arg(args, unsigned char*) = static_cast<unsigned char>(sv);
                break;
            case 'h':
                *va_arg(args, short*) = static_cast<short>(sv);
                break;
            case 'l':
                *va_arg(args, long*) = static_cast<long>(sv);
                break;
            case 'L':
                *va_arg(args, long long*) = sv;
                break;
            case 'Z':
            case 'z':
                *va_arg(args, size_t*) = static_cast<size_t>(sv);
                break;
            default:
                *va_arg(args, int*) = static_cast<int>(sv);
                break;
            }
            num++;
        }
    }
    va_end(args);
    return num;
}

int sscanf(const char* buf, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsscanf(buf, fmt, ap);
    va_end(ap);
    return n;
}

// Returns the full length of src, so a result of size or more means the copy was cut: "hello" into
// size 4 stores "hel" and returns 5. src must be terminated even when only part of it is copied.
size_t strlcpy(char* dst, const char* src, size_t size) {
    size_t len = std::strlen(src);
    if (size) {
        size_t n = len >= size ? size - 1 : len;
        std::memcpy(dst, src, n);
        dst[n] = '\0';
    }
    return len;
}

// size is the whole of dst, not the space left. Appending "cdef" to "ab" with size 5 leaves 3
// bytes for strlcpy, stores "abcd" and returns 6.
size_t strlcat(char* dst, const char* src, size_t size) {
    size_t d = strnlen(dst, size);
    // No terminator was found within size bytes, so there is nowhere to append and dst is left
    // unchanged.
    if (d == size) return d + std::strlen(src);
    return d + strlcpy(dst + d, src, size - d);
}
