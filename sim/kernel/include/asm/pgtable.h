// Kernel virtual address plan: linear map, gap, vmalloc area.
#ifndef _ASM_PGTABLE_H
#define _ASM_PGTABLE_H
#include <asm/page.h>
extern unsigned long sim_vmalloc_start;
#define VMALLOC_OFFSET (8UL * 1024 * 1024)
#define VMALLOC_START sim_vmalloc_start
#define VMALLOC_END ((unsigned long)0x4C000000)
#endif
