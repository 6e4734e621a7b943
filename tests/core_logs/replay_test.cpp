// The replay after the configuration read and the restart of one array's task, with recording
// stand-ins for the task engine: the choice of the copy to restart from, the flags and request
// handed over, paused and started tasks, rebuilds without a log, the replay's order and its one
// commit, and regions whose writes were cut off scrubbed on the disks.
#include <string>

#include "log_fixture.h"
#include "qm_configbuild.h"
#include "qm_configcommit.h"
#include "qm_drivertable.h"
#include "qm_heap.h"
#include "qm_identity.h"
#include "qm_ioc.h"
#include "qm_ondisk.h"
#include "qm_performio.h"
#include "replay_recorder.h"
#include "zd/addrlist_walk.h"
#include "zd/shadow.h"

namespace zd::test::logs {

std::vector<TaskEvent> g_events;
TaskEngineScript g_script;

}  // namespace zd::test::logs

using zd::test::logs::g_events;
using zd::test::logs::g_script;
using zd::test::logs::TaskEvent;

// ---- recording stand-ins of the task engine ---------------------------------------------------------

namespace {
void Record(const char* kind, QM_CoreIoc* b) {
    TaskEvent e{kind, b->LogicalDevHandle.Internal & 0xFFu, b->TaskRequestCode, 0, 0, 0};
    if (zd::test::LowerBusFixture* bus = zd::test::LowerBusFixture::Current()) e.bus = bus->Log().size();
    if (QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[e.slot]) e.flags = a->Flags;
    if (b->TaskRequestCode == QM_TASK_REQUEST_MANAGE && b->pCommandData)
        e.command = static_cast<const QM_CW_ManageLogicalDevice*>(b->pCommandData.get())->ManageCommand;
    g_events.push_back(e);
}
}  // namespace

void QM_SetupTransform(QM_CoreIoc* b) {
    Record("setup", b);
    b->ReturnStatus = g_script.setupStatus;
    QM_ScheduleCallback(b);
}
uint32_t QM_RestartCheck(QM_CoreIoc* b) {
    Record("restart-check", b);
    return g_script.restartCheck;
}
uint32_t QM_TransformCheck(QM_CoreIoc* b) {
    Record("check", b);
    return QM_CoreLogicalDeviceArray[b->LogicalDevHandle.Internal & 0xFF] != nullptr ? 1 : 29;
}
uint32_t QM_TransformCompleted(QM_CoreIoc*) { return 0; }
// The array takes over its target: no task is left on it.
void QM_CompleteLogicalDeviceTask(QM_CoreIoc* b) {
    Record("complete", b);
    QM_ClearTaskLog(b->LogicalDevHandle.Internal, 1);
    if (QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[b->LogicalDevHandle.Internal & 0xFF]) {
        a->TransformLogicalDevice = nullptr;
        a->TransformType = 0;
    }
    b->ReturnStatus = QM_STS_SUCCESS;
}
void QM_DeleteLogicalDeviceTask(QM_CoreIoc* b) {
    Record("delete", b);
    b->ReturnStatus = QM_STS_SUCCESS;
    QM_ScheduleCallback(b);
}

