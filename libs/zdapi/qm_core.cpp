// The core handle: opening a core, the channel id, command framing, staged reads and the
// configuration image with the objects built from it.
#include "qm_core.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "qm_apihelpers.h"
#include "qms_shared.h"

// Turns a core's device path, or a packet held in memory, into disk, array and controller objects,
// and frames the commands sent to the core. The path constructor opens the handle and takes the
// channel id kept here, which later cores in the process reuse; 0 means that none has been
// obtained yet. A configuration read stages its request with a write, reads the image back through
// the same channel and hands it to QM_BuildConfig. That walks the image twice, first to check and
// count, then to create the objects. ConfigStatus holds the outcome, and the look-ups search the
// resulting arrays.
uint32_t QM_AppChannelID = 0;

namespace {

// Disk records have two layouts of their own size, so the walk must know the format to find the
// record after a disk.
constexpr uint32_t kPhysicalRecordSize = sizeof(QM_PhysicalDevice);
constexpr uint32_t kPhysicalOnDiskRecordSize = sizeof(QM_PhysicalDeviceOnDisk);
constexpr uint32_t kControllerRecordSize = sizeof(QM_ControllerDevice);
constexpr uint32_t kGenerationOffset = offsetof(QM_ConfigPacketHeader, GenerationNumber);

// Room in the allocation table for the pointer arrays of a configuration: three for the
// handle and three per array.  A large image is refused rather than filling the table,
// whose overflow would stop the process.
bool AllocationRoomFor(uint64_t logicalCount) {
    // For 4 arrays, 3 + 3 * 4 = 15 entries must still be free. The count is 64-bit, so the product
    // cannot wrap and let a huge image through.
    return 3 + 3 * logicalCount <= QMTL_MALLOC_HOLDER_SIZE - next_malloc_index;
}

// A logical record head whose counts are within the array limits and whose PacketSize is
// exactly the head with its lists.
bool LogicalHeadSound(const QM_LogicalDevice& head) {
    // The limits are tested before the size is worked out, because the counts come straight from
    // the image and later drive loops and allocations.
    if (head.FirstCount > QM_MAX_LOGICAL_DEVICE_FIRST_COUNT || head.SecondCount > QM_MAX_LOGICAL_DEVICE_SECOND_COUNT ||
        head.ParentCount > QM_MAX_LOGICAL_DEVICE_PARENT_COUNT || head.SpareCount > QM_MAX_LOGICAL_DEVICE_SPARE_COUNT) {
        return false;
    }
    // An element takes four identifier sizes, a parent or spare one. With FirstCount 2,
    // SecondCount 2, one parent and one spare, that is 16 + 1 + 1 = 18 identifier sizes after the
    // 512-byte head. The 4ull keeps the arithmetic in 64 bits.
    const uint64_t expected = (4ull * head.FirstCount * head.SecondCount + head.ParentCount + head.SpareCount) *
                                  QM_DEVICE_IDENTIFIER_LE_SIZE +
                              QM_CONFIG_PACKET_HEADER_SIZE;
    return head.PacketSize == expected;
}

// Walks the records of an image from offset 512: visit(type, record) for each disk, array
// and controller record, in order.  The walk ends at a record of type 0, at an unknown type
// or at the end of the buffer.  Every record, with its lists, must lie inside the buffer
// and every array record must be sound; otherwise the image is refused (`refusal`) and the
// walk stops where it found the fault.
template <typename Visit>
QMTL_Status WalkImage(const uint8_t* image, uint32_t size, bool onDiskFormat, QMTL_Status refusal, Visit&& visit) {
    // The head must be present in full, since the records start right after it and ImageGeneration
    // reads from it once the walk has succeeded.
    if (!image || size < QM_CONFIG_PACKET_HEADER_SIZE) return refusal;
    uint32_t offset = QM_CONFIG_PACKET_HEADER_SIZE;
    // Keeping offset below size means that size - offset cannot wrap. An image whose last record
    // ends exactly at size needs no end record.
    while (offset < size) {
        if (size - offset < sizeof(uint32_t)) return refusal;
        uint32_t type;
        memcpy(&type, image + offset, sizeof(type));
        uint32_t length;
        switch (type) {
        case QM_DST_PHYSICAL_DEVICE:
            length = onDiskFormat ? kPhysicalOnDiskRecordSize : kPhysicalRecordSize;
            break;
        case QM_DST_LOGICAL_DEVICE: {
            // Only the fixed head is read here; its lists are covered by the length test below,
            // once PacketSize is known to be sound.
            if (size - offset < QM_CONFIG_PACKET_HEADER_SIZE) return refusal;
            QM_LogicalDevice head{};
            memcpy(&head, image + offset, QM_CONFIG_PACKET_HEADER_SIZE);
            // A sound head has a PacketSize of at least 512, so the walk moves forward on every
            // array record and cannot stand still on a length of 0.
            if (!LogicalHeadSound(head)) return refusal;
            length = head.PacketSize;
            break;
        }
        case QM_DST_CONTROLLER_DEVICE:
            length = kControllerRecordSize;
            break;
        // The length of an unknown kind is not known, so the walk cannot step over it. It ends
        // with success, and the records before it count.
        default:  // QM_DST_NO_MORE_DEVICES or a kind this library does not know
            return QMTL_STS_SUCCESS;
        }
        // Compared by subtraction because offset + length could wrap. At offset 512 of a 1024-byte
        // image, a record of 512 bytes passes and one of 513 is refused.
        if (length > size - offset) return refusal;
        // Records before a fault have already been visited when the walk is refused, so a visitor
        // must be ready to drop what it gathered.
        visit(type, image + offset);
        offset += length;
    }
    return QMTL_STS_SUCCESS;
}

// Does not check the size itself: call it only for an image that WalkImage has accepted.
uint64_t ImageGeneration(const uint8_t* image) {
    uint64_t generation;
    memcpy(&generation, image + kGenerationOffset, sizeof(generation));
    return generation;
}

// The head every block of this handle carries; the rest stays as the caller filled it.
QM_CfgWrite* StampHead(uint32_t* BufPtr, uint32_t command, uint32_t channel) {
    // The buffer must be large enough for these head fields. The block is returned so that the
    // caller can fill in the fields of its own command.
    auto* block = reinterpret_cast<QM_CfgWrite*>(BufPtr);
    block->Command = command;
    block->ChannelID = channel;
    block->MajorVersion = QM_API_MAJOR_VERSION;
    block->MinorVersion = QM_API_MINOR_VERSION;
    return block;
}

// Returns null both for a count of 0 and for a failed allocation, so the caller has to look at the
// count to tell them apart.
template <typename T>
T** AllocPointers(uint32_t count) {
    if (count == 0) return nullptr;
    auto** array = static_cast<T**>(QMTL_Alloc(uintptr_t(count) * sizeof(T*)));
    // Zeroed so that an entry not filled yet is a null pointer, which delete accepts.
    if (array) memset(array, 0, sizeof(T*) * count);
    return array;
}

}  // namespace

