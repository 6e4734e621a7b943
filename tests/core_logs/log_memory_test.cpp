// The log memory: sizes and bytes of a fresh layout, records kept across a boot and packed to
// the bottom of their stacks, duplicate task records, the stacks' hand-out and give-back, a
// volatile region, and regions whose header or descriptors cannot be trusted.
#include <algorithm>
#include <random>

#include "log_fixture.h"
#include "qm_configbuild.h"
#include "qm_heap.h"
#include "qm_ioc.h"
#include "zd/mutator.h"

namespace zd::test::logs {
namespace {

// Both starts follow from rounding up to 512 bytes. The I/O log holds 2918 entries of 20 bytes
// from 512 and ends at 58872, so the task log starts at 58880. Its 36 entries of 112 bytes end at
// 62912, so the event log starts at 62976.
constexpr uint32_t kIoOffset = 512, kTaskOffset = 58880, kEventOffset = 62976;
constexpr uint32_t kIoEntries = 2918, kTaskEntries = 36, kEventEntries = 48;

TEST(LogSizes, FreshLayoutsFromTheBlockCountAndRegionSize) {
    struct Row {
        uint32_t n, t, e, region;
        QM_LogSizes want;
    };
    // The I/O count is what fills the 512-byte blocks the request needs, not the request itself:
    // 10 entries take 200 bytes, one block, and 25 entries of 20 bytes fit there; 2900 take 58000
    // bytes, 114 blocks, and 2918 fit. Growing the region from 65536 to 131072 leaves the I/O log
    // alone and enlarges the task log from 36 to 452 entries and the event log from 48 to 560.
    const Row rows[] = {
        {2900, 16, 8, 65536, {2918, 36, 48, 512, 58880, 62976}},
        {2900, 16, 8, 131072, {2918, 452, 560, 512, 58880, 109568}},
        // A region that the minimum layout already fills does not grow the logs.
        {2900, 16, 8, 60928, {2918, 9, 16, 512, 58880, 59904}},
        {10, 16, 8, 65536, {25, 402, 496, 512, 1024, 46080}},
    };
    for (const Row& r : rows) {
        const QM_LogSizes z = QM_CalculateLogSizes(r.n, r.t, r.e, r.region);
        EXPECT_EQ(z.IoEntries, r.want.IoEntries) << r.region << " " << r.n;
        EXPECT_EQ(z.TaskEntries, r.want.TaskEntries) << r.region << " " << r.n;
        EXPECT_EQ(z.EventEntries, r.want.EventEntries) << r.region << " " << r.n;
        EXPECT_EQ(z.TaskOffset, r.want.TaskOffset) << r.region << " " << r.n;
        EXPECT_EQ(z.EventOffset, r.want.EventOffset) << r.region << " " << r.n;
        // An event entry is 32 bytes, so this is the end of the last log. In the first row it is
        // 62976 + 48 * 32 = 64512, inside 65536.
        EXPECT_LE(z.EventOffset + z.EventEntries * 32, r.region);
    }
}

// The header and descriptors as a fresh layout of the test region stores them.
void ExpectFreshHeader(const std::vector<uint8_t>& b, uint32_t base) {
    const uint8_t* p = b.data();
    EXPECT_EQ(Get32(p, 0), 0x17325A96u);
    EXPECT_EQ(Get32(p, 4), 3u);
    struct D {
        uint32_t at, offset, count, size, signature;
    };
    // Three 28-byte descriptors follow the 8-byte header at 8, 36 and 64, so the stored header
    // ends at byte 92, the bound the tests below use for where zeroed bytes begin.
    const D ds[] = {{8, kIoOffset, kIoEntries, 20, 0x2773E694u},
                    {36, kTaskOffset, kTaskEntries, 112, 0xDFAB5DE7u},
                    {64, kEventOffset, kEventEntries, 32, 0x5ED5040Eu}};
    for (const D& d : ds) {
        EXPECT_EQ(Get32(p, d.at), d.offset) << d.at;
        // The second word is an address, not an offset, so it depends on where the region sat
        // during the boot. The caller has to supply that base.
        EXPECT_EQ(Get32(p, d.at + 4), base + d.offset) << d.at;
        EXPECT_EQ(Get32(p, d.at + 8), d.count * d.size) << d.at;
        EXPECT_EQ(Get32(p, d.at + 12), d.count) << d.at;
        EXPECT_EQ(Get32(p, d.at + 16), d.size) << d.at;
        EXPECT_EQ(Get32(p, d.at + 20), d.signature) << d.at;
        EXPECT_EQ(Get32(p, d.at + 24), 0x00010001u) << d.at;
    }
}

// The range is half open: the byte at `to` is not read, so neighbouring ranges can share a bound.
bool ZeroFrom(const std::vector<uint8_t>& b, uint32_t from, uint32_t to) {
    for (uint32_t i = from; i < to; i++)
        if (b[i] != 0) return false;
    return true;
}

class LogMemoryTest : public LogTest {
protected:
    // A region laid out by a first boot, then records written into it by the test.
    std::vector<uint8_t> FreshRegion() {
        // A boot with an empty body is enough, because the layout is written during start-up
        // before the body runs.
        ExpectCleanBoot(Boot([](CoreBench&) {}));
        return Region();
    }
    // An I/O record is 20 bytes: array id at 0, start sector at 8, sector count at 16. The tests
    // take a zero count to mean that the entry holds no write, so pass a nonzero count for a
    // record that should survive a boot.
    static void PutIo(std::vector<uint8_t>& b, uint32_t index, uint64_t id, uint64_t sector, uint32_t count) {
        Put64(b.data(), kIoOffset + index * 20, id);
        Put64(b.data(), kIoOffset + index * 20 + 8, sector);
        Put32(b.data(), kIoOffset + index * 20 + 16, count);
    }
    // This changes just the caller's copy of the region. A later SetRegion is needed before a boot
    // can see the record.
    static void PutTask(std::vector<uint8_t>& b, uint32_t index, const TaskRecord& r) {
        const std::vector<uint8_t> bytes = r.Bytes();
        std::memcpy(b.data() + kTaskOffset + index * 112, bytes.data(), 112);
    }
    static uint32_t RegionBase() { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(RegionInBoot())); }
};

TEST_F(LogMemoryTest, FreshLayoutIsStoredAndEveryLogStartsEmpty) {
    // A nonzero fill gives an invalid signature, which forces a fresh layout, and also exposes any
    // byte that the layout leaves uncleared.
    std::vector<uint8_t> junk(kRegionBytes, 0x5A);
    SetRegion(junk);
    // Static, so that the lambda can name it without a capture. What the boot assigns to it does
    // not reach the parent, which reads the value back from the region after the boot.
    static uint32_t base;
    ExpectCleanBoot(Boot([](CoreBench&) {
        base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(RegionInBoot()));
        EXPECT_EQ(QM_IoLogLost, 1u);
        EXPECT_EQ(QM_TaskLogLost, 1u);
        EXPECT_EQ(QM_EventLogLost, 1u);
        EXPECT_EQ(QM_LogMemoryIsNV, 1u);
        EXPECT_EQ(QM_DoLogIos, 1u);
        // StackEnd counts the unflushed records kept from an earlier boot and StackEntries the
        // entries free to hand out, so a fresh log has zero of the first and its full size of the
        // second.
        EXPECT_EQ(QM_IoLogStack.StackEnd, 0u);
        EXPECT_EQ(QM_IoLogStack.StackEntries, kIoEntries);
        EXPECT_EQ(QM_TaskLogStack.StackEntries, kTaskEntries);
        EXPECT_EQ(QM_EventLogStack.StackEntries, kEventEntries);
        // The base reaches the parent through the region itself.
        Put32(RegionInBoot(), kRegionBytes - 4, base);
    }));
    const std::vector<uint8_t> b = Region();
    // The last word of the region lies past the event log's end at 64512, so storing the base
    // there overwrites no entry. The zero check below stops short of it for the same reason.
    base = Get32(b.data(), kRegionBytes - 4);
    ExpectFreshHeader(b, base);
    // Starting at 92 covers the gap before the I/O log and the padding between logs as well as the
    // entries.
    EXPECT_TRUE(ZeroFrom(b, 92, kRegionBytes - 4));
}

