// The generic device model, as far as drivers reach it.
#ifndef _LINUX_DEVICE_H
#define _LINUX_DEVICE_H

#include <linux/kernel.h>
#include <linux/list.h>

struct module;
struct device;

struct bus_type {
    const char* name;
};

struct device_driver {
    const char* name;
    struct bus_type* bus;
    struct module* owner;
    int (*probe)(struct device* dev);
    int (*remove)(struct device* dev);
    void (*shutdown)(struct device* dev);
    int (*suspend)(struct device* dev, u32 state, u32 level);
    int (*resume)(struct device* dev, u32 level);
};

struct device {
    struct list_head node;
    struct device* parent;
    // Room for 19 characters and the terminator.
    char bus_id[20];
    struct bus_type* bus;
    struct device_driver* driver;
    void* driver_data;
    void* platform_data;
    // A pointer, so the mask itself is stored elsewhere and must live as long as the device uses
    // it; the coherent mask below is held by value.
    u64* dma_mask;
    u64 coherent_dma_mask;
    void (*release)(struct device* dev);
};

// Hands back the untyped pointer last stored by dev_set_drvdata(); the caller must know its real
// type.
static inline void* dev_get_drvdata(struct device* dev) { return dev->driver_data; }
static inline void dev_set_drvdata(struct device* dev, void* data) { dev->driver_data = data; }

#endif