namespace zd::test::logs {
namespace {

constexpr uint64_t kTargetId = 0x00000A11000000F1ull;
// Sector 0 of the target's extents: the map functions send a task-log request of an array under
// a task to its target's elements.
constexpr uint64_t kTaskLogSector = 200000;
constexpr uint64_t kDataStart = 61440;      // the mirror's user data on its disks

std::vector<uint8_t> SectorOf(const TaskRecord& r) {
    QM_TaskLog mem;
    const std::vector<uint8_t> b = r.Bytes();
    std::memcpy(&mem, b.data(), sizeof(mem));
    QM_TaskLog_LE stored;
    QM_TaskLogToDisk(mem, &stored);
    std::vector<uint8_t> s(512, 0);
    std::memcpy(s.data(), &stored, sizeof(stored));
    return s;
}

// The mirror in slot 1 rebuilding into a target over the same disks.
QM_CoreLogicalDevice* MirrorWithTarget() {
    PlaceArrays();
    QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[1];
    QM_CoreLogicalDevice* t = ArrayOn(0, kTargetId, QM_RAID10N, 1, 2, {1, 2}, 200000, 100000);
    TargetOf(a, t);
    a->TransformType = QM_TRANSFORM_RESTORE_SEGMENTS;
    return a;
}

void GiveMemoryRecord(QM_CoreLogicalDevice* a, const TaskRecord& r) {
    QM_TaskLog* e = QM_GetTaskLog();
    ASSERT_NE(e, nullptr);
    const std::vector<uint8_t> b = r.Bytes();
    QM_HeapScratch low(112);  // the core copies only from low memory
    std::memcpy(low.As<void>(), b.data(), 112);
    QM_WriteLogEntry(QM_PtrToU32(e), low.As<void>(), 112);
    a->pTaskLog = e;
}

uint32_t Restart(uint16_t slot) {
    uint32_t status = 0;
    EXPECT_TRUE(RunOp(
        QM_RestartTask, [&](QM_CoreIoc* b) { b->LogicalDevHandle = b->DevHandle = QM_Handle{slot, 0, 0}; }, &status));
    return status;
}

size_t Count(const char* kind) {
    size_t n = 0;
    for (const TaskEvent& e : g_events) n += e.kind == kind;
    return n;
}
const TaskEvent* Find(const char* kind) {
    for (const TaskEvent& e : g_events)
        if (e.kind == kind) return &e;
    return nullptr;
}

class RestartTest : public LogTest {};

TEST_F(RestartTest, EqualCopiesInProgressRestoreTheProtectedRegionAndRestart) {
    const TaskRecord r;  // in progress, region 4096 + 2048
    for (uint16_t disk : {1, 2}) bus_->Write(disk, kTaskLogSector, SectorOf(r));
    ExpectCleanBoot(Boot([&](CoreBench&) {
        QM_CoreLogicalDevice* a = MirrorWithTarget();
        GiveMemoryRecord(a, r);
        a->Flags = QM_CORE_TRANSFORM_NOT_FLUSH;
        const uint32_t blocks = QM_FreeIocCount, buffers = QM_FreeDataBufferCount, heap = QM_CheckAvailableMemory();
        EXPECT_EQ(Restart(1), QM_STS_SUCCESS);
        EXPECT_EQ(QM_FreeIocCount, blocks);
        EXPECT_EQ(QM_FreeDataBufferCount, buffers);
        EXPECT_EQ(QM_CheckAvailableMemory(), heap);
        EXPECT_EQ(uint64_t{a->TransformProtectStart}, 4096u);
        EXPECT_EQ(a->TransformProtectSize, 2048u);
        EXPECT_EQ(uint64_t{a->RestartSectorStart}, 4608u);
        EXPECT_EQ(a->TransformFlags, 0x20u);
        EXPECT_EQ(a->Flags & 0xA20u, 0xA20u);
        EXPECT_EQ(a->Flags & QM_CORE_TRANSFORM_NOT_FLUSH, 0u);
        const TaskEvent* setup = Find("setup");
        ASSERT_NE(setup, nullptr);
        EXPECT_EQ(setup->request, QM_TASK_REQUEST_RESTART);
        EXPECT_EQ(setup->flags & 0xA20u, 0xA20u);
    }));
}

TEST_F(RestartTest, ChoiceOfCopyAndWhatTheTaskEngineIsHanded) {
    TaskRecord inProgress, setUp, done, broken;
    setUp.status = QM_TASK_STATUS_SET_UP;
    done.status = QM_TASK_STATUS_COMPLETED;
    broken.goodChecksum = false;
    TaskRecord later = inProgress;
    later.regionStart = 8192;
    struct Row {
        const char* name;
        const TaskRecord* memory;  // null: no entry in log memory
        const TaskRecord* disk;
        uint32_t status;
        const char* engine;  // the task-engine call made, or ""
        uint32_t request;
        uint32_t flags;  // bits the array's Flags must carry
        uint64_t protectStart;
        bool diskIntoMemory;
    };
    const Row rows[] = {
        {"set up, equal copies", &setUp, &setUp, 1, "setup", 264, 0x210, 4096, false},
        {"valid disk copy, bad memory copy", &broken, &later, 1, "setup", 264, 0xA20, 8192, true},
        {"no memory entry, disk copy", nullptr, &later, 1, "setup", 264, 0xA20, 8192, false},
        {"copies differ: memory wins", &inProgress, &later, 1, "setup", 264, 0xA20, 4096, false},
        {"memory copy completed", &done, &inProgress, 1, "complete", 0, 0, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        bus_->Write(1, kTaskLogSector, row.disk ? SectorOf(*row.disk) : std::vector<uint8_t>(512, 0));
        ExpectCleanBoot(Boot([&](CoreBench&) {
            QM_CoreLogicalDevice* a = MirrorWithTarget();
            if (row.memory != nullptr) GiveMemoryRecord(a, *row.memory);
            EXPECT_EQ(Restart(1), row.status);
            if (*row.engine != 0) {
                const TaskEvent* e = Find(row.engine);
                ASSERT_NE(e, nullptr);
                EXPECT_EQ(e->request, row.request);
                EXPECT_EQ(e->flags & row.flags, row.flags);
            }
            if (row.request != 0) {
                EXPECT_EQ(uint64_t{a->TransformProtectStart}, row.protectStart);
            }
            if (row.diskIntoMemory) {
                QM_TaskLog m;
                ASSERT_TRUE(QM_ReadLogEntry(a->pTaskLog.raw(), &m, sizeof(m)));
                EXPECT_EQ(uint64_t{m.RegionSectorStart}, 8192u);
                EXPECT_EQ(QM_IsTransformLogValid(&m), 1u);
            }
            if (std::string(row.engine) == "complete") {
                // The finished task's disk copy is cleared where the array (now without a
                // target) keeps it, and the change waits for the replay's commit.
                EXPECT_EQ(QM_UpdateConfigPending, 1u);
                size_t clears = 0;
                for (const auto& q : LowerBusFixture::Current()->Log())
                    clears += q.handle == 1 && q.sector == 40960 && q.count == 1 && (q.flags & QM_IOC_WRITE);
                EXPECT_EQ(clears, 1u);
            }
        }));
    }
}

TEST_F(RestartTest, PausedStartedPioAndMissingTargets) {
    const TaskRecord r;
    bus_->Write(1, kTaskLogSector, SectorOf(r));
    // A paused task stays paused, on the array, its target and its copy target.
    ExpectCleanBoot(Boot([&](CoreBench&) {
        QM_CoreLogicalDevice* a = MirrorWithTarget();
        a->CopyLogicalDevice = QM_CoreLogicalDeviceArray[2];
        a->Flags = QM_CORE_TRANSFORM_PAUSE;
        EXPECT_EQ(Restart(1), QM_STS_SUCCESS);
        EXPECT_EQ(a->TransformState, QM_TRANSFORM_PAUSED);
        EXPECT_EQ(a->TransformLogicalDevice->TransformState, QM_TRANSFORM_PAUSED);
        EXPECT_EQ(QM_CoreLogicalDeviceArray[2]->TransformState, QM_TRANSFORM_PAUSED);
        EXPECT_EQ(Count("setup"), 0u);
    }));
    // A restart command for a task that runs: the print, nothing else, success.
    ExpectCleanBoot(Boot([&](CoreBench& bench) {
        QM_CoreLogicalDevice* a = MirrorWithTarget();
        QM_InitConfigDone = 1;
        a->TransformState = QM_TRANSFORM_STARTED;
        EXPECT_EQ(Restart(1), QM_STS_SUCCESS);
        EXPECT_TRUE(bench.Printed("QM_RestartTask: Logical device 1 - task already in started state")) << bench.PrintedText();
        EXPECT_EQ(Count("setup"), 0u);
        QM_InitConfigDone = 0;
    }));
    ExpectCleanBoot(Boot([&](CoreBench&) {
        MirrorWithTarget();
        QM_HW_OS_UsePio = 1;
        EXPECT_EQ(Restart(1), QM_STS_FAILURE);
        QM_HW_OS_UsePio = 0;
        EXPECT_EQ(Restart(2), QM_STS_LOGICAL_DEVICE_NOT_FOUND);  // no target
        EXPECT_EQ(Restart(9), QM_STS_LOGICAL_DEVICE_NOT_FOUND);  // no array
        EXPECT_TRUE(g_events.empty());
    }));
}

TEST_F(RestartTest, RebuildWithoutLogDeletedOrStartedAgainByWhatTheTargetHolds) {
    // The array's failed copy replaced in the target: the rebuild starts again from sector 0.
    // Nothing left to rebuild (the array has all its copies), or the target lacking the copy
    // too: the task is deleted.
    enum Case { kReplacedInTarget, kNothingFailed, kTargetLacks };
    for (Case c : {kReplacedInTarget, kNothingFailed, kTargetLacks}) {
        SCOPED_TRACE(c);
        ExpectCleanBoot(Boot([&](CoreBench&) {
            QM_CoreLogicalDevice* a = MirrorWithTarget();
            QM_CoreLogicalDevice* t = a->TransformLogicalDevice.get();
            a->Capacity = t->Capacity;
            if (c != kNothingFailed) a->Element(0, 1)->Flags |= QM_CORE_LOG_ELEMENT_DEVICE_FAILED;
            if (c == kTargetLacks) t->Element(0, 1)->Flags |= QM_CORE_LOG_ELEMENT_DEVICE_FAILED;
            a->TransformProtectStart = 777;
            EXPECT_EQ(QM_CheckRebuildConfiguration(1), c == kReplacedInTarget ? 1u : 0u);
            EXPECT_EQ(Restart(1), QM_STS_SUCCESS);
            if (c != kReplacedInTarget) {
                EXPECT_EQ(Count("delete"), 1u);
                EXPECT_EQ(Count("setup"), 0u);
            } else {
                const TaskEvent* setup = Find("setup");
                ASSERT_NE(setup, nullptr);
                EXPECT_EQ(setup->request, QM_TASK_REQUEST_RESTART);
                EXPECT_EQ(setup->flags, 0x210u);
                EXPECT_EQ(uint64_t{a->TransformProtectStart}, 0u);
                EXPECT_EQ(a->LastOperation, QM_TRANSFORM_RESTORE_SEGMENTS);
                EXPECT_NE(a->TransformProtectSize, 0u);
            }
        }));
    }
}

// The target goes while the disk copy is read (no usable copy anywhere): the rebuild has nothing
// to go on into, so its record is dropped and the restart fails; nothing is handed over.
TEST_F(RestartTest, RebuildWhoseTargetWentDuringTheReadIsDropped) {
    ExpectCleanBoot(Boot([&](CoreBench&) {
        QM_CoreLogicalDevice* a = MirrorWithTarget();
        TaskRecord broken;
        broken.goodChecksum = false;
        GiveMemoryRecord(a, broken);
        const uint32_t freeRecords = QM_TaskLogStack.StackEntries;
        QM_CoreLogicalDevice* t = a->TransformLogicalDevice.get();
        bool taken = false;
        SetOperationPump([&](const std::function<bool()>& done) {
            LowerBusFixture* bus = LowerBusFixture::Current();
            for (int i = 0; i < 100 && !done(); i++) {
                if (!taken && bus->Pending() != 0) {
                    a->TransformLogicalDevice = nullptr;  // the target leaves with the read in flight
                    taken = true;
                }
                bus->CompleteAll();
                QM_DrainCallbackQueue();
            }
        });
        bus_->SetDeferred(true);
        const uint32_t status = Restart(1);
        bus_->SetDeferred(false);
        SetOperationPump(nullptr);
        EXPECT_TRUE(taken) << "the read went to the disks";
        EXPECT_EQ(status, QM_STS_FAILURE);
        EXPECT_FALSE(a->pTaskLog) << "the record is dropped";
        EXPECT_EQ(QM_TaskLogStack.StackEntries, freeRecords + 1);
        EXPECT_EQ(Count("setup") + Count("delete") + Count("complete"), 0u);
        QM_FreeLogicalDevice(t, 1);
    }));
}

TEST_F(RestartTest, ChecksWithoutLogStartAgainAsManageCommands) {
    struct Row {
        uint32_t type, command, request;
    };
    const Row rows[] = {{QM_TRANSFORM_CHECK_REDUNDANCY, QM_CHECK_REDUNDANCY, 258},
                        {QM_TRANSFORM_CREATE_REDUNDANCY, QM_CREATE_REDUNDANCY, 258},
                        {QM_TRANSFORM_CHECK_BITMAP_REDUNDANCY, 0, 264},
                        {QM_TRANSFORM_CREATE_ZERO, 0, 256}};
    ExpectCleanBoot(Boot([&](CoreBench& bench) {
        QM_CoreLogicalDevice* a = MirrorWithTarget();
        for (const Row& r : rows) {
            g_events.clear();
            a->TransformType = r.type;
            EXPECT_EQ(Restart(1), QM_STS_SUCCESS) << r.type;
            const TaskEvent* setup = Find("setup");
            ASSERT_NE(setup, nullptr) << r.type;
            EXPECT_EQ(setup->request, r.request) << r.type;
            EXPECT_EQ(setup->command, r.command) << r.type;
            EXPECT_EQ(setup->flags, 0x210u) << r.type;
        }
        // A transformation without a log cannot tell which layout holds a sector: the array keeps
        // its task and target, serves nothing and says why; nothing is committed.
        g_events.clear();
        a->TransformType = QM_TRANSFORM_NORMAL;
        QM_UpdateConfigPending = 0;
        EXPECT_EQ(Restart(1), QM_STS_FAILURE);
        EXPECT_TRUE(g_events.empty());
        EXPECT_EQ(a->Flags, 0u);
        EXPECT_EQ(a->State, +QM_LOGICAL_STATE_OFFLINE);
        EXPECT_EQ(a->TransformType, +QM_TRANSFORM_NORMAL);
        EXPECT_NE(a->TransformLogicalDevice.get(), nullptr);
        EXPECT_EQ(QM_UpdateConfigPending, 0u);
        EXPECT_TRUE(bench.Logged("QM_RestartTask: Logical device 1 - task position lost, array kept offline"));
        // Any other task type without a log is dropped and the change committed later.
        g_events.clear();
        a->State = QM_LOGICAL_STATE_NORMAL;
        a->TransformType = QM_TRANSFORM_FLUSH_BITMAP;
        EXPECT_EQ(Restart(1), QM_STS_SUCCESS);
        EXPECT_TRUE(g_events.empty());
        EXPECT_EQ(a->Flags, 0u);
        EXPECT_EQ(QM_UpdateConfigPending, 1u);
    }));
}

}  // namespace
}  // namespace zd::test::logs

namespace zd::test::logs {
namespace {

std::vector<uint8_t> Pattern(uint32_t sectors, uint8_t seed) {
    std::vector<uint8_t> b(sectors * 512);
    for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>(seed + i * 7 + i / 512);
    return b;
}

constexpr uint64_t kThirdId = 0x00000A1100000003ull;

// A third mirror over disks 1 and 2, without a task.
void PlaceThird() {
    ASSERT_NE(ArrayOn(3, kThirdId, QM_RAID10N, 1, 2, {1, 2}, 300000, 100000), nullptr);
    UseDirectDriver(3);
}

// Requests a parity set's driver was handed: kind, place, size, and whether a write carried
// what the read before it brought (the test's driver fills a read with the sector pattern).
struct Sent {
    uint32_t kind;  // QM_IOC_READ or QM_IOC_WRITE
    uint64_t sector;
    uint32_t count;
    bool carried;
};
std::vector<Sent> g_sent;

uint8_t PatternByte(uint64_t sector, uint32_t at) { return static_cast<uint8_t>(sector * 13 + at); }

void RecordingStart(QM_Ioc* request) {
    auto* b = static_cast<QM_CoreIoc*>(request);
    const uint32_t kind = b->Flags & (QM_IOC_READ | QM_IOC_WRITE);
    bool carried = true;
    uint64_t at = 0;
    const bool walked = WalkAddrList(b->pAddrList.get(), b->AddrElement, b->AddrOffset, uint64_t{b->SectorCount} * 512,
                                     [&](uint8_t* p, uint64_t n) {
                                         for (uint64_t i = 0; i < n; i++, at++) {
                                             const uint8_t want = PatternByte(b->SectorStart + at / 512, at % 512);
                                             if (kind == QM_IOC_READ)
                                                 p[i] = want;
                                             else
                                                 carried = carried && p[i] == want;
                                         }
                                     });
    g_sent.push_back({kind, uint64_t{b->SectorStart}, b->SectorCount, walked && carried});
    b->ReturnStatus = walked ? QM_STS_SUCCESS : QM_STS_MEMORY_ERROR;
    QM_ScheduleCallback(b);
}

constexpr uint64_t kParityId = 0x00000A1100000050ull;

// A parity set of three over disks 1-3 in slot 3, its requests recorded by the test's driver.
void PlaceParity() {
    ASSERT_NE(ArrayOn(3, kParityId, QM_RAID50, 1, 3, {1, 2, 3}, 300000, 100000), nullptr);
    QM_CoreLogicalDeviceDriverArray[3].pStartIo = RecordingStart;
    QM_CoreLogicalDeviceDriverArray[3].pExitIo = QM_ExitDriver;
}

class ReplayTest : public LogTest {
protected:
    // A first boot that leaves one write in flight on a mirror (slot 1, or slot 3 as `third`
    // places it) in the I/O log.
    void LeaveWrite(uint64_t sector, uint32_t count, uint32_t slot = 1, void (*third)() = PlaceThird) {
        ExpectCleanBoot(Boot([&](CoreBench&) {
            PlaceArrays();
            if (slot == 3) third();
            QM_IoLog* e = QM_GetIoLog();
            ASSERT_NE(e, nullptr);
            QM_HeapScratch scratch(sizeof(QM_CoreIoc));
            auto* block = scratch.As<QM_CoreIoc>();
            block->pLogicalDevice = QM_CoreLogicalDeviceArray[slot];
            block->pIoLog = e;
            block->SectorStart = sector;
            block->SectorCount = count;
            QM_SetIoLog(block);
        }));
    }
};

uint32_t FlushLogs() {
    uint32_t status = 0;
    EXPECT_TRUE(RunOp(QM_FlushLogs, {}, &status));
    return status;
}

// Sizes of the requests the scrub sent to a disk, in order.
std::vector<uint32_t> Requests(uint16_t disk, uint32_t flag) {
    std::vector<uint32_t> sizes;
    for (const auto& q : LowerBusFixture::Current()->Log())
        if (q.handle == disk && (q.flags & flag) && q.sector >= kDataStart) sizes.push_back(q.count);
    return sizes;
}

TEST_F(ReplayTest, MirrorWriteCutOffAfterTheFirstCopyAgreesAfterTheNextBoot) {
    LeaveWrite(1000, 8);
    // The write reached the first copy only.
    const std::vector<uint8_t> written = Pattern(8, 3);
    bus_->Write(1, kDataStart + 1000, written);
    ASSERT_NE(bus_->Read(2, kDataStart + 1000, 8), written);
    ExpectCleanBoot(Boot([&](CoreBench&) {
        PlaceArrays();
        EXPECT_EQ(QM_IoLogStack.StackEnd, 1u);
        LowerBusFixture::Current()->ClearLog();
        const uint32_t blocks = QM_FreeIocCount, buffers = QM_FreeDataBufferCount, heap = QM_CheckAvailableMemory();
        EXPECT_EQ(FlushLogs(), QM_STS_SUCCESS);
        // Every block, buffer and heap byte the replay took is back.
        EXPECT_EQ(QM_FreeIocCount, blocks);
        EXPECT_EQ(QM_FreeDataBufferCount, buffers);
        EXPECT_EQ(QM_CheckAvailableMemory(), heap);
        // Widened to the whole 128-sector chunk, read once, written to both copies.
        EXPECT_EQ(Requests(1, QM_IOC_READ), std::vector<uint32_t>{128});
        EXPECT_EQ(Requests(1, QM_IOC_WRITE), std::vector<uint32_t>{128});
        EXPECT_EQ(Requests(2, QM_IOC_WRITE), std::vector<uint32_t>{128});
        EXPECT_EQ(QM_IoLogStack.StackEnd, 0u);
        EXPECT_EQ(QM_CacheFlushEntry, QM_MAX_LOGICAL_DEVICES);
        // A rescan replays no entry again and writes back no cache again.
        LowerBusFixture::Current()->ClearLog();
        QM_ConfigRescanOn = 1;
        EXPECT_EQ(FlushLogs(), QM_STS_SUCCESS);
        QM_ConfigRescanOn = 0;
        EXPECT_TRUE(Requests(1, QM_IOC_READ | QM_IOC_WRITE).empty());
        EXPECT_TRUE(Requests(2, QM_IOC_READ | QM_IOC_WRITE).empty());
    }));
    EXPECT_EQ(bus_->Read(1, kDataStart + 896, 128), bus_->Read(2, kDataStart + 896, 128));
    EXPECT_EQ(bus_->Read(2, kDataStart + 1000, 8), written);
    EXPECT_EQ(UnflushedIo(), 0u);
}

TEST_F(ReplayTest, WideRegionsGoInPiecesAndAFailedPieceKeepsItsEntry) {
    struct Row {
        uint32_t sectors;
        std::vector<uint32_t> pieces;
    };
    const Row rows[] = {{4224, {4224}}, {4352, {2048, 2048, 256}}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.sectors);
        LeaveWrite(0, r.sectors);
        ExpectCleanBoot(Boot([&](CoreBench&) {
            PlaceArrays();
            LowerBusFixture::Current()->ClearLog();
            EXPECT_EQ(FlushLogs(), QM_STS_SUCCESS);
            EXPECT_EQ(Requests(1, QM_IOC_READ), r.pieces);
            EXPECT_EQ(Requests(2, QM_IOC_WRITE), r.pieces);
        }));
        EXPECT_EQ(UnflushedIo(), 0u);
    }
    // The first piece cannot be read: its write is skipped, the others go on, and the entry
    // stays for the next start.
    LeaveWrite(0, 4352);
    ExpectCleanBoot(Boot([&](CoreBench&) {
        PlaceArrays();
        LowerBusFixture::Current()->FailRange(1, kDataStart, 16);
        LowerBusFixture::Current()->ClearLog();
        EXPECT_EQ(FlushLogs(), QM_STS_SUCCESS);
        EXPECT_EQ(Requests(2, QM_IOC_WRITE), (std::vector<uint32_t>{2048, 256}));
        EXPECT_EQ(QM_IoLogStack.StackEnd, 1u);
    }));
    EXPECT_EQ(UnflushedIo(), 1u);
}

// A parity set's region is widened to the data rows it touches; too wide for one pass, it is
// done one raid set's data row (2 x 128 sectors here) at a time, each piece read and then written
// back with what the read brought.
TEST_F(ReplayTest, ParitySetRegionsGoInWholeDataRows) {
    struct Row {
        uint64_t sector;
        uint32_t count;
        uint64_t start;               // of the widened region
        std::vector<uint32_t> pieces;
    };
    const Row rows[] = {
        {300, 40, 256, {256}},                          // inside one row
        {100, 3000, 0, {3328}},                         // thirteen rows: one pass
        {0, 4352, 0, std::vector<uint32_t>(17, 256)},   // seventeen rows: row by row
        {10, 4224, 0, std::vector<uint32_t>(17, 256)},  // widened past what one pass holds
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.sector) + "+" + std::to_string(r.count));
        LeaveWrite(r.sector, r.count, 3, PlaceParity);
        ExpectCleanBoot(Boot([&](CoreBench&) {
            PlaceArrays();
            PlaceParity();
            g_sent.clear();
            const uint32_t blocks = QM_FreeIocCount, buffers = QM_FreeDataBufferCount, heap = QM_CheckAvailableMemory();
            EXPECT_EQ(FlushLogs(), QM_STS_SUCCESS);
            ASSERT_EQ(g_sent.size(), 2 * r.pieces.size());
            uint64_t next = r.start;
            for (size_t i = 0; i < r.pieces.size(); i++) {
                const Sent& read = g_sent[2 * i];
                const Sent& write = g_sent[2 * i + 1];
                EXPECT_EQ(read.kind, QM_IOC_READ) << i;
                EXPECT_EQ(write.kind, QM_IOC_WRITE) << i;
                EXPECT_EQ(read.sector, next) << i;
                EXPECT_EQ(write.sector, next) << i;
                EXPECT_EQ(read.count, r.pieces[i]) << i;
                EXPECT_EQ(write.count, r.pieces[i]) << i;
                EXPECT_TRUE(write.carried) << i;
                next += r.pieces[i];
            }
            EXPECT_EQ(QM_IoLogStack.StackEnd, 0u) << "the entry is done with";
            EXPECT_EQ(QM_FreeIocCount, blocks);
            EXPECT_EQ(QM_FreeDataBufferCount, buffers);
            EXPECT_EQ(QM_CheckAvailableMemory(), heap);
        }));
        EXPECT_EQ(UnflushedIo(), 0u);
    }
}

