// Data moved by transformation and copy tasks on image-backed disks: arrays made by creation,
// a pattern written through the arrays' drivers before (and, in the soak, during) the task,
// read back through the new layout afterwards; parity rows of the images exclusive-or to zero.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "../core_arrays/arrays_fixture.h"
#include "qm_log.h"
#include "zd/create_request.h"
#include "qm_mgmt_create.h"
#include "qm_sth_timer.h"
#include "qm_task.h"
#include "qm_transform.h"
#include "qm_xform.h"
#include "stand_place.h"
#include "zd/shadow.h"
#include "zd/task_request.h"

namespace zd::test::arrays {
namespace {

uint32_t g_code = 0;

class MoveTest : public ArraysTest {
public:
    // An array made by creation (no task: instantly) over the disks; its slot.
    static uint32_t Create(uint32_t type, uint32_t first, uint32_t second, uint64_t mb, const std::vector<uint16_t>& disks,
                           uint32_t flags = 0) {
        std::vector<QM_CoreDeviceIdentifier> ids;
        for (uint16_t h : disks) ids.push_back(DiskAt(h)->DeviceID);
        auto* r = zd::test::NewCreateRequest(type, first, second, mb, QM_CREATE_INSTANTLY | flags, ids);
        uint16_t number = 0;
        const uint32_t status = QM_CreateRaidArray(r, &number, nullptr);
        QM_InternalFree(r);
        EXPECT_EQ(status, 1u) << "creation";
        if (number != 0) QM_ConfigUpdateDriver(number);
        return number;
    }

    // Runs the machine's timers until nothing is left to run or the bus's power failed.
    void RunUntilCrashOrIdle();
    // The bus's power fails at the write a boot before found and saved in `file`.
    void CrashAtSavedPoint(const std::string& file);

    // The transform of the array in `slot` set up (no task yet); the set-up's status.
    static uint32_t Transform(uint32_t slot, uint32_t type, uint32_t first, uint32_t second, uint64_t mb,
                              const std::vector<uint16_t>& disks) {
        std::vector<QM_CoreDeviceIdentifier> ids;
        for (uint16_t h : disks) ids.push_back(DiskAt(h)->DeviceID);
        auto* r = zd::test::NewTransformRequest(type, first, second, mb, 0, ids);
        r->LogicalDevice = Slot(slot)->ID;
        const uint32_t status = QM_CreateTransformRaidArray(r);
        QM_InternalFree(r);
        return status;
    }

    static uint32_t Copy(uint32_t from, uint32_t to, uint64_t start, uint64_t size, uint32_t flags) {
        QM_CoreCopyLogicalDevice r{};
        r.SrcLogicalDevice = Slot(from)->ID;
        r.DstLogicalDevice = Slot(to)->ID;
        r.CopySectorStart = start;
        r.CopySizeInSectors = size;
        r.Flags = flags;
        r.TaskPriority = 20;
        return QM_CreateCopyRaidArray(&r);
    }

    // The task of the array in `slot` run to its end for a waiting requester; its status.
    static uint32_t Run(uint32_t slot, uint32_t code) {
        g_code = code;
        return RunOn(QM_SetupTransform, static_cast<uint16_t>(slot),
                     [](QM_CoreIoc* b) { PrepareTaskRequest(b, g_code, 0, QM_COREFLAG_SYNC_COMMAND); });
    }

    // One host request through the array's driver, run to its end; its status.
    uint32_t Host(uint32_t slot, uint32_t flags, uint64_t lba, uint32_t count, uint8_t* buffer) {
        QM_CoreIoc* r = HostRequest(static_cast<uint16_t>(slot), lba, count);
        r->Flags = flags;
        QM_PointIocBuffer(r, buffer, count * 512, false);
        const size_t before = log_.done.size();
        Submit(r);
        EXPECT_TRUE(RunOperation([](QM_CoreIoc* b) { QM_ScheduleCallback(b); }));
        if (log_.done.size() != before + 1) return 0;
        QM_FreeIoc(r);
        return log_.done.back().second;
    }
    void Write(uint32_t slot, uint64_t lba, uint32_t count, uint32_t tag, Shadow& shadow) {
        auto* buffer = static_cast<uint8_t*>(QM_InternalMalloc(count * 512));
        ASSERT_NE(buffer, nullptr);
        for (uint32_t s = 0; s < count; s++) SectorPattern(tag, lba + s, buffer + s * 512);
        EXPECT_EQ(Host(slot, QM_IOC_WRITE, lba, count, buffer), 1u);
        QM_InternalFree(buffer);
        shadow.Set(lba, count, tag);
    }
    // Reads [from, to) of the array (to the shadow's size) in pieces; differ(sector, data) for
    // each sector that is not as the shadow says.
    void WalkArray(uint32_t slot, const Shadow& shadow, const std::function<void(uint64_t, const uint8_t*)>& differ,
                   uint64_t from = 0, uint64_t to = UINT64_MAX) {
        constexpr uint32_t kPiece = 128;
        auto* buffer = static_cast<uint8_t*>(QM_InternalMalloc(kPiece * 512));
        ASSERT_NE(buffer, nullptr);
        to = std::min<uint64_t>(to, shadow.size());
        for (uint64_t at = from; at < to; at += kPiece) {
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kPiece, to - at));
            std::memset(buffer, kUntouched, n * 512);
            ASSERT_EQ(Host(slot, QM_IOC_READ, at, n, buffer), 1u) << at;
            for (uint32_t s = 0; s < n; s++)
                if (!HoldsShadow(shadow[at + s], at + s, buffer + s * 512)) differ(at + s, buffer + s * 512);
        }
        QM_InternalFree(buffer);
    }
    // Every sector of [from, to) of the array (by default all the shadow holds) as the shadow says.
    void ExpectArrayHolds(uint32_t slot, const Shadow& shadow, const char* where, uint64_t from = 0,
                          uint64_t to = UINT64_MAX) {
        size_t bad = 0;
        WalkArray(
            slot, shadow,
            [&](uint64_t sector, const uint8_t* data) {
                // The first few are told in full, the rest counted.
                if (bad++ < 4) MatchesShadow(shadow[sector], sector, data, where);
            },
            from, to);
        EXPECT_EQ(bad, 0u) << where << ": sectors that differ";
    }
    // Sectors of the elements' data areas where the exclusive-or of the members is not zero.
    uint64_t ParityErrors(const QM_CoreLogicalDevice* a) const {
        uint64_t bad = 0, first = ~0ull;
        const uint64_t size = a->Element(0, 0)->UserDataSpace.Size;
        for (uint64_t at = 0; at < size; at += 2048) {
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(2048, size - at));
            std::vector<uint8_t> x(n * 512, 0);
            for (uint32_t j = 0; j < a->SecondCount; j++) {
                const QM_CoreLogicalElement* e = a->Element(0, j);
                const std::vector<uint8_t> b =
                    bus_->Read(e->ID.DeviceHandle.Internal, e->UserDataSpace.SectorOffset + at, n);
                for (size_t i = 0; i < x.size(); i++) x[i] ^= b[i];
            }
            for (uint32_t s = 0; s < n; s++)
                for (uint32_t i = 0; i < 512; i++)
                    if (x[s * 512 + i] != 0) {
                        if (bad++ == 0) first = at + s;
                        break;
                    }
        }
        if (bad != 0) ADD_FAILURE() << "first row not zero at element sector " << first;
        return bad;
    }
    // A pattern over the whole array, one tag per piece.
    void FillArray(uint32_t slot, Shadow& shadow, uint32_t firstTag) {
        const uint64_t capacity = Slot(slot)->Capacity;
        shadow.assign(capacity, kNeverWritten);
        uint32_t tag = firstTag;
        for (uint64_t at = 0; at < capacity; at += 128)
            Write(slot, at, static_cast<uint32_t>(std::min<uint64_t>(128, capacity - at)), tag++, shadow);
    }

