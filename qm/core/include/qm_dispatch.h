// The core's configuration device: management clients reach the core only through READ(10)
// and WRITE(10) of it.  A client reads block 0 for a channel id, writes 1024-byte command
// blocks at block = channel id, and reads an answer by staging the read with a write and then
// reading the same block.  The dispatcher validates and decodes each command, serves the small
// ones itself, hands the others to their handlers, and builds the diagnostic answers
// (statistics, variables, battery, debug trace, fault-injection tables).
#ifndef QM_DISPATCH_H
#define QM_DISPATCH_H

#include <cstddef>
#include <cstdint>

#include "qm_chidmanager.h"
#include "qm_configio.h"
#include "qm_types.h"

constexpr uint32_t QM_CORE_CHANNEL_ENTRIES = 20;
constexpr uint32_t QM_CONFIG_IO_STATE = 101;  // State of a request entering the dispatcher
// Bytes of a write a command may carry: two sectors (the command block) up to one data buffer.
constexpr uint32_t QM_CONFIG_WRITE_MIN_SECTORS = 2;
constexpr uint32_t QM_CONFIG_WRITE_MAX_SECTORS = QM_SECTORS_PER_DATA_BUFFER;

// ---- dispatcher state -------------------------------------------------------------------------
extern QM_ChIDManager QM_CoreChMgr;
extern QM_ChIDSearchTableEntry QM_CoreIDTable[QM_CORE_CHANNEL_ENTRIES];
extern uint32_t QM_ZeroStats;   // 1: the statistics answer clears the rate counters
extern uint32_t QM_EntryTrace;  // non-zero: every dispatcher state prints its name

void QM_CommandInit();
// Entered by the I/O entry with the request's State = QM_CONFIG_IO_STATE.
void QM_CoreConfigIo(QM_Ioc* request);

// ---- diagnostic answers -------------------------------------------------------------------------
#pragma pack(push, 4)

// Answer of QM_CMD_GET_BATTERY_INFO (and QM_CMD_GET_CORE_STRING).
struct QM_GetBatteryInfo {
    uint32_t WriteBackCacheEnabled;       // 0 or 0xFFFFFFFF
    uint32_t BatteryOnProductIsOptional;  // 0 or 0xFFFFFFFF
    uint32_t OptionalBatteryPresent;      // 0 or 0xFFFFFFFF
    uint32_t MinutesLeftForBattery;
    uint32_t ThesholdForCacheDisable;
    uint32_t VendorSpecific[20];
};
static_assert(sizeof(QM_GetBatteryInfo) == 100);
static_assert(offsetof(QM_GetBatteryInfo, MinutesLeftForBattery) == 12);
static_assert(offsetof(QM_GetBatteryInfo, VendorSpecific) == 20);

constexpr uint32_t QM_VARIABLE_SLOTS = 100;
constexpr uint32_t QM_VARIABLE_NAME_SIZE = 32;

// One slot of the answer of QM_CMD_GET_VARIABLES.
struct QM_Variable {
    char Name[QM_VARIABLE_NAME_SIZE];
    uint32_t Address;  // of the variable in the core; 0 for an empty slot
    uint32_t Value;
};
static_assert(sizeof(QM_Variable) == 40);

#pragma pack(pop)

// The variable table: a name and the variable it names, per slot; empty slots have neither.
struct QM_VariableSlot {
    const char* Name;
    const uint32_t* pVariable;
};
extern const QM_VariableSlot QM_VariableArray[QM_VARIABLE_SLOTS];

// Bytes of the answer the dispatcher builds itself for a staged read command; 0 when another
// part answers the command (or nobody does).
uint32_t QM_DiagnosticAnswerBytes(uint32_t readCommand);
// Builds that answer into `out` (cleared, at least the answer's bytes).  The statistics read
// that clears does so after its answer is built; the trace entry read moves the returned
// index on first.
void QM_BuildDiagnosticAnswer(uint32_t readCommand, void* out);
// Commands 12, 13 and 32: arms entry ErrorId of their table; 7 for an entry outside it.
uint32_t QM_SetForceErrorCommand(uint32_t command, const QM_CW_ForceError& payload);

// ---- variables of other parts named by the variable table and the answers --------------------------
extern uint32_t QM_Microseconds;
extern uint32_t QM_TouchedMapDelay;
extern uint32_t QM_ConsecutiveStreamLimit;
extern uint32_t QM_ForceReadCache;
extern uint32_t QM_ForceWriteCache;
extern uint32_t QM_TaskDelayConstant;
extern uint32_t QM_NoMapClear;
extern uint32_t QM_LogMemoryIsNV;

#endif
