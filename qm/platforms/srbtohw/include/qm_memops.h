// Memory operations of the platform: copy, clear, scatter-list move, exclusive-or and
// compare for the core.  Memory the core may address is handled at once on the caller's
// thread; memory only the host can reach is handed to the host driver as a memory
// operation (message 1009): synchronously for copy and clear, asynchronously for the
// list operations, which then finish with message 11.
#ifndef QM_MEMOPS_H
#define QM_MEMOPS_H

#include <cstddef>
#include <cstdint>

#include "qm_types.h"

// ---- the memory-operation record a 1009 message points to --------------------------------
enum zd_mem_opcode_t : uint32_t {
    ZD_MEM_INVALID = 0,
    ZD_MEM_XOR_LIST = 1,
    ZD_MEM_MOVE_LIST = 2,
    ZD_MEM_COMPARE_LIST = 3,
    ZD_MEM_CLEAR = 4,
    ZD_MEM_COPY = 5,
};

#pragma pack(push, 4)
struct zd_mem_op_s {
    uint32_t next;     // the driver's queue link, 0 when sent
    uint64_t context;  // list operations: the requesting QM_Ioc; copy and clear: 0
    uint32_t opcode;   // zd_mem_opcode_t
    uint32_t status;   // 0 when sent; the driver writes 1 done, 0 failed
    union {
        ptr32<QM_MidCommands> command;  // list operations: the block's command record
        uint64_t dst_address;           // copy and clear
    };
    union {
        uint64_t src_address;  // copy
        struct {
            uint16_t memory_id;  // clear: memory id of the destination
            uint16_t reserved1;
            uint32_t clear_count;  // clear: bytes
        };
    };
    uint16_t dst_memory_id;  // copy
    uint16_t reserved2;
    uint16_t src_memory_id;  // copy
    uint16_t reserved3;
    uint32_t count;  // copy: bytes
};
#pragma pack(pop)
static_assert(sizeof(zd_mem_op_s) == 48);
static_assert(offsetof(zd_mem_op_s, context) == 4);
static_assert(offsetof(zd_mem_op_s, opcode) == 12);
static_assert(offsetof(zd_mem_op_s, status) == 16);
static_assert(offsetof(zd_mem_op_s, command) == 20);
static_assert(offsetof(zd_mem_op_s, dst_address) == 20);
static_assert(offsetof(zd_mem_op_s, src_address) == 28);
static_assert(offsetof(zd_mem_op_s, memory_id) == 28);
static_assert(offsetof(zd_mem_op_s, clear_count) == 32);
static_assert(offsetof(zd_mem_op_s, dst_memory_id) == 36);
static_assert(offsetof(zd_mem_op_s, src_memory_id) == 40);
static_assert(offsetof(zd_mem_op_s, count) == 44);

// A list operation keeps its record at the start of the block's lower-layer private area,
// so any number of them may be outstanding.
inline zd_mem_op_s* QM_STH_MemOpRecord(QM_Ioc* block) {
    return static_cast<zd_mem_op_s*>(block->pDevicePrivate.get());
}

// ---- services placed in QM_Init ------------------------------------------------------------
// 1 done in the core, else the driver's status.
uint32_t QM_STH_CoreGenMidMemCopy(uint64_t destination, uint64_t source, uint16_t destinationId,
                                  uint16_t sourceId, uint32_t bytes);
uint32_t QM_STH_GenMidMemCopy(uint64_t destination, uint64_t source, uint16_t destinationId,
                              uint16_t sourceId, uint32_t bytes);
uint32_t QM_STH_CoreGenMidMemClear(uint64_t address, uint16_t memoryId, uint32_t bytes);
uint32_t QM_STH_GenMidMemClear(uint64_t address, uint16_t memoryId, uint32_t bytes);
// The block's pMiddleCommand holds the record; completion through its pCallback with
// ReturnStatus set.  The result is 1.
uint32_t QM_STH_MemMoveList(QM_Ioc* block);
uint32_t QM_STH_MemXorList(QM_Ioc* block);
uint32_t QM_STH_MemCompareList(QM_Ioc* block);

// ---- the senders of message 1009 (message 11 is handled by QM_STH_MemOpDone) -------------
// Synchronous: fill the sender's static record, send 1009, return the record's status.
uint32_t QM_STH_ReceiveMemCopy(uint64_t destination, uint64_t source, uint16_t destinationId,
                               uint16_t sourceId, uint32_t bytes);
uint32_t QM_STH_ReceiveMemClear(uint64_t address, uint16_t memoryId, uint32_t bytes);
// Asynchronous: fills the block's record (QM_STH_MemOpRecord) with context = the block,
// status 0, the command and the opcode, sends 1009 and returns; message 11 finishes it.
void QM_STH_MemOpStart(QM_Ioc* block, QM_MidCommands* command, uint32_t opcode);

// ---- memory-id tests -------------------------------------------------------------------------
// True when an id's high byte has one of the given bits (QM_MEMID_HOST_*_BITS).
inline bool QM_STH_HostOnly(uint16_t memoryId, uint16_t bits) { return (memoryId & bits) != 0; }

