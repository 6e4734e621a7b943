// A sequential read stream the engine follows for read-ahead: reads that start where an earlier
// read of the stream ended continue it.
#ifndef QM_STREAM_H
#define QM_STREAM_H

#include <cstdint>

#include "qm_types.h"

#pragma pack(push, 4)
struct QM_Stream {
    ptr32<QM_Stream> pLruUp;
    ptr32<QM_Stream> pLruDown;
    ptr32<QM_Stream> pHashNext;
    ptr32<QM_Stream> pHashPrev;
    uint64_t NextSector;  // the sector right after the stream's last read
    uint32_t Count;       // reads that continued the stream, 1 for its first
    uint32_t Active;      // 1 once read-ahead started
    uint32_t ReadAheadSize;
    uint64_t ReadAheadSector;
    uint64_t CompletedEnd;  // end of the last completed read-ahead
    uint64_t PrefetchEnd;   // end of the last read-ahead issued
    uint32_t MirrorDevice;  // mirror copy the stream's reads go to
};
#pragma pack(pop)

#endif
