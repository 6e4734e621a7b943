// What zdraid's tests read of the driver and of the SCSI host it registered, in a
// translation unit of their own (the kernel headers stay away from the test framework).
#ifndef TESTS_ZDRAID_DRIVER_VIEW_H
#define TESTS_ZDRAID_DRIVER_VIEW_H

#include <cstddef>
#include <cstdint>

struct scsi_cmnd;

namespace zd::test::driver {

struct HostLimits {
    bool present = false;
    unsigned max_id = 0, max_lun = 0, max_channel = 0;
    int can_queue = 0;
    unsigned sg_tablesize = 0, max_sectors = 0, max_cmd_len = 0;
    int cmd_per_lun = 0;
};
// The limits of SCSI host `host_no`, as the driver set them.
HostLimits Host(int host_no);

int LogLevel();
uint32_t Flags();
// Whether the driver holds lun 0 of `target` for present.
bool Present(uint32_t target);
// The driver's copy of its parameters after clamping.
struct Params {
    int cmd_q_depth, tag_q_depth, max_xfer;
    unsigned smart_poll_interval;
};
Params ClampedParams();
// The driver's shut-down hook of the PCI function in `slot`, as system shut-down calls it.
void ShutdownHook(int slot);
// The driver's scan for the mailbox from `start` over at most `words` words.
int ScanForMailbox(const void* start, uint32_t words);
const void* ScanMarker();
// The end of the module's image as the kernel describes it.
const void* ImageEnd();
// Formats with the driver's levelled print.
void Print(int level, const char* text);
// The geometry the driver answers for a capacity: heads, sectors, cylinders.
void Geometry(uint64_t capacity, int geom[3]);

// Sends a command to a SCSI device as the midlayer's own requests go (process context);
// the command's result, or -1 when there is no such device.
int SendCommand(int host, int channel, int id, int lun, const uint8_t* cdb, unsigned cdb_len, void* buffer,
                unsigned bytes, bool to_device = false);

// The tick timer's function, called as the timer would call it.
void Tick();
// An interrupt of adapter 0 as a family handler reports it while the core is linked.
void Interrupt();
// Holds (true) or lets go (false) the request tasklet: queued requests wait meanwhile.
void HoldRequestTasklet(bool hold);
// Counts the driver's completions (scsi_done) of `cmd` from now on, passing them on; the count
// since the last call.
void WatchScsiDone(struct scsi_cmnd* cmd);
int ScsiDoneCalls();

// Kernel memory for records the core hands the driver (low memory, directly mapped).
void* KernelAlloc(size_t bytes);
void KernelFree(void* p);
// A page of low or high memory; its physical address; bytes in and out of it.
void* AllocPage(bool high);
void FreePage(void* page);
uint64_t PagePhysical(void* page);
// A low-memory page's address in the kernel's direct map.
void* PageAddress(void* page);
void PageWrite(void* page, uint32_t offset, const void* data, uint32_t n);
void PageRead(void* page, uint32_t offset, void* data, uint32_t n);
// A vmalloc area's address (the driver's virtual memory id reaches it directly).
void* VirtualAlloc(size_t bytes);
void VirtualFree(void* p);
// The physical address behind a vmalloc address.
uint64_t VirtualPhysical(const void* p);

}  // namespace zd::test::driver

#endif
