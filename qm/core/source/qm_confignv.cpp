// The configuration memory: the core's own copy of its committed configuration.
#include "qm_confignv.h"

#include <cstring>

#include "qm_configcommit.h"
#include "qm_heap.h"
#include "qm_ondisk.h"
#include "qm_performio.h"
#include "qms_shared.h"

QM_MemoryConsumer QM_ConfigMemory;
uint32_t QM_LastMemCommittedOffset;
uint32_t QM_LastMemCommittedPacketSize;
uint32_t QM_InitializeFromConfigMemory;

namespace {

constexpr uint32_t kSector = QM_SECTOR_SIZE;
constexpr uint32_t kCommitOffset = QM_CONFIG_MEMORY_COMMIT_SECTOR * kSector;

// A region too small for a packet area, or one the platform cannot copy, keeps no copy.
bool Usable() {
    return QM_pInitStruct != nullptr && QM_pInitStruct->pMidMemCopy && QM_ConfigMemory.pAddress &&
           QM_ConfigMemory.Size > QM_CONFIG_MEMORY_PACKET_START;
}

// Copies between the region (at a byte offset) and processor memory; nothing outside it.
bool FromRegion(void* local, uint32_t offset, uint32_t bytes) {
    if (!Usable() || offset > QM_ConfigMemory.Size || bytes > QM_ConfigMemory.Size - offset) return false;
    return QM_pInitStruct->pMidMemCopy(QM_PtrToU32(local), QM_ConfigMemory.pAddress.raw() + uint64_t{offset},
                                       QM_CpuMemoryId, QM_ConfigMemory.MemoryId, bytes) == 1;
}

bool ToRegion(uint32_t offset, const void* local, uint32_t bytes) {
    if (!Usable() || offset > QM_ConfigMemory.Size || bytes > QM_ConfigMemory.Size - offset) return false;
    return QM_pInitStruct->pMidMemCopy(QM_ConfigMemory.pAddress.raw() + uint64_t{offset},
                                       QM_PtrToU32(const_cast<void*>(local)), QM_ConfigMemory.MemoryId,
                                       QM_CpuMemoryId, bytes) == 1;
}

// A sector-sized work record from the heap.
class Sector : public QM_HeapScratch {
public:
    Sector() : QM_HeapScratch(kSector) {}
};

uint64_t ChecksumFrom8(const void* sector) {
    return QM_GenerateChecksum(static_cast<const uint8_t*>(sector) + 8, kSector - 8);
}

// The region's commit record when it is valid and names a packet inside the area.
bool ReadValidCommit(QM_ConfigCommit* commit) {
    if (!FromRegion(commit, kCommitOffset, kSector)) return false;
    return QM_CheckMemCommit(commit) == 1;
}

}  // namespace

uint32_t QM_CheckMemCommit(const QM_ConfigCommit* commit) {
    if (QM_CheckConfigCommit(commit) != 1) return 0;
    // A stored offset is trusted only while it keeps the packet inside the packet area.
    const uint64_t start = uint64_t{commit->ConfigPacketOffset} * kSector;
    return start >= QM_CONFIG_MEMORY_PACKET_START && start + commit->PacketSize <= QM_ConfigMemory.Size ? 1 : 0;
}

uint32_t QM_InitConfigurationMemory(QM_MemoryConsumer* consumer) {
    QM_ConfigMemory = *consumer;
    QM_InitializeFromConfigMemory = 0;
    QM_LastMemCommittedOffset = 0;
    QM_LastMemCommittedPacketSize = 0;
    Sector metadata;
    if (!metadata || !FromRegion(metadata.As<void>(), 0, kSector)) return 0;
    auto* md = metadata.As<QM_MetaData>();
    // Only a region laid out by this core is read back: its commit record sits at sector 1.
    const uint64_t commitSector = md->CommitRecordOffset;
    const uint64_t ringSector = md->ConfigRingOffset;
    if (QM_CheckMetaData(md) == 1 && commitSector == QM_CONFIG_MEMORY_COMMIT_SECTOR &&
        ringSector == QM_CONFIG_MEMORY_PACKET_SECTOR) {
        Sector record;
        auto* commit = record.As<QM_ConfigCommit>();
        if (record && ReadValidCommit(commit)) {
            QM_InitializeFromConfigMemory = 1;
            QM_LastCommittedChecksum = commit->CommittedChecksum;
            QM_LastCommittedGenerationNumber = commit->GenerationNumber;
            QM_LastCommittedConfigPacketSize = commit->PacketSize;
        }
        return 0;
    }
    // Format: the region's other bytes of sector 0 stay as they were.
    md->Identification = QM_QUILLMAR_IDENTIFICATION;
    md->DeviceID = QM_pInitStruct->MasterSerialNumber;
    md->CommitRecordOffset = QM_CONFIG_MEMORY_COMMIT_SECTOR;
    md->ConfigRingOffset = QM_CONFIG_MEMORY_PACKET_SECTOR;
    md->ConfigRingSectors = QM_ConfigMemory.Size / kSector - QM_CONFIG_MEMORY_PACKET_SECTOR;
    md->MetaDataVersion = QM_METADATA_VERSION;
    md->Checksum = ChecksumFrom8(md);
    ToRegion(0, md, kSector);
    return 0;
}

