// Matching a target element against the source element on the same disk: where their data
// extents overlap and whether a shared sector moves to a lower or a higher logical address.
#include <cstring>

#include "qm_mgmt_space.h"
#include "qm_xform.h"

namespace {

// A DeviceID of 0 marks a place without a disk, so two such places do not match each other.
bool SameDisk(const QM_CoreDeviceIdentifier& a, const QM_CoreDeviceIdentifier& b) {
    return a.DeviceID != 0 && QM_SameIdentity(a, b);
}

// Position of the first element of `array` on the disk (or the element itself when it lies in
// the array's table); false when none.
bool FindPosition(const QM_CoreLogicalDevice* array, const QM_CoreLogicalElement& e, bool byAddress, uint32_t* set,
                  uint32_t* index) {
    // On failure the outputs are left untouched, so the caller must preset them.
    if (array == nullptr || !array->pRaidSetTable) return false;
    // With byAddress the first pass looks for the very element passed in, which settles the
    // position even if its disk occurs twice. If it is not in the table, or without byAddress, the
    // search goes by disk.
    for (int pass = byAddress ? 0 : 1; pass < 2; pass++)
        for (uint32_t s = 0; s < array->FirstCount; s++)
            for (uint32_t i = 0; i < array->SecondCount; i++) {
                const QM_CoreLogicalElement* x = array->Element(s, i);
                if (pass == 0 ? x == &e : SameDisk(x->ID, e.ID)) {
                    *set = s;
                    *index = i;
                    return true;
                }
            }
    return false;
}

// Start, middle and last sector of a data extent (all at the start when it is empty).
void SamplePoints(const QM_Space& data, uint64_t* p) {
    const uint64_t start = data.SectorOffset;
    // The last sector is inclusive. An extent at 100 with size 10 gives the points 100, 104 and
    // 109.
    const uint64_t last = data.Size != 0 ? start + data.Size - 1 : start;
    p[0] = start;
    p[1] = start + (last - start) / 2;
    p[2] = last;
}

bool Inside(uint64_t point, const QM_Space& data) {
    // The offset is subtracted from the point instead of adding the size to the offset, so an
    // extent near the top of the range cannot overflow. For an extent at 100 with size 10, 109 is
    // inside and 110 is not.
    return data.Size != 0 && point >= data.SectorOffset && point - data.SectorOffset < data.Size;
}

using ReverseMap = uint32_t (*)(QM_CorePhyToLogStruct*);
// Types without a reverse mapping yield null, and Map then answers 0 for every sector.
ReverseMap ReverseMapOf(uint32_t type) {
    switch (type) {
        case QM_RAID50: return QM_Raid50PhysicalToLogical;
        case QM_RAID10N: return QM_Raid10NPhysicalToLogical;
        case QM_VOLUME: return QM_VolumePhysicalToLogical;
        default: return nullptr;
    }
}

}  // namespace

QM_CoreTransformMatchDevice::QM_CoreTransformMatchDevice(const QM_CoreLogicalElement& target,
                                                         const QM_CoreLogicalDevice* source,
                                                         const QM_CoreLogicalDevice* destination)
    : SrcDevice(source), DstDevice(destination) {
    // With no source element on the disk this stays all zero, so the sample points below are still
    // defined.
    std::memset(static_cast<void*>(&SrcElement), 0, sizeof SrcElement);
    SrcSet = SrcIndex = DstSet = DstIndex = 0;
    SrcPresent = false;
    if (target.ID.DeviceID != 0 && FindPosition(source, target, false, &SrcSet, &SrcIndex)) {
        SrcElement = *source->Element(SrcSet, SrcIndex);
        SrcPresent = true;
    }
    DstElement = target;
    // The target is searched by address because it normally lies in the destination's own table.
    // If nothing is found, set and index remain 0.
    FindPosition(destination, target, true, &DstSet, &DstIndex);
    SrcType = source != nullptr ? source->DeviceType : 0;
    DstType = destination != nullptr ? destination->DeviceType : 0;
    SrcFirstCount = source != nullptr ? source->FirstCount : 0;
    SrcSecondCount = source != nullptr ? source->SecondCount : 0;
    DstFirstCount = destination != nullptr ? destination->FirstCount : 0;
    DstSecondCount = destination != nullptr ? destination->SecondCount : 0;

    SamplePoints(SrcElement.UserDataSpace, SrcPoint);
    SamplePoints(DstElement.UserDataSpace, DstPoint);
    // An element without data (no source element on the disk) shares no sector with anything.
    for (uint32_t k = 0; k < 3; k++) {
        // Slots 0 to 2 test the source's points against the target extent, slots 3 to 5 the
        // target's points against the source extent. Both directions are needed: a small extent
        // inside a large one may miss all three points of the large one.
        Overlap[k] = SrcPresent && SrcElement.UserDataSpace.Size != 0 && Inside(SrcPoint[k], DstElement.UserDataSpace);
        Overlap[k + 3] = SrcPresent && DstElement.UserDataSpace.Size != 0 && Inside(DstPoint[k], SrcElement.UserDataSpace);
    }
    // Both arrays are asked about the same physical sector, so the difference between the two
    // results is how far that sector's logical address moves.
    for (uint32_t k = 0; k < kPoints; k++) {
        SrcLogical[k] = Map(true, Physical(k));
        DstLogical[k] = Map(false, Physical(k));
    }
}

