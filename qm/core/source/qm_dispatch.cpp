// The management command dispatcher of the core's configuration device.
//
// Every request takes one child block that does the work and holds whatever the request
// needs meanwhile: a 16 KB data buffer, the heap copy of a command, the answer it builds, the
// staged read it answers.  Every path ends in Finish, which returns all of it and completes
// the request exactly once.
#include <cstring>

#include "qm_configcommit.h"
#include "qm_confighistory.h"
#include "qm_dispatch.h"
#include "qm_heap.h"
#include "qm_hw_config.h"
#include "qm_identity.h"
#include "qm_init.h"
#include "qm_ioc.h"
#include "qm_mgmt.h"
#include "qm_movers.h"
#include "qm_performio.h"
#include "qm_scan.h"
#include "qm_trace.h"
#include "qm_usermsg.h"

QM_ChIDManager QM_CoreChMgr;
QM_ChIDSearchTableEntry QM_CoreIDTable[QM_CORE_CHANNEL_ENTRIES];
uint32_t QM_EntryTrace;
uint32_t QM_ConfigChangeStarted;

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kCommandBlockBytes = QM_DATA_BUFFER_SIZE;  // the heap copy of a command
constexpr uint32_t kHandOut = 0;                              // answer kind of a channel hand-out
constexpr uint32_t kMessageAnswerBytes = QM_MESSAGE_ANSWER_OFFSET + kSector;
// Child states around a handler: plain, or followed by a pass through the write lock and the
// automatic rebuild check.
constexpr uint32_t kHandlerState = 1;
constexpr uint32_t kHandlerLockedState = 2;

uint32_t Sectors(uint32_t bytes) { return (bytes + kSector - 1) / kSector; }

void Trace(const char* text) {
    if (QM_EntryTrace != 0) QM_CorePrintf(text);
}

QM_CoreIoc* ChildOf(QM_Ioc* request) { return request->pChildIoc.get(); }
QM_Ioc* RequestOf(QM_Ioc* child) { return static_cast<QM_CoreIoc*>(child)->pParentIoc.get(); }
bool IsRead(const QM_Ioc* request) { return (request->SavedFlags & QM_IOC_READ) != 0; }

// Returns the child with everything it holds, then completes the request.
void Finish(QM_Ioc* request, uint32_t status) {
    QM_CoreIoc* child = ChildOf(request);
    if (child != nullptr) {
        QM_FreeMemory(child);
        // A read's child owns the staged read it answers; a write's command data is its handler's.
        if (IsRead(request) && child->pCommandData) QM_InternalFree(child->pCommandData.get());
        child->pCommandData = nullptr;
        QM_FreeIoc(child);
    }
    if (QM_EntryTrace != 0)
        QM_CorePrintf("QM_CONFIG_FINISH - channelID %x, SectorCount 0x%x\n", static_cast<uint32_t>(request->SectorStart),
                      request->SectorCount);
    request->pChildIoc = nullptr;
    request->ReturnStatus = status;
    request->Flags = request->SavedFlags;
    request->pCallback = request->pSaveCallback;
    request->pCallback(request);
}

void FinishWithChildStatus(QM_Ioc* child) {
    QM_Ioc* request = RequestOf(child);
    Finish(request, child->ReturnStatus);
}

// Moves `sectors` of the child's own list to the request's position; the request completes
// with the move's status.
void MoveToRequest(QM_CoreIoc* child, QM_Ioc* request, uint32_t sectors) {
    child->ReturnStatus = QM_STS_SUCCESS;
    child->pCallback = FinishWithChildStatus;
    QM_MemMoveList(child, request->pAddrList, request->AddrElement, request->AddrOffset, &child->AddrList, 0, 0,
                   sectors);
}

// ---- answers built here ---------------------------------------------------------------------------

