// Read errors of the generic path: another mirror copy is read and the bad copy rewritten from
// the good data; reads no copy can serve fail with the member's status; memory errors.
#include "genio_fixture.h"

namespace zd::test::genio {
namespace {

constexpr uint16_t kMirror = 5, kThree = 6, kStripe = 3;
constexpr uint32_t kNoCache = 0;
constexpr uint32_t kBothCaches = QM_LD_CACHE_READ | QM_LD_CACHE_WRITE;

class Recovery : public GenericIoTest {
protected:
    // Copy `copy` of [sector, sector + count) holds garbage, as a bad sector would.
    void Spoil(uint16_t slot, uint64_t sector, uint32_t count, uint32_t copy) {
        for (uint32_t s = 0; s < count; s++) {
            const auto [member, physical] = Place(slot, sector + s, copy);
            bus_.Write(member, physical, std::vector<uint8_t>(kSectorBytes, 0xEE));
        }
    }
    static bool Rewritten(const BusLog& log, uint16_t handle) {
        for (const auto& r : log)
            if (r.handle == handle && (r.flags & QM_IOC_WRITE) && (r.flags & QM_IOC_FORCE_BBR)) return true;
        return false;
    }
};

// A media error on copy 0: the data comes from copy 1 and copy 0 is rewritten, whether the read
// goes through the cache, around it, or finds dirty data of the line to merge.
TEST_F(Recovery, MediaErrorIsServedFromTheOtherCopyAndTheBadCopyRewritten) {
    struct Case {
        uint32_t cache;
        const char* point;
        bool dirtyLine;
        const char* remapped;
    };
    const Case cases[] = {
        {kBothCaches, "BBR_QM_GenericIoTransferBufferedReadData", false,
         "QM_GenericIoTransferBufferedReadData(READ) REMAPPED media error dev:"},
        {kNoCache, "BBR_QM_GenericIoFinishIoUnbuffered", false,
         "QM_GenericIoTransferBufferedReadData(READ) REMAPPED media error dev:"},
        {kBothCaches, "BBR_QM_GenericIoMergeDirtyData", true,
         "QM_GenericIoMergeDirtyData(READ) REMAPPED media error dev:"},
    };
    QM_CoreLogicalDevice* a = Array(kMirror, QM_RAID10N, 1, 2, 1u << 20, kNoCache);
    a->PreferReadElement = 1;  // reads start on copy 0
    uint64_t line = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.point);
        line += 128;
        a->Cache = c.cache;
        if (c.dirtyLine) {
            ASSERT_EQ(WriteNow(kMirror, line + 10, 5, 21), QM_STS_SUCCESS);
        }
        Spoil(kMirror, line, 128, 0);
        Arm(QM_FORCE_ERROR_BBR, c.point, 1, ElementHandle(kMirror, 0, 0));
        g_printed.clear();
        bus_.ClearLog();
        ASSERT_EQ(ReadNow(kMirror, line, 128), QM_STS_SUCCESS);
        EXPECT_TRUE(Rewritten(bus_.Log(), ElementHandle(kMirror, 0, 0)));
        EXPECT_EQ(CountPrinted(c.remapped), 1u);
        // The whole line is rewritten on copy 0 at its own place.
        const auto [bad, at] = Place(kMirror, line, 0);
        const std::string where = std::to_string(bad) + " " + std::to_string(line) + " " + std::to_string(at);
        char writing[160], success[160];
        std::snprintf(writing, sizeof writing, "QM_GenericIoAttemptBBRFinishRead(WRITING) dev:%u lblk:%u pblk:%u size:128\n",
                      unsigned{bad}, unsigned(line), unsigned(at));
        std::snprintf(success, sizeof success, "QM_GenericIoAttemptBBRFinishWrite() BBR Success dev:%u Lblk:%u Pblk:%u size:128\n",
                      unsigned{bad}, unsigned(line), unsigned(at));
        EXPECT_EQ(CountPrinted(writing), 1u) << where;
        EXPECT_EQ(CountPrinted(success), 1u) << where;
        EXPECT_EQ(a->Element(0, 0)->Flags & QM_CORE_LOG_ELEMENT_IO_FAILED, 0u) << "a media error fails no member";
        // The rewritten copy holds the data again (the dirty sectors reach it with the write-back).
        Shadow onDisk;
        onDisk.assign(1u << 20, kNeverWritten);
        onDisk.Set(0, 1024, kOld);
        ExpectImage(kMirror, line, 128, onDisk, 1);
    }
    ExpectBuffersAccounted();
}

