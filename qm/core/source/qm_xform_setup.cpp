// Transform set-up: the target layout built from a request, placed on the named disks (keeping,
// extending or replacing the source's extents where both use a disk), its layout bits chosen and
// linked to the source as its task; and the information run that only answers how large the
// target could be.
#include <cstring>

#include "qm_bitmap.h"
#include "qm_configcommit.h"
#include "qm_drivertable.h"
#include "qm_globalstatuscodes.h"
#include "qm_identity.h"
#include "qm_mgmt_create.h"
#include "qm_mgmt_ops.h"
#include "qm_mgmt_space.h"
#include "qm_packet.h"
#include "qm_performio.h"
#include "qm_xform.h"

namespace {

// Sectors an allocation holds beyond its user data. At 2048 sectors per MB this is 10 MB, so an
// element for 100 MB of data asks for 204800 + 20480 = 225280 sectors.
constexpr uint64_t kHeader = QM_TRANSFORM_SECTORS;  // 20480
constexpr uint64_t kSnapUpOffset = QM_ELEMENT_SNAP_UP_SECTORS;
constexpr uint64_t kMegabyte = 2048;
constexpr uint32_t kMaxSetElements = 16;
constexpr uint32_t kMaxSets = QM_MAX_LOGICAL_DEVICES;
constexpr uint32_t kMaxElementsPerSet = 64;
// The low byte of a logical device handle is the slot in QM_CoreLogicalDeviceArray.
constexpr uint32_t kSlotMask = 0xFF;

const QM_ElementPlanMessages kPlanMessages = {
    "QM_CreateTransformRaidArray: Error, raid5 set greater than %d elements\n",
    "QM_CreateTransformRaidArray: Error, second_count = %d, less than raid5 minimum element %d\n",
    "QM_CreateTransformRaidArray: Error, raid0 set with only 1 element\n",
    "QM_CreateTransformRaidArray: Error, raid1 set greater than %d elements\n",
};
// This text and kNotInitialized differ by one word. TakeDisks takes the text as a parameter, so
// its two callers keep their own wording; both need the same two arguments in the same order.
const char kNotInitialize[] = "QM_CreateTransformRaidArray: Error - Device not initialize: Handle %d, Device ID = %Lx\n";
const char kNotInitialized[] =
    "QM_CreateTransformRaidArray: Error - Device not initialized: Handle %d, Device ID = %Lx\n";

// A zero DeviceID stands for no disk, so two empty ids never count as shared.
bool SameDisk(const QM_CoreDeviceIdentifier& a, const QM_CoreDeviceIdentifier& b) {
    return a.DeviceID != 0 && QM_SameIdentity(a, b);
}

// Goes set by set, member by member. A return inside the callback skips just that element and does
// not end the walk, which callers rely on for their early exits.
template <typename F>
void ForEachElement(const QM_CoreLogicalDevice* a, F f) {
    for (uint32_t i = 0; i < a->FirstCount; i++)
        for (uint32_t j = 0; j < a->SecondCount; j++) f(i, j, a->Element(i, j));
}

// The result is null for an empty slot; both entry points test for that before anything else.
QM_CoreLogicalDevice* SourceOf(const QM_CoreTransformLogicalDevice& r) {
    return QM_CoreLogicalDeviceArray[r.LogicalDevice.DeviceHandle.Internal & kSlotMask];
}

uint32_t SnapOffsetFor(uint32_t snap) { return snap == QM_CORE_TRANSFORM_ELEMENT_SNAP_UP ? kSnapUpOffset : kHeader; }

// An allocated size of zero is how the later steps see that an element holds no space: Account
// ignores it and CompactVolume drops it.
void ClearExtents(QM_CoreLogicalElement* e) {
    e->AllocatedSpace = QM_Space{0, 0};
    e->UserDataSpace = QM_Space{0, 0};
}

// Step 12: one element per named disk, each carrying the handle of the disk its id names (an
// element with a stale handle would reach another disk).  The first bad disk ends the walk.
uint32_t TakeDisks(QM_CoreLogicalDevice* t, const QM_CoreTransformLogicalDevice& r, const char* notInitialized) {
    // The request's list is flat, set after set: with SecondCount 3, member 2 of set 1 is entry 1
    // * 3 + 2 = 5. QM_CheckTransformRequest must have passed first, because it ensures that the
    // list has FirstCount * SecondCount entries.
    for (uint32_t i = 0; i < r.FirstCount; i++)
        for (uint32_t j = 0; j < r.SecondCount; j++) {
            QM_CoreDeviceIdentifier disk = r.DeviceList[i * r.SecondCount + j];
            if (!QM_PhysicalDeviceOnLine(disk)) {
                QM_CorePrintf("QM_CreateTransformRaidArray: Error - Invalid or missing device: Handle %d, Device ID = %Lx\n",
                              disk.DeviceHandle.Internal, static_cast<unsigned long long>(disk.DeviceID));
                return QM_STS_DEVICE_OFFLINE;
            }
            if (!QM_PhysicalDeviceInitialize(disk)) {
                QM_CorePrintf(notInitialized, disk.DeviceHandle.Internal, static_cast<unsigned long long>(disk.DeviceID));
                return QM_STS_DEVICE_NOT_INITIALIZE;
            }
            // The working copy gets the fresh handle, so the request's own list stays as it came.
            disk.DeviceHandle = QM_FindPhysicalHandle(disk);
            t->Element(i, j)->ID = disk;
        }
    return QM_STS_SUCCESS;
}

// Same-disk count of step 14.
uint32_t SameDrives(const QM_CoreLogicalDevice* s, const QM_CoreLogicalDevice* t) {
    // The count ends up in QM_SetupMatchDeviceSpace, where 0 means that no leading run of disks
    // has to keep its extents untouched.
    if (s->DeviceType == QM_VOLUME && t->DeviceType == QM_VOLUME) return QM_FindSameVolumeDrive(s, t);
    if (s->DeviceType == QM_RAID10N && t->DeviceType == QM_VOLUME) return QM_FindSrcMirrorSameVolumeDrive(s, t);
    return 0;
}

// The working values of one transform request while its target is built.
struct Build {
    QM_CoreTransformLogicalDevice* r;
    QM_CoreLogicalDevice* s;
    QM_CoreLogicalDevice* t = nullptr;
    bool volume = false;
    bool matched = false;
    bool expansion = false;
    // For a volume, u, d and cap cover the whole volume and a shrinks in Account as disks take
    // their part. For the other types u and d are per element and a stays constant.
    uint64_t u = 0, d = 0, cap = 0, a = 0;  // data MB, data and capacity sectors, allocation
    uint32_t spare = 0;                    // the target's DistributedSpare
    uint32_t snapL = 0, same = 0;
    uint32_t O = 0, dir = QM_CORE_TRANSFORM_FROM_BEGINNING, sh = QM_CORE_TRANSFORM_DATA_NOT_SHIFT;
    uint32_t region = QM_CORE_TRANSFORM_FIXED_PROTECT_REGION, log = 0, I = 0, N = 0;
    // nKeep and nAppend count what placement did with the source's extents; nSrc, nData and nRange
    // count what JudgeIdentity found before it. Step 19 compares the two groups.
    uint32_t nKeep = 0, nAppend = 0, nSrc = 0, nData = 0, nRange = 0;
    uint64_t total = 0;
    uint32_t members = 0;
    bool firstHeld = true;
    uint32_t status = QM_STS_SUCCESS;

