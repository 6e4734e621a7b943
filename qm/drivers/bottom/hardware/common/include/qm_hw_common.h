// The controller hardware layer's common part: chip-driver registration records, the
// discovery record of a controller, the per-controller record, the port entries and the
// global drive table, with the services of registration, discovery, final
// initialisation, the periodic tick and the controller table.
//
// Every structure keeps its i686 layout (pack 4, 32-bit pointer words).
#ifndef QM_HW_COMMON_H
#define QM_HW_COMMON_H

#include <cstddef>
#include <cstdint>

#include "qm_config.h"
#include "qm_ptr32.h"
#include "qm_types.h"

struct QM_KV_Port;
struct _QM_COMMAND_QUEUE_;
struct QM_HW_Adapter_Info;
struct QM_HW_PortEntry;
struct QM_HW_CommonCtrlInfo;

// ---- limits and constants -------------------------------------------------------------------
constexpr uint32_t QM_HW_MAX_CONTROLLERS = 6;
// An adapter count a controller BIOS reports, kept within the controllers the layer serves:
// the platform sizes memory by it.
constexpr uint32_t QM_HW_ClampAdapterCount(uint32_t count) {
    return count < QM_HW_MAX_CONTROLLERS ? count : QM_HW_MAX_CONTROLLERS;
}
constexpr uint32_t QM_HW_MAX_DRIVES = 128;
constexpr uint32_t QM_HW_MAX_PORT_ENTRIES = 16;
constexpr uint32_t QM_HW_REG_SLOTS = 6;
constexpr uint32_t QM_HW_CHIP_TYPES = 8;
constexpr uint32_t QM_HW_ALL_PORTS = 0xFFFFFFFF;
constexpr uint32_t QM_HW_BBR_LOG_ENTRIES = 32;
constexpr uint32_t QM_HW_COMMON_IOC_BYTES = 12;      // the layer's share after the chip's private bytes
constexpr uint32_t QM_HW_COMMON_STRUCTURE_BYTES = 2620;  // controller record around the adapter area
constexpr uint32_t QM_HW_MAPPED_MEMORY_SLACK = 8208;
constexpr uint32_t QM_HW_PAGE_BYTES = 4096;
constexpr uint8_t QM_HW_CONTROLLER_NOT_FOUND = 255;

// Chip types of the product table.
constexpr uint32_t QM_CHIP_TYPE_KV241 = 7;
constexpr uint32_t QM_CHIP_TYPE_KV241_4PORT = 8;
constexpr uint32_t QM_CHIP_TYPE_KVSB1 = 13;
constexpr uint32_t QM_CHIP_TYPE_NO_DRIVER = 14;

// Discovery record flags.
constexpr uint32_t QM_HW_ADAPTER_FLAG_BIT0 = 0x1;
constexpr uint32_t QM_HW_ADAPTER_FLAG_MASTER = 0x2;
constexpr uint32_t QM_HW_BAR_FLAG_IO = 0x1;
constexpr uint32_t QM_HW_BAR_FLAG_64BIT_HALF = 0x2;
constexpr uint32_t QM_HW_BAR_FLAG_MISSING = 0x80000000;

#pragma pack(push, 4)

// ---- chip operations (the handle argument is the controller's chip adapter area) -----------
using QM_HW_InitializeFn = uint32_t(QM_HW_Adapter_Info* adapterInfo);
using QM_HW_InquireDrivesFn = uint32_t(void* adapterArea, QM_HW_PortEntry* entries);
using QM_HW_StartIoFn = uint32_t(void* adapterArea, QM_KV_Port* port, QM_Ioc* request);
using QM_HW_AdapterFn = uint32_t(void* adapterArea);
using QM_HW_AdapterPortFn = uint32_t(void* adapterArea, uint32_t port);
using QM_HW_SetFeaturesFn = uint32_t(void* adapterArea, QM_KV_Port* port, uint32_t manageCode, uint32_t count,
                                     uint32_t lbaLow, uint32_t lbaMid, uint32_t lbaHigh);
