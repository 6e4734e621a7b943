// Channel ids and staged reads of a configuration device.
#include "qm_chidmanager.h"

#include <cstring>

#include "qm_globalstatuscodes.h"
#include "qm_heap.h"
#include "qm_init.h"

namespace {
// Keeps one staged configuration command per channel in a fixed table until the matching read asks
// for it. EnterCommand copies a command into heap memory sized by StageBytes and records it under
// its channel. GetCommand then lends that copy, TakeCommand hands it over and RemoveCommand frees
// it. A ChannelID of 0 marks a free entry throughout, and Sequence orders the used entries by age,
// so a full table gives up its oldest. Initialize has to run before the other methods.
uint32_t ReadWord(const QM_CW_CfgWritePartOfRead* payload, uint32_t offset) {
    uint32_t v = 0;
    std::memcpy(&v, reinterpret_cast<const uint8_t*>(payload) + offset, sizeof v);
    return v;
}
}  // namespace

// Overwrites the buffer pointers without freeing them, so it belongs before anything is staged.
void QM_ChIDManager::Initialize(uint32_t capacity, QM_ChIDSearchTableEntry* table) {
    Capacity = capacity;
    pTable = table;
    NextSequence = 1;
    LastChannelID = 0;
    for (uint32_t i = 0; i < capacity; i++) {
        table[i].ChannelID = 0;
        table[i].Sequence = 0;
        table[i].pBuffer = nullptr;
    }
}

uint32_t QM_ChIDManager::NewChannelID() {
    LastChannelID += QM_CHANNEL_ID_STEP;
    // Block 0 is the hand-out itself: 0 can never be a channel.
    if (LastChannelID == 0) LastChannelID = QM_CHANNEL_ID_STEP;
    return LastChannelID;
}

// The products are 64-bit so that a huge device count cannot wrap to a small size and pass the
// caller's length check.
uint64_t QM_ChIDManager::StageBytes(const QM_CW_CfgWritePartOfRead* payload) {
    switch (payload->Command) {
        case QM_CMD_GET_TRANSFORM_INFO:
            return uint64_t{ReadWord(payload, QM_STAGED_TRANSFORM_COUNT_OFFSET)} * QM_STAGED_DEVICE_BYTES +
                   QM_STAGED_READ_BYTES;
        case QM_CMD_GET_CREATE_INFO:
            return uint64_t{ReadWord(payload, QM_STAGED_CREATE_COUNT_OFFSET)} * QM_STAGED_DEVICE_BYTES +
                   QM_STAGED_READ_BYTES;
        case QM_CMD_GET_SMARTLOG_DATA:
            return QM_STAGED_SMARTLOG_BYTES;
        default:
            return QM_STAGED_READ_BYTES;
    }
}

uint32_t QM_ChIDManager::EnterCommand(uint32_t channel, const QM_CW_CfgWritePartOfRead* payload, uint16_t memoryId,
                                      uint32_t available) {
    // Channel 0 is the hand-out block and marks a free entry: nothing is staged there.
    if (channel == 0) return QM_STS_BAD_FUNCTION;
    QM_ChIDSearchTableEntry* table = pTable;
    QM_ChIDSearchTableEntry* same = nullptr;
    QM_ChIDSearchTableEntry* free = nullptr;
    QM_ChIDSearchTableEntry* oldest = nullptr;
    // The scan has no early exit because it looks for three things at once. If several entries are
    // free, the last one wins.
    for (uint32_t i = 0; i < Capacity; i++) {
        QM_ChIDSearchTableEntry& e = table[i];
        if (e.ChannelID == channel) same = &e;
        if (e.ChannelID == 0) {
            free = &e;
        } else if (oldest == nullptr || e.Sequence < oldest->Sequence) {
            oldest = &e;
        }
    }
    // A second command on an occupied channel cancels the first and is not stored itself. The
    // channel is then free, so a third attempt can be staged.
    if (same != nullptr) {
        RemoveCommand(channel);
        return QM_STS_READ_COMMAND_PENDING;
    }
    // A copy that would run past what the client sent is never made.
    const uint64_t bytes = StageBytes(payload);
    // Passing this check also proves that the size fits the 32-bit casts below, as available is 32
    // bits wide.
    if (bytes > available) return QM_STS_BAD_FUNCTION;
    auto* buffer = static_cast<QM_CW_CfgWritePartOfRead*>(QM_InternalMalloc(static_cast<uint32_t>(bytes)));
    if (buffer == nullptr) return QM_STS_NO_MEMORY_AVAILABLE;
    QM_pInitStruct->pMidMemCopy(QM_PtrToU32(buffer), QM_PtrToU32(payload), QM_CpuMemoryId, memoryId,
                                static_cast<uint32_t>(bytes));

    // An old entry is evicted only now, after the copy exists, so a failed allocation leaves the
    // table as it was.
    QM_ChIDSearchTableEntry* slot = free;
    if (slot == nullptr) {
        slot = oldest;
        if (slot == nullptr) {  // a table without entries keeps nothing
            QM_InternalFree(buffer);
            return QM_STS_NO_MEMORY_AVAILABLE;
        }
        // Pointers that GetCommand lent for the evicted channel are dead from here on.
        QM_InternalFree(slot->pBuffer);
    }
    slot->ChannelID = channel;
    slot->pBuffer = buffer;
    slot->Sequence = NextSequence++;
    return QM_STS_SUCCESS;
}

// The table still owns the returned buffer; callers must not free it or keep it past the channel's
// removal or eviction.
QM_CW_CfgWritePartOfRead* QM_ChIDManager::GetCommand(uint32_t channel) const {
    if (channel == 0) return nullptr;
    for (uint32_t i = 0; i < Capacity; i++)
        if (pTable[i].ChannelID == channel) return pTable[i].pBuffer;
    return nullptr;
}

// Ownership passes to the caller, who has to release the buffer with QM_InternalFree. The entry
// becomes free at once.
QM_CW_CfgWritePartOfRead* QM_ChIDManager::TakeCommand(uint32_t channel) {
    if (channel == 0) return nullptr;
    for (uint32_t i = 0; i < Capacity; i++) {
        QM_ChIDSearchTableEntry& e = pTable[i];
        if (e.ChannelID != channel) continue;
        QM_CW_CfgWritePartOfRead* buffer = e.pBuffer;
        e.ChannelID = 0;
        e.pBuffer = nullptr;
        return buffer;
    }
    return nullptr;
}

void QM_ChIDManager::RemoveCommand(uint32_t channel) {
    // Without this test, channel 0 would match a free entry.
    if (channel == 0) return;
    for (uint32_t i = 0; i < Capacity; i++) {
        QM_ChIDSearchTableEntry& e = pTable[i];
        if (e.ChannelID != channel) continue;
        e.ChannelID = 0;
        if (e.pBuffer) QM_InternalFree(e.pBuffer);
        e.pBuffer = nullptr;
        // One match is enough, since EnterCommand never stores a channel twice.
        return;
    }
}
