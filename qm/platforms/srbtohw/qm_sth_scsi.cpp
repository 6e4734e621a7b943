// SCSI command emulation: the target table, its rebuild from the core's arrays, and the
// answers to every command that is not a read or a write.
#include <cstring>

#include "qm_coremodel.h"
#include "qm_init.h"
#include "qm_memops.h"
#include "qm_sth_print.h"
#include "qm_sth_srb.h"

// Answers SCSI commands for the arrays and the configuration device out of a table indexed by
// target. QM_STH_InitLogicalArrays fills the table from the core's list, using the array's handle
// as the index, and QM_STH_ScsiCommand finds the same entry from bus and target. Reads, writes and
// cache flushes are submitted to the core; the other commands are answered at once. Such answers
// are built in the one shared reply buffer, which Reply clears first, and
// QM_STH_CopyFromTempToUser spreads them over the host's segments, so a reply must be copied out
// before the next one is begun.
QM_STH_TargetEntry ArrayInfo[QM_STH_TARGET_ENTRIES];
uint8_t QM_STH_ReplyBuffer[QM_STH_REPLY_BYTES];

namespace {

constexpr uint64_t kConfigDeviceId = 17;
constexpr uint32_t kBlockBytes = 512;

enum ScsiOp : uint8_t {
    kTestUnitReady = 0x00,
    kRead6 = 0x08,
    kWrite6 = 0x0A,
    kInquiry = 0x12,
    kModeSense6 = 0x1A,
    kStartStopUnit = 0x1B,
    kPreventAllow = 0x1E,
    kReadCapacity10 = 0x25,
    kRead10 = 0x28,
    kWrite10 = 0x2A,
    kVerify10 = 0x2F,
    kSynchronizeCache10 = 0x35,
    kRead16 = 0x88,
    kWrite16 = 0x8A,
    kServiceActionIn16 = 0x9E,
    kReportLuns = 0xA0,
};
// The service action that the low five bits of CDB byte 1 must hold, since opcode 0x9E is shared
// by several services.
constexpr uint8_t kReadCapacity16 = 0x10;
constexpr uint32_t kInquiryVendor = 8;
constexpr uint32_t kInquiryProduct = 16;
constexpr uint32_t kInquiryRevision = 32;
constexpr uint32_t kModeSenseHeaderBytes = 4;
constexpr uint32_t kCapacity10Bytes = 8;
constexpr uint32_t kCapacity16Bytes = 32;
constexpr uint32_t kReportLunsBytes = 4;

// Writes the low `bytes` bytes of v, highest first: 0x1234 in 4 bytes becomes 00 00 12 34.
void PutBigEndian(uint8_t* p, uint64_t v, uint32_t bytes) {
    for (uint32_t i = 0; i < bytes; i++) p[i] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
}

// Copies no terminator and does no padding; what follows the text is whatever the buffer already
// held, zeros after Reply.
void PutText(uint8_t* p, const char* text) { std::memcpy(p, text, std::strlen(text)); }

uint8_t* Reply() {
    std::memset(QM_STH_ReplyBuffer, 0, sizeof QM_STH_ReplyBuffer);
    return QM_STH_ReplyBuffer;
}

uint32_t Inquiry(zd_srb_s* srb, const QM_STH_TargetEntry& e) {
    uint8_t* r = Reply();
    r[0] = e.DeviceType;
    r[2] = 3;
    // The additional length counts the bytes after byte 4: 5 + 31 = 36, which is where the
    // four-character revision at 32 ends.
    r[4] = 31;
    r[7] = 2;
    PutText(r + kInquiryVendor, "QUILLMAR");
    if (e.DeviceType == QM_STH_PERIPHERAL_PROCESSOR) {
        PutText(r + kInquiryProduct, "Configuration");
    } else {
        PutText(r + kInquiryProduct, "Array ");
        // Two decimal digits: handle 7 shows as "Array 07", handle 12 as "Array 12". Hundreds are
        // cut off.
        r[kInquiryProduct + 6] = static_cast<uint8_t>('0' + e.Handle / 10 % 10);
        r[kInquiryProduct + 7] = static_cast<uint8_t>('0' + e.Handle % 10);
    }
    PutText(r + kInquiryRevision, "V1.1");
    return QM_STH_CopyFromTempToUser(srb, QM_STH_REPLY_BYTES);
}

uint32_t ModeSense(zd_srb_s* srb, const uint8_t* cdb) {
    uint8_t* r = Reply();
    r[1] = 6;
    // The header is copied before the page is judged, so the host's buffer is filled even when the
    // page is then refused.
    const uint32_t copied = QM_STH_CopyFromTempToUser(srb, kModeSenseHeaderBytes);
    // The top two bits of this byte are the page control field, not part of the page code.
    const uint8_t page = cdb[2] & 0x3F;
    return page == 0x01 || page == 0x02 || page == 0x08 || page == 0x0A ? ZD_SRB_STS_UNSUPPORTED : copied;
}

uint32_t ReadCapacity10(zd_srb_s* srb, const QM_STH_TargetEntry& e) {
    const uint64_t capacity = e.Capacity;
    if (capacity < QM_STH_MIN_CAPACITY) return ZD_SRB_STS_NO_DEVICE;
    uint8_t* r = Reply();
    // The field holds the last block's number, not the count. From 2^32 blocks on it cannot, and
    // all ones tells the host to ask with the 16-byte command instead.
    PutBigEndian(r, capacity >> 32 ? 0xFFFFFFFFu : capacity - 1, 4);
    PutBigEndian(r + 4, kBlockBytes, 4);
    return QM_STH_CopyFromTempToUser(srb, kCapacity10Bytes);
}

uint32_t ReadCapacity16(zd_srb_s* srb, const uint8_t* cdb, const QM_STH_TargetEntry& e) {
    if ((cdb[1] & 0x1F) != kReadCapacity16) return ZD_SRB_STS_UNSUPPORTED;
    const uint64_t capacity = e.Capacity;
    if (capacity < QM_STH_MIN_CAPACITY) return ZD_SRB_STS_NO_DEVICE;
    uint8_t* r = Reply();
    // The 64-bit field needs no ceiling. Bytes 12 to 31 of the reply stay zero from Reply.
    PutBigEndian(r, capacity - 1, 8);
    PutBigEndian(r + 8, kBlockBytes, 4);
    return QM_STH_CopyFromTempToUser(srb, kCapacity16Bytes);
}

void ClearEntry(QM_STH_TargetEntry& e) { std::memset(static_cast<void*>(&e), 0, sizeof e); }

}  // namespace

