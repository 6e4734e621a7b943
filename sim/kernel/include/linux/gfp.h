// Allocation flags and the page allocator.
#ifndef _LINUX_GFP_H
#define _LINUX_GFP_H

#include <linux/types.h>

#define __GFP_DMA 0x01u
#define __GFP_HIGHMEM 0x02u
#define __GFP_WAIT 0x10u
#define __GFP_HIGH 0x20u
#define __GFP_IO 0x40u
#define __GFP_FS 0x80u
#define __GFP_COLD 0x100u
#define __GFP_NOWARN 0x200u
#define __GFP_REPEAT 0x400u
#define __GFP_NOFAIL 0x800u
#define __GFP_NORETRY 0x1000u
#define __GFP_NO_GROW 0x2000u
#define __GFP_COMP 0x4000u
#define __GFP_ZERO 0x8000u

// Without __GFP_WAIT the allocator may not sleep, which is what interrupt context needs.
#define GFP_ATOMIC (__GFP_HIGH)
#define GFP_NOIO (__GFP_WAIT)
// May start I/O but must not enter file-system code, unlike GFP_KERNEL.
#define GFP_NOFS (__GFP_WAIT | __GFP_IO)
#define GFP_KERNEL (__GFP_WAIT | __GFP_IO | __GFP_FS)
#define GFP_USER (__GFP_WAIT | __GFP_IO | __GFP_FS)
// Pages from high memory have no permanent linear address and must be mapped with kmap() before
// use.
#define GFP_HIGHUSER (__GFP_WAIT | __GFP_IO | __GFP_FS | __GFP_HIGHMEM)
// Only selects the zone and carries no __GFP_WAIT; combine it with GFP_KERNEL where sleeping is
// allowed.
#define GFP_DMA __GFP_DMA

struct page;

struct page* sim_alloc_pages(gfp_t gfp, unsigned int order, const char* file, int line, const char* func);
unsigned long sim_get_free_pages(gfp_t gfp, unsigned int order, const char* file, int line, const char* func);
// The order must match the allocation: order 2 is four pages, 16 KB.
void __free_pages(struct page* page, unsigned int order);
void free_pages(unsigned long addr, unsigned int order);

#define alloc_pages(gfp, order) sim_alloc_pages((gfp), (order), __FILE__, __LINE__, __func__)
#define alloc_page(gfp) sim_alloc_pages((gfp), 0, __FILE__, __LINE__, __func__)
// Yields an address where alloc_pages() yields a struct page pointer, so pair it with
// free_pages().
#define __get_free_pages(gfp, order) sim_get_free_pages((gfp), (order), __FILE__, __LINE__, __func__)
#define __get_free_page(gfp) sim_get_free_pages((gfp), 0, __FILE__, __LINE__, __func__)
#define get_zeroed_page(gfp) sim_get_free_pages((gfp) | __GFP_ZERO, 0, __FILE__, __LINE__, __func__)
#define __free_page(page) __free_pages((page), 0)
#define free_page(addr) free_pages((addr), 0)

#endif
