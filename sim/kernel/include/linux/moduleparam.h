// Module parameters: registered with the stand-in, set from the load command line.
#ifndef _LINUX_MODULEPARAM_H
#define _LINUX_MODULEPARAM_H

#include <linux/init.h>
#include <linux/types.h>

struct sim_module_param {
    sim_module_param(const char* module, const char* name, const char* type, void* value, unsigned perm);
};
struct sim_module_param_desc {
    sim_module_param_desc(const char* module, const char* name, const char* desc);
};

#ifdef KBUILD_MODNAME
// The constructor of a static object does the registering, so no call is needed. The cast to void*
// drops the variable's type, which leaves the type string as the only description of what value
// points to. The closing static_assert takes the caller's semicolon.
#define module_param_named(name, value, type, perm)                                                \
    static sim_module_param sim_param_##name##_(KBUILD_MODNAME, #name, #type, (void*)&(value), (perm)); \
    static_assert(sizeof(value) > 0, "")
#define MODULE_PARM_DESC(name, desc) \
    static sim_module_param_desc sim_param_desc_##name##_(KBUILD_MODNAME, #name, desc)
#else
// Without a module name nothing is registered; the sizeof still makes the compiler check that the
// variable exists.
#define module_param_named(name, value, type, perm) static_assert(sizeof(value) > 0, "")
#define MODULE_PARM_DESC(name, desc) static_assert(true, "")
#endif
#define module_param(name, type, perm) module_param_named(name, name, type, perm)
#define module_param_string(name, string, len, perm) module_param_named(name, string, string, perm)

#endif