public:
    // Blank disks for the next case: an array made instantly trusts its parity rows to be whole.
    void FreshDisks() {
        shadow_ = Shadow();
        bus_.reset();  // the old images go before new ones take their place
        bus_ = ScenarioBus(kDisks);
    }
    Shadow shadow_;
};

// Tasks that move data, each set up on a pattern (slot 1, pattern in shadow_): a growth in fixed
// regions from the beginning, an in-place growth in dynamic regions through the data log, a
// rebuild onto the built-in spare walking down from the end.
struct TaskCase {
    const char* name;
    void (*setup)(MoveTest&);
    uint32_t code;
    uint32_t started, completed;  // the task's messages
};
const TaskCase kTaskCases[] = {
    {"raid5 3 to 4",
     [](MoveTest& t) {
         ASSERT_EQ(MoveTest::Create(QM_RAID50, 1, 3, 20, {1, 2, 3}), 1u);
         t.FillArray(1, t.shadow_, 1);
         ASSERT_EQ(MoveTest::Transform(1, QM_RAID50, 1, 4, 20, {1, 2, 3, 4}), 1u);
     },
     QM_TASK_REQUEST_TRANSFORM, 1020, 1021},
    {"in-place raid5 3 to 4 through the log",
     [](MoveTest& t) {
         ASSERT_EQ(MoveTest::Create(QM_RAID10N, 1, 2, 10, {1, 2}), 1u);
         t.FillArray(1, t.shadow_, 1);
         ASSERT_EQ(MoveTest::Transform(1, QM_RAID50, 1, 3, 10, {1, 2, 3}), 1u);
         ASSERT_EQ(MoveTest::Run(1, QM_TASK_REQUEST_TRANSFORM), 1u);
         ASSERT_EQ(MoveTest::Transform(1, QM_RAID50, 1, 4, 10, {1, 2, 3, 4}), 1u);
         ASSERT_TRUE(Slot(1)->TransformFlags & QM_CORE_TRANSFORM_ELEMENT_LOG_DATA);
     },
     QM_TASK_REQUEST_TRANSFORM, 1020, 1021},
    {"built-in spare rebuild",
     [](MoveTest& t) {
         ASSERT_EQ(MoveTest::Create(QM_RAID50, 1, 4, 10, {1, 2, 3, 4}, QM_CMD_FLAG_AUTO_PROTECT), 1u);
         t.FillArray(1, t.shadow_, 1);
         Slot(1)->Element(0, 3)->Flags |= QM_CORE_LOG_ELEMENT_DEVICE_FAILED;
         Slot(1)->State = QM_LOGICAL_STATE_CRITICAL;
         QM_GlobalSpareCount = 0;
         ASSERT_EQ(QM_CreateTransformProtectDevice(Slot(1)), 1u);
         Slot(1)->TransformType = QM_TRANSFORM_RESTORE_SEGMENTS;
         ASSERT_EQ(Slot(1)->TransformFlags, 0x124142u);
     },
     QM_TASK_REQUEST_START, 1017, 1018},
};

// A crash point found by one boot (a child process of its own), handed to the next in a file.
void SaveCrashPoint(const std::string& file, uint32_t n) {
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "%u\n", n);
    std::fclose(f);
}
uint32_t TakeCrashPoint(const std::string& file) {
    uint32_t n = 0;
    std::FILE* f = std::fopen(file.c_str(), "r");
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return 0;
    EXPECT_EQ(std::fscanf(f, "%u", &n), 1);
    std::fclose(f);
    std::remove(file.c_str());
    return n;
}

