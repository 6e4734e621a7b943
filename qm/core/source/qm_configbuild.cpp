// Building arrays from stored packets, comparing and merging copies of one array, validating
// arrays against the disks present and repairing their element extents.
#include "qm_configbuild.h"
#include "qm_mgmt_space.h"

#include <cstring>

#include "qm_configcommit.h"
#include "qm_drivertable.h"
#include "qm_heap.h"
#include "qm_init.h"
#include "qm_log.h"
#include "qm_map.h"
#include "qm_packet.h"
#include "qm_performio.h"
#include "qm_usermsg.h"

// Turns a stored configuration packet into arrays in memory and keeps them consistent with the
// disks present. A packet is checked, unpacked into staging memory, and each staged array is then
// matched with an existing one of the same id or added as a heap copy. Comparison grades how far
// two copies differ, and merging acts on that grade. Before an addition the extents must pass the
// space check or its repair; afterwards validation settles element flags, handles and the array
// state. The variables here outlive a call, so the order in which packets are built affects the
// outcome.
uint32_t QM_LogicalDevicesInitialize;
uint32_t QM_GlobalSpareInit;
// Next internal handle given to an element whose disk is absent. It counts down from
// QM_OFFLINE_DEVICE_HANDLE_START to QM_OfflineDeviceHandleEnd + 1 and then starts over, so after a
// full round a number can be given a second time.
uint32_t QM_OfflineDeviceHandle = QM_OFFLINE_DEVICE_HANDLE_START;
uint32_t QM_ConfigChange;
uint32_t QM_BuildReferenceConfig;
// Set once a LOCAL or NV packet has been unpacked, and not cleared in this code. From then on an
// array found just in an outdated packet counts as deleted and isn't added.
uint32_t QM_NewestConfigBuilt;

