// Model objects built from the records of a configuration image.  The records were checked
// by the handle's walk: each lies, with its lists, inside the image.
#include "qm_cobjects.h"

#include <cstdio>
#include <cstring>

#include "qmtl.h"

namespace {

// "<header><routing path>/Device<handle>", one trailing blank for handles 0 to 9.
void DeviceName(char* name, const char* header, const QM_Handle& handle) {
    // With header "H", routing path 2 and handle 5 this gives "H2/Device5 ", with handle 12
    // "H2/Device12". A result that would pass QM_DEVICE_NAME_SIZE is cut, still with its
    // terminating zero.
    snprintf(name, QM_DEVICE_NAME_SIZE, "%s%u/Device%u%s", header, handle.RoutingPath, handle.Internal,
             handle.Internal <= 9 ? " " : "");
}

// A text field of a record: its bytes up to the first zero, then a terminating zero.
void CopyText(char* to, const void* from, size_t length) {
    // All `length` bytes are copied, even those behind an embedded zero, so `to` needs room for
    // length + 1 bytes.
    memcpy(to, from, length);
    to[length] = 0;
}

// Controller and channel of a live disk record: ASCII digits, taken as 8-bit values.
uint32_t Digit(uint8_t c) { return static_cast<uint8_t>(c - '0'); }

// Stands in for both controller and channel when a disk is built from the on-disk form, which
// takes no position from the record.
constexpr uint32_t kPacketFormPosition = 0xFFFF;
// Positions inside a live record's DevicePrivate: model in bytes 0 to 39, serial number in 40 to
// 59, then one digit each for controller and channel.
constexpr size_t kModelOffset = 0, kModelLength = 40;
constexpr size_t kSerialOffset = 40, kSerialLength = 20;
constexpr size_t kControllerDigit = 60, kChannelDigit = 61;

// Indexed by the value of QM_C_ArrayType, so the order must follow the enum, with UNKNOWN last.
const char* const kArrayTypeText[] = {"VOLUME", "RAID0", "RAID1",  "RAID1N", "RAID10", "RAID10N",
                                      "RAID5",  "RAID50", "RAW",   "LEGACY", "UNKNOWN"};

}  // namespace

// The device type alone does not settle the kind: f (FirstCount) and s (SecondCount) decide within
// a type. QM_RAID10N with f = 1, s = 2 is RAID1, with f = 4, s = 2 RAID10, and with f = 4, s = 1
// RAID0. Shapes that fit no case, such as QM_RAID50 with s = 2, come out as UNKNOWN.
QM_C_ArrayType QM_ArrayTypeOf(uint32_t deviceType, uint32_t f, uint32_t s) {
    switch (deviceType) {
    case QM_RAID50:
        if (s > 2) return f == 1 ? QM_C_ARRAY_RAID5 : f > 1 ? QM_C_ARRAY_RAID50 : QM_C_ARRAY_UNKNOWN;
        return QM_C_ARRAY_UNKNOWN;
    case QM_RAID10N:
        if (f == 1) return s == 2 ? QM_C_ARRAY_RAID1 : s > 2 ? QM_C_ARRAY_RAID1N : QM_C_ARRAY_UNKNOWN;
        if (f > 1) return s == 1 ? QM_C_ARRAY_RAID0 : s == 2 ? QM_C_ARRAY_RAID10 : s > 2 ? QM_C_ARRAY_RAID10N : QM_C_ARRAY_UNKNOWN;
        return QM_C_ARRAY_UNKNOWN;
    case QM_VOLUME: return QM_C_ARRAY_VOLUME;
    case QM_RAW_DEVICE: return QM_C_ARRAY_RAW;
    case QM_LEGACY_DEVICE: return QM_C_ARRAY_LEGACY;
    default: return QM_C_ARRAY_UNKNOWN;
    }
}

const char* QM_ArrayTypeText(QM_C_ArrayType type) {
    // The bound keeps a value past the table from indexing beyond it; such a value reads as
    // UNKNOWN.
    return type <= QM_C_ARRAY_UNKNOWN ? kArrayTypeText[type] : kArrayTypeText[QM_C_ARRAY_UNKNOWN];
}

// ---- disks ----------------------------------------------------------------------------------

QM_C_PhysicalDevice::QM_C_PhysicalDevice() {}