    // The layout the source keeps (identity rules).
    void OldLayout(uint32_t regionKind, uint32_t space) {
        log = 0;
        N = snapL;
        sh = QM_CORE_TRANSFORM_DATA_NOT_SHIFT;
        dir = QM_CORE_TRANSFORM_FROM_BEGINNING;
        region = regionKind;
        O = space;
    }
    // The target under the source's id and the new capacity; true when it then describes the
    // array as it is.
    bool SameAsSource() {
        t->ID.DeviceID = s->ID.DeviceID;
        t->Capacity = cap;
        return QM_CompareLogicalDevice(s, t) == QM_LD_COMPARE_IDENTICAL;
    }
    // Decides whether a source extent may be reused. The walk's direction picks which conflict
    // figure counts, so dir must be final by now.
    bool ConflictPasses(const QM_CoreLogicalElement& e) const {
        const QM_CoreTransformMatchDevice m(e, s, t);
        const uint64_t most =
            dir == QM_CORE_TRANSFORM_FROM_BEGINNING ? m.MaxElementConflictDown() : m.MaxElementConflictUp();
        // No conflict passes at once. Otherwise the overlap may reach the allowance times the
        // target's data drives, and only if element data is logged; with log at 0 a single
        // conflicting unit sends the element to fresh space.
        return most == 0 || (most <= QM_TRANSFORM_CONFLICT_ALLOWANCE * QM_CountDataDrives(t) &&
                             (log & QM_CORE_TRANSFORM_ELEMENT_LOG_DATA) != 0);
    }
    // Fresh space; false (the set ends) when the disk has no room.
    bool Fresh(QM_CoreLogicalElement* e, uint32_t snap) {
        const QM_CoreDeviceIdentifier disk = e->ID;
        // The extent copied from the source by QM_SetupMatchDeviceSpace is dropped before asking
        // for another place.
        ClearExtents(e);
        const QM_Space got = QM_AllocateLogicalElementSpace(disk, e, a, d, snap,
                                                            static_cast<QM_LogicalDeviceTypes>(r->RaidType));
        if (!got.IsEmpty()) return true;
        // A volume can go on with its other disks, so a full disk is no error here; step 20 checks
        // the sum. For the other types each element needs its space, and the request fails.
        if (!volume) status = QM_STS_NO_SPACE_AVAILABLE;
        return false;
    }
    // The source's extent grown at its end (step 18's extension); false when nothing was placed.
    bool Extend(QM_CoreLogicalElement* e) {
        // The target element already holds the wanted size rather than the real one, so the true
        // extent is read from the source again.
        const QM_CoreLogicalElement* src = QM_FindElement(s, e->ID);
        if (src == nullptr) return Fresh(e, N);
        const QM_Space have = src->AllocatedSpace;
        QM_Space got{0, 0};
        // The source's extent is large enough: its first a sectors are taken and nothing is
        // allocated.
        if (have.Size >= a) {
            got = QM_Space{have.SectorOffset, a};
        } else {
            // The new piece must start exactly where the source's extent ends, since an element
            // has one contiguous extent. A source of 225280 sectors and a wish for 430080 asks for
            // 204800 more.
            got = QM_AllocateSpace(e->ID, have.SectorOffset + have.Size, a - have.Size);
            // A volume also accepts a shorter piece, because Account passes the missing part on to
            // the next disk.
            if (got.IsEmpty() && volume) got = QM_AllocateMaxAppendSpace(e->ID, have.SectorOffset + have.Size);
        }
        if (got.IsEmpty()) {
            // The other types need the full size on each element, so the data moves to a new place
            // on the same disk instead.
            if (!volume) return Fresh(e, N);
            // The volume has no room behind this extent, so it keeps the source's extent as it is,
            // and it counts as kept, not appended.
            e->AllocatedSpace = src->AllocatedSpace;
            e->UserDataSpace = src->UserDataSpace;
            nKeep++;
            return true;
        }
        const uint64_t sum = have.Size + got.Size;
        // When the source was already large enough, sum counts its sectors twice, so a is used.
        // Otherwise sum is the real length: 225280 + 204800 gives the wanted 430080, while a short
        // append of 102400 leaves 327680.
        e->AllocatedSpace = QM_Space{have.SectorOffset, sum == a || have.Size >= a ? a : sum};
        e->Flags |= QM_CORE_LOG_ELEMENT_APPEND_OLD_SPACE;
        // The data start follows the target's snap layout, but the volume's data size below gives
        // up kHeader in both layouts. With 327680 sectors allocated, 307200 hold data.
        e->UserDataSpace.SectorOffset = e->AllocatedSpace.SectorOffset + SnapOffsetFor(N);
        e->UserDataSpace.Size = volume ? e->AllocatedSpace.Size - kHeader : d;
        nAppend++;
        return true;
    }
    // The volume's remainder after an element that holds an extent.
    void Account(QM_CoreLogicalElement* e) {
        // Outside volumes, a must stay the same for each element, so nothing is counted.
        if (!volume || e->AllocatedSpace.Size == 0) return;
        const uint64_t g = e->AllocatedSpace.Size;
        // Each further disk needs its own header, so one is added to the remainder. With a =
        // 430080 (200 MB) and g = 225280 (100 MB), 204800 + 20480 = 225280 is left to ask for.
        // Zero tells Place that the volume is complete.
        a = g >= a ? 0 : a - g + kHeader;
        // The volume's start lies on the first element that holds space. If that element isn't
        // marked as carried over from the source, the target can't begin with the source's data
        // and the mark is taken back.
        if (firstHeld && !(e->Flags & QM_CORE_LOG_ELEMENT_TRANSFORM_PROTECTED)) I &= ~QM_CORE_TRANSFORM_ELEMENT_SRC_IDENTICAL;
        firstHeld = false;
        total += e->UserDataSpace.Size;
        members++;
    }
    // Step 18 (keep = true) or fresh space for every element.
    void Place(bool keep, uint32_t snap) {
        for (uint32_t i = 0; i < t->FirstCount; i++)
            for (uint32_t j = 0; j < t->SecondCount; j++) {
                QM_CoreLogicalElement* e = t->Element(i, j);
                // Only a volume gets here, once its full size is placed. The extents matched
                // earlier on the remaining disks are wiped so that they don't count as members.
                if (a == 0) {
                    ClearExtents(e);
                    continue;
                }
                bool placed;
                const uint32_t f = e->Flags;
                // Elements without the protected mark have no source extent to reuse, and a run
                // with keep false ignores the marks altogether.
                if (!keep || !(f & QM_CORE_LOG_ELEMENT_TRANSFORM_PROTECTED)) {
                    placed = Fresh(e, snap);
                } else if (f & QM_CORE_LOG_ELEMENT_USE_OLD_SPACE) {
                    // The matched extent is already in the element, so keeping it takes no
                    // allocation.
                    if (ConflictPasses(*e)) {
                        nKeep++;
                        placed = true;
                    } else {
                        placed = Fresh(e, snap);
                    }
                } else if (f & QM_CORE_LOG_ELEMENT_APPEND_OLD_SPACE) {
                    placed = ConflictPasses(*e) ? Extend(e) : Fresh(e, snap);
                } else {
                    placed = Fresh(e, snap);
                }
                // Leaves the inner loop alone, so the next set is still tried. For a volume with
                // one member per set this means going on to the next disk.
                if (!placed) break;  // the rest of this raid set stays empty
                Account(e);
            }
    }
    void RestartVolume() {
        if (!volume) return;
        // Account has used up a in the first placement, so it is rebuilt from u; otherwise the
        // second run would place just the rest, or nothing.
        a = u * kMegabyte + kHeader;
        total = 0;
        members = 0;
        firstHeld = true;
    }
};

// Step 16: the sameness of every kept or appended element and the rules it leads to; false
// (49) when the request describes the array unchanged.
bool JudgeIdentity(Build& b) {
    ForEachElement(b.t, [&](uint32_t, uint32_t, QM_CoreLogicalElement* e) {
        const uint32_t f = e->Flags;
        // Elements that take nothing from the source can't be the same as anything and stay out of
        // all the counts.
        if (!(f & QM_CORE_LOG_ELEMENT_TRANSFORM_PROTECTED) ||
            !(f & (QM_CORE_LOG_ELEMENT_USE_OLD_SPACE | QM_CORE_LOG_ELEMENT_APPEND_OLD_SPACE)))
            return;
        const QM_CoreTransformMatchDevice m(*e, b.s, b.t);
        // An element whose source has failed is not counted, so a rebuild onto the same disks is
        // not mistaken for an unchanged array.
        if (m.IsElementIdentical() && !m.IsSrcElementFail()) {
            e->Flags |= QM_CORE_LOG_ELEMENT_SPACE_DATA_IDENTICAL;
            b.nData++;
        }
        if (m.IsElementLogicalIdentical()) e->Flags |= QM_CORE_LOG_ELEMENT_SPACE_LOGICAL_IDENTICAL;
        if (m.IsElementPhysicalIdentical()) e->Flags |= QM_CORE_LOG_ELEMENT_SPACE_PHYSICAL_IDENTICAL;
        if (m.IsElementSrcIdentical()) {
            e->Flags |= QM_CORE_LOG_ELEMENT_SPACE_SRC_IDENTICAL;
            b.nSrc++;
        }
        // True when the data at the element's start has a logical address inside the new capacity.
        const bool inRange = m.GetDstLogical(e->UserDataSpace.SectorOffset) < b.cap;
        if (b.s->DeviceType == QM_VOLUME && b.volume && inRange) b.nRange++;
        // Set to 1 and not counted up, as the members of a mirror hold the same data and stand for
        // one piece of the volume.
        if (b.s->IsSimpleMirror() && b.volume && inRange) b.nRange = 1;
    });
    // The next three tests exclude each other. With 3 source disks all identical, 3 target disks
    // give DATA_IDENTICAL and 4 give SRC_IDENTICAL; with 2 target disks, both identical, the
    // result is DST_IDENTICAL.
    const uint32_t ns = b.s->Devices, nt = b.t->Devices;
    if (b.nData == ns && ns == nt) {
        // Same disks, same data, same fields and same state leave nothing to do. A difference in
        // state alone still goes ahead.
        if (b.SameAsSource() && b.t->State == b.s->State) return false;
        b.I = QM_CORE_TRANSFORM_ELEMENT_DATA_IDENTICAL;
        b.OldLayout(QM_CORE_TRANSFORM_MAX_FIXED_PROTECT_REGION, QM_CORE_TRANSFORM_GET_OLD_SPACE);
    }
    if (b.nData == ns && nt != ns) {
        b.I |= QM_CORE_TRANSFORM_ELEMENT_SRC_IDENTICAL;
        b.OldLayout(QM_CORE_TRANSFORM_FIXED_PROTECT_REGION, QM_CORE_TRANSFORM_GET_OLD_SPACE);
    }
    if (b.nData == nt && ns != b.nData) {
        b.I |= QM_CORE_TRANSFORM_ELEMENT_DST_IDENTICAL;
        b.OldLayout(QM_CORE_TRANSFORM_MAX_FIXED_PROTECT_REGION, QM_CORE_TRANSFORM_GET_OLD_SPACE);
    }
    if (b.volume && (b.s->DeviceType == QM_VOLUME || b.s->IsSimpleMirror())) {
        if (b.nRange == b.nData && b.nData != ns && uint64_t(b.s->Capacity) == uint64_t(b.t->Capacity)) {
            b.I |= QM_CORE_TRANSFORM_ELEMENT_DST_IDENTICAL;
            b.OldLayout(QM_CORE_TRANSFORM_MAX_FIXED_PROTECT_REGION, QM_CORE_TRANSFORM_GET_OLD_SPACE);
        } else if (b.nRange == b.nSrc) {
            // The source is a true part of the target only if the volume grows.
            if (b.s->Capacity < b.cap) b.I |= QM_CORE_TRANSFORM_ELEMENT_SRC_IDENTICAL;
            b.OldLayout(QM_CORE_TRANSFORM_FIXED_PROTECT_REGION, QM_CORE_TRANSFORM_GET_APPEND_SPACE);
        }
    }
    if (b.nSrc == ns && b.I == 0) {
        b.I = QM_CORE_TRANSFORM_ELEMENT_SRC_IDENTICAL;
        // An expansion already has this layout from step 15. There O may be GET_OLD_SPACE, which
        // this call would overwrite.
        if (!b.expansion) b.OldLayout(QM_CORE_TRANSFORM_FIXED_PROTECT_REGION, QM_CORE_TRANSFORM_GET_APPEND_SPACE);
    }
    return true;
}

// Step 20: a volume record holding only the members that received space.
QM_CoreLogicalDevice* CompactVolume(QM_CoreLogicalDevice* t, const QM_CoreLogicalDevice* s, uint32_t members) {
    // The caller keeps ownership of t, also when this returns null, and frees it after a
    // successful copy.
    QM_CoreLogicalDevice* v = QM_AllocLogicalDevice(members, 1, s->ParentCount, s->SpareCount);
    if (v == nullptr) return nullptr;
    *v = *t;
    uint32_t n = 0;
    ForEachElement(t, [&](uint32_t, uint32_t, QM_CoreLogicalElement* e) {
        // The order is kept because a volume's addresses run through its members in sequence. Each
        // one becomes a set of its own, and the test on n keeps writes inside the new record.
        if (e->AllocatedSpace.Size != 0 && n < members) *v->Element(n++, 0) = *e;
    });
    return v;
}

// Step 22: every field of the target.
void FillTarget(const Build& b, uint32_t priority, uint32_t preferRead) {
    QM_CoreLogicalDevice* t = b.t;
    const QM_CoreLogicalDevice* s = b.s;
    const QM_CoreTransformLogicalDevice& r = *b.r;
    t->Capacity = b.cap;
    // Taken from the counts and not from DeviceCount, which may be larger than their product. Step
    // 20 has already lowered the counts if a volume lost members.
    t->Devices = r.FirstCount * r.SecondCount;
    t->DeviceType = r.RaidType;
    t->GenerationNumber = QM_LastCommittedGenerationNumber;
    t->ID.DeviceID = s->ID.DeviceID;
    t->ID.DeviceHandle = QM_Handle{r.LogicalDevice.DeviceHandle.Internal, 0, 0};
    t->InvalidateID.DeviceID = 0;
    for (uint32_t i = 0; i < s->ParentCount && i < t->ParentListSize; i++) t->pParentIdList[i] = s->pParentIdList[i];
    t->ParentCount = s->ParentCount;
    t->PreviousHandle = QM_Empty_ID.DeviceHandle;
    t->State = QM_LOGICAL_STATE_NORMAL;
    t->SetBaseType();
    t->TaskPriority = priority;
    t->PreferReadElement = preferRead;
    t->UpdateSelectFlags = QM_CORE_LOGICAL_UPDATE_SELECT;
    // The bitmap fields are emptied and the source's bitmap attribute masked off before
    // QM_SetupLogicalBitmap, so the target never shares the source's bitmap.
    t->pBitMap = nullptr;
    t->BitMapSectorCoverRange = 0;
    t->BitmapSize = 0;
    t->DistributedSpare = b.spare;
    t->Attribute = s->Attribute & ~QM_CORE_LOGICAL_ATTRIBUTE_USE_BITMAP;
    if (t->IsArrayRedundant()) QM_SetupLogicalBitmap(t, b.cap);
    std::memcpy(t->DevicePrivate, s->DevicePrivate, sizeof t->DevicePrivate);
    t->SpareCount = 0;
    // A source spare that is now a member is left out, or one disk would serve as both. With
    // spares A and B and a target using B, the list holds A alone. SpareCount is also the write
    // index, so it must start at 0.
    for (uint32_t i = 0; i < s->SpareCount && t->SpareCount < t->SpareListSize; i++)
        if (!QM_DeviceAlreadyInRaidSet(t, s->pSpareIdList[i])) t->pSpareIdList[t->SpareCount++] = s->pSpareIdList[i];
    t->Cache = s->Cache;
}

// A refusal: the target goes, the source loses the marks this request put on it.
uint32_t Refuse(Build& b, uint32_t status) {
    // Works before a target exists too. Setting t to null keeps a second call from freeing it
    // again.
    if (b.t != nullptr) {
        QM_FreeLogicalBitmap(b.t, 1);
        QM_FreeLogicalDevice(b.t, 0);
        b.t = nullptr;
    }
    QM_ClearMatchDevice(b.s);
    return status;
}

// The source's task fields cleared, its normal drivers back (a target that is not valid).
void DropTask(QM_CoreLogicalDevice* s, uint32_t slot) {
    // The pointer is held back so that the source can be unlinked before its target is freed.
    QM_CoreLogicalDevice* t = s->TransformLogicalDevice.get();
    s->TransformType = 0;
    s->TransformFlags = 0;
    s->TransformProtectStart = 0;
    s->TransformProtectSize = 0;
    s->TransformLogicalDevice = nullptr;
    if (t != nullptr) {
        QM_FreeLogicalBitmap(t, 1);
        QM_FreeLogicalDevice(t, 0);
    }
    QM_ClearMatchDevice(s);
    // Runs after the task fields are cleared, so that the drivers are picked for a source without
    // a task.
    QM_SetupTransformDriver(s);
    QM_ConfigUpdateDriver(slot);
}

}  // namespace

