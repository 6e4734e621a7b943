// The region drivers of the task engine: zero fill, RAID5/50 parity scrub (create and check),
// mirror create and mirror check, and the move of data for rebuilds.  A driver runs on the task
// block, works through the current protect region in steps with children it takes once per
// region, and resumes the block with the region's status.
#include <cstring>

#include "qm_arrayops.h"
#include "qm_bitmap.h"
#include "qm_configerror.h"
#include "qm_genio.h"
#include "qm_init.h"
#include "qm_heap.h"
#include "qm_ioc.h"
#include "qm_movers.h"
#include "qm_performio.h"
#include "qm_task.h"

namespace {

QM_CoreIoc* Core(QM_Ioc* b) { return static_cast<QM_CoreIoc*>(b); }

enum Kind : uint32_t { kZero = 1, kScrub, kMirrorCreate, kMirrorCheck, kMove };
// Phases of a step.
enum Phase : uint32_t { kBuffers = 1, kRead, kCompared, kRepaired, kWritten, kSectorRead, kDelayed };

constexpr uint32_t kMaxLists = 64;
// Mirror create: two readers of copy 0 take turns, so that one reads the next step while the
// other's data of the step before are written to the other copies.
constexpr uint32_t kCreateReaders = 2;

// Per region call, in the heap (hung on the task block's pCommandData).
struct Frame {
    uint32_t kind;
    uint32_t children;
    uint32_t buffered;      // children that have their buffers
    uint32_t phase;
    uint32_t count;         // sectors each read of the step carries
    uint32_t advance;       // logical sectors the step covers
    uint32_t status;        // status of the region so far
    uint32_t skip;          // the step needs no I/O
    uint32_t writers;       // mirror create: copies written in this round
    uint32_t next;          // mirror create: the next step's read runs with this round's writes
    uint32_t rule;          // mirror create: the region end rule after this round's step
    uint32_t waited;        // zero fill: this step's priority delay is over
    uint32_t probe;         // move data after a medium error: the sector of the step read next
    uint32_t unreadable;    // sectors of the step no read could give
    uint64_t firstUnreadable;
    uint64_t mediaBefore;   // the source's last recorded medium error when the step began
    QM_AddrList* chains;    // overflow lists of the children, in child order
    uint32_t chainCount;
    uint32_t chainNext;     // first overflow list not yet given to a child
    ptr32<QM_AddrList> lists[kMaxLists];
    QM_AddrList sources[kMaxLists];
};

Frame* FrameOf(QM_CoreIoc* task) { return static_cast<Frame*>(task->pCommandData.get()); }
QM_CoreLogicalDevice* ArrayOf(QM_CoreIoc* task) { return QM_FindTaskLogicalDevice(task->LogicalDevHandle.Internal & 0xFF); }
QM_TransformStruct* StructOf(QM_CoreIoc* task) {
    QM_CoreLogicalDevice* a = ArrayOf(task);
    return a != nullptr ? a->pTransformStruct.get() : nullptr;
}
QM_CoreIoc* ChildAt(QM_CoreIoc* task, uint32_t i) {
    ptr32<QM_CoreIoc>* table = task->ChildTableCount > QM_CHILD_TABLE_SIZE
                                   ? static_cast<ptr32<QM_CoreIoc>*>(task->pChildList.get())
                                   : task->ChildTable;
    return table[i];
}

void Step(QM_Ioc* x);

// The end of a region call: children, buffers and frame go; the loop resumes with the status.
void EndCall(QM_CoreIoc* task, uint32_t status) {
    Frame* f = FrameOf(task);
    QM_CoreLogicalDevice* a = ArrayOf(task);
    if (f != nullptr) {
        // Shared buffers are freed once: only child 0 owns the zero driver's.
        for (uint32_t i = 0; i < task->ChildTableCount; i++) {
            QM_CoreIoc* c = ChildAt(task, i);
            if (c == nullptr) continue;
            // Children that borrowed another's buffers (zero fill, mirror create) free none.
            if ((f->kind == kZero && i != 0) || (f->kind == kMirrorCreate && i >= kCreateReaders)) {
                c->AddrList.PoolId = 0;
                c->AddrList.pMoreAddr = nullptr;
            }
        }
        QM_FreeChildList(task);
        if (f->chains != nullptr) QM_InternalFree(f->chains);
        QM_InternalFree(f);
    }
    task->pCommandData = nullptr;
    if (a != nullptr && (a->Flags & QM_CORE_TRANSFORM_SHUTDOWN)) a->TransformState = QM_TRANSFORM_SHUTDOWN;
    task->ReturnStatus = status;
    QM_RestoreCallerState(task);
    QM_ScheduleCallback(task);
}

void Inconsistent(QM_CoreIoc* task, uint32_t line) {
    QM_CorePrintf("%s - %d:ERROR", "qm_task_drivers.cpp", line);
    EndCall(task, FrameOf(task)->status);
}

// The region end rule after a step.
enum NextRule : uint32_t { kFollows, kRegionDone, kOutOfRegion };
NextRule RegionRule(QM_TransformStruct* s, const QM_CoreLogicalDevice* a, uint32_t next, bool shorten) {
    const uint64_t end = s->ProtectRegionStart + s->ProtectRegionSectorCount;
    if (s->SectorStart > s->ProtectRegionStart && s->SectorStart < end && s->SectorStart < a->Capacity &&
        s->SectorStart + next <= end)
        return kFollows;
    if (s->SectorStart >= end) return kRegionDone;
    if (shorten && s->SectorStart + next > end) {
        s->IoSectorCount = static_cast<uint32_t>(end - s->SectorStart);
        return kFollows;
    }
    return kOutOfRegion;
}

// The call ends by the rule's outcome when no step follows.
void EndByRule(QM_CoreIoc* task, NextRule rule, uint32_t line) {
    if (rule == kRegionDone)
        EndCall(task, FrameOf(task)->status);
    else
        Inconsistent(task, line);
}

// The rule applied: true when another step follows, else the call has ended.
bool NextStep(QM_CoreIoc* task, QM_TransformStruct* s, const QM_CoreLogicalDevice* a, uint32_t next, bool shorten) {
    const NextRule rule = RegionRule(s, a, next, shorten);
    if (rule == kFollows) return true;
    EndByRule(task, rule, __LINE__);
    return false;
}

// A child made ready for one request of the step.
void Prepare(QM_CoreIoc* task, QM_CoreIoc* c, uint32_t flags, uint64_t sector, uint32_t count, uint32_t coreFlags) {
    c->pParentIoc = task;
    c->LogicalDevHandle = task->LogicalDevHandle;
    c->LogicalDevHandle.Internal &= 0xFF;
    c->DevHandle = c->LogicalDevHandle;
    c->Flags = flags;
    c->SectorStart = sector;
    c->LogicalSector = sector;
    c->SectorCount = count;
    c->CoreFlags = coreFlags;
    c->pAddrList = &c->AddrList;
    c->AddrElement = 0;
    c->AddrOffset = 0;
    c->ReturnStatus = QM_STS_SUCCESS;
    c->pCallback = QM_ChildCompletedIoCallback;
    c->pLogicalDevice = nullptr;
}

// Starts `n` requests whose children were prepared; the task resumes at Step when all end.
void Issue(QM_CoreIoc* task, uint32_t n, void (*start)(QM_CoreIoc* task, uint32_t i)) {
    task->ChildCount = static_cast<uint16_t>(n);
    task->ChildDoneCount = 0;
    task->ReturnStatus = QM_STS_SUCCESS;
    task->pCallback = Step;
    if (n == 0) {
        QM_ScheduleCallback(task);
        return;
    }
    for (uint32_t i = 0; i < n; i++) start(task, i);
}

bool Usable(const QM_CoreLogicalElement* e) {
    return QM_HandleWord(e->ID.DeviceHandle) != 0 && e->ID.DeviceID != 0 && (e->Flags & QM_CORE_LOG_ELEMENT_IO_FAILED) == 0;
}

// Whether the target's bitmap marks nothing over [sector, sector + count) of a bitmap check.
bool CleanStep(QM_CoreIoc* task, QM_CoreLogicalDevice* a, uint64_t sector, uint32_t count) {
    QM_CoreLogicalDevice* t = a->TransformLogicalDevice;
    if (a->TransformType != QM_TRANSFORM_CHECK_BITMAP_REDUNDANCY || t == nullptr || !t->pBitMap) return false;
    task->pLogicalDevice = t;
    task->LogicalSector = sector;
    task->SectorCount = count;
    const bool clean = QM_IsAnyBitInBitmapSet(task) == 0;
    task->pLogicalDevice = nullptr;
    return clean;
}

// ---- zero fill ------------------------------------------------------------------------------------------

// Elements written in the step (a cleared handle marks a child without a write).
void StartZeroWrite(QM_CoreIoc* task, uint32_t i) {
    (void)task;
    QM_CoreIoc* c = ChildAt(task, i);
    QM_StartDirectPhysicalIo(c);
}

void ZeroStep(QM_CoreIoc* task, QM_CoreLogicalDevice* a, QM_TransformStruct* s) {
    Frame* f = FrameOf(task);
    if (a->Flags & QM_CORE_TRANSFORM_SHUTDOWN) {
        EndCall(task, f->status);
        return;
    }
    a->TransformPercentDone = QM_ZeroPercentDone(s);
    if (const uint32_t ms = QM_ZeroStepDelay(s, a->TaskPriority); ms != 0 && f->waited == 0) {
        f->waited = 1;
        f->phase = kDelayed;
        task->pCallback = Step;
        QM_Delay(task, ms);
        return;
    }
    f->waited = 0;
    const uint64_t v = static_cast<uint64_t>(s->ZeroRegionSectorCount) * s->ZeroRegionsDone + 256ull * s->ZeroRegionOffset;
    QM_CoreIoc* first = ChildAt(task, 0);
    uint32_t n = 0;
    uint64_t sum = 0;
    uint32_t last = 0;
    for (uint32_t set = 0; set < a->FirstCount; set++) {
        for (uint32_t e = 0; e < a->SecondCount; e++) {
            const QM_CoreLogicalElement* el = a->Element(set, e);
            if (!Usable(el) || el->UserDataSpace.Size <= v) continue;
            const uint64_t left = el->UserDataSpace.Size - v;
            const uint32_t count = left < 256 ? static_cast<uint32_t>(left) : 256;
            QM_CoreIoc* c = ChildAt(task, n);
            if (c != first) {
                c->AddrList = first->AddrList;
                c->AddrList.PoolId = 0;
            }
            Prepare(task, c, QM_IOC_WRITE, el->UserDataSpace.SectorOffset + v, count, QM_CORE_IOC_TASK_CHILD);
            c->DevHandle = el->ID.DeviceHandle;
            sum += count;
            last = count;
            n += 1;
        }
    }
    f->phase = kWritten;
    if (a->DeviceType == QM_VOLUME) {
        f->advance = static_cast<uint32_t>(sum);
    } else {
        // Data drives times the member stretch written (a member's end may cut the last step).
        f->advance = s->DataDriveCount * (n != 0 ? last : 256);
    }
    s->ZeroVolumeOffset += last;
    Issue(task, n, StartZeroWrite);
}

void ZeroWritten(QM_CoreIoc* task, QM_CoreLogicalDevice* a, QM_TransformStruct* s) {
    Frame* f = FrameOf(task);
    QM_CoreLogicalDevice* t = a->TransformLogicalDevice;
    if (a->IsArrayDead() || (t != nullptr && t->IsArrayDead())) {
        EndCall(task, QM_STS_FAILURE);
        return;
    }
    const uint64_t end = s->ProtectRegionStart + s->ProtectRegionSectorCount;
    uint64_t g = f->advance;
    // A step past the region's end (an array shorter than its members) stops at the end.
    if (s->SectorStart + g > end) g = end - s->SectorStart;
    // A step that wrote nothing still advances: the walk must not stall.
    if (g == 0 && s->SectorStart < end) g = end - s->SectorStart;
    s->ZeroRegionOffset += 1;
    if (256ull * s->ZeroRegionOffset >= s->ZeroRegionSectorCount) {
        s->ZeroRegionsDone += 1;
        s->ZeroRegionOffset = 0;
    }
    s->ZeroSectorStart += g;
    s->SectorStart += g;
    s->ProtectRegionSectorCompleted += static_cast<uint32_t>(g);
    if (!NextStep(task, s, a, static_cast<uint32_t>(g), true)) return;
    ZeroStep(task, a, s);
}

// ---- parity scrub -------------------------------------------------------------------------------------------

void StartScrubRead(QM_CoreIoc* task, uint32_t i) {
    QM_CoreIoc* c = ChildAt(task, i);
    QM_CoreLogicalDevice* a = ArrayOf(task);
    if (i == 0)
        a->pStartDriver.get()(c);
    else
        QM_StartDirectIo(c);
}

void ScrubStep(QM_CoreIoc* task, QM_CoreLogicalDevice* a, QM_TransformStruct* s) {
    Frame* f = FrameOf(task);
    if (a->Flags & QM_CORE_TRANSFORM_SHUTDOWN) {
        EndCall(task, f->status);
        return;
    }
    const uint32_t data = s->ElementCount - 1;
    const uint32_t row = s->IoSectorCount * data;
    const uint64_t end = s->ProtectRegionStart + s->ProtectRegionSectorCount;
    f->advance = row;
    f->skip = 0;
    if (s->SectorStart + row > end || s->SectorStart + row > a->Capacity) {
        // A partial row at the array's end has no parity of its own to compare.
        f->skip = 1;
        f->advance = static_cast<uint32_t>(end - s->SectorStart);
    } else if (CleanStep(task, a, s->SectorStart, row)) {
        f->skip = 1;
    } else if (s->TransformType == QM_TRANSFORM_CREATE_REDUNDANCY) {
        task->LogicalSector = s->SectorStart;
        const uint32_t set = a->pLogicalToRaidSet ? a->pLogicalToRaidSet.get()(task) : 0;
        if (a->IsRaidSetCritical(set)) f->skip = 1;
    }
    f->phase = kRead;
    if (f->skip) {
        Issue(task, 0, StartScrubRead);
        return;
    }
    const bool check = s->TransformType != QM_TRANSFORM_CREATE_REDUNDANCY;
    const uint32_t drain = QM_CORE_IOC_TASK_CHILD | QM_CORE_IOC_REGION_DRAIN_EXEMPT;
    Prepare(task, ChildAt(task, 0), QM_IOC_READ, s->SectorStart, row, drain);
    Prepare(task, ChildAt(task, 1), QM_IOC_READ, s->SectorStart, s->IoSectorCount, QM_CORE_IOC_TASK_CHILD);
    ChildAt(task, 1)->LogicalDevHandle.Internal |= QM_HANDLE_RAID5_PARITY;
    f->count = s->IoSectorCount;
    Issue(task, check ? 2 : 1, StartScrubRead);
}

void StartParityWrite(QM_CoreIoc* task, uint32_t) { QM_StartDirectIo(ChildAt(task, 1)); }
void StartRepair(QM_CoreIoc* task, uint32_t) { ArrayOf(task)->pStartDriver.get()(ChildAt(task, 0)); }

// The outcome of a comparison.  Equal: true, the step advances.  A first difference: one
// repair of the step's data (child 0) through the array's start driver, which writes every
// copy or fresh parity; the step is then read and compared again.  A difference that survives
// its repair, or a comparison that could not run, fails the region wherever it occurs.
bool Judged(QM_CoreIoc* task, QM_CoreLogicalDevice* a, QM_TransformStruct* s, uint32_t mismatch, uint32_t count) {
    Frame* f = FrameOf(task);
    const uint32_t result = task->ReturnStatus;
    if (result == QM_STS_SUCCESS) {
        f->status = QM_STS_SUCCESS;
        return true;
    }
    if (task->RegionRetryCount != 0 && result == mismatch) {
        task->RegionRetryCount = 0;
        a->LastRepairCount += 1;
        Prepare(task, ChildAt(task, 0), QM_IOC_WRITE, s->SectorStart, count,
                QM_CORE_IOC_TASK_CHILD | QM_CORE_IOC_REGION_DRAIN_EXEMPT);
        f->phase = kRepaired;
        Issue(task, 1, StartRepair);
        return false;
    }
    EndCall(task, result);
    return false;
}

// After a repair write: true when the step is to be read again.
bool Repaired(QM_CoreIoc* task) {
    if (task->ReturnStatus == QM_STS_SUCCESS) return true;
    EndCall(task, task->ReturnStatus);
    return false;
}

void ScrubAdvance(QM_CoreIoc* task, QM_CoreLogicalDevice* a, QM_TransformStruct* s) {
    Frame* f = FrameOf(task);
    s->SectorStart += f->advance;
    s->ProtectRegionSectorCompleted += f->advance;
    task->RegionRetryCount = 1;
    if (!NextStep(task, s, a, s->IoSectorCount * (s->ElementCount - 1), true)) return;
    ScrubStep(task, a, s);
}

void ScrubAfterIo(QM_CoreIoc* task, QM_CoreLogicalDevice* a, QM_TransformStruct* s) {
    Frame* f = FrameOf(task);
    const bool check = s->TransformType != QM_TRANSFORM_CREATE_REDUNDANCY;
    QM_CoreLogicalDevice* t = a->TransformLogicalDevice;
    switch (f->phase) {
        case kRead: {
            if (f->skip) {
                ScrubAdvance(task, a, s);
                return;
            }
            uint32_t status = task->ReturnStatus;
            if (check && (a->IsArrayCritical() || (t != nullptr && t->IsArrayCritical()))) status = QM_STS_FAILURE;
            if (status != QM_STS_SUCCESS) {
                EndCall(task, status);
                return;
            }
            f->phase = kCompared;
            task->pCallback = Step;
            task->ReturnStatus = QM_STS_SUCCESS;
            QM_MemXorList(task, &ChildAt(task, 1)->AddrList, 0, f->lists, s->ElementCount - 1, f->count,
                          check ? QM_XOR_CHECK_ZERO : QM_XOR_SET_DESTINATION);
            return;
        }
        case kCompared: {
            if (!check) {
                // Parity that could not be made is not written.
                if (task->ReturnStatus != QM_STS_SUCCESS) {
                    EndCall(task, task->ReturnStatus);
                    return;
                }
                // The parity of the row: written whatever the drive says (a failed write fails
                // its member through the drive-error path).
                Prepare(task, ChildAt(task, 1), QM_IOC_WRITE, s->SectorStart, f->count, QM_CORE_IOC_TASK_CHILD);
                ChildAt(task, 1)->LogicalDevHandle.Internal |= QM_HANDLE_RAID5_PARITY;
                f->phase = kWritten;
                Issue(task, 1, StartParityWrite);
                return;
            }
            if (Judged(task, a, s, QM_STS_XOR_RESULT_NOT_ZERO, f->advance)) ScrubAdvance(task, a, s);
            return;
        }
        case kRepaired:
            if (Repaired(task)) ScrubStep(task, a, s);  // read and test the same row again
            return;
        case kWritten:
            ScrubAdvance(task, a, s);
            return;
        default:
            return;
    }
}

// ---- mirror create and check ----------------------------------------------------------------------------

void StartDirect(QM_CoreIoc* task, uint32_t i) { QM_StartDirectIo(ChildAt(task, i)); }

bool StepSetCritical(QM_CoreIoc* task, QM_CoreLogicalDevice* a, uint64_t sector) {
    task->LogicalSector = sector;
    const uint32_t set = a->pLogicalToRaidSet ? a->pLogicalToRaidSet.get()(task) : 0;
    return a->IsRaidSetCritical(set);
}

QM_CoreIoc* CreateReader(QM_CoreIoc* task, const QM_TransformStruct* s) { return ChildAt(task, s->CurrentElement & 1); }
QM_CoreIoc* CreateWriter(QM_CoreIoc* task, uint32_t copy) { return ChildAt(task, kCreateReaders + copy - 1); }

// The step at SectorStart: its sizes, and its read of copy 0 prepared in the current reader
// unless its raid set is critical (then nothing is read or written for it).  True: a read.
bool PrepareCreateRead(QM_CoreIoc* task, QM_CoreLogicalDevice* a, QM_TransformStruct* s) {
    Frame* f = FrameOf(task);
    f->count = s->IoSectorCount < s->StripeSectorCount ? s->IoSectorCount : s->StripeSectorCount;
    f->advance = s->IoSectorCount;
    f->skip = StepSetCritical(task, a, s->SectorStart) ? 1 : 0;
    if (f->skip) return false;
    Prepare(task, CreateReader(task, s), QM_IOC_READ, s->SectorStart, f->count, QM_CORE_IOC_TASK_CHILD);
    return true;
}

void StartCreateIo(QM_CoreIoc* task, uint32_t i) {
    const Frame* f = FrameOf(task);
    QM_StartDirectIo(i < f->writers ? CreateWriter(task, i + 1) : CreateReader(task, StructOf(task)));
}

// The step's data (read into the current reader, when `write`) go to every other copy; the
// position moves on and, when the region end rule lets another step follow, its read starts
// together with these writes in the other reader.
void CreateWriteAndReadNext(QM_CoreIoc* task, QM_CoreLogicalDevice* a, QM_TransformStruct* s, bool write) {
    Frame* f = FrameOf(task);
    const QM_CoreIoc* reader = CreateReader(task, s);
    f->writers = write ? s->ElementCount - 1 : 0;
    for (uint32_t copy = 1; copy <= f->writers; copy++) {
        QM_CoreIoc* w = CreateWriter(task, copy);
        w->AddrList = reader->AddrList;
        w->AddrList.PoolId = 0;
        Prepare(task, w, QM_IOC_WRITE, s->SectorStart, f->count, QM_CORE_IOC_TASK_CHILD | copy);
    }
    s->SectorStart += f->advance;
    s->ProtectRegionSectorCompleted += f->advance;
    task->RegionRetryCount = 1;
    s->CurrentElement ^= 1;
    f->rule = RegionRule(s, a, s->IoSectorCount, true);
    f->next = f->rule == kFollows && !(a->Flags & QM_CORE_TRANSFORM_SHUTDOWN) ? 1 : 0;
    const bool read = f->next != 0 && PrepareCreateRead(task, a, s);
    f->phase = kWritten;
    Issue(task, f->writers + (read ? 1 : 0), StartCreateIo);
}

// The read of the current step has ended (or was not needed).
void CreateReadDone(QM_CoreIoc* task, QM_CoreLogicalDevice* a, QM_TransformStruct* s) {
    Frame* f = FrameOf(task);
    const uint32_t status = f->skip ? QM_STS_SUCCESS : CreateReader(task, s)->ReturnStatus;
    if (status == QM_STS_MEDIA_ERROR) {
        // Copy 0 cannot give this step (the I/O path reported it): nothing is written from the
        // buffer and the creation goes on with the next step.
        f->status = QM_STS_SUCCESS;
        CreateWriteAndReadNext(task, a, s, false);
        return;
    }
    if (status != QM_STS_SUCCESS) {
        // A failed read has no data to copy: the region fails, nothing is written from it.
        EndCall(task, status);
        return;
    }
    CreateWriteAndReadNext(task, a, s, f->skip == 0);
}

// A round of writes (and the next step's read) has ended.
void CreateRoundDone(QM_CoreIoc* task, QM_CoreLogicalDevice* a, QM_TransformStruct* s) {
    Frame* f = FrameOf(task);
    for (uint32_t copy = 1; copy < s->ElementCount; copy++) {
        CreateWriter(task, copy)->AddrList.PoolId = 0;
        CreateWriter(task, copy)->AddrList.pMoreAddr = nullptr;
    }
    f->status = QM_STS_SUCCESS;
    if (f->next != 0) {
        CreateReadDone(task, a, s);
    } else if (f->rule == kFollows) {
        EndCall(task, f->status);  // a shut-down: the step that would follow is not started
    } else {
        EndByRule(task, static_cast<NextRule>(f->rule), __LINE__);
    }
}

void MirrorStep(QM_CoreIoc* task, QM_CoreLogicalDevice* a, QM_TransformStruct* s) {
    Frame* f = FrameOf(task);
    if (a->Flags & QM_CORE_TRANSFORM_SHUTDOWN) {
        EndCall(task, f->status);
        return;
    }
    if (f->kind == kMirrorCreate) {
        f->phase = kRead;
        Issue(task, PrepareCreateRead(task, a, s) ? 1 : 0, StartCreateIo);
        return;
    }
    const uint32_t count = s->IoSectorCount < s->StripeSectorCount ? s->IoSectorCount : s->StripeSectorCount;
    f->count = count;
    f->advance = s->IoSectorCount;
    f->phase = kRead;
    f->skip = 0;
    if (CleanStep(task, a, s->SectorStart, s->IoSectorCount)) f->skip = 1;
    if (f->skip) {
        Issue(task, 0, StartDirect);
        return;
    }
    const uint32_t readers = s->ElementCount;
    for (uint32_t k = 0; k < readers; k++) {
        Prepare(task, ChildAt(task, k), QM_IOC_READ, s->SectorStart, count, QM_CORE_IOC_TASK_CHILD | k);
    }
    Issue(task, readers, StartDirect);
}

void MirrorAdvance(QM_CoreIoc* task, QM_CoreLogicalDevice* a, QM_TransformStruct* s) {
    Frame* f = FrameOf(task);
    s->SectorStart += f->advance;
    s->ProtectRegionSectorCompleted += f->advance;
    task->RegionRetryCount = 1;
    if (!NextStep(task, s, a, s->IoSectorCount, true)) return;
    MirrorStep(task, a, s);
}

void MirrorAfterIo(QM_CoreIoc* task, QM_CoreLogicalDevice* a, QM_TransformStruct* s) {
    Frame* f = FrameOf(task);
    if (f->kind == kMirrorCreate) {
        if (f->phase == kRead)
            CreateReadDone(task, a, s);
        else
            CreateRoundDone(task, a, s);
        return;
    }
    switch (f->phase) {
        case kRead: {
            if (f->skip) {
                MirrorAdvance(task, a, s);
                return;
            }
            if (task->ReturnStatus != QM_STS_SUCCESS) {
                // A failed read has nothing to compare: the region fails.
                EndCall(task, task->ReturnStatus);
                return;
            }
            f->phase = kCompared;
            task->pCallback = Step;
            task->ReturnStatus = QM_STS_SUCCESS;
            QM_MemCompareList(task, 0, f->lists, s->ElementCount, f->count);
            return;
        }
        case kCompared: {
            if (Judged(task, a, s, QM_STS_COMPARE_NO_MATCH, f->count)) MirrorAdvance(task, a, s);
            return;
        }
        case kRepaired:
            if (Repaired(task)) MirrorStep(task, a, s);
            return;
        default:
            return;
    }
}

// ---- move data: one child reads the source and writes the destination layout -------------------------------

bool Copying(const QM_CoreLogicalDevice* a) { return a->TransformType == QM_TRANSFORM_COPY_SEGMENTS; }
bool Downward(const QM_TransformStruct* s) {
    return (s->TransformFlags & QM_CORE_TRANSFORM_DYNAMIC_PROTECT_REGION) && (s->TransformFlags & QM_CORE_TRANSFORM_FROM_END);
}
// The end of what the source holds for the walk: its capacity, for a copy also the copy's end.
uint64_t SourceLimit(const QM_CoreLogicalDevice* a, const QM_TransformStruct* s) {
    uint64_t limit = a->Capacity;
    if (Copying(a) && s->CopySectorStart + s->CopySizeInSectors < limit) limit = s->CopySectorStart + s->CopySizeInSectors;
    return limit;
}
uint64_t RegionEnd(const QM_TransformStruct* s) {
    uint64_t end = s->ProtectRegionStart + s->ProtectRegionSectorCount;
    return end > s->DstCapacity ? uint64_t(s->DstCapacity) : end;
}
// Walking down, the step below `top`: one step, or what is left above the region's start.
uint64_t DownwardStepStart(const QM_TransformStruct* s, uint64_t top) {
    return top - s->ProtectRegionStart > s->StripeSectorCount ? top - s->StripeSectorCount
                                                              : uint64_t(s->ProtectRegionStart);
}
// The steps done so far end at a log interval or at the region's last step.
bool AtLogPoint(const QM_TransformStruct* s) {
    return (s->StripeLogInterval != 0 && s->CurrentStripe % s->StripeLogInterval == 0) ||
           (s->RegionStripeCount != 0 && s->CurrentStripe % s->RegionStripeCount == 0);
}

// Reads go through the source's task start driver; writes through the destination's: the
// target layout of the array, or for a copy the partner array in its own slot.
void StartMoveIo(QM_CoreIoc* task, uint32_t) {
    QM_CoreIoc* c = ChildAt(task, 0);
    QM_CoreLogicalDevice* a = ArrayOf(task);
    QM_CoreLogicalDevice* d = a;
    if (c->Flags & QM_IOC_WRITE) {
        const QM_TransformStruct* s = a->pTransformStruct;
        QM_CoreLogicalDevice* partner = Copying(a) && s != nullptr ? QM_SlotArray(s->CopyDstHandle) : nullptr;
        if (partner != nullptr) {
            c->LogicalDevHandle.Internal = static_cast<uint16_t>(s->CopyDstHandle);
            c->DevHandle = c->LogicalDevHandle;
            d = partner;
        } else if (a->TransformLogicalDevice) {
            d = a->TransformLogicalDevice;
        }
    }
    d->pStartDriver.get()(c);
}

void MoveWrite(QM_CoreIoc* task, QM_CoreLogicalDevice* a, QM_TransformStruct* s) {
    Frame* f = FrameOf(task);
    uint32_t flags = QM_CORE_IOC_TARGET_LAYOUT | QM_CORE_IOC_REGION_DRAIN_EXEMPT;
    if (s->TransformFlags & QM_CORE_TRANSFORM_ELEMENT_WRITE_LOG) flags |= QM_COREFLAG_DATA_LOG_AREA;
    // The log is read once: the write after it puts the step back in place.
    a->TransformFlags &= ~QM_CORE_TRANSFORM_ELEMENT_READ_DATA_FROM_LOG;
    s->TransformFlags &= ~QM_CORE_TRANSFORM_ELEMENT_READ_DATA_FROM_LOG;
    Prepare(task, ChildAt(task, 0), QM_IOC_WRITE, s->SectorStart, f->advance, flags);
    f->phase = kWritten;
    Issue(task, 1, StartMoveIo);
}

// A task's read: a medium error nothing could recover comes back as such (37).  A step restarted
// from the element's data log is read from the log, sector by sector too: the data area under it
// is half overwritten.
uint32_t MoveReadFlags(const QM_TransformStruct* s) {
    uint32_t flags = QM_CORE_IOC_REGION_DRAIN_EXEMPT | QM_CORE_IOC_TASK_CHILD;
    if (s->TransformFlags & QM_CORE_TRANSFORM_ELEMENT_READ_DATA_FROM_LOG) flags |= QM_COREFLAG_DATA_LOG_AREA;
    return flags;
}

void MoveStep(QM_CoreIoc* task, QM_CoreLogicalDevice* a, QM_TransformStruct* s) {
    Frame* f = FrameOf(task);
    if (a->Flags & QM_CORE_TRANSFORM_SHUTDOWN) {
        EndCall(task, f->status);
        return;
    }
    uint32_t step = s->IoSectorCount < s->StripeSectorCount ? s->IoSectorCount : s->StripeSectorCount;
    const uint64_t end = RegionEnd(s);
    if (Downward(s)) {
        // Steps are counted down from the region's top; the lowest may be short.
        const uint64_t moved = uint64_t(s->CurrentStripe) * s->StripeSectorCount;
        if (end <= s->ProtectRegionStart + moved) {
            EndCall(task, f->status);
            return;
        }
        const uint64_t top = end - moved;
        s->SectorStart = DownwardStepStart(s, top);
        step = static_cast<uint32_t>(top - s->SectorStart);
    }
    // A copy taken up again from its region's start begins where its range does: the
    // destination's own data below the range stays.
    if (Copying(a) && s->SectorStart < s->CopySectorStart) {
        if (s->CopySectorStart >= end) {
            EndCall(task, f->status);
            return;
        }
        s->SectorStart = s->CopySectorStart;
    }
    if (s->SectorStart >= end || step == 0) {
        Inconsistent(task, __LINE__);
        return;
    }
    if (s->SectorStart + step > end) step = static_cast<uint32_t>(end - s->SectorStart);
    const uint64_t limit = SourceLimit(a, s);
    // A copy writes its range only: what the destination holds around it stays.
    if (Copying(a) && s->SectorStart >= limit) {
        s->SectorStart = end;  // the rest of the region counts as done
        EndCall(task, f->status);
        return;
    }
    if (Copying(a) && s->SectorStart + step > limit) step = static_cast<uint32_t>(limit - s->SectorStart);
    f->advance = step;
    if (s->SectorStart >= limit || s->NextIoSectorCount == 0) {
        // Beyond what the source holds the destination gets zeros (its redundancy stays whole).
        if (s->PadBufferCleared == 0) QM_ClearBufferData(ChildAt(task, 0));
        s->PadBufferCleared = 1;
        s->PadToStripe = 1;
        MoveWrite(task, a, s);
        return;
    }
    uint32_t count = step;
    if (s->SectorStart + count > limit) {
        count = static_cast<uint32_t>(limit - s->SectorStart);
        s->SourceEndReached = 1;
        QM_ClearBufferData(ChildAt(task, 0));
    }
    s->PadBufferCleared = 0;  // the buffers hold what is read
    f->count = count;
    f->phase = kRead;
    Prepare(task, ChildAt(task, 0), QM_IOC_READ, s->SectorStart, count, MoveReadFlags(s));
    Issue(task, 1, StartMoveIo);
}

// ---- move data after a medium error: the step is read again sector by sector; what no read
// gives is written as zeros (never the buffer's stale bytes) and reported once (1056) -------------

// The child's scatter position at sector k of its buffers.
void AtSector(QM_CoreIoc* c, uint32_t k) {
    QM_AddrList* list = &c->AddrList;
    uint32_t element = 0, offset = 0;
    QM_AdvanceScatterPosition(&list, &element, &offset, uint64_t{k} * 512);
    c->pAddrList = list;
    c->AddrElement = element;
    c->AddrOffset = offset;
}

void ReadNextSector(QM_CoreIoc* task, QM_CoreLogicalDevice* a, QM_TransformStruct* s);

void MediaErrorStep(QM_CoreIoc* task, QM_CoreLogicalDevice* a, QM_TransformStruct* s) {
    Frame* f = FrameOf(task);
    const uint32_t handle = task->LogicalDevHandle.Internal & 0x7FFF;
    QM_CorePrintf("QM_MoveDataNextRegion: 1, Read Medium error, block number = 0x%x\n", handle, s->SectorStart);
    f->probe = 0;
    f->unreadable = 0;
    f->firstUnreadable = 0;
    f->mediaBefore = a->LastMediaErrorSector;
    ReadNextSector(task, a, s);
}

void ReadNextSector(QM_CoreIoc* task, QM_CoreLogicalDevice* a, QM_TransformStruct* s) {
    Frame* f = FrameOf(task);
    if (f->probe == f->count) {
        // Reported here unless the I/O path recorded it during the step.
        if (f->unreadable != 0 && a->LastMediaErrorSector == f->mediaBefore) QM_RecordMediaError(a, f->firstUnreadable);
        QM_CoreIoc* c = ChildAt(task, 0);
        c->pAddrList = &c->AddrList;
        MoveWrite(task, a, s);
        return;
    }
    QM_CoreIoc* c = ChildAt(task, 0);
    Prepare(task, c, QM_IOC_READ, s->SectorStart + f->probe, 1, MoveReadFlags(s));
    AtSector(c, f->probe);
    f->phase = kSectorRead;
    Issue(task, 1, StartMoveIo);
}

void SectorRead(QM_CoreIoc* task, QM_CoreLogicalDevice* a, QM_TransformStruct* s) {
    Frame* f = FrameOf(task);
    const uint32_t status = task->ReturnStatus;
    if (status != QM_STS_SUCCESS && status != QM_STS_MEDIA_ERROR) {
        QM_CorePrintf("QM_MoveDataNextRegion: Read IO error\n");
        EndCall(task, status);
        return;
    }
    if (status == QM_STS_MEDIA_ERROR) {
        // Whatever the failed read left in the sector's buffer goes.
        QM_CoreIoc* c = ChildAt(task, 0);
        AtSector(c, f->probe);
        QM_AddrList* list = c->pAddrList;
        QM_pInitStruct->pMidMemClear(list->pAddr[c->AddrElement].PhysicalAddr + c->AddrOffset, list->MemoryId, 512);
        if (f->unreadable++ == 0) f->firstUnreadable = s->SectorStart + f->probe;
    }
    f->probe += 1;
    ReadNextSector(task, a, s);
}

// After a written step: the position moves and the next step is chosen.  False when the call ended.
bool MoveAdvance(QM_CoreIoc* task, QM_CoreLogicalDevice* a, QM_TransformStruct* s) {
    Frame* f = FrameOf(task);
    const uint32_t done = f->advance;
    if (s->TransformFlags & QM_CORE_TRANSFORM_ELEMENT_WRITE_LOG) {
        // The step sits in the log; the next call writes it in place.
        EndCall(task, f->status);
        return false;
    }
    s->ProtectRegionSectorCompleted += done;
    s->IoSectorCount = done;
    const bool dynamic = (s->TransformFlags & QM_CORE_TRANSFORM_DYNAMIC_PROTECT_REGION) != 0;
    if (Downward(s)) {
        const bool lowest = s->SectorStart <= s->ProtectRegionStart;
        s->CurrentStripe++;
        const uint64_t moved = uint64_t(s->CurrentStripe) * s->StripeSectorCount;
        const uint64_t end = RegionEnd(s);
        const uint64_t top = end > s->ProtectRegionStart + moved ? end - moved : uint64_t(s->ProtectRegionStart);
        s->SectorStart = DownwardStepStart(s, top);
        if (lowest || AtLogPoint(s) || (s->TransformFlags & QM_CORE_TRANSFORM_ELEMENT_WRITE_DATA)) {
            EndCall(task, f->status);
            return false;
        }
        s->IoSectorCount = static_cast<uint32_t>(top - s->SectorStart);
        s->NextIoSectorCount = s->SectorStart >= SourceLimit(a, s) ? 0 : s->IoSectorCount;
        return true;
    }
    s->SectorStart += done;
    if (s->TransformFlags & QM_CORE_TRANSFORM_ELEMENT_WRITE_DATA) {
        s->CurrentStripe++;
        EndCall(task, f->status);
        return false;
    }
    if (dynamic) {
        s->CurrentStripe++;
        if (AtLogPoint(s)) {
            EndCall(task, f->status);
            return false;
        }
    }
    const uint64_t end = RegionEnd(s);
    if (s->SectorStart >= end || (Copying(a) && s->SectorStart >= s->CopySectorStart + s->CopySizeInSectors)) {
        EndCall(task, f->status);
        return false;
    }
    uint64_t next = end - s->SectorStart < s->StripeSectorCount ? end - s->SectorStart : uint64_t(s->StripeSectorCount);
    const uint64_t limit = SourceLimit(a, s);
    // A step that would cross the source's end stops there; the steps after it only write.
    if (s->SectorStart < limit && s->SectorStart + next > limit) next = limit - s->SectorStart;
    s->IoSectorCount = static_cast<uint32_t>(next);
    s->NextIoSectorCount = s->SectorStart >= limit ? 0 : s->IoSectorCount;
    return true;
}

void MoveAfterIo(QM_CoreIoc* task, QM_CoreLogicalDevice* a, QM_TransformStruct* s) {
    Frame* f = FrameOf(task);
    switch (f->phase) {
        case kRead:
            if (task->ReturnStatus == QM_STS_MEDIA_ERROR) {
                MediaErrorStep(task, a, s);
                return;
            }
            if (task->ReturnStatus != QM_STS_SUCCESS) {
                if (task->RegionRetryCount != 0) {
                    task->RegionRetryCount = 0;
                    MoveStep(task, a, s);
                    return;
                }
                QM_CorePrintf("QM_MoveDataNextRegion: Read IO error\n");
                EndCall(task, task->ReturnStatus);
                return;
            }
            MoveWrite(task, a, s);
            return;
        case kSectorRead:
            SectorRead(task, a, s);
            return;
        case kWritten:
            if (task->ReturnStatus != QM_STS_SUCCESS) {
                if (task->RegionRetryCount != 0) {
                    task->RegionRetryCount = 0;
                    MoveWrite(task, a, s);
                    return;
                }
                QM_CorePrintf("QM_MoveDataNextRegion: Write IO error\n");
                EndCall(task, task->ReturnStatus);
                return;
            }
            f->status = QM_STS_SUCCESS;
            task->RegionRetryCount = 1;
            if (!MoveAdvance(task, a, s)) return;
            MoveStep(task, a, s);
            return;
        default:
            return;
    }
}

// ---- the frame: children, buffers, lists ---------------------------------------------------------------------

void StartStep(QM_CoreIoc* task) {
    Frame* f = FrameOf(task);
    QM_CoreLogicalDevice* a = ArrayOf(task);
    QM_TransformStruct* s = StructOf(task);
    task->RegionRetryCount = 1;
    switch (f->kind) {
        case kZero:
            ZeroStep(task, a, s);
            return;
        case kScrub:
            ScrubStep(task, a, s);
            return;
        case kMirrorCreate:
        case kMirrorCheck:
            MirrorStep(task, a, s);
            return;
        default:
            MoveStep(task, a, s);
            return;
    }
}

// Buffers per child: the zero driver's first child 8 (shared), the scrub's data child a whole
// row, every other child one step.
uint32_t BuffersFor(const Frame* f, const QM_TransformStruct* s, uint32_t i) {
    const uint32_t each = (s->StripeSectorCount + 31) / 32;
    switch (f->kind) {
        case kZero:
            return i == 0 ? 8 : 0;
        case kScrub:
            return i == 0 ? ((s->IoSectorCount + 31) / 32) * (s->ElementCount - 1) : (s->IoSectorCount + 31) / 32;
        case kMirrorCreate:
            return i < kCreateReaders ? each : 0;
        default:
            return each;
    }
}

// Address lists a child of n buffers needs (at least its own).
uint32_t ListsFor(uint32_t n) { return n <= QM_ADDR_LIST_ELEMENTS ? 1 : (n + QM_ADDR_LIST_ELEMENTS - 1) / QM_ADDR_LIST_ELEMENTS; }

// The scrub's source lists: one chunk of the data row each, in order.
void BuildSources(Frame* f, QM_CoreIoc* data, uint32_t lists, uint32_t perList) {
    QM_AddrList* from = &data->AddrList;
    uint32_t element = 0;
    for (uint32_t l = 0; l < lists; l++) {
        QM_AddrList& src = f->sources[l];
        std::memset(&src, 0, sizeof(src));
        src.MemoryId = from->MemoryId;
        for (uint32_t k = 0; k < perList && from != nullptr; k++) {
            src.pAddr[k] = from->pAddr[element];
            src.MemAddrCount = static_cast<uint8_t>(k + 1);
            if (++element == QM_ADDR_LIST_ELEMENTS) {
                from = from->pMoreAddr;
                element = 0;
            }
        }
        f->lists[l] = &f->sources[l];
    }
}

void GiveBuffers(QM_Ioc* x) {
    QM_CoreIoc* task = Core(x);
    Frame* f = FrameOf(task);
    QM_TransformStruct* s = StructOf(task);
    while (f->buffered < f->children) {
        const uint32_t i = f->buffered++;
        QM_CoreIoc* c = ChildAt(task, i);
        std::memset(&c->AddrList, 0, sizeof(c->AddrList));
        c->pExtraAddrLists = nullptr;
        c->pCommandData = nullptr;
        const uint32_t n = BuffersFor(f, s, i);
        if (n == 0) continue;
        // Buffers beyond one list's 17 go into overflow lists chained behind it.
        QM_AddrList* last = &c->AddrList;
        for (uint32_t k = ListsFor(n); k > 1 && f->chainNext < f->chainCount; k--) {
            QM_AddrList* more = &f->chains[f->chainNext++];
            last->pMoreAddr = more;
            last = more;
        }
        task->pCallback = GiveBuffers;
        QM_GetDataMemoryBlocking(task, &c->AddrList, n, 0, nullptr);
        return;
    }
    if (f->kind == kZero) QM_ClearBufferData(ChildAt(task, 0));
    if (f->kind == kScrub) BuildSources(f, ChildAt(task, 0), s->ElementCount - 1, (s->IoSectorCount + 31) / 32);
    if (f->kind == kMirrorCheck)
        for (uint32_t k = 0; k < f->children && k < kMaxLists; k++) f->lists[k] = &ChildAt(task, k)->AddrList;
    StartStep(task);
}

void ChildrenGranted(QM_Ioc* x) {
    QM_CoreIoc* task = Core(x);
    FrameOf(task)->buffered = 0;
    GiveBuffers(task);
}

void Begin(QM_CoreIoc* task, uint32_t kind) {
    QM_SaveCallerState(task);
    QM_CoreLogicalDevice* a = ArrayOf(task);
    QM_TransformStruct* s = a != nullptr ? a->pTransformStruct.get() : nullptr;
    auto* f = static_cast<Frame*>(QM_InternalMalloc(sizeof(Frame)));
    if (s == nullptr || f == nullptr || s->ElementCount == 0 || s->ElementCount > kMaxLists) {
        if (f != nullptr) QM_InternalFree(f);
        task->ReturnStatus = s == nullptr || f == nullptr ? QM_STS_NO_MEMORY_AVAILABLE : QM_STS_FAILURE;
        QM_RestoreCallerState(task);
        QM_ScheduleCallback(task);
        return;
    }
    std::memset(static_cast<void*>(f), 0, sizeof(*f));
    f->kind = kind;
    f->status = QM_STS_SUCCESS;
    s->ProtectRegionSectorCompleted = 0;
    s->CurrentElement = 0;
    switch (kind) {
        case kZero:
            f->children = s->TotalElementCount;
            break;
        case kScrub:
            f->children = 2;
            break;
        case kMirrorCreate:
            f->children = s->ElementCount + 1;
            break;
        case kMirrorCheck:
            f->children = s->ElementCount;
            break;
        default:
            f->children = 1;
            s->IoSectorCount = s->StripeSectorCount;
            s->PadBufferCleared = 0;  // the call's buffers are fresh
            break;
    }
    for (uint32_t i = 0; i < f->children; i++) f->chainCount += ListsFor(BuffersFor(f, s, i)) - 1;
    if (f->chainCount != 0) {
        f->chains = static_cast<QM_AddrList*>(QM_InternalMalloc(f->chainCount * sizeof(QM_AddrList)));
        if (f->chains == nullptr) {
            QM_InternalFree(f);
            task->ReturnStatus = QM_STS_NO_MEMORY_AVAILABLE;
            QM_RestoreCallerState(task);
            QM_ScheduleCallback(task);
            return;
        }
        std::memset(static_cast<void*>(f->chains), 0, f->chainCount * sizeof(QM_AddrList));
    }
    task->pCommandData = f;
    if (!QM_GetChildList(task, f->children, ChildrenGranted)) {
        if (f->chains != nullptr) QM_InternalFree(f->chains);
        QM_InternalFree(f);
        task->pCommandData = nullptr;
        task->ReturnStatus = QM_STS_NO_MEMORY_AVAILABLE;
        QM_RestoreCallerState(task);
        QM_ScheduleCallback(task);
    }
}

void Step(QM_Ioc* x) {
    QM_CoreIoc* task = Core(x);
    Frame* f = FrameOf(task);
    QM_CoreLogicalDevice* a = ArrayOf(task);
    QM_TransformStruct* s = StructOf(task);
    if (a == nullptr || s == nullptr) {
        EndCall(task, QM_STS_FAILURE);
        return;
    }
    switch (f->kind) {
        case kZero:
            if (f->phase == kDelayed)
                ZeroStep(task, a, s);
            else
                ZeroWritten(task, a, s);
            return;
        case kScrub:
            ScrubAfterIo(task, a, s);
            return;
        case kMirrorCreate:
        case kMirrorCheck:
            MirrorAfterIo(task, a, s);
            return;
        default:
            MoveAfterIo(task, a, s);
            return;
    }
}

}  // namespace

uint32_t QM_ZeroStepDelay(const QM_TransformStruct* s, uint32_t priority) {
    constexpr uint64_t kStepsBetweenDelays = 81920;
    const uint64_t steps = s->ZeroRegionOffset + uint64_t{s->ZeroRegionsDone} * (s->ZeroRegionSectorCount / 256);
    if (QM_StopDelay != 0 || steps % kStepsBetweenDelays != 0) return 0;
    return QM_GenDelay(priority);
}

void QM_ZeroLogicalDeviceNextRegion(QM_CoreIoc* block) { Begin(block, kZero); }
void QM_ScrubRaid50NextRegion(QM_CoreIoc* block) { Begin(block, kScrub); }
void QM_CreateRaid10NextRegion(QM_CoreIoc* block) { Begin(block, kMirrorCreate); }
void QM_ScrubRaid10NextRegion(QM_CoreIoc* block) { Begin(block, kMirrorCheck); }
void QM_MoveDataNextRegion(QM_CoreIoc* block) { Begin(block, kMove); }
