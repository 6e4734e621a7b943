// The queued-DMA code shared by the KV chip drivers (KV241: the ZA0241; KVSB1: the VR6600
// SATA controller): the adapter handle, the per-port records, the command rings and
// entries, the drive queues, and the services of port bring-up, resets, drive set-up and
// polled ATA commands.
//
// The adapter handle lives in the controller record's adapter area, 16-byte aligned.
#ifndef QM_KV_H
#define QM_KV_H

#include <cstddef>
#include <cstdint>

#include "qm_hw_common.h"
#include "qm_hw_regs.h"
#include "qm_ptr32.h"
#include "qm_types.h"

struct QM_KV_AdapterHandle;

// ---- port states -------------------------------------------------------------------------------
enum QM_KV_DeviceStatus : uint32_t {
    QM_DEVICE_DISABLE = 0,
    QM_DEVICE_NEW_DRIVE = 1,
    QM_DEVICE_CONNECTED = 2,
    QM_DEVICE_READY = 3,
    QM_DEVICE_REINIT = 4,
    QM_DEVICE_RESET_PENDING = 5,
    QM_DEVICE_PAUSED = 6,
    QM_DEVICE_SPINUP_WAIT_FOR_NOT_BUSY = 7,
    QM_DEVICE_SPINUP_DONE = 8,
    QM_DEVICE_SETUP_PENDING = 9,
    QM_DEVICE_PHY_OFF = 10,
    QM_DEVICE_PHY_ON = 11,
};

// Chip ids of the adapter handle.
constexpr uint32_t QM_KV_CHIP_ZA0241 = 577;
constexpr uint32_t QM_KV_CHIP_VR6600 = 11;
constexpr uint32_t QM_KV_CHIP_ZA0241_CLASS_A = 5;  // counted as ZA0241 class by the set-up; produced by nothing
constexpr uint32_t QM_KV_CHIP_ZA0241_CLASS_B = 6;
// Chips that need a PLL settle delay and no PHY power cycling.
constexpr bool QM_KV_IsQuietPhyChip(uint32_t chipId) { return chipId == 9 || chipId == 10 || chipId == 594; }

// PCI identity (first u32 of the PCI header: vendor + device << 16).
constexpr uint32_t QM_KV_PCI_ID_ZA0241 = 0x02411166;
constexpr uint32_t QM_KV_PCI_ID_ZA0241_BOARD = 0x0005182F;
constexpr uint32_t QM_KV_PCI_ID_VR6600 = 0x000B182F;

// PortFlags.
constexpr uint32_t QM_KV_PF_PHY_POWERED = 0x1;
constexpr uint32_t QM_KV_PF_INT_ENABLED = 0x2;
constexpr uint32_t QM_KV_PF_DEVICE_PRESENT = 0x4;
constexpr uint32_t QM_KV_PF_PAUSED = 0x8;
constexpr uint32_t QM_KV_PF_RING_WRAPPED = 0x10;
constexpr uint32_t QM_KV_PF_RECONNECT = 0x80;

// IoFlags.
constexpr uint32_t QM_KV_IO_48BIT = 0x1;
constexpr uint32_t QM_KV_IO_LEGACY_QUEUED = 0x2;
constexpr uint32_t QM_KV_IO_NCQ = 0x4;
constexpr uint32_t QM_KV_IO_FPDMA = 0x8;
constexpr uint32_t QM_KV_IO_NCQ_OFF = 0x10;
constexpr uint32_t QM_KV_IO_WCACHE_SUPPORTED = 0x20;
constexpr uint32_t QM_KV_IO_WCACHE_ON = 0x40;
constexpr uint32_t QM_KV_IO_LOOKAHEAD_SUPPORTED = 0x80;
constexpr uint32_t QM_KV_IO_LOOKAHEAD_ON = 0x100;
constexpr uint32_t QM_KV_IO_APM_SUPPORTED = 0x200;
constexpr uint32_t QM_KV_IO_APM_ON = 0x400;
constexpr uint32_t QM_KV_IO_AAM_SUPPORTED = 0x800;
constexpr uint32_t QM_KV_IO_AAM_ON = 0x1000;
constexpr uint32_t QM_KV_IO_3GBPS = 0x2000;

