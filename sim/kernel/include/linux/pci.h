// PCI functions, drivers and configuration space.
#ifndef _LINUX_PCI_H
#define _LINUX_PCI_H

#include <linux/kernel.h>
#include <linux/list.h>
#include <linux/ioport.h>
#include <linux/device.h>
#include <linux/dma-mapping.h>
#include <linux/mod_devicetable.h>

#define PCI_VENDOR_ID 0x00
#define PCI_DEVICE_ID 0x02
#define PCI_COMMAND 0x04
#define PCI_COMMAND_IO 0x1
#define PCI_COMMAND_MEMORY 0x2
#define PCI_COMMAND_MASTER 0x4
#define PCI_STATUS 0x06
// Shares its offset with PCI_REVISION_ID: read as a dword, it holds the revision in the low byte
// and the 24-bit class code above it.
#define PCI_CLASS_REVISION 0x08
#define PCI_REVISION_ID 0x08
#define PCI_CLASS_PROG 0x09
#define PCI_CLASS_DEVICE 0x0a
#define PCI_CACHE_LINE_SIZE 0x0c
#define PCI_LATENCY_TIMER 0x0d
#define PCI_HEADER_TYPE 0x0e
#define PCI_BASE_ADDRESS_0 0x10
#define PCI_BASE_ADDRESS_1 0x14
#define PCI_BASE_ADDRESS_2 0x18
#define PCI_BASE_ADDRESS_3 0x1c
#define PCI_BASE_ADDRESS_4 0x20
#define PCI_BASE_ADDRESS_5 0x24
#define PCI_BASE_ADDRESS_SPACE_IO 0x01
#define PCI_BASE_ADDRESS_MEM_TYPE_64 0x04
#define PCI_BASE_ADDRESS_MEM_PREFETCH 0x08
// Clears the four low flag bits of a memory base address; 0xe0000008 has the prefetch flag set and
// masks to 0xe0000000.
#define PCI_BASE_ADDRESS_MEM_MASK (~0x0fUL)
#define PCI_SUBSYSTEM_VENDOR_ID 0x2c
#define PCI_SUBSYSTEM_ID 0x2e
#define PCI_ROM_ADDRESS 0x30
#define PCI_INTERRUPT_LINE 0x3c
#define PCI_INTERRUPT_PIN 0x3d

// Resources 0 to 5 belong to the six base address registers, so the expansion ROM comes next at
// index 6.
#define PCI_ROM_RESOURCE 6
#define DEVICE_COUNT_RESOURCE 12
// Packs a 5-bit slot and a 3-bit function into one byte: slot 3, function 1 gives 0x19, from which
// PCI_SLOT and PCI_FUNC recover 3 and 1. Larger inputs are cut to their field.
#define PCI_DEVFN(slot, func) ((((slot) & 0x1f) << 3) | ((func) & 0x07))
#define PCI_SLOT(devfn) (((devfn) >> 3) & 0x1f)
#define PCI_FUNC(devfn) ((devfn) & 0x07)

#define PCIBIOS_SUCCESSFUL 0x00
#define PCIBIOS_DEVICE_NOT_FOUND 0x86
#define PCIBIOS_BAD_REGISTER_NUMBER 0x87

struct pci_bus {
    unsigned char number;
    struct list_head devices;
};

struct pci_driver;

struct pci_dev {
    // A device has two separate links, one for the list of all devices and one for its bus, so
    // walking a list must name the matching member; pci_dev_b is only for global_list.
    struct list_head global_list;
    struct list_head bus_list;
    struct pci_bus* bus;
    unsigned int devfn;
    unsigned short vendor;
    unsigned short device;
    unsigned short subsystem_vendor;
    unsigned short subsystem_device;
    unsigned int class_;  // class code << 8 | programming interface
    u8 hdr_type;
    u8 revision;
    u8 pin;
    struct pci_driver* driver;
    u64 dma_mask;
    // Embedded by value, so that to_pci_dev can step back from a generic device pointer to the
    // pci_dev around it. The pointer must really lie inside a pci_dev.
    struct device dev;
    unsigned int irq;
    // Indexed by base address register number, with the ROM at PCI_ROM_RESOURCE; the
    // pci_resource_* macros do not check the index.
    struct resource resource[DEVICE_COUNT_RESOURCE];
    int is_enabled;
    int is_busmaster;
    atomic_t refcount;  // of pci_get_* references
    char slot_name[16];
    int sim_slot;
};

#define to_pci_dev(n) container_of(n, struct pci_dev, dev)
#define pci_dev_b(n) list_entry(n, struct pci_dev, global_list)

struct pci_driver {
    struct list_head node;
    const char* name;
    struct module* owner;
    // The table ends with an all-zero entry, which stops the matching.
    const struct pci_device_id* id_table;
    // Returns 0 to claim the device or a negative error to decline it; id is the table entry that
    // matched, so its driver_data can select the variant.
    int (*probe)(struct pci_dev* dev, const struct pci_device_id* id);
    void (*remove)(struct pci_dev* dev);
    int (*suspend)(struct pci_dev* dev, u32 state);
    int (*resume)(struct pci_dev* dev);
    int (*enable_wake)(struct pci_dev* dev, u32 state, int enable);
    void (*shutdown)(struct pci_dev* dev);
    struct device_driver driver;
};

#define to_pci_driver(drv) container_of(drv, struct pci_driver, driver)

// Fills only the four ID fields by name. The class fields and driver_data become zero unless the
// entry sets them, and a zero class_mask accepts every class.
#define PCI_DEVICE(vend, dev) \
    .vendor = (vend), .device = (dev), .subvendor = PCI_ANY_ID, .subdevice = PCI_ANY_ID

