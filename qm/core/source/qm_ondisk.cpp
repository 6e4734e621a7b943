// The fixed records of a member disk and the operations that write, read and test them.
#include "qm_ondisk.h"

#include <cstring>

#include "qm_heap.h"
#include "qm_identity.h"
#include "qm_init.h"
#include "qm_ioc.h"
#include "qm_simpleio.h"
#include "qms_shared.h"

namespace {

void Print(const char* format, auto... args) {
    if (QM_pInitStruct != nullptr && QM_pInitStruct->pPrintf) QM_pInitStruct->pPrintf(format, args...);
}

uint64_t ChecksumFrom8(const void* sector) {
    return QM_GenerateChecksum(static_cast<const uint8_t*>(sector) + 8, QM_SECTOR_SIZE - 8);
}

// The block's single sector buffer (one element of processor memory from the heap).
uint8_t* BufferOf(const QM_CoreIoc* child) {
    return QM_U32ToPtr<uint8_t>(static_cast<uint32_t>(child->AddrList.pAddr[0].PhysicalAddr));
}

QM_CorePhysicalDevice* DiskOf(const QM_CoreIoc* block) { return QM_SearchCorePhysicalDevice(block->DevHandle); }

// Gives a child a zeroed buffer of `bytes` from the heap, released with the block's buffers.
bool GiveBuffer(QM_CoreIoc* child, uint32_t bytes) {
    void* buffer = QM_InternalMalloc(bytes);
    if (buffer == nullptr) return false;
    std::memset(buffer, 0, bytes);
    QM_PointIocBuffer(child, buffer, bytes, true);
    child->CoreFlags |= QM_COREFLAG_FREE_BUFFERS;
    return true;
}

void FreeChild(QM_CoreIoc* child) {
    QM_FreeMemory(child);
    QM_FreeIoc(child);
}

// Starts the child's transfer of `sectors` at `lba` of its disk; it continues at `next`.
void Transfer(QM_CoreIoc* child, uint64_t lba, uint32_t sectors, bool write, QM_IocCallback next) {
    child->Flags = (write ? QM_IOC_WRITE : QM_IOC_READ) | QM_IOC_CONFIG_IO;
    child->SectorStart = lba;
    child->SectorCount = sectors;
    child->ReturnStatus = QM_STS_SUCCESS;
    child->pCallback = next;
    QM_StartSimpleIO(child);
}

// The id to write into a disk's metadata: its own, unless it has none or another disk (other
// handle) carries it.
uint64_t MetadataId(const QM_CorePhysicalDevice* disk) {
    const uint64_t id = disk->DeviceID.DeviceID;
    if (id != 0) {
        const QM_Handle holder = QM_FindPhysicalHandle(disk->DeviceID);
        if (QM_SameHandle(holder, disk->DeviceID.DeviceHandle)) return id;
    }
    return QM_GenerateUid(QM_UID_PHYSICAL);
}

void FillMetaData(QM_MetaData* md, uint64_t id, const QM_CorePhysicalDevice* disk, uint32_t spareInfo,
                  uint64_t bootRecordChecksum) {
    std::memset(static_cast<void*>(md), 0, sizeof(*md));
    md->Identification = QM_QUILLMAR_IDENTIFICATION;
    md->DeviceID = id;
    md->CommitRecordOffset = QM_CONFIG_COMMIT_LBA;
    md->ConfigRingOffset = QM_CONFIG_RING_START;
    md->ConfigRingSectors = QM_CONFIG_RING_SECTORS;
    md->MetaDataVersion = QM_METADATA_VERSION;
    md->Features = disk->Features;
    md->SpareInfo = spareInfo;
    md->BootRecordChecksum = bootRecordChecksum;
    md->Checksum = ChecksumFrom8(md);
}

// Single-disk operations: the caller names the disk; one child carries the transfers.
// Returns the disk, or resumes the caller with a status and returns none.
QM_CorePhysicalDevice* BeginOneDisk(QM_CoreIoc* caller, QM_IocCallback gotChild) {
    QM_SaveCallerState(caller);
    QM_CorePhysicalDevice* disk = DiskOf(caller);
    if (disk == nullptr) {
        caller->ReturnStatus = QM_STS_DEVICE_NOT_FOUND;
        QM_ResumeCaller(caller);
        return nullptr;
    }
    caller->pCallback = gotChild;
    QM_GetIocBlocking(caller, &caller->pGetReturnedIoc, 1);
    return disk;
}

// The child of a single-disk operation, with a buffer; none (caller resumed with 48) when the
// heap has no room.
// The disk may have left the list while the operation waited for its child.
QM_CoreIoc* ChildWithBuffer(QM_CoreIoc* caller, uint32_t bytes) {
    QM_CoreIoc* child = caller->pGetReturnedIoc;
    child->pParentIoc = caller;
    child->DevHandle = caller->DevHandle;
    const uint32_t status = DiskOf(caller) == nullptr    ? static_cast<uint32_t>(QM_STS_DEVICE_NOT_FOUND)
                            : !GiveBuffer(child, bytes) ? static_cast<uint32_t>(QM_STS_NO_MEMORY_AVAILABLE)
                                                        : static_cast<uint32_t>(QM_STS_SUCCESS);
    if (status != QM_STS_SUCCESS) {
        QM_FreeIoc(child);
        caller->ReturnStatus = status;
        QM_ResumeCaller(caller);
        return nullptr;
    }
    return child;
}

// Ends a single-disk operation with the child's status.
void EndOneDisk(QM_Ioc* c) {
    auto* child = static_cast<QM_CoreIoc*>(c);
    QM_CoreIoc* caller = QM_ParentOf(child);
    caller->ReturnStatus = child->ReturnStatus;
    FreeChild(child);
    QM_ResumeCaller(caller);
}

// ---- making a disk a member --------------------------------------------------------------------

void BootMetaDataWritten(QM_Ioc* child) { EndOneDisk(child); }

void BootRecordWritten(QM_Ioc* c) {
    auto* child = static_cast<QM_CoreIoc*>(c);
    QM_CorePhysicalDevice* disk = DiskOf(child);
    // The metadata must never name a boot record that is not on the disk: a failed boot
    // record write ends the operation with its status.
    if (child->ReturnStatus != QM_STS_SUCCESS || disk == nullptr) {
        if (disk == nullptr) child->ReturnStatus = QM_STS_DEVICE_NOT_FOUND;
        EndOneDisk(child);
        return;
    }
    const uint64_t bootRecordChecksum = child->LogicalSector;
    disk->BootRecordChecksum = bootRecordChecksum;
    const uint64_t id = MetadataId(disk);
    FillMetaData(reinterpret_cast<QM_MetaData*>(BufferOf(child)), id, disk, 0, bootRecordChecksum);

    disk->DeviceID.DeviceID = id;
    disk->DeviceType = QM_DEV_QUILLMAR_DISK;
    disk->ConfigPacketOffset = QM_CONFIG_RING_START;
    disk->PacketSize = 0;
    disk->GenerationNumber = QM_LastCommittedGenerationNumber;
    disk->ModifierSerialNumber = QM_pInitStruct->MasterSerialNumber;
    disk->CommittedChecksum = QM_LastCommittedChecksum;
    uint64_t aligned = 0;
    const uint64_t capacity = disk->Capacity;
    QMS_AlignDriveSize(capacity, &aligned);
    disk->Capacity = aligned;

    Transfer(child, QM_METADATA_LBA, 1, true, BootMetaDataWritten);
}

void BootGotChild(QM_Ioc* c) {
    auto* caller = static_cast<QM_CoreIoc*>(c);
    QM_CoreIoc* child = ChildWithBuffer(caller, QM_SECTOR_SIZE);
    if (child == nullptr) return;
    const QM_CorePhysicalDevice* disk = DiskOf(caller);
    auto* boot = reinterpret_cast<QMB_SectorZero*>(BufferOf(child));
    boot->DiskSignature = static_cast<uint32_t>(QM_GenerateUid(QM_UID_PHYSICAL));
    boot->Partition[0].SystemId = QMB_QUILLMAR_PARTITION_TYPE;
    boot->Partition[0].RelativeSectors = QMB_QUILLMAR_PARTITION_START;
    boot->Partition[0].TotalSectors = static_cast<uint32_t>(disk->Capacity);
    boot->Signature = QMB_BOOT_SIGNATURE;
    child->LogicalSector = QM_GenerateChecksum(boot, QM_SECTOR_SIZE);  // kept until the write is done
    Transfer(child, QM_BOOT_RECORD_LBA, 1, true, BootRecordWritten);
}

// ---- rewriting the metadata ----------------------------------------------------------------------

void UpdateGotChild(QM_Ioc* c) {
    auto* caller = static_cast<QM_CoreIoc*>(c);
    QM_CoreIoc* child = ChildWithBuffer(caller, QM_SECTOR_SIZE);
    if (child == nullptr) return;
    QM_CorePhysicalDevice* disk = DiskOf(caller);
    const uint64_t id = MetadataId(disk);
    disk->DeviceID.DeviceID = id;
    const uint64_t bootRecordChecksum = disk->BootRecordChecksum;
    FillMetaData(reinterpret_cast<QM_MetaData*>(BufferOf(child)), id, disk, disk->SpareInfo, bootRecordChecksum);
    Transfer(child, QM_METADATA_LBA, 1, true, EndOneDisk);
}

// ---- wiping the metadata zone --------------------------------------------------------------------

constexpr uint64_t kWipeEnd = QM_METADATA_LBA + QM_METADATA_WIPE_SECTORS;

void WipeNext(QM_Ioc* c) {
    auto* child = static_cast<QM_CoreIoc*>(c);
    const uint64_t next = child->SectorStart + QM_METADATA_WIPE_CHUNK;
    if (child->ReturnStatus != QM_STS_SUCCESS || next >= kWipeEnd) {
        EndOneDisk(child);
        return;
    }
    Transfer(child, next, QM_METADATA_WIPE_CHUNK, true, WipeNext);
}

void WipeGotChild(QM_Ioc* c) {
    auto* caller = static_cast<QM_CoreIoc*>(c);
    QM_CoreIoc* child = ChildWithBuffer(caller, QM_METADATA_WIPE_CHUNK * QM_SECTOR_SIZE);
    if (child == nullptr) return;
    Transfer(child, QM_METADATA_LBA, QM_METADATA_WIPE_CHUNK, true, WipeNext);
}

// True when an array in the table (or its transformation target) has an element on the disk.
bool HoldsElement(const QM_CorePhysicalDevice* disk) {
    const uint64_t id = disk->DeviceID.DeviceID;
    if (id == 0) return false;
    auto holds = [id](const QM_CoreLogicalDevice* a) {
        for (uint32_t s = 0; s < a->FirstCount; s++)
            for (uint32_t e = 0; e < a->SecondCount; e++)
                if (a->Element(s, e)->ID.DeviceID == id) return true;
        return false;
    };
    for (uint32_t i = 1; i < QM_MAX_LOGICAL_DEVICES; i++) {
        const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[i];
        if (a == nullptr) continue;
        if (holds(a) || (a->TransformLogicalDevice && holds(a->TransformLogicalDevice.get()))) return true;
    }
    return false;
}

// ---- operations on every disk at once ----------------------------------------------------------

enum FanOutKind : uint32_t { kReadMetaData, kReadMBR, kScanDisk, kFlushCache, kResetFeatures };

// Working record of a multi-disk operation: the children (contiguous, as the block get wants
// them), then the disk or handle each child serves.
struct FanOutTarget {
    ptr32<QM_CorePhysicalDevice> Disk;  // none for an array's element
    QM_Handle_LE Handle;
    uint32_t Reported;  // this disk's failure is the operation's
};
struct FanOut {
    uint32_t Kind;
    uint32_t Count;
    uint32_t CallerStatus;
    ptr32<FanOutTarget> pTargets;
    // Count child pointers follow the record.
    ptr32<QM_CoreIoc>* Children() { return reinterpret_cast<ptr32<QM_CoreIoc>*>(this + 1); }
};
static_assert(sizeof(FanOut) % alignof(ptr32<QM_CoreIoc>) == 0);

FanOut* FanOutOf(QM_CoreIoc* caller) { return static_cast<FanOut*>(caller->pChildList.get()); }

QM_CorePhysicalDevice* ActiveList() { return QM_ConfigRescanOn != 0 ? QM_RescanCoreDeviceListHead : QM_CoreDeviceListHead; }

uint32_t& MemberCount() {
    return QM_ConfigRescanOn != 0 ? QM_RescanQuillmarDevicePhysicalCount : QM_QuillmarDevicePhysicalCount;
}

void ReadMetaDataJudge(QM_CorePhysicalDevice* disk, const QM_CoreIoc* child);
void ReadMBRJudge(QM_CorePhysicalDevice* disk, const QM_CoreIoc* child);
void ScanDiskJudge(QM_CorePhysicalDevice* disk, const QM_CoreIoc* child);

void FanOutEnd(QM_Ioc* c) {
    auto* caller = static_cast<QM_CoreIoc*>(c);
    FanOut* f = FanOutOf(caller);
    if (f->Kind == kReadMetaData) MemberCount() = 0;
    for (uint32_t i = 0; i < f->Count; i++) {
        QM_CoreIoc* child = f->Children()[i];
        QM_CorePhysicalDevice* disk = f->pTargets[i].Disk;
        if (disk != nullptr) {
            if (f->Kind == kReadMetaData) ReadMetaDataJudge(disk, child);
            if (f->Kind == kReadMBR) ReadMBRJudge(disk, child);
            if (f->Kind == kScanDisk) ScanDiskJudge(disk, child);
        }
        if (f->pTargets[i].Reported != 0 && child->ReturnStatus != QM_STS_SUCCESS && f->CallerStatus == QM_STS_SUCCESS)
            f->CallerStatus = child->ReturnStatus;
        FreeChild(child);
    }
    // Otherwise one disk's failure is that disk's outcome, not the operation's.
    caller->ReturnStatus = f->CallerStatus;
    caller->pChildList = nullptr;
    QM_InternalFree(f->pTargets);
    QM_InternalFree(f);
    QM_ResumeCaller(caller);
}

// Starts one child; false when it could not be started (it then holds the failure status).
bool FanOutStart(FanOut* f, QM_CoreIoc* child, const FanOutTarget& t) {
    child->DevHandle = QM_Handle{};
    child->DevHandle.Internal = t.Handle.Internal;
    child->DevHandle.RoutingPath = t.Handle.RoutingPath;
    child->pCallback = QM_ChildCompletedIoCallback;
    switch (f->Kind) {
        case kReadMetaData:
        case kReadMBR:
        case kScanDisk: {
            if (!GiveBuffer(child, QM_SECTOR_SIZE)) {
                child->ReturnStatus = QM_STS_NO_MEMORY_AVAILABLE;
                return false;
            }
            const uint64_t lba = f->Kind == kReadMetaData ? QM_METADATA_LBA
                                 : f->Kind == kReadMBR    ? QM_BOOT_RECORD_LBA
                                                          : QM_SCAN_TEST_LBA;
            Transfer(child, lba, 1, false, QM_ChildCompletedIoCallback);
            return true;
        }
        case kFlushCache:
            child->Flags = QM_IOC_FLUSH_CACHE;
            QM_SendCommandsPhysicalDevice(child);
            return true;
        case kResetFeatures:
            if (t.Disk && t.Disk->DeviceType == QM_DEV_LEGACY)
                t.Disk->Features = QM_PDF_ENABLE_WRITE_CACHE | QM_PDF_ENABLE_READ_LOOK_AHEAD;
            QM_ResetFeaturesPhysicalDevice(child);
            return true;
    }
    return false;
}

void FanOutGotChildren(QM_Ioc* c) {
    auto* caller = static_cast<QM_CoreIoc*>(c);
    FanOut* f = FanOutOf(caller);
    caller->ChildCount = static_cast<uint16_t>(f->Count);
    caller->ChildDoneCount = 0;
    caller->ReturnStatus = QM_STS_SUCCESS;
    caller->pCallback = FanOutEnd;
    uint32_t started = 0;
    for (uint32_t i = 0; i < f->Count; i++) {
        QM_CoreIoc* child = f->Children()[i];
        child->pParentIoc = caller;
        if (FanOutStart(f, child, f->pTargets[i])) started++;
    }
    caller->ChildCount = static_cast<uint16_t>(started);
    if (caller->ChildDoneCount >= caller->ChildCount) FanOutEnd(caller);
}

// Starts a multi-disk operation over `count` targets filled by fill(targets).
template <typename Fill>
void BeginFanOut(QM_CoreIoc* caller, FanOutKind kind, uint32_t count, Fill fill) {
    QM_SaveCallerState(caller);
    if (count == 0) {
        QM_ResumeCaller(caller);
        return;
    }
    auto* f = static_cast<FanOut*>(QM_InternalMalloc(sizeof(FanOut) + count * sizeof(ptr32<QM_CoreIoc>)));
    auto* targets = static_cast<FanOutTarget*>(QM_InternalMalloc(count * sizeof(FanOutTarget)));
    if (f == nullptr || targets == nullptr) {
        QM_InternalFree(f);
        QM_InternalFree(targets);
        caller->ReturnStatus = QM_STS_NO_MEMORY_AVAILABLE;
        QM_ResumeCaller(caller);
        return;
    }
    std::memset(static_cast<void*>(targets), 0, count * sizeof(FanOutTarget));
    f->Kind = kind;
    f->Count = count;
    f->CallerStatus = caller->ReturnStatus;
    f->pTargets = targets;
    fill(targets);
    caller->pChildList = f;
    caller->pCallback = FanOutGotChildren;
    QM_GetIocBlocking(caller, f->Children(), count);
}

// Every disk of a list but the core.
void FanOutDisks(QM_CoreIoc* caller, FanOutKind kind, QM_CorePhysicalDevice* list) {
    uint32_t count = 0;
    for (QM_CorePhysicalDevice* d = list; d != nullptr; d = d->pNext)
        if (d->DeviceType != QM_DEV_QUILLMAR_CORE) count++;
    BeginFanOut(caller, kind, count, [list](FanOutTarget* t) {
        for (QM_CorePhysicalDevice* d = list; d != nullptr; d = d->pNext) {
            if (d->DeviceType == QM_DEV_QUILLMAR_CORE) continue;
            t->Disk = d;
            QM_StoreHandle(t->Handle, d->DeviceID.DeviceHandle);
            t++;
        }
    });
}

void ReadMetaDataJudge(QM_CorePhysicalDevice* disk, const QM_CoreIoc* child) {
    if (child->ReturnStatus != QM_STS_SUCCESS) {
        Print("QM_ReadMetaData io error - status %d\n", static_cast<int>(child->ReturnStatus));
        disk->DeviceType = QM_DEV_UNKNOWN;
        disk->DeviceState = QM_DEV_STATE_OFFLINE;
        return;
    }
    const auto* md = reinterpret_cast<const QM_MetaData*>(BufferOf(child));
    if (QM_CheckMetaData(md) == 0) {
        disk->DeviceType = QM_DEV_NOT_INITIALIZE;
        return;
    }
    MemberCount() += 1;
    if (md->DeviceID == 0) {
        disk->DeviceID.DeviceID = QM_GenerateUid(QM_UID_PHYSICAL);
        disk->DeviceType = QM_DEV_QUILLMAR_DISK;
        return;
    }
    disk->Features = (disk->Features & ~QM_CORE_PHYSICAL_DEVICE_FEATURE_MASK) |
                     (md->Features & QM_CORE_PHYSICAL_DEVICE_FEATURE_MASK);
    disk->SpareInfo = md->SpareInfo;
    disk->BootRecordChecksum = md->BootRecordChecksum;
    disk->DeviceType = QM_DEV_QUILLMAR_DISK;
    disk->DeviceState = QM_DEV_STATE_ONLINE;
    // Another disk with the stored id: during a rescan any disk of the rescan list, else a member.
    const uint64_t id = md->DeviceID;
    for (QM_CorePhysicalDevice* d = ActiveList(); d != nullptr; d = d->pNext) {
        if (d == disk || d->DeviceID.DeviceID != id) continue;
        if (QM_ConfigRescanOn == 0 && d->DeviceType != QM_DEV_QUILLMAR_DISK) continue;
        if (QM_SameHandle(d->DeviceID.DeviceHandle, disk->DeviceID.DeviceHandle)) continue;
        disk->ConfigReadFlags |= QM_CONFIG_READ_DUPLICATE_ID;
        d->ConfigReadFlags |= QM_CONFIG_READ_DUPLICATE_ID;
        break;
    }
    disk->DeviceID.DeviceID = id;
}

void ReadMBRJudge(QM_CorePhysicalDevice* disk, const QM_CoreIoc* child) {
    if (child->ReturnStatus != QM_STS_SUCCESS) {
        Print("QM_ReadMBR io error - status %d\n", static_cast<int>(child->ReturnStatus));
        disk->DeviceType = QM_DEV_UNKNOWN;
        disk->DeviceState = QM_DEV_STATE_OFFLINE;
        return;
    }
    const uint8_t* sector = BufferOf(child);
    const auto* boot = reinterpret_cast<const QMB_SectorZero*>(sector);
    if (disk->DeviceType == QM_DEV_QUILLMAR_DISK) {
        // A member keeps its type only while the boot record is the one it wrote.
        const uint64_t expected = disk->BootRecordChecksum;
        const bool own = expected != 0 ? QM_GenerateChecksum(sector, QM_SECTOR_SIZE) == expected
                                       : boot->Partition[0].SystemId == QMB_QUILLMAR_PARTITION_TYPE;
        if (!own) {
            disk->DeviceType = QM_DEV_UNKNOWN;
            if (MemberCount() > 0) MemberCount() -= 1;
        }
    }
    if (disk->DeviceType != QM_DEV_QUILLMAR_DISK && QM_CheckLegacyDevice(boot)) {
        disk->DeviceType = QM_DEV_LEGACY;
        disk->ModifierSerialNumber = QM_CoreID().DeviceID;
        return;
    }
    uint64_t aligned = 0;
    const uint64_t capacity = disk->Capacity;
    QMS_AlignDriveSize(capacity, &aligned);
    disk->Capacity = aligned;
}

void ScanDiskJudge(QM_CorePhysicalDevice* disk, const QM_CoreIoc* child) {
    if (child->ReturnStatus == QM_STS_SUCCESS) {
        disk->DeviceState = QM_DEV_STATE_ONLINE;
        return;
    }
    Print("QM_ScanDisk io error - status %d\n", static_cast<int>(child->ReturnStatus));
    disk->DeviceState = QM_DEV_STATE_OFFLINE;
}

}  // namespace

