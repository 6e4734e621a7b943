// The management calls on arrays: create, information reads, delete, offline, task control,
// split, transform, copy, check, spares, settings, drive letters, and the waits for tasks.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "qm_api.h"
#include "qm_apiinternal.h"

using namespace qm_api;

namespace {

// First pause handed to WaitForArrayTask by the calls here that start a task and wait for it
// themselves. The public wait by id passes its caller's value instead.
constexpr uint32_t kTaskPollFirstPauseMs = 100;
// Bounds the search in NewArrayId. With the one-second sleep before each redraw, a run of
// collisions costs about five seconds of sleeping, plus the look-ups.
constexpr uint32_t kIdRedraws = 5;
// Bit of the attribute flags that makes SimpleManage refresh the operating-system names after a
// successful QM_SET_ATTRIBUTE. It has no effect here with other manage commands, whose flags may
// use the same bit differently.
constexpr uint32_t kAttributeRenamesArrays = 0x2000000;

// Recognises the "none" answer of QM_FindLogicalHandle. Both parts must be zero: a handle with
// Internal 0 and a non-zero RoutingPath still counts as a found array.
bool IsZero(const QM_Handle& handle) { return handle.Internal == 0 && handle.RoutingPath == 0; }

// A layout the create and transform commands accept.
bool LayoutValid(QM_LogicalDeviceTypes type, uint32_t count, uint32_t first, uint32_t second, const char* list) {
    // The product is taken in 64 bits so that it cannot wrap: 65536 x 65536 would become 0 in 32
    // bits and match a count of 0. Because both factors must be non-zero, a count of 0 never
    // passes. A count of 8 passes as 2 x 4 or 8 x 1, but not as 3 x 2.
    return first && second && uint64_t(first) * second == count && list &&
           (type == QM_RAID50 || type == QM_RAID10N || type == QM_VOLUME);
}

// The checks of create and transform that need no core: layout, size, lists readable and on
// one core, which must be the addressed one.
QMTL_Status CheckNewLayout(const QM_Core_Info* info, QM_LogicalDeviceTypes type, uint32_t count, uint32_t spares,
                           uint32_t first, uint32_t second, const char* list, const char* spareList,
                           bool sizeChecked, uint64_t size) {
    // sizeChecked lets the create information read skip the size rule, since it sends no size; the
    // other callers must give a non-zero one. The null test on info comes first because the core
    // number is read from it below.
    if (!info || !LayoutValid(type, count, first, second, list) || (sizeChecked && size == 0)) {
        return QMTL_STATUS(QMTL_STS_INVALID_PARAMETER);
    }
    // Both lists are checked before QM_ValidateCoreDeviceLists is handed them. The full spare
    // count is checked here, even though PrepareLayout later sends only the first few spares.
    if (CheckList(list, count) != QMTL_STS_SUCCESS || CheckList(spareList, spares) != QMTL_STS_SUCCESS) {
        return QMTL_STATUS(QMTL_STS_INVALID_PARAMETER);
    }
    // Filled by the validation with the core that the listed disks belong to. Lists that agree
    // with each other but name another core than info are still refused, with
    // QM_STS_INVALID_LOGICAL_DEVICE.
    uint32_t core = 0;
    const QMTL_Status status = QM_ValidateCoreDeviceLists(info, count, spares, list, spareList, &core);
    if (status != QMTL_STS_SUCCESS) return status;
    return core == info->CoreNumber ? QMTL_STS_SUCCESS : QMTL_STATUS(QM_STS_INVALID_LOGICAL_DEVICE);
}

// The checks of create and transform, then the size of their block and the spares they send.
QMTL_Status PrepareLayout(const QM_Core_Info* info, QM_LogicalDeviceTypes type, uint32_t count, uint32_t spares,
                          uint32_t first, uint32_t second, const char* list, const char* spareList, uint64_t size,
                          uint32_t& blockSize, uint32_t& sentSpares) {
    // The result is kept and returned last, so blockSize and sentSpares are written even when the
    // checks fail. Callers must test the status before they use either of them.
    const QMTL_Status checked = CheckNewLayout(info, type, count, spares, first, second, list, spareList, true, size);
    blockSize = ListBlockSize(count);
    // Spares beyond the block's limit are dropped without an error. With a limit of 4, a request
    // for 6 sends the first 4 and a request for 2 sends both.
    sentSpares = std::min(spares, QM_CW_MAX_SPARE_DEVICES);
    return checked;
}

// Members and the first (at most 4) dedicated spares of a new layout.
QMTL_Status ResolveLayout(const QM_Core& core, const char* list, uint32_t count, const char* spareList, uint32_t spares,
                          QM_DeviceIdentifier_LE* members, QM_DeviceIdentifier_LE* spareIds) {
    // Members are resolved first, and a failure there skips the spares, so spareIds is then left
    // untouched. The caller must pass a spare count already cut to the size of the spareIds array.
    const QMTL_Status status = ResolveDisks(core, list, count, members);
    return status == QMTL_STS_SUCCESS ? ResolveDisks(core, spareList, spares, spareIds) : status;
}

// Sets the scalar fields that the create command and its information read have in common. The disk
// lists, the private data and the preferred id are not touched; each caller fills those itself,
// because they come from different places.
void FillCreate(QM_WpGetCreateInfo& create, QM_LogicalDeviceTypes type, uint32_t count, uint32_t spares,
                uint32_t cacheFlags, uint32_t flags, uint64_t size, uint32_t first, uint32_t second,
                uint32_t distributedSpare, uint32_t preferReadElement, uint32_t taskPriority) {
    create.RaidType = type;
    create.DeviceCount = count;
    create.SpareDeviceCount = spares;
    create.CacheFlags = cacheFlags;
    create.Flags = flags;
    create.SizeInMegabytes = size;
    create.FirstCount = first;
    create.SecondCount = second;
    create.DistributedSpare = distributedSpare;
    create.PreferReadElement = preferReadElement;
    create.TaskPriority = taskPriority;
}

// Counterpart of FillCreate for transforms, shared by the command and its information read. There
// are no cache flags here, and the caller still has to set the array being transformed and the
// disk lists.
void FillTransform(QM_WpGetTransformInfo& transform, QM_LogicalDeviceTypes type, uint32_t count, uint32_t spares,
                   uint32_t flags, uint64_t size, uint32_t first, uint32_t second, uint32_t distributedSpare,
                   uint32_t preferReadElement, uint32_t taskPriority) {
    transform.RaidType = type;
    transform.DeviceCount = count;
    transform.SpareDeviceCount = spares;
    transform.Flags = flags;
    transform.SizeInMegabytes = size;
    transform.FirstCount = first;
    transform.SecondCount = second;
    transform.DistributedSpare = distributedSpare;
    transform.PreferReadElement = preferReadElement;
    transform.TaskPriority = taskPriority;
}

// A random id that no array of the core carries (after 5 redraws, whatever the last is).
uint64_t NewArrayId(QM_Core_Info* info) {
    uint64_t id = QM_Rand64Number();
    // Each pass tests the current id and replaces it only when it is taken. If every test finds a
    // collision, six ids are drawn and the first five tested, so the sixth is returned without a
    // look-up. Normally the first id is free and the loop ends without sleeping.
    for (uint32_t redraw = 0; redraw < kIdRedraws; ++redraw) {
        // QM_FindLogicalHandle opens the core anew for each test, so arrays created in the
        // meantime count as taken. A zero handle means that no array was found under the id.
        if (IsZero(QM_FindLogicalHandle(info, id))) break;
        SleepEx(1000, false);
        id = QM_Rand64Number();
    }
    return id;
}

// The list of arrays of delete, offline and task control: the named ones, or with All every
// array of the core.  A core without arrays: nothing to do with All, nothing found without.
QMTL_Status FillArrayList(const QM_Core& core, const char* names, uint32_t count, bool all,
                          QM_DeviceIdentifier_LE* list, uint32_t& listCount, uint32_t& blockSize) {
    // The two answers differ on purpose: kNoWrite tells the caller that there is nothing to send
    // for All, whereas named arrays on a core without arrays are a look-up failure.
    if (core.LogicalDeviceCount == 0) return all ? kNoWrite : QMTL_STS_LOGICAL_DEVICE_NOT_FOUND;
    // With All the list is filled right here, up to kMaxListEntries. For names only the count is
    // taken, and the entries are resolved in the last line, once the count is known to fit a
    // block.
    const uint32_t entries = all ? AllArrays(core, list, kMaxListEntries) : count;
    blockSize = ListBlockSize(entries);
    // A block size of 0 means the number of entries has no valid block. It is tested before
    // ResolveArrays, so an oversized list of names never gets written into the block.
    if (!blockSize) return QMTL_STATUS(QMTL_STS_INVALID_PARAMETER);
    listCount = entries;
    return all ? QMTL_STS_SUCCESS : ResolveArrays(core, names, count, list);
}

// After a delete: a deleted legacy array's disk gets its initialisation back (no retry).
QMTL_Status InitializeLegacyDisk(const QM_Core_Info& info, WorkBuffer& block, uint64_t diskId, uint32_t wait) {
    // The core is opened again because the delete has changed its configuration; the disk's index
    // and identifier must come from the state after it.
    QM_Core core(info.NodeName, info.CoreName, 0);
    if (!core.Handle) return QMTL_STS_INVALID_CORE_HANDLE;
    const uint32_t index = core.QM_GetPhysicalDeviceIndex(diskId);
    // The disk may no longer be listed after the delete. An index at or past the count is that
    // case, and it is a success with nothing to initialise.
    if (index >= core.PhysicalDeviceCount) return QMTL_STS_SUCCESS;
    // The block still holds the delete command. Its payload is cleared so that no entry of the old
    // array list is read as part of the initialise command.
    block.ClearPayload();
    QM_CfgWrite& cw = block.block();
    cw.SyncCommand = wait;
    cw.InitializeDevice.All = 0;
    // Exactly one disk is named and All stays 0, so the command is limited to the disk that the
    // deleted array stood on.
    cw.InitializeDevice.PhysicalDeviceCount = 1;
    cw.InitializeDevice.ClearMetadataOnly = 0;
    cw.InitializeDevice.DeviceList[0] = Wire(core.PhysicalDeviceArray[index]->DeviceID);
    return core.QM_ConfigWrite(block.data(), kFixedBlockSize, QM_CMD_INITIALIZE);
}

// The operating-system layer hears of arrays that left the system.
void ArraysRemoved(QM_Core& core, const QM_DeviceIdentifier_LE* list, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        // The ids are looked up in the core object passed in, so it must still list the arrays
        // that have just left. An id it does not know is skipped and the rest are still reported.
        const QM_C_LogicalDevice* array = FindArray(core, list[i].DeviceID);
        if (!array) continue;
        // The look-up hands out a const array while the two system-layer calls take a mutable one,
        // hence the cast.
        auto* object = const_cast<QM_C_LogicalDevice*>(array);
        QMTL_DeleteLogicalDeviceFromSystemData(object);
        QMTL_RemoveLogicalDevice(object);
    }
}

