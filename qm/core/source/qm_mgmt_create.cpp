// Array creation: one element per named disk, the array record filled in and installed under
// the lowest free logical number; in information mode only the largest possible size.
#include "qm_mgmt_create.h"

#include <cstring>

#include "qm_bitmap.h"
#include "qm_configbuild.h"
#include "qm_configcommit.h"
#include "qm_drivertable.h"
#include "qm_globalstatuscodes.h"
#include "qm_heap.h"
#include "qm_identity.h"
#include "qm_init.h"
#include "qm_mgmt_space.h"
#include "qm_packet.h"
#include "qm_performio.h"
#include "qm_usermsg.h"

namespace {

constexpr uint64_t kHeader = QM_TRANSFORM_SECTORS;  // 20480
constexpr uint64_t kMegabyte = 2048;
constexpr uint32_t kRegionSectors = 18432;  // a task's region per data element
constexpr uint32_t kMaxSetElements = 16;    // RAID5 and mirror sets
constexpr uint32_t kRaid5MinElements = 3;
constexpr uint32_t kMaxSpares = QM_CW_MAX_SPARE_DEVICES;
constexpr uint16_t kMsgCreateCompleted = 1027;

// Rounds up, so a size split over several elements never comes out short: 1000 over 6 gives (1000
// + 5) / 6 = 167. The divisor must not be zero.
uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Largest size the named disks allow (information mode, step 4).
uint64_t LargestSize(const QM_CoreCreateLogicalDevice& r) {
    // Free space is counted in sectors here and the result is in megabytes, rounded down, so the
    // answer never promises a partial megabyte.
    QM_MinMaxSpace space;
    QM_GetMinMaxSpace(nullptr, nullptr, r.DeviceList, &space, r.FirstCount, r.SecondCount, r.DeviceCount,
                      r.RaidType);
    if (r.RaidType == QM_VOLUME) return space.VolumeFreeSpace / kMegabyte;
    // An element holds a header besides its data, so a smallest disk with no more than kHeader
    // sectors free gives 0. With 2068480 sectors free, 2048000 are left after the header, which
    // makes u 1000 megabytes.
    if (space.MinFreeSpace <= kHeader) return 0;
    const uint64_t data = uint64_t(QM_SecondElementCount(r.RaidType, r.SecondCount)) * r.FirstCount;
    uint64_t u = (space.MinFreeSpace - kHeader) / kMegabyte;
    // Catches both a disk with less than one megabyte left after the header and a layout without
    // data elements, before the spare calculation is asked to work on zero.
    if (u * data == 0) return 0;
    u = QM_CalculateStartSegmentMegabyteSize(r.RaidType, r.FirstCount, r.SecondCount,
                                             r.Flags & QM_CMD_FLAG_AUTO_PROTECT, r.DistributedSpare, u);
    return u * data;
}

// Places one element per listed disk (step 16); the status of the last raid set that failed.
// A volume's members with space are counted in *members and their data in *total.
uint32_t PlaceElements(QM_CoreLogicalDevice* a, const QM_CoreCreateLogicalDevice& r, uint64_t dataSize,
                       uint64_t allocation, uint64_t capacity, uint32_t* members, uint64_t* total) {
    const bool volume = r.RaidType == QM_VOLUME;
    // For a volume this is what is still to be placed, and it shrinks from disk to disk. For the
    // other layouts it is the fixed size of one element and stays the same through both loops.
    uint64_t remainder = volume ? capacity + kHeader : allocation;
    uint32_t status = QM_STS_SUCCESS;
    for (uint32_t i = 0; i < r.FirstCount; i++)
        for (uint32_t j = 0; j < r.SecondCount; j++) {
            QM_CoreDeviceIdentifier disk = r.DeviceList[i * r.SecondCount + j];
            if (!QM_PhysicalDeviceOnLine(disk)) {
                QM_CorePrintf("QM_CreateRaidArray: Error - Invalid or missing device: Handle %d, Device ID = %Lx\n",
                              disk.DeviceHandle.Internal, static_cast<unsigned long long>(disk.DeviceID));
                status = QM_STS_DEVICE_OFFLINE;
                // Leaves only the inner loop: the next set is still tried. A later set that
                // succeeds does not reset status, so one failure anywhere still fails the whole
                // request.
                break;
            }
            if (!QM_PhysicalDeviceInitialize(disk)) {
                QM_CorePrintf("QM_CreateRaidArray: Error - Device not initialized: Handle %d, Device ID = %Lx\n",
                              disk.DeviceHandle.Internal, static_cast<unsigned long long>(disk.DeviceID));
                status = QM_STS_DEVICE_NOT_INITIALIZE;
                break;
            }
            // The element carries the disk's own handle: extents are measured against the disk
            // the id names, whatever handle the caller wrote.
            disk.DeviceHandle = QM_FindPhysicalHandle(disk);
            // A volume that is already fully placed takes nothing from the disks that remain. They
            // have still gone through the two checks above, so an offline disk in the list fails
            // the request even when its space is not needed.
            if (remainder == 0) continue;
            const QM_Space got = QM_AllocateLogicalElementSpace(disk, a->Element(i, j), remainder, dataSize,
                                                                QM_CORE_TRANSFORM_ELEMENT_SNAP_DOWN,
                                                                static_cast<QM_LogicalDeviceTypes>(r.RaidType));
            // For a fixed layout an empty extent is an error. A volume just passes over a full
            // disk, and QM_CreateRaidArray compares the total with the capacity once all disks
            // have been seen.
            if (got.IsEmpty()) {
                if (!volume) status = QM_STS_NO_SPACE_AVAILABLE;
                break;
            }
            if (volume) {
                (*members)++;
                *total += a->Element(i, j)->UserDataSpace.Size;
                // The next member needs a header of its own, so one is added back. For 204800 data
                // sectors remainder starts at 225280; a first extent of 122880 leaves 102400 +
                // 20480 = 122880, which is the other half of the data plus a header.
                remainder = got.Size < remainder ? remainder - got.Size + kHeader : 0;
            }
        }
    return status;
}

// A volume record of `members` one-element sets holding the placed elements in order; null
// when the heap has no room.
QM_CoreLogicalDevice* CompactVolume(const QM_CoreLogicalDevice* a, uint32_t members) {
    QM_CoreLogicalDevice* v = QM_AllocLogicalDevice(members, 1, 1, 0);
    if (v == nullptr) return nullptr;
    uint32_t n = 0;
    // Disks that gave no space have an AllocatedSpace of size 0 and are skipped. The test on n
    // keeps the copy within the `members` sets that were allocated.
    for (uint32_t i = 0; i < a->FirstCount && n < members; i++) {
        const QM_CoreLogicalElement* e = a->Element(i, 0);
        if (e->AllocatedSpace.Size != 0) *v->Element(n++, 0) = *e;
    }
    return v;
}

// Releases a record that is not in the table and hands the status back, so a caller can clean up
// and return in one statement. Information mode uses it with a success status to drop its trial
// record; a null record is accepted.
uint32_t Fail(QM_CoreLogicalDevice* a, uint32_t status) {
    if (a != nullptr) {
        QM_FreeLogicalBitmap(a, 1);
        QM_FreeLogicalDevice(a, 0);
    }
    return status;
}

// Steps 20 to 25: every field of the new record.
uint32_t FillRecord(QM_CoreLogicalDevice* a, const QM_CoreCreateLogicalDevice& r, uint32_t number, uint64_t capacity,
                    uint32_t baseType, uint32_t level, uint32_t regionSize) {
    a->Capacity = capacity;
    a->Devices = r.FirstCount * r.SecondCount;
    a->DeviceType = r.RaidType;
    a->GenerationNumber = QM_LastCommittedGenerationNumber;
    // The requested id is kept only if it is not zero and does not clash with a known logical id;
    // otherwise a new one is generated and the caller gets no error.
    const uint64_t prefer = r.PreferDeviceID;
    a->ID.DeviceID = prefer != 0 && !QM_CheckConflictUid(prefer, QM_UID_LOGICAL) ? prefer
                                                                                 : QM_GenerateUid(QM_UID_LOGICAL);
    // The handle carries the slot number, so `number` must be the slot under which the record is
    // installed afterwards.
    a->ID.DeviceHandle = QM_Handle{static_cast<uint16_t>(number), 0, 0};
    a->InvalidateID = QM_CoreDeviceIdentifier{};
    a->pParentIdList[0] = QM_CoreID();
    a->ParentCount = 1;
    a->PreviousHandle = QM_Empty_ID.DeviceHandle;
    a->State = QM_LOGICAL_STATE_NORMAL;
    a->BaseType = baseType;
    a->TaskPriority = QM_RequestTaskPriority(r.TaskPriority);
    // Counts from 1: with two copies 1 and 2 are accepted, while 0, 3 or another layout gives 0,
    // meaning no preference.
    a->PreferReadElement = r.RaidType == QM_RAID10N && r.SecondCount > 1 && r.PreferReadElement >= 1 &&
                                   r.PreferReadElement <= r.SecondCount
                               ? r.PreferReadElement
                               : 0;
    a->SpareCount = 0;
    a->UpdateSelectFlags = QM_CORE_LOGICAL_UPDATE_SELECT;
    std::memcpy(a->DevicePrivate, r.DevicePrivate, sizeof a->DevicePrivate);
    a->Cache = r.CacheFlags;
    a->DistributedSpare = level;
    if (a->IsArrayRedundant()) {
        // The bitmap fields are emptied before QM_SetupLogicalBitmap fills them, so the setup
        // starts from a record without a bitmap. Arrays that are not redundant skip this block.
        a->pBitMap = nullptr;
        a->BitMapSectorCoverRange = 0;
        a->BitmapSize = 0;
        a->Attribute &= ~QM_CORE_LOGICAL_ATTRIBUTE_USE_BITMAP;
        QM_SetupLogicalBitmap(a, capacity);
    }
    // This value stands for arrays that start with a task. The branch without a task below sets it
    // back to 0.
    a->TransformProtectSize = regionSize;
    const uint32_t spares = r.SpareDeviceCount < kMaxSpares ? r.SpareDeviceCount : kMaxSpares;
    // The list is bounded twice, by the request's limit and by the room in the record. A disk that
    // is already a member or already listed as a spare is dropped silently, so SpareCount can end
    // below the requested count.
    for (uint32_t i = 0; i < spares && a->SpareCount < a->SpareListSize; i++) {
        const QM_CoreDeviceIdentifier& s = r.SpareDeviceList[i];
        if (QM_HandleAlreadyInRaidSet(a, s) || QM_HandleAlreadyInSpareList(a, s)) continue;
        a->pSpareIdList[a->SpareCount++] = s;
    }
    if (r.Flags & (QM_CREATE_HIDDEN | QM_CREATE_ZERO)) a->Attribute |= QM_CORE_LOGICAL_ATTRIBUTE_HIDDEN;

    if (r.Flags & QM_CREATE_ZERO) {
        a->TransformType = QM_TRANSFORM_CREATE_ZERO;
        // A return of 0 means the task's device could not be made. The record may be half built at
        // this point; the caller releases it together with any transform device it holds.
        if (QM_CreateTransformDevice(a, 0) == 0) return QM_STS_FAILURE;
    } else if ((r.Flags & QM_CREATE_INSTANTLY) || a->IsSimpleStripe() || r.RaidType == QM_VOLUME) {
        // Nothing has to run in the background here, so the task fields go to their idle values.
        // QM_CreateRaidArray tests TransformType for 0 to announce the array as complete at once.
        a->TransformFlags = 0;
        a->TransformProtectStart = 0;
        a->TransformProtectSize = 0;
        a->pStartDriver = QM_NullDriver;
        a->TransformType = 0;
        a->TransformState = 0;
        a->ActiveTransformState = 0;
        a->TransformLogicalDevice = nullptr;
        a->State = QM_LOGICAL_STATE_NORMAL;
        if ((r.Flags & QM_CREATE_INSTANTLY) && a->IsArrayRedundant())
            a->Attribute |= QM_CORE_LOGICAL_ATTRIBUTE_CREATED_INSTANTLY;
    } else {
        a->TransformType = QM_TRANSFORM_CREATE_REDUNDANCY;
        if (r.RaidType == QM_RAID50) a->Attribute |= QM_CORE_LOGICAL_ATTRIBUTE_SAFE_WRITE_ON;
        if (QM_CreateTransformDevice(a, 0) == 0) return QM_STS_FAILURE;
    }
    // Runs after the branches above because the task type and state must be settled before the
    // driver is set up.
    QM_SetupTransformDriver(a);
    return QM_STS_SUCCESS;
}

}  // namespace

