// The bus scan: a channel on every lower bus's configuration device, a rescan or a port restart
// there, the staged configuration read and its disk and controller records into the model; the
// change detection of a rescan; and the shared lower-device transfer.
#include "qm_scan.h"

#include <cstring>

#include "qm_configio.h"
#include "qm_coremodel.h"
#include "qm_heap.h"
#include "qm_identity.h"
#include "qm_init.h"
#include "qm_ioc.h"
#include "qm_ondisk.h"
#include "qm_simpleio.h"
#include "qm_trace.h"

// While nonzero, QM_InsertCorePhysicalDevice files disks in the rescan list and its counters, so
// the current list stays as it was for QM_CheckRescanPhysicalDevice to compare against.
uint32_t QM_ConfigRescanOn;
// Together with the next counter this splits QM_RescanCoreDeviceCount by device type: a newly
// listed disk counts in exactly one of the two.
uint32_t QM_RescanCoreCoreDeviceCount;
uint32_t QM_RescanCoreDiskDeviceCount;

namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kRecordWalkStart = QM_CONFIG_PACKET_HEADER_SIZE;
// Offsets above this are refused in TakeRecords, whatever the packet size says.
constexpr uint32_t kControllerOffsetLimit = 0xFFFFF;

// A scan enters by the hand-out or by the command, then stages and reads; a buffer that was too
// small sends it back to the stage. ScanPhaseDone picks the next step from the phase just
// finished.
enum ScanPhase : uint32_t {
    kPhaseHandOut,  // block 0 read for a channel
    kPhaseCommand,  // a rescan or port restart written to every bus
    kPhaseStage,    // the configuration read staged
    kPhaseRead,     // and read
};

#pragma pack(push, 4)
// A null pBuffer is the only mark of a bus that is out: StartAll neither counts nor starts it, and
// ScanPhaseDone takes no status for it.
struct ScanBusState {
    ptr32<uint8_t> pBuffer;  // heap; null once the bus is out of this scan
    uint32_t Bytes;
    uint32_t Channel;
    uint32_t Status;  // of its last transfer
};
// The scan's work record, hung on the running block's pBusWork.
struct ScanWork {
    uint32_t Count;  // buses
    uint32_t Phase;
    uint32_t Rounds;   // stage-and-read rounds so far
    uint32_t Command;  // kPhaseCommand: QM_CMD_RESCAN or QM_CMD_RESTART_ALL_PORTS; 0: a scan
    // The status the block came in with. ScanEnd gives it back, so a failed transfer on one bus
    // does not become the caller's status.
    uint32_t CallerStatus;
    ptr32<QM_CoreIoc> Children[QM_MAX_LOWER_DRIVERS];
    ScanBusState Bus[QM_MAX_LOWER_DRIVERS];
};
#pragma pack(pop)

ScanWork* WorkOf(QM_CoreIoc* block) { return static_cast<ScanWork*>(block->pBusWork.get()); }

// Copies the word bytewise, since an offset taken from a packet header need not be aligned.
uint32_t Get32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// A command block whose payload is one word: a rescan or restart (0), a stage's read command.
void BuildCommand(uint8_t* buffer, uint32_t bytes, uint32_t command, uint32_t channel, uint32_t payloadWord) {
    QM_BuildLowerCommand(buffer, bytes, command, channel, &payloadWord, sizeof payloadWord);
}

void ScanPhaseDone(QM_Ioc* b);

