// Contradicting stored configurations: two disks carrying one id, and one array found in two
// configurations whose copies cannot be merged.
#include <cstring>

#include "qm_configread.h"
#include "qm_drivertable.h"
#include "qm_heap.h"
#include "qm_identity.h"
#include "qm_init.h"
#include "qm_ioc.h"
#include "qm_packet.h"
#include "qm_simpleio.h"

namespace {

// Settles both kinds of contradiction. For a shared disk id, one disk keeps it, the other gets a
// fresh id and is recorded in a conflict group, from which QM_AdjustConflictID later renames the
// disks and staged elements that still use the old id. For arrays, CheckNext walks the slots and
// runs one check at a time. A check takes two child blocks, gives each a ring image, reads both
// rings and lets QM_ResolveConflict decide whether the second copy becomes an array of its own.
// These steps are callbacks, so their state travels in the block: the slot in LogicalDevHandle,
// the next slot in SavedSectorCount and the images in ChildTable.
constexpr uint32_t kSector = 512;

uint64_t OwnSerial() { return QM_pInitStruct != nullptr ? QM_pInitStruct->MasterSerialNumber : 0; }

// A disk whose configuration takes part in the id settlement.
bool Candidate(const QM_CorePhysicalDevice* d) {
    // Both disks of a pair must pass this, so a disk that is offline or has the bad-commit flag
    // neither loses its id nor makes another disk lose one.
    return d->DeviceType == QM_DEV_QUILLMAR_DISK && d->DeviceState != QM_DEV_STATE_OFFLINE &&
           d->DeviceState != QM_DEV_STATE_UNKNOWN && !(d->ConfigReadFlags & QM_CONFIG_READ_COMMIT_BAD);
}

// Which of two disks with one id keeps it; p is the one met first.
QM_CorePhysicalDevice* Winner(QM_CorePhysicalDevice* p, QM_CorePhysicalDevice* r) {
    const uint64_t pw = p->ModifierSerialNumber, rw = r->ModifierSerialNumber;
    const uint64_t pg = p->GenerationNumber, rg = r->GenerationNumber;
    // The writer counts before the generation. With own serial 7, a disk written by 7 at
    // generation 12 beats one written by 9 at generation 40. Generations decide only when the
    // writers are equal or neither is this controller.
    if (pw != rw) {
        if (pw == OwnSerial()) return p;
        if (rw == OwnSerial()) return r;
    }
    // On equal generations p stays the winner, so the outcome does not depend on chance.
    return rg > pg ? r : p;
}

// Disks that agree in checksum, generation and writer share one group. The disk record is copied
// by value, so later changes to the live disk do not reach the group; callers must finish changing
// the ids first.
void AddToGroup(ptr32<QM_ConfigConflictGroup>& head, uint32_t& count, QM_CorePhysicalDevice* disk) {
    const uint64_t checksum = disk->CommittedChecksum, generation = disk->GenerationNumber,
                   writer = disk->ModifierSerialNumber;
    // Follows the place where the next pointer belongs: the head for an empty list, otherwise
    // pNext of the last group passed. A new group is therefore appended at the end.
    ptr32<QM_ConfigConflictGroup>* link = &head;
    QM_ConfigConflictGroup* group = nullptr;
    for (QM_ConfigConflictGroup* g = head; g != nullptr; g = g->pNext) {
        link = &g->pNext;
        if (g->CommittedChecksum == checksum && g->GenerationNumber == generation && g->ModifierSerialNumber == writer) {
            group = g;
            break;
        }
    }
    if (group == nullptr) {
        group = static_cast<QM_ConfigConflictGroup*>(QM_InternalMalloc(sizeof(QM_ConfigConflictGroup)));
        if (group == nullptr) return;
        std::memset(static_cast<void*>(group), 0, sizeof(*group));
        group->CommittedChecksum = checksum;
        group->GenerationNumber = generation;
        group->ModifierSerialNumber = writer;
        *link = group;
        // Counts groups, not disks; a disk that joins an existing group leaves it unchanged.
        count++;
    }
    const uint32_t n = group->DeviceCount;
    // The device table grows by one record per call through a new allocation. If that fails, the
    // old table and DeviceCount still match; a group made just above then stays in the list with a
    // count of 0.
    auto* devices = static_cast<QM_CorePhysicalDevice*>(QM_InternalMalloc((n + 1) * sizeof(QM_CorePhysicalDevice)));
    if (devices == nullptr) return;
    if (n != 0) std::memcpy(static_cast<void*>(devices), group->pDevices.get(), n * sizeof(QM_CorePhysicalDevice));
    std::memcpy(static_cast<void*>(&devices[n]), disk, sizeof(QM_CorePhysicalDevice));
    // The copied link points into the live device list and would lead a reader of the group out of
    // its table.
    devices[n].pNext = nullptr;
    QM_InternalFree(group->pDevices.get());
    group->pDevices = devices;
    group->DeviceCount = n + 1;
}

// Visits the elements of the staged arrays, not of the running ones. The transform target has
// elements of its own, which would keep an old disk id if they were left out.
template <typename Fn>
void ForEachStagedElement(Fn fn) {
    auto visit = [&](QM_CoreLogicalDevice* a) {
        for (uint32_t s = 0; s < a->FirstCount; s++)
            for (uint32_t e = 0; e < a->SecondCount; e++) fn(a->Element(s, e));
    };
    for (uint32_t i = 1; i < QM_MAX_LOGICAL_DEVICES; i++) {
        QM_CoreLogicalDevice* a = QM_NewCoreLogicalDeviceArray[i];
        if (a == nullptr) continue;
        visit(a);
        if (a->TransformLogicalDevice) visit(a->TransformLogicalDevice.get());
    }
}

// ---- array conflicts -------------------------------------------------------------------------------

void CheckNext(QM_Ioc* ci);

// One extra block serves the checks of all slots. It is separate from the caller's block, which
// rests with its saved state until CheckNext has passed the last slot.
void CheckAllGotBlock(QM_Ioc* bi) {
    auto* b = static_cast<QM_CoreIoc*>(bi);
    QM_CoreIoc* c = b->pGetReturnedIoc;
    c->pParentIoc = b;
    c->SavedSectorCount = 1;  // the next slot to examine
    CheckNext(c);
}

// Serves both as the loop and as the callback of each finished check: CheckEnd resumes the block,
// which enters here again and goes on at the stored slot.
void CheckNext(QM_Ioc* ci) {
    auto* c = static_cast<QM_CoreIoc*>(ci);
    for (uint32_t slot = c->SavedSectorCount; slot < QM_MAX_LOGICAL_DEVICES; slot++) {
        QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[slot];
        if (a == nullptr || !(a->UpdateSelectFlags & QM_CORE_LOGICAL_CONFLICT_LINKED) || !a->ConflictLogicalDevice ||
            a->ConfigSourceID.DeviceHandle.RoutingPath == 0)
            continue;
        // Stored before the check starts. A conflict may stay linked after its check, so without
        // this step the same slot would be taken again and again; a check of slot 5 leaves 6 here.
        c->SavedSectorCount = slot + 1;
        c->LogicalDevHandle = QM_Handle{};
        c->LogicalDevHandle.Internal = static_cast<uint16_t>(slot);
        c->pCallback = CheckNext;
        QM_CheckConflict(c);
        // The block now belongs to the running check, and the walk continues from its callback.
        return;
    }
    // The parent has to be read before the block that points to it is freed.
    QM_CoreIoc* b = QM_ParentOf(c);
    QM_FreeIoc(c);
    QM_ResumeCaller(b);
}

// The two images of a check live in the first two entries of the block's child table.
QM_CoreIoc* Image(QM_CoreIoc* c, uint32_t i) { return c->ChildTable[i]; }

// Common end of a check, whether it succeeded or stopped early. It also fits an image that was not
// obtained, because QM_ReleaseRingImage returns at once when there are no extra lists.
void CheckEnd(QM_Ioc* ci) {
    auto* c = static_cast<QM_CoreIoc*>(ci);
    for (uint32_t i = 0; i < 2; i++) {
        // The image's memory is reachable only through the block, so it goes first.
        QM_ReleaseRingImage(Image(c, i));
        QM_FreeIoc(Image(c, i));
    }
    QM_ResumeCaller(c);
}

// Ring offset of the newest packet of the disk with that handle; false when it is gone.
bool NewestOf(const QM_CoreDeviceIdentifier& source, uint32_t* newest) {
    const QM_CorePhysicalDevice* d = QM_SearchCorePhysicalDevice(source.DeviceHandle);
    // ConfigPacketOffset is a sector on the disk, while the ring readers count from the start of
    // the ring. A smaller value would wrap round in the unsigned subtraction.
    if (d == nullptr || d->ConfigPacketOffset < QM_CONFIG_RING_START) return false;
    *newest = d->ConfigPacketOffset - QM_CONFIG_RING_START;
    return true;
}

// Runs when both reads have reported back. Array, conflict copy and source disks are looked up
// afresh, since they may have changed while the reads were running. If anything is missing or a
// read failed, the conflict stays as it was.
void CheckRead(QM_Ioc* ci) {
    auto* c = static_cast<QM_CoreIoc*>(ci);
    QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[c->LogicalDevHandle.Internal & 0xFF];
    uint32_t newest1 = 0, newest2 = 0;
    if (a != nullptr && a->ConflictLogicalDevice && Image(c, 0)->ReturnStatus == QM_STS_SUCCESS &&
        Image(c, 1)->ReturnStatus == QM_STS_SUCCESS && NewestOf(a->ConfigSourceID, &newest1) &&
        NewestOf(a->ConflictLogicalDevice->ConfigSourceID, &newest2))
        QM_ResolveConflict(Image(c, 0), newest1, Image(c, 1), newest2, a);
    CheckEnd(c);
}

void CheckGotImages(QM_Ioc* ci) {
    auto* c = static_cast<QM_CoreIoc*>(ci);
    QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[c->LogicalDevHandle.Internal & 0xFF];
    if (a == nullptr || !a->ConflictLogicalDevice || Image(c, 0)->pExtraAddrLists == nullptr ||
        Image(c, 1)->pExtraAddrLists == nullptr) {
        CheckEnd(c);
        return;
    }
    // The order is fixed: image 0 belongs to the array and image 1 to its conflict copy, and
    // CheckRead passes them on in that order.
    const QM_CoreDeviceIdentifier* sources[2] = {&a->ConfigSourceID, &a->ConflictLogicalDevice->ConfigSourceID};
    c->ChildCount = 2;
    // The same block has just counted the two image requests, so the counter must return to 0
    // before it counts the reads. Count, status and callback are all set before the first read,
    // which may finish before the second starts.
    c->ChildDoneCount = 0;
    c->ReturnStatus = QM_STS_SUCCESS;
    c->pCallback = CheckRead;
    for (uint32_t i = 0; i < 2; i++) {
        QM_CoreIoc* x = Image(c, i);
        x->DevHandle = sources[i]->DeviceHandle;
        QM_ReadRingInto(x, QM_ChildCompletedIoCallback);
    }
}

void CheckGotBlocks(QM_Ioc* ci) {
    auto* c = static_cast<QM_CoreIoc*>(ci);
    c->ChildCount = 2;
    c->ChildDoneCount = 0;
    c->pCallback = CheckGotImages;
    for (uint32_t i = 0; i < 2; i++) {
        QM_CoreIoc* x = Image(c, i);
        x->pParentIoc = c;
        // Each child reports to the shared parent, which goes on to CheckGotImages after the
        // second report. A child without memory reports too, so the images are tested there.
        x->pCallback = QM_ChildCompletedIoCallback;
        QM_GetRingImage(x);
    }
}

// A packet of an index entry, read into a heap buffer; none when it cannot be had.
void* PacketAt(QM_CoreIoc* image, const QM_ConfigIndex& entry) {
    // The caller owns the returned buffer. Index entries count sectors and the reader counts
    // bytes, so a RingOffset of 16 is read at 8192.
    void* packet = QM_InternalMalloc(entry.PacketSize);
    if (packet != nullptr && !QM_ReadRingImage(image, entry.RingOffset * kSector, packet, entry.PacketSize)) {
        QM_InternalFree(packet);
        return nullptr;
    }
    return packet;
}

// The ring offset is left out of the comparison, because the same packet may lie at different
// places in two rings.
bool SameEntry(const QM_ConfigIndex& a, const QM_ConfigIndex& b) {
    return a.GenerationNumber == b.GenerationNumber && a.ModifierSerialNumber == b.ModifierSerialNumber &&
           a.Checksum == b.Checksum && a.PacketSize == b.PacketSize;
}

}  // namespace

