// Translation of user messages and the user message line.  Catalogue texts carry
// placeholders "%N!conversion!"; trace messages 1, 5 and 6 are plain print formats built
// from string texts.  Message ids and parameters come from the core, so nothing received
// may stop the process or be used as a print format as it stands: unknown ids become
// message 1011, and of a plain format only integer conversions are expanded.
#include <algorithm>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <string>

#include "qm_apiinternal.h"
#include "qm_usermessage.h"

StringCacheElement QM_StringCache[QM_STRING_CACHE_SIZE];
bool QM_StringCacheReady = false;
uint32_t QM_StringCacheNextInsert = 0;
int32_t QM_TraceDepth = -1;

namespace {

constexpr uint32_t kTextRoom = QM_MSG_MAX_MESSAGE_TEXT;  // characters with the terminator
constexpr uint16_t kMissingMessage = 1011;
constexpr int32_t kTraceIndent = 40;
constexpr uint32_t kLineRoom = 1024;
constexpr uint32_t kParameters = 8;
constexpr QM_WCHAR kNoString[] = L"!?NoStringTranslation?!";

// Trace messages 1-9 (their 40 leading blanks are added when printed).
const QM_WCHAR* const kTraceText[] = {
    nullptr,
    nullptr,  // 1: the string of P1 is the format
    L"TRACE: Entering Routine, NestID: 0x%1!08X!, Routine: %2!s! File: %3!s!, Line: %4!d!",
    L"TRACE: ...IOC=%1!08X!, Route=%2!d!, DevInt=%3!X!, SectStrt=%4!X!.%5!08X!, SCnt=%6!X!, Flg=%7!X!, State=%8!X!",
    L"TRACE: ...IOC: RetSts=%1!X! AdrElm=%2!X!, AdrLst=%3!X!, AdrOff=%4!X!, PhysAddr=%5!x!.%6!08X!, AddrSize=%7!X!",
    nullptr,  // 5 and 6 are built
    nullptr,
    L"TRACE: Exiting Routine (no other info available)",
    L"*********** TRACE SUSPENDED ************",
    L"*********** TRACE RESTARTED AFTER BEING SUSPENDED ************",
};
constexpr uint16_t kLastTrace = 9;

// One integer conversion ("08X", "-5d") printed with its value; false when the conversion is
// not one (or does not print).
bool PrintInteger(const std::string& conversion, uint32_t value, std::wstring& out) {
    if (conversion.empty() || conversion.size() > 16) return false;
    const char kind = conversion.back();
    if (!strchr("diuoxX", kind)) return false;
    for (size_t i = 0; i + 1 < conversion.size(); ++i) {
        if (!strchr("-+ #0123456789.", conversion[i])) return false;
    }
    wchar_t format[24];
    swprintf(format, 24, L"%%%s", conversion.c_str());
    wchar_t text[512];
    const int n = (kind == 'd' || kind == 'i') ? swprintf(text, 512, format, static_cast<int32_t>(value))
                                               : swprintf(text, 512, format, value);
    if (n < 0) return false;
    out.append(text, n);
    return true;
}

// A string conversion ("s", "-20s") printed with the text of string `id`.
bool PrintString(std::string conversion, uint32_t id, std::wstring& out) {
    for (size_t i = 0; i + 1 < conversion.size(); ++i) {
        if (!strchr("-0123456789.", conversion[i])) return false;
    }
    conversion.back() = 'l';
    wchar_t format[24];
    if (conversion.size() > 16) return false;
    swprintf(format, 24, L"%%%ss", conversion.c_str());
    wchar_t text[512];
    const int n = swprintf(text, 512, format, TranslateString(id));
    if (n < 0) return false;
    out.append(text, n);
    return true;
}

// Expands the "%N!conversion!" placeholders of a catalogue or trace text.  The texts are
// the library's own, so a malformed one is a fault of the library: fatal stop.
std::wstring ExpandPlaceholders(const QM_WCHAR* text, const uint32_t* p) {
    std::wstring out;
    for (const QM_WCHAR* c = text; *c;) {
        if (*c != L'%') {
            out += *c++;
            continue;
        }
        ++c;
        uint32_t n = 0;
        bool digits = false;
        for (; iswdigit(*c); ++c, digits = true) n = n < 100 ? n * 10 + uint32_t(*c - L'0') : n;
        if (!digits || n < 1 || n > kParameters) QMTL_BREAK();
        if (*c != L'!') QMTL_BREAK();
        std::string conversion;
        for (++c; *c && *c != L'!'; ++c) conversion += static_cast<char>(*c);
        if (*c != L'!') QMTL_BREAK();
        ++c;
        const bool printed = conversion.find('s') != std::string::npos ? PrintString(conversion, p[n - 1], out)
                                                                        : PrintInteger(conversion, p[n - 1], out);
        if (!printed) QMTL_BREAK();
    }
    return out;
}

// A plain print format built from string texts: only integer conversions take arguments
// (one 32-bit word each, in order); "%%" is a percent sign; anything else stays as written.
std::wstring PrintPlainFormat(const std::wstring& format, const uint32_t* args, uint32_t count) {
    std::wstring out;
    uint32_t next = 0;
    for (size_t i = 0; i < format.size();) {
        if (format[i] != L'%') {
            out += format[i++];
            continue;
        }
        if (i + 1 < format.size() && format[i + 1] == L'%') {
            out += L'%';
            i += 2;
            continue;
        }
        size_t end = i + 1;
        while (end < format.size() && format[end] && wcschr(L"-+ #0123456789.", format[end])) ++end;
        const size_t flagsEnd = end;
        uint32_t longs = 0;
        for (; end < format.size() && (format[end] == L'h' || format[end] == L'l'); ++end) longs += format[end] == L'l';
        if (end == format.size()) {
            out.append(format, i, std::wstring::npos);
            break;
        }
        std::string conversion;
        for (size_t k = i + 1; k < flagsEnd; ++k) conversion += static_cast<char>(format[k]);
        conversion += static_cast<char>(format[end] < 0x80 ? format[end] : '?');
        // A 64-bit conversion would want two words: printed as written, like any non-integer one.
        if (longs >= 2 || !PrintInteger(conversion, next < count ? args[next] : 0, out)) {
            out.append(format, i, end + 1 - i);
        } else {
            ++next;
        }
        i = end + 1;
    }
    return out;
}

// The trace depth, moved by `change` (before printing when positive, after when negative):
// the number of blanks the trace line starts with.
int32_t TraceIndent(int32_t change) {
    if (change > 0) QM_TraceDepth += change;
    QM_TraceDepth = std::clamp(QM_TraceDepth, 0, kTraceIndent);
    const int32_t indent = QM_TraceDepth;
    if (change < 0) QM_TraceDepth += change;
    return indent;
}

std::wstring TraceText(uint16_t id, const uint32_t* p) {
    switch (id) {
    case 1: return PrintPlainFormat(TranslateString(p[0]), p + 1, kParameters - 1);
    case 5:
    case 6: {
        std::wstring built = (id == 5 ? L"TRACE: [Line: " : L"TRACE: Exiting Routine [Line: ") +
                             std::to_wstring(static_cast<int32_t>(p[0])) + (id == 5 ? L"] " : L"], ") +
                             TranslateString(p[1]);
        built.resize(std::min<size_t>(built.size(), kTextRoom - 1));
        const int32_t indent = TraceIndent(id == 6 ? -1 : 0);
        return PrintPlainFormat(std::wstring(indent, L' ') + built, p + 2, kParameters - 2);
    }
    case 8:
    case 9: return std::wstring(kTraceIndent, L' ') + kTraceText[id];
    default: {
        const int32_t indent = TraceIndent(id == 2 ? 1 : id == 7 ? -1 : 0);
        return std::wstring(indent, L' ') + ExpandPlaceholders(kTraceText[id], p);
    }
    }
}

void PutText(const std::wstring& text, QM_WCHAR* out, uint32_t room) {
    const size_t n = std::min<size_t>(text.size(), room - 1);
    wmemcpy(out, text.data(), n);
    out[n] = 0;
}

}  // namespace

