// Discovery, naming helpers, status names, random ids, the debug-trace calls and the
// forwarding calls of the management library.
#include "qm_apihelpers.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "qm_apiinternal.h"
#include "qmtl_sysops.h"

using qm_api::kCoreToken;
using qm_api::kLocalNode;
using qm_api::MakeCoreInfo;
using qm_api::Slot;
using qm_api::WorkBuffer;

namespace {

constexpr uint32_t kTokenStringLength = 80;
constexpr uint32_t kTokenLength = 16;
constexpr uint32_t kTokenDigits = 3;
// The last status looked up in the table. g_statusTable needs at least 76 entries for this index
// to be valid.
constexpr uint32_t kHighestNamedStatus = 75;
constexpr uint32_t kDebugTraceBlockSize = 512;
constexpr char kUnknownStatus[] = "QM_STS_UNKNOWN";

// A copy of at most `length` characters, lower-cased.
void LowerCopy(char* to, const char* from, size_t length) {
    size_t i = 0;
    // A null source gives an empty string. The cast to unsigned char is needed because tolower is
    // undefined for negative values, which a plain char above 127 can be. `to` must have room for
    // `length` characters and the terminator.
    for (; from && i < length && from[i]; ++i) to[i] = static_cast<char>(tolower(static_cast<unsigned char>(from[i])));
    to[i] = 0;
}

// Core numbers named by a list: names per core 1-8.
void CountCores(const char* list, uint32_t count, uint32_t (&perCore)[QM_MAX_CORE + 1]) {
    for (uint32_t i = 0; list && i < count; ++i) {
        const uint32_t core = QM_GetCoreNumber(Slot(list, i));
        // Names without a core number give 0 and are skipped, as are numbers above QM_MAX_CORE.
        // The counter array has one entry more than there are cores so that the core number can
        // index it directly.
        if (core >= 1 && core <= QM_MAX_CORE) ++perCore[core];
    }
}

// Probes the local cores 1-8 in turn for the first object that `find` locates; its name is
// copied by `find`.  The core it was found on goes to pCoreInfo.
template <typename Find>
QMTL_Status SearchCores(QM_Core_Info* pCoreInfo, uint64_t id, QMTL_Status notFound, Find&& find) {
    // An id of 0 ends the loop before it starts, so it is reported as not found without opening a
    // core.
    for (uint32_t core = 1; id && core <= QM_MAX_CORE; ++core) {
        QM_Core_Info info;
        MakeCoreInfo(info, core, kLocalNode);
        QM_Core handle(kLocalNode, info.CoreName, 0);
        if (handle.Handle && find(handle)) {
            // The caller's record is written just on a hit; after a miss it keeps its old
            // contents.
            if (pCoreInfo) *pCoreInfo = info;
            return QMTL_STS_SUCCESS;
        }
    }
    return notFound;
}

// Copies the name of objects[index] when the look-up found one.
template <typename Object>
bool CopyName(char* name, uint32_t index, uint32_t count, Object* const* objects) {
    // The look-ups report a miss as an index outside the array, so this test must come before the
    // object is touched.
    if (index >= count) return false;
    // No size is passed in: the caller's buffer must be able to hold the object's name and its
    // terminator.
    strcpy(name, objects[index]->Name);
    return true;
}

// Staged read of one debug-trace answer into `answer` (bytes copied from its start).
int32_t DebugTraceRead(const QM_Core_Info* pCoreInfo, QM_ConfigReadCommand command, void* answer, uint32_t bytes) {
    QM_Core core(pCoreInfo->NodeName, pCoreInfo->CoreName, 0);
    if (!core.Handle) return QMTL_STS_INVALID_CORE_HANDLE;
    // Chosen so that the conversion to int32_t at the end yields -1, the value QM_DebugTrace also
    // returns when it gets no memory.
    constexpr auto kNoMemory = static_cast<QMTL_Status>(-1);
    // The read is made with the 8K size, while `bytes` limits the copy to the caller's structure.
    const QMTL_Status status =
        qm_api::StagedRead(core, command, QM_CONFIG_READ_SIZE_8K, answer, bytes, kNoMemory, [](QM_CfgWrite&) {});
    return status == QMTL_STS_SUCCESS ? 0 : static_cast<int32_t>(status);
}

}  // namespace

// ---- status names ----------------------------------------------------------------------------

