// Random bytes, CPUID, the kernel's FPU sections, notifier chains and stoppable kthreads.
#include <cpuid.h>

#include <cstdarg>
#include <cstring>
#include <map>

#include "state.h"

#include <linux/completion.h>
#include <linux/kthread.h>
#include <linux/random.h>
#include <linux/reboot.h>
#include <linux/sched.h>
#include <asm/i387.h>
#include <asm/processor.h>

namespace sim::detail {
namespace {
// Stays null until SetCpuidOverride first needs it, so sim_cpuid can skip the lookup when nothing
// is overridden.
std::map<uint32_t, CpuidRegs>* g_cpuid = nullptr;

constexpr int kFpuDepth = 4;
// Big enough for the standard XSAVE layout up to the 512-bit registers and the protection keys.
struct alignas(64) FpuArea {
    unsigned char bytes[4096];
};
// One area per nesting level. XSAVE needs the 64-byte alignment. It also leaves most of its header
// unwritten, and XRSTOR faults if certain header bytes are nonzero, so the areas depend on the
// zero fill of static storage.
FpuArea g_fpu[kFpuDepth];
int g_fpu_depth = 0;

// The components a section saves, as a kernel with XSAVE support does: everything the system
// enabled (XCR0), so code in the section may use any vector register.  0: FXSAVE (x87, MMX
// and SSE only), on processors without XSAVE enabled.  -1 until the first section asks.
int64_t g_fpu_xsave_mask = -1;

// Works the mask out once and caches it, so a begin and its matching end agree on the save format.
uint64_t FpuXsaveMask() {
    if (g_fpu_xsave_mask < 0) {
        unsigned int a, b, c, d;
        g_fpu_xsave_mask = 0;
        __cpuid_count(1, 0, a, b, c, d);
        if (c & (1u << 27)) {  // OSXSAVE
            unsigned int lo, hi;
            // Reads XCR0. The instruction faults unless OSXSAVE is set, hence the test above.
            __asm__ __volatile__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
            __cpuid_count(0xD, 0, a, b, c, d);  // b: bytes the enabled components take
            // If the enabled state would not fit an area, the mask stays 0 and sections fall back
            // to FXSAVE. With lo = 7 and hi = 0 the mask is 7: x87, SSE and AVX.
            if (b <= sizeof(FpuArea)) g_fpu_xsave_mask = static_cast<int64_t>(lo | static_cast<uint64_t>(hi) << 32);
        }
    }
    return static_cast<uint64_t>(g_fpu_xsave_mask);
}

struct notifier_block* g_reboot_chain = nullptr;

// Shared by a thread and whoever stops it. kthread_create allocates it, and kthread_stop frees it
// once the thread has signalled `exited`.
struct KthreadInfo {
    int should_stop;
    int result;
    struct completion exited;
};
}  // namespace

// Leaves the cached XSAVE mask alone, since it describes the host processor. Notifier blocks are
// only unlinked from the head, because their storage belongs to the registrants.
void MiscReset() {
    delete g_cpuid;
    g_cpuid = nullptr;
    g_fpu_depth = 0;
    g_reboot_chain = nullptr;
}

void ShutdownNotifiers() { notifier_call_chain(&g_reboot_chain, SYS_HALT, nullptr); }

}  // namespace sim::detail

using namespace sim::detail;

void get_random_bytes(void* buf, int nbytes) {
    unsigned char* p = static_cast<unsigned char*>(buf);
    while (nbytes > 0) {
        uint64_t r = g_machine->random_rng.Next();
        // Takes each draw low byte first. For 10 bytes, the first draw gives 8 and the second
        // gives 2; its other 6 are dropped, and the next call starts with a new draw.
        for (int i = 0; i < 8 && nbytes > 0; ++i, --nbytes) *p++ = static_cast<unsigned char>(r >> (8 * i));
    }
}

unsigned long get_random_int(void) { return static_cast<unsigned long>(g_machine->random_rng.Next() & 0xffffffffu); }

void sim_cpuid(unsigned int op, unsigned int* eax, unsigned int* ebx, unsigned int* ecx, unsigned int* edx) {
    if (g_cpuid) {
        auto it = g_cpuid->find(op);
        if (it != g_cpuid->end()) {
            *eax = it->second.eax;
            *ebx = it->second.ebx;
            *ecx = it->second.ecx;
            *edx = it->second.edx;
            return;
        }
    }
    // No override for this leaf: ask the real processor, always with subleaf 0.
    __cpuid_count(op, 0, *eax, *ebx, *ecx, *edx);
}

void cpu_relax(void) {
    // Moves the simulated clock, so a loop that spins on this call makes time pass and gets due
    // work handled.
    g_now += 10;
    if (g_now >= g_next_due) SlowClockPath();
}