QM_CoreTransformLogicalDevice& QM_CoreTransformLogicalDevice::operator=(const QM_WpGetTransformInfo& p) {
    RaidType = p.RaidType;
    LogicalDevice.Load(p.LogicalDevice);
    DeviceCount = p.DeviceCount;
    SpareDeviceCount = p.SpareDeviceCount;
    Flags = p.Flags;
    SizeInMegabytes = p.SizeInMegabytes;
    FirstCount = p.FirstCount;
    SecondCount = p.SecondCount;
    DistributedSpare = p.DistributedSpare;
    PreferReadElement = p.PreferReadElement;
    TaskPriority = p.TaskPriority;
    // Both counts must be loaded by now, as they tell how much of the lists to take.
    QM_LoadRequestLists(SpareDeviceList, p.SpareDeviceList, SpareDeviceCount, DeviceList, p.DeviceList, DeviceCount);
    return *this;
}

uint32_t QM_CheckTransformRequest(uint32_t type, uint32_t first, uint32_t second, uint32_t count) {
    // A raw or legacy layout has no elements to move data into.
    if (type == QM_RAW_DEVICE || type == QM_LEGACY_DEVICE) return QMTL_STS_INVALID_PARAMETER;
    // A count above the product passes, one below is refused: 2 sets of 3 need 6 disks, so 5 fails
    // and 7 is accepted. Zero counts pass here and are refused by the callers.
    if (first > kMaxSets || second > kMaxElementsPerSet || uint64_t(count) < uint64_t(first) * second)
        return QMTL_STS_INVALID_PARAMETER;
    return QM_STS_SUCCESS;
}