// Serves two record forms. The fields under OnDisk are read for both; everything outside it is
// read only when OnDiskFormat is false.
QM_C_PhysicalDevice::QM_C_PhysicalDevice(const QM_PhysicalDevice* p, const char* pDeviceHeader, bool OnDiskFormat)
    : DevicePrivate{}, Name{}, FirmwareRevision{}, ModelName{}, SerialNumber{} {
    const QM_PhysicalDeviceOnDisk& record = p->OnDisk;
    DeviceID.Load(record.DeviceID);
    Devices = record.Devices;
    Capacity = record.Capacity;
    Features = record.Features;
    DeviceType = record.DeviceType;
    DeviceState = record.DeviceState;
    SpareInfo = record.SpareInfo;
    PortType = record.PortType;
    // Needs DeviceID loaded first, since the name is made from its handle.
    DeviceName(Name, pDeviceHeader, DeviceID.DeviceHandle);
    // Leaves early with the texts and DevicePrivate as the initializer list zeroed them, so they
    // read as empty.
    if (OnDiskFormat) {
        Controller = Channel = kPacketFormPosition;
        LargestFreeSpaceInSectors = TotalFreeSpaceInSectors = 0;
        return;
    }
    const bool core = DeviceType == QM_DEV_QUILLMAR_CORE;
    // A core device has no position digits to read and gets 0 for both. For other disks '3'
    // becomes 3, while a byte that is no digit wraps within 8 bits: a zero byte gives 208.
    Controller = core ? 0 : Digit(p->DevicePrivate[kControllerDigit]);
    Channel = core ? 0 : Digit(p->DevicePrivate[kChannelDigit]);
    LargestFreeSpaceInSectors = p->LargestFreeSpaceInSectors;
    TotalFreeSpaceInSectors = p->TotalFreeSpaceInSectors;
    memcpy(DevicePrivate, p->DevicePrivate, sizeof(p->DevicePrivate));
    CopyText(FirmwareRevision, p->FirmwareRevision, sizeof(p->FirmwareRevision));
    CopyText(ModelName, p->DevicePrivate + kModelOffset, kModelLength);
    CopyText(SerialNumber, p->DevicePrivate + kSerialOffset, kSerialLength);
}

// ---- controllers ------------------------------------------------------------------------------

QM_C_ControllerDevice::QM_C_ControllerDevice() {}

// The name is taken from the record, not composed as for disks and arrays, so the header argument
// is ignored. The copy sizes are those of the destination fields, which the record's fields must
// at least fill.
QM_C_ControllerDevice::QM_C_ControllerDevice(const QM_ControllerDevice* p, const char*) {
    DeviceID.Load(p->ControllerID);
    memcpy(DeviceName, p->ControllerName, sizeof(DeviceName));
    memcpy(BiosBuildNumber, p->BiosBuildNumber, sizeof(BiosBuildNumber));
    MaxArraySizeInMegabytes = p->MaxArraySize;
    SerialNumber = p->SerialNumber;
    TotalPorts = p->TotalPorts;
    PCIVendorID = p->VendorID;
    PCIDeviceID = p->DeviceID;
}

// ---- elements and arrays ------------------------------------------------------------------------

QM_C_LogicalElement::QM_C_LogicalElement() {}

QM_C_LogicalElement::QM_C_LogicalElement(const QM_LogicalElement_LE* p) {
    ElementID.Load(p->ID);
    AllocatedSpace = p->AllocatedSpace;
    UserDataSpace = p->UserDataSpace;
    Flags = p->Flags;
}

// Zero counts with null lists form a consistent empty array: IsComplete() holds and the destructor
// has nothing to release.
QM_C_LogicalDevice::QM_C_LogicalDevice()
    : FirstCount(0), SecondCount(0), ParentCount(0), SpareCount(0), ElementArray(nullptr), ParentIDArray(nullptr),
      SpareIDArray(nullptr), PrintOSDeviceName(false) {}

// Copies the fixed fields, then builds owned copies of the three lists. An allocation by
// QMTL_Alloc that fails is not reported here; check IsComplete() before using the lists.
QM_C_LogicalDevice::QM_C_LogicalDevice(const QM_LogicalDevice* p, const char* pDeviceHeader, uint32_t FromCoreNumber)
    : ElementArray(nullptr), ParentIDArray(nullptr), SpareIDArray(nullptr), Name{}, PrintOSDeviceName(false) {
    State = p->State;
    DeviceType = p->DeviceType;
    TransformType = p->TransformType;
    TransformState = p->TransformState;
    DeviceID.Load(p->ID);
    InvalidateID.Load(p->InvalidateID);
    PreviousHandle = {p->PreviousHandle.Internal, p->PreviousHandle.RoutingPath, 0};
    Capacity = p->Capacity;
    TransformProtectStart = p->TransformProtectStart;
    GenerationNumber = p->GenerationNumber;
    CopyFromID = p->CopyFromID;
    CopyToID = p->CopyToID;
    Devices = p->Devices;
    // The counts also give the list lengths to IsComplete(), QM_GetSpareIndex() and the
    // destructor, so they must not change once the lists are built.
    FirstCount = p->FirstCount;
    SecondCount = p->SecondCount;
    ParentCount = p->ParentCount;
    TransformFlags = p->TransformFlags;
    TransformProtectSize = p->TransformProtectSize;
    Cache = p->Cache;
    Flags = p->Flags;
    TransformLogicalDeviceLink = p->TransformLogicalDeviceLink;
    SpareCount = p->SpareCount;
    PacketSize = p->PacketSize;
    TransformPercentDone = p->TransformPercentDone;
    Attribute = p->Attribute;
    LastRepairCount = p->LastRepairCount;
    DistributedSpare = p->DistributedSpare;
    PreferReadElement = p->PreferReadElement;
    TaskPriority = p->TaskPriority;
    ReferenceCount = p->ReferenceCount;
    CoreNumber = FromCoreNumber;
    memcpy(DevicePrivate, p->DevicePrivate, sizeof(DevicePrivate));
    DeviceName(Name, pDeviceHeader, DeviceID.DeviceHandle);

    // The lists follow the 512-byte head: elements set by set, then parents, then spares.
    const auto* lists = reinterpret_cast<const uint8_t*>(p) + QM_CONFIG_PACKET_HEADER_SIZE;
    const auto* elements = reinterpret_cast<const QM_LogicalElement_LE*>(lists);
    // Each list starts where the one before it ends, so the counts fix all the positions. With
    // counts 2 and 3 and one parent, the parents start after six element records and the spares
    // one identifier later.
    const uint32_t elementCount = FirstCount * SecondCount;
    const auto* parents = reinterpret_cast<const QM_DeviceIdentifier_LE*>(elements + elementCount);
    const auto* spares = parents + ParentCount;
    // The pointer table comes from QMTL_Alloc and each entry from new; the destructor releases
    // them in the matching ways. On failure the table stays null while the counts keep the
    // record's values.
    if (elementCount && (ElementArray = static_cast<QM_C_LogicalElement**>(
                             QMTL_Alloc(sizeof(QM_C_LogicalElement*) * elementCount)))) {
        for (uint32_t i = 0; i < elementCount; ++i) ElementArray[i] = new QM_C_LogicalElement(&elements[i]);
    }
    // Null means either an empty list or a failed allocation; only the count kept beside it tells
    // the two apart.
    auto identifiers = [](const QM_DeviceIdentifier_LE* from, uint32_t count) -> QM_DeviceIdentifier** {
        if (!count) return nullptr;
        auto** list = static_cast<QM_DeviceIdentifier**>(QMTL_Alloc(sizeof(QM_DeviceIdentifier*) * count));
        for (uint32_t i = 0; list && i < count; ++i) {
            list[i] = new QM_DeviceIdentifier;
            list[i]->Load(from[i]);
        }
        return list;
    };
    ParentIDArray = identifiers(parents, ParentCount);
    SpareIDArray = identifiers(spares, SpareCount);
}

