// What one run of the emulated machine found, gathered inside the machine and printed
// after it has stopped.
#ifndef SIM_MACHINE_ZDSIM_REPORT_H
#define SIM_MACHINE_ZDSIM_REPORT_H

#include <cstdint>
#include <string>
#include <vector>

namespace zdsim {

struct LogEntry {
    int level = 4;       // kernel priority 0..7
    uint64_t time = 0;   // virtual nanoseconds since boot
    std::string text;
};

struct ControllerEntry {
    uint32_t index = 0;  // the core's controller number
    std::string product;  // product name of the core's table
    std::string chip;
    uint32_t ports = 0;
    uint64_t serial = 0;
    bool master = false;
    bool started = false;
};

struct DriveEntry {
    uint32_t controller = 0;
    uint32_t port = 0;
    std::string model;
    std::string serial;
    std::string firmware;
    uint64_t sectors = 0;
    uint64_t device_id = 0;
    std::string state;
};

// A device of the SCSI midlayer, as /proc/scsi/scsi lists it.
struct ScsiDeviceEntry {
    std::string address;  // "host:channel:id:lun"
    int type = 0;
    std::string vendor, model, rev;
    std::string driver;  // upper driver bound to it, empty when none
    std::string disk;    // the disk it presents, empty when none
};

struct DiskEntry {
    std::string name;
    uint64_t sectors = 0;
    std::string scsi_device;
};

struct RunReport {
    bool started = false;        // zdraid loaded and the core runs
    std::string failure;         // why not, when it did not
    uint64_t startup_time = 0;   // virtual nanoseconds until zdraid's load returned
    uint64_t end_time = 0;       // virtual nanoseconds at the end of the run
    std::vector<LogEntry> log;
    std::vector<ControllerEntry> controllers;
    std::vector<DriveEntry> drives;
    std::vector<ScsiDeviceEntry> devices;
    std::vector<DiskEntry> disks;
    std::vector<std::string> notes;  // what the machine could not use, and why
};

// The text zdsim prints at the end of a run: the controllers and drives the core set up, the
// SCSI devices and disks the host presented, what could not be used, and a last line when no
// array is served.  (The kernel log went
// to the console as it was written.)
std::string FormatReport(const RunReport& report);
// "4.00 GiB" and the like.
std::string FormatCapacity(uint64_t sectors);

}  // namespace zdsim

#endif
