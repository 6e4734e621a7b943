// printk: lines are captured with their priority ("<n>" at the start of a line, 4 when absent;
// text that does not start a line continues the previous one) and, when configured, written
// to a log file and the console.  panic() and BUG() stop the simulated machine.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "state.h"

#include <linux/kernel.h>
#include <linux/sched.h>

namespace sim::detail {
namespace {
constexpr int kDefaultLevel = 4;

// Moves the collected text into the log as one line stamped with the time it ended, not the time
// it began. The caller has already consumed the newline.
void FinishLine() {
    Machine& m = *g_machine;
    LogLine line{m.partial_level, m.partial, g_now};
    if (m.log_file || m.cfg.echo_console) {
        char stamp[48];
        // At one and a half simulated seconds, a level 4 line is stamped "[    1.500000] <4>".
        snprintf(stamp, sizeof(stamp), "[%5llu.%06llu] <%d>", (unsigned long long)(g_now / kSecond),
                      (unsigned long long)(g_now % kSecond / kMicro), line.level);
        if (m.log_file) {
            std::fprintf(m.log_file, "%s%s\n", stamp, line.text.c_str());
            // Flushed per line so the file is complete even if the process aborts right after.
            std::fflush(m.log_file);
        }
        if (m.cfg.echo_console) std::fprintf(stderr, "%s%s\n", stamp, line.text.c_str());
    }
    m.log.push_back(std::move(line));
    m.partial.clear();
    m.line_start = true;
}
}  // namespace

// Parses character by character because one call may hold several lines or just a piece of one;
// the state between calls lives in partial, partial_level and line_start. Without a machine the
// text goes to stderr unparsed.
void EmitRaw(const char* p) {
    if (!g_machine) {
        std::fputs(p, stderr);
        return;
    }
    Machine& m = *g_machine;
    while (*p) {
        if (m.line_start) {
            m.line_start = false;
            // "<3>disk\n" becomes "disk" at level 3. The tests stop at the first mismatch, so a
            // short string is not read past its terminator, and line_start is already false, so a
            // second prefix would count as text.
            if (p[0] == '<' && p[1] >= '0' && p[1] <= '7' && p[2] == '>') {
                m.partial_level = p[1] - '0';
                p += 3;
                continue;
            }
            m.partial_level = kDefaultLevel;
        }
        if (*p == '\n') {
            FinishLine();
        } else {
            m.partial.push_back(*p);
        }
        ++p;
    }
}

void PrintkBoot(const MachineConfig& cfg) {
    Machine& m = *g_machine;
    if (!cfg.log_path.empty()) {
        // Opened for appending, so the file keeps the output of earlier runs.
        m.log_file = std::fopen(cfg.log_path.c_str(), "a");
        if (!m.log_file) Fatal("cannot open the kernel log %s", cfg.log_path.c_str());
    }
}

// An unfinished line is completed first, while the file is still open to receive it.
void PrintkHalt() {
    Machine& m = *g_machine;
    if (!m.partial.empty()) FinishLine();
    if (m.log_file) std::fclose(m.log_file);
    m.log_file = nullptr;
}

// Ends the host process, for misuse of the simulator; panic() stops just the simulated machine. It
// avoids printk so that it works with no machine.
void Fatal(const char* fmt, ...) {
    std::fprintf(stderr, "sim/kernel: ");
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "\n");
    std::fflush(stderr);
    std::abort();
}

}  // namespace sim::detail

using namespace sim::detail;

// Text beyond 1023 characters is cut, and the result counts what was kept.
int vprintk(const char* fmt, va_list args) {
    char buf[1024];
    int n = vscnprintf(buf, sizeof(buf), fmt, args);
    EmitRaw(buf);
    return n;
}

int printk(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vprintk(fmt, ap);
    va_end(ap);
    return n;
}

// The message is formatted once, then logged and stored. Both must happen before PanicStop(),
// which does not return.
void panic(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    vscnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    printk(KERN_EMERG "Kernel panic - not syncing: %s\n", buf);
    if (!g_machine) Fatal("kernel panic before boot: %s", buf);
    if (g_machine->panicked) {
        // A second panic while stopping: keep the first message.
    } else {
        g_machine->panic_message = buf;
    }
    PanicStop();
    __builtin_unreachable();
}

void dump_stack(void) { printk(KERN_DEBUG "Call trace not available in the simulated machine\n"); }

void sim_bug(const char* file, int line) {
    printk(KERN_EMERG "kernel BUG at %s:%d!\n", file, line);
    panic("kernel BUG at %s:%d!", file, line);
}

// Reports and carries on, unlike sim_bug; the task name is "?" when no task is current.
void sim_warn(const char* file, int line) {
    printk(KERN_ERR "Badness in %s at %s:%d\n", current ? current->comm : "?", file, line);
}

// Checks the conditions under which sleeping is forbidden, whether or not the caller would really
// have slept: the idle context, a raised preempt count or disabled interrupts. It logs and
// returns.
void sim_might_sleep(const char* file, int line) {
    Context* self = Self();
    if (!self) return;
    if (self->is_idle || g_cpu.preempt || g_cpu.irqs_off) {
        printk(KERN_ERR "Debug: sleeping function called from invalid context at %s:%d\n", file, line);
        printk(KERN_ERR "in_atomic():%d, irqs_disabled():%d\n", g_cpu.preempt != 0 ? 1 : 0, g_cpu.irqs_off ? 1 : 0);
    }
}

namespace sim {

// Returns a copy that includes the line still being built, so text printed without a newline can
// be found too.
std::vector<LogLine> Log() {
    std::vector<LogLine> out = g_machine->log;
    if (!g_machine->partial.empty()) out.push_back(LogLine{g_machine->partial_level, g_machine->partial, g_now});
    return out;
}

// Leaves an unfinished line alone; it enters the emptied log once its newline arrives.
void ClearLog() {
    g_machine->log.clear();
}

bool LogContains(std::string_view needle) { return LogCount(needle) > 0; }

// Counts matching lines, not occurrences: a line containing the text twice adds one.
size_t LogCount(std::string_view needle) {
    size_t n = 0;
    for (const LogLine& l : Log())
        if (l.text.find(needle) != std::string::npos) ++n;
    return n;
}

bool Panicked() { return g_machine && g_machine->panicked; }
std::string PanicMessage() { return g_machine ? g_machine->panic_message : std::string(); }

}  // namespace sim
