/*
 * Places shared memory at exact low addresses, hands out pieces of it and runs threads on stacks
 * the caller supplies. The test arena is built from CreateMemFile and MapView on the first
 * ArenaAlloc; after that, two maps guarded by one lock record which ranges are free and which are
 * handed out. ArenaFree moves a range back and merges it with its free neighbours. A full arena
 * yields nullptr, whereas a failed mapping or a bad free aborts through Die.
 */
#include "zd/lowmem.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#ifndef MAP_FIXED_NOREPLACE
// Supplies the flag when the system headers lack it; MapView also copes with a kernel that does
// not know it.
#define MAP_FIXED_NOREPLACE 0x100000
#endif

// On x86-64 the kernel starts the brk heap of a non-PIE program anywhere in the gigabyte after
// the end of its image, which would overlap the fixed low ranges.  This empty section is
// linked at kArenaEnd (see CMakeLists.txt), so the image ends there and the heap lies above.
__attribute__((used, section(".zd_brk_floor,\"aw\",@nobits#"))) char zd_brk_floor[4096];

namespace zd::lowmem {
namespace {


[[noreturn]] __attribute__((format(printf, 2, 3))) void Die(int err, const char* fmt, ...) {
    std::fprintf(stderr, "lowmem: ");
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    if (err) std::fprintf(stderr, " (%s)", std::strerror(err));
    std::fprintf(stderr, "\n");
    std::fflush(stderr);
    std::abort();
}

// The test arena: first-fit over address ranges; bookkeeping lives in ordinary heap
// memory because only the handed-out blocks must be low.
struct Arena {
    std::mutex lock;
    bool ready = false;
    // Adjacent free ranges are kept merged, and a range is in either this map or used, not both.
    std::map<uintptr_t, size_t> free_ranges;  // start -> length
    std::map<uintptr_t, std::pair<uintptr_t, size_t>> used;  // user ptr -> (range start, length)
    // Sums whole ranges, so it includes alignment gaps and rounding, not just the bytes asked for.
    size_t in_use = 0;
};

Arena& TheArena() {
    static Arena* a = new Arena();  // never destroyed: tests may free after static teardown
    return *a;
}

// The caller holds a.lock, which keeps two first allocations from both mapping the arena.
void EnsureArena(Arena& a) {
    if (a.ready) return;
    size_t bytes = ArenaBytes();
    int fd = CreateMemFile("zd-test-arena", bytes);
    MapView(fd, 0, kArenaBase, bytes);
    a.free_ranges[kArenaBase] = bytes;
    a.ready = true;
}

}  // namespace

int CreateMemFile(const char* name, uint64_t bytes) {
    int fd = memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) Die(errno, "memfd_create of %#lx bytes failed", (unsigned long)bytes);
    if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) Die(errno, "ftruncate to %#lx failed", (unsigned long)bytes);
    return fd;
}

void* MapView(int fd, uint64_t offset, uintptr_t vaddr, size_t len) {
    if (vaddr % kPageSize || offset % kPageSize || len % kPageSize || len == 0)
        Die(0, "unaligned view at %#lx length %#zx", vaddr, len);
    // The second test catches an address sum that wraps around and would pass the first.
    if (vaddr + len > kLimit || vaddr + len < vaddr)
        Die(0, "view at %#lx length %#zx leaves the low 2 GB", vaddr, len);
    void* p = mmap(reinterpret_cast<void*>(vaddr), len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE, fd,
                   static_cast<off_t>(offset));
    if (p == MAP_FAILED) Die(errno, "cannot map %#zx bytes at %#lx", len, vaddr);
    if (reinterpret_cast<uintptr_t>(p) != vaddr) {
        // Old kernels ignore MAP_FIXED_NOREPLACE and treat it as a hint.
        munmap(p, len);
        Die(0, "address %#lx is taken (view of %#zx bytes)", vaddr, len);
    }
    return p;
}

void UnmapView(void* vaddr, size_t len) {
    if (munmap(vaddr, len) != 0) Die(errno, "munmap at %p length %#zx failed", vaddr, len);
}

size_t ArenaBytes() {
    static size_t bytes = [] {
        size_t mb = 512;
        if (const char* s = std::getenv("ZD_TEST_ARENA_MB")) mb = std::strtoul(s, nullptr, 0);
        size_t max_mb = (kArenaEnd - kArenaBase) >> 20;
        // The plan leaves 0x1ff00000 bytes, or 511 MB, so the default of 512 is cut to 511. A
        // value that is not a number parses as 0 and also gets the maximum.
        if (mb == 0 || mb > max_mb) mb = max_mb;
        return mb << 20;
    }();
    return bytes;
}

