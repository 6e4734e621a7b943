// User messages and alerts.  Events the administrator must see are kept, numbered by a
// running index, in a ring in memory consumer 1; management clients read it one message at
// a time.  The ring survives restarts when its region does.  Alerts tell the platform about
// state changes, new messages, configuration changes and fatal errors.
#ifndef QM_USERMSG_H
#define QM_USERMSG_H

#include <cstddef>
#include <cstdint>

#include "qm_configio.h"  // QM_MessageElement_LE
#include "qm_init.h"

constexpr uint64_t QM_MESSAGE_MAGIC = 0x0519640910ab9934ull;
constexpr uint32_t QM_MESSAGE_VERSION = 0x0200007c;
constexpr uint32_t QM_MESSAGE_HEADER_BYTES = 40;
constexpr uint32_t QM_MESSAGE_FRESH_BYTES = 80;    // written when the ring is (re)initialised
constexpr uint32_t QM_MESSAGE_SIZE_RESERVE = 512;  // size word = region size - 512
constexpr uint32_t QM_MESSAGE_MAX_RESERVE = 636;   // max = (region size - 636) / 40

// Message ids the core posts itself.
constexpr uint16_t QM_MSG_SPACE_INITIALIZED = 1001;
constexpr uint16_t QM_MSG_SPACE_FOUND = 1002;
constexpr uint16_t QM_MSG_VERSION_MISMATCH = 1003;
constexpr uint16_t QM_MSG_SIZE_MISMATCH = 1004;
constexpr uint16_t QM_MSG_MAX_MISMATCH = 1005;
constexpr uint16_t QM_MSG_PUT_CORRUPTED = 1006;
constexpr uint16_t QM_MSG_ENTRIES_LOST = 1008;
constexpr uint16_t QM_MSG_RESCAN = 1012;
constexpr uint16_t QM_MSG_CONFIG_CHANGED = 1037;

#pragma pack(push, 4)

// The counters, kept together at byte 28 of the region.
struct QM_MessageCounters {
    uint32_t Wrapped;  // times the index passed 2^32
    uint32_t First;    // index i is in slot (i + First) mod Max
    uint32_t Put;      // index of the next message
};
static_assert(sizeof(QM_MessageCounters) == 12);

// The region's header; slots follow it.
struct QM_MessageHeader_LE {
    uint64_t Magic;
    uint64_t Generation;  // random at every (re)initialisation
    uint32_t Version;
    uint32_t Size;        // region size - 512
    uint32_t Max;         // slots
    QM_MessageCounters Counters;
};
static_assert(sizeof(QM_MessageHeader_LE) == QM_MESSAGE_HEADER_BYTES);
static_assert(offsetof(QM_MessageHeader_LE, Generation) == 8);
static_assert(offsetof(QM_MessageHeader_LE, Version) == 16);
static_assert(offsetof(QM_MessageHeader_LE, Max) == 24);
static_assert(offsetof(QM_MessageHeader_LE, Counters) == 28);

#pragma pack(pop)

// The ring's manager.  A region in CPU memory is written directly; any other region only
// through the platform's copy service, from local copies of the counters and the entry.
class QM_Message {
public:
    void Initialize(void* pRegion, uint32_t RegionSize, uint16_t RegionMemoryId, uint32_t Direct);
    // Stores one message; no sink call, no alert.
    void Store(uint16_t MessageID, const uint32_t (&Param)[8]);
    // One message from StartIndex (0: none, next = put; 1: the oldest).  Result: messages
    // returned (0 or 1), with their address, byte count and memory id.
    uint32_t GetMessageBuffer(uint32_t StartIndex, uint32_t BufferBytes, void** ppBuffer,
                              uint32_t* pLength, uint16_t* pMemoryId, uint32_t* pNextIndex,
                              uint64_t* pGeneration, uint32_t OneEntry);

    uint8_t* pRegion;
    QM_MessageCounters* pCounters;       // in the region when direct, else LocalCounters
    QM_MessageElement_LE* pEntry;        // next slot when direct, else LocalEntry
    uint32_t Max;
    uint64_t Generation;
    QM_MessageElement_LE SyntheticEntry;  // 1008, answered to readers that fell behind
    uint32_t Direct;
    uint16_t GlobalMemoryId;
    uint16_t RegionMemoryId;
    QM_MessageCounters LocalCounters;
    QM_MessageElement_LE LocalEntry;

private:
    QM_MessageElement_LE* Slot(uint32_t index) const;
    uint32_t Oldest() const;
};

extern QM_Message QM_GlobalUserMsg;

// Core states kept in QM_Init.CoreState (3 and 5 are accepted without a defined use).
constexpr uint32_t QM_CORE_STATE_MAX = 5;

// Alert kinds.
enum QM_CoreAlerts : uint32_t {
    QM_ALERT_STATE_CHANGE = 1,
    QM_ALERT_NEW_MESSAGE = 2,
    QM_ALERT_FATAL = 3,
    QM_ALERT_NEW_MESSAGE_CONFIG_CHANGE = 4,
    QM_ALERT_CONFIG_CHANGE = 5,
};

// Alarm flags handed to QM_Init.pMidAlarm.
constexpr uint32_t QM_ALARM_STATE_3 = 0x1;        // state became 3
constexpr uint32_t QM_ALARM_STATE_RUNNING = 0x2;  // state became 2
constexpr uint32_t QM_ALARM_NEW_MESSAGE = 0x4;
constexpr uint32_t QM_ALARM_FATAL = 0x8;
constexpr uint32_t QM_ALARM_CONFIG_CHANGE = 0x10;

// 1 once a management client has talked to the core: alarms reach the platform from then on.
extern uint32_t QM_ConfigChangeStarted;

// Memory consumer 1 set-up; result 0.
uint32_t QM_InitUserMessageMemory(QM_MemoryConsumer* consumer);
void QM_AddUserMessage(uint32_t CoreState, uint16_t MessageID, uint32_t p1 = 0, uint32_t p2 = 0,
                       uint32_t p3 = 0, uint32_t p4 = 0, uint32_t p5 = 0, uint32_t p6 = 0,
                       uint32_t p7 = 0, uint32_t p8 = 0);
// Posting on behalf of a configuration change: 1037 only raises the alert.
void QM_AddUserMessageCC(uint32_t CoreState, uint16_t MessageID, uint32_t p1 = 0, uint32_t p2 = 0,
                         uint32_t p3 = 0, uint32_t p4 = 0, uint32_t p5 = 0, uint32_t p6 = 0,
                         uint32_t p7 = 0, uint32_t p8 = 0);
void QM_AlertFromCore(uint32_t kind, uint32_t CoreState);
// A fatal alert.
void QM_AssertAlert();

#endif
