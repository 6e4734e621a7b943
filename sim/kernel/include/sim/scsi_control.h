// Test controls of the simulated SCSI midlayer and block layer.  Called from the host thread
// while no Run* is in progress (or from kernel code) unless noted.
#ifndef SIM_SCSI_CONTROL_H
#define SIM_SCSI_CONTROL_H

#include <string>
#include <vector>

struct scsi_cmnd;
struct scsi_device;
struct Scsi_Host;

namespace sim::scsi {

// Brings the midlayer up (/proc/scsi, the "sd" disk driver).  It also comes up by itself when a
// driver first allocates a host or registers an upper driver.
void Start();
// Data pages of block requests (disk reads and writes, SG_IO) come from high memory (true) or
// low memory (false, the default).
void SetDataPagesHighmem(bool on);
// The next `count` calls of register_blkdev fail with `err` (a negative errno).
void FailRegisterBlkdev(int err, int count = 1);

enum class EhStep { kAbort, kDeviceReset, kBusReset, kHostReset };
// Calls the host template's handler of `step` for `cmd` as the error handler does: in a process
// context of its own, without the host lock.  Returns the handler's answer (SUCCESS, FAILED),
// or FAILED when the template has no such handler.  Runs the machine from the host thread.
int CallEhHandler(EhStep step, struct scsi_cmnd* cmd);
// Commands of host `host_no` given to its driver and not yet done (timed-out ones included).
std::vector<struct scsi_cmnd*> CommandsInDriver(int host_no);
// A live host, or a device that is neither removed nor being scanned; nullptr when none.
struct Scsi_Host* Host(int host_no);
struct scsi_device* Device(int host, int channel, int id, int lun);
// Runs the bound upper driver's rescan of the device (as a write to its "rescan" attribute).
// -ENXIO when there is no such device or driver.
int Rescan(int host, int channel, int id, int lun);
// The way the data of a command goes, for the commands whose way is fixed (reads, writes,
// INQUIRY, MODE SELECT ...): 1 to the device, -1 from it; 0 for the others (vendor commands,
// commands without data).  SG_IO refuses a transfer the other way.  Any thread.
int DataDirection(unsigned char opcode);

}  // namespace sim::scsi

#endif