bool QM_CheckDuplicateDevice(const QM_CoreTransformLogicalDevice* r) {
    return QM_CheckDuplicateDevice(r->DeviceList, r->DeviceCount);
}

// Gives 1 if each source disk sits at the same place in the target. A volume may have more disks
// behind them: A, B to A, B, C is an expansion, A, C, B is not. Other types need the same shape.
// Capacity is not looked at.
uint32_t QM_CheckExpansion(const QM_CoreLogicalDevice* s, const QM_CoreLogicalDevice* t) {
    if (s->DeviceType != t->DeviceType) return 0;
    if (s->DeviceType == QM_VOLUME) {
        if (t->Devices < s->Devices) return 0;
    } else if (s->FirstCount != t->FirstCount || s->SecondCount != t->SecondCount || s->Devices != t->Devices) {
        return 0;
    }
    for (uint32_t i = 0; i < s->FirstCount; i++)
        for (uint32_t j = 0; j < s->SecondCount; j++) {
            if (i >= t->FirstCount || j >= t->SecondCount) return 0;
            if (!SameDisk(t->Element(i, j)->ID, s->Element(i, j)->ID)) return 0;
        }
    return 1;
}

// Sums up the extent marks on the protected elements in one space value. Reused extents win over
// extended ones, so one reused and two extended elements give GET_OLD_SPACE.
uint32_t QM_CheckSpaceType(const QM_CoreLogicalDevice* t) {
    uint32_t np = 0, no = 0, na = 0;
    ForEachElement(t, [&](uint32_t, uint32_t, const QM_CoreLogicalElement* e) {
        const uint32_t f = e->Flags;
        if (!(f & QM_CORE_LOG_ELEMENT_TRANSFORM_PROTECTED)) return;
        np++;
        // The marks are added with |= and never removed here, so an element may carry both; it
        // then counts as reused.
        if (f & QM_CORE_LOG_ELEMENT_USE_OLD_SPACE)
            no++;
        else if (f & QM_CORE_LOG_ELEMENT_APPEND_OLD_SPACE)
            na++;
    });
    if (np == 0) return QM_CORE_TRANSFORM_GET_NEW_SPACE;
    if (no == np) return QM_CORE_TRANSFORM_GET_OLD_SPACE;
    if (na == np) return QM_CORE_TRANSFORM_GET_APPEND_SPACE;
    if (no > 0) return QM_CORE_TRANSFORM_GET_OLD_SPACE;
    if (na > 0) return QM_CORE_TRANSFORM_GET_APPEND_SPACE;
    return QM_CORE_TRANSFORM_GET_NEW_SPACE;
}

