// libzdvbapi: flat exports over the management library for front ends that cannot link its
// classes.  Handles are core numbers, 64-bit ids travel as two 32-bit halves, name lists are
// one text of names separated by single blanks.  Results are 32-bit: a management status
// (1 = success), or 0 when nothing was done.  A forwarding export during which a core's
// configuration node did not answer in time (a machine that stopped) returns with errno set to
// ETIMEDOUT; clear errno before the call to tell that from any other failure.
#ifndef ZDVBAPI_H
#define ZDVBAPI_H

#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- host exports --------------------------------------------------------------------
uint32_t QM_DLL_ApiGetPrivLevel();
uint32_t QM_DLL_ApiGetSystemName(char* SystemName, uint32_t Length);
uint32_t QM_DLL_ApiGetSystemType(uint32_t* SystemType, uint32_t* Simulator);
uint32_t QM_DLL_ApiOutputMessage(const char* pBuffer);
uint32_t QM_DLL_ApiGetLibVersion(char* pBuffer, uint32_t BufferSize);
uint32_t QM_DLL_ApiIsArrayLayoutPossible();
uint32_t QM_DLL_GenHash(const char* p, char* h);

// ---- forwarding exports: one management call each --------------------------------------
// Each addresses core Handle (1-8).  Name lists (pDeviceList, pSpareDeviceList) hold
// DeviceCount names separated by single blanks: at most 256 names of at most 79 characters;
// anything else is refused with 63 before any call.

// CoreInfo receives the numbers of the cores found (room for 8: Size at least 32 bytes).
uint32_t QM_DLL_ApiGetCoreInstances(uint32_t* CoreInfo, uint32_t Size, uint32_t* pCount);
// Handle 0 with All 1: every core's string, one after the other.
uint32_t QM_DLL_ApiGetCoreConfigString(uint32_t Handle, char* ConfigTextData, uint32_t Size,
                                       uint32_t All, uint32_t UseCRLF);
uint32_t QM_DLL_ApiDeleteLogicalDevice(uint32_t Handle, const char* Device, uint32_t WaitFlag);
uint32_t QM_DLL_ApiServiceControl(const char* pServiceName, const char* pServicePath,
                                  uint32_t Control);
uint32_t QM_DLL_ApiOfflineLogicalDevice(uint32_t Handle, uint32_t DeviceCount,
                                        const char* pDeviceList, uint32_t Wait);
// Both answer the size in megabytes (low 32 bits), 0 when the call fails.
uint32_t QM_DLL_ApiGetTransformInfo(uint32_t Handle, const char* pLogicalDeviceName,
                                    uint32_t RaidType, uint32_t DeviceCount, uint32_t Flags,
                                    uint32_t ArraySizeInMegabytes, uint32_t FirstCount,
                                    uint32_t SecondCount, const char* pDeviceList,
                                    uint32_t TaskPriority, uint32_t PreferReadElement,
                                    uint32_t DistributedSpare, uint32_t Wait);
// The layout of a new array (create and create information):
// - RaidType is the kind of its sets, not a RAID level: 7158 mirror sets, 7157 parity sets,
//   7159 a volume (concatenation).  Any other value, 0 and 1 included, is refused.
// - FirstCount sets of SecondCount disks each, both at least 1, DeviceCount = FirstCount x
//   SecondCount: RAID0 is 7158 with n sets of 1 disk, RAID1 7158 with 1 set of 2, RAID1n 7158
//   with 1 set of n, RAID10 7158 with n/2 sets of 2, RAID5 7157 with 1 set of n, RAID50 7157
//   with n/s sets of s, a volume 7159 with n sets of 1.
// - pDeviceList (and pSpareDeviceList) name disks of core Handle as its configuration string
//   does after "NM:" on the disk's "PD:" line, e.g. "//./Core1/Route1/Device1
//   //./Core1/Route1/Device2"; disk numbers or models name nothing.
// A layout refused by these rules gives a status for the create and 0 for the information.
// CacheFlags: 0 none, 1 read, 2 read and write-back, 3 write-back; other values are passed on.
uint32_t QM_DLL_ApiCreateLogicalDevice(uint32_t Handle, uint32_t RaidType, uint32_t DeviceCount,
                                       uint32_t SpareDeviceCount, uint32_t CacheFlags,
                                       uint32_t CreateFlags, uint32_t ArraySizeInMegabytes,
                                       uint32_t FirstCount, uint32_t SecondCount,
                                       const char* pDeviceList, const char* pSpareDeviceList,
                                       uint8_t* pDevicePrivate, uint32_t DevicePrivateSize,
                                       uint32_t TaskPriority, uint32_t PreferReadElement,
                                       uint32_t ProtectionLevel, uint32_t PreferedId_L,
                                       uint32_t PreferedId_H, uint32_t WaitFlag);
