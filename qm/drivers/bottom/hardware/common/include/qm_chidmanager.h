// Channel ids and staged reads of a configuration device.  A client reads block 0 for a
// channel id, writes a staged read under it and then reads block = channel id for the
// answer.  The hardware layer's configuration device keeps 32 staged reads; the core's
// keeps 20.  The class has no virtual operations: its layout is the i686 one.
#ifndef QM_CHIDMANAGER_H
#define QM_CHIDMANAGER_H

#include <cstddef>
#include <cstdint>

#include "qm_configio.h"
#include "qm_ptr32.h"

constexpr uint32_t QM_CHANNEL_ID_STEP = 16;
constexpr uint32_t QM_STAGED_READ_BYTES = sizeof(QM_CW_CfgWritePartOfRead);  // 172
constexpr uint32_t QM_STAGED_SMARTLOG_BYTES = 8364;
constexpr uint32_t QM_STAGED_DEVICE_BYTES = 16;  // per listed device of 4108 and 4109
// Byte of the staged payload holding DeviceCount for 4108 and for 4109.
constexpr uint32_t QM_STAGED_TRANSFORM_COUNT_OFFSET = 24;
constexpr uint32_t QM_STAGED_CREATE_COUNT_OFFSET = 8;

#pragma pack(push, 4)

struct QM_ChIDSearchTableEntry {
    uint32_t ChannelID;  // 0: free
    uint32_t Sequence;   // stamp of the staging, to find the oldest
    ptr32<QM_CW_CfgWritePartOfRead> pBuffer;  // heap copy of the staged payload
};
static_assert(sizeof(QM_ChIDSearchTableEntry) == 12);

class QM_ChIDManager {
public:
    void Initialize(uint32_t capacity, QM_ChIDSearchTableEntry* table);
    // The next channel id: 16, 32, 48 ...; after 0xFFFFFFF0 it starts at 16 again, never 0.
    uint32_t NewChannelID();
    // Stages a copy of the payload under the channel: 1; 23 when the channel already had
    // one (that one is dropped, nothing staged); 48 without heap memory; 20 when the
    // staged read is larger than the `available` bytes the payload may occupy, or the
    // channel is 0 (nothing staged).  A full table replaces its oldest entry.
    uint32_t EnterCommand(uint32_t channel, const QM_CW_CfgWritePartOfRead* payload, uint16_t memoryId,
                          uint32_t available);
    // The staged payload of the channel, or null.
    QM_CW_CfgWritePartOfRead* GetCommand(uint32_t channel) const;
    // Drops the channel's staged read and its buffer.
    void RemoveCommand(uint32_t channel);
    // Takes the channel's staged read out of the table (null when none); its buffer is the
    // caller's from then on, so the channel can stage again while the read is answered.
    QM_CW_CfgWritePartOfRead* TakeCommand(uint32_t channel);
    // Bytes a staged read occupies (the read command and its device list); computed in 64
    // bits so that no count wraps it.
    static uint64_t StageBytes(const QM_CW_CfgWritePartOfRead* payload);

    uint32_t Capacity;
    uint32_t NextSequence;
    uint32_t LastChannelID;
    ptr32<QM_ChIDSearchTableEntry> pTable;
};
static_assert(sizeof(QM_ChIDManager) == 16);

#pragma pack(pop)

#endif
