// The array driver table and the binding of drivers and map functions.
#include "qm_drivertable.h"

#include <initializer_list>

#include "qm_ioc.h"
#include "qm_map.h"
#include "qm_performio.h"
#include "qm_transform.h"

// Sends the requests of a logical device through a pair of functions in its table row, one to
// start a request and one to finish it, and rebinds the pair when the device's state changes. A
// handle is masked to a row number, which also finds the device record. While a drain is bound,
// requests are chained on the device and the exit side counts running ones down until the block in
// pDrainIoc can resume. A release has to bind a normal start function before it replays the chain.
// The functions that map addresses are bound here too, by device type.
QM_CoreLogicalDeviceDriver QM_CoreLogicalDeviceDriverArray[QM_MAX_LOGICAL_DEVICES];

namespace {

uint32_t Row(uint32_t handle) { return handle & QM_LOGICAL_SLOT_MASK; }

QM_CoreLogicalDevice* Slot(uint32_t handle) { return QM_CoreLogicalDeviceArray[Row(handle)]; }

void Complete(QM_Ioc* request, uint32_t status) {
    request->ReturnStatus = status;
    request->pCallback(request);
}

// A request that cannot be held or passed on: handle 0 or a row without a start function.
bool Unroutable(const QM_Ioc* request) {
    return request->DevHandle.Internal == 0 || !QM_CoreLogicalDeviceDriverArray[Row(request->DevHandle.Internal)].pStartIo;
}

// Adds at the tail, so the chain keeps arrival order. The down link is cleared first because this
// request becomes the last one and PassDrainQueue stops at null.
void AppendDrainQueue(QM_CoreLogicalDevice* a, QM_Ioc* request) {
    request->pBlockedDownLink = nullptr;
    if (!a->pDrainQueueHead) {
        a->pDrainQueueHead = request;
        a->DrainQueueCount = 1;
    } else {
        a->pDrainQueueTail->pBlockedDownLink = request;
        a->DrainQueueCount += 1;
    }
    a->pDrainQueueTail = request;
}

// Hands the held requests of an array, in arrival order, to the start function of `row`.
// The queue is taken whole first: a request the start function holds again joins a fresh
// queue instead of being met again by this walk.
template <typename Pass>
void PassDrainQueue(QM_CoreLogicalDevice* a, Pass pass) {
    QM_Ioc* next = a->pDrainQueueHead.get();
    a->pDrainQueueHead = nullptr;
    a->pDrainQueueTail = nullptr;
    a->DrainQueueCount = 0;
    while (next != nullptr) {
        QM_Ioc* request = next;
        // The link is read before the request is passed on: the pass may queue it again, which
        // rewrites pBlockedDownLink, or finish it, after which it must not be read.
        next = request->pBlockedDownLink.get();
        request->pBlockedDownLink = nullptr;
        pass(request);
    }
}

void ReplayDrainQueue(QM_CoreLogicalDevice* a, uint32_t row) {
    PassDrainQueue(a, [row](QM_Ioc* request) { QM_CoreLogicalDeviceDriverArray[row].pStartIo(request); });
}

// Resumes the block waiting for a drain.
void ResumeDrainIoc(QM_CoreLogicalDevice* a) {
    QM_CoreIoc* waiting = a->pDrainIoc.get();
    // The field is emptied before the callback, so a new waiter installed by that callback is not
    // wiped out.
    a->pDrainIoc = nullptr;
    if (waiting != nullptr) waiting->pCallback(waiting);
}

uint16_t HandleOfId(uint64_t id) { return id == 0 ? 0 : QM_FindLogicalHandle(id).Internal; }

// Protected region of an array's task: start and size (size 0 when there is no task record).
void ProtectRegion(const QM_CoreLogicalDevice* a, uint64_t* start, uint32_t* count) {
    const QM_TransformStruct* t = a->pTransformStruct.get();
    *start = t != nullptr ? t->ProtectRegionStart : 0;
    *count = t != nullptr ? t->ProtectRegionSectorCount : 0;
}

// Compares inclusive last sectors and takes a count of 0 as one sector. For a region of 64 sectors
// at 128, the last region sector is 191: a request at 100 for 28 sectors ends at 127 and misses
// it, while one for 29 sectors ends at 128 and overlaps.
bool OverlapsRange(uint64_t s, uint64_t count, uint64_t rs, uint32_t rc) {
    if (rc == 0) return false;
    const uint64_t e = s + (count != 0 ? count - 1 : 0);
    const uint64_t regionLast = rs + rc - 1;
    return !(e < rs || s > regionLast);
}

bool OverlapsRegion(const QM_Ioc* request, uint64_t rs, uint32_t rc) {
    return OverlapsRange(request->SectorStart, request->SectorCount, rs, rc);
}

}  // namespace

