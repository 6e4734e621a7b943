// The mailbox between the host driver and the core, and the message blocks that travel
// through it.
//
// The host finds the mailbox by its signature words, stores its receive function in
// it and from then on calls the core's single entry, QM_STH_SendRaw, with a 46-word
// message block.  The core answers through the host's receive function; each core
// sender owns one static block, so no sender is re-entered while its call is under way.
#ifndef QM_STH_MAILBOX_H
#define QM_STH_MAILBOX_H

#include <cstddef>
#include <cstdint>

#include "qm_types.h"

constexpr uint32_t QM_MAILBOX_SIGNATURE_0 = 0x5e17b4c9;
constexpr uint32_t QM_MAILBOX_SIGNATURE_1 = 0x38887900;
constexpr uint32_t QM_MAILBOX_INTERFACE_VERSION = 0x100;
constexpr uint32_t QM_MAILBOX_SIGNATURE_3 = 0x62a63a2e;

constexpr uint32_t QM_MSG_WORDS = 46;  // one message block: 184 bytes

enum zd_msg_type_t : uint32_t {
    // host to core
    ZD_MSG_TEST = 1,
    ZD_MSG_REGISTER = 2,
    ZD_MSG_INIT_CONTROLLER = 3,
    ZD_MSG_FINAL_INIT = 4,
    ZD_MSG_TIMER = 5,
    ZD_MSG_INTERRUPT = 6,
    ZD_MSG_START_SRB = 7,
    ZD_MSG_MEM_OP_DONE = 11,
    ZD_MSG_CHANGE_NAME = 2001,
    // core to host
    ZD_MSG_TEST_PASSED = 1000,
    ZD_MSG_PRINT = 1001,
    ZD_MSG_SRB_DONE = 1002,
    ZD_MSG_INIT_DONE = 1003,
    ZD_MSG_NOP = 1004,
    ZD_MSG_EVENT = 1005,
    ZD_MSG_MAP_MEM = 1006,
    ZD_MSG_UNMAP_MEM = 1007,
    ZD_MSG_DELAY = 1008,
    ZD_MSG_MEM_OP = 1009,
    // defined, never sent
    ZD_MSG_REG_WRITE = 3001,
    ZD_MSG_REG_READ = 3002,
};

// Notification events (message 1005).
constexpr uint32_t ZD_EVENT_CONFIG_CHANGED = 101;

using QM_STH_SendFunc = void();
using QM_STH_ReceiveFunc = void(uint32_t* block);

#pragma pack(push, 4)

// The mailbox: 32 bytes in the core's initialised data.
struct QM_OurInterface {
    uint32_t Signature[4];                     // the four words the host scans for
    fptr32<QM_STH_SendFunc> send_function;     // QM_STH_SendRaw
    ptr32<uint32_t> send_args;                 // inbound block, set by the host per call
    fptr32<QM_STH_ReceiveFunc> receive_function;  // the host's receive function
    ptr32<uint32_t> receive_args;              // outbound block, set by the core per call
};
static_assert(sizeof(QM_OurInterface) == 32);
static_assert(offsetof(QM_OurInterface, send_function) == 16);
static_assert(offsetof(QM_OurInterface, receive_args) == 28);

// Message 3 words 1-24: one controller handed to the core.
struct zd_init_controller_s {
    ptr32<void> controller_memory;  // per-controller DMA memory
    ptr32<void> adapter;            // the host's adapter record
    ptr32<uint8_t> pci_config;      // copy of the first 64 bytes of configuration space
    uint32_t pci_config_size;       // 64
    ptr32<void> bar_address[6];     // mapped base address registers, 0 when not mapped
    uint32_t bar_physical[6];
    uint16_t io_port[6];            // I/O base when bar_address is 0
    uint16_t memory_id;             // memory id of controller_memory
    uint8_t padding[18];
};
static_assert(sizeof(zd_init_controller_s) == 96);
static_assert(offsetof(zd_init_controller_s, io_port) == 64);
static_assert(offsetof(zd_init_controller_s, memory_id) == 76);