TEST_F(LogMemoryTest, RecordsLeftByABootComeBackUnflushedInTheirOrder) {
    SetRegion(std::vector<uint8_t>(kRegionBytes, 0));
    // First boot: writes in flight and task records, as the I/O paths and the task engine leave
    // them when the machine stops.
    ExpectCleanBoot(Boot([](CoreBench&) {
        PlaceArrays();
        QM_CoreLogicalDevice* mirror = QM_CoreLogicalDeviceArray[1];
        // The four writes start at sectors 1000, 2000, 3000 and 4000 with counts 8, 9, 10 and 11,
        // so each can be recognised after the records have been moved.
        QM_IoLog* taken[4];
        for (uint32_t i = 0; i < 4; i++) {
            taken[i] = QM_GetIoLog();
            ASSERT_NE(taken[i], nullptr);
            QM_HeapScratch scratch(sizeof(QM_CoreIoc));
            auto* block = scratch.As<QM_CoreIoc>();
            block->pLogicalDevice = mirror;
            block->pIoLog = taken[i];
            block->SectorStart = 1000 * (i + 1);
            block->SectorCount = 8 + i;
            QM_SetIoLog(block);
        }
        // Freeing the second of four leaves a hole between live records, which the next boot has
        // to close when it packs them.
        QM_FreeIoLog(taken[1]);  // that write completed
        QM_TaskLog* entry = QM_GetTaskLog();
        ASSERT_NE(entry, nullptr);
        // The entry must hang on the array before QM_SetTaskLog runs, since that call is given
        // just the slot number. The id and transform type in the stored record come from the
        // array.
        mirror->pTaskLog = entry;
        mirror->TransformType = QM_TRANSFORM_RESTORE_SEGMENTS;
        mirror->Flags |= QM_CORE_TRANSFORM_READY;
        QM_HeapScratch scratch(sizeof(QM_CoreIoc));
        scratch.As<QM_CoreIoc>()->LogicalDevHandle.Internal = 1;
        QM_SetTaskLog(scratch.As<QM_CoreIoc>());
    }));
    std::vector<uint8_t> kept = Region();
    // Taken from the top of the stack: the highest entries hold the records.
    EXPECT_EQ(Get32(kept.data(), kIoOffset + (kIoEntries - 1) * 20 + 16), 8u);
    // The first entry taken was index 2917 and holds the count 8. The second, 2916, was given
    // back, and freeing it zeroed its count.
    EXPECT_EQ(Get32(kept.data(), kIoOffset + (kIoEntries - 2) * 20 + 16), 0u);
    EXPECT_EQ(Get64(kept.data(), kTaskOffset + (kTaskEntries - 1) * 112 + 8), kMirrorId);

    ExpectCleanBoot(Boot([](CoreBench&) {
        EXPECT_EQ(QM_IoLogLost, 0u);
        EXPECT_EQ(QM_TaskLogLost, 0u);
        EXPECT_EQ(QM_EventLogLost, 0u);
        EXPECT_EQ(QM_IoLogStack.StackEnd, 3u);
        // Kept records are not free: 2918 entries less the three unflushed ones leaves 2915 to
        // hand out.
        EXPECT_EQ(QM_IoLogStack.StackEntries, kIoEntries - 3);
        EXPECT_EQ(QM_TaskLogStack.StackEnd, 1u);
        // The count is three although a task record was kept as well, so the task record is not
        // part of it.
        EXPECT_EQ(QM_Stats.BootTimeLogEntryCount, 3u);
    }));
    const std::vector<uint8_t> b = Region();
    // In the log's own order: the fourth write, the third, the first.
    const uint64_t sectors[] = {4000, 3000, 1000};
    const uint32_t counts[] = {11, 10, 8};
    // Packing goes by ascending entry index. The surviving writes sat at 2914 (the fourth), 2915
    // (the third) and 2917 (the first), and they land at 0, 1 and 2, the reverse of the order in
    // which they were issued.
    for (uint32_t i = 0; i < 3; i++) {
        EXPECT_EQ(Get64(b.data(), kIoOffset + i * 20), kMirrorId) << i;
        EXPECT_EQ(Get64(b.data(), kIoOffset + i * 20 + 8), sectors[i]) << i;
        EXPECT_EQ(Get32(b.data(), kIoOffset + i * 20 + 16), counts[i]) << i;
    }
    // Three records of 20 bytes fill the first 60. The rest must be zero, or the old copies at the
    // top would be found as records again at the following boot.
    EXPECT_TRUE(ZeroFrom(b, kIoOffset + 60, kIoOffset + kIoEntries * 20));
    EXPECT_EQ(Get64(b.data(), kTaskOffset + 8), kMirrorId);
    EXPECT_EQ(Get32(b.data(), kTaskOffset + 28), QM_TRANSFORM_RESTORE_SEGMENTS);
    EXPECT_EQ(Get32(b.data(), kTaskOffset + 72), QM_TASK_STATUS_SET_UP);
    // The checksum in the first eight bytes must still match the image after the move, as a later
    // reader judges the record by it.
    EXPECT_EQ(Get64(b.data(), kTaskOffset), TaskImageChecksum(b.data() + kTaskOffset));
    EXPECT_TRUE(ZeroFrom(b, kTaskOffset + 112, kTaskOffset + kTaskEntries * 112));
}

