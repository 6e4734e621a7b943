// Virtually contiguous allocations built from single pages (not physically contiguous).
#ifndef _LINUX_VMALLOC_H
#define _LINUX_VMALLOC_H

#include <linux/mm.h>

void* sim_vmalloc(unsigned long size, gfp_t gfp, const char* file, int line, const char* func);
void vfree(void* addr);
// Neighbouring pages of one allocation need not be physically adjacent, so look up each page
// separately.
struct page* vmalloc_to_page(void* addr);
unsigned long vmalloc_to_pfn(void* addr);

// High memory is acceptable because the pages are reached through the new mapping.
#define vmalloc(size) sim_vmalloc((size), GFP_KERNEL | __GFP_HIGHMEM, __FILE__, __LINE__, __func__)
// Leaves out __GFP_HIGHMEM, keeping the pages in low memory.
#define vmalloc_32(size) sim_vmalloc((size), GFP_KERNEL, __FILE__, __LINE__, __func__)
// The prot argument is discarded.
#define __vmalloc(size, gfp, prot) sim_vmalloc((size), (gfp), __FILE__, __LINE__, __func__)

#endif
