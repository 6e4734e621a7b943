// Element extents on disks and the size arithmetic of arrays and built-in spares.
#include "qm_mgmt_space.h"

#include "qm_configbuild.h"

// Finds room for array elements on disks and works out how much an array can hold. The allocation
// calls build a map of the disk's used extents, ask it once and drop it, so the map itself keeps
// no reservation between calls. The size functions build on each other: the geometry gives a spare
// factor, the factor limits the protection level, and the level decides how much of an element
// remains for data. An array is taken as firstCount sets of secondCount elements. This variable is
// the members per spare level in automatic mode.
uint32_t QM_AutoProtectSpareFactor = 8;

namespace {

constexpr uint64_t kHeader = QM_TRANSFORM_SECTORS;  // 20480: logs and bitmap in front of the data
constexpr uint32_t kSnapUpOffset = QM_ELEMENT_SNAP_UP_SECTORS;

uint64_t Min(uint64_t a, uint64_t b) { return a < b ? a : b; }
uint64_t Max(uint64_t a, uint64_t b) { return a > b ? a : b; }
// Rounds up: 10 by 4 gives 13 / 4 = 3. The divisor must not be 0, which the callers test first.
uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// A fresh extent map of the disk; the map is dropped again after the one take.
template <typename Take>
QM_Space WithSpace(const QM_CoreDeviceIdentifier& disk, Take take) {
    QM_Device_Space space(&disk);
    space.BuildUsedList();
    return take(space);
}

}  // namespace

// ---- one disk ----------------------------------------------------------------------------------

QM_Space QM_AllocateMaxSpace(const QM_CoreDeviceIdentifier& disk) {
    return WithSpace(disk, [](QM_Device_Space& s) { return s.GetMaxFreeSpace(); });
}

// The start is meant to be the end of an extent already in use; QM_GetMinMaxSpace adds the free
// size found there to that extent's own size.
QM_Space QM_AllocateMaxAppendSpace(const QM_CoreDeviceIdentifier& disk, uint64_t start) {
    return WithSpace(disk, [start](QM_Device_Space& s) { return s.GetMaxFreeSpace(start); });
}

QM_Space QM_AllocateSpace(const QM_CoreDeviceIdentifier& disk, uint64_t size) {
    return WithSpace(disk, [size](QM_Device_Space& s) { return s.GetFreeSpace(size); });
}

QM_Space QM_AllocateSpace(const QM_CoreDeviceIdentifier& disk, uint64_t start, uint64_t size) {
    return WithSpace(disk, [start, size](QM_Device_Space& s) { return s.GetFreeSpace(start, size); });
}

// For types other than a volume a shortfall stays an empty space, which the caller has to test.
QM_Space QM_AllocateSpace(const QM_CoreDeviceIdentifier& disk, uint64_t size, QM_LogicalDeviceTypes type) {
    const QM_Space got = QM_AllocateSpace(disk, size);
    // A volume takes what a member offers and spreads over more members.
    if (got.IsEmpty() && type == QM_VOLUME) return QM_AllocateMaxSpace(disk);
    return got;
}

QM_Space QM_AllocateLogicalElementSpace(const QM_CoreDeviceIdentifier& disk, QM_CoreLogicalElement* element,
                                        uint64_t allocation, uint64_t dataSize, uint32_t snapMode,
                                        QM_LogicalDeviceTypes type) {
    const QM_Space got = QM_AllocateSpace(disk, allocation, type);
    // An extent of 20480 sectors or less has no room left for data. The element is not touched in
    // that case, so a caller can try another disk with it.
    if (got.Size <= kHeader) return {0, 0};
    element->ID = disk;
    element->AllocatedSpace = got;
    element->Flags |= QM_CORE_LOG_ELEMENT_USE_NEW_SPACE;
    // The element's data starts behind the reserved front part, whose length depends on the snap
    // mode.
    element->UserDataSpace.SectorOffset =
        got.SectorOffset + (snapMode == QM_CORE_TRANSFORM_ELEMENT_SNAP_UP ? kSnapUpOffset : kHeader);
    // A volume may have been given less than it asked for, so its data size follows the actual
    // extent: 100000 sectors leave 79520. Other types keep the size the caller worked out.
    element->UserDataSpace.Size = type == QM_VOLUME ? got.Size - kHeader : dataSize;
    return got;
}

// ---- a set of disks ---------------------------------------------------------------------------

QM_CoreLogicalElement* QM_FindElement(const QM_CoreLogicalDevice* array, QM_CoreDeviceIdentifier disk) {
    // An array without an element table counts as one that does not hold the disk.
    if (array == nullptr || !array->pRaidSetTable) return nullptr;
    for (uint32_t s = 0; s < array->FirstCount; s++)
        for (uint32_t e = 0; e < array->SecondCount; e++) {
            QM_CoreLogicalElement* el = array->Element(s, e);
            if (QM_SameIdentity(el->ID, disk)) return el;
        }
    return nullptr;
}