// A parity array's member fails under a read that goes around the cache (nothing knew it had
// failed): the read turns into a buffered one and is rebuilt from the rest of the row; the member
// is failed.  Also for a one-time media error, which fails no member.
TEST_F(Recovery, ParityMemberFailingUnderABypassReadIsRebuilt) {
    constexpr uint64_t kRow = 384;  // row 1 of a 1x4: three data chunks
    struct Case {
        uint16_t slot;
        uint32_t status;
    };
    for (const Case c : {Case{4, QM_STS_IO_ERROR}, Case{7, QM_STS_MEDIA_ERROR}}) {
        SCOPED_TRACE(c.status);
        QM_CoreLogicalDevice* a = Array(c.slot, QM_RAID50, 1, 4, 1u << 18, kNoCache);
        ASSERT_EQ(WriteNow(c.slot, kRow, 384, 31), QM_STS_SUCCESS) << "a whole stripe";
        QM_CoreIoc* where = MapBlock(c.slot, kRow + 128, QM_IOC_READ, 0);  // data chunk 1
        ASSERT_EQ(a->pLogicalToPhysical(where), 0u);
        const uint16_t member = where->DevHandle.Internal;
        if (c.status == QM_STS_IO_ERROR)
            bus_.Fail(member);
        else
            bus_.FailRange(member, where->SectorStart + 10, 1, c.status);
        g_printed.clear();
        ASSERT_EQ(ReadNow(c.slot, kRow + 128, 128), QM_STS_SUCCESS);
        EXPECT_EQ(CountPrinted("FAIL at QM_GenericIoFinishIoUnbuffered() dev:"), 1u);
        EXPECT_EQ(CountPrinted(">>>>>>> ERROR ReturnStatus:"), 0u);
        QM_CoreLogicalElement* failed = nullptr;
        for (uint32_t e = 0; e < 4; e++)
            if (a->Element(0, e)->ID.DeviceHandle.Internal == member) failed = a->Element(0, e);
        ASSERT_NE(failed, nullptr);
        EXPECT_EQ((failed->Flags & QM_CORE_LOG_ELEMENT_IO_FAILED) != 0, c.status == QM_STS_IO_ERROR);
        bus_.Heal(member);
    }
    ExpectBuffersAccounted();
}

// The rewrite of the bad copy fails: the read still succeeds with the good copy's data and the
// bad copy gets the drive error.
TEST_F(Recovery, FailedRewriteKeepsTheGoodRead) {
    QM_CoreLogicalDevice* a = Array(kMirror, QM_RAID10N, 1, 2, 1u << 20, kBothCaches);
    a->PreferReadElement = 1;
    Arm(QM_FORCE_ERROR_BBR, "BBR_QM_GenericIoTransferBufferedReadData", 1, ElementHandle(kMirror, 0, 0));
    Arm(QM_FORCE_ERROR_PLAIN, "QM_GenericIoAttemptBBRFinishWrite", 1, ElementHandle(kMirror, 0, 0));
    ASSERT_EQ(ReadNow(kMirror, 290, 20), QM_STS_SUCCESS);
    EXPECT_EQ(CountPrinted("QM_GenericIoAttemptBBRFinishWrite() BBR Failed"), 1u);
    EXPECT_EQ(CountPrinted(">>>>>>> ERROR ReturnStatus:"), 0u);
    EXPECT_NE(a->Element(0, 0)->Flags & QM_CORE_LOG_ELEMENT_IO_FAILED, 0u);
    EXPECT_EQ(a->Element(0, 1)->Flags & QM_CORE_LOG_ELEMENT_IO_FAILED, 0u);
    ExpectBuffersAccounted();
}