// ---- the pairs ---------------------------------------------------------------------------------

void QM_NullDriver(QM_Ioc* request) { Complete(request, QM_STS_IO_ERROR); }

void QM_NullDriverExit(QM_Ioc* request) { Complete(request, QM_STS_IO_ERROR); }

void QM_ExitDriver(QM_Ioc* request) {
    if (request->ReturnStatus != QM_STS_SUCCESS)
        QM_CorePrintf("QM_ExitDriver: IO Error - logical device %d\n", static_cast<uint32_t>(request->DevHandle.Internal));
    request->pCallback(request);
}

// Holds the request without calling its callback, until a release or QM_DeferAllDrainQueue takes
// the chain. With no device to chain it on, the request is failed at once.
void QM_DrainDriver(QM_Ioc* request) {
    QM_CoreLogicalDevice* a = Slot(request->DevHandle.Internal);
    if (Unroutable(request) || a == nullptr) {
        Complete(request, QM_STS_IO_ERROR);
        return;
    }
    AppendDrainQueue(a, request);
}

void QM_DrainExitDriver(QM_Ioc* request) {
    QM_CoreLogicalDevice* a = Slot(request->DevHandle.Internal);
    // Requests that start at or past Capacity are not counted down. With StartedIo at 2, the first
    // exit leaves 1 and the second swaps the start flag for the completed flag, then resumes the
    // waiter, which so finds the flags already changed.
    if (a != nullptr && request->SectorStart < a->Capacity) {
        if (a->StartedIo != 0) {
            a->StartedIo -= 1;
            if (a->StartedIo == 0) {
                a->Flags = (a->Flags & ~QM_CORE_LOGICAL_DRAIN_START) | QM_CORE_LOGICAL_DRAIN_COMPLETED;
                ResumeDrainIoc(a);
            }
        } else {
            QM_CorePrintf("QM_DrainExitDriver: ****** ALERT ****** Check StartedIo ******\n");
        }
    }
    request->pCallback(request);
}

void QM_DrainRegionDriver(QM_Ioc* request) {
    QM_CoreLogicalDevice* a = Slot(request->DevHandle.Internal);
    if (Unroutable(request) || a == nullptr) {
        Complete(request, QM_STS_IO_ERROR);
        return;
    }
    if (QM_TouchesProtectRegion(a, request->SectorStart, request->SectorCount)) {
        AppendDrainQueue(a, request);
        return;
    }
    uint64_t rs = 0;
    uint32_t rc = 0;
    ProtectRegion(a, &rs, &rc);
    const uint64_t e = request->SectorStart + (request->SectorCount != 0 ? request->SectorCount - 1 : 0);
    QM_CoreLogicalDevice* to = a;
    // What gets here lies wholly before or after the region. With 200 sectors protected at 1000, a
    // request ending at 963 stays on this array and one starting at 1200 goes to the transform
    // device, if there is one. A region start at or past Capacity sends both there, and a segment
    // copy keeps both here.
    if (a->TransformType != QM_TRANSFORM_COPY_SEGMENTS && (rs >= a->Capacity || e >= rs) && a->TransformLogicalDevice)
        to = a->TransformLogicalDevice.get();
    if (!to->pStartDriver) {
        Complete(request, QM_STS_IO_ERROR);
        return;
    }
    // The device's own pStartDriver is called, not the table row, which would lead back here while
    // this function is bound to it.
    to->pStartDriver(request);
}

bool QM_TouchesProtectRegion(const QM_CoreLogicalDevice* a, uint64_t sector, uint64_t count) {
    uint64_t rs = 0;
    uint32_t rc = 0;
    ProtectRegion(a, &rs, &rc);
    return rc == QM_PROTECT_REGION_ALL || OverlapsRange(sector, count, rs, rc);
}