namespace {

constexpr uint64_t kFirstUsableSector = QM_METADATA_ZONE_SECTORS;  // 40960
// Both layouts allocate 20480 sectors more than the user data and differ in where that data sits.
// With user data at 61440 and size 1000, snap down puts the allocation at 40960 and snap up at
// 59392; its size is 21480 in both cases, so snap up leaves 18432 sectors behind the user data.
constexpr uint64_t kSnapDown = QM_ELEMENT_SNAP_DOWN_SECTORS;       // 20480
constexpr uint64_t kSnapUp = QM_ELEMENT_SNAP_UP_SECTORS;           // 2048
constexpr uint16_t kMessageDeleted = 1014;
constexpr uint16_t kMessageCritical = 1015;
constexpr uint16_t kMessageOffline = 1016;

template <typename Fn>
void ForEachElement(QM_CoreLogicalDevice* a, Fn fn) {
    for (uint32_t s = 0; s < a->FirstCount; s++)
        for (uint32_t e = 0; e < a->SecondCount; e++) fn(a->Element(s, e));
}

bool SameSpace(const QM_Space& a, const QM_Space& b) { return a.SectorOffset == b.SectorOffset && a.Size == b.Size; }

// A member disk whose extents are judged: a disk with metadata carrying the element's id, or
// one whose boot sector now reads as a partitioned disk's (its arrays keep it, so their
// extents on it are judged as on any member).
const QM_CorePhysicalDevice* MemberDisk(const QM_CoreLogicalElement* e) {
    // Id 0 marks a slot with no disk. Without this test such a slot could match a disk whose own
    // id is 0, a case QM_AddLegacyLogicalDevice provides for.
    if (e->ID.DeviceID == 0) return nullptr;
    for (const QM_CorePhysicalDevice* d = QM_CoreDeviceListHead; d != nullptr; d = d->pNext)
        if ((d->DeviceType == QM_DEV_QUILLMAR_DISK || d->DeviceType == QM_DEV_LEGACY) &&
            d->DeviceID.DeviceID == e->ID.DeviceID)
            return d;
    // No disk means the extents can't be judged. The space check and the repair skip such an
    // element, so an array with absent disks can still be accepted.
    return nullptr;
}

// Arrays whose extents are checked per element against D = Capacity / data drives.
bool ChecksDataSize(const QM_CoreLogicalDevice* a) {
    return a->IsSimpleStripe() || a->IsSimpleMirror() || a->DeviceType == QM_RAID50;
}

// User data every element needs; 0 when the array has no data drive (then not checked).
uint64_t DataPerElement(const QM_CoreLogicalDevice* a) {
    const uint32_t drives = QM_CountDataDrives(a);
    return drives != 0 ? a->Capacity / drives : 0;
}

bool SpaceFreeOnDisk(const QM_CoreLogicalElement* e) {
    QM_Device_Space space(&e->ID);
    return space.IsSpaceFree(e->AllocatedSpace);
}

// Whether an element's extents are coherent on its disk: the user data inside the allocation,
// the allocation inside the disk and above the disk's own records, and no other element of
// the array on the same disk sharing any of it.  A record that fails would have the array read
// and write another array's data, the disk's configuration, or beyond the disk.
bool ExtentsFit(const QM_CoreLogicalDevice* a, const QM_CoreLogicalElement* e, const QM_CorePhysicalDevice* disk) {
    const QM_Space& A = e->AllocatedSpace;
    const QM_Space& U = e->UserDataSpace;
    const uint64_t allocEnd = A.SectorOffset + A.Size;
    const uint64_t userEnd = U.SectorOffset + U.Size;
    // The 64-bit ends can wrap on a damaged record: offset 2^64 - 10 with size 20 ends at 10,
    // which would slip under the disk's capacity below. An end smaller than its start gives this
    // away.
    if (allocEnd < A.SectorOffset || userEnd < U.SectorOffset) return false;  // wrapped
    if (A.SectorOffset < kFirstUsableSector) return false;
    if (U.SectorOffset < A.SectorOffset || userEnd > allocEnd || allocEnd > disk->Capacity) return false;
    for (uint32_t s = 0; s < a->FirstCount; s++)
        for (uint32_t j = 0; j < a->SecondCount; j++) {
            const QM_CoreLogicalElement* o = a->Element(s, j);
            if (o == e || o->ID.DeviceID != e->ID.DeviceID) continue;
            const QM_Space& B = o->AllocatedSpace;
            // Ranges are half open, so neighbours may touch: an allocation of [40960, 62440) and
            // another starting at 62440 don't overlap, while one starting at 62439 does.
            if (A.SectorOffset < B.SectorOffset + B.Size && B.SectorOffset < allocEnd) return false;
        }
    return true;
}

// Whether every sector of the array's capacity that maps onto the element lies in its user
// data: a record claiming more than its elements hold would have the array reach past them,
// into another array's data or off the disk.
bool HoldsItsShare(const QM_CoreLogicalDevice* a, const QM_CoreLogicalElement* e) {
    const uint64_t size = e->UserDataSpace.Size;
    return size >= QM_ElementDataNeeded(a, e);
}

bool NoElements(QM_CoreLogicalDevice* a, const char* format) {
    if (a->FirstCount != 0 && a->SecondCount != 0) return false;
    QM_CorePrintf(format, static_cast<unsigned long long>(a->ID.DeviceID));
    return true;
}

// The common end of the space check and its repair.
void FinishSpace(QM_CoreLogicalDevice* a, uint32_t snap) {
    // Both callers come here only after the extents have passed, since allocations may be
    // rewritten from the user data with no further test. That rewrite is for an array without
    // redundancy that carries a distributed spare. The DistributedSpare field itself survives just
    // for a redundant array whose present members each have an allocation of exactly user data
    // plus 20480 sectors.
    const bool redundant = a->IsArrayRedundant();
    if (!redundant && a->DistributedSpare != 0) {
        ForEachElement(a, [&](QM_CoreLogicalElement* e) {
            if (MemberDisk(e) == nullptr || snap == 0) return;
            e->AllocatedSpace.SectorOffset = e->UserDataSpace.SectorOffset -
                                             (snap == QM_CORE_TRANSFORM_ELEMENT_SNAP_DOWN ? kSnapDown : kSnapUp);
            e->AllocatedSpace.Size = e->UserDataSpace.Size + kSnapDown;
        });
    }
    bool exact = true;
    ForEachElement(a, [&](QM_CoreLogicalElement* e) {
        if (MemberDisk(e) != nullptr && e->AllocatedSpace.Size != e->UserDataSpace.Size + kSnapDown) exact = false;
    });
    if (!redundant || !exact) a->DistributedSpare = 0;
    if (!redundant) QM_FreeLogicalBitmap(a, 0);
    if (a->TransformState != QM_TRANSFORM_COMPLETED) a->TransformState = 0;
}

bool SpaceValidOrRepaired(QM_CoreLogicalDevice* a) {
    return QM_ValidateLogicalElementSpace(a) == 1 || QM_RepairLogicalElementSpace(a) == 1;
}

// A heap copy of a staged array with its own lists; no companion links.
QM_CoreLogicalDevice* CopyOf(const QM_CoreLogicalDevice* s) {
    QM_CoreLogicalDevice* a = QM_AllocLogicalDevice(s->FirstCount, s->SecondCount, s->ParentCount, s->SpareCount);
    if (a == nullptr) return nullptr;
    *a = *s;
    a->TransformLogicalDevice = nullptr;
    a->CopyLogicalDevice = nullptr;
    a->ConflictLogicalDevice = nullptr;
    return a;
}

// The array and, when it has one, its target copied; false (nothing kept) without heap room.
bool CopyWithTarget(const QM_CoreLogicalDevice* s, QM_CoreLogicalDevice** array, QM_CoreLogicalDevice** target) {
    *array = CopyOf(s);
    *target = nullptr;
    if (*array == nullptr) return false;
    if (s->TransformLogicalDevice) {
        *target = CopyOf(s->TransformLogicalDevice.get());
        // Frees the array copied a moment ago, so the caller gets both copies or neither. A null
        // target together with a true result means the record has no target.
        if (*target == nullptr) {
            QM_InternalFree(*array);
            *array = nullptr;
            return false;
        }
        (*array)->TransformLogicalDevice = *target;
    }
    return true;
}

void ValidateWithTarget(QM_CoreLogicalDevice* a, uint32_t clearOffline, uint32_t ownWriterOnly) {
    QM_ValidateLogicalDevice(a, clearOffline, ownWriterOnly, 0);
    if (a->TransformLogicalDevice) QM_ValidateLogicalDevice(a->TransformLogicalDevice, clearOffline, ownWriterOnly, 0);
}

// ---- staging ---------------------------------------------------------------------------------------


void DropReferenceArrays() {
    QM_InternalFree(QM_pReferenceLogicalDeviceArea);
    QM_pReferenceLogicalDeviceArea = nullptr;
    std::memset(QM_ReferenceCoreLogicalDeviceArray, 0, sizeof(QM_ReferenceCoreLogicalDeviceArray));
}

void* AllocCleared(uint32_t bytes) {
    if (bytes == 0) return nullptr;
    void* p = QM_InternalMalloc(bytes);
    if (p != nullptr) std::memset(p, 0, bytes);
    return p;
}

// A disk that moved to another port since the packet was written keeps the packet's handle
// as its previous one.
void NotePreviousHandles(const QM_CorePhysicalDevice* staged, uint32_t count) {
    for (QM_CorePhysicalDevice* d = QM_CoreDeviceListHead; d != nullptr; d = d->pNext) {
        for (uint32_t i = 0; i < count; i++) {
            const QM_CorePhysicalDevice& s = staged[i];
            if (s.DeviceID.DeviceID != d->DeviceID.DeviceID) continue;
            const uint64_t a = s.Capacity, b = d->Capacity;
            // An equal id alone isn't enough: capacity and type must agree too before a different
            // handle is taken as a move.
            if (a == b && s.DeviceType == d->DeviceType && !QM_SameHandle(s.DeviceID.DeviceHandle, d->DeviceID.DeviceHandle))
                d->PreviousID.DeviceHandle = s.DeviceID.DeviceHandle;
            break;
        }
    }
}

// The staged array against every array already in memory with its id; true when one was
// merged or revalidated.
bool MatchExisting(QM_CoreLogicalDevice* s, const QM_CoreLogicalDevice* addedFromThis, uint32_t type, bool* found) {
    bool result = false;
    for (uint32_t i = 1; i < QM_MAX_LOGICAL_DEVICES; i++) {
        QM_CoreLogicalDevice* e = QM_CoreLogicalDeviceArray[i];
        if (e == nullptr || e->ID.DeviceID != s->ID.DeviceID) continue;
        *found = true;
        // The record counts as found before this skip, so the caller doesn't add it a second time,
        // yet it isn't compared with its own copy.
        if (e == addedFromThis) continue;  // the copy just made of this very record
        const uint32_t compared = QM_CompareLogicalDevice(e, s);
        const bool sameHandle = e->ID.DeviceHandle.Internal == s->ID.DeviceHandle.Internal;
        // Two results go on: copies that differ just in element handles, and identical copies
        // stored under different array numbers. For example, array 1 in memory and the same array
        // staged as number 3 go on to the merge; staged as number 1 it brings nothing new and is
        // only logged. Greater differences aren't reconciled here.
        if ((compared != QM_LD_COMPARE_IDENTICAL && compared != QM_LD_COMPARE_ELEMENT_HANDLE_DIFFERS) ||
            (compared == QM_LD_COMPARE_IDENTICAL && sameHandle)) {
            QM_CorePrintf("QM_BuildConfigArrays: Device 0x%Lx compare_status = 0x%x\n",
                          static_cast<unsigned long long>(e->ID.DeviceID), compared);
            continue;
        }
        if (type != QM_CONFIG_NV) {
            const uint32_t merged = QM_MergeLogicalDevice(e, s);
            if (merged == QM_LD_COMPARE_IDENTICAL) {
                if (type == QM_CONFIG_FOREIGN || type == QM_CONFIG_LOCAL_OUTDATE) QM_ValidateLogicalDevice(e, 1, 0, 0);
            } else {
                QM_CorePrintf("QM_BuildConfigArrays: Device 0x%Lx merge_status = 0x%x\n",
                              static_cast<unsigned long long>(e->ID.DeviceID), merged);
                // A merge of identical copies can be refused only for a failed element, as the
                // other refusals need a difference the comparison would have found. The staged
                // copy is then kept beside the array as its conflicting version.
                if (compared == QM_LD_COMPARE_IDENTICAL) QM_LinkConflictLogicalDevice(e, s);
            }
        }
        if (type == QM_CONFIG_LOCAL) {
            QM_ValidateLogicalDevice(e, 1, 1, 0);
            if (e->TransformLogicalDevice && s->TransformLogicalDevice)
                QM_ValidateLogicalDevice(e->TransformLogicalDevice, 1, 1, 0);
        }
        // Reached also for an NV packet, which is never merged, and after a refused merge, so true
        // means that a copy passed the comparison above.
        result = true;
    }
    return result;
}

}  // namespace

