// Changes of the array table itself: an array taken offline with its disks, two arrays
// swapping their numbers, an array deleted, a mirror array split in two; and the look-ups of
// the array that owns a task, its task log and its copy partner.  The command handlers have
// stopped the arrays' tasks and drained them before these run, and commit afterwards.
#include <cstring>
#include <initializer_list>

#include "qm_arrayops.h"
#include "qm_configbuild.h"
#include "qm_drivertable.h"
#include "qm_heap.h"
#include "qm_init.h"
#include "qm_map.h"
#include "qm_ondisk.h"
#include "qm_packet.h"
#include "qm_simpleio.h"
#include "qm_usermsg.h"
#include "qms_shared.h"

namespace {

constexpr uint16_t kMessageDeleted = 1014;  // "Array %1 has been deleted."
constexpr uint16_t kMessageSplit = 1031;    // "Array %1 Split, New Array %2."

QM_CoreLogicalDevice*& SlotRef(uint32_t n) { return QM_CoreLogicalDeviceArray[n & QM_LOGICAL_SLOT_MASK]; }
QM_CoreLogicalDevice* SlotOfId(uint64_t id) {
    return id != 0 ? SlotRef(QM_FindLogicalHandle(id).Internal) : nullptr;
}

uint32_t CoreState() { return QM_pInitStruct != nullptr ? QM_pInitStruct->CoreState : 0; }

bool Present(const QM_CoreDeviceIdentifier& id) { return id.DeviceID != 0 && QM_HandleWord(id.DeviceHandle) != 0; }

template <typename Fn>
void ForEachElement(QM_CoreLogicalDevice* a, Fn fn) {
    if (!a->pRaidSetTable) return;
    for (uint32_t s = 0; s < a->FirstCount; s++)
        for (uint32_t e = 0; e < a->SecondCount; e++) fn(a->Element(s, e), s, e);
}

// Takes the requests an array holds; its queue is left empty.
QM_Ioc* TakeHeld(QM_CoreLogicalDevice* a) {
    QM_Ioc* head = a->pDrainQueueHead.get();
    a->pDrainQueueHead = nullptr;
    a->pDrainQueueTail = nullptr;
    a->DrainQueueCount = 0;
    return head;
}

// Row n gets the null pair and every held request ends through its start (status 25).
void NullRowAndFail(uint32_t n, QM_Ioc* held) {
    QM_CoreLogicalDeviceDriverArray[n] = {QM_NullDriver, QM_NullDriverExit};
    while (held != nullptr) {
        QM_Ioc* next = held->pBlockedDownLink.get();
        held->pBlockedDownLink = nullptr;
        QM_CoreLogicalDeviceDriverArray[n].pStartIo(held);
        held = next;
    }
}

// An array leaves slot n for good: its task log, task target, bitmap, copy link, task record
// and conflicting copy go with it; the row fails what the array held.
void RemoveArray(uint32_t n) {
    QM_CoreLogicalDevice* a = SlotRef(n);
    QM_Ioc* held = TakeHeld(a);
    QM_ClearTaskLog(n, 1);
    QM_TaskLogClearUnflushEntry(n);
    if (QM_CoreLogicalDevice* t = a->TransformLogicalDevice) {
        // A target's own bitmap goes with it; a shared one stays the array's to release.
        if (t->pBitMap && t->pBitMap != a->pBitMap) QM_FreeLogicalBitmap(t, 0);
        QM_FreeLogicalDevice(t, 1);
    }
    QM_FreeLogicalBitmap(a, 1);
    if (a->CopyFromID != 0 || a->CopyToID != 0) QM_CopyTaskUpdateDriver(n);
    if (a->pTransformStruct) QM_FreeLogicalTransformStruct(a, 1);
    if (a->ConflictLogicalDevice) QM_FreeLogicalDevice(a->ConflictLogicalDevice, 1);
    QM_FreeLogicalDevice(a, 1);
    SlotRef(n) = nullptr;
    NullRowAndFail(n, held);
}

// The array record and its companion carry slot n as their handle.
void Renumber(QM_CoreLogicalDevice* a, uint32_t n) {
    a->ID.DeviceHandle.Internal = static_cast<uint16_t>(n);
    if (QM_CoreLogicalDevice* t = a->TransformLogicalDevice) t->ID.DeviceHandle.Internal = static_cast<uint16_t>(n);
}

// ---- split ----------------------------------------------------------------------------------------

void ClearElements(QM_CoreLogicalDevice* a) {
    ForEachElement(a, [](QM_CoreLogicalElement* e, uint32_t, uint32_t) { *e = QM_CoreLogicalElement{}; });
}

void SetKind(QM_CoreLogicalDevice* a) {
    a->DeviceType = a->FirstCount == 1 && a->SecondCount == 1 ? QM_VOLUME : QM_RAID10N;
    a->Devices = a->FirstCount * a->SecondCount;
    a->BaseType = QM_GetBaseType(a->DeviceType, a->SecondCount);
}

void DropBitmapFields(QM_CoreLogicalDevice* a) {
    a->pBitMap = nullptr;
    a->BitmapSize = 0;
    a->BitMapSectorCoverRange = 0;
    a->Attribute &= ~QM_CORE_LOGICAL_ATTRIBUTE_USE_BITMAP;
}

// A copy of `a` with FirstCount sets of `per` elements, all empty; null when the heap is full.
QM_CoreLogicalDevice* PartOf(const QM_CoreLogicalDevice* a, uint32_t per) {
    QM_CoreLogicalDevice* p = QM_AllocLogicalDevice(a->FirstCount, per, a->ParentCount, a->SpareCount);
    if (p == nullptr) return nullptr;
    *p = *a;
    ClearElements(p);
    p->pDrainQueueHead = nullptr;
    p->pDrainQueueTail = nullptr;
    p->DrainQueueCount = 0;
    p->pDrainIoc = nullptr;
    SetKind(p);
    return p;
}

// The split-off part: a new id, number n, hidden on request.
QM_CoreLogicalDevice* SplitOff(const QM_CoreLogicalDevice* a, uint32_t per, uint32_t n, uint32_t hide) {
    QM_CoreLogicalDevice* p = PartOf(a, per);
    if (p == nullptr) return nullptr;
    p->ID.DeviceID = QM_GenerateUid(QM_UID_LOGICAL);
    p->ID.DeviceHandle.Internal = static_cast<uint16_t>(n);
    if (hide != 0) p->Attribute |= QM_CORE_LOGICAL_ATTRIBUTE_HIDDEN;
    return p;
}

// Moves element (s, e) of `from` to (s, at) of `to`; the source keeps no disk id.
void MoveElement(QM_CoreLogicalDevice* from, uint32_t s, uint32_t e, QM_CoreLogicalDevice* to, uint32_t at) {
    *to->Element(s, at) = *from->Element(s, e);
    from->Element(s, e)->ID.DeviceID = 0;
}

// The elements of `a` still carrying a disk, set by set in order, into `off`.
void MoveRest(QM_CoreLogicalDevice* a, QM_CoreLogicalDevice* off) {
    for (uint32_t s = 0; s < a->FirstCount; s++) {
        uint32_t at = 0;
        for (uint32_t e = 0; e < a->SecondCount && at < off->SecondCount; e++)
            if (a->Element(s, e)->ID.DeviceID != 0) MoveElement(a, s, e, off, at++);
    }
}

void Install(QM_CoreLogicalDevice* p, uint32_t n) {
    SlotRef(n) = p;
    QM_ConfigUpdateDriver(n);
}

// Explicit split: the listed disks stay in slot `slot` as sets of k elements.  0: refused.
uint32_t SplitExplicit(QM_CoreSplitLogicalDevice* r, QM_CoreLogicalDevice* a, uint32_t slot, uint32_t n,
                       QM_CoreLogicalDevice** keptOut, QM_CoreLogicalDevice** offOut) {
    const uint32_t k = r->SecondCount;
    if (r->FirstCount != a->FirstCount || k > a->SecondCount || r->DeviceCount > a->FirstCount * k) return 0;
    QM_CoreLogicalDevice* backup = QM_AllocLogicalDevice(a->FirstCount, a->SecondCount, a->ParentCount, a->SpareCount);
    QM_CoreLogicalDevice* off = k < a->SecondCount ? SplitOff(a, a->SecondCount - k, n, r->HideFlag) : nullptr;
    QM_CoreLogicalDevice* kept = PartOf(a, k);
    if (backup == nullptr || kept == nullptr || (k < a->SecondCount && off == nullptr)) {
        for (QM_CoreLogicalDevice* p : {backup, off, kept})
            if (p != nullptr) QM_InternalFree(p);
        return 0;
    }
    *backup = *a;
    kept->State = QM_LOGICAL_STATE_NORMAL;
    DropBitmapFields(kept);
    for (uint32_t i = 0; i < r->DeviceCount; i++) {
        const uint32_t s = i / k;
        for (uint32_t e = 0; e < a->SecondCount; e++)
            if (a->Element(s, e)->ID.DeviceID != 0 && a->Element(s, e)->ID.DeviceID == r->DeviceList[i].DeviceID) {
                MoveElement(a, s, e, kept, i % k);
                break;
            }
    }
    if (kept->IsArrayDead()) {
        *a = *backup;
        for (QM_CoreLogicalDevice* p : {backup, off, kept})
            if (p != nullptr) QM_InternalFree(p);
        return 0;
    }
    QM_InternalFree(backup);
    QM_ValidateLogicalElementSpace(kept);
    QM_ValidateLogicalDevice(kept, 0, 0, 0);
    if (off != nullptr) {
        MoveRest(a, off);
        if (off->IsArrayDead()) {
            QM_InternalFree(off);
            off = nullptr;
        } else {
            QM_ValidateLogicalElementSpace(off);
            QM_ValidateLogicalDevice(off, 0, 0, 0);
            if (off->SecondCount == 1) {
                QM_FreeLogicalBitmap(a, 1);
                DropBitmapFields(off);
            }
            r->NewLogicalDevice = off->ID;
            Install(off, n);
        }
    }
    if (kept->SecondCount > 1) QM_SetupLogicalBitmap(kept, kept->Capacity);
    Install(kept, slot);
    *keptOut = kept;
    *offOut = off;
    return 1;
}

// Default split: the first good element of every set stays, the rest splits off when every set
// has two good elements.  0: refused.
uint32_t SplitDefault(QM_CoreSplitLogicalDevice* r, QM_CoreLogicalDevice* a, uint32_t slot, uint32_t n,
                      QM_CoreLogicalDevice** keptOut, QM_CoreLogicalDevice** offOut) {
    const bool twoGood = a->TwoGoodElements();
    QM_CoreLogicalDevice* kept = PartOf(a, 1);
    QM_CoreLogicalDevice* off = twoGood ? SplitOff(a, a->SecondCount - 1, n, r->HideFlag) : nullptr;
    if (kept == nullptr || (twoGood && off == nullptr)) {
        for (QM_CoreLogicalDevice* p : {off, kept})
            if (p != nullptr) QM_InternalFree(p);
        return 0;
    }
    kept->State = QM_LOGICAL_STATE_NORMAL;
    DropBitmapFields(kept);
    if (off != nullptr && off->SecondCount == 1) {
        QM_FreeLogicalBitmap(a, 1);
        DropBitmapFields(off);
    }
    for (uint32_t s = 0; s < a->FirstCount; s++) {
        uint32_t keep = 0;
        while (keep < a->SecondCount && a->Element(s, keep)->IsFailed()) keep++;
        MoveElement(a, s, keep < a->SecondCount ? keep : 0, kept, 0);
    }
    if (off != nullptr) MoveRest(a, off);
    Install(kept, slot);
    QM_ValidateLogicalElementSpace(kept);
    if (off != nullptr) {
        r->NewLogicalDevice = off->ID;
        Install(off, n);
        QM_ValidateLogicalElementSpace(off);
    }
    *keptOut = kept;
    *offOut = off;
    return 1;
}

}  // namespace

