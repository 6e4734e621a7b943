// zdraid's Linux side: the host-adapter driver around the RAID core linked into the same
// module.  The two halves meet only through the core's mailbox; the records that travel
// through it are the core's own headers.
#ifndef ZDRAID_H
#define ZDRAID_H

// The core's records first: they use the C++ library, which the kernel headers below must
// not see redefined.
#include "qm_memops.h"
#include "qm_sth_mailbox.h"
#include "qm_types.h"

#include <linux/kernel.h>
#include <linux/hardirq.h>
#include <linux/interrupt.h>
#include <asm/kmap_types.h>
#include <linux/pci.h>
#include <linux/sched.h>
#include <linux/spinlock.h>
#include <linux/timer.h>
#include <linux/wait.h>
#include <asm/semaphore.h>
#include <scsi/scsi.h>
#include <scsi/scsi_cmnd.h>
#include <scsi/scsi_device.h>
#include <scsi/scsi_host.h>

#define ZD_DRIVER_NAME "zdraid"
#define ZD_VENDOR_NAME "Zendrel"
#define ZD_VERSION "2.0.1"
#define ZD_BUILD_NUMBER "QM-200-2005348.3"
#define ZD_BUILD_DATE "Dec 15 2005"

constexpr u32 ZD_MAX_ADAPTERS = 4;
constexpr u32 ZD_MAX_TARGETS = 17;    // targets 0-15 arrays, 16 the configuration device
constexpr u32 ZD_CONFIG_TARGET = 16;
constexpr u32 ZD_ARRAY_TARGETS = 16;
constexpr u32 ZD_MAILBOX_SCAN_WORDS = 0x96000;
constexpr u32 ZD_STARTUP_LIMIT_SECONDS = 300;

// zd_state.flags
constexpr u32 ZD_STATE_LINKED = 0x2;  // mailbox found, core memory handed over
constexpr u32 ZD_STATE_TICK = 0x4;    // tick timer running
constexpr u32 ZD_STATE_READY = 0x8;   // SCSI commands are taken
constexpr u32 ZD_STATE_FED = 0x10;    // the request tasklet may enter the core

// Memory ids of the addresses handed to the core.
constexpr u16 ZD_MEMID_VIRTUAL = 0x1000;
constexpr u16 ZD_MEMID_PHYSICAL = 0x2200;
constexpr u16 ZD_MEMID_TYPE_MASK = 0xF000;
constexpr u16 ZD_MEMID_TYPE_VIRTUAL = 0x1000;
constexpr u16 ZD_MEMID_TYPE_PHYSICAL = 0x2000;

// ---- request blocks --------------------------------------------------------------------
// One allocation: the 60-byte header, the scatter map at 60 (room for 33 entries), a word
// of the driver's own, and the core's per-request area at 468.
constexpr u32 ZD_SRB_MAP_OFFSET = 60;
constexpr u32 ZD_SRB_MAP_BYTES = 8 + ZD_MAX_SG_ENTRIES * sizeof(zd_sg_entry);
constexpr u32 ZD_SRB_EH_OFFSET = ZD_SRB_MAP_OFFSET + ZD_SRB_MAP_BYTES;
constexpr u32 ZD_SRB_CORE_OFFSET = 468;
static_assert(ZD_SRB_EH_OFFSET + 4 == ZD_SRB_CORE_OFFSET);

// The driver's flag: the block is queued for completion (the core is done with it).
constexpr u32 ZD_SRB_FLAG_DONE = 0x2000000;

// An error handler waiting for the core to give blocks back: the blocks it released and
// their commands (an entry is cleared when its block is freed), room for `room` of them
// following the record in the same allocation.
struct zd_eh_held {
    zd_srb_s* srb;
    struct scsi_cmnd* cmd;
};
struct zd_eh_wait {
    int pending;
    wait_queue_head_t wq;
    u32 count;
    u32 room;
    zd_eh_held* held;
};
// How long a handler waits for the core before it answers FAILED (the midlayer then escalates).
constexpr unsigned long ZD_EH_WAIT_LIMIT = 30 * HZ;

