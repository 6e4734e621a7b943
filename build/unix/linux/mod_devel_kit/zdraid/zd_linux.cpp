// The module's outer shell: parameters, the load banner, the PCI driver, the controller
// families, the SCSI host, unload and system shut-down.
#include "zdraid.h"

#include <linux/init.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <asm/io.h>

// Loads the driver, brings up each matching PCI controller and presents them to the SCSI layer as
// a single host. The load step clamps the parameters and clears zd_state before registering with
// PCI. Each successful probe then adds one zd_adapter_s, and the probe that reaches the expected
// count starts the core and the host. Hardware differences sit behind the function pointers in
// zd_versions, chosen by the id table's last column. Interrupts go to the core once
// ZD_STATE_LINKED is set; before that the handlers quiet or just count them. Unloading takes down
// the host, then the core, then the adapters.
MODULE_LICENSE("Proprietary");
MODULE_DESCRIPTION("Zendrel zdraid raid driver");

int zd_debug = 0;
int cmd_q_depth = 512;
int tag_q_depth = 16;
// Counted in 512-byte sectors, so 4096 allows 2 MiB per command. zd_init_module raises values
// below 8, and zd_init_host caps what the host is given at 65535.
int max_xfer = 4096;
int TwoTripWriteRate = 16;
int OneTripWriteRate = 8;
int WriteBypassThreshold = 50;
int ActiveRaid5FlushesLimit = 64;
// Non-zero makes zd_msg_build_sg describe scatter lists by physical address even without high
// memory, except for ZD_CONFIG_TARGET.
int ForcePhysAddr = 0;
unsigned int DoSmart = 1;
unsigned int SmartPollInterval = 900;

// The parameter is "debug"; the variable keeps a name of its own (other modules of the
// program have a "debug" too).
module_param_named(debug, zd_debug, int, 0444);
MODULE_PARM_DESC(debug, "debug print level");
module_param(cmd_q_depth, int, 0444);
MODULE_PARM_DESC(cmd_q_depth, "total command queue depth");
module_param(tag_q_depth, int, 0444);
MODULE_PARM_DESC(tag_q_depth, "individual tagged command queue depth");
module_param(max_xfer, int, 0444);
MODULE_PARM_DESC(max_xfer, "max sectors per transfer");
// Permission 0 keeps a parameter out of sysfs, while 0444 makes it readable there. Neither kind
// can be written after loading, so the clamping done once in zd_init_module holds.
module_param(TwoTripWriteRate, int, 0);
MODULE_PARM_DESC(TwoTripWriteRate, "min write rate (kb/s) to bypass cache");
module_param(OneTripWriteRate, int, 0);
MODULE_PARM_DESC(OneTripWriteRate, "min write rate (kb/s) to bypass cache");
module_param(WriteBypassThreshold, int, 0);
MODULE_PARM_DESC(WriteBypassThreshold, "min write size (kb) to bypass cache");
module_param(ActiveRaid5FlushesLimit, int, 0);
MODULE_PARM_DESC(ActiveRaid5FlushesLimit, "Active Raid5 Flushes Limit");
module_param(ForcePhysAddr, int, 0);
MODULE_PARM_DESC(ForcePhysAddr, "force all memory references to use physical addresses");
module_param(DoSmart, uint, 0444);
MODULE_PARM_DESC(DoSmart, "Do SMART polling");
module_param(SmartPollInterval, uint, 0444);
MODULE_PARM_DESC(SmartPollInterval, "SMART poll interval in seconds");

const char zd_ident[] = "zdraid built " __DATE__ " " __TIME__;

// Shared by the probe, interrupt, host and unload paths. zd_init_module zeroes it, so that must
// run before the first probe counts an adapter in it.
zd_state_s zd_state;
// Filled in probe order, with a->index as the slot number. zd_shutdown_adapter puts nullptr back,
// so code walking the table must accept empty slots.
zd_adapter_s* zd_dev[ZD_MAX_ADAPTERS];