// ---- construction and destruction -----------------------------------------------------------

void QM_Core::ClearState() {
    // Sets the pointers to null without freeing anything, so it belongs at the start of a
    // constructor and not on an object that already owns arrays.
    Handle = 0;
    ChannelID = 0;
    CoreNumber = 0;
    memset(Node, 0, sizeof(Node));
    memset(CoreName, 0, sizeof(CoreName));
    memset(CorePath, 0, sizeof(CorePath));
    memset(DeviceHeader, 0, sizeof(DeviceHeader));
    PhysicalDeviceCount = LogicalDeviceCount = ControllerDeviceCount = 0;
    ConfigPrintBufferSizeInBytes = 0;
    EnumDeviceCount = 0;
    GenerationNumber = 0;
    PrintBufferEnable = false;
    PrintBufferPtr = nullptr;
    PrintBufferSize = PrintBufferIndex = 0;
    EnumDeviceList = nullptr;
    PhysicalDeviceArray = nullptr;
    LogicalDeviceArray = nullptr;
    ControllerDeviceArray = nullptr;
    // Stays in place when a constructor returns early, so a core that was not opened reports an
    // invalid handle.
    ConfigStatus = QMTL_STS_INVALID_CORE_HANDLE;
}

// The path is built from optional parts. Node "srv" and core "Core1" give
// "//srv/Core1/Route0/Device0", and DeviceHeader becomes "//srv/Core1/Route", to which a route
// number is added later. A null or empty name leaves its part out.
QM_Core::QM_Core(const char* pNodeName, const char* pCoreName, uint32_t GetGenerationNumber) {
    ClearState();
    const size_t nodeLength = pNodeName ? strlen(pNodeName) : 0;
    const size_t coreLength = pCoreName ? strlen(pCoreName) : 0;
    // Longer names do not fit their fields: such a core is never opened.
    if (nodeLength > QM_MAX_NODE_NAME_LENGTH || coreLength > QM_MAX_CORE_NAME_LENGTH) return;
    if (nodeLength) snprintf(Node, sizeof(Node), "//%s", pNodeName);
    if (coreLength) snprintf(CoreName, sizeof(CoreName), "/%s", pCoreName);
    // Taken from the finished CoreName, so the name has to be written first.
    CoreNumber = QM_GetTokenNumber(CoreName, "Core");
    snprintf(CorePath, sizeof(CorePath), "%s%s/Route0/Device0", Node, CoreName);
    snprintf(DeviceHeader, sizeof(DeviceHeader), "%s%s/Route", Node, CoreName);

    if (!QM_Open(QMTL_FOM_OPEN_ALWAYS_SHARE, QMTL_CM_NONE)) return;
    // A failed request leaves the shared id at 0, and the next core opened tries again.
    if (QM_AppChannelID == 0) QM_AppChannelID = QM_GetChannelID();
    // Needed for every core after the first, which skips the request and would otherwise keep
    // ChannelID 0 and have its reads and writes fail.
    ChannelID = QM_AppChannelID;
    // 0 stands for the current configuration; another value names an earlier one.
    if (GetGenerationNumber) {
        QM_GetPrevConfig(GetGenerationNumber);
    } else {
        QM_GetConfig();
    }
}

