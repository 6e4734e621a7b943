// Page frames.  Every physical page has a `struct page` in mem_map; low memory pages are
// mapped linearly at PAGE_OFFSET, high memory pages only through kmap/kmap_atomic.
#ifndef _LINUX_MM_H
#define _LINUX_MM_H

#include <linux/kernel.h>
#include <linux/list.h>
#include <linux/gfp.h>
#include <asm/atomic.h>
#include <asm/page.h>
#include <asm/pgtable.h>

struct page {
    unsigned long flags;
    atomic_t _count;
    unsigned long private_;
    struct list_head lru;
    void* sim_kmap;          // permanent kmap address of a high memory page, or null
    unsigned int sim_owner;  // which allocator holds the page (stand-in bookkeeping)
    unsigned int sim_order;
};

extern struct page* mem_map;
extern unsigned long num_physpages;
extern unsigned long max_mapnr;
extern unsigned long totalram_pages;
extern unsigned long totalhigh_pages;
extern unsigned long highstart_pfn;
extern unsigned long highend_pfn;
extern unsigned long max_low_pfn;
extern void* high_memory;

#define page_to_pfn(page) ((unsigned long)((page) - mem_map))
#define pfn_to_page(pfn) (mem_map + (pfn))
#define PageHighMem(page) (page_to_pfn(page) >= highstart_pfn)
#define page_to_phys(page) ((dma_addr_t)page_to_pfn(page) << PAGE_SHIFT)
void* page_address(struct page* page);
#define page_count(page) atomic_read(&(page)->_count)
#define get_page(page) atomic_inc(&(page)->_count)
void put_page(struct page* page);

#endif
