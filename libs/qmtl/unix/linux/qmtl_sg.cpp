// SCSI generic access to configuration nodes: open under an exclusive lock, INQUIRY,
// READ(10) / WRITE(10) through SG_IO, and the classification of completions.
#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "qmtl.h"
#include "qmtl_sysops.h"

namespace {

constexpr uint8_t kInquiry = 0x12;
constexpr uint8_t kRead10 = 0x28;
constexpr uint8_t kWrite10 = 0x2A;
constexpr uint8_t kCheckCondition = 0x02;
constexpr uint8_t kCommandTerminated = 0x22;
constexpr uint16_t kDriverSense = 0x08;
constexpr uint16_t kDriverTimeout = 0x06;
constexpr uint8_t kSenseRecovered = 0x1;
constexpr uint8_t kSenseUnitAttention = 0x6;
constexpr uint8_t kCodeMediumChanged = 0x28;
constexpr uint8_t kCodeReset = 0x29;
constexpr char kOurVendor[] = "QUILLMAR";
constexpr int kPeripheralProcessor = 3;

bool g_timedOut = false;  // the management calls of a process run one at a time

int SgDirection(SG_Direction direction) {
    switch (direction) {
    case SG_DIRECTION_FROM_DEVICE: return SG_DXFER_FROM_DEV;
    case SG_DIRECTION_TO_DEVICE: return SG_DXFER_TO_DEV;
    default: return SG_DXFER_NONE;
    }
}

// Class of a finished request.  The counts it reports come from the device side, so they are
// bounded here: a sense length beyond the buffer or a residue beyond the transfer makes the
// completion unusable.  Bytes of a read that the device did not deliver are cleared, so no
// answer is ever taken from what the buffer held before.
SG_CompletionClass FinishRequest(const sg_io_hdr_t& header, const uint8_t* sense) {
    if (header.resid < 0 || static_cast<unsigned>(header.resid) > header.dxfer_len) return SG_COMPLETION_OTHER;
    if (header.dxfer_direction == SG_DXFER_FROM_DEV && header.resid > 0) {
        memset(static_cast<uint8_t*>(header.dxferp) + (header.dxfer_len - header.resid), 0, header.resid);
    }
    const uint32_t senseWritten = header.sb_len_wr < header.mx_sb_len ? header.sb_len_wr : header.mx_sb_len;
    const SG_CompletionClass c =
        SG_ClassifyCompletion(header.status, header.host_status, header.driver_status, sense, senseWritten);
    if (c == SG_COMPLETION_TIMEOUT) g_timedOut = true;
    return c;
}

bool Succeeded(SG_CompletionClass c) { return c == SG_COMPLETION_CLEAN || c == SG_COMPLETION_RECOVERED; }

}  // namespace

SG_CompletionClass SG_ClassifyCompletion(uint8_t scsiStatus, uint16_t hostStatus, uint16_t driverStatus,
                                         const uint8_t* sense, uint32_t senseWritten) {
    const uint8_t masked = scsiStatus & 0x7E;
    if (masked == 0 && hostStatus == 0 && driverStatus == 0) return SG_COMPLETION_CLEAN;
    if (masked != kCheckCondition && masked != kCommandTerminated && (driverStatus & 0xF) != kDriverSense) {
        const bool timedOut = hostStatus == 1 || hostStatus == 2 || hostStatus == 3 || driverStatus == kDriverTimeout;
        return timedOut ? SG_COMPLETION_TIMEOUT : SG_COMPLETION_OTHER;
    }
    if (!sense || senseWritten <= 2) return SG_COMPLETION_SENSE;
    uint8_t key, code;
    if (sense[0] & 0x2) {  // descriptor format
        key = sense[1] & 0x0F;
        code = sense[2];
    } else {
        key = sense[2] & 0x0F;
        code = senseWritten >= 13 ? sense[12] : 0;
    }
    if (key == kSenseRecovered) return SG_COMPLETION_RECOVERED;
    if (key == kSenseUnitAttention && code == kCodeMediumChanged) return SG_COMPLETION_MEDIA_CHANGED;
    if (key == kSenseUnitAttention && code == kCodeReset) return SG_COMPLETION_RESET;
    return SG_COMPLETION_SENSE;
}

int SG_Open(const char* path) {
    const QMTL_SystemOps& sys = QMTL_Sys();
    int fd = sys.Open(path, O_RDWR | O_NONBLOCK, 0);
    if (fd < 0) {
        // A node that does not answer is worth saying: it looks like no core at all above.
        if (errno == ETIMEDOUT) {
            g_timedOut = true;
            fprintf(stderr, "%s: the device did not answer in time\n", path);
        }
        return -1;
    }
    if (fd == 0) {
        // Descriptor 0 reads as "no handle" above this layer: open once more (the lowest free
        // descriptor is now above 0) and give up the first before anything is locked.
        const int again = sys.Open(path, O_RDWR | O_NONBLOCK, 0);
        sys.Close(0);
        if (again < 0) return -1;
        fd = again;
    }
    while (sys.Flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        sys.Close(fd);
        return -1;
    }
    return fd;
}

