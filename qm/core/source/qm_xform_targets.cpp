// Task targets of the transformation issue: the smaller layout a redundant array moves onto when
// it rebuilds onto its built-in spare, and the shadow of a copy destination that links a copy.
#include <cstring>

#include "qm_bitmap.h"
#include "qm_drivertable.h"
#include "qm_globalstatuscodes.h"
#include "qm_heap.h"
#include "qm_identity.h"
#include "qm_mgmt_space.h"
#include "qm_packet.h"
#include "qm_performio.h"
#include "qm_xform.h"

namespace {

// Builds the second layout that a background array task works against and records the task on the
// array itself. Both creators validate first, then get a copy of an existing array record from
// QM_MakeTaskTarget with its run-time state cleared, and ask QM_ConfigChangeFits whether the
// stored configuration can grow by it. The restore path reshapes that copy onto the surviving
// elements and hangs it on the array. The copy path hangs a same-shaped copy of the destination on
// the source and links source to destination. Task fields on the arrays are written after those
// checks, so a refused request leaves them as they were.
constexpr uint64_t kHeader = QM_TRANSFORM_SECTORS;
// Counted in sectors: 2048 sectors of 512 bytes.
constexpr uint64_t kMegabyte = 2048;

bool GoodElement(const QM_CoreLogicalElement* e) {
    return e->ID.DeviceHandle.Internal != 0 && e->ID.DeviceID != 0 &&
           (e->Flags & (QM_CORE_LOG_ELEMENT_IO_FAILED | QM_CORE_LOG_ELEMENT_DEVICE_OFFLINE)) == 0;
}

// The smaller layout's geometry; false when the array cannot lose a member this way.
bool SmallerLayout(const QM_CoreLogicalDevice* a, uint32_t* first, uint32_t* second, uint32_t* needed) {
    // RAID50 gives up one element in each set: 2 sets of 4 become 2 sets of 3, needing 6 elements.
    // The other layout gives up one whole first-level group: 3 groups of 2 become 2 groups of 2,
    // needing 4.
    if (a->DeviceType == QM_RAID50) {
        *needed = a->FirstCount * (a->SecondCount - 1);
        *first = a->FirstCount;
        *second = a->SecondCount - 1;
        // The outputs are filled even when the answer is false, so callers must test the result
        // before using them. Four per set is the least accepted, which leaves three.
        return a->SecondCount >= 4;
    }
    *needed = (a->FirstCount - 1) * a->SecondCount;
    *first = a->FirstCount - 1;
    *second = a->SecondCount;
    return a->FirstCount >= 3;
}

}  // namespace

// Returns null when allocation fails; otherwise the caller owns the record until it is linked to
// an array, and frees it on failure. The whole-record copy must come before the resets, or it
// would bring the source's pointers and counts back. Fields not reset here keep the copied value.
QM_CoreLogicalDevice* QM_MakeTaskTarget(const QM_CoreLogicalDevice* from, uint32_t first, uint32_t second,
                                        uint32_t parents, uint32_t spares) {
    QM_CoreLogicalDevice* t = QM_AllocLogicalDevice(first, second, parents, spares);
    if (t == nullptr) return nullptr;
    *t = *from;
    // The run-time state of the record in the table stays with it: its task, queues, flush
    // locks and started-I/O counts, and its copy and conflict links (the record in the slot owns
    // them; a completed task's target takes them over with the slot).
    t->TransformLogicalDevice = nullptr;
    t->CopyLogicalDevice = nullptr;
    t->ConflictLogicalDevice = nullptr;
    t->pTransformStruct = nullptr;
    t->pTaskLog = nullptr;
    t->pDrainIoc = nullptr;
    t->pTaskShutdownIoc = nullptr;
    t->pDrainQueueHead = nullptr;
    t->pDrainQueueTail = nullptr;
    t->pDrainReleaseHead = nullptr;
    t->pFlushLockHead = nullptr;
    t->pFlushLockTail = nullptr;
    t->pWholeFlushHolder = nullptr;
    t->DrainQueueCount = 0;
    t->DrainReleaseCount = 0;
    t->StartedIo = 0;
    t->RegionStartedIo = 0;
    return t;
}

