// One boot of the emulated machine as zdsim runs it.
#ifndef SIM_MACHINE_ZDSIM_MACHINE_H
#define SIM_MACHINE_ZDSIM_MACHINE_H

#include <memory>
#include <string>
#include <vector>

#include <sim/hw/controller.h>

#include "zdsim_options.h"
#include "zdsim_report.h"

namespace zdsim {

// The controller models on the machine's PCI bus with the drives on their ports.
struct Hardware {
    std::vector<std::unique_ptr<sim::hw::Controller>> models;
};
// Puts the planned controllers on the PCI bus and the drives over their images on the ports
// (machine booted).  An image too small to become a drive is named in `notes` and on
// standard error.
Hardware PlugHardware(const MachinePlan& plan, std::vector<std::string>* notes);

// Boots the machine in this process, plugs the planned controllers and drives, starts the
// core through its mailbox, runs the planned virtual time and stops the machine again.
// Call once per process: the core keeps its state in globals with load-time values.
RunReport RunMachine(const MachinePlan& plan);

}  // namespace zdsim

#endif
