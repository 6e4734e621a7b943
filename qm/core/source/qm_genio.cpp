// Generic array I/O: the start function of every array.  A request becomes a parent block and
// a series of children, one cache line (or RAID5 stripe) each; the serializer lets one request
// at a time cut its children, the line locks order overlapping children.
#include "qm_genio.h"

#include "qm_bitmap.h"

#include "qm_busio.h"
#include "qm_cache.h"
#include "qm_config.h"
#include "qm_coremodel.h"
#include "qm_drivertable.h"
#include "qm_init.h"
#include "qm_ioc.h"
#include "qm_map.h"
#include "qm_movers.h"
#include "qm_performio.h"
#include "qm_stream.h"

// Carries an array request from start to completion. QM_StartGenericIo saves the request's
// callback and flags and asks for a parent block, and QM_GenericIoSplit checks the request and may
// have a region bitmap written first. QM_GenericIoGenChild then runs once per child, maps its
// blocks and sends the first one, the leader, into the cache or RAID5 path. QM_GenericIoParentDone
// restores the request and ends it through the exit driver. The steps are linked by pCallback,
// which is set before the call that may lead to the next step. Counters raised on the way in come
// down on the refused path too.
uint32_t QM_LastMirrorReadDevice;
uint32_t QM_LastMirrorDriveAccessCount;
uint32_t QM_SameCounter;
uint64_t QM_LastAccessedSector[QM_LAST_ACCESSED_SLOTS];
uint32_t QM_HonestQueueCounter;
uint32_t QM_DoTRM = 1;
uint32_t QM_CachedStartsAt;
uint32_t QM_DoParityToss = 1;
uint32_t QM_DoHighPriority;
uint32_t QM_TrueWriteBack = 1;
uint32_t QM_FirstOfflineSeen;
uint32_t QM_SavedActiveBuffersLimitUpper;

