// Write-intent bitmaps at start-up: every redundant array's bitmap loaded from its disks (a task's
// target shares it or gets its own), the arrays whose marked regions need a check picked out, the
// marked regions of every copy pair written to both arrays again, and the checks started as the
// replay's last task step.
#include <cstring>

#include "qm_bitmap.h"
#include "qm_configio.h"
#include "qm_drivertable.h"
#include "qm_heap.h"
#include "qm_identity.h"
#include "qm_ioc.h"
#include "qm_log.h"
#include "qm_ondisk.h"
#include "qm_performio.h"

namespace {

constexpr uint32_t kUse = QM_CORE_LOGICAL_ATTRIBUTE_USE_BITMAP;
constexpr uint32_t kPending = QM_CORE_LOGICAL_ATTRIBUTE_CHECK_BITMAP_REDUNDANCY_PENDING;
constexpr uint32_t kSafeWrite = QM_CORE_LOGICAL_ATTRIBUTE_SAFE_WRITE_ON;
constexpr uint32_t kWholeArray = 0xFFFFFFFFu;

QM_CoreIoc* Core(QM_Ioc* b) { return static_cast<QM_CoreIoc*>(b); }

void UseByRedundancy(QM_CoreLogicalDevice* a) {
    if (a->IsArrayRedundant())
        a->Attribute |= kUse;
    else
        a->Attribute &= ~kUse;
}

// The target of a task other than a copy, or none.
QM_CoreLogicalDevice* TaskTarget(QM_CoreLogicalDevice* a) {
    return a->TransformType != QM_TRANSFORM_COPY_SEGMENTS ? a->TransformLogicalDevice.get() : nullptr;
}

// One start-up operation at a time; the caller's state is kept here, not in the block the
// caller may itself be using for its own caller.
struct Frame {
    uint32_t state;
    QM_IocCallbackPtr callback;
    ptr32<QM_CoreIoc>* children;
    uint32_t count;
    uint32_t status;
};
Frame g_config, g_flush;

void Resume(Frame& f, QM_CoreIoc* b) {
    b->State = f.state;
    b->pCallback = f.callback;
    QM_ScheduleCallback(b);
}

// ---- loading and examining ----------------------------------------------------------------------------

void Examine(QM_CoreLogicalDevice* a, QM_CoreIoc* probe) {
    if (!(a->Attribute & kUse)) {
        a->Attribute &= ~kPending;
        return;
    }
    probe->pLogicalDevice = a;
    probe->LogicalDevHandle = probe->DevHandle = a->ID.DeviceHandle;
    probe->LogicalSector = 0;
    probe->SectorCount = kWholeArray;
    if (QM_IsAnyBitInBitmapSet(probe) == 1) {
        a->Attribute |= kPending;
        if (a->DeviceType == QM_RAID50) a->Attribute |= kSafeWrite;
    } else {
        a->Attribute &= ~kPending;
    }
}

void ConfigBitmapExamine(QM_Ioc* x) {
    QM_CoreIoc* b = Core(x);
    Frame& f = g_config;
    const bool all = QM_CacheLost == 1 && QM_IoLogLost == 1;
    QM_CoreIoc* probe = f.children[0].get();
    for (uint32_t slot = 1; slot < QM_MAX_LOGICAL_DEVICES; slot++) {
        QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[slot];
        if (a == nullptr) continue;
        QM_CoreLogicalDevice* t = TaskTarget(a);
        const uint32_t u = t != nullptr ? QM_UseSrcOrNewBitmap(a) : 0;
        if (!all && !(a->Attribute & kPending)) continue;
        Examine(a, probe);
        if (u == 1) {
            Examine(t, probe);
        } else if (u == 2) {
            t->Attribute = a->Attribute;
        } else if (t != nullptr) {
            t->Attribute &= ~kUse;
            t->pBitMap = nullptr;
            t->BitMapSectorCoverRange = 0;
            t->BitmapSize = 0;
        }
    }
    for (uint32_t i = 0; i < f.count; i++) QM_FreeIoc(f.children[i].get());
    QM_InternalFree(f.children);
    f.children = nullptr;
    Resume(f, b);
}

void Load(QM_CoreIoc* b, QM_CoreIoc* child, QM_CoreLogicalDevice* d, uint32_t slot) {
    child->pParentIoc = b;
    child->LogicalDevHandle = child->DevHandle = QM_Handle{static_cast<uint16_t>(slot), 0, 0};
    child->pLogicalDevice = d;
    child->SectorStart = 0;
    child->SectorCount = 0;
    child->LogicalSector = 0;
    child->SavedSectorCount = 0;
    child->SavedLogicalSector = 0;
    child->ReturnStatus = QM_STS_SUCCESS;
    child->pCallback = QM_ChildCompletedIoCallback;
    QM_SetupLogicalBitmap(d, d->Capacity);
}

void ConfigBitmapLoaded(QM_Ioc* x);

void ConfigBitmapLoad(QM_Ioc* x) {
    QM_CoreIoc* b = Core(x);
    Frame& f = g_config;
    // Bitmaps are set up (and shared) first, then every load is started, so the fan-in counts
    // them all before any can complete.
    uint32_t used = 0;
    for (uint32_t slot = 1; slot < QM_MAX_LOGICAL_DEVICES && used < f.count; slot++) {
        QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[slot];
        if (a == nullptr || !(a->Attribute & kUse)) continue;
        Load(b, f.children[used++].get(), a, slot);
        QM_CoreLogicalDevice* t = TaskTarget(a);
        if (t == nullptr) continue;
        const uint32_t u = QM_UseSrcOrNewBitmap(a);
        if (u == 2) {
            QM_CorePrintf("QM_ConfigBitmap: Transform Logical Device %d use src bitmap 0x%x\n", slot, a->pBitMap.raw());
            t->pBitMap = a->pBitMap;
            t->BitMapSectorCoverRange = a->BitMapSectorCoverRange;
            t->BitmapSize = a->BitmapSize;
        } else if (u == 1 && used < f.count) {
            Load(b, f.children[used++].get(), t, slot);
        }
    }
    if (used == 0) {
        b->pCallback = ConfigBitmapExamine;
        QM_ScheduleCallback(b);
        return;
    }
    b->pCallback = ConfigBitmapLoaded;
    b->ChildCount = static_cast<uint16_t>(used);
    b->ChildDoneCount = 0;
    f.status = b->ReturnStatus;
    for (uint32_t i = 0; i < used; i++) QM_GetLogicalBitmap(f.children[i].get());
}

// The loads report into the caller through the fan-in, which may record a failure there; the
// caller's own status is put back before the examination.
void ConfigBitmapLoaded(QM_Ioc* x) {
    QM_CoreIoc* b = Core(x);
    b->ReturnStatus = g_config.status;
    ConfigBitmapExamine(b);
}

}  // namespace

