// One boot of the emulated machine as zdsim runs it.
#ifndef SIM_MACHINE_ZDSIM_MACHINE_H
#define SIM_MACHINE_ZDSIM_MACHINE_H

#include "zdsim_options.h"
#include "zdsim_report.h"

namespace zdsim {

// Boots the machine in this process, plugs the planned controllers and drives, starts the
// core through its mailbox, runs the planned virtual time and stops the machine again.
// Call once per process: the core keeps its state in globals with load-time values.
RunReport RunMachine(const MachinePlan& plan);

}  // namespace zdsim

#endif
