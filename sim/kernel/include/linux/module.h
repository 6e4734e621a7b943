// Loadable modules.
#ifndef _LINUX_MODULE_H
#define _LINUX_MODULE_H

#include <linux/init.h>
#include <linux/kernel.h>
#include <linux/moduleparam.h>
#include <linux/stat.h>
#include <asm/atomic.h>

#define MODULE_NAME_LEN 60
struct module {
    char name[MODULE_NAME_LEN];
    int state;  // 0 unloaded, 1 live, 2 going
    atomic_t refcount;
    // The module's loaded image.  Modules here are linked into the program, so this is the
    // program's image from its first byte to the end of its data.
    void* module_core;
    unsigned long core_size;
};

struct module* sim_this_module(const char* name);
#ifdef KBUILD_MODNAME
#define THIS_MODULE (sim_this_module(KBUILD_MODNAME))
#else
#define THIS_MODULE ((struct module*)nullptr)
#endif

int try_module_get(struct module* m);
void module_put(struct module* m);
void __module_get(struct module* m);
unsigned int module_refcount(struct module* m);

#define MODULE_LICENSE(x) static_assert(true, "")
#define MODULE_AUTHOR(x) static_assert(true, "")
#define MODULE_DESCRIPTION(x) static_assert(true, "")
#define MODULE_VERSION(x) static_assert(true, "")
#define MODULE_SUPPORTED_DEVICE(x) static_assert(true, "")
#define MODULE_DEVICE_TABLE(type, name) static_assert(sizeof(name) > 0, "")
#define MODULE_ALIAS(x) static_assert(true, "")
#define EXPORT_SYMBOL(sym) static_assert(true, "")
#define EXPORT_SYMBOL_GPL(sym) static_assert(true, "")
#define EXPORT_NO_SYMBOLS static_assert(true, "")

#endif