// ---- table changes ----------------------------------------------------------------------------------

uint32_t QM_OfflineLogicalDevice(uint32_t number) {
    QM_CoreLogicalDevice* a = SlotRef(number);
    if (a == nullptr || (number & QM_LOGICAL_SLOT_MASK) == 0) return 0;
    // Its member disks leave the core with it.
    ForEachElement(a, [](QM_CoreLogicalElement* e, uint32_t, uint32_t) {
        if (e->ID.DeviceID != 0) QM_RemovePhysicalDevice(e->ID);
    });
    RemoveArray(number & QM_LOGICAL_SLOT_MASK);
    return 1;
}

uint32_t QM_DeleteLogicalDevice(uint32_t number) {
    const uint32_t n = number & QM_LOGICAL_SLOT_MASK;
    QM_CoreLogicalDevice* a = SlotRef(n);
    if (a == nullptr || n == 0) return 0;
    if (QM_pInitStruct != nullptr) QM_AddUserMessage(CoreState(), kMessageDeleted, a->ID.DeviceHandle.Internal);
    RemoveArray(n);
    return 1;
}

uint32_t QM_SwapLogicalDevices(uint32_t first, uint32_t second) {
    const uint32_t a = first & QM_LOGICAL_SLOT_MASK, b = second & QM_LOGICAL_SLOT_MASK;
    if (a == 0 || b == 0 || SlotRef(a) == nullptr || SlotRef(b) == nullptr) return 0;
    NullRowAndFail(a, TakeHeld(SlotRef(a)));
    NullRowAndFail(b, TakeHeld(SlotRef(b)));
    QM_CoreLogicalDevice* x = SlotRef(a);
    SlotRef(a) = SlotRef(b);
    SlotRef(b) = x;
    // Identifier look-ups, the stored configuration and the host's numbering follow the slot.
    Renumber(SlotRef(a), a);
    Renumber(SlotRef(b), b);
    QM_ConfigUpdateDriver(a);
    QM_ConfigUpdateDriver(b);
    return 1;
}