TEST_F(LogMemoryTest, IdenticalAdjacentTaskRecordsShrinkToOne) {
    std::vector<uint8_t> b = FreshRegion();
    TaskRecord a, c, d, e;
    c.id = kOtherId;
    c.handle = 2;
    d.sectorStart = 9000;
    e.status = QM_TASK_STATUS_COMPLETED;
    // A copy that differs from a in these two words alone. It must still count as a duplicate, so
    // the comparison has to leave them out.
    TaskRecord aOtherWords = a;
    aOtherWords.padding = 0x77;
    aOtherWords.reserved = 0x99;
    // a, (gap), a with other Padding and Reserved, c, d, d, d, e, e.
    PutTask(b, 0, a);
    PutTask(b, 2, aOtherWords);
    PutTask(b, 3, c);
    PutTask(b, 5, d);
    PutTask(b, 6, d);
    PutTask(b, 7, d);
    PutTask(b, 8, e);
    PutTask(b, 9, e);
    SetRegion(b);
    // Eight records go in and four remain: the two forms of a become one, c stays, three d become
    // one and two e become one. The empty entry at index 1 does not stop the records at 0 and 2
    // from counting as adjacent.
    ExpectCleanBoot(Boot([](CoreBench&) { EXPECT_EQ(QM_TaskLogStack.StackEnd, 4u); }));
    const std::vector<uint8_t> after = Region();
    const TaskRecord want[] = {a, c, d, e};
    for (uint32_t i = 0; i < 4; i++) {
        const std::vector<uint8_t> w = want[i].Bytes();
        // Comparing whole records with a, whose spare words are not 0x77 and 0x99, shows that the
        // first of a run is the one kept.
        EXPECT_EQ(0, std::memcmp(after.data() + kTaskOffset + i * 112, w.data(), 112)) << i;
    }
    EXPECT_TRUE(ZeroFrom(after, kTaskOffset + 4 * 112, kTaskOffset + kTaskEntries * 112));
}

