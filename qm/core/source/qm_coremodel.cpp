// The in-memory configuration model: array predicates, list layout, conversions between
// in-memory and stored records, reference-counted release and the platform's id chain.
#include "qm_coremodel.h"

#include <cstring>

#include "qm_heap.h"
#include "qm_init.h"
#include "qms_shared.h"

// Slot 0 is never examined: every walk over this table in the code below starts at index 1. An
// array can be reached from its own slot and also through the transform, copy and conflict links
// of other slots, which is why release has to search the whole table first.
QM_CoreLogicalDevice* QM_CoreLogicalDeviceArray[QM_MAX_LOGICAL_DEVICES];
QM_CoreLogicalDevice* QM_NewCoreLogicalDeviceArray[QM_MAX_LOGICAL_DEVICES];
QM_CoreLogicalDevice* QM_ReferenceCoreLogicalDeviceArray[QM_MAX_LOGICAL_DEVICES];
void* QM_pReferenceLogicalDeviceArea;

QM_CorePhysicalDevice* QM_CoreDeviceListHead;
uint32_t QM_CoreDeviceCount;
uint32_t QM_CoreCoreDeviceCount;
uint32_t QM_CoreDiskDeviceCount;
uint32_t QM_QuillmarDevicePhysicalCount;
QM_CorePhysicalDevice* QM_RescanCoreDeviceListHead;
uint32_t QM_RescanCoreDeviceCount;
uint32_t QM_RescanQuillmarDevicePhysicalCount;
QM_CorePhysicalDevice* QM_ReferenceCoreDeviceListHead;

QM_ControllerDevice QM_ControllerInfoTable[QM_MAX_CONTROLLERS];
uint32_t QM_ControllerIndex;
uint32_t QM_GlobalSpareCount;

// Used as the reset value wherever an identity has to be cleared, such as ConfigSourceID and
// PreviousID in the conversions from stored records.
const QM_CoreDeviceIdentifier QM_Empty_ID{};

// Builds the identity on each call, so it follows the current init structure. Before that
// structure exists the DeviceID is 0, but the handle already carries QM_CONFIG_DEVICE_HANDLE.
QM_CoreDeviceIdentifier QM_CoreID() {
    QM_CoreDeviceIdentifier id{};
    id.DeviceID = QM_pInitStruct != nullptr ? QM_pInitStruct->MasterSerialNumber : 0;
    id.DeviceHandle.Internal = QM_CONFIG_DEVICE_HANDLE;
    return id;
}

namespace {

uint8_t* AlignUp8(uint8_t* p) {
    // Adding 7 and clearing the low three bits rounds up to a multiple of 8 and leaves an aligned
    // address as it is: 13 becomes 20 and then 16, while 16 becomes 23 and then 16 again.
    return reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(p) + 7) & ~uintptr_t{7});
}

// Whether a raid set with `failed` failed elements is dead: two failures kill every type but a
// mirror set, which dies only when all its elements failed; one failure kills a set without
// redundancy.
bool SetIsDead(const QM_CoreLogicalDevice& d, uint32_t failed) {
    // With three-way mirror sets (SecondCount 3), two failures leave the set alive and the third
    // kills it. A QM_RAID50 set is dead at two failures whatever its width.
    if (failed >= 2 && (d.DeviceType != QM_RAID10N || failed >= d.SecondCount)) return true;
    // Reads BaseType, so SetBaseType must have run after the last change of DeviceType or
    // SecondCount. A QM_RAID10N set with a single element has base type QM_SIMPLE_VOLUME and
    // therefore dies with its first failure.
    return failed == 1 && (d.BaseType == QM_SIMPLE_VOLUME || d.DeviceType == QM_VOLUME);
}

// Does not check the set number. The caller must pass a set below FirstCount, which the loops here
// guarantee and the public per-set queries test beforehand.
uint32_t FailedInSet(const QM_CoreLogicalDevice& d, uint32_t set) {
    uint32_t failed = 0;
    for (uint32_t e = 0; e < d.SecondCount; e++)
        if (d.Element(set, e)->IsFailed()) failed++;
    return failed;
}

}  // namespace

// ---- elements ---------------------------------------------------------------------------------

bool QM_CoreLogicalElement::IsElementSnapDown() const {
    // The two layouts are told apart only by the distance between the start of the allocation and
    // the start of the data. No flag records which one is in use, so both offsets must stay
    // distinct constants.
    return UserDataSpace.SectorOffset == AllocatedSpace.SectorOffset + QM_ELEMENT_SNAP_DOWN_SECTORS;
}

bool QM_CoreLogicalElement::IsElementSnapUp() const {
    return UserDataSpace.SectorOffset == AllocatedSpace.SectorOffset + QM_ELEMENT_SNAP_UP_SECTORS;
}

