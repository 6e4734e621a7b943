// The core's own copy of its committed configuration, kept in the configuration memory
// (memory consumer 2) laid out like a small member disk: a metadata sector, a commit record
// and a packet area.  When the region survives a restart, the configuration read can take
// the configuration from it.  Every access is a copy through the platform's copy service.
#ifndef QM_CONFIGNV_H
#define QM_CONFIGNV_H

#include <cstdint>

#include "qm_config.h"
#include "qm_init.h"
#include "qm_types.h"

// Layout of the region.
constexpr uint32_t QM_CONFIG_MEMORY_COMMIT_SECTOR = 1;     // commit record at byte 512
constexpr uint32_t QM_CONFIG_MEMORY_PACKET_SECTOR = 128;   // packet area from byte 65536
constexpr uint32_t QM_CONFIG_MEMORY_PACKET_START = QM_CONFIG_MEMORY_PACKET_SECTOR * 512;

// The core's copy of the consumer descriptor.
extern QM_MemoryConsumer QM_ConfigMemory;
extern uint32_t QM_LastMemCommittedOffset;      // sector of the last packet written into the region
extern uint32_t QM_LastMemCommittedPacketSize;  // its bytes; 0 when this update wrote none
extern uint32_t QM_InitializeFromConfigMemory;  // 1 when a valid copy was found at start-up

// Start-up: adopts the region's commit values or formats its metadata sector.  Result 0.
uint32_t QM_InitConfigurationMemory(QM_MemoryConsumer* consumer);
uint32_t QM_ShutConfigurationMemory();

// The region's commit record (512 bytes at byte 512) into / from a record in CPU memory.
void QM_ReadMemCommitConfigPacket(QM_ConfigCommit* commit);
void QM_WriteMemCommitConfigPacket(const QM_ConfigCommit* commit);
// 1 when the record is valid and names a packet inside the region's packet area.
uint32_t QM_CheckMemCommit(const QM_ConfigCommit* commit);
// Copies the committed packet into a buffer of bufferBytes in CPU memory; the bytes copied,
// 0 (buffer untouched) when the region holds no valid copy or the buffer is too small.
uint32_t QM_ReadMemConfigPacket(uint32_t buffer, uint32_t bufferBytes);
// Writes a packet behind the committed one (or at the area's start).  A packet that does not
// fit without overwriting the committed packet is not written and the region's commit record
// is cleared (QM_LastMemCommittedPacketSize 0).
void QM_WriteMemConfigPacket(const QM_ConfigPacketHeader* packet, uint32_t size);
// Commit record for the packet written by this update (the block's CommitChecksum, the
// current generation); nothing when this update wrote no packet.
void QM_CommitMemConfigData(QM_CoreIoc* block);

#endif