// Models a packet with no device behind it. Handle and ChannelID stay 0, so the framed reads and
// writes of this object return a failure.
QM_Core::QM_Core(const char* BufPtr, uint32_t BufSize) {
    ClearState();
    snprintf(CorePath, sizeof(CorePath), "/Route0/Device0");
    snprintf(DeviceHeader, sizeof(DeviceHeader), "/Route");
    // Set before the build, because the walks report a malformed image with this status.
    m_refusal = QMTL_STATUS(QM_STS_INVALID_BUFFER);
    if (!BufPtr) {
        ConfigStatus = m_refusal;
        return;
    }
    // A caller's packet may sit anywhere: model it from an aligned copy of exactly its bytes
    // (operator new aligns for any object, so the records are word-aligned in the copy).
    std::unique_ptr<uint8_t[]> copy(new uint8_t[BufSize]);
    memcpy(copy.get(), BufPtr, BufSize);
    // The packet is read in the on-disk format. The copy is released on return, so the objects
    // built from it must not keep pointers into it.
    QM_BuildConfig(reinterpret_cast<const uint32_t*>(copy.get()), BufSize, true);
}

QM_Core::~QM_Core() {
    QM_Close();
    FreeObjects();
}

// Deletes the objects first, then the pointer arrays that hold them. The counts must still match
// the arrays on entry. Pointers and counts are cleared afterwards, so a second call does nothing.
void QM_Core::FreeObjects() {
    for (uint32_t i = 0; PhysicalDeviceArray && i < PhysicalDeviceCount; ++i) delete PhysicalDeviceArray[i];
    for (uint32_t i = 0; LogicalDeviceArray && i < LogicalDeviceCount; ++i) delete LogicalDeviceArray[i];
    for (uint32_t i = 0; ControllerDeviceArray && i < ControllerDeviceCount; ++i) delete ControllerDeviceArray[i];
    if (PhysicalDeviceArray) QMTL_Free(PhysicalDeviceArray);
    if (LogicalDeviceArray) QMTL_Free(LogicalDeviceArray);
    if (ControllerDeviceArray) QMTL_Free(ControllerDeviceArray);
    PhysicalDeviceArray = nullptr;
    LogicalDeviceArray = nullptr;
    ControllerDeviceArray = nullptr;
    PhysicalDeviceCount = LogicalDeviceCount = ControllerDeviceCount = 0;
    // This list is released with free, unlike the arrays above, which go back through QMTL_Free;
    // the two must not be mixed.
    if (EnumDeviceList) free(EnumDeviceList);
    EnumDeviceList = nullptr;
}