// SmartFlags.
constexpr uint32_t QM_KV_SMART_SUPPORTED = 0x1;
constexpr uint32_t QM_KV_SMART_ENABLED = 0x2;
constexpr uint32_t QM_KV_SMART_ERROR_LOG = 0x4;
constexpr uint32_t QM_KV_SMART_SELF_TEST = 0x8;
constexpr uint32_t QM_KV_SMART_GP_LOG = 0x10;
constexpr uint32_t QM_KV_SMART_DATA_READABLE = 0x20;
constexpr uint32_t QM_KV_SMART_LOG_READABLE = 0x40;
constexpr uint32_t QM_KV_SMART_OFFLINE_IMMEDIATE = 0x80;
constexpr uint32_t QM_KV_SMART_OFFLINE_SCAN = 0x100;
constexpr uint32_t QM_KV_SMART_CONVEYANCE = 0x200;
constexpr uint32_t QM_KV_SMART_SELECTIVE = 0x400;
constexpr uint32_t QM_KV_SMART_AUTOSAVE = 0x800;
constexpr uint32_t QM_KV_SMART_TEST_OFFLINE = 0x1000;
constexpr uint32_t QM_KV_SMART_TEST_SHORT = 0x2000;
constexpr uint32_t QM_KV_SMART_TEST_EXTENDED = 0x4000;
constexpr uint32_t QM_KV_SMART_TEST_CONVEYANCE = 0x8000;
constexpr uint32_t QM_KV_SMART_ABORT_RESTART = 0x10000;
constexpr uint32_t QM_KV_SMART_POLLING = 0x20000;
constexpr uint32_t QM_KV_SMART_THRESHOLD_EXCEEDED = 0x80000000;

// Command entries.
constexpr uint32_t QM_KV_COMMAND_ENTRIES = 32;
constexpr uint32_t QM_KV_FREE_STACK_SLOTS = 31;
constexpr uint32_t QM_KV_PRD_MAX_ENTRIES = 64;
constexpr uint32_t QM_KV_COMMAND_BLOCK_BYTES = 1024;  // PRD table (512) + mapping cookies (512)
constexpr uint32_t QM_KV_FREE_ENTRY_MARKER = 0x0F2EE10C;
constexpr uint8_t QM_KV_ENTRY_IN_USE = 0x80;
// The command in this entry timed out: a port recovery that sends the ring back charges its
// issue to it alone.
constexpr uint8_t QM_KV_ENTRY_TIMED_OUT = 0x40;
// Flush modes of QM_FlushCommandQueue.
constexpr uint32_t QM_KV_FLUSH_FAIL = 0;
constexpr uint32_t QM_KV_FLUSH_RETRY = 1;

constexpr uint32_t QM_KV_POLL_BUDGET = 1000001;  // 1 us polls of the longer waits
constexpr uint32_t QM_KV_DEVICE_TIMER_TICKS = 16;

// Manage codes of the management side (SetFeatures / NonDMACommand).
constexpr uint32_t QM_MANAGE_ENABLE_WRITE_CACHE = 0x4000;
constexpr uint32_t QM_MANAGE_DISABLE_WRITE_CACHE = 0x4001;
constexpr uint32_t QM_MANAGE_ENABLE_LOOK_AHEAD = 0x4002;
constexpr uint32_t QM_MANAGE_DISABLE_LOOK_AHEAD = 0x4003;
constexpr uint32_t QM_MANAGE_FLUSH_CACHE = 0x4004;
constexpr uint32_t QM_MANAGE_ENABLE_APM = 0x4009;
constexpr uint32_t QM_MANAGE_DISABLE_APM = 0x400A;
constexpr uint32_t QM_MANAGE_ENABLE_AAM = 0x400B;
constexpr uint32_t QM_MANAGE_DISABLE_AAM = 0x400C;
constexpr uint32_t QM_MANAGE_ENABLE_SMART_POLLING = 0x401B;
constexpr uint32_t QM_MANAGE_DISABLE_SMART_POLLING = 0x401C;

