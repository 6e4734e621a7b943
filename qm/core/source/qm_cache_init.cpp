// Cache set-up: tags and free stacks in CPU memory, the image header, mini tags and 16 KB buffers
// in the data region; recovery of the dirty lines a surviving data region still holds; the
// cache limits and the core's system control blocks.
#include "qm_cache.h"
#include "qm_coremodel.h"
#include "qm_forceerror.h"
#include "qm_ioc.h"
#include "qm_performio.h"

uint32_t QM_BLOCK_VALID_MASK;
uint16_t QM_CacheBufMemoryId;
uint32_t QM_MaxFreeDataBufferCount;
uint32_t QM_CacheLost = 1;
QM_CacheTag* QM_CacheTagStart;
uint32_t QM_MiniTagStart;
uint32_t QM_CacheAddrStart;
uint32_t QM_CacheAddrEnd;
uint32_t QM_CacheBufferStart;
uint32_t QM_ActiveBuffersLimitUpper;
uint32_t QM_ActiveBuffersLimitLower;
QM_CoreIoc* pBusScanIoc;

namespace {

constexpr uint32_t kMiniTagBytes = sizeof(QM_MiniTag);
constexpr uint32_t kInProgressCap = 400;

QM_CacheImageHeader g_header;
uint32_t g_tagCount;

uint32_t RoundUp(uint32_t v, uint32_t to) { return (v + to - 1) & ~(to - 1); }

void Copy(uint32_t destination, uint32_t source, uint16_t destinationId, uint16_t sourceId, uint32_t bytes) {
    QM_pInitStruct->pMidMemCopy(destination, source, destinationId, sourceId, bytes);
}
void Clear(uint32_t address, uint16_t memoryId, uint32_t bytes) {
    if (bytes != 0) QM_pInitStruct->pMidMemClear(address, memoryId, bytes);
}

uint32_t MiniTagSlot(uint32_t index) { return QM_MiniTagStart + index * kMiniTagBytes; }
uint32_t BufferAddress(uint32_t index) { return QM_CacheBufferStart + index * QM_DATA_BUFFER_SIZE; }

// Lays out the data region for n tags; false when the region cannot hold them.  The buffers
// keep the offset from the region's start that they had in the image written at `imageBase`,
// so a region mapped elsewhere finds every buffer where its data now lies.
bool LayOut(uint32_t base, uint32_t size, uint32_t n, uint32_t imageBase) {
    QM_MiniTagStart = RoundUp(base + sizeof(QM_CacheImageHeader), 8);
    QM_CacheAddrStart = QM_MiniTagStart + n * kMiniTagBytes;
    const uint32_t imageMiniEnd = RoundUp(imageBase + sizeof(QM_CacheImageHeader), 8) + n * kMiniTagBytes;
    QM_CacheBufferStart = base + (RoundUp(imageMiniEnd, QM_DATA_BUFFER_SIZE) - imageBase);
    QM_CacheAddrEnd = QM_CacheBufferStart + n * QM_DATA_BUFFER_SIZE;
    return static_cast<uint64_t>(QM_CacheAddrEnd) <= static_cast<uint64_t>(base) + size;
}

void PrintInvalid(const QM_CacheTag* tag, uint32_t slot) {
    QM_CorePrintf("INVALID TAG dev:0x%08x sector:0x%08x address:0x%08x valid:0x%04x dirty:0x%04x\n",
                  uint32_t{tag->MiniTag.Handle.Internal}, static_cast<uint32_t>(tag->MiniTag.Sector),
                  tag->MiniTag.pBuffer[slot], tag->ValidMask[slot], tag->MiniTag.DirtyMask[slot]);
}

// A restored tag is kept only when it names a line of an array slot and each dirty slot a
// buffer of this region that no other restored slot uses.  `used` marks buffers by index.
bool SoundTag(QM_CacheTag* tag, uint32_t delta, const uint32_t* used) {
    uint32_t first = QM_CACHE_BUFFERS_PER_LINE;
    for (uint32_t b = 0; b < QM_CACHE_BUFFERS_PER_LINE && first == QM_CACHE_BUFFERS_PER_LINE; b++)
        if (tag->MiniTag.DirtyMask[b] != 0) first = b;
    if (first == QM_CACHE_BUFFERS_PER_LINE) return true;  // nothing to restore

    const uint32_t slot = tag->MiniTag.Handle.Internal & 0x7FFF;
    bool sound = tag->MiniTag.Sector % QM_CACHE_LINE_SECTORS == 0 && slot >= 1 && slot <= QM_MAX_LOGICAL_HANDLE;
    uint32_t bad = first;
    for (uint32_t b = first; b < QM_CACHE_BUFFERS_PER_LINE && sound; b++) {
        if (tag->MiniTag.DirtyMask[b] == 0) continue;
        const uint32_t address = tag->MiniTag.pBuffer[b] + delta;
        const uint32_t offset = address - QM_CacheBufferStart;
        const uint32_t index = offset / QM_DATA_BUFFER_SIZE;
        bool shared = false;
        for (uint32_t c = first; c < b; c++)
            shared = shared || (tag->MiniTag.DirtyMask[c] != 0 && tag->MiniTag.pBuffer[c] == tag->MiniTag.pBuffer[b]);
        if (address < QM_CacheBufferStart || offset % QM_DATA_BUFFER_SIZE != 0 || index >= g_tagCount ||
            used[index] != 0 || shared) {
            sound = false;
            bad = b;
        }
    }
    // Two restored tags of one line would write it back in either order.
    if (sound) {
        for (QM_CacheTag* t = QM_CacheHashTable[QM_CacheBucket(tag->MiniTag.Sector)]; t != nullptr; t = t->pHashNext)
            if (QM_CacheHandleKey(t->MiniTag.Handle) == QM_CacheHandleKey(tag->MiniTag.Handle) &&
                t->MiniTag.Sector == tag->MiniTag.Sector)
                sound = false;
    }
    if (!sound) PrintInvalid(tag, bad);
    return sound;
}

void FreshStart() {
    QM_CorePrintf("QM_InitDataAndCacheMemory() NO VALID COOKIE\n");
    Clear(QM_MiniTagStart, QM_CacheBufMemoryId, g_tagCount * kMiniTagBytes);
    QM_FreeDataBufferCount = 0;
    for (uint32_t i = 0; i < g_tagCount; i++) {
        QM_FreeTag(QM_CacheTagStart + i);
        QM_ppFreeDataBufferStack[QM_FreeDataBufferCount++] = BufferAddress(i);
    }
}

// Rebuilds the dirty tags of a surviving image; returns the buffers restored, *tags the tags.
uint32_t Recover(uint32_t base, uint32_t* tags) {
    QM_CacheLost = 0;
    const uint32_t delta = base - static_cast<uint32_t>(g_header.BaseAddress);
    // Until the free stack is built, its words mark the buffers restored tags use.
    uint32_t* used = QM_ppFreeDataBufferStack;
    uint32_t buffers = 0;
    *tags = 0;
    for (uint32_t i = 0; i < g_tagCount; i++) {
        QM_CacheTag* tag = QM_CacheTagStart + i;
        Copy(QM_PtrToU32(&tag->MiniTag), MiniTagSlot(i), QM_CpuMemoryId, QM_CacheBufMemoryId, kMiniTagBytes);
        for (uint32_t b = 0; b < QM_CACHE_BUFFERS_PER_LINE; b++) tag->ValidMask[b] = tag->MiniTag.DirtyMask[b];
        uint32_t count = 0;
        if (QM_ValidTag(tag) && SoundTag(tag, delta, used)) {
            for (uint32_t b = 0; b < QM_CACHE_BUFFERS_PER_LINE; b++) {
                if (tag->MiniTag.DirtyMask[b] == 0) {
                    tag->MiniTag.pBuffer[b] = 0;
                    continue;
                }
                tag->MiniTag.pBuffer[b] += delta;
                used[(tag->MiniTag.pBuffer[b] - QM_CacheBufferStart) / QM_DATA_BUFFER_SIZE] = 1;
                count++;
            }
        }
        if (count != 0) {
            QM_InsertCacheHash(tag);
            QM_InsertDirtyLruHead(tag);
            *tags += 1;
            buffers += count;
        } else {
            Clear(MiniTagSlot(i), QM_CacheBufMemoryId, kMiniTagBytes);
            Clear(QM_PtrToU32(tag), QM_CpuMemoryId, sizeof(QM_CacheTag));
            QM_FreeTag(tag);
        }
    }
    // The free stack takes every buffer no restored tag holds, in address order (it never
    // overtakes the marks still to be read).
    QM_FreeDataBufferCount = 0;
    for (uint32_t k = 0; k < g_tagCount; k++)
        if (used[k] == 0) QM_ppFreeDataBufferStack[QM_FreeDataBufferCount++] = BufferAddress(k);
    if (delta != 0)
        for (QM_CacheTag* t = QM_DirtyLru.pHead; t != nullptr; t = t->pLruDown) QM_SyncNvTag(t);
    return buffers;
}

QM_CoreIoc* TakeSystemBlock() { return QM_FreeIocCount != 0 ? QM_GetIocNonBlocking(nullptr) : nullptr; }

}  // namespace

