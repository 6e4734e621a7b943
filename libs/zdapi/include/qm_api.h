// The management calls: one function per operation on arrays, disks and cores, the core
// configuration strings, controller firmware and the statistics text.  Each call opens the
// core it addresses, reads its configuration, turns the caller's device names into
// identifiers, writes one command (or makes one staged read) and closes the core again.
//
// Device lists are arrays of 80-byte slots (QM_DEVICE_LIST_SLOT_SIZE), one terminated name
// each, with a separate count.  Every call returns a QMTL_Status, 1 for success.  Sleeps
// and waits go through the operating-system layer (SleepEx).
#ifndef QM_API_H
#define QM_API_H

#include <cstdint>

#include "qm_apihelpers.h"
#include "qm_config.h"
#include "qm_configio.h"
#include "qm_core.h"

// ---- configuration strings -------------------------------------------------------------------

// The core configuration string of pCoreInfo's core, or (All) of every core one after the
// other.  26 when the buffer holds no more than QM_MIN_PRINT_BUFFER_SIZE bytes for a core.
QMTL_Status QM_ApiGetCoreConfigString(QM_Core_Info* pCoreInfo, char* BufPtr, uint32_t Size, bool GetOSName, bool All,
                                      bool NoLineBreak);
QMTL_Status QM_ApiGetCorePreviousConfigString(QM_Core_Info* pCoreInfo, char* BufPtr, uint32_t Size,
                                              uint32_t GenerationNumber, bool NoLineBreak);
QMTL_Status QM_ApiGetCoreConfigStringFromConfigPacket(char* ConfigPacketPtr, uint32_t ConfigPacketSize, char* BufPtr,
                                                      uint32_t Size, bool NoLineBreak);

// ---- arrays --------------------------------------------------------------------------------------

QMTL_Status QM_ApiCreateLogicalDevice(QM_Core_Info* pCoreInfo, QM_LogicalDeviceTypes RaidType, uint32_t DeviceCount,
                                      uint32_t SpareDeviceCount, uint32_t CacheFlags, uint32_t Flags,
                                      uint64_t ArraySizeInMegabytes, uint32_t FirstCount, uint32_t SecondCount,
                                      char* pDeviceList, char* pSpareDeviceList, uint8_t* pDevicePrivate,
                                      uint32_t DevicePrivateSize, uint32_t TaskPriority, uint32_t PreferReadElement,
                                      uint32_t DistributedSpare, uint64_t PreferedId, uint32_t Wait,
                                      char* pLogicalDeviceName);
QMTL_Status QM_ApiGetCreateInfo(QM_Core_Info* pCoreInfo, QM_LogicalDeviceTypes RaidType, uint32_t DeviceCount,
                                uint32_t SpareDeviceCount, uint32_t CacheFlags, uint32_t Flags,
                                uint64_t ArraySizeInMegabytes, uint32_t FirstCount, uint32_t SecondCount,
                                char* pDeviceList, char* pSpareDeviceList, uint32_t TaskPriority,
                                uint32_t PreferReadElement, uint32_t DistributedSpare, uint64_t PreferedId,
                                uint32_t Wait, QM_WpGetCreateInfo* pGetCreateInfo);
QMTL_Status QM_ApiDeleteLogicalDevice(QM_Core_Info* pCoreInfo, uint32_t DeviceCount, char* pDeviceList, bool All,
                                      uint32_t Wait);
QMTL_Status QM_ApiOfflineLogicalDevice(QM_Core_Info* pCoreInfo, uint32_t DeviceCount, char* pDeviceList, bool All,
                                       uint32_t Wait);
QMTL_Status QM_ApiTaskControlLogicalDevice(QM_Core_Info* pCoreInfo, QM_TaskControlDeviceCommand TaskCommand,
                                           uint32_t DeviceCount, char* pDeviceList, bool All, uint32_t Wait);
QMTL_Status QM_ApiSplitLogicalDevice(QM_Core_Info* pCoreInfo, char* pLogicalDeviceName,
                                     QM_LogicalDeviceTypes RaidType, uint32_t DeviceCount, uint32_t FirstCount,
                                     uint32_t SecondCount, char* pDeviceList, uint32_t HideFlag, uint32_t Wait);
