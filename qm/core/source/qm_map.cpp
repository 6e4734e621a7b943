// Logical-to-physical mapping of every array type.
#include "qm_map.h"

#include "qm_drivertable.h"
#include "qm_performio.h"

namespace {

// Masks an array's Cache before it is ORed into a block's Flags, so no other Cache bit gets in.
// Because it is an OR, a cache bit the caller has already set stays set even if the array does not
// ask for it.
constexpr uint32_t kCacheBits = QM_LD_CACHE_READ | QM_LD_CACHE_WRITE;

// The mask strips the handle bits that are not part of the slot number, so a handle can be passed
// in as it stands. An empty slot gives null, which the callers test for.
QM_CoreLogicalDevice* Slot(uint32_t handle) { return QM_CoreLogicalDeviceArray[handle & QM_LOGICAL_SLOT_MASK]; }

uint32_t CopyIndex(const QM_CoreIoc* block) { return block->CoreFlags & QM_COREFLAG_INDEX_MASK; }

bool IsMissing(const QM_CoreLogicalElement* e) {
    return QM_HandleWord(e->ID.DeviceHandle) == 0 || e->ID.DeviceID == 0;
}

// Result of a map onto element e: 0 usable, 1 missing or failed.
uint32_t ElementResult(const QM_CoreLogicalElement* e) {
    return (IsMissing(e) || (e->Flags & QM_ELEMENT_UNUSABLE) != 0) ? 1 : 0;
}

// Replaces only the physical side of the block. LogicalSector and LogicalDevHandle stay as they
// were, so the same block can be mapped again. The maps call this before they judge the element,
// so a block is pointed at its member even when the result is 1.
void Point(QM_CoreIoc* block, const QM_CoreLogicalElement* e, uint64_t physical) {
    block->DevHandle = e->ID.DeviceHandle;
    block->SectorStart = physical;
}

// Physical sector of an element area or of the user data at `dataOffset`.  The data log holds
// one row: each element's chunk of it, a sector at its place in the chunk.
uint64_t AreaSector(const QM_CoreLogicalElement* e, const QM_CoreIoc* block, uint64_t dataOffset) {
    // The bitmap area is not handled here, so a caller must branch on it first. If both log flags
    // are set, the transform log wins.
    if (block->CoreFlags & QM_COREFLAG_TRANSFORM_LOG_AREA)
        return e->AllocatedSpace.SectorOffset + QM_ELEMENT_TRANSFORM_LOG_OFFSET;
    if (block->CoreFlags & QM_COREFLAG_DATA_LOG_AREA)
        return e->AllocatedSpace.SectorOffset + QM_ELEMENT_DATA_LOG_OFFSET + dataOffset % QM_CHUNK_SECTORS;
    return e->UserDataSpace.SectorOffset + dataOffset;
}

// A write that reaches a member which is offline but not yet marked failed reports the
// drive error now, so the array's state is committed before data is lost.
uint32_t ResultWithWriteRule(QM_CoreIoc* block, const QM_CoreLogicalElement* e) {
    // The missing test comes first because an element without a device has no drive to report.
    // Either failed flag also silences the signal, so a failure that is already recorded is not
    // raised again.
    if ((block->Flags & QM_IOC_WRITE) && !IsMissing(e) && (e->Flags & QM_CORE_LOG_ELEMENT_DEVICE_OFFLINE) &&
        !(e->Flags & (QM_CORE_LOG_ELEMENT_DEVICE_FAILED | QM_CORE_LOG_ELEMENT_DEVICE_FAILED_IN_MEM_ONLY)))
        QM_SignalDriveError(block);
    // Evaluated after the signal, so any flag change made while the error is reported counts in
    // the result.
    return ElementResult(e);
}

// Data sectors of one raid set's row in a parity-set array.
uint32_t ParityDataWidth(uint32_t secondCount) {
    // With fewer than three elements there is no rotating parity and a row holds one chunk per
    // set, which a pair stores twice. From three on, one element per row is parity, so four
    // elements give three chunks of data.
    return secondCount < 3 ? QM_CHUNK_SECTORS : (secondCount - 1) * QM_CHUNK_SECTORS;
}

// Guards the divisions by FirstCount and the modulo by SecondCount, as well as access to
// Element(0, 0). Run it before any row arithmetic.
bool BadGeometry(const QM_CoreLogicalDevice* a) { return a->FirstCount == 0 || a->SecondCount == 0; }

uint32_t MapRaid50(QM_CoreLogicalDevice* a, QM_CoreIoc* block) {
    block->Flags |= a->Cache & kCacheBits;
    if (BadGeometry(a)) return 1;
    const QM_CoreLogicalElement* e;
    // The bitmap has one place for the whole array, on the first element, so LogicalSector plays
    // no part in this branch.
    if (block->CoreFlags & QM_COREFLAG_BITMAP_AREA) {
        e = a->Element(0, 0);
        Point(block, e, e->AllocatedSpace.SectorOffset + QM_ELEMENT_BITMAP_OFFSET);
    } else {
        const uint64_t ls = block->LogicalSector;
        const uint32_t s = a->SecondCount;
        const uint32_t d = ParityDataWidth(s);
        const uint32_t r = a->FirstCount * d;
        const uint64_t row = ls / r;
        const uint32_t inRow = static_cast<uint32_t>(ls % r);
        const uint32_t set = inRow / d;
        const uint32_t chunk = (inRow % d) / QM_CHUNK_SECTORS;
        uint32_t element = 0;
        if (s >= 3) {
            // Parity moves one element further with each row, and data chunks at or past it shift
            // up by one. Taking a chunk as 128 sectors, with two sets of four elements, d is 384
            // and r is 768. Sector 1000 is in row 1, set 0, chunk 1; parity is element 1, so the
            // data is on element 2.
            const uint32_t parity = static_cast<uint32_t>(row % s);
            element = chunk >= parity ? chunk + 1 : chunk;
            // The parity bit in the handle redirects the request from the data chunk to the parity
            // chunk of the same row. The physical offset is the same for both, since it depends
            // only on the row and the place in the chunk.
            if (block->LogicalDevHandle.Internal & QM_LOGICAL_HANDLE_PARITY) element = parity;
        } else if (s == 2) {
            // A pair is a mirror: index 0 selects the first copy and every other index the second.
            element = CopyIndex(block) != 0 ? 1 : 0;
        }
        e = a->Element(set, element);
        // Each element holds one chunk per row, so the row number times the chunk size gives the
        // offset on the member. In the example with sector 1000 this is 1 * 128 + 104 = 232.
        Point(block, e, AreaSector(e, block, row * QM_CHUNK_SECTORS + ls % QM_CHUNK_SECTORS));
    }
    return ResultWithWriteRule(block, e);
}

}  // namespace