// The reference disk list: one heap block of `count` chained records (none for 0).
void QM_PrepareReferenceDeviceList(uint32_t count) {
    QM_InternalFree(QM_ReferenceCoreDeviceListHead);
    QM_ReferenceCoreDeviceListHead = nullptr;
    if (count == 0) return;
    auto* disks = static_cast<QM_CorePhysicalDevice*>(QM_InternalMalloc(count * sizeof(QM_CorePhysicalDevice)));
    if (disks == nullptr) return;
    std::memset(static_cast<void*>(disks), 0, count * sizeof(QM_CorePhysicalDevice));
    for (uint32_t i = 0; i + 1 < count; i++) disks[i].pNext = &disks[i + 1];
    QM_ReferenceCoreDeviceListHead = disks;
}

// ---- comparison and merge --------------------------------------------------------------------------

uint32_t QM_CompareLogicalDevice(const QM_CoreLogicalDevice* a, const QM_CoreLogicalDevice* b) {
    // Tests run from the coarsest difference to the finest and the first one found is returned, so
    // a result also says that the earlier tests passed. The equal counts are needed before the
    // loops, which index both arrays by the counts of the first.
    if (a->ID.DeviceID != b->ID.DeviceID) return QM_LD_COMPARE_ID_DIFFERS;
    if (a->DeviceType != b->DeviceType) return QM_LD_COMPARE_TYPE_DIFFERS;
    const uint64_t ca = a->Capacity, cb = b->Capacity;
    if (ca != cb) return QM_LD_COMPARE_CAPACITY_DIFFERS;
    if (a->Devices != b->Devices || a->FirstCount != b->FirstCount || a->SecondCount != b->SecondCount)
        return QM_LD_COMPARE_GEOMETRY_DIFFERS;
    // The ids of all elements are compared before any extent. If element 0 has another extent and
    // element 1 another disk, the result is ELEMENT_ID_DIFFERS and the extent goes unreported; the
    // merge therefore compares extents again in that case.
    for (uint32_t s = 0; s < a->FirstCount; s++)
        for (uint32_t e = 0; e < a->SecondCount; e++)
            if (a->Element(s, e)->ID.DeviceID != b->Element(s, e)->ID.DeviceID) return QM_LD_COMPARE_ELEMENT_ID_DIFFERS;
    for (uint32_t s = 0; s < a->FirstCount; s++)
        for (uint32_t e = 0; e < a->SecondCount; e++) {
            const QM_CoreLogicalElement *x = a->Element(s, e), *y = b->Element(s, e);
            if (!SameSpace(x->AllocatedSpace, y->AllocatedSpace) || !SameSpace(x->UserDataSpace, y->UserDataSpace))
                return QM_LD_COMPARE_ELEMENT_SPACE_DIFFERS;
        }
    for (uint32_t s = 0; s < a->FirstCount; s++)
        for (uint32_t e = 0; e < a->SecondCount; e++)
            if (!QM_SameHandle(a->Element(s, e)->ID.DeviceHandle, b->Element(s, e)->ID.DeviceHandle))
                return QM_LD_COMPARE_ELEMENT_HANDLE_DIFFERS;
    return QM_LD_COMPARE_IDENTICAL;
}