TEST_F(LogMemoryTest, StacksHandOutEachEntryOnceAndAnswerNoneWhenEmpty) {
    ExpectCleanBoot(Boot([](CoreBench&) {
        QM_TaskLog* first = QM_GetTaskLog();
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(QM_IsTaskLogFree(first), 0u);
        EXPECT_EQ(QM_TaskLogStack.StackEntries, kTaskEntries - 1);
        QM_FreeTaskLog(first);
        // The free count is checked after this call. A second push of the same entry would raise
        // it past 36 and let the entry be handed out twice.
        QM_FreeTaskLog(first);  // already free: nothing
        QM_FreeTaskLog(nullptr);
        EXPECT_EQ(QM_IsTaskLogFree(first), 1u);
        EXPECT_EQ(QM_TaskLogStack.StackEntries, kTaskEntries);
        // Every entry once, then none: the task start is then refused by its caller.
        std::vector<uint32_t> seen;
        while (QM_TaskLog* e = QM_GetTaskLog()) seen.push_back(QM_PtrToU32(e));
        EXPECT_EQ(seen.size(), kTaskEntries);
        // Sorting brings equal addresses together, so adjacent_find reports any entry handed out
        // twice. It also makes seen[0] the lowest entry.
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
        // A taken task entry is marked reserved until written.
        uint32_t type = 0;
        // The transform type is at byte 28 of a task record. Zero there means empty, so a taken
        // entry needs a nonzero mark before its real contents are written.
        ASSERT_TRUE(QM_ReadLogEntry(seen[0] + 28, &type, 4));
        EXPECT_EQ(type, QM_TRANSFORM_RESERVED);

        uint32_t io = 0;
        while (QM_GetIoLog() != nullptr) io++;
        EXPECT_EQ(io, kIoEntries);
        EXPECT_EQ(QM_GetIoLog(), nullptr);
        // The event log still answers after the other two are drained, as each log has its own
        // stack.
        EXPECT_EQ(QM_GetEventLog() != nullptr, true);
        // A write with no entry is not logged.
        QM_HeapScratch scratch(sizeof(QM_CoreIoc));
        scratch.As<QM_CoreIoc>()->pIoLog = nullptr;
        QM_SetIoLog(scratch.As<QM_CoreIoc>());
        QM_FreeIoLog(nullptr);
        // Freeing null must not push anything, so the drained stack stays at zero.
        EXPECT_EQ(QM_IoLogStack.StackEntries, 0u);
    }));
}

