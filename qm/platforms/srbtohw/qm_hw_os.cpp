// Operating-system services of the hardware layer.
#include "qm_hw_os.h"

#include <cstdarg>
#include <cstring>

#include "qm_sth_mailbox.h"
#include "qm_sth_print.h"

// Gives the hardware layer its operating-system services by turning most of them into messages to
// the host. Address mapping, unmapping and delays each fill a zeroed static message block, send it
// and, for mapping, read the answer back from the same block. Debug output goes to the platform's
// printer, while locking and the cycle counter are stubs. The registration query stores the
// layer's memory needs in the globals below.
uint32_t QM_HW_OS_IocAllocSize;
uint32_t QM_HW_OS_ControllerMemorySize;
uint32_t QM_HW_OS_MaxCPUMemory;
void* QM_HW_OS_ControllerMemoryStart;
uint32_t QM_HW_OS_ControllerMemoryBytes;
uint16_t QM_HW_OS_ControllerMemoryId;
uint32_t QM_HW_OS_ProductIndex;
uint32_t QM_HW_OS_UsePio;

namespace {
// Bytes beyond the layer's mappable maximum that every controller's area reserves.
constexpr uint32_t kControllerMemorySlack = 8208;
constexpr uint32_t kPageSize = 4096;

// Clearing the whole block matters because the callers' blocks are static and still hold the
// previous request and its answer.
uint32_t* Prepare(uint32_t (&block)[QM_MSG_WORDS], uint32_t code) {
    std::memset(block, 0, sizeof(block));
    block[0] = code;
    return block;
}

bool BusAddressList(const QM_Ioc* request) {
    return request != nullptr && request->pAddrList && request->pAddrList->MemoryId == QM_MEMID_BUS_ADDRESS;
}
}  // namespace

uint32_t QM_HW_OS_GetRegistrationInfo() {
    uint32_t iocPrivate = 0, mappable = 0, structure = 0;
    QM_HW_CMN_GetRegistrationInfo(&iocPrivate, &mappable, &structure);
    QM_HW_OS_IocAllocSize = iocPrivate;
    // Rounds down to a page, yet the slack of two pages and 16 bytes keeps the result above the
    // mappable size: 10000 + 8208 = 18208 becomes 16384.
    QM_HW_OS_ControllerMemorySize = (mappable + kControllerMemorySlack) & ~(kPageSize - 1);
    QM_HW_OS_MaxCPUMemory = structure;
    return structure;
}

uint64_t QM_HW_OS_GetPhysicalAddress(void* adapter, QM_Ioc* request, uint64_t address, uint32_t* outLength,
                                     uint64_t* outSecond, uint32_t length, uint16_t memoryId) {
    // Such a list already carries bus addresses, so the host is not asked and outSecond stays
    // unwritten.
    if (BusAddressList(request)) {
        *outLength = length;
        return address;
    }
    static uint32_t block[QM_MSG_WORDS];
    Prepare(block, ZD_MSG_MAP_MEM);
    block[6] = length;
    block[8] = QM_PtrToU32(adapter);
    block[10] = static_cast<uint32_t>(address);
    block[11] = static_cast<uint32_t>(address >> 32);
    block[12] = memoryId;
    // The host overwrites words 2 to 6 with its answer, so the length must be read from word 6
    // after this call.
    QM_STH_SendToHost(block);
    *outLength = block[6];
    if (outSecond != nullptr) *outSecond = block[4] | static_cast<uint64_t>(block[5]) << 32;
    return block[2] | static_cast<uint64_t>(block[3]) << 32;
}

uint32_t QM_HW_OS_UnmapPhysicalAddress(void* adapter, QM_Ioc* request, uint64_t address, uint32_t word6,
                                       uint32_t word7, uint32_t word8, uint16_t memoryId) {
    static uint32_t block[QM_MSG_WORDS];
    Prepare(block, ZD_MSG_UNMAP_MEM);
    block[2] = QM_PtrToU32(adapter);
    // Only bus-address lists pass their private word to the host; other requests send 0.
    block[3] = BusAddressList(request) ? request->pAddrList->pExternalPrivate1.raw() : 0;
    block[4] = static_cast<uint32_t>(address);
    block[5] = static_cast<uint32_t>(address >> 32);
    block[6] = word6;
    block[7] = word7;
    block[8] = word8;
    block[10] = memoryId;
    QM_STH_SendToHost(block);
    return 1;
}

void QM_HW_OS_DelayMicroSeconds(uint32_t microseconds) {
    static uint32_t block[QM_MSG_WORDS];
    Prepare(block, ZD_MSG_DELAY)[2] = microseconds;
    QM_STH_SendToHost(block);
}

int QM_HW_OS_DebugPrintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int r = QM_STH_vPrintf(QM_PRINT_LEVEL_HW_DEBUG, format, args);
    va_end(args);
    return r;
}

uint32_t QM_HW_OS_LevelToPrintLevel(uint32_t level) {
    const uint32_t low = level & 0xFF;
    // Only the low byte counts: 0x103 gives 3 + 6 = 9, and 0x100 gives the fatal level.
    return low == 0 ? QM_PRINT_LEVEL_FATAL : low + 6;
}

int QM_HW_OS_LevelDebugPrintf(uint32_t level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int r = QM_STH_vPrintf(QM_HW_OS_LevelToPrintLevel(level), format, args);
    va_end(args);
    return r;
}

// The host serialises every entry into the core: nothing to lock.
uint32_t QM_HW_OS_LockAllCpuInterrupts() { return 1; }
void QM_HW_OS_UnLockAllCpuInterrupts(uint32_t) {}
void QM_HW_OS_ReadyForNextRequest(void*) {}
uint32_t QM_HW_OS_NonMasterControllerInterrupt(void*) { return 0; }

// Two readings always differ by 0, so elapsed time cannot be measured with it.
uint64_t* QM_HW_OS_ReadPerformanceCycleCounter(uint64_t* counter) {
    *counter = 1;  // no cycle counter is offered
    return counter;
}