const QM_ElementPlanMessages QM_CreatePlanMessages = {
    "QM_CreateRaidArray: Error, raid5 set greater than %d elements\n",
    "QM_CreateRaidArray: Error, second_count = %d, less than raid5 minimum element %d\n",
    "QM_CreateRaidArray: Error, raid0 set with only 1 element\n",
    "QM_CreateRaidArray: Error, raid1 set greater than %d elements\n",
};

// Turns a size in megabytes into the data size of one element, u, and with a built-in spare also
// into the protect level and the larger or smaller space v that QM_CreateRaidArray allocates
// instead of u. For the striped types `first` must not be zero, since it is a divisor.
QM_ElementPlan QM_PlanElementSize(uint32_t type, uint32_t first, uint32_t second, uint32_t flags, uint32_t requested,
                                  uint64_t size, const QM_ElementPlanMessages& say) {
    QM_ElementPlan p;
    if (size == 0) return p;
    const uint32_t automatic = flags & QM_CMD_FLAG_AUTO_PROTECT;
    bool spare = false;
    switch (type) {
        case QM_VOLUME:
            // A volume is not divided: u is the size of the whole volume, which is why the caller
            // does not multiply it by the number of data elements.
            p.u = size;
            break;
        case QM_RAID50:
            if (second > kMaxSetElements) {
                QM_CorePrintf(say.raid5TooLarge, kMaxSetElements);
                p.status = QMTL_STS_INVALID_PARAMETER;
                return p;
            }
            if (second < kRaid5MinElements) {
                QM_CorePrintf(say.raid5TooSmall, second, kRaid5MinElements);
                p.status = QMTL_STS_INVALID_PARAMETER;
                return p;
            }
            // One element of each set holds parity, so only second - 1 carry data. For 1000
            // megabytes on 2 sets of 4, u is 1000 / 6 rounded up to 167, and the six data elements
            // together give 1002.
            p.u = CeilDiv(size, uint64_t(first) * (second - 1));
            spare = second > 3;
            break;
        case QM_RAID10N:
            if (first == 1 && second == 1) {
                QM_CorePrintf(say.raid0Single);
                p.status = QMTL_STS_INVALID_PARAMETER;
                return p;
            }
            if (second > kMaxSetElements) {
                QM_CorePrintf(say.raid1TooLarge, kMaxSetElements);
                p.status = QMTL_STS_INVALID_PARAMETER;
                return p;
            }
            // Copies add no capacity, so only the number of sets divides the size: 1000 megabytes
            // over 3 sets gives 334 each, whether a set has one element or several.
            p.u = CeilDiv(size, first);
            spare = first > 2;
            break;
        default:
            p.u = size;
            break;
    }
    // Only RAID5 sets of more than 3 elements and mirrors or stripes of more than 2 sets get here
    // with spare set. If either factor or level comes out as 0, level and v keep their initial
    // values and no built-in spare is planned.
    if (spare) {
        const uint32_t factor = QM_CalculateBuildinFactor(type, first, second);
        const uint32_t level = QM_CalculateProtectLevel(type, automatic, first, second, factor, requested);
        if (factor != 0 && level != 0) {
            p.level = level;
            p.v = QM_CalculateBuildinSpaceSize(level, factor, p.u);
        }
    }
    return p;
}