#pragma pack(push, 4)

// The BIOS information / parameter block (124 bytes; flash 0x18000 on the ZA0241).
struct QM_KV_BiosBlock {
    uint16_t Signature1;  // 0x2A1D
    uint16_t Signature2;  // 0x0519
    uint16_t Version;
    uint16_t Master;
    uint16_t AdapterCount;
    uint8_t Reserved0[56];
    uint8_t HostBlock[32];  // bytes 66-97
    uint8_t Reserved1[26];
};
static_assert(sizeof(QM_KV_BiosBlock) == 124);
static_assert(offsetof(QM_KV_BiosBlock, HostBlock) == 66);

// Software queue of one port (elevator of two sorted lists plus a high-priority list).
struct QM_QueueIOListStruct {
    uint32_t SwitchPending;
    uint32_t StartCount;
    uint32_t ActiveList;
    uint32_t InsertList;
    uint32_t Count[3];
    ptr32<QM_Ioc> Head[3];
    ptr32<QM_Ioc> Tail[3];
    ptr32<QM_Ioc> pLastStarted;
    ptr32<QM_Ioc> pNextStartIoc;
    ptr32<QM_Ioc> pHighPriorityNextStartIoc;
};
static_assert(sizeof(QM_QueueIOListStruct) == 64);

// One command entry of a port: owns a 1 KB block of mappable memory.
struct _QM_COMMAND_QUEUE_ {
    ptr32<uint8_t> pPrdTable;
    ptr32<uint8_t> pCookies;  // table + 512: one 8-byte mapping cookie per PRD entry
    uint32_t PrdBusHigh;
    uint32_t PrdBusLow;
    ptr32<QM_Ioc> pIoc;       // QM_KV_FREE_ENTRY_MARKER when free
    uint32_t Index;
    uint16_t PrdCount;
    uint8_t Reserved0;
    uint8_t Flags;            // QM_KV_ENTRY_IN_USE, QM_KV_ENTRY_TIMED_OUT
    uint32_t TimeoutStamp;    // Seconds of the adapter when first seen in flight; cleared at issue
    uint32_t PrdFormat;       // 1: 8-byte entries; 2 and 3: 16-byte entries
};
static_assert(sizeof(_QM_COMMAND_QUEUE_) == 36);

// The command entries of one port and their free stack.
struct QM_KV_CommandArea {
    _QM_COMMAND_QUEUE_ Entries[QM_KV_COMMAND_ENTRIES];
    ptr32<_QM_COMMAND_QUEUE_> FreeStack[QM_KV_FREE_STACK_SLOTS];
    uint32_t FreeCount;
};
static_assert(sizeof(QM_KV_CommandArea) == 1280);

// Per-port drive figures of the adapter.
struct QM_KV_PortRecord {
    uint16_t AamWord;         // IDENTIFY word 94
    uint16_t AamVendorLevel;
    uint16_t ApmLevel;        // IDENTIFY word 91
    uint16_t QueueDepth;      // IDENTIFY word 75
    uint32_t IoFlags;
    uint32_t SmartFlags;
    uint16_t SmartShortMinutes;       // SMART data byte 372
    uint16_t SmartExtendedMinutes;    // byte 373
    uint16_t SmartConveyanceMinutes;  // byte 374
    uint16_t SmartOfflineSeconds;     // bytes 364-365
    uint32_t SelfTestCountdown;
};
static_assert(sizeof(QM_KV_PortRecord) == 28);

// One SATA port (260 bytes).
struct QM_KV_Port {
    uint32_t pPortRegs;   // register window of the port
    uint32_t pQdmaRegs;   // its QDMA block (window + 0xA0)
    uint32_t PortIndex;
    ptr32<uint8_t> pRing;
    uint32_t RingBusLow;
    uint32_t RingBusHigh;
    uint32_t ActualQPI;
    uint32_t StartedQPI;
    uint32_t PlugTick;
    uint32_t ResetTick;
    uint64_t Capacity;
    uint64_t DeviceId;
    uint8_t Model[40];    // raw IDENTIFY bytes
    uint8_t Serial[20];
    uint8_t Firmware[8];
    uint32_t PortFlags;
    uint32_t PortType;
    uint8_t Reserved[128];
};
static_assert(sizeof(QM_KV_Port) == 260);

