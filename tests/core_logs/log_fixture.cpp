/*
 * Keeps the log memory of the tests in a temporary file, so that what one boot writes is found by
 * the next. Boot maps the file, hands it to QM_InitLoggingMemory and runs the test's body; Region
 * and SetRegion reach the same bytes through the descriptor. Requests of the placed arrays enter
 * at DirectStart, which maps them and passes them to the bus, sending mirror writes through
 * WriteCopy and CopyWritten one copy at a time. RunOp and the mirror write keep their state in
 * globals, so one operation and one mirror write can be under way at a time.
 */
#include "log_fixture.h"

#include <unistd.h>

#include "qm_busio.h"
#include "qm_drivertable.h"
#include "qm_ioc.h"
#include "zd/checksum_ref.h"
#include "zd/lowmem.h"

namespace zd::test::logs {
namespace {
// A fixed place, 32 MiB below kSimEnd, gives the region the same address in every boot.
constexpr uintptr_t kRegionAddress = zd::lowmem::kSimEnd - 0x2000000;
uint8_t* g_region = nullptr;
}  // namespace

uint64_t TaskImageChecksum(const uint8_t* r) {
    uint8_t image[96] = {};
    std::memcpy(image, r + 8, 12);  // id, handle Internal and RoutingPath; the reserved word stays 0
    std::memcpy(image + 16, r + 28, 48);
    // The image leaves out record bytes 20-27 and 88-95 as well as the checksum in 0-7. Image
    // bytes 12-15 and 76-79 stay zero, so 12 + 48 + 12 + 16 copied bytes fill the 96.
    std::memcpy(image + 64, r + 76, 12);
    std::memcpy(image + 80, r + 96, 16);
    return RefChecksum(image, sizeof(image));
}

std::vector<uint8_t> TaskRecord::Bytes() const {
    std::vector<uint8_t> b(112, 0);
    Put64(b.data(), 8, id);
    std::memcpy(b.data() + 16, &handle, 2);
    Put32(b.data(), 20, padding);
    Put32(b.data(), 24, reserved);
    Put32(b.data(), 28, type);
    Put64(b.data(), 32, regionStart);
    Put64(b.data(), 40, sectorStart);
    Put32(b.data(), 48, 128);
    Put32(b.data(), 52, flags);
    Put32(b.data(), 56, regionCount);
    Put32(b.data(), 60, 3);
    Put32(b.data(), 64, 16);
    Put32(b.data(), 68, 4);
    Put32(b.data(), 72, status);
    Put64(b.data(), 96, copyStart);
    Put64(b.data(), 104, copySize);
    // Comes last because it covers the fields stored above. A bad checksum differs from the right
    // one in a single bit.
    Put64(b.data(), 0, TaskImageChecksum(b.data()) ^ (goodChecksum ? 0 : 0x10));
    return b;
}

void LogTest::SetUp() {
    char name[] = "/tmp/zd_logmemory_XXXXXX";
    fd_ = mkstemp(name);
    ASSERT_GE(fd_, 0);
    // The open descriptor keeps the file alive without its name, so nothing is left in /tmp even
    // if a test dies.
    unlink(name);
    // Extending the empty file fills it with zeros, which is what the first boot finds.
    ASSERT_EQ(ftruncate(fd_, kRegionBytes), 0);
    bus_ = ScenarioBus(4);
}

void LogTest::TearDown() { close(fd_); }

BootResult LogTest::Boot(const std::function<void(CoreBench&)>& body, bool nv) {
    const int fd = fd_;
    return ConfigBoot([&, fd, nv](CoreBench& bench) {
        StartConfigCore(bench, *bus_);
        g_region = static_cast<uint8_t*>(zd::lowmem::MapView(fd, 0, kRegionAddress, kRegionBytes));
        QM_MemoryConsumer consumer{};
        consumer.Kind = QM_MEMORY_STATIC;
        consumer.Size = kRegionBytes;
        consumer.pAddress = g_region;
        consumer.MemoryId = kRegionId;
        // The region counts as non-volatile when this id equals the consumer's; 0 does not match
        // it.
        QM_pInitStruct->StaticMemory.MemoryId = nv ? kRegionId : 0;
        QM_pInitStruct->DataMemoryIsNV = 0;
        // The sizes the tests were worked out for: 2900 blocks that can carry writes.
        const uint32_t blocks = QM_MaxFreeIocCount;
        // Changed only around the set-up call and put back before the body runs. UnflushedIo
        // relies on the layout that results from this count.
        QM_MaxFreeIocCount = 2900;
        EXPECT_EQ(QM_InitLoggingMemory(&consumer), 0u);
        QM_MaxFreeIocCount = blocks;
        body(bench);
    });
}

std::vector<uint8_t> LogTest::Region() const {
    std::vector<uint8_t> b(kRegionBytes);
    EXPECT_EQ(pread(fd_, b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
    return b;
}

void LogTest::SetRegion(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(pwrite(fd_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
}

uint32_t LogTest::UnflushedIo() const {
    // Entries take 20 bytes each, so the table ends at 512 + 2918 * 20 = 58872, inside the 65536
    // bytes of the region. The count stops at the first entry whose last word is zero.
    constexpr uint32_t kIoOffset = 512, kIoEntries = 2918;
    const std::vector<uint8_t> b = Region();
    uint32_t n = 0;
    while (n < kIoEntries && Get32(b.data(), kIoOffset + n * 20 + 16) != 0) n++;
    return n;
}

namespace {
uint32_t g_status;
void (*g_op)(QM_CoreIoc*);
QM_IocCallback g_caller;
// Takes the status at the moment of completion, then restores the caller's callback before calling
// it, so the caller sees its own block.
void StatusSeen(QM_Ioc* r) {
    g_status = r->ReturnStatus;
    r->pCallback = g_caller;
    g_caller(r);
}
}  // namespace

bool RunOp(void (*op)(QM_CoreIoc*), const std::function<void(QM_CoreIoc*)>& prepare, uint32_t* status) {
    g_op = op;
    // An operation that stalls never reaches StatusSeen and therefore reports 0 along with false.
    g_status = 0;
    const bool ran = RunOperation(
        [](QM_CoreIoc* b) {
            g_caller = b->pCallback.get();
            b->pCallback = StatusSeen;
            g_op(b);
        },
        prepare);
    if (status != nullptr) *status = g_status;
    return ran;
}

uint8_t* RegionInBoot() { return g_region; }

void PlaceArrays() {
    ListDisks(*LowerBusFixture::Current(), {{1}, {2}, {3}, {4}});
    ASSERT_NE(ArrayOn(1, kMirrorId, QM_RAID10N, 1, 2, {1, 2}), nullptr);
    ASSERT_NE(ArrayOn(2, kOtherId, QM_RAID10N, 1, 2, {3, 4}), nullptr);
    UseDirectDriver(1);
    UseDirectDriver(2);
}

namespace {
// A write to a mirror goes to each copy in turn; the first failure is the request's status.
struct MirrorWrite {
    QM_IocCallbackPtr callback;
    uint64_t sector;
    QM_Handle handle;
    uint32_t copy, copies, status, coreFlags;
};
// The same block is reused for every copy, so the request's original fields wait here until the
// last one is done.
MirrorWrite g_write;

bool MapOnto(QM_CoreIoc* b, QM_CoreLogicalDevice* a) {
    b->LogicalSector = b->SectorStart;
    return a != nullptr && a->pLogicalToPhysical.get()(b) == 0;
}

void WriteCopy(QM_CoreIoc* b);

void CopyWritten(QM_Ioc* request) {
    auto* b = static_cast<QM_CoreIoc*>(request);
    // A failure does not end the write. If copy 0 of 2 fails, its status is kept, copy 1 is still
    // written, and the request then ends with the status of copy 0.
    if (b->ReturnStatus != QM_STS_SUCCESS && g_write.status == QM_STS_SUCCESS) g_write.status = b->ReturnStatus;
    if (++g_write.copy < g_write.copies) {
        WriteCopy(b);
        return;
    }
    // Everything WriteCopy changed for its own use goes back before the original callback is
    // scheduled.
    b->ReturnStatus = g_write.status;
    b->CoreFlags = g_write.coreFlags;
    b->pCallback = g_write.callback;
    b->DevHandle = g_write.handle;
    b->SectorStart = g_write.sector;
    QM_ScheduleCallback(b);
}

void WriteCopy(QM_CoreIoc* b) {
    b->DevHandle = b->LogicalDevHandle = g_write.handle;
    b->SectorStart = g_write.sector;
    // The index bits select the copy for the map function; the other flags stay as they are.
    b->CoreFlags = (b->CoreFlags & ~QM_COREFLAG_INDEX_MASK) | g_write.copy;
    b->AddrElement = 0;  // every copy from the start of the data
    b->AddrOffset = 0;
    b->pCallback = CopyWritten;
    b->ReturnStatus = QM_STS_SUCCESS;
    if (!MapOnto(b, QM_CoreLogicalDeviceArray[g_write.handle.Internal & 0xFF])) {
        // CopyWritten is already the callback, so a failed mapping counts as a failed copy and the
        // next copy still gets its turn.
        b->ReturnStatus = QM_STS_IO_ERROR;
        QM_ScheduleCallback(b);
        return;
    }
    QM_DoBusIo(b);
}
}  // namespace

void DirectStart(QM_Ioc* request) {
    auto* b = static_cast<QM_CoreIoc*>(request);
    QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[b->DevHandle.Internal & 0xFF];
    b->LogicalDevHandle = b->DevHandle;
    // Requests for the log and bitmap areas are mapped once, even as writes to a mirror, and are
    // not repeated for each copy.
    const bool areas = (b->CoreFlags & (QM_COREFLAG_TRANSFORM_LOG_AREA | QM_COREFLAG_BITMAP_AREA)) != 0;
    if (a != nullptr && (b->Flags & QM_IOC_WRITE) && !areas && a->DeviceType == QM_RAID10N && a->SecondCount > 1) {
        g_write = MirrorWrite{b->pCallback, b->SectorStart, b->DevHandle, 0, a->SecondCount, QM_STS_SUCCESS, b->CoreFlags};
        WriteCopy(b);
        return;
    }
    if (!MapOnto(b, a)) {
        b->ReturnStatus = QM_STS_IO_ERROR;
        QM_ScheduleCallback(b);
        return;
    }
    QM_DoBusIo(b);
}

void UseDirectDriver(uint32_t slot) {
    QM_CoreLogicalDeviceDriverArray[slot].pStartIo = DirectStart;
    QM_CoreLogicalDeviceDriverArray[slot].pExitIo = QM_ExitDriver;
}

void TargetOf(QM_CoreLogicalDevice* array, QM_CoreLogicalDevice* target) {
    array->TransformLogicalDevice = target;
    // Only the handle is taken over; the target keeps its own DeviceID. A null target just cuts
    // the link.
    if (target != nullptr) target->ID.DeviceHandle = array->ID.DeviceHandle;
}

}  // namespace zd::test::logs