QM_CoreCreateLogicalDevice& QM_CoreCreateLogicalDevice::operator=(const QM_WpGetCreateInfo& p) {
    RaidType = p.RaidType;
    DeviceCount = p.DeviceCount;
    SpareDeviceCount = p.SpareDeviceCount;
    CacheFlags = p.CacheFlags;
    Flags = p.Flags;
    SizeInMegabytes = p.SizeInMegabytes;
    PreferDeviceID = p.PreferDeviceID;
    FirstCount = p.FirstCount;
    SecondCount = p.SecondCount;
    DistributedSpare = p.DistributedSpare;
    PreferReadElement = p.PreferReadElement;
    TaskPriority = p.TaskPriority;
    std::memcpy(DevicePrivate, p.DevicePrivate, sizeof DevicePrivate);
    // Must follow the assignments of both counts above, because they say how many list entries are
    // converted.
    QM_LoadRequestLists(SpareDeviceList, p.SpareDeviceList, SpareDeviceCount, DeviceList, p.DeviceList, DeviceCount);
    return *this;
}

void QM_LoadRequestLists(QM_CoreDeviceIdentifier* spares, const QM_DeviceIdentifier_LE* storedSpares,
                         uint32_t spareCount, QM_CoreDeviceIdentifier* devices, const QM_DeviceIdentifier_LE* stored,
                         uint32_t deviceCount) {
    const uint32_t n = spareCount < kMaxSpares ? spareCount : kMaxSpares;
    // Walks all kMaxSpares places, not just the used ones, so spares from an earlier use of the
    // same object cannot remain behind the new list.
    for (uint32_t i = 0; i < kMaxSpares; i++) {
        spares[i] = QM_CoreDeviceIdentifier{};
        if (i < n) spares[i].Load(storedSpares[i]);
    }
    // Unlike the spares, this count is not capped here: the caller must make sure that both device
    // arrays hold deviceCount entries.
    for (uint32_t i = 0; i < deviceCount; i++) devices[i].Load(stored[i]);
}

