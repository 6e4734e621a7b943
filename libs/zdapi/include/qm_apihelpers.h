// Core discovery, core numbers in names, device lists split by core, device names from ids,
// status names, random array ids, the debug-trace calls and the forwarding calls.
#ifndef QM_APIHELPERS_H
#define QM_APIHELPERS_H

#include <cstdint>

#include "qm_configio.h"
#include "qm_core.h"

constexpr uint32_t QM_DEVICE_LIST_SLOT_SIZE = 80;  // one NUL-terminated name per slot
constexpr uint32_t QM_STATUS_STRING_SIZE = 64;
constexpr uint32_t QM_STATUS_STRING_TABLE_SIZE = 77;

struct QM_GlobalStatusCodesString {
    uint32_t GlobalStatus;
    char GlobalStatusCodesString[QM_STATUS_STRING_SIZE];
};
extern const QM_GlobalStatusCodesString (&QM_GlobalStatusCodesStringTable)[QM_STATUS_STRING_TABLE_SIZE];

// Cores present on this machine, in core-number order.
QMTL_Status QM_APIGetCoreInstances(QM_Core_Info* pCoreInfoList, uint32_t BufferSizeInByte,
                                   uint32_t* pCoreInstancesFound);
// The number right after pToken in pString (case ignored, at most 3 characters); 0 for none.
uint32_t QM_GetTokenNumber(const char* pString, const char* pToken);
uint32_t QM_GetCoreNumber(const char* pString);
// The core number all names of the list share; 0 when they differ or one has none.
uint32_t QM_GetCoreNumberFormDeviceList(const char* pDeviceList, uint32_t DeviceCount);
// One core record per core named in the list (cores 1-8, ascending); returns how many cores.
uint32_t QM_GetTotalCoreNumberFormDeviceList(const QM_Core_Info* pCoreInfo, QM_Core_Info* pCoreInfoList,
                                             uint32_t BufferSizeInByte, const char* pDeviceList,
                                             uint32_t DeviceCount);
QMTL_Status QM_ValidateCoreDeviceLists(const QM_Core_Info* pCoreInfo, uint32_t DeviceCount,
                                       uint32_t SpareDeviceCount, const char* pDeviceList,
                                       const char* pSpareDeviceList, uint32_t* pCoreNumber);
uint32_t QM_GetDeviceListFromCoreNumber(uint32_t CoreNumber, char* pNewDeviceList, const char* pDeviceList,
                                        uint32_t DeviceCount);
void QM_UpdateOsName(QM_Core_Info* pCoreInfo);

// Searches the local cores for a device id; the core where it was found goes to pCoreInfo.
QMTL_Status QM_APIGetPhysicalDeviceNameFromID(QM_Core_Info* pCoreInfo, uint64_t PhysicalDeviceID,
                                              char* pPhysicalDeviceName);
QMTL_Status QM_APIGetLogicalDeviceNameFromID(QM_Core_Info* pCoreInfo, uint64_t LogicalDeviceID,
                                             char* pLogicalDeviceName);
QMTL_Status QM_APIGetControllerCoreInfoFromID(QM_Core_Info* pCoreInfo, uint64_t ControllerSerialNumber,
                                              char* pControllerDeviceName);

// Copies the status's name; false (and "QM_STS_UNKNOWN") above 75.
bool QM_ApiQMTLStatusToString(QMTL_Status Status, char* pBuffer, uint32_t BufferSizeInBytes);

uint32_t QM_Rand32Number(uint32_t seed);
uint64_t QM_Rand64Number();

// Debug trace: 0 done, -1 no memory, 8 core not opened, else the failed transfer's status.
int32_t QM_DebugTrace(const QM_Core_Info* pCoreInfo, int Flag);
int32_t QM_DebugTraceGetState(const QM_Core_Info* pCoreInfo, QM_DebugTraceState* pTraceState);
int32_t QM_DebugTraceGetTraceItem(const QM_Core_Info* pCoreInfo, QM_ReturnedDebugTrace* pTraceEntry);

QMTL_Status QM_ApiArrayToOsDevice(QM_Core_Info* pCoreInfo, uint32_t ArrayNumber, char* pReturnOsDeviceName);
QMTL_Status QM_ApiCreateFileDevice(char* pFileName, uint32_t FileSize);
QMTL_Status QM_ApiAddFileDevice(char* pFileName);

#endif
