// The management calls on whole cores: configuration strings, rescan, shut-down, toss,
// commit of an earlier configuration, messages, and service control.
#include "qm_api.h"
#include "qm_apiinternal.h"

using namespace qm_api;

namespace {

// Passed to FixedCommand by the calls whose payload names no device, so there is nothing to look
// up once the core is open.
QMTL_Status NothingToResolve(QM_Core&, QM_CfgWrite&, Write&) { return QMTL_STS_SUCCESS; }

// Prints a core's configuration string when the buffer can hold one; the status of the
// configuration behind it otherwise.
QMTL_Status PrintCore(QM_Core& core, char* buffer, uint32_t size, bool osNames, bool noLineBreak) {
    // Serves live cores, earlier generations and packets alike: whatever the core object was built
    // from, a configuration that did not load is reported here before anything is printed.
    if (core.ConfigStatus != QMTL_STS_SUCCESS) return core.ConfigStatus;
    core.QM_BufferPrintCoreDevice(buffer, size, osNames, noLineBreak);
    return QMTL_STS_SUCCESS;
}

bool RoomForAString(char* buffer, uint32_t size) {
    // The size must be greater than the minimum; an equal size is refused. A refused buffer with
    // at least one byte is set to an empty string, so the caller does not read old text as a
    // result.
    if (size > QM_MIN_PRINT_BUFFER_SIZE) return true;
    if (buffer && size) buffer[0] = 0;
    return false;
}

}  // namespace

// ---- configuration strings ------------------------------------------------------------------------

QMTL_Status QM_ApiGetCoreConfigString(QM_Core_Info* pCoreInfo, char* BufPtr, uint32_t Size, bool GetOSName, bool All,
                                      bool NoLineBreak) {
    // pCoreInfo is needed just for the single-core form; with All it is not read and may be null.
    if (!BufPtr || (!All && !pCoreInfo)) return QMTL_STATUS(QMTL_STS_INVALID_PARAMETER);
    if (!All) {
        if (!RoomForAString(BufPtr, Size)) return QMTL_STATUS(QM_STS_BUFFER_TOO_SMALL);
        QM_Core core(pCoreInfo->NodeName, pCoreInfo->CoreName, 0);
        if (!core.Handle) return QMTL_STS_INVALID_CORE_HANDLE;
        return PrintCore(core, BufPtr, Size, GetOSName, NoLineBreak);
    }
    QM_Core_Info cores[QM_MAX_CORE];
    uint32_t found = 0;
    const QMTL_Status discovered = QM_APIGetCoreInstances(cores, kCoreListBytes, &found);
    if (discovered != QMTL_STS_SUCCESS) return discovered;
    // Gives the caller an empty string when no core is found, since the loop below then does not
    // run.
    if (Size) BufPtr[0] = 0;
    char* at = BufPtr;
    uint32_t remaining = Size;
    for (uint32_t i = 0; i < found; ++i) {
        // A core that cannot be printed whole would be left out without a word.
        if (!RoomForAString(at, remaining)) return QMTL_STATUS(QM_STS_BUFFER_TOO_SMALL);
        QM_Core core(cores[i].NodeName, cores[i].CoreName, 0);
        if (!core.Handle) return QMTL_STS_INVALID_CORE_HANDLE;
        const QMTL_Status printed = PrintCore(core, at, remaining, GetOSName, NoLineBreak);
        if (printed != QMTL_STS_SUCCESS) return printed;
        // The size the core object reports for its print moves the write position, so the next
        // core's text follows on from this one.
        const uint32_t length = core.ConfigPrintBufferSizeInBytes;
        at += length;
        // Clamped because the values are unsigned: 500 left minus a length of 700 would wrap to a
        // huge number. With 0 left, the next RoomForAString refuses and does not touch `at`, which
        // may then point past the buffer.
        remaining = length >= remaining ? 0 : remaining - length;
    }
    return QMTL_STS_SUCCESS;
}

QMTL_Status QM_ApiGetCorePreviousConfigString(QM_Core_Info* pCoreInfo, char* BufPtr, uint32_t Size,
                                              uint32_t GenerationNumber, bool NoLineBreak) {
    if (!pCoreInfo || !BufPtr) return QMTL_STATUS(QMTL_STS_INVALID_PARAMETER);
    if (!RoomForAString(BufPtr, Size)) return QMTL_STATUS(QM_STS_BUFFER_TOO_SMALL);
    // The requested generation goes to the core object here, where the other calls in this group
    // pass 0. The rest is the single-core path, without OS names.
    QM_Core core(pCoreInfo->NodeName, pCoreInfo->CoreName, GenerationNumber);
    if (!core.Handle) return QMTL_STS_INVALID_CORE_HANDLE;
    return PrintCore(core, BufPtr, Size, false, NoLineBreak);
}

