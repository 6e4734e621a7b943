// Request blocks into engine requests, and the engine's completion back to the host.
#include "qm_sth_srb.h"

#include <cstring>

#include "qm_init.h"
#include "qm_sth_print.h"

// Turns host request blocks into engine requests and hands the engine's results back.
// QM_STH_StartIOWithSRB sorts blocks by function; those meant for the engine pass through
// QM_STH_SubmitSRB, which checks them, builds a QM_TopIoc in the block's own private area and
// starts it. The engine later calls QM_STH_CompleteIoCallback, which finds the block again through
// pSrb. QM_STH_MaxSgEntries is set at registration and bounds every scatter map accepted here, so
// registration has to come first.
uint32_t QMGlobalSeqNum;
uint64_t QMRWRequests;
uint32_t QM_STH_MaxSgEntries;

namespace {

constexpr uint32_t kSectorBytes = 512;
constexpr uint64_t kPageBytes = 4096;
constexpr uint32_t kStarLine = 51;
// The request's head: the control block and the four host words (the extra lists follow).
constexpr uint32_t kTopIocHeadBytes = sizeof(QM_Ioc) + 4 * sizeof(uint32_t);

// Most significant byte first, as SCSI stores its numbers: 00 00 10 00 gives 0x1000. More than 8
// bytes would push the leading ones out.
uint64_t BigEndian(const uint8_t* p, uint32_t bytes) {
    uint64_t v = 0;
    for (uint32_t i = 0; i < bytes; i++) v = v << 8 | p[i];
    return v;
}

// The 6-, 10- and 16-byte SCSI reads. Any other opcode that reaches the submit path is flagged as
// a write.
bool IsRead(uint8_t op) { return op == 0x08 || op == 0x28 || op == 0x88; }

// Start sector of a read or write CDB.
uint64_t CdbStart(const uint8_t* cdb) {
    switch (cdb[0]) {
        case 0x88:
        case 0x8A:
            return BigEndian(cdb + 2, 8);
        case 0x28:
        case 0x2A:
            return BigEndian(cdb + 2, 4);
        default:  // 6-byte form: 21 bits from byte 1
            // The mask drops the top three bits of byte 1: bytes 21 02 03 give sector 0x10203.
            return uint64_t{cdb[1] & 0x1Fu} << 16 | uint64_t{cdb[2]} << 8 | cdb[3];
    }
}

// Extra lists lie outside the part of the request that is cleared, so each link and count must be
// set here before the list is used.
void InitList(QM_AddrList* list, zd_srb_s* srb, uint16_t memoryId) {
    list->pExternalPrivate1 = srb;
    list->pExternalPrivate2 = nullptr;
    list->pMoreAddr = nullptr;
    list->MemoryId = memoryId;
    list->MemAddrCount = 0;
}

// The map's checks before anything is submitted: its entries must fit the per-request
// area, and a read or write must cover data_len.  0 when it passes, else the block's status.
uint32_t CheckMap(const zd_srb_s* srb, uint32_t kind) {
    const zd_sg_map* map = srb->sg_map;
    const bool transfer = kind == QM_STH_SUBMIT_READ_WRITE;
    // No map is acceptable when there is nothing to move.
    if (map == nullptr) return transfer && srb->data_len != 0 ? uint32_t{ZD_SRB_STS_SHORT_BUFFER} : 0u;
    // The private area was sized from this same limit, so a longer map would run past its extra
    // lists.
    if (map->sg_count > QM_STH_MaxSgEntries) return ZD_SRB_STS_BAD_LENGTH;
    uint64_t covered = 0;
    for (uint32_t j = 0; j < map->sg_count; j++) {
        const zd_sg_entry& e = map->Entry(j);
        // The first element grows by its page offset and must still fit its 32-bit size.
        if (j == 0 && uint64_t{e.length} + e.address % kPageBytes > 0xFFFFFFFFu) return ZD_SRB_STS_BAD_LENGTH;
        // Summed in 64 bits so that many large entries cannot wrap to a small total. A map may
        // cover more than data_len.
        covered += e.length;
    }
    return transfer && covered < srb->data_len ? uint32_t{ZD_SRB_STS_SHORT_BUFFER} : 0u;
}

// Index into ArrayInfo, counted from 1 so that 0 can mean no such device.
uint32_t TargetEntry(const zd_srb_s* srb) {
    if (srb->bus > 1 || srb->target > QM_STH_MAX_TARGET) return 0;
    const uint32_t index = srb->bus * QM_STH_TARGETS_PER_BUS + srb->target + 1;
    return index <= QM_STH_CONFIG_DEVICE_ENTRY ? index : 0;
}

}  // namespace

