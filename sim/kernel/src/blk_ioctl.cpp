// SCSI command ioctls of a disk: SG_IO (the passthrough request with its data through kernel
// pages) and the sg version, time-out and reserved-size queries.
#include <algorithm>
#include <climits>
#include <cstring>

#include "scsi_internal.h"
#include "state.h"

#include <linux/sched.h>
#include <linux/slab.h>
#include <asm/uaccess.h>
#include <scsi/sg.h>
#include <sim/scsi_control.h>

using namespace sim::detail;

namespace {
// Serves the SCSI ioctls of a disk: the small ones read or set queue fields, and SG_IO runs one
// command and waits for it. For SG_IO, scsi_cmd_ioctl copies the header in, SgIo checks it, stages
// pages, sends the request and fills in the results, and the header is copied back. DataDirection
// lets SgIo refuse a header that contradicts the command. Time-out and reserved size are kept in
// the queue, so all openers of a disk share them.
constexpr int kSgVersion = 30527;

int SgIo(struct gendisk* disk, request_queue_t* q, sg_io_hdr_t* hdr) {
    if (hdr->interface_id != 'S') return -EINVAL;
    // The upper bound also protects the fixed-size cdb array that the command is copied into.
    if (hdr->cmd_len == 0 || hdr->cmd_len > BLK_MAX_CDB) return -EINVAL;
    if (hdr->dxfer_len > (unsigned(q->max_sectors) << 9)) return -EIO;
    if (hdr->iovec_count) return -EINVAL;  // scatter lists of user buffers are not offered here
    bool reading = false, writing = false;
    // Without data the direction field is not looked at, so an odd value there is accepted.
    if (hdr->dxfer_len) {
        switch (hdr->dxfer_direction) {
        case SG_DXFER_TO_FROM_DEV:
            reading = true;
            writing = true;
            break;
        case SG_DXFER_TO_DEV:
            writing = true;
            break;
        case SG_DXFER_FROM_DEV:
            reading = true;
            break;
        default:
            return -EINVAL;
        }
    }
    unsigned char cdb[BLK_MAX_CDB] = {};
    if (copy_from_user(cdb, hdr->cmdp, hdr->cmd_len)) return -EFAULT;
    // Every user buffer is checked before anything is sent.
    if (hdr->dxfer_len && !access_ok(reading ? VERIFY_WRITE : VERIFY_READ, hdr->dxferp, hdr->dxfer_len))
        return -EFAULT;
    if (hdr->mx_sb_len && hdr->sbp && !access_ok(VERIFY_WRITE, hdr->sbp, hdr->mx_sb_len)) return -EFAULT;
    // A command whose data goes the other way than the caller says would move what the
    // kernel's pages happen to hold (a write of data the caller never gave): refused.
    const int way = sim::scsi::DataDirection(cdb[0]);
    // The opcode is judged from the kernel's copy, which is also what gets sent. READ_10 gives -1,
    // so SG_DXFER_TO_DEV is refused while SG_DXFER_TO_FROM_DEV passes; an opcode with no fixed way
    // passes with any direction.
    if (hdr->dxfer_len && ((way > 0 && !writing) || (way < 0 && !reading))) return -EINVAL;

    // Zeroed: what the device does not fill must not carry another request's data back.
    BlockData data;
    if (hdr->dxfer_len) {
        // May sleep until there is room for the pages. On failure nothing is held, so a plain
        // return is enough.
        if (int err = BlockDataStage(&data, hdr->dxfer_len, kStageContiguous | kStageZeroed)) return err;
    }
    int err = 0;
    struct request* rq = blk_get_request(q, writing ? WRITE : READ, GFP_KERNEL);
    if (!rq) {
        BlockDataUnstage(&data);
        return -ENOMEM;
    }
    if (writing && BlockDataFromUser(&data, 0, hdr->dxferp, hdr->dxfer_len)) err = -EFAULT;
    // Fails when the pages make more segments than the queue takes, or when the vector cannot be
    // allocated.
    if (!err && hdr->dxfer_len && !BlockRequestSetData(q, rq, data, 0, hdr->dxfer_len)) err = -EINVAL;
    if (err) {
        blk_put_request(rq);
        BlockDataUnstage(&data);
        return err;
    }
    // The request points to this stack buffer, which works because blk_execute_rq returns only
    // after completion.
    unsigned char sense[SCSI_SENSE_BUFFERSIZE] = {};
    rq->flags |= REQ_BLOCK_PC;
    std::memcpy(rq->cmd, cdb, sizeof(rq->cmd));
    rq->cmd_len = hdr->cmd_len;
    rq->data_len = hdr->dxfer_len;
    rq->data = nullptr;
    // Milliseconds become ticks in 64 bits so the product cannot overflow. The division rounds
    // down: with HZ at 100, 5 ms gives 0 and takes the queue's time-out, as a header value of 0
    // does.
    uint64_t timeout = uint64_t(hdr->timeout) * HZ / 1000;
    if (!timeout) timeout = q->sg_timeout;
    rq->timeout = static_cast<unsigned>(std::min<uint64_t>(timeout, INT_MAX));
    rq->sense = sense;
    rq->sense_len = 0;
    unsigned long start = jiffies;
    // The return value is ignored because it folds every failure into -EIO; the request's own
    // fields tell a refused command from one the device answered.
    blk_execute_rq(q, disk, rq);
    if (rq->sim_error) {
        // Never reached the device (refused by its driver, or the device is gone).
        err = rq->sim_error;
    } else {
        // A bad device status is not an ioctl error: the call returns 0 and the caller reads these
        // fields.
        hdr->status = static_cast<unsigned char>(rq->errors & 0xff);
        hdr->masked_status = static_cast<unsigned char>(status_byte(rq->errors));
        hdr->msg_status = static_cast<unsigned char>(msg_byte(rq->errors));
        hdr->host_status = static_cast<unsigned short>(host_byte(rq->errors));
        hdr->driver_status = static_cast<unsigned short>(driver_byte(rq->errors));
        hdr->info = hdr->masked_status || hdr->host_status || hdr->driver_status ? SG_INFO_CHECK : 0;
        // What the device did not move is the residue; only what it moved goes back.
        const unsigned resid = std::min<unsigned>(rq->data_len, hdr->dxfer_len);
        // After the run data_len holds what was not moved. Capping it keeps the subtraction below
        // from wrapping: 4096 asked with 1024 left copies 3072 back.
        hdr->resid = static_cast<int>(resid);
        hdr->duration = static_cast<unsigned>((jiffies - start) * 1000 / HZ);
        hdr->sb_len_wr = 0;
        if (rq->sense_len && hdr->sbp) {
            unsigned len = std::min<unsigned>(hdr->mx_sb_len, rq->sense_len);
            // A failed copy of the sense data leaves sb_len_wr at 0 and does not fail the command.
            if (!copy_to_user(hdr->sbp, sense, len)) hdr->sb_len_wr = static_cast<unsigned char>(len);
        }
        if (reading && resid < hdr->dxfer_len && BlockDataToUser(&data, 0, hdr->dxferp, hdr->dxfer_len - resid))
            err = -EFAULT;
    }
    // The request goes before the pages that its vector points to.
    blk_put_request(rq);
    BlockDataUnstage(&data);
    return err;
}
}  // namespace