// Both forms keep the data size of the long form; an allocation too small for the element
// area leaves no data rather than a wrapped size.
static void SetUserDataSpace(QM_CoreLogicalElement& e, uint32_t offset) {
    e.UserDataSpace.SectorOffset = e.AllocatedSpace.SectorOffset + offset;
    // The comparison comes first because the sizes are unsigned. An allocation of exactly
    // QM_ELEMENT_SNAP_DOWN_SECTORS yields 0, and one sector more yields a data size of 1.
    e.UserDataSpace.Size = e.AllocatedSpace.Size > QM_ELEMENT_SNAP_DOWN_SECTORS
                               ? e.AllocatedSpace.Size - QM_ELEMENT_SNAP_DOWN_SECTORS
                               : 0;
}

void QM_CoreLogicalElement::SetUserDataSpaceDown() { SetUserDataSpace(*this, QM_ELEMENT_SNAP_DOWN_SECTORS); }
void QM_CoreLogicalElement::SetUserDataSpaceUp() { SetUserDataSpace(*this, QM_ELEMENT_SNAP_UP_SECTORS); }

// ---- array predicates -------------------------------------------------------------------------

bool QM_CoreLogicalDevice::IsArrayValid() const {
    // The type test is a range check, so it depends on the numeric order of the type constants: a
    // new type has to lie between QM_RAID50 and QM_LEGACY_DEVICE to be accepted. The geometry
    // check is shared with the stored form, and an array with no devices or no capacity is
    // rejected even if its shape is fine.
    return DeviceType >= QM_RAID50 && DeviceType <= QM_LEGACY_DEVICE &&
           QMS_IsLogicalDeviceValid(FirstCount, SecondCount, ParentCount, SpareCount) != 0 && Devices != 0 &&
           Capacity != 0;
}

// Derives the behaviour of a single raid set from the array type and the set width. A QM_RAID50
// array with three or more elements per set is parity based, with two it is handled as a mirror,
// and with one it has no redundancy. Call it again whenever DeviceType or SecondCount changes,
// because the redundancy and dead checks read the stored result.
uint32_t QM_CoreLogicalDevice::SetBaseType() {
    if (DeviceType == QM_RAID50 && SecondCount >= 3)
        BaseType = QM_SIMPLE_RAID5;
    else if ((DeviceType == QM_RAID50 && SecondCount == 2) || (DeviceType == QM_RAID10N && SecondCount >= 2))
        BaseType = QM_SIMPLE_RAID1N;
    else
        BaseType = QM_SIMPLE_VOLUME;
    return BaseType;
}

bool QM_CoreLogicalDevice::IsSimpleStripe() const {
    return (DeviceType == QM_RAID50 || DeviceType == QM_RAID10N) && SecondCount == 1;
}

bool QM_CoreLogicalDevice::IsSimpleMirror() const {
    return DeviceType == QM_RAID10N && FirstCount == 1 && SecondCount > 1;
}

// Looks only at the type and the number of sets, so a one-set QM_RAID50 array with two elements
// also answers true, although SetBaseType gives it the mirror base type.
bool QM_CoreLogicalDevice::IsSimpleRaid5() const { return DeviceType == QM_RAID50 && FirstCount == 1; }

// Raw, legacy and plain volumes are ruled out by type before BaseType is consulted. For the rest
// the answer rests on the value SetBaseType stored.
bool QM_CoreLogicalDevice::IsArrayRedundant() const {
    if (DeviceType == QM_VOLUME || DeviceType == QM_RAW_DEVICE || DeviceType == QM_LEGACY_DEVICE) return false;
    return BaseType != QM_SIMPLE_VOLUME && !IsSimpleStripe();
}

// One dead set is enough to make the whole array dead; healthy sets beside it do not help. With
// FirstCount 0 there is nothing to fail and the result is false.
bool QM_CoreLogicalDevice::IsArrayDead() const {
    bool dead = false;
    for (uint32_t s = 0; s < FirstCount; s++)
        if (SetIsDead(*this, FailedInSet(*this, s))) dead = true;
    return dead;
}

bool QM_CoreLogicalDevice::IsArrayCritical() const {
    // The recorded state wins over the element flags, so an array marked critical stays critical
    // here even when none of its elements is flagged as failed.
    if (State == QM_LOGICAL_STATE_CRITICAL) return true;
    for (uint32_t s = 0; s < FirstCount; s++)
        if (FailedInSet(*this, s) != 0) return true;
    return false;
}

bool QM_CoreLogicalDevice::IsRaidSetCritical(uint32_t set) const {
    // A set number out of range counts as critical, and the short circuit keeps FailedInSet from
    // reading past the set table.
    return set >= FirstCount || FailedInSet(*this, set) != 0;
}

bool QM_CoreLogicalDevice::IsRaidSetOffline(uint32_t set) const {
    if (set >= FirstCount) return true;
    const uint32_t failed = FailedInSet(*this, set);
    // A QM_RAID50 set goes offline with its second failure, while a set of another type does so
    // only when all its elements have failed. In a four-element set, two failures mean offline for
    // QM_RAID50 but not for QM_RAID10N.
    return DeviceType == QM_RAID50 ? failed >= 2 : failed == SecondCount;
}

