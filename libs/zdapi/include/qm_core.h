// The core handle: one core (controller group) reached through its configuration device.
// A handle opens the device under the process's lock, obtains the process's channel id,
// reads the configuration image and models it as objects; it frames every command block
// the library writes and makes the staged reads that fetch the core's answers.
//
// Each management call builds a handle, uses it and destroys it; nothing is refreshed.
#ifndef QM_CORE_H
#define QM_CORE_H

#include <cstdint>

#include "qm_cobjects.h"
#include "qm_configio.h"
#include "qmtl.h"

constexpr uint32_t QM_MAX_CORE = 8;
constexpr uint32_t QM_CORE_INFO_NAME_SIZE = 16;
constexpr uint32_t QM_CORE_PATH_SIZE = 80;
// Longest names that fit their 16-byte fields behind "//" and "/".
constexpr uint32_t QM_MAX_NODE_NAME_LENGTH = 13;
constexpr uint32_t QM_MAX_CORE_NAME_LENGTH = 14;
// Bytes of the configuration image read from a core.
constexpr uint32_t QM_CONFIG_IMAGE_SIZE = 65536;
// A print buffer must hold more than this for any text to be written.
constexpr uint32_t QM_MIN_PRINT_BUFFER_SIZE = 32767;

// The caller's description of one core.
struct QM_Core_Info {
    uint32_t CoreNumber;  // 1 to QM_MAX_CORE
    char NodeName[QM_CORE_INFO_NAME_SIZE];  // "." for the local machine
    char CoreName[QM_CORE_INFO_NAME_SIZE];  // "Core<n>"
};
static_assert(sizeof(QM_Core_Info) == 36);

// Channel id of this process, 0 until one was obtained; one id serves every core.
extern uint32_t QM_AppChannelID;

class QM_Core {
public:
    // Opens a core by node and core name and reads its current configuration
    // (GetGenerationNumber 0) or the earlier one of that generation.  Handle is 0 when the
    // core could not be opened.
    QM_Core(const char* pNodeName, const char* pCoreName, uint32_t GetGenerationNumber);
    // Models a configuration packet held in memory; opens nothing, sends nothing.
    QM_Core(const char* BufPtr, uint32_t BufSize);
    virtual ~QM_Core();
    QM_Core(const QM_Core&) = delete;
    QM_Core& operator=(const QM_Core&) = delete;

    bool QM_Open(QMTL_FileOpenMode OpenMode, QM_CacheMode CacheMode);
    void QM_Close();
    uint32_t QM_GetChannelID();

    // Stamps and writes one command block (ByteCount a multiple of 512): 1 written, 3 failed
    // or not sendable (no device or no channel).
    QMTL_Status QM_ConfigWrite(uint32_t* BufPtr, uint32_t ByteCount, QM_ConfigWriteCommand WriteCmd);
    // The same through the device path of another route (opened for this one write).
    QMTL_Status QM_ConfigWriteRoute(uint32_t* BufPtr, uint32_t ByteCount, QM_ConfigWriteCommand WriteCmd,
                                    uint32_t Route);
    // Staged read: writes the first 8192 bytes of BufPtr as the staging block, then reads
    // ByteCount bytes of answer over it.  BufPtr holds at least max(8192, ByteCount) bytes.
    QMTL_Status QM_ConfigRead(uint32_t* BufPtr, uint32_t ByteCount, QM_ConfigReadCommand ReadCmd, uint32_t SubCmd);
    // Read a configuration image and model it; the result is also kept in ConfigStatus.
    QMTL_Status QM_GetConfig();
    QMTL_Status QM_GetPrevConfig(uint32_t GenerationNumber);

    static void QM_ConfigReadCallback(QMTL_Status Status, uintptr_t UserInfo, uint32_t BytesTransferred);
    static void QM_ConfigWriteCallback(QMTL_Status Status, uintptr_t UserInfo, uint32_t BytesTransferred);

    // Counts the records of an image (and takes its generation number); returns the
    // controller count.  A malformed image counts nothing and refuses the configuration.
    uint32_t QM_InitDeviceCount(const uint32_t* BufPtr, uint32_t BufSize, bool OnDiskFormat);
    // Builds the objects of a counted image.
    void QM_BuildConfig(const uint32_t* BufPtr, uint32_t BufSize, bool OnDiskFormat);

    // Look-ups: an index, or the count of that kind when nothing matches.
    uint32_t QM_GetPhysicalDeviceIndex(uint64_t DeviceID) const;
    uint32_t QM_GetPhysicalDeviceIndex(const char* DeviceName) const;
    uint32_t QM_GetLogicalDeviceIndex(const char* DeviceName) const;
    uint32_t QM_GetLogicalDeviceIndex(uint64_t DeviceID) const;
    uint32_t QM_GetControllerDeviceIndex(uint64_t DeviceID) const;
    QM_Handle QM_GetLogicalDeviceHandle(const char* DeviceName) const;

    // Writes the core configuration string into BufPtr; returns 0.  A buffer of
    // QM_MIN_PRINT_BUFFER_SIZE bytes or less gets an empty text (length 0).
    uint32_t QM_BufferPrintCoreDevice(char* BufPtr, uint32_t BufSize, bool GetOSName, bool NoLineBreak);

    QMTL_HANDLE Handle;
    uint32_t ChannelID;
    uint32_t CoreNumber;
    char Node[16];
    char CoreName[16];
    char CorePath[QM_CORE_PATH_SIZE];
    char DeviceHeader[QM_CORE_PATH_SIZE];
    uint32_t PhysicalDeviceCount;
    uint32_t LogicalDeviceCount;
    uint32_t ControllerDeviceCount;
    uint32_t ConfigPrintBufferSizeInBytes;
    uint32_t EnumDeviceCount;
    uint64_t GenerationNumber;
    bool PrintBufferEnable;
    char* PrintBufferPtr;
    uint32_t PrintBufferSize;
    uint32_t PrintBufferIndex;
    void* EnumDeviceList;
    QM_C_PhysicalDevice** PhysicalDeviceArray;
    QM_C_LogicalDevice** LogicalDeviceArray;
    QM_C_ControllerDevice** ControllerDeviceArray;
    // How the configuration behind the objects was obtained: 1 read and modelled; 8 core
    // not opened; the failed read's status; 3 (21 for a packet held in memory) when the image
    // was malformed; 48 when the objects could not be allocated.  No objects unless 1.
    QMTL_Status ConfigStatus;

private:
    void ClearState();
    void FreeObjects();
    QMTL_Status ReadImage(uint32_t GenerationNumber);
    // Writes ByteCount bytes of BufPtr at this handle's channel block through handle.
    QMTL_Status SendBlock(QMTL_HANDLE handle, uint32_t* BufPtr, uint32_t ByteCount, bool isRead);
    QMTL_Status m_refusal = QMTL_STS_FAILURE;  // status of a malformed image
};

#endif