// Starts the task of slot 1 for a requester that does not wait.
void StartAsync(uint32_t code) {
    g_code = code;
    uint32_t status = 0;
    QM_CoreIoc* starter = StartOn(
        [](QM_CoreIoc* b) {
            PrepareTaskRequest(b, g_code, 0, 0);
            QM_SetupTransform(b);
        },
        1, &status);
    QM_FreeIoc(starter);
}

void RunTimers(uint32_t n) {
    for (uint32_t k = n; k > 0 && qm_timer_head != nullptr; k--) {
        QM_CurrentTickCount = qm_timer_head->expiry + 1;
        QM_STH_TimerService();
        QM_DrainCallbackQueue();
    }
}

void MoveTest::CrashAtSavedPoint(const std::string& file) {
    const uint32_t n = TakeCrashPoint(file);
    ASSERT_NE(n, 0u);
    bus_->CrashAtWrite(n);
}

void MoveTest::RunUntilCrashOrIdle() {
    for (int i = 0; i < 100000 && qm_timer_head != nullptr && !bus_->Crashed(); i++) RunTimers(1);
}

struct GrowCase {
    const char* name;
    uint32_t fromType, fromSecond;
    std::vector<uint16_t> fromDisks;
    uint32_t toSecond;
    std::vector<uint16_t> toDisks;
    uint32_t flags;
    uint64_t capacity;
};

// A mirror becomes a RAID5 and a RAID5 takes a fourth disk: the old data reads back through the
// new layout, the added room reads as zeros, every parity row is whole; 1020 and 1021.
TEST_F(MoveTest, GrowthsMoveTheDataIntoTheNewLayout) {
    const GrowCase cases[] = {
        {"raid1 to raid5", QM_RAID10N, 2, {1, 2}, 3, {1, 2, 3}, 0x22211, 81920},
        {"raid5 3 to 4", QM_RAID50, 3, {1, 2, 3}, 4, {1, 2, 3, 4}, 0x22211, 86016},
    };
    for (const GrowCase& c : cases) {
        SCOPED_TRACE(c.name);
        FreshDisks();
        Boot([&](CoreBench&) {
            const uint32_t slot = Create(c.fromType, 1, c.fromSecond, 40, c.fromDisks);
            ASSERT_EQ(slot, 1u);
            Shadow shadow;
            FillArray(slot, shadow, 1);
            ASSERT_NO_FATAL_FAILURE(ExpectArrayHolds(slot, shadow, "before"));
            ASSERT_EQ(Transform(slot, QM_RAID50, 1, c.toSecond, 40, c.toDisks), 1u);
            EXPECT_EQ(Slot(slot)->TransformFlags, c.flags);
            ASSERT_EQ(Run(slot, QM_TASK_REQUEST_TRANSFORM), 1u);
            const QM_CoreLogicalDevice* a = Slot(slot);
            ASSERT_NE(a, nullptr);
            EXPECT_EQ(a->DeviceType, +QM_RAID50);
            EXPECT_EQ(a->SecondCount, c.toSecond);
            EXPECT_EQ(+a->Capacity, c.capacity);
            EXPECT_EQ(a->TransformType, 0u);
            EXPECT_EQ(a->TransformLogicalDevice.get(), nullptr);
            EXPECT_EQ(a->TransformState, +QM_TRANSFORM_COMPLETED);
            EXPECT_EQ(PostedCount(1020), 1u);
            EXPECT_EQ(PostedCount(1021), 1u);
            // The old sectors keep their tags; the room behind them reads as zeros.
            Shadow grown;
            grown.assign(a->Capacity, kNeverWritten);
            for (size_t s = 0; s < shadow.size(); s++) grown[s] = shadow[s];
            ExpectArrayHolds(slot, grown, "after");
            EXPECT_EQ(ParityErrors(a), 0u);
        });
    }
}

// A copy of a mirror onto another: the destination reads as the source; with the remove flag the
// link goes at the end, without it both stay linked (and a host write reaches both); 1053, 1054.
TEST_F(MoveTest, CopyMovesTheSourceOntoTheDestination) {
    for (const uint32_t flags : {uint32_t{QM_COPY_REMOVE_LINK_ON_COMPLETED}, 0u}) {
        SCOPED_TRACE(flags);
        FreshDisks();
        Boot([&](CoreBench&) {
            ASSERT_EQ(Create(QM_RAID10N, 1, 2, 20, {1, 2}), 1u);
            ASSERT_EQ(Create(QM_RAID10N, 1, 2, 20, {3, 4}), 2u);
            Shadow shadow;
            FillArray(1, shadow, 1);
            ASSERT_EQ(Copy(1, 2, 0, 0, flags), 1u);
            ASSERT_EQ(Run(1, QM_TASK_REQUEST_COPY), 1u);
            EXPECT_EQ(PostedCount(1053), 1u);
            EXPECT_EQ(PostedCount(1054), 1u);
            ASSERT_NO_FATAL_FAILURE(ExpectArrayHolds(2, shadow, "destination"));
            ASSERT_NO_FATAL_FAILURE(ExpectArrayHolds(1, shadow, "source"));
            const QM_CoreLogicalDevice* a = Slot(1);
            const QM_CoreLogicalDevice* b = Slot(2);
            for (const QM_CoreLogicalDevice* x : {a, b}) {
                EXPECT_EQ(x->TransformState, +QM_TRANSFORM_COMPLETED);
                if (flags != 0) {
                    EXPECT_EQ(+x->CopyFromID, 0u);
                    EXPECT_EQ(+x->CopyToID, 0u);
                    EXPECT_EQ(x->TransformType, 0u);
                    EXPECT_EQ(x->pTransformStruct.get(), nullptr);
                } else {
                    EXPECT_EQ(+x->CopyFromID, +a->ID.DeviceID);
                    EXPECT_EQ(+x->CopyToID, +b->ID.DeviceID);
                }
            }
            if (flags != 0) {
                EXPECT_EQ(a->TransformLogicalDevice.get(), nullptr);
                EXPECT_EQ(a->CopyPartnerHandle, 0u);
                // Unlinked, a write to the source stays there.
                Shadow after = shadow;
                Write(1, 100, 8, 9000, after);
                ExpectArrayHolds(1, after, "source after");
                ExpectArrayHolds(2, shadow, "destination after");
            } else {
                // Linked, a write to the source also reaches the destination.
                Write(1, 100, 8, 9000, shadow);
                ExpectArrayHolds(2, shadow, "destination linked");
            }
        });
    }
}