// Every set must still have two elements that have not failed. With three elements per set, one
// failure leaves two and passes; a second failure leaves one and the answer is false. An array
// without elements passes through the early return.
bool QM_CoreLogicalDevice::TwoGoodElements() const {
    if (SecondCount == 0) return true;
    for (uint32_t s = 0; s < FirstCount; s++)
        if (SecondCount - FailedInSet(*this, s) < 2) return false;
    return true;
}

// Tells whether the given disk could be lost without leaving a dead set. For each set it adds the
// disk as one more failure on top of those already flagged and applies the same rule as
// IsArrayDead. In a three-element QM_RAID50 set with no failures the count becomes 1 and the set
// survives; if another element had already failed it would become 2 and the answer is false.
bool QM_CoreLogicalDevice::LicenseToKill(const QM_CoreDeviceIdentifier& disk) const {
    for (uint32_t s = 0; s < FirstCount; s++) {
        uint32_t failed = 0;
        bool victim = false;
        for (uint32_t e = 0; e < SecondCount; e++) {
            const QM_CoreLogicalElement* el = Element(s, e);
            // An element already flagged as failed is counted here and not compared with the disk,
            // so a failed element on that disk is not counted twice.
            if (el->IsFailed())
                failed++;
            else if (!victim && QM_SameIdentity(el->ID, disk))
                victim = true;
        }
        // The check also runs for sets the disk does not belong to, so an array that already has a
        // dead set refuses the removal of any disk.
        if (SetIsDead(*this, failed + (victim ? 1 : 0))) return false;
    }
    return true;
}

void QM_CoreLogicalDevice::UpdateElementState() {
    // Keeps only the flag bits inside QM_CORE_LOG_ELEMENT_STATE_MASK and drops the others on every
    // element, in place.
    for (uint32_t s = 0; s < FirstCount; s++)
        for (uint32_t e = 0; e < SecondCount; e++) Element(s, e)->Flags &= QM_CORE_LOG_ELEMENT_STATE_MASK;
}

uint32_t QM_CoreLogicalDevice::ParentMinListSize(uint32_t parentCount) { return QM_ParentMinListSize(parentCount); }
uint32_t QM_CoreLogicalDevice::SpareMinListSize(uint32_t spareCount) { return QM_SpareMinListSize(spareCount); }

// Carves one block into the set table, the elements, the parent ids and the spare ids, in that
// order. The storage must be big enough for these counts and suitably aligned at its start, since
// only the later sections are rounded up. The pointers set here point into that block, so the
// lists live and die with it and must not be freed one by one.
void QM_CoreLogicalDevice::InitRaidList(void* storage, uint32_t firstCount, uint32_t secondCount,
                                        uint32_t parentCount, uint32_t spareCount) {
    FirstCount = firstCount;
    SecondCount = secondCount;
    ParentCount = parentCount;
    SpareCount = spareCount;
    // The id lists are sized by their minimum list size and not by the raw count. The list sizes
    // are the capacities that the conversion from a stored record uses to limit what it loads.
    ParentListSize = ParentMinListSize(parentCount);
    SpareListSize = SpareMinListSize(spareCount);

    uint8_t* p = static_cast<uint8_t*>(storage);
    auto* table = reinterpret_cast<ptr32<QM_CoreLogicalElement>*>(p);
    pRaidSetTable = table;
    p = AlignUp8(p + firstCount * sizeof(ptr32<QM_CoreLogicalElement>));
    auto* elements = reinterpret_cast<QM_CoreLogicalElement*>(p);
    // The elements form one contiguous run and the table only marks where each set begins. With 2
    // sets of 3 elements, table[0] points at element 0 and table[1] at element 3.
    for (uint32_t s = 0; s < firstCount; s++) table[s] = elements + s * secondCount;
    p = AlignUp8(p + firstCount * secondCount * sizeof(QM_CoreLogicalElement));
    pParentIdList = reinterpret_cast<QM_CoreDeviceIdentifier*>(p);
    p = AlignUp8(p + ParentListSize * sizeof(QM_CoreDeviceIdentifier));
    // An array without room for spares gets a null list, so SpareListSize or SpareCount has to be
    // checked before the list is read.
    pSpareIdList = SpareListSize != 0 ? reinterpret_cast<QM_CoreDeviceIdentifier*>(p) : nullptr;
}

// ---- conversions ---------------------------------------------------------------------------

