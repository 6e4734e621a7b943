// The I/O log of the write paths over log memory that survives a restart: a mirror write names
// its region in an entry while its copies are written and gives the entry back when it ends, on
// the host write and on the write-back of cached lines; a full log lets writes go on unlogged.
#include <algorithm>
#include <string>

#include "genio_fixture.h"
#include "qm_heap.h"
#include "qm_log.h"
#include "zd/lowstack.h"

namespace zd::test::genio {
namespace {

constexpr uint16_t kMirror = 5, kStripe = 3;
constexpr uint32_t kReadCache = QM_LD_CACHE_READ;
constexpr uint32_t kBothCaches = QM_LD_CACHE_READ | QM_LD_CACHE_WRITE;
constexpr uint32_t kLogBytes = 64 * 1024;
constexpr uint16_t kLogMemoryId = 0x0707;
constexpr uint32_t kHeapBytes = 64 * 1024;

class IoLogTest : public GenericIoTest {
protected:
    void SetUp() override {
        GenericIoTest::SetUp();
        ForgetLogs();
        // The log keeps its header and stacks in the core heap.
        QM_MemInit(Alloc(kHeapBytes), kHeapBytes);
        log_ = New<QM_MemoryConsumer>();
        log_->Kind = QM_MEMORY_STATIC;
        log_->Size = kLogBytes;
        log_->pAddress = Alloc(kLogBytes);
        log_->MemoryId = kLogMemoryId;
        init_->StaticMemory.MemoryId = kLogMemoryId;  // the region outlives a restart
        ASSERT_EQ(QM_InitLoggingMemory(log_), 0u);
        ASSERT_EQ(QM_DoLogIos, 1u);
        free_ = QM_IoLogStack.StackEntries;
        ASSERT_GT(free_, 0u);
    }
    void TearDown() override {
        ForgetLogs();
        QM_MemInit(nullptr, 0);
        GenericIoTest::TearDown();
    }
    // The log globals point into this test's heap: the next test starts without them.
    static void ForgetLogs() {
        QM_pLocalLogMemoryHeader = nullptr;
        QM_IoLogStackPtr = QM_TaskLogStackPtr = QM_EventLogStackPtr = nullptr;
        QM_IoLogStack = QM_TaskLogStack = QM_EventLogStack = QM_LogStack{};
        QM_DoLogIos = QM_LogMemoryIsNV = 0;
    }

    // The entries of the region that name a write (a non-zero count).
    std::vector<QM_IoLog> Named() const {
        std::vector<QM_IoLog> out;
        const QM_LogRegion& r = QM_pLocalLogMemoryHeader->IoLog;
        const auto* entries = QM_U32ToPtr<const QM_IoLog>(r.Address);
        for (uint32_t i = 0; i < r.EntryCount; i++)
            if (entries[i].SectorCount != 0) out.push_back(entries[i]);
        return out;
    }
    // The status request r completed with, or 0 when it has not.
    static uint32_t CompletionOf(const QM_Ioc* r) {
        for (const auto& c : g_completed)
            if (c.block == r) return c.status;
        return 0;
    }
    // Completes what the bus holds and writes back the cache; the most entries held while member
    // writes were outstanding in held_.
    void Settle() {
        for (int i = 0; i < 20 && (QM_DirtyLru.Entries != 0 || bus_.Pending() != 0); i++)
            CacheDriver::Enter([&] {
                held_ = std::max(held_, free_ - QM_IoLogStack.StackEntries);
                bus_.CompleteAll();
                ExpireDelays();
            });
    }