uint32_t QM_InitDataAndCacheMemory(QM_MemoryConsumer* dataBuffers, QM_MemoryConsumer* cacheTags) {
    const uint32_t base = dataBuffers->pAddress.raw();
    const uint32_t size = dataBuffers->Size;
    Copy(QM_PtrToU32(&g_header), base, QM_pInitStruct->GlobalMemoryId, dataBuffers->MemoryId, sizeof(g_header));
    QM_BLOCK_VALID_MASK = 0xFFFFFFFFu;
    QM_CacheBufMemoryId = dataBuffers->MemoryId;
    Clear(cacheTags->pAddress.raw(), QM_CpuMemoryId, cacheTags->Size);

    bool recover = g_header.Cookie == QM_IMAGE_COOKIE;
    if (recover && g_header.SizeInBytes != size) {
        QM_CorePrintf("NVRAM Valid Cookie but invalid size, CLEARING!!!\n");
        g_header.Cookie = 0;
        recover = false;
    }
    const uint32_t planned = cacheTags->Size / QM_CACHE_TAG_CONSUMER_BYTES;
    uint32_t n = planned >= 2 ? planned - 2 : 0;
    // An image whose own layout would not fit this region cannot be read back.
    if (recover && !LayOut(base, size, n, static_cast<uint32_t>(g_header.BaseAddress))) {
        g_header.Cookie = 0;
        recover = false;
    }
    const uint32_t imageBase = recover ? static_cast<uint32_t>(g_header.BaseAddress) : base;
    // A data region smaller than planned gives fewer lines rather than buffers past its end.
    while (n > 0 && !LayOut(base, size, n, imageBase)) n--;
    LayOut(base, size, n, imageBase);
    g_tagCount = n;
    auto* consumer = static_cast<uint8_t*>(cacheTags->pAddress.get());
    QM_ppFreeCacheTagStack = reinterpret_cast<ptr32<QM_CacheTag>*>(consumer);
    QM_ppFreeDataBufferStack = reinterpret_cast<uint32_t*>(consumer + 4 * n);
    QM_CacheTagStart = reinterpret_cast<QM_CacheTag*>(consumer + 8 * n);
    QM_FreeCacheTagCount = 0;

    uint32_t restoredTags = 0, restoredBuffers = 0;
    if (recover)
        restoredBuffers = Recover(base, &restoredTags);
    else
        FreshStart();

    QM_CorePrintf(">>>> NV Recovery Complete Restored %d dirty buffers from %d dirty tags <<<<\n", restoredBuffers,
                  restoredTags);
    QM_Stats.BootDirtyBuffers = restoredBuffers;
    QM_MaxFreeDataBufferCount = n;

    QM_MergeListInit();
    QM_InitStream();
    QM_FlushListInit();
    QM_ForceErrorInit();

    // The limits first: the first data-rate pass below already rebalances the buffers by them.
    QM_LruEntriesLimit = n >> 2;
    QM_ActiveBuffersLimitUpper = n >> 1;
    QM_ActiveBuffersLimitLower = (n >> 1) - (n >> 3);
    QM_BuffersInProgressLimit = (n >> 1) > kInProgressCap ? kInProgressCap : (n >> 1);

    pBusScanIoc = TakeSystemBlock();
    pDataRateIoc = TakeSystemBlock();
    if (pDataRateIoc != nullptr) {
        pDataRateIoc->pCallback = QM_DoDataRates;
        QM_DoDataRates(pDataRateIoc);
    }
    pThrottleIoc = TakeSystemBlock();
    if (pThrottleIoc != nullptr) {
        pThrottleIoc->pCallback = QM_DoThrottle;
        QM_DoThrottle(pThrottleIoc);
    }
    if (pShutdownIoc == nullptr) pShutdownIoc = TakeSystemBlock();


    g_header.Cookie = QM_IMAGE_COOKIE;
    g_header.BaseAddress = base;
    g_header.SizeInBytes = size;
    Copy(base, QM_PtrToU32(&g_header), dataBuffers->MemoryId, QM_pInitStruct->GlobalMemoryId, sizeof(g_header));
    return 0;
}

