// Requests to a serving zdsim from outside, for a person or a test that plays the hardware's
// part: a drive pulled out of its port (a member failing under its arrays) and plugged back,
// and what the machine's transfer room holds.
// One line per connection on ROOT/var/run/zdsim.ctl; one line answers it, "ok ..." or
// "error: ...".
#ifndef SIM_MACHINE_ZDSIM_CONTROL_H
#define SIM_MACHINE_ZDSIM_CONTROL_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace zdsim {

// The longest request line read; a longer one is refused unread.
constexpr size_t kControlLineMax = 128;

enum class ControlVerb : uint8_t { kPull, kPlug, kRoom };

struct ControlRequest {
    ControlVerb verb = ControlVerb::kPull;
    size_t controller = 0;  // from 0, in bus order (zdadm's "Ctrl" column)
    int port = 0;           // zdadm's "Chan" column
};

// "pull C:P", "plug C:P" or "room" (a trailing line feed is allowed); false with the reason
// otherwise.
bool ParseControl(const std::string& line, ControlRequest* out, std::string* error);

std::string ControlSocketPath(const std::string& root);

// Sends `line` to the zdsim serving `root` and reads its answer into *reply; true when the
// machine answered "ok".
bool SendControl(const std::string& root, const std::string& line, std::string* reply);

}  // namespace zdsim

#endif
