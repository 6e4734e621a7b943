// Sequential streams and read-ahead: host reads of an array are reported to a small stream
// detector; a read that starts where a tracked stream's last read ended continues it, and a
// stream that has shown enough consecutive reads has the following 64 KB lines read into the
// cache ahead of the host, two lines at a time, at most about 512 sectors ahead.
#ifndef QM_STREAM_H
#define QM_STREAM_H

#include <cstdint>

#include "qm_types.h"

constexpr uint32_t QM_STREAM_ENTRIES = 64;
constexpr uint32_t QM_STREAM_HASH_BUCKETS = 256;
constexpr uint32_t QM_READ_AHEAD_SECTORS = 128;

#pragma pack(push, 4)
struct QM_Stream {
    ptr32<QM_Stream> pLruUp;    // toward the most recently used
    ptr32<QM_Stream> pLruDown;  // toward the least recently used
    ptr32<QM_Stream> pHashNext;
    ptr32<QM_Stream> pHashPrev;
    uint64_t NextSector;  // the sector right after the stream's last read: the lookup key
    uint32_t Count;       // reads that continued the stream, 1 for its first
    uint32_t Active;      // 1 once read-ahead started
    uint32_t ReadAheadSize;
    uint64_t ReadAheadSector;  // position of the last read-ahead issued
    uint64_t CompletedEnd;     // end of the last completed read-ahead
    uint64_t PrefetchEnd;      // end of the last read-ahead issued
    uint32_t MirrorDevice;     // mirror copy chosen for the stream's reads
};
#pragma pack(pop)
static_assert(sizeof(QM_Stream) == 64);

extern QM_Stream QM_StreamEntries[QM_STREAM_ENTRIES];
extern QM_Stream* QM_StreamHashTable[QM_STREAM_HASH_BUCKETS];
extern QM_Stream* QM_StreamLruHead;
extern QM_Stream* QM_StreamLruTail;
extern uint32_t QM_ConsecutiveStream;
extern uint32_t QM_ConsecutiveStreamLimit;

// At cache set-up: every entry free, spread over the hash, entry 63 most recently used.
void QM_InitStream();
// The stream a host read belongs to (a fresh one from the LRU tail when none), or null when
// streams are off or the array has a transformation target.
QM_Stream* QM_DoStreamCheck(QM_CoreIoc* request);
// Issues read-ahead for a read of a stream once the stream has shown enough reads.
void QM_DoStreamActivate(QM_CoreIoc* request);
// 1 when a read-ahead was issued or skipped, 0 when the array was offline.
uint32_t QM_GenStreamRead(QM_CoreIoc* request, QM_Stream* stream);

#endif
