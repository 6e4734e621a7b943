// Device identity and disk bookkeeping: unique ids, identity replacement, the boot change
// check, global spares and the look-ups over the disk list.
#include <cstring>

#include "qm_heap.h"
#include "qm_identity.h"
#include "qm_init.h"
#include "qm_ioc.h"
#include "qm_ondisk.h"

// The code works on globals: the current, reference and rescan disk lists, linked through pNext,
// and the current and reference array tables, whose scans start at slot 1. Look-ups by id go
// through a few private search helpers, and an id of 0 stands for no disk in most of them. At
// start-up the reference data is compared with the current data, the differences are reduced to
// one severity level, and that level may block configuration updates. The reference arrays are
// released at the end of that check, so a later run can compare only disks.
uint32_t QM_RandSeed = QM_RAND_SEED_UNSEEDED;
uint32_t QM_BootConfigChangeSeverityLevel = QM_CONFIG_CHANGE_NONE;
uint32_t QM_BlockUpdateConfig;
uint32_t QM_InitConfigDone;

namespace {

// Fresh entropy for a seed of 0: interrupt counts, else the tick counters.
uint32_t Entropy() {
    // Unsigned wrap-around is harmless to the sum, but it can leave 0 here or in the tick sum
    // below, so QM_RandomGenerator() tests its result for 0 once more. With both tick counters
    // still at 0 the fallback gives 12345679.
    const uint32_t interrupts = IsrReturnTrue + IsrReturnFalse;
    if (interrupts != 0) return interrupts;
    return QM_Ticks + QM_CurrentTickCount + 12345679u;
}

template <typename Fn>
void ForEachDisk(QM_CorePhysicalDevice* head, Fn fn) {
    // pNext is read after fn returns, so fn must not free or unlink the disk it is given.
    for (QM_CorePhysicalDevice* d = head; d != nullptr; d = d->pNext) fn(d);
}

// Takes an id of 0 as it comes and then matches a disk whose id is 0. Callers that treat 0 as "no
// disk" go through FindDisk() instead.
QM_CorePhysicalDevice* FindById(QM_CorePhysicalDevice* head, uint64_t id) {
    for (QM_CorePhysicalDevice* d = head; d != nullptr; d = d->pNext)
        if (d->DeviceID.DeviceID == id) return d;
    return nullptr;
}

// The first disk with that non-zero id, or none.
QM_CorePhysicalDevice* FindDisk(const QM_CoreDeviceIdentifier& disk) {
    return disk.DeviceID != 0 ? FindById(QM_CoreDeviceListHead, disk.DeviceID) : nullptr;
}

// Disks of another type are passed over even when the id matches, so a disk that was a member in
// the reference list and is present now under another type is reported as removed.
QM_CorePhysicalDevice* FindMemberById(QM_CorePhysicalDevice* head, uint64_t id) {
    for (QM_CorePhysicalDevice* d = head; d != nullptr; d = d->pNext)
        if (d->DeviceType == QM_DEV_QUILLMAR_DISK && d->DeviceID.DeviceID == id) return d;
    return nullptr;
}

// Calls fn(array) for each array in slots 1..255 and for its transformation target.
template <typename Fn>
void ForEachArrayAndTarget(Fn fn) {
    for (uint32_t i = 1; i < QM_MAX_LOGICAL_DEVICES; i++) {
        QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[i];
        if (a == nullptr) continue;
        fn(a);
        if (a->TransformLogicalDevice) fn(a->TransformLogicalDevice.get());
    }
}

// The values index counts[] in QM_BuildChangePhysicalDeviceList(), so they must stay 0, 1 and 2.
enum ChangeKind { kRemoved, kAdded, kMoved };

// Visits the member disks that changed against the reference list, removed first, then
// added, then moved; fn(kind, source entry).
template <typename Fn>
void WalkChanges(Fn fn) {
    ForEachDisk(QM_ReferenceCoreDeviceListHead, [&](QM_CorePhysicalDevice* r) {
        if (r->DeviceType == QM_DEV_QUILLMAR_DISK && FindMemberById(QM_CoreDeviceListHead, r->DeviceID.DeviceID) == nullptr)
            fn(kRemoved, r);
    });
    ForEachDisk(QM_CoreDeviceListHead, [&](QM_CorePhysicalDevice* c) {
        if (c->DeviceType == QM_DEV_QUILLMAR_DISK &&
            FindMemberById(QM_ReferenceCoreDeviceListHead, c->DeviceID.DeviceID) == nullptr)
            fn(kAdded, c);
    });
    // A moved disk is one found by id in both lists under different handles. fn gets the reference
    // entry, so what it reads there is the earlier state, not that of c.
    ForEachDisk(QM_ReferenceCoreDeviceListHead, [&](QM_CorePhysicalDevice* r) {
        if (r->DeviceType != QM_DEV_QUILLMAR_DISK) return;
        const QM_CorePhysicalDevice* c = FindMemberById(QM_CoreDeviceListHead, r->DeviceID.DeviceID);
        if (c != nullptr && !QM_SameHandle(c->DeviceID.DeviceHandle, r->DeviceID.DeviceHandle)) fn(kMoved, r);
    });
}

void FillChangeRecord(QM_PhysicalDevice& out, const QM_CorePhysicalDevice& from) {
    // Cleared first so that the parts of the record not set below are 0 rather than old buffer
    // content.
    std::memset(static_cast<void*>(&out), 0, sizeof(out));
    from.DeviceID.Store(out.OnDisk.DeviceID);
    QM_StoreHandle(out.OnDisk.PreviousHandle, from.PreviousID.DeviceHandle);
    out.OnDisk.Capacity = from.Capacity;
    out.OnDisk.DeviceType = from.DeviceType;
    out.OnDisk.BusType = from.BusType;
    out.OnDisk.SpareInfo = from.SpareInfo;
}

void FreeDiskList(QM_CorePhysicalDevice*& head) {
    QM_CorePhysicalDevice* d = head;
    while (d != nullptr) {
        // The link has to be read before the disk is freed, which is why ForEachDisk() cannot be
        // used here.
        QM_CorePhysicalDevice* next = d->pNext;
        QM_InternalFree(d);
        d = next;
    }
    // head is a reference to the caller's global, so a second call finds an empty list and does
    // nothing.
    head = nullptr;
}

// Assigning and de-assigning pass the same check, so an offline disk is refused in both directions
// and keeps its flag.
uint32_t SetGlobalSpare(const QM_CoreDeviceIdentifier& disk, bool assign) {
    const uint32_t status = QM_CheckPhysicalDeviceGlobalSpare(disk);
    if (status != QM_STS_SUCCESS) return status;
    // No null test is needed: the check above returns success only after the same search has found
    // the disk.
    QM_CorePhysicalDevice* d = FindDisk(disk);
    if (assign)
        d->SpareInfo |= QM_PD_GLOBAL_SPARE;
    else
        d->SpareInfo &= ~QM_PD_GLOBAL_SPARE;
    // A full recount keeps the counter right when a disk is assigned twice or de-assigned without
    // being a spare.
    QM_UpdateGlobalSpareCounter();
    return QM_STS_SUCCESS;
}

}  // namespace

