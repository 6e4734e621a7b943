// Task records: validity, records of older layouts, the choice between the copy in log memory
// and the copy on disk, and the task-log sector of an array read and cleared on its disks.
#include "log_fixture.h"
#include "qm_drivertable.h"
#include "qm_heap.h"
#include "qm_identity.h"
#include "qm_ioc.h"
#include "qm_map.h"
#include "zd/checksum_ref.h"
#include "zd/message_ring.h"
#include "zd/mutator.h"

#include <algorithm>
#include <random>

namespace zd::test::logs {
namespace {

QM_TaskLog FromBytes(const std::vector<uint8_t>& b) {
    QM_TaskLog r;
    std::memcpy(&r, b.data(), sizeof(r));
    return r;
}

QM_TaskLog Record(const std::function<void(TaskRecord&)>& edit = {}) {
    TaskRecord t;
    if (edit) edit(t);
    return FromBytes(t.Bytes());
}

TEST(TaskRecords, Validity) {
    struct Row {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> edit;
        uint32_t valid;
    };
    const Row rows[] = {
        {"as written", {}, 1},
        {"other padding and reserved words", [](auto& b) { Put32(b.data(), 20, 5), Put32(b.data(), 24, 6), Put32(b.data(), 80 + 8, 7); }, 1},
        {"zero transform flags, checksum good",
         [](auto& b) { Put32(b.data(), 52, 0), Put64(b.data(), 0, TaskImageChecksum(b.data())); }, 0},
        {"zero id, checksum good", [](auto& b) { Put64(b.data(), 8, 0), Put64(b.data(), 0, TaskImageChecksum(b.data())); }, 0},
        {"free record, checksum good", [](auto& b) { Put32(b.data(), 28, 0), Put64(b.data(), 0, TaskImageChecksum(b.data())); }, 0},
        {"checksum zero", [](auto& b) { Put64(b.data(), 0, 0); }, 0},
        {"one bit of the position flipped", [](auto& b) { b[40] ^= 1; }, 0},
        {"secondary id counted", [](auto& b) { b[76] ^= 1; }, 0},
        {"all zero", [](auto& b) { std::fill(b.begin(), b.end(), 0); }, 0},
    };
    for (const Row& r : rows) {
        std::vector<uint8_t> b = TaskRecord{}.Bytes();
        if (r.edit) r.edit(b);
        const QM_TaskLog rec = FromBytes(b);
        EXPECT_EQ(QM_IsTransformLogValid(&rec), r.valid) << r.name;
    }
}

TEST(TaskRecords, OlderLayoutsAreRecognisedByTheirChecksumSpan) {
    for (uint32_t span : {104u, 96u, 68u, 64u}) {
        std::vector<uint8_t> b = TaskRecord{}.Bytes();
        Put64(b.data(), 0, RefChecksum(b.data() + 8, span));
        const QM_TaskLog rec = FromBytes(b);
        EXPECT_EQ(QM_RecoverTaskLog(&rec), 1u) << span;
        EXPECT_EQ(QM_IsTransformLogValid(&rec), 0u) << span;
    }
    const QM_TaskLog current = Record();
    EXPECT_EQ(QM_RecoverTaskLog(&current), 0u);
    std::vector<uint8_t> b = TaskRecord{}.Bytes();
    Put64(b.data(), 0, RefChecksum(b.data() + 8, 100) ^ 1);
    const QM_TaskLog wrong = FromBytes(b);
    EXPECT_EQ(QM_RecoverTaskLog(&wrong), 0u);
}

TEST(TaskRecords, ChoiceBetweenMemoryAndDiskCopies) {
    static QM_CoreLogicalDevice array;  // only its id is read
    const QM_TaskLog good = Record();
    const QM_TaskLog goodLater = Record([](TaskRecord& t) { t.sectorStart = 8192; });
    const QM_TaskLog done = Record([](TaskRecord& t) { t.status = QM_TASK_STATUS_COMPLETED; });
    const QM_TaskLog broken = Record([](TaskRecord& t) { t.goodChecksum = false; });
    const QM_TaskLog noFlags = Record([](TaskRecord& t) { t.flags = 0; });
    const QM_TaskLog other = Record([](TaskRecord& t) { t.id = kOtherId; });
    std::vector<uint8_t> old = TaskRecord{}.Bytes();
    Put64(old.data(), 0, RefChecksum(old.data() + 8, 104));
    const QM_TaskLog older = FromBytes(old);
    struct Row {
        const char* name;
        uint64_t id;
        const QM_TaskLog *memory, *disk;
        uint32_t want;
    };
    const Row rows[] = {
        {"array without id", 0, &good, &good, QM_TASKLOG_NO_ID},
        {"no valid copy", kMirrorId, &broken, &noFlags, QM_TASKLOG_NONE},
        {"disk only", kMirrorId, &broken, &good, QM_TASKLOG_USE_DISK},
        {"disk only, completed", kMirrorId, &broken, &done, QM_TASKLOG_COMPLETED},
        {"memory only", kMirrorId, &good, &broken, QM_TASKLOG_USE_MEMORY},
        {"both, different", kMirrorId, &good, &goodLater, QM_TASKLOG_USE_MEMORY},
        {"memory completed", kMirrorId, &done, &good, QM_TASKLOG_COMPLETED},
        {"memory of another array", kMirrorId, &other, &goodLater, QM_TASKLOG_USE_DISK},
        {"both of another array", kMirrorId, &other, &other, QM_TASKLOG_NONE},
        {"memory of an older layout", kMirrorId, &older, &broken, QM_TASKLOG_USE_MEMORY},
    };
    for (const Row& r : rows) {
        array.ID.DeviceID = r.id;
        EXPECT_EQ(QM_CheckTransformLogs(&array, r.memory, r.disk), r.want) << r.name;
    }
}

// ---- the sector on the disks ----------------------------------------------------------------------

class TaskLogSectorTest : public LogTest {};

// Runs a task-log operation on the array in slot `handle`, over `buffer` when given; its status.
uint32_t OnArray(void (*op)(QM_CoreIoc*), uint16_t handle, void* buffer = nullptr) {
    uint32_t status = 0;
    EXPECT_TRUE(RunOp(
        op,
        [&](QM_CoreIoc* b) {
            b->DevHandle = QM_Handle{handle, 0, 0};
            b->LogicalDevHandle = b->DevHandle;
            if (buffer != nullptr) QM_PointIocBuffer(b, buffer, 512, false);
        },
        &status));
    return status;
}

// Reads the array's task-log record through the core; its status.
uint32_t ReadRecord(uint16_t handle, QM_TaskLog* out) {
    QM_HeapScratch buffer(512);
    std::memset(buffer.As<void>(), 0xEE, 512);
    const uint32_t status = OnArray(QM_ReadLogicalDeviceTransformLog, handle, buffer.As<void>());
    std::memcpy(out, buffer.As<void>(), sizeof(*out));
    return status;
}

uint32_t ClearRecord(uint16_t handle) { return OnArray(QM_ClearLogicalDeviceTransformLog, handle); }

TEST_F(TaskLogSectorTest, ReadAndClearTheSectorAtTheStartOfTheElementExtent) {
    // The record on both copies' task-log sectors (sector 0 of the extent at 40960).
    const std::vector<uint8_t> record = TaskRecord{}.Bytes();
    QM_TaskLog mem = FromBytes(record);
    QM_TaskLog_LE stored;
    QM_TaskLogToDisk(mem, &stored);
    std::vector<uint8_t> sector(512, 0);
    std::memcpy(sector.data(), &stored, sizeof(stored));
    // Stored form: the checksum covers bytes 8..103 of the sector.
    EXPECT_EQ(Get64(sector.data(), 0), RefChecksum(sector.data() + 8, 96));
    EXPECT_EQ(Get32(sector.data(), 24), QM_TRANSFORM_RESTORE_SEGMENTS);
    EXPECT_EQ(Get32(sector.data(), 68), QM_TASK_STATUS_IN_PROGRESS);
    for (uint16_t disk : {1, 2}) bus_->Write(disk, 40960, sector);
    ExpectCleanBoot(Boot([&](CoreBench&) {
        PlaceArrays();
        // The read hands back the sector's bytes; in memory form the record is the one written.
        QM_TaskLog r, converted;
        EXPECT_EQ(ReadRecord(1, &r), QM_STS_SUCCESS);
        EXPECT_EQ(0, std::memcmp(&r, sector.data(), sizeof(r)));
        QM_TaskLog_LE raw;
        std::memcpy(&raw, &r, sizeof(raw));
        QM_TaskLogFromDisk(raw, &converted);
        EXPECT_EQ(0, std::memcmp(&converted, record.data(), sizeof(converted)));
        EXPECT_EQ(QM_IsTransformLogValid(&converted), 1u);
        EXPECT_EQ(ClearRecord(1), QM_STS_SUCCESS);
        EXPECT_EQ(ReadRecord(1, &r), QM_STS_SUCCESS);
        std::memcpy(&raw, &r, sizeof(raw));
        QM_TaskLogFromDisk(raw, &converted);
        EXPECT_EQ(QM_IsTransformLogValid(&converted), 0u);
        EXPECT_EQ(converted.TransformType, 0u);
    }));
    // Both copies' sectors were cleared, whole (a copy left holding the record would give it
    // back once the other is lost); nothing else on the disks changed.
    const std::vector<uint8_t> zero(512, 0);
    for (uint16_t disk : {1, 2}) EXPECT_EQ(bus_->Read(disk, 40960), zero) << disk;
    for (const auto& req : bus_->Log()) {
        if (req.flags & QM_IOC_WRITE) {
            EXPECT_EQ(req.sector, 40960u);
        }
    }
}

// The record of a parity set's array goes out as a whole row: on the member its sector maps to
// and on the row's parity member, zeros over whatever the third member held; so any one member
// can be lost.  With the holder failed the write still carries the record (on the parity
// member); with a second member failed it cannot, and says so.
TEST_F(TaskLogSectorTest, TheRecordOfAParitySetIsWrittenAsAWholeRow) {
    const std::vector<uint8_t> stale(512, 0x5A), zero(512, 0);
    for (uint16_t disk : {1, 2, 3}) bus_->Write(disk, 40960, stale);
    ExpectCleanBoot(Boot([&](CoreBench&) {
        ListDisks(*LowerBusFixture::Current(), {{1}, {2}, {3}});
        QM_CoreLogicalDevice* a = ArrayOn(1, kMirrorId, QM_RAID50, 1, 3, {1, 2, 3});
        ASSERT_NE(a, nullptr);
        UseDirectDriver(1);
        // Sector 159040 lies in row 621 (256 data sectors a row): parity on element 0, the
        // sector's chunk (the row's first) on element 1.
        ASSERT_EQ(+a->Capacity, 159040u);
        a->TransformType = QM_TRANSFORM_CHECK_REDUNDANCY;
        a->TransformFlags = QM_CORE_TRANSFORM_FROM_BEGINNING;
        a->Flags = QM_CORE_TRANSFORM_READY;
        EXPECT_EQ(OnArray(QM_WriteLogicalDeviceTransformLog, 1), QM_STS_SUCCESS);
        const std::vector<uint8_t> record = bus_->Read(2, 40960);
        QM_TaskLog_LE stored;
        std::memcpy(&stored, record.data(), sizeof(stored));
        QM_TaskLog r;
        QM_TaskLogFromDisk(stored, &r);
        EXPECT_EQ(QM_IsTransformLogValid(&r), 1u);
        EXPECT_EQ(r.ID.DeviceID, kMirrorId);
        EXPECT_EQ(r.TransformType, +QM_TRANSFORM_CHECK_REDUNDANCY);
        EXPECT_EQ(bus_->Read(1, 40960), record) << "the parity of the record and a zero sector";
        EXPECT_EQ(bus_->Read(3, 40960), zero);
        for (const auto& req : bus_->Log()) {
            if (req.flags & QM_IOC_WRITE) {
                EXPECT_EQ(req.sector, 40960u);
            }
        }

        a->TransformFlags = QM_CORE_TRANSFORM_FROM_END;  // another record
        for (uint16_t disk : {1, 2, 3}) bus_->Write(disk, 40960, stale);
        bus_->Fail(2);
        EXPECT_EQ(OnArray(QM_WriteLogicalDeviceTransformLog, 1), QM_STS_SUCCESS) << "the holder lost";
        const std::vector<uint8_t> parity = bus_->Read(1, 40960);
        std::memcpy(&stored, parity.data(), sizeof(stored));
        QM_TaskLogFromDisk(stored, &r);
        EXPECT_EQ(QM_IsTransformLogValid(&r), 1u);
        EXPECT_EQ(r.TransformFlags, +QM_CORE_TRANSFORM_FROM_END);
        EXPECT_EQ(bus_->Read(3, 40960), zero);

        bus_->Fail(3);
        EXPECT_EQ(OnArray(QM_WriteLogicalDeviceTransformLog, 1), QM_STS_IO_ERROR) << "two members lost";
    }));
}

// A disk failing the write of a task-log row fails the member on that disk of the array
// keeping the log (the array itself, its task's target, or the source of the copy pair it is
// the target of), and no other: not the member the record's sector maps to in array 1, nor the
// member of another array on the same disk.  The drive's failure is told once, with its
// channel, and the array that lost the member goes critical.
TEST_F(TaskLogSectorTest, TheDiskFailingARowWriteFailsItsOwnMember) {
    constexpr uint64_t kTargetId = 0x00000A11000000F1ull;
    enum Keeper { kItself, kTarget, kCopySource };
    struct Row {
        const char* name;
        uint32_t type, per;  // array 1 over disks 1 to `per` (array 2 a mirror over 3 and 4)
        Keeper keeper;       // the target: a 2x2 mirror over disks 3, 4, 1, 2; the source: array 2
        void (*op)(QM_CoreIoc*);
        uint16_t disk;       // the failing disk
    };
    const Row rows[] = {
        {"mirror copy 1", QM_RAID10N, 2, kItself, QM_WriteLogicalDeviceTransformLog, 2},
        {"raid5 parity member", QM_RAID50, 3, kItself, QM_WriteLogicalDeviceTransformLog, 1},
        {"raid5 member of zeros", QM_RAID50, 3, kItself, QM_WriteLogicalDeviceTransformLog, 3},
        {"member of the task's target", QM_RAID10N, 2, kTarget, QM_WriteLogicalDeviceTransformLog, 3},
        {"copy target's log cleared on its source", QM_RAID10N, 2, kCopySource, QM_ClearLogicalDeviceTransformLog, 3},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        ExpectCleanBoot(Boot([&](CoreBench&) {
            ListDisks(*bus_, {{1, 0, 1}, {2, 0, 2}, {3, 0, 3}, {4, 0, 4}});
            ASSERT_TRUE(MakeMembers({1, 2, 3, 4}));
            std::vector<uint16_t> disks;
            for (uint16_t d = 1; d <= r.per; d++) disks.push_back(d);
            QM_CoreLogicalDevice* a = ArrayOn(1, kMirrorId, r.type, 1, r.per, disks);
            QM_CoreLogicalDevice* b = ArrayOn(2, kOtherId, QM_RAID10N, 1, 2, {3, 4}, 200000, 100000);
            ASSERT_TRUE(a != nullptr && b != nullptr);
            UseDirectDriver(1);
            UseDirectDriver(2);
            QM_CoreLogicalDevice* t = nullptr;
            QM_CoreLogicalDevice* keeper = a;
            a->TransformType = QM_TRANSFORM_CHECK_REDUNDANCY;
            if (r.keeper == kTarget) {
                keeper = t = ArrayOn(0, kTargetId, QM_RAID10N, 2, 2, {3, 4, 1, 2}, 300000, 100000);
                ASSERT_NE(t, nullptr);
                TargetOf(a, t);
                a->TransformType = QM_TRANSFORM_RESTORE_SEGMENTS;
                a->TransformProtectStart = 4096;
                a->TransformProtectSize = 2048;
                ASSERT_EQ(QM_RowPlaceOf(t, t->Capacity).Set, 0u) << "the row lies on disks 3 and 4";
            } else if (r.keeper == kCopySource) {
                keeper = b;
                for (QM_CoreLogicalDevice* d : {a, b}) {
                    d->CopyFromID = kOtherId;
                    d->CopyToID = kMirrorId;
                }
                a->TransformType = 0;
                b->TransformType = QM_TRANSFORM_COPY_SEGMENTS;
            }
            a->TransformFlags = QM_CORE_TRANSFORM_FROM_BEGINNING;
            a->Flags = QM_CORE_TRANSFORM_READY;
            ASSERT_EQ(QM_FindTasklogLogicalDevice(1), keeper);
            QM_CoreLogicalElement* victim = nullptr;
            for (uint32_t s = 0; s < keeper->FirstCount; s++)
                for (uint32_t e = 0; e < keeper->SecondCount; e++)
                    if (keeper->Element(s, e)->ID.DeviceHandle.Internal == r.disk) victim = keeper->Element(s, e);
            ASSERT_NE(victim, nullptr);
            bus_->Fail(r.disk);
            EXPECT_EQ(OnArray(r.op, 1), QM_STS_SUCCESS) << "the row survives one loss";
            for (QM_CoreLogicalDevice* d : {a, b, t}) {
                if (d == nullptr) continue;
                for (uint32_t s = 0; s < d->FirstCount; s++)
                    for (uint32_t e = 0; e < d->SecondCount; e++) {
                        const QM_CoreLogicalElement* el = d->Element(s, e);
                        EXPECT_EQ(el->IsIoFailed(), el == victim)
                            << (d == a ? "array 1" : d == b ? "array 2" : "target") << " member " << s << "," << e;
                    }
            }
            const uint32_t critical = keeper == b ? 2 : 1;
            EXPECT_EQ(PostedMessages(), (std::vector<Posted>{{1013, 0, r.disk}, {1015, critical, 0}}));
        }));
    }
}

TEST_F(TaskLogSectorTest, NoArrayToReadFromGivesAnEmptyRecordAndWritesNothing) {
    ExpectCleanBoot(Boot([&](CoreBench&) {
        PlaceArrays();
        LowerBusFixture::Current()->ClearLog();
        QM_TaskLog r;
        EXPECT_EQ(ReadRecord(9, &r), QM_STS_SUCCESS);
        const QM_TaskLog zero{};
        EXPECT_EQ(0, std::memcmp(&r, &zero, sizeof(r)));
        EXPECT_EQ(ClearRecord(9), QM_STS_SUCCESS);
        EXPECT_TRUE(LowerBusFixture::Current()->Log().empty());
    }));
}

// The array that keeps the log has no I/O path (a row without a start function, as for a target
// that does not answer under its array's handle): both operations fail, nothing is sent.
TEST_F(TaskLogSectorTest, LoggingArrayWithoutADriverFailsAndSendsNothing) {
    ExpectCleanBoot(Boot([&](CoreBench&) {
        PlaceArrays();
        QM_CoreLogicalDeviceDriverArray[1].pStartIo = nullptr;
        LowerBusFixture::Current()->ClearLog();
        QM_TaskLog r;
        EXPECT_EQ(ReadRecord(1, &r), QM_STS_FAILURE);
        const QM_TaskLog zero{};
        EXPECT_EQ(0, std::memcmp(&r, &zero, sizeof(r)));
        EXPECT_EQ(ClearRecord(1), QM_STS_FAILURE);
        EXPECT_TRUE(LowerBusFixture::Current()->Log().empty());
    }));
}

TEST_F(TaskLogSectorTest, FailedReadReachesTheCaller) {
    ExpectCleanBoot(Boot([&](CoreBench&) {
        PlaceArrays();
        for (uint16_t disk : {1, 2}) LowerBusFixture::Current()->Fail(disk);
        QM_TaskLog r;
        EXPECT_EQ(ReadRecord(1, &r), QM_STS_IO_ERROR);
        EXPECT_EQ(QM_IsTransformLogValid(&r), 0u);
    }));
}

}  // namespace
}  // namespace zd::test::logs

