// Direct I/O (a request mapped once and sent straight to the lower bus: the background tasks
// and the write-intent bitmap) and the start function of a copy source, whose writes reach the
// copy target as well.
#include "qm_busio.h"
#include "qm_configerror.h"
#include "qm_coremodel.h"
#include "qm_drivertable.h"
#include "qm_genio.h"
#include "qm_init.h"
#include "qm_ioc.h"
#include "qm_map.h"
#include "qm_performio.h"

namespace {

QM_CoreIoc* Core(QM_Ioc* b) { return static_cast<QM_CoreIoc*>(b); }

// A sub-request takes the caller's transfer: position, scatter list and flags, and the
// caller's array and logical sector (a drive error is the array's).
void CopyTransfer(QM_CoreIoc* sub, const QM_CoreIoc* block) {
    sub->pParentIoc = const_cast<QM_CoreIoc*>(block);
    sub->LogicalDevHandle = block->LogicalDevHandle;
    sub->LogicalSector = block->LogicalSector;
    sub->CoreFlags = block->CoreFlags;
    sub->Flags = block->Flags;
    sub->SectorCount = block->SectorCount;
    sub->AddrList = block->AddrList;
    // A position in the caller's own list moves to the copy.
    sub->pAddrList = block->pAddrList.get() == &block->AddrList ? &sub->AddrList : block->pAddrList.get();
    sub->AddrElement = block->AddrElement;
    sub->AddrOffset = block->AddrOffset;
    sub->pLogicalDevice = block->pLogicalDevice;
}

// Sends a prepared sub-request to the lower bus of its route.
void Send(QM_CoreIoc* sub, QM_IocCallback back) {
    sub->ReturnStatus = QM_STS_SUCCESS;
    sub->State = QM_DIRECT_STATE_FINISHED;
    sub->pCallback = back;
    QM_PrepareForExternalCall(sub);
    const uint32_t route = sub->DevHandle.RoutingPath & QM_ROUTE_LEVEL_MASK;
    sub->DevHandle.RoutingPath = static_cast<uint16_t>(sub->DevHandle.RoutingPath >> QM_ROUTE_LEVEL_BITS);
    QM_Stats.DirectIoActive += 1;
    QM_Stats.DiskSectorsTransfered += sub->SectorCount;
    if (sub->Flags & QM_IOC_READ)
        QM_Stats.BusIocTotalSectorsRead += sub->SectorCount;
    else
        QM_Stats.BusIocTotalSectorsWrite += sub->SectorCount;
    if (route == 0 || !QM_pInitStruct->pLowerStartIo[route - 1]) {
        // Nothing to send it to: it fails as a lower driver would fail it.
        sub->ReturnStatus = QM_STS_INVALID_ROUTING_PATH;
        sub->pCallback(sub);
        return;
    }
    QM_pInitStruct->pLowerStartIo[route - 1](sub);
}

// The sub-request has finished: the caller gets its state back and the outcome.  A physical
// request's error belongs to the disk it was addressed to, whatever its logical position.
void Finished(QM_CoreIoc* sub, bool physical) {
    QM_CoreIoc* block = static_cast<QM_CoreIoc*>(sub->pParentIoc.get());
    if (!physical) {
        const uint32_t latency = QM_TicksSince(block->TimeStamp);
        if (latency > QM_Stats.WorstDirectIoLatency) QM_Stats.WorstDirectIoLatency = latency;
    }
    QM_RestoreCallerState(block);
    if (sub->ReturnStatus == QM_STS_SUCCESS) {
        block->ReturnStatus = QM_STS_SUCCESS;
    } else {
        if (physical) {
            sub->DevHandle = block->DevHandle;  // the disk as addressed, before its route was taken
            QM_SignalMemberDriveError(sub);
        } else {
            QM_SignalDriveError(sub);
        }
        block->ReturnStatus = QM_UnrecoveredReadStatus(block, (block->Flags & QM_IOC_READ) && sub->ReturnStatus == QM_STS_MEDIA_ERROR);
    }
    sub->AddrList.pAddr[0] = QM_AddrElement{};
    QM_FreeIoc(sub);
    if (QM_Stats.DirectIoActive > 0) QM_Stats.DirectIoActive -= 1;
    block->pCallback(block);
}

// The entry of a direct request: the caller's state is kept and a sub-request asked for.  A
// block re-entering with the machine's own continuation is in one of its states; anything else
// is a caller, whatever its own State holds.
bool Entry(QM_CoreIoc* b, QM_IocCallback self) {
    if (b->pCallback.get() == self &&
        (b->State == QM_DIRECT_STATE_GRANTED || b->State == QM_DIRECT_STATE_FINISHED || b->State == QM_DIRECT_STATE_SEND))
        return false;
    QM_SaveCallerState(b);
    b->TimeStamp = static_cast<int32_t>(QM_Ticks);
    b->State = QM_DIRECT_STATE_GRANTED;
    b->pCallback = self;
    QM_GetIocBlocking(b, &b->pGetReturnedIoc, 1);
    return true;
}

}  // namespace