// A copy of part of an array onto an instantly made mirror: the range arrives, the sectors of
// the destination around it keep what they held.
TEST_F(MoveTest, APartialCopyWritesItsRangeOnly) {
    Boot([&](CoreBench&) {
        ASSERT_EQ(Create(QM_RAID10N, 1, 2, 10, {1, 2}), 1u);
        ASSERT_EQ(Create(QM_RAID10N, 1, 2, 10, {3, 4}), 2u);
        Shadow source, destination;
        FillArray(1, source, 1);
        FillArray(2, destination, 5000);
        constexpr uint64_t kStart = 5000, kSize = 1000;
        ASSERT_EQ(Copy(1, 2, kStart, kSize, QM_COPY_REMOVE_LINK_ON_COMPLETED), 1u);
        ASSERT_EQ(Run(1, QM_TASK_REQUEST_COPY), 1u);
        for (uint64_t k = kStart; k < kStart + kSize; k++) destination[k] = source[k];
        ExpectArrayHolds(2, destination, "destination");
        ExpectArrayHolds(1, source, "source");
        EXPECT_EQ(+Slot(1)->CopyToID, 0u);
    });
}

// A snapped-up RAID5 becomes a stripe over as many data drives: the walk goes from the end in
// fixed regions (the data moves up on the disks) and the data reads back.
TEST_F(MoveTest, ASnappedUpSourceIsWalkedFromTheEnd) {
    Boot([&](CoreBench&) {
        const uint32_t slot = Create(QM_RAID50, 1, 3, 20, {4, 5, 6});
        ASSERT_EQ(slot, 1u);
        for (uint32_t j = 0; j < 3; j++) Slot(slot)->Element(0, j)->SetUserDataSpaceUp();
        Shadow shadow;
        FillArray(slot, shadow, 1);
        ASSERT_EQ(Transform(slot, QM_RAID10N, 2, 1, 20, {4, 5}), 1u);
        EXPECT_EQ(Slot(slot)->TransformFlags & 0xFFF, 0x222u);
        ASSERT_EQ(Run(slot, QM_TASK_REQUEST_TRANSFORM), 1u);
        const QM_CoreLogicalDevice* a = Slot(slot);
        EXPECT_EQ(a->DeviceType, +QM_RAID10N);
        EXPECT_EQ(a->FirstCount, 2u);
        EXPECT_EQ(a->TransformLogicalDevice.get(), nullptr);
        EXPECT_EQ(PostedCount(1021), 1u);
        ExpectArrayHolds(slot, shadow, "after");
    });
}

// A RAID5 made from a mirror (its data where the new layout puts it) takes a fourth disk in
// place: the walk is dynamic from the beginning, its first rows go through the data log.
TEST_F(MoveTest, AnInPlaceGrowthWalksDynamicRegionsThroughTheLog) {
    Boot([&](CoreBench&) {
        ASSERT_EQ(Create(QM_RAID10N, 1, 2, 20, {1, 2}), 1u);
        Shadow shadow;
        FillArray(1, shadow, 1);
        ASSERT_EQ(Transform(1, QM_RAID50, 1, 3, 20, {1, 2, 3}), 1u);
        ASSERT_EQ(Run(1, QM_TASK_REQUEST_TRANSFORM), 1u);
        ASSERT_EQ(Transform(1, QM_RAID50, 1, 4, 20, {1, 2, 3, 4}), 1u);
        const uint32_t flags = Slot(1)->TransformFlags;
        EXPECT_EQ(flags & 0xF0F0F, 0x10101u) << std::hex << flags;
        ASSERT_EQ(Run(1, QM_TASK_REQUEST_TRANSFORM), 1u);
        const QM_CoreLogicalDevice* a = Slot(1);
        EXPECT_EQ(a->SecondCount, 4u);
        EXPECT_EQ(a->TransformLogicalDevice.get(), nullptr);
        EXPECT_EQ(PostedCount(1021), 2u);
        Shadow grown;
        grown.assign(a->Capacity, kNeverWritten);
        for (size_t k = 0; k < shadow.size(); k++) grown[k] = shadow[k];
        ExpectArrayHolds(1, grown, "after");
        EXPECT_EQ(ParityErrors(a), 0u);
    });
}

