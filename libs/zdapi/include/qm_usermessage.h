// User messages: the translation of a message id and its eight parameters into text (the
// catalogue of qm_msgcatalogue.h and the trace messages 1-9), the cache of string
// parameters, and the user message line that zdadm's follow mode and zd_service parse.
//
// Process-wide state without locks (one thread per process): the string cache and the
// indentation depth of trace messages.
#ifndef QM_USERMESSAGE_H
#define QM_USERMESSAGE_H

#include <cstdint>

#include "qm_core.h"
#include "qm_msgcatalogue.h"

constexpr uint32_t QM_STRING_CACHE_SIZE = 1000;

struct StringCacheElement {
    uint32_t adapterID;  // string id; 0 = free
    QM_WCHAR* localTranslation;
};
extern StringCacheElement QM_StringCache[QM_STRING_CACHE_SIZE];
extern bool QM_StringCacheReady;
extern uint32_t QM_StringCacheNextInsert;
// Indentation depth of trace messages; -1 before the first.
extern int32_t QM_TraceDepth;

// The text of message msg_id with parameters p[0..7] (at most 254 characters and the
// terminator) and its priority.  False when the text of message 1011 ("could not find
// message ID") was written instead: every id that is neither in the catalogue nor a trace
// message (1-9) gets it.
bool TranslateUserMessage(uint16_t msg_id, uint16_t language, QM_WCHAR* translated_text, uint8_t* priority,
                          const uint32_t* p);
// The text of a string parameter, through the cache.
const QM_WCHAR* TranslateString(uint32_t string_id);
// The core serves no string texts: every id reads "bogus".
const QM_WCHAR* GetStringFromAdapter(uint32_t string_id);
// The two-letter tag of a priority in the user message line.
const QM_WCHAR* QM_MessagePriorityTag(uint8_t priority);

// Reads the core's next user message from *starting_sequence and writes its line (at most
// maxlen characters with the terminator): 53, or 54 with an empty line when none waits;
// *starting_sequence becomes the next read position.  8 core not opened, 5 no work buffer,
// 7 no buffer, or the failed read's status (the buffer untouched).
QMTL_Status QM_ApiGetUserMessage(QM_Core_Info* pCoreInfo, QM_WCHAR* PrintBufferPtr, uint32_t maxlen,
                                 uint32_t* starting_sequence, uint32_t Wait);

// Keeps the low 8 bits of each character, terminator included; the length before it.
uint32_t qm_w_to_s_copy(char* s, const wchar_t* w);

#endif