namespace {

constexpr uint32_t kLine = QM_CACHE_LINE_SECTORS;
constexpr uint32_t kBufferSectors = QM_SECTORS_PER_DATA_BUFFER;
constexpr uint32_t kSectorBytes = 512;

// The cast is unchecked, so a block of unknown origin needs IsCoreBlock first.
QM_CoreIoc* Core(QM_Ioc* b) { return static_cast<QM_CoreIoc*>(b); }
bool IsCoreBlock(const QM_Ioc* b) { return b->IocType == QM_CORE_IOC_TYPE; }
bool IsRead(const QM_Ioc* b) { return (b->Flags & QM_IOC_READ) != 0; }


// Takes the request's own counters back (refused or finished).
void UndoRequestCounters(QM_Ioc* request) {
    // Reverses the increments of QM_StartGenericIo and QM_GenericIoSplit. Flags pick the read or
    // write counter, so the saved flags must be back in the request before this runs.
    if (!IsCoreBlock(request)) QM_GaugeDown(QM_Stats.ExternalIocActive);
    QM_GaugeDown(QM_Stats.CoreIocActive);
    QM_GaugeDown(IsRead(request) ? QM_ReadIoActive : QM_WriteIoActive);
}

bool InternalRequest(const QM_CoreIoc* parent) { return (parent->CoreFlags & QM_GENIO_INTERNAL_CORE_FLAGS) != 0; }

// An offline array refuses a burst of requests: the buffer limit is raised once for it and
// comes down one step per request served afterwards.
void OfflineRefused() {
    if (QM_FirstOfflineSeen != 0) return;
    // A limit of 1000 rises to 1250, and 250 requests served later bring it back. Until then
    // QM_FirstOfflineSeen keeps further refusals from raising it again.
    QM_SavedActiveBuffersLimitUpper = QM_ActiveBuffersLimitUpper;
    QM_ActiveBuffersLimitUpper += QM_ActiveBuffersLimitUpper / 4;
    QM_FirstOfflineSeen = 1;
    QM_CorePrintf("RAISING QM_ActiveBuffersLimitUpper:%d\n", QM_ActiveBuffersLimitUpper);
    QM_FreeIoc(nullptr);
}
void ServedAfterOffline() {
    if (QM_FirstOfflineSeen == 0 || QM_ActiveBuffersLimitUpper <= QM_SavedActiveBuffersLimitUpper) return;
    QM_ActiveBuffersLimitUpper -= 1;
    if (QM_ActiveBuffersLimitUpper == QM_SavedActiveBuffersLimitUpper) {
        QM_CorePrintf("LOWERING QM_ActiveBuffersLimitUpper:%d\n", QM_ActiveBuffersLimitUpper);
        QM_FirstOfflineSeen = 0;
    }
}

// Ends a request before any child: its counters and admission are taken back.
void EndUnserved(QM_Ioc* request, QM_CoreIoc* parent, uint32_t status) {
    // The parent is given back first and not used afterwards. The request was admitted by the
    // serializer, so the next one must be started here or the queue would stand still. The exit
    // driver comes last because its callback may release the request. The subtraction stops at 0:
    // 10 in progress less a size of 16 gives 0, not a wrapped value.
    QM_RemoveAccountedList(parent);
    QM_FreeIocReserved(parent);
    request->pChildIoc = nullptr;
    request->ReturnStatus = status;
    request->pCallback = request->pSaveCallback;
    request->Flags = request->SavedFlags;
    UndoRequestCounters(request);
    const uint32_t size = QM_GetIoSize(request);
    QM_BuffersInProgress = QM_BuffersInProgress > size ? QM_BuffersInProgress - size : 0;
    QM_TrackRemove(request);
    QM_StartNextSerialized();
    if (status == QM_STS_IO_ERROR) OfflineRefused();
    QM_CallExitDriver(request);
}

// The I/O-log record of a write: {array id, start, count} (none when the log has no free entry).
void WriteIoLog(QM_CoreIoc* parent) {
    parent->pIoLog = QM_GetIoLog();
    QM_SetIoLog(parent);
}

// Steps 8 and 9 of the split: read-ahead, then the blocks of the first child.
void StartChildren(QM_CoreIoc* parent) {
    const QM_CoreLogicalDevice* a = parent->pLogicalDevice;
    if (QM_DoStream != 0 && parent->pStream && parent->SectorCount < QM_StreamActivateThreshold && IsRead(parent) &&
        (a->Cache & QM_LD_CACHE_READ) && static_cast<uint32_t>(parent->LogicalSector) > QM_CachedStartsAt)
        QM_DoStreamActivate(parent);
    // The callback is set before the blocks are asked for, because it is what runs once they are
    // there.
    parent->pCallback = QM_GenericIoGenChild;
    QM_GetIocBlocking(parent, parent->ChildTable, parent->CopyCount);
}

// ---- child sizes ---------------------------------------------------------------------------
uint32_t SeamChild(uint64_t s, uint32_t n) {
    // Cuts the child at the next line border. If a line has 128 sectors, a request at 100 for 300
    // sectors becomes children of 28, 128, 128 and 16.
    const uint32_t room = kLine - static_cast<uint32_t>(s % kLine);
    return n < room ? n : room;
}

enum class ChildKind { kLine, kFullStripe, kReadModifyWrite, kStripeRead };

ChildKind Raid5Child(QM_CoreIoc* parent, const QM_CoreLogicalDevice* a, uint64_t s, uint32_t n, uint32_t* size) {
    // The data sectors of a stripe: one line for each member except the one that holds parity. The
    // caller asks for at least three members, which also keeps the divisions by w valid.
    const uint64_t w = uint64_t{a->SecondCount - 1} * kLine;
    *size = SeamChild(s, n);
    const bool writeBack = (parent->CacheStrategy & QM_CACHE_STRATEGY_WRITE_BACK) != 0;
    if (!IsRead(parent)) {
        if (writeBack) return ChildKind::kLine;
        if (s % w == 0 && n >= w) {
            *size = static_cast<uint32_t>(w);
            QM_Stats.StripeWrites += 1;
            return ChildKind::kFullStripe;
        }
        const uint64_t start = s - s % kLine;
        const uint64_t stripeEnd = start - start % w + w;
        const uint64_t end = s + n < stripeEnd ? s + n : stripeEnd;
        const uint64_t up = (end + kLine - 1) / kLine * kLine;
        const int64_t units = static_cast<int64_t>((up - start) / kLine);
        // The score grows with the lines of the stripe left unwritten and with ragged ends. With 5
        // members and 128-sector lines, 256 sectors at 0 give 2 units and a score of 5 - 2 + 1 + 1
        // = 5, below 8, so one read-modify-write child covers them. For 128 sectors at 0 there is
        // 1 unit and the score is again 5, not below 4, so it stays a line child.
        const int64_t score = int64_t{a->SecondCount} - units + (start != s ? 2 : 1) + (s + n != up ? 2 : 1) -
                              (units == 1 ? 1 : 0);
        const bool safeWrite = (a->Attribute & QM_CORE_LOGICAL_ATTRIBUTE_SAFE_WRITE_ON) != 0 &&
                               !(parent->Flags & QM_IOC_IO_IN_DEST);
        if (safeWrite || score < 4 * units) {
            *size = static_cast<uint32_t>(end - s);
            return ChildKind::kReadModifyWrite;
        }
        return ChildKind::kLine;
    }
    const bool wholeStripes = (QM_pInitStruct->UseExternalMode != 0 || a->State == QM_LOGICAL_STATE_CRITICAL) &&
                              !(parent->Flags & QM_IOC_STREAM_READ);
    if (wholeStripes) {
        const uint64_t stripeEnd = s - s % w + w;
        const uint64_t end = s + n < stripeEnd ? s + n : stripeEnd;
        if ((end - 1) / kLine != s / kLine) {
            *size = static_cast<uint32_t>(end - s);
            return ChildKind::kStripeRead;
        }
    }
    return ChildKind::kLine;
}

// ---- mapping of a set ----------------------------------------------------------------------
// Maps a mirror read to the chosen copy or, failing that, to the next ones in rotation.
bool MapMirrorRead(QM_CoreIoc* parent, QM_CoreLogicalDevice* a, QM_CoreIoc* b, uint64_t s, uint32_t size) {
    // With 3 copies and copy 1 chosen, failed mappings lead on to copy 2 and then 0. The rotation
    // continues from QM_LastMirrorReadDevice, which QM_ChooseMirrorCopy has just set.
    const uint32_t copies = parent->SetElementCount != 0 ? parent->SetElementCount : 1;
    uint32_t copy = QM_ChooseMirrorCopy(parent, a, s, size);
    for (uint32_t tries = 0; tries < copies; tries++) {
        if (tries > 0) {
            copy = (QM_LastMirrorReadDevice + 1) % copies;
            QM_LastMirrorReadDevice = copy;
        }
        if (QM_GenericIoMapCopy(b, a, copy) == 0) return true;
    }
    return false;
}

void DispatchLeader(QM_CoreIoc* parent, QM_CoreIoc* leader, const QM_CoreLogicalDevice* a, ChildKind kind) {
    // Without RAID5 parity there is no stripe path to choose, so reads and writes alike go through
    // the line lock and the kind is ignored.
    if (a->BaseType != QM_SIMPLE_RAID5) {
        QM_GetCacheLock(leader);
        return;
    }
    if (IsRead(leader)) {
        if (QM_DoParityToss != 0 && parent->pStream && (parent->CacheStrategy & QM_CACHE_STRATEGY_BYPASS))
            QM_ParityTossStart(leader);
        if (kind == ChildKind::kStripeRead)
            QM_StartStripeRead(leader);
        else
            QM_GetCacheLock(leader);
        return;
    }
    switch (kind) {
        case ChildKind::kFullStripe:
            QM_StartUncachedStripeWrite(leader);
            return;
        case ChildKind::kReadModifyWrite:
            QM_StartUncachedRMWStripe(leader);
            return;
        default:
            if (leader->CacheStrategy & QM_CACHE_STRATEGY_WRITE_BACK)
                QM_GetCacheLock(leader);
            else
                QM_StartUncachedNonStripeWrite(leader);
    }
}

// Moves a scatter position on by `bytes`.
void AdvancePosition(QM_CoreIoc* b, uint64_t bytes) {
    QM_AddrList* list = b->pAddrList;
    uint32_t element = b->AddrElement, offset = b->AddrOffset;
    QM_AdvanceScatterPosition(&list, &element, &offset, bytes);
    b->pAddrList = list;
    b->AddrElement = element;
    b->AddrOffset = offset;
}

}  // namespace