static inline zd_sg_map* zd_srb_map(zd_srb_s* srb) {
    return reinterpret_cast<zd_sg_map*>(reinterpret_cast<u8*>(srb) + ZD_SRB_MAP_OFFSET);
}
static inline zd_sg_entry* zd_srb_entries(zd_srb_s* srb) {
    return reinterpret_cast<zd_sg_entry*>(reinterpret_cast<u8*>(srb) + ZD_SRB_MAP_OFFSET + zd_sg_map::kEntriesOffset);
}
static inline ptr32<zd_eh_wait>* zd_srb_eh_wait(zd_srb_s* srb) {
    return reinterpret_cast<ptr32<zd_eh_wait>*>(reinterpret_cast<u8*>(srb) + ZD_SRB_EH_OFFSET);
}
static inline struct scsi_cmnd* zd_srb_cmnd(zd_srb_s* srb) {
    return static_cast<struct scsi_cmnd*>(srb->scsi_context.get());
}
using zd_srb_callback_t = void(zd_srb_s*);

// The atomic-mapping slot of the calling context (0 or 1): softirq work and process
// context never share one.
static inline enum km_type zd_km_slot(int n) {
    if (in_interrupt()) return n == 0 ? KM_SOFTIRQ0 : KM_SOFTIRQ1;
    return n == 0 ? KM_USER0 : KM_USER1;
}

// ---- lists -------------------------------------------------------------------------------
// The links of the records the driver queues: request blocks through a 32-bit pointer,
// memory-operation records (the core's) through a 32-bit address.
static inline zd_srb_s* zd_fifo_next(zd_srb_s* r) { return r->next.get(); }
static inline void zd_fifo_link(zd_srb_s* r, zd_srb_s* next) { r->next = next; }
static inline zd_mem_op_s* zd_fifo_next(zd_mem_op_s* r) {
    return reinterpret_cast<zd_mem_op_s*>(static_cast<uintptr_t>(r->next));
}
static inline void zd_fifo_link(zd_mem_op_s* r, zd_mem_op_s* next) {
    r->next = static_cast<u32>(reinterpret_cast<uintptr_t>(next));
}

// A list appended at the tail and taken from the head, under its own lock taken with
// interrupts off, with the count of records on it.
template <typename T>
struct zd_fifo {
    spinlock_t lock;
    T* head;
    T* tail;
    u32 count;

    void init() {
        spin_lock_init(&lock);
        head = tail = nullptr;
        count = 0;
    }
    // Returns the count before the append.
    u32 append(T* r) {
        unsigned long flags;
        spin_lock_irqsave(&lock, flags);
        zd_fifo_link(r, static_cast<T*>(nullptr));
        if (tail != nullptr)
            zd_fifo_link(tail, r);
        else
            head = r;
        tail = r;
        const u32 before = count++;
        spin_unlock_irqrestore(&lock, flags);
        return before;
    }
    // The head, or nullptr when the list is empty.
    T* take() {
        unsigned long flags;
        spin_lock_irqsave(&lock, flags);
        T* r = head;
        if (r != nullptr) {
            head = zd_fifo_next(r);
            if (head == nullptr) tail = nullptr;
            zd_fifo_link(r, static_cast<T*>(nullptr));
            count--;
        }
        spin_unlock_irqrestore(&lock, flags);
        return r;
    }
    // Removes `r` where it waits; false when it is not on the list.
    bool unlink(T* r) {
        unsigned long flags;
        bool found = false;
        spin_lock_irqsave(&lock, flags);
        T* prev = nullptr;
        for (T* p = head; p != nullptr; prev = p, p = zd_fifo_next(p)) {
            if (p != r) continue;
            if (prev != nullptr)
                zd_fifo_link(prev, zd_fifo_next(p));
            else
                head = zd_fifo_next(p);
            if (tail == p) tail = prev;
            zd_fifo_link(p, static_cast<T*>(nullptr));
            count--;
            found = true;
            break;
        }
        spin_unlock_irqrestore(&lock, flags);
        return found;
    }
};