QM_CoreLogicalDevice& QM_CoreLogicalDevice::operator=(const QM_LogicalDevice& r) {
    // The lists were laid out for the record's geometry at allocation; a record of another
    // shape must not be poured into them.
    const bool sameShape = r.FirstCount == FirstCount && r.SecondCount == SecondCount;
    // The limits must be taken before ParentListSize and SpareListSize are recalculated further
    // down, because until then they describe the lists this device already has. With room for 8
    // parents and a record naming 10, only the first 8 are loaded and ParentCount becomes 8.
    const uint32_t parents = r.ParentCount <= ParentListSize ? r.ParentCount : ParentListSize;
    const uint32_t spares = r.SpareCount <= SpareListSize ? r.SpareCount : SpareListSize;

    State = r.State;
    DeviceType = r.DeviceType;
    TransformType = r.TransformType;
    LastOperation = r.LastOperation;
    TransformState = r.TransformState;
    ClusterID.Load(r.ClusterID);
    ID.Load(r.ID);
    InvalidateID.Load(r.InvalidateID);
    QM_LoadHandle(PreviousHandle, r.PreviousHandle);
    Capacity = r.Capacity;
    TransformProtectStart = r.TransformProtectStart;
    GenerationNumber = r.GenerationNumber;
    CopyFromID = r.CopyFromID;
    CopyToID = r.CopyToID;
    Devices = r.Devices;
    // FirstCount and SecondCount are deliberately not assigned, as they describe the memory layout
    // of this device. Only the two id counts follow the record, after clamping.
    ParentCount = parents;
    SpareCount = spares;
    TransformFlags = r.TransformFlags;
    TransformProtectSize = r.TransformProtectSize;
    Cache = r.Cache;
    Flags = r.Flags;
    TransformPercentDone = r.TransformPercentDone;
    Attribute = r.Attribute;
    LastRepairCount = r.LastRepairCount;
    DistributedSpare = r.DistributedSpare;
    PreferReadElement = r.PreferReadElement;
    TaskPriority = r.TaskPriority;
    ChunkSize = r.ChunkSize;
    std::memcpy(DevicePrivate, r.DevicePrivate, sizeof(DevicePrivate));

    // From here on come runtime fields, which have no place in a stored record and start from
    // zero. The pointers are merely cleared and nothing behind them is released, so anything this
    // device still holds has to be given up before the assignment.
    ActiveTransformState = 0;
    ConfigSourceID = QM_Empty_ID;
    RestartSectorStart = 0;
    CopySectorStart = r.CopySectorStart;
    CopySizeInSectors = r.CopySizeInSectors;
    UpdateSelectFlags = 0;
    StartedIo = RegionStartedIo = DrainQueueCount = DrainReleaseCount = 0;
    BitMapSectorCoverRange = 0;
    BitmapSize = 0;
    CopyPartnerHandle = 0;
    FlushStartTicks = 0;
    pBitMap = nullptr;
    pBaseStartDriver = nullptr;
    pStartDriver = nullptr;
    pLogicalToPhysical = nullptr;
    pOwnLogicalToPhysical = nullptr;
    pLogicalToRaidSet = nullptr;
    pDrainQueueHead = pDrainQueueTail = pDrainReleaseHead = nullptr;
    pFlushLockHead = pFlushLockTail = nullptr;
    pWholeFlushHolder = nullptr;
    pTransformStruct = nullptr;
    pDrainIoc = pTaskShutdownIoc = nullptr;
    pTaskLog = nullptr;
    TransformLogicalDevice = CopyLogicalDevice = ConflictLogicalDevice = nullptr;
    LastMediaErrorSector = 0;

    // Derived from the transform flags, which must already have been copied from the record.
    CopyFlags = (TransformFlags & QM_CORE_TRANSFORM_REMOVE_LINK_COPY) != 0 ? 1 : 0;
    ParentListSize = ParentMinListSize(ParentCount);
    SpareListSize = SpareMinListSize(SpareCount);
    // Has to follow the assignment of DeviceType, since the base type is worked out from it
    // together with this device's own SecondCount.
    SetBaseType();

    // The stored lists follow the record's own element array, whatever the in-memory shape.
    const QM_LogicalElement_LE* stored = r.Elements();
    if (sameShape) {
        for (uint32_t s = 0; s < FirstCount; s++) {
            for (uint32_t e = 0; e < SecondCount; e++) {
                // Stored elements lie set after set in one flat array. With 3 elements per set,
                // element 2 of set 1 is entry 1 * 3 + 2 = 5.
                const QM_LogicalElement_LE& from = stored[s * SecondCount + e];
                QM_CoreLogicalElement* to = Element(s, e);
                to->ID.Load(from.ID);
                to->AllocatedSpace.Load(from.AllocatedSpace);
                to->UserDataSpace.Load(from.UserDataSpace);
                to->Flags = from.Flags;
                // A failure read from a record is already stored, so the committed flag is raised
                // along with it.
                if (to->Flags & QM_CORE_LOG_ELEMENT_DEVICE_FAILED) to->Flags |= QM_CORE_LOG_ELEMENT_COMMIT_DEVICE_FAILED;
                std::memcpy(to->Reserved, from.Reserved, sizeof(to->Reserved));
            }
        }
    }
    const QM_DeviceIdentifier_LE* ids = r.ParentIds();
    for (uint32_t i = 0; i < parents; i++) pParentIdList[i].Load(ids[i]);
    ids = r.SpareIds();
    for (uint32_t i = 0; i < spares; i++) pSpareIdList[i].Load(ids[i]);
    return *this;
}