// A RAID5 of four with a built-in spare loses a member: it is rebuilt into a RAID5 of three on
// the same disks, walking down from the end in dynamic regions, the last rows through the log.
TEST_F(MoveTest, ABuiltInSpareRebuildWalksDownFromTheEnd) {
    Boot([&](CoreBench& bench) {
        ASSERT_EQ(Create(QM_RAID50, 1, 4, 20, {1, 2, 3, 4}, QM_CMD_FLAG_AUTO_PROTECT), 1u);
        QM_CoreLogicalDevice* a = Slot(1);
        ASSERT_EQ(a->DistributedSpare, 1u);
        Shadow shadow;
        FillArray(1, shadow, 1);
        const uint64_t capacity = a->Capacity;
        a->Element(0, 3)->Flags |= QM_CORE_LOG_ELEMENT_DEVICE_FAILED;
        a->State = QM_LOGICAL_STATE_CRITICAL;
        bus_->Fail(4);
        QM_GlobalSpareCount = 0;
        bench.ClearPrints();
        ASSERT_EQ(Run(1, QM_TASK_REQUEST_AUTO_REBUILD), 1u) << bench.PrintedText().substr(0, 3000);
        a = Slot(1);
        EXPECT_EQ(a->SecondCount, 3u);
        EXPECT_EQ(a->DistributedSpare, 0u);
        EXPECT_EQ(a->State, +QM_LOGICAL_STATE_NORMAL);
        EXPECT_GE(+a->Capacity, capacity);
        EXPECT_EQ(PostedCount(1017), 1u);
        EXPECT_EQ(PostedCount(1018), 1u);
        for (uint32_t j = 0; j < 3; j++) EXPECT_NE(a->Element(0, j)->ID.DeviceHandle.Internal, 4u);
        ExpectArrayHolds(1, shadow, "rebuilt");
        EXPECT_EQ(ParityErrors(a), 0u);
        bus_->Heal(4);
    });
}

// A delete of a running transformation cannot drop a layout half changed: the task pauses at
// its next region and the delete answers 40; a resume from its record finishes it.
TEST_F(MoveTest, ADeleteOfARunningTransformPausesItAndAResumeFinishesIt) {
    Boot([&](CoreBench&) {
        ASSERT_EQ(Create(QM_RAID10N, 1, 2, 20, {1, 2}), 1u);
        Shadow shadow;
        FillArray(1, shadow, 1);
        ASSERT_EQ(Transform(1, QM_RAID50, 1, 3, 20, {1, 2, 3}), 1u);
        StartAsync(QM_TASK_REQUEST_TRANSFORM);
        RunTimers(3);
        ASSERT_EQ(Slot(1)->ActiveTransformState, +QM_TRANSFORM_STARTED) << "the task runs";
        EXPECT_EQ(RunOn(QM_DeleteLogicalDeviceTask, 1), +QM_STS_DEVICE_IS_BUSY);
        EXPECT_TRUE(RunOperation([](QM_CoreIoc* b) { QM_ScheduleCallback(b); }));
        QM_CoreLogicalDevice* a = Slot(1);
        EXPECT_EQ(a->TransformState, +QM_TRANSFORM_PAUSED);
        ASSERT_NE(a->TransformLogicalDevice.get(), nullptr) << "the target stays";
        EXPECT_EQ(a->DeviceType, +QM_RAID10N);
        EXPECT_EQ(PostedCount(1021), 0u);
        // Host reads meet each sector in whichever layout holds it.
        ExpectArrayHolds(1, shadow, "paused");
        EXPECT_EQ(RunOn(QM_RestartTask, 1), 1u);
        EXPECT_TRUE(RunOperation([](QM_CoreIoc* b) { QM_ScheduleCallback(b); }));
        a = Slot(1);
        EXPECT_EQ(a->DeviceType, +QM_RAID50);
        EXPECT_EQ(a->TransformLogicalDevice.get(), nullptr);
        EXPECT_EQ(PostedCount(1021), 1u);
        ExpectArrayHolds(1, shadow, "resumed");
        EXPECT_EQ(ParityErrors(a), 0u);
    });
}

// Power fails while a task moves data: at a write chosen by the seed every later write is lost,
// and whatever the drives still cached (their write caches on for odd seeds).  After the reboot
// the task resumes from its record (its start told again), completes, and the data reads back;
// the parity rows are whole.  ZD_SOAK_SEEDS sets the number of crash points per task.
TEST_F(MoveTest, PowerLossDuringATaskResumesAfterTheReboot) {
    for (const TaskCase& c : kTaskCases) {
        for (uint64_t seed : SoakSeeds({31, 32})) {
            SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
            FreshDisks();
            Random rng(seed);
            const std::string shadowPath = bus_->Directory() + "/shadow.bin";
            Boot([&](CoreBench&) {
                ASSERT_NO_FATAL_FAILURE(c.setup(*this));
                ASSERT_TRUE(shadow_.Save(shadowPath));
                // Drive caches on: what was not flushed is lost; off: every write before the
                // crash is on the media, a row may be torn.
                bus_->SetWriteCacheAll(seed % 2 == 1);
                StartAsync(c.code);
                // Somewhere among the task's first writes.
                bus_->CrashAtWrite(20 + rng.Below(400));
                RunUntilCrashOrIdle();
                ASSERT_TRUE(bus_->Crashed()) << "the power failed while the task ran";
            });
            bus_->PowerLoss();
            bus_->CrashAtWrite(1u << 30);
            Reboot([&](CoreBench&) {
                // Each boot is a child process of its own: the pattern comes from the file.
                ASSERT_TRUE(shadow_.Load(shadowPath));
                ASSERT_GT(shadow_.size(), 0u);
                // The start-up's replay of the logs restarts the task from its record.
                EXPECT_TRUE(RunOperation(QM_FlushLogs, {}));
                EXPECT_TRUE(RunOperation([](QM_CoreIoc* b) { QM_ScheduleCallback(b); }));
                const QM_CoreLogicalDevice* a = Slot(1);
                ASSERT_NE(a, nullptr);
                EXPECT_EQ(a->TransformLogicalDevice.get(), nullptr);
                EXPECT_EQ(a->TransformType, 0u);
                EXPECT_EQ(PostedCount(c.started), 1u) << "the restarted task tells its start again";
                EXPECT_EQ(PostedCount(c.completed), 1u);
                ExpectArrayHolds(1, shadow_, "after the restart");
                EXPECT_EQ(ParityErrors(a), 0u);
            });
        }
    }
}