// Visits each position of the geometry once and gathers minima, maxima and volume totals. With a
// source array, elements marked as protected may also grow in place, so they are measured both by
// fresh space and by what lies behind their present extent.
void QM_GetMinMaxSpace(const QM_CoreLogicalDevice* source, const QM_CoreLogicalDevice* target,
                       const QM_CoreDeviceIdentifier* list, QM_MinMaxSpace* r, uint32_t firstCount,
                       uint32_t secondCount, uint32_t /*deviceCount*/, uint32_t type) {
    *r = QM_MinMaxSpace{};
    bool first = true, firstProtected = true;
    for (uint32_t i = 0; i < firstCount; i++)
        for (uint32_t j = 0; j < secondCount; j++) {
            const QM_CoreLogicalElement* te = target != nullptr ? target->Element(i, j) : nullptr;
            // The target's table has precedence over the list. The list is read set by set: with
            // secondCount 4, position i = 1, j = 2 is entry 6.
            const QM_CoreDeviceIdentifier disk = te != nullptr ? te->ID : list[i * secondCount + j];
            const QM_Space m = QM_AllocateMaxSpace(disk);
            const uint64_t b = m.Size;
            // The first disk seeds both bounds, since a minimum started from the zeroed result
            // would stay 0.
            r->MaxFreeSpace = first ? b : Max(r->MaxFreeSpace, b);
            r->MinFreeSpace = first ? b : Min(r->MinFreeSpace, b);
            // Volume members may differ in size, so their room is summed disk by disk, less the
            // reserved front part of each.
            if (type == QM_VOLUME && b > kHeader) r->VolumeFreeSpace += b - kHeader;
            QM_Space best = m;
            const bool isProtected = source != nullptr && te != nullptr &&
                                     (te->Flags & QM_CORE_LOG_ELEMENT_TRANSFORM_PROTECTED) != 0;
            if (isProtected) {
                const QM_CoreLogicalElement* e = QM_FindElement(source, disk);
                const QM_Space present = e != nullptr ? e->AllocatedSpace : QM_Space{0, 0};
                QM_Space append{0, 0};
                if (e != nullptr) {
                    // Growth in place is the present extent plus the free space right behind it:
                    // 1000 sectors with 300 free after them count as 1300. A disk the source does
                    // not hold keeps 0.
                    append = QM_AllocateMaxAppendSpace(disk, present.End());
                    append.Size += present.Size;
                }
                if (append.Size > best.Size) best = append;
                r->MaxAppendSpace = Max(r->MaxAppendSpace, append.Size);
                r->MinAppendSpace = firstProtected ? append.Size : Min(r->MinAppendSpace, append.Size);
                firstProtected = false;
                // A volume can use whichever is larger, a fresh extent or the grown one, so the
                // total takes the better of the two.
                const uint64_t larger = Max(b, append.Size);
                if (type == QM_VOLUME && larger > kHeader) r->VolumeAppendSpace += larger - kHeader;
                if (present.Size > best.Size) best = present;
            } else if (type == QM_VOLUME) {
                if (b > kHeader) r->VolumeAppendSpace += b - kHeader;
            } else {
                r->MinAppendSpace = Min(r->MinAppendSpace, b);
            }
            r->MaxElementSpace = first ? best.Size : Max(r->MaxElementSpace, best.Size);
            r->MinElementSpace = first ? best.Size : Min(r->MinElementSpace, best.Size);
            first = false;
        }
}

// ---- geometry ----------------------------------------------------------------------------------

uint32_t QM_SecondElementCount(uint32_t type, uint32_t secondCount) {
    // Counts the elements of a set that add capacity: a RAID50 set of 5 gives 4, a mirror set of 3
    // gives 1. A result of 0 makes the array sizes below 0 as well.
    switch (type) {
        case QM_RAID50:
            // A set without elements has no parity to take away.
            return secondCount != 0 ? secondCount - 1 : 0;
        case QM_RAID10N:
        case QM_VOLUME:
        case QM_LEGACY_DEVICE:
            return 1;
        default:
            return secondCount;
    }
}

uint32_t QM_GetBaseType(uint32_t type, uint32_t secondCount) {
    // The element count matters too: a RAID50 set needs at least 3, and a mirror set with a single
    // element is treated as a plain volume.
    switch (type) {
        case QM_RAID50:
            return secondCount > 2 ? QM_SIMPLE_RAID5 : QM_UNKNOWN_BASE_TYPE;
        case QM_RAID10N:
            return secondCount >= 2 ? QM_SIMPLE_RAID1N : secondCount == 1 ? QM_SIMPLE_VOLUME : QM_UNKNOWN_BASE_TYPE;
        case QM_VOLUME:
        case QM_RAW_DEVICE:
        case QM_LEGACY_DEVICE:
            return QM_SIMPLE_VOLUME;
        default:
            return QM_UNKNOWN_BASE_TYPE;
    }
}

// ---- built-in spares ---------------------------------------------------------------------------