const QM_WCHAR* GetStringFromAdapter(uint32_t) { return L"bogus"; }

const QM_WCHAR* TranslateString(uint32_t string_id) {
    if (!QM_StringCacheReady) QMTL_BREAK();
    for (const StringCacheElement& entry : QM_StringCache) {
        if (entry.adapterID == string_id && entry.localTranslation) return entry.localTranslation;
    }
    const QM_WCHAR* fetched = GetStringFromAdapter(string_id);
    if (!fetched) return kNoString;
    StringCacheElement& entry = QM_StringCache[QM_StringCacheNextInsert];
    delete[] entry.localTranslation;
    const size_t length = wcslen(fetched);
    entry.localTranslation = new QM_WCHAR[length + 1];
    wmemcpy(entry.localTranslation, fetched, length + 1);
    entry.adapterID = string_id;
    QM_StringCacheNextInsert = (QM_StringCacheNextInsert + 1) % QM_STRING_CACHE_SIZE;
    return entry.localTranslation;
}

bool TranslateUserMessage(uint16_t msg_id, uint16_t language, QM_WCHAR* translated_text, uint8_t* priority,
                          const uint32_t* p) {
    if (!QM_StringCacheReady) {
        for (StringCacheElement& entry : QM_StringCache) entry.adapterID = 0;
        QM_StringCacheReady = true;
    }
    if (msg_id >= 1 && msg_id <= kLastTrace) {
        *priority = QM_MSG_PRIORITY_VERBOSE;
        PutText(TraceText(msg_id, p), translated_text, kTextRoom);
        return true;
    }
    const QM_MessageLookupElement* entry = QM_FindMessage(msg_id);
    if (!entry) {
        // Ids the catalogue lacks, 0 and 10-999 included, are reported, never fatal.
        const uint32_t missing[kParameters] = {msg_id, p[0], p[1], p[2], p[3], 0, 0, 0};
        if (QM_FindMessage(kMissingMessage)) {
            TranslateUserMessage(kMissingMessage, language, translated_text, priority, missing);
        } else {
            wchar_t text[kTextRoom];
            swprintf(text, kTextRoom, L"CANNOT TRANSLATE, msg_id=%d (0x%x), p1=0x%x, p2=0x%x, p3=0x%x, p4=0x%x\n",
                     msg_id, msg_id, p[0], p[1], p[2], p[3]);
            PutText(text, translated_text, kTextRoom);
        }
        return false;
    }
    if (language >= QM_MSG_LANGUAGE_COUNT || !entry->FormatText[language]) QMTL_BREAK();
    *priority = entry->Priority;
    PutText(ExpandPlaceholders(entry->FormatText[language], p), translated_text, kTextRoom);
    return true;
}