// The child holds its data buffer: the record is built in the heap (the data buffer is reached
// only through the platform), copied into the buffer in whole sectors and moved to the host.
void AnswerGotBuffer(QM_Ioc* c) {
    auto* child = static_cast<QM_CoreIoc*>(c);
    QM_Ioc* request = RequestOf(child);
    const uint32_t kind = child->TaskRequestCode;
    const uint32_t sectors = Sectors(child->SavedSectorCount);
    QM_HeapScratch record(sectors * kSector);
    if (!record) {
        Finish(request, QM_STS_NO_MEMORY_AVAILABLE);
        return;
    }
    if (kind == kHandOut) {
        Trace("QM_CONFIG_ASSEMBLE_CONFIG_HANDLES\n");
        *record.As<uint32_t>() = QM_CoreChMgr.NewChannelID();
    } else {
        if (kind == QM_CMD_GET_STATS || kind == QM_CMD_GET_STATS_CLEAR) Trace("QM_CONFIG_READ_PART_OF_READ_GET_STATS\n");
        QM_BuildDiagnosticAnswer(kind, record.As<void>());
    }
    // The rest of the last sector is the record's cleared tail, never the buffer's old data.
    if (QM_FillInIocBuffer(child, record.As<void>(), sectors * kSector) != sectors * kSector) {
        Finish(request, QM_STS_MEMORY_ERROR);
        return;
    }
    MoveToRequest(child, request, sectors);
}

// An answer of `bytes` of the given kind (a read command, or the hand-out).
void Answer(QM_Ioc* request, QM_CoreIoc* child, uint32_t kind, uint32_t bytes) {
    // The host gets whole sectors, and never more than it asked for.
    if (Sectors(bytes) > request->SectorCount) {
        Finish(request, QM_STS_BUFFER_TOO_SMALL);
        return;
    }
    child->TaskRequestCode = kind;
    child->SavedSectorCount = bytes;
    child->Flags = QM_IOC_READ;
    child->pCallback = AnswerGotBuffer;
    QM_GetDataMemoryBlocking(child, &child->AddrList, 1, 0, nullptr);
}

// The head of the user-message answer and at most one message, 512 bytes behind it.
void AnswerMessages(QM_Ioc* request, QM_CoreIoc* child) {
    if (request->SectorCount == 0) {
        Finish(request, QM_STS_BUFFER_TOO_SMALL);
        return;
    }
    auto* answer = static_cast<uint8_t*>(QM_InternalMalloc(kMessageAnswerBytes));
    if (answer == nullptr) {
        Finish(request, QM_STS_NO_MEMORY_AVAILABLE);
        return;
    }
    std::memset(answer, 0, kMessageAnswerBytes);
    QM_PointIocBuffer(child, answer, kMessageAnswerBytes, true);
    const auto* staged = static_cast<const QM_CW_CfgWritePartOfRead*>(child->pCommandData.get());
    void* entry = nullptr;
    uint32_t length = 0, next = 0;
    uint16_t memoryId = 0;
    uint64_t generation = 0;
    const uint32_t room = (request->SectorCount - 1) * kSector;
    const uint32_t returned = QM_GlobalUserMsg.GetMessageBuffer(staged->GetMessageInfo.IndexStartForRead, room, &entry,
                                                                &length, &memoryId, &next, &generation, 1);
    auto* head = reinterpret_cast<QM_GetMessageInfo*>(answer);
    head->GenerationNumber = generation;
    head->IndexForNextRead = next;
    // Only the message itself is copied: the ring's memory around it is not the reader's.
    if (returned != 0 && entry != nullptr && length != 0 && length <= kSector &&
        QM_pInitStruct->pMidMemCopy(QM_PtrToU32(answer + QM_MESSAGE_ANSWER_OFFSET), QM_PtrToU32(entry), QM_CpuMemoryId,
                                    memoryId, length) == 1)
        head->MessagesReturned = 1;
    QM_ConfigChangeStarted = 1;
    MoveToRequest(child, request, head->MessagesReturned != 0 ? 2 : 1);
}

// ---- the read path ----------------------------------------------------------------------------------

// A read answered by another part: the child carries the host's scatter list and length.
void ReadByHandler(QM_Ioc* request, QM_CoreIoc* child, void (*handler)(QM_CoreIoc*)) {
    child->pAddrList = request->pAddrList;
    child->AddrElement = request->AddrElement;
    child->AddrOffset = request->AddrOffset;
    child->SectorCount = request->SectorCount;
    child->Flags = QM_IOC_READ;
    child->pCallback = FinishWithChildStatus;
    handler(child);
}

