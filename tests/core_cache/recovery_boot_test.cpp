// Dirty lines across boots: each boot is a new process (the core bench's boots) on the same
// data region file, the stand-in of battery-backed memory.  A boot that crashes with dirty
// lines gives them back to the next; a region mapped elsewhere still finds them; the lines are
// written back to the array they belong to, wherever it now sits.
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "cache_fixture.h"
#include "zd/corebench.h"
#include "zd/lowmem.h"

namespace zd::test::cache {
namespace {

constexpr uint32_t kLines = 48;
constexpr uintptr_t kRegionAddress = zd::lowmem::kSimEnd - 0x2000000;
constexpr uintptr_t kMovedAddress = kRegionAddress - 0x101000;  // not a multiple of 16 KB away

struct Written {
    uint16_t slot;
    uint64_t sector;
    uint32_t count, tag;
};
const Written kWrites[] = {
    {3, 0, 128, 101}, {3, 300, 20, 102}, {3, 1000, 7, 103}, {3, 1003, 2, 104},  // mirror
    {4, 128, 9, 105}, {4, 250, 6, 106},  {4, 4096 + 64, 64, 107},               // stripe of two
};

// The cache bench inside a boot.
class BootBench : public CacheTest {
public:
    void TestBody() override {}
    void Up(void* region, uint32_t bytes, uint16_t mirrorSlot = 3) {
        SetUp();
        QM_CoreLogicalDevice* mirror = CachedArray(mirrorSlot, QM_RAID10N, 1, 2, 1u << 20);
        mirror->ID.DeviceID = 0xA003;  // the same array wherever it sits
        CachedArray(4, QM_RAID10N, 2, 1, 1u << 20);
        QM_ActiveBuffersLimitLower = 1000;  // nothing is written back unless the test asks
        SetUpCache(kLines, region, bytes);
    }
    void Down() { TearDown(); }
    using CacheTest::DataBytes;
    using CacheTest::ExpectImage;

    Shadow ShadowOf(uint16_t slot) {
        Shadow s;
        s.assign(1u << 20, kNeverWritten);
        for (const Written& w : kWrites)
            if (w.slot == slot) s.Set(w.sector, w.count, w.tag);
        return s;
    }
    void WriteAll() {
        for (const Written& w : kWrites) Write(w.slot, w.sector, w.count, w.tag);
    }
    // The restored lines hold what was written, and only that.
    void ExpectRestored(uint16_t mirrorSlot) {
        const Shadow mirror = ShadowOf(3), stripe = ShadowOf(4);
        EXPECT_EQ(QM_DirtyLru.Entries, 5u);
        for (const QM_CacheTag* t = QM_DirtyLru.pHead; t != nullptr; t = t->pLruDown) {
            for (uint32_t b = 0; b < 4; b++) {
                EXPECT_EQ(t->ValidMask[b], t->MiniTag.DirtyMask[b]);
                EXPECT_EQ(t->MiniTag.pBuffer[b] != 0, t->MiniTag.DirtyMask[b] != 0);
            }
            const uint16_t handle = t->MiniTag.Handle.Internal;
            EXPECT_TRUE(handle == 3 || handle == 4 || handle == mirrorSlot) << handle;
            ExpectCached(t, handle == 4 ? stripe : mirror);
        }
    }
    uint32_t MiniTagBuffer(const QM_CacheTag* t, uint32_t b) {
        return QM_U32ToPtr<QM_MiniTag>(QM_MiniTagStart + 48 * static_cast<uint32_t>(t - QM_CacheTagStart))->pBuffer[b];
    }
};

class RecoveryBoots : public testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/zd_cacheboot_XXXXXX";
        fd_ = mkstemp(name);
        ASSERT_GE(fd_, 0);
        unlink(name);
        ASSERT_EQ(ftruncate(fd_, BootBench::DataBytes(kLines)), 0);
    }
    void TearDown() override { close(fd_); }

    // One boot with the region file mapped at `at` (`bytes` of it), the cache set up over it.
    BootResult Boot(uintptr_t at, const std::function<void(BootBench&)>& body, uint32_t bytes = 0) {
        BenchOptions options;
        options.on_machine = false;  // the region sits where the machine's memory would
        const int fd = fd_;
        const uint32_t size = bytes != 0 ? bytes : BootBench::DataBytes(kLines);
        return RunBoot(
            [&, fd, size](CoreBench&) {
                const size_t mapped = (size + 4095) & ~size_t{4095};
                void* region = zd::lowmem::MapView(fd, 0, at, mapped);
                BootBench bench;
                bench.Up(region, size, slot_);
                body(bench);
                bench.Down();
            },
            options);
    }
    int fd_ = -1;
    uint16_t slot_ = 3;
};

