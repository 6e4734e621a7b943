// The configuration packet: builder, size rules, check and reader.
#include "qm_packet.h"

#include <cstring>

#include "qm_drivertable.h"
#include "qm_identity.h"
#include "qm_init.h"
#include "qm_ondisk.h"
#include "qm_performio.h"
#include "qm_space.h"
#include "qms_shared.h"

// A reader setting that takes only the disk records of a packet.  Nothing in the core turns it on
// (it stays 0 from load); a caller that wants the disks alone sets it around its read.
uint32_t QM_ConfigPhysicalDeviceFromRingOnly;

namespace {

// ---- building ----------------------------------------------------------------------------------

// Appends records to the packet buffer, never past its end.
class PacketWriter {
public:
    PacketWriter(uint8_t* buffer, uint32_t size, uint32_t start) : buffer_(buffer), size_(size), at_(start) {}
    // Room for one record of `bytes` at the current position, or none.
    uint8_t* Take(uint32_t bytes) {
        if (failed_ || bytes > size_ - at_) {
            failed_ = true;
            return nullptr;
        }
        uint8_t* p = buffer_ + at_;
        at_ += bytes;
        return p;
    }
    uint32_t At() const { return at_; }
    bool Failed() const { return failed_; }

private:
    uint8_t* buffer_;
    uint32_t size_;
    uint32_t at_;
    bool failed_ = false;
};

void WriteCoreRecord(uint8_t* p, bool host) {
    auto* r = reinterpret_cast<QM_PhysicalDeviceOnDisk*>(p);
    r->StructureType = QM_DST_PHYSICAL_DEVICE;
    QM_CoreID().Store(r->DeviceID);
    r->DeviceType = QM_DEV_QUILLMAR_CORE;
    r->DeviceState = QM_DEV_STATE_ONLINE;
    if (host) {
        auto* h = reinterpret_cast<QM_PhysicalDevice*>(p);
        static constexpr char kBuild[] = QM_CORE_BUILD_STRING;
        std::memcpy(h->DevicePrivate, kBuild, sizeof(kBuild) - 1);
    }
}

void WriteDiskRecord(uint8_t* p, const QM_CorePhysicalDevice& d, bool host) {
    auto* r = reinterpret_cast<QM_PhysicalDeviceOnDisk*>(p);
    r->StructureType = QM_DST_PHYSICAL_DEVICE;
    d.DeviceID.Store(r->DeviceID);
    QM_StoreHandle(r->PreviousHandle, d.PreviousID.DeviceHandle);
    r->Capacity = d.Capacity;
    r->DeviceType = d.DeviceType;
    r->DeviceState = d.DeviceState;
    r->SpareInfo = d.SpareInfo;
    r->Features = d.Features;
    if (!host) return;
    auto* h = reinterpret_cast<QM_PhysicalDevice*>(p);
    r->PortType = d.PortType;
    std::memcpy(h->FirmwareRevision, d.FirmwareRevision, sizeof(h->FirmwareRevision));
    std::memcpy(h->DevicePrivate, d.DevicePrivate, sizeof(h->DevicePrivate));
    if (d.DeviceType == QM_DEV_QUILLMAR_DISK) {
        QM_Device_Space space(&d.DeviceID);
        h->LargestFreeSpaceInSectors = space.LargestFreeSpaceAvailable();
        h->TotalFreeSpaceInSectors = space.TotalFreeSpaceAvailable();
    }
}

bool TakesPart(const QM_CoreLogicalDevice* a, uint32_t flags) {
    if (a->DeviceType == QM_RAW_DEVICE && !(flags & QM_BUILD_CONFIG_RAW_DEVICE)) return false;
    if (a->DeviceType == QM_LEGACY_DEVICE && !(flags & QM_BUILD_CONFIG_LEGACY_DEVICE) && !a->TransformLogicalDevice &&
        !(a->Attribute & QM_CORE_LOGICAL_ATTRIBUTE_UPDATE_LEGACY_TO_DISK))
        return false;
    if (!(a->UpdateSelectFlags & QM_CORE_LOGICAL_UPDATE_SELECT)) return false;
    return a->IsArrayValid() && (!a->TransformLogicalDevice || a->TransformLogicalDevice->IsArrayValid());
}

// Stores one array; false when it does not fit.  A failure stored in the packet the commit
// writes is the committed one: an element failing while that packet is on its way still waits
// for a commit of its own.
bool WriteArray(PacketWriter& w, QM_CoreLogicalDevice& a, bool onDisk, uint32_t link) {
    uint8_t* p = w.Take(QM_LogicalDeviceSize(a));
    if (p == nullptr) return false;
    auto* r = reinterpret_cast<QM_LogicalDevice*>(p);
    *r = a;
    r->TransformLogicalDeviceLink = link;
    if (!onDisk) return true;
    r->ReferenceCount = 0;
    const QM_LogicalElement_LE* stored = r->Elements();
    for (uint32_t s = 0; s < a.FirstCount; s++)
        for (uint32_t e = 0; e < a.SecondCount; e++)
            if (stored[s * a.SecondCount + e].Flags & QM_CORE_LOG_ELEMENT_DEVICE_FAILED)
                a.Element(s, e)->Flags |= QM_CORE_LOG_ELEMENT_COMMIT_DEVICE_FAILED;
    return true;
}

// ---- reading -------------------------------------------------------------------------------------

const QM_LogicalDevice* LogicalAt(const uint8_t* packet, uint32_t offset) {
    return reinterpret_cast<const QM_LogicalDevice*>(packet + offset);
}

uint32_t KindAt(const uint8_t* packet, uint32_t offset) {
    uint32_t kind;
    std::memcpy(&kind, packet + offset, sizeof(kind));
    return kind;
}

// The header's promises that every walk relies on.  Records are used in place, so their
// offsets must keep the word alignment every builder gives them.
bool HeaderUsable(const QM_ConfigPacketHeader* h, uint32_t bytesRead) {
    if (bytesRead < sizeof(QM_ConfigPacketHeader)) return false;
    const uint64_t key = h->HeaderKey;
    return key == QM_CONFIG_PACKET_HEADER_KEY && h->PacketSize >= sizeof(QM_ConfigPacketHeader) &&
           h->PacketSize <= bytesRead && h->PhysicalDeviceOffset <= QM_MAX_PHYSICAL_DEVICE_OFFSET &&
           h->PhysicalDeviceOffset % 4 == 0 && h->LogicalDeviceOffset % 4 == 0;
}

// Calls fn(record) for each consecutive disk record inside the packet; returns their number.
template <typename Fn>
uint32_t WalkPhysical(const QM_ConfigPacketHeader* h, Fn fn) {
    const auto* packet = reinterpret_cast<const uint8_t*>(h);
    uint32_t count = 0;
    for (uint64_t off = h->PhysicalDeviceOffset; off + QM_PHYSICAL_RECORD_ON_DISK <= h->PacketSize;
         off += QM_PHYSICAL_RECORD_ON_DISK) {
        if (KindAt(packet, static_cast<uint32_t>(off)) != QM_DST_PHYSICAL_DEVICE) break;
        fn(*reinterpret_cast<const QM_PhysicalDeviceOnDisk*>(packet + off));
        count++;
    }
    return count;
}

// Calls fn(record, takesSlot) for each array record inside the packet, in order; a record
// right behind one with TransformLogicalDeviceLink 1 is that array's target and takes no slot.
// False when a record fails the checks (invalid, inconsistent size or element offset, running
// past the packet) or more than 255 arrays would need a slot: the packet is then unusable.
template <typename Fn>
bool WalkLogical(const QM_ConfigPacketHeader* h, Fn fn) {
    const auto* packet = reinterpret_cast<const uint8_t*>(h);
    uint32_t slots = 0;
    bool link = false;
    for (uint64_t off = h->LogicalDeviceOffset; off + QM_LOGICAL_DEVICE_HEAD_SIZE <= h->PacketSize;) {
        if (KindAt(packet, static_cast<uint32_t>(off)) != QM_DST_LOGICAL_DEVICE) break;
        const QM_LogicalDevice* r = LogicalAt(packet, static_cast<uint32_t>(off));
        if (QM_IsLogicalArrayValid(r) == 0) return false;
        const uint32_t stored = QM_LogicalDeviceSize(*r);
        if (stored == 0 || QM_CoreLogicalDeviceSize(*r) == 0 || r->PacketSize != stored ||
            r->LogicalElementOffset != QM_LOGICAL_DEVICE_HEAD_SIZE || off + stored > h->PacketSize)
            return false;
        const bool takesSlot = !link;
        if (takesSlot && ++slots > QM_MAX_PACKET_LOGICAL_RECORDS) return false;
        fn(r, takesSlot);
        link = r->TransformLogicalDeviceLink == 1;
        off += stored;
    }
    return true;
}

// A disk record of the packet into an in-memory record; the record's list link is kept.
void LoadDisk(QM_CorePhysicalDevice& d, const QM_PhysicalDeviceOnDisk& r) {
    const auto next = d.pNext;
    std::memset(static_cast<void*>(&d), 0, sizeof(d));
    d.pNext = next;
    d.DeviceID.Load(r.DeviceID);
    QM_LoadHandle(d.PreviousID.DeviceHandle, r.PreviousHandle);
    d.DeviceType = r.DeviceType;
    d.BusType = r.BusType;
    d.SpareInfo = r.SpareInfo;
    d.Capacity = r.Capacity;
    d.StartMetaDataSpace.Load(r.StartMetaDataSpace);
    d.EndMetaDataSpace.Load(r.EndMetaDataSpace);
    d.Features = r.Features;
    d.PortType = r.PortType;
}

// Stages the packet's arrays into an area and a table of slots.
void StageArrays(const QM_ConfigPacketHeader* h, uint8_t* area, QM_CoreLogicalDevice** table,
                 const QM_CoreDeviceIdentifier& source) {
    const uint64_t modifier = h->ModifierSerialNumber;
    const bool foreign = QM_pInitStruct == nullptr || modifier != QM_pInitStruct->MasterSerialNumber;
    uint32_t slot = 1;
    QM_CoreLogicalDevice* previous = nullptr;
    WalkLogical(h, [&](const QM_LogicalDevice* r, bool takesSlot) {
        const uint32_t bytes = QM_CoreLogicalDeviceSize(*r);
        std::memset(area, 0, bytes);
        auto* a = reinterpret_cast<QM_CoreLogicalDevice*>(area);
        // The spare list is sized by the record's own spare count: every stored spare fits.
        a->InitRaidList(area + sizeof(QM_CoreLogicalDevice), r->FirstCount, r->SecondCount, r->ParentCount,
                        r->SpareCount);
        *a = *r;
        a->ConfigSourceID = source;
        QM_ConfigUpdateMapDriver(a);
        if (foreign && a->IsArrayRedundant()) a->Attribute |= QM_CORE_LOGICAL_ATTRIBUTE_CHECK_BITMAP_REDUNDANCY_PENDING;
        if (takesSlot)
            table[slot++] = a;
        else
            previous->TransformLogicalDevice = a;
        previous = a;
        area += bytes;
    });
}

}  // namespace