QMTL_Status QM_ApiTransformLogicalDevice(QM_Core_Info* pCoreInfo, char* pLogicalDeviceName,
                                         QM_LogicalDeviceTypes RaidType, uint32_t DeviceCount,
                                         uint32_t SpareDeviceCount, uint32_t Flags, uint64_t ArraySizeInMegabytes,
                                         uint32_t FirstCount, uint32_t SecondCount, char* pDeviceList,
                                         char* pSpareDeviceList, uint32_t TaskPriority, uint32_t PreferReadElement,
                                         uint32_t DistributedSpare, uint32_t Wait);
QMTL_Status QM_ApiGetTransformInfo(QM_Core_Info* pCoreInfo, char* pLogicalDeviceName, QM_LogicalDeviceTypes RaidType,
                                   uint32_t DeviceCount, uint32_t SpareDeviceCount, uint32_t Flags,
                                   uint64_t ArraySizeInMegabytes, uint32_t FirstCount, uint32_t SecondCount,
                                   char* pDeviceList, char* pSpareDeviceList, uint32_t TaskPriority,
                                   uint32_t PreferReadElement, uint32_t DistributedSpare, uint32_t Wait,
                                   QM_WpGetTransformInfo* pGetTransformInfo);
// Sector values are formed in 64 bits.
QMTL_Status QM_ApiCopyLogicalDevice(QM_Core_Info* pCoreInfo, char* pFromLogicalDeviceName,
                                    char* pToLogicalDeviceName, uint32_t CopyStartInMegabyte,
                                    uint32_t CopySizeInMegabyte, uint32_t Flags, uint32_t TaskPriority,
                                    uint32_t Wait);
QMTL_Status QM_ApiCheckLogicalDevice(QM_Core_Info* pCoreInfo, char* pLogicalDeviceName, bool Bitmap, bool Stop,
                                     uint32_t Wait);
QMTL_Status QM_ApiCheckLogicalDevice(QM_Core_Info* pCoreInfo, uint64_t Id, bool Bitmap, bool Stop, uint32_t Wait);
QMTL_Status QM_ApiManageSpare(QM_Core_Info* pCoreInfo, char* pLogicalDeviceName, uint32_t DeviceCount,
                              char* pDeviceList, bool Assign, bool Global, uint32_t Wait);
QMTL_Status QM_ApiRemoveAllSpareLogicalDevice(QM_Core_Info* pCoreInfo, char* pLogicalDeviceName, uint32_t Wait);
QMTL_Status QM_ApiManageCacheLogicalDevice(QM_Core_Info* pCoreInfo, char* pLogicalDeviceName, uint32_t CacheFlag,
                                           uint32_t Wait);
QMTL_Status QM_ApiManageAttributeLogicalDevice(QM_Core_Info* pCoreInfo, char* pLogicalDeviceName,
                                               uint32_t AttributeFlag, uint32_t Wait);
QMTL_Status QM_ApiManagePriorityLogicalDevice(QM_Core_Info* pCoreInfo, char* pLogicalDeviceName, uint32_t Priority,
                                              uint32_t Wait);
QMTL_Status QM_ApiManagePreferElementLogicalDevice(QM_Core_Info* pCoreInfo, char* pLogicalDeviceName,
                                                   uint32_t Element, uint32_t Wait);
QMTL_Status QM_ApiManageRecoverLogicalDevice(QM_Core_Info* pCoreInfo, char* pLogicalDeviceName, uint32_t Wait);
QMTL_Status QM_ApiManageDevicePrivateLogicalDevice(QM_Core_Info* pCoreInfo, char* pLogicalDeviceName,
                                                   uint8_t* pDevicePrivate, uint32_t Length, uint32_t Wait);
QMTL_Status QM_ApiDriveLetter(QM_Core_Info* pCoreInfo, uint64_t Id, uint32_t Flag, uint8_t DriveLetter,
                              uint32_t ArraySize, uint32_t Wait);
QMTL_Status QM_ApiDriveLetter(QM_Core_Info* pCoreInfo, char* pLogicalDeviceName, uint32_t Flag, uint8_t DriveLetter,
                              uint32_t ArraySize, uint32_t Wait);
// Waits for the tasks of the named arrays (or of every array) to end: 1, or 9 when one failed.
QMTL_Status QM_ApiWaitLogicalDevice(QM_Core_Info* pCoreInfo, uint32_t DeviceCount, char* pDeviceList,
                                    uint32_t SleepTime, bool All);
QMTL_Status QM_ApiWaitLogicalDevice(QM_Core_Info* pCoreInfo, uint64_t DeviceID, uint32_t SleepMilliseconds);

// ---- disks -----------------------------------------------------------------------------------------

