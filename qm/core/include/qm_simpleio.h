// The core's own disk and configuration-device requests (metadata, packets, lower
// configuration commands), and the small helpers that walk the array table and set or clear
// the update-selection marks of arrays and disks.
#ifndef QM_SIMPLEIO_H
#define QM_SIMPLEIO_H

#include <cstdint>

#include "qm_coremodel.h"
#include "qm_types.h"

constexpr uint32_t QM_SIMPLE_IO_MAX_SECTORS = 256;    // one lower request
constexpr uint32_t QM_SIMPLE_IO_MAX_BUFFERS = 8;      // 16 KB data buffers of one lower request
constexpr uint32_t QM_COREFLAG_DIRECT_BUFFER = 0x4000;  // the caller's buffer serves the transfer as it is

// Carries the caller's request (DevHandle, SectorStart, SectorCount, READ or WRITE, its scatter
// list) to the lower bus that serves the device: in one request up to 256 sectors, else in
// 256-sector pieces in parallel.  The caller's callback runs when the transfer is done, with
// ReturnStatus set (1, the configuration device's own status, or QM_STS_IO_ERROR) and its
// State restored.  The caller's SavedState and pSaveCallback are used meanwhile.
void QM_StartSimpleIO(QM_CoreIoc* caller);
void QM_SimpleIO(QM_CoreIoc* caller);
void QM_MultipleIO(QM_CoreIoc* caller);

// Hands a block to the lower bus named by the low 3 bits of its routing path (the path is
// shifted for the lower driver); its pCallback runs on completion through the ready queue.
void QM_StartLowerIo(QM_CoreIoc* block);

// ---- array selection ----------------------------------------------------------------------------
extern uint32_t QM_LastBitMapClearDeviceIndex;
extern uint32_t QM_LastCheckLogicalDeviceIndex;

// Next array, round-robin, that is valid, not dead, not critical and redundant; none: null.
QM_CoreLogicalDevice* QM_GetNextBitMapClearDevice();
// Arrays that are valid, not dead and redundant.
uint32_t QM_GetTotalRedundantLogicalDevice();

// Marks (clears) an array, its transformation partner and their disks for the next
// configuration write; all = 1: every array and every disk.
void QM_SetUpdateSelectLogicalDevice(uint32_t index, uint32_t all);
void QM_ClearUpdateSelectLogicalDevice(uint32_t index, uint32_t all);
// Marks (clears) the first disk with that id and handle; all = 1: every disk.
void QM_SetUpdateSelectPhysicalDevice(const QM_CoreDeviceIdentifier& disk, uint32_t all);
void QM_ClearUpdateSelectPhysicalDevice(const QM_CoreDeviceIdentifier& disk, uint32_t all);
// Unlinks and frees the first disk record with that id and handle.
void QM_RemovePhysicalDevice(const QM_CoreDeviceIdentifier& disk);

#endif