// Starts one transfer per bus still in the scan and waits for all of them.
template <typename Prepare>
void StartAll(QM_CoreIoc* block, uint32_t phase, Prepare prepare) {
    ScanWork* w = WorkOf(block);
    // Must be set before anything starts or ends, because ScanPhaseDone switches on it.
    w->Phase = phase;
    uint32_t count = 0;
    // Counted in a pass of its own, so ChildCount is final before the first transfer starts. Were
    // it raised along the way, an early completion could pass for the last one.
    for (uint32_t b = 0; b < w->Count; b++) count += w->Bus[b].pBuffer ? 1 : 0;
    block->ChildCount = static_cast<uint16_t>(count);
    block->ChildDoneCount = 0;
    block->pCallback = ScanPhaseDone;
    // With no transfer there is no completion to carry the scan on, so the phase is ended here. If
    // every bus has dropped out, stage and read both fall through this way and the scan still
    // reaches ScanEnd.
    if (count == 0) {
        ScanPhaseDone(block);
        return;
    }
    for (uint32_t b = 0; b < w->Count; b++) {
        ScanBusState& bus = w->Bus[b];
        if (!bus.pBuffer) continue;
        QM_CoreIoc* child = w->Children[b];
        // Pointed anew in each phase, because Regrow may have replaced the buffer since the last
        // one. The buffer remains the scan's to free.
        QM_PointIocBuffer(child, bus.pBuffer.get(), bus.Bytes, false);
        // Defaults for a phase: one command block at sector 0. The callback must set the direction
        // flag and changes the rest only where it differs, as Read does.
        uint32_t flags = 0, sectors = QM_LOWER_BLOCK_SECTORS;
        uint64_t start = 0;
        prepare(bus, &flags, &start, &sectors);
        // Routes count from 1, as 0 names no bus: the bus at index 0 is reached by route 1.
        QM_LowerConfigTransfer(child, b + 1, flags, start, sectors, QM_ChildCompletedIoCallback);
    }
}

void Stage(QM_CoreIoc* block) {
    StartAll(block, kPhaseStage, [](ScanBusState& bus, uint32_t* flags, uint64_t*, uint32_t*) {
        BuildCommand(bus.pBuffer, bus.Bytes, QM_CMD_WRITE_PART_OF_READ, bus.Channel, QM_CMD_GET_CONFIG_INFO);
        *flags = QM_IOC_WRITE;
    });
}

// The start sector carries the channel, which ties this read to the stage written there. The
// read's status replaces the stage's and alone decides what Regrow and the record walk do with the
// bus.
void Read(QM_CoreIoc* block) {
    StartAll(block, kPhaseRead, [](ScanBusState& bus, uint32_t* flags, uint64_t* start, uint32_t* sectors) {
        // Nothing of the stage may be taken for an answer.
        std::memset(bus.pBuffer.get(), 0, bus.Bytes);
        *flags = QM_IOC_READ;
        *start = bus.Channel;
        *sectors = bus.Bytes / kSector;
    });
}

void LeaveOut(ScanBusState& bus) {
    QM_InternalFree(bus.pBuffer.get());
    bus.pBuffer = nullptr;
}

// A bus whose answer did not fit gets a buffer of the size it asked for (rounded up to whole
// data buffers); true when any did.  A bus asking for more than the scan gives, or still
// short after the last round, or without heap room for its buffer, is left out of this scan.
bool Regrow(ScanWork* w) {
    bool any = false;
    for (uint32_t b = 0; b < w->Count; b++) {
        ScanBusState& bus = w->Bus[b];
        if (!bus.pBuffer || bus.Status != QM_STS_BUFFER_TOO_SMALL) continue;
        // The header counts even though the answer did not fit: it holds the size needed. It is
        // copied out before LeaveOut frees the buffer.
        const uint32_t asked = reinterpret_cast<const QM_ConfigPacketHeader*>(bus.pBuffer.get())->PacketSize;
        if (asked > QM_SCAN_MAX_ANSWER_BYTES || w->Rounds >= QM_SCAN_MAX_ROUNDS) {
            LeaveOut(bus);
            continue;
        }
        // An exact multiple also gains one buffer. With a buffer size of B, asking for B + 1 gives
        // 2B, and asking for 2B gives 3B. The limit was tested above, so an oversized request
        // never reaches this sum.
        const uint32_t bytes = (asked + QM_SCAN_BUFFER_BYTES) / QM_SCAN_BUFFER_BYTES * QM_SCAN_BUFFER_BYTES;
        void* larger = QM_InternalMalloc(bytes);
        // The old buffer goes whether or not the new one was had; without a new one the bus is
        // thereby already out.
        LeaveOut(bus);
        if (larger == nullptr) continue;
        bus.pBuffer = static_cast<uint8_t*>(larger);
        bus.Bytes = bytes;
        any = true;
    }
    return any;
}