// Fills a complete record in place, including the elements and ids that follow the fixed head. The
// destination therefore needs room for the size that QM_LogicalDeviceSize gives for the counts of
// the source, which is also the value written to PacketSize.
QM_LogicalDevice& QM_LogicalDevice::operator=(const QM_CoreLogicalDevice& d) {
    StructureType = QM_DST_LOGICAL_DEVICE;
    LogicalElementOffset = QM_LOGICAL_DEVICE_HEAD_SIZE;
    State = d.State;
    DeviceType = d.DeviceType;
    TransformType = d.TransformType;
    LastOperation = d.LastOperation;
    TransformState = d.TransformState;
    d.ClusterID.Store(ClusterID);
    d.ID.Store(ID);
    d.InvalidateID.Store(InvalidateID);
    QM_StoreHandle(PreviousHandle, d.PreviousHandle);
    Capacity = d.Capacity;
    TransformProtectStart = d.TransformProtectStart;
    GenerationNumber = d.GenerationNumber;
    Devices = d.Devices;
    FirstCount = d.FirstCount;
    SecondCount = d.SecondCount;
    ParentCount = d.ParentCount;
    TransformFlags = d.TransformFlags;
    TransformProtectSize = d.TransformProtectSize;
    Cache = d.Cache;
    Flags = d.Flags;
    // The in-memory link to a transform partner is not carried into the record; the field is
    // always written as 0.
    TransformLogicalDeviceLink = 0;
    SpareCount = d.SpareCount;
    PacketSize = QM_LogicalDeviceSize(d.FirstCount, d.SecondCount, d.ParentCount, d.SpareCount);
    TransformPercentDone = d.TransformPercentDone;
    Attribute = d.Attribute;
    LastRepairCount = d.LastRepairCount;
    DistributedSpare = d.DistributedSpare;
    PreferReadElement = d.PreferReadElement;
    TaskPriority = d.TaskPriority;
    ChunkSize = d.ChunkSize;
    std::memcpy(DevicePrivate, d.DevicePrivate, sizeof(DevicePrivate));
    // The one count that does not come from the model: it is asked for by the array's internal
    // handle at the moment of conversion, so two conversions of the same array can differ here.
    ReferenceCount = QM_STH_GetExternalReferenceCount(d.ID.DeviceHandle.Internal);
    CopyFromID = d.CopyFromID;
    CopyToID = d.CopyToID;
    CopySectorStart = d.CopySectorStart;
    CopySizeInSectors = d.CopySizeInSectors;
    std::memset(Reserved, 0, sizeof(Reserved));

    // Tools see every flag; on disk a non-redundant array keeps its flags but never a stored
    // failure, and a redundant one only the bits that belong on disk.
    const bool toHost = (d.Flags & QM_CORE_LOGICAL_TRANSFER_TO_HOST) != 0;
    // Only these arrays take the middle branch below, which removes the failed bit and keeps the
    // rest. The host transfer flag is tested first and overrides this distinction.
    const bool plain = d.IsSimpleStripe() || d.DeviceType == QM_VOLUME;
    QM_LogicalElement_LE* out = Elements();
    for (uint32_t s = 0; s < d.FirstCount; s++) {
        for (uint32_t e = 0; e < d.SecondCount; e++) {
            const QM_CoreLogicalElement* from = d.Element(s, e);
            // The output pointer advances once per element in the same set-by-set order that the
            // loading side indexes, so the two loops have to keep matching.
            QM_LogicalElement_LE& to = *out++;
            from->ID.Store(to.ID);
            from->AllocatedSpace.Store(to.AllocatedSpace);
            from->UserDataSpace.Store(to.UserDataSpace);
            if (toHost)
                to.Flags = from->Flags;
            else if (plain)
                to.Flags = from->Flags & ~QM_CORE_LOG_ELEMENT_DEVICE_FAILED;
            else
                to.Flags = from->Flags & QM_CORE_LOG_ELEMENT_IN_DISK_ONLY_MASK;
            // Reserved bytes are written as zero and not copied from the model, although loading a
            // record does keep them in memory.
            std::memset(to.Reserved, 0, sizeof(to.Reserved));
        }
    }
    QM_DeviceIdentifier_LE* ids = ParentIds();
    for (uint32_t i = 0; i < d.ParentCount; i++) d.pParentIdList[i].Store(ids[i]);
    ids = SpareIds();
    for (uint32_t i = 0; i < d.SpareCount; i++) d.pSpareIdList[i].Store(ids[i]);
    return *this;
}