QMTL_Status QM_ApiInitializePhysicalDevice(QM_Core_Info* pCoreInfo, uint32_t DeviceCount, char* pDeviceList,
                                           bool All, bool ClearMetadataOnly, uint32_t Wait);
QMTL_Status QM_ApiManagePhysicalDevice(QM_Core_Info* pCoreInfo, uint32_t DeviceCount, char* pDeviceList, bool All,
                                       QM_ManagePhysicalDeviceCommand Command, uint32_t Wait);
// A command with a data answer (SMART logs, AAM/APM data) for exactly one disk; BufPtr
// receives the answer (BufferSize at least 8192).  Any other command is sent and gives 7.
QMTL_Status QM_ApiManagePhysicalDevice(QM_Core_Info* pCoreInfo, uint32_t DeviceCount, char* pDeviceList, bool All,
                                       QM_ManagePhysicalDeviceCommand Command, uint8_t* BufPtr, uint32_t BufferSize,
                                       uint32_t flag, uint32_t Wait);
QMTL_Status QM_ApiDirectManagePhysicalDevice(QM_Core_Info* pCoreInfo, uint32_t DeviceCount, char* pDeviceList,
                                             bool All, QM_ManagePhysicalDeviceCommand Command, uint32_t Wait);
QMTL_Status QM_ApiInjectError(QM_Core_Info* pCoreInfo, char* pPhysicalDeviceName, QM_InjectErrorType ErrorType,
                              uint32_t Wait);
QMTL_Status QM_ApiInjectError(QM_Core_Info* pCoreInfo, char* pPhysicalDeviceName, QM_InjectErrorType ErrorType,
                              uint32_t DiskBlockNumber, uint32_t ErrorCount, uint32_t Wait);
QMTL_Status QM_ApiDirectInjectError(QM_Core_Info* pCoreInfo, char* pPhysicalDeviceName, QM_InjectErrorType ErrorType,
                                    uint32_t Wait);
QMTL_Status QM_ApiSetError(QM_Core_Info* pCoreInfo, uint32_t Id, uint32_t flag, uint32_t DeviceCount,
                           uint32_t ErrorCount, char* pDeviceList, bool All, uint32_t Wait);
// The fault table (flag 1: media errors, 2: memory errors) into BufPtr (at least 8192 bytes).
QMTL_Status QM_ApiGetError(QM_Core_Info* pCoreInfo, uint32_t* BufPtr, uint32_t BufferSize, uint32_t flag,
                           uint32_t Wait);

// ---- cores -----------------------------------------------------------------------------------------

QMTL_Status QM_ApiRescan(QM_Core_Info* pCoreInfo, bool All, uint32_t Wait);
QMTL_Status QM_ApiShutdown(QM_Core_Info* pCoreInfo, bool All, uint32_t Wait);
QMTL_Status QM_ApiTossUnflushLogs(QM_Core_Info* pCoreInfo, bool All, uint32_t Wait);
QMTL_Status QM_ApiCommitPreviousConfig(QM_Core_Info* pCoreInfo, uint32_t CommitGenerationNumber, uint32_t Wait);
QMTL_Status QM_ApiSendMessage(QM_Core_Info* pCoreInfo, uint32_t MessageID, uint32_t Param1, uint32_t Param2,
                              uint32_t Param3, uint32_t Param4, uint32_t Param5, uint32_t Param6, uint32_t Param7,
                              uint32_t Param8, uint32_t Wait);
// Always 43: service control is not offered on this platform.
QMTL_Status QM_ApiServiceControl(char* pServiceName, char* pServicePath, uint32_t Control);

QMTL_Status QM_SimpleConfigWriteCommand(QM_Core_Info* pCoreInfo, QM_ConfigWriteCommand ConfigWriteCommand, bool All,
                                        uint32_t Wait);
QMTL_Status QM_SimpleManageLogicalDevice(QM_Core_Info* pCoreInfo, char* pLogicalDeviceName,
                                         QM_ManageArrayCommand ManageLogicalDeviceCommand, uint32_t Flag,
                                         uint32_t Wait);
// The handle of the array with that id; a zero handle when there is none (or id 0, or the
// core does not open).
QM_Handle QM_FindLogicalHandle(QM_Core_Info* pCoreInfo, uint64_t PreferId);

// ---- statistics text ---------------------------------------------------------------------------