// One 1024-byte manage command on one array (by name or by id), under the retry rule.
// `found` receives the array's id when it was found.
QMTL_Status ManageOneArray(const QM_Core_Info& info, const char* name, uint64_t id, QM_ManageArrayCommand command,
                           uint32_t flags, uint32_t sync, const uint8_t* devicePrivate, uint32_t privateLength,
                           uint64_t* found) {
    // The first lambda fills what does not depend on the core; the second fills in the array's
    // identifier from an opened core. Keeping the look-up in the second lets a retry use the
    // identifier from the core it is given, not one from an earlier attempt.
    return FixedCommand(
        &info, QM_CMD_MANAGE, sync, false, kStaleWriteAttempts,
        [&](QM_CfgWrite& cw) {
            cw.ManageLogicalDevice.ManageCommand = command;
            cw.ManageLogicalDevice.Flags = flags;
            // These commands act on the array alone, so no disk list follows. QM_ApiManageSpare,
            // which does send disks, builds its own larger block.
            cw.ManageLogicalDevice.DeviceCount = 0;
            // Without private data the field is left alone. Longer data is cut to the size of the
            // field without an error, and shorter data fills only its beginning.
            if (devicePrivate) {
                memcpy(cw.ManageLogicalDevice.DevicePrivate, devicePrivate,
                       std::min<uint32_t>(privateLength, sizeof(cw.ManageLogicalDevice.DevicePrivate)));
            }
        },
        [&](QM_Core& core, QM_CfgWrite& cw, Write&) {
            // A null name selects the look-up by id, so callers that pass a name give 0 as the id
            // and the others give a null name.
            const QM_C_LogicalDevice* array = name ? FindArray(core, name) : FindArray(core, id);
            if (!array) return QMTL_STS_LOGICAL_DEVICE_NOT_FOUND;
            cw.ManageLogicalDevice.LogicalDevice = Wire(array->DeviceID);
            // Set before the write goes out, so the caller can have an id even when the command
            // then fails. It stays as the caller initialised it when the array was not found.
            if (found) *found = array->DeviceID.DeviceID;
            return QMTL_STS_SUCCESS;
        });
}

// A name's core number must be the addressed core's.
bool NameOnCore(const char* name, const QM_Core_Info* info) {
    // Core number 0 stands for "no core": a null name gives it directly, and it never passes, even
    // if info carries 0 as well. A true result also proves that both pointers are non-null, which
    // callers rely on when they dereference info afterwards.
    const uint32_t core = name ? QM_GetCoreNumber(name) : 0;
    return core && info && core == info->CoreNumber;
}

// Algorithm 4, second form, with optional private data.
QMTL_Status SimpleManage(QM_Core_Info* info, const char* name, QM_ManageArrayCommand command, uint32_t flags,
                         uint32_t wait, const uint8_t* devicePrivate, uint32_t privateLength) {
    // Must stay ahead of the next statement, which dereferences info.
    if (!NameOnCore(name, info)) return QMTL_STATUS(QM_STS_INVALID_LOGICAL_DEVICE);
    const QMTL_Status status =
        ManageOneArray(*info, name, 0, command, flags, wait, devicePrivate, privateLength, nullptr);
    // Only a successful attribute change with the renaming bit refreshes the names. The refresh
    // has no influence on the returned status.
    if (status == QMTL_STS_SUCCESS && command == QM_SET_ATTRIBUTE && (flags & kAttributeRenamesArrays)) {
        QM_UpdateOsName(info);
    }
    return status;
}