uint64_t QM_CoreTransformMatchDevice::Map(bool source, uint64_t sector) const {
    const QM_CoreLogicalDevice* a = source ? SrcDevice : DstDevice;
    const ReverseMap map = ReverseMapOf(source ? SrcType : DstType);
    if (a == nullptr || map == nullptr || (source && !SrcPresent)) return 0;
    QM_CorePhyToLogStruct p{};
    p.pLogicalDevice = const_cast<QM_CoreLogicalDevice*>(a);
    p.PhysicalSector = sector;
    p.FirstCount = source ? SrcFirstCount : DstFirstCount;
    p.SecondCount = source ? SrcSecondCount : DstSecondCount;
    p.SetIndex = source ? SrcSet : DstSet;
    p.ElementIndex = source ? SrcIndex : DstIndex;
    p.UserDataOffset = (source ? SrcElement : DstElement).UserDataSpace.SectorOffset;
    // A failed mapping also gives 0, so 0 can mean either the first logical sector or no answer.
    return map(&p) != 0 ? uint64_t(p.LogicalSector) : 0;
}

uint64_t QM_CoreTransformMatchDevice::GetSrcLogical(uint64_t sector) const { return Map(true, sector); }
uint64_t QM_CoreTransformMatchDevice::GetDstLogical(uint64_t sector) const { return Map(false, sector); }

// A missing source element counts as failed, and so does one without a handle or a DeviceID.
bool QM_CoreTransformMatchDevice::IsSrcElementFail() const {
    return !SrcPresent || SrcElement.ID.DeviceHandle.Internal == 0 || SrcElement.ID.DeviceID == 0 ||
           (SrcElement.Flags & QM_CORE_LOG_ELEMENT_IO_FAILED) != 0;
}

bool QM_CoreTransformMatchDevice::IsElementConflictDown() const { return MaxElementConflictDown() != 0; }
bool QM_CoreTransformMatchDevice::IsElementConflictUp() const { return MaxElementConflictUp() != 0; }

namespace {
// The largest amount by which `high` exceeds `low` at a shared sample point (0 when never).
uint64_t LargestRise(const bool* overlap, const uint64_t* low, const uint64_t* high) {
    uint64_t most = 0;
    // Only overlapping points count, and high must exceed low before the subtraction, or the
    // unsigned difference would wrap. Low 500 and high 800 give 300, while the reverse gives
    // nothing.
    for (uint32_t k = 0; k < QM_CoreTransformMatchDevice::kPoints; k++)
        if (overlap[k] && high[k] > low[k] && high[k] - low[k] > most) most = high[k] - low[k];
    return most;
}
}  // namespace

uint64_t QM_CoreTransformMatchDevice::MaxElementConflictDown() const {
    // A sector moves down when its source address is above its target address. Source 900 and
    // target 600 make a conflict of 300 here and none in MaxElementConflictUp.
    return LargestRise(Overlap, DstLogical, SrcLogical);
}

uint64_t QM_CoreTransformMatchDevice::MaxElementConflictUp() const {
    return LargestRise(Overlap, SrcLogical, DstLogical);
}

bool QM_CoreTransformMatchDevice::IsElementLogicalIdentical() const {
    if (!SrcPresent || !IsDeviceTypeOK()) return false;
    // Compares the source's start, middle and end with the target's own start, middle and end.
    // These may be different physical sectors, so no overlap is required.
    for (uint32_t k = 0; k < 3; k++)
        if (SrcLogical[kSrcStart + k] != DstLogical[kDstStart + k]) return false;
    return true;
}

bool QM_CoreTransformMatchDevice::IsElementPhysicalIdentical() const {
    // Equal start and last sectors mean that both extents cover the same range of the disk.
    if (!SrcPresent || !IsDeviceTypeOK()) return false;
    for (uint32_t k = 0; k < 3; k++)
        if (!Overlap[k] || SrcPoint[k] != DstPoint[k]) return false;
    return true;
}

bool QM_CoreTransformMatchDevice::IsElementIdentical() const {
    for (uint32_t k = 0; k < kPoints; k++)
        if (!Overlap[k] || SrcLogical[k] != DstLogical[k]) return false;
    return IsElementLogicalIdentical() && IsElementPhysicalIdentical();
}