uint32_t QM_UseSrcOrNewBitmap(QM_CoreLogicalDevice* a) {
    if (a == nullptr || !a->TransformLogicalDevice) return 0;
    QM_CoreLogicalDevice* t = a->TransformLogicalDevice.get();
    UseByRedundancy(a);
    UseByRedundancy(t);
    if (!a->pBitMap) return t->IsArrayRedundant() ? 1 : 0;
    if (!(t->Attribute & kUse)) return 0;
    switch (a->TransformType) {
        case QM_TRANSFORM_RESTORE_SEGMENTS:
            return t->FirstCount != a->FirstCount || t->SecondCount != a->SecondCount ? 1 : 2;
        case QM_TRANSFORM_CREATE_REDUNDANCY:
        case QM_TRANSFORM_CHECK_REDUNDANCY:
        case QM_TRANSFORM_CHECK_BITMAP_REDUNDANCY:
            return 2;
        default:
            return 1;
    }
}

void QM_ConfigBitmap(QM_CoreIoc* block) {
    Frame& f = g_config;
    f.state = block->State;
    f.callback = block->pCallback;
    f.count = 0;
    for (uint32_t slot = 1; slot < QM_MAX_LOGICAL_DEVICES; slot++) {
        QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[slot];
        if (a == nullptr) continue;
        UseByRedundancy(a);
        if (a->Attribute & kUse) f.count++;
        if (QM_CoreLogicalDevice* t = TaskTarget(a)) {
            UseByRedundancy(t);
            if (QM_UseSrcOrNewBitmap(a) == 1) f.count++;
        }
    }
    if (f.count == 0) {
        Resume(f, block);
        return;
    }
    f.children = static_cast<ptr32<QM_CoreIoc>*>(QM_InternalMalloc(f.count * sizeof(ptr32<QM_CoreIoc>)));
    if (f.children == nullptr) {
        Resume(f, block);
        return;
    }
    std::memset(static_cast<void*>(f.children), 0, f.count * sizeof(ptr32<QM_CoreIoc>));
    block->pCallback = ConfigBitmapLoad;
    QM_GetIocBlocking(block, f.children, f.count);
}