void Read(QM_Ioc* request, QM_CoreIoc* child) {
    if (request->SectorStart == 0) {
        Trace("\tCONFIG READ Get config handles\n");
        Answer(request, child, kHandOut, sizeof(QM_CfgGetConfigHandle));
        return;
    }
    Trace("\tCONFIG READ read part of read\n");
    request->ReturnStatus = QM_STS_SUCCESS;
    // Out of the table at once: the channel may stage its next read while this one is answered.
    child->pCommandData = QM_CoreChMgr.TakeCommand(static_cast<uint32_t>(request->SectorStart));
    const auto* staged = static_cast<const QM_CW_CfgWritePartOfRead*>(child->pCommandData.get());
    if (staged == nullptr) {
        Finish(request, QM_STS_NO_CFG_READ_CMD_FOUND);
        return;
    }
    const uint32_t command = staged->Command;
    if (QM_EntryTrace != 0) QM_CorePrintf("\tReadPartOfReadCommand: 0x%08x\n", command);
    if (command == QM_CMD_GET_CORE_STRING) QM_AssertAlert();
    if (const uint32_t bytes = QM_DiagnosticAnswerBytes(command)) {
        Answer(request, child, command, bytes);
        return;
    }
    switch (command) {
        case QM_CMD_GET_CONFIG_INFO: {
            QM_ConfigChangeStarted = 1;
            const uint32_t wanted = staged->GetConfigInfo.PreviousConfiguration;
            const uint32_t last = static_cast<uint32_t>(QM_LastCommittedGenerationNumber);
            ReadByHandler(request, child, wanted != 0 && wanted < last ? QM_GetPreviousConfigInfo : QM_GetConfigInfo);
            return;
        }
        case QM_CMD_GET_USER_MESSAGES:
            AnswerMessages(request, child);
            return;
        case QM_CMD_GET_TRACE_INFO:
            Finish(request, QM_STS_NO_CFG_READ_CMD_FOUND);
            return;
        case QM_CMD_GET_CONFIG_CHANGES:
            ReadByHandler(request, child, QM_GetConfigChange);
            return;
        case QM_CMD_GET_TRANSFORM_INFO:
        case QM_CMD_GET_CREATE_INFO:
            ReadByHandler(request, child, QM_ConfigRead);
            return;
        case QM_CMD_GET_SMARTLOG_DATA:
            QM_CorePrintf("QM_CoreConfigIo:\tEnter QM_CMD_GET_SMARTLOG_DATA\n");
            ReadByHandler(request, child, QM_ConfigReadBufferFromLowerLayer);
            return;
        case QM_CMD_READ_CONTROLLER_FIRMWARE:
            ReadByHandler(request, child, QM_ConfigReadControllerFirmware);
            return;
        default:  // 4101, 4102, 4113, 4115 and every code outside the table
            QM_CorePrintf("Write command is unknown: %d\n", command);
            Finish(request, QM_STS_BAD_FUNCTION);
            return;
    }
}

// ---- the write path ---------------------------------------------------------------------------------

void HandlerRebuildChecked(QM_Ioc* child) { FinishWithChildStatus(child); }

void HandlerLockPassed(QM_Ioc* c) {
    auto* child = static_cast<QM_CoreIoc*>(c);
    QM_ReleaseConfigWriteLock(child);
    child->pCallback = HandlerRebuildChecked;
    QM_CheckRebuildAll(child);
}

void HandlerDone(QM_Ioc* c) {
    auto* child = static_cast<QM_CoreIoc*>(c);
    if (child->State != kHandlerLockedState) {
        FinishWithChildStatus(child);
        return;
    }
    // Configuration changes then wait their turn once more, and spares may take over.
    child->pCallback = HandlerLockPassed;
    QM_GetConfigWriteLock(child, 1);
}

// The child, holding the command, goes to a handler; `locked`: the lock pass and the rebuild
// check follow it.
void RunHandler(QM_CoreIoc* child, void (*handler)(QM_CoreIoc*), bool locked = false) {
    child->Flags = 0;
    child->State = locked ? kHandlerLockedState : kHandlerState;
    child->pCallback = HandlerDone;
    handler(child);
}

bool ManagedByHardware(uint32_t code) { return code >= QM_LED_ON && code <= QM_READ_APM_DATA; }