void kernel_fpu_begin(void) {
    // Must come before the save, which would otherwise write past the last area at depth 4.
    if (g_fpu_depth == kFpuDepth) panic("BUG: kernel_fpu_begin nested too deeply");
    const uint64_t mask = FpuXsaveMask();
    if (mask != 0)
        __asm__ __volatile__("xsave64 %0"
                             : "=m"(g_fpu[g_fpu_depth])
                             : "a"(static_cast<uint32_t>(mask)), "d"(static_cast<uint32_t>(mask >> 32)));
    else
        __asm__ __volatile__("fxsave64 %0" : "=m"(g_fpu[g_fpu_depth]));
    ++g_fpu_depth;
    sim_preempt_add(1);
}

void kernel_fpu_end(void) {
    if (g_fpu_depth == 0) panic("BUG: kernel_fpu_end without kernel_fpu_begin");
    // Decrement first, so the index names the area that the matching begin filled: leaving depth 2
    // restores g_fpu[1].
    --g_fpu_depth;
    const uint64_t mask = FpuXsaveMask();
    if (mask != 0)
        __asm__ __volatile__("emms\n\txrstor64 %0"
                             :
                             : "m"(g_fpu[g_fpu_depth]), "a"(static_cast<uint32_t>(mask)),
                               "d"(static_cast<uint32_t>(mask >> 32)));
    else
        __asm__ __volatile__("emms\n\tfxrstor64 %0" : : "m"(g_fpu[g_fpu_depth]));
    sim_preempt_add(-1);
}

// Keeps the list sorted by falling priority. Because of the >=, a new block goes after those of
// equal priority: adding a 5 to 10, 5, 1 puts it just before the 1.
int notifier_chain_register(struct notifier_block** list, struct notifier_block* n) {
    while (*list && (*list)->priority >= n->priority) list = &(*list)->next;
    n->next = *list;
    *list = n;
    return 0;
}

// Walks the links rather than the blocks, so removing the head needs no special case.
int notifier_chain_unregister(struct notifier_block** nl, struct notifier_block* n) {
    for (; *nl; nl = &(*nl)->next)
        if (*nl == n) {
            *nl = n->next;
            return 0;
        }
    return -ENOENT;
}

int notifier_call_chain(struct notifier_block** n, unsigned long val, void* v) {
    int ret = NOTIFY_DONE;
    for (struct notifier_block* nb = *n; nb;) {
        // Read before the call, so a callback may unregister its own block.
        struct notifier_block* next = nb->next;
        ret = nb->notifier_call(nb, val, v);
        if (ret & NOTIFY_STOP_MASK) break;
        nb = next;
    }
    // The result of the last callback run, or NOTIFY_DONE for an empty chain.
    return ret;
}

int register_reboot_notifier(struct notifier_block* nb) { return notifier_chain_register(&g_reboot_chain, nb); }
int unregister_reboot_notifier(struct notifier_block* nb) { return notifier_chain_unregister(&g_reboot_chain, nb); }

struct task_struct* kthread_create(int (*threadfn)(void* data), void* data, const char* namefmt, ...) {
    char name[TASK_COMM_LEN];
    va_list ap;
    va_start(ap, namefmt);
    vsnprintf(name, sizeof(name), namefmt, ap);
    va_end(ap);
    KthreadInfo* info = InternalNew<KthreadInfo>();
    init_completion(&info->exited);
    Context* c = TryNewContext(name, [threadfn, data, info] {
        // The result is stored before complete(), because the waiter reads it and then frees
        // `info`. After that only the local `r` may be used.
        int r = threadfn(data);
        info->result = r;
        complete(&info->exited);
        do_exit(r);
    }, false, false);
    if (!c) {
        InternalFree(info);
        return static_cast<struct task_struct*>(ERR_PTR(-ENOMEM));
    }
    c->task->sim_kthread = info;
    return c->task;
}

void kthread_bind(struct task_struct* k, unsigned int cpu) { k->cpus_allowed = cpumask_of_cpu(cpu); }

int kthread_stop(struct task_struct* k) {
    KthreadInfo* info = static_cast<KthreadInfo*>(k->sim_kthread);
    if (!info) panic("BUG: kthread_stop of a thread not made by kthread_create");
    // Set before the wake-up, so the thread finds the flag when it next calls kthread_should_stop.
    info->should_stop = 1;
    wake_up_process(k);
    wait_for_completion(&info->exited);
    int r = info->result;
    // The thread no longer touches the record once it has completed `exited`. Stop a thread only
    // once, as its record is gone after this.
    InternalFree(info);
    return r;
}

int kthread_should_stop(void) {
    KthreadInfo* info = static_cast<KthreadInfo*>(current->sim_kthread);
    // Tasks that kthread_create did not make have no record and are never asked to stop.
    return info ? info->should_stop : 0;
}

namespace sim {
void SetCpuidOverride(uint32_t leaf, CpuidRegs regs) {
    if (!g_cpuid) g_cpuid = new std::map<uint32_t, CpuidRegs>();
    (*g_cpuid)[leaf] = regs;
}
void ClearCpuidOverrides() {
    delete g_cpuid;
    g_cpuid = nullptr;
}
}  // namespace sim
