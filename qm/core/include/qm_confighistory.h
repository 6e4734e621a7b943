// The configuration history kept in a member disk's ring, and the management reads and writes
// that look at the configuration: the current packet, an earlier one by generation, the disks
// changed since start-up, the information runs of the create and transform commands, accepting
// a held-back change and making an earlier configuration current again.
//
// A ring image is the disk's 2048 ring sectors read into 64 data buffers of a block's own
// address list (and chained lists); ring sector s lies at byte (s - 22528) x 512.
#ifndef QM_CONFIGHISTORY_H
#define QM_CONFIGHISTORY_H

#include <cstdint>

#include "qm_config.h"
#include "qm_coremodel.h"
#include "qm_mgmt.h"  // create and transform handlers: their information mode
#include "qm_types.h"

constexpr uint32_t QM_RING_IMAGE_BUFFERS = QM_CONFIG_RING_SECTORS / 32;  // 64 data buffers
constexpr uint32_t QM_RING_INDEX_CAPACITY = 1024;
constexpr uint32_t QM_ANSWER_STAGE_BYTES = 16384;
constexpr uint32_t QM_ANSWER_MAX_BUFFERS = 153;  // 17 in the block's list + 8 chained lists

#pragma pack(push, 4)
// One packet found in a ring.
struct QM_ConfigIndex {
    uint32_t RingOffset;  // sectors from the ring's start
    uint32_t PacketSize;
    uint64_t GenerationNumber;
    uint64_t ModifierSerialNumber;
    uint64_t Checksum;
};
static_assert(sizeof(QM_ConfigIndex) == 32);

// Command data of QM_ReadPreviousConfig.
struct QM_PreviousConfigRequest {
    uint32_t GenerationNumber;
    QM_CoreDeviceIdentifier ReferenceDisk;
};
#pragma pack(pop)

// Index of the packets of a ring image, newest first, from the packet at ring offset
// `newest` (sectors from the ring's start): only whole packets inside the image that pass the
// packet check, with strictly falling generations.  Returns the entries written.
uint32_t QM_BuildConfigRingIndex(QM_CoreIoc* image, uint32_t newest, QM_ConfigIndex* index, uint32_t capacity);
// Ring offset and size of the packet of generation g, walking back from the newest packet (a
// ring sector); 0 and 0 when none (or g is not below the last committed generation).
void QM_FindConfigPacketInfo(QM_CoreIoc* image, uint32_t newestSector, uint64_t generation, uint32_t* offset,
                             uint32_t* size);
// Reads the reference disk's ring and copies the packet of the wanted generation into the
// block's buffers (pCommandData: QM_PreviousConfigRequest; at most SectorCount sectors).
void QM_ReadPreviousConfig(QM_CoreIoc* block);
// Reads the ring of the block's device into a block of its own and releases it.
void QM_ReadConfigRing(QM_CoreIoc* block);

// Reads and writes of the management protocol; each is given a block whose address list is the
// host's buffer and whose SectorCount is the request's length; the status is its ReturnStatus.
void QM_GetConfigInfo(QM_CoreIoc* block);
// pCommandData: the staged read (u32 command, u32 wanted generation).
void QM_GetPreviousConfigInfo(QM_CoreIoc* block);
void QM_GetConfigChange(QM_CoreIoc* block);
// pCommandData: the staged read (u32 command, then its parameters).
void QM_ConfigRead(QM_CoreIoc* block);
void QM_AcceptConfigChange(QM_CoreIoc* block);
// The block's first scatter element: the 1024-byte write block.
void QM_CommitPreviousConfigInfo(QM_CoreIoc* block);

// Gives a block the data buffers of a ring image (its own list and chained heap lists);
// the block's callback runs when they are granted.  QM_ReleaseRingImage returns them.
void QM_GetRingImage(QM_CoreIoc* block);
void QM_ReleaseRingImage(QM_CoreIoc* block);
// Reads the ring of the disk named by the block's DevHandle into its image; `done` runs with
// the read's status.
void QM_ReadRingInto(QM_CoreIoc* image, QM_IocCallback done);
// Copies bytes of a ring image into processor memory; false when the range leaves the image.
bool QM_ReadRingImage(QM_CoreIoc* image, uint32_t byteOffset, void* destination, uint32_t bytes);

#endif
