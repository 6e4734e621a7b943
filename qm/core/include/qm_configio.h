// The configuration I/O protocol as it travels over a core's configuration device: the
// command block (`QM_CfgWrite`) with its head, the write and read command codes, every
// write payload and read parameter, and the answers the dispatcher builds itself
// (statistics, debug-trace state and entries).  The core, the hardware layer and the
// management library all read these declarations; nothing else declares them.
//
// Little-endian, fixed width, no pointers.  64-bit fields sit on 4-byte boundaries
// (pack 4): never take the address of one.  Records that end in a device list are
// declared with one entry; the list runs on for its count.
#ifndef QM_CONFIGIO_H
#define QM_CONFIGIO_H

#include <cstddef>
#include <cstdint>

#include "qm_deviceid.h"

// ---- framing ---------------------------------------------------------------------------

constexpr uint32_t QM_CONFIG_GET_CONFIG_HANDLE = 0;   // block read for a channel id
// Same value as sizeof(QM_CfgWrite), which an assertion further down enforces. In 512-byte blocks
// it is 2.
constexpr uint32_t QM_CONFIG_READ_SIZE_1K = 1024;     // ordinary command block, channel-id read
constexpr uint32_t QM_CONFIG_READ_SIZE_8K = 8192;     // staging write of every read
// Upper bound of a command block, 16 sectors. It limits the device lists: a create payload starts
// at block byte 32 and its list 152 bytes later, so 8192 - 32 - 152 = 8008 bytes remain, enough
// for 500 identifiers of 16 bytes.
constexpr uint32_t QM_CONFIG_COMMAND_MAX_SIZE = 8192;
constexpr uint32_t QM_CONFIG_BUFFER_SIZE = 8192;
constexpr uint32_t QM_CONFIG_BLOCK_SIZE = 512;        // block number = byte offset / 512
constexpr uint32_t QM_API_MAJOR_VERSION = 2;
constexpr uint32_t QM_API_MINOR_VERSION = 1;
// Sum of the head fields of QM_CfgWrite: 4 + 4 + 8 + 4 + 4 + 4 + 4 = 32. A new head field would
// move every payload, so the assertion on WritePartOfRead ties the struct to this value.
constexpr uint32_t QM_CFG_WRITE_HEAD_SIZE = 32;       // payload offset in every block
// 1024 - 32. Change it together with the head size, or QM_CfgWrite no longer comes out at 1024
// bytes and the build stops.
constexpr uint32_t QM_CFG_WRITE_PAYLOAD_SIZE = 992;   // payload room of a 1024-byte block
// A frame block is 1024 bytes of command block plus 4096 bytes of firmware data, ten sectors in
// all. 4096 is therefore the most a single frame can carry.
constexpr uint32_t QM_FIRMWARE_FRAME_BLOCK_SIZE = 5120;
constexpr uint32_t QM_FIRMWARE_FRAME_DATA_START = 1024;

// The numbers travel in the Command word of the head and choose the payload that the receiver
// reads, so an existing value must keep its meaning. A new command takes the end marker's number
// and the marker moves up by one. Read commands start at 4096, which leaves the two sets disjoint.
enum QM_ConfigWriteCommand : uint32_t {
    // Stages a read rather than changing anything itself: the payload names a QM_ConfigReadCommand
    // and carries that command's parameters, and the answer is fetched by a later read.
    QM_CMD_WRITE_PART_OF_READ = 1,
    QM_CMD_CREATE = 2,
    QM_CMD_DELETE = 3,
    QM_CMD_INITIALIZE = 4,
    QM_CMD_UPDATE_USER_MSG_INDEX = 5,
    QM_CMD_UPDATE_TRACE_INFO_INDEX = 6,
    // The real operation is a second code in the payload's ManageCommand, taken from
    // QM_ManageArrayCommand.
    QM_CMD_MANAGE = 7,
    QM_CMD_TRANSFORM = 8,
    QM_CMD_INJECT_ERROR = 9,
    QM_CMD_DRIVE_LETTER = 10,
    QM_CMD_SET_GLOBAL_CACHE = 11,
    QM_CMD_SET_FORCE_ERROR = 12,
    QM_CMD_SET_FORCE_BBR_ERROR = 13,
    QM_CMD_SPLIT = 14,
    QM_CMD_ACCEPT_CONFIG_CHANGES = 15,
    QM_CMD_RESCAN = 16,
    QM_CMD_OFFLINE = 17,
    QM_CMD_TOSS_UNFLUSH_LOGS = 18,
    QM_CMD_DEBUG_TRACE_START = 19,
    QM_CMD_DEBUG_TRACE_STOP = 20,
    QM_CMD_DEBUG_TRACE_RESET_NEXT = 21,
    QM_CMD_DEBUG_TRACE_RESET_TRACE = 22,
    QM_CMD_DEBUG_DUMP_MEMORY_USERS = 23,
    QM_CMD_SHARED_RESERVE = 24,
    QM_CMD_SHARED_RELEASE = 25,
    QM_CMD_SHARED_FORCE_RELEASE = 26,
    QM_CMD_SHARED_CLR_CHECK_DEVICE = 27,
    QM_CMD_SET_VARIABLE = 28,
    // As with QM_CMD_MANAGE, the payload holds a second code, here from
    // QM_ManagePhysicalDeviceCommand.
    QM_CMD_MANAGE_PHYSICAL_DEVICE = 29,
    QM_CMD_SHUTDOWN_ARRAYS = 30,
    // The sequence skips 31. Values are assigned explicitly so that a gap does not shift the
    // commands behind it.
    QM_CMD_SET_FORCE_MEM_ERROR = 32,
    QM_CMD_RESTART_ALL_PORTS = 33,
    // The payload's TaskCommand holds the second code, from QM_TaskControlDeviceCommand.
    QM_CMD_CONTROL_TASK = 34,
    QM_CMD_COPY = 35,
    QM_CMD_COMMIT_PREVIOUS_CONFIG = 36,
    QM_CMD_UPDATE_FIRMWARE = 37,
    QM_CMD_RETURN_BUFFER = 38,
    QM_CMD_SEND_MESSAGE = 39,
    QM_CMD_SWAPLOGICALDEVICES = 40,
    QM_CMD_CHECK_PCI_ID = 41,
    QM_CMD_WRITE_LAST = 42,  // end marker, not a command
};

