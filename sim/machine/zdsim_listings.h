// The files zdsim keeps under its root for programs that look for disks the way they would on
// a real system: /proc/scsi/scsi, /proc/partitions and the sd driver's entries in /sys.  Pure
// rendering and file writing, free of the machine, so that it can be tested on its own.
#ifndef SIM_MACHINE_ZDSIM_LISTINGS_H
#define SIM_MACHINE_ZDSIM_LISTINGS_H

#include <cstdint>
#include <string>
#include <vector>

namespace zdsim {

struct ListedDevice {
    int host = 0, channel = 0, id = 0, lun = 0;
    std::string vendor, model;  // INQUIRY bytes as they stand
    std::string driver;         // upper driver bound to it ("sd", "zdcfg"), empty when none
    std::string disk;           // name of the disk it presents, empty when none
};

struct ListedDisk {
    std::string name;
    int major = 0, minor = 0;
    uint64_t sectors = 0;  // 512-byte sectors
    std::string scsi_device;  // "H:C:T:L", empty when none
};

struct Listing {
    uint64_t generation = 0;
    std::string proc_scsi;  // the text of /proc/scsi/scsi
    std::vector<ListedDevice> devices;
    std::vector<ListedDisk> disks;
};

// A disk name that may become a file name under dev/: not empty, no "/", no "..", printable.
bool SafeNodeName(const std::string& name);
// "H:C:T:L"
std::string Hctl(const ListedDevice& d);
// The device presenting `disk`, or null.
const ListedDevice* DeviceOf(const Listing& listing, const ListedDisk& disk);
// True for disks of the sd driver: those get NBD exports and appear in /proc/partitions.
bool IsSdDisk(const Listing& listing, const ListedDisk& disk);

// /proc/partitions: the sd disks only, whole disks in 1 KiB blocks.
std::string RenderPartitions(const Listing& listing);
// An INQUIRY text as a sysfs attribute shows it: cut at the first NUL, with a line end.
std::string AttributeText(const std::string& inquiry);

// Writes `text` to `path` whole: into a file beside it, then renamed into place.  False with
// errno set on failure.
bool WriteWhole(const std::string& path, const std::string& text);
// Makes `path` a symbolic link to `target`, replacing what was there in one step.
bool LinkWhole(const std::string& path, const std::string& target);

// Brings every listing file under `root` up to date with `listing`: proc/scsi/scsi,
// proc/partitions and sys/bus/scsi/drivers/sd/<H:C:T:L>/{vendor,model,block} (entries of disks
// gone are removed).  False with a message on the first failure.
bool WriteListings(const std::string& root, const Listing& listing, std::string* error);

}  // namespace zdsim

#endif