uint32_t QM_GenericIoMapCopy(QM_CoreIoc* b, QM_CoreLogicalDevice* a, uint32_t copy) {
    // The copy number travels in the index bits of CoreFlags and replaces that of an earlier
    // attempt. The callers take a result of 0 as mapped.
    b->CoreFlags = (b->CoreFlags & ~QM_COREFLAG_INDEX_MASK) | (copy & QM_COREFLAG_INDEX_MASK);
    return a->pLogicalToPhysical(b);
}

// ---- start ---------------------------------------------------------------------------------

void QM_StartGenericIo(QM_Ioc* request) {
    QM_GaugeUp(QM_Stats.CoreIocActive, QM_Stats.CoreIocActiveMax);
    QM_CorePrintf(IsRead(request) ? "  QM_StartGenericIo(READ)  pIOC:0x%08x  dev:%2d blk:0x%08x size:0x%08x CORE:%d BUS:%d\n"
                                  : "  QM_StartGenericIo(WRITE) pIOC:0x%08x  dev:%2d blk:0x%08x size:0x%08x CORE:%d BUS:%d\n",
                  QM_PtrToU32(request), uint32_t{request->DevHandle.Internal}, static_cast<uint32_t>(request->SectorStart),
                  request->SectorCount, QM_Stats.CoreIocActive, QM_Stats.BusIocActive);
    // A stamp that is already set is kept, so the latency taken at completion counts from that
    // earlier time.
    if (request->TimeStamp == 0) request->TimeStamp = static_cast<int32_t>(QM_Ticks);
    if (IsRead(request)) {
        QM_ReadIoActive += 1;
    } else {
        // Sequential writes add up their sectors. Once the sum passes the limit with more than 3
        // bus I/Os active, the honest queue is switched on and the sum restarts; a write that is
        // not sequential switches it off.
        if (QM_DoHonestQueue != 0 && (request->Flags & QM_IOC_SEQUENTIAL)) {
            QM_HonestQueueCounter += request->SectorCount;
            if (QM_HonestQueueCounter > QM_HonestQueueLimit && QM_Stats.BusIocActive > 3) {
                QM_HonestQueueCounter = 0;
                QM_HonestQueue = 1;
            }
        } else {
            QM_HonestQueue = 0;
        }
        QM_WriteIoActive += 1;
    }
    // Both are saved before the internal steps borrow the callback field; QM_GenericIoParentDone
    // and EndUnserved put them back.
    request->pSaveCallback = request->pCallback;
    request->SavedFlags = request->Flags;
    QM_TrackInsert(request, QM_TRACK_EXTERNAL);
    request->ReturnStatus = QM_STS_SUCCESS;
    request->pCallback = QM_GenericIoSplit;
    QM_GetIocBlockingReserved(request, &request->pChildIoc);
}