int pci_register_driver(struct pci_driver* drv);
void pci_unregister_driver(struct pci_driver* drv);
#define pci_module_init pci_register_driver
const struct pci_device_id* pci_match_device(const struct pci_device_id* ids, const struct pci_dev* dev);
#define pci_match_id pci_match_device

// Pass null to start and the previous result to go on. The returned device carries a reference and
// the one on from is dropped, so a loop that runs to null owes nothing, while one that stops early
// must call pci_dev_put.
struct pci_dev* pci_get_subsys(unsigned int vendor, unsigned int device, unsigned int ss_vendor,
                               unsigned int ss_device, struct pci_dev* from);
struct pci_dev* pci_get_device(unsigned int vendor, unsigned int device, struct pci_dev* from);
// Unlike pci_get_device this takes no reference on the result and drops none on from, so the
// result must not be passed to pci_dev_put on its account.
struct pci_dev* pci_find_device(unsigned int vendor, unsigned int device, const struct pci_dev* from);
struct pci_dev* pci_find_subsys(unsigned int vendor, unsigned int device, unsigned int ss_vendor,
                                unsigned int ss_device, const struct pci_dev* from);
struct pci_dev* pci_dev_get(struct pci_dev* dev);
void pci_dev_put(struct pci_dev* dev);

int pci_enable_device(struct pci_dev* dev);
void pci_disable_device(struct pci_dev* dev);
void pci_set_master(struct pci_dev* dev);
// Returns 0 when the mask is accepted; otherwise the driver can try a narrower one before it maps
// buffers.
int pci_set_dma_mask(struct pci_dev* dev, u64 mask);
int pci_set_consistent_dma_mask(struct pci_dev* dev, u64 mask);
int pci_dma_supported(struct pci_dev* dev, u64 mask);
int pci_request_regions(struct pci_dev* dev, const char* name);
void pci_release_regions(struct pci_dev* dev);

// The access width has to suit the register: PCI_COMMAND is 16 bits and PCI_INTERRUPT_LINE 8. The
// value comes back through val, while the return value reports success or failure.
int pci_read_config_byte(struct pci_dev* dev, int where, u8* val);
int pci_read_config_word(struct pci_dev* dev, int where, u16* val);
int pci_read_config_dword(struct pci_dev* dev, int where, u32* val);
int pci_write_config_byte(struct pci_dev* dev, int where, u8 val);
int pci_write_config_word(struct pci_dev* dev, int where, u16 val);
int pci_write_config_dword(struct pci_dev* dev, int where, u32 val);

#define pci_resource_start(dev, bar) ((dev)->resource[(bar)].start)
#define pci_resource_end(dev, bar) ((dev)->resource[(bar)].end)
#define pci_resource_flags(dev, bar) ((dev)->resource[(bar)].flags)
// The end is inclusive, hence the + 1: 0xe0000000 to 0xe0000fff gives 0x1000. Without the zero
// test an unused resource, with start and end both 0, would report a length of 1. The arguments
// are evaluated repeatedly, so they must have no side effects.
#define pci_resource_len(dev, bar)                                                    \
    ((pci_resource_start((dev), (bar)) == 0 && pci_resource_end((dev), (bar)) == 0) \
         ? 0                                                                          \
         : (pci_resource_end((dev), (bar)) - pci_resource_start((dev), (bar)) + 1))

// The driver's private pointer is kept in the embedded generic device, so this and dev_get_drvdata
// on &pdev->dev return the same value.
static inline void* pci_get_drvdata(struct pci_dev* pdev) { return dev_get_drvdata(&pdev->dev); }
static inline void pci_set_drvdata(struct pci_dev* pdev, void* data) { dev_set_drvdata(&pdev->dev, data); }
static inline const char* pci_name(struct pci_dev* pdev) { return pdev->slot_name; }

void* sim_pci_alloc_consistent(struct pci_dev* dev, size_t size, dma_addr_t* handle, const char* file, int line,
                               const char* func);
void pci_free_consistent(struct pci_dev* dev, size_t size, void* vaddr, dma_addr_t handle);
// A macro rather than a function, so that the file, line and function passed on are those of the
// calling driver.
#define pci_alloc_consistent(dev, size, handle) \
    sim_pci_alloc_consistent((dev), (size), (handle), __FILE__, __LINE__, __func__)
#define PCI_DMA_BIDIRECTIONAL DMA_BIDIRECTIONAL
#define PCI_DMA_TODEVICE DMA_TO_DEVICE
#define PCI_DMA_FROMDEVICE DMA_FROM_DEVICE
#define PCI_DMA_NONE DMA_NONE
// The cast lets callers pass the direction as a plain int, which C++ does not convert to an enum
// by itself. Unmapping takes the same size and direction as the mapping.
#define pci_map_single(dev, ptr, size, dir) \
    dma_map_single(&(dev)->dev, (ptr), (size), (enum dma_data_direction)(dir))
#define pci_unmap_single(dev, addr, size, dir) \
    dma_unmap_single(&(dev)->dev, (addr), (size), (enum dma_data_direction)(dir))
#define pci_map_sg(dev, sg, n, dir) dma_map_sg(&(dev)->dev, (sg), (n), (enum dma_data_direction)(dir))
#define pci_unmap_sg(dev, sg, n, dir) dma_unmap_sg(&(dev)->dev, (sg), (n), (enum dma_data_direction)(dir))

#endif
