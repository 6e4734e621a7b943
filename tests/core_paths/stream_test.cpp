// Sequential streams: detection of consecutive reads, the read-ahead they start and where it
// stops.
#include <gtest/gtest.h>

#include "../core_cache/cache_fixture.h"
#include "qm_genio.h"
#include "qm_stream.h"

namespace zd::test::paths {
namespace {

using namespace zd::test::cache;

constexpr uint16_t kSlot = 3;
constexpr uint64_t kCapacity = 100000;

class StreamTest : public CacheTest {
protected:
    void SetUp() override {
        CacheTest::SetUp();
        SetUpCache(64);
        QM_DoStream = 1;
        QM_ConsecutiveStream = 0;
        array_ = CachedArray(kSlot, QM_RAID10N, 1, 2, kCapacity);
    }
    QM_CoreIoc* Read(uint64_t sector, uint32_t count = 8) {
        QM_CoreIoc* r = QM_GetIocNonBlocking(nullptr);
        r->DevHandle.Internal = kSlot;
        r->pLogicalDevice = array_;
        r->SectorStart = sector;
        r->SectorCount = count;
        r->Flags = QM_IOC_READ;
        return r;
    }
    // A host read reported to the detector and, with a stream, asked for read-ahead; the lines
    // read ahead (blocks left on the ready queue for the generic path) are returned and given back.
    std::vector<uint64_t> HostRead(uint64_t sector, uint32_t count = 8, uint32_t* streamCount = nullptr) {
        QM_CoreIoc* r = Read(sector, count);
        r->pStream = QM_DoStreamCheck(r);
        if (streamCount != nullptr) *streamCount = r->pStream ? r->pStream->Count : 0;
        if (r->pStream) QM_DoStreamActivate(r);
        std::vector<uint64_t> lines;
        for (QM_Ioc* b = pCallbackReadyQueueHead; b != nullptr; b = b->pBlockedDownLink) {
            auto* p = static_cast<QM_CoreIoc*>(b);
            if (b->pCallback.get() == QM_GenericIoGenChild) {
                EXPECT_EQ(b->Flags, QM_IOC_READ | QM_IOC_STREAM_READ);
                EXPECT_EQ(b->SectorCount, 128u);
                EXPECT_EQ(p->pStream.get(), r->pStream.get());
                EXPECT_EQ(b->pExternalIoc.get(), nullptr);
                lines.push_back(b->SectorStart);
            }
            if (b == pCallbackReadyQueueTail) break;
        }
        CacheDriver::Enter([] {});
        QM_FreeIoc(r);
        return lines;
    }
    QM_CoreLogicalDevice* array_ = nullptr;
};

TEST_F(StreamTest, FifthConsecutiveReadStartsReadAheadTwoLinesAtATime) {
    const uint32_t freeBefore = QM_FreeIocCount;
    for (uint32_t i = 0; i < 4; i++) {
        uint32_t count = 0;
        EXPECT_TRUE(HostRead(8 * i, 8, &count).empty()) << i;
        EXPECT_EQ(count, i + 1);
    }
    EXPECT_EQ(HostRead(32), (std::vector<uint64_t>{0, 128}));
    // 256 - 40 + 8 = 224 sectors ahead: two more lines.
    EXPECT_EQ(HostRead(40), (std::vector<uint64_t>{256, 384}));
    // Now 512 - 48 + 8 = 472: still within 511.
    EXPECT_EQ(HostRead(48), (std::vector<uint64_t>{512, 640}));
    // 768 - 56 + 8 = 720: far enough ahead.
    EXPECT_TRUE(HostRead(56).empty());
    EXPECT_EQ(QM_Stats.StreamPrefetches, 6u);
    EXPECT_EQ(QM_FreeIocCount, freeBefore);
}

TEST_F(StreamTest, NoReadAheadWithin256SectorsOfTheEnd) {
    const uint64_t start = kCapacity - 256 - 32;
    for (uint32_t i = 0; i < 4; i++) EXPECT_TRUE(HostRead(start + 8 * i).empty());
    EXPECT_TRUE(HostRead(start + 32).empty());  // 256 from the end
    EXPECT_EQ(QM_Stats.StreamPrefetches, 0u);
    // One sector further from the end it does.
    const uint64_t earlier = kCapacity - 257 - 32;
    for (uint32_t i = 0; i < 4; i++) HostRead(earlier + 8 * i);
    EXPECT_FALSE(HostRead(earlier + 32).empty());
}

TEST_F(StreamTest, NoStreamWhenStreamsAreOffOrTheArrayHasATarget) {
    QM_DoStream = 0;
    QM_CoreIoc* r = Read(0);
    EXPECT_EQ(QM_DoStreamCheck(r), nullptr);
    EXPECT_EQ(QM_Stats.StreamReadLookups, 0u);
    QM_DoStream = 1;
    array_->TransformLogicalDevice = MakeArray(9, QM_RAID10N, 1, 2, kCapacity, kMemberSectors, false);
    EXPECT_EQ(QM_DoStreamCheck(r), nullptr);
    array_->TransformLogicalDevice = nullptr;
    EXPECT_NE(QM_DoStreamCheck(r), nullptr);
    EXPECT_EQ(QM_Stats.StreamReadLookups, 1u);
}

TEST_F(StreamTest, SixtyFifthInterleavedStreamEvictsTheLeastRecentlyContinued) {
    for (uint32_t i = 0; i < 65; i++) HostRead(5000 + 1000ull * i);
    uint32_t count = 0;
    HostRead(6000 + 8, 8, &count);  // the second is still tracked
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(QM_Stats.StreamHits, 1u);
    HostRead(5000 + 8, 8, &count);  // the first was evicted: this starts afresh
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(QM_Stats.StreamHits, 1u);
}

TEST_F(StreamTest, NoReadAheadWhenControlBlocksAreShort) {
    for (uint32_t i = 0; i < 4; i++) HostRead(8 * i);
    std::vector<QM_CoreIoc*> held;
    while (QM_FreeIocCount > 5) held.push_back(QM_GetIocNonBlocking(nullptr));
    // The read's own block leaves 4 free.
    EXPECT_TRUE(HostRead(32).empty());
    for (QM_CoreIoc* b : held) QM_FreeIoc(b);
    EXPECT_FALSE(HostRead(40).empty());
}

TEST_F(StreamTest, OfflineArrayGivesTheReadAheadBlockBack) {
    for (uint32_t i = 0; i < 4; i++) HostRead(8 * i);
    array_->State = QM_LOGICAL_STATE_OFFLINE;
    const uint32_t freeBefore = QM_FreeIocCount;
    EXPECT_TRUE(HostRead(32).empty());
    EXPECT_EQ(QM_Stats.StreamPrefetches, 1u);  // one attempt, no second
    EXPECT_EQ(QM_FreeIocCount, freeBefore);
}

}  // namespace
}  // namespace zd::test::paths
