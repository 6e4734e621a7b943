// The parsed manage command and the query listings printed from the configuration table.
#ifndef ZDADM_QUERY_H
#define ZDADM_QUERY_H

#include <cstdint>

#include "zdadm_config.h"

#define QM_COMMAND_MAX_DISKS 64
#define QM_COMMAND_MAX_ARRAYS 16
#define QM_COMMAND_MAX_CONTROLLERS 8
#define QM_COMMAND_MAX_SMART_LOGS 6

struct Command {
    QM_Config* qm;
    uint32_t CommandOption;
    char Label[32];
    uint32_t CacheFlag;
    uint32_t PriorityFlag;
    uint32_t VerboseFlag;
    uint32_t HelpFlag;
    uint32_t DiskCount;
    uint32_t DiskList[QM_COMMAND_MAX_DISKS];
    uint32_t ArrayCount;
    int32_t ArrayList[QM_COMMAND_MAX_ARRAYS];
    uint32_t ControllerCount;
    uint32_t ControllerList[QM_COMMAND_MAX_CONTROLLERS];
    uint32_t TaskFlag;
    uint32_t SmartLogNumber[QM_COMMAND_MAX_SMART_LOGS];
    uint32_t SmartLogCount;
    uint32_t AcousticMgt;
    uint32_t AdvPwrMgt;
    uint32_t SmartPoll;
    // Set by "-qa": every listing is printed, also of a kind the table holds none of.
    uint32_t AllFlag;
};

int Query(QM_Config& qm, Command& command);
int PrintControllerList(Command& command);
int PrintDiskList(Command& command);
int PrintArrayList(Command& command);

// Column texts.  Each writes into `text`, which holds at least 64 characters.
void GenCapacityString(uint64_t sectors, char* text);
void GenModelString(const char* model, char* text);
void GenSerialNumberString(const char* serial, char* text);
void GenDiskCacheString(const QM_Config& qm, int row, char* text);
void GetDiskString(const QM_Config& qm, int disk, char* text);
void GetDiskStateString(const QM_Config& qm, int disk, char* text);
const char* PortType(uint32_t code);
const char* PortSpeed(uint32_t code);
const char* ConvertDiskType(const char* type);
int ConvertPriority(uint32_t corePriority);

#endif
