// Boot and halt of the services beyond memory, clock, bus and contexts.
#include "scsi_internal.h"
#include "state.h"

namespace sim::detail {
void BootHooks() {
    ProcBoot();
    ModulesReset();
    UmhReset();
    MiscReset();
    ScsiReset();
}
void HaltHooks() {
    ProcHalt();
    ModulesReset();
    UmhReset();
    MiscReset();
    ScsiReset();
}
}  // namespace sim::detail
