// The core's side of the mailbox: the entry, the dispatch of inbound messages, the
// completion and notification senders, and the floating-point save around MMX code.
#include "qm_sth_mailbox.h"

#include <cstring>

#include "qm_init.h"
#include "qm_ioc.h"
#include "qm_memops.h"
#include "qm_sth_timer.h"

// The mailbox lives in initialised data, written by the assembler so that the four
// signature words exist in the image exactly once (no constant copy anywhere that a
// host scanning for them could meet first).  qm_mailbox.ld places its section at the
// start of the writable data, shortly after the host's scan marker.
static_assert(QM_MAILBOX_SIGNATURE_0 == 0x5e17b4c9 && QM_MAILBOX_SIGNATURE_1 == 0x38887900 &&
              QM_MAILBOX_INTERFACE_VERSION == 0x100 && QM_MAILBOX_SIGNATURE_3 == 0x62a63a2e);
asm(R"(
    .pushsection .zd_core_mailbox,"aw",@progbits
    .balign 32
    .globl QM_OurInterfaceStruct
    .type QM_OurInterfaceStruct, @object
    .size QM_OurInterfaceStruct, 32
QM_OurInterfaceStruct:
    .long 0x5e17b4c9, 0x38887900, 0x100, 0x62a63a2e
    .long QM_STH_SendRaw
    .long 0, 0, 0
    .popsection
)");

uint32_t qm_fsave_saved;
uint32_t qm_fsave_cr0;
alignas(16) uint8_t qm_fsave_data[256];
uint64_t qm_fsave_vector_state;
alignas(64) uint8_t qm_fsave_vector[QM_FSAVE_VECTOR_BYTES];

uint32_t QM_STH_Timer_Interval;
uint32_t QM_STH_Use_External_Mode;