// ---- duplicate disk ids -------------------------------------------------------------------------------

void QM_AddConflictLocalDeviceGroup(QM_ReadConfigStruct* read, QM_CorePhysicalDevice* disk) {
    AddToGroup(read->pLocalConflictGroups, read->LocalConflictCount, disk);
}

void QM_AddConflictForeignDeviceGroup(QM_ReadConfigStruct* read, QM_CorePhysicalDevice* disk) {
    AddToGroup(read->pForeignConflictGroups, read->ForeignConflictCount, disk);
}

// Each settled pair restarts the scan, so ids shared by more than two disks are settled pair by
// pair. Take A, B and C, all flagged, with one id, one writer and generations 10, 12 and 11. First
// A loses to B, then C loses to B, and the third scan finds no partner for B and only clears its
// flag.
void QM_ResolveConflictPhysicalDevice(QM_ReadConfigStruct* read) {
    bool again = true;
    while (again) {
        again = false;
        for (QM_CorePhysicalDevice* p = QM_CoreDeviceListHead; p != nullptr && !again; p = p->pNext) {
            if (!Candidate(p) || !(p->ConfigReadFlags & QM_CONFIG_READ_DUPLICATE_ID)) continue;
            QM_CorePhysicalDevice* r = nullptr;
            for (QM_CorePhysicalDevice* d = QM_CoreDeviceListHead; d != nullptr && r == nullptr; d = d->pNext)
                if (d != p && Candidate(d) && d->DeviceID.DeviceID == p->DeviceID.DeviceID) r = d;
            if (r == nullptr) {
                p->ConfigReadFlags &= ~QM_CONFIG_READ_DUPLICATE_ID;
                continue;
            }
            QM_CorePhysicalDevice* loser = Winner(p, r) == p ? r : p;
            // The old id must be kept before it is overwritten, as QM_AdjustConflictID searches
            // for it.
            loser->PreviousID = loser->DeviceID;
            loser->DeviceID.DeviceID = QM_GenerateUid(QM_UID_PHYSICAL);
            loser->ConfigReadFlags = (loser->ConfigReadFlags & ~QM_CONFIG_READ_DUPLICATE_ID) | QM_CONFIG_READ_ID_CONFLICT_LOSER;
            // Written with the next configuration; its writer's class (foreign or not) stays.
            loser->UpdateSelectFlags |= QM_CORE_PHYSICAL_DEVICE_UPDATE_SELECT;
            // The group takes a copy of the disk, so this comes after both the old and the new id
            // are in place.
            if (loser->ModifierSerialNumber == OwnSerial())
                QM_AddConflictLocalDeviceGroup(read, loser);
            else
                QM_AddConflictForeignDeviceGroup(read, loser);
            again = true;  // start again at the first disk
        }
    }
}