// ---- random values and unique ids -------------------------------------------------------------

// Park-Miller minimal standard generator by Schrage's method.
uint32_t QM_RandomGenerator() {
    // The modulus equals 16807 * 127773 + 2836, which lets the product be reduced without dividing
    // by the modulus. Seed 1 gives 16807. Seed 127773 gives 16807 * 0 - 2836 * 1 = -2836, and
    // adding the modulus makes it 2147480811. One addition is enough for any 32-bit seed.
    constexpr int64_t kModulus = 2147483647, kMultiplier = 16807, kQuotient = 127773, kRemainder = 2836;
    // The unseeded marker is replaced on the first call by the configured seed. Without an init
    // structure the seed becomes 0, which the next line turns into entropy.
    if (QM_RandSeed == QM_RAND_SEED_UNSEEDED) QM_RandSeed = QM_pInitStruct != nullptr ? QM_pInitStruct->RandomSeed : 0;
    if (QM_RandSeed == 0) QM_RandSeed = Entropy();
    const int64_t seed = QM_RandSeed;
    int64_t next = kMultiplier * (seed % kQuotient) - kRemainder * (seed / kQuotient);
    if (next < 0) next += kModulus;
    uint32_t value = static_cast<uint32_t>(next);
    // A seed that is a multiple of the modulus yields 0, and 0 would then repeat for ever. The
    // last resort 0x7FFFFFFF is the modulus itself, so the following call arrives here again and
    // gives Entropy() another chance.
    if (value == 0) value = Entropy();
    if (value == 0) value = 0x7FFFFFFF;
    QM_RandSeed = value;
    return value;
}