// Chip-specific pieces of the shared code.
using QM_KV_StartDMAIOFn = uint32_t(QM_KV_AdapterHandle* adapter, _QM_COMMAND_QUEUE_* entry, uint32_t port,
                                    uint32_t direction, uint64_t sector, uint16_t count);
using QM_KV_AdapterOpFn = uint32_t(QM_KV_AdapterHandle* adapter);
using QM_KV_AdapterPortOpFn = uint32_t(QM_KV_AdapterHandle* adapter, uint32_t port);
struct QM_KV_SecondLevelOps {
    fptr32<QM_KV_StartDMAIOFn> StartDMAIO;
    fptr32<QM_KV_AdapterOpFn> CheckIoTimeout;
    fptr32<QM_HW_AdapterPortFn> PortDisableInterrupts;
    fptr32<QM_HW_AdapterPortFn> PortEnableInterrupts;
    fptr32<QM_KV_AdapterPortOpFn> NCQsetup;
    fptr32<QM_KV_AdapterOpFn> EnableLEDActivity;
    fptr32<QM_KV_AdapterOpFn> DisableLEDActivity;
    fptr32<QM_KV_AdapterOpFn> ReadBiosInfo;
    fptr32<QM_HW_ReadEEByteFn> ReadEEByte;
};
static_assert(sizeof(QM_KV_SecondLevelOps) == 36);

// The adapter handle of one controller.
struct QM_KV_AdapterHandle {
    QM_QueueIOListStruct Queues[QM_KV_MAX_PORTS];
    QM_KV_CommandArea Commands[QM_KV_MAX_PORTS];
    uint32_t PortState[QM_KV_MAX_PORTS];
    uint32_t PortInFlight[QM_KV_MAX_PORTS];
    uint32_t DeviceTimer[QM_KV_MAX_PORTS];
    uint32_t ActiveTags[QM_KV_MAX_PORTS];
    QM_KV_PortRecord PortRecords[QM_KV_MAX_PORTS];
    uint32_t TickCount;
    uint32_t Seconds;
    uint32_t InFlight;
    uint32_t PortCount;
    uint32_t ChipId;
    uint32_t MappedMemoryReady;
    uint32_t LedActivity;
    uint32_t LedMask;
    uint8_t LedRefresh;
    uint8_t Reserved0[3];
    ptr32<void> pMappableMemory;
    uint8_t Discovery[QM_HW_ADAPTER_INFO_COPY_BYTES];  // bytes 4-379 of the discovery record
    QM_KV_SecondLevelOps Ops;
    QM_KV_Port Ports[QM_KV_MAX_PORTS];
    uint32_t pMmio;
    uint32_t MmioBarIndex;
    uint32_t PllFlag;  // 0 PLL settled, 1 settled with a PHY fix-up, 2 never locked
    uint8_t SmartData[QM_KV_MAX_PORTS][512];
    uint8_t SmartThresholds[QM_KV_MAX_PORTS][512];
};
constexpr uint32_t QM_KV_DEVICE_DEPENDENT_BYTES = 21892;
static_assert(sizeof(QM_KV_AdapterHandle) + 15 <= QM_KV_DEVICE_DEPENDENT_BYTES);
constexpr uint32_t QM_KV_PLL_NEVER_LOCKED = 2;

#pragma pack(pop)

// Fields of the discovery copy kept in the adapter handle.
inline const uint8_t* QM_KV_DiscoveryField(const QM_KV_AdapterHandle* adapter, uint32_t recordOffset) {
    return adapter->Discovery + (recordOffset - QM_HW_ADAPTER_INFO_COPY_START);
}
uint32_t QM_KV_PciId(const QM_KV_AdapterHandle* adapter);    // first u32 of the PCI header
void* QM_KV_OsAdapter(const QM_KV_AdapterHandle* adapter);   // the host driver's adapter record
// The adapter handle of an adapter area (rounded up to 16 bytes).
inline QM_KV_AdapterHandle* QM_KV_Handle(void* adapterArea) {
    return static_cast<QM_KV_AdapterHandle*>(QM_HW_GetCommonHandle(adapterArea));
}
// The controller record whose adapter area holds the handle (null when none matches).
QM_HW_CommonCtrlInfo* QM_KV_Controller(QM_KV_AdapterHandle* adapter);
// Register window of a port.
inline uint32_t QM_KV_PortReg(const QM_KV_AdapterHandle* adapter, uint32_t port, uint32_t reg) {
    return adapter->Ports[port].pPortRegs + reg;
}