// Matching is by the old id alone: every staged element carrying it is renamed, also one meant for
// the disk that kept the id. So the staged arrays should be those of this group's configuration.
// The whole identifier is replaced, handle included.
void QM_AdjustConflictID(QM_ConfigConflictGroup* group, QM_CorePhysicalDevice* disks, uint32_t count) {
    for (uint32_t m = 0; m < group->DeviceCount; m++) {
        const QM_CorePhysicalDevice& member = group->pDevices[m];
        const uint64_t old = member.PreviousID.DeviceID;
        const QM_CoreDeviceIdentifier now = member.DeviceID;
        for (uint32_t i = 0; i < count; i++)
            if (disks[i].DeviceID.DeviceID == old) disks[i].DeviceID = now;
        ForEachStagedElement([&](QM_CoreLogicalElement* e) {
            if (e->ID.DeviceID == old) e->ID = now;
        });
    }
}

// ---- array conflicts ----------------------------------------------------------------------------------

void QM_CheckAllConflict(QM_CoreIoc* block) {
    // Saves the caller's callback before the next line replaces it; CheckNext hands control back
    // after the last slot.
    QM_SaveCallerState(block);
    block->pCallback = CheckAllGotBlock;
    QM_GetIocBlocking(block, &block->pGetReturnedIoc, 1);
}