// These codes do not go into the head of a command block. The head says QM_CMD_WRITE_PART_OF_READ
// and the read code is the first word of its payload, at block byte 32, with the parameters from
// byte 36.
enum QM_ConfigReadCommand : uint32_t {
    QM_CMD_GET_CONFIG_INFO = 4096,
    QM_CMD_GET_BATTERY_INFO = 4097,
    QM_CMD_GET_USER_MESSAGES = 4098,
    QM_CMD_GET_CORE_STRING = 4099,
    QM_CMD_GET_TRACE_INFO = 4100,
    QM_CMD_GET_DUMP_DATA = 4101,
    QM_CMD_GET_META_DATA = 4102,
    QM_CMD_GET_STATS = 4103,
    QM_CMD_GET_STATS_CLEAR = 4104,
    QM_CMD_GET_FORCE_ERROR = 4105,
    QM_CMD_GET_FORCE_BBR_ERROR = 4106,
    QM_CMD_GET_CONFIG_CHANGES = 4107,
    QM_CMD_GET_TRANSFORM_INFO = 4108,
    // Takes the same parameter layout as QM_CMD_CREATE, so a caller can fill one record, ask about
    // it and then send it as the create payload.
    QM_CMD_GET_CREATE_INFO = 4109,
    QM_CMD_DEBUG_TRACE_GET_STATE = 4110,
    QM_CMD_DEBUG_TRACE_GET_NEXT = 4111,
    QM_CMD_GET_VARIABLES = 4112,
    // Holds number 4113 so that the commands behind it keep their values.
    QM_CMD_GET_OBSOLETE_1 = 4113,
    QM_CMD_GET_FORCE_MEM_ERROR = 4114,
    QM_CMD_GET_BUFFER_DATA = 4115,
    QM_CMD_GET_SMARTLOG_DATA = 4116,
    QM_CMD_READ_CONTROLLER_FIRMWARE = 4117,
    QM_CMD_READ_LAST = 4118,  // end marker, not a command
};

// ---- payload enumerations and flags ------------------------------------------------------

constexpr uint32_t QM_CW_MAX_SPARE_DEVICES = 4;

// Flags of the create payload (and QM_CMD_FLAG_AUTO_PROTECT of create and transform).
constexpr uint32_t QM_CMD_FLAG_AUTO_PROTECT = 0x1;
// The create flags are single bits and can be combined with OR: an instant, hidden array is 0x1000
// | 0x8000 = 0x9000.
constexpr uint32_t QM_CREATE_INSTANTLY = 0x1000;
constexpr uint32_t QM_CREATE_GET_INFO = 0x2000;
constexpr uint32_t QM_CREATE_SKIP_CLEAR_OLD_PARTITION = 0x4000;
constexpr uint32_t QM_CREATE_HIDDEN = 0x8000;
constexpr uint32_t QM_CREATE_ZERO = 0x10000;
// Bit 20, clear of the caller's create flags, so setting it leaves the bits already in the Flags
// word readable.
constexpr uint32_t QM_CMD_FLAG_GET_TRANSFORM_INFO = 0x100000;  // set by the core for the information read
constexpr uint32_t QM_MANAGE_CHECK_STOP = 0x10000000;        // with the two check commands
// Shares the value 0x1 with QM_CMD_FLAG_AUTO_PROTECT. The two do not clash because this one
// belongs to the Flags word of the copy payload; a flag has a meaning only together with its
// payload.
constexpr uint32_t QM_COPY_REMOVE_LINK_ON_COMPLETED = 0x1;

// The second-level codes use separate number ranges: 16384 to 16412 for disks, 24576 to 24579 for
// tasks and 31904 to 31917 for arrays. A code put into the wrong payload therefore never equals a
// valid code of that payload.
enum QM_TaskControlDeviceCommand : uint32_t {
    QM_TASK_CMD_PAUSE = 24576,
    QM_TASK_CMD_RESUME = 24577,
    QM_TASK_CMD_DELETE = 24578,
    QM_TASK_CMD_NOT_SUPPORT = 24579,  // end marker
};

// Goes into ManageCommand of QM_CW_ManageLogicalDevice. The array acted on is that payload's
// LogicalDevice, while disks such as spares have their place in the device list behind it.
enum QM_ManageArrayCommand : uint32_t {
    QM_CHECK_REDUNDANCY = 31904,
    QM_CREATE_REDUNDANCY = 31905,
    QM_ASSIGN_SPARE = 31906,
    QM_DEASSIGN_SPARE = 31907,
    QM_ASSIGN_GLOBAL_SPARE = 31908,
    QM_DEASSIGN_GLOBAL_SPARE = 31909,
    QM_RECOVER = 31910,
    QM_CHECK_BITMAP_REDUNDANCY = 31911,
    QM_SET_CACHE = 31912,
    QM_SET_PREFER_ELEMENT = 31913,
    QM_SET_TASK_PRIORITY = 31914,
    QM_SET_ATTRIBUTE = 31915,
    QM_SET_DEVICE_PRIVATE = 31916,
    QM_DEASSIGN_ALL_SPARES = 31917,
};

// Goes into ErrorType of QM_CW_InjectError, next to the disk, a block number and a count.
enum QM_InjectErrorType : uint32_t {
    QM_IET_NOT_ACTIVE = 0,
    QM_IET_FAIL_ALL = 1,
    QM_IET_FAIL_ALL_READS = 2,
    QM_IET_FAIL_ALL_WRITES = 3,
    QM_IET_STOP_FAILURES = 4,
    QM_IET_FAIL_ALL_UNTIL_FORCEBBR = 5,
    QM_IET_DEVICE_NOT_FOUND = 6,
    QM_IET_SMART_FAIL = 7,
};