uint32_t QM_BuildConfigMetadataFromMemory(uint32_t bufferAddress, uint32_t packetSize, uint32_t previousOffset,
                                          uint32_t flags) {
    auto* buffer = QM_U32ToPtr<uint8_t>(bufferAddress);
    const bool header = (flags & QM_BUILD_CONFIG_HEADER) != 0;
    const bool onDisk = (flags & QM_BUILD_ON_DISK_PACKET) != 0;
    const uint32_t record = onDisk ? QM_PHYSICAL_RECORD_ON_DISK : QM_PHYSICAL_RECORD_HOST;
    const uint32_t start = header ? QM_CONFIG_PACKET_HEADER_SIZE : 0;
    // A packet is stored and exchanged in whole sectors: its size keeps that granularity.
    if (packetSize < start || (header && packetSize % QM_SECTOR_SIZE != 0)) return 0;
    PacketWriter w(buffer, packetSize, start);

    if (uint8_t* p = w.Take(record)) WriteCoreRecord(p, !onDisk);
    // The core's own record is written once, above, even when the list carries it.
    for (QM_CorePhysicalDevice* d = QM_CoreDeviceListHead; d != nullptr; d = d->pNext) {
        if (!(d->UpdateSelectFlags & QM_CORE_PHYSICAL_DEVICE_UPDATE_SELECT) || d->DeviceType == QM_DEV_QUILLMAR_CORE)
            continue;
        if (uint8_t* p = w.Take(record)) WriteDiskRecord(p, *d, !onDisk);
    }
    const uint32_t physicalEnd = w.At();

    for (uint32_t i = 1; i < QM_MAX_LOGICAL_DEVICES && !w.Failed(); i++) {
        QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[i];
        if (a == nullptr || !TakesPart(a, flags)) continue;
        if (onDisk)
            a->Flags &= ~QM_CORE_LOGICAL_TRANSFER_TO_HOST;
        else
            a->Flags |= QM_CORE_LOGICAL_TRANSFER_TO_HOST;
        QM_CoreLogicalDevice* target = a->TransformLogicalDevice;
        const bool withTarget = target != nullptr && a->TransformType != QM_TRANSFORM_COPY_SEGMENTS;
        if (WriteArray(w, *a, onDisk, withTarget ? 1 : 0) && withTarget) WriteArray(w, *target, onDisk, 0);
    }
    const uint32_t logicalEnd = w.At();

    const uint32_t controllers = QM_ControllerIndex < QM_MAX_CONTROLLERS ? QM_ControllerIndex : QM_MAX_CONTROLLERS;
    for (uint32_t i = 0; i < controllers; i++) {
        uint8_t* p = w.Take(QM_CONTROLLER_RECORD);
        if (p == nullptr) break;
        std::memcpy(p, &QM_ControllerInfoTable[i], QM_CONTROLLER_RECORD);
        reinterpret_cast<QM_ControllerDevice*>(p)->StructureType = QM_DST_CONTROLLER_DEVICE;
    }
    if (w.Failed()) return 0;

    if (header) {
        auto* h = reinterpret_cast<QM_ConfigPacketHeader*>(buffer);
        h->PhysicalDeviceOffset = QM_CONFIG_PACKET_HEADER_SIZE;
        h->PhysicalDeviceSize = physicalEnd - QM_CONFIG_PACKET_HEADER_SIZE;
        h->LogicalDeviceOffset = physicalEnd;
        h->Version = QM_VERSION;
        h->ModifierSerialNumber = QM_pInitStruct->MasterSerialNumber;
        h->HeaderKey = QM_CONFIG_PACKET_HEADER_KEY;
        h->PacketSize = packetSize;
        h->WaitForAcceptConfigChange = QM_BlockUpdateConfig == 1 ? 1 : 0;
        h->PreviousConfigPacketOffset = previousOffset;
        h->LogicalDeviceSize = logicalEnd - physicalEnd;
        h->ControllerDeviceOffset = logicalEnd;
        h->ControllerDeviceSize = QM_CONTROLLER_RECORD * controllers;
        h->GenerationNumber = QM_LastCommittedGenerationNumber;
        h->Checksum = QM_GenerateChecksum(buffer + QM_CONFIG_PACKET_CHECKSUM_START,
                                          packetSize - QM_CONFIG_PACKET_CHECKSUM_START);
    }
    return w.At() - start;
}

