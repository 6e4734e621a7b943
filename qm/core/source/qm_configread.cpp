// The configuration read at start-up and rescan.
//
// The read runs on the caller's block B with a working record (B's pBusWork) and IocCount
// blocks: block i + 1 reads the commit record of the i-th disk of the list, block 0 reads the
// packets and runs the conflict check and the finishing steps.
#include "qm_configread.h"

#include <cstring>
#include <initializer_list>

#include "qm_configcommit.h"
#include "qm_confignv.h"
#include "qm_heap.h"
#include "qm_identity.h"
#include "qm_init.h"
#include "qm_ioc.h"
#include "qm_ondisk.h"
#include "qm_packet.h"
#include "qm_performio.h"
#include "qm_simpleio.h"
#include "qm_trace.h"
#include "qms_shared.h"

// Rebuilds the core's configuration arrays from the packets kept on the member disks, with the
// configuration memory's copy as a supplement or fallback. QM_ReadConfig sets up the working
// record, GotBlocks reads the commit records in parallel, and Classify sorts the disks by writer
// and age. ChooseNext, ReadPacketFrom, PacketRead, Build and ConflictsChecked then form a loop
// that handles one configuration per pass, until Remaining finds none left. Finish writes changed
// ids, loads bitmaps and may start an update before Release frees the record and resumes the
// caller. The steps are chained by callbacks, so whatever must outlive a step is kept in the
// record, and passes run one after another because they share block 0.
uint32_t QM_ReferenceConfigType;
QM_CoreDeviceIdentifier QM_ReferenceConfig_ID;
// The generation, writer, checksum and source id describe the packet last tried, not one known to
// be good: ReadPacketFrom sets them before the read is started. BuildMemoryCopy sets the first
// three from the memory's commit record and leaves the source id alone.
uint64_t QM_ConfigGenerationNumber;
uint64_t QM_ConfigLastOnlineSerialNumber;
uint64_t QM_ConfigCommittedCheckedsum;
QM_CoreDeviceIdentifier QM_ConfigReadFrom_ID;