namespace {

// Functions matching the id table, counted at the first probe: the core starts after the last.
u32 adapter_count;
// Interrupts that arrived before the core was linked. The handlers log when the count is a
// multiple of 1000 (0, 1000, 2000), which keeps an interrupt storm from flooding the log.
u32 zd_quorvin_no_osic;
u32 zd_nadrix_no_osic;

// ---- controller families -------------------------------------------------------------------
// quorvin: a 256-byte register block per port in the register window.
constexpr u32 kPortBlock = 0x100;
constexpr u32 kRegPortStatus = 0x1c;
constexpr u32 kRegDevControl = 0x20;
constexpr u32 kRegSataError = 0x44;
constexpr u32 kRegSataControl = 0x48;
constexpr u32 kRegIntMask = 0x88;
constexpr u32 kRegQdmaCommand = 0xb0;
constexpr u32 kRegQdmaStatus = 0xb8;
constexpr u32 kRegIntEnable = 0xbc;
constexpr u32 kSataErrorClear = 0x3ff0f03;
constexpr u32 kQdmaPause = 3;
constexpr u32 kQdmaPaused = 0x2;
constexpr u32 kQdmaStatusClear = 0x3f003f;
constexpr unsigned long kPauseLimitTicks = 61;

// Port 2, register 0xb0 gives 2 * 0x100 + 0xb0 = 0x2b0 from the window's start. The window must be
// mapped, because neither this nor zd_rd and zd_wr test for nullptr.
volatile u8* zd_port_reg(zd_adapter_s* a, u32 port, u32 reg) { return a->window + port * kPortBlock + reg; }
u32 zd_rd(zd_adapter_s* a, u32 port, u32 reg) { return readl(zd_port_reg(a, port, reg)); }
void zd_wr(zd_adapter_s* a, u32 port, u32 reg, u32 v) { writel(v, zd_port_reg(a, port, reg)); }

// Asks all ports to pause before waiting for the first, so they wind down side by side. A port
// that times out makes the result -1, but the remaining ports are still polled. zd_quorvin_init
// and zd_quorvin_shutdown go on with either result.
int zd_quorvin_pause_ports(zd_adapter_s* a) {
    if (a->window == nullptr) return -1;
    int result = 0;
    for (u32 p = 0; p < a->family->ports; p++) zd_wr(a, p, kRegQdmaCommand, kQdmaPause);
    for (u32 p = 0; p < a->family->ports; p++) {
        const unsigned long begin = jiffies;
        for (;;) {
            const u32 status = zd_rd(a, p, kRegQdmaStatus);
            if (status & kQdmaPaused) {
                zd_printk(8, "zd_quorvin_pause_ports: port %d PAUSE: PortStatus 0x%x time: %lu \n", p, status,
                          jiffies - begin);
                break;
            }
            // The unsigned difference stays right when jiffies wraps: begin 0xfffffff0 and now
            // 0x10 on 32 bits give 0x20 ticks. The limit starts anew for each port.
            if (jiffies - begin > kPauseLimitTicks) {
                zd_printk(4, "zd_quorvin_pause_ports: port %d failed to PAUSE after 1/2 seconds status: 0x%x\n", p,
                          status);
                result = -1;
                break;
            }
            zd_timeout(2);
        }
    }
    return result;
}

// Leaves every port with its interrupt enable at 0. zd_init_adapter calls this before request_irq,
// so the handler is not installed while the ports are still being quieted.
int zd_quorvin_init(zd_adapter_s* a) {
    zd_printk(8, "zd_quorvin_init: base address %p\n", static_cast<void*>(a->window));
    zd_quorvin_pause_ports(a);
    for (u32 p = 0; p < a->family->ports; p++) zd_wr(a, p, kRegIntEnable, 0);
    return 0;
}

int zd_quorvin_start(zd_adapter_s*) { return 0; }

int zd_quorvin_shutdown(zd_adapter_s* a) {
    // An adapter that failed before ioremap also comes through here from zd_adapter_failed. With
    // no window there is no register to touch.
    if (a->window == nullptr) return 0;
    for (u32 p = 0; p < a->family->ports; p++) {
        zd_wr(a, p, kRegDevControl, 2);
        const u32 status = zd_rd(a, p, kRegPortStatus);
        zd_wr(a, p, kRegSataError, kSataErrorClear);
        zd_wr(a, p, kRegIntMask, 0);
        zd_wr(a, p, kRegSataControl, 1);
        zd_wr(a, p, kRegQdmaStatus, kQdmaStatusClear);
        zd_wr(a, p, kRegIntEnable, 0);
        zd_printk(8, "zd_quorvin_shutdown: port %d:  interupts, PHY off Status: 0x%x\n", p, status);
    }
    zd_quorvin_pause_ports(a);
    return 0;
}

// Interrupt enables are cleared on every port first, whichever branch follows. With the core
// linked, zd_msg_isr takes over; otherwise each port's error state is cleared and its interrupt
// mask written to 0 here.
irqreturn_t zd_quorvin_isr(int, void* dev_id, struct pt_regs*) {
    zd_adapter_s* a = static_cast<zd_adapter_s*>(dev_id);
    for (u32 p = 0; p < a->family->ports; p++) zd_wr(a, p, kRegIntEnable, 0);
    if (zd_state.flags & ZD_STATE_LINKED) {
        zd_msg_isr(a);
        return IRQ_HANDLED;
    }
    if (zd_quorvin_no_osic % 1000 == 0)
        zd_printk(8, "zd_quorvin_isr  NO OSIC %d jiffies: %lu\n", zd_quorvin_no_osic, jiffies);
    zd_quorvin_no_osic++;
    for (u32 p = 0; p < a->family->ports; p++) {
        zd_wr(a, p, kRegDevControl, 2);
        const u32 status = zd_rd(a, p, kRegPortStatus);
        if (status & 1) zd_printk(11, "zd_quorvin_isr: port %d PortStatus 0x%x \n", p, status);
        // The error bits are read before the next write clears them, so the message can still show
        // what was set.
        const u32 error = zd_rd(a, p, kRegSataError);
        zd_wr(a, p, kRegSataError, kSataErrorClear);
        if (error != 0) zd_printk(11, "zd_quorvin_isr: port %d SATAError 0x%x \n", p, error);
        zd_wr(a, p, kRegIntMask, 0);
        zd_wr(a, p, kRegIntEnable, 0);
    }
    return IRQ_HANDLED;
}

// nadrix touches no register.
int zd_nadrix_pause_ports(zd_adapter_s*) {
    zd_printk(4, "zd_nadrix_pause_ports: \n");
    return 0;
}
int zd_nadrix_init(zd_adapter_s* a) {
    zd_printk(8, "zd_nadrix_init: base address %p\n", static_cast<void*>(a->window));
    zd_nadrix_pause_ports(a);
    zd_printk(4, "zd_nadrix_disable_irq \n");
    return 0;
}
int zd_nadrix_start(zd_adapter_s*) { return 0; }
int zd_nadrix_shutdown(zd_adapter_s* a) {
    zd_printk(4, "zd_nadrix_shutdown\n");
    zd_nadrix_pause_ports(a);
    return 0;
}
// Hands the interrupt to the core once it is linked, and otherwise just counts it.
irqreturn_t zd_nadrix_isr(int, void* dev_id, struct pt_regs*) {
    zd_printk(4, "zd_nadrix_disable_irq \n");
    if (zd_state.flags & ZD_STATE_LINKED) {
        zd_msg_isr(static_cast<zd_adapter_s*>(dev_id));
        return IRQ_HANDLED;
    }
    if (zd_nadrix_no_osic % 1000 == 0)
        zd_printk(8, "zd_nadrix_isr  NO OSIC %d jiffies: %lu\n", zd_nadrix_no_osic, jiffies);
    zd_nadrix_no_osic++;
    return IRQ_HANDLED;
}

// ---- PCI ----------------------------------------------------------------------------------
const struct pci_device_id zdraid_id_tbl[] = {
    {0x1166, 0x0241, 0x182F, 0x0005, 0, 0, 0},
    {0x182F, 0x0005, 0x182F, 0x0005, 0, 0, 0},
    {0x182F, 0x0009, 0x182F, 0x0009, 0, 0, 1},
    {0x182F, 0x000B, 0x182F, 0x000B, 0, 0, 2},
    {0, 0, 0, 0, 0, 0, 0},
};
// Exports the ids so that module tools can load the driver for matching hardware. The all-zero row
// ends the table, both for the PCI core and for the loop in zd_count_matching_functions.
MODULE_DEVICE_TABLE(pci, zdraid_id_tbl);

// Declared early because zdraid_pci_driver needs its address, while the body follows
// zd_shutdown_adapter.
void zdraid_shutdown_one(struct device* dev);

u32 zd_count_matching_functions() {
    u32 n = 0;
    for (const struct pci_device_id* id = zdraid_id_tbl; id->vendor != 0; id++) {
        // Starting from nullptr begins a new search for each id. pci_get_subsys drops the
        // reference on the device passed in, so running until it returns nullptr leaves no
        // reference held.
        struct pci_dev* dev = nullptr;
        while ((dev = pci_get_subsys(id->vendor, id->device, id->subvendor, id->subdevice, dev)) != nullptr) n++;
    }
    return n;
}

// Common exit for failures after the record was allocated. The adapter is freed here, so the
// caller must not touch it afterwards; family and pdev must already be set.
int zd_adapter_failed(zd_adapter_s* adapter) {
    zd_shutdown_adapter(adapter);
    return -ENODEV;
}

// zd_state has to be ready before registration, since pci_register_driver can run probes before it
// returns.
int __init init_module(void) {
    const int r = zd_init_module();
    if (r) return r;
    return pci_register_driver(&zdraid_pci_driver);
}

void __exit cleanup_module(void) {
    zd_printk(8, "zdraid_exit\n");
    struct Scsi_Host* host = zd_state.host;
    // Removing the host first stops new commands while the core can still finish old ones. The
    // reference from scsi_host_alloc is dropped after the core has shut down, so the host
    // structure outlives its use there.
    if (host != nullptr) scsi_remove_host(host);
    zd_shutdown_host(host);
    if (host != nullptr) scsi_host_put(host);
    zd_state.host = nullptr;
    // Slots already emptied hold nullptr, which zd_shutdown_adapter accepts.
    for (u32 i = 0; i < zd_state.adapter_count; i++) zd_shutdown_adapter(zd_dev[i]);
    // A start-up that never ended keeps the core's areas until no controller can reach them.
    zd_msg_free_areas();
    pci_unregister_driver(&zdraid_pci_driver);
}

}  // namespace

