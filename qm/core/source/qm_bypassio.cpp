// Bypass I/O: disk requests cut into pieces at the device's 128-sector seams, each piece moved
// through its own 16 KB data buffers; configuration writes for a lower route.
#include "qm_bypassio.h"

#include "qm_busio.h"
#include "qm_cache.h"
#include "qm_genio.h"
#include "qm_init.h"
#include "qm_ioc.h"
#include "qm_movers.h"
#include "qm_performio.h"
#include "qm_serializer.h"

namespace {

constexpr uint32_t kSectorBytes = 512;
constexpr uint32_t kSeam = 128;

// What a piece has counted, so that its finish undoes exactly that.
constexpr uint32_t kPieceMoveCounted = 0x1;

QM_CoreIoc* Generator(QM_Ioc* piece) { return QM_ParentOf(piece); }

void MoveStarted(QM_CoreIoc* piece) {
    piece->State |= kPieceMoveCounted;
    QM_Stats.MemMoveActive += 1;
    if (QM_Stats.MemMoveActive > QM_Stats.MemMoveActiveMax) QM_Stats.MemMoveActiveMax = QM_Stats.MemMoveActive;
}

// The transfer reads or writes the piece's own buffers.
void PointAtOwnBuffers(QM_CoreIoc* piece) {
    piece->pAddrList = &piece->AddrList;
    piece->AddrElement = 0;
    piece->AddrOffset = 0;
}

// Parks the caller's continuation and flags and queues it for one reserved block.
void ParkAndAdmit(QM_Ioc* request, QM_IocCallback next) {
    request->pSaveCallback = request->pCallback;
    request->SavedFlags = request->Flags;
    QM_TrackInsert(request, QM_TRACK_EXTERNAL);
    request->pCallback = next;
    QM_GetIocBlockingReserved(request, &request->pChildIoc);
}

// Gives the request its continuation, flags and `status` back and takes it off the track queue.
void Unpark(QM_Ioc* request, uint32_t status) {
    request->ReturnStatus = status;
    request->pCallback = request->pSaveCallback;
    request->Flags = request->SavedFlags;
    QM_TrackRemove(request);
}

// Whether the request's scatter list, from its position, holds all its sectors.
bool ListHolds(const QM_Ioc* request) {
    uint64_t wanted = uint64_t{request->SectorCount} * kSectorBytes;
    uint32_t skip = request->AddrOffset;
    uint32_t element = request->AddrElement;
    for (const QM_AddrList* l = request->pAddrList.get(); l != nullptr && wanted > 0; l = l->pMoreAddr.get(), element = 0) {
        const uint32_t used = l->MemAddrCount < QM_ADDR_LIST_ELEMENTS ? l->MemAddrCount : QM_ADDR_LIST_ELEMENTS;
        for (; element < used && wanted > 0; element++) {
            const uint32_t size = l->pAddr[element].Size;
            const uint32_t here = size > skip ? size - skip : 0;
            skip = skip > size ? skip - size : 0;
            wanted -= here < wanted ? here : wanted;
        }
    }
    return wanted == 0;
}

}  // namespace

void QM_StartBypassIo(QM_Ioc* request) {
    // A list too short for the request would leave pieces without their data: nothing moves.
    if (request->SectorCount == 0 || !ListHolds(request)) {
        request->ReturnStatus = request->SectorCount == 0 ? QM_STS_SUCCESS : QM_STS_MEMORY_ERROR;
        QM_ScheduleCallback(request);
        return;
    }
    ParkAndAdmit(request, QM_BypassIoSplit);
}

void QM_BypassIoSplit(QM_Ioc* request) {
    QM_CoreIoc* g = request->pChildIoc;
    g->ChildCount = 1;  // the generator's own count while it generates
    g->ChildDoneCount = 0;
    g->ReturnStatus = QM_STS_SUCCESS;
    g->pCallback = QM_BypassIoGenChild;
    g->DevHandle = request->DevHandle;
    g->Flags = request->Flags;
    g->SectorStart = request->SectorStart;
    g->SectorCount = request->SectorCount;
    g->pAddrList = request->pAddrList;
    g->AddrElement = request->AddrElement;
    g->AddrOffset = request->AddrOffset;
    g->pParentIoc = request;
    g->pExternalIoc = request;
    // Ordered moves of the pieces start with the first chunk.
    request->NextOrderedCount = 1;
    request->pNextOrderedIoc = nullptr;
    // Admission counted the request's sectors as outstanding: the generator carries them.
    QM_InsertAccountedList(g);
    QM_GetIocBlocking(g, &g->pChildIoc, 1);
}