// Works on the stored form of the request, so it can run before the lists are converted. The
// product is taken in 64 bits to keep it from wrapping. More devices than the layout needs are
// accepted, and zero counts pass here but are refused by QM_CreateRaidArray.
uint32_t QM_CheckCreateRequest(const QM_WpGetCreateInfo& r) {
    const bool layout = r.RaidType == QM_RAID50 || r.RaidType == QM_RAID10N || r.RaidType == QM_VOLUME;
    if (!layout || r.FirstCount > QM_MAX_LOGICAL_DEVICES || r.SecondCount > 64 ||
        uint64_t(r.DeviceCount) < uint64_t(r.FirstCount) * r.SecondCount)
        return QMTL_STS_INVALID_PARAMETER;
    return QM_STS_SUCCESS;
}

// Entries with id 0 are ignored, so several empty places in a list do not count as duplicates of
// each other.
bool QM_CheckDuplicateDevice(const QM_CoreDeviceIdentifier* list, uint32_t count) {
    // By the 64-bit id alone: one disk named under two handles is still one disk.
    for (uint32_t i = 0; i < count; i++)
        for (uint32_t j = 0; j < count; j++)
            if (i != j && list[i].DeviceID != 0 && list[i].DeviceID == list[j].DeviceID) return true;
    return false;
}