// Starts or stops a redundancy check, for the array given by name or by id. A start is sent
// without a synchronous wait and then polled here; a stop leaves nothing to poll, so there the
// wait is passed on in the command itself.
QMTL_Status CheckArray(QM_Core_Info& info, const char* name, uint64_t id, bool bitmap, bool stop, uint32_t wait) {
    uint64_t found = 0;
    const QMTL_Status status =
        ManageOneArray(info, name, id, bitmap ? QM_CHECK_BITMAP_REDUNDANCY : QM_CHECK_REDUNDANCY,
                       stop ? QM_MANAGE_CHECK_STOP : 0, stop ? wait : 0, nullptr, 0, &found);
    // found stays 0 when the array was not located, and then there is nothing to wait for. The
    // wait also runs when the array was found but the write failed; the write's own error is then
    // returned in preference to the result of the wait.
    if (wait && found && !stop) {
        const QMTL_Status waited = WaitForArrayTask(&info, found, kTaskPollFirstPauseMs);
        if (status == QMTL_STS_SUCCESS) return waited;
    }
    return status;
}

// Shared by both public drive-letter calls. A non-null name decides the look-up, otherwise the id
// does; the flag, letter and size are passed on without checks of their own.
QMTL_Status DriveLetter(QM_Core_Info* info, const char* name, uint64_t id, uint32_t flag, uint8_t letter,
                        uint32_t arraySize, uint32_t wait) {
    return FixedCommand(
        info, QM_CMD_DRIVE_LETTER, wait, true, kStaleWriteAttempts,
        [&](QM_CfgWrite& cw) {
            cw.DriveLetter.Flag = flag;
            cw.DriveLetter.DriveLetter = letter;
            cw.DriveLetter.ArraySize = arraySize;
        },
        [&](QM_Core& core, QM_CfgWrite& cw, Write& write) {
            const QM_C_LogicalDevice* array = name ? FindArray(core, name) : FindArray(core, id);
            // The first element supplies the route below, so an array without elements is reported
            // as not found. The tests run in this order so that each pointer is checked before it
            // is followed.
            if (!array || array->Devices == 0 || !array->ElementArray || !array->ElementArray[0]) {
                return QMTL_STS_LOGICAL_DEVICE_NOT_FOUND;
            }
            cw.DriveLetter.Id = array->DeviceID.DeviceID;
            // The command is routed by the path of the array's first member disk, while the block
            // itself names the array by id. The route is known only once the array has been found,
            // which is why it is set here and not by the caller.
            write.route = array->ElementArray[0]->ElementID.DeviceHandle.RoutingPath;
            return QMTL_STS_SUCCESS;
        });
}

// Waits of whole seconds, which may exceed what one sleep takes.
void SleepSeconds(uint32_t seconds) {
    // The milliseconds are counted in 64 bits, because anything above 4294967 seconds overflows 32
    // bits. For 2000000 seconds the total is 2000000000 ms, slept as one step of 1073741824 and
    // one of 926258176. Zero seconds skips the loop entirely.
    for (uint64_t ms = uint64_t(seconds) * 1000; ms;) {
        // The cap also keeps a step away from 0xFFFFFFFF, which SleepEx takes as an endless wait.
        const uint32_t step = static_cast<uint32_t>(std::min<uint64_t>(ms, 1u << 30));
        SleepEx(step, false);
        ms -= step;
    }
}

}  // namespace

// ---- create and its information ------------------------------------------------------------------

QMTL_Status QM_ApiCreateLogicalDevice(QM_Core_Info* pCoreInfo, QM_LogicalDeviceTypes RaidType, uint32_t DeviceCount,
                                      uint32_t SpareDeviceCount, uint32_t CacheFlags, uint32_t Flags,
                                      uint64_t ArraySizeInMegabytes, uint32_t FirstCount, uint32_t SecondCount,
                                      char* pDeviceList, char* pSpareDeviceList, uint8_t* pDevicePrivate,
                                      uint32_t DevicePrivateSize, uint32_t TaskPriority, uint32_t PreferReadElement,
                                      uint32_t DistributedSpare, uint64_t PreferedId, uint32_t Wait,
                                      char* pLogicalDeviceName) {
    // Creates an array in stages: check the layout, fill the fixed part of the block, resolve
    // disks and id inside the write, optionally wait for the task, then look the new array up to
    // return its name and announce it to the system layer. The id ties the stages together, as the
    // array has no name until it exists.
    uint32_t size = 0, spares = 0;
    const QMTL_Status checked = PrepareLayout(pCoreInfo, RaidType, DeviceCount, SpareDeviceCount, FirstCount, SecondCount,
                                              pDeviceList, pSpareDeviceList, ArraySizeInMegabytes, size, spares);
    if (checked != QMTL_STS_SUCCESS) return checked;
    WorkBuffer block(size);
    if (!block) return QMTL_STATUS(QM_STS_NO_MEMORY_AVAILABLE);
    QM_CfgWrite& cw = block.block();
    QM_WpGetCreateInfo& create = cw.CreateLogicalDevice;
    cw.SyncCommand = 0;  // the library waits itself
    FillCreate(create, RaidType, DeviceCount, spares, CacheFlags, Flags, ArraySizeInMegabytes, FirstCount, SecondCount,
               DistributedSpare, PreferReadElement, TaskPriority);
    if (pDevicePrivate) {
        // Private data longer than the field is cut off without an error; shorter data leaves the
        // rest of the field as the new block had it.
        memcpy(create.DevicePrivate, pDevicePrivate, std::min<uint32_t>(DevicePrivateSize, sizeof(create.DevicePrivate)));
    }
    uint64_t id = PreferedId;
    Write write{block.data(), size, QM_CMD_CREATE, false, 0};
    // The lambda runs against a core opened for the write, and again on a retry. Everything that
    // depends on the core's current state, meaning disk identifiers and a free id, is therefore
    // worked out inside it.
    const Outcome outcome = RunWrites(*pCoreInfo, write, kStaleWriteAttempts, [&](QM_Core& core) {
        const QMTL_Status resolved = ResolveLayout(core, pDeviceList, DeviceCount, pSpareDeviceList, spares,
                                                   create.DeviceList, create.SpareDeviceList);
        if (resolved != QMTL_STS_SUCCESS) return resolved;
        // A preferred id is used as given, without a test for whether it is taken. Otherwise an id
        // is drawn on each run of the lambda, and the outer variable keeps the one sent last for
        // the wait and the look-ups below.
        if (!PreferedId) id = NewArrayId(pCoreInfo);
        create.PreferDeviceID = id;
        return QMTL_STS_SUCCESS;
    });
    if (outcome.status != QMTL_STS_SUCCESS) return outcome.status;

    // The result of the wait is held back: the array may exist although its task failed, so it is
    // still named and announced before that failure is returned.
    const QMTL_Status waited = Wait ? WaitForArrayTask(pCoreInfo, id, kTaskPollFirstPauseMs) : QMTL_STS_SUCCESS;
    const QM_Handle handle = QM_FindLogicalHandle(pCoreInfo, id);
    // An array that cannot be found after the write is reported as such, even when the wait has
    // already returned a different error.
    if (IsZero(handle)) return QMTL_STS_LOGICAL_DEVICE_NOT_FOUND;
    QM_Core core(pCoreInfo->NodeName, pCoreInfo->CoreName, 0);
    if (!core.Handle) return QMTL_STS_FAILURE;
    if (pLogicalDeviceName) {
        // The device name is put together from the core's header, the routing path and the
        // internal number. With a routing path of 0 and an internal number of 3 the part after the
        // header reads "0/Device3".
        char name[QM_CORE_PATH_SIZE + 32];
        snprintf(name, sizeof(name), "%s%u/Device%u", core.DeviceHeader, unsigned(handle.RoutingPath),
                 unsigned(handle.Internal));
        // The caller's buffer must hold QM_DEVICE_LIST_SLOT_SIZE bytes. At most one less is
        // copied, which leaves room for the terminating zero.
        const size_t length = strnlen(name, QM_DEVICE_LIST_SLOT_SIZE - 1);
        memcpy(pLogicalDeviceName, name, length);
        pLogicalDeviceName[length] = 0;
    }
    // The look-up uses the core opened after the write, which is the one that lists the new array.
    // If the array has gone again by now, the system layer is not told and the call still returns
    // the result of the wait.
    if (const QM_C_LogicalDevice* array = FindArray(core, id)) {
        QMTL_AddLogicalDevice(const_cast<QM_C_LogicalDevice*>(array));
        QMTL_UpdateLogicalDeviceCount(core.LogicalDeviceCount);
    }
    return waited;  // a creation task that failed is the call's failure
}