// Overwrites Handle, so a handle that is already open has to be closed first.
bool QM_Core::QM_Open(QMTL_FileOpenMode OpenMode, QM_CacheMode CacheMode) {
    Handle = QMTL_Open(CorePath, OpenMode, CacheMode);
    return Handle != 0;
}

void QM_Core::QM_Close() {
    if (Handle) QMTL_Close(Handle);
    // Cleared so that a second close, such as the one in the destructor, does nothing.
    Handle = 0;
}

// ---- the protocol -------------------------------------------------------------------------

QMTL_Status QM_Core::SendBlock(QMTL_HANDLE handle, uint32_t* BufPtr, uint32_t ByteCount, bool isRead) {
    // 64-bit: channel ids grow by 16 per process and pass 2^23 long before they run out.
    const uint64_t offset = uint64_t(ChannelID) * QM_CONFIG_BLOCK_SIZE;
    // The byte offset selects the channel, and one call serves both directions. Handle and channel
    // are not tested here; the callers do that first.
    return QMTL_ReadWrite(isRead, handle, BufPtr, offset, ByteCount, 0, nullptr);
}

// Reads the block at a reserved offset, which needs no channel id, and stores the id from the
// answer in ChannelID as well as returning it.
uint32_t QM_Core::QM_GetChannelID() {
    if (!Handle) return 0;
    alignas(uint32_t) uint8_t answer[QM_CONFIG_READ_SIZE_1K] = {};
    const uint64_t offset = uint64_t(QM_CONFIG_GET_CONFIG_HANDLE) * QM_CONFIG_BLOCK_SIZE;
    if (QMTL_ReadWrite(true, Handle, answer, offset, sizeof(answer), 0, nullptr) == QMTL_STS_SUCCESS) {
        QM_CfgGetConfigHandle handle;
        memcpy(&handle, answer, sizeof(handle));
        ChannelID = handle.ChannelID;
    } else {
        // An id held before is dropped on failure, and 0 makes the later framed reads and writes
        // fail without reaching the device.
        ChannelID = 0;
    }
    return ChannelID;
}

QMTL_Status QM_Core::QM_ConfigWrite(uint32_t* BufPtr, uint32_t ByteCount, QM_ConfigWriteCommand WriteCmd) {
    // The block is stamped before the handle is tested, so the caller's buffer changes even when
    // nothing is sent. The generation is that of the configuration modelled last.
    StampHead(BufPtr, WriteCmd, ChannelID)->GenerationNumber = GenerationNumber;
    if (!Handle || !ChannelID) return QMTL_STS_FAILURE;
    return SendBlock(Handle, BufPtr, ByteCount, false);
}