TEST_F(ReplayTest, NewArrayStartIsZeroedOnEveryCopyUpTo544Sectors) {
    for (uint16_t disk : {1, 2}) bus_->Write(disk, kDataStart, Pattern(600, 9));
    ExpectCleanBoot(Boot([&](CoreBench&) {
        PlaceArrays();
        for (uint32_t asked : {32u, 1000u}) {
            uint32_t status = 0;
            ASSERT_TRUE(RunOp(
                QM_ClearOldData,
                [&](QM_CoreIoc* b) {
                    b->DevHandle = b->LogicalDevHandle = QM_Handle{1, 0, 0};
                    b->SectorCount = asked;
                },
                &status));
            EXPECT_EQ(status, QM_STS_SUCCESS);
            const uint32_t zeroed = asked < 544 ? asked : 544;
            for (uint16_t disk : {1, 2}) {
                EXPECT_EQ(LowerBusFixture::Current()->Read(disk, kDataStart, zeroed),
                          std::vector<uint8_t>(zeroed * 512, 0))
                    << disk;
                const std::vector<uint8_t> next = LowerBusFixture::Current()->Read(disk, kDataStart + zeroed);
                EXPECT_NE(next, std::vector<uint8_t>(512, 0)) << disk << " sector " << zeroed;
            }
        }
    }));
}