// The dynamic walk sizes each region by the gap between the old layout's reads and the new
// layout's writes, so a region worked again after a power loss re-reads only rows its own
// writes have not reached.  An in-place growth of a RAID5 from three to four disks: the power
// fails at the last data write of the first region past the data log's rows (the point found by
// a run without the loss: the writes come in the same order), before the record that would
// close the region.  After the reboot the region is worked again from its record; the data reads
// back and the parity rows are whole.
TEST_F(MoveTest, ARegionWorkedAgainAfterAPowerLossReadsNoRowItOverwrote) {
    const TaskCase& c = kTaskCases[1];
    // Found by the first boot (a child process of its own), handed to the second in a file.
    const std::string crashFile = ::testing::TempDir() + "zd_gap_crash_" + std::to_string(::getpid());
    for (int pass = 0; pass < 2; pass++) {
        SCOPED_TRACE(pass == 0 ? "without the loss" : "with the loss");
        FreshDisks();
        const std::string shadowPath = bus_->Directory() + "/shadow.bin";
        Boot([&](CoreBench&) {
            ASSERT_NO_FATAL_FAILURE(c.setup(*this));
            ASSERT_TRUE(shadow_.Save(shadowPath));
            const QM_CoreLogicalDevice* t = Slot(1)->TransformLogicalDevice.get();
            ASSERT_NE(t, nullptr);
            ASSERT_TRUE(Slot(1)->TransformFlags & QM_CORE_TRANSFORM_DYNAMIC_PROTECT_REGION);
            // Per disk: its task-log sector and where its data starts.
            std::map<uint16_t, std::pair<uint64_t, uint64_t>> members;
            for (uint32_t j = 0; j < t->SecondCount; j++) {
                const QM_CoreLogicalElement* e = t->Element(0, j);
                members[e->ID.DeviceHandle.Internal] = {uint64_t{e->AllocatedSpace.SectorOffset},
                                                        uint64_t{e->UserDataSpace.SectorOffset}};
            }
            bus_->ClearLog();
            if (pass == 1) {
                ASSERT_NO_FATAL_FAILURE(CrashAtSavedPoint(crashFile));
            }
            StartAsync(c.code);
            const QM_TransformStruct* s = Slot(1)->pTransformStruct.get();
            ASSERT_NE(s, nullptr);
            // Rows (per member) below this are moved through the data log.
            const uint64_t loggedRows = 2 * s->CommonStripeSectorCount / s->DstStripeSectorCount;
            RunUntilCrashOrIdle();
            if (pass == 1) {
                ASSERT_TRUE(bus_->Crashed());
                return;
            }
            ASSERT_EQ(Slot(1)->TransformLogicalDevice.get(), nullptr) << "the growth ended";
            // The last data write before the first task-log write that follows a data write past
            // the logged rows.
            uint32_t writes = 0, lastData = 0, crashAt = 0;
            bool past = false;
            for (const LowerBusFixture::Request& r : bus_->Log()) {
                if (!(r.flags & QM_IOC_WRITE)) continue;
                writes++;
                const auto m = members.find(r.handle);
                if (m == members.end()) continue;
                if (r.sector == m->second.first && past) {
                    crashAt = lastData;
                    break;
                }
                if (r.sector >= m->second.second) {
                    lastData = writes;
                    past |= (r.sector - m->second.second) / 128 >= loggedRows;
                }
            }
            ASSERT_NE(crashAt, 0u) << "a region past the logged rows was closed by a record";
            SaveCrashPoint(crashFile, crashAt);
        });
        if (pass == 0) continue;
        bus_->PowerLoss();
        bus_->CrashAtWrite(1u << 30);
        Reboot([&](CoreBench&) {
            Shadow shadow;
            ASSERT_TRUE(shadow.Load(shadowPath));
            EXPECT_TRUE(RunOperation(QM_FlushLogs, {}));
            EXPECT_TRUE(RunOperation([](QM_CoreIoc* b) { QM_ScheduleCallback(b); }));
            const QM_CoreLogicalDevice* a = Slot(1);
            ASSERT_NE(a, nullptr);
            EXPECT_EQ(a->TransformLogicalDevice.get(), nullptr);
            EXPECT_EQ(PostedCount(c.completed), 1u);
            ASSERT_GT(shadow.size(), 0u);
            ExpectArrayHolds(1, shadow, "after the region was worked again");
            EXPECT_EQ(ParityErrors(a), 0u);
        });
    }
}