// Copies the contents of another array while this one keeps its own geometry, lists and activity
// counters. The lists belong to the block each device was allocated in, so taking over the other
// pointers would leave this device reading and writing foreign memory.
QM_CoreLogicalDevice& QM_CoreLogicalDevice::operator=(const QM_CoreLogicalDevice& o) {
    if (this == &o) return *this;
    const uint32_t f = FirstCount, s = SecondCount, p = ParentCount, sp = SpareCount;
    const uint32_t pls = ParentListSize, sls = SpareListSize;
    const auto table = pRaidSetTable;
    const auto parents = pParentIdList;
    const auto spares = pSpareIdList;
    const uint32_t activity = ActivityCount, lastActivity = LastActivityCount, memErr = MemoryErrorPending;

    // A flat copy of the whole object, which overwrites the layout fields saved above until they
    // are put back. Other pointers, such as pBitMap and pTransformStruct, are copied as they are,
    // so afterwards both devices refer to the same objects.
    std::memcpy(static_cast<void*>(this), static_cast<const void*>(&o), sizeof(QM_CoreLogicalDevice));

    FirstCount = f;
    SecondCount = s;
    ParentCount = p;
    SpareCount = sp;
    ParentListSize = pls;
    SpareListSize = sls;
    pRaidSetTable = table;
    pParentIdList = parents;
    pSpareIdList = spares;
    ActivityCount = activity;
    LastActivityCount = lastActivity;
    MemoryErrorPending = memErr;

    // Only the part common to both shapes is copied. Going from 2 sets to a device with 4 updates
    // sets 0 and 1 and leaves sets 2 and 3 with their earlier elements; in the other direction the
    // surplus source sets are ignored.
    const uint32_t sets = f < o.FirstCount ? f : o.FirstCount;
    const uint32_t elements = s < o.SecondCount ? s : o.SecondCount;
    for (uint32_t i = 0; i < sets; i++)
        for (uint32_t e = 0; e < elements; e++) *Element(i, e) = *o.Element(i, e);
    const uint32_t np = p < o.ParentCount ? p : o.ParentCount;
    for (uint32_t i = 0; i < np; i++) pParentIdList[i] = o.pParentIdList[i];
    const uint32_t ns = sp < o.SpareCount ? sp : o.SpareCount;
    for (uint32_t i = 0; i < ns; i++) pSpareIdList[i] = o.pSpareIdList[i];
    return *this;
}

QM_CorePhysicalDevice& QM_CorePhysicalDevice::operator=(const QM_PhysicalDevice& r) {
    const QM_PhysicalDeviceOnDisk& d = r.OnDisk;
    // Unlike the copy between two in-memory devices, loading from a record clears the list link.
    // The device has to be linked into a list after this assignment, not before.
    pNext = nullptr;
    DeviceID.Load(d.DeviceID);
    // The record holds only the handle of the previous identity, so the rest is emptied first and
    // the handle is loaded on top.
    PreviousID = QM_Empty_ID;
    QM_LoadHandle(PreviousID.DeviceHandle, d.PreviousHandle);
    DeviceType = d.DeviceType;
    BusType = d.BusType;
    DeviceState = 0;
    SpareInfo = d.SpareInfo;
    ConfigPacketOffset = 0;
    PacketSize = 0;
    ConfigReadFlags = 0;
    UpdateSelectFlags = 0;
    Capacity = d.Capacity;
    // Sequence, generation and checksum values are not taken from the record and start at zero, as
    // if no configuration had been read from this disk yet.
    CommitSequenceNumber = GenerationNumber = ModifierSerialNumber = CommittedChecksum = 0;
    BootRecordChecksum = 0;
    StartMetaDataSpace.Load(d.StartMetaDataSpace);
    EndMetaDataSpace.Load(d.EndMetaDataSpace);
    Features = d.Features;
    PortType = d.PortType;
    std::memcpy(DevicePrivate, r.DevicePrivate, sizeof(DevicePrivate));
    std::memcpy(FirmwareRevision, r.FirmwareRevision, sizeof(FirmwareRevision));
    Reserved = 0;
    return *this;
}

// The record stays on its own list: an update in place must not pick up the other record's
// link.
QM_CorePhysicalDevice& QM_CorePhysicalDevice::operator=(const QM_CorePhysicalDevice& o) {
    if (this == &o) return *this;
    // The boot record checksum stays with the destination as well as its link, so an update from
    // another record does not replace it.
    const uint64_t bootRecordChecksum = BootRecordChecksum;
    const auto next = pNext;
    std::memcpy(static_cast<void*>(this), static_cast<const void*>(&o), sizeof(QM_CorePhysicalDevice));
    BootRecordChecksum = bootRecordChecksum;
    pNext = next;
    return *this;
}

// ---- allocation and release ------------------------------------------------------------------