// Expects the array's slot in LogicalDevHandle. The block is resumed in CheckEnd, whatever the
// outcome.
void QM_CheckConflict(QM_CoreIoc* block) {
    QM_SaveCallerState(block);
    block->pCallback = CheckGotBlocks;
    QM_GetIocBlocking(block, block->ChildTable, 2);
}

// Looks for the last configuration both rings share and asks whether either copy of the array
// changed after it. Indexes run from newest to oldest, so a position equals the number of later
// packets. If ring 1 holds generations 12, 11, 10 and ring 2 holds a different 11 and the same 10,
// at1 is 2 and at2 is 1. Without a reason to separate them, the copies stay linked.
void QM_ResolveConflict(QM_CoreIoc* image1, uint32_t newest1, QM_CoreIoc* image2, uint32_t newest2,
                        QM_CoreLogicalDevice* a) {
    QM_CoreLogicalDevice* k = a->ConflictLogicalDevice;
    if (k == nullptr) return;
    QM_HeapScratch first(QM_RING_INDEX_CAPACITY * sizeof(QM_ConfigIndex));
    QM_HeapScratch second(QM_RING_INDEX_CAPACITY * sizeof(QM_ConfigIndex));
    if (!first || !second) return;
    auto* index1 = first.As<QM_ConfigIndex>();
    auto* index2 = second.As<QM_ConfigIndex>();
    const uint32_t count1 = QM_BuildConfigRingIndex(image1, newest1, index1, QM_RING_INDEX_CAPACITY);
    const uint32_t count2 = QM_BuildConfigRingIndex(image2, newest2, index2, QM_RING_INDEX_CAPACITY);
    bool common = false;
    uint32_t at1 = 0, at2 = 0;
    for (uint32_t j = 0; j < count2 && !common; j++)
        for (uint32_t i = 0; i < count1 && !common; i++)
            if (SameEntry(index1[i], index2[j])) {
                common = true;
                at1 = i;
                at2 = j;
            }
    // Histories without a common packet grew apart from the start.
    const bool changedA = !common || (at1 != 0 && QM_FindConfigChangeByType(a, at1, index1, image1, QM_TRANSFORM_NORMAL,
                                                                             QM_TRANSFORM_RESTORE_SEGMENTS,
                                                                             QM_TRANSFORM_RESTORE_SEGMENTS));
    // Two copies that name the same source disk are separated even when neither history shows a
    // change.
    const bool sameSource = QM_SameIdentity(a->ConfigSourceID, k->ConfigSourceID);
    const bool changedK = common && at2 != 0 &&
                          QM_FindConfigChangeByType(k, at2, index2, image2, QM_TRANSFORM_NORMAL,
                                                    QM_TRANSFORM_RESTORE_SEGMENTS, QM_TRANSFORM_RESTORE_SEGMENTS);
    if (changedA || sameSource || changedK) QM_OnlineConflictDevice(a);
}