TEST_F(LogMemoryTest, VolatileRegionIsNeverWritten) {
    ExpectCleanBoot(Boot(
        [](CoreBench&) {
            EXPECT_EQ(QM_LogMemoryIsNV, 0u);
            // With a volatile region, logging of writes is off, yet entries are still handed out.
            // QM_SetIoLog is what leaves them unwritten.
            EXPECT_EQ(QM_DoLogIos, 0u);
            PlaceArrays();
            QM_IoLog* e = QM_GetIoLog();
            ASSERT_NE(e, nullptr);
            QM_HeapScratch scratch(sizeof(QM_CoreIoc));
            auto* block = scratch.As<QM_CoreIoc>();
            block->pLogicalDevice = QM_CoreLogicalDeviceArray[1];
            block->pIoLog = e;
            block->SectorStart = 77;
            block->SectorCount = 5;
            QM_SetIoLog(block);
            // Starts at 1 so that the zero found below must have come from the log entry.
            uint32_t count = 1;
            ASSERT_TRUE(QM_ReadLogEntry(QM_PtrToU32(e) + 16, &count, 4));
            EXPECT_EQ(count, 0u);
        },
        false));
}

TEST_F(LogMemoryTest, TossAndTaskRecordClearsTouchOnlyWhatTheyName) {
    std::vector<uint8_t> b = FreshRegion();
    PutIo(b, 0, kMirrorId, 100, 8);
    PutIo(b, 1, kOtherId, 200, 8);
    TaskRecord mine, other;
    other.id = kOtherId;
    other.handle = 2;
    PutTask(b, 0, mine);
    PutTask(b, 1, other);
    SetRegion(b);
    ExpectCleanBoot(Boot([](CoreBench&) {
        PlaceArrays();
        // Both records count as unflushed, so stack positions 0 and 1 name them and the free
        // entries begin at position 2.
        ASSERT_EQ(QM_TaskLogStack.StackEnd, 2u);
        // A taken entry of slot 1 beside its unflushed record; slot 2's record stays.
        QM_TaskLog* taken = QM_GetTaskLog();
        ASSERT_NE(taken, nullptr);
        TaskRecord again;
        again.sectorStart = 1;
        const std::vector<uint8_t> bytes = again.Bytes();
        // The record is copied to low memory first because the core copies log entries just from
        // there.
        QM_HeapScratch low(112);
        std::memcpy(low.As<void>(), bytes.data(), 112);
        QM_WriteLogEntry(QM_PtrToU32(taken), low.As<void>(), 112);
        // Clears slot 1's records wherever they sit: the unflushed one at position 0 and the one
        // written into the taken entry. The type words read back below show both emptied and slot
        // 2's record intact.
        QM_TaskLogClearUnflushEntry(1);
        uint32_t type = 1;
        ASSERT_TRUE(QM_ReadLogEntry(QM_TaskLogStackPtr[0] + 28, &type, 4));
        EXPECT_EQ(type, 0u);
        ASSERT_TRUE(QM_ReadLogEntry(QM_PtrToU32(taken) + 28, &type, 4));
        EXPECT_EQ(type, 0u);
        ASSERT_TRUE(QM_ReadLogEntry(QM_TaskLogStackPtr[1] + 28, &type, 4));
        EXPECT_EQ(type, QM_TRANSFORM_RESTORE_SEGMENTS);
        // The unflushed range and the free range are told apart.
        EXPECT_EQ(QM_CheckTaskLogInRange(reinterpret_cast<QM_TaskLog*>(QM_U32ToPtr(QM_TaskLogStackPtr[0])), 0, 0), 0u);
        EXPECT_EQ(QM_CheckTaskLogInRange(reinterpret_cast<QM_TaskLog*>(QM_U32ToPtr(QM_TaskLogStackPtr[0])), 0, 2), 0u);
        // Position 2 is the first one past the unflushed range and answers 1, while position 0
        // above answers 0.
        EXPECT_EQ(QM_IsTaskLogInCheckRange(reinterpret_cast<QM_TaskLog*>(QM_U32ToPtr(QM_TaskLogStackPtr[2])), 0, 0), 1u);
        // An array's record: cleared and kept, then given back.
        QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[1];
        a->pTaskLog = taken;
        // With 0 as the second argument the record is wiped but the array keeps its entry. With 1,
        // below, the entry goes back to the stack and the array's pointer becomes null.
        QM_ClearTaskLog(1, 0);
        EXPECT_EQ(a->pTaskLog.get(), taken);
        EXPECT_EQ(QM_IsTaskLogFree(taken), 0u);
        QM_ClearTaskLog(1, 1);
        EXPECT_EQ(a->pTaskLog.get(), nullptr);
        EXPECT_EQ(QM_IsTaskLogFree(taken), 1u);
        // The toss drops every unflushed entry.
        QM_TossUnflushIoLogStack();
        QM_TossUnflushTaskLogStack();
        QM_TossUnflushEventLogStack();
        EXPECT_EQ(QM_IoLogStack.StackEnd, 0u);
        // Tossed entries become free again, so the free count returns to the log's full size.
        EXPECT_EQ(QM_IoLogStack.StackEntries, QM_IoLogStack.MaxStackEntries);
        EXPECT_EQ(QM_TaskLogStack.StackEnd, 0u);
    }));
    const std::vector<uint8_t> after = Region();
    EXPECT_TRUE(ZeroFrom(after, kIoOffset, kIoOffset + 40));
    EXPECT_TRUE(ZeroFrom(after, kTaskOffset, kTaskOffset + 2 * 112));
}

