// kmalloc and object caches.  Every call site is known to the failure injector.
#ifndef _LINUX_SLAB_H
#define _LINUX_SLAB_H

#include <linux/gfp.h>
#include <linux/kernel.h>

// Call sites reach this through the macros below; calling it directly means supplying the file,
// line and function by hand.
void* sim_kmalloc(size_t size, gfp_t flags, const char* file, int line, const char* func);
void kfree(const void* p);
size_t ksize(const void* p);

// The location is captured where the macro expands, so the caller itself is identified; an
// ordinary wrapper function would pass its own location instead.
#define kmalloc(size, flags) sim_kmalloc((size), (flags), __FILE__, __LINE__, __func__)
#define kzalloc(size, flags) sim_kmalloc((size), (flags) | __GFP_ZERO, __FILE__, __LINE__, __func__)
// Dividing avoids forming a product that has already wrapped: with a 32-bit unsigned long, n =
// 0x40000000 and size = 8 exceed the limit 0x1fffffff and give nullptr without calling the
// allocator. Size 0 is tested first to avoid dividing by zero, and goes on as a zero-byte request.
// Both n and size are evaluated more than once, so arguments must have no side effects.
#define kcalloc(n, size, flags)                                                                \
    ((size) != 0 && (n) > ULONG_MAX / (size) ? nullptr                                        \
                                              : sim_kmalloc((n) * (size), (flags) | __GFP_ZERO, \
                                                            __FILE__, __LINE__, __func__))

#define SLAB_HWCACHE_ALIGN 0x00002000UL
#define SLAB_CACHE_DMA 0x00004000UL
#define SLAB_PANIC 0x00040000UL
#define SLAB_KERNEL GFP_KERNEL
#define SLAB_ATOMIC GFP_ATOMIC
#define SLAB_NOIO GFP_NOIO
#define SLAB_CTOR_CONSTRUCTOR 0x001UL

typedef struct kmem_cache_s kmem_cache_t;
kmem_cache_t* kmem_cache_create(const char* name, size_t size, size_t align, unsigned long flags,
                                void (*ctor)(void*, kmem_cache_t*, unsigned long),
                                void (*dtor)(void*, kmem_cache_t*, unsigned long));
int kmem_cache_destroy(kmem_cache_t* cache);
void* sim_kmem_cache_alloc(kmem_cache_t* cache, gfp_t flags, const char* file, int line, const char* func);
void kmem_cache_free(kmem_cache_t* cache, void* obj);
#define kmem_cache_alloc(cache, flags) sim_kmem_cache_alloc((cache), (flags), __FILE__, __LINE__, __func__)

#endif