uint32_t QM_UnusableMembersAt(const QM_CoreLogicalDevice* a, uint64_t sector) {
    // Only parity sets of three or more elements are counted. A result of 0 for any other array
    // therefore says nothing about the state of its members.
    if (a == nullptr || BadGeometry(a) || a->DeviceType != QM_RAID50 || a->SecondCount < 3) return 0;
    const uint32_t d = ParityDataWidth(a->SecondCount);
    // The product is widened to 64 bits before the modulo. All sectors of one set's share of a row
    // give the same set, so any of them may be passed.
    const uint32_t set = static_cast<uint32_t>(sector % (uint64_t{a->FirstCount} * d) / d);
    uint32_t unusable = 0;
    for (uint32_t e = 0; e < a->SecondCount; e++) unusable += ElementResult(a->Element(set, e));
    return unusable;
}

namespace {

uint32_t MapRaid10N(QM_CoreLogicalDevice* a, QM_CoreIoc* block) {
    block->Flags |= a->Cache & kCacheBits;
    if (BadGeometry(a)) return 1;
    const QM_CoreLogicalElement* e;
    if (block->CoreFlags & QM_COREFLAG_BITMAP_AREA) {
        e = a->Element(0, 0);
        Point(block, e, e->AllocatedSpace.SectorOffset + QM_ELEMENT_BITMAP_OFFSET);
    } else {
        const uint64_t ls = block->LogicalSector;
        const uint32_t r = a->FirstCount * QM_CHUNK_SECTORS;
        const uint64_t row = ls / r;
        const uint32_t set = static_cast<uint32_t>(ls % r) / QM_CHUNK_SECTORS;
        const uint32_t copy = CopyIndex(block);
        // An index beyond the number of copies falls back to copy 0, which keeps the access inside
        // the set. With two copies, index 3 maps to element 0.
        e = a->Element(set, copy < a->SecondCount ? copy : 0);
        Point(block, e, AreaSector(e, block, row * QM_CHUNK_SECTORS + ls % QM_CHUNK_SECTORS));
    }
    // The early drive error applies only where another copy exists. An array with one copy just
    // reports the element's result.
    return a->SecondCount > 1 ? ResultWithWriteRule(block, e) : ElementResult(e);
}

// Members of a concatenation: element 0 of each of the first Devices sets.
uint32_t VolumeMembers(const QM_CoreLogicalDevice* a) {
    return a->Devices < a->FirstCount ? a->Devices : a->FirstCount;
}

// The member of a concatenation that holds `ls`, with the sectors before it; -1 none.
int32_t VolumeWalk(const QM_CoreLogicalDevice* a, uint64_t ls, uint64_t* before) {
    uint64_t end = 0;
    const uint32_t n = VolumeMembers(a);
    for (uint32_t i = 0; i < n; i++) {
        const uint64_t start = end;
        end += a->Element(i, 0)->UserDataSpace.Size;
        if (end > ls) {
            *before = start;
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

// The volume walk shared by volumes and raw devices; `none` is the result when the array
// has no member.
uint32_t MapConcatenation(QM_CoreLogicalDevice* a, QM_CoreIoc* block, uint32_t none) {
    // On this path the block keeps the DevHandle and SectorStart it came with, whichever result
    // the caller asked for.
    if (a->Devices == 0 || a->FirstCount == 0) return none;
    const uint64_t ls = block->LogicalSector;
    if (a->Devices == 1) {
        const QM_CoreLogicalElement* e = a->Element(0, 0);
        Point(block, e, e->UserDataSpace.SectorOffset + ls);
        return ElementResult(e);
    }
    uint64_t before = 0;
    const int32_t member = VolumeWalk(a, ls, &before);
    if (member < 0) return 1;
    const QM_CoreLogicalElement* e = a->Element(static_cast<uint32_t>(member), 0);
    Point(block, e, e->UserDataSpace.SectorOffset + (ls - before));
    return ElementResult(e);
}

uint32_t MapVolume(QM_CoreLogicalDevice* a, QM_CoreIoc* block) {
    const uint32_t areas = QM_COREFLAG_BITMAP_AREA | QM_COREFLAG_TRANSFORM_LOG_AREA | QM_COREFLAG_DATA_LOG_AREA;
    // Areas are looked up before the concatenation walk because they lie in the allocated space of
    // the first element, outside the user data that the walk measures. The bitmap flag takes
    // precedence over the two log flags.
    if ((block->CoreFlags & areas) != 0 && a->FirstCount != 0) {
        const QM_CoreLogicalElement* e = a->Element(0, 0);
        uint64_t sector = e->AllocatedSpace.SectorOffset;
        if (block->CoreFlags & QM_COREFLAG_BITMAP_AREA)
            sector += QM_ELEMENT_BITMAP_OFFSET;
        else if (block->CoreFlags & QM_COREFLAG_TRANSFORM_LOG_AREA)
            sector += QM_ELEMENT_TRANSFORM_LOG_OFFSET;
        else
            sector += QM_ELEMENT_DATA_LOG_OFFSET;
        Point(block, e, sector);
        return ElementResult(e);
    }
    return MapConcatenation(a, block, 1);
}

uint32_t MapRawDev(QM_CoreLogicalDevice* a, QM_CoreIoc* block) { return MapConcatenation(a, block, 0); }

uint32_t MapLegacyDev(QM_CoreLogicalDevice* a, QM_CoreIoc* block) {
    if (BadGeometry(a)) return 1;
    const QM_CoreLogicalElement* e = a->Element(0, 0);
    Point(block, e, e->UserDataSpace.SectorOffset + block->LogicalSector);
    return ElementResult(e);
}

using DeviceMap = uint32_t (*)(QM_CoreLogicalDevice*, QM_CoreIoc*);

// Pairs a public map function, which finds its device through the block, with the body that is
// handed the device. QM_MapWithDevice searches this table, so a new layout needs an entry here;
// without one the device given by the caller is ignored in favour of the block's handle.
struct LayoutMap {
    QM_MapFunc* map;
    DeviceMap withDevice;
};
constexpr LayoutMap kLayoutMaps[] = {
    {QM_Raid50LogicalToPhysical, MapRaid50},   {QM_Raid10NLogicalToPhysical, MapRaid10N},
    {QM_VolumeLogicalToPhysical, MapVolume},   {QM_RawDevLogicalToPhysical, MapRawDev},
    {QM_LegacyDevLogicalToPhysical, MapLegacyDev},
};

// The layout map of an array's own type (what the map binding installs).
QM_MapFunc* LayoutMapOfType(const QM_CoreLogicalDevice* a) {
    switch (a->DeviceType) {
    case QM_RAID50: return QM_Raid50LogicalToPhysical;
    case QM_RAID10N: return QM_Raid10NLogicalToPhysical;
    case QM_RAW_DEVICE: return QM_RawDevLogicalToPhysical;
    case QM_LEGACY_DEVICE: return QM_LegacyDevLogicalToPhysical;
    default: return QM_VolumeLogicalToPhysical;
    }
}

}  // namespace

QM_RowPlace QM_RowPlaceOf(const QM_CoreLogicalDevice* a, uint64_t ls) {
    QM_RowPlace place{0, 1, 0, -1};
    if (a == nullptr || BadGeometry(a)) return place;
    const uint32_t s = a->SecondCount;
    if (a->DeviceType == QM_RAID50) {
        const uint32_t d = ParityDataWidth(s);
        const uint64_t r = uint64_t{a->FirstCount} * d;
        const uint64_t row = ls / r;
        const uint32_t inRow = static_cast<uint32_t>(ls % r);
        place.Set = inRow / d;
        place.Members = s;
        // Same placement arithmetic as MapRaid50, without touching a block. The two must change
        // together, or callers would name a different member than the map reaches. In the other
        // cases Parity stays negative, which QM_PointRowMember takes to mean that the set has no
        // rotating parity.
        if (s >= 3) {
            const uint32_t chunk = (inRow % d) / QM_CHUNK_SECTORS;
            const uint32_t parity = static_cast<uint32_t>(row % s);
            place.Holder = chunk >= parity ? chunk + 1 : chunk;
            place.Parity = static_cast<int32_t>(parity);
        }
    } else if (a->DeviceType == QM_RAID10N) {
        place.Set = static_cast<uint32_t>(ls % (uint64_t{a->FirstCount} * QM_CHUNK_SECTORS)) / QM_CHUNK_SECTORS;
        place.Members = s;
    }
    return place;
}

// Prepares the block so that a later map lands on the chosen element of the row holding `ls`. The
// index and parity bits are cleared first, since a block used before for another member would
// otherwise carry its selection along. It sets only logical fields; the physical ones come from
// the map.
void QM_PointRowMember(const QM_CoreLogicalDevice* a, QM_CoreIoc* block, uint64_t ls, uint32_t element) {
    block->LogicalSector = ls;
    block->CoreFlags &= ~QM_COREFLAG_INDEX_MASK;
    block->LogicalDevHandle.Internal &= static_cast<uint16_t>(~QM_LOGICAL_HANDLE_PARITY);
    const QM_RowPlace place = QM_RowPlaceOf(a, ls);
    if (place.Parity < 0) {
        block->CoreFlags |= element & QM_COREFLAG_INDEX_MASK;  // the copy of a mirror set
        return;
    }
    const uint32_t parity = static_cast<uint32_t>(place.Parity);
    if (element == parity) {
        block->LogicalDevHandle.Internal |= QM_LOGICAL_HANDLE_PARITY;
        return;
    }
    // The member's chunk of the same row.
    const uint32_t d = ParityDataWidth(a->SecondCount);
    const uint64_t r = uint64_t{a->FirstCount} * d;
    // Undoes the shift past the parity element, so that MapRaid50 arrives at `element` again. With
    // two sets of four and a 128-sector chunk, `ls` 1000 has parity on element 1; asking for
    // element 3 gives chunk 2 and logical sector 768 + 0 + 256 + 104 = 1128.
    const uint32_t chunk = element < parity ? element : element - 1;
    block->LogicalSector = ls / r * r + uint64_t{place.Set} * d + uint64_t{chunk} * QM_CHUNK_SECTORS + ls % QM_CHUNK_SECTORS;
}

namespace {

// Maps by the device's own layout (never by the transformation map again).
uint32_t MapOwn(QM_CoreLogicalDevice* a, QM_CoreIoc* block) {
    if (a == nullptr) return 1;
    // Tries the saved own map, then the current one, then the one for the device type. The
    // transformation map is skipped at both steps because it calls this function itself and would
    // recurse without end.
    QM_MapFunc* map = a->pOwnLogicalToPhysical.get();
    if (map == nullptr || map == QM_TransformLogicalToPhysical) map = a->pLogicalToPhysical.get();
    if (map == nullptr || map == QM_TransformLogicalToPhysical) map = LayoutMapOfType(a);
    return QM_MapWithDevice(a, map, block);
}

// Layout region of sector s of an array with a transformation target: the array or the
// target that holds it, and the end of that region.  Null when the task has no direction.
QM_CoreLogicalDevice* RegionRule(QM_CoreLogicalDevice* a, uint64_t s, uint64_t* nextRegionStart, bool* inTarget) {
    QM_CoreLogicalDevice* target = a->TransformLogicalDevice.get();
    const uint64_t ps = a->TransformProtectStart;
    const uint64_t pe = ps + a->TransformProtectSize;
    *inTarget = false;
    if (a->TransformFlags & QM_CORE_TRANSFORM_FROM_BEGINNING) {
        // Working from the beginning, sectors below the protect region are already in the target.
        // The region itself and everything above it still belong to the array. With a region of
        // 1000 to 1099, sector 999 gives the target with end 1000, sector 1000 the array with end
        // 1100.
        if (s < ps) {
            *nextRegionStart = ps;
            *inTarget = true;
            return target;
        }
        *nextRegionStart = s < pe ? pe : a->Capacity;
        return a;
    }
    if (a->TransformFlags & QM_CORE_TRANSFORM_FROM_END) {
        // The mirror image: the task works downwards, so only sectors past the protect region are
        // in the target.
        if (s < ps) {
            *nextRegionStart = ps;
            return a;
        }
        if (s < pe) {
            *nextRegionStart = pe;
            return a;
        }
        *nextRegionStart = a->Capacity;
        *inTarget = true;
        return target;
    }
    *nextRegionStart = 0;
    return nullptr;
}

QM_CoreLogicalDevice* CoreLookup(QM_CoreIoc* block, uint32_t handle) {
    // A bitmap request that names its device bypasses the slot and the regions, and
    // NextRegionStart is left as it was.
    if ((block->CoreFlags & QM_COREFLAG_BITMAP_AREA) && block->pLogicalDevice) return block->pLogicalDevice.get();
    QM_CoreLogicalDevice* a = Slot(handle);
    if (a == nullptr) {
        block->NextRegionStart = 0;
        return nullptr;
    }
    // Must come before the target test: a segment copy may have a target too, but its requests are
    // not divided by region. Only its transform log goes elsewhere, to the tasklog device.
    if (a->TransformType == QM_TRANSFORM_COPY_SEGMENTS) {
        if (block->CoreFlags & QM_COREFLAG_TRANSFORM_LOG_AREA) {
            block->NextRegionStart = a->TransformProtectStart;
            return QM_FindTasklogLogicalDevice(handle & QM_LOGICAL_SLOT_MASK);
        }
        return a;
    }
    QM_CoreLogicalDevice* target = a->TransformLogicalDevice.get();
    if (target == nullptr) {
        block->NextRegionStart = a->Capacity;
        return a;
    }
    // The caller has already chosen the target, so the sector is not compared with the regions.
    // The reported end is that of the target's region, which depends on the direction of the task.
    if (block->CoreFlags & QM_CORE_IOC_IN_TARGET) {
        block->NextRegionStart =
            (a->TransformFlags & QM_CORE_TRANSFORM_FROM_BEGINNING) ? a->TransformProtectStart : a->Capacity;
        block->Flags |= QM_IOC_IO_IN_DEST;
        return target;
    }
    if ((block->CoreFlags & QM_COREFLAG_BITMAP_AREA) && (block->CoreFlags & QM_CORE_IOC_OWN_DEVICE)) return a;
    uint64_t next = 0;
    bool inTarget = false;
    QM_CoreLogicalDevice* result = RegionRule(a, block->LogicalSector, &next, &inTarget);
    block->NextRegionStart = next;
    if (inTarget) block->Flags |= QM_IOC_IO_IN_DEST;
    return result;
}

void ProtectZoneAlert(const QM_CoreLogicalDevice* a, const QM_CoreIoc* block) {
    const uint64_t ps = a->TransformProtectStart;
    // Leaves before the subtraction below, which for an empty region at sector 0 would wrap to the
    // highest sector.
    if (a->TransformProtectSize == 0) return;
    const uint64_t pLast = ps + a->TransformProtectSize - 1;
    const uint64_t first = block->LogicalSector;
    // A request without sectors is treated as covering one. With a region of 1000 to 1099, a
    // request for 20 sectors at 1090 ends at 1109 and raises the alert. The alert only reports;
    // the caller goes on to map the request.
    const uint64_t last = first + (block->SectorCount != 0 ? block->SectorCount - 1 : 0);
    if (last < ps || first > pLast) return;
    QM_CorePrintf(
        "ALERT - io in protect zone: handle = %d, io_first_sector = 0x%Lx, io_last_sector = 0x%Lx "
        "LogicalSector:0x%Lx\n",
        static_cast<uint32_t>(block->LogicalDevHandle.Internal), first, last, first);
    QM_CorePrintf("        protect_first_sector = 0x%Lx, protect_last_sector = 0x%Lx\n", ps, pLast);
    QM_AssertAlert();
}

// Which of old layout (false) or target (true) holds a request of an array under
// transformation; `decided` false when the task has no direction.
bool TransformInTarget(const QM_CoreLogicalDevice* a, const QM_CoreIoc* block, bool* decided) {
    const uint64_t ls = block->LogicalSector;
    const uint64_t ps = a->TransformProtectStart;
    const uint64_t pe = ps + a->TransformProtectSize;
    const bool completed = (a->Flags & QM_CORE_TRANSFORM_COMPLETED) && a->TransformProtectSize == 0;
    // True only if the whole request ends at or before the region start. With the start at 1000,
    // ten sectors at 990 are below, but twenty are not and get treated like a request inside the
    // region.
    const bool below = ls + block->SectorCount <= ps;
    const bool movingWrite = (block->CoreFlags & QM_CORE_IOC_TARGET_LAYOUT) != 0;
    *decided = true;
    if (a->TransformFlags & QM_CORE_TRANSFORM_FROM_BEGINNING) {
        if (completed || below) return true;
        // Inside the moving region the sector alone cannot decide, so the block's flag does: the
        // target for a block marked with the target layout, the old layout for others.
        if (ls < pe) return movingWrite;
        return false;
    }
    if (a->TransformFlags & QM_CORE_TRANSFORM_FROM_END) {
        if (completed) return true;
        if (below) return false;
        if (ls >= pe) return true;
        return movingWrite;
    }
    *decided = false;
    return false;
}

uint32_t ParitySetIndex(const QM_CoreLogicalDevice* a, uint64_t ls) {
    const uint32_t d = ParityDataWidth(a->SecondCount);
    return static_cast<uint32_t>(ls % (static_cast<uint64_t>(a->FirstCount) * d)) / d;
}

uint32_t ConcatenationSetIndex(const QM_CoreLogicalDevice* a, uint64_t ls) {
    // The value 1 is also given for a single member and for a sector past the last one, so it does
    // not always stand for member 1.
    if (a->Devices <= 1 || a->FirstCount <= 1) return 1;
    uint64_t before = 0;
    const int32_t member = VolumeWalk(a, ls, &before);
    return member < 0 ? 1 : static_cast<uint32_t>(member);
}

}  // namespace

uint64_t QM_ElementDataNeeded(const QM_CoreLogicalDevice* a, const QM_CoreLogicalElement* e) {
    const uint64_t capacity = a->Capacity;
    // Zero capacity has to leave here, because the row arithmetic below subtracts one from it.
    if (BadGeometry(a) || capacity == 0) return 0;
    if (a->DeviceType == QM_RAID50 || a->DeviceType == QM_RAID10N) {
        // Every element takes one chunk of each row; the last row may hold less than a chunk.
        const uint64_t width = a->DeviceType == QM_RAID50 ? ParityDataWidth(a->SecondCount) : QM_CHUNK_SECTORS;
        const uint64_t row = a->FirstCount * width;
        const uint64_t last = (capacity - 1) / row;
        const uint64_t rest = capacity - last * row;
        // Full rows before the last cost one chunk each, and the last costs at most one. With two
        // sets of four, a 128-sector chunk and capacity 1600, a row is 768, `last` is 2 and `rest`
        // is 64, so each element needs 256 + 64 = 320 sectors.
        return last * QM_CHUNK_SECTORS + (rest < QM_CHUNK_SECTORS ? rest : QM_CHUNK_SECTORS);
    }
    // Elements are recognised by address, so `e` must point into this array's own elements and not
    // to a copy.
    if (a->DeviceType == QM_LEGACY_DEVICE || a->Devices == 1) return e == a->Element(0, 0) ? capacity : 0;
    // A concatenation: only its last member takes what the others leave of the capacity.
    const uint32_t n = VolumeMembers(a);
    uint64_t before = 0;
    for (uint32_t i = 0; i + 1 < n; i++) {
        const uint64_t size = a->Element(i, 0)->UserDataSpace.Size;
        // Saturates instead of wrapping. A wrapped sum would look small and make the last member
        // appear to need far too much; at the maximum the comparison below yields 0.
        before = before + size < before ? UINT64_MAX : before + size;
    }
    // With member sizes 1000 and 500 and a capacity of 1400, the second member needs 400. Earlier
    // members report 0, as does the last when the others already cover the capacity.
    return n != 0 && e == a->Element(n - 1, 0) && capacity > before ? capacity - before : 0;
}

uint32_t QM_MapOwnLayout(QM_CoreLogicalDevice* a, QM_CoreIoc* block) { return MapOwn(a, block); }

// The public layout maps look their device up through the block, and during a transformation that
// can return the other layout. Known maps are therefore swapped for the body that takes `device`
// directly; any other map is called with the block alone.
uint32_t QM_MapWithDevice(QM_CoreLogicalDevice* device, QM_MapFunc* map, QM_CoreIoc* block) {
    if (device == nullptr) return 1;
    for (const LayoutMap& m : kLayoutMaps)
        if (m.map == map) return m.withDevice(device, block);
    return map(block);
}

// ---- map functions -------------------------------------------------------------------------

uint32_t QM_Raid50LogicalToPhysical(QM_CoreIoc* block) {
    // The look-up does more than find the array: it may return the transformation target, and it
    // can update NextRegionStart and the destination flag in the block. The other layout maps
    // below rely on the same look-up.
    QM_CoreLogicalDevice* a = QM_LogHandleGetCoreLogicalDevicePtr(block);
    return a == nullptr ? 1 : MapRaid50(a, block);
}

uint32_t QM_Raid10NLogicalToPhysical(QM_CoreIoc* block) {
    QM_CoreLogicalDevice* a = QM_LogHandleGetCoreLogicalDevicePtr(block);
    return a == nullptr ? 1 : MapRaid10N(a, block);
}

uint32_t QM_VolumeLogicalToPhysical(QM_CoreIoc* block) {
    QM_CoreLogicalDevice* a = QM_LogHandleGetCoreLogicalDevicePtr(block);
    return a == nullptr ? 1 : MapVolume(a, block);
}

uint32_t QM_RawDevLogicalToPhysical(QM_CoreIoc* block) {
    QM_CoreLogicalDevice* a = QM_LogHandleGetCoreLogicalDevicePtr(block);
    return a == nullptr ? 1 : MapRawDev(a, block);
}

uint32_t QM_LegacyDevLogicalToPhysical(QM_CoreIoc* block) {
    QM_CoreLogicalDevice* a = QM_LogHandleGetCoreLogicalDevicePtr(block);
    return a == nullptr ? 1 : MapLegacyDev(a, block);
}

uint32_t QM_TransformLogicalToPhysical(QM_CoreIoc* block) {
    // Reads the slot directly, because the usual look-up could already return the target, whereas
    // the decision here needs the array that carries the task's state.
    QM_CoreLogicalDevice* a = Slot(block->LogicalDevHandle.Internal);
    if (a == nullptr) return 1;
    QM_CoreLogicalDevice* target = a->TransformLogicalDevice.get();
    // A block mapped before may still carry this flag from the target. It is cleared first, so
    // that it ends up set only if this pass chooses the target or the look-up does.
    block->Flags &= ~QM_IOC_IO_IN_DEST;
    if ((a->Flags & QM_CORE_TRANSFORM_MOVE_DATA_START) && !(block->CoreFlags & QM_CORE_IOC_NO_PROTECT_ALERT))
        ProtectZoneAlert(a, block);
    if (block->CoreFlags & (QM_COREFLAG_DATA_LOG_AREA | QM_COREFLAG_TRANSFORM_LOG_AREA)) {
        block->Flags |= QM_IOC_IO_IN_DEST;
        return MapOwn(target, block);
    }
    if (block->CoreFlags & QM_COREFLAG_BITMAP_AREA)
        return MapOwn(block->pLogicalDevice ? block->pLogicalDevice.get() : a, block);
    bool decided = false;
    const bool inTarget = TransformInTarget(a, block, &decided);
    if (!decided) return 0;
    if (!inTarget) return MapOwn(a, block);
    block->Flags |= QM_IOC_IO_IN_DEST;
    return MapOwn(target, block);
}

// ---- raid-set functions --------------------------------------------------------------------

uint32_t QM_Raid50LogicalToRaidSet(QM_CoreIoc* block) {
    const QM_CoreLogicalDevice* a = QM_LogHandleGetCoreLogicalDevicePtr(block);
    // 0 stands both for the first set and for no usable array, so a caller cannot tell the two
    // apart from the result.
    if (a == nullptr || BadGeometry(a)) return 0;
    return ParitySetIndex(a, block->LogicalSector);
}

uint32_t QM_Raid10NLogicalToRaidSet(QM_CoreIoc* block) {
    const QM_CoreLogicalDevice* a = QM_LogHandleGetCoreLogicalDevicePtr(block);
    if (a == nullptr || BadGeometry(a)) return 0;
    // Unlike the other raid-set functions, this one also changes the block by adding the array's
    // cache bits.
    block->Flags |= a->Cache & kCacheBits;
    const uint32_t r = a->FirstCount * QM_CHUNK_SECTORS;
    return static_cast<uint32_t>(block->LogicalSector % r) / QM_CHUNK_SECTORS;
}

uint32_t QM_VolumeLogicalToRaidSet(QM_CoreIoc* block) {
    const QM_CoreLogicalDevice* a = QM_LogHandleGetCoreLogicalDevicePtr(block);
    return a == nullptr ? 0 : ConcatenationSetIndex(a, block->LogicalSector);
}

uint32_t QM_RawDevLogicalToRaidSet(QM_CoreIoc* block) {
    const QM_CoreLogicalDevice* a = QM_LogHandleGetCoreLogicalDevicePtr(block);
    return a == nullptr ? 0 : ConcatenationSetIndex(a, block->LogicalSector);
}

uint32_t QM_LegacyDevLogicalToRaidSet(QM_CoreIoc* block) {
    return QM_LogHandleGetCoreLogicalDevicePtr(block) == nullptr ? 0 : 1;
}

// ---- reverse maps --------------------------------------------------------------------------

uint32_t QM_Raid50PhysicalToLogical(QM_CorePhyToLogStruct* p) {
    const uint64_t physical = p->PhysicalSector, offset = p->UserDataOffset;
    // Sectors before the user data belong to the element's other areas and have no logical
    // address; 0 reports that and LogicalSector is left alone.
    if (physical < offset || p->SecondCount == 0) return 0;
    const uint64_t rel = physical - offset;
    const uint64_t row = rel / QM_CHUNK_SECTORS;
    const uint32_t d = ParityDataWidth(p->SecondCount);
    const uint64_t r = static_cast<uint64_t>(p->FirstCount) * d;
    uint32_t chunk = 0;
    if (p->SecondCount >= 3) {
        // Inverse of the placement in MapRaid50. With two sets of four and a 128-sector chunk,
        // relative sector 232 on element 2 of set 0 is row 1 with parity on element 1, so chunk 1
        // and logical sector 768 + 128 + 104 = 1000. A sector on the parity element itself yields
        // chunk 0, the first data chunk of that set's row.
        const uint32_t parity = static_cast<uint32_t>(row % p->SecondCount);
        if (p->ElementIndex > parity)
            chunk = p->ElementIndex - 1;
        else if (p->ElementIndex < parity)
            chunk = p->ElementIndex;
    }
    p->LogicalSector = row * r + static_cast<uint64_t>(p->SetIndex) * d + chunk * QM_CHUNK_SECTORS + rel % QM_CHUNK_SECTORS;
    return 1;
}

// ElementIndex is not used, since every copy in a set holds the same sectors at the same offset.
uint32_t QM_Raid10NPhysicalToLogical(QM_CorePhyToLogStruct* p) {
    const uint64_t physical = p->PhysicalSector, offset = p->UserDataOffset;
    if (physical < offset) return 0;
    const uint64_t rel = physical - offset;
    const uint64_t row = rel / QM_CHUNK_SECTORS;
    p->LogicalSector = row * p->FirstCount * QM_CHUNK_SECTORS + static_cast<uint64_t>(p->SetIndex) * QM_CHUNK_SECTORS +
                       rel % QM_CHUNK_SECTORS;
    return 1;
}

uint32_t QM_VolumePhysicalToLogical(QM_CorePhyToLogStruct* p) {
    const uint64_t physical = p->PhysicalSector, offset = p->UserDataOffset;
    const QM_CoreLogicalDevice* a = p->pLogicalDevice.get();
    if (physical < offset || a == nullptr) return 0;
    uint64_t before = 0;
    // Sums the members before this one, the reverse of the walk in VolumeWalk. The second bound
    // stops a SetIndex that is too large from reading past the sets.
    for (uint32_t i = 0; i < p->SetIndex && i < a->FirstCount; i++) before += a->Element(i, 0)->UserDataSpace.Size;
    p->LogicalSector = before + (physical - offset);
    return 1;
}

// ---- look-ups ------------------------------------------------------------------------------

QM_CoreLogicalDevice* QM_GetCoreLogicalDevicePtr(QM_Ioc* request) {
    QM_CoreLogicalDevice* a = Slot(request->DevHandle.Internal);
    if (a == nullptr) {
        request->NextRegionStart = 0;
        return nullptr;
    }
    uint64_t next = 0;
    // A request is placed by its SectorStart, while a core block is placed by LogicalSector. No
    // destination flag is set on this path.
    QM_CoreLogicalDevice* result = QM_LayoutAt(a, request->SectorStart, &next);
    request->NextRegionStart = next;
    return result;
}

// `a` must not be null. With a target but no direction flag the result is null and the region
// start 0, so callers have to test the pointer before using it.
QM_CoreLogicalDevice* QM_LayoutAt(QM_CoreLogicalDevice* a, uint64_t sector, uint64_t* nextRegionStart) {
    if (!a->TransformLogicalDevice) {
        *nextRegionStart = a->Capacity;
        return a;
    }
    bool inTarget = false;
    return RegionRule(a, sector, nextRegionStart, &inTarget);
}

QM_CoreLogicalDevice* QM_WriteLayout(QM_CoreLogicalDevice* a, uint64_t sector, uint64_t count) {
    if (a == nullptr) return nullptr;
    // A copy's destination follows its source through the mirror driver, not by region.
    if (a->TransformType == QM_TRANSFORM_COPY_SEGMENTS || !a->TransformLogicalDevice) return a;
    uint64_t next = 0;
    QM_CoreLogicalDevice* owner = QM_LayoutAt(a, sector, &next);
    // The whole write must fit in one region, as a single layout cannot serve both sides. Working
    // from the beginning with the protect start at 1000, twenty sectors at 990 end at 1010 and are
    // refused with null.
    if (owner == nullptr || sector + count > next) return nullptr;
    // The region a task is moving takes no write until it is done, as the region drain holds
    // host writes there.
    if ((a->Flags & QM_CORE_TRANSFORM_MOVE_DATA_START) && QM_TouchesProtectRegion(a, sector, count)) return nullptr;
    return owner;
}

QM_CoreLogicalDevice* QM_GetCoreLogicalDevicePtr(QM_CoreIoc* block) {
    // Uses DevHandle, which a map replaces with the member's handle, so this look-up belongs
    // before mapping. The version by LogicalDevHandle below also works afterwards, as the maps
    // leave that handle alone.
    return CoreLookup(block, block->DevHandle.Internal);
}

QM_CoreLogicalDevice* QM_LogHandleGetCoreLogicalDevicePtr(QM_CoreIoc* block) {
    return CoreLookup(block, block->LogicalDevHandle.Internal);
}

// ---- stripe helpers ------------------------------------------------------------------------

uint32_t QM_GetStripeStartSector(QM_CoreIoc* block) {
    const QM_CoreLogicalDevice* a = QM_GetCoreLogicalDevicePtr(block);
    if (a == nullptr) return 0;
    const uint64_t s = block->SectorStart;
    const uint64_t last = s + (block->SectorCount != 0 ? block->SectorCount - 1 : 0);
    if (BadGeometry(a)) {
        block->SectorStart = 0;
        block->SectorCount = 0;
        return 1;
    }
    if (a->DeviceType == QM_RAID50) {
        const uint32_t d = ParityDataWidth(a->SecondCount);
        const uint64_t r = static_cast<uint64_t>(a->FirstCount) * d;
        const uint64_t firstRow = s / r, lastRow = last / r;
        // Rounds the start down to the set's part of the row, then counts one such part plus a
        // full row for each further row reached. With two sets and d of 256, sectors 300 to 800
        // touch rows 0 and 1, so the start becomes 256 and the count 256 * (2 * 1 + 1) = 768.
        block->SectorStart = firstRow * r + d * ((s % r) / d);
        block->SectorCount = static_cast<uint32_t>(d * (a->FirstCount * (lastRow - firstRow) + 1));
    } else if (a->DeviceType >= QM_RAID10N && a->DeviceType <= QM_LEGACY_DEVICE) {
        const uint64_t b = a->DeviceType == QM_RAID10N ? static_cast<uint64_t>(a->FirstCount) * QM_CHUNK_SECTORS
                                                       : QM_CHUNK_SECTORS;
        const uint64_t firstUnit = s / b, lastUnit = last / b;
        block->SectorStart = firstUnit * b + ((s % b) / QM_CHUNK_SECTORS) * QM_CHUNK_SECTORS;
        block->SectorCount = static_cast<uint32_t>(QM_CHUNK_SECTORS + b * (lastUnit - firstUnit));
    } else {
        block->SectorStart = 0;
        block->SectorCount = 0;
    }
    return 1;
}

uint32_t QM_GetMinStripeSize(QM_CoreIoc* block) {
    const QM_CoreLogicalDevice* a = QM_GetCoreLogicalDevicePtr(block);
    if (a == nullptr) return 0;
    // Matches ParityDataWidth: the smallest full stripe is the data of one set's row, without its
    // parity chunk.
    if (a->DeviceType == QM_RAID50) return a->SecondCount > 2 ? (a->SecondCount - 1) * QM_CHUNK_SECTORS : QM_CHUNK_SECTORS;
    if (a->DeviceType >= QM_RAID10N && a->DeviceType <= QM_LEGACY_DEVICE) return QM_CHUNK_SECTORS;
    return 0;
}