uint32_t QM_CalculateBuildinFactor(uint32_t type, uint32_t firstCount, uint32_t secondCount) {
    // The factor is what remains beside the spare: a RAID50 set of 5 gives 3, after parity and one
    // spare, and 4 mirror sets give 3. Too small a geometry gives 0, meaning no built-in spare.
    uint32_t factor = 0;
    if (type == QM_RAID50 && secondCount > 3)
        factor = secondCount - 2;
    else if (type == QM_RAID10N && secondCount > 1 && firstCount > 2)
        factor = firstCount - 1;
    return factor < QM_MIN_BUILDIN_SPARE_FACTOR ? 0 : factor;
}

uint32_t QM_CalculateProtectLevel(uint32_t type, uint32_t automatic, uint32_t firstCount, uint32_t secondCount,
                                  uint32_t factor, uint32_t requested) {
    if (factor < QM_MIN_BUILDIN_SPARE_FACTOR) return 0;
    if (type != QM_RAID50 && type != QM_RAID10N) return requested < factor ? requested : factor;
    // RAID5 sets spread the spare over their members, mirror arrays over their sets.
    const uint32_t members = type == QM_RAID50 ? secondCount : firstCount;
    const uint32_t perLevel = type == QM_RAID50 ? 4 : 3;
    uint32_t level = requested;
    // Automatic mode ignores the requested level. At 8 members per level, 5 members get 1, 16 get
    // 2 and a single one gets 0.
    if (automatic != 0) {
        const uint32_t per = QM_AutoProtectSpareFactor != 0 ? QM_AutoProtectSpareFactor : 1;
        level = members < 2 ? 0 : members / per == 0 ? 1 : members / per;
    }
    // Three limits follow, and the lowest wins. A RAID5 set of 7 asking for 2 levels gets 7 / 4 =
    // 1.
    if (level > members / perLevel) level = members / perLevel;
    if (level > 2) level = 2;
    if (level > factor) level = factor;
    return level;
}

// Grows a data size by the share the spare needs. With factor 3, a size of 300 becomes 400 at
// level 1, and at level 2 another half is added, giving 600.
uint64_t QM_CalculateBuildinSpaceSize(uint32_t level, uint32_t factor, uint64_t size) {
    const uint32_t n = level < factor ? level : factor;
    uint32_t k = factor;
    for (uint32_t step = 0; step < n; step++, k--)
        if (k != 0) size += CeilDiv(size, k);
    return size;
}

uint64_t QM_ReverseCalculateBuildinSpaceSize(uint32_t level, uint32_t factor, uint64_t size) {
    const uint32_t n = level < factor ? level : factor;
    // Undoes the growth in the opposite order. Level 2 with factor 3 starts at 3: 600 loses 200,
    // then 400 loses a quarter, leaving 300. The level is capped at the factor first, so the
    // subtraction cannot wrap.
    uint32_t i = factor - n + 2;
    for (uint32_t step = 0; step < n; step++, i++)
        if (i != 0) size -= CeilDiv(size, i);
    return size;
}

// ---- sizes -------------------------------------------------------------------------------------

uint64_t QM_CalculateStartSegmentMegabyteSize(uint32_t type, uint32_t firstCount, uint32_t secondCount,
                                              uint32_t automatic, uint32_t requested, uint64_t elementSize) {
    uint64_t result = 0;
    uint32_t level = 0;
    if ((type == QM_RAID50 && secondCount >= 4) || (type == QM_RAID10N && firstCount >= 3)) {
        // The element size includes the spare's share, so that share is taken off here: 400 at
        // factor 3 and level 1 leaves 300 for data.
        const uint32_t factor = QM_CalculateBuildinFactor(type, firstCount, secondCount);
        level = QM_CalculateProtectLevel(type, automatic, firstCount, secondCount, factor, requested);
        result = QM_ReverseCalculateBuildinSpaceSize(level, factor, elementSize);
    } else if (type == QM_RAID50 || type == QM_RAID10N) {
        level = requested;
        result = elementSize;
    }
    // A built-in spare the geometry cannot carry yields no size.
    if (requested == 1 && level == 0) return 0;
    return result;
}

uint64_t QM_AlignArraySize(uint32_t type, uint32_t firstCount, uint32_t secondCount, uint64_t size) {
    // Sizes are cut down to a multiple of the data elements across the sets. With 3 RAID50 sets of
    // 5 the unit is 12, so 100 becomes 96; a unit of 0 yields 0 instead of a division by zero.
    const uint64_t unit = uint64_t(firstCount) * QM_SecondElementCount(type, secondCount);
    return unit == 0 ? 0 : size / unit * unit;
}

uint64_t QM_MaxArraySize(uint32_t type, uint32_t firstCount, uint32_t secondCount, uint32_t automatic,
                         uint32_t requested, uint64_t elementSize) {
    // Data elements over all sets times the usable part of one: 2 RAID50 sets of 5 without a spare
    // hold 8 element sizes.
    return uint64_t(firstCount) * QM_SecondElementCount(type, secondCount) *
           QM_CalculateStartSegmentMegabyteSize(type, firstCount, secondCount, automatic, requested, elementSize);
}