// Length of the common start of two volumes, in sets. A, B, C against A, B, D, E gives 2. It stops
// at the first difference, since a disk after that no longer holds the same part of the address
// range.
uint32_t QM_FindSameVolumeDrive(const QM_CoreLogicalDevice* s, const QM_CoreLogicalDevice* t) {
    if (t->Devices < s->Devices) return 0;
    uint32_t result = 0;
    for (uint32_t i = 0; i < s->FirstCount; i++)
        for (uint32_t j = 0; j < s->SecondCount; j++) {
            if (i >= t->FirstCount || j >= t->SecondCount ||
                s->Element(i, j)->ID.DeviceID != t->Element(i, j)->ID.DeviceID)
                return result;
            result = i + 1;
        }
    return result;
}

// Any member of a single mirror set can be the start of a volume, because each has the full data.
// The match is tested against the target's first disk alone, so the answer is 0 or 1.
uint32_t QM_FindSrcMirrorSameVolumeDrive(const QM_CoreLogicalDevice* s, const QM_CoreLogicalDevice* t) {
    if (s->DeviceType != QM_RAID10N || s->FirstCount >= 2 || s->SecondCount == 0 || s->FirstCount == 0) return 0;
    if (t->FirstCount == 0 || t->SecondCount == 0) return 0;
    const uint64_t first = t->Element(0, 0)->ID.DeviceID;
    for (uint32_t j = 0; j < s->SecondCount; j++)
        if (first != 0 && s->Element(0, j)->ID.DeviceID == first) return 1;
    return 0;
}

// Returns one value for each mask, joined by OR; QM_CreateTransformRaidArray takes them apart
// again. The space part reads the marks of QM_SetupMatchDeviceSpace, which therefore has to run
// earlier.
uint32_t QM_SetupTransformParams(const QM_CoreLogicalDevice* s, const QM_CoreLogicalDevice* t) {
    const uint32_t a = QM_CountDataDrives(s), b = QM_CountDataDrives(t);
    const bool snapDown = QM_CheckSnap(s) == QM_CORE_TRANSFORM_ELEMENT_SNAP_DOWN;
    // Shifting data toward the header's free part keeps the walk from meeting unread data.
    constexpr uint32_t kShiftUp = QM_CORE_TRANSFORM_ELEMENT_SNAP_UP | QM_CORE_TRANSFORM_FIXED_PROTECT_REGION |
                                  QM_CORE_TRANSFORM_DATA_SHIFT_UP | QM_CORE_TRANSFORM_FROM_BEGINNING;
    // With more data drives a block moves to a lower row: block 12 sits in row 4 on 3 drives and
    // in row 3 on 4. Writing from the beginning thus stays behind the reading.
    if (a < b)
        return QM_CheckSpaceType(t) | (snapDown ? kShiftUp
                                                : QM_CORE_TRANSFORM_ELEMENT_LOG_DATA | QM_CORE_TRANSFORM_ELEMENT_SNAP_UP |
                                                      QM_CORE_TRANSFORM_DYNAMIC_PROTECT_REGION |
                                                      QM_CORE_TRANSFORM_DATA_NOT_SHIFT | QM_CORE_TRANSFORM_FROM_BEGINNING);
    // With fewer data drives blocks move to higher rows, onto source data not yet read, so new
    // space is demanded whatever the marks say.
    if (b < a)
        return QM_CORE_TRANSFORM_ELEMENT_SNAP_DOWN | QM_CORE_TRANSFORM_GET_NEW_SPACE |
               QM_CORE_TRANSFORM_FIXED_PROTECT_REGION | QM_CORE_TRANSFORM_DATA_NOT_SHIFT |
               QM_CORE_TRANSFORM_FROM_BEGINNING;
    // The rows stay the same and the data changes to the other snap layout. A shift up walks from
    // the beginning and a shift down from the end, so that a write lands on data already moved.
    return QM_CheckSpaceType(t) | (snapDown ? kShiftUp
                                            : QM_CORE_TRANSFORM_ELEMENT_SNAP_DOWN | QM_CORE_TRANSFORM_FIXED_PROTECT_REGION |
                                                  QM_CORE_TRANSFORM_DATA_SHIFT_DOWN | QM_CORE_TRANSFORM_FROM_END);
}