// Compares neighbouring packets from the given position up to the newest; position 2 compares 2
// with 1, then 1 with 0. A step counts only if the records differ and the newer one names one of
// the three operations. Position 0 has no later packet and gives false.
bool QM_FindConfigChangeByType(QM_CoreLogicalDevice* device, uint32_t position, const QM_ConfigIndex* index,
                               QM_CoreIoc* image, uint32_t type1, uint32_t type2, uint32_t type3) {
    for (uint32_t at = position; at >= 1; at--) {
        void* olderPacket = PacketAt(image, index[at]);
        void* newerPacket = PacketAt(image, index[at - 1]);
        QM_CoreLogicalDevice* older =
            olderPacket ? QM_ExtractLogicalDevice(static_cast<const QM_ConfigPacketHeader*>(olderPacket),
                                                  index[at].PacketSize, device)
                        : nullptr;
        QM_CoreLogicalDevice* newer =
            newerPacket ? QM_ExtractLogicalDevice(static_cast<const QM_ConfigPacketHeader*>(newerPacket),
                                                  index[at - 1].PacketSize, device)
                        : nullptr;
        // A step where either packet has no record of the array is no change of it.
        const bool changed = older != nullptr && newer != nullptr &&
                             QM_CompareLogicalDevice(older, newer) != QM_LD_COMPARE_IDENTICAL &&
                             (newer->LastOperation == type1 || newer->LastOperation == type2 ||
                              newer->LastOperation == type3);
        QM_InternalFree(older);
        QM_InternalFree(newer);
        QM_InternalFree(olderPacket);
        QM_InternalFree(newerPacket);
        if (changed) return true;
    }
    return false;
}