int scsi_cmd_ioctl(struct file*, struct gendisk* disk, unsigned int cmd, void __user* arg) {
    request_queue_t* q = disk->queue;
    if (!q) return -ENXIO;
    switch (cmd) {
    case SG_GET_VERSION_NUM:
        return put_user(kSgVersion, static_cast<int __user*>(arg));
    case SG_SET_TIMEOUT: {
        int timeout;
        if (get_user(timeout, static_cast<int __user*>(arg))) return -EFAULT;
        if (timeout < 0) return -EINVAL;
        q->sg_timeout = static_cast<unsigned>(timeout);
        return 0;
    }
    case SG_GET_TIMEOUT:
        // The time-out is the ioctl's return value and not written through arg, so it is capped to
        // stay clear of negative error codes.
        return static_cast<int>(std::min<unsigned>(q->sg_timeout, INT_MAX));
    case SG_EMULATED_HOST:
        return put_user(1, static_cast<int __user*>(arg));
    case SG_GET_RESERVED_SIZE:
        return put_user(static_cast<int>(std::min<unsigned>(q->sg_reserved_size, INT_MAX)), static_cast<int __user*>(arg));
    case SG_SET_RESERVED_SIZE: {
        int size;
        if (get_user(size, static_cast<int __user*>(arg))) return -EFAULT;
        if (size < 0) return -EINVAL;
        // Capped at the largest transfer SG_IO accepts on this queue: with max_sectors at 255 that
        // is 130560 bytes.
        q->sg_reserved_size = std::min<unsigned>(static_cast<unsigned>(size), unsigned(q->max_sectors) << 9);
        return 0;
    }
    case SG_IO: {
        sg_io_hdr_t hdr;
        if (copy_from_user(&hdr, arg, sizeof(hdr))) return -EFAULT;
        int err = SgIo(disk, q, &hdr);
        // After -EFAULT the header is not written back. With other errors it is, and the error is
        // still returned.
        if (err == -EFAULT) return err;
        if (copy_to_user(arg, &hdr, sizeof(hdr))) return -EFAULT;
        return err;
    }
    default:
        return -ENOTTY;
    }
}

int sim::scsi::DataDirection(unsigned char opcode) {
    switch (opcode) {
    case WRITE_6:
    case WRITE_10:
    case WRITE_12:
    case WRITE_16:
    case WRITE_VERIFY:
    case WRITE_VERIFY_12:
    case 0x8e:  // WRITE AND VERIFY(16)
    case WRITE_SAME:
    case WRITE_LONG:
    case WRITE_BUFFER:
    case MODE_SELECT:
    case MODE_SELECT_10:
    case LOG_SELECT:
    case REASSIGN_BLOCKS:
    case SEND_DIAGNOSTIC:
    case FORMAT_UNIT:
        return 1;
    case READ_6:
    case READ_10:
    case READ_12:
    case READ_16:
    case READ_CAPACITY:
    case READ_BUFFER:
    case READ_LONG:
    case INQUIRY:
    case REQUEST_SENSE:
    case MODE_SENSE:
    case MODE_SENSE_10:
    case LOG_SENSE:
    case REPORT_LUNS:
        return -1;
    default:
        // An opcode not listed has no fixed way, so SgIo goes by the direction the caller gave.
        return 0;
    }
}