uint32_t QM_ShutConfigurationMemory() { return 0; }

void QM_ReadMemCommitConfigPacket(QM_ConfigCommit* commit) { FromRegion(commit, kCommitOffset, kSector); }

void QM_WriteMemCommitConfigPacket(const QM_ConfigCommit* commit) { ToRegion(kCommitOffset, commit, kSector); }

uint32_t QM_ReadMemConfigPacket(uint32_t buffer, uint32_t bufferBytes) {
    Sector record;
    auto* commit = record.As<QM_ConfigCommit>();
    if (!record || !ReadValidCommit(commit) || commit->PacketSize > bufferBytes) return 0;
    const uint32_t size = commit->PacketSize;
    return FromRegion(QM_U32ToPtr(buffer), commit->ConfigPacketOffset * kSector, size) ? size : 0;
}

void QM_WriteMemConfigPacket(const QM_ConfigPacketHeader* packet, uint32_t size) {
    QM_LastMemCommittedPacketSize = 0;
    if (!Usable()) return;
    Sector record;
    if (!record) return;
    auto* commit = record.As<QM_ConfigCommit>();
    uint64_t position = QM_CONFIG_MEMORY_PACKET_START;
    uint64_t committedStart = 0, committedEnd = 0;
    if (ReadValidCommit(commit)) {
        committedStart = uint64_t{commit->ConfigPacketOffset} * kSector;
        committedEnd = committedStart + commit->PacketSize;
        position = committedEnd;
    }
    if (position + size > QM_ConfigMemory.Size) position = QM_CONFIG_MEMORY_PACKET_START;
    const bool fits = position + size <= QM_ConfigMemory.Size;
    const bool overwritesCommitted = position < committedEnd && committedStart < position + size;
    if (!fits || overwritesCommitted) {
        // The committed copy must never be overwritten, and a copy older than the disks'
        // must not stand in for them: the region keeps no copy until a packet fits again.
        QM_CorePrintf("QM_WriteMemConfigPacket: packet of %d bytes does not fit, copy dropped\n",
                      static_cast<int>(size));
        std::memset(commit, 0, kSector);
        QM_WriteMemCommitConfigPacket(commit);
        return;
    }
    if (!ToRegion(static_cast<uint32_t>(position), packet, size)) return;
    QM_LastMemCommittedPacketSize = size;
    QM_LastMemCommittedOffset = static_cast<uint32_t>(position / kSector);
}

void QM_CommitMemConfigData(QM_CoreIoc* block) {
    if (QM_LastMemCommittedPacketSize == 0) return;
    Sector record;
    if (!record) return;
    auto* commit = record.As<QM_ConfigCommit>();
    commit->ConfigPacketOffset = QM_LastMemCommittedOffset;
    commit->PacketSize = QM_LastMemCommittedPacketSize;
    commit->CommittedChecksum = block->CommitChecksum;
    commit->GenerationNumber = QM_LastCommittedGenerationNumber;
    commit->ModifierSerialNumber = QM_pInitStruct->MasterSerialNumber;
    commit->OwnerSerialNumber = QM_pInitStruct->MasterSerialNumber;
    commit->CommitSequenceNumber = 0;
    commit->Checksum = ChecksumFrom8(commit);
    QM_WriteMemCommitConfigPacket(commit);
}