// Logical ids are compared with the array slots, every other kind with the current disk list. An
// array and a disk may therefore hold the same number.
bool QM_CheckConflictUid(uint64_t id, uint32_t kind) {
    if (kind != QM_UID_LOGICAL) return FindById(QM_CoreDeviceListHead, id) != nullptr;
    for (uint32_t i = 1; i < QM_MAX_LOGICAL_DEVICES; i++)
        if (QM_CoreLogicalDeviceArray[i] != nullptr && QM_CoreLogicalDeviceArray[i]->ID.DeviceID == id) return true;
    return false;
}

uint64_t QM_GenerateUid(uint32_t kind) {
    uint64_t id;
    do {
        // Two separate statements fix the order of the draws, so a given seed leads to the same
        // ids. From seed 1 the draws are 0x41A7 and 0x10D63AF1, giving 0x10D63AF1000041A7. The
        // generator does not return 0, so the id cannot be 0 either.
        const uint64_t low = QM_RandomGenerator();
        const uint64_t high = QM_RandomGenerator();
        id = (high << 32) | low;
    } while (QM_CheckConflictUid(id, kind));
    return id;
}

void QM_ReplaceDeviceID(const QM_CoreDeviceIdentifier& oldId, const QM_CoreDeviceIdentifier& newId) {
    // Copies first: the identifiers may live inside the very elements being rewritten.
    const QM_CoreDeviceIdentifier from = oldId, to = newId;
    // Every matching element is rewritten, without stopping at the first, because a disk can
    // appear in several arrays and in a transformation target. The entry in the disk list keeps
    // its id; changing that is left to the caller.
    ForEachArrayAndTarget([&](QM_CoreLogicalDevice* a) {
        for (uint32_t s = 0; s < a->FirstCount; s++)
            for (uint32_t e = 0; e < a->SecondCount; e++) {
                QM_CoreLogicalElement* el = a->Element(s, e);
                if (QM_SameIdentity(el->ID, from)) el->ID = to;
            }
    });
}

// ---- the change check at start-up ---------------------------------------------------------------

uint32_t QM_FindConfigChangePhysicalDevice() {
    uint32_t count = 0;
    WalkChanges([&](ChangeKind, QM_CorePhysicalDevice*) { count++; });
    return count;
}

// Returns the size needed for all changes, whatever the buffer holds. With room for two records
// and three changes, two are written while the counts and the returned size cover three. Removed
// disks come first, so added and moved ones are the first to be cut off.
uint32_t QM_BuildChangePhysicalDeviceList(QM_GetConfigChanges* answer, uint32_t bufferBytes) {
    uint32_t counts[3] = {0, 0, 0};
    uint32_t written = 0;
    // The comparison guards the unsigned subtraction: a buffer shorter than the header would
    // otherwise wrap to a huge record count.
    const uint32_t room = bufferBytes >= offsetof(QM_GetConfigChanges, PhysicalDevice)
                              ? (bufferBytes - offsetof(QM_GetConfigChanges, PhysicalDevice)) / sizeof(QM_PhysicalDevice)
                              : 0;
    WalkChanges([&](ChangeKind kind, QM_CorePhysicalDevice* d) {
        if (kind == kRemoved && QM_pInitStruct != nullptr && QM_pInitStruct->pPrintf)
            QM_pInitStruct->pPrintf("QM_BuildChangePhysicalDeviceList: missing device: ID = %Lx\n",
                                    static_cast<unsigned long long>(d->DeviceID.DeviceID));
        // Counted before the room test, so that records that do not fit still enter the totals.
        counts[kind]++;
        if (written < room) FillChangeRecord(answer->PhysicalDevice[written++], *d);
    });
    const uint32_t size = sizeof(QM_GetConfigChanges) + sizeof(QM_PhysicalDevice) * (counts[0] + counts[1] + counts[2]);
    // A buffer shorter than the header is left untouched, and the caller learns the size from the
    // return value alone.
    if (bufferBytes >= offsetof(QM_GetConfigChanges, PhysicalDevice)) {
        answer->PacketSize = size;
        answer->RemovedDeviceCount = counts[kRemoved];
        answer->AddedDeviceCount = counts[kAdded];
        answer->MovedDeviceCount = counts[kMoved];
    }
    return size;
}

