// zdsim's serving mode: the machine boots with zdraid and zdcfg loaded and serves its block
// nodes to user space under a root directory, time paced to the wall clock, until SIGTERM
// or SIGINT.
//
// Under ROOT: dev/<disk> (a Unix socket speaking zd_frames.h, mode 0600) and dev/<disk>.lock
// for every disk the kernel adds; dev/<disk>.nbd (an NBD export named after the disk) for the
// sd disks; proc/scsi/scsi, proc/partitions and sys/bus/scsi/drivers/sd/... kept current;
// var/log/kern.log (the kernel log); var/run/zdsim.pid.
#ifndef SIM_MACHINE_ZDSIM_SERVE_H
#define SIM_MACHINE_ZDSIM_SERVE_H

#include <sys/types.h>

#include <functional>
#include <string>

#include "zdsim_options.h"

namespace zdsim {

struct ServeSettings {
    std::string root;
    std::string zdraid_params;
    std::string zdcfg_params;
    bool echo_console = true;  // the kernel log also on standard error
    // Where the word "ok", or the reason it failed, is written once the nodes are served (the
    // waiting parent of --daemon); -1: none.
    int ready_fd = -1;
};

// Serves until SIGTERM or SIGINT (which the caller blocks in every thread before this call),
// then unloads the drivers, flushes the images, removes sockets and pid file and prints its
// report.  Returns the exit status.  Call once per process.
int ServeMachine(const MachinePlan& plan, const ServeSettings& settings);

// The pid of the live zdsim that serves `root`, or 0.
pid_t RootServedBy(const std::string& root);

// A module that a test build of zdsim loads between zdraid and zdcfg; `prepare` runs before
// the load and returns its parameters.  Declared at namespace scope in that build's sources.
struct ExtraModule {
    ExtraModule(const char* name, std::function<std::string()> prepare);
};

}  // namespace zdsim

#endif
