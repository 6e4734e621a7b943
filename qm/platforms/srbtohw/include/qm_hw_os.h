// Operating-system services offered to the controller hardware layer: address mapping,
// delays and prints through the mailbox, and the services this platform does without.
#ifndef QM_HW_OS_H
#define QM_HW_OS_H

#include <cstdint>

#include "qm_types.h"

// A scatter list whose addresses are bus addresses already (nothing here produces it).
constexpr uint16_t QM_MEMID_BUS_ADDRESS = 101;

// Sizes and memory kept for the hardware layer (filled at registration and start-up).
extern uint32_t QM_HW_OS_IocAllocSize;          // per-block private bytes of the layer
extern uint32_t QM_HW_OS_ControllerMemorySize;  // per-controller mappable bytes, rounded
extern uint32_t QM_HW_OS_MaxCPUMemory;          // per-controller structure bytes
extern void* QM_HW_OS_ControllerMemoryStart;    // the common region
extern uint32_t QM_HW_OS_ControllerMemoryBytes;  // and its size
extern uint16_t QM_HW_OS_ControllerMemoryId;
extern uint32_t QM_HW_OS_ProductIndex;          // product-table row of the master controller
extern uint32_t QM_HW_OS_UsePio;                // 1 would make the whole core use programmed I/O

// Asks the hardware layer for its sizes and keeps them; result the structure bytes.
uint32_t QM_HW_OS_GetRegistrationInfo();
// Bus address of `address` and, in *outLength, the bytes contiguous from there (0: the
// range cannot be mapped); *outSecond receives the host's second answer word pair.
uint64_t QM_HW_OS_GetPhysicalAddress(void* adapter, QM_Ioc* request, uint64_t address, uint32_t* outLength,
                                     uint64_t* outSecond, uint32_t length, uint16_t memoryId);
uint32_t QM_HW_OS_UnmapPhysicalAddress(void* adapter, QM_Ioc* request, uint64_t address, uint32_t word6,
                                       uint32_t word7, uint32_t word8, uint16_t memoryId);
// Returns once the host has waited; callers keep delays short (the host busy-waits).
void QM_HW_OS_DelayMicroSeconds(uint32_t microseconds);
int QM_HW_OS_DebugPrintf(const char* format, ...);                  // level 8
int QM_HW_OS_LevelDebugPrintf(uint32_t level, const char* format, ...);  // 0 stays 0, else low byte + 6
uint32_t QM_HW_OS_LevelToPrintLevel(uint32_t level);
uint32_t QM_HW_OS_LockAllCpuInterrupts();
void QM_HW_OS_UnLockAllCpuInterrupts(uint32_t token);
void QM_HW_OS_ReadyForNextRequest(void* controller);
uint32_t QM_HW_OS_NonMasterControllerInterrupt(void* controller);
uint64_t* QM_HW_OS_ReadPerformanceCycleCounter(uint64_t* counter);

// The hardware layer's registration answer: per-block private, mappable and structure bytes.
void QM_HW_CMN_GetRegistrationInfo(uint32_t* iocPrivateBytes, uint32_t* mappableBytes, uint32_t* structureBytes);

#endif