namespace {
uint32_t NoCr0Read() { return 0; }
void NoCr0Write(uint32_t) {}

constexpr uint32_t kCr0Em = 1u << 2;
constexpr uint32_t kCr0Ts = 1u << 3;

inline void FpuSave(uint8_t* area) {
#if defined(__x86_64__) || defined(__i386__)
    asm volatile("fsave %0" : "=m"(*reinterpret_cast<uint8_t(*)[108]>(area)));
#else
    (void)area;
#endif
}

inline void FpuRestore(const uint8_t* area) {
#if defined(__x86_64__) || defined(__i386__)
    asm volatile("frstor %0" : : "m"(*reinterpret_cast<const uint8_t(*)[108]>(area)));
#else
    (void)area;
#endif
}

// The vector unit's registers (never the x87 part: FSAVE keeps that), in the standard layout.
inline void VectorSave(uint8_t* area, uint64_t components) {
#if defined(__x86_64__) || defined(__i386__)
    asm volatile("xsave %0"
                 : "+m"(*reinterpret_cast<uint8_t(*)[QM_FSAVE_VECTOR_BYTES]>(area))
                 : "a"(static_cast<uint32_t>(components)), "d"(static_cast<uint32_t>(components >> 32)));
#else
    (void)area;
    (void)components;
#endif
}

inline void VectorRestore(const uint8_t* area, uint64_t components) {
#if defined(__x86_64__) || defined(__i386__)
    asm volatile("xrstor %0"
                 :
                 : "m"(*reinterpret_cast<const uint8_t(*)[QM_FSAVE_VECTOR_BYTES]>(area)),
                   "a"(static_cast<uint32_t>(components)), "d"(static_cast<uint32_t>(components >> 32))
                 : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",
                   "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "memory");
#else
    (void)area;
    (void)components;
#endif
}

uint64_t Word64(const uint32_t* block, uint32_t index) {
    return block[index] | static_cast<uint64_t>(block[index + 1]) << 32;
}

// One static block per sender: senders are never re-entered while the host holds it.
uint32_t* Prepare(uint32_t (&block)[QM_MSG_WORDS], uint32_t code) {
    std::memset(block, 0, sizeof(block));
    block[0] = code;
    return block;
}
}  // namespace

QM_STH_Cr0Hooks QM_STH_Cr0 = {NoCr0Read, NoCr0Write};

void QM_STH_FirstMmxUse() {
    if (qm_fsave_saved != 0) return;
    qm_fsave_cr0 = QM_STH_Cr0.Read();
    QM_STH_Cr0.Write(qm_fsave_cr0 & ~(kCr0Ts | kCr0Em));
    // The wide registers first: FSAVE re-initialises the x87 unit behind it.
    qm_fsave_vector_state = qm_vector_state(qm_mem_vector);
    if (qm_fsave_vector_state != 0) VectorSave(qm_fsave_vector, qm_fsave_vector_state);
    FpuSave(qm_fsave_data);
    qm_fsave_saved = 1;
}

void QM_STH_RestoreFloatingPoint() {
    if (qm_fsave_saved != 1) return;
    FpuRestore(qm_fsave_data);
    if (qm_fsave_vector_state != 0) VectorRestore(qm_fsave_vector, qm_fsave_vector_state);
    QM_STH_Cr0.Write(qm_fsave_cr0);
}

void QM_STH_SendToHost(uint32_t* block) {
    QM_OurInterfaceStruct.receive_args = block;
    QM_OurInterfaceStruct.receive_function(block);
}

extern "C" void QM_STH_SendRaw() {
    uint32_t* msg = QM_OurInterfaceStruct.send_args;
    qm_fsave_saved = 0;

    switch (msg[0]) {
        case ZD_MSG_TEST:
            QM_STH_ReceiveTest();
            break;
        case ZD_MSG_REGISTER:
            QM_STH_Register(msg);
            break;
        case ZD_MSG_INIT_CONTROLLER:
            QM_STH_InitController(msg);
            break;
        case ZD_MSG_FINAL_INIT: {
            QM_STH_Timer_Interval = msg[6];
            zd_final_init_s finalInit;
            std::memcpy(&finalInit, &msg[1], sizeof(finalInit));
            QM_STH_FinalInit(&finalInit);
            break;
        }
        case ZD_MSG_TIMER:
            QM_STH_ServiceTimer();
            break;
        case ZD_MSG_INTERRUPT:
            QM_OtherInterruptPending = 1;
            QM_HW_CMN_GlobalISR();
            break;
        case ZD_MSG_START_SRB:
            msg[2] = QM_STH_StartIOWithSRB(QM_U32ToPtr<zd_srb_s>(msg[1]));
            break;
        case ZD_MSG_MEM_OP_DONE:
            QM_STH_MemOpDone(Word64(msg, 1), msg[3]);
            break;
        case ZD_MSG_CHANGE_NAME:
            QM_STH_ChangeName(QM_U32ToPtr<const char>(msg[1]), msg[2]);
            break;
        default:
            break;  // unknown codes are ignored: no answer, no output words
    }

    QM_STH_RestoreFloatingPoint();
}

void QM_STH_MemOpDone(uint64_t context, uint32_t status) {
    auto* block = reinterpret_cast<QM_Ioc*>(static_cast<uintptr_t>(context));
    block->ReturnStatus = status;
    block->pCallback(block);
}

void QM_STH_ChangeName(const char* name, uint32_t externalMode) {
    // The name is kept only once the core's structure exists (message 4 on).  It is cut
    // so that it always ends inside the field: readers print it as a string.
    if (QM_pInitStruct != nullptr && name != nullptr) {
        char* dst = QM_pInitStruct->ProductName;
        uint32_t i = 0;
        for (; i + 1 < QM_PRODUCT_NAME_SIZE && name[i] != '\0'; i++) dst[i] = name[i];
        dst[i] = '\0';
    }
    QM_STH_Use_External_Mode = externalMode;
}

void QM_STH_ReceiveTest() {
    static uint32_t block[QM_MSG_WORDS];
    QM_STH_SendToHost(Prepare(block, ZD_MSG_TEST_PASSED));
}

void QM_STH_CompleteSrb(zd_srb_s* srb) {
    static uint32_t block[QM_MSG_WORDS];
    Prepare(block, ZD_MSG_SRB_DONE)[2] = QM_PtrToU32(srb);
    QM_STH_SendToHost(block);
}

void QM_STH_CompleteIoc(QM_TopIoc* request) {
    static uint32_t block[QM_MSG_WORDS];
    // After shut-down no controller may interrupt a core that no longer serves it.
    if (request->Flags & QM_IOC_SHUTDOWN) QM_HW_CMN_DisableInterrupts(1, nullptr, __FILE__, __LINE__);
    Prepare(block, ZD_MSG_SRB_DONE)[2] = request->pSrb.raw();
    QM_STH_SendToHost(block);
}

void QM_STH_CoreInitComplete() {
    static uint32_t block[QM_MSG_WORDS];
    QM_STH_SendToHost(Prepare(block, ZD_MSG_INIT_DONE));
}

void QM_STH_Notification(uint32_t event, uint8_t value) {
    static uint32_t block[QM_MSG_WORDS];
    Prepare(block, ZD_MSG_EVENT);
    block[2] = event;
    block[3] = value;
    QM_STH_SendToHost(block);
}