QMTL_Status QM_Core::QM_ConfigWriteRoute(uint32_t* BufPtr, uint32_t ByteCount, QM_ConfigWriteCommand WriteCmd,
                                         uint32_t Route) {
    StampHead(BufPtr, WriteCmd, ChannelID);  // the generation stays the caller's on this path
    // A 32-bit route has at most 10 digits; with "/Device0" and the terminating zero that takes 19
    // of the 32 extra bytes.
    char path[QM_CORE_PATH_SIZE + 32];
    snprintf(path, sizeof(path), "%s%u/Device0", DeviceHeader, Route);
    // The route gets a handle of its own, closed again below whether or not the write succeeded;
    // the core's Handle is not used.
    const QMTL_HANDLE handle = QMTL_Open(path, QMTL_FOM_OPEN_ALWAYS, QMTL_CM_WRITE_THROUGH);
    if (!handle) return QMTL_STS_FAILURE;
    const QMTL_Status status = ChannelID ? SendBlock(handle, BufPtr, ByteCount, false) : QMTL_STS_FAILURE;
    QMTL_Close(handle);
    return status;
}

// A read takes two transfers through one buffer: a write that says what is wanted, then a read
// that replaces the request with the answer.
QMTL_Status QM_Core::QM_ConfigRead(uint32_t* BufPtr, uint32_t ByteCount, QM_ConfigReadCommand ReadCmd,
                                   uint32_t SubCmd) {
    QM_CfgWrite* block = StampHead(BufPtr, QM_CMD_WRITE_PART_OF_READ, ChannelID);
    block->WritePartOfRead.Command = ReadCmd;
    // SubCmd is used for these two commands only, and both carry it in the same field. For other
    // commands it is ignored.
    if (ReadCmd == QM_CMD_GET_CONFIG_INFO || ReadCmd == QM_CMD_GET_USER_MESSAGES) {
        block->WritePartOfRead.GetConfigInfo.PreviousConfiguration = SubCmd;
    }
    if (!Handle || !ChannelID) return QMTL_STS_FAILURE;
    // The request always has this size, so BufPtr must hold 8K even when ByteCount is smaller.
    const QMTL_Status staged = SendBlock(Handle, BufPtr, QM_CONFIG_READ_SIZE_8K, false);
    // When staging fails nothing is read, and the buffer still holds the request.
    if (staged != QMTL_STS_SUCCESS) return staged;
    return SendBlock(Handle, BufPtr, ByteCount, true);
}

void QM_Core::QM_ConfigReadCallback(QMTL_Status, uintptr_t, uint32_t) {}
void QM_Core::QM_ConfigWriteCallback(QMTL_Status, uintptr_t, uint32_t) {}

QMTL_Status QM_Core::ReadImage(uint32_t Generation) {
    auto* image = static_cast<uint32_t*>(QMTL_Alloc(QM_CONFIG_IMAGE_SIZE));
    if (!image) return ConfigStatus = QMTL_STATUS(QM_STS_NO_MEMORY_AVAILABLE);
    memset(image, 0, QM_CONFIG_IMAGE_SIZE);
    const QMTL_Status status = QM_ConfigRead(image, QM_CONFIG_IMAGE_SIZE, QM_CMD_GET_CONFIG_INFO, Generation);
    if (status == QMTL_STS_SUCCESS) {
        // An earlier generation comes in the on-disk format, the current one in the live format.
        QM_BuildConfig(image, QM_CONFIG_IMAGE_SIZE, Generation != 0);
    } else {
        ConfigStatus = status;  // nothing modelled: no objects, generation 0
    }
    // Freed on both paths, after the build; the objects therefore cannot rely on the image.
    QMTL_Free(image);
    return ConfigStatus;
}

QMTL_Status QM_Core::QM_GetConfig() { return ReadImage(0); }

// Generation 0 gives the same result as QM_GetConfig.
QMTL_Status QM_Core::QM_GetPrevConfig(uint32_t Generation) { return ReadImage(Generation); }

