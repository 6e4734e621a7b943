// Kernel half of zdsim: written against the kernel's interfaces only.
#include <linux/kernel.h>

#include "zdsim_kernel.h"

namespace zdsim::kernel {

void Printk(bool lineStart, int priority, const char* text) {
    if (lineStart)
        printk("<%d>%s", priority, text);
    else
        printk("%s", text);
}

}  // namespace zdsim::kernel