// ---- record checks ---------------------------------------------------------------------------------

uint32_t QM_CheckMetaData(const QM_MetaData* md) {
    if (md->Identification != QM_QUILLMAR_IDENTIFICATION) return 0;
    const uint64_t computed = ChecksumFrom8(md);
    const uint64_t stored = md->Checksum;
    if (computed != stored) {
        Print("QM_CheckMetaData: Checksum not match! read 0x%Lx, calculate 0x%Lx\n", static_cast<unsigned long long>(stored),
              static_cast<unsigned long long>(computed));
        return 0;
    }
    return 1;
}

uint32_t QM_CheckConfigCommit(const QM_ConfigCommit* commit) {
    const uint64_t computed = ChecksumFrom8(commit);
    const uint64_t stored = commit->Checksum;
    if (computed == stored && commit->PacketSize > 0 && commit->PacketSize <= QM_MAX_COMMITTED_PACKET_SIZE) return 1;
    Print("QM_CheckConfigCommit: Invalid checksum or packetsize! read 0x%Lx, calculate 0x%Lx, PacketSize %d\n",
          static_cast<unsigned long long>(stored), static_cast<unsigned long long>(computed),
          static_cast<int>(commit->PacketSize));
    return 0;
}

uint32_t QM_CheckLegacyDevice(const QMB_SectorZero* sector) {
    static constexpr uint8_t kTypes[] = {0x01, 0x04, 0x05, 0x06, 0x07, 0x0B, 0x0C, 0x0E, 0x0F,
                                         0x12, 0x42, 0x82, 0x83, 0x86, 0x87, 0x8B, 0x8C};
    if (sector->Signature != QMB_BOOT_SIGNATURE) return 0;
    const uint8_t type = sector->Partition[0].SystemId;
    for (uint8_t t : kTypes)
        if (t == type) return 1;
    return 0;
}

