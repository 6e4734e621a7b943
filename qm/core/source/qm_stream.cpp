// Sequential streams and read-ahead.
#include "qm_stream.h"

#include "qm_cache.h"
#include "qm_config.h"
#include "qm_coremodel.h"
#include "qm_genio.h"
#include "qm_init.h"
#include "qm_ioc.h"

// Detects sequential reads and reads ahead of them into the cache. Each entry of a fixed pool
// predicts the sector where its stream's next read will start; it sits in a hash table keyed by
// that sector and in a list ordered by last use. QM_InitStream has to run first, as it puts the
// entries on both. QM_DoStreamCheck matches a read to a prediction or recycles the least recently
// used entry. QM_DoStreamActivate then works on the entry in the block's pStream and, once the run
// is long enough, sends read-aheads through QM_GenStreamRead.
QM_Stream QM_StreamEntries[QM_STREAM_ENTRIES];
QM_Stream* QM_StreamHashTable[QM_STREAM_HASH_BUCKETS];
QM_Stream* QM_StreamLruHead;
QM_Stream* QM_StreamLruTail;
uint32_t QM_ConsecutiveStream;
uint32_t QM_ConsecutiveStreamLimit = 0x40000000;

namespace {

constexpr uint32_t kActivateAfter = 4;    // reads before read-ahead starts
constexpr uint32_t kMinFreeIocs = 4;      // blocks that must stay free
constexpr uint64_t kEndGuard = 256;       // no read-ahead this close to the end
constexpr uint32_t kMaxAhead = 511;       // sectors ahead of the host before reading more

// Groups sectors by 128: sectors 0 to 127 fall in bucket 0, sector 128 in bucket 1. The mask needs
// a power of two as the bucket count. Bits lost in the cast only lengthen chains, since the lookup
// compares whole sectors.
uint32_t Bucket(uint64_t sector) { return (static_cast<uint32_t>(sector) >> 7) & (QM_STREAM_HASH_BUCKETS - 1); }

QM_CoreLogicalDevice* ArrayOf(QM_CoreIoc* r) {
    if (r->pLogicalDevice) return r->pLogicalDevice.get();
    return QM_CoreLogicalDeviceArray[r->DevHandle.Internal & 0xFF];
}

QM_Stream* QM_StreamLookup(QM_CoreIoc* r) {
    const uint64_t key = r->SectorStart;
    for (QM_Stream* s = QM_StreamHashTable[Bucket(key)]; s != nullptr; s = s->pHashNext) {
        const uint64_t next = s->NextSector;
        if (next == key) return s;
    }
    return nullptr;
}

void QM_InsertStreamHash(QM_Stream* s) {
    QM_Stream*& head = QM_StreamHashTable[Bucket(s->NextSector)];
    s->pHashPrev = nullptr;
    s->pHashNext = head;
    if (head != nullptr) head->pHashPrev = s;
    head = s;
}

// Has to run before NextSector changes: the first entry of a chain has no predecessor, so its
// bucket is found again from that key.
void QM_RemoveStreamHash(QM_Stream* s) {
    if (s->pHashPrev)
        s->pHashPrev->pHashNext = s->pHashNext;
    else
        QM_StreamHashTable[Bucket(s->NextSector)] = s->pHashNext;
    if (s->pHashNext) s->pHashNext->pHashPrev = s->pHashPrev;
    s->pHashNext = s->pHashPrev = nullptr;
}

void QM_InsertStreamLruHead(QM_Stream* s) {
    s->pLruUp = nullptr;
    s->pLruDown = QM_StreamLruHead;
    if (QM_StreamLruHead != nullptr)
        QM_StreamLruHead->pLruUp = s;
    else
        QM_StreamLruTail = s;
    QM_StreamLruHead = s;
}

void QM_RemoveStreamLru(QM_Stream* s) {
    if (s->pLruUp)
        s->pLruUp->pLruDown = s->pLruDown;
    else
        QM_StreamLruHead = s->pLruDown;
    if (s->pLruDown)
        s->pLruDown->pLruUp = s->pLruUp;
    else
        QM_StreamLruTail = s->pLruUp;
    s->pLruUp = s->pLruDown = nullptr;
}

QM_Stream* QM_RemoveStreamLruTail() {
    QM_Stream* s = QM_StreamLruTail;
    if (s != nullptr) QM_RemoveStreamLru(s);
    return s;
}

// The read at hand counts as the first of its run. This overwrites the hash key, so the entry must
// already be off its chain.
void QM_InitStreamEntry(QM_CoreIoc* r, QM_Stream* s) {
    s->NextSector = r->SectorStart + r->SectorCount;
    s->Count = 1;
    s->Active = 0;
    s->CompletedEnd = 0;
    s->PrefetchEnd = 0;
    s->MirrorDevice = 0;
}

// Read-ahead of the next line, then of the one after it when the first was issued.
void IssueTwo(QM_CoreIoc* r, QM_Stream* s, bool advanceFirst) {
    if (advanceFirst) s->ReadAheadSector = s->ReadAheadSector + s->ReadAheadSize;
    if (QM_GenStreamRead(r, s) != 1) return;
    // ReadAheadSector is left at the last line tried, which is why later calls advance first. From
    // sector R with size S, a fresh stream tries R and R+S, the next call R+2S and R+3S.
    s->ReadAheadSector = s->ReadAheadSector + s->ReadAheadSize;
    QM_GenStreamRead(r, s);
}

}  // namespace