// Asks the core what a create with these parameters would give. The three unnamed parameters, the
// size, the preferred id and the wait, keep the signature parallel to the create call and are
// ignored.
QMTL_Status QM_ApiGetCreateInfo(QM_Core_Info* pCoreInfo, QM_LogicalDeviceTypes RaidType, uint32_t DeviceCount,
                                uint32_t SpareDeviceCount, uint32_t CacheFlags, uint32_t Flags, uint64_t,
                                uint32_t FirstCount, uint32_t SecondCount, char* pDeviceList, char* pSpareDeviceList,
                                uint32_t TaskPriority, uint32_t PreferReadElement, uint32_t DistributedSpare, uint64_t,
                                uint32_t, QM_WpGetCreateInfo* pGetCreateInfo) {
    if (!pGetCreateInfo) return QMTL_STATUS(QMTL_STS_INVALID_PARAMETER);
    const QMTL_Status checked = CheckNewLayout(pCoreInfo, RaidType, DeviceCount, SpareDeviceCount, FirstCount,
                                               SecondCount, pDeviceList, pSpareDeviceList, false, 0);
    if (checked != QMTL_STS_SUCCESS) return checked;
    QM_Core core(pCoreInfo->NodeName, pCoreInfo->CoreName, 0);
    if (!core.Handle) return QMTL_STS_INVALID_CORE_HANDLE;
    const uint32_t spares = std::min(SpareDeviceCount, QM_CW_MAX_SPARE_DEVICES);
    // Disks are resolved into local lists first, because the request block exists only inside
    // StagedRead. A name that cannot be resolved thus ends the call before any command is sent.
    // The spare list has its full fixed length whatever the count.
    std::vector<QM_DeviceIdentifier_LE> members(DeviceCount), spareIds(QM_CW_MAX_SPARE_DEVICES);
    const QMTL_Status resolved =
        ResolveLayout(core, pDeviceList, DeviceCount, pSpareDeviceList, spares, members.data(), spareIds.data());
    if (resolved != QMTL_STS_SUCCESS) return resolved;
    return StagedRead(core, QM_CMD_GET_CREATE_INFO, kStagedReadSize, pGetCreateInfo, sizeof(QM_WpGetCreateInfo),
                      QMTL_STATUS(QM_STS_NO_MEMORY_AVAILABLE), [&](QM_CfgWrite& staged) {
                          QM_WpGetCreateInfo& request = staged.WritePartOfRead.GetCreateInfo;
                          // QM_CREATE_GET_INFO is added to the caller's flags to mark this as a
                          // query, and the size is sent as 0.
                          FillCreate(request, RaidType, DeviceCount, spares, CacheFlags, Flags | QM_CREATE_GET_INFO, 0,
                                     FirstCount, SecondCount, DistributedSpare, PreferReadElement, TaskPriority);
                          // The whole fixed-length list is copied; the spare count set above tells
                          // how many of its entries are meant.
                          std::copy(spareIds.begin(), spareIds.end(), request.SpareDeviceList);
                          std::copy(members.begin(), members.end(), request.DeviceList);
                      });
}

// ---- delete, offline, task control ---------------------------------------------------------------

QMTL_Status QM_ApiDeleteLogicalDevice(QM_Core_Info* pCoreInfo, uint32_t DeviceCount, char* pDeviceList, bool All,
                                      uint32_t Wait) {
    // Carries the disks of legacy arrays from the lambda that builds the delete to the one that
    // runs afterwards. Once the arrays are gone, the link from array to disk can no longer be read
    // from the core.
    std::vector<uint64_t> legacyDisks;
    return ListCall(
        pCoreInfo, DeviceCount, pDeviceList, All, QM_CMD_DELETE, false,
        [&](WorkBuffer& block, const QM_Core& core, const char* names, uint32_t n, Write& write) {
            QM_CfgWrite& cw = block.block();
            cw.SyncCommand = Wait;
            cw.DeleteLogicalDevice.All = All;
            const QMTL_Status filled = FillArrayList(core, names, n, All, cw.DeleteLogicalDevice.DeviceList,
                                                     cw.DeleteLogicalDevice.DeviceCount, write.size);
            // Legacy arrays give their disk back as a plain disk once deleted.
            legacyDisks.clear();
            // A failed fill makes the condition false at once, so a list that was only partly
            // resolved is never walked.
            for (uint32_t i = 0; filled == QMTL_STS_SUCCESS && i < cw.DeleteLogicalDevice.DeviceCount; ++i) {
                const QM_C_LogicalDevice* array = FindArray(core, cw.DeleteLogicalDevice.DeviceList[i].DeviceID);
                if (!array || array->DeviceType != QM_LEGACY_DEVICE || !array->ElementArray || !array->ElementArray[0]) {
                    continue;
                }
                const uint64_t diskId = array->ElementArray[0]->ElementID.DeviceID;
                const uint32_t disk = core.QM_GetPhysicalDeviceIndex(diskId);
                // Both sides must be legacy: the array's type was tested above, and here the disk
                // must still be listed by the core and be of the legacy type itself. Disks of
                // other arrays are left as the delete leaves them.
                if (disk < core.PhysicalDeviceCount && core.PhysicalDeviceArray[disk]->DeviceType == QM_DEV_LEGACY) {
                    legacyDisks.push_back(diskId);
                }
            }
            return filled;
        },
        [&](QM_Core& core, QMTL_Status status, WorkBuffer& block) {
            const QM_CW_DeleteLogicalDevice& deleted = block.block().DeleteLogicalDevice;
            // The system layer is told only after a successful delete; otherwise it would drop
            // arrays that still exist. The block still holds the list that was sent, so that list
            // serves as the record of what was removed.
            if (status == QMTL_STS_SUCCESS) ArraysRemoved(core, deleted.DeviceList, deleted.DeviceCount);
        },
        [&](const QM_Core_Info& core, WorkBuffer& block) {
            QMTL_Status status = QMTL_STS_SUCCESS;
            for (uint64_t disk : legacyDisks) status = InitializeLegacyDisk(core, block, disk, Wait);
            if (status != QMTL_STS_SUCCESS) return status;
            // Opened once more so that the count passed to the system layer is the one after the
            // delete and the disk initialisation.
            QM_Core after(core.NodeName, core.CoreName, 0);
            if (!after.Handle) return QMTL_STS_INVALID_CORE_HANDLE;
            QMTL_UpdateLogicalDeviceCount(after.LogicalDeviceCount);
            return QMTL_STS_SUCCESS;
        });
}