// Changes only the existing array, and there only offline flags and handles; ids, extents and
// failure flags stay. The checks all come before the first write, so a refused merge leaves the
// array as it was.
uint32_t QM_MergeLogicalDevice(QM_CoreLogicalDevice* e, const QM_CoreLogicalDevice* n) {
    const uint32_t compared = QM_CompareLogicalDevice(e, n);
    switch (compared) {
        case QM_LD_COMPARE_ID_DIFFERS:
        case QM_LD_COMPARE_CAPACITY_DIFFERS:
        case QM_LD_COMPARE_TYPE_DIFFERS:
        case QM_LD_COMPARE_GEOMETRY_DIFFERS:
        case QM_LD_COMPARE_ELEMENT_SPACE_DIFFERS:
            return compared;
        default:
            break;
    }
    const uint32_t sets = e->FirstCount, per = e->SecondCount;
    if (compared == QM_LD_COMPARE_ELEMENT_ID_DIFFERS) {
        for (uint32_t s = 0; s < sets; s++)
            for (uint32_t i = 0; i < per; i++) {
                const QM_CoreLogicalElement *x = e->Element(s, i), *y = n->Element(s, i);
                if (x->ID.DeviceID == y->ID.DeviceID &&
                    (!SameSpace(x->AllocatedSpace, y->AllocatedSpace) || !SameSpace(x->UserDataSpace, y->UserDataSpace)))
                    return QM_LD_COMPARE_ELEMENT_SPACE_DIFFERS;
            }
    }
    // With neither copy dead, one failed element in either is enough to refuse the merge. If one
    // of them is dead the test is skipped, so a dead array can still take back elements that the
    // staged copy has as present.
    if (!e->IsArrayDead() && !n->IsArrayDead()) {
        for (uint32_t s = 0; s < sets; s++)
            for (uint32_t i = 0; i < per; i++) {
                const uint32_t fx = e->Element(s, i)->Flags, fy = n->Element(s, i)->Flags;
                if ((fx & QM_CORE_LOG_ELEMENT_DEVICE_FAILED) || (fy & QM_CORE_LOG_ELEMENT_DEVICE_FAILED) ||
                    ((fx | fy) & QM_CORE_LOG_ELEMENT_COMMIT_DEVICE_FAILED))
                    return QM_LD_COMPARE_ELEMENT_FAILED;
            }
    }
    for (uint32_t s = 0; s < sets; s++)
        for (uint32_t i = 0; i < per; i++) {
            QM_CoreLogicalElement* x = e->Element(s, i);
            const QM_CoreLogicalElement* y = n->Element(s, i);
            if (x->ID.DeviceID != y->ID.DeviceID) continue;
            // The flag and the handle change together: an element marked present must carry the
            // handle from the copy that has its disk, as its own may be an offline number.
            if ((x->Flags & QM_CORE_LOG_ELEMENT_DEVICE_OFFLINE) && !(y->Flags & QM_CORE_LOG_ELEMENT_DEVICE_OFFLINE)) {
                x->Flags &= ~QM_CORE_LOG_ELEMENT_DEVICE_OFFLINE;
                x->ID.DeviceHandle = y->ID.DeviceHandle;
            }
            if (compared == QM_LD_COMPARE_ELEMENT_HANDLE_DIFFERS) x->ID.DeviceHandle = y->ID.DeviceHandle;
        }
    return QM_LD_COMPARE_IDENTICAL;
}

// ---- adding and linking ------------------------------------------------------------------------------

namespace {

// Adds a staged array; its copy in *added (none when it was refused).  *unfit tells a refusal
// for element space no disk can give it.
uint32_t AddStaged(QM_CoreLogicalDevice* staged, uint32_t type, QM_CoreLogicalDevice** added, bool* unfit) {
    *added = nullptr;
    *unfit = false;
    if (!staged->IsArrayValid()) return 0;
    const uint32_t number = QM_NextAvailableLogicalNumber();
    if (number >= QM_MAX_LOGICAL_DEVICES) return 0;
    if (QM_CheckConflictUid(staged->ID.DeviceID, QM_UID_LOGICAL)) return 0;
    QM_CoreLogicalDevice* stagedTarget = staged->TransformLogicalDevice;
    if (!SpaceValidOrRepaired(staged) || (stagedTarget != nullptr && !SpaceValidOrRepaired(stagedTarget))) {
        *unfit = true;
        return 0;
    }
    QM_CoreLogicalDevice *a, *t;
    if (!CopyWithTarget(staged, &a, &t)) return 0;

    a->Flags &= ~QM_CORE_TRANSFORM_ADD_CLEARED;
    // Nothing was told of this array yet: its first validation tells the state it is found in.
    a->State = QM_LOGICAL_STATE_NORMAL;
    if (t != nullptr) t->State = QM_LOGICAL_STATE_NORMAL;
    // The array answers under its new number from here on, also in the messages of its
    // validation.
    const QM_Handle stored = a->ID.DeviceHandle;
    a->ID.DeviceHandle = QM_Handle{};
    a->ID.DeviceHandle.Internal = static_cast<uint16_t>(number);
    // The slot is filled before validation, which looks the array up by its number to decide
    // whether a target's state was already told. Because the array is also validated ahead of its
    // target, one loss that puts both in the same state gives one message.
    QM_CoreLogicalDeviceArray[number] = a;
    if (stored.Internal != number && type == QM_CONFIG_NV) QM_SwitchLogicalNumber(stored, a->ID.DeviceHandle);
    a->UpdateSelectFlags |= QM_CORE_LOGICAL_UPDATE_SELECT;
    QM_ConfigUpdateMapDriver(a);
    QM_ValidateLogicalDevice(a, 1, 1, 0);
    *added = a;
    if (t == nullptr) return 1;
    t->ID.DeviceHandle = a->ID.DeviceHandle;
    t->UpdateSelectFlags |= QM_CORE_LOGICAL_UPDATE_SELECT;
    QM_ConfigUpdateMapDriver(t);
    QM_ValidateLogicalDevice(t, 1, 1, 0);
    a->Flags |= QM_CORE_TRANSFORM_NOT_FLUSH;
    QM_SetupTransformDriver(a);
    return 2;
}

}  // namespace

// Just a refusal over element space is told to the administrator. A record that isn't valid, a
// full table, an id conflict or lack of heap room returns 0 without a message.
uint32_t QM_AddLogicalDevice(QM_CoreLogicalDevice* staged, uint32_t type) {
    QM_CoreLogicalDevice* added;
    bool unfit;
    const uint32_t result = AddStaged(staged, type, &added, &unfit);
    // The next commit stores the configuration without the array: its administrator is told,
    // under the number the array had.
    if (unfit)
        QM_AddUserMessage(QM_pInitStruct != nullptr ? QM_pInitStruct->CoreState : 0, kMessageDeleted,
                          staged->ID.DeviceHandle.Internal);
    return result;
}

