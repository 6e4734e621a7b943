// Everything zdadm asks of the management library and its operating-system layer, in one
// place: the tool reaches the cores only through these calls.
#ifndef ZDADM_API_H
#define ZDADM_API_H

#include <cstdint>
#include <string>

#include "qm_globalstatuscodes.h"

// The caller's description of one core; every management call takes one.
struct QM_Core_Info {
    uint32_t CoreNumber;
    char NodeName[16];
    char CoreName[16];
};
static_assert(sizeof(QM_Core_Info) == 36, "a core list of 8 entries is 288 bytes");

#define QM_MAX_CORE 8

// Task commands of the task-control call.
enum QM_TaskControlDeviceCommand : uint32_t {
    QM_TASK_CMD_PAUSE = 24576,
    QM_TASK_CMD_RESUME = 24577,
    QM_TASK_CMD_DELETE = 24578,
};

// Core discovery: one record per core found, in core-number order.
QMTL_Status QM_APIGetCoreInstances(QM_Core_Info* pCoreInfoList, uint32_t BufferSizeInByte,
                                   uint32_t* pCoreInstancesFound);

// The core configuration string of one core (or of all, one after another).
QMTL_Status QM_ApiGetCoreConfigString(QM_Core_Info* pCoreInfo, char* BufPtr, uint32_t Size,
                                      bool GetOSName, bool All, bool NoLineBreak);

// The operating-system disk node of an array; 3 when none is found.
QMTL_Status QM_ApiArrayToOsDevice(QM_Core_Info* pCoreInfo, uint32_t ArrayNumber,
                                  char* pReturnOsDeviceName);

// The library's wait.
uint32_t SleepEx(uint32_t Milliseconds, bool Alertable);

// A fixed system path (/dev, /proc, /sys, /etc, /var/log) as this process reaches it:
// prefixed with $ZD_ROOT when that is set and not empty.
std::string ZD_RootPath(const char* path);

#endif