namespace {

// Entry n names status n; values without an enumerator (0, 12-19, 56) hold "QM_STS_UNKNOWN"
// with status 75, and entry 6 holds 21 under the layer's name.
QM_GlobalStatusCodesString g_statusTable[QM_STATUS_STRING_TABLE_SIZE];
// The flag exists to have the lambda run once while static objects are initialised, which fills
// the table without a call from outside.
const bool g_statusTableBuilt = [] {
    for (uint32_t n = 0; n < QM_STATUS_STRING_TABLE_SIZE; ++n) {
        const char* name = QM_GlobalStatusCodeName(n);
        uint32_t status = n;
        if (n == QMTL_STS_INVALID_BUFFER) {
            // The entry keeps the name found for its index; just the number stored beside it
            // differs.
            status = QM_STS_INVALID_BUFFER;
        } else if (!name) {
            status = QM_STS_RESERVED;
            name = kUnknownStatus;
        }
        g_statusTable[n].GlobalStatus = status;
        // snprintf ends the text within QM_STATUS_STRING_SIZE, cutting a longer name.
        snprintf(g_statusTable[n].GlobalStatusCodesString, QM_STATUS_STRING_SIZE, "%s", name);
    }
    return true;
}();

}  // namespace

// A read-only view of the table, not a copy. Do not read it from static initialisers in other
// source files: their order relative to the one that fills the table is not fixed.
const QM_GlobalStatusCodesString (&QM_GlobalStatusCodesStringTable)[QM_STATUS_STRING_TABLE_SIZE] = g_statusTable;

bool QM_ApiQMTLStatusToString(QMTL_Status Status, char* pBuffer, uint32_t BufferSizeInBytes) {
    // The result says that the status lies within the table, not that it has a name of its own:
    // status 12 returns true with the text "QM_STS_UNKNOWN", while 76 returns false with the same
    // text.
    const bool known = Status <= kHighestNamedStatus;
    const char* name = known ? g_statusTable[Status].GlobalStatusCodesString : kUnknownStatus;
    // No more than the width of one table entry is written, however large the buffer. Within that
    // length strncpy fills the part after the name with zeros.
    const uint32_t length = BufferSizeInBytes < QM_STATUS_STRING_SIZE ? BufferSizeInBytes : QM_STATUS_STRING_SIZE;
    if (pBuffer) strncpy(pBuffer, name, length);
    return known;
}

// ---- core discovery and core numbers -------------------------------------------------------

QMTL_Status QM_APIGetCoreInstances(QM_Core_Info* pCoreInfoList, uint32_t BufferSizeInByte,
                                   uint32_t* pCoreInstancesFound) {
    uint32_t found = 0;
    for (uint32_t core = 1; core <= QM_MAX_CORE; ++core) {
        QM_Core_Info info;
        MakeCoreInfo(info, core, kLocalNode);
        QM_Core handle(kLocalNode, info.CoreName, 0);
        // A core exists if its handle opens. Numbers may have gaps: with cores 1 and 3 present the
        // list holds two records, and CoreNumber tells which is which.
        if (!handle.Handle) continue;
        // Checked for each core found, before its record is stored. When the list is too short,
        // the records that fitted have been written but the count has not.
        if (BufferSizeInByte < (found + 1) * sizeof(QM_Core_Info)) return QMTL_STATUS(QM_STS_BUFFER_TOO_SMALL);
        pCoreInfoList[found++] = info;
    }
    if (pCoreInstancesFound) *pCoreInstancesFound = found;
    return QMTL_STS_SUCCESS;
}

// Finds the first place where the token occurs, ignoring case, and reads up to three digits
// straight after it. With the token "abc", "xABC12_7" gives 12 and "abc1234" gives 123. A missing
// token, no digits and the number 0 all give 0, so callers treat 0 as "no number". Text after the
// first 80 characters is not searched.
uint32_t QM_GetTokenNumber(const char* pString, const char* pToken) {
    char text[kTokenStringLength + 1];
    char token[kTokenLength + 1];
    LowerCopy(text, pString, kTokenStringLength);
    LowerCopy(token, pToken, kTokenLength);
    // strstr finds an empty token at the start of any text, which would turn leading digits into a
    // match.
    if (!token[0]) return 0;
    const char* at = strstr(text, token);
    if (!at) return 0;
    uint32_t number = 0;
    const char* digits = at + strlen(token);
    for (uint32_t i = 0; i < kTokenDigits && isdigit(static_cast<unsigned char>(digits[i])); ++i) {
        number = number * 10 + (digits[i] - '0');
    }
    return number;
}