QM_CoreLogicalDevice* QM_AllocLogicalDevice(uint32_t firstCount, uint32_t secondCount, uint32_t parentCount,
                                            uint32_t spareCount) {
    const uint32_t bytes = QM_CoreLogicalDeviceSize(firstCount, secondCount, parentCount, spareCount);
    // A size of 0 means the counts have no valid layout, so the request ends here without touching
    // the heap. Callers see the same null result as when memory runs out.
    if (bytes == 0) return nullptr;
    void* block = QM_InternalMalloc(bytes);
    if (block == nullptr) return nullptr;
    // Clearing the block gives the device null links and zero state, since no constructor runs. It
    // has to come before InitRaidList, which writes the counts and list pointers into the same
    // block.
    std::memset(block, 0, bytes);
    auto* device = static_cast<QM_CoreLogicalDevice*>(block);
    // The lists start directly behind the device object in the same allocation, so a single free
    // of the device releases them too.
    device->InitRaidList(static_cast<uint8_t*>(block) + sizeof(QM_CoreLogicalDevice), firstCount, secondCount,
                         parentCount, spareCount);
    return device;
}

// Counts references and not slots. An array that sits in slot 3 and is also the transform target
// of slot 5 gives 2. Links held by devices outside the table are not seen.
uint32_t QM_FindLogicalDeviceInstance(const QM_CoreLogicalDevice* device) {
    if (device == nullptr) return 0;
    uint32_t count = 0;
    for (uint32_t i = 1; i < QM_MAX_LOGICAL_DEVICES; i++) {
        const QM_CoreLogicalDevice* slot = QM_CoreLogicalDeviceArray[i];
        if (slot == nullptr) continue;
        if (slot == device) count++;
        if (slot->TransformLogicalDevice.get() == device) count++;
        if (slot->CopyLogicalDevice.get() == device) count++;
        if (slot->ConflictLogicalDevice.get() == device) count++;
    }
    return count;
}

// Removes each reference the table holds before the memory goes, so that no slot and no link of a
// listed array still points at the freed block. It frees unconditionally; QM_FreeLogicalDevice
// makes the decision.
void QM_FreeLogicalDeviceInstance(QM_CoreLogicalDevice* device) {
    if (device == nullptr) return;
    for (uint32_t i = 1; i < QM_MAX_LOGICAL_DEVICES; i++) {
        QM_CoreLogicalDevice* slot = QM_CoreLogicalDeviceArray[i];
        if (slot == nullptr) continue;
        if (slot->TransformLogicalDevice.get() == device) slot->TransformLogicalDevice = nullptr;
        if (slot->CopyLogicalDevice.get() == device) slot->CopyLogicalDevice = nullptr;
        if (slot->ConflictLogicalDevice.get() == device) slot->ConflictLogicalDevice = nullptr;
        if (slot == device) QM_CoreLogicalDeviceArray[i] = nullptr;
    }
    QM_InternalFree(device);
}

// Releases the array if nothing else refers to it and returns 0, otherwise returns how many other
// references remain. With two references and force 0 the result is 1, and both the array and its
// references stay untouched. Only the exact value 1 forces the release.
uint32_t QM_FreeLogicalDevice(QM_CoreLogicalDevice* device, uint32_t force) {
    if (device == nullptr) return 0;
    const uint32_t references = QM_FindLogicalDeviceInstance(device);
    // A device that was never entered in the table, or is no longer reachable from it, has no
    // links to clear and goes straight to the heap.
    if (references == 0) {
        QM_InternalFree(device);
        return 0;
    }
    if (references == 1 || force == 1) {
        QM_FreeLogicalDeviceInstance(device);
        return 0;
    }
    return references - 1;
}

// Empties the table slot by slot, releasing what hangs off an array before the array itself,
// because those links can be read only while it exists. Each forced release also clears the slots
// that held the target, so a later turn of the loop finds them null and skips them.
void QM_FreeLogicalDeviceList() {
    for (uint32_t i = 1; i < QM_MAX_LOGICAL_DEVICES; i++) {
        QM_CoreLogicalDevice* device = QM_CoreLogicalDeviceArray[i];
        if (device == nullptr) continue;
        QM_CoreLogicalDevice* target = device->TransformLogicalDevice;
        if (target != nullptr) {
            // The bitmap of the target is released here only when both sides carry the same
            // identity, and it must happen before the target is freed.
            if (target->pBitMap && QM_SameIdentity(target->ID, device->ID)) QM_FreeLogicalBitmap(target, 0);
            QM_FreeLogicalDevice(target, 1);
        }
        QM_FreeLogicalBitmap(device, 1);
        // Read afresh from the device and not from an earlier copy: if the conflict link named the
        // target just released, that release has already set it to null.
        if (device->ConflictLogicalDevice) QM_FreeLogicalDevice(device->ConflictLogicalDevice, 1);
        if (device->pTransformStruct) QM_FreeLogicalTransformStruct(device, 1);
        QM_FreeLogicalDevice(device, 1);
    }
}