// ---- counting and building ----------------------------------------------------------------------

uint32_t QM_Core::QM_InitDeviceCount(const uint32_t* BufPtr, uint32_t BufSize, bool OnDiskFormat) {
    const auto* image = reinterpret_cast<const uint8_t*>(BufPtr);
    uint32_t counts[3] = {};
    ConfigStatus = WalkImage(image, BufSize, OnDiskFormat, m_refusal, [&](uint32_t type, const uint8_t*) {
        // The type serves as an index, which relies on the disk, array and controller types having
        // consecutive values in that order.
        ++counts[type - QM_DST_PHYSICAL_DEVICE];
    });
    // A refused walk may have counted records before the fault; those counts describe no objects
    // and are dropped.
    if (ConfigStatus != QMTL_STS_SUCCESS) counts[0] = counts[1] = counts[2] = 0;
    // The image is read only after the walk has shown that its head is there.
    GenerationNumber = ConfigStatus == QMTL_STS_SUCCESS ? ImageGeneration(image) : 0;
    PhysicalDeviceCount = counts[0];
    LogicalDeviceCount = counts[1];
    ControllerDeviceCount = counts[2];
    return ControllerDeviceCount;
}

// Replaces the current objects in two passes. The first checks the whole image and sizes the
// arrays, so the second can fill them without testing bounds. On failure no objects are left, the
// generation is 0 and ConfigStatus gives the reason. A null buffer leaves everything as it was.
void QM_Core::QM_BuildConfig(const uint32_t* BufPtr, uint32_t BufSize, bool OnDiskFormat) {
    if (!BufPtr) return;
    // Must come before the counting, which overwrites the counts that tell how many old objects to
    // delete.
    FreeObjects();
    QM_InitDeviceCount(BufPtr, BufSize, OnDiskFormat);
    if (ConfigStatus != QMTL_STS_SUCCESS) return;
    // Tested after the old arrays were freed and before the first new one is allocated.
    if (!AllocationRoomFor(LogicalDeviceCount)) {
        // No arrays exist yet, so this only sets the counts back to 0.
        FreeObjects();
        GenerationNumber = 0;
        ConfigStatus = QMTL_STATUS(QM_STS_NO_MEMORY_AVAILABLE);
        return;
    }
    const uint32_t physical = PhysicalDeviceCount, logical = LogicalDeviceCount, controllers = ControllerDeviceCount;
    PhysicalDeviceArray = AllocPointers<QM_C_PhysicalDevice>(physical);
    LogicalDeviceArray = AllocPointers<QM_C_LogicalDevice>(logical);
    ControllerDeviceArray = AllocPointers<QM_C_ControllerDevice>(controllers);
    // A null array is a failure only where its count is above 0.
    bool complete = (!physical || PhysicalDeviceArray) && (!logical || LogicalDeviceArray) &&
                    (!controllers || ControllerDeviceArray);
    uint32_t next[3] = {};
    if (complete) {
        // The result can be ignored: the same bytes, size and format have just passed the first
        // walk.
        WalkImage(reinterpret_cast<const uint8_t*>(BufPtr), BufSize, OnDiskFormat, m_refusal,
                  [&](uint32_t type, const uint8_t* record) {
                      switch (type) {
                      case QM_DST_PHYSICAL_DEVICE:
                          // The cast does not convert the record; the constructor is told by
                          // OnDiskFormat which layout it is reading.
                          PhysicalDeviceArray[next[0]++] = new QM_C_PhysicalDevice(
                              reinterpret_cast<const QM_PhysicalDevice*>(record), DeviceHeader, OnDiskFormat);
                          break;
                      case QM_DST_LOGICAL_DEVICE: {
                          auto* array = new QM_C_LogicalDevice(reinterpret_cast<const QM_LogicalDevice*>(record),
                                                               DeviceHeader, CoreNumber);
                          LogicalDeviceArray[next[1]++] = array;
                          // Once false it stays false, but the walk goes on, and everything
                          // created is deleted together below.
                          complete = complete && array->IsComplete();
                          break;
                      }
                      // The walk visits three kinds only, so what remains here is a controller.
                      default:
                          ControllerDeviceArray[next[2]++] = new QM_C_ControllerDevice(
                              reinterpret_cast<const QM_ControllerDevice*>(record), DeviceHeader);
                          break;
                      }
                  });
    }
    // One missing list is enough to drop the whole configuration. If a pointer array could not be
    // allocated, the second walk did not run and the next counters are still 0.
    if (!complete) {
        // Only what was created is deleted.
        PhysicalDeviceCount = next[0];
        // The counts must be corrected before FreeObjects, which goes by them.
        LogicalDeviceCount = next[1];
        ControllerDeviceCount = next[2];
        FreeObjects();
        GenerationNumber = 0;
        ConfigStatus = QMTL_STATUS(QM_STS_NO_MEMORY_AVAILABLE);
    }
}