uint32_t QM_LinkConflictLogicalDevice(QM_CoreLogicalDevice* existing, const QM_CoreLogicalDevice* staged) {
    QM_CoreLogicalDevice *k, *t;
    if (!CopyWithTarget(staged, &k, &t)) return 0;
    ValidateWithTarget(k, 1, 1);
    existing->UpdateSelectFlags |= QM_CORE_LOGICAL_CONFLICT_LINKED;
    // One conflicting copy per array: a later one replaces an earlier one.
    if (QM_CoreLogicalDevice* old = existing->ConflictLogicalDevice) {
        existing->ConflictLogicalDevice = nullptr;
        if (old->TransformLogicalDevice) QM_InternalFree(old->TransformLogicalDevice.get());
        QM_InternalFree(old);
    }
    existing->ConflictLogicalDevice = k;
    return t != nullptr ? 2 : 1;
}

// Works through the staged arrays in two passes. The first runs while QM_LogicalDevicesInitialize
// is still 0, with the first packet that holds arrays, and tries to add each one; the second runs
// for each packet, matches by id and adds what is still unknown. The result tells whether an
// existing array was matched, not whether one was added, and false also stands for a bad packet or
// lack of memory.
bool QM_BuildConfigArrays(const QM_ConfigPacketHeader* packet, uint32_t bytes, uint32_t type,
                          QM_CoreDeviceIdentifier source, uint32_t buildReference, QM_ConfigConflictGroup* group) {
    if (QM_CheckConfigPacket(packet, bytes) != 1) return false;
    uint32_t physicalBytes = 0, logicalBytes = 0, physicalCount = 0, logicalCount = 0;
    if (QM_CalculateInMemoryConfigPacketSize(packet, bytes, &physicalBytes, &logicalBytes, &physicalCount,
                                             &logicalCount) != 1)
        return false;
    void* physical = AllocCleared(physicalBytes);
    void* logical = AllocCleared(logicalBytes);
    void* reference = nullptr;
    if ((physicalBytes != 0 && physical == nullptr) || (logicalBytes != 0 && logical == nullptr)) {
        QM_InternalFree(physical);
        QM_InternalFree(logical);
        return false;
    }
    if (buildReference != 0) {
        QM_BuildReferenceConfig = 1;
        QM_PrepareReferenceDeviceList(physicalCount);
        DropReferenceArrays();
        reference = AllocCleared(logicalBytes);
    }
    std::memset(QM_NewCoreLogicalDeviceArray, 0, sizeof(QM_NewCoreLogicalDeviceArray));
    QM_BuildConfigMetadataFromRing(packet, bytes, physical, logical, reference, source, buildReference);
    if (type == QM_CONFIG_LOCAL || type == QM_CONFIG_NV) QM_NewestConfigBuilt = 1;
    auto* disks = static_cast<QM_CorePhysicalDevice*>(physical);
    if (group != nullptr) QM_AdjustConflictID(group, disks, physicalCount);
    NotePreviousHandles(disks, physicalCount);

    // Remembers which copy came from which staged index, so the second pass can tell a record's
    // own fresh copy from an array that was there before.
    QM_CoreLogicalDevice* added[QM_MAX_LOGICAL_DEVICES] = {};
    if (logicalCount != 0 && QM_LogicalDevicesInitialize == 0) {
        QM_LogicalDevicesInitialize = 1;
        for (uint32_t i = 1; i < QM_MAX_LOGICAL_DEVICES; i++) {
            QM_CoreLogicalDevice* s = QM_NewCoreLogicalDeviceArray[i];
            bool unfit;  // a refused array is tried once more below, which tells of it
            if (s != nullptr) AddStaged(s, type, &added[i], &unfit);
        }
    }
    bool result = false;
    for (uint32_t i = 1; i < QM_MAX_LOGICAL_DEVICES; i++) {
        QM_CoreLogicalDevice* s = QM_NewCoreLogicalDeviceArray[i];
        if (s == nullptr) continue;
        bool found = false;
        if (MatchExisting(s, added[i], type, &found)) result = true;
        if (found) continue;
        // An array missing from the newest configuration was deleted while this disk was away.
        if (type == QM_CONFIG_LOCAL_OUTDATE && QM_NewestConfigBuilt != 0) continue;
        QM_AddLogicalDevice(s, type);
    }

    // The table is emptied before the staging blocks are freed, so no staged pointer outlives
    // them. Arrays that were kept are heap copies with their own lists.
    std::memset(QM_NewCoreLogicalDeviceArray, 0, sizeof(QM_NewCoreLogicalDeviceArray));
    QM_InternalFree(physical);
    QM_InternalFree(logical);
    QM_GlobalSpareInit = 1;
    return result;
}

// ---- validation ------------------------------------------------------------------------------------