// No other copy maps: the read ends with what the member answered.
TEST_F(Recovery, ReadNoCopyCanServeEndsWithTheMembersStatus) {
    struct Case {
        uint32_t cache;
        uint32_t status;
    };
    const Case cases[] = {{kBothCaches, QM_STS_MEDIA_ERROR}, {kBothCaches, QM_STS_IO_ERROR}, {kNoCache, QM_STS_IO_ERROR}};
    QM_CoreLogicalDevice* a = Array(kThree, QM_RAID10N, 1, 3, 1u << 20, kNoCache);
    for (uint32_t e : {1u, 2u}) a->Element(0, e)->ID.DeviceID = 0;  // missing
    const auto [member, physical] = Place(kThree, 500, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.cache) + " " + std::to_string(c.status));
        a->Cache = c.cache;
        a->Element(0, 0)->Flags = 0;
        a->State = QM_LOGICAL_STATE_NORMAL;
        bus_.FailRange(member, physical, 1, c.status);
        QM_Ioc* r = Host(kThree, QM_IOC_READ, 480, 40);
        // Around the cache a failed set ends with 25; through it with the member's status.
        EXPECT_EQ(Run(r), c.cache == kNoCache ? QM_STS_IO_ERROR : c.status);
        EXPECT_EQ(CountPrinted(">>>>>>> ERROR ReturnStatus:"), 1u);
        g_printed.clear();
        bus_.Heal(member);
    }
    ExpectBuffersAccounted();
}

// Every copy failing to read: 25, the host buffer never holds wrong data as success.
TEST_F(Recovery, EveryCopyFailingFailsTheRead) {
    Array(kMirror, QM_RAID10N, 1, 2, 1u << 20, kBothCaches);
    for (uint32_t c = 0; c < 2; c++) {
        const auto [member, physical] = Place(kMirror, 64, c);
        bus_.FailRange(member, physical, 4);
    }
    EXPECT_EQ(Run(Host(kMirror, QM_IOC_READ, 60, 10)), QM_STS_IO_ERROR);
    EXPECT_EQ(CountPrinted("FAIL at QM_GenericIoTransferBufferedReadData() dev:"), 2u);
    ExpectBuffersAccounted();
}

// Memory errors of the copies between host and cache: the request ends with 57, a write-back
// copy leaves nothing dirty, a write-through copy writes nothing.
TEST_F(Recovery, MemoryErrorsEndWith57AndLeaveNothingBehind) {
    struct Case {
        uint32_t cache;
        uint32_t externalMode;
        uint32_t flags;
        const char* point;
    };
    const Case cases[] = {
        {kBothCaches, 0, QM_IOC_WRITE, "MEM_QM_GenericIoFinishIoCachedWrite"},
        {QM_LD_CACHE_READ, 1, QM_IOC_WRITE, "MEM_QM_GenericIoWriteDataBuffered"},
        {kBothCaches, 0, QM_IOC_READ, "MEM_QM_GenericIoFinishIoBufferedRead"},
    };
    QM_CoreLogicalDevice* a = Array(kStripe, QM_RAID10N, 2, 1, 1u << 20, kNoCache);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.point);
        a->Cache = c.cache;
        init_->UseExternalMode = c.externalMode;
        init_->UseInternalMode = 1 - c.externalMode;
        Arm(QM_FORCE_ERROR_MEM, c.point, 1, 0);
        bus_.ClearLog();
        EXPECT_EQ(Run(Host(kStripe, c.flags, 200, 30, 31)), QM_STS_MEMORY_ERROR);
        EXPECT_TRUE(Of(bus_.Log(), QM_IOC_WRITE).empty());
        EXPECT_EQ(QM_DirtyLru.Entries, 0u);
        EXPECT_EQ(ReadNow(kStripe, 190, 50), QM_STS_SUCCESS);
    }
    ExpectBuffersAccounted();
}

}  // namespace
}  // namespace zd::test::genio
