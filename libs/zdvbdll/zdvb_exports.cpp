// The forwarding exports: each turns its flat arguments into those of one management call,
// makes the call on a core record of its own and answers the call's status.  Nothing is kept
// between calls; an exception anywhere answers 0.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "qm_api.h"
#include "qm_globalstatuscodes.h"
#include "qm_usermessage.h"
#include "qmtl.h"
#include "zdvb_internal.h"
#include "zdvbapi.h"

namespace {

// A configuration node that did not answer in time during the call is told by errno, set last
// so that nothing after it changes it.
template <typename Call>
uint32_t Guarded(Call&& call) noexcept {
    // The time-out flag may still be up from an earlier call, so it is lowered first; otherwise
    // that old time-out would be told as one of this call.
    SG_ClearDeviceTimedOut();
    uint32_t result;
    try {
        // Calls answer different types, QMTL_Status or plain 32-bit numbers; the cast brings them
        // to the one type the exports return.
        result = static_cast<uint32_t>(call());
    } catch (...) {
        // The function is noexcept and its callers may be C code, so an exception must end here.
        // The flag is still looked at afterwards: a call that threw because of a time-out answers
        // 0 with errno set.
        result = 0;
    }
    // The result is left as the call gave it, and without a time-out errno is not written at all.
    // That is why a caller has to clear errno itself: an ETIMEDOUT from an earlier export would
    // otherwise still stand there after a call that did not time out.
    if (SG_DeviceTimedOut()) errno = ETIMEDOUT;
    return result;
}

// The management library takes names as plain texts it only reads.
char* Text(const char* text) { return const_cast<char*>(text); }

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined. Low
// 5 and high 1 give 0x100000005.
uint64_t Join(uint32_t low, uint32_t high) { return static_cast<uint64_t>(high) << 32 | low; }

// A plain cast without a check: a number that is no layout reaches the management call as it came,
// and the refusal has to come from there.
QM_LogicalDeviceTypes Layout(uint32_t RaidType) { return static_cast<QM_LogicalDeviceTypes>(RaidType); }
// Unchecked like Layout, so an unknown command number is passed on to the management call.
QM_ManagePhysicalDeviceCommand DiskCommand(uint32_t Command) {
    return static_cast<QM_ManagePhysicalDeviceCommand>(Command);
}

// Call(QM_Core_Info&) on the record of core Handle.
template <typename Call>
uint32_t OnCore(uint32_t Handle, Call&& call) {
    // The record is built inside the guarded part and lives on its stack, so a call gets a pointer
    // that is good just until it returns. Handle is not checked against 1-8 here; 9 would simply
    // give a record for "Core9".
    return Guarded([&]() -> uint32_t {
        QM_Core_Info info;
        SetCoreInfo(&info, Handle);
        return call(info);
    });
}

// Call(QM_Core_Info&, char* names) with the name list turned into the library's array; a
// list that does not fit the array is refused before the call.
template <typename Call>
uint32_t OnCoreWithList(uint32_t Handle, const char* pDeviceList, uint32_t DeviceCount, Call&& call) {
    return OnCore(Handle, [&](QM_Core_Info& info) -> uint32_t {
        // The array belongs to this lambda and therefore outlives the management call that reads
        // it. Building it under OnCore also means that an exception while splitting the list
        // answers 0.
        ZdvbNameArray names;
        // DeviceCount is the caller's claim about the list, and the exports pass the same number
        // on to the management call. The array must therefore be accepted for exactly this count
        // before the call is made.
        const uint32_t built = BuildNameArray(pDeviceList, DeviceCount, names);
        if (built != QM_STS_SUCCESS) return built;
        // The library takes the whole array through a pointer to its first slot; how many slots to
        // read is told by the count each export passes beside it.
        return call(info, names[0]);
    });
}

// The same with a single name taken whole.
template <typename Call>
uint32_t OnCoreWithName(uint32_t Handle, const char* pName, Call&& call) {
    return OnCore(Handle, [&](QM_Core_Info& info) -> uint32_t {
        // One slot is enough because the exports that come through here pass a device count of 1
        // with it, so the management call sees it as a list of one name.
        char slot[ZDVB_NAME_SIZE];
        const uint32_t built = BuildOneName(pName, slot);
        if (built != QM_STS_SUCCESS) return built;
        return call(info, slot);
    });
}

// The calls that address every core with handle 0 do so through core 1's record.
template <typename Call>
uint32_t OnCoreOrAll(uint32_t Handle, Call&& call) {
    // Handle 0 becomes the record of "Core1" with all set to true; handle 3 becomes the record of
    // "Core3" with all false. Without the replacement, handle 0 would build a record for a "Core0"
    // that is no valid core number.
    return OnCore(Handle == 0 ? 1 : Handle, [&](QM_Core_Info& info) { return call(info, Handle == 0); });
}

}  // namespace