// The power fails in the middle of the last step an in-place growth moves through the data log:
// the step is in the log, one chunk of it written in place.  After the reboot the step is read
// back from the log, and one sector of every member's log cannot be read: the step is read again
// sector by sector, from the log still.  Only the unreadable sectors (one per data chunk of the
// step) become zeros, with 1056; every other sector of the array reads as before.
TEST_F(MoveTest, AnUnreadableLogSectorOfARestartedStepBecomesZerosAlone) {
    const TaskCase& c = kTaskCases[1];
    constexpr uint64_t kBadInLog = 5;
    const std::string crashFile = ::testing::TempDir() + "zd_log_crash_" + std::to_string(::getpid());
    for (int pass = 0; pass < 2; pass++) {
        SCOPED_TRACE(pass == 0 ? "without the loss" : "with the loss");
        FreshDisks();
        const std::string shadowPath = bus_->Directory() + "/shadow.bin";
        Boot([&](CoreBench&) {
            // Per disk: where its data log starts and where its data starts.
            std::map<uint16_t, std::pair<uint64_t, uint64_t>> members;
            ASSERT_NO_FATAL_FAILURE(c.setup(*this));
            ASSERT_TRUE(shadow_.Save(shadowPath));
            const QM_CoreLogicalDevice* t = Slot(1)->TransformLogicalDevice.get();
            ASSERT_NE(t, nullptr);
            for (uint32_t j = 0; j < t->SecondCount; j++) {
                const QM_CoreLogicalElement* e = t->Element(0, j);
                members[e->ID.DeviceHandle.Internal] = {e->AllocatedSpace.SectorOffset + QM_ELEMENT_DATA_LOG_OFFSET,
                                                        uint64_t{e->UserDataSpace.SectorOffset}};
            }
            bus_->SetWriteCacheAll(false);
            bus_->ClearLog();
            if (pass == 1) {
                ASSERT_NO_FATAL_FAILURE(CrashAtSavedPoint(crashFile));
            }
            StartAsync(c.code);
            RunUntilCrashOrIdle();
            if (pass == 1) {
                ASSERT_TRUE(bus_->Crashed());
                return;
            }
            ASSERT_EQ(Slot(1)->TransformLogicalDevice.get(), nullptr) << "the growth ended";
            // The in-place data writes after the last write into a data log: all but the last of
            // the step land (the data area under the step is mostly overwritten), the rest are lost.
            uint32_t writes = 0, lastLog = 0;
            std::vector<std::pair<uint32_t, bool>> seen;  // write number, below the data (log or record)
            for (const LowerBusFixture::Request& r : bus_->Log()) {
                if (!(r.flags & QM_IOC_WRITE)) continue;
                writes++;
                const auto m = members.find(r.handle);
                if (m == members.end()) continue;
                const bool log = r.sector >= m->second.first && r.sector < m->second.second;
                if (log && r.sector < m->second.first + QM_CHUNK_SECTORS) lastLog = writes;
                seen.push_back({writes, log || r.sector < m->second.second});
            }
            ASSERT_NE(lastLog, 0u) << "the growth moved steps through the log";
            uint32_t inPlace = 0, crashAt = 0;
            for (const auto& [n, area] : seen)
                if (n > lastLog && !area && ++inPlace == members.size()) {
                    crashAt = n;
                    break;
                }
            ASSERT_NE(crashAt, 0u);
            SaveCrashPoint(crashFile, crashAt);
        });
        if (pass == 0) continue;
        bus_->PowerLoss();
        bus_->CrashAtWrite(1u << 30);
        Reboot([&](CoreBench&) {
            Shadow shadow;
            ASSERT_TRUE(shadow.Load(shadowPath));
            ASSERT_GT(shadow.size(), 0u);
            const QM_CoreLogicalDevice* t = Slot(1) != nullptr ? Slot(1)->TransformLogicalDevice.get() : nullptr;
            ASSERT_NE(t, nullptr) << "the growth is read back with its target";
            for (uint32_t j = 0; j < t->SecondCount; j++) {
                const QM_CoreLogicalElement* e = t->Element(0, j);
                const uint64_t log = e->AllocatedSpace.SectorOffset + QM_ELEMENT_DATA_LOG_OFFSET;
                bus_->FailRange(e->ID.DeviceHandle.Internal, log + kBadInLog, 1, QM_STS_MEDIA_ERROR);
            }
            EXPECT_TRUE(RunOperation(QM_FlushLogs, {}));
            EXPECT_TRUE(RunOperation([](QM_CoreIoc* b) { QM_ScheduleCallback(b); }));
            const QM_CoreLogicalDevice* a = Slot(1);
            ASSERT_NE(a, nullptr);
            EXPECT_EQ(a->TransformLogicalDevice.get(), nullptr);
            EXPECT_EQ(PostedCount(c.completed), 1u);
            EXPECT_GT(PostedCount(1056), 0u) << "the unreadable sectors are told";
            const uint32_t dataChunks = a->SecondCount - 1;
            const uint64_t row = uint64_t{dataChunks} * QM_CHUNK_SECTORS;
            std::vector<uint64_t> differ;
            bool zeros = true;
            WalkArray(1, shadow, [&](uint64_t sector, const uint8_t* data) {
                differ.push_back(sector);
                for (uint32_t i = 0; i < 512; i++) zeros &= data[i] == 0;
            });
            ASSERT_EQ(differ.size(), dataChunks) << "one sector of each data chunk of the step, no other";
            EXPECT_TRUE(zeros) << "what could not be read is written as zeros";
            for (uint64_t sector : differ) {
                EXPECT_EQ(sector % QM_CHUNK_SECTORS, kBadInLog) << sector;
                EXPECT_EQ(sector / row, differ[0] / row) << "all in the restarted step's row";
            }
            EXPECT_EQ(ParityErrors(a), 0u);
        });
    }
}

