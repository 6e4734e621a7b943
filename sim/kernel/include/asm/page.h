// Page geometry and the linear map of low memory.  PAGE_OFFSET stands in for the i386
// 0xC0000000: low memory is mapped from there, physical address 0 at PAGE_OFFSET.
#ifndef _ASM_PAGE_H
#define _ASM_PAGE_H

#define PAGE_SHIFT 12
#define PAGE_SIZE (1UL << PAGE_SHIFT)
#define PAGE_MASK (~(PAGE_SIZE - 1))
#define PAGE_ALIGN(addr) (((addr) + PAGE_SIZE - 1) & PAGE_MASK)

#define PAGE_OFFSET ((unsigned long)0x20000000)
#define __pa(x) ((unsigned long)(x) - PAGE_OFFSET)
#define __va(x) ((void*)((unsigned long)(x) + PAGE_OFFSET))
#define virt_to_page(kaddr) pfn_to_page(__pa(kaddr) >> PAGE_SHIFT)
#define pfn_valid(pfn) ((unsigned long)(pfn) < max_mapnr)
#define virt_addr_valid(kaddr) \
    ((unsigned long)(kaddr) >= PAGE_OFFSET && (unsigned long)(kaddr) < (unsigned long)high_memory)

static inline int get_order(unsigned long size) {
    int order = 0;
    size = (size - 1) >> (PAGE_SHIFT - 1);
    do {
        size >>= 1;
        order++;
    } while (size);
    return order - 1;
}

#endif