TEST_F(ReplayTest, ZeroingThroughARowWithoutADriverFailsAndSendsNothing) {
    ExpectCleanBoot(Boot([&](CoreBench&) {
        PlaceArrays();
        QM_CoreLogicalDeviceDriverArray[1].pStartIo = nullptr;
        LowerBusFixture::Current()->ClearLog();
        const uint32_t blocks = QM_FreeIocCount, buffers = QM_FreeDataBufferCount;
        uint32_t status = 0;
        ASSERT_TRUE(RunOp(
            QM_ClearOldData, [](QM_CoreIoc* b) {
                b->DevHandle = b->LogicalDevHandle = QM_Handle{1, 0, 0};
                b->SectorCount = 32;
            },
            &status));
        EXPECT_EQ(status, QM_STS_FAILURE);
        EXPECT_TRUE(LowerBusFixture::Current()->Log().empty());
        EXPECT_EQ(QM_FreeIocCount, blocks);
        EXPECT_EQ(QM_FreeDataBufferCount, buffers);
    }));
}

// Task records in log memory naming the mirror, and the entry the mirror holds.
size_t MirrorRecords() {
    constexpr uint32_t kTaskOffset = 58880, kTaskEntries = 36;
    size_t n = 0;
    for (uint32_t i = 0; i < kTaskEntries; i++) {
        const uint8_t* e = RegionInBoot() + kTaskOffset + i * 112;
        n += Get32(e, 28) != 0 && Get64(e, 8) == kMirrorId;
    }
    return n;
}