void QM_ConfigChangeDetectionCheck() {
    bool disksChanged = false, moved = false, critical = false, dead = false;

    if (QM_FindConfigChangePhysicalDevice() != 0) {
        QM_GetConfigChanges counts{};
        // The length passed ends where the records start, so only the header is filled and the
        // local structure needs no space for records.
        QM_BuildChangePhysicalDeviceList(&counts, offsetof(QM_GetConfigChanges, PhysicalDevice));
        disksChanged = counts.AddedDeviceCount + counts.RemovedDeviceCount != 0;
        moved = counts.MovedDeviceCount != 0;
    }

    for (uint32_t r = 1; r < QM_MAX_LOGICAL_DEVICES; r++) {
        const QM_CoreLogicalDevice* reference = QM_ReferenceCoreLogicalDeviceArray[r];
        if (reference == nullptr) continue;
        bool found = false;
        // Arrays are paired by id and not by slot, so an array that merely sits in another slot
        // still finds its partner.
        for (uint32_t c = 1; c < QM_MAX_LOGICAL_DEVICES; c++) {
            const QM_CoreLogicalDevice* current = QM_CoreLogicalDeviceArray[c];
            if (current == nullptr || current->ID.DeviceID != reference->ID.DeviceID) continue;
            found = true;
            const uint32_t result = QM_CompareLogicalDevice(reference, current);
            if (result == QM_LD_COMPARE_IDENTICAL) break;
            // Only a change for the worse counts: an array that was already critical in the
            // reference does not raise the level again. The dead test below works the same way.
            if (!reference->IsArrayCritical() && current->IsArrayCritical()) critical = true;
            if (result == QM_LD_COMPARE_ELEMENT_ID_DIFFERS) moved = true;
            if (!reference->IsArrayDead() && current->IsArrayDead()) dead = true;
        }
        // An array that has vanished altogether is rated like a dead one. Arrays that exist only
        // in the current table are not looked at.
        if (!found) dead = true;
    }

    // The order of these four lines is the ranking, since a later assignment overwrites an earlier
    // one. A missing disk that also leaves an array dead ends as QM_CONFIG_CHANGE_DEAD. If nothing
    // changed, the level keeps its previous value.
    if (disksChanged) QM_BootConfigChangeSeverityLevel = QM_CONFIG_CHANGE_DISKS;
    if (moved) QM_BootConfigChangeSeverityLevel = QM_CONFIG_CHANGE_MOVED;
    if (critical) QM_BootConfigChangeSeverityLevel = QM_CONFIG_CHANGE_CRITICAL;
    if (dead) QM_BootConfigChangeSeverityLevel = QM_CONFIG_CHANGE_DEAD;

    if (QM_pReferenceLogicalDeviceArea != nullptr) QM_InternalFree(QM_pReferenceLogicalDeviceArea);
    QM_pReferenceLogicalDeviceArea = nullptr;
    // The table is emptied together with the area, so no reference array can be reached after the
    // release.
    std::memset(QM_ReferenceCoreLogicalDeviceArray, 0, sizeof(QM_ReferenceCoreLogicalDeviceArray));

    // Without an init structure the limit is QM_CONFIG_CHANGE_NONE, which switches blocking off. A
    // level equal to the limit already blocks, and the flag is only set here, not cleared.
    const uint32_t limit = QM_pInitStruct != nullptr ? QM_pInitStruct->BootConfigChangeSeverityLimit : QM_CONFIG_CHANGE_NONE;
    if (QM_InitConfigDone == 0 && limit != QM_CONFIG_CHANGE_NONE && QM_BootConfigChangeSeverityLevel != QM_CONFIG_CHANGE_NONE &&
        QM_BootConfigChangeSeverityLevel >= limit)
        QM_BlockUpdateConfig = 1;
}

// ---- disk state and spares -------------------------------------------------------------------------

