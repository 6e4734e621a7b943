// The chip code hands every finished ring command to the device I/O entry.  These tests play
// that entry themselves (they take and return the command entries), so the test binary links
// with --wrap on the hand-over and records each completion instead.
#include <cstdint>

#include "chip_rig.h"
#include "qm_kv.h"

extern "C" uint32_t __wrap__Z21QM_KV_CommandCompleteP6QM_IocP10QM_KV_Portj(QM_Ioc* block, QM_KV_Port* port,
                                                                            uint32_t ok) {
    hwchip::CoreShim::Completions().push_back({block, port->PortIndex, ok});
    return 1;
}