uint32_t QM_DLL_ApiGetCreateInfo(uint32_t Handle, uint32_t RaidType, uint32_t DeviceCount,
                                 uint32_t SpareDeviceCount, uint32_t CacheFlags,
                                 uint32_t CreateFlags, uint32_t ArraySizeInMegabytes,
                                 uint32_t FirstCount, uint32_t SecondCount,
                                 const char* pDeviceList, const char* pSpareDeviceList,
                                 uint32_t TaskPriority, uint32_t PreferReadElement,
                                 uint32_t ProtectionLevel, uint32_t PreferedId_L,
                                 uint32_t PreferedId_H, uint32_t WaitFlag);
uint32_t QM_DLL_ApiInitializePhysicalDevice(uint32_t Handle, uint32_t DeviceCount,
                                            const char* pDeviceList, uint32_t AllFlag,
                                            uint32_t WaitFlag);
uint32_t QM_DLL_ApiTransformLogicalDevice(uint32_t Handle, const char* pLogicalDeviceName,
                                          uint32_t RaidType, uint32_t DeviceCount,
                                          uint32_t ArraySizeInMegabytes, uint32_t FirstCount,
                                          uint32_t SecondCount, const char* pDeviceList,
                                          uint32_t TaskPriority, uint32_t PreferReadElement,
                                          uint32_t ProtectionLevel, uint32_t Wait);
// Bitmap is not passed on: the check always covers the whole array.
uint32_t QM_DLL_ApiCheckLogicalDevice(uint32_t Handle, const char* pLogicalDeviceName,
                                      uint32_t Bitmap, uint32_t Stop, uint32_t Wait);
uint32_t QM_DLL_ApiCheckLogicalDeviceById(uint32_t Handle, uint32_t Id_L, uint32_t Id_H,
                                          uint32_t Bitmap, uint32_t Stop, uint32_t Wait);
uint32_t QM_DLL_ApiManagePriorityLogicalDevice(uint32_t Handle, const char* pLogicalDeviceName,
                                               uint32_t Priority, uint32_t Wait);
uint32_t QM_DLL_ApiManagePreferElementLogicalDevice(uint32_t Handle,
                                                    const char* pLogicalDeviceName,
                                                    uint32_t Element, uint32_t Wait);
uint32_t QM_DLL_ApiManageSpare(uint32_t Handle, const char* pLogicalDeviceName,
                               uint32_t DeviceCount, const char* pDeviceList, uint32_t Assign,
                               uint32_t Global, uint32_t Wait);
uint32_t QM_DLL_ApiManageCacheLogicalDevice(uint32_t Handle, const char* pLogicalDeviceName,
                                            uint32_t CacheFlags, uint32_t Wait);
uint32_t QM_DLL_ApiManageAttributeLogicalDevice(uint32_t Handle, const char* pLogicalDeviceName,
                                                uint32_t AttributeFlag, uint32_t Wait);
uint32_t QM_DLL_ApiManageRecoverLogicalDevice(uint32_t Handle, const char* pLogicalDeviceName,
                                              uint32_t Wait);
