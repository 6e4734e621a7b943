/*
 * Builds and drives the two copy paths that the benchmark compares. MakeMoveRig allocates the page
 * lists and flat buffers, fills both sources with the same bytes and lets the environment narrow
 * the driver's copy unit. MoveLists then runs the driver's copy over the lists, MoveContiguous the
 * plain memcpy, and ListsEqual checks the former afterwards. A rig must be made before the other
 * calls use it, and FreeMoveRig releases it whether it is complete or half built.
 */
#include "zdraid_move_kernel_side.h"

#include <linux/highmem.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/vmalloc.h>

#include "zdraid.h"
#include <cstdlib>

namespace zd::bench {

struct MoveRig {
    u32 bytes;
    u32 pages;
    struct page** src_pages;
    struct page** dst_pages;
    zd_flat_list* src;
    zd_flat_list* dst;
    u8* plain_src;
    u8* plain_dst;
};

namespace {

zd_flat_list* PageList(struct page** pages, u32 n) {
    zd_flat_list* l = static_cast<zd_flat_list*>(kmalloc(ZD_FLAT_HEADER + n * sizeof(zd_sg_entry), GFP_KERNEL));
    if (l == nullptr) return nullptr;
    l->memory_id = ZD_MEMID_PHYSICAL;
    l->pad = 0;
    l->count = n;
    for (u32 i = 0; i < n; i++) {
        // Widened to 64 bits before the multiplication, so page frames above 4 GB keep their high
        // bits. With 4096-byte pages, frame 0x1234 becomes address 0x1234000.
        zd_flat_entry(l, i)->address = static_cast<u64>(page_to_pfn(pages[i])) * PAGE_SIZE;
        zd_flat_entry(l, i)->length = PAGE_SIZE;
    }
    return l;
}

// Allocates 2n pages and keeps every other one, so that neighbours in a list are not neighbours
// in memory.
bool ScatteredPages(struct page** out, struct page** spare, u32 n) {
    // On failure the pages already taken stay in the tables for MakeMoveRig to free.
    for (u32 i = 0; i < n; i++) {
        out[i] = alloc_page(GFP_KERNEL);
        spare[i] = alloc_page(GFP_KERNEL);
        if (out[i] == nullptr || spare[i] == nullptr) return false;
    }
    return true;
}

}  // namespace

MoveRig* MakeMoveRig(uint32_t bytes, uint64_t seed) {
    MoveRig* r = static_cast<MoveRig*>(kzalloc(sizeof(MoveRig), GFP_KERNEL));
    if (r == nullptr) return nullptr;
    r->bytes = bytes;
    // The size must be a whole number of pages, or the lists would describe fewer bytes than
    // MoveLists asks for. 1 MB in 4096-byte pages gives 256.
    r->pages = bytes / PAGE_SIZE;
    const size_t table = r->pages * sizeof(struct page*);
    r->src_pages = static_cast<struct page**>(kzalloc(table, GFP_KERNEL));
    r->dst_pages = static_cast<struct page**>(kzalloc(table, GFP_KERNEL));
    struct page** spare = static_cast<struct page**>(kzalloc(2 * table, GFP_KERNEL));
    bool ok = r->src_pages && r->dst_pages && spare && ScatteredPages(r->src_pages, spare, r->pages) &&
              ScatteredPages(r->dst_pages, spare + r->pages, r->pages);
    // Spare pages go back only now: freed earlier, they could be handed out again as neighbours in
    // the second list.
    if (spare != nullptr) {
        for (u32 i = 0; i < 2 * r->pages; i++)
            if (spare[i] != nullptr) __free_page(spare[i]);
        kfree(spare);
    }
    r->src = ok ? PageList(r->src_pages, r->pages) : nullptr;
    r->dst = ok ? PageList(r->dst_pages, r->pages) : nullptr;
    r->plain_src = static_cast<u8*>(vmalloc(bytes));
    r->plain_dst = static_cast<u8*>(vmalloc(bytes));
    if (!ok || !r->src || !r->dst || !r->plain_src || !r->plain_dst) {
        FreeMoveRig(r);
        return nullptr;
    }
    u64 x = seed;
    for (u32 p = 0; p < r->pages; p++) {
        u8* s = static_cast<u8*>(page_address(r->src_pages[p]));
        for (u32 i = 0; i < PAGE_SIZE; i++) {
            // The top byte is used because the low bits of a generator modulo 2^64 repeat after
            // short periods.
            x = x * 6364136223846793005ull + 1442695040888963407ull;
            s[i] = static_cast<u8>(x >> 56);
        }
        memcpy(r->plain_src + p * PAGE_SIZE, s, PAGE_SIZE);
    }
    zd_mem_check_movntq();
    if (getenv("ZD_NO_MOVNTQ")) zd_mem_movntq = 0;
    // A narrower unit than the processor's widest, for comparison (0 MMX ... 3 AVX-512).
    if (const char* unit = getenv("ZD_VECTOR")) {
        const u32 asked = static_cast<u32>(strtoul(unit, nullptr, 10));
        // The unit can only shrink: asking for 3 where the processor test chose 2 leaves 2, asking
        // for 1 gives 1.
        if (asked < zd_mem_vector) zd_mem_vector = asked;
    }
    return r;
}

void FreeMoveRig(MoveRig* r) {
    if (r == nullptr) return;
    for (u32 i = 0; i < r->pages; i++) {
        if (r->src_pages && r->src_pages[i]) __free_page(r->src_pages[i]);
        if (r->dst_pages && r->dst_pages[i]) __free_page(r->dst_pages[i]);
    }
    kfree(r->src_pages);
    kfree(r->dst_pages);
    kfree(r->src);
    kfree(r->dst);
    if (r->plain_src) vfree(r->plain_src);
    if (r->plain_dst) vfree(r->plain_dst);
    kfree(r);
}

uint32_t MoveLists(MoveRig* r) { return zd_mem_copy_list(r->dst, r->src, r->bytes); }

void MoveContiguous(MoveRig* r) { memcpy(r->plain_dst, r->plain_src, r->bytes); }

bool ListsEqual(MoveRig* r) {
    for (u32 p = 0; p < r->pages; p++)
        if (memcmp(page_address(r->dst_pages[p]), page_address(r->src_pages[p]), PAGE_SIZE) != 0) return false;
    return true;
}

const char* CopyLabel() {
    static const char* const kUnits[] = {"non-temporal mmx", "non-temporal sse2", "non-temporal avx2",
                                         "non-temporal avx512"};
    if (!zd_mem_movntq) return "word copy";
    return zd_mem_vector <= QM_MEM_VECTOR_AVX512 ? kUnits[zd_mem_vector] : "non-temporal";
}

}  // namespace zd::bench
