// Writing the configuration into the member disks' rings and committing it.
//
// One update runs on one child block C of the caller: C holds the packet (a heap buffer in
// its address list).  The disk walks of the packet step and the commit step keep a work
// record on C (pChildList) and do their transfers one at a time on one grandchild G.
#include "qm_configcommit.h"

#include <cstring>

#include "qm_confignv.h"
#include "qm_heap.h"
#include "qm_identity.h"
#include "qm_init.h"
#include "qm_ioc.h"
#include "qm_movers.h"
#include "qm_ondisk.h"
#include "qm_packet.h"
#include "qm_performio.h"
#include "qm_simpleio.h"
#include "qm_trace.h"
#include "qm_usermsg.h"
#include "qms_shared.h"

uint64_t QM_LastCommittedGenerationNumber;
uint64_t QM_LastCommittedChecksum;
uint32_t QM_LastCommittedConfigPacketSize;
uint32_t QM_ConfigOfflineDevice;
uint64_t QM_OfflineGroupSerialNumber;

namespace {

constexpr uint32_t kSector = QM_SECTOR_SIZE;

// Where one member disk stands in the update.
enum DiskStage : uint32_t {
    kPending,    // selected, packet not written yet
    kWritten,    // packet written, the drive's cache not flushed yet
    kLanded,     // packet on the medium: may be committed
    kRecorded,   // commit record written, the drive's cache not flushed yet
    kCommitted,  // commit record on the medium
    kSkipped,    // the packet could not be placed: nothing written
    kFailed,     // a write or flush failed: the disk is offline
};

#pragma pack(push, 4)
struct UpdateDisk {
    ptr32<QM_CorePhysicalDevice> pDisk;
    QM_CoreDeviceIdentifier ID;  // identity when the update began
    uint32_t PacketLba;
    uint32_t Stage;
};
struct UpdateWork {
    uint32_t Count;
    uint32_t Next;  // entry the walk is at
    ptr32<QM_CoreIoc> pIo;
    UpdateDisk Disk[1];
};
#pragma pack(pop)

// Kind of update, kept in the child's TaskRequestCode.
enum UpdateKind : uint32_t { kCurrentConfig = 1, kPreviousConfig = 2 };

UpdateWork* WorkOf(QM_CoreIoc* c) { return static_cast<UpdateWork*>(c->pChildList.get()); }

bool Selected(const QM_CorePhysicalDevice* d) {
    return d->DeviceType == QM_DEV_QUILLMAR_DISK &&
           (d->DeviceState == QM_DEV_STATE_ONLINE || d->DeviceState == QM_DEV_STATE_SMARTERR) &&
           (d->UpdateSelectFlags & QM_CORE_PHYSICAL_DEVICE_UPDATE_SELECT) != 0;
}

// The disk of an entry while it is still the same record on the list, else none.
QM_CorePhysicalDevice* StillListed(const UpdateDisk& e) {
    for (QM_CorePhysicalDevice* d = QM_CoreDeviceListHead; d != nullptr; d = d->pNext)
        if (d == e.pDisk.get()) return QM_SameIdentity(d->DeviceID, e.ID) ? d : nullptr;
    return nullptr;
}

void SetOffline(QM_CorePhysicalDevice* d, UpdateDisk& e, int line) {
    e.Stage = kFailed;
    if (d == nullptr) return;
    d->DeviceState = QM_DEV_STATE_OFFLINE;
    QM_TracePrint("QM_DEV_STATE_OFFLINE line:%d\n", line);
}

// A packet of `sectors` at `lba` stays inside the ring and leaves the committed packet whole.
bool Placeable(const QM_CorePhysicalDevice* d, uint32_t lba, uint32_t sectors) {
    if (sectors == 0 || sectors > QM_CONFIG_RING_SECTORS || uint64_t{lba} + sectors > QM_CONFIG_RING_END) return false;
    if (d->PacketSize == 0) return true;
    const uint64_t start = d->ConfigPacketOffset;
    const uint64_t end = start + (uint64_t{d->PacketSize} + kSector - 1) / kSector;
    return !(lba < end && start < uint64_t{lba} + sectors);
}

// Gives a block one heap buffer of `bytes` in its own address list (freed by QM_FreeMemory).
void HoldBuffer(QM_CoreIoc* block, void* buffer, uint32_t bytes) {
    QM_PointIocBuffer(block, buffer, bytes, true);
    block->CoreFlags |= QM_COREFLAG_FREE_BUFFERS;
}

void FreeBlock(QM_CoreIoc* block) {
    QM_FreeMemory(block);
    QM_FreeIoc(block);
}

// ---- the serial disk walk shared by the packet and the commit step ---------------------------
//
// Each step names the stage its entries must be in, the transfer it starts for an entry and
// what a completion does; after the transfers come the flushes of the entries that reached
// the step's written stage.

struct WalkStep {
    uint32_t from;      // entries in this stage get the transfer
    uint32_t written;   // stage after a good transfer (flushed next)
    uint32_t durable;   // stage after a good flush
    const char* goneMessage;
    // Starts the transfer of entry e on G; false when the entry is skipped.
    bool (*start)(QM_CoreIoc* c, QM_CoreIoc* g, UpdateDisk& e, QM_CorePhysicalDevice* d);
    // After a good transfer.
    void (*written_fn)(QM_CoreIoc* c, UpdateDisk& e, QM_CorePhysicalDevice* d);
    void (*end)(QM_CoreIoc* c);  // after the flushes
};

const WalkStep& StepOf(QM_CoreIoc* c);
void WalkNext(QM_CoreIoc* c);
void FlushNext(QM_CoreIoc* c);

void TransferDone(QM_Ioc* gi) {
    auto* g = static_cast<QM_CoreIoc*>(gi);
    QM_CoreIoc* c = QM_ParentOf(g);
    UpdateWork* w = WorkOf(c);
    const WalkStep& step = StepOf(c);
    UpdateDisk& e = w->Disk[w->Next];
    QM_CorePhysicalDevice* d = StillListed(e);
    if (g->ReturnStatus == QM_STS_SUCCESS && d != nullptr) {
        e.Stage = step.written;
        if (step.written_fn) step.written_fn(c, e, d);
    } else {
        SetOffline(d, e, __LINE__);
    }
    w->Next++;
    WalkNext(c);
}

void WalkNext(QM_CoreIoc* c) {
    UpdateWork* w = WorkOf(c);
    const WalkStep& step = StepOf(c);
    for (; w->Next < w->Count; w->Next++) {
        UpdateDisk& e = w->Disk[w->Next];
        if (e.Stage != step.from) continue;
        QM_CorePhysicalDevice* d = StillListed(e);
        if (d == nullptr) {
            // The list changed under the update: the disks not yet reached keep what they had.
            QM_CorePrintf(step.goneMessage);
            break;
        }
        QM_CoreIoc* g = w->pIo;
        g->pParentIoc = c;
        g->DevHandle = d->DeviceID.DeviceHandle;
        g->ReturnStatus = QM_STS_SUCCESS;
        g->pCallback = TransferDone;
        if (step.start(c, g, e, d)) return;
        e.Stage = kSkipped;
    }
    w->Next = 0;
    FlushNext(c);
}

void Flushed(QM_Ioc* gi) {
    auto* g = static_cast<QM_CoreIoc*>(gi);
    QM_CoreIoc* c = QM_ParentOf(g);
    UpdateWork* w = WorkOf(c);
    UpdateDisk& e = w->Disk[w->Next];
    QM_CorePhysicalDevice* d = StillListed(e);
    // A drive that cannot make its cache durable has not stored what it took.
    if (g->ReturnStatus == QM_STS_SUCCESS && d != nullptr)
        e.Stage = StepOf(c).durable;
    else
        SetOffline(d, e, __LINE__);
    w->Next++;
    FlushNext(c);
}

void FlushNext(QM_CoreIoc* c) {
    UpdateWork* w = WorkOf(c);
    const WalkStep& step = StepOf(c);
    for (; w->Next < w->Count; w->Next++) {
        UpdateDisk& e = w->Disk[w->Next];
        if (e.Stage != step.written) continue;
        QM_CorePhysicalDevice* d = StillListed(e);
        if (d == nullptr) {
            e.Stage = kFailed;
            continue;
        }
        QM_CoreIoc* g = w->pIo;
        g->pParentIoc = c;
        g->DevHandle = d->DeviceID.DeviceHandle;
        g->Flags = QM_IOC_FLUSH_CACHE;
        g->SectorStart = 0;
        g->SectorCount = 0;
        g->ReturnStatus = QM_STS_SUCCESS;
        g->pCallback = Flushed;
        QM_SendCommandsPhysicalDevice(g);
        return;
    }
    step.end(c);
}

// Starts a walk on C once its grandchild is granted.
void WalkGotBlock(QM_Ioc* ci) {
    auto* c = static_cast<QM_CoreIoc*>(ci);
    UpdateWork* w = WorkOf(c);
    w->pIo = c->pGetReturnedIoc;
    w->pIo->pParentIoc = c;
    w->Next = 0;
    if (StepOf(c).from == kLanded) {  // the commit step writes its record from a buffer of G's own
        void* record = QM_InternalMalloc(kSector);
        if (record == nullptr) {
            QM_CorePrintf("QM_CommitAllConfigData: no memory for the commit record\n");
            w->Next = w->Count;  // nothing is committed: every disk keeps its old configuration
            StepOf(c).end(c);
            return;
        }
        HoldBuffer(w->pIo, record, kSector);
    }
    WalkNext(c);
}

// Which step C is in: the packet step until the commit step begins.
enum WalkKind : uint32_t { kPacketStep = 0x6b61, kCommitStep = 0x6b62 };

// ---- the packet step ------------------------------------------------------------------------------

bool StartPacket(QM_CoreIoc* c, QM_CoreIoc* g, UpdateDisk& e, QM_CorePhysicalDevice* d) {
    const uint32_t sectors = c->SectorCount;
    const uint32_t lba = QM_CalculateConfigOffset(d, sectors);
    if (!Placeable(d, lba, sectors)) {
        QM_CorePrintf("QM_WriteAllConfigData: packet of %d sectors not written, it would overwrite the committed one\n",
                      static_cast<int>(sectors));
        return false;
    }
    e.PacketLba = lba;
    // Outside the checksum: one built packet serves every disk.
    auto* header = QM_U32ToPtr<QM_ConfigPacketHeader>(static_cast<uint32_t>(c->AddrList.pAddr[0].PhysicalAddr));
    header->PreviousConfigPacketOffset = d->ConfigPacketOffset;
    g->Flags = QM_IOC_WRITE | QM_IOC_CONFIG_IO;
    g->SectorStart = lba;
    g->SectorCount = sectors;
    g->pAddrList = c->pAddrList;
    g->AddrElement = 0;
    g->AddrOffset = 0;
    QM_StartSimpleIO(g);
    return true;
}

void EndPacketStep(QM_CoreIoc* c) {
    UpdateWork* w = WorkOf(c);
    // Only the disks written in this update change state.
    for (uint32_t i = 0; i < w->Count; i++)
        if (w->Disk[i].Stage == kLanded)
            if (QM_CorePhysicalDevice* d = StillListed(w->Disk[i])) d->DeviceState = QM_DEV_STATE_ONLINE;
    w->pIo->pAddrList = &w->pIo->AddrList;
    QM_FreeIoc(w->pIo);
    w->pIo = nullptr;
    QM_RestoreCallerState(c);
    c->pCallback(c);
}

// ---- the commit step -------------------------------------------------------------------------------

uint64_t Writer() {
    return QM_ConfigOfflineDevice == 1 ? QM_OfflineGroupSerialNumber : QM_pInitStruct->MasterSerialNumber;
}

bool StartRecord(QM_CoreIoc* c, QM_CoreIoc* g, UpdateDisk& e, QM_CorePhysicalDevice* d) {
    if (d->DeviceState != QM_DEV_STATE_ONLINE && d->DeviceState != QM_DEV_STATE_SMARTERR) return false;
    auto* r = QM_U32ToPtr<QM_ConfigCommit>(static_cast<uint32_t>(g->AddrList.pAddr[0].PhysicalAddr));
    std::memset(static_cast<void*>(r), 0, kSector);
    r->ConfigPacketOffset = e.PacketLba;
    r->PacketSize = QM_LastCommittedConfigPacketSize;
    r->CommittedChecksum = c->CommitChecksum;
    r->GenerationNumber = QM_LastCommittedGenerationNumber;
    const uint64_t sequence = d->CommitSequenceNumber + 1;
    r->CommitSequenceNumber = sequence;
    r->ModifierSerialNumber = Writer();
    r->OwnerSerialNumber = Writer();
    r->Checksum = QM_GenerateChecksum(reinterpret_cast<const uint8_t*>(r) + 8, kSector - 8);
    g->Flags = QM_IOC_WRITE | QM_IOC_CONFIG_IO;
    g->SectorStart = QM_CONFIG_COMMIT_LBA;
    g->SectorCount = 1;
    g->pAddrList = &g->AddrList;
    g->AddrElement = 0;
    g->AddrOffset = 0;
    QM_StartSimpleIO(g);
    return true;
}

// A failed record write leaves the disk's committed packet, size and sequence as they were.
void RecordWritten(QM_CoreIoc* c, UpdateDisk& e, QM_CorePhysicalDevice* d) {
    d->ConfigPacketOffset = e.PacketLba;
    d->PacketSize = QM_LastCommittedConfigPacketSize;
    d->CommitSequenceNumber = d->CommitSequenceNumber + 1;
    d->GenerationNumber = QM_LastCommittedGenerationNumber;
    d->ModifierSerialNumber = Writer();
    d->CommittedChecksum = c->CommitChecksum;
}

void EndCommitStep(QM_CoreIoc* c) {
    UpdateWork* w = WorkOf(c);
    FreeBlock(w->pIo);
    QM_InternalFree(w);
    c->pChildList = nullptr;
    QM_RestoreCallerState(c);
    c->pCallback(c);
}

const WalkStep kPacketWalk{kPending,     kWritten,    kLanded, "QM_WriteAllConfigData: Device goes offline during update\n",
                           StartPacket, nullptr,     EndPacketStep};
const WalkStep kCommitWalk{kLanded,     kRecorded,     kCommitted, "QM_CommitAllConfigData: Device goes offline during update\n",
                           StartRecord, RecordWritten, EndCommitStep};

const WalkStep& StepOf(QM_CoreIoc* c) { return c->State == kCommitStep ? kCommitWalk : kPacketWalk; }

// ---- the update ---------------------------------------------------------------------------------------

bool UpdateAllowed() {
    return QM_pInitStruct != nullptr && QM_pInitStruct->LogicalDeviceSupport != 0 && QM_BlockUpdateConfig != 1;
}

// The end of an update: the child and its packet released, the caller resumed through the
// ready queue.
void EndUpdate(QM_CoreIoc* c) {
    QM_CoreIoc* caller = QM_ParentOf(c);
    FreeBlock(c);
    QM_RestoreCallerState(caller);
    QM_ScheduleCallback(caller);
}

void UpdateCommitted(QM_Ioc* ci) {
    auto* c = static_cast<QM_CoreIoc*>(ci);
    QM_CoreIoc* caller = QM_ParentOf(c);
    if (c->TaskRequestCode == kCurrentConfig) {
        QM_UpdateLogicalDeviceIdList();
        if (caller->CoreFlags & QM_COREFLAG_POST_MSG_1037)
            QM_AddUserMessageCC(QM_pInitStruct->CoreState, QM_MSG_CONFIG_CHANGED);
    }
    EndUpdate(c);
}

void UpdateWritten(QM_Ioc* ci) {
    auto* c = static_cast<QM_CoreIoc*>(ci);
    c->CommitChecksum = QM_LastCommittedChecksum;
    QM_LastCommittedGenerationNumber += 1;
    c->CommitGenerationNumber = QM_LastCommittedGenerationNumber;
    if (QM_ConfigOfflineDevice != 1) QM_CommitMemConfigData(c);
    c->pCallback = UpdateCommitted;
    QM_CommitAllConfigData(c);
}

// C holds a packet of `size` bytes in `buffer`: configuration memory, disks, commits.
void WriteAndCommit(QM_CoreIoc* c, void* buffer, uint32_t size) {
    HoldBuffer(c, buffer, size);
    c->Flags = QM_IOC_WRITE | QM_IOC_CONFIG_IO;
    c->SectorCount = size / kSector;
    c->ReturnStatus = QM_STS_SUCCESS;
    if (QM_ConfigOfflineDevice != 1) QM_WriteMemConfigPacket(static_cast<const QM_ConfigPacketHeader*>(buffer), size);
    c->pCallback = UpdateWritten;
    QM_WriteAllConfigData(c);
}

void UpdateGotChild(QM_Ioc* ci) {
    auto* caller = static_cast<QM_CoreIoc*>(ci);
    QM_CoreIoc* c = caller->pGetReturnedIoc;
    c->pParentIoc = caller;
    c->TaskRequestCode = kCurrentConfig;
    const uint32_t size = QM_CalculateConfigPacketSize(1);
    if (size > QM_MAX_CHECKED_PACKET_SIZE) {
        // No reader could trust such a packet: the disks keep what they have.
        QM_CorePrintf("QM_UpdateConfig: a packet of %d bytes is more than its checksum covers, nothing written\n",
                      static_cast<int>(size));
        caller->ReturnStatus = QM_STS_IO_SIZE_TOO_LARGE;
        EndUpdate(c);
        return;
    }
    void* buffer = QM_InternalMalloc(size);
    if (buffer == nullptr) {
        // Nothing is written and the generation stays: the disks keep what they have.
        QM_CorePrintf("QM_UpdateConfig: no memory for a packet of %d bytes, nothing written\n", static_cast<int>(size));
        EndUpdate(c);
        return;
    }
    std::memset(buffer, 0, size);
    QM_LastCommittedConfigPacketSize = size;
    QM_BuildConfigMetadataFromMemory(QM_PtrToU32(buffer), size, 0, QM_BUILD_CONFIG_HEADER | QM_BUILD_ON_DISK_PACKET);
    QM_LastCommittedChecksum = static_cast<const QM_ConfigPacketHeader*>(buffer)->Checksum;
    WriteAndCommit(c, buffer, size);
}

void PreviousGotChild(QM_Ioc* ci) {
    auto* caller = static_cast<QM_CoreIoc*>(ci);
    QM_CoreIoc* c = caller->pGetReturnedIoc;
    c->pParentIoc = caller;
    c->TaskRequestCode = kPreviousConfig;

    uint64_t key = 0;
    uint32_t packetSize = 0;
    if (void* head = QM_InternalMalloc(kSector)) {
        if (QM_CopyIocData(caller, head, kSector, QM_CpuMemoryId) == 1) {
            const auto* h = static_cast<const QM_ConfigPacketHeader*>(head);
            key = h->HeaderKey;
            packetSize = h->PacketSize;
        }
        QM_InternalFree(head);
    }
    const uint64_t size = (uint64_t{packetSize} + kSector - 1) / kSector * kSector;
    const uint64_t carried = uint64_t{caller->SectorCount} * kSector;
    // Never more than the block carries, nor more than a commit record may name.
    const bool plausible = key == QM_CONFIG_PACKET_HEADER_KEY && size >= sizeof(QM_ConfigPacketHeader) &&
                           size <= carried && size <= QM_MAX_CHECKED_PACKET_SIZE;
    if (size > QM_MAX_CHECKED_PACKET_SIZE) caller->ReturnStatus = QM_STS_IO_SIZE_TOO_LARGE;
    void* buffer = plausible ? QM_InternalMalloc(static_cast<uint32_t>(size)) : nullptr;
    bool accepted = false;
    if (buffer != nullptr && QM_CopyIocData(caller, buffer, static_cast<uint32_t>(size), QM_CpuMemoryId) == 1) {
        auto* h = static_cast<QM_ConfigPacketHeader*>(buffer);
        h->PreviousConfigPacketOffset = 0;
        auto* bytes = static_cast<uint8_t*>(buffer);
        const uint32_t covered = static_cast<uint32_t>(size) - QM_CONFIG_PACKET_CHECKSUM_START;
        const uint64_t stored = h->Checksum;
        accepted = QM_GenerateChecksum(bytes + QM_CONFIG_PACKET_CHECKSUM_START, covered) == stored;
        if (accepted) {
            h->PacketSize = static_cast<uint32_t>(size);
            h->GenerationNumber = QM_LastCommittedGenerationNumber;
            h->Checksum = QM_GenerateChecksum(bytes + QM_CONFIG_PACKET_CHECKSUM_START, covered);
            QM_LastCommittedConfigPacketSize = static_cast<uint32_t>(size);
            QM_LastCommittedChecksum = h->Checksum;
        }
    }
    if (!accepted) {
        QM_InternalFree(buffer);
        EndUpdate(c);
        return;
    }
    WriteAndCommit(c, buffer, static_cast<uint32_t>(size));
}

// Builds the work record of the packet step: the selected member disks in list order.
UpdateWork* NewWork() {
    uint32_t count = 0;
    for (QM_CorePhysicalDevice* d = QM_CoreDeviceListHead; d != nullptr; d = d->pNext) count += Selected(d) ? 1 : 0;
    auto* w = static_cast<UpdateWork*>(QM_InternalMalloc(sizeof(UpdateWork) + count * sizeof(UpdateDisk)));
    if (w == nullptr) return nullptr;
    std::memset(static_cast<void*>(w), 0, sizeof(UpdateWork) + count * sizeof(UpdateDisk));
    for (QM_CorePhysicalDevice* d = QM_CoreDeviceListHead; d != nullptr; d = d->pNext) {
        if (!Selected(d)) continue;
        UpdateDisk& e = w->Disk[w->Count++];
        e.pDisk = d;
        e.ID = d->DeviceID;
        e.Stage = kPending;
    }
    return w;
}

}  // namespace

