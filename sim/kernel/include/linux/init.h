// Section annotations (no effect here) and module entry points.
#ifndef _LINUX_INIT_H
#define _LINUX_INIT_H

#include <linux/compiler.h>

#define __init
#define __exit
#define __initdata
#define __exitdata
#define __devinit
#define __devexit
#define __devinitdata
#define __devexitdata
#define __init_or_module
#define __devexit_p(x) x
#define __exit_p(x) x

// Registers a module's entry points with the stand-in, which runs them when the module is
// loaded or unloaded (sim::LoadModule / sim::UnloadModule).  KBUILD_MODNAME names the module.
struct sim_module_hook {
    sim_module_hook(const char* module, int (*init)(void));
    sim_module_hook(const char* module, void (*exit)(void));
};
#ifdef KBUILD_MODNAME
#define module_init(fn) static sim_module_hook sim_module_init_hook_(KBUILD_MODNAME, (int (*)(void))(fn))
#define module_exit(fn) static sim_module_hook sim_module_exit_hook_(KBUILD_MODNAME, (void (*)(void))(fn))
#else
#define module_init(fn) static_assert(false, "module_init needs KBUILD_MODNAME (zd_kernel_module in CMake)")
#define module_exit(fn) static_assert(false, "module_exit needs KBUILD_MODNAME (zd_kernel_module in CMake)")
#endif

#endif