// ---- the target table ---------------------------------------------------------------------------

void QM_STH_InitConfigDevice() {
    QM_STH_TargetEntry& e = ArrayInfo[QM_STH_CONFIG_DEVICE_ENTRY];
    // Clearing also drops the host's hold on the entry. The rebuild of the arrays starts its
    // clearing at 1 and stops before this entry, so it does not wipe it.
    ClearEntry(e);
    e.DeviceID = kConfigDeviceId;
    e.Capacity = QM_STH_CONFIG_DEVICE_CAPACITY;
    e.Handle = QM_STH_CONFIG_DEVICE_ENTRY;
    e.State = 0;
    e.DeviceHandle.Internal = QM_CONFIG_DEVICE_HANDLE;
    e.DeviceHandle.RoutingPath = 0;
    e.DeviceType = QM_STH_PERIPHERAL_PROCESSOR;
}

// Rebuilds the array entries from the core's list. Without the core's structure the table is left
// emptied, except for entries held open.
void QM_STH_InitLogicalArrays() {
    // An entry the host holds open keeps its contents until an array takes it over.
    for (uint32_t n = 1; n < QM_STH_CONFIG_DEVICE_ENTRY; n++)
        if (ArrayInfo[n].PreventRemoval == 0) ClearEntry(ArrayInfo[n]);
    if (QM_pInitStruct == nullptr) {
        QM_STH_Printf("Empty Core Init structure");
        return;
    }
    uint32_t walked = 0;
    // The walk is bounded by count as well as by the null link, so a list that loops still ends.
    for (const auto* a = static_cast<const QM_LogicalDeviceIdList*>(QM_pInitStruct->pLogicalDeviceIdList.get());
         a != nullptr && walked < QM_MAX_LOGICAL_DEVICES; a = a->pNextLogicalDeviceId, walked++) {
        const uint32_t h = a->DeviceIdentifier.DeviceHandle.Internal;
        // Arrays above the last target are passed over, not a reason to stop.
        if (h == 0 || h > QM_STH_MAX_ARRAY_TARGET_HANDLE || (a->Attribute & QM_CORE_LOGICAL_ATTRIBUTE_HIDDEN)) continue;
        // PreventRemoval is not written below, so a hold set by the host stays in force when an
        // array takes the entry over.
        QM_STH_TargetEntry& e = ArrayInfo[h];
        e.Handle = h;
        e.DeviceType = QM_STH_PERIPHERAL_DISK;
        e.DeviceID = a->DeviceIdentifier.DeviceID;
        e.Capacity = a->Capacity;
        e.DeviceHandle.Internal = static_cast<uint16_t>(h);
        e.DeviceHandle.RoutingPath = 0;
        e.State = a->State;
        std::memset(e.Name, 0, sizeof e.Name);
        PutText(reinterpret_cast<uint8_t*>(e.Name), "RAID");
    }
}