uint32_t QM_CalculateConfigOffset(const QM_CorePhysicalDevice* disk, uint32_t sectors) {
    const uint64_t next = uint64_t{disk->ConfigPacketOffset} + disk->PacketSize / QM_SECTOR_SIZE;
    if (next >= QM_CONFIG_RING_START && next + sectors <= QM_CONFIG_RING_END) return static_cast<uint32_t>(next);
    return QM_CONFIG_RING_START;
}

// ---- operations -------------------------------------------------------------------------------------

void QM_WriteQuillmarBootRecord(QM_CoreIoc* block) { BeginOneDisk(block, BootGotChild); }

void QM_MakeMemberDisk(QM_CoreIoc* block) {
    if (QM_CorePhysicalDevice* disk = DiskOf(block); disk != nullptr) {
        disk->SpareInfo = 0;
        disk->Features = (disk->Features & ~QM_CORE_PHYSICAL_DEVICE_FEATURE_MASK) | QM_PDF_ENABLE_WRITE_CACHE |
                         QM_PDF_ENABLE_READ_LOOK_AHEAD;
    }
    QM_WriteQuillmarBootRecord(block);
}

void QM_UpdateMetaData(QM_CoreIoc* block) { BeginOneDisk(block, UpdateGotChild); }

void QM_ClearMetaData(QM_CoreIoc* block) {
    // The wipe reaches into the area where element extents may lie: never on a disk that
    // still holds an element of an array.
    const QM_CorePhysicalDevice* disk = DiskOf(block);
    if (disk != nullptr && HoldsElement(disk)) {
        QM_SaveCallerState(block);
        block->ReturnStatus = QM_STS_DEVICE_IS_BUSY;
        QM_ResumeCaller(block);
        return;
    }
    BeginOneDisk(block, WipeGotChild);
}

