/*
 * Turns the command line into a machine plan in two steps, without creating or opening a file.
 * ParseOptions reads the arguments into an Options and refuses bad values and combinations that do
 * not go together. PlanMachine then fills in what was left out, gives each controller a slot and
 * each disk image a port, and refuses images that repeat or do not fit. Both work on a local copy
 * and hand it over only on success, so a caller that gets false has a message in `error` and an
 * unchanged result. The small parsers and path helpers serve these two steps.
 */
#include "zdsim_options.h"

#include <charconv>
#include <cstddef>
#include <filesystem>
#include <limits>

namespace zdsim {

namespace {
// Longer runs would overflow the nanosecond clock long before anyone waits for them.
constexpr uint64_t kMaxSeconds = 1000000;
// Both limits apply to --disk-size alone, and its error message spells them out, so they change
// together. With 512-byte sectors the upper one is 2^48 * 2^9 = 2^57 bytes, the 128P of the
// message.
constexpr uint64_t kMinDiskBytes = 1ull << 20;
constexpr uint64_t kMaxDiskBytes = (1ull << 48) * kSectorBytes;  // 48-bit LBA

// Accepts plain decimal digits only: from_chars takes no sign or leading blank for an unsigned
// type and reports a number beyond 64 bits as an error.
bool ParseUnsigned(const std::string& text, uint64_t* value) {
    if (text.empty()) return false;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, *value);
    // Without the end check "12x" would pass as 12. In that case `*value` has already been set to
    // 12, so callers must not use it after false.
    return ec == std::errc() && ptr == end;
}

// Matches against ControllerKindName, so the option and the file names share one spelling. A new
// kind must be added to the list in this loop as well, or --controller will not know it. `*kind`
// stays unset on false.
bool ParseController(const std::string& text, ControllerKind* kind) {
    for (ControllerKind k : {ControllerKind::kZa0241, ControllerKind::kZa0241FourPort, ControllerKind::kVr6600}) {
        if (text == ControllerKindName(k)) {
            *kind = k;
            return true;
        }
    }
    return false;
}

// Compares spellings, not files, because images may not exist yet when the plan is made: "a.img"
// and "./a.img" are the same. If either path cannot be made absolute, the texts are compared as
// given.
bool SamePath(const std::string& a, const std::string& b) {
    std::error_code ea, eb;
    const auto pa = std::filesystem::absolute(a, ea).lexically_normal();
    const auto pb = std::filesystem::absolute(b, eb).lexically_normal();
    return ea || eb ? a == b : pa == pb;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
    // An empty directory leaves the name relative; joining with "/" would move it to the file
    // system's root. The test also keeps back() off an empty string.
    if (dir.empty()) return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}
}  // namespace

// The names are more than display text: --controller accepts exactly these, and PlanMachine builds
// them into the EEPROM and flash file names, so a changed name makes an existing card's files go
// unused.
const char* ControllerKindName(ControllerKind kind) {
    switch (kind) {
        case ControllerKind::kZa0241:
            return "za0241";
        case ControllerKind::kZa0241FourPort:
            return "za0241-4";
        case ControllerKind::kVr6600:
            return "vr6600";
    }
    return "?";
}

// PlanMachine fills ports up to this count and ModelConfig gives the same count to the controller
// model, so a planned port exists on the model.
int PortCount(ControllerKind kind) { return kind == ControllerKind::kZa0241 ? 8 : 4; }

// Reads a whole number with an optional binary suffix: "8G" becomes 8 * 2^30 = 8589934592. The
// result must be whole sectors. Zero passes here, so callers set their own lower limit.
bool ParseSize(const std::string& text, uint64_t* bytes) {
    if (text.empty()) return false;
    uint64_t scale = 1;
    std::string digits = text;
    switch (text.back()) {
        case 'K': case 'k': scale = 1ull << 10; break;
        case 'M': case 'm': scale = 1ull << 20; break;
        case 'G': case 'g': scale = 1ull << 30; break;
        case 'T': case 't': scale = 1ull << 40; break;
        default: break;
    }
    // A scale other than 1 means a suffix was found. For "G" alone this leaves an empty text,
    // which ParseUnsigned refuses.
    if (scale != 1) digits.pop_back();
    uint64_t n = 0;
    if (!ParseUnsigned(digits, &n)) return false;
    // Checked before multiplying, as the product would wrap silently. With T the largest n is 2^24
    // - 1, so "16777216T", exactly 2^64, is refused.
    if (n > std::numeric_limits<uint64_t>::max() / scale) return false;
    n *= scale;
    if (n % kSectorBytes != 0) return false;
    *bytes = n;
    return true;
}