void* ArenaAlloc(size_t bytes, size_t align) {
    if (align < 16) align = 16;
    if (align & (align - 1)) return nullptr;
    if (bytes == 0) bytes = 1;
    bytes = (bytes + 15) & ~size_t(15);
    Arena& a = TheArena();
    std::lock_guard<std::mutex> g(a.lock);
    EnsureArena(a);
    for (auto it = a.free_ranges.begin(); it != a.free_ranges.end(); ++it) {
        uintptr_t start = it->first;
        size_t len = it->second;
        // Rounds up to the alignment. For 32 bytes at align 0x1000 in a range starting at
        // 0x60000010, user is 0x60001000 and end is 0x60001020; used then records start 0x60000010
        // and length 0x1010.
        uintptr_t user = (start + align - 1) & ~(uintptr_t)(align - 1);
        if (user + bytes > start + len) continue;
        uintptr_t end = user + bytes;
        a.free_ranges.erase(it);
        // The gap in front of an aligned block stays with the block, so free returns it.
        if (start + len > end) a.free_ranges[end] = start + len - end;
        a.used[user] = {start, end - start};
        a.in_use += end - start;
        // A reused block still holds its former contents, so zeroing is needed on every
        // allocation.
        std::memset(reinterpret_cast<void*>(user), 0, bytes);
        return reinterpret_cast<void*>(user);
    }
    return nullptr;
}

void ArenaFree(void* p) {
    if (!p) return;
    Arena& a = TheArena();
    std::lock_guard<std::mutex> g(a.lock);
    auto it = a.used.find(reinterpret_cast<uintptr_t>(p));
    if (it == a.used.end()) Die(0, "ArenaFree of %p, which the arena did not hand out", p);
    uintptr_t start = it->second.first;
    size_t len = it->second.second;
    a.used.erase(it);
    a.in_use -= len;
    // Merges with the following range first, so that len already covers it when the preceding
    // range is extended. Without merging, freed neighbours could not serve a larger request.
    auto next = a.free_ranges.lower_bound(start);
    if (next != a.free_ranges.end() && next->first == start + len) {
        len += next->second;
        a.free_ranges.erase(next);
    }
    auto prev = a.free_ranges.lower_bound(start);
    if (prev != a.free_ranges.begin()) {
        --prev;
        if (prev->first + prev->second == start) {
            prev->second += len;
            return;
        }
    }
    a.free_ranges[start] = len;
}

size_t ArenaInUse() {
    Arena& a = TheArena();
    std::lock_guard<std::mutex> g(a.lock);
    return a.in_use;
}

// Tests the address only: true also for free blocks, and before the arena is mapped.
bool InArena(const void* p) {
    uintptr_t v = reinterpret_cast<uintptr_t>(p);
    return v >= kArenaBase && v < kArenaBase + ArenaBytes();
}

namespace {
struct Trampoline {
    void (*fn)(void*);
    void* arg;
};
void* RunTrampoline(void* t) {
    Trampoline tr = *static_cast<Trampoline*>(t);
    // The copy in tr lets the heap record go before fn runs.
    delete static_cast<Trampoline*>(t);
    tr.fn(tr.arg);
    return nullptr;
}
}  // namespace

// stack is the lowest address of the block, not its top, and must stay allocated until JoinThread
// returns.
uint64_t StartThreadOnStack(void* stack, size_t stack_bytes, void (*fn)(void*), void* arg) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setstack(&attr, stack, stack_bytes);
    // pthread calls return their error code instead of setting errno, so rc is passed on.
    if (rc != 0) Die(rc, "pthread_attr_setstack(%p, %#zx) failed", stack, stack_bytes);
    pthread_t th;
    rc = pthread_create(&th, &attr, RunTrampoline, new Trampoline{fn, arg});
    pthread_attr_destroy(&attr);
    if (rc != 0) Die(rc, "pthread_create on stack %p (%#zx bytes) failed", stack, stack_bytes);
    return static_cast<uint64_t>(th);
}

void JoinThread(uint64_t handle) { pthread_join(static_cast<pthread_t>(handle), nullptr); }

// Waits for fn to end, so arg may point into the caller's own stack frame.
void RunOnStack(void* stack, size_t stack_bytes, void (*fn)(void*), void* arg) {
    JoinThread(StartThreadOnStack(stack, stack_bytes, fn, arg));
}

}  // namespace zd::lowmem