namespace {

// The packet's bytes before they are rounded up to whole sectors.
uint64_t ConfigRecordBytes(uint32_t onDisk) {
    const uint32_t record = onDisk ? QM_PHYSICAL_RECORD_ON_DISK : QM_PHYSICAL_RECORD_HOST;
    uint64_t bytes = QM_CONFIG_PACKET_HEADER_SIZE + record;
    for (QM_CorePhysicalDevice* d = QM_CoreDeviceListHead; d != nullptr; d = d->pNext) bytes += record;
    for (uint32_t i = 1; i < QM_MAX_LOGICAL_DEVICES; i++) bytes += QM_StoredArrayBytes(QM_CoreLogicalDeviceArray[i]);
    bytes += uint64_t{QM_CONTROLLER_RECORD} * QM_ControllerIndex;
    return bytes;
}

}  // namespace

uint32_t QM_StoredArrayBytes(const QM_CoreLogicalDevice* a) {
    if (a == nullptr || !a->IsArrayValid()) return 0;
    const QM_CoreLogicalDevice* target = a->TransformLogicalDevice;
    if (target != nullptr && !target->IsArrayValid()) return 0;
    return QM_LogicalDeviceSize(*a) + (target != nullptr ? QM_LogicalDeviceSize(*target) : 0);
}