void QM_UpdateConfig(QM_CoreIoc* block) {
    if (!UpdateAllowed()) {
        QM_ScheduleCallback(block);
        return;
    }
    QM_UpdateGlobalSpareCounter();
    QM_SaveCallerState(block);
    block->pCallback = UpdateGotChild;
    QM_GetIocBlocking(block, &block->pGetReturnedIoc, 1);
}

void QM_UpdatePreviousConfig(QM_CoreIoc* block) {
    if (!UpdateAllowed()) {
        QM_ScheduleCallback(block);
        return;
    }
    QM_SaveCallerState(block);
    block->pCallback = PreviousGotChild;
    QM_GetIocBlocking(block, &block->pGetReturnedIoc, 1);
}

void QM_WriteAllConfigData(QM_CoreIoc* block) {
    QM_SaveCallerState(block);
    if (WorkOf(block) != nullptr) QM_InternalFree(WorkOf(block));
    UpdateWork* w = NewWork();
    block->pChildList = w;
    if (w == nullptr || w->Count == 0) {
        if (w == nullptr) QM_CorePrintf("QM_WriteAllConfigData: no memory, nothing written\n");
        QM_RestoreCallerState(block);
        block->pCallback(block);
        return;
    }
    block->State = kPacketStep;
    block->pCallback = WalkGotBlock;
    QM_GetIocBlocking(block, &block->pGetReturnedIoc, 1);
}

void QM_CommitAllConfigData(QM_CoreIoc* block) {
    QM_SaveCallerState(block);
    UpdateWork* w = WorkOf(block);
    // Only packets that landed in this update get a commit record.
    bool any = false;
    for (uint32_t i = 0; w != nullptr && i < w->Count; i++) any = any || w->Disk[i].Stage == kLanded;
    if (!any) {
        QM_InternalFree(w);
        block->pChildList = nullptr;
        QM_RestoreCallerState(block);
        block->pCallback(block);
        return;
    }
    block->State = kCommitStep;
    block->pCallback = WalkGotBlock;
    QM_GetIocBlocking(block, &block->pGetReturnedIoc, 1);
}