namespace {

constexpr uint32_t kSector = QM_SECTOR_SIZE;
// Upper limit in bytes for a stored packet size. Checking it first keeps the later rounding up to
// whole sectors from wrapping in 32 bits.
constexpr uint32_t kMaxPacketSize = 0xFFFFF;
// The bits that survive when a disk's commit record is judged again; MarkBad and MarkAge replace
// the rest of the flags.
constexpr uint32_t kClassBits = QM_CONFIG_READ_DUPLICATE_ID | QM_CONFIG_READ_ID_CONFLICT_LOSER;

uint64_t OwnSerial() { return QM_pInitStruct->MasterSerialNumber; }

// Takes the caller's block, so steps that are handed a worker block go through QM_ParentOf first.
// The result is valid from QM_ReadConfig until Release clears pBusWork.
QM_ReadConfigStruct* ReadOf(QM_CoreIoc* b) { return static_cast<QM_ReadConfigStruct*>(b->pBusWork.get()); }
QM_CoreIoc* Worker(QM_ReadConfigStruct* r) { return r->pIocArray[0]; }
bool Present(const QM_CorePhysicalDevice* d) {
    return d->DeviceState != QM_DEV_STATE_OFFLINE && d->DeviceState != QM_DEV_STATE_UNKNOWN;
}
// Tested again at each stage, because a disk can drop out during the run: MarkBad changes its type
// and a failed commit read sets it offline.
bool Member(const QM_CorePhysicalDevice* d) { return d->DeviceType == QM_DEV_QUILLMAR_DISK && Present(d); }
bool Foreign(const QM_CorePhysicalDevice* d) { return (d->UpdateSelectFlags & QM_CORE_PHYSICAL_DEVICE_FOREIGN_BIT) != 0; }
// Looks for the absence of the bad bit rather than for the good bit, since MarkAge drops the good
// bit when it sets the age.
bool Good(const QM_CorePhysicalDevice* d) { return !(d->ConfigReadFlags & QM_CONFIG_READ_COMMIT_BAD); }
bool Loser(const QM_CorePhysicalDevice* d) { return (d->ConfigReadFlags & QM_CONFIG_READ_ID_CONFLICT_LOSER) != 0; }

// A record that cannot be trusted: the disk holds no configuration for the rest of the run,
// so it is neither read nor written.
void MarkBad(QM_CorePhysicalDevice* d) {
    // Changing the type makes Member false, which takes the disk out of the later passes.
    d->DeviceType = QM_DEV_NOT_INITIALIZE;
    d->ConfigReadFlags = (d->ConfigReadFlags & kClassBits) | QM_CONFIG_READ_COMMIT_BAD;
}

// Age and checksum bits against a reference; they replace the good bit.
void MarkAge(QM_CorePhysicalDevice* d, uint64_t generation, uint64_t checksum, uint32_t* outdated) {
    const uint64_t g = d->GenerationNumber, c = d->CommittedChecksum;
    uint32_t flags = d->ConfigReadFlags & kClassBits;
    // Age and checksum are judged separately. Against generation 7, a disk at 7 or 8 is newest and
    // one at 6 is outdated; a disk at 7 with another checksum is newest and also marked as
    // differing.
    if (g >= generation) {
        flags |= QM_CONFIG_READ_NEWEST;
    } else {
        flags |= QM_CONFIG_READ_OUTDATED;
        if (outdated != nullptr) (*outdated)++;
    }
    flags |= c != checksum ? QM_CONFIG_READ_CHECKSUM_DIFFERS : QM_CONFIG_READ_CHECKSUM_SAME;
    d->ConfigReadFlags = flags;
}

// Takes the head by reference and clears it, so Classify can empty the lists before refilling them
// and Release can call this again at the end. The next pointer is read before its group is freed.
void FreeGroups(ptr32<QM_ConfigConflictGroup>& head) {
    QM_ConfigConflictGroup* g = head;
    while (g != nullptr) {
        QM_ConfigConflictGroup* next = g->pNext;
        QM_InternalFree(g->pDevices.get());
        QM_InternalFree(g);
        g = next;
    }
    head = nullptr;
}

// Index 0 is the head, and an index past the end gives null. ChooseNext uses the result without a
// test, so the group counts must not exceed the length of their lists.
QM_ConfigConflictGroup* GroupAt(QM_ConfigConflictGroup* head, uint32_t index) {
    for (; head != nullptr && index > 0; index--) head = head->pNext;
    return head;
}

// The disk on the list that a group member's copy stands for.
QM_CorePhysicalDevice* DiskOfMember(const QM_CorePhysicalDevice& member) {
    // Groups hold copies of the device records, whose state may have gone stale, so the live
    // record is looked up by identity. Callers must expect null when no disk on the list matches.
    for (QM_CorePhysicalDevice* d = QM_CoreDeviceListHead; d != nullptr; d = d->pNext)
        if (QM_SameIdentity(d->DeviceID, member.DeviceID)) return d;
    return nullptr;
}

void Release(QM_CoreIoc* b) {
    QM_ReadConfigStruct* r = ReadOf(b);
    for (uint32_t i = 0; i < r->IocCount; i++) {
        QM_CoreIoc* block = r->pIocArray[i];
        // The address list is emptied before the block goes back, because the buffers used for
        // this run's reads are freed below.
        block->AddrList = QM_AddrList{};
        QM_FreeIoc(block);
    }
    QM_InternalFree(r->pPacketBuffer.get());
    QM_InternalFree(r->pForeignList.get());
    QM_InternalFree(r->pOutdatedList.get());
    FreeGroups(r->pLocalConflictGroups);
    FreeGroups(r->pForeignConflictGroups);
    // Passes over other writers' packets leave a foreign serial number here, so it is set back to
    // this core's own.
    QM_ConfigLastOnlineSerialNumber = OwnSerial();
    QM_InternalFree(r->pCommitBuffer.get());
    QM_InternalFree(r->pIocArray.get());
    QM_InternalFree(r);
    // ReadOf must not be used on this block from here on. Resuming the caller comes last, once
    // nothing of the run is left on the block.
    b->pBusWork = nullptr;
    QM_ResumeCaller(b);
}

// Declared ahead because the steps call each other in a circle.
void ChooseNext(QM_CoreIoc* b);
void Build(QM_CoreIoc* b);
void Finish(QM_CoreIoc* b);

// ---- finishing -----------------------------------------------------------------------------------------

void Finished(QM_Ioc* w) {
    // Reached either directly from BitmapsLoaded or as the callback of QM_UpdateConfig; in both
    // cases the block is the worker and the caller's block is its parent.
    QM_CoreIoc* b = QM_ParentOf(w);
    // QM_ReadConfig turns away only the value 0, so a support level other than 1 still reads the
    // configuration but adds no legacy devices.
    if (QM_pInitStruct->LogicalDeviceSupport == 1) {
        for (QM_CorePhysicalDevice* d = QM_CoreDeviceListHead; d != nullptr; d = d->pNext)
            if (d->DeviceType == QM_DEV_LEGACY) QM_AddLegacyLogicalDevice(d);
        QM_PrintLogicalDeviceTable();
    }
    Release(b);
}

void BitmapsLoaded(QM_Ioc* wi) {
    auto* w = static_cast<QM_CoreIoc*>(wi);
    QM_ReadConfigStruct* r = ReadOf(QM_ParentOf(w));
    // Build sets this flag during any of the passes, so a single update at the end covers them
    // together. Without it just the id list is refreshed and the run ends at once.
    if (r->UpdateNeeded == 1) {
        w->pCallback = Finished;
        QM_UpdateConfig(w);
        return;
    }
    QM_UpdateLogicalDeviceIdList();
    Finished(w);
}

// The disk that lost an id collision at position k (local groups first), or none past the end.
QM_CorePhysicalDevice* LoserAt(QM_ReadConfigStruct* r, uint32_t k, bool* past) {
    // Treats the groups of both lists as one long sequence. With local groups of 2 and 1 devices
    // and a foreign group of 3, position 3 becomes 1 after the first group and 0 after the second,
    // which selects the first device of the foreign group. Null with past still false means that
    // the member is no longer on the disk list, not that the sequence has ended.
    for (QM_ConfigConflictGroup* list : {r->pLocalConflictGroups.get(), r->pForeignConflictGroups.get()})
        for (QM_ConfigConflictGroup* g = list; g != nullptr; g = g->pNext) {
            if (k < g->DeviceCount) {
                *past = false;
                return DiskOfMember(g->pDevices[k]);
            }
            k -= g->DeviceCount;
        }
    *past = true;
    return nullptr;
}

// Each disk that lost an id collision gets its new id written before anything is committed,
// so the next start finds the ids this configuration names.
void RewriteNextLoser(QM_Ioc* wi) {
    auto* w = static_cast<QM_CoreIoc*>(wi);
    QM_ReadConfigStruct* r = ReadOf(QM_ParentOf(w));
    // Starts at most one write per call and names itself as the callback, so the writes run one at
    // a time on the worker. Step keeps the position between calls, and the loop merely skips
    // members that are gone or no longer usable.
    for (;;) {
        bool past = false;
        QM_CorePhysicalDevice* d = LoserAt(r, r->Step++, &past);
        if (past) break;
        if (d == nullptr || !Member(d)) continue;
        w->DevHandle = d->DeviceID.DeviceHandle;
        w->pCallback = RewriteNextLoser;
        QM_UpdateMetaData(w);
        return;
    }
    w->pCallback = BitmapsLoaded;
    QM_ConfigBitmap(w);
}

void Finish(QM_CoreIoc* b) {
    // Runs once, after the last pass, when the arrays hold what the separate configurations
    // contributed.
    QM_ValidateAllLogicalDevice();
    QM_ConfigChangeDetectionCheck();
    QM_ReadConfigStruct* r = ReadOf(b);
    // RewriteNextLoser counts on from Step each time it is called back, so the walk has to start
    // from zero here.
    r->Step = 0;
    RewriteNextLoser(Worker(r));
}

// ---- one configuration per pass ---------------------------------------------------------------------

bool Remaining(const QM_ReadConfigStruct* r) {
    // ChooseNext advances these cursors before it looks for a source, so a configuration that
    // could not be read still counts as done and the loop ends. The local configuration needs no
    // test, since ChooseNext takes it first.
    return r->ForeignNext < r->ForeignCount || r->OutdatedNext < r->OutdatedCount ||
           r->LocalConflictNext < r->LocalConflictCount || r->ForeignConflictNext < r->ForeignConflictCount;
}

void ConflictsChecked(QM_Ioc* w) {
    QM_CoreIoc* b = QM_ParentOf(w);
    if (Remaining(ReadOf(b)))
        ChooseNext(b);
    else
        Finish(b);
}

bool Qualifies(const QM_ReadConfigStruct* r, const QM_CorePhysicalDevice* d) {
    // Disks that lost an id collision are left out here; their packets are reached through the
    // conflict groups instead.
    if (!Member(d) || d->PacketSize == 0 || !Good(d) || Loser(d)) return false;
    const uint64_t writer = d->ModifierSerialNumber, generation = d->GenerationNumber;
    if (writer != r->CurrentWriter) return false;
    // An outdated pass needs the exact generation, while the other passes take a disk not marked
    // outdated. With local disks at 9, 9 and 7, the local pass may use the first two and the
    // outdated pass for 7 just the third.
    if (r->CurrentConfigType == QM_CONFIG_LOCAL_OUTDATE) return generation == r->CurrentGeneration;
    return !(d->ConfigReadFlags & QM_CONFIG_READ_OUTDATED);
}

// The first disk after `after` (none: from the list's head) that may supply the packet.
QM_CorePhysicalDevice* NextSource(QM_ReadConfigStruct* r, QM_CorePhysicalDevice* after) {
    if (r->pCurrentGroup) {
        // Belonging to the group already decides whose packet this is, so writer, age and the
        // loser bit are not checked, only that the disk is still a member and has a packet.
        QM_ConfigConflictGroup* g = r->pCurrentGroup;
        bool passed = after == nullptr;
        for (uint32_t i = 0; i < g->DeviceCount; i++) {
            QM_CorePhysicalDevice* d = DiskOfMember(g->pDevices[i]);
            if (d == nullptr) continue;
            if (passed && Member(d) && d->PacketSize != 0) return d;
            // Set after the test above, so the disk that has just failed is not offered again. For
            // a group A, B, C with B as the previous source, A is skipped, B switches the search
            // on and C is returned.
            if (d == after) passed = true;
        }
        return nullptr;
    }
    QM_CorePhysicalDevice* d = after != nullptr ? after->pNext.get() : QM_CoreDeviceListHead;
    for (; d != nullptr; d = d->pNext)
        if (Qualifies(r, d)) return d;
    return nullptr;
}

void ReadPacketFrom(QM_CoreIoc* b, QM_CorePhysicalDevice* source);

void PacketRead(QM_Ioc* wi) {
    auto* w = static_cast<QM_CoreIoc*>(wi);
    QM_CoreIoc* b = QM_ParentOf(w);
    QM_ReadConfigStruct* r = ReadOf(b);
    QM_CorePhysicalDevice* source = r->pSource;
    const auto* packet = reinterpret_cast<const QM_ConfigPacketHeader*>(r->pPacketBuffer.get());
    // These results are not used further; the call's return value serves as one more test of the
    // packet.
    uint32_t a = 0, c = 0, d = 0, e = 0;
    const uint64_t committed = source->CommittedChecksum;
    const uint64_t stored = packet->Checksum;
    // A packet that does not match its commit record would lose (or falsify) the configuration;
    // another disk of the same configuration may still hold it.
    if (w->ReturnStatus == QM_STS_SUCCESS && QM_CheckConfigPacket(packet, r->PacketBytes) == 1 && stored == committed &&
        QM_CalculateInMemoryConfigPacketSize(packet, r->PacketBytes, &a, &c, &d, &e) == 1) {
        // Tells Build that the buffer holds a checked packet. The early ways into Build leave it
        // at 0, as ChooseNext set it.
        r->PacketRead = 1;
        Build(b);
        return;
    }
    QM_CorePrintf("QM_ReadConfig: unusable configuration packet on device 0x%Lx\n",
                  static_cast<unsigned long long>(source->DeviceID.DeviceID));
    // The search goes on after the failed disk and does not wrap round, so the retries of a pass
    // come to an end.
    QM_CorePhysicalDevice* next = NextSource(r, source);
    if (next != nullptr) {
        ReadPacketFrom(b, next);
        return;
    }
    // No disk is left to try. Build still runs with PacketRead at 0, so the memory's copy can step
    // in and the pass is completed.
    QM_InternalFree(r->pPacketBuffer.get());
    r->pPacketBuffer = nullptr;
    Build(b);
}

void ReadPacketFrom(QM_CoreIoc* b, QM_CorePhysicalDevice* source) {
    QM_ReadConfigStruct* r = ReadOf(b);
    r->pSource = source;
    QM_ConfigGenerationNumber = source->GenerationNumber;
    QM_ConfigLastOnlineSerialNumber = source->ModifierSerialNumber;
    QM_ConfigCommittedCheckedsum = source->CommittedChecksum;
    QM_ConfigReadFrom_ID = source->DeviceID;
    QM_InternalFree(r->pPacketBuffer.get());
    // Rounds up to whole sectors for the transfer: one sector plus one byte takes two. PacketBytes
    // keeps the exact size, which the packet checks need. The size was limited when the commit
    // record was accepted, and sources with size 0 are passed over.
    const uint32_t sectors = (source->PacketSize + kSector - 1) / kSector;
    r->PacketBytes = source->PacketSize;
    r->pPacketBuffer = static_cast<uint8_t*>(QM_InternalMalloc(sectors * kSector));
    if (!r->pPacketBuffer) {
        QM_CorePrintf("QM_ReadConfig: no memory for a packet of %d bytes\n", static_cast<int>(source->PacketSize));
        Build(b);
        return;
    }
    // Clears the whole buffer, so bytes that the read does not fill are zero rather than old heap
    // contents.
    std::memset(r->pPacketBuffer.get(), 0, sectors * kSector);
    QM_CoreIoc* w = Worker(r);
    QM_PointIocBuffer(w, r->pPacketBuffer.get(), sectors * kSector, false);
    w->DevHandle = source->DeviceID.DeviceHandle;
    w->Flags = QM_IOC_READ | QM_IOC_CONFIG_IO;
    w->SectorStart = source->ConfigPacketOffset;
    w->SectorCount = sectors;
    w->ReturnStatus = QM_STS_SUCCESS;
    w->pCallback = PacketRead;
    QM_StartSimpleIO(w);
}

void ChooseNext(QM_CoreIoc* b) {
    QM_ReadConfigStruct* r = ReadOf(b);
    // Everything that belongs to the previous pass is reset first. A group left set would make
    // NextSource search that group instead of the disk list, and a PacketRead left set would make
    // Build use a buffer that is gone.
    QM_InternalFree(r->pPacketBuffer.get());
    r->pPacketBuffer = nullptr;
    r->PacketRead = 0;
    r->pCurrentGroup = nullptr;
    r->CurrentGeneration = 0;
    // Local comes first because it is the only disk configuration that Build may hand over as the
    // reference. Foreign, outdated, local conflict and foreign conflict configurations follow in
    // that order.
    if (r->LocalRead == 0) {
        r->LocalRead = 1;
        r->CurrentConfigType = QM_CONFIG_LOCAL;
        r->CurrentWriter = OwnSerial();
        r->CurrentIndex = 1;
    } else if (r->ForeignNext < r->ForeignCount) {
        const QM_ForeignConfigEntry& e = r->pForeignList[r->ForeignNext++];
        r->CurrentConfigType = QM_CONFIG_FOREIGN;
        r->CurrentWriter = e.SerialNumber;
        // The cursor has already moved on, so it doubles as a number counted from 1: taking entry
        // 0 gives index 1.
        r->CurrentIndex = r->ForeignNext;
    } else if (r->OutdatedNext < r->OutdatedCount) {
        const QM_OutdatedConfigEntry& e = r->pOutdatedList[r->OutdatedNext++];
        r->CurrentConfigType = QM_CONFIG_LOCAL_OUTDATE;
        r->CurrentWriter = OwnSerial();
        r->CurrentGeneration = e.GenerationNumber;
        r->CurrentIndex = r->OutdatedNext;
    } else if (r->LocalConflictNext < r->LocalConflictCount) {
        r->pCurrentGroup = GroupAt(r->pLocalConflictGroups, r->LocalConflictNext++);
        r->CurrentConfigType = QM_CONFIG_LOCAL_CONFLICT;
        r->CurrentWriter = r->pCurrentGroup->ModifierSerialNumber;
        r->CurrentIndex = r->LocalConflictNext;
    } else {
        // Needs no bounds test of its own: after the local pass ChooseNext is entered only when
        // Remaining is true, and the three other lists have been ruled out above.
        r->pCurrentGroup = GroupAt(r->pForeignConflictGroups, r->ForeignConflictNext++);
        r->CurrentConfigType = QM_CONFIG_FOREIGN_CONFLICT;
        r->CurrentWriter = r->pCurrentGroup->ModifierSerialNumber;
        r->CurrentIndex = r->ForeignConflictNext;
    }
    QM_CorePhysicalDevice* source = NextSource(r, nullptr);
    // Without a source the pass still goes through Build, which may use the memory's copy and
    // starts the conflict check that leads to the next pass.
    if (source == nullptr) {
        Build(b);
        return;
    }
    ReadPacketFrom(b, source);
}

// The configuration memory's copy, when it is valid; true when it was built.
bool BuildMemoryCopy(QM_ReadConfigStruct* r) {
    QM_HeapScratch record(kSector);
    auto* commit = record.As<QM_ConfigCommit>();
    if (!record) return false;
    // This call returns no status, so the check of the record that follows decides whether there
    // is a copy to use.
    QM_ReadMemCommitConfigPacket(commit);
    if (QM_CheckMemCommit(commit) != 1) return false;
    const uint32_t size = commit->PacketSize;
    QM_HeapScratch packet(size);
    if (!packet || QM_ReadMemConfigPacket(QM_PtrToU32(packet.As<void>()), size) != size) return false;
    QM_ConfigGenerationNumber = commit->GenerationNumber;
    QM_ConfigLastOnlineSerialNumber = commit->OwnerSerialNumber;
    QM_ConfigCommittedCheckedsum = commit->CommittedChecksum;
    // Names the memory as the reference only if nothing has been chosen yet. No disk id is set
    // with it; a local pass fills that in later.
    if (QM_ReferenceConfigType == 0) QM_ReferenceConfigType = QM_CONFIG_NV;
    // The copy comes from no disk, hence the empty id. It is offered as the reference only while
    // none has been built.
    if (QM_BuildConfigArrays(packet.As<QM_ConfigPacketHeader>(), size, QM_CONFIG_NV, QM_Empty_ID,
                             QM_BuildReferenceConfig == 0 ? 1 : 0, nullptr))
        r->UpdateNeeded = 1;
    return true;
}

void Build(QM_CoreIoc* b) {
    QM_ReadConfigStruct* r = ReadOf(b);
    const bool members = r->DiskCount != 0 && QM_QuillmarDevicePhysicalCount != 0;
    const bool packet = r->PacketRead == 1;
    const bool memoryFirst = QM_InitializeFromConfigMemory == 1 && QM_ConfigRescanOn == 0;
    // NvCopyRead limits the memory's copy to one attempt per run. At start-up a valid copy is
    // built ahead of the disk packet in the same call; on a rescan, or without a valid copy at
    // start, it is tried only when there are no members or this pass has no packet.
    if (r->NvCopyRead == 0 && (memoryFirst || !members || !packet)) {
        r->NvCopyRead = 1;
        if (BuildMemoryCopy(r) && !members) r->UpdateNeeded = 1;
    }
    if (members && packet) {
        const auto* header = reinterpret_cast<const QM_ConfigPacketHeader*>(r->pPacketBuffer.get());
        QM_CoreDeviceIdentifier source = QM_ConfigReadFrom_ID;
        uint32_t reference = 0;
        // Only the local case changes state, by settling the reference; the others just report
        // which configuration is being built.
        switch (r->CurrentConfigType) {
            case QM_CONFIG_FOREIGN:
                QM_CorePrintf("QM_ReadConfig: QM_CONFIG_FOREIGN - %d\n", static_cast<int>(r->CurrentIndex));
                break;
            case QM_CONFIG_LOCAL_OUTDATE:
                QM_CorePrintf("QM_ReadConfig: QM_CONFIG_LOCAL_OUTDATE - %d\n", static_cast<int>(r->OutdatedCount));
                break;
            case QM_CONFIG_LOCAL_CONFLICT:
                QM_CorePrintf("QM_ReadConfig: QM_CONFIG_LOCAL_CONFLICT - %d\n", static_cast<int>(r->CurrentIndex));
                break;
            case QM_CONFIG_FOREIGN_CONFLICT:
                QM_CorePrintf("QM_ReadConfig: QM_CONFIG_FOREIGN_CONFLICT - %d\n", static_cast<int>(r->CurrentIndex));
                break;
            case QM_CONFIG_LOCAL:
                QM_CorePrintf("QM_ReadConfig: QM_CONFIG_LOCAL\n");
                if (QM_ReferenceConfigType == 0) {
                    QM_ReferenceConfigType = QM_CONFIG_LOCAL;
                    QM_ReferenceConfig_ID = source;
                } else if (QM_SameIdentity(QM_ReferenceConfig_ID, QM_Empty_ID)) {
                    QM_ReferenceConfig_ID = source;
                }
                // Evaluated after the memory's copy may have been built above, so the local packet
                // is not offered as the reference a second time.
                reference = QM_BuildReferenceConfig == 0 ? 1 : 0;
                break;
            default:
                QM_CorePrintf("QM_ReadConfig: Unknown Config Type\n");
                break;
        }
        if (QM_BuildConfigArrays(header, r->PacketBytes, r->CurrentConfigType, source, reference, r->pCurrentGroup))
            r->UpdateNeeded = 1;
    } else if (QM_InitializeFromConfigMemory == 1) {
        // The memory held a valid copy at start but this pass has no disk packet to build from, so
        // an update is requested for the end of the run.
        r->UpdateNeeded = 1;
    }
    // Each way through Build ends in the conflict check, whose callback decides between another
    // pass and finishing.
    QM_CoreIoc* w = Worker(r);
    w->pCallback = ConflictsChecked;
    QM_CheckAllConflict(w);
}

// ---- commit records ---------------------------------------------------------------------------------

void Classify(QM_Ioc* bi) {
    auto* b = static_cast<QM_CoreIoc*>(bi);
    QM_ReadConfigStruct* r = ReadOf(b);
    uint32_t foreign = 0, outdated = 0;
    // Has to come first: it fills in the writers, generations and flags on which the later steps
    // rely.
    QM_UpdateCorePhysicalDevice(r, &foreign, &outdated);
    FreeGroups(r->pLocalConflictGroups);
    FreeGroups(r->pForeignConflictGroups);
    r->LocalConflictCount = r->LocalConflictNext = r->ForeignConflictCount = r->ForeignConflictNext = 0;
    // Runs before the two lists below are made, because both leave out disks carrying the loser
    // bit.
    QM_ResolveConflictPhysicalDevice(r);
    if (foreign != 0) QM_UpdateForeignCorePhysicalDevice(r);
    if (outdated != 0) QM_UpdateLocalOutdatedPhysicalDevice(r);
    ChooseNext(b);
}

void GotBlocks(QM_Ioc* bi) {
    auto* b = static_cast<QM_CoreIoc*>(bi);
    QM_ReadConfigStruct* r = ReadOf(b);
    // The steps find the working record through the parent, so this link must be in place before a
    // block is used.
    for (uint32_t i = 0; i < r->IocCount; i++) r->pIocArray[i]->pParentIoc = b;
    // Without disks there are no commit records to sort, so the run goes straight to Build, where
    // the memory's copy is the one possible source.
    if (r->DiskCount == 0 || QM_QuillmarDevicePhysicalCount == 0) {
        Build(b);
        return;
    }
    uint32_t candidates = 0;
    for (QM_CorePhysicalDevice* d = QM_CoreDeviceListHead; d != nullptr; d = d->pNext) candidates += Member(d) ? 1 : 0;
    // With no child read started, nothing would complete and call Classify, so it is called
    // directly.
    if (candidates == 0) {
        Classify(b);
        return;
    }
    // The count and the callback are set before the first read starts, so a read that completes at
    // once finds them ready.
    b->ChildCount = static_cast<uint16_t>(candidates);
    b->ChildDoneCount = 0;
    b->ReturnStatus = QM_STS_SUCCESS;
    b->pCallback = Classify;
    uint32_t i = 0;
    for (QM_CorePhysicalDevice* d = QM_CoreDeviceListHead; d != nullptr && i < r->DiskCount; d = d->pNext, i++) {
        if (!Member(d)) continue;
        // The index counts every disk on the list, members or not, so QM_UpdateCorePhysicalDevice
        // can find the same slots again. For a member, a non-member and a member, blocks 1 and 3
        // and buffer sectors 0 and 2 are used.
        QM_CoreIoc* c = r->pIocArray[i + 1];
        QM_PointIocBuffer(c, r->pCommitBuffer.get() + i * kSector, kSector, false);
        c->DevHandle = d->DeviceID.DeviceHandle;
        c->Flags = QM_IOC_READ | QM_IOC_CONFIG_IO;
        c->SectorStart = QM_CONFIG_COMMIT_LBA;
        c->SectorCount = 1;
        c->ReturnStatus = QM_STS_SUCCESS;
        c->pCallback = QM_ChildCompletedIoCallback;
        QM_StartSimpleIO(c);
    }
}

}  // namespace