// A rescan replays the task records again from the whole log: a task restarted at the start
// and running since is left to run, and its record is neither lost nor doubled.
TEST_F(ReplayTest, RescanLeavesARunningTaskAndItsOneRecord) {
    ExpectCleanBoot(Boot([&](CoreBench&) {}));  // lays the log out
    std::vector<uint8_t> region = Region();
    const std::vector<uint8_t> record = TaskRecord{}.Bytes();
    std::memcpy(region.data() + 58880, record.data(), 112);
    SetRegion(region);
    ExpectCleanBoot(Boot([&](CoreBench& bench) {
        QM_CoreLogicalDevice* a = MirrorWithTarget();
        const uint32_t entries = QM_TaskLogStack.MaxStackEntries;
        EXPECT_EQ(FlushLogs(), QM_STS_SUCCESS);
        EXPECT_EQ(Count("setup"), 1u);
        ASSERT_TRUE(a->pTaskLog);
        EXPECT_EQ(MirrorRecords(), 1u);
        EXPECT_EQ(QM_TaskLogStack.StackEntries, entries - 1) << "one entry held, by the mirror";
        // The task runs; the disks are scanned again.
        a->TransformState = QM_TRANSFORM_STARTED;
        g_events.clear();
        QM_ConfigRescanOn = 1;
        EXPECT_EQ(FlushLogs(), QM_STS_SUCCESS);
        QM_ConfigRescanOn = 0;
        EXPECT_EQ(Count("setup"), 0u);
        EXPECT_TRUE(bench.Printed("QM_RestartTask: Logical device 1 - task already in started state"));
        ASSERT_TRUE(a->pTaskLog);
        QM_TaskLog held;
        ASSERT_TRUE(QM_ReadLogEntry(a->pTaskLog.raw(), &held, sizeof(held)));
        EXPECT_EQ(uint64_t{held.ID.DeviceID}, kMirrorId);
        EXPECT_EQ(held.TransformType, QM_TRANSFORM_RESTORE_SEGMENTS);
        EXPECT_EQ(MirrorRecords(), 1u);
        EXPECT_EQ(QM_TaskLogStack.StackEntries, entries - 1);
    }));
}