enum QM_ManagePhysicalDeviceCommand : uint32_t {
    QM_ENABLE_WRITE_CACHE = 16384,
    QM_DISABLE_WRITE_CACHE = 16385,
    QM_ENABLE_READ_LOOK_AHEAD = 16386,
    QM_DISABLE_READ_LOOK_AHEAD = 16387,
    QM_FLUSH_CACHE = 16388,
    QM_LED_ON = 16389,
    QM_LED_OFF = 16390,
    QM_ACTIVITY_ON = 16391,
    QM_ACTIVITY_OFF = 16392,
    QM_ADV_PWR_MGT_ON = 16393,
    QM_ADV_PWR_MGT_OFF = 16394,
    QM_ACOUSTIC_MGT_ON = 16395,
    QM_ACOUSTIC_MGT_OFF = 16396,
    QM_LINK_RESET = 16397,
    // The seven log codes are consecutive, so a code minus this one gives the log index: 16401 -
    // 16398 = 3. Keep them contiguous and in order.
    QM_READ_SMARTLOG_0 = 16398,
    QM_READ_SMARTLOG_1 = 16399,
    QM_READ_SMARTLOG_2 = 16400,
    QM_READ_SMARTLOG_3 = 16401,
    QM_READ_SMARTLOG_4 = 16402,
    QM_READ_SMARTLOG_5 = 16403,
    QM_READ_SMARTLOG_6 = 16404,
    // The four test codes are consecutive as well, with the test index being the code minus 16405.
    QM_RUN_SMART_TEST_0 = 16405,
    QM_RUN_SMART_TEST_1 = 16406,
    QM_RUN_SMART_TEST_2 = 16407,
    QM_RUN_SMART_TEST_3 = 16408,
    QM_READ_AAM_DATA = 16409,
    QM_READ_APM_DATA = 16410,
    QM_SMART_ON = 16411,
    QM_SMART_OFF = 16412,
};

#pragma pack(push, 4)

// ---- write payloads (offsets from the payload start, block byte 32) ---------------------

struct QM_CW_InitializePhysicalDevice {
    uint32_t All;  // every disk of the core
    // Number of valid entries in DeviceList. The declared array bound of 1 says nothing about it.
    uint32_t PhysicalDeviceCount;
    uint32_t ClearMetadataOnly;
    // With n devices the payload takes 12 + 16 * n bytes, for example 60 for three. Compute it
    // from the offset of the list, not as sizeof plus (n - 1) entries: with a count of 0 the
    // unsigned subtraction would wrap.
    QM_DeviceIdentifier_LE DeviceList[1];
};
// The size and offset assertions pin the wire layout. If one fires after an edit, the edit has
// changed the protocol for every side that includes this header; adjusting the number only hides
// that.
static_assert(sizeof(QM_CW_InitializePhysicalDevice) == 28);
static_assert(offsetof(QM_CW_InitializePhysicalDevice, DeviceList) == 12);

// Payload of QM_CMD_CREATE and read parameter of QM_CMD_GET_CREATE_INFO.
struct QM_WpGetCreateInfo {
    uint32_t RaidType;  // QM_LogicalDeviceTypes
    uint32_t DeviceCount;
    // The spare list is a fixed array of four directly in front of DeviceList, so a larger count
    // would run into the member disks: 88 + 4 * 16 = 152. Unused slots still take up their space.
    uint32_t SpareDeviceCount;  // at most QM_CW_MAX_SPARE_DEVICES
    uint32_t CacheFlags;
    uint32_t Flags;
    // Lies at offset 20, which is not a multiple of 8. Without pack 4 the compiler would insert
    // padding here and move every later field by 4 bytes.
    uint64_t SizeInMegabytes;
    uint64_t PreferDeviceID;
    uint32_t FirstCount;
    uint32_t SecondCount;
    uint32_t DistributedSpare;
    uint32_t PreferReadElement;
    uint32_t TaskPriority;
    uint8_t DevicePrivate[32];
    QM_DeviceIdentifier_LE SpareDeviceList[QM_CW_MAX_SPARE_DEVICES];
    // An ordinary 1024-byte block has room for (992 - 152) / 16 = 52 devices. A longer list needs
    // a larger block, still in whole sectors.
    QM_DeviceIdentifier_LE DeviceList[1];
};
using QM_CW_CreateLogicalDevice = QM_WpGetCreateInfo;
// 152 bytes of fixed fields plus one 16-byte identifier. As the largest read parameter record it
// also sets QM_READ_PARAMETERS_SIZE, so growing it means raising that constant too.
static_assert(sizeof(QM_WpGetCreateInfo) == 168);
static_assert(offsetof(QM_WpGetCreateInfo, CacheFlags) == 12);
static_assert(offsetof(QM_WpGetCreateInfo, Flags) == 16);
static_assert(offsetof(QM_WpGetCreateInfo, SizeInMegabytes) == 20);
static_assert(offsetof(QM_WpGetCreateInfo, PreferDeviceID) == 28);
static_assert(offsetof(QM_WpGetCreateInfo, FirstCount) == 36);
static_assert(offsetof(QM_WpGetCreateInfo, SecondCount) == 40);
static_assert(offsetof(QM_WpGetCreateInfo, DistributedSpare) == 44);
static_assert(offsetof(QM_WpGetCreateInfo, PreferReadElement) == 48);
static_assert(offsetof(QM_WpGetCreateInfo, TaskPriority) == 52);
static_assert(offsetof(QM_WpGetCreateInfo, DevicePrivate) == 56);
static_assert(offsetof(QM_WpGetCreateInfo, SpareDeviceList) == 88);
static_assert(offsetof(QM_WpGetCreateInfo, DeviceList) == 152);

struct QM_CW_DeleteLogicalDevice {
    uint32_t All;
    uint32_t DeviceCount;
    // Starts at payload byte 8, which leaves room for (992 - 8) / 16 = 61 arrays in a 1024-byte
    // block.
    QM_DeviceIdentifier_LE DeviceList[1];
};
static_assert(sizeof(QM_CW_DeleteLogicalDevice) == 24);
static_assert(offsetof(QM_CW_DeleteLogicalDevice, DeviceList) == 8);

struct QM_CW_SwapLogicalDevices {
    // Exactly two identifiers, so unlike the list payloads this one carries no count.
    QM_DeviceIdentifier_LE DevicesToSwap[2];
};
static_assert(sizeof(QM_CW_SwapLogicalDevices) == 32);

struct QM_CW_TaskControlLogicalDevice {
    // Says what to do with the tasks; the target is either the All word or the counted list that
    // follows.
    uint32_t TaskCommand;  // QM_TaskControlDeviceCommand
    uint32_t All;
    uint32_t DeviceCount;
    QM_DeviceIdentifier_LE DeviceList[1];
};
static_assert(sizeof(QM_CW_TaskControlLogicalDevice) == 28);
static_assert(offsetof(QM_CW_TaskControlLogicalDevice, DeviceList) == 12);