void QM_StartDirectIo(QM_Ioc* block) {
    QM_CoreIoc* b = Core(block);
    if (Entry(b, QM_StartDirectIo)) return;
    switch (b->State) {
        case QM_DIRECT_STATE_GRANTED: {
            QM_CoreIoc* sub = b->pGetReturnedIoc;
            CopyTransfer(sub, b);
            QM_CoreLogicalDevice* a = (b->CoreFlags & QM_COREFLAG_BITMAP_AREA) && b->pLogicalDevice
                                          ? b->pLogicalDevice.get()
                                          : QM_CoreLogicalDeviceArray[b->LogicalDevHandle.Internal & QM_LOGICAL_SLOT_MASK];
            sub->pCallback = QM_StartDirectIo;
            if (a == nullptr || !a->pLogicalToPhysical || QM_MapWithDevice(a, a->pLogicalToPhysical.get(), sub) != 0) {
                QM_Stats.DirectIoActive += 1;  // the finish takes it back
                sub->ReturnStatus = QM_STS_IO_ERROR;
                sub->State = QM_DIRECT_STATE_FINISHED;
            } else {
                sub->State = QM_DIRECT_STATE_SEND;
            }
            QM_ScheduleCallback(sub);
            return;
        }
        case QM_DIRECT_STATE_SEND:
            Send(b, QM_StartDirectIo);
            return;
        case QM_DIRECT_STATE_FINISHED:
            Finished(b, false);
            return;
        default:
            return;
    }
}

void QM_StartDirectPhysicalIo(QM_Ioc* block) {
    QM_CoreIoc* b = Core(block);
    if (Entry(b, QM_StartDirectPhysicalIo)) return;
    if (b->State == QM_DIRECT_STATE_GRANTED) {
        QM_CoreIoc* sub = b->pGetReturnedIoc;
        CopyTransfer(sub, b);
        sub->DevHandle = b->DevHandle;
        sub->SectorStart = b->SectorStart;
        Send(sub, QM_StartDirectPhysicalIo);
        return;
    }
    if (b->State == QM_DIRECT_STATE_FINISHED) Finished(b, true);
}

// ---- copy source ------------------------------------------------------------------------------

namespace {

QM_CoreLogicalDevice* SourceOf(const QM_Ioc* request) {
    return QM_CoreLogicalDeviceArray[request->DevHandle.Internal & QM_LOGICAL_SLOT_MASK];
}

bool LinkGone(const QM_CoreLogicalDevice* a) {
    return a == nullptr || !a->CopyLogicalDevice || a->CopyPartnerHandle == 0;
}

void PrepareSub(QM_CoreIoc* sub, QM_Ioc* request) {
    sub->DevHandle = request->DevHandle;
    sub->Flags = request->Flags;
    sub->SectorStart = request->SectorStart;
    sub->SectorCount = request->SectorCount;
    sub->AddrList = request->AddrList;
    sub->pAddrList = request->pAddrList.get() == &request->AddrList ? &sub->AddrList : request->pAddrList.get();
    sub->AddrElement = request->AddrElement;
    sub->AddrOffset = request->AddrOffset;
    sub->pExternalIoc = request;
    sub->pCallback = QM_StartMirrorIoStartIODone;
    sub->ChildDoneCount = 0;
    sub->ReturnStatus = QM_STS_SUCCESS;
    if (request->IocType == QM_CORE_IOC_TYPE) {
        sub->pParentIoc = static_cast<QM_CoreIoc*>(request)->pParentIoc;
        sub->CoreFlags = static_cast<QM_CoreIoc*>(request)->CoreFlags;
    }
}

void Complete(QM_Ioc* request) {
    request->pGetReturnedIoc = nullptr;
    request->pChildIoc = nullptr;
    QM_ScheduleCallback(request);
}

}  // namespace