QMTL_Status QM_ApiOfflineLogicalDevice(QM_Core_Info* pCoreInfo, uint32_t DeviceCount, char* pDeviceList, bool All,
                                       uint32_t Wait) {
    // Built like the delete but without its follow-up on disks: an array taken offline keeps its
    // members. With All the block simply lists the arrays that FillArrayList gathered.
    return ListCall(
        pCoreInfo, DeviceCount, pDeviceList, All, QM_CMD_OFFLINE, false,
        [&](WorkBuffer& block, const QM_Core& core, const char* names, uint32_t n, Write& write) {
            QM_CfgWrite& cw = block.block();
            cw.SyncCommand = Wait;
            return FillArrayList(core, names, n, All, cw.OfflineLogicalDevice.DeviceList,
                                 cw.OfflineLogicalDevice.DeviceCount, write.size);
        },
        [&](QM_Core& core, QMTL_Status status, WorkBuffer& block) {
            const QM_CW_OfflineLogicalDevice& offline = block.block().OfflineLogicalDevice;
            // The system layer treats an offline array like a deleted one, so it is told the same
            // way, and only on success.
            if (status == QMTL_STS_SUCCESS) ArraysRemoved(core, offline.DeviceList, offline.DeviceCount);
        },
        NothingThen);
}

QMTL_Status QM_ApiTaskControlLogicalDevice(QM_Core_Info* pCoreInfo, QM_TaskControlDeviceCommand TaskCommand,
                                           uint32_t DeviceCount, char* pDeviceList, bool All, uint32_t Wait) {
    // Accepts the commands from QM_TASK_CMD_PAUSE up to the one before QM_TASK_CMD_NOT_SUPPORT,
    // which is the end marker and not a command itself.
    if (TaskCommand < QM_TASK_CMD_PAUSE || TaskCommand >= QM_TASK_CMD_NOT_SUPPORT) {
        return QMTL_STATUS(QMTL_STS_INVALID_PARAMETER);
    }
    return ListCall(
        pCoreInfo, DeviceCount, pDeviceList, All, QM_CMD_CONTROL_TASK, false,
        [&](WorkBuffer& block, const QM_Core& core, const char* names, uint32_t n, Write& write) {
            QM_CfgWrite& cw = block.block();
            cw.SyncCommand = Wait;
            cw.TaskControlLogicalDevice.TaskCommand = TaskCommand;
            cw.TaskControlLogicalDevice.All = All;
            return FillArrayList(core, names, n, All, cw.TaskControlLogicalDevice.DeviceList,
                                 cw.TaskControlLogicalDevice.DeviceCount, write.size);
        },
        NothingAfter, NothingThen);
}

// ---- split, transform, copy ---------------------------------------------------------------------------

QMTL_Status QM_ApiSplitLogicalDevice(QM_Core_Info* pCoreInfo, char* pLogicalDeviceName, QM_LogicalDeviceTypes RaidType,
                                     uint32_t DeviceCount, uint32_t FirstCount, uint32_t SecondCount,
                                     char* pDeviceList, uint32_t HideFlag, uint32_t Wait) {
    if (!pCoreInfo || !pLogicalDeviceName) return QMTL_STATUS(QMTL_STS_INVALID_PARAMETER);
    // The tests run from the array to the disks to the addressed core, so each mismatch gets its
    // own status: no core in the array's name, no single core for the disks, disks on another core
    // than the array, and an array on another core than pCoreInfo.
    const uint32_t arrayCore = QM_GetCoreNumber(pLogicalDeviceName);
    if (!arrayCore) return QMTL_STATUS(QM_STS_INVALID_LOGICAL_DEVICE);
    if (CheckList(pDeviceList, DeviceCount) != QMTL_STS_SUCCESS) return QMTL_STATUS(QMTL_STS_INVALID_PARAMETER);
    // An empty disk list is allowed and skips the comparison of cores, since the default split
    // needs no disks.
    if (DeviceCount) {
        const uint32_t listCore = QM_GetCoreNumberFormDeviceList(pDeviceList, DeviceCount);
        if (!listCore) return QMTL_STATUS(QM_STS_INVALID_DEVICE_LIST);
        if (listCore != arrayCore) return QMTL_STATUS(QM_STS_DEVICE_LIST_SPAN_MULTI_CORE);
    }
    if (arrayCore != pCoreInfo->CoreNumber) return QMTL_STATUS(QM_STS_INVALID_LOGICAL_DEVICE);
    // Without a layout of its own the split takes one mirror half off.
    const bool layout = (RaidType == QM_RAID10N || RaidType == QM_VOLUME) &&
                        LayoutValid(RaidType, DeviceCount, FirstCount, SecondCount, pDeviceList);
    // In the default split the given disks are not sent, although a malformed list has already
    // been refused above.
    const uint32_t entries = layout ? DeviceCount : 0;
    const uint32_t size = ListBlockSize(entries);
    WorkBuffer block(size);
    if (!block) return QMTL_STATUS(QM_STS_NO_MEMORY_AVAILABLE);
    QM_CfgWrite& cw = block.block();
    QM_CW_SplitLogicalDevice& split = cw.SplitLogicalDevice;
    cw.SyncCommand = Wait;
    // The default goes out as QM_RAID10N with all counts 0, whatever type the caller asked for.
    split.RaidType = layout ? RaidType : QM_RAID10N;
    split.DeviceCount = entries;
    split.FirstCount = layout ? FirstCount : 0;
    split.SecondCount = layout ? SecondCount : 0;
    split.HideFlag = HideFlag;
    Write write{block.data(), size, QM_CMD_SPLIT, false, 0};
    const Outcome outcome = RunWrites(*pCoreInfo, write, kStaleWriteAttempts, [&](QM_Core& core) {
        const QM_C_LogicalDevice* array = FindArray(core, pLogicalDeviceName);
        if (!array) return QMTL_STS_LOGICAL_DEVICE_NOT_FOUND;
        split.LogicalDevice = Wire(array->DeviceID);
        // With 0 entries no disk is resolved and the split names only the array.
        return ResolveDisks(core, pDeviceList, entries, split.DeviceList);
    });
    // A split can bring up a new visible array, so the names are refreshed unless HideFlag keeps
    // it hidden.
    if (outcome.status == QMTL_STS_SUCCESS && !HideFlag) QM_UpdateOsName(pCoreInfo);
    return outcome.status;
}

