// The transform and copy command (and the transform-information read): the request taken into
// core form, the disks rescanned, the source checked, the target or copy link built under the
// configuration write lock, then the task started.
#include <cstring>

#include "qm_arrayops.h"
#include "qm_bitmap.h"
#include "qm_configio.h"
#include "qm_drivertable.h"
#include "qm_globalstatuscodes.h"
#include "qm_identity.h"
#include "qm_mgmt.h"
#include "qm_mgmt_frame.h"
#include "qm_mgmt_ops.h"
#include "qm_xform.h"

using namespace qm_mgmt;

namespace {

constexpr uint32_t kTaskRequestTransform = 259;
constexpr uint32_t kTaskRequestCopy = 266;
// The low eight bits of a handle's Internal value are the index into QM_CoreLogicalDeviceArray, so
// 0x0103 selects slot 3.
constexpr uint32_t kSlotMask = 0xFF;

bool IsCopy(QM_CoreIoc* block) { return block->TaskRequestCode == kTaskRequestCopy; }

// The slot of the array an identifier names, by its id: a stale handle must not pick another array.
uint32_t SlotOfArray(const QM_CoreDeviceIdentifier& id) {
    // Slot 0 stands for no array: an identifier without a DeviceID yields it without a lookup, and
    // both callers refuse it.
    return id.DeviceID != 0 ? QM_FindLogicalHandle(id.DeviceID).Internal & kSlotMask : 0;
}

// Last step of the command: the child's result becomes the parent's. An identical array counts as
// success, since there is nothing to change.
void Started(QM_Ioc* ci) {
    auto* c = static_cast<QM_CoreIoc*>(ci);
    const uint32_t status = c->ReturnStatus == QM_STS_ARRAY_IDENTICAL ? QM_STS_SUCCESS : c->ReturnStatus;
    End(QM_ParentOf(c), status);
}

void StartTask(QM_CoreIoc* c, uint32_t code) {
    QM_CoreIoc* block = QM_ParentOf(c);
    // Started reports ReturnStatus, so a value left by the rescan or the bitmap step must not
    // survive into the task.
    c->ReturnStatus = QM_STS_SUCCESS;
    c->TaskRequestCode = code;
    // With the parent's token the child passes QM_CheckIocConfigWriteLock as a holder and need not
    // queue for the lock its own parent has.
    c->LockToken = block->LockToken;
    c->pCallback = Started;
    QM_SetupTransform(c);
}

void BitmapCleared(QM_Ioc* ci) {
    auto* c = static_cast<QM_CoreIoc*>(ci);
    c->CoreFlags &= ~QM_CORE_IOC_BITMAP_CLEAR;
    // The device is looked up again from the slot, so the task starts on the source array and not
    // on whatever the bitmap step left in the child.
    c->pLogicalDevice = QM_CoreLogicalDeviceArray[c->LogicalDevHandle.Internal & kSlotMask];
    StartTask(c, kTaskRequestTransform);
}

void ScannedCopy(QM_CoreIoc* c) {
    QM_CoreIoc* block = QM_ParentOf(c);
    auto* r = Record<QM_CoreCopyLogicalDevice>(block);
    const uint32_t src = SlotOfArray(r->SrcLogicalDevice), dst = SlotOfArray(r->DstLogicalDevice);
    // The order matters: QM_CreateCopyRaidArray runs only after both slots are found, differ and
    // pass their checks. A refused copy therefore never reaches the step that builds the link.
    if (src == 0 || dst == 0 || src == dst || QM_TransformCheck(src, 0) != QM_STS_SUCCESS ||
        QM_TransformCheck(dst, 0) != QM_STS_SUCCESS || QM_CreateCopyRaidArray(r) != QM_STS_SUCCESS) {
        End(block, QM_STS_FAILURE);
        return;
    }
    // The child works on the source array, and the destination is known to the task only through
    // the link just made.
    c->LogicalDevHandle = QM_Handle{static_cast<uint16_t>(src), 0, 0};
    c->DevHandle = c->LogicalDevHandle;
    c->pLogicalDevice = QM_CoreLogicalDeviceArray[src];
    StartTask(c, kTaskRequestCopy);
}

void ScannedTransform(QM_CoreIoc* c) {
    QM_CoreIoc* block = QM_ParentOf(c);
    auto* r = Record<QM_CoreTransformLogicalDevice>(block);
    const uint32_t slot = SlotOfArray(r->LogicalDevice);
    if (slot == 0) {
        End(block, QM_STS_DEVICE_NOT_FOUND);
        return;
    }
    // The handle sent with the request may be stale, so it is replaced by the one found through
    // the id before later steps use the record.
    r->LogicalDevice.DeviceHandle = QM_Handle{static_cast<uint16_t>(slot), 0, 0};
    c->LogicalDevHandle = r->LogicalDevice.DeviceHandle;
    c->DevHandle = c->LogicalDevHandle;
    c->pLogicalDevice = QM_CoreLogicalDeviceArray[slot];
    uint32_t status = QM_TransformCheck(c);
    if (status != QM_STS_SUCCESS) {
        End(block, status);
        return;
    }
    // The information read leaves here, after the source check but before any target array is
    // created.
    if (r->Flags & QM_CMD_FLAG_GET_TRANSFORM_INFO) {
        // The answer of the information read is the start of the command buffer.
        auto* reply = QM_U32ToPtr<QM_WpGetTransformInfo>(static_cast<uint32_t>(block->AddrList.pAddr[0].PhysicalAddr));
        End(block, QM_CalculateTransformMaxSize(r, reply));
        return;
    }
    // An identical target ends the command as a success without starting a task.
    status = QM_CreateTransformRaidArray(r);
    if (status != QM_STS_SUCCESS) {
        End(block, status == QM_STS_ARRAY_IDENTICAL ? QM_STS_SUCCESS : status);
        return;
    }
    // The target's bitmap must be cleared before the task starts, so the task is started from
    // BitmapCleared and not from here.
    ClearWholeBitmap(c, QM_CoreLogicalDeviceArray[slot]->TransformLogicalDevice.get(), BitmapCleared);
}

void Scanned(QM_Ioc* ci) {
    auto* c = static_cast<QM_CoreIoc*>(ci);
    if (IsCopy(c))
        ScannedCopy(c);
    else
        ScannedTransform(c);
}

// The rescan waits for the lock, so the layout it finds is the one the checks and the creation
// step then work on.
void Locked(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    RescanOnChild(block, block->TaskRequestCode, Scanned);
}

void GotChild(QM_Ioc* b) { Lock(static_cast<QM_CoreIoc*>(b), Locked); }

}  // namespace