void QM_SetupMatchDeviceSpace(const QM_CoreLogicalDevice* s, QM_CoreLogicalDevice* t, uint64_t alloc, uint64_t data,
                              uint32_t mode, uint32_t same, uint32_t snap) {
    const bool volumes = s->DeviceType == QM_VOLUME && t->DeviceType == QM_VOLUME;
    ForEachElement(s, [&](uint32_t, uint32_t, const QM_CoreLogicalElement* e) {
        ForEachElement(t, [&](uint32_t set, uint32_t, QM_CoreLogicalElement* x) {
            // Position doesn't matter: a disk is matched wherever it stands in the target.
            if (!SameDisk(e->ID, x->ID)) return;
            // All but the last shared disk of a volume keep their extents whole, since growth in
            // the middle would move the addresses behind it. With same = 3, sets 0 and 1 are
            // copied and set 2 may grow.
            if (same != 0 && volumes && set < same - 1) {
                x->AllocatedSpace = e->AllocatedSpace;
                x->UserDataSpace = e->UserDataSpace;
                x->Flags |= QM_CORE_LOG_ELEMENT_USE_OLD_SPACE;
                return;
            }
            // 225280 sectors against a wish for 430080 marks the element for extension; an equal
            // or larger extent is reused.
            x->Flags |= e->AllocatedSpace.Size < alloc ? QM_CORE_LOG_ELEMENT_APPEND_OLD_SPACE
                                                       : QM_CORE_LOG_ELEMENT_USE_OLD_SPACE;
            // This is the wanted size and may not be allocated yet; Extend does that later or
            // gives it up.
            x->AllocatedSpace = QM_Space{e->AllocatedSpace.SectorOffset, alloc};
            x->UserDataSpace.Size = data;
            // Mode 1 keeps the data's start; mode 0 moves it to the other snap layout.
            x->UserDataSpace.SectorOffset =
                mode == 1 ? uint64_t(e->UserDataSpace.SectorOffset)
                          : e->AllocatedSpace.SectorOffset +
                                (snap == QM_CORE_TRANSFORM_ELEMENT_SNAP_DOWN ? kSnapUpOffset : kHeader);
        });
    });
}

