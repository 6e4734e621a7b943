// The hardware layer's request path and interrupt path: the device I/O entry with its
// injected errors and bad-block-rewrite log, the per-drive elevator queues, the interrupt
// demultiplexer with its single-runner processing loop, and the hardware callback FIFO.
//
// The layer keeps its own words in every control block's lower private area
// (pDevicePrivate): the chip's two words first, then the layer's 12 bytes at
// QM_HW_CMN_IocLowerAllocSize.
#ifndef QM_HW_DEVICEIO_H
#define QM_HW_DEVICEIO_H

#include <cstdint>

#include "qm_hw_common.h"
#include "qm_ptr32.h"
#include "qm_types.h"

struct QM_QueueIOListStruct;
struct QM_KV_AdapterHandle;

#pragma pack(push, 4)

// The chip's words of the lower private area (written when a request is issued).
struct QM_HW_IocChipWords {
    ptr32<void> pAdapter;                // the chip adapter handle that issued the request
    ptr32<_QM_COMMAND_QUEUE_> pEntry;    // the command entry holding it
};
static_assert(sizeof(QM_HW_IocChipWords) == 8);

// The layer's words of the lower private area.
struct QM_HW_IocCommonWords {
    ptr32<QM_Ioc> pQueueNext;        // drive queue links
    ptr32<QM_Ioc> pQueuePrev;
    QM_IocCallbackPtr pHwCallback;   // what the hardware callback FIFO calls
};
static_assert(sizeof(QM_HW_IocCommonWords) == QM_HW_COMMON_IOC_BYTES);

#pragma pack(pop)

inline QM_HW_IocChipWords* QM_HW_ChipWords(QM_Ioc* block) {
    return static_cast<QM_HW_IocChipWords*>(block->pDevicePrivate.get());
}
inline QM_HW_IocCommonWords* QM_HW_CommonWords(QM_Ioc* block) {
    return reinterpret_cast<QM_HW_IocCommonWords*>(static_cast<uint8_t*>(block->pDevicePrivate.get()) +
                                                   QM_HW_CMN_IocLowerAllocSize);
}

// ---- user messages of the request path --------------------------------------------------------
constexpr uint16_t QM_MSG_IO_TIMEOUT = 1040;
constexpr uint16_t QM_MSG_DEVICE_ERROR = 1041;
constexpr uint16_t QM_MSG_MEDIUM_ERROR = 1047;
constexpr uint16_t QM_MSG_BBR_SECOND_ATTEMPT = 1050;
constexpr uint16_t QM_MSG_BBR_LOG_FULL = 1051;
constexpr uint16_t QM_MSG_BLOCK_NUMBER = 1052;

// Injected-error kinds of a drive record (InjectType).
constexpr uint32_t QM_INJECT_IO_ERROR = 1;           // every request of the drive
constexpr uint32_t QM_INJECT_READ_IO_ERROR = 2;
constexpr uint32_t QM_INJECT_WRITE_IO_ERROR = 3;
constexpr uint32_t QM_INJECT_MEDIA_ERROR = 5;        // fires only on a hit

// Bad-block-rewrite regions: 65536 sectors each.
constexpr uint64_t QM_HW_BBR_REGION_MASK = ~0xFFFFull;

// Drive queue lists.
constexpr uint32_t QM_QUEUE_LISTS = 3;
constexpr uint32_t QM_QUEUE_HIGH_PRIORITY = 2;

// ---- tunables -------------------------------------------------------------------------------------
extern uint32_t QM_SortQueueEnable;               // 0: plain FIFO on list 0
extern uint32_t QM_MaxIoQueueDepth;               // a longer list forces a change of insertion list
extern uint32_t QM_MaxIoQueueLatency;             // every n-th request offered asks for a switch
extern uint32_t QM_KV_MaxOutstandingQueueLength;  // ring commands in flight before requests park

// ---- statistics ------------------------------------------------------------------------------------
extern uint32_t QM_HW_CMN_IoRequests;
extern uint32_t QM_TotalQueueIo;
extern uint32_t QM_MaxQueueIo;
extern uint32_t QM_SwitchList;
extern uint32_t QM_QueueEmpty;
extern uint32_t QM_QueueLast;
extern uint32_t QM_QueueFirst;
extern uint32_t QM_QueueMiddle;
extern uint32_t QM_QueueSearchTotal;
extern uint32_t QM_QueueSearchDepth;
extern uint32_t QM_KV_MaxTestQueueLength;
extern uint32_t QM_HW_IoRetries;
// 1 once the first request was issued on any adapter (its interrupts are then enabled).
extern uint32_t QM_HW_FirstIoStarted;

// ---- device I/O entry -------------------------------------------------------------------------------
// QM_HW_CMN_DeviceIO is declared with the layer's common services (qm_hw_common.h).
// The device I/O entry as a completion function (what the hardware callback FIFO calls).
void QM_HW_CMN_DeviceIOCallback(QM_Ioc* block);
void QM_HW_CMN_FailPrint(QM_Ioc* block);

// ---- list primitives of the drive queues -------------------------------------------------------------
void QM_InsertBeforeList(QM_QueueIOListStruct* queue, uint32_t list, QM_Ioc* position, QM_Ioc* block);
void QM_InsertAfterList(QM_QueueIOListStruct* queue, uint32_t list, QM_Ioc* position, QM_Ioc* block);
void QM_InsertLast(QM_QueueIOListStruct* queue, uint32_t list, QM_Ioc* block);
void QM_RemoveFromList(QM_QueueIOListStruct* queue, uint32_t list, QM_Ioc* block);
void QM_ResetQueueList(QM_QueueIOListStruct* queue);
void QM_SwitchQueueList(QM_QueueIOListStruct* queue);

// ---- interrupt path ----------------------------------------------------------------------------------
extern uint32_t QM_AllControllersIntDisabled;
extern uint32_t QM_OtherInterruptPending;
extern uint32_t QM_MultiEntryScsiEnableInt_Running;
extern uint32_t QM_DeadlockDetected;
extern uint32_t IsrReturnTrue;
extern uint32_t IsrReturnFalse;
extern uint32_t QM_ChangeIntLastEnableType;
extern ptr32<QM_HW_CommonCtrlInfo> QM_ChangeIntLastEnableController;
extern ptr32<const char> QM_ChangeIntLastEnableFile;
extern uint32_t QM_ChangeIntLastEnableLine;
extern uint32_t QM_ChangeIntLastDisableType;
extern ptr32<QM_HW_CommonCtrlInfo> QM_ChangeIntLastDisableController;
extern ptr32<const char> QM_ChangeIntLastDisableFile;
extern uint32_t QM_ChangeIntLastDisableLine;

// Message 6: the demultiplexer on the master entry (the last registered controller).
uint32_t QM_HW_CMN_GlobalISR();
// 1 when the interrupt was taken on entry `controller`, else 0.
uint32_t QM_HW_CMN_ISR(QM_HW_CommonCtrlInfo* controller);
void QM_MultiEntryScsiEnableInt();
void QM_ProcessInterrupts();
void QM_HW_CMN_PolledProcessInterrupts();
void QM_HW_EnableAllInterrupts();
void QM_HW_DisableAllInterrupts();
// Unclaimed interrupts in a row on the master entry (lock-up detection).
uint32_t QM_HW_CMN_DeadlockCounter();

// ---- core services used by the layer -----------------------------------------------------------------
// Prints the core's debug trace entry.
void QM_PrintTraceBuffer();
// The layer's configuration device (handle 0xFFFF).
uint32_t QM_HW_CMN_ConfigIO(QM_Ioc* block);

#endif