    QM_MemoryConsumer* log_ = nullptr;
    uint32_t free_ = 0;
    uint32_t held_ = 0;
};

TEST_F(IoLogTest, MirrorWriteNamesItsRegionUntilItsCopiesAreWritten) {
    // The core keeps addresses of its stack objects: it runs on a stack in low memory.
    RunOnLowStack([&] {
        const QM_CoreLogicalDevice* a = Array(kMirror, QM_RAID10N, 1, 2, 1u << 20, kReadCache);
        bus_.SetDeferred(true);
        QM_Ioc* r = Host(kMirror, QM_IOC_WRITE, 40, 16, 7);
        CacheDriver::Enter([&] { QM_PerformIo(r); });
        ASSERT_GT(bus_.Pending(), 0u);
        const std::vector<QM_IoLog> named = Named();
        ASSERT_EQ(named.size(), 1u);
        // Packed 64-bit fields are compared as copies.
        EXPECT_EQ(uint64_t{named[0].LogicalDeviceID}, uint64_t{a->ID.DeviceID});
        EXPECT_EQ(uint64_t{named[0].SectorStart}, 40u);
        EXPECT_EQ(named[0].SectorCount, 16u);
        EXPECT_EQ(QM_IoLogStack.StackEntries, free_ - 1);
        Settle();
        ASSERT_FALSE(g_completed.empty());
        EXPECT_EQ(g_completed.back().block, r);
        EXPECT_EQ(g_completed.back().status, QM_STS_SUCCESS);
        shadow_[kMirror].Set(40, 16, 7);
        EXPECT_TRUE(Named().empty());
        EXPECT_EQ(QM_IoLogStack.StackEntries, free_);
        ExpectImage(kMirror, 0, 128, shadow_[kMirror], 2);
    });
}

// More writes than the log has entries, through each write path: every one succeeds, and once
// the writes (and the write-back of what they left in the cache) are done, every entry is free
// and none names a region.
TEST_F(IoLogTest, EveryEntryComesBackOnceTheWritesAreDone) {
    // The core keeps addresses of its stack objects: it runs on a stack in low memory.
    RunOnLowStack([&] {
        struct Case {
            const char* name;
            uint16_t slot;
            uint32_t type, sets, copies, cache;
        };
        const Case cases[] = {
            {"mirror, write-through", kMirror, QM_RAID10N, 1, 2, kReadCache},
            {"mirror, write-back", kMirror, QM_RAID10N, 1, 2, kBothCaches},
            {"stripe set: not logged", kStripe, QM_RAID10N, 2, 1, kReadCache},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            QM_CoreLogicalDevice* a = Array(c.slot, c.type, c.sets, c.copies, 1u << 20, c.cache, 0);
            held_ = 0;
            bus_.SetDeferred(true);
            constexpr uint32_t kBatch = 8;  // writes in flight together, on sectors of their own
            for (uint32_t i = 0; i < free_ + 16; i += kBatch) {
                std::vector<std::pair<QM_Ioc*, uint32_t>> batch;
                for (uint32_t k = i; k < i + kBatch; k++) {
                    QM_Ioc* r = Host(c.slot, QM_IOC_WRITE, (uint64_t{k} * 8) % 8192, 8, 1000 + k);
                    batch.emplace_back(r, k);
                    CacheDriver::Enter([&] { QM_PerformIo(r); });
                }
                Settle();
                for (const auto& [r, k] : batch) {
                    ASSERT_EQ(CompletionOf(r), QM_STS_SUCCESS) << k;
                    shadow_[c.slot].Set((uint64_t{k} * 8) % 8192, 8, 1000 + k);
                }
            }
            bus_.SetDeferred(false);
            Settle();
            EXPECT_EQ(QM_IoLogStack.StackEntries, free_);
            EXPECT_TRUE(Named().empty());
            EXPECT_EQ(held_ == 0, c.copies == 1) << "only writes with copies to keep in step are logged";
            ExpectImage(c.slot, 0, 8192, shadow_[c.slot], c.copies);
            ExpectBuffersAccounted();
            QM_CoreLogicalDeviceArray[c.slot] = nullptr;
            (void)a;
        }
    });
}

// With every entry taken, a write is not logged and still goes through; entries given back are
// used again.
TEST_F(IoLogTest, FullLogLetsWritesGoOnUnlogged) {
    // The core keeps addresses of its stack objects: it runs on a stack in low memory.
    RunOnLowStack([&] {
        Array(kMirror, QM_RAID10N, 1, 2, 1u << 20, kReadCache);
        std::vector<QM_IoLog*> taken;
        for (QM_IoLog* e = QM_GetIoLog(); e != nullptr; e = QM_GetIoLog()) taken.push_back(e);
        ASSERT_EQ(taken.size(), free_);
        ASSERT_EQ(WriteNow(kMirror, 64, 8, 3), QM_STS_SUCCESS);
        EXPECT_TRUE(Named().empty());
        EXPECT_EQ(QM_IoLogStack.StackEntries, 0u);
        QM_FreeIoLog(taken.back());
        taken.pop_back();
        bus_.SetDeferred(true);
        QM_Ioc* r = Host(kMirror, QM_IOC_WRITE, 96, 4, 4);
        CacheDriver::Enter([&] { QM_PerformIo(r); });
        EXPECT_EQ(Named().size(), 1u);
        Settle();
        shadow_[kMirror].Set(96, 4, 4);
        EXPECT_TRUE(Named().empty());
        EXPECT_EQ(QM_IoLogStack.StackEntries, 1u);
        for (QM_IoLog* e : taken) QM_FreeIoLog(e);
        EXPECT_EQ(QM_IoLogStack.StackEntries, free_);
        ExpectImage(kMirror, 0, 128, shadow_[kMirror], 2);
    });
}

}  // namespace
}  // namespace zd::test::genio