constexpr uint32_t QM_STATS_TEXT_SIZE = 8192;  // holds the text of every level
// Reads the core's statistics (Mode nonzero: and clears its rate counters) and prints them
// at Level 0-4 into PrintBufferPtr (PrintBufferSize bytes).  26 when the text did not fit
// (what fitted is kept, terminated).
QMTL_Status QM_BufferPrintApiGetStats(QM_Core_Info* pCoreInfo, char* PrintBufferPtr, uint32_t PrintBufferSize,
                                      uint32_t Level, uint32_t Mode, uint32_t Wait);
// a / b x 100 and a / b; 0 when either is 0.
float QM_GetPercent(uint32_t a, uint32_t b);
float QM_Divide(uint32_t a, uint32_t b);

// ---- controller firmware ---------------------------------------------------------------------------

constexpr uint32_t QM_ROM_IMAGE_COOKIE = 0x09012000;
constexpr uint32_t QM_ROM_IMAGE_PCI_IDS = 5;
constexpr uint32_t QM_FIRMWARE_REGION_MAX = 0x200000;  // bytes of one image region
constexpr uint32_t QM_FIRMWARE_READ_MAX = 0x20000;     // bytes of one flash read
constexpr uint32_t QM_FIRMWARE_FRAME_MAX = 4096;       // data bytes of one frame

#pragma pack(push, 4)
struct QM_PciId {
    uint16_t Vendor;
    uint16_t Device;
};
struct QM_RomImageRegion {
    uint32_t offset;  // in the controller's flash
    uint32_t size;
};
// Head of a firmware image; region_count QM_RomImageRegion entries follow it, and the region
// data follow one another from image_start_offset.  Little-endian.
struct QM_RomImageHeader {
    uint32_t cookie;  // QM_ROM_IMAGE_COOKIE
    uint32_t struct_version;
    QM_PciId pci_id[QM_ROM_IMAGE_PCI_IDS];
    uint32_t pci_id_count;
    uint32_t checksum;  // the 32-bit sum of all words of the image is 0
    uint32_t image_start_offset;
    uint32_t image_size;
    uint8_t build_id[20];
    uint32_t region_count;
};
#pragma pack(pop)
static_assert(sizeof(QM_PciId) == 4);
static_assert(sizeof(QM_RomImageRegion) == 8);
static_assert(sizeof(QM_RomImageHeader) == 68);
static_assert(offsetof(QM_RomImageHeader, pci_id_count) == 28);
static_assert(offsetof(QM_RomImageHeader, checksum) == 32);
static_assert(offsetof(QM_RomImageHeader, image_start_offset) == 36);
static_assert(offsetof(QM_RomImageHeader, build_id) == 44);
static_assert(offsetof(QM_RomImageHeader, region_count) == 64);

// Checks the image and writes every region to the controller with that serial number.
QMTL_Status QM_ApiUpdateFirmware(QM_Core_Info* pCoreInfo, char* pBuffer, uint32_t BufferSizeInBytes,
                                 uint64_t ControllerSerialNumber, uint32_t Wait);
// Sends one region to flash offset OffsetInBytes, chunk by chunk, frame by frame.  43 before
// anything is sent for the VR6600's SATA controller (PCI 0x182F:0x000B), which has no flash of
// its own to update.
QMTL_Status QM_ApiUpdateFirmwareRegion(QM_Core_Info* pCoreInfo, char* pBuffer, uint32_t BufferSizeInBytes,
                                       uint32_t OffsetInBytes, uint64_t ControllerSerialNumber, uint32_t VendorID,
                                       uint32_t DeviceID, uint32_t Wait);
// 1 when the core accepts the ids for the controller, 73 when it refuses them, 64 when the
// controller is not in the configuration.
QMTL_Status QM_ApiDirectCheckControllerPCIID(QM_Core_Info* pCoreInfo, uint64_t ControllerSerialNumber,
                                             uint32_t VendorID, uint32_t DeviceID, uint32_t Wait);
QMTL_Status QM_ApiReadFirmware(QM_Core_Info* pCoreInfo, char* pBuffer, uint32_t BufferSizeInBytes,
                               uint32_t OffsetInBytes, uint32_t ProductID, uint64_t ControllerSerialNumber,
                               uint32_t Wait);
// The serial number of the core's controller number ControllerNumber (0-based); 0 for none.
uint64_t QM_FindControllerSerialNumber(QM_Core_Info* pCoreInfo, uint32_t ControllerNumber);
// CRC-32 of IEEE 802.3.
uint32_t QM_ApiGenCRC32(uint8_t* pBuffer, uint32_t BufferLengthInBytes);

#endif