void QM_ReadMetaData(QM_CoreIoc* block) { FanOutDisks(block, kReadMetaData, ActiveList()); }
void QM_ReadMBR(QM_CoreIoc* block) { FanOutDisks(block, kReadMBR, ActiveList()); }
void QM_ScanDisk(QM_CoreIoc* block) { FanOutDisks(block, kScanDisk, QM_CoreDeviceListHead); }
void QM_FlushCacheAllPhysicalDevice(QM_CoreIoc* block) { FanOutDisks(block, kFlushCache, QM_CoreDeviceListHead); }
void QM_UpdateAllPhysicalDeviceFeatures(QM_CoreIoc* block) {
    FanOutDisks(block, kResetFeatures, QM_CoreDeviceListHead);
}

namespace {
// Every element of the array, then of its task's target and its copy partner, in order.
template <typename Fn>
void ForEachElementWithTarget(const QM_CoreLogicalDevice* a, Fn fn) {
    const QM_CoreLogicalDevice* sets[3] = {a, a != nullptr ? a->TransformLogicalDevice.get() : nullptr,
                                           a != nullptr ? a->CopyLogicalDevice.get() : nullptr};
    for (uint32_t k = 0; k < 3; k++) {
        const QM_CoreLogicalDevice* x = sets[k];
        if (x == nullptr || (k > 0 && x == a)) continue;
        auto* m = const_cast<QM_CoreLogicalDevice*>(x);
        for (uint32_t s = 0; s < m->FirstCount; s++)
            for (uint32_t e = 0; e < m->SecondCount; e++) fn(*m->Element(s, e));
    }
}

bool HoldsDisk(const QM_CoreLogicalElement& el) {
    return el.ID.DeviceID != 0 && QM_HandleWord(el.ID.DeviceHandle) != 0;
}

// Calls fn(handle, live) once for every disk holding an element of the array or of its task's
// target (a rebuild's spare, a transformation's new members): a task's writes to the target must
// reach the media before its record moves on, as those to the array's own members.  live: one
// of the disk's elements has not failed (the array counts on its data).
template <typename Fn>
void ForEachFlushDisk(const QM_CoreLogicalDevice* a, Fn fn) {
    uint32_t i = 0;
    ForEachElementWithTarget(a, [&](const QM_CoreLogicalElement& el) {
        const uint32_t at = i++;
        if (!HoldsDisk(el)) return;
        uint32_t j = 0;
        bool earlier = false, live = false;
        ForEachElementWithTarget(a, [&](const QM_CoreLogicalElement& other) {
            const bool same = HoldsDisk(other) && QM_HandleWord(other.ID.DeviceHandle) == QM_HandleWord(el.ID.DeviceHandle);
            earlier |= j++ < at && same;
            live |= same && !other.IsFailed() && !other.IsIoFailed();
        });
        if (!earlier) fn(el.ID.DeviceHandle, live);
    });
}
}  // namespace

void QM_FlushCacheLogicalPhysicalDevice(QM_CoreIoc* block, bool reportFailure) {
    const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[block->LogicalDevHandle.Internal & 0xFF];
    uint32_t count = 0;
    ForEachFlushDisk(a, [&](const QM_Handle&, bool) { count++; });
    BeginFanOut(block, kFlushCache, count, [a, reportFailure](FanOutTarget* t) {
        uint32_t n = 0;
        ForEachFlushDisk(a, [&](const QM_Handle& h, bool live) {
            t[n].Reported = reportFailure && live ? 1 : 0;
            QM_StoreHandle(t[n++].Handle, h);
        });
    });
}
