// Boot and halt of the services beyond memory, clock, bus and contexts.
#include "state.h"

namespace sim::detail {
void BootHooks() {
    ProcBoot();
    ModulesReset();
    UmhReset();
    MiscReset();
}
void HaltHooks() {
    ProcHalt();
    ModulesReset();
    UmhReset();
    MiscReset();
}
}  // namespace sim::detail