using QM_HW_FlashReadByteFn = uint8_t(void* adapterArea, uint32_t address);
using QM_HW_FlashWriteByteFn = void(void* adapterArea, uint32_t address, uint8_t value);
using QM_HW_EnableCardFn = uint32_t(void* adapterArea, uint32_t enable);
using QM_HW_LinkResetFn = uint32_t(void* adapterArea, QM_KV_Port* port);
using QM_HW_NonDMACommandFn = uint32_t(void* adapterArea, QM_KV_Port* port, uint32_t command, uint32_t features,
                                       uint32_t count, uint32_t lbaLow, uint32_t lbaMid, uint32_t lbaHigh);
using QM_HW_ReadLogEXTFn = uint32_t(void* adapterArea, QM_KV_Port* port, uint32_t count, uint32_t logAddress,
                                    uint32_t page, void* destination);
using QM_HW_SetLEDFn = uint32_t(void* adapterArea, QM_KV_Port* port, uint32_t on);
using QM_HW_SetActivityFn = uint32_t(void* adapterArea, uint32_t on);
using QM_HW_GetCommonHandleFn = void*(void* address);
using QM_HW_ReadEEByteFn = uint32_t(void* adapterArea, uint32_t address, uint8_t* value);
using QM_HW_ReadBiosParamFn = uint32_t(void* adapterArea, uint8_t* buffer);
using QM_HW_ReadAdapterCountFn = uint32_t(uint32_t registerBase, uint32_t* count);

// One chip driver's registration record: 55 words.
struct QM_HW_Registration_Info {
    uint32_t ChipType[QM_HW_CHIP_TYPES];
    uint32_t ChipTypeWord2[QM_HW_CHIP_TYPES];
    uint32_t PortCount[QM_HW_CHIP_TYPES];
    uint32_t MmioBarIndex;
    uint32_t MappableMemSizeInBytes;
    uint32_t DeviceDependentSizeInBytes;
    uint32_t TimerPeriod;  // microseconds
    uint32_t IocPrivateSizeInBytes;
    fptr32<QM_HW_InitializeFn> Initialize;
    fptr32<QM_HW_InquireDrivesFn> InquireDrives;
    fptr32<QM_HW_StartIoFn> StartIo;
    fptr32<QM_HW_AdapterFn> ProcessInterrupt;
    fptr32<QM_HW_AdapterFn> CheckInterrupt;
    fptr32<QM_HW_AdapterFn> Shutdown;
    fptr32<QM_HW_AdapterPortFn> DisableInterrupts;
    fptr32<QM_HW_AdapterPortFn> EnableInterrupts;
    fptr32<QM_HW_AdapterFn> PeriodicTask;
    fptr32<QM_HW_SetFeaturesFn> SetFeatures;
    fptr32<QM_HW_FlashReadByteFn> FlashReadByte;
    fptr32<QM_HW_FlashWriteByteFn> FlashWriteByte;
    fptr32<QM_HW_EnableCardFn> EnableCard;
    fptr32<QM_HW_AdapterFn> RestartAllPort;
    fptr32<QM_HW_LinkResetFn> LinkReset;
    uint32_t Reserved[3];
    fptr32<QM_HW_NonDMACommandFn> NonDMACommand;
    fptr32<QM_HW_ReadLogEXTFn> ReadLogEXT;
    fptr32<QM_HW_SetLEDFn> SetLED;
    fptr32<QM_HW_SetActivityFn> SetActivity;
    fptr32<QM_HW_GetCommonHandleFn> GetCommonHandle;
    fptr32<QM_HW_ReadEEByteFn> ReadEEByte;
    fptr32<QM_HW_ReadBiosParamFn> ReadBiosParam;
    fptr32<QM_HW_ReadAdapterCountFn> ReadAdapterCount;
};
static_assert(sizeof(QM_HW_Registration_Info) == 220);
static_assert(offsetof(QM_HW_Registration_Info, Initialize) == 29 * 4);
static_assert(offsetof(QM_HW_Registration_Info, NonDMACommand) == 47 * 4);
static_assert(offsetof(QM_HW_Registration_Info, ReadAdapterCount) == 54 * 4);