// The records of one bus's answer: disks from byte 512, then the controllers where the header
// says; never past the packet's size or the buffer.
void TakeRecords(const ScanBusState& bus, uint32_t index) {
    const uint8_t* p = bus.pBuffer;
    QM_ConfigPacketHeader header;
    std::memcpy(&header, p, sizeof header);
    // The smaller of what the bus claims and what the buffer holds. A claimed size of 0 gives a
    // limit below the first record, so nothing is taken.
    const uint32_t limit = header.PacketSize < bus.Bytes ? header.PacketSize : bus.Bytes;
    // The first test guards the second: with the offset past the limit, the unsigned difference
    // would wrap to a huge number and let the walk run on.
    for (uint32_t at = kRecordWalkStart; at <= limit && limit - at >= sizeof(QM_PhysicalDevice);
         at += sizeof(QM_PhysicalDevice)) {
        // The first record of another type ends the disks; no count is read from the header.
        if (Get32(p + at) != QM_DST_PHYSICAL_DEVICE) break;
        QM_PhysicalDevice disk;
        std::memcpy(&disk, p + at, sizeof disk);
        QM_InsertCorePhysicalDevice(&disk, index);
    }
    const uint32_t first = header.ControllerDeviceOffset;
    if (first > kControllerOffsetLimit || header.ControllerDeviceSize == 0) return;
    // Summed in 64 bits, since the reported size may be near the top of 32 bits and a wrapped end
    // would cut the walk short. For offset 4096 and a size of two records, the third fails the end
    // test.
    const uint64_t end = uint64_t{first} + header.ControllerDeviceSize;
    for (uint32_t at = first; at <= limit && limit - at >= sizeof(QM_ControllerDevice) &&
                              at + sizeof(QM_ControllerDevice) <= end;
         at += sizeof(QM_ControllerDevice)) {
        if (Get32(p + at) != QM_DST_CONTROLLER_DEVICE) break;
        QM_ControllerDevice controller;
        std::memcpy(&controller, p + at, sizeof controller);
        QM_AddController(&controller, index);
    }
}

// The common end of scan and restart. The work record is read for the last time before it is
// freed, and the block lets go of it before the caller resumes and may start other work.
void ScanEnd(QM_CoreIoc* block) {
    ScanWork* w = WorkOf(block);
    for (uint32_t b = 0; b < w->Count; b++) {
        if (QM_CoreIoc* child = w->Children[b]) {
            child->AddrList = QM_AddrList{};  // the buffer is the scan's, freed below
            QM_FreeIoc(child);
        }
        QM_InternalFree(w->Bus[b].pBuffer.get());
    }
    block->ReturnStatus = w->CallerStatus;
    block->pBusWork = nullptr;
    QM_InternalFree(w);
    QM_ResumeCaller(block);
}

void ScanPhaseDone(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    ScanWork* w = WorkOf(block);
    // Taken before the next phase, whose transfers reset each child's ReturnStatus.
    for (uint32_t i = 0; i < w->Count; i++)
        if (w->Bus[i].pBuffer) w->Bus[i].Status = w->Children[i]->ReturnStatus;
    switch (w->Phase) {
        case kPhaseHandOut:
            for (uint32_t i = 0; i < w->Count; i++) {
                ScanBusState& bus = w->Bus[i];
                if (!bus.pBuffer) continue;
                // A channel already known is kept even if block 0 now offers another, and a failed
                // read still leaves the known one usable.
                if (bus.Status == QM_STS_SUCCESS && QM_pInitStruct->LowerConfigChannel[i] == 0)
                    QM_pInitStruct->LowerConfigChannel[i] = Get32(bus.pBuffer);
                bus.Channel = QM_pInitStruct->LowerConfigChannel[i];
                if (bus.Channel == 0) LeaveOut(bus);  // no channel, nothing to ask it
            }
            Stage(block);
            return;
        case kPhaseCommand:
            // The status of the command is not looked at: a restart ends here either way, and a
            // rescan goes on to ask for the configuration.
            if (w->Command != 0) {  // a port restart ends here
                ScanEnd(block);
                return;
            }
            Stage(block);
            return;
        case kPhaseStage:
            Read(block);
            return;
        default:
            break;
    }
    // Raised before Regrow, so its limit counts the round just finished.
    w->Rounds++;
    // One short bus sends all remaining buses through another round. No records have been taken
    // yet, so a bus that had already answered is not entered twice.
    if (Regrow(w)) {
        Stage(block);
        return;
    }
    // Reset only now, with the answers in hand, so the old controller table stays readable while
    // the transfers are awaited. Disks have no such reset: they are merged into their list by
    // handle.
    QM_ControllerIndex = 0;
    for (uint32_t i = 0; i < w->Count; i++)
        if (w->Bus[i].pBuffer && w->Bus[i].Status == QM_STS_SUCCESS) TakeRecords(w->Bus[i], i);
    ScanEnd(block);
}

