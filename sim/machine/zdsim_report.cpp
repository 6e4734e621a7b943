/*
 * Turns a finished run's record into the plain text printed at its end. FormatReport walks the
 * record's lists in a fixed order and appends to one string, with the small helpers rendering
 * times, identifiers and sizes. Nothing here keeps state or touches the machine, so the result
 * depends on the record alone.
 */
#include "zdsim_report.h"

#include <cinttypes>
#include <cstdio>

namespace zdsim {

namespace {
constexpr uint64_t kSecond = 1000000000ull;
constexpr uint64_t kMicro = 1000ull;

// Takes nanoseconds and cuts, not rounds, to microseconds: 1234567890 gives 1 and 234567, printed
// as "    1.234567". The seconds are padded to five columns.
std::string Stamp(uint64_t t) {
    char b[32];
    std::snprintf(b, sizeof(b), "%5" PRIu64 ".%06" PRIu64, t / kSecond, t % kSecond / kMicro);
    return b;
}

// `width` is a minimum, filled with leading zeros; at 16, the prefix, digits and terminator take
// 19 of the 24 bytes.
std::string Hex(uint64_t v, int width) {
    char b[24];
    std::snprintf(b, sizeof(b), "0x%0*" PRIX64, width, v);
    return b;
}
}  // namespace

// Sectors are 512 bytes, so half their number is KiB: 8388608 sectors are 4194304 KiB, divided
// twice by 1024 to give "4.00 GiB".
std::string FormatCapacity(uint64_t sectors) {
    static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    double v = static_cast<double>(sectors) / 2;  // KiB
    size_t u = 0;
    // The second test keeps `u` inside the table, so larger sizes stay in PiB.
    while (v >= 1024 && u + 1 < sizeof(kUnits) / sizeof(kUnits[0])) {
        v /= 1024;
        u++;
    }
    char b[32];
    std::snprintf(b, sizeof(b), "%.2f %s", v, kUnits[u]);
    return b;
}

std::string FormatReport(const RunReport& r) {
    std::string out;

    // A failed start does not end the report: the sections below still print, with a count of 0
    // for empty lists.
    if (r.started)
        out += "zdraid started the core by " + Stamp(r.startup_time) + " s and ran until " + Stamp(r.end_time) +
               " s of virtual time.\n";
    else
        out += "The core did not start: " + r.failure + "\n";

    out += "\nControllers: " + std::to_string(r.controllers.size()) + "\n";
    for (const ControllerEntry& c : r.controllers) {
        out += "  controller " + std::to_string(c.index) + ": " + c.product + " (" + c.chip + "), " +
               std::to_string(c.ports) + " ports, serial " + Hex(c.serial, 16) + (c.master ? ", master" : "") +
               (c.started ? "" : ", not started") + "\n";
    }

    out += "\nDrives: " + std::to_string(r.drives.size()) + "\n";
    for (const DriveEntry& d : r.drives) {
        out += "  controller " + std::to_string(d.controller) + " port " + std::to_string(d.port) + ": model \"" +
               d.model + "\", serial \"" + d.serial + "\", firmware \"" + d.firmware + "\", " +
               std::to_string(d.sectors) + " sectors (" + FormatCapacity(d.sectors) + "), device id " +
               Hex(d.device_id, 16) + ", " + d.state + "\n";
    }

    out += "\nSCSI devices: " + std::to_string(r.devices.size()) + "\n";
    for (const ScsiDeviceEntry& d : r.devices) {
        out += "  " + d.address + ": type " + std::to_string(d.type) + ", \"" + d.vendor + "\" \"" + d.model +
               "\" \"" + d.rev + "\"" + (d.driver.empty() ? "" : ", " + d.driver) +
               (d.disk.empty() ? "" : " " + d.disk) + "\n";
    }
    out += "\nDisks: " + std::to_string(r.disks.size()) + "\n";
    for (const DiskEntry& d : r.disks)
        out += "  " + d.name + ": " + std::to_string(d.sectors) + " sectors (" + FormatCapacity(d.sectors) + ")" +
               (d.scsi_device.empty() ? "" : ", SCSI device " + d.scsi_device) + "\n";

    for (const std::string& n : r.notes) out += "\nNot used: " + n + "\n";

    // Type 0 is SCSI's direct-access (disk) type; one such device is enough to drop the closing
    // hint.
    bool array = false;
    for (const ScsiDeviceEntry& d : r.devices) array = array || d.type == 0;
    if (!array)
        out += "\nNo arrays are served: arrays are made by the management tools (zdadm) on a serving "
               "machine.\n";
    return out;
}

}  // namespace zdsim