void QM_SyncNvTag(QM_CacheTag* tag) {
    const uint32_t index = static_cast<uint32_t>(tag - QM_CacheTagStart);
    Copy(MiniTagSlot(index), QM_PtrToU32(&tag->MiniTag), QM_CacheBufMemoryId, QM_CpuMemoryId, kMiniTagBytes);
}

uint32_t QM_ValidTag(QM_CacheTag* tag) {
    for (uint32_t b = 0; b < QM_CACHE_BUFFERS_PER_LINE; b++) {
        if (tag->MiniTag.DirtyMask[b] != 0 && tag->MiniTag.pBuffer[b] == 0) {
            PrintInvalid(tag, b);
            return 0;
        }
    }
    return 1;
}

uint32_t QM_IsMiniTagDirty(QM_CacheTag* tag) {
    QM_MiniTag stored{};
    const uint32_t index = static_cast<uint32_t>(tag - QM_CacheTagStart);
    Copy(QM_PtrToU32(&stored), MiniTagSlot(index), QM_pInitStruct->StackMemoryId, QM_CacheBufMemoryId, kMiniTagBytes);
    for (uint32_t b = 0; b < QM_CACHE_BUFFERS_PER_LINE; b++)
        if (stored.DirtyMask[b] != 0) return 1;
    return 0;
}