QMTL_Status QM_ApiTransformLogicalDevice(QM_Core_Info* pCoreInfo, char* pLogicalDeviceName,
                                         QM_LogicalDeviceTypes RaidType, uint32_t DeviceCount,
                                         uint32_t SpareDeviceCount, uint32_t Flags, uint64_t ArraySizeInMegabytes,
                                         uint32_t FirstCount, uint32_t SecondCount, char* pDeviceList,
                                         char* pSpareDeviceList, uint32_t TaskPriority, uint32_t PreferReadElement,
                                         uint32_t DistributedSpare, uint32_t Wait) {
    // PrepareLayout does not see the name, so it is tested here. Whether the array is on the
    // addressed core shows only in the look-up inside the write.
    if (!pLogicalDeviceName) return QMTL_STATUS(QMTL_STS_INVALID_PARAMETER);
    uint32_t size = 0, spares = 0;
    const QMTL_Status checked = PrepareLayout(pCoreInfo, RaidType, DeviceCount, SpareDeviceCount, FirstCount, SecondCount,
                                              pDeviceList, pSpareDeviceList, ArraySizeInMegabytes, size, spares);
    if (checked != QMTL_STS_SUCCESS) return checked;
    WorkBuffer block(size);
    if (!block) return QMTL_STATUS(QM_STS_NO_MEMORY_AVAILABLE);
    QM_CfgWrite& cw = block.block();
    QM_WpGetTransformInfo& transform = cw.TransformLogicalDevice;
    cw.SyncCommand = 0;  // the library waits itself
    FillTransform(transform, RaidType, DeviceCount, spares, Flags, ArraySizeInMegabytes, FirstCount, SecondCount,
                  DistributedSpare, PreferReadElement, TaskPriority);
    // Stays 0 until the array has been found, which is how the wait below knows whether there is
    // an array to watch.
    uint64_t id = 0;
    Write write{block.data(), size, QM_CMD_TRANSFORM, false, 0};
    const Outcome outcome = RunWrites(*pCoreInfo, write, kStaleWriteAttempts, [&](QM_Core& core) {
        const QM_C_LogicalDevice* array = FindArray(core, pLogicalDeviceName);
        if (!array) return QMTL_STS_LOGICAL_DEVICE_NOT_FOUND;
        transform.LogicalDevice = Wire(array->DeviceID);
        // Unlike a create, a transform works on an existing array, so the id to wait for is read
        // from the core and not chosen.
        id = array->DeviceID.DeviceID;
        return ResolveLayout(core, pDeviceList, DeviceCount, pSpareDeviceList, spares, transform.DeviceList,
                             transform.SpareDeviceList);
    });
    // The task is polled under the array's own id. The id can be set although the write failed;
    // the wait then still runs, but the write's error is what the caller gets.
    if (Wait && id) {
        const QMTL_Status waited = WaitForArrayTask(pCoreInfo, id, kTaskPollFirstPauseMs);
        if (outcome.status == QMTL_STS_SUCCESS) return waited;
    }
    return outcome.status;
}

QMTL_Status QM_ApiGetTransformInfo(QM_Core_Info* pCoreInfo, char* pLogicalDeviceName, QM_LogicalDeviceTypes RaidType,
                                   uint32_t DeviceCount, uint32_t SpareDeviceCount, uint32_t Flags,
                                   uint64_t ArraySizeInMegabytes, uint32_t FirstCount, uint32_t SecondCount,
                                   char* pDeviceList, char* pSpareDeviceList, uint32_t TaskPriority,
                                   uint32_t PreferReadElement, uint32_t DistributedSpare, uint32_t,
                                   QM_WpGetTransformInfo* pGetTransformInfo) {
    if (!pLogicalDeviceName || !pGetTransformInfo) return QMTL_STATUS(QMTL_STS_INVALID_PARAMETER);
    // In contrast to the create information read, the size is checked here and sent with the
    // request.
    const QMTL_Status checked = CheckNewLayout(pCoreInfo, RaidType, DeviceCount, SpareDeviceCount, FirstCount,
                                               SecondCount, pDeviceList, pSpareDeviceList, true, ArraySizeInMegabytes);
    if (checked != QMTL_STS_SUCCESS) return checked;
    QM_Core core(pCoreInfo->NodeName, pCoreInfo->CoreName, 0);
    if (!core.Handle) return QMTL_STS_INVALID_CORE_HANDLE;
    const QM_C_LogicalDevice* array = FindArray(core, pLogicalDeviceName);
    if (!array) return QMTL_STS_LOGICAL_DEVICE_NOT_FOUND;
    std::vector<QM_DeviceIdentifier_LE> members(DeviceCount);
    const QMTL_Status resolved = ResolveDisks(core, pDeviceList, DeviceCount, members.data());
    if (resolved != QMTL_STS_SUCCESS) return resolved;
    // Copied to a local because the request is filled only later, inside StagedRead.
    const QM_DeviceIdentifier_LE arrayId = Wire(array->DeviceID);
    return StagedRead(core, QM_CMD_GET_TRANSFORM_INFO, kStagedReadSize, pGetTransformInfo,
                      sizeof(QM_WpGetTransformInfo), QMTL_STATUS(QM_STS_NO_MEMORY_AVAILABLE), [&](QM_CfgWrite& staged) {
                          QM_WpGetTransformInfo& request = staged.WritePartOfRead.GetTransformInfo;
                          // The spare count is sent as 0: the spare list takes part in the checks
                          // above but not in the question to the core.
                          FillTransform(request, RaidType, DeviceCount, 0, Flags, ArraySizeInMegabytes, FirstCount,
                                        SecondCount, DistributedSpare, PreferReadElement, TaskPriority);
                          request.LogicalDevice = arrayId;
                          std::copy(members.begin(), members.end(), request.DeviceList);
                      });
}

QMTL_Status QM_ApiCopyLogicalDevice(QM_Core_Info* pCoreInfo, char* pFromLogicalDeviceName, char* pToLogicalDeviceName,
                                    uint32_t CopyStartInMegabyte, uint32_t CopySizeInMegabyte, uint32_t Flags,
                                    uint32_t TaskPriority, uint32_t Wait) {
    // Both arrays must be on the addressed core, as one command to one core names them both. This
    // also rules out null names and a null pCoreInfo.
    if (!NameOnCore(pFromLogicalDeviceName, pCoreInfo) || !NameOnCore(pToLogicalDeviceName, pCoreInfo)) {
        return QMTL_STATUS(QM_STS_INVALID_LOGICAL_DEVICE);
    }
    WorkBuffer block(kFixedBlockSize);
    if (!block) return QMTL_STATUS(QM_STS_NO_MEMORY_AVAILABLE);
    QM_CfgWrite& cw = block.block();
    QM_CW_CopyLogicalDevice& copy = cw.CopyLogicalDevice;
    cw.SyncCommand = 0;  // the library waits itself
    // A megabyte is 2048 sectors of 512 bytes. The 64-bit type makes the products below 64-bit:
    // 3000000 megabytes are 6144000000 sectors, more than 32 bits can hold.
    constexpr uint64_t kSectorsPerMegabyte = 2048;
    copy.CopySectorStart = CopyStartInMegabyte * kSectorsPerMegabyte;
    copy.CopySizeInSectors = CopySizeInMegabyte * kSectorsPerMegabyte;
    copy.Flags = Flags;
    copy.TaskPriority = TaskPriority;
    uint64_t source = 0;
    Write write{block.data(), kFixedBlockSize, QM_CMD_COPY, false, 0};
    const Outcome outcome = RunWrites(*pCoreInfo, write, kStaleWriteAttempts, [&](QM_Core& core) {
        const QM_C_LogicalDevice* from = FindArray(core, pFromLogicalDeviceName);
        const QM_C_LogicalDevice* to = FindArray(core, pToLogicalDeviceName);
        // Both look-ups are made before anything is stored, so a missing target leaves source
        // unset and no wait follows.
        if (!from || !to) return QMTL_STS_LOGICAL_DEVICE_NOT_FOUND;
        copy.SrcLogicalDevice = Wire(from->DeviceID);
        copy.DstLogicalDevice = Wire(to->DeviceID);
        // The copy task is watched on the source array, not on the target.
        source = from->DeviceID.DeviceID;
        return QMTL_STS_SUCCESS;
    });
    if (Wait && source) {
        const QMTL_Status waited = WaitForArrayTask(pCoreInfo, source, kTaskPollFirstPauseMs);
        if (outcome.status == QMTL_STS_SUCCESS) return waited;
    }
    return outcome.status;
}

