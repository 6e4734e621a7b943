// zdsim's command line and the plan of the machine it describes: which controllers sit on
// the PCI bus, which disk image goes on which port, and where the controllers keep their
// EEPROM and flash files.
#ifndef SIM_MACHINE_ZDSIM_OPTIONS_H
#define SIM_MACHINE_ZDSIM_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

namespace zdsim {

enum class ControllerKind : uint8_t { kZa0241, kZa0241FourPort, kVr6600 };

// At most this many adapters are probed by the host driver.
constexpr size_t kMaxControllers = 4;
constexpr size_t kDefaultDiskCount = 4;
constexpr uint64_t kSectorBytes = 512;
constexpr uint64_t kDefaultMemoryBytes = 512ull << 20;

struct Options {
    std::vector<std::string> images;  // as given; empty: kDefaultDiskCount images in `dir`
    std::string dir = "./zd-machine";
    std::vector<ControllerKind> controllers;  // empty: one 8-port ZA0241
    uint64_t seconds = 5;                      // virtual run time after start-up
    uint64_t seed = 1;
    uint64_t disk_sectors = 0;  // size of images created now; 0: the drive model's default
    uint64_t memory_bytes = kDefaultMemoryBytes;  // the machine's physical memory
    bool fast = false;          // virtual time jumps instead of following the wall clock
    bool drive_latency = true;  // false: drives answer without media or command time
    bool help = false;
    // Serving (the default) or the timed run (--seconds).
    bool timed = false;
    bool daemon = false;       // serve detached
    std::string root;          // --root; empty: $ZD_ROOT, else "root" in `dir`
    std::string zdraid_params;
    std::string zdcfg_params;
    std::string control;       // --control: a request to the zdsim serving the root
};

// Parses argv[1..]; false with a message naming the fault.  Accepts "--name value" and
// "--name=value"; arguments that are not options are disk images.
bool ParseOptions(const std::vector<std::string>& args, Options* out, std::string* error);
std::string Usage(const std::string& program);

// Sizes such as "4096", "512M", "2G", "1T" (bytes; binary multiples), whole sectors only.
bool ParseSize(const std::string& text, uint64_t* bytes);

const char* ControllerKindName(ControllerKind kind);
int PortCount(ControllerKind kind);

struct PlannedController {
    ControllerKind kind;
    int slot;  // PCI slot, from 1 in bus order
    std::string eeprom_file;  // empty for the VR6600, which has none
    std::string flash_file;
    bool bios_master;         // what the BIOS block of a new flash says
    uint16_t adapter_count;   // adapters the BIOS reports
};

struct PlannedDrive {
    size_t controller;  // index into MachinePlan::controllers
    int port;
    std::string image;
};

struct MachinePlan {
    std::string dir;
    std::vector<PlannedController> controllers;
    std::vector<PlannedDrive> drives;
    uint64_t disk_sectors = 0;
    uint64_t memory_bytes = kDefaultMemoryBytes;
    uint64_t seconds = 0;
    uint64_t seed = 1;
    bool fast = false;
    bool drive_latency = true;
    bool timed = false;
    bool daemon = false;
    std::string root;  // serving: the directory standing for "/"
    std::string zdraid_params;
    std::string zdcfg_params;
};

// Lays the images out over the controllers' ports in order (first controller's ports
// first); false when they do not fit.
// `root_env` is $ZD_ROOT (null when unset).
bool PlanMachine(const Options& options, MachinePlan* plan, std::string* error, const char* root_env = nullptr);

}  // namespace zdsim

#endif