struct QM_CW_SplitLogicalDevice {
    uint32_t RaidType;
    // The array being split. The identifier is a 16-byte record, so the next field starts at 20;
    // DeviceList further down is a separate, counted list.
    QM_DeviceIdentifier_LE LogicalDevice;
    uint32_t DeviceCount;
    uint32_t FirstCount;
    uint32_t SecondCount;
    uint32_t HideFlag;
    QM_DeviceIdentifier_LE DeviceList[1];
};
static_assert(sizeof(QM_CW_SplitLogicalDevice) == 52);
static_assert(offsetof(QM_CW_SplitLogicalDevice, LogicalDevice) == 4);
static_assert(offsetof(QM_CW_SplitLogicalDevice, DeviceCount) == 20);
static_assert(offsetof(QM_CW_SplitLogicalDevice, HideFlag) == 32);
static_assert(offsetof(QM_CW_SplitLogicalDevice, DeviceList) == 36);

struct QM_CW_OfflineLogicalDevice {
    uint32_t DeviceCount;
    QM_DeviceIdentifier_LE DeviceList[1];
};
static_assert(sizeof(QM_CW_OfflineLogicalDevice) == 20);
static_assert(offsetof(QM_CW_OfflineLogicalDevice, DeviceList) == 4);

struct QM_CW_ManageLogicalDevice {
    // Selects the operation and with it which of the remaining fields carry meaning, since one
    // layout serves every code of QM_ManageArrayCommand.
    uint32_t ManageCommand;  // QM_ManageArrayCommand
    QM_DeviceIdentifier_LE LogicalDevice;
    uint32_t DeviceCount;
    uint32_t Flags;
    uint8_t DevicePrivate[32];
    // Begins at payload byte 60, so a 1024-byte block takes (992 - 60) / 16 = 58 devices.
    QM_DeviceIdentifier_LE DeviceList[1];
};
static_assert(sizeof(QM_CW_ManageLogicalDevice) == 76);
static_assert(offsetof(QM_CW_ManageLogicalDevice, LogicalDevice) == 4);
static_assert(offsetof(QM_CW_ManageLogicalDevice, DeviceCount) == 20);
static_assert(offsetof(QM_CW_ManageLogicalDevice, Flags) == 24);
static_assert(offsetof(QM_CW_ManageLogicalDevice, DevicePrivate) == 28);
static_assert(offsetof(QM_CW_ManageLogicalDevice, DeviceList) == 60);

// Payload of QM_CMD_TRANSFORM and read parameter of QM_CMD_GET_TRANSFORM_INFO.
struct QM_WpGetTransformInfo {
    // Resembles the create record but has no CacheFlags, PreferDeviceID or DevicePrivate and adds
    // LogicalDevice, so the offsets differ. SizeInMegabytes is at 32 here and at 20 there: the two
    // records must not be cast into each other.
    uint32_t RaidType;
    QM_DeviceIdentifier_LE LogicalDevice;
    uint32_t DeviceCount;
    uint32_t SpareDeviceCount;
    uint32_t Flags;
    uint64_t SizeInMegabytes;
    uint32_t FirstCount;
    uint32_t SecondCount;
    uint32_t DistributedSpare;
    uint32_t PreferReadElement;
    uint32_t TaskPriority;
    // The same fixed four slots as in the create record, from 60 to 124, where the member list
    // begins. SpareDeviceCount must not exceed four.
    QM_DeviceIdentifier_LE SpareDeviceList[QM_CW_MAX_SPARE_DEVICES];
    QM_DeviceIdentifier_LE DeviceList[1];
};
using QM_CW_TransformLogicalDevice = QM_WpGetTransformInfo;
static_assert(sizeof(QM_WpGetTransformInfo) == 140);
static_assert(offsetof(QM_WpGetTransformInfo, LogicalDevice) == 4);
static_assert(offsetof(QM_WpGetTransformInfo, DeviceCount) == 20);
static_assert(offsetof(QM_WpGetTransformInfo, SpareDeviceCount) == 24);
static_assert(offsetof(QM_WpGetTransformInfo, Flags) == 28);
static_assert(offsetof(QM_WpGetTransformInfo, SizeInMegabytes) == 32);
static_assert(offsetof(QM_WpGetTransformInfo, FirstCount) == 40);
static_assert(offsetof(QM_WpGetTransformInfo, TaskPriority) == 56);
static_assert(offsetof(QM_WpGetTransformInfo, SpareDeviceList) == 60);
static_assert(offsetof(QM_WpGetTransformInfo, DeviceList) == 124);

struct QM_CW_CopyLogicalDevice {
    QM_DeviceIdentifier_LE SrcLogicalDevice;
    QM_DeviceIdentifier_LE DstLogicalDevice;
    // Start and length are in sectors and 64 bits wide, so they need no conversion to bytes and
    // are not limited to 32-bit sector numbers.
    uint64_t CopySectorStart;
    uint64_t CopySizeInSectors;
    uint32_t Flags;  // QM_COPY_REMOVE_LINK_ON_COMPLETED
    uint32_t TaskPriority;
};
static_assert(sizeof(QM_CW_CopyLogicalDevice) == 56);
static_assert(offsetof(QM_CW_CopyLogicalDevice, DstLogicalDevice) == 16);
static_assert(offsetof(QM_CW_CopyLogicalDevice, CopySectorStart) == 32);
static_assert(offsetof(QM_CW_CopyLogicalDevice, CopySizeInSectors) == 40);
static_assert(offsetof(QM_CW_CopyLogicalDevice, Flags) == 48);
static_assert(offsetof(QM_CW_CopyLogicalDevice, TaskPriority) == 52);

struct QM_CW_InjectError {
    // A 4-byte handle, not the 16-byte identifier that the device lists use, as the next field's
    // offset of 4 shows.
    QM_Handle_LE Device;  // the disk
    uint32_t ErrorType;   // QM_InjectErrorType
    uint32_t DiskBlockNumber;
    uint32_t ErrorCount;
};
static_assert(sizeof(QM_CW_InjectError) == 16);
static_assert(offsetof(QM_CW_InjectError, ErrorType) == 4);
static_assert(offsetof(QM_CW_InjectError, DiskBlockNumber) == 8);
static_assert(offsetof(QM_CW_InjectError, ErrorCount) == 12);

