// Physical memory of the simulated machine and the kernel's allocators.
//
// Physical memory is one memfd; physical address = file offset.  Kernel virtual addresses:
//   [PAGE_OFFSET, +lowmem)        linear map of low memory (one view)
//   [VMALLOC_START, VMALLOC_END)  vmalloc areas, each mapped in runs of physical pages
//   [kKmapBase, SIM_IO_BASE)      kmap_atomic slots and permanent kmap slots, one page each
//   [SIM_IO_BASE, +SIM_IO_SIZE)   ioremap windows (never backed: reads and writes reach devices)
//   [kStackBase, kSimEnd)         stacks of kernel contexts, with unmapped guard gaps
// Everything in [kSimBase, kSimEnd) that is not a view is reserved inaccessible, so nothing
// else in the process can land there and a stray access faults.  Device models reach memory
// through a separate whole-file view at an address of the host's choosing.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <map>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "state.h"
#include "zd/lowmem.h"

#include <linux/dma-mapping.h>
#include <linux/hardirq.h>
#include <linux/highmem.h>
#include <linux/mm.h>
#include <linux/pci.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/vmalloc.h>
#include <asm/io.h>
#include <asm/uaccess.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Under AddressSanitizer a freed block is poisoned, so a later access is reported at once. In
// other builds the macros merely evaluate their arguments.
#define SIM_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define SIM_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define SIM_POISON(p, n) ((void)(p), (void)(n))
#define SIM_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

struct page* mem_map = nullptr;
unsigned long num_physpages = 0;
unsigned long max_mapnr = 0;
unsigned long totalram_pages = 0;
unsigned long totalhigh_pages = 0;
unsigned long highstart_pfn = 0;
unsigned long highend_pfn = 0;
unsigned long max_low_pfn = 0;
void* high_memory = nullptr;
unsigned long sim_vmalloc_start = 0;