bool QM_PhysicalDeviceOnLine(const QM_CoreDeviceIdentifier& disk) {
    const QM_CorePhysicalDevice* d = FindDisk(disk);
    // A disk in the SMARTERR state still counts as online.
    return d != nullptr && (d->DeviceState == QM_DEV_STATE_ONLINE || d->DeviceState == QM_DEV_STATE_SMARTERR);
}

// Only asks whether the disk is already of the member type; it changes nothing.
bool QM_PhysicalDeviceInitialize(const QM_CoreDeviceIdentifier& disk) {
    const QM_CorePhysicalDevice* d = FindDisk(disk);
    return d != nullptr && d->DeviceType == QM_DEV_QUILLMAR_DISK;
}

bool QM_CheckSplit(QM_CoreIoc* block) {
    const auto* request = static_cast<const QM_CoreSplitLogicalDevice*>(block->pCommandData.get());
    if (request == nullptr) return false;
    const QM_CoreLogicalDevice* array = nullptr;
    // The condition on array ends the search at the first match.
    for (uint32_t i = 1; i < QM_MAX_LOGICAL_DEVICES && array == nullptr; i++) {
        const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[i];
        if (a != nullptr && QM_SameIdentity(a->ID, request->LogicalDevice)) array = a;
    }
    if (array == nullptr) return false;
    if (array->DeviceType != QM_RAID10N || array->TransformType != 0 || array->IsArrayDead() || array->IsSimpleStripe())
        return false;
    // A request that leaves out the disks or either dimension passes on the state of the array
    // alone; the disk list is not examined.
    if (request->DeviceCount == 0 || request->FirstCount == 0 || request->SecondCount == 0) return true;
    for (uint32_t d = 0; d < request->DeviceCount; d++) {
        bool member = false;
        // The member tests in both loop conditions leave the nested loops together as soon as the
        // disk is found in the array.
        for (uint32_t s = 0; s < array->FirstCount && !member; s++)
            for (uint32_t e = 0; e < array->SecondCount && !member; e++)
                member = array->Element(s, e)->ID.DeviceID == request->DeviceList[d].DeviceID;
        if (!member) return false;
    }
    return true;
}

void QM_UpdateGlobalSpareCounter() {
    uint32_t count = 0;
    ForEachDisk(QM_CoreDeviceListHead, [&](QM_CorePhysicalDevice* d) {
        // Disks with id 0 are left out, in step with FindDisk(), which does not return them.
        if (d->DeviceID.DeviceID != 0 && (d->SpareInfo & QM_PD_GLOBAL_SPARE) != 0) count++;
    });
    QM_GlobalSpareCount = count;
}

bool QM_IsPhysicalDeviceGlobalSpare(const QM_CoreDeviceIdentifier& disk) {
    const QM_CorePhysicalDevice* d = FindDisk(disk);
    return d != nullptr && (d->SpareInfo & QM_PD_GLOBAL_SPARE) != 0;
}

uint32_t QM_CheckPhysicalDeviceGlobalSpare(const QM_CoreDeviceIdentifier& disk) {
    const QM_CorePhysicalDevice* d = FindDisk(disk);
    if (d == nullptr) return QM_STS_DEVICE_NOT_FOUND;
    // State is tested before type, so an offline disk of a foreign type is reported as offline and
    // not as uninitialised.
    if (d->DeviceState == QM_DEV_STATE_OFFLINE) return QM_STS_DEVICE_OFFLINE;
    if (d->DeviceState == QM_DEV_STATE_UNKNOWN) return QM_STS_UNKNOWN_DEVICE;
    if (d->DeviceType != QM_DEV_QUILLMAR_DISK) return QM_STS_DEVICE_NOT_INITIALIZE;
    return QM_STS_SUCCESS;
}

uint32_t QM_AssignPhysicalDeviceGlobalSpare(const QM_CoreDeviceIdentifier& disk) { return SetGlobalSpare(disk, true); }
uint32_t QM_DeassignPhysicalDeviceGlobalSpare(const QM_CoreDeviceIdentifier& disk) { return SetGlobalSpare(disk, false); }

// ---- look-ups ---------------------------------------------------------------------------------------

QM_CorePhysicalDevice* QM_SearchCorePhysicalDevice(const QM_Handle& handle) {
    for (QM_CorePhysicalDevice* d = QM_CoreDeviceListHead; d != nullptr; d = d->pNext)
        if (QM_SameHandle(d->DeviceID.DeviceHandle, handle)) return d;
    return nullptr;
}