// A soak: host writes land anywhere while each task moves the data; afterwards every sector
// reads as the shadow says and the parity rows are whole.  ZD_SOAK_SEEDS sets the seed count.
TEST_F(MoveTest, HostWritesDuringATaskReadBackFromAShadow) {
    for (const TaskCase& c : kTaskCases) {
        for (uint64_t seed : SoakSeeds({21})) {
        SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
        FreshDisks();
        Boot([&](CoreBench&) {
            ASSERT_NO_FATAL_FAILURE(c.setup(*this));
            Shadow& shadow = shadow_;
            log_.done.clear();
            const size_t completedBefore = PostedCount(c.completed);
            StartAsync(c.code);
            Random rng(seed);
            const uint64_t capacity = shadow.size();
            uint32_t tag = 100000;
            std::vector<std::pair<QM_CoreIoc*, uint8_t*>> writes;
            uint32_t during = 0;
            for (int i = 0; i < 60 && qm_timer_head != nullptr; i++) {
                const uint32_t count = 1 + rng.Below(16);
                const uint64_t lba = rng.Below(static_cast<uint32_t>(capacity - count));
                auto* buffer = static_cast<uint8_t*>(QM_InternalMalloc(count * 512));
                ASSERT_NE(buffer, nullptr);
                for (uint32_t k = 0; k < count; k++) SectorPattern(tag, lba + k, buffer + k * 512);
                QM_CoreIoc* w = HostRequest(1, lba, count);
                w->Flags = QM_IOC_WRITE;
                QM_PointIocBuffer(w, buffer, count * 512, false);
                during += Slot(1)->ActiveTransformState == QM_TRANSFORM_STARTED ? 1 : 0;
                Submit(w);
                writes.emplace_back(w, buffer);
                shadow.Set(lba, count, tag++);
                RunTimers(rng.Below(3) == 0 ? 1 : 0);
            }
            EXPECT_TRUE(RunOperation([](QM_CoreIoc* b) { QM_ScheduleCallback(b); }));
            EXPECT_GE(during, 20u) << "writes met the running task";
            EXPECT_EQ(log_.done.size(), writes.size()) << "every write ended once";
            for (const auto& d : log_.done) EXPECT_EQ(d.second, QM_STS_SUCCESS);
            for (auto& [w, buffer] : writes) {
                QM_FreeIoc(w);
                QM_InternalFree(buffer);
            }
            log_.done.clear();
            const QM_CoreLogicalDevice* a = Slot(1);
            ASSERT_NE(a, nullptr);
            EXPECT_EQ(a->TransformLogicalDevice.get(), nullptr);
            EXPECT_EQ(a->TransformState, +QM_TRANSFORM_COMPLETED);
            EXPECT_EQ(PostedCount(c.completed), completedBefore + 1);
            ExpectArrayHolds(1, shadow, "after");
            EXPECT_EQ(ParityErrors(a), 0u);
        });
        }
    }
}

// A task stopped part-way again and again at seeded points of its walk, each time by a pause or
// by a stop that keeps its record (a stop may cut a region short): each time the host writes the region
// the record names and the regions on either side, in whichever layout holds them, and they read
// back right while the task stands; then the task goes on from its record.  At the end every
// write reads back and the parity rows are whole: nothing was moved again over what the host
// wrote.  The walks: up in dynamic regions through the data log, down in dynamic regions (a
// rebuild onto the built-in spare), down in fixed regions (a snapped-up source).  (Walks up in
// fixed regions: the machine's paused-task test.)
TEST_F(MoveTest, WritesWhileATaskStandsAreNotMovedOver) {
    std::vector<TaskCase> cases(std::begin(kTaskCases) + 1, std::end(kTaskCases));
    cases.push_back({"snapped-up raid5 to a stripe",
                     [](MoveTest& t) {
                         ASSERT_EQ(MoveTest::Create(QM_RAID50, 1, 3, 20, {4, 5, 6}), 1u);
                         for (uint32_t j = 0; j < 3; j++) Slot(1)->Element(0, j)->SetUserDataSpaceUp();
                         t.FillArray(1, t.shadow_, 1);
                         ASSERT_EQ(MoveTest::Transform(1, QM_RAID10N, 2, 1, 20, {4, 5}), 1u);
                         ASSERT_EQ(Slot(1)->TransformFlags & 0xFFF, 0x222u);
                     },
                     QM_TASK_REQUEST_TRANSFORM, 1020, 1021});
    for (const TaskCase& c : cases)
        for (uint64_t seed : SoakSeeds({41})) {
            SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
            FreshDisks();
            Boot([&](CoreBench&) {
                ASSERT_NO_FATAL_FAILURE(c.setup(*this));
                Shadow& shadow = shadow_;
                const uint64_t capacity = shadow.size();
                const size_t completedBefore = PostedCount(c.completed);
                Random rng(seed);
                uint32_t tag = 200000, stands = 0;
                StartAsync(c.code);
                for (int i = 0; i < 8; i++) {
                    RunTimers(rng.Below(6));
                    if (Slot(1)->ActiveTransformState != QM_TRANSFORM_STARTED) break;
                    if (rng.Chance(50)) {
                        EXPECT_EQ(RunOn([](QM_CoreIoc* b) { QM_ShutdownLogicalDeviceTask(b, 1); }, 1), 1u);
                    } else {
                        EXPECT_EQ(RunOn(QM_PauseLogicalDeviceTask, 1), 1u);
                    }
                    const QM_CoreLogicalDevice* a = Slot(1);
                    ASSERT_NE(a, nullptr);
                    ASSERT_EQ(a->ActiveTransformState, 0u) << "the task stands";
                    if (!a->TransformLogicalDevice) break;  // its last region ended it
                    StandStretch w;
                    ASSERT_TRUE(AroundTheRecordedRegion(a, capacity, &w));
                    for (uint64_t at = w.from; at < w.to; at += 128)
                        Write(1, at, static_cast<uint32_t>(std::min<uint64_t>(128, w.to - at)), tag++, shadow);
                    ExpectArrayHolds(1, shadow, "standing", w.from > w.region ? w.from - w.region : 0, w.to + w.region);
                    stands++;
                    // Resumed from its record, the task waits for its first delay again.
                    uint32_t status = 0;
                    QM_FreeIoc(StartOn(QM_RestartTask, 1, &status));
                    ASSERT_EQ(status, 1u);
                }
                EXPECT_GT(stands, 0u) << "the task stood part-way";
                EXPECT_TRUE(RunOperation([](QM_CoreIoc* b) { QM_ScheduleCallback(b); }));
                const QM_CoreLogicalDevice* a = Slot(1);
                ASSERT_NE(a, nullptr);
                EXPECT_EQ(a->TransformLogicalDevice.get(), nullptr) << "the task ended";
                EXPECT_EQ(PostedCount(c.completed), completedBefore + 1);
                ExpectArrayHolds(1, shadow, "after");
                if (a->DeviceType == QM_RAID50) {
                    EXPECT_EQ(ParityErrors(a), 0u);
                }
            });
        }
}

}  // namespace
}  // namespace zd::test::arrays
