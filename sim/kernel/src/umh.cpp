// call_usermodehelper: recorded, and carried out by a handler in a process context of its own.
#include <cstring>
#include <regex>
#include <string>

#include "state.h"

#include <linux/completion.h>
#include <linux/kmod.h>
#include <linux/sched.h>

namespace sim::detail {
// Records requests to start user programs and carries each out in a new context, using the
// installed handler or, without one, a built-in that understands a single shell command form.
// call_usermodehelper_keys stores the record first, then starts the context and, if asked to wait,
// sleeps on a completion until the status is set. The records and the handler are shared by all
// callers and last until UmhReset.
int ProcWriteInPlace(const std::string& path, std::string_view data);
namespace {
std::vector<UserModeHelperCall>* g_calls = nullptr;
std::function<int(const UserModeHelperCall&)>* g_handler = nullptr;

std::vector<UserModeHelperCall>& Calls() {
    if (!g_calls) g_calls = new std::vector<UserModeHelperCall>();
    return *g_calls;
}

// Copies the strings because the helper may run after the caller has returned. A null array gives
// an empty list.
std::vector<std::string> Strings(char** v) {
    std::vector<std::string> out;
    for (; v && *v; ++v) out.emplace_back(*v);
    return out;
}
}  // namespace

void UmhReset() {
    delete g_calls;
    g_calls = nullptr;
    delete g_handler;
    g_handler = nullptr;
}
}  // namespace sim::detail

using namespace sim::detail;

namespace sim {

// For "echo 1 > /proc/x" this writes "1\n" and returns 0 if both bytes were taken, otherwise 1.
// Anything else returns 127, the shell's status for a command not found.
int RunUserModeHelperDefault(const UserModeHelperCall& call) {
    // The one program the drivers start: a shell writing a line to a /proc file.
    static const std::regex echo_to_proc(R"(^\s*echo\s+(.*?)\s*>\s*(/proc/\S+)\s*$)");
    if (call.path == "/bin/sh" && call.argv.size() == 3 && call.argv[1] == "-c") {
        std::smatch m;
        if (std::regex_match(call.argv[2], m, echo_to_proc)) {
            std::string text = m[1].str() + "\n";
            int r = ProcWriteInPlace(m[2].str(), text);
            return r == static_cast<int>(text.size()) ? 0 : 1;
        }
    }
    return 127;
}

void SetUserModeHelperHandler(std::function<int(const UserModeHelperCall&)> handler) {
    delete g_handler;
    g_handler = handler ? new std::function<int(const UserModeHelperCall&)>(std::move(handler)) : nullptr;
}

std::vector<UserModeHelperCall> UserModeHelperCalls() { return Calls(); }

}  // namespace sim

int call_usermodehelper_keys(char* path, char** argv, char** envp, struct key*, int wait) {
    if (!path) return -EINVAL;
    sim::UserModeHelperCall call{path, Strings(argv), Strings(envp), wait, 0};
    // An index is kept rather than a reference, since other calls may grow the vector while this
    // one sleeps.
    size_t index = Calls().size();
    Calls().push_back(call);
    if (wait) CheckMaySleep("call_usermodehelper");
    struct Shared {
        struct completion done;
        int status;
    };
    // Only a waiting caller needs this block, and it frees it after waking, so the helper must not
    // touch it once complete() has been called.
    Shared* shared = wait ? InternalNew<Shared>() : nullptr;
    if (shared) init_completion(&shared->done);
    Context* helper = TryNewContext("khelper", [call, shared] {
        // The handler is looked up when the helper runs, not when the request is made.
        int code = g_handler ? (*g_handler)(call) : sim::RunUserModeHelperDefault(call);
        if (shared) {
            // Builds a wait-style status with the exit code in the second byte: 1 becomes 0x100.
            shared->status = (code & 0xff) << 8;
            complete(&shared->done);
        }
    }, true);
    if (!helper) {
        if (shared) InternalFree(shared);
        Calls()[index].result = -ENOMEM;
        return -ENOMEM;
    }
    // Without waiting, the recorded result stays 0 whatever the helper returns.
    if (!shared) return 0;
    wait_for_completion(&shared->done);
    int status = shared->status;
    InternalFree(shared);
    Calls()[index].result = status;
    return status;
}

int request_module(const char*, ...) { return -ENOSYS; }