uint64_t QM_GetCorePhysicalDeviceCapacity(const QM_Handle& handle) {
    const QM_CorePhysicalDevice* d = QM_SearchCorePhysicalDevice(handle);
    // A result of 0 can mean an unknown handle as well as a disk whose recorded capacity is 0.
    return d != nullptr ? d->Capacity : 0;
}

uint64_t QM_FindPhysicalID(const QM_Handle& handle) {
    for (QM_CorePhysicalDevice* d = QM_CoreDeviceListHead; d != nullptr; d = d->pNext)
        if (d->DeviceID.DeviceHandle.Internal == handle.Internal) return d->DeviceID.DeviceID;
    return 0;
}

QM_Handle QM_FindPhysicalHandle(const QM_CoreDeviceIdentifier& disk) {
    const QM_CorePhysicalDevice* d = FindDisk(disk);
    return d != nullptr ? d->DeviceID.DeviceHandle : QM_Handle{};
}

uint32_t QM_FindPhysicalType(const QM_CoreDeviceIdentifier& disk) {
    // Searches without the zero test of FindDisk(), so an id of 0 can match a disk that has none.
    const QM_CorePhysicalDevice* d = FindById(QM_CoreDeviceListHead, disk.DeviceID);
    return d != nullptr ? d->DeviceType : QM_DEV_UNKNOWN;
}

uint32_t QM_FindPhysicalConfigOffset(const QM_CoreDeviceIdentifier& disk) {
    const QM_CorePhysicalDevice* d = FindById(QM_CoreDeviceListHead, disk.DeviceID);
    return d != nullptr ? d->ConfigPacketOffset : 0xFFFFFFFFu;
}

QM_CorePhysicalDevice* QM_FindPhysicalDevice(uint64_t id) { return FindById(QM_CoreDeviceListHead, id); }
QM_CorePhysicalDevice* QM_FindRescanPhysicalDevice(uint64_t id) { return FindById(QM_RescanCoreDeviceListHead, id); }

uint32_t QM_FindPhysicalDevicesInState(uint32_t state, uint32_t list) {
    uint32_t count = 0;
    // List 0 is the current one; any other value selects the rescan list.
    ForEachDisk(list == 0 ? QM_CoreDeviceListHead : QM_RescanCoreDeviceListHead,
                [&](QM_CorePhysicalDevice* d) { count += d->DeviceState == state ? 1 : 0; });
    return count;
}

uint32_t QM_FindPhysicalDevicesInType(uint32_t type, uint32_t list) {
    uint32_t count = 0;
    ForEachDisk(list == 0 ? QM_CoreDeviceListHead : QM_RescanCoreDeviceListHead,
                [&](QM_CorePhysicalDevice* d) { count += d->DeviceType == type ? 1 : 0; });
    return count;
}

QM_Handle QM_FindLegacyDevice(const QM_CorePhysicalDevice* disk) {
    for (uint32_t i = 1; i < QM_MAX_LOGICAL_DEVICES; i++) {
        const QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[i];
        // The counts are tested because Element(0, 0) is read next and exists only if both are
        // non-zero.
        if (a == nullptr || a->DeviceType != QM_LEGACY_DEVICE || a->FirstCount == 0 || a->SecondCount == 0) continue;
        // Only the first element is compared, and the handle returned is that of the array, not of
        // the disk.
        if (QM_SameIdentity(a->Element(0, 0)->ID, disk->DeviceID)) return a->ID.DeviceHandle;
    }
    return QM_Handle{};
}