struct QM_CW_DriveLetter {
    uint64_t Id;  // the array's 64-bit id
    uint32_t Flag;
    // Widened to 32 bits so that the record keeps to whole words and needs no padding.
    uint32_t DriveLetter;  // 8-bit letter, zero-extended
    uint32_t ArraySize;
};
static_assert(sizeof(QM_CW_DriveLetter) == 20);
static_assert(offsetof(QM_CW_DriveLetter, Flag) == 8);
static_assert(offsetof(QM_CW_DriveLetter, DriveLetter) == 12);
static_assert(offsetof(QM_CW_DriveLetter, ArraySize) == 16);

struct QM_CW_UpdateMessageIndex {
    uint32_t IndexStartForRead;
};
static_assert(sizeof(QM_CW_UpdateMessageIndex) == 4);

// Commands 12, 13 and 32.
struct QM_CW_ForceError {
    // The three force-error commands share this layout and are told apart only by the command
    // number in the head.
    uint32_t ErrorId;  // entry of the core's fault table
    uint32_t ErrorCount;
    uint32_t DeviceCount;
    QM_DeviceIdentifier_LE DeviceList[1];
};
static_assert(sizeof(QM_CW_ForceError) == 28);
static_assert(offsetof(QM_CW_ForceError, DeviceList) == 12);

// Commands 19 to 22: the command number travels in the head; this word stays 0.
struct QM_CW_DebugTraceCommand {
    // Gives the trace commands a payload of their own in the union although they carry no data;
    // the receiver has to look at the head to tell start, stop and the resets apart.
    uint32_t Command;
};
static_assert(sizeof(QM_CW_DebugTraceCommand) == 4);

struct QM_DumpMemoryUsers {
    uint32_t Command;
};
static_assert(sizeof(QM_DumpMemoryUsers) == 4);

// Commands 24 to 27 (served by no core).
struct QM_CW_SharedReserve {
    // The four shared-device payloads all begin with the array, so its identifier is at payload
    // byte 0 in each of them.
    QM_DeviceIdentifier_LE LogicalDevice;
    uint32_t Permanent;
};
static_assert(sizeof(QM_CW_SharedReserve) == 20);
struct QM_CW_SharedRelease {
    QM_DeviceIdentifier_LE LogicalDevice;
};
static_assert(sizeof(QM_CW_SharedRelease) == 16);
struct QM_CW_SharedForceRelease {
    QM_DeviceIdentifier_LE LogicalDevice;
    uint32_t ReleaseAll;
};
static_assert(sizeof(QM_CW_SharedForceRelease) == 20);
struct QM_CW_SharedClrCheckDevice {
    QM_DeviceIdentifier_LE LogicalDevice;
};
static_assert(sizeof(QM_CW_SharedClrCheckDevice) == 16);

struct QM_CW_SetVariable {
    uint32_t Address;
    uint32_t Data;
};
static_assert(sizeof(QM_CW_SetVariable) == 8);

struct QM_SetGlobalCache {
    // The three words are independent fields, not bits of one flags word, so a sender must fill in
    // all of them.
    uint32_t FlushCache;
    uint32_t ShutdownCache;
    uint32_t EnableCache;
};
static_assert(sizeof(QM_SetGlobalCache) == 12);

struct QM_CW_ManagePhysicalDevice {
    uint32_t ManageCommand;  // QM_ManagePhysicalDeviceCommand
    uint32_t PhysicalDeviceCount;
    QM_DeviceIdentifier_LE DeviceList[1];
};
static_assert(sizeof(QM_CW_ManagePhysicalDevice) == 24);
static_assert(offsetof(QM_CW_ManagePhysicalDevice, DeviceList) == 8);

struct QM_CW_CommitPreviousConfig {
    uint32_t GenerationNumber;  // of the earlier configuration to make current
};
static_assert(sizeof(QM_CW_CommitPreviousConfig) == 4);

struct QM_CW_SendMessage {
    uint32_t MessageID;
    // Eight separate 32-bit words rather than an array; they lie in order from offset 4 to 32 and
    // match the number of parameters in a stored user message.
    uint32_t Param1, Param2, Param3, Param4, Param5, Param6, Param7, Param8;
};
static_assert(sizeof(QM_CW_SendMessage) == 36);
static_assert(offsetof(QM_CW_SendMessage, Param8) == 32);

// One firmware frame (5120-byte block, frame data from block byte DataStart = 1024).
struct QM_CW_UpdateFirmware {
    // A chunk travels as several frames, each with this full record. A 10000-byte chunk in full
    // frames has SizeInBytes 10000 and TotalSequence 3; FrameSizeInBytes is 4096, 4096 and 1808
    // for SequenceNumber 1, 2 and 3, and StartUpdate is non-zero only in the third.
    uint64_t ControllerSerialNumber;
    uint32_t ProductID;
    uint32_t SizeInBytes;       // bytes of the chunk
    uint32_t FrameSizeInBytes;  // bytes of data in this frame
    // Belongs to the chunk, not to the frame, so it does not advance from one frame to the next.
    uint32_t OffsetInBytes;     // flash offset of the chunk
    uint32_t TotalSequence;     // frames of the chunk
    uint32_t SequenceNumber;    // 1-based
    // Counted from the start of the command block, not of the payload. This record ends at block
    // byte 32 + 52 = 84, so there is a gap before the data at 1024.
    uint32_t DataStart;         // offset of the frame data in the command block
    uint32_t StartUpdate;       // non-zero on the chunk's last frame
    // Covers the joined frames, so it can be compared only once the last frame has arrived; it
    // says nothing about a single frame.
    uint32_t Crc32;             // of the whole chunk
    uint32_t VendorID;
    uint32_t DeviceID;
};
static_assert(sizeof(QM_CW_UpdateFirmware) == 52);
static_assert(offsetof(QM_CW_UpdateFirmware, ProductID) == 8);
static_assert(offsetof(QM_CW_UpdateFirmware, SizeInBytes) == 12);
static_assert(offsetof(QM_CW_UpdateFirmware, FrameSizeInBytes) == 16);
static_assert(offsetof(QM_CW_UpdateFirmware, OffsetInBytes) == 20);
static_assert(offsetof(QM_CW_UpdateFirmware, TotalSequence) == 24);
static_assert(offsetof(QM_CW_UpdateFirmware, SequenceNumber) == 28);
static_assert(offsetof(QM_CW_UpdateFirmware, DataStart) == 32);
static_assert(offsetof(QM_CW_UpdateFirmware, StartUpdate) == 36);
static_assert(offsetof(QM_CW_UpdateFirmware, Crc32) == 40);
static_assert(offsetof(QM_CW_UpdateFirmware, VendorID) == 44);
static_assert(offsetof(QM_CW_UpdateFirmware, DeviceID) == 48);