// ---- check, spares, settings, drive letters ----------------------------------------------------------

QMTL_Status QM_ApiCheckLogicalDevice(QM_Core_Info* pCoreInfo, char* pLogicalDeviceName, bool Bitmap, bool Stop,
                                     uint32_t Wait) {
    if (!NameOnCore(pLogicalDeviceName, pCoreInfo)) return QMTL_STATUS(QM_STS_INVALID_LOGICAL_DEVICE);
    return CheckArray(*pCoreInfo, pLogicalDeviceName, 0, Bitmap, Stop, Wait);
}

QMTL_Status QM_ApiCheckLogicalDevice(QM_Core_Info* pCoreInfo, uint64_t Id, bool Bitmap, bool Stop, uint32_t Wait) {
    if (!pCoreInfo) return QMTL_STATUS(QMTL_STS_INVALID_PARAMETER);
    // A private record is built from the node and core names, and its number is derived from the
    // core name. The caller's own CoreNumber is thus not relied on, and the caller's record is not
    // changed.
    QM_Core_Info working{};
    memcpy(working.NodeName, pCoreInfo->NodeName, sizeof(working.NodeName));
    memcpy(working.CoreName, pCoreInfo->CoreName, sizeof(working.CoreName));
    working.CoreNumber = QM_GetCoreNumber(working.CoreName);
    char name[QM_DEVICE_LIST_SLOT_SIZE];
    // The name is not used further; the call serves to reject an unknown id before a command is
    // built. The check itself then runs by id.
    const QMTL_Status found = QM_APIGetLogicalDeviceNameFromID(&working, Id, name);
    if (found != QMTL_STS_SUCCESS) return found;
    return CheckArray(working, nullptr, Id, Bitmap, Stop, Wait);
}

// Assigns or removes spares, either dedicated to one array or global to a core. A dedicated spare
// needs an array on the same core as the disks; for a global one the array name is ignored and the
// disks alone decide which core is addressed.
QMTL_Status QM_ApiManageSpare(QM_Core_Info* pCoreInfo, char* pLogicalDeviceName, uint32_t DeviceCount,
                              char* pDeviceList, bool Assign, bool Global, uint32_t Wait) {
    if (!pCoreInfo) return QMTL_STATUS(QMTL_STS_INVALID_PARAMETER);
    const uint32_t arrayCore = pLogicalDeviceName ? QM_GetCoreNumber(pLogicalDeviceName) : 0;
    if (!Global && !arrayCore) return QMTL_STATUS(QM_STS_INVALID_LOGICAL_DEVICE);
    // Needs its own test, so that an empty list gets the status for a bad device list and not the
    // one for a bad parameter.
    if (DeviceCount == 0) return QMTL_STATUS(QM_STS_INVALID_DEVICE_LIST);
    if (CheckList(pDeviceList, DeviceCount) != QMTL_STS_SUCCESS) return QMTL_STATUS(QMTL_STS_INVALID_PARAMETER);
    const uint32_t diskCore = QM_GetCoreNumberFormDeviceList(pDeviceList, DeviceCount);
    if (!diskCore) return QMTL_STATUS(QM_STS_INVALID_DEVICE_LIST);
    if (!Global && arrayCore != diskCore) return QMTL_STATUS(QM_STS_DEVICE_LIST_SPAN_MULTI_CORE);
    // A copy, because the global case replaces it with another core's record; the caller's record
    // stays as it was.
    QM_Core_Info target = *pCoreInfo;
    if (Global) {
        QM_Core_Info records[QM_MAX_CORE];
        if (!QM_GetTotalCoreNumberFormDeviceList(pCoreInfo, records, kCoreListBytes, pDeviceList, DeviceCount)) {
            return QMTL_STATUS(QM_STS_INVALID_DEVICE_LIST);
        }
        target = records[0];  // the disks' one core
    }
    const uint32_t size = ListBlockSize(DeviceCount);
    WorkBuffer block(size);
    if (!block) return QMTL_STATUS(QM_STS_NO_MEMORY_AVAILABLE);
    QM_CfgWrite& cw = block.block();
    QM_CW_ManageLogicalDevice& manage = cw.ManageLogicalDevice;
    cw.SyncCommand = Wait;
    // The two switches pick one of four commands. Global with Assign false, for example, gives
    // QM_DEASSIGN_GLOBAL_SPARE.
    manage.ManageCommand = Global ? (Assign ? QM_ASSIGN_GLOBAL_SPARE : QM_DEASSIGN_GLOBAL_SPARE)
                                  : (Assign ? QM_ASSIGN_SPARE : QM_DEASSIGN_SPARE);
    manage.DeviceCount = DeviceCount;
    Write write{block.data(), size, QM_CMD_MANAGE, false, 0};
    return RunWrites(target, write, kStaleWriteAttempts, [&](QM_Core& core) {
               // A global spare belongs to no array, so the array field is filled only in the
               // dedicated case.
               if (!Global) {
                   const QM_C_LogicalDevice* array = FindArray(core, pLogicalDeviceName);
                   if (!array) return QMTL_STS_LOGICAL_DEVICE_NOT_FOUND;
                   manage.LogicalDevice = Wire(array->DeviceID);
               }
               return ResolveDisks(core, pDeviceList, DeviceCount, manage.DeviceList);
           }).status;
}

// Sends any manage command that needs just an array and a flag word. The named calls that follow
// are the same path with a fixed command, and the value they set, be it a cache mode, a priority
// or an element, travels in the flags field.
QMTL_Status QM_SimpleManageLogicalDevice(QM_Core_Info* pCoreInfo, char* pLogicalDeviceName,
                                         QM_ManageArrayCommand ManageLogicalDeviceCommand, uint32_t Flag,
                                         uint32_t Wait) {
    return SimpleManage(pCoreInfo, pLogicalDeviceName, ManageLogicalDeviceCommand, Flag, Wait, nullptr, 0);
}

// No disk list is needed: the command applies to the array as a whole.
QMTL_Status QM_ApiRemoveAllSpareLogicalDevice(QM_Core_Info* pCoreInfo, char* pLogicalDeviceName, uint32_t Wait) {
    return SimpleManage(pCoreInfo, pLogicalDeviceName, QM_DEASSIGN_ALL_SPARES, 0, Wait, nullptr, 0);
}

QMTL_Status QM_ApiManageCacheLogicalDevice(QM_Core_Info* pCoreInfo, char* pLogicalDeviceName, uint32_t CacheFlag,
                                           uint32_t Wait) {
    return SimpleManage(pCoreInfo, pLogicalDeviceName, QM_SET_CACHE, CacheFlag, Wait, nullptr, 0);
}

