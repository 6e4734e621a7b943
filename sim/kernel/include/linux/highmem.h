// Temporary mappings of high memory pages.
#ifndef _LINUX_HIGHMEM_H
#define _LINUX_HIGHMEM_H

#include <linux/mm.h>
#include <asm/kmap_types.h>

void* kmap(struct page* page);
void kunmap(struct page* page);
void* kmap_atomic(struct page* page, enum km_type type);
void kunmap_atomic(void* kvaddr, enum km_type type);
struct page* kmap_atomic_to_page(void* ptr);

static inline void clear_highpage(struct page* page) {
    // Takes the KM_USER0 slot, so the caller must not already hold a mapping of that kind.
    void* kaddr = kmap_atomic(page, KM_USER0);
    for (unsigned long i = 0; i < PAGE_SIZE; ++i) static_cast<char*>(kaddr)[i] = 0;
    // Takes the mapped address, whereas kunmap() takes the page.
    kunmap_atomic(kaddr, KM_USER0);
}

#endif
