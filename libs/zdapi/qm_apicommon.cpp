// What the management calls share: device lists and identifiers, look-ups through a core
// handle, the write of one command, and the poll of an array's task.
#include <cstdarg>
#include <cstdio>

#include "qm_apiinternal.h"

namespace qm_api {

// Formats in up to two passes: first into a 512-byte stack buffer, then, if the text did not fit,
// into a string of exactly the measured length. vsnprintf returns the full length without the
// terminator, so 511 characters come from the stack buffer and 512 need the second pass. A
// negative return gives an empty string.
std::string Format(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    const int length = vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (length < 0) return std::string();
    if (length < static_cast<int>(sizeof(text))) return std::string(text, length);
    std::string big(length, '\0');
    // The first vsnprintf used up the argument list, so it has to be started again before a second
    // read.
    va_start(args, format);
    // The size includes the terminator, which lands on the null the string already keeps after its
    // last character.
    vsnprintf(big.data(), big.size() + 1, format, args);
    va_end(args);
    return big;
}

void MakeCoreInfo(QM_Core_Info& info, uint32_t coreNumber, const char* node) {
    memset(&info, 0, sizeof(info));
    if (node) snprintf(info.NodeName, sizeof(info.NodeName), "%s", node);
    snprintf(info.CoreName, sizeof(info.CoreName), "%s%u", kCoreToken, coreNumber);
    // The number is parsed back out of the name just built, so core records and device names get
    // their core number through the same parser.
    info.CoreNumber = QM_GetTokenNumber(info.CoreName, kCoreToken);
}

uint32_t ListBlockSize(uint64_t n) {
    // The fixed part and n identifiers are summed in 64 bits, so a large n cannot wrap, then
    // rounded up to a multiple of 512: a sum of 512 stays 512, a sum of 513 becomes 1024. Above
    // the command limit the result is 0, which callers must treat as a refusal.
    const uint64_t size = (uint64_t(sizeof(QM_DeviceIdentifier_LE)) * n + kFixedBlockSize + 511) & ~uint64_t(511);
    return size > QM_CONFIG_COMMAND_MAX_SIZE ? 0 : static_cast<uint32_t>(size);
}

QMTL_Status CheckList(const char* list, uint32_t count) {
    // A null list is accepted as long as the count is 0.
    if (count > kMaxListEntries || (count && !list)) return QMTL_STATUS(QMTL_STS_INVALID_PARAMETER);
    for (uint32_t i = 0; i < count; ++i) {
        // Each slot must hold a terminator within its own bytes, because the look-ups later read
        // the slot as a C string.
        if (!memchr(Slot(list, i), 0, QM_DEVICE_LIST_SLOT_SIZE)) return QMTL_STATUS(QMTL_STS_INVALID_PARAMETER);
    }
    return QMTL_STS_SUCCESS;
}

QM_DeviceIdentifier_LE Wire(const QM_DeviceIdentifier& id) {
    // Zeroed first, so any field not copied below goes out as 0.
    QM_DeviceIdentifier_LE wire{};
    wire.DeviceID = id.DeviceID;
    wire.DeviceHandle.Internal = id.DeviceHandle.Internal;
    wire.DeviceHandle.RoutingPath = id.DeviceHandle.RoutingPath;
    return wire;
}

bool IsMemberCapableDisk(const QM_C_PhysicalDevice& disk) {
    return disk.DeviceType == QM_DEV_QUILLMAR_DISK || disk.DeviceType == QM_DEV_NOT_INITIALIZE ||
           disk.DeviceType == QM_DEV_LEGACY;
}

const QM_C_PhysicalDevice* FindDisk(const QM_Core& core, const char* name) {
    // An index at or past the count means that the name was not found. The pointer returned comes
    // from the core object's array, so do not keep it longer than that object.
    const uint32_t index = core.QM_GetPhysicalDeviceIndex(name);
    return index < core.PhysicalDeviceCount ? core.PhysicalDeviceArray[index] : nullptr;
}

const QM_C_LogicalDevice* FindArray(const QM_Core& core, const char* name) {
    const uint32_t index = core.QM_GetLogicalDeviceIndex(name);
    return index < core.LogicalDeviceCount ? core.LogicalDeviceArray[index] : nullptr;
}

const QM_C_LogicalDevice* FindArray(const QM_Core& core, uint64_t id) {
    const uint32_t index = core.QM_GetLogicalDeviceIndex(id);
    return index < core.LogicalDeviceCount ? core.LogicalDeviceArray[index] : nullptr;
}

QMTL_Status ResolveDisks(const QM_Core& core, const char* names, uint32_t count, QM_DeviceIdentifier_LE* out) {
    // Stops at the first unknown name, with the entries before it already written. `out` must have
    // room for `count` entries; nothing here checks that.
    for (uint32_t i = 0; i < count; ++i) {
        const QM_C_PhysicalDevice* disk = FindDisk(core, Slot(names, i));
        if (!disk) return QMTL_STS_PHYSICAL_DEVICE_NOT_FOUND;
        out[i] = Wire(disk->DeviceID);
    }
    return QMTL_STS_SUCCESS;
}

QMTL_Status ResolveArrays(const QM_Core& core, const char* names, uint32_t count, QM_DeviceIdentifier_LE* out) {
    for (uint32_t i = 0; i < count; ++i) {
        const QM_C_LogicalDevice* array = FindArray(core, Slot(names, i));
        if (!array) return QMTL_STS_LOGICAL_DEVICE_NOT_FOUND;
        out[i] = Wire(array->DeviceID);
    }
    return QMTL_STS_SUCCESS;
}

uint32_t AllArrays(const QM_Core& core, QM_DeviceIdentifier_LE* out, uint32_t capacity) {
    // Writing stops at the capacity but the return value is the full count, so a caller has to
    // compare the two: five arrays with a capacity of 3 fill three entries and return 5.
    for (uint32_t i = 0; i < core.LogicalDeviceCount && i < capacity; ++i) {
        out[i] = Wire(core.LogicalDeviceArray[i]->DeviceID);
    }
    return core.LogicalDeviceCount;
}

uint32_t AllDisks(const QM_Core& core, QM_DeviceIdentifier_LE* out, uint32_t capacity) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < core.PhysicalDeviceCount; ++i) {
        if (!IsMemberCapableDisk(*core.PhysicalDeviceArray[i])) continue;
        if (n < capacity) out[n] = Wire(core.PhysicalDeviceArray[i]->DeviceID);
        // Counts eligible disks even when they no longer fit, and as the same n is the write
        // position, skipped devices leave no gaps in the list.
        ++n;
    }
    return n;
}