// The result is the PreventRemoval value, which the prevent/allow command sets to 0 or 1, so
// repeated prevents do not add up. Handles outside the array entries give 0.
uint32_t QM_STH_GetExternalReferenceCount(uint32_t logicalHandle) {
    return logicalHandle >= 1 && logicalHandle < QM_STH_CONFIG_DEVICE_ENTRY ? ArrayInfo[logicalHandle].PreventRemoval
                                                                            : 0;
}

// Searches the core's list rather than the target table, so hidden arrays and those above the last
// target are found too. 0 means not found; the rebuild likewise treats handle 0 as no array.
uint32_t QM_STH_GetDeviceHandleFromDeviceID(uint64_t id) {
    if (QM_pInitStruct == nullptr) return 0;
    uint32_t walked = 0;
    for (const auto* a = static_cast<const QM_LogicalDeviceIdList*>(QM_pInitStruct->pLogicalDeviceIdList.get());
         a != nullptr && walked < QM_MAX_LOGICAL_DEVICES; a = a->pNextLogicalDeviceId, walked++)
        if (a->DeviceIdentifier.DeviceID == id) return a->DeviceIdentifier.DeviceHandle.Internal;
    return 0;
}

// ---- replies -----------------------------------------------------------------------------------------

uint32_t QM_STH_CopyFromTempToUser(zd_srb_s* srb, uint32_t replyBytes) {
    uint32_t remaining = srb->data_len;
    if (remaining == 0) return ZD_SRB_STS_SUCCESS;
    const zd_sg_map* map = srb->sg_map;
    uint32_t reply = replyBytes < remaining ? replyBytes : remaining;
    if (reply > QM_STH_REPLY_BYTES) reply = QM_STH_REPLY_BYTES;
    uint32_t replied = 0;
    bool failed = false;
    // A missing map counts as an empty list, so it ends in the short-buffer status rather than a
    // null access.
    const uint32_t count = map == nullptr ? 0 : (map->sg_count < QM_STH_MaxSgEntries ? map->sg_count : QM_STH_MaxSgEntries);
    for (uint32_t j = 0; j < count && remaining > 0; j++) {
        const zd_sg_entry& e = map->Entry(j);
        uint64_t address = e.address;
        uint32_t room = e.length;
        if (room == 0) continue;
        if (address == 0) {  // nothing is written through an empty address: a failed copy
            failed = true;
            const uint32_t n = room < remaining ? room : remaining;
            // The reply position moves on as if the copy had happened, so later segments still get
            // the bytes that belong to them.
            if (replied < reply) replied += (reply - replied < n ? reply - replied : n);
            remaining -= n;
            continue;
        }
        if (replied < reply) {
            // The reply was cut to data_len, and until it is used up both counters move together,
            // so n cannot exceed `remaining` and the subtraction below cannot wrap.
            uint32_t n = reply - replied;
            if (n > room) n = room;
            if (QM_STH_CoreGenMidMemCopy(address, QM_PtrToU32(QM_STH_ReplyBuffer + replied), map->memory_id,
                                         QM_MEMID_CORE_GLOBAL, n) != 1)
                failed = true;
            replied += n;
            remaining -= n;
            address += n;
            room -= n;
        }
        // Reached in the same pass when the reply ends inside a segment; address and room already
        // point behind the copied bytes.
        if (room > 0 && remaining > 0) {
            const uint32_t n = room < remaining ? room : remaining;
            if (QM_STH_CoreGenMidMemClear(address, map->memory_id, n) != 1) failed = true;
            remaining -= n;
        }
    }
    if (remaining > 0) return ZD_SRB_STS_SHORT_BUFFER;
    return failed ? ZD_SRB_STS_BAD_LENGTH : ZD_SRB_STS_SUCCESS;
}