// Only the program name is filled in. Defaults, limits and controller names are written out by
// hand and must be kept in step with the code that applies them.
std::string Usage(const std::string& program) {
    return "usage: " + program + " [options] [disk-image ...]\n"
           "\n"
           "Boots the emulated machine: controllers on its PCI bus, SATA drives over the disk\n"
           "images (created sparse when missing), zdraid and zdcfg loaded, and serves its block\n"
           "nodes under a root directory until SIGTERM or SIGINT (Ctrl-C): ROOT/dev/<disk> sockets\n"
           "for the user-space device layer, ROOT/dev/<disk>.nbd NBD exports of the SCSI disks,\n"
           "ROOT/proc and ROOT/sys listings, the kernel log in ROOT/var/log/kern.log.\n"
           "With --seconds, loads zdraid alone for a while instead and reports what the core and\n"
           "the SCSI host found.\n"
           "\n"
           "  --dir DIR              directory of the default disk images and of the controllers'\n"
           "                         EEPROM and flash files (default ./zd-machine)\n"
           "  --controller KIND      za0241 (8 ports), za0241-4 (4 ports) or vr6600 (4 ports);\n"
           "                         repeat for several, in bus order (default: one za0241)\n"
           "  --serve                serve until SIGTERM or SIGINT (the default)\n"
           "  --daemon               serve detached; returns once the nodes are served\n"
           "                         (pid in ROOT/var/run/zdsim.pid)\n"
           "  --root DIR             the directory standing for \"/\" (default $ZD_ROOT, else\n"
           "                         DIR/root of --dir)\n"
           "  --zdraid PARAMS        zdraid's module parameters, e.g. \"max_xfer=64\" (also for\n"
           "                         the timed run)\n"
           "  --zdcfg PARAMS         zdcfg's module parameters, e.g. \"debug=1\"\n"
           "  --control REQUEST      send a request to the zdsim serving ROOT and print its\n"
           "                         answer; REQUEST is \"pull C:P\" (the drive on port P of\n"
           "                         controller C is pulled out, as a failing member; zdadm's\n"
           "                         \"Ctrl Chan\" column names it) or \"plug C:P\" (the pulled\n"
           "                         drive goes back in)\n"
           "  --seconds N            the timed run: virtual run time after the core's start-up\n"
           "  --seed N               seed of the machine and the core (default 1)\n"
           "  --disk-size SIZE       size of images created now, e.g. 8G (default 4G)\n"
           "  --memory SIZE          the machine's memory, 64M to 3G in steps of 4M\n"
           "                         (default 512M)\n"
           "  --fast                 let virtual time jump instead of following the wall clock\n"
           "  --no-drive-latency     drives take no command or media time (for benchmarks)\n"
           "  --help                 this text\n"
           "\n"
           "Without disk images, four images zd-disk0.img .. zd-disk3.img in DIR are used.\n"
           "Images go onto the controllers' ports in order.\n";
}