uint32_t CountMemberCapableDisks(const QM_Core& core) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < core.PhysicalDeviceCount; ++i) n += IsMemberCapableDisk(*core.PhysicalDeviceArray[i]);
    return n;
}

QMTL_Status Send(QM_Core& core, const Write& write) {
    if (!write.routed) return core.QM_ConfigWrite(write.block, write.size, write.command);
    // The layer opens only route 0 of a core: another route cannot be reached from here.
    if (write.route != 0) return QMTL_STATUS(QM_STS_INVALID_ROUTING_PATH);
    // The routed write keeps the block's generation: it must be the one this handle read, or
    // the core refuses the command as stale.
    reinterpret_cast<QM_CfgWrite*>(write.block)->GenerationNumber = core.GenerationNumber;
    return core.QM_ConfigWriteRoute(write.block, write.size, write.command, write.route);
}

bool ArrayIdle(const QM_C_LogicalDevice& array) {
    // Both conditions are needed: an array without an active transform but with a percentage other
    // than 0 still counts as busy, and WaitForArrayTask goes on polling.
    return array.TransformType == QM_TRANSFORM_NOT_ACTIVE && array.TransformPercentDone == 0;
}

bool TaskFailed(const QM_C_LogicalDevice& array) {
    return array.TransformType != QM_TRANSFORM_NOT_ACTIVE && array.TransformState == QM_TRANSFORM_FAILED;
}

QMTL_Status WaitForArrayTask(QM_Core_Info* pCoreInfo, uint64_t id, uint32_t firstPauseMs) {
    if (!id) return QMTL_STATUS(QMTL_STS_INVALID_PARAMETER);
    // There is no time limit. The loop ends when the array is idle, has failed or is gone, or when
    // the core cannot be opened or read. An array that has disappeared counts as success.
    SleepEx(firstPauseMs, false);
    bool failed = false;
    for (bool done = false; !done;) {
        {
            // A new core object is opened for each look, and the inner block destroys it before
            // the pause, so no handle is held while sleeping.
            QM_Core core(pCoreInfo->NodeName, pCoreInfo->CoreName, 0);
            if (!core.Handle) return QMTL_STS_INVALID_CORE_HANDLE;
            // Without a configuration nothing can be said of the task.
            if (core.ConfigStatus != QMTL_STS_SUCCESS) return core.ConfigStatus;
            const QM_C_LogicalDevice* array = FindArray(core, id);
            failed = array && TaskFailed(*array);
            done = !array || ArrayIdle(*array) || failed;
        }
        SleepEx(1000, false);
    }
    return failed ? QMTL_STS_TRANSFORM_FAILURE : QMTL_STS_SUCCESS;
}

}  // namespace qm_api
