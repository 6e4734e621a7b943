// libzdvbapi: flat exports over the management library for front ends that cannot link its
// classes.  Handles are core numbers, 64-bit ids travel as two 32-bit halves, name lists are
// one text of names separated by single blanks.  Results are 32-bit: a management status
// (1 = success), or 0 when nothing was done.
#ifndef ZDVBAPI_H
#define ZDVBAPI_H

#include <cstdint>
#include <cwchar>

extern "C" {

// ---- host exports --------------------------------------------------------------------
uint32_t QM_DLL_ApiGetPrivLevel();
uint32_t QM_DLL_ApiGetSystemName(char* SystemName, uint32_t Length);
uint32_t QM_DLL_ApiGetSystemType(uint32_t* SystemType, uint32_t* Simulator);
uint32_t QM_DLL_ApiOutputMessage(const char* pBuffer);
uint32_t QM_DLL_ApiGetLibVersion(char* pBuffer, uint32_t BufferSize);
uint32_t QM_DLL_ApiIsArrayLayoutPossible();
uint32_t QM_DLL_GenHash(const char* p, char* h);

// ---- forwarding exports the monitoring service binds by name ---------------------------
uint32_t QM_DLL_ApiGetCoreInstances(uint32_t* CoreInfo, uint32_t Size, uint32_t* pCount);
uint32_t QM_DLL_ApiGetCoreConfigString(uint32_t Handle, char* ConfigTextData, uint32_t Size,
                                       uint32_t All, uint32_t UseCRLF);
// PrintBufferPtr holds 255 wide characters of 32 bits.
uint32_t QM_DLL_ApiGetUserMessage(uint32_t Handle, wchar_t* PrintBufferPtr,
                                  uint32_t* Starting_Sequence, uint32_t Wait);
uint32_t QM_DLL_ApiCheckLogicalDeviceById(uint32_t Handle, uint32_t Id_L, uint32_t Id_H,
                                          uint32_t Bitmap, uint32_t Stop, uint32_t Wait);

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

}  // extern "C"

// ---- exports under type-decorated symbols ------------------------------------------------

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

#endif