void QM_ReadConfig(QM_CoreIoc* block) {
    if (QM_pInitStruct == nullptr || QM_pInitStruct->LogicalDeviceSupport == 0) {
        QM_ScheduleCallback(block);
        return;
    }
    // The caller's state and callback are kept aside because the run puts its own callbacks on
    // this block.
    block->SavedState = block->State;
    block->pSaveCallback = block->pCallback;
    uint32_t disks = 0;
    for (QM_CorePhysicalDevice* d = QM_CoreDeviceListHead; d != nullptr; d = d->pNext) disks++;
    auto* r = static_cast<QM_ReadConfigStruct*>(QM_InternalMalloc(sizeof(QM_ReadConfigStruct)));
    // One block more than there are disks, as block 0 is the worker. The commit buffer has a spare
    // sector too, so its size is not zero on an empty list.
    auto* blocks = static_cast<ptr32<QM_CoreIoc>*>(QM_InternalMalloc((disks + 1) * sizeof(ptr32<QM_CoreIoc>)));
    auto* commits = static_cast<uint8_t*>(QM_InternalMalloc((disks + 1) * kSector));
    if (r == nullptr || blocks == nullptr || commits == nullptr) {
        QM_CorePrintf("QM_ReadConfig: no memory to read the configuration\n");
        QM_InternalFree(r);
        QM_InternalFree(blocks);
        QM_InternalFree(commits);
        QM_ResumeCaller(block);
        return;
    }
    // The steps rely on zero here: cursors and counts start empty, and LocalRead and NvCopyRead
    // start as not yet done.
    std::memset(static_cast<void*>(r), 0, sizeof(*r));
    std::memset(commits, 0, (disks + 1) * kSector);
    r->DiskCount = disks;
    r->IocCount = disks + 1;
    r->pIocArray = blocks;
    r->pCommitBuffer = commits;
    QM_NewestConfigBuilt = 0;
    block->pBusWork = r;
    block->pCallback = GotBlocks;
    QM_GetIocBlocking(block, blocks, r->IocCount);
}