// Indexed by driver_data in the id table, so the order of rows must match it: 0 is ZD7000, 1 is
// ZD8050, 2 is VR6600. The first and last share the quorvin functions and differ in port count,
// which those functions take from family->ports.
const zd_version_s zd_versions[3] = {
    {zd_quorvin_init, zd_quorvin_start, zd_quorvin_shutdown, zd_quorvin_isr, ZD_DRIVER_NAME, ZD_VENDOR_NAME,
     "ZD7000", 8, 0, 5},
    {zd_nadrix_init, zd_nadrix_start, zd_nadrix_shutdown, zd_nadrix_isr, ZD_DRIVER_NAME, ZD_VENDOR_NAME, "ZD8050",
     8, 0, 5},
    {zd_quorvin_init, zd_quorvin_start, zd_quorvin_shutdown, zd_quorvin_isr, ZD_DRIVER_NAME, ZD_VENDOR_NAME,
     "VR6600", 4, 0, 5},
};

// Kernel style: the entries a driver sets, every other one empty.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
struct scsi_host_template driver_template = {
    .module = THIS_MODULE,
    .name = ZD_DRIVER_NAME,
    .info = zd_info,
    .ioctl = zd_ioctl,
    .queuecommand = zd_queue_cmd,
    .eh_abort_handler = zd_eh_abort_cmd,
    .eh_device_reset_handler = zd_eh_dev_reset,
    .eh_bus_reset_handler = zd_eh_bus_reset,
    .eh_host_reset_handler = zd_eh_hba_reset,
    .slave_configure = zd_slave_cfg,
    .proc_info = zd_proc_info,
    .bios_param = zd_bios_params,
    .proc_name = ZD_DRIVER_NAME,
    .can_queue = 1,
    .this_id = -1,
    .sg_tablesize = 1,
    .max_sectors = 128,
    .cmd_per_lun = 0,
    .use_clustering = ENABLE_CLUSTERING,
};

