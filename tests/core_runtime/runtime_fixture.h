// Test bench for the core's execution runtime: a platform clear service, a carved
// control-block pool, a carved data-buffer stack, and a log of callbacks run.
#ifndef ZD_TESTS_CORE_RUNTIME_FIXTURE_H
#define ZD_TESTS_CORE_RUNTIME_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "qm_init.h"
#include "qm_ioc.h"
#include "zd/core_reset.h"
#include "zd/lowstack.h"

namespace zd::test::runtime {

struct ClearCall {
    uint64_t address;
    uint16_t memoryId;
    uint32_t bytes;
};

inline std::vector<ClearCall> g_clears;
// Blocks whose callback ran, in order.
inline std::vector<QM_Ioc*> g_ran;

inline uint32_t FakeClear(uint64_t address, uint16_t memoryId, uint32_t bytes) {
    g_clears.push_back({address, memoryId, bytes});
    std::memset(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), 0, bytes);
    return 1;
}

inline void Record(QM_Ioc* block) { g_ran.push_back(block); }

constexpr uint16_t kCpuMemoryId = 0x0101;
constexpr uint16_t kDataMemoryId = 0x0202;
constexpr uint32_t kPrivateSize = 96;
constexpr uint32_t kEachIoc = kPrivateSize + QM_IOC_ENTRY_OVERHEAD;

using zd::test::ResetRuntimeGlobals;

class RuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetRuntimeGlobals();
        g_clears.clear();
        g_ran.clear();
        init_ = LowNew<QM_Init>();
        init_->pMidMemClear = FakeClear;
        QM_pInitStruct = init_;
        QM_CpuMemoryId = kCpuMemoryId;
    }

    void TearDown() override {
        for (void* p : allocations_) LowFree(p);
        QM_pInitStruct = nullptr;
    }

    void* Alloc(size_t bytes) {
        void* p = LowAlloc(bytes);
        allocations_.push_back(p);
        return p;
    }
    template <typename T>
    T* New() {
        return static_cast<T*>(Alloc(sizeof(T)));
    }

    // A pool region holding `entries` blocks; returns the region.
    uint8_t* CarvePool(uint32_t entries, uint32_t eachIoc = kEachIoc) {
        const uint32_t bytes = entries * (eachIoc + 4);
        auto* region = static_cast<uint8_t*>(Alloc(bytes));
        std::memset(region, 0x5a, bytes);  // the set-up must clear it
        auto* consumer = New<QM_MemoryConsumer>();
        consumer->Kind = QM_MEMORY_CPU;
        consumer->Size = bytes;
        consumer->pAddress = region;
        consumer->MemoryId = kCpuMemoryId;
        EXPECT_EQ(QM_InitIOCPoolMemory(consumer, eachIoc), 0u);
        return region;
    }

    // The free data-buffer stack with `buffers` 16 KB buffers, as the cache set-up
    // leaves it: a stack of buffer addresses and the data region's memory id.
    void CarveDataBuffers(uint32_t buffers) {
        QM_ppFreeDataBufferStack = static_cast<uint32_t*>(Alloc(buffers * sizeof(uint32_t)));
        auto* data = static_cast<uint8_t*>(LowAlloc(static_cast<size_t>(buffers) * QM_DATA_BUFFER_SIZE,
                                                    QM_DATA_BUFFER_SIZE));
        allocations_.push_back(data);
        dataStart_ = QM_PtrToU32(data);
        dataEnd_ = dataStart_ + buffers * QM_DATA_BUFFER_SIZE;
        for (uint32_t i = 0; i < buffers; i++)
            QM_ppFreeDataBufferStack[i] = dataStart_ + i * QM_DATA_BUFFER_SIZE;
        QM_FreeDataBufferCount = buffers;
        QM_CacheBufMemoryId = kDataMemoryId;
    }

    // Takes blocks from the pool until `left` remain free.
    std::vector<QM_CoreIoc*> TakeUntilFree(uint32_t left) {
        std::vector<QM_CoreIoc*> taken;
        while (QM_FreeIocCount > left) taken.push_back(QM_GetIocNonBlocking(nullptr));
        return taken;
    }

    // A core block from the pool with a recording callback.
    QM_CoreIoc* Block() {
        QM_CoreIoc* b = QM_GetIocNonBlocking(nullptr);
        b->pCallback = Record;
        return b;
    }

    // A host request block (not from the pool).
    QM_Ioc* HostBlock(QM_IocCallback callback = Record, uint32_t sectors = 8) {
        auto* b = New<QM_Ioc>();
        b->IocCookie = QM_IOC_COOKIE;
        b->pCallback = callback;
        b->SectorCount = sectors;
        b->ReturnStatus = QM_STS_SUCCESS;
        return b;
    }

    static void Drain() { QM_DrainCallbackQueue(); }

    // Blocks waiting on the ready queue, head first.
    static std::vector<QM_Ioc*> ReadyQueue() {
        std::vector<QM_Ioc*> blocks;
        for (QM_Ioc* b = pCallbackReadyQueueHead; b != nullptr;
             b = b == pCallbackReadyQueueTail ? nullptr : b->pBlockedDownLink.get())
            blocks.push_back(b);
        return blocks;
    }

    QM_Init* init_ = nullptr;
    uint32_t dataStart_ = 0, dataEnd_ = 0;
    std::vector<void*> allocations_;
};

}  // namespace zd::test::runtime

#endif