// Returns a separate copy that the caller must free. Null stands both for a packet without the
// array and for lack of memory, so a caller cannot tell them apart.
QM_CoreLogicalDevice* QM_ExtractLogicalDevice(const QM_ConfigPacketHeader* packet, uint32_t bytes,
                                              const QM_CoreLogicalDevice* device) {
    const QM_LogicalDevice* r = QM_FindLogicalRecord(packet, bytes, device->ID.DeviceID);
    if (r == nullptr) return nullptr;
    // Sized by the counts in the record, not those of `device`, because the array may have had
    // another layout when the packet was written.
    QM_CoreLogicalDevice* copy = QM_AllocLogicalDevice(r->FirstCount, r->SecondCount, r->ParentCount, r->SpareCount);
    if (copy != nullptr) *copy = *r;
    return copy;
}

uint32_t QM_GetLastOperation(const QM_ConfigPacketHeader* packet, uint32_t bytes, const QM_CoreLogicalDevice* device) {
    const QM_LogicalDevice* r = QM_FindLogicalRecord(packet, bytes, device->ID.DeviceID);
    return r != nullptr ? r->LastOperation : 0;
}

void QM_OnlineConflictDevice(QM_CoreLogicalDevice* a) {
    QM_CoreLogicalDevice* k = a->ConflictLogicalDevice;
    if (k == nullptr) return;
    QM_CoreLogicalDevice* target = k->TransformLogicalDevice;
    // Repair is tried only when validation does not return 1. A copy that stays invalid, or is
    // dead, is dropped together with its target.
    if (!(QM_ValidateLogicalElementSpace(k) == 1 || QM_RepairLogicalElementSpace(k) == 1) || k->IsArrayDead()) {
        if (target != nullptr) QM_FreeLogicalDevice(target, 1);
        QM_FreeLogicalDevice(k, 1);
        a->ConflictLogicalDevice = nullptr;
        return;
    }
    const uint32_t number = QM_NextAvailableLogicalNumber();
    // With no free slot the copy stays linked to the array, unchanged.
    if (number >= QM_MAX_LOGICAL_DEVICES) return;
    // From here the slot table holds the copy. A link left in place would make it reachable from
    // two arrays.
    a->ConflictLogicalDevice = nullptr;
    k->ID.DeviceHandle = QM_Handle{};
    k->ID.DeviceHandle.Internal = static_cast<uint16_t>(number);
    QM_CoreLogicalDeviceArray[number] = k;
    QM_ValidateLogicalDevice(k, 1, 1, 0);
    if (target != nullptr) {
        target->ID.DeviceHandle = k->ID.DeviceHandle;
        QM_ValidateLogicalDevice(target, 1, 1, 0);
        k->Flags |= QM_CORE_TRANSFORM_NOT_FLUSH;
        QM_SetupTransformDriver(k);
    }
    // The other array keeps the old id, so the copy and its target each need a new one before they
    // are stored.
    k->ID.DeviceID = QM_GenerateUid(QM_UID_LOGICAL);
    if (target != nullptr) target->ID.DeviceID = QM_GenerateUid(QM_UID_LOGICAL);
    // An array of its own is stored with the next configuration.
    k->UpdateSelectFlags = (k->UpdateSelectFlags & ~QM_CORE_LOGICAL_CONFLICT_LINKED) | QM_CORE_LOGICAL_UPDATE_SELECT;
    if (target != nullptr) target->UpdateSelectFlags |= QM_CORE_LOGICAL_UPDATE_SELECT;
    QM_ConfigUpdateMapDriver(k);
    QM_ConfigUpdateDriver(number);
}