// Of the calls built on SimpleManage with a fixed command, this is the one that can lead to a
// refresh of the operating-system names, when AttributeFlag contains the renaming bit.
QMTL_Status QM_ApiManageAttributeLogicalDevice(QM_Core_Info* pCoreInfo, char* pLogicalDeviceName,
                                               uint32_t AttributeFlag, uint32_t Wait) {
    return SimpleManage(pCoreInfo, pLogicalDeviceName, QM_SET_ATTRIBUTE, AttributeFlag, Wait, nullptr, 0);
}

QMTL_Status QM_ApiManagePriorityLogicalDevice(QM_Core_Info* pCoreInfo, char* pLogicalDeviceName, uint32_t Priority,
                                              uint32_t Wait) {
    return SimpleManage(pCoreInfo, pLogicalDeviceName, QM_SET_TASK_PRIORITY, Priority, Wait, nullptr, 0);
}

QMTL_Status QM_ApiManagePreferElementLogicalDevice(QM_Core_Info* pCoreInfo, char* pLogicalDeviceName,
                                                   uint32_t Element, uint32_t Wait) {
    return SimpleManage(pCoreInfo, pLogicalDeviceName, QM_SET_PREFER_ELEMENT, Element, Wait, nullptr, 0);
}

QMTL_Status QM_ApiManageRecoverLogicalDevice(QM_Core_Info* pCoreInfo, char* pLogicalDeviceName, uint32_t Wait) {
    return SimpleManage(pCoreInfo, pLogicalDeviceName, QM_RECOVER, 0, Wait, nullptr, 0);
}

QMTL_Status QM_ApiManageDevicePrivateLogicalDevice(QM_Core_Info* pCoreInfo, char* pLogicalDeviceName,
                                                   uint8_t* pDevicePrivate, uint32_t Length, uint32_t Wait) {
    // A null pointer is accepted only with length 0. In that case the command goes out without any
    // data being copied into its field.
    if (!pDevicePrivate && Length) return QMTL_STATUS(QMTL_STS_INVALID_PARAMETER);
    return SimpleManage(pCoreInfo, pLogicalDeviceName, QM_SET_DEVICE_PRIVATE, 0, Wait, pDevicePrivate, Length);
}

// The null name makes DriveLetter look the array up by id.
QMTL_Status QM_ApiDriveLetter(QM_Core_Info* pCoreInfo, uint64_t Id, uint32_t Flag, uint8_t DriveLetterValue,
                              uint32_t ArraySize, uint32_t Wait) {
    return DriveLetter(pCoreInfo, nullptr, Id, Flag, DriveLetterValue, ArraySize, Wait);
}

QMTL_Status QM_ApiDriveLetter(QM_Core_Info* pCoreInfo, char* pLogicalDeviceName, uint32_t Flag, uint8_t DriveLetterValue,
                              uint32_t ArraySize, uint32_t Wait) {
    // Needed because DriveLetter takes a null name as a request to search by id, which here would
    // be a search for id 0.
    if (!pLogicalDeviceName) return QMTL_STATUS(QMTL_STS_INVALID_PARAMETER);
    return DriveLetter(pCoreInfo, pLogicalDeviceName, 0, Flag, DriveLetterValue, ArraySize, Wait);
}

// ---- look-up and waits --------------------------------------------------------------------------------

QM_Handle QM_FindLogicalHandle(QM_Core_Info* pCoreInfo, uint64_t PreferId) {
    // Answer for every failure: id 0, no core record, a core that does not open, or no such array.
    // Callers cannot tell these apart.
    const QM_Handle none{0, 0, 0};
    if (!PreferId || !pCoreInfo) return none;
    QM_Core core(pCoreInfo->NodeName, pCoreInfo->CoreName, 0);
    if (!core.Handle) return none;
    const QM_C_LogicalDevice* array = FindArray(core, PreferId);
    // Returned by value, so the handle stays usable after the core object is closed on return.
    return array ? array->DeviceID.DeviceHandle : none;
}

QMTL_Status QM_ApiWaitLogicalDevice(QM_Core_Info* pCoreInfo, uint32_t DeviceCount, char* pDeviceList,
                                    uint32_t SleepTime, bool All) {
    // A call with a sleep time but no arrays is valid: it sleeps, opens the core once and finds
    // nothing to wait for. Only a call with neither arrays, All nor a sleep time is refused.
    if (!pCoreInfo || (!DeviceCount && !All && !SleepTime)) return QMTL_STATUS(QMTL_STS_INVALID_PARAMETER);
    if (!All && CheckList(pDeviceList, DeviceCount) != QMTL_STS_SUCCESS) return QMTL_STATUS(QMTL_STS_INVALID_PARAMETER);
    // This time is in whole seconds, unlike the milliseconds of the overload by id below.
    SleepSeconds(SleepTime);
    bool failed = false;
    for (bool done = false; !done;) {
        {
            // Opened afresh in each pass to see the current task states. The inner block ends its
            // life before the sleep, so the core is not held open while waiting.
            QM_Core core(pCoreInfo->NodeName, pCoreInfo->CoreName, 0);
            if (!core.Handle) return QMTL_STS_INVALID_CORE_HANDLE;
            if (core.ConfigStatus != QMTL_STS_SUCCESS) return core.ConfigStatus;
            done = true;
            bool unknown = false;
            // With All the count is read again in each pass, so arrays that appear or vanish
            // during the wait are taken into account.
            const uint32_t count = All ? core.LogicalDeviceCount : DeviceCount;
            for (uint32_t i = 0; i < count && !unknown; ++i) {
                const QM_C_LogicalDevice* array =
                    All ? core.LogicalDeviceArray[i] : FindArray(core, Slot(pDeviceList, i));
                unknown = !array;  // an unknown name ends the wait
                // The test of unknown must come first, since ArrayIdle dereferences the pointer.
                // The loop condition then ends the pass.
                if (unknown || ArrayIdle(*array)) continue;
                // A failed task counts as finished, so it does not keep the loop going. The
                // failure is remembered across passes while the remaining arrays are still waited
                // for.
                if (TaskFailed(*array)) {
                    failed = true;
                    continue;
                }
                done = false;
            }
            // An unknown name overrides arrays that are still busy. With a busy first name and an
            // unknown second one, done was set to false but becomes true here, and the call
            // returns success unless a failure was seen before.
            done = done || unknown;
        }
        // Also runs after the last pass, so even a wait that finds everything idle takes about a
        // second.
        SleepEx(1000, false);
    }
    // Any failed task gives this one status, whatever kind of task it was.
    return failed ? QMTL_STS_TRANSFORM_FAILURE : QMTL_STS_SUCCESS;
}

// Waits for a single array by id. The milliseconds take the place of the first pause that the
// other calls set with kTaskPollFirstPauseMs.
QMTL_Status QM_ApiWaitLogicalDevice(QM_Core_Info* pCoreInfo, uint64_t DeviceID, uint32_t SleepMilliseconds) {
    if (!pCoreInfo) return QMTL_STATUS(QMTL_STS_INVALID_PARAMETER);
    return WaitForArrayTask(pCoreInfo, DeviceID, SleepMilliseconds);
}