void ManagePhysicalDevice(QM_CoreIoc* child, const QM_CfgWrite& w) {
    const uint32_t code = w.ManagePhysicalDevice.ManageCommand;
    const QM_AddrElement& first = child->AddrList.pAddr[0];
    QM_CorePrintf("QM_CoreConfigIo entered for QM_CMD_MANAGE_PHYSICAL_DEVICE, code 0x%x\n", code);
    QM_CorePrintf("pIoc 0x%x, parent Ioc 0x%x, child Ioc 0x%x\n", QM_PtrToU32(child), QM_PtrToU32(RequestOf(child)),
                  QM_PtrToU32(child->pChildIoc.get()));
    QM_CorePrintf("buffer physical addr 0x%x, size %d\n", static_cast<uint32_t>(first.PhysicalAddr), first.Size);
    RunHandler(child, ManagedByHardware(code) ? QM_ConfigWriteNoLock : QM_ManagePhysicalDevice);
}

void CheckPciId(QM_Ioc* request, QM_CoreIoc* child, const QM_CfgWrite& w) {
    const uint64_t serial = w.CheckControllerPCIId.ControllerSerialNumber;
    const uint32_t count = QM_ControllerIndex < QM_MAX_CONTROLLERS ? QM_ControllerIndex : QM_MAX_CONTROLLERS;
    for (uint32_t i = 0; i < count; i++) {
        const QM_ControllerDevice& c = QM_ControllerInfoTable[i];
        if (c.SerialNumber != serial) continue;
        child->DevHandle = QM_Handle{};
        QM_LoadHandle(child->DevHandle, c.ControllerID.DeviceHandle);
        RunHandler(child, QM_ConfigWrite);
        return;
    }
    Finish(request, QM_STS_CONTROLLER_DEVICE_NOT_FOUND);
}

