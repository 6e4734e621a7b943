// Bench for the write-back cache: the engine bench (pool, arrays, prints) with the cache set up
// in low memory, the platform's list mover, a delay service the test releases, and an
// image-backed lower bus behind the arrays' members.
#ifndef ZD_TESTS_CORE_CACHE_FIXTURE_H
#define ZD_TESTS_CORE_CACHE_FIXTURE_H

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "../core_engine/engine_fixture.h"
#include "qm_cache.h"
#include "qm_memops.h"
#include "zd/cache_driver.h"
#include "zd/core_reset.h"
#include "zd/lowerbus_fixture.h"
#include "zd/shadow.h"

namespace zd::test::cache {

using namespace zd::test::engine;

// Data region ids the core moves and copies itself (no host-only bits).
constexpr uint16_t kDataMemoryId = 0x0404;
constexpr uint64_t kMemberSectors = 1u << 20;

// ---- a delay service the test releases ------------------------------------------------------
inline std::vector<QM_Ioc*> g_delays;
inline std::vector<uint32_t> g_delayMs;
// The engine's periodic passes (data rate, throttle) re-arm themselves: they wait here, apart
// from the delays a test releases, until RunPeriodicPasses.
inline std::vector<QM_Ioc*> g_periodic;
inline uint32_t RecordDelay(QM_Ioc* block) {
    if (block == pDataRateIoc || block == pThrottleIoc) {
        g_periodic.push_back(block);
        return 1;
    }
    g_delays.push_back(block);
    g_delayMs.push_back(static_cast<QM_CoreIoc*>(block)->MiddleCommand.milliseconds);
    return 1;
}
// Ends every delay started so far, as the platform's timer would.
inline void ExpireDelays() {
    std::vector<QM_Ioc*> due;
    due.swap(g_delays);
    g_delayMs.clear();
    for (QM_Ioc* b : due) b->pCallback(b);
}

// Ends the waits of the periodic passes once (each re-arms itself).
inline void RunPeriodicPasses() {
    std::vector<QM_Ioc*> due;
    due.swap(g_periodic);
    for (QM_Ioc* b : due) b->pCallback(b);
}

// ---- user messages ---------------------------------------------------------------------------
struct Posted {
    uint32_t id, p1;
};
inline std::vector<Posted> g_posted;
inline void RecordUserMessage(uint32_t id, uint32_t p1, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                              uint32_t) {
    g_posted.push_back({id, p1});
}
inline size_t PostedCount(uint32_t id) {
    size_t n = 0;
    for (const Posted& p : g_posted) n += p.id == id;
    return n;
}

class CacheTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        ResetCacheGlobals();
        g_delays.clear();
        g_delayMs.clear();
        g_periodic.clear();
        g_posted.clear();
        init_->pMidMemMoveList = QM_STH_MemMoveList;
        init_->pMidMemXorList = QM_STH_MemXorList;
        init_->pMidDelay = RecordDelay;
        init_->pUserMessage = RecordUserMessage;
        init_->GlobalMemoryId = QM_CpuMemoryId;
        init_->StackMemoryId = QM_CpuMemoryId;
        init_->CoreState = QM_CORE_STATE_RUNNING;
        bus_.Install(init_, 1);
        constexpr uint32_t kEntries = 800;
        pool_ = New<QM_MemoryConsumer>();
        pool_->Kind = QM_MEMORY_CPU;
        pool_->Size = kEntries * (kEachIoc + 4);
        pool_->pAddress = Alloc(pool_->Size);
        pool_->MemoryId = QM_CpuMemoryId;
        ASSERT_EQ(QM_InitIOCPoolMemory(pool_, kEachIoc), 0u);
        GiveHeap();
    }

    void TearDown() override {
        ResetCacheGlobals();
        EngineTest::TearDown();
    }

    // A new boot of the core on the same memory: the pool is carved again and the cache set up
    // over the data region as it stands (at `dataAt` when given: the region mapped elsewhere).
    void Reboot(void* dataAt = nullptr) {
        ResetCacheGlobals();
        pShutdownIoc = pDataRateIoc = pThrottleIoc = nullptr;
        g_periodic.clear();
        QM_NextFreeError = QM_NextFreeErrorBBR = QM_NextFreeErrorMEM = 1;
        QM_SplitIocStackPointer = 0;
        pCallbackReadyQueueHead = pCallbackReadyQueueTail = nullptr;
        pIocWaitingQueueHead = pIocWaitingQueueTail = nullptr;
        pIocWaitingQueueHeadReserved = pIocWaitingQueueTailReserved = nullptr;
        pDataMemoryWaitingQueueHead = pDataMemoryWaitingQueueTail = nullptr;
        QM_BuffersInProgress = 0;
        ASSERT_EQ(QM_InitIOCPoolMemory(pool_, kEachIoc), 0u);
        if (dataAt != nullptr) data_->pAddress = dataAt;
        g_printed.clear();
        ASSERT_EQ(QM_InitDataAndCacheMemory(data_, tags_), 0u);
        StartWithTheCacheInUse();
    }

    std::vector<uint8_t> Snapshot() const {
        const auto* p = static_cast<const uint8_t*>(data_->pAddress.get());
        return std::vector<uint8_t>(p, p + data_->Size);
    }
    void Restore(const std::vector<uint8_t>& image) { std::memcpy(data_->pAddress.get(), image.data(), image.size()); }

    // Bytes of the data region for k lines.
    static uint32_t DataBytes(uint32_t k) { return 16432 * (k + 2) + 16412; }

    // Tag and data consumers for k lines, set up as start-up does; the data region at `dataAt`
    // when given (DataBytes(k) there).
    void SetUpCache(uint32_t k, void* dataAt = nullptr, uint32_t dataBytes = 0) {
        tags_ = New<QM_MemoryConsumer>();
        tags_->Kind = QM_MEMORY_CPU;
        tags_->Size = QM_CACHE_TAG_CONSUMER_BYTES * (k + 2);
        tags_->pAddress = Alloc(tags_->Size);
        tags_->MemoryId = QM_CpuMemoryId;
        data_ = New<QM_MemoryConsumer>();
        data_->Kind = QM_MEMORY_DATA;
        data_->Size = dataBytes != 0 ? dataBytes : DataBytes(k);
        data_->pAddress = dataAt != nullptr ? dataAt : Alloc(data_->Size);
        data_->MemoryId = kDataMemoryId;
        ASSERT_EQ(QM_InitDataAndCacheMemory(data_, tags_), 0u);
        StartWithTheCacheInUse();
    }
    // The set-up's first data-rate pass decides the bypass switches from a second without
    // requests (reads bypass); the tests start from the cache in use and set them as they need.
    static void StartWithTheCacheInUse() { QM_DoReadBypass = QM_DoWriteBypass = 0; }

    // An array whose members are disks of the bus (`memberSectors` of user data each); Cache
    // read and write on.
    QM_CoreLogicalDevice* CachedArray(uint32_t slot, uint32_t type, uint32_t firstCount, uint32_t secondCount,
                                      uint64_t capacity, uint64_t memberSectors = kMemberSectors) {
        QM_CoreLogicalDevice* a = MakeArray(slot, type, firstCount, secondCount, capacity, memberSectors);
        a->Cache = QM_LD_CACHE_READ | QM_LD_CACHE_WRITE;
        for (uint32_t s = 0; s < firstCount; s++)
            for (uint32_t e = 0; e < secondCount; e++)
                bus_.AddDisk(ElementHandle(slot, s, e), UserDataStart(s, e) + memberSectors);
        return a;
    }

    // Writes through the cache driver and runs the core until it is quiet.
    void Write(uint16_t slot, uint64_t sector, uint32_t count, uint32_t tag) {
        ASSERT_TRUE(driver_.Write(slot, sector, count, tag));
    }

    QM_CacheTag* Line(uint16_t slot, uint64_t sector) {
        for (QM_CacheTag* t = QM_CacheHashTable[QM_CacheBucket(sector)]; t != nullptr; t = t->pHashNext)
            if (t->MiniTag.Handle.Internal == slot && t->MiniTag.Sector == QM_CacheLineStart(sector)) return t;
        return nullptr;
    }

    // A pool block standing for a request that takes a line's lock.
    QM_CoreIoc* Locker(uint16_t handle, uint64_t sector, uint32_t count, uint32_t flags, uint32_t strategy) {
        QM_CoreIoc* b = QM_GetIocNonBlocking(nullptr);
        b->LogicalDevHandle.Internal = handle;
        b->DevHandle.Internal = handle;
        b->LogicalSector = b->SectorStart = sector;
        b->SectorCount = count;
        b->Flags = flags;
        b->CacheStrategy = strategy;
        b->pLogicalDevice = QM_CoreLogicalDeviceArray[handle & 0xFF];
        b->pCallback = Completed;
        return b;
    }
    static void Lock(QM_CoreIoc* b) {
        CacheDriver::Enter([&] { QM_GetCacheLock(b); });
    }

    // A hashed tag of (handle, line) taken from the free stack, with buffers for every slot the
    // masks name.  It is on no list.
    QM_CacheTag* Tag(uint16_t handle, uint64_t sector, std::array<uint32_t, 4> valid = {},
                     std::array<uint32_t, 4> dirty = {}) {
        EXPECT_GT(QM_FreeCacheTagCount, 0u);
        QM_CacheTag* t = QM_ppFreeCacheTagStack[--QM_FreeCacheTagCount];
        t->MiniTag.Handle = QM_Handle{handle, 0, QM_ArrayIdFold(QM_CoreLogicalDeviceArray[handle & 0xFF])};
        t->MiniTag.Sector = QM_CacheLineStart(sector);
        for (uint32_t b = 0; b < 4; b++) {
            t->ValidMask[b] = valid[b] | dirty[b];
            t->MiniTag.DirtyMask[b] = dirty[b];
            if (t->ValidMask[b] != 0) t->MiniTag.pBuffer[b] = QM_ppFreeDataBufferStack[--QM_FreeDataBufferCount];
        }
        QM_InsertCacheHash(t);
        return t;
    }

    // Where a logical sector of an array lies: member handle and physical sector.
    std::pair<uint16_t, uint64_t> Place(uint16_t slot, uint64_t sector, uint32_t copy = 0) {
        QM_CoreIoc* b = MapBlock(slot, sector, QM_IOC_READ, copy);
        QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[slot];
        EXPECT_EQ(a->pLogicalToPhysical(b), 0u);
        return {b->DevHandle.Internal, b->SectorStart};
    }

    // Every sector of [sector, sector + count) of the array, on copies [first, end), against a
    // shadow.
    void ExpectImage(uint16_t slot, uint64_t sector, uint32_t count, const Shadow& shadow, uint32_t end = 1,
                     uint32_t first = 0) {
        for (uint32_t c = first; c < end; c++)
            for (uint32_t s = 0; s < count; s++) {
                const auto [member, physical] = Place(slot, sector + s, c);
                const std::vector<uint8_t> got = bus_.Read(member, physical);
                if (!MatchesShadow(shadow[sector + s], sector + s, got.data(), "copy " + std::to_string(c))) return;
            }
    }

    // The cached sectors of a line against a shadow.
    static void ExpectCached(const QM_CacheTag* tag, const Shadow& shadow) {
        for (uint32_t s = 0; s < QM_CACHE_LINE_SECTORS; s++) {
            if (!((tag->ValidMask[s / 32] >> (s % 32)) & 1)) continue;
            auto* at = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(tag->MiniTag.pBuffer[s / 32])) +
                       (s % 32) * 512;
            if (!MatchesShadow(shadow[tag->MiniTag.Sector + s], tag->MiniTag.Sector + s, at, "cache")) return;
        }
    }

    static constexpr uint32_t kEachIoc = 96 + QM_IOC_ENTRY_OVERHEAD;

    LowerBusFixture bus_;
    CacheDriver driver_;
    QM_MemoryConsumer* pool_ = nullptr;
    QM_MemoryConsumer* tags_ = nullptr;
    QM_MemoryConsumer* data_ = nullptr;
};

}  // namespace zd::test::cache

#endif