uint32_t QM_STH_StartIOWithSRB(zd_srb_s* srb) {
    if (srb == nullptr) return 0;
    srb->status = ZD_SRB_STS_SUCCESS;
    if (srb->lun != 0) srb->status = ZD_SRB_STS_INVALID_LUN;
    uint32_t kind = 0;
    switch (srb->function) {
        case ZD_SRB_FUNC_SCSI:
            return QM_STH_ScsiCommand(srb);
        case ZD_SRB_FUNC_SHUTDOWN:
            kind = QM_STH_SUBMIT_SHUTDOWN;
            break;
        case ZD_SRB_FUNC_FLUSH:
            kind = QM_STH_SUBMIT_FLUSH;
            break;
        case ZD_SRB_FUNC_RESTART:
            kind = QM_STH_SUBMIT_RESTART;
            break;
        case ZD_SRB_FUNC_COMPLETE_SUCCESS:
            srb->status = ZD_SRB_STS_SUCCESS;
            QM_STH_CompleteSrb(srb);
            return 1;
        case ZD_SRB_FUNC_COMPLETE:
            QM_STH_CompleteSrb(srb);
            return 1;
        default:
            srb->status = ZD_SRB_STS_UNSUPPORTED;
            QM_STH_CompleteSrb(srb);
            return 1;
    }
    // Set before submission, so that a refusal or the completion callback can replace it.
    srb->status = ZD_SRB_STS_PENDING;
    // A refused function is finished at once: the driver waits for its completion.
    if (QM_STH_SubmitSRB(srb, kind) != 0) QM_STH_CompleteSrb(srb);
    return 1;
}

// Returns 0 once the engine has the request, or 1 with the reason in srb->status. A refusal comes
// before the private area is touched and does not complete the block; that is left to the caller.
uint32_t QM_STH_SubmitSRB(zd_srb_s* srb, uint32_t kind) {
    if (srb->data_len % kSectorBytes != 0) {
        srb->status = ZD_SRB_STS_BAD_LENGTH;
        return 1;
    }
    if (const uint32_t refused = CheckMap(srb, kind)) {
        srb->status = refused;
        return 1;
    }
    // Shut-down and restart address the core itself; the others their target's handle.
    const bool core = kind == QM_STH_SUBMIT_SHUTDOWN || kind == QM_STH_SUBMIT_RESTART;
    const uint32_t entry = TargetEntry(srb);
    if (!core && entry == 0) {
        srb->status = ZD_SRB_STS_NO_DEVICE;
        return 1;
    }
    auto* t = static_cast<QM_TopIoc*>(srb->dev_private.get());
    // Clears the head and leaves the extra lists alone, which saves wiping the whole area on each
    // request.
    std::memset(static_cast<void*>(t), 0, kTopIocHeadBytes);
    t->SequenceNumber = QMGlobalSeqNum++;
    t->pSrb = srb;
    t->pDevicePrivate = nullptr;
    if (!core) {
        t->DevHandle.Internal = ArrayInfo[entry].DeviceHandle.Internal;
        t->DevHandle.RoutingPath = ArrayInfo[entry].DeviceHandle.RoutingPath;
    }

    // Only a read or write takes its range from the CDB; a flush covers the whole array.
    const uint8_t* cdb = kind == QM_STH_SUBMIT_READ_WRITE ? srb->cdb : nullptr;
    if (cdb != nullptr) {
        // A data_len of 4096 gives 8 sectors; the remainder was ruled out above.
        t->SectorCount = srb->data_len / kSectorBytes;
        t->SectorStart = CdbStart(cdb);
        t->Flags = IsRead(cdb[0]) ? QM_IOC_READ : QM_IOC_WRITE;
    } else {
        t->SectorStart = 0;
        t->SectorCount = 0;
        t->Flags = QM_IOC_READ;
    }
    if (kind == QM_STH_SUBMIT_SHUTDOWN) t->Flags |= QM_IOC_SHUTDOWN;
    if (kind == QM_STH_SUBMIT_FLUSH) t->Flags |= QM_IOC_FLUSH_CACHE;
    if (kind == QM_STH_SUBMIT_RESTART) t->Flags |= QM_IOC_RESTART;
    if (core) t->DevHandle.Internal = QM_CONFIG_DEVICE_HANDLE;

    t->ReturnStatus = QM_STS_BAD_FUNCTION;  // the engine overwrites it
    t->pCallback = QM_STH_CompleteIoCallback;
    t->pAddrList = &t->AddrList;
    t->AddrElement = 0;

    const zd_sg_map* map = srb->sg_map;
    const uint16_t memoryId = map != nullptr ? map->memory_id : 0;
    QM_AddrList* list = &t->AddrList;
    InitList(list, srb, memoryId);
    const uint32_t count = map != nullptr ? map->sg_count : 0;
    for (uint32_t j = 0; j < count; j++) {
        // A further list is opened when another entry is waiting, so the chain does not end in an
        // empty list.
        if (list->MemAddrCount == QM_ADDR_LIST_ELEMENTS) {
            QM_AddrList* next = &t->ExtraAddrLists[t->ExtraListCount++];
            InitList(next, srb, memoryId);
            list->pMoreAddr = next;
            list = next;
        }
        const zd_sg_entry& e = map->Entry(j);
        QM_AddrElement& element = list->pAddr[list->MemAddrCount++];
        if (j == 0) {
            // The first element starts on its page; the offset says where the data begin.
            const uint64_t offset = e.address % kPageBytes;
            // For address 0x12345 and length 0x200 the element starts at 0x12000 with size 0x545,
            // and AddrOffset is 0x345. CheckMap has made sure that the sum fits 32 bits.
            element.PhysicalAddr = e.address - offset;
            element.Size = static_cast<uint32_t>(e.length + offset);
            t->AddrOffset = static_cast<uint32_t>(offset);
        } else {
            element.PhysicalAddr = e.address;
            element.Size = e.length;
        }
    }
    t->ZeroWord = 0;
    // The request belongs to the engine from here on and may complete at once, so neither it nor
    // the block is touched afterwards.
    QM_pInitStruct->pStartIo(t);
    return 0;
}

