// Coherent DMA memory and streaming mappings; a bus address is the physical address.
#ifndef _LINUX_DMA_MAPPING_H
#define _LINUX_DMA_MAPPING_H

#include <linux/mm.h>
#include <linux/device.h>
#include <asm/scatterlist.h>

// Directions are named from memory's side: DMA_TO_DEVICE means the device reads the buffer.
enum dma_data_direction {
    DMA_BIDIRECTIONAL = 0,
    DMA_TO_DEVICE = 1,
    DMA_FROM_DEVICE = 2,
    DMA_NONE = 3,
};

// Each mask is the highest bus address a device can reach; 24 bits gives 0xffffff, the last byte
// of the first 16 MB.
#define DMA_64BIT_MASK 0xffffffffffffffffULL
#define DMA_32BIT_MASK 0x00000000ffffffffULL
#define DMA_31BIT_MASK 0x000000007fffffffULL
#define DMA_30BIT_MASK 0x000000003fffffffULL
#define DMA_24BIT_MASK 0x0000000000ffffffULL

// Returns the kernel address and stores the bus address through handle. Keep both, and the size,
// for dma_free_coherent().
void* sim_dma_alloc_coherent(struct device* dev, size_t size, dma_addr_t* handle, gfp_t gfp, const char* file,
                             int line, const char* func);
void dma_free_coherent(struct device* dev, size_t size, void* vaddr, dma_addr_t handle);
#define dma_alloc_coherent(dev, size, handle, gfp) \
    sim_dma_alloc_coherent((dev), (size), (handle), (gfp), __FILE__, __LINE__, __func__)

int dma_supported(struct device* dev, u64 mask);
// As in Linux, 0 means success here, whereas dma_supported() returns nonzero for yes.
int dma_set_mask(struct device* dev, u64 mask);
dma_addr_t dma_map_single(struct device* dev, void* ptr, size_t size, enum dma_data_direction dir);
void dma_unmap_single(struct device* dev, dma_addr_t addr, size_t size, enum dma_data_direction dir);
dma_addr_t dma_map_page(struct device* dev, struct page* page, unsigned long offset, size_t size,
                        enum dma_data_direction dir);
void dma_unmap_page(struct device* dev, dma_addr_t addr, size_t size, enum dma_data_direction dir);
int dma_map_sg(struct device* dev, struct scatterlist* sg, int nents, enum dma_data_direction dir);
// Following the Linux DMA API, nents is the count given to dma_map_sg(), not the count it
// returned.
void dma_unmap_sg(struct device* dev, struct scatterlist* sg, int nents, enum dma_data_direction dir);

#endif
