// Bench for the core's own disk I/O: the configuration model bench plus a control-block pool,
// 16 KB data buffers, the platform's list mover and clear, and an image-backed lower bus.
#ifndef ZD_TESTS_CORE_CONFIG_IO_FIXTURE_H
#define ZD_TESTS_CORE_CONFIG_IO_FIXTURE_H

#include <algorithm>
#include <cstring>
#include <vector>

#include "config_fixture.h"
#include "qm_ioc.h"
#include "qm_simpleio.h"
#include "zd/addrlist_walk.h"
#include "zd/lowerbus_fixture.h"

namespace zd::test::config {

constexpr uint16_t kCpuMemoryId = 0x0101;
constexpr uint16_t kDataMemoryId = 0x0202;
constexpr uint32_t kPoolEntries = 320;
constexpr uint32_t kDataBuffers = 96;
constexpr uint32_t kSector = 512;

inline uint32_t BenchClear(uint64_t address, uint16_t, uint32_t bytes) {
    std::memset(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), 0, bytes);
    return 1;
}

// The platform's list mover: copies at once and completes the block through its callback.
inline uint32_t g_moves = 0;
inline uint32_t BenchMoveList(QM_Ioc* block) {
    const QM_MemMoveListCommand& c = block->pMiddleCommand->QM_MemMoveList;
    const uint64_t bytes = uint64_t{c.SectorCount} * kSector;
    std::vector<uint8_t> staging;
    staging.reserve(bytes);
    bool ok = zd::test::WalkAddrList(c.pSrcList, c.SrcElement, c.SrcOffset, bytes,
                        [&](uint8_t* p, uint64_t n) { staging.insert(staging.end(), p, p + n); });
    size_t at = 0;
    ok = ok && zd::test::WalkAddrList(c.pDstList, c.DstElement, c.DstOffset, bytes, [&](uint8_t* p, uint64_t n) {
             std::memcpy(p, staging.data() + at, n);
             at += n;
         });
    g_moves++;
    block->ReturnStatus = ok ? QM_STS_SUCCESS : QM_STS_FAILURE;
    block->pCallback(block);
    return 1;
}

inline void ResetRuntime() {
    pCallbackReadyQueueHead = pCallbackReadyQueueTail = nullptr;
    QM_CoreActive = 0;
    pIocWaitingQueueHead = pIocWaitingQueueTail = nullptr;
    pIocWaitingQueueHeadReserved = pIocWaitingQueueTailReserved = nullptr;
    pDataMemoryWaitingQueueHead = pDataMemoryWaitingQueueTail = nullptr;
    QM_Stats = QM_Stat{};
    QM_CleanLru = QM_Lru{};
    QM_DirtyLru = QM_Lru{};
    QM_ActiveBuffersLimitUpper = 1u << 20;
    QM_ActiveDataBufferLimit = 0;
}

class IoTest : public ConfigTest {
protected:
    void SetUp() override {
        ConfigTest::SetUp();
        ResetRuntime();
        g_moves = 0;
        init_->pMidMemClear = BenchClear;
        init_->pMidMemMoveList = BenchMoveList;
        QM_CpuMemoryId = kCpuMemoryId;
        bus_.Install(init_);

        const uint32_t eachIoc = 96 + QM_IOC_ENTRY_OVERHEAD;
        poolBytes_ = kPoolEntries * (eachIoc + 4);
        pool_ = LowAlloc(poolBytes_);
        auto* consumer = LowNew<QM_MemoryConsumer>();
        consumer->Kind = QM_MEMORY_CPU;
        consumer->Size = poolBytes_;
        consumer->pAddress = pool_;
        consumer->MemoryId = kCpuMemoryId;
        QM_InitIOCPoolMemory(consumer, eachIoc);
        LowFree(consumer);

        stack_ = static_cast<uint32_t*>(LowAlloc(kDataBuffers * sizeof(uint32_t)));
        data_ = LowAlloc(size_t{kDataBuffers} * QM_DATA_BUFFER_SIZE, QM_DATA_BUFFER_SIZE);
        QM_ppFreeDataBufferStack = stack_;
        for (uint32_t i = 0; i < kDataBuffers; i++)
            stack_[i] = QM_PtrToU32(static_cast<uint8_t*>(data_) + size_t{i} * QM_DATA_BUFFER_SIZE);
        QM_FreeDataBufferCount = kDataBuffers;
        QM_CacheBufMemoryId = kDataMemoryId;
        freeIocs_ = QM_FreeIocCount;
        heapFree_ = QM_CheckAvailableMemory();
    }

