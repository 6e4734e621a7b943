// The core's start-up on the platform side.
//
// Message 2 registers the hardware layer and answers the DMA memory each controller needs
// and the host's per-request area; message 3 hands one controller to the layer's discovery
// and answers the sizes of the two areas the host allocates for the core; message 4 carves
// those areas into the core's regions, starts the hardware layer, fills the core's
// initialisation structure and starts the core, which reports its end with message 1003.
#ifndef QM_STH_STARTUP_H
#define QM_STH_STARTUP_H

#include <cstdint>

#include "qm_hw_common.h"
#include "qm_init.h"
#include "qm_sth_mailbox.h"

// ---- registration (message 2) --------------------------------------------------------------
extern uint32_t QM_STH_MaxTotalMemory;
extern uint32_t QM_STH_MaxCacheMemory;
extern uint32_t QM_STH_MaxVirtualMemory;
extern uint32_t QM_STH_Random_Seed;
extern uint64_t QM_STH_Maximum_Array_Size_in_Megabytes;
constexpr uint32_t QM_STH_TUNE_WORDS = 33;  // the mask, then the 32 values
extern uint32_t QM_STH_Tune_Parameters[QM_STH_TUNE_WORDS];

// Answer words of message 2.
constexpr uint32_t QM_STH_TIMER_INTERVAL_MS = 10;
constexpr uint32_t QM_STH_SRB_BASE_SIZE = 472;  // the request block's own bytes
constexpr uint32_t QM_STH_SRB_LIST_SIZE = 220;  // one scatter list of 17 entries
constexpr uint32_t QM_STH_SRB_LIST_ENTRIES = 17;

// ---- controllers (message 3) ---------------------------------------------------------------
extern uint32_t QM_STH_MaxSplitVirtualMemory;
extern uint32_t QM_STH_MaxSplitCacheMemory;
// One region per discovered controller: its record and its DMA-mappable memory.
extern void* QM_pControllerRegionStart[QM_HW_MAX_CONTROLLERS];
extern uint32_t QM_ControllerRegionSizeInBytes[QM_HW_MAX_CONTROLLERS];
extern void* QM_pControllerRegionEnd[QM_HW_MAX_CONTROLLERS];
extern uint16_t QM_ControllerRegionMemoryId[QM_HW_MAX_CONTROLLERS];
extern uint32_t QM_ControllerRegionCount;
// The discovery record of the last controller message (message 3 is never re-entered).
extern QM_HW_Adapter_Info QM_STH_AdapterInfo;

// Core bytes planned per controller, the fixed core bytes, and the common region's slack
// per controller (it aligns each controller's share to 4 KB).
constexpr uint32_t QM_STH_CORE_BYTES_PER_ADAPTER = 4198400;
constexpr uint32_t QM_STH_CORE_FIXED_BYTES = 0x800000;
constexpr uint32_t QM_STH_COMMON_SLACK_PER_ADAPTER = 4096;

// Answer words of message 3.
enum QM_STH_InitControllerWord : uint32_t {
    QM_STH_ANSWER_RECOMMENDED_CPU = 21,
    QM_STH_ANSWER_RECOMMENDED_DATA = 22,
    QM_STH_ANSWER_VIRTUAL_AREA = 23,
    QM_STH_ANSWER_CACHE_AREA = 24,
};

// ---- final initialisation (message 4) ---------------------------------------------------------
// A region of the core's memory: addresses inside it carry its memory id.
struct QM_STH_Region {
    ptr32<void> pStart;
    ptr32<void> pEnd;  // one past the last byte
    uint32_t SizeInBytes;
    uint16_t MemoryId;
};
extern QM_STH_Region QM_STH_CpuRegion;
extern QM_STH_Region QM_STH_CommonRegion;
extern QM_STH_Region QM_STH_DataRegion;
extern QM_STH_Region QM_STH_StackRegion;
extern QM_STH_Region QM_STH_GlobalRegion;
extern QM_STH_Region QM_STH_ConstantRegion;

#pragma pack(push, 4)
// The table QM_Init is filled from.
struct QM_STH_MidInfoTable {
    QM_MemoryDescriptor CpuMemory;
    QM_MemoryDescriptor DataMemory;
    uint32_t DataMemoryIsNV;
    QM_MemoryDescriptor FlashMemory;
    QM_MemoryDescriptor StaticMemory;
    uint32_t StackMemoryId;
    uint32_t GlobalMemoryId;
    uint32_t ConstantMemoryId;
    fptr32<QM_MidListFunc> pMemMoveList;
    fptr32<QM_MidListFunc> pMemXorList;
    fptr32<QM_MidListFunc> pMemCompareList;
    fptr32<QM_MidMemCopyFunc> pMemCopy;
    fptr32<QM_MidMemClearFunc> pMemClear;
    fptr32<QM_MidDelayFunc> pDelay;
    fptr32<QM_MidBatteryFunc> pBattery;
    fptr32<QM_MidAlarmFunc> pAlarm;
    uint32_t MinIocPrivateSize;
    uint32_t Reserved;
};
static_assert(sizeof(QM_STH_MidInfoTable) == 104);
#pragma pack(pop)
extern QM_STH_MidInfoTable QM_STH_MidInfo;

// The core's initialisation structure, filled at message 4.
extern QM_Init QM_InitStructure;
// 1 once the core's start-up has ended (successfully or not).
extern uint32_t QM_STH_InitComplete;

// Results of QM_STH_InitCore.
constexpr uint32_t QM_STH_INIT_STARTED = 1;
constexpr uint32_t QM_STH_INIT_FAILED = 4;

// ---- interfaces ----------------------------------------------------------------------------------
// Message 3: discovery of one controller.
void QM_STH_DiscoverAdapter(const zd_init_controller_s* controller);
// Bytes of the cache area (core), of the common part and of the controllers' part of the
// virtual area.  QM_STS_SUCCESS, or QM_STS_NO_MEMORY_AVAILABLE with all three 0 when the
// sizes (or the virtual area they add up to) do not fit in 32 bits.
uint32_t QM_STH_GetSizesForCoreAndCommon(uint32_t* core, uint32_t* common, uint32_t* controllers);
// Message 4 steps.
uint32_t QM_STH_DeviceIOInitialize(uint32_t* iocPrivateSize, QM_LowerStartIoFunc** deviceIo);
uint32_t QM_STH_MidInitialize();
uint32_t QM_STH_InitCore();
// The core's start-up done callback.
void QM_STH_FinalDriverInit(uint32_t status);

// Services placed in QM_Init.
uint32_t QM_STH_MidBattery(uint32_t* flag1, uint32_t* flag2, uint32_t* flag3, uint32_t* minutesLeft,
                           uint32_t* threshold, uint32_t* vendor20);
void QM_STH_MidAlarm(uint32_t flags, uint32_t coreState);
void QM_STH_NotifyConfigChange();

// Services of request translation used here: the target table's configuration device and
// its arrays.
void QM_STH_InitConfigDevice();
void QM_STH_InitLogicalArrays();

#endif