// ---- processor features ------------------------------------------------------------------------
// 1: large aligned copies use non-temporal stores.  Decided once at registration.
extern uint32_t qm_mem_movntq;
// CPUID(leaf) into regs {eax, ebx, ecx, edx}.  Replaceable so that tests can present
// another processor.
using QM_CpuidFunc = void (*)(uint32_t leaf, uint32_t regs[4]);
extern QM_CpuidFunc qm_cpuid;
void qm_cpuid_native(uint32_t leaf, uint32_t regs[4]);
// qm_mem_movntq = 1 with SSE, or on "AuthenticAMD" with the AMD MMX extensions.
void qm_chk_movntq();

// The widest vector unit the exclusive-or and the non-temporal copy use; MMX when the
// processor or the system offers nothing wider.  Decided once at registration.
enum : uint32_t {
    QM_MEM_VECTOR_MMX = 0,
    QM_MEM_VECTOR_SSE2 = 1,    // 16-byte registers
    QM_MEM_VECTOR_AVX2 = 2,    // 32-byte registers
    QM_MEM_VECTOR_AVX512 = 3,  // 64-byte registers
};
extern uint32_t qm_mem_vector;
// Processor state components (XCR0 bits) each unit's registers belong to.
constexpr uint64_t QM_XSTATE_SSE = 0x2;
constexpr uint64_t QM_XSTATE_AVX = 0x6;
constexpr uint64_t QM_XSTATE_AVX512 = 0xE6;  // with the mask registers and all 32 wide registers
// XGETBV(index): the components the system has enabled.  Replaceable as qm_cpuid is.
using QM_XgetbvFunc = uint64_t (*)(uint32_t index);
extern QM_XgetbvFunc qm_xgetbv;
uint64_t qm_xgetbv_native(uint32_t index);
// The widest unit whose instructions the processor (as `cpuid` reports it) has and whose
// registers the system saves (XSAVE enabled, its components on in XCR0); MMX otherwise.
uint32_t qm_widest_vector(QM_CpuidFunc cpuid, QM_XgetbvFunc xgetbv);
// qm_mem_vector = qm_widest_vector(qm_cpuid, qm_xgetbv).
void qm_chk_vector();
// The state components the floating-point save must add for `unit` (0 for MMX).
uint64_t qm_vector_state(uint32_t unit);

// ---- copies and exclusive-ors on processor memory ---------------------------------------------
// Non-temporal stores for large 8-byte-aligned copies when qm_mem_movntq allows them: the
// vector unit's registers, MMX blocks without one.
void qm_memcpy(void* dst, const void* src, uint32_t n);
// The non-temporal copy alone, in `unit`'s registers (QM_MEM_VECTOR_*; MMX 64-byte blocks for
// QM_MEM_VECTOR_MMX); bytes the registers do not cover are copied as qm_memcpy_ordinary does.
// For callers that decided on non-temporal stores and saved the unit's registers themselves
// (the host driver's copies run it inside their FPU section).  No store fence: the caller
// fences (qm_store_fence) before anyone else may read the destinations, once for any number
// of copies (a fence waits for the stores to reach memory, about as long as a 4 KiB copy).
void qm_memcpy_nontemporal(void* dst, const void* src, uint32_t n, uint32_t unit);
// Orders the non-temporal stores before it ahead of every later store.
void qm_store_fence();
// 4-byte words when both addresses are multiples of 4, then bytes.
void qm_memcpy_ordinary(void* dst, const void* src, uint32_t n);
// A plain byte copy.
void qm_memcpy_bytes(void* dst, const void* src, uint32_t n);
// dst = (combine ? dst : sources[0]) ^ the (other) sources, over bytes; n from 1 to 16.
// Whole steps run in the vector unit's registers, the rest in MMX registers.
void memxor_many(void* dst, void* const* sources, uint32_t bytes, uint32_t n, uint32_t combine);
// As memxor_many; non-zero when any byte of the result is non-zero.
uint32_t memxor_many_zchk(void* dst, void* const* sources, uint32_t bytes, uint32_t n,
                          uint32_t combine);
// dst ^= src.
void memxor(void* dst, const void* src, uint32_t bytes);
uint32_t memxor_zerocheck(void* dst, const void* src, uint32_t bytes);

// ---- freestanding string and memory helpers ----------------------------------------------------
char* qm_strcat(char* dst, const char* src);
int qm_strcmp(const char* a, const char* b);
char* qm_strcpy(char* dst, const char* src);
// Copies at most count characters and zero-fills the rest of the count.
char* qm_strncpy(char* dst, const char* src, int8_t count);
uint32_t qm_strlen(const char* s);
void* qm_memset(void* dst, int value, uint32_t n);
// 0 when equal, non-zero otherwise.
int qm_memcmp(const void* a, const void* b, uint32_t n);
// Byte-wise copy and move of the hardware layer; the move copies backwards when the
// destination lies above the source.
void* __wrap_memcpy(void* dst, const void* src, size_t n);
void* __wrap_memmove(void* dst, const void* src, size_t n);

#endif
