/*
 * Describes one piece of a DMA transfer; the page and bus address share one length.
 */
#ifndef _ASM_SCATTERLIST_H
#define _ASM_SCATTERLIST_H
#include <linux/types.h>
struct page;
struct scatterlist {
    struct page* page;
    unsigned int offset;
    dma_addr_t dma_address;
    unsigned int length;
};
#define sg_dma_address(sg) ((sg)->dma_address)
#define sg_dma_len(sg) ((sg)->length)
#endif