// Looks at all DeviceCount entries, so a duplicate among surplus disks beyond FirstCount *
// SecondCount also refuses the request.
bool QM_CheckDuplicateDevice(const QM_CoreCreateLogicalDevice* r) { return QM_CheckDuplicateDevice(r->DeviceList, r->DeviceCount); }

uint32_t QM_CreateRaidArray(QM_CoreCreateLogicalDevice* r, uint16_t* number, QM_WpGetCreateInfo* reply) {
    const bool info = (r->Flags & QM_CREATE_GET_INFO) != 0;
    // Cleared before the first check, so a request refused at any later point reports size 0.
    if (reply != nullptr) reply->SizeInMegabytes = 0;
    // The number is only looked up, not reserved; the slot is taken when the record is stored near
    // the end. A full table refuses information requests too.
    const uint32_t slot = QM_NextAvailableLogicalNumber();
    if (slot >= QM_MAX_LOGICAL_DEVICES) return QM_STS_NO_RESOURCE_AVAILABLE;
    if ((r->Flags & QM_CREATE_ZERO) && (r->Flags & QM_CREATE_INSTANTLY)) return QMTL_STS_INVALID_PARAMETER;
    if (r->RaidType != QM_RAID50 && r->RaidType != QM_RAID10N && r->RaidType != QM_VOLUME)
        return QMTL_STS_INVALID_PARAMETER;
    if (r->FirstCount > QM_MAX_LOGICAL_DEVICES || r->SecondCount > 64 ||
        uint64_t(r->DeviceCount) < uint64_t(r->FirstCount) * r->SecondCount)
        return QMTL_STS_INVALID_PARAMETER;

    // A level above the limit is accepted only together with the automatic flag.
    if (r->DistributedSpare > QM_MAX_BUILDIN_SPARE && !(r->Flags & QM_CMD_FLAG_AUTO_PROTECT)) {
        QM_CorePrintf("QM_CreateRaidArray: Error, invalid protect level %d\n", QM_MAX_BUILDIN_SPARE);
        return QMTL_STS_INVALID_PARAMETER;
    }
    if (r->FirstCount == 0 || r->SecondCount == 0) {
        QM_CorePrintf("QM_CreateRaidArray: Error, first_count = %d, second_count = %d\n", r->FirstCount,
                      r->SecondCount);
        return QMTL_STS_INVALID_PARAMETER;
    }
    // In information mode the largest size replaces the requested one, and the normal path then
    // runs as a trial up to the placing of elements.
    const uint64_t size = info ? LargestSize(*r) : uint64_t(r->SizeInMegabytes);
    const QM_ElementPlan plan =
        QM_PlanElementSize(r->RaidType, r->FirstCount, r->SecondCount, r->Flags, r->DistributedSpare, size,
                           QM_CreatePlanMessages);
    if (plan.status != QM_STS_SUCCESS) return plan.status;
    // Also reached when the size is 0, for example when information mode finds no usable space.
    if (plan.u == 0) {
        QM_CorePrintf("QM_CreateRaidArray: Error - segment size less than 1 M\n");
        return QMTL_STS_INVALID_PARAMETER;
    }
    const uint32_t level = plan.level > QM_MAX_BUILDIN_SPARE ? QM_MAX_BUILDIN_SPARE : plan.level;
    if (QM_CheckDuplicateDevice(r)) {
        QM_CorePrintf("QM_CreateRaidArray: Error - Duplicate devices\n");
        return QM_STS_DUPLICATE_DEVICES;
    }
    const uint32_t baseType = QM_GetBaseType(r->RaidType, r->SecondCount);
    if (baseType == QM_UNKNOWN_BASE_TYPE) {
        QM_CorePrintf("QM_CreateRaidArray: unknown base_type\n");
        return QMTL_STS_INVALID_PARAMETER;
    }
    const bool volume = r->RaidType == QM_VOLUME;
    const uint32_t dataElements = QM_SecondElementCount(r->RaidType, r->SecondCount) * r->FirstCount;
    const uint64_t dataSize = plan.u * kMegabyte;
    // Space to reserve per element, in sectors: without a built-in spare, 1000 megabytes become
    // 2048000 + 20480 = 2068480. With one, v takes the place of u.
    const uint64_t allocation = (level != 0 ? plan.v * kMegabyte : dataSize) + kHeader;
    // Uses the rounded element size, so the array can be slightly larger than asked for.
    const uint64_t capacity = volume ? dataSize : dataSize * dataElements;
    const uint32_t regionSize = volume ? kRegionSectors : kRegionSectors * dataElements;

    QM_CoreLogicalDevice* a = QM_AllocLogicalDevice(r->FirstCount, r->SecondCount, 1, 0);
    if (a == nullptr) return QM_STS_NO_MEMORY_AVAILABLE;
    uint32_t members = 0;
    uint64_t total = 0;
    uint32_t status = PlaceElements(a, *r, dataSize, allocation, capacity, &members, &total);
    if (volume && status == QM_STS_SUCCESS) {
        // PlaceElements reports no space error for a volume, so a shortage shows only here, in the
        // data of all members together.
        if (total < capacity) {
            QM_CorePrintf("QM_CreateRaidArray: not enough free space: required: %Lx, available: %Lx\n",
                          static_cast<unsigned long long>(capacity), static_cast<unsigned long long>(total));
            return Fail(a, QM_STS_NO_SPACE_AVAILABLE);
        }
        // Some disks gave nothing, so the record is rebuilt without them. The request's counts are
        // changed to match, because FillRecord and the information reply read them from there.
        if (members < r->FirstCount) {
            QM_CoreLogicalDevice* v = CompactVolume(a, members);
            // The old record goes before v is tested, so it is released exactly once whether or
            // not the new one could be allocated.
            Fail(a, 0);
            if (v == nullptr) return QM_STS_NO_MEMORY_AVAILABLE;
            a = v;
            r->FirstCount = members;
            r->SecondCount = 1;
            r->DeviceCount = members;
        }
    }
    if (status != QM_STS_SUCCESS) return Fail(a, status);

    // Everything up to here was a trial: the reply receives the size and the layout that was
    // actually placed, and the record is dropped without entering the table.
    if (info) {
        if (reply != nullptr) {
            reply->SizeInMegabytes = size;
            reply->FirstCount = r->FirstCount;
            reply->SecondCount = r->SecondCount;
            reply->RaidType = r->RaidType;
            reply->DeviceCount = r->DeviceCount;
        }
        return Fail(a, QM_STS_SUCCESS);
    }

    status = FillRecord(a, *r, slot, capacity, baseType, level, regionSize);
    // An array that would not pass as valid never enters the table.
    if (status == QM_STS_SUCCESS && !a->IsArrayValid()) status = QM_STS_FAILURE;
    // Nor one the disks could not store.
    if (status == QM_STS_SUCCESS && !QM_ConfigChangeFits(QM_StoredArrayBytes(a), 0, "QM_CreateRaidArray"))
        status = QM_STS_IO_SIZE_TOO_LARGE;
    if (status != QM_STS_SUCCESS) {
        // FillRecord may already have attached a transform device. It is released first and the
        // pointer cleared, so the record no longer refers to it when Fail releases the record
        // itself.
        if (a->TransformLogicalDevice) {
            QM_FreeLogicalDevice(a->TransformLogicalDevice.get(), 1);
            a->TransformLogicalDevice = nullptr;
        }
        return Fail(a, status);
    }
    // From here on other code can find the array, so this comes after every step that can fail.
    // The driver update looks at the slot and therefore has to follow.
    QM_CoreLogicalDeviceArray[slot] = a;
    QM_ConfigUpdateDriver(slot);
    // An array that needs no task is complete now.
    if (a->TransformType == 0 && QM_pInitStruct != nullptr)
        QM_AddUserMessage(QM_pInitStruct->CoreState, kMsgCreateCompleted, slot);
    if (number != nullptr) *number = static_cast<uint16_t>(slot);
    return QM_STS_SUCCESS;
}