bool SG_DeviceTimedOut() { return g_timedOut; }
void SG_ClearDeviceTimedOut() { g_timedOut = false; }

int SG_Close(int fd) {
    const QMTL_SystemOps& sys = QMTL_Sys();
    const int unlocked = sys.Flock(fd, LOCK_UN);
    // The descriptor goes in every case: closing it also drops a lock the unlock left behind.
    const int closed = sys.Close(fd);
    return unlocked != 0 ? unlocked : closed;
}

int SG_Scsi_IO(SG_Command* command, int fd) {
    uint8_t sense[SG_SENSE_SIZE] = {};
    sg_io_hdr_t header{};
    header.interface_id = 'S';
    header.dxfer_direction = SgDirection(command->Direction);
    header.cmd_len = command->CdbLength;
    header.mx_sb_len = sizeof(sense);
    header.dxfer_len = command->DataLength;
    header.dxferp = command->Data;
    header.cmdp = const_cast<uint8_t*>(command->Cdb);
    header.sbp = sense;
    header.timeout = SG_TIMEOUT_MS;
    if (QMTL_Sys().Ioctl(fd, SG_IO, &header) < 0) return 1;
    return Succeeded(FinishRequest(header, sense)) ? 0 : 1;
}

int SG_Inquiry(int fd, char* product) {
    const uint8_t cdb[6] = {kInquiry, 0, 0, 0, SG_INQUIRY_SIZE, 0};
    uint8_t answer[SG_INQUIRY_SIZE] = {};
    SG_Command command{cdb, sizeof(cdb), SG_DIRECTION_FROM_DEVICE, answer, sizeof(answer)};
    if (SG_Scsi_IO(&command, fd) != 0) return SG_INQUIRY_NOT_OURS;
    const int peripheralType = answer[0] & 0x1F;
    char vendor[9] = {};
    memcpy(vendor, answer + 8, 8);  // up to the first zero byte
    if (strcmp(vendor, kOurVendor) != 0) return SG_INQUIRY_NOT_OURS;
    memcpy(product, answer + 16, 16);
    product[16] = 0;
    return peripheralType == kPeripheralProcessor ? SG_INQUIRY_CONFIG_DEVICE : SG_INQUIRY_OTHER_DEVICE;
}

int SG_ReadWrite(bool isRead, int fd, void* buffer, int byteCount, int64_t byteOffset) {
    const int64_t block = byteOffset / SG_BLOCK_SIZE;
    const int64_t blocks = byteCount / static_cast<int>(SG_BLOCK_SIZE);
    // A block number past 32 bits would land on another block; refuse it like an oversize count.
    if (block < 0 || block > 0xFFFFFFFFll || blocks < 0 || blocks > SG_MAX_BLOCKS) return -1;
    const auto lba = static_cast<uint32_t>(block);
    const uint8_t cdb[10] = {isRead ? kRead10 : kWrite10,
                             0,
                             static_cast<uint8_t>(lba >> 24),
                             static_cast<uint8_t>(lba >> 16),
                             static_cast<uint8_t>(lba >> 8),
                             static_cast<uint8_t>(lba),
                             0,
                             static_cast<uint8_t>(blocks >> 8),
                             static_cast<uint8_t>(blocks),
                             0};
    uint8_t sense[SG_SENSE_SIZE] = {};
    sg_io_hdr_t header{};
    header.interface_id = 'S';
    header.dxfer_direction = isRead ? SG_DXFER_FROM_DEV : SG_DXFER_TO_DEV;
    header.cmd_len = sizeof(cdb);
    header.mx_sb_len = sizeof(sense);
    header.dxfer_len = static_cast<unsigned>(blocks) * SG_BLOCK_SIZE;
    header.dxferp = buffer;
    header.cmdp = const_cast<uint8_t*>(cdb);
    header.sbp = sense;
    header.timeout = SG_TIMEOUT_MS;
    header.pack_id = static_cast<int>(lba);
    header.flags = SG_FLAG_DIRECT_IO;

    int result;
    while ((result = QMTL_Sys().Ioctl(fd, SG_IO, &header)) < 0 && errno == EINTR) {
    }
    lxd_cfg_maybe_changed = true;
    if (result < 0) {
        if (errno != ENOMEM) perror(isRead ? "reading (SG_IO) on sg device, error" : "writing (SG_IO) on sg device, error");
        return -1;
    }
    return Succeeded(FinishRequest(header, sense)) ? 0 : -1;
}