// ---- adapters and families --------------------------------------------------------------
struct zd_adapter_s;

struct zd_version_s {
    int (*init)(zd_adapter_s*);
    int (*start)(zd_adapter_s*);
    int (*shutdown)(zd_adapter_s*);
    irqreturn_t (*isr)(int, void*, struct pt_regs*);
    const char* driver;
    const char* vendor;
    const char* model;
    u32 ports;
    u32 reserved;
    u32 bar;
};

struct zd_adapter_s {
    const zd_version_s* family;
    const char* driver_name;
    u32 index;
    struct pci_dev* pdev;
    u32 irq;
    u8* window;
    u32 window_start;
    u32 window_length;
    u8 pci_config[64];
    u8* dma_memory;
    dma_addr_t dma_handle;
    u32 dma_size;
};

extern const zd_version_s zd_versions[3];
extern zd_adapter_s* zd_dev[ZD_MAX_ADAPTERS];

// ---- driver state ----------------------------------------------------------------------
struct zd_state_s {
    u32 flags;
    struct Scsi_Host* host;
    u32 adapter_count;

    // start-up exchange
    u32 controller_memory_size;
    u32 srb_core_size;
    u32 tick_ticks;
    u32 virtual_size;
    void* virtual_area;
    u32 cache_size;
    void* cache_area;
    int final_init_sent;
    int init_done;

    struct semaphore startup_sem;
    struct timer_list startup_timer;
    struct timer_list tick_timer;

    spinlock_t osic_lock;
    u32 osic_held;
    const char* osic_holder;

    struct timer_list sleep_timer;
    struct semaphore sleep_sem;
    struct timer_list msg_sleep_timer;
    struct semaphore msg_sleep_sem;

    zd_fifo<zd_srb_s> srb_q;
    struct tasklet_struct srb_q_tasklet;

    zd_fifo<zd_srb_s> done;
    struct tasklet_struct done_tasklet;

    zd_fifo<zd_mem_op_s> mop;

    u32 intr_pending;
    spinlock_t intr_lock;

    // statistics
    u32 target_total[ZD_MAX_TARGETS];
    u32 target_pending[ZD_MAX_TARGETS];
    u32 srb_total;
    u32 srb_pending;
    u32 scb_total;
    u32 scb_pending;
    u32 max_srbs_sent;
    u32 max_intr_waiting;
    u32 total_intr_waiting;
    u32 max_intr_delay;
};
extern zd_state_s zd_state;

// Module parameters (clamped at load and at registration).
extern int zd_debug;
extern int cmd_q_depth;
extern int tag_q_depth;
extern int max_xfer;
extern int TwoTripWriteRate;
extern int OneTripWriteRate;
extern int WriteBypassThreshold;
extern int ActiveRaid5FlushesLimit;
extern int ForcePhysAddr;
extern unsigned int DoSmart;
extern unsigned int SmartPollInterval;
extern const char zd_ident[];

// ---- load, probe, host (zd_linux.cpp) ---------------------------------------------------
int zd_init_module(void);
int zdraid_probe_one(struct pci_dev* pdev, const struct pci_device_id* id);
int zd_init_adapter(struct pci_dev* pdev, const struct pci_device_id* id);
void zd_init_host(void);
void zd_shutdown_host(struct Scsi_Host* host);
void zd_shutdown_adapter(zd_adapter_s* adapter);
extern struct scsi_host_template driver_template;
extern struct pci_driver zdraid_pci_driver;

// ---- link to the core (zd_msg.cpp) -------------------------------------------------------
extern "C" const u8 zd_msg_end[];
int zd_setup_communications(const void* start, u32 limit_words);
void zd_send_msg(u32* block);
// A call into the core under osic_lock, `holder` naming the sender.
void zd_send_msg_locked(u32* block, const char* holder);
void zd_send_test(void);
void zd_receive_msg(u32* block);
int zd_msg_init(zd_state_s* state);
void zd_msg_timer(unsigned long data);
void zd_msg_isr(zd_adapter_s* adapter);
void zd_msg_shutdown(zd_state_s* state);
void zd_timeout(unsigned long ticks);
void zd_msg_timeout(unsigned long ticks);
// Frees the core's two memory areas (no controller may reach them any more).
void zd_msg_free_areas(void);