// A list counts as missing only when its count is nonzero and its pointer null, which is how a
// failed table allocation shows.
bool QM_C_LogicalDevice::IsComplete() const {
    return (FirstCount * SecondCount == 0 || ElementArray) && (!ParentCount || ParentIDArray) &&
           (!SpareCount || SpareIDArray);
}

QM_C_LogicalDevice::~QM_C_LogicalDevice() {
    if (ElementArray) {
        // Entries go before their table, which holds the only pointers to them.
        for (uint32_t i = 0; i < FirstCount * SecondCount; ++i) delete ElementArray[i];
        QMTL_Free(ElementArray);
    }
    if (ParentIDArray) {
        for (uint32_t i = 0; i < ParentCount; ++i) delete ParentIDArray[i];
        QMTL_Free(ParentIDArray);
    }
    if (SpareIDArray) {
        for (uint32_t i = 0; i < SpareCount; ++i) delete SpareIDArray[i];
        QMTL_Free(SpareIDArray);
    }
}

// Gives the position of the first match, or SpareCount when none matches: with three spares, 0 to
// 2 are hits and 3 means not found.
uint32_t QM_C_LogicalDevice::QM_GetSpareIndex(const QM_DeviceIdentifier* pDeviceID) const {
    if (!SpareCount || !SpareIDArray) return 0;
    for (uint32_t i = 0; i < SpareCount; ++i) {
        const QM_DeviceIdentifier& spare = *SpareIDArray[i];
        // The ID must agree together with both handle parts, so an equal ID under another routing
        // path is no match.
        if (spare.DeviceID == pDeviceID->DeviceID && spare.DeviceHandle.Internal == pDeviceID->DeviceHandle.Internal &&
            spare.DeviceHandle.RoutingPath == pDeviceID->DeviceHandle.RoutingPath) {
            return i;
        }
    }
    return SpareCount;
}

QM_C_ArrayType QM_C_LogicalDevice::GetArrayType() const {
    // Worked out on each call from the stored type and counts, so no separate copy has to be kept
    // in step.
    return QM_ArrayTypeOf(DeviceType, FirstCount, SecondCount);
}

// The text is a constant from the table and must not be freed.
const char* QM_C_LogicalDevice::GetArrayTypeStr() const { return QM_ArrayTypeText(GetArrayType()); }

// ---- statistics -----------------------------------------------------------------------------

QM_Stat& QM_Stat::operator=(const QM_Stat_LE& answer) {
// QM_STAT_FIELDS applies one of its three macro arguments to each field it lists. The first two
// kinds are plain assignments; text fields are arrays and need memcpy, with QM_STAT_TEXT_SIZE
// bytes on both sides. A field added to that list is copied here without further change.
#define QM_STAT_COPY(name) name = answer.name;
#define QM_STAT_COPY_TEXT(name) memcpy(name, answer.name, QM_STAT_TEXT_SIZE);
    QM_STAT_FIELDS(QM_STAT_COPY, QM_STAT_COPY, QM_STAT_COPY_TEXT)
#undef QM_STAT_COPY
#undef QM_STAT_COPY_TEXT
    return *this;
}