// ---- globals of the shared code ---------------------------------------------------------------------
extern QM_KV_BiosBlock QM_KV_BiosInfo;
extern uint16_t QM_KV_GeneralDataBuf[4096];
extern uint32_t QM_KV_SmartEnableAutosave;
extern uint32_t QM_HW_AcousticMgtLevel;
extern uint32_t QM_HW_AdvPwrMgtLevel;
// Drive records of ports that have none yet (before final initialisation builds the table).
extern QM_AllDriveInfoEntry QM_KV_SpareDriveInfo[QM_KV_MAX_PORTS];

// ---- chip operations of the registration record ----------------------------------------------------
uint32_t QM_HW_KV_Initialize(QM_HW_Adapter_Info* record);
uint32_t QM_HW_KV_InquireDrives(void* adapterArea, QM_HW_PortEntry* entries);
uint32_t QM_HW_KV_StartIo(void* adapterArea, QM_KV_Port* port, QM_Ioc* request);
uint32_t QM_HW_KV_CheckInterrupt(void* adapterArea);
uint32_t QM_HW_KV_Shutdown(void* adapterArea);
uint32_t QM_HW_KV_DisableInterrupts(void* adapterArea, uint32_t port);
uint32_t QM_HW_KV_EnableInterrupts(void* adapterArea, uint32_t port);
uint32_t QM_HW_KV_PeriodicTask(void* adapterArea);
uint32_t QM_HW_KV_SetFeatures(void* adapterArea, QM_KV_Port* port, uint32_t manageCode, uint32_t count,
                              uint32_t lbaLow, uint32_t lbaMid, uint32_t lbaHigh);
uint32_t QM_HW_KV_EnableCard(void* adapterArea, uint32_t enable);
uint32_t QM_HW_KV_RestartAllPort(void* adapterArea);
uint32_t QM_HW_KV_LinkReset(void* adapterArea, QM_KV_Port* port);
uint32_t QM_HW_KV_NonDMACommand(void* adapterArea, QM_KV_Port* port, uint32_t command, uint32_t features,
                                uint32_t count, uint32_t lbaLow, uint32_t lbaMid, uint32_t lbaHigh);
uint32_t QM_HW_KV_ReadLogEXT(void* adapterArea, QM_KV_Port* port, uint32_t count, uint32_t logAddress,
                             uint32_t page, void* destination);
uint32_t QM_HW_KV_SetActivity(void* adapterArea, uint32_t on);

// ---- device I/O and drive queues ---------------------------------------------------------------------
void QM_QueueIo(QM_QueueIOListStruct* queue, QM_Ioc* block);
QM_Ioc* QM_NextIo(QM_QueueIOListStruct* queue);
void QM_FlushQueueList(QM_QueueIOListStruct* queue);
void QM_RestartQueueList(QM_QueueIOListStruct* queue);
void QM_CheckQueueList(QM_KV_AdapterHandle* adapter);
void QM_FlushCommandQueue(QM_KV_AdapterHandle* adapter, uint32_t port, uint32_t mode, uint32_t slots,
                          uint32_t unmapCount);
uint32_t QM_KV_CommandComplete(QM_Ioc* block, QM_KV_Port* port, uint32_t ok);

// ---- interrupts -----------------------------------------------------------------------------------------
uint32_t QM_KV_ClearAllPendingInterrupt(QM_KV_AdapterHandle* adapter);