uint32_t QM_CalculateConfigPacketSize(uint32_t onDisk) {
    const uint64_t bytes = ConfigRecordBytes(onDisk);
    return static_cast<uint32_t>((bytes + QM_SECTOR_SIZE - 1) / QM_SECTOR_SIZE * QM_SECTOR_SIZE);
}

uint32_t QM_ConfigPacketRoom() {
    // The bound is a whole number of sectors, so the rounding never decides.
    const uint64_t bytes = ConfigRecordBytes(1);
    return bytes < QM_MAX_CHANGE_PACKET_SIZE ? static_cast<uint32_t>(QM_MAX_CHANGE_PACKET_SIZE - bytes) : 0;
}

bool QM_ConfigChangeFits(uint64_t added, uint64_t dropped, const char* who) {
    // Within the room, or no larger than before (a configuration read from disks may already be
    // larger than a change may leave).
    if (added <= uint64_t{QM_ConfigPacketRoom()} + dropped) return true;
    // Memory would hold what the disks may never take: the change is not made.
    QM_CorePrintf("%s: a configuration of %d bytes would be more than its packet carries\n", who,
                  static_cast<int>(ConfigRecordBytes(1) + added - dropped));
    return false;
}

uint32_t QM_CheckConfigPacket(const QM_ConfigPacketHeader* header, uint32_t bytesRead) {
    // Never look past what was read: the packet must lie within it.
    if (bytesRead < sizeof(QM_ConfigPacketHeader) || header->PacketSize < sizeof(QM_ConfigPacketHeader) ||
        header->PacketSize > bytesRead)
        return 0;
    if (header->PacketSize > QM_MAX_CHECKED_PACKET_SIZE) {
        if (QM_pInitStruct != nullptr && QM_pInitStruct->pPrintf)
            QM_pInitStruct->pPrintf("QM_CheckConfigPacket: PacketSize %d is more than the checksum covers\n",
                                    static_cast<int>(header->PacketSize));
        return 0;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(header);
    const uint64_t computed = QM_GenerateChecksum(bytes + QM_CONFIG_PACKET_CHECKSUM_START,
                                                  header->PacketSize - QM_CONFIG_PACKET_CHECKSUM_START);
    const uint64_t stored = header->Checksum;
    if (computed == stored) return 1;
    if (QM_pInitStruct != nullptr && QM_pInitStruct->pPrintf)
        QM_pInitStruct->pPrintf("QM_CheckConfigPacket: Checksum not match! read 0x%Lx, calculate 0x%Lx\n",
                                static_cast<unsigned long long>(stored), static_cast<unsigned long long>(computed));
    return 0;
}

uint32_t QM_IsLogicalArrayValid(const QM_LogicalDevice* r) {
    const uint64_t capacity = r->Capacity;
    return r->DeviceType >= QM_RAID50 && r->DeviceType <= QM_LEGACY_DEVICE &&
                   QMS_IsLogicalDeviceValid(r->FirstCount, r->SecondCount, r->ParentCount, r->SpareCount) != 0 &&
                   r->Devices != 0 && capacity != 0
               ? 1
               : 0;
}

uint32_t QM_CalculateInMemoryConfigPacketSize(const QM_ConfigPacketHeader* header, uint32_t bytesRead,
                                              uint32_t* physicalBytes, uint32_t* logicalBytes,
                                              uint32_t* physicalCount, uint32_t* logicalCount) {
    *physicalBytes = *logicalBytes = *physicalCount = *logicalCount = 0;
    if (!HeaderUsable(header, bytesRead)) return 0;
    *physicalCount = WalkPhysical(header, [](const QM_PhysicalDeviceOnDisk&) {});
    *physicalBytes = *physicalCount * QM_CORE_PHYSICAL_DEVICE_SIZE;
    uint32_t bytes = 0, count = 0;
    const bool usable = WalkLogical(header, [&](const QM_LogicalDevice* r, bool) {
        bytes += QM_CoreLogicalDeviceSize(*r);
        count++;
    });
    *logicalCount = count;
    if (!usable) return 0;
    *logicalBytes = bytes;
    return 1;
}

uint32_t QM_BuildConfigMetadataFromRing(const QM_ConfigPacketHeader* header, uint32_t bytesRead, void* physicalArea,
                                        void* logicalArea, void* secondLogicalArea, QM_CoreDeviceIdentifier sourceID,
                                        uint32_t withReference) {
    if (!HeaderUsable(header, bytesRead) || !WalkLogical(header, [](const QM_LogicalDevice*, bool) {})) return 0;

    auto* disks = static_cast<QM_CorePhysicalDevice*>(physicalArea);
    QM_CorePhysicalDevice* reference = withReference ? QM_ReferenceCoreDeviceListHead : nullptr;
    WalkPhysical(header, [&](const QM_PhysicalDeviceOnDisk& r) {
        disks->pNext = nullptr;
        LoadDisk(*disks++, r);
        if (reference != nullptr) {
            LoadDisk(*reference, r);
            reference = reference->pNext;
        }
    });
    if (QM_ConfigPhysicalDeviceFromRingOnly != 0) return 1;

    StageArrays(header, static_cast<uint8_t*>(logicalArea), QM_NewCoreLogicalDeviceArray, sourceID);
    if (secondLogicalArea != nullptr) {
        StageArrays(header, static_cast<uint8_t*>(secondLogicalArea), QM_ReferenceCoreLogicalDeviceArray, sourceID);
        QM_pReferenceLogicalDeviceArea = secondLogicalArea;
    }
    return 1;
}

const QM_LogicalDevice* QM_FindLogicalRecord(const QM_ConfigPacketHeader* header, uint32_t bytesRead, uint64_t id) {
    if (!HeaderUsable(header, bytesRead)) return nullptr;
    const QM_LogicalDevice* found = nullptr;
    const bool usable = WalkLogical(header, [&](const QM_LogicalDevice* r, bool takesSlot) {
        const uint64_t recordId = r->ID.DeviceID;
        if (found == nullptr && takesSlot && recordId == id) found = r;
    });
    return usable ? found : nullptr;
}