void Decode(QM_Ioc* request, QM_CoreIoc* child, const QM_CfgWrite& w) {
    Trace("QM_CONFIG_DECODE_WRITE_COMMAND\n");
    const uint32_t command = w.Command;
    if (w.SyncCommand != 0) child->CoreFlags |= QM_COREFLAG_SYNC_COMMAND;
    if (w.MajorVersion != QM_API_MAJOR_VERSION || w.MinorVersion != QM_API_MINOR_VERSION) {
        QM_CorePrintf("QM_CoreConfigIo: Unsupported API Version: major version %d, minor version %d\n",
                      w.MajorVersion, w.MinorVersion);
        QM_CorePrintf("QM_CoreConfigIo:   Supported API Version: major version %d, minor version %d\n",
                      QM_API_MAJOR_VERSION, QM_API_MINOR_VERSION);
        Finish(request, QM_STS_UNSUPPORTED_API_VERSION);
        return;
    }
    if (command != QM_CMD_WRITE_PART_OF_READ) {
        const uint64_t generation = w.GenerationNumber;
        const uint64_t current = QM_LastCommittedGenerationNumber;
        if (generation != current) {
            QM_CorePrintf("WRITE COMMAND, invalid generation number %Lx, current generation number %Lx\n",
                          static_cast<unsigned long long>(generation), static_cast<unsigned long long>(current));
            Finish(request, QM_STS_INVALID_GENERATION_NUMBER);
            return;
        }
        if (QM_pInitStruct->LogicalDeviceSupport == 0) {
            QM_CorePrintf("WRITE COMMAND, error: logical device support is disable\n");
            Finish(request, QM_STS_INVALID_GENERATION_NUMBER);
            return;
        }
    }
    if (QM_BlockUpdateConfig == 1 && command != QM_CMD_WRITE_PART_OF_READ && command != QM_CMD_ACCEPT_CONFIG_CHANGES) {
        Finish(request, QM_STS_ACCEPT_CONFIG_CHANGE_PENDING);
        return;
    }
    if (QM_EntryTrace != 0)
        QM_CorePrintf("QM_CONFIG_DECODE_WRITE_COMMAND - command %d, channelID %x\n", command, w.ChannelID);

    switch (command) {
        case QM_CMD_WRITE_PART_OF_READ:
            if (QM_EntryTrace != 0) QM_CorePrintf("\tWrite Part of Read, ChannelId:0x%08x\n", w.ChannelID);
            // The staged read may reach to the end of the command's block, never past it.
            Finish(request, QM_CoreChMgr.EnterCommand(w.ChannelID, &w.WritePartOfRead, QM_CpuMemoryId,
                                                      kCommandBlockBytes - QM_CFG_WRITE_HEAD_SIZE));
            return;
        case QM_CMD_CREATE: RunHandler(child, QM_CreateDevice); return;
        case QM_CMD_DELETE: RunHandler(child, QM_DeleteDevice); return;
        case QM_CMD_INITIALIZE: RunHandler(child, QM_InitializeDevices, true); return;
        case QM_CMD_MANAGE: RunHandler(child, QM_ManageDevice); return;
        case QM_CMD_TRANSFORM:
        case QM_CMD_COPY: RunHandler(child, QM_TransformDevice); return;
        case QM_CMD_INJECT_ERROR:
        case QM_CMD_UPDATE_FIRMWARE: RunHandler(child, QM_ConfigWrite); return;
        case QM_CMD_SPLIT: RunHandler(child, QM_SplitDevice); return;
        case QM_CMD_ACCEPT_CONFIG_CHANGES: RunHandler(child, QM_AcceptConfigChange); return;
        case QM_CMD_OFFLINE: RunHandler(child, QM_OfflineDevice); return;
        case QM_CMD_TOSS_UNFLUSH_LOGS: RunHandler(child, QM_TossUnflushLogs); return;
        case QM_CMD_MANAGE_PHYSICAL_DEVICE: ManagePhysicalDevice(child, w); return;
        case QM_CMD_SHUTDOWN_ARRAYS: RunHandler(child, QM_ConfigShutdown, true); return;
        case QM_CMD_CONTROL_TASK: RunHandler(child, QM_TaskControlDevice); return;
        case QM_CMD_COMMIT_PREVIOUS_CONFIG: RunHandler(child, QM_CommitPreviousConfigInfo); return;
        case QM_CMD_SWAPLOGICALDEVICES: RunHandler(child, QM_SwapDevices); return;
        case QM_CMD_CHECK_PCI_ID: CheckPciId(request, child, w); return;
        case QM_CMD_RESCAN:
            QM_AddUserMessage(QM_pInitStruct->CoreState, QM_MSG_RESCAN);
            if (QM_RestartFinished != 1) {
                Finish(request, QM_STS_CORE_STOPPED);
                return;
            }
            RunHandler(child, QM_ConfigRescan, true);
            return;
        case QM_CMD_UPDATE_USER_MSG_INDEX:
        case QM_CMD_UPDATE_TRACE_INFO_INDEX:
            Finish(request, QM_STS_SUCCESS);
            return;
        case QM_CMD_DRIVE_LETTER:
            QM_CorePrintf("QM_CMD_DRIVE_LETTER - ignoring\n");
            Finish(request, QM_STS_SUCCESS);
            return;
        case QM_CMD_SET_FORCE_ERROR:
        case QM_CMD_SET_FORCE_BBR_ERROR:
        case QM_CMD_SET_FORCE_MEM_ERROR:
            Finish(request, QM_SetForceErrorCommand(command, w.ForceError));
            return;
        case QM_CMD_DEBUG_TRACE_START:
            QM_DebugTraceStopped = 0;
            Finish(request, QM_STS_SUCCESS);
            return;
        case QM_CMD_DEBUG_TRACE_STOP:
            QM_DebugTraceStopped = 1;
            Finish(request, QM_STS_SUCCESS);
            return;
        case QM_CMD_DEBUG_TRACE_RESET_NEXT:
            QM_NextDebugReturnedTraceEntry = QM_NextDebugTraceEntry;
            Finish(request, QM_STS_SUCCESS);
            return;
        case QM_CMD_DEBUG_TRACE_RESET_TRACE:
            QM_NextDebugTraceEntry = 0;
            QM_NextDebugReturnedTraceEntry = 0;
            QM_DebugTraceStopped = 1;
            QM_DebugTraceCount = 0;
            DebugTraceArray[0].pFormat = nullptr;
            Finish(request, QM_STS_SUCCESS);
            return;
        case QM_CMD_DEBUG_DUMP_MEMORY_USERS:
            Finish(request, QM_STS_SUCCESS);
            QM_MemClose(QM_LeakCallback);
            return;
        case QM_CMD_SET_VARIABLE:
            // Not served: the alarm tells the platform, and the client still gets its answer.
            QM_AssertAlert();
            Finish(request, QM_STS_BAD_CONFIG_FUNCTION);
            return;
        case QM_CMD_SEND_MESSAGE: {
            const QM_CW_SendMessage& m = w.SendMessageParams;
            QM_AddUserMessage(QM_pInitStruct->CoreState, static_cast<uint16_t>(m.MessageID), m.Param1, m.Param2,
                              m.Param3, m.Param4, m.Param5, m.Param6, m.Param7, m.Param8);
            Finish(request, QM_STS_SUCCESS);
            return;
        }
        case QM_CMD_SET_GLOBAL_CACHE:
        case QM_CMD_SHARED_RESERVE:
        case QM_CMD_SHARED_RELEASE:
        case QM_CMD_SHARED_FORCE_RELEASE:
        case QM_CMD_SHARED_CLR_CHECK_DEVICE:
        case QM_CMD_RESTART_ALL_PORTS:
        case QM_CMD_RETURN_BUFFER:
            Finish(request, QM_STS_BAD_CONFIG_FUNCTION);
            return;
        default:  // 0, 31, and 42 and above
            QM_CorePrintf("WRITE COMMAND, Unknown write command %d\n", command);
            Finish(request, QM_STS_BAD_CONFIG_FUNCTION);
            return;
    }
}