uint32_t QM_DLL_ApiManageDevicePrivateLogicalDevice(uint32_t Handle,
                                                    const char* pLogicalDeviceName,
                                                    uint8_t* pDevicePrivate, uint32_t Length,
                                                    uint32_t Wait);
uint32_t QM_DLL_ApiRemoveAllSpareLogicalDevice(uint32_t Handle, const char* pLogicalDeviceName,
                                               uint32_t Wait);
uint32_t QM_DLL_ApiInjectError(uint32_t Handle, const char* pPhysicalDeviceName,
                               uint32_t ErrorType, uint32_t Wait);
uint32_t QM_DLL_ApiWaitLogicalDevice(uint32_t Handle, uint32_t DeviceCount,
                                     const char* pDeviceList, uint32_t SleepTime, uint32_t All);
uint32_t QM_DLL_ApiSetError(uint32_t Handle, uint32_t Id, uint32_t BBR, uint32_t DeviceCount,
                            const char* pDeviceList, uint32_t Wait);
// Handle 0: every core.
uint32_t QM_DLL_ApiRescan(uint32_t Handle, uint32_t Wait);
uint32_t QM_DLL_ApiShutdown(uint32_t Handle, uint32_t Wait);
// PrintBufferPtr must hold 8192 bytes.
uint32_t QM_DLL_BufferPrintApiGetStats(uint32_t Handle, char* PrintBufferPtr, uint32_t Level,
                                       uint32_t Mode, uint32_t WaitFlag);
// Always as a mirror set.
uint32_t QM_DLL_ApiSplitLogicalDevice(uint32_t Handle, const char* pLogicalDeviceName,
                                      uint32_t DeviceCount, uint32_t FirstCount,
                                      uint32_t SecondCount, const char* pDeviceList,
                                      uint32_t HideFlag, uint32_t Wait);
uint32_t QM_DLL_ApiManagePhysicalDevice(uint32_t Handle, uint32_t DeviceCount,
                                        const char* pDeviceList, uint32_t AllFlag,
                                        uint32_t Command, uint32_t WaitFlag);
// Activity 3: activity LED on; 0: LED off; anything else: locate LED on.
uint32_t QM_DLL_ActiviyLed(uint32_t Handle, uint32_t DeviceCount, const char* pDeviceList,
                           uint32_t All, uint32_t Activity, uint32_t Wait);
// A disk's SMART logs, attributes, AAM or APM settings as tagged text (at most BufferSize
// bytes with the terminating NUL).  1 when written; the call's status when it failed; 0 for a
// command without text.
uint32_t QM_DLL_ApiManagePhysicalDevice2(uint32_t Handle, uint32_t DeviceCount,
                                         const char* pDeviceList, uint32_t AllFlag,
                                         uint32_t Command, uint8_t* BufPtr, uint32_t BufferSize,
                                         uint32_t flag, uint32_t WaitFlag);
// PrintBufferPtr holds 255 wide characters of 32 bits.  53 when a line was written, 54 when
// no message waits.
uint32_t QM_DLL_ApiGetUserMessage(uint32_t Handle, wchar_t* PrintBufferPtr,
                                  uint32_t* Starting_Sequence, uint32_t Wait);
uint32_t QM_DLL_ApiSendMessage(uint32_t Handle, uint32_t Id, uint32_t Param1, uint32_t Param2,
                               uint32_t Param3, uint32_t Param4, uint32_t Param5,
                               uint32_t Param6, uint32_t Param7, uint32_t Param8,
                               uint32_t Wait);
uint32_t QM_DLL_ApiCopyLogicalDevice(uint32_t Handle, const char* pFromLogicalDeviceName,
                                     const char* pToLogicalDeviceName,
                                     uint32_t CopyStartInMegabyte, uint32_t CopySizeInMegabyte,
                                     uint32_t Flags, uint32_t TaskPriority, uint32_t Wait);