// ---- SCSI commands ----------------------------------------------------------------------------------------

uint32_t QM_STH_ScsiCommand(zd_srb_s* srb) {
    // Bus 0, target 0 is entry 1, so entry 0 is never reached. An address out of range gets an
    // index past the configuration device's entry, which the next line turns into null.
    const uint32_t index = srb->bus <= 1 && srb->target <= QM_STH_MAX_TARGET
                               ? srb->bus * QM_STH_TARGETS_PER_BUS + srb->target + 1
                               : QM_STH_TARGET_ENTRIES;
    const QM_STH_TargetEntry* e = index <= QM_STH_CONFIG_DEVICE_ENTRY ? &ArrayInfo[index] : nullptr;
    const uint16_t handle = e != nullptr ? e->DeviceHandle.Internal : 0;
    // A cleared entry has handle 0 and is refused here, so an unused target looks like no device.
    if (e == nullptr || !((handle >= 1 && handle <= QM_STH_MAX_TARGET) || handle == QM_CONFIG_DEVICE_HANDLE)) {
        srb->status = ZD_SRB_STS_NO_DEVICE;
        return 0;
    }
    const uint8_t* cdb = srb->cdb;
    // No unit but lun 0 exists behind a target, whatever the command.
    if (srb->lun != 0 || cdb == nullptr) {
        srb->status = srb->lun != 0 ? ZD_SRB_STS_INVALID_LUN : ZD_SRB_STS_UNSUPPORTED;
        QM_STH_CompleteSrb(srb);
        return 1;
    }
    // The configuration device is never treated as offline, whatever its state field says.
    const bool offline = e->State == QM_LOGICAL_STATE_OFFLINE && index != QM_STH_CONFIG_DEVICE_ENTRY;
    uint32_t status = ZD_SRB_STS_SUCCESS;
    switch (cdb[0]) {
        case kRead6:
        case kWrite6:
        case kRead10:
        case kWrite10:
        case kRead16:
        case kWrite16:
            QMRWRequests++;
            // Set before the submit, since setting it afterwards would overwrite any status the
            // submit leaves. A non-zero result means the completion must be sent from here; on
            // zero this function sends none.
            srb->status = ZD_SRB_STS_PENDING;
            if (QM_STH_SubmitSRB(srb, QM_STH_SUBMIT_READ_WRITE) != 0) QM_STH_CompleteSrb(srb);
            return 1;
        case kTestUnitReady:
        case kVerify10:
            status = offline ? ZD_SRB_STS_NO_DEVICE : ZD_SRB_STS_SUCCESS;
            break;
        case kInquiry:
            status = offline ? ZD_SRB_STS_NO_DEVICE : Inquiry(srb, *e);
            break;
        case kModeSense6:
            status = ModeSense(srb, cdb);
            break;
        case kSynchronizeCache10:
            // Answering at once would tell the host its writes are durable while they still
            // sit in the write-back cache: the array's cache is written back first.
            if (index != QM_STH_CONFIG_DEVICE_ENTRY && !offline) {
                srb->status = ZD_SRB_STS_PENDING;
                if (QM_STH_SubmitSRB(srb, QM_STH_SUBMIT_FLUSH) != 0) QM_STH_CompleteSrb(srb);
                return 1;
            }
            break;
        case kStartStopUnit:
            break;
        case kPreventAllow:
            // The low bit is the prevent flag. While it is set, QM_STH_InitLogicalArrays keeps
            // this entry's contents even if the array has gone from the list.
            ArrayInfo[index].PreventRemoval = cdb[4] & 1;
            break;
        case kReadCapacity10:
            status = ReadCapacity10(srb, *e);
            break;
        case kServiceActionIn16:
            status = ReadCapacity16(srb, cdb, *e);
            break;
        case kReportLuns: {
            uint8_t* r = Reply();
            // A list length of 8 announces one 8-byte entry. Only the 4-byte header is copied; the
            // copy routine zeroes the rest of the host's buffer, and those zeros read as lun 0.
            r[3] = 8;
            status = QM_STH_CopyFromTempToUser(srb, kReportLunsBytes);
            break;
        }
        default:
            status = ZD_SRB_STS_UNSUPPORTED;
            break;
    }
    // The status must be in place before the completion message, because that message carries only
    // the request's address.
    srb->status = status;
    QM_STH_CompleteSrb(srb);
    return 1;
}
