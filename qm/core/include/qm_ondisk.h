// The records a member disk keeps outside the configuration ring (boot record, metadata
// sector, commit record), the rules that decide whether they are valid, and the operations
// that write, read and test them on one disk or on all disks at once.
//
// Every operation is a control-block state machine: it is entered with a QM_CoreIoc, keeps the
// caller's State and pCallback in SavedState and pSaveCallback meanwhile, and continues the
// caller through its callback with ReturnStatus set.  The multi-disk operations hang their
// working record on the caller's pChildList while they run.
#ifndef QM_ONDISK_H
#define QM_ONDISK_H

#include <cstdint>

#include "qm_config.h"
#include "qm_coremodel.h"
#include "qm_mgmt.h"  // the disk commands of the flush and feature fan-outs
#include "qm_types.h"

constexpr uint32_t QM_SECTOR_SIZE = 512;
constexpr uint32_t QM_METADATA_WIPE_CHUNK = 128;  // sectors per write of the wipe

// 1 for a valid record, else 0 (a checksum mismatch is printed).
uint32_t QM_CheckMetaData(const QM_MetaData* metadata);
uint32_t QM_CheckConfigCommit(const QM_ConfigCommit* commit);
// 1 when sector 0 carries a recognised partition in its first entry.
uint32_t QM_CheckLegacyDevice(const QMB_SectorZero* sector);
// LBA of the next packet of `sectors` sectors for the disk: behind its committed packet, or
// the ring start when it would not fit before the ring's end.
uint32_t QM_CalculateConfigOffset(const QM_CorePhysicalDevice* disk, uint32_t sectors);

// The disk named by the block's DevHandle.
void QM_WriteQuillmarBootRecord(QM_CoreIoc* block);  // boot record, metadata: a member disk
// A member disk with no spare role and the default features (write cache, read look-ahead),
// then its boot record and metadata.
void QM_MakeMemberDisk(QM_CoreIoc* block);
void QM_UpdateMetaData(QM_CoreIoc* block);           // metadata sector from memory
void QM_ClearMetaData(QM_CoreIoc* block);            // wipes LBA 20480..61439; refused on element disks

// Every disk but the core (the current list, or the rescan list while a rescan runs).
void QM_ReadMetaData(QM_CoreIoc* block);
void QM_ReadMBR(QM_CoreIoc* block);
void QM_ScanDisk(QM_CoreIoc* block);  // current list: test read, ONLINE or OFFLINE
void QM_FlushCacheAllPhysicalDevice(QM_CoreIoc* block);
void QM_UpdateAllPhysicalDeviceFeatures(QM_CoreIoc* block);
// The member disks of the array named by the block's LogicalDevHandle; with reportFailure the
// block ends with the status of the first member whose flush failed.
void QM_FlushCacheLogicalPhysicalDevice(QM_CoreIoc* block, bool reportFailure = false);

// ---- services of other parts used here ------------------------------------------------------
// Generation and checksum of the last committed configuration (configuration update).
extern uint64_t QM_LastCommittedGenerationNumber;
extern uint64_t QM_LastCommittedChecksum;
// 1 while a rescan builds its own disk list (bus scan).
extern uint32_t QM_ConfigRescanOn;
// Elements of an array with a non-zero handle and a non-zero id.
uint32_t QM_ValidElements(const QM_CoreLogicalDevice* device);

#endif