// Reads the arguments from left to right and checks combinations only after the last one, so the
// order of options does not matter. Single-value options given twice keep the last value; images
// and controllers add up. --help does not end the parsing, so a bad option beside it still fails.
bool ParseOptions(const std::vector<std::string>& args, Options* out, std::string* error) {
    Options o;
    bool serve = false;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& arg = args[i];
        if (arg == "--") {  // everything after it names disk images
            o.images.insert(o.images.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        }
        if (arg == "-h") {
            o.help = true;
            continue;
        }
        if (arg.empty() || arg[0] != '-') {
            if (arg.empty()) {
                *error = "an empty disk-image name";
                return false;
            }
            o.images.push_back(arg);
            continue;
        }
        if (arg.compare(0, 2, "--") != 0) {
            *error = "unknown option " + arg;
            return false;
        }
        std::string name = arg, value;
        bool hasValue = false;
        // Splits at the first "=" only, so "--zdraid=max_xfer=64" gives the value "max_xfer=64".
        if (const size_t eq = arg.find('='); eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            hasValue = true;
        }
        const auto flag = [&]() {
            if (hasValue) *error = name + " takes no value";
            return !hasValue;
        };
        // Uses the text after "=" or else the next argument, whatever it looks like: in "--seconds
        // --fast" the value is "--fast", which the number check then refuses. Advancing `i`,
        // captured by reference, keeps the loop from reading the value again as an option.
        const auto takeValue = [&]() {
            if (hasValue) return true;
            if (i + 1 >= args.size()) {
                *error = name + " needs a value";
                return false;
            }
            value = args[++i];
            return true;
        };
        if (name == "--help") {
            if (!flag()) return false;
            o.help = true;
        } else if (name == "--fast") {
            if (!flag()) return false;
            o.fast = true;
        } else if (name == "--no-drive-latency") {
            if (!flag()) return false;
            o.drive_latency = false;
        } else if (name == "--serve") {
            if (!flag()) return false;
            // Serving is the default, so this is kept only to detect conflicts with --seconds and
            // --control; it is not stored in Options.
            serve = true;
        } else if (name == "--daemon") {
            if (!flag()) return false;
            serve = true;
            o.daemon = true;
        } else if (name == "--root") {
            if (!takeValue()) return false;
            if (value.empty()) {
                *error = "--root needs a directory";
                return false;
            }
            o.root = value;
        } else if (name == "--zdraid") {
            if (!takeValue()) return false;
            o.zdraid_params = value;
        } else if (name == "--control") {
            if (!takeValue()) return false;
            if (value.empty()) {
                *error = "--control needs a request, e.g. \"pull 0:1\"";
                return false;
            }
            o.control = value;
        } else if (name == "--zdcfg") {
            if (!takeValue()) return false;
            o.zdcfg_params = value;
        } else if (name == "--dir") {
            if (!takeValue()) return false;
            if (value.empty()) {
                *error = "--dir needs a directory";
                return false;
            }
            o.dir = value;
        } else if (name == "--controller") {
            if (!takeValue()) return false;
            ControllerKind kind;
            if (!ParseController(value, &kind)) {
                *error = "unknown controller '" + value + "' (za0241, za0241-4 or vr6600)";
                return false;
            }
            if (o.controllers.size() >= kMaxControllers) {
                *error = "at most " + std::to_string(kMaxControllers) + " controllers";
                return false;
            }
            o.controllers.push_back(kind);
        } else if (name == "--seconds") {
            if (!takeValue()) return false;
            // A flag of its own, since 0 seconds is a valid timed run: start up, report and stop.
            o.timed = true;
            if (!ParseUnsigned(value, &o.seconds) || o.seconds > kMaxSeconds) {
                *error = "--seconds needs a whole number from 0 to " + std::to_string(kMaxSeconds);
                return false;
            }
        } else if (name == "--seed") {
            if (!takeValue()) return false;
            if (!ParseUnsigned(value, &o.seed)) {
                *error = "--seed needs a whole number";
                return false;
            }
        } else if (name == "--disk-size") {
            if (!takeValue()) return false;
            uint64_t bytes = 0;
            if (!ParseSize(value, &bytes) || bytes < kMinDiskBytes || bytes > kMaxDiskBytes) {
                *error = "--disk-size needs a size of whole sectors from 1M to 128P, e.g. 8G";
                return false;
            }
            o.disk_sectors = bytes / kSectorBytes;
        } else if (name == "--memory") {
            if (!takeValue()) return false;
            uint64_t bytes = 0;
            if (!ParseSize(value, &bytes) || bytes < (64ull << 20) || bytes > (3ull << 30) || bytes % (4u << 20) != 0) {
                *error = "--memory needs a size from 64M to 3G in steps of 4M, e.g. 1G";
                return false;
            }
            o.memory_bytes = bytes;
        } else {
            *error = "unknown option " + name;
            return false;
        }
    }
    // A request needs only the root, which PlanMachine takes from --root or derives from --dir;
    // options that shape a new machine would have no effect on the one already running.
    if (!o.control.empty() && (o.timed || serve || !o.images.empty() || !o.controllers.empty() ||
                               !o.zdraid_params.empty() || !o.zdcfg_params.empty())) {
        *error = "--control talks to a serving zdsim; it goes only with --root and --dir";
        return false;
    }
    if (o.timed && serve) {
        *error = "--seconds is the timed run; it does not go with --serve or --daemon";
        return false;
    }
    if (o.fast && !o.timed) {
        *error = "--fast goes with --seconds: a served machine follows the wall clock";
        return false;
    }
    // --zdraid is not refused here, because the timed run loads zdraid with those parameters too.
    if (o.timed && (!o.root.empty() || !o.zdcfg_params.empty())) {
        *error = "--root and --zdcfg are for serving, not for the timed run";
        return false;
    }
    *out = o;
    return true;
}