// Message 4 words 1-6: the areas the host allocated for the core.
struct zd_final_init_s {
    ptr32<void> virtual_area;
    ptr32<void> cache_area;
    uint32_t virtual_area_size;
    uint32_t cache_area_size;
    uint16_t virtual_memory_id;
    uint16_t cache_memory_id;
    uint32_t timer_interval_ms;
};
static_assert(sizeof(zd_final_init_s) == 24);

// Message 7: one request block of the host driver.  The driver lays out its header, the
// scatter map and the core's per-request area in one allocation; the core reaches the map
// and the area only through the header's pointers.
enum zd_srb_function_t : uint32_t {
    ZD_SRB_FUNC_SCSI = 0,               // carry out the CDB
    ZD_SRB_FUNC_COMPLETE = 2,           // complete with the status as it stands
    ZD_SRB_FUNC_SHUTDOWN = 7,
    ZD_SRB_FUNC_FLUSH = 8,
    ZD_SRB_FUNC_COMPLETE_SUCCESS = 16,  // complete with success
    ZD_SRB_FUNC_RESTART = 33,
};

// Statuses of emulated commands and driver functions; engine requests end with the
// engine's status value itself.
enum zd_srb_status_t : uint32_t {
    ZD_SRB_STS_PENDING = 0,
    ZD_SRB_STS_SUCCESS = 1,
    ZD_SRB_STS_BAD_LENGTH = 4,
    ZD_SRB_STS_UNSUPPORTED = 6,
    ZD_SRB_STS_INVALID_PATH = 7,     // never produced by the core
    ZD_SRB_STS_NO_DEVICE = 8,
    ZD_SRB_STS_SHORT_BUFFER = 18,
    ZD_SRB_STS_INVALID_LUN = 32,
    ZD_SRB_STS_INVALID_TARGET = 33,  // never produced by the core
};

constexpr uint32_t ZD_SRB_FLAG_QUIET = 0x1000000;
constexpr uint32_t ZD_SRB_DEFAULT_FLAGS = 0xC0;
constexpr uint32_t ZD_MAX_SG_ENTRIES = 33;  // what this driver registers

struct zd_sg_entry {
    uint64_t address;
    uint32_t length;
};
static_assert(sizeof(zd_sg_entry) == 12);

// The scatter map: memory id of every entry (0x1000 virtual, 0x2200 physical pages), then
// sg_count entries (at most the max_sg_entries given at registration).
struct zd_sg_map {
    uint16_t memory_id;
    uint16_t pad;
    uint32_t sg_count;
    zd_sg_entry sg_list[1];  // sg_count entries follow from here

    const zd_sg_entry& Entry(uint32_t i) const {
        return reinterpret_cast<const zd_sg_entry*>(reinterpret_cast<const uint8_t*>(this) + kEntriesOffset)[i];
    }
    static constexpr uint32_t kEntriesOffset = 8;
};
static_assert(offsetof(zd_sg_map, sg_list) == 8);

struct zd_srb_s {
    ptr32<zd_srb_s> next;    // the driver's queue link
    uint32_t function;       // zd_srb_function_t
    uint32_t status;         // zd_srb_status_t or the engine's status
    uint32_t bus;
    uint32_t target;
    uint32_t lun;
    uint32_t flags;          // the driver's
    uint32_t seq_num;        // the driver's request number
    uint32_t data_len;       // bytes to transfer
    uint32_t cdb_len;
    ptr32<uint8_t> cdb;      // 0 for driver functions
    ptr32<zd_sg_map> sg_map;
    ptr32<void> scsi_context;  // the driver's SCSI command
    ptr32<void> dev_private;   // the core's per-request area: its QM_TopIoc
    ptr32<void> callback;      // the driver's completion of its own requests
};
static_assert(sizeof(zd_srb_s) == 60);
static_assert(offsetof(zd_srb_s, data_len) == 32);
static_assert(offsetof(zd_srb_s, cdb) == 40);
static_assert(offsetof(zd_srb_s, dev_private) == 52);

