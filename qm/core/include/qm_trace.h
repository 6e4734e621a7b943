// The core's diagnostic aids: the one-entry debug trace that many paths record into and
// the management tools read back, the dump of tracked requests and waiting queues, the
// printed tables of disks and arrays, a hex dump of a block's data and the assertion
// reporter.  Everything prints through the platform at the core's general level.
#ifndef QM_TRACE_H
#define QM_TRACE_H

#include <cstdint>

#include "qm_cache.h"
#include "qm_coremodel.h"
#include "qm_ptr32.h"
#include "qm_types.h"

// ---- debug trace ---------------------------------------------------------------------------
constexpr uint32_t QM_DEBUG_TRACE_ENTRIES = 1;     // only the latest record is kept
constexpr uint32_t QM_DEBUG_TRACE_ARG_WORDS = 7;   // argument words a record keeps
constexpr uint32_t QM_DEBUG_TRACE_INIT_RECORDS = 101;

#pragma pack(push, 4)
// One record: the format and its first seven argument words; the eighth word stays 0.
struct QM_DebugTraceEntry {
    ptr32<const char> pFormat;
    uint32_t Args[QM_DEBUG_TRACE_ARG_WORDS + 1];
};
static_assert(sizeof(QM_DebugTraceEntry) == 36);
#pragma pack(pop)

extern QM_DebugTraceEntry DebugTraceArray[QM_DEBUG_TRACE_ENTRIES];
extern uint32_t QM_NextDebugTraceEntry;          // always 0 after a record
extern uint32_t QM_NextDebugReturnedTraceEntry;  // records handed to the tools
extern uint32_t QM_DebugTraceStopped;            // 1 at load: nothing is recorded
extern uint32_t QM_DebugTraceCount;              // records since the last reset

// Starts recording and fills the trace with empty lines.
void QM_TraceInit();
// Records the format and its argument words (taken as the print path takes them).
void QM_TracePrint(const char* format, ...);
// Prints the trace record with its words.
void QM_PrintTraceBuffer();

// ---- track queue and waiting queues ----------------------------------------------------------
// (The track kinds, QM_TrackId, are the track queue's: qm_cache.h.)
// Printed name of a track kind; kinds above 4 are "NOT VALID".
const char* QM_TrackTypeName(uint32_t kind);
// Dumps the tracked requests, the waiting queues and the cache counters.
void QM_DumpTrackQueue();

// ---- configuration tables ---------------------------------------------------------------------
void QM_PrintPhysicalDeviceHeader();
void QM_PrintPhysicalDevice(const QM_CorePhysicalDevice* disk);
void QM_PrintLogicalDeviceHeader();
// The array's row, then its elements (sets in order), parents and spares.
void QM_PrintLogicalDevice(const QM_CoreLogicalDevice* array);
void QM_PrintLogicalElement(const QM_CoreLogicalElement* element);
void QM_PrintParentList(const QM_CoreLogicalDevice* array);
void QM_PrintSpareList(const QM_CoreLogicalDevice* array);
// Both tables: every disk of the list, every array in slots 1-255.
void QM_PrintPhysicalDeviceTable();
void QM_PrintLogicalDeviceTable();

// ---- dumps and assertions ------------------------------------------------------------------------
// Hex dump of the first bytes of the block's first scatter element.
void QM_DebugPrintData(QM_Ioc* block, uint32_t bytes);
void QM_InternalAssertPrintBreak(int line, const char* file);

// (The state of the engine and the cache the dump reads, and the continuation names, are the
// cache's own: qm_cache.h.)

#endif
