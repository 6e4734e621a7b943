// zdsim: the emulated machine.  It boots the simulated machine, puts the controllers on its
// PCI bus and the drives over disk images on their ports, starts the RAID core as the host
// driver does (messages 1 to 4 through the mailbox), runs the core's timer for a while and
// reports what the core found.
//
// The host driver (zdraid's Linux side) is not written yet, so the core test bench from
// tests/support plays its part here: its start-up sequence, its service of the core's
// messages and its interrupt delivery are the ones the tests rely on.  When the driver
// arrives, zdsim loads it instead and the bench leaves this program.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "zdsim_machine.h"
#include "zdsim_options.h"
#include "zdsim_report.h"

namespace {

// A file the machine keeps (image, EEPROM, flash) can be opened for writing, created when
// missing; `what` names it in the message.
bool CanKeep(const std::string& path, const std::string& what, std::string* error) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        *error = path + " is a directory, not " + what;
        return false;
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = "cannot open " + path + " (" + what + "): " + std::error_code(errno, std::generic_category()).message();
        return false;
    }
    ::close(fd);
    return true;
}

// The directory for the controllers' files and every image's folder exist, and every image,
// EEPROM and flash file can be opened for writing (the models create missing ones).
bool PrepareFiles(const zdsim::MachinePlan& plan, std::string* error) {
    std::error_code ec;
    std::filesystem::create_directories(plan.dir, ec);
    if (ec) {
        *error = "cannot create " + plan.dir + ": " + ec.message();
        return false;
    }
    for (const zdsim::PlannedController& c : plan.controllers) {
        if (!c.eeprom_file.empty() && !CanKeep(c.eeprom_file, "an EEPROM file", error)) return false;
        if (!c.flash_file.empty() && !CanKeep(c.flash_file, "a flash file", error)) return false;
    }
    for (const zdsim::PlannedDrive& d : plan.drives) {
        const std::filesystem::path parent = std::filesystem::path(d.image).parent_path();
        if (!parent.empty() && (std::filesystem::create_directories(parent, ec), ec)) {
            *error = "cannot create " + parent.string() + ": " + ec.message();
            return false;
        }
        if (!CanKeep(d.image, "a disk image", error)) return false;
    }
    return true;
}

std::string Describe(const zdsim::MachinePlan& plan) {
    std::string out = "zdsim: ";
    for (size_t i = 0; i < plan.controllers.size(); i++)
        out += std::string(i == 0 ? "" : ", ") + zdsim::ControllerKindName(plan.controllers[i].kind);
    out += " with " + std::to_string(plan.drives.size()) + " disk image" + (plan.drives.size() == 1 ? "" : "s");
    out += "; " + std::to_string(plan.seconds) + " s of virtual time after start-up";
    out += plan.fast ? " (fast: virtual time jumps)\n" : " (paced to the wall clock)\n";
    for (const zdsim::PlannedDrive& d : plan.drives)
        out += "  slot " + std::to_string(plan.controllers[d.controller].slot) + " port " + std::to_string(d.port) +
               ": " + d.image + "\n";
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string program = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "zdsim";
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    zdsim::Options options;
    std::string error;
    if (!zdsim::ParseOptions(args, &options, &error)) {
        std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", program.c_str(), error.c_str(), program.c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(zdsim::Usage(program).c_str(), stdout);
        return 0;
    }
    zdsim::MachinePlan plan;
    if (!zdsim::PlanMachine(options, &plan, &error)) {
        std::fprintf(stderr, "%s: %s\n", program.c_str(), error.c_str());
        return 2;
    }
    if (!PrepareFiles(plan, &error)) {
        std::fprintf(stderr, "%s: %s\n", program.c_str(), error.c_str());
        return 1;
    }
    std::fputs(Describe(plan).c_str(), stdout);
    std::fflush(stdout);

    const zdsim::RunReport report = zdsim::RunMachine(plan);
    std::fputs(zdsim::FormatReport(report).c_str(), stdout);
    std::fflush(stdout);
    return report.started ? 0 : 1;
}
