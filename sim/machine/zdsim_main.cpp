// zdsim: the emulated machine.  It boots the simulated machine, puts the controllers on its
// PCI bus and the drives over disk images on their ports, and then either
//  - serves (the default): loads zdraid and zdcfg and serves the machine's block nodes to
//    user space under a root directory until SIGTERM or SIGINT (zdsim_serve.h), or
//  - runs the timed run (--seconds): loads zdraid, which starts the RAID core through its
//    mailbox and registers the SCSI host, runs the machine for a while and reports what the
//    core found and which SCSI devices and disks the host presented.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "zdsim_control.h"
#include "zdsim_machine.h"
#include "zdsim_options.h"
#include "zdsim_report.h"
#include "zdsim_serve.h"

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

// The process that holds the lock of a file, as /proc/locks shows it ("pid maj:min:inode"),
// named with its program and command line; empty when it cannot be told.
std::string LockHolder(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "";
    char id[64];
    std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream in(line);
        std::string number, kind, advisory, mode, pid, file;
        if (!(in >> number >> kind) || kind == "->" || !(in >> advisory >> mode >> pid >> file)) continue;
        if (kind != "FLOCK" || file != id) continue;
        std::ifstream cmdline("/proc/" + pid + "/cmdline", std::ios::binary);
        std::string args, arg;
        while (std::getline(cmdline, arg, '\0')) args += (args.empty() ? "" : " ") + arg;
        return args.empty() ? "pid " + pid : "pid " + pid + ": " + args;
    }
    return "";
}

// Every image, EEPROM and flash file of the machine, locked for the life of the process that
// holds the descriptors: two machines on one set of files would both write them.  The lock
// is advisory and shared by nothing else; the models open the files on their own.
class MachineFiles {
public:
    ~MachineFiles() { Release(); }
    bool Lock(const zdsim::MachinePlan& plan, std::string* error) {
        std::vector<std::string> paths;
        for (const zdsim::PlannedController& c : plan.controllers) {
            if (!c.eeprom_file.empty()) paths.push_back(c.eeprom_file);
            if (!c.flash_file.empty()) paths.push_back(c.flash_file);
        }
        for (const zdsim::PlannedDrive& d : plan.drives) paths.push_back(d.image);
        for (const std::string& path : paths) {
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                *error = "cannot open " + path + ": " + std::strerror(errno);
                Release();
                return false;
            }
            fds_.push_back(fd);
            while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
                if (errno == EINTR) continue;
                if (errno == EWOULDBLOCK) {
                    const std::string holder = LockHolder(path);
                    *error = path + " is in use by another machine" +
                             (holder.empty() ? std::string() : " (" + holder + ")") +
                             "; stop that machine first or give this one other files";
                } else {
                    *error = "cannot lock " + path + ": " + std::strerror(errno);
                }
                Release();
                return false;
            }
        }
        return true;
    }
    void Release() {
        for (int fd : fds_) ::close(fd);
        fds_.clear();
    }

private:
    std::vector<int> fds_;
};

std::string Describe(const zdsim::MachinePlan& plan) {
    std::string out = "zdsim: ";
    for (size_t i = 0; i < plan.controllers.size(); i++)
        out += std::string(i == 0 ? "" : ", ") + zdsim::ControllerKindName(plan.controllers[i].kind);
    out += " with " + std::to_string(plan.drives.size()) + " disk image" + (plan.drives.size() == 1 ? "" : "s");
    if (plan.timed) {
        out += "; " + std::to_string(plan.seconds) + " s of virtual time after start-up";
        out += plan.fast ? " (fast: virtual time jumps)\n" : " (paced to the wall clock)\n";
    } else {
        out += "; serving under " + plan.root + " until SIGTERM or SIGINT\n";
    }
    for (const zdsim::PlannedDrive& d : plan.drives)
        out += "  slot " + std::to_string(plan.controllers[d.controller].slot) + " port " + std::to_string(d.port) +
               ": " + d.image + "\n";
    return out;
}

// Serving in the foreground, or detached (--daemon): the parent waits until the child says
// the nodes are served, or why not.
int Serve(const std::string& program, const zdsim::MachinePlan& plan) {
    // Only the serving loop's own thread takes these; every thread made from here on inherits
    // the block.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    zdsim::ServeSettings settings;
    settings.root = plan.root;
    settings.zdraid_params = plan.zdraid_params;
    settings.zdcfg_params = plan.zdcfg_params;
    if (!plan.daemon) return zdsim::ServeMachine(plan, settings);

    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        std::perror("zdsim: pipe");
        return 1;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        std::perror("zdsim: fork");
        return 1;
    }
    if (child == 0) {
        ::close(ready[0]);
        // The serving process holds the locks itself, so the holder it shows is the machine.
        MachineFiles files;
        std::string error;
        if (!files.Lock(plan, &error)) {
            const std::string line = error + "\n";
            (void)!::write(ready[1], line.data(), line.size());
            ::_exit(1);
        }
        ::setsid();
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        for (int fd = 0; fd <= 2; fd++) ::dup2(null, fd);
        settings.echo_console = false;
        settings.ready_fd = ready[1];
        ::_exit(zdsim::ServeMachine(plan, settings));
    }
    ::close(ready[1]);
    std::string said;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(ready[0], buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        said.append(buffer, static_cast<size_t>(n));
    }
    ::close(ready[0]);
    while (!said.empty() && said.back() == '\n') said.pop_back();
    if (said == "ok") {
        std::printf("%s: serving under %s (pid %d)\n", program.c_str(), plan.root.c_str(), static_cast<int>(child));
        return 0;
    }
    if (said.empty()) said = "the machine stopped during start-up (see " + plan.root + "/var/log/kern.log)";
    std::fprintf(stderr, "%s: %s\n", program.c_str(), said.c_str());
    ::waitpid(child, nullptr, WNOHANG);
    return 1;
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
    if (!zdsim::PlanMachine(options, &plan, &error, std::getenv("ZD_ROOT"))) {
        std::fprintf(stderr, "%s: %s\n", program.c_str(), error.c_str());
        return 2;
    }
    if (!options.control.empty()) {
        std::string reply;
        const bool ok = zdsim::SendControl(plan.root, options.control, &reply);
        std::fprintf(ok ? stdout : stderr, "%s\n", reply.c_str());
        return ok ? 0 : 1;
    }
    if (!PrepareFiles(plan, &error)) {
        std::fprintf(stderr, "%s: %s\n", program.c_str(), error.c_str());
        return 1;
    }
    // Refusals come before the description of a machine that will not run.
    if (!plan.timed) {
        if (const pid_t other = zdsim::RootServedBy(plan.root); other > 0) {
            std::fprintf(stderr, "%s: zdsim (pid %d) already serves %s\n", program.c_str(), static_cast<int>(other),
                         plan.root.c_str());
            return 1;
        }
    }
    // A detached machine locks its files in the serving process; this one only looks.
    MachineFiles files;
    if (!files.Lock(plan, &error)) {
        std::fprintf(stderr, "%s: %s\n", program.c_str(), error.c_str());
        return 1;
    }
    if (plan.daemon && !plan.timed) files.Release();
    std::fputs(Describe(plan).c_str(), stdout);
    std::fflush(stdout);
    if (!plan.timed) return Serve(program, plan);

    const zdsim::RunReport report = zdsim::RunMachine(plan);
    std::fputs(zdsim::FormatReport(report).c_str(), stdout);
    std::fflush(stdout);
    return report.started ? 0 : 1;
}