void QM_GenericIoSplit(QM_Ioc* request) {
    // Nothing in the parent is filled in before the serializer admits the request, and pCallback
    // still names this function, so a held request can begin here again.
    if (!QM_InsertSerializerList(request)) return;
    QM_CoreIoc* p = request->pChildIoc;
    p->pParentIoc = request;
    p->pExternalIoc = request;
    p->DevHandle = request->DevHandle;
    p->LogicalDevHandle = request->DevHandle;
    p->SectorStart = request->SectorStart;
    p->LogicalSector = request->SectorStart;
    p->Flags = request->Flags;
    p->SectorCount = request->SectorCount;
    p->pAddrList = request->pAddrList;
    p->AddrElement = request->AddrElement;
    p->AddrOffset = request->AddrOffset;
    if (request->pAddrList) p->AddrList.MemoryId = request->pAddrList->MemoryId;
    request->NextOrderedCount = 1;
    request->pNextOrderedIoc = nullptr;
    p->ReturnStatus = QM_STS_SUCCESS;
    p->ChildCount = 1;  // a guard until the last child exists
    p->ChildDoneCount = 0;
    p->pStream = nullptr;
    p->pIoLog = nullptr;
    QM_InsertAccountedList(p);
    // A core block passes its flags to the parent and so to the children. If internal flags are
    // among them, the request skips stream detection and bitmap marking.
    if (IsCoreBlock(request)) {
        p->CoreFlags = Core(request)->CoreFlags;
    } else {
        p->CoreFlags = 0;
        QM_GaugeUp(QM_Stats.ExternalIocActive, QM_Stats.ExternalIocActiveMax);
    }
    p->pCallback = QM_GenericIoGenChild;
    if (!InternalRequest(p)) {
        if (IsRead(p))
            p->pStream = QM_DoStreamCheck(p);
        else
            QM_IoWriteActivity += 1;
    }
    if (QM_SetCacheStrategy(p) == QM_LOGICAL_STATE_OFFLINE) {
        EndUnserved(request, p, QM_STS_IO_ERROR);
        return;
    }
    // A host list shorter than the request ends it before any data moves.
    if (!QM_ScatterHolds(p->pAddrList, p->AddrElement, p->AddrOffset, uint64_t{p->SectorCount} * kSectorBytes)) {
        EndUnserved(request, p, QM_STS_MEMORY_ERROR);
        return;
    }
    ServedAfterOffline();
    QM_TrackInsert(p, QM_TRACK_PARENT);

    QM_CoreLogicalDevice* a = p->pLogicalDevice;
    const bool setArray = a->BaseType == QM_SIMPLE_RAID5 || a->BaseType == QM_SIMPLE_RAID1N;
    if (!InternalRequest(p) && !IsRead(p) && setArray) {
        // The children wait for the bitmap write and start from QM_GenericIoSetLogicalBitmapDone.
        // A critical array, or bits already set in memory, skips that wait. A write of 100 sectors
        // at 2097100 crosses the 1 GiB border at sector 2097152, so it touches two regions.
        if (!a->IsArrayCritical() && QM_DoTRM != 0 && !QM_IsMemLogicalBitmapSet(p)) {
            QM_Stats.TouchedRegionMapWrites += 1;
            // Every 1 GiB region the write touches is marked, not only the first.
            QM_SetWriteRegionRange(p);
            p->pCallback = QM_GenericIoSetLogicalBitmapDone;
            QM_SetLogicalBitmap(p);
            return;
        }
        if (QM_DoLogIos != 0) WriteIoLog(p);
    }
    StartChildren(p);
}