void QM_InitStream() {
    for (auto& bucket : QM_StreamHashTable) bucket = nullptr;
    QM_StreamLruHead = QM_StreamLruTail = nullptr;
    for (uint32_t i = 0; i < QM_STREAM_ENTRIES; i++) {
        QM_Stream* s = &QM_StreamEntries[i];
        *s = QM_Stream{};
        // Gives the entries distinct keys, so they can be hashed before any read has been seen.
        s->NextSector = uint64_t{i} << 20;
        s->ReadAheadSize = QM_READ_AHEAD_SECTORS;
        QM_InsertStreamHash(s);
        QM_InsertStreamLruHead(s);
    }
}

QM_Stream* QM_DoStreamCheck(QM_CoreIoc* r) {
    const QM_CoreLogicalDevice* a = ArrayOf(r);
    if (a == nullptr || a->TransformLogicalDevice || QM_DoStream == 0) return nullptr;
    if (QM_StreamLruTail == nullptr) return nullptr;  // the table was never set up
    QM_Stats.StreamReadLookups += 1;
    QM_Stream* s = QM_StreamLookup(r);
    if (s != nullptr) {
        QM_Stats.StreamHits += 1;
        QM_RemoveStreamLru(s);
        QM_RemoveStreamHash(s);
        s->Count += 1;
        s->NextSector = r->SectorStart + r->SectorCount;
    } else {
        // The tail exists, because the empty list was ruled out above and the lookup unlinks
        // nothing.
        s = QM_RemoveStreamLruTail();
        QM_RemoveStreamHash(s);
        QM_InitStreamEntry(r, s);
    }
    QM_InsertStreamLruHead(s);
    QM_InsertStreamHash(s);
    return s;
}

void QM_DoStreamActivate(QM_CoreIoc* r) {
    QM_Stream* s = r->pStream;
    const QM_CoreLogicalDevice* a = ArrayOf(r);
    if (s == nullptr || a == nullptr) return;
    // Count is 1 after a stream's first read, so the fifth sequential read is the first to pass.
    if (s->Count <= kActivateAfter || QM_FreeIocCount <= kMinFreeIocs) return;
    // A fresh stream starts at the read; an entry's old position says nothing about it.
    const uint64_t at = s->Active == 0 ? uint64_t{r->SectorStart} : uint64_t{s->ReadAheadSector};
    // With a capacity of 10000, position 9743 still passes and 9744 does not.
    if (at + kEndGuard >= a->Capacity) return;
    if (s->Active == 0) {
        s->ReadAheadSize = QM_READ_AHEAD_SECTORS;
        s->ReadAheadSector = r->SectorStart;
        s->CompletedEnd = 0;
        s->PrefetchEnd = 0;
        s->Active = 1;
        IssueTwo(r, s, false);
        return;
    }
    const uint32_t ahead = static_cast<uint32_t>(s->PrefetchEnd) - static_cast<uint32_t>(r->SectorStart) + r->SectorCount;
    if (ahead > kMaxAhead) return;
    IssueTwo(r, s, true);
}

uint32_t QM_GenStreamRead(QM_CoreIoc* r, QM_Stream* s) {
    QM_ConsecutiveStream += 1;
    // Every call whose number is a multiple of the limit is skipped but still answers 1. A limit
    // of 0 turns this off and must be tested first, or the remainder would divide by zero.
    if (QM_ConsecutiveStreamLimit != 0 && QM_ConsecutiveStream % QM_ConsecutiveStreamLimit == 0) return 1;
    QM_Stats.StreamPrefetches += 1;
    // Read-ahead is optional, so it gives up rather than wait for a block.
    QM_CoreIoc* p = QM_GetIocNonBlocking(nullptr);
    if (p == nullptr) return 1;
    // Rounds down to a line boundary, so a fresh stream's first line also covers the start of the
    // host's own read.
    const uint64_t start = s->ReadAheadSector / QM_READ_AHEAD_SECTORS * QM_READ_AHEAD_SECTORS;
    p->pStream = s;
    p->CacheStrategy = r->CacheStrategy;
    p->DevHandle = r->DevHandle;
    p->LogicalDevHandle = r->DevHandle;
    p->pLogicalDevice = r->pLogicalDevice;
    p->SectorStart = start;
    p->LogicalSector = start;
    p->SectorCount = s->ReadAheadSize;
    s->PrefetchEnd = start + s->ReadAheadSize;
    // No host buffer: the data stay in the cache.
    p->pAddrList = &p->AddrList;
    p->AddrElement = 0;
    p->AddrOffset = 0;
    p->AddrList.MemAddrCount = 1;
    p->AddrList.pAddr[0].PhysicalAddr = 0;
    p->AddrList.pAddr[0].Size = s->ReadAheadSize * 512;
    p->Flags = QM_IOC_READ | QM_IOC_STREAM_READ;
    p->pCallback = QM_GenericIoGenChild;
    p->ChildCount = 1;
    p->ChildDoneCount = 0;
    p->pExternalIoc = nullptr;
    // The block has not been started, so it is freed here. This is the sole 0 result, and it keeps
    // IssueTwo from trying the second line.
    if (QM_SetCacheStrategy(p) == QM_LOGICAL_STATE_OFFLINE) {
        QM_FreeIoc(p);
        return 0;
    }
    QM_GetIocBlocking(p, p->ChildTable, 1);
    return 1;
}
