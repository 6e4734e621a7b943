// Arrays put on blank drive images by a set-up boot: the core started through the bench over a
// controller and drives on the image files a later boot of the machine plugs again, the disks
// made member disks and the arrays created through the configuration device as the management
// library does, then the caches written back and the core shut down, so that the images hold
// the configuration when the boot ends.  The boot runs in a child process of its own.
#ifndef ZD_ARRAY_SETUP_H
#define ZD_ARRAY_SETUP_H

#include <sim/hw/controller.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zd::test {

// One array to create: its type (QM_RAID10N ...), raid sets x elements per set over the drives
// on `ports` (set by set), `megabytes` of capacity, creation flags (QM_CREATE_*) and cache mode
// (QM_LD_CACHE_*).
struct SetupArray {
    uint32_t type;
    uint32_t first, second;
    std::vector<int> ports;
    uint64_t megabytes;
    uint32_t flags = 0;
    uint32_t cache = 0;
};

// Where an element of a made array keeps its data: the drive's port and its user data extent.
struct SetupElement {
    int port;
    uint64_t userStart, sectors;
};

// An array as the set-up boot left it.
struct MadeArray {
    uint32_t slot;
    uint64_t id;
    uint64_t capacity;  // sectors
    uint32_t first, second;
    std::vector<SetupElement> elements;  // set by set, element by element
};

// One ZA0241-family controller `controller` at PCI slot 1 with drives of `driveSectors` on
// `ports` over "<dir>/1-<port>.img" (images made blank when missing); every drive is made a
// member disk, then the arrays are created in order.  `made` gets them; false when the boot
// failed (its failures are reported by the test framework).
bool SetUpArrays(const std::string& dir, const sim::hw::ControllerConfig& controller, const std::vector<int>& ports,
                 uint64_t driveSectors, const std::vector<SetupArray>& arrays, std::vector<MadeArray>* made);

}  // namespace zd::test

#endif