// Fills the record from nothing but the number: 2 gives CoreNumber 2, node "." and core name
// "Core2". No core is contacted, so a filled record does not prove that the core exists. A null
// record is left alone.
void SetCoreInfo(QM_Core_Info* core_info, uint32_t CoreNumber) {
    if (core_info == nullptr) return;
    // Clearing has to come first: it gives the fields not set below a defined zero, and it would
    // wipe the number and names if it came after them.
    std::memset(core_info, 0, sizeof *core_info);
    core_info->CoreNumber = CoreNumber;
    std::strcpy(core_info->NodeName, ".");
    std::snprintf(core_info->CoreName, sizeof core_info->CoreName, "Core%u", CoreNumber);
}

// Defined outside the extern "C" block, in line with its declaration in the C++ part of the
// header, so C front ends cannot bind it by its plain name. The array is addressed by its 64-bit
// id, put together from the two halves.
uint32_t QM_DLL_ApiDriveLetter(uint32_t Handle, uint32_t Id_L, uint32_t Id_H, uint32_t Flag, uint8_t DriveLetter,
                               uint32_t ArraySize, uint32_t Wait) {
    return OnCore(Handle, [&](QM_Core_Info& info) {
        return QM_ApiDriveLetter(&info, Join(Id_L, Id_H), Flag, DriveLetter, ArraySize, Wait);
    });
}