void ExpectClean(const BootResult& r) { EXPECT_TRUE(r.Clean()) << r.exit_code << " " << r.signal; }

TEST_F(RecoveryBoots, DirtyLinesSurviveACrashAndAMove) {
    // Boot 1: a fresh region; dirty lines written; power lost.
    const BootResult crashed = Boot(kRegionAddress, [](BootBench& b) {
        EXPECT_EQ(CountPrinted("QM_InitDataAndCacheMemory() NO VALID COOKIE\n"), 1u);
        b.WriteAll();
        EXPECT_EQ(QM_DirtyLru.Entries, 5u);
        if (!testing::Test::HasFailure()) CrashBoot();
    });
    EXPECT_EQ(crashed.signal, SIGKILL);

    // Boot 2: the same address: the lines come back as they were; no mini tag rewritten.
    ExpectClean(Boot(kRegionAddress, [](BootBench& b) {
        EXPECT_EQ(CountPrinted("QM_InitDataAndCacheMemory() NO VALID COOKIE\n"), 0u);
        EXPECT_EQ(QM_CacheLost, 0u);
        b.ExpectRestored(3);
        for (const QM_CacheTag* t = QM_DirtyLru.pHead; t != nullptr; t = t->pLruDown)
            for (uint32_t s = 0; s < 4; s++) EXPECT_EQ(b.MiniTagBuffer(t, s), t->MiniTag.pBuffer[s]);
    }));

    // Boot 3: mapped elsewhere, the mirror now in slot 7 and slot 3 empty: every address moved
    // by the delta, the mini tags rewritten, and the lines written back to their own arrays.
    slot_ = 7;
    ExpectClean(Boot(kMovedAddress, [](BootBench& b) {
        b.ExpectRestored(7);
        for (const QM_CacheTag* t = QM_DirtyLru.pHead; t != nullptr; t = t->pLruDown)
            for (uint32_t s = 0; s < 4; s++) {
                const uint32_t a = t->MiniTag.pBuffer[s];
                if (a == 0) continue;
                EXPECT_GE(a, static_cast<uint32_t>(kMovedAddress));
                EXPECT_LT(a, static_cast<uint32_t>(kMovedAddress + BootBench::DataBytes(kLines)));
                EXPECT_EQ(b.MiniTagBuffer(t, s), a) << "mini tag rewritten";
            }
        CacheDriver::Enter([] { QM_RetireDirtyData(); });
        EXPECT_EQ(QM_DirtyLru.Entries, 0u) << "all written back";
        EXPECT_EQ(CountPrinted("Dirty Buffers No Device"), 0u);
        b.ExpectImage(7, 0, 1152, b.ShadowOf(3), 2);
        b.ExpectImage(4, 0, 4224, b.ShadowOf(4));
    }));

    // Boot 4: nothing dirty is left in the image.
    ExpectClean(Boot(kRegionAddress, [](BootBench&) {
        EXPECT_EQ(CountPrinted(">>>> NV Recovery Complete Restored 0 dirty buffers from 0 dirty tags <<<<\n"), 1u);
        EXPECT_EQ(QM_CacheLost, 0u) << "the image itself was valid";
    }));
}

// A region of another size: the image is cleared.
TEST_F(RecoveryBoots, RegionOfAnotherSizeIsCleared) {
    const BootResult crashed = Boot(kRegionAddress, [](BootBench& b) {
        b.WriteAll();
        if (!testing::Test::HasFailure()) CrashBoot();
    });
    EXPECT_EQ(crashed.signal, SIGKILL);
    const uint32_t bigger = BootBench::DataBytes(kLines) + 8192;
    ASSERT_EQ(ftruncate(fd_, bigger), 0);
    ExpectClean(Boot(
        kRegionAddress,
        [](BootBench&) {
            EXPECT_EQ(CountPrinted("NVRAM Valid Cookie but invalid size, CLEARING!!!\n"), 1u);
            EXPECT_EQ(CountPrinted(">>>> NV Recovery Complete Restored 0 dirty buffers from 0 dirty tags <<<<\n"), 1u);
            EXPECT_EQ(QM_DirtyLru.Entries, 0u);
            EXPECT_EQ(QM_CacheLost, 1u);
        },
        bigger));
}

}  // namespace
}  // namespace zd::test::cache