uint32_t QM_GetCoreNumber(const char* pString) { return QM_GetTokenNumber(pString, kCoreToken); }

// Returns the core shared by the whole list, or 0 when the list is empty, spans several cores or
// contains a name without a core number. One such name is enough to spoil the result.
uint32_t QM_GetCoreNumberFormDeviceList(const char* pDeviceList, uint32_t DeviceCount) {
    if (!pDeviceList || DeviceCount == 0) return 0;
    const uint32_t core = QM_GetCoreNumber(Slot(pDeviceList, 0));
    for (uint32_t i = 0; core && i < DeviceCount; ++i) {
        if (QM_GetCoreNumber(Slot(pDeviceList, i)) != core) return 0;
    }
    return core;
}

uint32_t QM_GetTotalCoreNumberFormDeviceList(const QM_Core_Info* pCoreInfo, QM_Core_Info* pCoreInfoList,
                                             uint32_t BufferSizeInByte, const char* pDeviceList,
                                             uint32_t DeviceCount) {
    // Counting per core first makes the result independent of the order and repetition of names:
    // disks on cores 3, 1 and 3 give a count of 2, with the record of core 1 before that of core
    // 3.
    uint32_t perCore[QM_MAX_CORE + 1] = {};
    CountCores(pDeviceList, DeviceCount, perCore);
    // Records go in only while they fit the caller's list; the count covers every core named.
    const uint32_t room = BufferSizeInByte / sizeof(QM_Core_Info);
    uint32_t cores = 0;
    for (uint32_t core = 1; core <= QM_MAX_CORE; ++core) {
        if (!perCore[core]) continue;
        // Without pCoreInfoList this just counts. Otherwise the node name is taken over from
        // pCoreInfo if there is one.
        if (pCoreInfoList && cores < room) MakeCoreInfo(pCoreInfoList[cores], core, pCoreInfo ? pCoreInfo->NodeName : "");
        ++cores;
    }
    return cores;
}

QMTL_Status QM_ValidateCoreDeviceLists(const QM_Core_Info* pCoreInfo, uint32_t DeviceCount,
                                       uint32_t SpareDeviceCount, const char* pDeviceList,
                                       const char* pSpareDeviceList, uint32_t* pCoreNumber) {
    // Turns down calls that have no names at all. A list with spares alone gets past this test but
    // fails below, where no member core is counted.
    if ((DeviceCount == 0 && SpareDeviceCount == 0) || (!pDeviceList && !pSpareDeviceList)) {
        return QMTL_STATUS(QM_STS_INVALID_DEVICE_LIST);
    }
    // The nothrow form returns null when memory runs out, so the failure becomes a status and no
    // exception leaves the call.
    std::unique_ptr<QM_Core_Info[]> records(new (std::nothrow) QM_Core_Info[QM_MAX_CORE]);
    if (!records) return QMTL_STATUS(QM_STS_NO_MEMORY_AVAILABLE);
    const uint32_t listBytes = QM_MAX_CORE * sizeof(QM_Core_Info);
    const uint32_t memberCores =
        QM_GetTotalCoreNumberFormDeviceList(pCoreInfo, records.get(), listBytes, pDeviceList, DeviceCount);
    if (memberCores == 0) return QMTL_STATUS(QM_STS_INVALID_DEVICE_LIST);
    if (memberCores > 1) return QMTL_STATUS(QM_STS_DEVICE_LIST_SPAN_MULTI_CORE);
    uint32_t spareCore = 0;
    if (SpareDeviceCount) {
        const uint32_t spareCores = QM_GetTotalCoreNumberFormDeviceList(pCoreInfo, records.get(), listBytes,
                                                                        pSpareDeviceList, SpareDeviceCount);
        if (spareCores == 0) return QMTL_STATUS(QM_STS_INVALID_DEVICE_LIST);
        if (spareCores > 1) return QMTL_STATUS(QM_STS_DEVICE_LIST_SPAN_MULTI_CORE);
        spareCore = QM_GetCoreNumberFormDeviceList(pSpareDeviceList, SpareDeviceCount);
    }
    const uint32_t memberCore = QM_GetCoreNumberFormDeviceList(pDeviceList, DeviceCount);
    // Spares must sit on the same core as the members: members on core 1 with spares on core 2 are
    // refused as spanning cores.
    if (spareCore && spareCore != memberCore) return QMTL_STATUS(QM_STS_DEVICE_LIST_SPAN_MULTI_CORE);
    // The count above skips names without a core number, but QM_GetCoreNumberFormDeviceList does
    // not. A member list of one good name and one without a number therefore counts one core and
    // is still refused here.
    if (memberCore == 0) return QMTL_STATUS(QM_STS_INVALID_DEVICE_LIST);
    // Written on success alone, so after an error the caller's variable is unchanged.
    if (pCoreNumber) *pCoreNumber = memberCore;
    return QMTL_STS_SUCCESS;
}