// ---- look-ups ------------------------------------------------------------------------------------

namespace {

// A stored name matches without its one trailing blank, never with it.
bool NameMatches(const char* stored, const char* wanted) {
    // Stored "Data " matches "Data" but not "Data ". The bounded length also copes with a name
    // that fills its field without a zero.
    size_t length = strnlen(stored, QM_DEVICE_NAME_SIZE);
    if (length && stored[length - 1] == ' ') --length;
    // An empty stored name, or one that is a single blank, matches nothing.
    return length && strlen(wanted) == length && memcmp(stored, wanted, length) == 0;
}

// Returns the position of the first match, or count when there is none. Id 0 is never looked for,
// so objects without an id cannot be found by it.
template <typename Object>
uint32_t IndexById(Object* const* objects, uint32_t count, uint64_t id) {
    for (uint32_t i = 0; id && objects && i < count; ++i) {
        if (objects[i]->DeviceID.DeviceID == id) return i;
    }
    return count;
}

// Follows the same rule as IndexById: a result equal to count means not found, as does a null
// name.
template <typename Object>
uint32_t IndexByName(Object* const* objects, uint32_t count, const char* name) {
    for (uint32_t i = 0; name && objects && i < count; ++i) {
        if (NameMatches(objects[i]->Name, name)) return i;
    }
    return count;
}

}  // namespace

uint32_t QM_Core::QM_GetPhysicalDeviceIndex(uint64_t DeviceID) const {
    return IndexById(PhysicalDeviceArray, PhysicalDeviceCount, DeviceID);
}

uint32_t QM_Core::QM_GetPhysicalDeviceIndex(const char* DeviceName) const {
    return IndexByName(PhysicalDeviceArray, PhysicalDeviceCount, DeviceName);
}

uint32_t QM_Core::QM_GetLogicalDeviceIndex(const char* DeviceName) const {
    return IndexByName(LogicalDeviceArray, LogicalDeviceCount, DeviceName);
}

uint32_t QM_Core::QM_GetLogicalDeviceIndex(uint64_t DeviceID) const {
    return IndexById(LogicalDeviceArray, LogicalDeviceCount, DeviceID);
}

uint32_t QM_Core::QM_GetControllerDeviceIndex(uint64_t DeviceID) const {
    return IndexById(ControllerDeviceArray, ControllerDeviceCount, DeviceID);
}

QM_Handle QM_Core::QM_GetLogicalDeviceHandle(const char* DeviceName) const {
    const uint32_t index = QM_GetLogicalDeviceIndex(DeviceName);
    // With no arrays both index and count are 0, so this test also keeps the null
    // LogicalDeviceArray from being read. The all-zero handle means not found.
    if (index >= LogicalDeviceCount) return QM_Handle{0, 0, 0};
    return LogicalDeviceArray[index]->DeviceID.DeviceHandle;
}