void QM_GenericIoSetLogicalBitmapDone(QM_Ioc* block) {
    QM_CoreIoc* p = Core(block);
    // A bitmap that could not be written keeps its bits in memory; the write goes on.
    p->ReturnStatus = QM_STS_SUCCESS;
    if (QM_DoLogIos != 0) WriteIoLog(p);
    StartChildren(p);
}

// ---- children ------------------------------------------------------------------------------

void QM_GenericIoGenChild(QM_Ioc* block) {
    QM_CoreIoc* p = Core(block);
    QM_CoreLogicalDevice* a = p->pLogicalDevice;
    const uint64_t s = p->SectorStart;
    const uint32_t n = p->SectorCount;
    // The parent keeps the status of children already finished (the first error wins).
    uint32_t size = SeamChild(s, n);
    ChildKind kind = ChildKind::kLine;
    if (a->BaseType == QM_SIMPLE_RAID5 && a->SecondCount >= 3) kind = Raid5Child(p, a, s, n, &size);
    // From here SectorCount is what remains after this child, and 0 marks the last one.
    p->SectorCount -= size;

    const uint32_t copies = p->CopyCount != 0 ? p->CopyCount : 1;
    // The first block leads: it lists the copies in its ChildTable, and each copy points back to
    // it through entry 0. For the leader that entry is itself, which fits both uses.
    QM_CoreIoc* leader = p->ChildTable[0];
    leader->ReturnStatus = QM_STS_SUCCESS;
    leader->ChildTableCount = copies;
    leader->ChildCount = static_cast<uint16_t>(copies);
    for (uint32_t i = 0; i < copies; i++) leader->ChildTable[i] = p->ChildTable[i];
    QM_TrackInsert(leader, QM_TRACK_CHILD);
    // Counted before the dispatch, in which a child may already finish. For three children the
    // count runs 1, 2, 3, 4, and dropping the guard leaves 3.
    p->ChildCount += 1;

    bool anyMapped = false;
    for (uint32_t i = 0; i < copies; i++) {
        QM_CoreIoc* b = p->ChildTable[i];
        b->ChildTable[0] = leader;
        b->pExternalIoc = p->pExternalIoc;
        b->pLogicalDevice = a;
        b->CacheStrategy = p->CacheStrategy;
        b->Flags = p->Flags;
        b->CoreFlags = p->CoreFlags;
        b->ChildDoneCount = 0;
        b->ReturnStatus = QM_STS_SUCCESS;
        b->SectorCount = size;
        b->SectorStart = s;
        b->LogicalSector = s;
        b->LogicalDevHandle = p->DevHandle;
        b->pParentIoc = p;
        b->pStream = p->pStream;
        b->SetElementCount = p->SetElementCount;
        b->CopyCount = p->CopyCount;
        b->MemoryErrorSeen = 0;
        b->RegionRetryCount = 0;
        b->FailedElementIndex = 0;
        b->pCacheTag = nullptr;
        bool mapped;
        if (!IsRead(b))
            mapped = QM_GenericIoMapCopy(b, a, i) == 0;
        else if (a->BaseType == QM_SIMPLE_RAID1N)
            mapped = MapMirrorRead(p, a, b, s, size);
        else
            mapped = QM_GenericIoMapCopy(b, a, 0) == 0;
        // A copy that cannot be mapped is flagged and does not fail the child by itself. The
        // leader gets an error when no copy was mapped, except on RAID5, where the data can be
        // rebuilt from the other members.
        if (!mapped) b->Flags |= QM_IOC_PRE_IO_ERROR;
        anyMapped = anyMapped || mapped;
        b->pAddrList = p->pAddrList;
        b->AddrElement = p->AddrElement;
        b->AddrOffset = p->AddrOffset;
    }
    leader->pHostAddrList = p->pAddrList;
    if (!anyMapped && a->BaseType != QM_SIMPLE_RAID5) {
        leader->Flags |= QM_IOC_PRE_IO_ERROR;
        leader->ReturnStatus = QM_STS_IO_ERROR;
    }

    const bool last = p->SectorCount == 0;
    if (!last) {
        // The blocks took over the old scatter position in the loop above, so the parent's can
        // move on to the next child now.
        p->SectorStart += size;
        AdvancePosition(p, uint64_t{size} * kSectorBytes);
    } else {
        // The callback and the final count must be in place before the dispatch, which may finish
        // the last child and with it the parent.
        p->pCallback = QM_GenericIoParentDone;
        p->ChildCount -= 1;
        leader->Flags |= QM_IOC_LAST_PARTIAL;
    }

    if (leader->CacheStrategy & QM_CACHE_STRATEGY_CACHED) {
        // Rounds up to whole buffers: if a buffer held 8 sectors, 28 sectors would need (28 + 7) /
        // 8 = 4.
        leader->AddrList.MemAddrCount = static_cast<uint8_t>((size + kBufferSectors - 1) / kBufferSectors);
        leader->AddrList.MemoryId = QM_CacheBufMemoryId;
    } else {
        leader->AddrList.MemoryId = p->AddrList.MemoryId;
    }
    leader->pCallback = IsRead(leader) ? QM_GenericIoGetLockDoneRead : QM_GenericIoGetLockDoneWrite;
    DispatchLeader(p, leader, a, kind);

    // The next blocks are asked for after this child's dispatch, so children go out in sector
    // order. The next request is let in once the last child has been sent, which leaves overlaps
    // between them to the line locks.
    if (!last)
        QM_GetIocBlocking(p, p->ChildTable, copies);
    else if (!(p->Flags & QM_IOC_STREAM_READ))  // a read-ahead never entered the serializer
        QM_StartNextSerialized();
}