void QM_DrainRegionExitDriver(QM_Ioc* request) {
    QM_CoreLogicalDevice* a = Slot(request->DevHandle.Internal);
    // The block type is tested before the cast to a core block. Blocks with the not-counted flag
    // are passed over, as taking them off RegionStartedIo would end the drain too early.
    const bool ownRegionIo = request->IocType == QM_CORE_IOC_TYPE &&
                             (static_cast<QM_CoreIoc*>(request)->CoreFlags & QM_COREFLAG_NOT_DRAIN_COUNTED) != 0;
    if (a != nullptr && !ownRegionIo) {
        uint64_t rs = 0;
        uint32_t rc = 0;
        ProtectRegion(a, &rs, &rc);
        if (OverlapsRegion(request, rs, rc)) {
            if (a->RegionStartedIo != 0) {
                a->RegionStartedIo -= 1;
                if (a->RegionStartedIo == 0) {
                    a->Flags |= QM_CORE_LOGICAL_DRAIN_REGION_COMPLETED;
                    ResumeDrainIoc(a);
                }
            } else {
                const uint64_t start = request->SectorStart;
                QM_CorePrintf(
                    "QM_DrainRegionExitDriver: RegionStartedIo = 0 ************* handle %d, route %d, start %Lx, "
                    "size %d\n",
                    static_cast<uint32_t>(request->DevHandle.Internal), static_cast<uint32_t>(request->DevHandle.RoutingPath),
                    start, request->SectorCount);
            }
        }
    }
    request->pCallback(request);
}

void QM_CallExitDriver(QM_Ioc* request) {
    // The row is read when the request ends, not when it starts, so a drain bound in between also
    // sees requests that were already running.
    const QM_CoreLogicalDeviceDriver& row = QM_CoreLogicalDeviceDriverArray[Row(request->DevHandle.Internal)];
    if (row.pExitIo)
        row.pExitIo(request);
    else
        QM_NullDriverExit(request);
}

// ---- binding -----------------------------------------------------------------------------------

void QM_NullDriverInit() {
    // Row 0 is left without functions, which is what Unroutable tests for; the other rows fail
    // their requests until a device is bound.
    for (uint32_t i = 1; i < QM_MAX_LOGICAL_DEVICES; i++)
        QM_CoreLogicalDeviceDriverArray[i] = {QM_NullDriver, QM_NullDriverExit};
}

void QM_ConfigUpdateDriver(uint32_t handle) {
    const uint32_t row = Row(handle);
    if (row == 0) return;
    QM_CoreLogicalDevice* a = Slot(row);
    QM_CoreLogicalDeviceDriver& r = QM_CoreLogicalDeviceDriverArray[row];
    if (a == nullptr || a->State == QM_LOGICAL_STATE_OFFLINE) {
        r = {QM_NullDriver, QM_NullDriverExit};
        return;
    }
    // The range test needs the type values to lie together from QM_RAID50 to QM_LEGACY_DEVICE. A
    // type outside it gets the failing start function but the ordinary exit.
    const bool known = a->DeviceType >= QM_RAID50 && a->DeviceType <= QM_LEGACY_DEVICE;
    r.pStartIo = known ? QM_StartGenericIo : QM_NullDriver;
    r.pExitIo = QM_ExitDriver;
    // A copy changes the start function on the source row alone, and just when both ends resolve
    // to a handle; the target row keeps the one chosen above.
    if (a->CopyToID != 0 && a->CopyFromID != 0) {
        const uint16_t source = QM_FindCopySrcIndex(a);
        const uint16_t target = QM_FindCopyDstIndex(a);
        if (source != 0 && target != 0 && source == row) r.pStartIo = QM_StartMirrorIo;
    }
}

void QM_ConfigUpdateDriver(QM_CoreIoc* block) {
    QM_ConfigUpdateDriver(static_cast<uint32_t>(block->LogicalDevHandle.Internal & ~QM_LOGICAL_HANDLE_PARITY));
}

void QM_ConfigUpdateAllDriver() {
    for (uint32_t i = 1; i < QM_MAX_LOGICAL_DEVICES; i++)
        if (QM_CoreLogicalDeviceArray[i] != nullptr) QM_ConfigUpdateDriver(i);
}