uint32_t QM_CreateTransformRaidArray(QM_CoreTransformLogicalDevice* r) {
    Build b;
    b.r = r;
    b.s = SourceOf(*r);
    // No target exists up to its allocation below, so these early exits return directly and not
    // through Refuse.
    if (b.s == nullptr) return QM_STS_DEVICE_NOT_FOUND;
    if (QM_CheckTransformRequest(r->RaidType, r->FirstCount, r->SecondCount, r->DeviceCount) != QM_STS_SUCCESS)
        return QMTL_STS_INVALID_PARAMETER;
    const uint32_t F = r->FirstCount, N2 = r->SecondCount;
    const uint32_t priority = QM_RequestTaskPriority(r->TaskPriority);
    // A preference outside the set falls back to 0, and so does one for a type other than RAID10N:
    // with 2 members, 3 becomes 0.
    const uint32_t preferRead =
        r->RaidType == QM_RAID10N && N2 > 1 && r->PreferReadElement <= N2 ? r->PreferReadElement : 0;
    if (r->DistributedSpare > QM_MAX_BUILDIN_SPARE && !(r->Flags & QM_CMD_FLAG_AUTO_PROTECT)) {
        QM_CorePrintf("QM_CreateTransformRaidArray: Error, invalid protect level %d\n", QM_MAX_BUILDIN_SPARE);
        return QMTL_STS_INVALID_PARAMETER;
    }
    if (F == 0 || N2 == 0) {
        QM_CorePrintf("QM_CreateTransformRaidArray: Error, first_count = %d, second_count = %d\n", F, N2);
        return QMTL_STS_INVALID_PARAMETER;
    }
    const QM_ElementPlan plan =
        QM_PlanElementSize(r->RaidType, F, N2, r->Flags, r->DistributedSpare, r->SizeInMegabytes, kPlanMessages);
    if (plan.status != QM_STS_SUCCESS) return plan.status;
    const bool spareConsidered = r->RaidType == QM_VOLUME || r->RaidType == QM_RAID50 || r->RaidType == QM_RAID10N;
    // A level from the plan wins. Without one, the three types named above get 0 and the others
    // keep the requested value.
    b.spare = plan.level != 0 ? plan.level : spareConsidered ? 0 : r->DistributedSpare;
    if (plan.u == 0) {
        QM_CorePrintf("QM_CreateTransformRaidArray: Error - segment size less than 1 M\n");
        return QMTL_STS_INVALID_PARAMETER;
    }
    if (QM_GetBaseType(r->RaidType, N2) == QM_UNKNOWN_BASE_TYPE) {
        QM_CorePrintf("QM_CreateTransformRaidArray: unknown base_type\n");
        return QMTL_STS_INVALID_PARAMETER;
    }
    b.volume = r->RaidType == QM_VOLUME;
    b.u = plan.u;
    b.d = plan.u * kMegabyte;
    // For a volume the size is already the total. Otherwise it is data per element times
    // QM_SecondElementCount times sets: 204800 sectors, a count of 2 and 2 sets give 819200.
    b.cap = b.volume ? b.d : b.d * QM_SecondElementCount(r->RaidType, N2) * F;
    // With a protect level the allocation follows plan.v while the data size stays at plan.u.
    b.a = (plan.level != 0 ? plan.v * kMegabyte : b.d) + kHeader;
    // The target must hold all the source's data, so shrinking is refused; an equal capacity is
    // fine.
    if (b.cap < b.s->Capacity) {
        QM_CorePrintf("QM_CreateTransformRaidArray: Error - Array size too small: %Lx, old size %Lx\n",
                      static_cast<unsigned long long>(b.cap), static_cast<unsigned long long>(b.s->Capacity));
        return QMTL_STS_INVALID_PARAMETER;
    }
    if (QM_CheckDuplicateDevice(r)) {
        QM_CorePrintf("QM_CreateTransformRaidArray: Error - Duplicate devices\n");
        return QM_STS_DUPLICATE_DEVICES;
    }
    // The parent and spare lists get the source's lengths, because FillTarget copies those lists.
    b.t = QM_AllocLogicalDevice(F, N2, b.s->ParentCount, b.s->SpareCount);
    if (b.t == nullptr) return QM_STS_NO_MEMORY_AVAILABLE;
    const uint32_t disks = TakeDisks(b.t, *r, kNotInitialize);
    if (disks != QM_STS_SUCCESS) return Refuse(b, disks);
    // The type and base type are set ahead of FillTarget because the matching and the drive counts
    // below read them from the target.
    b.t->DeviceType = r->RaidType;
    b.t->SetBaseType();
    b.t->State = QM_LOGICAL_STATE_NORMAL;
    b.t->Devices = r->DeviceCount;

    // Step 14: shared disks.
    b.matched = QM_CheckMatchDevice(b.s, b.t);
    if (b.matched) {
        if (b.s->DeviceType == QM_LEGACY_DEVICE) return Refuse(b, QMTL_STS_INVALID_PARAMETER);
        b.expansion = QM_CheckExpansion(b.s, b.t) != 0;
        b.snapL = QM_CheckSnap(b.s);
        b.same = SameDrives(b.s, b.t);
        // Mode 1 leaves the data start where the source has it, which is what JudgeIdentity has to
        // compare. Only after that may step 17 run mode 0 and move the starts.
        QM_SetupMatchDeviceSpace(b.s, b.t, b.a, b.d, 1, b.same, b.snapL);
    }
    // Step 15: layout choice.
    b.N = b.snapL;
    if (b.expansion) {
        b.O = QM_CORE_TRANSFORM_GET_APPEND_SPACE;
        // The same layout and capacity with a different state needs no more space, so the old
        // extents serve.
        if (b.SameAsSource()) {
            if (b.t->State == b.s->State) return Refuse(b, QM_STS_ARRAY_IDENTICAL);
            b.O = QM_CORE_TRANSFORM_GET_OLD_SPACE;
        }
    } else {
        b.N = QM_CORE_TRANSFORM_ELEMENT_SNAP_DOWN;
        b.O = QM_CORE_TRANSFORM_GET_NEW_SPACE;
        if (b.matched) {
            const uint32_t p = QM_SetupTransformParams(b.s, b.t);
            b.N = p & QM_CORE_TRANSFORM_ELEMENT_SNAP_MASK;
            b.region = p & QM_CORE_TRANSFORM_PROTECT_REGION_MASK;
            b.sh = p & QM_CORE_TRANSFORM_SHIFT_MASK;
            b.O = p & QM_CORE_TRANSFORM_SPACE_MASK;
            b.dir = p & QM_CORE_TRANSFORM_DIRECTIN_MASK;
            b.log = p & QM_CORE_TRANSFORM_ELEMENT_LOG_MASK;
        }
    }
    // Step 16: identity.
    if (b.matched && b.O != QM_CORE_TRANSFORM_GET_NEW_SPACE && !JudgeIdentity(b))
        return Refuse(b, QM_STS_ARRAY_IDENTICAL);
    // Step 17: shifted data starts.
    if (b.sh != QM_CORE_TRANSFORM_DATA_NOT_SHIFT) QM_SetupMatchDeviceSpace(b.s, b.t, b.a, b.d, 0, b.same, b.snapL);
    // Step 18: placement.
    if (b.matched && b.O != QM_CORE_TRANSFORM_GET_NEW_SPACE) {
        b.Place(true, b.N);
    } else {
        // Nothing is taken over in new space, so no identity mark may remain.
        b.I = 0;
        b.Place(false, b.N);
    }
    // Step 19: a placement that would keep too little of the source is redone afresh, wholly:
    // extents of the first placement may overlap source data not yet moved.
    if (!(b.I & (QM_CORE_TRANSFORM_ELEMENT_DATA_IDENTICAL | QM_CORE_TRANSFORM_ELEMENT_DST_IDENTICAL)) &&
        b.nAppend != b.nSrc && b.nSrc != b.nKeep && b.nSrc != 0 && b.O == QM_CORE_TRANSFORM_GET_APPEND_SPACE &&
        ((b.nKeep < b.nSrc && b.nAppend + b.nKeep < b.nSrc) || !b.volume || b.total != b.cap)) {
        // Take a source with 3 matching elements and a placement that extended 2 and kept 1. A
        // volume that reached its capacity stays as placed; another type is redone. A failure of
        // the first run no longer counts.
        b.status = QM_STS_SUCCESS;
        b.RestartVolume();
        b.Place(false, QM_CORE_TRANSFORM_ELEMENT_SNAP_DOWN);
        // Cleared after Place because the marks described the placement just given up.
        b.I = 0;
        b.N = QM_CORE_TRANSFORM_ELEMENT_SNAP_DOWN;
        b.region = QM_CORE_TRANSFORM_FIXED_PROTECT_REGION;
        b.O = QM_CORE_TRANSFORM_GET_NEW_SPACE;
        b.dir = QM_CORE_TRANSFORM_FROM_BEGINNING;
    }
    // Step 20: a volume must reach its capacity; members without space are dropped.
    if (b.volume && b.status == QM_STS_SUCCESS) {
        // Compares the data sectors placed on the members, headers not included.
        if (b.total < b.cap) return Refuse(b, QM_STS_NO_SPACE_AVAILABLE);
        if (b.members < b.t->FirstCount) {
            QM_CoreLogicalDevice* v = CompactVolume(b.t, b.s, b.members);
            if (v == nullptr) return Refuse(b, QM_STS_NO_MEMORY_AVAILABLE);
            // The old record is freed only once the copy exists, so a failed copy can still be
            // cleaned up by Refuse.
            QM_FreeLogicalDevice(b.t, 0);
            b.t = v;
            // FillTarget works out Devices from the request's counts, so these must match the
            // smaller record.
            r->FirstCount = b.members;
            r->SecondCount = 1;
            r->DeviceCount = b.members;
        }
    }
    if (b.status != QM_STS_SUCCESS) return Refuse(b, b.status);

    // Steps 22 to 25: the records.
    QM_CoreLogicalDevice* s = b.s;
    QM_CoreLogicalDevice* t = b.t;
    FillTarget(b, priority, preferRead);
    // Needs the filled target to know its stored size, and comes before the source's own fields
    // are changed, so that a refusal has little to undo.
    if (!QM_ConfigChangeFits(QM_StoredArrayBytes(t), 0, "QM_CreateTransformRaidArray"))
        return Refuse(b, QM_STS_IO_SIZE_TOO_LARGE);
    const uint32_t oldPriority = s->TaskPriority;
    s->TaskPriority = priority;
    // No extent of the source is reused, so writes can't hit its data; the log and the moving
    // protect region are not needed.
    if (b.nKeep == 0 && b.nAppend == 0 && b.matched && b.region == QM_CORE_TRANSFORM_DYNAMIC_PROTECT_REGION) {
        b.log = 0;
        b.region = QM_CORE_TRANSFORM_FIXED_PROTECT_REGION;
    }
    // Both records share these bits and differ in the snap layout: the source says where data is
    // read, the target where it goes.
    const uint32_t common = b.O | b.dir | b.sh | b.region | b.log | b.I;
    s->TransformFlags = common | b.snapL;
    t->TransformFlags = common | b.N;
    s->TransformType = QM_TRANSFORM_NORMAL;
    const uint64_t p = QM_TransformProtectSize(s, t);
    const uint64_t base = t->DeviceType == QM_VOLUME || t->IsSimpleStripe() ? uint64_t(s->Capacity) : uint64_t(t->Capacity);
    // A walk from the end starts with the region at the top: base 1000000 and p 20000 give 980000.
    // A source no larger than the region starts at 0, which avoids going below zero.
    s->TransformProtectStart =
        (s->TransformFlags & QM_CORE_TRANSFORM_FROM_END) && s->Capacity > p ? base - p : 0;
    s->TransformProtectSize = static_cast<uint32_t>(p);
    s->TransformState = 0;
    s->ActiveTransformState = 0;
    // From here the source holds the target, so a failure has to use DropTask, which unlinks
    // before freeing; Refuse would leave the link behind.
    s->TransformLogicalDevice = t;
    const uint32_t slot = r->LogicalDevice.DeviceHandle.Internal & kSlotMask;
    QM_SetupTransformDriver(s);
    QM_ConfigUpdateDriver(slot);
    // Tested with the link and the drivers in place, so a failure must undo them and give back the
    // old priority.
    if (!s->IsArrayValid() || !t->IsArrayValid()) {
        DropTask(s, slot);
        s->TaskPriority = oldPriority;
        return QMTL_STS_INVALID_PARAMETER;
    }
    s->LastOperation = QM_TRANSFORM_NORMAL;
    t->LastOperation = QM_TRANSFORM_NORMAL;
    return QM_STS_SUCCESS;
}