bool QM_ValidateLogicalElement(QM_CoreLogicalDevice* a, uint32_t clearOffline, uint32_t ownWriterOnly,
                               uint32_t clearFailed) {
    bool changed = false;
    ForEachElement(a, [&](QM_CoreLogicalElement* e) {
        const QM_CorePhysicalDevice* disk = nullptr;
        for (const QM_CorePhysicalDevice* d = QM_CoreDeviceListHead; d != nullptr && e->ID.DeviceID != 0; d = d->pNext) {
            if (d->DeviceID.DeviceID != e->ID.DeviceID) continue;
            // With ownWriterOnly set, a disk counts only if its ModifierSerialNumber equals the
            // last online one, while a legacy disk counts regardless. A disk that is plugged in
            // but carries another number thus has its element marked offline.
            if (d->DeviceType == QM_DEV_LEGACY ||
                (d->DeviceType == QM_DEV_QUILLMAR_DISK &&
                 (ownWriterOnly == 0 || d->ModifierSerialNumber == QM_ConfigLastOnlineSerialNumber))) {
                disk = d;
                break;
            }
        }
        if (disk == nullptr) {
            QM_CorePrintf("QM_ValidateLogicalElement: logical element offline, ID = %Lx\n",
                          static_cast<unsigned long long>(e->ID.DeviceID));
            e->Flags |= QM_CORE_LOG_ELEMENT_DEVICE_OFFLINE;
            // A handle already in the offline range is kept, so validating again and again doesn't
            // use up the numbers. Going offline doesn't set the return value here;
            // QM_ValidateLogicalDevice reports it when the array's state moves.
            if (e->ID.DeviceHandle.Internal < QM_OfflineDeviceHandleEnd) {
                e->ID.DeviceHandle.Internal = static_cast<uint16_t>(QM_OfflineDeviceHandle);
                QM_OfflineDeviceHandle =
                    QM_OfflineDeviceHandle > QM_OfflineDeviceHandleEnd + 1 ? QM_OfflineDeviceHandle - 1 : QM_OFFLINE_DEVICE_HANDLE_START;
            }
            return;
        }
        if (!QM_SameHandle(e->ID.DeviceHandle, disk->DeviceID.DeviceHandle)) {
            e->ID.DeviceHandle = disk->DeviceID.DeviceHandle;
            QM_ConfigChange = 1;
            const uint32_t level = QM_BootConfigChangeSeverityLevel;
            if (QM_InitConfigDone == 0 && level != QM_CONFIG_CHANGE_MOVED && level != QM_CONFIG_CHANGE_CRITICAL &&
                level != QM_CONFIG_CHANGE_DEAD)
                QM_BootConfigChangeSeverityLevel = QM_CONFIG_CHANGE_MOVED;
        }
        // A disk that did not answer its last request keeps its element's failure.
        if (disk->DeviceState == QM_DEV_STATE_OFFLINE) return;
        const uint32_t before = e->Flags;
        // The two switches clear different marks: clearOffline takes away the offline and
        // in-memory failure flags, while the other failure flags go only when clearFailed is set.
        // The calls in this code pass 0 for the latter, so those failures survive a rescan.
        if (clearOffline != 0)
            e->Flags &= ~(QM_CORE_LOG_ELEMENT_DEVICE_FAILED_IN_MEM_ONLY | QM_CORE_LOG_ELEMENT_DEVICE_OFFLINE);
        if (clearFailed != 0)
            e->Flags &= ~(QM_CORE_LOG_ELEMENT_DEVICE_FAILED | QM_CORE_LOG_ELEMENT_COMMIT_DEVICE_FAILED);
        if (e->Flags != before) changed = true;
    });
    return changed;
}

bool QM_ValidateLogicalDevice(QM_CoreLogicalDevice* a, uint32_t clearOffline, uint32_t ownWriterOnly,
                              uint32_t clearFailed) {
    bool changed = QM_ValidateLogicalElement(a, clearOffline, ownWriterOnly, clearFailed);
    QM_UpdateSpareHandle(a);
    const uint32_t before = a->State;
    a->State = QM_LOGICAL_STATE_NORMAL;
    const uint32_t coreState = QM_pInitStruct != nullptr ? QM_pInitStruct->CoreState : 0;
    const uint32_t handle = a->ID.DeviceHandle.Internal;
    if (a->IsArrayDead() || QM_TaskPositionLost(a)) {
        QM_CorePrintf("QM_ValidateLogicalDevice: logical device offline, ID = %Lx\n",
                      static_cast<unsigned long long>(a->ID.DeviceID));
        a->State = QM_LOGICAL_STATE_OFFLINE;
    } else if (a->IsArrayCritical()) {
        QM_CorePrintf("QM_ValidateLogicalDevice: logical device critical, ID = %Lx\n",
                      static_cast<unsigned long long>(a->ID.DeviceID));
        a->State = QM_LOGICAL_STATE_CRITICAL;
    }
    // Told once, when the state changes: every rescan, drive error and commit validates again.
    // A task's target answers under its array's number: the array told it already when it is
    // in the same state.
    const QM_CoreLogicalDevice* slot = QM_CoreLogicalDeviceArray[handle & 0xFF];
    const bool toldByArray = slot != nullptr && slot != a && slot->TransformLogicalDevice.get() == a &&
                             slot->State == a->State;
    // Dead was tested before critical, so an array gives one message at most. A return to normal
    // gives none, though the return value below reports it.
    if (a->State != before && a->State != QM_LOGICAL_STATE_NORMAL && !toldByArray)
        QM_AddUserMessage(coreState, a->State == QM_LOGICAL_STATE_OFFLINE ? kMessageOffline : kMessageCritical, handle);
    return changed || a->State != before;
}

void QM_ValidateAllLogicalDevice() {
    // The end of start-up and of a rescan: an offline array takes back every disk present.
    auto validate = [](QM_CoreLogicalDevice* d) {
        // Only an array that is offline has its offline marks cleared. One that still runs without
        // a member keeps the mark, so a returned disk isn't taken back just because it is present.
        // A target is judged by its own state.
        QM_ValidateLogicalDevice(d, d->State == QM_LOGICAL_STATE_OFFLINE ? 1 : 0, 0, 0);
    };
    for (uint32_t i = 1; i < QM_MAX_LOGICAL_DEVICES; i++) {
        QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[i];
        if (a == nullptr) continue;
        validate(a);
        if (a->TransformLogicalDevice) validate(a->TransformLogicalDevice);
    }
}

// ---- element space -------------------------------------------------------------------------------

uint32_t QM_ValidateLogicalElementSpace(QM_CoreLogicalDevice* a) {
    // A legacy array covers its disk from sector 0, as AddWholeDiskArray lays it out, so it would
    // fail the tests on the first usable sector.
    if (a->DeviceType == QM_LEGACY_DEVICE) return 1;
    if (NoElements(a, "QM_ValidateLogicalElementSpace: logical device has no elements, ID = %Lx\n")) return 0;
    const uint64_t d = DataPerElement(a);
    const uint32_t snap = QM_CheckSnap(a);
    bool valid = true;
    ForEachElement(a, [&](QM_CoreLogicalElement* e) {
        const QM_CorePhysicalDevice* disk = valid ? MemberDisk(e) : nullptr;
        if (disk == nullptr) return;
        const QM_Space& A = e->AllocatedSpace;
        const QM_Space& U = e->UserDataSpace;
        // The padding rule in numbers: user data of 1000000 sectors at 61440 needs an allocation
        // of at least 1020480, here starting at 40960; with 1020479 the element fails. Equal
        // offsets fail as well, because the user data must leave room in front. One bad element
        // makes the whole array invalid.
        if (!SpaceFreeOnDisk(e) || !ExtentsFit(a, e, disk) || A.SectorOffset < kFirstUsableSector || U.SectorOffset < kFirstUsableSector ||
            U.SectorOffset <= A.SectorOffset || U.Size >= A.Size || A.Size < U.Size + kSnapDown ||
            (ChecksDataSize(a) && d != 0 && U.Size < d) || !HoldsItsShare(a, e))
            valid = false;
    });
    if (!valid) return 0;
    // A passing array can still be changed here, although this is the check. A failing one has
    // returned above with its extents untouched, ready for the repair.
    FinishSpace(a, snap);
    return 1;
}

