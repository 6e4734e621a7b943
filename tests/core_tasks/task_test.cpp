// The task engine on image-backed disks: creation of parity and mirror copies, zeroing, checks
// that repair, control of a running task, drain time-outs and failed log writes, the task
// record on disk, and a seeded soak of host writes while a check runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <vector>

#include "../core_arrays/arrays_fixture.h"
#include "qm_bitmap.h"
#include "qm_configio.h"
#include "qm_log.h"
#include "qm_mgmt.h"
#include "qm_performio.h"
#include "qm_sth_timer.h"
#include "qm_task.h"
#include "zd/shadow.h"
#include "zd/task_request.h"

namespace zd::test::arrays {
namespace {

constexpr uint64_t kData = 40960 + QM_TRANSFORM_SECTORS;  // first data sector of every element
constexpr uint64_t kRows = 620;                           // RAID5 1x3 rows of 256 data sectors
constexpr uint64_t kMemberData = kRows * 128;             // data sectors used on every member
constexpr uint32_t kChunk = 2048;                         // sectors per image access

uint32_t g_requestCode = 0;
uint32_t g_flags = 0;
uint32_t g_manageWord = 0;

void Prepare(QM_CoreIoc* b) { PrepareTaskRequest(b, g_requestCode, g_manageWord, g_flags); }

class TaskTest : public ArraysTest {
protected:
    // Seeded random bytes over the used data area of a member.
    void Fill(uint16_t disk, uint64_t seed) {
        Random r(seed);
        std::vector<uint8_t> bytes(kChunk * 512);
        for (uint64_t at = 0; at < kMemberData; at += kChunk) {
            for (auto& b : bytes) b = static_cast<uint8_t>(r.Next());
            bus_->Write(disk, kData + at, bytes);
        }
    }
    std::vector<uint8_t> Data(uint16_t disk, uint64_t at, uint32_t count) const {
        // Never past the used area: what lies behind it is no array data.
        if (at + count > kMemberData) count = static_cast<uint32_t>(kMemberData - at);
        return bus_->Read(disk, kData + at, count);
    }

    // Sectors of the used area where the exclusive-or of the disks is not zero.
    uint64_t ParityErrors(const std::vector<uint16_t>& disks) const {
        uint64_t bad = 0;
        for (uint64_t at = 0; at < kMemberData; at += kChunk) {
            std::vector<uint8_t> x = Data(disks[0], at, kChunk);
            for (size_t k = 1; k < disks.size(); k++) {
                const std::vector<uint8_t> b = Data(disks[k], at, kChunk);
                for (size_t i = 0; i < x.size(); i++) x[i] ^= b[i];
            }
            for (uint32_t s = 0; s < x.size() / 512; s++)
                for (uint32_t i = 0; i < 512; i++)
                    if (x[s * 512 + i] != 0) {
                        bad++;
                        break;
                    }
        }
        return bad;
    }
    bool SameData(uint16_t a, uint16_t b, uint64_t sectors = kMemberData) const {
        for (uint64_t at = 0; at < sectors; at += kChunk)
            if (Data(a, at, kChunk) != Data(b, at, kChunk)) return false;
        return true;
    }

    // A RAID5 1x3 (or mirror) over disks 1.. with an aligned capacity, in slot 1.
    static QM_CoreLogicalDevice* Array(uint32_t type, uint32_t per) {
        const std::vector<uint16_t> disks = per == 3 ? std::vector<uint16_t>{1, 2, 3} : std::vector<uint16_t>{1, 2};
        const uint64_t capacity = type == QM_RAID50 ? kRows * 256 : kMemberData;
        QM_CoreLogicalDevice* a = ArrayOn(1, 0xA001, type, 1, per, disks, 40960, kExtent, capacity);
        if (a != nullptr) {
            QM_ConfigUpdateDriver(1);
            a->TaskPriority = 30;
        }
        return a;
    }

    // The array in slot 1 after its creation task (consistent members); null when it failed.
    static QM_CoreLogicalDevice* Created(uint32_t type, uint32_t per) {
        QM_CoreLogicalDevice* a = Array(type, per);
        if (a == nullptr) return nullptr;
        a->TransformType = QM_TRANSFORM_CREATE_REDUNDANCY;
        return Start(QM_TASK_REQUEST_START, 0, true) == QM_STS_SUCCESS ? Slot(1) : nullptr;
    }

    // Starts a task without running the core dry: its requester reports into `status`.
    static QM_CoreIoc* StartTask(uint32_t code, uint32_t word, bool sync, uint32_t* status) {
        g_requestCode = code;
        g_manageWord = word;
        g_flags = sync ? QM_COREFLAG_SYNC_COMMAND : 0;
        return StartOn(
            [](QM_CoreIoc* b) {
                Prepare(b);
                QM_SetupTransform(b);
            },
            1, status);
    }

    // A task-control command (pause, resume, delete) naming array 1, handed over as the
    // dispatcher does; started without running virtual time on (a task keeps waiting in its
    // delay).  Its status lands in *status (0 while it runs).
    static QM_CoreIoc* Control(uint32_t command, uint32_t* status) {
        static uint8_t* commandBlock = nullptr;
        constexpr uint32_t kPayload = 32, kBytes = 512;
        if (commandBlock == nullptr) commandBlock = static_cast<uint8_t*>(LowAlloc(kBytes));
        std::memset(commandBlock, 0, kBytes);
        QM_CW_TaskControlLogicalDevice p{};
        p.TaskCommand = command;
        p.DeviceCount = 1;
        Slot(1)->ID.Store(p.DeviceList[0]);
        std::memcpy(commandBlock + kPayload, &p, sizeof p);
        static uint32_t* sink = nullptr;
        sink = status;
        *status = 0;
        QM_CoreIoc* b = QM_GetIocNonBlocking(nullptr);
        b->AddrList = QM_AddrList{};
        b->AddrList.MemAddrCount = 1;
        b->AddrList.pAddr[0] = {QM_PtrToU32(commandBlock), kBytes};
        b->pAddrList = &b->AddrList;
        b->pParentIoc = nullptr;
        b->pCallback = [](QM_Ioc* x) { *sink = x->ReturnStatus; };
        QM_TaskControlDevice(b);
        QM_DrainCallbackQueue();
        return b;
    }
    // Runs the core's virtual time on until no task runs.
    static void RunTime() { EXPECT_TRUE(RunOperation([](QM_CoreIoc* b) { QM_ScheduleCallback(b); })); }
    // One region's delay passes.
    static void NextDelay() {
        ASSERT_NE(qm_timer_head, nullptr);
        QM_CurrentTickCount = qm_timer_head->expiry + 1;
        QM_STH_TimerService();
        QM_DrainCallbackQueue();
    }
    // Element 1 of the array in slot 1 (disk 2) fails; disk 4 becomes a global spare.
    void LoseDiskTwoWithASpare() {
        QM_CoreLogicalDevice* a = Slot(1);
        a->Element(0, 1)->Flags = QM_CORE_LOG_ELEMENT_DEVICE_FAILED;
        a->State = QM_LOGICAL_STATE_CRITICAL;
        bus_->Fail(2);
        DiskAt(4)->SpareInfo |= QM_PD_GLOBAL_SPARE;
        QM_GlobalSpareCount = 1;
    }
    // The array of `per` members of seeded bytes in slot 1 created, then disk 2 lost with disk 4
    // a global spare; what disk 2 held, piece by piece.
    std::vector<std::vector<uint8_t>> CreatedThenDiskTwoLost(uint32_t type, uint32_t per, uint64_t seed) {
        std::vector<std::vector<uint8_t>> lost;
        for (uint16_t d = 1; d <= per; d++) Fill(d, seed + d);
        QM_CoreLogicalDevice* a = Array(type, per);
        EXPECT_NE(a, nullptr);
        if (a == nullptr) return lost;
        a->TransformType = QM_TRANSFORM_CREATE_REDUNDANCY;
        EXPECT_EQ(Start(QM_TASK_REQUEST_START, 0, true), QM_STS_SUCCESS);
        for (uint64_t at = 0; at < kMemberData; at += kChunk) lost.push_back(Data(2, at, kChunk));
        LoseDiskTwoWithASpare();
        return lost;
    }
    // Where the task record on disk 1 says the task stands (array sectors).
    uint64_t RecordedRegion() const {
        const std::vector<uint8_t> record = bus_->Read(1, 40960);
        uint64_t start;
        std::memcpy(&start, record.data() + 28, 8);
        return start;
    }

    // Seeded bytes on the members and the creation task of the array in slot 1 started (its
    // requester answered at once).
    void CreationStarted(uint32_t type, uint32_t per, uint64_t seed) {
        for (uint16_t d = 1; d <= per; d++) Fill(d, seed + d);
        QM_CoreLogicalDevice* a = Array(type, per);
        ASSERT_NE(a, nullptr);
        a->TransformType = QM_TRANSFORM_CREATE_REDUNDANCY;
        uint32_t status = 0;
        QM_FreeIoc(StartTask(QM_TASK_REQUEST_START, 0, false, &status));
    }

    // Free control blocks, with the one the delayed write-back timer holds while it is armed (a
    // write through an array's driver arms it, its expiry gives the block back) counted free.
    static uint32_t FreeBlocksAtRest() { return QM_FreeIocCount + QM_DelayedFlushActiveTimer; }