uint32_t QM_GetDeviceListFromCoreNumber(uint32_t CoreNumber, char* pNewDeviceList, const char* pDeviceList,
                                        uint32_t DeviceCount) {
    // When both pointers are the same, the list stays as it is and its full length is returned.
    if (pNewDeviceList == pDeviceList) return DeviceCount;
    uint32_t copied = 0;
    for (uint32_t i = 0; pDeviceList && i < DeviceCount; ++i) {
        const uint32_t core = QM_GetCoreNumber(Slot(pDeviceList, i));
        // A name without a core number is never copied, not even when CoreNumber is 0.
        if (!core || core != CoreNumber) continue;
        // Whole slots are copied and packed from the start: from names on cores 1, 2 and 1, a
        // request for core 1 moves slots 0 and 2 to places 0 and 1 and returns 2. The cast makes
        // the offset pointer-sized, so it does not wrap at 32 bits where pointers are wider.
        memcpy(pNewDeviceList + uintptr_t(copied) * QM_DEVICE_LIST_SLOT_SIZE, Slot(pDeviceList, i),
               QM_DEVICE_LIST_SLOT_SIZE);
        ++copied;
    }
    return copied;
}

void QM_UpdateOsName(QM_Core_Info*) {}

// ---- names from ids ------------------------------------------------------------------------

QMTL_Status QM_APIGetPhysicalDeviceNameFromID(QM_Core_Info* pCoreInfo, uint64_t PhysicalDeviceID,
                                              char* pPhysicalDeviceName) {
    // pCoreInfo is purely an output here. The search covers the local cores whatever the record
    // held before, and the first core that knows the id wins.
    return SearchCores(pCoreInfo, PhysicalDeviceID, QMTL_STS_PHYSICAL_DEVICE_NOT_FOUND, [&](QM_Core& core) {
        return CopyName(pPhysicalDeviceName, core.QM_GetPhysicalDeviceIndex(PhysicalDeviceID),
                        core.PhysicalDeviceCount, core.PhysicalDeviceArray);
    });
}

QMTL_Status QM_APIGetLogicalDeviceNameFromID(QM_Core_Info* pCoreInfo, uint64_t LogicalDeviceID,
                                             char* pLogicalDeviceName) {
    return SearchCores(pCoreInfo, LogicalDeviceID, QMTL_STS_LOGICAL_DEVICE_NOT_FOUND, [&](QM_Core& core) {
        return CopyName(pLogicalDeviceName, core.QM_GetLogicalDeviceIndex(LogicalDeviceID), core.LogicalDeviceCount,
                        core.LogicalDeviceArray);
    });
}

QMTL_Status QM_APIGetControllerCoreInfoFromID(QM_Core_Info* pCoreInfo, uint64_t ControllerSerialNumber,
                                              char* pControllerDeviceName) {
    return SearchCores(pCoreInfo, ControllerSerialNumber, QMTL_STATUS(QM_STS_CONTROLLER_DEVICE_NOT_FOUND),
                       [&](QM_Core& core) {
                           for (uint32_t i = 0; i < core.ControllerDeviceCount; ++i) {
                               const QM_C_ControllerDevice& c = *core.ControllerDeviceArray[i];
                               if (c.SerialNumber != ControllerSerialNumber) continue;
                               // The full DeviceName array is copied, not just the text, so the
                               // caller's buffer must be at least that large.
                               memcpy(pControllerDeviceName, c.DeviceName, sizeof(c.DeviceName));
                               return true;
                           }
                           return false;
                       });
}

// ---- random ids ------------------------------------------------------------------------------