#pragma pack(pop)

// The mailbox itself, with its signature words in place from load.
extern "C" QM_OurInterface QM_OurInterfaceStruct;

// ---- entry ---------------------------------------------------------------------------
// The core's single entry: handles the block in mailbox word 5.
extern "C" void QM_STH_SendRaw();

// Hands an outbound block to the host: stores it in mailbox word 7 and calls the host's
// receive function.  Output words are read from the same block afterwards.
void QM_STH_SendToHost(uint32_t* block);

// ---- floating-point state around MMX code --------------------------------------------
extern uint32_t qm_fsave_saved;
extern uint32_t qm_fsave_cr0;
extern uint8_t qm_fsave_data[256];

// The registers of a vector unit wider than MMX (qm_mem_vector), saved with XSAVE beside
// the FSAVE image when that unit is in use: the components saved and their area (the
// standard layout up to the last 512-bit register).
constexpr uint32_t QM_FSAVE_VECTOR_BYTES = 2688;
extern uint64_t qm_fsave_vector_state;
extern uint8_t qm_fsave_vector[QM_FSAVE_VECTOR_BYTES];

// Called by every function before its first MMX or vector instruction: saves CR0 and the
// floating-point state once per entry; QM_STH_SendRaw restores both at its end.
void QM_STH_FirstMmxUse();
// The end of an entry: when the state was saved in it, the saved state back, then CR0.
void QM_STH_RestoreFloatingPoint();

// CR0 is privileged: reading and writing it goes through these hooks, which do nothing
// on this platform (tests install their own to watch the save and restore).
struct QM_STH_Cr0Hooks {
    uint32_t (*Read)();
    void (*Write)(uint32_t value);
};
extern QM_STH_Cr0Hooks QM_STH_Cr0;

// ---- state written by the dispatcher -------------------------------------------------
extern uint32_t QM_STH_Timer_Interval;     // milliseconds per timer message (message 4)
extern uint32_t QM_STH_Use_External_Mode;  // message 2001

// ---- core-to-host senders -------------------------------------------------------------
void QM_STH_ReceiveTest();                          // 1000
void QM_STH_CompleteSrb(zd_srb_s* srb);             // 1002 for an emulated command
void QM_STH_CompleteIoc(QM_TopIoc* request);        // 1002 for an engine request
void QM_STH_CoreInitComplete();                     // 1003
void QM_STH_Notification(uint32_t event, uint8_t value);  // 1005

// ---- inbound handlers -----------------------------------------------------------------
// Message 11: the list operation of the block at `context` has finished.
void QM_STH_MemOpDone(uint64_t context, uint32_t status);
// Message 2001: product name and external mode.
void QM_STH_ChangeName(const char* name, uint32_t externalMode);

// Handlers that start-up, request translation and the hardware layer provide.
void QM_STH_Register(uint32_t* block);               // message 2: registration and sizes
void QM_STH_InitController(uint32_t* block);         // message 3: one controller, area sizes
uint32_t QM_STH_FinalInit(zd_final_init_s* finalInit);  // message 4: carve areas, start the core
uint32_t QM_STH_StartIOWithSRB(zd_srb_s* srb);       // message 7: 1 accepted, 0 refused
uint32_t QM_HW_CMN_GlobalISR();                      // message 6
extern uint32_t QM_OtherInterruptPending;            // hardware layer: interrupt work waiting

struct QM_HW_CommonCtrlInfo;
// type 0 one controller, 1 every registered controller, 2 all but the last.
void QM_HW_CMN_DisableInterrupts(uint32_t type, QM_HW_CommonCtrlInfo* controller, const char* file,
                                 uint32_t line);

#endif