// ---- starting the checks ------------------------------------------------------------------------------

namespace {

void FlushBitmapNext(QM_Ioc* x);

void FlushBitmapEnd(QM_CoreIoc* b, QM_CoreIoc* child) {
    QM_InternalFree(child->pCommandData.get());
    child->pCommandData = nullptr;
    QM_FreeIoc(child);
    Resume(g_flush, b);
}

// The walk's position travels in the child's State; the caller in the child's parent.
void FlushBitmapNext(QM_Ioc* x) {
    QM_CoreIoc* child = Core(x);
    QM_CoreIoc* b = QM_ParentOf(child);
    auto* m = static_cast<QM_CW_ManageLogicalDevice*>(child->pCommandData.get());
    while (child->State < QM_MAX_LOGICAL_DEVICES) {
        const uint32_t slot = child->State++;
        QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[slot];
        if (a == nullptr || !(a->Attribute & kPending)) continue;
        child->LogicalDevHandle = child->DevHandle = QM_Handle{static_cast<uint16_t>(slot), 0, 0};
        a->ID.Store(m->LogicalDevice);
        if (QM_TransformCheck(child) != QM_STS_SUCCESS || a->IsArrayCritical()) continue;
        child->TaskRequestCode = QM_TASK_REQUEST_MANAGE;
        child->pCallback = FlushBitmapNext;
        QM_SetupTransform(child);
        return;
    }
    FlushBitmapEnd(b, child);
}

void FlushBitmapGotChild(QM_Ioc* x) {
    QM_CoreIoc* b = Core(x);
    QM_CoreIoc* child = b->pGetReturnedIoc;
    child->pParentIoc = b;
    auto* payload = static_cast<uint8_t*>(QM_InternalMalloc(QM_MANAGE_PAYLOAD_BYTES));
    child->pCommandData = payload;
    if (payload == nullptr) {
        b->ReturnStatus = QM_STS_NO_MEMORY_AVAILABLE;
        FlushBitmapEnd(b, child);
        return;
    }
    std::memset(payload, 0, QM_MANAGE_PAYLOAD_BYTES);
    reinterpret_cast<QM_CW_ManageLogicalDevice*>(payload)->ManageCommand = QM_CHECK_BITMAP_REDUNDANCY;
    child->State = 1;
    FlushBitmapNext(child);
}

}  // namespace

void QM_FlushBitmap(QM_CoreIoc* block) {
    g_flush.state = block->State;
    g_flush.callback = block->pCallback;
    block->pCallback = FlushBitmapGotChild;
    QM_GetIocBlocking(block, &block->pGetReturnedIoc, 1);
}

// ---- copy pairs ---------------------------------------------------------------------------------------
// The two arrays of a copy are written through caches and disks of their own, so a stop that
// cut writes off may leave one holding what the other does not, behind the copy's position as
// much as ahead of it.  Each array's bitmap marks where its own writes may have been cut: every
// region either one marks, cut to the copy's range (the destination's own data lies around it),
// is read from the source and written through the pair again, before the copy moves on or its
// link serves the host; each array's own bitmap task then makes its redundancy whole.  A pair
// with no bitmap on either array is copied again over its whole range by the restart of its copy.

