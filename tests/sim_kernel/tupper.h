// "tupper": a small SCSI upper driver for tests, loaded as a module.  It binds to processor
// devices whose vendor is "RAMPROC ", gives each a disk "tud<n>" under a dynamic major, and
// passes SCSI commands from SG_IO through (nothing else).
#ifndef TESTS_SIM_KERNEL_TUPPER_H
#define TESTS_SIM_KERNEL_TUPPER_H

#include <string>
#include <vector>

namespace tupper {

struct State {
    int major = 0;
    int probes = 0;         // probe calls (bound or not)
    int bound = 0;          // devices bound now
    int removes = 0;
    int revalidates = 0;    // capacity reads through scsi_wait_req
    std::vector<int> results;  // result of every completed command, in order
    int opens = 0, releases = 0;
};

State& state();
void Reset();

}  // namespace tupper

#endif