    void TearDown() override {
        for (void* p : buffers_) LowFree(p);
        LowFree(data_);
        LowFree(stack_);
        LowFree(pool_);
        QM_ppFreeDataBufferStack = nullptr;
        QM_FreeDataBufferCount = 0;
        ConfigTest::TearDown();
    }

    // Every resource went back where it came from.
    void ExpectAllReturned() {
        EXPECT_EQ(QM_FreeIocCount, freeIocs_);
        EXPECT_EQ(QM_FreeDataBufferCount, kDataBuffers);
        EXPECT_EQ(QM_Stats.SimpleIoActive, 0u);
        EXPECT_EQ(pCallbackReadyQueueHead, nullptr);
    }

    // A caller block from the pool that records its completion.
    QM_CoreIoc* Caller() {
        QM_CoreIoc* b = QM_GetIocNonBlocking(nullptr);
        b->pCallback = Done;
        b->State = 77;
        freeIocs_--;  // the test's own block
        return b;
    }
    void Release(QM_CoreIoc* b) {
        QM_FreeIoc(b);
        freeIocs_++;
    }

    static void Done(QM_Ioc* block) { g_done.push_back(static_cast<QM_CoreIoc*>(block)); }

    // Drains the ready queue and, in deferred mode, completes the bus until nothing is left.
    void Run() {
        QM_DrainCallbackQueue();
        while (bus_.Pending() != 0) {
            bus_.CompleteAll(newestFirst_);
            QM_DrainCallbackQueue();
        }
    }

    // A buffer in low memory, described by the block's own list in pieces of `piece` bytes;
    // further lists are chained behind the block's list when 17 elements do not suffice.
    uint8_t* Buffer(QM_CoreIoc* b, uint32_t bytes, uint32_t piece) {
        auto* p = static_cast<uint8_t*>(LowAlloc(bytes));
        buffers_.push_back(p);
        QM_AddrList* list = &b->AddrList;
        list->MemoryId = kCpuMemoryId;
        list->MemAddrCount = 0;
        list->pMoreAddr = nullptr;
        for (uint32_t at = 0; at < bytes; at += piece) {
            if (list->MemAddrCount == QM_ADDR_LIST_ELEMENTS) {
                auto* more = LowNew<QM_AddrList>();
                buffers_.push_back(more);
                more->MemoryId = kCpuMemoryId;
                list->pMoreAddr = more;
                list = more;
            }
            QM_AddrElement& e = list->pAddr[list->MemAddrCount++];
            e.PhysicalAddr = QM_PtrToU32(p + at);
            e.Size = std::min(piece, bytes - at);
        }
        b->pAddrList = &b->AddrList;
        b->AddrElement = 0;
        b->AddrOffset = 0;
        return p;
    }

    // Runs one internal request of the caller and returns its status.
    uint32_t Simple(QM_CoreIoc* b, uint16_t handle, uint32_t flags, uint64_t lba, uint32_t sectors,
                    uint16_t route = 1) {
        b->DevHandle = QM_Handle{};
        b->DevHandle.Internal = handle;
        b->DevHandle.RoutingPath = route;
        b->Flags = flags;
        b->SectorStart = lba;
        b->SectorCount = sectors;
        g_done.clear();
        QM_StartSimpleIO(b);
        Run();
        EXPECT_EQ(g_done.size(), 1u);
        return b->ReturnStatus;
    }

    // Runs a control-block operation on a caller block naming a disk.
    uint32_t Op(void (*op)(QM_CoreIoc*), uint16_t handle = 0, uint16_t route = 1) {
        QM_CoreIoc* b = Caller();
        b->DevHandle.Internal = handle;
        b->DevHandle.RoutingPath = route;
        g_done.clear();
        op(b);
        Run();
        EXPECT_EQ(g_done.size(), 1u);
        EXPECT_EQ(b->State, 77u);
        const uint32_t status = b->ReturnStatus;
        Release(b);
        return status;
    }

    static inline std::vector<QM_CoreIoc*> g_done;
    LowerBusFixture bus_;
    bool newestFirst_ = false;
    void* pool_ = nullptr;
    uint32_t poolBytes_ = 0;
    uint32_t* stack_ = nullptr;
    void* data_ = nullptr;
    uint32_t freeIocs_ = 0;
    uint32_t heapFree_ = 0;
    std::vector<void*> buffers_;
};

}  // namespace zd::test::config

#endif