// ---- request path (zd_srb.cpp) -----------------------------------------------------------
int zd_queue_cmd(struct scsi_cmnd* cmd, void (*done)(struct scsi_cmnd*));
int zd_msg_send_srb(struct scsi_cmnd* cmd);
void zd_msg_srb_q_tasklet(unsigned long data);
void zd_msg_process_srb(zd_srb_s* srb);
void zd_msg_srb_done(zd_srb_s* srb);
void zd_msg_srb_done_tasklet(unsigned long data);
void zd_msg_srb_complete(zd_srb_s* srb);
void zd_msg_send_srb_function(zd_state_s* state, u32 function);
void zd_set_sense_data(u8* sense, u8 key, u8 asc, u8 ascq, int info_valid, u8 bit_pointer, u16 field_pointer,
                       u32 information);
int zd_eh_abort_cmd(struct scsi_cmnd* cmd);
int zd_eh_dev_reset(struct scsi_cmnd* cmd);
int zd_eh_bus_reset(struct scsi_cmnd* cmd);
int zd_eh_hba_reset(struct scsi_cmnd* cmd);
int zd_bios_params(struct scsi_device* sdev, struct block_device* bdev, sector_t capacity, int geom[]);
int zd_slave_cfg(struct scsi_device* sdev);
int zd_ioctl(struct scsi_device* sdev, int cmd, void __user* arg);
// A zeroed block of the registered size with the fields every sender fills.
zd_srb_s* zd_srb_alloc(u32 function, u32 bus, u32 target, u32 lun, u32 flags);
// The same in a block of `bytes` (at least the registered size).
zd_srb_s* zd_srb_alloc_bytes(u32 bytes, u32 function, u32 bus, u32 target, u32 lun, u32 flags);
// Returns a block's memory (its number becomes -1; an error handler waiting for it is told).
void zd_srb_free(zd_srb_s* srb);
// Appends a block to the request queue and schedules the request tasklet.
void zd_srb_queue(zd_srb_s* srb);
// Blocks left in the driver's lists after the core stopped: completed as failures, freed.
void zd_srb_drain(void);
extern int zd_config_debug;
extern u32 zd_srb_seq_num;

// ---- mapping (zd_map.cpp) ------------------------------------------------------------------
void zd_msg_build_sg(zd_srb_s* srb);
void zd_msg_map_mem(u32* block);
void zd_msg_unmap_mem(u32* block);
void zd_vmap_to_phys(zd_adapter_s* adapter, u32 address, u32 length, u32* out_length, u64* out_physical);

// ---- memory operations (zd_memop.cpp) ------------------------------------------------------
// The driver's working form of a scatter list: the layout of zd_sg_map, any length.
struct zd_flat_list {
    u16 memory_id;
    u16 pad;
    u32 count;
};
constexpr u32 ZD_FLAT_HEADER = 8;
static_assert(sizeof(zd_flat_list) == ZD_FLAT_HEADER);
static inline zd_sg_entry* zd_flat_entry(const zd_flat_list* list, u32 i) {
    return reinterpret_cast<zd_sg_entry*>(const_cast<u8*>(reinterpret_cast<const u8*>(list)) + ZD_FLAT_HEADER) + i;
}
// A one-entry list on the stack.
struct zd_flat_one {
    zd_flat_list head;
    zd_sg_entry entry;
};
static_assert(offsetof(zd_flat_one, entry) == ZD_FLAT_HEADER);
constexpr u32 ZD_MAX_LIST_OPERANDS = 33;  // an exclusive-or's destination and up to 32 sources
struct zd_flat_slot {
    zd_flat_list* buffer;
    u32 size;
};
struct zd_worker_s {
    struct semaphore started;
    struct semaphore wake;
    int pid;
    int awake;
    int stop;
    zd_fifo<zd_mem_op_s> queue;
    zd_flat_slot slot[ZD_MAX_LIST_OPERANDS];
    u8* scratch;  // one page for pieces combined from several lists
};
extern zd_worker_s zd_thread[1];
extern int zd_mem_movntq;
// The vector unit of the non-temporal copies (QM_MEM_VECTOR_*): the widest the processor has
// and the kernel's FPU-use section saves.  Chosen with zd_mem_movntq.
extern u32 zd_mem_vector;