// Returns 1 with the task set up on the array, or 0 when no smaller layout can be built.
uint32_t QM_CreateTransformProtectDevice(QM_CoreLogicalDevice* a) {
    if (a->IsArrayDead() || a->DistributedSpare == 0 || (a->DeviceType != QM_RAID50 && a->DeviceType != QM_RAID10N))
        return 0;
    const uint32_t snap = QM_CheckSnap(a);
    // The count of usable elements bounds the scratch list below; the data size kept is that of
    // the last usable element visited.
    uint32_t good = 0;
    uint64_t data = 0;
    for (uint32_t i = 0; i < a->FirstCount; i++)
        for (uint32_t j = 0; j < a->SecondCount; j++)
            if (GoodElement(a->Element(i, j))) {
                good++;
                data = a->Element(i, j)->UserDataSpace.Size;
            }
    uint32_t first = 0, second = 0, needed = 0;
    if (!SmallerLayout(a, &first, &second, &needed) || needed == 0 || good < needed) return 0;
    // The size helper is given whole megabytes, so a remainder is dropped: 1000000 sectors go in
    // as 488. Multiplying back makes x, the new data size per element, a multiple of 2048 sectors.
    const uint64_t x =
        QM_CalculateBuildinSpaceSize(1, QM_CalculateBuildinFactor(a->DeviceType, a->FirstCount, a->SecondCount),
                                     data / kMegabyte) *
        kMegabyte;
    // The new data must fit inside the extent behind its header, not only be as large as it.
    auto** scratch = static_cast<QM_CoreLogicalElement**>(QM_InternalMalloc(good * sizeof(QM_CoreLogicalElement*)));
    if (scratch == nullptr) return 0;
    uint32_t candidates = 0;
    for (uint32_t i = 0; i < a->FirstCount; i++)
        for (uint32_t j = 0; j < a->SecondCount; j++) {
            QM_CoreLogicalElement* e = a->Element(i, j);
            if (GoodElement(e) && e->AllocatedSpace.Size >= x + kHeader && candidates < good) scratch[candidates++] = e;
        }
    // The earlier test counted healthy elements; this one counts those that also have room for
    // header plus x. It also guarantees that the fill loop below never reads past the collected
    // entries.
    if (candidates < needed) {
        QM_InternalFree(scratch);
        return 0;
    }
    // The snap direction decides the whole mode: snap up shifts data down with a fixed protect
    // region and no element log, while anything else leaves data unshifted with a dynamic region
    // and logged elements.
    const bool snapUp = snap == QM_CORE_TRANSFORM_ELEMENT_SNAP_UP;
    const uint32_t shift = snapUp ? QM_CORE_TRANSFORM_DATA_SHIFT_DOWN : QM_CORE_TRANSFORM_DATA_NOT_SHIFT;
    const uint32_t region = snapUp ? QM_CORE_TRANSFORM_FIXED_PROTECT_REGION : QM_CORE_TRANSFORM_DYNAMIC_PROTECT_REGION;
    const uint32_t log = snapUp ? 0 : QM_CORE_TRANSFORM_ELEMENT_LOG_DATA;
    const uint32_t arraySnap = snapUp ? QM_CORE_TRANSFORM_ELEMENT_SNAP_UP : QM_CORE_TRANSFORM_ELEMENT_SNAP_DOWN;

    QM_CoreLogicalDevice* t = QM_MakeTaskTarget(a, first, second, 1, a->SpareCount);
    // The size question is asked only for a target that exists; either failure releases both
    // allocations.
    if (t == nullptr || !QM_ConfigChangeFits(QM_StoredArrayBytes(t), 0, "QM_CreateTransformProtectDevice")) {
        if (t != nullptr) QM_FreeLogicalDevice(t, 0);
        QM_InternalFree(scratch);
        QM_CorePrintf("QM_CreateTransformProtectDevice: Failed to create transform device\n");
        return 0;
    }
    t->Capacity = uint64_t(QM_SecondElementCount(a->DeviceType, second)) * first * x;
    t->DistributedSpare = a->DistributedSpare - 1;
    t->Devices = first * second;
    t->pBitMap = nullptr;  // the array's own; the target gets its own below
    uint32_t n = 0;
    // Survivors are dealt out in order, so an element can change set. In a RAID50 of 2 sets of 4
    // with element (0,1) failed, set 0 becomes (0,0), (0,2), (0,3), set 1 becomes (1,0), (1,1),
    // (1,2), and (1,3) is left over.
    for (uint32_t i = 0; i < first; i++)
        for (uint32_t j = 0; j < second; j++, n++) {
            const QM_CoreLogicalElement* c = scratch[n];
            // Initialization is tried only on a device that is online; a non-null message means
            // the build is abandoned.
            const char* missing = !QM_PhysicalDeviceOnLine(c->ID) ? "QM_CreateTransformProtectDevice: Error - Invalid or missing device: Handle %d, Device ID = %Lx\n"
                                  : !QM_PhysicalDeviceInitialize(c->ID)
                                      ? "QM_CreateTransformProtectDevice: Error - Device not initialized: Handle %d, Device ID = %Lx\n"
                                      : nullptr;
            if (missing != nullptr) {
                QM_CorePrintf(missing, c->ID.DeviceHandle.Internal, static_cast<unsigned long long>(c->ID.DeviceID));
                QM_InternalFree(scratch);
                QM_FreeLogicalDevice(t, 0);
                return 0;
            }
            QM_CoreLogicalElement* e = t->Element(i, j);
            *e = *c;
            // Data starts right behind the header of the element's own extent; the candidate test
            // made sure that x sectors fit there.
            e->UserDataSpace = QM_Space{c->AllocatedSpace.SectorOffset + kHeader, x};
        }
    QM_InternalFree(scratch);
    // Walking from the end, a target element that reaches above its source's data by more than
    // the allowance would overwrite data not yet read: such a layout waits for a spare disk.
    QM_CheckMatchDevice(a, t);
    // This is the last refusal, made before the array's task fields are written.
    if (QM_CheckMatchDeviceSpaceConflict(a, t, 0) != 0) {
        QM_ClearMatchDevice(a);
        QM_FreeLogicalDevice(t, 0);
        QM_CorePrintf("QM_CreateTransformProtectDevice: Failed to create transform device\n");
        return 0;
    }
    const uint32_t common = shift | QM_CORE_TRANSFORM_FROM_END | QM_CORE_TRANSFORM_GET_APPEND_SPACE | region | log;
    const uint64_t p = QM_TransformProtectSize(a, t);
    a->TransformType = QM_TRANSFORM_RESTORE_SEGMENTS;
    a->LastOperation = QM_TRANSFORM_RESTORE_SEGMENTS;
    a->TransformProtectSize = static_cast<uint32_t>(p);
    // The two records differ only in the snap bit: the target is always snap down, while the array
    // follows its current direction.
    a->TransformFlags = common | arraySnap;
    t->TransformFlags = common | QM_CORE_TRANSFORM_ELEMENT_SNAP_DOWN;
    const uint64_t base = t->DeviceType == QM_VOLUME || t->IsSimpleStripe() ? uint64_t(a->Capacity) : uint64_t(t->Capacity);
    a->TransformProtectStart = a->Capacity > p ? base - p : 0;
    a->TransformState = 0;
    a->ActiveTransformState = 0;
    // These values were copied from the array and describe its bitmap, so they are cleared before
    // the target's own is set up from its new capacity.
    t->Attribute &= ~QM_CORE_LOGICAL_ATTRIBUTE_USE_BITMAP;
    t->BitMapSectorCoverRange = 0;
    t->BitmapSize = 0;
    QM_SetupLogicalBitmap(t, t->Capacity);
    t->LastOperation = QM_TRANSFORM_RESTORE_SEGMENTS;
    a->TransformLogicalDevice = t;
    return 1;
}