void QM_UpdateCorePhysicalDevice(QM_ReadConfigStruct* r, uint32_t* foreignCount, uint32_t* outdatedCount) {
    *foreignCount = 0;
    *outdatedCount = 0;
    uint32_t i = 0;
    for (QM_CorePhysicalDevice* d = QM_CoreDeviceListHead; d != nullptr && i < r->DiskCount; d = d->pNext, i++) {
        if (!Member(d)) continue;
        // Drops the verdict of an earlier run before the new record is judged.
        d->ConfigReadFlags &= kClassBits;
        const QM_CoreIoc* read = r->pIocArray[i + 1];
        if (read->ReturnStatus != QM_STS_SUCCESS) {
            QM_CorePrintf("QM_UpdateCorePhysicalDevice io error - status %d\n", static_cast<int>(read->ReturnStatus));
            // A read error says nothing about the record, so the disk goes offline instead of
            // being marked bad; either way it is no longer a member.
            d->DeviceState = QM_DEV_STATE_OFFLINE;
            continue;
        }
        const auto* c = reinterpret_cast<const QM_ConfigCommit*>(r->pCommitBuffer.get() + i * kSector);
        if (QM_CheckConfigCommit(c) != 1) {
            MarkBad(d);
            continue;
        }
        const uint64_t own = c->Checksum, committed = c->CommittedChecksum;
        // A checksum of zero is refused even when the record passed the check above.
        if (own == 0) {
            QM_CorePrintf("QM_UpdateCorePhysicalDevice: *** INVALID *** Commit config checksum = 0x%Lx\n",
                          static_cast<unsigned long long>(own));
            QM_CorePrintf("QM_UpdateCorePhysicalDevice: CommittedChecksum = 0x%Lx\n",
                          static_cast<unsigned long long>(committed));
            MarkBad(d);
            continue;
        }
        d->ConfigReadFlags |= QM_CONFIG_READ_COMMIT_GOOD;
        // The packet must lie inside the ring: a commit record is never trusted beyond it.
        const uint32_t offset = c->ConfigPacketOffset, size = c->PacketSize;
        if (offset < QM_CONFIG_RING_START || offset >= QM_CONFIG_RING_END) {
            QM_CorePrintf("QM_UpdateCorePhysicalDevice: *** INVALID *** Config packet offset = 0x%x\n", offset);
            d->ConfigPacketOffset = QM_CONFIG_RING_START;
            MarkBad(d);
            continue;
        }
        // The size limit is tested first, so the rounding cannot wrap. A packet may end exactly at
        // the ring's end: starting two sectors before it, two sectors fit, while one byte more
        // needs a third and is refused. Size 0 passes, but such a disk is not chosen as a source.
        if (size > kMaxPacketSize || uint64_t{offset} + (size + kSector - 1) / kSector > QM_CONFIG_RING_END) {
            QM_CorePrintf("QM_UpdateCorePhysicalDevice: *** INVALID *** Config packet size = 0x%x\n", size);
            d->PacketSize = 0;
            MarkBad(d);
            continue;
        }
        d->ConfigPacketOffset = offset;
        d->PacketSize = size;
        d->GenerationNumber = c->GenerationNumber;
        // The disk's writer is taken from the record's owner field; the foreign test below and the
        // choice of a source both go by it.
        d->ModifierSerialNumber = c->OwnerSerialNumber;
        d->CommittedChecksum = committed;
        d->CommitSequenceNumber = c->CommitSequenceNumber;
        const uint64_t writer = c->OwnerSerialNumber, generation = c->GenerationNumber;
        if (writer != OwnSerial()) {
            d->UpdateSelectFlags |= QM_CORE_PHYSICAL_DEVICE_FOREIGN;
            (*foreignCount)++;
        } else if (generation > QM_LastCommittedGenerationNumber) {
            // The highest local generation wins, starting from the value already held, which may
            // come from the configuration memory. If the memory holds 12 and the local disks are
            // at 11, none of them raises it and they are marked outdated. On a tie the checksum
            // held first stays.
            QM_LastCommittedGenerationNumber = generation;
            QM_LastCommittedChecksum = committed;
        }
    }
    // A second walk is needed because the highest generation is known only after the last record
    // has been read.
    for (QM_CorePhysicalDevice* d = QM_CoreDeviceListHead; d != nullptr; d = d->pNext)
        if (Member(d) && (d->ConfigReadFlags & QM_CONFIG_READ_COMMIT_GOOD) && !Foreign(d))
            MarkAge(d, QM_LastCommittedGenerationNumber, QM_LastCommittedChecksum, outdatedCount);
}

