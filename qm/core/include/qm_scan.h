// The core's lower buses: their configuration devices (handle 0xFFFF on a bus's route) speak
// the management protocol one level down.  The bus scan takes a channel on each and reads its
// disk and controller records into the model; the configuration state machines of start-up,
// rescan, shut-down, log toss and port restart bracket it; the lower writes and staged reads
// carry disk commands, injections, controller checks, firmware frames, flash reads and SMART
// data to and from the hardware layer.
//
// Routes: lower bus b (from 0) has route b + 1, carried in the low 3 bits of a routing path.
// A record bus b reports with routing path r is kept with routing path r x 8 + b + 1.
#ifndef QM_SCAN_H
#define QM_SCAN_H

#include <cstdint>

#include "qm_config.h"
#include "qm_types.h"

// Bytes of one answer buffer of the scan, and the most a bus may ask for.
constexpr uint32_t QM_SCAN_BUFFER_BYTES = QM_DATA_BUFFER_SIZE;
constexpr uint32_t QM_SCAN_MAX_ANSWER_BYTES = 0x100000;
constexpr uint32_t QM_SCAN_MAX_ROUNDS = 4;  // stage-and-read rounds of one scan
constexpr uint32_t QM_LOWER_COMMAND_BYTES = 1024;
constexpr uint32_t QM_LOWER_FIRMWARE_BYTES = QM_DATA_BUFFER_SIZE;
constexpr uint32_t QM_LOWER_BLOCK_SECTORS = 32;  // a stage or command write, a scan read
constexpr uint32_t QM_FIRMWARE_READ_MAX_SECTORS = 256;
constexpr uint32_t QM_SMART_READ_MAX_SECTORS = 32;

// ---- state of the scan and the machines ------------------------------------------------------------
extern uint32_t QM_RescanCoreCoreDeviceCount;
extern uint32_t QM_RescanCoreDiskDeviceCount;

// A command block for a lower configuration device in a buffer of `bytes` (cleared): the command,
// the bus's channel, version 2.1 and the payload at byte 32.
void QM_BuildLowerCommand(void* buffer, uint32_t bytes, uint32_t command, uint32_t channel, const void* payload,
                          uint32_t payloadBytes);
// One transfer with bus `route`'s configuration device through the internal I/O, straight
// to and from the block's own scatter list; `done` runs with the device's status.
void QM_LowerConfigTransfer(QM_CoreIoc* block, uint32_t route, uint32_t flags, uint64_t sectorStart,
                            uint32_t sectorCount, QM_IocCallback done);

// ---- the scan --------------------------------------------------------------------------------------------
// Every lower bus: a channel on the first scan, a rescan of its ports later, then its
// configuration answer; records into the current list (the rescan list while
// QM_ConfigRescanOn is 1) and the controller table.  48 on the caller without heap room.
void QM_ScanBus(QM_CoreIoc* block);
// One reported disk (skipped without heap room); one reported controller (a ninth is ignored).
void QM_InsertCorePhysicalDevice(const QM_PhysicalDevice* record, uint32_t bus);
void QM_AddController(const QM_ControllerDevice* record, uint32_t bus);
// The current list against the rescan list: 16 no change, 32 disks added only, 64 otherwise.
uint32_t QM_CheckRescanPhysicalDevice();
constexpr uint32_t QM_RESCAN_NO_CHANGE = 16;
constexpr uint32_t QM_RESCAN_ADDED_ONLY = 32;
constexpr uint32_t QM_RESCAN_CHANGED = 64;
// Carries the identities the rescan found into the current list and the arrays.
void QM_ConfigUpdatePhysicalDeviceChange();

// ---- the configuration state machines ----------------------------------------------------------------
// QM_ConfigInit (qm_init.h), QM_ConfigRescan and QM_ConfigShutdown (qm_performio.h), and:
void QM_TossUnflushLogs(QM_CoreIoc* block);
void QM_ConfigRestart(QM_CoreIoc* block);
// Every bus restarts all of its ports.
void QM_RestartBus(QM_CoreIoc* block);

// ---- lower configuration device access ------------------------------------------------------------
// The block's route (RoutingPath low 3 bits) names the bus; a route naming no bus answers 36.
// Writes the command in pCommandData (1024 bytes; 16 KB for a firmware frame).
void QM_ConfigWriteLower(QM_CoreIoc* block);
// Stages the read in pCommandData (172 bytes) and reads SectorCount sectors of its answer into
// the block's scatter list.
void QM_ConfigReadLower(QM_CoreIoc* block);
// Staged QM_CMD_READ_CONTROLLER_FIRMWARE (pCommandData) into the block's scatter list.
void QM_ConfigReadControllerFirmware(QM_CoreIoc* block);
// Staged QM_CMD_GET_SMARTLOG_DATA: the hardware layer's SMART buffer into the block's list.
void QM_ConfigReadBufferFromLowerLayer(QM_CoreIoc* block);

// ---- services of other parts used here ----------------------------------------------------------------
// Log replay after the configuration read (start-up log replay).
void QM_FlushLogs(QM_CoreIoc* block);
// Unflushed entries of the three log stacks dropped (log memory).
void QM_TossUnflushIoLogStack();
void QM_TossUnflushTaskLogStack();
void QM_TossUnflushEventLogStack();
extern uint32_t QM_IoLogLost;

#endif