// ---- mirror read choice --------------------------------------------------------------------

uint32_t QM_ChooseMirrorCopy(QM_CoreIoc* parent, QM_CoreLogicalDevice* a, uint64_t s, uint32_t size) {
    const uint32_t copies = parent->SetElementCount != 0 ? parent->SetElementCount : 1;
    const uint32_t next = (QM_LastMirrorReadDevice + 1) % copies;
    QM_Stream* stream = parent->pStream;
    uint32_t copy;
    uint32_t base = 0;
    bool slotKnown = false;
    if (a->PreferReadElement != 0) {
        // The preference counts from 1, with 0 for none: a value of 2 on a two-way mirror picks
        // copy 1.
        copy = (a->PreferReadElement - 1) % copies;
    } else if ((stream != nullptr && stream->Count > QM_R1_StreamAccessThreshold) || parent->ChildCount > 2) {
        // A busy stream stays on one copy for a while. With an affinity size of 1024, a FirstCount
        // of 4 and children of 128 sectors, it moves on when the access count reaches 32, provided
        // the read rate is above its limit.
        QM_LastMirrorDriveAccessCount += 1;
        if (stream != nullptr &&
            uint64_t{QM_LastMirrorDriveAccessCount} * size >= uint64_t{QM_RAID1_AffinityLockSize} * a->FirstCount &&
            QM_ReadRate > QM_AffinityReadRateLimit) {
            QM_LastMirrorDriveAccessCount = 0;
            QM_LastMirrorReadDevice = next;
            stream->MirrorDevice = next;
        }
        copy = QM_LastMirrorReadDevice % copies;
    } else if (QM_R1SeekMethod != 0 && QM_Stats.BusIocActive < a->FirstCount &&
               (s / kLine % a->FirstCount) * a->SecondCount + copies <= QM_LAST_ACCESSED_SLOTS) {
        // Nearest head, where the table has a slot for every copy of the set.
        base = static_cast<uint32_t>(s / kLine % a->FirstCount) * a->SecondCount;
        slotKnown = true;
        copy = 0;
        uint32_t best = 0xFFFFFFFFu;
        for (uint32_t k = 0; k < copies; k++) {
            const uint32_t last = static_cast<uint32_t>(QM_LastAccessedSector[base + k]);
            const uint32_t here = static_cast<uint32_t>(s);
            // The smaller value is taken from the larger so that the unsigned distance cannot
            // wrap. On a tie the lower copy stays.
            const uint32_t d = last > here ? last - here : here - last;
            if (d < best) {
                best = d;
                copy = k;
            }
        }
        // One in sixteen of these choices takes the next copy in rotation, so the nearest head
        // does not draw the reads without end.
        QM_SameCounter = (QM_SameCounter + 1) % 16;
        if (QM_SameCounter == 0) copy = next;
    } else {
        copy = next;
    }
    QM_LastMirrorReadDevice = copy;
    // The other branches have not checked the copy number against the size of the table, so the
    // bound is tested here for them.
    if (slotKnown || base + copy < QM_LAST_ACCESSED_SLOTS) QM_LastAccessedSector[base + copy] = s;
    return copy;
}