uint32_t QM_UpdateForeignCorePhysicalDevice(QM_ReadConfigStruct* r) {
    auto foreignDisk = [](const QM_CorePhysicalDevice* d) {
        return Member(d) && Foreign(d) && Good(d) && !Loser(d) && d->ModifierSerialNumber != OwnSerial();
    };
    // Counts disks, not distinct writers, which gives an upper bound for the size of the list.
    uint32_t writers = 0;
    for (QM_CorePhysicalDevice* d = QM_CoreDeviceListHead; d != nullptr; d = d->pNext) writers += foreignDisk(d) ? 1 : 0;
    QM_InternalFree(r->pForeignList.get());
    r->pForeignList = nullptr;
    r->ForeignCount = r->ForeignNext = 0;
    if (writers == 0) return 0;
    auto* list = static_cast<QM_ForeignConfigEntry*>(QM_InternalMalloc(writers * sizeof(QM_ForeignConfigEntry)));
    // The count is already 0 at this point, so the run goes on without foreign passes.
    if (list == nullptr) return 0;
    uint32_t count = 0;
    for (QM_CorePhysicalDevice* d = QM_CoreDeviceListHead; d != nullptr; d = d->pNext) {
        if (!foreignDisk(d)) continue;
        const uint64_t writer = d->ModifierSerialNumber;
        bool listed = false;
        for (uint32_t e = 0; e < count && !listed; e++) listed = list[e].SerialNumber == writer;
        if (!listed) list[count++] = {d->CommittedChecksum, d->GenerationNumber, writer};
    }
    // An entry starts with the generation of the first disk found, so it is raised to the writer's
    // highest before ages are marked. For one writer with disks at 4 and 6, the entry ends at 6,
    // the first disk is outdated and only the second may supply the packet.
    for (uint32_t e = 0; e < count; e++) {
        for (QM_CorePhysicalDevice* d = QM_CoreDeviceListHead; d != nullptr; d = d->pNext) {
            const uint64_t generation = d->GenerationNumber;
            if (foreignDisk(d) && d->ModifierSerialNumber == list[e].SerialNumber && generation > list[e].GenerationNumber) {
                list[e].GenerationNumber = generation;
                list[e].CommittedChecksum = d->CommittedChecksum;
            }
        }
        for (QM_CorePhysicalDevice* d = QM_CoreDeviceListHead; d != nullptr; d = d->pNext)
            if (foreignDisk(d) && d->ModifierSerialNumber == list[e].SerialNumber)
                MarkAge(d, list[e].GenerationNumber, list[e].CommittedChecksum, nullptr);
    }
    r->pForeignList = list;
    r->ForeignCount = count;
    return count;
}

