// Boot and halt of the optional services.
#include "state.h"

namespace sim::detail {
void BootHooks() {}
void HaltHooks() {}
void ShutdownNotifiers() {}
}  // namespace sim::detail