void QM_StartMirrorIo(QM_Ioc* request) {
    QM_CoreLogicalDevice* a = SourceOf(request);
    const bool write = (request->Flags & QM_IOC_WRITE) != 0;
    if (LinkGone(a) && write) {
        request->ReturnStatus = QM_STS_LOGICAL_DEVICE_NOT_FOUND;
        QM_ScheduleCallback(request);
        return;
    }
    request->pGetReturnedIoc = nullptr;
    request->pChildIoc = nullptr;
    request->pSaveCallback = request->pCallback;
    // A read needs no partner; a write whose link vanished meanwhile fails above.
    request->pCallback = write ? QM_StartMirrorIoGetFirstIocDone : QM_StartMirrorIoGetNextIocDone;
    QM_GetIocBlockingReserved(request, &request->pGetReturnedIoc);
}

void QM_StartMirrorIoGetFirstIocDone(QM_Ioc* request) {
    request->pCallback = QM_StartMirrorIoGetNextIocDone;
    QM_GetIocBlockingReserved(request, &request->pChildIoc);
}

void QM_StartMirrorIoGetNextIocDone(QM_Ioc* request) {
    QM_CoreLogicalDevice* a = SourceOf(request);
    QM_CoreIoc* source = request->pGetReturnedIoc;
    QM_CoreIoc* target = request->pChildIoc;
    PrepareSub(source, request);
    if (target != nullptr) {
        if (LinkGone(a)) {
            // The link went while the blocks were granted: the write fails as if it had gone first.
            QM_FreeIocReserved(source);
            QM_FreeIocReserved(target);
            request->pCallback = request->pSaveCallback;
            request->ReturnStatus = QM_STS_LOGICAL_DEVICE_NOT_FOUND;
            Complete(request);
            return;
        }
        PrepareSub(target, request);
        target->DevHandle.Internal = static_cast<uint16_t>(a->CopyPartnerHandle);
    }
    // Without recorded start functions the arrays' own rows serve the two halves.
    const QM_IocCallback sourceStart = a->pBaseStartDriver ? a->pBaseStartDriver.get() : QM_StartGenericIo;
    sourceStart(source);
    if (target != nullptr) {
        QM_CoreLogicalDevice* to = a->CopyLogicalDevice;
        const QM_IocCallback targetStart =
            to->pStartDriver ? to->pStartDriver.get()
                             : QM_CoreLogicalDeviceDriverArray[a->CopyPartnerHandle & QM_LOGICAL_SLOT_MASK].pStartIo.get();
        targetStart(target);
    }
}

void QM_StartMirrorIoStartIODone(QM_Ioc* block) {
    QM_CoreIoc* sub = Core(block);
    sub->ChildDoneCount = 1;
    QM_Ioc* request = sub->pExternalIoc;
    QM_CoreIoc* source = request->pGetReturnedIoc;
    QM_CoreIoc* target = request->pChildIoc;
    if (source->ChildDoneCount == 0 || (target != nullptr && target->ChildDoneCount == 0)) return;
    request->pCallback = request->pSaveCallback;
    request->ReturnStatus = source->ReturnStatus;
    if (target != nullptr && target->ReturnStatus != QM_STS_SUCCESS) {
        // The target fell out of step: the copy task ends.
        target->LogicalDevHandle = target->DevHandle;
        target->CoreFlags &= ~QM_COREFLAG_SYNC_COMMAND;
        target->pCallback = QM_StartMirrorIoRemoveTaskDone;
        QM_DeleteLogicalDeviceTask(target);
        return;
    }
    QM_FreeIocReserved(source);
    if (target != nullptr) QM_FreeIocReserved(target);
    Complete(request);
}

void QM_StartMirrorIoRemoveTaskDone(QM_Ioc* block) {
    QM_CoreIoc* target = Core(block);
    QM_Ioc* request = target->pExternalIoc;
    QM_FreeIocReserved(request->pGetReturnedIoc);
    QM_FreeIocReserved(target);
    Complete(request);
}