bool QM_CheckLogicalDeviceOffline() {
    for (uint32_t i = 1; i < QM_MAX_LOGICAL_DEVICES; i++) {
        const QM_CoreLogicalDevice* device = QM_CoreLogicalDeviceArray[i];
        if (device != nullptr && device->State == QM_LOGICAL_STATE_OFFLINE) return true;
    }
    return false;
}

// The first slot with a matching id wins. If there is none the caller gets a default handle and
// has to recognise that as not found.
QM_Handle QM_FindLogicalHandle(uint64_t id) {
    for (uint32_t i = 1; i < QM_MAX_LOGICAL_DEVICES; i++) {
        const QM_CoreLogicalDevice* device = QM_CoreLogicalDeviceArray[i];
        if (device != nullptr && device->ID.DeviceID == id) return device->ID.DeviceHandle;
    }
    return QM_Handle{};
}

// ---- the platform's chain of array ids -------------------------------------------------------

namespace {

QM_LogicalDeviceIdList* IdListHead() {
    return QM_pInitStruct != nullptr ? static_cast<QM_LogicalDeviceIdList*>(QM_pInitStruct->pLogicalDeviceIdList.get())
                                     : nullptr;
}

}  // namespace

// Takes a snapshot of the array for the platform and appends it at the end, so the chain keeps the
// order of the calls. Later changes to the array do not reach the record. The result is null when
// there is no init structure, no array or no memory, and the chain is then unchanged.
QM_LogicalDeviceIdList* QM_AddLogicalDeviceIdList(const QM_CoreLogicalDevice* device) {
    if (QM_pInitStruct == nullptr || device == nullptr) return nullptr;
    auto* record = static_cast<QM_LogicalDeviceIdList*>(QM_InternalMalloc(sizeof(QM_LogicalDeviceIdList)));
    if (record == nullptr) return nullptr;
    // The zeroed link marks the new record as the end of the chain, which the walk to the tail
    // relies on.
    std::memset(static_cast<void*>(record), 0, sizeof(*record));
    record->State = device->State;
    record->DeviceIdentifier = device->ID;
    record->Capacity = device->Capacity;
    record->Attribute = device->Attribute;
    record->ArrayType = device->DeviceType;
    // The chain record has 16-bit counts, so the in-memory values are narrowed here.
    record->FirstCount = static_cast<uint16_t>(device->FirstCount);
    record->SecondCount = static_cast<uint16_t>(device->SecondCount);
    QM_LogicalDeviceIdList* tail = IdListHead();
    if (tail == nullptr) {
        QM_pInitStruct->pLogicalDeviceIdList = record;
    } else {
        while (tail->pNextLogicalDeviceId) tail = tail->pNextLogicalDeviceId;
        tail->pNextLogicalDeviceId = record;
    }
    return record;
}

void QM_RemoveLogicalDeviceIdList(QM_LogicalDeviceIdList* record) {
    if (record == nullptr || QM_pInitStruct == nullptr) return;
    QM_LogicalDeviceIdList* p = IdListHead();
    // The head has no predecessor, so the init structure itself must be redirected. For any other
    // record the walk stops at the one before it, whose link then skips the removed record.
    if (p == record) {
        QM_pInitStruct->pLogicalDeviceIdList = record->pNextLogicalDeviceId.get();
    } else {
        while (p != nullptr && p->pNextLogicalDeviceId.get() != record) p = p->pNextLogicalDeviceId;
        if (p == nullptr) return;  // not on the chain: leave it alone
        p->pNextLogicalDeviceId = record->pNextLogicalDeviceId;
    }
    QM_InternalFree(record);
}

void QM_FreeLogicalDeviceIdList() {
    if (QM_pInitStruct == nullptr) return;
    QM_LogicalDeviceIdList* p = IdListHead();
    while (p != nullptr) {
        // The link has to be read before the record is freed, as it lies inside the memory being
        // released.
        QM_LogicalDeviceIdList* next = p->pNextLogicalDeviceId;
        QM_InternalFree(p);
        p = next;
    }
    // Without this the platform would keep a pointer to freed records, and the next append would
    // walk into them.
    QM_pInitStruct->pLogicalDeviceIdList = nullptr;
}

// Rebuilds the chain from the table instead of patching it, in slot order. Record pointers
// obtained earlier are invalid afterwards, and an array whose record cannot be allocated is simply
// left out.
void QM_UpdateLogicalDeviceIdList() {
    QM_FreeLogicalDeviceIdList();
    for (uint32_t i = 1; i < QM_MAX_LOGICAL_DEVICES; i++)
        if (QM_CoreLogicalDeviceArray[i] != nullptr) QM_AddLogicalDeviceIdList(QM_CoreLogicalDeviceArray[i]);
}