    static uint32_t Start(uint32_t code, uint32_t word, bool sync) {
        g_requestCode = code;
        g_manageWord = word;
        g_flags = sync ? QM_COREFLAG_SYNC_COMMAND : 0;
        return RunOn(QM_SetupTransform, 1, Prepare);
    }
};

// ---- sizes, delays, progress ---------------------------------------------------------------------------------

TEST(TaskSizes, PriorityDelays) {
    const std::pair<uint32_t, uint32_t> table[] = {{0, 1},    {9, 1},    {10, 10},  {19, 10},  {20, 20}, {35, 40},
                                                   {50, 80},  {69, 100}, {75, 120}, {80, 140}, {89, 140}, {90, 160},
                                                   {100, 160}, {101, 1}};
    for (const auto& [priority, ms] : table) EXPECT_EQ(QM_GenDelay(priority), ms) << priority;
}

TEST(TaskSizes, StepsOfADynamicRegion) {
    QM_TransformStruct s{};
    s.RegionSectorCount = 1536;
    s.RegionStripeCount = 4;
    s.StripeLogInterval = 4;
    s.DstStripeSectorCount = 384;
    QM_MaxDynamicTransformIoSize(&s, QM_RAID50);
    EXPECT_EQ(s.StripeSectorCount, 1536u) << "one step";
    EXPECT_EQ(s.RegionStripeCount, 1u);
    s = QM_TransformStruct{};
    s.RegionSectorCount = 6144;
    s.RegionStripeCount = 12;
    s.StripeLogInterval = 12;
    s.DstStripeSectorCount = 384;
    QM_MaxDynamicTransformIoSize(&s, QM_RAID50);
    EXPECT_EQ(s.StripeSectorCount, 1536u);
    EXPECT_EQ(s.IoSectorCount, 1536u);
    EXPECT_EQ(s.RegionStripeCount, 4u);
    EXPECT_EQ(s.StripeLogInterval, 4u);
}

TEST(TaskSizes, ProgressFigures) {
    QM_TransformStruct s{};
    s.DstCapacity = 1000000;
    s.ProtectRegionStart = 500000;
    EXPECT_EQ(QM_TransformPercentDone(&s, 1), 50000u);
    EXPECT_EQ(QM_TransformPercentDone(&s, 0), 50000u);
    s.ProtectRegionStart = 0;
    EXPECT_EQ(QM_TransformPercentDone(&s, 0), 100000u) << "a backward walk at 0 is done";
    EXPECT_EQ(QM_TransformPercentDone(&s, 1), 0u);
    s.ProtectRegionStart = 2000000;
    EXPECT_EQ(QM_TransformPercentDone(&s, 1), 100000u);
    s.DstCapacity = 50;
    EXPECT_EQ(QM_TransformPercentDone(&s, 1), 100000u) << "a tiny array";
    // Zeroing progress counts in 64 bits: an array above 2^32 sectors does not wrap.
    s = QM_TransformStruct{};
    s.DstCapacity = 1ull << 34;
    s.DataDriveCount = 8;
    s.ZeroRegionSectorCount = 2048;
    s.ZeroRegionsDone = 1u << 20;  // 2^31 sectors per drive, 2^34 in all
    EXPECT_EQ(QM_ZeroPercentDone(&s), 100000u);
    s.ZeroRegionsDone = 1u << 19;
    EXPECT_EQ(QM_ZeroPercentDone(&s), 50000u);
}

TEST_F(TaskTest, RegionSizesOfLayouts) {
    Boot([&](CoreBench&) {
        struct Case {
            const char* name;
            uint32_t srcType, srcSets, srcPer, dstType, dstSets, dstPer;
            uint64_t size;
        } cases[] = {
            {"2 data drives to 3", QM_RAID50, 1, 3, QM_RAID50, 1, 4, 6144},
            {"equal 4 data drives", QM_RAID50, 1, 5, QM_RAID50, 1, 5, 8192},
            {"3 to 4 data drives", QM_RAID50, 1, 4, QM_RAID50, 1, 5, 7680},
            {"mirror", QM_RAID10N, 1, 2, QM_RAID10N, 1, 2, 2048},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<uint16_t> sd, dd;
            for (uint16_t d = 1; d <= c.srcSets * c.srcPer; d++) sd.push_back(d);
            for (uint16_t d = 1; d <= c.dstSets * c.dstPer; d++) dd.push_back(d);
            QM_CoreLogicalDevice* src = ArrayOn(1, 0xB001, c.srcType, c.srcSets, c.srcPer, sd);
            QM_CoreLogicalDevice* dst = ArrayOn(2, 0xB002, c.dstType, c.dstSets, c.dstPer, dd, 140960);
            ASSERT_TRUE(src && dst);
            EXPECT_EQ(QM_TransformProtectSize(src, dst), c.size);
        }
        // Zeroing: 204800 sectors per data drive, at most the array.
        QM_CoreLogicalDevice* z = ArrayOn(3, 0xB003, QM_RAID50, 1, 3, {1, 2, 3}, 240960);
        ASSERT_NE(z, nullptr);
        z->TransformType = QM_TRANSFORM_CREATE_ZERO;
        EXPECT_EQ(QM_TransformProtectSize(z, z), z->Capacity);
        z->Capacity = 10000000;
        EXPECT_EQ(QM_TransformProtectSize(z, z), 409600u);
    });
}

// ---- creation and zeroing --------------------------------------------------------------------------------

TEST_F(TaskTest, CreateOfParityAndMirrorsEndsWithConsistentMembers) {
    struct Case {
        const char* name;
        uint32_t type, per, taskType;
        bool sync;
    } cases[] = {
        {"raid5 sync", QM_RAID50, 3, QM_TRANSFORM_CREATE_REDUNDANCY, true},
        {"raid1 async", QM_RAID10N, 2, QM_TRANSFORM_CREATE_REDUNDANCY, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Boot([&](CoreBench& bench) {
            for (uint16_t d = 1; d <= 3; d++) Fill(d, 100 + d);
            QM_CoreLogicalDevice* a = Array(c.type, c.per);
            ASSERT_NE(a, nullptr);
            a->TransformType = c.taskType;
            a->Attribute |= QM_CORE_LOGICAL_ATTRIBUTE_SAFE_WRITE_ON;
            ASSERT_TRUE(Commit());
            const uint32_t blocks = FreeBlocksAtRest(), buffers = QM_FreeDataBufferCount;
            EXPECT_EQ(Start(QM_TASK_REQUEST_START, 0, c.sync), QM_STS_SUCCESS);
            QM_CoreLogicalDevice* now = Slot(1);
            ASSERT_NE(now, nullptr);
            EXPECT_EQ(now->TransformState, +QM_TRANSFORM_COMPLETED);
            EXPECT_EQ(now->TransformType, 0u);
            EXPECT_FALSE(now->TransformLogicalDevice);
            EXPECT_EQ(now->Attribute & QM_CORE_LOGICAL_ATTRIBUTE_SAFE_WRITE_ON, 0u);
            EXPECT_EQ(now->State, +QM_LOGICAL_STATE_NORMAL);
            EXPECT_EQ(PostedMessages(), (std::vector<Posted>{{1026, 1, 0}, {1027, 1, 0}}));
            if (c.type == QM_RAID50)
                EXPECT_EQ(ParityErrors({1, 2, 3}), 0u);
            else
                EXPECT_TRUE(SameData(1, 2));
            // The task record is cleared on every member at the end.
            for (uint16_t d = 1; d <= c.per; d++) {
                const std::vector<uint8_t> log = bus_->Read(d, 40960);
                EXPECT_EQ(std::vector<uint8_t>(log.begin(), log.begin() + 112), std::vector<uint8_t>(112, 0)) << d;
            }
            EXPECT_EQ(CountPrinted(bench, "QM_TransformLogicalDevice: completed"), 1u);
            EXPECT_EQ(FreeBlocksAtRest(), blocks);
            EXPECT_EQ(QM_FreeDataBufferCount, buffers);
        });
    }
}

// Mirror creation over a bus that holds every request until the test lets it finish: the read
// of copy 0 for the next step is in flight together with the writes of the step before to
// copy 1, and the copies end equal.
TEST_F(TaskTest, MirrorCreationReadsTheNextStepWhileItWritesTheLast) {
    Boot([&](CoreBench&) {
        for (uint16_t d = 1; d <= 2; d++) Fill(d, 40 + d);
        QM_CoreLogicalDevice* a = Array(QM_RAID10N, 2);
        ASSERT_NE(a, nullptr);
        a->TransformType = QM_TRANSFORM_CREATE_REDUNDANCY;
        // Only the members' data requests wait for the test.
        bus_->SetDeferred(true, [](const QM_Ioc* b) { return b->SectorStart >= kData && b->SectorStart < kData + kMemberData; });
        uint32_t status = 0;
        QM_FreeIoc(StartTask(QM_TASK_REQUEST_START, 0, false, &status));
        auto inData = [](const LowerBusFixture::Request& r) { return r.sector >= kData && r.sector < kData + kMemberData; };
        uint32_t together = 0, rounds = 0;
        auto running = [] {
            return Slot(1) != nullptr && (Slot(1)->TransformState == 0 || Slot(1)->TransformState == QM_TRANSFORM_STARTED);
        };
        for (int i = 0; i < 200000 && running(); i++) {
            if (bus_->Pending() == 0) {
                ASSERT_NE(qm_timer_head, nullptr) << "the task waits on nothing";
                NextDelay();
                continue;
            }
            bool read = false, write = false;
            uint64_t readAt = 0, writeAt = ~0ull;
            for (const LowerBusFixture::Request& r : bus_->PendingRequests()) {
                if (!inData(r)) continue;
                if ((r.flags & QM_IOC_READ) && r.handle == 1) {
                    read = true;
                    readAt = r.sector;
                }
                if ((r.flags & QM_IOC_WRITE) && r.handle == 2) {
                    write = true;
                    writeAt = std::min(writeAt, r.sector);
                }
            }
            rounds += write;
            together += read && write && readAt > writeAt;
            QM_CoreActive += 1;
            bus_->CompleteAll();
            QM_CoreActive -= 1;
            QM_DrainCallbackQueue();
        }
        bus_->SetDeferred(false, {});
        ASSERT_NE(Slot(1), nullptr);
        EXPECT_EQ(Slot(1)->TransformState, +QM_TRANSFORM_COMPLETED);
        EXPECT_GT(rounds, 10u);
        EXPECT_GE(together * 10, rounds * 8) << "most writes run beside the next step's read";
        EXPECT_TRUE(SameData(1, 2));
    });
}

// Delays the platform was asked for while the region driver of array 1's task ran (the loop's
// own priority delay comes before the driver starts).
std::vector<uint32_t> g_driverDelays;
QM_MidDelayFunc* g_platformDelay = nullptr;
uint32_t RecordDriverDelay(QM_Ioc* b) {
    const QM_CoreLogicalDevice* a = Slot(1);
    if (a != nullptr && a->pTransformStruct && a->pTransformStruct->DelayState == 3)
        g_driverDelays.push_back(static_cast<QM_CoreIoc*>(b)->MiddleCommand.milliseconds);
    return g_platformDelay(b);
}

// The zero fill waits the priority delay before a step when the steps done so far are a
// multiple of 81920 (the task's first step among them), never while delays are stopped.
TEST(TaskSizes, ZeroFillStepDelays) {
    struct Case {
        uint32_t offset, done, regionSectors, stopped, ms;
    } cases[] = {
        {0, 0, 1u << 20, 0, 40},      {1, 0, 1u << 20, 0, 0},      {0, 1, 1u << 20, 0, 0},
        {0, 20, 1u << 20, 0, 40},     {81919, 0, 1u << 30, 0, 0},  {81920, 0, 1u << 30, 0, 40},
        {0, 40, 1u << 20, 0, 40},     {3, 20, 1u << 20, 0, 0},     {0, 0, 1u << 20, 1, 0},
        {0, 20, 1u << 20, 1, 0},
    };
    for (const Case& c : cases) {
        QM_TransformStruct s{};
        s.ZeroRegionOffset = c.offset;
        s.ZeroRegionsDone = c.done;
        s.ZeroRegionSectorCount = c.regionSectors;
        QM_StopDelay = c.stopped;
        EXPECT_EQ(QM_ZeroStepDelay(&s, 30), c.ms) << c.offset << " " << c.done << " " << c.stopped;
    }
    QM_StopDelay = 0;
}

TEST_F(TaskTest, ZeroingClearsTheDataAndUnhidesTheArray) {
    Boot([&](CoreBench&) {
        for (uint16_t d = 1; d <= 3; d++) Fill(d, 7 + d);
        QM_CoreLogicalDevice* a = Array(QM_RAID50, 3);
        ASSERT_NE(a, nullptr);
        a->TransformType = QM_TRANSFORM_CREATE_ZERO;
        a->Attribute |= QM_CORE_LOGICAL_ATTRIBUTE_HIDDEN;
        g_driverDelays.clear();
        g_platformDelay = QM_pInitStruct->pMidDelay;
        QM_pInitStruct->pMidDelay = RecordDriverDelay;
        EXPECT_EQ(Start(QM_TASK_REQUEST_START, 0, true), QM_STS_SUCCESS);
        QM_pInitStruct->pMidDelay = g_platformDelay;
        EXPECT_EQ(g_driverDelays, std::vector<uint32_t>{40}) << "one wait, before the first step";
        ASSERT_NE(Slot(1), nullptr);
        EXPECT_EQ(Slot(1)->Attribute & QM_CORE_LOGICAL_ATTRIBUTE_HIDDEN, 0u);
        EXPECT_EQ(Slot(1)->TransformState, +QM_TRANSFORM_COMPLETED);
        for (uint16_t d = 1; d <= 3; d++)
            for (uint64_t at = 0; at < kMemberData; at += kChunk) {
                const std::vector<uint8_t> got = Data(d, at, kChunk);
                EXPECT_EQ(got, std::vector<uint8_t>(got.size(), 0)) << d << " " << at;
            }
        EXPECT_EQ(PostedCount(1027), 1u);
    });
}

// ---- checks ------------------------------------------------------------------------------------------------

TEST_F(TaskTest, ChecksRepairOneDifferenceAndCountIt) {
    struct Case {
        const char* name;
        uint32_t type, per;
        uint16_t changedDisk;
        uint64_t changedSector;
    } cases[] = {
        {"mirror copy 1", QM_RAID10N, 2, 2, 10000},
        {"raid5 data", QM_RAID50, 3, 1, 5000},
        {"raid5 parity of row 0", QM_RAID50, 3, 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Boot([&](CoreBench&) {
            QM_CoreLogicalDevice* a = Array(c.type, c.per);
            ASSERT_NE(a, nullptr);
            a->TransformType = QM_TRANSFORM_CREATE_REDUNDANCY;
            ASSERT_EQ(Start(QM_TASK_REQUEST_START, 0, true), QM_STS_SUCCESS);
            std::vector<uint8_t> changed = bus_->Read(c.changedDisk, kData + c.changedSector);
            changed[17] ^= 0x5A;
            bus_->Write(c.changedDisk, kData + c.changedSector, changed);
            EXPECT_EQ(Start(QM_TASK_REQUEST_MANAGE, 31904, true), QM_STS_SUCCESS);
            ASSERT_NE(Slot(1), nullptr);
            EXPECT_EQ(Slot(1)->LastRepairCount, 1u);
            EXPECT_EQ(Slot(1)->TransformState, +QM_TRANSFORM_COMPLETED);
            if (c.type == QM_RAID50)
                EXPECT_EQ(ParityErrors({1, 2, 3}), 0u);
            else
                EXPECT_TRUE(SameData(1, 2));
            EXPECT_EQ(PostedCount(1023), 1u);
            EXPECT_EQ(PostedCount(1024), 1u);
            EXPECT_EQ(PostedCount(1025), 0u);
        });
    }
}

TEST_F(TaskTest, ALastingDifferenceRemovesTheCheckWithOneFailure) {
    Boot([&](CoreBench& bench) {
        QM_CoreLogicalDevice* a = Created(QM_RAID10N, 2);
        ASSERT_NE(a, nullptr);
        std::vector<uint8_t> changed = bus_->Read(2, kData + 300);
        changed[0] ^= 1;
        bus_->Write(2, kData + 300, changed);
        // The repair cannot reach copy 1: the difference lasts.
        bus_->DropWrites(2, kData + 300, 1);
        const uint32_t blocks = FreeBlocksAtRest();
        EXPECT_EQ(Start(QM_TASK_REQUEST_MANAGE, 31904, true), QM_STS_FAILURE);
        bus_->Heal(2);
        ASSERT_NE(Slot(1), nullptr);
        EXPECT_EQ(Slot(1)->TransformState, +QM_TRANSFORM_REMOVED);
        EXPECT_EQ(Slot(1)->TransformType, 0u);
        EXPECT_EQ(PostedCount(1025), 1u);
        EXPECT_EQ(PostedCount(1024), 0u);
        EXPECT_EQ(CountPrinted(bench, "remove check task"), 1u);
        EXPECT_EQ(FreeBlocksAtRest(), blocks);
    });
}

// ---- the target's record --------------------------------------------------------------------------------------

// A target is made without the run-time state of the record in the slot (flush locks, the
// whole-array flush, started-I/O counts, copy and conflict links): those stay the slot record's
// while the task runs, whatever happens to them meanwhile, and pass to the target when it takes
// the slot at the task's end.
TEST_F(TaskTest, TheTargetTakesTheSlotsLinksAtTheEndNotAtTheStart) {
    Boot([&](CoreBench&) {
        QM_CoreLogicalDevice* a = Created(QM_RAID10N, 2);
        ASSERT_NE(a, nullptr);
        // The partner of a copy link, in slot 2 and linked back; a conflicting copy of the array.
        QM_CoreLogicalDevice* partner = QM_AllocLogicalDevice(1, 2, 1, 0);
        QM_CoreLogicalDevice* conflict = QM_AllocLogicalDevice(1, 2, 1, 0);
        ASSERT_NE(partner, nullptr);
        ASSERT_NE(conflict, nullptr);
        *partner = *a;
        *conflict = *a;
        partner->ID.DeviceHandle.Internal = 2;
        partner->CopyLogicalDevice = a;
        QM_CoreLogicalDeviceArray[2] = partner;
        a->CopyLogicalDevice = partner;
        a->ConflictLogicalDevice = conflict;
        // A host flush holds the array's flush lock as the task starts; I/O is counted.
        const auto flushBlock = [] {
            QM_CoreIoc* b = QM_GetIocNonBlocking(nullptr);
            b->DevHandle = QM_Handle{};
            b->DevHandle.Internal = 1;
            b->pCallback = [](QM_Ioc*) {};
            return b;
        };
        QM_CoreIoc* early = flushBlock();
        QM_GetLogicalDeviceFlushLock(early);
        QM_DrainCallbackQueue();
        ASSERT_EQ(a->pFlushLockHead.get(), early);
        a->pWholeFlushHolder = early;
        a->StartedIo = 3;
        a->RegionStartedIo = 2;

        struct Maker {
            const char* name;
            uint32_t type;
        };
        for (const Maker& m : {Maker{"create", QM_TRANSFORM_CREATE_REDUNDANCY}, Maker{"check", QM_TRANSFORM_CHECK_REDUNDANCY}}) {
            SCOPED_TRACE(m.name);
            a->TransformType = m.type;
            ASSERT_EQ(QM_CreateTransformDevice(a, 0), 1u);
            const QM_CoreLogicalDevice* t = a->TransformLogicalDevice;
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(t->pFlushLockHead.get(), nullptr);
            EXPECT_EQ(t->pFlushLockTail.get(), nullptr);
            EXPECT_EQ(t->pWholeFlushHolder.get(), nullptr);
            EXPECT_EQ(t->StartedIo, 0u);
            EXPECT_EQ(t->RegionStartedIo, 0u);
            EXPECT_EQ(t->CopyLogicalDevice.get(), nullptr);
            EXPECT_EQ(t->ConflictLogicalDevice.get(), nullptr);
            if (m.type != QM_TRANSFORM_CHECK_REDUNDANCY) {
                QM_DropTransformTarget(a);
                a->TransformType = 0;
            }
        }
        QM_SetupTransformDriver(a);
        QM_CoreLogicalDevice* t = a->TransformLogicalDevice;
        ASSERT_NE(t, nullptr);

        // While the task runs: the early flush ends and a later one waits, the conflict is resolved.
        a->pWholeFlushHolder = nullptr;
        QM_ReleaseLogicalDeviceFlushLock(early);
        QM_CoreIoc* late = flushBlock();
        QM_GetLogicalDeviceFlushLock(late);
        QM_DrainCallbackQueue();
        ASSERT_EQ(a->pFlushLockHead.get(), late);
        QM_FreeLogicalDevice(conflict, 1);
        EXPECT_EQ(a->ConflictLogicalDevice.get(), nullptr);

        QM_TransformUpdateDriver(1, QM_STS_SUCCESS);
        ASSERT_EQ(Slot(1), t) << "the target took the slot";
        EXPECT_EQ(t->pFlushLockHead.get(), late) << "the waiting flush is still the slot's";
        EXPECT_EQ(t->pFlushLockTail.get(), late);
        EXPECT_EQ(t->ConflictLogicalDevice.get(), nullptr) << "no link to the freed conflict";
        EXPECT_EQ(t->CopyLogicalDevice.get(), partner);
        EXPECT_EQ(partner->CopyLogicalDevice.get(), t) << "the partner links the record in the slot";

        // The lock passes on as it should: the next flush gets it once the waiting one ends.
        QM_ReleaseLogicalDeviceFlushLock(late);
        static bool granted = false;
        granted = false;
        QM_CoreIoc* next = flushBlock();
        next->pCallback = [](QM_Ioc*) { granted = true; };
        QM_GetLogicalDeviceFlushLock(next);
        QM_DrainCallbackQueue();
        EXPECT_TRUE(granted);
        QM_ReleaseLogicalDeviceFlushLock(next);
        for (QM_CoreIoc* b : {early, late, next}) QM_FreeIoc(b);
        t->CopyLogicalDevice = nullptr;
        QM_CoreLogicalDeviceArray[2] = nullptr;
        QM_FreeLogicalDevice(partner, 1);
    });
}

// ---- the record on disk, pause and resume --------------------------------------------------------------------

TEST_F(TaskTest, APausedTaskKeepsItsRecordAndItsPlace) {
    Boot([&](CoreBench& bench) {
        QM_CoreLogicalDevice* a = Array(QM_RAID50, 3);
        ASSERT_NE(a, nullptr);
        a->TransformType = QM_TRANSFORM_CREATE_REDUNDANCY;
        // The task starts and is asked to pause while it waits in its first delay.
        uint32_t status = 0;
        QM_CoreIoc* starter = StartTask(QM_TASK_REQUEST_START, 0, false, &status);
        EXPECT_EQ(status, QM_STS_SUCCESS) << "answered at once";
        ASSERT_NE(qm_timer_head, nullptr) << "the task waits in its delay";
        const std::vector<uint8_t> record = bus_->Read(1, 40960);
        EXPECT_EQ(Word32(record, 24), +QM_TRANSFORM_CREATE_REDUNDANCY);
        EXPECT_EQ(Word32(record, 68), 1u) << "in progress";
        uint64_t start;
        std::memcpy(&start, record.data() + 28, 8);
        EXPECT_EQ(start % 4096, 0u);
        QM_TaskLog_LE stored;
        std::memcpy(&stored, record.data(), sizeof stored);
        QM_TaskLog r;
        QM_TaskLogFromDisk(stored, &r);
        EXPECT_EQ(QM_IsTransformLogValid(&r), 1u);
        QM_FreeIoc(starter);
        uint32_t paused = 0;
        QM_CoreIoc* pauser = StartOn(QM_PauseLogicalDeviceTask, 1, &paused);
        EXPECT_EQ(paused, 0u) << "waits for the region boundary";
        EXPECT_TRUE(RunOperation([](QM_CoreIoc* b) { QM_ScheduleCallback(b); }));
        EXPECT_EQ(paused, QM_STS_SUCCESS);
        QM_FreeIoc(pauser);
        ASSERT_NE(Slot(1), nullptr);
        EXPECT_EQ(Slot(1)->TransformState, +QM_TRANSFORM_PAUSED);
        EXPECT_TRUE(Slot(1)->TransformLogicalDevice) << "the task is kept";
        EXPECT_EQ(CountPrinted(bench, "QM_TransformLogicalDevice: Logical Device 1 task paused"), 1u);
        const std::vector<uint8_t> kept = bus_->Read(1, 40960);
        EXPECT_EQ(Word32(kept, 24), +QM_TRANSFORM_CREATE_REDUNDANCY) << "the record stays";
        EXPECT_EQ(PostedCount(1027), 0u);
        EXPECT_EQ(RunOn(QM_PauseLogicalDeviceTask, 1), QM_STS_FAILURE) << "nothing runs";
    });
}

// Pause and resume through the task-control command: the pause stops the task at a region
// boundary with its record kept; the resume goes on from the recorded region (nothing before
// it is read again) and the task ends as if never paused; a resume of a running task is
// refused (3).
TEST_F(TaskTest, PauseAndResumeThroughTaskControlGoOnFromTheRecordedRegion) {
    Boot([&](CoreBench& bench) {
        ASSERT_NO_FATAL_FAILURE(CreationStarted(QM_RAID50, 3, 60));
        for (int i = 0; i < 3; i++) NextDelay();
        uint32_t paused = 0;
        QM_CoreIoc* pauser = Control(QM_TASK_CMD_PAUSE, &paused);
        RunTime();
        EXPECT_EQ(paused, QM_STS_SUCCESS);
        QM_FreeIoc(pauser);
        ASSERT_NE(Slot(1), nullptr);
        EXPECT_EQ(Slot(1)->TransformState, +QM_TRANSFORM_PAUSED);
        EXPECT_EQ(CountPrinted(bench, "QM_TransformLogicalDevice: Logical Device 1 task paused"), 1u);
        const uint64_t region = RecordedRegion();
        EXPECT_GT(region, 0u) << "regions were done before the pause";
        EXPECT_LT(region, kRows * 256);
        EXPECT_EQ(region % 256, 0u);
        EXPECT_EQ(Word32(bus_->Read(1, 40960), 68), 1u) << "the record stays, in progress";

        bus_->ClearLog();
        uint32_t resumed = 0;
        QM_CoreIoc* resumer = Control(QM_TASK_CMD_RESUME, &resumed);
        ASSERT_NE(qm_timer_head, nullptr) << "the resumed task runs";
        EXPECT_EQ(Slot(1)->TransformState, +QM_TRANSFORM_STARTED);
        uint32_t again = 0;
        QM_CoreIoc* second = Control(QM_TASK_CMD_RESUME, &again);
        RunTime();
        EXPECT_EQ(resumed, QM_STS_SUCCESS);
        EXPECT_EQ(again, QM_STS_FAILURE) << "the task runs already";
        QM_FreeIoc(resumer);
        QM_FreeIoc(second);
        // The first member read of the resumed task is the recorded region's row.
        uint64_t firstRead = ~0ull;
        for (const auto& r : bus_->Log())
            if ((r.flags & QM_IOC_READ) && r.sector >= kData && r.sector < kData + kMemberData) {
                firstRead = r.sector;
                break;
            }
        EXPECT_EQ(firstRead, kData + region / 2) << "row " << region / 256;
        ASSERT_NE(Slot(1), nullptr);
        EXPECT_EQ(Slot(1)->TransformState, +QM_TRANSFORM_COMPLETED);
        EXPECT_EQ(ParityErrors({1, 2, 3}), 0u);
        EXPECT_EQ(PostedCount(1027), 1u);
    });
}

// Deleting a running check, by the engine's call and by the task-control command (24578).
TEST_F(TaskTest, DeletingARunningCheckRemovesItWithoutTheCompletedMessage) {
    for (const bool command : {false, true}) {
        SCOPED_TRACE(command ? "task-control command" : "engine call");
        Boot([&](CoreBench&) {
            QM_CoreLogicalDevice* a = Created(QM_RAID10N, 2);
            ASSERT_NE(a, nullptr);
            uint32_t status = 0;
            QM_CoreIoc* starter = StartTask(QM_TASK_REQUEST_MANAGE, 31904, false, &status);
            EXPECT_EQ(status, QM_STS_SUCCESS);
            QM_FreeIoc(starter);
            ASSERT_NE(qm_timer_head, nullptr);
            uint32_t deleted = 0;
            QM_CoreIoc* deleter = command ? Control(QM_TASK_CMD_DELETE, &deleted)
                                          : StartOn(
                                                [](QM_CoreIoc* b) {
                                                    b->CoreFlags = QM_COREFLAG_SYNC_COMMAND;
                                                    QM_DeleteLogicalDeviceTask(b);
                                                },
                                                1, &deleted);
            EXPECT_TRUE(RunOperation([](QM_CoreIoc* b) { QM_ScheduleCallback(b); }));
            EXPECT_EQ(deleted, QM_STS_SUCCESS);
            QM_FreeIoc(deleter);
            ASSERT_NE(Slot(1), nullptr);
            EXPECT_EQ(Slot(1)->TransformState, +QM_TRANSFORM_REMOVED);
            EXPECT_EQ(PostedCount(1023), 1u);
            EXPECT_EQ(PostedCount(1024), 0u);
            EXPECT_EQ(PostedCount(1025), 0u);
            EXPECT_EQ(RunOn(QM_DeleteLogicalDeviceTask, 1), QM_STS_FAILURE) << "no task left";
        });
    }
}

TEST_F(TaskTest, AShutDownStopsAtTheRegionBoundaryAndKeepsTheRecord) {
    Boot([&](CoreBench& bench) {
        QM_CoreLogicalDevice* a = Array(QM_RAID10N, 2);
        ASSERT_NE(a, nullptr);
        a->TransformType = QM_TRANSFORM_CREATE_REDUNDANCY;
        uint32_t status = 0;
        QM_CoreIoc* starter = StartTask(QM_TASK_REQUEST_START, 0, false, &status);
        QM_FreeIoc(starter);
        ASSERT_NE(qm_timer_head, nullptr);
        uint32_t first = 0, second = 0;
        QM_CoreIoc* one = StartOn([](QM_CoreIoc* b) { QM_ShutdownLogicalDeviceTask(b, 1); }, 1, &first);
        QM_CoreIoc* two = StartOn([](QM_CoreIoc* b) { QM_ShutdownLogicalDeviceTask(b, 1); }, 1, &second);
        EXPECT_EQ(CountPrinted(bench, "QM_ShutdownLogicalDeviceTask: Logical Device 1 - Schedule shutting down"), 1u);
        EXPECT_EQ(CountPrinted(bench, "QM_ShutdownLogicalDeviceTask: Logical Device 1 - Task is shutting down, call back now"), 1u);
        EXPECT_TRUE(RunOperation([](QM_CoreIoc* b) { QM_ScheduleCallback(b); }));
        QM_FreeIoc(one);
        QM_FreeIoc(two);
        ASSERT_NE(Slot(1), nullptr);
        EXPECT_EQ(Slot(1)->TransformState, +QM_TRANSFORM_NOT_COMPLETED);
        EXPECT_TRUE(Slot(1)->TransformLogicalDevice) << "the task is kept";
        EXPECT_TRUE(Slot(1)->pTaskLog) << "its record too";
        EXPECT_EQ(Word32(bus_->Read(1, 40960), 24), +QM_TRANSFORM_CREATE_REDUNDANCY);
        EXPECT_EQ(PostedCount(1027), 0u);
        EXPECT_EQ(RunOn([](QM_CoreIoc* b) { QM_ShutdownLogicalDeviceTask(b, 0); }, 1), QM_STS_SUCCESS);
        EXPECT_EQ(CountPrinted(bench, "QM_ShutdownLogicalDeviceTask: Logical Device 1 - No Task running, call back now"), 1u);
    });
}

// A stop of the core while a task waits in its priority delay answers the task's stop at once;
// when the delay ends the core is still stopped, so the task waits on in steps of 1000 ms and
// no member write of it follows the stop's final write-back and disk flush; after the restart it
// goes on and completes.  Host writes into the region the task has drained are held by it: the
// stop's drain of every array must not wait for them (the task only lets them go after the
// restart), and they end, with their data, once the task goes on.  The stop rebinds the array's
// plain driver, so the task drains its region again before moving it: a host write into the
// region while it moves waits for the move.
TEST_F(TaskTest, ATaskAnsweredInItsDelayWaitsForTheRestartBeforeWriting) {
    for (const uint32_t heldWrites : {0u, 3u}) {
        SCOPED_TRACE(heldWrites);
        Boot([&](CoreBench& bench) {
            ASSERT_NO_FATAL_FAILURE(CreationStarted(QM_RAID10N, 2, 90));
            ASSERT_NE(qm_timer_head, nullptr);
            ASSERT_EQ(Slot(1)->pTransformStruct->DelayState, 2u) << "in its delay";

            // Host writes inside the drained region wait for the task.
            const uint64_t region = Slot(1)->pTransformStruct->ProtectRegionStart;
            std::vector<uint8_t*> buffers;
            for (uint32_t i = 0; i < heldWrites; i++) {
                const uint64_t lba = region + 8 * i;
                auto* buffer = static_cast<uint8_t*>(QM_InternalMalloc(8 * 512));
                ASSERT_NE(buffer, nullptr);
                buffers.push_back(buffer);
                for (uint32_t k = 0; k < 8; k++) SectorPattern(i + 1, lba + k, buffer + k * 512);
                QM_CoreIoc* w = HostRequest(1, lba, 8);
                w->Flags = QM_IOC_WRITE;
                QM_PointIocBuffer(w, buffer, 8 * 512, false);
                Submit(w);
            }
            QM_DrainCallbackQueue();
            EXPECT_EQ(Slot(1)->DrainQueueCount, heldWrites) << "held by the region's drain";
            EXPECT_TRUE(log_.done.empty());

            // The stop runs to its end while the task's delay has not ended yet.
            static uint32_t stopped;
            stopped = 0;
            QM_Ioc* stop = QM_GetIocNonBlocking(nullptr);
            stop->DevHandle = QM_Handle{QM_CONFIG_DEVICE_HANDLE, 0, 0};
            stop->Flags = QM_IOC_STOP;
            stop->pCallback = [](QM_Ioc* x) { stopped = x->ReturnStatus; };
            const uint32_t before = QM_CurrentTickCount;
            QM_PerformIo(stop);
            QM_DrainCallbackQueue();
            ASSERT_EQ(stopped, QM_STS_SUCCESS) << "the stop waits on no held write";
            EXPECT_EQ(QM_CurrentTickCount, before) << "nor on any time-out";
            EXPECT_EQ(CountPrinted(bench, "QM_ShutdownLogicalDeviceTask: Logical Device 1 - Task in delay, call back now"), 1u);
            EXPECT_TRUE(log_.done.empty()) << "the held writes wait on";
            // The disks' cache flush (written to each bus's configuration device) ends the stop;
            // no member write follows it.
            const auto& stopLog = bus_->Log();
            size_t lastFlush = stopLog.size();
            for (size_t i = 0; i < stopLog.size(); i++)
                if (stopLog[i].handle == 0xFFFF) lastFlush = i;
            ASSERT_LT(lastFlush, stopLog.size());
            for (size_t i = lastFlush + 1; i < stopLog.size(); i++)
                EXPECT_FALSE(stopLog[i].flags & QM_IOC_WRITE) << "disk " << stopLog[i].handle << " sector " << stopLog[i].sector;
            ASSERT_FALSE(bus_->Log().empty());
            bus_->ClearLog();

            // Delays end while the core stays stopped: nothing reaches the members.
            const char* waits = "QM_TransformLogicalDevice: Logical Device 1 - restart not complete yet, continue delay";
            for (int i = 0; i < 100 && CountPrinted(bench, waits) < 3; i++) NextDelay();
            EXPECT_TRUE(bus_->Log().empty()) << "a task write after the stop's final flush";
            EXPECT_EQ(CountPrinted(bench, waits), 3u);
            EXPECT_EQ(CountPrinted(bench, "QM_TransformLogicalDevice: Logical Device 1 - continue transform"), 0u);
            EXPECT_EQ(Slot(1)->pTransformStruct->DelayState, 2u);

            // The restart's end lets delays run again (its rescan is left out: this bench lists its
            // disks itself rather than through a bus scan); the task goes on and completes.
            static uint32_t restarted;
            restarted = 0;
            QM_Ioc* restart = QM_GetIocNonBlocking(nullptr);
            restart->ReturnStatus = QM_STS_SUCCESS;
            restart->pCallback = [](QM_Ioc* x) { restarted = x->ReturnStatus; };
            QM_CoreIoc* rescan = QM_GetIocNonBlocking(nullptr);
            rescan->pParentIoc = restart;
            QM_StopDelay = 1;
            QM_RestartCompleted(rescan);
            EXPECT_EQ(QM_RestartFinished, 1u);
            EXPECT_EQ(QM_StopDelay, 0u);
            // The task goes on: the stop bound the plain driver again, so the region is drained
            // once more before it moves, and a host write into it while it moves waits for it.
            const char* goesOn = "QM_TransformLogicalDevice: Logical Device 1 - continue transform";
            bus_->SetDeferred(true);
            for (int i = 0; i < 100 && CountPrinted(bench, goesOn) == 0; i++) NextDelay();
            ASSERT_EQ(CountPrinted(bench, goesOn), 1u);
            ASSERT_GT(bus_->Pending(), 0u) << "the region moves";
            const uint64_t protect = Slot(1)->pTransformStruct->ProtectRegionStart;  // packed: copied out
            EXPECT_EQ(protect, region);
            EXPECT_EQ(QM_CoreLogicalDeviceDriverArray[1].pStartIo, QM_DrainRegionDriver) << "the region is drained again";
            const uint64_t late = region + 64;
            auto* lateData = static_cast<uint8_t*>(QM_InternalMalloc(8 * 512));
            ASSERT_NE(lateData, nullptr);
            for (uint32_t k = 0; k < 8; k++) SectorPattern(99, late + k, lateData + k * 512);
            QM_CoreIoc* w = HostRequest(1, late, 8);
            w->Flags = QM_IOC_WRITE;
            QM_PointIocBuffer(w, lateData, 8 * 512, false);
            Submit(w);
            QM_DrainCallbackQueue();
            EXPECT_EQ(Slot(1)->DrainQueueCount, 1u) << "held while the region moves";
            EXPECT_EQ(log_.done.size(), heldWrites);
            bus_->SetDeferred(false);
            bus_->CompleteAll();
            RunTime();
            EXPECT_EQ(restarted, QM_STS_SUCCESS);
            EXPECT_EQ(CountPrinted(bench, goesOn), 1u);
            ASSERT_NE(Slot(1), nullptr);
            EXPECT_EQ(Slot(1)->TransformState, +QM_TRANSFORM_COMPLETED);
            EXPECT_TRUE(SameData(1, 2));
            for (uint16_t d : {1, 2})
                for (uint32_t k = 0; k < 8; k++) MatchesShadow(99, late + k, Data(d, late + k, 1).data(), "late write");
            QM_InternalFree(lateData);
            ASSERT_EQ(log_.done.size(), heldWrites + 1) << "every held write ended once";
            log_.done.pop_back();
            for (const auto& d : log_.done) EXPECT_EQ(d.second, QM_STS_SUCCESS);
            for (uint32_t i = 0; i < heldWrites; i++)
                for (uint16_t d : {1, 2})
                    for (uint32_t k = 0; k < 8; k++) {
                        const uint64_t lba = region + 8 * i + k;
                        MatchesShadow(i + 1, lba, Data(d, lba, 1).data(), "copy");
                    }
            for (uint8_t* b : buffers) QM_InternalFree(b);
            QM_FreeIoc(static_cast<QM_CoreIoc*>(stop));
            QM_FreeIoc(static_cast<QM_CoreIoc*>(restart));
            QM_FreeIoc(rescan);
        });
    }
}

TEST_F(TaskTest, ACheckOfAnArrayTurnedCriticalIsRemovedAfterItsRegion) {
    Boot([&](CoreBench&) {
        QM_CoreLogicalDevice* a = Created(QM_RAID10N, 2);
        ASSERT_NE(a, nullptr);
        uint32_t status = 0;
        QM_CoreIoc* starter = StartTask(QM_TASK_REQUEST_MANAGE, 31904, false, &status);
        QM_FreeIoc(starter);
        ASSERT_NE(qm_timer_head, nullptr);
        a = Slot(1);
        a->Element(0, 1)->Flags = QM_CORE_LOG_ELEMENT_DEVICE_FAILED;
        a->State = QM_LOGICAL_STATE_CRITICAL;
        EXPECT_TRUE(RunOperation([](QM_CoreIoc* b) { QM_ScheduleCallback(b); }));
        ASSERT_NE(Slot(1), nullptr);
        EXPECT_EQ(Slot(1)->TransformState, +QM_TRANSFORM_REMOVED);
        EXPECT_EQ(Slot(1)->TransformType, 0u);
        EXPECT_EQ(Slot(1)->State, +QM_LOGICAL_STATE_CRITICAL);
        EXPECT_EQ(PostedCount(1024), 0u);
        EXPECT_EQ(PostedCount(1025), 1u);
    });
}

TEST_F(TaskTest, DeletingATransformationThatChangedTheLayoutPausesItAndAnswers40) {
    Boot([&](CoreBench&) {
        struct Case {
            const char* name;
            uint32_t per;  // elements of the target's one set
            uint32_t status, flag;
        } cases[] = {{"a new layout", 3, QM_STS_DEVICE_IS_BUSY, QM_CORE_TRANSFORM_PAUSE},
                     {"the same layout", 2, QM_STS_SUCCESS, QM_CORE_TRANSFORM_REMOVE}};
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            QM_CoreLogicalDevice* a = Array(QM_RAID10N, 2);
            ASSERT_NE(a, nullptr);
            std::vector<uint16_t> disks = {1, 2, 3};
            disks.resize(c.per);
            QM_CoreLogicalDevice* t = ArrayOn(2, 0xA001, QM_RAID10N, 1, c.per, disks);
            ASSERT_NE(t, nullptr);
            QM_CoreLogicalDeviceArray[2] = nullptr;  // a target lives outside the table
            if (c.per == 2) *t = *a;
            a->TransformLogicalDevice = t;
            a->TransformType = QM_TRANSFORM_NORMAL;
            a->ActiveTransformState = QM_TRANSFORM_STARTED;
            a->TransformState = QM_TRANSFORM_STARTED;
            // The request alone (nothing runs the fake task's time on).
            uint32_t status = 0;
            QM_FreeIoc(StartOn(QM_DeleteLogicalDeviceTask, 1, &status));
            EXPECT_EQ(status, c.status);
            EXPECT_EQ(a->Flags & (QM_CORE_TRANSFORM_PAUSE | QM_CORE_TRANSFORM_REMOVE), c.flag);
            a->Flags = 0;
            a->ActiveTransformState = 0;
            a->TransformLogicalDevice = nullptr;
            a->TransformType = 0;
            t->TransformLogicalDevice = nullptr;
            QM_FreeLogicalDevice(t, 1);
        }
    });
}

// ---- drains and logs -------------------------------------------------------------------------------------------

TEST_F(TaskTest, AHostRequestHeldPastTheTimeOutStopsTheTaskBeforeTheRegionMoves) {
    Boot([&](CoreBench& bench) {
        QM_CoreLogicalDevice* a = Array(QM_RAID10N, 2);
        ASSERT_NE(a, nullptr);
        a->TransformType = QM_TRANSFORM_CREATE_REDUNDANCY;
        // A host request inside the first region never finishes.
        QM_CoreIoc* host = HostRequest(1, 100, 8);
        StartInFlight(host);
        uint32_t status = 0;
        QM_CoreIoc* starter = StartTask(QM_TASK_REQUEST_START, 0, true, &status);
        EXPECT_EQ(status, 0u) << "the region drain waits";
        EXPECT_TRUE(a->pDrainIoc);
        QM_Ticks += 60000;
        EXPECT_EQ(QM_CheckTaskTimeout(), 0u) << "not yet";
        QM_Ticks += 1;
        EXPECT_EQ(QM_CheckTaskTimeout(), 1u);
        QM_DrainCallbackQueue();
        EXPECT_EQ(status, QM_STS_DEVICE_IS_BUSY);
        QM_FreeIoc(starter);
        EXPECT_EQ(CountPrinted(bench, "QM_CheckTaskTimeout: Logical Device 1 - DrainIO timeout - "), 1u);
        ASSERT_NE(Slot(1), nullptr);
        EXPECT_EQ(Slot(1)->TransformState, +QM_TRANSFORM_FAILED);
        EXPECT_TRUE(Slot(1)->TransformLogicalDevice) << "kept for a later start";
        EXPECT_EQ(Slot(1)->TransformProtectStart, 0u) << "the region did not move";
        EXPECT_EQ(Word32(bus_->Read(1, 40960), 24), +QM_TRANSFORM_CREATE_REDUNDANCY) << "record kept";
        EXPECT_EQ(QM_CoreLogicalDeviceDriverArray[1].pStartIo, QM_StartGenericIo) << "drain lifted";
        FinishInFlight(host);
    });
}

TEST_F(TaskTest, AFailedRecordWriteStopsTheTaskWithItsStatus) {
    Boot([&](CoreBench&) {
        QM_CoreLogicalDevice* a = Array(QM_RAID10N, 2);
        ASSERT_NE(a, nullptr);
        a->TransformType = QM_TRANSFORM_CREATE_REDUNDANCY;
        for (uint16_t d : {1, 2}) bus_->FailRange(d, 40960, 1, QM_STS_IO_ERROR);
        EXPECT_NE(Start(QM_TASK_REQUEST_START, 0, true), QM_STS_SUCCESS);
        for (uint16_t d : {1, 2}) bus_->Heal(d);
        ASSERT_NE(Slot(1), nullptr);
        EXPECT_EQ(Slot(1)->TransformState, +QM_TRANSFORM_FAILED);
        EXPECT_EQ(PostedCount(1027), 0u);
        EXPECT_EQ(PostedCount(1028), 1u);
    });
}

// ---- rebuild -------------------------------------------------------------------------------------------------

TEST_F(TaskTest, AFailedMemberIsRebuiltOntoAGlobalSpare) {
    struct Case {
        const char* name;
        uint32_t type, per;
    } cases[] = {{"mirror copy 1", QM_RAID10N, 2}, {"raid5 element 1", QM_RAID50, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Boot([&](CoreBench& bench) {
            const std::vector<std::vector<uint8_t>> lost = CreatedThenDiskTwoLost(c.type, c.per, 40);
            ASSERT_FALSE(lost.empty());
            bench.ClearPrints();
            EXPECT_EQ(Start(QM_TASK_REQUEST_AUTO_REBUILD, 0, true), QM_STS_SUCCESS) << bench.PrintedText().substr(0, 3000);
            QM_CoreLogicalDevice* a = Slot(1);
            ASSERT_NE(a, nullptr);
            EXPECT_EQ(a->Element(0, 1)->ID.DeviceHandle.Internal, 4u);
            EXPECT_EQ(uint64_t{a->Element(0, 1)->AllocatedSpace.SectorOffset}, 40960u);
            EXPECT_EQ(uint64_t{a->Element(0, 1)->UserDataSpace.SectorOffset}, kData);
            EXPECT_EQ(a->State, +QM_LOGICAL_STATE_NORMAL);
            EXPECT_EQ(a->TransformState, +QM_TRANSFORM_COMPLETED);
            EXPECT_EQ(PostedCount(1017), 1u);
            EXPECT_EQ(PostedCount(1018), 1u);
            // The spare holds what the lost member held.
            size_t i = 0;
            for (uint64_t at = 0; at < kMemberData; at += kChunk) EXPECT_EQ(Data(4, at, kChunk), lost[i++]) << at;
            if (c.type == QM_RAID50) {
                EXPECT_EQ(ParityErrors({1, 4, 3}), 0u);
            }
            EXPECT_EQ(DiskAt(4)->SpareInfo & QM_PD_GLOBAL_SPARE, +QM_PD_GLOBAL_SPARE) << "a global spare stays marked";
            bus_->Heal(2);
        });
    }
}

// Power lost while a RAID5 member is rebuilt onto a spare, with the drives' write caches on:
// right after a task record was written, or inside the next region with part of its writes
// lost.  The next boot restarts the rebuild from the record on disk (1017 again), which ends
// (1018) with the spare holding what the lost member held and every row consistent.
TEST_F(TaskTest, ARebuildCutByAPowerLossResumesFromItsRecordOnTheNextBoot) {
    struct Case {
        const char* name;
        bool insideRegion;
    } cases[] = {{"right after a record write", false}, {"inside a region", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();  // fresh disks
        std::vector<std::vector<uint8_t>> lost;
        const BootResult crashed = BootOnce([&](CoreBench&) {
            for (uint16_t d = 1; d <= 3; d++) Fill(d, 80 + d);
            QM_CoreLogicalDevice* a = Array(QM_RAID50, 3);
            ASSERT_NE(a, nullptr);
            a->TransformType = QM_TRANSFORM_CREATE_REDUNDANCY;
            ASSERT_EQ(Start(QM_TASK_REQUEST_START, 0, true), QM_STS_SUCCESS);
            LoseDiskTwoWithASpare();
            uint32_t status = 0;
            QM_FreeIoc(StartTask(QM_TASK_REQUEST_AUTO_REBUILD, 0, false, &status));
            // The rebuild is committed; what it writes from now on waits in the drives' caches
            // until the task flushes them.
            bus_->SetWriteCacheAll(true);
            // Regions go by until a record moves past the first region.
            bus_->ClearLog();
            bool recorded = false;
            for (int i = 0; i < 40 && !recorded; i++) {
                NextDelay();
                for (const auto& r : bus_->Log())
                    recorded |= (r.flags & QM_IOC_WRITE) && r.sector == 40960 && r.status == QM_STS_SUCCESS;
                recorded &= RecordedRegion() > 0;
            }
            ASSERT_TRUE(recorded) << "a record was written";
            if (c.insideRegion) {
                // The next region's second write and everything after it never happen.
                bus_->CrashAtWrite(2);
                NextDelay();
                ASSERT_TRUE(bus_->Crashed());
            }
            if (!testing::Test::HasFailure()) CrashBoot();
        });
        ASSERT_EQ(crashed.signal, SIGKILL) << "exit " << crashed.exit_code;
        // What the lost member held (its image is as the creation left it), for the checks after
        // the restart; the member stays lost.
        for (uint64_t at = 0; at < kMemberData; at += kChunk) lost.push_back(Data(2, at, kChunk));
        bus_->Fail(2);

        Reboot([&](CoreBench&) {
            const uint64_t region = RecordedRegion();
            EXPECT_GT(region, 0u);
            QM_CoreLogicalDevice* a = Slot(1);
            ASSERT_NE(a, nullptr);
            EXPECT_TRUE(a->TransformLogicalDevice) << "the rebuild is in the configuration";
            const size_t startedBefore = PostedCount(1017);
            bus_->ClearLog();
            EXPECT_TRUE(RunOperation(QM_FlushTaskDiskLog));
            EXPECT_EQ(PostedCount(1017), startedBefore + 1) << "started again";
            EXPECT_EQ(PostedCount(1018), 1u);
            // The first write of the resumed rebuild is the recorded region's row on the spare.
            uint64_t firstWrite = ~0ull;
            for (const auto& r : bus_->Log())
                if (r.handle == 4 && (r.flags & QM_IOC_WRITE) && r.sector >= kData && r.sector < kData + kMemberData) {
                    firstWrite = r.sector;
                    break;
                }
            EXPECT_EQ(firstWrite, kData + region / 2);
            a = Slot(1);
            ASSERT_NE(a, nullptr);
            EXPECT_EQ(a->Element(0, 1)->ID.DeviceHandle.Internal, 4u);
            EXPECT_EQ(a->State, +QM_LOGICAL_STATE_NORMAL);
            EXPECT_EQ(a->TransformState, +QM_TRANSFORM_COMPLETED);
            size_t i = 0;
            for (uint64_t at = 0; at < kMemberData; at += kChunk) EXPECT_EQ(Data(4, at, kChunk), lost[i++]) << at;
            EXPECT_EQ(ParityErrors({1, 4, 3}), 0u);
        });
        bus_->Heal(2);
    }
}

// ---- medium errors during tasks -------------------------------------------------------------------------------

// A rebuild whose surviving member cannot read a few sectors: the move writes zeros there (not
// the bytes of the previous step still in its buffer), reports 1056 and goes on; every other
// sector reaches the spare as the lost member held it.  On a RAID5 the lost member's sectors of
// the same rows cannot be rebuilt either and become zeros too.
TEST_F(TaskTest, AMediumErrorDuringARebuildWritesZerosAndReportsIt) {
    constexpr uint64_t kBad = 1000, kBadCount = 8;  // member sectors of disk 1 that cannot be read
    struct Case {
        const char* name;
        uint32_t type, per;
    } cases[] = {{"mirror", QM_RAID10N, 2}, {"raid5", QM_RAID50, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Boot([&](CoreBench& bench) {
            const std::vector<std::vector<uint8_t>> lost = CreatedThenDiskTwoLost(c.type, c.per, 60);
            ASSERT_FALSE(lost.empty());
            bus_->FailRange(1, kData + kBad, kBadCount, QM_STS_MEDIA_ERROR);
            bench.ClearPrints();
            const size_t reported = PostedCount(1056);
            EXPECT_EQ(Start(QM_TASK_REQUEST_AUTO_REBUILD, 0, true), QM_STS_SUCCESS);
            QM_CoreLogicalDevice* a = Slot(1);
            ASSERT_NE(a, nullptr);
            EXPECT_EQ(a->Element(0, 1)->ID.DeviceHandle.Internal, 4u);
            EXPECT_EQ(a->State, +QM_LOGICAL_STATE_NORMAL);
            EXPECT_EQ(PostedCount(1018), 1u);
            EXPECT_EQ(PostedCount(1019), 0u);
            // The move's report (the fixture fails writes over the range as well, which the
            // write path reports too).
            EXPECT_GT(PostedCount(1056), reported);
            EXPECT_EQ(CountPrinted(bench, "QM_MoveDataNextRegion: 1, Read Medium error"), 1u);
            EXPECT_EQ(CountPrinted(bench, "Read IO error"), 0u);
            // The lost member's bytes everywhere but over the unreadable sectors.
            size_t i = 0;
            for (uint64_t at = 0; at < kMemberData; at += kChunk) {
                std::vector<uint8_t> want = lost[i++], got = Data(4, at, kChunk);
                if (kBad >= at && kBad < at + kChunk) {
                    const size_t from = (kBad - at) * 512, to = from + kBadCount * 512;
                    const std::vector<uint8_t> bad(got.begin() + from, got.begin() + to);
                    EXPECT_NE(bad, std::vector<uint8_t>(want.begin() + from, want.begin() + to)) << "nothing stale";
                    // Zeros; on a RAID5 a parity chunk there is the parity of zeros and disk 3.
                    const std::vector<uint8_t> other = Data(3, kBad, kBadCount);
                    EXPECT_TRUE(bad == std::vector<uint8_t>(bad.size(), 0) || (c.type == QM_RAID50 && bad == other));
                    std::copy(bad.begin(), bad.end(), want.begin() + from);
                }
                EXPECT_EQ(got, want) << at;
            }
            bus_->Heal(1);
            bus_->Heal(2);
        });
    }
}

// Mirror creation whose copy 0 cannot read a few sectors: that step writes nothing to copy 1
// (its bytes stay), 1056 reports it, and the creation goes on and completes; every other step
// is copied.
TEST_F(TaskTest, AMediumErrorDuringMirrorCreationWritesNothingForThatStep) {
    constexpr uint64_t kBad = 5000, kBadCount = 4;
    Boot([&](CoreBench& bench) {
        Fill(1, 71);
        Fill(2, 72);
        QM_CoreLogicalDevice* a = Array(QM_RAID10N, 2);
        ASSERT_NE(a, nullptr);
        a->TransformType = QM_TRANSFORM_CREATE_REDUNDANCY;
        ASSERT_TRUE(Commit());
        const std::vector<uint8_t> before = Data(2, 0, kMemberData);
        bus_->FailRange(1, kData + kBad, kBadCount, QM_STS_MEDIA_ERROR);
        bus_->ClearLog();
        EXPECT_EQ(Start(QM_TASK_REQUEST_START, 0, true), QM_STS_SUCCESS);
        ASSERT_NE(Slot(1), nullptr);
        EXPECT_EQ(Slot(1)->TransformState, +QM_TRANSFORM_COMPLETED);
        EXPECT_EQ(PostedCount(1027), 1u);
        EXPECT_EQ(PostedCount(1056), 1u);
        EXPECT_EQ(Slot(1)->Element(0, 0)->Flags & QM_CORE_LOG_ELEMENT_IO_FAILED, 0u) << "a medium error fails no disk";
        // The failed step: the reads of copy 0 covering the bad sectors, no write to copy 1 there.
        uint64_t stepStart = ~0ull, stepEnd = 0;
        for (const auto& r : bus_->Log())
            if (r.handle == 1 && r.status == QM_STS_MEDIA_ERROR) {
                stepStart = std::min(stepStart, r.sector);
                stepEnd = std::max(stepEnd, r.sector + r.count);
            }
        ASSERT_LT(stepStart, stepEnd);
        for (const auto& r : bus_->Log()) {
            if (r.handle == 2 && (r.flags & QM_IOC_WRITE)) {
                EXPECT_FALSE(r.sector < stepEnd && stepStart < r.sector + r.count) << r.sector;
            }
        }
        const std::vector<uint8_t> copy0 = Data(1, 0, kMemberData), copy1 = Data(2, 0, kMemberData);
        const size_t from = (stepStart - kData) * 512, to = (stepEnd - kData) * 512;
        EXPECT_TRUE(std::equal(copy1.begin() + from, copy1.begin() + to, before.begin() + from)) << "copy 1 kept its bytes";
        EXPECT_TRUE(std::equal(copy1.begin(), copy1.begin() + from, copy0.begin()));
        EXPECT_TRUE(std::equal(copy1.begin() + to, copy1.end(), copy0.begin() + to));
        EXPECT_EQ(CountPrinted(bench, "QM_TransformLogicalDevice: completed"), 1u);
        bus_->Heal(1);
    });
}

TEST_F(TaskTest, NoSpareOfAnyKindAnswers47AndLeavesNoTask) {
    Boot([&](CoreBench&) {
        QM_CoreLogicalDevice* a = Array(QM_RAID10N, 2);
        ASSERT_NE(a, nullptr);
        a->Element(0, 1)->Flags = QM_CORE_LOG_ELEMENT_DEVICE_FAILED;
        a->State = QM_LOGICAL_STATE_CRITICAL;
        QM_GlobalSpareCount = 0;
        EXPECT_EQ(Start(QM_TASK_REQUEST_MANAGE, 31906, true), QM_STS_NO_SPARE_AVAILABLE);
        EXPECT_EQ(Slot(1)->TransformType, 0u);
        EXPECT_FALSE(Slot(1)->TransformLogicalDevice);
        EXPECT_EQ(Slot(1)->State, +QM_LOGICAL_STATE_CRITICAL);
        EXPECT_EQ(Start(QM_TASK_REQUEST_AUTO_REBUILD, 0, true), QM_STS_SUCCESS) << "nothing to start";
        EXPECT_EQ(PostedCount(1017), 0u);
    });
}

// ---- bitmap check ------------------------------------------------------------------------------------------------

TEST_F(TaskTest, ABitmapCheckReadsOnlyMarkedRegionsAndClearsThem) {
    Boot([&](CoreBench&) {
        // A RAID10 2 x 2 large enough for several bits (a bit covers at least 204800 sectors).
        constexpr uint64_t kSize = 350000, kMember = kSize - QM_TRANSFORM_SECTORS;
        QM_CoreLogicalDevice* a = ArrayOn(1, 0xA001, QM_RAID10N, 2, 2, {1, 2, 3, 4}, 40960, kSize, 2 * kMember);
        ASSERT_NE(a, nullptr);
        QM_ConfigUpdateDriver(1);
        QM_SetupLogicalBitmap(a, a->Capacity);
        ASSERT_TRUE(a->pBitMap) << "the array has a bitmap";
        const uint64_t cover = a->BitMapSectorCoverRange;
        ASSERT_GT(cover, 0u);
        ASSERT_LE(2 * cover, a->Capacity) << "more than one bit";
        auto dataReadSectors = [&] {
            uint64_t n = 0;
            for (const auto& r : bus_->Log())
                if ((r.flags & QM_IOC_READ) && r.sector >= kData && r.sector < kData + kMember) n += r.count;
            return n;
        };
        // A clean bitmap: done at once, nothing read, no message.
        bus_->ClearLog();
        EXPECT_EQ(Start(QM_TASK_REQUEST_MANAGE, 31911, true), QM_STS_SUCCESS);
        EXPECT_EQ(dataReadSectors(), 0u);
        EXPECT_TRUE(PostedMessages().empty());
        ASSERT_NE(Slot(1), nullptr);
        EXPECT_EQ(Slot(1)->TransformState, +QM_TRANSFORM_COMPLETED);
        // The first bit's stretch is read on every copy, nothing else.
        a = Slot(1);
        QM_SetMemLogicalBitmap64(a, 0, 1);
        bus_->ClearLog();
        EXPECT_EQ(Start(QM_TASK_REQUEST_MANAGE, 31911, true), QM_STS_SUCCESS);
        const uint64_t read = dataReadSectors();
        EXPECT_GE(read, 2 * cover) << "the marked stretch on both copies";
        EXPECT_LT(read, 2 * a->Capacity / 2) << "not the unmarked part";
        a = Slot(1);
        static QM_CoreIoc probe;
        probe.pLogicalDevice = a;
        probe.LogicalDevHandle = QM_Handle{1, 0, 0};
        probe.CoreFlags = 0;
        probe.LogicalSector = 0;
        probe.SectorCount = 0xFFFFFFFF;
        EXPECT_EQ(QM_IsAnyBitInBitmapSet(&probe), 0u) << "the bits are cleared";
        EXPECT_EQ(a->TransformState, +QM_TRANSFORM_COMPLETED);
        EXPECT_TRUE(PostedMessages().empty()) << "a bitmap check posts nothing";
    });
}

// ---- a restored record --------------------------------------------------------------------------------------------

// A check restarted from its record in log memory: records that do not fit the array are
// refused (3) and kept; the others resume and end with equal copies.
TEST_F(TaskTest, RestoredRecordsOutsideTheArrayAreNotStarted) {
    for (uint64_t seed : SoakSeeds({21, 22})) {
        SCOPED_TRACE(seed);
        Boot([&](CoreBench&) {
            QM_CoreLogicalDevice* a = Created(QM_RAID10N, 2);
            ASSERT_NE(a, nullptr);
            Random rng(seed);
            struct Fields {
                uint64_t region, sector;
                uint32_t count, step;
            };
            std::vector<Fields> cases = {{2048, 2048, 2048, 256},           {2048, 2300, 2048, 256},
                                         {0, kMemberData + 1, 2048, 256}, {2048, 2048, 0, 256},
                                         {2048, 2048, 2048, 0},           {kMemberData - 100, kMemberData - 100, 2048, 256},
                                         {2048, 2048, 2048, 100000}};
            for (int i = 0; i < 6; i++) {
                const uint64_t big = 2 * kMemberData;
                cases.push_back({rng.Chance(20) ? 0 : rng.Below(static_cast<uint32_t>(big)),
                                 rng.Below(static_cast<uint32_t>(big)), rng.Chance(20) ? 0 : rng.Below(8192),
                                 rng.Chance(20) ? 0 : 1 + rng.Below(512)});
            }
            for (const Fields& f : cases) {
                SCOPED_TRACE(f.region);
                a = Slot(1);
                a->TransformType = QM_TRANSFORM_CHECK_REDUNDANCY;
                ASSERT_EQ(QM_CreateTransformDevice(a, 0), 1u);
                QM_SetupTransformDriver(a);
                a->Flags |= QM_CORE_TRANSFORM_RESTART | QM_CORE_TRANSFORM_STARTED;
                if (!a->pTaskLog) a->pTaskLog = QM_GetTaskLog();
                ASSERT_TRUE(a->pTaskLog) << "log memory holds task records";
                QM_TaskLog r{};
                r.ID = a->ID;
                r.TransformType = QM_TRANSFORM_CHECK_REDUNDANCY;
                r.TransformFlags = a->TransformFlags;
                r.RegionSectorStart = f.region;
                r.SectorStart = f.sector;
                r.RegionSectorCount = f.count;
                r.StripeSectorCount = f.step;
                r.TaskStatus = QM_TASK_STATUS_IN_PROGRESS;
                r.Checksum = QM_TaskLogChecksum(r);
                ASSERT_TRUE(QM_WriteLogEntry(a->pTaskLog.raw(), &r, sizeof r));
                const bool fits = f.sector <= kMemberData && f.region <= kMemberData &&
                                  f.region + f.count <= kMemberData && f.count != 0 && f.step != 0 && f.step <= 2048;
                const uint32_t status = Start(QM_TASK_REQUEST_RESTART, 0, true);
                a = Slot(1);
                if (!fits) {
                    EXPECT_EQ(status, QM_STS_FAILURE);
                    QM_TaskLog kept{};
                    ASSERT_TRUE(QM_ReadLogEntry(a->pTaskLog.raw(), &kept, sizeof kept));
                    EXPECT_TRUE(QM_TaskLogEqual(kept, r)) << "the record is kept";
                    // Not started: the array is given back its plain drivers for the next case.
                    QM_ClearTaskLog(1, 1);
                    a->Flags = 0;
                    a->TransformType = 0;
                    QM_SetupTransformDriver(a);
                } else {
                    EXPECT_EQ(status, QM_STS_SUCCESS);
                    EXPECT_EQ(a->TransformState, +QM_TRANSFORM_COMPLETED);
                    EXPECT_EQ(a->LastRepairCount, 0u);
                }
                EXPECT_TRUE(SameData(1, 2));
                EXPECT_EQ(a->TransformType, 0u);
            }
        });
    }
}

// ---- a soak: host writes while the check runs ------------------------------------------------------------------

TEST_F(TaskTest, HostWritesDuringACheckReadBackFromAShadow) {
    for (uint64_t seed : SoakSeeds({11, 12})) {
        SCOPED_TRACE(seed);
        Boot([&](CoreBench&) {
            QM_CoreLogicalDevice* a = Created(QM_RAID10N, 2);
            ASSERT_NE(a, nullptr);
            Random rng(seed);
            Shadow shadow;
            shadow.assign(kMemberData, kUnknown);
            uint32_t status = 0;
            QM_CoreIoc* starter = StartTask(QM_TASK_REQUEST_MANAGE, 31904, false, &status);
            QM_FreeIoc(starter);
            uint32_t tag = 1;
            std::vector<uint8_t*> buffers;
            for (int i = 0; i < 40 && qm_timer_head != nullptr; i++) {
                // A write of up to 16 sectors somewhere, then the task's time runs on.
                const uint32_t count = 1 + rng.Below(16);
                const uint64_t lba = rng.Below(static_cast<uint32_t>(kMemberData - count));
                // Host buffers live in the core's 32-bit address space.
                auto* buffer = static_cast<uint8_t*>(QM_InternalMalloc(count * 512));
                ASSERT_NE(buffer, nullptr);
                buffers.push_back(buffer);
                for (uint32_t s = 0; s < count; s++) SectorPattern(tag, lba + s, buffer + s * 512);
                QM_CoreIoc* w = HostRequest(1, lba, count);
                w->Flags = QM_IOC_WRITE;
                QM_PointIocBuffer(w, buffer, count * 512, false);
                Submit(w);
                shadow.Set(lba, count, tag++);
                QM_CurrentTickCount = qm_timer_head != nullptr ? qm_timer_head->expiry + 1 : QM_CurrentTickCount;
                QM_STH_TimerService();
                QM_DrainCallbackQueue();
            }
            EXPECT_TRUE(RunOperation([](QM_CoreIoc* b) { QM_ScheduleCallback(b); }));
            for (const auto& d : log_.done) EXPECT_EQ(d.second, QM_STS_SUCCESS);
            EXPECT_EQ(log_.done.size(), buffers.size()) << "every write ended once";
            for (uint8_t* b : buffers) QM_InternalFree(b);
            ASSERT_NE(Slot(1), nullptr);
            EXPECT_EQ(Slot(1)->TransformState, +QM_TRANSFORM_COMPLETED);
            EXPECT_EQ(Slot(1)->LastRepairCount, 0u) << "host writes keep the copies equal";
            for (uint16_t d : {1, 2})
                for (uint64_t s = 0; s < kMemberData; s++)
                    if (shadow[s] != kUnknown) MatchesShadow(shadow[s], s, Data(d, s, 1).data(), "copy");
        });
    }
}

}  // namespace
}  // namespace zd::test::arrays
