// A task's companion target of the array's own geometry (with replacement disks for a
// rebuild), and the start drivers and map functions installed while a task runs.
#include "qm_arrayops.h"
#include "qm_bitmap.h"
#include "qm_configbuild.h"
#include "qm_drivertable.h"
#include "qm_genio.h"
#include "qm_identity.h"
#include "qm_map.h"
#include "qm_mgmt_space.h"
#include "qm_performio.h"
#include "qm_task.h"
#include "qm_xform.h"

namespace {

// An element counts as missing when its handle or its device ID is zero, or when its IO-failed or
// offline flag is set. ReplaceMissing fills in both halves of the identity and zeroes the flags,
// so a replaced element no longer passes this test.
bool Missing(const QM_CoreLogicalElement* e) {
    return QM_HandleWord(e->ID.DeviceHandle) == 0 || e->ID.DeviceID == 0 ||
           (e->Flags & (QM_CORE_LOG_ELEMENT_IO_FAILED | QM_CORE_LOG_ELEMENT_DEVICE_OFFLINE)) != 0;
}

// Leaves TransformLogicalDevice alone, so a caller that also wants the target gone must call
// QM_DropTransformTarget. It zeroes TransformType, so a choice that depends on the kind of task
// has to be made before the call.
void ClearTask(QM_CoreLogicalDevice* a) {
    a->TransformProtectStart = 0;
    a->TransformFlags = 0;
    a->TransformProtectSize = 0;
    a->pStartDriver = QM_NullDriver;
    a->TransformType = 0;
    a->TransformState = 0;
    a->ActiveTransformState = 0;
}

}  // namespace

// Detaches the target from the array before freeing it, so the array does not point at a target
// being taken down. A second call finds null and does nothing.
void QM_DropTransformTarget(QM_CoreLogicalDevice* a) {
    QM_CoreLogicalDevice* t = a->TransformLogicalDevice;
    if (t == nullptr) return;
    a->TransformLogicalDevice = nullptr;
    // The target may share the array's bitmap. Only a bitmap of the target's own is freed, and the
    // pointer is nulled in both cases before the target goes, so that QM_FreeLogicalDevice sees no
    // bitmap there.
    if (t->pBitMap && t->pBitMap != a->pBitMap) QM_FreeLogicalBitmap(t, 0);
    t->pBitMap = nullptr;
    QM_FreeLogicalDevice(t, 1);
}

void QM_ClearTransformFields(QM_CoreLogicalDevice* a) {
    ClearTask(a);
    QM_DropTransformTarget(a);
}

namespace {

// A companion of the array's geometry and contents.
QM_CoreLogicalDevice* MakeTarget(QM_CoreLogicalDevice* a) {
    return QM_MakeTaskTarget(a, a->FirstCount, a->SecondCount, 1, a->SpareCount);
}

// Replaces the target's missing members by qualifying spares; the number replaced.
uint32_t ReplaceMissing(QM_CoreLogicalDevice* a, QM_CoreLogicalDevice* t, uint32_t global, uint32_t snap) {
    // An element for which no candidate qualifies stays as it was, so the result can be smaller
    // than the number of gaps.
    uint32_t replaced = 0;
    const uint64_t segment = QM_GetSegmentSize(a);
    const uint64_t data = QM_GetDataSegmentSize(a);
    for (uint32_t s = 0; s < t->FirstCount; s++) {
        for (uint32_t e = 0; e < t->SecondCount; e++) {
            QM_CoreLogicalElement* el = t->Element(s, e);
            if (!Missing(el)) continue;
            // Takes the identity by value: the handle is refreshed in the copy, and removing the
            // spare from the lists below cannot change the identity in use.
            auto tryCandidate = [&](QM_CoreDeviceIdentifier id) -> bool {
                if (id.DeviceID == 0 || !QM_PhysicalDeviceOnLine(id) || !QM_PhysicalDeviceInitialize(id)) return false;
                const QM_Handle h = QM_FindPhysicalHandle(id);
                if (QM_HandleWord(h) == 0) return false;
                id.DeviceHandle = h;
                if (QM_DeviceAlreadyInRaidSet(t, id) || QM_HandleAlreadyInRaidSet(t, id)) return false;
                // Space is allocated only after the other tests have passed, and nothing fails
                // after it, so a rejected candidate leaves no extent behind. A size of 0 means
                // there was no room.
                const QM_Space extent = QM_AllocateSpace(id, segment);
                if (extent.Size == 0) return false;
                el->ID = id;
                el->AllocatedSpace = extent;
                el->Flags = 0;
                // The extent covers the whole segment, while user data begins a fixed distance
                // into it, chosen by the snap direction, and has the data segment's size.
                el->UserDataSpace.SectorOffset =
                    extent.SectorOffset + (snap == QM_CORE_TRANSFORM_ELEMENT_SNAP_DOWN ? QM_ELEMENT_SNAP_DOWN_SECTORS
                                                                                       : QM_ELEMENT_SNAP_UP_SECTORS);
                el->UserDataSpace.Size = data;
                // A dedicated spare is used up, so it leaves the lists of both array and target.
                // The counts stop at 0 instead of wrapping: 2 less 1 gives 1, and 1 less 2 gives
                // 0. Global spares leave these lists untouched.
                if (global == 0) {
                    const uint32_t gone = QM_RemoveSpare(a, id);
                    a->SpareCount = a->SpareCount > gone ? a->SpareCount - gone : 0;
                    const uint32_t goneT = QM_RemoveSpare(t, id);
                    t->SpareCount = t->SpareCount > goneT ? t->SpareCount - goneT : 0;
                }
                return true;
            };
            bool done = false;
            if (global != 0) {
                for (QM_CorePhysicalDevice* d = QM_CoreDeviceListHead; d != nullptr && !done; d = d->pNext)
                    if (d->DeviceID.DeviceID != 0 && (d->SpareInfo & QM_PD_GLOBAL_SPARE)) done = tryCandidate(d->DeviceID);
            } else {
                // SpareCount shrinks only when a candidate is accepted, which also ends this loop,
                // so the removal makes it skip no entry.
                for (uint32_t i = 0; i < a->SpareCount && !done; i++) done = tryCandidate(a->pSpareIdList[i]);
            }
            if (done) replaced += 1;
        }
    }
    return replaced;
}

}  // namespace