void QM_PrintPhysicalDeviceList() {
    if (QM_pInitStruct == nullptr || !QM_pInitStruct->pPrintf) return;
    const auto print = QM_pInitStruct->pPrintf.get();
    const bool rescan = QM_ConfigRescanOn != 0;
    print(rescan ? "QM_PrintPhysicalDeviceList: rescan physical device list\n"
                 : "QM_PrintPhysicalDeviceList: physical device list\n");
    // List and counter must be chosen by the same flag, as the loop below is driven by the counter
    // and not by the end of the list.
    const QM_CorePhysicalDevice* d = rescan ? QM_RescanCoreDeviceListHead : QM_CoreDeviceListHead;
    const uint32_t count = rescan ? QM_RescanCoreDeviceCount : QM_CoreDeviceCount;
    for (uint32_t i = 0; i < count; i++, d = d->pNext) {
        // The list may end before the counter does. A line with zeros marks the spot, and
        // returning here keeps the loop from following a null pointer.
        if (d == nullptr) {
            print("QM_PrintPhysicalDeviceList: device type %d, device ID 0x%x\n", 0, 0u);
            return;
        }
        print("QM_PrintPhysicalDeviceList: device %d, p_core_phy_device 0x%x\n", static_cast<int>(i), QM_PtrToU32(d));
        print("QM_PrintPhysicalDeviceList: device type %d, device ID %Lx\n", static_cast<int>(d->DeviceType),
              static_cast<unsigned long long>(d->DeviceID.DeviceID));
    }
}

// ---- release ----------------------------------------------------------------------------------------

void QM_FreePhysicalDeviceList() { FreeDiskList(QM_CoreDeviceListHead); }
void QM_FreeRescanPhysicalDeviceList() { FreeDiskList(QM_RescanCoreDeviceListHead); }

void QM_FreeMemory(QM_CoreIoc* block) {
    QM_AddrList& list = block->AddrList;
    if (list.PoolId == QM_ADDR_LIST_POOL_DATA) {
        QM_FreeDataMemory(&list);
        return;
    }
    // With any other pool id the memory belongs to someone else and the list stays as it is.
    if (list.PoolId != QM_ADDR_LIST_POOL_HEAP) return;
    // The count is capped at the number of elements held inside the block, so a larger
    // MemAddrCount cannot run past the array.
    const uint32_t used = list.MemAddrCount < QM_ADDR_LIST_ELEMENTS ? list.MemAddrCount : QM_ADDR_LIST_ELEMENTS;
    for (uint32_t e = 0; e < used; e++) {
        if (list.pAddr[e].PhysicalAddr != 0)
            QM_InternalFree(QM_U32ToPtr(static_cast<uint32_t>(list.pAddr[e].PhysicalAddr)));
        list.pAddr[e].PhysicalAddr = 0;
    }
    // With the addresses and the pool id cleared, a second call does not free the same buffers
    // again.
    list.PoolId = 0;
}

void QM_PointIocBuffer(QM_CoreIoc* block, void* buffer, uint32_t bytes, bool heapOwned) {
    QM_AddrList& list = block->AddrList;
    // The old list is overwritten without being released, so memory it owns has to go through
    // QM_FreeMemory() first.
    list = QM_AddrList{};
    list.MemAddrCount = 1;
    // This decides who frees the buffer: with heapOwned, QM_FreeMemory() hands it to
    // QM_InternalFree(), so it must come from that heap. Otherwise it remains the caller's.
    list.PoolId = heapOwned ? QM_ADDR_LIST_POOL_HEAP : 0;
    list.MemoryId = QM_CpuMemoryId;
    list.pAddr[0].PhysicalAddr = QM_PtrToU32(buffer);
    list.pAddr[0].Size = bytes;
    // The pointer leads into the block itself, so a bytewise copy of the block would still refer
    // to the list of the original.
    block->pAddrList = &block->AddrList;
    block->AddrElement = 0;
    block->AddrOffset = 0;
}

uint32_t QM_xtob(const char* text) {
    // The tests run from left to right, so an empty string fails on its first character and
    // text[1] is not read. The result 0 stands for a missing prefix as well as for a value of 0.
    if (text == nullptr || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return 0;
    const char* end = text + std::strlen(text);
    uint32_t value = 0, digits = 0;
    // Reads backwards from the last character and stops before the x. Only the lowest eight digits
    // are kept: "0x123456789" gives 0x23456789, and a bare "0x" gives 0.
    for (const char* p = end - 1; p > text + 1 && digits < 8; p--) {
        uint32_t v;
        if (*p >= '0' && *p <= '9')
            v = static_cast<uint32_t>(*p - '0');
        else if (*p >= 'a' && *p <= 'f')
            v = static_cast<uint32_t>(*p - 'a' + 10);
        else if (*p >= 'A' && *p <= 'F')
            v = static_cast<uint32_t>(*p - 'A' + 10);
        else
            continue;
        value |= v << (4 * digits);
        digits++;
    }
    return value;
}