// Tries to rebuild one extent of an element from the other, judging by size which of the two to
// believe. Each present member is corrected in place and then tested on its disk, so the outcome
// rests on those final tests and not on the guess. The log numbers elements across all sets,
// absent ones included.
uint32_t QM_RepairLogicalElementSpace(QM_CoreLogicalDevice* a) {
    if (NoElements(a, "QM_RepairLogicalElementSpace: logical device has no elements, ID = %Lx\n")) return 0;
    const uint64_t d = DataPerElement(a);
    const uint64_t r = d + kSnapDown;
    const uint32_t snap = QM_CheckSnap(a);
    // For a redundant array with a distributed spare, allocations and offsets are left as they
    // are; just the user data size may still be corrected.
    const bool repairable = !(a->IsArrayRedundant() && a->DistributedSpare != 0);
    bool valid = true;
    uint32_t index = 0;
    ForEachElement(a, [&](QM_CoreLogicalElement* e) {
        const uint32_t element = index++;
        const QM_CorePhysicalDevice* disk = valid ? MemberDisk(e) : nullptr;
        if (disk == nullptr) return;
        QM_Space& A = e->AllocatedSpace;
        QM_Space& U = e->UserDataSpace;
        bool userOk, allocOk;
        // Decides which size to doubt when the user data isn't smaller than its allocation. Take d
        // = 1000000 and r = 1020480. If both sizes are 1020480, the allocation is as expected and
        // the user size is doubted; for types that ChecksDataSize names it becomes 1000000 below.
        // If both are 1000000, the user size is right and the allocation is doubted, then set to
        // 1020480 if the array is repairable.
        if (U.Size < A.Size) {
            userOk = allocOk = true;
        } else if (U.Size != d) {
            allocOk = true;
            userOk = A.Size != r;
        } else {
            userOk = true;
            allocOk = false;
        }
        // Also catches an allocation that is larger than the user data, but by less than 20480
        // sectors. A user size other than d is doubted only if the allocation is exactly r.
        if (A.Size < U.Size + kSnapDown) {
            if (U.Size != d)
                userOk = userOk && A.Size != r;
            else
                allocOk = false;
        }
        if (ChecksDataSize(a)) {
            if (!userOk && U.Size != d) {
                U.Size = d;
                userOk = true;
            }
            if (!allocOk && repairable && A.Size != r) {
                A.Size = r;
                allocOk = true;
            }
        }
        // Needs a believable user extent and a known snap. An allocation at 0 with user data at
        // 61440 moves to 40960 under snap down and gets the user size plus 20480. This block and
        // the next can't both run for one element, as the next one needs a user extent that is in
        // doubt.
        if ((A.SectorOffset < kFirstUsableSector || !allocOk) && U.SectorOffset >= kFirstUsableSector && userOk &&
            repairable && snap != 0) {
            A.SectorOffset = U.SectorOffset - (snap == QM_CORE_TRANSFORM_ELEMENT_SNAP_DOWN ? kSnapDown : kSnapUp);
            A.Size = U.Size + kSnapDown;
        }
        // The opposite direction. A.Size has to exceed 20480, or the subtraction would wrap or
        // leave no user data.
        if ((U.SectorOffset < kFirstUsableSector || !userOk) && A.SectorOffset >= kFirstUsableSector && allocOk &&
            repairable && snap != 0 && A.Size > kSnapDown) {
            U.SectorOffset = A.SectorOffset + (snap == QM_CORE_TRANSFORM_ELEMENT_SNAP_DOWN ? kSnapDown : kSnapUp);
            U.Size = A.Size - kSnapDown;
        }
        // Corrected extents are tested like stored ones, since a value derived from a wrong size
        // could reach into another array or past the disk. Elements after the first failure aren't
        // looked at.
        if (!SpaceFreeOnDisk(e) || !ExtentsFit(a, e, disk)) {
            QM_CorePrintf(QM_KERN_WARNING
                          "QM_RepairLogicalElementSpace: logical device %Lx element %d does not fit its disk\n",
                          static_cast<unsigned long long>(a->ID.DeviceID), element);
            valid = false;
        } else if (!HoldsItsShare(a, e)) {
            QM_CorePrintf(
                QM_KERN_WARNING "QM_RepairLogicalElementSpace: logical device %Lx element %d is smaller than its share "
                                "of the capacity\n",
                static_cast<unsigned long long>(a->ID.DeviceID), element);
            valid = false;
        }
    });
    if (!valid) return 0;
    FinishSpace(a, snap);
    return 1;
}

// ---- one-element arrays over a whole disk -----------------------------------------------------------