// The three memory figures of one chip type.
struct QM_HW_Memory_Info {
    uint32_t MappableMemSizeInBytes;
    uint32_t DeviceDependentSizeInBytes;
    uint32_t IocPrivateSizeInBytes;
};

// One row of the supported-controller table.
struct QM_ProductDesc {
    uint16_t VendorID;
    uint16_t DeviceID;
    uint16_t SubSysVendorID;
    uint16_t SubSysDeviceID;
    uint16_t ChipType;
    uint16_t BoardType;
    uint16_t ProductNameIndex;
    uint16_t ChipClass;
};
static_assert(sizeof(QM_ProductDesc) == 16);

// The discovery record of one controller (416 bytes).
struct QM_HW_Adapter_Info {
    ptr32<void> pMappableMemory;
    uint16_t MemoryId;
    uint16_t Reserved0;
    uint32_t ChipType;
    uint32_t pBar[6];
    uint32_t BarFlags[6];
    ptr32<void> pAdapterArea;
    uint32_t AdapterCount;
    uint64_t SerialNumber;
    uint32_t Flags;
    uint8_t BiosBlock[32];
    ptr32<void> pOsAdapter;
    uint8_t Reserved1[8];
    uint8_t PciHeader[64];
    uint8_t Reserved2[192];
    ptr32<QM_HW_CommonCtrlInfo> pCtrlInfo;
    uint8_t Reserved3[12];
    uint32_t ProductIndex;
    uint32_t MappedMemoryBytes;
    uint32_t StructureBytes;
    uint32_t IocPrivateBytes;
    uint16_t MemoryId2;
    uint16_t Reserved4;
};
static_assert(sizeof(QM_HW_Adapter_Info) == 416);
static_assert(offsetof(QM_HW_Adapter_Info, MemoryId) == 4);
static_assert(offsetof(QM_HW_Adapter_Info, ChipType) == 8);
static_assert(offsetof(QM_HW_Adapter_Info, pBar) == 12);
static_assert(offsetof(QM_HW_Adapter_Info, BarFlags) == 36);
static_assert(offsetof(QM_HW_Adapter_Info, pAdapterArea) == 60);
static_assert(offsetof(QM_HW_Adapter_Info, AdapterCount) == 64);
static_assert(offsetof(QM_HW_Adapter_Info, SerialNumber) == 68);
static_assert(offsetof(QM_HW_Adapter_Info, Flags) == 76);
static_assert(offsetof(QM_HW_Adapter_Info, BiosBlock) == 80);
static_assert(offsetof(QM_HW_Adapter_Info, pOsAdapter) == 112);
static_assert(offsetof(QM_HW_Adapter_Info, PciHeader) == 124);
static_assert(offsetof(QM_HW_Adapter_Info, pCtrlInfo) == 380);
static_assert(offsetof(QM_HW_Adapter_Info, ProductIndex) == 396);
static_assert(offsetof(QM_HW_Adapter_Info, MappedMemoryBytes) == 400);
static_assert(offsetof(QM_HW_Adapter_Info, StructureBytes) == 404);
static_assert(offsetof(QM_HW_Adapter_Info, IocPrivateBytes) == 408);
static_assert(offsetof(QM_HW_Adapter_Info, MemoryId2) == 412);
// The part of the record the chip's adapter handle keeps (bytes 4-379).
constexpr uint32_t QM_HW_ADAPTER_INFO_COPY_START = 4;
constexpr uint32_t QM_HW_ADAPTER_INFO_COPY_BYTES = 376;

// The drive description of one port (120 bytes), written by the chip's InquireDrives.
struct QM_HW_PortEntry {
    uint64_t DeviceID;
    uint64_t Capacity;
    uint32_t Port;
    uint32_t PortType;
    uint32_t Present;
    uint32_t Valid;
    uint32_t Reserved0;
    uint32_t SmartFailed;
    ptr32<QM_KV_Port> pPort;
    uint32_t DeviceState;
    char Model[40];
    char Serial[20];
    char Firmware[8];
    uint8_t Reserved1[4];
};
static_assert(sizeof(QM_HW_PortEntry) == 120);
static_assert(offsetof(QM_HW_PortEntry, pPort) == 40);
static_assert(offsetof(QM_HW_PortEntry, Model) == 48);
static_assert(offsetof(QM_HW_PortEntry, Serial) == 88);
static_assert(offsetof(QM_HW_PortEntry, Firmware) == 108);