extern "C" {

uint32_t QM_DLL_ApiGetCoreInstances(uint32_t* CoreInfo, uint32_t Size, uint32_t* pCount) {
    // The count is the one output that is set on each later path, so a call without a place for it
    // is refused before anything is written.
    if (pCount == nullptr) return 0;
    *pCount = 0;
    // The answer may name every core.
    if (CoreInfo == nullptr || Size < QM_MAX_CORE * sizeof(uint32_t)) return 0;
    // This export uses Guarded directly instead of OnCore, because it needs a record for each core
    // that may be found rather than one for a given handle.
    const uint32_t status = Guarded([&]() -> uint32_t {
        QM_Core_Info cores[QM_MAX_CORE];
        // All records start as core 1's, so that the discovery gets defined contents in each of
        // them instead of stack leftovers. The numbers handed out below are those it leaves in the
        // first found records.
        for (QM_Core_Info& core : cores) SetCoreInfo(&core, 1);
        uint32_t found = 0;
        const QMTL_Status discovered = QM_APIGetCoreInstances(cores, sizeof cores, &found);
        // No status and no cores are treated alike: both answer 0, and CoreInfo stays unwritten.
        if (discovered == 0 || found == 0) return 0;
        // The loop below reads from cores and writes to CoreInfo, and both are known to hold
        // QM_MAX_CORE entries and no more. A larger count from the discovery must not carry it
        // past either end.
        found = std::min(found, QM_MAX_CORE);
        for (uint32_t i = 0; i < found; ++i) CoreInfo[i] = cores[i].CoreNumber;
        *pCount = found;
        // Any nonzero status is passed on along with the cores found, so a caller should look at
        // the status itself and not just at the count.
        return discovered;
    });
    // Keeps the two outputs in step whatever way the 0 came about, an exception included: a 0
    // answer goes with a count of 0.
    if (status == 0) *pCount = 0;
    return status;
}

uint32_t QM_DLL_ApiGetCoreConfigString(uint32_t Handle, char* ConfigTextData, uint32_t Size, uint32_t All,
                                       uint32_t UseCRLF) {
    // Handle 0 names no core; only every core's strings can be asked for without one.
    if (Handle == 0 && All == 0) return QM_STS_INVALID_CORE_HANDLE;
    // With handle 0 the record built here is not used, but going through OnCore still brings the
    // exception and time-out handling.
    return OnCore(Handle, [&](QM_Core_Info& info) {
        // A null record stands for no particular core, and the check above lets it through just
        // when All is set. With a real handle and All set, both are passed on and the management
        // call decides what they mean together.
        return QM_ApiGetCoreConfigString(Handle != 0 ? &info : nullptr, ConfigTextData, Size, false, All != 0,
                                         UseCRLF != 0);
    });
}

uint32_t QM_DLL_ApiDeleteLogicalDevice(uint32_t Handle, const char* Device, uint32_t WaitFlag) {
    // The management call deletes a list of arrays, so the single name goes in as a list with
    // count 1.
    return OnCoreWithName(Handle, Device, [&](QM_Core_Info& info, char* name) {
        return QM_ApiDeleteLogicalDevice(&info, 1, name, false, WaitFlag);
    });
}

uint32_t QM_DLL_ApiServiceControl(const char* pServiceName, const char* pServicePath, uint32_t Control) {
    // A service belongs to no core, so no record is built; the guard alone is needed.
    return Guarded([&] { return QM_ApiServiceControl(Text(pServiceName), Text(pServicePath), Control); });
}

uint32_t QM_DLL_ApiOfflineLogicalDevice(uint32_t Handle, uint32_t DeviceCount, const char* pDeviceList,
                                        uint32_t Wait) {
    return OnCoreWithList(Handle, pDeviceList, DeviceCount, [&](QM_Core_Info& info, char* names) {
        return QM_ApiOfflineLogicalDevice(&info, DeviceCount, names, false, Wait);
    });
}

uint32_t QM_DLL_ApiGetTransformInfo(uint32_t Handle, const char* pLogicalDeviceName, uint32_t RaidType,
                                    uint32_t DeviceCount, uint32_t Flags, uint32_t ArraySizeInMegabytes,
                                    uint32_t FirstCount, uint32_t SecondCount, const char* pDeviceList,
                                    uint32_t TaskPriority, uint32_t PreferReadElement, uint32_t DistributedSpare,
                                    uint32_t Wait) {
    // The answer is a size: a refused list is no size at all.
    uint32_t size = 0;
    // The status OnCoreWithList returns is dropped on purpose. The size leaves through the
    // captured variable, which stays 0 when the list is refused, the call fails or an exception is
    // thrown, so a status such as 63 cannot be taken for 63 megabytes.
    OnCoreWithList(Handle, pDeviceList, DeviceCount, [&](QM_Core_Info& info, char* names) {
        QM_WpGetTransformInfo answer{};
        // The 0 after DeviceCount and the null after names stand where the create call takes its
        // spare count and spare list: a transformation asked for here has no spares.
        const QMTL_Status status = QM_ApiGetTransformInfo(
            &info, Text(pLogicalDeviceName), Layout(RaidType), DeviceCount, 0, Flags, ArraySizeInMegabytes,
            FirstCount, SecondCount, names, nullptr, TaskPriority, PreferReadElement, DistributedSpare, Wait, &answer);
        // The answer is trusted just on full success, and the cast keeps the low 32 bits:
        // 0x100000010 megabytes would be told as 16.
        if (status == QMTL_STS_SUCCESS) size = static_cast<uint32_t>(answer.SizeInMegabytes);
        return status;
    });
    return size;
}

uint32_t QM_DLL_ApiCreateLogicalDevice(uint32_t Handle, uint32_t RaidType, uint32_t DeviceCount,
                                       uint32_t SpareDeviceCount, uint32_t CacheFlags, uint32_t CreateFlags,
                                       uint32_t ArraySizeInMegabytes, uint32_t FirstCount, uint32_t SecondCount,
                                       const char* pDeviceList, const char* pSpareDeviceList,
                                       uint8_t* pDevicePrivate, uint32_t DevicePrivateSize, uint32_t TaskPriority,
                                       uint32_t PreferReadElement, uint32_t ProtectionLevel, uint32_t PreferedId_L,
                                       uint32_t PreferedId_H, uint32_t WaitFlag) {
    // Disks and spares are two separate lists with separate counts, and both must be accepted
    // before the create call is made. A bad spare list therefore gives its status without anything
    // having been created.
    return OnCoreWithList(Handle, pDeviceList, DeviceCount, [&](QM_Core_Info& info, char* names) -> uint32_t {
        ZdvbNameArray spares;
        const uint32_t built = BuildNameArray(pSpareDeviceList, SpareDeviceCount, spares);
        if (built != QM_STS_SUCCESS) return built;
        // Three arguments are not passed as they came: the layout is cast, the cache code goes
        // through MapCacheCode, and the preferred id is joined from its halves.
        // QM_DLL_ApiGetCreateInfo converts them the same way; a change here belongs there too, or
        // the size it tells would be for another request than the one created.
        return QM_ApiCreateLogicalDevice(&info, Layout(RaidType), DeviceCount, SpareDeviceCount,
                                         MapCacheCode(CacheFlags), CreateFlags, ArraySizeInMegabytes, FirstCount,
                                         SecondCount, names, spares[0], pDevicePrivate, DevicePrivateSize,
                                         TaskPriority, PreferReadElement, ProtectionLevel,
                                         Join(PreferedId_L, PreferedId_H), WaitFlag, nullptr);
    });
}

uint32_t QM_DLL_ApiGetCreateInfo(uint32_t Handle, uint32_t RaidType, uint32_t DeviceCount, uint32_t SpareDeviceCount,
                                 uint32_t CacheFlags, uint32_t CreateFlags, uint32_t ArraySizeInMegabytes,
                                 uint32_t FirstCount, uint32_t SecondCount, const char* pDeviceList,
                                 const char* pSpareDeviceList, uint32_t TaskPriority, uint32_t PreferReadElement,
                                 uint32_t ProtectionLevel, uint32_t PreferedId_L, uint32_t PreferedId_H,
                                 uint32_t WaitFlag) {
    uint32_t size = 0;
    // As in QM_DLL_ApiGetTransformInfo, the returned status is dropped and failures show as size
    // 0. The inner statuses serve to end the lambda early.
    OnCoreWithList(Handle, pDeviceList, DeviceCount, [&](QM_Core_Info& info, char* names) -> uint32_t {
        ZdvbNameArray spares;
        const uint32_t built = BuildNameArray(pSpareDeviceList, SpareDeviceCount, spares);
        if (built != QM_STS_SUCCESS) return built;
        QM_WpGetCreateInfo answer{};
        // Takes the create call's arguments in the same order, without the private data and its
        // size, which this export does not accept.
        const QMTL_Status status = QM_ApiGetCreateInfo(
            &info, Layout(RaidType), DeviceCount, SpareDeviceCount, MapCacheCode(CacheFlags), CreateFlags,
            ArraySizeInMegabytes, FirstCount, SecondCount, names, spares[0], TaskPriority, PreferReadElement,
            ProtectionLevel, Join(PreferedId_L, PreferedId_H), WaitFlag, &answer);
        if (status == QMTL_STS_SUCCESS) size = static_cast<uint32_t>(answer.SizeInMegabytes);
        return status;
    });
    return size;
}

uint32_t QM_DLL_ApiInitializePhysicalDevice(uint32_t Handle, uint32_t DeviceCount, const char* pDeviceList,
                                            uint32_t AllFlag, uint32_t WaitFlag) {
    return OnCoreWithList(Handle, pDeviceList, DeviceCount, [&](QM_Core_Info& info, char* names) {
        // Flags from the caller count as set for any nonzero value, not just 1; the comparison
        // turns them into the bool the library takes.
        return QM_ApiInitializePhysicalDevice(&info, DeviceCount, names, AllFlag != 0, false, WaitFlag);
    });
}

uint32_t QM_DLL_ApiTransformLogicalDevice(uint32_t Handle, const char* pLogicalDeviceName, uint32_t RaidType,
                                          uint32_t DeviceCount, uint32_t ArraySizeInMegabytes, uint32_t FirstCount,
                                          uint32_t SecondCount, const char* pDeviceList, uint32_t TaskPriority,
                                          uint32_t PreferReadElement, uint32_t ProtectionLevel, uint32_t Wait) {
    return OnCoreWithList(Handle, pDeviceList, DeviceCount, [&](QM_Core_Info& info, char* names) {
        // This export has no Flags parameter, so the second 0 stands where
        // QM_DLL_ApiGetTransformInfo passes its Flags. A size asked for with nonzero Flags there
        // is thus asked under other conditions than the transformation made here.
        return QM_ApiTransformLogicalDevice(&info, Text(pLogicalDeviceName), Layout(RaidType), DeviceCount, 0, 0,
                                            ArraySizeInMegabytes, FirstCount, SecondCount, names, nullptr,
                                            TaskPriority, PreferReadElement, ProtectionLevel, Wait);
    });
}

uint32_t QM_DLL_ApiCheckLogicalDevice(uint32_t Handle, const char* pLogicalDeviceName, uint32_t, uint32_t Stop,
                                      uint32_t Wait) {
    // The array name is handed on as the caller's own pointer, without the copy and length check
    // of OnCoreWithName. The other exports that wrap a name in Text do the same, so the text must
    // stay valid until the call returns.
    return OnCore(Handle, [&](QM_Core_Info& info) {
        return QM_ApiCheckLogicalDevice(&info, Text(pLogicalDeviceName), false, Stop != 0, Wait);
    });
}

uint32_t QM_DLL_ApiCheckLogicalDeviceById(uint32_t Handle, uint32_t Id_L, uint32_t Id_H, uint32_t, uint32_t Stop,
                                          uint32_t Wait) {
    return OnCore(Handle, [&](QM_Core_Info& info) {
        // The same management function as for a name, in its overload for a 64-bit id. The
        // overload is picked by the type of the second argument, so Join must keep returning
        // uint64_t.
        return QM_ApiCheckLogicalDevice(&info, Join(Id_L, Id_H), false, Stop != 0, Wait);
    });
}

uint32_t QM_DLL_ApiManagePriorityLogicalDevice(uint32_t Handle, const char* pLogicalDeviceName, uint32_t Priority,
                                               uint32_t Wait) {
    return OnCore(Handle, [&](QM_Core_Info& info) {
        return QM_ApiManagePriorityLogicalDevice(&info, Text(pLogicalDeviceName), Priority, Wait);
    });
}

uint32_t QM_DLL_ApiManagePreferElementLogicalDevice(uint32_t Handle, const char* pLogicalDeviceName,
                                                    uint32_t Element, uint32_t Wait) {
    return OnCore(Handle, [&](QM_Core_Info& info) {
        return QM_ApiManagePreferElementLogicalDevice(&info, Text(pLogicalDeviceName), Element, Wait);
    });
}

uint32_t QM_DLL_ApiManageSpare(uint32_t Handle, const char* pLogicalDeviceName, uint32_t DeviceCount,
                               const char* pDeviceList, uint32_t Assign, uint32_t Global, uint32_t Wait) {
    return OnCoreWithList(Handle, pDeviceList, DeviceCount, [&](QM_Core_Info& info, char* names) {
        // Assign and Global are two independent switches: Assign 0 with Global 1, for example,
        // reaches the library as false and true.
        return QM_ApiManageSpare(&info, Text(pLogicalDeviceName), DeviceCount, names, Assign != 0, Global != 0, Wait);
    });
}

uint32_t QM_DLL_ApiManageCacheLogicalDevice(uint32_t Handle, const char* pLogicalDeviceName, uint32_t CacheFlags,
                                            uint32_t Wait) {
    return OnCore(Handle, [&](QM_Core_Info& info) {
        // The cache codes are those of the create export and go through the same MapCacheCode, so
        // a front end can use one set of numbers for both.
        return QM_ApiManageCacheLogicalDevice(&info, Text(pLogicalDeviceName), MapCacheCode(CacheFlags), Wait);
    });
}

uint32_t QM_DLL_ApiManageAttributeLogicalDevice(uint32_t Handle, const char* pLogicalDeviceName,
                                                uint32_t AttributeFlag, uint32_t Wait) {
    return OnCore(Handle, [&](QM_Core_Info& info) {
        return QM_ApiManageAttributeLogicalDevice(&info, Text(pLogicalDeviceName), AttributeFlag, Wait);
    });
}

uint32_t QM_DLL_ApiManageRecoverLogicalDevice(uint32_t Handle, const char* pLogicalDeviceName, uint32_t Wait) {
    return OnCore(Handle, [&](QM_Core_Info& info) {
        return QM_ApiManageRecoverLogicalDevice(&info, Text(pLogicalDeviceName), Wait);
    });
}

uint32_t QM_DLL_ApiManageDevicePrivateLogicalDevice(uint32_t Handle, const char* pLogicalDeviceName,
                                                    uint8_t* pDevicePrivate, uint32_t Length, uint32_t Wait) {
    return OnCore(Handle, [&](QM_Core_Info& info) {
        // The private data is neither copied nor measured here; Length must not exceed what
        // pDevicePrivate points to.
        return QM_ApiManageDevicePrivateLogicalDevice(&info, Text(pLogicalDeviceName), pDevicePrivate, Length, Wait);
    });
}

uint32_t QM_DLL_ApiRemoveAllSpareLogicalDevice(uint32_t Handle, const char* pLogicalDeviceName, uint32_t Wait) {
    return OnCore(Handle, [&](QM_Core_Info& info) {
        return QM_ApiRemoveAllSpareLogicalDevice(&info, Text(pLogicalDeviceName), Wait);
    });
}

uint32_t QM_DLL_ApiInjectError(uint32_t Handle, const char* pPhysicalDeviceName, uint32_t ErrorType, uint32_t Wait) {
    return OnCore(Handle, [&](QM_Core_Info& info) {
        // The error type is cast without a check, like Layout and DiskCommand do for their
        // numbers.
        return QM_ApiInjectError(&info, Text(pPhysicalDeviceName), static_cast<QM_InjectErrorType>(ErrorType), Wait);
    });
}

uint32_t QM_DLL_ApiWaitLogicalDevice(uint32_t Handle, uint32_t DeviceCount, const char* pDeviceList,
                                     uint32_t SleepTime, uint32_t All) {
    return OnCoreWithList(Handle, pDeviceList, DeviceCount, [&](QM_Core_Info& info, char* names) {
        return QM_ApiWaitLogicalDevice(&info, DeviceCount, names, SleepTime, All != 0);
    });
}

uint32_t QM_DLL_ApiSetError(uint32_t Handle, uint32_t Id, uint32_t BBR, uint32_t DeviceCount, const char* pDeviceList,
                            uint32_t Wait) {
    return OnCoreWithList(Handle, pDeviceList, DeviceCount, [&](QM_Core_Info& info, char* names) {
        // The fixed 1 and false are arguments of the management call that callers of this export
        // cannot choose.
        return QM_ApiSetError(&info, Id, BBR, DeviceCount, 1, names, false, Wait);
    });
}

uint32_t QM_DLL_ApiRescan(uint32_t Handle, uint32_t Wait) {
    // With handle 0 the lambda gets core 1's record and all set to true; the record then just
    // serves to reach the library.
    return OnCoreOrAll(Handle, [&](QM_Core_Info& info, bool all) { return QM_ApiRescan(&info, all, Wait); });
}

uint32_t QM_DLL_ApiShutdown(uint32_t Handle, uint32_t Wait) {
    // Handle 0 is no error here but asks for the shutdown of all cores, so a front end must not
    // let a handle it has not set reach this call.
    return OnCoreOrAll(Handle, [&](QM_Core_Info& info, bool all) { return QM_ApiShutdown(&info, all, Wait); });
}

uint32_t QM_DLL_BufferPrintApiGetStats(uint32_t Handle, char* PrintBufferPtr, uint32_t Level, uint32_t Mode,
                                       uint32_t WaitFlag) {
    return OnCore(Handle, [&](QM_Core_Info& info) {
        // The export has no size parameter, so the library is told the fixed QM_STATS_TEXT_SIZE. A
        // caller's buffer smaller than that would be overrun, and raising the constant would
        // change what existing front ends must provide.
        return QM_BufferPrintApiGetStats(&info, PrintBufferPtr, QM_STATS_TEXT_SIZE, Level, Mode, WaitFlag);
    });
}

uint32_t QM_DLL_ApiSplitLogicalDevice(uint32_t Handle, const char* pLogicalDeviceName, uint32_t DeviceCount,
                                      uint32_t FirstCount, uint32_t SecondCount, const char* pDeviceList,
                                      uint32_t HideFlag, uint32_t Wait) {
    return OnCoreWithList(Handle, pDeviceList, DeviceCount, [&](QM_Core_Info& info, char* names) {
        // The layout is fixed to QM_RAID10N because this export takes no RaidType; the set counts
        // still come from the caller.
        return QM_ApiSplitLogicalDevice(&info, Text(pLogicalDeviceName), QM_RAID10N, DeviceCount, FirstCount,
                                        SecondCount, names, HideFlag, Wait);
    });
}

uint32_t QM_DLL_ApiManagePhysicalDevice(uint32_t Handle, uint32_t DeviceCount, const char* pDeviceList,
                                        uint32_t AllFlag, uint32_t Command, uint32_t WaitFlag) {
    return OnCoreWithList(Handle, pDeviceList, DeviceCount, [&](QM_Core_Info& info, char* names) {
        return QM_ApiManagePhysicalDevice(&info, DeviceCount, names, AllFlag != 0, DiskCommand(Command), WaitFlag);
    });
}

uint32_t QM_DLL_ActiviyLed(uint32_t Handle, uint32_t DeviceCount, const char* pDeviceList, uint32_t All,
                           uint32_t Activity, uint32_t Wait) {
    // Every number except 0 and 3 falls through to the locate LED, so 1, 2 and 7 all give
    // QM_LED_ON.
    const QM_ManagePhysicalDeviceCommand command = Activity == 3 ? QM_ACTIVITY_ON
                                                   : Activity == 0 ? QM_LED_OFF
                                                                   : QM_LED_ON;
    // Goes through the neighbouring export, which does the list check, the core record and the
    // guarding; wrapping it in OnCore here would do that work twice.
    return QM_DLL_ApiManagePhysicalDevice(Handle, DeviceCount, pDeviceList, All, command, Wait);
}

uint32_t QM_DLL_ApiManagePhysicalDevice2(uint32_t Handle, uint32_t DeviceCount, const char* pDeviceList,
                                         uint32_t AllFlag, uint32_t Command, uint8_t* BufPtr, uint32_t BufferSize,
                                         uint32_t flag, uint32_t WaitFlag) {
    // Room for one answer of a disk, the 8 KB that the log formatters expect to read. It is
    // independent of BufferSize, which limits just the text written from it.
    constexpr uint32_t kAnswerSize = 8192;
    // A disk is not asked for data there is no room to write.
    if (BufPtr == nullptr || BufferSize == 0) return QMTL_STS_INVALID_PARAMETER;
    // Declared outside the lambda so that it can be freed at one place below, whichever way the
    // lambda ends.
    void* answer = nullptr;
    const uint32_t result =
        OnCoreWithList(Handle, pDeviceList, DeviceCount, [&](QM_Core_Info& info, char* names) -> uint32_t {
            // Reached after the name list was accepted, so a refused list costs no allocation.
            answer = QMTL_Alloc(kAnswerSize);
            if (answer == nullptr) return 0;
            // The formatting reads the buffer afterwards; zeros make sure that bytes the disk did
            // not fill are not old heap contents turned into text.
            std::memset(answer, 0, kAnswerSize);
            // The overload with an answer buffer; the one used by QM_DLL_ApiManagePhysicalDevice
            // sends a command without taking data back.
            const QMTL_Status status =
                QM_ApiManagePhysicalDevice(&info, DeviceCount, names, AllFlag != 0, DiskCommand(Command),
                                           static_cast<uint8_t*>(answer), kAnswerSize, flag, WaitFlag);
            // On failure BufPtr has not been touched, so the caller must look at the result before
            // reading any text from it.
            if (status != QMTL_STS_SUCCESS) return status;
            // From here on the result tells about the text and no longer about the disk: 0 can
            // follow a command that succeeded but has no text form.
            return FormatManageAnswer(Command, static_cast<const char*>(answer), reinterpret_cast<char*>(BufPtr),
                                      BufferSize);
        });
    // Exceptions have been turned into a result by now, so this line is reached after success,
    // failure and exception alike. The memory came from QMTL_Alloc and has to go back through
    // QMTL_Free.
    if (answer != nullptr) QMTL_Free(answer);
    return result;
}

uint32_t QM_DLL_ApiGetUserMessage(uint32_t Handle, wchar_t* PrintBufferPtr, uint32_t* Starting_Sequence,
                                  uint32_t Wait) {
    // Counted in characters, not bytes: with 32-bit wide characters the caller's buffer must have
    // 255 x 4 = 1020 bytes.
    constexpr uint32_t kLineCharacters = 255;
    return OnCore(Handle, [&](QM_Core_Info& info) {
        return QM_ApiGetUserMessage(&info, PrintBufferPtr, kLineCharacters, Starting_Sequence, Wait);
    });
}

uint32_t QM_DLL_ApiSendMessage(uint32_t Handle, uint32_t Id, uint32_t Param1, uint32_t Param2, uint32_t Param3,
                               uint32_t Param4, uint32_t Param5, uint32_t Param6, uint32_t Param7, uint32_t Param8,
                               uint32_t Wait) {
    return OnCore(Handle, [&](QM_Core_Info& info) {
        // The eight parameters are handed on unread and in order; what they mean depends on Id and
        // is a matter between the sender and the core.
        return QM_ApiSendMessage(&info, Id, Param1, Param2, Param3, Param4, Param5, Param6, Param7, Param8, Wait);
    });
}

uint32_t QM_DLL_ApiCopyLogicalDevice(uint32_t Handle, const char* pFromLogicalDeviceName,
                                     const char* pToLogicalDeviceName, uint32_t CopyStartInMegabyte,
                                     uint32_t CopySizeInMegabyte, uint32_t Flags, uint32_t TaskPriority,
                                     uint32_t Wait) {
    return OnCore(Handle, [&](QM_Core_Info& info) {
        // Source first, target second. Both are plain texts, so the compiler would not notice if
        // they were swapped, and the copy would then run in the wrong direction.
        return QM_ApiCopyLogicalDevice(&info, Text(pFromLogicalDeviceName), Text(pToLogicalDeviceName),
                                       CopyStartInMegabyte, CopySizeInMegabyte, Flags, TaskPriority, Wait);
    });
}

uint32_t QM_DLL_ApiTaskControlLogicalDevice(uint32_t Handle, uint32_t TaskCommand, const char* pDeviceList,
                                            uint32_t Wait) {
    // In spite of the parameter's name the text is not split at blanks: it is taken whole as one
    // array name and passed with count 1.
    return OnCoreWithName(Handle, pDeviceList, [&](QM_Core_Info& info, char* name) {
        return QM_ApiTaskControlLogicalDevice(&info, static_cast<QM_TaskControlDeviceCommand>(TaskCommand), 1, name,
                                              false, Wait);
    });
}

uint32_t QM_DLL_ApiArrayToOsDevice(uint32_t Handle, uint32_t ArrayNumber, char* pReturnOsDeviceName) {
    return OnCore(Handle, [&](QM_Core_Info& info) {
        // No length goes along with pReturnOsDeviceName, so providing enough room for the name is
        // up to the caller.
        return QM_ApiArrayToOsDevice(&info, ArrayNumber, pReturnOsDeviceName);
    });
}

uint32_t QM_DLL_ApiUpdateFirmware(uint32_t Handle, uint8_t* pBuffer, uint32_t BufferSizeInBytes,
                                  const char* pControllerSerialNumber, uint32_t Wait) {
    uint64_t serial = 0;
    // Checked before OnCore, so a malformed serial number reaches no core, and neither errno nor
    // the time-out flag is touched. "0x1A" gives serial 26, while "1A" without its prefix is
    // refused.
    if (!ParseSerialNumber(pControllerSerialNumber, &serial)) return QMTL_STS_INVALID_PARAMETER;
    return OnCore(Handle, [&](QM_Core_Info& info) {
        return QM_ApiUpdateFirmware(&info, reinterpret_cast<char*>(pBuffer), BufferSizeInBytes, serial, Wait);
    });
}

}  // extern "C"