namespace sim::detail {
namespace {

static_assert(PAGE_OFFSET == zd::lowmem::kSimBase, "the linear map starts the simulated range");
constexpr uintptr_t kKmapBase = VMALLOC_END;
constexpr uintptr_t kStackBase = SIM_IO_BASE + SIM_IO_SIZE;
constexpr uint32_t kPkmapSlots = 64;
// Both kmap areas give each slot 8192 bytes, one page plus an unmapped one. The 0x40000 bytes
// below this base therefore hold at most 32 atomic slots, which the second assertion enforces.
constexpr uintptr_t kPkmapBase = kKmapBase + 0x40000;
static_assert(kPkmapBase + 2 * 4096 * kPkmapSlots <= SIM_IO_BASE);
static_assert(kKmapBase + 2 * 4096 * KM_TYPE_NR <= kPkmapBase);
constexpr uint32_t kDmaZonePages = (16u << 20) / 4096;
constexpr uint32_t kVmallocRun = 64;  // pages per mapping run of a vmalloc area
constexpr size_t kStackGuard = 64 << 10;

// Tag kept in each struct page. The free paths use it to reject pages that came from another
// allocator. kFree must stay zero, since a fresh mem_map reads as zeros.
enum Owner : unsigned {
    kFree = 0,
    kSlab,
    kKmallocPages,
    kPageAlloc,
    kVmallocPage,
    kDmaPages,
    kMemMap,
};

// Free blocks of one size, used as a stack: the block freed last is handed out first.
struct SizeClass {
    size_t size;
    std::vector<uintptr_t> free;
};

struct DmaAlloc {
    uint32_t pfn, pages;
    size_t bytes;
    int site;
};

// Used by both kmap kinds. Atomic slots use busy, permanent ones count users. Pfn 0 can mean
// "nothing mapped" because physical page 0 is never handed out.
struct KmapSlot {
    uint32_t pfn = 0;  // mapped pfn (0 = nothing mapped)
    bool busy = false;
    uint32_t users = 0;  // permanent slots
};

struct FailRuleState {
    AllocFailRule rule;
    uint64_t skipped = 0;
    // Failures still to inject: 0 means the rule is spent, and a negative value never runs out.
    int64_t left;
};

// Whole state of the memory service, created by MemoryBoot() and deleted by MemoryHalt(), so
// nothing recorded here carries over to the next machine.
struct Mem {
    int fd = -1;
    uint8_t* view = nullptr;  // whole physical memory, for device models
    uint64_t bytes = 0;
    uint32_t total_pages = 0, low_pages = 0;
    uint32_t zone_lo[kZoneCount] = {}, zone_hi[kZoneCount] = {};
    // Free runs per zone, first pfn to length in pages. AddFree() merges neighbours, so two runs
    // in a zone never touch.
    std::map<uint32_t, uint32_t> free[kZoneCount];
    uint64_t free_pages = 0;  // in all zones
    std::vector<SizeClass> classes[2];  // [0] normal, [1] DMA zone
    // Each block from kmalloc, the caches and InternalAlloc(), by address. Page, vmalloc and
    // coherent DMA allocations are recorded elsewhere.
    std::unordered_map<uintptr_t, LiveAlloc> live;
    std::map<uintptr_t, VmArea> areas;
    std::unordered_map<uintptr_t, DmaAlloc> dma;
    KmapSlot atomic_slots[KM_TYPE_NR];
    KmapSlot pkmap[kPkmapSlots];
    std::vector<bool> stack_slots;
    size_t stack_slot_bytes = 0;
    std::vector<SiteRecord> sites;
    // The file is compared as a pointer, not as text, so equal names at different addresses give
    // separate sites.
    std::map<std::tuple<const char*, int, int>, int> site_index;
    std::vector<FailRuleState> rules;
    std::function<bool(Allocator, const AllocSite&, size_t)> hook;
    LeakCounters leaks;
    bool user_fault = false;
    std::vector<std::pair<uintptr_t, uintptr_t>> bad_user;  // [start, end) of faulting user ranges
};
Mem* g_mem = nullptr;

Mem& M() {
    if (!g_mem) Fatal("simulated memory used before Boot()");
    return *g_mem;
}

void* Va(uint64_t phys) { return reinterpret_cast<void*>(PAGE_OFFSET + phys); }
uint32_t PfnOfVa(const void* p) { return static_cast<uint32_t>((reinterpret_cast<uintptr_t>(p) - PAGE_OFFSET) >> 12); }
bool InLinear(const void* p) {
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    return a >= PAGE_OFFSET && a < PAGE_OFFSET + (uint64_t(M().low_pages) << 12);
}

// MAP_FIXED replaces the reservation or view that was there. MAP_SHARED on the one memory file
// makes the same bytes visible here, in the linear map and in the device view.
void MapOver(uintptr_t va, uint64_t phys, size_t len) {
    void* r = mmap(reinterpret_cast<void*>(va), len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, M().fd,
                   static_cast<off_t>(phys));
    if (r == MAP_FAILED) Fatal("cannot map %#zx bytes of physical %#lx at %#lx: %s", len, (unsigned long)phys, va,
                               std::strerror(errno));
}

// Puts an inaccessible reservation back instead of unmapping. A hole could be filled by an
// unrelated mapping of the host process, and a stale kernel pointer would then hit it rather than
// fault.
void Unback(uintptr_t va, size_t len) {
    void* r = mmap(reinterpret_cast<void*>(va), len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE,
                   -1, 0);
    if (r == MAP_FAILED) Fatal("cannot reserve %#zx bytes at %#lx: %s", len, va, std::strerror(errno));
}

int ZoneOf(uint32_t pfn) {
    Mem& m = M();
    for (int z = 0; z < kZoneCount; ++z)
        if (pfn >= m.zone_lo[z] && pfn < m.zone_hi[z]) return z;
    return -1;
}

// Returns a run to its zone and merges it with both neighbours. With runs 10+5 and 20+4 free,
// adding 15+5 first absorbs the later run, making 15+9, then extends the earlier one to 10+14. The
// caller must ensure that the pages are in this zone and not already free.
void AddFree(int z, uint32_t pfn, uint32_t n) {
    M().free_pages += n;
    auto& f = M().free[z];
    auto next = f.lower_bound(pfn);
    if (next != f.end() && next->first == pfn + n) {
        n += next->second;
        f.erase(next);
    }
    auto it = f.lower_bound(pfn);
    if (it != f.begin()) {
        auto prev = std::prev(it);
        if (prev->first + prev->second == pfn) {
            prev->second += n;
            return;
        }
    }
    f[pfn] = n;
}

// First fit from the low or the high end of the zone; 0 means failure, which is unambiguous
// because page 0 is never free. From a single free run 100+8, taking 3 pages bottom up returns 100
// and leaves 103+5; top down returns 105 and leaves 100+5.
uint32_t TakeFromZone(int z, uint32_t n, bool top_down) {
    auto& f = M().free[z];
    if (top_down) {
        for (auto it = f.rbegin(); it != f.rend(); ++it) {
            if (it->second < n) continue;
            M().free_pages -= n;
            // Cutting the tail keeps the start of the run, so the map key stays valid and the
            // entry can shrink in place.
            it->second -= n;
            uint32_t pfn = it->first + it->second;
            // erase() needs a forward iterator, and the base of a reverse iterator points one
            // element further on; advancing it first yields this very element.
            if (it->second == 0) f.erase(std::next(it).base());
            return pfn;
        }
        return 0;
    }
    for (auto it = f.begin(); it != f.end(); ++it) {
        if (it->second < n) continue;
        M().free_pages -= n;
        uint32_t pfn = it->first;
        uint32_t left = it->second - n;
        f.erase(it);
        if (left) f[pfn + n] = left;
        return pfn;
    }
    return 0;
}

// Tags each page of a run and sets its reference count to 1, or to 0 when freed. The order is
// stored on each page so that __free_pages() can compare it.
void SetOwner(uint32_t pfn, uint32_t n, Owner o, unsigned order = 0) {
    for (uint32_t i = 0; i < n; ++i) {
        mem_map[pfn + i].sim_owner = o;
        mem_map[pfn + i].sim_order = order;
        atomic_set(&mem_map[pfn + i]._count, o == kFree ? 0 : 1);
    }
}

// Finds or creates the statistics record of a call site. The allocator kind is part of the key, so
// one source line using two allocators gets two records. Indexes stay valid because records are
// only appended; -1 means no site was given.
int SiteIndex(Allocator kind, const AllocSite* site) {
    if (!site) return -1;
    Mem& m = M();
    auto key = std::make_tuple(site->file, site->line, static_cast<int>(kind));
    auto it = m.site_index.find(key);
    if (it != m.site_index.end()) return it->second;
    int idx = static_cast<int>(m.sites.size());
    m.sites.push_back(SiteRecord{site->file ? site->file : "", site->line, site->func ? site->func : "", kind});
    m.site_index.emplace(key, idx);
    return idx;
}

bool EndsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void WarnAllocFailure(gfp_t gfp, size_t bytes) {
    if (gfp & __GFP_NOWARN) return;
    int order = 0;
    while ((size_t(4096) << order) < bytes) ++order;
    printk(KERN_WARNING "%s: page allocation failure. order:%d, mode:0x%x\n", current ? current->comm : "?", order,
           gfp);
}

// Reports an allocation that may sleep when made in the idle context, with preemption disabled or
// with interrupts off. It only logs, and the allocation goes on. Calls with no current context are
// not checked.
void CheckGfpContext(gfp_t gfp) {
    if (!(gfp & __GFP_WAIT)) return;
    Context* self = Self();
    if (!self) return;
    if (self->is_idle || g_cpu.preempt || g_cpu.irqs_off) {
        printk(KERN_ERR "Debug: sleeping function called from invalid context\n");
        printk(KERN_ERR "in_atomic():%d, irqs_disabled():%d\n", g_cpu.preempt != 0 ? 1 : 0, g_cpu.irqs_off ? 1 : 0);
    }
}

// ---- slab engine shared by kmalloc, caches and the stand-in's own objects ----------------------
void InitClasses() {
    Mem& m = M();
    for (int d = 0; d < 2; ++d) {
        m.classes[d].clear();
        // Seven classes, 32 to 2048 bytes, at indexes 0 to 6. ClassFor() walks the same sequence,
        // and ksize() derives the size from the index, so the three must change together.
        for (size_t s = 32; s <= 2048; s *= 2) m.classes[d].push_back(SizeClass{s, {}});
    }
}

// Index of the smallest class that fits: 100 bytes give 2, the 128-byte class. Above 2048 it
// returns -1, which makes RawAlloc() and RawFree() work in whole pages.
int ClassFor(size_t bytes) {
    int c = 0;
    for (size_t s = 32; s <= 2048; s *= 2, ++c)
        if (bytes <= s) return c;
    return -1;
}

// Returns a block of at least `bytes`, or null.  `dma` forces the DMA zone.
void* RawAlloc(size_t bytes, bool dma, int* cls_out) {
    Mem& m = M();
    int cls = ClassFor(bytes);
    *cls_out = cls;
    if (cls >= 0) {
        SizeClass& sc = m.classes[dma ? 1 : 0][static_cast<size_t>(cls)];
        if (sc.free.empty()) {
            // A DMA request must not be served from another zone, so it asks that zone alone. An
            // ordinary request may fall back to it through AllocPhysRun().
            uint32_t pfn = dma ? TakeFromZone(kZoneDma, 1, false) : AllocPhysRun(1, kZoneNormal, false);
            if (!pfn) return nullptr;
            SetOwner(pfn, 1, kSlab);
            uintptr_t base = reinterpret_cast<uintptr_t>(Va(uint64_t(pfn) << 12));
            // Carves the page from the top down so that the lowest block is popped first. For size
            // 2048 it pushes base+2048, then base. A page split this way stays with the size
            // classes; RawFree() does not return it to the zone.
            for (size_t off = 4096; off >= sc.size; off -= sc.size) sc.free.push_back(base + off - sc.size);
        }
        uintptr_t p = sc.free.back();
        sc.free.pop_back();
        SIM_UNPOISON(reinterpret_cast<void*>(p), sc.size);
        return reinterpret_cast<void*>(p);
    }
    // Requests above 2048 bytes take whole contiguous pages: 5000 bytes use two. RawFree() repeats
    // this rounding, so it must be given the same byte count.
    uint32_t pages = static_cast<uint32_t>((bytes + 4095) / 4096);
    uint32_t pfn = dma ? TakeFromZone(kZoneDma, pages, false) : AllocPhysRun(pages, kZoneNormal, false);
    if (!pfn) return nullptr;
    SetOwner(pfn, pages, kKmallocPages);
    void* p = Va(uint64_t(pfn) << 12);
    SIM_UNPOISON(p, size_t(pages) << 12);
    return p;
}

void RawFree(void* p, int cls, size_t bytes) {
    Mem& m = M();
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    if (cls >= 0) {
        // The list is chosen by where the block lies, not by how it was requested. An ordinary
        // block whose page came from the DMA zone by fallback joins the DMA list, which is valid
        // since it meets the stricter demand.
        bool dma = PfnOfVa(p) < m.zone_hi[kZoneDma];
        SizeClass& sc = m.classes[dma ? 1 : 0][static_cast<size_t>(cls)];
        // The fill pattern makes use after free visible without the sanitizer. It must come before
        // the poisoning, which would make this write an error too.
        std::memset(p, 0x6b, sc.size);
        SIM_POISON(p, sc.size);
        sc.free.push_back(a);
        return;
    }
    uint32_t pages = static_cast<uint32_t>((bytes + 4095) / 4096);
    std::memset(p, 0x6b, size_t(pages) << 12);
    SetOwner(PfnOfVa(p), pages, kFree);
    FreePhysRun(PfnOfVa(p), pages);
}

// Common path of kmalloc and the caches: context check, failure injection, size limit, allocation,
// then bookkeeping. The member pointers select the leak counters to raise; a cache passes no byte
// counter. Counters move only on success, so a failed call needs no undoing.
void* TrackedAlloc(size_t bytes, gfp_t gfp, Allocator kind, const AllocSite* site, int64_t LeakCounters::*count,
                   int64_t LeakCounters::*bytes_counter) {
    int idx = -1;
    CheckGfpContext(gfp);
    // Injection comes before the size check, so a request that is too large is still counted at
    // its call site.
    if (ShouldFailAlloc(kind, site, bytes, &idx)) {
        WarnAllocFailure(gfp, bytes);
        return nullptr;
    }
    if (bytes > (128u << 10)) return nullptr;  // kmalloc's largest size
    int cls;
    // A zero-byte request still gets a distinct block from the smallest class, while the live
    // entry keeps the requested size of 0.
    void* p = RawAlloc(bytes ? bytes : 1, (gfp & __GFP_DMA) != 0, &cls);
    if (!p) {
        WarnAllocFailure(gfp, bytes);
        return nullptr;
    }
    if (gfp & __GFP_ZERO) std::memset(p, 0, bytes);
    M().live[reinterpret_cast<uintptr_t>(p)] = LiveAlloc{bytes, kind, idx, cls};
    Mem& m = M();
    m.leaks.*count += 1;
    if (bytes_counter) m.leaks.*bytes_counter += static_cast<int64_t>(bytes);
    return p;
}

}  // namespace

// ---- physical pages ---------------------------------------------------------------------------
uint32_t AllocPhysRun(uint32_t pages, int highest_zone, bool top_down) {
    // Lower zones are fallbacks; the DMA zone is the last resort of ordinary allocations.
    for (int z = highest_zone; z >= 0; --z) {
        // Each attempt stays within one zone, so a run never crosses a zone border. FreePhysRun()
        // depends on that.
        uint32_t pfn = TakeFromZone(z, pages, top_down);
        if (pfn) return pfn;
    }
    return 0;
}

// Takes back a run after the caller has tagged its pages kFree. An empty run is ignored, and one
// outside a single zone is fatal, because merging it would mix zones in the free lists.
void FreePhysRun(uint32_t pfn, uint32_t pages) {
    if (!pages) return;
    int z = ZoneOf(pfn);
    if (z < 0 || ZoneOf(pfn + pages - 1) != z) Fatal("freeing physical run %#x+%u outside one zone", pfn, pages);
    AddFree(z, pfn, pages);
}

// Maps already allocated pages as a stack in the first unused slot. The first call fixes the slot
// size for all later ones. With an 8 KB stack a slot is 72 KB: slot 1 begins at 72 KB and its
// stack at 136 KB. The gap lies below the stack, so overflow in the growing direction faults.
uintptr_t StackMap(uint32_t pfn, uint32_t pages, int* slot) {
    Mem& m = M();
    size_t bytes = size_t(pages) << 12;
    if (m.stack_slot_bytes == 0) {
        m.stack_slot_bytes = bytes + kStackGuard;
        m.stack_slots.assign((zd::lowmem::kSimEnd - kStackBase) / m.stack_slot_bytes, false);
    }
    if (bytes + kStackGuard > m.stack_slot_bytes) Fatal("kernel stacks must all have the same size");
    for (size_t i = 0; i < m.stack_slots.size(); ++i) {
        if (m.stack_slots[i]) continue;
        m.stack_slots[i] = true;
        *slot = static_cast<int>(i);
        uintptr_t va = kStackBase + i * m.stack_slot_bytes + kStackGuard;
        MapOver(va, uint64_t(pfn) << 12, bytes);
        return va;
    }
    Fatal("too many kernel contexts: no stack slot left");
}

uint64_t FreePhysPages() { return M().free_pages; }

uint8_t* PhysHost(uint64_t phys) { return M().view + phys; }

size_t StackSlotsFree() {
    const Mem& m = M();
    if (m.stack_slot_bytes == 0) return SIZE_MAX;  // no stack mapped yet: every slot is free
    return static_cast<size_t>(std::count(m.stack_slots.begin(), m.stack_slots.end(), false));
}

// Removes only the mapping and frees the slot; the physical pages remain with the caller.
void StackUnmap(int slot, uintptr_t addr, size_t bytes) {
    Mem& m = M();
    Unback(addr, bytes);
    m.stack_slots[static_cast<size_t>(slot)] = false;
}

// Zeroed memory for the simulator's own kernel objects. It bypasses failure injection and the leak
// counters, so driver tests are not disturbed by it. Exhaustion is fatal, so callers need no null
// check.
void* InternalAlloc(size_t bytes) {
    int cls;
    void* p = RawAlloc(bytes, false, &cls);
    if (!p) Fatal("simulated memory exhausted allocating %zu bytes for the kernel stand-in", bytes);
    std::memset(p, 0, bytes);
    M().live[reinterpret_cast<uintptr_t>(p)] = LiveAlloc{bytes, Allocator::kAny, -1, cls};
    return p;
}

void InternalFree(void* p) {
    if (!p) return;
    Mem& m = M();
    auto it = m.live.find(reinterpret_cast<uintptr_t>(p));
    // InternalAlloc() records site -1 and kind kAny. The pair tells its blocks from those of
    // kmalloc and the caches, which must go back through their own free functions.
    if (it == m.live.end() || it->second.site != -1 || it->second.kind != Allocator::kAny)
        Fatal("InternalFree of %p, which the stand-in did not allocate", p);
    RawFree(p, it->second.cls, it->second.bytes);
    m.live.erase(it);
}

// Decides whether this allocation must fail, and counts the call at its site. The hook is asked
// first, then the rules in the order they were added. With skip 2 and count 1, two matching calls
// pass, the third fails, and later ones pass again because left has reached 0.
bool ShouldFailAlloc(Allocator kind, const AllocSite* site, size_t bytes, int* site_index) {
    Mem& m = M();
    int idx = SiteIndex(kind, site);
    *site_index = idx;
    if (idx >= 0) m.sites[static_cast<size_t>(idx)].calls++;
    bool fail = false;
    AllocSite empty{"", 0, ""};
    const AllocSite& s = site ? *site : empty;
    if (m.hook && m.hook(kind, s, bytes)) fail = true;
    for (FailRuleState& r : m.rules) {
        // Once the call is failing, later rules must neither use up a skip nor a failure on it.
        if (fail) break;
        if (r.left == 0) continue;
        if (r.rule.kind != Allocator::kAny && r.rule.kind != kind) continue;
        if (!r.rule.func.empty() && r.rule.func != (s.func ? s.func : "")) continue;
        if (!r.rule.file_suffix.empty() && !EndsWith(s.file ? s.file : "", r.rule.file_suffix)) continue;
        if (r.rule.line && r.rule.line != s.line) continue;
        if (r.skipped < r.rule.skip) {
            r.skipped++;
            continue;
        }
        if (r.left > 0) r.left--;
        fail = true;
    }
    if (fail && idx >= 0) m.sites[static_cast<size_t>(idx)].failures++;
    return fail;
}

// Does nothing when no memory is booted, so services may adjust counters during teardown without
// checking.
void LeakAdjust(int64_t LeakCounters::*field, int64_t delta) {
    if (g_mem) g_mem->leaks.*field += delta;
}
LeakCounters& LeakState() { return M().leaks; }

// Checks the sizes, then maps low memory, reserves the rest of the simulated range, adds the
// device view, and finally builds mem_map and the free lists. mem_map lives in simulated memory,
// so the linear map has to exist first.
void MemoryBoot(const MachineConfig& cfg) {
    if (g_mem) Fatal("memory booted twice");
    if (cfg.lowmem_bytes > (512ull << 20) || cfg.lowmem_bytes < (32ull << 20) || cfg.lowmem_bytes % (4u << 20))
        Fatal("lowmem_bytes must be a multiple of 4 MB between 32 MB and 512 MB");
    if (cfg.memory_bytes < cfg.lowmem_bytes || cfg.memory_bytes > (3ull << 30) || cfg.memory_bytes % 4096)
        Fatal("memory_bytes must cover lowmem and stay within 3 GB");
    g_mem = new Mem();
    Mem& m = *g_mem;
    m.bytes = cfg.memory_bytes;
    m.total_pages = static_cast<uint32_t>(cfg.memory_bytes >> 12);
    m.low_pages = static_cast<uint32_t>(cfg.lowmem_bytes >> 12);
    m.fd = zd::lowmem::CreateMemFile("zd-sim-physmem", m.bytes);
    zd::lowmem::MapView(m.fd, 0, PAGE_OFFSET, cfg.lowmem_bytes);
    // Poisoning of an earlier machine in this process must not outlive it.
    SIM_UNPOISON(reinterpret_cast<void*>(PAGE_OFFSET), cfg.lowmem_bytes);
    uintptr_t rest = PAGE_OFFSET + cfg.lowmem_bytes;
    void* r = mmap(reinterpret_cast<void*>(rest), zd::lowmem::kSimEnd - rest, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
    // MAP_FIXED_NOREPLACE refuses to cover existing mappings. Kernels that do not know the flag
    // treat the address as a hint and may choose another place, so the result is compared with the
    // request instead of with MAP_FAILED.
    if (r != reinterpret_cast<void*>(rest)) {
        if (FILE* f = std::fopen("/proc/self/maps", "r")) {
            char line[512];
            while (std::fgets(line, sizeof(line), f)) {
                unsigned long lo = std::strtoul(line, nullptr, 16);
                // Prints the mappings that start inside the simulated range, to show what occupies
                // it.
                if (lo < zd::lowmem::kSimEnd && lo >= zd::lowmem::kSimBase) std::fputs(line, stderr);
            }
            std::fclose(f);
        }
        Fatal("the simulated address range %#lx-%#lx is taken", rest, (unsigned long)zd::lowmem::kSimEnd);
    }
    // The whole file at an address the host picks. It also reaches high memory, which has no
    // permanent kernel address.
    void* view = mmap(nullptr, m.bytes, PROT_READ | PROT_WRITE, MAP_SHARED, m.fd, 0);
    if (view == MAP_FAILED) Fatal("cannot map the device view of physical memory");
    m.view = static_cast<uint8_t*>(view);

    // mem_map sits at the top of low memory.
    size_t map_bytes = size_t(m.total_pages) * sizeof(struct page);
    uint32_t map_pages = static_cast<uint32_t>((map_bytes + 4095) / 4096);
    uint32_t map_pfn = m.low_pages - map_pages;
    mem_map = static_cast<struct page*>(Va(uint64_t(map_pfn) << 12));
    num_physpages = m.total_pages;
    max_mapnr = m.total_pages;
    totalram_pages = m.total_pages;
    totalhigh_pages = m.total_pages - m.low_pages;
    highstart_pfn = m.low_pages;
    highend_pfn = m.total_pages;
    max_low_pfn = m.low_pages;
    high_memory = Va(uint64_t(m.low_pages) << 12);
    // Rounds up to a VMALLOC_OFFSET boundary and always leaves a gap of at least that size. If
    // high_memory is itself on a boundary, the result is exactly one VMALLOC_OFFSET above it, so
    // running off the linear map does not land in a vmalloc area.
    sim_vmalloc_start = (reinterpret_cast<unsigned long>(high_memory) + 2 * VMALLOC_OFFSET - 1) & ~(VMALLOC_OFFSET - 1);
    for (uint32_t i = 0; i < map_pages; ++i) mem_map[map_pfn + i].sim_owner = kMemMap;

    // Physical page 0 is never handed out, so a zero bus address is always a bug.
    m.zone_lo[kZoneDma] = 0;
    m.zone_hi[kZoneDma] = kDmaZonePages;
    m.zone_lo[kZoneNormal] = kDmaZonePages;
    m.zone_hi[kZoneNormal] = m.low_pages;
    m.zone_lo[kZoneHigh] = m.low_pages;
    m.zone_hi[kZoneHigh] = m.total_pages;
    // The list starts at page 1, giving 4095 pages. Keeping page 0 out also lets the page
    // allocators return 0 for failure.
    AddFree(kZoneDma, 1, kDmaZonePages - 1);
    // The free run stops at map_pfn, so the pages holding mem_map can never be handed out,
    // although they lie inside the normal zone.
    AddFree(kZoneNormal, kDmaZonePages, map_pfn - kDmaZonePages);
    if (m.total_pages > m.low_pages) AddFree(kZoneHigh, m.low_pages, m.total_pages - m.low_pages);
    InitClasses();
}

// Releases the whole simulated range, the device view and the file, then clears the exported
// variables. The range must really be unmapped here, because the next MemoryBoot() refuses to map
// over anything. Poisoning is lifted while the size of low memory is still known.
void MemoryHalt() {
    if (!g_mem) return;
    SIM_UNPOISON(reinterpret_cast<void*>(PAGE_OFFSET), size_t(g_mem->low_pages) << 12);
    munmap(reinterpret_cast<void*>(zd::lowmem::kSimBase), zd::lowmem::kSimEnd - zd::lowmem::kSimBase);
    munmap(g_mem->view, g_mem->bytes);
    close(g_mem->fd);
    delete g_mem;
    g_mem = nullptr;
    mem_map = nullptr;
    high_memory = nullptr;
    num_physpages = max_mapnr = totalram_pages = totalhigh_pages = 0;
    highstart_pfn = highend_pfn = max_low_pfn = 0;
    sim_vmalloc_start = 0;
}

}  // namespace sim::detail

using namespace sim::detail;

// ---- kmalloc ------------------------------------------------------------------------------------

void* sim_kmalloc(size_t size, gfp_t flags, const char* file, int line, const char* func) {
    sim::AllocSite site{file, line, func};
    return TrackedAlloc(size, flags, sim::Allocator::kKmalloc, &site, &sim::LeakCounters::kmalloc_objects,
                        &sim::LeakCounters::kmalloc_bytes);
}

// Looks the address up before touching it. A second free, a pointer into the middle of a block or
// an object of another allocator finds no matching entry and panics. Null is accepted.
void kfree(const void* cp) {
    if (!cp) return;
    void* p = const_cast<void*>(cp);
    Mem& m = M();
    auto it = m.live.find(reinterpret_cast<uintptr_t>(p));
    if (it == m.live.end() || it->second.kind != sim::Allocator::kKmalloc)
        panic("BUG: kfree(%p) of memory that kmalloc did not hand out (or freed twice)", p);
    // Copied because erasing the entry destroys it, while RawFree() still needs the class and the
    // size.
    LiveAlloc a = it->second;
    m.live.erase(it);
    m.leaks.kmalloc_objects--;
    m.leaks.kmalloc_bytes -= static_cast<int64_t>(a.bytes);
    RawFree(p, a.cls, a.bytes);
}

// Usable size rather than requested size: class 2 gives 32 << 2 = 128, and a 5000-byte block gives
// 8192. An address that is not live gives 0.
size_t ksize(const void* p) {
    auto it = M().live.find(reinterpret_cast<uintptr_t>(p));
    if (it == M().live.end()) return 0;
    return it->second.cls >= 0 ? size_t(32) << it->second.cls : ((it->second.bytes + 4095) & ~size_t(4095));
}

struct kmem_cache_s {
    char name[32];
    size_t size;
    unsigned long flags;
    void (*ctor)(void*, kmem_cache_t*, unsigned long);
    void (*dtor)(void*, kmem_cache_t*, unsigned long);
    long objects;
};

kmem_cache_t* kmem_cache_create(const char* name, size_t size, size_t align, unsigned long flags,
                                void (*ctor)(void*, kmem_cache_t*, unsigned long),
                                void (*dtor)(void*, kmem_cache_t*, unsigned long)) {
    // The limit matches the largest request TrackedAlloc() serves. With SLAB_PANIC the failure is
    // final, so such callers may skip the null check.
    if (!name || size == 0 || size > (128u << 10)) {
        if (flags & SLAB_PANIC) panic("kmem_cache_create(): failed to create slab `%s'", name ? name : "?");
        return nullptr;
    }
    kmem_cache_t* c = InternalNew<kmem_cache_t>();
    std::strncpy(c->name, name, sizeof(c->name) - 1);
    // Rounds the object size up to a multiple of the alignment: size 100 with alignment 64 becomes
    // 128.
    c->size = align > 1 ? (size + align - 1) / align * align : size;
    c->flags = flags;
    c->ctor = ctor;
    c->dtor = dtor;
    LeakAdjust(&sim::LeakCounters::caches, 1);
    return c;
}

// A cache with objects outstanding is kept alive and 1 is returned, so those objects can still be
// freed and the call repeated.
int kmem_cache_destroy(kmem_cache_t* c) {
    if (!c) return 0;
    if (c->objects) {
        printk(KERN_ERR "kmem_cache_destroy: Can't free all objects %p\n", (void*)c);
        return 1;
    }
    InternalFree(c);
    LeakAdjust(&sim::LeakCounters::caches, -1);
    return 0;
}

void* sim_kmem_cache_alloc(kmem_cache_t* c, gfp_t flags, const char* file, int line, const char* func) {
    sim::AllocSite site{file, line, func};
    // A cache created for DMA forces the DMA zone on each allocation, whatever flags the caller
    // passes.
    gfp_t g = flags | ((c->flags & SLAB_CACHE_DMA) ? __GFP_DMA : 0);
    void* p = TrackedAlloc(c->size, g, sim::Allocator::kCache, &site, &sim::LeakCounters::cache_objects, nullptr);
    if (!p) return nullptr;
    c->objects++;
    // The constructor runs on each allocation, because RawFree() overwrites the contents of a
    // freed object.
    if (c->ctor) c->ctor(p, c, SLAB_CTOR_CONSTRUCTOR);
    return p;
}

void kmem_cache_free(kmem_cache_t* c, void* p) {
    if (!p) return;
    Mem& m = M();
    auto it = m.live.find(reinterpret_cast<uintptr_t>(p));
    if (it == m.live.end() || it->second.kind != sim::Allocator::kCache)
        panic("BUG: kmem_cache_free(%s, %p) of an object the cache did not hand out", c->name, p);
    LiveAlloc a = it->second;
    m.live.erase(it);
    m.leaks.cache_objects--;
    c->objects--;
    RawFree(p, a.cls, a.bytes);
}

// ---- page allocator ---------------------------------------------------------------------------------

struct page* sim_alloc_pages(gfp_t gfp, unsigned int order, const char* file, int line, const char* func) {
    sim::AllocSite site{file, line, func};
    uint32_t n = 1u << order;
    int idx;
    CheckGfpContext(gfp);
    if (ShouldFailAlloc(sim::Allocator::kPages, &site, size_t(n) << 12, &idx)) {
        WarnAllocFailure(gfp, size_t(n) << 12);
        return nullptr;
    }
    // DMA wins over high memory if both flags are set. High-memory requests may fall back to the
    // normal and then the DMA zone; DMA requests have no fallback.
    int zone = (gfp & __GFP_DMA) ? kZoneDma : (gfp & __GFP_HIGHMEM) ? kZoneHigh : kZoneNormal;
    uint32_t pfn = zone == kZoneDma ? TakeFromZone(kZoneDma, n, false) : AllocPhysRun(n, zone, false);
    if (!pfn) {
        WarnAllocFailure(gfp, size_t(n) << 12);
        return nullptr;
    }
    SetOwner(pfn, n, kPageAlloc, order);
    struct page* pg = pfn_to_page(pfn);
    if (gfp & __GFP_ZERO) {
        // Cleared through the device view, since a high page has no kernel address until it is
        // mapped.
        for (uint32_t i = 0; i < n; ++i) std::memset(M().view + ((uint64_t(pfn) + i) << 12), 0, 4096);
    }
    M().leaks.pages += n;
    return pg;
}

void __free_pages(struct page* pg, unsigned int order) {
    if (!pg) return;
    uint32_t pfn = static_cast<uint32_t>(page_to_pfn(pg));
    // Catches double frees, since freeing resets the owner to kFree, as well as pages of another
    // allocator and a wrong order, which would free too many or too few pages.
    if (pg->sim_owner != kPageAlloc || pg->sim_order != order)
        panic("BUG: __free_pages(pfn %#x, order %u) of pages not allocated so", pfn, order);
    uint32_t n = 1u << order;
    SetOwner(pfn, n, kFree);
    FreePhysRun(pfn, n);
    M().leaks.pages -= n;
}

unsigned long sim_get_free_pages(gfp_t gfp, unsigned int order, const char* file, int line, const char* func) {
    // The caller gets an address rather than a page, so high memory must be excluded: such pages
    // would have no address to return.
    struct page* pg = sim_alloc_pages(gfp & ~__GFP_HIGHMEM, order, file, line, func);
    return pg ? reinterpret_cast<unsigned long>(page_address(pg)) : 0;
}

void free_pages(unsigned long addr, unsigned int order) {
    if (!addr) return;
    if (!InLinear(reinterpret_cast<void*>(addr))) panic("BUG: free_pages(%#lx) outside low memory", addr);
    __free_pages(virt_to_page(addr), order);
}

// Drops one reference, and the last one frees the pages with the order recorded at allocation.
// Pages of other owners merely lose the reference; their own free functions release them.
void put_page(struct page* pg) {
    if (atomic_dec_and_test(&pg->_count) && pg->sim_owner == kPageAlloc) {
        atomic_set(&pg->_count, 1);
        __free_pages(pg, pg->sim_order);
    }
}

void* page_address(struct page* pg) {
    unsigned long pfn = page_to_pfn(pg);
    if (pfn < highstart_pfn) return Va(uint64_t(pfn) << 12);
    // A high page has an address only while kmap() holds it; otherwise this is null. kmap_atomic()
    // does not record its address here.
    return pg->sim_kmap;
}

// ---- vmalloc ------------------------------------------------------------------------------------

void* sim_vmalloc(unsigned long size, gfp_t gfp, const char* file, int line, const char* func) {
    sim::AllocSite site{file, line, func};
    if (in_interrupt()) panic("BUG: vmalloc in interrupt context");
    if (size == 0) return nullptr;
    int idx;
    if (ShouldFailAlloc(sim::Allocator::kVmalloc, &site, size, &idx)) return nullptr;
    Mem& m = M();
    size_t bytes = (size + 4095) & ~size_t(4095);
    // First fit in the vmalloc range, one guard page after each area.
    uintptr_t start = VMALLOC_START;
    // Walks the areas in address order and stops at the first gap that holds the area plus its
    // guard page. With areas at S (8192 bytes) and at S+20480, a one-page request moves start to
    // S+12288; it needs 8192 bytes up to S+20480, so it just fits.
    for (auto& [a, area] : m.areas) {
        if (a >= start + bytes + 4096) break;
        start = std::max(start, a + area.bytes + 4096);
    }
    if (start + bytes + 4096 > VMALLOC_END) {
        printk(KERN_WARNING "allocation failed: out of vmalloc space - use vmalloc=<size> to increase size.\n");
        return nullptr;
    }
    VmArea area{start, bytes, {}, idx, false};
    uint32_t pages = static_cast<uint32_t>(bytes >> 12);
    int zone = (gfp & __GFP_HIGHMEM) ? kZoneHigh : kZoneNormal;
    uint32_t done = 0, run = kVmallocRun;
    while (done < pages) {
        uint32_t want = std::min(run, pages - done);
        uint32_t pfn = AllocPhysRun(want, zone, true);
        if (!pfn) {
            // No run of this length is free. Halving goes from 64 down to 1, and the smaller
            // length is kept for the rest of the area. Only failure to find a single page means
            // that memory is exhausted.
            if (run > 1) {
                run /= 2;
                continue;
            }
            for (auto& [p, n] : area.runs) {
                SetOwner(p, n, kFree);
                FreePhysRun(p, n);
            }
            Unback(start, done << 12);
            return nullptr;
        }
        MapOver(start + (uintptr_t(done) << 12), uint64_t(pfn) << 12, size_t(want) << 12);
        SetOwner(pfn, want, kVmallocPage);
        // Runs are kept in virtual order, which is what lets vmalloc_to_page() find a page by
        // counting through them.
        area.runs.emplace_back(pfn, want);
        done += want;
    }
    m.areas.emplace(start, std::move(area));
    m.leaks.vmalloc_areas++;
    m.leaks.vmalloc_bytes += static_cast<int64_t>(bytes);
    return reinterpret_cast<void*>(start);
}

// The mapping goes before the pages do, so a stale pointer faults instead of reaching memory that
// has been handed to someone else. Only the exact start address of an area is accepted.
void vfree(void* addr) {
    if (!addr) return;
    if (in_interrupt()) panic("BUG: vfree in interrupt context");
    Mem& m = M();
    auto it = m.areas.find(reinterpret_cast<uintptr_t>(addr));
    if (it == m.areas.end()) {
        printk(KERN_ERR "Trying to vfree() nonexistent vm area (%p)\n", addr);
        panic("BUG: vfree of %p", addr);
    }
    VmArea& area = it->second;
    Unback(area.start, area.bytes);
    for (auto& [p, n] : area.runs) {
        SetOwner(p, n, kFree);
        FreePhysRun(p, n);
    }
    m.leaks.vmalloc_areas--;
    m.leaks.vmalloc_bytes -= static_cast<int64_t>(area.bytes);
    m.areas.erase(it);
}

struct page* vmalloc_to_page(void* addr) {
    Mem& m = M();
    uintptr_t a = reinterpret_cast<uintptr_t>(addr);
    // Finds the first area beyond the address; the one before it is the only candidate. An address
    // in the guard page fails the length check and gives null.
    auto it = m.areas.upper_bound(a);
    if (it == m.areas.begin()) return nullptr;
    --it;
    const VmArea& area = it->second;
    if (a >= area.start + area.bytes) return nullptr;
    uint32_t page = static_cast<uint32_t>((a - area.start) >> 12);
    for (auto& [p, n] : area.runs) {
        // Steps through the runs until the page index falls inside one. With runs 500+64 and
        // 900+10, page 70 becomes index 6 of the second run, pfn 906.
        if (page < n) return pfn_to_page(p + page);
        page -= n;
    }
    return nullptr;
}

unsigned long vmalloc_to_pfn(void* addr) {
    struct page* pg = vmalloc_to_page(addr);
    return pg ? page_to_pfn(pg) : 0;
}

// ---- DMA ------------------------------------------------------------------------------------------

void* sim_dma_alloc_coherent(struct device* dev, size_t size, dma_addr_t* handle, gfp_t gfp, const char* file,
                             int line, const char* func) {
    sim::AllocSite site{file, line, func};
    if (size == 0) return nullptr;
    int idx;
    CheckGfpContext(gfp);
    if (ShouldFailAlloc(sim::Allocator::kDmaCoherent, &site, size, &idx)) {
        WarnAllocFailure(gfp, size);
        return nullptr;
    }
    uint32_t pages = static_cast<uint32_t>((size + 4095) / 4096);
    u64 mask = dev ? dev->coherent_dma_mask : DMA_32BIT_MASK;
    // If the mask does not reach the end of low memory, a normal page might be out of the device's
    // reach, so the DMA zone is used. With 256 MB of low memory a 24-bit mask (0xffffff) is below
    // 0xfffffff and selects it; a 32-bit mask does not.
    bool dma_zone = (gfp & __GFP_DMA) || mask < (uint64_t(M().low_pages) << 12) - 1;
    uint32_t pfn = dma_zone ? TakeFromZone(kZoneDma, pages, false) : AllocPhysRun(pages, kZoneNormal, false);
    // The last byte of the run must be reachable too. The pages have not been tagged yet, so they
    // can go straight back to the free list.
    if (!pfn || ((uint64_t(pfn + pages) << 12) - 1) > mask) {
        if (pfn) FreePhysRun(pfn, pages);
        WarnAllocFailure(gfp, size);
        return nullptr;
    }
    SetOwner(pfn, pages, kDmaPages);
    void* v = Va(uint64_t(pfn) << 12);
    std::memset(v, 0, size_t(pages) << 12);
    *handle = static_cast<dma_addr_t>(uint64_t(pfn) << 12);
    Mem& m = M();
    // Keeps the requested size, not the rounded one, because dma_free_coherent() insists on the
    // same value.
    m.dma[reinterpret_cast<uintptr_t>(v)] = DmaAlloc{pfn, pages, size, idx};
    m.leaks.dma_coherent++;
    m.leaks.dma_coherent_bytes += static_cast<int64_t>(size);
    return v;
}

// Handle and size must equal those of the allocation; a mismatch panics even though the address
// alone would identify the block.
void dma_free_coherent(struct device*, size_t size, void* vaddr, dma_addr_t handle) {
    Mem& m = M();
    auto it = m.dma.find(reinterpret_cast<uintptr_t>(vaddr));
    if (it == m.dma.end()) panic("BUG: dma_free_coherent(%p) of memory not from dma_alloc_coherent", vaddr);
    if (handle != static_cast<dma_addr_t>(uint64_t(it->second.pfn) << 12) || size != it->second.bytes)
        panic("BUG: dma_free_coherent(%p): handle %#x or size %zu differs from the allocation", vaddr, handle, size);
    SetOwner(it->second.pfn, it->second.pages, kFree);
    FreePhysRun(it->second.pfn, it->second.pages);
    m.leaks.dma_coherent--;
    m.leaks.dma_coherent_bytes -= static_cast<int64_t>(size);
    m.dma.erase(it);
}

// Masks below 24 bits are refused, since the 16 MB DMA zone is the lowest memory that can be
// offered.
int dma_supported(struct device*, u64 mask) { return mask >= 0x00ffffffULL; }
int dma_set_mask(struct device* dev, u64 mask) {
    if (!dev->dma_mask || !dma_supported(dev, mask)) return -EIO;
    *dev->dma_mask = mask;
    return 0;
}

// Bus addresses equal physical addresses, so mapping is plain arithmetic and unmapping has nothing
// to undo. Vmalloc and kmap addresses are refused because that arithmetic holds only in the linear
// map.
dma_addr_t dma_map_single(struct device*, void* ptr, size_t, enum dma_data_direction) {
    if (!InLinear(ptr)) panic("BUG: dma_map_single of %p, which is not directly mapped", ptr);
    return static_cast<dma_addr_t>(__pa(ptr));
}
void dma_unmap_single(struct device*, dma_addr_t, size_t, enum dma_data_direction) {}
dma_addr_t dma_map_page(struct device*, struct page* pg, unsigned long offset, size_t, enum dma_data_direction) {
    return static_cast<dma_addr_t>(page_to_phys(pg) + offset);
}
void dma_unmap_page(struct device*, dma_addr_t, size_t, enum dma_data_direction) {}
int dma_map_sg(struct device*, struct scatterlist* sg, int nents, enum dma_data_direction) {
    for (int i = 0; i < nents; ++i) sg[i].dma_address = static_cast<dma_addr_t>(page_to_phys(sg[i].page) + sg[i].offset);
    // Entries are never merged, so the device gets as many segments as were passed in.
    return nents;
}
void dma_unmap_sg(struct device*, struct scatterlist*, int, enum dma_data_direction) {}

void* sim_pci_alloc_consistent(struct pci_dev* dev, size_t size, dma_addr_t* handle, const char* file, int line,
                               const char* func) {
    return sim_dma_alloc_coherent(dev ? &dev->dev : nullptr, size, handle, GFP_ATOMIC, file, line, func);
}
void pci_free_consistent(struct pci_dev* dev, size_t size, void* vaddr, dma_addr_t handle) {
    dma_free_coherent(dev ? &dev->dev : nullptr, size, vaddr, handle);
}

// ---- kmap ---------------------------------------------------------------------------------------------

void* kmap(struct page* pg) {
    // Low pages use their linear address and take neither a slot nor a leak count; kunmap() skips
    // them in the same way.
    if (!PageHighMem(pg)) return page_address(pg);
    Mem& m = M();
    uint32_t pfn = static_cast<uint32_t>(page_to_pfn(pg));
    m.leaks.kmaps++;
    // A page that is already mapped shares its slot, so its address is the same for all users and
    // stays valid until the last kunmap().
    for (uint32_t i = 0; i < kPkmapSlots; ++i)
        if (m.pkmap[i].users && m.pkmap[i].pfn == pfn) {
            m.pkmap[i].users++;
            return pg->sim_kmap;
        }
    for (uint32_t i = 0; i < kPkmapSlots; ++i) {
        if (m.pkmap[i].users) continue;
        uintptr_t va = kPkmapBase + uintptr_t(i) * 8192;
        MapOver(va, uint64_t(pfn) << 12, 4096);
        m.pkmap[i] = KmapSlot{pfn, true, 1};
        pg->sim_kmap = reinterpret_cast<void*>(va);
        return pg->sim_kmap;
    }
    panic("kmap: all %u permanent mapping slots are in use", kPkmapSlots);
}

void kunmap(struct page* pg) {
    if (!PageHighMem(pg)) return;
    Mem& m = M();
    uint32_t pfn = static_cast<uint32_t>(page_to_pfn(pg));
    for (uint32_t i = 0; i < kPkmapSlots; ++i) {
        if (!m.pkmap[i].users || m.pkmap[i].pfn != pfn) continue;
        m.leaks.kmaps--;
        // Only the last user removes the mapping and clears the address that page_address()
        // reports.
        if (--m.pkmap[i].users == 0) {
            Unback(kPkmapBase + uintptr_t(i) * 8192, 4096);
            m.pkmap[i] = KmapSlot{};
            pg->sim_kmap = nullptr;
        }
        return;
    }
    panic("BUG: kunmap of a page that is not mapped");
}

void* kmap_atomic(struct page* pg, enum km_type type) {
    if (type < 0 || type >= KM_TYPE_NR) panic("BUG: kmap_atomic slot %d", (int)type);
    // Raised for low pages as well, so that kunmap_atomic() can lower it without knowing which
    // kind of page was mapped.
    sim_preempt_add(1);
    Mem& m = M();
    m.leaks.kmaps++;
    if (!PageHighMem(pg)) return page_address(pg);
    KmapSlot& s = m.atomic_slots[type];
    if (s.busy) panic("BUG: kmap_atomic slot %d is already in use", (int)type);
    uint32_t pfn = static_cast<uint32_t>(page_to_pfn(pg));
    uintptr_t va = kKmapBase + uintptr_t(type) * 8192;
    // kunmap_atomic() leaves the mapping in place, so mapping the same page again in this slot
    // saves the mmap() call.
    if (s.pfn != pfn) {
        MapOver(va, uint64_t(pfn) << 12, 4096);
        s.pfn = pfn;
    }
    s.busy = true;
    return reinterpret_cast<void*>(va);
}

void kunmap_atomic(void* kvaddr, enum km_type type) {
    Mem& m = M();
    // Callers may pass an address inside the page, so it is rounded down before being compared
    // with the slot. Addresses outside the atomic area belong to low pages and have no slot to
    // release.
    uintptr_t a = reinterpret_cast<uintptr_t>(kvaddr) & ~uintptr_t(4095);
    if (a >= kKmapBase && a < kPkmapBase) {
        uintptr_t va = kKmapBase + uintptr_t(type) * 8192;
        if (a != va || !m.atomic_slots[type].busy) panic("BUG: kunmap_atomic(%p, %d) of another slot", kvaddr, (int)type);
        m.atomic_slots[type].busy = false;
    }
    m.leaks.kmaps--;
    sim_preempt_add(-1);
}

struct page* kmap_atomic_to_page(void* ptr) {
    uintptr_t a = reinterpret_cast<uintptr_t>(ptr);
    if (a >= kKmapBase && a < kPkmapBase) {
        KmapSlot& s = M().atomic_slots[(a - kKmapBase) / 8192];
        return pfn_to_page(s.pfn);
    }
    return virt_to_page(ptr);
}

// ---- user memory ----------------------------------------------------------------------------------

namespace {
// A user range the copy may not touch: a null pointer, everything while the fault switch is on,
// or a range overlapping one marked faulting.
bool UserRangeBad(const void* p, unsigned long n) {
    Mem& m = M();
    if (m.user_fault) return true;
    if (!n) return false;
    if (!p) return true;
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    // A range that wraps past the end of the address space would defeat the overlap test below.
    if (a + n < a) return true;
    for (auto& r : m.bad_user)
        if (a < r.second && a + n > r.first) return true;
    return false;
}
}  // namespace

// Returns the number of bytes not copied, which is either 0 or all of them. On failure the
// destination is cleared so the caller does not go on with stale contents.
unsigned long copy_from_user(void* to, const void __user* from, unsigned long n) {
    if (UserRangeBad(from, n)) {
        std::memset(to, 0, n);
        return n;
    }
    std::memcpy(to, from, n);
    return 0;
}

unsigned long copy_to_user(void __user* to, const void* from, unsigned long n) {
    if (UserRangeBad(to, n)) return n;
    std::memcpy(to, from, n);
    return 0;
}

unsigned long clear_user(void __user* to, unsigned long n) {
    if (UserRangeBad(to, n)) return n;
    std::memset(to, 0, n);
    return 0;
}

// Returns the length without the terminator. For "abc" and count 10 the result is 3 and the zero
// byte is stored; for count 2 the result is 2 and the copy is not terminated.
long strncpy_from_user(char* dst, const char __user* src, long count) {
    if (UserRangeBad(src, 1)) return -EFAULT;
    long i = 0;
    for (; i < count; ++i) {
        dst[i] = src[i];
        if (!src[i]) break;
    }
    return i;
}

int sim_user_access_fault(void) { return g_mem && g_mem->user_fault ? 1 : 0; }
int sim_user_access_ok(const void __user* addr, unsigned long size) {
    return g_mem && UserRangeBad(addr, size) ? 0 : 1;
}

// ---- host interface ---------------------------------------------------------------------------------

namespace sim {

// Device access by physical address. Subtracting inside the test avoids the overflow that phys +
// bytes could have. A bad range is logged and moves nothing.
bool PhysRead(uint64_t phys, void* dst, size_t bytes) {
    Mem& m = M();
    if (phys > m.bytes || bytes > m.bytes - phys) {
        printk(KERN_ERR "sim: device read of %zu bytes at physical %#llx outside memory\n", bytes,
               (unsigned long long)phys);
        return false;
    }
    std::memcpy(dst, m.view + phys, bytes);
    return true;
}

bool PhysWrite(uint64_t phys, const void* src, size_t bytes) {
    Mem& m = M();
    if (phys > m.bytes || bytes > m.bytes - phys) {
        printk(KERN_ERR "sim: device write of %zu bytes at physical %#llx outside memory\n", bytes,
               (unsigned long long)phys);
        return false;
    }
    std::memcpy(m.view + phys, src, bytes);
    return true;
}

void SetUserAccessFault(bool fault) { M().user_fault = fault; }
// Ranges add up until ClearUserFaultRanges().
void SetUserFaultRange(const void* start, size_t bytes) {
    uintptr_t a = reinterpret_cast<uintptr_t>(start);
    M().bad_user.emplace_back(a, a + bytes);
}
void ClearUserFaultRanges() { M().bad_user.clear(); }

void AddAllocFailure(const AllocFailRule& rule) {
    M().rules.push_back(detail::FailRuleState{rule, 0, rule.count});
}
void ClearAllocFailures() { M().rules.clear(); }
// A new hook replaces the previous one, and an empty one switches hook-based failures off.
void SetAllocFailHook(std::function<bool(Allocator, const AllocSite&, size_t)> hook) { M().hook = std::move(hook); }

// Sites appear in the order of their first call, including those that never failed, with totals
// since boot.
std::vector<AllocSiteStats> AllocSites() {
    std::vector<AllocSiteStats> out;
    for (const SiteRecord& s : M().sites) out.push_back(AllocSiteStats{s.file, s.line, s.func, s.kind, s.calls, s.failures});
    return out;
}

LeakCounters Leaks() { return M().leaks; }

// Lists leaked blocks with their origin. The simulator's own objects have no site and are left
// out; raw page allocations show up only in the pages counter.
std::string DescribeLiveAllocations() {
    Mem& m = M();
    std::ostringstream os;
    auto site = [&](int idx) -> std::string {
        if (idx < 0) return "?";
        const SiteRecord& s = m.sites[static_cast<size_t>(idx)];
        return s.func + " (" + s.file + ":" + std::to_string(s.line) + ")";
    };
    for (auto& [a, l] : m.live)
        if (l.site >= 0) os << "  " << (l.kind == Allocator::kCache ? "cache " : "kmalloc ") << l.bytes << " bytes at 0x"
                            << std::hex << a << std::dec << " from " << site(l.site) << "\n";
    for (auto& [a, area] : m.areas)
        os << "  vmalloc " << area.bytes << " bytes at 0x" << std::hex << a << std::dec << " from " << site(area.site)
           << "\n";
    for (auto& [a, d] : m.dma)
        os << "  dma_alloc_coherent " << d.bytes << " bytes at 0x" << std::hex << a << std::dec << " from "
           << site(d.site) << "\n";
    return os.str();
}

// A newly added counter has to be included here and in Describe(), or its leaks pass unnoticed.
bool LeakCounters::Zero() const {
    return kmalloc_objects == 0 && kmalloc_bytes == 0 && vmalloc_areas == 0 && dma_coherent == 0 &&
           dma_coherent_bytes == 0 && pages == 0 && cache_objects == 0 && caches == 0 && ioremaps == 0 &&
           irq_handlers == 0 && proc_entries == 0 && timers_pending == 0 && kmaps == 0 && pci_dev_refs == 0 &&
           sysrq_keys == 0 && scsi_hosts == 0 && scsi_devices == 0 && scsi_cmnds == 0 && blk_requests == 0 &&
           gendisks == 0 && request_queues == 0 && blkdev_majors == 0 && open_files == 0;
}

std::string LeakCounters::Describe() const {
    std::ostringstream os;
    os << "kmalloc " << kmalloc_objects << " (" << kmalloc_bytes << " B), vmalloc " << vmalloc_areas << ", dma "
       << dma_coherent << " (" << dma_coherent_bytes << " B), pages " << pages << ", cache objects " << cache_objects
       << ", caches " << caches << ", ioremap " << ioremaps << ", irq handlers " << irq_handlers << ", proc entries "
       << proc_entries << ", timers " << timers_pending << ", kmaps " << kmaps << ", pci refs " << pci_dev_refs
       << ", sysrq keys " << sysrq_keys << ", scsi hosts " << scsi_hosts << ", scsi devices " << scsi_devices
       << ", scsi commands " << scsi_cmnds << ", block requests " << blk_requests << ", disks " << gendisks
       << ", request queues " << request_queues << ", block majors " << blkdev_majors << ", open files "
       << open_files;
    return os.str();
}

}  // namespace sim