// The first four bytes choose the form of the command, and any value but QM_CMD_COPY is handled as
// a transform. They are copied out because the buffer need not be aligned for a 32-bit read.
void QM_TransformDevice(QM_CoreIoc* block) {
    uint32_t command = 0;
    std::memcpy(&command, QM_U32ToPtr<const uint8_t>(static_cast<uint32_t>(block->AddrList.pAddr[0].PhysicalAddr)),
                sizeof command);
    if (command == QM_CMD_COPY) {
        const auto* p = reinterpret_cast<const QM_CW_CopyLogicalDevice*>(Payload(block));
        if (!ListFits(block, sizeof(QM_CW_CopyLogicalDevice), 0, 0)) {
            Complete(block, QM_STS_FAILURE);
            return;
        }
        auto* r = static_cast<QM_CoreCopyLogicalDevice*>(Begin(block, sizeof(QM_CoreCopyLogicalDevice), 1));
        if (r == nullptr) return;
        r->SrcLogicalDevice.Load(p->SrcLogicalDevice);
        r->DstLogicalDevice.Load(p->DstLogicalDevice);
        r->CopySectorStart = p->CopySectorStart;
        r->CopySizeInSectors = p->CopySizeInSectors;
        r->Flags = p->Flags;
        r->TaskPriority = p->TaskPriority;
        block->TaskRequestCode = kTaskRequestCopy;
    } else {
        const auto* p = reinterpret_cast<const QM_WpGetTransformInfo*>(Payload(block));
        const uint32_t count = p->DeviceCount;
        const bool info = (p->Flags & QM_CMD_FLAG_GET_TRANSFORM_INFO) != 0;
        // Counts the record cannot hold are refused before any disk is read.
        if (!ListFits(block, offsetof(QM_WpGetTransformInfo, DeviceList), count, sizeof(QM_DeviceIdentifier_LE), info) ||
            QM_CheckTransformRequest(p->RaidType, p->FirstCount, p->SecondCount, count) != QM_STS_SUCCESS) {
            Complete(block, QMTL_STS_INVALID_PARAMETER);
            return;
        }
        // The record's size depends on the device count, which is why the count is checked before
        // the record is made.
        auto* r = static_cast<QM_CoreTransformLogicalDevice*>(Begin(block, QM_CoreTransformLogicalDevice::Bytes(count), 1));
        if (r == nullptr) return;
        *r = *p;
        block->TaskRequestCode = kTaskRequestTransform;
    }
    // From here control passes through callbacks: GotChild takes the lock, Locked rescans on the
    // child, and Scanned picks the copy or transform path by the TaskRequestCode set above.
    GetChildren(block, GotChild);
}