// There is no remove callback, so adapters are released by cleanup_module or, at system shutdown,
// by zdraid_shutdown_one.
struct pci_driver zdraid_pci_driver = {
    .name = ZD_DRIVER_NAME,
    .id_table = zdraid_id_tbl,
    .probe = zdraid_probe_one,
    .driver = {.shutdown = zdraid_shutdown_one},
};
#pragma GCC diagnostic pop

int zd_init_module(void) {
    zd_printk(5, "Zendrel %s raid driver version %s build_number %s built %s\n", ZD_DRIVER_NAME, ZD_VERSION,
              ZD_BUILD_NUMBER, ZD_BUILD_DATE);
    zd_printk(5, "%s %s\n", ZD_DRIVER_NAME, zd_ident);
    if (cmd_q_depth < 0) cmd_q_depth = 1;
    if (cmd_q_depth > 1024) cmd_q_depth = 1024;
    if (tag_q_depth < 0) tag_q_depth = 1;
    // Runs after cmd_q_depth is settled: with cmd_q_depth=2000 and tag_q_depth=1500, both end at
    // 1024.
    if (tag_q_depth > cmd_q_depth) tag_q_depth = cmd_q_depth;
    if (max_xfer < 8) max_xfer = 8;
    zd_printk(5, "zdraid: cmd_q_depth %d tag_q_depth %d max_xfer %d\n", cmd_q_depth, tag_q_depth, max_xfer);
    // The parameter is added to the built-in level, so a negative value makes the log quieter,
    // down to 0. The messages above still used the unadjusted level.
    zd_msg_level += zd_debug;
    if (zd_msg_level < 0) zd_msg_level = 0;
    // Must come before the lock, semaphore and timer are set up, because it would wipe them.
    memset(&zd_state, 0, sizeof(zd_state));
    spin_lock_init(&zd_state.osic_lock);
    sema_init(&zd_state.sleep_sem, 0);
    init_timer(&zd_state.sleep_timer);
    return 0;
}

