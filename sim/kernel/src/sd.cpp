// "sd": the disk driver of the SCSI midlayer.  Binds to direct-access devices, names their
// disks sda, sdb ... sdz, sdaa ... from the lowest free index, reads their capacity and mode
// pages at attach time, and turns file-system requests into READ/WRITE(10), or (16) beyond
// 2^32 sectors.  Removable devices are locked while open.
#include <cstring>
#include <set>
#include <string>

#include "scsi_internal.h"
#include "state.h"

#include <linux/hdreg.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <asm/uaccess.h>
#include <scsi/scsi_eh.h>
#include <scsi/scsi_ioctl.h>
#include <scsi/scsicam.h>

namespace sim::detail {
namespace {
// SdRegister hands g_sd_template to the midlayer, whose probe callback builds a scsi_disk and a
// gendisk that point at each other; block-layer entry points get back from the gendisk through
// SdOf. Probing and revalidation query the device and store what they learn in scsi_disk, the
// gendisk and sector_size, which SdInitCommand then uses to check and scale each file-system
// request before SdRwIntr completes it. SdProbe holds one reference until SdRemove, every
// successful open holds one until release, and revalidation borrows one. The last drop frees the
// scsi_disk and its index.
constexpr int kSdTimeout = 30 * HZ;
constexpr int kSdMaxRetries = 5;
constexpr int kSdPassthroughRetries = 1;
constexpr int kSdMinors = 16;
// Each major covers 16 disks of 16 minors, and SdProbe selects it with bits 4 to 7 of the disk
// index.
constexpr unsigned char kSdMajors[16] = {8, 65, 66, 67, 68, 69, 70, 71, 128, 129, 130, 131, 132, 133, 134, 135};

struct scsi_disk {
    struct scsi_driver* driver;  // first: the disk's private data points here
    struct scsi_device* device;
    // Dropping this to zero calls SdFree; it is separate from the midlayer's own count on the
    // device, which SdGet and SdPut move in step with it.
    int refs;
    struct gendisk* disk;
    // Counts opens so that only the first locks the medium and only the last unlocks it.
    unsigned int openers;
    sector_t capacity;  // 512-byte sectors
    u32 index;
    // Set at each revalidation and cleared by SpinupDisk when the drive reports no medium; SdOpen
    // reads it.
    u8 media_present;
    u8 write_prot;
    // Write cache enabled: SdShutdown flushes the device only when this is set.
    unsigned WCE : 1;
    // Read cache disabled; it only selects the cache description in the log.
    unsigned RCD : 1;
};

// Created on first use by Indexes and discarded by SdRegister, so a fresh registration names disks
// from sda again.
std::set<u32>* g_indexes = nullptr;  // indexes in use

std::set<u32>& Indexes() {
    if (!g_indexes) g_indexes = new std::set<u32>();
    return *g_indexes;
}

// With 0, 1 and 3 in use this returns 2. An index goes back in SdFree, so a removed disk that is
// still open keeps its name reserved.
u32 TakeIndex() {
    u32 i = 0;
    while (Indexes().count(i)) ++i;
    Indexes().insert(i);
    return i;
}

// sda .. sdz, sdaa .. sdzz, sdaaa ...
std::string DiskName(u32 index) {
    std::string letters;
    // Widened to 64 bits so that adding one cannot wrap for the largest u32 index.
    u64 n = u64(index) + 1;
    while (n) {
        // The decrement makes this a numbering without a zero digit. Index 26 gives n = 27, then
        // 26: letter 'a', n = 1, then 0: another 'a', hence sdaa. Index 701 yields sdzz.
        --n;
        letters.insert(letters.begin(), static_cast<char>('a' + n % 26));
        n /= 26;
    }
    return "sd" + letters;
}

// private_data holds the address of the driver member, and container_of steps back from it to the
// enclosing scsi_disk. Null means the disk was already freed, so callers must check.
scsi_disk* SdOf(struct gendisk* disk) {
    return disk->private_data ? container_of(static_cast<struct scsi_driver**>(disk->private_data), scsi_disk, driver)
                              : nullptr;
}

void SdFree(scsi_disk* sdkp) {
    Indexes().erase(sdkp->index);
    // Cleared before put_disk because the gendisk may outlive this call through other references;
    // SdOf then returns null instead of a freed scsi_disk.
    sdkp->disk->private_data = nullptr;
    put_disk(sdkp->disk);
    kfree(sdkp);
}

// Takes a reference on the scsi_disk and one on the device, or neither: when scsi_device_get fails
// the first is rolled back. A non-null result must be given back through SdPut.
scsi_disk* SdGet(struct gendisk* disk) {
    scsi_disk* sdkp = SdOf(disk);
    if (!sdkp || !sdkp->device) return nullptr;
    sdkp->refs++;
    if (scsi_device_get(sdkp->device)) {
        if (!--sdkp->refs) SdFree(sdkp);
        return nullptr;
    }
    return sdkp;
}

void SdPut(scsi_disk* sdkp) {
    // Saved first because SdFree may release sdkp before the device reference is dropped.
    scsi_device* sdev = sdkp->device;
    if (!--sdkp->refs) SdFree(sdkp);
    scsi_device_put(sdev);
}

// SCSI sends numbers most significant byte first: 00 00 02 00 reads as 512.
u32 Be32(const unsigned char* p) { return (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | p[3]; }
u64 Be64(const unsigned char* p) { return (u64(Be32(p)) << 32) | Be32(p + 4); }

void PrintFailure(const char* name, const char* what, int result) {
    printk(KERN_NOTICE "%s : %s failed.\n%s : status=%x, message=%02x, host=%d, driver=%02x \n", name, what, name,
           status_byte(result), msg_byte(result), host_byte(result), driver_byte(result));
    // Tells the reader of the log that the status bytes are all there is to go on.
    if (!(driver_byte(result) & DRIVER_SENSE)) printk(KERN_NOTICE "%s : sense not available. \n", name);
}

// Sends TEST UNIT READY up to three times, repeating only for a unit attention, which a device
// reports once after a reset or medium change. Other failures leave media_present set, so
// SdRevalidate still goes on to query the disk.
void SpinupDisk(scsi_disk* sdkp, const char* name) {
    static const unsigned char tur[6] = {TEST_UNIT_READY, 0, 0, 0, 0, 0};
    unsigned char sense[SCSI_SENSE_BUFFERSIZE];
    int result = 0;
    for (int tries = 0; tries < 3; ++tries) {
        result = ScsiExecute(sdkp->device, tur, 6, nullptr, 0, DMA_NONE, kSdTimeout, kSdMaxRetries, sense);
        // The sense bytes are examined only when DRIVER_SENSE is set; otherwise the stack buffer
        // may hold nothing meaningful.
        if (!result || !(driver_byte(result) & DRIVER_SENSE) || (sense[2] & 0x0f) != UNIT_ATTENTION) break;
    }
    // Sense byte 12 is the additional sense code, and 0x3a with NOT_READY means that no medium is
    // present.
    if (result && (driver_byte(result) & DRIVER_SENSE) && (sense[2] & 0x0f) == NOT_READY && sense[12] == 0x3a) {
        printk(KERN_NOTICE "%s: medium not present\n", name);
        sdkp->media_present = 0;
    }
}

// Runs the outer loop at most twice: first with the 10-byte command, then with the 16-byte one if
// the answer does not fit in 32 bits. The result goes to sdkp->capacity, in 512-byte units, and to
// the device's sector_size.
void ReadCapacity(scsi_disk* sdkp, const char* name, unsigned char* buffer) {
    scsi_device* sdp = sdkp->device;
    bool longrc = false;
    int result = 0;
    for (;;) {
        unsigned char cdb[16] = {};
        // The short reply is a 4-byte last block address and a 4-byte block length; the long one
        // needs 12 bytes because its address takes 8.
        int cdb_len = 10, len = 8;
        if (longrc) {
            cdb[0] = SERVICE_ACTION_IN;
            cdb[1] = SAI_READ_CAPACITY_16;
            // Low byte of the allocation length, matching len below.
            cdb[13] = 12;
            cdb_len = 16;
            len = 12;
        } else {
            cdb[0] = READ_CAPACITY;
        }
        // Any failure is retried here, on top of the retries passed to ScsiExecute; the buffer is
        // cleared each time so that no stale bytes survive a short reply.
        for (int tries = 0; tries < 3; ++tries) {
            std::memset(buffer, 0, static_cast<size_t>(len));
            result = ScsiExecute(sdp, cdb, cdb_len, buffer, static_cast<unsigned>(len), DMA_FROM_DEVICE, kSdTimeout,
                                 kSdMaxRetries, nullptr);
            if (!result) break;
        }
        if (result && !longrc) {
            PrintFailure(name, "READ CAPACITY", result);
            // 0x200000 sectors of 512 bytes are 1 GiB. The device's sector_size is left as it was.
            sdkp->capacity = 0x200000;  // unknown: the usual guess
            return;
        }
        if (result) {
            PrintFailure(name, "READ CAPACITY(16)", result);
            printk(KERN_NOTICE "%s : use 0xffffffff as device size\n", name);
            // That is 2^32 sectors, or 2 TiB at 512 bytes each.
            sdkp->capacity = 1ULL + 0xffffffffULL;
            sdp->sector_size = 512;
            return;
        }
        // All ones is the device's way of saying that its last block address exceeds the 32-bit
        // field.
        if (!longrc && Be32(buffer) == 0xffffffffu) {
            printk(KERN_NOTICE "%s : very big device. try to use READ CAPACITY(16).\n", name);
            longrc = true;
            continue;
        }
        break;
    }
    u32 sector_size;
    if (longrc) {
        // The device reports the address of its last block, so the number of blocks is one more.
        sdkp->capacity = Be64(buffer) + 1;
        sector_size = Be32(buffer + 8);
    } else {
        sdkp->capacity = u64(Be32(buffer)) + 1;
        sector_size = Be32(buffer + 4);
    }
    if (sector_size == 0) {
        sector_size = 512;
        printk(KERN_NOTICE "%s : sector size 0 reported, assuming 512.\n", name);
    }
    if (sector_size != 512 && sector_size != 1024 && sector_size != 2048 && sector_size != 4096 &&
        sector_size != 256) {
        printk(KERN_NOTICE "%s : unsupported sector size %u.\n", name, sector_size);
        // With zero capacity SdInitCommand refuses every file-system request, while passthrough
        // commands still work. Setting the size to 512 skips the scaling below.
        sdkp->capacity = 0;
        sector_size = 512;
    }
    // Capacity in 512-byte sectors, whatever the device's block.
    if (sector_size == 256)
        sdkp->capacity >>= 1;
    else
        for (u32 s = sector_size; s > 512; s >>= 1) sdkp->capacity <<= 1;
    // There are 2048 sectors of 512 bytes in a megabyte. A device of 1048576 blocks of 4096 bytes
    // has been shifted three times to 8388608 sectors, which gives 4096 MB here.
    unsigned long long mb = sdkp->capacity >> 11;
    printk(KERN_NOTICE "SCSI device %s: %llu %u-byte hdwr sectors (%llu MB)\n", name,
           static_cast<unsigned long long>(sdkp->capacity), sector_size, mb);
    // SdInitCommand divides block numbers by this size and SdRwIntr passes it on at completion, so
    // it has to match the unit the device addresses.
    sdp->sector_size = sector_size;
    blk_queue_hardsect_size(sdp->request_queue, static_cast<unsigned short>(sector_size));
}

// MODE SENSE(6) of `page`; the bytes the device returned (header included) or -1.
int ModeSense(scsi_disk* sdkp, int page, unsigned char* buffer, int len) {
    // The allocation length is a single byte, so len must not exceed 255.
    const unsigned char cdb[6] = {MODE_SENSE, 0, static_cast<unsigned char>(page), 0, static_cast<unsigned char>(len),
                                  0};
    std::memset(buffer, 0, static_cast<size_t>(len));
    int result = ScsiExecute(sdkp->device, cdb, 6, buffer, static_cast<unsigned>(len), DMA_FROM_DEVICE, kSdTimeout,
                             kSdMaxRetries, nullptr);
    if (result) return -1;
    // The first header byte counts the bytes that follow it, hence the extra one. A value of 11
    // means 12 bytes, which the next line cuts to 4 if only 4 were requested.
    int got = buffer[0] + 1;
    return got < len ? got : len;
}

void ReadWriteProtect(scsi_disk* sdkp, const char* name, unsigned char* buffer) {
    // Page 0x3f asks for all pages, but the 4-byte header is enough, as it carries the
    // write-protect flag.
    int n = ModeSense(sdkp, 0x3f, buffer, 4);
    if (n < 4) {
        printk(KERN_NOTICE "%s: test WP failed, assume Write Enabled\n", name);
        return;
    }
    // Byte 2 is the device-specific parameter, whose top bit is write protect for disks; SdOpen
    // turns it into -EROFS for writers.
    sdkp->write_prot = (buffer[2] & 0x80) != 0;
    printk(KERN_NOTICE "%s: Write Protect is %s\n", name, sdkp->write_prot ? "on" : "off");
    printk(KERN_DEBUG "%s: Mode Sense: %02x %02x %02x %02x\n", name, buffer[0], buffer[1], buffer[2], buffer[3]);
}

void ReadCacheType(scsi_disk* sdkp, const char* name, unsigned char* buffer) {
    static const char* const types[] = {"write through", "none", "write back", "write back, no read (daft)"};
    int n = ModeSense(sdkp, 8, buffer, 128);
    // Header byte 3 is the length of the block descriptors that precede the page. With the common
    // 8-byte descriptor the page starts at 4 + 8 = 12.
    int offset = n >= 4 ? 4 + buffer[3] : 0;
    // The length test comes before the page code is read, so a large descriptor length cannot lead
    // past the returned bytes: offset 12 needs at least 15. The mask removes the flag bits that
    // share the byte with the page code.
    if (n < 4 || offset + 3 > n || (buffer[offset] & 0x3f) != 8) {
        printk(KERN_ERR "%s: asking for cache data failed\n", name);
        printk(KERN_ERR "%s: assuming drive cache: write through\n", name);
        sdkp->WCE = 0;
        sdkp->RCD = 0;
        return;
    }
    // Byte 2 of the caching page holds both flags: bit 2 for the write cache, bit 0 for disabling
    // the read cache.
    sdkp->WCE = (buffer[offset + 2] & 0x04) != 0;
    sdkp->RCD = (buffer[offset + 2] & 0x01) != 0;
    // WCE supplies the high bit of the table index: WCE 1 and RCD 0 select entry 2, "write back".
    printk(KERN_NOTICE "SCSI device %s: drive cache: %s\n", name, types[sdkp->RCD + 2 * sdkp->WCE]);
}

// Queries the device afresh and publishes the result to the gendisk. It returns 0 even when the
// device is offline or memory is short, in which case the old values stay.
int SdRevalidate(struct gendisk* disk) {
    scsi_disk* sdkp = SdOf(disk);
    if (!sdkp || !scsi_device_online(sdkp->device)) return 0;
    // One buffer serves all the queries in turn, the largest of which reads 128 bytes; __GFP_DMA
    // keeps it reachable for adapters with limited addressing.
    auto* buffer = static_cast<unsigned char*>(kmalloc(512, GFP_KERNEL | __GFP_DMA));
    if (!buffer) {
        printk(KERN_WARNING "(sd_revalidate_disk:) Memory allocation failure.\n");
        return 0;
    }
    // SpinupDisk only ever clears this flag, so it must be set before the test or a newly inserted
    // medium would go unnoticed.
    sdkp->media_present = 1;
    sdkp->WCE = 0;
    sdkp->RCD = 0;
    SpinupDisk(sdkp, disk->disk_name);
    if (sdkp->media_present) {
        ReadCapacity(sdkp, disk->disk_name, buffer);
        ReadWriteProtect(sdkp, disk->disk_name, buffer);
        ReadCacheType(sdkp, disk->disk_name, buffer);
    }
    // Request checks in SdInitCommand use the gendisk's capacity, so new limits take effect here.
    set_capacity(disk, sdkp->capacity);
    kfree(buffer);
    return 0;
}

void SyncCache(scsi_device* sdp) {
    // A zero block address and zero count cover the whole medium.
    static const unsigned char cdb[10] = {SYNCHRONIZE_CACHE, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // The caller gets no result; a failed flush is only logged.
    int result = ScsiExecute(sdp, cdb, 10, nullptr, 0, DMA_NONE, 20 * HZ, kSdMaxRetries, nullptr);
    if (result)
        printk(KERN_WARNING "FAILED\n  status = %x, message = %02x, host = %d, driver = %02x\n  ",
               status_byte(result), msg_byte(result), host_byte(result), driver_byte(result));
}

void SdRwIntr(struct scsi_cmnd* cmd) {
    int result = cmd->result;
    unsigned xfer = cmd->request_bufflen;
    // Number of bytes reported as done: none on error, unless the sense data below says otherwise.
    unsigned good = result ? 0 : xfer;
    if ((driver_byte(result) & DRIVER_SENSE) && ScsiSenseIsFixed(cmd->sense_buffer)) {
        switch (cmd->sense_buffer[2] & 0x0f) {
        case RECOVERED_ERROR:
        case NO_SENSE:
            // The device recovered by itself or had nothing to report, so the data is complete
            // despite the non-zero result.
            good = xfer;
            break;
        case ILLEGAL_REQUEST:
            if (cmd->device->use_10_for_rw && (cmd->cmnd[0] == READ_10 || cmd->cmnd[0] == WRITE_10))
                cmd->device->use_10_for_rw = 0;
            break;
        default:
            break;
        }
    }
    scsi_io_completion(cmd, good, cmd->device->sector_size ? cmd->device->sector_size : 512);
}

// Fills in the command for a request and returns 1, or returns 0 to refuse it. Passthrough
// requests bring their own command bytes; file-system requests are checked, scaled to device
// blocks and encoded here.
int SdInitCommand(struct scsi_cmnd* cmd) {
    struct request* rq = cmd->request;
    scsi_device* sdp = cmd->device;
    enum dma_data_direction dir;
    int timeout;
    if (rq->flags & REQ_BLOCK_PC) {
        std::memcpy(cmd->cmnd, rq->cmd, sizeof(cmd->cmnd));
        cmd->cmd_len = static_cast<unsigned char>(rq->cmd_len);
        // A read direction with no data, as for TEST UNIT READY, becomes DMA_NONE.
        dir = rq_data_dir(rq) == WRITE ? DMA_TO_DEVICE : rq->data_len ? DMA_FROM_DEVICE : DMA_NONE;
        cmd->transfersize = rq->data_len;
        cmd->allowed = kSdPassthroughRetries;
        timeout = rq->timeout ? static_cast<int>(rq->timeout) : kSdTimeout;
    } else if (rq->flags & REQ_CMD) {
        struct gendisk* disk = rq->rq_disk;
        u64 block = rq->sector;
        u64 count = rq->nr_sectors;
        // Request and capacity are both in 512-byte sectors here, so this test must stay ahead of
        // the scaling below.
        if (!disk || !scsi_device_online(sdp) || block + count > get_capacity(disk) || !count) return 0;
        u32 ssize = sdp->sector_size ? sdp->sector_size : 512;
        if (ssize > 512) {
            u64 per = ssize / 512;
            // For 4096-byte blocks per is 8: sector 80 with 16 sectors becomes block 10 with 2
            // blocks, while sector 81 is refused because it starts inside a block.
            if (block % per || count % per) {
                printk(KERN_ERR "sd: Bad block number requested");
                return 0;
            }
            block /= per;
            count /= per;
        }
        // The 10-byte command has a 16-bit block count; the limit applies to the 16-byte form as
        // well.
        if (count > 0xffff) return 0;
        std::memset(cmd->cmnd, 0, sizeof(cmd->cmnd));
        if (rq_data_dir(rq) == WRITE) {
            if (!sdp->writeable) return 0;
            dir = DMA_TO_DEVICE;
        } else {
            dir = DMA_FROM_DEVICE;
        }
        // The block number is in device blocks by now, so a disk with 4096-byte blocks needs the
        // long form only beyond eight times as many sectors.
        if (block > 0xffffffffULL) {
            cmd->cmnd[0] = dir == DMA_TO_DEVICE ? WRITE_16 : READ_16;
            // Most significant byte first: the shift runs from 56 down to 0.
            for (int i = 0; i < 8; ++i) cmd->cmnd[2 + i] = static_cast<unsigned char>(block >> (56 - 8 * i));
            for (int i = 0; i < 4; ++i) cmd->cmnd[10 + i] = static_cast<unsigned char>(count >> (24 - 8 * i));
            cmd->cmd_len = 16;
        } else {
            cmd->cmnd[0] = dir == DMA_TO_DEVICE ? WRITE_10 : READ_10;
            for (int i = 0; i < 4; ++i) cmd->cmnd[2 + i] = static_cast<unsigned char>(block >> (24 - 8 * i));
            cmd->cmnd[7] = static_cast<unsigned char>(count >> 8);
            cmd->cmnd[8] = static_cast<unsigned char>(count);
            cmd->cmd_len = 10;
        }
        cmd->request_bufflen = cmd->bufflen = static_cast<unsigned>(count * ssize);
        cmd->transfersize = ssize;
        // The least number of bytes that must move for the command to count as successful; here it
        // is the full length.
        cmd->underflow = static_cast<unsigned>(count * ssize);
        cmd->allowed = kSdMaxRetries;
        timeout = kSdTimeout;
    } else {
        return 0;
    }
    cmd->sc_data_direction = dir;
    cmd->timeout_per_command = timeout;
    cmd->done = SdRwIntr;
    return 1;
}

// Success keeps the reference from SdGet until SdRelease; every refusal after that call goes
// through error_out to drop it.
int SdOpen(struct inode* inode, struct file* filp) {
    struct gendisk* disk = inode->i_bdev->bd_disk;
    scsi_disk* sdkp = SdGet(disk);
    if (!sdkp) return -ENXIO;
    scsi_device* sdev = sdkp->device;
    int retval = -ENXIO;
    // Sleeps while error recovery is running on the host and fails if the device came out of it
    // offline.
    if (!scsi_block_when_processing_errors(sdev)) goto error_out;
    retval = -ENOMEDIUM;
    // O_NDELAY lets a program open an empty drive, for instance to send it ioctls.
    if (sdev->removable && !sdkp->media_present && !(filp->f_flags & O_NDELAY)) goto error_out;
    retval = -EROFS;
    if (sdkp->write_prot && (filp->f_mode & FMODE_WRITE)) goto error_out;
    retval = -ENXIO;
    if (!scsi_device_online(sdev)) goto error_out;
    // The old count is tested, so the medium is locked only on the change from 0 to 1.
    if (!sdkp->openers++ && sdev->removable) {
        if (scsi_block_when_processing_errors(sdev)) scsi_set_medium_removal(sdev, SCSI_REMOVAL_PREVENT);
    }
    return 0;
error_out:
    SdPut(sdkp);
    return retval;
}

int SdRelease(struct inode* inode, struct file*) {
    // No new reference is taken: the one from SdOpen is still held and is dropped at the end.
    scsi_disk* sdkp = SdOf(inode->i_bdev->bd_disk);
    if (!sdkp) return 0;
    scsi_device* sdev = sdkp->device;
    if (!--sdkp->openers && sdev->removable) {
        if (scsi_block_when_processing_errors(sdev)) scsi_set_medium_removal(sdev, SCSI_REMOVAL_ALLOW);
    }
    SdPut(sdkp);
    return 0;
}

int SdIoctl(struct inode* inode, struct file* filp, unsigned cmd, unsigned long arg) {
    struct block_device* bdev = inode->i_bdev;
    struct gendisk* disk = bdev->bd_disk;
    scsi_disk* sdkp = SdOf(disk);
    if (!sdkp) return -ENXIO;
    scsi_device* sdp = sdkp->device;
    void __user* p = reinterpret_cast<void __user*>(arg);
    if (!scsi_block_when_processing_errors(sdp) || !scsi_device_online(sdp)) return -ENODEV;
    if (cmd == HDIO_GETGEO) {
        if (!p) return -EINVAL;
        // The default geometry is 64 heads and 32 sectors, so a cylinder has 2048 sectors and the
        // shift by 11 gives the cylinder count. A host template with bios_param may replace these
        // values.
        int info[4] = {0x40, 0x20, static_cast<int>(sdkp->capacity >> 11), 0};
        if (sdp->host->hostt->bios_param)
            sdp->host->hostt->bios_param(sdp, bdev, sdkp->capacity, info);
        else
            scsicam_bios_param(bdev, sdkp->capacity, info);
        struct hd_geometry geo;
        geo.heads = static_cast<unsigned char>(info[0]);
        geo.sectors = static_cast<unsigned char>(info[1]);
        geo.cylinders = static_cast<unsigned short>(info[2]);
        geo.start = static_cast<unsigned long>(get_start_sect(bdev));
        return copy_to_user(p, &geo, sizeof(geo)) ? -EFAULT : 0;
    }
    switch (cmd) {
    case SCSI_IOCTL_GET_IDLUN:
    case SCSI_IOCTL_GET_BUS_NUMBER:
        return scsi_ioctl(sdp, static_cast<int>(cmd), p);
    default: {
        int error = scsi_cmd_ioctl(filp, disk, cmd, p);
        // -ENOTTY means the block-layer handler does not know the command, so the SCSI one gets it
        // next; any other answer is final.
        if (error != -ENOTTY) return error;
    }
    }
    return scsi_ioctl(sdp, static_cast<int>(cmd), p);
}

int SdRevalidateOp(struct gendisk* disk) {
    // The reference keeps the scsi_disk and the device alive while the queries sleep.
    scsi_disk* sdkp = SdGet(disk);
    if (!sdkp) return -ENXIO;
    SdRevalidate(disk);
    SdPut(sdkp);
    return 0;
}

void SdShutdown(struct device* dev) {
    auto* sdkp = static_cast<scsi_disk*>(dev_get_drvdata(dev));
    if (!sdkp) return;
    // A write-through cache holds nothing that is not already on the medium, so no flush is
    // needed.
    if (sdkp->WCE) {
        printk(KERN_NOTICE "Synchronizing SCSI cache for disk %s: \n", sdkp->disk->disk_name);
        SyncCache(sdkp->device);
    }
}

struct block_device_operations g_sd_fops = {
    SdOpen, SdRelease, SdIoctl, nullptr, nullptr, nullptr, SdRevalidateOp, nullptr,
};

// Declared ahead because the template names these functions while SdProbe stores the template's
// address.
int SdProbe(struct device* dev);
int SdRemove(struct device* dev);
void SdRescan(struct device* dev);

struct scsi_driver g_sd_template = {
    nullptr,
    {"sd", nullptr, nullptr, SdProbe, SdRemove, SdShutdown, nullptr, nullptr},
    SdInitCommand,
    SdRescan,
    nullptr,
};

// Builds the disk in dependency order: allocations, identity, the back pointer, the device
// queries, and add_disk last, since the disk can be opened from then on.
int SdProbe(struct device* dev) {
    scsi_device* sdp = to_scsi_device(dev);
    if (sdp->type != TYPE_DISK && sdp->type != TYPE_MOD && sdp->type != TYPE_RBC) return -ENODEV;
    auto* sdkp = static_cast<scsi_disk*>(kmalloc(sizeof(scsi_disk), GFP_KERNEL));
    if (!sdkp) return -ENOMEM;
    std::memset(static_cast<void*>(sdkp), 0, sizeof(*sdkp));
    struct gendisk* gd = alloc_disk(kSdMinors);
    if (!gd) {
        kfree(sdkp);
        return -ENOMEM;
    }
    // Taken after both allocations have succeeded, so the failure paths above have no index to
    // give back.
    u32 index = TakeIndex();
    sdkp->driver = &g_sd_template;
    sdkp->device = sdp;
    sdkp->disk = gd;
    sdkp->index = index;
    sdkp->refs = 1;
    if (!sdp->timeout) sdp->timeout = kSdTimeout;
    gd->major = kSdMajors[(index & 0xf0) >> 4];
    // Index 17 selects major 65 and first minor 16. Index 256 wraps round to major 8, and its
    // higher bits move it to minor 256.
    gd->first_minor = static_cast<int>(((index & 0xf) << 4) | (index & 0xfff00));
    gd->minors = kSdMinors;
    gd->fops = &g_sd_fops;
    snprintf(gd->disk_name, sizeof(gd->disk_name), "%s", DiskName(index).c_str());
    // Must precede SdRevalidate, which finds the scsi_disk through this pointer and would
    // otherwise return without querying anything.
    gd->private_data = &sdkp->driver;
    SdRevalidate(gd);
    gd->driverfs_dev = &sdp->sdev_gendev;
    gd->flags = GENHD_FL_DRIVERFS | (sdp->removable ? GENHD_FL_REMOVABLE : 0);
    gd->queue = sdp->request_queue;
    dev_set_drvdata(dev, sdkp);
    add_disk(gd);
    printk(KERN_NOTICE "Attached scsi %sdisk %s at scsi%d, channel %d, id %d, lun %d\n",
           sdp->removable ? "removable " : "", gd->disk_name, sdp->host->host_no, sdp->channel, sdp->id, sdp->lun);
    return 0;
}

// Takes the disk out of use first, then flushes its cache while the device is still attached, and
// drops the probe reference last. If the disk is still open, the final SdPut frees it.
int SdRemove(struct device* dev) {
    auto* sdkp = static_cast<scsi_disk*>(dev_get_drvdata(dev));
    del_gendisk(sdkp->disk);
    SdShutdown(dev);
    if (!--sdkp->refs) SdFree(sdkp);
    return 0;
}

void SdRescan(struct device* dev) {
    auto* sdkp = static_cast<scsi_disk*>(dev_get_drvdata(dev));
    if (sdkp) SdRevalidateOp(sdkp->disk);
}
}  // namespace

void SdRegister() {
    delete g_indexes;
    g_indexes = nullptr;
    // Majors are claimed before the driver is registered because registration can probe existing
    // devices at once.
    for (unsigned char major : kSdMajors) BlockRegisterMajorInternal(major, "sd");
    scsi_register_driver(&g_sd_template.gendrv);
}

}  // namespace sim::detail