QMTL_Status QM_ApiGetCoreConfigStringFromConfigPacket(char* ConfigPacketPtr, uint32_t ConfigPacketSize, char* BufPtr,
                                                      uint32_t Size, bool NoLineBreak) {
    if (!ConfigPacketPtr || !BufPtr) return QMTL_STATUS(QMTL_STS_INVALID_PARAMETER);
    if (!RoomForAString(BufPtr, Size)) return QMTL_STATUS(QM_STS_BUFFER_TOO_SMALL);
    // This object is built from the caller's packet and not from a live core, so there is no
    // handle to test. A packet that cannot be used shows up in ConfigStatus, which PrintCore
    // checks.
    QM_Core core(ConfigPacketPtr, ConfigPacketSize);
    return PrintCore(core, BufPtr, Size, false, NoLineBreak);
}

// ---- simple commands ------------------------------------------------------------------------------

QMTL_Status QM_SimpleConfigWriteCommand(QM_Core_Info* pCoreInfo, QM_ConfigWriteCommand ConfigWriteCommand, bool All,
                                        uint32_t Wait) {
    // pCoreInfo is required even with All, although discovery then fills the list in its place.
    if (!pCoreInfo) return QMTL_STATUS(QMTL_STS_INVALID_PARAMETER);
    QM_Core_Info cores[QM_MAX_CORE];
    uint32_t found = 1;
    // The loop works on copies, so the caller's record stays as it was.
    cores[0] = *pCoreInfo;
    if (All) {
        const QMTL_Status discovered = QM_APIGetCoreInstances(cores, kCoreListBytes, &found);
        if (discovered != QMTL_STS_SUCCESS) return discovered;
        // Without this check an empty discovery would skip the loop and return the general failure
        // set below.
        if (found == 0) return QMTL_STS_INVALID_CORE_HANDLE;
    }
    QMTL_Status status = QMTL_STS_FAILURE;
    for (uint32_t i = 0; i < found; ++i) {
        // The loop does not stop at a core that refuses the command; the cores after it still get
        // theirs. The empty lambda leaves the payload as it is, because these commands consist of
        // the command code and the wait value.
        status = FixedCommand(&cores[i], ConfigWriteCommand, Wait, false, kStaleWriteAttempts, [](QM_CfgWrite&) {},
                              NothingToResolve);
        if (status == QMTL_STS_SUCCESS && ConfigWriteCommand == QM_CMD_RESCAN) QM_UpdateOsName(&cores[i]);
    }
    return status;
}

QMTL_Status QM_ApiRescan(QM_Core_Info* pCoreInfo, bool All, uint32_t Wait) {
    return QM_SimpleConfigWriteCommand(pCoreInfo, QM_CMD_RESCAN, All, Wait);
}

QMTL_Status QM_ApiShutdown(QM_Core_Info* pCoreInfo, bool All, uint32_t Wait) {
    return QM_SimpleConfigWriteCommand(pCoreInfo, QM_CMD_SHUTDOWN_ARRAYS, All, Wait);
}

QMTL_Status QM_ApiTossUnflushLogs(QM_Core_Info* pCoreInfo, bool All, uint32_t Wait) {
    return QM_SimpleConfigWriteCommand(pCoreInfo, QM_CMD_TOSS_UNFLUSH_LOGS, All, Wait);
}

// ---- commands with a small payload --------------------------------------------------------------

QMTL_Status QM_ApiCommitPreviousConfig(QM_Core_Info* pCoreInfo, uint32_t CommitGenerationNumber, uint32_t Wait) {
    // The generation to go back to travels in the payload. It is separate from the block's own
    // GenerationNumber, which belongs to the write itself.
    return FixedCommand(
        pCoreInfo, QM_CMD_COMMIT_PREVIOUS_CONFIG, Wait, false, kStaleWriteAttempts,
        [&](QM_CfgWrite& cw) { cw.CommitPreviousConfig.GenerationNumber = CommitGenerationNumber; }, NothingToResolve);
}

QMTL_Status QM_ApiSendMessage(QM_Core_Info* pCoreInfo, uint32_t MessageID, uint32_t Param1, uint32_t Param2,
                              uint32_t Param3, uint32_t Param4, uint32_t Param5, uint32_t Param6, uint32_t Param7,
                              uint32_t Param8, uint32_t Wait) {
    return FixedCommand(
        pCoreInfo, QM_CMD_SEND_MESSAGE, Wait, false, kStaleWriteAttempts,
        [&](QM_CfgWrite& cw) {
            // The braces fill the structure in the order its fields are declared, so the message
            // id must stay first and the eight parameters must keep their order.
            cw.SendMessageParams = {MessageID, Param1, Param2, Param3, Param4, Param5, Param6, Param7, Param8};
        },
        NothingToResolve);
}

// The arguments are not looked at; each call gets the not-supported status.
QMTL_Status QM_ApiServiceControl(char*, char*, uint32_t) { return QMTL_STATUS(QM_STS_NOT_SUPPORT); }