void ScanGotChildren(QM_Ioc* b) {
    auto* block = static_cast<QM_CoreIoc*>(b);
    ScanWork* w = WorkOf(block);
    for (uint32_t i = 0; i < w->Count; i++) {
        w->Children[i]->pParentIoc = block;
        ScanBusState& bus = w->Bus[i];
        // A failed allocation leaves the pointer null, which simply keeps this bus out from the
        // start.
        bus.pBuffer = static_cast<uint8_t*>(QM_InternalMalloc(QM_SCAN_BUFFER_BYTES));
        bus.Bytes = QM_SCAN_BUFFER_BYTES;
        bus.Channel = QM_pInitStruct->LowerConfigChannel[i];
    }
    // Until the initial configuration is done the channels may be unknown, so block 0 is read for
    // them. Later scans use the stored channels and write a rescan first.
    if (w->Command == 0 && QM_InitConfigDone == 0) {
        StartAll(block, kPhaseHandOut, [](ScanBusState&, uint32_t* flags, uint64_t*, uint32_t*) {
            *flags = QM_IOC_READ;
        });
        return;
    }
    // The work record's Command stays 0 for a rescan; that is how ScanPhaseDone knows to go on to
    // the stage instead of ending.
    const uint32_t command = w->Command != 0 ? w->Command : static_cast<uint32_t>(QM_CMD_RESCAN);
    StartAll(block, kPhaseCommand, [command](ScanBusState& bus, uint32_t* flags, uint64_t*, uint32_t*) {
        BuildCommand(bus.pBuffer, bus.Bytes, command, bus.Channel, 0);
        *flags = QM_IOC_WRITE;
    });
}

// A scan (command 0) or a command written to every bus.
void BeginBusWork(QM_CoreIoc* block, uint32_t command) {
    // Pairs with the QM_ResumeCaller on each way out, and must come before pCallback is replaced
    // below.
    QM_SaveCallerState(block);
    auto* w = static_cast<ScanWork*>(QM_InternalMalloc(sizeof(ScanWork)));
    if (w == nullptr) {
        block->ReturnStatus = QM_STS_NO_MEMORY_AVAILABLE;
        QM_ResumeCaller(block);
        return;
    }
    // ScanEnd relies on the zeros: an unset child or buffer must read as null.
    std::memset(static_cast<void*>(w), 0, sizeof *w);
    const uint32_t buses = QM_pInitStruct->LowerDriverCount;
    w->Count = buses < QM_MAX_LOWER_DRIVERS ? buses : QM_MAX_LOWER_DRIVERS;
    w->Command = command;
    w->CallerStatus = block->ReturnStatus;
    block->pBusWork = w;
    if (w->Count == 0) {
        if (command == 0) QM_ControllerIndex = 0;  // a scan of no bus finds no controller
        ScanEnd(block);
        return;
    }
    block->pCallback = ScanGotChildren;
    QM_GetIocBlocking(block, w->Children, w->Count);
}

// Two records name the same disk when their handles (internal handle and route) are equal.
QM_CorePhysicalDevice* FindByHandle(QM_CorePhysicalDevice* list, const QM_Handle& handle) {
    for (QM_CorePhysicalDevice* d = list; d != nullptr; d = d->pNext)
        if (QM_SameHandle(d->DeviceID.DeviceHandle, handle)) return d;
    return nullptr;
}