int zdraid_probe_one(struct pci_dev* pdev, const struct pci_device_id* id) {
    if (adapter_count == 0) adapter_count = zd_count_matching_functions();
    const int r = zd_init_adapter(pdev, id);
    // With two matching functions the first probe leaves 1 of 2 and starts nothing; the second
    // makes 2 of 2 and brings up the host. An adapter that fails is not counted, so the host then
    // stays down.
    if (r == 0 && adapter_count != 0 && adapter_count == zd_state.adapter_count) zd_init_host();
    return r;
}

int zd_init_adapter(struct pci_dev* pdev, const struct pci_device_id* id) {
    zd_printk(8, "zd_init_adapter: Matched %x/%x/%x/%x\n", id->vendor, id->device, id->subvendor, id->subdevice);
    if (zd_state.adapter_count >= ZD_MAX_ADAPTERS) {
        zd_printk(3, "zd_init_adapter: Execceded maximum adapter count of %d", ZD_MAX_ADAPTERS);
        return -ENODEV;
    }
    if (pci_enable_device(pdev)) return -ENODEV;
    // Zeroed memory matters: zd_shutdown_adapter decides what to release by testing irq, window
    // and dma_memory for zero.
    zd_adapter_s* a = static_cast<zd_adapter_s*>(kzalloc(sizeof(zd_adapter_s), GFP_KERNEL));
    if (a == nullptr) {
        zd_printk(3, "zd_init_adapter: can't alloc memory\n");
        return -ENODEV;
    }
    a->family = &zd_versions[id->driver_data];
    a->driver_name = a->family->driver;
    // The index is the slot the adapter takes in zd_dev if all later steps succeed. The count is
    // raised at the very end, so a failed adapter leaves the slot for the next.
    a->index = zd_state.adapter_count;
    a->pdev = pdev;
    const u32 bar = a->family->bar;
    a->window_start = static_cast<u32>(pci_resource_start(pdev, bar));
    a->window_length = static_cast<u32>(pci_resource_len(pdev, bar));
    if (a->window_start == 0) {
        zd_printk(3, "zdraid: %s %s with pci IDs %x/%x/%x/%x has no pci address space assigned\n", a->family->vendor,
                  a->family->model, id->vendor, id->device, id->subvendor, id->subdevice);
        zd_printk(3, "Check BIOS PCI settings\n");
        return zd_adapter_failed(a);
    }
    for (int i = 0; i < 64; i++) pci_read_config_byte(pdev, i, &a->pci_config[i]);
    // The 32-bit mask is tried when the 64-bit one is refused. The adapter fails if both are
    // refused.
    if (pci_set_dma_mask(pdev, DMA_64BIT_MASK) && pci_set_dma_mask(pdev, DMA_32BIT_MASK)) {
        zd_printk(3, "zdraid: zd_init_adapter failed to set dma mask\n");
        return zd_adapter_failed(a);
    }
    a->window = static_cast<u8*>(ioremap(a->window_start, a->window_length));
    if (a->window == nullptr) {
        zd_printk(3, "zd_init_adapter: can't map %s adapter %d at 0x%lx\n", a->driver_name, a->index,
                  static_cast<unsigned long>(a->window_start));
        return zd_adapter_failed(a);
    }
    zd_printk(8, "zd_init_adapter: Initializing hardware...\n");
    if (a->family->init(a)) {
        zd_printk(3, "zdraid:%d Device initialization failed\n", a->index);
        return zd_adapter_failed(a);
    }
    // The line may be shared, so the handler can run as soon as this returns. The window must be
    // mapped and the ports quieted by then.
    if (request_irq(pdev->irq, a->family->isr, SA_INTERRUPT | SA_SHIRQ, a->family->model, a) < 0) {
        zd_printk(3, "zdraid:%d request_irq failed\n", a->index);
        return zd_adapter_failed(a);
    }
    // Recorded after success, so the failure path above does not free an interrupt that was never
    // obtained.
    a->irq = pdev->irq;
    if (a->family->start(a)) {
        zd_printk(3, "zdraid:%d Device start failed\n", a->index);
        return zd_adapter_failed(a);
    }
    pci_set_drvdata(pdev, a);
    zd_dev[zd_state.adapter_count++] = a;
    zd_printk(5, "zdraid card %d: %s %s\n", a->index, a->family->vendor, a->family->model);
    return 0;
}