// ---- command rings, PRD tables and programmed I/O --------------------------------------------------------
using QM_KV_TransferFn = uint32_t(QM_KV_AdapterHandle* adapter, uint32_t port, uint32_t direction, void* buffer,
                                  uint32_t sectorLow, uint32_t sectorHigh, uint32_t count, uint32_t* done);
uint32_t QM_KV_InitMappedMemory(QM_KV_AdapterHandle* adapter);
uint32_t QM_BuildPRDTable(void* osAdapter, QM_Ioc* request, _QM_COMMAND_QUEUE_* entry, uint32_t maxEntries);
uint32_t QM_BuildSasPRDTable(void* osAdapter, QM_Ioc* request, uint8_t* table, uint32_t maxEntries);
// A request's progress through its commands lives in its lower-layer area (lp): the scatter
// position and first sector of the next command, the sectors left and those of the command
// out.  QM_KV_StartTransfer sets it up from the request.
void QM_KV_StartTransfer(QM_Ioc* request);
// Builds the PRD table of the next command: at most `maxSectors`, fewer when the table
// fills up first (always whole sectors).  The sectors described, or 0 when the memory
// cannot be described.
uint32_t QM_KV_BuildCommandPrd(void* osAdapter, QM_Ioc* request, _QM_COMMAND_QUEUE_* entry, uint32_t maxSectors);
// After a command ended well: moves the progress past it; true when sectors are left.
bool QM_KV_NextCommand(QM_Ioc* request);
uint32_t QM_HW_KV241_StartDMAIO(QM_KV_AdapterHandle* adapter, _QM_COMMAND_QUEUE_* entry, uint32_t port,
                                uint32_t direction, uint64_t sector, uint16_t count);
uint32_t QM_StartPIO(void* osAdapter, QM_Ioc* request, QM_KV_AdapterHandle* adapter, uint32_t port,
                     QM_KV_TransferFn* transfer);
uint32_t QM_HW_KV_StartPIO(QM_KV_AdapterHandle* adapter, uint32_t port, uint32_t direction, void* buffer,
                           uint32_t sectorLow, uint32_t sectorHigh, uint32_t count, uint32_t* done);

// ---- adapter handle, port bring-up, resets and QDMA control ------------------------------------------------
uint32_t QM_KV_InitDevHandle(QM_HW_Adapter_Info* record);
uint32_t QM_KV_ReInitDevHandle(QM_KV_AdapterHandle* adapter);
uint32_t QM_KV_InitAdapter(QM_KV_AdapterHandle* adapter);
uint32_t QM_KV_InitAllPorts(QM_KV_AdapterHandle* adapter);
uint32_t QM_KV_InitCheckDeviceReady(QM_KV_AdapterHandle* adapter, uint32_t port);
uint32_t QM_KV_InitRegister(QM_KV_AdapterHandle* adapter, uint32_t port);
uint32_t QM_KV_InitAndSpinup(QM_KV_AdapterHandle* adapter, uint32_t port);
uint32_t QM_KV_HardReset(QM_KV_AdapterHandle* adapter, uint32_t port);
uint32_t QM_KV_SoftReset(QM_KV_AdapterHandle* adapter, uint32_t port);
uint32_t QM_KV_ReconnectAndReInitPort(QM_KV_AdapterHandle* adapter, uint32_t port);
uint32_t QM_KV_CompleteReInitPort(QM_KV_AdapterHandle* adapter, uint32_t port);
uint32_t QM_KV_StartQDMA(QM_KV_AdapterHandle* adapter, uint32_t port);
uint32_t QM_KV_StopQDMA(QM_KV_AdapterHandle* adapter, uint32_t port);
uint32_t QM_KV_AbortAndStopQDMA(QM_KV_AdapterHandle* adapter, uint32_t port);
int32_t QM_HW_KV_PauseQDMA(QM_KV_AdapterHandle* adapter, uint32_t port);
void QM_HW_KV_ResumeQDMA(QM_KV_AdapterHandle* adapter, uint32_t port);
void QM_KV_PowerDownPHY(QM_KV_AdapterHandle* adapter, uint32_t port);
void QM_KV_PowerOnPHY(QM_KV_AdapterHandle* adapter, uint32_t port);
void QM_KV_DebugPrintRegister(QM_KV_AdapterHandle* adapter, uint32_t port);
// IoFlags of a drive record's port (for the configuration records).
uint32_t QM_GetIoFlags(const QM_AllDriveInfoEntry* drive);
// Drive record of a port: the table's record once built, else the port's spare record.
QM_AllDriveInfoEntry* QM_KV_FindDriveRecord(QM_KV_AdapterHandle* adapter, uint32_t port);