// The downcast holds because QM_STH_SubmitSRB sets this callback on QM_TopIoc requests. The
// engine's status goes into the block unchanged, and must be there before QM_STH_CompleteIoc runs.
void QM_STH_CompleteIoCallback(QM_Ioc* request) {
    auto* t = static_cast<QM_TopIoc*>(request);
    const uint32_t status = t->ReturnStatus;
    if (status != QM_STS_SUCCESS) {
        QM_STH_Printf("QMDriverCompleteIoCallback: ");
        if (const char* name = QM_StatusName(status))
            QM_STH_Printf("%s\n", name);
        else
            QM_STH_Printf("QM_STS_UNKNOWN_STATUS 0X%x\n", status);
    }
    t->pSrb->status = status;
    QM_STH_CompleteIoc(t);
}

// Debug dump of a block, which must not be null. Host pointers are printed as their raw values,
// and a missing map shows as zero entries.
void QM_STH_PrintSRB(const zd_srb_s* srb) {
    const auto stars = [] {
        for (uint32_t i = 0; i < kStarLine; i++) QM_STH_Printf("*");
        QM_STH_Printf("\n");
    };
    stars();
    const zd_sg_map* map = srb->sg_map;
    QM_STH_Printf("\tbus \t\t0x%x\n", srb->bus);
    QM_STH_Printf("\tcdb \t\t0x%x\n", srb->cdb.raw());
    QM_STH_Printf("\tcdb_len \t0x%x\n", srb->cdb_len);
    QM_STH_Printf("\tdata_len \t0x%x\n", srb->data_len);
    QM_STH_Printf("\tflags \t\t0x%x\n", srb->flags);
    QM_STH_Printf("\tfunction \t0x%x\n", srb->function);
    QM_STH_Printf("\tlun \t\t0x%x\n", srb->lun);
    QM_STH_Printf("\tscsi_context \t0x%x\n", srb->scsi_context.raw());
    QM_STH_Printf("\tsg_count \t0x%x\n", map != nullptr ? map->sg_count : 0u);
    QM_STH_Printf("\tsg_map \t\t0x%x\n", srb->sg_map.raw());
    QM_STH_Printf("\tstatus \t\t0x%x\n", srb->status);
    QM_STH_Printf("\ttarget \t\t0x%x\n", srb->target);
    QM_STH_Printf("\tdev_private \t0x%x\n", srb->dev_private.raw());
    stars();
}