void QM_BypassIoGenChild(QM_Ioc* block) {
    auto* g = static_cast<QM_CoreIoc*>(block);
    QM_CoreIoc* p = g->pChildIoc;
    const uint64_t sector = g->SectorStart;
    const uint32_t seamRoom = kSeam - static_cast<uint32_t>(sector % kSeam);
    const uint32_t count = g->SectorCount < seamRoom ? g->SectorCount : seamRoom;

    p->DevHandle = g->DevHandle;
    p->Flags = g->Flags;
    p->SectorStart = sector;
    p->LogicalSector = sector;
    p->SectorCount = count;
    p->pAddrList = g->pAddrList;
    p->AddrElement = g->AddrElement;
    p->AddrOffset = g->AddrOffset;
    p->pHostAddrList = g->pAddrList;
    p->pParentIoc = g;
    p->State = 0;
    g->ChildCount += 1;

    const bool more = g->SectorCount > count;
    if (more) {
        g->SectorStart = sector + count;
        g->SectorCount -= count;
        QM_AddrList* list = g->pAddrList;
        uint32_t element = g->AddrElement;
        uint32_t offset = g->AddrOffset;
        QM_AdvanceScatterPosition(&list, &element, &offset, uint64_t{count} * kSectorBytes);
        g->pAddrList = list;
        g->AddrElement = element;
        g->AddrOffset = offset;
    } else {
        g->SectorCount = 0;
        g->pCallback = QM_BypassIoParentDone;
        g->ChildCount -= 1;
        p->Flags |= QM_IOC_LAST_PARTIAL;
    }

    p->pCallback = (p->Flags & QM_IOC_READ) ? QM_BypassIoStartRead : QM_BypassIoStartWrite;
    const uint32_t buffers = (count * kSectorBytes + QM_DATA_BUFFER_SIZE - 1) / QM_DATA_BUFFER_SIZE;
    QM_GetDataMemoryBlocking(p, &p->AddrList, buffers, 0, nullptr);

    if (more) QM_GetIocBlocking(g, &g->pChildIoc, 1);
}

void QM_BypassIoStartRead(QM_Ioc* block) {
    auto* p = static_cast<QM_CoreIoc*>(block);
    p->SavedAddrList = p->pAddrList;
    p->SavedAddrElement = p->AddrElement;
    p->SavedAddrOffset = p->AddrOffset;
    PointAtOwnBuffers(p);
    p->pCallback = QM_BypassIoTransferData;
    QM_DoBusIo(p);
}

void QM_BypassIoTransferData(QM_Ioc* block) {
    auto* p = static_cast<QM_CoreIoc*>(block);
    p->pAddrList = p->SavedAddrList;
    p->AddrElement = p->SavedAddrElement;
    p->AddrOffset = p->SavedAddrOffset;
    p->pCallback = QM_BypassIoFinishIo;
    QM_SetPartial(p);
    if (p->ReturnStatus != QM_STS_SUCCESS) {
        // Nothing to copy, but the piece still takes its turn among the request's ordered
        // moves so that the pieces behind it are delivered.
        QM_MemMoveListOrderedSkip(p);
        return;
    }
    MoveStarted(p);
    QM_MemMoveListOrdered(p, p->pHostAddrList, p->AddrElement, p->AddrOffset, &p->AddrList, 0, 0, p->SectorCount);
}

void QM_BypassIoStartWrite(QM_Ioc* block) {
    auto* p = static_cast<QM_CoreIoc*>(block);
    p->pCallback = QM_BypassIoWriteData;
    MoveStarted(p);
    QM_SetPartial(p);
    QM_MemMoveList(p, &p->AddrList, 0, 0, p->pAddrList, p->AddrElement, p->AddrOffset, p->SectorCount);
}

void QM_BypassIoWriteData(QM_Ioc* block) {
    auto* p = static_cast<QM_CoreIoc*>(block);
    p->pCallback = QM_BypassIoFinishIo;
    // A piece whose host data did not arrive whole must not reach the disk.
    if (p->ReturnStatus != QM_STS_SUCCESS) {
        QM_BypassIoFinishIo(p);
        return;
    }
    PointAtOwnBuffers(p);
    QM_DoBusIo(p);
}

void QM_BypassIoFinishIo(QM_Ioc* block) {
    auto* p = static_cast<QM_CoreIoc*>(block);
    QM_CoreIoc* g = Generator(p);
    if ((p->State & kPieceMoveCounted) && QM_Stats.MemMoveActive > 0) QM_Stats.MemMoveActive -= 1;
    QM_FreeDataMemory(&p->AddrList);
    if (p->ReturnStatus != QM_STS_SUCCESS) g->ReturnStatus = p->ReturnStatus;
    p->State = 0;
    QM_FreeIoc(p);
    g->ChildDoneCount += 1;
    if (g->ChildDoneCount == g->ChildCount) g->pCallback(g);
}

void QM_BypassIoParentDone(QM_Ioc* block) {
    auto* g = static_cast<QM_CoreIoc*>(block);
    QM_Ioc* request = g->pParentIoc;
    Unpark(request, g->ReturnStatus);
    const uint32_t size = QM_GetIoSize(request);
    QM_BuffersInProgress -= size < QM_BuffersInProgress ? size : QM_BuffersInProgress;
    QM_RemoveAccountedList(g);
    QM_FreeIocReserved(g);
    request->pCallback(request);
}

void QM_StartBypassConfigIo(QM_Ioc* request) { ParkAndAdmit(request, QM_BypassConfigIoGetIocDone); }

void QM_BypassConfigIoGetIocDone(QM_Ioc* request) {
    QM_CoreIoc* b = request->pChildIoc;
    b->ChildCount = 1;
    b->ChildDoneCount = 0;
    b->ReturnStatus = QM_STS_SUCCESS;
    b->DevHandle = request->DevHandle;
    b->Flags = request->Flags;
    b->SectorStart = request->SectorStart;
    b->SectorCount = request->SectorCount;
    b->AddrList = request->AddrList;
    b->pAddrList = &b->AddrList;
    b->AddrElement = request->AddrElement;
    b->AddrOffset = request->AddrOffset;
    b->pParentIoc = request;
    b->pCallback = QM_BypassConfigWriteDone;
    QM_SetupConfigLower(b);
}

void QM_BypassConfigWriteDone(QM_Ioc* block) {
    auto* b = static_cast<QM_CoreIoc*>(block);
    QM_Ioc* request = b->pParentIoc;
    Unpark(request, b->ReturnStatus);
    QM_FreeIocReserved(b);
    QM_ScheduleCallback(request);
}
