/*
 * Describes an address range with inclusive bounds, its type flags and its links in a resource
 * tree.
 */
#ifndef _LINUX_IOPORT_H
#define _LINUX_IOPORT_H
#include <linux/types.h>
struct resource {
    const char* name;
    unsigned long start, end;
    unsigned long flags;
    struct resource *parent, *sibling, *child;
};
#define IORESOURCE_IO 0x00000100
#define IORESOURCE_MEM 0x00000200
#define IORESOURCE_PREFETCH 0x00001000
#define IORESOURCE_READONLY 0x00002000
#endif