uint32_t QM_CreateTransformDevice(QM_CoreLogicalDevice* a, uint32_t global) {
    // Computed before a target exists, so the array is passed for both arguments.
    const uint32_t p = static_cast<uint32_t>(QM_TransformProtectSize(a, a));
    const uint32_t snap = QM_CheckSnap(a);
    switch (a->TransformType) {
        case QM_TRANSFORM_CREATE_REDUNDANCY:
        case QM_TRANSFORM_CHECK_REDUNDANCY:
        case QM_TRANSFORM_RESTORE_SEGMENTS:
        case QM_TRANSFORM_CHECK_BITMAP_REDUNDANCY:
        case QM_TRANSFORM_CREATE_ZERO:
            // These tasks walk the array in place, so no direction or data shift is set and the
            // protected region starts at sector 0.
            a->TransformFlags |= QM_CORE_TRANSFORM_IN_PLACE_WALK;
            a->TransformProtectStart = 0;
            break;
        default:
            if (snap == QM_CORE_TRANSFORM_ELEMENT_SNAP_UP) {
                a->TransformFlags |= QM_CORE_TRANSFORM_FROM_END | QM_CORE_TRANSFORM_DATA_SHIFT_DOWN |
                                     QM_CORE_TRANSFORM_FIXED_PROTECT_REGION;
                // Working from the end puts the protected region in the last p sectors: capacity
                // 1000 and p 128 give 872. An array smaller than p starts at 0 instead of wrapping
                // below it.
                a->TransformProtectStart = a->Capacity > p ? a->Capacity - p : 0;
            } else {
                a->TransformFlags |= QM_CORE_TRANSFORM_FROM_BEGINNING | QM_CORE_TRANSFORM_DATA_SHIFT_UP |
                                     QM_CORE_TRANSFORM_FIXED_PROTECT_REGION;
                a->TransformProtectStart = 0;
            }
            break;
    }
    a->TransformProtectSize = p;
    QM_CoreLogicalDevice* t = nullptr;
    const bool layered = a->DeviceType == QM_RAID50 || a->DeviceType == QM_RAID10N;
    // A RAID50 or RAID10N array gets a target unless it is a simple stripe, and even then for
    // CREATE_ZERO. A volume gets one for CREATE_ZERO alone.
    if ((layered && (!a->IsSimpleStripe() || a->TransformType == QM_TRANSFORM_CREATE_ZERO)) ||
        (a->DeviceType == QM_VOLUME && a->TransformType == QM_TRANSFORM_CREATE_ZERO)) {
        t = MakeTarget(a);
        a->TransformLogicalDevice = t;
    } else {
        ClearTask(a);
        if (!(layered && a->IsSimpleStripe())) {
            a->pLogicalToPhysical = QM_VolumeLogicalToPhysical;
            a->pLogicalToRaidSet = QM_VolumeLogicalToRaidSet;
        }
        a->State = QM_LOGICAL_STATE_NORMAL;
    }
    // Restoring needs at least one replaced member; with none the target is dropped and the call
    // ends by returning 0. This runs before the validity test, so that test sees the target with
    // its new members.
    if (t != nullptr && a->TransformType == QM_TRANSFORM_RESTORE_SEGMENTS && ReplaceMissing(a, t, global, snap) == 0) {
        QM_DropTransformTarget(a);
        t = nullptr;
    }
    a->LastOperation = a->TransformType;
    if (t != nullptr && t->IsArrayValid()) {
        t->LastOperation = a->TransformType;
        return 1;
    }
    QM_DropTransformTarget(a);
    ClearTask(a);
    QM_CorePrintf("QM_CreateTransformDevice: Failed to create transform device\n");
    return 0;
}