void zd_init_host(void) {
    // Without a running core no request could be served: no host then.
    if (zd_msg_init(&zd_state) != 0) return;
    zd_printk(8, "zd_init_host: calling scsi_host_alloc\n");
    // Reserves 32 private bytes with the host. The template's small limits are replaced on the
    // host below, for example can_queue 1 by cmd_q_depth and sg_tablesize 1 by 32.
    struct Scsi_Host* host = scsi_host_alloc(&driver_template, 32);
    if (host == nullptr) return;
    host->max_id = ZD_MAX_TARGETS;
    host->max_channel = 0;
    host->can_queue = cmd_q_depth;
    host->sg_tablesize = 32;
    // The field is 16 bits wide. Without the cap, 70000 would be stored as 4464.
    host->max_sectors = static_cast<unsigned short>(max_xfer > 0xFFFF ? 0xFFFF : max_xfer);
    host->cmd_per_lun = 1;
    host->max_lun = 1;
    host->max_cmd_len = 16;
    host->unique_id = 0;
    host->this_id = -1;
    host->base = 0;
    host->irq = 0;
    // On failure zd_state.host stays nullptr while the core keeps running, and zd_shutdown_host
    // later stops it without a host.
    if (scsi_add_host(host, nullptr)) {
        zd_printk(3, "Failed to add scsi host");
        scsi_host_put(host);
        return;
    }
    // Recorded before the scan, which already sends commands through zd_queue_cmd.
    zd_state.host = host;
    scsi_scan_host(host);
    zd_printk(8, "zd_init_host: completed\n");
}