uint32_t QM_SplitLogicalDevice(QM_CoreSplitLogicalDevice* request) {
    const uint32_t slot = request->LogicalDevice.DeviceHandle.Internal & QM_LOGICAL_SLOT_MASK;
    QM_CoreLogicalDevice* a = SlotRef(slot);
    const uint32_t n = QM_NextAvailableLogicalNumber();
    if (slot == 0 || a == nullptr || n >= QM_MAX_LOGICAL_DEVICES || a->DeviceType != QM_RAID10N || a->SecondCount <= 1 ||
        !a->pRaidSetTable)
        return 0;
    // The two parts carry the elements between them, and each its own head and lists.
    if (!QM_ConfigChangeFits(uint64_t{QM_LogicalDeviceSize(a->FirstCount, 1, a->ParentCount, a->SpareCount)} +
                                 QM_LogicalDeviceSize(a->FirstCount, a->SecondCount - 1, a->ParentCount, a->SpareCount),
                             QM_LogicalDeviceSize(*a), "QM_SplitLogicalDevice"))
        return 0;
    QM_CoreLogicalDevice* kept = nullptr;
    QM_CoreLogicalDevice* off = nullptr;
    const bool explicitGeometry = request->FirstCount != 0 && request->SecondCount != 0 && request->DeviceCount != 0;
    const uint32_t done = explicitGeometry ? SplitExplicit(request, a, slot, n, &kept, &off)
                                           : SplitDefault(request, a, slot, n, &kept, &off);
    if (done == 0) return 0;
    // The old record goes; its bitmap only when no part took it over.
    if (a->pBitMap && (off == nullptr || off->pBitMap != a->pBitMap)) QM_FreeLogicalBitmap(a, 0);
    QM_InternalFree(a);
    QM_AddUserMessageCC(CoreState(), kMessageSplit, kept->ID.DeviceHandle.Internal,
                        off != nullptr ? off->ID.DeviceHandle.Internal : 0u);
    for (QM_CoreLogicalDevice* p : {kept, off})
        if (p != nullptr && !p->IsArrayRedundant()) QM_RemoveAllSpare(p);
    return 1;
}