void zd_msg_mem_op(zd_mem_op_s* record);
void zd_start_all_threads(void);
void zd_stop_all_threads(void);
void zd_wakeup_all_threads(void);
int zd_start_thread(int cpu);
void zd_stop_thread(int cpu);
void zd_wakeup_thread(int cpu);
int zd_kthread(void* data);
u32 zd_kthread_mem_copy(zd_worker_s* worker, zd_mem_op_s* record);
u32 zd_kthread_mem_xor(zd_worker_s* worker, zd_mem_op_s* record);
u32 zd_kthread_mem_compare(zd_worker_s* worker, zd_mem_op_s* record);
zd_flat_list* zd_mem_sg_list(QM_AddrList* list, u32 element, u32 offset, zd_flat_slot* slot);
u32 zd_mem_copy_list(const zd_flat_list* dst, const zd_flat_list* src, u32 count);
u32 zd_mem_clear_list(const zd_flat_list* dst, u32 count);
u32 zd_sync_mem_copy(zd_mem_op_s* record);
u32 zd_sync_mem_clear(zd_mem_op_s* record);
int zd_check_addr_one(u64 address, u16 memory_id);
int zd_check_addr_list(QM_AddrList* list);
// A finished list operation goes to the core with the request tasklet's next pass.
void zd_mem_op_finished(zd_mem_op_s* record);
// The processor test of the copies (CPUID).
void zd_mem_check_movntq(void);
// One kernel FPU-use section kept open across the steps of a list operation: entering one
// costs about as much as moving a page.  It is closed again after kFpuSectionBytes so that
// preemption stays off for a bounded time, and at the operation's end.
struct zd_fpu_section {
    u32 open;
    u32 bytes;  // copied since it was opened
};
// Copies n bytes the way the memory operations do: non-temporal for large aligned copies
// (inside `fpu`, opened here when needed), ordinary moves otherwise.
void zd_mem_copy_bytes(u8* dst, const u8* src, u32 n, zd_fpu_section* fpu);
// Ends the section if it is open.
void zd_fpu_section_end(zd_fpu_section* fpu);

// ---- events (zd_event.cpp) -----------------------------------------------------------------
constexpr u32 ZD_EVENT_ARRAY_OFFLINE = 102;
constexpr u32 ZD_EVENT_DRIVE_OFFLINE = 103;
void zd_event(u32 event, u32 bus, u32 argument);
int zd_event_init(void);
void zd_event_shutdown(void);
void zd_cfg_change_detect(u32 event, u32 bus, u32 argument);
void zd_send_inq(u32 bus, u32 target, u32 lun, u32 argument);
void zd_inq_callback(zd_srb_s* srb);
void zd_cfg_change_response(zd_srb_s* srb);
int zd_notify_scsi_layer(u32 bus, u32 target, u32 lun, int present);
// Targets whose lun 0 answered the last sweep (bit 0 of each word).
extern u32 zd_present_luns[ZD_ARRAY_TARGETS];

// ---- printing, /proc, SysRq (zd_print.cpp) -------------------------------------------------
extern int zd_msg_level;
int zd_printk(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void zd_msg_print(u32* block);
const char* zd_info(struct Scsi_Host* host);
int zd_proc_info(struct Scsi_Host* host, char* buffer, char** start, off_t offset, int length, int write);
void zd_proc_remove_entries(void);
int zd_msg_stats(char* buffer, int size);
int zd_mop_stats(char* buffer, int size);
void zd_dump_scp(struct scsi_cmnd* cmd);
void zd_register_sysrq_keys(void);
void zd_unregister_sysrq_keys(void);

#endif