// The flash chip's byte operations of a controller.
struct QM_CMOS_FLASH_FUNCTION {
    fptr32<QM_HW_FlashReadByteFn> ReadByte;
    fptr32<QM_HW_FlashWriteByteFn> WriteByte;
};

// The per-controller record at the start of each controller's memory.
struct QM_HW_CommonCtrlInfo {
    uint32_t Index;
    uint32_t Started;
    uint32_t PortCount;
    QM_HW_Registration_Info RegInfo;
    uint32_t TimerElapsed;
    QM_HW_Adapter_Info AdapterInfo;
    QM_HW_PortEntry Ports[QM_HW_MAX_PORT_ENTRIES];
    QM_CMOS_FLASH_FUNCTION FlashFunctions;
    uint16_t FlashChipIndex;
    uint8_t Reserved[16];
    uint64_t SerialNumber;
    ptr32<uint8_t> pFirmwareImage;
    uint8_t AdapterArea[4];  // DeviceDependentSizeInBytes bytes follow from here
};
constexpr uint32_t QM_HW_CTRL_INFO_HEADER_BYTES = offsetof(QM_HW_CommonCtrlInfo, AdapterArea);
static_assert(QM_HW_CTRL_INFO_HEADER_BYTES == 2612);
static_assert(QM_HW_CTRL_INFO_HEADER_BYTES <= QM_HW_COMMON_STRUCTURE_BYTES);

// One record of the global drive table (552 bytes); physical device handle = index + 1.
struct QM_AllDriveInfoEntry {
    uint32_t ControllerIndex;
    uint32_t InjectType;
    ptr32<QM_HW_PortEntry> pPortEntry;
    uint32_t InjectSector;
    uint32_t InjectCount;
    uint32_t SmartReportCount;
    uint64_t BbrLog[QM_HW_BBR_LOG_ENTRIES];
    uint32_t SmartError;
    uint32_t SmartStatus;
    uint32_t SmartLbaMid;
    uint32_t SmartLbaHigh;
    uint8_t SmartLogDirectory[256];
};
static_assert(sizeof(QM_AllDriveInfoEntry) == 552);

#pragma pack(pop)

// ---- tables and globals ------------------------------------------------------------------------
extern QM_HW_Registration_Info QM_AllRegInfo[QM_HW_REG_SLOTS];
extern const QM_ProductDesc QM_ProductDescTable[];
extern const uint16_t QM_PD_PRODUCT_DESC_COUNT;
extern const char* const QM_ProductDescText[];
extern ptr32<QM_HW_CommonCtrlInfo> QM_AllControllerInfo[QM_HW_MAX_CONTROLLERS];
extern QM_AllDriveInfoEntry QM_AllDriveInfo[QM_HW_MAX_DRIVES];
extern uint32_t QM_CommonCtrlInfoCount;
extern uint32_t QM_CommonDriveInfoCount;
extern uint32_t QM_HW_CMN_IocLowerAllocSize;
extern uint32_t QM_HW_CMN_TimerNeeded;
extern uint32_t QM_HW_CMN_FinalInitDone;
extern uint32_t QM_PortsScan;
extern uint32_t QM_AdapterScan;

// ---- registration and memory figures ------------------------------------------------------------
void QM_HW_CMN_GetRegistrationInfo(uint32_t* iocPrivateBytes, uint32_t* mappableBytes, uint32_t* structureBytes);
uint32_t QM_GetRegisterInfoFromChipType(uint32_t chipType, QM_HW_Registration_Info* out);
uint32_t QM_HW_CMN_GetMemoryInfoByChipType(uint32_t chipType, QM_HW_Memory_Info* out);
void QM_HW_KV241_Register(QM_HW_Registration_Info* record);
void QM_HW_KVSB1_Register(QM_HW_Registration_Info* record);