// The generic path calls pLogicalToPhysical without testing it, so a device needs this binding
// before its first request and again when its type changes. Types without a case of their own get
// the volume pair.
void QM_ConfigUpdateMapDriver(QM_CoreLogicalDevice* device) {
    if (device == nullptr) return;
    switch (device->DeviceType) {
    case QM_RAID50:
        device->pLogicalToPhysical = QM_Raid50LogicalToPhysical;
        device->pLogicalToRaidSet = QM_Raid50LogicalToRaidSet;
        break;
    case QM_RAID10N:
        device->pLogicalToPhysical = QM_Raid10NLogicalToPhysical;
        device->pLogicalToRaidSet = QM_Raid10NLogicalToRaidSet;
        break;
    case QM_RAW_DEVICE:
        device->pLogicalToPhysical = QM_RawDevLogicalToPhysical;
        device->pLogicalToRaidSet = QM_RawDevLogicalToRaidSet;
        break;
    case QM_LEGACY_DEVICE:
        device->pLogicalToPhysical = QM_LegacyDevLogicalToPhysical;
        device->pLogicalToRaidSet = QM_LegacyDevLogicalToRaidSet;
        break;
    default:
        device->pLogicalToPhysical = QM_VolumeLogicalToPhysical;
        device->pLogicalToRaidSet = QM_VolumeLogicalToRaidSet;
        break;
    }
}

void QM_ConfigUpdateMapDriver(QM_CoreIoc* block) { QM_ConfigUpdateMapDriver(Slot(block->LogicalDevHandle.Internal)); }

// ---- drain release -----------------------------------------------------------------------------

void QM_ReleaseDrainQueue(uint32_t handle) {
    const uint32_t row = Row(handle);
    if (row == 0) return;
    // Rebinding precedes the replay because QM_DrainDriver would append the requests again. A row
    // bound to QM_DrainRegionDriver stays as it is: the replay then passes on what lies outside
    // the region and holds the rest in a fresh queue.
    if (QM_CoreLogicalDeviceDriverArray[row].pStartIo == QM_DrainDriver) QM_ConfigUpdateDriver(row);
    QM_CoreLogicalDevice* a = Slot(row);
    if (a == nullptr) return;
    if (a->TransformType != QM_TRANSFORM_COPY_SEGMENTS) {
        ReplayDrainQueue(a, row);
        return;
    }
    const uint16_t source = HandleOfId(a->CopyFromID);
    const uint16_t target = HandleOfId(a->CopyToID);
    // Both ends of a segment copy are rebound before either queue is replayed, so no replay begins
    // while QM_DrainDriver is still bound at the other end.
    for (uint16_t h : {source, target})
        if (h != 0 && QM_CoreLogicalDeviceDriverArray[h].pStartIo == QM_DrainDriver) QM_ConfigUpdateDriver(h);
    for (uint16_t h : {source, target})
        if (h != 0 && Slot(h) != nullptr) ReplayDrainQueue(Slot(h), h);
}

void QM_ReleaseAllDrainQueue() {
    for (uint32_t i = 1; i < QM_MAX_LOGICAL_DEVICES; i++) {
        const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[i];
        if (a != nullptr && a->pDrainQueueHead) QM_ReleaseDrainQueue(i);
    }
}

void QM_DeferAllDrainQueue() {
    for (uint32_t i = 1; i < QM_MAX_LOGICAL_DEVICES; i++) {
        QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[i];
        // Moves the held requests to the init queue and leaves the bindings alone, so new requests
        // are still held where a drain is bound.
        if (a != nullptr) PassDrainQueue(a, QM_InsertInitQueue);
    }
}

void QM_ConfigCopyLogicalDevice() {
    for (uint32_t i = 1; i < QM_MAX_LOGICAL_DEVICES; i++) {
        const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[i];
        if (a == nullptr || (a->CopyFromID == 0 && a->CopyToID == 0)) continue;
        // The source array alone creates the task, so the target of the same pair does not create
        // a second one. An array that already has a transform device is skipped.
        if (a->CopyFromID != a->ID.DeviceID || a->TransformLogicalDevice) continue;
        const uint16_t target = HandleOfId(a->CopyToID);
        if (target == 0) continue;
        QM_CoreCopyLogicalDevice copy{};
        copy.SrcLogicalDevice.DeviceID = a->ID.DeviceID;
        copy.SrcLogicalDevice.DeviceHandle.Internal = static_cast<uint16_t>(i);
        copy.DstLogicalDevice.DeviceID = a->CopyToID;
        copy.DstLogicalDevice.DeviceHandle.Internal = target;
        copy.CopySectorStart = a->CopySectorStart;
        copy.CopySizeInSectors = a->CopySizeInSectors;
        copy.Flags = (a->TransformFlags & QM_CORE_TRANSFORM_REMOVE_LINK_COPY) ? QM_COPY_REMOVE_LINK_ON_COMPLETED : 0;
        QM_CreateCopyRaidArray(&copy);
    }
}