uint32_t QM_CalculateTransformMaxSize(QM_CoreTransformLogicalDevice* r, QM_WpGetTransformInfo* reply) {
    // Set first, so that each failing exit leaves a size of 0 in the reply.
    if (reply != nullptr) reply->SizeInMegabytes = 0;
    QM_CoreLogicalDevice* s = SourceOf(*r);
    if (s == nullptr) return QM_STS_DEVICE_NOT_FOUND;
    if (QM_CheckTransformRequest(r->RaidType, r->FirstCount, r->SecondCount, r->DeviceCount) != QM_STS_SUCCESS)
        return QMTL_STS_INVALID_PARAMETER;
    const uint32_t F = r->FirstCount, N2 = r->SecondCount, type = r->RaidType;
    if (r->DistributedSpare > QM_MAX_BUILDIN_SPARE && !(r->Flags & QM_CMD_FLAG_AUTO_PROTECT)) {
        QM_CorePrintf("QM_CalculateTransformMaxSize: Error, invalid protect level %d\n", QM_MAX_BUILDIN_SPARE);
        return QMTL_STS_INVALID_PARAMETER;
    }
    if (F == 0 || N2 == 0) {
        QM_CorePrintf("QM_CalculateTransformMaxSize: Error, first_count = %d, second_count = %d\n", F, N2);
        return QMTL_STS_INVALID_PARAMETER;
    }
    if (QM_CheckDuplicateDevice(r)) {
        QM_CorePrintf("QM_CalculateTransformMaxSize: Error - Duplicate devices\n");
        return QM_STS_DUPLICATE_DEVICES;
    }
    if (type == QM_RAID10N && F == 1 && N2 == 1) {
        QM_CorePrintf("QM_CalculateTransformMaxSize: Error, raid0 set with only 1 element\n");
        return QMTL_STS_INVALID_PARAMETER;
    }
    if ((type == QM_RAID50 || type == QM_RAID10N) && N2 > kMaxSetElements) {
        QM_CorePrintf(type == QM_RAID50 ? "QM_CalculateTransformMaxSize: Error, raid5 set greater than %d elements\n"
                                        : "QM_CalculateTransformMaxSize: Error, raid1 set greater than %d elements\n",
                      kMaxSetElements);
        return QMTL_STS_INVALID_PARAMETER;
    }
    if (QM_GetBaseType(type, N2) == QM_UNKNOWN_BASE_TYPE) {
        QM_CorePrintf("QM_CalculateTransformMaxSize: unknown base_type\n");
        return QMTL_STS_INVALID_PARAMETER;
    }
    // Just a carrier for the trial target, so that Refuse can free it and clear the source's marks
    // on the way out.
    Build b;
    b.r = r;
    b.s = s;
    b.t = QM_AllocLogicalDevice(F, N2, s->ParentCount, s->SpareCount);
    if (b.t == nullptr) return QM_STS_NO_MEMORY_AVAILABLE;
    QM_CoreLogicalDevice* t = b.t;
    t->DeviceType = type;
    t->SetBaseType();
    t->Devices = r->DeviceCount;
    // Counted after the type and Devices are set.
    const uint32_t dd = QM_CountDataDrives(t);
    const uint32_t disks = TakeDisks(t, *r, kNotInitialized);
    if (disks != QM_STS_SUCCESS) return Refuse(b, disks);
    const bool matched = QM_CheckMatchDevice(s, t);
    const uint32_t snap = matched ? QM_CheckSnap(s) : 0;
    const uint32_t same = matched ? SameDrives(s, t) : 0;
    QM_MinMaxSpace mm;
    QM_GetMinMaxSpace(s, t, r->DeviceList, &mm, F, N2, r->DeviceCount, type);
    uint32_t conflict = 0;
    if (mm.MinElementSpace > kHeader) {
        // A trial layout with the smallest element size. It sets the marks that the space choice
        // below depends on and is skipped when that size leaves no room for data.
        QM_SetupMatchDeviceSpace(s, t, mm.MinElementSpace, mm.MinElementSpace - kHeader, 1, same, snap);
        t->Capacity = dd * (mm.MinElementSpace - kHeader);
        conflict = QM_CheckMatchDeviceSpaceConflict(s, t, 1);
    }
    // Unmatched disks or a conflict rule out the source's extents, so the answer then rests on
    // free space alone.
    const uint32_t space = matched && conflict != 1 ? QM_SetupTransformParams(s, t) & QM_CORE_TRANSFORM_SPACE_MASK
                                                    : QM_CORE_TRANSFORM_GET_NEW_SPACE;
    const bool fresh = space == QM_CORE_TRANSFORM_GET_NEW_SPACE;
    uint64_t answer = 0;
    if (type == QM_VOLUME && fresh) {
        answer = mm.VolumeFreeSpace > kHeader ? mm.VolumeFreeSpace / kMegabyte : 0;
    } else if (type == QM_VOLUME) {
        const uint64_t x = mm.VolumeFreeSpace >= mm.VolumeAppendSpace ? mm.VolumeFreeSpace : mm.VolumeAppendSpace;
        // With neither free nor append space beyond a header, the volume can still stay at its
        // present size.
        answer = x > kHeader ? x / kMegabyte : uint64_t(s->Capacity) / kMegabyte;
    } else {
        // Reuse allows the larger of the two figures. In new space the append figure is ignored,
        // however large it is.
        const uint64_t x = fresh || mm.MinFreeSpace > mm.MinAppendSpace ? mm.MinFreeSpace : mm.MinAppendSpace;
        // The smallest disk sets the size for all: 225280 sectors less the header give 204800, so
        // 100 MB. Part megabytes are dropped.
        const uint64_t e = x > kHeader ? (x - kHeader) / kMegabyte : 0;
        answer = dd * QM_CalculateStartSegmentMegabyteSize(type, F, N2, r->Flags & QM_CMD_FLAG_AUTO_PROTECT,
                                                           r->DistributedSpare, e);
    }
    r->SizeInMegabytes = answer;
    if (reply != nullptr) {
        reply->SizeInMegabytes = answer;
        // Read from the trial target, so this must be done before Refuse frees it.
        reply->FirstCount = t->FirstCount;
        reply->SecondCount = t->SecondCount;
        reply->RaidType = t->DeviceType;
    }
    // Used for success too: the target was a trial and the source must not keep its match marks.
    return Refuse(b, QM_STS_SUCCESS);
}
