// SMART log text: the raw ATA log sectors a disk returned, as tagged lines that a front end
// splits at blanks (phrases with blanks are quoted with "^").  Every writer is bounded by the
// caller's buffer size and always leaves the text terminated.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "qm_configio.h"
#include "zdvb_internal.h"
#include "zdvbapi.h"

namespace {

using Byte = unsigned char;

// Appends formatted pieces to a caller's buffer, cutting what does not fit.
class TextOut {
public:
    // A null buffer is given size 0, whatever the caller said, and Put then drops everything. With
    // any other size the text is terminated from the start, even if nothing is ever put.
    TextOut(char* buffer, uint32_t size) : mBuffer(buffer), mSize(buffer != nullptr ? size : 0) {
        if (mSize > 0) mBuffer[0] = 0;
    }
    [[gnu::format(printf, 2, 3)]] void Put(const char* format, ...) {
        // Stops once only the terminator's byte is left. Writing the test as a sum also covers
        // size 0, where mSize - 1 would wrap.
        if (mLength + 1 >= mSize) return;
        va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(mBuffer + mLength, mSize - mLength, format, args);
        va_end(args);
        // After a formatting error the text is ended again where it stood before this piece, so
        // earlier pieces survive.
        if (n < 0) {
            mBuffer[mLength] = 0;
            return;
        }
        // vsnprintf answers the length the whole piece would have had, not what was stored. With
        // size 10 and length 6, a piece of 8 stores 3 characters and the NUL; the sum 14 is cut
        // back to 9, the place of that NUL, and later calls return at once.
        mLength += static_cast<uint32_t>(n);
        if (mLength > mSize - 1) mLength = mSize - 1;
    }

private:
    char* mBuffer;
    uint32_t mSize;
    uint32_t mLength = 0;
};

// Bytes are read as unsigned because plain char may be signed, and a value such as 0xFF would then
// turn negative in the shifts, comparisons and "%02X" output below.
const Byte* Bytes(const char* buffer) { return reinterpret_cast<const Byte*>(buffer); }
// Reads a 16-bit value stored low byte first, at any alignment: the bytes 0x34 0x12 give 0x1234.
unsigned Word(const Byte* p) { return p[0] | (p[1] << 8); }
bool AllZero(const Byte* p, unsigned n) {
    for (unsigned i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

// A log whose leading version word is 0 or ends in 0xFF is not kept by the disk.
bool WordLogAbsent(unsigned version) { return version == 0 || (version & 0xFF) == 0xFF; }
// The same for logs with a version byte and an index.
bool ByteLogAbsent(unsigned version, unsigned index) { return version == 0 || version == 0xFF || index == 0; }

constexpr unsigned kSectorSize = 512;
constexpr unsigned kLogSectors = 16;  // the 8 KB answer

// ---- summary and comprehensive error logs (90-byte entries) --------------------------
constexpr unsigned kEntrySize = 90;
constexpr unsigned kCommandSize = 12;
constexpr unsigned kCommandCount = 5;
// An entry is five commands of 12 bytes, which fill bytes 0 to 59, and then the 30-byte error
// structure, which makes up the 90.
constexpr unsigned kErrorOffset = 60;
constexpr unsigned kErrorSize = 30;
// The entries lie back to back from byte 2 in steps of 90; the last one ends at 362 + 90 = 452,
// where the error count begins.
constexpr unsigned kEntryOffsets[5] = {2, 92, 182, 272, 362};
constexpr unsigned kErrorCountOffset = 452;

// The text carries its own tag and leading blank, unlike the other two text functions, whose
// callers add the tag and the "^" quotes.
const char* StateText(unsigned state) {
    switch (state) {
        case 1: return " STA: SLEEP";
        case 2: return " STA: STANDBY";
        case 3: return " STA: ^ACTIVE/IDLE, BSY 0^";
        case 4: return " STA: ^EXECUTING SMART TEST^";
        default: return " STA: UNKNOWN";
    }
}

// Values of several bytes are stored low byte first and printed from the highest index down: bytes
// 3 to 5 holding 56 34 12 come out as LBA 0x123456.
void PutCommand(TextOut& out, const Byte* c, unsigned number) {
    out.Put("CDS: %u DCR: 0x%02X FR: 0x%02X SCR: 0x%02X", number, c[0], c[1], c[2]);
    out.Put(" LBA: 0x%02X%02X%02X DR: 0x%02X CMD: 0x%02X TIM: 0x%02X%02X%02X%02X\n", c[5], c[4],
            c[3], c[6], c[7], c[11], c[10], c[9], c[8]);
}

// Writes the error structure of an entry; answers whether it held anything.
bool PutError(TextOut& out, const Byte* e, unsigned number) {
    if (AllZero(e, kErrorSize)) {
        out.Put("EDS: EMPTY\n");
        return false;
    }
    out.Put("EDS: %u ERR: 0x%02X SCR: 0x%02X LBA: 0x%02X%02X%02X", number, e[1], e[2], e[5], e[4],
            e[3]);
    out.Put(" DR: 0x%02X ST: 0x%02X ", e[6], e[7]);
    out.Put("%s", StateText(e[27]));
    out.Put(" LIF: 0x%02X%02X", e[29], e[28]);
    out.Put(" EI: ");
    // Bytes 8 to 26 are written as one unbroken run of 38 digits, so the front end gets them as a
    // single blank-separated field.
    for (unsigned i = 8; i <= 26; ++i) out.Put("%02X", e[i]);
    out.Put(" \n");
    return true;
}

// A descriptor's status byte holds the execution status in its high nibble (the low nibble is
// the percentage left of a test still running).
const char* SelfTestStatusText(unsigned statusByte) {
    switch (statusByte >> 4) {
        case 0: return "NO ERROR OR NOT RUN";
        case 1: return "ABORTED BY HOST";
        case 2: return "INTERRUPTED BY HOST RESET";
        case 3: return "TEST NOT COMPLETED, FATAL ERROR";
        case 4: return "TEST COMPLETED, FAILURE, ELEMENT UNKNOWN";
        case 5: return "TEST COMPLETED, FAILURE, ELECTRICAL ELEMENT";
        case 6: return "TEST COMPLETED, FAILURE, SERVO ELEMENT";
        case 7: return "TEST COMPLETED, FAILURE, READ ELEMENT";
        case 8: return "TEST COMPLETED, FAILURE, HANDLING DAMAGE";
        case 15: return "TEST IN PROGRESS";
        default: return "UNKNOWN";
    }
}

const char* ExtendedStateText(unsigned state) {
    switch (state) {
        case 1: return "SLEEP";
        case 2: return "STANDBY";
        case 3: return "ACTIVE/IDEL, BUSY 0";
        case 4: return "EXECUTING SMART TEST";
        default: return "UNKNOWN";
    }
}

}  // namespace

// Log directory: the sector counts of the logs the disk keeps.
void BuildErrorLog0(const char* Buffer, char* BufPtr, uint32_t BufferSize) {
    TextOut out(BufPtr, BufferSize);
    const Byte* b = Bytes(Buffer);
    const unsigned version = Word(b);
    if (WordLogAbsent(version)) {
        out.Put(" SLD: 0 \n");
        return;
    }
    out.Put("SLD: %u", version);
    // Word n of the directory is the sector count of log address n. The SM tags do not follow
    // those addresses: SM1 to SM5 show addresses 1, 6, 2, 3 and 7.
    out.Put(" SM1: %u", Word(b + 2 * 1));
    out.Put(" SM2: %u", Word(b + 2 * 6));
    out.Put(" SM3: %u", Word(b + 2 * 2));
    out.Put(" SM4: %u", Word(b + 2 * 3));
    out.Put(" SM5: %u \n", Word(b + 2 * 7));
}

// Summary error log: the five most recent errors.
void BuildErrorLog1(const char* Buffer, char* BufPtr, uint32_t BufferSize) {
    TextOut out(BufPtr, BufferSize);
    const Byte* b = Bytes(Buffer);
    // The header line is written even when the version or index is zero, but then without the
    // error count and with no entries after it.
    if (b[0] == 0 || b[1] == 0) {
        out.Put("ELV: 0x%X ELI: 0x%0X\n", b[0], b[1]);
        return;
    }
    out.Put("ELV: 0x%X ELI: 0x%0X EC: 0x%X\n", b[0], b[1], Word(b + kErrorCountOffset));
    // Entries come out in the order they are stored, not sorted by the index. Empty commands and
    // errors still get a line, so a buffer that is large enough receives 36 lines: the header and
    // seven for each entry.
    for (unsigned entry = 1; entry <= 5; ++entry) {
        const Byte* e = b + kEntryOffsets[entry - 1];
        out.Put("SSL: %u\n", entry);
        for (unsigned j = 1; j <= kCommandCount; ++j) {
            const Byte* c = e + (j - 1) * kCommandSize;
            if (AllZero(c, kCommandSize))
                out.Put("CDS: EMPTY\n");
            else
                PutCommand(out, c, j);
        }
        PutError(out, e + kErrorOffset, entry);
    }
}

// Self-test log: 21 descriptors.
void BuildErrorLog2(const char* Buffer, char* BufPtr, uint32_t BufferSize) {
    TextOut out(BufPtr, BufferSize);
    const Byte* b = Bytes(Buffer);
    const unsigned revision = Word(b);
    // The 21 descriptors of 24 bytes start at byte 2 and end before byte 506, so the index at 508
    // lies outside them.
    const unsigned index = b[508];
    out.Put("STV: %u STI: %u\n", revision, index);
    if (revision == 0 || index == 0) return;
    constexpr unsigned kDescriptorSize = 24;
    for (unsigned d = 1; d <= 21; ++d) {
        const Byte* s = b + 2 + kDescriptorSize * (d - 1);
        // An unused descriptor keeps its numbered line without further fields, so the front end
        // still sees all 21 numbers.
        if (AllZero(s, kDescriptorSize)) {
            out.Put("STD: %u\n", d);
            continue;
        }
        out.Put("STD: %u LLR: 0x%02X", d, s[0]);
        out.Put(" ST: ^%s^", SelfTestStatusText(s[1]));
        out.Put(" LIF: 0x%02X%02X", s[3], s[2]);
        out.Put(" CPB: 0x%02X", s[4]);
        out.Put(" FLB: 0x%02x%02x%02x%02x\n", s[8], s[7], s[6], s[5]);
    }
}

// Comprehensive error log: up to 16 sectors of five entries, up to the log's index.
void BuildErrorLog3(const char* Buffer, char* BufPtr, uint32_t BufferSize) {
    TextOut out(BufPtr, BufferSize);
    const Byte* b = Bytes(Buffer);
    const unsigned index = b[1];
    if (ByteLogAbsent(b[0], index)) {
        out.Put("ELV: 0 ELI: 0 \n");
        return;
    }
    // The error count is taken from the first sector only; the sectors after it add just their
    // entries.
    out.Put("ELV: %u ELI: %u EC: %u \n", b[0], index, Word(b + kErrorCountOffset));
    for (unsigned sector = 1; sector <= kLogSectors; ++sector) {
        const Byte* base = b + kSectorSize * (sector - 1);
        for (unsigned entry = 1; entry <= 5; ++entry) {
            const Byte* e = base + kEntryOffsets[entry - 1];
            out.Put("SEC: %u ELES: %u \n", sector, entry);
            for (unsigned j = 1; j <= kCommandCount; ++j) {
                const Byte* c = e + (j - 1) * kCommandSize;
                // Unlike the summary log, empty commands are left out here, so the number of lines
                // in an entry varies.
                if (!AllZero(c, kCommandSize)) PutCommand(out, c, j);
            }
            // The printed entry number restarts in each sector, while the end test counts across
            // them: with index 7 the walk stops at sector 2, entry 2, since 5 * 1 + 2 = 7. An
            // empty error does not end it, so the walk then goes on to the next filled one or to
            // the end of the 16 sectors.
            if (PutError(out, e + kErrorOffset, entry) && 5 * (sector - 1) + entry >= index) return;
        }
    }
}

// Extended comprehensive error log: up to 16 pages of four 124-byte entries.
void BuildErrorLog4(const char* Buffer, char* BufPtr, uint32_t BufferSize) {
    TextOut out(BufPtr, BufferSize);
    const Byte* b = Bytes(Buffer);
    const unsigned index = Word(b + 2);
    if (ByteLogAbsent(b[0], index)) {
        out.Put("ELV: 0 ELI: 0 \n");
        return;
    }
    out.Put("ELV: %u ELI: %u DEC: %u\n", b[0], index, Word(b + 500));
    // Each entry is five commands of 18 bytes followed by 34 bytes of error, 124 together. Four of
    // them from byte 4 end at 500, where the word printed as DEC starts.
    constexpr unsigned kOffsets[4] = {4, 128, 252, 376};
    constexpr unsigned kExtCommandSize = 18;
    constexpr unsigned kExtErrorOffset = 90;
    constexpr unsigned kExtErrorSize = 34;
    for (unsigned page = 1; page <= kLogSectors; ++page) {
        const Byte* base = b + kSectorSize * (page - 1);
        for (unsigned entry = 1; entry <= 4; ++entry) {
            const Byte* e = base + kOffsets[entry - 1];
            out.Put("SCT: %u EEL: %u \n", page, entry);
            for (unsigned j = 1; j <= kCommandCount; ++j) {
                const Byte* c = e + (j - 1) * kExtCommandSize;
                if (AllZero(c, kExtCommandSize)) {
                    // An empty command is reported as number 0, a value that filled ones, counted
                    // from 1, cannot have. Empty errors below are marked the same way.
                    out.Put("ECD: 0 \n");
                    continue;
                }
                out.Put("ECD: %u CDS: %u FR: 0x%02X%02X SCR: 0x%02x%02x "
                        "LBA: 0x%02x%02x%02x%02x%02x%02x DR: 0x%02X CR: 0x%02X "
                        "LIF: 0x%02x%02x%02x%02x \n",
                        j, c[0], c[2], c[1], c[3], c[4], c[10], c[9], c[8], c[7], c[6], c[5],
                        c[11], c[12], c[17], c[16], c[15], c[14]);
            }
            const Byte* x = e + kExtErrorOffset;
            if (AllZero(x, kExtErrorSize)) {
                out.Put("EEDS: 0 \n");
                // Skipping here also skips the index test at the bottom of the loop, so only a
                // filled error can end the walk early.
                continue;
            }
            // This number runs on across pages, so page 2, entry 3 is 4 * 1 + 3 = 7. It is both
            // printed and compared with the index.
            const unsigned number = 4 * (page - 1) + entry;
            out.Put("EEDS: %u \n", number);
            out.Put("ER: 0x%02X SCR: 0x%02x%02x LBA: 0x%02x%02x%02x%02x%02x%02x DR: 0x%02x SR: 0x%02x",
                    x[1], x[2], x[3], x[9], x[8], x[7], x[6], x[5], x[4], x[10], x[11]);
            out.Put("EEI: 0x");
            for (unsigned i = 12; i <= 30; ++i) out.Put("%02x", x[i]);
            out.Put("\nDS: ^%s^ LIF: 0x%02x%02x \n", ExtendedStateText(x[31]), x[33], x[32]);
            if (number >= index) return;
        }
    }
}

// Extended self-test log: 19 descriptors.
void BuildErrorLog5(const char* Buffer, char* BufPtr, uint32_t BufferSize) {
    TextOut out(BufPtr, BufferSize);
    const Byte* b = Bytes(Buffer);
    const unsigned index = Word(b + 2);
    if (ByteLogAbsent(b[0], index)) {
        out.Put("ELV: 0 ELI: 0 \n");
        return;
    }
    out.Put("ELV: %u ELI: %u \n", b[0], index);
    constexpr unsigned kDescriptorSize = 26;
    for (unsigned d = 1; d <= 19; ++d) {
        // The 19 descriptors of 26 bytes start after the 4-byte header and end before byte 498, so
        // they stay within the first sector.
        const Byte* s = b + 4 + kDescriptorSize * (d - 1);
        if (AllZero(s, kDescriptorSize)) {
            out.Put("ESTL: 0 \n");
            continue;
        }
        out.Put("ESTL: %u LBAL: 0x%02x ", d, s[0]);
        // The failing address has six bytes here, against four in the plain self-test log, and is
        // again printed from the highest byte down.
        out.Put("STS: ^%s^ LIF: 0x%02x%02x CPB: 0x%02x FLBA: 0x%02x%02x%02x%02x%02x%02x \n",
                SelfTestStatusText(s[1]), s[3], s[2], s[4], s[10], s[9], s[8], s[7], s[6], s[5]);
    }
}

// Attribute values with their thresholds.
void BuildErrorLog6(const char* Buffer, char* BufPtr, uint32_t BufferSize) {
    TextOut out(BufPtr, BufferSize);
    const Byte* b = Bytes(Buffer);
    const unsigned revision = Word(b);
    if (WordLogAbsent(revision)) {
        out.Put("ELV: 0\n");
        return;
    }
    out.Put("ELV: %u \n", revision);
    constexpr unsigned kTemperature = 194;
    for (unsigned i = 0; i < 30; ++i) {
        const Byte* a = b + 2 + 12 * i;
        // Identifier 0 marks an unused slot. It is skipped rather than ending the loop, as used
        // slots may follow it.
        if (a[0] == 0) continue;
        unsigned value = a[3];
        // The temperature attribute keeps a signed byte.
        if (a[0] == kTemperature && (value & 0x80) != 0) value = 256 - value;
        out.Put("AID: 0x%02X AFL: 0x%04X ATV: %u ATT: %u\n", a[0], Word(a + 1), value, a[11]);
    }
}

uint32_t FormatAcousticData(const char* Buffer, char* BufPtr, uint32_t BufferSize) {
    TextOut out(BufPtr, BufferSize);
    const Byte* b = Bytes(Buffer);
    out.Put("AAM: %u ", b[0]);
    // With a first byte of 0 the two further values are not shown. The text ends in a blank
    // without a line break, and the answer is 1 either way.
    if (b[0] != 0) out.Put("CL: %u VRL: %u ", b[1], b[2]);
    return 1;
}

uint32_t FormatPowerData(const char* Buffer, char* BufPtr, uint32_t BufferSize) {
    TextOut out(BufPtr, BufferSize);
    const Byte* b = Bytes(Buffer);
    out.Put("APM: %u ", b[0]);
    if (b[0] != 0) out.Put("CL: %u ", b[1]);
    return 1;
}

// Answer must hold the full 8 KB, because the two comprehensive logs may walk all 16 sectors. A
// result of 1 says that a formatter ran, not that its whole text fitted into BufPtr.
uint32_t FormatManageAnswer(uint32_t Command, const char* Answer, char* BufPtr, uint32_t BufferSize) {
    using Formatter = void (*)(const char*, char*, uint32_t);
    static const Formatter kLogs[] = {BuildErrorLog0, BuildErrorLog1, BuildErrorLog2, BuildErrorLog3,
                                      BuildErrorLog4, BuildErrorLog5, BuildErrorLog6};
    if (Command >= QM_READ_SMARTLOG_0 && Command <= QM_READ_SMARTLOG_6) {
        // The command's distance from QM_READ_SMARTLOG_0 picks the formatter, so the table must
        // keep the order of the command codes, and those must stay consecutive.
        kLogs[Command - QM_READ_SMARTLOG_0](Answer, BufPtr, BufferSize);
        return 1;
    }
    if (Command == QM_READ_AAM_DATA) return FormatAcousticData(Answer, BufPtr, BufferSize);
    if (Command == QM_READ_APM_DATA) return FormatPowerData(Answer, BufPtr, BufferSize);
    return 0;
}