struct QM_CW_CheckControllerPCIID {
    // Identifies the controller meant, as in the firmware record, where the serial number also
    // comes first.
    uint64_t ControllerSerialNumber;
    uint32_t VendorID;
    uint32_t DeviceID;
};
static_assert(sizeof(QM_CW_CheckControllerPCIID) == 16);
static_assert(offsetof(QM_CW_CheckControllerPCIID, VendorID) == 8);
static_assert(offsetof(QM_CW_CheckControllerPCIID, DeviceID) == 12);

// ---- read parameters (block byte 36, behind the staged read command) ---------------------

struct QM_WpGetConfigInfo {
    uint32_t PreviousConfiguration;  // generation number; 0 = the current configuration
};
struct QM_WpGetMessageInfo {
    // The same single word as in QM_CW_UpdateMessageIndex, but here it is a read parameter and so
    // sits at block byte 36 instead of 32.
    uint32_t IndexStartForRead;
};
struct QM_WpGetStrings {
    uint32_t StringAddress;
};
struct QM_WpReadControllerFirmware {
    // The 8-byte serial number starts at block byte 36, again only 4-byte aligned: copy it out
    // instead of pointing at it.
    uint64_t ControllerSerialNumber;
    uint32_t ProductID;  // not used
    uint32_t SizeInBytes;
    uint32_t OffsetInBytes;  // flash offset
};
static_assert(sizeof(QM_WpReadControllerFirmware) == 20);
static_assert(offsetof(QM_WpReadControllerFirmware, SizeInBytes) == 12);
static_assert(offsetof(QM_WpReadControllerFirmware, OffsetInBytes) == 16);

// Size of QM_WpGetCreateInfo with its one declared device. It reserves the same room for every
// read parameter, however small.
constexpr uint32_t QM_READ_PARAMETERS_SIZE = 168;

// Payload of QM_CMD_WRITE_PART_OF_READ: the read to stage and its parameters.
struct QM_CW_CfgWritePartOfRead {
    // Decides which union member is valid. Pack 4 lets the union start right behind this word at
    // 4; the 64-bit fields inside it would otherwise push it to 8.
    uint32_t Command;  // QM_ConfigReadCommand
    union {
        QM_WpGetConfigInfo GetConfigInfo;
        QM_WpGetMessageInfo GetMessageInfo;
        QM_WpGetTransformInfo GetTransformInfo;
        QM_WpGetCreateInfo GetCreateInfo;
        QM_WpGetStrings GetStrings;
        QM_WpReadControllerFirmware ReadControllerFirmware;
        // Raw view of the parameters, for code that moves them without knowing the command.
        uint8_t ReadParameterBytes[QM_READ_PARAMETERS_SIZE];
    };
};
static_assert(sizeof(QM_CW_CfgWritePartOfRead) == 172);
static_assert(offsetof(QM_CW_CfgWritePartOfRead, GetConfigInfo) == 4);

// ---- the command block -------------------------------------------------------------------

// Written with WRITE(10) at block number = the writer's channel id; always a whole number of
// 512-byte sectors (1024 for most commands, more where a payload needs it).
struct QM_CfgWrite {
    // Has to be looked at before the union, since nothing in a payload says which kind it is.
    uint32_t Command;  // QM_ConfigWriteCommand
    // The id that a read of block 0 handed out. The same number is the block number the command is
    // written to, which connects the write with its channel.
    uint32_t ChannelID;
    // Lets the receiver see which configuration the writer based its request on. At offset 8 it is
    // naturally aligned within the block.
    uint64_t GenerationNumber;  // of the configuration the writer last read
    uint32_t SyncCommand;       // non-zero: the writer waits for the started task
    uint32_t ConfigWriteSizeInBytes;
    uint32_t MajorVersion;  // QM_API_MAJOR_VERSION
    uint32_t MinorVersion;  // QM_API_MINOR_VERSION
    // The members overlap from block byte 32, so fill in one only. Those that end in a device list
    // may run past their declared size, up to the end of the block that is actually sent.
    union {
        QM_CW_CfgWritePartOfRead WritePartOfRead;
        QM_CW_InitializePhysicalDevice InitializeDevice;
        QM_WpGetCreateInfo CreateLogicalDevice;
        QM_CW_DeleteLogicalDevice DeleteLogicalDevice;
        QM_CW_SwapLogicalDevices SwapLogicalDevices;
        QM_CW_TaskControlLogicalDevice TaskControlLogicalDevice;
        QM_CW_SplitLogicalDevice SplitLogicalDevice;
        QM_CW_OfflineLogicalDevice OfflineLogicalDevice;
        QM_CW_ManageLogicalDevice ManageLogicalDevice;
        QM_WpGetTransformInfo TransformLogicalDevice;
        QM_CW_CopyLogicalDevice CopyLogicalDevice;
        QM_CW_InjectError InjectError;
        QM_CW_DriveLetter DriveLetter;
        QM_CW_UpdateMessageIndex UpdateMessageIndex;
        QM_CW_ForceError ForceError;
        QM_CW_DebugTraceCommand DebugTraceCommand;
        QM_CW_SharedReserve SharedReserve;
        QM_CW_SharedRelease SharedRelease;
        QM_CW_SharedForceRelease SharedForceRelease;
        QM_CW_SharedClrCheckDevice SharedClrCheckDevice;
        QM_CW_SetVariable SetVariable;
        QM_CW_ManagePhysicalDevice ManagePhysicalDevice;
        QM_CW_CommitPreviousConfig CommitPreviousConfig;
        QM_CW_UpdateFirmware UpdateFirmware;
        QM_CW_SendMessage SendMessageParams;
        QM_CW_CheckControllerPCIID CheckControllerPCIId;
        // Largest member, so it fixes the union at 992 bytes and the block at 1024 whichever
        // payload is used. It also gives byte access to a payload that has no member of its own.
        uint8_t ConfigWriteSizeReservedByte[QM_CFG_WRITE_PAYLOAD_SIZE];
    };
};
static_assert(sizeof(QM_CfgWrite) == QM_CONFIG_READ_SIZE_1K);
static_assert(offsetof(QM_CfgWrite, ChannelID) == 4);
static_assert(offsetof(QM_CfgWrite, GenerationNumber) == 8);
static_assert(offsetof(QM_CfgWrite, SyncCommand) == 16);
static_assert(offsetof(QM_CfgWrite, ConfigWriteSizeInBytes) == 20);
static_assert(offsetof(QM_CfgWrite, MajorVersion) == 24);
static_assert(offsetof(QM_CfgWrite, MinorVersion) == 28);
static_assert(offsetof(QM_CfgWrite, WritePartOfRead) == QM_CFG_WRITE_HEAD_SIZE);
// Guards the nested position: head 32 plus the staged command word 4. Parameters of a staged read
// are expected at this byte.
static_assert(offsetof(QM_CfgWrite, WritePartOfRead) + offsetof(QM_CW_CfgWritePartOfRead, GetConfigInfo) == 36);