// ---- discovery, start and tick ---------------------------------------------------------------------
uint32_t QM_HW_CMN_FindProductIndex(uint32_t vendor, uint32_t device, uint32_t subsystemVendor,
                                    uint32_t subsystemDevice);
uint32_t QM_HW_CMN_DiscoverAdapter(QM_HW_Adapter_Info* record);
uint32_t QM_HW_CMN_FinalInitialization();
// What a drive record carries over a rebuild of the table: the SMART log directory of the
// drive on a port entry.
struct QM_HW_DriveCarry {
    ptr32<QM_HW_PortEntry> pEntry;
    uint64_t DeviceID;
    uint8_t SmartLogDirectory[256];
};
// The drive table's share of one controller (final initialisation and rescan alike): its
// ports inquired again and a drive record appended for each present port.  `previous`
// lists what the records held before the rebuild (none at final initialisation).
void QM_HW_CMN_AddControllerDrives(QM_HW_CommonCtrlInfo* controller, const QM_HW_DriveCarry* previous = nullptr,
                                   uint32_t previousCount = 0);
// Bytes 66-97 of the controller's BIOS parameter block into its discovery copy.
void QM_HW_CMN_LoadBiosBlock(QM_HW_CommonCtrlInfo* controller);
void QM_HW_CMN_TimerRoutine(uint32_t elapsedMicroseconds);
// The controller's 64-bit serial number (discovery step 9); 0 when the controller is unusable.
uint64_t QM_HW_CMN_ReadControllerSerial(QM_HW_CommonCtrlInfo* controller);

// ---- controller table services ---------------------------------------------------------------------
uint32_t QM_HW_CMN_GetControllerCount();
uint32_t QM_HW_CMN_GetTotalPortCount();
uint32_t QM_HW_CMN_GetTotalControllerMappedMemoryInBytes();
uint32_t QM_HW_CMN_AdjustIocAllocSize();
void QM_HW_CMN_StopController(uint32_t* controllerIndex);
void QM_HW_CMN_RestartController(uint32_t* controllerIndex);
void QM_HW_CMN_RestartAllControllers();
void QM_HW_CMN_RestartAllControllerPorts();
void* QM_HW_GetCommonHandle(void* address);
uint32_t QM_HW_CMN_FindControllerIndex(void* handle);
int32_t QM_HW_CMN_FindDriveIndex(uint32_t controller, uint32_t port);
// The debug print of the layer: discards everything.
int QM_HWNullPrintf(const char* format, ...);

// ---- device I/O entry and drive queues --------------------------------------------------------------
uint32_t QM_HW_CMN_DeviceIO(QM_Ioc* request);

// ---- interrupts and hardware callbacks ---------------------------------------------------------------
constexpr uint32_t QM_HW_INT_ONE = 0;         // the given controller
constexpr uint32_t QM_HW_INT_ALL = 1;         // every registered controller
constexpr uint32_t QM_HW_INT_ALL_BUT_LAST = 2;
void QM_HW_CMN_EnableInterrupts(uint32_t type, QM_HW_CommonCtrlInfo* controller, const char* file, uint32_t line);
void QM_HW_CMN_DisableInterrupts(uint32_t type, QM_HW_CommonCtrlInfo* controller, const char* file, uint32_t line);
void QM_HWScheduleCallback(QM_Ioc* block, QM_IocCallback function);
void QM_HWActivateCallback();
extern ptr32<QM_Ioc> pHWCallbackReadyQueueHead;
extern ptr32<QM_Ioc> pHWCallbackReadyQueueTail;

// ---- hardware configuration commands -------------------------------------------------------------------
uint32_t QM_HW_CMN_ConfigInit();
void QM_HW_CMN_UnmapPhysicalAddress(void* osAdapter, QM_Ioc* request, _QM_COMMAND_QUEUE_* entry, uint32_t count);

#endif