// Weaker than IsElementIdentical: the extents must start together and agree over the whole source,
// but the target may be longer. A source at 100 to 199 and a target at 100 to 299 can pass.
bool QM_CoreTransformMatchDevice::IsElementSrcIdentical() const {
    if (!Overlap[kSrcStart] || !Overlap[kSrcMiddle] || !Overlap[kSrcEnd] || !Overlap[kDstStart]) return false;
    for (uint32_t k = kSrcStart; k <= kSrcEnd; k++)
        if (DstLogical[k] != SrcLogical[k]) return false;
    return SrcLogical[kSrcStart] == SrcLogical[kDstStart] && SrcLogical[kSrcStart] == DstLogical[kDstStart] &&
           SrcPoint[0] == DstPoint[0] && IsDeviceTypeOK();
}

bool QM_CoreTransformMatchDevice::IsDeviceTypeOK() const {
    switch (SrcType) {
        case QM_VOLUME:
            // A volume may go to anything but RAID50 or a RAID10N with more than one set.
            return !(DstType == QM_RAID50 || (DstType == QM_RAID10N && DstFirstCount > 1));
        case QM_RAID10N:
            if (DstType == QM_RAID50) return false;
            if (DstType == QM_VOLUME && SrcFirstCount > 1) return false;
            // Between two RAID10N arrays only FirstCount must agree, so going from 2 sets to 3 is
            // refused, while a change of SecondCount is accepted.
            return !(DstType == QM_RAID10N && DstFirstCount != SrcFirstCount);
        case QM_RAID50:
            return DstType == QM_RAID50 && DstFirstCount == SrcFirstCount && DstSecondCount == SrcSecondCount;
        // Any other source type, including the 0 stored when there is no source array, is accepted
        // whatever the target.
        default:
            return true;
    }
}

// ---- element-layout queries ---------------------------------------------------------------------------

bool QM_CheckMatchDevice(QM_CoreLogicalDevice* s, QM_CoreLogicalDevice* t) {
    // Compares every pair without stopping at the first match, so each shared disk is marked in
    // both arrays. QM_CheckMatchDeviceSpaceConflict depends on these marks, and
    // QM_ClearMatchDevice removes them.
    bool matched = false;
    for (uint32_t i = 0; i < s->FirstCount; i++)
        for (uint32_t j = 0; j < s->SecondCount; j++) {
            QM_CoreLogicalElement* e = s->Element(i, j);
            for (uint32_t k = 0; k < t->FirstCount; k++)
                for (uint32_t l = 0; l < t->SecondCount; l++) {
                    QM_CoreLogicalElement* x = t->Element(k, l);
                    if (!SameDisk(e->ID, x->ID)) continue;
                    e->Flags |= QM_CORE_LOG_ELEMENT_TRANSFORM_PROTECTED;
                    x->Flags |= QM_CORE_LOG_ELEMENT_TRANSFORM_PROTECTED;
                    matched = true;
                }
        }
    return matched;
}

uint32_t QM_CheckMatchDeviceSpaceConflict(const QM_CoreLogicalDevice* s, const QM_CoreLogicalDevice* t,
                                          uint32_t direction, uint32_t /*unused*/) {
    // The allowance grows with the target's data drives, because logical addresses advance faster
    // than physical ones when data is striped over several drives.
    const uint64_t allowance = QM_TRANSFORM_CONFLICT_ALLOWANCE * QM_CountDataDrives(t);
    uint32_t result = 0;
    for (uint32_t i = 0; i < t->FirstCount; i++)
        for (uint32_t j = 0; j < t->SecondCount; j++) {
            const QM_CoreLogicalElement* e = t->Element(i, j);
            // Elements without the mark are skipped, so QM_CheckMatchDevice must run first or the
            // result is 0.
            if (!(e->Flags & QM_CORE_LOG_ELEMENT_TRANSFORM_PROTECTED)) continue;
            const QM_CoreTransformMatchDevice m(*e, s, t);
            // Direction 1 looks for moves to lower addresses and any other value for moves to
            // higher ones. A move exactly as large as the allowance is not yet a conflict.
            const uint64_t most = direction == 1 ? m.MaxElementConflictDown() : m.MaxElementConflictUp();
            if (most > allowance) result = 1;
        }
    return result;
}

void QM_ClearMatchDevice(QM_CoreLogicalDevice* a) {
    // Tolerates a null array or one without a table. The mark is removed from every element, no
    // matter which comparison set it.
    if (a == nullptr || !a->pRaidSetTable) return;
    for (uint32_t i = 0; i < a->FirstCount; i++)
        for (uint32_t j = 0; j < a->SecondCount; j++)
            a->Element(i, j)->Flags &= ~QM_CORE_LOG_ELEMENT_TRANSFORM_PROTECTED;
}