// Edits of a kept region with records that make its header untrustworthy.
struct BadRegion {
    const char* name;
    uint32_t at;
    uint32_t value;
};
// Each row replaces one 32-bit word. The places are written as a descriptor's start (8, 36 or 64)
// plus a field: 0 offset, 8 bytes, 12 count, 16 entry size, 20 signature, 24 version. The overlap
// row puts the event log at 58992, inside the task log's 58880 to 62912.
constexpr BadRegion kBadRegions[] = {
    {"header signature", 0, 0x17325A97},
    {"header version", 4, 2},
    {"io entry size 21", 8 + 16, 21},
    {"io count past the end", 8 + 12, 0x10000000},
    {"io size past the end", 8 + 8, 0xFFFFFF00},
    {"task count past the end", 36 + 12, 600},
    {"task offset past the end", 36, 65500},
    {"event overlapping the task log", 64, kTaskOffset + 112},
    {"task signature", 36 + 20, 0x2773E694},
    {"event version", 64 + 24, 0x00010002},
    {"event count zero", 64 + 12, 0},
    {"io offset inside the header", 8, 16},
};

TEST_F(LogMemoryTest, UntrustedHeadersLayTheRegionOutFresh) {
    std::vector<uint8_t> good = FreshRegion();
    PutIo(good, 0, kMirrorId, 100, 8);
    PutTask(good, 0, TaskRecord{});
    for (const BadRegion& bad : kBadRegions) {
        SCOPED_TRACE(bad.name);
        std::vector<uint8_t> b = good;
        Put32(b.data(), bad.at, bad.value);
        // Sizes kept consistent with an edited count, so only the named fault remains.
        if (bad.at == 8 + 12) Put32(b.data(), 8 + 8, bad.value * 20);
        // 600 task entries make 67200 bytes, more than the region. The I/O product above wraps in
        // 32 bits to 0x40000000, which is still far past the end.
        if (bad.at == 36 + 12) Put32(b.data(), 36 + 8, bad.value * 112);
        SetRegion(b);
        ExpectCleanBoot(Boot([](CoreBench&) {
            // One bad descriptor loses all the logs, so a fault in the event descriptor also drops
            // the valid I/O and task records.
            EXPECT_EQ(QM_IoLogLost, 1u);
            EXPECT_EQ(QM_TaskLogLost, 1u);
            EXPECT_EQ(QM_IoLogStack.StackEnd, 0u);
            EXPECT_EQ(QM_TaskLogStack.StackEnd, 0u);
        }));
        const std::vector<uint8_t> after = Region();
        // Byte 12 holds the I/O log's address, so taking off its offset gives the region's base.
        // This relies on the region having the same address in each of these boots.
        ExpectFreshHeader(after, Get32(good.data(), 12) - kIoOffset);
        EXPECT_TRUE(ZeroFrom(after, 92, kRegionBytes));
    }
    // The unedited region keeps its records.
    SetRegion(good);
    ExpectCleanBoot(Boot([](CoreBench&) {
        EXPECT_EQ(QM_IoLogLost, 0u);
        EXPECT_EQ(QM_IoLogStack.StackEnd, 1u);
        EXPECT_EQ(QM_TaskLogStack.StackEnd, 1u);
    }));
}