// The request's data are in the child's data buffer: the command becomes a heap block of its
// own, the bytes past those written cleared (a data buffer holds earlier data).
void WriteMoved(QM_Ioc* c) {
    auto* child = static_cast<QM_CoreIoc*>(c);
    QM_Ioc* request = RequestOf(child);
    Trace("QM_CONFIG_FINISH_DMA\n");
    if (child->ReturnStatus != QM_STS_SUCCESS) {
        Finish(request, child->ReturnStatus);
        return;
    }
    auto* block = static_cast<uint8_t*>(QM_InternalMalloc(kCommandBlockBytes));
    if (block == nullptr) {
        Finish(request, QM_STS_NO_MEMORY_AVAILABLE);
        return;
    }
    const uint32_t bytes = request->SectorCount * kSector;
    const uint32_t copied = QM_GetIocBufferData(child, block, bytes);
    std::memset(block + copied, 0, kCommandBlockBytes - copied);
    QM_FreeMemory(child);
    QM_PointIocBuffer(child, block, kCommandBlockBytes, true);
    if (copied != bytes) {
        Finish(request, QM_STS_MEMORY_ERROR);
        return;
    }
    Decode(request, child, *reinterpret_cast<const QM_CfgWrite*>(block));
}

void WriteGotBuffer(QM_Ioc* c) {
    auto* child = static_cast<QM_CoreIoc*>(c);
    QM_Ioc* request = RequestOf(child);
    Trace("QM_CONFIG_TRANSFER_WRITE_COMMAND\n");
    child->ReturnStatus = QM_STS_SUCCESS;
    child->pCallback = WriteMoved;
    QM_MemMoveList(child, &child->AddrList, 0, 0, request->pAddrList, request->AddrElement, request->AddrOffset,
                   request->SectorCount);
}

void Write(QM_Ioc* request, QM_CoreIoc* child) {
    Trace("\tCONFIG WRITE\n");
    // A command is at least its 1024-byte block and at most one data buffer: anything else
    // would leave half a stale command or overrun the buffer.
    if (request->SectorCount < QM_CONFIG_WRITE_MIN_SECTORS || request->SectorCount > QM_CONFIG_WRITE_MAX_SECTORS) {
        Finish(request, QM_STS_INVALID_BUFFER);
        return;
    }
    child->Flags = QM_IOC_WRITE;
    child->pCallback = WriteGotBuffer;
    QM_GetDataMemoryBlocking(child, &child->AddrList, 1, 0, nullptr);
}

void GotChild(QM_Ioc* request) {
    Trace("QM_CONFIG_FINISH_GET_IOC\n");
    QM_CoreIoc* child = ChildOf(request);
    child->pParentIoc = request;
    child->ReturnStatus = QM_STS_SUCCESS;
    if (request->SavedFlags & QM_IOC_READ)
        Read(request, child);
    else if (request->SavedFlags & QM_IOC_WRITE)
        Write(request, child);
    else
        Finish(request, request->ReturnStatus);
}

}  // namespace

void QM_CommandInit() { QM_CoreChMgr.Initialize(QM_CORE_CHANNEL_ENTRIES, QM_CoreIDTable); }

void QM_CoreConfigIo(QM_Ioc* request) {
    Trace("QM_CONFIG_STATE_START\n");
    request->pSaveCallback = request->pCallback;
    request->SavedFlags = request->Flags;
    request->pCallback = GotChild;
    QM_GetIocBlocking(request, &request->pChildIoc, 1);
}