// Puts the bus into the low three bits and moves the reported route above them. Reported 2 on bus
// index 0 gives 2 * 8 + 0 + 1 = 17, and 17 & 7 is route 1 again, which is how later transfers find
// the bus.
uint16_t BusRoute(uint16_t reported, uint32_t bus) { return static_cast<uint16_t>(reported * 8u + bus + 1u); }

// Stricter than the handle alone: four bytes of the private area must agree too, so a disk can
// count as moved with its handle unchanged.
bool SamePlace(const QM_CorePhysicalDevice* a, const QM_CorePhysicalDevice* b) {
    return QM_SameHandle(a->DeviceID.DeviceHandle, b->DeviceID.DeviceHandle) &&
           std::memcmp(a->DevicePrivate + 60, b->DevicePrivate + 60, 4) == 0;
}

}  // namespace

void QM_BuildLowerCommand(void* buffer, uint32_t bytes, uint32_t command, uint32_t channel, const void* payload,
                          uint32_t payloadBytes) {
    // Clears the whole buffer first, so the payload must not lie inside it. The buffer must hold
    // the header fields and the payload; neither length is checked.
    std::memset(buffer, 0, bytes);
    auto* w = static_cast<QM_CfgWrite*>(buffer);
    w->Command = command;
    w->ChannelID = channel;
    w->MajorVersion = QM_API_MAJOR_VERSION;
    w->MinorVersion = QM_API_MINOR_VERSION;
    std::memcpy(&w->WritePartOfRead, payload, payloadBytes);
}

// The caller must have pointed the block's address list at its buffer beforehand. The previous
// ReturnStatus is overwritten, so it has to be read before the next transfer is started.
void QM_LowerConfigTransfer(QM_CoreIoc* block, uint32_t route, uint32_t flags, uint64_t sectorStart,
                            uint32_t sectorCount, QM_IocCallback done) {
    block->DevHandle = QM_Handle{};
    block->DevHandle.Internal = QM_CONFIG_DEVICE_HANDLE;
    block->DevHandle.RoutingPath = static_cast<uint16_t>(route);
    block->Flags = flags;
    block->SectorStart = sectorStart;
    block->SectorCount = sectorCount;
    block->ReturnStatus = QM_STS_SUCCESS;
    block->CoreFlags |= QM_COREFLAG_DIRECT_BUFFER;
    // Set before the start, since the transfer may complete before QM_StartSimpleIO returns.
    block->pCallback = done;
    QM_StartSimpleIO(block);
}

void QM_ScanBus(QM_CoreIoc* block) { BeginBusWork(block, 0); }

void QM_RestartBus(QM_CoreIoc* block) { BeginBusWork(block, QM_CMD_RESTART_ALL_PORTS); }

void QM_InsertCorePhysicalDevice(const QM_PhysicalDevice* record, uint32_t bus) {
    auto* d = static_cast<QM_CorePhysicalDevice*>(QM_InternalMalloc(sizeof(QM_CorePhysicalDevice)));
    // Without heap room this disk goes unlisted and the scan carries on.
    if (d == nullptr) return;
    std::memset(static_cast<void*>(d), 0, sizeof *d);
    *d = *record;
    // Done before the lookup, because listed handles already carry the bus in their route. Two
    // buses may report the same handle, and only the added bus bits keep their disks apart.
    d->DeviceID.DeviceHandle.RoutingPath = BusRoute(d->DeviceID.DeviceHandle.RoutingPath, bus);
    const bool rescan = QM_ConfigRescanOn != 0;
    QM_CorePhysicalDevice*& head = rescan ? QM_RescanCoreDeviceListHead : QM_CoreDeviceListHead;
    QM_CorePhysicalDevice* kept = FindByHandle(head, d->DeviceID.DeviceHandle);
    if (kept != nullptr) {
        *kept = *d;
        QM_InternalFree(d);
    } else {
        kept = d;
        (rescan ? QM_RescanCoreDeviceCount : QM_CoreDeviceCount)++;
        if (d->DeviceType == QM_DEV_QUILLMAR_CORE)
            (rescan ? QM_RescanCoreCoreDeviceCount : QM_CoreCoreDeviceCount)++;
        else
            (rescan ? QM_RescanCoreDiskDeviceCount : QM_CoreDiskDeviceCount)++;
        // New disks go in front, so the list runs in reverse order of the reports.
        d->pNext = head;
        head = d;
    }
    // The state comes from the bus type, not from the record: a local disk starts online, one on
    // another bus offline.
    if (kept->BusType == QM_BUS_LOCAL) {
        kept->DeviceState = QM_DEV_STATE_ONLINE;
    } else {
        kept->DeviceState = QM_DEV_STATE_OFFLINE;
        QM_TracePrint("QM_DEV_STATE_OFFLINE line:%d\n", __LINE__);
    }
    kept->UpdateSelectFlags |= QM_CORE_PHYSICAL_DEVICE_UPDATE_SELECT;
}