namespace {

bool HasElementOn(QM_CoreLogicalDevice* a, uint64_t id) {
    bool found = false;
    if (a != nullptr) ForEachElement(a, [&](QM_CoreLogicalElement* e) { found = found || e->ID.DeviceID == id; });
    return found;
}

// The array with an element (its own or its transformation target's) on the disk of that id.
const QM_CoreLogicalDevice* ArrayWithElementOn(uint64_t id) {
    if (id == 0) return nullptr;
    for (uint32_t i = 1; i < QM_MAX_LOGICAL_DEVICES; i++) {
        QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[i];
        if (a != nullptr && (HasElementOn(a, id) || HasElementOn(a->TransformLogicalDevice.get(), id))) return a;
    }
    return nullptr;
}

// The caller picks the number; one outside the table, which is how the look-ups say that none is
// free, adds nothing.
void AddWholeDiskArray(QM_CorePhysicalDevice* disk, uint32_t type, uint32_t number, uint64_t id) {
    if (number >= QM_MAX_LOGICAL_DEVICES) return;
    QM_CoreLogicalDevice* a = QM_AllocLogicalDevice(1, 1, 1, 0);
    if (a == nullptr) return;
    a->DeviceType = type;
    a->State = QM_LOGICAL_STATE_NORMAL;
    a->Capacity = disk->Capacity;
    a->Devices = 1;
    a->SetBaseType();
    a->ID.DeviceID = id;
    a->ID.DeviceHandle.Internal = static_cast<uint16_t>(number);
    QM_CoreLogicalElement* e = a->Element(0, 0);
    e->ID = disk->DeviceID;
    const uint64_t capacity = disk->Capacity;
    e->AllocatedSpace = {0, capacity};
    e->UserDataSpace = {0, capacity};
    a->pParentIdList[0] = QM_CoreID();
    a->UpdateSelectFlags |= QM_CORE_LOGICAL_UPDATE_SELECT;
    QM_CoreLogicalDeviceArray[number] = a;
    QM_ConfigUpdateMapDriver(a);
    QM_ConfigUpdateDriver(number);
}

}  // namespace

void QM_AddLegacyLogicalDevice(QM_CorePhysicalDevice* disk) {
    const uint64_t id = disk->DeviceID.DeviceID;
    // A disk that already has its array is left alone, so calling this again doesn't add a second
    // one. A disk without an id can't be looked up that way and is searched for by its record.
    if (id != 0 && QM_FindLogicalHandle(id).Internal != 0) return;
    if (id == 0 && QM_FindLegacyDevice(disk).Internal != 0) return;
    // A member disk whose boot sector was rewritten still carries its arrays' data: a second
    // array over the whole disk would write into them.
    if (const QM_CoreLogicalDevice* owner = ArrayWithElementOn(id)) {
        QM_CorePrintf(QM_KERN_WARNING "QM_AddLegacyLogicalDevice: device %Lx (controller %d channel %d) holds "
                                      "elements of logical device %Lx, not made a legacy device\n",
                      static_cast<unsigned long long>(id), disk->DevicePrivate[60] - '0', disk->DevicePrivate[61] - '0',
                      static_cast<unsigned long long>(owner->ID.DeviceID));
        return;
    }
    const uint32_t number = QM_NextAvailableLogicalNumber();
    if (number >= QM_MAX_LOGICAL_DEVICES) return;
    // Where the disk has an id the array takes it over, which lets the look-up by id find it the
    // next time; otherwise a fresh one is made.
    AddWholeDiskArray(disk, QM_LEGACY_DEVICE, number, id != 0 ? id : QM_GenerateUid(QM_UID_LOGICAL));
}

// Takes numbers from the top of the table, while other arrays take them from the bottom, so raw
// disks leave the low numbers free. The array's id stays 0.
void QM_AddRawLogicalDevice(QM_CorePhysicalDevice* disk) {
    AddWholeDiskArray(disk, QM_RAW_DEVICE, QM_LastAvailableLogicalNumber(), 0);
}

void QM_DeleteRawLogicalDevice(QM_CorePhysicalDevice* /*disk*/) {}

// ---- look-ups -------------------------------------------------------------------------------------------

uint32_t QM_NextAvailableLogicalNumber() {
    // Slot 0 is never handed out, because an internal handle of 0 means not found.
    // QM_MAX_LOGICAL_DEVICES says the table is full, and callers must test for it before indexing.
    for (uint32_t i = 1; i < QM_MAX_LOGICAL_DEVICES; i++)
        if (QM_CoreLogicalDeviceArray[i] == nullptr) return i;
    return QM_MAX_LOGICAL_DEVICES;
}

uint32_t QM_LastAvailableLogicalNumber() {
    for (uint32_t i = QM_MAX_LOGICAL_DEVICES - 1; i >= 1; i--)
        if (QM_CoreLogicalDeviceArray[i] == nullptr) return i;
    return QM_MAX_LOGICAL_DEVICES;
}

uint32_t QM_CountDataDrives(const QM_CoreLogicalDevice* a) {
    // These two types count as one drive whatever their element lists say. For others the count
    // for one set is multiplied by the sets: 3 in each of 2 sets give 6. The result can be 0, so
    // DataPerElement tests it before dividing.
    if (a->DeviceType == QM_VOLUME || a->DeviceType == QM_LEGACY_DEVICE) return 1;
    return QM_SecondElementCount(a->DeviceType, a->SecondCount) * a->FirstCount;
}

uint32_t QM_CheckSnap(const QM_CoreLogicalDevice* a) {
    for (uint32_t s = 0; s < a->FirstCount; s++)
        for (uint32_t i = 0; i < a->SecondCount; i++) {
            const QM_CoreLogicalElement* e = a->Element(s, i);
            // The first usable element that shows a layout answers for the whole array. Elements
            // without a disk, offline or with an empty extent are passed over. If none shows a
            // layout the result is 0, and the repair then leaves offsets alone.
            if (e->ID.DeviceHandle.Internal == 0 || e->ID.DeviceID == 0 ||
                (e->Flags & QM_CORE_LOG_ELEMENT_DEVICE_OFFLINE) || e->AllocatedSpace.Size == 0 ||
                e->UserDataSpace.Size == 0)
                continue;
            if (e->IsElementSnapDown()) return QM_CORE_TRANSFORM_ELEMENT_SNAP_DOWN;
            if (e->IsElementSnapUp()) return QM_CORE_TRANSFORM_ELEMENT_SNAP_UP;
        }
    return 0;
}

void QM_UpdateSpareHandle(QM_CoreLogicalDevice* a) {
    if (!a->pSpareIdList) return;
    // The smaller of the two counts bounds the loop, so a SpareCount larger than the list can't
    // run past its end.
    const uint32_t n = a->SpareCount < a->SpareListSize ? a->SpareCount : a->SpareListSize;
    for (uint32_t i = 0; i < n; i++) a->pSpareIdList[i].DeviceHandle = QM_FindPhysicalHandle(a->pSpareIdList[i]);
}