// ---- drive identification and set-up --------------------------------------------------------------------------
uint32_t QM_KV_IdentifyDevice(QM_KV_AdapterHandle* adapter, uint32_t port, void* buffer);
void QM_KV_SetupPort(QM_KV_AdapterHandle* adapter, uint32_t port);
uint64_t QM_DeviceSerialNumberToDeviceID(const void* serial, uint32_t length);
void QM_MemCopySwap(void* destination, const void* source, uint32_t length);

// ---- periodic task --------------------------------------------------------------------------------------------
uint32_t QM_HW_KV241_CheckIoTimeout(QM_KV_AdapterHandle* adapter);
uint32_t QM_HW_KVSB1_CheckIoTimeout(QM_KV_AdapterHandle* adapter);

// ---- hot plug and port removal -----------------------------------------------------------------------------------
void QM_RemovePort(QM_KV_AdapterHandle* adapter, uint32_t port, uint32_t unmapCount);
void QM_HW_CMN_DeviceDisconnect(void* adapter, uint32_t port);
void QM_HW_CMN_DeviceConnect(void* adapter, uint32_t port);

// ---- polled ATA commands --------------------------------------------------------------------------------------------
uint32_t QM_KV_NonDMACommand(QM_KV_AdapterHandle* adapter, uint32_t port, uint32_t command, uint32_t features,
                             uint32_t count, uint32_t lbaLow, uint32_t lbaMid, uint32_t lbaHigh);
uint32_t QM_KV_SetFeature(QM_KV_AdapterHandle* adapter, uint32_t port, uint32_t subcommand, uint32_t count,
                          uint32_t lbaLow, uint32_t lbaMid, uint32_t lbaHigh);
uint32_t QM_KV_ReadLogEXT(QM_KV_AdapterHandle* adapter, uint32_t port, uint32_t count, uint32_t logAddress,
                          uint32_t page, void* destination);
uint32_t QM_KV_Spinup(QM_KV_AdapterHandle* adapter, uint32_t port);
uint32_t QM_HW_KV_Spinup(QM_KV_AdapterHandle* adapter, uint32_t port);
void QM_KV_ClearCommandDescriptor(void* descriptor);
uint32_t QM_KV_WaitUntilQueueEmpty(volatile uint32_t* count, uint32_t value);
uint32_t QM_ManageCommandToATACommand(uint32_t manageCode, uint32_t* ioFlags);

// ---- ZA0241 chip operations ---------------------------------------------------------------------------------------
uint32_t QM_HW_KV241_ProcessInterrupt(void* adapterArea);
uint32_t QM_HW_KV241_ReadEEByte(void* adapterArea, uint32_t address, uint8_t* value);
uint8_t QM_HW_KV241_FlashReadByte(void* adapterArea, uint32_t address);
void QM_HW_KV241_FlashWriteByte(void* adapterArea, uint32_t address, uint8_t value);
uint32_t QM_HW_KV241_ReadBiosInfo(QM_KV_AdapterHandle* adapter);
uint32_t QM_HW_KV241_ReadBiosParam(void* adapterArea, uint8_t* buffer);
uint32_t QM_HW_KV241_ReadAdapterCount(uint32_t registerBase, uint32_t* count);
uint32_t QM_HW_KV241_SetLED(void* adapterArea, QM_KV_Port* port, uint32_t on);
uint32_t QM_HW_KV241_EnableLEDActivity(QM_KV_AdapterHandle* adapter);
uint32_t QM_HW_KV241_DisableLEDActivity(QM_KV_AdapterHandle* adapter);
uint32_t QM_HW_KV241_NCQsetup(QM_KV_AdapterHandle* adapter, uint32_t port);

#endif