// ---- task look-ups --------------------------------------------------------------------------------------

QM_CoreLogicalDevice* QM_FindTaskLogicalDevice(uint32_t handle) {
    QM_CoreLogicalDevice* a = SlotRef(handle);
    if (a == nullptr) return nullptr;
    if (a->CopyToID != 0 && a->CopyToID == a->ID.DeviceID) {
        QM_CoreLogicalDevice* source = SlotOfId(a->CopyFromID);
        if (source != nullptr) return source;
    }
    return a;
}

QM_CoreLogicalDevice* QM_FindTasklogLogicalDevice(uint32_t logicalHandle) {
    QM_CoreLogicalDevice* a = SlotRef(logicalHandle);
    if (a == nullptr) return nullptr;
    auto usable = [](QM_CoreLogicalDevice* d) { return d != nullptr && d->DeviceType != QM_LEGACY_DEVICE ? d : nullptr; };
    if (a->CopyFromID != 0 || a->CopyToID != 0) {
        if (QM_CoreLogicalDevice* source = usable(SlotOfId(a->CopyFromID))) return source;
        return usable(SlotOfId(a->CopyToID));
    }
    if (QM_CoreLogicalDevice* target = usable(a->TransformLogicalDevice.get())) return target;
    return usable(a);
}

uint16_t QM_FindCopySrcIndex(QM_CoreLogicalDevice* device) {
    return device == nullptr || device->CopyFromID == 0 ? 0 : QM_FindLogicalHandle(device->CopyFromID).Internal;
}

