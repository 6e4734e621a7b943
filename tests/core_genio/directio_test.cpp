// Direct I/O (mapped once, straight to the member) and the copy source's mirrored writes.
#include "genio_fixture.h"

namespace zd::test::genio {
namespace {

constexpr uint16_t kMirror = 5, kTarget = 6;
constexpr uint32_t kReadCache = QM_LD_CACHE_READ;

class DirectIo : public GenericIoTest {
protected:
    // A pool block of a caller in `state`, over a buffer of `count` sectors.
    QM_CoreIoc* Caller(uint16_t slot, uint32_t flags, uint64_t sector, uint32_t count, uint32_t state, uint32_t tag) {
        QM_CoreIoc* b = QM_GetIocNonBlocking(nullptr);
        b->LogicalDevHandle.Internal = slot;
        b->LogicalSector = sector;
        b->SectorCount = count;
        b->Flags = flags;
        b->State = state;
        b->pCallback = Completed;
        auto* data = static_cast<uint8_t*>(Alloc(count * kSectorBytes));
        std::memset(data, kUntouched, count * kSectorBytes);
        if (flags & QM_IOC_WRITE)
            for (uint32_t s = 0; s < count; s++) SectorPattern(tag, sector + s, data + s * kSectorBytes);
        b->AddrList.MemAddrCount = 1;
        b->AddrList.MemoryId = kDataMemoryId;
        b->AddrList.pAddr[0] = {QM_PtrToU32(data), count * kSectorBytes};
        b->pAddrList = &b->AddrList;
        buffers_[b] = data;
        return b;
    }
    static void Start(QM_IocCallback entry, QM_CoreIoc* b) { CacheDriver::Enter([&] { entry(b); }); }
    std::map<QM_CoreIoc*, uint8_t*> buffers_;
};

TEST_F(DirectIo, ArrayRequestGoesStraightToItsMemberAndRestoresTheCallersState) {
    Array(kMirror, QM_RAID10N, 1, 2, 1u << 20, kReadCache);
    struct Case {
        uint32_t state;  // the caller's own state, whatever it is
        uint32_t copy;
    };
    const Case cases[] = {{0, 0}, {2, 1}, {6, 0}, {21, 1}, {238, 0}};
    uint32_t tag = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        bus_.ClearLog();
        g_completed.clear();  // pool blocks come back at the same addresses
        QM_CoreIoc* w = Caller(kMirror, QM_IOC_WRITE, 300, 20, c.state, ++tag);
        w->CoreFlags = c.copy;
        Start(QM_StartDirectIo, w);
        ASSERT_EQ(CompletionsOf(w), 1u);
        EXPECT_EQ(w->ReturnStatus, QM_STS_SUCCESS);
        EXPECT_EQ(w->State, c.state);
        ASSERT_EQ(bus_.Log().size(), 1u);
        EXPECT_EQ(bus_.Log()[0].handle, ElementHandle(kMirror, 0, c.copy));
        shadow_[kMirror].Set(300, 20, tag);
        ExpectImage(kMirror, 300, 20, shadow_[kMirror], c.copy + 1, c.copy);
        QM_CoreIoc* r = Caller(kMirror, QM_IOC_READ, 300, 20, c.state, 0);
        r->CoreFlags = c.copy;
        Start(QM_StartDirectIo, r);
        ASSERT_EQ(CompletionsOf(r), 1u);
        EXPECT_EQ(r->ReturnStatus, QM_STS_SUCCESS);
        for (uint32_t s = 0; s < 20; s++) MatchesShadow(tag, 300 + s, buffers_[r] + s * kSectorBytes, "direct read");
        QM_FreeIoc(w);
        QM_FreeIoc(r);
    }
    EXPECT_EQ(QM_Stats.DirectIoActive, 0u);
}

TEST_F(DirectIo, MissingMemberOrFailedTransferGives25) {
    QM_CoreLogicalDevice* a = Array(kMirror, QM_RAID10N, 1, 2, 1u << 20, kReadCache);
    a->Element(0, 1)->ID.DeviceID = 0;
    QM_CoreIoc* b = Caller(kMirror, QM_IOC_WRITE, 10, 4, 77, 50);
    b->CoreFlags = 1;
    bus_.ClearLog();
    Start(QM_StartDirectIo, b);
    ASSERT_EQ(CompletionsOf(b), 1u);
    EXPECT_EQ(b->ReturnStatus, QM_STS_IO_ERROR);
    EXPECT_EQ(b->State, 77u);
    EXPECT_TRUE(bus_.Log().empty());

    bus_.Fail(ElementHandle(kMirror, 0, 0));
    QM_CoreIoc* f = Caller(kMirror, QM_IOC_READ, 10, 4, 5, 0);
    Start(QM_StartDirectIo, f);
    ASSERT_EQ(CompletionsOf(f), 1u);
    EXPECT_EQ(f->ReturnStatus, QM_STS_IO_ERROR);
    EXPECT_EQ(f->State, 5u);
    EXPECT_NE(a->Element(0, 0)->Flags & QM_CORE_LOG_ELEMENT_IO_FAILED, 0u) << "the drive error was reported";
    EXPECT_EQ(QM_Stats.DirectIoActive, 0u);
}

TEST_F(DirectIo, PhysicalRequestUsesTheBlocksOwnDisk) {
    Array(kMirror, QM_RAID10N, 1, 2, 1u << 20, kReadCache);
    QM_CoreIoc* b = Caller(kMirror, QM_IOC_WRITE, 0, 8, 3, 60);
    b->DevHandle.Internal = ElementHandle(kMirror, 0, 1);
    b->DevHandle.RoutingPath = 1;
    b->SectorStart = 30000;
    Start(QM_StartDirectPhysicalIo, b);
    ASSERT_EQ(CompletionsOf(b), 1u);
    EXPECT_EQ(b->ReturnStatus, QM_STS_SUCCESS);
    EXPECT_EQ(b->State, 3u);
    for (uint32_t s = 0; s < 8; s++) {
        const std::vector<uint8_t> got = bus_.Read(ElementHandle(kMirror, 0, 1), 30000 + s);
        MatchesShadow(60, s, got.data(), "disk");
    }
}

// A failed physical request fails the member on the disk it was addressed to, in the caller's
// array: not the member its logical position maps to (a zero write carries the disk's sector
// as its logical one, and an index that may name the other copy), nor one of the array whose
// request the pool block served last.
TEST_F(DirectIo, FailedPhysicalRequestFailsTheMemberOnItsDisk) {
    constexpr uint16_t kOther = 7;
    QM_CoreLogicalDevice* a = Array(kMirror, QM_RAID10N, 1, 2, 1u << 20, kReadCache);
    QM_CoreLogicalDevice* other = Array(kOther, QM_RAID10N, 1, 2, 1u << 20, kReadCache);
    constexpr uint32_t kFailed = QM_CORE_LOG_ELEMENT_IO_FAILED;
    struct Case {
        const char* name;
        uint32_t coreFlags;
        uint64_t logicalSector;
        uint32_t copy;  // the member whose disk fails
    };
    const Case cases[] = {
        {"zero write of copy 1", QM_CORE_IOC_TASK_CHILD, 30000, 1},
        {"zero write of copy 0", QM_CORE_IOC_TASK_CHILD | 1, 30000, 0},
        {"task-log row member", QM_COREFLAG_TRANSFORM_LOG_AREA, 900, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (QM_CoreLogicalDevice* d : {a, other})
            for (uint32_t e = 0; e < 2; e++) d->Element(0, e)->Flags &= ~kFailed;
        g_posted.clear();
        g_completed.clear();
        // The other array's request first: its sub-request goes back to the pool, to serve next.
        QM_CoreIoc* before = Caller(kOther, QM_IOC_READ, 10, 4, 0, 0);
        before->CoreFlags = c.copy;
        Start(QM_StartDirectIo, before);
        ASSERT_EQ(CompletionsOf(before), 1u);
        ASSERT_EQ(before->ReturnStatus, QM_STS_SUCCESS);

        const uint16_t disk = ElementHandle(kMirror, 0, c.copy);
        bus_.Fail(disk);
        QM_CoreIoc* b = Caller(kMirror, QM_IOC_WRITE, c.logicalSector, 8, 9, 61);
        b->CoreFlags = c.coreFlags;
        b->DevHandle = a->Element(0, c.copy)->ID.DeviceHandle;
        b->SectorStart = 30000;
        Start(QM_StartDirectPhysicalIo, b);
        bus_.Heal(disk);
        ASSERT_EQ(CompletionsOf(b), 1u);
        EXPECT_EQ(b->ReturnStatus, QM_STS_IO_ERROR);
        EXPECT_EQ(b->State, 9u);
        for (uint32_t e = 0; e < 2; e++) {
            EXPECT_EQ((a->Element(0, e)->Flags & kFailed) != 0, e == c.copy) << "member " << e;
            EXPECT_EQ(other->Element(0, e)->Flags & kFailed, 0u) << "the other array's member " << e;
        }
        EXPECT_EQ(PostedCount(1013), 1u) << "the drive failed, once";
        QM_FreeIoc(before);
        QM_FreeIoc(b);
    }
    EXPECT_EQ(QM_Stats.DirectIoActive, 0u);
}

// A copy source: writes reach source and target, reads only the source; a failing target
// ends the copy and the writes keep the source's status; without the link a write fails.
class MirrorCopy : public DirectIo {
protected:
    void SetUp() override {
        DirectIo::SetUp();
        source_ = Array(kMirror, QM_RAID10N, 1, 2, 1u << 20, kReadCache);
        target_ = Array(kTarget, QM_RAID10N, 2, 1, 1u << 20, kReadCache);
        source_->CopyLogicalDevice = target_;
        source_->CopyPartnerHandle = kTarget;
        QM_CoreLogicalDeviceDriverArray[kMirror].pStartIo = QM_StartMirrorIo;
    }
    QM_CoreLogicalDevice* source_ = nullptr;
    QM_CoreLogicalDevice* target_ = nullptr;
};

TEST_F(MirrorCopy, WritesReachBothArraysAndReadsOnlyTheSource) {
    ASSERT_EQ(WriteNow(kMirror, 500, 70, 71), QM_STS_SUCCESS);
    shadow_[kTarget].Set(500, 70, 71);
    ExpectImage(kMirror, 480, 128, shadow_[kMirror], 2);
    ExpectImage(kTarget, 480, 128, shadow_[kTarget]);
    bus_.ClearLog();
    ASSERT_EQ(ReadNow(kMirror, 490, 90), QM_STS_SUCCESS);
    for (const auto& r : bus_.Log()) EXPECT_NE(r.handle & 0xFF00, ElementHandle(kTarget, 0, 0) & 0xFF00);
}

TEST_F(MirrorCopy, FailingTargetKeepsTheSourcesStatus) {
    for (uint32_t s = 0; s < 2; s++) bus_.Fail(ElementHandle(kTarget, s, 0));
    QM_Ioc* r = Host(kMirror, QM_IOC_WRITE, 500, 70, 72);
    EXPECT_EQ(Run(r), QM_STS_SUCCESS);
    EXPECT_EQ(CompletionsOf(r), 1u);
    shadow_[kMirror].Set(500, 70, 72);
    ExpectImage(kMirror, 480, 128, shadow_[kMirror], 2);
    // And a failing source fails the request whatever the target did.
    for (uint32_t s = 0; s < 2; s++) bus_.Heal(ElementHandle(kTarget, s, 0));
    for (uint32_t e = 0; e < 2; e++) bus_.Fail(ElementHandle(kMirror, 0, e));
    EXPECT_EQ(Run(Host(kMirror, QM_IOC_WRITE, 500, 70, 73)), QM_STS_IO_ERROR);
    EXPECT_EQ(QM_ReservedIocCount, 0u);
}

// A target that fails a write ends the copy: its task is removed and the link with it; the write
// keeps the source's status and completes once.
TEST_F(MirrorCopy, FailingTargetEndsTheCopyTask) {
    const uint64_t from = source_->ID.DeviceID, to = target_->ID.DeviceID;
    for (QM_CoreLogicalDevice* a : {source_, target_}) {
        a->CopyFromID = from;
        a->CopyToID = to;
    }
    source_->TransformType = QM_TRANSFORM_COPY_SEGMENTS;
    for (uint32_t s = 0; s < 2; s++) bus_.Fail(ElementHandle(kTarget, s, 0));
    QM_Ioc* r = Host(kMirror, QM_IOC_WRITE, 500, 70, 76);
    EXPECT_EQ(Run(r), QM_STS_SUCCESS);
    EXPECT_EQ(CompletionsOf(r), 1u);
    EXPECT_EQ(source_->CopyLogicalDevice.get(), nullptr) << "the copy ended";
    EXPECT_EQ(source_->TransformType, 0u);
    EXPECT_EQ(target_->CopyFromID, 0u);
    EXPECT_EQ(QM_ReservedIocCount, 0u);
    shadow_[kMirror].Set(500, 70, 76);
    ExpectImage(kMirror, 480, 128, shadow_[kMirror], 2);
}

TEST_F(MirrorCopy, WriteAfterTheLinkIsGoneEndsWith10) {
    source_->CopyLogicalDevice = nullptr;
    bus_.ClearLog();
    EXPECT_EQ(Run(Host(kMirror, QM_IOC_WRITE, 500, 8, 74)), QM_STS_LOGICAL_DEVICE_NOT_FOUND);
    EXPECT_TRUE(bus_.Log().empty());
    EXPECT_EQ(ReadNow(kMirror, 0, 16), QM_STS_SUCCESS);
    source_->CopyLogicalDevice = target_;
    source_->CopyPartnerHandle = 0;
    EXPECT_EQ(Run(Host(kMirror, QM_IOC_WRITE, 500, 8, 75)), QM_STS_LOGICAL_DEVICE_NOT_FOUND);
    EXPECT_EQ(QM_ReservedIocCount, 0u);
}

}  // namespace
}  // namespace zd::test::genio
