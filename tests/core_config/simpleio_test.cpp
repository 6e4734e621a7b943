// The core's internal I/O: single and multiple requests against image-backed disks.
#include "io_fixture.h"

namespace zd::test::config {
namespace {

constexpr uint16_t kDisk = 4;
// Roomy enough for every range used below; the highest ends at sector 6000 (5000 + 1000).
constexpr uint64_t kSectors = 200000;

class SimpleIo : public IoTest {
protected:
    void SetUp() override {
        IoTest::SetUp();
        bus_.AddDisk(kDisk, kSectors);
    }

    // Bytes that differ per sector and per byte.
    static std::vector<uint8_t> Pattern(uint32_t sectors, uint8_t seed) {
        std::vector<uint8_t> v(size_t{sectors} * kSector);
        // The cast keeps the sum modulo 256. With 512-byte sectors i * 7 alone would start over
        // identically in each sector, so i / kSector shifts it by one: with seed 3, sector 0
        // begins with 3 and sector 1 with 4.
        for (size_t i = 0; i < v.size(); i++) v[i] = static_cast<uint8_t>(seed + i * 7 + i / kSector);
        return v;
    }
};

struct SizeCase {
    uint32_t sectors;
    uint32_t piece;  // bytes per element of the caller's list
    // Sectors divided by 256, rounded up; the caller's piece size has no influence on it.
    uint32_t lowerRequests;
};

class Sizes : public SimpleIo, public ::testing::WithParamInterface<SizeCase> {};

// Writes through the core, checks the image directly, then reads the same range back through a
// second request, so a write error can't be hidden by a matching read error.
TEST_P(Sizes, WriteThenReadTheImage) {
    const SizeCase c = GetParam();
    // Starts at 1001, 1256, 1257 or 2000, none a multiple of 256. Splitting counts from the start
    // of the request: 256 sectors from 1256 still go down as one.
    const uint64_t lba = 1000 + c.sectors;
    bus_.SetDeferred(true);
    const std::vector<uint8_t> data = Pattern(c.sectors, static_cast<uint8_t>(c.sectors));

    QM_CoreIoc* w = Caller();
    uint8_t* out = Buffer(w, c.sectors * kSector, c.piece);
    std::memcpy(out, data.data(), data.size());
    EXPECT_EQ(Simple(w, kDisk, QM_IOC_WRITE | QM_IOC_CONFIG_IO, lba, c.sectors), QM_STS_SUCCESS);
    EXPECT_EQ(w->State, 77u);
    // This reads the image without going through the core and adds nothing to the log, so the
    // request count checked next stays exact.
    EXPECT_EQ(bus_.Read(kDisk, lba, c.sectors), data);
    // The pieces went to the bus together, each at most 256 sectors.
    ASSERT_EQ(bus_.Log().size(), c.lowerRequests);
    EXPECT_EQ(bus_.MaxOutstanding(), c.lowerRequests);
    // Walks the log to show the pieces adjoin without gap or overlap: 257 sectors from 1257 give
    // 1257 (256 sectors), then 1513 (1 sector), ending at 1514. The log is in completion order, so
    // newestFirst_ must stay unset here.
    uint64_t next = lba;
    for (const auto& r : bus_.Log()) {
        EXPECT_EQ(r.sector, next);
        EXPECT_LE(r.count, 256u);
        EXPECT_EQ(r.routingPath, 0u);  // the route was consumed on the way down
        next += r.count;
    }
    EXPECT_EQ(next, lba + c.sectors);
    Release(w);

    QM_CoreIoc* r = Caller();
    uint8_t* in = Buffer(r, c.sectors * kSector, c.piece);
    EXPECT_EQ(Simple(r, kDisk, QM_IOC_READ | QM_IOC_CONFIG_IO, lba, c.sectors), QM_STS_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(in, in + data.size()), data);
    Release(r);
    ExpectAllReturned();
    // Compared only after both requests are released, when free memory must be back at the
    // fixture's starting value.
    EXPECT_EQ(QM_CheckAvailableMemory(), heapFree_);
}

// Covers one sector, exactly the 256 limit and one past it. 131584 bytes is one element spanning
// both lower requests; 3 * 4096 + 512 is 25 sectors, which doesn't divide 256, so elements
// straddle the piece borders.
INSTANTIATE_TEST_SUITE_P(Lengths, Sizes,
                         ::testing::Values(SizeCase{1, 512, 1}, SizeCase{256, 4096, 1}, SizeCase{257, 131584, 2},
                                           SizeCase{1000, 3 * 4096 + 512, 4}, SizeCase{1000, 512000, 4}));

TEST_F(SimpleIo, PiecesCompletingInAnyOrderLandInPlace) {
    bus_.SetDeferred(true);
    newestFirst_ = true;
    const std::vector<uint8_t> data = Pattern(1000, 3);
    bus_.Write(kDisk, 5000, data);
    QM_CoreIoc* r = Caller();
    // 70000 bytes is not a whole number of sectors, so list elements also end in the middle of a
    // sector.
    uint8_t* in = Buffer(r, 1000 * kSector, 70000);
    EXPECT_EQ(Simple(r, kDisk, QM_IOC_READ, 5000, 1000), QM_STS_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(in, in + data.size()), data);
    // The four pieces start at 5000, 5256, 5512 and 5768.
    EXPECT_EQ(bus_.Log().front().sector, 5000u + 768);  // the last piece completed first
    Release(r);
    ExpectAllReturned();
}

TEST_F(SimpleIo, FailedDiskAnswersIoError) {
    // The disk's own error code must not reach the caller: a media error comes back as the general
    // I/O error, whether the request is one piece or four.
    bus_.Fail(kDisk, QM_STS_MEDIA_ERROR);
    for (uint32_t sectors : {1u, 256u, 1000u}) {
        QM_CoreIoc* b = Caller();
        Buffer(b, sectors * kSector, 16384);
        EXPECT_EQ(Simple(b, kDisk, QM_IOC_READ, 0, sectors), QM_STS_IO_ERROR) << sectors;
        EXPECT_EQ(Simple(b, kDisk, QM_IOC_WRITE, 0, sectors), QM_STS_IO_ERROR) << sectors;
        Release(b);
    }
    ExpectAllReturned();
}

// The counterpart of FailedDiskAnswersIoError: for this handle the lower status is passed up
// unchanged.
TEST_F(SimpleIo, ConfigurationDeviceKeepsItsOwnStatus) {
    bus_.AddDisk(QM_CONFIG_DEVICE_HANDLE, 16);
    bus_.Fail(QM_CONFIG_DEVICE_HANDLE, QM_STS_BUFFER_TOO_SMALL);
    QM_CoreIoc* b = Caller();
    Buffer(b, kSector, kSector);
    EXPECT_EQ(Simple(b, QM_CONFIG_DEVICE_HANDLE, QM_IOC_READ, 0, 1), QM_STS_BUFFER_TOO_SMALL);
    Release(b);
    ExpectAllReturned();
}

TEST_F(SimpleIo, LongRequestFailsWhenOnePieceFails) {
    bus_.SetDeferred(true);
    bus_.FailRange(kDisk, 100, 1);  // inside the first piece only
    // Sectors 256 to 555 lie wholly outside the failing first piece (0 to 255) and touch both the
    // second piece and the third.
    const std::vector<uint8_t> before = bus_.Read(kDisk, 256, 300);
    QM_CoreIoc* b = Caller();
    uint8_t* out = Buffer(b, 600 * kSector, 16384);
    std::memset(out, 0xAB, 600 * kSector);
    EXPECT_EQ(Simple(b, kDisk, QM_IOC_WRITE, 0, 600), QM_STS_IO_ERROR);
    // The other pieces were written all the same.
    EXPECT_NE(bus_.Read(kDisk, 256, 300), before);
    // Index 0 is the first piece because completions run oldest first here.
    EXPECT_EQ(bus_.Log()[0].status, QM_STS_IO_ERROR);
    EXPECT_EQ(bus_.Log()[1].status, QM_STS_SUCCESS);
    Release(b);
    ExpectAllReturned();
}

TEST_F(SimpleIo, DirectModeUsesTheCallersBuffers) {
    const std::vector<uint8_t> data = Pattern(300, 9);
    QM_CoreIoc* w = Caller();
    uint8_t* out = Buffer(w, 300 * kSector, QM_DATA_BUFFER_SIZE);
    std::memcpy(out, data.data(), data.size());
    w->CoreFlags |= QM_COREFLAG_DIRECT_BUFFER;
    EXPECT_EQ(Simple(w, kDisk, QM_IOC_WRITE, 777, 300), QM_STS_SUCCESS);
    EXPECT_EQ(bus_.Read(kDisk, 777, 300), data);
    // No data was moved between the caller's list and core buffers. The counter isn't reset before
    // the read, so the later check covers both requests.
    EXPECT_EQ(g_moves, 0u);
    // A list of data-buffer memory is direct as well.
    QM_CoreIoc* r = Caller();
    uint8_t* in = Buffer(r, 200 * kSector, QM_DATA_BUFFER_SIZE);
    r->AddrList.MemoryId = kDataMemoryId;
    EXPECT_EQ(Simple(r, kDisk, QM_IOC_READ, 777, 200), QM_STS_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(in, in + 200 * kSector), std::vector<uint8_t>(data.begin(), data.begin() + 200 * kSector));
    EXPECT_EQ(g_moves, 0u);
    Release(w);
    Release(r);
    ExpectAllReturned();
}

// Elsewhere these tests use route 1. A refused request must end before the bus sees it, hence the
// empty log, and the same request can then be started again.
TEST_F(SimpleIo, RouteNamingNoBusIsRefused) {
    QM_CoreIoc* b = Caller();
    Buffer(b, kSector, kSector);
    EXPECT_EQ(Simple(b, kDisk, QM_IOC_READ, 0, 1, /*route*/ 3), QM_STS_IO_ERROR);
    EXPECT_EQ(Simple(b, kDisk, QM_IOC_READ, 0, 1, /*route*/ 0), QM_STS_IO_ERROR);
    EXPECT_TRUE(bus_.Log().empty());
    Release(b);
    ExpectAllReturned();
}

TEST_F(SimpleIo, WaitsForBuffersAndBlocks) {
    // Hold all but three data buffers: a 1000-sector request needs 32 and must wait.
    std::vector<uint32_t> held(QM_ppFreeDataBufferStack + 3, QM_ppFreeDataBufferStack + QM_FreeDataBufferCount);
    // Entries at and above the count are out of reach. They had to be copied to held first, as
    // that copy uses the old count as its end.
    QM_FreeDataBufferCount = 3;
    QM_CoreIoc* b = Caller();
    Buffer(b, 1000 * kSector, 65536);
    // Filled in by hand because the request has to be started and left pending, which a helper
    // that returns the final status doesn't allow.
    b->DevHandle.Internal = kDisk;
    b->DevHandle.RoutingPath = 1;
    b->Flags = QM_IOC_READ;
    b->SectorCount = 1000;
    g_done.clear();
    QM_StartSimpleIO(b);
    Run();
    EXPECT_TRUE(g_done.empty());
    // The three free buffers aren't used for a partial start; nothing is sent until the whole
    // request can be served.
    EXPECT_TRUE(bus_.Log().empty());
    // Returning the buffers lets it run.
    for (uint32_t v : held) QM_ppFreeDataBufferStack[QM_FreeDataBufferCount++] = v;
    QM_ReallocateBuffers();
    Run();
    ASSERT_EQ(g_done.size(), 1u);
    EXPECT_EQ(b->ReturnStatus, QM_STS_SUCCESS);
    EXPECT_EQ(bus_.Log().size(), 4u);
    Release(b);
    ExpectAllReturned();
}

TEST_F(SimpleIo, LatencyStatistics) {
    bus_.SetDeferred(true);
    QM_CoreIoc* b = Caller();
    Buffer(b, kSector, kSector);
    b->DevHandle.Internal = kDisk;
    b->DevHandle.RoutingPath = 1;
    b->Flags = QM_IOC_READ;
    b->SectorCount = 1;
    QM_Ticks = 100;
    QM_StartSimpleIO(b);
    // Only the callback queue is drained, so the request gets to the bus but its deferred
    // completion waits for Run, after the clock has moved from 100 to 130.
    QM_DrainCallbackQueue();
    EXPECT_EQ(QM_Stats.SimpleIoActive, 1u);
    QM_Ticks = 130;
    Run();
    EXPECT_EQ(QM_Stats.WorstFileIoLatency, 30u);
    EXPECT_EQ(QM_Stats.WorstSimpleIoLatency, 30u);
    // The tick counter is global, so it is put back for later tests.
    QM_Ticks = 0;
    Release(b);
    ExpectAllReturned();
}

// ---- array selection and update marks --------------------------------------------------------------

TEST_F(SimpleIo, BitmapClearRoundRobin) {
    QM_LastBitMapClearDeviceIndex = 0;
    MakeArray(3, QM_VOLUME, 2, 1, {});
    QM_CoreLogicalDevice* m1 = MakeArray(5, QM_RAID10N, 1, 2, {{1, 1, 0, 1}, {2, 2, 0, 1}});
    QM_CoreLogicalDevice* m2 = MakeArray(200, QM_RAID50, 1, 3, {{1, 1, 0, 1}, {2, 2, 0, 1}, {3, 3, 0, 1}});
    QM_CoreLogicalDevice* crit = MakeArray(9, QM_RAID10N, 1, 2, {{1, 1, 0, 1, QM_CORE_LOG_ELEMENT_DEVICE_FAILED}, {2, 2, 0, 1}});
    // Arrays 5, 200 and 9 count, the last despite its failed element; the plain volume doesn't.
    EXPECT_EQ(QM_GetTotalRedundantLogicalDevice(), 3u);
    EXPECT_EQ(QM_GetNextBitMapClearDevice(), m1);
    EXPECT_EQ(QM_GetNextBitMapClearDevice(), m2);
    // The search resumes after the last index returned and wraps: 5, 200, then 5 again. Array 9 is
    // skipped because of its failed element.
    EXPECT_EQ(QM_GetNextBitMapClearDevice(), m1);
    (void)crit;
    // Slots are emptied before the arrays are freed, so the next search can't follow a dangling
    // pointer.
    QM_CoreLogicalDeviceArray[5] = nullptr;
    QM_CoreLogicalDeviceArray[200] = nullptr;
    QM_InternalFree(m1);
    QM_InternalFree(m2);
    EXPECT_EQ(QM_GetNextBitMapClearDevice(), nullptr);
    EXPECT_EQ(QM_LastBitMapClearDeviceIndex, 0u);
}

TEST_F(SimpleIo, UpdateSelection) {
    QM_CorePhysicalDevice* d1 = AddDisk(1, 1, 1000);
    QM_CorePhysicalDevice* d2 = AddDisk(2, 2, 1000);
    QM_CorePhysicalDevice* d3 = AddDisk(3, 3, 1000);
    QM_CorePhysicalDevice* d4 = AddDisk(4, 4, 1000);
    QM_CoreLogicalDevice* a = MakeArray(7, QM_RAID10N, 1, 2, {{1, 1, 0, 1}, {2, 2, 0, 1}});
    a->TransformLogicalDevice = MakeArray(0, QM_RAID10N, 1, 2, {{1, 1, 0, 1}, {3, 3, 0, 1}});
    QM_CoreLogicalDevice* b = MakeArray(8, QM_VOLUME, 1, 1, {{4, 4, 0, 1}});
    // 263 must select the same array as 7. The mark spreads to the transform array and to the
    // disks of both, so disk 3 is marked though only the transform uses it.
    QM_SetUpdateSelectLogicalDevice(7 + 256, 0);
    EXPECT_TRUE(a->UpdateSelectFlags & QM_CORE_LOGICAL_UPDATE_SELECT);
    EXPECT_TRUE(a->TransformLogicalDevice->UpdateSelectFlags & QM_CORE_LOGICAL_UPDATE_SELECT);
    EXPECT_FALSE(b->UpdateSelectFlags & QM_CORE_LOGICAL_UPDATE_SELECT);
    EXPECT_TRUE(d1->UpdateSelectFlags & QM_CORE_PHYSICAL_DEVICE_UPDATE_SELECT);
    EXPECT_TRUE(d2->UpdateSelectFlags & QM_CORE_PHYSICAL_DEVICE_UPDATE_SELECT);
    EXPECT_TRUE(d3->UpdateSelectFlags & QM_CORE_PHYSICAL_DEVICE_UPDATE_SELECT);
    EXPECT_FALSE(d4->UpdateSelectFlags & QM_CORE_PHYSICAL_DEVICE_UPDATE_SELECT);
    QM_ClearUpdateSelectLogicalDevice(7, 0);
    EXPECT_EQ(a->UpdateSelectFlags, 0u);
    EXPECT_EQ(d3->UpdateSelectFlags, 0u);
    // With 1 as second argument every array is selected and the id doesn't matter; this is how
    // array 8 and disk 4 get marked.
    QM_SetUpdateSelectLogicalDevice(0, 1);
    EXPECT_TRUE(b->UpdateSelectFlags & QM_CORE_LOGICAL_UPDATE_SELECT);
    EXPECT_TRUE(d4->UpdateSelectFlags & QM_CORE_PHYSICAL_DEVICE_UPDATE_SELECT);
    QM_ClearUpdateSelectPhysicalDevice(Ident(4, 4), 0);
    EXPECT_FALSE(d4->UpdateSelectFlags & QM_CORE_PHYSICAL_DEVICE_UPDATE_SELECT);
    EXPECT_TRUE(d1->UpdateSelectFlags & QM_CORE_PHYSICAL_DEVICE_UPDATE_SELECT);
    QM_ClearUpdateSelectPhysicalDevice(QM_Empty_ID, 1);
    EXPECT_EQ(d1->UpdateSelectFlags, 0u);
    QM_SetUpdateSelectPhysicalDevice(Ident(2, 9), 0);  // another handle: not the same disk
    EXPECT_EQ(d2->UpdateSelectFlags, 0u);
}

TEST_F(SimpleIo, RemovePhysicalDevice) {
    AddDisk(1, 1, 1000);
    QM_CorePhysicalDevice* d2 = AddDisk(2, 2, 1000);
    AddDisk(3, 3, 1000);
    const uint32_t count = QM_CoreDeviceCount;
    QM_RemovePhysicalDevice(Ident(2, 5));  // wrong handle
    EXPECT_EQ(QM_CoreDeviceCount, count);
    QM_RemovePhysicalDevice(Ident(2, 2));
    EXPECT_EQ(QM_CoreDeviceCount, count - 1);
    // d2 is compared only as an address and never dereferenced, since its entry has been removed.
    for (QM_CorePhysicalDevice* d = QM_CoreDeviceListHead; d != nullptr; d = d->pNext) EXPECT_NE(d, d2);
    QM_RemovePhysicalDevice(Ident(3, 3));  // the head
    // Disk 3, added last, was the head, so disk 1 now leads. The unary plus passes a copy, as
    // EXPECT_EQ takes its arguments by reference.
    EXPECT_EQ(+QM_CoreDeviceListHead->DeviceID.DeviceID, 1u);
}

}  // namespace
}  // namespace zd::test::config