void QM_AddController(const QM_ControllerDevice* record, uint32_t bus) {
    // A full table ignores further controllers; the index never passes the table's end.
    if (QM_ControllerIndex >= QM_MAX_CONTROLLERS) return;
    QM_ControllerDevice& c = QM_ControllerInfoTable[QM_ControllerIndex];
    c = *record;
    c.ControllerID.DeviceHandle.RoutingPath = BusRoute(c.ControllerID.DeviceHandle.RoutingPath, bus);
    QM_ControllerIndex++;
}

// Compares the lists in both directions by DeviceID: current against rescan finds missing and
// moved disks, rescan against current finds added ones. Current A, B with rescan A, B, C gives
// kept 2, matched 2, added 1, hence added only. Rescan A alone gives missing 1, hence changed. Two
// empty lists give no change.
uint32_t QM_CheckRescanPhysicalDevice() {
    uint32_t missing = 0, moved = 0, kept = 0, retyped = 0, restated = 0;
    for (const QM_CorePhysicalDevice* c = QM_CoreDeviceListHead; c != nullptr; c = c->pNext) {
        const QM_CorePhysicalDevice* r = QM_FindRescanPhysicalDevice(c->DeviceID.DeviceID);
        if (r == nullptr) {
            missing++;
        } else if (!SamePlace(c, r)) {
            moved++;
        } else {
            kept++;
            retyped += c->DeviceType != r->DeviceType ? 1 : 0;
            restated += c->DeviceState != r->DeviceState ? 1 : 0;
        }
    }
    uint32_t added = 0, movedBack = 0, matched = 0;
    for (const QM_CorePhysicalDevice* r = QM_RescanCoreDeviceListHead; r != nullptr; r = r->pNext) {
        const QM_CorePhysicalDevice* c = QM_FindPhysicalDevice(r->DeviceID.DeviceID);
        // This pass compares handles only. A disk whose private bytes alone differ is moved in the
        // first pass but matched here.
        if (c == nullptr)
            added++;
        else if (!QM_SameHandle(c->DeviceID.DeviceHandle, r->DeviceID.DeviceHandle))
            movedBack++;
        else
            matched++;
    }
    if (missing != 0) return QM_RESCAN_CHANGED;
    // Both passes must agree on how many disks stayed; unequal counts rule out both milder
    // answers.
    const bool same = kept == matched;
    if (moved == 0 && added == 0 && movedBack == 0 && retyped == 0 && restated == 0 && same)
        return QM_RESCAN_NO_CHANGE;
    if (moved == 0 && movedBack == 0 && added != 0 && same) return QM_RESCAN_ADDED_ONLY;
    return QM_RESCAN_CHANGED;
}

void QM_ConfigUpdatePhysicalDeviceChange() {
    for (QM_CorePhysicalDevice* c = QM_CoreDeviceListHead; c != nullptr; c = c->pNext) {
        const QM_CorePhysicalDevice* r = QM_FindRescanPhysicalDevice(c->DeviceID.DeviceID);
        if (r == nullptr) continue;
        // Needs the old identity, so it must run before the assignment below overwrites it. A disk
        // absent from the rescan was skipped above and keeps its identity.
        if (!QM_SameIdentity(c->DeviceID, r->DeviceID)) QM_ReplaceDeviceID(c->DeviceID, r->DeviceID);
        c->DeviceID = r->DeviceID;
    }
}
