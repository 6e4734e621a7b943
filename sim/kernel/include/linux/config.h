// Build configuration of the simulated kernel: uniprocessor i686 with high memory.
#ifndef _LINUX_CONFIG_H
#define _LINUX_CONFIG_H
#define CONFIG_X86 1
#define CONFIG_HIGHMEM 1
#define CONFIG_PCI 1
#define CONFIG_PROC_FS 1
#define CONFIG_MAGIC_SYSRQ 1
#define CONFIG_LBD 1
#endif