uint16_t QM_FindCopyDstIndex(QM_CoreLogicalDevice* device) {
    return device == nullptr || device->CopyToID == 0 ? 0 : QM_FindLogicalHandle(device->CopyToID).Internal;
}

uint32_t QM_ValidElements(const QM_CoreLogicalDevice* device) {
    uint32_t n = 0;
    ForEachElement(const_cast<QM_CoreLogicalDevice*>(device), [&](QM_CoreLogicalElement* e, uint32_t, uint32_t) {
        if (Present(e->ID)) n++;
    });
    return n;
}

uint32_t QM_CheckOfflineDeviceElement(QM_CoreOfflineLogicalDevice* list) {
    auto listed = [list](const QM_CoreLogicalDevice* x) {
        for (uint32_t i = 0; i < list->DeviceCount; i++)
            if (QM_SameIdentity(x->ID, list->DeviceList[i])) return true;
        return false;
    };
    for (uint32_t i = 0; i < list->DeviceCount; i++) {
        QM_CoreLogicalDevice* a = nullptr;
        for (uint32_t s = 1; s < QM_MAX_LOGICAL_DEVICES && a == nullptr; s++)
            if (SlotRef(s) != nullptr && QM_SameIdentity(SlotRef(s)->ID, list->DeviceList[i])) a = SlotRef(s);
        if (a == nullptr) continue;
        bool shared = false;
        ForEachElement(a, [&](QM_CoreLogicalElement* e, uint32_t, uint32_t) {
            if (!Present(e->ID)) return;
            for (uint32_t s = 1; s < QM_MAX_LOGICAL_DEVICES && !shared; s++) {
                QM_CoreLogicalDevice* x = SlotRef(s);
                shared = x != nullptr && x != a && !listed(x) && QM_FindElement(x, e->ID) != nullptr;
            }
        });
        if (shared) return 1;
    }
    return 0;
}