// Does nothing unless the core is linked, so it can be called after a start-up that did not
// finish. A null host skips the proc entries but still stops the core.
void zd_shutdown_host(struct Scsi_Host* host) {
    if (!(zd_state.flags & ZD_STATE_LINKED)) return;
    zd_printk(8, "zd_shutdown_host\n");
    if (host != nullptr) zd_proc_remove_entries();
    zd_msg_shutdown(&zd_state);
}

// Releases whatever a complete or half-built adapter holds, then the record itself. The hardware
// is quieted first, while its registers are still mapped and its DMA memory still exists.
void zd_shutdown_adapter(zd_adapter_s* a) {
    if (a == nullptr) {
        zd_printk(8, "zd_shutdown_adapter: NULL adapter\n");
        return;
    }
    zd_printk(8, "zd_shutdown_adapter: adapter %d addr %p\n", a->index, static_cast<void*>(a));
    a->family->shutdown(a);
    if (a->irq != 0) {
        zd_printk(8, "zd_shutdown_adapter: free_irq\n");
        // Must precede iounmap, because the quorvin handler writes to the window and another
        // device on a shared line could trigger it.
        free_irq(a->irq, a);
        a->irq = 0;
    }
    if (a->window != nullptr) {
        zd_printk(8, "zd_shutdown_adapter: unmap %p\n", static_cast<void*>(a->window));
        iounmap(a->window);
        a->window = nullptr;
    }
    if (a->dma_memory != nullptr) {
        zd_printk(8, "zd_shutdown_adapter: free private_mem %p\n", static_cast<void*>(a->dma_memory));
        dma_free_coherent(&a->pdev->dev, a->dma_size, a->dma_memory, a->dma_handle);
        a->dma_memory = nullptr;
    }
    zd_printk(8, "zd_shutdown_adapter: free adapter %p\n", static_cast<void*>(a));
    // Clearing the slot before kfree keeps cleanup_module from releasing the same adapter again.
    for (u32 i = 0; i < ZD_MAX_ADAPTERS; i++)
        if (zd_dev[i] == a) zd_dev[i] = nullptr;
    kfree(a);
}

namespace {

// Runs per device when the system goes down. The first call stops the core for all adapters, so
// none is released under a running core. A device without an adapter has null driver data, which
// zd_shutdown_adapter accepts.
void zdraid_shutdown_one(struct device* dev) {
    if (zd_state.flags & ZD_STATE_LINKED) zd_shutdown_host(zd_state.host);
    zd_shutdown_adapter(static_cast<zd_adapter_s*>(dev_get_drvdata(dev)));
    dev_set_drvdata(dev, nullptr);
}

}  // namespace

module_init(init_module);
module_exit(cleanup_module);
