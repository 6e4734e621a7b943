// The tool's own table of one core's configuration, parsed from the core configuration
// string, and the questions the modes ask of it.
#ifndef ZDADM_CONFIG_H
#define ZDADM_CONFIG_H

#include <cstdint>

#define QM_CONFIG_MAX_CONTROLLERS 4
#define QM_CONFIG_MAX_DISKS 33
#define QM_CONFIG_MAX_ARRAYS 32
#define QM_CONFIG_MAX_ELEMENTS 32
#define QM_CONFIG_MAX_SPARES 32
#define QM_CONFIG_STRING_SIZE 131072
#define QM_CONFIG_TOKEN_SIZE 120

struct QM_Controller {
    uint32_t Number;
    char Name[16];
    char BiosVersion[32];
    uint64_t SerialNumber;
    char BuildNumber[32];
    uint32_t PortCount;
    uint16_t VendorId;
    uint16_t DeviceId;
};

struct PhysicalDevice {
    char Type[8];
    char State[11];
    char Name[40];
    uint32_t CoreRoute;
    uint32_t DiskRoute;
    uint64_t Id;
    uint64_t Size;
    uint32_t Spare;
    uint32_t Features;
    uint64_t LargestSize;
    uint64_t TotalSize;
    char Private[64];
    char Model[64];
    char FirmwareRevision[32];
    uint32_t PortType;
    uint32_t Controller;
    uint32_t Channel;
};

struct LogicalElement {
    uint32_t CoreRoute;
    uint32_t LeRoute;
    uint64_t Id;
    uint64_t AOffset;
    uint64_t ASize;
    uint64_t DOffset;
    uint64_t DSize;
    char FailedState[32];
};

struct SpareDrive {
    uint32_t CoreRoute;
    uint32_t SpRoute;
    uint64_t Id;
};

struct LogicalDrive {
    char Name[32];
    uint32_t CoreRoute;
    uint32_t LdRoute;
    uint64_t Id;
    uint64_t Size;
    int32_t FirstCount;
    int32_t SecondCount;
    char CacheAttributes[4];
    char State[12];
    char RaidType[8];
    uint32_t GenerationNumber;
    char TF_St[19];
    char TF_Si[8];
    float TransformPercent;
    char TransformType[16];
    char TF_State[16];
    uint32_t DistributedSpareCount;
    uint32_t PreferredDrive;
    uint32_t TaskPriority;
    uint32_t Attributes;
    char Label[40];
    LogicalElement LE[QM_CONFIG_MAX_ELEMENTS];
    uint32_t SpareCount;
    SpareDrive SP[QM_CONFIG_MAX_SPARES];
    uint32_t AccessCount;
    uint64_t SourceArrayId;
    uint64_t DestinationArrayId;
};

struct LogicalDevice {
    int32_t LE_Count;
    LogicalDrive LD[2];
};

struct QM_Config {
    int32_t CTRL_Count;
    QM_Controller Controller[QM_CONFIG_MAX_CONTROLLERS];
    int32_t PD_Count;
    PhysicalDevice PD[QM_CONFIG_MAX_DISKS];
    int32_t LD_Count;
    LogicalDevice LA[QM_CONFIG_MAX_ARRAYS];
};

// Largest array size in MB that create, create-copy and transform may ask for.
extern uint32_t max_cap;
#define QM_DEFAULT_MAX_CAP 2097119u

// Reads the configuration of the core being served into `qm` (zeroed by the caller).
int QM_GetCoreConfigString(QM_Config& qm);
// Parses one core configuration string into `qm` (zeroed by the caller): 1, or 0 after
// printing why, with the table filled as far as the parse got.
int QM_ParseCoreConfigString(QM_Config& qm, const char* text);

// Tokenizer over the text being parsed.
enum NextTokenResult { QM_TOKEN_NONE, QM_TOKEN_OK, QM_TOKEN_TOO_LONG };
NextTokenResult NextToken(const char* text, uint32_t* position, char* token);

// Number of elements of a drive that lie in its table, whatever its counts say.
int ElementCount(const LogicalDrive& drive);

int IsArrayValid(const QM_Config& qm, int array);
int IdToOffset(const QM_Config& qm, uint64_t id);
int IsDiskValidNoCheckInitialized(const QM_Config& qm, int disk);
int IsDiskValid(const QM_Config& qm, int disk);
int AreDisksValid(const QM_Config& qm, const uint32_t* list, int count);
int InArray(const QM_Config& qm, int array, int disk);
int IsFailedDisk(const QM_Config& qm, int array, int disk);
int IsSpareFor(const QM_Config& qm, int array, int disk);
int IsGlobalSpare(const QM_Config& qm, int disk);
int IsTaskActive(const QM_Config& qm, int array);
int IsCheckActive(const QM_Config& qm, int array);
int IsBitmapCheckActive(const QM_Config& qm, int array);
int IsArrayHidden(const QM_Config& qm, int array);
int IsRedundantType(const QM_Config& qm, int array);
int DedicatedSpareType(const char* type);
int DistributedSpareType(const char* type);
int IsArrayOffline(const QM_Config& qm, int array);
int IsNormalState(const QM_Config& qm, int array);

#endif
