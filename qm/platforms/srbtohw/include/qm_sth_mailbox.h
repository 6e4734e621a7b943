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

// Called by every function before its first MMX instruction: saves CR0 and the
// floating-point state once per entry; QM_STH_SendRaw restores both at its end.
void QM_STH_FirstMmxUse();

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
