/*
 * Writes a Listing out as the proc and sysfs files a Linux system would show for its SCSI disks,
 * below a chosen root. Disks are joined to devices by their host:channel:id:lun address, and just
 * those driven by "sd" with an acceptable name are listed. Files and links are put in place by
 * rename, so a reader meets the old or the new one, never half of one. Entries of disks no longer
 * listed are removed last.
 */
#include "zdsim_listings.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>

namespace zdsim {

namespace fs = std::filesystem;

// Names end up in paths and in space-separated columns, so slashes, "..", blanks and bytes outside
// printable ASCII are refused.
bool SafeNodeName(const std::string& name) {
    if (name.empty() || name.size() > 64 || name.find('/') != std::string::npos ||
        name.find("..") != std::string::npos)
        return false;
    for (const char c : name)
        if (c < 0x21 || c > 0x7e) return false;
    return true;
}

std::string Hctl(const ListedDevice& d) {
    return std::to_string(d.host) + ":" + std::to_string(d.channel) + ":" + std::to_string(d.id) + ":" +
           std::to_string(d.lun);
}

// Null when the disk names no device or none matches. The pointer leads into listing.devices and
// holds only while that vector is unchanged.
const ListedDevice* DeviceOf(const Listing& listing, const ListedDisk& disk) {
    for (const ListedDevice& d : listing.devices)
        if (!disk.scsi_device.empty() && Hctl(d) == disk.scsi_device) return &d;
    return nullptr;
}

bool IsSdDisk(const Listing& listing, const ListedDisk& disk) {
    const ListedDevice* d = DeviceOf(listing, disk);
    return d != nullptr && d->driver == "sd";
}

std::string RenderPartitions(const Listing& listing) {
    std::string out = "major minor  #blocks  name\n\n";
    for (const ListedDisk& d : listing.disks) {
        if (!IsSdDisk(listing, d) || !SafeNodeName(d.name)) continue;
        char line[160];
        // The table counts 1 KiB blocks while sectors are 512 bytes, so 2048 sectors print as
        // 1024. The 64-character limit on names keeps the line within the buffer.
        std::snprintf(line, sizeof line, "%4d  %4d %10" PRIu64 " %s\n", d.major, d.minor, d.sectors / 2, d.name.c_str());
        out += line;
    }
    return out;
}

std::string AttributeText(const std::string& inquiry) {
    return inquiry.substr(0, inquiry.find('\0')) + "\n";
}

// The temporary file lies beside the target because rename cannot cross file systems. On failure
// errno is saved around the unlink, since WriteListings prints it.
bool WriteWhole(const std::string& path, const std::string& text) {
    const std::string temp = path + ".new";
    FILE* f = std::fopen(temp.c_str(), "w");
    if (f == nullptr) return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (std::fclose(f) != 0 || !written || std::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        errno = err;
        return false;
    }
    return true;
}

// symlink refuses an existing name, so the link is made under a temporary name and renamed over
// the old one. A leftover temporary link is removed first for the same reason.
bool LinkWhole(const std::string& path, const std::string& target) {
    const std::string temp = path + ".new";
    ::unlink(temp.c_str());
    if (::symlink(target.c_str(), temp.c_str()) != 0) return false;
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        errno = err;
        return false;
    }
    return true;
}

bool WriteListings(const std::string& root, const Listing& listing, std::string* error) {
    // Reads errno, so it must be called directly after the step that failed.
    const auto fail = [&](const std::string& what) {
        *error = "cannot write " + what + ": " + std::strerror(errno);
        return false;
    };
    std::error_code ec;
    const std::string proc = root + "/proc", sd = root + "/sys/bus/scsi/drivers/sd";
    fs::create_directories(proc + "/scsi", ec);
    fs::create_directories(sd, ec);
    if (!WriteWhole(proc + "/scsi/scsi", listing.proc_scsi)) return fail(proc + "/scsi/scsi");
    if (!WriteWhole(proc + "/partitions", RenderPartitions(listing))) return fail(proc + "/partitions");

    std::set<std::string> keep;
    for (const ListedDisk& disk : listing.disks) {
        const ListedDevice* d = DeviceOf(listing, disk);
        if (d == nullptr || d->driver != "sd" || !SafeNodeName(disk.name)) continue;
        const std::string entry = sd + "/" + Hctl(*d);
        keep.insert(Hctl(*d));
        fs::create_directories(entry, ec);
        if (!WriteWhole(entry + "/vendor", AttributeText(d->vendor))) return fail(entry + "/vendor");
        if (!WriteWhole(entry + "/model", AttributeText(d->model))) return fail(entry + "/model");
        // Five steps up from the entry's directory reach sys, so the link points to sys/block
        // under the same root.
        if (!LinkWhole(entry + "/block", "../../../../../block/" + disk.name)) return fail(entry + "/block");
    }
    // Reached only when every write succeeded; after an earlier failure the stale entries stay.
    for (const auto& e : fs::directory_iterator(sd, ec))
        if (keep.count(e.path().filename().string()) == 0) fs::remove_all(e.path(), ec);
    return true;
}

}  // namespace zdsim