TEST_F(ReplayTest, EntriesOfUnknownArraysStayAndNothingIsWritten) {
    LeaveWrite(1000, 8);
    ExpectCleanBoot(Boot([&](CoreBench&) {
        PlaceArrays();
        QM_CoreLogicalDeviceArray[1]->ID.DeviceID = 0x1234;  // the logged array is gone
        LowerBusFixture::Current()->ClearLog();
        EXPECT_EQ(FlushLogs(), QM_STS_SUCCESS);
        for (const auto& q : LowerBusFixture::Current()->Log()) EXPECT_FALSE(q.flags & QM_IOC_WRITE) << q.sector;
        EXPECT_EQ(QM_IoLogStack.StackEnd, 1u);
    }));
    EXPECT_EQ(UnflushedIo(), 1u);
}

TEST_F(ReplayTest, StepsInOrderAndOneCommitWhenARestartChangedTheConfiguration) {
    TaskRecord done;
    done.status = QM_TASK_STATUS_COMPLETED;
    TaskRecord other;
    other.id = kOtherId;
    other.handle = 2;
    other.regionStart = 12288;
    // Slot 2's record is on its target's disks only.
    bus_->Write(3, kTaskLogSector, SectorOf(other));
    for (bool pending : {true, false}) {
        SCOPED_TRACE(pending);
        // Left by the boot before: a write in flight on slot 1 and, in log memory, slot 1's task
        // record, completed (a change to commit) or in progress.
        LeaveWrite(1000, 8, 3);
        std::vector<uint8_t> region = Region();
        const std::vector<uint8_t> record = pending ? done.Bytes() : TaskRecord{}.Bytes();
        std::memcpy(region.data() + 58880, record.data(), 112);
        SetRegion(region);
        ExpectCleanBoot(Boot([&](CoreBench&) {
            QM_CoreLogicalDevice* a = MirrorWithTarget();
            PlaceThird();
            ASSERT_TRUE(MakeMembers({1, 2, 3, 4}));
            QM_CoreLogicalDevice* b = QM_CoreLogicalDeviceArray[2];
            TargetOf(b, ArrayOn(0, kTargetId + 1, QM_RAID10N, 1, 2, {3, 4}, 200000, 100000));
            b->TransformType = QM_TRANSFORM_RESTORE_SEGMENTS;
            b->Attribute |= QM_CORE_LOGICAL_ATTRIBUTE_CHECK_BITMAP_REDUNDANCY_PENDING;
            ASSERT_TRUE(Commit());
            const uint64_t generation = QM_LastCommittedGenerationNumber;
            g_events.clear();
            LowerBusFixture::Current()->ClearLog();
            EXPECT_EQ(FlushLogs(), QM_STS_SUCCESS);
            std::vector<std::string> order;
            for (const TaskEvent& e : g_events)
                if (e.kind != "restart-check") order.push_back(e.kind + std::to_string(e.slot));
            const std::vector<std::string> want = {pending ? "complete1" : "setup1", "setup2", "check2", "setup2"};
            EXPECT_EQ(order, want);
            ASSERT_FALSE(g_events.empty());
            EXPECT_EQ(g_events.back().command, QM_CHECK_BITMAP_REDUNDANCY);
            EXPECT_EQ(g_events.back().request, QM_TASK_REQUEST_MANAGE);
            // The scrub's writes came after the restarts and before the bitmap check.
            size_t lastRestart = 0, check = 0;
            for (const TaskEvent& e : g_events) {
                if (e.kind == "check") check = e.bus;
                if (e.request == QM_TASK_REQUEST_RESTART || e.kind == "complete") lastRestart = e.bus;
            }
            size_t scrubWrites = 0;
            const auto& log = LowerBusFixture::Current()->Log();
            for (size_t i = lastRestart; i < check && i < log.size(); i++)
                scrubWrites += (log[i].flags & QM_IOC_WRITE) && log[i].sector >= kDataStart;
            EXPECT_EQ(scrubWrites, 2u);
            EXPECT_EQ(QM_LastCommittedGenerationNumber, generation + (pending ? 1 : 0));
            EXPECT_EQ(QM_UpdateConfigPending, 0u);
            (void)a;
        }));
    }
}

}  // namespace
}  // namespace zd::test::logs