uint32_t QM_UpdateLocalOutdatedPhysicalDevice(QM_ReadConfigStruct* r) {
    auto outdated = [](const QM_CorePhysicalDevice* d) {
        return Member(d) && Good(d) && !Foreign(d) && !Loser(d) && (d->ConfigReadFlags & QM_CONFIG_READ_OUTDATED);
    };
    uint32_t disks = 0;
    for (QM_CorePhysicalDevice* d = QM_CoreDeviceListHead; d != nullptr; d = d->pNext) disks += outdated(d) ? 1 : 0;
    QM_InternalFree(r->pOutdatedList.get());
    r->pOutdatedList = nullptr;
    r->OutdatedCount = r->OutdatedNext = 0;
    if (disks == 0) return 0;
    auto* list = static_cast<QM_OutdatedConfigEntry*>(QM_InternalMalloc(disks * sizeof(QM_OutdatedConfigEntry)));
    if (list == nullptr) return 0;
    uint32_t count = 0;
    for (QM_CorePhysicalDevice* d = QM_CoreDeviceListHead; d != nullptr; d = d->pNext) {
        if (!outdated(d)) continue;
        const uint64_t generation = d->GenerationNumber;
        bool listed = false;
        for (uint32_t e = 0; e < count && !listed; e++) listed = list[e].GenerationNumber == generation;
        // One entry per generation is enough, since NextSource looks through the disks of that
        // generation itself.
        if (listed) continue;
        // Insert keeping the highest generation first.
        uint32_t at = count;
        // Moves lower generations back by one place to open a gap. Disks met in the order 5, 8, 6
        // give 5, then 8 5, then 8 6 5, so the outdated passes run from the newest to the oldest.
        while (at > 0 && list[at - 1].GenerationNumber < generation) {
            list[at] = list[at - 1];
            at--;
        }
        list[at] = {d->CommittedChecksum, generation};
        count++;
    }
    // Handed to the record only when complete; ChooseNext walks it through OutdatedNext, and
    // Release frees it.
    r->pOutdatedList = list;
    r->OutdatedCount = count;
    return count;
}