// The test's own reading of whether a header may be trusted.
bool SoundHeader(const uint8_t* p) {
    if (Get32(p, 0) != 0x17325A96u || Get32(p, 4) != 3) return false;
    const uint32_t sizes[] = {20, 112, 32};
    const uint32_t signatures[] = {0x2773E694u, 0xDFAB5DE7u, 0x5ED5040Eu};
    // Kept in 64 bits so that a huge count cannot wrap into range: 0x10000000 entries of 20 bytes
    // stay 0x140000000 and fail the comparison with the stored size.
    uint64_t from[3], to[3];
    for (uint32_t i = 0; i < 3; i++) {
        const uint32_t at = 8 + 28 * i;
        const uint64_t count = Get32(p, at + 12);
        if (Get32(p, at + 16) != sizes[i] || Get32(p, at + 20) != signatures[i] || Get32(p, at + 24) != 0x00010001u)
            return false;
        if (count == 0 || count * sizes[i] != Get32(p, at + 8)) return false;
        from[i] = Get32(p, at);
        to[i] = from[i] + count * sizes[i];
        if (from[i] < 92 || to[i] > kRegionBytes) return false;
    }
    // The ranges are half open, so a log may start exactly where another ends; sharing one byte
    // fails. The logs may lie in any order.
    for (uint32_t i = 0; i < 3; i++)
        for (uint32_t j = i + 1; j < 3; j++)
            if (from[i] < to[j] && from[j] < to[i]) return false;
    return true;
}