namespace zd::test::logs {
namespace {

// Seeded soak of the replay's scrub against a shadow of both copies of the mirror: rounds of
// writes of which some completed, some reached only the first copy and some no copy when the
// machine stopped; after the next boot's replay both copies agree wherever a write was cut off,
// every other sector is as it was, and no sector holds what was never written there.
class ScrubSoak : public LogTest {};

TEST_F(ScrubSoak, CutOffMirrorWritesAgreeAfterTheReplay) {
    constexpr uint32_t kSpan = 8192;  // logical sectors of the mirror in play
    constexpr uint32_t kRounds = 3, kWrites = 8;
    Shadow copies[2];
    copies[0].assign(kSpan, kNeverWritten);
    copies[1].assign(kSpan, kNeverWritten);
    uint32_t tag = 1;
    for (uint64_t seed : SoakSeeds({11, 12})) {
        SCOPED_TRACE(seed);
        Random rng(seed);
        for (uint32_t round = 0; round < kRounds; round++) {
            struct Write {
                uint32_t sector, count, copies;  // copies that reached the disks: 0, 1 or 2
            };
            std::vector<Write> writes;
            for (uint32_t i = 0; i < kWrites; i++) {
                const uint32_t count = 1 + rng.Below(300);
                writes.push_back({rng.Below(kSpan - count), count, rng.Below(3)});
            }
            // The boot that stops with the writes in flight: those not completed stay logged.
            ExpectCleanBoot(Boot([&](CoreBench&) {
                PlaceArrays();
                for (const Write& w : writes) {
                    if (w.copies == 2) continue;
                    QM_IoLog* e = QM_GetIoLog();
                    ASSERT_NE(e, nullptr);
                    QM_HeapScratch scratch(sizeof(QM_CoreIoc));
                    auto* block = scratch.As<QM_CoreIoc>();
                    block->pLogicalDevice = QM_CoreLogicalDeviceArray[1];
                    block->pIoLog = e;
                    block->SectorStart = w.sector;
                    block->SectorCount = w.count;
                    QM_SetIoLog(block);
                }
            }));
            std::vector<bool> cut(kSpan, false);
            for (const Write& w : writes) {
                const uint32_t t = tag++;
                std::vector<uint8_t> data(w.count * 512);
                for (uint32_t i = 0; i < w.count; i++) SectorPattern(t, w.sector + i, data.data() + i * 512);
                for (uint32_t c = 0; c < w.copies; c++) {
                    bus_->Write(static_cast<uint16_t>(1 + c), kDataStart + w.sector, data);
                    copies[c].Set(w.sector, w.count, t);
                }
                // A cut-off write is scrubbed in whole 128-sector chunks.
                if (w.copies != 2)
                    for (uint32_t s = w.sector / 128 * 128; s < w.sector + w.count && s < kSpan; s++) cut[s] = true;
            }
            ExpectCleanBoot(Boot([&](CoreBench&) {
                PlaceArrays();
                EXPECT_EQ(FlushLogs(), QM_STS_SUCCESS);
            }));
            for (uint32_t s = 0; s < kSpan; s++)
                if (cut[s]) copies[1][s] = copies[0][s];
            EXPECT_EQ(UnflushedIo(), 0u);
            for (uint32_t c = 0; c < 2; c++) {
                const std::vector<uint8_t> image = bus_->Read(static_cast<uint16_t>(1 + c), kDataStart, kSpan);
                for (uint32_t s = 0; s < kSpan; s++)
                    if (!MatchesShadow(copies[c][s], s, image.data() + s * 512, "copy " + std::to_string(c))) return;
            }
        }
    }
}

}  // namespace
}  // namespace zd::test::logs
