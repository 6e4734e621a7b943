// Internal state of the kernel stand-in, shared between its source files.
#ifndef SIM_KERNEL_STATE_H
#define SIM_KERNEL_STATE_H

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <semaphore>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim/devices.h"
#include "sim/machine_control.h"

struct task_struct;
struct page;

namespace sim::detail {

// ---- deterministic random streams ----------------------------------------------------------
struct Rng {
    uint64_t s;
    uint64_t Next() {  // splitmix64
        uint64_t z = (s += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    uint64_t Below(uint64_t n) { return n ? Next() % n : 0; }
};

// ---- contexts -------------------------------------------------------------------------------
struct ContextKill {};  // thrown at a parking point when the machine halts

enum class CtxState { kRunning, kRunnable, kSleeping, kDead };

struct Context {
    int pid = 0;
    std::string name;
    task_struct* task = nullptr;
    std::binary_semaphore sem{0};
    uint64_t thread = 0;
    bool thread_started = false;
    uintptr_t stack = 0;  // view address of the stack
    size_t stack_bytes = 0;
    uint32_t stack_pfn = 0, stack_pages = 0;
    int stack_slot = -1;
    std::function<void()> body;
    CtxState state = CtxState::kRunnable;
    bool yielded = false;
    bool kill = false;
    bool is_idle = false;
    bool is_user = false;
    bool reusable = false;  // its thread waits for another body once this one ends
    uint64_t wake_seq = 0;
    // Saved CPU state while switched out.
    int saved_preempt = 0;
    bool saved_irqs_off = false;
    int exit_code = 0;
};

// ---- the run goal the host asked for ---------------------------------------------------------
enum class GoalKind { kQuiet, kUntilTime, kPredicate, kForever, kContextDone };
struct Goal {
    GoalKind kind = GoalKind::kQuiet;
    Nanos deadline = 0;  // absolute; for kUntilTime the target, otherwise the limit
    const std::function<bool()>* pred = nullptr;
    Context* ctx = nullptr;
};

// ---- event queue -----------------------------------------------------------------------------
struct Event {
    EventFn fn;
    void* arg;
};

// ---- physical memory ---------------------------------------------------------------------------
enum Zone { kZoneDma = 0, kZoneNormal = 1, kZoneHigh = 2, kZoneCount = 3 };

struct LiveAlloc {
    size_t bytes;
    Allocator kind;
    int site;  // index into sites, -1 internal
    int cls;   // kmalloc size class, -1 for page-backed
};

struct SiteRecord {
    std::string file;
    int line;
    std::string func;
    Allocator kind;
    uint64_t calls = 0;
    uint64_t failures = 0;
};

struct VmArea {
    uintptr_t start;
    size_t bytes;  // without guard
    std::vector<std::pair<uint32_t, uint32_t>> runs;  // (pfn, count) in virtual order
    int site;
    bool internal;
};

struct IoWindow {
    uintptr_t vbase;     // first byte of the window's granules
    uintptr_t vstart;    // address returned by ioremap
    uint32_t length;
    int slot;
    int bar;
    uint32_t bar_offset;  // offset in the BAR of vstart
    uint32_t granules;
    bool live;
};

struct Machine;
extern Machine* g_machine;

// CPU state of the one processor.
struct Cpu {
    Context* cur = nullptr;  // context whose thread owns the CPU (never null while kernel runs)
    int preempt = 0;             // Linux-style count: preempt | softirq<<8 | hardirq<<16
    bool irqs_off = false;
    uint32_t softirq_pending = 0;
};

constexpr int kPreemptOffset = 1;
constexpr int kSoftirqOffset = 1 << 8;
constexpr int kHardirqOffset = 1 << 16;
constexpr int kSoftirqMask = 0xff << 8;
constexpr int kHardirqMask = 0xfff << 16;

// Hot globals read by inline fast paths and the MMIO path.
extern Cpu g_cpu;
extern Nanos g_now;
extern Nanos g_next_due;     // earliest of: next event, next timer tick, next jiffy boundary
extern bool g_irq_work;      // an interrupt line or a keyboard press awaits delivery

// ---- scheduler (sched.cpp) -----------------------------------------------------------------------
Context* Self();
Context* NewContext(const std::string& name, std::function<void()> body, bool user, bool runnable = true);
// As NewContext, but null when no stack can be had (no slot, or no memory for it) instead of
// stopping the machine; `body` is taken only when the context is made.
Context* TryNewContext(const std::string& name, std::function<void()>&& body, bool user, bool runnable = true);
void MakeRunnable(Context* c);
// Blocks the current process context until it is made runnable again.
void BlockCurrent();
void YieldCurrent();
[[noreturn]] void ExitCurrent(int code);
void ParkSelf(Context* self);
bool InProcessContext();
RunResult Run(const Goal& goal);
void FreeContext(Context* c);
void HaltContexts();
void PanicStop();  // from a kernel thread: stop everything, hand the CPU to the host, park forever
Context* FindPid(int pid);
void CheckMaySleep(const char* what);
// Thread-safe, from any thread (a kernel context's post waits for the next pass too): `fn` runs
// on the CPU at the next scheduling point, outside any process context (as softirq work: it
// must not sleep).  Dropped at Halt().
void PostAtomicWork(std::function<void()> fn);

// ---- transfers submitted from outside (blk_user.cpp) --------------------------------------------
void BlockSubmissionsBoot();
// Ends every submitted transfer not yet ended with -EIO; later submissions fail at once.
void BlockSubmissionsHalt();

// ---- clock & events (clock.cpp) -----------------------------------------------------------------
void AdvanceTo(Nanos t);
bool RunDueEvents();  // true if something ran
Nanos NextEventTime();  // UINT64_MAX when none
void RecomputeNextDue();
void SlowClockPath();  // g_now reached g_next_due
void DelayNs(Nanos ns);
void ClockReset();
void PaceToWall(Nanos t);
Nanos WallNow();

// ---- timers (timer.cpp) -------------------------------------------------------------------------
Nanos NextTimerDue();  // UINT64_MAX when none
void TimerTickIfDue();
void TimersReset();
void RunTimersSoftirq();

// ---- softirq & irq (softirq.cpp, irq.cpp) ---------------------------------------------------------
void DoSoftirq();
bool SoftirqRunnable();  // pending and runnable now
bool DeliverIrqs();      // delivers pending hard interrupts if allowed; true if any handler ran
void IrqExit();
void MaybeDeliverInterrupts();
void IrqReset();
void SoftirqReset();
void MarkIrqLineDirty(int irq);
void PostKeyboardSysRq(char key);
void SysrqReset();

// ---- memory (memory.cpp) ------------------------------------------------------------------------
void MemoryBoot(const MachineConfig& cfg);
void MemoryHalt();
uint32_t AllocPhysRun(uint32_t pages, int highest_zone, bool top_down);
void FreePhysRun(uint32_t pfn, uint32_t pages);
uint64_t FreePhysPages();  // in every zone
// Where physical memory lies in this process (the devices' view): from any thread, between
// boot and halt.
uint8_t* PhysHost(uint64_t phys);
uintptr_t StackMap(uint32_t pfn, uint32_t pages, int* slot);
void StackUnmap(int slot, uintptr_t addr, size_t bytes);
// Stack slots not in use (SIZE_MAX before the first stack is mapped).
size_t StackSlotsFree();
void* InternalAlloc(size_t bytes);  // kernel memory for the stand-in's own objects
void InternalFree(void* p);
template <typename T, typename... A>
T* InternalNew(A&&... a) {
    void* p = InternalAlloc(sizeof(T));
    return new (p) T(static_cast<A&&>(a)...);
}
bool ShouldFailAlloc(Allocator kind, const AllocSite* site, size_t bytes, int* site_index);
void LeakAdjust(int64_t LeakCounters::*field, int64_t delta);
LeakCounters& LeakState();

// ---- PCI & MMIO (pci.cpp) --------------------------------------------------------------------------
void PciBoot();
void PciHalt();
void PciPowerOffAll();
bool LineLevel(int irq);
void DeviceShutdownAll();

// ---- printk (printk.cpp) ---------------------------------------------------------------------------
void PrintkBoot(const MachineConfig& cfg);
void PrintkHalt();
void EmitRaw(const char* text);  // feeds the log as printk would (text may carry "<n>")

// ---- proc, modules, umh, misc -----------------------------------------------------------------------
void ProcBoot();
void ProcHalt();
void ModulesReset();
void UmhReset();
void MiscBoot(uint64_t seed);
void MiscReset();
void WaitReset();

[[noreturn]] void Fatal(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The whole machine.  Host-side bookkeeping uses the standard library freely: only what kernel
// code stores in 32-bit fields must be low.
struct Machine {
    MachineConfig cfg;
    Rng sched_rng{0};
    Rng random_rng{0};

    // contexts
    std::vector<Context*> contexts;  // every live or unreaped context
    std::vector<Context*> runqueue;  // runnable process contexts, in wake order
    std::vector<Context*> spare;     // ended reusable contexts, threads parked (reuse_user_contexts)
    uint64_t threads_started = 0;
    Context* idle = nullptr;
    std::binary_semaphore host_sem{0};
    int next_pid = 1;
    uint64_t wake_seq = 0;
    uint64_t switches = 0;
    Goal goal;
    RunResult result = RunResult::kDone;
    bool panicked = false;
    std::string panic_message;
    bool powered_off = false;
    std::mutex inbox_mu;
    std::condition_variable inbox_cv;
    std::deque<std::pair<std::string, std::function<void()>>> inbox;
    std::deque<std::function<void()>> work;  // PostAtomicWork, guarded by inbox_mu
    // The inbox holds calls that found no stack: they wait for the CPU's next pass, not for
    // the wall clock.  Only the CPU touches it.
    bool inbox_stalled = false;
    bool stop_requested = false;  // guarded by inbox_mu
    uint64_t wall_sleeps = 0;
    Nanos wall_base = 0;

    // events
    std::map<std::pair<Nanos, uint64_t>, Event> events;
    std::unordered_map<uint64_t, Nanos> event_when;
    uint64_t next_event_id = 1;

    // log
    std::vector<LogLine> log;
    std::string partial;
    int partial_level = 4;
    bool line_start = true;
    FILE* log_file = nullptr;
};

}  // namespace sim::detail

#endif