// pDeviceList is one array name.
uint32_t QM_DLL_ApiTaskControlLogicalDevice(uint32_t Handle, uint32_t TaskCommand,
                                            const char* pDeviceList, uint32_t Wait);
uint32_t QM_DLL_ApiArrayToOsDevice(uint32_t Handle, uint32_t ArrayNumber,
                                   char* pReturnOsDeviceName);
// pControllerSerialNumber: "0x" and 1 to 16 hexadecimal digits; anything else gives 7.
uint32_t QM_DLL_ApiUpdateFirmware(uint32_t Handle, uint8_t* pBuffer, uint32_t BufferSizeInBytes,
                                  const char* pControllerSerialNumber, uint32_t Wait);

// ---- stubs: kept for front ends that bind them; they do nothing --------------------------
uint32_t QM_DLL_CreateFile(const char* FileName, uint32_t FileSize);
uint32_t QM_DLL_GetSystemDirectory(char* Directory);
uint32_t QM_DLL_FileSize(const char* FileName);
uint32_t QM_DLL_FileSizeInMB(const char* FileName);
uint32_t QM_DLL_SendMail(const char* mail_address, const char* user_name, const char* host_id,
                         const char* subject, const char* message);
int32_t QM_DLL_ApiWriteErrorLog(uint32_t ErrorNo, uint32_t param0, uint32_t param1,
                                uint32_t param2, uint32_t param3, uint32_t param4,
                                uint32_t param5, uint32_t param6, uint32_t param7);
int32_t QM_DLL_ApiMapNtDeviceId(int32_t NTDevId);
int32_t QM_DLL_ApiMapNtDriveLetter(const char* drive_letter);
int32_t QM_DLL_ApiOpenDriveLetterExclusive(const char* drive_letter);
uint32_t QM_DLL_ApiGetSystemDriveLetter();
uint32_t QM_DLL_ApiGetFileAttributes(const char* DirectoryPath, const char* FileName,
                                     char* ReturnFileVersion);
uint32_t QM_DLL_NTApiGetDriveArray(uint32_t BufferSize, char* pBuffer, uint32_t Flag);

// One data word for front ends; the library never touches it.
extern uint32_t PortCacheDll;

#ifdef __cplusplus
}  // extern "C"

// ---- exports under type-decorated symbols (C++ front ends only) --------------------------

struct QM_Core_Info;

// The record of core CoreNumber on this machine: node ".", core name "Core<n>".
void SetCoreInfo(QM_Core_Info* core_info, uint32_t CoreNumber);

uint32_t QM_DLL_ApiDriveLetter(uint32_t Handle, uint32_t Id_L, uint32_t Id_H, uint32_t Flag,
                               uint8_t DriveLetter, uint32_t ArraySize, uint32_t Wait);

// 1-based position of the first occurrence of token in s at or after start_offset; 0 when
// there is none.
uint32_t IsIn(uint32_t start_offset, const char* token, const char* s);

// SMART log text: each formats the 8 KB answer of one disk read (Buffer) into BufPtr, at most
// BufferSize bytes including the terminating NUL.
void BuildErrorLog0(const char* Buffer, char* BufPtr, uint32_t BufferSize);
void BuildErrorLog1(const char* Buffer, char* BufPtr, uint32_t BufferSize);
void BuildErrorLog2(const char* Buffer, char* BufPtr, uint32_t BufferSize);
void BuildErrorLog3(const char* Buffer, char* BufPtr, uint32_t BufferSize);
void BuildErrorLog4(const char* Buffer, char* BufPtr, uint32_t BufferSize);
void BuildErrorLog5(const char* Buffer, char* BufPtr, uint32_t BufferSize);
void BuildErrorLog6(const char* Buffer, char* BufPtr, uint32_t BufferSize);

int32_t FindQuillMarPortDll(const char* DataBuffer);
int32_t ProcessInquiryDataDll(const char* DataBuffer, uint8_t PathId, uint8_t TargetId,
                              uint8_t Lun);
#endif  // __cplusplus

#endif