// ---- partial marks -------------------------------------------------------------------------

void QM_SetPartial(QM_CoreIoc* b) {
    const QM_Ioc* h = b->pExternalIoc;
    if (h == nullptr) return;
    const uint64_t hostUnit = h->SectorStart / kLine;
    // Lines are numbered from 1, beginning with the line in which the host request starts. With
    // 128-sector lines and a host request at 100 for 300 sectors, a block at 256 is number 3; one
    // at 384 is number 4 and, reaching the host's last line, gets the last-partial flag.
    b->PartialRequestNumber = static_cast<uint32_t>(b->LogicalSector / kLine - hostUnit + 1);
    const uint64_t lastOfBlock = (b->LogicalSector + (b->SectorCount ? b->SectorCount - 1 : 0)) / kLine;
    const uint64_t lastOfHost = (h->SectorStart + (h->SectorCount ? h->SectorCount - 1 : 0)) / kLine;
    if (lastOfBlock == lastOfHost)
        b->Flags |= QM_IOC_LAST_PARTIAL;
    else
        b->Flags &= ~QM_IOC_LAST_PARTIAL;
}

// ---- parent completion ---------------------------------------------------------------------

void QM_GenericIoParentDone(QM_Ioc* block) {
    QM_CoreIoc* p = Core(block);
    // A read-ahead has no request behind it, so it records its progress in the stream and frees
    // its block, with no request counters to take back.
    if (p->Flags & QM_IOC_STREAM_READ) {
        if (QM_Stream* stream = p->pStream) stream->CompletedEnd = p->SectorStart + stream->ReadAheadSize;
        QM_FreeIoc(p);
        return;
    }
    QM_Ioc* request = p->pParentIoc;
    // An error that is already in the request is kept; the parent's status fills in when there is
    // none.
    if (request->ReturnStatus == QM_STS_SUCCESS) request->ReturnStatus = p->ReturnStatus;
    request->pCallback = request->pSaveCallback;
    request->Flags = request->SavedFlags;
    QM_TrackRemove(p);
    if (QM_DoLogIos != 0 && p->pIoLog) {
        QM_FreeIoLog(static_cast<QM_IoLog*>(p->pIoLog.get()));
        p->pIoLog = nullptr;
    }
    QM_RemoveAccountedList(p);
    const uint32_t size = QM_GetIoSize(request);
    QM_BuffersInProgress = QM_BuffersInProgress > size ? QM_BuffersInProgress - size : 0;
    QM_TrackRemove(request);
    UndoRequestCounters(request);
    const uint32_t latency = QM_TicksSince(request->TimeStamp);
    if (latency > QM_Stats.WorstLatency) QM_Stats.WorstLatency = latency;
    // The link is cleared before the parent goes back, so the request does not keep pointing at a
    // freed block.
    request->pChildIoc = nullptr;
    QM_FreeIocReserved(p);
    if (request->ReturnStatus != QM_STS_SUCCESS)
        QM_CorePrintf(">>>>>>> ERROR ReturnStatus:%d\n", request->ReturnStatus);
    // Worked out before the exit driver runs, because its callback may release the request and the
    // flags could not be read afterwards. It holds for a write that is not sequential, with data
    // memory not marked nonvolatile and QM_TrueWriteBack off.
    const bool retireNow = !IsRead(request) && !(request->Flags & QM_IOC_SEQUENTIAL) &&
                           QM_pInitStruct->DataMemoryIsNV != 1 && QM_TrueWriteBack == 0;
    QM_CallExitDriver(request);
    if (retireNow)
        QM_RetireDirtyData();
    else
        QM_FlushDirtyDataDelayed();
}