// ---- answers -----------------------------------------------------------------------------

// First 4 bytes of a read of block 0: the reader's new channel id.
struct QM_CfgGetConfigHandle {
    // First step of a conversation: read block 0, take this id, then write command blocks with it
    // both as ChannelID and as block number.
    uint32_t ChannelID;
};

// Answer of QM_CMD_DEBUG_TRACE_GET_STATE.
struct QM_DebugTraceState {
    // Two positions are kept, one for the next entry to be recorded and one for the next entry to
    // be returned, because recording and reading advance separately.
    uint32_t NextDebugTraceEntry;
    uint32_t NextDebugReturnedTraceEntry;
    uint32_t DebugTraceStopped;
    uint32_t DebugTraceCount;
    uint32_t TraceBufferSize;
};
static_assert(sizeof(QM_DebugTraceState) == 20);

// Answer of QM_CMD_DEBUG_TRACE_GET_NEXT: a print format and its arguments.
struct QM_ReturnedDebugTrace {
    // The text is sent unformatted and the reader combines it with args. Its 224 bytes and the 32
    // bytes of arguments make a record of exactly 256.
    char FormatString[224];
    // Each argument is one 32-bit word, so a conversion in the format that expects a 64-bit value
    // would take the wrong data.
    uint32_t args[8];
};
static_assert(sizeof(QM_ReturnedDebugTrace) == 256);
static_assert(offsetof(QM_ReturnedDebugTrace, args) == 224);

// One stored user message, as the ring keeps it and a reader receives it.
struct QM_MessageElement_LE {
    // 16 bits, followed by two single bytes, so the first three fields fill one word and Index
    // lands at 4 without padding.
    uint16_t MessageID;
    uint8_t Reserved;
    uint8_t Flags;  // 0 for every message the core posts
    uint32_t Index;
    uint32_t Param[8];
};
static_assert(sizeof(QM_MessageElement_LE) == 40);

constexpr uint32_t QM_MESSAGE_ANSWER_OFFSET = 512;  // of the message in a QM_GetMessageInfo

// Answer of QM_CMD_GET_USER_MESSAGES: at most one message, at QM_MESSAGE_ANSWER_OFFSET.
struct QM_GetMessageInfo {
    uint64_t GenerationNumber;  // of the message ring
    // Check this before touching Me: with 0 there is no message in the answer.
    uint32_t MessagesReturned;  // 0 or 1
    uint32_t IndexForNextRead;
    // Fills the first sector: 16 bytes of fields plus 62 * 8 = 496 gives 512, the offset of the
    // message. The message thus lies in the second sector, and a reader that fetches one sector
    // gets only these head fields.
    uint64_t ReservedPadding[62];
    QM_MessageElement_LE Me[1];
};
static_assert(offsetof(QM_GetMessageInfo, MessagesReturned) == 8);
static_assert(offsetof(QM_GetMessageInfo, IndexForNextRead) == 12);
static_assert(offsetof(QM_GetMessageInfo, Me) == QM_MESSAGE_ANSWER_OFFSET);

// Fields of the statistics answer, in wire order.  The core's answer and the management
// library's host-order copy are both declared from this one list:
// U64(name), U32(name) and TEXT(name) (32 bytes).
#define QM_STAT_FIELDS(U64, U32, TEXT)                                                        \
    U64(GenerationNumber) U32(QM_DoSmart) U32(QM_SmartPollInterval) U32(BusIocActive)         \
    U32(BusIocActiveMax) U32(BusIocTotalRequests) U32(BusIocTotalSectorsRead)                 \
    U32(BusIocTotalSectorsWrite) U32(CoreIocActive) U32(CoreIocActiveMax)                     \
    U32(CoreIocTotalRequests) U32(CoreTotalSectorsRead) U32(CoreTotalSectorsWrite)            \
    U32(ExternalIocActive) U32(ExternalIocActiveMax) U32(ReadCacheAccess)                     \
    U32(WriteCacheAccess) U32(ReadGhostCacheHit) U32(WriteGhostCacheHit) U32(ReadCacheHit)    \
    U32(WriteCacheHit) U32(ReadDataBlocked) U32(WriteDataBlocked) U32(MemMoveActive)          \
    U32(MemMoveActiveMax) U32(MemXorActive) U32(MemXorActiveMax) U32(MergeTotal)              \
    U32(MergeBlocked) U32(StreamReadLookups) U32(StreamHits) U32(StreamPrefetches)            \
    U32(IocCount) U32(ParityReadAccess) U32(ParityReadHit) U32(OldDataReadAccess)             \
    U32(OldDataReadHit) U32(StripeWrites) U32(StripeWritesPartial) U32(NonStripeWrites)       \
    U32(CleanBufferCount) U32(DirtyBufferCount) U32(FreeBufferCount) U32(FlushAccessed)       \
    U32(FlushResourcePoolAccessed) U32(TouchedRegionMapWrites) U32(RMWCacheHits)              \
    U32(RMWCacheAccesses) U32(StreamDataHit) U32(WorstLatency) U32(WorstLatencyLower)         \
    U32(WorstSimpleIoLatency) U32(WorstDirectIoLatency) U32(WorstFileIoLatency)               \
    TEXT(BuildNumber) U32(BootDirtyBuffers) U32(BootTimeLogEntryCount) U32(ActiveCallback)    \
    U32(ActiveCallbackMax) U32(ExternalMode) U32(DirectIoActive) U32(SimpleIoActive)          \
    U64(pLockWaitingQueueHead) U64(pLockWaitingQueueTail) U32(ConfigLockLine)                 \
    U64(pDataMemoryWaitingQueueHead) U64(pIocWaitingQueueHeadReserved)                        \
    U32(QM_ReservedIocCount) U32(QM_ReservedIocLimit) U32(QM_BuffersInProgress)               \
    U32(QM_BuffersInProgressLimit) U32(QM_ActiveBuffersLimitUpper) U32(QM_InitConfigFlushDone) \
    U32(QM_ConfigRescanOn) U32(QM_LogMemoryIsNV) TEXT(ProductName) U32(DebugMode)             \
    U64(HostSectorsTransfered) U64(DiskSectorsTransfered) U32(AvailableMemory)                \
    U32(QM_DoSorted) U32(QM_R1SeekMethod) U32(QM_AffinityReadRateLimit)                       \
    U32(QM_HonestQueueLimit) U32(QM_DoHonestQueue) U32(QM_AccountedSizeOutstandingLimit)      \
    U32(QM_R1_StreamAccessThreshold) U32(QM_FlushDirtyDataDelay)                              \
    U32(QM_StreamActivateThreshold) U32(QM_FlushBurstLimit)                                   \
    U32(QM_FlushResourceQueueEntriesLimit) U32(QM_ActiveRaid5FlushesLimit)                    \
    U32(QM_ActiveFlushesLimit) U32(QM_DoStream) U32(QM_TwoTripWriteHitRate)                   \
    U32(QM_TwoTripReadHitRate) U32(QM_TwoTripReadRate) U32(QM_TwoTripWriteRate)               \
    U32(QM_OneTripWriteHitRate) U32(QM_OneTripReadHitRate) U32(QM_RandomWriteHitRate)         \
    U32(QM_RandomReadHitRate) U32(QM_OneTripReadRate) U32(QM_OneTripWriteRate)                \
    U32(QM_RAID1_AffinityLockSize) U32(QM_DoWriteBypass) U32(QM_DoReadBypass)                 \
    U32(QM_WriteBypassThreshold)

