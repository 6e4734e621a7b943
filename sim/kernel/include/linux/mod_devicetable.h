/*
 * Defines the PCI match entry drivers list, with a wildcard for ID fields.
 */
#ifndef _LINUX_MOD_DEVICETABLE_H
#define _LINUX_MOD_DEVICETABLE_H
#include <linux/types.h>
#define PCI_ANY_ID (~0U)
struct pci_device_id {
    u32 vendor, device;
    u32 subvendor, subdevice;
    u32 class_, class_mask;
    kernel_ulong_t driver_data;
};
#endif