uint32_t QM_Rand32Number(uint32_t seed) {
    // The generator is seeded anew on each call, so the same seed at the same time value gives the
    // same number. This also resets the rand() sequence for the rest of the process.
    srand(seed + static_cast<uint32_t>(QMTL_Sys().Time(nullptr)));
    // The standard promises no more than 15 random bits per rand() call, so two draws are joined:
    // a low part of 0x1234 and a high part of 0xABCD give 0xABCD1234.
    const uint32_t low = static_cast<uint32_t>(rand()) & 0xFFFF;
    const uint32_t high = static_cast<uint32_t>(rand()) & 0xFFFF;
    return low | (high << 16);
}

uint64_t QM_Rand64Number() {
    const uint32_t high = QM_Rand32Number(0);
    // The seed comes from the first half because two calls with the same seed at the same time
    // value would return identical halves.
    const uint32_t low = QM_Rand32Number(high & 0xFFFF);
    return (uint64_t(high) << 32) | low;
}

// ---- debug trace -----------------------------------------------------------------------------

int32_t QM_DebugTrace(const QM_Core_Info* pCoreInfo, int Flag) {
    QM_ConfigWriteCommand command;
    switch (Flag) {
    case 1: command = QM_CMD_DEBUG_TRACE_START; break;
    case 0: command = QM_CMD_DEBUG_TRACE_STOP; break;
    case 3: command = QM_CMD_DEBUG_TRACE_RESET_NEXT; break;
    case 2: command = QM_CMD_DEBUG_TRACE_RESET_TRACE; break;
    // An unknown flag sends nothing and returns 0, the same value as success.
    default: return 0;
    }
    WorkBuffer block(kDebugTraceBlockSize);
    if (!block) return -1;
    qm_api::Write write{block.data(), kDebugTraceBlockSize, command, false, 0};
    const QMTL_Status status = qm_api::RunWrites(*pCoreInfo, write, qm_api::kStaleWriteAttempts, [&](QM_Core&) {
                                   // Zeroed each time the callback runs, so a repeated attempt
                                   // starts from the same block. The trace commands have no
                                   // payload; what is to be done is given by the command code
                                   // alone.
                                   memset(block.data(), 0, kDebugTraceBlockSize);
                                   return QMTL_STS_SUCCESS;
                               }).status;
    // Success becomes 0 and any other status is passed on as a signed number.
    return status == QMTL_STS_SUCCESS ? 0 : static_cast<int32_t>(status);
}

int32_t QM_DebugTraceGetState(const QM_Core_Info* pCoreInfo, QM_DebugTraceState* pTraceState) {
    // The size of the caller's structure sets how much of the answer is copied; pTraceState must
    // point to a whole structure.
    return DebugTraceRead(pCoreInfo, QM_CMD_DEBUG_TRACE_GET_STATE, pTraceState, sizeof(*pTraceState));
}

int32_t QM_DebugTraceGetTraceItem(const QM_Core_Info* pCoreInfo, QM_ReturnedDebugTrace* pTraceEntry) {
    return DebugTraceRead(pCoreInfo, QM_CMD_DEBUG_TRACE_GET_NEXT, pTraceEntry, sizeof(*pTraceEntry));
}

// ---- forwarding calls ----------------------------------------------------------------------------

QMTL_Status QM_ApiArrayToOsDevice(QM_Core_Info* pCoreInfo, uint32_t ArrayNumber, char* pReturnOsDeviceName) {
    // Just the core number of the record is used, so no core is opened here, but pCoreInfo must
    // not be null.
    return QMTL_ArrayToOsDevice(pCoreInfo->CoreNumber, ArrayNumber, pReturnOsDeviceName);
}

QMTL_Status QM_ApiCreateFileDevice(char* pFileName, uint32_t FileSize) {
    // The cause of a failure is not passed on: whatever status the layer gives, the caller sees
    // either success or QMTL_STS_FAILURE. QM_ApiAddFileDevice does the same.
    return QMTL_CreateFileDevice(pFileName, FileSize) == QMTL_STS_SUCCESS ? QMTL_STS_SUCCESS : QMTL_STS_FAILURE;
}

QMTL_Status QM_ApiAddFileDevice(char* pFileName) {
    return QMTL_AddFileDevice(pFileName) == QMTL_STS_SUCCESS ? QMTL_STS_SUCCESS : QMTL_STS_FAILURE;
}
