// The kernel services zdsim calls itself, kept free of kernel headers so that the rest of
// the program can use the C++ library.
#ifndef SIM_MACHINE_ZDSIM_KERNEL_H
#define SIM_MACHINE_ZDSIM_KERNEL_H

namespace zdsim::kernel {

// printk of one piece of text: at the start of a line with the priority prefix, else as the
// continuation of the current line.
void Printk(bool lineStart, int priority, const char* text);

}  // namespace zdsim::kernel

#endif