// Seeded mutants of a kept region with records: every set-up keeps its stacks inside the logs
// it trusts, trusts only sound headers, and the stacks hand out and take back every entry.
TEST_F(LogMemoryTest, MutatedRegionsStayInsideTheirLogs) {
    std::vector<uint8_t> good = FreshRegion();
    for (uint32_t i = 0; i < 5; i++) PutIo(good, i * 3, kMirrorId, 100 * i, 8);
    // Start sectors alternate 0, 100, 0, 100, so no two neighbouring records are identical and the
    // unmutated region keeps all four.
    for (uint32_t i = 0; i < 4; i++) {
        TaskRecord r;
        r.sectorStart = 100 * (i % 2);
        PutTask(good, i, r);
    }
    SetRegion(good);
    const uint32_t seeds = zd::test::robust::MutationSeedCount(3);
    ExpectCleanBoot(Boot([&](CoreBench&) {
        uint8_t* region = RegionInBoot();
        const uint32_t base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(region));
        for (uint32_t seed = 1; seed <= seeds; seed++) {
            // The generator is seeded afresh per seed, so the seed and mutant number printed on a
            // failure are enough to find the same mutant again.
            std::mt19937 rng(seed);
            for (uint32_t m = 0; m < 150; m++) {
                // The previous set-up rewrote the region, so each mutant starts again from the
                // good image.
                std::memcpy(region, good.data(), kRegionBytes);
                const uint32_t edits = 1 + rng() % 3;
                for (uint32_t k = 0; k < edits; k++) {
                    const uint32_t pick = rng() % 4;
                    if (pick == 0) {
                        region[rng() % 92] ^= static_cast<uint8_t>(1u << (rng() % 8));
                    } else if (pick == 1) {
                        // The 92-byte header is 23 words. A boundary value goes into one of them,
                        // about half the time with up to 69999 added, which reaches offsets and
                        // sizes near the region's end.
                        const uint32_t field = (rng() % 23) * 4;
                        Put32(region, field, zd::test::robust::kBoundaryWords[rng() % 8] + (rng() % 2) * (rng() % 70000));
                    } else {
                        region[92 + rng() % (kRegionBytes - 92)] = static_cast<uint8_t>(rng());
                    }
                }
                // Copied before the set-up, which may lay out a new header over the mutated one.
                std::vector<uint8_t> header(region, region + 92);
                // Address words are recomputed at every start and do not decide trust.
                const bool sound = SoundHeader(header.data());
                // A fresh layout is sized from this count, so it is set to 2900 for the call
                // alone, to match the layout the region was made with, and restored afterwards.
                const uint32_t blocks = QM_MaxFreeIocCount;
                QM_MaxFreeIocCount = 2900;
                QM_MemoryConsumer consumer = QM_LogMemory;
                ASSERT_EQ(QM_InitLoggingMemory(&consumer), 0u);
                QM_MaxFreeIocCount = blocks;
                EXPECT_EQ(QM_IoLogLost, sound ? 0u : 1u) << seed << " " << m;
                const QM_LogStack* stacks[] = {&QM_IoLogStack, &QM_TaskLogStack, &QM_EventLogStack};
                uint32_t* const entries[] = {QM_IoLogStackPtr, QM_TaskLogStackPtr, QM_EventLogStackPtr};
                for (uint32_t s = 0; s < 3; s++) {
                    const QM_LogStack& st = *stacks[s];
                    EXPECT_LE(st.StackEnd, st.MaxStackEntries);
                    // Runs over the whole stack, unflushed and free positions alike, since a bad
                    // address in either part would later be read or written.
                    for (uint32_t i = 0; i < st.MaxStackEntries; i++) {
                        ASSERT_GE(entries[s][i], base + 92);
                        ASSERT_LE(entries[s][i] + st.EntrySize, base + kRegionBytes);
                    }
                }
                // Holds on both paths: a trusted header is still sound after the set-up, and an
                // untrusted one has been replaced by a sound one.
                EXPECT_TRUE(SoundHeader(region)) << seed << " " << m;
                std::vector<QM_TaskLog*> taken;
                while (QM_TaskLog* e = QM_GetTaskLog()) taken.push_back(e);
                // Entries are given back after the stack is drained. Freeing inside the loop would
                // hand the same entry out again and the loop would not end.
                for (QM_TaskLog* e : taken) QM_FreeTaskLog(e);
                // Unflushed records are never handed out, so the free count comes back to the
                // log's size less StackEnd.
                EXPECT_EQ(QM_TaskLogStack.StackEntries, QM_TaskLogStack.MaxStackEntries - QM_TaskLogStack.StackEnd);
            }
        }
    }));
}

}  // namespace
}  // namespace zd::test::logs