// Length of both text fields. Changing it moves every field behind BuildNumber and breaks the
// offsets asserted below.
constexpr uint32_t QM_STAT_TEXT_SIZE = 32;

// Answer of QM_CMD_GET_STATS and QM_CMD_GET_STATS_CLEAR.
struct QM_Stat_LE {
// The three macros turn the shared list into members and are undefined again afterwards, so that
// the host-order copy can expand the same list with its own definitions.
#define QM_STAT_LE_U64(name) uint64_t name;
#define QM_STAT_LE_U32(name) uint32_t name;
#define QM_STAT_LE_TEXT(name) uint8_t name[QM_STAT_TEXT_SIZE];
    // Member order is the order of the list. A field inserted in the middle shifts everything
    // behind it on the wire and trips the assertions; one added at the end leaves earlier offsets
    // alone and changes only the size.
    QM_STAT_FIELDS(QM_STAT_LE_U64, QM_STAT_LE_U32, QM_STAT_LE_TEXT)
#undef QM_STAT_LE_U64
#undef QM_STAT_LE_U32
#undef QM_STAT_LE_TEXT
};
// Four bytes more than one sector: the last field, at 512, is in the second sector, so a 512-byte
// read would lose it.
static_assert(sizeof(QM_Stat_LE) == 516);
static_assert(offsetof(QM_Stat_LE, QM_DoSmart) == 8);
static_assert(offsetof(QM_Stat_LE, BusIocActive) == 16);
static_assert(offsetof(QM_Stat_LE, StreamPrefetches) == 128);
static_assert(offsetof(QM_Stat_LE, IocCount) == 132);
static_assert(offsetof(QM_Stat_LE, ParityReadAccess) == 136);
static_assert(offsetof(QM_Stat_LE, CleanBufferCount) == 164);
static_assert(offsetof(QM_Stat_LE, FreeBufferCount) == 172);
static_assert(offsetof(QM_Stat_LE, FlushAccessed) == 176);
static_assert(offsetof(QM_Stat_LE, WorstFileIoLatency) == 216);
// The text begins right after WorstFileIoLatency (216 + 4) and runs 32 bytes, to BootDirtyBuffers
// at 252.
static_assert(offsetof(QM_Stat_LE, BuildNumber) == 220);
static_assert(offsetof(QM_Stat_LE, BootDirtyBuffers) == 252);
static_assert(offsetof(QM_Stat_LE, ExternalMode) == 268);
static_assert(offsetof(QM_Stat_LE, SimpleIoActive) == 276);
static_assert(offsetof(QM_Stat_LE, pLockWaitingQueueHead) == 280);
static_assert(offsetof(QM_Stat_LE, pLockWaitingQueueTail) == 288);
static_assert(offsetof(QM_Stat_LE, ConfigLockLine) == 296);
// The single 32-bit ConfigLockLine in front puts this 64-bit field at 300, not a multiple of 8. It
// is a place where a build without pack 4 would diverge.
static_assert(offsetof(QM_Stat_LE, pDataMemoryWaitingQueueHead) == 300);
static_assert(offsetof(QM_Stat_LE, pIocWaitingQueueHeadReserved) == 308);
static_assert(offsetof(QM_Stat_LE, QM_ReservedIocCount) == 316);
static_assert(offsetof(QM_Stat_LE, QM_LogMemoryIsNV) == 344);
static_assert(offsetof(QM_Stat_LE, ProductName) == 348);
static_assert(offsetof(QM_Stat_LE, DebugMode) == 380);
static_assert(offsetof(QM_Stat_LE, HostSectorsTransfered) == 384);
static_assert(offsetof(QM_Stat_LE, DiskSectorsTransfered) == 392);
static_assert(offsetof(QM_Stat_LE, AvailableMemory) == 400);
static_assert(offsetof(QM_Stat_LE, QM_DoSorted) == 404);
static_assert(offsetof(QM_Stat_LE, QM_AccountedSizeOutstandingLimit) == 424);
static_assert(offsetof(QM_Stat_LE, QM_FlushResourceQueueEntriesLimit) == 444);
static_assert(offsetof(QM_Stat_LE, QM_DoStream) == 456);
static_assert(offsetof(QM_Stat_LE, QM_RandomWriteHitRate) == 484);
static_assert(offsetof(QM_Stat_LE, QM_OneTripWriteRate) == 496);
static_assert(offsetof(QM_Stat_LE, QM_RAID1_AffinityLockSize) == 500);
// Checks the end of the list; together with the size of 516 it shows that no field follows.
static_assert(offsetof(QM_Stat_LE, QM_WriteBypassThreshold) == 512);

#pragma pack(pop)

#endif