// On success the source carries the task and the destination mirrors its flags and copy IDs.
uint32_t QM_CreateCopyRaidArray(QM_CoreCopyLogicalDevice* r) {
    // The low byte of the handle is the table slot, and slot 0 counts as not found.
    const uint32_t srcSlot = QM_FindLogicalHandle(r->SrcLogicalDevice.DeviceID).Internal & 0xFF;
    const uint32_t dstSlot = QM_FindLogicalHandle(r->DstLogicalDevice.DeviceID).Internal & 0xFF;
    QM_CoreLogicalDevice* src = srcSlot != 0 ? QM_CoreLogicalDeviceArray[srcSlot] : nullptr;
    QM_CoreLogicalDevice* dst = dstSlot != 0 ? QM_CoreLogicalDeviceArray[dstSlot] : nullptr;
    if (src == nullptr || dst == nullptr) return QM_STS_LOGICAL_DEVICE_NOT_FOUND;
    // A copy onto itself, or of sectors the source does not have, has nothing sound to move.
    if (src == dst) return QMTL_STS_INVALID_PARAMETER;
    const uint64_t start = r->CopySectorStart;
    uint64_t size = r->CopySizeInSectors;
    // Zero start and zero size together ask for the whole source. That is still held to the
    // smaller capacity, so a 1000-sector source onto an 800-sector destination is refused.
    if (start == 0 && size == 0) size = src->Capacity;
    const uint64_t limit = dst->Capacity < src->Capacity ? uint64_t(dst->Capacity) : uint64_t(src->Capacity);
    // Subtracting from the limit avoids the overflow that start + size could have. With a limit of
    // 800, start 600 and size 300 fail because only 200 sectors remain.
    if (size == 0 || start > limit || size > limit - start) return QMTL_STS_INVALID_PARAMETER;
    r->CopySizeInSectors = size;
    const uint32_t priority = QM_RequestTaskPriority(r->TaskPriority);

    QM_CoreLogicalDevice* t = QM_MakeTaskTarget(dst, dst->FirstCount, dst->SecondCount, dst->ParentCount, dst->SpareCount);
    if (t == nullptr) return QM_STS_NO_MEMORY_AVAILABLE;
    if (!QM_ConfigChangeFits(QM_StoredArrayBytes(t), 0, "QM_CreateCopyRaidArray")) {
        QM_FreeLogicalDevice(t, 0);
        return QM_STS_IO_SIZE_TOO_LARGE;
    }
    src->TransformLogicalDevice = t;
    const uint64_t p = QM_TransformProtectSize(src, dst);
    src->TransformType = QM_TRANSFORM_COPY_SEGMENTS;
    src->LastOperation = QM_TRANSFORM_COPY_SEGMENTS;
    dst->LastOperation = QM_TRANSFORM_COPY_SEGMENTS;
    src->TransformProtectSize = static_cast<uint32_t>(p);
    // Rounds the start down to a multiple of the protect size: start 10000 with size 4096 gives
    // 8192. A zero size skips the division.
    src->TransformProtectStart = p != 0 ? start / p * p : start;
    src->TaskPriority = priority;
    uint32_t flags = QM_CORE_TRANSFORM_FROM_BEGINNING | QM_CORE_TRANSFORM_DATA_NOT_SHIFT |
                     QM_CORE_TRANSFORM_FIXED_PROTECT_REGION;
    if (r->Flags & QM_COPY_REMOVE_LINK_ON_COMPLETED) flags |= QM_CORE_TRANSFORM_REMOVE_LINK_COPY;
    src->TransformFlags = flags;
    dst->TransformFlags = flags;
    src->CopyFromID = dst->CopyFromID = src->ID.DeviceID;
    src->CopyToID = dst->CopyToID = dst->ID.DeviceID;
    QM_SetupTransformDriver(src);
    src->CopyLogicalDevice = dst;
    // Read after QM_SetupTransformDriver has run, so the destination gets the driver and mapping
    // pointers as that call leaves them on the shadow.
    if (QM_CoreLogicalDevice* shadow = src->TransformLogicalDevice.get()) {
        dst->pStartDriver = shadow->pStartDriver;
        dst->pBaseStartDriver = shadow->pBaseStartDriver;
        dst->pLogicalToPhysical = shadow->pLogicalToPhysical;
        dst->pOwnLogicalToPhysical = shadow->pOwnLogicalToPhysical;
        dst->pLogicalToRaidSet = shadow->pLogicalToRaidSet;
    }
    src->CopyPartnerHandle = dstSlot;
    src->CopySectorStart = start;
    src->CopySizeInSectors = size;
    src->CopyFlags = r->Flags;
    return QM_STS_SUCCESS;
}
