// Writing and committing the configuration.  Every change ends with QM_UpdateConfig: the whole
// configuration is built as one packet, written into the ring of every member disk selected
// for update (one disk at a time), mirrored into the configuration memory, and switched on by
// each disk's commit record (again one disk at a time).  The drives' write caches are flushed
// after the packets, so no commit record can outlive the packet it names, and after the commit
// records, before the change counts as committed.
#ifndef QM_CONFIGCOMMIT_H
#define QM_CONFIGCOMMIT_H

#include <cstdint>

#include "qm_config.h"
#include "qm_coremodel.h"
#include "qm_types.h"

// ---- globals of the commit -------------------------------------------------------------------
extern uint64_t QM_LastCommittedGenerationNumber;  // every commit adds 1
extern uint64_t QM_LastCommittedChecksum;          // Checksum of the last written packet
extern uint32_t QM_LastCommittedConfigPacketSize;  // its bytes
extern uint32_t QM_BlockUpdateConfig;              // 1: writes held back until accepted
// While 1 the commit records name QM_OfflineGroupSerialNumber and the configuration memory
// is left alone (the disks of arrays taken offline carry another writer's configuration).
extern uint32_t QM_ConfigOfflineDevice;
extern uint64_t QM_OfflineGroupSerialNumber;

// ---- operations --------------------------------------------------------------------------------
// Writes and commits the current configuration; the caller resumes through the ready queue
// with its ReturnStatus unchanged.  CoreFlags QM_COREFLAG_POST_MSG_1037 posts message 1037.
void QM_UpdateConfig(QM_CoreIoc* block);
// The same with the packet held in the block's own data (an earlier configuration supplied
// by the tools); written only when it is a whole, intact packet.
void QM_UpdatePreviousConfig(QM_CoreIoc* block);
// On the update's child: the packet in the block's address list (SectorCount sectors) into
// the ring of every selected member disk, then each written drive's cache flushed.
void QM_WriteAllConfigData(QM_CoreIoc* block);
// On the update's child: the commit record of every disk whose packet landed, then each
// drive's cache flushed.
void QM_CommitAllConfigData(QM_CoreIoc* block);

#endif