// Takes the environment's root as an argument instead of reading it, so the result depends on the
// inputs and, for comparing image paths, the current directory.
bool PlanMachine(const Options& options, MachinePlan* plan, std::string* error, const char* root_env) {
    MachinePlan p;
    p.dir = options.dir;
    p.timed = options.timed;
    p.daemon = options.daemon;
    p.zdraid_params = options.zdraid_params;
    p.zdcfg_params = options.zdcfg_params;
    // The option wins over the environment, and the environment over the directory's own "root".
    // An empty variable counts as unset.
    if (!options.root.empty())
        p.root = options.root;
    else if (root_env != nullptr && root_env[0] != 0)
        p.root = root_env;
    else
        p.root = JoinPath(p.dir, "root");
    p.disk_sectors = options.disk_sectors;
    p.memory_bytes = options.memory_bytes;
    p.seconds = options.seconds;
    p.seed = options.seed;
    p.fast = options.fast;
    p.drive_latency = options.drive_latency;

    std::vector<ControllerKind> kinds = options.controllers;
    if (kinds.empty()) kinds.push_back(ControllerKind::kZa0241);
    bool masterGiven = false;
    for (size_t i = 0; i < kinds.size(); i++) {
        PlannedController c;
        c.kind = kinds[i];
        c.slot = static_cast<int>(i) + 1;
        // Counts all planned controllers, including the VR6600 ones that get no files.
        c.adapter_count = static_cast<uint16_t>(kinds.size());
        c.bios_master = false;
        // A VR6600 keeps empty file names, which the steps that prepare and lock files skip, and
        // is never master. For vr6600 then za0241, slot 2 is the master and uses
        // slot2-za0241.eeprom.
        if (c.kind != ControllerKind::kVr6600) {
            // The files carry the card's identity: a different kind in the slot is another card.
            const std::string stem = "slot" + std::to_string(c.slot) + "-" + ControllerKindName(c.kind);
            c.eeprom_file = JoinPath(p.dir, stem + ".eeprom");
            c.flash_file = JoinPath(p.dir, stem + ".flash");
            // The BIOS makes the first card it finds the master.
            c.bios_master = !masterGiven;
            masterGiven = true;
        }
        p.controllers.push_back(c);
    }

    std::vector<std::string> images = options.images;
    if (images.empty())
        for (size_t i = 0; i < kDefaultDiskCount; i++)
            images.push_back(JoinPath(p.dir, "zd-disk" + std::to_string(i) + ".img"));

    // `controller` is an index into the plan's controllers, one less than the slot, and
    // PlugHardware uses it to find the model. Six images on za0241-4 and za0241 take ports 0 to 3
    // of the first and 0 and 1 of the second.
    size_t controller = 0;
    int port = 0;
    for (const std::string& image : images) {
        while (controller < p.controllers.size() && port >= PortCount(p.controllers[controller].kind)) {
            controller++;
            port = 0;
        }
        // Reached when the last controller is full: a ninth image on one za0241 finds port 8 of 8
        // and moves past the end.
        if (controller >= p.controllers.size()) {
            int ports = 0;
            for (const PlannedController& c : p.controllers) ports += PortCount(c.kind);
            *error = std::to_string(images.size()) + " disk images but only " + std::to_string(ports) +
                     " ports on the controllers";
            return false;
        }
        // Two drives over one image would overwrite each other's data. The file locks would also
        // collide, since each entry is opened and locked separately, and the message would blame
        // another machine.
        for (const PlannedDrive& d : p.drives) {
            if (SamePath(d.image, image)) {
                *error = "disk image " + image + " given twice";
                return false;
            }
        }
        p.drives.push_back({controller, port, image});
        port++;
    }
    *plan = p;
    return true;
}

}  // namespace zdsim