namespace zd::test::logs {
namespace {

// Seeded mutants of a stored task-log sector: the record is trusted exactly when the test's own
// rules trust it, and the choice never picks a copy it does not trust.
TEST(TaskRecords, MutatedSectorsAreTrustedOnlyWhenSound) {
    static QM_CoreLogicalDevice array;
    array.ID.DeviceID = kMirrorId;
    QM_TaskLog_LE good;
    QM_TaskLogToDisk(Record(), &good);
    const uint32_t seeds = zd::test::robust::MutationSeedCount(3);
    for (uint32_t seed = 1; seed <= seeds; seed++) {
        std::mt19937 rng(seed);
        for (uint32_t m = 0; m < 2000; m++) {
            uint8_t b[112];
            std::memcpy(b, &good, sizeof(b));
            const uint32_t edits = 1 + rng() % 3;
            for (uint32_t k = 0; k < edits; k++) {
                if (rng() % 2)
                    b[rng() % 112] ^= static_cast<uint8_t>(1u << (rng() % 8));
                else
                    Put32(b, (rng() % 28) * 4, zd::test::robust::kBoundaryWords[rng() % 8]);
            }
            if (rng() % 4 == 0) {  // a mutant that carries a fitting checksum
                uint8_t image[112];
                std::memcpy(image, b, sizeof(image));
                Put32(image, 20, 0);
                Put32(image, 84, 0);
                Put64(b, 0, RefChecksum(image + 8, 96));
            }
            // The identifiers' reserved words count as zero and bytes 104..111 not at all.
            uint8_t image[112];
            std::memcpy(image, b, sizeof(image));
            Put32(image, 20, 0);
            Put32(image, 84, 0);
            std::fill(image + 104, image + 112, 0);
            const bool allZero = std::all_of(image, image + 112, [](uint8_t v) { return v == 0; });
            const bool sound = !allZero && Get64(b, 0) != 0 && Get64(b, 8) != 0 && Get32(b, 24) != 0 &&
                               Get32(b, 48) != 0 && Get64(b, 0) == RefChecksum(image + 8, 96);
            QM_TaskLog_LE stored;
            std::memcpy(&stored, b, sizeof(stored));
            QM_TaskLog r;
            QM_TaskLogFromDisk(stored, &r);
            EXPECT_EQ(QM_IsTransformLogValid(&r), sound ? 1u : 0u) << seed << " " << m;
            const QM_TaskLog none{};
            const uint32_t choice = QM_CheckTransformLogs(&array, &none, &r);
            if (choice == QM_TASKLOG_USE_DISK || choice == QM_TASKLOG_COMPLETED) {
                EXPECT_TRUE(QM_IsTransformLogValid(&r) == 1 || QM_RecoverTaskLog(&r) == 1);
                EXPECT_EQ(uint64_t{r.ID.DeviceID}, kMirrorId);
            }
        }
    }
}

}  // namespace
}  // namespace zd::test::logs