namespace {

constexpr uint64_t kMostPairSectors = 1ull << 30;  // one piece of a walk (a 32-bit count)

struct PairWalk {
    Frame frame;
    uint32_t slot;  // the source being walked
    uint64_t next;  // its next sector to look at
};
PairWalk g_pairs;

bool Marks(const QM_CoreLogicalDevice* a) {
    return a != nullptr && (a->Attribute & kUse) && a->pBitMap && a->BitMapSectorCoverRange != 0;
}

// The destination of the copy whose source is in `slot`, both arrays alive.
QM_CoreLogicalDevice* Destination(uint32_t slot) {
    QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[slot];
    if (a == nullptr || a->CopyToID == 0 || a->CopyFromID != a->ID.DeviceID) return nullptr;
    const QM_Handle h = QM_FindLogicalHandle(a->CopyToID);
    QM_CoreLogicalDevice* d = h.Internal != 0 ? QM_CoreLogicalDeviceArray[h.Internal & 0xFF] : nullptr;
    if (d == nullptr || d == a || a->IsArrayDead() || d->IsArrayDead()) return nullptr;
    return d;
}

// The same when writes through the slot reach both.
QM_CoreLogicalDevice* LinkedDestination(uint32_t slot) {
    return QM_CoreLogicalDeviceDriverArray[slot].pStartIo.get() == QM_StartMirrorIo ? Destination(slot) : nullptr;
}

bool AnyMarked(QM_CoreIoc* probe, QM_CoreLogicalDevice* a, uint64_t from, uint64_t count) {
    if (!Marks(a)) return false;
    probe->pLogicalDevice = a;
    probe->LogicalSector = from;
    probe->SectorCount = static_cast<uint32_t>(count);
    const bool marked = QM_IsAnyBitInBitmapSet(probe) == 1;
    probe->pLogicalDevice = nullptr;
    return marked;
}

void PairsNext(QM_Ioc* x);

void PairScrubbed(QM_Ioc* x) {
    QM_CoreIoc* b = Core(x);
    if (b->ReturnStatus != QM_STS_SUCCESS)
        QM_CorePrintf(QM_KERN_WARNING "QM_FlushCopyPairs: Logical device %d - sector %d, %d sectors not made equal "
                                      "with its copy, status %d\n",
                      static_cast<int>(g_pairs.slot), static_cast<uint32_t>(b->SectorStart), b->SectorCount,
                      static_cast<int>(b->ReturnStatus));
    PairsNext(b);
}

void PairsNext(QM_Ioc* x) {
    QM_CoreIoc* b = Core(x);
    for (; g_pairs.slot < QM_MAX_LOGICAL_DEVICES; g_pairs.slot++, g_pairs.next = 0) {
        QM_CoreLogicalDevice* a = QM_CoreLogicalDeviceArray[g_pairs.slot];
        QM_CoreLogicalDevice* d = LinkedDestination(g_pairs.slot);
        if (d == nullptr || !((a->Attribute | d->Attribute) & kPending)) continue;
        const QM_CoreLogicalDevice* ruler = Marks(a) ? a : d;
        if (!Marks(ruler)) continue;
        uint64_t unit = ruler->BitMapSectorCoverRange;
        if (unit > kMostPairSectors) unit = kMostPairSectors;
        const uint64_t common = a->Capacity < d->Capacity ? uint64_t(a->Capacity) : uint64_t(d->Capacity);
        const uint64_t start = a->CopySectorStart;
        const uint64_t end = a->CopySizeInSectors == 0 || start + a->CopySizeInSectors > common
                                 ? common
                                 : start + a->CopySizeInSectors;
        if (g_pairs.next < start) g_pairs.next = start;
        while (g_pairs.next < end) {
            const uint64_t from = g_pairs.next;
            uint64_t to = (from / unit + 1) * unit;
            if (to > end) to = end;
            g_pairs.next = to;
            if (!AnyMarked(b, a, from, to - from) && !AnyMarked(b, d, from, to - from)) continue;
            QM_CorePrintf(QM_KERN_NOTICE
                          "QM_FlushCopyPairs: Logical device %d - sector %d, %d sectors written to its copy again\n",
                          static_cast<int>(g_pairs.slot), static_cast<uint32_t>(from), static_cast<uint32_t>(to - from));
            b->LogicalDevHandle = b->DevHandle = QM_Handle{static_cast<uint16_t>(g_pairs.slot), 0, 0};
            b->SectorStart = from;
            b->SectorCount = static_cast<uint32_t>(to - from);
            b->ReturnStatus = QM_STS_SUCCESS;
            b->pCallback = PairScrubbed;
            QM_ScrubExactRegion(b);
            return;
        }
    }
    Resume(g_pairs.frame, b);
}

}  // namespace

bool QM_CopyPairUnmarked(uint32_t slot) {
    const QM_CoreLogicalDevice* d = Destination(slot);
    return d != nullptr && !Marks(QM_CoreLogicalDeviceArray[slot]) && !Marks(d);
}

void QM_FlushCopyPairs(QM_CoreIoc* block) {
    g_pairs.frame.state = block->State;
    g_pairs.frame.callback = block->pCallback;
    // Only a start-up can follow a stop that cut writes off; a rescan finds the pairs as they were.
    g_pairs.slot = QM_ConfigRescanOn == 0 ? 1 : QM_MAX_LOGICAL_DEVICES;
    g_pairs.next = 0;
    PairsNext(block);
}