const QM_WCHAR* QM_MessagePriorityTag(uint8_t priority) {
    static const QM_WCHAR* const kTags[] = {L"??", L"VL", L"IN", L"WA", L"CR", L"LG"};
    return priority < sizeof(kTags) / sizeof(kTags[0]) ? kTags[priority] : L"!!";
}

QMTL_Status QM_ApiGetUserMessage(QM_Core_Info* pCoreInfo, QM_WCHAR* PrintBufferPtr, uint32_t maxlen,
                                 uint32_t* starting_sequence, uint32_t) {
    if (!pCoreInfo || !PrintBufferPtr || !maxlen || !starting_sequence) return QMTL_STATUS(QMTL_STS_INVALID_PARAMETER);
    QM_Core core(pCoreInfo->NodeName, pCoreInfo->CoreName, 0);
    if (!core.Handle) return QMTL_STS_INVALID_CORE_HANDLE;
    qm_api::WorkBuffer work(qm_api::kStagedReadSize);
    if (!work) return QMTL_STS_SPACE_NOT_ALLOCATED;
    const QMTL_Status read =
        core.QM_ConfigRead(work.data(), qm_api::kStagedReadSize, QM_CMD_GET_USER_MESSAGES, *starting_sequence);
    if (read != QMTL_STS_SUCCESS) return read;
    QM_GetMessageInfo head;
    memcpy(&head, work.bytes(), offsetof(QM_GetMessageInfo, Me));
    *starting_sequence = head.IndexForNextRead;
    if (head.MessagesReturned == 0) {
        PrintBufferPtr[0] = 0;
        return QMTL_STATUS(QM_STS_NO_USER_MESSAGE);
    }
    QM_MessageElement_LE message;
    memcpy(&message, work.bytes() + QM_MESSAGE_ANSWER_OFFSET, sizeof(message));
    QM_WCHAR text[kTextRoom];
    uint8_t priority = 0;
    TranslateUserMessage(message.MessageID, QM_MSG_LANGUAGE_ENGLISH, text, &priority, message.Param);
    QM_WCHAR line[kLineRoom];
    const auto* q = message.Param;
    swprintf(line, kLineRoom, L"%05d: [%02x] (%05d) %ls - %ls (%d)(%d)(%d)(%d)(%d)(%d)(%d)(%d)\n",
             static_cast<int32_t>(message.Index), message.Flags, message.MessageID, QM_MessagePriorityTag(priority),
             text, static_cast<int32_t>(q[0]), static_cast<int32_t>(q[1]), static_cast<int32_t>(q[2]),
             static_cast<int32_t>(q[3]), static_cast<int32_t>(q[4]), static_cast<int32_t>(q[5]),
             static_cast<int32_t>(q[6]), static_cast<int32_t>(q[7]));
    PutText(line, PrintBufferPtr, maxlen);
    return QMTL_STATUS(QM_STS_VALID_USER_MESSAGE);
}

uint32_t qm_w_to_s_copy(char* s, const wchar_t* w) {
    uint32_t n = 0;
    for (; w[n]; ++n) s[n] = static_cast<char>(w[n] & 0xFF);
    s[n] = 0;
    return n;
}
