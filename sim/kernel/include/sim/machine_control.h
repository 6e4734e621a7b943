// Control of the simulated machine from outside the kernel: boot, run, stop, observe.
//
// The machine owns one simulated CPU.  Kernel code runs on context threads whose stacks lie in
// simulated memory, one at a time.  The thread that calls Boot() is the host: it holds the CPU
// whenever no Run* call is in progress, and may then inspect or change machine state freely.
// Everything here is called from the host unless it says otherwise.
#ifndef SIM_MACHINE_CONTROL_H
#define SIM_MACHINE_CONTROL_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/devices.h"

namespace sim {

enum class TimeMode {
    kTest,         // time jumps to the next event; no wall-clock waits at all
    kInteractive,  // virtual time never runs ahead of the wall clock
};

// Wall clock used by interactive mode; tests may substitute their own.
struct WallClock {
    std::function<Nanos()> now;               // monotonic nanoseconds
    std::function<void(Nanos)> sleep_until;   // returns once now() >= the argument (or earlier on a post)
};

struct MachineConfig {
    uint64_t seed = 1;
    TimeMode mode = TimeMode::kTest;
    uint64_t memory_bytes = 1ull << 30;  // physical memory (lowmem + highmem)
    uint64_t lowmem_bytes = 256ull << 20;  // linear-mapped part (at most 512 MB)
    size_t stack_bytes = 0;                // per kernel context; 0 = default for the build
    Nanos mmio_read_cost = 200;            // virtual time one register read takes
    std::string log_path;                  // interactive: every printk line is appended here
    bool echo_console = false;             // also write printk lines to stderr
    WallClock wall;                        // empty = the real monotonic clock
    // User calls run on contexts kept from ended ones (their host thread and stack) instead
    // of new ones: a service taking many short calls.  Kept stacks stay allocated.
    bool reuse_user_contexts = false;
    // Bytes of user transfers' data (reads, writes, SG_IO, submitted transfers) staged in
    // kernel pages at once; a transfer beyond it waits for room.  0 = an eighth of the memory,
    // at most 64 MB.
    size_t transfer_room_bytes = 0;
};

// Boots a fresh machine in this process (physical memory, clock, idle context, PCI bus).
// Aborts when a machine is already booted.
void Boot(const MachineConfig& config = {});
// Stops every context, releases all memory and resets all state.  Safe after a panic.
void Halt();
bool Booted();
const MachineConfig& Config();

// ---- running --------------------------------------------------------------------------
enum class RunResult {
    kDone,      // the goal was reached
    kStalled,   // nothing can run and no event is pending (test mode), goal not reached
    kPanicked,  // the kernel panicked; the machine is stopped for good
    kStopped,   // RequestStop() or machine power-off
    kTimeLimit, // the time limit passed before the goal was reached
};
const char* RunResultName(RunResult r);

// Runs everything due up to Now() + d and leaves the clock at exactly that time.
RunResult RunFor(Nanos d);
// Runs until nothing is runnable and no event is due at the current time; time does not move.
RunResult RunUntilQuiet();
// Runs until `done()` holds (checked between contexts), time jumping as needed, at most `limit`.
RunResult RunUntil(const std::function<bool()>& done, Nanos limit = 3600 * kSecond);
// Interactive service: runs until RequestStop(), a panic, or power-off.
RunResult RunForever();
// Thread-safe: makes RunForever (or any Run*) return kStopped at the next scheduling point.
void RequestStop();

// Creates a kernel process context running `fn` (as a kernel thread named `name`).
// Returns its pid.  It runs when the machine runs.
int SpawnKernelThread(const std::string& name, std::function<void()> fn);
// Runs `fn` in a new process context and runs the machine until it returns.  Typical test use:
// everything the kernel would do in process context (module init, user calls) goes here.
RunResult CallInKernel(const std::function<void()>& fn, Nanos limit = 3600 * kSecond,
                       const std::string& name = "test");
// As CallInKernel, but the context is a user process entering the kernel (a system call).
RunResult UserCall(const std::string& comm, const std::function<void()>& fn, Nanos limit = 3600 * kSecond);
// Thread-safe, from any non-kernel thread: queues a user call; the idle loop starts it.
void PostUserCall(const std::string& comm, std::function<void()> fn);
// True when the calling thread is a kernel context (process, or the idle context).
bool InKernelContext();

// ---- observation -------------------------------------------------------------------------
struct LogLine {
    int level;         // kernel priority 0..7
    std::string text;  // without the "<n>" prefix and without the line end
    Nanos time;
};
std::vector<LogLine> Log();
void ClearLog();
bool LogContains(std::string_view needle);
size_t LogCount(std::string_view needle);

bool Panicked();
std::string PanicMessage();

// Count of wall-clock sleeps taken by the scheduler (always 0 in test mode).
uint64_t WallSleeps();
// Number of context switches so far (diagnostics).
uint64_t ContextSwitches();
// Host threads started for contexts so far, the idle context's included (diagnostics).
uint64_t ContextThreadsStarted();

// ---- shut-down and crash ------------------------------------------------------------------
// Orderly system shut-down: reboot notifiers, driver shutdown hooks in reverse bus order,
// device power-off; then the machine stops (Run* return kStopped).
RunResult SystemShutdown();
// Power loss: device models are powered off, nothing else runs; the machine stops.
void Crash();

// ---- leak counters ----------------------------------------------------------------------
struct LeakCounters {
    int64_t kmalloc_objects = 0, kmalloc_bytes = 0;
    int64_t vmalloc_areas = 0, vmalloc_bytes = 0;
    int64_t dma_coherent = 0, dma_coherent_bytes = 0;
    int64_t pages = 0;          // alloc_pages / __get_free_pages
    int64_t cache_objects = 0;  // kmem_cache_alloc
    int64_t caches = 0;         // kmem_cache_create
    int64_t ioremaps = 0;
    int64_t irq_handlers = 0;
    int64_t proc_entries = 0;   // entries created by kernel code (not the stand-in's own)
    int64_t timers_pending = 0;
    int64_t kmaps = 0;          // kmap / kmap_atomic not yet undone
    int64_t pci_dev_refs = 0;   // pci_get_* references not yet put
    int64_t sysrq_keys = 0;
    int64_t scsi_hosts = 0;      // Scsi_Host objects not yet released
    int64_t scsi_devices = 0;    // scsi_device objects not yet released
    int64_t scsi_cmnds = 0;      // scsi_cmnd objects not yet put
    int64_t blk_requests = 0;    // requests not yet put
    int64_t gendisks = 0;        // gendisks not yet released
    int64_t request_queues = 0;  // request queues not yet cleaned up
    int64_t blkdev_majors = 0;   // block majors registered by kernel code
    int64_t open_files = 0;      // block nodes open by user processes
    bool Zero() const;
    std::string Describe() const;
};
LeakCounters Leaks();
// One line per live allocation with its call site, for failure messages.
std::string DescribeLiveAllocations();

// ---- allocation failure injection ----------------------------------------------------------
enum class Allocator { kAny, kKmalloc, kVmalloc, kDmaCoherent, kPages, kCache, kIoremap };
struct AllocSite {
    const char* file;
    int line;
    const char* func;
};
struct AllocFailRule {
    Allocator kind = Allocator::kAny;
    std::string func;         // empty = any function
    std::string file_suffix;  // empty = any file
    int line = 0;             // 0 = any line
    uint64_t skip = 0;        // matching calls that still succeed first
    int64_t count = 1;        // failures to inject; -1 = every later match
};
void AddAllocFailure(const AllocFailRule& rule);
void ClearAllocFailures();
// Called for every allocation; returning true fails it.  Empty = none.
void SetAllocFailHook(std::function<bool(Allocator, const AllocSite&, size_t bytes)> hook);
struct AllocSiteStats {
    std::string file;
    int line;
    std::string func;
    Allocator kind;
    uint64_t calls;
    uint64_t failures;
};
// Every call site seen since boot, in first-seen order.
std::vector<AllocSiteStats> AllocSites();

// ---- user memory --------------------------------------------------------------------------
// While set, copy_from_user/copy_to_user/get_user/put_user fail as on a bad user address.
void SetUserAccessFault(bool fault);
// User copies (and access_ok) touching [start, start + bytes) fail from now on, as an address
// the process has not mapped would.  Cleared by ClearUserFaultRanges() and at Halt().
void SetUserFaultRange(const void* start, size_t bytes);
void ClearUserFaultRanges();

// ---- signals, CPU, random ------------------------------------------------------------------
// Sends a signal to a process context (as kill(2) would).  False when no such pid.
bool SendSignal(int pid, int sig);
int PidOf(const std::string& comm);  // first live context with that name; -1 if none
struct CpuidRegs {
    uint32_t eax, ebx, ecx, edx;
};
// Makes CPUID of `leaf` answer `regs` instead of the real processor.
void SetCpuidOverride(uint32_t leaf, CpuidRegs regs);
void ClearCpuidOverrides();

// ---- PCI ---------------------------------------------------------------------------------
// The next PciAttach at `slot` leaves every BAR unassigned (address 0), as a BIOS might.
void PciLeaveBarsUnassigned(int slot);
// pci_set_dma_mask / pci_set_consistent_dma_mask refuse masks wider than `bits` (default 64).
void PciLimitDmaMask(int slot, int bits);
// pci_enable_device fails with `err` (negative errno) for the function at `slot`.
void PciFailEnable(int slot, int err);

// ---- /proc, SysRq, user-mode helper ---------------------------------------------------------
// Reads a whole /proc file as a user process would.  Returns bytes read or a negative errno.
// From the host it runs as a user call; from a kernel process context it runs in place.
int ProcRead(const std::string& path, std::string* out);
// Writes to a /proc file as a user process would; returns the write handler's result.
int ProcWrite(const std::string& path, std::string_view data);
bool ProcExists(const std::string& path);
// Presses Alt-SysRq-`key`: the keyboard interrupt runs the key's handler at the next chance.
void PressSysRq(char key);

struct UserModeHelperCall {
    std::string path;
    std::vector<std::string> argv;
    std::vector<std::string> envp;
    int wait;
    int result;  // what call_usermodehelper returned to the caller
};
// Every call_usermodehelper(_keys) so far, oldest first.
std::vector<UserModeHelperCall> UserModeHelperCalls();
// Replaces the default treatment of helper programs.  The handler runs in a process context
// of its own (it may sleep) and returns the program's exit code.  Empty = default, which runs
// "/bin/sh -c 'echo TEXT > /proc/PATH'" as a write of "TEXT\n" to the simulated /proc file
// (exit code 0 when the whole text was accepted, 1 otherwise) and answers 127 to anything else.
void SetUserModeHelperHandler(std::function<int(const UserModeHelperCall&)> handler);
// The default treatment, for handlers that only want to observe.
int RunUserModeHelperDefault(const UserModeHelperCall& call);

// ---- modules -------------------------------------------------------------------------------
// Module code registers itself with module_init/module_exit/module_param (KBUILD_MODNAME
// names it).  Load runs its init in an "insmod" user call with the given parameters
// ("debug=2 cmd_q_depth=-5"); returns init's result or -EINVAL for a bad parameter.
int LoadModule(const std::string& name, const std::string& params = "");
// Runs the module's exit in an "rmmod" user call.  -EBUSY while it is in use, -ENOENT if not loaded.
int UnloadModule(const std::string& name);
bool ModuleLoaded(const std::string& name);
std::vector<std::string> RegisteredModules();
struct ModuleParamInfo {
    std::string name, type, description;
    unsigned perm;
};
std::vector<ModuleParamInfo> ModuleParams(const std::string& module);

}  // namespace sim

#endif