void QM_SetupTransformDriver(QM_CoreLogicalDevice* a) {
    if (a == nullptr) return;
    const uint32_t type = a->TransformType;
    // Copying starts I/O through the mirror driver with the generic one as its base. Where a copy
    // source index is found, its driver table entry is switched to the mirror driver too; index 0
    // means none.
    if (type == QM_TRANSFORM_COPY_SEGMENTS) {
        a->pStartDriver = QM_StartMirrorIo;
        a->pBaseStartDriver = QM_StartGenericIo;
        const uint16_t src = QM_FindCopySrcIndex(a);
        if (src != 0) QM_CoreLogicalDeviceDriverArray[src] = {QM_StartMirrorIo, QM_ExitDriver};
    } else {
        a->pStartDriver = QM_StartGenericIo;
        a->pBaseStartDriver = QM_NullDriver;
    }
    if (QM_CoreLogicalDevice* t = a->TransformLogicalDevice) {
        t->pStartDriver = QM_StartGenericIo;
        t->pBaseStartDriver = QM_NullDriver;
    }
    const bool nothingOnStripe = a->IsSimpleStripe() &&
                                 (type == QM_TRANSFORM_CREATE_REDUNDANCY || type == QM_TRANSFORM_CHECK_REDUNDANCY);
    switch (a->DeviceType) {
        case QM_RAID50:
        case QM_RAID10N:
        case QM_LEGACY_DEVICE: {
            QM_ConfigUpdateMapDriver(a);
            // The array's own map function is saved before the task's map may replace it. In the
            // other order the saved pointer would lead to the task's map and the own one would be
            // lost.
            a->pOwnLogicalToPhysical = a->pLogicalToPhysical;
            const bool own = type == 0 || type == QM_TRANSFORM_COPY_SEGMENTS || nothingOnStripe;
            // The own map stays in use without a task, while copying, for redundancy work on a
            // simple stripe, and for a legacy device.
            if (!own && a->DeviceType != QM_LEGACY_DEVICE) a->pLogicalToPhysical = QM_TransformLogicalToPhysical;
            break;
        }
        case QM_VOLUME:
            QM_ConfigUpdateMapDriver(a);
            a->pOwnLogicalToPhysical = a->pLogicalToPhysical;
            if (type == QM_TRANSFORM_NORMAL) a->pLogicalToPhysical = QM_TransformLogicalToPhysical;
            break;
        default:
            break;
    }
    if (type == 0 || nothingOnStripe) {
        a->TransformProtectStart = 0;
        a->TransformFlags = 0;
        a->TransformProtectSize = 0;
        // Without a task, requests handed to the array's start driver (its task-log sector)
        // still take its own path.
        a->pStartDriver = QM_StartGenericIo;
        a->TransformType = 0;
        QM_DropTransformTarget(a);
        // The later assignment wins, so an array that is both critical and dead ends up offline.
        a->State = QM_LOGICAL_STATE_NORMAL;
        if (a->IsArrayCritical()) a->State = QM_LOGICAL_STATE_CRITICAL;
        if (a->IsArrayDead()) a->State = QM_LOGICAL_STATE_OFFLINE;
        return;
    }
    // Reached only while a task runs, since the branch above returns. The target keeps its own map
    // function in both pointers.
    if (QM_CoreLogicalDevice* t = a->TransformLogicalDevice) {
        QM_ConfigUpdateMapDriver(t);
        t->pOwnLogicalToPhysical = t->pLogicalToPhysical;
    }
}
